// Stand-ins for the services of components that are not built yet: each is
// the smallest body that lets the command engine run.
#include "block.h"
#include "flashmanager.h"
#include "log.h"
#include "scheduler.h"

// --- services of other components -------------------------------------------

