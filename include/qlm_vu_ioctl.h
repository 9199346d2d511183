// The vendor debug commands as the debug tools exchange them: the command's
// parameter record, a row of the command listing, and the ioctl that carries
// one command to a drive's disk.
#pragma once

#include <cstddef>

#include "qlm_types.h"

#pragma pack(push, 1)
// One command: its id, its parameter text (empty: the structured form with
// the caller's input and output areas) and the result word of the
// structured form.
typedef struct vu_param_t {
    xt_u64 func_id;
    xt_u8 cmdline_buf[128];
    xt_u64 databuf_in_addr;
    xt_u64 databuf_insize;
    xt_u64 databuf_out_addr;
    xt_u64 databuf_outsize;
    xt_u64 result;
} vu_param_t;

// A row of the command listing ("ls"); the handler slot reads 0.
typedef struct vu_handler_table_t {
    char vu_name[32];
    xt_32 vu_funcid;
    xt_u8 pad[4];
    xt_u64 vu_handler;
    char vu_helpmsg[128];
} vu_handler_table_t;

// What the ioctl carries: the parameter record, then the command's return
// value as the block FTL answered it (a qlmError, or a negative errno).
typedef struct qlm_vu_ioctl_rec {
    vu_param_t param;
    xt_64 status;
} qlm_vu_ioctl_rec;
#pragma pack(pop)
static_assert(sizeof(vu_param_t) == 176);
static_assert(offsetof(vu_param_t, cmdline_buf) == 8);
static_assert(offsetof(vu_param_t, databuf_in_addr) == 136);
static_assert(offsetof(vu_param_t, databuf_outsize) == 160);
static_assert(offsetof(vu_param_t, result) == 168);
static_assert(sizeof(vu_handler_table_t) == 176);
static_assert(offsetof(vu_handler_table_t, vu_funcid) == 32);
static_assert(offsetof(vu_handler_table_t, vu_handler) == 40);
static_assert(offsetof(vu_handler_table_t, vu_helpmsg) == 48);
static_assert(sizeof(qlm_vu_ioctl_rec) == 184);

#define VU_TABLE_ROWS 125
#define VU_TABLE_BYTES (VU_TABLE_ROWS * sizeof(vu_handler_table_t))
static_assert(VU_TABLE_BYTES == 22000);
#define VU_INVALID_FUNCTION_ID (-1)

// _IOWR('N', 0x60, qlm_vu_ioctl_rec): clear of the NVMe numbers ('N' 0x40 to
// 0x4F, 0x80 to 0x83), the space ioctls and the key-value ioctls.
#define IOCTL_VU_CMD ((xt_u32)((3u << 30) | ((xt_u32)sizeof(qlm_vu_ioctl_rec) << 16) | ((xt_u32)'N' << 8) | 0x60u))
static_assert(IOCTL_VU_CMD == 0xC0B84E60u);
