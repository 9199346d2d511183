// Fuzz target of the checkpoint image load: the input is laid over the parts
// of a sound image that the load takes counts, cursors and indexes from (the
// header, the superblock table, the reserve tails, the remap lists and the
// block manager's saved state), the header CRC is made to match, and the
// image is loaded into a drive's tables. A loaded image then goes through
// the first steps a start takes with it: the queues are bound again and the
// end-of-recycle mark of the next checkpoint is taken.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "act_blk.h"
#include "bbd.h"
#include "checkpoint.h"
#include "cp_writer.h"
#include "free.h"
#include "ftl_fixture.h"
#include "fuzz_seed.h"
#include "layout_fixture.h"
#include "scheduler.h"

namespace {

constexpr xt_u8 kDev = 13;
constexpr xt_u32 kImageBytes = 1024 * 1024;

struct rig {
    rvn_controller *ccp = nullptr;
    rvn_scheduler sch{};
    std::unique_ptr<layout_test::drive> drv;
    pf_protection_mgr pmp{};
    cp_image_layout lay{};
    std::vector<xt_u8> base;   // the sound image
    std::vector<std::pair<xt_u32, xt_u32>> parts;   // (offset, size) the input covers

    BLOCK_MANAGER *bm() { return &drv->b()->block_manager; }

    rig()
    {
        qlm_os_console_capture(true);
        ccp = bare_controller(kDev, 0);
        drv = std::make_unique<layout_test::drive>(layout_test::type0());
        ccp->cf = drv->cf;
        ccp->blk_ctrl = drv->b();
        ccp->scheduler = &sch;
        ccp->sw_cfg.boot_page_size = kImageBytes;
        ccp->sw_cfg.boot_page_num = 2;
        ccp->sw_cfg.boot_page_die_num = 2;
        ccp->sw_cfg.die_mask = 3;
        pmp.ccp = ccp;
        pmp.version_id = 4;
        ccp->pfp_mgr = &pmp;
        if (cp_writer_ctx_init(&pmp, 1) != 1) std::abort();
        // A drive as a format leaves it: empty queues, every slot pending.
        drv->set_formatted(0);
        init_free_system(drv->b());
        bm()->multistream_mode = ccp->param.multi_stream_mode;
        sch.system_task_state = STS_SHUTDOWN;
        qlm_atomic_set(&sch.device_ready, CSP_READY);
        if (cp_snapshot(&pmp, reinterpret_cast<BOOT_PAGE_V123 *>(pmp.bpage)) != NO_ERROR) std::abort();
        base.resize(kImageBytes);
        bp_mem_cpy(&pmp, base.data(), 0, kImageBytes, 0);
        cp_layout_of(&lay, 0, ccp->cf.num_blk, drv->g()->num_blk_entrity);
        parts = {{0, CP_HEADER_BYTES},
                 {lay.off[CP_T_SBLOCK], lay.size[CP_T_SBLOCK]},
                 {lay.off[CP_T_BAD_TAIL], lay.size[CP_T_BAD_TAIL] + lay.size[CP_T_DONOR_TAIL]},
                 {lay.off[CP_T_REMAP], lay.size[CP_T_REMAP] / drv->g()->num_blk_entrity},
                 {lay.off[CP_T_PARITY_REMAP], lay.size[CP_T_PARITY_REMAP]},
                 {lay.off[CP_T_BM_SLICE], lay.size[CP_T_BM_SLICE]}};
    }

    // The sound image with the input laid over its parts, in order.
    void image_from(const xt_u8 *data, size_t size)
    {
        std::vector<xt_u8> img = base;
        for (const auto &[off, len] : parts) {
            const size_t n = size < len ? size : len;
            memcpy(&img[off], data, n);
            data += n;
            size -= n;
        }
        const xt_u32 crc = crc_32bit(img.data(), CP_HEADER_BYTES);
        memcpy(&img[kImageBytes - CP_CRC_BYTES], &crc, CP_CRC_BYTES);
        bp_mem_cpy(&pmp, img.data(), 0, kImageBytes, 1);
    }

    // The parts of the sound image, one after the other: the seed input.
    std::vector<xt_u8> seed() const
    {
        std::vector<xt_u8> s;
        for (const auto &[off, len] : parts) s.insert(s.end(), base.begin() + off, base.begin() + off + len);
        return s;
    }
};

rig *g_rig = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_rig = new rig();
    // QLM_FUZZ_SEED=FILE writes the seed input and ends.
    fuzz_write_seed_if_asked([] { return g_rig->seed(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rig &r = *g_rig;
    r.image_from(data, size);
    r.pmp.mfb_step = 0;
    r.pmp.cp_error_copy = 0;
    const xt_u32 st = cp_load(&r.pmp);
    if (st == BT_LOAD_DONE || st == BT_LOAD_MULTISTREAM_MISMATCH) {
        block_ctrl *bcp = r.drv->b();
        r.drv->set_formatted(1);
        init_free_system(bcp);
        next_cp_block(bcp);
        (void)get_blk_fifos_status(bcp);
    }
    // Whatever the image held, the drive's own tables come back for the next
    // input: a refused image left them as they were.
    r.drv->clear_assert();
    qlm_atomic_set(&r.ccp->flag_dev_freeze, 0);
    qlm_atomic_set(&r.ccp->signle_to_blk, 0);
    qlm_os_console_take();
    return 0;
}
