// qlmv_sim: plays the driver's part against one simulated drive. It attaches
// the drive as "/dev/qlmv0" (its image is created blank on the first run),
// opens it through the device layer, waits a bounded time for it to become
// ready, optionally leaves it idle for a while, and closes it in order (a
// blank drive is formatted on its first open; the next run over the same
// image comes up from the checkpoint written at the close).
//
// The drive's console goes to a kernel log file, stamped as the kernel log
// would hold it (beside the image, or in the temporary directory for a drive
// in memory, unless --logdir or --log say where); the terminal shows the
// drive's life in a few lines, the errors, and where the log is (--echo-log
// shows the whole log as well).
// With --nand-log it also prints the records of the drive's NAND log files,
// read back from the drive's flash once the log has shut down: the log dump
// a support engineer takes from a drive image.
//
// With --export DIR the drive's block device is served as the file
// DIR/qlmv0 through FUSE until DIR is unmounted or the program is
// interrupted; a loop device on that file is a real block device. The drive
// then closes in order. The device's size is kept beside the image
// (IMAGE.blkdev); the block FTL keeps its map on the drive, and a start
// after an orderly stop or a power loss serves what was written before.
// While the export serves, the terminal gets a heartbeat line of what the
// drive holds (logical size, data held, physical used and free, compression
// ratio) at most once a minute while the host uses it, and the same figures
// as a status line whenever the program gets SIGUSR1 (kill -USR1 PID).
//
// --bio-write GEN writes the block device's first blocks through the
// driver's bio entry in this process (generation GEN of a pattern that
// compresses to about half) and reads them back; --bio-check GEN reads them
// on a later run, where --bio-acked LBA (or none) says how far a write pass
// that was killed had been acknowledged. Both end with what the drive holds.
//
// --demo-write N writes N host blocks through the device layer once the drive
// is ready, reads each back through its map entry and keeps the entries in
// IMAGE.entries; --demo-check (on a later run) reads them all back again.
//
//   qlmv_sim [--image PATH] [--card NAME] [--logdir DIR] [--log PATH] [--echo-log] [--wait SECONDS]
//            [--stay SECONDS] [--nand-log slow|fast|both] [--export DIR] [--null-export DIR] [--size MIB]
//            [--keep-free N] [--map-mib MIB] [--bio-write GEN | --bio-check GEN [--bio-acked LBA|none]]
//            [--bio-blocks N] [--demo-write N] [--demo-check] [--fw-key PEM] [--vu] [--help]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "driver/qlmv_device.h"
#include "driver/qlmv_blk_ftl.h"
#include "driver/qlmv_blk_io.h"
#include "drive_status.h"
#include "bio_run.h"
#include "blkdev_file.h"
#include "cuse_node.h"
#include "fuse_export.h"
#include "driver/qlmv_vu.h"
#include "write_demo.h"
#include "driver/qlmv_host.h"
#include "ftl_assert.h"
#include "init.h"
#include "log.h"
#include "pf_services.h"
#include "rvn_controller.h"
#include "qlm_nvme_fw.h"
#include "scheduler.h"
#include "teardown.h"
#include "writer.h"
#include "os/os_control.h"
#include "qlm_linux_funcs.h"
#include "qlm_nand_log.h"
#include "qlm_space_acct.h"
#include "simdrive/sim_card.h"

namespace {

constexpr int kDriveIndex = 0;
constexpr unsigned kDefaultWaitS = 10;
constexpr unsigned kMaxWaitS = 3600;
constexpr unsigned kMaxDemoBlocks = 65536;
// Bound of --map-mib (1 TiB of map pages), far above any export's map.
constexpr unsigned kMaxMapMib = 1u << 20;
// Largest --free-mem (1 TiB).
constexpr unsigned kMaxFreeMemMib = 1u << 20;
// Kernel log file inside --logdir; without one it is IMAGE.log, or this
// name in the temporary directory for a drive in memory.
constexpr const char *kKernelLogName = "kernel.log";
constexpr const char *kTempLog = "qlmv_sim";
// The file beside an image that keeps the size of its block device.
constexpr const char *kBlkdevSuffix = ".blkdev";

struct options {
    const char *image = nullptr;
    const char *logdir = nullptr;
    const char *log = nullptr;
    const char *card = nullptr;
    bool echo_log = false;
    unsigned wait_s = kDefaultWaitS;
    unsigned stay_s = 0;
    int nand_log = 0;  // files to dump: bit 0 slow, bit 1 fast
    const char *export_dir = nullptr;
    const char *null_dir = nullptr;
    unsigned size_mib = 0;   // 0: half the card's data capacity
    unsigned keep_free = 0;  // free superblocks the export's writes leave alone
    unsigned map_mib = 0;    // MiB of map pages kept in memory (0: the whole map)
    unsigned free_mem_mib = 0;  // host memory the start counts as free (0: what the host reports)
    unsigned demo_blocks = 0;
    bool demo_check = false;
    unsigned bio_write_gen = 0;     // --bio-write GEN (0: none)
    unsigned bio_check_gen = 0;     // --bio-check GEN (0: none)
    bool bio_acked_set = false;
    xt_u64 bio_acked = 0;           // ~0: no write of the last pass known acknowledged
    xt_u64 bio_blocks = 0;          // 0: the whole block device
    const char *fw_key = nullptr;   // public key of signed firmware images (PEM)
    bool vu = false;                // open the drive's vendor debug commands
    bool char_node = false;         // --char-node: the character node without the block export
};

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point t0) { return std::chrono::duration<double>(steady::now() - t0).count(); }

// CPU time of the whole process (every thread), seconds.
double process_cpu_s()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs `fn` in a thread of its own and waits at most `limit` for it; true
// when it finished (the thread is joined), false when it still runs.
template <typename Fn> bool run_bounded(Fn fn, unsigned limit_s, std::thread *runner)
{
    // Shared with the thread, which may outlive this frame.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    *runner = std::thread([fn, done]() mutable {
        fn();
        done->set_value();
    });
    if (f.wait_for(std::chrono::seconds(limit_s)) == std::future_status::ready) {
        runner->join();
        return true;
    }
    return false;
}

