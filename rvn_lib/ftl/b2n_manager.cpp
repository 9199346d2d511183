#include "b2n_manager.h"

void b2n_waitque_init(b2n_manager_s *b2n) { linux_init_waitqueue_head(&b2n->thread_wait_queue); }
