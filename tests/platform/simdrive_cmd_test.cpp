// Command model of the simulated card: wire formats, chunks, writes into the
// stream buffers, programs with parity, flushes, reads by mode, erases,
// power cuts and a vanished card, seen through simdrive_submit and the
// completion records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <optional>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/killed_child.h"
#include "qlm.h"
#include "simdrive/sim_chunk.h"
#include "simdrive/sim_cmd.h"
#include "simdrive/sim_cmd_inject.h"
#include "simdrive/sim_cmd_int.h"

namespace {

xt_u64 word_at(const rvn_nvme_rw_command &c, size_t off)
{
    xt_u64 v;
    memcpy(&v, (const xt_u8 *)&c + off, 8);
    return v;
}

TEST(QlmWireFormat, VendorFieldsLandOnTheirBits)
{
    struct Case {
        const char *name;
        void (*set)(rvn_nvme_rw_command &);
        size_t off;
        xt_u64 word;
    } cases[] = {
        {"wr.stream", [](rvn_nvme_rw_command &c) { c.extctr.extctr_wr.stream = 0xF; }, 8, 0xFULL << 40},
        {"wr.raw_size", [](rvn_nvme_rw_command &c) { c.extctr.extctr_wr.raw_size = 515; }, 8, 515ULL << 48},
        {"wr.byps_comp", [](rvn_nvme_rw_command &c) { c.extctr.extctr_wr.byps_comp = 1; }, 8, 1ULL << 37},
        {"rd.offset", [](rvn_nvme_rw_command &c) { c.extctr.extctr_rd.offset = 0x3FF; }, 8, 0x3FFULL << 48},
        {"rd.vt_h", [](rvn_nvme_rw_command &c) { c.extctr.extctr_rd.vt_h = 3; }, 8, 3ULL << 32},
        {"b2n.bd_pl", [](rvn_nvme_rw_command &c) { c.extctr.b2n.bd_pl = 0xF; }, 8, 0xFULL << 32},
        {"b2n.stream", [](rvn_nvme_rw_command &c) { c.extctr.b2n.stream = 6; }, 8, 6ULL << 40},
        {"flush.ppba", [](rvn_nvme_rw_command &c) { c.extctr.flush.ppba = 0xDEADBEEF; }, 8, 0xDEADBEEFULL << 32},
        {"erase.bd_pl_mask", [](rvn_nvme_rw_command &c) { c.extctr.erase.bd_pl_mask = 0xF; }, 8, 0xFULL << 45},
        {"erase.slc", [](rvn_nvme_rw_command &c) { c.slba.erase.slc = 1; }, 40, 1ULL << 50},
        {"flush.ppba_h8", [](rvn_nvme_rw_command &c) { c.slba.flush.ppba_h8 = 0xAB; }, 40, 0xABULL << 40},
        {"flush.stream", [](rvn_nvme_rw_command &c) { c.slba.flush.stream = 2; }, 40, 2ULL << 48},
        {"b2n.dp", [](rvn_nvme_rw_command &c) { c.slba.b2n.dp = 2; }, 40, 2ULL << 48},
        {"b2n.parity_mode", [](rvn_nvme_rw_command &c) { c.slba.b2n.parity_mode = 3; }, 40, 3ULL << 56},
        {"rd.hdr_extn", [](rvn_nvme_rw_command &c) { c.slba.slba_rd.hdr_extn = 1; }, 40, 1ULL << 49},
        {"rd.vt", [](rvn_nvme_rw_command &c) { c.slba.slba_rd.vt = 7; }, 40, 7ULL << 52},
        {"rd.raid_bufid", [](rvn_nvme_rw_command &c) { c.slba.slba_rd.raid_bufid = 7; }, 40, 7ULL << 59},
        {"rd.epa", [](rvn_nvme_rw_command &c) { c.slba.slba_rd.epa = 1; }, 40, 1ULL << 63},
        {"wr.raid_bufid", [](rvn_nvme_rw_command &c) { c.slba.slba_wr.raid_bufid = 7; }, 40, 7ULL << 59},
        {"lp bitmap", [](rvn_nvme_rw_command &c) { c.reftag = 0x3F; }, 56, 0x3F},
    };
    for (const auto &k : cases) {
        rvn_nvme_rw_command c;
        memset(&c, 0, sizeof c);
        k.set(c);
        EXPECT_EQ(word_at(c, k.off), k.word) << k.name;
    }
    rvn_nvme_rw_command c;
    memset(&c, 0, sizeof c);
    c.dsmgmt.dsmgmt_member.nxs = 31;
    c.dsmgmt.dsmgmt_member.scheme = 2;
    c.dsmgmt.dsmgmt_member.fuse = 1;
    xt_u32 ds;
    memcpy(&ds, (const xt_u8 *)&c + 52, 4);
    EXPECT_EQ(ds, (31u << 8) | (2u << 16) | (1u << 6));

    FLASH_CMD_CMPL_STATUS st{};
    st.erased_page = 1;
    st.lba_mismatch = 1;
    st.ldpc_error_cnt = 0xFFF;
    EXPECT_EQ(st.val, 0xA0000000u | (0xFFFu << 16));
}

TEST(SimChunk, Crc8AndLbaCrc)
{
    // CRC-8 takes the bytes from the last: feeding "123456789" in order.
    const char rev[] = "987654321";
    EXPECT_EQ(sim_crc8((const xt_u8 *)rev, 9), 0xFB);
    EXPECT_EQ(sim_crc8(nullptr, 0), 0xFF);
    xt_u64 lba[64] = {};
    for (int i = 0; i < 64; i++)
        lba[i] = 1000 + i;
    EXPECT_EQ(sim_lba_crc(lba, 0), 0u);
    xt_u8 b0[8], b8[8];
    memcpy(b0, &lba[0], 8);
    memcpy(b8, &lba[8], 8);
    EXPECT_EQ(sim_lba_crc(lba, 1 | (1ULL << 8)), (xt_u64)(xt_u8)(sim_crc8(b0, 8) ^ sim_crc8(b8, 8)));
    EXPECT_EQ(sim_lba_crc(lba, 2) >> 8, (xt_u64)sim_crc8((const xt_u8 *)&lba[1], 8));
}

std::vector<xt_u8> pattern_block(int kind, unsigned seed)
{
    std::vector<xt_u8> b(4096);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < b.size(); i++) {
        switch (kind) {
        case 0: b[i] = (xt_u8)(i / 64 + seed); break;               // compresses well
        case 1: b[i] = (xt_u8)rng(); break;                           // does not compress
        default: b[i] = (i % 512) < 200 ? (xt_u8)rng() : 0; break;   // in between
        }
    }
    return b;
}

// The CRC-32C of the chunks: the standard check value, and a 4 KiB block
// (computed in lanes) against the same bytes taken in two calls' worth of
// pieces, byte by byte through the bitwise definition.
TEST(SimChunk, Crc32cOfWholeBlocksAndOtherSizes)
{
    const xt_u8 digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(sim_crc32c(digits, sizeof digits), 0xE3069283u);
    auto bitwise = [](const xt_u8 *p, size_t n) {
        xt_u32 c = ~0u;
        for (size_t i = 0; i < n; i++) {
            c ^= p[i];
            for (int b = 0; b < 8; b++) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        }
        return ~c;
    };
    std::mt19937_64 g(5);
    std::vector<xt_u8> b(4096 + 64);
    for (auto &x : b) x = (xt_u8)g();
    for (size_t n : {4096u, 4095u, 4097u, 1360u, 17u, 0u})
        EXPECT_EQ(sim_crc32c(b.data() + 3, n), bitwise(b.data() + 3, n)) << n << " bytes";
    std::vector<xt_u8> zeros(4096, 0);
    EXPECT_EQ(sim_crc32c(zeros.data(), 4096), bitwise(zeros.data(), 4096));
}

TEST(SimChunk, BuildAndExtract)
{
    xt_u8 chunk[SIM_CHUNK_RAW_BYTES], out[4096];
    for (int kind = 0; kind < 3; kind++) {
        auto data = pattern_block(kind, 7 + kind);
        xt_u32 clen = 0;
        xt_u32 len = sim_chunk_build(data.data(), 0x1234, true, chunk, &clen);
        sim_chunk_hdr h = sim_chunk_hdr_unpack(sim_chunk_load64(chunk));
        EXPECT_EQ(h.signature, SIM_CHUNK_SIGNATURE);
        EXPECT_EQ(h.comp_size_4B * 4, len);
        EXPECT_EQ(sim_chunk_stored_bytes(sim_chunk_load64(chunk)), len);
        EXPECT_EQ(sim_chunk_load64(chunk + 8), 0x1234u);
        if (kind == 1) {
            EXPECT_EQ(clen, 255u);
            EXPECT_EQ(len, SIM_CHUNK_RAW_BYTES);
            EXPECT_EQ(h.comp_size_4B, 1030u);
            EXPECT_EQ(h.compressible, 0);
        } else {
            EXPECT_LE(clen, 254u);
            EXPECT_EQ(len, clen * 16);
            EXPECT_EQ(h.compressible, 1);
        }
        ASSERT_EQ(sim_chunk_extract(chunk, len, out), NO_ERROR);
        EXPECT_EQ(memcmp(out, data.data(), 4096), 0);
        // Without compression every block is stored whole.
        EXPECT_EQ(sim_chunk_build(data.data(), 0, false, chunk, &clen), SIM_CHUNK_RAW_BYTES);
        EXPECT_EQ(clen, 255u);
    }
    auto data = pattern_block(0, 3);
    xt_u32 clen;
    xt_u32 len = sim_chunk_build(data.data(), 0, true, chunk, &clen);
    chunk[0] ^= 1;   // signature
    EXPECT_EQ(sim_chunk_extract(chunk, len, out), ERROR_CRC);
    chunk[0] ^= 1;
    EXPECT_EQ(sim_chunk_extract(chunk, len - 16, out), ERROR_CRC);   // cut short
}

// ---- the drive -----------------------------------------------------------------

struct Cmpl {
    std::vector<qlm_nvme_cmpl> all;
    std::vector<qlm_nvme_cmpl> of(xt_u8 op) const
    {
        std::vector<qlm_nvme_cmpl> r;
        for (auto &c : all)
            if (c.opcode == op)
                r.push_back(c);
        return r;
    }
};

class SimCmd : public ::testing::Test {
protected:
    sim_card_model model = SIM_CARD_T0_SMALL;
    const char *image_path = nullptr;   // null: in memory
    sim_drive *media = nullptr;
    simdrive_cmd *drv = nullptr;
    const qlm_board_nand_type *desc = nullptr;
    const sim_geometry *g = nullptr;
    xt_u16 next_cid = 1;

