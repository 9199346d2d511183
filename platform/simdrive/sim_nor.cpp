// SPI NOR flash of the simulated card and the factory bad-block area writer.
#include "sim_nor.h"

#include <zlib.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "sim_parts.h"

struct sim_nor {
    // lock serialises every access: a NOR does one operation at a time.
    std::mutex lock;
    xt_u8 *cells = nullptr;   // inverted contents (0 = erased 0xFF)
    const std::atomic<bool> *offline = nullptr;
    // A weak cell: the next weak_left programs over weak_addr leave it as it was.
    xt_u32 weak_addr = 0, weak_left = 0;
};

namespace {

constexpr xt_u32 kEndMarker = 0x23232323u;
constexpr xt_u32 kMetaCopies[3] = {0x0000, 0x1000, 0x2000};
constexpr xt_u32 kFooterCopies[3] = {0xF000, 0xE000, 0xD000};
constexpr xt_u32 kExtCopies[3] = {0x00000, 0x10000, 0x20000};
constexpr xt_u32 kMetaSbList = 0x080;
constexpr xt_u32 kMetaSbMax = 63;
constexpr xt_u32 kMetaGrownList = 0x180;
constexpr xt_u32 kMetaGrownMax = 896;
constexpr xt_u32 kMetaCrc = 0xF80;
constexpr xt_u32 kFooterCrc = 0xF80;
constexpr xt_u32 kExtMax = 16352;
constexpr xt_u32 kExtCrc = 0xFF80;
constexpr xt_u32 kExtCopyBytes = 0x10000;
// Above this count of bad-plane entries the loader reads the extended list.
constexpr xt_u32 kExtThreshold = 895;

bool range_ok(xt_u32 addr, xt_u32 len) {
    return static_cast<xt_u64>(addr) + len <= SIM_NOR_SIZE;
}

bool offline(const sim_nor *nor) { return nor->offline && nor->offline->load(std::memory_order_acquire); }

// CRC-32 of little-endian words, as the loader computes it over the words it
// takes from a list.
xt_u32 crc_words(const std::vector<xt_u32> &w) {
    if (w.empty()) return 0;
    std::vector<xt_u8> bytes(w.size() * 4);
    for (size_t i = 0; i < w.size(); ++i) {
        bytes[4 * i] = static_cast<xt_u8>(w[i]);
        bytes[4 * i + 1] = static_cast<xt_u8>(w[i] >> 8);
        bytes[4 * i + 2] = static_cast<xt_u8>(w[i] >> 16);
        bytes[4 * i + 3] = static_cast<xt_u8>(w[i] >> 24);
    }
    return static_cast<xt_u32>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

void put_word(std::vector<xt_u8> &buf, xt_u32 off, xt_u32 v) {
    buf[off] = static_cast<xt_u8>(v);
    buf[off + 1] = static_cast<xt_u8>(v >> 8);
    buf[off + 2] = static_cast<xt_u8>(v >> 16);
    buf[off + 3] = static_cast<xt_u8>(v >> 24);
}

// A list area: the words, then the end marker when there is room for it.
void put_list(std::vector<xt_u8> &buf, xt_u32 off, const xt_u32 *w, xt_u32 n, xt_u32 room) {
    for (xt_u32 i = 0; i < n; ++i) put_word(buf, off + 4 * i, w[i]);
    if (n < room) put_word(buf, off + 4 * n, kEndMarker);
}

}  // namespace

sim_nor *sim_nor_create(sim_image *img, const std::atomic<bool> *off) {
    auto nor = new sim_nor;
    nor->cells = img->nor;
    nor->offline = off;
    return nor;
}

void sim_nor_destroy(sim_nor *nor) { delete nor; }

qlmError sim_nor_read(sim_nor *nor, xt_u32 addr, xt_u32 len, void *buf) {
    if (!nor || (!buf && len) || !range_ok(addr, len)) return ERROR_INVALID_PARAM;
    if (offline(nor)) {
        std::memset(buf, 0xFF, len);
        return ERROR_DEVICE_GONE;
    }
    std::lock_guard<std::mutex> g(nor->lock);
    xt_u8 *out = static_cast<xt_u8 *>(buf);
    for (xt_u32 i = 0; i < len; ++i) out[i] = static_cast<xt_u8>(~nor->cells[addr + i]);
    return NO_ERROR;
}

qlmError sim_nor_program(sim_nor *nor, xt_u32 addr, xt_u32 len, const void *buf) {
    if (!nor || (!buf && len) || !range_ok(addr, len)) return ERROR_INVALID_PARAM;
    if (offline(nor)) return ERROR_DEVICE_GONE;
    std::lock_guard<std::mutex> g(nor->lock);
    const xt_u8 *in = static_cast<const xt_u8 *>(buf);
    // Stored inverted: clearing a bit of the value sets it in the cell.
    for (xt_u32 i = 0; i < len; ++i) nor->cells[addr + i] |= static_cast<xt_u8>(~in[i]);
    if (nor->weak_left && nor->weak_addr >= addr && nor->weak_addr - addr < len) {
        nor->weak_left--;
        nor->cells[nor->weak_addr] = 0;  // stays erased
    }
    return NO_ERROR;
}

void sim_nor_weak_cell(sim_nor *nor, xt_u32 addr, xt_u32 programs) {
    if (!nor) return;
    std::lock_guard<std::mutex> g(nor->lock);
    nor->weak_addr = addr;
    nor->weak_left = programs;
}

qlmError sim_nor_erase(sim_nor *nor, xt_u32 addr, xt_u32 len) {
    if (!nor || !range_ok(addr, len) || addr % SIM_NOR_SECTOR || len % SIM_NOR_SECTOR) return ERROR_INVALID_PARAM;
    if (offline(nor)) return ERROR_DEVICE_GONE;
    std::lock_guard<std::mutex> g(nor->lock);
    std::memset(nor->cells + addr, 0, len);
    return NO_ERROR;
}

xt_u32 sim_nor_fw_base(xt_u32 board_type) {
    return (board_type >= 32 && board_type <= 47) ? SIM_NOR_FW_BASE_HI : SIM_NOR_FW_BASE;
}

xt_u32 sim_nor_bbt_entry(xt_u32 ch, xt_u32 ce, xt_u32 plane, xt_u32 lun, xt_u32 block) {
    return (ch & 0xFF) | ((ce & 0xF) << 8) | ((plane & 0xF) << 12) | ((lun & 0xF) << 16) | ((block & 0xFFF) << 20);
}

qlmError sim_nor_write_factory_bbt(sim_nor *nor, xt_u32 base, const sim_factory_bbt *t) {
    if (!nor || !t || base % SIM_NOR_SECTOR) return ERROR_INVALID_PARAM;
    if ((t->n_bad_sblocks && !t->bad_sblocks) || (t->n_bad_planes && !t->bad_planes)) return ERROR_INVALID_PARAM;
    if (t->n_bad_sblocks > kMetaSbMax || t->n_bad_planes > kMetaGrownMax + kExtMax) return ERROR_INVALID_PARAM;
    const bool ext = t->n_bad_planes > kExtThreshold;
    const xt_u32 extm = t->extm ? t->extm : base + 0x10000;
    if (!range_ok(base, 0x10000) || (ext && (extm % SIM_NOR_SECTOR || !range_ok(extm, 3 * kExtCopyBytes))))
        return ERROR_INVALID_PARAM;
    if (ext && extm < base + 0x10000 && extm + 3 * kExtCopyBytes > base) return ERROR_INVALID_PARAM;

    // Meta page: the bad-superblock list and the first 896 bad planes.
    const xt_u32 in_meta = t->n_bad_planes < kMetaGrownMax ? t->n_bad_planes : kMetaGrownMax;
    std::vector<xt_u8> meta(SIM_NOR_SECTOR, 0xFF);
    put_list(meta, kMetaSbList, t->bad_sblocks, t->n_bad_sblocks, 64);
    put_list(meta, kMetaGrownList, t->bad_planes, in_meta, kMetaGrownMax);
    std::vector<xt_u32> taken(t->bad_sblocks, t->bad_sblocks + t->n_bad_sblocks);
    taken.insert(taken.end(), t->bad_planes, t->bad_planes + in_meta);
    put_word(meta, kMetaCrc, crc_words(taken));

    // Footer: gbb_cnt at 8, extm at 0x10, CRC of the first 24 bytes.
    std::vector<xt_u8> footer(SIM_NOR_SECTOR, 0xFF);
    for (xt_u32 off = 0; off < 24; off += 4) put_word(footer, off, 0);
    put_word(footer, 0x008, t->n_bad_planes);
    put_word(footer, 0x010, extm);
    put_word(footer, kFooterCrc, static_cast<xt_u32>(crc32(0L, footer.data(), 24)));

    qlmError e = sim_nor_erase(nor, base, 0x10000);
    for (xt_u32 c = 0; e == NO_ERROR && c < 3; ++c) e = sim_nor_program(nor, base + kMetaCopies[c], SIM_NOR_SECTOR, meta.data());
    for (xt_u32 c = 0; e == NO_ERROR && c < 3; ++c)
        e = sim_nor_program(nor, base + kFooterCopies[c], SIM_NOR_SECTOR, footer.data());
    if (e != NO_ERROR || !ext) return e;

    // Extended list: the bad planes beyond the meta page.
    const xt_u32 rest = t->n_bad_planes - in_meta;
    std::vector<xt_u8> list(kExtCopyBytes, 0xFF);
    put_list(list, 0, t->bad_planes + in_meta, rest, kExtMax);
    put_word(list, kExtCrc, crc_words(std::vector<xt_u32>(t->bad_planes + in_meta, t->bad_planes + t->n_bad_planes)));
    e = sim_nor_erase(nor, extm, 3 * kExtCopyBytes);
    for (xt_u32 c = 0; e == NO_ERROR && c < 3; ++c) e = sim_nor_program(nor, extm + kExtCopies[c], kExtCopyBytes, list.data());
    return e;
}
