// Backing store of a simulated card: mapped metadata, sparse data records.
#include "sim_image.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

namespace {

// The catalog name of the card a descriptor describes ("t5-small"), or its
// NAND name for a card outside the catalog.
std::string card_name(const qlm_board_nand_type &d)
{
    for (int m = 0; m < SIM_CARD_MODEL_COUNT; m++) {
        qlm_board_nand_type c;
        if (sim_card_descriptor(static_cast<sim_card_model>(m), &c) == NO_ERROR && !std::memcmp(&c, &d, sizeof c))
            return sim_card_model_name(static_cast<sim_card_model>(m));
    }
    char name[sizeof d.nand_name + 1] = {};
    std::memcpy(name, d.nand_name, sizeof d.nand_name);
    return std::string("\"") + name + "\" (not in the catalog)";
}

constexpr xt_u64 kAlign = 4096;

xt_u64 align_up(xt_u64 v) { return (v + kAlign - 1) & ~(kAlign - 1); }

struct layout {
    xt_u64 block_tab_off, page_tab_off, nor_off, data_off, data_bytes, map_len, cap_off, cap_len;
    xt_u32 record_bytes;
};

layout compute_layout(const sim_geometry &g) {
    layout l{};
    const xt_u64 planes = static_cast<xt_u64>(g.num_dies) * g.num_planes;
    const xt_u64 blocks = planes * g.num_blk;
    const xt_u64 pages = blocks * g.num_pg;
    l.record_bytes = g.plane_page_bytes + static_cast<xt_u32>(sizeof(sim_nand_spare));
    l.block_tab_off = kAlign;
    l.page_tab_off = align_up(l.block_tab_off + blocks * sizeof(sim_blk_rec));
    l.nor_off = align_up(l.page_tab_off + pages);
    l.map_len = l.nor_off + SIM_NOR_SIZE;
    l.data_off = l.map_len;
    l.data_bytes = pages * l.record_bytes;
    l.cap_off = align_up(l.data_off + l.data_bytes);
    l.cap_len = sizeof(sim_cap_header) +
                align_up(static_cast<xt_u64>(SIM_CAP_DATA_SLOTS + SIM_CAP_STREAMS * SIM_CAP_PARITY_PAGES) *
                         g.num_planes * g.plane_page_bytes);
    return l;
}

void attach(sim_image *img, const layout &l) {
    img->hdr = reinterpret_cast<sim_image_header *>(img->map);
    img->blocks = reinterpret_cast<sim_blk_rec *>(img->map + l.block_tab_off);
    img->pages = img->map + l.page_tab_off;
    img->nor = img->map + l.nor_off;
}

void fill_header(sim_image_header *h, const qlm_board_nand_type *desc, const layout &l) {
    std::memset(h, 0, sizeof(*h));
    std::memcpy(h->magic, SIM_IMAGE_MAGIC, 8);
    h->version = SIM_IMAGE_VERSION;
    h->header_bytes = sizeof(sim_image_header);
    h->desc = *desc;
    h->block_tab_off = l.block_tab_off;
    h->page_tab_off = l.page_tab_off;
    h->nor_off = l.nor_off;
    h->data_off = l.data_off;
    h->data_bytes = l.data_bytes;
    h->record_bytes = l.record_bytes;
}

// An existing image must have been written by this simulator for a card of
// the same layout.
bool header_matches(const sim_image_header *h, const layout &l) {
    return std::memcmp(h->magic, SIM_IMAGE_MAGIC, 8) == 0 && h->version == SIM_IMAGE_VERSION &&
           h->header_bytes == sizeof(sim_image_header) && h->block_tab_off == l.block_tab_off &&
           h->page_tab_off == l.page_tab_off && h->nor_off == l.nor_off && h->data_off == l.data_off &&
           h->data_bytes == l.data_bytes && h->record_bytes == l.record_bytes;
}

// The process that holds the lock of the image open as `fd`, as the
// kernel's lock table names it (0: none named).
long lock_holder(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;
    FILE *f = std::fopen("/proc/locks", "r");
    if (!f) return 0;
    char line[256];
    long pid = 0;
    while (std::fgets(line, sizeof line, f)) {
        char kind[16], mode[16], rw[16];
        long p = 0;
        unsigned maj = 0, min = 0;
        unsigned long long ino = 0;
        if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, rw, &p, &maj, &min, &ino) != 7) continue;
        if (std::strcmp(kind, "FLOCK") != 0 || ino != static_cast<unsigned long long>(st.st_ino) ||
            maj != major(st.st_dev) || min != minor(st.st_dev))
            continue;
        pid = p;
        break;
    }
    std::fclose(f);
    return pid;
}

