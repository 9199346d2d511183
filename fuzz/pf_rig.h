// The drive of the power-loss start fuzz targets: the scheduler's test drive
// (a small type-0 simulated card) brought to the boot load's open-block scan,
// the boot-load machine stepped pass by pass as the scheduler would, and the
// card's NAND written directly to lay out what a cut left behind. Include
// from one source file per program.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_seed.h"
#include "act_blk.h"
#include "address.h"
#include "bootload.h"
#include "cp_writer.h"
#include "diagnosis.h"
#include "flashmanager.h"
#include "pf_protection.h"
#include "raid_rebuild.h"
#include "sched_fixture.h"
#include "simdrive/sim_card.h"
#include "simdrive/sim_drive.h"
#include "simdrive/sim_nand.h"

namespace pf_rig {

// Passes a start may take on one input before it counts as hung.
constexpr int kMaxPasses = 60000;

struct rig : SchedDrive {
    rig()
    {
        // The diagnosis manager's buffers, which the controller allocates at
        // open: the parity rebuild of an open group reads into them.
        __linux_spin_lock_init(&diag.diag_lock);
        for (xt_u32 i = 0; i < DIAG_NUM_BUFS; i++) {
            diag.sft_rb_buf[i] = calloc(1, DIAG_BUF_SIZE);
            diag.raw_buf[i] = calloc(1, DIAG_BUF_SIZE);
        }
        diag.pagein_buf = calloc(1, DIAG_PAGEIN_BUF_SIZE);
        diag.header_ext_buf = calloc(1, DIAG_HEADER_EXT_BUF_SIZE);
        // As the scheduler thread's start: the rebuild's buffers.
        init_raid_rebuild(&rrb);
        run_until(STS_WAIT_BPAGE_LOAD);
        if (!step_while([&] { return pfp.bt_page_load_state != BT_LOAD_PADDING_DONE; })) std::abort();
        init_blk_fifo(bcp);
        pfp.buf = pfp.bpage;
        (void)log();
    }
    ~rig()
    {
        cp_writer_ctx_free(&pfp);
        for (xt_u32 i = 0; i < DIAG_NUM_BUFS; i++) {
            free(diag.sft_rb_buf[i]);
            free(diag.raw_buf[i]);
        }
        free(diag.pagein_buf);
        free(diag.header_ext_buf);
    }

    // Steps the boot load while `more` holds; false when it still does after
    // kMaxPasses passes.
    template <class F> bool step_while(F more)
    {
        for (int i = 0; i < kMaxPasses; i++) {
            if (!more()) return true;
            bt_page_load_task(&pfp);
            qlm_os_clock_advance_us(1000);
            poll();
            read_retry_task_new(ccp->flash_mgr);
            raid_rebuild_task(ccp->rrb_mgr);
            diad_task(ccp->diag_mgr);
            poll();
        }
        return !more();
    }

    // The drive froze on an assert.
    bool asserted() { return qlm_atomic_read(&ccp->flag_dev_freeze) != 0; }

    sim_drive *media() { return qlmv_media(drive); }
    sim_nand *nand() { return sim_drive_nand(media()); }
    const sim_geometry *geo() { return sim_nand_geometry(nand()); }
    xt_u32 page_bytes() { return geo()->num_planes * geo()->plane_page_bytes; }
    xt_u8 all_planes() { return (xt_u8)((1u << geo()->num_planes) - 1); }

    // NAND page of a hardware PBA; false when the address names none.
    bool loc_of(xt_u64 hw, sim_nand_loc *l)
    {
        sim_hw_addr a{};
        if (sim_hw_decode(sim_drive_descriptor(media()), hw, &a) != NO_ERROR) return false;
        *l = sim_nand_loc{sim_die_index(geo(), a.ch, a.ce, a.lun), a.block, a.page};
        return true;
    }

    // How a page of the card is left: programmed with `data` (the die page,
    // zeros beyond it), cut while it was programmed, or left erased.
    enum page_kind : xt_u8 { ERASED = 0, PROGRAMMED = 1, CUT = 2 };
    void lay(const sim_nand_loc &l, page_kind k, const xt_u8 *data, size_t len)
    {
        if (k == PROGRAMMED) {
            std::vector<xt_u8> page(page_bytes(), 0);
            memcpy(page.data(), data, len < page.size() ? len : page.size());
            sim_nand_status st{};
            (void)sim_nand_program(nand(), &l, all_planes(), page.data(), 0, 0, &st);
        } else if (k == CUT) {
            (void)sim_nand_mark_partial_page(nand(), &l, all_planes());
        }
    }
};

using fuzz_input::tail;

using fuzz_input::reader;

// The end of one input's start: an assert, or a start that did not end, is
// a finding (the log's end goes to stderr and the run traps).
inline void check_end(rig &d, bool ended, const char *what)
{
    if (!d.asserted() && ended) {
        (void)d.log();
        return;
    }
    fprintf(stderr, "%s %s: state %u\n%s\n", what, d.asserted() ? "asserted" : "did not end", d.pfp.bt_page_load_state,
            tail(d.log()).c_str());
    __builtin_trap();
}

}  // namespace pf_rig
