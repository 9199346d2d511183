#include "filesize.h"

#include "fsb_discovery.h"
#include "tool_env.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <glob.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <map>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr unsigned FIEMAP_BATCH = 512;
constexpr uint32_t SKIPPED_EXTENTS = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_UNWRITTEN; // 0x802

bool opt_verbose;
bool opt_physical = true;
bool opt_human;

// Built at most once per process; read only afterwards.
std::map<uint64_t, dev_info> dev_map;
bool dev_map_built;
std::mutex build_mutex;
std::mutex check_mutex;

void usage()
{
    fprintf(stderr, "Usage:\n  qlm-filesize [-v] [-n] [-h] file_path1 [file_path2]\n    -v: print file extents\n    -h: "
                    "human readable numbers\n    -n: do not try to retrieve physical size\n");
}

bool ensure_dev_map()
{
    std::lock_guard<std::mutex> g(check_mutex);
    if (!dev_map_built)
        init_dev_list("/dev/qldv*");
    return dev_map_built;
}

} // namespace

namespace {

// The first `max` bytes of a small system file: 0, or errno.
int read_text_file(const char *path, std::string *out, size_t max)
{
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return errno;
    std::string buf(max, '\0');
    const size_t n = fread(&buf[0], 1, max, f);
    fclose(f);
    buf.resize(n);
    *out = buf;
    return 0;
}

// Loop devices whose backing file is an exported drive: a file system on
// such a loop device lies on the drive, and the drive's ioctls go to the
// backing file.
void add_exported_drives(std::map<uint64_t, dev_info> &map)
{
    glob_t g;
    if (glob(tool_path("/sys/block/loop*/loop/backing_file").c_str(), 0, nullptr, &g) != 0)
        return;
    for (size_t i = 0; i < g.gl_pathc; i++) {
        std::string sys = g.gl_pathv[i];
        const size_t at = sys.rfind("/loop/");
        const std::string name = sys.substr(0, at).substr(sys.substr(0, at).rfind('/') + 1);
        std::string backing;
        if (!exported_drive_of(("/dev/" + name).c_str(), &backing) || backing.size() >= sizeof(dev_info::path))
            continue;
        std::string devfile = g.gl_pathv[i];
        devfile = devfile.substr(0, devfile.rfind("/loop/")) + "/dev";
        std::string majmin;
        unsigned maj = 0, min = 0;
        if (read_text_file(devfile.c_str(), &majmin, 64) != 0 || sscanf(majmin.c_str(), "%u:%u", &maj, &min) != 2)
            continue;
        dev_info info{};
        snprintf(info.path, sizeof(info.path), "%s", backing.c_str());
        info.part_start = 0;
        map[makedev(maj, min)] = info;
    }
    globfree(&g);
}

} // namespace

int init_dev_list(const char *pattern)
{
    std::lock_guard<std::mutex> g(build_mutex);
    dev_map.clear();
    dev_map_built = false;
    // The device names are expanded here rather than by a shell; without a
    // drive device lsblk is not asked at all (with no name it lists every disk).
    std::vector<std::string> argv = {"lsblk", "-n", "-l", "-o", "KNAME,MAJ:MIN"};
    std::string root = tool_path("");
    glob_t g_res;
    if (glob(tool_path(pattern).c_str(), 0, nullptr, &g_res) == 0) {
        for (size_t i = 0; i < g_res.gl_pathc; i++)
            argv.push_back(g_res.gl_pathv[i]);
    }
    bool any = argv.size() > 5;
    globfree(&g_res);
    add_exported_drives(dev_map);
    if (!any) {
        dev_map_built = true;
        return 0;
    }
    std::string out;
    if (run_command(argv, &out, true) < 0)
        return errno ? errno : 1;
    int result = 0;
    for (const std::string &line : output_lines(out, 254)) {
        if (line.size() < 2 || isspace(static_cast<unsigned char>(line[1])))
            continue;
        char kname[252]; // "/dev/" + the name fits the record's path
        uint64_t dev;
        const char *p = parse_string(line.c_str(), kname, sizeof(kname));
        parse_dev_t(p, &dev);
        dev_info info;
        snprintf(info.path, sizeof(info.path), "/dev/%s", kname);
        info.part_start = 0;
        if (is_qldv_part(info.path)) {
            int r = part_startlba(info.path, &info.part_start);
            if (r != 0) {
                result = r;
                break;
            }
        }
        dev_map[dev] = info;
    }
    dev_map_built = true;
    return result;
}

int get_devinfo(const char *dev_path, dev_info *out)
{
    for (const auto &[dev, info] : dev_map) {
        if (strcmp(info.path, dev_path) == 0) {
            *out = info;
            return 0;
        }
    }
    return 1;
}

