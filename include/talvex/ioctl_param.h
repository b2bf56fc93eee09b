// Module-parameter records of the control device. Shared by the driver, the
// library and the configuration tool; the layouts are byte-exact (little-endian,
// fixed-width fields, offsets asserted below) and identical for 32- and 64-bit callers.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

#include "talvex/ioctl.h"

static_assert(std::endian::native == std::endian::little, "records are little-endian");

enum : uint32_t {
    VARKEL_PARAM_NAME_LEN = 81,  // upper- and lower-case names, NUL included
    VARKEL_PARAM_VALUE_LEN = 4224,  // value area: integer, string or list
    VARKEL_PARAM_HELP_LEN = 256,  // help text, NUL included
    VARKEL_PARAM_LIST_MAX = 256,  // values of a list
};

// Kinds of a parameter value. 1 is an integer too; 3 (list) is accepted by the
// requests although no parameter of the driver is a list.
enum : uint32_t {
    VARKEL_PARAM_KIND_INT = 0,
    VARKEL_PARAM_KIND_INT1 = 1,
    VARKEL_PARAM_KIND_STRING = 2,
    VARKEL_PARAM_KIND_LIST = 3,
};

// A list value: 1,032 bytes.
struct varkel_param_list {
    uint32_t count;
    uint32_t unused;
    uint32_t values[VARKEL_PARAM_LIST_MAX];
};
static_assert(sizeof(varkel_param_list) == 1032);

// The value area as each kind reads it.
union varkel_param_value {
    int32_t i;
    char s[VARKEL_PARAM_VALUE_LEN];
    varkel_param_list list;
    uint8_t bytes[VARKEL_PARAM_VALUE_LEN];
};
static_assert(sizeof(varkel_param_value) == 4224 && alignof(varkel_param_value) == 4);

// VARKEL_IOCTL_GET_PARAM (both directions, 8,896 bytes): the caller fills `name`.
struct varkel_ioctl_param {
    char name[VARKEL_PARAM_NAME_LEN];  // 0: upper-case name (input)
    char lower_name[VARKEL_PARAM_NAME_LEN];  // 81
    uint8_t pad0[2];  // 162
    uint32_t read_only;  // 164
    varkel_param_value default_value;  // 168
    uint32_t count;  // 4392: 1 for every parameter (listed)
    uint32_t kind;  // 4396
    char help[VARKEL_PARAM_HELP_LEN];  // 4400
    int32_t minimum;  // 4656
    int32_t maximum;  // 4660
    varkel_param_value value;  // 4664: current value
    uint64_t set_marker;  // 8888
};
static_assert(offsetof(varkel_ioctl_param, lower_name) == 81);
static_assert(offsetof(varkel_ioctl_param, read_only) == 164);
static_assert(offsetof(varkel_ioctl_param, default_value) == 168);
static_assert(offsetof(varkel_ioctl_param, count) == 4392);
static_assert(offsetof(varkel_ioctl_param, kind) == 4396);
static_assert(offsetof(varkel_ioctl_param, help) == 4400);
static_assert(offsetof(varkel_ioctl_param, minimum) == 4656);
static_assert(offsetof(varkel_ioctl_param, maximum) == 4660);
static_assert(offsetof(varkel_ioctl_param, value) == 4664);
static_assert(offsetof(varkel_ioctl_param, set_marker) == 8888);
static_assert(sizeof(varkel_ioctl_param) == 8896);

// VARKEL_IOCTL_SET_PARAM (to the driver, 4,320 bytes).
struct varkel_ioctl_param_set {
    char name[VARKEL_PARAM_NAME_LEN];  // 0: upper-case name
    uint8_t pad0[3];  // 81
    uint32_t kind;  // 84: kind of the supplied value
    varkel_param_value value;  // 88
    uint64_t set_marker;  // 4312
};
static_assert(offsetof(varkel_ioctl_param_set, kind) == 84);
static_assert(offsetof(varkel_ioctl_param_set, value) == 88);
static_assert(offsetof(varkel_ioctl_param_set, set_marker) == 4312);
static_assert(sizeof(varkel_ioctl_param_set) == 4320);

// VARKEL_IOCTL_GET_PARAM_COUNT (from the driver, 8 bytes).
struct varkel_ioctl_param_count {
    uint32_t count;  // number of parameters
    uint32_t names_size;  // count x 81: the size the name-list request must announce
};
static_assert(sizeof(varkel_ioctl_param_count) == 8);

// VARKEL_IOCTL_GET_PARAM_NAMES (8-byte header; the names follow at offset 8,
// each with its NUL, and one more NUL at the end).
struct varkel_ioctl_param_names {
    uint32_t size;  // must equal count x 81
    uint32_t unused;
};
static_assert(sizeof(varkel_ioctl_param_names) == 8);

// Request numbers (from the catalogue): each record is its number's size.
static_assert(VARKEL_IOCTL_GET_PARAM_COUNT == 0x80086835u);
static_assert(VARKEL_IOCTL_GET_PARAM == 0xE2C06836u);
static_assert(VARKEL_IOCTL_SET_PARAM == 0x50E06837u);
static_assert(VARKEL_IOCTL_GET_PARAM_NAMES == 0x4008683Au);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_PARAM) == sizeof(varkel_ioctl_param));
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_SET_PARAM) == sizeof(varkel_ioctl_param_set));
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_PARAM_COUNT) == sizeof(varkel_ioctl_param_count));
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_PARAM_NAMES) == sizeof(varkel_ioctl_param_names));
