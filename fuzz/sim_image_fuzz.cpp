// Fuzz target of the simulated drive's image open: the input is the image
// file's header page (magic, version, card descriptor, section offsets and
// counters) followed by eight bytes that set the file's length; the drive is
// opened on that file and, when it opens, used a little (a read of the first
// page of every die, the NOR, the registers) and closed.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_seed.h"
#include "simdrive/sim_drive.h"
#include "simdrive/sim_image.h"

namespace {

// Longest file the input may ask for (sparse: only the header is written).
constexpr xt_u64 kMaxFileBytes = 1ull << 30;

std::string g_path;

bool write_file(const std::string &path, const xt_u8 *hdr, size_t n, xt_u64 length)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::pwrite(fd, hdr, n, 0) == static_cast<ssize_t>(n) && ::ftruncate(fd, static_cast<off_t>(length)) == 0;
    ::close(fd);
    return ok;
}

// The header of a new image of the small type-0 card and its full length.
std::vector<xt_u8> seed()
{
    const std::string p = g_path + ".seed";
    ::unlink(p.c_str());
    sim_drive_config cfg;
    sim_drive_default_config(&cfg);
    cfg.image_path = p.c_str();
    sim_drive *d = nullptr;
    if (sim_drive_open(&cfg, &d) != NO_ERROR) std::abort();
    sim_drive_close(d);
    std::vector<xt_u8> s(sizeof(sim_image_header) + 8);
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::pread(fd, s.data(), sizeof(sim_image_header), 0) != static_cast<ssize_t>(sizeof(sim_image_header)))
        std::abort();
    const xt_u64 len = static_cast<xt_u64>(::lseek(fd, 0, SEEK_END));
    ::close(fd);
    ::unlink(p.c_str());
    std::memcpy(&s[sizeof(sim_image_header)], &len, 8);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *dir = getenv("TMPDIR");
    g_path = std::string(dir && *dir ? dir : "/tmp") + "/qlm_sim_image_fuzz." + std::to_string(getpid());
    // QLM_FUZZ_SEED=FILE writes the seed input and ends.
    fuzz_write_seed_if_asked([] { return seed(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const size_t hdr = size < sizeof(sim_image_header) ? size : sizeof(sim_image_header);
    xt_u64 length = hdr;
    if (size >= sizeof(sim_image_header) + 8) {
        std::memcpy(&length, data + sizeof(sim_image_header), 8);
        if (length > kMaxFileBytes) length %= kMaxFileBytes;
        if (length < hdr) length = hdr;
    }
    if (!write_file(g_path, data, hdr, length)) std::abort();
    char why[200];
    sim_drive_config cfg;
    sim_drive_default_config(&cfg);
    cfg.image_path = g_path.c_str();
    cfg.why = why;
    cfg.why_len = sizeof why;
    sim_drive *d = nullptr;
    if (sim_drive_open(&cfg, &d) == NO_ERROR) {
        const sim_geometry *g = sim_drive_geometry(d);
        std::vector<xt_u8> page(static_cast<size_t>(g->num_planes) * g->units_per_plane * SIM_UNIT_BYTES);
        for (xt_u32 die = 0; die < g->num_dies; die++) {
            sim_nand_loc loc{die, 0, 0};
            sim_nand_status st;
            (void)sim_nand_read(sim_drive_nand(d), &loc, 0, g->num_planes * g->units_per_plane, 0, page.data(), &st);
        }
        xt_u8 nor[64];
        (void)sim_nor_read(sim_drive_nor(d), 0, sizeof nor, nor);
        (void)sim_reg_read(sim_drive_regs(d), 0x5018);
        sim_drive_close(d);
    }
    ::unlink(g_path.c_str());
    return 0;
}
