/*
 * Builds append-only blocks out of fixed-size namespace segments. An allocation takes a last
 * segment for recovery records and a first data segment; further data segments follow as appends
 * fill them. Whole pages go straight to the namespace, while a shorter tail waits in the stream's
 * staging buffer, where reads find it until later bytes complete the page. Filling the last data
 * segment, by appends or by the zeros of a close, triggers the final record, and a block must be
 * full before it can be freed. Vacancy lists have locks; a stream's append state has none, so
 * appends to one stream must not overlap.
 */
#include "qkv_block.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qkv_drive.h"
#include "qkv_recover.h"

qkv_ns ns_arr[QKV_NS_MAX];
uint32_t ns_iter;
uint32_t ns_count;
char path[QKV_NS_MAX][32];
// Layout switch behind the accessors below: in mode 2 all streams share ns_arr[0] and keep their
// state in its stream array, otherwise the stream number is the index into ns_arr. While it is 0,
// qkv_valid refuses every block.
int qkv_ms_mode;
std::mutex ns_init;
// Fill value of the next padding page, shared by all streams. Being 8 bits wide it wraps from 255
// to 0, so neighbouring pages of one padding run differ.
uint8_t padint;
int dns;

// QKV_NONE marks a free slot: qkv_stream_record_bid looks for it to store a block id and
// qkv_stream_remove_bid puts it back.
qkv_stream_s::qkv_stream_s()
{
    std::fill(std::begin(stream_bids), std::end(stream_bids), QKV_NONE);
}

void qkv_print(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    // The newline test looks at the format, not at the printed text, so a message whose last
    // argument ends in a newline still gets another one. The flush gets each message out even if
    // the process dies right after it.
    size_t n = strlen(fmt);
    if (n == 0 || fmt[n - 1] != '\n')
        putchar('\n');
    fflush(stdout);
}

qkv_buf qkv_alloc_pages(size_t bytes)
{
    // aligned_alloc wants a length that is a multiple of the alignment, so the size is rounded up
    // to whole pages: 1 byte gives one page, and so does a request for 0 bytes. The pages come
    // back zeroed; an empty buffer means there was no memory.
    size_t len = (bytes + QKV_PAGE_SIZE - 1) / QKV_PAGE_SIZE * QKV_PAGE_SIZE;
    if (len == 0)
        len = QKV_PAGE_SIZE;
    auto *p = static_cast<uint8_t *>(aligned_alloc(QKV_PAGE_SIZE, len));
    if (p)
        memset(p, 0, len);
    return qkv_buf(p);
}

// ---- mode access ----

qkv_ns *qkv_nsid2ns(uint32_t stream)
{
    // No range check is made here: outside mode 2 the stream must be a valid index of ns_arr.
    return qkv_ms_mode == 2 ? &ns_arr[0] : &ns_arr[stream];
}

qkv_bid *qkv_id2block(uint32_t stream, uint32_t bid)
{
    return &qkv_nsid2ns(stream)->block_id[bid];
}

int qkv_stream_fd(uint32_t stream)
{
    return qkv_nsid2ns(stream)->fd_r;
}

int qkv_stream_wfd(uint32_t stream)
{
    return qkv_nsid2ns(stream)->fd_w;
}

uint8_t *qkv_stream_nvm(uint32_t stream)
{
    // Null means the stream has no staging buffer, which qkv_valid and qkv_do_exit_one take as a
    // stream that was not set up.
    return qkv_ms_mode == 2 ? ns_arr[0].stream[stream].nvm.get() : ns_arr[stream].nvm.get();
}

uint16_t qkv_get_stream_cbid(uint32_t stream)
{
    return qkv_ms_mode == 2 ? ns_arr[0].stream[stream].sc_bid : ns_arr[stream].cur_bid;
}

void qkv_set_stream_cbid(uint32_t stream, uint16_t bid)
{
    if (qkv_ms_mode == 2)
        ns_arr[0].stream[stream].sc_bid = bid;
    else
        ns_arr[stream].cur_bid = bid;
}

uint64_t qkv_get_stream_nvm_cnt(uint32_t stream)
{
    return qkv_ms_mode == 2 ? ns_arr[0].stream[stream].nvm_cnt : ns_arr[stream].nvm_cnt;
}

void qkv_set_stream_nvm_cnt(uint32_t stream, uint64_t cnt)
{
    if (qkv_ms_mode == 2)
        ns_arr[0].stream[stream].nvm_cnt = cnt;
    else
        ns_arr[stream].nvm_cnt = cnt;
}

// The order of the tests matters: the mode and stream range come first because the lookups after
// them index arrays with the stream. The block entry points index block_id without a check of
// their own, so their callers need this answer first.
bool qkv_valid(uint32_t stream, uint32_t bid)
{
    if (qkv_ms_mode == 0 || stream >= QKV_STREAM_MAX)
        return false;
    qkv_ns *ns = qkv_nsid2ns(stream);
    if (ns->ncap == 0 || bid >= ns->block_id.size() || !qkv_stream_nvm(stream))
        return false;
    return qkv_ms_mode == 1 || ns->stream[stream].ready;
}

// ---- geometry and segments ----

