/*
 * Keeps two linked lists in step with the machine: the block devices, and the mounts the balancer
 * works on. fsb__sync_db walks the mount table, reads UUIDs through libblkid and looks devices up
 * by UUID; a miss makes fsb__get_dev run lsblk and refresh the device list. A mount on a drive
 * that has no record yet goes to add_mnt through the global fsb. Both lists are refreshed by mark
 * and sweep: records are marked stale, the ones seen again are unmarked, and the rest are dropped.
 * The lists and fsb are plain globals used here without a lock, so calls must not overlap.
 */
#include "fsb_discovery.h"

#include "fsb_balancer.h"
#include "rvnlog.h"
#include "tool_env.h"

#include <blkid.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <new>
#include <regex.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

fsb_dev *fsb_dev_list;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

const char *last_component(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Frees the record and its own partition data but not part->parent, which is a list record of its
// own and may serve several partitions.
void free_dev(fsb_dev *d)
{
    delete d->part;
    delete d;
}

// True while a mount record or a partition record still points at d. The sweep in
// fsb__sync_dev_list asks this before freeing, since neither kind of pointer is cleared when a
// device goes away.
bool referenced(const fsb_dev *d)
{
    for (fsb_mnt *m = fsb_mnt_list; m; m = m->next)
        if (m->dev == d)
            return true;
    for (fsb_dev *o = fsb_dev_list; o; o = o->next)
        if (o->part && o->part->parent == d)
            return true;
    return false;
}

} // namespace

// ---- text-field parsers ----

const char *parse_string(const char *text, char *field, size_t field_size)
{
    while (*text && is_space(*text))
        text++;
    size_t n = 0;
    // A word longer than the field is cut but still consumed whole, so the next parser starts at
    // the next column: "abcdef x" with a field of 4 stores "abc" and returns at " x".
    while (*text && !is_space(*text)) {
        if (n + 1 < field_size)
            field[n++] = *text;
        text++;
    }
    if (field_size)
        field[n] = '\0';
    return text;
}

// Reads "major:minor", so "8:1" gives makedev(8, 1). An empty field gives 0, which
// fsb__sync_dev_list takes as a failed parse.
const char *parse_dev_t(const char *text, uint64_t *dev)
{
    char field[32];
    text = parse_string(text, field, sizeof(field));
    char *colon = strchr(field, ':');
    long major = strtol(field, nullptr, 10);
    long minor = colon ? strtol(colon + 1, nullptr, 10) : 0;
    *dev = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
    return text;
}

// Skips anything that is not a digit, a minus sign included, and returns the position after the
// number so that calls can be chained. Text without digits gives 0 and the end of the text; a
// number too large for 64 bits gives the largest value, as strtoull does.
const char *parse_uint64(const char *text, uint64_t *value)
{
    while (*text && !isdigit(static_cast<unsigned char>(*text)))
        text++;
    if (!*text) {
        *value = 0;
        return text;
    }
    char *end;
    *value = strtoull(text, &end, 10);
    return end;
}

// Relies on parse_uint64 skipping the separator: for "100-200" the inner call stops at "-200" and
// the outer one reads 200. With one number in the text, second becomes 0.
const char *parse_range(const char *text, uint64_t *first, uint64_t *second)
{
    return parse_uint64(parse_uint64(text, first), second);
}

// ---- sysfs and block devices ----

int fsb_part__read_from_sysfile(const char *dir, const char *name, uint64_t *value)
{
    std::string path = std::string(dir) + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // One byte more than the read asks for leaves room for the terminator.
    char buf[4097];
    ssize_t n = read(fd, buf, 4096);
    close(fd);
    // Only a failed open is reported as an error; a failed or empty read ends as the value 0 with
    // return 0.
    if (n < 0)
        n = 0;
    buf[n] = '\0';
    if (n > 0 && buf[n - 1] == '\n')
        buf[n - 1] = '\0';
    *value = static_cast<uint64_t>(atoll(buf));
    return 0;
}

// The sysfs directory of a partition: /sys/block/<namespace>/<partition>.
static std::string part_sysdir(const char *part_path, const char *parent_path)
{
    return tool_path(std::string("/sys/block/") + last_component(parent_path) + "/" + last_component(part_path));
}

