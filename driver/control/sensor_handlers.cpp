// Sensor, setpoint, power and throttling requests: the board's health as
// board management measures it (system monitor, the management processor's
// sensor lists, the power monitor), the alarm setpoints, the write-throttling
// counters and the identification beacon. Only the setpoints and alerts the
// management interface is given are accepted; anything else is refused
// before the card is touched.
#include <algorithm>
#include <cstring>

#include "driver/board/board_mgmt.h"
#include "driver/board/card_regs.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/board/smp_msg.h"
#include "driver/blockdev/vkl_blockdev.h"
#include "driver/channel/nand_dev.h"
#include "driver/control/control_ioctl.h"
#include "driver/control/ctl_bdev.h"
#include "driver/control/ctl_common.h"
#include "driver/platform/services/kvkl_print.h"
#include "talvex/ioctl_sensors.h"

namespace {

// Record ids matched both in the cached sensor lists and in the raw mailbox replies.
enum : uint32_t { SENSOR_VOLTAGE = 29, SENSOR_CURRENT = 30 };

// Maps a secondary pipeline to its master, and a pipeline without one to itself. Null comes back
// as null, so callers test the result before using it.
pellix_pipeline* master_of(pellix_pipeline* pipe) { return pipe && pipe->master ? pipe->master : pipe; }

// Only the one bit counts; other reasons may be set in the same word without making the pipeline
// minimal. A null pipeline is not minimal.
bool minimal(const pellix_pipeline* pipe) { return pipe && (pipe->pellix_minimal_mode_reason & PELLIX_MINIMAL_MODE); }

// The management processor's supply voltage (the last voltage record), its
// summed current and the board's milliwatts from them.
struct PowerTotals {
    uint32_t voltage = 0, current = 0, milliwatts = 0;
};

// Walks the cached lists of every node and kind. Voltages overwrite one another while currents add
// up, and a missing board yields zeros rather than an error.
PowerTotals power_totals(pellix_pipeline* pipe)
{
    PowerTotals t;
    pellix_board* b = pipe ? pipe->board : nullptr;
    // The cache lock may be taken only once the board's locks are ready; before that the totals
    // stay zero.
    if (!b || !b->locks_ready) return t;
    smp_adc_cache& c = b->adc;
    // Held across the whole walk so that each list pointer, its count and its records belong
    // together.
    kvkl_spin_lock(&c.lock);
    for (uint32_t node = 0; node < SMP_NODES; node++) {
        for (uint32_t kind = 0; kind < SMP_KINDS; kind++) {
            const smp_sensor* l = c.list[node][kind];
            for (uint32_t i = 0; l && i < c.count[node][kind]; i++) {
                if (l[i].id == SENSOR_VOLTAGE)
                    t.voltage = l[i].value;
                else if (l[i].id == SENSOR_CURRENT)
                    t.current += l[i].value;
            }
        }
    }
    kvkl_spin_unlock(&c.lock);
    // Worked out in 64 bits because the product can pass 32 bits before the division: 12000 and
    // 2500 give 30000, while 70000 times 70000 would already wrap.
    t.milliwatts = uint32_t(uint64_t(t.voltage) * t.current / 1000);
    return t;
}

}  // namespace