uint64_t qkv_cal_size(qkv_bid *b, uint64_t pages)
{
    // Each full group of QKV_POINT_GROUP pages loses QKV_POINT_SKIP pages and 16 more are held
    // back. What remains, `a`, covers the data segments and the last segment together. The answer
    // is the usable data size in pages, with 0 for a size that cannot be used.
    uint64_t skipped = pages / QKV_POINT_GROUP * QKV_POINT_SKIP;
    // At least one data segment and the last segment; at most the segment
    // list a recovery record can hold.
    if (pages < skipped + 16 + 2 * QKV_LS_PAGES)
        return 0;
    uint64_t a = pages - skipped - 16;
    if ((a - 1) / QKV_LS_PAGES >= 8192)
        return 0;
    // Splits `a` into whole segments and a remainder r. With a = 3 * QKV_LS_PAGES + 20, r is 20:
    // three data segments are usable, the last segment has index 3, and 19 of its 20 pages are
    // left because the allocation pads the first one.
    uint64_t base = a / QKV_LS_PAGES * QKV_LS_PAGES;
    uint64_t r = a - base;
    uint64_t usable;
    // With no remainder there is no partial segment for the records, so a whole one is given up: a
    // = 4 * QKV_LS_PAGES leaves three data segments.
    if (r == 0) {
        b->reserv_ls_cnt = 1;
        b->padding_cnt = 255;
        usable = base - QKV_LS_PAGES;
    } else if (r < 16) {
        b->reserv_ls_cnt = 2;
        b->padding_cnt = (uint16_t)(r + 255);
        usable = base - QKV_LS_PAGES;
    } else {
        b->reserv_ls_cnt = 1;
        b->padding_cnt = (uint16_t)(r - 1);
        usable = base;
    }
    b->size = (uint32_t)a;
    // Index of the segment that holds the block's last page. Subtracting 1 keeps an exact multiple
    // from pointing one past the end: 4 * QKV_LS_PAGES gives 3, not 4. Data segments are the
    // indexes below this one, and cur_lsid reaching it means the block is full.
    b->reserv_lsid = (uint16_t)((a - 1) / QKV_LS_PAGES);
    return usable;
}

// Segment ids count from 1, so 0 is free to mean "no segment taken" in a block's bid_lsid list;
// both 0 and an id past the end answer null.
qkv_lsid *qkv_seg(qkv_ns *ns, uint32_t id)
{
    if (id == 0 || id > ns->ns_lsid.size())
        return nullptr;
    return &ns->ns_lsid[id - 1];
}

// Takes the longest-vacant segment, since returned ones join the back of the list. The append page
// restarts at 0 here, because the record still holds the position its previous owner left. Null
// means the namespace is full, and callers must handle it.
qkv_lsid *qkv_get_lsid(qkv_ns *ns)
{
    uint32_t id;
    {
        std::lock_guard<std::mutex> g(ns->ns_ls_lock);
        if (ns->lsid_vac.empty()) {
            qkv_print("No more vacant lsid. Ns is full.");
            return nullptr;
        }
        id = ns->lsid_vac.front();
        ns->lsid_vac.pop_front();
    }
    qkv_lsid *s = qkv_seg(ns, id);
    s->cur_lba = 0;
    return s;
}

static void qkv_put_lsid(qkv_ns *ns, uint32_t id)
{
    std::lock_guard<std::mutex> g(ns->ns_ls_lock);
    ns->lsid_vac.push_back(id);
}

// Byte offset in the namespace, not in the block. Ids start at 1, so segment 1 page 0 is offset 0
// and segment 3 page 5 is page 2 * QKV_LS_PAGES + 5.
static uint64_t qkv_page_off(uint32_t lsid, uint32_t page)
{
    return ((uint64_t(lsid) - 1) * QKV_LS_PAGES + page) * QKV_PAGE_SIZE;
}

// One write through the write ioctl; prints a failure.
static int qkv_write(uint32_t stream, const void *buf, uint64_t bytes, uint64_t ns_off, uint32_t nvm,
                     uint64_t nvm_cnt)
{
    // The same ioctl also serves reads, with 0 in place of this 1, so it takes a plain pointer and
    // the const has to be cast away. `nvm` set to 1 sends the buffer to the staging area, with
    // nvm_cnt as its count of staged bytes.
    int64_t rc = qkv_block_ioctl_write(qkv_stream_wfd(stream), stream, const_cast<void *>(buf), bytes, ns_off,
                                       1, nvm, nvm_cnt);
    if (rc < 0) {
        qkv_print("Unaligned|NVM write IOCTL failed");
        return -1;
    }
    return 0;
}

// `count` padding pages at the segment's next page, each filled with the next
// value of `padint`. Padding never runs past the end of the segment: the pages
// after it belong to other blocks.
static int qkv_padding(uint32_t stream, qkv_lsid *s, uint32_t count)
{
    if (count == 0)
        return 0;
    uint32_t room = s->cur_lba < QKV_LS_PAGES ? QKV_LS_PAGES - s->cur_lba : 0;
    if (count > room) {
        qkv_print("%s, padding %u pages cut to the %u left in ls %u\n", __func__, count, room, s->id);
        count = room;
        if (count == 0)
            return 0;
    }
    qkv_buf pad = qkv_alloc_pages(uint64_t(count) * QKV_PAGE_SIZE);
    if (!pad)
        return -1;
    for (uint32_t i = 0; i < count; i++)
        memset(pad.get() + uint64_t(i) * QKV_PAGE_SIZE, padint++, QKV_PAGE_SIZE);
    uint64_t off = qkv_page_off(s->id, s->cur_lba);
    if (qkv_write(stream, pad.get(), uint64_t(count) * QKV_PAGE_SIZE, off, 0, 0) < 0) {
        qkv_print("ERROR pad lba %d in ls %d, offset %lxh, paded %lu\n", s->cur_lba, s->id, (unsigned long)off,
                  0ul);
        return -1;
    }
    // The position moves only after the write succeeded, so a failed padding leaves the segment
    // where it was.
    s->cur_lba += count;
    return 0;
}

// Used on page 0 of a new last segment; that is why recover_lba starts at 1 and why the padding
// count leaves one page out.
static int qkv_pad_alba(uint32_t stream, qkv_lsid *s)
{
    return qkv_padding(stream, s, 1);
}

