// The check of one flush-list node's links: a node linked nowhere, or whose
// neighbours point back at it, passes; a neighbour that points elsewhere
// asserts the drive.
#include <gtest/gtest.h>

#include "blk_ftl/blk_ftl_rig.h"
#include "mpage_flush.h"
#include "os/os_control.h"

namespace {

// Runs a table of link shapes through the check and compares two results for each row: the
// returned error, and whether the check's message reached the captured console.
TEST(MpageLlCheck, ANodePassesOnlyWhenItsNeighboursPointBack)
{
    struct row {
        const char *what;
        // Shapes capture nothing, so they convert to this plain pointer. `n` is the node checked,
        // `a` and `b` its neighbours, `x` an outsider.
        void (*shape)(qlm_list_head *a, qlm_list_head *n, qlm_list_head *b, qlm_list_head *x);
        qlmError want;
    };
    const row rows[] = {
        {"between two nodes of a list",
         [](qlm_list_head *a, qlm_list_head *n, qlm_list_head *b, qlm_list_head *) {
             a->next = n, n->prev = a, n->next = b, b->prev = n;
         },
         NO_ERROR},
        {"taken off, linked to itself",
         [](qlm_list_head *, qlm_list_head *n, qlm_list_head *, qlm_list_head *) { n->prev = n->next = n; }, NO_ERROR},
        {"linked nowhere", [](qlm_list_head *, qlm_list_head *n, qlm_list_head *, qlm_list_head *) {}, NO_ERROR},
        {"only a next that points back",
         [](qlm_list_head *, qlm_list_head *n, qlm_list_head *b, qlm_list_head *) { n->next = b, b->prev = n; },
         NO_ERROR},
        {"the previous node points elsewhere",
         [](qlm_list_head *a, qlm_list_head *n, qlm_list_head *b, qlm_list_head *x) {
             // Only the previous side disagrees: n->prev is a, but a->next is x.
             a->next = x, n->prev = a, n->next = b, b->prev = n;
         },
         ERROR_ASSERT},
        {"the next node points elsewhere",
         [](qlm_list_head *a, qlm_list_head *n, qlm_list_head *b, qlm_list_head *x) {
             a->next = n, n->prev = a, n->next = b, b->prev = x;
         },
         ERROR_ASSERT},
    };
    qlm_os_console_capture(true);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Built anew for each row, so an assert raised on one row's drive is not carried into the
        // next.
        blk_ftl_rig rig;
        // Zeroed, so a link the shape does not set stays null.
        qlm_list_head a{}, n{}, b{}, x{};
        r.shape(&a, &n, &b, &x);
        (void)qlm_os_console_take();
        EXPECT_EQ(mpage_ll_sanity_check(&rig.d, &n, nullptr), r.want);
        // The console was emptied just before the check, so a match comes from this row. A bad
        // next is expected to log this same text.
        const bool logged = qlm_os_console_take().find("mpage_ll_sanity_check prev") != std::string::npos;
        EXPECT_EQ(logged, r.want != NO_ERROR);
    }
    // Reached even after a mismatch, since EXPECT_EQ does not leave the test.
    qlm_os_console_capture(false);
}

}  // namespace
