// Command and completion formats exchanged between the device layer, the
// driver and the card: the 64-byte vendor NVMe I/O command, the 40-byte
// completion record, the flash result word, the opcodes and the fixed map of
// hardware queues to write streams. All records are packed little-endian wire
// formats; bit-field numbers count from the least significant bit of the word
// that holds them.
#pragma once

#include "qlm_types.h"

// Opcodes of the vendor I/O command set.
typedef enum qlm_nvme_opcode {
    qlm_cmd_write = 0x01,
    qlm_cmd_read = 0x02,
    qlm_cmd_admin_async = 12,
    qlm_cmd_barrier = 0xBA,
    qlm_cmd_erase = 0xF0,
    qlm_cmd_nand_reset = 0xF0,
    qlm_cmd_aes_program = 0xF1,
    qlm_cmd_dceread = 0xF3,
    qlm_cmd_nand2buf = 0xF4,
    qlm_cmd_buf2nand = 0xF5,
    qlm_cmd_loopback = 0xF6,
    qlm_cmd_dcewrite = 0xF7,
    qlm_cmd_flush = 0xF8,
    qlm_cmd_invalid = 0xFF,
} qlm_nvme_opcode;

// Values of a command's 3-bit `parity_mode` and of a read slot's 5-bit
// `direct_mode`.
enum {
    RAID_BYPASS = 0,
    RAID_START = 1,
    RAID_XOR = 2,
    RAID_PARITY_WRITE = 3,
    RAID_PAGEINOUT = 4,
    RAID_HEADER = 5,
    RAID_RAW = 6,
    RAID_CRC_CHECK = 7,
    RAID_BYPASS_SCAN = 8,
    RAID_HWPBA_READ = 16,
    RAID_BYPASS_HWPBA = 16,
    RAID_START_HW = 17,
    RAID_XOR_HW = 18,
    RAID_PARITY_WRITE_HW = 19,
    RAID_PAGEINOUT_HW = 20,
    RAID_HEADER_HWPBA = 21,
    RAID_RAW_HWPBA = 22,
    RAID_BYPASS_HWPBA_NORMAL = 23,
};

#pragma pack(push, 1)

// Bytes 8-15 of the command: vendor use of command dwords 2 and 3. Bits 0-31
// are reserved in every variant.
typedef struct extctr_wr_msg {
    xt_u64 rsvd : 32;
    xt_u64 comp_sid : 3;
    xt_u64 scheme : 2;
    xt_u64 byps_comp : 1;   // bypass compression
    xt_u64 rsvd0 : 2;
    xt_u64 stream : 4;
    xt_u64 rsvd1 : 4;
    xt_u64 raw_size : 10;   // 8-byte units of a given chunk
    xt_u64 rsvd2 : 6;
} extctr_wr_msg;

typedef struct extctr_rd_msg {
    xt_u64 rsvd : 32;
    xt_u64 vt_h : 2;        // read-voltage step bits 3-4
    xt_u64 page_type : 3;
    xt_u64 owl : 1;
    xt_u64 pe_count : 3;
    xt_u64 comp_sid : 3;
    xt_u64 ec : 1;
    xt_u64 snaprd : 1;
    xt_u64 susp : 1;
    xt_u64 arc : 1;
    xt_u64 offset : 10;     // first header, 4-byte units within its codeword
    xt_u64 rsvd0 : 6;
} extctr_rd_msg;

typedef struct extctr_b2n_msg {
    xt_u64 rsvd : 32;
    xt_u64 bd_pl : 4;       // bad-plane mask of the die
    xt_u64 pe_cnt : 3;
    xt_u64 rsvd0 : 1;
    xt_u64 stream : 4;
    xt_u64 pcsrc : 1;
    xt_u64 buf_sel : 2;
    xt_u64 rsvd1 : 5;
    xt_u64 non_susp : 1;
    xt_u64 rsvd2 : 11;
} extctr_b2n_msg;

typedef struct extctr_flush_msg {
    xt_u64 rsvd : 32;
    xt_u64 ppba : 32;       // low 32 bits of the hardware parity address
} extctr_flush_msg;

