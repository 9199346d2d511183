// Stand-ins for the health modes (declared in health_standins.h).
#include "health_standins.h"

#include "ftl_assert.h"
#include "pf_protection.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"

// Stands in for the health modes' read-only switch: the available-spare flag
// the caller set is all that records it until the modes exist.
void rvn_enter_non_data_loss_readonly_mode(xt_u8) {}

// Stands in for the health modes' checkpoint wait: sleeps in 1 ms steps until
// no checkpoint request is pending and the writer is idle again, or the
// drive is frozen or has no power-fail manager.
void rvn_wait_checkpoint_write_done(xt_u8 dev_id)
{
    for (;;) {
        rvn_controller *ccp = rvn_get_ctrl(dev_id);
        if (!ccp || !ccp->pfp_mgr || qlm_atomic_read(&ccp->flag_dev_freeze)) return;
        if (qlm_atomic_read(&ccp->pfp_mgr->checkpoint_cnt) == 0 && ccp->pfp_mgr->cp_wr_state == CP_WR_IDLE) return;
        qlm_msleep(1);
    }
}

