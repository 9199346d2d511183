// Error injection: the registry of injected errors, its power-safe copies in
// the block manager's persisted state, the completion rewrite that makes a
// matching command fail, and the controller's own injection registers.
#include "err_inject.h"

#include <cstring>

#include "address.h"
#include "block.h"
#include "block_diag.h"
#include "flashmanager.h"
#include "ftl_assert.h"
#include "log.h"
#include "page_table.h"
#include "pf_protection.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"
#include "sblock_layout.h"
#include "support_dump.h"

namespace {

// Folds "no controller" and "no flash manager" into one null, so callers need a single test.
flash_mgr_t *fm_of(xt_u32 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    return ccp ? ccp->flash_mgr : nullptr;
}

inline xt_u64 hw_field(xt_u64 mask, xt_u64 off) { return mask << off; }

// Number of entries in use: registered entries (active or not) are kept
// packed at the front of the list, so registration, removal and matching
// agree on where the list ends.
xt_u32 used_entries(const vu_error_inject_t *inj)
{
    xt_u32 n = 0;
    while (n < VU_ERR_INJECT_MAX_CNT && inj->errlist[n].enable != VU_ERR_FREE) n++;
    return n;
}

// Removes the fields an entry of its type matches on any value.
void normalise(const qlm_board_nand_type *cf, vu_error_inject_element_t *e)
{
    // On NAND type 5 the top plane bit is left out of this mask: a hw_mask_pl of 3 becomes 1, so
    // entries of that type still distinguish the upper plane bit where the narrower mask is
    // applied.
    const xt_u64 plane = hw_field(cf->nand_type == 5 ? (cf->hw_mask_pl >> 1) : cf->hw_mask_pl, cf->hw_off_pl);
    const xt_u64 full_plane = hw_field(cf->hw_mask_pl, cf->hw_off_pl);
    const xt_u64 pt = hw_field(cf->hw_mask_pt, cf->hw_off_pt);
    const xt_u64 page = hw_field(cf->hw_mask_pg, cf->hw_off_pg);
    const xt_u64 of = cf->hw_mask_of;
    switch (e->errtype) {
    case VU_ERR_WRITE_INJECT:
        // The plane disappears from the mask but stays in hw_pba, because the completion check
        // later reads it from there to pick the plane that fails and to test it against the bad
        // planes.
        e->mask &= ~(plane | pt | of);
        e->hw_pba &= ~(pt | of);
        break;
    case VU_ERR_ERASE_INJECT:
        // An erase covers a whole block, so the page goes too, and all plane bits leave the mask
        // even on NAND type 5. The address keeps its plane for the completion result.
        e->hw_pba &= ~(pt | of | page);
        e->mask &= ~(full_plane | pt | of | page);
        break;
    case VU_ERR_READ_INJECT:
        // The address of a read entry is left alone. Only the on-die mode widens its mask, so that
        // any plane and page of the die's block matches.
        if (e->errmode == VU_ERR_MODE_CECC_ON_DIE) e->mask &= ~(plane | pt | of | page);
        break;
    default:
        break;
    }
}

// A hardware address lies inside the drive when every field names something
// the card has and its block belongs to a superblock: only such an address
// may index the die-state tables.
bool hw_addr_valid(const block_ctrl *bcp, xt_u64 hw)
{
    const qlm_board_nand_type *cf = bcp->geo.cf;
    auto f = [hw](xt_u64 off, xt_u64 mask) { return (xt_u32)((hw >> off) & mask); };
    if (f(cf->hw_off_ch, cf->hw_mask_ch) >= cf->num_ch) return false;
    if (f(cf->hw_off_ce, cf->hw_mask_ce) >= cf->num_ce) return false;
    if (f(cf->hw_off_lu, cf->hw_mask_lu) >= cf->num_lun) return false;
    if (f(cf->hw_off_pg, cf->hw_mask_pg) >= cf->num_pg) return false;
    if (f(cf->hw_off_pl, cf->hw_mask_pl) >= cf->num_hw_pl) return false;
    const xt_u32 hb = f(cf->hw_off_blk, cf->hw_mask_blk);
    xt_u32 s = 0;
    // Hardware block 0 stands for superblock 0 without a lookup. Any other block needs the
    // translation list and an index inside it, so a missing list refuses every block but 0.
    if (hb != 0) {
        if (!bcp->hw2sw_blk_list || hb >= bcp->hw2sw_blk_list_len) return false;
        s = bcp->hw2sw_blk_list[hb];
    }
    return s < bcp->block_manager.numOfSuperBlock && s < cf->num_blk;
}

// Block, entity and page of a registered hardware address; false when the
// software form falls outside the tables.
bool die_state_pos(const block_ctrl *bcp, const vu_error_inject_element_t *e, xt_u32 *b, xt_u32 *ent, xt_u32 *p)
{
    // Translates to the software form, since the die-state tables are indexed by superblock, page
    // and entity. The three outputs are written even when the result is false, so callers must
    // test the result before using them.
    const blk_geom *g = &bcp->geo;
    const xt_u64 s = hw2sw_pba(bcp, e->hw_pba);
    *b = addr_sblock(g, s);
    *p = addr_page(g, s);
    // Erase entries on NAND type 5 are filed under the physical entity mask; everything else uses
    // the ordinary entity mask.
    const xt_u64 emask =
        (g->cf->nand_type == 5 && e->errtype == VU_ERR_ERASE_INJECT) ? g->blk_phy_entrity_mask : g->blk_entrity_mask;
    *ent = (xt_u32)((s >> g->cf->sw_off_ch) & emask);
    return *b < g->cf->num_blk && *p < g->cf->num_pg && *ent < g->num_blk_entrity;
}

// Each superblock has a bitmap with E bits per page. With E 64, page 2 and entity 5 the bit number
// is 133, which is bit 5 of byte 16.
void mark_page(vu_error_inject_t *inj, xt_u32 E, xt_u32 b, xt_u32 p, xt_u32 ent)
{
    const xt_u64 bit = (xt_u64)E * p + ent;
    inj->page_die_state[b][bit >> 3] |= (xt_u8)(1u << (bit & 7));
}
// Must compute the bit exactly as mark_page does, or registered entries would no longer be found.
// The caller checks the ranges of b, p and ent beforehand.
bool page_marked(const vu_error_inject_t *inj, xt_u32 E, xt_u32 b, xt_u32 p, xt_u32 ent)
{
    const xt_u64 bit = (xt_u64)E * p + ent;
    return inj->page_die_state[b][bit >> 3] & (1u << (bit & 7));
}

// Drops the saved copy of a power-safe entry; the last saved copy fills the hole.
void drop_saved(BLOCK_MANAGER *bm, const vu_error_inject_element_t *e)
{
    // The count is part of the persisted state, so it is limited to the size of the array before
    // it is used as an index.
    const xt_u32 n = bm->vu_inj_err_cnt < VU_ERR_INJECT_SAVED_CNT ? bm->vu_inj_err_cnt : VU_ERR_INJECT_SAVED_CNT;
    for (xt_u32 i = 0; i < n; i++) {
        vu_err_inj_ele_ps_t *s = &bm->vu_inj_err_array[i];
        // Address and type identify an entry, as in remove_entry; mask and mode are not compared.
        // The first copy that agrees is dropped and the search ends.
        if (s->hw_pba != e->hw_pba || s->errtype != e->errtype) continue;
        bm->vu_inj_err_array[i] = bm->vu_inj_err_array[n - 1];
        memset(&bm->vu_inj_err_array[n - 1], 0, sizeof(vu_err_inj_ele_ps_t));
        bm->vu_inj_err_cnt = n - 1;
        return;
    }
}

// Removes the first entry with the requested address and type, and returns 0, or 1 when there is
// none. The die-state bits stay set. They are only a filter in front of the list, so a leftover
// bit costs a list scan but injects nothing by itself.
xt_u32 remove_entry(flash_mgr_t *fmp, vu_error_inject_t *inj, const vu_error_inject_element_t *req)
{
    const xt_u32 used = used_entries(inj);
    for (xt_u32 i = 0; i < used; i++) {
        vu_error_inject_element_t *e = &inj->errlist[i];
        if (e->hw_pba != req->hw_pba || e->errtype != req->errtype) continue;
        // Inactive entries were never counted, so only an active one lowers the counters. The
        // tests for a value above 0 keep them from going negative.
        if (e->enable == VU_ERR_ACTIVE) {
            if (e->errtype < VU_ERR_INJECT_TYPE_CNT && qlm_atomic_read(&inj->err_inject_cnt[e->errtype]) > 0)
                qlm_atomic_dec(&inj->err_inject_cnt[e->errtype]);
            if (qlm_atomic_read(&inj->all_err_inject_cnt) > 0) qlm_atomic_dec(&inj->all_err_inject_cnt);
        }
        // Has to come before the hole is filled: e points into the list, and after the copy below
        // it would name a different entry.
        if (fmp->ccp->blk_ctrl) drop_saved(&fmp->ccp->blk_ctrl->block_manager, e);
        // The last entry in use fills the hole, so the list stays packed.
        *e = inj->errlist[used - 1];
        memset(&inj->errlist[used - 1], 0, sizeof(*e));
        return 0;
    }
    return 1;
}

// Validates, saves a power-safe request, fills the slot, marks the tables and activates, in that
// order. All refusals come before the first change, so a return of 1 leaves the list, the tables
// and the saved copies untouched. There is no search for duplicates: a repeated request takes a
// slot of its own and needs its own removal. The caller holds the lock.
xt_u32 register_entry(flash_mgr_t *fmp, vu_error_inject_t *inj, vu_error_inject_element_t *req)
{
    rvn_controller *ccp = fmp->ccp;
    block_ctrl *bcp = ccp->blk_ctrl;
    // The address check must come first, because the translation in die_state_pos works on block
    // and die fields that have to exist.
    if (!bcp || !hw_addr_valid(bcp, req->hw_pba)) return 1;
    xt_u32 b = 0, ent = 0, p = 0;
    if (!die_state_pos(bcp, req, &b, &ent, &p)) return 1;
    const xt_u32 slot = used_entries(inj);
    if (slot >= VU_ERR_INJECT_MAX_CNT) return 1;
    BLOCK_MANAGER *bm = &bcp->block_manager;
    // The persisted copy takes the already normalised address and mask, so a later removal finds
    // it by comparison. The request itself is then turned into an ordinary active one, which means
    // the live list holds no VU_ERR_POWER_SAFE entries.
    if (req->enable == VU_ERR_POWER_SAFE) {
        if (bm->vu_inj_err_cnt >= VU_ERR_INJECT_SAVED_CNT) {
            rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT, "ps inject err OOB\n");
            return 1;
        }
        vu_err_inj_ele_ps_t *s = &bm->vu_inj_err_array[bm->vu_inj_err_cnt++];
        s->hw_pba = req->hw_pba;
        s->mask = req->mask;
        s->errtype = (xt_u16)req->errtype;
        s->errmode = (xt_u16)req->errmode;
        req->enable = VU_ERR_ACTIVE;
    }
    vu_error_inject_element_t *e = &inj->errlist[slot];
    e->errtype = req->errtype;
    e->hw_pba = req->hw_pba;
    e->mask = req->mask;
    e->errmode = req->errmode;
    e->is_hw = req->is_hw;
    const xt_u32 E = bcp->geo.num_blk_entrity;
    // The type is ORed in as a bit pattern, so several types can share one die-block, and the
    // completion check tests it with a bitwise and. With E 64, superblock 10 and entity 5 the byte
    // is 645.
    inj->blk_die_state[(xt_u64)E * b + ent] |= (xt_u8)req->errtype;
    mark_page(inj, E, b, p, ent);
    rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT,
            "err_inj->errlist[i].errtype:0x%x, errmdoe 0x%x, hwpba:0x%llx, mask:0x%llx, blk_die_no %d, page_die_no %d\n",
            e->errtype, e->errmode, (unsigned long long)e->hw_pba, (unsigned long long)e->mask, E * b + ent,
            E * p + ent);
    // The entry is complete before it is counted: the completion check reads
    // the list without a lock.
    __atomic_store_n(&e->enable, req->enable, __ATOMIC_RELEASE);
    // Counting follows publication, so a completion check that sees a nonzero counter can find the
    // entry. An inactive entry is counted only when rvn_enable_all_injected_error turns it on.
    if (req->enable == VU_ERR_ACTIVE) {
        qlm_atomic_inc(&inj->all_err_inject_cnt);
        qlm_atomic_inc(&inj->err_inject_cnt[req->errtype]);
    }
    return 0;
}

