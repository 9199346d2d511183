// Vendor block queries and commands of the block FTL's vendor commands: the
// Open-Channel geometry page, the NAND configuration, checkpoint locations,
// free and wear-levelling block lists, the stream's active superblock and
// last address, a superblock erase and the setters of thresholds other parts
// use. Every superblock and stream a caller names is checked first.
#pragma once

#include "qlm_types.h"

// Open-Channel 2.0 geometry page.
#pragma pack(push, 1)
typedef struct nvme_geometry {
    xt_u8 mjr;
    xt_u8 mnr;
    xt_u8 rsvd1[6];
    xt_u8 lbaf_grp_len;
    xt_u8 lbaf_pu_len;
    xt_u8 lbaf_chk_len;
    xt_u8 lbaf_lba_len;
    xt_u8 rsvd2[4];
    xt_u32 mccap;
    xt_u8 rsvd3[12];
    xt_u8 wit;
    xt_u8 rsvd4[31];
    xt_u16 num_grp;
    xt_u16 num_pu;
    xt_u32 num_chk;
    xt_u32 clba;
    xt_u8 rsvd5[52];
    xt_u32 ws_min;
    xt_u32 ws_opt;
    xt_u32 mw_cunits;
    xt_u32 maxoc;
    xt_u32 maxocpu;
    xt_u8 rsvd6[44];
    xt_u32 trdt;
    xt_u32 trdm;
    xt_u32 twrt;
    xt_u32 twrm;
    xt_u32 tcrst;
    xt_u32 tcrsm;
    xt_u8 rsvd7[3880];
} nvme_geometry;
#pragma pack(pop)
static_assert(sizeof(nvme_geometry) == 4096);
static_assert(offsetof(nvme_geometry, lbaf_grp_len) == 8);
static_assert(offsetof(nvme_geometry, mccap) == 16);
static_assert(offsetof(nvme_geometry, wit) == 32);
static_assert(offsetof(nvme_geometry, num_grp) == 64);
static_assert(offsetof(nvme_geometry, clba) == 72);
static_assert(offsetof(nvme_geometry, ws_min) == 128);
static_assert(offsetof(nvme_geometry, maxocpu) == 144);
static_assert(offsetof(nvme_geometry, trdt) == 192);
static_assert(offsetof(nvme_geometry, tcrsm) == 212);

#define VU_NAND_CFG_WORDS 11
#define VU_CP_INFO_WORDS 4

void geometry_collect_nand_info(xt_u8 dev, nvme_geometry *geo);
void get_nand_cfg(xt_u8 dev, xt_u32 nand_cfg[VU_NAND_CFG_WORDS]);
xt_u32 get_cp_info(xt_u8 dev, xt_u64 databuf[VU_CP_INFO_WORDS]);
// Erases every die of the superblock of pba and waits for the erases. Only
// a superblock that holds nothing (free or erased, and not a system
// superblock) is erased: others are refused with ERROR_INVALID_PARAM.
qlmError rvn_vu_erase_sblock(xt_u8 dev, xt_u64 pba, xt_u8 slc_mode);
void set_read_mode(xt_u8 dev, xt_u32 mode);
// Free-block list: count, then superblock ids, at most max_words words in
// all; ERROR_INVALID_PARAM for a buffer without room for the count.
qlmError rvn_vu_get_free_block(xt_u8 dev, xt_u32 *buf, xt_u32 max_words);
// Wear-levelling list: hot count, cold count, hot ids, cold ids.
qlmError rvn_vu_get_wl_blocks(xt_u8 dev, xt_u32 *buf, xt_u32 max_words);
qlmError rvn_vu_set_wl_blocks_hot_cold(xt_u8 dev, xt_u32 blk, xt_u32 type);
xt_u32 rvn_vu_set_capacitor_threshold(xt_u8 dev, xt_u32 threshold, xt_u32 interval);
xt_u32 rvn_vu_get_capacitor_threshold(xt_u8 dev, xt_u32 *threshold, xt_u32 *interval);
xt_u32 rvn_vu_set_tbw_endurance(xt_u8 dev, xt_u32 threshold);
xt_u32 rvn_vu_get_tbw_endurance(xt_u8 dev);
xt_u32 rvn_vu_set_available_spare(xt_u8 dev, xt_u32 set_flag, xt_u32 available_spare_val);
// Last PBA / superblock of the stream's active write slot; 0xFFFFFFFF
// without one or for a stream the drive does not have.
xt_u64 vu_get_last_pba(xt_u8 dev, xt_u32 stream);
xt_u32 vu_get_act_block(xt_u8 dev, xt_u32 stream);
xt_u32 vu_get_max_block_num(xt_u8 dev);
// All ones for a superblock beyond the table.
xt_u64 vu_get_sblock_last_pba(xt_u8 dev, xt_u32 sblock);
xt_u32 vu_get_read_retry_count(xt_u8 dev);
void set_dr_eer_cnt(xt_u8 dev, xt_u32 value);
xt_u32 get_dr_eer_cnt(xt_u8 dev);
// 0 for a superblock beyond the table.
xt_u8 rvn_is_prog_err_blk(xt_u8 dev, xt_u32 sblock);
void rvn_inc_prog_err_cnt(xt_u8 dev);
void rvn_dec_prog_err_cnt(xt_u8 dev);
void rvn_clear_prog_err_cnt(xt_u8 dev);
xt_u32 rvn_get_prog_err_cnt(xt_u8 dev);
void disable_hw_flush(xt_u8 dev, xt_u8 disable);

// Next PBA the stream will program: type 0 the append point of its active
// write unit, any other type the superblock's first PBA advanced by its
// committed length. A stream without an active write unit after 250 ms
// gives 0 with ERROR_UNKNOWN in status; a stream the drive does not have
// gives 0 with ERROR_INVALID_PARAM.
xt_u64 vu_get_next_pba(xt_u8 dev, xt_u32 stream, xt_u32 type, qlmError *status);
// Pads the stream's open block and returns once its padding is programmed
// (or the drive froze). Streams 0 to 7 only.
void vu_flush_single_stream(xt_u8 dev, xt_u32 stream);
// Programs one page-data unit at pba a second time with random data so that
// the card reports a double program; the units submitted by the last
// program, the card's result in status. Only a superblock that holds nothing
// and is not counted as erased (free, waiting for its erase) is touched:
// others get ERROR_UNKNOWN in status and nothing is programmed.
xt_u32 double_program_one_chunk_data(xt_u8 dev, xt_u64 pba, qlmError *status);
