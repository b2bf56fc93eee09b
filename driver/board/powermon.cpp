// The PCIe power monitor: a monitor chip on the management bus, or the
// management processor's power items on message boards; its readers, the
// slot limit, the smoothed power and the step-wise power-limit throttle with
// the card's master and slave pipelines, and the power alert.
#include <cstring>

#include "driver/board/board_chan.h"
#include "driver/board/board_mgmt.h"
#include "driver/board/card_regs.h"
#include "driver/board/smp_bus.h"
#include "driver/board/smp_msg.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/worker.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

enum : uint32_t {
    REG_ALERT_ENABLE = 0xC00,
    REG_ALERT_REARM = 0xC04,
    REG_INTR_CONTROL = 0x500,
};

// The power node lies behind the management processor.
bool node_behind_smp(const pellix_pipeline* pipe)
{
    // A via_smp entry with length 0 counts as no node, so both fields have to be tested. A
    // pipeline without message state takes the direct bus path.
    const pellix_mid_addr& a = pipe->smp_nodes[PELLIX_NODE_FURTHER];
    return pipe->smp && a.via_smp && a.len_or_addr > 0;
}

smp_addr power_node(const pellix_pipeline* pipe)
{
    const pellix_mid_addr& a = pipe->smp_nodes[PELLIX_NODE_FURTHER];
    smp_addr s{};
    // The cut length is stored in s.len and also drives the copy, so the two agree even when the
    // table holds a longer path.
    s.len = a.len_or_addr > SMP_ADDR_MAX ? uint8_t(SMP_ADDR_MAX) : a.len_or_addr;
    std::memcpy(s.bytes, a.path, s.len);
    return s;
}

// The 12 V readings of the power item: millivolts and milliamps (0 when missing).
void power_item(pellix_pipeline* pipe, int32_t* mv, int32_t* ma)
{
    *mv = *ma = 0;
    // The message state and the node table belong to the master, so a virtual controller asks
    // through it.
    pellix_pipeline* m = pipe->master ? pipe->master : pipe;
    const smp_addr a = power_node(m);
    uint8_t buf[640];
    const uint32_t n = smp_mailbox_read(m, &a, 8, 0, sizeof buf, buf);
    // The reply is a run of five-byte records: an item number, then a little-endian 32-bit value.
    // A short tail is ignored, and an item that is absent leaves its zero.
    for (uint32_t i = 0; i + 5 <= n; i += 5) {
        const int32_t v = int32_t(uint32_t(buf[i + 1]) | uint32_t(buf[i + 2]) << 8 | uint32_t(buf[i + 3]) << 16 |
                                  uint32_t(buf[i + 4]) << 24);
        if (buf[i] == 29)
            *mv = v;
        else if (buf[i] == 30)
            *ma = v;
    }
}

// The value comes back unsigned, 0 to 65535, so callers of signed registers must cast it to
// int16_t. A failed read also gives 0, which only `ok` tells from a real zero.
int32_t chip_value(pellix_pipeline* pipe, uint8_t reg, bool* ok)
{
    uint16_t v = 0;
    *ok = pmp_read_value(pipe, reg, &v) == 0;
    return *ok ? int32_t(v) : 0;
}

}  // namespace

// The register is a signed 16-bit count; full scale (+-40 A) does not fit the
// product in 32 bits, nor the result in 16.
int32_t pmp_current_from_raw(uint16_t raw) { return int32_t(int64_t(int16_t(raw)) * 40000 / 32767); }

// One step is 12000 / 20 = 600 mW, rounded down so the coded limit does not exceed the one asked
// for. 25000 mW gives 41 steps and the code 0x2902, which pmp_limit_in_force reads back as 24600.
uint16_t pmp_limit_code(uint32_t milliwatts)
{
    // 64-bit, and the comparator takes only 8 bits of the step count.
    uint64_t steps = uint64_t(milliwatts) * 20 / 12000;
    // Without the cap, 153600 mW would be 256 steps, and the shift into 16 bits would leave a step
    // count of 0. The highest limit that can be coded is 255 * 600 = 153000 mW.
    if (steps > 0xFF) steps = 0xFF;
    return uint16_t((steps << 8) | 2);
}

