// Stand-ins for the services of later components that the super-block
// manager calls. Each does what the table's format and stop need of a
// component that has nothing running and keeps nothing on media yet.
#include "l2p_map.h"
#include "mem_id_mgr.h"
#include "mempool.h"

// Stands in for stopping the GC and wear-levelling threads (garbage
// collection): none runs yet.
qlmError gc_stop_gc_thread(qlm_mul_drv *) { return NO_ERROR; }
// Stands in for freeing the GC and wear-levelling engines' per-block
// buffers and contexts (garbage collection): their contexts own nothing yet.
void gc_free_engines(qlm_mul_drv *) {}
// Stands in for releasing a system block's map-page GC bitmap buffer and
// its count (map page persistence): none is kept yet.
void mpage_gc_release_sys_blk(qlm_mul_drv *, xt_u32, xt_u32) {}
// Stands in for lowering the sequence of the block's flush list (map page
// persistence): there are no flush lists yet.
void mpage_fls_list_lower_seq(qlm_mul_drv *, xt_u32, xt_u32) {}
// Stands in for the open map-log hook of a freed block (drive start-up and
// shutdown): no map log is kept yet.
void fm_init_open_map_log(qlm_mul_drv *, xt_u32) {}
// Stands in for clearing a freed block's footer record (drive start-up and
// shutdown): no footer record is kept yet.
void fm_clear_footer(qlm_mul_drv *, xt_u32) {}
// Stands in for freeing the early-acknowledge table (power-fail recovery):
// it is not built yet.
void free_early_l2p(qlm_mul_drv *) {}
