// qlm-filesize: for each file, its logical size, the bytes its file system
// allocated and the bytes its data really takes in the drive's flash after
// compression, found through the file's extents (FIEMAP) and the drive's
// extent ioctl.
#pragma once

#include "qlm_space_ioctl.h"

#include <cstdint>
#include <string>
#include <vector>

struct dev_info {
    char path[257];       // "/dev/" + kernel name
    uint64_t part_start;  // sectors from the namespace start; 0 for a whole namespace
};

int filesize_main(int argc, char **argv);
int init_dev_list(const char *pattern);
int get_devinfo(const char *dev_path, dev_info *out);
bool file_on_qldv(const char *path, dev_info *out, bool *regular);
int get_file_exts(int fd, std::vector<qlm_lba_ext> &exts);
int lba2phy(const char *dev_path, const std::vector<qlm_lba_ext> &exts, uint64_t part_start, uint64_t *physical);
int file2physize(const char *path, bool *regular, uint64_t *physical);
extern "C" int get_file_physize(const char *path, uint64_t *physical);
void report_sizes(uint64_t logical, uint64_t allocated, uint64_t physical, const char *path);
void report_extents(const char *path, const std::vector<qlm_lba_ext> &exts, uint64_t part_start);
std::string number2readable(uint64_t bytes);