// Installs the public key of signed firmware images from a PEM file: an
// RSA key of 2048 bits. 0, or -1 with the message printed.
int load_fw_key(const char *path)
{
    FILE *f = std::fopen(path, "re");
    EVP_PKEY *key = f ? PEM_read_PUBKEY(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    BIGNUM *n = nullptr, *e = nullptr;
    int rc = -1;
    if (key && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1 && BN_num_bytes(n) == 256) {
        xt_u8 be[256];
        xt_u32 mod[QLM_FW_RSA_LIMBS];
        BN_bn2binpad(n, be, sizeof be);
        for (xt_u32 i = 0; i < QLM_FW_RSA_LIMBS; i++)
            mod[i] = (xt_u32)be[4 * i] << 24 | (xt_u32)be[4 * i + 1] << 16 | (xt_u32)be[4 * i + 2] << 8 | be[4 * i + 3];
        if (qlm_fw_set_pub_key(mod, (xt_u32)BN_get_word(e)) == NO_ERROR) rc = 0;
    }
    if (rc) std::fprintf(stderr, "qlmv_sim: %s holds no public RSA-2048 key for firmware images\n", path);
    BN_free(n);
    BN_free(e);
    EVP_PKEY_free(key);
    return rc;
}

void usage(FILE *to)
{
    std::fprintf(to,
                 "usage: qlmv_sim [--image PATH] [--card NAME] [--logdir DIR] [--log PATH] [--echo-log]"
                 " [--wait SECONDS] [--stay SECONDS] [--nand-log slow|fast|both] [--export DIR] [--null-export DIR]"
                 " [--size MIB] [--keep-free N] [--map-mib MIB] [--free-mem MIB] [--bio-write GEN] [--bio-check GEN]"
                 " [--bio-acked LBA|none] [--bio-blocks N] [--demo-write N] [--demo-check] [--fw-key PEM] [--vu]"
                 " [--char-node] [--help]\n"
                 "  --image PATH    drive image, created blank when missing (default: in memory)\n"
                 "  --logdir DIR    directory of the host log files and of %s\n"
                 "  --log PATH      kernel log file of the drive's console (default: %s in --logdir, else IMAGE.log,\n"
                 "                  else %s.PID.log in the temporary directory)\n"
                 "  --echo-log      print the whole kernel log on the terminal as well\n"
                 "  --card NAME     card of a new image:",
                 kKernelLogName, kKernelLogName, kTempLog);
    for (int m = 0; m < SIM_CARD_MODEL_COUNT; ++m)
        std::fprintf(to, " %s", sim_card_model_name(static_cast<sim_card_model>(m)));
    std::fprintf(to, "\n  --wait SECONDS  longest wait for the drive to become ready, and to close (default %u)\n",
                 kDefaultWaitS);
    std::fprintf(to, "  --stay SECONDS  keep the ready drive open and idle this long before the close, and report"
                     " the CPU it used (default 0)\n");
    std::fprintf(to, "  --nand-log F    print the records of the drive's NAND log file F (slow, fast or both)"
                     " before the close\n");
    std::fprintf(to, "  --export DIR    serve the block device as DIR/qlmv0 through FUSE (as root), and the drive's\n"
                     "                  character node /dev/qlmv0 through CUSE where /dev/cuse is there\n"
                     "  --char-node     serve only the character node /dev/qlmv0 (no block export) until interrupted\n"
                     "  --fw-key PEM    public RSA-2048 key that signed firmware images must verify against\n"
                     "  --vu            open the drive's vendor debug commands (for CAP_SYS_ADMIN callers)\n"
                     "  --null-export DIR  serve a null device (zeros, writes dropped) of --size MIB, no drive\n"
                     "  --size MIB      size of the exported device (default: half the card's data capacity), up to\n"
                     "                  four times the flash the data may fill (what compression earns); kept\n"
                     "                  with the image in IMAGE.blkdev, and a restart takes it from there\n"
                     "  --keep-free N   free superblocks the export's writes leave alone: the drive is full for them\n"
                     "                  once no more are free (a small card for tests; default 0)\n"
                     "  --map-mib MIB   keep at most MIB MiB of the export's map pages (4 KiB each) in memory: a map\n"
                     "                  larger than that is paged in from the drive as it is used (default: the whole\n"
                     "                  map stays in memory)\n"
                     "  --free-mem MIB  host memory the block FTL's start counts as free when it judges whether the\n"
                     "                  map fits (default: what the host has available); a drive tried on a busy\n"
                     "                  shared machine then starts whatever other processes hold\n"
                     "  --bio-write GEN write generation GEN (1 and up) over the block device's first blocks through\n"
                     "                  the driver's bio entry, in this process, and read them back\n"
                     "  --bio-check GEN read them back: each must hold generation GEN\n"
                     "  --bio-acked LBA with --bio-check: the last LBA the killed write pass of GEN had acknowledged\n"
                     "                  (none: no run of it); the blocks above it may hold GEN - 1\n"
                     "  --bio-blocks N  blocks of the bio passes (default: the whole block device)\n"
                     "  --demo-write N  once ready, write N blocks of 4 KiB, read them back and keep their map entries\n"
                     "                  in IMAGE.entries\n"
                     "  --demo-check    once ready, read back the blocks listed in IMAGE.entries\n");
}

// A decimal number of 64 bits, digits only.
bool parse_u64(const char *v, unsigned long long *out)
{
    if (!*v || std::strspn(v, "0123456789") != std::strlen(v)) return false;
    errno = 0;
    *out = std::strtoull(v, nullptr, 10);
    return errno == 0;
}

// 0 when parsed, 1 for --help, -1 on a bad command line.
int parse(int argc, char **argv, options *o)
{
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h"))
            return 1;
        if (!std::strcmp(a, "--demo-check")) {
            o->demo_check = true;
            continue;
        }
        if (!std::strcmp(a, "--vu")) {
            o->vu = true;
            continue;
        }
        if (!std::strcmp(a, "--char-node")) {
            o->char_node = true;
            continue;
        }
        if (!std::strcmp(a, "--echo-log")) {
            o->echo_log = true;
            continue;
        }
        if (std::strncmp(a, "--", 2) != 0) {
            std::fprintf(stderr, "qlmv_sim: %s is not an option (every option starts with --)\n", a);
            return -1;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "qlmv_sim: %s needs a value\n", a);
            return -1;
        }
        const char *v = argv[++i];
        if (!std::strcmp(a, "--image")) {
            o->image = v;
        } else if (!std::strcmp(a, "--logdir")) {
            o->logdir = v;
        } else if (!std::strcmp(a, "--log")) {
            o->log = v;
        } else if (!std::strcmp(a, "--card")) {
            o->card = v;
        } else if (!std::strcmp(a, "--wait")) {
            unsigned s = 0;
            // No wait at all would freeze every drive, even one about to be ready.
            if (kstrtouint(v, 10, &s) || s < 1 || s > kMaxWaitS) {
                std::fprintf(stderr, "qlmv_sim: --wait takes 1 to %u seconds\n", kMaxWaitS);
                return -1;
            }
            o->wait_s = s;
        } else if (!std::strcmp(a, "--export")) {
            o->export_dir = v;
        } else if (!std::strcmp(a, "--fw-key")) {
            o->fw_key = v;
        } else if (!std::strcmp(a, "--null-export")) {
            o->null_dir = v;
        } else if (!std::strcmp(a, "--size")) {
            if (kstrtouint(v, 10, &o->size_mib) || o->size_mib < 1) {
                std::fprintf(stderr, "qlmv_sim: --size takes a number of MiB from 1\n");
                return -1;
            }
        } else if (!std::strcmp(a, "--keep-free")) {
            if (kstrtouint(v, 10, &o->keep_free) || o->keep_free > 4096) {
                std::fprintf(stderr, "qlmv_sim: --keep-free takes 0 to 4096 superblocks\n");
                return -1;
            }
        } else if (!std::strcmp(a, "--map-mib")) {
            if (kstrtouint(v, 10, &o->map_mib) || o->map_mib < 1 || o->map_mib > kMaxMapMib) {
                std::fprintf(stderr, "qlmv_sim: --map-mib takes 1 to %u MiB\n", kMaxMapMib);
                return -1;
            }
        } else if (!std::strcmp(a, "--free-mem")) {
            if (kstrtouint(v, 10, &o->free_mem_mib) || o->free_mem_mib < 1 || o->free_mem_mib > kMaxFreeMemMib) {
                std::fprintf(stderr, "qlmv_sim: --free-mem takes 1 to %u MiB\n", kMaxFreeMemMib);
                return -1;
            }
        } else if (!std::strcmp(a, "--demo-write")) {
            if (kstrtouint(v, 10, &o->demo_blocks) || o->demo_blocks < 1 || o->demo_blocks > kMaxDemoBlocks) {
                std::fprintf(stderr, "qlmv_sim: --demo-write takes 1 to %u blocks\n", kMaxDemoBlocks);
                return -1;
            }
        } else if (!std::strcmp(a, "--bio-write") || !std::strcmp(a, "--bio-check")) {
            unsigned g = 0;
            if (kstrtouint(v, 10, &g) || g < 1) {
                std::fprintf(stderr, "qlmv_sim: %s takes a generation from 1\n", a);
                return -1;
            }
            (a[6] == 'w' ? o->bio_write_gen : o->bio_check_gen) = g;
        } else if (!std::strcmp(a, "--bio-acked")) {
            unsigned long long l = 0;
            if (!std::strcmp(v, "none")) {
                l = ~0ull;
            } else if (!parse_u64(v, &l) || l == ~0ull) {
                std::fprintf(stderr, "qlmv_sim: --bio-acked takes an LBA or none\n");
                return -1;
            }
            o->bio_acked = l;
            o->bio_acked_set = true;
        } else if (!std::strcmp(a, "--bio-blocks")) {
            unsigned long long n = 0;
            if (!parse_u64(v, &n) || n < 1) {
                std::fprintf(stderr, "qlmv_sim: --bio-blocks takes a number of blocks from 1\n");
                return -1;
            }
            o->bio_blocks = n;
        } else if (!std::strcmp(a, "--stay")) {
            unsigned s = 0;
            if (kstrtouint(v, 10, &s) || s > kMaxWaitS) {
                std::fprintf(stderr, "qlmv_sim: --stay takes 0 to %u seconds\n", kMaxWaitS);
                return -1;
            }
            o->stay_s = s;
        } else if (!std::strcmp(a, "--nand-log")) {
            if (!std::strcmp(v, "slow")) o->nand_log = 1;
            else if (!std::strcmp(v, "fast")) o->nand_log = 2;
            else if (!std::strcmp(v, "both")) o->nand_log = 3;
            else {
                std::fprintf(stderr, "qlmv_sim: --nand-log takes slow, fast or both\n");
                return -1;
            }
        } else {
            std::fprintf(stderr, "qlmv_sim: unknown option %s\n", a);
            return -1;
        }
    }
    return 0;
}

