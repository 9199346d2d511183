// Fuzz target of the NOR bad-block table load: the input becomes the NOR
// bad-block area of a simulated card (meta-page copies, footers and, where a
// footer points into it, the extended lists), read through the driver
// stand-in's SPI services into the bad-plane bytes of a drive.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bbd.h"
#include "driver/qlmv_device.h"
#include "ftl_fixture.h"
#include "fuzz_seed.h"
#include "layout_fixture.h"

namespace {

constexpr int kIdx = 9;
constexpr xt_u32 kArea = 0x10000;   // meta pages through the first footer

struct rig {
    handle h{};
    sim_drive *media = nullptr;
    sim_nor *nor = nullptr;
    xt_u32 base = 0;
    rvn_controller *ccp = nullptr;
    std::unique_ptr<layout_test::drive> drv;

    rig()
    {
        qlm_os_console_capture(true);
        qlmv_attach_cfg cfg;
        qlmv_default_attach_cfg(&cfg);
        cfg.media.model = SIM_CARD_T0_SMALL;
        // A few factory bad planes and superblocks give the seed its lists.
        static const sim_bad_plane bad[] = {{3, 1, 7, 0}, {20, 0, 9, 0}, {40, 2, 11, 1}};
        static const xt_u32 bad_sblocks[] = {5};
        cfg.media.factory_bad = bad;
        cfg.media.n_factory_bad = 3;
        cfg.media.factory_bad_sblocks = bad_sblocks;
        cfg.media.n_factory_bad_sblocks = 1;
        if (qlmv_attach(kIdx, &cfg) != NO_ERROR) std::abort();
        char node[32];
        snprintf(node, sizeof node, QLMV_NODE_FMT, kIdx);
        if (qlm_device_open(node, &h) < 0) std::abort();
        media = qlmv_media(qlmv_drive_at(kIdx));
        nor = sim_drive_nor(media);
        base = sim_drive_sn_start_addr(media);
        ccp = bare_controller(kIdx);
        ccp->dev_handle = h;
        ccp->sn_start_addr = base;
        drv = std::make_unique<layout_test::drive>(*sim_drive_descriptor(media));
        drv->b()->ccp = ccp;
    }

    // The input as the NOR from the area base on; the rest of the area and
    // the extended-list copies a footer may name read as erased.
    void load_area(const xt_u8 *data, size_t size)
    {
        if (sim_nor_erase(nor, base, kArea) != NO_ERROR) std::abort();
        if (size > kArea) size = kArea;
        if (size && sim_nor_program(nor, base, (xt_u32)size, data) != NO_ERROR) std::abort();
    }

    std::vector<xt_u8> seed()
    {
        std::vector<xt_u8> s(kArea);
        if (sim_nor_read(nor, base, kArea, s.data()) != NO_ERROR) std::abort();
        return s;
    }

    void clear_tables()
    {
        const xt_u32 ne = drv->g()->num_blk_entrity;
        for (xt_u32 s = 0; s < drv->cf.num_blk; s++) memset(drv->b()->block_manager.fblock[s], 0, ne);
    }
};

rig *g_rig = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_rig = new rig();
    // QLM_FUZZ_SEED=FILE writes the seed input (the area of a new card) and ends.
    fuzz_write_seed_if_asked([] { return g_rig->seed(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rig &r = *g_rig;
    r.load_area(data, size);
    r.clear_tables();
    (void)nor_bbd_load(r.drv->b());
    r.drv->clear_assert();
    qlm_atomic_set(&r.ccp->flag_dev_freeze, 0);
    qlm_atomic_set(&r.ccp->signle_to_blk, 0);
    qlm_os_console_take();
    return 0;
}
