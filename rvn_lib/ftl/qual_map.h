// The NAND qualification map (per page and die, read-error histograms that
// the read path fills while a vendor command has it on) with its log page
// 0xC4, and the media page 0xC6 (per block, die and plane: a status code, the
// program/erase count and the power-on hours).
#pragma once

#include <cstddef>

#include "qlm_types.h"

struct rvn_controller;
struct block_ctrl;

#define QUAL_ENTRY_BYTES 512u
#define QUAL_HIST0_COUNTERS 119u
#define QUAL_HIST1_COUNTERS 8u
#define QUAL_PTRS_PER_PAGE 512u
#define QUAL_ENTRIES_PER_LEAF 8u
// Pages of the map: entries of D dies x 128 pages.
#define QUAL_PAGES_PER_DIE 128u

enum { QUAL_OFF = 0, QUAL_BUILDING = 1, QUAL_ON = 2 };
enum qual_val_type { QUAL_BLKSTAT_PE = 3, QUAL_BLKSTAT_POH = 4, QUAL_BLKSTAT_CODE = 5 };

#pragma pack(push, 1)
// One entry of the map and of page 0xC4.
typedef struct qual_entry {
    xt_u32 location;                       // page 0xC4: chan 0-7, ce 8-15, lun 16-19, page 20-31
    xt_u32 hist0[QUAL_HIST0_COUNTERS];
    xt_u32 hist1[QUAL_HIST1_COUNTERS];
} qual_entry;
static_assert(sizeof(qual_entry) == QUAL_ENTRY_BYTES);
static_assert(offsetof(qual_entry, hist1) == 480);

// One entry of the media page 0xC6.
#define MEDIA_ENTRY_PLANES 4u
typedef struct log_page_0xc6 {
    xt_u32 location;                       // chan 0-7, ce 8-15, lun 16-19, block 20-31
    xt_u8 code[MEDIA_ENTRY_PLANES / 2];    // 4 bits a plane, plane 0 in the low nibble
    xt_u16 pe[MEDIA_ENTRY_PLANES];
    xt_u16 poh[MEDIA_ENTRY_PLANES];
} log_page_0xc6;
static_assert(sizeof(log_page_0xc6) == 22);
static_assert(offsetof(log_page_0xc6, pe) == 6);
static_assert(offsetof(log_page_0xc6, poh) == 14);
#pragma pack(pop)

// Vendor command: start (builds the map once) and stop (releases it).
void qual_error_cnt_trigger_start(xt_u8 dev);
void qual_error_cnt_trigger_end(xt_u8 dev);
// Read path: counts one event of histogram `type` (0 or 1), bucket `offset`,
// into the entry of pba's page and die; nothing without a map or entry.
void qual_err_cnt_accum(xt_u8 dev, xt_u64 pba, xt_u32 type, xt_u32 offset);
// Copies the entry of (page, lun, ce, chan) into data; *ret_len 512, or 0
// without a map or entry.
void qual_get_array(xt_u8 dev, xt_u32 page, xt_u32 lun, xt_u32 ce, xt_u32 chan, void *data, xt_u32 *ret_len);
// Plane values of hardware block `block` of one die (qual_val_type).
void qual_get_value(xt_u8 dev, xt_u32 val_type, xt_u32 blk, xt_u32 lun, xt_u32 ce, xt_u32 chan, void *data,
                    xt_u32 *ret_len);
xt_u64 get_log_pba(const struct rvn_controller *ccp, xt_u32 blk, xt_u32 page, xt_u32 lun, xt_u32 ce, xt_u32 chan);

// Bytes of one superblock of the media page.
xt_u32 media_page_sblock_bytes(const struct rvn_controller *ccp);
// Fills the media entries of hardware block blk.
void get_log_page_0xc6(xt_u8 dev, void *lp, xt_u32 blk);
// Fills the qualification entries selected by cdw11; bytes filled.
xt_u32 get_log_page_0xc4(xt_u8 dev, void *out, xt_u32 cdw11);

// The two pages for the log dispatcher: copy to the caller's buffer, result
// as the dispatcher returns it.
xt_u32 rvn_log_page_0xc4(struct rvn_controller *ccp, xt_u32 cdw11, void *addr, xt_u32 data_len);
xt_u32 rvn_log_page_0xc6(struct rvn_controller *ccp, void *addr, xt_u32 data_len);
