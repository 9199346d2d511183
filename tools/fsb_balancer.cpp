/*
 * Sizes a reserved file in each mounted file system so that the free space users see follows what
 * the drive can still take. add_mnt turns the scan state in fsb into a record on fsb_mnt_list and
 * registers a partition with its drive. Every 3 seconds balance_free_space walks that list:
 * fsb__pull_stat reads file system and drive, fsb_zone__next_eat_space picks a size by zone, and
 * fsb__adjust_free_space applies it. fsb__level_step makes checks rarer while the size holds and
 * more frequent while it changes. ec_init must run before fsb_timer__init, which starts the
 * timers.
 */
#include "fsb_balancer.h"

#include "event_channel.h"
#include "rvnlog.h"
#include "tool_env.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

fsb_mnt *fsb_mnt_list;
const uint8_t *fsb_shared;
fsb_scan fsb;

// Levels 0..20; 255 is stored for "never up" and compared as the signed -1.
const fsb_level levelLkp[21] = {
    {1, 1, 2, 0},   {1, 5, 6, 2},   {2, 5, 3, 1},   {3, 5, 3, 1},   {4, 5, 3, 0},   {5, 5, 3, 0},
    {6, 3, 2, 0},   {7, 3, 2, 0},   {8, 3, 2, 0},   {9, 3, 2, 0},   {10, 3, 2, 0},  {11, 2, 2, 0},
    {12, 2, 2, 0},  {13, 2, 2, 0},  {14, 2, 2, 0},  {15, 2, 2, 0},  {16, 2, 2, 0},  {17, 2, 2, 0},
    {18, 2, 2, 0},  {19, 2, 2, 0},  {20, 2, 2, static_cast<int8_t>(255)},
};

namespace {

constexpr uint64_t MARGIN_SECTORS = 0x200000; // 1 GiB kept back from every drive answer
constexpr uint64_t SIZE_GRAIN = ~((uint64_t(1) << 26) - 1); // reserved sizes are whole 64 MiB
constexpr uint8_t DEFAULT_PCT = 85;
constexpr uint8_t MAX_PCT = 95;

ec_event db_sync_event = {{10, 0}, fsb__sync_db, nullptr, &db_sync_event};
ec_event balancer_event = {{3, 0}, balance_free_space, nullptr, &balancer_event};

// The drive's ioctls go to its block device, or to the file of an exported
// drive (a machine path, as the loop device names it).
int open_dev(const fsb_dev *d)
{
    return open(d->ctl[0] ? d->ctl : tool_path(d->path).c_str(), O_RDONLY | O_CLOEXEC);
}

fsb_dev *drive_of(fsb_mnt *m)
{
    return ((m->flags & FSB_F_PART) && m->dev->part && m->dev->part->parent) ? m->dev->part->parent : m->dev;
}

// Both sources count 512-byte sectors: the registered segment's cap for a partition, phy_space for
// a whole drive.
uint64_t cap_bytes(const fsb_dev *d)
{
    if (d->part)
        return d->part->pt.cap * 512;
    return d->fs.phy_space * 512;
}

// The shared bytes as they are now; zeros (no percentage set) without the object.
void read_shared(uint8_t out[8])
{
    if (fsb_shared)
        memcpy(out, fsb_shared, 8);
    else
        memset(out, 0, 8);
}

// Capacity ratio and eater from the drive's free-space record; a drive that has
// not told its capacities (phy_space 0) is not divided by and gets no eater yet.
void decide_eater(fsb_mnt *m)
{
    fsb_dev *drive = drive_of(m);
    if (drive->fs.phy_space == 0) {
        m->flags |= FSB_M_RATIO_PENDING;
        m->dev->ratio = 128;
        return;
    }
    m->flags &= static_cast<uint16_t>(~FSB_M_RATIO_PENDING);
    if (drive->fs.user_space > drive->fs.phy_space)
        m->flags |= FSB_M_HAS_EATER;
    // The ratio is in steps of 1/128, so 128 means one to one: 3 TiB of user space on 2 TiB
    // physical gives 192.
    m->dev->ratio = static_cast<uint16_t>(drive->fs.user_space * 128 / drive->fs.phy_space);
}

} // namespace

