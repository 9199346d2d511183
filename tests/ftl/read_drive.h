// Whole-stack drive of the read path: a simulated card with the compressed
// layout (NAND type 5) behind the driver stand-in, a drive opened through
// the device layer's open, and chunks written straight into the card's NAND
// in the drive's own chunk format, packed the way the card packs them. Used
// by the read tests (ReadStack, read_stack.h) and the read benchmark.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "address.h"
#include "driver/qlmv_device.h"
#include "driver/qlmv_host.h"
#include "ftl_fixture.h"
#include <cstdio>
#include "init.h"
#include "os/os_control.h"
#include "read.h"
#include "sblock_layout.h"
#include "scheduler.h"
#include "simdrive/sim_card.h"
#include "simdrive/sim_chunk.h"
#include "simdrive/sim_nand.h"

// Statuses and values a request's callback received.
struct ReadIssuer {
    std::mutex m;
    std::condition_variable cv;
    std::vector<qlmError> st;
    std::vector<xt_u32> val;

    static qlmError done(qlmError status, void *ctx, xt_u32 value)
    {
        auto *i = static_cast<ReadIssuer *>(ctx);
        std::lock_guard<std::mutex> g(i->m);
        i->st.push_back(status);
        i->val.push_back(value);
        i->cv.notify_all();
        return NO_ERROR;
    }
    bool wait_for(size_t n)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(10), [&] { return st.size() >= n; });
    }
    size_t calls()
    {
        std::lock_guard<std::mutex> g(m);
        return st.size();
    }
};

// One chunk as placed: its map entry and what it holds.
struct Placed {
    mentry e;
    xt_u64 lba;
    std::vector<xt_u8> data;   // the 4 KiB block
    std::vector<xt_u8> raw;    // the chunk as stored
};

struct ReadDrive {
    int kIdx = 9;
    std::unique_ptr<qlmv_host_drive> hd{new qlmv_host_drive()};
    qlmv_drive *d = nullptr;
    rvn_controller *ccp = nullptr;
    block_ctrl *bcp = nullptr;
    std::vector<std::vector<xt_u8>> pages;   // host pages behind tokens
    std::vector<void *> tokens;

