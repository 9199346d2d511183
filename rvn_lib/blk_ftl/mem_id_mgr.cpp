// Super-block manager: states, open FIFOs, open sequence numbers,
// deallocation and the per-block counters; the table's build, parameters,
// factory format, FIFO set-up, prints and the block FTL's orderly stop.
#include "mem_id_mgr.h"

#include <initializer_list>

#include "early_l2p.h"
#include "flat_map.h"
#include "master_table.h"
#include "mempool.h"
#include "qlm_assert.h"

namespace {

constexpr xt_u32 ASSERT_ID = 7000;
// With the 10 microsecond sleep between attempts, 1,000,000 tries add up to at least 10 seconds of
// waiting before mim_deallocate_blk gives up on a block.
constexpr xt_u32 DEALLOC_TRIES = 1000000;
constexpr xt_u32 DEALLOC_RETRY_US = 10;

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }

mim_mem_id_t *tbl(qlm_mul_drv *d) { return d->gpmem_id; }

// Besides the range this proves that the table exists, so code behind a successful check may use
// tbl() without a null test. It accepts blocks 0 and 1 as well; a function meant for user blocks
// has to exclude them itself.
bool valid_id(qlm_mul_drv *d, xt_u32 mem_id) { return d->gpmem_id && mem_id < mim_mem_id_count(d); }

// Bit t of entry f: the block may go from state f to state t. A set of the
// state a block already has changes nothing and is always taken.
constexpr xt_u32 bit(xt_u32 s) { return 1u << s; }
// The three user streams share this mask because a free block may be opened for any of them. Seen
// from the other side, rows 2 to 4 let an open block leave only to sealed or program error, so it
// cannot change its stream's open state in place.
constexpr xt_u32 OPEN_USER = bit(MIM_OPEN_HOT_MEM_ID) | bit(MIM_OPEN_COLD_MEM_ID) | bit(MIM_OPEN_WL_MEM_ID);
constexpr xt_u32 allowed_to[MIM_STATE_NUM] = {
    // From a free block: opened for a stream or a master-table area, or
    // set by the start-up rebuild of the table.
    /* 0 */ OPEN_USER | bit(MIM_OPEN_MASTER_MEM_ID) | bit(MIM_ERASE_PENDING_MASTER_TABLE_MEM_ID) |
        bit(MIM_SEALED_MEM_ID) | bit(MIM_PROG_ERR_MEM_ID),
    /* 1 */ 0,
    // Open user blocks are sealed, or marked by a program error.
    /* 2 */ bit(MIM_SEALED_MEM_ID) | bit(MIM_PROG_ERR_MEM_ID),
    /* 3 */ bit(MIM_SEALED_MEM_ID) | bit(MIM_PROG_ERR_MEM_ID),
    /* 4 */ bit(MIM_SEALED_MEM_ID) | bit(MIM_PROG_ERR_MEM_ID),
    /* 5 */ 0,
    // Master-table areas: open, sealed, chosen again (erase pending), opened.
    /* 6 */ bit(MIM_SEALED_MASTER_MEM_ID),
    /* 7 */ 0,
    /* 8 */ bit(MIM_OPEN_MASTER_MEM_ID),
    /* 9 */ 0,
    /* 10 */ 0,
    // Sealed blocks become victims of garbage collection or wear levelling.
    /* 11 */ bit(MIM_GC_CANDIDATE_MEM_ID) | bit(MIM_WL_CANDIDATE_MEM_ID) | bit(MIM_MAX_FREE_SPACE_MEM_ID) |
        bit(MIM_PROG_ERR_MEM_ID),
    // Victims are emptied (deallocation pending) or given back.
    /* 12 */ bit(MIM_GC_DEALLOC_PENDING_MEM_ID) | bit(MIM_SEALED_MEM_ID),
    /* 13 */ bit(MIM_GC_DEALLOC_PENDING_MEM_ID) | bit(MIM_SEALED_MEM_ID),
    /* 14 */ bit(MIM_ERASE_PENDING_MASTER_TABLE_MEM_ID),
    /* 15 */ 0,
    /* 16 */ 0,
    // An emptied victim leaves through the deallocation; one whose data
    // could not all be read goes back to sealed with it.
    /* 17 */ bit(MIM_INVALID_MEM_ID) | bit(MIM_SEALED_MEM_ID),
    // A block with a program error is moved off by garbage collection.
    /* 18 */ bit(MIM_GC_CANDIDATE_MEM_ID) | bit(MIM_GC_DEALLOC_PENDING_MEM_ID),
    /* 19 */ 0,
    /* 20 */ bit(MIM_GC_CANDIDATE_MEM_ID) | bit(MIM_SEALED_MEM_ID),
};

mim_percpu_param *percpu_of(qlm_mul_drv *d, xt_u32 mem_id, int cpu)
{
    // A block's counters may not be allocated yet, or may already be released; null then tells the
    // caller to leave its loop over the CPUs. The id is not checked here, so callers validate it
    // first.
    void *p = tbl(d)->percpu_stat[mem_id];
    return p ? static_cast<mim_percpu_param *>(linux_per_cpu_ptr_to_buf(p, cpu)) : nullptr;
}

void zero_percpu(void *pcp, size_t size)
{
    if (!pcp) return;
    for (unsigned c = 0; c < linux_num_online_cpus(); c++) qlm_memset(linux_per_cpu_ptr_to_buf(pcp, (int)c), 0, size);
}

void free_percpu(void *&pcp)
{
    // The pointer is taken by reference and cleared, so releasing the same slot twice does nothing
    // the second time, and a partly filled set of counters can be handed over as it stands.
    if (pcp) linux_free_percpu(pcp);
    pcp = nullptr;
}

// The counters of the drive's host log, each a per-CPU u64.
constexpr xt_u64 *qlm_percpu_blk_log::*kHostCounters[] = {
    &qlm_percpu_blk_log::data_units_rd, &qlm_percpu_blk_log::data_units_wr, &qlm_percpu_blk_log::host_read_cmds,
    &qlm_percpu_blk_log::host_write_cmds};

xt_u32 fifo_of_stream_ok(qlm_mul_drv *d, xt_u32 stream)
{
    return d->gpmem_id && stream < MIM_STREAM_NUM;
}

// The saved FIFOs sit at their stored offsets, off their natural
// alignment: they are worked on in an aligned copy.
FIFO get_fifo(const mim_mem_id_t *t, xt_u32 s)
{
    // Only the head (counts, positions, array pointer) is copied. m_array still points at the real
    // slots, so a write through the copy reaches the table at once, while a changed head is lost
    // unless put_fifo stores it back. Both calls belong inside one hold of open_fifo_lock.
    FIFO f;
    qlm_memcpy(&f, &t->ps.open_fifo[s], sizeof(f));
    return f;
}
void put_fifo(mim_mem_id_t *t, xt_u32 s, const FIFO &f) { qlm_memcpy(&t->ps.open_fifo[s], &f, sizeof(f)); }

// Opening sequence kept in the saved table; only the first
// MIM_INIT_SEQ_SLOTS blocks have a slot, the others keep theirs only in the
// block's own record (the table's fields after init_seq must stay intact).
void set_init_seq(mim_mem_id_t *t, xt_u32 mem_id, xt_u32 seq)
{
    // Past MIM_INIT_SEQ_SLOTS the number is dropped without a report, so a reader of init_seq
    // needs the same bound, as mem_id_mgm_print has.
    if (mem_id < MIM_INIT_SEQ_SLOTS) t->ps.init_seq[mem_id] = seq;
}

// A freed block's run-time record. The throttle's space check and a space
// query read its counters meanwhile: each is cleared whole.
void clear_run_time_record(mim_param_not_power_safe_t *n)
{
    for (qlm_atomic64_t *a : {&n->r_space, &n->c_space, &n->invalid_space, &n->mpage_time}) qlm_atomic64_set(a, 0);
    for (qlm_atomic_t *a : {&n->free_space, &n->append_point, &n->commited_wr_count, &n->buf_idx, &n->b2n_idx,
                            &n->seal, &n->avail_space, &n->size, &n->blk_total_lba, &n->trim_lba, &n->blk_open,
                            &n->sys_real_move_num, &n->hdr_rd})
        qlm_atomic_set(a, 0);
    // These plain fields are cleared with ordinary stores, unlike the atomics above. sys_buf_idx
    // becomes 0 here, which is why mim_deallocate_blk sets it to all ones after this call.
    n->mstr_mem_id = n->sys_buf_idx = 0;
    n->footer_pba = n->sys_time = n->sync_time = n->sync_cnt = 0;
    n->num_padded_4K = n->total_parse = n->total_valid = n->total_read = n->total_valid_mpage = 0;
    n->ml_hdr_pba = n->ml_size = 0;
}
static_assert(sizeof(mim_param_not_power_safe_t) == 168, "a new field is cleared in clear_run_time_record");

}  // namespace

xt_u32 mim_mem_id_count(const qlm_mul_drv *drive)
{
    // The two extra entries are super blocks 0 and 1, which come before the user blocks. A drive
    // with 1,000 blocks thus gets ids 0 to 1,001. The cap keeps every id accepted by valid_id
    // inside the table's arrays of MIM_MAX_MEM_ID entries.
    if (drive->fast_cycle_mode) return MIM_FAST_CYCLE_USER_BLOCKS + 2;
    const xt_u32 n = drive->num_block + 2;
    return n < MIM_MAX_MEM_ID ? n : MIM_MAX_MEM_ID;
}

// ---------------------------------------------------------------------------
// States.
// ---------------------------------------------------------------------------

bool mim_state_change_allowed(xt_u32 from, xt_u32 to)
{
    // The range check has to come first: `from` indexes allowed_to and `to` is a shift count. For
    // a change from 2 to 3 the mask in row 2 holds no bit 3, so it is refused, while 2 to 2 passes
    // through the equality test although row 2 has no bit for itself.
    if (from >= MIM_STATE_NUM || to >= MIM_STATE_NUM) return false;
    return from == to || (allowed_to[from] & bit(to)) != 0;
}

qlmError mim_set_mem_id_state(qlm_mul_drv *drive, xt_u32 mem_id, xt_u32 state)
{
    if (!valid_id(drive, mem_id)) return ERROR_INVALID_MID;
    mim_mem_id_t *t = tbl(drive);
    // The old state is read, judged and replaced under one hold of the lock. If the check were
    // made outside it, two threads could both pass from the same old state and the later store
    // would make a transition the table forbids. The log line is left until after the unlock.
    linux_mutex_lock(&t->non_psafe.mim_state_lock);
    const xt_u32 from = t->ps.param[mem_id].state;
    const bool ok = mim_state_change_allowed(from, state);
    if (ok) t->ps.param[mem_id].state = state;
    linux_mutex_unlock(&t->non_psafe.mim_state_lock);
    if (ok) return NO_ERROR;
    rvn_log(dev_of(drive), BLK_MIM, PL_ERR, "%s: mem_id %d state %d to %d refused\n", "mim_set_mem_id_state",
            (int)mem_id, (int)from, (int)state);
    return ERROR_INVALID_PARAM;
}