namespace {

// Opens the path itself without following a link in its place (a link is
// judged by itself) and without waiting on a FIFO or a device, and answers its
// status from the descriptor: what is judged is what gets measured, even when
// the name is replaced in between. A path that cannot be opened (missing, a
// link, no access) is judged by lstat and answers -1: it is never measured.
int open_judged(const char *path, struct stat *st)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 && fstat(fd, st) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    if (lstat(path, st) != 0)
        st->st_mode = 0; // nothing there: no kind at all
    return -1;
}

bool on_qldv(const struct stat &st, dev_info *out)
{
    if (st.st_mode == 0 || !ensure_dev_map())
        return false;
    auto it = dev_map.find(st.st_dev);
    if (it == dev_map.end())
        return false;
    *out = it->second;
    return true;
}

} // namespace

bool file_on_qldv(const char *path, dev_info *out, bool *regular)
{
    *regular = false;
    if (path == nullptr)
        return false;
    struct stat st;
    int fd = open_judged(path, &st);
    if (fd >= 0)
        close(fd);
    *regular = S_ISREG(st.st_mode);
    return on_qldv(st, out);
}

int get_file_exts(int fd, std::vector<qlm_lba_ext> &exts)
{
    exts.clear();
    std::vector<uint8_t> buf(sizeof(struct fiemap) + FIEMAP_BATCH * sizeof(struct fiemap_extent));
    auto *fm = reinterpret_cast<struct fiemap *>(buf.data());
    uint64_t start = 0;
    for (;;) {
        memset(buf.data(), 0, buf.size());
        fm->fm_start = start;
        fm->fm_length = ~0ULL;
        fm->fm_flags = FIEMAP_FLAG_SYNC;
        fm->fm_extent_count = FIEMAP_BATCH;
        if (ioctl(fd, FS_IOC_FIEMAP, fm) != 0)
            return errno;
        if (fm->fm_mapped_extents == 0)
            break;
        const struct fiemap_extent *last = &fm->fm_extents[fm->fm_mapped_extents - 1];
        start = last->fe_logical + last->fe_length;
        for (unsigned i = 0; i < fm->fm_mapped_extents; i++) {
            const struct fiemap_extent &e = fm->fm_extents[i];
            if (e.fe_flags & SKIPPED_EXTENTS)
                continue;
            exts.push_back({e.fe_physical / 512, e.fe_length / 512});
        }
        if (last->fe_flags & FIEMAP_EXTENT_LAST)
            break;
    }
    return 0;
}

int lba2phy(const char *dev_path, const std::vector<qlm_lba_ext> &exts, uint64_t part_start, uint64_t *physical)
{
    // An exported drive's file is named as the loop device has it.
    const std::string path = is_exported_drive(dev_path) ? std::string(dev_path) : tool_path(dev_path);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    *physical = 0;
    qlm_ext_ctx ctx;
    int result = 0;
    for (size_t i = 0; i < exts.size(); i += QLM_EXT_MAX) {
        size_t n = std::min<size_t>(QLM_EXT_MAX, exts.size() - i);
        memset(&ctx, 0, sizeof(ctx));
        ctx.ext_count = n;
        for (size_t k = 0; k < n; k++) {
            ctx.extents[k].start_lba = exts[i + k].start_lba + part_start;
            ctx.extents[k].len = exts[i + k].len;
        }
        if (ioctl(fd, IOCTL_EXT_PHYSICAL, &ctx) != 0) {
            result = -1;
            break;
        }
        *physical += ctx.physical_size;
    }
    close(fd);
    return result;
}

// The whole pipeline on one descriptor of the path; with `print` the extent
// table of -v goes out too. `after` receives the file's status once its extents
// were queried (the query writes dirty data first, which allocates it).
static int physize(const char *path, bool *regular, uint64_t *physical, struct stat *after, bool print)
{
    dev_info info;
    *physical = 0;
    struct stat st;
    int fd = open_judged(path, &st);
    *regular = S_ISREG(st.st_mode);
    int r = 0;
    if (!on_qldv(st, &info))
        r = 1;
    else if (!*regular)
        r = 0;
    else if (fd < 0)
        r = 2; // a regular file on the drive that could not be opened
    else {
        std::vector<qlm_lba_ext> exts;
        if (get_file_exts(fd, exts) != 0) {
            r = 2;
        } else {
            if (print && opt_verbose)
                report_extents(path, exts, info.part_start);
            r = lba2phy(info.path, exts, info.part_start, physical);
            if (r == -1)
                r = 3;
        }
    }
    if (after != nullptr && fd >= 0 && fstat(fd, after) != 0)
        *after = st;
    if (fd >= 0)
        close(fd);
    return r;
}

int file2physize(const char *path, bool *regular, uint64_t *physical)
{
    return physize(path, regular, physical, nullptr, true);
}

extern "C" int get_file_physize(const char *path, uint64_t *physical)
{
    bool regular;
    uint64_t phys = 0;
    int r = physize(path, &regular, &phys, nullptr, false);
    if (physical)
        *physical = phys;
    return r;
}

