// Units of a stopped drive's image file: where the pages the system band
// wrote with a given tag lie, and random bytes over them.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "blk_meta.h"
#include "simdrive/sim_card.h"
#include "simdrive/sim_chunk.h"
#include "simdrive/sim_image.h"

// One unit in the image file: the byte offset of its plane page's record and
// the unit's offset in that record.
struct image_unit {
    xt_u64 rec = 0;
    xt_u32 off = 0;
};

// The units of the image at `path` whose page (after the unit's chunk
// header) starts with the 40-bit `tag` (a ROUTE page's, the TAIL's), in the
// order they lie in the file. Erased pages (holes) are skipped.
inline std::vector<image_unit> image_units_tagged(const std::string &path, xt_u64 tag)
{
    std::vector<image_unit> out;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return out;
    sim_image_header h{};
    if (pread(fd, &h, sizeof h, 0) != (ssize_t)sizeof h || h.record_bytes < SIM_UNIT_BYTES) {
        close(fd);
        return out;
    }
    std::vector<xt_u8> b(h.record_bytes);
    const xt_u32 units = h.record_bytes / SIM_UNIT_BYTES;
    const xt_u64 end = h.data_off + h.data_bytes;
    for (xt_u64 at = h.data_off; at < end; at += h.record_bytes) {
        const off_t d = lseek(fd, (off_t)at, SEEK_DATA);
        if (d < 0 || (xt_u64)d >= end) break;
        // Past a hole: on to the record the data starts in.
        at = h.data_off + ((xt_u64)d - h.data_off) / h.record_bytes * h.record_bytes;
        if (pread(fd, b.data(), b.size(), (off_t)at) != (ssize_t)b.size()) break;
        for (xt_u32 u = 0; u < units; u++)
            if (blk_meta_tag40(&b[u * SIM_UNIT_BYTES + SIM_CHUNK_HDR_BYTES]) == tag)
                out.push_back(image_unit{at, u * SIM_UNIT_BYTES});
    }
    close(fd);
    return out;
}

// Random bytes (from `seed`) over every unit of `units` in the image at
// `path`; false when the image does not take them.
inline bool image_scramble_units(const std::string &path, const std::vector<image_unit> &units, xt_u64 seed)
{
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    std::mt19937_64 r(seed);
    std::vector<xt_u8> junk(SIM_UNIT_BYTES);
    bool ok = true;
    for (const image_unit &u : units) {
        for (auto &c : junk) c = (xt_u8)r();
        ok = ok && pwrite(fd, junk.data(), junk.size(), (off_t)(u.rec + u.off)) == (ssize_t)junk.size();
    }
    close(fd);
    return ok;
}
