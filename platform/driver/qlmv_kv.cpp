// The driver's key-value service on the drive's namespaces (qlmv_kv.h).
#include "qlmv_kv.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "qlm_kv_ioctl.h"
#include "qlm_linux_funcs.h"
#include "qlmv_ns.h"
#include "uapi_nvme.h"

namespace {

constexpr xt_u64 kPage = QKV_PAGE_SIZE;
constexpr xt_u32 kSegPages = 256;
constexpr xt_u64 kSegSectors = kSegPages * kPage / 512;
constexpr xt_u32 kFirstPoint = 17;
constexpr xt_u32 kGroup = 16384;
constexpr xt_u32 kSkip = 32;
constexpr xt_u32 kMaxNs = 32;
constexpr xt_u64 kSectorsPerBlock = 1ull << 24;   // the SDK's spacing of block ids
// The most pages a memory block has: the 8 GiB between two block ids.
constexpr xt_u32 kMaxBlockPages = (xt_u32)(kSectorsPerBlock * 512 / kPage);
constexpr unsigned long kBlkDiscard = 0x1277;
constexpr int kScInvalidOpcode = 0x4001, kScInvalidField = 0x4002, kScNsCapacity = 0x4115;

// ---- the service's records at the end of a namespace ----
//
// [sectors the SDK uses][append order of block 0, 1, ...][slot 0][slot 1]
// A slot holds the state of the namespace; it is written whole, in turn with
// the other, and the newer one whose CRC holds counts: a write cut short
// leaves the older. The append order of a block is an array of u32 pages,
// one stride per block; the slot says how many of them count.
constexpr xt_u64 kSlotBytes = 32 * 1024;
constexpr char kMagic[8] = {'Q', 'L', 'M', 'K', 'V', 'N', 'S', '1'};

#pragma pack(push, 1)
struct kv_slot_head {
    char magic[8];
    xt_u64 seq;             // the newer slot has the larger
    xt_u32 body_bytes;      // bytes after the head that the CRC covers
    xt_u32 crc;
    xt_u32 block_pages;     // append points of this namespace's memory blocks
    xt_u32 blocks;          // linked blocks recorded in the body
    xt_u8 kv;               // the key-value mark
    xt_u8 rsvd[31];
};
struct kv_slot_stream {
    xt_u16 cur_bid;
    xt_u8 recorded;
    xt_u8 rsvd;
    xt_u32 nvm_page;        // page of the staged bytes
    xt_u64 nvm_cnt;         // bytes staged; the 4 KiB buffer follows the four records when non-zero
};
struct kv_slot_block {
    xt_u16 bid;
    xt_u16 memid;
    xt_u8 stream;
    xt_u8 preserve;
    xt_u16 rsvd;
    xt_u32 llsid;
    xt_u32 pad_page;        // the page at append point 16
    xt_u32 points;          // data points in the block's append order
    xt_u32 rsvd2;
};
#pragma pack(pop)
static_assert(sizeof(kv_slot_head) == 64);
static_assert(offsetof(kv_slot_head, crc) == 20);
static_assert(sizeof(kv_slot_stream) == 16);
static_assert(sizeof(kv_slot_block) == 24);
static_assert(sizeof(kv_slot_head) + QKV_STREAM_MAX * (sizeof(kv_slot_stream) + QKV_NVM_SIZE) +
                  QKV_BLOCK_MAX * sizeof(kv_slot_block) <=
              kSlotBytes);

// Index of the data append point `x`; false for the drive's own points.
bool data_index(xt_u64 x, xt_u64 *i)
{
    if (x < kFirstPoint) return false;
    const xt_u64 g = x / kGroup;
    if (g >= 1 && x - g * kGroup < kSkip) return false;
    *i = x - kFirstPoint - kSkip * g;
    return true;
}

// Data points a memory block of `pages` append points holds.
xt_u64 data_capacity(xt_u64 pages)
{
    xt_u64 i = 0;
    for (xt_u64 x = pages; x > kFirstPoint; x--)
        if (data_index(x - 1, &i)) return i + 1;
    return 0;
}

// Where the records of a namespace of `sectors` lie, for memory blocks of
// `block_pages`: the one computation that every reader and writer uses.
struct kv_layout {
    xt_u64 usable = 0;          // sectors the SDK uses (whole 1 MiB segments)
    xt_u64 order_sector = 0;    // first sector of the append orders
    xt_u64 stride = 0;          // bytes of one block's append order
    xt_u32 blocks = 0;          // blocks the append orders hold
    xt_u64 slot_sector[2] = {};
};

kv_layout layout_of(xt_u64 sectors, xt_u32 block_pages)
{
    kv_layout l;
    l.stride = (data_capacity(block_pages) * 4 + kPage - 1) / kPage * kPage;
    l.blocks = (xt_u32)std::min<xt_u64>(QKV_BLOCK_MAX, std::max<xt_u64>(1, sectors / kSectorsPerBlock));
    const xt_u64 bytes = l.blocks * l.stride + 2 * kSlotBytes;
    const xt_u64 reserve = (bytes / 512 + kSegSectors - 1) / kSegSectors * kSegSectors;
    if (sectors < reserve + kSegSectors) return kv_layout{};
    l.usable = sectors - reserve;
    l.order_sector = l.usable;
    l.slot_sector[0] = sectors - 2 * kSlotBytes / 512;
    l.slot_sector[1] = sectors - kSlotBytes / 512;
    return l;
}

struct kv_block {
    xt_u16 memid = 0;
    xt_u8 stream = 0;
    xt_u8 preserve = 0;
    xt_u32 llsid = 0;                 // the block's last segment
    xt_u32 pad_page = QKV_NO_PAGE;    // the page at append point 16
    std::vector<xt_u32> data;         // namespace page of each data append point
    xt_u64 saved = 0;                 // entries of `data` already on the drive
};

struct kv_stream {
    xt_u16 cur_bid = 0xFFFF;
    xt_u8 recorded = 0;
    xt_u64 nvm_cnt = 0;
    xt_u32 nvm_page = QKV_NO_PAGE;
    std::array<xt_u8, QKV_NVM_SIZE> nvm{};
    // Not kept on the drive: the page the stream wrote last and the block
    // whose data points it joined (a padding page written just before a
    // link belongs to the block being linked).
    xt_u32 last_page = QKV_NO_PAGE;
    int last_page_block = -1;
};

struct kv_ns {
    bool loaded = false;
    xt_u64 generation = 0;
    xt_u64 sectors = 0;               // the namespace's, records included
    xt_u32 block_pages = 0;
    kv_layout lay;
    xt_u64 seq = 0;
    xt_u8 kv = 0;
    std::map<xt_u16, kv_block> blocks;  // by the SDK's block id
    kv_stream streams[QKV_STREAM_MAX];
};

}  // namespace

