// The drive's character node /dev/qlmv<index> through CUSE: what the NVMe
// management tools open. It serves the ioctls of the exported file.
#pragma once

#include "driver/qlmv_host.h"

struct qlmv_cuse_node;

// Checks, before the drive starts, that a node can be made: root and a
// usable /dev/cuse. 0, or -1 with the reason printed.
int qlmv_cuse_check(const char *prog);
// Creates the node and serves it in a thread of its own until
// qlmv_cuse_stop. Null, with the reason printed, when CUSE cannot be used
// here (no /dev/cuse, not root) or the node cannot be made.
qlmv_cuse_node *qlmv_cuse_start(qlmv_host_drive *hd, const char *prog);
// Removes the node: the requests in flight end first. Takes null.
void qlmv_cuse_stop(qlmv_cuse_node *n);