int vkl_ioctl_get_power_status(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    // Tested before the first register read; the request then fails without filling any part of
    // the record.
    if (pellix_channel_failed(dev)) return -ENXIO;
    varkel_ioctl_power_status r{};
    nand_dev* md = vkl_ctl_management_channel(dev);
    // Each of these registers packs two 16-bit readings and is read once, so both halves come from
    // the same moment. A temperature word of 0x01F401A0 splits into temperature 0x01A0 and peak
    // 0x01F4.
    const uint32_t temp = pellix_reg_read(md, PELLIX_REG_TEMPERATURE),
                   core = pellix_reg_read(md, PELLIX_REG_CORE_EXTREMES),
                   aux = pellix_reg_read(md, PELLIX_REG_AUX_EXTREMES);
    r.temperature = uint16_t(temp);
    r.temperature_peak = uint16_t(temp >> 16);
    r.core_avg = uint16_t(pellix_reg_read(md, PELLIX_REG_CORE_SUPPLY));
    r.core_min = uint16_t(core);
    r.core_peak = uint16_t(core >> 16);
    r.aux_avg = uint16_t(pellix_reg_read(md, PELLIX_REG_AUX_SUPPLY));
    r.aux_min = uint16_t(aux);
    r.aux_peak = uint16_t(aux >> 16);
    pellix_pipeline* m = master_of(pipe);
    if (m) {
        const bool pm = m->board && pmp_present(m);
        r.pm_present = pm ? 1 : 0;
        // Asks about the pipeline the request came in on, not its master. In minimal mode the
        // cached totals are left out and their fields stay zero.
        if (!minimal(pipe)) {
            const PowerTotals t = power_totals(m);
            r.supply_voltage = uint16_t(t.voltage);
            r.current_sum = uint16_t(t.current);
            r.board_mw = t.milliwatts;
        }
        if (pm) {
            r.shunt_uv = uint32_t(pmp_shunt_microvolts(m));
            // Preset to zero, so a peak the call does not write is reported as zero.
            int32_t peaks[2] = {0, 0};
            pmp_shunt_peaks_microvolts(m, &peaks[0], &peaks[1]);
            r.shunt_peak_uv[0] = uint32_t(peaks[0]);
            r.shunt_peak_uv[1] = uint32_t(peaks[1]);
            uint16_t v;
            // The value is halved before it is stored, 24000 becoming 12000. A failed read leaves
            // the field at zero and does not fail the request.
            if (pmp_read_value(m, 9, &v) == 0) r.bus_peak = uint16_t(v / 2);
            if (pmp_read_value(m, 10, &v) == 0) r.bus_min = uint16_t(v / 2);
            // Negative results are raised to zero before the cast; -5 would otherwise show up as
            // 65531.
            r.power_peak_mw = uint16_t(std::max(0, pmp_power_peak_milliwatts(m)));
        }
        if (m->board) {
            r.throttle_reason = m->board->thermal.cause;
            // Reported one above the stored point: a stored 84 goes out as 85.
            r.nand_threshold = m->board->thermal.nand_point + 1;
            r.nand_temperature = uint32_t(std::max(0, smp_nand_temperature(m)));
        }
    }
    return vkl_ctl_copy_out(user, &r, sizeof r);
}

// Asks each node reached over the management mailbox for its sensor records and adds up their
// power. The power monitor is read only when no node was asked.
int vkl_ctl_get_power_info(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev*)
{
    varkel_ioctl_power_info r{};
    pellix_pipeline* m = master_of(pipe);
    bool asked = false;
    uint32_t total = 0;
    for (int row = 7; m && m->smp && row >= 0; row--) {
        // A row counts only when its description was read and it is reached through the mailbox.
        if (!m->node_desc_valid[row] || !m->smp_nodes[row].via_smp) continue;
        const pellix_mid_addr& a = m->smp_nodes[row];
        smp_addr dst{};
        // Clamped to the size of the path, since the stored length bounds the copy on the next
        // line.
        dst.len = std::min<uint8_t>(a.len_or_addr, sizeof a.path);
        std::memcpy(dst.bytes, a.path, dst.len);
        uint8_t reply[640];
        // The reported length is capped at the buffer, so the parser below cannot run past reply
        // whatever the mailbox returns.
        const uint32_t n = std::min<uint32_t>(smp_mailbox_read(m, &dst, 8, 0, sizeof reply, reply), sizeof reply);
        // Set even when the reply is empty: having asked a node at all rules out the fallback to
        // the power monitor.
        asked = true;
        uint32_t volts = 0, amps = 0;
        // Records are five bytes, an id and then a four-byte value, and a partial one at the end
        // is ignored: 12 bytes hold records at 0 and 5 and leave 2 over. The value starts at an
        // odd distance from its neighbours, so it is copied out rather than read through a
        // pointer.
        for (uint32_t at = 0; at + 5 <= n; at += 5) {
            uint32_t v;
            std::memcpy(&v, reply + at + 1, 4);
            if (reply[at] == SENSOR_VOLTAGE)
                volts = v;
            else if (reply[at] == SENSOR_CURRENT)
                amps = v;
        }
        total += uint16_t(uint64_t(volts) * amps / 1000);
    }
    if (!asked && m && m->board) total = uint32_t(std::max(0, pmp_power_milliwatts(m)));
    r.board_mw = total;
    return vkl_ctl_copy_out(user, &r, sizeof r);
}

int vkl_ioctl_get_sensors(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev*)
{
    varkel_ioctl_sensors r;
    if (int rc = vkl_ctl_copy_in(&r, user, sizeof r)) return rc;
    // Nothing the caller sent is used. Clearing the record makes the count start at zero and
    // leaves the unused entries zero on the way out.
    std::memset(&r, 0, sizeof r);
    pellix_pipeline* m = master_of(pipe);
    smp_cursor cur{};
    uint32_t kind, id, value;
    // The count is tested before the cursor is advanced, so a full table ends the walk without
    // fetching a sensor that has no place to go.
    while (m && r.count < VARKEL_SENSOR_ENTRIES && smp_sensor_next(m, &cur, &kind, &id, &value)) {
        varkel_sensor_entry& e = r.entries[r.count++];
        e.node = uint8_t(cur.node);
        e.type = uint8_t(id);
        e.value = value;
    }
    return vkl_ctl_copy_out(user, &r, sizeof r);
}

