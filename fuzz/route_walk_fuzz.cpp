// Fuzz target of the walk that reads the routing leaves back at a start
// after an orderly stop: the drive saved its leaves (ROUTE pages and the
// TAIL page in the system band), and the input is the routing tail as its
// TAIL page held it (what the input leaves out reads as zeros). The walk
// reads the ROUTE pages the tail describes from the drive's media. Whatever
// the tail says, the walk must end, leave the drive running (a tail that
// names places outside the system band is refused, never asserted on) and
// give only slots the save wrote, each naming a place inside the drive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "drive_rig.h"
#include "fm_save.h"
#include "mem_id_mgr.h"

namespace {

using slot_key = std::tuple<xt_u32, xt_u32, xt_u32>;
using slots = std::map<slot_key, xt_u64>;

struct saved {
    drive_rig::rig r;
    routing_tail tail{};
    slots want;
};

void collect(fm_route_sink *sink, xt_u32 zone, xt_u32 loc, xt_u32 slot, xt_u64 value)
{
    (*static_cast<slots *>(sink->arg))[{zone, loc, slot}] = value;
}

// The drive, its leaves saved as an orderly stop saves them, the tail read
// back and the slots a walk of the whole save gives.
saved &drive()
{
    static saved *s = [] {
        auto *v = new saved;
        qlm_mul_drv *d = v->r.d();
        if (mpage_stop(d) != NO_ERROR) v->r.fail("map-page stop");
        if (flush_routing_leaves(d, 0) != NO_ERROR) v->r.fail("routing save");
        const master_map_t *m = d->gmap.pmaster;
        const xt_u64 at = m ? ((xt_u64)m->tail_pba_high_4B << 32 | m->tail_pba_low_4B) : 0;
        if (fm_read_tail(d, at, &v->tail) != NO_ERROR) v->r.fail("tail read");
        v->tail.tail_pba = at;
        fm_route_sink sink{collect, &v->want};
        if (recover_routing_leaves(d, &v->tail, &sink) != NO_ERROR || v->want.empty()) v->r.fail("whole walk");
        (void)v->r.log();
        return v;
    }();
    return *s;
}

// The tail as saved, and the same tail with its walk starting in the block
// after (a damaged start location).
std::vector<std::vector<xt_u8>> seeds()
{
    saved &s = drive();
    std::vector<std::vector<xt_u8>> all(2);
    all[0].resize(sizeof(routing_tail));
    memcpy(all[0].data(), &s.tail, sizeof(routing_tail));
    routing_tail t = s.tail;
    t.start_scan_pba += 1ull << s.r.ccp->cf.sw_off_blk;
    all[1].resize(sizeof(routing_tail));
    memcpy(all[1].data(), &t, sizeof t);
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    drive_rig::write_seeds_if_asked(seeds);
    (void)drive();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    saved &s = drive();
    qlm_mul_drv *d = s.r.d();
    // The TAIL page as read: the tail after the page's tags, checked as the
    // read's completion checks it.
    tail_page pg{};
    pg.hdr.magic_header = TAIL_HEADER_MAGIC;
    pg.tag2 = TAIL_HEADER_MAGIC;
    memcpy(&pg.tail, data, size < sizeof pg.tail ? size : sizeof pg.tail);
    routing_tail t{};
    if (fm_check_tail_page(&pg, &t, nullptr) != NO_ERROR) return 0;
    // The restore takes the location it read the TAIL from.
    t.tail_pba = s.tail.tail_pba;
    slots got;
    fm_route_sink sink{collect, &got};
    const qlmError rc = recover_routing_leaves(d, &t, &sink);
    const std::string log = s.r.log();
    if (s.r.frozen()) {
        fprintf(stderr, "the walk froze the drive (%d)\n%s\n", (int)rc, drive_rig::tail(log).c_str());
        __builtin_trap();
    }
    const xt_u32 blocks = s.r.ccp->cf.num_blk;
    for (const auto &[k, v] : got) {
        auto w = s.want.find(k);
        mentry e;
        e.data = v;
        if (w == s.want.end() || w->second != v || rvn_pba2sbid(s.r.dev(), e.pba) >= blocks) {
            fprintf(stderr, "slot %u/%u/%u = 0x%llx not saved (%d)\n", std::get<0>(k), std::get<1>(k),
                    std::get<2>(k), (unsigned long long)v, (int)rc);
            __builtin_trap();
        }
    }
    return 0;
}
