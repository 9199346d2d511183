// NAND array of the simulated card.
#include "sim_nand.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "sim_parts.h"

struct sim_nand {
    sim_image *img = nullptr;
    sim_geometry geo{};
    const std::atomic<bool> *offline = nullptr;
    // die_lock[d] guards every block record, page state and data record of
    // die d, and busy_until[d].
    std::unique_ptr<std::mutex[]> die_lock;
    std::unique_ptr<xt_u64[]> busy_until;

    struct rule {
        xt_u32 id;
        sim_fault f;
        xt_u32 left;   // hits left; 0 with f.hits 0 = no limit
    };
    // fault_lock guards rules, next_id and the timing settings. It is taken
    // inside a die lock, never the other way round.
    std::mutex fault_lock;
    std::vector<rule> rules;
    xt_u32 next_id = 1;
    bool timing_on = false;
    sim_nand_timing timing{};
    sim_clock_fn clock = nullptr;
    void *clock_ctx = nullptr;
    // No rule and no timing: a read has nothing to look up under the fault
    // lock. Set under the lock whenever the rules or the timing change.
    std::atomic<bool> quiet{true};
    // Tests: called after each plane of a program or an erase.
    sim_nand_plane_hook plane_hook = nullptr;
    void *plane_hook_ctx = nullptr;
};