void fsb_tc__log_seg(const qlm_pt_ctx *pt, int level)
{
    rvnlog_dbg(level, "op %u verbose %u pt_id %u start %llu end %llu cap %llu free_space %llu Sectors", pt->op,
               pt->verbose, pt->pt_id, static_cast<unsigned long long>(pt->sec_start),
               static_cast<unsigned long long>(pt->sec_end), static_cast<unsigned long long>(pt->cap),
               static_cast<unsigned long long>(pt->free_space));
}

// Returns bytes after holding back the margin: 3 GiB reported gives 2 GiB, and 1 GiB or less gives
// 0. An open or ioctl failure gives 0 too and leaves d->fs as it was, because the query works on a
// copy.
uint64_t fsb_tc__get_dev_free_space(fsb_dev *d)
{
    int fd = open_dev(d);
    if (fd < 0) {
        int e = errno;
        rvnlog_dbg(RVNLOG_ERR, "Failed to open the device %s due to %s(%d).", d->path, strerror(e), e);
        return 0;
    }
    qlm_freespace_ctx fs = d->fs;
    int r = ioctl(fd, IOCTL_GET_FREE_SPACE, &fs);
    int e = errno;
    close(fd);
    if (r != 0) {
        rvnlog(RVNLOG_ERR, "Failed to get free space from disk %s due to %s(%d)", d->path, strerror(e), e);
        return 0;
    }
    fs.free_space = fs.free_space > MARGIN_SECTORS ? fs.free_space - MARGIN_SECTORS : 0;
    d->fs = fs;
    return fs.free_space * 512;
}

// The request goes to the parent drive and carries the segment's own record, including the op kept
// in it. add_mnt leaves PT_QUERY there; another value would turn this reading into a different
// command.
uint64_t fsb_tc__get_seg_free_space(fsb_dev *d)
{
    fsb_dev *parent = d->part ? d->part->parent : nullptr;
    if (parent == nullptr)
        return 0;
    int fd = open_dev(parent);
    if (fd < 0) {
        int e = errno;
        rvnlog(RVNLOG_ERR, "Failed to open the device %s due to %s(%d). %s:%d", parent->path, strerror(e), e,
               __FILE_NAME__, __LINE__);
        return 0;
    }
    qlm_pt_ctx pt = d->part->pt;
    int r = ioctl(fd, IOCTL_PARTITION_ADMIN, &pt);
    int e = errno;
    close(fd);
    if (r != 0) {
        rvnlog(RVNLOG_ERR, "Failed to query partition, %s, free space due to %s(%d)", d->path, strerror(e), e);
        return 0;
    }
    pt.free_space = pt.free_space > MARGIN_SECTORS ? pt.free_space - MARGIN_SECTORS : 0;
    d->part->pt = pt;
    rvnlog_dbg(RVNLOG_DEBUG, "tc_seg: OP %u", pt.op);
    rvnlog_dbg(RVNLOG_DEBUG, "tc_seg: verbose %u", pt.verbose);
    rvnlog_dbg(RVNLOG_DEBUG, "tc_seg: id %u", pt.pt_id);
    rvnlog_dbg(RVNLOG_DEBUG, "tc_seg: start %u", static_cast<unsigned>(pt.sec_start));
    rvnlog_dbg(RVNLOG_DEBUG, "tc_seg: size %u", static_cast<unsigned>(pt.cap));
    rvnlog_dbg(RVNLOG_DEBUG, "tc_seg: end %u", static_cast<unsigned>(pt.sec_end));
    rvnlog_dbg(RVNLOG_DEBUG, "tc_seg: free_space %llu %llu MB", static_cast<unsigned long long>(pt.free_space),
               static_cast<unsigned long long>(pt.free_space / 2048));
    rvnlog_dbg(RVNLOG_DEBUG, "tc_seg: app_used %llu", static_cast<unsigned long long>(pt.app_used));
    return pt.free_space * 512;
}

