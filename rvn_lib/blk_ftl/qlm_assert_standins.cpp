// Stand-ins for the components the assert and the stop sequence call that
// later issues build. Each does what the stop needs of a component that has
// nothing running yet: nothing.
#include "qlm_assert.h"

// Stands in for the metadata cross-checker's stop (power-fail recovery).
void mdata_vfy_exit(qlm_mul_drv *) {}