// Read under the lock its changes take: the state shares its word with
// other fields of the record.
xt_u32 mim_get_mem_id_state(qlm_mul_drv *drive, xt_u32 mem_id)
{
    // An id out of range reads the same as a block in the invalid state, so a caller that must
    // tell the two apart has to check the id itself.
    if (!valid_id(drive, mem_id)) return MIM_INVALID_MEM_ID;
    mim_mem_id_t *t = tbl(drive);
    linux_mutex_lock(&t->non_psafe.mim_state_lock);
    const xt_u32 st = t->ps.param[mem_id].state;
    linux_mutex_unlock(&t->non_psafe.mim_state_lock);
    return st;
}

void mim_set_mem_id_stream(qlm_mul_drv *drive, xt_u32 mem_id, xt_u32 stream, xt_u32 state)
{
    // Unlike mim_set_mem_id_state this does not consult allowed_to: the state given is stored as
    // it is. MIM_KEEP leaves either field alone, and when both are given they change under one
    // hold of the lock, so a reader taking the lock sees the pair together.
    if (!valid_id(drive, mem_id)) return;
    mim_mem_id_t *t = tbl(drive);
    linux_mutex_lock(&t->non_psafe.mim_state_lock);
    if (stream != MIM_KEEP) t->ps.param[mem_id].stream = stream;
    if (state != MIM_KEEP) t->ps.param[mem_id].state = state;
    linux_mutex_unlock(&t->non_psafe.mim_state_lock);
}

mim_param_t mim_param_get(qlm_mul_drv *drive, xt_u32 mem_id)
{
    // The copy starts zeroed and only r_space, stream and state are filled in. A zero sequence
    // number or invalid count in the result therefore says nothing about the block, and an id out
    // of range gives an all-zero record.
    mim_param_t p{};
    if (!valid_id(drive, mem_id)) return p;
    mim_mem_id_t *t = tbl(drive);
    const mim_param_t &s = t->ps.param[mem_id];
    // The word of the bit fields only: the sequence number and the invalid
    // count are their writers' own.
    linux_mutex_lock(&t->non_psafe.mim_state_lock);
    p.r_space = s.r_space;
    p.stream = s.stream;
    p.state = s.state;
    linux_mutex_unlock(&t->non_psafe.mim_state_lock);
    return p;
}

xt_u8 mim_set_gc_src_state(qlm_mul_drv *drive, xt_u32 mem_id, xt_u32 state)
{
    if (!valid_id(drive, mem_id)) return 0;
    mim_mem_id_t *t = tbl(drive);
    xt_u8 changed = 0;
    linux_mutex_lock(&t->non_psafe.mim_state_lock);
    // Test and change happen under one lock, so when two threads pick the same sealed block one
    // gets 1 and the other 0. The rule is narrower than allowed_to: garbage collection may claim a
    // sealed or max-free-space block, wear levelling only a sealed one, and any other request
    // leaves the state untouched.
    const xt_u32 from = t->ps.param[mem_id].state;
    if ((state == MIM_GC_CANDIDATE_MEM_ID && (from == MIM_SEALED_MEM_ID || from == MIM_MAX_FREE_SPACE_MEM_ID)) ||
        (state == MIM_WL_CANDIDATE_MEM_ID && from == MIM_SEALED_MEM_ID)) {
        t->ps.param[mem_id].state = state;
        changed = 1;
    }
    linux_mutex_unlock(&t->non_psafe.mim_state_lock);
    return changed;
}

void mim_state_spin_lock(qlm_mul_drv *drive, xt_u32, unsigned long *)
{
    // Despite the name this takes the mutex mim_state_lock, which may sleep, so it must not be
    // called with a spin lock held. The id and the flags are ignored: one lock covers all blocks.
    // Between this and the unlock, do not call the state getters and setters above, as they take
    // the same lock.
    if (tbl(drive)) linux_mutex_lock(&tbl(drive)->non_psafe.mim_state_lock);
}

void mim_state_spin_unlock(qlm_mul_drv *drive, xt_u32, unsigned long)
{
    if (tbl(drive)) linux_mutex_unlock(&tbl(drive)->non_psafe.mim_state_lock);
}

void mim_set_state(qlm_mul_drv *drive, xt_u32 state, xt_u32)
{
    // This is the state of the table as a whole (MIM_0_INIT, MIM_1_IDLE), not that of a block, and
    // it is stored without a lock. The last argument is ignored.
    if (tbl(drive)) tbl(drive)->ps.state = state;
}

// There is no null test here, so the table must exist from before this call until after the
// matching unlock.
void mim_lock_seal(qlm_mul_drv *drive) { linux_mutex_lock(&tbl(drive)->non_psafe.gseal_lock); }

void mim_unlock_seal(qlm_mul_drv *drive) { linux_mutex_unlock(&tbl(drive)->non_psafe.gseal_lock); }

// ---------------------------------------------------------------------------
// Open FIFOs.
// ---------------------------------------------------------------------------

qlmError mim_push_open_fifo(qlm_mul_drv *drive, xt_u32 stream, xt_u32 mem_id, unsigned long *flags)
{
    if (!fifo_of_stream_ok(drive, stream)) return ERROR_INVALID_PARAM;
    mim_mem_id_t *t = tbl(drive);
    linux_spin_lock_irqsave(&t->non_psafe.open_fifo_lock, flags);
    // The whole change runs on the aligned head copy and is written back before the lock is
    // dropped. Leaving out put_fifo would store the id in its slot without counting it, and the
    // next push would overwrite it.
    FIFO q = get_fifo(t, stream);
    const int ok = fifo_push(&q, mem_id);
    put_fifo(t, stream, q);
    linux_spin_unlock_irqrestore(&t->non_psafe.open_fifo_lock, *flags);
    if (ok) return NO_ERROR;
    rvn_log(dev_of(drive), BLK_MIM, PL_ERR, "%s: stream %d full, mem_id %d\n", "mim_push_open_fifo", (int)stream,
            (int)mem_id);
    // Log and assert come after the unlock, so the error path does not run inside the spin lock
    // with interrupts off. A full FIFO counts as a caller's error here: test mim_is_open_fifo_full
    // first where it may happen.
    return QLM_BLK_ASSERT(drive, ASSERT_ID);
}

