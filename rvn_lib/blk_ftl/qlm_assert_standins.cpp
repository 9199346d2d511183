// Stand-ins for the components the assert and the stop sequence call that
// later issues build. Each does what the stop needs of a component that has
// nothing running yet: nothing.
#include "qlm_assert.h"

// Stands in for the read-disturb relocator's stop (garbage collection and
// relocation).
void blk_ftl_read_distb_exit(qlm_mul_drv *) {}
// Stands in for the block-FTL error handler's stop (garbage collection and
// relocation).
void blk_ftl_error_handle_exit(qlm_mul_drv *) {}
