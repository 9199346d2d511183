// Command model of the simulated card: the vendor NVMe I/O commands (write
// into a stream buffer, buffer-to-NAND program, stream flush, erase, read by
// mode) executed against the card's media, and the completion records the
// card produces for them.
//
// Entry: the driver stand-in hands every command it would put on hardware
// queue `qid` to simdrive_submit, with the command's slot index in
// `command_id` and the host memory described by a page list (simdrive_io).
// The card executes the command inside the call: write data is copied into
// the card's stream buffers before the call returns and read data is written
// into the host pages before it returns, so host pages need to stay valid
// only for the duration of the call. Completion records are appended to the
// drive's completion list, in the order the card finishes the work, possibly
// later than the submission (a program completes once its parity group is
// programmed, a placement once a write unit has been posted); the driver
// stand-in takes them with simdrive_take_cmpls and hands each to the device
// layer's completion dispatcher. The card produces exactly one record per
// record the host counts: one per read, erase, program and flush; one per
// 4 KiB part of a write, and two per part (a buffer series of opcode 0x01 and
// a placement series of opcode 0xF7) for a compressed write of stream 0.
//
// Thread safety: every call may come from any thread; one lock per drive
// orders the commands, and each queue's completion list has a lock of its own.
#pragma once

#include "qlm.h"
#include "sim_drive.h"

typedef struct simdrive_cmd simdrive_cmd;

// One segment of host memory. The meaning per command:
//  - write (0x01/0xF7): segment i holds unit i; 4,096 bytes of data, or with
//    a non-zero `raw_size` a chunk (GC rewrite) or a raw unit image (page-in)
//    of raw_size x 8 bytes;
//  - decompressed chunk read: segment t receives chunk t (4,096 bytes), one
//    segment per chunk of the command, wanted or not;
//  - raw reads (raw chunks of a GC read, raw units, header lists, page-out):
//    the segments are taken as one byte stream, filled in order.
typedef struct simdrive_sg {
    void *addr;
    xt_u32 len;
} simdrive_sg;

typedef struct simdrive_io {
    const simdrive_sg *sg;
    xt_u32 nsg;
    // Writes: the LBA word of each unit (LBA in bits 0-39, stream byte in
    // bits 50-57) for chunks the card builds; null gives every unit LBA all
    // ones with the command's stream. Chunks given whole carry their own.
    const xt_u64 *lba_words;
    // Writes: echoed in each unit's completion record (null: 0).
    const xt_u16 *build_entry_id;
    // Writes: part index of unit 0 (a GC write submits each part alone).
    xt_u16 idx_base;
} simdrive_io;

// Attaches a command model to an open drive (and its power hooks). The
// media stays owned by the caller and must outlive the model.
qlmError simdrive_cmd_open(sim_drive *media, simdrive_cmd **out);
void simdrive_cmd_close(simdrive_cmd *d);

// Submits one command. 0: taken (its completion records follow); negative:
// not queued and no record will follow: -EINVAL for a command the card
// cannot parse (unknown opcode, address outside the card, host pages that do
// not cover the data, a read of more than 64 chunks), -ENOMEM when a write comes
// without host pages.
int simdrive_submit(simdrive_cmd *d, xt_u16 qid, const rvn_nvme_rw_command *cmd, const simdrive_io *io);
// The same for a command the host paces: it asked for a gap after its
// previous command that ends at `gap_end_ns` (CLOCK_MONOTONIC; 0: none). The
// card takes commands in order and a gap counts from its take of the
// previous command; the card executes the command at once, but the records
// it posts for it are not handed out (simdrive_take_cmpls) before its take.
// Builds the chunks of write `cmd` (compression, CRC) on this thread ahead
// of its submission, outside any lock the caller takes around the submit;
// the next simdrive_submit(_paced) of this thread with the same `cmd` and
// `io` (unchanged) takes them. Nothing for other commands.
void simdrive_prepare(const rvn_nvme_rw_command *cmd, const simdrive_io *io);
int simdrive_submit_paced(simdrive_cmd *d, xt_u16 qid, const rvn_nvme_rw_command *cmd, const simdrive_io *io,
                          xt_u64 gap_end_ns);

// Moves up to `max` completion records, oldest first, into `out`; returns
// how many.
xt_u32 simdrive_take_cmpls(simdrive_cmd *d, qlm_nvme_cmpl *out, xt_u32 max);
// The same for the records of one hardware queue only (a poll of that
// queue): the card keeps a list per queue, so this waits for no poll of
// another queue, and the other records keep their order.
// `with_held` takes the records held back for a pacing gap as well (a queue
// being deleted: what the card still owes it is given up with it).
xt_u32 simdrive_take_cmpls_q(simdrive_cmd *d, xt_u16 qid, qlm_nvme_cmpl *out, xt_u32 max, bool with_held = false);
xt_u32 simdrive_cmpls_pending(simdrive_cmd *d);
// Whether the card holds completion records not yet taken (of any queue, or
// of queue `qid`), read without its locks: a thread that pushed a record
// sees it until someone takes it.
bool simdrive_cmpls_waiting(simdrive_cmd *d);
bool simdrive_cmpls_waiting_q(simdrive_cmd *d, xt_u16 qid);
// When the first record still in the card (or in queue `qid`'s list) that
// was held back becomes due (CLOCK_MONOTONIC ns; a time already past:
// now); 0 when none is left that was held back.
xt_u64 simdrive_cmpls_held_until(simdrive_cmd *d);
xt_u64 simdrive_cmpls_held_until_q(simdrive_cmd *d, xt_u16 qid);
// Commands that came with a gap of their host (simdrive_submit_paced).
xt_u64 simdrive_gapped_cmds(simdrive_cmd *d);
// Called (outside the drive's lock) by a submission that appended records,
// on its thread, with the queues they went to (`n` 0: too many to name; any
// queue may have them).
typedef void (*simdrive_cmpl_notify_fn)(void *ctx, const xt_u16 *qids, xt_u32 n);
void simdrive_set_cmpl_notify(simdrive_cmd *d, simdrive_cmpl_notify_fn fn, void *ctx);

// Work the card holds: writes waiting for a posted write unit, posted units
// not yet programmed, programs waiting for their parity group.
typedef struct simdrive_cmd_stats {
    xt_u32 pending_write_units;
    xt_u32 posted_units;
    xt_u32 held_programs;
    xt_u64 units_programmed;
    xt_u64 parity_programmed;
} simdrive_cmd_stats;
void simdrive_cmd_get_stats(simdrive_cmd *d, xt_u32 stream, simdrive_cmd_stats *out);