// Empties the list and the die-state tables in place: the tables stay where
// they are, so that a registration or a completion check never finds them
// gone. The caller holds the lock.
void clear_entries(const rvn_controller *ccp, vu_error_inject_t *inj)
{
    // The counters go to zero first, because they are what the completion check looks at before it
    // touches the list or the tables.
    qlm_atomic_set(&inj->all_err_inject_cnt, 0);
    for (auto &c : inj->err_inject_cnt) qlm_atomic_set(&c, 0);
    inj->pre_tiemstamp_us = 0;
    memset(inj->errlist, 0, sizeof(inj->errlist));
    memset(inj->blk_die_state, 0, (size_t)ccp->blk_ctrl->geo.num_blk_entrity * ccp->cf.num_blk);
    // All page bitmaps lie in one allocation that starts at row 0, so a single memset covers every
    // superblock.
    memset(inj->page_die_state[0], 0, (size_t)inj->page_map_bytes * ccp->cf.num_blk);
}

// The gate for registration, which afterwards uses the type as an index into err_inject_cnt.
bool known_type(xt_u32 t)
{
    return t == VU_ERR_READ_INJECT || t == VU_ERR_WRITE_INJECT || t == VU_ERR_ERASE_INJECT ||
           t == VU_ERR_MISMATCH_INJECT;
}

} // namespace

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

