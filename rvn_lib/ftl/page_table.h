// Per-page program tables of the multi-level NAND types (2, 3 and 5) and the
// page features derived from a page's type. Types 0 and 1 have no table:
// every page is its own program unit and the next one is page + 1.
#pragma once

#include "block.h"

// Pages of the tables as the NAND parts define them.
#define B17_TABLE_PAGES 2304
#define N28_TABLE_PAGES 4608

// Page feature word, least significant bit first.
typedef union page_feature {
    struct {
        xt_u64 prog_pass : 4;     // 0 single, 1 pair, 2 three pages
        xt_u64 del_str_page : 16; // pages of the unit before this page
        xt_u64 del_lst_page : 16; // pages of the unit after this page
        xt_u64 resd : 28;
    };
    xt_u64 word;
} page_feature;
static_assert(sizeof(page_feature) == 8);

// Program unit of one page (silent; the hot-path form).
typedef struct pg_unit {
    xt_u8 prog_pass;
    xt_u8 del_str_page;
    xt_u8 del_lst_page;
    xt_u8 known;               // 0 for a page type the NAND type does not define
} pg_unit;

// True for the NAND types with a page table.
static inline bool nand_multi_pass(const qlm_board_nand_type *cf)
{
    return cf->nand_type == 2 || cf->nand_type == 3 || cf->nand_type == 5;
}

// Fill the page table (page_property_B17, num_pg records allocated with the
// block manager) of the drive's block manager with the table of NAND type 2
// (B17A, also the snap-read byte tables and the boot-page map page_map),
// 3 (N28) or 5 (B47R). The N28 and B47R ones log every record at PL_LOG.
// Nothing for a drive without a block manager or without a page table.
void b17_page_tbl_init(xt_u8 drive);
void n28_page_tbl_init(xt_u8 drive);
void b47_page_tbl_init(xt_u8 drive);

pg_unit page_unit_of(const block_ctrl *bcp, xt_u32 page);
// First page of the program unit of page.
xt_u32 page_front(const block_ctrl *bcp, xt_u32 page);
// First page of the next program unit.
xt_u32 page_next_prog(const block_ctrl *bcp, xt_u32 page);

void get_page_feature(const block_ctrl *bcp, xt_u32 page, page_feature *feat);
void page_feat(const block_ctrl *bcp, xt_u32 page, xt_u32 *del_str_pg, xt_u32 *del_lst_pg);
xt_u8 page_pg_type(const block_ctrl *bcp, xt_u32 page);

// Vendor queries.
xt_u32 blk_get_page_type(const block_ctrl *bcp, xt_u32 page, xt_u32 buf[7]);
xt_u32 blk_get_block_type(const block_ctrl *bcp, xt_u32 block);
// Boot page to hardware page on NAND type 2; ERROR_INVALID_PARAM (138) for a
// page beyond the boot-page map, which callers treat as a refusal.
xt_u64 blk_bpage_pba_2_physical_pba(const block_ctrl *bcp, xt_u64 pba);