struct qlmv_kv_state {
    // Guards everything below; a call holds it from its first look at a
    // namespace until its change is on the drive.
    std::mutex lock;
    xt_u32 block_pages = 16 + 5 * kSegPages;
    xt_u32 mem_blocks = 64;
    kv_ns ns[kMaxNs + 1];
    // Test control: calls per operation, and the calls to fail.
    struct fault {
        unsigned skip = 0, count = 0, calls = 0;
    } faults[QLMV_KV_OP_COUNT_];
};

namespace {

qlmv_kv_state *state_of(qlmv_host_drive *hd) { return hd ? qlmv_ns_kv(hd) : nullptr; }

// Counts a call of `op`; answers whether the test control fails it.
bool failing(qlmv_kv_state *kv, qlmv_kv_op op)
{
    qlmv_kv_state::fault &f = kv->faults[op];
    f.calls++;
    if (f.skip) {
        f.skip--;
        return false;
    }
    if (!f.count) return false;
    f.count--;
    return true;
}

// The operation of a call, for the test control: QLMV_KV_OP_COUNT_ for
// calls it does not name.
qlmv_kv_op op_of(unsigned int cmd, const nvme_passthru_cmd &c)
{
    switch (cmd) {
    case IOCTL_KV_WRITE:
        return c.cdw10 == 0 ? QLMV_KV_OP_READ : c.cdw13 == 1 ? QLMV_KV_OP_STAGED_WRITE : QLMV_KV_OP_PLAIN_WRITE;
    case IOCTL_KV_LINK_BLOCK: return QLMV_KV_OP_LINK;
    case IOCTL_KV_UNLINK_BLOCK: return QLMV_KV_OP_UNLINK;
    case IOCTL_KV_SET_LAST_LS: return QLMV_KV_OP_SET_LAST_LS;
    case IOCTL_KV_BLOCK_SIZE: return QLMV_KV_OP_BLOCK_SIZE;
    case IOCTL_KV_GET_LBA: return QLMV_KV_OP_GET_LBA;
    case IOCTL_KV_NVM_RECOVER: return QLMV_KV_OP_NVM_RECOVER;
    case NVME_IOCTL_ADMIN_CMD: return c.opcode == QLM_KV_NS_MGMT_OPCODE && c.cdw10 == 0 ? QLMV_KV_OP_CREATE_NS : QLMV_KV_OP_COUNT_;
    default: return QLMV_KV_OP_COUNT_;
    }
}

int ns_io(qlmv_host_drive *hd, xt_u32 nsid, xt_u16 op, xt_u64 byte_off, xt_u64 bytes, void *buf)
{
    return qlmv_ns_rw(hd, nsid, op, byte_off / 512, (xt_u32)bytes, buf);
}

enum class slot_is { whole, blank, damaged };

// Reads the slot at `sector`. Blank: the service never wrote it (no mark at
// its start; a new namespace reads zeros). Damaged: written, but it does not
// read back whole (or not at all).
// Whether the slot in `buf` (kSlotBytes) holds a state, with its head.
slot_is check_slot(const std::vector<xt_u8> &buf, kv_slot_head *h)
{
    std::memcpy(h, buf.data(), sizeof *h);
    if (std::memcmp(h->magic, kMagic, sizeof kMagic)) return slot_is::blank;
    if (h->body_bytes > kSlotBytes - sizeof *h) return slot_is::damaged;
    return h->crc == (xt_u32)crc32(0, buf.data() + sizeof *h, h->body_bytes) ? slot_is::whole : slot_is::damaged;
}

slot_is read_slot(qlmv_host_drive *hd, xt_u32 nsid, xt_u64 sector, std::vector<xt_u8> &buf, kv_slot_head *h)
{
    buf.assign(kSlotBytes, 0);
    std::memset(h, 0, sizeof *h);
    if (qlmv_ns_rw(hd, nsid, QLM_BIO_READ, sector, (xt_u32)kSlotBytes, buf.data())) return slot_is::damaged;
    return check_slot(buf, h);
}

// Takes the state of a whole slot (head `hh`, its body at `body`) into `n`,
// whose `sectors` are set: the blocks it names with their counts, not yet
// their append orders. -EUCLEAN for a state that does not fit the
// namespace or names more than its body holds.
int parse_slot(const kv_slot_head &hh, const xt_u8 *body, kv_ns &n)
{
    const xt_u8 *p = body;
    n.seq = hh.seq;
    n.kv = hh.kv;
    // A block larger than the space between two block ids was never
    // written: its append orders would be sized from a number nothing bounds.
    if (hh.block_pages > kMaxBlockPages) return -EUCLEAN;
    n.block_pages = hh.block_pages;
    n.lay = layout_of(n.sectors, n.block_pages);
    if (!n.lay.usable || hh.blocks > QKV_BLOCK_MAX) return -EUCLEAN;
    xt_u64 need = QKV_STREAM_MAX * sizeof(kv_slot_stream) + (xt_u64)hh.blocks * sizeof(kv_slot_block);
    if (need > hh.body_bytes) return -EUCLEAN;
    for (kv_stream &st : n.streams) {
        kv_slot_stream r;
        std::memcpy(&r, p, sizeof r);
        p += sizeof r;
        st.cur_bid = r.cur_bid;
        st.recorded = r.recorded;
        st.nvm_cnt = r.nvm_cnt;
        st.nvm_page = r.nvm_page;
        if (r.nvm_cnt) need += QKV_NVM_SIZE;
    }
    if (need > hh.body_bytes) return -EUCLEAN;
    for (kv_stream &st : n.streams)
        if (st.nvm_cnt) {
            std::memcpy(st.nvm.data(), p, QKV_NVM_SIZE);
            p += QKV_NVM_SIZE;
        }
    const xt_u64 cap = data_capacity(n.block_pages);
    for (xt_u32 i = 0; i < hh.blocks; i++) {
        kv_slot_block r;
        std::memcpy(&r, p, sizeof r);
        p += sizeof r;
        if (r.bid >= n.lay.blocks || r.points > cap) return -EUCLEAN;
        kv_block &blk = n.blocks[r.bid];
        blk.memid = r.memid;
        blk.stream = r.stream;
        blk.preserve = r.preserve;
        blk.llsid = r.llsid;
        blk.pad_page = r.pad_page;
        blk.data.assign(r.points, 0);
        blk.saved = r.points;
    }
    return 0;
}

// Takes the namespace's state from the newer whole slot. A namespace whose
// slots are both blank is new. One whose records were written but neither
// slot reads back whole is not presented as new: -EUCLEAN, until a clean
// formats it again (`seq` is then past every slot's, so that the clean's
// state is the newer).
int load(qlmv_host_drive *hd, qlmv_kv_state *kv, xt_u32 nsid, kv_ns &n)
{
    n = kv_ns{};
    n.generation = qlmv_ns_generation(hd, nsid);
    n.sectors = qlmv_ns_sectors(hd, nsid);
    if (!n.sectors) return -ENODEV;
    std::vector<xt_u8> b[2];
    kv_slot_head h[2];
    slot_is st[2] = {slot_is::blank, slot_is::blank};
    const kv_layout any = layout_of(n.sectors, kv->block_pages);
    for (int s = 0; s < 2 && any.usable; s++) st[s] = read_slot(hd, nsid, any.slot_sector[s], b[s], &h[s]);
    const bool ok[2] = {st[0] == slot_is::whole, st[1] == slot_is::whole};
    const int pick = ok[0] && ok[1] ? (h[1].seq > h[0].seq ? 1 : 0) : ok[1] ? 1 : ok[0] ? 0 : -1;
    if (pick < 0) {
        n.block_pages = kv->block_pages;
        n.lay = layout_of(n.sectors, n.block_pages);
        // The very first state cut short while being written (the other slot
        // still blank) was never answered: the namespace is still new.
        const bool first_cut = (st[0] == slot_is::blank && st[1] == slot_is::damaged && h[1].seq == 1) ||
                               (st[1] == slot_is::blank && st[0] == slot_is::damaged && h[0].seq == 1);
        if (st[0] == slot_is::blank && st[1] == slot_is::blank) {
            n.loaded = true;
            return 0;
        }
        if (first_cut) {
            n.seq = 1;
            n.loaded = true;
            return 0;
        }
        n.seq = std::max(h[0].seq, h[1].seq);
        return -EUCLEAN;
    }
    const int parsed = parse_slot(h[pick], b[pick].data() + sizeof(kv_slot_head), n);
    if (parsed) return parsed;
    for (auto &[bid, blk] : n.blocks) {
        if (blk.data.empty()) continue;
        std::vector<xt_u8> order((blk.data.size() * 4 + kPage - 1) / kPage * kPage);
        if (ns_io(hd, nsid, QLM_BIO_READ, (n.lay.order_sector * 512) + bid * n.lay.stride, order.size(), order.data()))
            return -EIO;
        std::memcpy(blk.data.data(), order.data(), blk.data.size() * 4);
    }
    n.loaded = true;
    return 0;
}

// The namespace's state, loaded when this service has none of it or the
// namespace was made or deleted since.
kv_ns *ns_of(qlmv_host_drive *hd, qlmv_kv_state *kv, xt_u32 nsid, int *err)
{
    if (nsid < 1 || nsid > kMaxNs || !qlmv_ns_sectors(hd, nsid)) {
        *err = -ENOENT;
        return nullptr;
    }
    kv_ns &n = kv->ns[nsid];
    if (!n.loaded || n.generation != qlmv_ns_generation(hd, nsid) || n.sectors != qlmv_ns_sectors(hd, nsid)) {
        *err = load(hd, kv, nsid, n);
        if (*err) {
            rvn_log((xt_u32)hd->index, BLK_NSPC, PL_ERR,
                    *err == -EUCLEAN ? "key-value records of namespace %u damaged: both state slots fail their "
                                       "check (%d); the namespace is served again after a clean\n"
                                     : "key-value records of namespace %u not readable (%d)\n",
                    nsid, *err);
            n.loaded = false;
            return nullptr;
        }
    }
    if (!n.lay.usable) {
        *err = -ENOSPC;
        return nullptr;
    }
    return &n;
}

// Writes what changed: the new entries of every block's append order, then
// the state into the older slot. A failure leaves the drive's older state,
// which the next call reads again.
int save(qlmv_host_drive *hd, xt_u32 nsid, kv_ns &n)
{
    for (auto &[bid, b] : n.blocks) {
        if (b.saved >= b.data.size()) {
            b.saved = b.data.size();
            continue;
        }
        const xt_u64 per_page = kPage / 4;
        const xt_u64 first = b.saved / per_page, last = (b.data.size() - 1) / per_page;
        std::vector<xt_u8> pages((last - first + 1) * kPage, 0);
        const xt_u64 n_entries = std::min<xt_u64>(b.data.size() - first * per_page, (last - first + 1) * per_page);
        std::memcpy(pages.data(), b.data.data() + first * per_page, n_entries * 4);
        if (ns_io(hd, nsid, QLM_BIO_WRITE, n.lay.order_sector * 512 + bid * n.lay.stride + first * kPage,
                  pages.size(), pages.data())) {
            n.loaded = false;
            return -EIO;
        }
        b.saved = b.data.size();
    }
    std::vector<xt_u8> slot(kSlotBytes, 0);
    xt_u8 *p = slot.data() + sizeof(kv_slot_head);
    for (const kv_stream &st : n.streams) {
        kv_slot_stream r{};
        r.cur_bid = st.cur_bid;
        r.recorded = st.recorded;
        r.nvm_page = st.nvm_page;
        r.nvm_cnt = st.nvm_cnt;
        std::memcpy(p, &r, sizeof r);
        p += sizeof r;
    }
    for (const kv_stream &st : n.streams)
        if (st.nvm_cnt) {
            std::memcpy(p, st.nvm.data(), QKV_NVM_SIZE);
            p += QKV_NVM_SIZE;
        }
    for (const auto &[bid, b] : n.blocks) {
        kv_slot_block r{};
        r.bid = bid;
        r.memid = b.memid;
        r.stream = b.stream;
        r.preserve = b.preserve;
        r.llsid = b.llsid;
        r.pad_page = b.pad_page;
        r.points = (xt_u32)b.data.size();
        std::memcpy(p, &r, sizeof r);
        p += sizeof r;
    }
    kv_slot_head h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.seq = n.seq + 1;
    h.body_bytes = (xt_u32)(p - slot.data() - sizeof h);
    h.crc = (xt_u32)crc32(0, slot.data() + sizeof h, h.body_bytes);
    h.block_pages = n.block_pages;
    h.blocks = (xt_u32)n.blocks.size();
    h.kv = n.kv;
    std::memcpy(slot.data(), &h, sizeof h);
    const xt_u64 len = ((xt_u64)(p - slot.data()) + kPage - 1) / kPage * kPage;
    if (qlmv_ns_rw(hd, nsid, QLM_BIO_WRITE, n.lay.slot_sector[h.seq & 1], (xt_u32)len, slot.data())) {
        n.loaded = false;
        return -EIO;
    }
    n.seq = h.seq;
    return 0;
}

kv_block *stream_block(kv_ns &n, xt_u32 stream)
{
    auto it = n.blocks.find(n.streams[stream].cur_bid);
    return it == n.blocks.end() ? nullptr : &it->second;
}

kv_block *block_by_memid(kv_ns &n, xt_u32 memid)
{
    for (auto &[bid, b] : n.blocks)
        if (b.memid == memid) return &b;
    return nullptr;
}

// Pages written by `stream` join its current block's append order.
void record_pages(kv_ns &n, xt_u32 stream, xt_u64 first_page, xt_u64 pages)
{
    kv_stream &st = n.streams[stream];
    kv_block *b = stream_block(n, stream);
    const xt_u64 cap = data_capacity(n.block_pages);
    for (xt_u64 q = first_page; q < first_page + pages; q++) {
        st.last_page_block = -1;
        if (b && q / kSegPages + 1 != b->llsid && b->data.size() < cap) {
            b->data.push_back((xt_u32)q);
            b->preserve |= QKV_PRESERVE_UNTRUSTED;
            st.last_page_block = st.cur_bid;
        }
        st.last_page = (xt_u32)q;
        if (st.nvm_cnt > 0 && st.nvm_page == q) {
            st.nvm_cnt = 0;
            st.nvm_page = QKV_NO_PAGE;
            st.nvm.fill(0);
        }
    }
}

// The caller's buffers, copied in and out as a driver copies from and to
// user space.
int from_user(void *to, unsigned long from, xt_u64 n)
{
    return from && qlm_copy_from_user(to, reinterpret_cast<const void *>(from), n) == 0 ? 0 : -EFAULT;
}
int to_user(unsigned long to, const void *from, xt_u64 n)
{
    return to && qlm_copy_to_user(reinterpret_cast<void *>(to), from, n) == 0 ? 0 : -EFAULT;
}

int kv_write(qlmv_host_drive *hd, xt_u32 nsid, kv_ns &n, const nvme_passthru_cmd &c)
{
    const xt_u32 stream = c.cdw3;
    const xt_u64 bytes = c.cdw2;
    const xt_u64 off = (xt_u64(c.cdw11) << 32) | c.cdw12;
    if (stream >= QKV_STREAM_MAX || bytes == 0 || off + bytes > n.lay.usable * 512 || off + bytes < off) return -EINVAL;
    if (!c.addr) return -EFAULT;
    if (c.cdw10 == 0) {
        if (off % 512 || bytes % 512) return -EINVAL;
        std::vector<xt_u8> buf(bytes);
        const int rc = ns_io(hd, nsid, QLM_BIO_READ, off, bytes, buf.data());
        return rc ? rc : to_user(c.addr, buf.data(), bytes);
    }
    if (c.cdw13 == 1) {
        // The whole staging buffer of the page at `off`, with the staged count.
        if (bytes != QKV_NVM_SIZE || off % kPage || c.cdw14 >= QKV_NVM_SIZE) return -EINVAL;
        kv_stream &st = n.streams[stream];
        if (from_user(st.nvm.data(), c.addr, QKV_NVM_SIZE)) return -EFAULT;
        st.nvm_cnt = c.cdw14;
        st.nvm_page = c.cdw14 ? (xt_u32)(off / kPage) : QKV_NO_PAGE;
        if (kv_block *b = stream_block(n, stream)) b->preserve |= QKV_PRESERVE_UNTRUSTED;
        return save(hd, nsid, n);
    }
    if (off % kPage || bytes % kPage) return -EINVAL;
    std::vector<xt_u8> buf(bytes);
    if (from_user(buf.data(), c.addr, bytes)) return -EFAULT;
    const int rc = ns_io(hd, nsid, QLM_BIO_WRITE, off, bytes, buf.data());
    if (rc) return rc;
    record_pages(n, stream, off / kPage, bytes / kPage);
    return save(hd, nsid, n);
}

xt_u16 take_memid(const qlmv_kv_state *kv, const kv_ns &n, xt_u32 stream)
{
    if (n.blocks.size() >= kv->mem_blocks) return 0;
    // The low two bits of a memory-block id name the stream it serves.
    for (xt_u32 m = 4 + (stream & 3); m <= QKV_MEMID_MASK; m += 4) {
        bool used = false;
        for (const auto &[bid, b] : n.blocks) used = used || b.memid == m;
        if (!used) return (xt_u16)m;
    }
    return 0;
}

int kv_link(qlmv_host_drive *hd, qlmv_kv_state *kv, xt_u32 nsid, kv_ns &n, const nvme_passthru_cmd &c)
{
    const xt_u32 stream = c.nsid;
    const xt_u32 bid = c.cdw2;
    if (stream >= QKV_STREAM_MAX || bid >= QKV_BLOCK_MAX || bid >= n.lay.usable / kSectorsPerBlock) return -EINVAL;
    if (!c.addr) return -EFAULT;
    if (n.blocks.count((xt_u16)bid)) return -EEXIST;
    const xt_u16 m = take_memid(kv, n, stream);
    if (m == 0) return -ENOSPC;
    const xt_u64 pages = n.block_pages;
    if (to_user(c.addr, &pages, sizeof pages)) return -EFAULT;
    kv_stream &st = n.streams[stream];
    // The page written just before the link is the new block's first page; it
    // must not stay in the order of the block the stream filled before.
    if (st.last_page_block >= 0) {
        auto it = n.blocks.find((xt_u16)st.last_page_block);
        if (it != n.blocks.end() && !it->second.data.empty() && it->second.data.back() == st.last_page) {
            it->second.data.pop_back();
            it->second.saved = std::min<xt_u64>(it->second.saved, it->second.data.size());
        }
    }
    kv_block &b = n.blocks[(xt_u16)bid];
    b = kv_block{};
    b.memid = m;
    b.stream = (xt_u8)stream;
    b.pad_page = st.last_page;
    b.llsid = st.last_page == QKV_NO_PAGE ? 0 : st.last_page / kSegPages + 1;
    st.cur_bid = (xt_u16)bid;
    st.last_page_block = -1;
    return save(hd, nsid, n);
}

int kv_unlink(qlmv_host_drive *hd, xt_u32 nsid, kv_ns &n, const nvme_passthru_cmd &c)
{
    auto it = n.blocks.find((xt_u16)c.cdw2);
    if (c.cdw2 >= QKV_BLOCK_MAX || it == n.blocks.end()) return -EINVAL;
    n.blocks.erase(it);
    for (kv_stream &st : n.streams) {
        if (st.cur_bid == c.cdw2) st.cur_bid = 0xFFFF;
        if (st.last_page_block == (int)c.cdw2) st.last_page_block = -1;
    }
    return save(hd, nsid, n);
}

int kv_set_last_ls(qlmv_host_drive *hd, xt_u32 nsid, kv_ns &n, const nvme_passthru_cmd &c)
{
    const xt_u32 stream = c.cdw13;
    if (stream >= QKV_STREAM_MAX) return -EINVAL;
    kv_block *b = stream_block(n, stream);
    if (!b) return -EINVAL;
    if (c.cdw11 == 1 && c.cdw10 == 0) return 0;   // the block continues after a restart
    if (c.cdw11 != 0 || c.cdw10 == 0 || xt_u64(c.cdw10) * kSegSectors > n.lay.usable) return -EINVAL;
    b->llsid = c.cdw10;
    const xt_u8 k = b->preserve & QKV_PRESERVE_COUNT;
    if (k == QKV_PRESERVE_COUNT)
        b->preserve |= QKV_PRESERVE_UNTRUSTED;   // the count cannot name this record
    else
        b->preserve = (xt_u8)((b->preserve & QKV_PRESERVE_SHIFT) | (k + 1));
    return save(hd, nsid, n);
}

int kv_get_lba(kv_ns &n, const nvme_passthru_cmd &c)
{
    kv_block *b = block_by_memid(n, c.cdw12);
    if (!b) return -EINVAL;
    const xt_u32 x = c.cdw13;
    xt_u64 i;
    xt_u32 page = QKV_NO_PAGE;
    if (x == kFirstPoint - 1) {
        page = b->pad_page;
    } else if (data_index(x, &i)) {
        if (i < b->data.size()) {
            page = b->data[i];
        } else if (i == b->data.size()) {
            // The staged page is the block's next page.
            const kv_stream &st = n.streams[b->stream];
            if (st.nvm_cnt > 0 && stream_block(n, b->stream) == b) page = st.nvm_page;
        }
    }
    return to_user(c.addr, &page, sizeof page);
}

void fill_info(const kv_ns &n, xt_u32 idx, ns_entry_x *e)
{
    std::memset(e, 0, sizeof *e);
    e->ns_lba_cnt = n.lay.usable;
    e->ns_lba_cap = n.lay.usable;
    e->ns_lba_shift = 9;
    for (const auto &[bid, b] : n.blocks) {
        e->ns_block_map[bid].preserve = b.preserve;
        e->ns_block_map[bid].block_memid = b.memid;
        e->ns_block_map[bid].llsid = b.llsid;
    }
    e->ns_blocks = (xt_u16)n.blocks.size();
    e->ns_cur_bid = n.streams[idx % QKV_STREAM_MAX].cur_bid;
    e->ns_kv = n.kv;
    e->ns_id = (xt_u16)(idx + 1);
    e->ns_nvm = (xt_u16)idx;
    e->ns_nvm_cnt = (xt_u16)n.streams[idx % QKV_STREAM_MAX].nvm_cnt;
    for (xt_u32 s = 0; s < QKV_STREAM_MAX; s++) {
        e->ns_stream_cnt = (xt_u16)(e->ns_stream_cnt + n.streams[s].recorded);
        e->ns_stream[s].sc_bid = n.streams[s].cur_bid;
        e->ns_stream[s].nvm_cnt = n.streams[s].nvm_cnt;
    }
}

int kv_nvm_recover(kv_ns &n, xt_u32 idx, const nvme_passthru_cmd &c)
{
    if (c.cdw2 != idx) return -EINVAL;
    nvm_recover_s a{};
    // The staging buffer of the stream whose staged page is the one named.
    for (const kv_stream &st : n.streams)
        if (st.nvm_cnt > 0 && st.nvm_page == c.cdw3) {
            std::memcpy(a.nvm, st.nvm.data(), QKV_NVM_SIZE);
            a.nvm_cnt = st.nvm_cnt;
            break;
        }
    return to_user(c.addr, &a, sizeof a);
}

// Whether a call changes the namespace's data or the service's records of it.
bool changes(unsigned int cmd, const nvme_passthru_cmd &c)
{
    switch (cmd) {
    case IOCTL_KV_WRITE: return c.cdw10 != 0;
    case IOCTL_KV_SET_FLAG:
    case IOCTL_KV_LINK_BLOCK:
    case IOCTL_KV_UNLINK_BLOCK:
    case IOCTL_KV_SET_LAST_LS:
    case IOCTL_KV_RECORD_STREAM:
    case IOCTL_KV_CLEAN:
    case kBlkDiscard: return true;
    default: return false;
    }
}

// Namespaces 1, 2, ... in a row: the SDK's namespace indexes.
xt_u32 ns_count(qlmv_host_drive *hd)
{
    xt_u32 k = 0;
    while (k < kMaxNs && qlmv_ns_sectors(hd, k + 1)) k++;
    return k;
}

bool in_use(qlmv_host_drive *hd, qlmv_kv_state *kv, xt_u32 nsid)
{
    int err = 0;
    const kv_ns *n = ns_of(hd, kv, nsid, &err);
    // Records that cannot be read may describe content: kept as in use.
    if (!n) return err == -EUCLEAN || err == -EIO;
    bool streams = false;
    for (const kv_stream &st : n->streams) streams = streams || st.recorded;
    return n->kv || streams || !n->blocks.empty();
}

// A namespace made from the default namespace's last entries would take the
// end of it, where a key-value namespace keeps its records and the blocks it
// filled last: refused while it holds key-value content.
bool create_would_cut(qlmv_host_drive *hd, qlmv_kv_state *kv, xt_u64 sectors)
{
    if (sectors <= qlmv_ns_free_sectors(hd) || !in_use(hd, kv, 1)) return false;
    rvn_log((xt_u32)hd->index, BLK_NSPC, PL_ERR,
            "namespace of %llu sectors refused: it would take the last entries of namespace 1, which holds "
            "key-value blocks\n",
            (unsigned long long)sectors);
    return true;
}

// Namespace Management create for the SDK: `ncap` sectors that its blocks
// use; the namespace made is as many whole entries as hold them and the
// service's records.
int kv_create(qlmv_host_drive *hd, qlmv_kv_state *kv, nvme_passthru_cmd &c, unsigned long arg)
{
    if (c.opcode != QLM_KV_NS_MGMT_OPCODE || c.cdw10 != 0) return kScInvalidOpcode;
    if (!qlm_capable(21)) return -13;
    xt_u64 size[2] = {};
    if (c.data_len < sizeof size) return kScInvalidField;
    if (from_user(size, c.addr, sizeof size)) return -EFAULT;
    const xt_u64 ncap = size[1], entry = qlmv_ns_entry_sectors(hd);
    if (!ncap || ncap % kSegSectors || !entry || ncap > (1ull << 40)) return kScInvalidField;
    xt_u64 sectors = (ncap + entry - 1) / entry * entry;
    while (layout_of(sectors, kv->block_pages).usable < ncap) sectors += entry;
    if (create_would_cut(hd, kv, sectors)) return kScNsCapacity;
    xt_u32 id = 0;
    const int rc = qlmv_ns_create(hd, sectors, &id);
    if (rc == -EINVAL) return kScInvalidField;
    if (rc) return kScNsCapacity;
    c.result = id;
    return to_user(arg, &c, sizeof c);
}

int discard(qlmv_host_drive *hd, xt_u32 nsid, const kv_ns &n, unsigned long arg)
{
    xt_u64 range[2];
    if (from_user(range, arg, sizeof range)) return -EFAULT;
    const xt_u64 start = range[0], len = range[1];
    if (start % 512 || len % 512 || start + len > n.lay.usable * 512 || start + len < start) return -EINVAL;
    constexpr xt_u64 kPiece = 1ull << 30;
    for (xt_u64 at = start; at < start + len; at += kPiece) {
        const int rc = ns_io(hd, nsid, QLM_BIO_DISCARD, at, std::min(kPiece, start + len - at), nullptr);
        if (rc) return rc;
    }
    return 0;
}

int serve(qlmv_host_drive *hd, qlmv_kv_state *kv, xt_u32 nsid, bool writable, unsigned int cmd, unsigned long arg)
{
    int err = 0;
    if (nsid < 1 || nsid > kMaxNs || !qlmv_ns_sectors(hd, nsid)) return -ENOENT;
    // The namespace count and information and the namespace create are the
    // drive's: they answer whatever the records of the device's own
    // namespace are.
    const bool drive_call = cmd == IOCTL_KV_NS_COUNT || cmd == IOCTL_KV_NS_INFO || cmd == NVME_IOCTL_ADMIN_CMD;
    kv_ns *n = drive_call ? nullptr : ns_of(hd, kv, nsid, &err);
    if (!n && err == -EUCLEAN && cmd == IOCTL_KV_CLEAN) {
        // Damaged records are formatted again only by the clean the
        // application asks for.
        if (!writable) return -EBADF;
        n = &kv->ns[nsid];
        n->loaded = true;
        rvn_log((xt_u32)hd->index, BLK_NSPC, PL_ACT,
                "key-value records of namespace %u formatted again by a clean\n", nsid);
    }
    if (!n && !drive_call) return err;
    const xt_u32 idx = nsid - 1;
    const bool passthru = cmd == IOCTL_KV_LINK_BLOCK || cmd == IOCTL_KV_UNLINK_BLOCK || cmd == IOCTL_KV_SET_LAST_LS ||
                          cmd == IOCTL_KV_GET_LBA || cmd == IOCTL_KV_RECORD_STREAM || cmd == IOCTL_KV_WRITE ||
                          cmd == IOCTL_KV_NVM_RECOVER || cmd == IOCTL_KV_NS_INFO || cmd == NVME_IOCTL_ADMIN_CMD;
    // A number the service does not serve reads nothing of the caller's:
    // its argument need not be a passthrough record.
    if (!passthru && cmd != IOCTL_KV_NS_COUNT && cmd != IOCTL_KV_SET_FLAG && cmd != IOCTL_KV_BLOCK_SIZE &&
        cmd != IOCTL_KV_CLEAN && cmd != kBlkDiscard)
        return -ENOTTY;
    nvme_passthru_cmd c{};
    if (passthru && from_user(&c, arg, sizeof c)) return -EFAULT;
    // What changes the namespace's data or records needs a device opened for
    // writing, as a write of the block device does.
    if (!writable && changes(cmd, c)) return -EBADF;
    const qlmv_kv_op op = op_of(cmd, c);
    if (op != QLMV_KV_OP_COUNT_ && failing(kv, op)) return -EIO;
    xt_u32 u32 = 0;
    switch (cmd) {
    case IOCTL_KV_NS_COUNT:
        u32 = ns_count(hd);
        return to_user(arg, &u32, sizeof u32);
    case IOCTL_KV_SET_FLAG:
        // The index names the namespace of the device it is sent to: a
        // device never marks (and writes the records of) another namespace.
        if (from_user(&u32, arg, sizeof u32)) return -EFAULT;
        if (u32 != idx) return -EINVAL;
        n->kv = 1;
        return save(hd, nsid, *n);
    case IOCTL_KV_LINK_BLOCK:
        return kv_link(hd, kv, nsid, *n, c);
    case IOCTL_KV_UNLINK_BLOCK:
        return kv_unlink(hd, nsid, *n, c);
    case IOCTL_KV_SET_LAST_LS:
        return kv_set_last_ls(hd, nsid, *n, c);
    case IOCTL_KV_BLOCK_SIZE:
        if (from_user(&u32, arg, sizeof u32)) return -EFAULT;
        if (!block_by_memid(*n, u32)) return -EINVAL;
        u32 = n->block_pages;
        return to_user(arg, &u32, sizeof u32);
    case IOCTL_KV_GET_LBA:
        return kv_get_lba(*n, c);
    case IOCTL_KV_RECORD_STREAM:
        if (c.cdw2 >= QKV_STREAM_MAX) return -EINVAL;
        n->streams[c.cdw2].recorded = 1;
        return save(hd, nsid, *n);
    case IOCTL_KV_CLEAN:
        n->kv = 0;
        n->blocks.clear();
        for (kv_stream &st : n->streams) st = kv_stream{};
        return save(hd, nsid, *n);
    case IOCTL_KV_WRITE:
        return kv_write(hd, nsid, *n, c);
    case IOCTL_KV_NVM_RECOVER:
        return kv_nvm_recover(*n, idx, c);
    case IOCTL_KV_NS_INFO: {
        if (c.cdw2 >= QKV_NS_MAX) return -EINVAL;
        ns_entry_x e{};
        // A namespace not made yet reads as empty.
        kv_ns *t = qlmv_ns_sectors(hd, c.cdw2 + 1) ? ns_of(hd, kv, c.cdw2 + 1, &err) : nullptr;
        if (t) fill_info(*t, c.cdw2, &e);
        else if (err) return err;
        return to_user(c.addr, &e, sizeof e);
    }
    case NVME_IOCTL_ADMIN_CMD:
        return kv_create(hd, kv, c, arg);
    case kBlkDiscard:
        return discard(hd, nsid, *n, arg);
    default:
        return -ENOTTY;
    }
}

}  // namespace

