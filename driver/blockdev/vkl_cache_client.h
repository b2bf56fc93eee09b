// The table exchanged with an outside caching driver on cache-formatted
// cards: eight callbacks the client supplies, followed by the operations
// this driver supplies (destaging, statistics, the persistent parameter
// store, block requests and storage units), 37 slots of 8 bytes in all.
//
// The client's callbacks are kept in one driver-wide copy (not per device):
// the last registration wins for every card. The read and write paths call
// them through vkl_cache_client_callbacks() only.
#pragma once

#include <cstdint>

struct vkl_bdev;
struct vkl_bio;
struct lrbtree_range;

// Where a write the client made without cache information went: the
// sectors and the log position of the first (the rest follow in order).
struct vkl_cache_write_record {
    uint64_t first_sector;
    uint64_t sector_count;
    uint64_t log_position;
};

struct vkl_cache_client_callbacks {
    // 0: an unmapped range of a client bio's read; 0 = the client serves
    // it, any other value ends the walk and is the read's result (-16 makes
    // a no-wait read return to its submitter without completing).
    int (*read_miss)(vkl_bio* bio, const lrbtree_range* range);
    // 1 to 3: the destager's hand-overs (dirty ranges, ranges wanted back,
    // a destage request ended).
    int (*destage_ranges)(void* ranges);
    void (*ranges_wanted_back)(void* request);
    void (*destage_request_ended)(void* request);
    // 4: a block device of the card is going away.
    void (*device_removed)(vkl_bdev* bdev);
    // 5: a write made without cache information has entered the map.
    void (*write_hook)(vkl_bio* bio, const vkl_cache_write_record* record);
    // 6: every dirty packet of an erase block was handed over.
    void (*eb_destaged)(void* request, uint32_t eb);
    // 7: a client bio's mapped ranges are all with the channel (or the
    // client served all of it).
    void (*read_done)(vkl_bio* bio);
};
static_assert(sizeof(vkl_cache_client_callbacks) == 8 * 8, "eight 8-byte slots");

// The eight slots in order, for code that treats each alike.
#define VKL_CACHE_CLIENT_CALLBACKS(X) \
    X(read_miss) X(destage_ranges) X(ranges_wanted_back) X(destage_request_ended) \
    X(device_removed) X(write_hook) X(eb_destaged) X(read_done)

constexpr uint32_t VKL_CACHE_CLIENT_SLOTS = 37;
constexpr uint32_t VKL_CACHE_CLIENT_DRIVER_SLOTS = VKL_CACHE_CLIENT_SLOTS - 8;

struct vkl_cache_client_ops {
    vkl_cache_client_callbacks client;                 // slots 0 to 7
    uint64_t driver[VKL_CACHE_CLIENT_DRIVER_SLOTS];    // slots 8 to 36
};
static_assert(sizeof(vkl_cache_client_ops) == VKL_CACHE_CLIENT_SLOTS * 8, "296 bytes");

// Keeps a copy of the client's callbacks (registration), or forgets them.
void vkl_cache_client_store(const vkl_cache_client_callbacks* callbacks);
void vkl_cache_client_reset();
// The stored callbacks (each may be null).
vkl_cache_client_callbacks vkl_cache_client_callbacks_get();
