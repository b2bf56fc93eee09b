// Records of the control requests that the dispatcher and the library's
// transport and device access use. Byte-exact little-endian layouts, identical
// for 32- and 64-bit callers (offsets asserted); each record's size is its
// request number's size field.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "talvex/ioctl.h"
#include "talvex/ioctl_info.h"
#include "talvex/ioctl_param.h"

static_assert(std::endian::native == std::endian::little, "records are little-endian");

#define VARKEL_RECORD_OF(NAME, type) static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_##NAME) == sizeof(type), #type)

// VARKEL_IOCTL_GET_API_VERSION
struct varkel_ioctl_api_version {
    uint32_t major;
    uint32_t minor;
};
VARKEL_RECORD_OF(GET_API_VERSION, varkel_ioctl_api_version);

// VARKEL_IOCTL_GET_PRODUCT_INFO
enum : uint32_t { VARKEL_PRODUCT_KIND_CONTROL_DEVICE = 2 };
struct varkel_ioctl_product_info {
    uint32_t caller_word;  // 0: left as the caller sent it
    uint32_t kind;  // 4: 2 for a card's control device
    char holder[33];  // 8: the channel's current holder
    char device_name[33];  // 41: "kcd" and the card number
    uint8_t caller_bytes[6];  // 74: left as the caller sent them
    uint32_t api_major;  // 80
    uint32_t api_minor;  // 84
};
VARKEL_FIELD_CHECK(varkel_ioctl_product_info, kind, 4);
VARKEL_FIELD_CHECK(varkel_ioctl_product_info, device_name, 41);
VARKEL_FIELD_CHECK(varkel_ioctl_product_info, api_major, 80);
VARKEL_FIELD_CHECK(varkel_ioctl_product_info, api_minor, 84);
VARKEL_RECORD_OF(GET_PRODUCT_INFO, varkel_ioctl_product_info);

// VARKEL_IOCTL_GET_DRIVER_VERSION
enum : uint32_t { VARKEL_VERSION_TEXT_LEN = 1024 };
struct varkel_ioctl_driver_version {
    uint32_t state;  // 0: 1 normal, 2 minimal mode or start out of memory
    uint32_t api_major;  // 4
    uint32_t api_minor;  // 8
    uint32_t unused12;  // 12
    uint32_t zero16;  // 16
    uint32_t major;  // 20
    uint32_t minor;  // 24
    uint32_t micro;  // 28
    uint32_t build;  // 32
    uint8_t lebmap_present;  // 36
    uint8_t upgrade;  // 37
    uint8_t unused38[2];  // 38
    char text[VARKEL_VERSION_TEXT_LEN];  // 40
};
VARKEL_FIELD_CHECK(varkel_ioctl_driver_version, major, 20);
VARKEL_FIELD_CHECK(varkel_ioctl_driver_version, build, 32);
VARKEL_FIELD_CHECK(varkel_ioctl_driver_version, lebmap_present, 36);
VARKEL_FIELD_CHECK(varkel_ioctl_driver_version, text, 40);
VARKEL_RECORD_OF(GET_DRIVER_VERSION, varkel_ioctl_driver_version);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_DRIVER_VERSION_STRING) == VARKEL_VERSION_TEXT_LEN);

