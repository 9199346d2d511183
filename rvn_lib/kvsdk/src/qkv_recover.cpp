#include "qkv_recover.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "qkv_drive.h"

int qkv_store_recover_info(uint32_t stream, qkv_bid *b, qkv_lsid *seg, uint64_t ns_off, int full)
{
    qkv_buf page = qkv_alloc_pages(sizeof(qkv_recover_t));
    if (!page)
        return -1;
    auto *r = reinterpret_cast<qkv_recover_t *>(page.get());
    r->full = (uint16_t)full;
    r->last_lba = (uint16_t)(full ? QKV_LS_PAGES : (seg ? seg->cur_lba : 0));
    r->last_ls = b->cur_lsid;
    r->valid_off = b->valid_off;
    for (uint32_t i = 0; i <= b->reserv_lsid && i < b->bid_lsid.size(); i++)
        r->lsid[i] = b->bid_lsid[i];
    if (qkv_block_ioctl_write(qkv_stream_wfd(stream), stream, r, sizeof(*r), ns_off, 1, 0, 0) < 0) {
        qkv_print("ERROR recovery info %d stored %d in %lxh\n", (int)sizeof(*r), 0, (unsigned long)ns_off);
        return -1;
    }
    return 0;
}

uint32_t qkv_recover_block_size(uint32_t memid, int fd)
{
    uint32_t pages = 0;
    if (qkv_ioctl_block_size(fd, memid, &pages) < 0) {
        qkv_print("get block size ioctl failed");
        return 0xFFFFFFFFu;
    }
    return pages;
}

uint32_t qkv_get_committed_lba(qkv_ns *ns, uint16_t bid)
{
    qkv_bid *b = &ns->block_id[bid];
    if (b->cur_lsid >= b->bid_lsid.size())
        return QKV_NO_PAGE;
    qkv_lsid *s = qkv_seg(ns, b->bid_lsid[b->cur_lsid]);
    if (!s)
        return QKV_NO_PAGE;
    return (s->id - 1) * QKV_LS_PAGES + s->cur_lba;
}

uint64_t qkv_point_of(uint64_t a, uint32_t i)
{
    uint64_t boundary = (a / QKV_POINT_GROUP + 1) * QKV_POINT_GROUP;
    uint64_t p = a + i;
    return p >= boundary ? p + QKV_POINT_SKIP : p;
}

// Marks segment `id` as owned by a rebuilt block. A segment outside the
// namespace or claimed twice means the drive's or the record's view is not
// the block's: the caller gives that source up.
static bool qkv_claim(qkv_ns *ns, uint32_t id)
{
    qkv_lsid *s = qkv_seg(ns, id);
    if (!s || s->id != QKV_LSID_UNKNOWN)
        return false;
    s->id = id;
    return true;
}

static void qkv_unclaim(qkv_ns *ns, qkv_bid *b)
{
    for (uint32_t id : b->bid_lsid)
        if (qkv_lsid *s = qkv_seg(ns, id))
            s->id = QKV_LSID_UNKNOWN;
    std::fill(b->bid_lsid.begin(), b->bid_lsid.end(), 0u);
}

// Whether a record read from the drive can describe block `b`.
static bool qkv_record_sane(qkv_ns *ns, const qkv_bid *b, const qkv_recover_t *r)
{
    if (r->full > 1 || r->last_ls > b->reserv_lsid || r->last_lba > QKV_LS_PAGES)
        return false;
    if (r->full && (r->last_ls != b->reserv_lsid || r->lsid[b->reserv_lsid] == 0))
        return false;
    for (uint32_t j = 0; j <= r->last_ls; j++) {
        // A shutdown record may name no segment for its current entry when none
        // was vacant: nothing is written there yet.
        bool may_be_empty = !r->full && j == r->last_ls && r->last_lba == 0;
        if (r->lsid[j] == 0 ? !may_be_empty : !qkv_seg(ns, r->lsid[j]))
            return false;
    }
    uint64_t end = (uint64_t(r->last_ls) * QKV_LS_PAGES + r->last_lba) * QKV_PAGE_SIZE;
    return r->full || r->valid_off < end + QKV_NVM_SIZE;
}

