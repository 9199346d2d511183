// Stand-ins of the controller build; see rvn_controller_standins.h.
#include "rvn_controller_standins.h"

#include "rvn_controller.h"

void print_sblock(rvn_controller *ccp) {}

namespace {
int stop_requested(void *) { return linux_kthread_should_stop(); }
}  // namespace

int rvn_park_until_stopped(qlm_blk_ftl_thread *rec)
{
    linux_wake_up_interruptible(&rec->wait);
    // The stop request wakes the queue the thread sleeps on.
    qlm_thread_wait_event_interruptible(&rec->wait, stop_requested, nullptr);
    return 0;
}