xt_u32 mim_pull_open_fifo(qlm_mul_drv *drive, xt_u32 stream, unsigned long *flags)
{
    if (!fifo_of_stream_ok(drive, stream)) return MIM_EMPTY_FIFO;
    mim_mem_id_t *t = tbl(drive);
    // Preset to the empty marker. On an empty stream the function logs, asserts and returns that
    // same marker, so a caller has to be ready for MIM_EMPTY_FIFO even after the assert.
    FIFO_TYPE v = MIM_EMPTY_FIFO;
    linux_spin_lock_irqsave(&t->non_psafe.open_fifo_lock, flags);
    FIFO q = get_fifo(t, stream);
    const int ok = fifo_pull(&q, &v);
    put_fifo(t, stream, q);
    linux_spin_unlock_irqrestore(&t->non_psafe.open_fifo_lock, *flags);
    if (ok) return v;
    rvn_log(dev_of(drive), BLK_MIM, PL_ERR, "%s: stream %d empty\n", "mim_pull_open_fifo", (int)stream);
    (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
    return MIM_EMPTY_FIFO;
}

xt_u32 mim_peek_open_fifo(qlm_mul_drv *drive, xt_u32 stream, unsigned long *flags)
{
    if (!fifo_of_stream_ok(drive, stream)) return MIM_EMPTY_FIFO;
    mim_mem_id_t *t = tbl(drive);
    linux_spin_lock_irqsave(&t->non_psafe.open_fifo_lock, flags);
    const FIFO f = get_fifo(t, stream);
    // Emptiness is taken under the lock and kept for the decision after it, so a block pushed in
    // between does not alter the verdict. The removal flag is read a second time below: if it
    // rises between the two reads, the marker already chosen goes back without an assert.
    const bool empty = f.m_cnt == 0;
    // During a surprise removal the slot is handed back as it is.
    const xt_u32 v = (!empty || qlm_atomic_read(&drive->surprising_remove)) && f.m_array ? fifo_peek(&f) : MIM_EMPTY_FIFO;
    linux_spin_unlock_irqrestore(&t->non_psafe.open_fifo_lock, *flags);
    if (!empty || qlm_atomic_read(&drive->surprising_remove)) return v;
    rvn_log(dev_of(drive), BLK_MIM, PL_ERR, "%s: stream %d empty\n", "mim_peek_open_fifo", (int)stream);
    (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
    return MIM_EMPTY_FIFO;
}

void mim_open_fifo_remove_blk(qlm_mul_drv *drive, xt_u32 stream, xt_u32 mem_id, unsigned long *flags)
{
    if (!fifo_of_stream_ok(drive, stream)) return;
    mim_mem_id_t *t = tbl(drive);
    linux_spin_lock_irqsave(&t->non_psafe.open_fifo_lock, flags);
    FIFO f = get_fifo(t, stream);
    // k counts from the oldest entry and fifo_index turns it into a slot, so wrap-around needs no
    // special case. Only the first match is taken out, and an id that is not queued leaves the
    // FIFO unchanged.
    for (xt_u32 k = 0; k < f.m_cnt; k++) {
        if (f.m_array[fifo_index(&f, k)] != mem_id) continue;
        // Later entries move one slot back; the ring ends one slot earlier.
        for (xt_u32 j = k; j + 1 < f.m_cnt; j++) f.m_array[fifo_index(&f, j)] = f.m_array[fifo_index(&f, j + 1)];
        // m_to is the next free slot and steps back with wrap. With blocks A, B, C in slots 0 to 2
        // and m_to 3, removing B copies C to slot 1 and leaves m_to 2 and m_cnt 2. In a one-slot
        // ring m_to 0 becomes m_size - 1, which is 0 again.
        f.m_to = f.m_to == 0 ? f.m_size - 1 : f.m_to - 1;
        f.m_cnt--;
        break;
    }
    put_fifo(t, stream, f);
    linux_spin_unlock_irqrestore(&t->non_psafe.open_fifo_lock, *flags);
}

xt_u32 mim_is_open_fifo_empty(qlm_mul_drv *drive, xt_u32 stream, unsigned long *flags)
{
    // Without a table or with a bad stream the answer is "empty", and mim_is_open_fifo_full
    // answers "not full". The result holds only for the moment of the call, since the lock is
    // released before returning.
    if (!fifo_of_stream_ok(drive, stream)) return 1;
    mim_mem_id_t *t = tbl(drive);
    linux_spin_lock_irqsave(&t->non_psafe.open_fifo_lock, flags);
    const xt_u32 r = t->ps.open_fifo[stream].m_cnt == 0;
    linux_spin_unlock_irqrestore(&t->non_psafe.open_fifo_lock, *flags);
    return r;
}

xt_u32 mim_is_open_fifo_full(qlm_mul_drv *drive, xt_u32 stream, unsigned long *flags)
{
    if (!fifo_of_stream_ok(drive, stream)) return 0;
    mim_mem_id_t *t = tbl(drive);
    linux_spin_lock_irqsave(&t->non_psafe.open_fifo_lock, flags);
    const FIFO f = get_fifo(t, stream);
    // The saved FIFOs are set up with a single slot by mim_fifo_init, so a stream counts as full
    // once it has one open block.
    const xt_u32 r = f.m_cnt >= f.m_size;
    linux_spin_unlock_irqrestore(&t->non_psafe.open_fifo_lock, *flags);
    return r;
}

xt_u32 get_open_sblock(qlm_mul_drv *drive, xt_u32 stream)
{
    // This is the quiet form of mim_peek_open_fifo: an empty stream is an ordinary answer,
    // MIM_NONE, without log or assert. It also keeps the interrupt flags itself, which suits
    // callers such as the table print.
    if (!fifo_of_stream_ok(drive, stream)) return MIM_NONE;
    mim_mem_id_t *t = tbl(drive);
    unsigned long f;
    linux_spin_lock_irqsave(&t->non_psafe.open_fifo_lock, &f);
    const FIFO q = get_fifo(t, stream);
    const xt_u32 r = q.m_cnt ? fifo_peek(&q) : MIM_NONE;
    linux_spin_unlock_irqrestore(&t->non_psafe.open_fifo_lock, f);
    return r;
}

// ---------------------------------------------------------------------------
// Sequence numbers.
// ---------------------------------------------------------------------------

namespace {

// Block `mem_id` takes opening number `seq`, stored whole: the map-page
// flush reads it unlocked.
void set_open_sequence(qlm_mul_drv *drive, xt_u32 mem_id, xt_u32 seq)
{
    mim_param_t &p = tbl(drive)->ps.param[mem_id];
    // The old number is fetched just for the log line. The relaxed store keeps the number from
    // being read half written but orders nothing else, so a reader must not conclude from a new
    // number that other fields of the record are up to date.
    const xt_u32 old = p.open_sequence_number;
    __atomic_store_n(&p.open_sequence_number, seq, __ATOMIC_RELAXED);
    rvn_log(dev_of(drive), BLK_MIM, PL_LOG, "update mem_id %d stream %d old sequence %d new sequence %d\n",
            (int)mem_id, (int)p.stream, (int)old, (int)seq);
}

}  // namespace

void mim_update_mem_id_to_latest_sequence_number(qlm_mul_drv *drive, xt_u32 mem_id)
{
    // The counter is raised first and the block takes the result of that same atomic step, so two
    // callers cannot receive one number. With the counter at 41, both counter and block end at 42.
    if (!valid_id(drive, mem_id)) return;
    // Raised whole: the map-page flush reads the newest number unlocked.
    set_open_sequence(drive, mem_id,
                      __atomic_add_fetch(&tbl(drive)->ps.current_open_mem_id_sequence_number, 1u, __ATOMIC_RELAXED));
}

namespace {

// The hot stream's open block becomes the newest; open_fifo_lock is held.
void resequence_hot_locked(qlm_mul_drv *drive)
{
    const FIFO f = get_fifo(tbl(drive), MIM_HOT_STREAM0);
    // An empty hot FIFO is left alone: no number is used up, and the next hot block gets a later
    // one anyway when it opens.
    if (f.m_cnt) mim_update_mem_id_to_latest_sequence_number(drive, fifo_peek(&f));
}

void resequence_hot(qlm_mul_drv *drive)
{
    mim_mem_id_t *t = tbl(drive);
    unsigned long f;
    // Callers may already hold open_sequence_lock, so the order is open_sequence_lock first, then
    // open_fifo_lock. Code that holds open_fifo_lock must not ask for the sequence lock, or the
    // two paths can deadlock.
    linux_spin_lock_irqsave(&t->non_psafe.open_fifo_lock, &f);
    resequence_hot_locked(drive);
    linux_spin_unlock_irqrestore(&t->non_psafe.open_fifo_lock, f);
}

}  // namespace

void mim_sync_all_open_hot_mem_id_sequence_number(qlm_mul_drv *drive)
{
    if (tbl(drive)) resequence_hot(drive);
}

qlmError mim_update_open_mem_id_sequence_number(qlm_mul_drv *drive, xt_u32 mem_id, xt_u32 from)
{
    if (!valid_id(drive, mem_id)) return ERROR_INVALID_MID;
    mim_mem_id_t *t = tbl(drive);
    const xt_u8 dev = dev_of(drive);
    unsigned long f;
    // This lock covers the choice of number together with the use of a reservation and the raising
    // of the hot block. Without it a reservation could be consumed while
    // mim_reserve_open_sequence_number is still deciding whether to keep it.
    linux_spin_lock_irqsave(&t->non_psafe.open_sequence_lock, &f);
    const xt_u32 stream = t->ps.param[mem_id].stream;
    if (stream == MIM_HOT_STREAM0 || stream == MIM_SYS_STREAM) {
        // The count lets mim_reserve_open_sequence_number see that hot blocks were opened since a
        // reservation was made, and so that the reserved number has aged.
        if (stream == MIM_HOT_STREAM0) t->non_psafe.hot_opens++;
        mim_update_mem_id_to_latest_sequence_number(drive, mem_id);
        rvn_log(dev, BLK_MIM, PL_LOG, "open sequence %d %s mem_id %d\n",
                (int)t->ps.current_open_mem_id_sequence_number, stream == MIM_HOT_STREAM0 ? "hot" : "sys", (int)mem_id);
    } else if (stream == MIM_COLD_GC || stream == MIM_WL_HOT_STREAM) {
        if (stream == MIM_COLD_GC) drive->open_cold_blk = mem_id;
        else drive->open_wl_blk = mem_id;
        // A reservation serves one opening: it is read and cleared in one step under the lock, so
        // the next block of the stream cannot get the same number. Zero means that none was made,
        // and one above the current counter is discarded in favour of a fresh number.
        const xt_u32 r = t->non_psafe.reserved_seq[stream];
        t->non_psafe.reserved_seq[stream] = 0;
        if (r && r <= __atomic_load_n(&t->ps.current_open_mem_id_sequence_number, __ATOMIC_RELAXED)) {
            // The number taken before the chunks the block holds were
            // checked against the map: the hot block was raised above it then.
            set_open_sequence(drive, mem_id, r);
            rvn_log(dev, BLK_MIM, PL_ACT, "open sequence %d cold mem_id %d\n", (int)r, (int)mem_id);
        } else {
            // Without a usable reservation the block takes the newest number, and the hot block is
            // then moved past it. With the counter at 50 the cold block gets 51 and the open hot
            // block 52, so data in the hot block still ranks as newer.
            mim_update_mem_id_to_latest_sequence_number(drive, mem_id);
            rvn_log(dev, BLK_MIM, PL_ACT, "open sequence %d cold mem_id %d\n",
                    (int)t->ps.current_open_mem_id_sequence_number, (int)mem_id);
            // A hot block stays newer than a cold or wear-levelling block
            // opened while it is open.
            resequence_hot(drive);
        }
    } else {
        // A stream that is none of the four known ones gets no number. The lock has to be released
        // before the assert, because this path leaves the function early.
        rvn_log(dev, BLK_MIM, PL_ERR, "error mem_id %d stream %d\n", (int)mem_id, (int)stream);
        linux_spin_unlock_irqrestore(&t->non_psafe.open_sequence_lock, f);
        return QLM_BLK_ASSERT(drive, ASSERT_ID);
    }
    // Real openings by the user or system side ask for the table to be saved. GLOBAL_REBUILD, used
    // at start-up, skips this block, so it neither records init_seq nor requests a flush.
    if (from == SYS_OPEN || from == USER_OPEN) {
        set_init_seq(t, mem_id, t->ps.param[mem_id].open_sequence_number);
        qlm_gmap &g = drive->gmap;
        rvn_log(dev, BLK_MIM, PL_LOG, "Recevied master table flush request from %u req %u done %u\n", from,
                (unsigned)qlm_atomic_read(&g.mt_flush.mt_flush_req), (unsigned)qlm_atomic_read(&g.mt_flush.mt_flush_done));
        if (g.mt_flush.init_done) {
            // The request is counted before the thread is woken. In the other order the thread
            // could wake, find no new request and go back to sleep with this one outstanding.
            // Without a thread array the request merely stays counted.
            qlm_atomic_inc(&g.mt_flush.mt_flush_req);
            if (drive->priv_thrds)
                linux_wake_up_interruptible(&drive->priv_thrds->thread_array[QLM_PRIV_THREAD_SLOT_MT_FLUSH].wait);
        }
    }
    linux_spin_unlock_irqrestore(&t->non_psafe.open_sequence_lock, f);
    return NO_ERROR;
}

xt_u32 mim_reserve_open_sequence_number(qlm_mul_drv *drive, xt_u32 stream, xt_u32 above, bool drained)
{
    mim_mem_id_t *t = tbl(drive);
    // Only the cold and wear-levelling streams reserve numbers. Zero stands for "no reservation"
    // throughout, which works because numbers are made by raising the counter before use, so the
    // first one handed out is 1.
    if (!t || (stream != MIM_COLD_GC && stream != MIM_WL_HOT_STREAM)) return 0;
    unsigned long f;
    linux_spin_lock_irqsave(&t->non_psafe.open_sequence_lock, &f);
    xt_u32 r = t->non_psafe.reserved_seq[stream];
    // A number kept while the hot stream moves on grows old beside the
    // blocks opened meanwhile (the GC and wear-levelling windows measure age
    // in numbers): once nothing checked under it is still to be written it
    // is taken afresh.
    if (!r || r <= above || r > __atomic_load_n(&t->ps.current_open_mem_id_sequence_number, __ATOMIC_RELAXED) ||
        (drained && t->non_psafe.reserved_hot_opens[stream] != t->non_psafe.hot_opens)) {
        // A host write or trim that comes after this lands in a block
        // numbered above it: the hot block open now is raised, a later one
        // opens with a later number.
        r = __atomic_add_fetch(&t->ps.current_open_mem_id_sequence_number, 1u, __ATOMIC_RELAXED);
        // With the counter at 60 and no reservation, the stream gets 61 and the open hot block is
        // raised to 62. A later call with `above` 60 keeps 61 unless it says drained and a hot
        // block was opened since; one with `above` 61 takes 63 and moves the hot block to 64.
        t->non_psafe.reserved_seq[stream] = r;
        t->non_psafe.reserved_hot_opens[stream] = t->non_psafe.hot_opens;
        rvn_log(dev_of(drive), BLK_MIM, PL_LOG, "stream %d next open sequence %d\n", (int)stream, (int)r);
        resequence_hot(drive);
    }
    linux_spin_unlock_irqrestore(&t->non_psafe.open_sequence_lock, f);
    return r;
}

xt_u32 mim_pending_open_sequence_number(qlm_mul_drv *drive, xt_u32 stream)
{
    mim_mem_id_t *t = tbl(drive);
    if (!t || (stream != MIM_COLD_GC && stream != MIM_WL_HOT_STREAM)) return 0;
    unsigned long f;
    linux_spin_lock_irqsave(&t->non_psafe.open_sequence_lock, &f);
    // This only looks: the reservation stays in place for the opening that will use it. The value
    // may be consumed or replaced as soon as the lock is released.
    const xt_u32 r = t->non_psafe.reserved_seq[stream];
    linux_spin_unlock_irqrestore(&t->non_psafe.open_sequence_lock, f);
    return r;
}

qlmError mim_keep_sequence_saved(qlm_mul_drv *drive, xt_u32 mem_id, xt_u32 seq)
{
    mim_mem_id_t *t = tbl(drive);
    // NO_ERROR does not always mean that a save took place: a zero number, an invalid block or a
    // missing saved_seq array ends here with it, and so does a drive whose state is not FM_NORMAL
    // further down.
    if (!t || !seq || !valid_id(drive, mem_id) || !t->non_psafe.saved_seq) return NO_ERROR;
    mim_mem_id_not_psafe_t &np = t->non_psafe;
    // The quick path for a number already on media. The acquire load pairs with the release store
    // below, which is made after the flush has been reported done.
    if (__atomic_load_n(&np.saved_seq[mem_id], __ATOMIC_ACQUIRE) >= seq) return NO_ERROR;
    if (fm_get_current_state(drive) != FM_NORMAL) return NO_ERROR;
    // One save at a time. Threads that queue here repeat the test once inside, so a single flush,
    // which stores the numbers of all blocks, can satisfy several waiters.
    linux_mutex_lock(&np.seq_save_lock);
    qlmError rc = NO_ERROR;
    // A save that began after the caller read `seq` holds the block at it or
    // above (a block's number only grows while it is in use): the numbers
    // read before the save began are at most those it stores.
    if (__atomic_load_n(&np.saved_seq[mem_id], __ATOMIC_ACQUIRE) < seq) {
        const xt_u32 n = mim_mem_id_count(drive);
        // The numbers are noted before the flush starts and published only after it is done. A
        // block noted at 42 and raised to 43 during the flush is recorded as saved at 42, so a
        // caller needing 43 saves again. Noting them afterwards could claim a number the stored
        // copy lacks.
        auto *now = static_cast<xt_u32 *>(qlm_malloc((n + 1) * sizeof(xt_u32)));
        if (!now) rc = ERROR_MALLOC;
        for (xt_u32 b = 0; now && b < n; b++)
            now[b] = __atomic_load_n(&t->ps.param[b].open_sequence_number, __ATOMIC_RELAXED);
        // The flush is only begun here; the wait is what makes the numbers durable. If either step
        // fails, saved_seq keeps its old values and a later call tries again.
        if (rc == NO_ERROR) rc = fm_flush_master_table(drive, FM_NORMAL);
        if (rc == NO_ERROR) rc = fm_wait_flush_master_done(drive);
        if (rc == NO_ERROR) {
            for (xt_u32 b = 0; b < n; b++) __atomic_store_n(&np.saved_seq[b], now[b], __ATOMIC_RELEASE);
            qlm_atomic64_add(1, &np.seq_saves);
            rvn_log(dev_of(drive), BLK_MIM, PL_LOG, "%s, table saved for mem_id %d seq %d\n", "mim_keep_sequence_saved",
                    (int)mem_id, (int)seq);
        }
        qlm_mfree(now);
    }
    linux_mutex_unlock(&np.seq_save_lock);
    return rc;
}

qlmError mim_rebuild_global_sequence_number(qlm_mul_drv *drive)
{
    mim_mem_id_t *t = tbl(drive);
    if (!t) return NO_ERROR;
    qlmError rc = NO_ERROR;
    for (xt_u32 s = 0; s < MIM_STREAM_NUM; s++) {
        const FIFO q = get_fifo(t, s);
        // An empty stream has no block to number, and a head without storage cannot be peeked.
        // Blocks that already carry a number are passed over below, so running this twice does not
        // renumber them.
        if (!q.m_cnt || !q.m_array) continue;
        const xt_u32 mem_id = fifo_peek(&q);
        if (!valid_id(drive, mem_id) || t->ps.param[mem_id].open_sequence_number != 0) continue;
        // Only ERROR_ASSERT ends the loop. Any other error lets the remaining streams be handled,
        // and the value returned at the end is that of the last block numbered.
        rc = mim_update_open_mem_id_sequence_number(drive, mem_id, GLOBAL_REBUILD);
        if (rc == ERROR_ASSERT) return rc;
        // Blocks of the wear-levelling stream and those numbered above it were opened after the
        // hot stream's turn in this loop, so the hot block is raised once more to stay the newest.
        if (t->ps.param[mem_id].stream >= MIM_WL_HOT_STREAM) resequence_hot(drive);
    }
    return rc;
}

// ---------------------------------------------------------------------------
// Deallocation, hot reads, counters.
// ---------------------------------------------------------------------------

qlmError mim_deallocate_blk(qlm_mul_drv *drive, xt_u32 mem_id)
{
    if (!valid_id(drive, mem_id)) return ERROR_INVALID_MID;
    mim_mem_id_t *t = tbl(drive);
    const xt_u8 dev = dev_of(drive);
    // Read before anything is cleared, because it decides below how the block is handed back and
    // the record holding it is wiped further down.
    const xt_u32 stream = t->ps.param[mem_id].stream;
    sbt_pop(dev, mem_id);
    qlmError st = NO_ERROR;
    for (xt_u32 i = 0; i < DEALLOC_TRIES; i++) {
        st = rvn_dealloc_blk(dev, mem_id, 1);
        if (st == NO_ERROR) break;
        rvn_log(dev, BLK_MIM, PL_ACT, "%s: Dealloc mem_id %d stream %u status %d\n", "mim_deallocate_blk", (int)mem_id,
                stream, (int)st);
        // ERROR_INVALID_MID ends the retries but is not treated as a failure: the clean-up below
        // still runs and this status is what the caller gets at the end. ERROR_ASSERT leaves at
        // once, and other errors are retried after a short sleep.
        if (st == ERROR_INVALID_MID) break;
        if (st == ERROR_ASSERT) return st;
        qlm_usleep(DEALLOC_RETRY_US);
    }
    // The tries ran out. Nothing in the block's record has been cleared at this point, so its
    // state, stream and number are still there for whoever handles the suspected hang.
    if (st != NO_ERROR && st != ERROR_INVALID_MID) {
        qlm_hw_hang_do_detection(drive);
        return st;
    }
    rvn_log(dev, BLK_MAP, PL_ACT, "%s: Deallocate block %d stream %u total free block %u retire block %u\n",
            "mim_deallocate_blk", (int)mem_id, stream, (unsigned)qlm_atomic_read(&t->ps.total_free_mem_id),
            (unsigned)qlm_atomic_read(&t->non_psafe.total_retire_block));
    mim_param_not_power_safe_t &nps = t->param_nps[mem_id];
    // This has to come before the clearing: the system branch needs the block's sys_buf_idx and
    // the other one its opening number, and both are zeroed below. The free count is raised here
    // for system blocks only, and the log line above shows the count before that step.
    if (stream == MIM_SYS_STREAM) {
        mpage_gc_release_sys_blk(drive, mem_id, nps.sys_buf_idx);
        qlm_atomic_inc(&t->ps.total_free_mem_id);
    } else {
        mpage_fls_list_lower_seq(drive, mem_id, t->ps.param[mem_id].open_sequence_number);
    }
    set_init_seq(t, mem_id, 0);
    static_assert(offsetof(mim_param_t, open_sequence_number) == 0);
    // The record's word under the lock its readers take; its opening number
    // whole, as the map-page flush reads it under its own lock.
    linux_mutex_lock(&t->non_psafe.mim_state_lock);
    __atomic_store_n(&t->ps.param[mem_id].open_sequence_number, 0u, __ATOMIC_RELAXED);
    // The first four bytes, the opening number, were just stored atomically, so the memset starts
    // behind them; the assert above pins that layout. The state is zeroed directly, without the
    // allowed_to check that mim_set_mem_id_state makes.
    qlm_memset(reinterpret_cast<xt_u8 *>(&t->ps.param[mem_id]) + sizeof(xt_u32), 0,
               sizeof(mim_param_t) - sizeof(xt_u32));
    linux_mutex_unlock(&t->non_psafe.mim_state_lock);
    clear_run_time_record(&nps);
    // Sums of the block's figures may be read meanwhile (the throttle's,
    // a space query's): each copy is cleared whole.
    for (unsigned c = 0; c < linux_num_online_cpus(); c++) {
        mim_percpu_param *pc = percpu_of(drive, mem_id, (int)c);
        if (!pc) break;
        __atomic_store_n(&pc->total_lba_per, 0u, __ATOMIC_RELAXED);
        __atomic_store_n(&pc->invalid_lba_per, 0u, __ATOMIC_RELAXED);
        __atomic_store_n(&pc->c_space_per, (xt_u64)0, __ATOMIC_RELAXED);
        __atomic_store_n(&pc->r_space_per, (xt_u64)0, __ATOMIC_RELAXED);
    }
    // Zero would be an ordinary index, so a freed block carries all ones, the same value
    // mim_factory_init gives to blocks after a format.
    nps.sys_buf_idx = ~0u;
    fm_init_open_map_log(drive, mem_id);
    fm_clear_footer(drive, mem_id);
    // By now this is either NO_ERROR or ERROR_INVALID_MID, and in both cases the record has been
    // cleared.
    return st;
}

// The device layer's count of programmed write units of a super block and
// the lead address of the next one.
static xt_u64 next_unit_lead(xt_u8 dev, xt_u32 sbid, xt_u32 *programmed)
{
    *programmed = rvn_num_valid_b2n(dev, sbid, 0);
    // Units are numbered from 0, so the count of programmed units is also the index of the next
    // one: after 5 units (0 to 4) this asks for the address of unit 5.
    return rvn_get_b2n_pba(dev, *programmed, sbid, 0).pba;
}

xt_u64 get_last_b2n_lead_pba(qlm_mul_drv *drive, xt_u32 sbid)
{
    const xt_u8 dev = dev_of(drive);
    // Super blocks 0 and 1 are refused along with ids out of range. All ones is the error answer
    // in this function, also for a block whose stream lies above the wear-levelling one, so test
    // for it before using the address.
    if (!tbl(drive) || sbid < 2 || !valid_id(drive, sbid)) {
        rvn_log(dev, BLK_SECURERSE, PL_ERR, "%s, sbid: %d\n", "get_last_b2n_lead_pba", (int)sbid);
        (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
        return ~0ull;
    }
    const xt_u32 stream = tbl(drive)->ps.param[sbid].stream;
    if (stream > MIM_WL_HOT_STREAM) {
        rvn_log(dev, BLK_SECURERSE, PL_ERR, "%s, sbid: %d, stream: %d\n", "get_last_b2n_lead_pba", (int)sbid,
                (int)stream);
        (void)QLM_BLK_ASSERT(drive, ASSERT_ID);
        return ~0ull;
    }
    xt_u32 n = 0;
    const xt_u64 lead = next_unit_lead(dev, sbid, &n);
    rvn_log(dev, BLK_SECURERSE, PL_LOG, "%s, sbid: %d, b2n_num: %d, lead_pba: 0x%llx\n", "get_last_b2n_lead_pba",
            (int)sbid, (int)n, (unsigned long long)lead);
    return lead;
}

xt_u32 mim_open_seq_of_block(qlm_mul_drv *drive, xt_u32 sb)
{
    // Zero is returned for a missing drive, a missing table and a bad id, and is also the number
    // of a block that is not numbered, so callers cannot tell these apart.
    if (!drive || !tbl(drive)) return 0;
    // A block opened meanwhile gets its number whole.
    return valid_id(drive, sb) ? __atomic_load_n(&tbl(drive)->ps.param[sb].open_sequence_number, __ATOMIC_RELAXED) : 0;
}

xt_64 mim_hot_read_pending(qlm_mul_drv *drive, xt_u32 mem_id)
{
    if (!valid_id(drive, mem_id) || !tbl(drive)->non_psafe.hot_rd) return 0;
    // The counters are signed because a read may be counted on one CPU and finished on another: +8
    // on CPU 0 and -8 on CPU 1 sum to 0. A single CPU's value means nothing alone, and a sum taken
    // while reads are moving is a snapshot.
    xt_64 sum = 0;
    for (unsigned c = 0; c < linux_num_online_cpus(); c++)
        sum += __atomic_load_n(
            &static_cast<xt_32 *>(linux_per_cpu_ptr_to_buf(tbl(drive)->non_psafe.hot_rd, (int)c))[mem_id],
            __ATOMIC_RELAXED);
    return sum;
}

void mim_add_hot_read_pending(qlm_mul_drv *drive, xt_u32 mem_id, xt_32 n)
{
    // Blocks 0 and 1 are not tracked. Issue and completion must pass the same id and length, with
    // opposite signs, or the block's sum does not return to zero.
    if (!valid_id(drive, mem_id) || mem_id < 2 || !tbl(drive)->non_psafe.hot_rd) return;
    void *pcp = tbl(drive)->non_psafe.hot_rd;
    // Summed from other threads while this CPU's owner adds.
    __atomic_fetch_add(&static_cast<xt_32 *>(linux_get_cpu_ptr_to_die_busy(pcp))[mem_id], n, __ATOMIC_RELAXED);
    linux_put_cpu_ptr(pcp);
}

void mim_count_host_read(qlm_mul_drv *drive, xt_u64 loc, xt_32 n)
{
    if (!drive || !tbl(drive)) return;
    mentry e;
    e.data = loc;
    // The location is reduced to its address bits and then to the super block it lies in. An
    // address that maps outside the table is dropped by the id check in mim_add_hot_read_pending.
    mim_add_hot_read_pending(drive, rvn_pba2sbid(dev_of(drive), e.pba & PBA_NONE), n);
}

xt_u32 mim_decrement_hot_read_pending(qlm_mul_drv *drive, const mim_read_t *list, xt_u32 index)
{
    // `index` is the last entry, not a count: with index 2 the entries 0, 1 and 2 are taken back.
    // Entries for blocks below 2 were not counted and are skipped, and a null list does nothing.
    for (xt_u32 i = 0; list && i <= index; i++)
        if (list[i].mim_mem_id >= 2) mim_add_hot_read_pending(drive, list[i].mim_mem_id, -(xt_32)list[i].length);
    return 0;
}

namespace {

// Open sequence of the block a hot placement lies in (0: none). Read whole:
// a block opened meanwhile (by GC's writes too) is raised whole.
xt_u32 placement_seq(qlm_mul_drv *drive, mentry e)
{
    const xt_u32 sb = rvn_pba2sbid(dev_of(drive), e.pba);
    // A trim compares placements while a host write's placement opens a block.
    return valid_id(drive, sb) ? __atomic_load_n(&tbl(drive)->ps.param[sb].open_sequence_number, __ATOMIC_RELAXED) : 0;
}

// Placement `a` came after `b`: in a block opened later, or later in the
// same block. An address alone does not tell: blocks are not taken in the
// order of their numbers.
bool placement_newer(qlm_mul_drv *drive, mentry a, mentry b)
{
    // Each number is read once and kept, so both comparisons use the same pair even if a block is
    // renumbered meanwhile. With block 9 opened as 70 and block 30 as 65, a placement in block 9
    // is the newer one although its address may be lower.
    const xt_u32 sa = placement_seq(drive, a), sb = placement_seq(drive, b);
    if (sa != sb) return sa > sb;
    return qlm_newer(drive, a.data, b.data, 2) != 0;
}

}  // namespace

mentry get_hot_append_mentry(qlm_mul_drv *drive)
{
    mentry best;
    // All ones is the answer when no CPU has noted a placement, which differs from the zero that
    // marks a single unused slot.
    best.data = ~0ull;
    if (!drive->ua_trim_ap || !tbl(drive)) return best;
    bool have = false;
    for (unsigned c = 0; c < linux_num_online_cpus(); c++) {
        // Read without taking the CPU's slot while its holder may note a
        // placement there: the entry is stored and read whole.
        mentry e;
        e.data = __atomic_load_n(&static_cast<const mentry *>(linux_per_cpu_ptr_to_buf(drive->ua_trim_ap, (int)c))->data,
                                 __ATOMIC_RELAXED);
        // A slot still at zero has not seen a placement and must not take part. `have` makes the
        // first real entry the starting point, so the all-ones preset is not compared as if it
        // were an address.
        if (e.data == 0) continue;
        if (!have || placement_newer(drive, e, best)) {
            best = e;
            have = true;
        }
    }
    return best;
}

void mim_note_hot_placement(qlm_mul_drv *drive, mentry placed)
{
    if (!placed.data || !drive->ua_trim_ap || !tbl(drive)) return;
    // Holding the CPU's slot makes the compare and the store below one step as far as other
    // writers are concerned. An older placement reported late loses the comparison and leaves the
    // slot as it is, so each slot holds the newest placement noted on its CPU.
    mentry *slot = static_cast<mentry *>(linux_get_cpu_ptr_to_die_busy(drive->ua_trim_ap));
    // Only the slot's holder writes it; a trim reads it whole without the slot.
    if (!slot->data || placement_newer(drive, placed, *slot)) __atomic_store_n(&slot->data, placed.data, __ATOMIC_RELAXED);
    linux_put_cpu_ptr(drive->ua_trim_ap);
}

qlm_blk_log *fm_get_smart_log(qlm_mul_drv *drive) { return tbl(drive) ? &tbl(drive)->ps.io_smart_log : nullptr; }

void fm_reset_blk_smart_log(qlm_mul_drv *drive)
{
    mim_mem_id_t *t = tbl(drive);
    if (!t) return;
    // Both halves of the totals go to zero: the running per-CPU counters and the figures kept in
    // the saved table. Clearing one alone would leave part of the old total in the sum of the two.
    // Adds made on other CPUs during the reset may survive it.
    for (auto c : kHostCounters) zero_percpu(t->non_psafe.qlmblk_log.*c, sizeof(xt_u64));
    qlm_atomic64_set(&t->ps.io_smart_log.data_units_rd, 0);
    qlm_atomic64_set(&t->ps.io_smart_log.data_units_wr, 0);
    qlm_atomic64_set(&t->ps.io_smart_log.host_read_cmds, 0);
    qlm_atomic64_set(&t->ps.io_smart_log.host_write_cmds, 0);
}

xt_u64 mim_percpu_sum(qlm_mul_drv *drive, xt_u32 mem_id, size_t member, size_t size)
{
    if (!valid_id(drive, mem_id)) return 0;
    xt_u64 sum = 0;
    for (unsigned c = 0; c < linux_num_online_cpus(); c++) {
        const mim_percpu_param *p = percpu_of(drive, mem_id, (int)c);
        if (!p) return 0;
        const auto *b = reinterpret_cast<const xt_u8 *>(p) + member;
        // `member` is a byte offset into mim_percpu_param and `size` the width of that field.
        // Anything but 4 is read as eight bytes, so a 32-bit counter passed with another size
        // would bring its neighbour into the sum.
        sum += size == 4 ? __atomic_load_n(reinterpret_cast<const xt_u32 *>(b), __ATOMIC_RELAXED)
                         : __atomic_load_n(reinterpret_cast<const xt_u64 *>(b), __ATOMIC_RELAXED);
    }
    return sum;
}

namespace {

// A CPU's copy is added to by its owner while a sum reads it from another
// thread: every access is atomic (relaxed: a sum may miss an add in flight,
// never tear one).
template <typename T>
void add_to(T &f, T n)
{
    __atomic_fetch_add(&f, n, __ATOMIC_RELAXED);
}
template <typename T>
void set_to(T &f, T v)
{
    __atomic_store_n(&f, v, __ATOMIC_RELAXED);
}

template <typename F>
void add_on_this_cpu(qlm_mul_drv *drive, xt_u32 mem_id, F add)
{
    if (!valid_id(drive, mem_id)) return;
    void *pcp = tbl(drive)->percpu_stat[mem_id];
    // A block without allocated counters is skipped, and the figure to be added is dropped. The
    // pointer is tested before the CPU is taken, so each get has its put.
    if (!pcp) return;
    // Pinned between get and put: no other thread adds to this CPU's copy.
    add(*static_cast<mim_percpu_param *>(linux_get_cpu_ptr_to_die_busy(pcp)));
    linux_put_cpu_ptr(pcp);
}

}  // namespace

void mim_add_invalid_lba(qlm_mul_drv *drive, xt_u32 mem_id, xt_u32 n)
{
    add_on_this_cpu(drive, mem_id, [n](mim_percpu_param &p) { add_to(p.invalid_lba_per, n); });
}

void mim_add_released_space(qlm_mul_drv *drive, xt_u32 mem_id, xt_u64 bytes)
{
    add_on_this_cpu(drive, mem_id, [bytes](mim_percpu_param &p) { add_to(p.r_space_per, bytes); });
}

void mim_reset_block_data(qlm_mul_drv *drive, xt_u32 mem_id)
{
    if (!valid_id(drive, mem_id)) return;
    // This clears the total LBA count and c_space only; the invalid count and the released space
    // of the block are kept. Adds from other threads during the loop may land before or after
    // their CPU's copy is cleared.
    for (unsigned c = 0; c < linux_num_online_cpus(); c++) {
        mim_percpu_param *p = percpu_of(drive, mem_id, (int)c);
        if (!p) return;
        set_to(p->total_lba_per, 0u);
        set_to(p->c_space_per, (xt_u64)0);
    }
}

void mim_add_block_data(qlm_mul_drv *drive, xt_u32 mem_id, xt_u32 lbas, xt_u64 bytes)
{
    add_on_this_cpu(drive, mem_id, [lbas, bytes](mim_percpu_param &p) {
        add_to(p.total_lba_per, lbas);
        add_to(p.c_space_per, bytes);
    });
}

void mim_count_app_written(qlm_mul_drv *drive, xt_u64 lbas, xt_u64 bytes)
{
    mim_mem_id_t *t = tbl(drive);
    // Both counters must exist before either is touched, so LBAs and bytes are not counted one
    // without the other.
    if (!t || !t->non_psafe.total_app_lba_per || !t->non_psafe.total_bytes_used_per) return;
    linux_this_cpu_add_xt_64(t->non_psafe.total_app_lba_per, (xt_64)lbas);
    linux_this_cpu_add_xt_64(t->non_psafe.total_bytes_used_per, (xt_64)bytes);
}

void mim_count_host_sectors(qlm_mul_drv *drive, bool write, xt_u64 sectors)
{
    if (!tbl(drive)) return;
    const qlm_percpu_blk_log &l = tbl(drive)->non_psafe.qlmblk_log;
    xt_u64 *pcp = write ? l.data_units_wr : l.data_units_rd;
    if (!pcp) return;
    linux_this_cpu_add_xt_64(pcp, (xt_64)sectors);
}

xt_u64 mim_blk_log_sum(qlm_mul_drv *drive, size_t member)
{
    // `member` is the byte offset of a pointer in qlm_percpu_blk_log, and dividing it by the
    // pointer size gives the index into kHostCounters. With 8-byte pointers offset 16 gives index
    // 2, host_read_cmds, so that list must keep the order of the struct's fields.
    if (!tbl(drive) || member % sizeof(xt_u64 *) || member >= sizeof(qlm_percpu_blk_log)) return 0;
    xt_u64 *pcp = tbl(drive)->non_psafe.qlmblk_log.*kHostCounters[member / sizeof(xt_u64 *)];
    xt_u64 sum = 0;
    for (unsigned c = 0; pcp && c < linux_num_online_cpus(); c++) sum += (xt_u64)linux_per_cpu_read_xt_64(pcp, (int)c);
    return sum;
}

// ---------------------------------------------------------------------------
// Lifecycle.
// ---------------------------------------------------------------------------

namespace {

xt_u32 table_order() { return size2order(static_cast<xt_u32>(sizeof(mim_mem_id_t))); }

xt_u32 dummy_order(xt_u32 s)
{
    // The smallest order whose power of two covers `s`: 5 units give order 3 (8 units), 4 units
    // give order 2, and 0 or 1 give order 0.
    xt_u32 o = 0;
    while ((1u << o) < s) o++;
    return s < 2 ? 0 : o;
}

void free_block_percpu(mim_mem_id_t *t)
{
    for (auto &p : t->percpu_stat) free_percpu(p);
}

// The six per-CPU counters of every block, zeroed on every CPU.
qlmError alloc_block_percpu(qlm_mul_drv *drive)
{
    mim_mem_id_t *t = tbl(drive);
    const xt_u32 n = mim_mem_id_count(drive);
    for (xt_u32 i = 0; i < n; i++) {
        // Counters left from an earlier format are reused and only zeroed, so a repeated format
        // does not leak them. When memory runs out the blocks done so far keep theirs;
        // free_block_percpu releases them with the table, skipping the empty slots.
        if (!t->percpu_stat[i]) t->percpu_stat[i] = linux_alloc_percpu(sizeof(mim_percpu_param), 8);
        if (!t->percpu_stat[i]) return ERROR_MALLOC;
        zero_percpu(t->percpu_stat[i], sizeof(mim_percpu_param));
    }
    return NO_ERROR;
}

}  // namespace

qlmError mim_multidrive_init(qlm_mul_drv *drive)
{
    const xt_u8 dev = dev_of(drive);
    if (drive->num_block > MIM_MAX_NUM_BLOCK) {
        rvn_log(dev, BLK_MIM, PL_ERR, "%s: num_block %u above %u\n", "mim_multidrive_init", drive->num_block,
                MIM_MAX_NUM_BLOCK);
        return QLM_BLK_ASSERT(drive, ASSERT_ID);
    }
    // A one-shot trigger: it is cleared before the assert is raised, so the next start-up of the
    // drive gets past this point.
    if (drive->assert_pt == 2) {
        rvn_log(dev, BLK_MIM, PL_ERR, "%s: trigger assert, index: %d, in base 16: 0x%x\n", "blk_ftl_assert_pt", 2, 2);
        drive->assert_pt = 0;
        return QLM_BLK_ASSERT(drive, ASSERT_ID);
    }
    if (!drive->mp_mgr) return ERROR_MALLOC;
    const xt_u32 order = table_order();
    auto *t = static_cast<mim_mem_id_t *>(qlm_mp_size_get(drive->mp_mgr, static_cast<xt_u32>(sizeof(mim_mem_id_t))));
    if (!t) return ERROR_MALLOC;
    const xt_u32 s = rvn_get_blk0_page_data_unit(dev);
    rvn_log(dev, BLK_MIM, PL_ACT, "sizeof mim_mem_id_t %lu not psafe %lu master %lu gpmem_id %p size %d\n",
            (unsigned long)sizeof(mim_mem_id_t), (unsigned long)sizeof(mim_mem_id_not_psafe_t),
            (unsigned long)sizeof(master_map_t), static_cast<void *>(t), (int)(1u << order));
    rvn_log(dev, BLK_MIM, PL_ACT, "%s sblk0 size=%xh in 4kB tot ds=%llxh master table size=%llxh param=%llxh\n",
            "mim_multidrive_init", s, (unsigned long long)sizeof(mim_mem_id_t), (unsigned long long)MIM_PSAFE_BYTES,
            (unsigned long long)(sizeof(mim_param_t) * MIM_MAX_MEM_ID));
    // Everything starts at zero, so the release can tell what was taken from what was not. The
    // table is attached to the drive right after this, before the other allocations, so that a
    // failure below still leaves it reachable for the release.
    qlm_memset(t, 0, sizeof(*t));
    drive->gpmem_id = t;
    // The result is kept and judged at the very end. Returning here would leave the locks and the
    // wait queue uninitialised, although release_table destroys them whenever a table is attached.
    const qlmError mrc = fm_master_record_init(drive);
    mim_mem_id_not_psafe_t &np = t->non_psafe;
    np.total_app_lba_per = linux_alloc_percpu(sizeof(xt_u64), 8);
    np.total_bytes_used_per = linux_alloc_percpu(sizeof(xt_u64), 8);
    np.hot_rd = linux_alloc_percpu(sizeof(xt_32) * MIM_MAX_MEM_ID, 8);
    bool log_taken = true;
    for (auto c : kHostCounters) {
        np.qlmblk_log.*c = static_cast<xt_u64 *>(linux_alloc_percpu(sizeof(xt_u64), 8));
        // The flag collects the outcome over all counters without leaving the loop, so each
        // pointer ends either valid or null.
        log_taken = log_taken && np.qlmblk_log.*c;
    }
    t->ps.state = MIM_0_INIT;
    np.dummy_order = dummy_order(s);
    np.pdummy_data = qlm_mp_pages_get(drive->mp_mgr, np.dummy_order);
    __linux_mutex_init(&np.gseal_lock);
    __linux_mutex_init(&np.mim_state_lock);
    __linux_mutex_init(&np.seq_save_lock);
    np.saved_seq = static_cast<xt_u32 *>(qlm_malloc(MIM_MAX_MEM_ID * sizeof(xt_u32)));
    // Zero means that no block's number is known to be on media, so the first non-zero number
    // asked for in normal state makes mim_keep_sequence_saved write the table.
    if (np.saved_seq) qlm_memset(np.saved_seq, 0, MIM_MAX_MEM_ID * sizeof(xt_u32));
    __linux_spin_lock_init(&np.open_sequence_lock);
    __linux_spin_lock_init(&np.open_fifo_lock);
    linux_init_waitqueue_head(&np.mem_id_mgr_thread_wait);
    rvn_log(dev, BLK_MIM, PL_ACT, "dummy buf order %u\n", np.dummy_order);
    if (mrc != NO_ERROR || !np.total_app_lba_per || !np.total_bytes_used_per || !np.hot_rd || !log_taken ||
        !np.pdummy_data || !np.saved_seq)
        return ERROR_MALLOC;  // the stop frees what was taken
    return NO_ERROR;
}

qlmError mim_update_mem_id_parameter(qlm_mul_drv *drive)
{
    mim_mem_id_t *t = tbl(drive);
    if (!t) return ERROR_INVALID_PARAM;
    xt_u32 blocks = 0, pages = 0;
    blk_ftl_get_sblock_pg_num(dev_of(drive), &blocks, &pages);
    t->ps.total_user_mem_id = blocks;
    t->ps.pages_per_block = pages;
    rvn_log(dev_of(drive), BLK_MIM, PL_ACT, "%s total_user_mem_id: %d pages_per_block: %d\n",
            "mim_update_mem_id_parameter", (int)blocks, (int)pages);
    if (drive->fast_cycle_mode) t->ps.total_user_mem_id = MIM_FAST_CYCLE_USER_BLOCKS;
    // Whole-number division gives how many blocks of the reported page count fit in the drive's
    // own: 4,096 over 1,024 pages gives 4, so the default size is divided by 4. If the page count
    // is zero or larger than the drive's, the ratio is 0 and the default size stays, which avoids
    // dividing by zero.
    const xt_u32 ratio = pages ? drive->pages_per_blk / pages : 0;
    t->ps.user_mem_id_size = ratio ? drive->default_mem_id_size / ratio : drive->default_mem_id_size;
    if (drive->fast_cycle_mode) return NO_ERROR;
    const xt_u32 n = t->ps.total_user_mem_id;
    const bool ok = n >= drive->num_block ? n > 401 : n > 14;
    if (ok) return NO_ERROR;
    rvn_log(dev_of(drive), BLK_MIM, PL_ERR, "%s: total_user_mem_id %d num_block %d too few\n",
            "mim_update_mem_id_parameter", (int)n, (int)drive->num_block);
    return QLM_BLK_ASSERT(drive, ASSERT_ID);
}

void mim_fifo_init(qlm_mul_drv *drive, xt_u32 is_factory_init)
{
    mim_mem_id_t *t = tbl(drive);
    if (!t) return;
    for (xt_u32 s = 0; s < MIM_STREAM_NUM; s++) {
        FIFO &run = t->non_psafe.open_blk_fifo[s];
        fifo_reset(&run, t->non_psafe.open_blk_fifo_array[s], MIM_OPEN_BLK_FIFO_SIZE);
        FIFO saved = get_fifo(t, s);
        if (is_factory_init) {
            // A saved stream FIFO has one slot, open_fifo_array[s]. Its head is written back to
            // the table because fifo_reset worked on the aligned copy.
            fifo_reset(&saved, &t->ps.open_fifo_array[s], 1);
            put_fifo(t, s, saved);
            continue;
        }
        // A loaded table keeps counts and positions; only the storage moves.
        saved.m_array = &t->ps.open_fifo_array[s];
        if (saved.m_size != 1) saved.m_size = 1;
        put_fifo(t, s, saved);
        // The run-time FIFO is rebuilt from the saved one, as it is not stored. If block 37 was
        // open in the stream, the run-time ring starts with 37 in slot 0, a count of 1 and the
        // next free slot at 1.
        if (saved.m_cnt) {
            run.m_array[0] = t->ps.open_fifo_array[s];
            run.m_cnt = 1;
            run.m_to = 1;
        }
    }
    master_map_t *m = drive->gmap.pmaster;
    // Without a master record only the stream FIFOs are set up; the seal-pending ones live in that
    // record.
    if (!m) return;
    FIFO hot, cold;
    qlm_memcpy(&hot, &m->seal_pending_hot_fifo, sizeof(hot));
    qlm_memcpy(&cold, &m->seal_pending_cold_fifo, sizeof(cold));
    if (is_factory_init) {
        fifo_reset(&cold, m->seal_pending_cold_fifo_array, MASTER_SEAL_PENDING_COLD);
        fifo_reset(&hot, m->seal_pending_hot_fifo_array, MASTER_SEAL_PENDING_HOT);
    } else {
        // A loaded record keeps its counts and positions; a head that does
        // not fit its array is taken as empty rather than read past it.
        const auto relink = [](FIFO &f, xt_u32 *array, xt_u32 size) {
            // The stored size has to match and the count and positions have to fit before the head
            // is used: with an array of N entries, m_from equal to N would already point past its
            // end. The array pointer is replaced in either case, since a stored one belongs to an
            // earlier run's memory.
            if (f.m_size != size || f.m_cnt > size || f.m_from >= size || f.m_to >= size) fifo_reset(&f, array, size);
            f.m_array = array;
        };
        relink(cold, m->seal_pending_cold_fifo_array, MASTER_SEAL_PENDING_COLD);
        relink(hot, m->seal_pending_hot_fifo_array, MASTER_SEAL_PENDING_HOT);
    }
    qlm_memcpy(&m->seal_pending_hot_fifo, &hot, sizeof(hot));
    qlm_memcpy(&m->seal_pending_cold_fifo, &cold, sizeof(cold));
}

qlmError mim_factory_init(qlm_mul_drv *drive)
{
    mim_mem_id_t *t = tbl(drive);
    if (!t) return ERROR_INVALID_PARAM;
    const xt_u8 dev = dev_of(drive);
    qlm_gmap &g = drive->gmap;
    const xt_u32 master = g.master_mem_id;
    const bool master_ok = valid_id(drive, master);
    // Taken now because param_nps is wiped below. It is where the next copy goes in the current
    // master area, and the secure erase path puts it back.
    const xt_u32 master_ap = master_ok ? (xt_u32)qlm_atomic_read(&t->param_nps[master].append_point) : 0;
    // The secure erase keeps the drive's settings and totals across the format.
    auto *pu = static_cast<xt_u8 *>(qlm_malloc(sizeof(t->ps.pu_res)));
    auto *ns = static_cast<xt_u8 *>(qlm_malloc(sizeof(t->ps.ns_recover)));
    if (!pu || !ns) {
        // One of the two may have been obtained while the other failed, so both are released. The
        // table has not been changed yet at this point, so this failure leaves the drive's
        // settings as they were.
        qlm_free(pu);
        qlm_free(ns);
        rvn_log(dev, BLK_MIM, PL_ERR, "%s: no memory to keep the settings\n", "mim_factory_init");
        return ERROR_MALLOC;
    }
    // The master record says whether a secure erase formats the drive (the
    // erase clears it once the drive runs again).
    const bool se = g.pmaster && g.pmaster->se_in_progress != 0;
    xt_u32 fmap = 0;
    xt_32 sector = 0;
    xt_u64 atomic_wr = 0;
    qlm_blk_log smart{};
    if (se) {
        // A size waiting to be applied wins over the one in the table. Outside a secure erase fmap
        // stays 0, which further down means that the table gets the value 1.
        fmap = drive->pending_fmap_size ? drive->pending_fmap_size : t->ps.fmap_size;
        sector = t->ps.sector_size;
        atomic_wr = t->ps.enable[0] & 1;
        qlm_memcpy(pu, t->ps.pu_res, sizeof(t->ps.pu_res));
        qlm_memcpy(ns, t->ps.ns_recover, sizeof(t->ps.ns_recover));
        smart = t->ps.io_smart_log;
    }
    // The whole power-safe part is wiped, totals included, so anything that must outlive the
    // format has to be copied out above, and the drive parameters have to be worked out again
    // below.
    qlm_memset(&t->ps, 0, sizeof(t->ps));
    qlm_memset(t->param_nps, 0, sizeof(t->param_nps));
    qlmError rc = mim_update_mem_id_parameter(drive);
    if (rc == NO_ERROR) {
        mim_fifo_init(drive, 1);
        const qlmError areas = fm_init_system_mem_id(drive);
        // User blocks start at 2, behind the two master-table areas.
        t->ps.cur_virgin_mem_id = 2;
        qlm_atomic_set(&t->ps.total_free_mem_id, (xt_32)t->ps.total_user_mem_id);
        t->ps.stream_sel = 1;
        qlm_atomic_set(&t->non_psafe.total_retire_block, blk_ftl_total_retired_blk(dev));
        linux_mutex_lock(&t->non_psafe.mim_state_lock);
        // All entries of the array are covered, not only the ids this drive uses, so the unused
        // tail has a defined state as well.
        for (auto &p : t->ps.param) p.state = MIM_INVALID_MEM_ID;
        linux_mutex_unlock(&t->non_psafe.mim_state_lock);
        for (auto &n : t->param_nps) {
            qlm_atomic_set(&n.append_point, 0);
            qlm_atomic_set(&n.commited_wr_count, 0);
            n.sys_buf_idx = ~0u;
        }
        // An error from the master-table areas takes precedence, and the counters are then not
        // allocated at all.
        rc = areas != NO_ERROR ? areas : alloc_block_percpu(drive);
    }
    if (rc == NO_ERROR) {
        // The id is stamped after the steps above have succeeded, so a format that failed there
        // leaves a table with id 0.
        t->ps.id = MIM_G_MEM_ID;
        t->ps.time_stamp = MIM_FACTORY_TIME_STAMP;
        if (se) {
            t->ps.sector_size = sector;
            t->ps.enable[0] = atomic_wr;
            qlm_memcpy(t->ps.pu_res, pu, sizeof(t->ps.pu_res));
            qlm_memcpy(t->ps.ns_recover, ns, sizeof(t->ps.ns_recover));
            t->ps.io_smart_log = smart;
            if (master_ok) {
                // Both positions are put back to the same value, meaning that nothing is in flight
                // and the next copy goes behind those already written. Left at zero, the appends
                // would start again at pages that already hold data.
                qlm_atomic_set(&t->param_nps[master].append_point, (xt_32)master_ap);
                qlm_atomic_set(&t->param_nps[master].commited_wr_count, (xt_32)master_ap);
            }
            qlm_retrieve_log(drive, 0);
        } else {
            t->ps.enable[0] = drive->atomic_write & 1;
            // The areas are 0 and 1, so 2 names neither of them when fm_allocate_system_mem_id
            // picks one for a new drive. The secure erase path does not come here and keeps its
            // current area.
            g.master_mem_id = 2;
            rc = fm_allocate_system_mem_id(drive, MASTER_MEM_ID_NEW);
        }
    }
    qlm_free(pu);
    qlm_free(ns);
    if (rc != NO_ERROR) return rc;
    t->non_psafe.is_mim_init_done = 1;
    t->ps.current_open_mem_id_sequence_number = 0;
    // Reservations made under the old numbering are dropped together with the counter reset. One
    // that was kept would become usable again as soon as the new counter passed it, far behind
    // blocks opened meanwhile.
    qlm_memset(t->non_psafe.reserved_seq, 0, sizeof t->non_psafe.reserved_seq);
    t->ps.state = MIM_1_IDLE;
    if (qlm_se_running(drive) && blk_ftl_init_maplog(drive) != NO_ERROR)
        rvn_log(QLM_NO_DRIVE, BLK_SYS, PL_ERR, "%s: NOT enough mem for log\n", "mim_factory_init");
    // Zero means that no size was carried over. The drive's own size is taken if it is 512 or
    // 4,096, and any other value falls back to 512.
    if (t->ps.sector_size == 0) {
        const xt_u32 ss = get_sector_size(drive);
        t->ps.sector_size = (ss == 512 || ss == 4096) ? (xt_32)ss : 512;
    }
    if (fmap) {
        t->ps.fmap_size = fmap;
        // Whole: the error handler's migration pacing reads it while a
        // secure erase starts the drive again.
        __atomic_store_n(&drive->fmap_size, fmap, __ATOMIC_RELAXED);
        // The ratio is stored only for a size other than 1; for 1 it keeps the zero left by the
        // wipe.
        if (fmap != 1) t->ps.flex_map_ratio = drive->mpage_pool_ratio;
    } else {
        t->ps.fmap_size = 1;
    }
    rvn_log(dev, BLK_MIM, PL_ACT, "%s gpmem_id sec size %d\n", "mim_factory_init", (int)t->ps.sector_size);
    return NO_ERROR;
}

// ---------------------------------------------------------------------------
// Prints.
// ---------------------------------------------------------------------------

void mem_id_open_map_log_print(qlm_mul_drv *, xt_u32) {}

void mem_id_mgm_print(qlm_mul_drv *drive)
{
    const xt_u8 dev = dev_of(drive);
    mim_mem_id_t *t = tbl(drive);
    if (!t || !drive->gmap.pl2p_orvel) {
        rvn_log(dev, BLK_MIM, PL_ACT, "gpmem_id or gmap pointer is not allocated yet\n");
        return;
    }
    rvn_log(dev, BLK_MIM, PL_ACT, "current sequence number %d\n", (int)t->ps.current_open_mem_id_sequence_number);
    rvn_log(dev, BLK_MIM, PL_ACT, "wr cmd pending %d\n", (int)qlm_atomic_read(&drive->gmap.total_wr_cmd_pending));
    rvn_log(dev, BLK_MIM, PL_ACT, "%s: lba per drive %x\n", "mem_id_mgm_print", (unsigned)drive->gmap.lba_per_drive);
    rvn_log(dev, BLK_MIM, PL_ACT, "mgm: state %d\n", (int)t->ps.state);
    rvn_log(dev, BLK_MIM, PL_ACT, "mgm: total_mem_id %d\n", (int)t->ps.total_user_mem_id);
    rvn_log(dev, BLK_MIM, PL_ACT, "mgm: cur_virgin_mem_id %d\n", (int)t->ps.cur_virgin_mem_id);
    rvn_log(dev, BLK_MIM, PL_ACT, "mgm: total_free_mem_id %d retire blk %u\n",
            (int)qlm_atomic_read(&t->ps.total_free_mem_id), (unsigned)qlm_atomic_read(&t->non_psafe.total_retire_block));
    rvn_log(dev, BLK_MIM, PL_ACT, "mgm: stream_sel %d\n", (int)t->ps.stream_sel);
    rvn_log(dev, BLK_MIM, PL_ACT, "mgm: sleep counter %d\n", (int)t->ps.mim_put_to_sleep_counter);
    if (const master_map_t *m = drive->gmap.pmaster) {
        const auto first_state = [&](const FIFO &f, xt_u32 &blk) {
            // The block id comes from a stored record, so it is checked before it indexes the
            // table; an id out of range prints as state -1. Callers test for a filled FIFO with
            // storage first, since the slot is read without a check.
            blk = f.m_array[f.m_from];
            return valid_id(drive, blk) ? (int)t->ps.param[blk].state : -1;
        };
        FIFO f;
        xt_u32 blk = 0;
        qlm_memcpy(&f, &m->seal_pending_cold_fifo, sizeof(f));
        if (f.m_cnt && f.m_array) {
            const int st = first_state(f, blk);
            rvn_log(dev, BLK_MIM, PL_ACT, "cold seal pending %d, state %d\n", (int)blk, st);
        }
        qlm_memcpy(&f, &m->seal_pending_hot_fifo, sizeof(f));
        if (f.m_cnt && f.m_array) {
            const int st = first_state(f, blk);
            rvn_log(dev, BLK_MIM, PL_ACT, "hot seal pending %d state %d\n\n", (int)blk, st);
        }
    }
    const xt_u32 n = mim_mem_id_count(drive);
    for (xt_u32 i = 0; i < n; i++) {
        const mim_param_t &p = t->ps.param[i];
        const mim_param_not_power_safe_t &q = t->param_nps[i];
        const bool used = p.open_sequence_number || p.state;
        // While a block is open its figures are spread over the per-CPU counters and have to be
        // summed; afterwards they are read from the block's records. The range test relies on the
        // three open user states being consecutive values.
        const bool open = p.state >= MIM_OPEN_HOT_MEM_ID && p.state <= MIM_OPEN_WL_MEM_ID;
        const xt_u64 c_space = open ? mim_percpu_sum(drive, i, offsetof(mim_percpu_param, c_space_per), 8)
                                    : (xt_u64)qlm_atomic64_read(&q.c_space);
        const xt_u64 r_space =
            open ? mim_percpu_sum(drive, i, offsetof(mim_percpu_param, r_space_per), 8) : (xt_u64)p.r_space;
        const xt_u64 tot = open ? mim_percpu_sum(drive, i, offsetof(mim_percpu_param, total_lba_per), 4)
                                : (xt_u64)qlm_atomic_read(&q.blk_total_lba);
        const xt_u64 inv =
            open ? mim_percpu_sum(drive, i, offsetof(mim_percpu_param, invalid_lba_per), 4) : (xt_u64)p.invalid_lba;
        rvn_log(dev, BLK_MIM, used ? PL_ACT : PL_LOG,
                "sb %4u: stream %u seal state %2u, state %2u, c_space %9lxh, r_space %9lxh, sn %xh, init_sn %xh, "
                "tot_lba=%xh, invalid_lba=%xh trim_lba=%xh append %xh committed %xh, size = %xh eh_pad %x, "
                "avail_space: 0x%x, sys_real_move_num: %d\n",
                i, (unsigned)p.stream, (unsigned)qlm_atomic_read(&q.seal), (unsigned)p.state, (unsigned long)c_space,
                (unsigned long)r_space, p.open_sequence_number, i < MIM_INIT_SEQ_SLOTS ? t->ps.init_seq[i] : 0u,
                (unsigned)tot, (unsigned)inv, (unsigned)qlm_atomic_read(&q.trim_lba),
                (unsigned)qlm_atomic_read(&q.append_point), (unsigned)qlm_atomic_read(&q.commited_wr_count),
                (unsigned)qlm_atomic_read(&q.size), q.num_padded_4K, (unsigned)qlm_atomic_read(&q.avail_space),
                (int)qlm_atomic_read(&q.sys_real_move_num));
        // The device layer is asked about user blocks in use whose seal is not finished. Blocks 0
        // and 1 and system-stream blocks are left out, the same limits as in
        // get_last_b2n_lead_pba.
        if (used && i > 1 && p.stream <= MIM_WL_HOT_STREAM && qlm_atomic_read(&q.seal) != SEAL_DONE) {
            xt_u32 b2n = 0;
            const xt_u64 lead = next_unit_lead(dev, i, &b2n);
            rvn_log(dev, BLK_MIM, PL_ACT, "sbid: %d, total_b2n: %d, last_lead_pba: 0x%llx\n", (int)i, (int)b2n,
                    (unsigned long long)lead);
            if (p.stream == MIM_HOT_STREAM0) {
                const mentry ap = get_hot_append_mentry(drive);
                rvn_log(dev, BLK_MIM, PL_ACT, "hot stream append mentry: <0x%llx, %d, %d>\n",
                        (unsigned long long)ap.data, (int)ap.ep_idx, (int)ap.ccp_off);
            }
        }
    }
    rvn_log(dev, BLK_MIM, PL_ACT, "qlm_mdrv->crrash_loc %d\n", (int)drive->crrash_loc);
    for (xt_u32 s = 0; s < MIM_STREAM_NUM; s++) {
        const xt_u32 b = get_open_sblock(drive, s);
        if (b == MIM_NONE) rvn_log(dev, BLK_MIM, PL_ACT, "stream %d empty\n", (int)s);
        else rvn_log(dev, BLK_MIM, PL_ACT, "stream %d, mem_id %d\n", (int)s, (int)b);
    }
}

xt_u32 mim_print_mem_id_parameter(qlm_mul_drv *drive, mim_mem_id_t *table)
{
    // The count is returned even when no table is given, so the call also serves to learn the
    // number of entries.
    const xt_u32 n = mim_mem_id_count(drive);
    if (!table) return n;
    const xt_u8 dev = dev_of(drive);
    rvn_log(dev, BLK_MIM, PL_ACT, "%s total user mem_id %d gpmem_id->user_mem_id_size %x pages_per_block %d total_mem_id %d\n",
            "mim_print_mem_id_parameter", (int)table->ps.total_user_mem_id, table->ps.user_mem_id_size,
            (int)table->ps.pages_per_block, (int)n);
    for (xt_u32 i = 0; i < n; i++) {
        const mim_param_t &p = table->ps.param[i];
        const mim_param_not_power_safe_t &q = table->param_nps[i];
        rvn_log(dev, BLK_MIM, PL_LOG,
                "mim mem_id %d, append %x committed %x, stream %d seal state %d, state %d, free space %x, size %x, "
                "sequence number %d\n",
                (int)i, (unsigned)qlm_atomic_read(&q.append_point), (unsigned)qlm_atomic_read(&q.commited_wr_count),
                (int)p.stream, (int)qlm_atomic_read(&q.seal), (int)p.state, (unsigned)qlm_atomic_read(&q.free_space),
                (unsigned)qlm_atomic_read(&q.size), (int)p.open_sequence_number);
    }
    return n;
}

// ---------------------------------------------------------------------------
// Orderly stop.
// ---------------------------------------------------------------------------

namespace {

void release_table(qlm_mul_drv *drive)
{
    // With no table attached there is nothing to do, so a second release returns here at once.
    mim_mem_id_t *t = tbl(drive);
    if (!t) return;
    mim_mem_id_not_psafe_t &np = t->non_psafe;
    free_percpu(np.total_bytes_used_per);
    free_percpu(np.total_app_lba_per);
    free_percpu(np.hot_rd);
    for (auto c : kHostCounters) {
        // free_percpu takes a void pointer by reference and these members are typed, so a local
        // copy is passed and the member has to be cleared by hand on the next lines.
        void *pcp = np.qlmblk_log.*c;
        free_percpu(pcp);
        np.qlmblk_log.*c = nullptr;
    }
    linux_mutex_destroy(&np.gseal_lock);
    linux_mutex_destroy(&np.mim_state_lock);
    linux_mutex_destroy(&np.seq_save_lock);
    qlm_mfree(np.saved_seq);
    np.saved_seq = nullptr;
    if (np.pdummy_data) qlm_mp_mem_put(np.pdummy_data);
    np.pdummy_data = nullptr;
    if (qlm_se_running(drive))
        for (xt_u32 s = 0; s < 3; s++) qlm_mlog_release(drive, s);
    // The per-block counter pointers are kept inside the table, so they have to be freed before
    // the table's memory goes back to the pool.
    free_block_percpu(t);
    linux_destroy_waitqueue_head(&np.mem_id_mgr_thread_wait);
    qlm_mp_mem_put(t);
    drive->gpmem_id = nullptr;
    fm_master_record_release(drive);
}

}  // namespace

void mim_release_table(qlm_mul_drv *drive) { release_table(drive); }

qlmError mim_stop_mem_id_mgr(qlm_mul_drv *drive)
{
    const xt_u8 dev = dev_of(drive);
    // Both pointers are cleared near the end of the stop, so a second call on the same drive ends
    // here instead of tearing things down twice.
    if (!drive->gc || !drive->wl) return ERROR_INVALID_PARAM;
    xt_u64 t0 = qlm_gettimeus();
    // Only ERROR_ASSERT breaks off the stop, here and after the map-page stop; other results are
    // ignored. Leaving at either place means that nothing below has been freed, and the table
    // stays attached to the drive.
    if (gc_stop_gc_thread(drive) == ERROR_ASSERT) return ERROR_ASSERT;
    rvn_log(dev, BLK_MIM, PL_ACT, "gc exit Total_time: %llu\n", (unsigned long long)(qlm_gettimeus() - t0));
    t0 = qlm_gettimeus();
    if (mpage_stop(drive) == ERROR_ASSERT) return ERROR_ASSERT;
    rvn_log(dev, BLK_MIM, PL_ACT, "Mpage flush Total_time: %llu\n", (unsigned long long)(qlm_gettimeus() - t0));
    if (!qlm_drive_frozen(drive) && drive->priv_thrds) {
        qlm_blk_ftl_thread *m = &drive->priv_thrds->thread_array[QLM_PRIV_THREAD_SLOT_META_DATA];
        if (m->thread) {
            // The wake-up gets a sleeping thread to look at the stop request, and kthread_stop
            // waits until it has ended. The pointer is cleared afterwards so that no later stop or
            // wake-up uses a thread that is gone.
            linux_wake_up_interruptible(&m->wait);
            (void)linux_kthread_stop(m->thread);
            m->thread = nullptr;
            wait_record_stopped(m);
        }
        rvn_log(dev, BLK_MIM, PL_ACT, "%s: Finish meta_data_thread\n", "mim_stop_mem_id_mgr");
    }
    unsigned long f;
    linux_spin_lock_irqsave(&drive->wl_gc_spin_lock, &f);
    // Cleared under its lock, so code that tests the flag while holding wl_gc_spin_lock sees it
    // either before or after this step, not in the middle of its own work.
    drive->wl_gc_ready_flag = 0;
    linux_spin_unlock_irqrestore(&drive->wl_gc_spin_lock, f);
    // The state is printed while the table and the map are still in place; further down the
    // pointers this print needs are released.
    mem_id_mgm_print(drive);
    rvn_log(dev, BLK_MIM, PL_ACT, "%s: Finish mem_id_mgm_print\n", "mim_stop_mem_id_mgr");
    blk_ftl_mt_flush_exit(drive);
    qlm_prefetch_exit(drive);
    fm_stop_flat_map(drive);
    mpage_gsd_free_all_memory(drive);
    free_fast_recovery(drive);
    rvn_log(dev, BLK_MIM, PL_LOG, "free last tables\n");
    gc_free_engines(drive);
    drive->gc = nullptr;
    drive->wl = nullptr;
    // The table goes after the flush, prefetch, map and garbage collection parts have been shut
    // down, because they work with its records. Moving the release up would leave them with a null
    // or freed table.
    release_table(drive);
    free_early_l2p(drive);
    return NO_ERROR;
}