typedef struct extctr_erase_msg {
    xt_u64 rsvd : 32;
    xt_u64 rsvd0 : 13;
    xt_u64 bd_pl_mask : 4;
    xt_u64 rsvd1 : 15;
} extctr_erase_msg;

typedef union extended_ctrl {
    extctr_wr_msg extctr_wr;
    extctr_rd_msg extctr_rd;
    extctr_b2n_msg b2n;
    extctr_flush_msg flush;
    extctr_erase_msg erase;
    xt_u64 extctr_val;
} extended_ctrl;

// Bytes 40-47 of the command: the physical address word.
typedef struct slba_erase_msg {
    xt_u64 pba : 40;        // hardware address
    xt_u64 rscd0 : 10;
    xt_u64 slc : 1;
    xt_u64 rsvd1 : 13;
} slba_erase_msg;

typedef struct slba_flush_msg {
    xt_u64 fpba : 40;       // hardware flush address
    xt_u64 ppba_h8 : 8;     // bits 32-39 of the parity address
    xt_u64 stream : 4;
    xt_u64 rsvd0 : 12;
} slba_flush_msg;

typedef struct slba_b2n_msg {
    xt_u64 pba : 40;
    xt_u64 rsvd0 : 8;
    xt_u64 dp : 2;
    xt_u64 slc : 1;
    xt_u64 rsvd1 : 5;
    xt_u64 parity_mode : 3;
    xt_u64 rsvd2 : 4;
    xt_u64 llc : 1;
} slba_b2n_msg;

typedef struct slba_wr_msg {
    xt_u64 pba : 32;
    xt_u64 pba_h : 8;
    xt_u64 writesession : 4;
    xt_u64 buffer_mode : 2;
    xt_u64 encryption : 1;
    xt_u64 rsvd1 : 1;
    xt_u64 compression : 2;
    xt_u64 slc : 1;
    xt_u64 dla : 1;
    xt_u64 vt : 3;
    xt_u64 uis : 1;
    xt_u64 parity_mode : 3;
    xt_u64 raid_bufid : 3;
    xt_u64 nvm : 1;
    xt_u64 llc : 1;
} slba_wr_msg;

typedef struct slba_rd_msg {
    xt_u64 pba : 40;
    xt_u64 bd_pl_mask : 4;
    xt_u64 buffer_mode : 2;
    xt_u64 encryption : 1;
    xt_u64 compression : 2;
    xt_u64 hdr_extn : 1;    // header-extraction read
    xt_u64 slc : 1;
    xt_u64 dla : 1;
    xt_u64 vt : 3;          // read-voltage step bits 0-2
    xt_u64 rsvd0 : 1;
    xt_u64 parity_mode : 3;
    xt_u64 raid_bufid : 3;
    xt_u64 rsvd1 : 1;
    xt_u64 epa : 1;         // codeword holding the first header
} slba_rd_msg;

typedef union slba_num {
    slba_erase_msg erase;
    slba_flush_msg flush;
    slba_b2n_msg b2n;
    slba_wr_msg slba_wr;
    slba_rd_msg slba_rd;
    xt_u64 slba_val;
} slba_num;

// Bytes 52-55 of the command.
typedef struct dsmgmt_member_t {
    xt_u32 rsvd : 6;
    xt_u32 fuse : 1;
    xt_u32 rsvd0 : 1;
    xt_u32 nxs : 8;         // extra codewords read beyond the first
    xt_u32 scheme : 2;
    xt_u32 lba_chk : 1;     // reads: `metadata` holds the LBA CRC (0 is a CRC too)
    xt_u32 rsvd1 : 13;
} dsmgmt_member_t;

typedef union dsmgmt_num {
    dsmgmt_member_t dsmgmt_member;
    xt_u32 dsmgmt_val;
} dsmgmt_num;