int qkv_set_last_ls(uint32_t lsid, uint32_t stream, uint32_t saved)
{
    if (qkv_ioctl_set_last_ls(qkv_stream_wfd(stream), lsid, saved, qkv_ms_mode, stream) < 0) {
        qkv_print("set last ls ioctl failed");
        return -1;
    }
    return 0;
}

// ---- allocate ----

static void qkv_vacate(qkv_ns *ns, qkv_bid *b, uint16_t bid)
{
    b->bid_lsid.clear();
    b->cur_lsid = QKV_NONE;
    b->last_lsid = 0xFFFF;
    b->llsid = nullptr;
    b->valid_off = 0;
    b->recover_lba = 1;
    b->padding_cnt = 0;
    b->closing = 0;
    b->walked = false;
    ns->blocks[bid] = 0;
    // The id is handed back last, after the fields are reset: once it is on the list, another
    // thread's allocation may take it and fill in the same record.
    std::lock_guard<std::mutex> g(ns->ns_bid_lock);
    ns->bid_vac.push_back(bid);
}

int qkv_block_alloc(uint32_t stream, uint32_t *bidp, uint64_t *bytes)
{
    qkv_ns *ns = qkv_nsid2ns(stream);
    uint16_t cur = qkv_get_stream_cbid(stream);
    // A stream has at most one open block. A new one is allowed once the current block has reached
    // its last segment, or when its record has been vacated.
    if (cur != QKV_NONE) {
        qkv_bid *c = &ns->block_id[cur];
        if (c->cur_lsid != QKV_NONE && c->cur_lsid != c->reserv_lsid) {
            qkv_print("Current opened block %d is not full. cur_lsid %d, ms %d, stream %d\n", cur, c->cur_lsid,
                      qkv_ms_mode, stream);
            *bidp = 0xFFFF;
            *bytes = 0xFFFFFFFF;
            return -1;
        }
    }
    uint16_t bid;
    {
        std::lock_guard<std::mutex> g(ns->ns_bid_lock);
        if (ns->bid_vac.empty()) {
            qkv_print("No more vacant block id.");
            return QKV_NO_ROOM;
        }
        bid = ns->bid_vac.front();
        ns->bid_vac.pop_front();
    }
    ns->block_allocated++;
    qkv_bid *b = &ns->block_id[bid];
    int fd = qkv_stream_wfd(stream);
    // Everything the undo path reads is declared before the first goto, because C++ does not allow
    // a jump past an initialised variable into its scope. `linked` tells the undo whether the
    // drive has a link to take back.
    bool linked = false;
    uint64_t pages = 0, usable = 0;
    qkv_lsid *first = nullptr;
    int rc = QKV_NO_ROOM;
    // The last segment is reserved before any data segment, so that a block once opened has a
    // place for its final record even if the namespace fills up meanwhile.
    qkv_lsid *last = qkv_get_lsid(ns);
    if (!last)
        goto undo;
    rc = -1;
    if (qkv_pad_alba(stream, last) < 0)
        goto undo;
    // The drive answers the block's page count here, so the geometry and the length of the segment
    // list can only be worked out after the link.
    if (qkv_ioctl_link(fd, stream, bid, qkv_ms_mode, &pages) < 0) {
        qkv_print("link block IOCTL failed");
        goto undo;
    }
    linked = true;
    usable = qkv_cal_size(b, pages);
    if (usable == 0) {
        qkv_print("%s, block size %lu pages from the drive cannot hold a block\n", __func__, (unsigned long)pages);
        goto undo;
    }
    if (qkv_stream_record_bid(stream, bid) < 0)
        goto undo;
    // One entry for each data segment plus one for the last segment, all 0 for "not taken". With
    // reserv_lsid 3 the list has four entries: 0 to 2 for data, 3 for the records.
    b->bid_lsid.assign(b->reserv_lsid + 1u, 0);
    first = qkv_get_lsid(ns);
    if (!first) {
        // The block was already entered in the stream's list above, and the shared undo does not
        // remove it, so it is done here.
        qkv_stream_remove_bid(stream, bid);
        rc = QKV_NO_ROOM;
        goto undo;
    }
    b->id = bid;
    b->bid_lsid[0] = first->id;
    b->cur_lsid = 0;
    b->valid_off = 0;
    b->closing = 0;
    b->recover_lba = 1;
    b->walked = false;
    b->llsid = last;
    b->last_lsid = last->id;
    b->bid_lsid[b->reserv_lsid] = last->id;
    // The block becomes the stream's current one only when its record is complete; from here on
    // qkv_block_append accepts it.
    qkv_set_stream_cbid(stream, bid);
    ns->blocks[bid] = 1;
    *bidp = bid;
    *bytes = usable * QKV_PAGE_SIZE;
    return 0;

undo:
    // Nothing of a failed allocation stays taken: the drive forgets the link,
    // the segments and the block are vacant again.
    if (linked && qkv_ioctl_unlink(fd, stream, bid, qkv_ms_mode) < 0)
        qkv_print("unlink block IOCTL failed");
    if (last)
        qkv_put_lsid(ns, last->id);
    ns->block_allocated--;
    qkv_vacate(ns, b, bid);
    *bidp = 0xFFFF;
    *bytes = 0xFFFFFFFF;
    return rc;
}

// ---- append ----

