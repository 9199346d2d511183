// The cross-checker's block data check (see meta_data_verify.h): the chunk
// headers of every valid user block, walked by the header read and parse
// pair, each chunk's LBA looked up in the map and its location compared with
// the map's.
#include <cstring>

#include "early_l2p.h"
#include "hdr_abstr.h"
#include "l2p_fill.h"
#include "l2p_map.h"
#include "l2p_mpage.h"
#include "mem_id_mgr.h"
#include "meta_data_verify.h"
#include "pf_recovery.h"
#include "qlm_assert.h"
#include "recovery_util.h"

namespace {

constexpr xt_u64 PBA36 = (1ull << 36) - 1;
constexpr xt_u32 kThreadPolls = 180000;   // 1 ms each
constexpr xt_u32 kWorkerTimeout = 3017;   // assert id

xt_u8 dev_of(const qlm_mul_drv *d) { return d->rvn_devID; }

// Compared under the mask, so bits above the low 36 cannot hide an address that is all ones, the
// mark for having none.
bool no_address(mentry e) { return (e.pba & PBA36) == PBA36; }

// Counts one error of the block being checked.
void blk_error(qlm_mul_drv *d, xt_u32 loc)
{
    d->g_mdata_vfy->err_per_blk++;
    cross_check_tool_error(d, loc);
}

// A user block with data: sealed, a GC victim or one being freed, or one of
// its stream's open blocks (which the table keeps without an open state).
bool user_block_to_check(qlm_mul_drv *d, xt_u32 b)
{
    const mim_param_t &p = d->gpmem_id->ps.param[b];
    if (p.stream >= 6) return false;
    switch (p.state) {
    case MIM_OPEN_HOT_MEM_ID:
    case MIM_OPEN_COLD_MEM_ID:
    case MIM_OPEN_WL_MEM_ID:
    case MIM_SEALED_MEM_ID:
    case MIM_GC_CANDIDATE_MEM_ID:
    case MIM_GC_DEALLOC_PENDING_MEM_ID: return true;
    default: break;
    }
    // Reached only for states outside the list. Without an open sequence number, or with its seal
    // done, the block cannot be a stream's open block, so the streams are not asked.
    if (!p.open_sequence_number || qlm_atomic_read(&d->gpmem_id->param_nps[b].seal) == SEAL_DONE) return false;
    for (xt_u32 s = 0; s < 6; s++)
        if (get_open_sblock(d, s) == b) return true;
    return false;
}

// Decides whether usr_data_blk_vfy may take the walk's limit from a footer. A block whose state is
// already sealed but whose seal has not reached SEAL_DONE still counts as open, and so is walked
// without that limit.
bool open_block(qlm_mul_drv *d, xt_u32 b)
{
    const xt_u32 st = d->gpmem_id->ps.param[b].state;
    return st == MIM_OPEN_HOT_MEM_ID || st == MIM_OPEN_COLD_MEM_ID || st == MIM_OPEN_WL_MEM_ID ||
           qlm_atomic_read(&d->gpmem_id->param_nps[b].seal) != SEAL_DONE;
}

}  // namespace

void reset_lba_vfy_group(mdata_vfy_lba_group *g)
{
    // The 0xFF fill turns an LBA, once masked, into CHUNK_LBA_MASK, the value do_lba_vfy skips, so
    // an unfilled slot cannot be mistaken for LBA 0.
    std::memset(g->scan_mentry, 0xFF, sizeof g->scan_mentry);
    std::memset(g->lp_lba, 0xFF, sizeof g->lp_lba);
    g->num = 0;
}

qlmError add_lba_vfy_group(mdata_vfy_lba_group *g, mentry e, xt_u64 lp_lba)
{
    if (g->num >= LBA_VFY_GROUP_MAX) {
        rvn_log(QLM_NO_DRIVE, BLK_SYS, PL_ERR, "%s, error\n", "add_lba_vfy_group");
        return ERROR_ASSERT;
    }
    g->scan_mentry[g->num] = e;
    g->lp_lba[g->num] = lp_lba;
    g->num++;
    return NO_ERROR;
}

