/*
 * Answers numbered queries for identity, health, wear, throughput and sensor values of one card,
 * and saves or restores the counters behind them. A query enters at rvn_get_feature, passes the
 * dispatcher for values any card can give, then, on a card that is neither goldimg nor comp_only,
 * the one that needs the block manager. Small getters copy each result into the caller's buffer.
 * Sensors are read by two polled I2C state machines that advance one step per call and keep their
 * position in a caller-owned record. Reset and restore change the shared counters under the
 * scheduler mutex, where there is a scheduler, and request a checkpoint afterwards.
 */
#include "feature.h"

#include <cstring>

#include "block.h"
#include "checkpoint.h"
#include "flashmanager.h"
#include "grown_bad.h"
#include "health.h"
#include "health_mode.h"
#include "log.h"
#include "pf_protection.h"
#include "qlm_linux_funcs.h"
#include "rvn_controller.h"
#include "scheduler.h"
#include "scheduler_standins.h"
#include "system_state.h"
#include "thermal.h"
#include "writer.h"

namespace {

// Card registers read for the features.
constexpr xt_u32 REG_PCI_VENDOR = 0x80000;
constexpr xt_u32 REG_PCI_SUBSYS = 0x8002C;
constexpr xt_u32 REG_FPGA_VERSION = 0x100008;
constexpr xt_u32 REG_TOP_CTRL = 0x100034;
constexpr xt_u32 REG_CHIP_MISC = 0x100070;
constexpr xt_u32 REG_TEMPERATURE = 0x100400;
constexpr xt_u32 REG_SEU_STATUS = 0x1000108;
constexpr xt_u32 REG_SEU_DATA = 0x1000110;
// I2C controller.
constexpr xt_u32 REG_I2C_RESET = 0x100010;
constexpr xt_u32 REG_I2C_CMD = 0x100124;
constexpr xt_u32 REG_I2C_ADDR = 0x10012C;
constexpr xt_u32 REG_I2C_STATUS = 0x100130;
constexpr xt_u32 REG_I2C_DATA = 0x100134;
// Polls that may fail in a row before either state machine gives up; the 30th failure triggers the
// recovery. A poll happens once per call, so the real time limit depends on how often the caller
// calls.
constexpr xt_u32 I2C_ACK_TRIES = 30;

// Program/erase life of the endurance figure, and what a system or retired
// superblock counts as.
constexpr xt_u32 ENDURANCE_LIFE = 5475;
// A sensor selector holds the device address in its high byte and the register in its low byte:
// 0x928 is device 0x09, register 0x28.
constexpr xt_u32 SENSOR_CURRENT = 0x928;
// Power factor used when the thermal controller has none for the board.
constexpr xt_u32 DEFAULT_POWER_FACTOR = 600;

// States of read_sensor_scaled. A zeroed record starts at I2C_IDLE, which goes straight to a read;
// the init states are entered through I2C_SOFT_RST.
enum { I2C_IDLE, I2C_SOFT_RST, I2C_INIT, I2C_INIT_ACK_WAIT, I2C_INIT_ACKED, I2C_RD_CMD, I2C_RD_DATA_ACK_WAIT,
       I2C_RD_DATA_ACKED };

// Copies byte by byte because out may sit at any offset in the caller's page, where a plain 32-bit
// store could be misaligned.
void put32(void *out, xt_u32 v) { memcpy(out, &v, 4); }
// Copies the whole constant, including whatever ends the array, so out needs room for
// sizeof(RVN_FEAT_NOT_AVAILABLE) and not just for one number.
void put_not_available(void *out) { memcpy(out, RVN_FEAT_NOT_AVAILABLE, sizeof(RVN_FEAT_NOT_AVAILABLE)); }

// Sums one per-CPU counter over the CPUs that are online during the walk. The counters may keep
// moving meanwhile, so the result is no exact snapshot.
xt_u64 percpu_sum(xt_u64 *pcp)
{
    // A counter that was not allocated reads as zero, which lets the callers pass their pointers
    // unchecked.
    if (!pcp) return 0;
    xt_u64 sum = 0;
    const qlm_cpumask_t *online = linux_cpu_online_mask();
    // Starting from -1 makes CPU 0 a candidate; the walk ends once the next index reaches the
    // number of CPU ids.
    for (int c = qlm_cpumask_next(-1, online); c < (int)qlm_nr_cpu_ids(); c = qlm_cpumask_next(c, online))
        sum += (xt_u64)linux_per_cpu_read_xt_64(pcp, c);
    return sum;
}

// Points into the scheduler, so the result lives only as long as the scheduler does. Callers must
// handle null, which means the card has no scheduler.
TEMP_PID_CTL *thermal_of(rvn_controller *ccp) { return ccp->scheduler ? &ccp->scheduler->temp_throttl : nullptr; }

// Looks up the current-sensor divisor for this board. The bound of 7 guards the table index, and
// an entry of zero counts as missing, so the result is never zero and can be divided by.
xt_u32 power_factor_of(rvn_controller *ccp)
{
    TEMP_PID_CTL *t = thermal_of(ccp);
    const xt_u32 bt = ccp->board_type;
    const xt_u32 f = t && bt < 7 ? t->power_factor[bt] : 0;
    return f ? f : DEFAULT_POWER_FACTOR;
}

// Turns the raw word in read_data into sensor_value, in units of 1/1024. A selector not listed
// here leaves the earlier value in place.
void convert_sensor(i2c_sensor_status_t *stat, xt_u32 sensor_sel, xt_u32 power_factor)
{
    switch (sensor_sel) {
    case 0x7000:
    case 0x7100:
        // The mask keeps the low eight bits of the reading after the scaling: a raw 25 becomes
        // 25600, which is 25 * 1024.
        stat->sensor_value = (stat->read_data * 1024) & 0x3FC00;
        break;
    case 0x4800:
    case 0x4900:
    case 0x4A00:
    case 0x4B00: {
        const xt_u32 v = stat->read_data & 0xFFFF;
        // The bytes arrive swapped, whole units in the low byte and the fraction in the high one.
        // A raw 0x8019 becomes 0x1980, and times 4 that is 26112, or 25.5 * 1024.
        stat->sensor_value = (((v & 0xFF) << 8) | (v >> 8)) * 4;
        break;
    }
    case SENSOR_CURRENT:
        // Without a power factor there is nothing to scale by.
        if (power_factor) stat->sensor_value = (xt_u32)((xt_u64)stat->read_data * 1024 * 2400 / power_factor / 1000);
        break;
    default:
        break;
    }
}

}  // namespace

// Both totals are summed from the live per-CPU counters on each call; the stored copies in the
// block manager may be older.
xt_u64 rvn_device_read_total(const rvn_controller *ccp) { return ccp ? percpu_sum(ccp->log_read_data_all) : 0; }
xt_u64 rvn_device_write_total(const rvn_controller *ccp) { return ccp ? percpu_sum(ccp->log_write_data_all) : 0; }

// Writes x as digits in the given base, lower case and without a terminating zero, and returns how
// many. For example 300 in base 16 writes "12c" and returns 3. A zero x writes nothing and returns
// 0, just like a bad base or a null buffer, so a caller that wants "0" must write it itself.
xt_u32 int2ascii(xt_u32 x, char *memory, xt_u32 base)
{
    if (!memory || base < 2 || base > 16 || x == 0) return 0;
    // Base 2 is the longest case and needs 32 digits for a 32-bit value, so the buffer cannot
    // overflow.
    char digits[32];
    xt_u32 n = 0;
    for (; x; x /= base) digits[n++] = "0123456789abcdef"[x % base];
    // The division yields the lowest digit first, hence the copy in reverse.
    for (xt_u32 i = 0; i < n; i++) memory[i] = digits[n - 1 - i];
    return n;
}

// ---- sensors ------------------------------------------------------------------

xt_u32 get_fpga_scaled_tmp(handle h, xt_u32 *out)
{
    if (!out) return 0;
    xt_u32 flag = 0, value = 0;
    // A value supplied by qlm_vu_get_feat_data takes the place of the register reading. It is
    // passed on as it is, so it must already be scaled by 1024.
    if (qlm_vu_get_feat_data(h, FEAT_OP_FPGA_tmp, &flag, &value) == 0 && flag) {
        *out = value;
        return 0;
    }
    // Signed 64-bit arithmetic is needed because a low reading goes below zero after the
    // subtraction and is then clamped. A raw 38912 gives 304608 - 284672 = 19936, about 19.5
    // degrees Celsius times 1024.
    const xt_64 a = qlm_reg_read(h, REG_TEMPERATURE) & 0xFFFF;
    const xt_64 scaled = a * 501 / 64 - 278 * 1024;
    *out = scaled < 0 ? 0 : (xt_u32)scaled;
    return 0;
}

