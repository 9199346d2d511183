// Map pages and map entries: the 2,048-byte map page as it lives in memory
// and on media, its header, the primary flex entries, the system-band tags;
// the page operations, the radix page update with its accounting, and the
// dirty-page and trim-range helpers around it.
#pragma once

#include "l2p_map.h"
#include "qlm_prefetch.h"

#define MPAGE_HEADER_MAGIC 0x4D50414745ULL
#define ROUTE_HEADER_MAGIC 0x524F555445ULL
#define SUMRY_HEADER_MAGIC 0x53554D5259ULL
#define TAIL_HEADER_MAGIC 0x5441494C4CULL
#define PAD_HEADER_MAGIC 0x5041444544ULL
#define LST_SUMRY_HEADER_MAGIC 0x4C4153554DULL
#define MPG_TRIM_HDR_MAGIC 0x4D50414395ULL
#define RELEASED_MPAGE 0xFEFEFEFEFEULL

#define MENTRY_NONE (~0ULL)
#define PBA_NONE 0xFFFFFFFFFULL
#define PBA_NONE_M1 0xFFFFFFFFEULL
#define L2P_MAX_DIRTY 10
#define L2P_MAX_RUN_LBAS 64
#define L2P_MAX_RUN_BYTES 32960u
#define L2P_RCTX_NUM 68
#define L2P_NO_SID 0xFFFF
#define L2P_HDR_RADIX 1
#define L2P_HDR_PRIMARY 2

enum mpage_status { PAGING = 1, READY = 2, NEW_ALLOC = 3, SPLITING = 4, COLESCING = 5 };

#pragma pack(push, 1)

typedef struct mpage_header {
    // word 0
    xt_u64 MAGIC_NUM : 40;
    xt_u64 zone_index : 20;
    xt_u64 color : 1;
    xt_u64 mprefetch : 1;
    xt_u64 ua_ep : 1;
    xt_u64 ua_trim : 1;
    // word 1
    xt_u64 LBA_start : 20;
    xt_u64 LBA_end : 20;
    xt_u64 valid_mentry : 8;
    xt_u64 header_type : 2;
    xt_u64 ua_pba_plane : 2;
    xt_u64 ua_pba_off : 2;
    xt_u64 ua_pba_ce : 2;
    xt_u64 status : 7;
    xt_u64 is_pg_in_pending : 1;
    // word 2
    xt_u64 sbid : 14;
    xt_u64 offset : 26;
    xt_u64 sumry_num : 16;
    xt_u64 index : 8;
    // word 3
    xt_u64 ua_seq : 24;
    xt_u64 ua_pba_ch : 4;
    xt_u64 ua_pba_lun : 2;
    xt_u64 ua_ccp : 10;
    xt_u64 is_dirty : 1;
    xt_u64 wr_cb_done : 1;
    xt_u64 need_wr_update : 1;
    xt_u64 old_idx : 8;
    xt_u64 ua_pba_page : 12;
    xt_u64 disable_valid_mentry : 1;
} mpage_header;

// Primary entry of a flex group of 4 (or 8) LBAs.
typedef struct flex_mentry4 {
    mentry entry;
    xt_u8 bitmap;   // bit j: LBA j of the group holds data
    xt_u8 clen[3];  // compressed length of LBA j's chunk at clen[j - 1]
} flex_mentry4;
typedef struct flex_mentry8 {
    mentry entry;
    xt_u8 bitmap;
    xt_u8 clen[7];
} flex_mentry8;

typedef struct qlm_mpage {
    mpage_header header;
    union {
        mentry map_entry[L2P_RADIX_ENTRIES];  // radix and extended pages
        flex_mentry4 flex4[166];
        flex_mentry8 flex8[125];
        xt_u8 raw[2000];
    };
    // Run time only; a media copy's readers give these bytes no meaning.
    union {
        struct {
            void *pend_update;
            void *pend_lookup;
        } pend_list;
        qlm_list_head fls_list;
        xt_u64 od_pba[2];
    } tail;
} qlm_mpage;

#pragma pack(pop)

static_assert(sizeof(mpage_header) == 32);
static_assert(sizeof(flex_mentry4) == 12);
static_assert(sizeof(flex_mentry8) == 16);
static_assert(sizeof(qlm_mpage) == 2048);
static_assert(offsetof(qlm_mpage, map_entry) == 32);
static_assert(offsetof(qlm_mpage, tail) == 2032);

// One release record of an update: `len` bytes to release in super block
// `sid` (L2P_NO_SID: nothing).
typedef union release_ctx {
    struct {
        xt_u32 sid : 16;
        xt_u32 len : 16;
    };
    xt_u32 data;
} release_ctx;
static_assert(sizeof(release_ctx) == 4);