struct dump_ctx {
    const char *file;
    xt_u64 n;
};

// One line per record: file, number, time stamp (s.ns), module, level, text.
void print_record(void *ctx, const msg_info *h, const char *text)
{
    dump_ctx *c = static_cast<dump_ctx *>(ctx);
    const char *module = h->module < MODULE_END ? module_names[h->module] : module_names[MODULE_END];
    std::printf("nand log %s %llu: %llu.%09llu %s L%u %.*s\n", c->file, (unsigned long long)c->n++,
                (unsigned long long)(h->ts_nsec / 1000000000ull), (unsigned long long)(h->ts_nsec % 1000000000ull),
                module, h->severity, (int)h->text_len, text);
}

void dump_nand_log(const char *node, int files)
{
    static const char *const names[LOG_FILE_NUM] = {"slow", "fast"};
    for (xt_u32 f = 0; f < LOG_FILE_NUM; f++) {
        if (!(files & (1 << f))) continue;
        dump_ctx c{names[f], 0};
        const xt_64 r = qlm_nand_log_dump(static_cast<xt_u8>(kDriveIndex), f, print_record, &c);
        if (r < 0)
            std::printf("%s: NAND log %s file not readable (error %lld)\n", node, names[f], (long long)-r);
        else
            std::printf("%s: NAND log %s file: %lld records\n", node, names[f], (long long)r);
    }
}

