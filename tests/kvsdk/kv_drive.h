// A simulated drive in the test's process for the SDK's tests: host I/O,
// namespaces and the driver's key-value service, the SDK's namespace nodes
// led to it. Kept apart from the SDK's header (their names of print levels
// differ), so it speaks plain types.
#pragma once

#include <cstdint>
#include <memory>

#include "driver/qlmv_kv_ops.h"


class KvDrive {
public:
    KvDrive();
    ~KvDrive();
    // A blank drive: namespace 1 of `ns_sectors` (whole 256 MiB entries,
    // the driver's records included) and free room for one more of that
    // size; memory blocks of `block_pages` append points. Test failures say
    // what went wrong.
    void start(uint64_t ns_sectors, uint32_t block_pages);
    // An orderly stop of the drive and the next start from its image.
    void restart();
    // The drive's power is cut (the card keeps what its capacitor saves,
    // nothing else runs on) and the next start takes the power-fail path.
    void power_cut_restart();
    // The drive is closed in order and its image removed.
    void stop();
    // Leads the namespace nodes to the drive, or nowhere.
    void attach_nodes(bool on);
    // Sectors the key-value service hands the SDK on namespace `nsid`.
    uint64_t kv_sectors(uint32_t nsid);

    void fail(qlmv_kv_op op, unsigned skip, unsigned count);
    void clear_faults();
    unsigned calls(qlmv_kv_op op);
    // A byte of both key-value state slots of namespace `nsid` (its last
    // 64 KiB) flipped on the drive: the driver's records no longer read back.
    void damage_records(uint32_t nsid);
    // The status byte of a linked block of namespace `nsid`; -1 when none.
    int set_preserve(uint32_t nsid, unsigned bid, uint8_t preserve);

private:
    struct impl;
    std::unique_ptr<impl> p_;
};
