// The controller's system monitor: supply check at bring-up, the temperature
// alarm and capacitor window, the alarm interrupt (real or spurious) and the
// card's alert record.
#include "driver/board/board_mgmt.h"
#include "driver/channel/channel.h"
#include "driver/channel/nand_dev.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

// Register offsets, reading limits and status bits share this enum. Readings and limits are raw
// 16-bit codes, so checks compare codes directly and convert to millivolts only for messages.
enum : uint32_t {
    REG_INTR_CONTROL = 0x500,
    REG_DIE = 0x510,
    REG_CORE = 0x514,
    REG_AUX = 0x518,
    REG_TEMP_ALARM = 0x51C,
    REG_CAP_UPPER = 0x548,
    REG_CAP_LOWER = 0x54C,
    REG_CAP = 0x550,
    REG_CORE_EXTREMES = 0x55C,
    REG_AUX_EXTREMES = 0x560,
    // Both ends are valid codes: core runs from 949 to 1048 mV and aux from 2373 to 2622 mV as
    // pellix_sysmon_millivolts converts them.
    CORE_VALID_LOW = 20754,
    CORE_VALID_HIGH = 22936,
    AUX_VALID_LOW = 51883,
    AUX_VALID_HIGH = 57343,
    // The OFF window (319 to 414 mV) lies inside the ON window (289 to 444 mV). The gap gives
    // hysteresis: at 300 mV an installed capacitor stays installed, while a missing one stays
    // missing.
    CAP_OFF_LOW = 20928,
    CAP_OFF_HIGH = 27136,
    CAP_ON_LOW = 18944,
    CAP_ON_HIGH = 29120,
    STATUS_FLUSH = 0x3000,
    STATUS_AUX = 0x400,
    STATUS_CORE = 0x200,
    STATUS_TEMP = 0x100,
    STATUS_OVERTEMP = 0x800,
};

// The card's alert record lives on the master pipeline.
pellix_board* alert_owner(pellix_pipeline* pipe)
{
    // A pipeline without a master is its own owner. Record, read and drop must all go through here
    // to reach the same record and lock.
    pellix_pipeline* m = pipe->master ? pipe->master : pipe;
    return pellix_board_get(m);
}

// Full scale is 1000 mV, and the largest product, 65535000, fits 32 bits. Code 19661 gives 300.
uint32_t capacitor_millivolts(uint32_t code) { return (code & 0xFFFF) * 1000 / 65535; }

}  // namespace

// The reading is the upper 10 bits of the code, with 3000 mV as full scale. Code 20754 becomes
// 324, then 949 mV. The low six bits are lost, so 20753 also prints as 949 although it fails the
// core check.
uint32_t pellix_sysmon_millivolts(uint32_t code) { return (((code & 0xFFFF) >> 6) * 3000) >> 10; }

uint32_t pellix_sysmon_alarm_code(uint32_t celsius)
{
    // This is (celsius + 273.15) * 1024 / 503.975 with both sides scaled by 1000 to stay in
    // integers, rounded down and moved to the upper 10 bits. For 90 C the quotient is 737 and the
    // code 0xB840. Above 230 C the result no longer fits 16 bits.
    return ((uint64_t(celsius) * 1024000 + 279705600) / 503975) << 6;
}

void pellix_sysmon_alarm_limits(pellix_pipeline* pipe, uint32_t kind, uint16_t* lower, uint16_t* upper)
{
    pellix_board* b = pellix_board_get(pipe);
    nand_dev* dev = pipe->channels[0];
    uint32_t lo = 0, hi = 0;
    switch (kind) {
    case PELLIX_ALARM_TEMP:
        lo = 35519;
        hi = dev ? pellix_reg_read(dev, REG_TEMP_ALARM) & 0xFFFF : 0;
        break;
    case PELLIX_ALARM_CORE:
        // These limits are exclusive, one code outside the valid range on each side, and match the
        // bounds the interrupt handler passes for the supplies.
        lo = 20753;
        hi = 22937;
        break;
    case PELLIX_ALARM_AUX:
        lo = 51882;
        hi = 57344;
        break;
    case PELLIX_ALARM_OVERTEMP:
        lo = 51124;
        hi = 51776;
        break;
    case PELLIX_ALARM_FLUSH_OFF:
    case PELLIX_ALARM_FLUSH_ON:
        // The window follows the board's capacitor state, not which of the two flush kinds was
        // asked for. The interrupt handler therefore updates capacitor_installed before it asks
        // for limits.
        if (b && !b->capacitor_monitor) {
            lo = 0;
            hi = 65535;
        } else if (b && b->capacitor_installed) {
            lo = CAP_ON_LOW;
            hi = CAP_ON_HIGH;
        } else {
            lo = CAP_OFF_LOW;
            hi = CAP_OFF_HIGH;
        }
        break;
    // An unknown kind, including 0, leaves the caller's values untouched, so callers initialise
    // them first.
    default: return;
    }
    if (lower) *lower = uint16_t(lo);
    if (upper) *upper = uint16_t(hi);
}

