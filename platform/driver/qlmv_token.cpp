// Data tokens: the driver's description of the host pages of one command.
// A token is an address in a range no host memory can occupy (the upper,
// kernel half of the address space), so a token handed where a buffer was
// expected faults at once instead of touching memory; page i of a token is
// named by token + i x 4096. The driver resolves tokens when it submits a
// command and when a completion asks for the buffer of a part.
#include <cerrno>

#include "qlm_linux_funcs.h"
#include "qlmv_internal.h"

namespace {

// Token addresses: drive i owns [kTokenBase + i x 2^40, + 2^40), one 1 MiB
// span (room for 64 pages of 4 KiB) per token.
constexpr uintptr_t kTokenBase = 0xFFFF800000000000ULL;
constexpr unsigned kDriveShift = 40;
constexpr unsigned kSpanShift = 20;
constexpr xt_u32 kSpansPerDrive = 1u << (kDriveShift - kSpanShift);
constexpr xt_u32 kMaxPages = 64;
constexpr xt_u32 kMaxChunks = 68;
constexpr xt_u16 kUnused = 0xFFFF;

uintptr_t region_of(const qlmv_drive *d) { return kTokenBase + (static_cast<uintptr_t>(d->index) << kDriveShift); }

// The shard of the token whose span holds `a`, and that token's base
// address (a token's pages lie within its span); null for an address
// outside the drive's tokens.
qlmv_drive::token_shard *shard_of(qlmv_drive *d, uintptr_t a, uintptr_t *base)
{
    const uintptr_t region = region_of(d);
    if (a < region || a - region >= (static_cast<uintptr_t>(1) << kDriveShift))
        return nullptr;
    const uintptr_t span = (a - region) >> kSpanShift;
    *base = region + (span << kSpanShift);
    return &d->tok_shards[span % qlmv_drive::kTokenShards];
}

using token_map = std::unordered_map<uintptr_t, qlmv_token_rec>;

// Entries of freed tokens, kept by the thread that freed them for its next
// tokens: every command makes one, and an entry reused keeps its node and
// the capacity of its vectors, so a token costs no allocation once the
// thread has made a few. At most kSpareNodes are kept.
constexpr size_t kSpareNodes = 64;
struct spare_nodes {
    token_map::node_type at[kSpareNodes];
    size_t n = 0;
};
spare_nodes &spares()
{
    thread_local spare_nodes s;
    return s;
}

// A map entry made ready outside any shard lock: the shard's hold is then
// the link alone, not the allocation (every command makes a token, on every
// submitting thread side by side). A new entry comes from the thread's own
// scratch map, which keeps its buckets, so it costs one node.
token_map::node_type token_node(void *const *pages, xt_u32 n, bool split, const xt_u32 *lens)
{
    spare_nodes &sp = spares();
    if (!sp.n) {
        thread_local token_map scratch;
        return scratch.extract(scratch.emplace(0, qlmv_token_rec{split, std::vector<void *>(pages, pages + n),
                                                                 lens ? std::vector<xt_u32>(lens, lens + n)
                                                                      : std::vector<xt_u32>{}})
                                   .first);
    }
    token_map::node_type nd = std::move(sp.at[--sp.n]);
    qlmv_token_rec &r = nd.mapped();
    r.split = split;
    r.pages.assign(pages, pages + n);
    if (lens)
        r.lens.assign(lens, lens + n);
    else
        r.lens.clear();
    return nd;
}

// An entry taken out of its shard, outside the shard's lock: kept for the
// thread's next token, or freed.
void drop_node(token_map::node_type nd)
{
    spare_nodes &sp = spares();
    if (!nd.empty() && sp.n < kSpareNodes)
        sp.at[sp.n++] = std::move(nd);
}

// The shard a token is made in: the calling CPU's (threads on different
// CPUs never share one; a thread that moves on meanwhile only makes its
// token in the shard it was on).
xt_u32 own_shard() { return static_cast<xt_u32>(qlm_get_cpuid()) % qlmv_drive::kTokenShards; }

constexpr xt_u32 kSpansPerShard = kSpansPerDrive / qlmv_drive::kTokenShards;

// A token of pages[0..n) (with the bytes of each when `lens` is given).
void *new_token(qlmv_drive *d, void *const *pages, xt_u32 n_pages, bool split, const xt_u32 *lens = nullptr)
{
    token_map::node_type n = token_node(pages, n_pages, split, lens);
    const xt_u32 k = own_shard();
    qlmv_drive::token_shard &sh = d->tok_shards[k];
    std::lock_guard<std::mutex> g(sh.lock);
    // A span still in use after the shard's count wraps is skipped; a shard
    // whose every span is in use makes no token.
    for (xt_u32 tries = 0; tries < kSpansPerShard; tries++) {
        const xt_u32 span = (sh.next++ % kSpansPerShard) * qlmv_drive::kTokenShards + k;
        const uintptr_t t = region_of(d) + (static_cast<uintptr_t>(span) << kSpanShift);
        n.key() = t;
        token_map::insert_return_type r = sh.tokens.insert(std::move(n));
        if (r.inserted)
            return reinterpret_cast<void *>(t);
        n = std::move(r.node);   // handed back for the next span
    }
    drop_node(std::move(n));
    return nullptr;
}

}  // namespace

