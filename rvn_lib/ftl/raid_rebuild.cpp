// RAID rebuild of failed reads: the request ring, the state machine the
// scheduler steps, the member reads of each plane, the parity-buffer read and
// the completion of the rebuilt command; plus the strip queries.
#include "raid_rebuild.h"

#include <cstring>

#include "address.h"
#include "diagnosis.h"
#include "error_handling.h"
#include "ftl_assert.h"
#include "grown_bad.h"
#include "log.h"
#include "pf_protection.h"
#include "qlm_linux_funcs.h"
#include "read.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "sblock_layout.h"
#include "support_dump.h"

namespace {

// Least time between two prints that share one timestamp, enforced by rate_ok. The task runs over
// and over while a request waits, so without it the state line and the refused-read line would
// fill the log.
constexpr xt_u32 RRB_PRINT_GAP_MS = 10000;

block_ctrl *bcp_of(raid_rebuild_mgr *rrp) { return rrp->ccp->blk_ctrl; }
const blk_geom *geo_of(raid_rebuild_mgr *rrp) { return &rrp->ccp->blk_ctrl->geo; }

// Reads the scheduler's millisecond counter, or 0 when there is no scheduler. Callers only
// subtract two of these values as unsigned numbers, so a wrap of the counter does not upset them.
xt_u32 now_ms(rvn_controller *ccp)
{
    return ccp->scheduler ? __atomic_load_n(&ccp->scheduler->time_1ms, __ATOMIC_RELAXED) : 0;
}

// Either flag alone counts as removal. raid_rebuild_task uses this to cut a running rebuild short,
// and rrb_finish uses it to turn any result into ERROR_DEVICE_GONE.
bool drive_removed(rvn_controller *ccp)
{
    return qlm_atomic_read(&ccp->surprising_remove) || qlm_atomic_read(&ccp->probe_sr);
}

// Takes no lock and does not look at count or active, so with an empty ring it still returns a
// slot. Use active_head first when the ring may be empty.
raid_ctx *head_of(raid_rebuild_mgr *rrp) { return &rrp->rrb_ctx[rrp->cur_active % RRB_RING_SIZE]; }

// The head request when one is active, else null. The ring's indices, its
// count and the active marks change under rrb_lock; a request is marked
// active under it once its fields are written, so what the lock shows
// active is whole.
raid_ctx *active_head(raid_rebuild_mgr *rrp)
{
    unsigned long flags;
    linux_spin_lock_irqsave(&rrp->rrb_lock, &flags);
    // The count is tested as well as the mark, because a reserved slot raises count before
    // active_raid_ctx marks it. Null therefore means either an empty ring or a head that is still
    // being filled in.
    raid_ctx *h = rrp->count > 0 && head_of(rrp)->active ? head_of(rrp) : nullptr;
    linux_spin_unlock_irqrestore(&rrp->rrb_lock, flags);
    return h;
}


// The head's command, read under rrb_lock (a read completion asks while
// the scheduler moves the head on under it). `active_only`: null unless the
// head is an active request, for the read completions and the error
// handling beside the scheduler that releases the head and the completion
// that fills the next request (a request queued but not yet active names no
// command yet).
rvn_app_cmd_new *head_cmd_of(raid_rebuild_mgr *rrp, bool active_only)
{
    unsigned long flags;
    linux_spin_lock_irqsave(&rrp->rrb_lock, &flags);
    const raid_ctx *h = head_of(rrp);
    const bool named = !active_only || (rrp->count > 0 && h->active);
    // The queue and slot numbers are copied out under the lock and the command is looked up after
    // it is dropped. The lookup then works on one consistent pair even if the head moves on
    // meanwhile.
    const xt_u32 qid = (xt_u32)h->qid;
    const xt_u16 slot = h->slot;
    linux_spin_unlock_irqrestore(&rrp->rrb_lock, flags);
    return named ? fm_app_cmd(rrp->ccp, qid, slot) : nullptr;
}

// For code that already knows the head is active, such as the state machine's steps. On a cleared,
// unfilled head it would look up queue 0, slot 0, so completions and error handling use
// active_head_cmd instead.
rvn_app_cmd_new *head_cmd(raid_rebuild_mgr *rrp) { return head_cmd_of(rrp, false); }
rvn_app_cmd_new *active_head_cmd(raid_rebuild_mgr *rrp) { return head_cmd_of(rrp, true); }

// First plane of the software die of pba: on NAND type 5 a software die is
// one half of the physical die's planes, selected by the remap-die bit.
xt_u32 plane_base(const blk_geom *g, xt_u64 pba) { return addr_remap_die(g, pba) * g->cf->num_sw_pl; }

// Puts plane pl into pba and leaves the other fields alone. On NAND type 5 the number is split
// between the plane field and the remap-die field: with num_sw_pl 2, plane 3 becomes software
// plane 1 (3 % 2) on remap die 1 (3 / 2). On other types pl goes straight into the plane field.
xt_u64 with_plane(const blk_geom *g, xt_u64 pba, xt_u32 pl)
{
    const qlm_board_nand_type *cf = g->cf;
    const xt_u32 sw_pl = cf->nand_type == 5 ? pl % cf->num_sw_pl : pl;
    pba &= ~((xt_u64)cf->sw_mask_pl << cf->hw_off_pl);
    pba |= ((xt_u64)sw_pl & cf->sw_mask_pl) << cf->hw_off_pl;
    if (cf->nand_type == 5) {
        pba &= ~((xt_u64)cf->sw_mask_remap_die << cf->sw_off_remap_die);
        pba |= ((xt_u64)(pl / cf->num_sw_pl) & cf->sw_mask_remap_die) << cf->sw_off_remap_die;
    }
    return pba;
}

// Member i of pba's strip: the same page, plane and offset on die 32g + i.
xt_u64 member_pba(const blk_geom *g, xt_u64 pba, xt_u32 i)
{
    const xt_u32 sh = g->cf->sw_off_ch;
    // The five bits from sw_off_ch up are replaced as one number, so i = 5 gives the sixth die
    // position of the same group whatever die pba named. The bits above, which hold the group, are
    // kept.
    return (pba & ~(31ULL << sh)) | ((xt_u64)(i & 31) << sh);
}

// One bit per plane of the die, limited to four planes. A set bit is a plane to leave out: mask
// 0x2 means that plane 1 is skipped by the strip queries and by the member reads.
xt_u8 die_mask(raid_rebuild_mgr *rrp, xt_u64 pba) { return (xt_u8)(get_vbd_pl_mask(bcp_of(rrp), pba) & 0xF); }

// Returns true, and restarts the gap, when a print is due. A stored 0 means nothing was printed
// yet, which is why a clock reading of 0 is stored as 1. The unsigned difference survives a wrap:
// from 0xFFFFFF00 to 0x100 is 0x200, or 512 ms, so that print is still held back.
bool rate_ok(xt_u32 *last, xt_u32 now)
{
    if (*last && now - *last < RRB_PRINT_GAP_MS)
        return false;
    *last = now ? now : 1;
    return true;
}

}  // namespace

// Requests queued: the read completions add them under rrb_lock while the
// scheduler works on the head.
xt_32 rrb_queued(raid_rebuild_mgr *rrp)
{
    unsigned long flags;
    linux_spin_lock_irqsave(&rrp->rrb_lock, &flags);
    const xt_32 n = rrp->count;
    linux_spin_unlock_irqrestore(&rrp->rrb_lock, flags);
    return n;
}

// ---------------------------------------------------------------------------
// Ring
// ---------------------------------------------------------------------------

void init_raid_rebuild(raid_rebuild_mgr *rrp)
{
    // Needs rrp->ccp set beforehand, as the buffers are allocated through it. It resets the ring
    // and the state without finishing requests that are queued, so nothing may be in flight when
    // it runs.
    if (!rrp)
        return;
    rvn_controller *ccp = rrp->ccp;
    for (raid_ctx &c : rrp->rrb_ctx)
        memset(&c, 0, sizeof c);
    rrp->cur_active = rrp->last_active = 0;
    rrp->count = 0;
    rrp->rrb_task_state = RRB_IDLE;
    rrp->rrb_next_member = 0;
    rrp->prd_done = 0;
    // Both buffers are allocated only when absent, so running the init again keeps the ones
    // already there instead of losing them.
    if (!rrp->buf)
        rrp->buf = static_cast<xt_u32 *>(rvn_ctrl_zalloc(ccp, RRB_BUF_SIZE));
    if (!rrp->hbuf)
        rrp->hbuf = static_cast<xt_u32 *>(rvn_ctrl_zalloc(ccp, RRB_BUF_SIZE));
    __linux_spin_lock_init(&rrp->rrb_lock);
    __linux_spin_lock_init(&rrp->pba_fifo_lock);
    memset(rrp->pba_array, 0xFF, sizeof rrp->pba_array);
    fifo_reset(&rrp->pba_fifo, rrp->pba_array, RRB_PBA_FIFO_SIZE);
    // A zeroed entry has key 0, which failed_fresh takes as unused.
    memset(rrp->failed, 0, sizeof rrp->failed);
    __atomic_store_n(&rrp->rrb_member_failed, 0, __ATOMIC_RELAXED);
    qlm_atomic_set(&rrp->rd_cmpl_cnt, 0);
}

void raid_rebuild_release(raid_rebuild_mgr *rrp)
{
    if (!rrp)
        return;
    // The pointers are cleared after the free because init_raid_rebuild allocates only when it
    // finds them null. Left set, a later init would go on with freed memory.
    rvn_ctrl_free(rrp->ccp, rrp->buf);
    rvn_ctrl_free(rrp->ccp, rrp->hbuf);
    rrp->buf = rrp->hbuf = nullptr;
}

