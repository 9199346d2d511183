// Stand-in for the scheduler thread until its loop is built: the thread only
// parks until it is stopped.
#include "rvn_controller.h"
#include "rvn_controller_standins.h"
#include "scheduler.h"

int thread_cmd_scheduler(void *data)
{
    rvn_controller *ccp = static_cast<rvn_controller *>(data);
    return rvn_park_until_stopped(&ccp->scheduler->scheduler_thread);
}
