// The card behind every node of the device-layer tests, on the driver
// stand-in: each node "/dev/qlmv<i>" is an in-memory simulated drive of the
// small type-0 catalog card, attached on first use, and the test hooks of the
// driver let a test shape what the device layer sees (the descriptor it
// reads, nodes that cannot be opened) and record what it did (opens, NAND
// resets, the scheduler's card services). Include in exactly one source file
// of a test program.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "driver/qlmv_device.h"
#include "driver/qlmv_test.h"
#include "qlm_linux_funcs.h"
#include "rvn_api.h"
#include "simdrive/sim_card.h"
#include "simdrive/sim_regs.h"

// Register view of the fake card: a write sets the register on the card of
// every node (read-only ones included, as the card would report them), a
// read answers from the card of the node opened last.
struct fake_card_reg {
    xt_u32 reg;
    operator xt_u32() const;
    fake_card_reg &operator=(xt_u32 value);
};

struct fake_card_regs {
    fake_card_reg operator[](xt_u32 reg) const { return fake_card_reg{reg}; }
    // Every register of every node back at the card's power-on default.
    void clear();
};

// Device handles open on all nodes together.
struct fake_card_open_count {
    operator int() const;
};

struct fake_card {
    std::mutex lock;
    qlm_board_nand_type cf{};             // descriptor the card-feature service reports
    fake_card_regs regs;
    std::set<std::string> missing;        // node names that cannot be opened
    fake_card_open_count open_count;
    int opens = 0;                        // successful opens since reset
    int last_opened = 0;                  // node index of the last successful open
    std::vector<std::array<xt_u16, 3>> nand_resets;
    // Further watcher of every driver poll (set by the command-engine fixture).
    void (*on_poll)(void *driver_qp, xt_u64 ctrl) = nullptr;
    // qlm_check_nvme, which the driver stand-in does not offer: its result and
    // the completions it reports found.
    int check_nvme_rc = 0;
    xt_u32 check_nvme_cq_len = 0;
};

inline fake_card &the_fake_card()
{
    static fake_card card;
    return card;
}

// --- Services of the scheduler and the drive close ----------------------------
// Recorded and answered here rather than by the card: a power-fail trigger
// only counts, a life-counter store answers `lifecnt_result` and stores
// nothing, the NOR dump control fails its first `nor_dump_ctrl_fails` calls.
struct fake_card_sched {
    std::mutex lock;
    std::vector<std::vector<xt_u32>> lifecnt_records;  // records handed to qlm_lifecnt_add
    int lifecnt_result = 0;                            // what qlm_lifecnt_add answers
    int pf_triggers = 0;
    std::vector<xt_u32> freed_queues;                  // qids given back by qlmv_free_nvmeq
    int nor_dump_ctrl_fails = 0;                       // calls of driver_nor_dump_ctrl that fail
    int nor_dump_ctrl_calls = 0;
    xt_u32 nor_dump_sector = 0xFFFFFFFF;
};

inline fake_card_sched &the_fake_card_sched()
{
    static fake_card_sched s;
    return s;
}

inline void fake_card_sched_reset()
{
    fake_card_sched &s = the_fake_card_sched();
    std::lock_guard<std::mutex> g(s.lock);
    s.lifecnt_records.clear();
    s.lifecnt_result = 0;
    s.pf_triggers = 0;
    s.freed_queues.clear();
    s.nor_dump_ctrl_fails = 0;
    s.nor_dump_ctrl_calls = 0;
    s.nor_dump_sector = 0xFFFFFFFF;
}

