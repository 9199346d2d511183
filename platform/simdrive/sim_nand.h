// NAND array of the simulated drive: program-once pages written in order
// inside a block, erases with per-block erase counts, factory-bad and
// grown-bad planes, SLC mode, a small spare area per plane page, fault
// injection and an optional timing model. Everything is addressed by
// physical coordinates (die index of sim_die_index, plane, block, page); the
// command model turns hardware PBAs into them with sim_hw_decode.
//
// A plane page holds num_of units of SIM_UNIT_BYTES (4,120) bytes. A "slot"
// of a die page is plane x num_of + unit, the order in which a die page's
// units lie in the buffers of program and read.
//
// Thread safety: every operation takes the lock of its die only, so
// operations on different dies run in parallel; the array may be shared by
// any number of threads.
#pragma once

#include "sim_card.h"

typedef struct sim_nand sim_nand;

// Matches any die, block or page in a fault rule.
#define SIM_ANY 0xFFFFFFFFu
// A read fault that no read-voltage step clears.
#define SIM_STEP_NEVER 0xFFu

typedef enum sim_page_state {
    SIM_PG_ERASED = 0,      // never programmed since the last erase
    SIM_PG_PROGRAMMED = 1,
    SIM_PG_PARTIAL = 2,     // program cut short (power loss): reads fail
    SIM_PG_FAILED = 3,      // program failed: reads fail
} sim_page_state;

typedef struct sim_nand_loc {
    xt_u32 die;    // sim_die_index
    xt_u32 block;  // hardware block
    xt_u32 page;
} sim_nand_loc;

// Spare (out-of-band) record kept beside every plane page.
typedef struct sim_nand_spare {
    xt_u64 tag;    // the programmer's own word (stream, kind...); 0 on erased pages
    xt_u64 seq;    // program sequence number of the array, 1 for the first program
} sim_nand_spare;
static_assert(sizeof(sim_nand_spare) == 16);

typedef struct sim_block_info {
    xt_u32 erase_count;   // successful erases of this plane's block
    xt_u32 next_page;     // lowest page that may still be programmed
    xt_u8 factory_bad;    // marked bad by the maker: reads carry the marker
    xt_u8 grown_bad;      // failed an erase (or marked by sim_nand_mark_grown_bad)
    xt_u8 slc;            // programmed in SLC mode since the last erase
    xt_u8 partial_erase;  // last erase was cut short: pages read erased, flagged
    xt_u8 released;       // its data given back by sim_nand_release since the last erase
} sim_block_info;

// Outcome of one program, read or erase. Plane masks have bit p for plane p.
typedef struct sim_nand_status {
    xt_u8 failed_planes;     // program/erase failed, or read not correctable at this step
    xt_u8 erased_planes;     // read: the plane page is erased
    xt_u8 partial_planes;    // read: partly programmed page, or block whose erase was cut
    xt_u8 marker_planes;     // read: factory bad-block marker present
    xt_u32 ldpc_errors;      // read: corrected bit errors (0 on clean media)
    xt_u8 crc_planes;        // read: planes an injected CRC fault hit
    xt_u8 data_planes;       // read: planes an injected data fault hit (header lists read)
    xt_u8 lba_planes;        // read: planes an injected LBA-check fault hit
    xt_u64 done_us;          // timing model: time the die finishes, else 0
} sim_nand_status;

// ---- operations ----------------------------------------------------------

// Programs one page of the planes in plane_mask. `data` spans the whole die
// page (num_planes x plane_page_bytes; plane p at p x plane_page_bytes);
// only the planes of the mask are read from it. `slc` selects SLC mode; the
// first program after an erase fixes the block's mode and later programs of
// the other mode are refused.
// Results: NO_ERROR; ERROR_INVALID_PARAM (coordinates out of range, empty
// mask, wrong mode, page beyond the mode's page count); ERROR_DOUBLE_PROG
// (a plane's page is not erased or lies below its block's next page: pages
// are written once and in ascending order); ERROR_MEDIA_ERROR (one or more
// planes failed: status.failed_planes; a bad plane always fails; the other
// planes are programmed); ERROR_DEVICE_GONE.
qlmError sim_nand_program(sim_nand *n, const sim_nand_loc *loc, xt_u8 plane_mask, const xt_u8 *data,
                          xt_u64 spare_tag, xt_u8 slc, sim_nand_status *st);

// Pages a page group's program covers at most.
#define SIM_NAND_GROUP_PAGES 3u

// Programs `count` (1..SIM_NAND_GROUP_PAGES) consecutive pages from
// loc->page as one operation, as the card programs a page group (its lower,
// middle and upper pages): `data` holds the die pages one after the other.
// Nothing is programmed unless every page may be; each page meets the fault
// rules as a program of its own, and status.failed_planes has the planes
// that failed on any page. A process that ends inside it leaves every page
// of the group erased, or (the next attach completes it) every one
// programmed. Results as for sim_nand_program.
qlmError sim_nand_program_group(sim_nand *n, const sim_nand_loc *loc, xt_u32 count, xt_u8 plane_mask,
                                const xt_u8 *data, xt_u64 spare_tag, xt_u8 slc, sim_nand_status *st);

// Reads `count` slots of one die page starting at slot `first` into `out`
// (count x SIM_UNIT_BYTES). Erased pages read as 0xFF. `vt_step` is the read
// voltage step (0 first read, then the retry steps). Injected read faults
// fail their planes below their clearing step; the data of a failed plane is
// still copied. Results: NO_ERROR (check the status masks), ERROR_INVALID_PARAM,
// ERROR_DEVICE_GONE (out filled with 0xFF).
qlmError sim_nand_read(sim_nand *n, const sim_nand_loc *loc, xt_u32 first, xt_u32 count, xt_u8 vt_step,
                       xt_u8 *out, sim_nand_status *st);