// Rebuilds block `b` from record `r`, the n-th of the block, whose last
// segment is L. 0, or -1 when the record does not fit the namespace.
static int qkv_from_record(qkv_ns *ns, qkv_bid *b, const qkv_recover_t *r, uint32_t n, uint32_t L, uint32_t stream,
                           uint16_t geo_padding)
{
    b->valid_off = r->valid_off;
    b->cur_lsid = r->last_ls;
    for (uint32_t j = 0; j <= r->last_ls; j++) {
        uint32_t s = r->lsid[j];
        b->bid_lsid[j] = s;
        if (s == 0)
            continue;
        if (!qkv_claim(ns, s))
            return -1;
        // The current segment continues at the record's page; earlier ones are full.
        qkv_seg(ns, s)->cur_lba = j == r->last_ls ? r->last_lba : QKV_LS_PAGES;
    }
    if (r->full) {
        b->recover_lba = (uint16_t)((n - 1) * QKV_RECORD_PAGES + 1);
        b->last_lsid = r->lsid[b->reserv_lsid];
        b->llsid = qkv_seg(ns, b->last_lsid);
        b->padding_cnt = 0;
        return 0;
    }
    if (!qkv_claim(ns, L))
        return -1;
    b->llsid = qkv_seg(ns, L);
    b->bid_lsid[b->reserv_lsid] = L;
    b->last_lsid = L;
    b->recover_lba = (uint16_t)(n * QKV_RECORD_PAGES + 1);
    b->llsid->cur_lba = b->recover_lba;
    // The padding still owed: what the geometry gave, less the pages the
    // records took after the padding page of the allocation.
    if (geo_padding + 1u < b->recover_lba)
        return -1;
    b->padding_cnt = (uint16_t)(geo_padding + 1u - b->recover_lba);
    if (qkv_ioctl_set_last_ls(ns->fd_w, 0, 1, qkv_ms_mode, stream) < 0)
        qkv_print("set last ls ioctl failed");
    return 0;
}