// A lookup: the caller sets lba, llen (and hot_read) and clears the rest.
typedef struct l2p_lookup_ctx {
    xt_u64 lba;
    xt_u32 llen;
    xt_u32 rlen;     // LBAs of the returned run
    xt_u32 off;
    xt_u32 clen;     // LBAs accounted for, including one that ends the run unmapped
    xt_u32 invalid;  // 0 valid, 1 unmapped, 2 page does not cover the LBA, 3 PBA all ones minus one
    xt_u16 hot_read;
    xt_u16 flex_extend;
    xt_u8 pgin_ctx[16];
    union mentry mentry;               // with plen: the run as an rb_mentry
    xt_u8 plen[L2P_RCTX_NUM];
} l2p_lookup_ctx;
static_assert(offsetof(l2p_lookup_ctx, plen) == offsetof(l2p_lookup_ctx, mentry) + sizeof(mentry));

typedef struct l2p_update_ctx {
    xt_u64 lba;
    xt_u32 llen;
    xt_u32 rlen;
    xt_u32 off;
    xt_u32 merge;
    xt_u16 pgin;
    xt_u16 not_hit;
    xt_u32 stream;
    xt_u32 gc_candidate;
    xt_u32 orig_len;
    xt_u64 flags;
    xt_u32 g_off;
    xt_u16 prefetch_cnt;
    xt_u16 mgm_idx;
    union mentry *all_mentry;
    xt_u8 pgin_ctx[16];
    release_ctx rctx[L2P_RCTX_NUM];
    struct rb_mentry *mentry;
    xt_u32 is_discard;
    void *coh_bio;
    xt_u32 tot_mp_fls_pend;
    qlm_atomic_t tot_mp_fls_done;
    void *ppmpage;
    xt_u32 trim_range_mpage_num;
    xt_u32 dirty_mpage_num;
    void *trim_range_mpage;
    qlm_mpage *dirty_mpages[L2P_MAX_DIRTY];
    xt_u64 tlbas[4];
} l2p_update_ctx;

typedef struct inner_tree_update_ctx {
    xt_u64 tree_root;
    xt_u64 tree_leaf;
    xt_u64 radix_zone;
    xt_u64 lba_iter;
    xt_u64 lba_start;       // first LBA of the page, absolute
    xt_u64 lba_inzone;
    xt_u64 lba_start_zone;  // first LBA of the zone
    xt_u32 lba_proc_zone;
    xt_u32 rsvd;
} inner_tree_update_ctx;

static inline bool mentry_has_data(mentry e) { return e.pba != PBA_NONE && e.pba != PBA_NONE_M1; }
// Bytes a chunk frees (release) and bytes of user data it holds (used).
static inline xt_u32 chunk_release_len(xt_u32 c) { return c == 255 ? 4120u : c * 16u; }
static inline xt_u32 chunk_used_len(xt_u32 c) { return c == 255 ? 4096u : c * 16u; }
static inline xt_u32 chunk_bytes(xt_u32 c) { return c == 255 ? 4120u : c * 16u; }

// Page operations.
// A new page of the map's slab (counted resident), every entry unmapped;
// `spare` is cleared (pages are no longer cut in pairs).
qlm_mpage *qlm_mpage_alloc(qlm_mul_drv *drive, xt_u32 zone, xt_u32 first_lba, void **spare);
// The header and entries of an empty page of `zone` from `first_lba`.
void qlm_mpage_init(qlm_mul_drv *drive, qlm_mpage *page, xt_u32 zone, xt_u32 first_lba);
void raidx_mpage_init(qlm_mul_drv *drive, qlm_mpage **leaf, xt_u32 zone, void **spare);
void radix_mpage_free(qlm_mul_drv *drive, qlm_mpage **leaf);
void qlm_mpage_free(qlm_mul_drv *drive, qlm_mpage *page);
// A page's kind is set when the page is made and never changes while it is
// in memory; the writers of the other fields of its header word (under the
// zone lock) store it back unchanged, so it is read without the lock
// (benign by design, suppressed by this name for ThreadSanitizer).
static inline int is_primary_mpage(const qlm_mpage *p) { return p->header.header_type == L2P_HDR_PRIMARY; }
static inline int is_type_radix(xt_u32 kind) { return kind == RADIX_MPAGE || kind == FLEX_MPAGE; }
void *flex_get_pentry(qlm_mul_drv *drive, qlm_mpage *page, xt_u32 idx, xt_u32 primary);
void *qlm_mpage_lookup(qlm_mul_drv *drive, xt_u64 zone_lba, qlm_mpage *page, xt_u32 *off);
qlm_mpage *flex_get_extend_map(qlm_mul_drv *drive, xt_u64 zone_lba, qlm_mpage **leaf);
mentry *flex_get_extend_mentry(qlm_mul_drv *drive, xt_u64 zone_lba, mentry *base, qlm_mpage **leaf);