// Reserves the tail slot and returns it cleared, or null when the ring is full. The count goes up
// here but active stays 0, so the scheduler sees no usable request until active_raid_ctx marks it.
// Whoever takes a slot must go on to activate it: the ring is served in order, and an unmarked
// slot at the head holds up everything behind it.
raid_ctx *get_rrb_ctx(raid_rebuild_mgr *rrp)
{
    rvn_controller *ccp = rrp->ccp;
    unsigned long flags;
    linux_spin_lock_irqsave(&rrp->rrb_lock, &flags);
    if (rrp->count >= RRB_RING_SIZE) {
        linux_spin_unlock_irqrestore(&rrp->rrb_lock, flags);
        return nullptr;
    }
    raid_ctx *c = &rrp->rrb_ctx[rrp->last_active];
    // With count below the ring size the tail slot has to be free. An active mark here means that
    // indices, count and marks no longer agree, so the slot is not overwritten and the firmware
    // assert path is taken.
    if (c->active) {
        linux_spin_unlock_irqrestore(&rrp->rrb_lock, flags);
        rvn_log(ccp->rvn_devID, RVN_SYS, PL_ERR, "%s: cnt %d head %d tail %d\n", __func__, rrp->count,
                rrp->cur_active, rrp->last_active);
        FTL_ASSERT(ccp);
        return nullptr;
    }
    rvn_log(ccp->rvn_devID, RVN_RAID, PL_ACT, "%s head %d tail %d cnt %d active %d point %p\n", __func__,
            rrp->cur_active, rrp->last_active, rrp->count, c->active, (void *)c);
    memset(c, 0, sizeof *c);
    rrp->count++;
    rrp->last_active = (xt_u16)((rrp->last_active + 1) % RRB_RING_SIZE);
    linux_spin_unlock_irqrestore(&rrp->rrb_lock, flags);
    return c;
}

// Drops the head request and moves the head on by one slot, wrapping at the ring size.
// raid_rebuild_task calls it once prd_done shows that the request's source command has been dealt
// with. Releasing from an empty ring is an assert, except when the drive is down.
void release_rrb_ctx(raid_rebuild_mgr *rrp)
{
    rvn_controller *ccp = rrp->ccp;
    unsigned long flags;
    linux_spin_lock_irqsave(&rrp->rrb_lock, &flags);
    if (rrp->count <= 0) {
        linux_spin_unlock_irqrestore(&rrp->rrb_lock, flags);
        rvn_log(ccp->rvn_devID, RVN_SYS, PL_ERR, "%s: cnt %d head %d tail %d\n", __func__, rrp->count,
                rrp->cur_active, rrp->last_active);
        if (!rd_drive_down(ccp))
            FTL_ASSERT(ccp);
        return;
    }
    // The slot is taken before cur_active moves, since head_of works from that index. Index, mark
    // and count change under one hold of the lock, so no other context sees a head that is half
    // released.
    raid_ctx *h = head_of(rrp);
    rrp->cur_active = (xt_u16)((rrp->cur_active + 1) % RRB_RING_SIZE);
    h->active = 0;
    rrp->count--;
    linux_spin_unlock_irqrestore(&rrp->rrb_lock, flags);
}

xt_u8 rebuild_active(raid_rebuild_mgr *rrp)
{
    return rrp && active_head(rrp) ? 1 : 0;
}

// Takes an index that need not be wrapped, so a caller can pass head + k: in a ring of 4, head 3
// with k 2 asks about slot 1.
xt_u32 is_active_rrb_ctx(raid_rebuild_mgr *rrp, xt_u32 idx)
{
    if (!rrp)
        return 0;
    unsigned long flags;
    linux_spin_lock_irqsave(&rrp->rrb_lock, &flags);
    const bool on = rrp->count > 0 && rrp->rrb_ctx[idx % RRB_RING_SIZE].active;
    linux_spin_unlock_irqrestore(&rrp->rrb_lock, flags);
    return on ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Strip helpers
// ---------------------------------------------------------------------------

xt_u32 is_same_strip(raid_rebuild_mgr *rrp, xt_u64 pba1, xt_u64 pba2)
{
    // Two PBAs share a strip when they differ only in die and unit bits. The XOR leaves the
    // differing bits and the masks drop those that may differ. Where die and unit bits together
    // cover bits 0 to 8, 0x1234 and 0x1250 differ by 0x64 and match, while 0x1234 and 0x1434
    // differ by 0x600 and do not. A PBA also matches itself, so a search for a second member must
    // add is_same_chunk_page.
    const qlm_board_nand_type *cf = geo_of(rrp)->cf;
    const xt_u32 lo = cf->nand_type == 5 ? cf->sw_off_pl + 1 : cf->sw_off_ch;
    const xt_u64 die_bits = ((1ULL << (cf->sw_off_ce + 1)) - 1) & ~((1ULL << lo) - 1);
    const xt_u64 unit_bits = (1ULL << cf->sw_off_ch) - 1;
    return ((pba1 ^ pba2) & ~(die_bits | unit_bits) & RVN_PBA_MASK) == 0 ? 1 : 0;
}

xt_u32 is_same_chunk_page(raid_rebuild_mgr *rrp, xt_u64 pba1, xt_u64 pba2)
{
    // Only the bits from sw_off_ch up are compared, so two units within the same chunk count as
    // one place, while another die of the strip does not.
    const xt_u32 sh = geo_of(rrp)->cf->sw_off_ch;
    return (pba1 >> sh) == (pba2 >> sh) ? 1 : 0;
}

// Returns the stp_id-th member whose plane is usable, so the numbering has no holes: if member 0
// has the plane marked bad, stp_id 0 yields member 1. Past the last usable member it returns
// QLM_INVALID_PBA, which get_rrb_strip_pba_list takes as the end of the strip.
xt_u64 get_rrb_strip_pba(raid_rebuild_mgr *rrp, xt_u64 pba, xt_u32 stp_id)
{
    const blk_geom *g = geo_of(rrp);
    const xt_u32 pl = addr_plane(g, pba);
    xt_u32 n = 0;
    for (xt_u32 i = 0; i < RRB_STRIP_MEMBERS; i++) {
        const xt_u64 m = member_pba(g, pba, i);
        if (die_mask(rrp, m) & (1u << pl))
            continue;
        if (n++ == stp_id)
            return m;
    }
    return QLM_INVALID_PBA;
}

// Counts members by the same bad-plane test as get_rrb_strip_pba, so for a given PBA and unchanged
// plane masks it gives the number of valid stp_id values. The member that pba itself names is
// counted too.
xt_u32 get_raid_strip_len(raid_rebuild_mgr *rrp, xt_u64 pba)
{
    const blk_geom *g = geo_of(rrp);
    const xt_u8 dev = rrp->ccp->rvn_devID;
    const xt_u32 pl = addr_plane(g, pba);
    const xt_u32 blk = addr_sblock(g, pba);
    xt_u32 n = 0;
    for (xt_u32 i = 0; i < RRB_STRIP_MEMBERS; i++) {
        if (die_mask(rrp, member_pba(g, pba, i)) & (1u << pl)) {
            rvn_log(dev, RVN_RAID, PL_LOG, "Raid rebuild block %d skip bad plane %d at entity %d\n", blk, pl, i);
            continue;
        }
        n++;
    }
    rvn_log(dev, RVN_RAID, PL_LOG, "Rebuild block %d, pba %08x, plane %d, total rebuild read number %d\n", blk,
            (xt_u32)pba, pl, n);
    return n;
}

// The caller's PBA is checked against the card before it indexes anything:
// a vendor command may pass any value.
static raid_rebuild_mgr *rrb_checked(xt_u8 dev, xt_u64 pba)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->rrb_mgr || !ccp->blk_ctrl)
        return nullptr;
    const blk_geom *g = &ccp->blk_ctrl->geo;
    // The mask test comes first, then block, page and die position are each held against the
    // geometry. A failure gives null, which the public queries turn into 0 entries or
    // QLM_INVALID_PBA.
    if (pba > RVN_PBA_MASK || addr_sblock(g, pba) >= g->cf->num_blk || addr_page(g, pba) >= g->cf->num_pg ||
        addr_phy_die_pos(g, pba) >= g->num_blk_phy_entrity)
        return nullptr;
    return ccp->rrb_mgr;
}

// Fills pba_list with the strip's usable members in die order and returns how many there are. The
// caller's array needs room for RRB_STRIP_MEMBERS entries, the most that can be written. A
// rejected PBA or a null list gives 0.
xt_u32 get_rrb_strip_pba_list(xt_u8 deviceId, xt_u64 pba, xt_u64 *pba_list)
{
    raid_rebuild_mgr *rrp = rrb_checked(deviceId, pba);
    if (!rrp || !pba_list)
        return 0;
    xt_u32 n = 0;
    for (xt_u64 m; n < RRB_STRIP_MEMBERS && (m = get_rrb_strip_pba(rrp, pba, n)) != QLM_INVALID_PBA; n++)
        pba_list[n] = m;
    return n;
}

xt_u64 get_rrb_xor_pba(xt_u8 deviceId, xt_u64 pba)
{
    raid_rebuild_mgr *rrp = rrb_checked(deviceId, pba);
    // The parity member is found by position alone: it is the last of the strip's
    // RRB_STRIP_MEMBERS dies, on the same page and plane as pba.
    return rrp ? member_pba(geo_of(rrp), pba, RRB_STRIP_MEMBERS - 1) : QLM_INVALID_PBA;
}

// ---------------------------------------------------------------------------
// Counters
// ---------------------------------------------------------------------------

static bool page_in_fifo(raid_rebuild_mgr *rrp, xt_u32 page)
{
    // Expects pba_fifo_lock to be held by the caller, because rrb_cnt_update pulls from and pushes
    // to the same FIFO.
    xt_u32 idx;
    return fifo_search(&rrp->pba_fifo, page, &idx) == STATUS_SEARCH_FOUND;
}