// Creates the segment and then has the drive sync its free space; 0 means both worked, or that a
// query found it registered already. pt is itself the request, so op holds the last command sent
// on return and the caller must set it again.
int fsb_tc__seg_register(fsb_dev *drive, qlm_pt_ctx *pt)
{
    rvnlog_dbg(RVNLOG_DEBUG, "register_partition %%");
    fsb_tc__log_seg(pt, RVNLOG_DEBUG);
    int fd = open_dev(drive);
    if (fd < 0) {
        int e = errno;
        rvnlog_dbg(RVNLOG_ERR, "Failed to open the device %s due to %s(%d).", drive->path, strerror(e), e);
        return 1;
    }
    int result = 1;
    pt->op = PT_CREATE;
    if (ioctl(fd, IOCTL_PARTITION_ADMIN, pt) != 0) {
        int e = errno;
        if (e != EFAULT) {
            rvnlog(RVNLOG_ERR, "Failed to register partition for %s due to %s(%d)", drive->path, strerror(e), e);
            close(fd);
            return 1;
        }
        // The drive answers EFAULT for a taken slot as for a refused record: the
        // partition may be registered already.
        pt->op = PT_QUERY;
        if (ioctl(fd, IOCTL_PARTITION_ADMIN, pt) == 0) {
            close(fd);
            return 0;
        }
        // The delete goes out with cap 0, so the size is kept aside for the create after it. A
        // failed delete is only logged and the create is tried regardless.
        uint64_t cap = pt->cap;
        pt->op = PT_DELETE;
        pt->cap = 0;
        if (ioctl(fd, IOCTL_PARTITION_ADMIN, pt) != 0) {
            e = errno;
            rvnlog(RVNLOG_ERR, "Failed to unregister partition for %s due to %s(%d)", drive->path, strerror(e), e);
        }
        pt->cap = cap;
        pt->op = PT_CREATE;
        if (ioctl(fd, IOCTL_PARTITION_ADMIN, pt) != 0) {
            e = errno;
            rvnlog(RVNLOG_ERR, "Failed to re-register partition for %s due to %s(%d)", drive->path, strerror(e), e);
            close(fd);
            return 1;
        }
    }
    pt->op = PT_SYNC;
    if (ioctl(fd, IOCTL_PARTITION_ADMIN, pt) != 0) {
        int e = errno;
        rvnlog(RVNLOG_ERR, "Failed to initial free space sync, partition %s, due to %s(%d)", drive->path, strerror(e),
               e);
    } else {
        result = 0;
    }
    close(fd);
    return result;
}

// cap is 0 only for the request and is put back even on failure, so the record keeps its size; op
// stays PT_DELETE.
int fsb_tc__seg_deregister(fsb_dev *drive, qlm_pt_ctx *pt)
{
    rvnlog_dbg(RVNLOG_DEBUG, "deregister_partition %%");
    int fd = open_dev(drive);
    if (fd < 0) {
        int e = errno;
        rvnlog_dbg(RVNLOG_ERR, "Failed to open the device %s due to %s(%d).", drive->path, strerror(e), e);
        return 1;
    }
    uint64_t cap = pt->cap;
    pt->op = PT_DELETE;
    pt->cap = 0;
    int r = ioctl(fd, IOCTL_PARTITION_ADMIN, pt);
    int e = errno;
    pt->cap = cap;
    close(fd);
    if (r != 0) {
        rvnlog(RVNLOG_ERR, "Failed to deregister tc_seg for %s due to %s(%d)", drive->path, strerror(e), e);
        return 1;
    }
    return 0;
}

