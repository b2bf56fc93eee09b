// The metadata map: the forward map of one attached device, from logical
// sectors to the log positions of the packets holding them. It covers the
// 56-bit sector space in up to three sub-ranges, each a logical-range tree:
// "lo" [0, 2^32), "hi" [2^32, sector limit) when the limit is above 2^32,
// and "sys" [0xFFFFFF00000000, 2^56), where the log keeps its own data
// (bitmap images and the other system ranges). One reader/writer lock
// serialises every use of the trees.
//
// Ranges are {first sector, length} in absolute sectors. The per-update
// context of adds and removes (the block data path's `vkl_update_origin`)
// is passed through to each tree's invalidation callback for every run that
// leaves the map.
#pragma once

#include <cstdint>

#include "driver/log/lrbtree.h"
#include "driver/platform/services/kvkl_sync.h"

struct vkl_log;
struct vkl_log_info;
struct vkl_bdev;
struct nand_dev;
struct kinfo_node;

constexpr uint32_t VKL_MDTREE_MAX_SUBRANGES = 3;
constexpr uint64_t VKL_MDTREE_NS_BASE = 0xEFFFFF00000000ull;  // node blocks: (sector >> 4) + base
constexpr uint64_t VKL_MDTREE_MIN_NODE_ADDRS = 64;
constexpr uint64_t VKL_MDTREE_SYS_FIRST = 0xFFFFFF00000000ull;
constexpr uint64_t VKL_MDTREE_SECTOR_END = 1ull << 56;
constexpr uint64_t VKL_MDTREE_SYS_NS_FIRST = 0xFFFFFEF0000000ull;
constexpr uint64_t VKL_MDTREE_SYS_NS_END = 0xFFFFFF00000000ull;
// A remove with horizon 0 (mark sectors taken without data) may span at most this.
constexpr uint64_t VKL_MDTREE_MAX_ZERO_HORIZON = 2048;

enum : int {
    VKL_MDTREE_ENUM_EXCLUSIVE = 1 << 0,
    VKL_MDTREE_ENUM_COALESCE = 1 << 1,
    // The walk takes no lock and releases none: the caller holds the map's
    // lock (vkl_mdtree_lock) in the mode bit 0 names for the whole walk and
    // releases it itself. A walk with this bit from a thread that does not
    // hold the lock in that mode is refused (-22): nothing is walked and no
    // lock is released.
    VKL_MDTREE_ENUM_NO_LOCK = 1 << 2,
};

struct vkl_mdtree_subrange {
    uint64_t first;
    uint64_t end;  // exclusive
    lrbtree* tree;
    char name[8];
};

struct vkl_mdtree {
    kvkl_rwlock lock;  // "vkl_mdtree"
    uint64_t capacity;
    uint64_t lbalimit;
    vkl_log* log;
    vkl_mdtree_subrange sub[VKL_MDTREE_MAX_SUBRANGES];
    uint32_t nsub;
    // Who holds the lock: the exclusive holder's thread marker, and the
    // number of shared holds (each thread also counts its own).
    const void* exclusive_owner;
    uint32_t shared_holds;
    kvkl_irql_t exclusive_irql;
};

int vkl_mdtree_create(vkl_mdtree** out, vkl_log* log, uint64_t capacity, uint64_t lbalimit);
int vkl_mdtree_add_subrange(vkl_mdtree* map, const char* name, uint64_t first, uint64_t end);
int vkl_mdtree_add(vkl_mdtree* map, lrbtree_range range, uint64_t position, int64_t* count, void* context);
// The same for a caller that holds the map's lock exclusively (it decides,
// under that hold, whether the sectors may move: -22 without the hold).
int vkl_mdtree_add_held(vkl_mdtree* map, lrbtree_range range, uint64_t position, int64_t* count, void* context);
// The third argument of the remove is read nowhere.
int vkl_mdtree_update(vkl_mdtree* map, lrbtree_range range, uint64_t unused, uint64_t horizon, int64_t* count,
                      void* context);
int vkl_mdtree_enumerate(vkl_mdtree* map, lrbtree_range range, const vkl_mdtree_range_callbacks* cb, void* context,
                         int flags);
uint64_t vkl_mdtree_mapped_count(vkl_mdtree* map);
int vkl_mdtree_compact(vkl_mdtree* map);
int vkl_mdtree_init_trees(vkl_mdtree* map);
int vkl_mdtree_attach(vkl_mdtree* map);
int vkl_mdtree_save(vkl_mdtree* map);
void vkl_mdtree_destroy(vkl_mdtree* map);
int vkl_mdtree_kinfo_stats(kinfo_node* parent, vkl_mdtree* map);
// The map's "stats" text into buf (at most len bytes with the NUL).
int vkl_mdtree_stats_text(vkl_mdtree* map, char* buf, uint32_t len);
// Installs one invalidation callback and context in every tree.
void vkl_mdtree_set_invalidate(vkl_mdtree* map, lrbtree_invalidate_fn fn, void* ctx);
// The map's invalidation callback: `origin` is the vkl_update_origin given
// to the map update (null: code 0 without histogram). Built with the map
// (vkl_mdtree_setup.cpp); it reaches the log through the tree.
int vkl_bdev_invalidate_packets(lrbtree* tree, void* bdev_context, uint64_t first_sector, uint64_t log_position,
                                uint32_t sector_count, void* origin);

// Callbacks for callers' walks: the sum of the data ranges' lengths into
// the u64 context; the first gap's sector into the u64 context (-11 ends
// the walk there).
int vkl_mdtree_sum_len_cb(lrbtree_range* range, void* ctx, uint64_t position, lrbtree_entry_rec* entry);
int vkl_mdtree_first_gap_cb(lrbtree_range* range, void* ctx);

// The map's lock, for callers that walk with VKL_MDTREE_ENUM_NO_LOCK.
void vkl_mdtree_lock(vkl_mdtree* map, int exclusive, kvkl_irql_t* old_irql);
void vkl_mdtree_unlock(vkl_mdtree* map, int exclusive, kvkl_irql_t old_irql);
// 1 when this thread holds the lock in that mode.
int vkl_mdtree_lock_held(const vkl_mdtree* map, int exclusive);

// ---- set-up at attach ---------------------------------------------------------------
// The block device's memory settings for its map, copied from its channel.
struct vkl_mdtree_settings {
    uint32_t memory_cap_mib;  // 0: none
    uint32_t expected_io_bytes;  // 0: none
};

// What the set-up computed (kept for the attach's messages and for tests).
struct vkl_mdtree_estimate {
    uint64_t lbalimit, capacity;
    uint32_t key_bits;
    uint64_t runs, leaves, index_nodes, pages;
};

// Creates the device's map over `log` from the format's log info and the
// device's settings: sector limit, capacity, key width and page estimate,
// the preallocation when the channel asks for it, and every tree's
// invalidation callback (vkl_bdev_invalidate_packets with `bdev` as its
// context). 0 with *out set, or a negative error number.
int vkl_mdtree_setup(vkl_bdev* bdev, nand_dev* channel, const vkl_log_info* info, vkl_log* log,
                     const vkl_mdtree_settings* settings, vkl_mdtree** out, vkl_mdtree_estimate* estimate);
// The set-up's estimate alone, nothing allocated: the sector limit, capacity,
// key width, runs, leaves, index nodes and pages the map would need.
void vkl_mdtree_estimate_pages(nand_dev* channel, const vkl_log_info* info, const vkl_mdtree_settings* settings,
                               vkl_mdtree_estimate* e);
