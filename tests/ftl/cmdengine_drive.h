// A drive as the command engine sees it: a controller with its flash
// manager, scheduler and block manager over node "/dev/qlmv7" of the driver
// stand-in (a fresh in-memory small type-0 card per drive when the node is
// free), with the hardware queues and command tables the driver's host part
// builds, opened through the driver's device open. The driver's test hooks
// record every submission and poll and can refuse a command or complete it
// in the card's place. Include from one source file per program (tests and
// the command-engine benchmark).
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "block.h"
#include "driver/qlmv_host.h"
#include "fake_driver_services.h"
#include "flashmanager.h"
#include "os/os_control.h"
#include "qlm_linux_funcs.h"
#include "scheduler.h"
#include "simdrive/sim_cmd.h"

// --- What the driver does with the test drive's commands --------------------
// Every submission is recorded and answers `submit_rc` when that is negative
// (not queued). Otherwise, with `card` set, the command goes to the card
// (`card` is the drive's own card model, TestDrive::card()); with
// `auto_complete`, the driver queues one record with `result`/`ext_result`/
// `status` in the card's place; else the command is taken and never
// completes. Completion interrupts of the test drive are off: records reach
// the dispatcher only through the driver's poll (qlmv_process_cq).
struct FakeDriver {
    bool quiet = false;         // accept and record nothing (benchmarks, any thread)
    int submit_rc = 0;
    int submits = 0;
    std::vector<rvn_nvme_rw_command> submitted;
    bool auto_complete = false;
    xt_u32 result = QLM_NAND_STATUS_OK;
    xt_u32 ext_result = 0;
    xt_u16 status = 0;
    int process_calls = 0;
    void *last_qp = nullptr;
    xt_u64 last_ctrl = 0;
    void *mq_ctx = nullptr;     // first argument of the dispatcher
    simdrive_cmd *card = nullptr;
};
inline FakeDriver g_fake;

inline void fake_drive_submit(void *ctx, qlmv_drive *d, xt_u16 qid, xt_u16 cid, const rvn_nvme_rw_command *cmd,
                              qlmv_submit_answer *a)
{
    if (g_fake.quiet) {
        a->action = QLMV_SUBMIT_ACCEPT;
        return;
    }
    g_fake.submits++;
    g_fake.submitted.push_back(*cmd);
    a->rc = g_fake.submit_rc;
    if (g_fake.submit_rc < 0)
        a->action = QLMV_SUBMIT_REFUSE;
    else if (g_fake.card)
        a->action = QLMV_SUBMIT_CARD;
    else if (g_fake.auto_complete) {
        a->action = QLMV_SUBMIT_COMPLETE;
        a->result = g_fake.result;
        a->ext_result = g_fake.ext_result;
        a->status = g_fake.status;
    } else
        a->action = QLMV_SUBMIT_ACCEPT;
}

inline void fake_drive_poll(void *driver_qp, xt_u64 ctrl)
{
    g_fake.process_calls++;
    g_fake.last_qp = driver_qp;
    g_fake.last_ctrl = ctrl;
}

// --- The drive ---------------------------------------------------------------

// Ring layout of the test drive: R host read queues, W stream-0 write queues,
// one write-queue group.
constexpr xt_u32 kR = 2;
constexpr xt_u32 kW = 2;
constexpr xt_u32 kGroups = 1;
constexpr xt_u32 kQueues = QLM_HWQ_HOST_READ_BASE + kR + kGroups * (kW + 3);
constexpr xt_u8 kDev = 7;
constexpr xt_u32 kSwOffBlk = 24;

inline void *test_pool_alloc(void *mdrv, xt_u64 size) { return calloc(1, size); }

// The driver's queue object (what qlmv_process_cq takes); opaque here.
struct qlmv_queue;

// The driver's queue objects of the drive by hardware queue.
struct TestDriveQueueObjects {
    qlmv_drive *drive = nullptr;
    qlmv_queue &operator[](xt_u32 qid) const { return *static_cast<qlmv_queue *>(qlmv_queue_qp(drive, qid)); }
};

struct TestDrive {
    rvn_controller *ccp = nullptr;
    flash_mgr_t *fmp = nullptr;
    rvn_scheduler *sch = nullptr;
    block_ctrl *bcp = nullptr;
    qlmv_drive *drive = nullptr;
    std::unique_ptr<qlmv_host_drive> hd{new qlmv_host_drive()};
    qlm_ftl_mq_ctx &mq = hd->mq;
    std::span<qlm_drvq_ctx> drvq;
    std::vector<qlm_app_queue *> queues;
    TestDriveQueueObjects qp_tokens;   // the driver's queues
    TestDrive *outer = nullptr;        // the test drive this one stands in front of

    static TestDrive *&current()
    {
        static TestDrive *t = nullptr;
        return t;
    }