fsb_mnt *get_mnt(const char *uuid)
{
    for (fsb_mnt *m = fsb_mnt_list; m; m = m->next)
        if (strcmp(m->uuid, uuid) == 0)
            return m;
    return nullptr;
}

// Refreshes the device, the reserved size, the file system counts and the drive's free space. It
// must run before fsb_zone__next_eat_space, which works from these stored values.
int fsb__pull_stat(fsb_mnt *m)
{
    if (fsb_dev *d = fsb__get_dev_from_list(m->uuid))
        m->dev = d;
    create_file_if_none(m->dir.c_str(), m->dev->dev, m->balancer.c_str());
    for (;;) {
        // The size is read before and after statfs64 because size and free count are added up
        // later. Were the file to grow by 64 MiB in between, the old size plus the new free count
        // would come out 64 MiB short.
        m->eat_space = reserved_size(m->dir.c_str(), m->dev->dev);
        struct statfs64 st;
        if (statfs64(m->dir.c_str(), &st) != 0) {
            int e = errno;
            rvnlog(RVNLOG_ERR, "Failed to get VFS stat from %s due to %s(%d)", m->fsname.c_str(), strerror(e), e);
            break;
        }
        m->st = st;
        if (reserved_size(m->dir.c_str(), m->dev->dev) == m->eat_space)
            break; // else someone resized it meanwhile: read both again
    }
    m->dev_free = (m->flags & FSB_F_PART) ? fsb_tc__get_seg_free_space(m->dev) : fsb_tc__get_dev_free_space(m->dev);
    // For a partition the query above asks only about the segment, so the parent is asked for its
    // capacities before decide_eater looks at them.
    if (m->flags & FSB_M_RATIO_PENDING) {
        if ((m->flags & FSB_F_PART) && m->dev->part && m->dev->part->parent)
            fsb_tc__get_dev_free_space(m->dev->part->parent);
        decide_eater(m);
        if (!(m->flags & FSB_M_RATIO_PENDING))
            fsb_zone__adjust(m); // thresholds and ratio from the capacities now known
    }
    return 0;
}

// Derives the thresholds from the percentage p. With 85, green_fs and green_cap are 15%,
// yellow_cap is 12% (q is 88) and red_cap is 5%. As p and q stop at 95, green_cap is never below
// yellow_cap, nor yellow_cap below red_cap. The shared bytes are copied so that
// fsb_zone__next_eat_space can notice a change, and a percentage that is not taken leaves the last
// one in force, or 85 at the start.
void fsb_zone__adjust(fsb_mnt *m)
{
    fsb_zone_cb *z = &m->dev->zone;
    uint8_t now[8];
    read_shared(now);
    memcpy(z->shared, now, 8);
    z->state = FSB_ZONE_NONE;
    z->ratio = m->dev->ratio;
    // The object is writable by its group: a percentage beyond 95 would drive
    // (100 - p) below zero and switch the zones off, so it is not taken.
    uint8_t p = now[1];
    if (fsb_shared == nullptr || p > MAX_PCT) {
        if (fsb_shared)
            rvnlog(RVNLOG_ERR, "Ignore green-zone percentage %u of the shared memory, not in 0 to %u", p, MAX_PCT);
        p = z->pct ? z->pct : DEFAULT_PCT;
    }
    z->pct = p;
    uint8_t q = static_cast<uint8_t>(p + 3 > MAX_PCT ? MAX_PCT : p + 3);
    uint64_t fs = static_cast<uint64_t>(m->st.f_blocks) * static_cast<uint64_t>(m->st.f_bsize);
    uint64_t cap = cap_bytes(m->dev);
    z->green_fs = (100 - p) * fs / 100;
    z->green_cap = (100 - p) * cap / 100;
    z->yellow_cap = (100 - q) * cap / 100;
    z->red_cap = 5 * cap / 100;
}

void fsb_zone__init(fsb_mnt *m) { fsb_zone__adjust(m); }

