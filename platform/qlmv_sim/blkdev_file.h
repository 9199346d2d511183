// The size file qlmv_sim keeps beside an image (IMAGE.blkdev): the block
// device's size in 4 KiB blocks, as the line "lbas N", then a comment line.
#pragma once

#include <cstddef>
#include <string>

#include "qlm_types.h"

// The 4 KiB blocks the file's text names: its first word "lbas" and a
// decimal number of digits only after it (spaces and line ends between and
// around them); 0 for any other text, a number that does not fit 64 bits
// included.
xt_u64 qlmv_blkdev_parse(const char *text, size_t len);
// The file's text for `lbas` blocks of the export of `image`.
std::string qlmv_blkdev_text(xt_u64 lbas, const char *image);
