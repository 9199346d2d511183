// Stand-in for the buffer-to-NAND thread until its scheduler loop is built.
#include "b2n_manager.h"
#include "rvn_controller.h"
#include "rvn_controller_standins.h"

int buf2nand_cmd_manager(void *data)
{
    rvn_controller *ccp = static_cast<rvn_controller *>(data);
    return rvn_park_until_stopped(&ccp->b2n_mgr->buf2nand_mgr_thread);
}