// Logs what the card reports; answers a short name of it for the terminal.
std::string log_card(handle h)
{
    qlm_board_nand_type d;
    if (qlm_get_card_feature(h, QLM_CARD_FEATURE_NAND_TYPE, &d, sizeof d) != 0) {
        qlm_printk("qlmv_sim: card: no geometry descriptor");
        return "card without a geometry descriptor";
    }
    char name[sizeof d.nand_name + 1] = {};
    std::memcpy(name, d.nand_name, sizeof d.nand_name);
    qlm_printk("qlmv_sim: card: NAND type %u (%s), board type %u rev %u, capacity %u GB", d.nand_type, name,
               d.board_type, d.board_rev, d.card_capacity);
    qlm_printk("qlmv_sim: geometry: %u blocks x %u pages (%u SLC), %u channels x %u CE x %u LUN, %u planes x %u"
               " units, page data unit %u",
               d.num_blk, d.num_pg, d.num_slc_pg, d.num_ch, d.num_ce, d.num_lun, d.num_hw_pl, d.num_of,
               d.page_data_unit);
    qlm_printk("qlmv_sim: registers: board type %u, board version %u, features 0x%08x, temperature code 0x%04x",
               qlm_reg_read(h, 0x10005C), qlm_reg_read(h, 0x100018), qlm_reg_read(h, 0x100054),
               qlm_reg_read(h, 0x100400) & 0xFFFF);
    // The board's nominal capacity is in the log; the data capacity the
    // drive offers follows once it is open.
    return std::string("card ") + name;
}

const char *readiness_text(qlmError e)
{
    switch (e) {
    case DEVICE_READY:
        return "ready";
    case DEVICE_NOT_READY:
        return "not ready";
    default:
        return "failed";
    }
}

