// The low-level NAND request of the control device (VARKEL_IOCTL_LL_REQUEST):
// one raw hardware request with its data after the 3,960-byte header. Shared
// by the driver and the library; byte-exact little-endian layout, identical
// for 32- and 64-bit callers (the address at 84 is two u32 halves, so that
// no padding moves it).
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

#include "talvex/ioctl.h"

static_assert(std::endian::native == std::endian::little, "records are little-endian");

enum : uint32_t {
    VARKEL_LL_HEADER_BYTES = 3960,  // the data follows here
    VARKEL_LL_FAIL_MASK_BYTES = 60,
    VARKEL_LL_UNITS = 480,  // pads x banks x planes at most
    VARKEL_LL_TYPE_MAX = 9,
    VARKEL_LL_ECC_DEFAULT = 3,  // the channel's own ECC mode
    VARKEL_LL_ECC_MODE_MAX = 2,  // explicit modes above act as this one
    VARKEL_LL_NO_THRESHOLD = 0xFFFFFFFFu,
    // Flags.
    VARKEL_LL_RESULTS = 0x1,  // return the result block
    VARKEL_LL_NO_RETRY = 0x2,
    VARKEL_LL_MARK_FLUSH = 0x4,
};
// Data modes the driver itself interprets.
enum : uint32_t {
    VARKEL_LL_MODE_PLAIN = 1,
    VARKEL_LL_MODE_PACKETS = 2,
    VARKEL_LL_MODE_NO_DATA = 3,
    VARKEL_LL_MODE_RANGE = 4,
    VARKEL_LL_MODE_ERASE = 5,
    VARKEL_LL_MODE_CHECK = 6,
};

struct varkel_ioctl_ll_request {
    uint8_t fail_mask[VARKEL_LL_FAIL_MASK_BYTES];  // 0: out, when the request failed
    uint32_t channel;  // 60
    uint32_t type;  // 64: 0..9
    uint32_t ecc;  // 68: 3 the channel's default, 0..2 explicit (above 3: 2)
    uint32_t mode;  // 72: 1..6
    uint32_t threshold;  // 76: all ones none
    uint32_t unused80;  // 80
    uint32_t offset;  // 84: address bits 0-31, the byte offset in the LEB
    uint32_t leb;  // 88: address bits 32-63 (the LEB in bits 0-15)
    uint32_t flags;  // 92
    uint32_t length;  // 96
    uint32_t parameter;  // 100
    uint32_t packet_size;  // 104
    uint32_t range;  // 108
    uint32_t result0;  // 112: out with VARKEL_LL_RESULTS
    uint32_t unused116;  // 116
    uint32_t units[VARKEL_LL_UNITS];  // 120
    uint32_t units2[VARKEL_LL_UNITS];  // 2040
};
VARKEL_FIELD_CHECK(varkel_ioctl_ll_request, channel, 60);
VARKEL_FIELD_CHECK(varkel_ioctl_ll_request, type, 64);
VARKEL_FIELD_CHECK(varkel_ioctl_ll_request, ecc, 68);
VARKEL_FIELD_CHECK(varkel_ioctl_ll_request, mode, 72);
VARKEL_FIELD_CHECK(varkel_ioctl_ll_request, threshold, 76);
VARKEL_FIELD_CHECK(varkel_ioctl_ll_request, offset, 84);
VARKEL_FIELD_CHECK(varkel_ioctl_ll_request, leb, 88);
VARKEL_FIELD_CHECK(varkel_ioctl_ll_request, flags, 92);
VARKEL_FIELD_CHECK(varkel_ioctl_ll_request, length, 96);
VARKEL_FIELD_CHECK(varkel_ioctl_ll_request, parameter, 100);
VARKEL_FIELD_CHECK(varkel_ioctl_ll_request, packet_size, 104);
VARKEL_FIELD_CHECK(varkel_ioctl_ll_request, range, 108);
VARKEL_FIELD_CHECK(varkel_ioctl_ll_request, result0, 112);
VARKEL_FIELD_CHECK(varkel_ioctl_ll_request, units, 120);
VARKEL_FIELD_CHECK(varkel_ioctl_ll_request, units2, 2040);
VARKEL_RECORD_CHECK(varkel_ioctl_ll_request, VARKEL_LL_HEADER_BYTES);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_LL_REQUEST) == sizeof(varkel_ioctl_ll_request));

inline uint64_t varkel_ll_address(const varkel_ioctl_ll_request& r) { return uint64_t(r.leb) << 32 | r.offset; }
