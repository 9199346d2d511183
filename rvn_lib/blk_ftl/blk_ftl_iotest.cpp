// The block FTL's built-in read benchmark.
#include "blk_ftl_iotest.h"

#include <cstring>

#include "fifo.h"

// Times random and sequential asynchronous reads on drive 0 and issues one hand-built cold read.
// init_iotests must run first: it fills the FIFO of free slots, and a read holds one slot, with
// its buffer and command id, from take_slot until put_slot. The random and sequential loops submit
// until the queue depth is reached, yield, then let poll_slots collect what ended. The thread
// functions wrap the tests and signal their end through is_test_done.
xt_u32 g_test_qd = 512;
xt_u32 g_test_wbs = 4096;
xt_u32 g_test_rbs = 4096;
xt_u32 g_data_length = 4;
xt_u32 g_test_mID1 = 0x1000010;
xt_u8 is_test_done;

namespace {

constexpr xt_u8 kDrive = 0;
constexpr xt_u32 kUnit = 4096;
constexpr xt_u64 kAreaUnit = 256ull * 8 * 1024 * 1024;  // 2 GiB
constexpr xt_u64 kRandomReads = 4194304;
constexpr xt_u64 kGiB = 1ull << 30;
constexpr xt_u32 kColdLbas = 256;
constexpr xt_u64 kColdPba = 0x800000;
constexpr xt_u32 kColdWaitMs = 10000;

// Slots now taken, over both id arrays, so two tests running together share one queue depth.
// take_slot and put_slot change it and the FIFO under one hold of io_test_lock, which keeps taken
// plus free slots equal to IOTEST_SLOTS.
xt_u16 cmd_pending;
qlm_mutex_t io_test_lock;
bool lock_ready;
FIFO slotFifo;
FIFO_TYPE slotFifoArray[IOTEST_SLOTS];
void *testbuf[IOTEST_SLOTS];
// Command id of the read on each slot, IOTEST_CID_IDLE when there is none. The second random test
// has its own array because poll_slots ends whatever it finds in the one it is given: two tests
// polling the same array would count each other's reads.
xt_u16 cid[IOTEST_SLOTS];
xt_u16 cid1[IOTEST_SLOTS];

// Bytes of the tested area: the default g_data_length of 4 gives 4 * 2 GiB = 8 GiB.
xt_u64 area_bytes() { return (xt_u64)g_data_length * kAreaUnit; }

bool take_slot(xt_u32 *slot)
{
    linux_mutex_lock(&io_test_lock);
    FIFO_TYPE s = 0;
    const bool ok = fifo_pull(&slotFifo, &s) != 0;
    if (ok) {
        cmd_pending++;
        *slot = s;
    }
    linux_mutex_unlock(&io_test_lock);
    return ok;
}

void put_slot(xt_u16 *ids, xt_u32 slot)
{
    linux_mutex_lock(&io_test_lock);
    ids[slot] = IOTEST_CID_IDLE;
    cmd_pending--;
    (void)fifo_push(&slotFifo, slot);
    linux_mutex_unlock(&io_test_lock);
}

// Submits one read of `units` 4 KiB units at `offset` on `slot`. The device
// layer names the command through the slot's id; a read that got none was
// not issued (the device layer has no asynchronous memory read) and frees
// the slot again.
bool submit(xt_u16 *ids, xt_u32 slot, xt_u32 offset, xt_u32 units)
{
    // Preset so that an id still idle after the call shows no command was issued; the call's own
    // return value is not used.
    ids[slot] = IOTEST_CID_IDLE;
    (void)rvn_readmem_async(kDrive, g_test_mID1, testbuf[slot], offset, units, nullptr, &ids[slot]);
    if (ids[slot] != IOTEST_CID_IDLE) return true;
    put_slot(ids, slot);
    return false;
}

// Polls every busy slot once; answers the reads that ended and counts the
// failed ones in *errors.
xt_u64 poll_slots(xt_u16 *ids, xt_u64 *errors)
{
    xt_u64 ended = 0;
    for (xt_u32 s = 0; s < IOTEST_SLOTS; s++) {
        if (ids[s] == IOTEST_CID_IDLE) continue;
        xt_u32 len = 0;
        const qlmError st = RVNV_GetRVNCmdStatus(kDrive, ids[s], &len);
        // Status 1 leaves the slot busy for the next poll. Any other status ends the read, so a
        // failed one also returns its slot and counts as completed, and the callers' loops still
        // finish.
        if (st == 1) continue;
        if (st != NO_ERROR) (*errors)++;
        put_slot(ids, s);
        ended++;
    }
    return ended;
}

void unsupported(const char *test)
{
    qlm_printk("%s: the device layer issues no asynchronous memory read; test not run\n", test);
}

// Joins two random numbers so that positions can go beyond 32 bits. An empty area takes the modulo
// by 1, giving position 0 instead of a division by zero.
xt_u64 random_pos() { return ((xt_u64)qlm_random() << 31 | qlm_random()) % (area_bytes() ? area_bytes() : 1); }

// The random tests: `depth` commands outstanding at most, `units` per read.
void random_test(xt_u16 *ids, xt_u32 depth, xt_u32 rbs, bool report_rounds, const char *name)
{
    // A size below 4 KiB still reads one unit: 512 / 4096 is 0 and becomes 1.
    const xt_u32 units = rbs / kUnit ? rbs / kUnit : 1;
    xt_u64 submitted = 0, completed = 0, errors = 0;
    const xt_u64 t0 = qlm_gettimeus();
    // Counts completions, not submissions, so the time covers the last read and a normal end
    // leaves no slot of this test busy.
    while (completed < kRandomReads) {
        while (submitted < kRandomReads && cmd_pending < depth) {
            xt_u32 slot = 0;
            if (!take_slot(&slot)) break;
            if (!submit(ids, slot, iotest_random_offset(random_pos(), area_bytes(), rbs), units)) {
                unsupported(name);
                return;
            }
            submitted++;
        }
        qlm_schedule();
        completed += poll_slots(ids, &errors);
        if (report_rounds)
            qlm_printk("1: pending cmd: %d sub_cmd %d, cmp_cmd %d\n", (int)cmd_pending, (int)submitted, (int)completed);
    }
    // Reads * 1000 / us is thousands of reads per second: 4194304 reads in 2000000 us print 2097K
    // IO/s. An elapsed time of 0 prints 0.
    const xt_u64 us = qlm_gettimeus() - t0;
    qlm_printk("Read is completed with %d errors; Time: %lldus, random read performance: %lldK IO/s\n", (int)errors,
               (long long)us, (long long)(us ? kRandomReads * 1000 / us : 0));
}

void test_read_ran_async()
{
    qlm_printk("start of random read -ASYNC test...read length: %d kB \n", 4);
    random_test(cid, g_test_qd, g_test_rbs, false, "test_read_ran_async");
    qlm_printk("end of random read -ASYNC test.\n");
}

void test_read_ran_async1()
{
    qlm_printk("start of random read -ASYNC test...read length: %d kB \n", 4);
    random_test(cid1, IOTEST_SLOTS, kUnit, true, "test_read_ran_async1");
    qlm_printk("end of random read -ASYNC test.\n");
}

void test_read_seq_async()
{
    const xt_u64 len = area_bytes();
    qlm_printk("start of sequential read -ASYNC test... g_data_length: %d, read_len: %016llx, data length: %lld (MB)\n",
               (int)g_data_length, (unsigned long long)len, (long long)(len >> 20));
    qlm_printk("AAAA, total read data length: %016llx\n", (unsigned long long)len);
    const xt_u32 step = g_test_wbs ? g_test_wbs : kUnit;
    xt_u64 done = 0, ended_bytes = 0, errors = 0, next_gib = kGiB, submitted = 0, completed = 0;
    const xt_u64 t0 = qlm_gettimeus();
    // `done` advances at submission, so the second condition keeps polling until the reads still
    // outstanding have ended.
    while (done < len || completed < submitted) {
        while (done < len && cmd_pending < g_test_qd) {
            xt_u32 slot = 0;
            if (!take_slot(&slot)) break;
            const xt_u32 bytes = (xt_u32)(len - done < step ? len - done : step);
            if (!submit(cid, slot, (xt_u32)(done / kUnit), (bytes + kUnit - 1) / kUnit)) {
                unsupported("test_read_seq_async");
                return;
            }
            done += bytes;
            submitted++;
            if (done >= next_gib) {
                qlm_printk("Read %dGB data, error count %d...\n", (int)(done / kGiB), (int)errors);
                next_gib += kGiB;
            }
        }
        qlm_schedule();
        completed += poll_slots(cid, &errors);
    }
    ended_bytes = done;
    const xt_u64 us = qlm_gettimeus() - t0;
    // Bytes per microsecond equal decimal megabytes per second: 8 GiB in 4000000 us print
    // 2147MB/s.
    qlm_printk("Time: %lldus, seq read performance: %lldMB/s\n", (long long)us,
               (long long)(us ? ended_bytes / us : 0));
    qlm_printk("end of sequetial read -ASYNC test.\n");
}

qlmError cold_read_cb(qlmError, void *, xt_u32)
{
    qlm_printk("%s\n", "cold_read_cb");
    return NO_ERROR;
}

// The cold read's request stays in place until its callback has run (the
// test waits 10 s for it; a later callback still finds it).
blk_ftl_io_ctx cold_io;
blk_ftl_gc_rd_ctx cold_gc_ctx;
// A map entry followed directly by one length byte for each further LBA: 1 + 255 covers the 256
// LBAs of the read. The request gets a pointer to the entry, so this has to outlive the call just
// as the request does.
struct {
    mentry entry;
    xt_u8 len[kColdLbas - 1];
} cold_run;

void test_cold_read(xt_u32 sblock, xt_u32 stream)
{
    std::memset(&cold_io, 0, sizeof(cold_io));
    for (xt_u32 i = 0; i < sizeof(cold_gc_ctx.bitmap); i++) cold_gc_ctx.bitmap[i] = (xt_u8)(i & 1);
    cold_gc_ctx.total_valid_lba = kColdLbas / 2;
    cold_run.entry.data = 0;
    cold_run.entry.pba = kColdPba;
    cold_run.entry.comp_len = 255;
    cold_run.entry.nr_extra_lba = kColdLbas - 1;
    std::memset(cold_run.len, 255, sizeof(cold_run.len));
    cold_io.lba = 0;
    cold_io.stream = stream;
    cold_io.qid = 2;
    cold_io.len = kColdLbas;
    cold_io.sid = (xt_u16)sblock;
    cold_io.cb = cold_read_cb;
    cold_io.context = &cold_io;
    cold_io.gc_rd_ctx = &cold_gc_ctx;
    cold_io.pos_ctx.rvn_devID = kDrive;
    cold_io.pos_ctx.map_entry = reinterpret_cast<rb_mentry *>(&cold_run);
    qlm_printk("***********************\n");
    qlm_printk("start of gc read test... \n");
    qlm_printk("read len: %d\n", (int)cold_io.len);
    // Prints only the answer to the submission; the read's own end shows up as the callback's
    // message.
    qlm_printk("rvn_submit_read status: %d\n", (int)rvn_submit_read(&cold_io));
    qlm_msleep(kColdWaitMs);
    (void)release_iotests();
}

}  // namespace