// Whether the holder of the lock of `fd` has ended: no process of its id
// runs (gone, or a zombie), or none is named. Its lock goes once the
// kernel has dropped its last reference to the image.
bool lock_holder_ended(int fd) {
    const long pid = lock_holder(fd);
    if (pid <= 0) return true;
    if (pid == static_cast<long>(::getpid())) return false;
    FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return true;
    char state = 0;
    const int n = std::fscanf(f, "%*d (%*[^)]) %c", &state);
    std::fclose(f);
    return n == 1 && (state == 'Z' || state == 'X');
}

// Why an image whose lock another holder has cannot be attached, naming
// that holder when /proc/locks tells it: "the image is already attached
// elsewhere by process PID (NAME)", "... already attached by this process",
// or without a name when it cannot be told.
std::string attached_elsewhere(int fd) {
    const std::string plain = "the image is already attached elsewhere";
    const long pid = lock_holder(fd);
    if (pid <= 0) return plain;
    if (pid == static_cast<long>(::getpid())) return "the image is already attached by this process";
    std::string name;
    if (FILE *c = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r")) {
        char buf[64] = "";
        if (std::fgets(buf, sizeof buf, c)) name = buf;
        std::fclose(c);
        while (!name.empty() && name.back() == '\n') name.pop_back();
    }
    return plain + " by process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
}

// Writes a one-line reason into the caller's buffer and answers `e`.
qlmError refuse(char *why, size_t why_len, qlmError e, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
qlmError refuse(char *why, size_t why_len, qlmError e, const char *fmt, ...) {
    if (why && why_len) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(why, why_len, fmt, ap);
        va_end(ap);
    }
    return e;
}

// A record's data and spare in one write (each write of the file may wait
// in the file system). A short write is a full file system.
bool write_record(int fd, const void *data, size_t n, const sim_nand_spare *spare, off_t off) {
    iovec iov[2] = {{const_cast<void *>(data), n}, {const_cast<sim_nand_spare *>(spare), sizeof(*spare)}};
    const ssize_t w = ::pwritev(fd, iov, 2, off);
    if (w == static_cast<ssize_t>(n + sizeof(*spare))) return true;
    if (w >= 0) errno = ENOSPC;
    return false;
}

// Keeps the first failure of the backing file (errno) for the owner to report.
qlmError store_failed(sim_image *img) {
    int expected = 0;
    img->store_errno.compare_exchange_strong(expected, errno);
    return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
}

// Punches the hole of `count` plane pages from `first`. Space only: the
// page table already says erased (or released), so a failed punch loses
// nothing.
void punch_hole(int fd, xt_u64 data_off, xt_u64 record_bytes, xt_u64 first, xt_u32 count) {
    (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(data_off + first * record_bytes),
                      static_cast<off_t>(static_cast<xt_u64>(count) * record_bytes));
}

// The image's puncher: the plane blocks given, in order, until stopped
// with none left. It touches no mapping of the image (its header's offsets
// are taken at its start) and holds no lock while it punches.
void punch_ahead(sim_image *img, xt_u64 data_off, xt_u64 record_bytes, xt_u32 pages) {
    std::unique_lock<std::mutex> g(img->punch_lock);
    for (;;) {
        img->punch_cv.wait(g, [img] {
            return (img->punch_stop && img->punch_order.empty()) ||
                   (!img->punch_order.empty() && !img->writing.load(std::memory_order_acquire));
        });
        if (img->punch_order.empty()) return;
        const xt_u64 blk = img->punch_order.front();
        img->punch_order.pop_front();
        if (!img->punch_due.erase(blk)) continue;   // taken back by a write, or given twice
        img->punching = blk;
        const sim_image_punch_hook hook = img->punch_hook;
        void *ctx = img->punch_hook_ctx;
        g.unlock();
        if (hook) hook(ctx, blk * pages, pages);
        punch_hole(img->fd, data_off, record_bytes, blk * pages, pages);
        g.lock();
        img->punching = ~0ULL;
        img->punch_busy.fetch_sub(1, std::memory_order_release);
        img->punched_cv.notify_all();
    }
}

