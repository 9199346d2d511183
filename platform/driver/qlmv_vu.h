// The driver's side of the vendor debug commands: the gate of a drive
// (closed unless the host opens it) and the drive state service that
// "setreadonly" asks for.
#pragma once

#include "qlmv_host.h"

// Opens (1) or closes (0) the vendor debug command set of the drive.
void qlmv_vu_gate(qlmv_host_drive *hd, int open);