// Gives whole kelvins: the fraction is dropped and 273 added, so a scaled 19936 becomes 19 + 273 =
// 292. Since the scaled value is unsigned, the result is at least 273.
xt_u32 get_fpga_tmp(handle h, xt_u32 *out)
{
    if (!out) return 0;
    xt_u32 scaled = 0;
    get_fpga_scaled_tmp(h, &scaled);
    *out = scaled / 1024 + 273;
    return 0;
}

// Gives the temperature scaled by 1024, not in kelvins as get_fpga_tmp does. Without a scheduler,
// or with a sensor type other than TEMP_FPGA, the output is 0, which a caller cannot tell from a
// real zero reading.
void get_tempature(xt_u8 dev, xt_u32 *out)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !out) return;
    TEMP_PID_CTL *t = thermal_of(ccp);
    *out = 0;
    if (t && t->sensor_type == TEMP_FPGA) get_fpga_scaled_tmp(ccp->dev_handle, out);
}

// Performs one step of the read and returns at once, so a caller must call repeatedly with the
// same record and selector to get a reading through. Missing acknowledgements are not reported:
// the machine resets the controller by itself and the result stays NO_ERROR.
qlmError read_sensor_scaled(xt_u8 dev, handle h, xt_u32 sensor_sel, i2c_sensor_status_t *stat, xt_u32 power_factor,
                            xt_u32 *out)
{
    if (!stat) return ERROR_INVALID_PARAM;
    // A zero factor would make convert_sensor skip the current sensor, so the default takes its
    // place.
    if (!power_factor) power_factor = DEFAULT_POWER_FACTOR;
    switch (stat->i2c_state) {
    case I2C_IDLE:
        stat->i2c_state = I2C_RD_CMD;
        break;
    // Bit 9 is raised and lowered again to reset the controller. Clearing sensor_value makes
    // callers see 0 from here until a later conversion, and the cleared retry count gives the init
    // wait its full number of tries.
    case I2C_SOFT_RST:
        qlm_reg_write(h, REG_I2C_RESET, 0x200);
        qlm_reg_write(h, REG_I2C_RESET, 0);
        stat->i2c_rst_cnt++;
        stat->sensor_value = 0;
        stat->ack_retry_cnt = 0;
        stat->i2c_state = I2C_INIT;
        break;
    case I2C_INIT:
        qlm_reg_write(h, REG_I2C_CMD, 5);
        stat->i2c_state = I2C_INIT_ACK_WAIT;
        break;
    // Looks at the status once per call. An acknowledgement clears the retry count for the next
    // wait; the 30th miss sends the machine back through the reset.
    case I2C_INIT_ACK_WAIT:
        if (qlm_reg_read(h, REG_I2C_STATUS) & 1) {
            stat->ack_retry_cnt = 0;
            stat->i2c_state = I2C_INIT_ACKED;
        } else if (++stat->ack_retry_cnt >= I2C_ACK_TRIES) {
            stat->i2c_state = I2C_SOFT_RST;
        }
        break;
    case I2C_INIT_ACKED:
        stat->i2c_state = I2C_IDLE;
        break;
    case I2C_RD_CMD: {
        const bool two_byte = sensor_sel == 0x4800 || sensor_sel == 0x4900 || sensor_sel == 0x4A00 ||
                              sensor_sel == 0x4B00 || sensor_sel == SENSOR_CURRENT;
        // The controller wants the device address in the low byte and the register above it, the
        // reverse of the selector: 0x928 is written as 0x2809.
        qlm_reg_write(h, REG_I2C_ADDR, ((sensor_sel & 0xFF) << 8) | ((sensor_sel >> 8) & 0xFF));
        // The two commands differ in bit 4, which is set for the sensors that deliver two bytes.
        qlm_reg_write(h, REG_I2C_CMD, two_byte ? 0x1B : 0x0B);
        stat->i2c_state = I2C_RD_DATA_ACK_WAIT;
        break;
    }
    case I2C_RD_DATA_ACK_WAIT: {
        const xt_u32 st = qlm_reg_read(h, REG_I2C_STATUS);
        // Both bits together mean the transfer ended in an error, so this test has to come before
        // the one for bit 0 alone, which would otherwise take a failed transfer for a good one.
        if ((st & 1) && (st & 0x100)) {
            stat->i2c_state = I2C_SOFT_RST;
        } else if (st & 1) {
            convert_sensor(stat, sensor_sel, power_factor);
            stat->ack_retry_cnt = 0;
            stat->i2c_state = I2C_RD_DATA_ACKED;
        } else if (++stat->ack_retry_cnt >= I2C_ACK_TRIES) {
            stat->i2c_state = I2C_SOFT_RST;
        }
        break;
    }
    case I2C_RD_DATA_ACKED:
        stat->read_data = qlm_reg_read(h, REG_I2C_DATA);
        stat->i2c_state = I2C_IDLE;
        break;
    // A state outside the enum means the record was not zeroed or has been overwritten.
    default:
        qlm_panic(dev, "Unknown i2c state!!!\n");
    }
    // Written on every step, so between conversions the caller gets the last value again, or 0
    // after a reset.
    if (out) *out = stat->sensor_value;
    return NO_ERROR;
}

namespace {

// Registers of the earlier I2C controller.
constexpr xt_u32 REG_OLD_I2C_PRESCALE_L = 0x100120;
// This offset and the next ones overlap the newer controller's registers with other meanings:
// 0x100124 is REG_I2C_CMD there, 0x10012C REG_I2C_ADDR and 0x100130 REG_I2C_STATUS. The state
// machine used must therefore match the controller on the card.
constexpr xt_u32 REG_OLD_I2C_PRESCALE_H = 0x100124;
constexpr xt_u32 REG_OLD_I2C_ENABLE = 0x100128;
constexpr xt_u32 REG_OLD_I2C_DATA = 0x10012C;  // transmit, or receive when read
constexpr xt_u32 REG_OLD_I2C_CTRL = 0x100130;  // command, and bit 7 busy when read
constexpr xt_u32 OLD_I2C_BUSY = 0x80;

// Decides whether old_read_sensor_scaled fetches a second byte. The list must agree with the cases
// of old_convert_sensor that use read_second.
bool two_byte_sensor(xt_u32 sensor_sel)
{
    return sensor_sel == 0x4800 || sensor_sel == 0x4900 || sensor_sel == 0x4A00 || sensor_sel == 0x4B00 ||
           sensor_sel == SENSOR_CURRENT;
}

// Gives the same 1/1024 units as convert_sensor, but from two separately read bytes. Selectors not
// listed leave sensor_value alone.
void old_convert_sensor(old_i2c_sensor_status_t *stat, xt_u32 sensor_sel, xt_u32 power_factor)
{
    const xt_u32 first = stat->read_first & 0xFF, second = stat->read_second & 0xFF;
    switch (sensor_sel) {
    case 0x7000:
    case 0x7100: stat->sensor_value = first * 1024; break;
    case 0x4800:
    case 0x4900:
    case 0x4A00:
    // Works out to first * 1024 + second * 4: bytes 0x19 and 0x80 give 25600 + 512 = 26112, or
    // 25.5 * 1024.
    case 0x4B00: stat->sensor_value = ((first << 18) + (second << 10)) / 256; break;
    // This sensor sends its low byte first, unlike the temperature sensors. Bytes 0x88 and 0x13
    // form 5000, and with a factor of 600 the result is 20480, or 20 * 1024. The product before
    // the divisions is above 32 bits, hence the 64-bit cast.
    case SENSOR_CURRENT:
        // Without a power factor there is nothing to scale by.
        if (power_factor)
            stat->sensor_value = (xt_u32)((xt_u64)((second << 8) + first) * 1024 * 2400 / power_factor / 1000);
        break;
    default: break;
    }
}

}  // namespace