// Stops the puncher once every block given is punched.
void stop_puncher(sim_image *img) {
    {
        std::lock_guard<std::mutex> g(img->punch_lock);
        if (!img->puncher.joinable()) return;
        img->punch_stop = true;
    }
    img->punch_cv.notify_one();
    img->puncher.join();
}

// Gives the plane block `blk` to the puncher; false when it has no thread
// (the caller punches it itself).
bool give_to_puncher(sim_image *img, xt_u64 blk) {
    std::lock_guard<std::mutex> g(img->punch_lock);
    if (!img->puncher.joinable()) {
        try {
            img->puncher = std::thread(punch_ahead, img, img->hdr->data_off, static_cast<xt_u64>(img->hdr->record_bytes),
                                       img->geo.num_pg);
        } catch (const std::system_error &) {
            return false;
        }
    }
    if (img->punch_due.insert(blk).second) {
        img->punch_busy.fetch_add(1, std::memory_order_release);
        img->punch_order.push_back(blk);
        img->punch_cv.notify_one();
    }
    return true;
}

// A record is about to be written into the plane block `blk`: a punch of
// it not started is dropped, one under way is waited for.
void take_back_from_puncher(sim_image *img, xt_u64 blk) {
    std::unique_lock<std::mutex> g(img->punch_lock);
    if (img->punch_due.erase(blk)) {
        img->punch_busy.fetch_sub(1, std::memory_order_release);
        img->punched_cv.notify_all();
    }
    if (img->punching != blk) return;
    img->punch_waiters++;
    img->punched_cv.wait(g, [img, blk] { return img->punching != blk; });
    img->punch_waiters--;
}

}  // namespace