int32_t pmp_shunt_microvolts(pellix_pipeline* pipe)
{
    if (node_behind_smp(pipe)) return 0;
    bool ok;
    // The register is a signed count of 10 microvolts: 0xFFFE is -2 and gives -20.
    return int32_t(int16_t(chip_value(pipe, 3, &ok))) * 10;
}

int32_t pmp_bus_millivolts(pellix_pipeline* pipe)
{
    if (node_behind_smp(pipe)) {
        int32_t mv, ma;
        power_item(pipe, &mv, &ma);
        return mv;
    }
    bool ok;
    // A count is half a millivolt, so 24300 reads as 12150 mV.
    return chip_value(pipe, 4, &ok) >> 1;
}

int32_t pmp_current_milliamps(pellix_pipeline* pipe)
{
    if (node_behind_smp(pipe)) {
        int32_t mv, ma;
        power_item(pipe, &mv, &ma);
        return ma;
    }
    bool ok;
    const int32_t raw = chip_value(pipe, 6, &ok);
    // The raw count passes through as unsigned and is reinterpreted as signed in the conversion:
    // 0x4000 gives 20000 mA.
    return ok ? pmp_current_from_raw(uint16_t(raw)) : 0;
}

int32_t pmp_power_milliwatts(pellix_pipeline* pipe)
{
    if (node_behind_smp(pipe)) {
        int32_t mv, ma;
        power_item(pipe, &mv, &ma);
        // The product is taken in 64 bits because both factors are full 32-bit values from the
        // message.
        return int32_t(int64_t(mv) * ma / 1000);
    }
    bool ok;
    const int32_t raw = chip_value(pipe, 6, &ok);
    // The chip path works from current alone at a fixed 12150 mV, without a second bus read for
    // the voltage: 2000 mA gives 24300 mW. Reverse current gives a negative power, which pmp_eval
    // counts as zero.
    return ok ? int32_t(int64_t(pmp_current_from_raw(uint16_t(raw))) * 12150 / 1000) : 0;
}

void pmp_shunt_peaks_microvolts(pellix_pipeline* pipe, int32_t* positive, int32_t* negative)
{
    bool ok;
    const bool smp = node_behind_smp(pipe);
    // Either pointer may be null, which also saves that register's bus transaction. `ok` is not
    // looked at, so a failed read shows as 0.
    if (positive) *positive = smp ? 0 : int32_t(int16_t(chip_value(pipe, 7, &ok))) * 10;
    if (negative) *negative = smp ? 0 : int32_t(int16_t(chip_value(pipe, 8, &ok))) * 10;
}

void pmp_bus_peaks_millivolts(pellix_pipeline* pipe, int32_t* highest, int32_t* lowest)
{
    bool ok;
    const bool smp = node_behind_smp(pipe);
    if (highest) *highest = smp ? 0 : chip_value(pipe, 9, &ok) >> 1;
    if (lowest) *lowest = smp ? 0 : chip_value(pipe, 10, &ok) >> 1;
}

int32_t pmp_power_peak_milliwatts(pellix_pipeline* pipe)
{
    if (node_behind_smp(pipe)) return 0;
    bool ok;
    // The register is unsigned, and 65535 * 480000 needs the 64-bit product. A count of 1024 gives
    // 25001 mW.
    return int32_t(int64_t(chip_value(pipe, 11, &ok)) * 480000 / 19660);
}

