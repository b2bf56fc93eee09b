// Information-tree request record of the control device (VARKEL_IOCTL_INFO_PROC).
// Shared by the driver, the library and the information-tree tool; byte-exact
// little-endian layout, identical for 32- and 64-bit callers.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

#include "talvex/ioctl.h"

static_assert(std::endian::native == std::endian::little, "records are little-endian");

// Node types.
enum : uint32_t {
    KINFO_TYPE_DIR = 1,
    KINFO_TYPE_INT32 = 2,
    KINFO_TYPE_UINT32 = 3,
    KINFO_TYPE_UINT64 = 4,
    KINFO_TYPE_STRING = 5,
    KINFO_TYPE_TEXT = 6,
    KINFO_TYPE_SEQFILE = 7,
};

// Access bits (Unix-style: 0400 readable, 0200 writable).
enum : uint32_t {
    KINFO_MODE_READ = 0x100,
    KINFO_MODE_WRITE = 0x80,
    KINFO_MODE_RO_ALL = 0444,  // text nodes
};

enum : uint32_t {
    VARKEL_INFO_PATH_LEN = 256,
    VARKEL_INFO_DATA_OFFSET = 280,  // strings, texts and the listing follow the record
};

struct varkel_ioctl_info_proc {
    char path[VARKEL_INFO_PATH_LEN];  // 0: dotted path, NUL-terminated; empty: list all value nodes
    uint32_t size;  // 256: bytes of the caller's data (0: query only)
    uint32_t type;  // 260: must equal the node's type when size is not 0
    uint32_t mode;  // 264: KINFO_MODE_READ or KINFO_MODE_WRITE; answer: the node's mode
    uint32_t pad;  // 268
    uint64_t value;  // 272: value of an INT32, UINT32 or UINT64 node
};
static_assert(offsetof(varkel_ioctl_info_proc, size) == 256);
static_assert(offsetof(varkel_ioctl_info_proc, type) == 260);
static_assert(offsetof(varkel_ioctl_info_proc, mode) == 264);
static_assert(offsetof(varkel_ioctl_info_proc, value) == 272);
static_assert(sizeof(varkel_ioctl_info_proc) == VARKEL_INFO_DATA_OFFSET);

static_assert(VARKEL_IOCTL_INFO_PROC == 0xC1186866u);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_INFO_PROC) == sizeof(varkel_ioctl_info_proc));
