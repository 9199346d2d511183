// Construction of the parts of a simulated card (internal to the simulator).
// The drive owns every part and outlives them; `offline` is the drive's flag
// that is set while the card is gone or without power.
#pragma once

#include <atomic>
#include <mutex>

#include "sim_image.h"

sim_nand *sim_nand_create(sim_image *img, const std::atomic<bool> *offline);
void sim_nand_destroy(sim_nand *n);

sim_nor *sim_nor_create(sim_image *img, const std::atomic<bool> *offline);
void sim_nor_destroy(sim_nor *nor);

sim_regs *sim_regs_create(const sim_regs_config *cfg, const std::atomic<bool> *offline);
void sim_regs_destroy(sim_regs *r);
// Keeps the backup entries (word pairs) and the recover mode where given
// from now on (null: nowhere), starting with their values now.
void sim_regs_keep(sim_regs *r, xt_u32 (*backup)[2], xt_u32 *recover);

// One simulated card. `offline` is set while the card is gone or unpowered;
// the parts read it on every access.
struct sim_drive {
    sim_image *img = nullptr;
    sim_nand *nand = nullptr;
    sim_nor *nor = nullptr;
    sim_regs *regs = nullptr;
    std::atomic<bool> offline{false};
    std::atomic<bool> gone{false};
    std::atomic<bool> powered{true};
    // power_lock serialises power cuts, power-ons and the hooks; it also
    // guards hooks, cap_threshold and cap_result.
    std::mutex power_lock;
    sim_power_hooks hooks{};
    xt_u32 cap_threshold = 0;
    xt_u32 cap_result = 0;
    // The dump an attach made of what the image's earlier process left
    // buffered when it died with the card powered.
    bool dumped_at_attach = false;
    sim_pf_report attach_report{};
    // life_lock guards the life record and the capacitance in the header.
    std::mutex life_lock;
};

// Saves what the capacitor section holds as a power cut would have, when
// the image's earlier process ended with the card powered (at attach).
void sim_drive_dump_left_buffers(sim_drive *d);

// Recomputes `offline` from `gone` and `powered`.
void sim_drive_update_offline(sim_drive *d);
