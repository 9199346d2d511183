// Boot-load state machine: one non-blocking step per scheduler pass that
// finds and loads the newest checkpoint and, when the scheduler asks,
// decides between an orderly stop and a power loss.
#pragma once

#include "pf_protection.h"
#include "qlm_types.h"

void bt_page_load_task(pf_protection_mgr *pmp);
// The running version id the loader compares the stored one with.
void assign_version_id(pf_protection_mgr *pmp, xt_32 val);

// Time-out of the boot load from the first ring screen (us).
#define BT_LOAD_TIMEOUT_US 0x2000000ull
// Register written on NAND type 3 when the context is set up.
#define BT_REG_NAND3 0x101000u
#define BT_REG_NAND3_VAL 0x2000003Cu