// The 64-byte vendor NVMe I/O command. Reads carry their LP bitmap (bit t =
// t-th chunk of the command wanted) in bytes 56-63, `reftag`, `apptag` and
// `appmask` taken as one 64-bit word.
typedef struct rvn_nvme_rw_command {
    xt_u8 opcode;
    xt_u8 flags;
    xt_u16 command_id;
    xt_u32 nsid;
    extended_ctrl extctr;
    xt_u64 metadata;        // reads: expected LBA CRC of the chunks (with `lba_chk`)
    xt_u64 prp1;
    xt_u64 prp2;
    slba_num slba;
    xt_u16 length;          // count minus one
    xt_u16 control;
    dsmgmt_num dsmgmt;
    xt_u32 reftag;
    xt_u16 apptag;
    xt_u16 appmask;
} rvn_nvme_rw_command;

// Completion record the driver hands to the dispatcher, one per completion
// entry.
typedef struct qlm_nvme_cmpl {
    union {
        struct {
            xt_u32 result;
            xt_u32 ext_result;
            xt_u16 sq_head;
            xt_u16 sq_id;       // hardware queue of the command
            xt_u16 command_id;  // slot index in that queue
            xt_u16 status;      // NVMe status; 0xFFFF: the drive is gone
        };
        xt_u8 cqe[16];
    };
    xt_u16 opcode;
    xt_u16 idx;                 // part index within a multi-part write
    xt_u16 lba;
    xt_u16 length;
    xt_u16 build_entry_id;
    xt_u8 flag;
    xt_u8 cmpl_type;
    xt_u8 rsvd[4];
    void *nvmeq;
} qlm_nvme_cmpl;

// The flash result word of a read completion.
typedef union FLASH_CMD_CMPL_STATUS {
    struct {
        xt_u32 status : 4;
        xt_u32 ldpc_dec_iter : 12;
        xt_u32 ldpc_error_cnt : 12;
        xt_u32 rsvd : 1;
        xt_u32 erased_page : 1;
        xt_u32 internal_crc_err : 1;
        xt_u32 lba_mismatch : 1;
    };
    xt_u32 val;
} FLASH_CMD_CMPL_STATUS;

#pragma pack(pop)

static_assert(sizeof(extended_ctrl) == 8 && sizeof(slba_num) == 8 && sizeof(dsmgmt_num) == 4);
static_assert(sizeof(rvn_nvme_rw_command) == 64);
static_assert(offsetof(rvn_nvme_rw_command, command_id) == 2);
static_assert(offsetof(rvn_nvme_rw_command, nsid) == 4);
static_assert(offsetof(rvn_nvme_rw_command, extctr) == 8);
static_assert(offsetof(rvn_nvme_rw_command, metadata) == 16);
static_assert(offsetof(rvn_nvme_rw_command, prp1) == 24);
static_assert(offsetof(rvn_nvme_rw_command, prp2) == 32);
static_assert(offsetof(rvn_nvme_rw_command, slba) == 40);
static_assert(offsetof(rvn_nvme_rw_command, length) == 48);
static_assert(offsetof(rvn_nvme_rw_command, control) == 50);
static_assert(offsetof(rvn_nvme_rw_command, dsmgmt) == 52);
static_assert(offsetof(rvn_nvme_rw_command, reftag) == 56);
static_assert(offsetof(rvn_nvme_rw_command, apptag) == 60);
static_assert(offsetof(rvn_nvme_rw_command, appmask) == 62);
static_assert(sizeof(qlm_nvme_cmpl) == 40);
static_assert(offsetof(qlm_nvme_cmpl, ext_result) == 4);
static_assert(offsetof(qlm_nvme_cmpl, sq_head) == 8);
static_assert(offsetof(qlm_nvme_cmpl, sq_id) == 10);
static_assert(offsetof(qlm_nvme_cmpl, command_id) == 12);
static_assert(offsetof(qlm_nvme_cmpl, status) == 14);
static_assert(offsetof(qlm_nvme_cmpl, opcode) == 16);
static_assert(offsetof(qlm_nvme_cmpl, idx) == 18);
static_assert(offsetof(qlm_nvme_cmpl, lba) == 20);
static_assert(offsetof(qlm_nvme_cmpl, length) == 22);
static_assert(offsetof(qlm_nvme_cmpl, build_entry_id) == 24);
static_assert(offsetof(qlm_nvme_cmpl, flag) == 26);
static_assert(offsetof(qlm_nvme_cmpl, cmpl_type) == 27);
static_assert(offsetof(qlm_nvme_cmpl, nvmeq) == 32);
static_assert(sizeof(FLASH_CMD_CMPL_STATUS) == 4);

