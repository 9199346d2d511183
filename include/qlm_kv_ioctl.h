// The key-value vendor ioctls of a namespace block device and the records that
// cross them, shared by the key-value SDK (which sends them) and the driver
// (which serves them). Every record keeps the byte layout both sides agree on.
// Most ioctls carry the 72-byte NVMe passthrough record; the SDK takes it from
// the Linux user-space header, the driver from uapi_nvme.h. The SDK's public
// header has its own level names, so this header stays free of qlm_types.h.
#pragma once

#include <cstddef>
#include <cstdint>

// _IOWR('N', nr, 8): direction bits 3, size 8, type 'N'.
#define QLM_KV_IOCTL(nr) (0xC0084E00u | (nr))
#define IOCTL_KV_NS_COUNT QLM_KV_IOCTL(0x24)
#define IOCTL_KV_SET_FLAG QLM_KV_IOCTL(0x25)
#define IOCTL_KV_LINK_BLOCK QLM_KV_IOCTL(0x26)
#define IOCTL_KV_UNLINK_BLOCK QLM_KV_IOCTL(0x27)
#define IOCTL_KV_SET_LAST_LS QLM_KV_IOCTL(0x28)
#define IOCTL_KV_BLOCK_SIZE QLM_KV_IOCTL(0x29)
#define IOCTL_KV_GET_LBA QLM_KV_IOCTL(0x30)
#define IOCTL_KV_RECORD_STREAM QLM_KV_IOCTL(0x31)
#define IOCTL_KV_CLEAN QLM_KV_IOCTL(0x33)
#define IOCTL_KV_WRITE QLM_KV_IOCTL(0x37)
#define IOCTL_KV_NVM_RECOVER QLM_KV_IOCTL(0x38)
#define IOCTL_KV_NS_INFO QLM_KV_IOCTL(0x39)

// NVMe admin opcode of Namespace Management; cdw10 0 creates.
#define QLM_KV_NS_MGMT_OPCODE 0x0Du

enum {
    QKV_NS_MAX = 4,          // namespaces of a drive the SDK serves
    QKV_STREAM_MAX = 4,      // streams of one namespace
    QKV_BLOCK_MAX = 512,     // blocks of one namespace
    QKV_PAGE_SIZE = 4096,
    QKV_NVM_SIZE = 4096,     // one stream's power-safe staging buffer
};

// `preserve` of a block-map entry.
#define QKV_PRESERVE_COUNT 0x07u     // recovery records announced
#define QKV_PRESERVE_UNTRUSTED 0x08u // the last record does not describe the block
#define QKV_PRESERVE_SHIFT 0xF0u     // shift of the first data append point
#define QKV_MEMID_MASK 0x3FFFu
// What IOCTL_KV_GET_LBA answers for an append point that holds no page.
#define QKV_NO_PAGE 0xFFFFFFFFu

#pragma pack(push, 1)

typedef struct block_map_x {
    uint8_t preserve;
    uint8_t rsvd;
    uint16_t block_memid;   // bits 0-13: memory-block id, 0 = block not in use
    uint32_t llsid;         // the block's last log segment
} block_map_x;

typedef struct ns_stream_s {
    uint16_t sc_bid;        // current block of the stream, 0xFFFF none
    uint8_t rsvd[6];
    uint64_t nvm_cnt;       // bytes staged for the stream
} ns_stream_s;

// Namespace information answered by IOCTL_KV_NS_INFO.
typedef struct ns_entry_x {
    uint64_t ns_lba_cnt;    // sectors
    uint64_t ns_lba_cap;
    uint64_t ns_lba_shift;
    block_map_x ns_block_map[QKV_BLOCK_MAX];
    uint16_t ns_blocks;
    uint16_t ns_cur_bid;
    uint16_t ns_kv;
    uint16_t ns_id;         // 1-based
    uint16_t ns_nvm;        // staging reference handed back in IOCTL_KV_NVM_RECOVER
    uint16_t ns_nvm_cnt;
    uint16_t ns_stream_cnt;
    uint16_t rsvd;
    ns_stream_s ns_stream[QKV_STREAM_MAX];
    uint64_t ns_padding[10];
} ns_entry_x;

// Answer of IOCTL_KV_NVM_RECOVER.
typedef struct nvm_recover_s {
    uint8_t nvm[QKV_NVM_SIZE];
    uint64_t nvm_cnt;
} nvm_recover_s;

#pragma pack(pop)

static_assert(sizeof(block_map_x) == 8);
static_assert(offsetof(block_map_x, block_memid) == 2);
static_assert(offsetof(block_map_x, llsid) == 4);
static_assert(sizeof(ns_stream_s) == 16);
static_assert(offsetof(ns_stream_s, nvm_cnt) == 8);
static_assert(sizeof(ns_entry_x) == 4280);
static_assert(offsetof(ns_entry_x, ns_block_map) == 24);
static_assert(offsetof(ns_entry_x, ns_blocks) == 4120);
static_assert(offsetof(ns_entry_x, ns_cur_bid) == 4122);
static_assert(offsetof(ns_entry_x, ns_kv) == 4124);
static_assert(offsetof(ns_entry_x, ns_id) == 4126);
static_assert(offsetof(ns_entry_x, ns_nvm) == 4128);
static_assert(offsetof(ns_entry_x, ns_nvm_cnt) == 4130);
static_assert(offsetof(ns_entry_x, ns_stream_cnt) == 4132);
static_assert(offsetof(ns_entry_x, ns_stream) == 4136);
static_assert(offsetof(ns_entry_x, ns_padding) == 4200);
static_assert(sizeof(nvm_recover_s) == 4104);
static_assert(offsetof(nvm_recover_s, nvm_cnt) == 4096);
