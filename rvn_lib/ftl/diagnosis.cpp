// Diagnosis manager: the request ring, the scheduler's diagnosis step with
// the software RAID rebuild and the raw-read dump, and the member-read
// completion.
#include "diagnosis.h"

#include <cstring>

#include "address.h"
#include "ftl_assert.h"
#include "log.h"
#include "page_table.h"
#include "pf_protection.h"
#include "qlm_linux_funcs.h"
#include "read.h"
#include "rvn_controller.h"
#include "sblock_layout.h"

namespace {

// Gates the ring's asserts: a broken ring count, or no free slot for a rebuild, raises an assert
// only while the drive is up and is passed over once it is down.
bool dev_down(rvn_controller *ccp) { return rd_drive_down(ccp); }

// Reserves the slot at tail under diag_lock and returns it still inactive, or null when all 100
// slots are taken. The caller fills the slot in and sets it active last; until then diad_task sees
// a non-zero count but leaves the slot alone.
diag_ctx *get_diag_ctx(diag_manager *dmp)
{
    rvn_controller *ccp = dmp->ccp;
    unsigned long flags;
    linux_spin_lock_irqsave(&dmp->diag_lock, &flags);
    if (dmp->count >= DIAG_RING_SIZE) {
        linux_spin_unlock_irqrestore(&dmp->diag_lock, flags);
        return nullptr;
    }
    diag_ctx *c = &dmp->ctx[dmp->tail];
    // A slot outside the head..tail range must have state 0, because release_diag_ctx clears it. A
    // non-zero state here means the ring's accounting is broken, which is asserted below once the
    // lock has been dropped.
    const xt_u8 active = diag_active(c);
    const bool busy = active != 0;
    rvn_log(ccp->rvn_devID, RVN_EH, PL_ACT, "%s head %d tail %d cnt %d active %d \n", __func__, dmp->head, dmp->tail,
            dmp->count, active);
    c->ctx_idx = (xt_u16)dmp->tail;
    dmp->count++;
    // Tail wraps from 99 to 0. Head advances the same way, so requests are served in the order
    // their slots were reserved.
    dmp->tail = (dmp->tail + 1) % DIAG_RING_SIZE;
    linux_spin_unlock_irqrestore(&dmp->diag_lock, flags);
    if (busy && !dev_down(ccp)) {
        rvn_log(ccp->rvn_devID, RVN_SYS, PL_ERR, "%s: cnt %d head %d tail %d\n", __func__, dmp->count, dmp->head,
                dmp->tail);
        FTL_ASSERT(ccp);
    }
    return c;
}

// Gives back the head slot. Requests end strictly in ring order, so an empty ring or a pointer to
// another slot changes nothing and asserts if the drive is up.
void release_diag_ctx(diag_manager *dmp, diag_ctx *c)
{
    rvn_controller *ccp = dmp->ccp;
    unsigned long flags;
    linux_spin_lock_irqsave(&dmp->diag_lock, &flags);
    const bool bad = dmp->count == 0 || c != &dmp->ctx[dmp->head];
    if (!bad) {
        dmp->head = (dmp->head + 1) % DIAG_RING_SIZE;
        // The state is cleared under the same lock that lowers count, so get_diag_ctx cannot hand
        // the slot out again while it still looks active.
        diag_set_active(c, 0);
        dmp->count--;
    }
    linux_spin_unlock_irqrestore(&dmp->diag_lock, flags);
    if (bad && !dev_down(ccp)) {
        rvn_log(ccp->rvn_devID, RVN_SYS, PL_ERR, "%s: cnt %d head %d tail %d\n", __func__, dmp->count, dmp->head,
                dmp->tail);
        FTL_ASSERT(ccp);
    }
}

// Queues a rebuild and returns without waiting; diad_task does the work on later passes. A full
// ring counts as a fault here, whereas read_raw_data just drops its request.
void raid_rebuild(diag_manager *dmp, const diag_submit *req)
{
    rvn_controller *ccp = dmp->ccp;
    diag_ctx *c = get_diag_ctx(dmp);
    if (!c) {
        if (!dev_down(ccp))
            FTL_ASSERT(ccp);
        return;
    }
    c->op = DIAG_OP_REBUILD;
    c->end_pba = req->end_pba;
    c->rebuild_type = req->rb_type;
    c->rebuild_offset = 0;
    c->addr.data = 0;
    c->addr.pba = req->mp_entry.pba;
    c->slc_mode = req->slc_mode;
    memset(dmp->pagein_buf, 0, DIAG_PAGEIN_BUF_SIZE);
    // Copies for the log below: once the slot is active the scheduler may work on it, so its
    // fields are not read again here.
    const xt_u64 pba = c->addr.pba, end = c->end_pba;
    const int type = c->rebuild_type;
    // Must stay the last write to the slot. The release store pairs with the acquire load in
    // diag_active, so a scheduler that sees 1 also sees the fields filled in above.
    diag_set_active(c, 1);
    rvn_log(ccp->rvn_devID, RVN_DIAG, PL_ACT, "%s new req pba %llxh, end pba %llxh, type %d\n", __func__,
            (unsigned long long)pba, (unsigned long long)end, type);
}

// Queues a raw read of one unit. When the ring is full the request is logged and lost, and the
// caller is not told.
void read_raw_data(diag_manager *dmp, const diag_submit *req)
{
    rvn_controller *ccp = dmp->ccp;
    dmp->raw_data_read_cnt++;
    diag_ctx *c = get_diag_ctx(dmp);
    if (!c) {
        rvn_log(ccp->rvn_devID, RVN_DIAG, PL_ACT, "%s Out of diag ctx/n", __func__);
        return;
    }
    c->op = DIAG_OP_RAW;
    c->addr.data = 0;
    c->addr.pba = req->mp_entry.pba;
    c->raw_data.scheme = 1;
    c->raw_data.raid_mode = RAID_RAW;
    c->raw_data.raw_data_read_cnt = (xt_u32)dmp->raw_data_read_cnt;
    diag_set_active(c, 1);
    rvn_log(ccp->rvn_devID, RVN_DIAG, PL_ACT, "DIAG: submit raw data read for mentry %llx\n",
            (unsigned long long)req->mp_entry.data);
}

// Member position of an address within its stripe: the bits from the channel offset upwards, cut
// to the entity mask. Two addresses that differ only below the channel offset give the same value.
xt_u32 entity_of(const blk_geom *g, xt_u64 pba) { return (xt_u32)((pba >> g->cf->sw_off_ch) & g->blk_phy_entrity_mask); }

// Member reads of unit rebuild_offset of the head request.
void raid_rebuild_submit(diag_manager *dmp, diag_ctx *c)
{
    rvn_controller *ccp = dmp->ccp;
    block_ctrl *bcp = ccp->blk_ctrl;
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    // Units one member holds per page, over its planes. With 2 planes of 4 units N is 8, and a
    // page feature that triples the length gives 24 units to rebuild; N = 16 would give 48, which
    // is cut to 32.
    const xt_u32 N = cf->num_sw_pl * g->number_of_4k_per_plane;
    const xt_u64 S = c->addr.pba & ~((1ULL << (cf->sw_off_ce + 1)) - 1);
    // Length and buffer are set up for the first unit only. Later units add their own slots to the
    // same buffer, so clearing it again would lose the units already rebuilt.
    if (c->rebuild_offset == 0) {
        memset(dmp->pagein_buf, 0, DIAG_PAGEIN_BUF_SIZE);
        page_feature f{};
        get_page_feature(bcp, addr_page(g, S), &f);
        xt_u32 len = N;
        if (!c->slc_mode)
            len *= (f.word & 0xF) == 1 ? 2 : ((f.word & 0xF) == 2 ? 3 : 1);
        // The rebuild destination holds DIAG_NUM_BUFS units.
        c->rebuild_len = (xt_u8)(len > DIAG_NUM_BUFS ? DIAG_NUM_BUFS : len);
    }
    const xt_u32 unit = c->rebuild_offset;
    // Splits the running unit number into a page step and a unit within the page. With N = 8, unit
    // 19 lies 2 pages after S at u = 3.
    const xt_u64 P = S + ((xt_u64)(unit / N) << cf->sw_off_pg);
    const xt_u32 u = unit % N;
    xt_u32 members = DIAG_NUM_BUFS, m = DIAG_NUM_BUFS;
    // The partial type goes over 31 members instead of 32 and reads none beyond the entity of
    // end_pba. With m = 5, members 0 to 5 are candidates and 6 to 30 are skipped.
    if (c->rebuild_type == DIAG_RB_TYPE_PARTIAL) {
        members = DIAG_NUM_BUFS - 1;
        m = entity_of(g, c->end_pba) - entity_of(g, P);
    }
    // Both counters are set before the first read goes out, since a completion may arrive while
    // the loop is still issuing. The full member count is used, so skipped members must be counted
    // as finished too: with 3 skipped, 29 completions bring finish_cnt to 32.
    qlm_atomic_set(&c->submit_cnt, (xt_32)members);
    qlm_atomic_set(&c->finish_cnt, 0);
    rvn_log(ccp->rvn_devID, RVN_DIAG, PL_LOG, "%s, diag idx %d, pba %xh, st pba %llxh, end pba %llxh, offset %d, rb len %d, rb cmd_num %d\n",
            __func__, c->ctx_idx, (xt_u32)c->addr.pba, (unsigned long long)P, (unsigned long long)c->end_pba, unit,
            c->rebuild_len, members);
    for (xt_u32 i = 0; i < members; i++) {
        const xt_u64 a = (P | ((xt_u64)i << cf->sw_off_ch)) + u;
        rvn_cmpl_ctx *x = &c->raw_data.cmpl_ctx[i];
        const xt_u32 pl = u / g->number_of_4k_per_plane;
        if ((get_vbd_pl_mask(bcp, a) & (1u << pl)) || (c->rebuild_type == DIAG_RB_TYPE_PARTIAL && i > m)) {
            qlm_atomic_inc(&c->finish_cnt);
            // Marks the member as not read, so that rebuild_unit_done passes over its stale status
            // and buffer.
            x->cmd_id = 0xFFFF;
            if (i % 4 == 0)
                rvn_log(ccp->rvn_devID, RVN_DIAG, PL_LOG, "skip i %d, rebuild pba %llxh, bd_pl_mask %x, end die %d\n", i,
                        (unsigned long long)a, get_vbd_pl_mask(bcp, a), m);
            continue;
        }
        memset(dmp->raw_buf[i], 0, DIAG_RAW_BYTES);
        x->ccp = ccp;
        // All ones until a completion fills it in, so a status that was never written shows the
        // read-error bits and is not taken for a good read.
        x->cmpl_status.val = 0xFFFFFFFF;
        const xt_u32 id = direct_read_new(ccp->flash_mgr, dmp->raw_buf[i], a, 1, RAID_RAW, RD_BUF_PARITY_REBUILD,
                                          diag_read_cb, CP_PARITY_RB, x, nullptr, c->slc_mode);
        if (id >= QLM_APPQ_SLOTS) {
            // Not issued: counted as finished with a failure so that the
            // request ends instead of waiting for a read that never comes.
            x->cmd_id = 0xFFFF;
            // Fails the whole request: diad_task tests this flag once the counts match and then
            // does no XOR for the unit.
            dmp->double_read_error = 1;
            qlm_atomic_inc(&c->finish_cnt);
            continue;
        }
        x->cmd_id = id;
        if (i % 4 == 0)
            rvn_log(ccp->rvn_devID, RVN_DIAG, PL_LOG, "%s parity rebuild read id %d pba %llxh, buf addr %p, slc %d, cmd id %d\n",
                    __func__, i, (unsigned long long)a, dmp->raw_buf[i], c->slc_mode, id);
    }
}

void read_raw_data_submit(diag_manager *dmp, diag_ctx *c)
{
    rvn_controller *ccp = dmp->ccp;
    block_ctrl *bcp = ccp->blk_ctrl;
    const blk_geom *g = &bcp->geo;
    const xt_u64 pba = c->addr.pba;
    if (!blk_parity_written(bcp, pba))
        return;
    // Starts from zero and counts the read only once it has been accepted. If none is sent,
    // because the plane is marked bad or the read is refused, 0 equals 0 and the waiting step ends
    // on the next pass.
    qlm_atomic_set(&c->submit_cnt, 0);
    qlm_atomic_set(&c->finish_cnt, 0);
    const xt_u8 bp = get_vbd_pl_mask(bcp, pba);
    const xt_u32 pl = (xt_u32)((pba >> g->cf->hw_off_pl) & g->cf->sw_mask_pl);
    if (!(bp & (1u << pl))) {
        rvn_cmpl_ctx *x = &c->raw_data.cmpl_ctx[0];
        x->ccp = ccp;
        x->cmpl_status.val = 0xFFFFFFFF;
        const xt_u32 s = addr_sblock(g, pba);
        // The read mode must match how the superblock was written, so system-stream blocks are
        // read as SLC. The range test comes first because it guards the table index.
        const xt_u8 slc = s < g->cf->num_blk && bcp->block_manager.blockTable[s].stream == RVN_SYS_STREAM ? 1 : 0;
        const xt_u32 id = direct_read_new(ccp->flash_mgr, dmp->raw_buf[0], pba, 1, c->raw_data.raid_mode, 0,
                                          diag_read_cb, CP_DEFAULT, x, nullptr, slc);
        x->cmd_id = id;
        if (id < QLM_APPQ_SLOTS)
            qlm_atomic_inc(&c->submit_cnt);
        rvn_log(ccp->rvn_devID, RVN_DIAG, PL_ACT,
                "DIAG: submit single raw data read for pba %llx, bp mask %xh, cmd cnt %d header %d, data_buff %p\n",
                (unsigned long long)pba, bp, qlm_atomic_read(&c->submit_cnt), 0, dmp->raw_buf[0]);
    }
    // Still non-zero, so diad_task keeps advancing the request; state 0 would stall the ring at
    // this slot.
    diag_set_active(c, 3);
}

// XORs the unit's members into the rebuild buffer; false when a member came
// back with read-error bits: its share is missing and the rebuild fails (a
// failed read of the media is no reason to freeze the drive).
bool rebuild_unit_done(diag_manager *dmp, diag_ctx *c)
{
    rvn_controller *ccp = dmp->ccp;
    const xt_32 n = qlm_atomic_read(&c->submit_cnt);
    for (xt_32 i = 0; i < n && i < DIAG_NUM_BUFS; i++) {
        const rvn_cmpl_ctx *x = &c->raw_data.cmpl_ctx[i];
        if (x->cmd_id == 0xFFFF)
            continue;
        // Stops at the first failed member and leaves the slot with a partial XOR. The caller
        // turns the false into double_read_error, and that unit's data must not be used.
        if (x->cmpl_status.val & QLM_RD_ERR_BITS) {
            rvn_log(ccp->rvn_devID, RVN_DIAG, PL_ERR, "%s!!!parity rebuild read cmd idx %dcmd_id %xh status %xh\n",
                    __func__, i, x->cmd_id, x->cmpl_status.val);
            return false;
        }
        // Each unit has its own 8 KiB slot although only 4120 bytes (1030 words) are filled: unit
        // 5 starts at byte 40960. The slot must be zero before the first member is added.
        data_xor(reinterpret_cast<xt_u32 *>(static_cast<xt_u8 *>(dmp->pagein_buf) + (size_t)c->rebuild_offset * DIAG_BUF_SIZE),
                 static_cast<const xt_u32 *>(dmp->raw_buf[i]), DIAG_UNIT_BYTES / 4);
    }
    return true;
}

void set_rb_done(rvn_controller *ccp)
{
    // Makes the rebuilt data and double_read_error visible before the done flag that the waiter
    // polls.
    qlm_smp_mb();
    if (ccp->pfp_mgr)
        ccp->pfp_mgr->parity_rb_done = 1;
}

}  // namespace

