// Records of the IOCTL-lock and echo requests of the control device. Shared by
// the driver and the library; byte-exact little-endian layouts, identical for
// 32- and 64-bit callers.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

#include "talvex/ioctl.h"

static_assert(std::endian::native == std::endian::little, "records are little-endian");

// VARKEL_IOCTL_LOCK
enum : uint32_t {
    VARKEL_LOCK_RELEASE = 0,
    VARKEL_LOCK_ACQUIRE = 1,
    VARKEL_LOCK_QUERY = 2,
    VARKEL_LOCK_CLEAR = 3,
    VARKEL_LOCK_NO_OWNER = 0xFFFFFFFFu,  // the owner field after a release or clear
};
struct varkel_ioctl_lock {
    uint32_t command;  // 0
    uint32_t pid;  // 4: out: the current owner
};
VARKEL_FIELD_CHECK(varkel_ioctl_lock, pid, 4);
VARKEL_RECORD_CHECK(varkel_ioctl_lock, 8);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_LOCK) == sizeof(varkel_ioctl_lock));

// VARKEL_IOCTL_ECHO: the word at 0 comes back at 4; the request answers this.
enum : int32_t { VARKEL_ECHO_RESULT = -252 };
struct varkel_ioctl_echo {
    uint32_t word;  // 0
    uint32_t echo;  // 4
    uint8_t unused[24];
};
VARKEL_FIELD_CHECK(varkel_ioctl_echo, echo, 4);
VARKEL_RECORD_CHECK(varkel_ioctl_echo, 32);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_ECHO) == sizeof(varkel_ioctl_echo));