bool qlmv_is_token(const void *addr) { return reinterpret_cast<uintptr_t>(addr) >= kTokenBase; }

void *qlmv_token_create(qlmv_drive *d, void *const *pages, xt_u32 n)
{
    if (!d || !pages || n == 0 || n > kMaxPages)
        return nullptr;
    for (xt_u32 i = 0; i < n; ++i)
        if (!pages[i])
            return nullptr;
    return new_token(d, pages, n, false);
}

int qlmv_token_free(qlmv_drive *d, void *token)
{
    if (!d)
        return -EINVAL;
    uintptr_t base = 0;
    qlmv_drive::token_shard *sh = shard_of(d, reinterpret_cast<uintptr_t>(token), &base);
    if (!sh || base != reinterpret_cast<uintptr_t>(token))
        return -EINVAL;
    token_map::node_type n;
    {
        std::lock_guard<std::mutex> g(sh->lock);
        n = sh->tokens.extract(base);
    }
    const bool found = !n.empty();
    drop_node(std::move(n));   // outside the lock
    return found ? 0 : -EINVAL;
}

int qlmv_token_pages(qlmv_drive *d, const void *token, qlmv_sg_list *sg)
{
    uintptr_t base = 0;
    qlmv_drive::token_shard *sh = shard_of(d, reinterpret_cast<uintptr_t>(token), &base);
    if (!sh || base != reinterpret_cast<uintptr_t>(token))
        return -EINVAL;
    std::lock_guard<std::mutex> g(sh->lock);
    auto it = sh->tokens.find(base);
    if (it == sh->tokens.end())
        return -EINVAL;
    sg->clear();
    const qlmv_token_rec &r = it->second;
    for (size_t i = 0; i < r.pages.size(); i++)
        if (!sg->push_back({r.pages[i], r.lens.empty() ? QLM_PAGE_SIZE : r.lens[i]}))
            return -EINVAL;
    return 0;
}

int qlmv_token_chunk(qlmv_drive *d, const void *addr, xt_u32 bytes, simdrive_sg *sg)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    uintptr_t base = 0;
    qlmv_drive::token_shard *sh = shard_of(d, a, &base);
    if (!sh)
        return -EINVAL;
    std::lock_guard<std::mutex> g(sh->lock);
    auto it = sh->tokens.find(base);
    if (it == sh->tokens.end())
        return -EINVAL;
    const qlmv_token_rec &r = it->second;
    const uintptr_t off = a - base;
    const size_t i = off / QLM_PAGE_SIZE;
    if (r.lens.empty() || off % QLM_PAGE_SIZE || i >= r.pages.size() || bytes > r.lens[i])
        return -EINVAL;
    *sg = {r.pages[i], bytes};
    return 0;
}