// Power-failure path: the block's segments are found by asking the drive
// which namespace page each data append point holds. `staged`: the block is
// its stream's current block and the drive holds staged bytes for it, which
// the drive reports at the append point after the written pages.
static int qkv_pf_recover(qkv_ns *ns, qkv_bid *b, uint32_t memid, uint8_t preserve, bool staged)
{
    uint32_t n = preserve & QKV_PRESERVE_COUNT;
    uint32_t shift = preserve & QKV_PRESERVE_SHIFT;
    b->recover_lba = (uint16_t)(n * QKV_RECORD_PAGES + 1);
    int pad = int(b->padding_cnt) - int(b->recover_lba) + 1;
    if (pad < 16) {
        qkv_print("padding extenting. pading %d, recover %d \n", pad, b->recover_lba);
        if (b->reserv_lsid <= 1)
            return -1;
        b->reserv_lsid--;
        b->bid_lsid.assign(b->reserv_lsid + 1u, 0);
        pad += 256;
    }
    b->padding_cnt = (uint16_t)pad;
    uint64_t first = QKV_FIRST_POINT + shift;
    if (shift)
        qkv_print("append point shift %d\n", shift);
    int fd = ns->fd_r;
    uint32_t page = 0;
    if (qkv_ioctl_get_lba(fd, memid, (uint32_t)first - 1, &page) < 0) {
        qkv_print("get lba0 ioctl failed");
        return -1;
    }
    uint32_t L = page == QKV_NO_PAGE ? 0 : page / QKV_LS_PAGES + 1;
    if (!qkv_claim(ns, L)) {
        qkv_print("%s, last segment of memory block %u not found\n", __func__, memid);
        return -1;
    }
    b->last_lsid = L;
    b->llsid = qkv_seg(ns, L);
    b->llsid->cur_lba = b->recover_lba;
    b->bid_lsid[b->reserv_lsid] = L;

    // One query per data segment, at its first point; the walk ends at the
    // first point that holds no page and never runs past the segment list.
    uint32_t k = 0;
    uint64_t a = first, last_a = first;
    uint64_t j = 1;
    while (k < b->reserv_lsid) {
        if (qkv_ioctl_get_lba(fd, memid, (uint32_t)a, &page) < 0) {
            qkv_print("get lba%d ioctl failed\n", k + 1);
            return -1;
        }
        if (page == QKV_NO_PAGE)
            break;
        uint32_t s = page / QKV_LS_PAGES + 1;
        if (page % QKV_LS_PAGES != 0 || !qkv_claim(ns, s)) {
            qkv_print("%s, append point %lu of memory block %u holds page %u\n", __func__, (unsigned long)a, memid,
                      page);
            return -1;
        }
        b->bid_lsid[k] = s;
        qkv_seg(ns, s)->cur_lba = QKV_LS_PAGES;
        last_a = a;
        k++;
        if (a + QKV_LS_PAGES >= j * QKV_POINT_GROUP) {
            a += QKV_LS_PAGES + QKV_POINT_SKIP;
            j++;
        } else {
            a += QKV_LS_PAGES;
        }
    }

    b->walked = true;
    if (k == 0) {
        // Nothing written yet: the first data segment is taken at the next append.
        b->cur_lsid = 0;
        b->valid_off = 0;
        return 0;
    }
    // Pages present in the last found segment (written, or the staged one
    // after them): the largest i whose point holds the segment's page i.
    uint32_t first_page = (b->bid_lsid[k - 1] - 1) * QKV_LS_PAGES;
    uint32_t lo = 0, hi = QKV_LS_PAGES - 1;
    while (lo < hi) {
        uint32_t mid = (lo + hi + 1) / 2;
        if (qkv_ioctl_get_lba(fd, memid, (uint32_t)qkv_point_of(last_a, mid), &page) < 0) {
            qkv_print("get lba%d ioctl failed\n", k);
            return -1;
        }
        if (page == first_page + mid)
            lo = mid;
        else
            hi = mid - 1;
    }
    uint32_t pages = lo + 1 - (staged ? 1 : 0);
    if (pages < QKV_LS_PAGES) {
        b->cur_lsid = (uint16_t)(k - 1);
        qkv_seg(ns, b->bid_lsid[k - 1])->cur_lba = pages;
    } else {
        // The last found segment is full: the next one is taken at the next
        // append, or the block is full.
        b->cur_lsid = (uint16_t)k;
    }
    b->valid_off = (uint64_t(k - 1) * QKV_LS_PAGES + pages) * QKV_PAGE_SIZE;
    return 0;
}

int qkv_recover_stream(qkv_ns *ns, uint32_t stream, const ns_entry_x *info)
{
    if (qkv_ms_mode != 2)
        return 0;
    bool fresh = !info || info->ns_stream_cnt == 0;
    qkv_stream *st = &ns->stream[stream];
    st->stream_id = (uint8_t)stream;
    st->sc_bid = fresh ? QKV_NONE : info->ns_stream[stream].sc_bid;
    if (st->sc_bid != QKV_NONE && st->sc_bid >= ns->block_cnt)
        st->sc_bid = QKV_NONE;
    st->nvm = qkv_alloc_pages(QKV_NVM_SIZE);
    if (!st->nvm)
        return -1;
    // The count is restored with the staged bytes (qkv_recover_nvm).
    st->nvm_cnt = 0;
    st->bid_idx = 0;
    std::fill(std::begin(st->stream_bids), std::end(st->stream_bids), QKV_NONE);
    st->ready = true;
    if (fresh) {
        ns->ns_stream_cnt++;
        return qkv_record_stream(stream);
    }
    return 0;
}

