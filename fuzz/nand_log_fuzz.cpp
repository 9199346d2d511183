// Fuzz target of the parse of a NAND-log page read back for a support dump:
// the input is the page as read. Every record handed out lies inside the
// page (its header and its text), the records follow each other without a
// gap or an overlap, and the count answered is the number handed out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_seed.h"
#include "qlm_nand_log.h"

namespace {

struct walk {
    const xt_u8 *page = nullptr;
    size_t len = 0;
    size_t next = 0;      // where the next record must start
    xt_u32 records = 0;
    xt_u32 sum = 0;       // every text byte is read
};

void take(void *arg, const msg_info *h, const char *text)
{
    auto *w = static_cast<walk *>(arg);
    const auto *t = reinterpret_cast<const xt_u8 *>(text);
    if (t != w->page + w->next + sizeof(msg_info)) std::abort();   // records back to back
    if (h->len < sizeof(msg_info) || h->len % 8 || w->next + h->len > w->len) std::abort();
    if ((size_t)h->text_len + sizeof(msg_info) > h->len) std::abort();
    for (xt_u32 i = 0; i < h->text_len; i++) w->sum += t[i];
    w->next += h->len;
    w->records++;
}

// Three records as the log writes them, then the erased rest of the page.
std::vector<xt_u8> seed()
{
    std::vector<xt_u8> s(512, 0);
    size_t off = 0;
    for (const char *text : {"first line", "a longer second line of the log", ""}) {
        msg_info h{};
        h.ts_nsec = 1000 + off;
        h.text_len = (xt_u16)strlen(text);
        h.len = (xt_u16)nand_log_record_size(h.text_len);
        h.flags = 2;
        h.severity = 3;
        memcpy(&s[off], &h, sizeof h);
        memcpy(&s[off + sizeof h], text, h.text_len);
        off += h.len;
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // QLM_FUZZ_SEED=FILE writes the seed input (a page of three records) and ends.
    fuzz_write_seed_if_asked([] { return seed(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly the page: a read past it is caught.
    std::vector<xt_u8> page(data, data + size);
    walk w;
    w.page = page.data();
    w.len = size;
    const xt_u32 n = nand_log_parse_page(page.data(), (xt_u32)size, take, &w);
    if (n != w.records) std::abort();
    // Without a callback the count is the same.
    if (nand_log_parse_page(page.data(), (xt_u32)size, nullptr, nullptr) != n) std::abort();
    return 0;
}