// Picks the reserved file's size in bytes. R is the free space the file system would have without
// that file, E what the drive can still take once the dirty bytes are written, and H the size at
// which the free space shown equals E. With R at 1000 GiB and E at 400 GiB, H is 600 GiB.
uint64_t fsb_zone__next_eat_space(fsb_mnt *m)
{
    fsb_dev *d = m->dev;
    fsb_zone_cb *z = &d->zone;
    d->dirty = get_dirty_bytes();
    uint64_t vfs_free = static_cast<uint64_t>(m->st.f_bsize) * static_cast<uint64_t>(m->st.f_bfree);
    uint64_t R = m->eat_space + vfs_free;
    uint64_t E = m->dev_free > d->dirty ? m->dev_free - d->dirty : 0;
    uint8_t now[8];
    read_shared(now);
    // Done before the thresholds and the ratio are used, since fsb_zone__adjust rewrites them.
    if (memcmp(now, z->shared, 8) != 0)
        fsb_zone__adjust(m);
    uint64_t H = R > E ? R - E : 0;
    uint64_t ratio = z->ratio;
    uint64_t next;
    uint8_t zone;
    if (vfs_free + H > z->green_fs && E > z->green_cap) {
        zone = FSB_ZONE_GREEN;
        uint64_t shown = E * ratio / 128;
        // With R 1000 GiB, E 400 GiB and a ratio of 256, 800 GiB are shown and 200 GiB reserved.
        // The test keeps the unsigned difference from wrapping when shown exceeds R.
        next = shown >= R ? 0 : R - shown;
    } else if (E < z->red_cap) {
        zone = FSB_ZONE_RED;
        next = H > m->eat_space ? H : m->eat_space; // never given back in red
    } else if (E > z->yellow_cap) {
        zone = FSB_ZONE_GREEN_YELLOW;
        // The enlargement fades from the full ratio at the green threshold to none
        // (the plain free space, as in yellow) at the yellow threshold.
        uint64_t f = ratio;
        // Halfway between the thresholds a ratio of 256 gives f = 192, so an E of 400 GiB shows
        // 600 GiB. The tests keep the divisor above zero and ratio - 128 from wrapping.
        if (E < z->green_cap && z->green_cap > z->yellow_cap && ratio > 128)
            f = 128 + (ratio - 128) * (E - z->yellow_cap) / (z->green_cap - z->yellow_cap);
        uint64_t shown = E * f / 128;
        next = shown >= R ? 0 : R - shown;
    } else {
        zone = FSB_ZONE_YELLOW;
        next = H;
    }
    // Rounds down, so 100 MiB becomes 64 MiB, and drifts within one 64 MiB step cause no resize.
    next &= SIZE_GRAIN;
    if (zone != z->state) {
        z->state = zone;
        const char *name = zone == FSB_ZONE_GREEN          ? "green"
                           : zone == FSB_ZONE_GREEN_YELLOW ? "green-yellow"
                           : zone == FSB_ZONE_YELLOW       ? "yellow"
                                                           : "red";
        rvnlog(RVNLOG_NOTICE, "Enter %s zone", name);
    }
    return next;
}

