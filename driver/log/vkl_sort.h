// Rescan sorters. A rescan meets the runs of the log oldest first; instead
// of one tree update per run it may collect them and load each tree once at
// the end, leaves filled to 85 % so that later updates find room:
//  - the reverse map: a flat three-level radix array holding the newest log
//    position of every sector (4 bytes per sector), for maps below 2^32;
//  - the radix sort: 16-byte run records (data and trims) sorted by sector
//    with three 16-bit LSD passes, then merged so that the newest record
//    wins.
// Both feed the same bulk loader, which also marks the loaded packets valid.
#pragma once

#include <cstdint>

#include "driver/log/lrbtree.h"
#include "driver/log/vkl_vbm.h"

struct vkl_log;

// ---- bulk loader ------------------------------------------------------------------
struct vkl_bulk_loader {
    const char* name;  // "rmap" or "rsort"
    uint32_t leaf_limit;  // leaf capacity x 85 / 100
    uint32_t index_limit;  // index capacity x 85 / 100
    uint8_t key32;
    lrbtree* tree;
    lrbtree_path build;
    mblk* leaf;
    uint32_t in_leaf;
    uint64_t key_base;
    uint64_t entries, sectors;
    vkl_log* log;
    // Runs emitted whose packets are still to be counted valid: their EB
    // record and bitmap word are fetched when the run is emitted and changed
    // a few runs later (the rest at the end), as on a large card each is a
    // memory miss.
    struct pending_mark {
        uint64_t bit;
        uint32_t count;
        uint16_t eb;
    } marks[8];
    uint32_t marks_head, marks_used;
};

// Starts a bulk load into a freshly laid-out, empty tree whose keys are
// sectors - key_base.
int vkl_bulk_begin(vkl_bulk_loader* bl, const char* name, vkl_log* log, lrbtree* tree, uint64_t key_base);
// Emits a data run at consecutive log positions from `position` (the run
// stays inside one EB): leaf entries of at most 64 sectors; the packets are
// counted valid in their EB.
int vkl_bulk_emit(vkl_bulk_loader* bl, uint64_t first_sector, uint64_t count, uint64_t position);
// Closes the last leaf, counts the last runs valid and drops the build path.
int vkl_bulk_end(vkl_bulk_loader* bl);

// ---- reverse map --------------------------------------------------------------------
// One u32 log position per sector on the radix array the validity bitmap
// uses (per 2^19 sectors a page of 512 pointers to leaves of 1,024
// positions), sized for the whole card, taking memory for what the log
// holds. A leaf starts compact: a cell of runs (first slot, length, first
// position) of 64 bytes, doubled up to 512 as the leaf needs more runs
// (7, 15, 31, then 63 of them), cells carved from pool pages; a leaf that
// needs more runs becomes a page of 1,024 positions. Sectors written at
// random over a large card thus cost a few runs' bytes per run rather than
// a page per leaf they touch.
constexpr uint32_t VKL_RMAP_CELL_CLASSES = 4;
constexpr uint32_t VKL_RMAP_CELL_BYTES = 64;  // of the smallest; each class doubles it

struct vkl_rmap_run {
    uint16_t first;  // slot in the leaf
    uint16_t length;
    uint32_t position;  // of the first slot; the others follow by one
};

// A cell's header; its runs (in use, by slot, apart) follow it.
struct vkl_rmap_cell {
    uint32_t runs;
    uint32_t size_class;  // VKL_RMAP_CELL_BYTES << size_class bytes
};
static_assert(sizeof(vkl_rmap_run) == 8 && sizeof(vkl_rmap_cell) == 8);

// The runs a cell of the class holds.
constexpr uint32_t vkl_rmap_cell_runs(uint32_t size_class)
{
    return (VKL_RMAP_CELL_BYTES << size_class) / sizeof(vkl_rmap_run) - 1;
}
constexpr uint32_t VKL_RMAP_CELL_MAX_RUNS = vkl_rmap_cell_runs(VKL_RMAP_CELL_CLASSES - 1);