// Reads back the staged bytes of `stream` whose current block is `bid`; the
// drive names `expect` bytes staged. Fills buf/cnt; -1 when the drive fails.
static int qkv_restore_staged(qkv_ns *ns, const ns_entry_x *info, uint32_t stream, uint16_t bid, uint64_t expect,
                              uint8_t *buf, uint64_t *cnt)
{
    *cnt = 0;
    if (expect == 0)
        return 0;
    if (bid == QKV_NONE || bid >= ns->block_id.size() || ns->block_id[bid].cur_lsid == QKV_NONE) {
        qkv_print("%s, %lu bytes staged for stream %u without a current block\n", __func__, (unsigned long)expect,
                  stream);
        return 0;
    }
    nvm_recover_s answer;
    memset(&answer, 0, sizeof(answer));
    if (qkv_ioctl_nvm_recover(ns->fd_r, info->ns_nvm, qkv_get_committed_lba(ns, bid), &answer) < 0) {
        qkv_print("%s, nvm recover ioctl failed\n", __func__);
        return -1;
    }
    if (answer.nvm_cnt == 0)
        return 0;
    if (answer.nvm_cnt != expect || answer.nvm_cnt >= QKV_NVM_SIZE) {
        qkv_print("%s, NVM buffer corrupted %u <--> %lu\n", __func__, (unsigned)expect,
                  (unsigned long)answer.nvm_cnt);
        return 0;
    }
    memcpy(buf, answer.nvm, QKV_NVM_SIZE);
    *cnt = answer.nvm_cnt;
    qkv_bid *b = &ns->block_id[bid];
    if (b->walked)
        b->valid_off += *cnt;
    return 0;
}

int qkv_recover_nvm(qkv_ns *ns, const ns_entry_x *info)
{
    if (qkv_ms_mode == 2) {
        for (uint32_t s = 0; s < QKV_STREAM_MAX; s++) {
            qkv_stream *st = &ns->stream[s];
            if (st->nvm && qkv_restore_staged(ns, info, s, st->sc_bid, info->ns_stream[s].nvm_cnt, st->nvm.get(),
                                              &st->nvm_cnt) < 0)
                return -1;
        }
        return 0;
    }
    if (info->ns_nvm_cnt == 0)
        return 0;
    ns->nvm = qkv_alloc_pages(QKV_NVM_SIZE);
    if (!ns->nvm)
        return -1;
    return qkv_restore_staged(ns, info, ns->id, ns->cur_bid, info->ns_nvm_cnt, ns->nvm.get(), &ns->nvm_cnt);
}

// The staged count the drive names for the stream whose current block is `bid`.
static bool qkv_block_staged(const ns_entry_x *info, uint32_t index, uint16_t bid)
{
    if (qkv_ms_mode == 2) {
        for (const ns_stream_s &st : info->ns_stream)
            if (st.sc_bid == bid && st.nvm_cnt > 0)
                return true;
        return false;
    }
    (void)index;
    return info->ns_cur_bid == bid && info->ns_nvm_cnt > 0;
}

