// Entry points of components that the scheduler drives and that are built by
// later work: the background steps of the pass, the boot, format, checkpoint
// and power-fail machines, the write streams, the free system and recycler,
// thermal control and the support dumps. Each is declared here with the name
// and arguments the scheduler calls it by; the bodies in the *_standins.cpp
// files are the smallest ones that let the scheduler run.
#pragma once

#include "act_blk.h"
#include "first_format.h"
#include "free.h"
#include "recycler.h"
#include "reset_init.h"
#include "bootload.h"
#include "checkpoint_standins.h"
#include "cp_writer.h"
#include "bootload.h"
#include "checkpoint.h"
#include "cp_writer.h"
#include "free_fifo.h"
#include "pf_protection.h"
#include "diagnosis.h"
#include "raid_rebuild.h"
#include "read.h"
#include "reg_script.h"
#include "qlm_types.h"

struct rvn_controller;
struct rvn_scheduler_s;
struct block_ctrl;
struct flash_mgr;
struct pf_protection_mgr;
struct b2n_manager_s;
struct write_mgr;
struct recycle_mgr;
struct raid_rebuild_mgr;
struct diag_manager;