qlmError old_read_sensor_scaled(xt_u8 dev, handle h, xt_u32 sensor_sel, old_i2c_sensor_status_t *stat,
                                xt_u32 power_factor, xt_u32 *out)
{
    // Like read_sensor_scaled this does one step per call and relies on the caller keeping the
    // record. With no repeated waits a two-byte reading takes 28 calls and a one-byte reading 25.
    if (!stat) return ERROR_INVALID_PARAM;
    // The bus carries the address in the upper seven bits and the direction in bit 0. Device 0x48
    // is sent as 0x90 for writing and, with 1 added further down, as 0x91 for reading.
    const xt_u32 dev_addr = ((sensor_sel >> 8) & 0xFF) * 2;
    // What each plain step writes (register, value; register 0 writes
    // nothing) and the step it leads to.
    struct step {
        xt_u32 reg, value, next;
    };
    qlmError rc = NO_ERROR;
    const xt_u32 state = stat->i2c_state;
    // Polls the busy bit once and moves on when it is clear. The 30th busy poll drops the transfer
    // with ERROR_TIMEOUT; sensor_value keeps the last finished reading, which the caller still
    // gets through out.
    auto wait = [&](xt_u32 next) {
        if (!(qlm_reg_read(h, REG_OLD_I2C_CTRL) & OLD_I2C_BUSY)) {
            stat->ack_retry_cnt = 0;
            stat->i2c_state = next;
        } else if (++stat->ack_retry_cnt >= I2C_ACK_TRIES) {
            // The controller is set up again by the next read.
            stat->ack_retry_cnt = 0;
            stat->i2c_state = DISABLE;
            rc = ERROR_TIMEOUT;
        }
    };
    switch (state) {
    case DEV_ADDR_WAIT: wait(DEV_ADDR_ACKED); break;
    case REG_ADDR_WAIT: wait(REG_ADDR_ACKED); break;
    case RD_ADDR_WAIT: wait(RD_ADDR_ACKED); break;
    case RD_FIRST_WAIT: wait(RD_FIRST_ACKED); break;
    case RD_SECOND_WAIT: wait(RD_SECOND_ACKED); break;
    case STOP_WAIT: wait(STOP_ACKED); break;
    case CLEAR_WAIT: wait(CORE_OFF); break;
    // One-byte sensors skip the second read. read_second may then hold an old byte, which does no
    // harm because their conversion does not look at it.
    case RD_FIRST_ACKED:
        stat->read_first = qlm_reg_read(h, REG_OLD_I2C_DATA);
        stat->i2c_state = two_byte_sensor(sensor_sel) ? RD_SECOND_CMD : STOP_CMD;
        break;
    case RD_SECOND_ACKED:
        stat->read_second = qlm_reg_read(h, REG_OLD_I2C_DATA);
        stat->i2c_state = STOP_CMD;
        break;
    // The conversion waits until the transfer is stopped and the core switched off, so
    // sensor_value changes only after a complete transfer. Going to DISABLE makes the next call
    // set up the controller from the start.
    case CLEAR_ACKED:
        old_convert_sensor(stat, sensor_sel, power_factor);
        stat->i2c_state = DISABLE;
        break;
    default: {
        // Indexed by the state number, so the rows must stand in the order of the enum. Rows of
        // zeros hold the places of states handled by the cases above; rows with just a next state
        // advance without touching the hardware.
        static const step steps[] = {
            /* DISABLE */ {REG_OLD_I2C_PRESCALE_L, 0xC4, SETUP_PRESCALE_L},
            /* SETUP_PRESCALE_L */ {REG_OLD_I2C_PRESCALE_H, 0, SETUP_PRESCALE_H},
            /* SETUP_PRESCALE_H */ {REG_OLD_I2C_ENABLE, 0x80, DEV_ADDR_TX},
            /* DEV_ADDR_TX */ {REG_OLD_I2C_DATA, 0, DEV_ADDR_CMD},  // value: the device address
            /* DEV_ADDR_CMD */ {REG_OLD_I2C_CTRL, 0x90, DEV_ADDR_WAIT},
            /* DEV_ADDR_WAIT */ {0, 0, 0},
            /* DEV_ADDR_ACKED */ {0, 0, REG_ADDR_TX},
            /* REG_ADDR_TX */ {REG_OLD_I2C_DATA, 0, REG_ADDR_CMD},  // value: the register byte
            /* REG_ADDR_CMD */ {REG_OLD_I2C_CTRL, 0x10, REG_ADDR_WAIT},
            /* REG_ADDR_WAIT */ {0, 0, 0},
            /* REG_ADDR_ACKED */ {0, 0, RD_ADDR_TX},
            /* RD_ADDR_TX */ {REG_OLD_I2C_DATA, 0, RD_ADDR_CMD},  // value: the read address
            /* RD_ADDR_CMD */ {REG_OLD_I2C_CTRL, 0x90, RD_ADDR_WAIT},
            /* RD_ADDR_WAIT */ {0, 0, 0},
            /* RD_ADDR_ACKED */ {0, 0, RD_FIRST_CMD},
            /* RD_FIRST_CMD */ {REG_OLD_I2C_CTRL, 0x20, RD_FIRST_WAIT},
            /* RD_FIRST_WAIT */ {0, 0, 0},
            /* RD_FIRST_ACKED */ {0, 0, 0},
            /* RD_SECOND_CMD */ {REG_OLD_I2C_CTRL, 0x20, RD_SECOND_WAIT},
            /* RD_SECOND_WAIT */ {0, 0, 0},
            /* RD_SECOND_ACKED */ {0, 0, 0},
            /* STOP_CMD */ {REG_OLD_I2C_CTRL, 0x44, STOP_WAIT},
            /* STOP_WAIT */ {0, 0, 0},
            /* STOP_ACKED */ {0, 0, CLEAR_CMD},
            /* CLEAR_CMD */ {REG_OLD_I2C_CTRL, 0x01, CLEAR_WAIT},
            /* CLEAR_WAIT */ {0, 0, 0},
            /* CORE_OFF */ {REG_OLD_I2C_ENABLE, 0, CLEAR_ACKED},
        };
        // Catches a row added or dropped without the matching enum change. It cannot notice two
        // rows swapped.
        static_assert(sizeof(steps) / sizeof(steps[0]) == CLEAR_ACKED);
        // CLEAR_ACKED itself has a case above, so what arrives here lies beyond the last state and
        // would index past the table.
        if (state >= CLEAR_ACKED) {
            // Not a step: the record was not kept by this machine.
            stat->i2c_state = DISABLE;
            stat->ack_retry_cnt = 0;
            rc = ERROR_INVALID_PARAM;
            break;
        }
        const step &st = steps[state];
        xt_u32 value = st.value;
        // These three bytes depend on the sensor and cannot stand in the static table. For 0x928
        // they are 0x12, 0x28 and 0x13.
        if (state == DEV_ADDR_TX) value = dev_addr;
        if (state == REG_ADDR_TX) value = sensor_sel & 0xFF;
        if (state == RD_ADDR_TX) value = dev_addr + 1;
        if (st.reg) qlm_reg_write(h, st.reg, value);
        stat->i2c_state = st.next;
        break;
    }
    }
    if (out) *out = stat->sensor_value;
    return rc;
}

// Averages ten samples of the given sensor, in whole units. It makes 480 polls with a
// qlm_msleep(1) after each, so it suits only callers that can wait that long. The status record
// passed in is ignored.
xt_u32 read_power(xt_u8 dev, handle h, xt_u32 sensor_sel, i2c_sensor_status_t *, xt_u32 *out)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    const xt_u32 pf = ccp ? power_factor_of(ccp) : DEFAULT_POWER_FACTOR;
    qlm_reg_read(h, REG_BOARD_VERSION);
    qlm_reg_read(h, REG_BOARD_TYPE);
    // Sets bit 0 and keeps the other bits, hence the read before the write.
    qlm_reg_write(h, REG_CHIP_MISC, qlm_reg_read(h, REG_CHIP_MISC) | 1);
    // A status record of its own, living for this one request.
    i2c_sensor_status_t st{};
    xt_u32 total = 0;
    for (int i = 0; i < 10; i++) {
        xt_u32 v = 0;
        // A reading takes four calls when the acknowledgement comes at once, so 48 calls leave
        // room for about twelve readings or for some retries. v ends up with the value reported by
        // the last call.
        for (int k = 0; k < 48; k++) {
            read_sensor_scaled(dev, h, sensor_sel, &st, pf, &v);
            qlm_msleep(1);
        }
        total += v / 1024;
    }
    // The sum holds ten samples, so a tenth of it is the average: 123 gives 12. A sum of 260 or
    // more, an average of 26 and up, is reported as 25.
    if (out) *out = total * 10 < 2600 ? total / 10 : 25;
    return 0;
}

// Scans the characters waiting in the SEU data register for "FC " followed by "60", and adds one
// to the caller's counter for each match. The counter is not cleared here and may be null. The
// result is 1 if any "FC " was seen, whatever followed it.
int seu_crc_error_update(handle h, xt_u32 *seu_crc_error)
{
    // The ten-bit count is taken once, so the loop ends after at most 1023 characters even if more
    // arrive meanwhile.
    const xt_u32 n = (qlm_reg_read(h, REG_SEU_STATUS) >> 16) & 0x3FF;
    char win[5] = {};  // the last five characters read
    int seen = 0;
    xt_u32 since_start = 0;  // characters after the last "FC " (0: none pending)
    for (xt_u32 i = 0; i < n; i++) {
        const char c = (char)(qlm_reg_read(h, REG_SEU_DATA) & 0xFF);
        memmove(win, win + 1, 4);
        win[4] = c;
        // Runs before the search for a new start, so that the blank ending "FC " is not counted
        // itself. For "FC 60" the counter is 1 after the blank, 2 after '6' and 3 after '0', when
        // the last two places of the window hold the code.
        if (since_start) {
            if (++since_start == 3) {
                if (win[3] == '6' && win[4] == '0' && seu_crc_error) (*seu_crc_error)++;
                since_start = 0;
            }
        }
        if (win[2] == 'F' && win[3] == 'C' && win[4] == ' ') {
            seen = 1;
            since_start = 1;
        }
    }
    return seen;
}

