// Register scripts run against the card's register space, the built-in
// register dump into the driver's register log file, and the print of the
// hardware monitor snapshots the card keeps in NOR flash at power events.
#pragma once

#include "qlm_types.h"

struct rvn_controller;

// Results of a script.
enum {
    REG_PUT_DONE = 0,
    REG_PUT_INCOMPLETE = 1,   // a line without '\n' before ibuf_end
    REG_PUT_BAD_WRITE = 2,    // write form with a letter other than w
    REG_PUT_BAD_READ = 3,     // read form with a letter other than r
    REG_PUT_UNSUPPORTED = 4,  // neither form
};

// Runs the script in [ibuf, ibuf_end) (it ends at its first NUL) on drive
// dev: "0x<addr> w 0x<value> <name>" writes, "0x<addr> r <name>" reads. The
// values read fill the 32-bit slots [regmem, regmem_end) in order (a read
// with no slot left ends the script with 0); without regmem they are logged
// sixteen a line. Lines before a failing one have been executed. The text
// is not changed. A drive that is not open gives REG_PUT_UNSUPPORTED.
int rvn_reg_put(xt_u8 dev, xt_u32 *regmem, xt_u32 *regmem_end, const char *ibuf, const char *ibuf_end);

// Runs the built-in register list of the card into the register log file.
void print_reg(xt_u8 dev);

// The built-in register list as script text (one operation a line); the
// caller frees it with qlm_vfree. Null when it cannot be allocated.
char *reg_dump_list(size_t *len);

// Sub-sectors of the NOR monitor area and records of one sub-sector.
#define NOR_MON_BASE 0x07FE0000u
#define NOR_MON_SUBSECTORS 16u
#define NOR_MON_SUBSECTOR_BYTES 4096u
#define NOR_MON_RECORD_BYTES 256u
#define NOR_MON_CHUNK_BYTES 64u

// Prints `num` monitor records of the sub-sector of the last power event,
// reading the NOR through the node `dev_name`. 0, or the negative result of
// the device open or close. A drive without power events has no record.
xt_u32 nor_flash_dump(struct rvn_controller *ccp, xt_u32 num, const char *dev_name);