int pmp_set_limit(pellix_pipeline* pipe, uint32_t milliwatts)
{
    if (node_behind_smp(pipe)) {
        // The message carries two little-endian words, the second 100 mW below the first: 25000 is
        // sent with 24900. The limit must be at least 100, or the unsigned subtraction wraps;
        // chip_setup replaces anything up to 5000 beforehand.
        const uint32_t v[2] = {milliwatts, milliwatts - 100};
        uint8_t buf[8];
        for (int i = 0; i < 2; ++i)
            for (int k = 0; k < 4; ++k) buf[i * 4 + k] = uint8_t(v[i] >> (8 * k));
        const smp_addr a = power_node(pipe);
        return smp_mailbox_write_once(pipe, &a, 32, 0, sizeof buf, buf) == 8 ? 0 : -1;
    }
    nand_dev* dev = pipe->channels[0];
    // smp_bus_write_u16 takes smp_lock and selects the bus itself, so neither is done here.
    return dev ? smp_bus_write_u16(dev, 20, pmp_limit_code(milliwatts)) : -1;
}

uint32_t pmp_limit_in_force(pellix_pipeline* pipe)
{
    if (node_behind_smp(pipe)) {
        uint8_t buf[8] = {};
        const smp_addr a = power_node(pipe);
        // The limit is the first word of the reply, so four bytes are enough. A return of 0 means
        // it could not be read.
        if (smp_mailbox_read(pipe, &a, 32, 0, sizeof buf, buf) < 4) return 0;
        return uint32_t(buf[0]) | uint32_t(buf[1]) << 8 | uint32_t(buf[2]) << 16 | uint32_t(buf[3]) << 24;
    }
    uint16_t v = 0;
    if (pmp_read_value(pipe, 20, &v) != 0) return 0;
    // Undoes pmp_limit_code: the high byte is the step count and the low byte is dropped. The
    // result is the rounded limit, not the one that was asked for.
    return uint32_t(v >> 8) * 600;
}

int pmp_clear_peaks(pellix_pipeline* pipe, uint32_t mask)
{
    nand_dev* dev = pipe->channels[0];
    if (!dev) return -1;
    // The mask bits name the peak registers that the readers above use: 1 and 2 the bus peaks, 4
    // the power peak, 8 the positive shunt peak. A failed write does not stop the remaining
    // entries.
    static const struct {
        uint32_t bit;
        uint8_t reg;
    } order[] = {{1, 9}, {2, 10}, {4, 11}, {8, 7}};
    bool failed = false;
    for (const auto& o : order)
        if ((mask & o.bit) && smp_bus_write_u16(dev, o.reg, 1) != 0) failed = true;
    // Bit 16, the negative shunt peak, is handled apart from the table because it is skipped once
    // an earlier write has failed.
    if ((mask & 16) && !failed && smp_bus_write_u16(dev, 8, 1) != 0) failed = true;
    return failed ? -1 : 0;
}

bool pmp_external_power_present(pellix_pipeline* pipe)
{
    pellix_pipeline* m = pipe->master ? pipe->master : pipe;
    if (!m->smp) return false;
    const smp_addr own = m->smp->own.addr;
    uint8_t buf[640];
    // Each proper prefix of the own address is the address of a board further up the path. An
    // address of length 3 asks the prefixes of length 1 and 2; length 0 or 1 asks nobody and the
    // answer is false.
    for (uint32_t k = 1; k < own.len; ++k) {
        smp_addr a{};
        a.len = uint8_t(k);
        std::memcpy(a.bytes, own.bytes, k);
        const uint32_t n = smp_mailbox_read(m, &a, 8, 0, sizeof buf, buf);
        for (uint32_t i = 0; i + 5 <= n; i += 5) {
            const uint32_t v = uint32_t(buf[i + 1]) | uint32_t(buf[i + 2]) << 8 | uint32_t(buf[i + 3]) << 16 |
                               uint32_t(buf[i + 4]) << 24;
            // One board with item 31 at 9000 or more settles it, so the boards further along are
            // not asked.
            if (buf[i] == 31 && v >= 9000) return true;
        }
    }
    return false;
}

