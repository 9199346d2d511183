// The device table and the open of a drive.
#pragma once

#include "qlm_types.h"
#include "rvn_api.h"
#include "rvn_controller.h"

// NOR addresses of the firmware image area (by board type).
#define RVN_IMAGE_SADDR_KUS 0x800000
#define RVN_IMAGE_SADDR_KUSP 0x1000000

// Opens every node "/dev/qlmv%d" for 0 to 31 in that order.
void initialize_table(void);
void init_table_base(void);

// Opens or finds the drive named by dev_name; *rvn_devID receives its index.
qlmError rvnv_open_rvn_dev(const char *dev_name, xt_u8 *rvn_devID, xt_u32 nid, ftl_global_ctx *ctx,
                           rvn_thread_register cb);
// Brings up one drive in an empty slot; 0 or the failing step's result.
int init_rvn_dev(const char *dev_name, xt_u16 rvn_id, xt_u32 nid, bd_param_t *param, rvn_thread_register cb,
                 qlm_ftl_mq_ctx *context, xt_u8 *rvn_devID);

// Readiness of an opened drive as the driver sees it.
qlmError rvn_identify_device(xt_u8 dev_id);
qlmError identify_device(void);
