// The drive's block device as a file served through FUSE: one fixed-size file
// whose reads, writes and hole punches become host bios of the block FTL. A
// loop device on the file gives a real block device (mkfs, mount, fio).
#include "fuse_export.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/qlmv_blk_io.h"

#ifdef QLM_HAVE_FUSE
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <linux/falloc.h>
#endif

namespace {

#ifdef QLM_HAVE_FUSE

constexpr xt_u64 kSector = 512;

struct export_state {
    qlmv_host_drive *hd = nullptr;
    std::string name;           // "/qlmv<index>"
    xt_u64 bytes = 0;
    // Orders the read-modify-write of byte ranges that do not cover whole
    // sectors (the loop device never sends one).
    std::mutex partial;
};
export_state g_export;

bool is_file(const char *path) { return g_export.name == path; }

int x_getattr(const char *path, struct stat *st, struct fuse_file_info *)
{
    memset(st, 0, sizeof *st);
    if (!strcmp(path, "/")) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (!is_file(path)) return -ENOENT;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = (off_t)g_export.bytes;
    st->st_blksize = 4096;
    st->st_blocks = (blkcnt_t)(g_export.bytes / kSector);
    return 0;
}

int x_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
              enum fuse_readdir_flags)
{
    if (strcmp(path, "/")) return -ENOENT;
    fill(buf, ".", nullptr, 0, (fuse_fill_dir_flags)0);
    fill(buf, "..", nullptr, 0, (fuse_fill_dir_flags)0);
    fill(buf, g_export.name.c_str() + 1, nullptr, 0, (fuse_fill_dir_flags)0);
    return 0;
}

int x_open(const char *path, struct fuse_file_info *fi)
{
    if (!is_file(path)) return -ENOENT;
    // Every access reaches the drive: no page cache of the file in between.
    fi->direct_io = 1;
    return 0;
}

// Clips [off, off + size) to the file; answers the bytes left.
size_t clip(off_t off, size_t size)
{
    if (off < 0 || (xt_u64)off >= g_export.bytes) return 0;
    return (xt_u64)off + size > g_export.bytes ? (size_t)(g_export.bytes - (xt_u64)off) : size;
}

int rw_partial(xt_u16 op, char *buf, size_t size, off_t off)
{
    const xt_u64 first = (xt_u64)off / kSector, last = ((xt_u64)off + size - 1) / kSector;
    std::vector<xt_u8> tmp((last - first + 1) * kSector);
    std::lock_guard<std::mutex> g(g_export.partial);
    int rc = qlmv_blk_rw(g_export.hd, QLM_BIO_READ, first, (xt_u32)tmp.size(), tmp.data());
    if (rc) return rc;
    const size_t at = (xt_u64)off - first * kSector;
    if (op == QLM_BIO_READ) {
        memcpy(buf, tmp.data() + at, size);
        return 0;
    }
    memcpy(tmp.data() + at, buf, size);
    return qlmv_blk_rw(g_export.hd, QLM_BIO_WRITE, first, (xt_u32)tmp.size(), tmp.data());
}

int do_rw(xt_u16 op, char *buf, size_t size, off_t off)
{
    size = clip(off, size);
    if (!size) return 0;
    if (!g_export.hd) {   // the null device: the export's own ceiling
        if (op == QLM_BIO_READ) memset(buf, 0, size);
        return (int)size;
    }
    int rc;
    if ((xt_u64)off % kSector || size % kSector) rc = rw_partial(op, buf, size, off);
    else rc = qlmv_blk_rw(g_export.hd, op, (xt_u64)off / kSector, (xt_u32)size, buf);
    return rc ? rc : (int)size;
}

int x_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *)
{
    if (!is_file(path)) return -ENOENT;
    return do_rw(QLM_BIO_READ, buf, size, off);
}

int x_write(const char *path, const char *buf, size_t size, off_t off, struct fuse_file_info *)
{
    if (!is_file(path)) return -ENOENT;
    if ((xt_u64)off + size > g_export.bytes) return -ENOSPC;
    return do_rw(QLM_BIO_WRITE, const_cast<char *>(buf), size, off);
}