    void SetUp() override
    {
        sim_drive_config cfg;
        sim_drive_default_config(&cfg);
        cfg.image_path = image_path;
        cfg.model = model;
        ASSERT_EQ(sim_drive_open(&cfg, &media), NO_ERROR);
        ASSERT_EQ(simdrive_cmd_open(media, &drv), NO_ERROR);
        desc = sim_drive_descriptor(media);
        g = sim_drive_geometry(media);
    }
    void TearDown() override
    {
        simdrive_cmd_close(drv);
        sim_drive_close(media);
    }

    // Die d of a 32-die group: channel d % 16, chip enable d / 16.
    xt_u64 hw(xt_u32 block, xt_u32 page, xt_u32 die, xt_u32 plane = 0, xt_u32 unit = 0)
    {
        sim_hw_addr a{block, page, 0, die / 16, die % 16, plane, unit};
        return sim_hw_encode(desc, &a);
    }
    sim_hw_addr decode(xt_u64 pba)
    {
        sim_hw_addr a;
        EXPECT_EQ(sim_hw_decode(desc, pba, &a), NO_ERROR);
        return a;
    }

    Cmpl take()
    {
        Cmpl c;
        qlm_nvme_cmpl buf[256];
        for (xt_u32 n; (n = simdrive_take_cmpls(drv, buf, 256)) > 0;)
            c.all.insert(c.all.end(), buf, buf + n);
        return c;
    }

    int program(xt_u8 stream, xt_u64 pba, xt_u8 mode, xt_u8 bd_pl = 0, xt_u8 dp = 0, xt_u16 qid = 10)
    {
        rvn_nvme_rw_command c{};
        c.opcode = qlm_cmd_buf2nand;
        c.command_id = next_cid++;
        c.length = 1;
        c.extctr.b2n.bd_pl = bd_pl;
        c.extctr.b2n.stream = stream;
        c.slba.b2n.pba = pba;
        c.slba.b2n.dp = dp;
        c.slba.b2n.parity_mode = mode;
        return simdrive_submit(drv, qid, &c, nullptr);
    }

    // Posts the 32 units of one parity group (die 31 parity) at a page.
    void post_group(xt_u8 stream, xt_u32 block, xt_u32 page, xt_u8 bd_pl = 0)
    {
        for (xt_u32 die = 0; die < 32; die++)
            ASSERT_EQ(program(stream, hw(block, page, die), die == 0 ? 1 : die == 31 ? 3 : 2, bd_pl), 0);
    }

    int write(xt_u8 stream, std::vector<std::vector<xt_u8>> &units, const xt_u64 *lbas = nullptr,
              xt_u16 raw_size = 0, bool byps = false, xt_u16 qid = 20, xt_u16 idx_base = 0)
    {
        rvn_nvme_rw_command c{};
        c.opcode = qlm_cmd_write;
        c.command_id = next_cid++;
        c.length = (xt_u16)(units.size() - 1);
        c.extctr.extctr_wr.stream = stream;
        c.extctr.extctr_wr.byps_comp = byps || stream != 0;
        c.extctr.extctr_wr.raw_size = raw_size;
        std::vector<simdrive_sg> sg;
        for (auto &u : units)
            sg.push_back({u.data(), (xt_u32)u.size()});
        simdrive_io io{sg.data(), (xt_u32)sg.size(), lbas, nullptr, idx_base};
        return simdrive_submit(drv, qid, &c, &io);
    }

    int flush(xt_u8 stream, xt_u64 ppba)
    {
        rvn_nvme_rw_command c{};
        c.opcode = qlm_cmd_flush;
        c.command_id = next_cid++;
        c.extctr.flush.ppba = (xt_u32)ppba;
        c.slba.flush.ppba_h8 = (xt_u8)(ppba >> 32);
        c.slba.flush.fpba = ppba;
        c.slba.flush.stream = stream;
        return simdrive_submit(drv, 0, &c, nullptr);
    }

    int erase(xt_u64 pba, xt_u8 bd_pl = 0, xt_u64 gap_end_ns = 0)
    {
        rvn_nvme_rw_command c{};
        c.opcode = qlm_cmd_erase;
        c.command_id = next_cid++;
        c.length = 7;
        c.slba.erase.pba = pba;
        c.extctr.erase.bd_pl_mask = bd_pl;
        return simdrive_submit_paced(drv, 3, &c, nullptr, gap_end_ns);
    }

    struct Rd {
        xt_u64 pba = 0;
        xt_u8 epa = 0;
        xt_u16 offset = 0;    // 4-byte units
        xt_u16 chunks = 1;
        xt_u64 lp = 0;
        xt_u8 scheme = 0;
        xt_u8 pm = 0;
        xt_u8 hdr = 0;
        xt_u8 bd_pl = 0;
        xt_u8 nxs = 0;
        xt_u64 metadata = 0;
        bool lba_chk = false; // `metadata` holds an LBA CRC
        xt_u8 vt = 0;         // read-voltage step
    };
    // Every die of block 7's first page group but `lost` reads into the
    // card's parity accumulator (the rebuild's first step).
    void xor_every_die_but(xt_u32 lost)
    {
        for (xt_u32 plane = 0; plane < 4; plane++) {
            for (xt_u32 die = 0; die < 32; die++) {
                if (die == lost)
                    continue;
                std::vector<std::vector<xt_u8>> none;
                Rd m;
                m.pba = hw(7, 0, die, plane);
                m.pm = RAID_XOR;
                m.nxs = 7;
                m.lp = 1;
                ASSERT_EQ(read(m, none).result & QLM_RD_ERR_BITS, 0u) << "die " << die << " plane " << plane;
            }
        }
    }
    // Units 2..5 of the lost die, rebuilt from the accumulator, read as
    // 4 KiB units, are the ones written there.
    void lost_units_rebuilt(xt_u32 lost, const std::vector<std::vector<xt_u8>> &units)
    {
        std::vector<std::vector<xt_u8>> pages(4, std::vector<xt_u8>(4096));
        Rd s;
        s.pba = hw(7, 0, lost, 0, 2);
        s.chunks = 4;
        s.nxs = 7;
        s.pm = RAID_PARITY_WRITE;
        EXPECT_EQ(read(s, pages).result & QLM_RD_ERR_BITS, 0u);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(pages[i], units[lost * 16 + 2 + i]) << i;
    }
    // One read; the host pages are 4 KiB each, or one flat buffer for the
    // byte-stream modes. Returns the completion.
    qlm_nvme_cmpl read(const Rd &r, std::vector<std::vector<xt_u8>> &pages, int *rc = nullptr)
    {
        rvn_nvme_rw_command c{};
        c.opcode = qlm_cmd_read;
        c.command_id = next_cid++;
        c.length = (xt_u16)(r.chunks - 1);
        c.extctr.extctr_rd.offset = r.offset;
        c.slba.slba_rd.pba = r.pba;
        c.slba.slba_rd.epa = r.epa;
        c.slba.slba_rd.parity_mode = r.pm;
        c.slba.slba_rd.hdr_extn = r.hdr;
        c.slba.slba_rd.bd_pl_mask = r.bd_pl;
        c.dsmgmt.dsmgmt_member.scheme = r.scheme;
        c.dsmgmt.dsmgmt_member.nxs = r.nxs;
        c.metadata = r.metadata;
        c.dsmgmt.dsmgmt_member.lba_chk = r.lba_chk;
        c.slba.slba_rd.vt = r.vt & 7;
        c.extctr.extctr_rd.vt_h = r.vt >> 3;
        memcpy((xt_u8 *)&c + 56, &r.lp, 8);
        std::vector<simdrive_sg> sg;
        for (auto &p : pages)
            sg.push_back({p.data(), (xt_u32)p.size()});
        simdrive_io io{sg.data(), (xt_u32)sg.size(), nullptr, nullptr, 0};
        int got = simdrive_submit(drv, 2, &c, &io);
        if (rc)
            *rc = got;
        else
            EXPECT_EQ(got, 0);
        Cmpl cm = take();
        auto rd = cm.of(qlm_cmd_read);
        EXPECT_EQ(rd.size(), got == 0 ? 1u : 0u);
        return rd.empty() ? qlm_nvme_cmpl{} : rd[0];
    }

    // Where a placement record says a chunk lies.
    struct Where {
        xt_u64 pba;
        xt_u8 ep;
        xt_u16 ccp;
        xt_u16 clen;
    };
    static Where where(const qlm_nvme_cmpl &c)
    {
        return Where{(xt_u64)c.result | ((xt_u64)(c.ext_result & 0xFF) << 32), (xt_u8)((c.ext_result >> 30) & 1),
                     (xt_u16)((c.ext_result >> 20) & 0x3FF), (xt_u16)((c.ext_result >> 8) & 0x1FF)};
    }

    // Decompressed read of one chunk at a placement.
    qlm_nvme_cmpl read_at(const Where &w, std::vector<xt_u8> &out, std::optional<xt_u64> lba_crc = {})
    {
        std::vector<std::vector<xt_u8>> pages{std::vector<xt_u8>(4096)};
        Rd r;
        r.pba = w.pba;
        r.epa = w.ep;
        r.offset = w.ccp;
        r.lp = 1;
        r.metadata = lba_crc.value_or(0);
        r.lba_chk = lba_crc.has_value();
        qlm_nvme_cmpl c = read(r, pages);
        out = pages[0];
        return c;
    }

    // A GC chunk of exactly `bytes` stored bytes with LBA `lba`.
    static std::vector<xt_u8> raw_chunk(xt_u32 bytes, xt_u64 lba, xt_u8 fill)
    {
        std::vector<xt_u8> c(bytes, fill);
        sim_chunk_hdr h{};
        h.signature = SIM_CHUNK_SIGNATURE;
        h.comp_size_4B = bytes / 4;
        h.compressible = bytes != SIM_CHUNK_RAW_BYTES;
        sim_chunk_store64(c.data(), sim_chunk_hdr_pack(&h));
        sim_chunk_store64(c.data() + 8, lba);
        sim_chunk_store64(c.data() + 16, 0);
        return c;
    }
};

