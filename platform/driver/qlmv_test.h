// Test control of the driver stand-in: what a test fixture may see of and
// change in a simulated drive's driver without redefining driver services.
// A drive carries at most one hooks record; with none installed the driver
// behaves exactly as without this header. Test fixtures only; the libraries
// and the host program never include it.
#pragma once

#include "qlmv_device.h"

// What becomes of a submitted command.
typedef enum qlmv_submit_action {
    QLMV_SUBMIT_CARD = 0,   // to the card, as without a hook (the default)
    QLMV_SUBMIT_REFUSE,     // not queued: the submission answers `rc` (negative)
    QLMV_SUBMIT_ACCEPT,     // swallowed: answers `rc` (>= 0), no completion follows
    QLMV_SUBMIT_COMPLETE,   // swallowed: answers `rc` (>= 0), one completion record
                            // with `result`, `ext_result` and `status` is queued on
                            // the command's hardware queue
} qlmv_submit_action;

typedef struct qlmv_submit_answer {
    qlmv_submit_action action;
    int rc;
    xt_u32 result;
    xt_u32 ext_result;
    xt_u16 status;
} qlmv_submit_answer;

// Card services a hook can watch (and answer in the driver's place).
typedef enum qlmv_test_svc {
    QLMV_SVC_OPEN = 0,          // data: node name
    QLMV_SVC_CARD_FEATURE,      // data: the caller's buffer, len bytes; arg: feature
    QLMV_SVC_NAND_RESET,        // data: the request words, len 3
    QLMV_SVC_PROCESS_CQ,        // data: driver queue; arg: control word
    QLMV_SVC_LIFECNT_ADD,       // data: the record words, len 4
    QLMV_SVC_TRIGGER_PF,
    QLMV_SVC_FREE_NVMEQ,        // arg: queue
    QLMV_SVC_NOR_DUMP_CTRL,     // arg: enable
    QLMV_SVC_NOR_DUMP_SECTOR,   // arg: sector
} qlmv_test_svc;

typedef struct qlmv_test_call {
    qlmv_test_svc svc;
    void *data;
    xt_u32 len;
    xt_u64 arg;
} qlmv_test_call;

typedef struct qlmv_test_hooks {
    void *ctx;
    // Every command handed to one of the three submission services, before
    // the driver looks at it (even one the driver would refuse). `answer`
    // comes in as QLMV_SUBMIT_CARD with rc 0. Called from the submitting
    // thread, possibly from several at once.
    void (*submit)(void *ctx, qlmv_drive *d, xt_u16 qid, xt_u16 cid, const rvn_nvme_rw_command *cmd,
                   qlmv_submit_answer *answer);
    // A card service entered on an open drive, before it does anything.
    // Answering true replaces the service's work and answer by *rc; an open
    // can only be refused that way (*rc negative), a non-negative answer
    // lets it go on.
    bool (*service)(void *ctx, qlmv_drive *d, const qlmv_test_call *call, int *rc);
    // A host write of `n` LBAs from `lba` the card has placed, before its
    // map update, on the thread that delivers it (`polled`: a submitter that
    // polls, else the relay, where a held write holds every later one); a
    // hook that waits holds the write there.
    void (*placed)(void *ctx, qlmv_drive *d, xt_u64 lba, xt_u32 n, bool polled);
    // The same write as its placement is delivered, before the block FTL
    // hears of its places (`polled` as for `placed`): a hook that waits
    // holds the placement where the card has made it and the driver has not
    // seen it yet.
    void (*reported)(void *ctx, qlmv_drive *d, xt_u64 lba, xt_u32 n, bool polled);
} qlmv_test_hooks;

// Installs `hooks` on the drive (null removes them). The record is used in
// place: it must stay valid, and its functions unchanged, until removed or
// the drive is detached (detach removes it).
void qlmv_test_set_hooks(qlmv_drive *d, const qlmv_test_hooks *hooks);

// The drive's card command model (null when none is attached), for fixtures
// that inspect what the card holds.
simdrive_cmd *qlmv_test_card(qlmv_drive *d);
