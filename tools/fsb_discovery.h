// Device and mount discovery of the balancer daemon: the device list built
// from lsblk (a record per block device, and for a drive partition its parent
// namespace and sector range from sysfs), the mount scan over the mount table
// that makes and removes the balancer's mount records, and the small helpers
// both host programs share (text-field parsers, sysfs number reader, block
// device size and UUID, dirty bytes, the reserved file's safe open).
#pragma once

#include "qlm_space_ioctl.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <mntent.h>

// Device flags.
enum : uint16_t {
    FSB_F_STALE = 0x0002,
    FSB_F_PART = 0x0200, // partition of a drive
    FSB_F_DRIVE = 0x0400, // on a drive
};

// Zone control of one device (thresholds in bytes; see the balancer).
struct fsb_zone_cb {
    uint8_t shared[8];        // bytes 8..15 of the shared-memory object as last seen
    uint16_t ratio;           // capacity ratio, 1/128 units
    uint8_t pct;              // green-zone percentage in use (0..95)
    uint64_t green_fs;        // (100 - p) * FS / 100
    uint64_t green_cap;       // (100 - p) * CAP / 100
    uint64_t yellow_cap;      // (100 - q) * CAP / 100, q = min(p + 3, 95)
    uint64_t red_cap;         // 5 * CAP / 100
    uint8_t state;            // 0 none, 0x10 green, 0x30 green-yellow, 0x20 yellow, 0x40 red
};

struct fsb_dev;

struct fsb_part {
    fsb_dev *parent;  // namespace record
    int index;        // partition number - 1
    uint64_t number;
    uint64_t start;   // sectors
    uint64_t size;    // sectors
    qlm_pt_ctx pt;
};

// One block device lsblk lists with a UUID; owned by fsb_dev_list.
struct fsb_dev {
    fsb_dev *next;
    char uuid[65];   // file-system UUID; a parent namespace made from a partition holds its path
    char path[257];  // "/dev/" + kernel name
    char ctl[257];   // the file the drive's ioctls go to when not `path` (an exported drive)
    uint64_t dev;    // dev_t from the MAJ:MIN column
    uint64_t size;   // bytes, drive devices only
    uint64_t dirty;  // /proc/sys/vm/dirty_bytes at the last zone decision
    fsb_zone_cb zone;
    uint16_t flags;
    uint16_t ratio;
    qlm_freespace_ctx fs;
    fsb_part *part;  // partitions only
};

extern fsb_dev *fsb_dev_list;

int fsb__init();
void fsb__sync_db(void *data, void *event);
void fsb__sync_dev_list();
fsb_dev *fsb__get_dev(const char *uuid);
fsb_dev *fsb__get_dev_from_list(const char *uuid);
fsb_dev *fsb__get_dev_via_path_from_list(const char *path);
fsb_dev *fsb__get_dev_via_path(const char *path);
void fsb__dev_add(fsb_dev *rec);
uint16_t fsb__set_dev_type(const char *path, fsb_dev *rec);
int fsb_part__init(const char *path, fsb_dev *rec);
fsb_dev *fsb_part__sync_root_dev(fsb_dev *rec, const char *parent_path);
int fsb_part__read_from_sysfile(const char *dir, const char *name, uint64_t *value);

const char *get_blk_uuid(const char *dev_path);
uint64_t get_blk_size(const char *path);
uint64_t get_dirty_bytes();
// 0 when the open file lies on `dev`, 1 when elsewhere, or fstat's error number
// (then `st_dev` is not set).
int verify__file_dev(uint64_t dev, int fd, uint64_t *st_dev);
void udev_force_change(const char *dev_name);

// The reserved directory ".qlm_reserved" and its file "balancer" of the file
// system mounted at `mount_dir` on `dev`, opened read-write without following
// any link: the mount point must lie on `dev`, the directory must be ours
// (owner, mode 0700, no symbolic link) and the file a regular file of ours with
// one link. With `create` a missing directory (0700) or file (0600) is made.
// Answers the descriptor, or -1 with errno (EXDEV: the mount point is not on
// the device; EPERM: the directory or the file is not one we may use).
int reserved_open(const char *mount_dir, uint64_t dev, bool create);
// The reserved file's size, 0 when it is missing or refused.
uint64_t reserved_size(const char *mount_dir, uint64_t dev);
// Makes the directory and the file when missing (the daemon's create_file_if_none).
void create_file_if_none(const char *mount_dir, uint64_t dev, const char *file_path);

// Text-field parsers shared by both programs; each stops at the end of the text.
const char *parse_string(const char *text, char *field, size_t field_size);
const char *parse_dev_t(const char *text, uint64_t *dev);
const char *parse_uint64(const char *text, uint64_t *value);
const char *parse_range(const char *text, uint64_t *first, uint64_t *second);
// Pattern of a drive partition's path and its start sector from sysfs
// (both programs): true when `path` names a drive partition.
bool is_qldv_part(const char *path);
// A drive exported as a file (qlmv_sim --export): the file "qlmv<n>" of a
// FUSE mount, whose server answers the drive's ioctls.
bool is_exported_drive(const char *file);
// The exported drive behind loop device `dev_path` ("/dev/loop<n>"): true and
// its file (the loop device's backing file) in *file.
bool exported_drive_of(const char *dev_path, std::string *file);
// Start sector of a drive partition: 0 and the value, or an error number.
int part_startlba(const char *part_path, uint64_t *start);