static xt_u32 page_addr(raid_rebuild_mgr *rrp, xt_u64 sw_pba)
{
    // Clears the unit bits so that all units of a page give the same FIFO entry. With hw_mask_of
    // 0xF, both 0x1237 and 0x123A become 0x1230.
    return (xt_u32)(sw_pba & ~(xt_u64)geo_of(rrp)->cf->hw_mask_of);
}

// Keeps two kinds of count. raid_recover_total_cnt rises on each call, while raid_recover_cnt and
// double_raid_err_cnt rise only for a page not found in the FIFO of recent pages. That FIFO is
// bounded, so a page pushed out of it counts as new again. flush_cp goes up beside the counters,
// twice for a new page.
int rrb_cnt_update(raid_rebuild_mgr *rrp, xt_u64 err_sw_pba, qlmError error)
{
    rvn_controller *ccp = rrp->ccp;
    BLOCK_MANAGER *bm = &bcp_of(rrp)->block_manager;
    unsigned long flags;
    linux_spin_lock_irqsave(&rrp->pba_fifo_lock, &flags);
    bm_count_add(&bm->raid_recover_total_cnt, 1);
    qlm_atomic_inc(&ccp->flush_cp);
    const xt_u32 page = page_addr(rrp, err_sw_pba);
    if (!page_in_fifo(rrp, page)) {
        if (error == ERROR_MEDIA_ERROR)
            bm_count_add(&bm->double_raid_err_cnt, 1);
        bm_count_add(&bm->raid_recover_cnt, 1);
        qlm_atomic_inc(&ccp->flush_cp);
        // The oldest page is dropped to make room, with its value discarded. The push below
        // therefore finds a free place even when the FIFO was full.
        if (rrp->pba_fifo.m_cnt >= RRB_PBA_FIFO_SIZE)
            fifo_pull(&rrp->pba_fifo, nullptr);
        fifo_push(&rrp->pba_fifo, page);
    }
    linux_spin_unlock_irqrestore(&rrp->pba_fifo_lock, flags);
    return 0;
}

// The non-media CRC error of a command's first failure, counted once per page.
static void count_first_crc(raid_rebuild_mgr *rrp, rvn_app_cmd_new *src)
{
    unsigned long flags;
    linux_spin_lock_irqsave(&rrp->pba_fifo_lock, &flags);
    // Only looks and does not add the page. It has to run before rrb_cnt_update, which puts the
    // page into the FIFO and would make this error look already counted.
    const bool seen = page_in_fifo(rrp, page_addr(rrp, src->app_ctrl.read.sw_pba));
    linux_spin_unlock_irqrestore(&rrp->pba_fifo_lock, flags);
    if (!seen)
        update_non_media_crc_err_cnts(rrp->ccp->flash_mgr, src->app_ctrl.read.eh.vt0_result,
                                      src->app_ctrl.read.eh.vt0_ext_result);
}

// ---------------------------------------------------------------------------
// Failed members
// ---------------------------------------------------------------------------

// The strip of `pba` on its plane: the PBA without its die and unit bits.
static xt_u64 failed_key(raid_rebuild_mgr *rrp, xt_u64 pba)
{
    const qlm_board_nand_type *cf = geo_of(rrp)->cf;
    // Plane, page and block stay in the key, so failures on different planes of a die row are kept
    // apart. A key of 0 cannot be stored, since 0 marks an unused entry; note_failed_member drops
    // it.
    return pba & RVN_PBA_MASK & ~(31ULL << cf->sw_off_ch) & ~(xt_u64)cf->hw_mask_of;
}

static xt_u32 failed_die(raid_rebuild_mgr *rrp, xt_u64 pba)
{
    // The member's position in its strip, 0 to 31. It serves as the bit number in the dies mask
    // and lines up with the member index i in issue_rebuild_read.
    return (xt_u32)(pba >> geo_of(rrp)->cf->sw_off_ch) & 31;
}

static bool failed_fresh(const rrb_failed_strip &f, xt_u32 now)
{
    return f.key && now - f.at_ms < RRB_FAILED_MEMBER_MS;
}

// Member `pba` of the rebuild being served failed every read-voltage step.
static void note_failed_member(raid_rebuild_mgr *rrp, xt_u64 pba)
{
    const xt_u64 key = failed_key(rrp, pba);
    if (!key)
        return;
    const xt_u32 now = now_ms(rrp->ccp);
    unsigned long flags;
    linux_spin_lock_irqsave(&rrp->pba_fifo_lock, &flags);
    rrb_failed_strip *at = nullptr, *oldest = &rrp->failed[0];
    // One pass looks for the strip's own entry and picks a victim in case there is none. An unused
    // entry beats any used one, and otherwise the entry with the greatest age goes. Ages are
    // compared as now minus at_ms, which stays right when the clock wraps.
    for (rrb_failed_strip &f : rrp->failed) {
        if (f.key == key) {
            at = &f;
            break;
        }
        if (!f.key || (oldest->key && now - f.at_ms > now - oldest->at_ms))
            oldest = &f;
    }
    if (!at) {
        at = oldest;
        at->key = key;
        at->dies = 0;
    } else if (!failed_fresh(*at, now)) {
        // An expired entry starts over with no dies. Otherwise the new time stamp below would
        // bring its old failures back to life together with the new one.
        at->dies = 0;
    }
    // Failures of one strip add up: die 5 sets 0x20, and a later failure of die 2 makes it 0x24.
    // Each new failure also renews the time for the whole entry.
    at->dies |= 1u << failed_die(rrp, pba);
    at->at_ms = now;
    linux_spin_unlock_irqrestore(&rrp->pba_fifo_lock, flags);
}

// The failed members lately seen in the strip of `pba` (a bit per die).
static xt_u32 failed_members(raid_rebuild_mgr *rrp, xt_u64 pba)
{
    const xt_u64 key = failed_key(rrp, pba);
    const xt_u32 now = now_ms(rrp->ccp);
    xt_u32 dies = 0;
    unsigned long flags;
    linux_spin_lock_irqsave(&rrp->pba_fifo_lock, &flags);
    // A PBA whose key is 0 matches unused entries here, but failed_fresh rejects those, so the
    // answer is still 0.
    for (const rrb_failed_strip &f : rrp->failed)
        if (f.key == key && failed_fresh(f, now))
            dies = f.dies;
    linux_spin_unlock_irqrestore(&rrp->pba_fifo_lock, flags);
    return dies;
}

// A member failure in the last rebuild of `src` is counted as the drive's
// counters have it.
static void count_last_failure(raid_rebuild_mgr *rrp, rvn_app_cmd_new *src)
{
    // Failures with retries left are not counted, as rrb_finish will send the command round again.
    // Only a command whose rebld_cnt has passed RRB_MAX_RETRY_CNT gets through.
    if (src->app_ctrl.read.eh.rebld_cnt <= RRB_MAX_RETRY_CNT)
        return;
    rvn_log(rrp->ccp->rvn_devID, RVN_RAID, PL_ACT, "Raid rebuild flls at the last retry %dth! sw pba %08xh\n",
            src->app_ctrl.read.eh.rebld_cnt, (xt_u32)src->app_ctrl.read.sw_pba);
    // The CRC count goes first because it is skipped once the page is in the FIFO, and
    // rrb_cnt_update puts it there.
    count_first_crc(rrp, src);
    rrb_cnt_update(rrp, src->app_ctrl.read.sw_pba, NO_ERROR);
}

void rrb_set_rebld_fail(rvn_controller *ccp)
{
    raid_rebuild_mgr *rrp = ccp->rrb_mgr;
    if (!rrp)
        return;
    // The flag goes on the source command of the active head and is read by rrb_finish, which then
    // retries the command or ends it with a media error. With no active request there is nothing
    // to mark.
    if (rvn_app_cmd_new *h = active_head_cmd(rrp))
        h->app_ctrl.read.eh.rebld_fail = 1;
}

// ---------------------------------------------------------------------------
// Starting a rebuild
// ---------------------------------------------------------------------------

xt_u32 is_double_error(raid_rebuild_mgr *rrp, rvn_app_cmd_new *app_io)
{
    // Returns 1 when a unit covered by app_io lies in the strip of an active ring request but on a
    // different die page, which makes it a second failure in that strip. It changes nothing, and
    // it answers 0 at once for reads outside modes RAID_START and RAID_XOR or when no rebuild is
    // active.
    rvn_controller *ccp = rrp->ccp;
    const blk_geom *g = geo_of(rrp);
    const app_cmd_ctrl *c = &app_io->app_ctrl;
    if (!active_head(rrp) ||
        (c->read.direct_mode != RAID_START && c->read.direct_mode != RAID_XOR))
        return 0;
    rvn_log(ccp->rvn_devID, RVN_RAID, PL_ACT, "%s: RAID mode =%d rebuild check. \n", __func__,
            (int)c->read.direct_mode);
    // The loop below includes this value, so it is the number of units less one: nxs 7 gives 3,
    // and units 0 to 3 are checked.
    const xt_u32 units = app_io->rw.dsmgmt.dsmgmt_member.nxs / 2;
    unsigned long flags;
    linux_spin_lock_irqsave(&rrp->rrb_lock, &flags);
    // Count and head are a snapshot taken under the lock. Requests may be released during the
    // walk, so each slot is asked again through is_active_rrb_ctx before its PBA is used.
    const xt_32 count = rrp->count;
    const xt_u16 head = rrp->cur_active;
    linux_spin_unlock_irqrestore(&rrp->rrb_lock, flags);
    for (xt_u32 u = 0; u <= units; u++) {
        const xt_u64 p = c->read.sw_pba + u;
        for (xt_32 k = 0; k < count; k++) {
            const raid_ctx *r = &rrp->rrb_ctx[(head + k) % RRB_RING_SIZE];
            if (!is_active_rrb_ctx(rrp, (xt_u32)(head + k)))
                continue;
            // issue_rebuild_read steps rrb_cur_pl on once all reads of a plane are submitted, so
            // the plane in flight is one less. At 0 no step has been made, and the test keeps the
            // subtraction from wrapping.
            const xt_u64 q = with_plane(g, r->entry.pba, rrp->rrb_cur_pl ? rrp->rrb_cur_pl - 1u : 0u);
            // The failed page itself shares the strip with its own request, so it is left out by
            // the chunk-page test. Only another member of the strip counts as a second error.
            if (is_same_strip(rrp, p, q) && !is_same_chunk_page(rrp, p, q)) {
                rvn_log(ccp->rvn_devID, RVN_RAID, PL_ERR,
                        "%s: double raid eor Direct read sw pba %xh, HW pba %llxh, mraid pba %xh HW pba %llxh\n",
                        __func__, (xt_u32)p, (unsigned long long)remap_xlat(bcp_of(rrp), p), (xt_u32)q,
                        (unsigned long long)remap_xlat(bcp_of(rrp), q));
                return 1;
            }
        }
    }
    return 0;
}

