/*
 * Runs line-oriented register scripts against a drive and prints monitor snapshots from NOR flash.
 * Both rvn_reg_put and print_reg go through run_script, which cuts the text into lines and hands
 * them to run_line one by one. Values read either fill the caller's slots or are gathered into
 * text lines for the console or the register log. print_reg feeds in text generated by build_list,
 * so the built-in dump takes the same parser path as a caller's script. nor_flash_dump stands
 * apart: it opens its own device node, derives the sub-sector from the power event counts and
 * prints the words by name.
 */
#include "reg_script.h"

#include <cstdio>
#include <cstring>

#include "block.h"
#include "log.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"

namespace {

// Script lines up to this length (without their '\n') are parsed on the
// stack.
constexpr size_t REG_LINE_MAX = 255;
// Holds one printed line of sixteen values: fifteen of nine characters and a last one of eight
// make 143, plus the NUL.
constexpr size_t REG_PRINT_LINE = 256;
constexpr xt_u32 REG_VALUES_PER_LINE = 16;

// Where a script's values go when no result buffer is given.
enum class reg_sink { console, reg_log };

// Both sinks add the newline here, so callers pass the text without one.
void emit_line(xt_u8 dev, reg_sink sink, const char *line)
{
    if (sink == reg_sink::reg_log)
        qlm_logprintf(QLM_LOG_REG, "%s\n", line);
    else
        rvn_log(dev, RVN_SYS, PL_WNT, "%s\n", line);
}

// Result of one line that lets the script go on.
constexpr int REG_LINE_NEXT = -1;

// Parses and runs one script line (NUL-terminated, without its '\n'):
// REG_LINE_NEXT to go on, or the script's result.
int run_line(xt_u8 dev, handle h, const char *line, xt_u32 *regmem, xt_u32 *regmem_end, xt_u32 *&slot,
             xt_u32 &nread, char (&out)[REG_PRINT_LINE], size_t &out_len, reg_sink sink)
{
    unsigned addr = 0, value = 0;
    char op = 0;
    // Only whether a name is there matters; its text is not kept.
    char name[2];
    // The write form has to be tried first: "0x10 w 0x5 nm" would also match the read form below,
    // with "0" taken as its name. A normal read line stops after two fields, because its name does
    // not start with "0x". The %1s stores one character and a NUL, which is what name can hold.
    if (sscanf(line, "0x%x %c 0x%x %1s", &addr, &op, &value, name) == 4) {
        if (op != 'w') {
            rvn_log(dev, RVN_SYS, PL_WNT, "%s: bad format: %s\n", "rvn_reg_put", line);
            return REG_PUT_BAD_WRITE;
        }
        qlm_reg_write(h, addr, value);
        return REG_LINE_NEXT;
    }
    if (sscanf(line, "0x%x %c %1s", &addr, &op, name) != 3) {
        rvn_log(dev, RVN_SYS, PL_WNT, "%s: unsupported format: %s\n", "rvn_reg_put", line);
        return REG_PUT_UNSUPPORTED;
    }
    // A write line that lacks its name also ends here: "0x10 w 0x5" fills three of the four fields
    // above, then matches the read form with op w.
    if (op != 'r') {
        rvn_log(dev, RVN_SYS, PL_WNT, "%s: bad format: %s\n", "rvn_reg_put", line);
        return REG_PUT_BAD_READ;
    }
    // The register is read before the slot check, so a read that finds no slot left still reaches
    // the hardware.
    const xt_u32 v = qlm_reg_read(h, addr);
    nread++;
    if (regmem) {
        // No slot left: the value read is dropped and the script ends well.
        if (slot >= regmem_end) return REG_PUT_DONE;
        *slot++ = v;
        return REG_LINE_NEXT;
    }
    // True for reads 16, 32 and so on. That value is printed without a trailing blank and the line
    // is flushed, which is also what keeps out from filling up.
    const bool last = nread % REG_VALUES_PER_LINE == 0;
    out_len += (size_t)snprintf(out + out_len, sizeof(out) - out_len, last ? "%8x" : "%8x ", v);
    if (last) {
        emit_line(dev, sink, out);
        out_len = 0;
        out[0] = '\0';
    }
    return REG_LINE_NEXT;
}

// Checks run from the arguments to the drive: a bad range is refused first, then an empty script
// counts as done even when the drive is not open, and only after that is the controller required.
int run_script(xt_u8 dev, xt_u32 *regmem, xt_u32 *regmem_end, const char *ibuf, const char *ibuf_end,
               reg_sink sink)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ibuf || !ibuf_end || ibuf_end < ibuf) return REG_PUT_UNSUPPORTED;
    // The end is compared before *ibuf is read, so an empty range is not dereferenced.
    if (ibuf == ibuf_end || *ibuf == '\0') return REG_PUT_DONE;
    if (!ccp) return REG_PUT_UNSUPPORTED;
    const handle h = ccp->dev_handle;

    char out[REG_PRINT_LINE] = {};
    size_t out_len = 0;
    xt_u32 nread = 0;
    xt_u32 *slot = regmem;
    // The text ends at its first NUL: a line cut by it has no '\n'.
    const char *nul = static_cast<const char *>(memchr(ibuf, '\0', (size_t)(ibuf_end - ibuf)));
    // An ibuf_end that counts the closing NUL gives the same result as one that points at it.
    const char *text_end = nul ? nul : ibuf_end;
    const char *p = ibuf;
    while (p < text_end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', (size_t)(text_end - p)));
        if (!nl) {
            rvn_log(dev, RVN_SYS, PL_WNT, "%s: corrupted or incomplete input, ibuf %p p1=ibuf_end %p p %p *p %c\n",
                    "rvn_reg_put", (const void *)ibuf, (const void *)ibuf_end, (const void *)p, *p);
            return REG_PUT_INCOMPLETE;
        }
        // The caller's text stays untouched: each line is parsed from a
        // NUL-terminated copy (on the heap for a line longer than usual).
        const size_t n = (size_t)(nl - p);
        char small[REG_LINE_MAX + 1];
        // A line of 255 characters still fits on the stack with its NUL; one of 256 goes to the
        // heap.
        char *line = n < sizeof(small) ? small : static_cast<char *>(qlm_malloc(n + 1));
        if (!line) {
            rvn_log(dev, RVN_SYS, PL_WNT, "%s: unsupported format: line of %zu characters\n", "rvn_reg_put", n);
            return REG_PUT_UNSUPPORTED;
        }
        // A blank line gives an empty copy that matches neither form, so it ends the script with
        // REG_PUT_UNSUPPORTED.
        memcpy(line, p, n);
        line[n] = '\0';
        const int rc = run_line(dev, h, line, regmem, regmem_end, slot, nread, out, out_len, sink);
        // The heap copy is released before the result is looked at, so a failing line does not
        // leak it.
        if (line != small) qlm_mfree(line);
        if (rc != REG_LINE_NEXT) return rc;
        p = nl + 1;
    }
    // A non-zero out_len means 1 to 15 values are waiting, since a full line resets it to 0. Each
    // of them ended in a blank: three values take 27 characters and out[26] is the blank removed
    // here.
    if (!regmem && out_len) {
        out[out_len - 1] = '\0';  // the trailing blank
        emit_line(dev, sink, out);
    }
    return REG_PUT_DONE;
}

