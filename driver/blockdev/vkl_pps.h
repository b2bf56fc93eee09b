// Persistent parameter store: small named values kept inside an attached
// card's log, in a region of system sectors the block device reads and
// writes like ordinary sectors.
//
// Clients register a 16-byte UUID and get a client id (6 to 65,530); a value
// is addressed by the client id and two further 16-bit key parts. The index
// is a sorted table of 32-byte entries kept in memory and written whole,
// alternately to one of two index copies framed by start and end markers
// that carry a sequence number: a torn index write leaves the other copy
// valid. Values of up to 18 bytes live in their entry; longer ones in sectors
// of the region's data area, allocated first-fit from the top of a free run.
//
// Every operation runs under the block device's store mutex; index searches
// and changes also take the index's own mutex.
#pragma once

#include <cstdint>

#include "driver/platform/services/kvkl_sync.h"

struct vkl_bdev;
struct vkl_pps_store;

// ---- what the block device provides -----------------------------------------

int vkl_bdev_read_sectors_sync(vkl_bdev* bdev, uint64_t first_sector, uint32_t sector_count, void* buffer);
int vkl_bdev_write_sectors_sync(vkl_bdev* bdev, uint64_t first_sector, uint32_t sector_count, const void* buffer);
const char* vkl_bdev_name(const vkl_bdev* bdev);
// The device's sector size and the size of the store's region in sectors
// (0: the format reserved none).
uint32_t vkl_bdev_pps_sector_size(const vkl_bdev* bdev);
uint64_t vkl_bdev_pps_sectors(const vkl_bdev* bdev);
// The device's store pointer and the store's mutex.
vkl_pps_store** vkl_bdev_pps_slot(vkl_bdev* bdev);
kvkl_fast_mutex* vkl_bdev_pps_mutex(vkl_bdev* bdev);

// ---- on-flash layout ----------------------------------------------------------

constexpr uint64_t VKL_PPS_REGION_START = 0xfffffffff70000ull;
constexpr uint64_t VKL_PPS_REGION_SECTORS = 131072;  // the store's system range
constexpr uint32_t VKL_PPS_FORMAT = 0x00100000;
constexpr uint32_t VKL_PPS_INDEX_VERSION = 0x00010000;
constexpr uint32_t VKL_PPS_HEADER_BYTES = 32;
constexpr uint32_t VKL_PPS_ENTRY_BYTES = 32;
constexpr uint32_t VKL_PPS_INLINE_MAX = 18;
constexpr uint32_t VKL_PPS_DEFAULT_COPY_BYTES = 16384;
constexpr uint32_t VKL_PPS_INDEX_MAX_BYTES = 131072;  // 4,096 entries
constexpr uint32_t VKL_PPS_WRITE_MAX_SECTORS = 2048;

constexpr uint64_t VKL_PPS_KEY_START = 0x0001000100000001ull;
constexpr uint64_t VKL_PPS_KEY_COPY1 = 0x0001000100000002ull;
constexpr uint64_t VKL_PPS_KEY_COUNT = 0x0001000100000003ull;
constexpr uint64_t VKL_PPS_KEY_CLIENT = 0x0001000200000000ull;  // + client id
constexpr uint64_t VKL_PPS_KEY_END = 0xFFFFFFFFFFFFFFFFull;
constexpr uint64_t VKL_PPS_START_TEXT = 0x505053696E697430ull;  // "PPSinit0"
constexpr uint64_t VKL_PPS_END_TEXT = 0x50505366696E6930ull;  // "PPSfini0"

constexpr uint32_t VKL_PPS_CLIENT_FIRST = 6;
constexpr uint32_t VKL_PPS_CLIENT_LAST = 65530;

enum : uint8_t {
    VKL_PPS_KIND_INLINE = 0,
    VKL_PPS_KIND_SECTORS = 1,
    VKL_PPS_KIND_MARKER = 2,
    VKL_PPS_KIND_UUID = 3,
    VKL_PPS_KIND_SECTOR_ADDR = 4,
};

// One index entry as it stands in memory and in an index copy.
struct vkl_pps_entry {
    uint64_t key;
    uint32_t length;
    uint8_t kind;
    uint8_t zero;
    uint8_t value[VKL_PPS_INLINE_MAX];  // inline value, or the u64 first data sector
};
static_assert(sizeof(vkl_pps_entry) == VKL_PPS_ENTRY_BYTES);

// A value's key: {client, part b, ignored, part c}.
struct vkl_pps_key {
    uint16_t part[4];
};

// Enumeration request (40 bytes, little-endian).
enum : uint32_t {
    VKL_PPS_ENUM_CLIENTS = 1,  // one result per client
    VKL_PPS_ENUM_CLIENT = 2,  // one result per part b of one client
    VKL_PPS_ENUM_CLIENT_B = 3,  // every value of one client and part b
    VKL_PPS_ENUM_CLIENT_ALL = 4,  // every value of one client
    VKL_PPS_ENUM_ALL = 5,  // every value
};
struct vkl_pps_enum {
    uint32_t scope;
    uint16_t client;
    uint16_t part_b;
    uint16_t out_client;
    uint16_t out_part_b;
    uint16_t out_ignored;
    uint16_t out_part_c;
    uint32_t out_length;
    uint32_t position;
    uint64_t cursor;
    uint64_t range_end;
};
static_assert(sizeof(vkl_pps_enum) == 40);

// ---- operations ---------------------------------------------------------------
// All but attach and detach answer -EEXIST when the store is not ready.

int vkl_pps_attach(vkl_bdev* bdev);
void vkl_pps_detach(vkl_bdev* bdev);
bool vkl_pps_is_ready(vkl_bdev* bdev);
// `request`: 16-byte create record, u32 copy size in bytes at offset 8
// (128 or less: the default); may be null for the default.
int vkl_pps_create(vkl_bdev* bdev, const void* request);
int vkl_pps_client_lookup(vkl_bdev* bdev, const uint8_t uuid[16], uint32_t* id);
int vkl_pps_client_open(vkl_bdev* bdev, const uint8_t uuid[16], uint32_t* id);
// The number of entries of the index: 0, or -EEXIST.
int vkl_pps_index_entries(vkl_bdev* bdev, uint32_t* count);
int vkl_pps_client_close(vkl_bdev* bdev, uint32_t id);
// The 16-byte registration (UUID) of a client id: 0, -2 when none or out of
// range, -17 without a store, -22 without a buffer.
int vkl_pps_client_get(vkl_bdev* bdev, uint32_t id, uint8_t uuid[16]);
int vkl_pps_get(vkl_bdev* bdev, const vkl_pps_key* key, void* buffer, uint32_t buffer_size, uint32_t* length);
int vkl_pps_set(vkl_bdev* bdev, const vkl_pps_key* key, const void* data, uint32_t length);
int vkl_pps_delete(vkl_bdev* bdev, const vkl_pps_key* key);
int vkl_pps_enum_first(vkl_bdev* bdev, vkl_pps_enum* request);
int vkl_pps_enum_next(vkl_bdev* bdev, vkl_pps_enum* request);
int vkl_pps_read_sectors(vkl_bdev* bdev, uint64_t first_sector, uint32_t length, void* buffer, uint32_t buffer_size);
int vkl_pps_write_sectors(vkl_bdev* bdev, uint64_t first_sector, const void* data, uint32_t length);
int vkl_pps_write_index(vkl_bdev* bdev);
