// Backing store of one simulated card (internal to the simulator).
//
// File layout, every section page aligned:
//   header (4 KiB)           sim_image_header
//   block table              sim_blk_rec per (die, plane, block)
//   page table               one sim_page_state byte per (die, plane, block, page)
//   NOR                      SIM_NOR_SIZE bytes, stored inverted so that a
//                            hole (zeros) reads as erased NOR (0xFF)
//   data                     per plane page: plane_page_bytes of data, then
//                            its 16-byte sim_nand_spare
//   capacitor                sim_cap_header, then the die pages it lists
//                            (data slots, then each stream's parity pages)
// The first four sections and the capacitor section are mapped shared, so a
// process that dies keeps everything the card had made durable; the data
// section is read and written with pread/pwrite and stays sparse. Erased
// pages are holes, and so are the pages of a block the host released
// (sim_nand_release) until its erase, once the image's puncher (below) has
// punched them. The capacitor section holds what the card's capacitor
// would save if the power went now (the stream buffers' units with data and
// the backup registers); an image older than the section has it appended
// as holes, which read as nothing to save.
// In-memory images map the first four sections anonymously, keep the data in
// per-die maps and have no capacitor section.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sim_drive.h"

#define SIM_IMAGE_MAGIC "QLMSIMDR"
#define SIM_IMAGE_VERSION 1u

// Tests: called by the image's puncher before it punches the hole of a
// plane block (its first page index and page count), with no lock held.
typedef void (*sim_image_punch_hook)(void *ctx, xt_u64 first_page_index, xt_u32 count);

// Dies whose program in flight the header records (a die beyond them
// programs without the record).
#define SIM_IMAGE_INFLIGHT_DIES 256u

#pragma pack(push, 1)
typedef struct sim_image_header {
    char magic[8];
    xt_u32 version;
    xt_u32 header_bytes;          // sizeof(sim_image_header)
    qlm_board_nand_type desc;
    xt_u64 block_tab_off;
    xt_u64 page_tab_off;
    xt_u64 nor_off;
    xt_u64 data_off;
    xt_u64 data_bytes;
    xt_u32 record_bytes;          // plane page data + spare
    xt_u32 sn_start_addr;
    xt_u64 prog_seq;              // last program sequence number handed out
    sim_life_record life;
    xt_u32 capacitance;
    xt_u32 rsvd0;
    // Per die, the program whose page states are being stored or the erase
    // under way (0: none; sim_nand.cpp packs it, with the page count of a
    // page group's program). The next attach completes it: a process that
    // dies inside a multi-plane program, a page group's program or an erase
    // leaves every plane and page of it done, as the card's capacitor would
    // finish it.
    xt_u64 prog_inflight[SIM_IMAGE_INFLIGHT_DIES];
    // Per die, the planes that failed on the second (low byte) and third
    // page of the page group prog_inflight names; stored before it. Zero in
    // images from before page groups, whose records name one page.
    xt_u16 prog_inflight_failed[SIM_IMAGE_INFLIGHT_DIES];
    xt_u8 rsvd[1056];
} sim_image_header;
#pragma pack(pop)
static_assert(sizeof(sim_image_header) == 4096);
static_assert(offsetof(sim_image_header, desc) == 16);
// The program sequence number and the programs in flight are updated
// atomically in the mapped header.
static_assert(offsetof(sim_image_header, prog_seq) % 8 == 0);
static_assert(offsetof(sim_image_header, prog_inflight) % 8 == 0);
static_assert(offsetof(sim_image_header, prog_inflight_failed) % 2 == 0);

// Next program sequence number of the image (atomic, persistent).
inline xt_u64 sim_image_next_seq(sim_image_header *h) {
    auto *seq = reinterpret_cast<xt_u64 *>(reinterpret_cast<xt_u8 *>(h) + offsetof(sim_image_header, prog_seq));
    return __atomic_add_fetch(seq, 1, __ATOMIC_RELAXED);
}

// Block flags.
#define SIM_BLK_FACTORY_BAD 0x01u
#define SIM_BLK_GROWN_BAD 0x02u
#define SIM_BLK_SLC 0x04u
#define SIM_BLK_PARTIAL_ERASE 0x08u
#define SIM_BLK_MODE_SET 0x10u   // a program since the last erase fixed the mode
#define SIM_BLK_RELEASED 0x20u   // the host gave up its data until the next erase

#pragma pack(push, 1)
typedef struct sim_blk_rec {
    xt_u32 erase_count;
    xt_u16 next_page;
    xt_u8 flags;
    xt_u8 rsvd;
} sim_blk_rec;
#pragma pack(pop)
static_assert(sizeof(sim_blk_rec) == 8);