// A stream-0 host write: the buffer series at once, the placement series
// once a unit is posted, data readable from the buffer and, after the
// flush, from NAND; one program record per unit, parity = XOR of the group.
TEST_F(SimCmd, Stream0WriteProgramReadCycle)
{
    std::vector<std::vector<xt_u8>> blocks;
    for (int i = 0; i < 40; i++)
        blocks.push_back(pattern_block(i % 3, 100 + i));
    std::vector<xt_u64> lbas;
    for (int i = 0; i < 40; i++)
        lbas.push_back(5000 + i);

    ASSERT_EQ(write(0, blocks, lbas.data()), 0);
    // Nothing posted yet: the parts wait, unacknowledged.
    EXPECT_EQ(take().all.size(), 0u);

    post_group(0, 4, 0);
    Cmpl c = take();
    // Both series, each part's buffer record right before its placement.
    ASSERT_EQ(c.of(qlm_cmd_write).size(), 40u);
    for (size_t i = 0; i < 40; i++) {
        EXPECT_EQ(c.all[2 * i].opcode, qlm_cmd_write);
        EXPECT_EQ(c.all[2 * i].idx, i);
        EXPECT_EQ(c.all[2 * i].result, 0u);
        EXPECT_EQ(c.all[2 * i + 1].opcode, qlm_cmd_dcewrite);
    }
    auto placed = c.of(qlm_cmd_dcewrite);
    ASSERT_EQ(placed.size(), 40u);
    // Units that filled up are programmed but wait for their group.
    EXPECT_EQ(c.of(qlm_cmd_buf2nand).size(), 0u);

    std::vector<xt_u8> out;
    for (size_t i = 0; i < 40; i++) {
        EXPECT_EQ(placed[i].idx, i);
        Where w = where(placed[i]);
        EXPECT_EQ(decode(w.pba).block, 4u);
        qlm_nvme_cmpl rc = read_at(w, out);
        EXPECT_EQ(rc.result & ~(xt_u32)QLM_RD_FROM_BUFFER, 0u) << i;
        EXPECT_EQ(out, blocks[i]) << i;
    }
    // The last chunks are still in the buffer.
    EXPECT_NE(read_at(where(placed[39]), out).result & QLM_RD_FROM_BUFFER, 0u);

    ASSERT_EQ(flush(0, hw(4, 0, 31)), 0);
    // A poll of queue 0 finds the flush alone; the programs stay queued.
    qlm_nvme_cmpl q0[4];
    ASSERT_EQ(simdrive_take_cmpls_q(drv, 0, q0, 4), 1u);
    EXPECT_EQ(q0[0].opcode, qlm_cmd_flush);
    c = take();
    auto progs = c.of(qlm_cmd_buf2nand);
    ASSERT_EQ(progs.size(), 32u);
    for (auto &p : progs)
        EXPECT_EQ(p.result & 0xFF, QLM_NAND_STATUS_OK);
    EXPECT_EQ(c.all.size(), 32u);
    // The parity record comes last, after the group's units.
    EXPECT_EQ(progs.back().command_id, progs.front().command_id + 31);

    for (size_t i = 0; i < 40; i++) {
        qlm_nvme_cmpl rc = read_at(where(placed[i]), out);
        EXPECT_EQ(rc.result, 0u) << i;
        EXPECT_EQ(out, blocks[i]) << i;
    }

    // Parity: the XOR of every physical slot over the 32 dies is zero.
    sim_nand *nand = sim_drive_nand(media);
    std::vector<xt_u8> acc(SIM_UNIT_BYTES * 16, 0), slot(SIM_UNIT_BYTES * 16);
    for (xt_u32 die = 0; die < 32; die++) {
        sim_hw_addr a = decode(hw(4, 0, die));
        sim_nand_loc loc{sim_die_index(g, a.ch, a.ce, a.lun), a.block, a.page};
        sim_nand_status st{};
        ASSERT_EQ(sim_nand_read(nand, &loc, 0, 16, 0, slot.data(), &st), NO_ERROR);
        ASSERT_EQ(st.erased_planes, 0) << die;
        for (size_t i = 0; i < acc.size(); i++)
            acc[i] ^= slot[i];
    }
    EXPECT_EQ(std::count(acc.begin(), acc.end(), 0), (long)acc.size());
}

// Readers on several threads at once: each chunk read is decoded after the
// card's lock is let go, and each reader gets its own chunks and its own
// clean record on its own queue.
TEST_F(SimCmd, ChunkReadsOnSeveralThreadsEachGetTheirOwnData)
{
    std::vector<std::vector<xt_u8>> blocks;
    std::vector<xt_u64> lbas;
    for (int i = 0; i < 40; i++) {
        blocks.push_back(pattern_block(i % 3, 700 + i));
        lbas.push_back(9000 + i);
    }
    ASSERT_EQ(write(0, blocks, lbas.data()), 0);
    post_group(0, 4, 0);
    auto placed = take().of(qlm_cmd_dcewrite);
    ASSERT_EQ(placed.size(), 40u);
    ASSERT_EQ(flush(0, hw(4, 0, 31)), 0);
    (void)take();

    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (xt_u16 k = 0; k < 4; k++) {
        readers.emplace_back([&, k] {
            const xt_u16 qid = (xt_u16)(20 + k);
            std::vector<xt_u8> page(4096);
            for (int it = 0; it < 300; it++) {
                const size_t i = (size_t)(k * 11 + it) % placed.size();
                const Where w = where(placed[i]);
                rvn_nvme_rw_command c{};
                c.opcode = qlm_cmd_read;
                c.command_id = (xt_u16)it;
                c.slba.slba_rd.pba = w.pba;
                c.slba.slba_rd.epa = w.ep;
                c.extctr.extctr_rd.offset = w.ccp;
                const xt_u64 lp = 1;
                memcpy((xt_u8 *)&c + 56, &lp, 8);
                simdrive_sg sg{page.data(), 4096};
                simdrive_io io{&sg, 1, nullptr, nullptr, 0};
                std::fill(page.begin(), page.end(), 0);
                qlm_nvme_cmpl rec[2];
                if (simdrive_submit(drv, qid, &c, &io) != 0 || simdrive_take_cmpls_q(drv, qid, rec, 2) != 1 ||
                    rec[0].command_id != it || rec[0].result != 0 || page != blocks[i])
                    wrong++;
            }
        });
    }
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Plain reads hold the card's lock shared: readers on several threads read
// programmed chunks while another thread keeps writing, programming and
// flushing groups of the same stream (which change the buffered pages the
// readers look up). Every reader gets its own data and a clean record.
TEST_F(SimCmd, ChunkReadsBesideWritesOfTheSameStreamGetTheirOwnData)
{
    std::vector<std::vector<xt_u8>> blocks;
    std::vector<xt_u64> lbas;
    for (int i = 0; i < 40; i++) {
        blocks.push_back(pattern_block(i % 3, 900 + i));
        lbas.push_back(12000 + i);
    }
    ASSERT_EQ(write(0, blocks, lbas.data()), 0);
    post_group(0, 4, 0);
    auto placed = take().of(qlm_cmd_dcewrite);
    ASSERT_EQ(placed.size(), 40u);
    ASSERT_EQ(flush(0, hw(4, 0, 31)), 0);
    (void)take();

    std::atomic<bool> writing{true};
    std::atomic<int> write_errors{0};
    std::thread writer([&] {
        std::vector<std::vector<xt_u8>> more;
        std::vector<xt_u64> more_lbas;
        for (int i = 0; i < 40; i++) {
            more.push_back(pattern_block(i % 3, 1900 + i));
            more_lbas.push_back(13000 + i);
        }
        qlm_nvme_cmpl rec[256];
        for (xt_u32 page = 1; page < 9; page++) {
            post_group(0, 5, page);
            if (write(0, more, more_lbas.data(), 0, false, 30) != 0 || flush(0, hw(5, page, 31)) != 0)
                write_errors++;
            for (xt_u16 q : {0, 10, 30})
                while (simdrive_take_cmpls_q(drv, q, rec, 256) > 0) {
                }
        }
        writing = false;
    });
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (xt_u16 k = 0; k < 4; k++) {
        readers.emplace_back([&, k] {
            const xt_u16 qid = (xt_u16)(20 + k);
            std::vector<xt_u8> page(4096);
            for (int it = 0; it < 200 || writing; it++) {
                const size_t i = (size_t)(k * 7 + it) % placed.size();
                const Where w = where(placed[i]);
                rvn_nvme_rw_command c{};
                c.opcode = qlm_cmd_read;
                c.command_id = (xt_u16)it;
                c.slba.slba_rd.pba = w.pba;
                c.slba.slba_rd.epa = w.ep;
                c.extctr.extctr_rd.offset = w.ccp;
                const xt_u64 lp = 1;
                memcpy((xt_u8 *)&c + 56, &lp, 8);
                simdrive_sg sg{page.data(), 4096};
                simdrive_io io{&sg, 1, nullptr, nullptr, 0};
                std::fill(page.begin(), page.end(), 0);
                qlm_nvme_cmpl rec[2];
                if (simdrive_submit(drv, qid, &c, &io) != 0 || simdrive_take_cmpls_q(drv, qid, rec, 2) != 1 ||
                    rec[0].command_id != (xt_u16)it || rec[0].result != 0 || page != blocks[i])
                    wrong++;
            }
        });
    }
    writer.join();
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(write_errors.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

// Placement of given chunks (GC streams): packed back to back across slots,
// header positions in codeword halves, a chunk that does not fit moves to
// the next unit, the spare count of the padded unit, raw GC reads and the
// header list of the die page.
TEST_F(SimCmd, ChunkPlacementAndRawReads)
{
    // Plane 0 only: 4 slots, 16,480 bytes of page space.
    const xt_u8 bd = 0xE;
    for (xt_u32 die = 0; die < 32; die++)
        ASSERT_EQ(program(1, hw(5, 0, die), die == 0 ? 1 : die == 31 ? 3 : 2, bd), 0);
    struct Case {
        xt_u32 bytes;
        xt_u32 die, slot, ep, ccp;
    } cases[] = {
        {2064, 0, 0, 0, 0},     // at the start
        {4000, 0, 0, 1, 1},     // byte 2,064: second codeword
        {4000, 0, 1, 0, 486},   // byte 6,064 = slot 1 + 1,944
        {4120, 0, 2, 0, 456},   // byte 10,064 = slot 2 + 1,824, uncompressed
        {4000, 1, 0, 0, 0},     // 2,296 bytes left: next unit
    };
    std::vector<std::vector<xt_u8>> chunks;
    for (size_t i = 0; i < std::size(cases); i++) {
        std::vector<std::vector<xt_u8>> one{raw_chunk(cases[i].bytes, 700 + i, (xt_u8)(0x40 + i))};
        chunks.push_back(one[0]);
        ASSERT_EQ(write(1, one, nullptr, (xt_u16)(cases[i].bytes / 8), true, 1, (xt_u16)i), 0);
    }
    Cmpl c = take();
    auto placed = c.of(qlm_cmd_write);
    ASSERT_EQ(placed.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        Where w = where(placed[i]);
        sim_hw_addr a = decode(w.pba);
        EXPECT_EQ(placed[i].idx, i);
        EXPECT_EQ(a.ch + 16 * a.ce, cases[i].die) << i;
        EXPECT_EQ(a.unit, cases[i].slot) << i;
        EXPECT_EQ(w.ep, cases[i].ep) << i;
        EXPECT_EQ(w.ccp, cases[i].ccp) << i;
        EXPECT_EQ(w.clen, cases[i].bytes == SIM_CHUNK_RAW_BYTES ? 255u : cases[i].bytes / 16) << i;
        EXPECT_EQ(placed[i].ext_result & QLM_WR_EXT_CONFLICT, 0u);
    }

    // Raw GC read of chunks 1..3 wanted out of 0..3: back to back.
    std::vector<std::vector<xt_u8>> flat{std::vector<xt_u8>(3 * 4096, 0)};
    Rd r;
    r.pba = where(placed[0]).pba;
    r.chunks = 4;
    r.lp = 0xE;
    r.scheme = 2;
    r.bd_pl = bd;
    qlm_nvme_cmpl rc = read(r, flat);
    EXPECT_EQ(rc.result & QLM_RD_ERR_BITS, 0u);
    std::vector<xt_u8> expect;
    for (int i = 1; i <= 3; i++)
        expect.insert(expect.end(), chunks[i].begin(), chunks[i].end());
    EXPECT_EQ(memcmp(flat[0].data(), expect.data(), expect.size()), 0);

    // Header list of the die page: four entries, then the end.
    std::vector<std::vector<xt_u8>> hl(6, std::vector<xt_u8>(4096, 0));
    Rd h;
    h.pba = hw(5, 0, 0);
    h.chunks = 6;
    h.lp = 0x3F;
    h.hdr = 1;
    h.bd_pl = bd;
    rc = read(h, hl);
    EXPECT_EQ(rc.result & QLM_RD_ERR_BITS, 0u);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(sim_chunk_load64(hl[0].data() + 16 * i), sim_chunk_load64(chunks[i].data())) << i;
        EXPECT_EQ(sim_chunk_load64(hl[0].data() + 16 * i + 8), 700u + i) << i;
    }
    EXPECT_EQ(sim_chunk_stored_bytes(sim_chunk_load64(hl[0].data() + 64)), 0u);

    // The first unit was programmed with 2,296 bytes of padding.
    ASSERT_EQ(flush(1, hw(5, 0, 31)), 0);
    auto progs = take().of(qlm_cmd_buf2nand);
    ASSERT_EQ(progs.size(), 32u);
    xt_u32 spare = ((progs[0].result >> 8) & 0xFF) | (((progs[0].result >> 24) & 0xF) << 8);
    EXPECT_EQ(spare * 8, 2296u);

    // A given chunk whose header disagrees with its size is stored and flagged.
    for (xt_u32 die = 0; die < 2; die++)
        ASSERT_EQ(program(1, hw(5, 1, die), die == 0 ? 1 : 2), 0);
    std::vector<std::vector<xt_u8>> bad{raw_chunk(1024, 9, 1)};
    sim_chunk_store64(bad[0].data(), 0x1122334455667788ULL);
    ASSERT_EQ(write(1, bad, nullptr, 1024 / 8, true, 1), 0);
    auto w = take().of(qlm_cmd_write);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].ext_result & QLM_WR_EXT_CONFLICT, 0u);
}