// Stages a tail of `len` bytes behind the stream's staged bytes and hands the
// whole buffer to the drive's power-safe staging area. A tail the drive did not
// take is not power-safe: it is taken back and the append fails.
static int qkv_issue_nvm(uint32_t stream, const uint8_t *src, uint64_t len, uint64_t ns_off)
{
    uint8_t *nvm = qkv_stream_nvm(stream);
    uint64_t n = qkv_get_stream_nvm_cnt(stream);
    uint8_t saved[8];
    // The last 8 bytes may hold the previous count or, behind a long tail, data. They are saved
    // before the copy can run over them, so that a failed write can restore the buffer exactly.
    memcpy(saved, nvm + QKV_NVM_COUNT_OFF, sizeof(saved));
    memcpy(nvm + n, src, len);
    uint64_t nn = n + len;
    // The count is kept in the buffer's last 8 bytes while the tail leaves
    // them free; a tail of 4089 to 4095 bytes fills them with data and its
    // count travels with the write alone.
    if (nn <= QKV_NVM_COUNT_OFF)
        memcpy(nvm + QKV_NVM_COUNT_OFF, &nn, sizeof(nn));
    if (qkv_write(stream, nvm, QKV_NVM_SIZE, ns_off, 1, nn) < 0) {
        memset(nvm + n, 0, std::min<uint64_t>(len, QKV_NVM_SIZE - n));
        memcpy(nvm + QKV_NVM_COUNT_OFF, saved, sizeof(saved));
        return -1;
    }
    // The count moves only after the drive took the buffer. Until then the stream still describes
    // the earlier tail, which matches what the failure path restores.
    qkv_set_stream_nvm_cnt(stream, nn);
    return 0;
}

// Completes the staged page with the first 4096 - n bytes and writes it.
static int qkv_issue_nvm_lba(uint32_t stream, const uint8_t *src, uint64_t ns_off)
{
    uint8_t *nvm = qkv_stream_nvm(stream);
    uint64_t n = qkv_get_stream_nvm_cnt(stream);
    uint8_t saved[8];
    memcpy(saved, nvm + QKV_NVM_COUNT_OFF, sizeof(saved));
    // The copy runs to the end of the page and so also replaces the stored count; the page that
    // reaches the namespace holds block data only. With 1000 bytes staged, 3096 are taken from the
    // source.
    memcpy(nvm + n, src, QKV_PAGE_SIZE - n);
    if (qkv_write(stream, nvm, QKV_PAGE_SIZE, ns_off, 0, 0) < 0) {
        qkv_print("%s, NVM LBA write %d failed, return %d\n", __func__, (int)(ns_off / QKV_PAGE_SIZE), -1);
        memset(nvm + n, 0, QKV_PAGE_SIZE - n);
        memcpy(nvm + QKV_NVM_COUNT_OFF, saved, sizeof(saved));
        return -1;
    }
    // The staged bytes are now in the namespace. Clearing the buffer and the count together starts
    // the next tail at offset 0 and stops reads from looking for this page in the buffer.
    memset(nvm, 0, QKV_NVM_SIZE);
    qkv_set_stream_nvm_cnt(stream, 0);
    return 0;
}

static int qkv_issue_regular_lba(uint32_t stream, const uint8_t *src, uint64_t bytes, uint64_t ns_off)
{
    if (qkv_write(stream, src, bytes, ns_off, 0, 0) < 0) {
        qkv_print("%s, LBA write %lu failed, return %lu\n", __func__, (unsigned long)(ns_off / QKV_PAGE_SIZE),
                  0ul);
        return -1;
    }
    return 0;
}

// Block full: the final recovery record and the padding of the last segment.
static int qkv_append_last_ls(uint32_t stream, qkv_bid *b)
{
    int rc = 0;
    // Without the announcement the drive would point recovery at an older
    // record; the record is then not written and recovery walks the block.
    if (qkv_set_last_ls(b->last_lsid, stream, 0) < 0)
        rc = -1;
    else if (qkv_store_recover_info(stream, b, nullptr, qkv_page_off(b->last_lsid, b->recover_lba), 1) < 0)
        rc = -1;
    // The position steps over the record's pages even when the record was not written, so the
    // padding lands on the same pages in both cases.
    b->llsid->cur_lba = b->recover_lba + QKV_RECORD_PAGES;
    // Takes the record's pages off the padding. In a last segment of 20 pages, the first page, the
    // record and this padding add up to 20 again.
    b->padding_cnt = b->padding_cnt > QKV_RECORD_PAGES ? b->padding_cnt - QKV_RECORD_PAGES : 0;
    if (qkv_padding(stream, b->llsid, b->padding_cnt) < 0)
        rc = -1;
    b->padding_cnt = 0;
    return rc;
}

