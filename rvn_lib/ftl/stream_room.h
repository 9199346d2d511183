// Whether a host data stream can still place more data: the room left in its
// open superblock and the superblocks it may still open. The driver refuses a
// write it asks about with "no space" instead of letting it wait in the
// card's buffer for a superblock that will not come.
#pragma once

#include "rvn_api.h"