int pellix_check_fpga_voltages(pellix_pipeline* pipe)
{
    // The channel must exist here; unlike the alarm functions, this check has no null test.
    nand_dev* dev = pipe->channels[0];
    const uint32_t core = pellix_reg_read(dev, REG_CORE) & 0xFFFF;
    const uint32_t aux = pellix_reg_read(dev, REG_AUX) & 0xFFFF;
    // Both supplies are checked before returning, so one call reports both faults. The result is 1
    // even when both are bad.
    int bad = 0;
    if (core < CORE_VALID_LOW || core > CORE_VALID_HIGH) {
        kvkl_print("%s: Invalid FPGA core voltage: %dmV\n", KVKL_LOG_ERROR, pipe->name,
                   int(pellix_sysmon_millivolts(core)));
        bad = 1;
    }
    if (aux < AUX_VALID_LOW || aux > AUX_VALID_HIGH) {
        kvkl_print("%s: Invalid FPGA aux voltage: %dmV\n", KVKL_LOG_ERROR, pipe->name,
                   int(pellix_sysmon_millivolts(aux)));
        bad = 1;
    }
    return bad;
}

void pellix_sysmon_program_alarms(pellix_pipeline* pipe)
{
    pellix_board* b = pellix_board_get(pipe);
    nand_dev* dev = pipe->channels[0];
    if (!b || !dev) return;
    b->capacitor_monitor = pipe->mid.vc_capability == 1 ? 1 : 0;
    uint32_t maximum = pipe->mid.temp_limit_c ? pipe->mid.temp_limit_c : 85;
    // At the default of 85 C the register keeps its present content. Any other limit replaces only
    // the code under a fixed upper half: 90 C writes 0xC7B4B840.
    if (maximum != 85)
        pellix_reg_write(dev, REG_TEMP_ALARM, (pellix_sysmon_alarm_code(maximum) & 0xFFFF) | 0xC7B40000u);
    if (b->capacitor_monitor) {
        const uint32_t cap = pellix_reg_read(dev, REG_CAP) & 0xFFFF;
        // A reading inside the narrow window arms the wide one, so the alarm reports the capacitor
        // leaving. Any other reading arms the narrow window.
        if (cap >= CAP_OFF_LOW && cap <= CAP_OFF_HIGH) {
            pellix_reg_write(dev, REG_CAP_LOWER, CAP_ON_LOW);
            pellix_reg_write(dev, REG_CAP_UPPER, CAP_ON_HIGH);
        } else {
            pellix_reg_write(dev, REG_CAP_LOWER, CAP_OFF_LOW);
            pellix_reg_write(dev, REG_CAP_UPPER, CAP_OFF_HIGH);
        }
    }
}

void pellix_sysmon_alert_get(pellix_pipeline* pipe, pellix_alert_record* out)
{
    pellix_board* o = alert_owner(pipe);
    // Without an owner the output is left as the caller set it.
    if (!o) return;
    kvkl_spin_lock(&o->alert_lock);
    *out = o->alert;
    kvkl_spin_unlock(&o->alert_lock);
}

void pellix_sysmon_alert_drop(pellix_pipeline* pipe, uint32_t kind)
{
    pellix_board* o = alert_owner(pipe);
    if (!o) return;
    kvkl_spin_lock(&o->alert_lock);
    o->alert.kinds_seen &= ~kind;
    // A different, later kind stays as the last one. Time, value and window are not cleared by a
    // drop.
    if (o->alert.last_kind == kind) o->alert.last_kind = 0;
    kvkl_spin_unlock(&o->alert_lock);
}