// Uncompressed streams: 4,120-byte chunks with the given LBA words, direct
// reads of several units, the LBA check of a chunk read, and a read that
// follows the program order into the next die.
TEST_F(SimCmd, UncompressedStreamDirectReadsAndLbaCheck)
{
    post_group(3, 6, 0);
    std::vector<std::vector<xt_u8>> units;
    std::vector<xt_u64> lbas;
    for (int i = 0; i < 20; i++) {
        units.push_back(pattern_block(1, 300 + i));
        lbas.push_back((0x3ULL << 40) | (800 + i) | (3ULL << 50));
    }
    ASSERT_EQ(write(3, units, lbas.data(), 0, true, 37), 0);
    auto placed = take().of(qlm_cmd_write);
    ASSERT_EQ(placed.size(), 20u);
    for (size_t i = 0; i < 20; i++) {
        Where w = where(placed[i]);
        EXPECT_EQ(w.clen, 255u);
        EXPECT_EQ(w.ccp, 0u);
        EXPECT_EQ(decode(w.pba).ch, i / 16);
    }
    // Units 14..19 in one read: across the end of die 0 into die 1.
    std::vector<std::vector<xt_u8>> pages(6, std::vector<xt_u8>(4096));
    Rd r;
    r.pba = where(placed[14]).pba;
    r.chunks = 6;
    r.nxs = 11;
    qlm_nvme_cmpl rc = read(r, pages);
    EXPECT_EQ(rc.result & QLM_RD_ERR_BITS, 0u);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(pages[i], units[14 + i]) << i;

    // LBA check: the CRC of the header LBAs (50 bits) against `metadata`.
    xt_u64 l0 = lbas[0] & SIM_LBA_WORD_CRC_MASK;
    xt_u8 b[8];
    memcpy(b, &l0, 8);
    std::vector<xt_u8> out;
    EXPECT_EQ(read_at(where(placed[0]), out, sim_crc8(b, 8)).result & QLM_RD_LBA_MISMATCH, 0u);
    EXPECT_NE(read_at(where(placed[0]), out, (xt_u8)(sim_crc8(b, 8) + 1)).result & QLM_RD_LBA_MISMATCH, 0u);
    // A CRC of 0 is checked like any other.
    ASSERT_NE(sim_crc8(b, 8), 0);
    EXPECT_NE(read_at(where(placed[0]), out, 0).result & QLM_RD_LBA_MISMATCH, 0u);
    EXPECT_EQ(read_at(where(placed[0]), out).result & QLM_RD_LBA_MISMATCH, 0u) << "a read without the mark";
}

// RAID engine: member reads XOR the surviving dies into the RAID buffer; a
// parity-buffer read returns the lost die's chunks as the source command
// would have; page-out returns the buffer's units raw.
TEST_F(SimCmd, RaidRebuildFromParity)
{
    post_group(3, 7, 0);
    std::vector<std::vector<xt_u8>> units;
    for (int i = 0; i < 31 * 16; i++)
        units.push_back(pattern_block(i % 3, 900 + i));
    for (size_t i = 0; i < units.size(); i += 62) {
        std::vector<std::vector<xt_u8>> part(units.begin() + i, units.begin() + i + 62);
        ASSERT_EQ(write(3, part, nullptr, 0, true, 37), 0);
    }
    Cmpl c = take();
    ASSERT_EQ(c.of(qlm_cmd_write).size(), units.size());
    ASSERT_EQ(c.of(qlm_cmd_buf2nand).size(), 32u);   // the group filled: all programmed

    const xt_u32 lost = 9;
    for (int mode : {RAID_PARITY_WRITE, RAID_PAGEINOUT}) {
        xor_every_die_but(lost);
        ASSERT_FALSE(HasFatalFailure());
        if (mode == RAID_PARITY_WRITE) {
            lost_units_rebuilt(lost, units);
        } else {
            std::vector<std::vector<xt_u8>> hbuf{std::vector<xt_u8>(16 * 4128)};
            Rd s;
            s.pba = hw(7, 0, lost);
            s.chunks = 16;
            s.nxs = 31;
            s.lp = 0xFFFF;
            s.pm = RAID_PAGEINOUT;
            read(s, hbuf);
            for (int i = 0; i < 16; i++) {
                EXPECT_EQ(memcmp(hbuf[0].data() + i * 4128 + 24, units[lost * 16 + i].data(), 4096), 0) << i;
                EXPECT_EQ(sim_chunk_load64(hbuf[0].data() + i * 4128) & 0xFFFFFF, SIM_CHUNK_SIGNATURE);
            }
        }
    }
}

// Programs of the system stream held (a slow card): a group that fills and
// the start of the next are acknowledged but neither programmed nor
// reported; released, the first group is programmed and reported whole,
// with the parity of its own units (a lost die rebuilds from it), though the
// next group's units went through the parity engine meanwhile.
TEST_F(SimCmd, HeldSystemProgramsKeepTheirGroupsParity)
{
    simdrive_hold_sys_programs(drv, true);
    post_group(6, 7, 0);
    post_group(6, 7, 1);
    std::vector<std::vector<xt_u8>> units;
    for (int i = 0; i < 31 * 16 + 40; i++)
        units.push_back(pattern_block(i % 3, 500 + i));
    for (size_t i = 0; i < units.size(); i += 62) {
        std::vector<std::vector<xt_u8>> part(units.begin() + i, units.begin() + std::min(units.size(), i + 62));
        ASSERT_EQ(write(6, part, nullptr, 0, true, 37), 0);
    }
    Cmpl c = take();
    EXPECT_EQ(c.of(qlm_cmd_write).size(), units.size());
    EXPECT_EQ(c.of(qlm_cmd_buf2nand).size(), 0u);
    simdrive_cmd_stats st{};
    simdrive_cmd_get_stats(drv, 6, &st);
    EXPECT_EQ(st.posted_units, 64u);
    EXPECT_EQ(st.units_programmed, 0u);

    simdrive_hold_sys_programs(drv, false);
    EXPECT_EQ(take().of(qlm_cmd_buf2nand).size(), 32u);
    simdrive_cmd_get_stats(drv, 6, &st);
    EXPECT_EQ(st.parity_programmed, 1u);
    const xt_u32 lost = 9;
    xor_every_die_but(lost);
    ASSERT_FALSE(HasFatalFailure());
    lost_units_rebuilt(lost, units);
}

// Erase: programmed data reads erased afterwards (bit 29 with the erased
// planes); the bad-plane mask keeps planes out; raw reads return the unit
// as stored.
TEST_F(SimCmd, EraseAndRawUnit)
{
    for (xt_u32 die = 0; die < 2; die++)
        ASSERT_EQ(program(6, hw(8, 0, die), die == 0 ? 1 : 2, 0, 0, 8), 0);
    std::vector<std::vector<xt_u8>> units;
    for (int i = 0; i < 32; i++)
        units.push_back(pattern_block(0, 40 + i));
    ASSERT_EQ(write(6, units, nullptr, 0, true, 9), 0);
    auto placed = take().of(qlm_cmd_write);
    ASSERT_EQ(placed.size(), 32u);

    std::vector<std::vector<xt_u8>> raw{std::vector<xt_u8>(4128, 0xAA)};
    Rd r;
    r.pba = where(placed[5]).pba;
    r.scheme = 1;
    r.lp = 1;
    r.nxs = 1;
    qlm_nvme_cmpl rc = read(r, raw);
    EXPECT_EQ(rc.result & QLM_RD_ERR_BITS, 0u);
    EXPECT_EQ(memcmp(raw[0].data() + 24, units[5].data(), 4096), 0);
    EXPECT_EQ(raw[0][4127], 0);

    ASSERT_EQ(erase(hw(8, 0, 0)), 0);
    auto er = take().of(qlm_cmd_erase);
    ASSERT_EQ(er.size(), 1u);
    EXPECT_EQ(er[0].result & 0xFF, QLM_NAND_STATUS_OK);
    std::vector<xt_u8> out;
    rc = read_at(where(placed[0]), out);
    EXPECT_NE(rc.result & QLM_RD_ERASED_PAGE, 0u);
    EXPECT_EQ(rc.result & 0x1u, 0x1u);   // plane 0 erased
    // Die 1 was not erased.
    rc = read_at(where(placed[20]), out);
    EXPECT_EQ(rc.result, 0u);
    EXPECT_EQ(out, units[20]);

    // A factory-bad plane fails its erase; masked out it is skipped.
    sim_hw_addr a = decode(hw(9, 0, 3));
    ASSERT_EQ(sim_nand_mark_factory_bad(sim_drive_nand(media), sim_die_index(g, a.ch, a.ce, a.lun), 2, 9), NO_ERROR);
    ASSERT_EQ(erase(hw(9, 0, 3)), 0);
    er = take().of(qlm_cmd_erase);
    ASSERT_EQ(er.size(), 1u);
    EXPECT_NE(er[0].result & 0xFF, QLM_NAND_STATUS_OK);
    EXPECT_EQ(er[0].result & 0x4u, 0x4u);
    ASSERT_EQ(erase(hw(9, 0, 3), 0x4), 0);
    EXPECT_EQ(take().of(qlm_cmd_erase)[0].result & 0xFF, QLM_NAND_STATUS_OK);
}

