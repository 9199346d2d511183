/*
 * Advances a small state machine kept in the flash manager: reset_init_task steps it towards
 * RESET_INIT_DONE and, while waiting, polls the completions through rev_reset.
 */
#include "reset_init.h"

#include "qlm_linux_funcs.h"
#include "rvn_controller.h"

xt_u8 get_reset_init_state(flash_mgr_t *fmp) { return fmp->reset_init_state; }

void set_reset_init_state(flash_mgr_t *fmp, xt_u8 state) { fmp->reset_init_state = state; }

xt_u32 rev_reset(flash_mgr_t *fmp)
{
    rvn_controller *ccp = fmp->ccp;
    if (qlm_check_nvme(ccp->dev_handle, reinterpret_cast<struct qlm_nvme_status *>(&fmp->qlm_nvme_status)) < 0)
        qlm_panic(ccp->rvn_devID, "TODO: handle NVMe command eor\n");
    return fmp->qlm_nvme_status.cq_len;
}

void reset_init_task(flash_mgr_t *fmp)
{
    switch (fmp->reset_init_state) {
    case RESET_INIT_REQUESTED:
        fmp->rst_start_time = qlm_gettimeus();
        fmp->reset_init_state = RESET_INIT_DONE;
        break;
    case RESET_INIT_WAIT_DIES: {
        rvn_controller *ccp = fmp->ccp;
        fmp->rst_now_time = qlm_gettimeus();
        if (fmp->rst_now_time - fmp->rst_start_time > RESET_INIT_TIMEOUT_US)
            qlm_panic(ccp->rvn_devID, "TODO: handle NAND flash reset and change mode time out!!!");
        // Needs an exact match: with 2 groups of 8 channels, cq_len must read 16.
        if (rev_reset(fmp) == (xt_u32)ccp->cf.num_sw_gr * ccp->cf.num_sw_ch) fmp->reset_init_state = RESET_INIT_DONE;
        break;
    }
    // The idle and done states do nothing, so the task can be called on every pass.
    default:
        break;
    }
}
