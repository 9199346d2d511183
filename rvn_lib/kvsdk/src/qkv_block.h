// Block store core: the namespace, block, segment and stream records, the
// block geometry, and the block lifecycle (allocate, append, read, check tail,
// close, free) on 1 MiB log segments of a namespace.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "qlm_kv_ioctl.h"

constexpr uint32_t QKV_LS_PAGES = 256;                       // pages of a log segment
constexpr uint64_t QKV_LS_BYTES = uint64_t(QKV_LS_PAGES) * QKV_PAGE_SIZE;
constexpr uint32_t QKV_LS_SECTORS = 2048;
constexpr uint32_t QKV_NS_BLOCK_SHIFT = 24;                  // a namespace has ncap / 2^24 blocks
constexpr uint16_t QKV_NONE = 0xFFFF;
constexpr uint32_t QKV_LSID_UNKNOWN = 0xFFFFFFFFu;
constexpr uint32_t QKV_NVM_COUNT_OFF = QKV_NVM_SIZE - 8;     // in-buffer copy of the staged count
constexpr uint32_t QKV_RECORD_PAGES = 9;                     // pages of one recovery record
constexpr uint32_t QKV_FIRST_POINT = 17;                     // first data append point of a block
constexpr uint32_t QKV_POINT_GROUP = 16384;                  // the drive skips 32 points after each
constexpr uint32_t QKV_POINT_SKIP = 32;

// Result of an operation that found no vacant block or segment.
constexpr int QKV_NO_ROOM = -2;
// Result of an initialisation whose namespace the drive cannot read the
// key-value records of (only a clean starts it again, empty).
constexpr int QKV_UNREADABLE = -3;

struct qkv_free {
    void operator()(uint8_t *p) const { free(p); }
};
using qkv_buf = std::unique_ptr<uint8_t[], qkv_free>;
// Zero-filled, page-aligned; null when memory is short.
qkv_buf qkv_alloc_pages(size_t bytes);

typedef struct qkv_lsid_s {
    uint32_t id = 0;       // 1-based; QKV_LSID_UNKNOWN while unknown during recovery
    uint32_t cur_lba = 0;  // next page to write, 0 to 256
} qkv_lsid;

typedef struct qkv_bid_s {
    std::vector<uint32_t> bid_lsid;  // data segments in order, then the last segment
    uint16_t id = 0;
    uint16_t cur_lsid = QKV_NONE;    // segment being filled; QKV_NONE for a vacant block
    uint16_t reserv_lsid = 0;        // index of the last segment = number of data segments
    uint16_t reserv_ls_cnt = 0;
    uint16_t padding_cnt = 0;        // padding pages still owed to the last segment
    uint16_t closing = 0;
    uint32_t last_lsid = 0;
    qkv_lsid *llsid = nullptr;
    uint64_t last_lba = 0;
    uint16_t recover_lba = 1;        // page of the last segment for the next record
    uint32_t size = 0;               // adjusted block size in pages
    uint64_t valid_off = 0;          // bytes of valid data
    // Rebuilt by walking the drive's append points: the staged bytes of the
    // stream still have to be added to valid_off when they are restored.
    bool walked = false;
} qkv_bid;

typedef struct qkv_stream_s {
    qkv_stream_s();
    uint8_t stream_id = 0;
    uint16_t sc_bid = QKV_NONE;
    qkv_buf nvm;
    uint64_t nvm_cnt = 0;
    uint16_t bid_idx = 0;
    uint16_t stream_bids[QKV_BLOCK_MAX];
    bool ready = false;              // set up in this process
} qkv_stream;