// Unit buffers are recycled: a unit that takes the buffer of a full unit
// programmed before it, a longer or a shorter one, programs zeros wherever
// it was given no data.
TEST_F(SimCmd, RecycledUnitBuffersProgramZeroPadding)
{
    sim_nand *nand = sim_drive_nand(media);
    struct Case {
        xt_u8 full_dp, part_dp;   // pages: dp 0 one, 2 two, 1 three
    } cases[] = {{2, 0}, {0, 2}, {1, 1}, {0, 1}};
    xt_u32 block = 20;
    for (const Case &cs : cases) {
        SCOPED_TRACE(block);
        // A full unit of die 0 is programmed as its last chunk lands.
        ASSERT_EQ(program(7, hw(block, 0, 0), RAID_BYPASS, 0, cs.full_dp), 0);
        std::vector<std::vector<xt_u8>> full;
        for (xt_u32 i = 0; i < 16u * sim_dp_pages(cs.full_dp); i++)
            full.push_back(pattern_block(1, 300 + i));
        ASSERT_EQ(write(7, full, nullptr, 0, true, 5), 0);
        ASSERT_EQ(take().of(qlm_cmd_buf2nand).size(), 1u);
        // One chunk into a unit of die 1; the flush programs it padded.
        ASSERT_EQ(program(7, hw(block, 0, 1), RAID_BYPASS, 0, cs.part_dp), 0);
        std::vector<std::vector<xt_u8>> one{pattern_block(1, 400)};
        ASSERT_EQ(write(7, one, nullptr, 0, true, 5), 0);
        ASSERT_EQ(flush(7, hw(block, 0, 1)), 0);
        ASSERT_EQ(take().of(qlm_cmd_buf2nand).size(), 1u);
        std::vector<xt_u8> page(SIM_UNIT_BYTES * 16);
        for (xt_u32 k = 0; k < sim_dp_pages(cs.part_dp); k++) {
            sim_hw_addr a = decode(hw(block, k, 1));
            sim_nand_loc loc{sim_die_index(g, a.ch, a.ce, a.lun), a.block, a.page};
            sim_nand_status st{};
            ASSERT_EQ(sim_nand_read(nand, &loc, 0, 16, 0, page.data(), &st), NO_ERROR);
            ASSERT_EQ(st.erased_planes, 0) << k;
            // The chunk fills slot 0 of the first page; the rest is padding.
            size_t from = k == 0 ? SIM_UNIT_BYTES : 0;
            EXPECT_EQ(std::count(page.begin() + from, page.end(), 0), (long)(page.size() - from)) << k;
        }
        block++;
    }
}

static xt_u64 mono_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (xt_u64)ts.tv_sec * 1000000000ULL + (xt_u64)ts.tv_nsec;
}

// The card keeps its records by queue: a poll of one queue takes that
// queue's records in order and leaves the others' as they were (queue
// numbers from 1023 on share one list), and a take of every queue gives
// them oldest first.
TEST_F(SimCmd, RecordsWaitByQueueAndComeOutInOrder)
{
    const xt_u16 qids[] = {3, 7, 1023, 3, 4000, 1023, 7, 4000, 65535};
    std::map<xt_u16, std::vector<xt_u16>> cids;   // qid -> its commands, in order
    for (xt_u32 i = 0; i < sizeof qids / sizeof qids[0]; i++) {
        rvn_nvme_rw_command c{};
        c.opcode = qlm_cmd_erase;
        c.command_id = next_cid++;
        c.length = 7;
        c.slba.erase.pba = hw(20 + i, 0, 0);
        ASSERT_EQ(simdrive_submit(drv, qids[i], &c, nullptr), 0);
        cids[qids[i]].push_back(c.command_id);
    }
    EXPECT_EQ(simdrive_cmpls_pending(drv), 9u);
    EXPECT_TRUE(simdrive_cmpls_waiting_q(drv, 4000));
    EXPECT_FALSE(simdrive_cmpls_waiting_q(drv, 9));

    struct Poll {
        xt_u16 qid;
        xt_u32 max;
        std::vector<xt_u16> want;   // indexes into cids[qid]
    } polls[] = {
        {4000, 1, {0}},        // a shared list, the first of the queue's two
        {4000, 8, {1}},
        {1023, 8, {0, 1}},     // the list's other queue (65535) keeps its record
        {7, 8, {0, 1}},
        {7, 8, {}},
    };
    for (const Poll &p : polls) {
        SCOPED_TRACE(p.qid);
        qlm_nvme_cmpl got[8];
        const xt_u32 n = simdrive_take_cmpls_q(drv, p.qid, got, p.max);
        ASSERT_EQ(n, p.want.size());
        for (xt_u32 k = 0; k < n; k++) {
            EXPECT_EQ(got[k].sq_id, p.qid);
            EXPECT_EQ(got[k].command_id, cids[p.qid][p.want[k]]);
        }
    }
    EXPECT_TRUE(simdrive_cmpls_waiting_q(drv, 65535));
    EXPECT_FALSE(simdrive_cmpls_waiting_q(drv, 7));
    const Cmpl rest = take();
    ASSERT_EQ(rest.all.size(), 3u);
    EXPECT_EQ(rest.all[0].command_id, cids[3][0]);
    EXPECT_EQ(rest.all[1].command_id, cids[3][1]);
    EXPECT_EQ(rest.all[2].command_id, cids[65535][0]);
    EXPECT_EQ(simdrive_cmpls_pending(drv), 0u);
}

// A paced command is executed at once, but its records are handed out only
// once the card took it: at the end of its host's gap, counted from the take
// of the previous command; commands behind it keep their order.
TEST_F(SimCmd, PacedCommandsAreTakenAtTheEndOfTheirGap)
{
    constexpr xt_u64 kMs = 1000000;
    const xt_u16 cid0 = next_cid;
    const xt_u64 first_end = mono_ns() + 150 * kMs;
    ASSERT_EQ(erase(hw(8, 0, 0), 0, first_end), 0);
    const xt_u64 second_sent = mono_ns();
    ASSERT_EQ(erase(hw(8, 0, 1), 0, second_sent + 100 * kMs), 0);
    ASSERT_EQ(erase(hw(8, 0, 2)), 0);   // no gap of its own, behind them
    EXPECT_EQ(simdrive_gapped_cmds(drv), 2u);
    EXPECT_EQ(simdrive_cmpls_pending(drv), 3u);
    EXPECT_EQ(simdrive_cmpls_held_until(drv), first_end);
    EXPECT_TRUE(take().all.empty());
    // The erases were done when submitted.
    sim_hw_addr a = decode(hw(8, 0, 1));
    sim_block_info bi{};
    ASSERT_EQ(sim_nand_block_info(sim_drive_nand(media), sim_die_index(g, a.ch, a.ce, a.lun), 0, 8, &bi), NO_ERROR);
    EXPECT_EQ(bi.erase_count, 1u);

    while (mono_ns() < first_end)
        usleep(1000);
    const Cmpl c1 = take();
    ASSERT_EQ(c1.all.size(), 1u);
    EXPECT_EQ(c1.all[0].command_id, cid0);
    // The second gap counts from the first command's take.
    const xt_u64 second_take = simdrive_cmpls_held_until(drv);
    EXPECT_GE(second_take, first_end + 100 * kMs);
    while (mono_ns() < second_take)
        usleep(1000);
    const Cmpl c2 = take();
    ASSERT_EQ(c2.all.size(), 2u);
    EXPECT_EQ(c2.all[0].command_id, cid0 + 1);
    EXPECT_EQ(c2.all[1].command_id, cid0 + 2);
    EXPECT_EQ(simdrive_cmpls_held_until(drv), 0u);

    // Once the card has caught up, a gap that has passed holds nothing back.
    ASSERT_EQ(erase(hw(9, 0, 1)), 0);
    ASSERT_EQ(erase(hw(9, 0, 0), 0, mono_ns() - 1), 0);
    EXPECT_EQ(take().all.size(), 2u);
    EXPECT_EQ(simdrive_gapped_cmds(drv), 3u);
}

// Read faults: a failing plane reports in its result bits until the
// voltage step that clears it; data still in a stream buffer is not
// subject to media faults.
TEST_F(SimCmd, ReadFaultsClearAtTheirVoltageStep)
{
    ASSERT_EQ(program(4, hw(15, 0, 0), 1), 0);
    ASSERT_EQ(program(4, hw(15, 0, 1), 2), 0);
    std::vector<std::vector<xt_u8>> units;
    for (int i = 0; i < 20; i++)
        units.push_back(pattern_block(1, 20 + i));
    ASSERT_EQ(write(4, units, nullptr, 0, true, 12), 0);
    auto placed = take().of(qlm_cmd_write);
    ASSERT_EQ(placed.size(), 20u);
    for (xt_u32 die : {0u, 1u}) {
        sim_hw_addr a = decode(hw(15, 0, die));
        sim_fault f{};
        f.kind = SIM_FAULT_READ;
        f.die = sim_die_index(g, a.ch, a.ce, a.lun);
        f.block = 15;
        f.page = 0;
        f.plane_mask = 0x4;   // plane 2
        f.clear_step = 12;
        ASSERT_EQ(sim_nand_fault_add(sim_drive_nand(media), &f, nullptr), NO_ERROR);
    }
    struct Case {
        int unit;
        xt_u8 vt;
        xt_u32 result;
    } cases[] = {
        {9, 0, 1u << 16},            // die 0 plane 2, programmed: fails
        {9, 11, 1u << 16},
        {9, 12, 0},                  // cleared at its step (bits 3-4 in vt_h)
        {1, 0, 0},                   // plane 0 is healthy
        {17, 0, QLM_RD_FROM_BUFFER}, // die 1 still buffered
    };
    for (const auto &k : cases) {
        std::vector<std::vector<xt_u8>> page{std::vector<xt_u8>(4096)};
        Where w = where(placed[k.unit]);
        Rd r;
        r.pba = w.pba;
        r.lp = 1;
        r.nxs = 1;
        r.vt = k.vt;
        qlm_nvme_cmpl rc = read(r, page);
        EXPECT_EQ(rc.result, k.result) << k.unit << " step " << (int)k.vt;
        if (k.result == 0 || k.result == QLM_RD_FROM_BUFFER) {
            EXPECT_EQ(page[0], units[k.unit]);
        }
    }
}