// The size of the block device kept beside an image: its 4 KiB LBAs, 0
// when none is kept.
xt_u64 stored_lbas(const char *image)
{
    if (!image) return 0;
    std::ifstream in(std::string(image) + kBlkdevSuffix, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return qlmv_blkdev_parse(text.data(), text.size());
}

bool store_lbas(const char *image, xt_u64 lbas)
{
    const std::string path = std::string(image) + kBlkdevSuffix;
    std::ofstream out(path, std::ios::trunc);
    out << qlmv_blkdev_text(lbas, image);
    out.close();
    return !out.fail();
}

// The kernel log of this run, for the lines that send the user there.
std::string g_kernel_log;

// What a user does about a start that stopped on damaged stored state: the
// same command gives the same answer, so the image is kept as it is.
std::string keep_the_image(const char *image)
{
    return std::string("the same command gives the same answer: keep ") + (image ? image : "the image") +
           " as it is for analysis (" + g_kernel_log + " has the details) and start a new image";
}

// The device layer's open failed: why, and what to do, in one line.
std::string open_failure_advice(const options &o, bool timed_out)
{
    const char *why = rvn_start_fault(static_cast<xt_u8>(kDriveIndex));
    if (why[0])
        return std::string(why) + "; the drive's own tables (checkpoint, system band) do not load and nothing here "
               "rebuilds them: " + keep_the_image(o.image);
    if (timed_out) return "the drive was not ready within " + std::to_string(o.wait_s) + " s: give a longer --wait";
    return "the drive's kernel log " + g_kernel_log + " says why";
}

// The block FTL's map did not come up: why, and what to do, in one line.
std::string map_failure_advice(const options &o, const qlm_mul_drv *d, qlmError se)
{
    const char *why = qlm_start_fault(d);
    if (!why[0]) return "error " + std::to_string(se) + "; the drive's kernel log " + g_kernel_log + " says why";
    switch (static_cast<qlm_start_fault_kind>(d->start_fault_kind)) {
    case QLM_START_FAULT_STORED:
        return std::string(why) + "; without it the map is not rebuilt from the blocks: " + keep_the_image(o.image);
    case QLM_START_FAULT_MEMORY:
        return std::string(why) + ": free memory on the host, or give --free-mem MIB to start it regardless";
    case QLM_START_FAULT_INTERNAL:
        break;
    }
    return std::string(why) + " (error " + std::to_string(se) + "); the drive's kernel log " + g_kernel_log +
           " says more";
}

// How the drive came up, for the start's summary.
enum class came_up { fresh, orderly, power_loss, other };

// How far the block FTL's map got in this run.
enum class map_got { not_asked, failed, up };

// Starts the host I/O of the block device (its size from --size, else the
// one kept with the image, else half the card) and says what it holds; its
// 4 KiB LBAs, 0 when it did not start (the reason printed). *map tells
// whether the block FTL was asked to load (or rebuild) its map and whether
// it came up.
xt_u64 start_host_io(qlmv_host_drive *hd, const options &o, came_up how, bool image_existed, const char *node,
                     map_got *map)
{
    const xt_u64 card_lbas = rvn_get_card_size(static_cast<xt_u8>(kDriveIndex));
    hd->keep_free_sblocks = o.keep_free;
    // The logical size may exceed the flash by what compression earns, up
    // to what the map holds.
    const xt_u64 phys_lbas = qlmv_blk_io_physical_lbas(hd);
    const xt_u64 max_lbas = qlmv_blk_io_max_lbas(phys_lbas);
    const xt_u64 stored = image_existed ? stored_lbas(o.image) : 0;
    const xt_u64 lbas = o.size_mib ? static_cast<xt_u64>(o.size_mib) * 256 : stored ? stored : card_lbas / 2;
    if (!lbas || (card_lbas && lbas > max_lbas && lbas != stored)) {
        std::fprintf(stderr, "qlmv_sim: an export of %llu MiB does not fit the card (%llu MiB of flash for data; at"
                             " most %llu MiB, %llu times that): give a smaller --size\n",
                     (unsigned long long)(lbas / 256), (unsigned long long)(phys_lbas / 256),
                     (unsigned long long)(max_lbas / 256), (unsigned long long)kMaxEnlargement);
        return 0;
    }
    hd->mpage_resident_max = static_cast<xt_u64>(o.map_mib) * 256;
    qlmv_vu_gate(hd, o.vu ? 1 : 0);
    *map = map_got::failed;
    const qlmError se = qlmv_blk_io_start(hd, lbas);
    if (se == NO_ERROR) *map = map_got::up;
    if (se != NO_ERROR) {
        const qlm_mul_drv *d = hd->blk_ftl;
        const xt_u64 unread = d ? __atomic_load_n(&d->mpage_load_failed, __ATOMIC_RELAXED) : 0;
        const xt_u64 route = d ? __atomic_load_n(&d->route_load_failed, __ATOMIC_RELAXED) : 0;
        if (route)
            std::printf("%s: the block FTL did not start: %llu routing pages did not read (no map page loaded); the"
                        " next start rebuilds the map from the blocks' map logs and chunk headers: run the same command"
                        " again\n",
                        node, (unsigned long long)route);
        else if (unread)
            std::printf("%s: the block FTL did not start: %llu map pages did not read (%llu loaded); the next start"
                        " rebuilds the map from the blocks' map logs and chunk headers: run the same command again\n",
                        node, (unsigned long long)unread,
                        (unsigned long long)__atomic_load_n(&d->mpage_loaded, __ATOMIC_RELAXED));
        else
            std::printf("%s: the block FTL did not start: %s\n", node, map_failure_advice(o, d, se).c_str());
        return 0;
    }
    if (hd->blk_ftl && hd->blk_ftl->disaster_recovery)
        std::printf("%s: block FTL started in %.2f s, the map rebuilt from the blocks: %llu LBAs rebuilt, %llu lost\n",
                    node, hd->blk_start_us / 1e6, (unsigned long long)hd->blk_ftl->valid_lbas_counted,
                    (unsigned long long)hd->blk_ftl->rebuild_lost_lbas);
    else
        std::printf("%s: block FTL started in %.2f s, %llu map pages loaded\n", node, hd->blk_start_us / 1e6,
                    (unsigned long long)hd->blk_mpages_loaded);
    // A drive keeps the size it was formatted to in its own tables and
    // serves that one; the size kept beside the image is a copy of it.
    const qlm_mul_drv *d = hd->blk_ftl;
    const xt_u64 served = d && d->qlm_bd0 && d->qlm_bd0->qlm_bd_lba_cnt ? d->qlm_bd0->qlm_bd_lba_cnt / 8 : lbas;
    if (served != lbas && o.size_mib) {
        std::fprintf(stderr,
                     "qlmv_sim: the drive in %s holds a block device of %llu MiB; --size %u does not match it: leave"
                     " --size out, or export a new image\n",
                     o.image ? o.image : "memory", (unsigned long long)(served / 256), o.size_mib);
        return 0;
    }
    std::string kept;
    if (o.image) {
        const std::string sidecar = std::string(o.image) + kBlkdevSuffix;
        if (served != stored && !store_lbas(o.image, served)) {
            std::fprintf(stderr, "qlmv_sim: cannot keep the block device's size in %s\n", sidecar.c_str());
            return 0;
        }
        if (stored && served != stored)
            kept = " (the drive's own size; " + sidecar + " said " + std::to_string(stored / 256) + " MiB and now"
                   " says this)";
        else if (!stored && image_existed)
            kept = " (the drive's own size; " + sidecar + " was missing and now keeps it)";
        else
            kept = " (size kept in " + sidecar + ")";
    }
    static const char *const kHow[] = {"a new drive", "came up after an orderly stop", "came up after a power loss",
                                       "came up"};
    std::printf("%s: block device of %llu MiB%s; %s\n", node, (unsigned long long)(served / 256), kept.c_str(),
                kHow[static_cast<int>(how)]);
    std::printf("%s: %llu MiB of flash for data; the block device may be up to %llu MiB\n", node,
                (unsigned long long)(phys_lbas / 256), (unsigned long long)(max_lbas / 256));
    if (hd->blk_ftl && hd->blk_ftl->gc_on)
        std::printf("%s: once the flash is full, overwrites of stored data go on, and a start that finds it full"
                    " may write %llu MiB of new data (a file system's journal replay)\n",
                    node, (unsigned long long)(kStartReserveLbas / 256));
    // A start that lost data serves the export all the same, in the mode
    // the device layer chose: its reads fail then, which the line above
    // alone would not explain.
    const xt_u8 dev = static_cast<xt_u8>(kDriveIndex);
    // The blocks the power-loss start closed as lost (their data did not
    // read back to its end) are counted in the same line.
    const xt_u32 lost = rvn_pf_lost_blocks(dev);
    const std::string why =
        lost ? " (" + std::to_string(lost) + (lost == 1 ? " block" : " blocks") + " lost at the power-loss start)"
             : std::string();
    if (rvn_is_nonassert_rwlock(dev))
        std::printf("%s: in data-loss mode: reads and writes are refused%s\n", node, why.c_str());
    else if (rvn_is_nonassert_data_loss(dev))
        std::printf("%s: in data-loss mode: read-only%s\n", node, why.c_str());
    return served;
}

// What the drive holds: the data's logical size, the flash it takes and
// their ratio.
void print_space(qlmv_host_drive *hd, const char *node)
{
    xt_u64 free_4k = 0, used = 0, logical = 0, excess = 0;
    if (!hd->blk_ftl || qlm_get_free_space(hd->blk_ftl, &free_4k, &used, &logical, &excess) != 0) return;
    const xt_u64 phys = used + excess;
    std::printf("%s: holds %.1f MiB of data in %.1f MiB of flash: compression ratio %.2f\n", node, logical / 256.0,
                phys / 256.0, phys ? (double)logical / (double)phys : 1.0);
}

// Serves the drive until the export ends; 0 after a clean unmount.
int export_drive(qlmv_host_drive *hd, const options &o, came_up how, bool image_existed, const char *node,
                 map_got *map)
{
    if (!start_host_io(hd, o, how, image_existed, node, map)) return 1;
    qlmv_cuse_node *cnode = qlmv_cuse_start(hd, "qlmv_sim");
    const int rc = qlmv_fuse_export(hd, o.export_dir, "qlmv_sim");
    qlmv_cuse_stop(cnode);
    print_space(hd, node);
    return rc;
}

// Serves the drive's character node alone until a stop signal; 0 when the
// node was served.
int char_node_drive(qlmv_host_drive *hd, const options &o, came_up how, bool image_existed, const char *node,
                    map_got *map)
{
    if (!start_host_io(hd, o, how, image_existed, node, map)) return 1;
    qlmv_cuse_node *cnode = qlmv_cuse_start(hd, "qlmv_sim");
    if (!cnode) return 1;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    int sig = 0;
    sigwait(&set, &sig);
    std::printf("qlmv_sim: %s: ending the character node\n", strsignal(sig));
    qlmv_cuse_stop(cnode);
    print_space(hd, node);
    return 0;
}

// The bio passes in this process; 0 when they held.
int bio_drive(qlmv_host_drive *hd, const options &o, came_up how, bool image_existed, const char *node,
              map_got *map)
{
    const xt_u64 lbas = start_host_io(hd, o, how, image_existed, node, map);
    if (!lbas) return 1;
    const xt_u64 blocks = o.bio_blocks ? o.bio_blocks : lbas;
    if (blocks > lbas) {
        std::fprintf(stderr, "qlmv_sim: --bio-blocks %llu is more than the block device's %llu blocks\n",
                     (unsigned long long)blocks, (unsigned long long)lbas);
        return 1;
    }
    int rc = 0;
    if (o.bio_check_gen)
        rc = bio_check(hd, blocks, o.bio_check_gen, o.bio_acked_set ? o.bio_acked : blocks, stdout);
    if (!rc && o.bio_write_gen) rc = bio_write(hd, blocks, o.bio_write_gen, stdout);
    print_space(hd, node);
    return rc;
}

// Waits, until `deadline`, for the drive to reach the running state: the
// open reports ready before the state machine's last steps (recover mode
// left, the NAND log marked ready).
bool reaches_running(rvn_controller *ccp, steady::time_point deadline)
{
    if (!ccp || !ccp->scheduler) return false;
    auto running = [](void *c) -> int {
        return sched_system_state(static_cast<rvn_controller *>(c)->scheduler) == STS_RUN;
    };
    while (!running(ccp) && steady::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady::now()).count();
        (void)qlm_thread_wait_event_timeout(&ccp->scheduler->thread_wait_queue, running, ccp,
                                            static_cast<long>(left / QLM_TICK_US + 1));
    }
    return running(ccp);
}

}  // namespace