// The driver's hooks of every fake-card node.
inline bool fake_card_service(void *ctx, qlmv_drive *d, const qlmv_test_call *call, int *rc)
{
    fake_card &c = the_fake_card();
    fake_card_sched &s = the_fake_card_sched();
    switch (call->svc) {
    case QLMV_SVC_OPEN: {
        std::lock_guard<std::mutex> g(c.lock);
        if (c.missing.count(static_cast<const char *>(call->data))) {
            *rc = -19;
            return true;
        }
        c.opens++;
        c.last_opened = qlmv_drive_index(d);
        return false;
    }
    case QLMV_SVC_CARD_FEATURE: {
        if (call->arg != QLM_CARD_FEATURE_NAND_TYPE || !call->data || call->len < sizeof(c.cf))
            return false;
        std::lock_guard<std::mutex> g(c.lock);
        memcpy(call->data, &c.cf, sizeof(c.cf));
        *rc = 0;
        return true;
    }
    case QLMV_SVC_NAND_RESET: {
        const xt_u16 *w = static_cast<const xt_u16 *>(call->data);
        std::lock_guard<std::mutex> g(c.lock);
        c.nand_resets.push_back({w[0], w[1], w[2]});
        return false;
    }
    case QLMV_SVC_PROCESS_CQ:
        if (c.on_poll)
            c.on_poll(call->data, call->arg);
        return false;
    case QLMV_SVC_LIFECNT_ADD: {
        const xt_u32 *w = static_cast<const xt_u32 *>(call->data);
        std::lock_guard<std::mutex> g(s.lock);
        s.lifecnt_records.emplace_back(w, w + 4);
        *rc = s.lifecnt_result;
        return true;
    }
    case QLMV_SVC_TRIGGER_PF: {
        std::lock_guard<std::mutex> g(s.lock);
        s.pf_triggers++;
        *rc = 0;
        return true;
    }
    case QLMV_SVC_FREE_NVMEQ: {
        std::lock_guard<std::mutex> g(s.lock);
        s.freed_queues.push_back(static_cast<xt_u32>(call->arg));
        return false;
    }
    case QLMV_SVC_NOR_DUMP_CTRL: {
        std::lock_guard<std::mutex> g(s.lock);
        s.nor_dump_ctrl_calls++;
        if (s.nor_dump_ctrl_calls > s.nor_dump_ctrl_fails)
            return false;
        *rc = -1;
        return true;
    }
    case QLMV_SVC_NOR_DUMP_SECTOR: {
        std::lock_guard<std::mutex> g(s.lock);
        s.nor_dump_sector = static_cast<xt_u32>(call->arg);
        return false;
    }
    }
    return false;
}

// Hooks record of every fake-card node; the command-engine fixture adds its
// submission hook.
inline qlmv_test_hooks &fake_card_hooks()
{
    static qlmv_test_hooks h{nullptr, nullptr, fake_card_service};
    return h;
}

// Node `index` with its card attached (in memory, small type-0 card) and the
// hooks installed; null when it cannot be attached.
inline qlmv_drive *fake_card_node(int index)
{
    static std::mutex attach_lock;
    std::lock_guard<std::mutex> g(attach_lock);
    qlmv_drive *d = qlmv_drive_at(index);
    if (!d) {
        qlmv_attach_cfg cfg;
        qlmv_default_attach_cfg(&cfg);
        cfg.media.image_path = nullptr;
        cfg.media.model = SIM_CARD_T0_SMALL;
        if (qlmv_attach(index, &cfg) != NO_ERROR)
            return nullptr;
        d = qlmv_drive_at(index);
    }
    qlmv_test_set_hooks(d, &fake_card_hooks());
    return d;
}

inline fake_card_reg::operator xt_u32() const
{
    qlmv_drive *d = qlmv_drive_at(the_fake_card().last_opened);
    return d ? sim_reg_read(sim_drive_regs(qlmv_media(d)), reg) : 0;
}

inline fake_card_reg &fake_card_reg::operator=(xt_u32 value)
{
    for (int i = 0; i < static_cast<int>(QLMV_MAX_NODES); i++)
        if (qlmv_drive *d = fake_card_node(i))
            sim_regs_poke(sim_drive_regs(qlmv_media(d)), reg, value);
    return *this;
}

inline void fake_card_regs::clear()
{
    for (int i = 0; i < static_cast<int>(QLMV_MAX_NODES); i++)
        if (qlmv_drive *d = qlmv_drive_at(i))
            sim_regs_reset(sim_drive_regs(qlmv_media(d)));
}

inline fake_card_open_count::operator int() const
{
    int n = 0;
    for (int i = 0; i < static_cast<int>(QLMV_MAX_NODES); i++)
        if (qlmv_drive *d = qlmv_drive_at(i))
            n += qlmv_open_count(d);
    return n;
}

// Every node attached, the card as new: the catalog descriptor, registers at
// their defaults, every node openable, nothing recorded.
inline void fake_card_reset()
{
    for (int i = 0; i < static_cast<int>(QLMV_MAX_NODES); i++)
        fake_card_node(i);
    fake_card &c = the_fake_card();
    c.regs.clear();
    std::lock_guard<std::mutex> g(c.lock);
    sim_card_descriptor(SIM_CARD_T0_SMALL, &c.cf);
    c.missing.clear();
    c.opens = 0;
    c.last_opened = 0;
    c.nand_resets.clear();
    c.check_nvme_rc = 0;
    c.check_nvme_cq_len = 0;
}

// Not a driver service of the stand-in yet: the record's first two words are
// its status and its completion count.
int qlm_check_nvme(handle h, struct qlm_nvme_status *st)
{
    fake_card &c = the_fake_card();
    std::lock_guard<std::mutex> g(c.lock);
    reinterpret_cast<xt_u32 *>(st)[1] = c.check_nvme_cq_len;
    return c.check_nvme_rc;
}