void release_uv_err_injection(flash_mgr_t *fmp)
{
    // Returns quietly when nothing was set up or the tables are already released, which the null
    // stored at the end makes possible.
    vu_error_inject_t *inj = fmp ? fmp->vu_err_inject_info : nullptr;
    if (!inj) return;
    rvn_controller *ccp = fmp->ccp;
    // Row 0 is the start of the one allocation behind all rows. It has to be freed before the
    // pointer array that holds it.
    if (inj->page_die_state) rvn_ctrl_free(ccp, inj->page_die_state[0]);
    rvn_ctrl_free(ccp, inj->page_die_state);
    rvn_ctrl_free(ccp, inj->blk_die_state);
    linux_mutex_destroy(&inj->lock);
    rvn_ctrl_free(ccp, inj);
    fmp->vu_err_inject_info = nullptr;
}

void init_uv_err_injection(flash_mgr_t *fmp)
{
    rvn_controller *ccp = fmp->ccp;
    block_ctrl *bcp = ccp->blk_ctrl;
    if (!bcp || !bcp->geo.cf) return;
    const xt_u32 E = bcp->geo.num_blk_entrity;
    const xt_u32 nb = ccp->cf.num_blk;
    // NAND type 1 gets three times the bitmap space of the other types.
    const xt_u32 L = ccp->cf.nand_type == 1 ? 3 : 1;
    // Bits for E + 2 entities on num_pg + 2 pages, rounded up to bytes. With E 64, 256 pages and L
    // 1 that is 66 * 258 = 17028 bits or 2129 bytes, while the highest bit mark_page sets is 64 *
    // 255 + 63 = 16383, in byte 2047.
    const xt_u32 page_bytes = (xt_u32)(((xt_u64)L * (E + 2) * (ccp->cf.num_pg + 2) + 7) / 8);
    // A controller without a geometry has nothing an entry could name.
    if (!E || !nb || !ccp->cf.num_pg) return;
    if (fmp->vu_err_inject_info) {
        // A new run of the scheduler starts with an empty list; a vendor
        // command may be registering an entry meanwhile.
        vu_error_inject_t *inj = fmp->vu_err_inject_info;
        linux_mutex_lock(&inj->lock);
        // The persisted copies are not touched here, so restore_vu_injected_errors can register
        // them again after the reset.
        clear_entries(ccp, inj);
        inj->endurance_seq = 0;
        linux_mutex_unlock(&inj->lock);
        return;
    }
    vu_error_inject_t *inj = static_cast<vu_error_inject_t *>(rvn_ctrl_zalloc(ccp, sizeof(vu_error_inject_t)));
    if (!inj) return;
    __linux_mutex_init(&inj->lock);
    // Attached before the tables are allocated, since the failure path below cleans up through
    // release_uv_err_injection, which starts from this pointer.
    fmp->vu_err_inject_info = inj;
    inj->page_map_bytes = page_bytes;
    inj->blk_die_state = static_cast<xt_u8 *>(rvn_ctrl_zalloc(ccp, (xt_u64)E * nb));
    inj->page_die_state = static_cast<xt_u8 **>(rvn_ctrl_zalloc(ccp, (xt_u64)nb * sizeof(xt_u8 *)));
    xt_u8 *maps = static_cast<xt_u8 *>(rvn_ctrl_zalloc(ccp, (xt_u64)page_bytes * nb));
    if (!inj->blk_die_state || !inj->page_die_state || !maps) {
        // The maps are freed separately because no row points to them yet: page_die_state[0] is
        // still null, so the release that follows does not free them a second time.
        rvn_ctrl_free(ccp, maps);
        release_uv_err_injection(fmp);
        rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ERR, "%s: no memory for the injection tables\n", __func__);
        return;
    }
    // Row b begins page_bytes * b into the shared allocation; with 2129 bytes per row, row 3
    // starts at 6387.
    for (xt_u32 b = 0; b < nb; b++) inj->page_die_state[b] = maps + (size_t)page_bytes * b;
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

xt_u32 rvn_vu_inject_error(xt_u32 dev_id, vu_error_inject_element_t *ele)
{
    flash_mgr_t *fmp = fm_of(dev_id);
    // Returns 1 for a request that cannot be handled: no tables, an unknown type or an enable
    // value above VU_ERR_POWER_SAFE. The enable value also selects the operation, VU_ERR_FREE
    // meaning removal.
    if (!fmp || !fmp->vu_err_inject_info || !ele || !known_type(ele->errtype) || ele->enable > VU_ERR_POWER_SAFE)
        return 1;
    vu_error_inject_t *inj = fmp->vu_err_inject_info;
    // Changes the caller's element in place. It runs for removals as well, so a request repeated
    // in its original form compares equal to the stored, normalised entry.
    normalise(&fmp->ccp->cf, ele);
    linux_mutex_lock(&inj->lock);
    const xt_u32 r = ele->enable == VU_ERR_FREE ? remove_entry(fmp, inj, ele) : register_entry(fmp, inj, ele);
    linux_mutex_unlock(&inj->lock);
    return r;
}