int qlm_user_set_pagelist(handle h, void **list, void **host_addr, xt_u32 count, xt_u32 mode, xt_u32)
{
    qlmv_use d(h);
    if (!d)
        return -ENODEV;
    // A chunk list serves a write of up to 68 chunks (their slots fit a span).
    if (!list || !host_addr || count == 0 || count > (mode == 2 ? kMaxChunks : kMaxPages) || (mode != 1 && mode != 2))
        return -EINVAL;
    std::vector<void *> at(list, list + count);
    std::vector<xt_u32> lens;
    for (xt_u32 i = 0; i < count; i++) {
        if (!list[i])
            return -EINVAL;
        if (mode == 2) {
            // Chunk i spans up to where the next begins; the end address
            // follows the last chunk.
            const auto b = reinterpret_cast<uintptr_t>(list[i]), e = reinterpret_cast<uintptr_t>(list[i + 1]);
            if (e <= b || e - b > 2 * QLM_PAGE_SIZE)
                return -EINVAL;
            lens.push_back(static_cast<xt_u32>(e - b));
        }
    }
    // Owned by the token until qlm_split_token_release.
    *host_addr = new_token(d.get(), at.data(), count, true, mode == 2 ? lens.data() : nullptr);
    return 0;
}

void qlmv_token_drop_all(qlmv_drive *d)
{
    for (auto &sh : d->tok_shards) {
        std::lock_guard<std::mutex> g(sh.lock);
        sh.tokens.clear();
        sh.next = 0;
    }
}

int qlm_split_token(handle h, void *token, const xt_u16 *list, xt_u32 n, xt_u64 *lp_bitmap, void *prd_buff,
                    void **new_tok)
{
    qlmv_use d(h);
    if (!d)
        return -ENODEV;
    if (!list || !lp_bitmap || !new_tok || n == 0 || n > kMaxPages)
        return -EINVAL;
    uintptr_t base = 0;
    qlmv_drive::token_shard *sh = shard_of(d.get(), reinterpret_cast<uintptr_t>(token), &base);
    if (!sh || base != reinterpret_cast<uintptr_t>(token))
        return -EINVAL;
    std::vector<void *> pages;
    std::vector<xt_u32> lens;
    {
        std::lock_guard<std::mutex> g(sh->lock);
        auto it = sh->tokens.find(base);
        if (it == sh->tokens.end())
            return -EINVAL;
        const std::vector<void *> &from = it->second.pages;
        const std::vector<xt_u32> &from_lens = it->second.lens;
        for (xt_u32 i = 0; i < n && list[i] != kUnused; ++i) {
            if (list[i] >= from.size())
                return -EINVAL;
            pages.push_back(from[list[i]]);
            if (!from_lens.empty())
                lens.push_back(from_lens[list[i]]);
        }
    }
    if (pages.empty())
        return -EINVAL;
    // The new token's chunks are its own pages 0..k-1.
    *lp_bitmap = pages.size() == 64 ? ~0ULL : (1ULL << pages.size()) - 1;
    *new_tok = new_token(d.get(), pages.data(), static_cast<xt_u32>(pages.size()), true,
                         lens.empty() ? nullptr : lens.data());
    return 0;
}

int qlm_split_token_release(handle h, void *token, xt_u32 *count)
{
    if (count)
        *count = 0;   // a split token holds no buffers of its own
    qlmv_use d(h);
    if (!d)
        return -ENODEV;
    uintptr_t base = 0;
    qlmv_drive::token_shard *sh = shard_of(d.get(), reinterpret_cast<uintptr_t>(token), &base);
    if (!sh || base != reinterpret_cast<uintptr_t>(token))
        return -EINVAL;
    std::lock_guard<std::mutex> g(sh->lock);
    auto it = sh->tokens.find(base);
    if (it == sh->tokens.end() || !it->second.split)
        return -EINVAL;
    sh->tokens.erase(it);
    return 0;
}

void *qlmv_get_addr_from_token(handle h, void *addr)
{
    qlmv_use d(h);
    if (!d)
        return nullptr;
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    uintptr_t base = 0;
    qlmv_drive::token_shard *sh = shard_of(d.get(), a, &base);
    if (!sh)
        return nullptr;
    std::lock_guard<std::mutex> g(sh->lock);
    auto it = sh->tokens.find(base);
    if (it == sh->tokens.end())
        return nullptr;
    const uintptr_t off = a - base;
    if (off >= it->second.pages.size() * QLM_PAGE_SIZE)
        return nullptr;
    return static_cast<xt_u8 *>(it->second.pages[off / QLM_PAGE_SIZE]) + off % QLM_PAGE_SIZE;
}