// ---- host totals and counters ---------------------------------------------------

void rvn_set_blk_smart_log(xt_u8 dev, void *, const qlm_percpu_blk_log *percpu_log)
{
    // Replaces the four host totals with fresh sums instead of adding to them. The getters for
    // host data and command counts read these stored totals, so their answers are as recent as the
    // last call here.
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl || !percpu_log) return;
    blk_host_rw_log &l = ccp->blk_ctrl->blk_host_io_log;
    l.data_units_rd = percpu_sum(percpu_log->data_units_rd);
    l.data_units_wr = percpu_sum(percpu_log->data_units_wr);
    l.host_read_cmds = percpu_sum(percpu_log->host_read_cmds);
    l.host_write_cmds = percpu_sum(percpu_log->host_write_cmds);
}

xt_u32 set_unsafe_shutdown(xt_u8 dev, xt_u32 pf_count)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (ccp && ccp->blk_ctrl) ccp->blk_ctrl->block_manager.power_fail_count = pf_count;
    return 0;
}

// Splits the total into its two parts: with 12 power cycles and 5 power failures, 7 are stored,
// and get_ps_cnt adds the 5 kept by set_unsafe_shutdown back on.
xt_u32 set_ps_cnt(xt_u8 dev, xt_u32 ps_cnt, xt_u32 pf_count)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    // A total below the failure count would wrap in the unsigned subtraction, so it is ignored and
    // the old count stays.
    if (ccp && ccp->blk_ctrl && ps_cnt >= pf_count) ccp->blk_ctrl->block_manager.power_save_count = ps_cnt - pf_count;
    return 0;
}

// Starts the performance figures from zero. In the throughput arrays slot 1 runs on and slot 0
// holds its value at the last query.
void Init_get_feature(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl || !ccp->flash_mgr) return;
    BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
    flash_mgr *fm = ccp->flash_mgr;
    memset(bm.log_rd_op_num, 0, sizeof(bm.log_rd_op_num));
    memset(bm.log_rd_data_len, 0, sizeof(bm.log_rd_data_len));
    memset(bm.log_wr_op_num, 0, sizeof(bm.log_wr_op_num));
    memset(bm.log_wr_data_len, 0, sizeof(bm.log_wr_data_len));
    memset(fm->log_act_cmpl, 0, sizeof(fm->log_act_cmpl));
    // Gives the first get_perfm_rw call a start for its interval; without it the elapsed time
    // would be measured from an unrelated moment.
    fm->log_time_us[0] = qlm_gettimeus();
    memset(fm->log_act_cmpl_detail, 0, sizeof(fm->log_act_cmpl_detail));
    // Replaces the top byte with 0xE4 and leaves the lower 24 bits as they were.
    qlm_reg_write(ccp->dev_handle, REG_TOP_CTRL, (qlm_reg_read(ccp->dev_handle, REG_TOP_CTRL) & 0x00FFFFFF) | 0xE4000000);
}

// Clears the statistics while holding the scheduler mutex, if there is a scheduler, so that its
// holder does not meet half-cleared counters.
void rvn_reset_log(xt_u8 dev)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl) return;
    block_ctrl *bcp = ccp->blk_ctrl;
    BLOCK_MANAGER &bm = bcp->block_manager;
    rvn_scheduler *sch = ctrl_scheduler(ccp);
    if (sch) linux_mutex_lock(&sch->scheduler_mutex);
    reset_hash_blk(bcp);
    bm.log_rd_data_len[1] = bm.log_wr_data_len[1] = 0;
    memset(bm.log_rd_op_num, 0, sizeof(bm.log_rd_op_num));
    memset(bm.log_wr_op_num, 0, sizeof(bm.log_wr_op_num));
    const qlm_cpumask_t *online = linux_cpu_online_mask();
    // The per-CPU counters are the live totals and a checkpoint takes the stored ones from them.
    // Clearing just the stored fields below would bring the old totals back with the next
    // checkpoint.
    for (int c = qlm_cpumask_next(-1, online); c < (int)qlm_nr_cpu_ids(); c = qlm_cpumask_next(c, online)) {
        if (ccp->log_read_data_all) linux_per_cpu_set_xt_64(ccp->log_read_data_all, c, 0);
        if (ccp->log_write_data_all) linux_per_cpu_set_xt_64(ccp->log_write_data_all, c, 0);
    }
    bm.log_read_data_all = bm.log_write_data_all = 0;
    bm.totalHotCount = bm.totalHotCountWithoutInject = 0;
    bm.blk0HotCountWithoutInject = bm.blk1HotCountWithoutInject = 0;
    bm_count_set(&bm.soft_read_recover_cnt, 0);
    bm_count_set(&bm.erase_err_cnt, 0);
    bm_count_set(&bm.program_err_cnt, 0);
    bm.double_raid_err_cnt = bm.raid_recover_cnt = 0;
    qlm_sync_set_32bit(&bm.busy_time, 0);
    qlm_sync_set_32bit(&bm.power_on_hours, 0);
    bm_count_set(&bm.read_timeout_cnt, 0);
    bm_count_set(&bm.erase_timeout_cnt, 0);
    bm_count_set(&bm.prog_timeout_cnt, 0);
    bm.pcie_crc_count = bm.pll_unlocked_count = 0;
    bm_count_set(&bm.err_log_entry_cnt, 0);
    if (sch) linux_mutex_unlock(&sch->scheduler_mutex);
    // Requested once everything is cleared: the scheduler may take the
    // checkpoint's copy of the counters as soon as it is asked for.
    rvn_start_checkpoint(dev);
}

// ---- features ---------------------------------------------------------------------

// ---- single-value getters -----------------------------------------------------
//
// Each writes the value of one feature to out (by copy: callers place values
// at unaligned offsets of a page) and returns 0. A missing controller or
// output gives ERROR_INVALID_PARAM, a value that needs the drive's managers on
// a drive without them ERROR_DEVICE_NOT_READY; neither writes anything.

namespace {

// The type of v decides how many bytes land in out, four for xt_u32 and eight for xt_u64. That is
// why the getters cast explicitly: changing a cast changes the layout the caller sees.
template <typename T> xt_u32 put_value(void *out, T v)
{
    memcpy(out, &v, sizeof(v));
    return NO_ERROR;
}

// The block controller of a full drive, or null.
block_ctrl *managers_of(rvn_controller *ccp) { return ccp ? ccp->blk_ctrl : nullptr; }

}  // namespace

// Contains a return, so it fits only functions that return an error code, and it must stand as a
// statement of its own.
#define FEAT_NEED_OUT(ccp, out) \
    if (!(ccp) || !(out)) return ERROR_INVALID_PARAM
// Also declares the variable named by the third argument for the rest of the function. The output
// is checked first, so a null pointer gives ERROR_INVALID_PARAM even on a drive without managers.
#define FEAT_NEED_BLK(ccp, out, bcp)          \
    FEAT_NEED_OUT(ccp, out);                  \
    block_ctrl *bcp = managers_of(ccp);       \
    if (!bcp) return ERROR_DEVICE_NOT_READY

xt_u32 get_card_id(rvn_controller *ccp, void *out)
{
    FEAT_NEED_OUT(ccp, out);
    return put_value(out, qlm_reg_read(ccp->dev_handle, REG_PCI_VENDOR) & 0xFFFF);
}

xt_u32 get_card_sub_id(rvn_controller *ccp, void *out)
{
    FEAT_NEED_OUT(ccp, out);
    return put_value(out, qlm_reg_read(ccp->dev_handle, REG_PCI_SUBSYS) & 0xFFFF);
}

xt_u32 get_fpga_ver(rvn_controller *ccp, void *out)
{
    FEAT_NEED_OUT(ccp, out);
    return put_value(out, qlm_reg_read(ccp->dev_handle, REG_FPGA_VERSION) & 0xFFFFF);
}

xt_u32 get_driv_ver(rvn_controller *ccp, void *out)
{
    FEAT_NEED_OUT(ccp, out);
    return put_value(out, (xt_u32)qlm_driver_version);
}