#define SIM_CAP_MAGIC "QLMSIMCP"
// Die pages of the stream buffers the section can hold: the card fills one
// unit (at most three pages) per stream at a time.
#define SIM_CAP_DATA_SLOTS 96u
#define SIM_CAP_STREAMS 8u
#define SIM_CAP_PARITY_PAGES 3u

#pragma pack(push, 1)
// One buffered die page, as the power-cut dump describes it.
typedef struct sim_cap_rec {
    xt_u64 seq;                   // 0: free; else the order of its unit's program
    xt_u64 orig_pba_hw;           // sim_pf_unit's fields
    xt_u8 bd_pl_mask;
    xt_u8 pe_cnt;
    xt_u8 stream_id;
    xt_u8 abort_raid_cmd;
    xt_u8 page;                   // page of its unit
    xt_u8 rsvd[3];
} sim_cap_rec;

typedef struct sim_cap_header {
    char magic[8];
    xt_u32 live;                  // 1 while the card has power
    xt_u32 die_page_bytes;
    xt_u32 cap_threshold;         // capacitor threshold the host set
    xt_u32 recover;               // SIM_REG_PF_RECOVER
    xt_u32 rsvd0[2];
    xt_u32 backup[SIM_PF_BACKUP_ENTRIES][2];        // SIM_REG_PF_BACKUP_BASE pairs
    sim_cap_rec data[SIM_CAP_DATA_SLOTS];
    sim_cap_rec parity[SIM_CAP_STREAMS][SIM_CAP_PARITY_PAGES];
    xt_u8 rsvd[672];
} sim_cap_header;
#pragma pack(pop)
static_assert(sizeof(sim_cap_rec) == 24);
static_assert(sizeof(sim_cap_header) == 4096);
static_assert(offsetof(sim_cap_header, backup) == 32);
static_assert(offsetof(sim_cap_header, data) == 544);
static_assert(offsetof(sim_cap_header, parity) == 2848);

struct sim_image {
    int fd = -1;                  // -1: in memory
    xt_u8 *map = nullptr;         // header .. end of NOR
    size_t map_len = 0;
    sim_image_header *hdr = nullptr;
    sim_blk_rec *blocks = nullptr;
    xt_u8 *pages = nullptr;
    xt_u8 *nor = nullptr;         // inverted NOR bytes
    sim_cap_header *cap = nullptr;   // capacitor section (null: in memory)
    size_t cap_len = 0;
    sim_geometry geo{};
    // In-memory data, one map per die, guarded by the NAND's lock of that die.
    std::vector<std::unordered_map<xt_u64, xt_u8 *>> mem;
    // errno of the first write or sync of the file that failed (0: none).
    std::atomic<int> store_errno{0};
    // Records of erased pages, per die, kept for the next programs.
    std::vector<std::vector<xt_u8 *>> mem_free;
    // Where in-memory records come from: slabs taken from the system whole
    // and populated in one call. A page the program touches first costs a
    // fault each, ten to twenty times what populating it with the rest of
    // its slab does, and a program used to take four fresh pages. Records
    // are carved in order and never handed back before the image closes
    // (an erased page's record goes to its die's free list).
    std::mutex slab_lock;
    std::vector<std::pair<xt_u8 *, size_t>> slabs;
    // Slabs taken ahead (sim_image_reserve, the grower), not yet carved.
    std::vector<std::pair<xt_u8 *, size_t>> slabs_ahead;
    xt_u8 *slab_next = nullptr;
    xt_u8 *slab_end = nullptr;
    // Mapping and populating a slab takes milliseconds, and the programs
    // that carve run inside the card's lock: every submitter would wait that
    // long. So the program that starts a slab with none left ahead asks the
    // grower, a thread of the image that sleeps until asked, to map the next
    // one outside every lock; a program that finds none ready still maps
    // its own. The grower starts with the first slab; slab_lock guards the
    // flags and the count.
    std::thread grower;
    std::condition_variable grow_cv;     // wakes the grower
    std::condition_variable ahead_cv;    // a slab was put ahead
    bool grow_wanted = false;
    bool grow_stop = false;
    xt_u64 slabs_mapped_inline = 0;      // mapped by a program, under its locks
    // Holes of erased and released plane blocks of an image on a file. A
    // punch holds the file's inode for as long as the host's file system
    // takes (hundreds of milliseconds while its disk is saturated), and
    // every write of a record waits for it in the kernel: punched under the
    // die's lock and the card's, it stalled every command. So the blocks go
    // to the puncher, a thread of the image that sleeps until given one and
    // punches with no lock of the card held. Nothing reads a block whose
    // punch is due (its pages read erased, or failed once released); a
    // record written into it first takes the block back from the puncher
    // (a punch not started is dropped: the stale records only take room
    // until the block's next erase) or waits for the punch under way.
    // A punch that starts while a program writes its records makes each
    // of them wait in turn behind one, so the puncher starts none while a
    // program, or a card command that may program several units, is
    // writing (`writing`: those between sim_image_writes_begin and _end);
    // a command waits at most for the punch under way when it began.
    // punch_lock guards the queue, the block under way and the waiters.
    std::mutex punch_lock;
    std::condition_variable punch_cv;      // wakes the puncher
    std::condition_variable punched_cv;    // a punch ended or was dropped
    std::deque<xt_u64> punch_order;        // plane blocks (block index), in the order given
    std::unordered_set<xt_u64> punch_due;  // those of them still to punch
    xt_u64 punching = ~0ULL;               // the block being punched
    bool punch_stop = false;
    xt_u32 punch_waiters = 0;              // writes waiting for the punch under way
    std::atomic<xt_u32> punch_busy{0};     // due + under way: writes look nothing up while 0
    std::atomic<xt_u32> writing{0};        // programs writing their records now
    sim_image_punch_hook punch_hook = nullptr;
    void *punch_hook_ctx = nullptr;
    std::thread puncher;
    sim_image() = default;
    sim_image(const sim_image &) = delete;
    sim_image &operator=(const sim_image &) = delete;
    ~sim_image();
};

