// Stand-in for the error-handling thread until its loop is built.
#include "error_handling.h"
#include "rvn_controller.h"
#include "rvn_controller_standins.h"

int err_hdl_manager_thread_main(void *data)
{
    rvn_controller *ccp = static_cast<rvn_controller *>(data);
    return rvn_park_until_stopped(&ccp->err_hdl_mgr->rvn_err_hdl_mgr_thread);
}