// Writes two words, eight bytes, of which the second is always 0. The first is 0 too for a goldimg
// or comp_only card, and while the write manager, the block manager or at least two superblocks
// are not there.
xt_u32 get_rvn_capacity(rvn_controller *ccp, void *out)
{
    FEAT_NEED_OUT(ccp, out);
    xt_u32 w[2] = {0, 0};
    if (ccp->goldimg || ccp->comp_only)
        rvn_log(ccp->rvn_devID, RVN_LOG, PL_ACT, "%s goldimg_dev %u comp_only %u, set capacity 0\n", __func__,
                (unsigned)ccp->goldimg, (unsigned)ccp->comp_only);
    else
        w[0] = ccp->write_mgr && ccp->blk_ctrl && ccp->blk_ctrl->block_manager.numOfSuperBlock >= 2
                   ? internal_get_card_size(ccp->write_mgr) / 256
                   : 0;
    memcpy(out, w, sizeof(w));
    return NO_ERROR;
}

xt_u32 get_oui(rvn_controller *ccp, void *out)
{
    FEAT_NEED_OUT(ccp, out);
    return put_value(out, (xt_u32)RVN_IEEE_OUI);
}

xt_u32 get_pcie_rx_uncorrect_cnt(rvn_controller *ccp, void *out)
{
    FEAT_NEED_BLK(ccp, out, bcp);
    // A relaxed load is enough here: the count is read on its own and orders no other data.
    return put_value(out, (xt_u32)__atomic_load_n(&bcp->pcie_rx_uncorrect_cnt, __ATOMIC_RELAXED));
}

xt_u32 get_pcie_rx_correct_cnt(rvn_controller *ccp, void *out)
{
    FEAT_NEED_BLK(ccp, out, bcp);
    return put_value(out, (xt_u32)__atomic_load_n(&bcp->pcie_rx_correct_cnt, __ATOMIC_RELAXED));
}

// Copies the full fixed-size field and adds no terminator, so a caller printing it must limit the
// length. The assertion breaks the build if the field and the promised size drift apart.
xt_u32 get_seri(rvn_controller *ccp, void *out)
{
    FEAT_NEED_OUT(ccp, out);
    static_assert(sizeof(ccp->param.sn) == RVN_FEAT_TEXT_BYTES);
    memcpy(out, ccp->param.sn, sizeof(ccp->param.sn));
    return NO_ERROR;
}

xt_u32 get_opn(rvn_controller *ccp, void *out)
{
    FEAT_NEED_OUT(ccp, out);
    static_assert(sizeof(ccp->param.opn) == RVN_FEAT_TEXT_BYTES);
    memcpy(out, ccp->param.opn, sizeof(ccp->param.opn));
    return NO_ERROR;
}

xt_u32 get_pcie_crc_cnt(rvn_controller *ccp, void *out)
{
    FEAT_NEED_BLK(ccp, out, bcp);
    return put_value(out, (xt_u32)bcp->block_manager.pcie_crc_count);
}

xt_u32 get_pll_lost_cnt(rvn_controller *ccp, void *out)
{
    FEAT_NEED_BLK(ccp, out, bcp);
    return put_value(out, (xt_u32)bcp->block_manager.pll_unlocked_count);
}

// Reports the microseconds since the previous call and the read and write rates over that time.
// Each call starts a new interval, so two independent callers shorten each other's.
xt_u32 get_perfm_rw(rvn_controller *ccp, void *out)
{
    FEAT_NEED_BLK(ccp, out, bcp);
    flash_mgr *fm = ccp->flash_mgr;
    if (!fm) return ERROR_DEVICE_NOT_READY;
    xt_u32 w[3] = {0, 0, 0};
    BLOCK_MANAGER &bm = bcp->block_manager;
    const xt_u64 now = qlm_gettimeus();
    const xt_u32 elapsed = (xt_u32)(now - fm->log_time_us[0]);
    w[0] = elapsed;
    if (elapsed) {
        // The factor takes a unit as 4 KiB and gives MiB per second: 256000 units in 1000000
        // microseconds give 1000. The difference is cut to 32 bits and then widened, so the
        // multiplication by 4000000 cannot overflow.
        w[1] = (xt_u32)((xt_u64)(xt_u32)(bm.log_rd_data_len[1] - bm.log_rd_data_len[0]) * 4000000 / 1024 / elapsed);
        w[2] = (xt_u32)((xt_u64)(xt_u32)(bm.log_wr_data_len[1] - bm.log_wr_data_len[0]) * 4000000 / 1024 / elapsed);
    }
    // The running values become the new starting point, which is what the next call subtracts.
    fm->log_time_us[0] = fm->log_time_us[1] = now;
    bm.log_rd_op_num[0] = bm.log_rd_op_num[1];
    bm.log_rd_data_len[0] = bm.log_rd_data_len[1];
    bm.log_wr_op_num[0] = bm.log_wr_op_num[1];
    bm.log_wr_data_len[0] = bm.log_wr_data_len[1];
    memcpy(out, w, sizeof(w));
    return NO_ERROR;
}

// Slot 0 holds the summed time and slot 1 the number of completions: 1200 over 4 is reported as
// 300 and 4. Reading clears both, so each answer covers the time since the last one.
xt_u32 get_acmd_latency(rvn_controller *ccp, void *out)
{
    FEAT_NEED_OUT(ccp, out);
    flash_mgr *fm = ccp->flash_mgr;
    if (!fm) return ERROR_DEVICE_NOT_READY;
    xt_u32 w[2] = {0, 0};
    if (fm->log_act_cmpl[1]) w[0] = (xt_u32)(fm->log_act_cmpl[0] / fm->log_act_cmpl[1]);
    w[1] = (xt_u32)fm->log_act_cmpl[1];
    fm->log_act_cmpl[0] = fm->log_act_cmpl[1] = 0;
    memcpy(out, w, sizeof(w));
    return NO_ERROR;
}

// Gives the mean wear in thousandths of ENDURANCE_LIFE. A mean of 2190 cycles gives 2190 * 1000 /
// 5475 = 400.
xt_u32 get_endurance(rvn_controller *ccp, void *out)
{
    FEAT_NEED_BLK(ccp, out, bcp);
    const BLOCK_MANAGER &bm = bcp->block_manager;
    const xt_u32 num_blk = ccp->cf.num_blk;
    xt_u64 sum = 0;
    for (xt_u32 s = 0; s < num_blk; s++) {
        const BLOCK_PARAM &b = bm.blockTable[s];
        const xt_u8 st = sblock_status(&b);
        // System and retired superblocks count as fully worn, whatever their own count says. With
        // four superblocks, one of them retired and the rest new, the result is 250.
        sum += (st == BS_SYSTEM_BLOCK || st == BS_GROWN_DEFECT) ? ENDURANCE_LIFE
                                                               : __atomic_load_n(&b.hotCount, __ATOMIC_RELAXED);
    }
    // Multiplying by 1000 before dividing keeps the thousandths that integer division would drop;
    // the 64-bit sum has room for it.
    return put_value(out, num_blk ? (xt_u32)(sum * 1000 / num_blk / ENDURANCE_LIFE) : 0u);
}

// Slot 0 counts the samples and slots 1 to 3 hold sums, returned as averages. As in
// get_acmd_latency the query clears them, so a second one right after it reads zeros.
xt_u32 get_acmd_time_detail(rvn_controller *ccp, void *out)
{
    FEAT_NEED_OUT(ccp, out);
    flash_mgr *fm = ccp->flash_mgr;
    if (!fm) return ERROR_DEVICE_NOT_READY;
    xt_u32 w[4] = {0, 0, 0, 0};
    const xt_u64 n = fm->log_act_cmpl_detail[0];
    if (n) {
        w[0] = (xt_u32)n;
        for (int i = 1; i < 4; i++) w[i] = (xt_u32)(fm->log_act_cmpl_detail[i] / n);
    }
    memset(fm->log_act_cmpl_detail, 0, sizeof(fm->log_act_cmpl_detail));
    memcpy(out, w, sizeof(w));
    return NO_ERROR;
}

xt_u32 get_erase_error(rvn_controller *ccp, void *out)
{
    FEAT_NEED_BLK(ccp, out, bcp);
    return put_value(out, (xt_u32)bm_count_read(&bcp->block_manager.erase_err_cnt));
}

xt_u32 get_prog_error(rvn_controller *ccp, void *out)
{
    FEAT_NEED_BLK(ccp, out, bcp);
    return put_value(out, (xt_u32)bm_count_read(&bcp->block_manager.program_err_cnt));
}

xt_u32 get_raid_recover_num(rvn_controller *ccp, void *out)
{
    FEAT_NEED_BLK(ccp, out, bcp);
    return put_value(out, (xt_u32)bm_count_read(&bcp->block_manager.raid_recover_cnt));
}

