// Secure erase of the superblocks: the last stage of a secure erase, run on
// the block FTL's management thread once the streams are drained and the
// background machines are held idle. Every superblock that held user data is
// erased die batch by die batch and left deallocated and marked, so that a
// restart after a power loss goes on where it stopped.
#pragma once

#include "qlm_types.h"

struct block_ctrl;

enum secure_erase_sm {
    SECURE_ERASE_INIT = 0,
    SECURE_ERASE_START_SBLK_ERASING = 1,
    SECURE_ERASE_SBLK_IN_PROGRESS = 2,
    SECURE_ERASE_SBLK_DONE = 3,
};

// erased_by_se: 1 once erased by a secure erase; 90 keeps the erase time.
#define SE_ERASED 1
#define SE_ERASED_KEEP_TIME 90

// NO_ERROR when every used superblock is erased; ERROR_DEVICE_GONE on a
// surprise removal, ERROR_ASSERT when the drive froze during the erases.
qlmError blk_ftl_secure_erase(xt_u8 dev_id);
// One step of the erase of superblock erase_sblk; the new state.
xt_u32 blk_ftl_secure_erase_sm(struct block_ctrl *bcp, xt_u16 erase_sblk);