void rvn_enable_all_injected_error(xt_u32 dev_id)
{
    flash_mgr_t *fmp = fm_of(dev_id);
    if (!fmp || !fmp->vu_err_inject_info) return;
    vu_error_inject_t *inj = fmp->vu_err_inject_info;
    linux_mutex_lock(&inj->lock);
    const xt_u32 used = used_entries(inj);
    for (xt_u32 i = 0; i < used; i++) {
        vu_error_inject_element_t *e = &inj->errlist[i];
        // Entries already active are passed over, so calling this twice does not count them twice.
        if (e->enable != VU_ERR_INACTIVE) continue;
        // Pairs with the acquire load in the completion check, which reads the list without the
        // lock.
        __atomic_store_n(&e->enable, VU_ERR_ACTIVE, __ATOMIC_RELEASE);
        qlm_atomic_inc(&inj->err_inject_cnt[e->errtype]);
        qlm_atomic_inc(&inj->all_err_inject_cnt);
    }
    linux_mutex_unlock(&inj->lock);
}

void rvn_clear_all_injected_error(xt_u32 dev_id)
{
    flash_mgr_t *fmp = fm_of(dev_id);
    if (!fmp || !fmp->vu_err_inject_info) return;
    vu_error_inject_t *inj = fmp->vu_err_inject_info;
    const rvn_controller *ccp = fmp->ccp;
    linux_mutex_lock(&inj->lock);
    clear_entries(ccp, inj);
    // The saved copies go as well, under the same lock that registration and removal hold when
    // they change them. After this a restore finds nothing to bring back.
    BLOCK_MANAGER *bm = &ccp->blk_ctrl->block_manager;
    bm->vu_inj_err_cnt = 0;
    memset(bm->vu_inj_err_array, 0, sizeof(bm->vu_inj_err_array));
    linux_mutex_unlock(&inj->lock);
}

void restore_vu_injected_errors(xt_u32 dev_id)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->blk_ctrl || !ccp->flash_mgr || !ccp->flash_mgr->vu_err_inject_info) return;
    BLOCK_MANAGER *bm = &ccp->blk_ctrl->block_manager;
    const xt_u32 n = bm->vu_inj_err_cnt < VU_ERR_INJECT_SAVED_CNT ? bm->vu_inj_err_cnt : VU_ERR_INJECT_SAVED_CNT;
    // Each saved copy goes through the normal registration, so it is checked against the present
    // geometry and tables again. One that is refused is logged and the loop goes on; its saved
    // copy stays.
    for (xt_u32 i = 0; i < n; i++) {
        const vu_err_inj_ele_ps_t *s = &bm->vu_inj_err_array[i];
        vu_error_inject_element_t e{};
        e.errtype = s->errtype;
        e.hw_pba = s->hw_pba;
        e.mask = s->mask;
        e.errmode = s->errmode;
        // Active rather than power-safe: the entry is already in the saved array, and
        // VU_ERR_POWER_SAFE would append it there a second time.
        e.enable = VU_ERR_ACTIVE;
        e.is_hw = 0;
        if (rvn_vu_inject_error(dev_id, &e) != 0)
            rvn_log(dev_id, RVN_FLASHM, PL_ERR, "%s: saved entry %u (hw pba 0x%llx) not restored\n", __func__, i,
                    (unsigned long long)s->hw_pba);
    }
}

// ---------------------------------------------------------------------------
// Matching
// ---------------------------------------------------------------------------

xt_u8 same_b2n_stripe(flash_mgr_t *fmp, xt_u64 hw_pba0, xt_u64 hw_pba1)
{
    rvn_controller *ccp = fmp->ccp;
    const qlm_board_nand_type *cf = &ccp->cf;
    const xt_u32 pg0 = (xt_u32)((hw_pba0 >> cf->hw_off_pg) & cf->hw_mask_pg);
    const xt_u32 pg1 = (xt_u32)((hw_pba1 >> cf->hw_off_pg) & cf->hw_mask_pg);
    page_feature f{};
    get_page_feature(ccp->blk_ctrl, pg0, &f);
    // The stripe reaches from del_str_page pages before pg0 to del_lst_page pages after it. With
    // pg0 10 and both distances 1, pages 9 to 11 belong to it.
    const xt_u32 lo = pg0 - (xt_u32)f.del_str_page;
    const xt_u32 hi = pg0 + (xt_u32)f.del_lst_page;
    // Address bits below this position do not count in the comparison. On NAND type 5 the limit is
    // one bit above the plane offset, so the upper plane bit must agree; elsewhere everything
    // below the channel may differ.
    const xt_u64 from = cf->nand_type == 5 ? cf->sw_off_pl + 1 : cf->sw_off_ch;
    const xt_u64 page_bits = hw_field(cf->hw_mask_pg, cf->hw_off_pg);
    // Shifting down and up again clears the low bits of the difference: with from 4, 0x1F becomes
    // 0x10. The page field is excluded in the next line, because pages are compared by range
    // instead.
    const xt_u64 diff = ((hw_pba0 ^ hw_pba1) >> from) << from;
    const xt_u8 r = (diff & ~page_bits) == 0 && lo <= pg1 && pg1 <= hi;
    rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT, "%s hw_pba0 %llxh, hw_pba1 %llxh, pg0 %d, pg1 %d, pg_l %d, pg_hi %d, return %d\n",
            __func__, (unsigned long long)hw_pba0, (unsigned long long)hw_pba1, pg0, pg1, lo, hi, r);
    return r;
}