qlmError sim_image_open(const char *path, const qlm_board_nand_type *desc, sim_image **out, bool *fresh, char *why,
                        size_t why_len) {
    if (!out || !fresh) return ERROR_INVALID_PARAM;
    *out = nullptr;
    *fresh = false;
    if (why && why_len) why[0] = '\0';
    auto img = std::make_unique<sim_image>();

    if (!path) {
        if (!desc) return ERROR_INVALID_PARAM;
        if (sim_card_geometry(desc, &img->geo) != NO_ERROR) return ERROR_INVALID_PARAM;
        const layout l = compute_layout(img->geo);
        void *m = mmap(nullptr, l.map_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED) return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
        img->map = static_cast<xt_u8 *>(m);
        img->map_len = l.map_len;
        attach(img.get(), l);
        fill_header(img->hdr, desc, l);
        img->mem.resize(img->geo.num_dies);
        img->mem_free.resize(img->geo.num_dies);
        *fresh = true;
        *out = img.release();
        return NO_ERROR;
    }

    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    bool created = false;
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        created = true;
    }
    if (fd < 0)
        return refuse(why, why_len, ERROR_DRIVER_RESOURCE_NOT_AVAILABLE, "cannot %s the image: %s",
                      created ? "create" : "open", std::strerror(errno));
    img->fd = fd;
    // Any failure from here on: the image is closed (and a new one removed).
    auto fail = [&](qlmError e) {
        sim_image_close(img.release());
        if (created) ::unlink(path);
        return e;
    };
    // One process at a time: two would write into one checkpoint ring. A
    // process that has just ended lets go of its lock a little after its
    // parent saw it end (the kernel drops the image's last reference, held
    // by the process's mapping of it, from another context; on a loaded
    // host that took more than 2 s). A start right after a stop waits up to
    // 2 s for the lock, and on while its holder has ended (a minute at
    // most); a holder that still runs has it attached, and the start
    // refuses.
    int locked = ::flock(fd, LOCK_EX | LOCK_NB);
    int err = locked ? errno : 0;
    for (int tries = 0; locked != 0 && err == EWOULDBLOCK; tries++) {
        if (tries >= 200 && (tries >= 6000 || !lock_holder_ended(fd))) break;
        ::usleep(10000);
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
        err = locked ? errno : 0;
    }
    if (locked != 0) {
        created = false;   // the file is the other process's
        if (err == EWOULDBLOCK) {
            const std::string held = attached_elsewhere(fd);
            return refuse(why, why_len, fail(ERROR_DRIVER_RESOURCE_NOT_AVAILABLE), "%s", held.c_str());
        }
        return refuse(why, why_len, fail(ERROR_DRIVER_RESOURCE_NOT_AVAILABLE), "cannot lock the image: %s",
                      std::strerror(err));
    }

    sim_image_header on_disk;
    const qlm_board_nand_type *use = desc;
    if (!created) {
        if (::pread(fd, &on_disk, sizeof(on_disk), 0) != static_cast<ssize_t>(sizeof(on_disk)))
            return refuse(why, why_len, fail(ERROR_CRC), "image shorter than its %zu-byte header", sizeof(on_disk));
        if (std::memcmp(on_disk.magic, SIM_IMAGE_MAGIC, 8) != 0)
            return refuse(why, why_len, fail(ERROR_CRC), "not a drive image (no \"%s\" at its start)", SIM_IMAGE_MAGIC);
        if (desc && std::memcmp(desc, &on_disk.desc, sizeof(*desc)) != 0)
            return refuse(why, why_len, fail(ERROR_INVALID_PARAM),
                          "the image holds card %s, not the one named (leave --card out, or name that card)",
                          card_name(on_disk.desc).c_str());
        use = &on_disk.desc;
        char card_why[128] = "";
        if (sim_card_validate(use, card_why, sizeof card_why) != NO_ERROR)
            return refuse(why, why_len, fail(ERROR_CRC), "the image's card descriptor does not hold: %s", card_why);
    }
    if (!use || sim_card_geometry(use, &img->geo) != NO_ERROR)
        return fail(created ? ERROR_INVALID_PARAM : ERROR_CRC);
    const layout l = compute_layout(img->geo);
    if (!created && !header_matches(&on_disk, l))
        return refuse(why, why_len, fail(ERROR_CRC), "the image header's layout does not match its card");
    const off_t full = static_cast<off_t>(l.data_off + l.data_bytes);
    const off_t with_cap = static_cast<off_t>(l.cap_off + l.cap_len);
    if (created) {
        if (::ftruncate(fd, with_cap) != 0) {
            const int err = errno;
            return refuse(why, why_len, fail(ERROR_DRIVER_RESOURCE_NOT_AVAILABLE), "cannot size the image: %s",
                          std::strerror(err));
        }
    } else {
        // The tables are mapped: a file cut short would fault on their use.
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_size < full)
            return refuse(why, why_len, fail(ERROR_CRC), "image file is %lld bytes, its card needs %lld",
                          static_cast<long long>(st.st_size), static_cast<long long>(full));
        // An image from before the capacitor section gains it (holes: nothing saved).
        if (st.st_size < with_cap && ::ftruncate(fd, with_cap) != 0) {
            const int err = errno;
            return refuse(why, why_len, fail(ERROR_DRIVER_RESOURCE_NOT_AVAILABLE), "cannot size the image: %s",
                          std::strerror(err));
        }
    }
    // The mapped tables and the capacitor section are stored to through the
    // mapping: a page of them the host's disk could not back ends the
    // process with SIGBUS at that store (the capacitor section at a cut).
    // They are given their room on the disk now, and a full disk refuses
    // the image here. (The NOR area, 128 MiB mostly never written, and the
    // data records, written with pwrite, are left sparse.)
    for (const auto &[off, len] : {std::pair<xt_u64, xt_u64>{0, l.nor_off}, {l.cap_off, l.cap_len}}) {
        if (::fallocate(fd, 0, static_cast<off_t>(off), static_cast<off_t>(len)) == 0) continue;
        const int err = errno;
        // A file system that cannot reserve keeps the image sparse.
        if (err == EOPNOTSUPP || err == ENOSYS) break;
        return refuse(why, why_len, fail(ERROR_DRIVER_RESOURCE_NOT_AVAILABLE),
                      "no room on the host's disk for the image's tables (%llu bytes): %s",
                      static_cast<unsigned long long>(len), std::strerror(err));
    }
    void *m = mmap(nullptr, l.map_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        const int err = errno;
        return refuse(why, why_len, fail(ERROR_DRIVER_RESOURCE_NOT_AVAILABLE), "cannot map the image: %s",
                      std::strerror(err));
    }
    img->map = static_cast<xt_u8 *>(m);
    img->map_len = l.map_len;
    attach(img.get(), l);
    void *c = mmap(nullptr, l.cap_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(l.cap_off));
    if (c == MAP_FAILED) {
        const int err = errno;
        return refuse(why, why_len, fail(ERROR_DRIVER_RESOURCE_NOT_AVAILABLE), "cannot map the image: %s",
                      std::strerror(err));
    }
    img->cap = static_cast<sim_cap_header *>(c);
    img->cap_len = l.cap_len;
    if (created) {
        fill_header(img->hdr, use, l);
        *fresh = true;
    }
    *out = img.release();
    return NO_ERROR;
}

