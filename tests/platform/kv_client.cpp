// An application of the key-value SDK for the tests of an exported drive:
// its namespace nodes are the export's namespace files (QLM_DEV_DIR).
//
//   kv_client write SEED BYTES exit|kill   appends BYTES of a pattern to a new
//                                          block of namespace 1 in pieces that
//                                          leave staged tails, then exits in
//                                          order or is killed (a power cut of
//                                          the application)
//   kv_client check SEED BYTES             finds the block again, reads the
//                                          pattern back, closes and frees it
//
// With KV_MODE2=1 in the environment the application uses stream 0 of the
// SDK's one-namespace mode instead of namespace 1's single stream.
//
// Ends with 0, or 1 with what went wrong.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qlm_kvsdk.h"

namespace {

std::vector<unsigned char> pattern(size_t n, unsigned seed)
{
    std::vector<unsigned char> v(n);
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        v[i] = (unsigned char)(x >> 16);
    }
    return v;
}

int fail(const char *what, int st)
{
    std::printf("kv_client: %s: status %d\n", what, st);
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || (std::strcmp(argv[1], "write") && std::strcmp(argv[1], "check")) ||
        (!std::strcmp(argv[1], "write") && argc != 5)) {
        std::fprintf(stderr, "usage: kv_client write SEED BYTES exit|kill | check SEED BYTES\n");
        return 2;
    }
    const unsigned seed = (unsigned)std::strtoul(argv[2], nullptr, 0);
    const size_t bytes = std::strtoul(argv[3], nullptr, 0);
    const std::vector<unsigned char> want = pattern(bytes, seed);
    uint32_t nsid = 0, block = 0;
    resource_t res{};
    const char *mode2 = std::getenv("KV_MODE2");
    enum status st = resource_dev_info(&nsid, &res, mode2 && !std::strcmp(mode2, "1") ? 0 : QKV_FLAG_MODE1);
    if (st != S_OK) return fail("resource_dev_info", st);
    if (!std::strcmp(argv[1], "write")) {
        uint64_t size = 0;
        if ((st = resource_allocate_block(nsid, &block, &size)) != S_OK) return fail("allocate", st);
        // Pieces of 5,000 and 3,000 bytes: whole pages, completed staged
        // pages and staged tails.
        size_t at = 0;
        for (int i = 0; at < bytes; i++) {
            const size_t n = std::min<size_t>(bytes - at, i % 2 ? 3000 : 5000);
            if ((st = resource_write(nsid, block, at, want.data() + at, n)) != S_OK) return fail("write", st);
            at += n;
        }
        std::printf("kv_client: block %u: %zu bytes appended\n", block, bytes);
        std::fflush(stdout);
        if (!std::strcmp(argv[4], "kill")) raise(SIGKILL);
        resource_exit(nsid);
        return 0;
    }
    uint64_t tail = 0, room = 0;
    if ((st = resource_check_tail(nsid, block, &tail, &room)) != S_OK) return fail("check_tail", st);
    if (tail != bytes) {
        std::printf("kv_client: block %u holds %llu bytes, not %zu\n", block, (unsigned long long)tail, bytes);
        return 1;
    }
    std::vector<unsigned char> got(bytes);
    if ((st = resource_read(nsid, block, 0, got.data(), got.size())) != S_OK) return fail("read", st);
    if (got != want) {
        std::printf("kv_client: block %u does not read back what was appended\n", block);
        return 1;
    }
    if ((st = resource_close_block(nsid, block)) != S_OK) return fail("close", st);
    if ((st = resource_release_block(nsid, block)) != S_OK) return fail("release", st);
    resource_exit(nsid);
    std::printf("kv_client: block %u: %zu bytes read back\n", block, bytes);
    return 0;
}
