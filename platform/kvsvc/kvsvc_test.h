// Test control of the key-value service: fail chosen drive calls.
#pragma once

#include <cstdint>

enum kvsvc_op {
    KVSVC_OP_PLAIN_WRITE,   // IOCTL_KV_WRITE into the namespace
    KVSVC_OP_STAGED_WRITE,  // IOCTL_KV_WRITE into a staging buffer
    KVSVC_OP_READ,          // IOCTL_KV_WRITE in read mode
    KVSVC_OP_LINK,
    KVSVC_OP_UNLINK,
    KVSVC_OP_SET_LAST_LS,
    KVSVC_OP_BLOCK_SIZE,
    KVSVC_OP_GET_LBA,
    KVSVC_OP_NVM_RECOVER,
    KVSVC_OP_CREATE_NS,
    KVSVC_OP_COUNT_
};

// After `skip` more calls of `op` succeed, the next `count` fail with -EIO.
void kvsvc_test_fail(kvsvc_op op, unsigned skip, unsigned count);
void kvsvc_test_clear_faults();
// Calls of `op` served since the store was attached.
unsigned kvsvc_test_calls(kvsvc_op op);
// Overwrites the status byte of a linked block of namespace `ns`; -1 when the
// block is not linked.
int kvsvc_test_set_preserve(int ns, unsigned bid, uint8_t preserve);
