// qlm-fsb: the free-space balancer daemon and its service management commands.
#include "fsb_shell.h"

int main(int argc, char **argv) { return fsb_main(argc, argv); }
