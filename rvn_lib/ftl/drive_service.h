// Small operations the driver and the block FTL call on an opened drive:
// mode and readiness queries, the block FTL's parallel-unit parameters, page
// index and superblock status, outstanding commands of a hardware queue,
// flags, the compression engine's statistics line and a few test entries.
#pragma once

#include "rvn_api.h"
#include "qlm_types.h"

#define RVN_MAX_SESSION 0x40000000u
#define REG_QCNT_SEL 0x21200u
#define REG_QCNT_DATA 0x21204u

xt_u32 rvn_multi_stream_mode(xt_u8 dev);
xt_u32 get_max_session(void);
void *get_qlmmdrv_from_devid(xt_u8 dev);
// NO_ERROR, or ERROR_CODE (128) for a drive without controller or a NAND
// type without parameters.
qlmError qlm_pu_init_dev_parameter(xt_u8 dev, qlm_pu_res_manager *pu);
// Page index of a PBA; the first page of a program pair for its second page.
xt_u32 blk_get_rvn_page(xt_u8 dev, xt_u64 pba);
// The superblock's status; 0xFFFFFFFF for a superblock beyond the table.
xt_u32 rvn_block_status(xt_u8 dev, xt_u32 sblock);
// Outstanding submissions and completions of hardware queue `qid`, from the
// card's queue counters.
void nvme_ost_cmds(xt_u8 dev, xt_u32 qid, xt_u32 *sq_ost, xt_u32 *cq_ost);
void rvn_set_blk_ftl_ready(xt_u8 dev, xt_u8 mode);
qlmError rvn_set_fr_flag(xt_u8 dev, xt_u8 value);
qlmError rvn_set_pcie_crc_flag(xt_u8 dev, xt_u8 flag);
// Writes the two statistics lines into buf (at least RVN_DCE_STAT_LEN bytes)
// and returns their length.
#define RVN_DCE_STAT_LEN 512
int rvn_dce_stat(xt_u8 dev, char *buf);
void rvn_b2n_header_extraction(xt_u8 dev, xt_u32 value);
void rvn_get_next_b2n_pba(xt_u8 dev, xt_u64 pba);
void rvn_get_pba_test(xt_u8 dev, xt_u32 chunk_offset);
int thread_cmd_md_scheduler(void *ccp);