void pellix_sysmon_alarm_intr(pellix_pipeline* pipe, uint32_t status, int from_hardware)
{
    pellix_board* b = pellix_board_get(pipe);
    pellix_board* o = alert_owner(pipe);
    nand_dev* dev = pipe->channels[0];
    if (!b || !o || !dev) return;
    const char* name = pipe->name;
    // Bit 24 masks the alarm source while this call works; the read first preserves the register's
    // other bits.
    pellix_reg_write(dev, REG_INTR_CONTROL, pellix_reg_read(dev, REG_INTR_CONTROL) | (1u << 24));
    kvkl_spin_lock(&o->alert_lock);
    // Each call starts a new record, and a last_kind of 0 then means that nothing was recorded,
    // which the window step below relies on.
    o->alert.last_kind = 0;
    o->alert.kinds_seen = 0;
    o->alert.time = pellix_posix_time();
    kvkl_spin_unlock(&o->alert_lock);

    // Kinds accumulate, but last_kind and value hold only the latest call. With real aux and core
    // alarms together (status 0x600), both bits are set and core is the last kind.
    auto record = [&](uint32_t kind, uint32_t value) {
        kvkl_spin_lock(&o->alert_lock);
        o->alert.kinds_seen |= kind;
        o->alert.last_kind = kind;
        o->alert.value = value;
        kvkl_spin_unlock(&o->alert_lock);
    };
    bool spurious = false;
    bool real = false;  // a supply or temperature alarm failed the channel

    // Flush capacitor.
    if (status & STATUS_FLUSH) {
        const uint32_t cap = pellix_reg_read(dev, REG_CAP) & 0xFFFF;
        const uint32_t lower = pellix_reg_read(dev, REG_CAP_LOWER) & 0xFFFF;
        const uint32_t upper = pellix_reg_read(dev, REG_CAP_UPPER) & 0xFFFF;
        uint32_t kind;
        // The bounds come from the registers, so the window armed last decides. At 300 mV the wide
        // window keeps the capacitor installed and the narrow one reports it missing.
        if (cap < lower || cap > upper) {
            b->capacitor_installed = 0;
            kvkl_print("%s: powercut flush supported but NOT installed (%d mV).\n", KVKL_LOG_VERBOSE, name,
                       int(capacitor_millivolts(cap)));
            pellix_reg_write(dev, REG_CAP_LOWER, CAP_OFF_LOW);
            pellix_reg_write(dev, REG_CAP_UPPER, CAP_OFF_HIGH);
            kind = PELLIX_ALARM_FLUSH_OFF;
        } else {
            b->capacitor_installed = 1;
            kvkl_print("%s: powercut flush supported and enabled (%d mV).\n", KVKL_LOG_VERBOSE, name,
                       int(capacitor_millivolts(cap)));
            pellix_reg_write(dev, REG_CAP_LOWER, CAP_ON_LOW);
            pellix_reg_write(dev, REG_CAP_UPPER, CAP_ON_HIGH);
            kind = PELLIX_ALARM_FLUSH_ON;
        }
        // A flush alarm is recorded but does not fail the channel or set real.
        record(kind, cap);
    }

    // A supply alarm: spurious when the extremes never left the window and
    // the supply reads valid now.
    auto supply = [&](uint32_t bit, const char* which, uint32_t reg, uint32_t extremes_reg, uint32_t low_bound,
                      uint32_t high_limit, uint32_t valid_low, uint32_t valid_high, uint32_t kind) {
        if (!(status & bit)) return;
        const uint32_t ext = pellix_reg_read(dev, extremes_reg);
        const uint32_t cur = pellix_reg_read(dev, reg) & 0xFFFF;
        const uint32_t lowest = ext & 0xFFFF;
        const uint32_t high16 = ext >> 16;
        const bool valid = cur >= valid_low && cur <= valid_high;
        // All four conditions must hold. An excursion kept in the extremes makes the alarm real
        // even if the supply has recovered, and an alarm not raised by hardware is treated as real
        // whatever the readings.
        if (lowest > low_bound && high16 < high_limit && from_hardware && valid) {
            kvkl_print("%s: Warning: Voltage '%s' spurious intr.\n", KVKL_LOG_VERBOSE, name, which);
            spurious = true;
            return;
        }
        // A spurious alarm of this call does not mask a real one.
        kvkl_print("%s: Warning: Voltage '%s' is out of spec. Shutting down channel.\n", KVKL_LOG_ERROR, name, which);
        // The highest value is 10 bits at bits 22-31: a code shifted down by 6.
        const uint32_t highest_code = (ext >> 22) << 6;
        kvkl_print("%s: Warning: Voltage '%s' min/max/cval : %d/%d/%d mV\n", KVKL_LOG_ERROR, name, which,
                   int(pellix_sysmon_millivolts(lowest)), int(pellix_sysmon_millivolts(highest_code)),
                   int(pellix_sysmon_millivolts(cur)));
        pellix_fail_channel_dump(dev, true);
        // The present reading is stored, not the extreme, so it can lie inside the recorded window
        // after a brief excursion.
        record(kind, cur);
        real = true;
    };
    supply(STATUS_AUX, "aux", REG_AUX, REG_AUX_EXTREMES, 51882, 0xE000, AUX_VALID_LOW, AUX_VALID_HIGH,
           PELLIX_ALARM_AUX);
    supply(STATUS_CORE, "core", REG_CORE, REG_CORE_EXTREMES, 20753, 0x5999, CORE_VALID_LOW, CORE_VALID_HIGH,
           PELLIX_ALARM_CORE);

    // Zero means unset at each step: the thermal maximum comes first, then the card's limit, then
    // 85 C.
    const uint32_t maximum =
        b->thermal.maximum ? b->thermal.maximum : (pipe->mid.temp_limit_c ? pipe->mid.temp_limit_c : 85);
    auto temperature = [&](uint32_t bit, int32_t trigger, uint32_t kind, uint32_t state, bool over) {
        if (!(status & bit)) return;
        const uint32_t code = pellix_reg_read(dev, REG_DIE) & 0xFFFF;
        const int32_t t = pellix_thermal_celsius(code);
        // Reaching the trigger counts as real: with a trigger of 85 C, 84 is spurious and 85 fails
        // the channel.
        if (t < trigger && from_hardware) {
            kvkl_print(over ? "%s: Warning: Overtemperature spurious intr (Actual=%d C Trigger=%d C).\n"
                            : "%s: Warning: Thermal spurious intr (Actual=%d C Trigger=%d C).\n",
                       KVKL_LOG_VERBOSE, name, t, trigger);
            spurious = true;
            return;
        }
        kvkl_print(
            over ? "%s: WARNING: Overtemperature detected (%d C).\n" : "%s: WARNING: Temperature is too high (%d C).\n",
            KVKL_LOG_ERROR, name, t);
        b->thermal.alarm_state = state;
        kvkl_print("%s: Thermal irq - %d\n", KVKL_LOG_VERBOSE, name, int(state));
        pellix_fail_channel_dump(dev, true);
        // The raw code is recorded, not degrees, because the limits stored beside it are codes
        // too.
        record(kind, code);
        real = true;
    };
    temperature(STATUS_TEMP, int32_t(maximum), PELLIX_ALARM_TEMP, 1, false);
    // Over-temperature has a fixed trigger and runs last, so when both temperature alarms are
    // real, alarm_state ends at 2 and this kind is the last recorded.
    temperature(STATUS_OVERTEMP, 125, PELLIX_ALARM_OVERTEMP, 2, true);

    // The window of what was recorded: also when a real alarm came with a
    // spurious one (the spurious one does not mask it, above).
    if (!spurious || real) {
        kvkl_spin_lock(&o->alert_lock);
        const uint32_t last = o->alert.last_kind;
        kvkl_spin_unlock(&o->alert_lock);
        if (last) {
            uint16_t lo = 0, hi = 0;
            // The lock is released around this call, which may read a register, and taken again
            // only to store the result.
            pellix_sysmon_alarm_limits(pipe, last, &lo, &hi);
            kvkl_spin_lock(&o->alert_lock);
            o->alert.lower = lo;
            o->alert.upper = hi;
            kvkl_spin_unlock(&o->alert_lock);
        }
    }
    // The alarm source stays masked after a real alarm (the channel has
    // failed). After flush alarms, and after alarms that all proved
    // spurious, it is unmasked again: a spurious alarm must not hide a real
    // one that comes later.
    if (!(status & ~0x30FFu) || (spurious && !real))
        pellix_reg_write(dev, REG_INTR_CONTROL, pellix_reg_read(dev, REG_INTR_CONTROL) & ~(1u << 24));
}