int vkl_ctl_get_smp_version(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev*)
{
    varkel_ioctl_smp_version r{};
    const pellix_pipeline* m = master_of(pipe);
    for (uint32_t row = 0; m && row < 8; row++) {
        if (!m->node_desc_valid[row]) continue;
        // The second byte of a description tells the controller (0) from the adapter (2). The
        // valid flags make the lowest matching row win; later rows of the same kind are skipped.
        const uint8_t* d = m->node_desc[row];
        // Each version as build, micro, minor, major: the description's order.
        if (d[1] == 0 && !r.ctrl_valid) {
            r.ctrl_valid = 1;
            std::memcpy(r.ctrl_app, d + 15, 4);
            std::memcpy(r.ctrl_boot, d + 11, 4);
        } else if (d[1] == 2 && !r.adapter_valid) {
            r.adapter_valid = 1;
            std::memcpy(r.adapter_app, d + 15, 4);
            std::memcpy(r.adapter_boot, d + 11, 4);
        }
    }
    return vkl_ctl_copy_out(user, &r, sizeof r);
}

int vkl_ctl_clear_power_peaks(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev*)
{
    uint32_t mask;
    if (int rc = vkl_ctl_copy_in(&mask, user, sizeof mask)) return rc;
    pellix_pipeline* m = master_of(pipe);
    // With no power monitor there is nothing to clear, and the request counts as done. The mask
    // has been copied by then, so a bad pointer still fails.
    if (!m || !m->board || !pmp_present(m)) return 0;
    return pmp_clear_peaks(m, mask) ? -EPERM : 0;
}

int vkl_ctl_get_throttle_stats(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    const vkl_ctl_bdev_ref ref(dev);
    if (!ref) return -EINVAL;
    varkel_ioctl_throttle r{};
    // Mode and reason are loaded one after the other without ordering, so the pair may straddle a
    // change of mode.
    r.write_mode = ref.get()->write_mode.load(std::memory_order_relaxed);
    r.reason = ref.get()->write_mode_reason.load(std::memory_order_relaxed);
    const pellix_pipeline* m = master_of(pipe);
    if (m && m->board) {
        r.power_count = m->board->pm.throttle_count;
        r.power_last = m->board->pm.last_throttle_time;
        r.thermal_count = m->board->thermal.throttle_count;
        r.thermal_last = m->board->thermal.last_throttle_time;
    }
    return vkl_ctl_copy_out(user, &r, sizeof r);
}

int vkl_ioctl_hook_call(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev*)
{
    varkel_ioctl_beacon r;
    if (int rc = vkl_ctl_copy_in(&r, user, sizeof r)) return rc;
    const int rc = pipe ? pellix_beacon_control(pipe, r.command) : -ENODEV;
    // Returned before the copy-out, so the record is untouched. A missing pipeline ends here too.
    if (rc == -ENODEV) return -ENOTTY;  // the card keeps no beacon
    // Only a query replaces the state; other commands hand back what the caller sent.
    if (r.command == VARKEL_BEACON_QUERY) r.state = rc == 1 ? 1 : 0;
    if (int c = vkl_ctl_copy_out(user, &r, sizeof r)) return c;
    // A positive result is already told through state, so it becomes plain success.
    return rc < 0 ? rc : 0;
}

// ---- setpoints -----------------------------------------------------------------------

namespace {

enum : uint32_t {
    ALERT_VCAP_BAD = 32,
    ALERT_VCAP_GOOD = 64,
    ALERTS_GIVEN = PELLIX_ALARM_TEMP | PELLIX_ALARM_CORE | PELLIX_ALARM_AUX | PELLIX_ALARM_OVERTEMP | ALERT_VCAP_BAD |
                   ALERT_VCAP_GOOD,
    // Below this a power limit leaves the monitor's warning level negative.
    POWER_LIMIT_MIN_MW = 100,
};

// Builds one value for all the requested alerts and hands it over in a single call. From 94,
// temperature sets 350, core sets 606 or, with temperature, 862; the rest add their bit.
// Temperature with aux is 350 + 1024 = 1374. The order matters: the first two assign, so they must
// precede the additions.
int raise_alerts(pellix_pipeline* pipe, uint32_t mask)
{
    const char* name = vkl_ctl_pipe_name(pipe);
    uint32_t value = 94;
    // Captures value by reference, so each line prints the sum as it stands after that alert.
    auto note = [&](const char* what) {
        kvkl_print("%s: Setting alert %s. completion record=0x%x\n", KVKL_LOG_VERBOSE, name, what, value);
    };
    if (mask & PELLIX_ALARM_TEMP) {
        value = 350;
        note("temperature");
    }
    if (mask & PELLIX_ALARM_CORE) {
        value = mask & PELLIX_ALARM_TEMP ? 862 : 606;
        note("vccint");
    }
    if (mask & PELLIX_ALARM_AUX) {
        value += 0x400;
        note("vccaux");
    }
    if (mask & PELLIX_ALARM_OVERTEMP) {
        value += 0x800;
        note("overtemp");
    }
    if (mask & ALERT_VCAP_GOOD) {
        value += 0x2000;
        note("vcap good");
    }
    if (mask & ALERT_VCAP_BAD) {
        value += 0x1000;
        note("vcap bad");
    }
    pellix_sysmon_alarm_intr(pipe, value, 0);
    return 0;
}

}  // namespace