// The parent namespace of a partition path: without its trailing digits and the
// one character before them (/dev/qldv0n1p1 -> /dev/qldv0n1).
static std::string part_parent(const char *path, uint64_t *number)
{
    size_t len = strlen(path);
    size_t d = len;
    while (d > 0 && isdigit(static_cast<unsigned char>(path[d - 1])))
        d--;
    *number = strtoull(path + d, nullptr, 10);
    // For /dev/qldv0n1p12 the digit run is "12", so the number is 12, and dropping the "p" before
    // it leaves /dev/qldv0n1. The guard keeps a path that is empty or all digits from wrapping the
    // length below zero.
    return std::string(path, d > 0 ? d - 1 : 0);
}

bool is_qldv_part(const char *path)
{
    regex_t re;
    // This is a basic regular expression, which has no standard "+", so [0-9][0-9]* stands for one
    // or more digits.
    if (regcomp(&re, "/dev/qldv[0-9][0-9]*n[0-9][0-9]*p[0-9][0-9]*", REG_NOSUB) != 0) {
        fprintf(stderr, "Could not compile regex\n");
        return false;
    }
    int r = regexec(&re, path, 0, nullptr, 0);
    if (r != 0 && r != REG_NOMATCH) {
        char msg[128];
        regerror(r, &re, msg, sizeof(msg));
        fprintf(stderr, "Regex match failed: %s\n", msg);
    }
    regfree(&re);
    return r == 0;
}

int part_startlba(const char *part_path, uint64_t *start)
{
    uint64_t number;
    std::string parent = part_parent(part_path, &number);
    return fsb_part__read_from_sysfile(part_sysdir(part_path, parent.c_str()).c_str(), "start", start);
}

