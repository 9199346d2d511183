// Return of a drive's NVMe queues to the driver at close.
#include <gtest/gtest.h>

#include "sched_fixture.h"
#include "teardown.h"

namespace {

std::vector<xt_u32> range(xt_u32 first, xt_u32 last)
{
    std::vector<xt_u32> v;
    for (xt_u32 q = first; q <= last; q++) v.push_back(q);
    return v;
}

TEST(Teardown, QueuesGoBackInLayoutOrder)
{
    struct {
        xt_u8 isolation, num_stream, rdq, wrq;
        xt_u32 last_qid;
    } cases[] = {
        {0, 4, 2, 4, 45},  // 1-15, reads 16-17, four streams of 7 from 18
        {1, 2, 2, 1, 27},  // reads per stream: 16-19, two streams of 4 from 20
        {0, 1, 1, 0, 19},
    };
    for (auto &c : cases) {
        SchedDrive d;
        d.mq.ioq_config.isolation = c.isolation;
        d.mq.ioq_config.num_stream = c.num_stream;
        d.mq.ioq_config.rdq_per_unit = c.rdq;
        d.mq.ioq_config.wrq_per_stream = c.wrq;
        rvn_mq_resource_release(kDev);
        EXPECT_EQ(the_fake_card_sched().freed_queues, range(1, c.last_qid)) << int(c.num_stream);
        EXPECT_TRUE(has(d.log(), "Freed cpu mask"));
    }
}

// Without the driver's handle nothing can be handed back: the context is
// reported and no queue is released.
TEST(Teardown, NoDriverHandleReleasesNothing)
{
    SchedDrive d;
    const handle h = d.ccp->dev_handle;
    d.ccp->dev_handle.fdk = nullptr;
    d.mq.ioq_config.num_stream = 1;
    d.mq.ioq_config.rdq_per_unit = 2;
    rvn_mq_resource_release(kDev);
    EXPECT_TRUE(the_fake_card_sched().freed_queues.empty());
    EXPECT_TRUE(has(d.log(), "dev handle null"));
    d.ccp->dev_handle = h;
}

TEST(Teardown, DeleteOfAnEmptySlot)
{
    rvn_controller *slot = nullptr;
    EXPECT_EQ(rvn_controller_delete(&slot), -22);
    EXPECT_EQ(rvn_controller_comp_delete(&slot), -22);
    rvnv_destroy_table(31);  // a free slot is left alone
}

}  // namespace