// The alert selector either raises alerts or reads the last one. Any other selector is written
// first, unless read_only is set, and then read back into the same record.
int vkl_ioctl_setpoints(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_setpoint r;
    if (int rc = vkl_ctl_copy_in(&r, user, sizeof r)) return rc;
    pellix_pipeline* m = master_of(pipe);
    if (!m || !m->board) return -ENODEV;
    if (r.selector == VARKEL_SETPOINT_ALERT) {
        // Only a mask with both other fields zero raises alerts; every other combination falls
        // through to the query.
        if (r.alert_mask && r.must_be_zero == 0 && r.reading == 0) {
            // Only the alerts management may raise: anything else would
            // reach the alarm handling as an alarm the card never gives.
            if (r.alert_mask & ~uint32_t(ALERTS_GIVEN)) return -EINVAL;
            return raise_alerts(m, r.alert_mask);
        }
        pellix_alert_record a{};
        pellix_sysmon_alert_get(m, &a);
        varkel_ioctl_setpoint out{};
        // The answer reuses the setpoint record, so the selector field carries the kinds of alert
        // seen.
        out.selector = a.kinds_seen;
        out.reading = a.value;
        out.low = a.lower;
        out.high = a.upper;
        out.read_only = r.read_only;
        return vkl_ctl_copy_out(user, &out, sizeof out);
    }
    r.alert_mask = r.must_be_zero = r.unused12 = 0;
    // The top bit of the low byte and everything above it are ignored: 0x81 selects the same
    // setpoint as 0x01. The alert test above compares the whole word.
    const uint32_t sel = r.selector & 0x7F;
    nand_dev* md = vkl_ctl_management_channel(dev);
    if (!r.read_only) {
        if (sel == VARKEL_SETPOINT_TEMP) {
            if (pellix_channel_failed(md)) return -ENXIO;
            // A high of 0xFFFF leaves the register as it is, and the request goes on to read the
            // limits back. A high of 0x0055 writes 0xC7B40055.
            if (r.high != 0xFFFF) pellix_reg_write(md, PELLIX_REG_TEMP_ALARM, 0xC7B4u << 16 | r.high);
        } else if (sel == VARKEL_SETPOINT_POWER && pmp_present(m)) {
            if (r.high < POWER_LIMIT_MIN_MW) return -EINVAL;
            if (pmp_set_limit(m, r.high) != 0) return -EIO;
        } else {
            kvkl_print("%s: Attempt to set a non-settable setpoint (0x%x).\n", KVKL_LOG_ERROR, vkl_ctl_pipe_name(pipe),
                       r.selector);
            return -EINVAL;
        }
    }
    switch (sel) {
    case VARKEL_SETPOINT_TEMP:
        // Repeated because a read-only request has skipped the check in the write branch.
        if (pellix_channel_failed(md)) return -ENXIO;
        pellix_sysmon_alarm_limits(m, PELLIX_ALARM_TEMP, &r.low, &r.high);
        r.reading = pellix_reg_read(md, PELLIX_REG_TEMPERATURE) & 0xFFFF;
        break;
    case VARKEL_SETPOINT_POWER:
        r.reading = power_totals(m).milliwatts;
        r.low = r.high = 0;
        // The limit is capped to fit 16 bits, so 70000 reads as 65535. With no monitor it stays
        // zero.
        if (pmp_present(m)) r.high = uint16_t(std::min<uint32_t>(pmp_limit_in_force(m), 0xFFFF));
        break;
    case VARKEL_SETPOINT_CORE:
        r.low = 0x5111;
        r.high = 0x5999;
        break;
    case VARKEL_SETPOINT_AUX:
        r.low = 0xCAAA;
        r.high = 0xE000;
        break;
    // Reached only by read-only requests, as a write to an unknown selector has been refused
    // already.
    default: return -EINVAL;
    }
    return vkl_ctl_copy_out(user, &r, sizeof r);
}
