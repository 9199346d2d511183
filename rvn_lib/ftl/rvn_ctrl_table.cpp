// The device table and the controller's pool allocations. Kept apart from the
// build so that every component can reach a controller without pulling in
// the card services the build uses.
#include <cstring>

#include "rvn_controller.h"

rvn_controller *g_rvn_ctrl[QLM_MAX_DRIVES];

rvn_controller *rvn_get_ctrl(xt_u32 dev_id)
{
    return dev_id < QLM_MAX_DRIVES ? __atomic_load_n(&g_rvn_ctrl[dev_id], __ATOMIC_ACQUIRE) : nullptr;
}

void *rvn_ctrl_zalloc(rvn_controller *ccp, xt_u64 size)
{
    if (!ccp->rvn_mp_alloc_mem) return nullptr;
    void *p = ccp->rvn_mp_alloc_mem(ccp->qlm_mdrv, size);
    if (p) memset(p, 0, size);
    return p;
}

void rvn_ctrl_free(rvn_controller *ccp, void *ptr)
{
    if (ptr && ccp->rvn_mp_mem_put) ccp->rvn_mp_mem_put(ccp->qlm_mdrv, ptr);
}
