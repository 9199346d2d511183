// The calls of the driver's key-value service as its test control names
// them (qlmv_kv.h). Apart, with nothing else: the SDK's tests include it
// beside the SDK's header.
#pragma once

enum qlmv_kv_op {
    QLMV_KV_OP_PLAIN_WRITE,   // IOCTL_KV_WRITE into the namespace
    QLMV_KV_OP_STAGED_WRITE,  // IOCTL_KV_WRITE into a staging buffer
    QLMV_KV_OP_READ,          // IOCTL_KV_WRITE in read mode
    QLMV_KV_OP_LINK,
    QLMV_KV_OP_UNLINK,
    QLMV_KV_OP_SET_LAST_LS,
    QLMV_KV_OP_BLOCK_SIZE,
    QLMV_KV_OP_GET_LBA,
    QLMV_KV_OP_NVM_RECOVER,
    QLMV_KV_OP_CREATE_NS,
    QLMV_KV_OP_COUNT_
};
