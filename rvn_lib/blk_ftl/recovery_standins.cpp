// Stand-ins for the steps of other components that the start-up machine and
// the map layer's stop call, until those components land. Each does what a
// drive needs of a component that keeps nothing on media yet.
#include "flat_map.h"

// Stands in for the rebuild of the map logs a power failure cut (power-fail
// recovery): none is rebuilt, the blocks are scanned as open blocks.
qlmError rebuild_partial_maplogs(qlm_mul_drv *, rvn_blk_tb *) { return NO_ERROR; }