// Tells whether the page's trim explains why the chunk at e has no mapping. The chunk's age is
// taken from the open sequence number of the block holding it, so a location outside the block
// table gives 0, as does a page without a trim.
xt_u32 qlm_newer_trim(qlm_mul_drv *d, const qlm_mpage *page, mentry e)
{
    if (!page || !page->header.ua_trim || !d->gpmem_id) return 0;
    const xt_u32 sid = rvn_pba2sbid(dev_of(d), e.pba);
    if (sid >= MIM_MAX_MEM_ID) return 0;
    return pf_older_than_trim(d, &page->header, e, d->gpmem_id->ps.param[sid].open_sequence_number) ? 1 : 0;
}

// Called when the scanned entry s looks newer than the map's m, and decides whether that is
// acceptable: it is when s lies in a block whose open sequence number is the smallest among the
// sealed blocks. With sealed numbers 12, 15 and 20, an s in the block numbered 12 gives 1, while
// one in 15 is logged and gives 0, which makes the caller count a block error.
xt_u32 move_to_smaller_seq(qlm_mul_drv *d, mentry m, mentry s)
{
    const char *fn = "move_to_smaller_seq";
    const xt_u8 dev = dev_of(d);
    if (no_address(m) || no_address(s)) {
        rvn_log(dev, BLK_SYS, PL_ERR, "%s, <0x%llx, 0x%llx>\n", fn, (unsigned long long)m.data,
                (unsigned long long)s.data);
        cross_check_tool_error(d, VFY_LOC_SEQ_NO_PBA);
        return 0;
    }
    const xt_u32 mb = rvn_pba2sbid(dev, m.pba), sb = rvn_pba2sbid(dev, s.pba);
    // The caller has found s newer than m; if m is newer than s too, the two comparisons
    // contradict each other and no sequence number can settle it.
    if (qlm_newer(d, m.data, s.data, 0)) {
        rvn_log(dev, BLK_SYS, PL_ERR, "%s, <0x%llx, 0x%llx>, <%d, %d>\n", fn, (unsigned long long)m.data,
                (unsigned long long)s.data, (int)mb, (int)sb);
        cross_check_tool_error(d, VFY_LOC_SEQ_BOTH);
        return 0;
    }
    const mim_mem_id_t *t = d->gpmem_id;
    const xt_u32 limit = d->fast_cycle_mode ? 57 : d->num_block + 2;
    xt_u32 smallest = ~0u;
    for (xt_u32 b = 2; b < limit && b < MIM_MAX_MEM_ID; b++)
        if (t->ps.param[b].state == MIM_SEALED_MEM_ID && t->ps.param[b].open_sequence_number < smallest)
            smallest = t->ps.param[b].open_sequence_number;
    const xt_u32 seq = sb < MIM_MAX_MEM_ID ? t->ps.param[sb].open_sequence_number : ~0u;
    if (seq == smallest) return 1;
    rvn_log(dev, BLK_SYS, PL_ERR, "%s, new_sid: %d, <%d, %d>\n", fn, (int)sb, (int)seq, (int)smallest);
    return 0;
}

// Judges one scanned chunk against the map's answer for its LBA. A mapped LBA passes unless the
// chunk is newer than the mapping; an LBA without a mapping passes when the page's trim is newer
// than the chunk. What remains is counted under a location that tells the three cases apart.
void parse_and_vfy_buff_check(qlm_mul_drv *d, mentry s, const l2p_lookup_ctx *c, qlm_mpage *page)
{
    const char *fn = "parse_and_vfy_buff_check";
    const xt_u8 dev = dev_of(d);
    const xt_u64 lba = c->lba;
    if (c->invalid == 0 && c->rlen && mentry_has_data(c->mentry)) {
        mentry m = c->mentry;
        // The scanned entry has its extra count cleared, so the map's is cleared too before the
        // two raw values are compared.
        m.nr_extra_lba = 0;
        // A chunk older than the mapping is normal: overwriting an LBA leaves the earlier copy in
        // its block.
        if (!qlm_newer(d, s.data, m.data, 0) || move_to_smaller_seq(d, m, s)) return;
        rvn_log(dev, BLK_SYS, PL_ERR,
                "Err %s data compare scanned_pba: 0x%llx, lba: 0x%llx l2p_tree_pba: 0x%llx, scan_sbid: %d, map_sbid: "
                "%d\n",
                fn, (unsigned long long)s.data, (unsigned long long)lba, (unsigned long long)m.data,
                (int)rvn_pba2sbid(dev, s.pba), (int)rvn_pba2sbid(dev, m.pba));
        blk_error(d, VFY_LOC_BLK_NEWER);
        return;
    }
    if (page && page->header.ua_trim) {
        if (qlm_newer_trim(d, page, s)) return;
        const xt_u32 sb = rvn_pba2sbid(dev, s.pba);
        rvn_log(dev, BLK_SYS, PL_ERR, "Err %s lba does not exist scanned_pba: 0x%llx, lba: 0x%llx, loc: 2, <%d, %d>\n",
                fn, (unsigned long long)s.data, (unsigned long long)lba, (int)page->header.ua_seq,
                sb < MIM_MAX_MEM_ID ? (int)d->gpmem_id->ps.param[sb].open_sequence_number : -1);
        blk_error(d, VFY_LOC_BLK_TRIM);
        return;
    }
    rvn_log(dev, BLK_SYS, PL_ERR, "Err %s lba does not exist scanned_pba: 0x%llx, lba: 0x%llx, loc: 0\n", fn,
            (unsigned long long)s.data, (unsigned long long)lba);
    blk_error(d, VFY_LOC_BLK_UNMAPPED);
}