// Grows with posix_fallocate, which allocates real blocks and so lowers the file system's free
// count; shrinks with ftruncate, which gives them back. Problems are logged, and the result is 0
// on every path.
int fsb__adjust_free_space(fsb_mnt *m, uint64_t size)
{
    if (size == m->eat_space)
        return 0;
    int fd = reserved_open(m->dir.c_str(), m->dev->dev, true);
    if (fd < 0) {
        int e = errno;
        rvnlog(RVNLOG_ERR, "Failed to open/create space balancer %s due to %s(%d)", m->balancer.c_str(), strerror(e),
               e);
        return 0;
    }
    // The opened file must lie on the expected device; one that ended up elsewhere would take
    // space from the wrong file system, so it is removed and not resized.
    uint64_t st_dev = 0;
    if (verify__file_dev(m->dev->dev, fd, &st_dev) != 0) {
        close(fd);
        unlink(m->balancer.c_str());
        int e = errno;
        rvnlog(RVNLOG_NOTICE, "Elastic file %s (%x) is not on qldv dev (%x), msg %s, code %d.", m->balancer.c_str(),
               static_cast<unsigned>(st_dev), static_cast<unsigned>(m->dev->dev), strerror(e), e);
        return 0;
    }
    if (size > m->eat_space) {
        int e = posix_fallocate(fd, 0, static_cast<off_t>(size));
        if (e != 0)
            rvnlog(RVNLOG_ERR,
                   "Failed to fallocate the space balancer %s due to [ %s(%d) ]: [fd]=%d [next_eat_space]=%llu "
                   "[eat_space]=%llu",
                   m->balancer.c_str(), strerror(e), e, fd, static_cast<unsigned long long>(size),
                   static_cast<unsigned long long>(m->eat_space));
    } else if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        int e = errno;
        rvnlog(RVNLOG_ERR, "Failed to ftruncate the space balancer %s due to %s(%d)", m->balancer.c_str(), strerror(e),
               e);
    }
    m->eat_space = size;
    rvnlog_dbg(RVNLOG_DEBUG, "Adjust %s size to %llu GiB", m->balancer.c_str(),
               static_cast<unsigned long long>(size >> 30));
    close(fd);
    return 0;
}

// Expects fsb to hold the uuid, mount entry, device and flags of the mount to add. The record
// joins the list only after its first readings, so the list holds no half-built one.
void add_mnt()
{
    auto *m = new (std::nothrow) fsb_mnt();
    if (m == nullptr) {
        rvnlog(RVNLOG_ERR, "Failed to allocate tc-dev mount structure");
        return;
    }
    snprintf(m->uuid, sizeof(m->uuid), "%s", fsb.uuid);
    m->fsname = fsb.ent.mnt_fsname;
    m->dir = fsb.ent.mnt_dir;
    m->rsv_dir = m->dir + "/.qlm_reserved";
    m->balancer = m->rsv_dir + "/balancer";
    m->flags = static_cast<uint16_t>((fsb.dev_flags & 0xFF00) | FSB_M_SET);
    m->wait_level = 3;
    m->dev = fsb.dev;
    m->eat_space = reserved_size(m->dir.c_str(), m->dev->dev);
    fsb.mnt = m;

    fsb_dev *d = m->dev;
    if (m->flags & FSB_F_PART) {
        fsb_part *part = d->part;
        if (part == nullptr || part->parent == nullptr) {
            delete m;
            return;
        }
        fsb_tc__get_dev_free_space(part->parent);
        if (fsb_tc__seg_register(part->parent, &part->pt) != 0) {
            delete m;
            return;
        }
        part->pt.op = PT_QUERY;
        // Sizes are in sectors, with the physical share set to half. The enlarge ratio does not
        // come from here: decide_eater takes it from the drive's record.
        d->fs.user_space = part->size;
        d->fs.phy_cap = part->size / 2;
        d->fs.phy_space = part->size / 2;
    }
    // The order matters: decide_eater needs the drive's capacities, and fsb_zone__init needs the
    // file system counts and the ratio.
    fsb__pull_stat(m);
    decide_eater(m);
    fsb_zone__init(m);
    m->next = fsb_mnt_list;
    fsb_mnt_list = m;
    if (m->flags & FSB_M_HAS_EATER) {
        create_file_if_none(m->dir.c_str(), d->dev, m->balancer.c_str());
        fsb__adjust_free_space(m, fsb_zone__next_eat_space(m));
    }
    rvnlog(RVNLOG_NOTICE,
           "add %s device, %s, at %s mount point, size %lld GiB, hw size %lld GiB, capacity enlarge ratio %u/128, "
           "dev_id %x",
           m->fsname.c_str(), m->uuid, m->dir.c_str(), static_cast<long long>(d->fs.user_space >> 21),
           static_cast<long long>(d->fs.phy_cap >> 21), d->ratio, static_cast<unsigned>(d->dev));
}