// Last step of queueing: get_rrb_ctx reserves the slot, read_rebuild_handler fills in the address
// and sizes, and this copies the command's own fields and marks the slot. After the mark the
// scheduler may start on the request at any time, so no field should be written later than that.
void active_raid_ctx(raid_rebuild_mgr *rrp, raid_ctx *ctx, rvn_app_cmd_new *app_io, xt_u16 qid, xt_u16 slot)
{
    const app_cmd_ctrl *c = &app_io->app_ctrl;
    ctx->qid = (xt_16)qid;
    ctx->slot = slot;
    ctx->cb = c->cb;
    ctx->app_cmd = app_io;
    ctx->context = c->context;
    ctx->LP_bitmap = c->read.lp_bitmap;
    ctx->cpuid = (xt_u32)qlm_get_cpuid();
    rvn_log(rrp->ccp->rvn_devID, RVN_RAID, PL_ACT,
            "%s: cts:%p host_addr %p,sw_pba %llxh pba[%llxh %d %d] offset %d nxs %xh nlb %d mask %llx  qid %d slot %d "
            "type_idx %d\n",
            __func__, (void *)ctx, c->host_addr, (unsigned long long)c->read.sw_pba, (unsigned long long)ctx->entry.pba,
            (int)ctx->entry.ep_idx, (int)ctx->entry.ccp_off, ctx->cmd_offset, ctx->nxs, ctx->nlb,
            (unsigned long long)ctx->LP_bitmap, qid, slot, ctx->type_idx);
    // The task reads the request once it sees it active.
    unsigned long flags;
    linux_spin_lock_irqsave(&rrp->rrb_lock, &flags);
    ctx->active = 1;
    linux_spin_unlock_irqrestore(&rrp->rrb_lock, flags);
}

// Takes a read that failed and splits two cases. A member read of the running rebuild (cp is
// CP_RD_REBLD) marks that rebuild as failed and is completed here; any other read gets a ring
// request for raid_rebuild_task to serve. 0xFFFFFFFF means that nothing was queued, because the
// manager or command is missing or no ring slot was to be had.
qlmError read_rebuild_handler(flash_mgr_t *fmp, xt_u16 qid, xt_u16 slot, qlm_nvme_cmpl *nvme_cmpl, xt_u8 bad_pl_map)
{
    rvn_controller *ccp = fmp->ccp;
    raid_rebuild_mgr *rrp = ccp->rrb_mgr;
    block_ctrl *bcp = ccp->blk_ctrl;
    const blk_geom *g = &bcp->geo;
    const xt_u8 dev = ccp->rvn_devID;
    rvn_app_cmd_new *cmd = fm_app_cmd(ccp, qid, slot);
    if (!rrp || !cmd)
        return (qlmError)0xFFFFFFFF;
    app_cmd_ctrl *c = &cmd->app_ctrl;
    const bool member = c->cp == CP_RD_REBLD;

    // 1. A member read of the running rebuild that fails is a second error:
    // the rebuild fails. The strip check says so for the strip's members;
    // the reserved members of a power-failed group lie outside the strip,
    // and their failure fails the rebuild all the same.
    qlmError result = NO_ERROR;
    rvn_app_cmd_new *hc = active_head_cmd(rrp);
    (void)is_double_error(rrp, cmd);   // its message names a second failure inside the strip
    if (member && hc) {
        // The mark goes on the head's source command, not on the member read that brought the
        // failure. rrb_member_failed tells the state machine to stop before the remaining planes.
        hc->app_ctrl.read.eh.rebld_fail = 1;
        __atomic_store_n(&rrp->rrb_member_failed, 1, __ATOMIC_RELAXED);
        if (is_same_strip(rrp, c->read.sw_pba, head_of(rrp)->entry.pba))
            note_failed_member(rrp, c->read.sw_pba);
        rvn_log(dev, RVN_EH, PL_WNT, "More than one read eor happened in a RAID rebuild cmd \n");
        print_read_nvme_new(dev, "double raid err cmd", hc, 0, 0);
        result = ERROR_MEDIA_ERROR;
        count_last_failure(rrp, hc);
    }

    // 2. Grown bad planes of the failed die.
    const app_cmd_ctrl *fc = member && hc ? &hc->app_ctrl : c;
    const xt_u32 blk = addr_sblock(g, c->read.sw_pba);
    const xt_u32 page = addr_page(g, c->read.sw_pba);
    if (blk < g->cf->num_blk) {
        const xt_u32 app_page = addr_page(g, get_append_point(bcp, (xt_u16)blk, 0));
        // Pages more than 36 below the block's append point count as settled: with the append page
        // at 100, pages 0 to 63 do. The floor of 0 keeps an append page of 36 or less from
        // wrapping.
        const xt_u32 protect = app_page > 36 ? app_page - 36 : 0;
        const xt_u8 st = sblock_status(&bcp->block_manager.blockTable[blk]);
        rvn_log(dev, RVN_RAID, PL_ACT,
                "%s sw_pba %llxh, hw_pba %llxh, sb %d, cmd->rd_after_wr %d, cmd->skip_rr_gbb %d, cmd->cp %d, page %d, "
                "ppage %d, block_status %d\n",
                __func__, (unsigned long long)c->read.sw_pba, (unsigned long long)cmd->rw.slba.slba_rd.pba, blk,
                fc->read.cmpl.rd_after_wr, (int)fc->read.skip_rr_gbb, (int)fc->cp, page, protect, st);
        if (fc->read.skip_rr_gbb) {
            rvn_log(dev, RVN_RAID, PL_LOG, "skip_rr: sw pba:%llxh, page %d\n", (unsigned long long)c->read.sw_pba,
                    page);
        } else if (bad_pl_map && (page < protect || st == BS_SEALED_BLOCK || !fc->read.cmpl.rd_after_wr)) {
            // Reached with a non-empty plane map when the page is settled, the block is sealed, or
            // the read did not follow a write. For a member read those flags come from the head's
            // command, while the address is the member's own.
            set_gbb_bitmap(bcp, c->read.sw_pba, bad_pl_map, 0);
        }
    }

    // 3. A member read that failed is counted by the rebuild, not rebuilt.
    if (member) {
        rvn_log(dev, RVN_RAID, PL_ACT, "rebuild read encounters CP_RD_REBLD qid %d, slot %d rrb time %d\n", qid,
                slot, hc ? hc->app_ctrl.read.eh.rebld_cnt : 0);
        print_read_nvme_new(dev, "rebuild read encounters CP_RD_REBLD", cmd, 0, 0);
        // The member read is completed with a media error if a rebuild was active. The caller sees
        // only ERROR_ASSERT from this; any other result is reported as NO_ERROR, since the failure
        // now belongs to the rebuild.
        const qlmError r = handle_internal_read_completion(fmp, cmd, nvme_cmpl, result);
        return r == ERROR_ASSERT ? r : NO_ERROR;
    }

    // 4. A request of the ring.
    raid_ctx *r = get_rrb_ctx(rrp);
    if (!r) {
        rvn_log(dev, RVN_RAID, PL_ACT, "get_rrb_ctx fll return\n");
        return (qlmError)0xFFFFFFFF;
    }
    // 5. The hardware address must lead back to the command's own.
    const xt_u64 hw = cmd->rw.slba.slba_rd.pba;
    const xt_u32 hwblk = (xt_u32)((hw >> g->cf->hw_off_blk) & g->cf->hw_mask_blk);
    // The hardware address is translated back and compared without its unit bits. A mismatch is
    // logged and the request still goes on with the software address.
    const xt_u64 back = hw2ls_pba(bcp, hw, get_sw_sblock(bcp, hwblk));
    if ((back & ~(xt_u64)g->cf->hw_mask_of) != (c->read.sw_pba & ~(xt_u64)g->cf->hw_mask_of))
        rvn_log(dev, RVN_RAID, PL_ACT, "rebuild pba not match. swpba %llx -- %llx hwpba %llx\n",
                (unsigned long long)c->read.sw_pba, (unsigned long long)back, (unsigned long long)hw);
    // 6. The failed chunk.
    r->entry.data = 0;
    r->entry.pba = c->read.sw_pba & RVN_PBA_MASK;
    r->entry.ep_idx = cmd->rw.slba.slba_rd.epa;
    r->entry.ccp_off = cmd->rw.extctr.extctr_rd.offset;
    r->cmd_offset = 0;
    r->nxs = (xt_u16)cmd->rw.dsmgmt.dsmgmt_member.nxs;
    // The normal index stands for a rebuild from the full strip. Step 7 may replace it with an
    // index into t2_ctrl, and the later code tells the two apart by comparing with
    // RRB_TYPE2_ENTRIES.
    r->type_idx = RRB_NORMAL_TYPE_IDX;
    r->nlb = (xt_u16)c->read.lba_num;
    // 7. Data of a power-failed open group: its parity was kept aside.
    if (c->cp == CP_PARITY_RB) {
        // The mask covers bit 0 up to sw_off_ce, that is the unit and die bits, so the key names
        // the group's row. With sw_off_ce 8 the mask is 0x1FF and PBA 0x12345 has the key 0x12200.
        const xt_u64 mask = (1ULL << (g->cf->sw_off_ce + 1)) - 1;
        const xt_u64 key = r->entry.pba & ~mask;
        for (xt_u32 i = 0; i < RRB_TYPE2_ENTRIES; i++) {
            const type2_ctrl *t = &rrp->t2_ctrl[i];
            rvn_log(dev, RVN_RAID, PL_LOG, "pba %llx %llx last pba %llx %llx oft mask %llx mask %llx\n",
                    (unsigned long long)r->entry.pba, (unsigned long long)key, (unsigned long long)t->last_pba,
                    (unsigned long long)(t->last_pba & ~mask), (unsigned long long)~mask, (unsigned long long)mask);
            // last_pba 0 marks an unused entry and must not match. If no entry fits, the request
            // keeps the normal type and so has to pass the parity check in RRB_IDLE like any
            // other.
            if (t->last_pba && (t->last_pba & ~mask) == key) {
                r->type_idx = (xt_u8)i;
                rvn_log(dev, RVN_RAID, PL_ACT, "got type2 rebuild idx %d,last pba %llx pbalist %llx %llx %llx\n", i,
                        (unsigned long long)t->last_pba, (unsigned long long)t->pba[0],
                        (unsigned long long)t->pba[1], (unsigned long long)t->pba[2]);
                break;
            }
        }
        if (r->type_idx == RRB_NORMAL_TYPE_IDX)
            rvn_log(dev, RVN_RAID, PL_ACT, "Didn't find matched RSVD datapba %llxh, parity pba %llxh\n",
                    (unsigned long long)r->entry.pba, (unsigned long long)get_rrb_xor_pba(dev, r->entry.pba));
    }
    // 8. Activate.
    active_raid_ctx(rrp, r, cmd, qid, slot);
    // 9. The block FTL moves data off a page that needed a rebuild; map-log
    // streams are rewritten by other means.
    if (c->stream != HOT_META_STREAM && c->stream != COLD_META_STREAM && c->stream != WL_META_STREAM &&
        c->read.eh.rebld_cnt == 0)
        reg_eor_info(fmp, c->read.sw_pba, EH_ERR_READ);
    return NO_ERROR;
}