void do_lba_vfy(qlm_mul_drv *d, mdata_vfy_lba_group *g)
{
    for (xt_u32 i = 0; i < g->num; i++) {
        const xt_u64 lba = g->lp_lba[i] & CHUNK_LBA_MASK;
        if (lba == CHUNK_LBA_MASK) continue;
        l2p_lookup_ctx c;
        std::memset(&c, 0, sizeof c);
        c.lba = lba;
        c.llen = 1;
        qlm_mpage *page = nullptr;
        if (l2p_map_lookup(d, &c, &page, 0) != NO_ERROR || !page) continue;
        if (l2p_fill_lookup_ctx(d, &c, page, nullptr, 0) != NO_ERROR) continue;
        parse_and_vfy_buff_check(d, g->scan_mentry[i], &c, page);
    }
}

// Handles one parsed unit for the walk started by usr_data_blk_vfy. Problems are counted and
// logged but the return is NO_ERROR on each path, so a bad unit does not end the walk through its
// result. The group lives outside the call: one left unfinished at the end of a unit is continued
// by the next.
qlmError parse_and_vfy_buff(header_parse_ctx *p, const hdr_parse_unit *u)
{
    const char *fn = "parse_and_vfy_buff";
    qlm_mul_drv *d = p->drive;
    const xt_u8 dev = dev_of(d);
    mdata_vfy_lba_group *g = d->g_mdata_vfy->lba_vfy_group;
    const chunk_record *r = u->rec;
    if (!r) {
        blk_error(d, VFY_LOC_BLK_NO_BUF);
        return NO_ERROR;
    }
    if (!chunk_is_record(r)) {
        rvn_log(dev, BLK_SYS, PL_LOG, "%s It is a padded data\n", fn);
        reset_lba_vfy_group(g);
        return NO_ERROR;
    }
    mentry cur = u->lead;
    cur.comp_len = chunk_clen(r);
    cur.nr_extra_lba = 0;
    if (is_before_or_equal_se_pt(d, cur)) {
        reset_lba_vfy_group(g);
        return NO_ERROR;
    }
    const chunk_record *end = r + HDR_ABSTR_RECORDS;
    for (bool first = true; r < end && chunk_is_record(r); r++, first = false) {
        // The location is derived from the previous chunk's, still in cur, and this record's
        // length. An error here leaves no base for the later records, hence the break.
        if (!first) {
            qlmError st = NO_ERROR;
            cur = chunk_after(dev, cur, chunk_clen(r), &st);
            if (st != NO_ERROR || rvn_pba2sbid(dev, cur.pba) != p->sid) {
                rvn_log(dev, BLK_SYS, PL_ERR, "content: 0x%llx signature: 0x%x\n", (unsigned long long)r->lp,
                        (unsigned)(r->hdr & 0xFFFFFF));
                blk_error(d, VFY_LOC_BLK_OUTSIDE);
                break;
            }
        }
        // Skipped after cur has moved on, so the chunks behind this one still get the right
        // location.
        if (chunk_lba(r) == CHUNK_LBA_MASK) {
            rvn_log(dev, BLK_SYS, PL_LOG, "!!!!!!!content: 0x%llx signature: 0x%x, b2n_idx: %d\n",
                    (unsigned long long)r->lp, (unsigned)(r->hdr & 0xFFFFFF), (int)u->b2n_idx);
            continue;
        }
        (void)add_lba_vfy_group(g, cur, r->lp);
        // A chunk with chunk_aw set holds the check back until one without it arrives. Flags 1, 1,
        // 0 check three chunks together at the third; an unflagged chunk on its own is checked at
        // once as a group of one.
        if (!chunk_aw(r)) {
            do_lba_vfy(d, g);
            reset_lba_vfy_group(g);
        }
    }
    // An atomic-write group cut by padding is not checked.
    if (r < end && chunk_is_pad(r)) reset_lba_vfy_group(g);
    return NO_ERROR;
}