static int qkv_recover_block(qkv_ns *ns, uint32_t index, const ns_entry_x *info, uint16_t i)
{
    const block_map_x &e = info->ns_block_map[i];
    qkv_bid *b = &ns->block_id[i];
    b->id = i;
    uint32_t m = e.block_memid & QKV_MEMID_MASK;
    if (m == 0) {
        b->recover_lba = 1;
        b->cur_lsid = QKV_NONE;
        ns->bid_vac.push_back(i);
        return 0;
    }
    uint32_t stream = qkv_ms_mode == 2 ? (m & 3) : index;
    ns->blocks[i] = 1;
    if (qkv_stream_record_bid(stream, i) < 0)
        return -1;
    uint32_t size = qkv_recover_block_size(m, ns->fd_r);
    if (size == 0xFFFFFFFFu || qkv_cal_size(b, size) == 0) {
        qkv_print("%s, block %u: no usable size from the drive\n", __func__, i);
        return -1;
    }
    uint16_t geo_padding = b->padding_cnt;
    b->bid_lsid.assign(b->reserv_lsid + 1u, 0);
    uint32_t n = e.preserve & QKV_PRESERVE_COUNT;
    uint32_t L = e.llsid;
    // Without an announced record nothing trustworthy lies in the last
    // segment: such a block is walked.
    if (n > 0 && qkv_seg(ns, L)) {
        qkv_buf rec = qkv_alloc_pages(sizeof(qkv_recover_t));
        if (!rec)
            return -1;
        uint64_t off = (uint64_t(L) - 1) * QKV_LS_BYTES + uint64_t(n) * sizeof(qkv_recover_t) - 32768;
        if (pread64(ns->fd_r, rec.get(), sizeof(qkv_recover_t), (off64_t)off) != (ssize_t)sizeof(qkv_recover_t)) {
            qkv_print("%s, block %u: recovery record %u cannot be read\n", __func__, i, n);
            return -1;
        }
        auto *r = reinterpret_cast<const qkv_recover_t *>(rec.get());
        bool use = r->full != 0 || !(e.preserve & QKV_PRESERVE_UNTRUSTED);
        if (use && qkv_record_sane(ns, b, r)) {
            if (qkv_from_record(ns, b, r, n, L, stream, geo_padding) == 0)
                return 0;
            qkv_unclaim(ns, b);
        }
    }
    qkv_print("POWER FAILURE -- preserve %xh.\n", e.preserve);
    b->padding_cnt = geo_padding;
    b->bid_lsid.assign(b->reserv_lsid + 1u, 0);
    if (qkv_pf_recover(ns, b, m, e.preserve, qkv_block_staged(info, index, i)) < 0) {
        qkv_print("%s, block %u cannot be rebuilt\n", __func__, i);
        return -1;
    }
    return 0;
}

int qkv_recover_ns(uint32_t index, const ns_entry_x *info, int rd, int flags)
{
    qkv_ns *ns = &ns_arr[index];
    uint64_t blocks = info->ns_lba_cnt >> QKV_NS_BLOCK_SHIFT;
    if (blocks == 0 || blocks > QKV_BLOCK_MAX) {
        qkv_print("%s, ns %u: %lu blocks cannot be served\n", __func__, index, (unsigned long)blocks);
        return -1;
    }
    ns->ns_stream_cnt = (uint8_t)info->ns_stream_cnt;
    ns->ncap = ns->nsze = info->ns_lba_cnt;
    ns->cur_bid = info->ns_cur_bid < blocks ? info->ns_cur_bid : QKV_NONE;
    ns->block_allocated = info->ns_blocks;
    ns->block_cnt = (uint16_t)blocks;
    ns->block_id = std::vector<qkv_bid>(blocks);
    ns->ns_lsid.assign(ns->ncap / QKV_LS_SECTORS, qkv_lsid{QKV_LSID_UNKNOWN, 0});
    ns->bid_vac.clear();
    ns->lsid_vac.clear();
    ns->id = (uint8_t)index;

    ns->fd_w = open(path[index], O_RDWR | O_DIRECT);
    if (ns->fd_w < 0) {
        qkv_print("Cannot open device %s O_DIRECT.\n", path[index]);
        return -1;
    }
    if (index == 0) {
        ns->fd_r = rd;
    } else {
        ns->fd_r = open(path[index], O_RDONLY | ((flags & 0x2) ? O_DIRECT : 0));
        if (ns->fd_r < 0) {
            qkv_print("Cannot open device %s for %d.\n", path[index], index);
            return -1;
        }
    }
    if (qkv_ms_mode == 2)
        for (uint32_t s = 0; s < QKV_STREAM_MAX; s++)
            if (qkv_recover_stream(ns, s, info) < 0)
                return -1;
    for (uint16_t i = 0; i < blocks; i++)
        if (qkv_recover_block(ns, index, info, i) < 0)
            return -1;
    for (size_t i = 0; i < ns->ns_lsid.size(); i++) {
        if (ns->ns_lsid[i].id == QKV_LSID_UNKNOWN) {
            ns->ns_lsid[i].id = (uint32_t)(i + 1);
            ns->ns_lsid[i].cur_lba = 0;
            ns->lsid_vac.push_back((uint32_t)(i + 1));
        }
    }
    return qkv_recover_nvm(ns, info);
}