// Appends into the block's current segment; answers the bytes taken and sets
// *rc negative on a failure (the bytes taken before it stay valid).
static uint64_t qkv_append_regular_ls(uint32_t stream, qkv_ns *ns, qkv_bid *b, uint64_t offset, const uint8_t *src,
                                      uint64_t size, int *rc)
{
    *rc = 0;
    if (b->bid_lsid[b->cur_lsid] == 0) {
        // No segment was vacant when the previous one filled.
        qkv_lsid *s = qkv_get_lsid(ns);
        if (!s) {
            *rc = QKV_NO_ROOM;
            return 0;
        }
        b->bid_lsid[b->cur_lsid] = s->id;
    }
    qkv_lsid *s = qkv_seg(ns, b->bid_lsid[b->cur_lsid]);
    uint32_t p = std::min(s->cur_lba, QKV_LS_PAGES);
    uint64_t n = qkv_get_stream_nvm_cnt(stream);
    // Append position inside the block, without the staged bytes: cur_lsid 2 and page 5 give page
    // 2 * QKV_LS_PAGES + 5.
    uint64_t pos = (uint64_t(p) + uint64_t(b->cur_lsid) * QKV_LS_PAGES) * QKV_PAGE_SIZE;
    // The caller's offset is the page of the append position or the byte end
    // of the block (which includes the staged tail).
    if (offset != 0 && offset != pos && offset != pos + n) {
        qkv_print("append corrupted %lu <--> %lu cur_lsid %d, cur_lba %d\n", (unsigned long)offset,
                  (unsigned long)pos, b->cur_lsid, p);
        *rc = -1;
        return 0;
    }
    uint64_t ns_off = qkv_page_off(s->id, p);
    // What fits before the segment's end, staged bytes included: the segment
    // is full when exactly that much is taken.
    uint64_t room = uint64_t(QKV_LS_PAGES - p) * QKV_PAGE_SIZE;
    room = room > n ? room - n : 0;
    uint64_t count = std::min(size, room);
    // A segment already at its end has room 0, so this is true with nothing to take: the call
    // moves on to the next segment and the caller's loop goes on there.
    bool fills = count == room;
    uint64_t took = 0;
    while (took < count) {
        uint64_t left = count - took;
        n = qkv_get_stream_nvm_cnt(stream);
        // With 1000 bytes staged and 5000 to append, the first round completes the staged page
        // with 3096 bytes and the second stages the remaining 1904. With nothing staged, whole
        // pages are written in one go from the source and only the rest is staged.
        if (left < QKV_PAGE_SIZE && n + left < QKV_PAGE_SIZE) {
            if (qkv_issue_nvm(stream, src + took, left, ns_off) < 0) {
                *rc = -1;
                break;
            }
            took += left;
        } else if (n > 0) {
            if (qkv_issue_nvm_lba(stream, src + took, ns_off) < 0) {
                *rc = -1;
                break;
            }
            took += QKV_PAGE_SIZE - n;
            ns_off += QKV_PAGE_SIZE;
            s->cur_lba++;
        } else {
            uint64_t w = left / QKV_PAGE_SIZE * QKV_PAGE_SIZE;
            if (qkv_issue_regular_lba(stream, src + took, w, ns_off) < 0) {
                *rc = -1;
                break;
            }
            took += w;
            ns_off += w;
            s->cur_lba += (uint32_t)(w / QKV_PAGE_SIZE);
        }
    }
    s->cur_lba = std::min(s->cur_lba, QKV_LS_PAGES);
    // While a close fills the block with zeros the valid end stays put, so reads still stop at the
    // last byte the caller appended.
    if (!b->closing)
        b->valid_off += took;
    if (*rc < 0 || !fills)
        return took;
    s->cur_lba = QKV_LS_PAGES;
    b->cur_lsid++;
    if (b->cur_lsid == b->reserv_lsid) {
        if (qkv_append_last_ls(stream, b) < 0)
            *rc = -1;
        if (took < size) {
            qkv_print("block %d is full but there is still leftover\n", b->id);
            *rc = -1;
        }
    } else {
        // The next segment is taken ahead of need. If none is vacant this append still succeeds;
        // the entry stays 0 and the next append tries again, answering QKV_NO_ROOM if that fails
        // too.
        qkv_lsid *next = qkv_get_lsid(ns);
        b->bid_lsid[b->cur_lsid] = next ? next->id : 0;
    }
    return took;
}

// Bytes the block can still take: the pages of its data segments after the
// append position, less the staged tail.
static uint64_t qkv_room(uint32_t stream, qkv_ns *ns, qkv_bid *b)
{
    qkv_lsid *s = qkv_seg(ns, b->bid_lsid[b->cur_lsid]);
    uint64_t p = s ? std::min(s->cur_lba, QKV_LS_PAGES) : 0;
    // With reserv_lsid 3, cur_lsid 1 and page 2 there are 2 * QKV_LS_PAGES - 2 pages left. A
    // current entry without a segment counts as page 0, since the whole segment is still to be
    // written.
    uint64_t pages = uint64_t(b->reserv_lsid - b->cur_lsid) * QKV_LS_PAGES - p;
    return pages * QKV_PAGE_SIZE - qkv_get_stream_nvm_cnt(stream);
}

int qkv_block_append(uint32_t stream, uint32_t bid, uint64_t offset, const void *buf, uint64_t size)
{
    qkv_ns *ns = qkv_nsid2ns(stream);
    qkv_bid *b = &ns->block_id[bid];
    if (b->cur_lsid == b->reserv_lsid) {
        qkv_print("Block is full. Please get another bid");
        return -1;
    }
    uint16_t cb = qkv_get_stream_cbid(stream);
    if (cb != bid || b->cur_lsid == QKV_NONE) {
        qkv_print("%s, Block %d, doesn't belong to stream %d, scbid %d\n", __func__, bid, stream, cb);
        return -1;
    }
    // An append larger than the room left is refused before anything is written.
    uint64_t room = qkv_room(stream, ns, b);
    if (size > room) {
        qkv_print("block %d is full but there is still leftover\n", bid);
        return -1;
    }
    auto *src = static_cast<const uint8_t *>(buf);
    uint64_t left = size;
    int rc = 0;
    // Each round stays within one segment, so an append over a boundary takes several. If a later
    // round fails, the bytes of the earlier ones stay in the block and count as valid, although
    // the append answers an error.
    while (left > 0 && rc == 0) {
        uint64_t took = qkv_append_regular_ls(stream, ns, b, offset, src, left, &rc);
        // The offset is checked once; later segments continue at the block's end.
        offset = 0;
        src += took;
        left -= took;
    }
    if (left > 0 || rc < 0) {
        qkv_print("%s, fail count %lu, size %lu\n", __func__, (unsigned long)left, (unsigned long)size);
        return rc == QKV_NO_ROOM ? QKV_NO_ROOM : -1;
    }
    return 0;
}

// ---- read ----

