// Records of the sensor, setpoint, power and throttling requests. Byte-exact
// little-endian layouts, identical for 32- and 64-bit callers (offsets
// asserted); each record's size is its request number's size field.
#pragma once
#include <cstddef>
#include <cstdint>

#include "talvex/ioctl.h"

// VARKEL_IOCTL_GET_POWER_STATUS (zeroed first). Raw system-monitor codes.
struct varkel_ioctl_power_status {
    uint16_t temperature;  // 0
    uint16_t temperature_peak;  // 2
    uint16_t core_avg;  // 4
    uint16_t core_min;  // 6
    uint16_t core_peak;  // 8
    uint16_t aux_avg;  // 10
    uint16_t aux_min;  // 12
    uint16_t aux_peak;  // 14
    uint8_t pm_present;  // 16
    // Names the byte that alignment would otherwise leave as padding, so the 16-bit supply_voltage
    // starts at the even offset 18 and no record byte lies outside a member.
    uint8_t unused17;  // 17
    uint16_t supply_voltage;  // 18
    uint32_t shunt_uv;  // 20
    uint32_t shunt_peak_uv[2];  // 24
    uint32_t board_mw;  // 32
    // Halved into an integer, so a reader doubles it to return to the monitor's scale, and an odd
    // monitor value cannot come back exactly.
    uint16_t bus_peak;  // 36: power-monitor value 9, halved
    uint16_t bus_min;  // 38: power-monitor value 10, halved
    uint16_t power_peak_mw;  // 40
    uint16_t current_sum;  // 42
    uint32_t throttle_reason;  // 44
    uint32_t nand_threshold;  // 48
    uint32_t nand_temperature;  // 52
};
VARKEL_FIELD_CHECK(varkel_ioctl_power_status, pm_present, 16);
VARKEL_FIELD_CHECK(varkel_ioctl_power_status, supply_voltage, 18);
VARKEL_FIELD_CHECK(varkel_ioctl_power_status, shunt_uv, 20);
VARKEL_FIELD_CHECK(varkel_ioctl_power_status, board_mw, 32);
VARKEL_FIELD_CHECK(varkel_ioctl_power_status, bus_peak, 36);
VARKEL_FIELD_CHECK(varkel_ioctl_power_status, current_sum, 42);
VARKEL_FIELD_CHECK(varkel_ioctl_power_status, throttle_reason, 44);
VARKEL_FIELD_CHECK(varkel_ioctl_power_status, nand_temperature, 52);
VARKEL_RECORD_CHECK(varkel_ioctl_power_status, 56);
// The request number encodes the record's length, so adding or widening a field breaks the build
// here until the number changes as well.
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_POWER_STATUS) == sizeof(varkel_ioctl_power_status));

// VARKEL_IOCTL_GET_POWER_INFO
struct varkel_ioctl_power_info {
    uint32_t zero0;  // 0
    uint32_t board_mw;  // 4
    uint8_t zero8[8];  // 8
};
VARKEL_RECORD_CHECK(varkel_ioctl_power_info, 16);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_POWER_INFO) == sizeof(varkel_ioctl_power_info));

// VARKEL_IOCTL_GET_SENSORS (zeroed after copy-in).
enum : uint32_t { VARKEL_SENSOR_ENTRIES = 64 };
// Two single bytes and two fillers put value at offset 4, its natural alignment, so 64 entries
// pack into 512 bytes without gaps.
struct varkel_sensor_entry {
    uint8_t node;
    uint8_t type;
    uint8_t unused[2];
    uint32_t value;
};
VARKEL_RECORD_CHECK(varkel_sensor_entry, 8);
struct varkel_ioctl_sensors {
    // Taking 64 bits here puts the entries at offset 8, and 8 + 64 * 8 gives the 520 bytes checked
    // below. The array has a fixed length, so a reader must not index past VARKEL_SENSOR_ENTRIES
    // whatever the count says.
    uint64_t count;  // 0
    varkel_sensor_entry entries[VARKEL_SENSOR_ENTRIES];  // 8
};
VARKEL_FIELD_CHECK(varkel_ioctl_sensors, entries, 8);
VARKEL_RECORD_CHECK(varkel_ioctl_sensors, 520);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_SENSORS) == sizeof(varkel_ioctl_sensors));

