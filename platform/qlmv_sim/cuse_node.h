// The drive's character node /dev/qlmv<index> through CUSE: what the NVMe
// management tools open. It serves the ioctls of the exported file.
#pragma once

#include "driver/qlmv_host.h"

struct qlmv_cuse_node;

// Creates the node and serves it in a thread of its own until
// qlmv_cuse_stop. Null, with the reason printed, when CUSE cannot be used
// here (no /dev/cuse, not root) or the node cannot be made.
qlmv_cuse_node *qlmv_cuse_start(qlmv_host_drive *hd, const char *prog);
// Removes the node: the requests in flight end first. Takes null.
void qlmv_cuse_stop(qlmv_cuse_node *n);