// ---- the built-in register list -----------------------------------------

struct reg_text {
    char *buf;
    // Characters written so far, without the NUL; the next append starts on that NUL.
    size_t len;
    size_t cap;
};

// Appends one line in the read form that run_line accepts. snprintf returns the length it wanted
// rather than what fitted, so these helpers depend on the whole list staying below cap; past it,
// cap - len would wrap around.
void put_read(reg_text &t, xt_u32 addr, const char *name)
{
    t.len += (size_t)snprintf(t.buf + t.len, t.cap - t.len, "0x%x r %s\n", addr, name);
}

void put_read_idx(reg_text &t, xt_u32 addr, const char *name, xt_u32 k)
{
    t.len += (size_t)snprintf(t.buf + t.len, t.cap - t.len, "0x%x r %s_%u\n", addr, name, k);
}

// Indexed read: the index goes to the select register, the value comes from
// the data register.
void put_indexed(reg_text &t, xt_u32 sel, xt_u32 data, const char *name, xt_u32 idx)
{
    // Two script lines per index, select first. Index 5 of the first monitor range becomes "0x8300
    // w 0x5 monitor_sig_out_sel" and then "0x8304 r monitor_sig_out". Only the second one yields a
    // value.
    t.len += (size_t)snprintf(t.buf + t.len, t.cap - t.len, "0x%x w 0x%x %s_sel\n0x%x r %s\n", sel, idx, name, data,
                              name);
}