typedef struct qkv_ns_s {
    uint64_t nsze = 0, ncap = 0, flbas = 0, dps = 0, nmic = 0;
    int fd_w = -1, fd_r = -1, fd_r_bd0 = -1;
    uint16_t cur_bid = QKV_NONE;
    uint16_t block_cnt = 0;
    uint8_t blocks[QKV_BLOCK_MAX] = {};
    uint16_t block_allocated = 0;
    std::vector<qkv_bid> block_id;
    std::deque<uint16_t> bid_vac;
    std::mutex ns_bid_lock;          // guards bid_vac
    std::vector<qkv_lsid> ns_lsid;   // indexed by segment id - 1
    std::deque<uint32_t> lsid_vac;
    std::mutex ns_ls_lock;           // guards lsid_vac
    uint8_t id = 0;
    qkv_buf nvm;
    uint64_t nvm_cnt = 0;
    uint8_t ns_pf = 0, ns_kv = 0, ns_stream_cnt = 0;
    qkv_stream stream[QKV_STREAM_MAX];
} qkv_ns;

// Process-wide state of the library (exported).
extern "C" {
extern qkv_ns ns_arr[QKV_NS_MAX];
extern uint32_t ns_iter;      // namespaces or streams initialised
extern uint32_t ns_count;     // namespaces the drive reports
extern char path[QKV_NS_MAX][32];
extern int qkv_ms_mode;       // 1 or 2, 0 before the first initialisation
extern std::mutex ns_init;    // serialises initialisations
extern uint8_t padint;        // byte value of the next padding page
extern int dns;
}

// Prints one line of the SDK's report to standard output.
void qkv_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Mode access.
qkv_ns *qkv_nsid2ns(uint32_t stream);
qkv_bid *qkv_id2block(uint32_t stream, uint32_t bid);
// The stream's namespace for queries (its read descriptor) and for every
// call that changes the drive's data or records (its read-write descriptor:
// the drive refuses a change through a device opened for reading).
int qkv_stream_fd(uint32_t stream);
int qkv_stream_wfd(uint32_t stream);
uint8_t *qkv_stream_nvm(uint32_t stream);
uint16_t qkv_get_stream_cbid(uint32_t stream);
void qkv_set_stream_cbid(uint32_t stream, uint16_t bid);
uint64_t qkv_get_stream_nvm_cnt(uint32_t stream);
void qkv_set_stream_nvm_cnt(uint32_t stream, uint64_t cnt);
// True when `stream` names a set-up namespace (mode 1) or stream (mode 2) and
// `bid` one of its namespace's blocks.
bool qkv_valid(uint32_t stream, uint32_t bid);

// Geometry from the drive's block size in pages; answers the usable pages, or
// 0 for a size too small to hold a data segment and the last segment.
uint64_t qkv_cal_size(qkv_bid *b, uint64_t pages);
// The segment record of a segment id, null for an id outside the namespace.
qkv_lsid *qkv_seg(qkv_ns *ns, uint32_t id);
qkv_lsid *qkv_get_lsid(qkv_ns *ns);

int qkv_block_alloc(uint32_t stream, uint32_t *bid, uint64_t *bytes);
int qkv_block_append(uint32_t stream, uint32_t bid, uint64_t offset, const void *buf, uint64_t size);
int qkv_block_read(uint32_t stream, uint32_t bid, uint64_t offset, void *buf, uint64_t size);
int qkv_check_tail(uint32_t stream, uint32_t bid, uint64_t *tail, uint64_t *room);
int qkv_block_close(uint32_t stream, uint32_t bid);
int qkv_block_free(uint32_t stream, uint32_t bid, int blind);
int qkv_set_last_ls(uint32_t lsid, uint32_t stream, uint32_t saved);

// Stream bookkeeping (mode 2; no-ops that succeed in mode 1).
int qkv_stream_record_bid(uint32_t stream, uint16_t bid);
int qkv_stream_remove_bid(uint32_t stream, uint16_t bid);
bool qkv_block_in_stream(uint32_t stream, uint16_t bid);
int qkv_stream_id_for_block(uint16_t bid);
int qkv_record_stream(uint32_t stream);

extern "C" {
int qkv_do_exit_one(uint32_t stream);
int qkv_release(uint32_t stream);
int qkv_get_pba(uint32_t memid, uint32_t point);
}
