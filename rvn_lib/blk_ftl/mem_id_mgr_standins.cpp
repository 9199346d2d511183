// Stand-ins for the services of later components that the super-block
// manager calls. Each does what the table's format and stop need of a
// component that has nothing running and keeps nothing on media yet.
#include "l2p_map.h"
#include "mem_id_mgr.h"
#include "mempool.h"

// Stands in for lowering the sequence of the block's flush list (map page
// persistence): there are no flush lists yet.
void mpage_fls_list_lower_seq(qlm_mul_drv *, xt_u32, xt_u32) {}
// Stands in for the map's orderly stop (drive start-up and shutdown): no
// routing leaf, tail or master table is written yet; the in-memory map is
// freed.
void fm_stop_flat_map(qlm_mul_drv *drive)
{
    l2p_map_release(drive);
    qlm_l2p_map_ctx_release(drive);
}
// Stands in for switching the master table to a system area (drive start-up
// and shutdown): the master table is not written yet.
qlmError fm_allocate_system_mem_id(qlm_mul_drv *, xt_u32) { return NO_ERROR; }
// Stands in for choosing the system super-block areas (drive start-up and
// shutdown).
void fm_init_system_mem_id(qlm_mul_drv *) {}
// Stands in for freeing the early-acknowledge table (power-fail recovery):
// it is not built yet.
void free_early_l2p(qlm_mul_drv *) {}
// Stands in for reloading the saved I/O SMART totals into the per-CPU
// counters (drive start-up and shutdown).
void qlm_retrieve_log(qlm_mul_drv *) {}
// Stands in for the master record of the system tables (map persistence,
// not named by an open issue): a zeroed record in memory, never written to
// or read from media.
qlmError fm_master_record_init(qlm_mul_drv *drive)
{
    if (drive->gmap.pmaster) return NO_ERROR;
    auto *m = static_cast<master_map_t *>(qlm_mp_size_get(drive->mp_mgr, static_cast<xt_u32>(sizeof(master_map_t))));
    if (!m) return ERROR_MALLOC;
    qlm_memset(m, 0, sizeof(*m));
    drive->gmap.pmaster = m;
    return NO_ERROR;
}
void fm_master_record_release(qlm_mul_drv *drive)
{
    if (drive->gmap.pmaster) qlm_mp_mem_put(drive->gmap.pmaster);
    drive->gmap.pmaster = nullptr;
}