    TestDrive()
    {
        outer = current();
        current() = this;
        if (!outer) {
            // Every outermost test drive starts on a new card.
            if (qlmv_drive_at(kDev) && qlmv_open_count(qlmv_drive_at(kDev)) == 0)
                qlmv_detach(kDev);
            std::lock_guard<std::mutex> g(the_fake_card().lock);
            the_fake_card().nand_resets.clear();
        }
        drive = fake_card_node(kDev);
        if (!drive)
            abort();
        fake_card_hooks().submit = fake_drive_submit;
        the_fake_card().on_poll = fake_drive_poll;
        qlmv_host_opts opts;
        qlmv_default_host_opts(&opts);
        opts.rdq_per_unit = kR;
        opts.wrq_per_stream = kW;
        opts.num_stream = kGroups;
        if (qlmv_host_init(hd.get(), kDev, &opts) != NO_ERROR)
            abort();

        ccp = static_cast<rvn_controller *>(calloc(1, sizeof(rvn_controller)));
        fmp = static_cast<flash_mgr_t *>(calloc(1, sizeof(flash_mgr_t)));
        sch = static_cast<rvn_scheduler *>(calloc(1, sizeof(rvn_scheduler)));
        bcp = static_cast<block_ctrl *>(calloc(1, sizeof(block_ctrl)));
        if (qlm_device_open(hd->node, &ccp->dev_handle) <= 0)
            abort();
        // Completions wait in the driver's queues until a poll hands them out.
        qlmv_set_dce_irq(ccp->dev_handle, 0);
        ccp->rvn_devID = kDev;
        ccp->flash_mgr = fmp;
        ccp->scheduler = sch;
        ccp->blk_ctrl = bcp;
        ccp->ftl_mq_ctx = &mq;
        ccp->rvn_mp_alloc_mem = test_pool_alloc;
        ccp->cf.sw_off_blk = kSwOffBlk;
        ccp->cf.sw_mask_blk = 0xFFF;
        bcp->geo.cf = &ccp->cf;
        ccp->cf.num_sw_gr = 4;
        ccp->cf.num_sw_ch = 4;
        ccp->cf.blk0_page_data_unit = 16;
        ccp->sw_cfg.num_blk_entrity = 32;
        ccp->sw_cfg.number_of_die = 2;
        for (auto &lvl : ccp->debug_level) lvl = PL_DBG_2;
        sch->system_task_state = STS_RUN;
        fmp->ccp = ccp;
        mq.fm_ctx = ccp;
        drvq = std::span<qlm_drvq_ctx>(mq.drvg_ctx, mq.ioq_config.tot_ioq);
        for (qlm_drvq_ctx &q : drvq)
            queues.push_back(q.qlm_app_queue);
        qp_tokens.drive = drive;
        g_rvn_ctrl[kDev] = ccp;
        g_fake = FakeDriver{};
        g_fake.mq_ctx = &mq;
        init_flash_manager(fmp);
    }

    ~TestDrive()
    {
        g_rvn_ctrl[kDev] = outer ? outer->ccp : nullptr;
        // Records nobody polled are handed out with the dispatcher pointed
        // nowhere, so that they cannot reach the next drive's slots.
        qlmv_host_fini(hd.get());
        for (xt_u32 q = 0; q < qlmv_queue_count(drive); q++)
            qlmv_process_cq(qlmv_queue_qp(drive, q), 0, 0);
        if (outer) {
            qlmv_set_host_ctx(drive, outer->hd.get());
            qlmv_set_cmpl_target(drive, rvn_cmpl_driver_cb, &outer->mq);
        } else {
            qlmv_set_dce_irq(ccp->dev_handle, 1);
        }
        qlm_device_close(ccp->dev_handle);
        current() = outer;
        free(fmp->flush_stream.flush_buf_addr);
        free(bcp);
        free(sch);
        free(fmp);
        free(ccp);
    }

    sim_drive *media() { return qlmv_media(drive); }
    simdrive_cmd *card() { return qlmv_test_card(drive); }
    qlm_app_queue *q(xt_u32 qid) { return queues[qid]; }
    xt_u16 free_cnt(xt_u32 qid) { return queues[qid]->appq_que[0].cnt; }
    xt_32 otd(xt_u32 qid) { return qlm_atomic_read(&queues[qid]->acmd_otd); }
    rvn_app_cmd_new *slot(xt_u32 qid, xt_u32 fid) { return &queues[qid]->appq_new[fid]; }
    xt_u64 pba_in_sblock(xt_u32 sb) { return static_cast<xt_u64>(sb) << kSwOffBlk; }
};

// Calls of an issuer callback.
struct CbRecord {
    int calls = 0;
    qlmError status = NO_ERROR;
};
inline qlmError record_cb(qlmError status, void *context, xt_u32 value)
{
    auto *r = static_cast<CbRecord *>(context);
    r->calls++;
    r->status = status;
    return NO_ERROR;
}

