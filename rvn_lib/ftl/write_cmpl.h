// Test points of the write completion (write_cmpl.cpp); its services are
// declared with the writer's (writer.h).
#pragma once

// Crash points, by stream where a stream is named.
#define CRASH_WRITE_CMPL_USER0 1831               // a user part beyond half the block's pages
#define CRASH_WRITE_CMPL_USER1 1832
#define CRASH_WRITE_CMPL_USER2 1833
#define CRASH_WRITE_CMPL_SYSTEM_FIRST_4K 1834     // the system superblock's first part
#define CRASH_WRITE_CMPL_SYSTEM_PARTIAL_B2N 1835  // a later unit of its first write unit
#define CRASH_WRITE_CMPL_SYSTEM 1836              // a system part beyond half the SLC pages
#define CRASH_WRITE_CMPL_FOOTER3 1837             // the last 4 KiB (footer) of a map log
#define CRASH_WRITE_CMPL_FOOTER4 1838
#define CRASH_WRITE_CMPL_FOOTER5 1839
#define CRASH_WRITE_CMPL_MAPLOG3 1840             // more than 1,000 map-log completions
#define CRASH_WRITE_CMPL_MAPLOG4 1841
#define CRASH_WRITE_CMPL_MAPLOG5 1842

// Assert points.
#define ASSERT_LOC_COMP_WRITE_NEW_1 4195          // an address-carrying part converted
#define ASSERT_LOC_COMP_WRITE_NEW_2 4196          // a garbage-collection part about to be stored
#define ASSERT_LOC_COMP_WRITE_NEW_3 4197          // a placed host write about to be accounted
#define ASSERT_LOC_COMP_DCE_UPDATE_1 4198         // a compressed part about to be accounted