qlmv_kv_state *qlmv_kv_new() { return new (std::nothrow) qlmv_kv_state(); }

void qlmv_kv_free(qlmv_kv_state *kv) { delete kv; }

int qlmv_kv_configure(qlmv_host_drive *hd, xt_u32 block_pages, xt_u32 mem_blocks)
{
    qlmv_kv_state *kv = state_of(hd);
    if (!kv || block_pages <= kFirstPoint + kSegPages || block_pages > kMaxBlockPages || !mem_blocks ||
        mem_blocks > QKV_BLOCK_MAX)
        return -EINVAL;
    std::lock_guard<std::mutex> g(kv->lock);
    kv->block_pages = block_pages;
    kv->mem_blocks = mem_blocks;
    return 0;
}

xt_u64 qlmv_kv_sectors(qlmv_host_drive *hd, xt_u32 nsid)
{
    qlmv_kv_state *kv = state_of(hd);
    if (!kv) return 0;
    std::lock_guard<std::mutex> g(kv->lock);
    int err = 0;
    const kv_ns *n = ns_of(hd, kv, nsid, &err);
    return n ? n->lay.usable : 0;
}

int qlmv_kv_ioctl(qlmv_host_drive *hd, xt_u32 nsid, bool writable, unsigned int cmd, unsigned long arg)
{
    qlmv_kv_state *kv = state_of(hd);
    if (!kv) return -ENODEV;
    std::lock_guard<std::mutex> g(kv->lock);
    return serve(hd, kv, nsid, writable, cmd, arg);
}

