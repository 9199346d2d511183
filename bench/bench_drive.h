// A simulated drive for the benchmarks of the block FTL: a t0-bench card in
// memory brought up through the driver's entry points to host I/O, only
// errors on the console, and its orderly close.
#pragma once

#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "driver/qlmv_device.h"
#include "ftl/ftl_fixture.h"
#include "os/os_control.h"
#include "pf_services.h"
#include "platform/driver_open.h"
#include "rvn_controller.h"
#include "qlm_assert.h"
#include "simdrive/sim_card.h"
#include "simdrive/sim_drive.h"
#include "teardown.h"

// True once the drive at `idx` takes host I/O over `lbas` LBAs; with
// `persist_map` its map pages are written to the system band, with `gc` it
// runs garbage collection; `keep_free` free superblocks are left alone by the
// host's writes (a smaller card) on a card of `model`, kept in memory or, for
// loads that go over the whole card, in the image file `image` (new, or
// the one an earlier run left); `resident_max` radix map pages are kept in
// memory from the start on (0: the whole map).
inline bool bench_drive_up(qlmv_host_drive *hd, int idx, const char *node, xt_u64 lbas, bool persist_map = false,
                           bool gc = false, xt_u32 keep_free = 0, sim_card_model model = SIM_CARD_T0_BENCH,
                           const char *image = nullptr, xt_u64 resident_max = 0, xt_u32 nand_reserve_mib = 0)
{
    qlmv_attach_cfg cfg;
    qlmv_default_attach_cfg(&cfg);
    cfg.media.image_path = image;
    cfg.media.mem_reserve_mib = nand_reserve_mib;
    cfg.media.model = model;
    qlm_os_console_capture(true, false);
    if (qlmv_attach(idx, &cfg) != NO_ERROR || qlmv_host_init(hd, idx, nullptr) != NO_ERROR) return false;
    if (open_as_driver(node, idx, hd, false) != NO_ERROR) return false;
    // Only errors reach the console while the clock runs.
    rvn_controller *ccp = rvn_get_ctrl(static_cast<xt_u8>(idx));
    for (xt_u32 m = 0; ccp && m < RVN_NUM_DEBUG_MODULES; m++) ccp->debug_level[m] = PL_ERR;
    if (qlmv_blk_ftl_start(hd, 1) != NO_ERROR) return false;
    hd->blk_ftl->mpage_persist = persist_map ? 1 : 0;
    hd->blk_ftl->gc_on = gc ? 1 : 0;
    hd->keep_free_sblocks = keep_free;
    hd->blk_ftl->mpage_resident_max = resident_max;
    return qlmv_blk_io_start(hd, lbas) == NO_ERROR;
}

// Stops the block FTL and closes the drive in order (the close pads the
// streams' open groups the writes left), then lets the card go.
inline void bench_drive_down(qlmv_host_drive *hd, int idx)
{
    qlmv_blk_ftl_stop(hd);
    if (rvn_controller *ccp = rvn_get_ctrl(static_cast<xt_u8>(idx))) {
        if (!rvn_sys_band_tail_pba(static_cast<xt_u8>(idx)))
            gsd_sys_band_tail_pba(static_cast<xt_u8>(idx), 2ull << ccp->cf.sw_off_blk);
        rvnv_destroy_table(static_cast<xt_u8>(idx));
    }
    qlmv_host_fini(hd);
    (void)qlmv_detach(idx);
}

// A power cut: the card keeps what its capacitor saves, nothing of either
// layer runs on (their stops take the freeze path) and the card is let go
// without a close.
inline void bench_drive_cut(qlmv_host_drive *hd, int idx)
{
    (void)sim_drive_power_cut(qlmv_media(qlmv_drive_at(idx)), nullptr);
    freeze_rvn(static_cast<xt_u8>(idx));
    if (hd->blk_ftl) (void)qlm_blk_assert_at(hd->blk_ftl, 3000, "bench_drive_cut", __LINE__);
    qlmv_blk_ftl_stop(hd);
    if (rvn_get_ctrl(static_cast<xt_u8>(idx))) release_drive(static_cast<xt_u8>(idx));
    qlmv_host_fini(hd);
    (void)qlmv_detach(idx);
}