// Completion status word of a drive that has gone away.
#define QLM_CMPL_STATUS_GONE 0xFFFF

// Result-word masks. W is `result` as bits 0-31 and `ext_result` as bits
// 32-63 of one 64-bit word.
#define QLM_RD_ERR_BITS 0x38007ULL          // result bits 0-2, 15-17
#define QLM_RD_CRC_BIT 0x4ULL               // result bit 2
#define QLM_RD_FROM_BUFFER 0x1000ULL        // result bit 12
#define QLM_RD_ERASED_PAGE 0x20000000ULL    // result bit 29
#define QLM_RD_BBD_MARKER 0x8000ULL         // result bit 15: factory bad-block marker read
#define QLM_RD_LBA_MISMATCH 0x80000000ULL   // result bit 31
#define QLM_W_HARD_ERR 0x120038003ULL       // result 0,1,15-17,29; ext bit 0
#define QLM_W_CRC_IND 0x8000000004ULL       // result bit 2 or ext bit 7
#define QLM_W_ANY_ERR 0x8100038007ULL       // read errors, ext bits 0 and 7
#define QLM_EXT_NON_MEDIA_CRC 0x80U         // ext_result bit 7
#define QLM_EXT_HDR_CUT 0x1U                // ext_result bit 0

// Erase and buffer-to-NAND results: the low byte of `result` is the NAND
// status byte.
#define QLM_NAND_STATUS_OK 0xE0U
// A buffer-to-NAND result that decodes as success whatever its low byte.
#define QLM_B2N_RESULT_PF_OK 0x30000000U

// Placement result of a write part (`ext_result` of 0x01 and 0xF7): PBA bits
// 32-39 in bits 0-7, compressed length in 16-byte units in bits 8-16 (255 and
// above: stored uncompressed), response-type conflict bit 19, header offset
// in 4-byte units within its codeword in bits 20-29, codeword index bit 30.
#define QLM_WR_EXT_PBA_HI_SHIFT 0
#define QLM_WR_EXT_CLEN_SHIFT 8
#define QLM_WR_EXT_CLEN_MASK 0x1FFU
#define QLM_WR_EXT_CONFLICT (1U << 19)
#define QLM_WR_EXT_CCP_OFF_SHIFT 20
#define QLM_WR_EXT_CCP_OFF_MASK 0x3FFU
#define QLM_WR_EXT_EP_IDX (1U << 30)
#define QLM_CLEN_UNCOMPRESSED 255U

// Buffer-to-NAND result: spare (padding) count in 8-byte units, low byte in
// bits 8-15 and high nibble in bits 24-27; power-fail flush kind in 28-30.
#define QLM_B2N_SPARE_LO_SHIFT 8
#define QLM_B2N_SPARE_HI_SHIFT 24
#define QLM_B2N_PF_FLUSH_SHIFT 28
#define QLM_B2N_PF_FLUSH_MASK 0x7U

// Hardware queue numbering with R host read queues and W stream-0 write
// queues per write-queue group.
#define QLM_HWQ_FLUSH 0
#define QLM_HWQ_S1_WRITE 1
#define QLM_HWQ_INTERNAL_READ 2
#define QLM_HWQ_ERASE 3
#define QLM_HWQ_S2_WRITE 4
#define QLM_HWQ_S7_WRITE 5
#define QLM_HWQ_S7_B2N 6
#define QLM_HWQ_S6_READ 7
#define QLM_HWQ_S6_B2N 8
#define QLM_HWQ_S6_WRITE 9
#define QLM_HWQ_S1_B2N 10
#define QLM_HWQ_S4_B2N 11
#define QLM_HWQ_S4_WRITE 12
#define QLM_HWQ_S2_B2N 13
#define QLM_HWQ_S5_B2N 14
#define QLM_HWQ_S5_WRITE 15
#define QLM_HWQ_HOST_READ_BASE 16
// Offsets from 16 + R of a write-queue group's queues.
#define QLM_HWQ_GRP_S0_B2N 0
#define QLM_HWQ_GRP_S3_WRITE 1
#define QLM_HWQ_GRP_S3_B2N 2
#define QLM_HWQ_GRP_S0_WRITE 3
#define QLM_HWQ_INVALID 255