// Both ends are included, so 0 to 0x200 gives 513 reads. last must stay below 0xFFFFFFFF or the
// loop would not end.
void put_indexed_range(reg_text &t, xt_u32 sel, xt_u32 data, const char *name, xt_u32 first, xt_u32 last)
{
    for (xt_u32 i = first; i <= last; i++) put_indexed(t, sel, data, name, i);
}

// `count` indices spread evenly from 0 to `last`, both ends included.
void put_indexed_spread(reg_text &t, xt_u32 sel, xt_u32 data, const char *name, xt_u32 count, xt_u32 last)
{
    // count must be at least 2, as count - 1 is the divisor. With 1098 indices up to 0xf5f (3935),
    // i = 1 gives 3, i = 2 gives 7 and i = 1097 gives exactly 3935. The product is taken in 64
    // bits so that it cannot overflow.
    for (xt_u32 i = 0; i < count; i++) put_indexed(t, sel, data, name, (xt_u32)((xt_u64)i * last / (count - 1)));
}

// Registers lie four bytes apart: entry 3 of the block at 0x20000 is read at 0x2000c as
// fsm_state_3.
void put_block(reg_text &t, xt_u32 first, xt_u32 count, const char *name)
{
    for (xt_u32 i = 0; i < count; i++) put_read_idx(t, first + 4 * i, name, i);
}

struct named_reg {
    xt_u32 addr;
    const char *name;
};

// The array length is deduced, so a table can grow without a count to keep in step.
template <size_t N> void put_list(reg_text &t, const named_reg (&regs)[N])
{
    for (const named_reg &r : regs) put_read(t, r.addr, r.name);
}

