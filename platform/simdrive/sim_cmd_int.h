// State of the simulated card's command model, shared by its write/program
// half (sim_cmd.cpp) and its read half (sim_read.cpp). Everything here is
// guarded by simdrive_cmd::lock (the completion list by its own lock).
#pragma once

#include "os/os_shared_lock.h"
#include "sim_chunk.h"
#include "sim_cmd.h"

#include <deque>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

// Streams a command can name (4-bit field); the card has eight buffers, the
// rest are kept only so that a stray stream number cannot index outside.
#define SIM_STREAM_SLOTS 16u
#define SIM_RAID_BUFFERS 8u
#define SIM_MAX_SLOTS 64u
// The stream of the host's system band.
#define SIM_SYS_STREAM 6u
// Smallest chunk: header plus one 16-byte step.
#define SIM_MIN_CHUNK 32u
// Unit buffers kept for reuse.
#define SIM_BUF_POOL 16u

// One 4 KiB part of a write as the card will place it.
struct sim_part {
    xt_u16 qid;
    xt_u16 cid;
    xt_u16 idx;
    xt_u16 beid;
    xt_u16 cmd_len;
    xt_u8 opcode;       // opcode of the record that reports the placement
    bool raw;           // given whole by the host (GC chunk or page-in image)
    bool conflict;      // a given chunk whose header does not match its size
    bool failed;        // reported with a media error (fault injection)
    xt_u8 clen;         // reported length, 16-byte units (255: uncompressed)
    xt_u32 len;         // stored bytes
    xt_u8 data[SIM_CHUNK_RAW_BYTES];
};

// A write unit posted by a buffer-to-NAND program: the good slots of one die
// over 1 to 3 pages, filled page by page in slot order.
struct sim_unit {
    xt_u16 qid;
    xt_u16 cid;
    sim_hw_addr at;          // page0 = at.page; plane/unit 0
    // Plane the program's address named: the first plane of the die's
    // half on type 5 (2 for the upper half), which the card reports as the
    // unit's home when it saves the unit at a power loss.
    xt_u8 home_plane = 0;
    xt_u32 die;
    xt_u8 npages;
    xt_u8 good_mask;         // planes programmed
    xt_u8 bd_pl;
    xt_u8 slc;
    xt_u8 mode;              // parity_mode of the program
    xt_u16 pair_qid = 0;     // page-in: the parity-write program paired with it
    int pair_cid = -1;
    xt_u8 pe_cnt;
    xt_u8 stream;
    xt_u32 nslots;           // good slots per page
    xt_u16 slot[SIM_MAX_SLOTS];  // physical slot of each good slot
    std::vector<xt_u8> buf;  // npages x die page bytes, physical layout
    xt_u32 cur_page = 0;
    xt_u32 cur_off = 0;      // bytes used in page cur_page's slot space
    xt_u64 used = 0;         // bytes of data placed
    bool has_data = false;
    xt_u8 open_mask = 0;     // pages registered in open_pages
    xt_u64 seq = 0;          // order of posting on the card
    int cap_slot[3] = {-1, -1, -1};   // capacitor slots of its pages (has_data)
    bool joined = false;     // its data is in its group's parity already
    // A parity unit whose group filled while programs were held: the
    // group's parity, kept until its program.
    std::vector<xt_u8> parity;
};

struct sim_stream {
    std::deque<std::unique_ptr<sim_unit>> units;  // posted, not yet programmed
    std::deque<std::unique_ptr<sim_part>> pending;  // parts waiting for a unit
    std::vector<xt_u8> xacc;                      // parity of the open group
    bool xacc_used = false;
    std::vector<qlm_nvme_cmpl> held;              // programs waiting for their parity
    xt_u64 last_page_key = ~0ULL;                 // page of the last chunk placed
    xt_u8 last_good = 0;                          // and the planes of its unit
    xt_u64 units_programmed = 0;
    xt_u64 parity_programmed = 0;
    bool cap_parity_dirty = false;   // the parity the capacitor would save changed
    // Programs held back (simdrive_hold_sys_programs): the units that filled
    // meanwhile, in program order, still buffered and unreported.
    bool hold = false;
    std::deque<std::unique_ptr<sim_unit>> filled;
};

// Where an open (unprogrammed) plane page lies in the stream buffers.
struct sim_open_page {
    sim_unit *unit;
    xt_u32 k;   // page index inside the unit
};

// Program order of chunk data out of one die page: the page that continues
// it, for each of the (at most two) units that share the page's planes.
struct sim_link {
    xt_u8 good[2] = {0, 0};   // planes of the unit the link leaves
    xt_u64 to[2] = {0, 0};    // sim_page_key of the next page | its bad planes << 56 | valid
};
#define SIM_LINK_VALID (1ULL << 63)

// A completion record, the time (CLOCK_MONOTONIC ns) from which the host
// may take it: that of the command's take by the card (0: at once), and its
// place in the order the card made its records.
struct sim_cq_rec {
    qlm_nvme_cmpl rec;
    xt_u64 due_ns;
    xt_u64 seq;
};

// Completion lists: one per hardware queue, each under its own lock, so that
// the polls of different queues take their records side by side and a push
// waits only for a poll of its own queue. Queue numbers from the last list's
// on share it.
#define SIM_CQ_LISTS 1024u

struct alignas(64) sim_cq_list {
    std::mutex lock;
    std::vector<sim_cq_rec> ring;   // a power of two long once used
    xt_u32 head = 0;
    xt_u32 n = 0;
    std::atomic<xt_u32> len{0};     // n, set under lock, read without it
    sim_cq_rec &at(xt_u32 i) { return ring[(head + i) & (xt_u32)(ring.size() - 1)]; }
};