// Adds src into dst by XOR; the length is in 32-bit words, not bytes. Over a zeroed dst, members 5
// and 3 leave 6, and XORing 3 in again gives back 5.
void data_xor(xt_u32 *dst, const xt_u32 *src, xt_u32 words)
{
    for (xt_u32 i = 0; i < words; i++)
        dst[i] ^= src[i];
}

// Entry point for requests from any thread. It reports nothing back: a missing controller or
// manager, a frozen system and an op code other than rebuild or raw all end without a request
// being queued.
void diag_req_submit(xt_u8 dev_id, diag_submit *req)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->diag_mgr || !ccp->blk_ctrl || !req)
        return;
    diag_manager *dmp = ccp->diag_mgr;
    rvn_log(dev_id, RVN_DIAG, PL_ACT, "%s req OP %d: pba %llxh, ep_id %d, ccp offset(4B) %d\n", __func__, req->op_code,
            (unsigned long long)req->mp_entry.pba, (int)req->mp_entry.ep_idx, (int)req->mp_entry.ccp_off);
    if (qlm_atomic_read(&dmp->assert_flag)) {
        rvn_log(dev_id, RVN_DIAG, PL_ACT, "%s system frozen", __func__);
        return;
    }
    if (req->op_code == DIAG_OP_REBUILD)
        raid_rebuild(dmp, req);
    else if (req->op_code == DIAG_OP_RAW)
        read_raw_data(dmp, req);
}