// The same; with `at`, *at answers where the data lies: in `out`, or, for a
// read of slots of one plane page kept in memory, in the array itself (the
// slots back to back; valid until the page's block is erased, the caller
// keeps erases out meanwhile).
qlmError sim_nand_read_at(sim_nand *n, const sim_nand_loc *loc, xt_u32 first, xt_u32 count, xt_u8 vt_step,
                          xt_u8 *out, sim_nand_status *st, const xt_u8 **at);
// Erases one block on the planes of plane_mask of a die; each erased plane's
// erase count grows by one and its pages become erased. A bad plane in the
// mask fails (status.failed_planes). An injected erase failure fails its
// planes and marks them grown bad. Results as for sim_nand_program.
qlmError sim_nand_erase(sim_nand *n, xt_u32 die, xt_u32 block, xt_u8 plane_mask, xt_u8 slc,
                        sim_nand_status *st);

// The host declares that it will read nothing on the planes of plane_mask
// of a die's block before the block's next erase: the data of its
// programmed pages is given back (the memory at once, the backing file's
// room by the image's puncher). The pages stay programmed (a program of one is still refused,
// the erase still counts); a read of one fails. Bad planes and planes with
// nothing programmed are left as they are.
qlmError sim_nand_release(sim_nand *n, xt_u32 die, xt_u32 block, xt_u8 plane_mask);

// ---- queries ---------------------------------------------------------------

qlmError sim_nand_block_info(sim_nand *n, xt_u32 die, xt_u32 plane, xt_u32 block, sim_block_info *out);
qlmError sim_nand_page_state(sim_nand *n, const sim_nand_loc *loc, xt_u32 plane, sim_page_state *state,
                             sim_nand_spare *spare);
const sim_geometry *sim_nand_geometry(const sim_nand *n);

// ---- factory marks and media damage -----------------------------------------

// Factory-bad plane: reads of it carry the bad-block marker; programs and
// erases fail.
qlmError sim_nand_mark_factory_bad(sim_nand *n, xt_u32 die, xt_u32 plane, xt_u32 block);
qlmError sim_nand_mark_grown_bad(sim_nand *n, xt_u32 die, xt_u32 plane, xt_u32 block);
// Power loss in the middle of a program or erase: the page (or the whole
// block) is left partly written.
qlmError sim_nand_mark_partial_page(sim_nand *n, const sim_nand_loc *loc, xt_u8 plane_mask);
qlmError sim_nand_mark_partial_erase(sim_nand *n, xt_u32 die, xt_u32 block, xt_u8 plane_mask);

// ---- fault injection -----------------------------------------------------------

typedef enum sim_fault_kind {
    SIM_FAULT_READ = 0,
    SIM_FAULT_PROGRAM = 1,
    SIM_FAULT_ERASE = 2,
    // Reads that decode but whose data path reports a CRC error, or whose
    // chunk LBAs fail the command's LBA check; both clear at clear_step.
    SIM_FAULT_READ_CRC = 3,
    SIM_FAULT_READ_LBA = 4,
    // Reads of the chunk data fail while the unit's header list still reads
    // (the data of a chunk damaged behind an intact header).
    SIM_FAULT_READ_DATA = 5,
} sim_fault_kind;

// Tests: `fn` is called inside every later program after each plane's page
// state is stored (SIM_FAULT_PROGRAM), and inside every later erase after
// each plane is erased (SIM_FAULT_ERASE), with the page (0 for an erase)
// and the plane, before the next plane's or page's; a test ends its process
// there to stand for a power cut inside the operation. Set it before the
// NAND is in use.
typedef void (*sim_nand_plane_hook)(void *ctx, sim_fault_kind op, xt_u32 page, xt_u32 plane);
void sim_nand_set_plane_hook(sim_nand *n, sim_nand_plane_hook fn, void *ctx);

typedef struct sim_fault {
    sim_fault_kind kind;
    xt_u32 die;          // SIM_ANY for every die
    xt_u32 block;        // SIM_ANY for every block
    xt_u32 page;         // SIM_ANY for every page (ignored for erases)
    xt_u8 plane_mask;    // planes hit; 0 = every plane
    xt_u8 clear_step;    // reads: first voltage step that reads cleanly; SIM_STEP_NEVER: never
    xt_u32 ldpc_errors;  // reads: corrected-bit count reported while the rule matches
    xt_u32 hits;         // operations the rule hits before it retires; 0 = no limit
} sim_fault;

// Adds a rule; `id` (optional) receives its number for sim_nand_fault_remove.
qlmError sim_nand_fault_add(sim_nand *n, const sim_fault *f, xt_u32 *id);
qlmError sim_nand_fault_remove(sim_nand *n, xt_u32 id);
void sim_nand_fault_clear(sim_nand *n);

// ---- timing model (off by default) --------------------------------------------

typedef xt_u64 (*sim_clock_fn)(void *ctx);   // monotonic time in us

typedef struct sim_nand_timing {
    xt_u32 read_us;      // per page read (tR)
    xt_u32 program_us;   // per page program (tPROG), MLC/TLC mode
    xt_u32 slc_program_us;
    xt_u32 erase_us;     // per block erase (tBERS)
} sim_nand_timing;

// With a timing record every operation reports in status.done_us when its
// die is free again: max(now, die busy until) + operation time. Null turns
// the model off. The clock defaults to CLOCK_MONOTONIC when `clock` is null.
void sim_nand_set_timing(sim_nand *n, const sim_nand_timing *t, sim_clock_fn clock, void *clock_ctx);