// ---------------------------------------------------------------------------
// State machine
// ---------------------------------------------------------------------------

static void preprocess_rebuild_ctx(raid_rebuild_mgr *rrp)
{
    // Sets up the head request before its first member read: the bad planes of the failed die, the
    // first and last plane to rebuild, and cleared counters and flags.
    rvn_controller *ccp = rrp->ccp;
    const blk_geom *g = geo_of(rrp);
    const qlm_board_nand_type *cf = g->cf;
    const xt_u8 dev = ccp->rvn_devID;
    raid_ctx *h = head_of(rrp);
    rvn_app_cmd_new *src = head_cmd(rrp);
    xt_u64 pba = h->entry.pba;
    rrp->rrb_parity_group = (xt_u8)lay_group(g, pba);
    rrp->rrb_blk_id = addr_sblock(g, pba);
    rrp->rrb_pl_map = die_mask(rrp, pba);
    rvn_log(dev, RVN_RAID, PL_ACT, "%s: sw_pba %llxh, hw_pba %llxh, rrb_pl_map %xh\n", __func__,
            (unsigned long long)pba, (unsigned long long)remap_xlat(bcp_of(rrp), pba), rrp->rrb_pl_map);
    const xt_u32 base = plane_base(g, pba);
    // Planes base to top belong to the failed software die: with num_sw_pl 2 and remap die 1 they
    // are 2 and 3. A num_sw_pl of 0 is treated as one plane, which keeps the subtraction from
    // wrapping.
    const xt_u32 top = base + (cf->num_sw_pl ? cf->num_sw_pl : 1) - 1;
    if (src && src->app_ctrl.read.direct_mode == RAID_HEADER) {
        // A header read takes the die's planes from the first good one up to top. The search stops
        // at top even if that plane is bad too.
        xt_u32 pl = base;
        while (pl < top && (rrp->rrb_pl_map & (1u << pl)))
            pl++;
        rrp->rrb_cur_pl = (xt_u8)pl;
        rrp->rrb_last_pl = cf->num_sw_pl ? (xt_u8)top : 255;
    } else {
        const xt_u32 cur = addr_plane(g, pba);
        // Number of planes the request reaches beyond its first one: ep_idx 0 with nxs 7 gives 3,
        // so a read starting on plane 0 ends on plane 3.
        const xt_u32 span = ((xt_u32)h->entry.ep_idx + h->nxs) / 2;
        rvn_log(dev, RVN_RAID, PL_LOG, "last pba %llx, last pl %d\n",
                (unsigned long long)pba_shift(bcp_of(rrp), pba, span), cur + span);
        xt_u32 last = cur + span;
        if (last > top) {
            rvn_log(dev, RVN_RAID, PL_LOG, "protect last pl = %d to 3. pba[%llx %d %d] nxs %d\n", last,
                    (unsigned long long)pba, (int)h->entry.ep_idx, (int)h->entry.ccp_off, h->nxs);
            last = top;
        }
        // Each bad plane inside the range pushes the end out by one, up to top, because the data
        // skipped it. With cur 0, last 1, top 3 and plane 1 bad, last becomes 2, so planes 0 and 2
        // are rebuilt.
        for (xt_u32 p = cur + 1; p <= last && last < top; p++)
            if (rrp->rrb_pl_map & (1u << p))
                last++;
        rrp->rrb_cur_pl = (xt_u8)cur;
        rrp->rrb_last_pl = (xt_u8)last;
    }
    if (rrp->rrb_last_pl < rrp->rrb_cur_pl) {
        rvn_log(dev, RVN_RAID, PL_ERR, "dm %d start_pl %d end_pl %d pba %llx --> %llx nxs %d nlb %d bad_pl %d\n",
                src ? (int)src->app_ctrl.read.direct_mode : 0, rrp->rrb_cur_pl, rrp->rrb_last_pl,
                (unsigned long long)h->entry.pba, (unsigned long long)pba, h->nxs, h->nlb, rrp->rrb_pl_map);
        FTL_ASSERT(ccp);
    }
    // Every plane of the die is marked bad, so there is no plane to rebuild and the address cannot
    // be right.
    if (rrp->rrb_pl_map == (g->blk_all_bad_flags & 0xF)) {
        rvn_log(dev, RVN_RAID, PL_ERR, "pba %llx, pd_pl_mask %xh\n", (unsigned long long)pba, rrp->rrb_pl_map);
        FTL_ASSERT(ccp);
    }
    // Cleared before any read goes out. RRB_DONE waits on prd_done, and a value left from the
    // request before would release this one early.
    rrp->prd_done = 0;
    __atomic_store_n(&rrp->rrb_cmd_issued, (xt_u16)0, __ATOMIC_RELAXED);
    rrp->org_release = 0;
    rrp->rrb_next_member = 0;
    __atomic_store_n(&rrp->rrb_member_failed, 0, __ATOMIC_RELAXED);
    qlm_atomic_set(&rrp->rd_cmpl_cnt, 0);
    if (ccp->diag_mgr)
        ccp->diag_mgr->cmd_plane[(rrp->rrb_pl_map + 1) % DIAG_CMD_PLANES]++;
    unsigned long flags;
    linux_spin_lock_irqsave(&rrp->rrb_lock, &flags);
    const int head = rrp->cur_active, tail = rrp->last_active, queued = rrp->count;
    linux_spin_unlock_irqrestore(&rrp->rrb_lock, flags);
    rvn_log(dev, RVN_RAID, PL_ACT,
            "%s:raid pba[%llxh, %d, %x] srcpba %llxh, cur_active %d tail %d cnt %d, bp %d cur_pl %d last pl %d blk %d "
            "grp %d type_idx %d\n",
            __func__, (unsigned long long)h->entry.pba, (int)h->entry.ep_idx, (int)h->entry.ccp_off,
            (unsigned long long)(src ? src->app_ctrl.read.sw_pba : 0), head, tail, queued, rrp->rrb_pl_map,
            rrp->rrb_cur_pl, rrp->rrb_last_pl, rrp->rrb_blk_id, rrp->rrb_parity_group, h->type_idx);
}

// One member read of the current plane; false when it was not issued.
static bool issue_member(raid_rebuild_mgr *rrp, xt_u64 pba, xt_u32 mode, xt_u8 bad, xt_u8 slc)
{
    raid_ctx opt;
    memset(&opt, 0, sizeof opt);
    opt.bad_plane = bad;
    opt.nxs = 7;
    opt.LP_bitmap = 1;
    // All members are read into the same rrp->buf and complete through rrb_read_cb. The slc flag
    // is handed over only for modes below RAID_HWPBA_READ.
    const xt_u32 r = direct_read_new(rrp->ccp->flash_mgr, rrp->buf, pba, 1, mode, 0, rrb_read_cb, CP_RD_REBLD,
                                     nullptr, &opt, mode < RAID_HWPBA_READ ? slc : 0);
    // The result is a slot number when the read went out; a value of QLM_APPQ_SLOTS or more means
    // that it was refused and no completion will follow.
    return r < QLM_APPQ_SLOTS;
}

