// What the fuzz rigs share: an input read in order, and the end of a log.
#pragma once

#include <cstddef>
#include <string>

#include "qlm_types.h"

namespace fuzz_input {

// Bytes of an input taken in order; what runs out reads as zeros.
struct reader {
    const xt_u8 *p;
    size_t n;
    xt_u8 u8()
    {
        if (!n) return 0;
        n--;
        return *p++;
    }
    xt_u32 u32()
    {
        xt_u32 v = 0;
        for (int i = 0; i < 4; i++) v |= (xt_u32)u8() << (8 * i);
        return v;
    }
    xt_u64 u64()
    {
        xt_u64 v = 0;
        for (int i = 0; i < 8; i++) v |= (xt_u64)u8() << (8 * i);
        return v;
    }
    // Up to `want` bytes; fewer when the input ends.
    const xt_u8 *take(size_t want, size_t *got)
    {
        *got = want < n ? want : n;
        const xt_u8 *at = p;
        p += *got;
        n -= *got;
        return at;
    }
};

// The end of a log, where what went wrong is.
inline std::string tail(const std::string &log) { return log.size() > 6000 ? log.substr(log.size() - 6000) : log; }

}  // namespace fuzz_input