void set_test_qd(xt_u32 v)
{
    // The slots bound the commands outstanding.
    g_test_qd = v > IOTEST_SLOTS ? IOTEST_SLOTS : v;
    qlm_printk("Set rvn iops test queue depth to %d\n", (int)g_test_qd);
}

void set_test_wbs(xt_u32 v)
{
    g_test_wbs = v;
    qlm_printk("Set rvn iops test write request size to %d\n", (int)v);
}

void set_test_rbs(xt_u32 v)
{
    g_test_rbs = v;
    qlm_printk("Set rvn iops test read request size to %d\n", (int)v);
}

void set_data_length(xt_u32 v)
{
    g_data_length = v;
    qlm_printk("Set rvn iops test data length to %d\n", (int)v);
}

qlmError init_iotests(void)
{
    cmd_pending = 0;
    // The mutex is initialised once, while the FIFO, ids and count are reset on every call.
    // Calling this during a test would hand out slots that are still busy.
    if (!lock_ready) {
        __linux_mutex_init(&io_test_lock);
        lock_ready = true;
    }
    fifo_reset(&slotFifo, slotFifoArray, IOTEST_SLOTS);
    for (xt_u32 s = 0; s < IOTEST_SLOTS; s++) {
        (void)fifo_push(&slotFifo, s);
        cid[s] = cid1[s] = IOTEST_CID_IDLE;
        // Buffers left from an earlier call are kept; after a failed allocation all of them are
        // released.
        if (!testbuf[s]) testbuf[s] = qlm_valloc(kUnit);
        if (!testbuf[s]) {
            (void)release_iotests();
            return ERROR_MALLOC;
        }
        std::memset(testbuf[s], (int)(s & 0xFF), kUnit);
    }
    return NO_ERROR;
}

