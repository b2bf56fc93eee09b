// Records of the persistent-store and virtual-storage-unit requests of the
// control device. Shared by the driver and the library; byte-exact
// little-endian layouts, identical for 32- and 64-bit callers.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

#include "talvex/ioctl.h"

// Defines the buffers through which a caller works on a keyed value store and on virtual storage
// units. The store's value and delete records carry an 8-byte key at offset 0, and the enumeration
// record holds the same key type for the entry found. The unit records are linked by a 32-bit id,
// which creation returns. Filler is spelled out as fields, so that 4-byte and 8-byte alignment of
// uint64_t give the same offsets, and every request record must match its request number's size
// field.
static_assert(std::endian::native == std::endian::little, "records are little-endian");

// A value's key: client id, key part 1, part 2 (carried, not looked up), part 3.
struct varkel_pstore_key {
    // Four 16-bit parts make 8 bytes with no gaps and need 2-byte alignment, so the key fits at
    // any even offset of a larger record.
    uint16_t client;
    uint16_t part1;
    uint16_t part2;
    uint16_t part3;
};
VARKEL_RECORD_CHECK(varkel_pstore_key, 8);

// VARKEL_IOCTL_PSTORE_GET_INFO
enum : uint32_t { VARKEL_PSTORE_VERSION = 0x100000, VARKEL_PSTORE_INLINE_MAX = 18 };
struct varkel_ioctl_pstore_info {
    uint32_t version;  // 0
    uint32_t sector_size;  // 4
    uint32_t entries;  // 8
    uint32_t zero12;  // 12
    uint32_t inline_max;  // 16
    uint32_t zero20;  // 20
};
VARKEL_FIELD_CHECK(varkel_ioctl_pstore_info, inline_max, 16);
VARKEL_RECORD_CHECK(varkel_ioctl_pstore_info, 24);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_PSTORE_GET_INFO) == sizeof(varkel_ioctl_pstore_info));

// VARKEL_IOCTL_PSTORE_CREATE
struct varkel_ioctl_pstore_create {
    uint8_t flag;  // 0
    // Fills bytes 1 to 7; without it the compiler would place copy_bytes at 4 instead of 8.
    uint8_t unused1[7];
    uint32_t copy_bytes;  // 8
    uint32_t word12;  // 12
};
VARKEL_FIELD_CHECK(varkel_ioctl_pstore_create, copy_bytes, 8);
VARKEL_RECORD_CHECK(varkel_ioctl_pstore_create, 16);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_PSTORE_CREATE) == sizeof(varkel_ioctl_pstore_create));

// VARKEL_IOCTL_PSTORE_READ_RAW / VARKEL_IOCTL_PSTORE_WRITE_RAW: this header,
// then the value at 16.
enum : uint32_t { VARKEL_PSTORE_VALUE_OFFSET = 16 };
struct varkel_ioctl_pstore_value {
    varkel_pstore_key key;  // 0
    // 8 + 4 + 4 bytes make the 16-byte header, and the value begins right behind it: a 100-byte
    // value needs a buffer of 116 bytes. The request number's size field counts the header alone,
    // so it says nothing about the value's length.
    uint32_t buffer_size;  // 8
    uint32_t value_size;  // 12
};
VARKEL_FIELD_CHECK(varkel_ioctl_pstore_value, buffer_size, 8);
VARKEL_FIELD_CHECK(varkel_ioctl_pstore_value, value_size, 12);
VARKEL_RECORD_CHECK(varkel_ioctl_pstore_value, VARKEL_PSTORE_VALUE_OFFSET);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_PSTORE_READ_RAW) == sizeof(varkel_ioctl_pstore_value));
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_PSTORE_WRITE_RAW) == sizeof(varkel_ioctl_pstore_value));

// VARKEL_IOCTL_PSTORE_DELETE_VALUE
struct varkel_ioctl_pstore_delete {
    varkel_pstore_key key;  // 0
    uint8_t unused[8];
};
VARKEL_RECORD_CHECK(varkel_ioctl_pstore_delete, 16);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_PSTORE_DELETE_VALUE) == sizeof(varkel_ioctl_pstore_delete));

// VARKEL_IOCTL_PSTORE_OPEN_CLIENT
enum : uint16_t {
    VARKEL_PSTORE_CLIENT_UUID = 1,  // client id to UUID
    VARKEL_PSTORE_CLIENT_LOOKUP = 2,  // UUID to client id
    VARKEL_PSTORE_CLIENT_OPEN = 3,  // register or find a UUID
    VARKEL_PSTORE_CLIENT_DELETE = 4,  // delete a client id
};
struct varkel_ioctl_pstore_client {
    // Decides which half of the pair is the given one: operation 1 starts from client, 2 and 3
    // start from uuid.
    uint16_t operation;  // 0
    uint16_t client;  // 2
    uint8_t unused4[4];  // 4
    uint8_t uuid[16];  // 8
};
VARKEL_FIELD_CHECK(varkel_ioctl_pstore_client, client, 2);
VARKEL_FIELD_CHECK(varkel_ioctl_pstore_client, uuid, 8);
VARKEL_RECORD_CHECK(varkel_ioctl_pstore_client, 24);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_PSTORE_OPEN_CLIENT) == sizeof(varkel_ioctl_pstore_client));

