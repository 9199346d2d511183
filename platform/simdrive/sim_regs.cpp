// Register file of the simulated card.
#include "sim_regs.h"

#include <mutex>
#include <set>
#include <unordered_map>

#include "sim_parts.h"

// Keeps a map from register address to 32-bit value and adds special handling for a few addresses.
// Host accesses go through sim_reg_read and sim_reg_write, which honour the offline flag; the poke
// and query functions ignore it. The functions that read or change the state take the lock, and
// helpers ending in _locked expect it to be held already. Once sim_regs_keep has supplied memory,
// changes to the backup entries and the recover register are copied there too, so they can outlast
// this object.
struct sim_regs {
    // lock guards vals, cfg, feat_words and resp_cnt.
    std::mutex lock;
    std::unordered_map<xt_u32, xt_u32> vals;
    sim_regs_config cfg{};
    xt_u32 feat_words = 0;   // command words written since the last complete feature command
    xt_u32 feat_cmd[3] = {}; // the words of the feature command being written
    xt_u32 resp_cnt = 0;     // response words not yet read
    std::set<xt_u32> otp_open;   // die codes whose OTP area a feature command opened
    // Borrowed from the caller of sim_regs_create, so it must outlive this object.
    const std::atomic<bool> *offline = nullptr;
    // Where the backup entries and the recover mode are kept for a power
    // loss the process does not outlive (null: nowhere).
    xt_u32 (*keep_backup)[2] = nullptr;
    xt_u32 *keep_recover = nullptr;
};

namespace {

// Words a NAND feature command takes, and response words it produces.
constexpr xt_u32 kFeatCmdWords = 3;
constexpr xt_u32 kFeatRespWords = 3;
constexpr xt_u32 kPcieRxErrBits = 0xC0;

// Without a flag the card counts as online. The flag is loaded afresh on each call, so a change
// takes effect at the next host access.
bool offline(const sim_regs *r) { return r->offline && r->offline->load(std::memory_order_acquire); }

// Copies only the recover register and the aligned backup words. keep_recover is used whenever
// keep_backup is set, so the two must be given together.
void keep_locked(sim_regs *r, xt_u32 addr, xt_u32 value) {
    if (!r->keep_backup) return;
    if (addr == SIM_REG_PF_RECOVER) {
        *r->keep_recover = value;
    } else if (addr >= SIM_REG_PF_BACKUP_BASE && addr < SIM_REG_PF_BACKUP_BASE + 8 * SIM_PF_BACKUP_ENTRIES &&
               addr % 4 == 0) {
        // Address 0x10120C is offset 12, word 3, which lands in entry 1, high word.
        const xt_u32 w = (addr - SIM_REG_PF_BACKUP_BASE) / 4;
        r->keep_backup[w / 2][w % 2] = value;
    }
}

// cfg is left alone, so a temperature set earlier survives the reset.
void reset_locked(sim_regs *r) {
    r->vals.clear();
    r->feat_words = 0;
    r->resp_cnt = 0;
    r->otp_open.clear();
    r->vals[SIM_REG_BOARD_TYPE] = r->cfg.board_type;
    r->vals[SIM_REG_BOARD_VERSION] = r->cfg.board_version;
    r->vals[SIM_REG_FEATURES] = r->cfg.features;
    r->vals[SIM_REG_FPGA_VERSION] = 0x10001;
    // Unarmed is all ones, while an address missing from the map reads 0. Without these stores a
    // fresh entry would look armed with PBA 0.
    for (xt_u32 i = 0; i < SIM_PF_BACKUP_ENTRIES; ++i) {
        r->vals[SIM_REG_PF_BACKUP_BASE + 8 * i] = SIM_PF_UNARMED;
        r->vals[SIM_REG_PF_BACKUP_BASE + 8 * i + 4] = SIM_PF_UNARMED;
        if (r->keep_backup) r->keep_backup[i][0] = r->keep_backup[i][1] = SIM_PF_UNARMED;
    }
    if (r->keep_recover) *r->keep_recover = 0;
}

bool read_only(xt_u32 addr) {
    return addr == SIM_REG_FEATURES || addr == SIM_REG_BOARD_TYPE || addr == SIM_REG_BOARD_VERSION ||
           addr == SIM_REG_TEMPERATURE || addr == SIM_REG_FEAT_RESP || addr == SIM_REG_FEAT_RESP_CNT ||
           addr == SIM_REG_CARD_ALIVE || addr == SIM_REG_FPGA_VERSION;
}

}  // namespace

void sim_regs_default_config(sim_regs_config *cfg) {
    if (!cfg) return;
    cfg->board_type = 0;
    cfg->board_version = 1;
    cfg->features = SIM_DEFAULT_FEATURES;
    cfg->temperature_mc = 40000;
}

xt_u32 sim_regs_temp_code(xt_32 mc) {
    // Sensor code a: temperature (1/1024 degC) = a x 501 / 64 - 284,672.
    const xt_64 scaled = static_cast<xt_64>(mc) * 1024 / 1000;
    // Adding 500 before dividing by 501 rounds up. For 40000 milli-degrees, scaled is 40960 and
    // the code becomes 41598.
    xt_64 a = ((scaled + 284672) * 64 + 500) / 501;
    // The code has 16 bits, so temperatures outside roughly -278 to 223 degrees Celsius are pinned
    // to the ends.
    if (a < 0) a = 0;
    if (a > 0xFFFF) a = 0xFFFF;
    return static_cast<xt_u32>(a);
}