namespace {

// The pipeline must have a channel; pmp_configure checks that before calling.
void chip_setup(pellix_pipeline* pipe, uint32_t limit)
{
    nand_dev* dev = pipe->channels[0];
    // A monitor behind the management processor has no registers to reach from here, so it is
    // given the limit alone.
    if (!node_behind_smp(pipe)) {
        smp_bus_write_u16(dev, 0, 0x8000);
        smp_bus_write_u16(dev, 0, 0x299F);
        smp_bus_write_u16(dev, 2, 0x84);
        smp_bus_write_u16(dev, 22, 0x068D);
        smp_bus_write_u16(dev, 21, 0xFFF0);
    }
    // The same substitution as in effective_limit. The two must agree, or the monitor would alert
    // at one limit while the averaged power is compared with another.
    pmp_set_limit(pipe, limit <= 5000 ? 25000 : limit);
}

// A slot limit of 5000 mW or less, including 0, is replaced by 25000; 75000 stays as it is.
uint32_t effective_limit(const pellix_pipeline* pipe)
{
    return pipe->slot_power_limit_mw <= 5000 ? 25000 : pipe->slot_power_limit_mw;
}

bool limiting(const pellix_pipeline* pipe) { return pipe->power_limit_watched != 0; }

// Level update: whether the level is non-zero afterwards.
bool throttle_level(pellix_pipeline* pipe, bool alert)
{
    pellix_board* b = pipe->board;
    pellix_power_monitor& pm = b->pm;
    nand_dev* dev = pipe->channels[0];
    // One pipeline of the card (role 1) works out the level and publishes it through card_state2.
    // The other copies it, so both throttle alike from one measurement.
    if (pm.role == 1) {
        const uint32_t step = (pipe->adapter_type == 2 || pipe->adapter_type == 14) && !dev->ctrl_gen2 ? 10 : 1;
        // The level stays within 0 to 256. With a step of 10, 250 goes up to 256 and 7 goes down
        // to 0, so the unsigned subtraction cannot wrap. An alert raises the level even while the
        // average is still under the limit.
        if (pm.average > effective_limit(pipe) || alert)
            pm.level = pm.level + step > 256 ? 256 : pm.level + step;
        else
            pm.level = pm.level > step ? pm.level - step : 0;
        if (pipe->card_state2) __atomic_store_n(pipe->card_state2, pm.level, __ATOMIC_RELEASE);
    } else if (pipe->card_state2) {
        pm.level = __atomic_load_n(pipe->card_state2, __ATOMIC_ACQUIRE);
    }
    // The amount is base * level / 8, multiplied in 64 bits before the shift: a base of 1000 gives
    // 125 at level 1 and 32000 at level 256.
    pm.amounts[0] = uint32_t(uint64_t(__atomic_load_n(&b->thr.base[0], __ATOMIC_RELAXED)) * pm.level >> 3);
    if (!dev->ctrl_gen2 && effective_limit(pipe) < 34750) {
        pm.amounts[1] = uint32_t(uint64_t(__atomic_load_n(&b->thr.base[1], __ATOMIC_RELAXED)) * pm.level >> 3);
        pm.amounts[2] = uint32_t(uint64_t(__atomic_load_n(&b->thr.base[2], __ATOMIC_RELAXED)) * pm.level >> 3);
    } else {
        pm.amounts[1] = pm.amounts[2] = 0;
    }
    // Counts updates that leave a non-zero level, so one long throttling period adds many.
    if (pm.level) {
        // The information tree reads these from other threads.
        __atomic_store_n(&pm.throttle_count, pm.throttle_count + 1, __ATOMIC_RELAXED);
        __atomic_store_n(&pm.last_throttle_time, pellix_posix_time(), __ATOMIC_RELAXED);
    }
    return pm.level != 0;
}

}  // namespace

