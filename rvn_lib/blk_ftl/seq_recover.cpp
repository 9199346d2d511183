// Open-block sequence recovery after a power failure.
#include "seq_recover.h"

#include <cstring>

#include "mem_id_mgr.h"
#include "qlm_assert.h"
#include "recovery_util.h"

namespace {

constexpr xt_u32 kProbeMetaCheck = 3014;   // assert id
constexpr xt_u32 kNone = 0xFFFFFFFFu;

// One stream's blocks: its sealed blocks in ascending footer sequence, then
// its unsealed blocks in ascending device order.
struct seq_arr {
    xt_u32 stream;
    xt_u32 blk_num;
    xt_u32 last_seal_index;
    xt_u32 last_assigned_idx;
    xt_u32 *blocks;
};

// A range of free sequence numbers and the blocks that take numbers from it.
struct seq_interval {
    xt_u32 begin_seq, end_seq, blk_num;
    xt_u32 *insert_blks;
};

struct ins_sort_item {
    xt_u64 id;
    xt_u64 key;
};

// Every table has room for all block slots: a drive with more open blocks
// or intervals than a fixed table would hold cannot overflow it.
struct seq_ctx {
    qlm_mul_drv *d;
    mim_mem_id_t *t;
    const seq_recover_input *in;
    xt_u32 n;                   // block slots walked
    seq_arr a[3];
    xt_u32 *used_seq;
    xt_u32 used_seq_num;
    seq_interval *iv;
    xt_u32 iv_num;
    xt_u32 *pool;               // one allocation behind all arrays
};

xt_u8 dev(const seq_ctx &c) { return c.d->rvn_devID; }
xt_u32 &seq(seq_ctx &c, xt_u32 b) { return c.t->ps.param[b].open_sequence_number; }
bool valid(const seq_ctx &c, xt_u32 b) { return c.t->ps.param[b].state != MIM_INVALID_MEM_ID; }
bool sealed(seq_ctx &c, xt_u32 b) { return qlm_atomic_read(&c.t->param_nps[b].seal) == SEAL_DONE; }
bool needs(seq_ctx &c, xt_u32 b) { return b != 0 && b < c.n && seq(c, b) == 0 && valid(c, b); }
// Only blocks below MIM_INIT_SEQ_SLOTS have a stored opening sequence; the
// others read 0 and are numbered anew.
xt_u32 init_seq(const seq_ctx &c, xt_u32 b) { return b < MIM_INIT_SEQ_SLOTS ? c.t->ps.init_seq[b] : 0; }
void set_init_seq(seq_ctx &c, xt_u32 b, xt_u32 v)
{
    if (b < MIM_INIT_SEQ_SLOTS)
        c.t->ps.init_seq[b] = v;
}
qlm_footer_t *footer(const seq_ctx &c, xt_u32 b) { return b < c.n && c.in->footers ? c.in->footers[b] : nullptr; }
void set_footer_seq(const seq_ctx &c, xt_u32 b, xt_u32 v)
{
    if (qlm_footer_t *f = footer(c, b))
        f->seq_id = v;
}
// The block of stream s that hot block h's footer names as open.
xt_u32 open_cold_in_footer(const seq_ctx &c, xt_u32 h, xt_u32 s)
{
    const qlm_footer_t *f = footer(c, h);
    return !f ? 0 : s == 1 ? f->open_cold : f->open_wl;
}
xt_u32 idx_in(const seq_arr &a, xt_u32 b)
{
    for (xt_u32 k = 0; k < a.blk_num; k++)
        if (a.blocks[k] == b)
            return k;
    return kNone;
}
xt_u32 get_mid_list_index(const seq_ctx &c, xt_u32 b)
{
    for (xt_u32 i = 0; i < c.in->nrows; i++)
        if (c.in->rows[i].sblock == b)
            return i;
    return kNone;
}
bool seq_recover_is_used(const seq_ctx &c, xt_u32 s)
{
    for (xt_u32 i = 0; i < c.used_seq_num; i++)
        if (c.used_seq[i] == s)
            return true;
    return false;
}
// Insertion sort: equal keys keep their order.
void insert_sort(ins_sort_item *arr, xt_u32 len)
{
    for (xt_u32 i = 1; i < len; i++)
        for (xt_u32 j = i; j > 0 && arr[j - 1].key > arr[j].key; j--) {
            const ins_sort_item x = arr[j - 1];
            arr[j - 1] = arr[j];
            arr[j] = x;
        }
}

qlmError fail(seq_ctx &c) { return QLM_BLK_ASSERT(c.d, kProbeMetaCheck); }

void qlm_choose_sid(qlm_footer_t **candi, xt_u32 n, qlm_footer_t *f, xt_u32 *cur)
{
    if (f->seq_id == 0 || *cur >= n)
        return;
    xt_u32 i = 0;
    while (i < *cur && candi[i]->seq_id < f->seq_id)
        i++;
    memmove(&candi[i + 1], &candi[i], (*cur - i) * sizeof *candi);
    candi[i] = f;
    (*cur)++;
}

void check_last_assigned_idx(seq_ctx &c, seq_arr &a)
{
    xt_u32 last = a.last_seal_index;
    xt_u32 k = a.last_seal_index == kNone ? 0 : a.last_seal_index + 1;
    if (a.last_seal_index != kNone) {
        for (; k < a.blk_num; k++) {
            const xt_u32 b = a.blocks[k], before = a.blocks[k - 1];
            if (init_seq(c, b) < seq(c, before))
                break;
            set_footer_seq(c, b, seq(c, b));
            last = k;
        }
        for (xt_u32 j = k; j < a.blk_num; j++) {
            const xt_u32 b = a.blocks[j];
            seq(c, b) = 0;
            set_init_seq(c, b, 0);
            set_footer_seq(c, b, 0);
            rvn_log(dev(c), BLK_PF, PL_ACT, "%s, sblock %d sequence need recover, stream: %d", __func__, b, a.stream);
        }
    } else {
        for (; k < a.blk_num && seq(c, a.blocks[k]) != 0; k++) {
            set_footer_seq(c, a.blocks[k], seq(c, a.blocks[k]));
            last = k;
        }
    }
    a.last_assigned_idx = last;
}

void insert_seq_recover_interval(seq_ctx &c, xt_u32 begin, xt_u32 end, xt_u32 b)
{
    rvn_log(dev(c), BLK_PF, PL_ACT, "%s, begin_seq: %d, end_seq: %d, sbid: %d\n", __func__, begin, end, b);
    xt_u32 i = 0;
    while (i < c.iv_num && !(c.iv[i].begin_seq == begin && c.iv[i].end_seq == end))
        i++;
    if (i == c.iv_num) {
        c.iv[i].begin_seq = begin;
        c.iv[i].end_seq = end;
        c.iv[i].blk_num = 0;
        c.iv_num++;
    }
    seq_interval &v = c.iv[i];
    for (xt_u32 k = 0; k < v.blk_num; k++)
        if (v.insert_blks[k] == b)
            return;
    v.insert_blks[v.blk_num++] = b;
}

// Valid, unsealed blocks S[k0..g] take numbers from [begin, end].
void join(seq_ctx &c, const seq_arr &S, xt_u32 k0, xt_u32 g, xt_u32 begin, xt_u32 end)
{
    for (xt_u32 k = k0; k <= g && k < S.blk_num; k++)
        if (valid(c, S.blocks[k]) && !sealed(c, S.blocks[k]))
            insert_seq_recover_interval(c, begin, end, S.blocks[k]);
}

xt_u32 run_start(const seq_ctx &c, const seq_arr &H, xt_u32 p, xt_u32 s)
{
    while (p > 0 && open_cold_in_footer(c, H.blocks[p - 1], s) == open_cold_in_footer(c, H.blocks[p], s))
        p--;
    return p;
}

qlmError build_intervals(seq_ctx &c, xt_u32 s)
{
    const seq_arr &H = c.a[0], &S = c.a[s];
    const xt_u8 dv = dev(c);
    rvn_log(dv, BLK_PF, PL_ACT, "%s: stream: %d, seal_idx: <%d, %d>, assigned_index: <%d, %d>\n", __func__, s,
            H.last_seal_index, S.last_seal_index, H.last_assigned_idx, S.last_assigned_idx);
    if (S.blk_num == 0 || H.last_seal_index == kNone) {
        rvn_log(dv, BLK_PF, PL_ACT, "%s exit 1, <%d, %d>\n", __func__, S.blk_num, H.last_seal_index);
        return NO_ERROR;
    }
    xt_u32 p = H.last_seal_index;
    if (!needs(c, open_cold_in_footer(c, H.blocks[p], s))) {
        rvn_log(dv, BLK_PF, PL_ACT, "%s exit 2, <%d, %d>\n", __func__, p, open_cold_in_footer(c, H.blocks[p], s));
        return NO_ERROR;
    }
    p = run_start(c, H, p, s);
    rvn_log(dv, BLK_PF, PL_ACT, "%s, scan interval, p: <%d, %d>\n", __func__, p, H.blocks[p]);
    const xt_u32 first_free = S.last_assigned_idx == kNone ? 0 : S.last_assigned_idx + 1;
    for (;;) {
        const xt_u32 cb = open_cold_in_footer(c, H.blocks[p], s);
        rvn_log(dv, BLK_PF, PL_ACT, "%s: block1: <%d, %d>\n", __func__, p, cb);
        if (!needs(c, cb)) {
            rvn_log(dv, BLK_PF, PL_ACT, "%s: break 1, %d\n", __func__, cb);
            return NO_ERROR;
        }
        const xt_u32 g = idx_in(S, cb);
        if (g == kNone) {
            rvn_log(dv, BLK_PF, PL_ERR, "%s, cold_block1: %d\n", __func__, cb);
            return fail(c);
        }
        if (p == 0) {
            join(c, S, first_free, g, 1, seq(c, H.blocks[0]) - 1);
            rvn_log(dv, BLK_PF, PL_ACT, "%s, break 2, %d\n", __func__, cb);
            return NO_ERROR;
        }
        const xt_u32 u = H.blocks[p - 1];
        const xt_u32 c2 = open_cold_in_footer(c, u, s);
        if (c2 == cb) {
            rvn_log(dv, BLK_PF, PL_ERR, "%s, hot blocks %d and %d record the same open block %d\n", __func__, u,
                    H.blocks[p], cb);
            return fail(c);
        }
        const xt_u32 begin = seq(c, u) + 1, end = seq(c, H.blocks[p]) - 1;
        if (c2 == 0) {
            join(c, S, 0, g, begin, end);
            rvn_log(dv, BLK_PF, PL_ACT, "%s: break 3, %d\n", __func__, cb);
            return NO_ERROR;
        }
        bool final_pass = false;
        xt_u32 k0 = idx_in(S, c2);
        if (k0 == kNone) {
            rvn_log(dv, BLK_PF, PL_ACT, "%s, hot block2 %d, point to open cold: %d, but it is already deallocated, <%d, %d>\n",
                    __func__, u, c2, p, g);
            k0 = first_free;
            final_pass = true;
        } else {
            k0 += 1;
        }
        if (g < k0 && !final_pass) {
            rvn_log(dv, BLK_PF, PL_ACT, "%s, corner case, open cold block %d is reused as open cold again, <%d, %d>\n",
                    __func__, cb, g, k0);
            k0 = first_free;
            final_pass = true;
        }
        join(c, S, k0, g, begin, end);
        if (!needs(c, c2) || final_pass) {
            rvn_log(dv, BLK_PF, PL_ACT, "%s: break 3, %d\n", __func__, cb);
            return NO_ERROR;
        }
        p = run_start(c, H, p - 1, s);
    }
}

qlmError assign_seq(seq_ctx &c, seq_interval &v, ins_sort_item *tmp)
{
    const xt_u8 dv = dev(c);
    rvn_log(dv, BLK_PF, PL_ACT, "%s, begin_seq: %d, end_seq: %d\n", __func__, v.begin_seq, v.end_seq);
    for (xt_u32 i = 0; i < v.blk_num; i++) {
        const xt_u32 r = get_mid_list_index(c, v.insert_blks[i]);
        if (r == kNone) {
            rvn_log(dv, BLK_PF, PL_ERR, "%s, block %d has no row\n", __func__, v.insert_blks[i]);
            return fail(c);
        }
        tmp[i] = {v.insert_blks[i], c.in->rows[r].seq_id};
    }
    insert_sort(tmp, v.blk_num);
    for (xt_u32 i = 0; i < v.blk_num; i++)
        v.insert_blks[i] = (xt_u32)tmp[i].id;
    xt_u64 x = v.end_seq;
    const xt_u32 used_before = c.used_seq_num;
    for (xt_u32 i = v.blk_num; i-- > 0;) {
        while (x >= v.begin_seq && x > 0 && seq_recover_is_used(c, (xt_u32)x))
            x--;
        if (x < v.begin_seq || x == 0 || v.end_seq < v.begin_seq) {
            // The footers' numbers leave no room here (numbers a start gave
            // out may meet or cross): the interval's blocks are numbered
            // after every other block instead, and the start goes on.
            rvn_log(dv, BLK_PF, PL_WNT, "%s, interval: <%d, %d>, block_num: %d, numbered after the rest\n", __func__,
                    v.begin_seq, v.end_seq, v.blk_num);
            for (xt_u32 k = 0; k < v.blk_num; k++) {
                const xt_u32 b = v.insert_blks[k];
                rvn_log(dv, BLK_PF, PL_WNT, "blk: %d\n", b);
                seq(c, b) = 0;
                set_footer_seq(c, b, 0);
                set_init_seq(c, b, 0);
            }
            c.used_seq_num = used_before;
            return NO_ERROR;
        }
        const xt_u32 b = v.insert_blks[i];
        seq(c, b) = (xt_u32)x;
        set_footer_seq(c, b, (xt_u32)x);
        set_init_seq(c, b, (xt_u32)x);
        c.used_seq[c.used_seq_num++] = (xt_u32)x;
        rvn_log(dv, BLK_PF, PL_ACT, "%s, block %d is assigned with sequence number %d\n", __func__, b, (xt_u32)x);
        x--;
    }
    return NO_ERROR;
}

xt_u32 get_first_unassigned_idx(seq_ctx &c, const seq_arr &a)
{
    for (xt_u32 i = 0; i < a.blk_num; i++)
        if (seq(c, a.blocks[i]) == 0) {
            rvn_log(dev(c), BLK_PF, PL_ACT, "%s, stream: %d, i: %d, blk: %d\n", __func__, a.stream, i, a.blocks[i]);
            return i;
        }
    return a.blk_num;
}

xt_u32 dev_order(const seq_ctx &c, xt_u32 b)
{
    const xt_u32 r = get_mid_list_index(c, b);
    return r == kNone ? kNone : c.in->rows[r].seq_id;
}

void number_last(seq_ctx &c, xt_u32 b, seq_recover_output *out, const char *what)
{
    mim_update_mem_id_to_latest_sequence_number(c.d, b);
    set_init_seq(c, b, seq(c, b));
    out->last_recover_seqid_blks[out->last_recover_seqid_num++] = b;
    rvn_log(dev(c), BLK_PF, PL_ACT, "%s, last assign %s, sbid: %d, seq: %d, init_seq: %d\n", "seq_recover_last", what, b,
            seq(c, b), init_seq(c, b));
}

// GC or wear levelling takes its next block's number before it checks the
// chunks that block is to hold, and raises the open hot block above it; it
// opens the block only at its first write's completion. The newest sealed
// hot block's footer records such a number still untaken when it was made:
// the stream's first block open at the cut that no footer numbers opened
// under it (no block of the stream opened after that footer, or the footer
// would have no such number), below the hot blocks sealed in between.
void number_by_pending_seq(seq_ctx &c)
{
    const seq_arr &H = c.a[0];
    if (H.last_seal_index == kNone) return;
    const xt_u32 h = H.blocks[H.last_seal_index];
    const auto *fp = reinterpret_cast<const qlm_footer_page *>(footer(c, h));
    if (!fp) return;
    for (xt_u32 s = 1; s < 3; s++) {
        const xt_u32 r = fp->pending_seq[s - 1];
        const seq_arr &a = c.a[s];
        const xt_u32 k = get_first_unassigned_idx(c, a);
        if (!r || r >= seq(c, h) || k >= a.blk_num || seq_recover_is_used(c, r)) continue;
        const xt_u32 b = a.blocks[k];
        if (!valid(c, b) || sealed(c, b) || b == open_cold_in_footer(c, h, s)) continue;
        bool taken = false;
        for (xt_u32 o = 0; o < c.n && !taken; o++)
            taken = seq(c, o) == r;
        if (taken) continue;
        seq(c, b) = r;
        set_footer_seq(c, b, r);
        set_init_seq(c, b, r);
        c.used_seq[c.used_seq_num++] = r;
        rvn_log(dev(c), BLK_PF, PL_ACT, "%s, stream: %d, sbid: %d, seq: %d (taken before hot block %d's footer, seq %d)\n",
                __func__, s, b, r, h, seq(c, h));
    }
}

void seq_recover_last(seq_ctx &c, seq_recover_output *out)
{
    out->last_recover_seqid_num = 0;
    // Numbers go on from the saved table's last one even when the block
    // that had it is gone: a number handed out before the save may still
    // name its block in a trim the map pages recorded.
    xt_u32 mx = c.t->ps.current_open_mem_id_sequence_number;
    for (xt_u32 b = 0; b < c.n; b++)
        mx = seq(c, b) > mx ? seq(c, b) : mx;
    c.t->ps.current_open_mem_id_sequence_number = mx;
    rvn_log(dev(c), BLK_PF, PL_ACT, "%s, current seq sync to: %d\n", __func__, mx);
    number_by_pending_seq(c);
    const seq_arr &G = c.a[1], &W = c.a[2];
    xt_u32 gi = get_first_unassigned_idx(c, G), wi = get_first_unassigned_idx(c, W);
    while (gi < G.blk_num || wi < W.blk_num) {
        // On equal device order the wear-levelling block takes the smaller number.
        const bool take_g = gi < G.blk_num && (wi >= W.blk_num || dev_order(c, G.blocks[gi]) < dev_order(c, W.blocks[wi]));
        number_last(c, take_g ? G.blocks[gi++] : W.blocks[wi++], out, "cold");
    }
    // A hot block open at the cut was open when each GC or wear-levelling
    // block still open was opened, or was opened after it: at run time it
    // was renumbered above such a block. A number it kept from a table saved
    // before that (the other block's opening never reached the table either)
    // is raised above theirs, its initialisation number kept, and the hot
    // blocks after it follow in device order.
    xt_u32 top = 0;
    for (xt_u32 s = 1; s < 3; s++)
        for (xt_u32 k = c.a[s].last_seal_index == kNone ? 0 : c.a[s].last_seal_index + 1; k < c.a[s].blk_num; k++) {
            const xt_u32 b = c.a[s].blocks[k];
            if (valid(c, b) && !sealed(c, b) && seq(c, b) > top)
                top = seq(c, b);
        }
    const seq_arr &H = c.a[0];
    xt_u32 i = get_first_unassigned_idx(c, H);
    for (xt_u32 k = H.last_seal_index == kNone ? 0 : H.last_seal_index + 1; k < i; k++)
        if (seq(c, H.blocks[k]) < top) {
            i = k;
            break;
        }
    for (; i < H.blk_num; i++) {
        const xt_u32 b = H.blocks[i];
        if (seq(c, b) == 0) {
            number_last(c, b, out, "hot");
            continue;
        }
        const xt_u32 old = seq(c, b);
        if (out->raised_from) out->raised_from[b] = old;
        mim_update_mem_id_to_latest_sequence_number(c.d, b);
        set_footer_seq(c, b, seq(c, b));
        out->last_recover_seqid_blks[out->last_recover_seqid_num++] = b;
        rvn_log(dev(c), BLK_PF, PL_ACT, "%s, raise hot, sbid: %d, seq: %d -> %d, init_seq: %d\n", __func__, b, old,
                seq(c, b), init_seq(c, b));
    }
    c.d->open_cold_blk = G.blk_num ? G.blocks[G.blk_num - 1] : c.d->open_cold_blk;
    c.d->open_wl_blk = W.blk_num ? W.blocks[W.blk_num - 1] : c.d->open_wl_blk;
    rvn_log(dev(c), BLK_PF, PL_ACT, "%s, open_cold_blk: %d, open_wl_blk: %d\n", __func__, c.d->open_cold_blk,
            c.d->open_wl_blk);
}

qlmError prepare_seq_recover(seq_ctx &c, seq_recover_output *out)
{
    for (xt_u32 s = 0; s < 3; s++)
        c.a[s] = {s, 0, kNone, kNone, c.pool + (size_t)s * c.n};
    for (xt_u32 b = 0; b < c.n; b++)
        if (sealed(c, b))
            c.used_seq[c.used_seq_num++] = seq(c, b);
    rvn_log(dev(c), BLK_PF, PL_ACT, "%s, sealed block num: %d\n", __func__, out->cur_seal);
    for (xt_u32 i = 0; i < out->cur_seal; i++) {
        const qlm_footer_t *f = out->seal_candi[i];
        if (f->stream > 2 || f->sid >= c.n) {
            rvn_log(dev(c), BLK_PF, PL_ERR, "%s, i: %d, blk: %d, stream: %d\n", __func__, i, f->sid, f->stream);
            return fail(c);
        }
        seq_arr &a = c.a[f->stream];
        a.blocks[a.blk_num++] = f->sid;
    }
    for (seq_arr &a : c.a)
        a.last_seal_index = a.blk_num ? a.blk_num - 1 : kNone;
    ins_sort_item *rows = reinterpret_cast<ins_sort_item *>(c.iv[c.n].insert_blks);
    xt_u32 nr = 0;
    for (xt_u32 i = 0; i < c.in->nrows; i++) {
        const rvn_blk_tb &r = c.in->rows[i];
        if (r.status != RVN_BLK_TB_SEALED && is_user_stream(r.stream) && r.sblock < c.n)
            rows[nr++] = {r.sblock, r.seq_id};
    }
    insert_sort(rows, nr);
    for (xt_u32 i = 0; i < nr; i++) {
        const xt_u32 b = (xt_u32)rows[i].id;
        const xt_u32 r = get_mid_list_index(c, b);
        const xt_u32 s = c.in->rows[r].stream;
        qlm_atomic_set(&c.t->param_nps[b].blk_open, 1);
        rvn_log(dev(c), BLK_PF, PL_ACT, "block: %d, stream: %d, RVN seq: %d\n", b, s, (xt_u32)rows[i].key);
        c.a[s].blocks[c.a[s].blk_num++] = b;
    }
    for (seq_arr &a : c.a)
        check_last_assigned_idx(c, a);
    return NO_ERROR;
}

}  // namespace

