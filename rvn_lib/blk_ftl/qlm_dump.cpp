// Hex dumps (see qlm_dump.h).
#include "qlm_dump.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "qlm_linux_funcs.h"

// Prints a buffer as lines of hex values: qlm_dump_buf writes the heading and cuts the buffer into
// lines, and qlm_dump_buf_line builds one line as a string so that it reaches qlm_printk in one
// call.
void qlm_dump_buf_line(qlm_mul_drv *, const void *values, xt_u64 addr, xt_u32 count, DUMP_WIDTH_T width)
{
    const auto *p = static_cast<const xt_u8 *>(values);
    char cell[24];
    std::snprintf(cell, sizeof cell, "0x%16llx: ", (unsigned long long)addr);
    std::string line(cell);
    for (xt_u32 i = 0; i < count; i++) {
        if (width == DW_SHORT) {
            xt_u16 v;
            // Copied out because the address need not be aligned; the value prints in the
            // machine's byte order.
            std::memcpy(&v, p + i * 2, 2);
            std::snprintf(cell, sizeof cell, " %04x", (unsigned)v);
        } else if (width == DW_INT) {
            xt_u32 v;
            std::memcpy(&v, p + i * 4, 4);
            std::snprintf(cell, sizeof cell, " %08x", (unsigned)v);
        } else {
            std::snprintf(cell, sizeof cell, "%02x", (unsigned)p[i]);
        }
        line += cell;
    }
    if (width == DW_CHAR) line += ' ';
    qlm_printk("%s\n", line.c_str());
}

void qlm_dump_buf(qlm_mul_drv *d, const void *buf, xt_u32 len, DUMP_WIDTH_T width)
{
    // Any other width is dumped as single bytes.
    const xt_u32 w = width == DW_SHORT || width == DW_INT ? (xt_u32)width : 1u;
    const xt_u32 per_line = w == 1 ? 16 : 8;
    const auto *p = static_cast<const xt_u8 *>(buf);
    qlm_printk("Dump buffer, addr:0x%16llx, len:0x%x(dec:%d)\n\n", (unsigned long long)(uintptr_t)buf, len, (int)len);
    if (!p) return;
    // A tail shorter than one value is left out: 10 bytes at width 4 give 2 values.
    const xt_u32 values = len / w;
    for (xt_u32 v = 0; v < values; v += per_line) {
        const xt_u32 n = values - v < per_line ? values - v : per_line;
        qlm_dump_buf_line(d, p + (xt_u64)v * w, (xt_u64)(uintptr_t)(p + (xt_u64)v * w), n,
                          static_cast<DUMP_WIDTH_T>(w));
    }
}