// VARKEL_IOCTL_PSTORE_FIRST_KEY / VARKEL_IOCTL_PSTORE_NEXT_KEY: the store's
// enumeration record.
struct varkel_ioctl_pstore_handle_value {
    // The first-key and next-key requests use this same record, so a layout change affects both
    // and must keep both size assertions true.
    uint32_t mode;  // 0
    uint16_t client;  // 4
    uint16_t part1;  // 6
    varkel_pstore_key found;  // 8
    uint32_t value_size;  // 16
    uint32_t position;  // 20
    // The fields before it add up to 4 + 2 + 2 + 8 + 4 + 4 = 24, a multiple of 8, so no hidden gap
    // arises where uint64_t is aligned to 8.
    uint64_t cursor;  // 24
    uint64_t range_end;  // 32
};
VARKEL_FIELD_CHECK(varkel_ioctl_pstore_handle_value, found, 8);
VARKEL_FIELD_CHECK(varkel_ioctl_pstore_handle_value, value_size, 16);
VARKEL_FIELD_CHECK(varkel_ioctl_pstore_handle_value, cursor, 24);
VARKEL_RECORD_CHECK(varkel_ioctl_pstore_handle_value, 40);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_PSTORE_FIRST_KEY) == sizeof(varkel_ioctl_pstore_handle_value));
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_PSTORE_NEXT_KEY) == sizeof(varkel_ioctl_pstore_handle_value));

// VARKEL_IOCTL_VSU_CREATE
struct varkel_ioctl_vsu_create {
    uint8_t uuid[16];  // 0
    uint64_t sectors;  // 16
    uint64_t min_usable;  // 24
    uint64_t max_usable;  // 32
    uint32_t sector_size;  // 40
    uint32_t type;  // 44: 1 or 2
    uint8_t clean;  // 48
    // 48 + 1 + 3 = 52 puts id on a 4-byte boundary; id then ends the record at 56, a multiple of
    // 8, so no tail padding is added.
    uint8_t unused49[3];
    uint32_t id;  // 52: out
};
VARKEL_FIELD_CHECK(varkel_ioctl_vsu_create, sectors, 16);
VARKEL_FIELD_CHECK(varkel_ioctl_vsu_create, sector_size, 40);
VARKEL_FIELD_CHECK(varkel_ioctl_vsu_create, type, 44);
VARKEL_FIELD_CHECK(varkel_ioctl_vsu_create, clean, 48);
VARKEL_FIELD_CHECK(varkel_ioctl_vsu_create, id, 52);
VARKEL_RECORD_CHECK(varkel_ioctl_vsu_create, 56);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_VSU_CREATE) == sizeof(varkel_ioctl_vsu_create));

// VARKEL_IOCTL_VSU_DELETE / VARKEL_IOCTL_VSU_TRIM
struct varkel_ioctl_vsu_id {
    uint32_t id;  // 0
    uint32_t unused4;
};
VARKEL_RECORD_CHECK(varkel_ioctl_vsu_id, 8);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_VSU_DELETE) == sizeof(varkel_ioctl_vsu_id));
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_VSU_TRIM) == sizeof(varkel_ioctl_vsu_id));

// VARKEL_IOCTL_VSU_GET_INFO
struct varkel_ioctl_vsu_info {
    uint32_t id;  // 0: input
    uint32_t type;  // 4
    uint8_t uuid[16];  // 8
    uint64_t sectors;  // 24
    uint32_t sector_size;  // 32
    // Keeps zero at 40. Without this word zero would run from 36 to 300, and min_reserve would
    // land at 300 where uint64_t is aligned to 4, but at 304 where it is aligned to 8.
    uint32_t caller36;  // 36: left as sent
    uint8_t zero[264];  // 40
    uint64_t min_reserve;  // 304
    uint64_t max_allowed;  // 312
    uint64_t base;  // 320
};
VARKEL_FIELD_CHECK(varkel_ioctl_vsu_info, sectors, 24);
VARKEL_FIELD_CHECK(varkel_ioctl_vsu_info, sector_size, 32);
VARKEL_FIELD_CHECK(varkel_ioctl_vsu_info, min_reserve, 304);
VARKEL_FIELD_CHECK(varkel_ioctl_vsu_info, base, 320);
VARKEL_RECORD_CHECK(varkel_ioctl_vsu_info, 328);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_VSU_GET_INFO) == sizeof(varkel_ioctl_vsu_info));

// VARKEL_IOCTL_VSU_LIST
enum : uint32_t { VARKEL_VSU_LIST_FROM = 0 };  // any other mode: the first unit
struct varkel_ioctl_vsu_list {
    uint32_t mode;  // 0
    uint32_t id;  // 4: out
    uint64_t position;  // 8
};
VARKEL_FIELD_CHECK(varkel_ioctl_vsu_list, position, 8);
VARKEL_RECORD_CHECK(varkel_ioctl_vsu_list, 16);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_VSU_LIST) == sizeof(varkel_ioctl_vsu_list));

// VARKEL_IOCTL_VSU_STATUS
struct varkel_ioctl_vsu_status {
    uint32_t id;  // 0
    // Fills bytes 4 to 7, so that used is at 8 even where uint64_t needs only 4-byte alignment.
    uint32_t unused4;
    uint64_t used;  // 8: out
    uint64_t unused16;
};
VARKEL_FIELD_CHECK(varkel_ioctl_vsu_status, used, 8);
VARKEL_RECORD_CHECK(varkel_ioctl_vsu_status, 24);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_VSU_STATUS) == sizeof(varkel_ioctl_vsu_status));