int main(int argc, char **argv)
{
    // Lines interleave with the errors the libraries print.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    options o;
    const int pr = parse(argc, argv, &o);
    if (pr != 0) {
        usage(pr > 0 ? stdout : stderr);
        return pr > 0 ? 0 : 2;
    }
    const bool bio_mode = o.bio_write_gen || o.bio_check_gen;
    if (o.char_node && (o.export_dir || o.null_dir || bio_mode)) {
        std::fprintf(stderr, "qlmv_sim: --char-node serves the drive without the block export: leave --export, "
                             "--null-export and the bio passes out (--export makes the node too)\n");
        return 2;
    }
    if (bio_mode && (o.export_dir || o.null_dir)) {
        std::fprintf(stderr, "qlmv_sim: the bio passes run in this process: leave --export out\n");
        return 2;
    }
    if (o.bio_acked_set && !o.bio_check_gen) {
        std::fprintf(stderr, "qlmv_sim: --bio-acked goes with --bio-check\n");
        return 2;
    }
    if ((o.demo_blocks || o.demo_check) && !o.image) {
        std::fprintf(stderr, "qlmv_sim: the demo keeps its map entries beside an image: give --image\n");
        usage(stderr);
        return 2;
    }
    if (o.free_mem_mib) qlm_os_set_freeram(static_cast<xt_u64>(o.free_mem_mib) << 20);
    // SIGUSR1 asks the drive's status, taken by the status thread of an export.
    qlmv_status_block_signal();
    // The export's directory and rights are checked before the drive starts;
    // its stop signals are taken by the export's own thread from here on.
    if (o.export_dir || o.null_dir) {
        qlmv_fuse_block_signals();
        if (qlmv_fuse_check_export(o.export_dir ? o.export_dir : o.null_dir, "qlmv_sim") != 0) return 1;
    }
    if (o.char_node) {
        qlmv_fuse_block_signals();
        if (qlmv_cuse_check("qlmv_sim") != 0) return 1;
    }
    struct stat image_st {};
    const bool image_existed = o.image && stat(o.image, &image_st) == 0;
    if ((o.export_dir || o.char_node || bio_mode) && image_existed && o.size_mib) {
        const xt_u64 stored = stored_lbas(o.image);
        if (stored && stored != static_cast<xt_u64>(o.size_mib) * 256) {
            std::fprintf(stderr,
                         "qlmv_sim: the block device of %s is %llu MiB (kept in %s%s); --size %u does not match it:"
                         " leave --size out, or export a new image\n",
                         o.image, (unsigned long long)(stored / 256), o.image, kBlkdevSuffix, o.size_mib);
            return 2;
        }
    }
    if (o.null_dir) {
        const xt_u64 mib = o.size_mib ? o.size_mib : 256;
        return qlmv_fuse_export_null(mib << 20, o.null_dir, "qlmv_sim") ? 1 : 0;
    }
    // What the command line names is checked before anything is written
    // beside the image (its kernel log): an unknown card, an image in a
    // directory that is not there.
    qlmv_attach_cfg cfg;
    qlmv_default_attach_cfg(&cfg);
    cfg.media.image_path = o.image;
    // A card named for an existing image must be the image's own: the
    // simulated drive refuses another one.
    qlm_board_nand_type named;
    if (o.card) {
        if (sim_card_model_by_name(o.card, &cfg.media.model) != NO_ERROR) {
            std::fprintf(stderr, "qlmv_sim: unknown card %s\n", o.card);
            usage(stderr);
            return 2;
        }
        if (sim_card_descriptor(cfg.media.model, &named) == NO_ERROR) cfg.media.descriptor = &named;
    }
    if (o.image && !image_existed) {
        const std::string img(o.image);
        const size_t slash = img.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : img.substr(0, slash);
        struct stat dst {};
        if (stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) {
            std::fprintf(stderr, "qlmv_sim: cannot create the image %s: %s is not a directory%s\n", o.image,
                         dir.c_str(), errno == ENOENT ? " (it does not exist)" : "");
            return 1;
        }
    }
    if (o.logdir) {
        const int le = qlm_os_set_log_dir(o.logdir);
        if (le != 0) {
            std::fprintf(stderr, "qlmv_sim: cannot use log directory %s: %s\n", o.logdir, std::strerror(-le));
            return 1;
        }
    }
    std::string log_path;
    if (o.log) {
        log_path = o.log;
    } else if (o.logdir) {
        log_path = std::string(o.logdir) + "/" + kKernelLogName;
    } else if (o.image) {
        log_path = std::string(o.image) + ".log";
    } else {
        const char *tmp = std::getenv("TMPDIR");
        log_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + kTempLog + "." + std::to_string(getpid()) + ".log";
    }
    g_kernel_log = log_path;
    if (const int le = qlm_os_console_to_file(log_path.c_str(), o.echo_log); le != 0) {
        std::fprintf(stderr, "qlmv_sim: cannot write the kernel log %s (%s)\n", log_path.c_str(), std::strerror(-le));
        return 1;
    }

    char why[256] = "";
    cfg.media.why = why;
    cfg.media.why_len = sizeof why;
    const qlmError ae = qlmv_attach(kDriveIndex, &cfg);
    if (ae != NO_ERROR) {
        std::fprintf(stderr, "qlmv_sim: cannot attach the drive%s%s: %s (error %d)\n", o.image ? " image " : "",
                     o.image ? o.image : "", why[0] ? why : "refused", ae);
        return 1;
    }
    char node[32];
    std::snprintf(node, sizeof node, QLMV_NODE_FMT, kDriveIndex);

    handle h{};
    if (qlm_device_open(node, &h) < 0) {
        std::fprintf(stderr, "qlmv_sim: cannot open %s\n", node);
        return 1;
    }
    const std::string card = log_card(h);
    qlm_device_close(h);
    std::printf("%s: attached, image %s, %s; log %s\n", node, o.image ? o.image : "(in memory)", card.c_str(),
                log_path.c_str());
    qlm_printk("qlmv_sim: %s attached, image %s", node, o.image ? o.image : "(in memory)");
    sim_pf_report cut{};
    if (sim_drive_cut_at_attach(qlmv_media(qlmv_drive_at(kDriveIndex)), &cut)) {
        std::printf("%s: the image's last process ended with the card powered: a power cut (the capacitor "
                    "saved %u of %u buffered units)\n",
                    node, cut.saved, cut.offered);
        qlm_printk("qlmv_sim: %s power cut at the end of the image's last process: %u of %u buffered units saved",
                   node, cut.saved, cut.offered);
    }

    if (o.fw_key && load_fw_key(o.fw_key) != 0) return 1;

    // The host state outlives main's frame: the device layer keeps pointers
    // into it.
    static qlmv_host_drive hd;
    if (qlmv_host_init(&hd, kDriveIndex, nullptr) != NO_ERROR) {
        std::fprintf(stderr, "qlmv_sim: cannot prepare the open of %s\n", node);
        return 1;
    }

    // The device layer's open waits for readiness without a limit; it runs
    // in its own thread so that the wait here stays bounded.
    const steady::time_point open_t0 = steady::now();
    qlmError open_rc = ERROR_UNKNOWN;
    xt_u8 dev_id = QLM_NO_DRIVE;
    std::thread opener;
    bool timed_out = false;
    if (!run_bounded([&] { open_rc = rvnv_open_rvn_dev(node, &dev_id, 0, &hd.gctx, qlmv_rvn_thread_register); },
                     o.wait_s, &opener)) {
        timed_out = true;
        std::printf("%s: not ready after %u s; freezing the drive to end the open\n", node, o.wait_s);
        freeze_rvn(static_cast<xt_u8>(kDriveIndex));
        opener.join();
    }
    const qlmError ready = rvn_identify_device(static_cast<xt_u8>(kDriveIndex));
    rvn_controller *ccp = rvn_get_ctrl(static_cast<xt_u8>(kDriveIndex));
    const bool running = ready == DEVICE_READY && open_rc == NO_ERROR &&
                         reaches_running(ccp, open_t0 + std::chrono::seconds(o.wait_s));
    const double open_s = seconds_since(open_t0);
    const int sys_state = ccp && ccp->scheduler ? sched_system_state(ccp->scheduler) : -1;
    qlm_printk("qlmv_sim: %s: device-layer open result %d, drive index %u, readiness %s (%d), drive state %d,"
               " scheduler thread %s",
               node, open_rc, dev_id, readiness_text(ready), ready, qlm_atomic_read(&hd.mdrv_state),
               hd.sched_thread ? "registered" : "not registered");
    if (running)
        std::printf("%s: ready after %.2f s, system state %d (running), data capacity %u MiB\n", node, open_s,
                    sys_state, rvn_get_card_size(static_cast<xt_u8>(kDriveIndex)) / 256);
    else if (ready == DEVICE_READY && open_rc == NO_ERROR)
        std::printf("%s: ready but not running after %.2f s: system state %d\n", node, open_s, sys_state);
    else
        std::printf("%s: open failed after %.2f s (open result %d, readiness %s, system state %d): %s\n", node, open_s,
                    open_rc, readiness_text(ready), sys_state, open_failure_advice(o, timed_out).c_str());

    // An orderly close of a drive that came up: the block FTL would report
    // the tail of its system band first; none runs here, so the program
    // names the first page after the system superblocks, which tells the
    // next start that this stop was orderly. The close runs the shutdown
    // states (the final checkpoint) and stops the drive's threads.
    bool closed = false;
    map_got map = map_got::not_asked;
    bool demo_failed = false;
    bool export_failed = false;
    if (ready == DEVICE_READY && open_rc == NO_ERROR) {
        // How the drive came up, before the block FTL's start takes the
        // power-loss report back.
        const came_up how = !image_existed ? came_up::fresh
                            : rvn_report_pf(static_cast<xt_u8>(kDriveIndex)) ? came_up::power_loss
                            : ccp->is_gsd ? came_up::orderly
                                          : came_up::other;
        if (o.stay_s && running) {
            const double cpu0 = process_cpu_s();
            const steady::time_point t0 = steady::now();
            std::this_thread::sleep_for(std::chrono::seconds(o.stay_s));
            const double wall = seconds_since(t0), cpu = process_cpu_s() - cpu0;
            std::printf("%s: idle for %.1f s, %.3f s of CPU (%.2f %% of one core)\n", node, wall, cpu,
                        100.0 * cpu / wall);
        }
        // The demonstration writes (and reads) through the device layer
        // before the block FTL runs on the drive.
        if (running && (o.demo_check || o.demo_blocks)) {
            const std::string entries = std::string(o.image) + ".entries";
            if (o.demo_check) demo_failed |= demo_check(static_cast<xt_u8>(kDriveIndex), entries.c_str(), stdout) != 0;
            if (o.demo_blocks)
                demo_failed |= demo_write(static_cast<xt_u8>(kDriveIndex), entries.c_str(), o.demo_blocks, stdout) != 0;
        }
        // The block FTL runs on the drive from here to the close, which
        // stops it first.
        const qlmError be = qlmv_blk_ftl_start(&hd, 1);
        qlm_printk("qlmv_sim: %s: block FTL %s (%d)", node, be == NO_ERROR ? "started" : "failed to start", be);
        if (be != NO_ERROR) std::printf("%s: block FTL failed to start (error %d)\n", node, be);
        if (be == NO_ERROR && o.export_dir && running) {
            // The block FTL's stop below saves the map; the close pads the
            // streams' open groups the host's writes left.
            qlmv_status_thread status(&hd, node);
            export_failed = export_drive(&hd, o, how, image_existed, node, &map) != 0;
            status.stop();
            std::printf("%s: export ended; closing the drive\n", node);
        } else if (be == NO_ERROR && o.char_node && running) {
            export_failed = char_node_drive(&hd, o, how, image_existed, node, &map) != 0;
            std::printf("%s: character node ended; closing the drive\n", node);
        } else if (be == NO_ERROR && bio_mode && running) {
            export_failed = bio_drive(&hd, o, how, image_existed, node, &map) != 0;
        } else if (bio_mode || o.char_node) {
            export_failed = true;
        }
        hd.blk_stop_us = hd.blk_mpage_writes_saved = 0;
        qlmv_blk_ftl_stop(&hd);
        if (be == NO_ERROR) qlm_printk("qlmv_sim: %s: block FTL stopped", node);
        if (be == NO_ERROR && (o.export_dir || o.char_node || bio_mode) && running)
            std::printf("%s: block FTL stopped in %.2f s, %llu map-page writes saved\n", node, hd.blk_stop_us / 1e6,
                        (unsigned long long)hd.blk_mpage_writes_saved);
        // The block FTL's stop shut the NAND log down: its last page is on
        // the flash and its position saved.
        if (o.nand_log) dump_nand_log(node, o.nand_log);
        // A block FTL that saved its map reported where the system band
        // ends. One that never loaded its map left its stored state as it
        // was: the close reports a tail of its own. One whose map did not
        // come up reports none, and the tail the last orderly stop left is
        // let go (a block FTL that comes up clears it itself when ready):
        // the next start checks the drive as after a power loss instead of
        // trusting a map that this run may have left half rebuilt.
        const xt_u8 dev = static_cast<xt_u8>(kDriveIndex);
        if (map == map_got::failed) gsd_sys_band_tail_pba(dev, 0);
        if (map == map_got::not_asked && !rvn_sys_band_tail_pba(dev))
            gsd_sys_band_tail_pba(dev, 2ull << ccp->cf.sw_off_blk);
        const bool orderly = rvn_sys_band_tail_pba(dev) != 0;
        const steady::time_point close_t0 = steady::now();
        std::thread closer;
        if (run_bounded([] { rvnv_destroy_table(static_cast<xt_u8>(kDriveIndex)); }, o.wait_s, &closer)) {
            closed = true;
            if (orderly)
                std::printf("%s: closed in order after %.2f s\n", node, seconds_since(close_t0));
            else
                std::printf("%s: closed after %.2f s without saving the block FTL's map: the next start checks the"
                            " drive as after a power loss\n",
                            node, seconds_since(close_t0));
        } else {
            closer.detach();
            std::printf("%s: close did not finish within %u s\n", node, o.wait_s);
        }
    }

    // A drive that did not come up (or close) still has threads that use the
    // node: the image is synced and the process ends without tearing down
    // what they still use.
    qlmv_drive *d = qlmv_drive_at(kDriveIndex);
    // A drive closed in order goes off with the machine, its card's buffers
    // empty: the next attach has no cut to report. (A process that ends any
    // other way leaves the card powered, which the next attach takes for a
    // power cut.)
    if (closed) (void)sim_drive_power_cut(qlmv_media(d), nullptr);
    const qlmError se = sim_drive_sync(qlmv_media(d));
    if (se != NO_ERROR) std::printf("%s: image sync failed (error %d)\n", node, se);
    // A backing file that could not be written (a full file system): the
    // card's programs failed, and the drive behind them did not get its state
    // onto the image.
    if (const int we = sim_drive_store_errno(qlmv_media(d))) {
        std::fprintf(stderr, "qlmv_sim: writing the image %s failed: %s; the drive state on it may be incomplete\n",
                     o.image ? o.image : "", std::strerror(we));
        closed = false;
    }
    for (int t = 0; t < QLM_LOG_NUMENTRIES; ++t)
        qlm_flushlog(t);
    std::printf("log: %s\n", log_path.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    std::quick_exit(export_failed ? 1 : !closed ? 3 : demo_failed ? 4 : 0);
}
