// Parallel units: the checks of a request, the sizing and the round-robin
// die picking, deallocation to the queues' tails, the persisted allocation
// and its rebuild at a start.
#include "qlm_pu_res.h"

#include <memory>
#include <vector>

#include "blk_ftl/blk_ftl_rig.h"
#include "mem_id_mgr.h"

namespace {

// Allocates, frees and rebuilds parallel units on a rigged drive and checks the manager's books
// against the copy persisted in the master table. SetUp puts the table, the drive size and the die
// count in place before init_pu_res_manager, which depends on them. Requests from req go to
// alloc_pu_internal; dies then reads the manager's list and saved the persisted owners. The
// fixture owns the table, so it outlives a manager that a test frees and builds again.
class Pu : public ::testing::Test {
protected:
    blk_ftl_rig rig;
    qlm_mul_drv *d = &rig.d;
    std::unique_ptr<mim_mem_id_t> table{new mim_mem_id_t()};

    void SetUp() override
    {
        qlm_os_console_capture(true);
        (void)qlm_os_console_take();
        d->gpmem_id = table.get();
        d->gmap.lba_per_drive = 1ull << 24;
        rig.dev.ccp->sw_cfg.number_of_die = 2;
        rvn_set_debug_level(d->rvn_devID, BLK_PU, PL_LOG);
        ASSERT_EQ(init_pu_res_manager(d), 0);
    }
    void TearDown() override
    {
        // The manager goes first, while the device still points at the table; the table is freed
        // with the fixture.
        qlm_pu_free(d);
        d->gpmem_id = nullptr;
        qlm_os_console_capture(false);
    }
    qlm_pu_res_manager *m() { return d->pu_res_mgr; }
    // Dies are numbered channel by channel, so this is the step to the same place on the next
    // channel: die c * per() + i is number i of channel c, both from 0.
    xt_u32 per() { return m()->tot_die / m()->tot_chan; }
    // A request of `dies` dies' capacity and no throughput asked.
    qlm_pu_res req(xt_u32 dies, qlm_pu_thrpt t = {})
    {
        qlm_pu_res r{};
        r.capacity = dies * m()->die_cap;
        r.pu_thrpt = t;
        return r;
    }
    // Only the first `n` channels keep free dies.
    void keep_channels(xt_u32 n)
    {
        // Puts an empty queue in place of queue 1, the one free dies are picked from. The owner
        // map is not touched: these dies still read 0xFF there.
        for (xt_u32 c = n; c < m()->tot_chan; c++) {
            qlm_die_usage &u = m()->die_usage[c];
            u.die_que[1] = {0xFFFF, 0xFFFF, 0, 0};
        }
    }
    std::vector<xt_u32> dies(xt_u32 puid)
    {
        const qlm_pu_res &r = m()->pu_res[puid];
        // A copy in picking order, still valid after the unit or the manager is freed.
        return std::vector<xt_u32>(r.die_list, r.die_list + r.num_die);
    }
    persis_pu_res saved()
    {
        persis_pu_res p;
        memcpy(&p, table->ps.pu_res, sizeof p);
        return p;
    }
};

TEST_F(Pu, ManagerKnowsTheDrive)
{
    EXPECT_GE(m()->tot_chan, 4u);
    EXPECT_EQ(m()->user_cap, (1ull << 24) * 8);
    EXPECT_EQ(m()->free_cap, m()->user_cap);
    EXPECT_EQ(m()->die_cap, m()->user_cap / m()->tot_die);
    for (const qlm_pu_res &r : m()->pu_res) EXPECT_EQ(r.free, 1u);
    // 0xFF marks a die no unit owns; an owned die holds its unit's index.
    EXPECT_EQ(m()->persis_res.die_bm[0], 0xFF);
    EXPECT_NE(qlm_os_console_take().find("Resource of device:"), std::string::npos);
}

TEST_F(Pu, FiveDiesOnFourChannelsGoRoundRobinFromTheLowestChannel)
{
    keep_channels(4);
    qlm_pu_res r = req(5);
    ASSERT_EQ(alloc_pu_internal(d, 0, &r), 0);
    const xt_u32 p = per();
    // The first round takes one die from each of channels 0 to 3; the fifth die starts a second
    // round at channel 0 and gets that channel's next die, 1.
    EXPECT_EQ(dies(0), (std::vector<xt_u32>{0, p, 2 * p, 3 * p, 1}));
    const qlm_pu_res &u = m()->pu_res[0];
    EXPECT_EQ(u.num_chan, 4u);
    EXPECT_EQ(std::vector<xt_u32>(u.chan_list, u.chan_list + 4), (std::vector<xt_u32>{0, 1, 2, 3}));
    EXPECT_EQ(m()->active_pu, 1u);
    EXPECT_EQ(m()->free_cap, m()->user_cap - r.capacity);
    // Persisted with the master table.
    const persis_pu_res s = saved();
    EXPECT_EQ(s.active_pu, 1u);
    EXPECT_EQ(s.die_bm[0], 0u);
    EXPECT_EQ(s.die_bm[1], 0u);
    EXPECT_EQ(s.die_bm[p + 1], 0xFF);
    EXPECT_EQ(s.capacity[0], r.capacity);
}

TEST_F(Pu, DeallocatedDiesGoToTheTailsOfTheirQueues)
{
    keep_channels(2);
    qlm_pu_res a = req(2);
    ASSERT_EQ(alloc_pu_internal(d, 0, &a), 0);
    const xt_u32 p = per();
    EXPECT_EQ(dies(0), (std::vector<xt_u32>{0, p}));
    dealloc_pu_internal(d, 0);
    EXPECT_EQ(m()->active_pu, 0u);
    EXPECT_EQ(m()->free_cap, m()->user_cap);
    EXPECT_EQ(m()->pu_res[0].free, 1u);
    EXPECT_EQ(saved().die_bm[0], 0xFF);
    qlm_pu_res b = req(2);
    ASSERT_EQ(alloc_pu_internal(d, 0, &b), 0);
    // The freed dies 0 and p now wait behind the other dies of their channels, so the queues'
    // heads are 1 and p + 1.
    EXPECT_EQ(dies(0), (std::vector<xt_u32>{1, p + 1})) << "other free dies of those channels first";
    dealloc_pu_internal(d, 3);   // no unit there
    dealloc_pu_internal(d, 9);
    // Neither call may touch unit 0: entry 3 is free and 9 lies past the four units.
    EXPECT_EQ(m()->active_pu, 1u);
}

TEST_F(Pu, RefusalsLeaveTheManagerUnchanged)
{
    const xt_u32 avail = m()->tot_chan;
    struct row {
        qlm_pu_res r;
        const char *msg;
    };
    // A quarter of the drive may guarantee a quarter of its peaks.
    const xt_u64 quarter = m()->user_cap / 4;
    // Four rows sit one step past a limit; the last asks for no capacity. The third throughput
    // figure is held to 300 per channel of the whole drive, not to a quarter of it: with 4
    // channels 1200 passes and 1201 does not.
    const row rows[] = {
        {qlm_pu_res{0, 0, 0, nullptr, nullptr, 0, m()->free_cap + 1, {}}, "Capacity is out of range"},
        {qlm_pu_res{0, 0, 0, nullptr, nullptr, 0, quarter, {m()->peak_wr / 4 + 1, 0, 0, 0}}, "Cannot meet requirement"},
        {qlm_pu_res{0, 0, 0, nullptr, nullptr, 0, quarter, {0, m()->peak_rd / 4 + 1, 0, 0}}, "Cannot meet requirement"},
        {qlm_pu_res{0, 0, 0, nullptr, nullptr, 0, quarter, {0, 0, avail * 300 + 1, 0}}, "Cannot meet requirement"},
        {qlm_pu_res{0, 0, 0, nullptr, nullptr, 0, 0, {}}, "Cannot meet requirement"},
    };
    for (const row &w : rows) {
        qlm_pu_res r = w.r;
        (void)qlm_os_console_take();
        EXPECT_EQ(alloc_pu_internal(d, 0, &r), -1) << w.msg;
        EXPECT_NE(qlm_os_console_take().find(w.msg), std::string::npos) << w.msg;
        EXPECT_EQ(m()->active_pu, 0u);
        EXPECT_EQ(m()->free_cap, m()->user_cap);
    }
    qlm_pu_res ok{0, 0, 0, nullptr, nullptr, 0, quarter, {m()->peak_wr / 4, m()->peak_rd / 4, avail * 300, 0}};
    EXPECT_EQ(alloc_pu_internal(d, 0, &ok), 0) << "the quotas themselves are allowed";
    // With the unit above, three one-die units make four, so the next refusal is about the count
    // and not the capacity.
    for (int i = 0; i < 3; i++) {
        qlm_pu_res r = req(1);
        ASSERT_EQ(alloc_pu_internal(d, 0, &r), 0);
    }
    qlm_pu_res fifth = req(1);
    (void)qlm_os_console_take();
    EXPECT_EQ(alloc_pu_internal(d, 0, &fifth), -1);
    EXPECT_NE(qlm_os_console_take().find("only support 4 parallel unit"), std::string::npos);
}

TEST_F(Pu, StartRebuildsUnitsAndKeepsTheirDiesFromOthers)
{
    qlm_pu_res a = req(3), b = req(2);
    ASSERT_EQ(alloc_pu_internal(d, 0, &a), 0);
    ASSERT_EQ(alloc_pu_internal(d, 0, &b), 0);
    // Copied now because the manager holding the lists is freed next.
    const auto da = dies(0), db = dies(1);
    const xt_u64 free_cap = m()->free_cap;
    // A start: a fresh manager and the table as it was saved.
    qlm_pu_free(d);
    ASSERT_EQ(init_pu_res_manager(d), 0);
    ASSERT_EQ(qlm_pu_res_recover(d), 0);
    EXPECT_EQ(m()->active_pu, 2u);
    auto sorted = [](std::vector<xt_u32> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // The owner map is indexed by die, so a rebuilt list comes back ascending and the picking
    // order is lost: 0, p, 2 * p, 1 would return as 0, 1, p, 2 * p.
    EXPECT_EQ(dies(0), sorted(da));
    EXPECT_EQ(dies(1), sorted(db));
    EXPECT_EQ(m()->pu_res[0].num_chan, 3u);
    EXPECT_EQ(m()->free_cap, free_cap) << "rebuilt units keep their capacity";
    // A new unit gets none of the rebuilt units' dies, and freeing a rebuilt
    // unit gives its dies back once.
    qlm_pu_res c = req(4);
    ASSERT_EQ(alloc_pu_internal(d, 0, &c), 0);
    for (xt_u32 die : dies(2)) {
        EXPECT_EQ(std::count(da.begin(), da.end(), die), 0);
        EXPECT_EQ(std::count(db.begin(), db.end(), die), 0);
    }
    dealloc_pu_internal(d, 0);
    EXPECT_EQ(m()->active_pu, 2u);
    EXPECT_EQ(saved().die_bm[da[0]], 0xFF);
    EXPECT_EQ(saved().die_bm[db[0]], 1u);
}

}  // namespace