// The card's lock: whole for every command that changes the card's state,
// shared for the plain reads. Holds are one to three microseconds (a unit's
// program about twenty): a lock that handed itself over to a sleeping waiter
// left four writers asleep most of their time (os_shared_lock.h).
using sim_card_lock = os_shared_lock;

struct simdrive_cmd {
    sim_drive *media;
    const qlm_board_nand_type *desc;
    const sim_geometry *g;
    sim_nand *nand;
    xt_u32 die_page_bytes;   // num_planes x plane_page_bytes
    xt_u32 slots_per_page;   // num_planes x units_per_plane
    xt_u16 all_slots[SIM_MAX_SLOTS];   // the slots of a page with no bad plane
    // Held exclusively by every command that changes the card's state; the
    // plain reads (sim_read_shared) hold it shared and run side by side.
    sim_card_lock lock;
    sim_stream streams[SIM_STREAM_SLOTS];
    // sim_plane_key -> the buffered plane page.
    std::unordered_map<xt_u64, sim_open_page> open_pages;
    // Die and block (sim_block_key) -> one link per page.
    std::unordered_map<xt_u64, std::vector<sim_link>> links;
    std::vector<xt_u8> raid[SIM_RAID_BUFFERS];
    sim_part wr_part;                // the part a write is building
    std::vector<std::vector<xt_u8>> buf_pool;   // unit buffers for reuse
    // Completion records not yet taken, by queue. A list's lock guards it
    // alone, taken inside `lock` by the command handlers that push: the host
    // takes its records without waiting for a command the card is working on.
    std::unique_ptr<sim_cq_list[]> cqs{new sim_cq_list[SIM_CQ_LISTS]};
    std::atomic<xt_u32> cq_hi{0};    // lists ever pushed to: 1 + the highest index
    std::atomic<xt_u64> pushed{0};   // records pushed (the next record's seq)
    xt_u64 unit_seq = 0;             // units posted
    // Pacing: the card takes a command no earlier than the gap its host
    // asked for after the previous one (CLOCK_MONOTONIC ns). take_ns is the
    // take time of the command being executed (0: at once), held_until_ns
    // that of the last command taken late, last_delay_ns how late the last
    // command was taken.
    xt_u64 take_ns = 0;
    xt_u64 held_until_ns = 0;
    xt_u64 last_delay_ns = 0;
    xt_u64 gapped_cmds = 0;   // commands that came with a host gap
    void (*notify)(void *, const xt_u16 *, xt_u32) = nullptr;
    void *notify_ctx = nullptr;
    xt_u32 inject_conflicts = 0;   // writes still to be reported as conflicts
    xt_u32 inject_fail_stream = 0;  // stream whose next writes report a media error
    xt_u32 inject_failures = 0;     // writes still to be reported as failed
};

static inline xt_u64 sim_page_key(xt_u32 die, xt_u32 block, xt_u32 page)
{
    return ((xt_u64)(die & 0xFFF) << 44) | ((xt_u64)(block & 0x3FFFFF) << 22) | (xt_u64)(page & 0x3FFFFF);
}
static inline xt_u64 sim_plane_key(xt_u64 page_key, xt_u32 plane) { return page_key | ((xt_u64)plane << 56); }
static inline xt_u64 sim_block_key(xt_u32 die, xt_u32 block) { return ((xt_u64)die << 32) | block; }

// Records that chunk data continues from (die, block, page) of the unit
// with planes `good` at `to`; finds the successor of a page read with planes
// `good` (0 when the card knows none).
void sim_link_set(simdrive_cmd *d, xt_u64 from_key, xt_u8 good, xt_u64 to);
xt_u64 sim_link_get(simdrive_cmd *d, xt_u32 die, xt_u32 block, xt_u32 page, xt_u8 good);

// Completion record of command `cid` on queue `qid`.
qlm_nvme_cmpl sim_mk_cmpl(xt_u16 qid, xt_u16 cid, xt_u8 opcode, xt_u32 result, xt_u32 ext, xt_u16 status);
// True when the card no longer answers (removed or without power).
bool sim_card_gone(simdrive_cmd *d);
// Good-slot list of a die page for a bad-plane mask; returns the count.
xt_u32 sim_good_slots(const simdrive_cmd *d, xt_u8 bd_pl, xt_u16 *slot);
// Pages a program covers for its `dp` field.
xt_u8 sim_dp_pages(xt_u8 dp);
// Read error bits of a plane mask (failed or erased planes).
xt_u32 sim_failed_plane_bits(xt_u8 planes);
xt_u32 sim_erased_plane_bits(xt_u8 planes);

// Appends a completion record of the command being executed.
void sim_push_cmpl(simdrive_cmd *d, const qlm_nvme_cmpl &c);
// Appends a record due at `due_ns` without the card's lock (its queue's list
// lock only).
void sim_push_cmpl_due(simdrive_cmd *d, const qlm_nvme_cmpl &c, xt_u64 due_ns);

int sim_read_submit(simdrive_cmd *d, xt_u16 qid, const rvn_nvme_rw_command *cmd, const simdrive_io *io);
// Whether a read changes nothing of the card's state (it uses no RAID
// buffer), so that it may run under a shared hold of the card's lock.
bool sim_read_shared(const rvn_nvme_rw_command *cmd);
// A chunk read copies its chunks under the card's lock and leaves their
// decoding (and its record) to sim_read_finish, called after the lock is let
// go, so that readers decode side by side. True when this thread's last
// read left such work; it is done and the record pushed.
bool sim_read_finish(simdrive_cmd *d);
