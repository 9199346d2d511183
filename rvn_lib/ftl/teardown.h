// Drive close: the orderly shutdown through the system state machine, the
// stop of the drive's threads, the return of its NVMe queues to the driver,
// the device close and the release of the controller.
#pragma once

#include "qlm_types.h"

struct rvn_controller;

// Closes every built drive, index 0 to 31.
void destroy_table(void);
// Closes one drive; a free slot or a drive without scheduler is left alone.
void rvnv_destroy_table(xt_u8 dev_id);
// Returns the drive's NVMe queues and CPU masks to the driver.
void rvn_mq_resource_release(xt_u8 dev_id);
// Release the controller in *slot and empty the slot: 0, or -22 when the
// slot is empty.
int rvn_controller_delete(struct rvn_controller **slot);
int rvn_controller_comp_delete(struct rvn_controller **slot);