void pmp_configure(pellix_pipeline* pipe)
{
    pellix_board* b = pellix_board_get(pipe);
    nand_dev* dev = pipe->channels[0];
    if (!b || !dev) return;
    pellix_power_monitor& pm = b->pm;
    // A pipeline with no card record has nobody to follow, so it measures for itself.
    pm.role = pipe->first_of_card || !pipe->card_record ? 1 : 0;
    // Each sample carries a tenth of the average, and the accumulator keeps 7 fraction bits so
    // that small changes are not lost in the integer division.
    pm.weight = 10;
    pm.shift = 7;
    pm.level = 0;
    pm.acc = pm.average = 0;
    std::memset(pm.amounts, 0, sizeof pm.amounts);
    // Set before the returns below, because a pipeline that does not own the chip still has to
    // pass pmp_eval's check to follow the shared level.
    pm.configured = 1;
    // The chip and its alert are set up by the master alone.
    if (pipe->master != pipe) return;
    pm.present = pmp_present(pipe) ? 1 : 0;
    if (!pm.present) {
        pellix_reg_write(dev, REG_ALERT_ENABLE, 0);
        return;
    }
    chip_setup(pipe, pipe->slot_power_limit_mw);
    pm.state = 0;
    // Cleared after the chip has been programmed, so an alert raised by the half-changed settings
    // does not start throttling.
    if (pellix_board_chan* bc = pellix_board_chan_of(dev))
        bc->powermon_alert_pending.store(uint8_t(0), std::memory_order_release);
    if (limiting(pipe)) {
        const uint32_t limit = effective_limit(pipe);
        pellix_reg_write(dev, REG_ALERT_REARM, 1);
        pellix_reg_write(dev, REG_ALERT_ENABLE, 1);
        kvkl_print("%s: PCIe power monitor enabled (%s). Limit set to %d.%d watts.\n", KVKL_LOG_VERBOSE, pipe->name,
                   pm.role ? "master" : "slave", int(limit / 1000), int(limit % 1000));
    } else {
        pellix_reg_write(dev, REG_ALERT_ENABLE, 0);
        kvkl_print("%s: PCIe power monitor: disabled\n", KVKL_LOG_VERBOSE, pipe->name);
    }
}