// An extended page of a flex map: every entry unmapped, covering 250 LBAs
// from the zone-relative `first_lba`.
void init_ext_mpage(qlm_mul_drv *drive, qlm_mpage *page, xt_u32 zone, xt_u32 first_lba);

// Per-super-block counters the updates change, and the super block of a PBA.
xt_u32 l2p_sb_of(const qlm_mul_drv *drive, xt_u64 pba);
void l2p_count_invalid(qlm_mul_drv *drive, xt_u32 sb, xt_u32 n);
void l2p_count_released(qlm_mul_drv *drive, xt_u32 sb, xt_u32 bytes);
// A new chunk the map takes in: the bytes of user data it holds, its block's
// written LBAs and consumed bytes, and for a host write the host's totals.
void l2p_count_written(qlm_mul_drv *drive, union mentry nw, bool host);
// The check of a page that does not cover the update's first LBA: logs,
// dumps the page and asserts.
qlmError mpage_wrong_page(qlm_mul_drv *drive, const char *fn, const l2p_update_ctx *ctx, qlm_mpage *page,
                          xt_u64 first, xt_u64 last);

// Page updates.
qlmError qlm_mpage_update(qlm_mul_drv *drive, qlm_mpage *page, l2p_update_ctx *ctx, inner_tree_update_ctx *inner);
qlmError flat_mpage_update(qlm_mul_drv *drive, xt_u64 lba_start, qlm_mpage *page, l2p_update_ctx *ctx,
                           xt_u64 lba_start_zone);
void _fsb_discard(qlm_mul_drv *drive, l2p_update_ctx *ctx, xt_u32 len);
// One radix entry of an update: `old` (entry `idx` of `page`) takes `nw`
// under the counting and release rules of every entry change; the release
// record goes to rctx[*ri] (advancing it), a written entry counts in
// *written, a trimmed one adds its used bytes to *trimmed. With `first`
// set, the entry before a written one ends its run.
void upd_map_and_meta_flat(qlm_mul_drv *drive, mentry nw, mentry *old, l2p_update_ctx *ctx, xt_u32 idx,
                           qlm_mpage *page, xt_u32 *ri, xt_u32 *written, xt_u32 first, xt_u64 *trimmed);
// Whether a computed entry `nw` matches the entry `cur` it should equal
// (apart from its position in the run): 0, else the entries are logged and
// the drive asserts (ERROR_ASSERT). Entry `idx` of the page, `g_idx` of the
// request.
qlmError _new_mi_check(qlm_mul_drv *drive, xt_u32 idx, xt_u32 g_idx, const l2p_update_ctx *ctx, mentry cur, mentry nw);

// Dirty pages, trim ranges, out-of-range writes.
int add_mpage_to_dirty(qlm_mul_drv *drive, l2p_update_ctx *ctx, qlm_mpage *page);
int split_to_trim_range(qlm_mul_drv *drive, xt_u64 s0, xt_u64 e0, xt_u64 out[4]);
int flex_cover_by_trim_range(qlm_mul_drv *drive, qlm_mpage *page, l2p_update_ctx *ctx);
int flat_cover_by_trim_range(qlm_mul_drv *drive, qlm_mpage *page, l2p_update_ctx *ctx);
qlmError qlm_update_out_of_range_invalid_lba(qlm_mul_drv *drive, l2p_update_ctx *ctx);
static inline qlmError qlm_mpage_pgin(qlm_mul_drv *, xt_u64, qlm_mpage *) { return NO_ERROR; }

// Map-page persistence services the updates call (mpage_fls.h).
// lock_flags: the saved state of the zone lock the caller holds, which a
// throttled queueing releases and takes again; null when the caller holds
// none.
int mpage_mark_dirty(qlm_mul_drv *drive, qlm_mpage *page, xt_u32 sbid, xt_u64 *lock_flags);
void mpage_upd_fls_credit(qlm_mul_drv *drive, xt_u64 pba);
qlmError inc_ref_cnt(qlm_mul_drv *drive, qlm_mpage *page);
qlmError dec_ref_cnt(qlm_mul_drv *drive, qlm_mpage *page, xt_u32 debug_loc);