// The page being staged: the append page of the stream's current block, when
// bytes are staged. Answers its block offset and the staged count.
static bool qkv_is_nvmbuf_read(uint32_t stream, uint32_t bid, qkv_bid *b, uint64_t *start, uint64_t *staged)
{
    uint64_t n = qkv_get_stream_nvm_cnt(stream);
    // Only the stream's current block can own the staged bytes, and a full block has none: its
    // last data page was completed before cur_lsid reached reserv_lsid.
    if (n == 0 || qkv_get_stream_cbid(stream) != bid || b->cur_lsid >= b->reserv_lsid)
        return false;
    qkv_lsid *s = qkv_seg(qkv_nsid2ns(stream), b->bid_lsid[b->cur_lsid]);
    uint64_t p = s ? s->cur_lba : 0;
    *start = (p + uint64_t(b->cur_lsid) * QKV_LS_PAGES) * QKV_PAGE_SIZE;
    *staged = n;
    return true;
}

static int qkv_block_unaligned_mem_read(uint32_t stream, void *dst, uint64_t bytes, uint64_t ns_off)
{
    if (qkv_block_ioctl_write(qkv_stream_fd(stream), stream, dst, bytes, ns_off, 0, 0, 0) < 0) {
        qkv_print("unaligned read IOCTL failed");
        return -1;
    }
    return (int)bytes;
}

// Reads [offset, offset + size) of the block from the namespace in 512-byte
// units, segment by segment.
static int qkv_read_ns(uint32_t stream, qkv_ns *ns, qkv_bid *b, uint64_t offset, void *buf, uint64_t size)
{
    // Widens the range to 512-byte units. Offset 700 with size 100 becomes 512 to 1024; the unit
    // is read into a bounce buffer and 100 bytes are copied out from position 188.
    uint64_t start = offset / 512 * 512;
    uint64_t end = (offset + size + 511) / 512 * 512;
    qkv_buf bounce;
    auto *dst = static_cast<uint8_t *>(buf);
    if (start != offset || end != offset + size) {
        bounce = qkv_alloc_pages(end - start + QKV_PAGE_SIZE);
        if (!bounce) {
            if (start != offset)
                qkv_print("%s, no mem for cpy read off_lba %d\n", __func__, (int)(start / 512));
            else
                qkv_print("%s, no mem for cpy read end_off %d\n", __func__, (int)(end / 512));
            return -1;
        }
        dst = bounce.get();
    }
    uint64_t total = end - start;
    uint64_t done = 0;
    while (done < total) {
        uint64_t boff = start + done;
        uint64_t idx = boff / QKV_LS_BYTES;
        uint64_t pos = boff % QKV_LS_BYTES;
        // A read is cut at each segment end because a block's neighbouring segments can lie
        // anywhere in the namespace.
        uint64_t chunk = std::min(total - done, QKV_LS_BYTES - pos);
        qkv_lsid *s = idx <= b->reserv_lsid ? qkv_seg(ns, b->bid_lsid[idx]) : nullptr;
        if (!s) {
            qkv_print("read error %d\n", -1);
            return -1;
        }
        uint64_t ns_off = (uint64_t(s->id) - 1) * QKV_LS_BYTES + pos;
        int64_t got;
        // pread64 is used only for a page-aligned destination; other addresses go through the
        // ioctl. The test is repeated for each chunk, as the address moves on with `done`.
        if ((reinterpret_cast<uintptr_t>(dst + done) & (QKV_PAGE_SIZE - 1)) == 0)
            got = pread64(ns->fd_r, dst + done, chunk, (off64_t)ns_off);
        else
            got = qkv_block_unaligned_mem_read(stream, dst + done, chunk, ns_off);
        if (got < 0) {
            qkv_print("read error %d\n", (int)got);
            return -1;
        }
        // A short read counts as a failure and is not continued.
        if ((uint64_t)got != chunk) {
            qkv_print("read error %d\n", (int)got);
            return -1;
        }
        done += chunk;
    }
    if (bounce)
        memcpy(buf, dst + (offset - start), size);
    return 0;
}

int qkv_block_read(uint32_t stream, uint32_t bid, uint64_t offset, void *buf, uint64_t size)
{
    qkv_ns *ns = qkv_nsid2ns(stream);
    qkv_bid *b = &ns->block_id[bid];
    if (qkv_ms_mode == 2 && !qkv_block_in_stream(stream, bid)) {
        qkv_print("%s, block %d doesn't belong to stream %d\n", __func__, bid, stream);
        return -1;
    }
    if (offset > ns->ncap * 512 || offset >= b->valid_off) {
        qkv_print("%s, WRONG OFFSET RANGE %lx, valid %lx\n", __func__, (unsigned long)offset,
                  (unsigned long)b->valid_off);
        return -1;
    }
    int rc = 0;
    if (size > b->valid_off - offset) {
        qkv_print("read range %lu + %lu exceeds valid data range %lu, cut the size\n", (unsigned long)offset,
                  (unsigned long)size, (unsigned long)b->valid_off);
        size = b->valid_off - offset;
        // A cut read still delivers the valid bytes but answers -1. With 10000 valid bytes, a read
        // of 2000 at offset 9000 fills 1000 bytes of the buffer and reports the cut.
        rc = -1;
    }
    // Bytes of the page being staged come from the staging buffer, also when
    // the read starts in an earlier page.
    uint64_t stage_start, staged;
    if (qkv_is_nvmbuf_read(stream, bid, b, &stage_start, &staged) && offset + size > stage_start) {
        // Suppose the staged page starts at 8192 with 1808 bytes. A read of 1000 at 8000 takes 808
        // bytes from the buffer, stored at position 192, and leaves size 192 for the namespace. A
        // read that starts in the staged page leaves size 0 and never touches the namespace.
        uint64_t from = std::max(offset, stage_start);
        uint64_t to = std::min(offset + size, stage_start + staged);
        if (to > from)
            memcpy(static_cast<uint8_t *>(buf) + (from - offset), qkv_stream_nvm(stream) + (from - stage_start),
                   to - from);
        size = from - offset;
        if (size == 0)
            return rc;
    }
    if (qkv_read_ns(stream, ns, b, offset, buf, size) < 0)
        return -1;
    return rc;
}