#define QLM_NUM_STREAMS 8
// Slots of one hardware queue; the slot index is the command identifier.
#define QLM_APPQ_SLOTS 1280
// Outstanding-command limit of one hardware queue (credit).
#define QLM_APPQ_CREDIT 1152

// ===========================================================================
// Command slots and hardware queue records (command engine). The driver
// builds one `qlm_app_queue` per hardware queue; the device layer takes and
// releases its slots and fills the command and the control part.
// ===========================================================================

#include "osal.h"

#define QLM_APPQ_LIST_END 0xFFFF
// Credit of a grouped read: at most 512 outstanding, reserving length/4 + 2.
#define QLM_APPQ_GROUP_CREDIT 512
// Taking a slot fails with this index.
#define QLM_APPQ_NO_SLOT 0xFFFF

typedef qlmError (*rvn_callback_t)(qlmError status, void *context, xt_u32 value);

// Slot states.
typedef enum cmd_status {
    CMD_IDLE = 0,
    CMD_ALLOCATED = 1,
    CMD_IS_SUBMITTED = 2,
    CMD_IN_PROGRESS = 3,
    CMD_COMP_RECV = 4,
    CMD_COMPLETED = 5,
} cmd_status;

// Purpose of a command; the completion handlers branch on it.
typedef enum cmd_purpose {
    CP_DEFAULT = 0,
    CP_CHECKPOINT = 1,
    CP_BBD = 2,
    CP_RAW = 3,
    CP_BLK_FTL = 4,
    CP_BLK_FTL_DIRECT_READ = 5,
    CP_RD_REBLD = 6,
    CP_NO_REBLD = 7,
    CP_TYPE2_REBLD = 8,
    CP_PARITY_RB = 9,
    CP_READ_SCRUB = 10,
    CP_PAGEIN = 11,
    CP_HOT_WRITE = 12,
    CP_DIRECT_WRITE = 13,
    CP_RD_VU = 14,
} cmd_purpose;

// Error-handling state of a read command.
typedef enum NVME_STAT {
    NVME_NORMAL = 0,
    NVME_RETRY_INIT = 1,
    NVME_RETRY_EXEC = 2,
    NVME_REBUILD_INIT = 3,
    NVME_REBUILD_EXEC = 4,
    NVME_REBUILD_CB = 5,
} NVME_STAT;

// One pending read retry: the failed command and the step it failed at.
typedef struct read_retry_context {
    xt_u16 result;      // low 16 bits of the failed result word
    xt_u16 cpuid;
    xt_u16 is_valid;
    xt_u16 qid;         // source command's hardware queue
    xt_u16 slot;        // and slot
    xt_u16 vt;          // read-voltage step of the failed attempt
} read_retry_context;
static_assert(sizeof(read_retry_context) == 12);

typedef struct app_cmd_read_sub {
    qlm_atomic_t num_cmd;
    xt_u32 seq_read;
} app_cmd_read_sub;

typedef struct app_cmd_read_cmpl {
    FLASH_CMD_CMPL_STATUS cmpl_status;
    qlm_atomic_t commitNum;
    qlm_atomic_t commitLength;
    qlm_atomic_t release_flag;
    xt_u8 rd_after_wr;
    xt_u8 partial_erase;
    xt_u8 read_crc_error;
    xt_u8 is_rmw;
} app_cmd_read_cmpl;

typedef struct app_cmd_read_eh {
    read_retry_context rd_retry_ctx;
    xt_u32 rebld_retry_ms;
    xt_u32 rd_after_wr_retry_ms;
    xt_u32 vt0_result;
    xt_u32 vt0_ext_result;
    xt_u32 status;              // NVME_STAT
    xt_u8 rrb_submit_len;
    xt_u8 rrb_complete_len;
    xt_u8 rebld_cnt;
    xt_u8 rebld_fail;
    xt_u8 raid_bufid;
} app_cmd_read_eh;

