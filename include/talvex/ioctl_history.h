// Records of the history, usage, format-state and governor requests of the
// control device. Shared by the driver and the library; byte-exact
// little-endian layouts, identical for 32- and 64-bit callers (offsets
// asserted); each record's size is its request number's size field.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

#include "talvex/ioctl.h"

static_assert(std::endian::native == std::endian::little, "records are little-endian");

// VARKEL_IOCTL_GET_HISTORY: this header, then `capacity` entries.
enum : uint32_t {
    VARKEL_HISTORY_USAGE_PHYS_READ = 1,  // usage-table kinds 0, 1, 2
    VARKEL_HISTORY_USAGE_PHYS_WRITTEN = 2,
    VARKEL_HISTORY_USAGE_LOGICAL_WRITTEN = 3,
    VARKEL_HISTORY_TEMP_FIRST = 4,  // temperature ranges, first pair of bytes
    VARKEL_HISTORY_TEMP_SECOND = 5,  // second pair
};
struct varkel_ioctl_history {
    uint32_t type;  // 0
    uint32_t capacity;  // 4: entries the caller has room for; 0 = the summary only
    uint64_t from;  // 8: 0 = from the oldest
    uint64_t to;  // 16: 0 = to the newest
    uint64_t created;  // 24: out
    uint64_t first_time;  // 32: out
    uint64_t last_time;  // 40: out
    uint32_t count;  // 48: out
    uint32_t unused52;  // 52
};
VARKEL_FIELD_CHECK(varkel_ioctl_history, capacity, 4);
VARKEL_FIELD_CHECK(varkel_ioctl_history, from, 8);
VARKEL_FIELD_CHECK(varkel_ioctl_history, to, 16);
VARKEL_FIELD_CHECK(varkel_ioctl_history, created, 24);
VARKEL_FIELD_CHECK(varkel_ioctl_history, first_time, 32);
VARKEL_FIELD_CHECK(varkel_ioctl_history, last_time, 40);
VARKEL_FIELD_CHECK(varkel_ioctl_history, count, 48);
VARKEL_RECORD_CHECK(varkel_ioctl_history, 56);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_HISTORY) == sizeof(varkel_ioctl_history));

struct varkel_ioctl_history_entry {
    uint64_t start;  // 0
    uint64_t end;  // 8
    uint8_t value[2];  // 16
    uint8_t zero[6];  // 18
};
VARKEL_FIELD_CHECK(varkel_ioctl_history_entry, value, 16);
VARKEL_RECORD_CHECK(varkel_ioctl_history_entry, 24);

// VARKEL_IOCTL_READ_HISTORY / VARKEL_IOCTL_WRITE_HISTORY: the whole active NV block.
enum : uint32_t { VARKEL_HISTORY_DATA_BYTES = 16028 };
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_READ_HISTORY) == VARKEL_HISTORY_DATA_BYTES);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_WRITE_HISTORY) == VARKEL_HISTORY_DATA_BYTES);

// VARKEL_IOCTL_GET_HISTORY_SUMMARY
struct varkel_ioctl_history_summary {
    uint64_t created;  // 0
    uint64_t start_date;  // 8
};
VARKEL_RECORD_CHECK(varkel_ioctl_history_summary, 16);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_HISTORY_SUMMARY) == sizeof(varkel_ioctl_history_summary));

// VARKEL_IOCTL_GET_NV_DATA_STATE
struct varkel_ioctl_nv_data_state {
    uint8_t flag1;  // 0
    uint8_t flag2;  // 1
    uint8_t zero[6];
};
VARKEL_RECORD_CHECK(varkel_ioctl_nv_data_state, 8);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_NV_DATA_STATE) == sizeof(varkel_ioctl_nv_data_state));

