// Entry points of the drive's health modes and bad-block reports that the
// health pages call, built by later work; the bodies in health_standins.cpp
// are the smallest ones that let the pages run.
#pragma once

#include "qlm_types.h"

struct rvn_controller;

// Switches the drive to read-only without data loss.
void rvn_enter_non_data_loss_readonly_mode(xt_u8 dev_id);
// Waits until the requested checkpoint is written (or the drive froze).
void rvn_wait_checkpoint_write_done(xt_u8 dev_id);
