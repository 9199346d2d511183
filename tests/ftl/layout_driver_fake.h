// TEST FAKE of the driver's card services that the controller's object file
// needs at link time. The layout tests never call them. Weak, so that the
// driver stand-in's definitions win once they are linked in.
#pragma once

#include "qlm_linux_funcs.h"

__attribute__((weak)) xt_u32 qlm_reg_read(handle, xt_u32) { return 0; }
__attribute__((weak)) void qlm_reg_write(handle, xt_u32, xt_u32) {}
__attribute__((weak)) int qlm_get_card_feature(handle, xt_u32, void *, xt_u32) { return -1; }