// VARKEL_IOCTL_GET_USAGE_STATS
struct varkel_ioctl_usage {
    uint64_t phys_written;  // 0
    uint64_t logical_written;  // 8
    uint64_t phys_read;  // 16
    uint64_t logical_read;  // 24
    uint64_t session_write_ops;  // 32
    uint64_t session_read_ops;  // 40
    uint64_t session_erased_bytes;  // 48
    uint64_t session_copied_bytes;  // 56
    uint64_t memory_in_use;  // 64
    uint64_t memory_peak;  // 72
    uint32_t rated_lifespan_days;  // 80
    uint32_t powered_on_seconds;  // 84
};
VARKEL_FIELD_CHECK(varkel_ioctl_usage, session_write_ops, 32);
VARKEL_FIELD_CHECK(varkel_ioctl_usage, memory_in_use, 64);
VARKEL_FIELD_CHECK(varkel_ioctl_usage, rated_lifespan_days, 80);
VARKEL_FIELD_CHECK(varkel_ioctl_usage, powered_on_seconds, 84);
VARKEL_RECORD_CHECK(varkel_ioctl_usage, 88);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_USAGE_STATS) == sizeof(varkel_ioctl_usage));

// VARKEL_IOCTL_GET_GROOMER_STATE
struct varkel_ioctl_groomer_state {
    uint32_t enabled;  // 0
    uint32_t engine_state;  // 4: re-coded
    uint64_t low_water;  // 8
    uint64_t high_water;  // 16
    uint32_t window[3];  // 24: 1, 10, 100 samples
    uint32_t average[3];  // 36: hundredths of a percent
};
VARKEL_FIELD_CHECK(varkel_ioctl_groomer_state, low_water, 8);
VARKEL_FIELD_CHECK(varkel_ioctl_groomer_state, window, 24);
VARKEL_FIELD_CHECK(varkel_ioctl_groomer_state, average, 36);
VARKEL_RECORD_CHECK(varkel_ioctl_groomer_state, 48);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_GROOMER_STATE) == sizeof(varkel_ioctl_groomer_state));

// VARKEL_IOCTL_GET_MODES
struct varkel_ioctl_modes {
    uint8_t governor_off;  // 0: 1 while the lifetime extender is off
    uint8_t permission[4];  // 1: present, disable allowed, enable allowed, target date configurable
    uint8_t zero[3];  // 5
    uint64_t target_date;  // 8
};
VARKEL_FIELD_CHECK(varkel_ioctl_modes, permission, 1);
VARKEL_FIELD_CHECK(varkel_ioctl_modes, target_date, 8);
VARKEL_RECORD_CHECK(varkel_ioctl_modes, 16);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_MODES) == sizeof(varkel_ioctl_modes));
enum : uint32_t {
    VARKEL_GOVERNOR_PRESENT = 0,
    VARKEL_GOVERNOR_DISABLE_ALLOWED = 1,
    VARKEL_GOVERNOR_ENABLE_ALLOWED = 2,
    VARKEL_GOVERNOR_TARGET_ALLOWED = 3,
};

// VARKEL_IOCTL_SET_GOVERNOR
struct varkel_ioctl_set_governor {
    uint32_t enable;  // 0: non-zero enable, 0 disable
    uint32_t unused4;  // 4
    uint64_t target_date;  // 8: 0 = the default date
};
VARKEL_FIELD_CHECK(varkel_ioctl_set_governor, target_date, 8);
VARKEL_RECORD_CHECK(varkel_ioctl_set_governor, 16);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_SET_GOVERNOR) == sizeof(varkel_ioctl_set_governor));

// VARKEL_IOCTL_GET_GOVERNOR: total, lifespan, power and thermal regulators.
struct varkel_ioctl_regulator {
    uint32_t average;  // 0: thousandths of a percent
    uint32_t period_s;  // 4
    uint64_t accumulator;  // 8
    uint64_t updates;  // 16
};
VARKEL_RECORD_CHECK(varkel_ioctl_regulator, 24);
enum : uint32_t { VARKEL_REG_TOTAL = 0, VARKEL_REG_LIFESPAN = 1, VARKEL_REG_POWER = 2, VARKEL_REG_THERMAL = 3 };
struct varkel_ioctl_governor {
    varkel_ioctl_regulator reg[4];
};
VARKEL_RECORD_CHECK(varkel_ioctl_governor, 96);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_GOVERNOR) == sizeof(varkel_ioctl_governor));
