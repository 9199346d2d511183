// A drive as the command engine sees it: a controller with its flash
// manager, scheduler and block manager, and the driver-built hardware queues
// with their command tables; plus a test fake of the driver's submission and
// completion processing. Include from one source file per program (tests and
// the command-engine benchmark).
#pragma once

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "block.h"
#include "fake_driver_services.h"
#include "flashmanager.h"
#include "os/os_control.h"
#include "qlm_linux_funcs.h"
#include "scheduler.h"
#include "simdrive/sim_cmd.h"

// --- Test fake of the driver ------------------------------------------------
// Submissions answer `submit_rc`. With `card` set, an accepted command goes
// to the simulated card's command model and the completion processing of a
// queue hands that queue's records to the dispatcher; otherwise, with
// `auto_complete`, the fake queues a record with `result`/`ext_result`/
// `status` itself.
struct FakeDriver {
    bool quiet = false;         // accept and record nothing (benchmarks, any thread)
    int submit_rc = 0;
    int submits = 0;
    int submit_lock_held = 0;   // submissions made with app_submit_lock held
    std::vector<rvn_nvme_rw_command> submitted;
    bool auto_complete = false;
    xt_u32 result = QLM_NAND_STATUS_OK;
    xt_u32 ext_result = 0;
    xt_u16 status = 0;
    std::deque<qlm_nvme_cmpl> pending;
    int process_calls = 0;
    void *last_qp = nullptr;
    xt_u64 last_ctrl = 0;
    void *mq_ctx = nullptr;     // first argument of the dispatcher
    simdrive_cmd *card = nullptr;
};
inline FakeDriver g_fake;

inline int fake_submit(struct rvn_nvme_rw_command *cmd)
{
    if (g_fake.quiet)
        return 0;
    g_fake.submits++;
    g_fake.submitted.push_back(*cmd);
    if (g_fake.submit_rc < 0)
        return g_fake.submit_rc;
    // The command is the first member of its slot.
    rvn_app_cmd_new *slot = reinterpret_cast<rvn_app_cmd_new *>(cmd);
    if (g_fake.card) {
        rvn_nvme_rw_command wire = *cmd;
        wire.command_id = static_cast<xt_u16>(slot->app_ctrl.cid);
        return simdrive_submit(g_fake.card, static_cast<xt_u16>(slot->app_ctrl.qid), &wire, nullptr);
    }
    if (g_fake.auto_complete) {
        qlm_nvme_cmpl c{};
        c.result = g_fake.result;
        c.ext_result = g_fake.ext_result;
        c.status = g_fake.status;
        c.sq_id = static_cast<xt_u16>(slot->app_ctrl.qid);
        c.command_id = static_cast<xt_u16>(slot->app_ctrl.cid);
        c.opcode = cmd->opcode;
        g_fake.pending.push_back(c);
    }
    return g_fake.submit_rc;
}

int qlm_submit_nvme_cmd(handle h, struct rvn_nvme_rw_command *cmd, int wait, int async) { return fake_submit(cmd); }
int qlm_submit_nvme_cmd_new(handle h, struct rvn_nvme_rw_command *cmd, int wait, int async) { return fake_submit(cmd); }
int qlm_submit_nvme_cmd_wr(handle h, struct rvn_nvme_rw_command *cmd, int wait, int async) { return fake_submit(cmd); }
// The read completion releases split tokens; this card's reads carry none.
int qlm_split_token(handle h, void *token, const xt_u16 *list, xt_u32 n, xt_u64 *lp_bitmap, void *prd_buff,
                    void **new_tok)
{
    return -1;
}
int qlm_split_token_release(handle h, void *token, xt_u32 *count)
{
    if (count)
        *count = 0;
    return 0;
}

int qlmv_process_cq(void *driver_qp, int poll, xt_u64 ctrl)
{
    g_fake.process_calls++;
    g_fake.last_qp = driver_qp;
    g_fake.last_ctrl = ctrl;
    int n = 0;
    if (g_fake.card) {
        // The driver's queue object of a test drive holds its queue number.
        xt_u16 qid = static_cast<xt_u16>(*static_cast<int *>(driver_qp));
        qlm_nvme_cmpl c;
        while (simdrive_take_cmpls_q(g_fake.card, qid, &c, 1) == 1) {
            rvn_cmpl_driver_cb(g_fake.mq_ctx, &c);
            n++;
        }
        return n;
    }
    while (!g_fake.pending.empty()) {
        qlm_nvme_cmpl c = g_fake.pending.front();
        g_fake.pending.pop_front();
        rvn_cmpl_driver_cb(g_fake.mq_ctx, &c);
        n++;
    }
    return n;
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

struct TestDrive {
    rvn_controller *ccp = nullptr;
    flash_mgr_t *fmp = nullptr;
    rvn_scheduler *sch = nullptr;
    block_ctrl *bcp = nullptr;
    qlm_ftl_mq_ctx mq{};
    std::vector<qlm_drvq_ctx> drvq;
    std::vector<qlm_app_queue *> queues;
    std::vector<int> qp_tokens;   // stand for the driver's queues

    TestDrive()
    {
        ccp = static_cast<rvn_controller *>(calloc(1, sizeof(rvn_controller)));
        fmp = static_cast<flash_mgr_t *>(calloc(1, sizeof(flash_mgr_t)));
        sch = static_cast<rvn_scheduler *>(calloc(1, sizeof(rvn_scheduler)));
        bcp = static_cast<block_ctrl *>(calloc(1, sizeof(block_ctrl)));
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
        mq.ioq_config.rdq_per_unit = kR;
        mq.ioq_config.wrq_per_stream = kW;
        mq.ioq_config.num_stream = kGroups;
        mq.ioq_config.tot_ioq = kQueues;
        drvq.resize(kQueues);
        qp_tokens.resize(kQueues);
        for (xt_u32 qid = 0; qid < kQueues; qid++) {
            qlm_app_queue *q = static_cast<qlm_app_queue *>(calloc(1, sizeof(qlm_app_queue)));
            qlm_app_queue_init(q);
            queues.push_back(q);
            drvq[qid] = qlm_drvq_ctx{};
            drvq[qid].qlm_app_queue = q;
            qp_tokens[qid] = static_cast<int>(qid);
            drvq[qid].driver_qp = &qp_tokens[qid];
        }
        mq.drvg_ctx = drvq.data();
        g_rvn_ctrl[kDev] = ccp;
        g_fake = FakeDriver{};
        g_fake.mq_ctx = &mq;
        init_flash_manager(fmp);
    }

    ~TestDrive()
    {
        g_rvn_ctrl[kDev] = nullptr;
        for (auto *q : queues) free(q);
        free(fmp->flush_stream.flush_buf_addr);
        free(bcp);
        free(sch);
        free(fmp);
        free(ccp);
    }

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

