#include "thermal.h"

#include "qlm_linux_funcs.h"
#include "rvn_controller.h"
#include "scheduler.h"

void enable_fpga_overheat_prt(struct rvn_scheduler_s *sch)
{
    handle h = sch->ccp->dev_handle;
    xt_u32 v = qlm_reg_read(h, REG_FPGA_OVERHEAT_CTRL);
    qlm_reg_write(h, REG_FPGA_OVERHEAT_CTRL, (v & 0xFFF0u) | 3u);
    v = qlm_reg_read(h, REG_FPGA_OVERHEAT_EN);
    qlm_reg_write(h, REG_FPGA_OVERHEAT_EN, v & 0xFFFEu);
}