uint32_t pmp_eval(pellix_pipeline* pipe, uint64_t now_us, uint32_t out[3])
{
    pellix_board* b = pipe->board;
    nand_dev* dev = pipe->channels[0];
    // Cleared first, so that each early return means no throttling.
    out[0] = out[1] = out[2] = 0;
    if (!b || !dev || !b->pm.configured) return 0;
    pellix_power_monitor& pm = b->pm;
    if (!limiting(pipe)) {
        pellix_sysmon_alert_drop(pipe, PELLIX_ALARM_POWER);
        return 0;
    }
    out[0] = pm.amounts[0];
    out[1] = pm.amounts[1];
    out[2] = pm.amounts[2];
    bool sampled = false;
    // The first call samples at once, later ones at most every 100 ms, however often the caller
    // evaluates.
    if (pm.last_sample_us == 0 || now_us - pm.last_sample_us >= 100000) {
        pm.last_sample_us = now_us;
        // A following pipeline feeds zeros into its own average, which throttle_level does not use
        // for that role.
        const int32_t mw = pm.role == 1 ? pmp_power_milliwatts(pipe) : 0;
        const uint64_t p = mw > 0 ? uint64_t(mw) : 0;
        const uint64_t w = pm.weight;
        // A moving average with 7 fraction bits. From zero, a steady 20000 mW adds 256000 per
        // sample: the average is 2000 after the first and 3800 after the second.
        pm.acc = ((w - 1) * pm.acc) / w + (p << pm.shift) / w;
        // Adding half a unit before the shift rounds to the nearest milliwatt.
        pm.average = (pm.acc + (1ull << (pm.shift - 1))) >> pm.shift;
        sampled = true;
    }
    pellix_board_chan* bc = pellix_board_chan_of(dev);
    const bool alert = bc && bc->powermon_alert_pending.load(std::memory_order_acquire) != 0;
    // State 1 is throttling. The level then moves on each alert and each sample, so falling from
    // 256 in steps of 1 takes 256 samples, at least 25 seconds. In state 0 an alert is needed to
    // begin; a high average alone does not start it.
    if (pm.state == 1) {
        if (alert || sampled) {
            if (!throttle_level(pipe, alert)) {
                pm.state = 0;
                pellix_sysmon_alert_drop(pipe, PELLIX_ALARM_POWER);
            }
        }
        if (alert) {
            // The flag is cleared before the alert is re-armed. The other way round, a new alert
            // arriving in between would be wiped out with the old one.
            bc->powermon_alert_pending.store(0, std::memory_order_release);
            pellix_reg_write(dev, REG_ALERT_REARM, 1);
        }
    } else if (alert) {
        throttle_level(pipe, true);
        pm.state = 1;
        bc->powermon_alert_pending.store(0, std::memory_order_release);
        pellix_reg_write(dev, REG_ALERT_REARM, 1);
        pellix_pipeline* m = pipe->master ? pipe->master : pipe;
        pellix_board* o = pellix_board_get(m);
        if (o) {
            // Both values are read before alert_lock is taken: they are slow bus or message
            // transfers, and the chip path takes a mutex, which must not happen under a spin lock.
            const uint32_t peak = uint32_t(pmp_power_peak_milliwatts(pipe));
            const uint32_t limit = pmp_limit_in_force(pipe);
            kvkl_spin_lock(&o->alert_lock);
            o->alert.kinds_seen |= PELLIX_ALARM_POWER;
            // The first alert's details are kept until last_kind goes back to 0; later ones just
            // add to kinds_seen.
            const bool set_last = o->alert.last_kind == 0;
            if (set_last) {
                o->alert.last_kind = PELLIX_ALARM_POWER;
                o->alert.time = pellix_posix_time();
                o->alert.value = peak & 0xFFFF;
                o->alert.lower = 0;
                o->alert.upper = uint16_t(limit > 0xFFFF ? 0xFFFF : limit);
            }
            kvkl_spin_unlock(&o->alert_lock);
            // The power peak is cleared once it has been recorded, so that the next record shows a
            // new peak. If this alert was not recorded, the peak is left in place.
            if (set_last && !node_behind_smp(pipe)) pmp_clear_peaks(pipe, 4);
        }
    }
    // Copied after the level update, so a change takes effect in this call rather than the next.
    out[0] = pm.amounts[0];
    out[1] = pm.amounts[1];
    out[2] = pm.amounts[2];
    return out[0];
}

void pellix_write_path_enable(pellix_pipeline* pipe)
{
    nand_dev* dev = pipe->channels[0];
    pellix_board* b = pellix_board_get(pipe);
    if (!dev) return;
    pellix_reg_write(dev, PELLIX_REG_WRITE_PATH_ARM, 1);
    pellix_reg_write(dev, PELLIX_REG_PCF_CONTROL, 1);
    if (!pellix_in_minimal_mode(pipe)) {
        const int32_t strict = kvkl_param_STRICT_SYNC;
        // A negative parameter means automatic: strict when the board has a capacitor monitor, not
        // strict when it has none or there is no board record. 0 turns it off, and a positive
        // value turns it on.
        dev->strict_sync.store(uint8_t(strict < 0 ? (b && b->capacitor_monitor ? 1 : 0) : strict != 0),
                               std::memory_order_relaxed);
        // Bit 26 is cleared by read-modify-write, which keeps the other bits of the register.
        pellix_reg_write(dev, REG_INTR_CONTROL, pellix_reg_read(dev, REG_INTR_CONTROL) & ~(1u << 26));
    }
    if (limiting(pipe)) pellix_reg_write(dev, REG_ALERT_ENABLE, 1);
}