sim_regs *sim_regs_create(const sim_regs_config *cfg, const std::atomic<bool> *off) {
    auto r = new sim_regs;
    if (cfg) {
        r->cfg = *cfg;
    } else {
        sim_regs_default_config(&r->cfg);
    }
    r->offline = off;
    std::lock_guard<std::mutex> g(r->lock);
    reset_locked(r);
    return r;
}

void sim_regs_destroy(sim_regs *r) { delete r; }

void sim_regs_reset(sim_regs *r) {
    std::lock_guard<std::mutex> g(r->lock);
    reset_locked(r);
}

// The present values are copied at once, so the memory matches the registers from the start. A
// null backup ends the copying; otherwise recover must not be null.
void sim_regs_keep(sim_regs *r, xt_u32 (*backup)[2], xt_u32 *recover) {
    std::lock_guard<std::mutex> g(r->lock);
    r->keep_backup = backup;
    r->keep_recover = recover;
    if (!backup) return;
    for (xt_u32 i = 0; i < SIM_PF_BACKUP_ENTRIES; ++i)
        for (xt_u32 w = 0; w < 2; ++w) backup[i][w] = r->vals[SIM_REG_PF_BACKUP_BASE + 8 * i + 4 * w];
    auto it = r->vals.find(SIM_REG_PF_RECOVER);
    *recover = it == r->vals.end() ? 0 : it->second;
}

xt_u32 sim_reg_read(sim_regs *r, xt_u32 addr) {
    // All ones is also what a host sees when a PCIe device no longer answers.
    if (!r || offline(r)) return 0xFFFFFFFFu;
    std::lock_guard<std::mutex> g(r->lock);
    switch (addr) {
    case SIM_REG_TEMPERATURE: return sim_regs_temp_code(r->cfg.temperature_mc);
    case SIM_REG_FEAT_RESP_CNT: return r->resp_cnt;
    case SIM_REG_FEAT_RESP:
        // Each read uses up one response word and stops at zero. The words themselves read as 0.
        if (r->resp_cnt) --r->resp_cnt;
        return 0;
    default: break;
    }
    auto it = r->vals.find(addr);
    return it == r->vals.end() ? 0 : it->second;
}

void sim_reg_write(sim_regs *r, xt_u32 addr, xt_u32 value) {
    if (!r || offline(r)) return;
    std::lock_guard<std::mutex> g(r->lock);
    if (addr == SIM_REG_FEAT_CMD) {
        // Every complete feature command leaves its response words to read.
        // Words: set-feature opcode, value x 256, die code << 16 | feature
        // address << 24.
        r->feat_cmd[r->feat_words] = value;
        // Wrapping at three keeps feat_words a valid index into feat_cmd.
        if (++r->feat_words == kFeatCmdWords) {
            r->feat_words = 0;
            r->resp_cnt += kFeatRespWords;
            // A third word of 0x90020000 means feature 0x90 on die 2; a second word of 0x100
            // (value 1) then opens that die, and 0 closes it.
            if ((r->feat_cmd[2] >> 24) == SIM_OTP_FEATURE_ADDR) {
                const xt_u32 die = (r->feat_cmd[2] >> 16) & 0xFF;
                if ((r->feat_cmd[1] >> 8) & 0xFF)
                    r->otp_open.insert(die);
                else
                    r->otp_open.erase(die);
            }
        }
        r->vals[addr] = value;
        return;
    }
    if (addr == SIM_REG_PCIE_RX_ERR) {
        // Ones written clear bits: writing 0x40 over 0xC0 leaves 0x80. Bits outside the mask are
        // unaffected.
        r->vals[addr] &= ~(value & kPcieRxErrBits);
        return;
    }
    if (read_only(addr)) return;
    r->vals[addr] = value;
    keep_locked(r, addr, value);
}

// Stores the value directly, without the offline test, the read-only list or the feature command
// sequence.
void sim_regs_poke(sim_regs *r, xt_u32 addr, xt_u32 value)
{
    if (!r)
        return;
    std::lock_guard<std::mutex> g(r->lock);
    r->vals[addr] = value;
    keep_locked(r, addr, value);
}

qlm_bool sim_regs_otp_open(sim_regs *r) {
    if (!r) return QLM_FALSE;
    std::lock_guard<std::mutex> g(r->lock);
    return r->otp_open.empty() ? QLM_FALSE : QLM_TRUE;
}

qlm_bool sim_regs_backup_entry(sim_regs *r, xt_u32 i, xt_u64 *hw_pba) {
    if (!r || i >= SIM_PF_BACKUP_ENTRIES) return QLM_FALSE;
    std::lock_guard<std::mutex> g(r->lock);
    const xt_u32 lo = r->vals[SIM_REG_PF_BACKUP_BASE + 8 * i];
    const xt_u32 hi = r->vals[SIM_REG_PF_BACKUP_BASE + 8 * i + 4];
    // One word differing from the unarmed value is enough to count as armed. hw_pba is not touched
    // for an unarmed entry.
    if (lo == SIM_PF_UNARMED && hi == SIM_PF_UNARMED) return QLM_FALSE;
    if (hw_pba) *hw_pba = (static_cast<xt_u64>(hi) << 32) | lo;
    return QLM_TRUE;
}

qlm_bool sim_regs_recover_mode(sim_regs *r) {
    if (!r) return QLM_FALSE;
    std::lock_guard<std::mutex> g(r->lock);
    auto it = r->vals.find(SIM_REG_PF_RECOVER);
    return (it != r->vals.end() && (it->second & 1u)) ? QLM_TRUE : QLM_FALSE;
}

void sim_regs_set_temperature(sim_regs *r, xt_32 mc) {
    if (!r) return;
    std::lock_guard<std::mutex> g(r->lock);
    r->cfg.temperature_mc = mc;
}