// ---- check tail, close, free ----

int qkv_check_tail(uint32_t stream, uint32_t bid, uint64_t *tail, uint64_t *room)
{
    qkv_ns *ns = qkv_nsid2ns(stream);
    qkv_bid *b = &ns->block_id[bid];
    if (b->cur_lsid == QKV_NONE) {
        qkv_print("bid %d is empty\n", bid);
        *tail = 0;
        *room = 0;
        return 0;
    }
    if (b->bid_lsid[b->cur_lsid] == 0) {
        qkv_print("ls 0");
        // The previous segment filled while none was vacant; this tries once more. If it fails
        // again, the tail is still correct, as the missing segment counts as page 0.
        if (qkv_lsid *s = qkv_get_lsid(ns))
            b->bid_lsid[b->cur_lsid] = s->id;
    }
    if (b->cur_lsid == b->reserv_lsid) {
        qkv_print("Block is full in checking tail. Bsz %d\n", b->size);
        *tail = uint64_t(b->size / QKV_LS_PAGES * QKV_LS_PAGES) * QKV_PAGE_SIZE;
        *room = 0;
        return 0;
    }
    qkv_lsid *s = qkv_seg(ns, b->bid_lsid[b->cur_lsid]);
    uint64_t p = s ? s->cur_lba : 0;
    // Staged bytes belong to the stream's current block, so they count in the tail of that block
    // and of no other.
    uint64_t n = qkv_get_stream_cbid(stream) == bid ? qkv_get_stream_nvm_cnt(stream) : 0;
    *tail = (p + uint64_t(b->cur_lsid) * QKV_LS_PAGES) * QKV_PAGE_SIZE + n;
    *room = (uint64_t(b->reserv_lsid - b->cur_lsid) * QKV_LS_PAGES - p) * QKV_PAGE_SIZE - n;
    return 0;
}

int qkv_block_close(uint32_t stream, uint32_t bid)
{
    qkv_ns *ns = qkv_nsid2ns(stream);
    qkv_bid *b = &ns->block_id[bid];
    if (b->cur_lsid == b->reserv_lsid) {
        qkv_print("Current block is full. Don't need to close.");
        return 0;
    }
    uint16_t cb = qkv_get_stream_cbid(stream);
    if (cb != bid || b->cur_lsid == QKV_NONE) {
        qkv_print("%s, Block %d, doesn't belong to stream %d, scbid %d\n", __func__, bid, stream, cb);
        return -1;
    }
    qkv_buf zeros = qkv_alloc_pages(QKV_LS_BYTES);
    if (!zeros)
        return -1;
    // Tells the append path to leave valid_off alone while the zeros go in.
    b->closing = 1;
    // The rest of the current segment, then every further data segment; the
    // last fill ends in the block-full step. A fill or record that fails makes
    // the close fail.
    qkv_lsid *s = qkv_seg(ns, b->bid_lsid[b->cur_lsid]);
    uint64_t p = s ? s->cur_lba : 0;
    // Staged bytes already occupy part of the append page, so they are left out of the fill. The
    // first zeros complete that page, which moves the staged tail into the namespace.
    uint64_t fill = (QKV_LS_PAGES - p) * QKV_PAGE_SIZE - qkv_get_stream_nvm_cnt(stream);
    int rc = qkv_block_append(stream, bid, 0, zeros.get(), fill);
    while (rc == 0 && b->cur_lsid < b->reserv_lsid)
        rc = qkv_block_append(stream, bid, 0, zeros.get(), QKV_LS_BYTES);
    b->closing = 0;
    return rc < 0 ? -1 : 0;
}

static void qkv_trim(uint32_t stream, qkv_ns *ns, qkv_bid *b, uint16_t bid)
{
    for (uint32_t i = 0; i <= b->reserv_lsid && i < b->bid_lsid.size(); i++) {
        uint32_t id = b->bid_lsid[i];
        if (id == 0)
            continue;  // no segment was taken for this entry
        qkv_lsid *s = qkv_seg(ns, id);
        if (!s || s->id == QKV_LSID_UNKNOWN) {
            qkv_print("trim invalid lsid bid_lsid %d, ls %lu, bid %d cur_lsid %d, reserv_lsid %d\n", id,
                      (unsigned long)i, bid, b->cur_lsid, b->reserv_lsid);
            continue;
        }
        // The discard comes before the segment is given back; the other way round it could wipe
        // data a new owner had already written.
        if (qkv_discard(ns->fd_w, (uint64_t(id) - 1) * QKV_LS_BYTES, QKV_LS_BYTES) < 0)
            qkv_print("trim ls %d failed\n", id);
        qkv_put_lsid(ns, id);
    }
}

int qkv_block_free(uint32_t stream, uint32_t bid, int blind)
{
    qkv_ns *ns = qkv_nsid2ns(stream);
    qkv_bid *b = &ns->block_id[bid];
    // An open block must be closed first, which brings cur_lsid up to reserv_lsid.
    if (b->cur_lsid != b->reserv_lsid) {
        qkv_print("bid %d isn't full %d <--> %d. cannot free\n", bid, b->cur_lsid, b->reserv_lsid);
        return -1;
    }
    // `blind` skips only the test that the block belongs to this stream; the other tests still
    // apply.
    if (qkv_ms_mode == 2 && !blind && !qkv_block_in_stream(stream, bid)) {
        qkv_print("%s, block %d doesn't belong to stream %d\n", __func__, bid, stream);
        return -1;
    }
    if (b->id != bid) {
        qkv_print("Block map corrupted");
        return -1;
    }
    if (qkv_ioctl_unlink(qkv_stream_wfd(stream), stream, bid, qkv_ms_mode) < 0)
        qkv_print("unlink block IOCTL failed");
    else if (qkv_ms_mode == 2)
        qkv_stream_remove_bid(stream, bid);
    qkv_trim(stream, ns, b, bid);
    // A freed block is no stream's current block: nothing may be written for
    // it at exit.
    if (qkv_get_stream_cbid(stream) == bid)
        qkv_set_stream_cbid(stream, QKV_NONE);
    // This puts the id on the vacant list, so it comes after the trim, which still needs the
    // segment list, and after the stream has let go of the block.
    qkv_vacate(ns, b, bid);
    ns->block_allocated--;
    return 0;
}

