// The free-space balancer: for every mounted file system on a drive that
// promises more logical than physical space, one reserved file
// "<mount>/.qlm_reserved/balancer" sized so that the free space the file system
// shows follows the drive's physical free space (scaled by the capacity ratio
// while plenty is free, plain as it fills, never given back when nearly full).
#pragma once

#include "fsb_discovery.h"

#include <cstdint>
#include <string>
#include <sys/statfs.h>

enum : uint16_t {
    FSB_M_SET = 0x0001,
    FSB_M_STALE = 0x0002,
    FSB_M_HAS_EATER = 0x0010,
    // The drive's capacities were not known when the record was made (a failed
    // free-space query): the eater and the ratio are decided once a query succeeds.
    FSB_M_RATIO_PENDING = 0x0020,
};

enum : uint8_t {
    FSB_ZONE_NONE = 0,
    FSB_ZONE_GREEN = 0x10,
    FSB_ZONE_YELLOW = 0x20,
    FSB_ZONE_GREEN_YELLOW = 0x30,
    FSB_ZONE_RED = 0x40,
};

// One balanced mount; owned by fsb_mnt_list.
struct fsb_mnt {
    fsb_mnt *next;
    char uuid[65];
    std::string fsname;
    std::string dir;
    std::string rsv_dir;  // dir + "/.qlm_reserved"
    std::string balancer; // rsv_dir + "/balancer"
    uint16_t flags;
    fsb_dev *dev;
    int8_t wait_level;
    uint8_t wait_time;
    uint8_t try_count;
    uint8_t try_result;
    uint64_t eat_space; // bytes
    uint64_t dev_free;  // bytes, after the 1 GiB margin
    struct statfs64 st;
};

extern fsb_mnt *fsb_mnt_list;
// Bytes 8..15 of the shared-memory object (set by the daemon shell).
extern const uint8_t *fsb_shared;

// Mount-scan state handed to add_mnt.
struct fsb_scan {
    const char *uuid;
    fsb_mnt *mnt;
    struct mntent ent;
    char buf[1024];
    fsb_dev *dev;
    uint16_t dev_flags;
};
extern fsb_scan fsb;

int fsb_timer__init();
void balance_free_space(void *data, void *event);
fsb_mnt *get_mnt(const char *uuid);
void add_mnt();
void del_mnt(fsb_mnt *m);
int fsb__pull_stat(fsb_mnt *m);
void fsb_zone__init(fsb_mnt *m);
void fsb_zone__adjust(fsb_mnt *m);
uint64_t fsb_zone__next_eat_space(fsb_mnt *m);
int fsb__adjust_free_space(fsb_mnt *m, uint64_t size);
// One tick of a mount's wait: true when the mount is balanced at this tick.
bool fsb__level_due(fsb_mnt *m);
// Counts one balancing (whether it changed the reserved size) and reconsiders
// the level after the row's number of tries.
void fsb__level_step(fsb_mnt *m, bool changed);

uint64_t fsb_tc__get_dev_free_space(fsb_dev *d);
uint64_t fsb_tc__get_seg_free_space(fsb_dev *d);
int fsb_tc__seg_register(fsb_dev *drive, qlm_pt_ctx *pt);
int fsb_tc__seg_deregister(fsb_dev *drive, qlm_pt_ctx *pt);
void fsb_tc__log_seg(const qlm_pt_ctx *pt, int level);

// The adaptive level table: wait in ticks, tries, down when changes >=, up when changes <=.
struct fsb_level {
    int8_t wait;
    int8_t tries;
    int8_t down;
    int8_t up;
};
extern const fsb_level levelLkp[21];
