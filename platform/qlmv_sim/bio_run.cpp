/*
 * Writes 4 KiB blocks that identify themselves and later tells, from the blocks alone, which pass
 * wrote each one. A block's content depends on nothing but its LBA and generation, so no copy has
 * to be kept for the check: generation_of reads the header and has fill rebuild the block it
 * claims to be. bio_write stops at the first failed or differing run, while bio_check counts the
 * bad blocks over the whole range and stops early only when a read fails.
 */
#include "bio_run.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "driver/qlmv_blk_io.h"
#include "qlm_blk_ftl.h"

namespace {

constexpr xt_u32 kBlock = 4096;
constexpr char kMagic[8] = {'Q', 'L', 'M', 'B', 'I', 'O', '0', '1'};

// Each step, an xor-shift or a multiplication by an odd constant, can be undone, so different
// inputs never give the same result.
xt_u64 mix(xt_u64 x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    return x ^ (x >> 33);
}

// The block LBA `lba` holds at generation `gen`: the header, half the
// block from a generator of its own, the rest words that repeat.
void fill(xt_u8 *b, xt_u64 lba, xt_u32 gen)
{
    std::memcpy(b, kMagic, 8);
    std::memcpy(b + 8, &lba, 8);
    const xt_u64 g = gen;
    std::memcpy(b + 16, &g, 8);
    // LBA and generation both enter the seed, so the words below differ from block to block and
    // from pass to pass.
    xt_u64 s = mix(lba * 0x9e3779b97f4a7c15ull + g);
    std::memcpy(b + 24, &s, 8);
    // Bytes 32 to 2047: each word is hashed from the one before it plus its offset, which leaves a
    // compressor no repeats in this half.
    for (xt_u32 i = 32; i < kBlock / 2; i += 8) {
        s = mix(s + i);
        std::memcpy(b + i, &s, 8);
    }
    for (xt_u32 i = kBlock / 2; i < kBlock; i += 8) std::memcpy(b + i, "qlmv bio", 8);
}

double since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The generation the block holds (0: none of this run's blocks for that LBA).
xt_u32 generation_of(const xt_u8 *b, xt_u64 lba)
{
    xt_u64 at = 0, g = 0;
    std::memcpy(&at, b + 8, 8);
    std::memcpy(&g, b + 16, 8);
    // A valid generation is 1 to 0xFFFFFFFF, so the casts below lose nothing and 0 stays free to
    // mean no match.
    if (std::memcmp(b, kMagic, 8) != 0 || at != lba || g == 0 || g > 0xFFFFFFFFull) return 0;
    std::vector<xt_u8> want(kBlock);
    fill(want.data(), lba, static_cast<xt_u32>(g));
    // The whole block is compared, so one with an intact header but partly older data also counts
    // as 0.
    return std::memcmp(b, want.data(), kBlock) == 0 ? static_cast<xt_u32>(g) : 0;
}

}  // namespace

int bio_write(qlmv_host_drive *hd, xt_u64 blocks, xt_u32 gen, FILE *out)
{
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<xt_u8> buf(kBioRunBlocks * kBlock), back(kBioRunBlocks * kBlock);
    for (xt_u64 first = 0; first < blocks; first += kBioRunBlocks) {
        const xt_u64 n = std::min<xt_u64>(kBioRunBlocks, blocks - first);
        for (xt_u64 i = 0; i < n; ++i) fill(buf.data() + i * kBlock, first + i, gen);
        // One bio per 64 blocks, as a file system's writeback sends them.
        for (xt_u64 i = 0; i < n; i += 64) {
            const xt_u32 k = static_cast<xt_u32>(std::min<xt_u64>(64, n - i));
            // The bio entry counts in 512-byte sectors, eight to a block: the second bio of the
            // second run starts at LBA 4096 + 64 = 4160, which is sector 33280.
            const int e = qlmv_blk_rw(hd, QLM_BIO_WRITE, (first + i) * 8, k * kBlock, buf.data() + i * kBlock);
            if (e) {
                std::fprintf(out, "bio: write of LBA %llu failed: %s\n", (unsigned long long)(first + i),
                             std::strerror(-e));
                return 1;
            }
        }
        // Reached only when every write of the run has returned 0, and printed before the
        // read-back, so the line stands for the acknowledgement alone.
        std::fprintf(out, "bio: generation %u acknowledged through LBA %llu\n", gen,
                     (unsigned long long)(first + n - 1));
        // Whoever watches the pass (and may cut its power) sees each line as
        // it is acknowledged, not when a buffer fills.
        std::fflush(out);
        const int e = qlmv_blk_rw(hd, QLM_BIO_READ, first * 8, static_cast<xt_u32>(n * kBlock), back.data());
        if (e || std::memcmp(buf.data(), back.data(), n * kBlock) != 0) {
            std::fprintf(out, "bio: LBAs %llu to %llu do not read back as written%s%s\n", (unsigned long long)first,
                         (unsigned long long)(first + n - 1), e ? ": " : "", e ? std::strerror(-e) : "");
            return 1;
        }
    }
    std::fprintf(out, "bio: wrote generation %u over %llu blocks (%llu MiB) and read them back in %.1f s\n", gen,
                 (unsigned long long)blocks, (unsigned long long)(blocks / 256), since(t0));
    return 0;
}

int bio_check(qlmv_host_drive *hd, xt_u64 blocks, xt_u32 gen, xt_u64 acked, FILE *out)
{
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<xt_u8> buf(kBioRunBlocks * kBlock);
    xt_u64 bad = 0, older = 0, first_bad = 0;
    xt_u32 first_bad_gen = 0;
    for (xt_u64 first = 0; first < blocks; first += kBioRunBlocks) {
        const xt_u64 n = std::min<xt_u64>(kBioRunBlocks, blocks - first);
        const int e = qlmv_blk_rw(hd, QLM_BIO_READ, first * 8, static_cast<xt_u32>(n * kBlock), buf.data());
        if (e) {
            std::fprintf(out, "bio: read of LBAs %llu to %llu failed: %s\n", (unsigned long long)first,
                         (unsigned long long)(first + n - 1), std::strerror(-e));
            return 1;
        }
        for (xt_u64 i = 0; i < n; ++i) {
            const xt_u64 lba = first + i;
            const xt_u32 g = generation_of(buf.data() + i * kBlock, lba);
            if (g == gen) continue;
            // With gen 3 and acked 8191, LBA 8192 at generation 2 is merely older, but LBA 100 at
            // generation 2 is bad. With gen 1 the older value is 0, which is what generation_of
            // answers for a block never written.
            if (g == gen - 1 && (acked == ~0ull || lba > acked)) {
                ++older;
                continue;
            }
            // The count is tested before it is raised, so only the first bad block is recorded.
            if (!bad++) {
                first_bad = lba;
                first_bad_gen = g;
            }
        }
    }
    if (bad) {
        std::fprintf(out, "bio: %llu of %llu blocks do not hold what was acknowledged, the first at LBA %llu (",
                     (unsigned long long)bad, (unsigned long long)blocks, (unsigned long long)first_bad);
        if (first_bad_gen)
            std::fprintf(out, "generation %u)\n", first_bad_gen);
        else
            std::fprintf(out, "none of the passes' blocks)\n");
        return 1;
    }
    std::fprintf(out, "bio: all %llu blocks read back as acknowledged in %.1f s", (unsigned long long)blocks,
                 since(t0));
    // For gen 1 the older blocks have no generation to name, hence the separate wording.
    if (older && gen > 1)
        std::fprintf(out, " (generation %u through LBA %llu, %llu unacknowledged blocks above it at %u)\n", gen,
                     (unsigned long long)acked, (unsigned long long)older, gen - 1);
    else if (older)
        std::fprintf(out, " (generation 1 through LBA %llu, %llu unacknowledged blocks above it never written)\n",
                     (unsigned long long)acked, (unsigned long long)older);
    else
        std::fprintf(out, " (generation %u)\n", gen);
    return 0;
}
