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
// without a map or entry (or for a die beyond the card).
void qual_get_array(xt_u8 dev, xt_u32 page, xt_u32 lun, xt_u32 ce, xt_u32 chan, void *data, xt_u32 *ret_len);
// Plane values of hardware block `block` of one die (qual_val_type); a die
// beyond the card writes nothing and gives *ret_len 0.
void qual_get_value(xt_u8 dev, xt_u32 val_type, xt_u32 blk, xt_u32 lun, xt_u32 ce, xt_u32 chan, void *data,
                    xt_u32 *ret_len);
xt_u64 get_log_pba(const struct rvn_controller *ccp, xt_u32 blk, xt_u32 page, xt_u32 lun, xt_u32 ce, xt_u32 chan);
// Plane values of hardware block `block` of die `entity`: type
// QUAL_BLKSTAT_PE or QUAL_BLKSTAT_POH writes a u16 per plane (*length 8),
// QUAL_BLKSTAT_CODE a 4-bit code per plane (*length 1), after zeroing the
// first 8 bytes of data. 0, or ERROR_INVALID_PARAM (nothing written,
// *length 0) for another type, a die beyond the card or no output.
xt_u32 get_fblock_log(struct block_ctrl *bcp, xt_u32 block, xt_u32 entity, xt_u32 type, void *data, xt_u32 *length);

// Read-modify-write of one bit of a 32-bit card register.
void reg32_bit_set(handle h, xt_u32 reg, xt_u32 bit);
void reg32_bit_unset(handle h, xt_u32 reg, xt_u32 bit);

// The map itself: a root page of pointers to second-level pages of pointers
// to leaf pages of eight entries, all 4 KiB pages.
struct qual_map;
// Gets nr_pages pages into store, each filled with init_value; when one
// cannot be had, gives back the ones this call got (newest first) and
// answers -12, else 0.
int _qual_map_page_init(xt_u32 nr_pages, void **store, int init_value);
// The zeroed map of the drive's dies, or null (nothing left allocated).
struct qual_map *init_qual_map(struct rvn_controller *ccp);
void release_qual_map(struct qual_map *m);
// The entry of pba's page and die, or null.
qual_entry *get_qual_map_pt(const struct rvn_controller *ccp, struct qual_map *m, xt_u64 pba);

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