// Writes eight bytes, unlike the 32-bit getters around it, and so does get_write_data.
xt_u32 get_read_data(rvn_controller *ccp, void *out)
{
    FEAT_NEED_BLK(ccp, out, bcp);
    return put_value(out, (xt_u64)(bcp->blk_host_io_log.data_units_rd / 1000));
}

xt_u32 get_write_data(rvn_controller *ccp, void *out)
{
    FEAT_NEED_BLK(ccp, out, bcp);
    return put_value(out, (xt_u64)(bcp->blk_host_io_log.data_units_wr / 1000));
}

// Dividing by 256 gives MiB for a counter of 4 KiB units. The write counter is shifted by 20
// instead, as for bytes, so the two conversions must not be swapped.
xt_u32 get_read_data_all(rvn_controller *ccp, void *out)
{
    FEAT_NEED_OUT(ccp, out);
    return put_value(out, (xt_u32)(rvn_device_read_total(ccp) / 256));
}

xt_u32 get_write_data_all(rvn_controller *ccp, void *out)
{
    FEAT_NEED_OUT(ccp, out);
    const xt_u32 mib = (xt_u32)(rvn_device_write_total(ccp) >> 20);
    rvn_log(ccp->rvn_devID, RVN_LOG, PL_LOG, "FEAT_OP_WR_DATA_ALL %d\n", (int)mib);
    return put_value(out, mib);
}

// Sends a summary to the log and has no output buffer, which is why rvn_get_feature accepts a null
// pointer for it. A null controller ends at the first check, because managers_of passes the null
// on.
xt_u32 log_print(rvn_controller *ccp)
{
    block_ctrl *bcp = managers_of(ccp);
    if (!bcp) return ERROR_DEVICE_NOT_READY;
    const xt_u8 dev = ccp->rvn_devID;
    BLOCK_MANAGER &bm = bcp->block_manager;
    TEMP_PID_CTL *t = thermal_of(ccp);
    rvn_log(dev, RVN_LOG, PL_LOG, "QLM smart Log \n");
    rvn_log(dev, RVN_LOG, PL_LOG, "---------------------\n");
    rvn_log(dev, RVN_LOG, PL_LOG, "program_err_cnt:           %16d\n", bm_count_read(&bm.program_err_cnt));
    rvn_log(dev, RVN_LOG, PL_LOG, "erase_err_cnt:             %16d\n", bm_count_read(&bm.erase_err_cnt));
    rvn_log(dev, RVN_LOG, PL_LOG, "soft_read_recover_cnt:     %16d\n", bm_count_read(&bm.soft_read_recover_cnt));
    rvn_log(dev, RVN_LOG, PL_LOG, "raid_recover_cnt:          %16d\n", bm_count_read(&bm.raid_recover_cnt));
    rvn_log(dev, RVN_LOG, PL_LOG, "non_media_crc_err_cnt:     %16d\n", bm_count_read(&bm.non_media_crc_err_cnt));
    rvn_log(dev, RVN_LOG, PL_LOG, "compression_path_err_cnt:  %16d\n",
            bm_count_read(&bm.compression_path_err_cnt));
    rvn_log(dev, RVN_LOG, PL_LOG, "total_read (MB):           %16d\n", (int)(rvn_device_read_total(ccp) / 256));
    rvn_log(dev, RVN_LOG, PL_LOG, "total_write (MB):          %16d\n", (int)(rvn_device_write_total(ccp) >> 20));
    rvn_log(dev, RVN_LOG, PL_LOG, "temp throttle status/cnt:  %16d/%d \n", t ? (int)t->status : 0,
            t ? (int)t->temp_cnt : 0);
    rvn_log(dev, RVN_LOG, PL_LOG, "-------------------\n");
    return NO_ERROR;
}

// Packs two facts into one word: bit 0 tells whether throttling is on now, the bits above count
// the warnings. Three warnings with throttling on give 7.
xt_u32 get_temp_throttle(rvn_controller *ccp, void *out)
{
    FEAT_NEED_OUT(ccp, out);
    TEMP_PID_CTL *t = thermal_of(ccp);
    return put_value(out, t ? (xt_u32)(t->temp_warning_cnt_for_log * 2) | (t->status ? 1u : 0u) : 0u);
}

xt_u32 get_available_spare(rvn_controller *ccp, void *out)
{
    FEAT_NEED_BLK(ccp, out, bcp);
    if (!ccp->flash_mgr) return ERROR_DEVICE_NOT_READY;
    return put_value(out, obtain_available_spare(ccp->flash_mgr));
}

xt_u32 get_wr_num(rvn_controller *ccp, void *out)
{
    FEAT_NEED_BLK(ccp, out, bcp);
    return put_value(out, (xt_u64)bcp->blk_host_io_log.host_write_cmds);
}

xt_u32 get_rd_num(rvn_controller *ccp, void *out)
{
    FEAT_NEED_BLK(ccp, out, bcp);
    return put_value(out, (xt_u64)bcp->blk_host_io_log.host_read_cmds);
}

xt_u32 get_busy_time(rvn_controller *ccp, void *out)
{
    FEAT_NEED_BLK(ccp, out, bcp);
    return put_value(out, health_busy_minutes(__atomic_load_n(&bcp->block_manager.busy_time, __ATOMIC_RELAXED)));
}

// Adds the two parts that set_ps_cnt and set_unsafe_shutdown store separately.
xt_u32 get_ps_cnt(rvn_controller *ccp, void *out)
{
    FEAT_NEED_BLK(ccp, out, bcp);
    return put_value(out, (xt_u32)(bcp->block_manager.power_fail_count + bcp->block_manager.power_save_count));
}

xt_u32 get_unsafe_shutdown(rvn_controller *ccp, void *out)
{
    FEAT_NEED_BLK(ccp, out, bcp);
    return put_value(out, (xt_u32)bcp->block_manager.power_fail_count);
}

xt_u32 get_media_data_integrity_err(rvn_controller *ccp, void *out)
{
    FEAT_NEED_BLK(ccp, out, bcp);
    return put_value(out, (xt_u32)(bm_count_read(&bcp->block_manager.double_raid_err_cnt) + bcp->block_manager.lba_mismatch_cnt));
}

xt_u32 get_warning_temp_time(rvn_controller *ccp, void *out)
{
    FEAT_NEED_BLK(ccp, out, bcp);
    return put_value(out, health_temp_minutes(bcp->block_manager.temp_warning_cnt));
}

xt_u32 get_critical_temp_time(rvn_controller *ccp, void *out)
{
    FEAT_NEED_BLK(ccp, out, bcp);
    return put_value(out, health_temp_minutes(bcp->block_manager.temp_critical_cnt));
}

// Counts in steps of 32 MiB, as 2 to the power of 25 bytes: 1 GiB written gives 32.
xt_u32 intel_get_write_data_all(rvn_controller *ccp, void *out)
{
    FEAT_NEED_OUT(ccp, out);
    return put_value(out, (xt_u32)(rvn_device_write_total(ccp) >> 25));
}

xt_u32 intel_get_write_data(rvn_controller *ccp, void *out)
{
    FEAT_NEED_BLK(ccp, out, bcp);
    // 65536 units of 512 bytes make the same 32 MiB step as in intel_get_write_data_all.
    return put_value(out, (xt_u32)(bcp->blk_host_io_log.data_units_wr / 65536));
}

xt_u32 get_double_raid_err(rvn_controller *ccp, void *out)
{
    FEAT_NEED_BLK(ccp, out, bcp);
    return put_value(out, (xt_u32)bm_count_read(&bcp->block_manager.double_raid_err_cnt));
}

// Reports just the power-failure data loss flag as 0 or 1. FEAT_OP_CRITICAL_WARNING does not come
// here but takes its value from get_critical_warning.
xt_u32 get_qlm_critical_warning(rvn_controller *ccp, void *out)
{
    FEAT_NEED_BLK(ccp, out, bcp);
    return put_value(out, bcp->block_manager.pfail_dataloss ? 1u : 0u);
}

#undef FEAT_NEED_BLK
#undef FEAT_NEED_OUT

