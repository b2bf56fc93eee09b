// The table exchanged with an outside caching driver on cache-formatted
// cards: eight callbacks the client supplies, followed by the operations
// this driver supplies (destaging, statistics, the persistent parameter
// store, block requests and storage units), 37 slots of 8 bytes in all.
//
// The client's callbacks are kept once for the whole driver: a registration
// through any cache card serves every card, and a reset through any card
// ends them for all. The data paths call them only between
// vkl_cache_client_hold and vkl_cache_client_release, and a reset waits for
// the calls in progress on every card: once it has returned no callback
// into the client runs any more, so that the client may go.
#pragma once

#include <cstdint>

#include "driver/platform/services/kvkl_sync.h"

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
    // 1 to 3: the destager's hand-overs (a filled range, whose result is a
    // pacing hint; the destage request when it wants ranges back; a destage
    // request ended).
    int (*destage_ranges)(void* range);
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
// Rows laid out by hand: the formatter would run them together.
// clang-format off
#define VKL_CACHE_CLIENT_CALLBACKS(X) \
    X(read_miss) X(destage_ranges) X(ranges_wanted_back) X(destage_request_ended) \
    X(device_removed) X(write_hook) X(eb_destaged) X(read_done)
// clang-format on

// The driver's operations, slots 8 to 36 in order.
// Rows laid out by hand: the formatter would run them together.
// clang-format off
#define VKL_CACHE_DRIVER_OPS(X)                                                                     \
    X(begin_request, vkl_destager_begin_request) X(update_request, vkl_destager_update_request)    \
    X(release_range, vkl_destager_release_range) X(clean, vkl_destager_clean)                     \
    X(client_stats, vkl_bdev_client_stats) X(dirty_total, vkl_destager_dirty_total)               \
    X(client_busy, vkl_bdev_client_busy) X(pps_is_ready, vkl_pps_is_ready)                        \
    X(pps_create, vkl_pps_create) X(pps_get, vkl_pps_get) X(pps_set, vkl_pps_set)                 \
    X(pps_delete, vkl_pps_delete) X(pps_enum_first, vkl_pps_enum_first)                           \
    X(pps_enum_next, vkl_pps_enum_next) X(pps_client_open, vkl_pps_client_open)                   \
    X(pps_client_lookup, vkl_pps_client_lookup) X(pps_client_get, vkl_pps_client_get)             \
    X(pps_client_close, vkl_pps_client_close) X(bio_submit, vkl_bio_submit_or_complete)           \
    X(bio_alloc, vkl_bio_alloc) X(bio_alloc_nowait, vkl_bio_alloc_nowait) X(bio_free, vkl_bio_free) \
    X(vsu_find_by_id, vkl_vsu_find_by_id) X(noop, vkl_cache_client_noop)                          \
    X(vsu_export_info, vkl_vsu_export_info) X(vsu_get_id, vkl_vsu_get_id)                         \
    X(vsu_find_by_uuid, vkl_vsu_find_by_uuid) X(vsu_trim, vkl_vsu_trim)                           \
    X(vsu_get_evicted, vkl_vsu_get_evicted)
// clang-format on

constexpr uint32_t VKL_CACHE_CLIENT_SLOTS = 37;
constexpr uint32_t VKL_CACHE_CLIENT_DRIVER_SLOTS = VKL_CACHE_CLIENT_SLOTS - 8;
constexpr uint32_t VKL_CACHE_CLIENT_VERSION_NUMBER = 10;

struct vkl_cache_client_ops {
    vkl_cache_client_callbacks client;  // slots 0 to 7
    uint64_t driver[VKL_CACHE_CLIENT_DRIVER_SLOTS];  // slots 8 to 36
};
static_assert(sizeof(vkl_cache_client_ops) == VKL_CACHE_CLIENT_SLOTS * 8, "296 bytes");

// Per block device: the busy counts the client holds on the device.
struct vkl_cache_client_state {
    kvkl_spinlock lock;
    int32_t busy;
};

void vkl_cache_client_init(vkl_cache_client_state* state);
void vkl_cache_client_destroy(vkl_cache_client_state* state);
// Keeps the client's callbacks for every device (registration through
// `bdev`, replacing any earlier ones).
void vkl_cache_client_store(vkl_bdev* bdev, const vkl_cache_client_callbacks* callbacks);
// Forgets them for every device: waits for the calls into the client that
// other threads are in, and gives back the busy counts the client still
// holds on `bdev`, the device the reset came through.
void vkl_cache_client_reset(vkl_bdev* bdev);
// The callbacks for one use on `bdev` (each may be null); every hold is
// released.
vkl_cache_client_callbacks vkl_cache_client_hold(vkl_bdev* bdev);
void vkl_cache_client_release(vkl_bdev* bdev);

// Registration: copies slots 0 to 7 and fills 8 to 36. 0, or -22.
int vkl_cache_client_fill_ops(vkl_bdev* bdev, void* table);
// The call entry's codes for one device: reset, version, register; -25 for others.
int vkl_cache_client_dispatch(vkl_bdev* bdev, uint32_t code, void* buffer);

// Busy count the client holds on the device (in = 1 takes one, 0 gives one
// back; giving back more than was taken is refused).
void vkl_bdev_client_busy(vkl_bdev* bdev, int in);
// Fills the client's statistics record (at least 848 bytes).
constexpr uint32_t VKL_CLIENT_STATS_BYTES = 848;
void vkl_bdev_client_stats(vkl_bdev* bdev, void* record);
int vkl_cache_client_noop();