typedef struct app_cmd_read {
    xt_u64 sw_pba;              // software address
    xt_u64 lp_bitmap;
    xt_u32 aes_bvalue;
    xt_u32 mid;
    xt_u32 lba_num;
    xt_u32 hw_lba_num : 8;
    xt_u32 direct_mode : 5;     // a RAID_ value
    xt_u32 not_a_direct_read : 1;
    xt_u32 splt_tk : 1;         // the data token was split
    xt_u32 comp_stream : 1;
    xt_u32 b2n_parse : 1;
    xt_u32 rsvd : 15;
    xt_u8 vt;
    xt_u8 retry_Vt;
    xt_u8 read_idx;
    xt_u8 caller_flag;
    xt_u8 rd_after_wr : 1;
    xt_u8 skip_rr_gbb : 1;
    xt_u8 parity_rebuild : 1;
    xt_u8 rsvd0 : 5;
    xt_u16 read_len[64];
    xt_u8 read_comp_len[65];
    xt_u8 keyid;
    xt_u8 cmd_status;
    app_cmd_read_sub sub;
    app_cmd_read_cmpl cmpl;
    xt_u32 read_cmpl_status;
    app_cmd_read_eh eh;
    xt_u8 rsvd_read_eh[3];
} app_cmd_read;

typedef struct app_cmd_write {
    xt_u64 sw_pba;
    xt_u16 blk_id[2];
    xt_u16 cross_blk_id;
    xt_u16 len_split;
    // Set before the first unit goes out; the completions read them.
    xt_u32 ml_blk_id : 16;
    xt_u32 lst_cmd : 1;
    xt_u32 padding_flag : 1;
    xt_u32 last_4K_footer : 1;
    xt_u32 comp_stream : 1;
    xt_u32 comb_stream : 8;
    xt_u32 atomic_wr : 1;
    xt_u32 dp : 2;
    xt_u32 pg_inout : 1;
    xt_u32 pf_stream : 8;
    xt_u32 share_pg_flag : 1;
    // A unit-by-unit submission rewrites these for the next unit while the
    // completion thread ends the units before it and ORs in cmpl_type: each
    // lies apart from the fields above (the zero-width fields end a memory
    // location), so neither side writes back a stale copy of the other's.
    xt_u32 : 0;
    xt_u32 raw_size : 14;
    xt_u32 idx : 10;
    xt_u32 fuse : 1;
    xt_u32 : 0;
    xt_u16 build_entry_id;      // 10 bits used
    xt_u16 seg_num;
    xt_u8 cmpl_type;
    xt_u64 lp_bitmap;
    xt_u16 read_len[2];
    qlm_atomic_t commitLength;  // 4 KiB parts of the 0x01 series completed
    qlm_atomic_t dce_length;    // parts of the 0xF7 series completed
    qlm_atomic_t cmpl_flag;     // part series completed (1, then 2)
    qlm_atomic_t fail_status;   // first failed part's status (qlmError) of the 0x01 series, 0 while none failed
    qlm_atomic_t dce_fail_status; // the same for the 0xF7 (placement) series
    void *org_addr;
    xt_u8 cmd_status;
    // A data write (streams 0 to 2): the generation of data writes it went
    // out in, plus 1 (0: not counted); the slot's release ends it there.
    xt_u8 data_gen;
} app_cmd_write;

typedef struct app_cmd_b2n {
    xt_u64 sw_pba;
    xt_u8 dp;
    xt_u8 cmpl_type;
    qlm_atomic_t cmpl_flag;
    xt_u8 cmd_status;
    xt_u8 scheme;
    xt_u16 blkid;               // active-block slot of the open superblock
    xt_u8 b2n_zs;               // 4,120-byte units programmed
    xt_u32 b2n_idx;
} app_cmd_b2n;

typedef struct app_cmd_erase {
    xt_u64 sw_pba;
    xt_u8 dp;
    xt_u8 cmpl_type;
    xt_u8 slc;
    qlm_atomic_t cmpl_flag;
    xt_u8 cmd_status;
} app_cmd_erase;
typedef app_cmd_erase app_cmd_flush;

