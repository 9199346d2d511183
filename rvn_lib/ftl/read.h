// The device layer's read path: the block FTL's read interface (single,
// hot and grouped reads of map-entry runs), the direct reads of whole units,
// the read options a command carries, the compressed-data layout and LBA CRC
// arithmetic, and the completion of every read command.
#pragma once

#include "block.h"
#include "error_handling.h"
#include "flashmanager.h"
#include "qlm.h"
#include "rvn_api.h"
#include "rvn_controller.h"

// Chunks of one request and of one command.
#define RD_MAX_REQ_CHUNKS 128
#define RD_MAX_CMD_CHUNKS 64
// Codewords one grouped command may read, counted from its header's.
#define RD_MAX_CMD_CODEWORDS 16
// Header offsets above this many 4-byte units lie past one codeword.
#define RD_MAX_CCP_OFF 515
// Split tokens outstanding above which every new split is logged.
#define RD_TOKEN_CNT_WARN 8000
// Attempts and pause of the block FTL's direct read while queue 2 is full.
#define RD_DIRECT_ATTEMPTS 1000000
#define RD_DIRECT_RETRY_US 10
// Buffer markers of a direct read.
#define RD_BUF_SKIP_RR_GBB 0x5A5A
#define RD_BUF_PARITY_REBUILD 0x3C3C
// Result of a direct read that was not issued (never a slot index).
#define RD_DIRECT_NOT_ISSUED 0xFFFFu
// A direct read refused for its address: not a slot index either, and
// distinct from a full queue, which is worth retrying.
#define RD_DIRECT_REFUSED 0xFFFEu
// Queue of internal, retry and direct reads.
#define RD_INTERNAL_QID QLM_HWQ_INTERNAL_READ
#define RD_DIRECT_STREAM 15
// Assert points of the read completion.
#define ASSERT_LOC_COMP_READ_COMPLETION_1 4194
#define ASSERT_LOC_COMP_IF_LBA_MISMATCH 4201


// Completion context an internal reader may pass; the completion fills it
// before the reader's callback runs.
typedef struct rvn_cmpl_ctx {
    rvn_controller *ccp;
    xt_u64 pba;             // hardware PBA of the command
    xt_u64 sw_pba;
    xt_u64 logic_pba;
    FLASH_CMD_CMPL_STATUS cmpl_status;
    xt_u32 cmd_id;
    xt_u8 ext_result;       // ext_result AND 0x81
    xt_u8 partial_erase;
} rvn_cmpl_ctx;

// A read fully described by its issuer (direct mode 23).
typedef struct tpx_dir_io_ctx {
    void *host_addr;
    rvn_callback_t cb;
    void *context;
    xt_u64 hw_pba;
    xt_u64 lba;
    mentry map;
    xt_u64 lp_bitmap;
    xt_u32 raid_mode;
    xt_u32 length;
    xt_u16 cp;
    xt_u8 nlb_read;
    xt_u8 nxs;
    xt_u8 bd_pl_mask;
    xt_u8 slc;
    xt_u8 comp_stream;
    xt_u8 share_pg;
    xt_u8 st_idx;
    xt_u8 err_flag;
} tpx_dir_io_ctx;

// ---------------------------------------------------------------------------
// Compressed-data layout and the LBA CRC.
// ---------------------------------------------------------------------------

// Bytes a chunk of compressed length byte `len` occupies on flash.
static inline xt_u32 rd_chunk_bytes(xt_u8 len, bool compressed)
{
    return (!compressed || len == QLM_CLEN_UNCOMPRESSED) ? RVN_UNIT_BYTES : (xt_u32)len * 16;
}
// Codewords from the header's codeword to byte `end` of the header's unit
// (end counted from the unit's start).
static inline xt_32 rd_codewords(xt_u32 end, xt_u32 ep_idx)
{
    xt_u32 cw = (end + RVN_HALF_UNIT_BYTES - 1) / RVN_HALF_UNIT_BYTES;
    return (xt_32)(cw ? cw : 1) - (xt_32)ep_idx;
}
xt_u8 parity_group_check(const block_ctrl *bcp, xt_u64 pba);
xt_u8 crc8ccitt(const void *data, xt_u64 size);
void crcCal(xt_u64 *lba_crc, xt_u64 lba, xt_u64 lp_bitmap);

// ---------------------------------------------------------------------------
// Read options.
// ---------------------------------------------------------------------------

xt_u8 can_do_snap_read(flash_mgr_t *fmp, xt_u64 pba, xt_u32 *vt);
xt_u32 get_default_rd_thd(flash_mgr_t *fmp, xt_u64 pba);
xt_u8 open_block_set_vt(rvn_controller *ccp, xt_u64 pba);
void rvn_flip_adaptive_read(xt_u8 dev_id);
// 1 when a read of pba continues the previous read of its die.
xt_u8 rd_sequential(rvn_controller *ccp, xt_u64 pba);
// Options of a command of `ecc_num` codewords built by set_app_rdcmd.
void rd_set_general_options(rvn_controller *ccp, rvn_app_cmd_new *slot, xt_u64 pba, xt_u8 ep_idx, xt_32 ecc_num);
// Options of a hot read spanning `n` codewords.
void rd_set_hot_options(rvn_controller *ccp, rvn_app_cmd_new *slot, xt_u64 pba, xt_u32 n);

// ---------------------------------------------------------------------------
// Submission.
// ---------------------------------------------------------------------------