std::string number2readable(uint64_t bytes)
{
    static const struct {
        uint64_t unit;
        char name;
    } units[] = {{1ull << 40, 'T'}, {1ull << 30, 'G'}, {1ull << 20, 'M'}, {1ull << 10, 'K'}, {1, 'B'}};
    char buf[64] = "";
    for (const auto &u : units) {
        if (bytes < u.unit)
            continue;
        if (bytes % u.unit == 0)
            snprintf(buf, sizeof(buf), "%llu%c", static_cast<unsigned long long>(bytes / u.unit), u.name);
        else
            snprintf(buf, sizeof(buf), "%.2f%c", static_cast<double>(bytes) / static_cast<double>(u.unit), u.name);
        break;
    }
    return buf;
}

void report_sizes(uint64_t logical, uint64_t allocated, uint64_t physical, const char *path)
{
    double ratio = physical ? static_cast<double>(logical) / static_cast<double>(physical) : -1;
    char rtext[32];
    if (ratio > 0)
        snprintf(rtext, sizeof(rtext), "%.2f", ratio);
    else
        snprintf(rtext, sizeof(rtext), "N/A");
    if (opt_human) {
        printf("%9s %9s %9s %7s %s\n", "Logical", "Alocated", "Physical", "Ratio", "File");
        printf("%9s %9s %9s %7s %s\n", number2readable(logical).c_str(), number2readable(allocated).c_str(),
               number2readable(physical).c_str(), rtext, path);
    } else {
        printf("%15s %15s %15s %7s %s\n", "Logical", "Alocated", "Physical", "Ratio", "File");
        printf("%15llu %15llu %15llu %7s %s\n", static_cast<unsigned long long>(logical),
               static_cast<unsigned long long>(allocated), static_cast<unsigned long long>(physical), rtext, path);
    }
    printf("\n");
}

void report_extents(const char *path, const std::vector<qlm_lba_ext> &exts, uint64_t part_start)
{
    printf("Extents of file %s:\n", path);
    printf("%8s%16s%16s%16s\n", "Seq", "Start LBA", "Part LBA", "Length");
    for (size_t i = 0; i < exts.size(); i++)
        printf("%7d:%16llu%16llu%16llu\n", static_cast<int>(i), static_cast<unsigned long long>(exts[i].start_lba),
               static_cast<unsigned long long>(part_start), static_cast<unsigned long long>(exts[i].len));
    printf("\n");
}

// The line under "not a regular file" that says what the path is instead:
// a missing path is not a file of the wrong kind.
static void say_what_it_is(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0) {
        fprintf(stderr, "  %s: %s\n", path, strerror(errno));
        return;
    }
    const char *kind = S_ISDIR(st.st_mode)    ? "a directory"
                       : S_ISLNK(st.st_mode)  ? "a symbolic link (a link is not followed: name the file itself)"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "not a file";
    fprintf(stderr, "  %s is %s\n", path, kind);
}

int filesize_main(int argc, char **argv)
{
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "hvn")) != -1) {
        switch (c) {
        case 'h':
            opt_human = true;
            break;
        case 'v':
            opt_verbose = true;
            break;
        case 'n':
            opt_physical = false;
            break;
        default:
            usage();
            return 1;
        }
    }
    if (optind >= argc) {
        usage();
        return 1;
    }
    // A file that could not be reported makes the status 1, after the others.
    int status = 0;
    for (int i = optind; i < argc; i++) {
        const char *path = argv[i];
        bool regular = false;
        uint64_t physical = 0;
        struct stat st = {};
        int r = 0;
        if (opt_physical) {
            r = physize(path, &regular, &physical, &st, true);
        } else {
            dev_info info;
            file_on_qldv(path, &info, &regular);
        }
        if (!regular) {
            fprintf(stderr, "Requested path is not a regular file: %s\n", path);
            say_what_it_is(path);
            status = 1;
            continue;
        }
        if (!opt_physical)
            continue; // -n: the physical size is not asked for, so there is nothing to report
        if (r != 0)
            status = 1;
        switch (r) {
        case 0:
            report_sizes(static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_blocks) * 512, physical, path);
            break;
        case 1:
            fprintf(stderr, "Requested file is not on a NRV 4400 device: %s\n", path);
            fprintf(stderr,
                    "  %s lies on device %u:%u, which is no drive here: a drive is a namespace /dev/qldv<n>n<m>, or "
                    "a file exported by qlmv_sim --export under a loop device\n",
                    path, major(st.st_dev), minor(st.st_dev));
            break;
        case 2:
            fprintf(stderr, "Failed to query extents for file %s.\n", path);
            break;
        case 3:
            fprintf(stderr,
                    "Invalid data blocks detected when querying physical size, size may not be accurate for file "
                    "%s.\n",
                    path);
            report_sizes(static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_blocks) * 512, physical, path);
            break;
        default:
            fprintf(stderr, "Failed to query physical size for file %s. EC - %d, %s.\n", path, r, strerror(r));
            break;
        }
        fflush(stdout);
    }
    return status;
}
