// Recycler of the device layer.
#pragma once

struct rvn_controller;

typedef struct recycle_mgr {
    struct rvn_controller *ccp;
} recycle_mgr;
