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
    xt_u32 rsvd1 : 14;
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
    xt_u64 metadata;        // reads: expected LBA CRC of the chunks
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
