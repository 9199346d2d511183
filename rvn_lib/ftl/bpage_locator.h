// Boot-page locator: finds the newest readable checkpoint image on the
// boot-page ring at start-up, reads it (falling back to the mirror copy and
// to older images) and sets where the next checkpoint goes. Every routine
// evaluates the completion records of reads the boot-load machine issued.
#pragma once

#include "pf_protection.h"
#include "qlm_types.h"

// Results of bpage_analyzer.
enum {
    BPAGE_DONE = 1,
    BPAGE_READ_AGAIN = 4,
    BPAGE_CLEAN_START = 5,
    BPAGE_FAILURE = 6,
    BPAGE_VERSION_NEWER = 8,
};
// Die screen results.
enum { DIE_FULL = 0, DIE_PARTLY = 1, DIE_EMPTY = 2 };

// Error bits of a read's completion word and its erased-page bit.
#define PF_RD_ERR_BITS 0x38007u
#define PF_RD_ERASED_BIT (1u << 29)
#define PF_NO_READ 0xFFFFFFFFu

xt_u8 bpage_die_status_set(pf_protection_mgr *pmp);
void cp_bpage_load(pf_protection_mgr *pmp, xt_u8 header_only);
xt_u8 bpage_analyzer(pf_protection_mgr *pmp);
void bpage_find_next_cp_pba(pf_protection_mgr *pmp);
void last_cp_pba_screen(pf_protection_mgr *pmp);
xt_u8 parse_cp_pba_screen(pf_protection_mgr *pmp);
void cp_bpage_eor_check_read(pf_protection_mgr *pmp);
void cp_bpage_eor_check_padding(pf_protection_mgr *pmp);
// NAND-log locate of one file (log_pba_table, log_die_table_size): screen
// reads of ring entry log_die_ind (page 0 and the last page of its block),
// and their classification: 0 screen the next entry, 1 the active log block
// is found (log_slow_fast_pba, log_block_ind), 3 every block is empty.
void log_die_status_screen(pf_protection_mgr *pmp);
xt_u8 log_die_status_set(pf_protection_mgr *pmp);
qlmError pf_read_cb(qlmError status, void *context, xt_u32 index);

// Issues one ring read into completion record `rec` and image offset `off`.
void bpage_ring_read(pf_protection_mgr *pmp, xt_u32 rec, xt_u64 pba, xt_u32 units, xt_u32 mode, xt_u32 off);
// Ring helpers: die and page of a PBA, the first PBA of a slot.
xt_u32 bpage_die(const pf_protection_mgr *pmp, xt_u64 pba);
xt_u32 bpage_page(const pf_protection_mgr *pmp, xt_u64 pba);
xt_u64 bpage_slot(const pf_protection_mgr *pmp, xt_u32 die, xt_u32 page);
