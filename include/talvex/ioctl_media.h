// Records of the media requests: LEB information, addresses and their
// conversions, erase counts and per-LEB records. Byte-exact little-endian
// layouts, identical for 32- and 64-bit callers (offsets asserted); each
// record's size is its request number's size field.
//
// A NAND address is a u64: the data byte offset within the LEB in bits 0-31,
// the LEB in bits 32-47. A data location is {u16 LEB; u16 page; u32 data
// offset in the page}, a raw location the same with the raw (data plus spare)
// offset.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "talvex/ioctl.h"

struct varkel_page_location {
    uint16_t leb;
    uint16_t page;
    uint32_t offset;
};
VARKEL_RECORD_CHECK(varkel_page_location, 8);

// VARKEL_IOCTL_GET_LEB_INFO
struct varkel_ioctl_leb_info {
    uint16_t leb;  // 0: in
    uint16_t pages;  // 2: usable pages
    uint32_t data_bytes;  // 4
    uint32_t raw_bytes;  // 8
    uint32_t unused12;  // 12
};
VARKEL_FIELD_CHECK(varkel_ioctl_leb_info, pages, 2);
VARKEL_FIELD_CHECK(varkel_ioctl_leb_info, raw_bytes, 8);
VARKEL_RECORD_CHECK(varkel_ioctl_leb_info, 16);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_LEB_INFO) == sizeof(varkel_ioctl_leb_info));

// VARKEL_IOCTL_GET_LEB_ADDRESS_INFO
struct varkel_ioctl_leb_address {
    uint16_t leb;  // 0: in
    uint16_t page;  // 2: in
    uint32_t data_bytes;  // 4: the page's data bytes
    uint32_t page_offset;  // 8: data offset where the page begins
    uint32_t raw_bytes;  // 12
    uint32_t plane_data[2];  // 16
    uint32_t plane_raw[2];  // 24
};
VARKEL_FIELD_CHECK(varkel_ioctl_leb_address, data_bytes, 4);
VARKEL_FIELD_CHECK(varkel_ioctl_leb_address, plane_data, 16);
VARKEL_FIELD_CHECK(varkel_ioctl_leb_address, plane_raw, 24);
VARKEL_RECORD_CHECK(varkel_ioctl_leb_address, 32);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_LEB_ADDRESS_INFO) == sizeof(varkel_ioctl_leb_address));

// VARKEL_IOCTL_ADDRESS_TO_PAD (first 24 bytes travel) and VARKEL_IOCTL_CONVERT_ADDRESS.
enum : uint32_t {
    VARKEL_ADDR_FROM_NAND = 1,
    VARKEL_ADDR_FROM_DATA = 2,
    VARKEL_ADDR_FROM_RAW = 3,
    VARKEL_ADDR_WANT_NAND = 1u << 16,
    VARKEL_ADDR_WANT_DATA = 1u << 17,
    VARKEL_ADDR_WANT_RAW = 1u << 18,
    VARKEL_ADDRESS_TO_PAD_BYTES = 24,
};
struct varkel_ioctl_nand_address {
    uint32_t flags;  // 0: substitute pad, or conversion flags
    uint32_t unused4;  // 4
    uint64_t address;  // 8
    varkel_page_location data;  // 16: address to pad: u32 pad, u32 pad offset
    varkel_page_location raw;  // 24
};
VARKEL_FIELD_CHECK(varkel_ioctl_nand_address, address, 8);
VARKEL_FIELD_CHECK(varkel_ioctl_nand_address, data, 16);
VARKEL_FIELD_CHECK(varkel_ioctl_nand_address, raw, 24);
VARKEL_RECORD_CHECK(varkel_ioctl_nand_address, 32);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_CONVERT_ADDRESS) == sizeof(varkel_ioctl_nand_address));
// The address-to-pad answer, in the bytes of `data`.
struct varkel_pad_location {
    uint32_t pad;  // 0
    uint32_t offset;  // 4: within the pad
};
VARKEL_RECORD_CHECK(varkel_pad_location, sizeof(varkel_page_location));
inline varkel_pad_location varkel_pad_location_of(const varkel_ioctl_nand_address& r)
{
    varkel_pad_location p;
    std::memcpy(&p, &r.data, sizeof p);
    return p;
}