// VARKEL_IOCTL_SETPOINTS (25 bytes, unaligned end).
enum : uint32_t {
    // Zero has no bit of its own, so this selector can only be recognised by comparing the whole
    // word; the other selectors are distinct powers of two.
    VARKEL_SETPOINT_ALERT = 0,
    VARKEL_SETPOINT_TEMP = 1,
    VARKEL_SETPOINT_CORE = 2,
    VARKEL_SETPOINT_AUX = 4,
    VARKEL_SETPOINT_OVERTEMP = 8,
    VARKEL_SETPOINT_POWER = 16,
};
#pragma pack(push, 1)
// Packing is what keeps the size at 25: the fields end after the byte at 24, and natural 4-byte
// alignment would round the record up to 28, which the size checks below reject. In an array, the
// elements after the first would have misaligned 32-bit fields.
struct varkel_ioctl_setpoint {
    uint32_t selector;  // 0
    uint32_t alert_mask;  // 4
    uint32_t must_be_zero;  // 8
    uint32_t unused12;  // 12
    uint32_t reading;  // 16
    uint16_t low;  // 20
    uint16_t high;  // 22
    uint8_t read_only;  // 24
};
#pragma pack(pop)
VARKEL_FIELD_CHECK(varkel_ioctl_setpoint, reading, 16);
VARKEL_FIELD_CHECK(varkel_ioctl_setpoint, high, 22);
VARKEL_FIELD_CHECK(varkel_ioctl_setpoint, read_only, 24);
VARKEL_RECORD_CHECK(varkel_ioctl_setpoint, 25);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_SETPOINTS) == sizeof(varkel_ioctl_setpoint));

// VARKEL_IOCTL_GET_SMP_VERSION (zeroed first): versions as build, micro, minor, major.
struct varkel_ioctl_smp_version {
    uint8_t ctrl_valid;  // 0
    uint8_t adapter_valid;  // 1
    uint8_t ctrl_app[4];  // 2
    uint8_t ctrl_boot[4];  // 6
    uint8_t adapter_app[4];  // 10
    uint8_t adapter_boot[4];  // 14
    uint8_t zero18[6];  // 18
};
VARKEL_FIELD_CHECK(varkel_ioctl_smp_version, adapter_boot, 14);
VARKEL_RECORD_CHECK(varkel_ioctl_smp_version, 24);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_SMP_VERSION) == sizeof(varkel_ioctl_smp_version));

// VARKEL_IOCTL_GET_THROTTLE_STATS
struct varkel_ioctl_throttle {
    // The two 32-bit words ahead of the counters place each 64-bit field on a multiple of 8. The
    // layout therefore stays the same where an ABI aligns uint64_t to 4 bytes and where it aligns
    // it to 8.
    uint32_t write_mode;  // 0
    uint32_t reason;  // 4
    uint64_t power_count;  // 8
    uint64_t power_last;  // 16: seconds since 1970
    uint64_t thermal_count;  // 24
    uint64_t thermal_last;  // 32
};
VARKEL_FIELD_CHECK(varkel_ioctl_throttle, power_count, 8);
VARKEL_FIELD_CHECK(varkel_ioctl_throttle, thermal_last, 32);
VARKEL_RECORD_CHECK(varkel_ioctl_throttle, 40);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_THROTTLE_STATS) == sizeof(varkel_ioctl_throttle));

// VARKEL_IOCTL_BEACON
enum : uint32_t { VARKEL_BEACON_ON = 1, VARKEL_BEACON_QUERY = 2 };
struct varkel_ioctl_beacon {
    // Zero falls under "other", so a record that was only cleared asks for the beacon to be turned
    // off; a caller that just wants the state must set VARKEL_BEACON_QUERY.
    uint32_t command;  // 0: 1 on, 2 query, other off
    uint32_t state;  // 4: query answer
};
VARKEL_RECORD_CHECK(varkel_ioctl_beacon, 8);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_BEACON) == sizeof(varkel_ioctl_beacon));