// Frees m, so the caller must not use it afterwards. The segment's device is looked up again by
// uuid, and the reserved file stays on the file system.
void del_mnt(fsb_mnt *m)
{
    rvnlog(RVNLOG_NOTICE, "delete %s device at %s mount point", m->fsname.c_str(), m->dir.c_str());
    for (fsb_mnt **pp = &fsb_mnt_list; *pp; pp = &(*pp)->next) {
        if (*pp == m) {
            *pp = m->next;
            break;
        }
    }
    if (m->flags & FSB_F_PART) {
        fsb_dev *d = fsb__get_dev(m->uuid);
        if (d && d->part && d->part->parent)
            fsb_tc__seg_deregister(d->part->parent, &d->part->pt);
    }
    delete m;
}

// Counts timer ticks until the level's wait is reached: at level 3, two calls answer false and the
// third true, which is about every 9 seconds.
bool fsb__level_due(fsb_mnt *m)
{
    m->wait_time++;
    if (static_cast<int8_t>(m->wait_time) < levelLkp[m->wait_level].wait)
        return false;
    m->wait_time = 0;
    return true;
}

// Judges the level after a full round of tries. At level 3 that is five checks: three or more
// changes move to level 2, one or none to level 4, and two stay. Level 1 would need 6 changes in 5
// tries and level 0 would need 2 in 1, so neither moves down and the index stays at 0 or above.
void fsb__level_step(fsb_mnt *m, bool changed)
{
    const fsb_level &row = levelLkp[m->wait_level];
    if (changed)
        m->try_result++;
    m->try_count++;
    if (static_cast<int8_t>(m->try_count) < row.tries)
        return;
    // Signed bytes: level 20's "up" entry is 255, compared as -1, so it never goes up.
    if (static_cast<int8_t>(m->try_result) >= row.down)
        m->wait_level--;
    else if (static_cast<int8_t>(m->try_result) <= row.up)
        m->wait_level++;
    m->try_count = 0;
    m->try_result = 0;
}

// The link to the next mount is read after the body, so nothing called here may delete the mount
// at hand.
void balance_free_space(void *, void *)
{
    for (fsb_mnt *m = fsb_mnt_list; m; m = m->next) {
        rvnlog_dbg(RVNLOG_DUMP, "check %s device flags = 0x%x %s", m->fsname.c_str(), m->flags,
                   (m->flags & FSB_M_HAS_EATER) ? "has_eater" : "");
        if (!(m->flags & FSB_M_HAS_EATER)) {
            // Asked on each tick, without the level's wait; a mount that turns out to need an
            // eater is first resized on a later tick.
            if (m->flags & FSB_M_RATIO_PENDING)
                fsb__pull_stat(m); // learns the capacities once the drive answers
            continue;
        }
        // The level indexes a table of 21 rows, so a value outside it goes back to the start
        // level.
        if (m->wait_level < 0 || m->wait_level > 20)
            m->wait_level = 3;
        if (!fsb__level_due(m))
            continue;
        fsb__pull_stat(m);
        uint64_t next = fsb_zone__next_eat_space(m);
        bool changed = next != m->eat_space;
        if (changed)
            fsb__adjust_free_space(m, next);
        fsb__level_step(m, changed);
    }
}

int fsb_timer__init()
{
    if (ec_add_event(1, &db_sync_event) != 0) {
        rvnlog(RVNLOG_ERR, "Failed to start tc-dev db sync event");
        return 1;
    }
    // Run at once rather than waiting for the first 10-second tick.
    fsb__sync_db(nullptr, nullptr);
    if (ec_add_event(1, &balancer_event) != 0) {
        rvnlog(RVNLOG_ERR, "Failed to start tc-dev free space balancer");
        return 1;
    }
    return 0;
}