// Time stamps of a command, nanoseconds of the kernel clock.
typedef struct app_cmd_prof {
    xt_u64 rtn_t;
    xt_u64 LP_bitmap_temp;
    xt_u64 timestamp_rec;       // slot taken
    xt_u64 timestamp_cmpl;
    xt_u64 timestamp_toHW;      // handed to the driver
    xt_u64 timestamp_ret;       // completion seen
    xt_u64 timestamp_final;     // slot released
    xt_u64 drv_sub_t_stamp[8];
    xt_u32 read_idx;
    xt_u16 sub_step;
    xt_u8 cmpl_type;
} app_cmd_prof;

struct rvn_app_cmd_new;

// The control part of a slot: what every submitter and completion handler of
// the command shares.
typedef struct app_cmd_ctrl {
    xt_u64 lba;
    xt_u64 leading_lba;
    xt_u64 qid : 16;            // hardware queue
    xt_u64 cmd_status : 4;      // cmd_status
    xt_u64 stream : 4;
    xt_u64 cp : 4;              // cmd_purpose
    xt_u64 sub_num : 8;         // children of a group
    xt_u64 padding_flag : 1;
    xt_u64 group_cmd : 1;       // parent of a group or single command
    xt_u64 cid : 16;            // the slot's own index
    xt_u64 mlog_split : 8;
    xt_u64 blk_ftl_io : 2;
    struct rvn_app_cmd_new *gp_cmd_p;
    void *host_addr;            // data token or buffer
    xt_u16 length;              // 4 KiB units
    xt_u16 cmpl_len;
    rvn_callback_t cb;
    void *context;
    qlm_atomic_t commit_len;
    xt_u64 acmd_seq_num;
    union {
        app_cmd_read read;
        app_cmd_write write;
        app_cmd_b2n b2n;
        app_cmd_erase erase;
        app_cmd_flush flush;
        xt_u64 val[60];
    };
    app_cmd_prof t_prof;
} app_cmd_ctrl;
static_assert(sizeof(app_cmd_read) <= 60 * sizeof(xt_u64));

// One command slot. Slots sit at a fixed 768-byte stride in their queue's
// table; a slot is zeroed whole when it is taken.
typedef struct alignas(64) rvn_app_cmd_new {
    union {
        rvn_nvme_rw_command rw;
        xt_u64 val[8];
    };
    app_cmd_ctrl app_ctrl;
} rvn_app_cmd_new;
static_assert(sizeof(rvn_app_cmd_new) == 768);
static_assert(offsetof(rvn_app_cmd_new, app_ctrl) == 64);

// Index-linked lists over the slots of a queue.
typedef struct queue_elem_t {
    xt_u16 next;                // 0xFFFF ends a list
    xt_u16 elem;
} queue_elem_t;

typedef struct com_queue_t {
    xt_u16 head;                // 0xFFFF: empty
    xt_u16 tail;
    xt_u16 cnt;
    xt_u16 group_cnt;
} com_queue_t;

typedef struct com_linklist_t {
    com_queue_t *que;
    queue_elem_t *l_elems;
    xt_u16 l_wqnum;             // index of the free list among `que`
    xt_u16 l_size;              // capacity
} com_linklist_t;