qlmError usr_data_blk_vfy(qlm_mul_drv *d, xt_u32 blk)
{
    const char *fn = "usr_data_blk_vfy";
    mdata_vfy_t *v = d->g_mdata_vfy;
    auto *g = static_cast<mdata_vfy_lba_group *>(qlm_malloc(sizeof(mdata_vfy_lba_group)));
    auto *a = static_cast<header_absrt_ctx *>(qlm_vmalloc(sizeof(header_absrt_ctx)));
    auto *p = static_cast<header_parse_ctx *>(qlm_vmalloc(sizeof(header_parse_ctx)));
    auto *u = static_cast<usr_data_verify_ctx *>(qlm_malloc(sizeof(usr_data_verify_ctx)));
    if (!g || !a || !p || !u) {
        qlm_free(g);
        qlm_vfree(a);
        qlm_vfree(p);
        qlm_free(u);
        return ERROR_MALLOC;
    }
    reset_lba_vfy_group(g);
    hdr_parse_register(SCAN_AND_VFY_L2P, parse_and_vfy_buff);
    init_b2n_hdr_absrt_ctx(d, a, blk);
    init_b2n_hdr_parse_ctx(d, p, SCAN_AND_VFY_L2P, v);
    // A sealed block's walk ends with its data: its own metadata follows.
    if (!open_block(d, blk))
        if (const qlm_footer_t *f = fm_get_footer(d, blk)) a->b2n_limit = f->total_b2n;
    *u = {blk, a, p};
    // Must be set before hdr_pair_run, as parse_and_vfy_buff takes its group from v and not from
    // its arguments.
    v->lba_vfy_group = g;
    v->usr_data_vfy_ctx = u;
    rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s, both threads created, sid: %d\n", fn, (int)blk);
    const qlmError rc = hdr_pair_run(d, a, p, kThreadPolls);
    if (rc == ERROR_TIMEOUT) {
        // A worker may still run: what it uses stays.
        (void)QLM_BLK_ASSERT(d, kWorkerTimeout);
        v->lba_vfy_group = nullptr;
        v->usr_data_vfy_ctx = nullptr;
        return rc;
    }
    rvn_log(dev_of(d), BLK_SYS, PL_ACT, "sbid: %d, %d Errors in this blk. So far %d errors found\n", (int)blk,
            (int)v->err_per_blk, (int)v->err_found);
    v->err_per_blk = 0;
    free_b2n_hdr_absrt_ctx(d, a);
    free_b2n_hdr_parse_ctx(d, p);
    v->lba_vfy_group = nullptr;
    v->usr_data_vfy_ctx = nullptr;
    qlm_free(g);
    qlm_vfree(a);
    qlm_vfree(p);
    qlm_free(u);
    return rc;
}

void mdata_vfy_scan_all_valid_mem_ids(qlm_mul_drv *d)
{
    if (!d->gpmem_id || !d->l2pmap_ctx || mdata_vfy_init(d) != NO_ERROR) return;
    const xt_u32 limit = d->fast_cycle_mode ? 56 : d->num_block + 1;
    // The limit is exclusive, so 100 blocks give 2 to 100. A failed check of one block does not
    // end the scan; a frozen drive does, before the next block.
    for (xt_u32 b = 2; b < limit && b < MIM_MAX_MEM_ID && !qlm_drive_frozen(d); b++)
        if (user_block_to_check(d, b)) (void)usr_data_blk_vfy(d, b);
    rvn_log(dev_of(d), BLK_SYS, PL_ACT, "%s, done, total error: %d\n", "mdata_vfy_scan_all_valid_mem_ids",
            (int)d->g_mdata_vfy->err_found);
}

void dump_mdata_variables(qlm_mul_drv *) {}

void mdata_get_reverse_lba_from_mem_id_offset(qlm_mul_drv *, const char *) {}
