// The driver stand-in's device list: simulated drives attached under the
// node names "/dev/qlmv%d", the card services and NVMe queues the kernel
// libraries reach through qlm_linux_funcs.h, and the completion delivery.
// This header is for the host program and test fixtures; the libraries
// never include it.
#pragma once

#include "qlm.h"
#include "qlm_types.h"
#include "simdrive/sim_cmd.h"
#include "simdrive/sim_drive.h"

// Node name of drive index i.
#define QLMV_NODE_FMT "/dev/qlmv%d"
#define QLMV_MAX_NODES QLM_MAX_DRIVES
// Hardware queues a drive offers unless its attach asks for another count.
#define QLMV_DEFAULT_QUEUES 64u
#define QLMV_MAX_QUEUES 1024u

typedef struct qlmv_drive qlmv_drive;

// Receiver of every completion entry: called as (context, completion record)
// from the drive's completion thread or from qlmv_process_cq. The default is
// the device layer's dispatcher rvn_cmpl_driver_cb (defined in librvn), whose
// context is the drive's multi-queue context once the host part has set it.
typedef int (*qlmv_cmpl_target_fn)(void *ctx, void *cmpl);
int rvn_cmpl_driver_cb(void *ctx, void *cmpl_ctx);

typedef struct qlmv_attach_cfg {
    // The card: an image path (created on first use) or null for an in-memory
    // drive, the catalog model of a new image, and the rest of the media
    // settings (zeroed: sim_drive_default_config).
    sim_drive_config media;
    xt_u32 n_queues;            // 0: QLMV_DEFAULT_QUEUES
} qlmv_attach_cfg;

void qlmv_default_attach_cfg(qlmv_attach_cfg *cfg);

// Powers a simulated drive on and lists it as "/dev/qlmv<index>". Errors:
// ERROR_INVALID_PARAM (index above 31, bad configuration),
// ERROR_DRIVER_RESOURCE_NOT_AVAILABLE (index taken), or the media's own.
qlmError qlmv_attach(int index, const qlmv_attach_cfg *cfg);
// Orderly power-off and removal from the list. Refused with
// ERROR_DRIVER_RESOURCE_NOT_AVAILABLE while the node is open; the caller
// makes sure nobody polls the drive's queues any more.
qlmError qlmv_detach(int index);

// The attached drive of an index (null when none). The pointer stays valid
// until the drive is detached.
qlmv_drive *qlmv_drive_at(int index);
// Drive behind an open handle (null for a handle that names no open drive).
qlmv_drive *qlmv_drive_of(handle h);
int qlmv_drive_index(const qlmv_drive *d);
int qlmv_open_count(const qlmv_drive *d);
sim_drive *qlmv_media(qlmv_drive *d);

// Host state the host part keeps for the drive (see qlmv_host.h); null
// until set.
void qlmv_set_host_ctx(qlmv_drive *d, void *host);
void *qlmv_host_ctx(qlmv_drive *d);

// Surprise removal and return of the card; outstanding commands complete
// with status 0xFFFF.
void qlmv_set_gone(qlmv_drive *d, bool gone);

// Feature value the drive reports as injected through qlm_vu_get_feat_data
// (flag 1 and `value` for `feature` while `on`).
void qlmv_inject_feat_data(qlmv_drive *d, xt_u32 feature, bool on, xt_u32 value);

// Completion delivery target of the drive (null fn restores the default
// with a null context).
void qlmv_set_cmpl_target(qlmv_drive *d, qlmv_cmpl_target_fn fn, void *ctx);

// Puts a command on hardware queue `qid` with slot index `cid`: the command
// goes to the card with `cid` as its command identifier. The host memory
// `io` must stay valid for the call only. 0, or negative when not queued
// (-ENODEV: the drive is not open or gone; -EINVAL: a queue the drive does
// not have or a command the card refuses).
int qlmv_submit(qlmv_drive *d, xt_u16 qid, xt_u16 cid, const rvn_nvme_rw_command *cmd, const simdrive_io *io);

// Data tokens for host pages (at most 64 pages of 4 KiB): the token stands
// for page i at token + i x 4096. Null when the pages cannot form one.
void *qlmv_token_create(qlmv_drive *d, void *const *pages, xt_u32 n);
int qlmv_token_free(qlmv_drive *d, void *token);

// The driver's queue object of a hardware queue (what qlmv_process_cq takes),
// null for a queue the drive does not have.
void *qlmv_queue_qp(qlmv_drive *d, xt_u32 qid);
xt_u32 qlmv_queue_count(const qlmv_drive *d);
// Has the driver keep `*depth` (the `q_depth` of the host's command table of
// the queue) at the number of the queue's commands in flight: handed to the
// card, their last completion entry not yet handed out. Null stops it.
void qlmv_queue_set_depth(void *driver_qp, qlm_atomic_t *depth);

// Counters of the delivery path (all queues).
typedef struct qlmv_cmpl_stats {
    xt_u64 posted;       // records taken from the card into the queues
    xt_u64 delivered;    // records handed to the target
    xt_u64 dropped;      // records for a queue the drive does not have
} qlmv_cmpl_stats;
void qlmv_get_cmpl_stats(qlmv_drive *d, qlmv_cmpl_stats *out);