// Power cut: armed, the unprogrammed units of the stream buffers reach the
// backup superblock; unarmed nothing is saved. Either way the buffers are
// gone afterwards.
TEST_F(SimCmd, PowerCutHandsBufferedUnitsToTheBackup)
{
    for (bool armed : {true, false}) {
        ASSERT_EQ(program(3, hw(10, armed ? 0 : 1, 0), 1), 0);
        std::vector<std::vector<xt_u8>> units;
        for (int i = 0; i < 3; i++)
            units.push_back(pattern_block(1, 60 + i));
        ASSERT_EQ(write(3, units, nullptr, 0, true, 37), 0);
        ASSERT_EQ(take().of(qlm_cmd_write).size(), 3u);

        sim_regs *regs = sim_drive_regs(media);
        if (armed) {
            // Data entries on dies 0..2, map entries on dies 3 and 4 of superblock 1.
            for (xt_u32 i = 0; i < SIM_PF_BACKUP_ENTRIES; i++) {
                xt_u64 pba = i < 3 ? hw(1, 0, i) : i >= 62 ? hw(1, 0, 3 + (i - 62)) : ~0ULL;
                sim_reg_write(regs, SIM_REG_PF_BACKUP_BASE + 8 * i, (xt_u32)pba);
                sim_reg_write(regs, SIM_REG_PF_BACKUP_BASE + 8 * i + 4, (xt_u32)(pba >> 32));
            }
            sim_reg_write(regs, SIM_REG_PF_RECOVER, 0);
        }
        sim_pf_report rep{};
        ASSERT_EQ(sim_drive_power_cut(media, &rep), NO_ERROR);
        if (armed) {
            EXPECT_TRUE(rep.dumped);
            EXPECT_EQ(rep.offered, 1u);
            EXPECT_EQ(rep.saved, 1u);
            // The saved die page holds the three chunks as they were buffered.
            sim_hw_addr a = decode(hw(1, 0, 0));
            sim_nand_loc loc{sim_die_index(g, a.ch, a.ce, a.lun), 1, 0};
            std::vector<xt_u8> slot(SIM_UNIT_BYTES * 3);
            sim_nand_status st{};
            ASSERT_EQ(sim_drive_power_on(media), NO_ERROR);
            ASSERT_EQ(sim_nand_read(sim_drive_nand(media), &loc, 0, 3, 0, slot.data(), &st), NO_ERROR);
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(memcmp(slot.data() + i * SIM_UNIT_BYTES + 24, units[i].data(), 4096), 0) << i;
            // What the host's recovery reads back with direct unit reads:
            // the data die gives its first chunk, the map die the backup map
            // page as the card wrote it.
            std::vector<std::vector<xt_u8>> page{std::vector<xt_u8>(4096)};
            Rd r;
            r.pba = hw(1, 0, 0);
            r.nxs = 1;
            r.lp = 1;
            EXPECT_EQ(read(r, page).result, 0u);
            EXPECT_EQ(page[0], units[0]);
            r.pba = hw(1, 0, 3);
            EXPECT_EQ(read(r, page).result, 0u);
            EXPECT_EQ(sim_chunk_load64(page[0].data()) & 0xFFFFFFFFFFULL, hw(10, 0, 0));
            EXPECT_EQ(sim_chunk_load64(page[0].data() + 8) & 0xFFFFFFFFFFULL, hw(1, 0, 0));
            EXPECT_EQ((sim_chunk_load64(page[0].data() + 8) >> 40) & 7, 3u);
        } else {
            EXPECT_FALSE(rep.dumped);
            EXPECT_EQ(rep.saved, 0u);
            ASSERT_EQ(sim_drive_power_on(media), NO_ERROR);
        }
        simdrive_cmd_stats st{};
        simdrive_cmd_get_stats(drv, 3, &st);
        EXPECT_EQ(st.posted_units, 0u);
        EXPECT_EQ(simdrive_cmpls_pending(drv), 0u);
    }
}

// From the moment the power goes the card takes no command, and a host
// polling its completions meanwhile does not make it drop the units it is
// about to save: what it placed (and acknowledged) stays buffered for the
// dump. The test's hooks stand where the card collects its buffers.
TEST_F(SimCmd, PowerCutKeepsBufferedUnitsForTheDump)
{
    struct Probe {
        sim_drive *media;
        simdrive_cmd *drv;
        bool powered = true;
        xt_u32 posted = 0;
        static xt_u32 collect(void *ctx, sim_pf_unit *, xt_u32)
        {
            auto *p = static_cast<Probe *>(ctx);
            p->powered = sim_drive_powered(p->media) != QLM_FALSE;
            qlm_nvme_cmpl c[8];
            while (simdrive_take_cmpls(p->drv, c, 8)) {
            }
            simdrive_cmd_stats st{};
            simdrive_cmd_get_stats(p->drv, 3, &st);
            p->posted = st.posted_units;
            return 0;
        }
    };
    ASSERT_EQ(program(3, hw(10, 0, 0), 1), 0);
    std::vector<std::vector<xt_u8>> units{pattern_block(1, 70)};
    ASSERT_EQ(write(3, units, nullptr, 0, true, 37), 0);
    ASSERT_EQ(take().of(qlm_cmd_write).size(), 1u);
    sim_regs *regs = sim_drive_regs(media);
    for (xt_u32 i = 0; i < SIM_PF_BACKUP_ENTRIES; i++) {
        xt_u64 pba = i < 3 ? hw(1, 0, i) : i >= 62 ? hw(1, 0, 3 + (i - 62)) : ~0ULL;
        sim_reg_write(regs, SIM_REG_PF_BACKUP_BASE + 8 * i, (xt_u32)pba);
        sim_reg_write(regs, SIM_REG_PF_BACKUP_BASE + 8 * i + 4, (xt_u32)(pba >> 32));
    }
    sim_reg_write(regs, SIM_REG_PF_RECOVER, 0);
    Probe probe{media, drv};
    sim_power_hooks h{Probe::collect, nullptr, nullptr, &probe};
    sim_drive_set_power_hooks(media, &h);
    ASSERT_EQ(sim_drive_power_cut(media, nullptr), NO_ERROR);
    EXPECT_FALSE(probe.powered);
    EXPECT_EQ(probe.posted, 1u);
    ASSERT_EQ(sim_drive_power_on(media), NO_ERROR);
}

// A vanished card completes everything it owes with status 0xFFFF, one
// record per record the host counts.
TEST_F(SimCmd, GoneCardCompletesWithFFFF)
{
    ASSERT_EQ(program(0, hw(11, 0, 0), 1), 0);
    ASSERT_EQ(program(0, hw(11, 0, 1), 2), 0);
    std::vector<std::vector<xt_u8>> units{pattern_block(0, 1), pattern_block(0, 2)};
    ASSERT_EQ(write(0, units), 0);
    Cmpl c = take();
    EXPECT_EQ(c.of(qlm_cmd_write).size(), 2u);
    EXPECT_EQ(c.of(qlm_cmd_dcewrite).size(), 2u);

    sim_drive_set_gone(media, QLM_TRUE);
    c = take();
    ASSERT_EQ(c.all.size(), 2u);   // the two posted programs
    for (auto &x : c.all) {
        EXPECT_EQ(x.opcode, qlm_cmd_buf2nand);
        EXPECT_EQ(x.status, QLM_CMPL_STATUS_GONE);
    }
    ASSERT_EQ(write(0, units), 0);
    c = take();
    EXPECT_EQ(c.all.size(), 4u);
    for (auto &x : c.all)
        EXPECT_EQ(x.status, QLM_CMPL_STATUS_GONE);
    std::vector<xt_u8> out;
    EXPECT_EQ(read_at(Where{hw(11, 0, 0), 0, 0, 0}, out).status, QLM_CMPL_STATUS_GONE);
    EXPECT_EQ(erase(hw(11, 0, 0)), 0);
    EXPECT_EQ(take().of(qlm_cmd_erase)[0].status, QLM_CMPL_STATUS_GONE);
}