// Member reads of plane rrb_cur_pl; false while some are still to be
// submitted (the queue was full), to be taken up on the next pass.
static bool issue_rebuild_read(raid_rebuild_mgr *rrp)
{
    rvn_controller *ccp = rrp->ccp;
    const blk_geom *g = geo_of(rrp);
    const xt_u8 dev = ccp->rvn_devID;
    raid_ctx *h = head_of(rrp);
    rvn_app_cmd_new *src = head_cmd(rrp);
    if (rrp->rrb_cur_pl > rrp->rrb_last_pl)
        return true;
    // A plane is chosen only when none is partly submitted; a pass that resumes at a later member
    // keeps the plane it was on. Planes bad on the failed die are stepped over. If that runs past
    // the last plane, the counts are still those of the plane before, which are complete, so
    // RRB_PARITY_READ goes straight on.
    if (rrp->rrb_next_member == 0) {
        while (rrp->rrb_pl_map & (1u << rrp->rrb_cur_pl)) {
            rrp->rrb_cur_pl++;
            if (rrp->rrb_cur_pl > rrp->rrb_last_pl)
                return true;
        }
    }
    const xt_u64 target = with_plane(g, h->entry.pba & ~(xt_u64)g->cf->hw_mask_of, rrp->rrb_cur_pl);
    const xt_u8 slc = src ? (xt_u8)src->rw.slba.slba_rd.slc : 0;
    const xt_u32 pl_bit = 1u << rrp->rrb_cur_pl;
    const type2_ctrl *t2 = h->type_idx < RRB_TYPE2_ENTRIES ? &rrp->t2_ctrl[h->type_idx] : nullptr;
    xt_u32 n = RRB_STRIP_MEMBERS;
    if (t2) {
        // For a power-failed group the strip is read only below the last written die, and the
        // three pages kept in t2->pba follow. With the last die at 5, n is 8: members 0 to 4 come
        // from the strip and 5 to 7 are pba[0] to pba[2].
        n = lay_die_in_group(g, lay_slot(g, t2->last_pba)) + 3;
        rvn_log(dev, RVN_RAID, PL_ACT, "issue cnt %d spba %llx", n, (unsigned long long)h->entry.pba);
    }
    const xt_u32 target_die = lay_die_in_group(g, lay_slot(g, target));
    if (rrp->rrb_next_member == 0 && !t2) {
        // A member whose read failed every step lately fails this plane's
        // rebuild as its read would: none is read, the parity-buffer read
        // ends the rebuild as failed.
        xt_u32 need = 0;
        // Collects the members this plane would really read, leaving out the target itself and
        // dies whose plane is bad. An earlier failure on a member that is not needed must not fail
        // the rebuild.
        for (xt_u32 i = 0; i < RRB_STRIP_MEMBERS; i++)
            if (i != target_die && !((rrp->rrb_pl_map | die_mask(rrp, member_pba(g, target, i))) & pl_bit))
                need |= 1u << i;
        const xt_u32 known = failed_members(rrp, target) & need;
        if (known) {
            rvn_log(dev, RVN_RAID, PL_ACT, "%s: spba %llx plane %d: members %xh failed lately, rebuild fails\n",
                    __func__, (unsigned long long)h->entry.pba, rrp->rrb_cur_pl, known);
            if (src) {
                src->app_ctrl.read.eh.rebld_fail = 1;
                count_last_failure(rrp, src);
            }
            __atomic_store_n(&rrp->rrb_member_failed, 1, __ATOMIC_RELAXED);
            // With issued and finished counts both 0, the wait in RRB_PARITY_READ is over at once,
            // and rrb_member_failed then leads to the parity-buffer read.
            __atomic_store_n(&rrp->rrb_cmd_issued, (xt_u16)0, __ATOMIC_RELAXED);
            qlm_atomic_set(&rrp->rd_cmpl_cnt, 0);
            return true;
        }
    }
    if (rrp->rrb_next_member == 0) {
        // The member reads' completions check their count against it.
        __atomic_store_n(&rrp->rrb_cmd_issued, (xt_u16)n, __ATOMIC_RELAXED);
        // Both counters are set before the first read goes out, since a completion may arrive
        // while this loop still runs. If member 0 is refused, the next pass comes through here
        // again, which loses nothing because no member has been counted yet.
        qlm_atomic_set(&rrp->rd_cmpl_cnt, 0);
    }
    // Each index from 0 to n - 1 adds exactly one to rd_cmpl_cnt, either in rrb_read_cb or
    // directly here when the member is skipped. A skip without its count would leave
    // RRB_PARITY_READ waiting for good.
    for (xt_u32 i = rrp->rrb_next_member; i < n; i++) {
        xt_u64 pba;
        xt_u32 mode = RAID_XOR;
        xt_u8 bad;
        if (t2 && i + 3 >= n) {
            // Maps the last three indices to 0, 1 and 2: with n 8, member 5 gives k 0 and member 7
            // gives k 2.
            const xt_u32 k = i + 3 - n;
            pba = t2->pba[k];
            if (!pba) {
                qlm_atomic_inc(&rrp->rd_cmpl_cnt);
                continue;
            }
            pba = with_plane(g, pba, rrp->rrb_cur_pl);
            mode = RAID_XOR_HW;
            // A plane that is bad on the kept page or on the failed die is left out, just as with
            // ordinary members.
            bad = (xt_u8)((t2->bad_pl[k] & 0xF) | rrp->rrb_pl_map);
            rvn_log(dev, RVN_RAID, PL_LOG, "read %d extra pba[%d] %llx spba %llx badpl[%d %d] pl_num[%d %d] SLC %d\n",
                    i, k, (unsigned long long)pba, (unsigned long long)target, bad, rrp->rrb_pl_map,
                    rrp->rrb_cur_pl, rrp->rrb_last_pl, slc);
        } else {
            pba = member_pba(g, target, i);
            bad = (xt_u8)(rrp->rrb_pl_map | die_mask(rrp, pba));
            if (i == target_die) {
                rvn_log(dev, RVN_RAID, PL_LOG,
                        "skip target %d pba %llx spba %llx nxs %d badpl[%d %d] pl_num[%d %d] SLC %d\n", i,
                        (unsigned long long)pba, (unsigned long long)target, h->nxs, bad, rrp->rrb_pl_map,
                        rrp->rrb_cur_pl, rrp->rrb_last_pl, slc);
                // The failed page is what the other members are combined to recover, so it is not
                // read. It is counted as finished all the same.
                qlm_atomic_inc(&rrp->rd_cmpl_cnt);
                continue;
            }
        }
        if (bad & pl_bit) {
            rvn_log(dev, RVN_RAID, PL_LOG, "skip badpl %d pba %llx spba %llx  badpl[%d %d] pl_num[%d %d] SLC %d\n",
                    rrp->rrb_cur_pl, (unsigned long long)pba, (unsigned long long)target, bad, rrp->rrb_pl_map,
                    rrp->rrb_cur_pl, rrp->rrb_last_pl, slc);
            qlm_atomic_inc(&rrp->rd_cmpl_cnt);
            continue;
        }
        rvn_log(dev, RVN_RAID, PL_LOG, "raid read %d pba %llx hwpba %llx, spba %llx, nxs %d badpl[%d %d] pl_num[%d %d]\n",
                i, (unsigned long long)pba, (unsigned long long)remap_xlat(bcp_of(rrp), pba),
                (unsigned long long)target, 7, bad, rrp->rrb_pl_map, rrp->rrb_cur_pl, rrp->rrb_last_pl);
        // The queue refused the read. The member's index is kept and the state stays
        // RRB_REBUILD_READ, so the next pass resumes at this member. Reads already sent go on and
        // are counted as they finish.
        if (!issue_member(rrp, pba, mode, bad, slc)) {
            rrp->rrb_next_member = (xt_u16)i;
            if (rate_ok(&rrp->refuse_print_ms, (xt_u32)(qlm_gettimeus() / 1000)))
                rvn_log(dev, RVN_RAID, PL_ACT, "%s read fll, retry submit\n", __func__);
            return false;
        }
    }
    rrp->rrb_next_member = 0;
    // All reads of the plane are submitted, so rrb_cur_pl now names the next one. That is why the
    // task sees the last plane as done when rrb_last_pl is below rrb_cur_pl.
    rrp->rrb_cur_pl++;
    return true;
}

static void rrb_finish(raid_rebuild_mgr *rrp, rvn_app_cmd_new *prd, qlm_nvme_cmpl *nvme_cmpl, qlmError errCode);

// Fetches the rebuilt data from the parity buffer for the source command;
// read_rebuild_callback_new takes the completion. A RAID_RAW source uses page-out mode, for which
// rrb_finish copies the unit out of hbuf; the others use RAID_PARITY_WRITE.
static void issue_parity_buff_read(raid_rebuild_mgr *rrp)
{
    rvn_controller *ccp = rrp->ccp;
    raid_ctx *h = head_of(rrp);
    rvn_app_cmd_new *src = head_cmd(rrp);
    const xt_u8 mode = src && src->app_ctrl.read.direct_mode == RAID_RAW ? RAID_PAGEINOUT : RAID_PARITY_WRITE;
    rvn_log(ccp->rvn_devID, RVN_RAID, PL_ACT,
            "Raid_rebuild: Issue parity buffer read to address %p, mode is %d for fcmd pba %llx with offset %d nlb %d\n",
            src ? src->app_ctrl.host_addr : nullptr, mode, (unsigned long long)h->entry.pba, h->cmd_offset, h->nlb);
    h->cmdid = parity_read(ccp->flash_mgr, nullptr, 0, RD_INTERNAL_QID, (xt_u8)h->nlb, mode, h,
                           read_rebuild_callback_new);
    if (h->cmdid >= QLM_APPQ_SLOTS) {
        // No parity-buffer read will complete: the rebuild fails now and goes
        // the way of a failed rebuild (cooled retries, then a media error).
        if (src)
            src->app_ctrl.read.eh.rebld_fail = 1;
        rrb_finish(rrp, nullptr, nullptr, ERROR_MEDIA_ERROR);
    }
}

