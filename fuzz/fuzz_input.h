// What the fuzz rigs share: an input read in order, a seed written as it
// is read, and the end of a log.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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
    xt_u16 u16()
    {
        const xt_u8 lo = u8();
        return (xt_u16)(lo | u8() << 8);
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

// `v`'s low `bytes` bytes appended to a seed, as a reader reads them back.
inline void put(std::vector<xt_u8> &s, xt_u64 v, int bytes)
{
    for (int i = 0; i < bytes; i++) s.push_back((xt_u8)(v >> (8 * i)));
}

// The end of a log, where what went wrong is.
inline std::string tail(const std::string &log) { return log.size() > 6000 ? log.substr(log.size() - 6000) : log; }

}  // namespace fuzz_input
