#include "hw_settings.h"

#include "log.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"

void reg_u2_config(xt_u8 dev_id, xt_u8 val)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp) return;
    xt_u32 v = qlm_reg_read(ccp->dev_handle, REG_PROG_JOBS);
    qlm_reg_write(ccp->dev_handle, REG_PROG_JOBS, (v & 0xFFFFFFF0u) | (val == 1 ? 3u : 4u));
    rvn_log(dev_id, RVN_INIT, PL_LOG, "U2 config, val=%u", val);
}
