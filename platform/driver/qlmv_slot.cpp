// The three submission services of the device layer. A command handed in is
// the first member of its command slot, so the driver reads the queue, the
// slot index and the host memory from the slot's control part, completes the
// wire command where the device layer leaves that to the driver (writes),
// and puts it on the queue.
//
// What the driver takes from the control part:
//  - every command: `qid` (hardware queue) and `cid` (slot index, reported
//    back as the completion's command identifier);
//  - writes (0x01, 0xF7): `stream`, `write.comp_stream` (stream 0 is
//    compressed only with it), `write.raw_size` (8-byte units of a chunk or
//    raw unit image), `write.idx` (part index of the first part),
//    `write.build_entry_id` (of the first part; part i gets + i),
//    `leading_lba` (LBA of part 0, + i for part i; all ones: no LBAs) with
//    the stream byte `write.comb_stream` (or the stream), or for a chunk
//    rewrite `lba` (which carries its stream byte); host data at `host_addr`;
//  - reads (0x02): host pages at `host_addr` (a token: one page per chunk;
//    a plain buffer: `read.read_len` bytes per unit, 4,096 when zero).
// A chunk rewrite (a write with `raw_size` and without `pg_inout`) is
// submitted one part at a time; other writes carry `length` + 1 parts, part
// i at `host_addr` + i x 4 KiB (8 KiB for page-in images; the same page
// for every unit of a padding write, `write.padding_flag`) or page i of a
// token.
#include <cerrno>
#include <vector>

#include "qlm_linux_funcs.h"
#include "qlmv_internal.h"

