// The drive's NAND log files: records of the NAND-log sink kept in host
// memory and programmed into reserved blocks of superblock 0.
#pragma once

#include <cstddef>

#include "qlm_types.h"
#include "rvn_api.h"

enum { LOG_FILE_SLOW = 0, LOG_FILE_FAST = 1 };

#pragma pack(push, 1)
// Header of one record; the text follows, padded with zeros to 8 bytes.
typedef struct msg_info {
    xt_u64 ts_nsec;
    xt_u16 len;       // whole record, 24 + text rounded up to 8
    xt_u16 text_len;
    xt_u8 flags;      // LOG_NEWLINE or LOG_CONT
    xt_u8 module;
    xt_16 tz_adj;
    xt_u32 severity;
    xt_u32 rsvd;
} msg_info;
#pragma pack(pop)
static_assert(sizeof(msg_info) == 24);
static_assert(offsetof(msg_info, severity) == 16);

// Host buffer of the drive's log records, filled from offset 0.
typedef struct nand_log {
    xt_u8 *data;
    xt_u32 size;      // bytes
    xt_u32 next_idx;  // offset at which the next record goes
    xt_u64 next_seq;  // records appended so far
} nand_log_t;

// Creates the drive's NAND log (its print state and record buffer).
void qlm_nand_log_init(xt_u8 dev_id);
// Appends one record; ts_nsec 0 stamps it now.
void qlm_log_file_write(xt_u8 dev_id, xt_u32 file_type, xt_u32 module, xt_u32 severity, xt_u32 flags,
                        xt_u64 ts_nsec, const char *text, xt_u32 text_len);
// Shuts the log down: no further records are taken.

// Treats every block of both NAND-log rings as erased (a fresh table).
void nand_log_blk_erase_state(xt_u8 dev_id);