void sim_image_close(sim_image *img) {
    if (!img) return;
    // Every hole given is punched before the file is let go.
    stop_puncher(img);
    if (img->map) {
        if (img->fd >= 0) msync(img->map, img->map_len, MS_SYNC);
        munmap(img->map, img->map_len);
    }
    if (img->cap) {
        msync(img->cap, img->cap_len, MS_SYNC);
        munmap(img->cap, img->cap_len);
    }
    if (img->fd >= 0) ::close(img->fd);
    delete img;
}

qlmError sim_image_sync(sim_image *img) {
    if (!img) return ERROR_INVALID_PARAM;
    if (img->fd < 0) return NO_ERROR;
    sim_image_punch_drain(img);
    if (msync(img->map, img->map_len, MS_SYNC) != 0 || msync(img->cap, img->cap_len, MS_SYNC) != 0 ||
        ::fsync(img->fd) != 0)
        return store_failed(img);
    return NO_ERROR;
}

xt_u8 *sim_image_cap_data(sim_image *img, xt_u32 slot) {
    const size_t dpb = static_cast<size_t>(img->geo.num_planes) * img->geo.plane_page_bytes;
    return reinterpret_cast<xt_u8 *>(img->cap + 1) + slot * dpb;
}

xt_u8 *sim_image_cap_parity(sim_image *img, xt_u32 stream, xt_u32 k) {
    return sim_image_cap_data(img, SIM_CAP_DATA_SLOTS + stream * SIM_CAP_PARITY_PAGES + k);
}

xt_u64 sim_image_block_index(const sim_image *img, xt_u32 die, xt_u32 plane, xt_u32 block) {
    const sim_geometry &g = img->geo;
    return (static_cast<xt_u64>(die) * g.num_planes + plane) * g.num_blk + block;
}

xt_u64 sim_image_page_index(const sim_image *img, xt_u32 die, xt_u32 plane, xt_u32 block, xt_u32 page) {
    return sim_image_block_index(img, die, plane, block) * img->geo.num_pg + page;
}

sim_image::~sim_image() {
    stop_puncher(this);
    if (grower.joinable()) {
        {
            std::lock_guard<std::mutex> g(slab_lock);
            grow_stop = true;
        }
        grow_cv.notify_one();
        grower.join();
    }
    for (const auto &[base, len] : slabs) munmap(base, len);
    for (const auto &[base, len] : slabs_ahead) munmap(base, len);
}