// Creates or opens an image and takes an exclusive lock on its file. `fresh`
// tells the caller that the image was created now (factory state still to be
// written). On a refusal `why` (when given) receives a one-line reason.
qlmError sim_image_open(const char *path, const qlm_board_nand_type *desc, sim_image **out, bool *fresh, char *why,
                        size_t why_len);
void sim_image_close(sim_image *img);
qlmError sim_image_sync(sim_image *img);

// Die page bytes of data slot i and of parity page k of a stream.
xt_u8 *sim_image_cap_data(sim_image *img, xt_u32 slot);
xt_u8 *sim_image_cap_parity(sim_image *img, xt_u32 stream, xt_u32 k);

// Index of a plane page, and of a plane's block.
xt_u64 sim_image_page_index(const sim_image *img, xt_u32 die, xt_u32 plane, xt_u32 block, xt_u32 page);
xt_u64 sim_image_block_index(const sim_image *img, xt_u32 die, xt_u32 plane, xt_u32 block);

// Takes `bytes` of memory for the data records of an in-memory image now,
// each page touched, so that the programs that fill it fault none (a first
// touch costs a fault each, tens of microseconds on some virtual machines).
// Nothing for an image on a file. The memory stays with the image.
void sim_image_reserve(sim_image *img, size_t bytes);
// Waits up to `timeout_ms` until a slab lies ready ahead of the programs;
// true when one does. Slabs a program had to map itself, under the card's
// locks, since the open.
bool sim_image_wait_ahead(sim_image *img, xt_u32 timeout_ms);
xt_u64 sim_image_slabs_mapped_inline(sim_image *img);

// Data records of plane pages (plane_page_bytes + 16-byte spare). The caller
// holds the die's lock. Reading a hole fills 0xFF data and a zero spare.
qlmError sim_image_write_record(sim_image *img, xt_u32 die, xt_u64 page_index, const xt_u8 *data,
                                const sim_nand_spare *spare);
qlmError sim_image_read_record(sim_image *img, xt_u32 die, xt_u64 page_index, xt_u32 offset, xt_u32 len,
                               xt_u8 *out, sim_nand_spare *spare);
// The data of a plane page of an image kept in memory, where it lies; null
// for a hole or an image on a file. The caller holds the die's lock.
const xt_u8 *sim_image_record_data(sim_image *img, xt_u32 die, xt_u64 page_index);
// Drops the data of `count` consecutive plane pages (an erased block). On
// a file the hole of a whole plane block is left to the image's puncher;
// sim_image_sync and the close wait for every punch given.
void sim_image_drop_records(sim_image *img, xt_u32 die, xt_u64 first_page_index, xt_u32 count);
// Around the record writes of one program (the caller holds the die's
// lock), or of a command that may program several: the puncher starts no
// punch in between. Calls nest.
void sim_image_writes_begin(sim_image *img);
void sim_image_writes_end(sim_image *img);
// Waits until no punch is due or under way.
void sim_image_punch_drain(sim_image *img);
// Tests: the puncher's hook (set it before the image is in use), and the
// record writes that wait for the punch under way now.
void sim_image_set_punch_hook(sim_image *img, sim_image_punch_hook fn, void *ctx);
xt_u32 sim_image_punch_waiters(sim_image *img);