qlmError qlm_assign_seqid_open(qlm_mul_drv *drive, const seq_recover_input *in, seq_recover_output *out)
{
    if (!drive->gpmem_id || !in || !out || !out->seal_candi || !out->last_recover_seqid_blks)
        return ERROR_INVALID_PARAM;
    seq_ctx c{};
    c.d = drive;
    c.t = drive->gpmem_id;
    c.in = in;
    c.n = mim_mem_id_count(drive);
    const xt_u8 dv = drive->rvn_devID;
    // Arrays of n entries: three streams, used numbers, n intervals of n
    // members, and one more member row that holds the sort of step 3.
    const size_t words = (size_t)c.n * (3 + 1 + (c.n + 1) * 3);
    c.pool = static_cast<xt_u32 *>(qlm_vmalloc(words * sizeof(xt_u32)));
    c.iv = static_cast<seq_interval *>(qlm_vmalloc((c.n + 1) * sizeof(seq_interval)));
    if (!c.pool || !c.iv) {
        qlm_vfree(c.pool);
        qlm_vfree(c.iv);
        return ERROR_MALLOC;
    }
    c.used_seq = c.pool + (size_t)3 * c.n;
    for (xt_u32 i = 0; i <= c.n; i++)
        c.iv[i].insert_blks = c.pool + (size_t)4 * c.n + (size_t)i * c.n * 3;
    // 1. Sealed candidates in ascending footer sequence.
    memset(out->seal_candi, 0, c.n * sizeof *out->seal_candi);
    out->cur_seal = 0;
    for (xt_u32 i = 0; i < in->nseal; i++) {
        const xt_u32 b = in->seal_fifo[i];
        qlm_footer_t *f = footer(c, b);
        if (!f)
            continue;
        const xt_u32 before = out->cur_seal;
        qlm_choose_sid(out->seal_candi, c.n, f, &out->cur_seal);
        if (out->cur_seal != before)
            f->sid = b;
    }
    for (xt_u32 i = 0; i < out->cur_seal; i++)
        out->seal_candi[i]->selected = 1;
    // 2. Invalid slots carry no numbers.
    for (xt_u32 b = 0; b < c.n; b++) {
        if (!valid(c, b)) {
            seq(c, b) = 0;
            set_init_seq(c, b, 0);
        } else if (!sealed(c, b) && c.t->ps.param[b].stream <= 2) {
            rvn_log(dv, BLK_PF, PL_ACT, "%s, before recovery, open user block: %d, seq: %d, init_seq: %d\n", __func__, b,
                    seq(c, b), init_seq(c, b));
        }
    }
    rvn_log(dv, BLK_PF, PL_ACT, "%s, begin recovery\n", __func__);
    qlmError rc = prepare_seq_recover(c, out);
    if (rc == NO_ERROR) {
        rvn_log(dv, BLK_PF, PL_ACT, "%s, begin intervals building\n", __func__);
        rc = build_intervals(c, 1);
        if (rc == NO_ERROR)
            rc = build_intervals(c, 2);
    }
    if (rc == NO_ERROR) {
        rvn_log(dv, BLK_PF, PL_ACT, "%s, begin intervals parsing\n", __func__);
        auto *tmp = reinterpret_cast<ins_sort_item *>(c.iv[c.n].insert_blks);
        // Every interval is tried; one whose blocks have no row fails the
        // recovery (the drive has asserted).
        for (xt_u32 i = 0; i < c.iv_num; i++)
            if (assign_seq(c, c.iv[i], tmp) != NO_ERROR)
                rc = ERROR_ASSERT;
        rvn_log(dv, BLK_PF, PL_ACT, "%s, begin non-interval block assign\n", __func__);
        seq_recover_last(c, out);
        rvn_log(dv, BLK_PF, PL_ACT, "%s, recover done, open blocks sequence number:\n", __func__);
        for (xt_u32 b = 0; b < c.n; b++)
            if (valid(c, b) && !sealed(c, b))
                rvn_log(dv, BLK_PF, PL_ACT, "%s, block: %d, stream: %d, seq: %d, init_seq: %d\n", __func__, b,
                        (xt_u32)c.t->ps.param[b].stream, seq(c, b), init_seq(c, b));
    } else {
        rc = ERROR_ASSERT;
    }
    qlm_vfree(c.iv);
    qlm_vfree(c.pool);
    return rc;
}