// Programs outside parity groups and the recovery protocol: a stream-7
// program reports as soon as its data is in; a page-in writes raw unit
// images, or alone loads a partial parity; a flush whose parity unit was
// never posted still programs the group's parity at the address it names.
TEST_F(SimCmd, DirectProgramsPageInAndAbortedGroup)
{
    ASSERT_EQ(program(7, hw(0, 0, 0), 0, 0, 0, 6), 0);
    std::vector<std::vector<xt_u8>> units;
    for (int i = 0; i < 16; i++)
        units.push_back(pattern_block(2, 70 + i));
    ASSERT_EQ(write(7, units, nullptr, 0, true, 5), 0);
    Cmpl c = take();
    EXPECT_EQ(c.of(qlm_cmd_write).size(), 16u);
    ASSERT_EQ(c.of(qlm_cmd_buf2nand).size(), 1u);
    EXPECT_EQ(c.of(qlm_cmd_buf2nand)[0].result, QLM_NAND_STATUS_OK);
    EXPECT_EQ(c.of(qlm_cmd_buf2nand)[0].sq_id, 6u);

    // Copy-back: a page-in and a parity write of the same die page, then the
    // raw unit images, which land as they are, slot by slot.
    ASSERT_EQ(program(1, hw(12, 0, 5), RAID_PAGEINOUT), 0);
    ASSERT_EQ(program(1, hw(12, 0, 5), RAID_PARITY_WRITE), 0);
    std::vector<std::vector<xt_u8>> images;
    for (int i = 0; i < 16; i++) {
        std::vector<xt_u8> im = pattern_block(1, 80 + i);
        im.resize(SIM_UNIT_BYTES, (xt_u8)i);
        images.push_back(im);
    }
    ASSERT_EQ(write(1, images, nullptr, 515, true, 1), 0);
    c = take();
    auto w = c.of(qlm_cmd_write);
    ASSERT_EQ(w.size(), 16u);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(decode(where(w[i]).pba).plane * 4 + decode(where(w[i]).pba).unit, (xt_u32)i);
        EXPECT_EQ(w[i].ext_result >> 19, 0u);   // slot-aligned, no conflict
    }
    ASSERT_EQ(c.of(qlm_cmd_buf2nand).size(), 2u);
    for (auto &p : c.of(qlm_cmd_buf2nand))
        EXPECT_EQ(p.result & 0xFF, QLM_NAND_STATUS_OK);
    std::vector<std::vector<xt_u8>> raw{std::vector<xt_u8>(4128)};
    Rd r;
    r.pba = hw(12, 0, 5, 1, 3);
    r.scheme = 1;
    r.lp = 1;
    read(r, raw);
    EXPECT_EQ(memcmp(raw[0].data(), images[7].data(), SIM_UNIT_BYTES), 0);

    // Recovery of an open group: the rebuilt partial parity is paged in
    // alone (nothing programmed), a padding unit follows, and the flush
    // programs partial parity ^ padding unit at the parity address.
    ASSERT_EQ(program(1, hw(14, 0, 31), RAID_PAGEINOUT), 0);
    ASSERT_EQ(write(1, images, nullptr, 515, true, 1), 0);
    EXPECT_EQ(take().of(qlm_cmd_buf2nand).size(), 1u);
    r.pba = hw(14, 0, 31);
    EXPECT_NE(read(r, raw).result & QLM_RD_ERASED_PAGE, 0u);
    ASSERT_EQ(program(1, hw(14, 0, 3), 0), 0);
    std::vector<std::vector<xt_u8>> pad{raw_chunk(2048, 0xFFFFFFFFFFULL, 0x5A)};
    ASSERT_EQ(write(1, pad, nullptr, 2048 / 8, true, 1), 0);
    ASSERT_EQ(flush(1, hw(14, 0, 31)), 0);
    c = take();
    EXPECT_EQ(c.of(qlm_cmd_flush).size(), 1u);
    EXPECT_EQ(read(r, raw).result, 0u);
    for (size_t i = 0; i < SIM_UNIT_BYTES; i++) {
        xt_u8 want = (xt_u8)(images[0][i] ^ (i < 2048 ? pad[0][i] : 0));
        if (raw[0][i] != want) {
            ADD_FAILURE() << "parity byte " << i;
            break;
        }
    }

    // A group of two units whose run ended before the parity unit.
    ASSERT_EQ(program(2, hw(13, 0, 0), 1), 0);
    ASSERT_EQ(program(2, hw(13, 0, 1), 2), 0);
    std::vector<std::vector<xt_u8>> chunks{raw_chunk(1024, 1, 0x11), raw_chunk(2048, 2, 0x22)};
    for (auto &ch : chunks) {
        std::vector<std::vector<xt_u8>> one{ch};
        ASSERT_EQ(write(2, one, nullptr, (xt_u16)(ch.size() / 8), true, 4), 0);
    }
    EXPECT_EQ(take().of(qlm_cmd_write).size(), 2u);
    ASSERT_EQ(flush(2, hw(13, 0, 31)), 0);
    c = take();
    EXPECT_EQ(c.of(qlm_cmd_buf2nand).size(), 2u);
    EXPECT_EQ(c.of(qlm_cmd_flush).size(), 1u);
    r.pba = hw(13, 0, 31);
    read(r, raw);
    // Die 1 got nothing: the parity is die 0's first slot.
    EXPECT_EQ(memcmp(raw[0].data(), chunks[0].data(), 1024), 0);
    EXPECT_EQ(memcmp(raw[0].data() + 1024, chunks[1].data(), 2048), 0);
}

class SimCmdT5 : public SimCmd {
protected:
    void SetUp() override
    {
        model = SIM_CARD_T5_SMALL;
        SimCmd::SetUp();
    }
};