namespace {

// Bytes of one slab of in-memory records, and their alignment in it.
constexpr size_t kSlabBytes = 4u << 20;
constexpr size_t kRecordAlign = 64;

size_t record_span(const sim_image *img) {
    return (img->hdr->record_bytes + kRecordAlign - 1) / kRecordAlign * kRecordAlign;
}

size_t slab_bytes(const sim_image *img) { return std::max(kSlabBytes, (record_span(img) + 4095) / 4096 * 4096); }

// A slab of `len` bytes, every page present; null when the system has no
// memory left.
xt_u8 *map_slab(size_t len) {
    void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return m == MAP_FAILED ? nullptr : static_cast<xt_u8 *>(m);
}

// Populated pages still fault on their first touch on some hosts.
void touch_slab(xt_u8 *base, size_t len) {
    volatile xt_u8 *b = base;
    for (size_t o = 0; o < len; o += 4096) b[o] = 0;
}

// Touches nothing of the image but its slab fields: the close unmaps the
// header before it stops the grower.
void grow_ahead(sim_image *img, size_t len) {
    std::unique_lock<std::mutex> g(img->slab_lock);
    for (;;) {
        img->grow_cv.wait(g, [img] { return img->grow_stop || img->grow_wanted; });
        if (img->grow_stop) return;
        img->grow_wanted = false;
        g.unlock();
        xt_u8 *m = map_slab(len);
        if (m) touch_slab(m, len);
        g.lock();
        // Without memory the next program maps its own, or fails as it did
        // before the grower, and asks again.
        if (m) {
            img->slabs_ahead.emplace_back(m, len);
            img->ahead_cv.notify_all();
        }
    }
}

// Called with slab_lock held, once a slab has been started.
void ask_grower(sim_image *img) {
    if (!img->slabs_ahead.empty() || img->grow_wanted) return;
    if (!img->grower.joinable()) {
        try {
            img->grower = std::thread(grow_ahead, img, slab_bytes(img));
        } catch (const std::system_error &) {
            return;   // no thread: the programs keep mapping their own
        }
    }
    img->grow_wanted = true;
    img->grow_cv.notify_one();
}

// A record from the slabs; null when the system has no memory left.
xt_u8 *carve_record(sim_image *img) {
    const size_t rec = record_span(img);
    std::lock_guard<std::mutex> g(img->slab_lock);
    if (static_cast<size_t>(img->slab_end - img->slab_next) < rec) {
        std::pair<xt_u8 *, size_t> slab;
        if (!img->slabs_ahead.empty()) {
            slab = img->slabs_ahead.back();
            img->slabs_ahead.pop_back();
        } else {
            slab.second = slab_bytes(img);
            slab.first = map_slab(slab.second);
            if (!slab.first) return nullptr;
            img->slabs_mapped_inline++;
        }
        img->slabs.push_back(slab);
        img->slab_next = slab.first;
        img->slab_end = slab.first + slab.second;
        ask_grower(img);
    }
    xt_u8 *r = img->slab_next;
    img->slab_next += rec;
    return r;
}

}  // namespace

bool sim_image_wait_ahead(sim_image *img, xt_u32 timeout_ms) {
    if (!img) return false;
    std::unique_lock<std::mutex> g(img->slab_lock);
    return img->ahead_cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [img] { return !img->slabs_ahead.empty(); });
}

xt_u64 sim_image_slabs_mapped_inline(sim_image *img) {
    if (!img) return 0;
    std::lock_guard<std::mutex> g(img->slab_lock);
    return img->slabs_mapped_inline;
}

void sim_image_reserve(sim_image *img, size_t bytes) {
    if (!img || img->fd >= 0) return;
    std::lock_guard<std::mutex> g(img->slab_lock);
    for (size_t taken = 0; taken < bytes; taken += kSlabBytes) {
        xt_u8 *m = map_slab(kSlabBytes);
        if (!m) return;
        touch_slab(m, kSlabBytes);
        img->slabs_ahead.emplace_back(m, kSlabBytes);
    }
}