namespace {

constexpr xt_u32 kMaxWriteParts = 68;
constexpr xt_u32 kMaxReadUnits = 64;
constexpr xt_u32 kPageInStride = 8192;
// Largest raw size the wire command carries (10 bits, 8-byte units).
constexpr xt_u32 kMaxRawSize = 0x3FF;
constexpr xt_u64 kNoLba = (1ULL << 40) - 1;
constexpr unsigned kStreamByteShift = 50;

enum submit_path { PATH_NAND, PATH_READ, PATH_WRITE };

bool path_takes(submit_path p, xt_u8 opcode)
{
    switch (p) {
    case PATH_READ:
        return opcode == qlm_cmd_read;
    case PATH_WRITE:
        return opcode == qlm_cmd_write || opcode == qlm_cmd_dcewrite;
    case PATH_NAND:
        return opcode == qlm_cmd_buf2nand || opcode == qlm_cmd_flush || opcode == qlm_cmd_erase;
    }
    return false;
}

// Host memory of the command as segments, with a write's LBA words and
// build entries, all in place (one per part).
struct slot_io {
    qlmv_sg_list sg;
    xt_u64 lba[kMaxWriteParts];
    xt_u16 beid[kMaxWriteParts];
    simdrive_io io{};
};

int write_io(qlmv_drive *d, const app_cmd_ctrl &c, rvn_nvme_rw_command *wire, slot_io *s)
{
    extctr_wr_msg &w = wire->extctr.extctr_wr;
    if (c.write.raw_size > kMaxRawSize)
        return -EINVAL;
    w.stream = c.stream;
    w.byps_comp = !(c.stream == 0 && c.write.comp_stream);
    if (c.write.raw_size)
        w.raw_size = c.write.raw_size;
    const bool rewrite = c.write.raw_size && !c.write.pg_inout;
    if (rewrite)
        wire->length = 0;
    const xt_u32 n = static_cast<xt_u32>(wire->length) + 1;
    if (n > kMaxWriteParts || !c.host_addr)
        return -EINVAL;
    const xt_u32 unit = c.write.raw_size ? c.write.raw_size * 8u : QLM_PAGE_SIZE;

    if (qlmv_is_token(c.host_addr) && rewrite) {
        // A chunk rewrite names its chunk in a chunk-list token.
        simdrive_sg one{};
        if (qlmv_token_chunk(d, c.host_addr, unit, &one) || !s->sg.push_back(one))
            return -EINVAL;
    } else if (qlmv_is_token(c.host_addr)) {
        if (qlmv_token_pages(d, c.host_addr, &s->sg) || s->sg.size() < n)
            return -EINVAL;
    } else {
        // A padding write gives one zero page for every unit.
        const xt_u32 stride = c.write.padding_flag ? 0 : c.write.pg_inout ? kPageInStride : QLM_PAGE_SIZE;
        for (xt_u32 i = 0; i < n; ++i)
            (void)s->sg.push_back({static_cast<xt_u8 *>(c.host_addr) + static_cast<size_t>(i) * stride, unit});
    }
    const xt_u64 sbyte = static_cast<xt_u64>(c.write.comb_stream ? c.write.comb_stream : c.stream)
                         << kStreamByteShift;
    for (xt_u32 i = 0; i < n; ++i) {
        if (rewrite)
            s->lba[i] = c.lba;
        else
            s->lba[i] = (c.leading_lba & kNoLba) == kNoLba ? (kNoLba | sbyte) : (((c.leading_lba + i) & kNoLba) | sbyte);
        s->beid[i] = static_cast<xt_u16>(c.write.build_entry_id + i);
    }
    // A page-in unit image is stored as it was read: it carries no LBA word.
    const bool page_in = c.write.raw_size && c.write.pg_inout;
    s->io = simdrive_io{s->sg.data(), static_cast<xt_u32>(s->sg.size()), page_in ? nullptr : s->lba,
                        s->beid, static_cast<xt_u16>(c.write.idx)};
    return 0;
}

int read_io(qlmv_drive *d, const app_cmd_ctrl &c, const rvn_nvme_rw_command *wire, slot_io *s)
{
    if (!c.host_addr)
        return 0;   // a RAID member read moves no host data
    if (qlmv_is_token(c.host_addr)) {
        if (qlmv_token_pages(d, c.host_addr, &s->sg))
            return -EINVAL;
    } else {
        const xt_u32 units = static_cast<xt_u32>(wire->length) + 1;
        if (units > kMaxReadUnits)
            return -EINVAL;
        // One entry per unit, laid end to end in the buffer: the card
        // places each unit of a multi-unit read by its entry.
        xt_u8 *at = static_cast<xt_u8 *>(c.host_addr);
        for (xt_u32 i = 0; i < units; ++i) {
            const xt_u32 len = c.read.read_len[i] ? c.read.read_len[i] : QLM_PAGE_SIZE;
            (void)s->sg.push_back({at, len});
            at += len;
        }
    }
    s->io = simdrive_io{s->sg.data(), static_cast<xt_u32>(s->sg.size()), nullptr, nullptr, 0};
    return 0;
}

int submit_slot(handle h, rvn_nvme_rw_command *cmd, submit_path path)
{
    qlmv_drive *d = qlmv_drive_of(h);
    if (!d)
        return -ENODEV;
    int hooked = 0;
    if (cmd && qlmv_test_submit(d, cmd, &hooked))
        return hooked;
    if (!cmd || !path_takes(path, cmd->opcode))
        return -EINVAL;
    const rvn_app_cmd_new *slot = reinterpret_cast<const rvn_app_cmd_new *>(cmd);
    const app_cmd_ctrl &c = slot->app_ctrl;
    // The slot is the issuer's until its completion: the driver works on a
    // copy of the command and never writes the slot.
    rvn_nvme_rw_command wire = *cmd;
    slot_io s;
    int rc = 0;
    if (path == PATH_WRITE)
        rc = write_io(d, c, &wire, &s);
    else if (path == PATH_READ)
        rc = read_io(d, c, &wire, &s);
    if (rc)
        return rc;
    return qlmv_submit(d, static_cast<xt_u16>(c.qid), static_cast<xt_u16>(c.cid), &wire,
                       s.io.sg ? &s.io : nullptr);
}

}  // namespace

int qlm_submit_nvme_cmd(handle h, rvn_nvme_rw_command *cmd, int wait, int async)
{
    return submit_slot(h, cmd, PATH_NAND);
}

int qlm_submit_nvme_cmd_new(handle h, rvn_nvme_rw_command *cmd, int wait, int async)
{
    return submit_slot(h, cmd, PATH_READ);
}

int qlm_submit_nvme_cmd_wr(handle h, rvn_nvme_rw_command *cmd, int wait, int async)
{
    return submit_slot(h, cmd, PATH_WRITE);
}
