// The SDK's calls to the drive: the key-value vendor ioctls of a namespace
// device, the discard of a log segment and the namespace-create admin command.
// Each answers 0 (or a count) on success and a negative value on failure; the
// caller prints what failed.
#pragma once

#include <cstdint>

#include "qlm_kv_ioctl.h"

struct nvme_passthru_cmd;

// Issues one passthrough-record ioctl; the answer of ioctl().
int qkv_passthru(int fd, unsigned long nr, nvme_passthru_cmd *cmd);

// IOCTL_KV_WRITE: `bytes` at namespace byte `ns_off`, a write (1) or a read (0),
// into the stream's staging area (nvm 1) or the namespace (0); `nvm_cnt` is the
// stream's staged count carried with a staged write. Answers `bytes` or -1.
int64_t qkv_block_ioctl_write(int fd, uint32_t stream, void *buf, uint64_t bytes, uint64_t ns_off,
                              uint32_t write, uint32_t nvm, uint64_t nvm_cnt);

int qkv_ioctl_link(int fd, uint32_t stream, uint32_t bid, uint32_t mode, uint64_t *pages);
int qkv_ioctl_unlink(int fd, uint32_t stream, uint32_t bid, uint32_t mode);
int qkv_ioctl_set_last_ls(int fd, uint32_t lsid, uint32_t saved, uint32_t mode, uint32_t stream);
int qkv_ioctl_block_size(int fd, uint32_t memid, uint32_t *pages);
int qkv_ioctl_get_lba(int fd, uint32_t memid, uint32_t point, uint32_t *page);
int qkv_ioctl_record_stream(int fd, uint32_t stream);
int qkv_ioctl_clean(int fd);
int qkv_ioctl_ns_count(int fd, uint32_t *count);
int qkv_ioctl_set_flag(int fd, uint32_t ns_index);
int qkv_ioctl_ns_info(int fd, uint32_t ns_index, ns_entry_x *info);
int qkv_ioctl_nvm_recover(int fd, uint32_t ns_nvm, uint32_t page, nvm_recover_s *answer);
// BLKDISCARD of [start, start + len) bytes.
int qkv_discard(int fd, uint64_t start, uint64_t len);
// Namespace Management create of a namespace of `sectors`; the drive's answer
// (0 created, an NVMe status or -1 otherwise).
int qkv_create_ns_cmd(int fd, uint64_t sectors);