// Needs a controller with its block manager in place and checks neither; get_bb_static does so
// before calling.
void bb_static_of(rvn_controller *ccp, bb_static *out)
{
    block_ctrl *bcp = ccp->blk_ctrl;
    const BLOCK_MANAGER &bm = bcp->block_manager;
    bb_static s{};
    s.mf_real_bad = bm.mf_real_bbd;
    s.mf_total = bm.mf_total_bbd;
    // A factory count below the really bad planes would only come from a
    // damaged table: no planes were retired good then.
    s.mf_retired_good = s.mf_total > s.mf_real_bad ? s.mf_total - s.mf_real_bad : 0;
    // Guarded like the subtraction above, since an unsigned difference below zero would come out
    // as a huge count.
    s.mf_retired_blknum = ccp->cf.num_blk > bm.numOfSuperBlock ? ccp->cf.num_blk - bm.numOfSuperBlock : 0;
    s.total_bad = get_total_bb_cnt(ccp);
    // Ten percent of the planes of all superblocks together: 1000 superblocks of 32 entities with
    // 2 planes are 64000 planes and give 6400.
    s.thrs_per_sb = ccp->cf.num_blk * bcp->geo.num_blk_phy_entrity * ccp->cf.num_hw_pl * 10 / 100;
    *out = s;
}

xt_u32 get_bb_static(xt_u8 dev, bb_static *out)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !out) return ERROR_INVALID_PARAM;
    if (!managers_of(ccp)) return ERROR_DEVICE_NOT_READY;
    bb_static_of(ccp, out);
    return NO_ERROR;
}

// Fills four pairs of total and A count. Each pointer is required and checked before the first
// write, so on an error no output has been touched.
xt_u32 get_life_count(xt_u8 dev, xt_u32 *nor_total, xt_u32 *nor_a, xt_u32 *nor_max_total, xt_u32 *nor_max_a,
                      xt_u32 *total, xt_u32 *a, xt_u32 *max_total, xt_u32 *max_a)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    xt_u32 *outs[] = {nor_total, nor_a, nor_max_total, nor_max_a, total, a, max_total, max_a};
    if (!ccp) return ERROR_INVALID_PARAM;
    for (xt_u32 *o : outs)
        if (!o) return ERROR_INVALID_PARAM;
    block_ctrl *bcp = managers_of(ccp);
    if (!bcp) return ERROR_DEVICE_NOT_READY;
    const BLOCK_MANAGER &bm = bcp->block_manager;
    // The order must follow that of outs: entry i fills outs[2 * i] and outs[2 * i + 1], so the
    // second entry goes to nor_max_total and nor_max_a.
    const life_cnt_info *from[] = {&bm.lifeCountInfoInNOR, &bm.lifeCountInfo0n1MaxInNOR, &bm.lifeCountInfo,
                                   &bm.lifeCountInfo0n1Max};
    for (int i = 0; i < 4; i++) {
        *outs[2 * i] = from[i]->totalLifeCount;
        *outs[2 * i + 1] = from[i]->lifeACount;
    }
    return NO_ERROR;
}

// ---- features ---------------------------------------------------------------------

qlmError rvn_get_feature_common(rvn_controller *ccp, xt_u16 op, void *out)
{
    // The getters' return codes are dropped, and an op without a case leaves out untouched while
    // the result is still NO_ERROR. A caller that must tell the difference has to prefill its
    // buffer.
    switch (op) {
    case FEAT_OP_CARD_ID: get_card_id(ccp, out); break;
    case FEAT_OP_SUB_ID: get_card_sub_id(ccp, out); break;
    case FEAT_OP_FPGA_VER: get_fpga_ver(ccp, out); break;
    case FEAT_OP_DRIV_VER: get_driv_ver(ccp, out); break;
    case FEAT_OP_CP: get_rvn_capacity(ccp, out); break;
    case FEAT_OP_OUI: get_oui(ccp, out); break;
    case FEAT_OP_SERI: get_seri(ccp, out); break;
    case FEAT_OP_OPN: get_opn(ccp, out); break;
    // These ops get the fixed marker instead of a number, so the caller's buffer must be large
    // enough for it.
    case FEAT_OP_TIER_CP:
    case FEAT_OP_CACHE_CP:
    case FEAT_OP_INFO:
    case FEAT_OP_WARN:
    case FEAT_OP_ERR: put_not_available(out); break;
    case FEAT_OP_FPGA_tmp:
    case FEAT_OP_TEM_SENSOR1: {
        xt_u32 k = 0;
        get_fpga_tmp(ccp->dev_handle, &k);
        put32(out, k);
        break;
    }
    case FEAT_OP_SOFT_ERR:
    case FEAT_OP_NUM_ERR_INFO_ENTR:
    case FEAT_OP_WARNING_COMPOSITE_TEM: put32(out, 0); break;
    default:
        // Answers 0 for sensors 2 to 6. The range test relies on their op codes following one
        // another.
        if (op >= FEAT_OP_TEM_SENSOR2 && op <= FEAT_OP_TEM_SENSOR6) put32(out, 0);
        break;
    }
    return NO_ERROR;
}

qlmError rvn_get_feature_fm_blk(rvn_controller *ccp, xt_u16 op, void *out)
{
    // Without a block manager there is nothing to read, so out keeps its content and no error is
    // reported.
    if (!ccp->blk_ctrl) return NO_ERROR;
    switch (op) {
    case FEAT_OP_PCIE_RX_UNCORRECT_CNT: get_pcie_rx_uncorrect_cnt(ccp, out); break;
    case FEAT_OP_PCIE_RX_CORRECT_CNT: get_pcie_rx_correct_cnt(ccp, out); break;
    case FEAT_OP_PCIE_CRC_CNT: get_pcie_crc_cnt(ccp, out); break;
    case FEAT_OP_PLL_LOST_CNT: get_pll_lost_cnt(ccp, out); break;
    case FEAT_OP_PERFM_RW: get_perfm_rw(ccp, out); break;
    case FEAT_OP_ACM_LATENCY: get_acmd_latency(ccp, out); break;
    case FEAT_OP_ENDUR: get_endurance(ccp, out); break;
    case FEAT_OP_ACM_TIME_DET: get_acmd_time_detail(ccp, out); break;
    case FEAT_OP_ERZ_ERR: get_erase_error(ccp, out); break;
    case FEAT_OP_PROG_ERR: get_prog_error(ccp, out); break;
    case FEAT_OP_RAID_RCV: get_raid_recover_num(ccp, out); break;
    case FEAT_OP_RD_DATA: get_read_data(ccp, out); break;
    case FEAT_OP_WR_DATA: get_write_data(ccp, out); break;
    case FEAT_OP_RD_DATA_ALL: get_read_data_all(ccp, out); break;
    case FEAT_OP_WR_DATA_ALL: get_write_data_all(ccp, out); break;
    case FEAT_OP_PRINT: log_print(ccp); break;
    // This query takes far longer than the others, because read_power sleeps between its 480
    // polls.
    case FEAT_OP_POWER: {
        xt_u32 w = 0;
        read_power(ccp->rvn_devID, ccp->dev_handle, SENSOR_CURRENT, nullptr, &w);
        put32(out, w);
        break;
    }
    case FEAT_OP_TEMP_THROTTLE: get_temp_throttle(ccp, out); break;
    // Without a flash manager the output is left as it was.
    case FEAT_OP_CRITICAL_WARNING:
        if (ccp->flash_mgr) {
            xt_u32 w = 0;
            get_critical_warning(ccp->flash_mgr, &w);
            put32(out, w);
        }
        break;
    case FEAT_OP_AVAILABLE_SPARE: get_available_spare(ccp, out); break;
    // The callee fills an aligned local first, and put32 then copies it to an out that may be
    // unaligned.
    case FEAT_OP_PERCENTAGE_USED: {
        xt_u32 v = 0;
        get_percentage_used(ccp, &v);
        put32(out, v);
        break;
    }
    case FEAT_OP_WR_NUM: get_wr_num(ccp, out); break;
    case FEAT_OP_RD_NUM: get_rd_num(ccp, out); break;
    case FEAT_OP_BUSY_TIME: get_busy_time(ccp, out); break;
    case FEAT_OP_PS_CNT: get_ps_cnt(ccp, out); break;
    case FEAT_OP_POH: {
        xt_u32 v = 0;
        get_poh(ccp->blk_ctrl, &v);
        put32(out, v);
        break;
    }
    case FEAT_OP_UNSAFE_SHUTDOWN: get_unsafe_shutdown(ccp, out); break;
    case FEAT_OP_MEDIA_DATA_INTEGRITY_ERR: get_media_data_integrity_err(ccp, out); break;
    case FEAT_WARNING_TEMP_TIME: get_warning_temp_time(ccp, out); break;
    case FEAT_CRITICAL_TEMP_TIME: get_critical_temp_time(ccp, out); break;
    case FEAT_OP_INTEL_WR_DATA_ALL: intel_get_write_data_all(ccp, out); break;
    case FEAT_OP_INTEL_WR_DATA: intel_get_write_data(ccp, out); break;
    default: break;
    }
    return NO_ERROR;
}

