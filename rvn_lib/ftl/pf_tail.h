// Tail of the open-block scan after a power loss: the backward search for
// the last written 4 KiB unit and the tail read (states 56 to 59), the
// forward scan to the end of the data (60 to 62), the map-log padding and
// the search for the first map-log unit (63 to 66), and the parity check and
// rebuild of the block's last parity group (67 to 72).
#pragma once

#include "pf_protection.h"
#include "qlm_types.h"

void bt_pf_find_last_4k(pf_protection_mgr *pmp);          // 56
void bt_pf_find_last_4k_wait(pf_protection_mgr *pmp);     // 57
void bt_pf_read_tail(pf_protection_mgr *pmp);             // 58
void bt_pf_read_tail_wait(pf_protection_mgr *pmp);        // 59
void bt_pf_scan_last_4k(pf_protection_mgr *pmp);          // 60
void bt_pf_scan_last_4k_wait(pf_protection_mgr *pmp);     // 61
void bt_pf_scan_last_4k_wait_up_footer(pf_protection_mgr *pmp);  // 62
void bt_pf_maplog_padding(pf_protection_mgr *pmp);        // 63
void bt_pf_maplog_padding_wait(pf_protection_mgr *pmp);   // 64
void bt_pf_scan_first_maplog_4k(pf_protection_mgr *pmp);  // 65
void bt_pf_scan_first_maplog_4k_wait(pf_protection_mgr *pmp);  // 66
void bt_pf_parity_check(pf_protection_mgr *pmp);          // 67
void bt_pf_parity_rebuild_check(pf_protection_mgr *pmp);  // 68
void bt_pf_parity_rebuild(pf_protection_mgr *pmp);        // 69
void bt_pf_parity_recover_done(pf_protection_mgr *pmp);   // 72

// Data PBA locating the last parity group of the scanned slot, or
// 0xFFFFFFFF when the block needs no parity rebuild (may set pf_parity_open).
xt_u64 pf_get_last_parity_pba(pf_protection_mgr *pmp);
// 1 when the next usable die position after `pba` is its group's parity.
xt_u8 pf_is_last_parity_b2n(pf_protection_mgr *pmp, xt_u64 pba);