qlmError rvn_submit_read(blk_ftl_io_ctx *io);
qlmError rvn_submit_read_sanity_check(rvn_controller *ccp, blk_ftl_io_ctx *io, xt_32 qid);
xt_u8 is_invalid_read_block(rvn_controller *ccp, xt_32 sblock);
qlmError parse_single_read(rvn_controller *ccp, blk_ftl_io_ctx *io);
void set_app_rdcmd(rvn_controller *ccp, rvn_app_cmd_new *slot, blk_ftl_io_ctx *io, void *token, xt_u64 lp_bitmap,
                   xt_u16 nlb_read);

qlmError prepare_single_hot_read(xt_u8 dev_id, xt_u16 qid, blk_ftl_io_ctx *io);
void fill_single_hot_rdcmd_new(rvn_controller *ccp, blk_ftl_io_ctx *io, rvn_app_cmd_new *slot, const mentry *m);
qlmError handle_single_hot_read_new(xt_u8 dev_id, blk_ftl_io_ctx *io, rvn_app_cmd_new *slot);
void fill_qlm_nvmeio_new(rvn_controller *ccp, const rvn_nvme_rw_command *desc, rvn_app_cmd_new *slot, void *host_addr,
                         xt_u64 lp_bitmap);

qlmError handle_and_submit_read(rvn_controller *ccp, blk_ftl_io_ctx *io);
qlmError submit_read_cmd_new(rvn_controller *ccp, blk_ftl_io_ctx *io, rvn_app_cmd_new *slot);
qlmError read_sanity_check(rvn_controller *ccp, blk_ftl_io_ctx *io);

// Bad-plane mask a command of pba carries (the die's factory and folded
// planes; on NAND type 5 with the other page half's planes added), and the
// type-5 addition alone for a mask the caller gives.
xt_u8 rd_bad_planes(rvn_controller *ccp, xt_u64 pba);
xt_u8 rd_type5_mask(rvn_controller *ccp, xt_u64 pba, xt_u8 mask);
// Adds one to (or takes one from) this CPU's outstanding count of pba's block entity.
void rd_die_busy(rvn_controller *ccp, xt_u64 pba, xt_32 delta);
// 1 when the drive is frozen, surprise-removed or removed during probe: the
// assert sequence would do nothing.
bool rd_drive_down(rvn_controller *ccp);

// ---------------------------------------------------------------------------
// Direct reads.
// ---------------------------------------------------------------------------

xt_u32 direct_read_new(flash_mgr_t *fmp, void *rbuf, xt_u64 pba, xt_u32 length, xt_u32 raid_mode0, xt_u16 buf_id,
                       rvn_callback_t cb, xt_u32 cp, void *context, void *ctx, xt_u8 slc);
xt_u32 direct_read_b17(flash_mgr_t *fmp, void *rbuf, xt_u64 pba, xt_u32 length, xt_u32 raid_mode0, xt_u16 buf_id,
                       rvn_callback_t cb, xt_u32 cp, void *context);
xt_u32 blk_ftl_direct_read(xt_u8 dev_id, void *rbuf, xt_u64 pba, xt_u32 length, xt_u32 raid_mode, xt_u16 buf_id,
                           rvn_callback_t cb, xt_u32 cp, void *context);
void rvn_get_invalid_prd_buff(xt_u8 dev_id, void **buf);
xt_u64 rvn_obtain_hw_pba(xt_u8 dev_id, xt_u64 pba);
xt_u32 rvn_readmem(xt_u8 dev_id, xt_u32 mid, void *buf, xt_u32 offset, xt_u32 length);
xt_u32 rvn_readmem_async_callback(qlmError status, void *context, xt_u32 value);
xt_u32 rvn_r2c_readmem_async_cb(qlmError status, void *context, xt_u32 value);
xt_u64 rvn_obtain_sw_pba(xt_u8 dev_id, xt_u32 mid, xt_u32 offset);

// ---------------------------------------------------------------------------
// Completion.
// ---------------------------------------------------------------------------

qlmError handle_blk_read_completion(rvn_controller *ccp, rvn_app_cmd_new *app_io, qlm_nvme_cmpl *nvme_cmpl,
                                    qlmError errCode);
qlmError handle_internal_read_completion(flash_mgr_t *fmp, rvn_app_cmd_new *app_io, qlm_nvme_cmpl *nvme_cmpl,
                                         qlmError errCode);
xt_u32 app_rd_cmpl_check(flash_mgr_t *fmp, rvn_app_cmd_new *acmd, qlmError errCode);
qlmError read_nvme_eor_handler_new(flash_mgr_t *fmp, qlm_nvme_cmpl *nvme_cmpl, qlmError errorCode,
                                   xt_u8 inject_flag);
// Completes a source command with errCode the way its issuer expects
// (internal or block-FTL read); nvme_cmpl may be null.
qlmError rd_complete_source(flash_mgr_t *fmp, rvn_app_cmd_new *app_io, qlm_nvme_cmpl *nvme_cmpl, qlmError errCode);

// ---------------------------------------------------------------------------
// Read retry.
// ---------------------------------------------------------------------------

// Queues source command (qid, slot) for its next retry; `vt` is the step
// number of the failed attempt (0: the source's own failure). 0, or
// ERROR_ASSERT when the retry pool is exhausted (the drive freezes).
xt_32 read_retry_handler_new(flash_mgr_t *fmp, xt_u16 qid, xt_u16 slot, xt_u16 result, xt_u8 vt);
// 1 while queued retries wait that are not all cooling rebuild retries.
xt_u8 should_run_read_retry(flash_mgr_t *fmp);
void read_retry_init(flash_mgr_t *fmp);
