// Performance pictures of a drive for the driver's support tools: interval
// latency statistics of the host queues, the card's command counters, the
// buffer-to-NAND timing, write-latency histograms per stream and the
// log-print disturbance test.
#pragma once

#include "qlm_types.h"

struct diag_manager;

// Histogram of one stream: 100 bins of 128 us, the last one open-ended.
#define LAT_HIST_BINS 100
#define LAT_HIST_BIN_US 128
#define LAT_HIST_STREAMS 8

void rvn_perf_stat(xt_u8 dev_ID);
void rvn_perf_debug(xt_u8 dev);
void rvn_dump_b2n_time_stat(xt_u8 dev);
void cmd_latency_hist(struct diag_manager *diag, xt_u32 stream, xt_u64 lat_time_us);
void print_cmd_hist(struct diag_manager *diag, xt_u32 stream);
void rvn_dump_w_lat_hist(xt_u8 dev, xt_u32 stream);
xt_u8 rvn_vu_inject_log_print(xt_u8 dev, xt_u32 enable_flag, xt_u32 gap_us);
void vu_log_print(struct diag_manager *diag, xt_u64 sleep_gap_us);