// Advances the head request by one state per call and never blocks. A rebuild needs one pass to
// start and at least two per unit, one to send the reads and one to collect them, so 4 units take
// 9 passes or more.
void diad_task(diag_manager *dmp)
{
    if (!dmp || !dmp->ccp->blk_ctrl)
        return;
    rvn_controller *ccp = dmp->ccp;
    const xt_u8 dev = ccp->rvn_devID;
    dmp->rebuild_cnt[3]++;
    // The ring's head and count change under the lock (a request taken by
    // the vendor command's thread, one released here).
    unsigned long flags;
    linux_spin_lock_irqsave(&dmp->diag_lock, &flags);
    diag_ctx *c = dmp->count == 0 ? nullptr : &dmp->ctx[dmp->head];
    linux_spin_unlock_irqrestore(&dmp->diag_lock, flags);
    // A counted slot may still be being filled in by the submitting thread; it is left for a later
    // pass until its state is set.
    if (!c || !diag_active(c))
        return;
    switch (dmp->status) {
    case DIAG_INIT:
        // A new request starts clean: an earlier failed rebuild says nothing
        // about this one.
        dmp->double_read_error = 0;
        dmp->status = DIAG_EXEC;
        break;
    case DIAG_EXEC:
        if (c->op == DIAG_OP_REBUILD)
            raid_rebuild_submit(dmp, c);
        else if (c->op == DIAG_OP_RAW)
            read_raw_data_submit(dmp, c);
        dmp->status = DIAG_WAITING_CMPL;
        break;
    case DIAG_WAITING_CMPL:
        if (qlm_atomic_read(&c->finish_cnt) != qlm_atomic_read(&c->submit_cnt))
            return;
        // Keeps the reads of status and buffers below from being done ahead of the count check
        // that says they are complete.
        qlm_smp_mb();
        if (c->op == DIAG_OP_RAW) {
            rvn_log(dev, RVN_B2N, PL_ACT, "Dump raw data from pba %llxh\n", (unsigned long long)c->addr.pba);
            // Only the chunk headers: the unit's payload is host data and
            // stays out of the logs.
            dump_mem(dev, "raw data read:", dmp->raw_buf[0], 32, 4);
            release_diag_ctx(dmp, c);
            dmp->status = DIAG_INIT;
            return;
        }
        if (!dmp->double_read_error && !rebuild_unit_done(dmp, c))
            dmp->double_read_error = 1;
        if (dmp->double_read_error) {
            rvn_log(dev, RVN_DIAG, PL_ERR, "%s double read eor happened!", __func__);
            dmp->status = DIAG_DOUBLE_READ_ERR;
            return;
        }
        // One unit is finished. The next goes back through DIAG_EXEC, reusing the raw buffers and
        // completion contexts, which is possible because no read of this unit is outstanding any
        // more.
        c->rebuild_offset++;
        if (c->rebuild_offset < c->rebuild_len) {
            dmp->status = DIAG_EXEC;
            return;
        }
        // The waiter is released only after the last unit, or from the error state, so it is not
        // left polling when a rebuild fails.
        set_rb_done(ccp);
        dmp->status = DIAG_INIT;
        rvn_log(dev, RVN_DIAG, PL_ACT, "%s ====> soft ware rebuild is done: st pba %llxh, end pba %llxh, rebuild_len %d",
                __func__, (unsigned long long)c->addr.data, (unsigned long long)c->end_pba, c->rebuild_len);
        release_diag_ctx(dmp, c);
        break;
    case DIAG_DOUBLE_READ_ERR:
        set_rb_done(ccp);
        rvn_log(dev, RVN_DIAG, PL_ERR, "%s ====> soft ware rebuild fll: st pba %llxh, end pba %llxh, rebuild_len %d",
                __func__, (unsigned long long)c->addr.data, (unsigned long long)c->end_pba, c->rebuild_len);
        // Comes after the log, which still reads the slot; once released, the slot can be handed
        // to a new request.
        release_diag_ctx(dmp, c);
        // The waiter reads double_read_error after parity_rb_done; it is
        // cleared only when the next request starts.
        dmp->status = DIAG_INIT;
        break;
    default:
        dmp->status = DIAG_INIT;
        break;
    }
}

