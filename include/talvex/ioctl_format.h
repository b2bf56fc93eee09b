// Format records of the control device: the 56-byte record shared by
// VARKEL_IOCTL_FORMAT_QUERY and VARKEL_IOCTL_FORMAT, and the stored format's
// description (VARKEL_IOCTL_GET_FORMAT_INFO). Byte-exact little-endian
// layouts, identical for 32- and 64-bit callers.
//
// The query reuses some fields for its answers:
//   0  u32 sector size (in: 0 = the card's default; out: the size used)
//   9  u8  flag: the u64 at 16 is a limit the driver clamps (else it is 0)
//   16 u64 in/out: the limit in sectors
//   24 u64 out: the largest format size in bytes (the advertised capacity)
//   32 u64 out: sector size x 2^48 (the largest addressable bytes)
//   40 u64 out: the physical capacity class in bytes
//   48 u64 out: 0
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "talvex/ioctl.h"

enum : uint32_t {
    VARKEL_FORMAT_KIND_CACHE = 2,  // format kind at 4
    VARKEL_FORMAT_SPARSE = 2,  // sparse kind at 45
};

// Option bytes at 40 of a format request.
enum : uint32_t {
    VARKEL_FORMAT_OPT_QUICK = 0,  // no scrub
    VARKEL_FORMAT_OPT_RESCAN = 1,  // fast-rescan level
    VARKEL_FORMAT_OPT_FORCE = 2,  // go on when the old LEB records cannot be read
    VARKEL_FORMAT_OPT_SPARSE = 5,
    VARKEL_FORMAT_OPT_TRIM = 6,  // persistent trim
    VARKEL_FORMAT_OPT_ATOMIC = 7,  // atomic writes
};

struct varkel_ioctl_format {
    uint32_t sector_size;  // 0
    uint32_t kind;  // 4: 2 = cache format
    uint32_t param;  // 8: recorded in every opener (query: byte 9 = limit flag)
    uint32_t unused12;  // 12
    uint64_t capacity;  // 16: sectors
    uint64_t volume_id[2];  // 24, 32
    uint8_t options[8];  // 40 (VARKEL_FORMAT_OPT_*)
    uint32_t unused48;  // 48
    uint32_t format_id;  // 52: out, the format's id
};
VARKEL_FIELD_CHECK(varkel_ioctl_format, kind, 4);
VARKEL_FIELD_CHECK(varkel_ioctl_format, param, 8);
VARKEL_FIELD_CHECK(varkel_ioctl_format, capacity, 16);
VARKEL_FIELD_CHECK(varkel_ioctl_format, volume_id, 24);
VARKEL_FIELD_CHECK(varkel_ioctl_format, options, 40);
VARKEL_FIELD_CHECK(varkel_ioctl_format, unused48, 48);
VARKEL_FIELD_CHECK(varkel_ioctl_format, format_id, 52);
static_assert(sizeof(varkel_ioctl_format) == 56);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_FORMAT) == sizeof(varkel_ioctl_format));
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_FORMAT_QUERY) == sizeof(varkel_ioctl_format));

// The query's flag byte and its u64 answers at byte offsets of the record.
inline bool varkel_format_query_limit_flag(const varkel_ioctl_format* r) { return (r->param >> 8 & 0xff) != 0; }
inline uint64_t varkel_format_get64(const varkel_ioctl_format* r, size_t offset)
{
    uint64_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(r) + offset, sizeof v);
    return v;
}
inline void varkel_format_put64(varkel_ioctl_format* r, size_t offset, uint64_t v)
{
    std::memcpy(reinterpret_cast<uint8_t*>(r) + offset, &v, sizeof v);
}
enum : uint32_t {
    VARKEL_FORMAT_Q_LIMIT = 16,
    VARKEL_FORMAT_Q_MAX_BYTES = 24,
    VARKEL_FORMAT_Q_ADDRESSABLE = 32,
    VARKEL_FORMAT_Q_CLASS = 40,
    VARKEL_FORMAT_Q_ZERO = 48,
};

// VARKEL_IOCTL_GET_FORMAT_INFO
struct varkel_ioctl_format_info {
    uint16_t version;  // 0: format version of the newest opener
    uint8_t index_type;  // 2: EB index type (fast-rescan level)
    uint8_t persistent_trim;  // 3
    uint32_t layout_kind;  // 4: 2 cache format, else 1
    uint8_t volume_id[16];  // 8: format UUID
    uint32_t sector_size;  // 24
    uint32_t zero28;  // 28
    uint64_t sector_count;  // 32
    uint8_t atomic_writes;  // 40
    uint8_t zero41[7];  // 41
};
VARKEL_FIELD_CHECK(varkel_ioctl_format_info, layout_kind, 4);
VARKEL_FIELD_CHECK(varkel_ioctl_format_info, volume_id, 8);
VARKEL_FIELD_CHECK(varkel_ioctl_format_info, sector_size, 24);
VARKEL_FIELD_CHECK(varkel_ioctl_format_info, sector_count, 32);
VARKEL_FIELD_CHECK(varkel_ioctl_format_info, atomic_writes, 40);
static_assert(sizeof(varkel_ioctl_format_info) == 48);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_FORMAT_INFO) == sizeof(varkel_ioctl_format_info));