// Entry for all feature queries. The number of bytes written depends on op, from one 32-bit word
// to a text field, and the length of out is not checked, so the caller must provide room for the
// op it asks.
qlmError rvn_get_feature(xt_u8 dev, xt_u16 op, void *out)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp) return ERROR_DEVICE_NOT_READY;
    // Only the summary print is asked for without an output.
    if (!out && op != FEAT_OP_PRINT) return ERROR_INVALID_PARAM;
    rvn_log(dev, RVN_LOG, PL_DBG_2, "%s: goldimg %u comp_only %u, FEAT_OP %d\n", __func__, (unsigned)ccp->goldimg,
            (unsigned)ccp->comp_only, (int)op);
    rvn_get_feature_common(ccp, op, out);
    // A goldimg or comp_only card answers just the common features; for the rest out stays
    // untouched and the result is NO_ERROR.
    if (!ccp->goldimg && !ccp->comp_only) rvn_get_feature_fm_blk(ccp, op, out);
    return NO_ERROR;
}

// Shorthand for the first device, number 0.
qlmError get_feature(xt_u16 op, void *out) { return rvn_get_feature(0, op, out); }

// ---- key-SMART backup -------------------------------------------------------------

xt_u32 backup_sblock_info(xt_u8 dev, void *buf, xt_u32 len)
{
    // Returns 0 on success and 1 on any failure; on failure the caller's buffer has not been
    // changed.
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl || !buf) return 1;
    if (len < sizeof(t_backup_sblock_info)) {
        rvn_log(dev, RVN_LOG, PL_ACT, "%s: mem not enough, do nothing\n", __func__);
        return 1;
    }
    // The caller's buffer need not be aligned: work on a copy.
    t_backup_sblock_info *r = static_cast<t_backup_sblock_info *>(qlm_vmalloc(sizeof(*r)));
    if (!r) return 1;
    // Starting from the caller's content keeps entries beyond n, and fields not set below, as they
    // were.
    memcpy(r, buf, sizeof(*r));
    // The stored NAND totals are those of the last checkpoint; the live ones
    // are the per-CPU counters, summed here (the stored ones are the
    // checkpoint's to set, on the scheduler's thread).
    const BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
    // Bounded by the drive's superblocks and by the record's arrays, whichever is smaller, so
    // neither side is overrun.
    const xt_u32 n = ccp->cf.num_blk < RVN_BACKUP_SBLOCKS ? ccp->cf.num_blk : RVN_BACKUP_SBLOCKS;
    for (xt_u32 i = 0; i < n; i++) {
        r->pe[i] = __atomic_load_n(&bm.blockTable[i].hotCount, __ATOMIC_RELAXED);
        // Kept for information: restore_sblock_info does not write it back to the remap list.
        r->phy_blk[i] = bm.remapBlockList[0][i];
    }
    r->total_nand_write = rvn_device_write_total(ccp);
    r->total_nand_read = rvn_device_read_total(ccp);
    r->temp_warn_cnt = bm.temp_warning_cnt;
    r->temp_critical_cnt = bm.temp_critical_cnt;
    r->temp_event_count = bm.temp_event_count;
    r->prog_err_cnt = (xt_u32)bm_count_read(&bm.program_err_cnt);
    r->erase_err_cnt = (xt_u32)bm_count_read(&bm.erase_err_cnt);
    r->read_ecc_cnt = (xt_u32)bm_count_read(&bm.soft_read_recover_cnt);
    r->err_log_entry_cnt = (xt_u32)bm_count_read(&bm.err_log_entry_cnt);
    r->raid_recover_cnt = (xt_u32)bm_count_read(&bm.raid_recover_cnt);
    r->raid_recover_total_cnt = (xt_u32)bm_count_read(&bm.raid_recover_total_cnt);
    r->double_raid_err_cnt = (xt_u32)bm_count_read(&bm.double_raid_err_cnt);
    r->busy_time_sec = __atomic_load_n(&bm.busy_time, __ATOMIC_RELAXED);
    // power_on_hours is copied to power_on_sec without conversion, and back again on restore, so
    // both hold seconds whatever the first name says.
    r->power_on_sec = __atomic_load_n(&bm.power_on_hours, __ATOMIC_RELAXED);
    r->power_save_count = bm.power_save_count;
    r->power_fail_count = bm.power_fail_count;
    r->lba_mismatch_cnt = bm.lba_mismatch_cnt;
    r->pcie_crc_count = bm.pcie_crc_count;
    r->pll_unlocked_count = bm.pll_unlocked_count;
    r->non_media_crc_err_cnt = (xt_u32)bm_count_read(&bm.non_media_crc_err_cnt);
    r->compression_path_err_cnt = (xt_u32)bm_count_read(&bm.compression_path_err_cnt);
    memcpy(buf, r, sizeof(*r));
    qlm_vfree(r);
    return 0;
}

// Counterpart of backup_sblock_info: writes the record's counters into the block manager and
// returns after the checkpoint that stores them. It waits for that checkpoint, so the caller must
// be able to block.
xt_u32 restore_sblock_info(xt_u8 dev, const void *buf, xt_u32 len)
{
    rvn_controller *ccp = rvn_get_ctrl(dev);
    if (!ccp || !ccp->blk_ctrl || !buf) return 1;
    if (len < sizeof(t_backup_sblock_info)) {
        rvn_log(dev, RVN_LOG, PL_ACT, "%s: mem not enough, do nothing\n", __func__);
        return 1;
    }
    // The working copy is made before the mutex is taken, so a failed allocation can return
    // without having changed or locked anything.
    t_backup_sblock_info *r = static_cast<t_backup_sblock_info *>(qlm_vmalloc(sizeof(*r)));
    if (!r) return 1;
    memcpy(r, buf, sizeof(*r));
    rvn_log(dev, RVN_LOG, PL_ACT, "%s: restore key smart info\n", __func__);
    BLOCK_MANAGER &bm = ccp->blk_ctrl->block_manager;
    rvn_scheduler *sch = ctrl_scheduler(ccp);
    if (sch) linux_mutex_lock(&sch->scheduler_mutex);
    const xt_u32 n = ccp->cf.num_blk < RVN_BACKUP_SBLOCKS ? ccp->cf.num_blk : RVN_BACKUP_SBLOCKS;
    // Superblocks beyond the record's capacity keep their present count.
    for (xt_u32 i = 0; i < n; i++) __atomic_store_n(&bm.blockTable[i].hotCount, r->pe[i], __ATOMIC_RELAXED);
    // Both stored totals must be set before copy_log_data runs, since it starts the per-CPU
    // counters from them.
    bm.log_write_data_all = r->total_nand_write;
    bm.log_read_data_all = r->total_nand_read;
    // The live totals are the per-CPU counters, from which every checkpoint
    // takes the stored ones: they start again from the restored totals, as
    // after a checkpoint load.
    copy_log_data(dev);
    bm.temp_warning_cnt = r->temp_warn_cnt;
    bm.temp_critical_cnt = r->temp_critical_cnt;
    bm.temp_event_count = r->temp_event_count;
    bm_count_set(&bm.program_err_cnt, r->prog_err_cnt);
    bm_count_set(&bm.erase_err_cnt, r->erase_err_cnt);
    bm_count_set(&bm.soft_read_recover_cnt, r->read_ecc_cnt);
    bm_count_set(&bm.err_log_entry_cnt, r->err_log_entry_cnt);
    bm.raid_recover_cnt = r->raid_recover_cnt;
    bm.raid_recover_total_cnt = r->raid_recover_total_cnt;
    bm.double_raid_err_cnt = r->double_raid_err_cnt;
    qlm_sync_set_32bit(&bm.busy_time, r->busy_time_sec);
    qlm_sync_set_32bit(&bm.power_on_hours, r->power_on_sec);
    bm.power_save_count = r->power_save_count;
    bm.power_fail_count = r->power_fail_count;
    // The count says how many entries the mismatch log holds; a record from
    // outside may claim more than the log has room for.
    bm.lba_mismatch_cnt = r->lba_mismatch_cnt < RVN_LBA_MISMATCH_ENTRIES ? r->lba_mismatch_cnt : RVN_LBA_MISMATCH_ENTRIES;
    bm.pcie_crc_count = r->pcie_crc_count;
    bm.pll_unlocked_count = r->pll_unlocked_count;
    bm_count_set(&bm.non_media_crc_err_cnt, r->non_media_crc_err_cnt);
    bm_count_set(&bm.compression_path_err_cnt, r->compression_path_err_cnt);
    if (sch) linux_mutex_unlock(&sch->scheduler_mutex);
    qlm_vfree(r);
    // Requested once every counter is in place, because the checkpoint takes its copy of them;
    // asked for earlier, it could store a mix of old and restored values.
    rvn_start_checkpoint(dev);
    rvn_wait_checkpoint_write_done(dev);
    return 0;
}
