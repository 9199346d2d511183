// The size file beside an image (blkdev_file.h).
#include "blkdev_file.h"

#include <cstring>

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

xt_u64 qlmv_blkdev_parse(const char *text, size_t len)
{
    size_t i = 0;
    while (i < len && space(text[i])) i++;
    static const char kWord[] = "lbas";
    if (len - i < sizeof kWord - 1 || std::memcmp(text + i, kWord, sizeof kWord - 1) != 0) return 0;
    i += sizeof kWord - 1;
    if (i == len || !space(text[i])) return 0;
    while (i < len && space(text[i])) i++;
    xt_u64 n = 0;
    size_t digits = 0;
    for (; i < len && text[i] >= '0' && text[i] <= '9'; i++, digits++) {
        const xt_u64 d = (xt_u64)(text[i] - '0');
        if (n > (~0ull - d) / 10) return 0;
        n = n * 10 + d;
    }
    // The number ends the word: a line end, a space or the end of the text.
    if (!digits || (i < len && !space(text[i]))) return 0;
    return n;
}

std::string qlmv_blkdev_text(xt_u64 lbas, const char *image)
{
    return "lbas " + std::to_string(lbas) + "\n# 4 KiB blocks of the block device that qlmv_sim --export serves from " +
           (image ? image : "") + "\n";
}