bool qlmv_kv_refuses_create(qlmv_host_drive *hd, xt_u64 sectors)
{
    qlmv_kv_state *kv = state_of(hd);
    if (!kv) return false;
    std::lock_guard<std::mutex> g(kv->lock);
    return create_would_cut(hd, kv, sectors);
}

void qlmv_kv_test_fail(qlmv_host_drive *hd, qlmv_kv_op op, unsigned skip, unsigned count)
{
    qlmv_kv_state *kv = state_of(hd);
    if (!kv || op >= QLMV_KV_OP_COUNT_) return;
    std::lock_guard<std::mutex> g(kv->lock);
    kv->faults[op].skip = skip;
    kv->faults[op].count = count;
}

void qlmv_kv_test_clear_faults(qlmv_host_drive *hd)
{
    qlmv_kv_state *kv = state_of(hd);
    if (!kv) return;
    std::lock_guard<std::mutex> g(kv->lock);
    for (qlmv_kv_state::fault &f : kv->faults) f.skip = f.count = 0;
}

unsigned qlmv_kv_test_calls(qlmv_host_drive *hd, qlmv_kv_op op)
{
    qlmv_kv_state *kv = state_of(hd);
    if (!kv || op >= QLMV_KV_OP_COUNT_) return 0;
    std::lock_guard<std::mutex> g(kv->lock);
    return kv->faults[op].calls;
}