// Decides whether a completed command hits a registered entry, and with which error. Cheap filters
// come first: the type's counter, the die-block byte and the page bit. Only then are addresses
// translated and the list scanned. NO_ERROR means nothing is injected. The index is written only
// once an entry matched, and it is written even if the bad-plane test then drops the hit.
qlmError rvn_vu_inject_error_check_pba_exist_new(flash_mgr_t *fmp, xt_u32 err_type, rvn_app_cmd_new *slot,
                                                 xt_u32 *pindex)
{
    vu_error_inject_t *inj = fmp->vu_err_inject_info;
    rvn_controller *ccp = fmp->ccp;
    block_ctrl *bcp = ccp->blk_ctrl;
    if (!inj || !bcp || err_type >= VU_ERR_INJECT_TYPE_CNT) return NO_ERROR;
    if (qlm_atomic_read(&inj->err_inject_cnt[err_type]) == 0) return NO_ERROR;
    const blk_geom *g = &bcp->geo;
    const qlm_board_nand_type *cf = g->cf;
    const xt_u64 A = known_type(err_type) ? slot->app_ctrl.read.sw_pba : 0;
    const xt_u32 b = addr_sblock(g, A);
    const xt_u32 p = addr_page(g, A);
    const xt_u32 ent = addr_die_pos(g, A);
    const xt_u32 E = g->num_blk_entrity;
    // These limits guard the table lookups that follow; a command outside them is simply left
    // alone.
    if (b >= cf->num_blk || p >= cf->num_pg || ent >= E) return NO_ERROR;
    if (!(inj->blk_die_state[(xt_u64)E * b + ent] & err_type)) return NO_ERROR;
    // An erase entry stands for every page of its block.
    if (err_type != VU_ERR_ERASE_INJECT && !page_marked(inj, E, b, p, ent)) return NO_ERROR;

    // H and T are the first and last hardware address the command covers. They start equal, and
    // the cases below extend T.
    const xt_u64 H = remap_xlat(bcp, A);
    xt_u64 T = H;
    xt_u32 n = 0;
    const xt_u32 pmode = (xt_u32)slot->rw.slba.slba_rd.parity_mode;
    // Parity reads and erases cover one plane: with number_of_4k_per_plane 4 the range runs from H
    // to H + 3.
    if (pmode == RAID_XOR || err_type == VU_ERR_ERASE_INJECT) {
        T = H - 1 + g->number_of_4k_per_plane;
    } else if (err_type == VU_ERR_WRITE_INJECT) {
        page_feature f{};
        get_page_feature(bcp, p, &f);
        const xt_u32 pages = f.prog_pass == 1 ? 2 : f.prog_pass == 2 ? 3 : 1;
        T = H - 1 + (xt_u64)cf->page_data_unit * pages;
    } else {
        const xt_u32 epa = (xt_u32)slot->rw.slba.slba_rd.epa;
        const xt_u32 nxs = slot->rw.dsmgmt.dsmgmt_member.nxs;
        // Turns the read's length into a distance from its first 4K unit. With epa 2, nxs 3 and
        // offset 100 it is (5 * 515 + 100) / 1030 = 2, so T lies two units further on; 0 keeps T
        // at H.
        n = ((epa + nxs) * 515 + (xt_u32)slot->rw.extctr.extctr_rd.offset) / 1030;
        // The step is made on the software address and translated afterwards, so T follows the
        // drive's own address order rather than plain addition to H.
        if (n) T = remap_xlat(bcp, pba_shift(bcp, A, n));
    }

    const xt_u32 used = used_entries(inj);
    const vu_error_inject_element_t *hit = nullptr;
    for (xt_u32 i = 0; i < used; i++) {
        const vu_error_inject_element_t *e = &inj->errlist[i];
        // Skips other types and inactive entries. The acquire load makes the address and mask read
        // below at least as new as the activation.
        if (e->errtype != err_type || __atomic_load_n(&e->enable, __ATOMIC_ACQUIRE) != VU_ERR_ACTIVE) continue;
        bool match;
        if (err_type == VU_ERR_WRITE_INJECT) {
            // A program fails as a whole stripe, so the entry matches by stripe and page range,
            // and its mask is not consulted.
            match = same_b2n_stripe(fmp, H, e->hw_pba);
        } else {
            const xt_u64 m = e->mask;
            // Fields that normalise removed from the mask vanish from all three values. With a
            // mask of ~3, a command from 0x100 to 0x103 and an entry at 0x102 all reduce to 0x100
            // and match.
            match = (H & m) <= (e->hw_pba & m) && (e->hw_pba & m) <= (T & m);
        }
        if (match) {
            hit = e;
            break;
        }
    }
    if (!hit) return NO_ERROR;
    const xt_u32 eplane = (xt_u32)((hit->hw_pba >> cf->hw_off_pl) & cf->hw_mask_pl);
    xt_u32 index;
    if (err_type == VU_ERR_WRITE_INJECT) {
        // For programs the index is the low half of the entry's address, from which
        // inject_nand_plane extracts the plane.
        index = (xt_u32)hit->hw_pba;
    } else {
        // Otherwise the index is the distance from the command's first address. Reads and
        // mismatches add the plane from bit 16 up, so an entry 5 units on in plane 1 gives
        // 0x10005, which inject_read splits again.
        index = (xt_u32)(hit->hw_pba - H);
        if (err_type == VU_ERR_READ_INJECT || err_type == VU_ERR_MISMATCH_INJECT) index |= eplane << 16;
        if (hit->hw_pba == T && n)
            rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT,
                    "start pba:0x%x, hw pba:0x%llx, end pba %llx, hw pba %llx, len %d, nxs %d, epa %d, rd offset %d\n",
                    (xt_u32)A, (unsigned long long)H, (unsigned long long)T, (unsigned long long)hit->hw_pba, n,
                    (int)slot->rw.dsmgmt.dsmgmt_member.nxs, (int)slot->rw.slba.slba_rd.epa,
                    (int)slot->rw.extctr.extctr_rd.offset);
    }
    if (pindex) *pindex = index;
    if (err_type == VU_ERR_READ_INJECT || err_type == VU_ERR_WRITE_INJECT) {
        const PHYBLOCK *pb = &bcp->block_manager.fblock[b][addr_phy_die_pos(g, A)];
        // No error is injected on a plane already marked bad in the die-block. Erases and
        // mismatches do not go through this test.
        if (eplane < 4 && (pb->bad_bitmap & (1u << eplane))) {
            rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT, "progerr skip BB sw pba:0x%x, hw pba:0x%llx\n", (xt_u32)A,
                    (unsigned long long)hit->hw_pba);
            return NO_ERROR;
        }
    }
    const xt_u32 mode = hit->errmode;
    // Software correctable-error modes depend on the read-retry step. With a threshold of 3, steps
    // 0 to 3 wait 50 microseconds and give the media error, and steps from 4 on give the LDPC
    // error. Entries with is_hw set skip this and end in the plain media error at the bottom.
    if ((mode == VU_ERR_MODE_CECC || mode == VU_ERR_MODE_CECC_ON_DIE) && !hit->is_hw) {
        if (slot->app_ctrl.read.retry_Vt > fmp->vu_rs_retry_vt_thd) return ERROR_LDPC_ERROR_INJECT;
        qlm_udelay(50);
        return ERROR_MEDIA_ERROR_INJECT;
    }
    if (mode == VU_ERR_MODE_LDPC) return ERROR_LDPC_ERROR_INJECT;
    // These two modes have their own codes for reads only. With any other command type they fall
    // through to ERROR_MEDIA_ERROR.
    if (err_type == VU_ERR_READ_INJECT && mode == VU_ERR_MODE_NON_MEDIA_CRC) return ERROR_NON_MEDIA_CRC;
    if (err_type == VU_ERR_READ_INJECT && mode == VU_ERR_MODE_COMPRESSION_PATH) return ERROR_COMPRESSION_PATH;
    return ERROR_MEDIA_ERROR;
}

