// Stand-ins of the controller build; see rvn_controller_standins.h.
#include "rvn_controller_standins.h"

#include "rvn_controller.h"

void print_sblock(rvn_controller *ccp) {}

int rvn_park_until_stopped(qlm_blk_ftl_thread *rec)
{
    linux_wake_up_interruptible(&rec->wait);
    while (!linux_kthread_should_stop()) qlm_usleep_interruptible(100000);
    return 0;
}