qlmError sim_image_write_record(sim_image *img, xt_u32 die, xt_u64 idx, const xt_u8 *data, const sim_nand_spare *spare) {
    const xt_u32 dbytes = img->geo.plane_page_bytes;
    if (img->fd < 0) {
        xt_u8 *&rec = img->mem[die][idx];
        if (!rec) {
            std::vector<xt_u8 *> &pool = img->mem_free[die];
            if (pool.empty()) {
                rec = carve_record(img);
                if (!rec) {
                    img->mem[die].erase(idx);
                    return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
                }
            } else {
                rec = pool.back();
                pool.pop_back();
            }
        }
        std::memcpy(rec, data, dbytes);
        std::memcpy(rec + dbytes, spare, sizeof(*spare));
        return NO_ERROR;
    }
    if (img->punch_busy.load(std::memory_order_acquire)) take_back_from_puncher(img, idx / img->geo.num_pg);
    const off_t off = static_cast<off_t>(img->hdr->data_off + idx * img->hdr->record_bytes);
    if (!write_record(img->fd, data, dbytes, spare, off)) return store_failed(img);
    return NO_ERROR;
}

qlmError sim_image_read_record(sim_image *img, xt_u32 die, xt_u64 idx, xt_u32 offset, xt_u32 len, xt_u8 *out,
                               sim_nand_spare *spare) {
    const xt_u32 dbytes = img->geo.plane_page_bytes;
    if (img->fd < 0) {
        auto it = img->mem[die].find(idx);
        if (it == img->mem[die].end()) {
            if (len) std::memset(out, 0xFF, len);
            if (spare) std::memset(spare, 0, sizeof(*spare));
            return NO_ERROR;
        }
        if (len) std::memcpy(out, it->second + offset, len);
        if (spare) std::memcpy(spare, it->second + dbytes, sizeof(*spare));
        return NO_ERROR;
    }
    const off_t off = static_cast<off_t>(img->hdr->data_off + idx * img->hdr->record_bytes);
    if (len && ::pread(img->fd, out, len, off + offset) != static_cast<ssize_t>(len)) return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    if (spare && ::pread(img->fd, spare, sizeof(*spare), off + dbytes) != static_cast<ssize_t>(sizeof(*spare)))
        return ERROR_DRIVER_RESOURCE_NOT_AVAILABLE;
    return NO_ERROR;
}

const xt_u8 *sim_image_record_data(sim_image *img, xt_u32 die, xt_u64 idx) {
    if (img->fd >= 0) return nullptr;
    auto it = img->mem[die].find(idx);
    return it == img->mem[die].end() ? nullptr : it->second;
}

void sim_image_drop_records(sim_image *img, xt_u32 die, xt_u64 first, xt_u32 count) {
    if (img->fd < 0) {
        // The buffers stay with the die: erasing and programming a block
        // again needs no new memory.
        for (xt_u32 i = 0; i < count; ++i) {
            auto it = img->mem[die].find(first + i);
            if (it == img->mem[die].end()) continue;
            img->mem_free[die].push_back(it->second);
            img->mem[die].erase(it);
        }
        return;
    }
    const xt_u32 pages = img->geo.num_pg;
    if (count == pages && first % pages == 0 && give_to_puncher(img, first / pages)) return;
    punch_hole(img->fd, img->hdr->data_off, img->hdr->record_bytes, first, count);
}

void sim_image_writes_begin(sim_image *img) {
    if (img->fd >= 0) img->writing.fetch_add(1, std::memory_order_acq_rel);
}

void sim_image_writes_end(sim_image *img) {
    if (img->fd < 0) return;
    if (img->writing.fetch_sub(1, std::memory_order_acq_rel) == 1 && img->punch_busy.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(img->punch_lock);
        img->punch_cv.notify_one();
    }
}

void sim_image_punch_drain(sim_image *img) {
    if (!img || img->fd < 0) return;
    std::unique_lock<std::mutex> g(img->punch_lock);
    img->punched_cv.wait(g, [img] { return img->punch_busy.load(std::memory_order_relaxed) == 0; });
}

void sim_image_set_punch_hook(sim_image *img, sim_image_punch_hook fn, void *ctx) {
    if (!img) return;
    std::lock_guard<std::mutex> g(img->punch_lock);
    img->punch_hook = fn;
    img->punch_hook_ctx = ctx;
}

xt_u32 sim_image_punch_waiters(sim_image *img) {
    if (!img) return 0;
    std::lock_guard<std::mutex> g(img->punch_lock);
    return img->punch_waiters;
}