// VARKEL_IOCTL_GET_CHANNEL_INFO
enum : uint32_t { VARKEL_CHANNEL_GEOMETRY_BYTES = 208 };
// The geometry block of the answer (offsets from the block's start; the
// record's are 8 more). The fields the driver leaves 0 are read all the same.
struct varkel_channel_geometry {
    uint32_t erase_blocks;  // 0: LEBs of the channel
    uint32_t planes;  // 4
    uint32_t unused8[2];  // 8
    uint32_t banks;  // 16
    uint32_t data_pads;  // 20
    uint32_t parity_pads;  // 24
    uint32_t total_pads;  // 28
    uint32_t unused32[5];  // 32
    uint32_t block_pages;  // 52
    uint64_t block_bytes;  // 56
    uint64_t block_bytes_raw;  // 64
    uint32_t unused72[2];  // 72
    uint32_t page_data_bytes;  // 80
    uint32_t page_spare_bytes;  // 84
    uint32_t page_bytes;  // 88
    uint32_t page_bytes_raw;  // 92
    uint32_t unused96[2];  // 96
    uint32_t sector_overhead;  // 104: bytes a packet adds to each sector
    uint32_t unused108[3];  // 108
    uint32_t default_sector_bytes;  // 120: the sector size when the format gives none
    uint32_t unused124[4];  // 124
    uint32_t ecc_correctable;  // 140: bits per chunk
    uint32_t ecc_hw_correctable;  // 144
    uint32_t unused148;  // 148
    uint32_t ecc_chunk_bytes;  // 152
    uint32_t ecc_chunk_bytes_raw;  // 156
    uint32_t unused160;  // 160
    uint32_t ecc_expected_bits;  // 164
    uint32_t reduced_write_threshold;  // 168: hundredths of a percent
    uint32_t reserve_warning_threshold;  // 172: hundredths of a percent
    uint32_t read_only_threshold;  // 176: hundredths of a percent
    uint32_t reserve;  // 180: reserved share, hundredths of a percent
    uint32_t unused184[6];  // 184
};
VARKEL_FIELD_CHECK(varkel_channel_geometry, planes, 4);
VARKEL_FIELD_CHECK(varkel_channel_geometry, banks, 16);
VARKEL_FIELD_CHECK(varkel_channel_geometry, total_pads, 28);
VARKEL_FIELD_CHECK(varkel_channel_geometry, block_pages, 52);
VARKEL_FIELD_CHECK(varkel_channel_geometry, block_bytes, 56);
VARKEL_FIELD_CHECK(varkel_channel_geometry, block_bytes_raw, 64);
VARKEL_FIELD_CHECK(varkel_channel_geometry, page_data_bytes, 80);
VARKEL_FIELD_CHECK(varkel_channel_geometry, page_bytes_raw, 92);
VARKEL_FIELD_CHECK(varkel_channel_geometry, sector_overhead, 104);
VARKEL_FIELD_CHECK(varkel_channel_geometry, default_sector_bytes, 120);
VARKEL_FIELD_CHECK(varkel_channel_geometry, ecc_correctable, 140);
VARKEL_FIELD_CHECK(varkel_channel_geometry, ecc_hw_correctable, 144);
VARKEL_FIELD_CHECK(varkel_channel_geometry, ecc_chunk_bytes, 152);
VARKEL_FIELD_CHECK(varkel_channel_geometry, ecc_chunk_bytes_raw, 156);
VARKEL_FIELD_CHECK(varkel_channel_geometry, ecc_expected_bits, 164);
VARKEL_FIELD_CHECK(varkel_channel_geometry, reduced_write_threshold, 168);
VARKEL_FIELD_CHECK(varkel_channel_geometry, read_only_threshold, 176);
VARKEL_FIELD_CHECK(varkel_channel_geometry, reserve, 180);
VARKEL_RECORD_CHECK(varkel_channel_geometry, VARKEL_CHANNEL_GEOMETRY_BYTES);
struct varkel_ioctl_channel_info {
    uint32_t channel;  // 0: input
    uint32_t unused4;  // 4
    uint8_t geometry[VARKEL_CHANNEL_GEOMETRY_BYTES];  // 8: the channel layer's geometry block
    uint32_t trace_mode;  // 216
    uint32_t mid_flags4;  // 220
    uint32_t mid_word;  // 224
    uint32_t mid_leb_base;  // 228
    uint32_t mid_leb_count;  // 232
    uint32_t mid_flags5;  // 236
};
VARKEL_FIELD_CHECK(varkel_ioctl_channel_info, geometry, 8);
VARKEL_FIELD_CHECK(varkel_ioctl_channel_info, trace_mode, 216);
VARKEL_FIELD_CHECK(varkel_ioctl_channel_info, mid_flags5, 236);
VARKEL_RECORD_OF(GET_CHANNEL_INFO, varkel_ioctl_channel_info);
// The answer's geometry block, copied out as its record.
inline varkel_channel_geometry varkel_channel_geometry_of(const varkel_ioctl_channel_info& r)
{
    varkel_channel_geometry g;
    std::memcpy(&g, r.geometry, sizeof g);
    return g;
}

// VARKEL_IOCTL_CONTROL_3C
struct varkel_ioctl_control_3c {
    uint32_t first;  // written to the controller register at 0x94 when not 0
    uint32_t second;  // written to the controller register at 0x98 when not 0
    uint8_t unused[8];
};
VARKEL_RECORD_OF(CONTROL_3C, varkel_ioctl_control_3c);

// The whole catalogue as data, for walking it.
enum varkel_ioctl_served : uint8_t { VARKEL_SERVED_DISPATCH, VARKEL_SERVED_HANDLER, VARKEL_SERVED_FIXED };
struct varkel_ioctl_catalogue_row {
    uint32_t number;
    const char* name;
    varkel_ioctl_served served;
    const char* server;
};
inline constexpr varkel_ioctl_catalogue_row varkel_ioctl_catalogue[] = {
#define X(NAME, dir, nr, size, number, served, server, locked, minimal, dispatcher) \
    {VARKEL_IOCTL_##NAME, "VARKEL_IOCTL_" #NAME, VARKEL_SERVED_##served, #server},
#include "talvex/ioctl_catalogue.def"
#undef X
};
