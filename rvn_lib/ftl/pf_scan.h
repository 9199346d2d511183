// Open-block scan of the boot load after a power loss: picks every block
// that may have been programmed since the loaded checkpoint, finds its first
// erased write unit, closes its open parity group and brings its active-block
// slot in line with the media (states 42 to 55), and the helpers the later
// scan states share with it (unit addresses, header reads and decoding).
#pragma once

#include "block.h"
#include "pf_protection.h"
#include "qlm_types.h"

// One read slot of the scan buffer per write unit read.
#define PF_READ_SLOT_BYTES (32u * 1024u)
// Status bits that fail a scan read (0x38007) and those the backward searches test.
#define PF_SCAN_FAIL_BITS 0x38007u
#define PF_SCAN_FAIL_BITS_NARROW 0x38003u
// Header kinds of the stream byte (bits 50-57 of a header's second word).
#define PF_HDR_KIND_PADDING 21
#define PF_HDR_KIND_FOOTER 11
#define PF_HDR_USER_TAG 0x434D50u
// A command id that closes a batch of reads.
#define PF_BATCH_END 0xFFFFFFFFu

// Boot-load steps of the scan.
void bt_pf_scan(pf_protection_mgr *pmp);             // 42
void bt_pf_scan_read(pf_protection_mgr *pmp);        // 43
void bt_pf_skip_block(pf_protection_mgr *pmp);       // 45
void bt_pf_readpage_1(pf_protection_mgr *pmp);       // 46
void bt_pf_readpage_2(pf_protection_mgr *pmp);       // 47
void bt_pf_readpage_wait(pf_protection_mgr *pmp);    // 48
void bt_pf_erasepage_check(pf_protection_mgr *pmp);  // 49
void bt_pf_erasepage_verify(pf_protection_mgr *pmp); // 50
void bt_pf_read_stream_before_padding(pf_protection_mgr *pmp);       // 51
void bt_pf_read_stream_before_padding_wait(pf_protection_mgr *pmp);  // 52
void bt_pf_padding(pf_protection_mgr *pmp);          // 53
void bt_pf_scan_end_no_padding(pf_protection_mgr *pmp);  // 54
void bt_pf_scan_end(pf_protection_mgr *pmp);         // 55

// 1 when the block's table status is deallocated or data loss.
xt_u8 pf_scan_skip_open(pf_protection_mgr *pmp, xt_u32 blk_id);
// Position, among the good 4 KiB positions of its die, of the unit
// commit_len data units after start.
xt_u8 pf_delta_length(const block_ctrl *bcp, xt_u64 start, xt_u32 commit_len);
// Rebuilds the skip maps of a superblock and binds it to `stream` with its
// usable size.
void pf_create_skip_maps(block_ctrl *bcp, xt_u32 sblock, xt_u8 stream);
// The block's table entry from its active slot, and the reverse copy.
void pf_block_table_update(pf_protection_mgr *pmp, qlm_active_blk *act);
void pf_active_block_update(pf_protection_mgr *pmp, xt_u32 blk_id, qlm_active_blk *act);
// Parity back-off factor (1, 2 or 3) of the page of a PBA.
xt_u8 parity_gap(const pf_protection_mgr *pmp, xt_u64 pba);
// Registers the backup data of the scanned block's open parity group with
// the RAID-rebuild manager.
void partial_rebuild_check(pf_protection_mgr *pmp, xt_u64 pba);

// ---- helpers of all scan states ----
// Base of the write unit holding a PBA (bits below the die-group field
// cleared; on NAND type 5 up to and including the lowest plane bit).
xt_u64 pf_unit_base(const block_ctrl *bcp, xt_u64 pba);
// Unit base ORed with good slot k of the die's bad-plane row.
xt_u64 pf_unit_slot(const block_ctrl *bcp, xt_u64 pba, xt_u32 k);
// Good 4 KiB slots of the unit holding a PBA.
xt_u32 pf_unit_slots(const block_ctrl *bcp, xt_u64 pba);
// The PBA lies in the block under scan.
bool pf_in_scan_block(const pf_protection_mgr *pmp, xt_u64 pba);
// Read slot i of the scan buffer.
xt_u8 *pf_read_slot(pf_protection_mgr *pmp, xt_u32 i);
// Issues a read of the write unit holding `pba` into read slot i with
// completion context i. A read the queue refuses keeps what it needs to be
// issued again by pf_reads_done.
void pf_scan_read(pf_protection_mgr *pmp, xt_u32 i, xt_u64 pba, xt_u32 mode, xt_u32 purpose);
// True when no scan read is outstanding; refused reads are issued again
// first (and the answer is false until they complete).
bool pf_reads_done(pf_protection_mgr *pmp);
// Header i of read slot `slot`: first and second word.
xt_u64 pf_hdr_w0(pf_protection_mgr *pmp, xt_u32 slot, xt_u32 i);
xt_u64 pf_hdr_w1(pf_protection_mgr *pmp, xt_u32 slot, xt_u32 i);
xt_u8 pf_hdr_stream_byte(pf_protection_mgr *pmp, xt_u32 slot, xt_u32 i);
xt_u8 pf_hdr_kind(pf_protection_mgr *pmp, xt_u32 slot, xt_u32 i);
// The unit in read slot `slot` is padding the card wrote for a stream flush:
// its first header lacks the compression tag that every chunk of data,
// device-layer padding and footer carries.
bool pf_hdr_flush_padding(pf_protection_mgr *pmp, xt_u32 slot);
// The scanned block's active-block slot.
qlm_active_blk *pf_scan_slot(pf_protection_mgr *pmp);
// Marks the scanned block data-loss (or asserts in debug mode) and resumes
// the scan with the next block.
void pf_scan_data_loss(pf_protection_mgr *pmp, xt_u8 type);