// ---------------------------------------------------------------------------
// The completion rewrite
// ---------------------------------------------------------------------------

namespace {

// Bits 19 to 22 of the completion result, set by every case of the switch in inject_read that
// rewrites the result.
constexpr xt_u32 kReadErrBits = 0x780000;
// Bit 12 of the result. A plain media error leaves a completion that carries it unchanged, while
// the other injected read errors clear it.
constexpr xt_u32 kFromBuffer = 0x1000;

// Shared by erase and program completions. Which error code the check returned does not matter
// here; any hit is reported as one failed plane in the low four result bits.
void inject_nand_plane(flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl, rvn_app_cmd_new *slot, xt_u32 type, xt_u8 *flag)
{
    rvn_controller *ccp = fmp->ccp;
    const qlm_board_nand_type *cf = &ccp->cf;
    vu_error_inject_t *inj = fmp->vu_err_inject_info;
    xt_u32 index = 0;
    if (rvn_vu_inject_error_check_pba_exist_new(fmp, type, slot, &index) == NO_ERROR) return;
    // The final mask keeps the plane in 0 to 3, so the bit stays inside the four bits that the
    // next line clears. Plane 2 gives 0x4, whatever planes the card had reported.
    const xt_u32 plane = (xt_u32)((index >> cf->hw_off_pl) & cf->hw_mask_pl) & 3;
    cmpl->result = (cmpl->result & ~0xFu) | (1u << plane);
    const xt_u64 A = slot->app_ctrl.read.sw_pba;
    const xt_u64 H = remap_xlat(ccp->blk_ctrl, A);
    if (type == VU_ERR_ERASE_INJECT) {
        rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT,
                "erase command, inject eor, sw pba:0x%x, hw pba:0x%llx, cmpl result:%x, index:%x\n", (xt_u32)A,
                (unsigned long long)H, cmpl->result, index);
    } else {
        const xt_u64 now = qlm_gettimeus();
        // Time since the previous injected program, used for the log alone. After the list was
        // cleared the stored time is 0, so the first value is just the low half of the clock.
        const xt_u64 delta = now - inj->pre_tiemstamp_us;
        inj->pre_tiemstamp_us = now;
        rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT,
                "program command, inject eor, sw pba:0x%x, hw pba:0x%llx, cmpl result:%x, index:%x,ts %llx, delta %x, to %x\n",
                (xt_u32)A, (unsigned long long)H, cmpl->result, index, (unsigned long long)now, (xt_u32)delta,
                120000000u);
    }
    *flag = 1;
}

void inject_read(flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl, rvn_app_cmd_new *slot, xt_u8 *flag)
{
    rvn_controller *ccp = fmp->ccp;
    vu_error_inject_t *inj = fmp->vu_err_inject_info;
    const xt_u64 A = slot->app_ctrl.read.sw_pba;
    const xt_u64 H = remap_xlat(ccp->blk_ctrl, A);
    const xt_u32 pmode = (xt_u32)slot->rw.slba.slba_rd.parity_mode;
    // Reads that belong to a parity write or a page transfer are logged and never altered.
    if (pmode == RAID_PARITY_WRITE || pmode == RAID_PAGEINOUT) {
        rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT,
                "%s: parity_mode: %d, sw pba:0x%llx, hw pba:0x%llx, cmpl result:%x, ext_result: 0x%x\n", __func__, pmode,
                (unsigned long long)A, (unsigned long long)H, cmpl->result, cmpl->ext_result);
        return;
    }
    xt_u32 I = 0;
    const qlmError r = rvn_vu_inject_error_check_pba_exist_new(fmp, VU_ERR_READ_INJECT, slot, &I);
    if (r != NO_ERROR) {
        const xt_u32 q = I >> 16;
        // The plane bits are not contiguous: planes 0 and 1 are result bits 0 and 1, planes 2 and
        // 3 are bits 16 and 17.
        const xt_u32 P = q < 2 ? (1u << q) : (1u << (16 + (q & 1)));
        // One bit for the failing unit, counted from bit 4, so an index ending in 5 sets bit 9.
        // NAND type 1 has eight such positions and the other types sixteen.
        const xt_u32 U = ccp->cf.nand_type == 1 ? (1u << (4 + (I & 7))) : (1u << (4 + (I & 15)));
        switch (r) {
        case ERROR_MEDIA_ERROR:
            rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT,
                    "pba %llx, plane %d, index %xh, vt %d, plane shift %d, slot %d, nvme_cmpl %p, cmpl result:%x\n",
                    (unsigned long long)A, q, I, slot->app_ctrl.read.retry_Vt, P, cmpl->command_id, (void *)cmpl,
                    cmpl->result);
            // Leaves before the result and the caller's flag are touched, so this completion
            // counts as not injected.
            if (cmpl->result & kFromBuffer) {
                rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT, "hit inject err from buf\n");
                return;
            }
            cmpl->ext_result |= 0x80;
            cmpl->result |= kReadErrBits | U | P;
            rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT,
                    "read command, inject eor, st sw pba %llx, st hw pba %llx, target sw pba:0x%llx, target hw pba:0x%llx, cmd hw pba:0x%llx, cmpl result:%x\n",
                    (unsigned long long)A, (unsigned long long)H, (unsigned long long)A, (unsigned long long)(H + (I & 0xFFFF)),
                    (unsigned long long)slot->rw.slba.slba_rd.pba, cmpl->result);
            break;
        // Same bits as the plain media error, but applied to buffered completions as well, with
        // the buffer bit removed.
        case ERROR_MEDIA_ERROR_INJECT:
            cmpl->ext_result |= 0x80;
            cmpl->result = (cmpl->result | kReadErrBits | U | P) & ~kFromBuffer;
            break;
        // Names neither a unit nor a plane and leaves ext_result as the card delivered it.
        case ERROR_LDPC_ERROR_INJECT:
            cmpl->result = (cmpl->result | kReadErrBits) & ~kFromBuffer;
            break;
        // Marks the unit but no plane.
        case ERROR_NON_MEDIA_CRC:
            cmpl->ext_result |= 0x80;
            cmpl->result = (cmpl->result | kReadErrBits | U) & ~kFromBuffer;
            break;
        case ERROR_COMPRESSION_PATH:
            cmpl->result = (cmpl->result | kReadErrBits | 0x4 | U) & ~kFromBuffer;
            break;
        default:
            return;
        }
        *flag = 1;
        return;
    }
    // Reached only when no read error was injected, so a read entry takes precedence over a
    // mismatch entry for the same command.
    if (qlm_atomic_read(&inj->err_inject_cnt[VU_ERR_MISMATCH_INJECT]) == 0) return;
    if (rvn_vu_inject_error_check_pba_exist_new(fmp, VU_ERR_MISMATCH_INJECT, slot, &I) == NO_ERROR) return;
    cmpl->result |= 1u << 31;
    rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT,
            "read command, inject eor, lba mismatch, sw pba:0x%llx, hw pba:0x%llx, cmd hw pba:0x%llx, cmpl result:%x\n",
            (unsigned long long)A, (unsigned long long)H, (unsigned long long)slot->rw.slba.slba_rd.pba, cmpl->result);
}

} // namespace

