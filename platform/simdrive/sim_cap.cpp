// The capacitor's records in the image. Every record is made whole before
// its sequence number is set and loses its number first, so a process that
// dies at any instant leaves each record either whole or free.
#include "sim_cap.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Keeps die pages and partial parity in the image's capacitor section, with a record's leading
// sequence number as its commit mark: zero means free, anything else means that page and body are
// complete. Writers fill the page, copy the body with number zero and store the real number last;
// readers load the number before they use the rest. The header's live flag does the same for the
// section as a whole. sim_cap_units turns the records in use into the ordered list of units to
// save.
xt_u64 *seq_of(sim_cap_rec *r) { return reinterpret_cast<xt_u64 *>(r); }
// The cast relies on the number being the first member of the record. Acquire pairs with the
// release in seq_store, so whoever sees a number also sees the body and page written before it.
xt_u64 seq_load(const sim_cap_rec *r) {
    return __atomic_load_n(reinterpret_cast<const xt_u64 *>(r), __ATOMIC_ACQUIRE);
}
void seq_store(sim_cap_rec *r, xt_u64 v) { __atomic_store_n(seq_of(r), v, __ATOMIC_RELEASE); }

size_t die_page_bytes(const sim_image *img) {
    return static_cast<size_t>(img->geo.num_planes) * img->geo.plane_page_bytes;
}

// Clears only the numbers; bodies and pages keep their old bytes, which no longer count.
void drop_all(sim_cap_header *c) {
    for (auto &r : c->data) seq_store(&r, 0);
    for (auto &s : c->parity)
        for (auto &r : s) seq_store(&r, 0);
}

}  // namespace

void sim_cap_power_on(sim_image *img) {
    sim_cap_header *c = img->cap;
    if (!c) return;
    drop_all(c);
    c->cap_threshold = 0;
    c->recover = 0;
    for (auto &b : c->backup) b[0] = b[1] = SIM_PF_UNARMED;
    // Recorded so that sim_cap_live can turn down a section laid out for another die page size.
    c->die_page_bytes = static_cast<xt_u32>(die_page_bytes(img));
    std::memcpy(c->magic, SIM_CAP_MAGIC, sizeof c->magic);
    // Set last, so a section that was not live stays so if the process dies during the setup.
    __atomic_store_n(&c->live, 1u, __ATOMIC_RELEASE);
}

void sim_cap_power_off(sim_image *img) {
    sim_cap_header *c = img->cap;
    if (!c) return;
    // Cleared before the records, so a death between the two steps leaves nothing that
    // sim_cap_live would accept.
    __atomic_store_n(&c->live, 0u, __ATOMIC_RELEASE);
    drop_all(c);
}

bool sim_cap_live(const sim_image *img) {
    const sim_cap_header *c = img->cap;
    return c && std::memcmp(c->magic, SIM_CAP_MAGIC, sizeof c->magic) == 0 && c->live == 1 &&
           c->die_page_bytes == die_page_bytes(img);
}

void sim_cap_drop_buffers(sim_image *img) {
    if (img->cap) drop_all(img->cap);
}

// Takes the lowest free slot. A record numbered 0 is refused, since its slot would still look
// free. The slot is claimed only by the final store, so calls must not overlap.
int sim_cap_data_open(sim_image *img, const sim_cap_rec &rec) {
    sim_cap_header *c = img->cap;
    if (!c || !rec.seq) return -1;
    for (xt_u32 i = 0; i < SIM_CAP_DATA_SLOTS; ++i) {
        sim_cap_rec *r = &c->data[i];
        if (seq_load(r)) continue;
        // Wipes what an earlier page left in the slot while the record still counts as free.
        std::memset(sim_image_cap_data(img, i), 0, die_page_bytes(img));
        sim_cap_rec body = rec;
        body.seq = 0;
        std::memcpy(r, &body, sizeof body);
        seq_store(r, rec.seq);
        return static_cast<int>(i);
    }
    return -1;
}

xt_u8 *sim_cap_data_page(sim_image *img, int slot) {
    return img->cap && slot >= 0 ? sim_image_cap_data(img, static_cast<xt_u32>(slot)) : nullptr;
}

void sim_cap_data_close(sim_image *img, int slot) {
    if (img->cap && slot >= 0 && static_cast<xt_u32>(slot) < SIM_CAP_DATA_SLOTS) seq_store(&img->cap->data[slot], 0);
}

void sim_cap_parity(sim_image *img, xt_u32 stream, const sim_cap_rec *recs, xt_u32 n, const xt_u8 *data) {
    sim_cap_header *c = img->cap;
    if (!c || stream >= SIM_CAP_STREAMS) return;
    n = std::min(n, SIM_CAP_PARITY_PAGES);
    // Every old page is dropped before the first new one is copied, so a death midway leaves no
    // mix of old and new parity. With n = 0 this is all that happens.
    for (auto &r : c->parity[stream]) seq_store(&r, 0);
    const size_t dpb = die_page_bytes(img);
    for (xt_u32 k = 0; k < n; ++k) {
        std::memcpy(sim_image_cap_parity(img, stream, k), data + k * dpb, dpb);
        sim_cap_rec body = recs[k];
        body.seq = 0;
        std::memcpy(&c->parity[stream][k], &body, sizeof body);
        // Just an in-use mark: parity pages are ordered by k, not by number.
        seq_store(&c->parity[stream][k], 1);
    }
}

void sim_cap_threshold(sim_image *img, xt_u32 threshold) {
    if (img->cap) img->cap->cap_threshold = threshold;
}

xt_u32 sim_cap_units(sim_image *img, sim_pf_unit *out, xt_u32 max) {
    sim_cap_header *c = img->cap;
    if (!c) return 0;
    std::vector<xt_u32> used;
    for (xt_u32 i = 0; i < SIM_CAP_DATA_SLOTS; ++i)
        if (seq_load(&c->data[i]) && c->data[i].stream_id < SIM_CAP_STREAMS) used.push_back(i);
    // Orders by stream, then by sequence number; the page decides between records that share a
    // number.
    std::sort(used.begin(), used.end(), [c](xt_u32 a, xt_u32 b) {
        const sim_cap_rec &x = c->data[a], &y = c->data[b];
        if (x.stream_id != y.stream_id) return x.stream_id < y.stream_id;
        if (x.seq != y.seq) return x.seq < y.seq;
        return x.page < y.page;
    });
    xt_u32 n = 0;
    auto put = [&](const sim_cap_rec &r, const xt_u8 *data) {
        // Units beyond max are dropped silently, which cuts off the highest streams first.
        if (n >= max) return;
        sim_pf_unit &o = out[n++];
        o.orig_pba_hw = r.orig_pba_hw;
        o.bd_pl_mask = r.bd_pl_mask;
        o.pe_cnt = r.pe_cnt;
        o.stream_id = r.stream_id;
        o.abort_raid_cmd = r.abort_raid_cmd;
        o.abort_flush = 0;
        o.data = data;
    };
    // Runs on across streams because used is sorted: with data of streams 0, 0 and 2, stream 0
    // takes two, stream 1 none and stream 2 the third, each followed by its own parity.
    size_t next = 0;
    for (xt_u32 s = 0; s < SIM_CAP_STREAMS; ++s) {
        for (; next < used.size() && c->data[used[next]].stream_id == s; ++next)
            put(c->data[used[next]], sim_image_cap_data(img, used[next]));
        for (xt_u32 k = 0; k < SIM_CAP_PARITY_PAGES; ++k)
            if (seq_load(&c->parity[s][k])) put(c->parity[s][k], sim_image_cap_parity(img, s, k));
    }
    return n;
}
