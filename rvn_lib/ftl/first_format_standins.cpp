// Stand-ins for the free system, the read scrub and the read path's direct
// read, as far as the first format
// and the bad-plane handling call them (declared in first_format_standins.h
// and bbd_scan.h). Each is the smallest body that lets the format's steps run.
#include "bbd_scan.h"
#include "first_format_standins.h"
#include "grown_bad.h"
#include "pf_protection.h"
#include "rvn_controller.h"

// No free system: nothing is erased.


void rvn_reset_read_scrub(xt_u8) {}