void vu_error_injection_check_new(flash_mgr_t *fmp, qlm_nvme_cmpl *cmpl, xt_u8 *inject_flag)
{
    vu_error_inject_t *inj = fmp ? fmp->vu_err_inject_info : nullptr;
    // The total counter makes the normal case, with nothing registered as active, one atomic read
    // per completion, before the command slot is looked up.
    if (!inj || !cmpl || qlm_atomic_read(&inj->all_err_inject_cnt) == 0) return;
    rvn_app_cmd_new *slot = fm_app_cmd(fmp->ccp, cmpl->sq_id, cmpl->command_id);
    if (!slot || !fmp->ccp->blk_ctrl) return;
    xt_u8 dummy = 0;
    // Lets the helpers write the flag without a null test. They only ever set it to 1, so the
    // caller has to clear it beforehand.
    xt_u8 *flag = inject_flag ? inject_flag : &dummy;
    switch (cmpl->opcode) {
    case qlm_cmd_erase:
        if (qlm_atomic_read(&inj->err_inject_cnt[VU_ERR_ERASE_INJECT]))
            inject_nand_plane(fmp, cmpl, slot, VU_ERR_ERASE_INJECT, flag);
        break;
    case qlm_cmd_buf2nand:
        if (qlm_atomic_read(&inj->err_inject_cnt[VU_ERR_WRITE_INJECT]))
            inject_nand_plane(fmp, cmpl, slot, VU_ERR_WRITE_INJECT, flag);
        break;
    case qlm_cmd_read:
        // Both types go to inject_read, since a read completion can carry either; the other
        // opcodes have one type each.
        if (qlm_atomic_read(&inj->err_inject_cnt[VU_ERR_READ_INJECT]) ||
            qlm_atomic_read(&inj->err_inject_cnt[VU_ERR_MISMATCH_INJECT]))
            inject_read(fmp, cmpl, slot, flag);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Hardware injection, threshold step, endurance
// ---------------------------------------------------------------------------

void rvn_vu_hwpba_convert(xt_u32 dev_id, xt_u64 *pba)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !pba || !ccp->blk_ctrl) return;
    const qlm_board_nand_type *cf = &ccp->cf;
    const xt_u32 flag = qlm_reg_read(ccp->dev_handle, VU_BOARD_FLAG_REG);
    const xt_u32 ce = (xt_u32)((*pba >> cf->hw_off_ce) & cf->hw_mask_ce);
    const xt_u32 lun = (xt_u32)((*pba >> cf->hw_off_lu) & cf->hw_mask_lu);
    const xt_u32 E = ccp->blk_ctrl->geo.num_blk_entrity;
    rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT, "ce:%d,lun:%d,flag:%#x,entity:%d\n", ce, lun, flag, E);
    // The address changes only if bit 24 or 25 of the board flag is set, the drive has 64 or 128
    // entities, and the chip enable is odd. Otherwise it stays as it was.
    if (!(flag & 0x3000000u) || (E != 64 && E != 128) || !(ce & 1)) return;
    const xt_u32 nce = ce & ~1u;
    // An odd chip enable is folded onto the even one below it, with the LUN raised by 1 or 2 and
    // wrapped by its mask. With 128 entities and a LUN mask of 3, CE 3 LUN 1 becomes CE 2 LUN 3.
    const xt_u32 nlun = (lun + (E == 64 ? 1 : 2)) & (xt_u32)cf->hw_mask_lu;
    *pba = (*pba & ~(hw_field(cf->hw_mask_ce, cf->hw_off_ce) | hw_field(cf->hw_mask_lu, cf->hw_off_lu))) |
           ((xt_u64)nce << cf->hw_off_ce) | ((xt_u64)nlun << cf->hw_off_lu);
}

xt_u32 rvn_vu_inject_err_hw(xt_u32 dev_id, vu_error_inject_element_t *ele)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ele) return 1;
    const qlm_board_nand_type *cf = &ccp->cf;
    const xt_u32 c = (xt_u32)((ele->hw_pba >> cf->hw_off_ch) & cf->hw_mask_ch);
    // Only the controller's own channel registers may be written.
    if (c >= VU_HW_INJ_CHANNELS || c >= cf->num_ch) return 1;
    // The old control value is read for the log only; the new one below is built from zero.
    const xt_u32 ctrl = qlm_reg_read(ccp->dev_handle, VU_HW_INJ_CTRL(c));
    // Converted in a local copy, so the caller's element keeps its address. The conversion changes
    // chip enable and LUN but not the channel, so c remains right.
    xt_u64 pba = ele->hw_pba;
    rvn_vu_hwpba_convert(dev_id, &pba);
    rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT, "reg[%d]: %#x, %#x, pba: %llx\n", c, VU_HW_INJ_CTRL(c), ctrl,
            (unsigned long long)pba);
    // The low 32 address bits are written before the control word, which carries address bits 32
    // to 39 together with bit 31.
    qlm_reg_write(ccp->dev_handle, VU_HW_INJ_ADDR(c), (xt_u32)pba);
    xt_u32 v = 0x80000000u;
    // A mode or type without an entry here adds no bit. Mode 2, type 4 and an upper address byte
    // of 1 give 0xA0000401.
    v |= ele->errmode == 1 ? 0x40000000u : ele->errmode == 2 ? 0x20000000u : ele->errmode == 3 ? 0x10000000u : 0;
    v |= ele->errtype == 1 ? 0x100u : ele->errtype == 2 ? 0x200u : ele->errtype == 4 ? 0x400u : 0;
    v |= (xt_u32)((pba >> 32) & 0xFF);
    qlm_reg_write(ccp->dev_handle, VU_HW_INJ_CTRL(c), v);
    return 0;
}

// Read-retry steps run from 0 to 14.
#define VU_RETRY_VT_MAX 14