int qlmv_kv_test_set_preserve(qlmv_host_drive *hd, xt_u32 nsid, unsigned bid, xt_u8 preserve)
{
    qlmv_kv_state *kv = state_of(hd);
    if (!kv) return -1;
    std::lock_guard<std::mutex> g(kv->lock);
    int err = 0;
    kv_ns *n = ns_of(hd, kv, nsid, &err);
    if (!n || !n->blocks.count((xt_u16)bid)) return -1;
    n->blocks[(xt_u16)bid].preserve = preserve;
    return save(hd, nsid, *n) ? -1 : 0;
}

int qlmv_kv_test_parse_slot(const void *slot, size_t bytes, xt_u64 sectors, xt_u32 *blocks)
{
    std::vector<xt_u8> buf(kSlotBytes, 0);
    std::memcpy(buf.data(), slot, std::min<size_t>(bytes, kSlotBytes));
    kv_slot_head h;
    const slot_is st = check_slot(buf, &h);
    if (st == slot_is::blank) return 1;
    if (st == slot_is::damaged) return -EUCLEAN;
    // The body alone, so that a read past what the CRC covers is caught.
    const std::vector<xt_u8> body(buf.begin() + sizeof h, buf.begin() + sizeof h + h.body_bytes);
    kv_ns n;
    n.sectors = sectors;
    const int rc = parse_slot(h, body.data(), n);
    if (rc == 0 && blocks) *blocks = (xt_u32)n.blocks.size();
    return rc;
}
