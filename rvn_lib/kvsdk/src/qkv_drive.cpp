/*
 * Turns each drive operation into one ioctl on a descriptor the caller supplies and hands the
 * kernel's result back. Most wrappers start from a zeroed NVMe passthrough record, put their
 * arguments in fields whose meaning depends on the request number, and send it through one shared
 * call. The rest pass a plain integer or range instead. No state is kept between calls, so
 * ordering and locking rest with the callers.
 */
#include "qkv_drive.h"

#include <linux/fs.h>
#include <linux/nvme_ioctl.h>
#include <sys/ioctl.h>

#include <cstdlib>
#include <cstring>

// These checks stop the build if the kernel header's layout or a request number shifts, since
// arguments would otherwise land in the wrong fields unnoticed.
static_assert(sizeof(nvme_passthru_cmd) == 72);
static_assert(offsetof(nvme_passthru_cmd, cdw2) == 8);
static_assert(offsetof(nvme_passthru_cmd, addr) == 24);
static_assert(offsetof(nvme_passthru_cmd, cdw10) == 40);
static_assert(offsetof(nvme_passthru_cmd, result) == 68);
static_assert(IOCTL_KV_WRITE == 0xC0084E37u);
static_assert(BLKDISCARD == 0x1277);

int qkv_passthru(int fd, unsigned long nr, nvme_passthru_cmd *cmd)
{
    return ioctl(fd, nr, cmd);
}

// Every record is zero-filled before its fields are set.
static nvme_passthru_cmd qkv_cmd()
{
    nvme_passthru_cmd c;
    memset(&c, 0, sizeof(c));
    return c;
}

// Serves both directions: a zero write flag makes it a read into buf, and nvm and nvm_cnt are then
// ignored. The length travels in 32 bits, so bytes must stay below 4 GiB.
int64_t qkv_block_ioctl_write(int fd, uint32_t stream, void *buf, uint64_t bytes, uint64_t ns_off,
                              uint32_t write, uint32_t nvm, uint64_t nvm_cnt)
{
    nvme_passthru_cmd c = qkv_cmd();
    c.cdw2 = (uint32_t)bytes;
    c.cdw3 = stream;
    c.addr = (uint64_t)(uintptr_t)buf;
    c.cdw10 = write;
    // The offset is split high half first: 0x100002000 gives cdw11 = 1 and cdw12 = 0x2000.
    c.cdw11 = (uint32_t)(ns_off >> 32);
    c.cdw12 = (uint32_t)ns_off;
    if (write) {
        c.cdw13 = nvm;
        c.cdw14 = (uint32_t)nvm_cnt;
    }
    if (qkv_passthru(fd, IOCTL_KV_WRITE, &c) < 0)
        return -1;
    // The ioctl result carries no byte count, so any non-negative result is reported as the full
    // length.
    return (int64_t)bytes;
}

int qkv_ioctl_link(int fd, uint32_t stream, uint32_t bid, uint32_t mode, uint64_t *pages)
{
    nvme_passthru_cmd c = qkv_cmd();
    c.nsid = stream;
    c.cdw2 = bid;
    c.cdw3 = mode;
    c.addr = (uint64_t)(uintptr_t)pages;
    return qkv_passthru(fd, IOCTL_KV_LINK_BLOCK, &c);
}

int qkv_ioctl_unlink(int fd, uint32_t stream, uint32_t bid, uint32_t mode)
{
    nvme_passthru_cmd c = qkv_cmd();
    c.nsid = stream;
    c.cdw2 = bid;
    c.cdw3 = mode;
    return qkv_passthru(fd, IOCTL_KV_UNLINK_BLOCK, &c);
}

int qkv_ioctl_set_last_ls(int fd, uint32_t lsid, uint32_t saved, uint32_t mode, uint32_t stream)
{
    nvme_passthru_cmd c = qkv_cmd();
    c.cdw10 = lsid;
    c.cdw11 = saved;
    c.cdw12 = mode;
    c.cdw13 = stream;
    return qkv_passthru(fd, IOCTL_KV_SET_LAST_LS, &c);
}

int qkv_ioctl_block_size(int fd, uint32_t memid, uint32_t *pages)
{
    *pages = memid;
    // The same word carries the id in and the answer out, so it holds a size only after success.
    return ioctl(fd, IOCTL_KV_BLOCK_SIZE, pages);
}

int qkv_ioctl_get_lba(int fd, uint32_t memid, uint32_t point, uint32_t *page)
{
    nvme_passthru_cmd c = qkv_cmd();
    c.cdw12 = memid;
    c.cdw13 = point;
    c.addr = (uint64_t)(uintptr_t)page;
    return qkv_passthru(fd, IOCTL_KV_GET_LBA, &c);
}

int qkv_ioctl_record_stream(int fd, uint32_t stream)
{
    nvme_passthru_cmd c = qkv_cmd();
    c.cdw2 = stream;
    return qkv_passthru(fd, IOCTL_KV_RECORD_STREAM, &c);
}

int qkv_ioctl_clean(int fd)
{
    int arg = 0;
    return ioctl(fd, IOCTL_KV_CLEAN, &arg);
}

int qkv_ioctl_ns_count(int fd, uint32_t *count)
{
    return ioctl(fd, IOCTL_KV_NS_COUNT, count);
}

int qkv_ioctl_set_flag(int fd, uint32_t ns_index)
{
    return ioctl(fd, IOCTL_KV_SET_FLAG, &ns_index);
}

int qkv_ioctl_ns_info(int fd, uint32_t ns_index, ns_entry_x *info)
{
    nvme_passthru_cmd c = qkv_cmd();
    c.cdw2 = ns_index;
    c.addr = (uint64_t)(uintptr_t)info;
    return qkv_passthru(fd, IOCTL_KV_NS_INFO, &c);
}

int qkv_ioctl_nvm_recover(int fd, uint32_t ns_nvm, uint32_t page, nvm_recover_s *answer)
{
    nvme_passthru_cmd c = qkv_cmd();
    c.cdw2 = ns_nvm;
    c.cdw3 = page;
    c.addr = (uint64_t)(uintptr_t)answer;
    return qkv_passthru(fd, IOCTL_KV_NVM_RECOVER, &c);
}

int qkv_discard(int fd, uint64_t start, uint64_t len)
{
    // BLKDISCARD takes a start and a length, both in bytes, not a start and an end.
    uint64_t range[2] = {start, len};
    return ioctl(fd, BLKDISCARD, range);
}

int qkv_create_ns_cmd(int fd, uint64_t sectors)
{
    // The command's data is a 4 KiB page whose first two u64 are nsze and ncap.
    void *page = aligned_alloc(QKV_PAGE_SIZE, QKV_PAGE_SIZE);
    if (!page)
        return -1;
    memset(page, 0, QKV_PAGE_SIZE);
    uint64_t *sz = static_cast<uint64_t *>(page);
    sz[0] = sectors;
    sz[1] = sectors;
    nvme_passthru_cmd c = qkv_cmd();
    c.opcode = QLM_KV_NS_MGMT_OPCODE;
    c.cdw10 = 0;
    c.data_len = QKV_PAGE_SIZE;
    c.addr = (uint64_t)(uintptr_t)page;
    // The call is synchronous, so the page can be freed right after it. A positive result is an
    // NVMe status, so only 0 means success.
    int rc = ioctl(fd, NVME_IOCTL_ADMIN_CMD, &c);
    free(page);
    return rc;
}