// The command table of one hardware queue.
typedef struct qlm_app_queue {
    rvn_app_cmd_new appq_new[QLM_APPQ_SLOTS];
    queue_elem_t appq_elem[QLM_APPQ_SLOTS];
    com_queue_t appq_que[2];
    com_linklist_t appq_ll;
    xt_u16 appq_pending_commands[2];   // [1]: slots taken and not released
    xt_u16 acmd_seq_num;
    xt_u32 last_cmd_id;
    qlm_atomic_t acmd_otd;      // outstanding commands plus reservations
    qlm_atomic64_t cmd_dce_cmpl;
    qlm_atomic_t q_depth;
    xt_u32 rvn_status;
    xt_u64 cmd_issued;
    xt_u64 cmd_cmpl;
    xt_u64 cmd_returned;
    // Guards the free list, the pending count and the sequence counters; held
    // only for the list update itself.
    qlm_spinlock_t q_lock;
    // Orders the driver submissions of programs, flushes, erases, checkpoint
    // and power-fail writes and the parts of multi-part writes of this queue.
    qlm_spinlock_t app_submit_lock;
    qlm_spinlock_t app_return_lock;   // cmd_returned
    qlm_spinlock_t statistic_lock;
    qlm_spinlock_t driver_lock;
    qlm_atomic_t gc_read_otd;
    qlm_atomic_t gc_read_otd_rcvd;
    xt_u64 hot_rvn_rec2smt_lat;
    xt_u64 hot_rvn_smt2rtn_lat;
    xt_u64 hot_rvn_rtn2cmpl_lat;
    xt_u64 hot_rvn_rec2cmpl_lat;
    xt_u64 hot_rvn_cmpl2final_lat;
    xt_u64 hot_rvn_rec2smt_lat_max;
    xt_u64 hot_rvn_smt2rtn_lat_max;
    xt_u64 hot_rvn_rtn2cmpl_lat_max;
    xt_u64 hot_rvn_rec2cmpl_lat_max;
    xt_u64 hot_rvn_cmpl2final_lat_max;
    xt_u64 cmd_issued_prev;
    xt_u64 cmd_cmpl_prev;
    xt_u64 cmd_returned_prev;
    xt_u64 driver_rec2smt_lat;
    xt_u64 driver_smt2rtn_lat;
    xt_u64 driver_rtn2cmpl_lat;
    xt_u64 driver_rec2cmpl_lat;
    xt_u64 driver_rec2smt_lat_max;
    xt_u64 driver_smt2rtn_lat_max;
    xt_u64 driver_rtn2cmpl_lat_max;
    xt_u64 driver_rec2cmpl_lat_max;
    xt_u64 num_drv_cmd;
} qlm_app_queue;

// What the driver does for each hardware queue before the device layer uses
// it: every slot on the free list (list 0) in index order, list 1 empty, the
// locks ready.
static inline void qlm_app_queue_init(qlm_app_queue *q)
{
    q->appq_ll.que = q->appq_que;
    q->appq_ll.l_elems = q->appq_elem;
    q->appq_ll.l_wqnum = 0;
    q->appq_ll.l_size = QLM_APPQ_SLOTS;
    for (xt_u32 i = 0; i < QLM_APPQ_SLOTS; i++) {
        q->appq_elem[i].next = (xt_u16)(i + 1 < QLM_APPQ_SLOTS ? i + 1 : QLM_APPQ_LIST_END);
        q->appq_elem[i].elem = (xt_u16)i;
    }
    q->appq_que[0] = com_queue_t{0, QLM_APPQ_SLOTS - 1, QLM_APPQ_SLOTS, 0};
    q->appq_que[1] = com_queue_t{QLM_APPQ_LIST_END, QLM_APPQ_LIST_END, 0, 0};
    __linux_spin_lock_init(&q->q_lock);
    __linux_spin_lock_init(&q->app_submit_lock);
    __linux_spin_lock_init(&q->app_return_lock);
    __linux_spin_lock_init(&q->statistic_lock);
    __linux_spin_lock_init(&q->driver_lock);
}

// The driver's context of one hardware queue.
typedef struct qlm_drvq_ctx {
    void *blk_ftl_ctx;
    void *driver_qp;            // the driver's queue, needed for polling
    struct qlm_app_queue *qlm_app_queue;
    xt_u16 stream_id;
    xt_u16 queue_type;
    xt_u32 irq;
    qlm_spinlock_t lock;
    void *cpu_mask;
} qlm_drvq_ctx;

// Control word of the driver's completion processing.
typedef union qlm_cq_process_ctrl_t {
    struct {
        xt_u32 process_valid : 1;
        xt_u32 process_flag : 11;
        xt_u32 caller_id : 4;
        xt_u32 exp_cqe_number : 16;
        xt_u32 rsvd;
    };
    struct {
        xt_u32 cmpl_target;
        xt_u32 rsvd_hi;
    };
    xt_u64 val;
} qlm_cq_process_ctrl_t;
static_assert(sizeof(qlm_cq_process_ctrl_t) == 8);
// Poll everything found, on behalf of the device layer.
#define QLM_CQ_PROCESS_DEVICE_LAYER 0xFFFF5001U