namespace {

xt_u8 all_planes(const sim_nand *n) { return static_cast<xt_u8>((1u << n->geo.num_planes) - 1); }

sim_blk_rec &blk(sim_nand *n, xt_u32 die, xt_u32 plane, xt_u32 block) {
    return n->img->blocks[sim_image_block_index(n->img, die, plane, block)];
}

xt_u8 &page_state(sim_nand *n, xt_u32 die, xt_u32 plane, xt_u32 block, xt_u32 page) {
    return n->img->pages[sim_image_page_index(n->img, die, plane, block, page)];
}

void note_quiet_locked(sim_nand *n) { n->quiet.store(n->rules.empty() && !n->timing_on, std::memory_order_release); }

bool offline(const sim_nand *n) { return n->offline && n->offline->load(std::memory_order_acquire); }

bool bad(const sim_blk_rec &b) { return b.flags & (SIM_BLK_FACTORY_BAD | SIM_BLK_GROWN_BAD); }

bool loc_ok(const sim_nand *n, xt_u32 die, xt_u32 block) {
    return die < n->geo.num_dies && block < n->geo.num_blk;
}

// The header's record of a die's program or erase in flight: valid bit,
// erase bit, the program's page count less one (bits 56-57; 0 in records
// from before page groups), block, first page, the planes written (erased)
// and those of them that failed on the first page (the other pages' in
// prog_inflight_failed).
constexpr xt_u64 kInflightValid = 1ULL << 63;
constexpr xt_u64 kInflightErase = 1ULL << 62;
constexpr xt_u32 kInflightCountShift = 56;

xt_u64 *inflight_slot(sim_nand *n, xt_u32 die) {
    if (die >= SIM_IMAGE_INFLIGHT_DIES) return nullptr;
    return reinterpret_cast<xt_u64 *>(reinterpret_cast<xt_u8 *>(n->img->hdr) +
                                      offsetof(sim_image_header, prog_inflight)) + die;
}

xt_u16 *inflight_failed_slot(sim_nand *n, xt_u32 die) {
    return reinterpret_cast<xt_u16 *>(reinterpret_cast<xt_u8 *>(n->img->hdr) +
                                      offsetof(sim_image_header, prog_inflight_failed)) + die;
}

xt_u64 inflight_pack(xt_u32 block, xt_u32 page, xt_u32 count, xt_u8 written, xt_u8 failed) {
    return kInflightValid | (static_cast<xt_u64>(count - 1) << kInflightCountShift) |
           (static_cast<xt_u64>(block) << 32) | (static_cast<xt_u64>(page) << 16) | (static_cast<xt_u64>(failed) << 8) |
           written;
}

// The page states and next page of a program whose data is stored: each
// plane written is programmed (or failed) on each of the `count` pages from
// `page`, its block's next page follows the last of them.
void store_program_states(sim_nand *n, xt_u32 die, xt_u32 block, xt_u32 page, xt_u32 count, xt_u8 written,
                          const xt_u8 *failed) {
    for (xt_u32 k = 0; k < count; ++k) {
        for (xt_u32 p = 0; p < n->geo.num_planes; ++p) {
            if (!(written & (1u << p))) continue;
            page_state(n, die, p, block, page + k) = (failed[k] & (1u << p)) ? SIM_PG_FAILED : SIM_PG_PROGRAMMED;
            if (n->plane_hook) n->plane_hook(n->plane_hook_ctx, SIM_FAULT_PROGRAM, page + k, p);
        }
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    for (xt_u32 p = 0; p < n->geo.num_planes; ++p)
        if (written & (1u << p)) blk(n, die, p, block).next_page = static_cast<xt_u16>(page + count);
}

// Every page of one plane block (pages from `first`) erased. Pages already
// erased hold no record (a program leaves its page programmed or failed),
// so a block erased again before any program touches neither its page
// states nor its records: no fault-in of the page table, no space to give
// back on the backing file.
// A released block gave its records back already (`dropped`).
void erase_pages(sim_nand *n, xt_u32 die, xt_u64 first, bool dropped = false) {
    xt_u8 *pg = n->img->pages + first;
    const xt_u32 np = n->geo.num_pg;
    xt_u32 i = 0;
    while (i < np && pg[i] == SIM_PG_ERASED) ++i;
    if (i == np) return;
    std::memset(pg, SIM_PG_ERASED, np);
    if (!dropped) sim_image_drop_records(n->img, die, first, np);
}

// One plane of an erase: the erase count, next page and mode flags in one
// store of the block record (a process that ends at any instant leaves it
// counted and reset, or untouched), then the pages.
void erase_plane(sim_nand *n, xt_u32 die, xt_u32 plane, xt_u32 block) {
    sim_blk_rec *b = &blk(n, die, plane, block);
    sim_blk_rec r = *b;
    const bool released = r.flags & SIM_BLK_RELEASED;
    ++r.erase_count;
    r.next_page = 0;
    r.flags &= static_cast<xt_u8>(~(SIM_BLK_SLC | SIM_BLK_MODE_SET | SIM_BLK_PARTIAL_ERASE | SIM_BLK_RELEASED));
    xt_u64 word;
    std::memcpy(&word, &r, sizeof word);
    __atomic_store_n(reinterpret_cast<xt_u64 *>(b), word, __ATOMIC_RELEASE);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    erase_pages(n, die, sim_image_page_index(n->img, die, plane, block, 0), released);
}

// A process that ended inside a program or an erase (a kill with the card
// powered) left its record: the operation is completed in every plane and
// every page of a page group it had, as the card's capacitor completes an
// operation it has started when the power goes. A program's data is in the
// image already; an erased plane whose block record was reset is counted
// already (only a plane erased again with nothing programmed since cannot
// tell, and is not counted twice).
void finish_inflight(sim_nand *n) {
    const xt_u32 dies = std::min(n->geo.num_dies, SIM_IMAGE_INFLIGHT_DIES);
    for (xt_u32 die = 0; die < dies; ++die) {
        xt_u64 *slot = inflight_slot(n, die);
        const xt_u64 v = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
        if (!(v & kInflightValid)) continue;
        const xt_u32 block = static_cast<xt_u32>((v >> 32) & 0xFFFFFF), page = static_cast<xt_u32>((v >> 16) & 0xFFFF);
        const xt_u8 planes = static_cast<xt_u8>(v & all_planes(n)), failed = static_cast<xt_u8>(v >> 8);
        if (block < n->geo.num_blk && (v & kInflightErase)) {
            for (xt_u32 p = 0; p < n->geo.num_planes; ++p) {
                if (!(planes & (1u << p))) continue;
                const sim_blk_rec &b = blk(n, die, p, block);
                if (b.next_page || (b.flags & (SIM_BLK_SLC | SIM_BLK_MODE_SET | SIM_BLK_PARTIAL_ERASE)))
                    erase_plane(n, die, p, block);
                else
                    erase_pages(n, die, sim_image_page_index(n->img, die, p, block, 0));
            }
        } else if (block < n->geo.num_blk && page < n->geo.num_pg) {
            const xt_u32 count = std::min({1 + static_cast<xt_u32>((v >> kInflightCountShift) & 3),
                                           SIM_NAND_GROUP_PAGES, n->geo.num_pg - page});
            const xt_u16 more = count > 1 ? __atomic_load_n(inflight_failed_slot(n, die), __ATOMIC_ACQUIRE) : 0;
            const xt_u8 page_failed[SIM_NAND_GROUP_PAGES] = {static_cast<xt_u8>(failed & planes),
                                                            static_cast<xt_u8>(more & planes),
                                                            static_cast<xt_u8>((more >> 8) & planes)};
            store_program_states(n, die, block, page, count, planes, page_failed);
        }
        __atomic_store_n(slot, 0, __ATOMIC_RELEASE);
    }
}

xt_u64 monotonic_us(void *) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<xt_u64>(ts.tv_sec) * 1000000ULL + static_cast<xt_u64>(ts.tv_nsec) / 1000ULL;
}

// Planes of `mask` that an active rule of `kind` hits; consumes one hit of
// each matching rule. For reads, `step` below the clearing step fails and
// `ldpc` collects the reported corrected bits.
xt_u8 match_faults(sim_nand *n, sim_fault_kind kind, xt_u32 die, xt_u32 block, xt_u32 page, xt_u8 mask,
                   xt_u8 step, xt_u32 *ldpc) {
    std::lock_guard<std::mutex> g(n->fault_lock);
    xt_u8 failed = 0;
    for (auto it = n->rules.begin(); it != n->rules.end();) {
        const sim_fault &f = it->f;
        const xt_u8 planes = static_cast<xt_u8>((f.plane_mask ? f.plane_mask : 0xFF) & mask);
        const bool hit = f.kind == kind && (f.die == SIM_ANY || f.die == die) &&
                         (f.block == SIM_ANY || f.block == block) &&
                         (kind == SIM_FAULT_ERASE || f.page == SIM_ANY || f.page == page) && planes;
        if (!hit) {
            ++it;
            continue;
        }
        if (kind == SIM_FAULT_READ || kind == SIM_FAULT_READ_CRC || kind == SIM_FAULT_READ_LBA) {
            if (ldpc) *ldpc += f.ldpc_errors;
            if (f.clear_step == SIM_STEP_NEVER || step < f.clear_step) failed |= planes;
        } else {
            failed |= planes;
        }
        if (f.hits && --it->left == 0) {
            it = n->rules.erase(it);
        } else {
            ++it;
        }
    }
    note_quiet_locked(n);
    return failed;
}

// The three read kinds in one walk under one lock: the planes each kind
// fails, as match_faults gives them kind by kind (each rule has one kind, so
// the hits a rule gives up are the same).
// The caller holds the fault lock.
void match_read_faults(sim_nand *n, xt_u32 die, xt_u32 block, xt_u32 page, xt_u8 mask, xt_u8 step, xt_u32 *ldpc,
                       xt_u8 *failed, xt_u8 *crc, xt_u8 *lba, xt_u8 *data) {
    *failed = *crc = *lba = *data = 0;
    for (auto it = n->rules.begin(); it != n->rules.end();) {
        const sim_fault &f = it->f;
        xt_u8 *out = f.kind == SIM_FAULT_READ       ? failed
                     : f.kind == SIM_FAULT_READ_CRC  ? crc
                     : f.kind == SIM_FAULT_READ_LBA  ? lba
                     : f.kind == SIM_FAULT_READ_DATA ? data
                                                     : nullptr;
        const xt_u8 planes = static_cast<xt_u8>((f.plane_mask ? f.plane_mask : 0xFF) & mask);
        const bool hit = out && (f.die == SIM_ANY || f.die == die) && (f.block == SIM_ANY || f.block == block) &&
                         (f.page == SIM_ANY || f.page == page) && planes;
        if (!hit) {
            ++it;
            continue;
        }
        if (f.kind == SIM_FAULT_READ) *ldpc += f.ldpc_errors;
        if (f.clear_step == SIM_STEP_NEVER || step < f.clear_step) *out |= planes;
        if (f.hits && --it->left == 0) {
            it = n->rules.erase(it);
        } else {
            ++it;
        }
    }
    note_quiet_locked(n);
}

// The die's busy time of one operation; the caller holds the fault lock.
void finish_locked(sim_nand *n, xt_u32 die, xt_u32 op_us, sim_nand_status *st) {
    xt_u64 done = 0;
    if (n->timing_on) {
        const xt_u64 now = n->clock(n->clock_ctx);
        done = std::max(now, n->busy_until[die]) + op_us;
        n->busy_until[die] = done;
    }
    st->done_us = done;
}

void finish(sim_nand *n, xt_u32 die, xt_u32 op_us, sim_nand_status *st) {
    std::lock_guard<std::mutex> g(n->fault_lock);
    finish_locked(n, die, op_us, st);
}

xt_u32 op_time(sim_nand *n, sim_fault_kind kind, bool slc) {
    std::lock_guard<std::mutex> g(n->fault_lock);
    switch (kind) {
    case SIM_FAULT_READ: return n->timing.read_us;
    case SIM_FAULT_PROGRAM: return slc ? n->timing.slc_program_us : n->timing.program_us;
    default: return n->timing.erase_us;
    }
}

}  // namespace