// Type 5: two software dies share a physical die page, each a plane pair.
// Both units buffer and program independently; reads find each pair's data
// (from the buffer or NAND) and follow the program order from one pair to
// the other.
TEST_F(SimCmdT5, PlanePairsShareADiePage)
{
    ASSERT_EQ(program(3, hw(6, 0, 0), 1, 0xC), 0);   // planes 0-1
    ASSERT_EQ(program(3, hw(6, 0, 0, 2), 2, 0x3), 0);  // planes 2-3
    std::vector<std::vector<xt_u8>> units;
    for (int i = 0; i < 12; i++)
        units.push_back(pattern_block(1, 500 + i));
    ASSERT_EQ(write(3, units, nullptr, 0, true, 37), 0);
    auto placed = take().of(qlm_cmd_write);
    ASSERT_EQ(placed.size(), 12u);
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(decode(where(placed[i]).pba).plane / 2, i < 8 ? 0u : 1u) << i;

    // Units 6..9: the end of the first pair (programmed) into the second
    // (still buffered).
    std::vector<std::vector<xt_u8>> pages(4, std::vector<xt_u8>(4096));
    Rd r;
    r.pba = where(placed[6]).pba;
    r.chunks = 4;
    r.nxs = 7;
    r.bd_pl = 0xC;
    qlm_nvme_cmpl rc = read(r, pages);
    EXPECT_EQ(rc.result & ~(xt_u32)QLM_RD_FROM_BUFFER, 0u);
    EXPECT_NE(rc.result & QLM_RD_FROM_BUFFER, 0u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(pages[i], units[6 + i]) << i;
    std::vector<xt_u8> out;
    for (int i : {0, 7, 8, 11}) {
        qlm_nvme_cmpl one = read_at(where(placed[i]), out);
        EXPECT_EQ(one.result & ~(xt_u32)QLM_RD_FROM_BUFFER, 0u) << i;
        EXPECT_EQ((one.result & QLM_RD_FROM_BUFFER) != 0, i >= 8) << i;
        EXPECT_EQ(out, units[i]) << i;
    }
}

// Type 5: a unit saved at a power loss names its home with the first plane
// of its own plane pair, as its program did: the recovery probes and copies
// back the pair the unit belongs to, not the other software die's.
TEST_F(SimCmdT5, PowerCutNamesTheHomeOfEachPlanePair)
{
    const xt_u64 lower = hw(10, 0, 0), upper = hw(10, 0, 1, 2);
    ASSERT_EQ(program(3, lower, 1, 0xC), 0);
    ASSERT_EQ(program(4, upper, 1, 0x3), 0);
    for (xt_u8 stream : {3, 4}) {
        std::vector<std::vector<xt_u8>> units{pattern_block(1, 80 + stream), pattern_block(1, 90 + stream)};
        ASSERT_EQ(write(stream, units, nullptr, 0, true, 37), 0);
    }
    ASSERT_EQ(take().of(qlm_cmd_write).size(), 4u);
    sim_regs *regs = sim_drive_regs(media);
    for (xt_u32 i = 0; i < SIM_PF_BACKUP_ENTRIES; i++) {
        xt_u64 pba = i < 3 ? hw(1, 0, i) : i >= 62 ? hw(1, 0, 3 + (i - 62)) : ~0ULL;
        sim_reg_write(regs, SIM_REG_PF_BACKUP_BASE + 8 * i, (xt_u32)pba);
        sim_reg_write(regs, SIM_REG_PF_BACKUP_BASE + 8 * i + 4, (xt_u32)(pba >> 32));
    }
    sim_reg_write(regs, SIM_REG_PF_RECOVER, 0);
    sim_pf_report rep{};
    ASSERT_EQ(sim_drive_power_cut(media, &rep), NO_ERROR);
    EXPECT_EQ(rep.saved, 2u);
    ASSERT_EQ(sim_drive_power_on(media), NO_ERROR);
    std::vector<std::vector<xt_u8>> page{std::vector<xt_u8>(4096)};
    Rd r;
    r.pba = hw(1, 0, 3);
    r.nxs = 1;
    r.lp = 1;
    EXPECT_EQ(read(r, page).result & QLM_RD_ERR_BITS, 0u);
    const xt_u64 homes[] = {lower, upper};
    for (xt_u32 n = 0; n < 2; n++) {
        EXPECT_EQ(sim_chunk_load64(page[0].data() + 16 * n) & 0xFFFFFFFFFFULL, homes[n]) << n;
        EXPECT_EQ(sim_chunk_load64(page[0].data() + 16 * n) >> 56 & 0xF, n ? 0x3u : 0xCu) << n;
    }
}

// Commands the card cannot parse are refused at submission; nothing is
// queued and nothing is lost.
TEST_F(SimCmd, MalformedCommandsAreRefused)
{
    std::vector<xt_u8> page(4096);
    simdrive_sg one{page.data(), 4096};
    simdrive_io io{&one, 1, nullptr, nullptr, 0};
    struct Case {
        const char *name;
        void (*set)(rvn_nvme_rw_command &);
        bool with_io;
        int rc;
    } cases[] = {
        {"unknown opcode", [](rvn_nvme_rw_command &c) { c.opcode = 0xF6; }, true, -EINVAL},
        {"write without pages", [](rvn_nvme_rw_command &c) { c.opcode = qlm_cmd_write; }, false, -ENOMEM},
        {"write of 2 units, 1 page", [](rvn_nvme_rw_command &c) { c.opcode = qlm_cmd_write; c.length = 1; }, true, -EINVAL},
        {"write of 69 units", [](rvn_nvme_rw_command &c) { c.opcode = qlm_cmd_write; c.length = 68; }, true, -EINVAL},
        {"chunk above a unit", [](rvn_nvme_rw_command &c) {
             c.opcode = qlm_cmd_write;
             c.extctr.extctr_wr.stream = 1;
             c.extctr.extctr_wr.raw_size = 516;
         }, true, -EINVAL},
        {"read of 65 chunks", [](rvn_nvme_rw_command &c) { c.opcode = qlm_cmd_read; c.length = 64; }, true, -EINVAL},
        {"read, pages missing", [](rvn_nvme_rw_command &c) { c.opcode = qlm_cmd_read; c.length = 3; }, true, -EINVAL},
        {"program past the block", [](rvn_nvme_rw_command &c) {
             c.opcode = qlm_cmd_buf2nand;
             c.slba.b2n.pba = 0xFFFFFFFFFFULL;
         }, true, -EINVAL},
    };
    for (const auto &k : cases) {
        rvn_nvme_rw_command c{};
        k.set(c);
        EXPECT_EQ(simdrive_submit(drv, 2, &c, k.with_io ? &io : nullptr), k.rc) << k.name;
    }
    EXPECT_EQ(simdrive_cmpls_pending(drv), 0u);
}

// A process that dies while its card has power (kill -9) cuts the power
// as well: the next open of the image saves what the card's buffers held
// into the backup area exactly as an in-process power cut would have, and
// nothing once the card was closed in order or its dump was held off.
class SimCmdOnImage : public SimCmd {
protected:
    std::string dir;
    std::string path;
    SimCmdOnImage()
    {
        char tmpl[] = "/tmp/qlm_simkill_XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
        path = dir + "/card.img";
        image_path = path.c_str();
    }
    ~SimCmdOnImage() override
    {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    // Armed backup entries: data on dies 0-2 of superblock 1, the map on 3 and 4.
    xt_u64 entry_pba(xt_u32 i) { return i < 3 ? hw(1, 0, i) : i >= 62 ? hw(1, 0, 3 + (i - 62)) : ~0ULL; }
    // Buffered units on two streams: stream 0's group with two units
    // programmed (its parity partial) and a third part filled, a stream-3
    // unit part filled, and a stream-5 unit that took nothing.
    void fill_buffers(bool recover)
    {
        sim_regs *regs = sim_drive_regs(media);
        for (xt_u32 i = 0; i < SIM_PF_BACKUP_ENTRIES; i++) {
            sim_reg_write(regs, SIM_REG_PF_BACKUP_BASE + 8 * i, (xt_u32)entry_pba(i));
            sim_reg_write(regs, SIM_REG_PF_BACKUP_BASE + 8 * i + 4, (xt_u32)(entry_pba(i) >> 32));
        }
        sim_reg_write(regs, SIM_REG_PF_RECOVER, recover ? 1 : 0);
        post_group(0, 10, 0);
        std::vector<std::vector<xt_u8>> s0;
        for (int i = 0; i < 40; i++) s0.push_back(pattern_block(1, 300 + i));
        ASSERT_EQ(write(0, s0), 0);
        ASSERT_EQ(program(3, hw(12, 0, 4), 1), 0);
        std::vector<std::vector<xt_u8>> s3{pattern_block(2, 77), pattern_block(0, 78)};
        ASSERT_EQ(write(3, s3), 0);
        ASSERT_EQ(program(5, hw(13, 0, 6), 1), 0);
        take();
    }
    // The backup superblock's pages of the armed entries and the NOR copy.
    std::vector<xt_u8> backup_area()
    {
        std::vector<xt_u8> out;
        const xt_u32 bytes = g->num_planes * g->units_per_plane * SIM_UNIT_BYTES;
        for (xt_u32 i : {0u, 1u, 2u, 62u, 63u}) {
            const sim_hw_addr a = decode(entry_pba(i));
            const sim_nand_loc loc{sim_die_index(g, a.ch, a.ce, a.lun), a.block, a.page};
            std::vector<xt_u8> page(bytes);
            sim_nand_status st{};
            EXPECT_EQ(sim_nand_read(sim_drive_nand(media), &loc, 0, g->num_planes * g->units_per_plane, 0,
                                    page.data(), &st),
                      NO_ERROR);
            out.insert(out.end(), page.begin(), page.end());
        }
        std::vector<xt_u8> nor(4096);
        EXPECT_EQ(sim_nor_read(sim_drive_nor(media), SIM_NOR_PF_MAP_SECTOR * 4096, 4096, nor.data()), NO_ERROR);
        out.insert(out.end(), nor.begin(), nor.end());
        return out;
    }
    void reopen()
    {
        TearDown();
        SetUp();
    }
};

TEST_F(SimCmdOnImage, AProcessKilledWithItsCardPoweredLeavesTheCutsBackup)
{
    // The reference: the same buffers cut in process.
    fill_buffers(false);
    sim_pf_report cut{};
    ASSERT_EQ(sim_drive_power_cut(media, &cut), NO_ERROR);
    ASSERT_EQ(cut.saved, 3u) << "stream 0's unit and parity, stream 3's unit";
    reopen();
    EXPECT_FALSE(sim_drive_cut_at_attach(media, nullptr)) << "the cut left nothing for the next open";
    const std::vector<xt_u8> want = backup_area();
    const std::vector<xt_u8> blank(want.size(), 0xFF);
    ASSERT_NE(want, blank);

    struct Case {
        const char *name;
        bool recover;       // the dump is held off
        bool killed;        // else closed in order
        xt_u32 saved;
    } cases[] = {
        {"killed", false, true, 3},
        {"killed in recover mode", true, true, 0},
        {"closed in order", false, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        unlink(path.c_str());
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            SetUp();
            fill_buffers(c.recover);
            if (c.killed) raise(SIGKILL);
            TearDown();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_EQ(c.killed, WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        SetUp();
        sim_pf_report rep{};
        EXPECT_EQ(sim_drive_cut_at_attach(media, &rep), c.killed ? QLM_TRUE : QLM_FALSE);
        EXPECT_EQ(rep.saved, c.saved);
        const std::vector<xt_u8> got = backup_area();
        const std::vector<xt_u8> &exp = c.saved ? want : blank;
        ASSERT_EQ(got.size(), exp.size());
        const size_t first = (size_t)(std::mismatch(got.begin(), got.end(), exp.begin()).first - got.begin());
        EXPECT_EQ(first, got.size()) << "the backup area differs from the cut's from byte " << first;
        // Saved once: the open after this one finds a card that was closed.
        reopen();
        EXPECT_FALSE(sim_drive_cut_at_attach(media, nullptr));
    }
}

// A process killed inside the program of a page group (a unit of three
// pages, programmed together), after its first page's states and before
// the others': the next attach finds every page of the group programmed
// with the data an uncut program leaves and the block's next page past the
// group, on both card layouts. A group programmed page by page left its
// first page programmed and the others erased, which the card never shows
// after a power cut: the device layer's recovery read an erased page where
// the group's data had to be and the start went to data-loss mode.
TEST_F(SimCmdOnImage, AProcessKilledInsideAPageGroupsProgramLeavesTheWholeGroup)
{
    struct Case {
        sim_card_model model;
        xt_u8 bd_pl;     // planes the unit leaves out (type 5: the other plane pair)
        xt_u32 page;     // first page of a three-page program
    } cases[] = {{SIM_CARD_T0_SMALL, 0, 0}, {SIM_CARD_T5_SMALL, 0xC, 4}};
    const xt_u32 block = 9, die = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(sim_card_model_name(c.model));
        const xt_u8 planes = (xt_u8)(~c.bd_pl & 0xF);
        // Programs one full three-page unit of stream 7 on die 0.
        auto program_group = [&] {
            if (program(7, hw(block, c.page, die), RAID_BYPASS, c.bd_pl, 1) != 0) return false;
            std::vector<std::vector<xt_u8>> units;
            const xt_u32 per_page = (xt_u32)__builtin_popcount(planes) * g->units_per_plane;
            for (xt_u32 i = 0; i < 3 * per_page; i++) units.push_back(pattern_block(1, 700 + i));
            return write(7, units, nullptr, 0, true, 5) == 0;
        };
        const sim_hw_addr a = decode(hw(block, c.page, die));
        // The group's pages as the card holds them.
        auto group_pages = [&] {
            std::vector<std::vector<xt_u8>> out;
            const xt_u32 slots = g->num_planes * g->units_per_plane;
            for (xt_u32 k = 0; k < 3; k++) {
                const sim_nand_loc loc{sim_die_index(g, a.ch, a.ce, a.lun), block, c.page + k};
                std::vector<xt_u8> page((size_t)slots * SIM_UNIT_BYTES);
                sim_nand_status st{};
                EXPECT_EQ(sim_nand_read(sim_drive_nand(media), &loc, 0, slots, 0, page.data(), &st), NO_ERROR);
                EXPECT_EQ(st.erased_planes & planes, 0) << "page " << c.page + k;
                EXPECT_EQ(st.failed_planes, 0) << "page " << c.page + k;
                out.push_back(page);
            }
            return out;
        };

        // The reference: the same program, uncut.
        TearDown();
        unlink(path.c_str());
        model = c.model;
        SetUp();
        ASSERT_TRUE(program_group());
        ASSERT_EQ(take().of(qlm_cmd_buf2nand).size(), 1u);
        const auto want = group_pages();
        TearDown();
        unlink(path.c_str());

        int fds[2];
        pid_t pid = -1;
        ASSERT_NO_FATAL_FAILURE(fork_with_pipe(fds, &pid));
        if (pid == 0) {
            SetUp();
            struct stop_at {
                xt_u32 page, plane;
                int fd;
            } at{c.page, (xt_u32)(31 - __builtin_clz(planes)), fds[1]};
            // After the last plane of the group's first page: tells the
            // parent and waits there for the kill.
            sim_nand_set_plane_hook(
                sim_drive_nand(media),
                [](void *ctx, sim_fault_kind op, xt_u32 page, xt_u32 plane) {
                    const stop_at *s = static_cast<const stop_at *>(ctx);
                    if (op != SIM_FAULT_PROGRAM || page != s->page || plane != s->plane) return;
                    wait_for_the_kill(s->fd);
                },
                &at);
            if (!program_group()) _exit(2);
            _exit(3);   // the hook never ran
        }
        ASSERT_NO_FATAL_FAILURE(kill_when_there(pid, fds));

        SetUp();
        const xt_u32 pdie = sim_die_index(g, a.ch, a.ce, a.lun);
        for (xt_u32 p = 0; p < g->num_planes; p++) {
            for (xt_u32 k = 0; k < 3; k++) {
                const sim_nand_loc loc{pdie, block, c.page + k};
                sim_page_state ps{};
                ASSERT_EQ(sim_nand_page_state(sim_drive_nand(media), &loc, p, &ps, nullptr), NO_ERROR);
                EXPECT_EQ(ps, (planes >> p & 1) ? SIM_PG_PROGRAMMED : SIM_PG_ERASED)
                    << "plane " << p << " page " << c.page + k;
            }
            sim_block_info bi{};
            ASSERT_EQ(sim_nand_block_info(sim_drive_nand(media), pdie, p, block, &bi), NO_ERROR);
            EXPECT_EQ(bi.next_page, (planes >> p & 1) ? c.page + 3 : 0u) << "plane " << p;
        }
        const auto got = group_pages();
        for (xt_u32 k = 0; k < 3; k++) EXPECT_TRUE(got[k] == want[k]) << "page " << c.page + k << " differs";
    }
}

}  // namespace

// The card's lock: a whole holder is alone (no reader and no other whole
// holder beside it), readers share it. The counts change without atomics
// under the lock, so a second holder shows as a lost count here and as a
// race under ThreadSanitizer.
TEST(SimCardLock, WholeHoldersAreAloneAndReadersShare)
{
    sim_card_lock l;
    // Two readers at once: the second gets in while the first holds it.
    l.lock_shared();
    auto second = std::async(std::launch::async, [&] {
        l.lock_shared();
        l.unlock_shared();
    });
    ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    l.unlock_shared();

    constexpr int kWriters = 3, kReaders = 3, kRounds = 20000;
    long whole = 0;                   // changed by whole holders only
    int inside = 0;                   // whole holders inside
    std::atomic<int> readers{0};
    std::atomic<int> clashes{0};
    std::vector<std::thread> ts;
    for (int w = 0; w < kWriters; w++)
        ts.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                l.lock();
                if (++inside != 1 || readers.load() != 0)
                    clashes++;
                whole++;
                inside--;
                l.unlock();
            }
        });
    for (int r = 0; r < kReaders; r++)
        ts.emplace_back([&] {
            long seen = 0;
            for (int i = 0; i < kRounds; i++) {
                l.lock_shared();
                readers++;
                if (inside != 0 || whole < seen)
                    clashes++;
                seen = whole;
                readers--;
                l.unlock_shared();
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(whole, (long)kWriters * kRounds);
    EXPECT_EQ(clashes.load(), 0);
}