// VARKEL_IOCTL_GET_ERASE_COUNTS (u32 per LEB) and VARKEL_IOCTL_GET_LEB_RECORDS
// (eight u32 per LEB): this header, then `capacity` entries in the same buffer.
enum : uint32_t { VARKEL_LEB_RECORD_WORDS = 8 };
struct varkel_ioctl_leb_list {
    uint32_t channel;  // 0: in
    uint32_t capacity;  // 4: entries the caller's buffer holds after the header
    uint32_t leb_count;  // 8: out
    uint32_t caller12;  // 12: left as sent
};
VARKEL_FIELD_CHECK(varkel_ioctl_leb_list, leb_count, 8);
VARKEL_RECORD_CHECK(varkel_ioctl_leb_list, 16);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_ERASE_COUNTS) == sizeof(varkel_ioctl_leb_list));
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_LEB_RECORDS) == sizeof(varkel_ioctl_leb_list));

// VARKEL_IOCTL_SET_ERASE_COUNTS
enum : uint16_t { VARKEL_LEB_ALL = 0xFFFF };
struct varkel_ioctl_set_erase_counts {
    uint32_t channel;  // 0
    uint16_t first;  // 4: 0xFFFF means 0
    uint16_t last;  // 6: 0xFFFF means the last LEB
    uint32_t erase_count;  // 8
    uint32_t unused12;  // 12
};
VARKEL_FIELD_CHECK(varkel_ioctl_set_erase_counts, last, 6);
VARKEL_FIELD_CHECK(varkel_ioctl_set_erase_counts, erase_count, 8);
VARKEL_RECORD_CHECK(varkel_ioctl_set_erase_counts, 16);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_SET_ERASE_COUNTS) == sizeof(varkel_ioctl_set_erase_counts));

// VARKEL_IOCTL_GET_MAPPED_RANGES: this header, whose last 16 bytes are the
// first entry; `capacity` entries start at offset 32 of the caller's buffer.
enum : uint32_t {
    VARKEL_MAPPED_RANGES_UNIT_NONE = 0xFFFFFFFFu,
    VARKEL_MAPPED_RANGES_MAX_BYTES = 16384,  // the whole buffer, header included
};
struct varkel_mapped_range {
    uint64_t first;  // first sector
    uint64_t count;  // sectors
};
VARKEL_RECORD_CHECK(varkel_mapped_range, 16);
struct varkel_ioctl_mapped_ranges {
    uint64_t first;  // 0: in, first sector of the region
    uint64_t count;  // 8: in, sectors of the region
    uint32_t capacity;  // 16: in, entries the buffer holds from offset 32
    uint32_t filled;  // 20: out
    uint32_t not_fit;  // 24: out, mapped ranges that did not fit
    uint32_t unit;  // 28: in, storage-unit id or all ones
    varkel_mapped_range entry0;  // 32
};
VARKEL_FIELD_CHECK(varkel_ioctl_mapped_ranges, capacity, 16);
VARKEL_FIELD_CHECK(varkel_ioctl_mapped_ranges, unit, 28);
VARKEL_FIELD_CHECK(varkel_ioctl_mapped_ranges, entry0, 32);
VARKEL_RECORD_CHECK(varkel_ioctl_mapped_ranges, 48);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_MAPPED_RANGES) == sizeof(varkel_ioctl_mapped_ranges));

// VARKEL_IOCTL_SET_LEB_WORD: {u16 LEB; u16 value}.
struct varkel_ioctl_leb_word {
    uint16_t leb;
    uint16_t value;
};
VARKEL_RECORD_CHECK(varkel_ioctl_leb_word, 4);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_SET_LEB_WORD) == sizeof(varkel_ioctl_leb_word));

// VARKEL_IOCTL_GROOM_LEB, GROOM_APPEND_LEB: a u16 LEB (0xFFFF: no append point).
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GROOM_LEB) == 2);
