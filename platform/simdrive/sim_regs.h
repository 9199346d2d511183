// 32-bit register file of the simulated card. Registers with a meaning to
// the simulator are named below; every other address reads 0 until written
// and then keeps what was written. The file is volatile: a power-on resets
// it to the card's defaults.
#pragma once

#include "qlm_types.h"

typedef struct sim_regs sim_regs;

// ---- addresses the host reads or writes -----------------------------------
#define SIM_REG_PWR_CYCLE_MARK   0x5018u    // power-cycle marker: the loader writes 0x88
#define SIM_REG_PCI_VENDOR       0x80000u
#define SIM_REG_PCI_SUBSYS       0x8002Cu
#define SIM_REG_PCIE_ERR         0x80104u   // bit 19 PCIe CRC error
#define SIM_REG_HW_SCHED         0x8280u    // bits 0-3 cmd scheduling, 4-7 reads per die, 24 single-die erase
#define SIM_REG_DETECT           0x82B4u
#define SIM_REG_PLL_UNLOCK       0x83B0u
#define SIM_REG_INT_COALESCE     0x20110u
#define SIM_REG_QCNT_SEL         0x21200u
#define SIM_REG_QCNT_DATA        0x21204u
#define SIM_REG_ERASE_CREDIT     0x2140Cu
#define SIM_REG_FPGA_VERSION     0x100008u
#define SIM_REG_BOARD_VERSION    0x100018u
#define SIM_REG_TOP_CTRL         0x100034u
#define SIM_REG_PCIE_RX_ERR      0x100040u  // bits 6, 7: write the value back to clear
#define SIM_REG_FEATURES         0x100054u  // read only
#define SIM_REG_BOARD_TYPE       0x10005Cu
#define SIM_REG_TEMPERATURE      0x100400u  // read only: low 16 bits = sensor code
#define SIM_REG_OVERHEAT_A       0x100504u
#define SIM_REG_OVERHEAT_B       0x10054Cu
#define SIM_REG_CARD_ALIVE       0x100E20u  // 0xDEADBEEF when the card does not answer
#define SIM_REG_NAND_CTRL        0x101000u  // bit 31 multi-die erase, 8-9 scrambler off, 1 feature cmd
#define SIM_NAND_CTRL_SCRAMBLER_OFF 0x300u
#define SIM_REG_PROG_JOBS        0x101004u
#define SIM_REG_PF_RECOVER       0x101028u  // bit 0: hardware power-fail flush disabled
#define SIM_REG_FEAT_CMD         0x101060u  // NAND feature command words
#define SIM_REG_FEAT_RESP        0x101068u  // feature response words
#define SIM_REG_FEAT_RESP_CNT    0x10106Cu  // feature response words available
#define SIM_REG_PF_BACKUP_BASE   0x101200u  // pair i: low word 0x101200 + 8i, high word + 4
#define SIM_REG_SEQ_READ         0x101800u
#define SIM_REG_POWER_MODE       0x101844u
#define SIM_REG_LDPC             0x101880u
#define SIM_REG_SUSPEND          0x1018BCu  // bit 0: high-priority read (program suspend)
#define SIM_REG_PLL_UNLOCK2      0x1018F0u
#define SIM_REG_HW_INJECT_BASE   0x101A00u  // control 0x101A00 + 0x10c, address + 4, channel c < 16

#define SIM_PF_BACKUP_ENTRIES 64u
#define SIM_PF_DATA_ENTRIES 62u
// Value of both words of an unarmed backup entry.
#define SIM_PF_UNARMED 0xFFFFFFFFu

// Feature bits the simulated card reports in SIM_REG_FEATURES by default:
// bit 10 (4-byte LBA check), bit 14 (high-priority read: bit 0 of
// SIM_REG_SUSPEND may be set) and bit 15 (NOR backup map, sequential read
// enhance, masked LBA mismatch check).
#define SIM_FEATURE_HP_READ (1u << 14)
#define SIM_DEFAULT_FEATURES ((1u << 10) | SIM_FEATURE_HP_READ | (1u << 15))

// Card identity and sensors the register file reports.
typedef struct sim_regs_config {
    xt_u32 board_type;      // SIM_REG_BOARD_TYPE
    xt_u32 board_version;   // SIM_REG_BOARD_VERSION (at most 6: software capacitor check)
    xt_u32 features;        // SIM_REG_FEATURES
    xt_32 temperature_mc;   // sensor temperature in milli-degrees Celsius
} sim_regs_config;

void sim_regs_default_config(sim_regs_config *cfg);

xt_u32 sim_reg_read(sim_regs *r, xt_u32 addr);
void sim_reg_write(sim_regs *r, xt_u32 addr, xt_u32 value);

// The card's own side of the register file, for test set-ups: sets any
// register as the card would report it, read-only ones included, until the
// next reset.
void sim_regs_poke(sim_regs *r, xt_u32 addr, xt_u32 value);
// Power-on state: every register at the card's default, backup entries unarmed.
void sim_regs_reset(sim_regs *r);

// NAND feature address that opens (value 1) or closes (value 0) a die's
// one-time-programmable area, and the page of block 0 that reads it while
// the area is open.
#define SIM_OTP_FEATURE_ADDR 0x90u
#define SIM_OTP_PAGE 124u
// QLM_TRUE while a feature command has left the OTP area of a die open.
qlm_bool sim_regs_otp_open(sim_regs *r);

// Backup entry i (0..63): its hardware PBA when armed (both words not
// 0xFFFFFFFF). Returns QLM_TRUE when armed.
qlm_bool sim_regs_backup_entry(sim_regs *r, xt_u32 i, xt_u64 *hw_pba);
// Power-fail recover mode (hardware flush disabled).
qlm_bool sim_regs_recover_mode(sim_regs *r);

// Sensor: the temperature register follows this value from now on.
void sim_regs_set_temperature(sim_regs *r, xt_32 milli_celsius);
// Sensor code of a temperature, as the register reports it.
xt_u32 sim_regs_temp_code(xt_32 milli_celsius);
