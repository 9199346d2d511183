// Fuzz target of qlmv_sim's size file beside an image (IMAGE.blkdev): the
// input is the file's text. A size is taken only from the word "lbas" and a
// number of digits alone, and it is the number those digits say; the text
// the program writes for that size reads back as it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_seed.h"
#include "qlmv_sim/blkdev_file.h"

namespace {

std::vector<xt_u8> seed()
{
    const std::string t = qlmv_blkdev_text(524288, "/var/lib/qlmv/drive.img");
    return std::vector<xt_u8>(t.begin(), t.end());
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // QLM_FUZZ_SEED=FILE writes the seed input (the file as written) and ends.
    fuzz_write_seed_if_asked([] { return seed(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly the text: a read past it is caught.
    const std::vector<char> text(data, data + size);
    const xt_u64 n = qlmv_blkdev_parse(text.data(), text.size());
    if (!n) return 0;
    // Taken: the digits after the word say n.
    size_t i = 0;
    while (i < size && space(text[i])) i++;
    if (size - i < 5 || std::string(text.data() + i, 4) != "lbas") std::abort();
    i += 4;
    while (i < size && space(text[i])) i++;
    unsigned __int128 v = 0;
    size_t digits = 0;
    for (; i < size && text[i] >= '0' && text[i] <= '9'; i++, digits++) v = v * 10 + (unsigned)(text[i] - '0');
    if (!digits || v != n || (i < size && !space(text[i]))) std::abort();
    const std::string again = qlmv_blkdev_text(n, "image");
    if (qlmv_blkdev_parse(again.data(), again.size()) != n) std::abort();
    return 0;
}