    // Attaches the card as drive `idx` and opens it; false on any failure.
    bool open(int idx)
    {
        kIdx = idx;
        char node[32];
        snprintf(node, sizeof node, QLMV_NODE_FMT, idx);
        qlmv_attach_cfg cfg;
        qlmv_default_attach_cfg(&cfg);
        cfg.media.image_path = nullptr;
        cfg.media.model = SIM_CARD_T5_SMALL;
        if (qlmv_attach(kIdx, &cfg) != NO_ERROR)
            return false;
        d = qlmv_drive_at(kIdx);
        if (qlmv_host_init(hd.get(), kIdx, nullptr) != NO_ERROR)
            return false;
        // The tests drive the state by hand: the scheduler thread does not
        // run its body during the open (its machines would act on the card),
        // so the fixture reports the drive ready.
        std::atomic<bool> opened{false};
        qlmError rc = ERROR_UNKNOWN;
        xt_u8 id = 0xFF;
        qlm_os_hold_threads("rvn_md_sched");
        std::thread opener([&] {
            rc = rvnv_open_rvn_dev(node, &id, 0, &hd->gctx, qlmv_rvn_thread_register);
            opened = true;
        });
        for (int i = 0; i < 1000 && !opened.load(); ++i) {
            rvn_controller *c = rvn_get_ctrl(kIdx);
            if (c && c->scheduler && c->pkmem_mgr)
                qlm_atomic_set(&c->scheduler->device_ready, CSP_READY);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        opener.join();
        ccp = rvn_get_ctrl(kIdx);
        bcp = ccp ? ccp->blk_ctrl : nullptr;
        // Then it makes its start (which sets up the flash manager) and stays
        // idle at the top of its loop: the fixture waits for that start
        // before the test acts, however late the thread gets to run.
        if (bcp)
            ccp->scheduler->snapshot_table_on = 1;
        qlm_os_release_held_threads();
        if (rc != NO_ERROR || !bcp)
            return false;
        rvn_scheduler *s = ccp->scheduler;
        for (int i = 0; i < 30000 && qlm_atomic_read(&s->run_scheduler) != THREAD_RUN; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (qlm_atomic_read(&s->run_scheduler) != THREAD_RUN)
            return false;
        s->system_task_state = STS_RUN;
        return true;
    }
    // Closes the drive and detaches the card; false when the card stays.
    bool close()
    {
        for (void *t : tokens)
            qlmv_token_free(d, t);
        tokens.clear();
        release_drive(kIdx);
        qlmv_host_fini(hd.get());
        return qlmv_detach(kIdx) == NO_ERROR;
    }

    // First unit of die position `die` at `page` of superblock `sb`.
    xt_u64 die_page(xt_u32 sb, xt_u32 page, xt_u32 die)
    {
        const qlm_board_nand_type *cf = &ccp->cf;
        return ((xt_u64)sb << cf->sw_off_blk) | ((xt_u64)page << cf->sw_off_pg) | ((xt_u64)die << cf->sw_off_ch);
    }
    xt_u32 good_slots(xt_u64 base) { return bcp->pl_pba_off_map[get_vbd_pl_mask(bcp, base)][16]; }
    xt_u64 slot_pba(xt_u64 base, xt_u32 k)
    {
        return base | bcp->pl_off_pba_map[get_vbd_pl_mask(bcp, base)][k];
    }
    void readable(xt_u32 sb, xt_u8 status = BS_SEALED_BLOCK)
    {
        bcp->block_manager.blockTable[sb].status = status;
        bcp->block_manager.blockTable[sb].stream = 0;
    }

    // A 4 KiB block: compressible (a short repeated pattern) or not.
    static std::vector<xt_u8> block_of(xt_u64 lba, bool compressible)
    {
        std::vector<xt_u8> b(4096);
        xt_u64 x = lba * 0x9E3779B97F4A7C15ULL + 1;
        for (size_t i = 0; i < b.size(); i++) {
            if (compressible) {
                b[i] = (xt_u8)((i % 64 == 0) ? (lba >> (8 * ((i / 64) % 8))) : (i % 7));
            } else {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                b[i] = (xt_u8)x;
            }
        }
        return b;
    }

    // Packs chunks of the given LBAs back to back into the die page at
    // `base`, from byte `start` of its good-unit space, and programs the
    // page. Each chunk is compressed when `compress`, else stored whole.
    std::vector<Placed> place(xt_u64 base, xt_u32 start, const std::vector<xt_u64> &lbas, bool compress,
                              bool compressible = true)
    {
        const sim_geometry *g = sim_drive_geometry(qlmv_media(d));
        const qlm_board_nand_type *desc = sim_drive_descriptor(qlmv_media(d));
        const xt_u32 n = good_slots(base);
        std::vector<xt_u8> space((size_t)n * RVN_UNIT_BYTES, 0xFF);
        std::vector<Placed> out;
        xt_u32 pos = start;
        for (xt_u64 lba : lbas) {
            Placed p;
            p.lba = lba;
            p.data = block_of(lba, compressible);
            std::vector<xt_u8> chunk(SIM_CHUNK_RAW_BYTES);
            xt_u32 clen = 0;
            const xt_u32 bytes = sim_chunk_build(p.data.data(), lba, compress, chunk.data(), &clen);
            if (pos + bytes > space.size())
                std::abort();   // the chunks do not fit the die page
            memcpy(&space[pos], chunk.data(), bytes);
            p.raw.assign(chunk.begin(), chunk.begin() + bytes);
            const xt_u32 k = pos / RVN_UNIT_BYTES, h = pos % RVN_UNIT_BYTES;
            p.e.data = 0;
            p.e.pba = slot_pba(base, k);
            p.e.ep_idx = h > RVN_HALF_UNIT_BYTES ? 1 : 0;
            p.e.ccp_off = (h - p.e.ep_idx * RVN_HALF_UNIT_BYTES) / 4;
            p.e.comp_len = compress ? clen : 255;
            out.push_back(p);
            pos += bytes;
        }
        // Into the physical die page, slot by slot.
        std::vector<xt_u8> phys((size_t)g->num_planes * g->plane_page_bytes, 0xFF);
        xt_u8 planes = 0;
        sim_hw_addr a{};
        for (xt_u32 k = 0; k < n; k++) {
            if (sim_hw_decode(desc, remap_xlat(bcp, slot_pba(base, k)), &a) != NO_ERROR)
                std::abort();
            const xt_u32 ps = a.plane * g->units_per_plane + a.unit;
            memcpy(&phys[(size_t)ps * RVN_UNIT_BYTES], &space[(size_t)k * RVN_UNIT_BYTES], RVN_UNIT_BYTES);
            planes |= (xt_u8)(1u << a.plane);
        }
        sim_nand_loc loc{sim_die_index(g, a.ch, a.ce, a.lun), a.block, a.page};
        sim_nand_status st{};
        if (sim_nand_program(sim_drive_nand(qlmv_media(d)), &loc, planes, phys.data(), 0, 0, &st) != NO_ERROR)
            std::abort();
        return out;
    }

    // A run's map entry followed by the lengths of its further chunks.
    static std::vector<xt_u8> run_of(const std::vector<Placed> &c, size_t from, size_t n)
    {
        std::vector<xt_u8> r(sizeof(mentry) + n);
        mentry e = c[from].e;
        e.nr_extra_lba = (xt_u8)(n - 1);
        memcpy(r.data(), &e, sizeof e);
        for (size_t i = 1; i < n; i++)
            r[sizeof(mentry) + i - 1] = (xt_u8)c[from + i].e.comp_len;
        return r;
    }

    // A token of n fresh host pages; page(t, i) is its i-th page.
    void *token(xt_u32 n)
    {
        std::vector<void *> p;
        for (xt_u32 i = 0; i < n; i++) {
            pages.emplace_back(4096, 0xEE);
            p.push_back(pages.back().data());
        }
        void *t = qlmv_token_create(d, p.data(), n);
        tokens.push_back(t);
        return t;
    }
    xt_u8 *page_of(void *tok, xt_u32 i) { return static_cast<xt_u8 *>(qlmv_get_addr_from_token(ccp->dev_handle, static_cast<xt_u8 *>(tok) + (size_t)i * 4096)); }

    blk_ftl_io_ctx request(std::vector<xt_u8> &run, xt_u64 lba, xt_u32 len, xt_u32 stream, bool comp, void *tok,
                           ReadIssuer *who)
    {
        blk_ftl_io_ctx io{};
        io.lba = lba;
        io.stream = stream;
        io.qid = QLM_HWQ_INTERNAL_READ;
        io.len = len;
        io.read_idx = 0x1A5;
        io.host_addr = tok;
        io.cb = ReadIssuer::done;
        io.context = who;
        io.pos_ctx.rvn_devID = kIdx;
        io.pos_ctx.map_entry = reinterpret_cast<rb_mentry *>(run.data());
        io.pos_ctx.io_mode.comp_stream = comp ? 1 : 0;
        return io;
    }

    // Holds (0) or resumes (1) the driver's delivery of completions.
    void deliver(bool on) { qlmv_set_dce_irq(ccp->dev_handle, on ? 1 : 0); }
    void poll(xt_u32 qid) { qlmv_process_cq(qlmv_queue_qp(d, qid), 1, QLM_CQ_PROCESS_DEVICE_LAYER); }
    qlm_app_queue *queue(xt_u32 qid) { return fm_app_queue(ccp, qid); }
    xt_u32 taken(xt_u32 qid) { return queue(qid)->appq_pending_commands[1]; }
    // Slots of a queue that are taken, in index order.
    std::vector<rvn_app_cmd_new *> taken_slots(xt_u32 qid)
    {
        std::vector<rvn_app_cmd_new *> v;
        qlm_app_queue *q = queue(qid);
        for (xt_u32 i = 0; i < QLM_APPQ_SLOTS; i++) {
            const xt_u32 s = q->appq_new[i].app_ctrl.cmd_status;
            if (s != CMD_IDLE && s != CMD_COMPLETED)
                v.push_back(&q->appq_new[i]);
        }
        return v;
    }
    // Waits until every slot of the queue is back and its credit returned.
    bool drained(xt_u32 qid)
    {
        for (int i = 0; i < 2000; i++) {
            if (taken(qid) == 0 && qlm_atomic_read(&queue(qid)->acmd_otd) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};