// Whether the parity of the group of `pba` can still come: only a block a
// stream writes completes its open groups. A block a power cut left (its
// map log rebuilt by the block FTL's start, which waits for this very read)
// or any other block no stream writes never does.
static bool parity_may_come(const block_ctrl *bcp, xt_u64 pba)
{
    const xt_u32 s = addr_sblock(&bcp->geo, pba);
    if (s >= bcp->geo.cf->num_blk)
        return false;
    // A block that is active or open still has a writer, so the task keeps the request waiting.
    // Any other status, or a block number out of range, gives false and the request is failed.
    const xt_u8 st = sblock_status(&bcp->block_manager.blockTable[s]);
    return st == BS_ACTIVE_BLOCK || st == BS_OPEN_BLOCK;
}

// Fails the head request for good, as a media error: its group has no
// parity to rebuild from and never will (retries cannot help).
static void rrb_fail_unprotected(raid_rebuild_mgr *rrp)
{
    rvn_app_cmd_new *src = head_cmd(rrp);
    const raid_ctx *h = head_of(rrp);
    rvn_log(rrp->ccp->rvn_devID, RVN_RAID, PL_WNT, "%s: no parity will be written for pba %llxh, the read fails\n",
            __func__, (unsigned long long)h->entry.pba);
    rrp->rrb_task_state = RRB_DONE;
    if (src) {
        src->app_ctrl.read.eh.rebld_fail = 1;
        // A count above the limit makes rrb_finish complete the command with a media error instead
        // of handing it to the retry path.
        src->app_ctrl.read.eh.rebld_cnt = RRB_MAX_RETRY_CNT + 1;
    }
    rrb_finish(rrp, nullptr, nullptr, ERROR_MEDIA_ERROR);
}

// Ends the head request without a parity-buffer read (the drive is gone).
static void rrb_abort_gone(raid_rebuild_mgr *rrp)
{
    rvn_app_cmd_new *src = head_cmd(rrp);
    // The source command is completed with ERROR_DEVICE_GONE directly. If that ends in
    // ERROR_ASSERT, prd_done stays unset and the head is not released.
    if (src && rd_complete_source(rrp->ccp->flash_mgr, src, nullptr, ERROR_DEVICE_GONE) == ERROR_ASSERT)
        return;
    rrp->rrb_next_member = 0;
    __atomic_store_n(&rrp->prd_done, 1, __ATOMIC_RELEASE);
}

// One step of the rebuild per call, for the head request alone. RRB_IDLE waits for an active head
// and its parity, RRB_REBUILD_READ submits one plane's member reads, and RRB_PARITY_READ waits for
// them and either goes back for the next plane or starts the parity-buffer read. RRB_DONE waits
// for prd_done and releases the head. Only one plane is in flight at a time, as all planes share
// rd_cmpl_cnt and rrb_cmd_issued.
void raid_rebuild_task(raid_rebuild_mgr *rrp)
{
    if (!rrp || !rrp->ccp->blk_ctrl)
        return;
    rvn_controller *ccp = rrp->ccp;
    const xt_32 queued = rrb_queued(rrp);
    if (queued > 0 && rate_ok(&rrp->state_print_ms, (xt_u32)(qlm_gettimeus() / 1000)))
        rvn_log(ccp->rvn_devID, RVN_RAID, PL_ACT, "%s cnt %d active %d rrp_state %d process pl[%d %d] rrb_cnt[%d %d]\n",
                __func__, queued, active_head(rrp) != nullptr, rrp->rrb_task_state, rrp->rrb_cur_pl, rrp->rrb_last_pl,
                rrp->rrb_cmd_issued, qlm_atomic_read(&rrp->rd_cmpl_cnt));
    // RRB_IDLE has started nothing, and in RRB_DONE the request is already on its way to
    // completion, so neither is aborted. Aborting in RRB_DONE could complete the source command
    // twice.
    const bool gone = rrp->rrb_task_state != RRB_IDLE && rrp->rrb_task_state != RRB_DONE &&
                      (drive_removed(ccp) || qlm_atomic_read(&ccp->flag_dev_freeze));
    if (gone) {
        rrb_abort_gone(rrp);
        rrp->rrb_task_state = RRB_DONE;
    }
    switch (rrp->rrb_task_state) {
    case RRB_IDLE: {
        raid_ctx *h = active_head(rrp);
        if (!h)
            return;
        // A normal request needs its group's parity on flash. While it may still be written the
        // state stays RRB_IDLE and the check is repeated on the next call, with later requests
        // waiting behind. Power-failed groups skip the check because they use the pages listed in
        // t2_ctrl.
        if (h->type_idx >= RRB_TYPE2_ENTRIES && !blk_parity_written(ccp->blk_ctrl, h->entry.pba)) {
            if (!parity_may_come(ccp->blk_ctrl, h->entry.pba))
                rrb_fail_unprotected(rrp);
            return;
        }
        preprocess_rebuild_ctx(rrp);
        rrp->rrb_task_state = RRB_REBUILD_READ;
        break;
    }
    case RRB_REBUILD_READ:
        if (issue_rebuild_read(rrp))
            rrp->rrb_task_state = RRB_PARITY_READ;
        break;
    case RRB_PARITY_READ:
        // Waits until each member of the plane is read or skipped. Going on earlier would fetch a
        // parity buffer that still lacks some members.
        if (qlm_atomic_read(&rrp->rd_cmpl_cnt) < rrp->rrb_cmd_issued)
            return;
        // A failed member leaves the rebuild failed whatever the planes
        // still to be read give: the parity-buffer read ends it now.
        if (rrp->rrb_last_pl < rrp->rrb_cur_pl || __atomic_load_n(&rrp->rrb_member_failed, __ATOMIC_RELAXED)) {
            rrp->rrb_task_state = RRB_DONE;
            issue_parity_buff_read(rrp);
        } else {
            rrp->rrb_task_state = RRB_REBUILD_READ;
        }
        break;
    case RRB_DONE:
        if (!__atomic_load_n(&rrp->prd_done, __ATOMIC_ACQUIRE))
            return;
        // The acquire load above pairs with the release store of prd_done, so the work done on the
        // request before that store is visible before its slot is given back.
        release_rrb_ctx(rrp);
        rrp->rrb_task_state = RRB_IDLE;
        break;
    default:
        rrp->rrb_task_state = RRB_IDLE;
        break;
    }
}

// Completion of one member read, with the controller as its context. It only records: the failure
// mark and the count are picked up by raid_rebuild_task, which decides what happens next.
qlmError rrb_read_cb(qlmError errCode, void *ctx, xt_u32 fcmd_idx)
{
    rvn_controller *ccp = static_cast<rvn_controller *>(ctx);
    raid_rebuild_mgr *rrp = ccp ? ccp->rrb_mgr : nullptr;
    if (!rrp)
        return NO_ERROR;
    // Noted before the count: the task that sees every member in sees it.
    if (errCode != NO_ERROR)
        __atomic_store_n(&rrp->rrb_member_failed, 1, __ATOMIC_RELAXED);
    // The atomic add gives each completion its own number, so a surplus one is noticed: with 8
    // members expected, a ninth count is above the limit and asserts. Once the drive is down, late
    // completions are let through, since the rebuild may have been aborted under them.
    const xt_32 n = qlm_atomic_add_return(1, &rrp->rd_cmpl_cnt);
    const xt_u16 issued = __atomic_load_n(&rrp->rrb_cmd_issued, __ATOMIC_RELAXED);
    if ((n > issued || !active_head(rrp)) && !rd_drive_down(ccp)) {
        rvn_log(ccp->rvn_devID, RVN_RAID, PL_ERR, "%s: recv rrb read for cmd idx %d, active %d last_active %d finished %d/%d\n",
                __func__, fcmd_idx, active_head(rrp) != nullptr, rrp->last_active, n, issued);
        return FTL_ASSERT(ccp);
    }
    // A member that could not be read left its share out of the parity
    // buffer: the rebuild fails, whichever way the failure came back.
    if (errCode != NO_ERROR)
        rrb_set_rebld_fail(ccp);
    return NO_ERROR;
}

// ---------------------------------------------------------------------------
// Finishing
// ---------------------------------------------------------------------------

