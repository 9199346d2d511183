// Services of the checkpoint writer, the free system and the read scrub that
// the bad-plane handling and the first format call, declared here until their
// components land; the bodies in first_format_standins.cpp are the smallest
// that let the format run.
#pragma once

#include "bootload.h"
#include "checkpoint.h"
#include "cp_writer.h"
#include "qlm_types.h"

struct block_ctrl;
struct pf_protection_mgr;
struct rvn_controller;

// Read scrub restarts from the beginning.
void rvn_reset_read_scrub(xt_u8 dev_id);