// The order here is part of the output. run_script logs bare values without names, so a value is
// matched to its register by its position in this list; adding, removing or moving a read shifts
// the values after it.
void build_list(reg_text &t)
{
    static const named_reg pcie[] = {{0x8018, "pcie_link_status"}, {0x801c, "misc_ctl"},
                                     {0x802c, "pcie_port_status"}, {0x8030, "crc_ctl"},
                                     {0x8034, "crc_status"}};
    put_list(t, pcie);
    static const xt_u32 mon_ranges[][2] = {{0x0, 0x1c},    {0x40, 0x50},   {0x80, 0x9f},   {0x100, 0x114},
                                           {0x120, 0x124}, {0x130, 0x134}, {0x140, 0x144}, {0x200, 0x204}};
    for (const auto &r : mon_ranges) put_indexed_range(t, 0x8300, 0x8304, "monitor_sig_out", r[0], r[1]);
    static const named_reg err[] = {{0xffa0, "fis_intr_status"},          {0xffa4, "fis_intr_mask"},
                                    {0xffb0, "mem_ecc_cor_err_status"},   {0xffb4, "mem_ecc_cor_err_mask"},
                                    {0xffc0, "mem_ecc_uncor_err_status"}, {0xffc4, "mem_ecc_uncor_err_mask"},
                                    {0xffd0, "fis_error_status"},         {0xffd4, "fis_error_mask"}};
    put_list(t, err);
    // These four ranges share the select register 0x10000 and differ in their data register, so
    // the index is written again before each value.
    put_indexed_range(t, 0x10000, 0x10100, "nvme_cmd_mem", 0, 0x200);
    put_indexed_range(t, 0x10000, 0x10700, "nvme_cmdst_mem", 0, 0x200);
    put_indexed_range(t, 0x10000, 0x10900, "flash_opt_mem", 0, 0x200);
    put_indexed_range(t, 0x10000, 0x10f00, "haddr_mem", 0, 0x100);
    put_block(t, 0x20000, 8, "fsm_state");
    static const named_reg fe[] = {
        {0x20100, "fis_intf_status"}, {0x20104, "msg_tx_cnt"},      {0x20108, "msg_rx_cnt"},
        {0x20114, "nvme_cmd_cnt"},    {0x20118, "nvme_cpl_cnt"},    {0x2011c, "nvme_intr_cnt"},
        {0x20120, "nvme_cpl_sent_cnt"}, {0x21000, "pack_data_debug"}, {0x21004, "pack_data_log_1"},
        {0x21008, "pack_data_log_2"}, {0x2100c, "depack_debug"},    {0x21010, "rdma_debug"},
        {0x21014, "pcie_debug"},      {0x21018, "msg_comp_log"},    {0x21020, "msg_decomp_log"}};
    put_list(t, fe);
    put_block(t, 0x21400, 128, "nvme_hw_qsize");
    static const named_reg chip[] = {
        {0x100008, "rev_id"},        {0x100010, "rst_ctl"},          {0x100014, "rst_status"},
        {0x10001c, "clk_status"},    {0x100040, "intr_status"},      {0x100044, "intr_mask"},
        {0x10005c, "board_type"},    {0x100070, "chip_misc_ctl"},    {0x100088, "top_fsm_state_0"},
        {0x100090, "pio_status"},    {0x100094, "pio_log"},          {0x1000a0, "rst_status_sticky"},
        {0x100150, "smon_status"}};
    put_list(t, chip);
    put_block(t, 0x100400, 256, "smon_reg");
    // 0x100088 is the select register here, and the list above has already read it as
    // top_fsm_state_0 before this range writes indices to it.
    put_indexed_range(t, 0x100088, 0x100d4c, "fmem_acc_io", 0, 0x5ff);
    static const named_reg mem[] = {{0x100e20, "power_debounce_ctrl"}, {0x100e24, "power_debounce_status"}};
    put_list(t, mem);
    static const named_reg be[] = {{0x101000, "p1_control"},         {0x101004, "p1_ext_control"},
                                   {0x101008, "bmgr_control_0"},     {0x10100c, "bmgr_control_1"},
                                   {0x101024, "rvn_pwrfail_abort_ctrl"}, {0x101028, "pwrfail_abort_ctrl"}};
    put_list(t, be);
    put_indexed_spread(t, 0x101080, 0x101084, "monitor_sig_out", 1098, 0xf5f);
    put_indexed_range(t, 0x101088, 0x10108c, "cs_mem_io", 0, 0x7ff);
    put_block(t, 0x101200, 128, "pwrfail_rsvd_pba");
    put_read(t, 0x101400, "nvm_ctrl");
    put_block(t, 0x101404, 4, "nvm_rsvd_pba");
    static const named_reg wr[] = {{0x11003c, "intr_status"},          {0x110040, "intr_mask"},
                                   {0x11004c, "wr_cor_intr_status"},   {0x110050, "wr_cor_intr_mask"},
                                   {0x11005c, "wr_uncor_intr_status"}, {0x110060, "wr_uncor_intr_mask"}};
    put_list(t, wr);
    static const named_reg fce[] = {{0x101800, "fce_control_0"}, {0x101804, "fce_control_1"}};
    put_list(t, fce);
    put_indexed_spread(t, 0x101810, 0x101814, "monitor_sig_out", 466, 0x840);
    put_read(t, 0x101820, "ndphy_control_0");
    put_block(t, 0x101844, 4, "rs_timer_control");
    put_read(t, 0x101880, "ecc_control_0");
    put_block(t, 0x1018b0, 3, "rs_timeout_control");
    static const named_reg fce2[] = {{0x1018bc, "susp_control"}, {0x1018c0, "susp_rstimer"},
                                     {0x1018c4, "susp_time_out"}, {0x101900, "fce_status_0"},
                                     {0x101930, "erase_page_thr"}, {0x101984, "fce_intr_mask"}};
    put_list(t, fce2);
    static const named_reg aes[] = {{0x1000014, "mon_1"}, {0x1000028, "mon_6"}, {0x1000054, "mon_17"}};
    put_list(t, aes);
    // One select register serves three data registers. The first two ranges give 44 values each,
    // the third stops at 0x1c and gives 29.
    put_indexed_range(t, 0x1000078, 0x1000080, "aes2p1_cmd_cnt", 0, 0x2b);
    put_indexed_range(t, 0x1000078, 0x1000084, "p12aes_completion_cnt", 0, 0x2b);
    put_indexed_range(t, 0x1000078, 0x1000088, "aes2fis_completion_cnt", 0, 0x1c);
    static const named_reg aes2[] = {{0x1000100, "sem_status"},      {0x1000104, "cmd_fifo_status"},
                                     {0x1000108, "log_fifo_status"}, {0x1000130, "intr_status"},
                                     {0x1000134, "intr_mask"}};
    put_list(t, aes2);
}