// Completes or requeues the head request's source command after its
// parity-buffer read `prd` (null when none could be issued) and releases
// that read's slot.
static void rrb_finish(raid_rebuild_mgr *rrp, rvn_app_cmd_new *prd, qlm_nvme_cmpl *nvme_cmpl, qlmError errCode)
{
    rvn_controller *ccp = rrp->ccp;
    flash_mgr_t *fmp = ccp->flash_mgr;
    const xt_u8 dev = ccp->rvn_devID;
    raid_ctx *h = head_of(rrp);
    rvn_app_cmd_new *src = head_cmd(rrp);
    if (!src) {
        FTL_ASSERT(ccp);
        return;
    }
    app_cmd_ctrl *sc = &src->app_ctrl;
    sc->read.eh.status = NVME_REBUILD_CB;
    const bool removed = drive_removed(ccp) || errCode == ERROR_DEVICE_GONE;
    const bool fail = sc->read.eh.rebld_fail != 0;
    const xt_u64 hw = src->rw.slba.slba_rd.pba;
    // The command ends here on success, when its retries are used up, or when the drive is gone;
    // otherwise it is sent round again below. Since the test is "greater than", a limit of 3 lets
    // counts 0 to 3 retry and ends the command at 4.
    if (!fail || sc->read.eh.rebld_cnt > RRB_MAX_RETRY_CNT || removed) {
        qlmError st = fail ? ERROR_MEDIA_ERROR : NO_ERROR;
        // Removal overrides both outcomes, so even a rebuild that succeeded is reported as
        // ERROR_DEVICE_GONE.
        if (removed)
            st = ERROR_DEVICE_GONE;
        rvn_report_extra(dev, RVN_RAID, PL_ACT,
                         "%s: Raid rebuild is done with ret code: %xh, rebld_cnt %d, org statu %xh,rebuild statu %xh\n",
                         __func__, st, sc->read.eh.rebld_cnt, sc->read.cmpl.cmpl_status.val,
                         prd ? prd->app_ctrl.read.cmpl.cmpl_status.val : 0);
        if (st == NO_ERROR) {
            // The source still carries the status of the read that first failed. It is wiped on
            // success so that the host side does not see an error for data that was rebuilt; on
            // failure it is copied to the parity-buffer read instead.
            sc->read.cmpl.cmpl_status.val = 0;
            if (prd)
                prd->app_ctrl.read.cmpl.cmpl_status.val = 0;
        } else if (prd) {
            prd->app_ctrl.read.cmpl.cmpl_status = sc->read.cmpl.cmpl_status;
        }
        if (prd && prd->rw.slba.slba_rd.parity_mode == RAID_PAGEINOUT && sc->host_addr && rrp->hbuf) {
            // The bits below the page field give the unit inside the raw page, and each unit takes
            // 4128 bytes in hbuf: unit 3 starts at byte 12384. Units of 16 or more are not copied.
            const xt_u32 unit = (xt_u32)(hw & ((1ULL << ccp->cf.hw_off_pg) - 1));
            rvn_log(dev, RVN_RAID, PL_ACT, "%s, scan_blk %d, page out buff %p hwpba %llxh, offet %d\n", __func__,
                    0, (void *)rrp->hbuf, (unsigned long long)hw, unit);
            if (unit < 16)
                memcpy(sc->host_addr, reinterpret_cast<xt_u8 *>(rrp->hbuf) + (size_t)unit * 4128, 4128);
            rvn_log(dev, RVN_RAID, PL_ACT,
                    "Page out for raw data rebuild: pba %llxh, sw_pba %llxh, org addr %p, sz %d\n",
                    (unsigned long long)hw, (unsigned long long)sc->read.sw_pba, sc->host_addr, 4128);
        }
        const bool blk_io = sc->blk_ftl_io != 0;
        if (blk_io && st == ERROR_MEDIA_ERROR)
            rvn_log(dev, RVN_RAID, PL_WNT, "%s: Raid_rebuild is done: fll sw pba %08xh, HW pba %llxh, cnt %d\n",
                    __func__, (xt_u32)sc->read.sw_pba, (unsigned long long)hw, sc->read.eh.rebld_cnt);
        rvn_log(dev, RVN_RAID, PL_ACT,
                blk_io ? "%s: 3 Raid_rebuild is done for blk_ftl read: sw pba %08xh, HW pba %llxh, cnt %d\n"
                       : "%s: 3 Raid_rebuild is done for a internal read: sw pba %08xh, HW pba %llxh, cnt %d\n",
                __func__, (xt_u32)sc->read.sw_pba, (unsigned long long)hw, sc->read.eh.rebld_cnt);
        // Taken out before rd_complete_source, after which this branch no longer touches the
        // source command.
        const xt_u64 sw = sc->read.sw_pba;
        const xt_u32 v0 = sc->read.eh.vt0_result, v0x = sc->read.eh.vt0_ext_result;
        if (rd_complete_source(fmp, src, nvme_cmpl, st) == ERROR_ASSERT)
            return;
        if (st != ERROR_DEVICE_GONE) {
            unsigned long flags;
            linux_spin_lock_irqsave(&rrp->pba_fifo_lock, &flags);
            const bool seen = page_in_fifo(rrp, page_addr(rrp, sw));
            linux_spin_unlock_irqrestore(&rrp->pba_fifo_lock, flags);
            // Asked before rrb_cnt_update below adds the page, so the first failure's CRC error is
            // counted once per remembered page. Nothing is counted when the drive is gone.
            if (!seen)
                update_non_media_crc_err_cnts(fmp, v0, v0x);
            rrb_cnt_update(rrp, sw, st);
        }
    } else {
        rvn_log(dev, RVN_FLASHM, PL_ACT,
                "raid rebuild flls at HW pba %llxh,SW pba %xh, rrb cnt %d last time %d,  curr time %d (ms) qid %d, slot "
                "%d \n",
                (unsigned long long)hw, (xt_u32)sc->read.sw_pba, sc->read.eh.rebld_cnt, sc->read.eh.rebld_retry_ms,
                now_ms(ccp), h->qid, h->slot);
        sc->read.retry_Vt = 0;
        // The mark has to be cleared before the command goes round again, or the next rebuild
        // would count as failed even if all its members were read. The raised count brings the
        // command closer to the limit tested above.
        sc->read.eh.rebld_fail = 0;
        sc->read.eh.rebld_cnt++;
        sc->read.eh.rebld_retry_ms = now_ms(ccp);
        qlm_atomic_inc(&fmp->rebuild_retry_cnt);
        // Gives the command back to the read-retry path under its own queue and slot. This ring
        // request still ends below; a further rebuild of the command would need a new one.
        read_retry_handler_new(fmp, (xt_u16)h->qid, h->slot, (xt_u16)sc->read.cmpl.cmpl_status.val, 0);
    }
    if (ccp->diag_mgr) {
        // Picks the statistics slot: 2 for a header read, 1 for scheme 1, and 0 for the rest,
        // which includes a rebuild that had no parity-buffer read.
        const xt_u32 k = prd && prd->app_ctrl.read.direct_mode == RAID_HEADER
                             ? 2
                             : (prd && prd->rw.dsmgmt.dsmgmt_member.scheme == 1 ? 1 : 0);
        ccp->diag_mgr->rebuild_cnt[k]++;
    }
    // From this store on the scheduler may release the head and reuse its slot, so the code below
    // works only with prd and the controller, not with h or src.
    __atomic_store_n(&rrp->prd_done, 1, __ATOMIC_RELEASE);
    if (!prd)
        return;
    const app_cmd_ctrl *pc = &prd->app_ctrl;
    if (pc->cid == 0xFFFF) {
        rvn_log(dev, RVN_RAID, PL_ERR, "qid %d nid %d pba %llx\n", (int)pc->qid, (int)pc->cid,
                (unsigned long long)pc->read.sw_pba);
        FTL_ASSERT(ccp);
        return;
    }
    // When assert_pt selects this point, the assert is raised here and the read's slot is kept,
    // not released.
    if ((xt_u32)qlm_atomic_read(&ccp->assert_pt) == ASSERT_LOC_COMP_REBUILD_CALLBACK_1) {
        ftl_assert_pt(ccp, RVN_RAID, ASSERT_LOC_COMP_REBUILD_CALLBACK_1);
        return;
    }
    rvn_log(dev, RVN_RAID, PL_LOG, "EHANDLE:read_rebuild.release nvme qid %d nid %d pba %llx \n", (int)pc->qid,
            (int)pc->cid, (unsigned long long)pc->read.sw_pba);
    // Comes last because prd is still read for the messages above; after this the slot may serve
    // another command.
    release_app_cmd_id_new(fmp, (xt_u16)pc->qid, (xt_u16)pc->cid);
}

// Completion of the parity-buffer read. It checks that the PRD buffer is untouched and that a
// request is active, then leaves the source command, the counters and the release of app_io to
// rrb_finish.
qlmError read_rebuild_callback_new(rvn_controller *ccp, rvn_app_cmd_new *app_io, qlm_nvme_cmpl *nvme_cmpl,
                                   qlmError errCode)
{
    raid_rebuild_mgr *rrp = ccp->rrb_mgr;
    flash_mgr_t *fmp = ccp->flash_mgr;
    const xt_u8 dev = ccp->rvn_devID;
    // The PRD buffer stands for pages nobody reads into; a rebuild that
    // wrote there has lost its destination.
    const xt_u8 *prd = static_cast<const xt_u8 *>(fmp->prd_buff);
    // Only the first eight bytes are compared with the fill value, and a missing buffer skips the
    // check.
    for (int i = 0; prd && i < 8; i++) {
        if (prd[i] != FM_PRD_BUFF_FILL) {
            rvn_log(dev, RVN_RAID, PL_ERR, "prd_buff dump\n");
            return FTL_ASSERT(ccp);
        }
    }
    rvn_log(dev, RVN_RAID, PL_ACT, "%s: cmdid %d Raid_rebuild rrp->cur_active %d, cmd %p host %p -> %p direct_mode %d, cb %p\n",
            __func__, (int)app_io->app_ctrl.cid, rrp ? rrp->cur_active : 0, (void *)app_io, app_io->app_ctrl.host_addr,
            app_io->app_ctrl.host_addr, (int)app_io->app_ctrl.read.direct_mode, (void *)app_io->app_ctrl.cb);
    if (!rrp || !active_head(rrp)) {
        rvn_log(dev, RVN_RAID, PL_ERR, "%s: no active rebuild request\n", __func__);
        return FTL_ASSERT(ccp);
    }
    // The head cannot move here: the task releases it only after prd_done, which rrb_finish has
    // yet to set. So it can be read without the lock.
    raid_ctx *h = head_of(rrp);
    rvn_app_cmd_new *src = head_cmd(rrp);
    rvn_log(dev, RVN_RAID, PL_ACT,
            "%s: Raid_rebuild rrp->cur_active %d,qid %d, slot %d, original_cmd->cp:%d, st %d dm %d\n", __func__,
            rrp->cur_active, h->qid, h->slot, src ? (int)src->app_ctrl.cp : -1,
            src ? (int)src->app_ctrl.read.eh.status : -1, src ? (int)src->app_ctrl.read.direct_mode : -1);
    rrb_finish(rrp, app_io, nvme_cmpl, errCode);
    return NO_ERROR;
}