// ---- stream bookkeeping ----

int qkv_stream_record_bid(uint32_t stream, uint16_t bid)
{
    if (qkv_ms_mode != 2)
        return 0;
    qkv_stream *st = &ns_arr[0].stream[stream];
    // Takes the first free slot, so the order of the list says nothing about the age of the
    // blocks. It fails only when no slot is free, and qkv_block_alloc then undoes its allocation.
    for (uint16_t &slot : st->stream_bids) {
        if (slot == QKV_NONE) {
            slot = bid;
            st->bid_idx++;
            return 0;
        }
    }
    qkv_print("%s, Should not happen, cannot record bid %d\n", __func__, bid);
    return -1;
}

int qkv_stream_remove_bid(uint32_t stream, uint16_t bid)
{
    if (qkv_ms_mode != 2)
        return 0;
    qkv_stream *st = &ns_arr[0].stream[stream];
    bool found = false;
    for (uint16_t &slot : st->stream_bids) {
        if (slot == bid) {
            slot = QKV_NONE;
            st->bid_idx--;
            found = true;
        }
    }
    if (!found) {
        qkv_print("%s, block %d is not in stream %d\n", __func__, bid, stream);
        return -1;
    }
    return 0;
}

bool qkv_block_in_stream(uint32_t stream, uint16_t bid)
{
    if (qkv_ms_mode != 2)
        return true;
    const qkv_stream *st = &ns_arr[0].stream[stream];
    return std::find(std::begin(st->stream_bids), std::end(st->stream_bids), bid) != std::end(st->stream_bids);
}

// Searches the streams in order and answers the first that lists the block. Outside mode 2 no
// lists are kept and the answer is 0.
int qkv_stream_id_for_block(uint16_t bid)
{
    if (qkv_ms_mode != 2)
        return 0;
    for (uint32_t s = 0; s < QKV_STREAM_MAX; s++)
        if (qkv_block_in_stream(s, bid))
            return (int)s;
    qkv_print("%s, block %d doesn't belong to any stream\n", __func__, bid);
    return -1;
}

int qkv_record_stream(uint32_t stream)
{
    if (qkv_ioctl_record_stream(ns_arr[0].fd_w, stream) < 0) {
        qkv_print("%s, record stream %d ioctl failed\n", __func__, stream);
        return -1;
    }
    return 0;
}

// ---- exit ----

int qkv_do_exit_one(uint32_t stream)
{
    if (stream >= QKV_STREAM_MAX || !qkv_stream_nvm(stream))
        return 0;  // not set up in this process
    uint16_t cb = qkv_get_stream_cbid(stream);
    if (cb == QKV_NONE)
        return 0;
    qkv_ns *ns = qkv_nsid2ns(stream);
    if (cb >= ns->block_id.size())
        return 0;
    qkv_bid *b = &ns->block_id[cb];
    if (b->cur_lsid == QKV_NONE)
        return 0;
    if (b->cur_lsid == b->reserv_lsid) {
        qkv_print("Current block is full. Don't need to seal.");
        return 0;
    }
    // Room for this record and for the final one the block writes when it fills.
    if (b->padding_cnt < 2 * QKV_RECORD_PAGES) {
        qkv_print("%s, no room left for a shutdown record of block %d\n", __func__, cb);
        return 0;
    }
    if (qkv_set_last_ls(b->last_lsid, stream, 0) < 0)
        return 0;
    qkv_lsid *cur = qkv_seg(ns, b->bid_lsid[b->cur_lsid]);
    qkv_store_recover_info(stream, b, cur, qkv_page_off(b->last_lsid, b->recover_lba), 0);
    // The next record must land behind this one, so the record position, the padding left and the
    // segment's append page all move by the same number of pages. The final record and its padding
    // then still end on the block's last page.
    b->recover_lba += QKV_RECORD_PAGES;
    b->padding_cnt -= QKV_RECORD_PAGES;
    b->llsid->cur_lba = b->recover_lba;
    return 0;
}

int qkv_release(uint32_t stream)
{
    if (stream >= QKV_NS_MAX)
        return 0;
    // In mode 2 every stream leads to the same namespace, so releasing one of them releases it for
    // all.
    qkv_ns *ns = qkv_nsid2ns(stream);
    if (ns->fd_w >= 0)
        close(ns->fd_w);
    if (ns->fd_r >= 0)
        close(ns->fd_r);
    // The record owns its lists, arrays and staging buffers.
    std::destroy_at(ns);
    // Rebuilds the entry in place, since it is an array element and must stay a live object. Its
    // mutexes are destroyed with it, so no thread may be using the namespace at this point.
    std::construct_at(ns);
    return 0;
}

int qkv_get_pba(uint32_t memid, uint32_t point)
{
    uint32_t page = 0;
    if (qkv_ioctl_get_lba(ns_arr[0].fd_r, memid, point, &page) < 0) {
        qkv_print("get lba%d ioctl failed\n", point);
        return -1;
    }
    return 0;
}
