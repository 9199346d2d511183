// Entry points of the drive's health modes and bad-block reports that the
// health pages call, built by later work; the bodies in health_standins.cpp
// are the smallest ones that let the pages run.
#pragma once

#include "qlm_types.h"

struct rvn_controller;

// Writes the drive's bad-block table record at the start of buf.
void get_bb_table(xt_u8 dev_id, void *buf, xt_u32 len);
// Usable capacity of the drive's write manager in 4 KiB units.
xt_u64 feature_card_size_4k(struct rvn_controller *ccp);