// Hole punching discards the whole sectors of the range; zeroing writes
// zeros. The file never changes its size.
int x_fallocate(const char *path, int mode, off_t off, off_t len, struct fuse_file_info *)
{
    if (!is_file(path)) return -ENOENT;
    len = (off_t)clip(off, (size_t)len);
    if (!len) return 0;
    if (!g_export.hd) return 0;
    if (mode & FALLOC_FL_PUNCH_HOLE) {
        const xt_u64 a = ((xt_u64)off + kSector - 1) / kSector, b = ((xt_u64)off + (xt_u64)len) / kSector;
        if (b <= a) return 0;
        return qlmv_blk_rw(g_export.hd, QLM_BIO_DISCARD, a, (xt_u32)((b - a) * kSector), nullptr);
    }
    if (mode & FALLOC_FL_ZERO_RANGE) {
        std::vector<char> z((size_t)len, 0);
        const int rc = do_rw(QLM_BIO_WRITE, z.data(), z.size(), off);
        return rc < 0 ? rc : 0;
    }
    return mode == 0 ? 0 : -EOPNOTSUPP;   // the whole file is allocated
}

int x_truncate(const char *path, off_t size, struct fuse_file_info *)
{
    if (!is_file(path)) return -ENOENT;
    return (xt_u64)size == g_export.bytes ? 0 : -EPERM;
}

int x_fsync(const char *, int, struct fuse_file_info *) { return 0; }

void *x_init(struct fuse_conn_info *conn, struct fuse_config *cfg)
{
    // Large requests reach the drive whole (the bio entry splits them).
    conn->max_write = 1u << 20;
    cfg->direct_io = 1;
    return nullptr;
}

int x_statfs(const char *, struct statvfs *s)
{
    memset(s, 0, sizeof *s);
    s->f_bsize = s->f_frsize = 4096;
    s->f_blocks = g_export.bytes / 4096;
    s->f_namemax = 255;
    return 0;
}

#endif

}  // namespace

namespace {

int serve(qlmv_host_drive *hd, xt_u64 bytes, int index, const char *mountdir, const char *prog)
{
#ifndef QLM_HAVE_FUSE
    (void)hd;
    (void)bytes;
    (void)index;
    (void)mountdir;
    std::fprintf(stderr, "%s: built without FUSE (install libfuse3-dev and rebuild); cannot export\n", prog);
    return 1;
#else
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        std::fprintf(stderr, "%s: /dev/fuse is missing or not usable (%s): load the fuse module and run as root\n",
                     prog, std::strerror(errno));
        return 1;
    }
    g_export.hd = hd;
    g_export.name = "/qlmv" + std::to_string(index);
    g_export.bytes = bytes;
    static struct fuse_operations ops;
    ops.getattr = x_getattr;
    ops.readdir = x_readdir;
    ops.open = x_open;
    ops.read = x_read;
    ops.write = x_write;
    ops.fallocate = x_fallocate;
    ops.truncate = x_truncate;
    ops.fsync = x_fsync;
    ops.statfs = x_statfs;
    ops.init = x_init;
    std::printf("%s: serving %s%s (%llu bytes%s) until unmounted or interrupted\n", prog, mountdir,
                g_export.name.c_str(), (unsigned long long)g_export.bytes, hd ? "" : ", null device");
    std::fflush(stdout);
    std::string mp(mountdir);
    char a0[] = "qlmv_sim", f[] = "-f", o[] = "-o", opts[] = "default_permissions";
    char *argv[] = {a0, f, o, opts, mp.data(), nullptr};
    return fuse_main(5, argv, &ops, nullptr);
#endif
}

}  // namespace

int qlmv_fuse_export(qlmv_host_drive *hd, const char *mountdir, const char *prog)
{
    return serve(hd, qlmv_blk_io_sectors(hd) * 512, hd->index, mountdir, prog);
}

int qlmv_fuse_export_null(xt_u64 bytes, const char *mountdir, const char *prog)
{
    return serve(nullptr, bytes, 0, mountdir, prog);
}
