// The flash manager's record as the controller build allocates it and the
// teardown frees it. Kept apart from the command paths so that the build does
// not bring the driver's submission services with it.
#include <cstring>

#include "err_inject.h"
#include "flashmanager.h"
#include "log.h"

int rvn_controller_init_flash_manager(rvn_controller *ccp)
{
    flash_mgr_t *fmp = static_cast<flash_mgr_t *>(rvn_ctrl_zalloc(ccp, sizeof(flash_mgr_t)));
    if (!fmp) {
        rvn_log(ccp->rvn_devID, RVN_INIT, PL_ERR, "Cann't get memory for flash_mgr\n");
        return -12;
    }
    fmp->ccp = ccp;
    ccp->flash_mgr = fmp;
    fmp->prd_buff = rvn_ctrl_zalloc(ccp, FM_PRD_BUFF_SIZE);
    if (!fmp->prd_buff) {
        rvn_log(ccp->rvn_devID, RVN_INIT, PL_ERR, "Cann't get memory for flash_mgr\n");
        return -12;
    }
    memset(fmp->prd_buff, FM_PRD_BUFF_FILL, FM_PRD_BUFF_SIZE);
    fmp->blk_b2n_cb[0] = ccp->param.rvn_b2n_smt;
    fmp->blk_b2n_cb[1] = ccp->param.rvn_b2n_cmpl;
    __linux_spin_lock_init(&fmp->nvme_submit_mutex);
    __linux_spin_lock_init(&fmp->cmpl_lock);
    // The assert sequence reads the retry queue under this lock, possibly
    // before the scheduler thread has initialised the rest.
    __linux_spin_lock_init(&fmp->bg_rd_retry_lock);
    __linux_spin_lock_init(&fmp->data_writes.lock);
    return 0;
}

void rvn_flash_manager_release(rvn_controller *ccp)
{
    flash_mgr_t *fmp = ccp->flash_mgr;
    if (!fmp)
        return;
    release_uv_err_injection(fmp);
    rvn_ctrl_free(ccp, fmp->flush_stream.flush_buf_addr);
    rvn_ctrl_free(ccp, fmp->prd_buff);
    rvn_ctrl_free(ccp, fmp);
    ccp->flash_mgr = nullptr;
}

int rvn_bg_read_retry_count(rvn_controller *ccp)
{
    flash_mgr_t *fmp = ccp->flash_mgr;
    if (!fmp)
        return 0;
    unsigned long flags;
    linux_spin_lock_irqsave(&fmp->bg_rd_retry_lock, &flags);
    int n = static_cast<int>(fmp->bg_rd_retry.m_cnt);
    linux_spin_unlock_irqrestore(&fmp->bg_rd_retry_lock, flags);
    return n;
}