struct vkl_rmap {
    vkl_log* log;
    uint64_t capacity;  // sectors
    vkl_radix slots;
    void* cell_pages;  // pages of cells, linked through their first cell
    vkl_rmap_cell* free_cells[VKL_RMAP_CELL_CLASSES];  // per class, linked through their first bytes
    uint64_t cells, pages;  // leaves of each form (statistics and tests)
};

constexpr uint32_t VKL_RMAP_TOP_SHIFT = 19;

int vkl_rmap_create(vkl_rmap** out, uint64_t capacity, vkl_log* log);
void vkl_rmap_destroy(vkl_rmap* rm);
// slot[first + k] = position of (eb, packet + k); slots past the capacity
// are left alone. The memory the run needs comes first: 0, or -12 with no
// slot changed.
int vkl_rmap_set_run(vkl_rmap* rm, uint64_t first, uint64_t count, uint16_t eb, uint32_t packet);
// A hint for a set_run of `sector` a few runs later, which on a large map
// waits on memory for the middle slot and the leaf it names: fetches the
// slot (`near` false), or, once it is in, the leaf (`near` true). Changes
// nothing.
void vkl_rmap_prefetch(const vkl_rmap* rm, uint64_t sector, bool near);
// Clears the slots of the range whose position key (EB sequence x 2^24 +
// packet) is older than `key` (all ones: every slot). Slots cleared, or
// VKL_RMAP_NO_MEMORY with no slot changed when a compact leaf would need a
// page that cannot be had.
constexpr uint64_t VKL_RMAP_NO_MEMORY = ~0ull;
uint64_t vkl_rmap_trim_older(vkl_rmap* rm, uint64_t first, uint64_t count, uint64_t key);
uint64_t vkl_rmap_get(const vkl_rmap* rm, uint64_t sector);
// Bulk-loads [start, end) into `tree` (keys relative to 0), freeing the
// map's pages as it goes.
int vkl_rmap_load(vkl_rmap* rm, uint64_t start, uint64_t end, lrbtree* tree);

// ---- radix sort ------------------------------------------------------------------------
struct vkl_rsort_rec {
    uint64_t w0;  // bits 0-55 first sector, 56-63 position bits 32-39
    uint32_t count;  // bits 0-30 sectors, bit 31 trim
    uint32_t pos_lo;  // position bits 0-31
};
static_assert(sizeof(vkl_rsort_rec) == 16);

constexpr uint32_t VKL_RSORT_STEP = 65536;
constexpr uint64_t VKL_RSORT_MAX_RECORDS = 0xFFFDFFFFull;

struct vkl_rsort_array {
    vkl_rsort_rec*** top;  // per 2^17 records: a page of 512 pointers to pages of 256 records
    uint32_t top_entries;
};

struct vkl_rsort {
    vkl_log* log;
    vkl_rsort_array a, b;
    uint64_t capacity;  // records
    uint64_t used;
    uint64_t allocated;  // records with pages, a multiple of 65,536
    uint32_t steps;
    uint32_t* histogram;  // 3 x 65,536 counters
    uint64_t sector_limit;
    uint8_t sorted;
};

int vkl_rsort_create(vkl_rsort** out, uint64_t capacity, uint64_t sector_limit, vkl_log* log);
void vkl_rsort_destroy(vkl_rsort* rs);
int vkl_rsort_reserve(vkl_rsort* rs, uint64_t more);
// A data run (trim 0) or a trim (trim 1) written at (eb, packet).
int vkl_rsort_add(vkl_rsort* rs, uint64_t first, uint64_t count, int trim, uint16_t eb, uint32_t packet);
// A trim of everything older than the position key `key`.
int vkl_rsort_add_trim_key(vkl_rsort* rs, uint64_t first, uint64_t count, uint64_t key);
void vkl_rsort_sort(vkl_rsort* rs);
// Loads the sorted records: [0, 2^32) into `lo`, [2^32, 2^48) into `hi`
// (keys less hi_base) when given.
int vkl_rsort_load(vkl_rsort* rs, lrbtree* lo, lrbtree* hi, uint64_t hi_base);
const vkl_rsort_rec* vkl_rsort_record(const vkl_rsort* rs, int sorted, uint64_t i);
