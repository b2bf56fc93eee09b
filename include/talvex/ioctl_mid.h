// The manufacturing-information record of the control device
// (VARKEL_IOCTL_READ_MID, VARKEL_IOCTL_CLEAR_MID). Byte-exact little-endian
// layout, identical for 32- and 64-bit callers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "talvex/ioctl.h"

enum : uint16_t {
    VARKEL_MID_READ = 0,  // selector: read the block at the location
    VARKEL_MID_VC_MULTIPLE = 2,  // selector: configure multiple virtual controllers
};

struct varkel_ioctl_mid {
    // MID location as the location record gives it: byte 0 a bus address or
    // a path length, bytes 1-8 the path, byte 9 the device on the node, u32
    // at 12 nonzero for a location behind the management processor.
    uint8_t location[16];  // 0
    uint32_t reserved;  // 16: must be 0 for a read
    uint16_t vc_selector;  // 20: VARKEL_MID_READ, VARKEL_MID_VC_MULTIPLE, any other: single
    uint16_t vc_argument;  // 22: controllers of the configuration
    uint8_t data[1032];  // 24: the cached block's 8-byte header, then its 1,024 bytes
};
static_assert(offsetof(varkel_ioctl_mid, reserved) == 16);
static_assert(offsetof(varkel_ioctl_mid, vc_selector) == 20);
static_assert(offsetof(varkel_ioctl_mid, vc_argument) == 22);
static_assert(offsetof(varkel_ioctl_mid, data) == 24);
static_assert(sizeof(varkel_ioctl_mid) == 1056);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_READ_MID) == sizeof(varkel_ioctl_mid));
