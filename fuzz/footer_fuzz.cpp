// Fuzz target of the load of a user block's footer and offset table: the
// input's first 4 KiB is the footer page as read, the rest the offset table's
// units in order (what the input leaves out reads as erased, all ones). The
// footer and the table go through the checks the read makes; a table the
// checks take must name only places inside its logs, in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "blk_meta.h"
#include "fuzz_seed.h"

namespace {

// The footer of a sealed block of 40 write units, a run beginning in every
// fourth, as the flusher writes it.
std::vector<xt_u8> seed()
{
    std::vector<xt_u8> s(BLK_META_UNIT, 0);
    auto *f = reinterpret_cast<qlm_footer_t *>(s.data());
    f->id = L2P_MEM_ID_FOOTER;
    f->total_b2n = 40;
    f->mlog_sz = 10 * sizeof(mlog_entry);
    f->clen_sz = 10 * 8;
    f->mlog_b2n_cnt = 40;
    f->mlog_start = 0x1234000;
    f->seq_id = 7;
    std::vector<mlog_cl_offset> off(BLK_META_UNIT / sizeof(mlog_cl_offset), {MLOG_NO_OFFSET, MLOG_NO_OFFSET});
    for (xt_u32 k = 0; k < 10; k++) off[4 * k] = {k * (xt_u32)sizeof(mlog_entry), k * 8};
    const auto *b = reinterpret_cast<const xt_u8 *>(off.data());
    s.insert(s.end(), b, b + off.size() * sizeof(mlog_cl_offset));
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // QLM_FUZZ_SEED=FILE writes the seed input (a sound footer) and ends.
    fuzz_write_seed_if_asked([] { return seed(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qlm_footer_page page{};
    memcpy(&page, data, size < sizeof(page) ? size : sizeof(page));
    const xt_u8 *table = size > sizeof(page) ? data + sizeof(page) : nullptr;
    const size_t table_bytes = table ? size - sizeof(page) : 0;
    const char *why = nullptr;
    if (fm_check_footer(&page.f, &why) != NO_ERROR) {
        if (!why) std::abort();   // a refusal says why
        return 0;
    }
    // What the read takes into the buffers: whole units, one buffer for
    // every FOOTER_BUF_ENTRIES entries.
    fm_footer_read r{};
    memcpy(&r.hdr, &page.f, 52);
    const xt_u32 total = page.f.total_b2n;
    r.nbuf = total ? (total - 1) / FOOTER_BUF_ENTRIES + 1 : 0;
    if (r.nbuf > sizeof(r.buf) / sizeof(r.buf[0])) std::abort();   // the footer check keeps it inside
    std::vector<std::vector<xt_u8>> bufs(r.nbuf);
    size_t at = 0;
    for (xt_u32 k = 0; k < r.nbuf; k++) {
        const xt_u32 entries = k + 1 < r.nbuf ? FOOTER_BUF_ENTRIES : total - k * FOOTER_BUF_ENTRIES;
        bufs[k].assign((size_t)blk_meta_units((xt_u64)entries * 8) * BLK_META_UNIT, 0xFF);
        const size_t n = at < table_bytes ? (table_bytes - at < bufs[k].size() ? table_bytes - at : bufs[k].size()) : 0;
        if (n) memcpy(bufs[k].data(), table + at, n);
        at += bufs[k].size();
        r.buf[k] = reinterpret_cast<mlog_cl_offset *>(bufs[k].data());
    }
    if (fm_check_offset_table(&r, &why) != NO_ERROR) {
        if (!why) std::abort();
        return 0;
    }
    // Accepted: every place named lies inside its log, in order.
    xt_u32 seen = 0;
    xt_u64 prev = 0;
    for (xt_u32 k = 0; k < r.nbuf; k++) {
        const xt_u32 entries = k + 1 < r.nbuf ? FOOTER_BUF_ENTRIES : total - k * FOOTER_BUF_ENTRIES;
        for (xt_u32 i = 0; i < entries; i++) {
            const mlog_cl_offset &e = r.buf[k][i];
            if (e.ml_offset == MLOG_NO_OFFSET) continue;
            if (e.ml_offset + sizeof(mlog_entry) > page.f.mlog_sz || e.cl_offset >= page.f.clen_sz) std::abort();
            if (seen++ && e.ml_offset <= prev) std::abort();
            prev = e.ml_offset;
        }
    }
    return 0;
}