// ---- NOR monitor records ---------------------------------------------------

constexpr xt_u32 NOR_MON_WORDS = NOR_MON_CHUNK_BYTES / 4;
constexpr xt_u32 NOR_MON_CHUNKS = NOR_MON_RECORD_BYTES / NOR_MON_CHUNK_BYTES;
constexpr xt_u32 NOR_MON_DUMMY_FROM = 7;  // chunk 3: words 7 to 15 carry nothing

// The null names must begin exactly at NOR_MON_DUMMY_FROM of the last chunk: nor_flash_dump skips
// the name from that word on and passes the others to %s.
const char *const nor_mon_names[NOR_MON_CHUNKS][NOR_MON_WORDS] = {
    {"signature", "fce_status_0", "stream_0_wr_cmd", "stream_1_wr_cmd", "stream_2_wr_cmd", "stream_3_wr_cmd",
     "stream_4_wr_cmd", "stream_5_wr_cmd", "stream_6_wr_cmd", "stream_7_wr_cmd", "stream_0_wr_cpl",
     "stream_1_wr_cpl", "stream_2_wr_cpl", "stream_3_wr_cpl", "stream_4_wr_cpl", "stream_5_wr_cpl"},
    {"signature", "stream_6_wr_cpl", "stream_7_wr_cpl", "mon_aes_0x58", "mon_aes_0x60", "mon_aes_0x64",
     "mon_aes_0x70", "mon_aes_0x74", "mon_aes_0x7c", "mon_aes_0x80", "mon_aes_0x84", "mon_aes_0x88",
     "mon_aes_0x8c", "p1_mon_c40", "p1_mon_c50", "p1_mon_c60"},
    {"signature", "p1_mon_c70", "p1_mon_fe_bra_0", "p1_mon_dst_cnt_3", "monitor_sig_out", "monitor_sig_out",
     "p1_mon_wcomp_0", "p1_mon_wcomp_4", "p1_mon_wcomp_7", "p1_mon_wcomp_a", "p1_mon_rvn_fdma_480",
     "p1_mon_rvn_fdma_481", "p1_mon_rvn_bdma_486", "p1_mon_rvn_bdma_487", "p1_mon_rvn_sch_488",
     "p1_mon_rvn_sch_489"},
    {"signature", "p1_mon_rvn_b2n_tbl_48a", "p1_mon_fce_cmd_if_4c0", "p1_mon_fce_cmd_if_4c3",
     "p1_mon_rvn_b2n_if_4f0", "p1_mon_rvn_b2n_if_4f7", "p1_mon_rvn_b2n_if_4fc", nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A negative result keeps its bits in the unsigned return, so -5 comes back as 0xFFFFFFFB and the
// caller has to cast it to see the sign.
xt_u32 close_node(xt_u8 dev, handle h, const char *dev_name)
{
    const int rc = qlm_device_close(h);
    if (rc < 0) {
        rvn_log(dev, RVN_INIT, PL_ACT, "Can't close %s\n", dev_name);
        return (xt_u32)rc;
    }
    return 0;
}

}  // namespace

int rvn_reg_put(xt_u8 dev, xt_u32 *regmem, xt_u32 *regmem_end, const char *ibuf, const char *ibuf_end)
{
    return run_script(dev, regmem, regmem_end, ibuf, ibuf_end, reg_sink::console);
}

char *reg_dump_list(size_t *len)
{
    // The list is about 394,000 characters; the bound leaves room for the
    // longest line of every operation.
    constexpr size_t cap = 512 * 1024;
    reg_text t{static_cast<char *>(qlm_vmalloc(cap)), 0, cap};
    if (!t.buf) return nullptr;
    build_list(t);
    if (len) *len = t.len;
    return t.buf;
}

// The log is opened before anything is written and closed at the end. If the list cannot be
// allocated, the log still gets its start and end lines.
void print_reg(xt_u8 dev)
{
    if (qlm_initlog(QLM_LOG_REG) != 0) {
        rvn_log(dev, RVN_SYS, PL_WNT, "%s: Cannot open %s\n", __func__, "register log");
        return;
    }
    qlm_logprintf(QLM_LOG_REG, "Start dumping qlmdriver registers, devid %u software version %s\n", (unsigned)dev,
                  qlm_sw_version_str);
    size_t len = 0;
    char *list = reg_dump_list(&len);
    if (list) {
        // A null regmem selects the logging mode, and the end pointer excludes the NUL because len
        // does not count it.
        const int rc = run_script(dev, nullptr, nullptr, list, list + len, reg_sink::reg_log);
        if (rc) rvn_log(dev, RVN_SYS, PL_LOG, "%s: rvn_reg_put() returns %u\n", __func__, (unsigned)rc);
        qlm_vfree(list);
    }
    qlm_logprintf(QLM_LOG_REG, "End of qlmdriver registers\n");
    qlm_flushlog(QLM_LOG_REG);
    qlm_closelog(QLM_LOG_REG);
}

xt_u32 nor_flash_dump(rvn_controller *ccp, xt_u32 num, const char *dev_name)
{
    if (!ccp || !dev_name) return 0;
    const xt_u8 dev = ccp->rvn_devID;
    xt_32 events = 0;
    if (ccp->blk_ctrl) events = (xt_32)ccp->blk_ctrl->block_manager.pf_cnt + ccp->blk_ctrl->block_manager.gsd_cnt;
    // Without a power event no snapshot was stored; the sub-sector number
    // would point past the monitor area.
    if (events == 0) return 0;
    // The sub-sectors are used as a ring: event 1 maps to 0, event 16 to 15 and event 17 to 0
    // again. For 15 the start address is 0x07FEF000.
    const xt_32 s = (xt_u8)((events - 1) % (xt_32)NOR_MON_SUBSECTORS);
    const xt_u32 start = NOR_MON_BASE + (xt_u32)s * NOR_MON_SUBSECTOR_BYTES;
    // At most sixteen records fit in a sub-sector, so a larger num cannot run into the next one.
    if (num > NOR_MON_SUBSECTOR_BYTES / NOR_MON_RECORD_BYTES) num = NOR_MON_SUBSECTOR_BYTES / NOR_MON_RECORD_BYTES;

    handle h{};
    const int orc = qlm_device_open(dev_name, &h);
    if (orc < 0) {
        rvn_log(dev, RVN_INIT, PL_ACT, "Can't open %s\n", dev_name);
        return (xt_u32)orc;
    }
    // The node is open by now, so this path has to close it. The SPI failure is only logged; the
    // result is that of the close.
    if (qlm_spi_init_read_only(h) != 0) {
        rvn_log(dev, RVN_INIT, PL_ACT, "eor: qlm_spi_init_read_only flled. \n");
        return close_node(dev, h, dev_name);
    }
    for (xt_u32 i = 0; i < num; i++) {
        const xt_u32 rec = start + NOR_MON_RECORD_BYTES * i;
        for (xt_u32 c = 0; c < NOR_MON_CHUNKS; c++) {
            // Record 1, chunk 2 lies 0x180 bytes after start.
            const xt_u32 addr = rec + NOR_MON_CHUNK_BYTES * c;
            xt_u32 w[NOR_MON_WORDS];
            if (c == 0)
                rvn_log(dev, RVN_INIT, PL_ACT, "read NOR addr: 0x%x sub_sector_num %d\n", addr, s);
            else
                rvn_log(dev, RVN_INIT, PL_ACT, "read NOR addr: 0x%x \n", addr);
            // A chunk that cannot be read is printed as all ones, which keeps the layout and lets
            // the dump go on.
            if (qlm_nor_flash_read(h, addr, sizeof(w), w) != 0) memset(w, 0xFF, sizeof(w));
            for (xt_u32 k = 0; k < NOR_MON_WORDS; k++) {
                const char *name = nor_mon_names[c][k];
                if (c == NOR_MON_CHUNKS - 1 && k >= NOR_MON_DUMMY_FROM)
                    rvn_log(dev, RVN_INIT, PL_ACT, "DUMMY = 0x%x\n", w[k]);
                else
                    rvn_log(dev, RVN_INIT, PL_ACT, "%s = 0x%x \n", name, w[k]);
            }
        }
    }
    // The SPI exit works on the open handle, so it comes before the close.
    qlm_spi_exit(h);
    return close_node(dev, h, dev_name);
}
