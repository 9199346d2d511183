// qlm-filesize: logical, allocated and physical (compressed) size of files.
#include "filesize.h"

int main(int argc, char **argv) { return filesize_main(argc, argv); }