// The threshold separates the two errors of the correctable modes in the completion check: a read
// whose retry step is above it gets the LDPC error. With 0, step 0 alone still gives the media
// error.
qlmError rvn_vu_set_rs_rd_retry_vt_thd(xt_u8 dev_id, xt_u8 vt_thd)
{
    flash_mgr_t *fmp = fm_of(dev_id);
    if (!fmp || vt_thd > VU_RETRY_VT_MAX) return ERROR_INVALID_PARAM;
    fmp->vu_rs_retry_vt_thd = vt_thd;
    return NO_ERROR;
}

// 0 is returned both for a threshold of 0 and for a drive without flash manager.
xt_u8 rvn_vu_get_rs_rd_retry_vt_thd(xt_u8 dev_id)
{
    flash_mgr_t *fmp = fm_of(dev_id);
    return fmp ? fmp->vu_rs_retry_vt_thd : 0;
}

void endurance_inject(block_ctrl *bcp, xt_u32 sb)
{
    if (!bcp || !bcp->ccp || !bcp->ccp->flash_mgr || !bcp->ccp->flash_mgr->vu_err_inject_info) return;
    BLOCK_MANAGER *bm = &bcp->block_manager;
    // A zero superblock count is refused here because the log line at the end divides by it.
    if (sb >= bcp->geo.cf->num_blk || bm->numOfSuperBlock == 0) return;
    vu_error_inject_t *inj = bcp->ccp->flash_mgr->vu_err_inject_info;
    // The seed is the superblock plus a running number, so superblock 7 starts with 7 and uses 8
    // on its next call if no other call comes between. Setting up the tables again resets the
    // number, which makes a run repeatable.
    qlm_srand(sb + inj->endurance_seq++);
    const xt_u32 r = qlm_random() % 100;
    // Of the 100 possible remainders only 0 and 1 continue, so about two calls in a hundred add
    // wear.
    if (r > 1) return;
    const xt_u32 add = (sb & 1) ? 10 : 1;
    // The superblock's count and the total must grow by the same amount, or the average derived
    // from the total would drift from the table.
    bm->blockTable[sb].hotCount += add;
    bm->totalHotCount += add;
    rvn_log(bcp->ccp->rvn_devID, RVN_FLASHM, PL_ACT, "%s: inject endurance to sb %d, total %d, ave %d \n", __func__, sb,
            (xt_u32)bm->totalHotCount, (xt_u32)(bm->totalHotCount / bm->numOfSuperBlock));
}

// Registers write errors on twenty consecutive pages, starting at the page the software address
// translates to. They are ordinary active entries without saved copies, and a refused one does not
// stop the rest.
void inject_batch_errors(xt_u8 dev_id, xt_u64 sw_pba)
{
    rvn_controller *ccp = rvn_get_ctrl(dev_id);
    if (!ccp || !ccp->blk_ctrl) return;
    const qlm_board_nand_type *cf = &ccp->cf;
    const xt_u64 hw = remap_xlat(ccp->blk_ctrl, sw_pba);
    const xt_u32 page0 = (xt_u32)((hw >> cf->hw_off_pg) & cf->hw_mask_pg);
    const xt_u64 page_bits = hw_field(cf->hw_mask_pg, cf->hw_off_pg);
    for (xt_u32 k = 0; k < 20; k++) {
        // A fresh element for each page, because registration normalises the one it is given in
        // place.
        vu_error_inject_element_t e{};
        e.errtype = VU_ERR_WRITE_INJECT;
        e.hw_pba = (hw & ~page_bits) | ((xt_u64)(page0 + k) << cf->hw_off_pg);
        e.mask = ~0ull;
        e.enable = VU_ERR_ACTIVE;
        (void)rvn_vu_inject_error(dev_id, &e);
    }
}

// Returns the error to use for this read but leaves the completion itself unchanged. Missing
// parity manager or block control means NO_ERROR.
qlmError inject_err_raid_data_rebuild(flash_mgr_t *fmp, rvn_app_cmd_new *slot, qlm_nvme_cmpl *cmpl)
{
    if (!fmp || !slot || !cmpl || !fmp->ccp || !fmp->ccp->pfp_mgr || !fmp->ccp->blk_ctrl) return NO_ERROR;
    rvn_controller *ccp = fmp->ccp;
    const xt_u32 bt = ccp->pfp_mgr->bt_page_load_state;
    // Read errors the card itself reported are printed once the load state is past 66, whether or
    // not an error is injected below.
    if ((cmpl->result & QLM_RD_ERR_BITS) && bt > 66)
        print_read_nvme_new(ccp->rvn_devID, "read eor", slot, cmpl->result, cmpl->ext_result);
    const app_cmd_ctrl *c = &slot->app_ctrl;
    const xt_u32 pm = (xt_u32)slot->rw.slba.slba_rd.parity_mode;
    const xt_u64 sw = c->read.sw_pba;
    const xt_u32 entity = (xt_u32)((sw >> ccp->cf.sw_off_ch) & ccp->blk_ctrl->geo.blk_entrity_mask);
    // All conditions must hold together: a parity-rebuild command, a parity mode other than 3 and
    // 4, entity 2, and load state 68 or 69. Any other read passes with NO_ERROR.
    if (c->cp == CP_PARITY_RB && pm != 3 && pm != 4 && entity == 2 && (bt == 68 || bt == 69)) {
        rvn_log(ccp->rvn_devID, RVN_FLASHM, PL_ACT, "inject read err sw pba %xh, parity mode %d\n", (xt_u32)sw, pm);
        return ERROR_MEDIA_ERROR;
    }
    return NO_ERROR;
}

namespace {

// Moves disable_fm from one state to the other. If it is not in the expected state, as on a second
// disable in a row, it keeps its value, and the mismatch is logged and handed to FTL_ASSERT.
void toggle_fm(flash_mgr_t *fmp, xt_u32 from, xt_u32 to)
{
    if (!fmp) return;
    if (fmp->disable_fm == from) {
        fmp->disable_fm = to;
        return;
    }
    if (!fmp->ccp) return;
    rvn_log(fmp->ccp->rvn_devID, RVN_SYS, PL_ERR, "disable_fm %d\n", fmp->disable_fm);
    FTL_ASSERT(fmp->ccp);
}

} // namespace

// Calls to disable_fm and enable_fm have to alternate, since the flag is a plain state and does
// not count nested calls.
void disable_fm(flash_mgr_t *fmp) { toggle_fm(fmp, 0, 1); }
void enable_fm(flash_mgr_t *fmp) { toggle_fm(fmp, 1, 0); }