// Completion of a member or raw read. It credits the request at head, which is the right one
// because head moves only after diad_task has seen all reads of that request finish.
qlmError diag_read_cb(qlmError errCode, void *context, xt_u32 id)
{
    (void)id;
    rvn_cmpl_ctx *x = static_cast<rvn_cmpl_ctx *>(context);
    if (!x || !x->ccp || !x->ccp->diag_mgr)
        return NO_ERROR;
    diag_manager *dmp = x->ccp->diag_mgr;
    // Set before the count rises, because diad_task looks at the flag as soon as the counts match.
    // Other errors are not latched here; for a rebuild they show up through the status bits that
    // rebuild_unit_done tests.
    if (errCode == ERROR_MEDIA_ERROR || errCode == ERROR_DEVICE_GONE)
        dmp->double_read_error = 1;
    qlm_atomic_inc(&dmp->ctx[dmp->head].finish_cnt);
    qlm_smp_mb();
    return NO_ERROR;
}

// Counts a completion for the head request as diag_read_cb does, but takes the controller itself
// as context and ignores the error code, so a failed command also counts as finished.
qlmError parity_rebuild_cb(qlmError errCode, void *ctx, xt_u32 cmd_idx)
{
    (void)errCode;
    (void)cmd_idx;
    rvn_controller *ccp = static_cast<rvn_controller *>(ctx);
    if (ccp && ccp->diag_mgr)
        qlm_atomic_inc(&ccp->diag_mgr->ctx[ccp->diag_mgr->head].finish_cnt);
    return NO_ERROR;
}

void diag_reg_assert(xt_u8 dev_id, const char *fn, xt_u16 line)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->diag_mgr)
        return;
    diag_manager *dmp = ccp->diag_mgr;
    // Only the caller that raises the flag from 0 to 1 records its place, so later asserts do not
    // overwrite the first one. From then on diag_req_submit refuses new requests.
    if (qlm_atomic_add_return(1, &dmp->assert_flag) == 1) {
        strncpy(dmp->fn_name, fn ? fn : "", sizeof dmp->fn_name - 1);
        dmp->line = line;
    }
}

// Returns 1 when the ring holds a request and this slot is active, otherwise 0, also for a null
// manager or an index of 100 and up. The answer is a snapshot: the slot may change state once the
// lock is dropped.
xt_u32 is_active_diag_ctx(diag_manager *dmp, xt_u32 index)
{
    if (!dmp || index >= DIAG_RING_SIZE) return 0;
    unsigned long flags;
    linux_spin_lock_irqsave(&dmp->diag_lock, &flags);
    const bool any = dmp->count != 0;
    linux_spin_unlock_irqrestore(&dmp->diag_lock, flags);
    return any && diag_active(&dmp->ctx[index]) ? 1 : 0;
}
