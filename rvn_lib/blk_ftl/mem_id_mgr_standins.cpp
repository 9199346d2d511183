// Stand-ins for the services of later components that the super-block
// manager calls. Each does what the table's format and stop need of a
// component that has nothing running and keeps nothing on media yet.
#include "mem_id_mgr.h"

// Stands in for lowering the sequence of the block's flush list (map page
// persistence): there are no flush lists yet.
void mpage_fls_list_lower_seq(qlm_mul_drv *, xt_u32, xt_u32) {}