qlmError release_iotests(void)
{
    qlm_printk("Release source of io_tests\n");
    for (xt_u32 s = 0; s < IOTEST_SLOTS; s++) {
        qlm_vfree(testbuf[s]);
        // Cleared so that the next init_iotests allocates again. The cold read test ends with this
        // release, so another init must come before any random or sequential test.
        testbuf[s] = nullptr;
    }
    // The benchmark only reads: super block g_test_mID1 may hold live data,
    // so it is left to its owner.
    return NO_ERROR;
}

// Adds to is_test_done instead of setting it, as does test_read_thread11: from 0, both ending
// gives 2. The count also rises when the test stopped early as unsupported.
int test_read_thread1(void *)
{
    test_read_ran_async();
    (void)__atomic_fetch_add(&is_test_done, 1, __ATOMIC_SEQ_CST);
    return 0;
}

int test_read_thread11(void *)
{
    test_read_ran_async1();
    (void)__atomic_fetch_add(&is_test_done, 1, __ATOMIC_SEQ_CST);
    return 0;
}

int test_read_thread2(void *)
{
    test_read_seq_async();
    __atomic_store_n(&is_test_done, 1, __ATOMIC_SEQ_CST);
    return 0;
}

int test_read_thread3(void *)
{
    test_cold_read(g_test_mID1, 1);
    __atomic_store_n(&is_test_done, 1, __ATOMIC_SEQ_CST);
    return 0;
}

// Turns a byte position into a 4 KiB unit offset: 10000 gives unit 2. A read that would cross the
// end of the area goes to offset 0 instead; with 4 KiB reads in 8 GiB the last usable unit is
// 2097151.
xt_u32 iotest_random_offset(xt_u64 pos, xt_u64 area, xt_u32 rbs)
{
    return pos + rbs > area ? 0 : (xt_u32)(pos / kUnit);
}

// The next slot to be handed out, left in the FIFO; IOTEST_SLOTS, which is no valid slot, when
// none is free.
xt_u32 iotest_first_slot(void) { return slotFifo.m_cnt ? fifo_peek(&slotFifo) : IOTEST_SLOTS; }
