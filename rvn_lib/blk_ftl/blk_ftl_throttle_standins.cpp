// Stand-ins for the services of components still to come that the throttle
// thread calls. Each does what a drive without that component needs: GC is
// not running, no map page is persisted, no space is accounted.
#include "blk_ftl_throttle.h"

// Stands in for the idle-GC check (garbage collection): no GC to run.
xt_u32 gc_check_background_gc(qlm_mul_drv *, gc_t *) { return 0; }
// Stands in for the GC threads' wake-up (garbage collection): none exist.
void gc_thread_wake_up(qlm_mul_drv *, gc_t *, xt_u32) {}
// Stands in for the GC engine's dump (garbage collection).
void gc_debug_print(qlm_mul_drv *drive, gc_t *gc)
{
    if (!gc) rvn_log(drive ? drive->rvn_devID : 255, BLK_GC, PL_ACT, "GC pointer is not allocated yet\n");
}
// Stands in for the GC credit dump (garbage collection): nothing is paced.
void gc_credit_control_print(qlm_mul_drv *) {}
// Stands in for GC's bandwidth sample (garbage collection): nothing moved.
void get_gc_perf(gc_t *, xt_u64 *w, xt_u64 *r, xt_u64 *t, xt_u32)
{
    *w = *r = *t = 0;
}
// Stands in for the open system block's retention check (map page
// persistence).
void mpage_data_retention_wakeup(qlm_mul_drv *) {}
// Stands in for the heartbeat (device management interface).
void heart_beat_print(qlm_mul_drv *) {}
// Stands in for the space query (device management interface): the map
// keeps no space accounting yet, so it answers "not ready".
xt_u32 qlm_get_free_space(qlm_mul_drv *, xt_u64 *, xt_u64 *, xt_u64 *, xt_u64 *) { return 1; }