// Size in bytes, or 0 when the device cannot be opened or asked, so callers cannot tell a failure
// from an empty device.
uint64_t get_blk_size(const char *path)
{
    int fd = open(tool_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    uint64_t size = 0;
    if (ioctl(fd, BLKGETSIZE64, &size) != 0)
        size = 0;
    close(fd);
    return size;
}

// The answer points into one static buffer that the next successful call overwrites, so a caller
// that keeps the UUID must copy it. Null means the path does not resolve, the device cannot be
// probed or it carries no UUID.
const char *get_blk_uuid(const char *dev_path)
{
    static char uuid[65];
    char real[PATH_MAX];
    if (realpath(tool_path(dev_path).c_str(), real) == nullptr)
        return nullptr;
    blkid_probe pr = blkid_new_probe_from_filename(real);
    if (pr == nullptr)
        return nullptr;
    const char *value = nullptr;
    const char *result = nullptr;
    if (blkid_do_probe(pr) == 0 && blkid_probe_lookup_value(pr, "UUID", &value, nullptr) == 0 && value) {
        // The value belongs to the probe, so it is copied before blkid_free_probe releases it.
        snprintf(uuid, sizeof(uuid), "%s", value);
        result = uuid;
    }
    blkid_free_probe(pr);
    return result;
}

uint64_t get_dirty_bytes()
{
    int fd = open(tool_path("/proc/sys/vm/dirty_bytes").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[24];
    // 23 bytes hold the longest 64-bit number (20 digits) and its newline, and leave one byte for
    // the terminator.
    ssize_t n = read(fd, buf, 23);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    return strtoull(buf, nullptr, 10);
}

int verify__file_dev(uint64_t dev, int fd, uint64_t *st_dev)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    // Cleared so that an answer of 1 does not leave an older error number behind for the caller to
    // misread.
    errno = 0;
    *st_dev = st.st_dev;
    return st.st_dev == dev ? 0 : 1;
}

// Writing "change" to a device's uevent file makes the kernel send a change event, on which udev
// examines the device again. This is best effort: failures are dropped, and the mount scan simply
// meets the same mount again on its next run.
void udev_force_change(const char *dev_name)
{
    const char *name = last_component(dev_name);
    // These names would lead to /sys/block itself or its parent instead of a device directory.
    if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return;
    std::string path = tool_path(std::string("/sys/block/") + name + "/uevent");
    // O_NOFOLLOW concerns only the last component. The entry /sys/block/<name> is normally a link
    // itself and is still followed.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    (void)!write(fd, "change\n", 7);
    close(fd);
}

// ---- the reserved file ----

int reserved_open(const char *mount_dir, uint64_t dev, bool create)
{
    int mfd = open(mount_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (mfd < 0)
        return -1;
    struct stat st;
    // The mount table names the device, but only the mount point's own device
    // proves that this directory is that file system.
    if (fstat(mfd, &st) != 0 || st.st_dev != dev) {
        close(mfd);
        errno = EXDEV;
        return -1;
    }
    // An existing directory is fine here, because the owner, mode and device checks below apply to
    // it just as to a new one.
    if (create && mkdirat(mfd, ".qlm_reserved", 0700) != 0 && errno != EEXIST) {
        int e = errno;
        close(mfd);
        errno = e;
        return -1;
    }
    // Opening relative to the descriptor just checked, not by path again, ties this step to the
    // same mount point even if something else is mounted over the path meanwhile.
    int dfd = openat(mfd, ".qlm_reserved", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // errno is saved before close, which may change it.
    int e = errno;
    close(mfd);
    if (dfd < 0) {
        errno = (e == ELOOP || e == ENOTDIR) ? EPERM : e;
        return -1;
    }
    // Only a directory nobody else can write keeps its entries from being swapped
    // for links to other files.
    if (fstat(dfd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0077) != 0 ||
        st.st_dev != dev) {
        close(dfd);
        errno = EPERM;
        return -1;
    }
    // O_NONBLOCK keeps the open from waiting on something that is not a regular file; the S_ISREG
    // check below then refuses it.
    int fd = openat(dfd, "balancer", O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT && create)
        fd = openat(dfd, "balancer", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    e = errno;
    close(dfd);
    if (fd < 0) {
        errno = e == ELOOP ? EPERM : e;
        return -1;
    }
    // More than one link means the same data is reachable under another name, so resizing the
    // balancer would change that file too.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

uint64_t reserved_size(const char *mount_dir, uint64_t dev)
{
    int fd = reserved_open(mount_dir, dev, false);
    if (fd < 0)
        return 0;
    struct stat st;
    uint64_t size = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    close(fd);
    return size;
}

// The file is located from mount_dir alone; file_path serves only the log message. A failure is
// logged and not returned.
void create_file_if_none(const char *mount_dir, uint64_t dev, const char *file_path)
{
    int fd = reserved_open(mount_dir, dev, true);
    if (fd < 0) {
        int e = errno;
        rvnlog(RVNLOG_ERR, "Failed to open/create space balancer %s due to %s(%d)", file_path, strerror(e), e);
        return;
    }
    close(fd);
}

// ---- the device list ----

fsb_dev *fsb__get_dev_from_list(const char *uuid)
{
    for (fsb_dev *d = fsb_dev_list; d; d = d->next)
        if (strcmp(d->uuid, uuid) == 0)
            return d;
    return nullptr;
}

// A miss costs an lsblk run and a sweep. The sweep may free records that no mount or partition
// refers to, so other fsb_dev pointers must not be held across this call.
fsb_dev *fsb__get_dev(const char *uuid)
{
    fsb_dev *d = fsb__get_dev_from_list(uuid);
    if (d)
        return d;
    fsb__sync_dev_list();
    return fsb__get_dev_from_list(uuid);
}

fsb_dev *fsb__get_dev_via_path_from_list(const char *path)
{
    for (fsb_dev *d = fsb_dev_list; d; d = d->next)
        if (strcmp(d->path, path) == 0)
            return d;
    return nullptr;
}

fsb_dev *fsb__get_dev_via_path(const char *path)
{
    fsb_dev *d = fsb__get_dev_via_path_from_list(path);
    if (d)
        return d;
    fsb__sync_dev_list();
    return fsb__get_dev_via_path_from_list(path);
}

// Answers the parent already linked, else the listed record of that path, else a new one put at
// the head of the list. Null means out of memory. The list owns the parent, not the partition.
fsb_dev *fsb_part__sync_root_dev(fsb_dev *rec, const char *parent_path)
{
    if (rec->part && rec->part->parent)
        return rec->part->parent;
    fsb_dev *p = fsb__get_dev_via_path_from_list(parent_path);
    if (p == nullptr) {
        p = new (std::nothrow) fsb_dev();
        if (p == nullptr)
            return nullptr;
        snprintf(p->uuid, sizeof(p->uuid), "%s", parent_path);
        snprintf(p->path, sizeof(p->path), "%s", parent_path);
        p->size = get_blk_size(parent_path);
        p->next = fsb_dev_list;
        fsb_dev_list = p;
    }
    return p;
}

// Fills the partition data from the path and from sysfs. On a sysfs error the number and the
// parent are already set, while the sector fields keep what they had, zero in a new record.
int fsb_part__init(const char *path, fsb_dev *rec)
{
    if (rec->part == nullptr) {
        rec->part = new (std::nothrow) fsb_part();
        if (rec->part == nullptr)
            return ENOMEM;
    }
    fsb_part *pt = rec->part;
    std::string parent = part_parent(path, &pt->number);
    pt->index = static_cast<int>(pt->number) - 1;
    pt->parent = fsb_part__sync_root_dev(rec, parent.c_str());
    std::string dir = part_sysdir(path, parent.c_str());
    uint64_t start = 0, size = 0;
    int r = fsb_part__read_from_sysfile(dir.c_str(), "start", &start);
    if (r == 0)
        r = fsb_part__read_from_sysfile(dir.c_str(), "size", &size);
    if (r != 0)
        return r;
    pt->start = start;
    pt->size = size;
    pt->pt.verbose = 0;
    pt->pt.pt_id = static_cast<uint32_t>(pt->number);
    pt->pt.sec_start = start;
    pt->pt.cap = size;
    // The end sector is inclusive: start 2048 and size 1000 end at 3047.
    pt->pt.sec_end = start + size - 1;
    fsb_tc__log_seg(&pt->pt, RVNLOG_DEBUG);
    return 0;
}

bool is_exported_drive(const char *file)
{
    const char *base = strrchr(file, '/');
    base = base ? base + 1 : file;
    // Requires "qlmv" followed by digits and nothing else: "qlmv12" passes, "qlmv" and "qlmv1a" do
    // not. Testing the name first spares a statfs call on other files.
    if (strncmp(base, "qlmv", 4) != 0 || base[4] == '\0' || strspn(base + 4, "0123456789") != strlen(base + 4))
        return false;
    struct statfs sf;
    constexpr long kFuseMagic = 0x65735546;
    return statfs(file, &sf) == 0 && sf.f_type == kFuseMagic;
}

bool exported_drive_of(const char *dev_path, std::string *file)
{
    // Only whole loop devices pass: /dev/loop3 does, /dev/loop3p1 and /dev/loop-control do not.
    if (strncmp(dev_path, "/dev/loop", 9) != 0 || dev_path[9] == '\0' ||
        strspn(dev_path + 9, "0123456789") != strlen(dev_path + 9))
        return false;
    // dev_path + 5 drops "/dev/", which gives the name that sysfs uses.
    FILE *f = fopen(tool_path(std::string("/sys/block/") + (dev_path + 5) + "/loop/backing_file").c_str(), "re");
    if (f == nullptr)
        return false;
    char buf[4096];
    const size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = '\0';
    buf[strcspn(buf, "\n")] = '\0';
    if (!is_exported_drive(buf))
        return false;
    *file = buf;
    return true;
}

// Works out the type flags from the path, and with a record also stores them, the size and the
// partition data. With a null rec it only classifies. A path that is neither an exported drive nor
// a /dev/qldv device gets flags 0 and size 0.
uint16_t fsb__set_dev_type(const char *path, fsb_dev *rec)
{
    uint16_t flags = 0;
    std::string file;
    // A backing file name that does not fit ctl with its terminator is not accepted, since a cut
    // path would name another file.
    if (exported_drive_of(path, &file) && file.size() < sizeof(rec->ctl)) {
        // A loop device on an exported drive is the drive's whole namespace.
        if (rec) {
            snprintf(rec->ctl, sizeof(rec->ctl), "%s", file.c_str());
            rec->flags |= FSB_F_DRIVE;
            rec->size = get_blk_size(path);
        }
        return FSB_F_DRIVE;
    }
    if (strncmp(path, "/dev/qldv", 9) == 0) {
        flags = FSB_F_DRIVE;
        // After the first nine characters: digits, non-digits, digits, and
        // anything left makes a partition (qldv0n1p1, not qldv0n1).
        const char *p = strlen(path) > 9 ? path + 9 : path + strlen(path);
        while (*p && !isdigit(static_cast<unsigned char>(*p)))
            p++;
        while (*p && isdigit(static_cast<unsigned char>(*p)))
            p++;
        while (*p && !isdigit(static_cast<unsigned char>(*p)))
            p++;
        while (*p && isdigit(static_cast<unsigned char>(*p)))
            p++;
        // For /dev/qldv0n1p1 the loops start at "0n1p1", consume "0", "n" and "1", and leave "p1",
        // hence a partition. For /dev/qldv0n1 nothing is left.
        if (*p)
            flags |= FSB_F_PART;
    }
    if (rec) {
        rec->flags |= flags;
        rec->size = (flags & FSB_F_DRIVE) ? get_blk_size(path) : 0;
        if (flags & FSB_F_PART)
            fsb_part__init(path, rec);
    }
    return flags;
}

// Takes ownership of rec, whose uuid and path must be filled in; duplicates are the caller's to
// rule out. The type is set before linking, so a parent created on the way enters the list first
// and the partition ends up ahead of it.
void fsb__dev_add(fsb_dev *rec)
{
    fsb__set_dev_type(rec->path, rec);
    rec->next = fsb_dev_list;
    fsb_dev_list = rec;
}

// Refreshes the device list from lsblk by mark and sweep. Devices seen again keep their record,
// and with it their address and zone state; new ones are added, and vanished ones are freed once
// nothing refers to them.
void fsb__sync_dev_list()
{
    for (fsb_dev *d = fsb_dev_list; d; d = d->next)
        d->flags |= FSB_F_STALE;
    std::string out;
    if (run_command({"lsblk", "-n", "-l", "-o", "UUID,KNAME,MAJ:MIN"}, &out) < 0) {
        int e = errno;
        rvnlog(RVNLOG_ERR, "Failed to run lsblk command due to %s(%d)", strerror(e), e);
        // Without a listing nothing is known to be gone, so the marks are taken back and the list
        // stays as it was.
        for (fsb_dev *d = fsb_dev_list; d; d = d->next)
            d->flags &= static_cast<uint16_t>(~FSB_F_STALE);
        return;
    }
    // One blank record is carried from line to line until a device is really new, so known or
    // skipped lines cost no allocation.
    fsb_dev *spare = nullptr;
    for (const std::string &line : output_lines(out, 254)) {
        rvnlog_dbg(RVNLOG_DEBUG, "buf, [%s]", line.c_str());
        if (line.empty())
            continue;
        if (spare == nullptr) {
            spare = new (std::nothrow) fsb_dev();
            if (spare == nullptr)
                break;
        }
        char kname[252]; // "/dev/" + the name fits the record's path
        const char *p;
        // A blank second character is taken as an empty UUID column. The size test comes first so
        // that line[1] exists.
        if (line.size() < 2 || is_space(line[1])) {
            // No UUID column: lsblk learns UUIDs from udev, which a machine
            // may not run. The device's own superblock, read through libblkid,
            // tells it then.
            p = parse_string(line.c_str(), kname, sizeof(kname));
            if (kname[0] == '\0')
                continue;
            std::string node = std::string("/dev/") + kname;
            // A drive already listed as the parent of its partitions stays
            // the one record of its node.
            if (fsb_dev *known = fsb__get_dev_via_path_from_list(node.c_str())) {
                known->flags &= static_cast<uint16_t>(~FSB_F_STALE);
                continue;
            }
            const char *uuid = get_blk_uuid(node.c_str());
            if (uuid == nullptr)
                continue; // nothing on it that has a UUID
            snprintf(spare->uuid, sizeof(spare->uuid), "%s", uuid);
        } else {
            p = parse_string(line.c_str(), spare->uuid, sizeof(spare->uuid));
            p = parse_string(p, kname, sizeof(kname));
        }
        // The UUID is the key, so when two devices carry the same one, only the first listed gets
        // a record. The spare is kept for the next line, which overwrites its uuid and path.
        if (fsb_dev *known = fsb__get_dev_from_list(spare->uuid)) {
            known->flags &= static_cast<uint16_t>(~FSB_F_STALE);
            continue;
        }
        snprintf(spare->path, sizeof(spare->path), "/dev/%s", kname);
        parse_dev_t(p, &spare->dev);
        if (spare->dev == 0) {
            rvnlog(RVNLOG_NOTICE, "Not able to parse device id from [%s], try later", line.c_str());
            continue;
        }
        fsb__dev_add(spare);
        // The list owns the record now; clearing the pointer makes the next line allocate a fresh
        // one and keeps the cleanup below from freeing this one.
        spare = nullptr;
    }
    if (spare)
        free_dev(spare);
    // A partition stands ahead of its parent in the list, so when both are gone the partition is
    // freed first, the parent is then unreferenced, and one pass removes both.
    for (fsb_dev **pp = &fsb_dev_list; *pp;) {
        fsb_dev *d = *pp;
        if ((d->flags & FSB_F_STALE) && !referenced(d)) {
            *pp = d->next;
            free_dev(d);
        } else {
            pp = &d->next;
        }
    }
}

namespace {
// When the mount scan last said it found nothing to balance (none yet: -1).
time_t nothing_said_at = -1;
} // namespace

int fsb__init()
{
    nothing_said_at = -1;
    // Mount records point at device records, so they go first.
    while (fsb_mnt_list) {
        fsb_mnt *m = fsb_mnt_list;
        fsb_mnt_list = m->next;
        delete m;
    }
    while (fsb_dev_list) {
        fsb_dev *d = fsb_dev_list;
        fsb_dev_list = d->next;
        free_dev(d);
    }
    return 0;
}

// ---- the mount scan ----

void fsb__sync_db(void *, void *)
{
    rvnlog_dbg(RVNLOG_DEBUG, "Scanning new tc-dev mount points");
    std::string mounts = tool_path("/proc/mounts");
    FILE *mt = setmntent(mounts.c_str(), "r");
    if (mt == nullptr) {
        int e = errno;
        rvnlog(RVNLOG_ERR, "Failed to open %s due to %s(%d)", "/proc/mounts", strerror(e), e);
        return;
    }
    // Marking starts only after the mount table is open; a failed open therefore returns with the
    // mounts kept as they are.
    for (fsb_mnt *m = fsb_mnt_list; m; m = m->next)
        m->flags |= FSB_M_STALE;
    while (getmntent_r(mt, &fsb.ent, fsb.buf, sizeof(fsb.buf))) {
        // Sources such as "proc" or "tmpfs" are not device paths and have nothing to probe.
        if (fsb.ent.mnt_fsname[0] != '/')
            continue;
        fsb.uuid = get_blk_uuid(fsb.ent.mnt_fsname);
        if (fsb.uuid == nullptr)
            continue;
        fsb.dev = fsb__get_dev(fsb.uuid);
        if (fsb.dev == nullptr) {
            // lsblk learns the UUID from udev; ask udev to look again.
            udev_force_change(fsb.ent.mnt_fsname);
            continue;
        }
        if (!(fsb.dev->flags & FSB_F_DRIVE))
            continue;
        // Already balanced, or the same file system mounted at a second place: the existing record
        // is kept and only loses its stale mark.
        if (fsb_mnt *m = get_mnt(fsb.uuid)) {
            m->flags &= static_cast<uint16_t>(~FSB_M_STALE);
            continue;
        }
        // Keeps the type bits and drops the low byte with the stale mark: 0x0602 becomes 0x0600, a
        // partition on a drive.
        fsb.dev_flags = fsb.dev->flags & 0xFF00;
        add_mnt();
    }
    for (fsb_mnt *m = fsb_mnt_list; m;) {
        // Read before del_mnt, after which m must not be touched.
        fsb_mnt *next = m->next;
        if (m->flags & FSB_M_STALE)
            del_mnt(m);
        m = next;
    }
    endmntent(mt);
    // Nothing to balance is said once a minute while it lasts: a daemon that
    // finds no drive is not silent.
    if (fsb_mnt_list == nullptr) {
        time_t now = rvnlog_clock();
        // With the notice given at second 100, a scan at 130 is silent and one at 160 repeats it.
        // Finding a mount resets the mark to -1, so the notice comes at once when the last mount
        // disappears.
        if (nothing_said_at < 0 || now - nothing_said_at >= 60) {
            nothing_said_at = now;
            rvnlog(RVNLOG_NOTICE, "No mounted file system on a drive found: nothing to balance");
        }
    } else {
        nothing_said_at = -1;
    }
}