sim_nand *sim_nand_create(sim_image *img, const std::atomic<bool> *off) {
    auto n = new sim_nand;
    n->img = img;
    n->geo = img->geo;
    n->offline = off;
    n->die_lock = std::make_unique<std::mutex[]>(n->geo.num_dies);
    n->busy_until = std::make_unique<xt_u64[]>(n->geo.num_dies);
    n->clock = monotonic_us;
    finish_inflight(n);
    return n;
}

void sim_nand_set_plane_hook(sim_nand *n, sim_nand_plane_hook fn, void *ctx) {
    if (!n) return;
    n->plane_hook = fn;
    n->plane_hook_ctx = ctx;
}

void sim_nand_destroy(sim_nand *n) { delete n; }

const sim_geometry *sim_nand_geometry(const sim_nand *n) { return &n->geo; }

qlmError sim_nand_program(sim_nand *n, const sim_nand_loc *loc, xt_u8 plane_mask, const xt_u8 *data,
                          xt_u64 spare_tag, xt_u8 slc, sim_nand_status *st) {
    return sim_nand_program_group(n, loc, 1, plane_mask, data, spare_tag, slc, st);
}

qlmError sim_nand_program_group(sim_nand *n, const sim_nand_loc *loc, xt_u32 count, xt_u8 plane_mask,
                                const xt_u8 *data, xt_u64 spare_tag, xt_u8 slc, sim_nand_status *st) {
    if (!n || !loc || !data || !st) return ERROR_INVALID_PARAM;
    *st = {};
    if (offline(n)) return ERROR_DEVICE_GONE;
    const xt_u32 limit = slc ? n->geo.num_slc_pg : n->geo.num_pg;
    if (!loc_ok(n, loc->die, loc->block) || !count || count > SIM_NAND_GROUP_PAGES || loc->page >= limit ||
        count > limit - loc->page || !plane_mask || (plane_mask & ~all_planes(n)))
        return ERROR_INVALID_PARAM;

    std::lock_guard<std::mutex> g(n->die_lock[loc->die]);
    // Check every plane and page first so that a refused program changes nothing.
    for (xt_u32 p = 0; p < n->geo.num_planes; ++p) {
        if (!(plane_mask & (1u << p))) continue;
        const sim_blk_rec &b = blk(n, loc->die, p, loc->block);
        if (bad(b)) continue;
        if ((b.flags & SIM_BLK_MODE_SET) && !!(b.flags & SIM_BLK_SLC) != !!slc) return ERROR_INVALID_PARAM;
        if (loc->page < b.next_page) return ERROR_DOUBLE_PROG;
        for (xt_u32 k = 0; k < count; ++k)
            if (page_state(n, loc->die, p, loc->block, loc->page + k) != SIM_PG_ERASED) return ERROR_DOUBLE_PROG;
    }
    // Each page meets the fault rules as a program of its own.
    xt_u8 failed[SIM_NAND_GROUP_PAGES] = {};
    for (xt_u32 k = 0; k < count; ++k)
        failed[k] = match_faults(n, SIM_FAULT_PROGRAM, loc->die, loc->block, loc->page + k, plane_mask, 0, nullptr);
    qlmError io = NO_ERROR;
    // The data of every plane and page first, then the die's record of the
    // program, then the page states, then the block's next page, each
    // stored once the step before it is in the image. A process that ends
    // before the record (a kill with the card powered) leaves every page
    // of the group erased and programmable in every plane; one that ends
    // after it leaves the record, and the next attach completes the page
    // states and next pages it names (finish_inflight). Never one plane
    // programmed and another erased (the open-block scan took the die page
    // for the first erased one, its padding was refused there, and the
    // parity group's rebuild met the erased planes as a second error), nor
    // a group's first page programmed and the others erased (the card
    // programs the group as one operation; the recovery read an erased
    // page where the group's data had to be), nor a page erased below the
    // next page, where every later program would be refused.
    xt_u8 written = 0;
    sim_image_writes_begin(n->img);
    for (xt_u32 k = 0; k < count; ++k) {
        const sim_nand_spare spare{spare_tag, sim_image_next_seq(n->img->hdr)};
        const xt_u8 *page_data = data + static_cast<size_t>(k) * n->geo.num_planes * n->geo.plane_page_bytes;
        for (xt_u32 p = 0; p < n->geo.num_planes; ++p) {
            const xt_u8 bit = static_cast<xt_u8>(1u << p);
            if (!(plane_mask & bit)) continue;
            sim_blk_rec &b = blk(n, loc->die, p, loc->block);
            if (bad(b)) {
                failed[k] |= bit;
                // A program into a block grown bad leaves its page neither
                // erased nor readable, as on the NAND.
                xt_u8 &ps = page_state(n, loc->die, p, loc->block, loc->page + k);
                if ((b.flags & SIM_BLK_GROWN_BAD) && ps == SIM_PG_ERASED) ps = SIM_PG_FAILED;
                continue;
            }
            b.flags = static_cast<xt_u8>((b.flags & ~SIM_BLK_SLC) | SIM_BLK_MODE_SET | (slc ? SIM_BLK_SLC : 0));
            written |= bit;
            if (failed[k] & bit) continue;
            const xt_u64 idx = sim_image_page_index(n->img, loc->die, p, loc->block, loc->page + k);
            qlmError e = sim_image_write_record(n->img, loc->die, idx,
                                                page_data + static_cast<size_t>(p) * n->geo.plane_page_bytes, &spare);
            if (e != NO_ERROR) {
                io = e;
                failed[k] |= bit;
            }
        }
    }
    sim_image_writes_end(n->img);
    xt_u8 any_failed = 0;
    for (xt_u32 k = 0; k < count; ++k) any_failed |= failed[k];
    xt_u64 *slot = written && loc->block <= 0xFFFFFF && loc->page <= 0xFFFF ? inflight_slot(n, loc->die) : nullptr;
    if (slot && count > 1)
        __atomic_store_n(inflight_failed_slot(n, loc->die),
                         static_cast<xt_u16>((failed[1] & written) | (failed[2] & written) << 8),
                         __ATOMIC_RELEASE);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (slot)
        __atomic_store_n(slot, inflight_pack(loc->block, loc->page, count, written, failed[0] & written),
                         __ATOMIC_RELEASE);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    store_program_states(n, loc->die, loc->block, loc->page, count, written, failed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (slot) __atomic_store_n(slot, 0, __ATOMIC_RELEASE);
    st->failed_planes = any_failed;
    finish(n, loc->die, count * op_time(n, SIM_FAULT_PROGRAM, slc), st);
    if (io != NO_ERROR) return io;
    return any_failed ? ERROR_MEDIA_ERROR : NO_ERROR;
}

qlmError sim_nand_read(sim_nand *n, const sim_nand_loc *loc, xt_u32 first, xt_u32 count, xt_u8 vt_step,
                       xt_u8 *out, sim_nand_status *st) {
    return sim_nand_read_at(n, loc, first, count, vt_step, out, st, nullptr);
}

qlmError sim_nand_read_at(sim_nand *n, const sim_nand_loc *loc, xt_u32 first, xt_u32 count, xt_u8 vt_step,
                          xt_u8 *out, sim_nand_status *st, const xt_u8 **at) {
    if (at) *at = out;
    if (!n || !loc || !out || !st) return ERROR_INVALID_PARAM;
    *st = {};
    const xt_u32 upp = n->geo.units_per_plane;
    const xt_u32 slots = n->geo.num_planes * upp;
    if (offline(n)) {
        if (count <= slots) std::memset(out, 0xFF, static_cast<size_t>(count) * SIM_UNIT_BYTES);
        return ERROR_DEVICE_GONE;
    }
    if (!loc_ok(n, loc->die, loc->block) || loc->page >= n->geo.num_pg || !count || first >= slots ||
        count > slots - first)
        return ERROR_INVALID_PARAM;

    std::lock_guard<std::mutex> g(n->die_lock[loc->die]);
    // The planes of the first and the last slot: a read covers the planes
    // between them too.
    const xt_u32 p_first = first / upp, p_last = (first + count - 1) / upp;
    const xt_u8 planes = static_cast<xt_u8>(((2u << p_last) - 1) & ~((1u << p_first) - 1));
    xt_u32 ldpc = 0;
    xt_u8 fault = 0;
    if (!n->quiet.load(std::memory_order_acquire)) {
        // The fault rules and the die's busy time under one hold of the lock.
        std::lock_guard<std::mutex> f(n->fault_lock);
        match_read_faults(n, loc->die, loc->block, loc->page, planes, vt_step, &ldpc, &fault, &st->crc_planes,
                          &st->lba_planes, &st->data_planes);
        finish_locked(n, loc->die, n->timing.read_us, st);
    }
    qlmError io = NO_ERROR;
    for (xt_u32 p = p_first; p <= p_last; ++p) {
        const xt_u8 bit = static_cast<xt_u8>(1u << p);
        // One index look-up for the block record, the page state and the data.
        const xt_u64 bidx = sim_image_block_index(n->img, loc->die, p, loc->block);
        const sim_blk_rec &b = n->img->blocks[bidx];
        const xt_u64 idx = bidx * n->geo.num_pg + loc->page;
        const xt_u8 ps = n->img->pages[idx];
        if (b.flags & SIM_BLK_FACTORY_BAD) st->marker_planes |= bit;
        if (b.flags & SIM_BLK_PARTIAL_ERASE) st->partial_planes |= bit;
        if (ps == SIM_PG_ERASED) st->erased_planes |= bit;
        if (ps == SIM_PG_PARTIAL) st->partial_planes |= bit;
        if (ps == SIM_PG_PARTIAL || ps == SIM_PG_FAILED) st->failed_planes |= bit;
        if (fault & bit) st->failed_planes |= bit;
        // The plane's slots that the read covers.
        const xt_u32 lo = std::max(first, p * upp);
        const xt_u32 hi = std::min(first + count, (p + 1) * upp);
        xt_u8 *dst = out + static_cast<size_t>(lo - first) * SIM_UNIT_BYTES;
        const xt_u32 len = (hi - lo) * SIM_UNIT_BYTES;
        if (ps == SIM_PG_ERASED) {
            std::memset(dst, 0xFF, len);
            continue;
        }
        if (b.flags & SIM_BLK_RELEASED) {
            // Programmed, its data given up: the read fails.
            st->failed_planes |= bit;
            std::memset(dst, 0, len);
            continue;
        }
        if (at && lo == first && hi == first + count) {
            // Slots of one plane page kept in memory: read where they lie.
            if (const xt_u8 *rec = sim_image_record_data(n->img, loc->die, idx)) {
                *at = rec + (size_t)(lo - p * upp) * SIM_UNIT_BYTES;
                continue;
            }
        }
        qlmError e = sim_image_read_record(n->img, loc->die, idx, (lo - p * upp) * SIM_UNIT_BYTES, len, dst, nullptr);
        if (e != NO_ERROR) {
            io = e;
            st->failed_planes |= bit;
        }
    }
    st->ldpc_errors = ldpc;
    return io;
}

qlmError sim_nand_erase(sim_nand *n, xt_u32 die, xt_u32 block, xt_u8 plane_mask, xt_u8 slc, sim_nand_status *st) {
    if (!n || !st) return ERROR_INVALID_PARAM;
    *st = {};
    if (offline(n)) return ERROR_DEVICE_GONE;
    if (!loc_ok(n, die, block) || !plane_mask || (plane_mask & ~all_planes(n))) return ERROR_INVALID_PARAM;
    std::lock_guard<std::mutex> g(n->die_lock[die]);
    xt_u8 failed = match_faults(n, SIM_FAULT_ERASE, die, block, 0, plane_mask, 0, nullptr);
    xt_u8 erased = 0;
    for (xt_u32 p = 0; p < n->geo.num_planes; ++p) {
        const xt_u8 bit = static_cast<xt_u8>(1u << p);
        if (!(plane_mask & bit)) continue;
        sim_blk_rec &b = blk(n, die, p, block);
        if (bad(b)) {
            failed |= bit;
            continue;
        }
        if (failed & bit) {
            // A block that fails its erase is not usable any more.
            b.flags |= SIM_BLK_GROWN_BAD;
            continue;
        }
        erased |= bit;
    }
    // The die's record of the erase first: a process that ends inside it
    // (a kill with the card powered) leaves the block erased in every plane
    // after the next attach (finish_inflight), never partly erased with
    // programmed pages above its next page.
    xt_u64 *slot = erased && block <= 0xFFFFFF ? inflight_slot(n, die) : nullptr;
    if (slot)
        __atomic_store_n(slot, kInflightValid | kInflightErase | (static_cast<xt_u64>(block) << 32) | erased,
                         __ATOMIC_RELEASE);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    for (xt_u32 p = 0; p < n->geo.num_planes; ++p) {
        if (!(erased & (1u << p))) continue;
        erase_plane(n, die, p, block);
        if (n->plane_hook) n->plane_hook(n->plane_hook_ctx, SIM_FAULT_ERASE, 0, p);
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (slot) __atomic_store_n(slot, 0, __ATOMIC_RELEASE);
    st->failed_planes = failed;
    finish(n, die, op_time(n, SIM_FAULT_ERASE, slc), st);
    return failed ? ERROR_MEDIA_ERROR : NO_ERROR;
}

qlmError sim_nand_release(sim_nand *n, xt_u32 die, xt_u32 block, xt_u8 plane_mask) {
    if (!n) return ERROR_INVALID_PARAM;
    if (offline(n)) return ERROR_DEVICE_GONE;
    if (!loc_ok(n, die, block) || (plane_mask & ~all_planes(n))) return ERROR_INVALID_PARAM;
    std::lock_guard<std::mutex> g(n->die_lock[die]);
    for (xt_u32 p = 0; p < n->geo.num_planes; ++p) {
        if (!(plane_mask & (1u << p))) continue;
        sim_blk_rec &b = blk(n, die, p, block);
        if (bad(b) || (b.flags & SIM_BLK_RELEASED)) continue;
        const xt_u64 first = sim_image_page_index(n->img, die, p, block, 0);
        const xt_u8 *pg = n->img->pages + first;
        xt_u32 i = 0;
        while (i < n->geo.num_pg && pg[i] == SIM_PG_ERASED) ++i;
        if (i == n->geo.num_pg) continue;   // nothing programmed: nothing to give back
        // The flag before the records: a process that ends between the two
        // leaves records that only take room, never a page that reads the
        // hole as its data.
        __atomic_or_fetch(&b.flags, static_cast<xt_u8>(SIM_BLK_RELEASED), __ATOMIC_RELEASE);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        sim_image_drop_records(n->img, die, first, n->geo.num_pg);
    }
    return NO_ERROR;
}

qlmError sim_nand_block_info(sim_nand *n, xt_u32 die, xt_u32 plane, xt_u32 block, sim_block_info *out) {
    if (!n || !out || !loc_ok(n, die, block) || plane >= n->geo.num_planes) return ERROR_INVALID_PARAM;
    std::lock_guard<std::mutex> g(n->die_lock[die]);
    const sim_blk_rec &b = blk(n, die, plane, block);
    out->erase_count = b.erase_count;
    out->next_page = b.next_page;
    out->factory_bad = (b.flags & SIM_BLK_FACTORY_BAD) ? 1 : 0;
    out->grown_bad = (b.flags & SIM_BLK_GROWN_BAD) ? 1 : 0;
    out->slc = (b.flags & SIM_BLK_SLC) ? 1 : 0;
    out->partial_erase = (b.flags & SIM_BLK_PARTIAL_ERASE) ? 1 : 0;
    out->released = (b.flags & SIM_BLK_RELEASED) ? 1 : 0;
    return NO_ERROR;
}

qlmError sim_nand_page_state(sim_nand *n, const sim_nand_loc *loc, xt_u32 plane, sim_page_state *state,
                             sim_nand_spare *spare) {
    if (!n || !loc || !loc_ok(n, loc->die, loc->block) || loc->page >= n->geo.num_pg || plane >= n->geo.num_planes)
        return ERROR_INVALID_PARAM;
    std::lock_guard<std::mutex> g(n->die_lock[loc->die]);
    const xt_u8 ps = page_state(n, loc->die, plane, loc->block, loc->page);
    if (state) *state = static_cast<sim_page_state>(ps);
    if (spare) {
        *spare = {};
        if (ps == SIM_PG_PROGRAMMED) {
            const xt_u64 idx = sim_image_page_index(n->img, loc->die, plane, loc->block, loc->page);
            return sim_image_read_record(n->img, loc->die, idx, 0, 0, nullptr, spare);
        }
    }
    return NO_ERROR;
}

namespace {

qlmError set_flag(sim_nand *n, xt_u32 die, xt_u32 plane, xt_u32 block, xt_u8 flag) {
    if (!n || !loc_ok(n, die, block) || plane >= n->geo.num_planes) return ERROR_INVALID_PARAM;
    std::lock_guard<std::mutex> g(n->die_lock[die]);
    blk(n, die, plane, block).flags |= flag;
    return NO_ERROR;
}

}  // namespace

qlmError sim_nand_mark_factory_bad(sim_nand *n, xt_u32 die, xt_u32 plane, xt_u32 block) {
    return set_flag(n, die, plane, block, SIM_BLK_FACTORY_BAD);
}

qlmError sim_nand_mark_grown_bad(sim_nand *n, xt_u32 die, xt_u32 plane, xt_u32 block) {
    return set_flag(n, die, plane, block, SIM_BLK_GROWN_BAD);
}

qlmError sim_nand_mark_partial_page(sim_nand *n, const sim_nand_loc *loc, xt_u8 plane_mask) {
    if (!n || !loc || !loc_ok(n, loc->die, loc->block) || loc->page >= n->geo.num_pg || !plane_mask ||
        (plane_mask & ~all_planes(n)))
        return ERROR_INVALID_PARAM;
    std::lock_guard<std::mutex> g(n->die_lock[loc->die]);
    for (xt_u32 p = 0; p < n->geo.num_planes; ++p) {
        if (!(plane_mask & (1u << p))) continue;
        page_state(n, loc->die, p, loc->block, loc->page) = SIM_PG_PARTIAL;
        sim_blk_rec &b = blk(n, loc->die, p, loc->block);
        b.next_page = static_cast<xt_u16>(std::max<xt_u32>(b.next_page, loc->page + 1));
    }
    return NO_ERROR;
}

qlmError sim_nand_mark_partial_erase(sim_nand *n, xt_u32 die, xt_u32 block, xt_u8 plane_mask) {
    if (!n || !loc_ok(n, die, block) || !plane_mask || (plane_mask & ~all_planes(n))) return ERROR_INVALID_PARAM;
    std::lock_guard<std::mutex> g(n->die_lock[die]);
    for (xt_u32 p = 0; p < n->geo.num_planes; ++p) {
        if (!(plane_mask & (1u << p))) continue;
        sim_blk_rec &b = blk(n, die, p, block);
        b.flags = static_cast<xt_u8>((b.flags & ~(SIM_BLK_SLC | SIM_BLK_MODE_SET)) | SIM_BLK_PARTIAL_ERASE);
        b.next_page = 0;
        const xt_u64 first = sim_image_page_index(n->img, die, p, block, 0);
        erase_pages(n, die, first);
    }
    return NO_ERROR;
}

qlmError sim_nand_fault_add(sim_nand *n, const sim_fault *f, xt_u32 *id) {
    if (!n || !f) return ERROR_INVALID_PARAM;
    if (f->kind > SIM_FAULT_READ_DATA) return ERROR_INVALID_PARAM;
    std::lock_guard<std::mutex> g(n->fault_lock);
    const xt_u32 rid = n->next_id++;
    n->rules.push_back({rid, *f, f->hits});
    note_quiet_locked(n);
    if (id) *id = rid;
    return NO_ERROR;
}

qlmError sim_nand_fault_remove(sim_nand *n, xt_u32 id) {
    if (!n) return ERROR_INVALID_PARAM;
    std::lock_guard<std::mutex> g(n->fault_lock);
    auto it = std::find_if(n->rules.begin(), n->rules.end(), [id](const sim_nand::rule &r) { return r.id == id; });
    if (it == n->rules.end()) return ERROR_INVALID_PARAM;
    n->rules.erase(it);
    note_quiet_locked(n);
    return NO_ERROR;
}

void sim_nand_fault_clear(sim_nand *n) {
    if (!n) return;
    std::lock_guard<std::mutex> g(n->fault_lock);
    n->rules.clear();
    note_quiet_locked(n);
}

void sim_nand_set_timing(sim_nand *n, const sim_nand_timing *t, sim_clock_fn clock, void *clock_ctx) {
    if (!n) return;
    std::lock_guard<std::mutex> g(n->fault_lock);
    n->timing_on = t != nullptr;
    note_quiet_locked(n);
    if (t) n->timing = *t;
    n->clock = clock ? clock : monotonic_us;
    n->clock_ctx = clock ? clock_ctx : nullptr;
    for (xt_u32 d = 0; d < n->geo.num_dies; ++d) n->busy_until[d] = 0;
}
