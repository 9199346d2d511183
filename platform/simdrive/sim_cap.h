// What the capacitor of a simulated card would save if the power went now,
// kept current in the image's capacitor section while the card runs
// (internal to the simulator). A process that dies without cutting the
// power (kill -9) leaves it there, and the next attach of the image saves it
// as the power cut would have. Without a capacitor section (an image in
// memory) every call does nothing.
#pragma once

#include "sim_image.h"

// The card has power: nothing buffered, the backup registers unarmed.
void sim_cap_power_on(sim_image *img);
// The card's buffers are gone (power cut after its dump, orderly close,
// surprise removal): nothing is left to save.
void sim_cap_power_off(sim_image *img);
// The process that had the image last ended while its card had power.
bool sim_cap_live(const sim_image *img);
// Empties every record (data and parity), the card still powered.
void sim_cap_drop_buffers(sim_image *img);

// A die page of a stream buffer that took data: a slot whose bytes follow
// the buffer's (zero at first), or -1 when every slot is taken.
int sim_cap_data_open(sim_image *img, const sim_cap_rec &rec);
xt_u8 *sim_cap_data_page(sim_image *img, int slot);
// The page was programmed: its slot is free.
void sim_cap_data_close(sim_image *img, int slot);
// The partial parity of a stream's open group: `n` die pages (0: none).
void sim_cap_parity(sim_image *img, xt_u32 stream, const sim_cap_rec *recs, xt_u32 n, const xt_u8 *data);
// The host's capacitor threshold.
void sim_cap_threshold(sim_image *img, xt_u32 threshold);

// The saved units in the order the card's collect hook gives them (each
// stream's data pages in program order, then its partial parity), at most
// `max`; their data points into the section.
xt_u32 sim_cap_units(sim_image *img, sim_pf_unit *out, xt_u32 max);
