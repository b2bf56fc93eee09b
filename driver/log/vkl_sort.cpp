/*
 * Rebuilds in bulk the trees that map sectors to log positions, feeding them in rising sector
 * order. Two structures collect the runs first: a sparse reverse map, where a later store replaces
 * an earlier one, and a record sort, which keeps overlapping runs and trims and settles afterwards
 * which is newest. Both then pass disjoint runs to one loader, which fills leaves from left to
 * right and books the valid counts, usage and digests. A loader goes through begin, emits and end,
 * with end needed after a failed emit too. Loading uses up the map or the records it reads.
 */
#include "driver/log/vkl_sort.h"

#include <cerrno>
#include <cstring>

#include "driver/channel/nand_dev.h"
#include "driver/log/vkl_digest.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_recover.h"
#include "driver/log/vkl_vbm.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

constexpr uint32_t TAG = kvkl_tag("VKLS");

// Gives 0 on success. Map cells, pages of positions and sort arrays all draw on this one pool, the
// log's metadata page reserve.
int page_get(vkl_log* log, void** out) { return vkl_page_pool_get(out, &log->mdcache.page_reserve); }
void page_put(vkl_log* log, void* p) { vkl_page_pool_put(&log->mdcache.page_reserve, p); }

}  // namespace

// ---- bulk loader ---------------------------------------------------------------------------------

int vkl_bulk_begin(vkl_bulk_loader* bl, const char* name, vkl_log* log, lrbtree* tree, uint64_t key_base)
{
    std::memset(bl, 0, sizeof *bl);
    bl->name = name;
    bl->log = log;
    bl->tree = tree;
    bl->key_base = key_base;
    bl->key32 = tree->key_bits == 32;
    // Nodes are closed at 85% of their fanout, which leaves room for later inserts: a fanout of
    // 100 gives 85. A fanout of 1 would round down to 0, hence the lower bounds below.
    bl->leaf_limit = tree->leaf_params.fanout * 85 / 100;
    bl->index_limit = tree->index_params.fanout * 85 / 100;
    if (bl->leaf_limit < 1) bl->leaf_limit = 1;
    // At least two children, since index nodes of one child each would leave every level as wide
    // as the one below it.
    if (bl->index_limit < 2) bl->index_limit = 2;
    int r = lrbtree_append_begin(tree, &bl->build);
    if (r) return r;
    bl->leaf = bl->build.level[0].node;
    // The build path holds this leaf too. The loader takes a reference of its own, so that
    // close_leaf and vkl_bulk_end can release the current leaf in the same way whether it is this
    // one or one allocated later.
    vkl_mblk_ref(bl->leaf);
    return 0;
}

namespace {

constexpr uint32_t MARKS = sizeof(vkl_bulk_loader::marks) / sizeof(vkl_bulk_loader::marks[0]);

// Applies the oldest pending mark: adds its packets to the erase block's valid count and sets
// their bits in the bitmap, if the log has one. The ring must not be empty.
void apply_mark(vkl_bulk_loader* bl)
{
    vkl_log* log = bl->log;
    const vkl_bulk_loader::pending_mark& m = bl->marks[bl->marks_head];
    __atomic_add_fetch(&log->ebs[m.eb].valid_packets, m.count, __ATOMIC_ACQ_REL);
    if (log->vbm) vkl_vbm_set_run(log->vbm, m.bit, m.count);
    bl->marks_head = (bl->marks_head + 1) % MARKS;
    bl->marks_used--;
}

// Queues a run's valid count and bitmap update and prefetches the memory both will touch. The
// update is done only when the ring is full or the load ends, by which time the fetch has had
// several emits to complete. Until then the log's counts lag behind the tree.
void mark_later(vkl_bulk_loader* bl, uint16_t eb, uint32_t packet, uint32_t count)
{
    vkl_log* log = bl->log;
    // A full ring gives up its oldest mark first, so the write below lands on a free slot and no
    // mark is lost.
    if (bl->marks_used == MARKS) apply_mark(bl);
    const uint64_t bit = vkl_vbm_bit(log, eb, packet);
    __builtin_prefetch(&log->ebs[eb].valid_packets, 1);
    if (log->vbm) vkl_vbm_prefetch(log->vbm, bit);
    bl->marks[(bl->marks_head + bl->marks_used++) % MARKS] = {bit, count, eb};
}

// Hands the filled leaf to the tree and drops the loader's reference, even when the append fails.
// With the leaf null, the next emit allocates a new one.
int close_leaf(vkl_bulk_loader* bl)
{
    int r = lrbtree_append_node(bl->tree, &bl->build, bl->leaf, bl->index_limit);
    vkl_mdblock_release(bl->log, bl->leaf);
    bl->leaf = nullptr;
    bl->in_leaf = 0;
    return r;
}

}  // namespace

// Appends one run of sectors stored at consecutive positions. Runs have to come in rising sector
// order and apart, as entries are only ever pushed at the right edge of the tree. An error may
// leave part of the run in the tree, without its accounting.
int vkl_bulk_emit(vkl_bulk_loader* bl, uint64_t first, uint64_t count, uint64_t position)
{
    vkl_log* log = bl->log;
    uint16_t eb;
    uint32_t packet;
    // The position is split once, for the run's start: the whole run is credited to the erase
    // block that its first position falls in.
    if (!vkl_log_position_split(log->positions_per_eb, position, &eb, &packet) || eb >= log->dev->num_erase_blocks)
        return -EINVAL;
    // Kept aside because the loop below moves `first` and counts `count` down to 0, while the
    // accounting after it needs the whole run.
    const uint64_t total = count;
    const uint64_t run_first = first;
    while (count) {
        // A tree entry holds at most LRBTREE_MAX_RUN sectors, so a longer run becomes several
        // entries, with sector and position moving on together.
        uint32_t n = count > LRBTREE_MAX_RUN ? LRBTREE_MAX_RUN : static_cast<uint32_t>(count);
        if (!bl->leaf) {
            bl->leaf = lrbtree_alloc_leaf(bl->tree);
            if (!bl->leaf) return -ENOMEM;
        }
        // Keys are stored relative to the base. A sector below it would wrap round to a huge key.
        if (first < bl->key_base) return -EINVAL;
        lrbtree_entry e{first - bl->key_base, position, static_cast<uint16_t>(n)};
        int r = lrbtree_leaf_push(bl->tree, bl->leaf, &e);
        if (r) return r;
        bl->entries++;
        bl->sectors += n;
        if (++bl->in_leaf >= bl->leaf_limit) {
            r = close_leaf(bl);
            if (r) return r;
        }
        first += n;
        position += n;
        count -= n;
    }
    mark_later(bl, eb, packet, static_cast<uint32_t>(total));
    // As a direct insert into empty trees would: every sector newly mapped.
    int r = vkl_rescan_account(log, run_first, total, static_cast<int64_t>(total),
                               "rebuild failed to update VSU accounting");
    if (!r && log->params.cache_format)
        r = vkl_digest_record(log, eb, packet, static_cast<uint32_t>(total), VKL_ORIGIN_REBUILD_DATA);
    return r;
}

// Needed after every successful begin, also when an emit failed: it applies the marks still queued
// for runs already in the tree, and gives back the references to the last leaf and the build path.
int vkl_bulk_end(vkl_bulk_loader* bl)
{
    while (bl->marks_used) apply_mark(bl);
    int r = 0;
    if (bl->leaf) {
        // The first leaf is linked under the root already; an empty one stays.
        if (bl->in_leaf || bl->leaf != bl->build.level[0].node)
            r = close_leaf(bl);
        else {
            vkl_mdblock_release(bl->log, bl->leaf);
            bl->leaf = nullptr;
        }
    }
    // Only now can the path go, since close_leaf above still appends through it.
    lrbtree_path_release(bl->tree, &bl->build);
    return r;
}

// ---- reverse map -----------------------------------------------------------------------------------

namespace {

// Splits a sector into leaf and slot: `s & LEAF_MASK` is the slot, `s & ~LEAF_MASK` the leaf's
// first sector and `(s | LEAF_MASK) + 1` the next leaf's. With leaves of 1024 slots, sector 1030
// is slot 6, and the next leaf starts at 2048.
constexpr uint64_t LEAF_MASK = VKL_RADIX_LEAF_WORDS - 1;
// Even the largest cells must fit twice into a page: cell_get keeps the first piece for the page
// link, and at least one has to remain as a cell.
static_assert((VKL_RMAP_CELL_BYTES << (VKL_RMAP_CELL_CLASSES - 1)) * 2 <= VKL_MD_PAGE_BYTES);
// Leaves the map's load fetches ahead of the one it reads.
constexpr uint32_t LOAD_AHEAD = 8;

// A leaf pointer carries its kind in a tag bit: set for a cell of runs, clear for a page with one
// position per slot. A tagged pointer must go through cell_of before it is dereferenced.
bool is_cell(const void* leaf) { return reinterpret_cast<uintptr_t>(leaf) & VKL_RADIX_OWNED_LEAF; }
// The runs lie directly behind the cell's header, in the same piece of memory.
vkl_rmap_run* runs_of(vkl_rmap_cell* c) { return reinterpret_cast<vkl_rmap_run*>(c + 1); }
const vkl_rmap_run* runs_of(const vkl_rmap_cell* c) { return reinterpret_cast<const vkl_rmap_run*>(c + 1); }
vkl_rmap_cell* cell_of(const void* leaf)
{
    return reinterpret_cast<vkl_rmap_cell*>(reinterpret_cast<uintptr_t>(leaf) & ~VKL_RADIX_OWNED_LEAF);
}
void* as_leaf(vkl_rmap_cell* c)
{
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(c) | VKL_RADIX_OWNED_LEAF);
}

// Free cells and cell pages are chained through their own first bytes, so the lists need no memory
// besides. In a free cell the link overlays the header.
void* link_of(const void* p)
{
    void* next;
    std::memcpy(&next, p, sizeof next);
    return next;
}
void set_link(void* p, const void* next) { std::memcpy(p, &next, sizeof next); }

// The leaf holding sector s (a page of positions or a marked cell), or null.
void* leaf_of(const vkl_rmap* rm, uint64_t s) { return vkl_radix_leaf(&rm->slots, s, nullptr); }

// The first of a cell's runs (in slot order, apart) that ends after slot i:
// the one holding i, or the next one, or `runs`.
uint32_t run_after(const vkl_rmap_cell* c, uint32_t i)
{
    const vkl_rmap_run* run = runs_of(c);
    uint32_t k = 0;
    while (k < c->runs && uint32_t(run[k].first) + run[k].length <= i) k++;
    return k;
}

// The position in slot i, or 0 when no run covers it. A run from slot 2 with position 100 gives
// 102 for slot 4, since positions rise with the slots.
uint32_t cell_value(const vkl_rmap_cell* c, uint32_t i)
{
    const uint32_t k = run_after(c, i);
    const vkl_rmap_run* run = runs_of(c);
    return k < c->runs && run[k].first <= i ? run[k].position + (i - run[k].first) : 0;
}

uint32_t leaf_value(const void* leaf, uint32_t i)
{
    if (!leaf) return 0;
    return is_cell(leaf) ? cell_value(cell_of(leaf), i) : static_cast<const uint32_t*>(leaf)[i];
}

uint32_t value_at(const vkl_rmap* rm, uint64_t s) { return leaf_value(leaf_of(rm, s), s & LEAF_MASK); }

// The slot's position key: its EB's sequence x 2^24 + packet.
uint64_t rmap_key(const vkl_rmap* rm, uint32_t pos)
{
    uint16_t eb;
    uint32_t packet;
    // A position that cannot be split, or names a block the device lacks, gets key 0. That is
    // below every other key, so a trim with a nonzero key clears such a slot.
    if (!vkl_log_position_split(rm->log->positions_per_eb, pos, &eb, &packet) || eb >= rm->log->dev->num_erase_blocks)
        return 0;
    return vkl_position_key(rm->log->ebs[eb].sequence, packet);
}

// A cell of the class, empty; its pages come from the pool, the first
// cell-sized piece of each linking the pages.
vkl_rmap_cell* cell_get(vkl_rmap* rm, uint32_t size_class)
{
    vkl_rmap_cell*& free = rm->free_cells[size_class];
    if (!free) {
        void* page = nullptr;
        if (page_get(rm->log, &page)) return nullptr;
        set_link(page, rm->cell_pages);
        rm->cell_pages = page;
        const uint32_t bytes = VKL_RMAP_CELL_BYTES << size_class;
        // Cuts the page from its end downwards and stops before offset 0, where the page link
        // lies: a page of 16 pieces yields 15 cells.
        for (uint32_t off = VKL_MD_PAGE_BYTES - bytes; off >= bytes; off -= bytes) {
            void* c = static_cast<uint8_t*>(page) + off;
            set_link(c, free);
            free = static_cast<vkl_rmap_cell*>(c);
        }
    }
    vkl_rmap_cell* c = free;
    free = static_cast<vkl_rmap_cell*>(link_of(c));
    // Both header fields are written anew, as the free list's link lay over the start of the cell.
    c->runs = 0;
    c->size_class = size_class;
    rm->cells++;
    return c;
}

void cell_put(vkl_rmap* rm, vkl_rmap_cell* c)
{
    // The class has to be read before the link is written over the header. The cell's page stays
    // with the map and goes back to the pool only when the map is destroyed.
    vkl_rmap_cell*& free = rm->free_cells[c->size_class];
    set_link(c, free);
    free = c;
    rm->cells--;
}

// The leaf in *leaf as a page of positions holding what its cell held: 0,
// or -12 with the cell kept.
int to_page(vkl_rmap* rm, void** leaf)
{
    void* page = nullptr;
    if (page_get(rm->log, &page)) return -ENOMEM;
    auto* slots = static_cast<uint32_t*>(page);
    vkl_rmap_cell* c = cell_of(*leaf);
    const vkl_rmap_run* run = runs_of(c);
    // Only slots covered by a run are written. The others must read as 0, so this counts on the
    // pool handing out zeroed pages.
    for (uint32_t k = 0; k < c->runs; k++)
        for (uint32_t j = 0; j < run[k].length; j++) slots[run[k].first + j] = run[k].position + j;
    *leaf = page;
    cell_put(rm, c);
    rm->pages++;
    return 0;
}

// The cell leaf in *leaf with room for `runs` runs: as it is, in a larger
// cell, or as a page when no cell holds that many. 0, or -12 with the leaf
// kept.
int make_room(vkl_rmap* rm, void** leaf, uint32_t runs)
{
    vkl_rmap_cell* c = cell_of(*leaf);
    // The search starts at the cell's present class, so a cell grows or stays but never shrinks.
    uint32_t size_class = c->size_class;
    while (size_class < VKL_RMAP_CELL_CLASSES && vkl_rmap_cell_runs(size_class) < runs) size_class++;
    if (size_class == c->size_class) return 0;
    if (size_class == VKL_RMAP_CELL_CLASSES) return to_page(rm, leaf);
    vkl_rmap_cell* bigger = cell_get(rm, size_class);
    if (!bigger) return -ENOMEM;
    bigger->runs = c->runs;
    std::memcpy(runs_of(bigger), runs_of(c), c->runs * sizeof(vkl_rmap_run));
    *leaf = as_leaf(bigger);
    // The old cell is given up only after its runs were copied and the new leaf is in place.
    // Pointers to it taken before the call are stale.
    cell_put(rm, c);
    return 0;
}

// Stores slots [first, first + n) from `position` in a cell with room for
// two more runs: the new one, and the tail of an old one it lands inside.
void cell_set(vkl_rmap_cell* c, uint32_t first, uint32_t n, uint32_t position)
{
    // Builds the new list aside and copies it back, because one old run can turn into three.
    // Storing slots 4-5 at 500 into a run of slots 0-9 at 100 gives 0-3 at 100, 4-5 at 500 and 6-9
    // at 106. Slot order is kept, as run_after depends on it. Adjoining runs are not joined, even
    // when their positions continue.
    vkl_rmap_run out[VKL_RMAP_CELL_MAX_RUNS];
    const vkl_rmap_run fresh{static_cast<uint16_t>(first), static_cast<uint16_t>(n), position};
    const uint32_t end = first + n;
    uint32_t k = 0;
    bool placed = false;
    for (uint32_t i = 0; i < c->runs; i++) {
        const vkl_rmap_run r = runs_of(c)[i];
        const uint32_t r_end = uint32_t(r.first) + r.length;
        if (r_end <= first) {
            out[k++] = r;
            continue;
        }
        // The part of an old run before the new one stays with its position unchanged. The part
        // behind it, further down, has its position moved on by the slots cut off.
        if (r.first < first) out[k++] = {r.first, static_cast<uint16_t>(first - r.first), r.position};
        if (!placed && r.first >= first) {
            out[k++] = fresh;
            placed = true;
        }
        if (r.first >= end) {
            out[k++] = r;
        } else if (r_end > end) {
            if (!placed) {
                out[k++] = fresh;
                placed = true;
            }
            out[k++] = {static_cast<uint16_t>(end), static_cast<uint16_t>(r_end - end), r.position + (end - r.first)};
        }
    }
    // Reached without a placement when every old run ends at or before `end` and starts before
    // `first`, or when the cell was empty.
    if (!placed) out[k++] = fresh;
    std::memcpy(runs_of(c), out, k * sizeof out[0]);
    c->runs = k;
}

// The runs a cell keeps when the slots of [lo, hi) that `cleared` names go
// (into `out` when given, which then has room for them): how many.
template <typename Cleared>
uint32_t cell_trimmed(const vkl_rmap_cell* c, uint32_t lo, uint32_t hi, Cleared cleared, vkl_rmap_run* out,
                      uint64_t* count)
{
    // Called twice by the trim: without `out` to learn how many runs will be left, then with it to
    // write them. Clearing slot 2 of a run over slots 0-4 leaves two runs, 0-1 and 3-4, so the
    // result can be longer than the input and must not be written over the runs being read.
    uint32_t k = 0;
    for (uint32_t i = 0; i < c->runs; i++) {
        const vkl_rmap_run& r = runs_of(c)[i];
        bool open = false;
        for (uint32_t j = 0; j < r.length; j++) {
            const uint32_t slot = r.first + j, v = r.position + j;
            const bool gone = slot >= lo && slot < hi && cleared(v);
            if (gone) {
                if (count) (*count)++;
                open = false;
                continue;
            }
            if (open) {
                if (out) out[k - 1].length++;
                continue;
            }
            if (out) out[k] = {static_cast<uint16_t>(slot), 1, v};
            k++;
            open = true;
        }
    }
    return k;
}

// How many slots from s on (at most a tree run, none from `end`) hold p,
// p + 1, ...; `leaf` is s's. Read from the leaves themselves, a leaf looked
// up once: a lookup per sector was most of loading a card holding millions.
uint64_t run_from(const vkl_rmap* rm, const void* leaf, uint64_t s, uint64_t end, uint32_t p)
{
    // Capped at one tree entry, so that each emit made from the result adds a single entry.
    const uint64_t want = end - s < LRBTREE_MAX_RUN ? end - s : LRBTREE_MAX_RUN;
    uint64_t n = 0;
    while (n < want) {
        const uint64_t at = s + n;
        // The caller passed the leaf of the first slot, so a lookup is needed only when the walk
        // crosses into another leaf.
        if (n && (at & LEAF_MASK) == 0) leaf = leaf_of(rm, at);
        if (!leaf) break;
        const uint32_t i = static_cast<uint32_t>(at & LEAF_MASK);
        const uint64_t room = VKL_RADIX_LEAF_WORDS - i < want - n ? VKL_RADIX_LEAF_WORDS - i : want - n;
        uint64_t k = 0;
        if (is_cell(leaf)) {
            // The run holding slot i, as far as it goes: the next one may go on.
            const vkl_rmap_cell* c = cell_of(leaf);
            const uint32_t j = run_after(c, i);
            const vkl_rmap_run* run = j < c->runs ? &runs_of(c)[j] : nullptr;
            if (run && run->first <= i && uint32_t(run->position + (i - run->first)) == p + n) {
                const uint64_t left = uint64_t(run->first) + run->length - i;
                k = left < room ? left : room;
            }
        } else {
            const auto* slots = static_cast<const uint32_t*>(leaf);
            while (k < room && slots[i + k] == p + n + k) k++;
            // A page that stops matching ends the run. In a cell a short stretch may just be the
            // end of one stored run, so the loop tries the next: slots 0-3 at 100 followed by 4-7
            // at 104 count as 8.
            if (k < room) return n + k;
        }
        if (!k) break;
        n += k;
    }
    return n;
}

}  // namespace

int vkl_rmap_create(vkl_rmap** out, uint64_t capacity, vkl_log* log)
{
    *out = nullptr;
    if (!capacity) return -ENOSPC;
    auto* rm = static_cast<vkl_rmap*>(kvkl_zalloc(sizeof(vkl_rmap), TAG));
    if (!rm) return -ENOMEM;
    rm->log = log;
    rm->capacity = capacity;
    rm->slots.log = log;
    // Sized for the whole card, its pages come as sectors are met: a card
    // holding little costs little.
    if (vkl_radix_sparse(&rm->slots, capacity) != 0) {
        vkl_rmap_destroy(rm);
        return -ENOMEM;
    }
    *out = rm;
    return 0;
}

void vkl_rmap_destroy(vkl_rmap* rm)
{
    if (!rm) return;
    // The pages of positions; the cells go with their pages.
    vkl_radix_release(&rm->slots);
    while (void* page = rm->cell_pages) {
        // The link has to be read before its page goes back to the pool.
        rm->cell_pages = link_of(page);
        page_put(rm->log, page);
    }
    kvkl_free(rm);
}

// Maps sectors to consecutive positions, replacing whatever they held. No ages are compared: the
// last call wins, so the order of the calls decides which copy counts. Sectors past the capacity
// are dropped silently. On -ENOMEM the mapping is as before, though leaves may have been added or
// grown.
int vkl_rmap_set_run(vkl_rmap* rm, uint64_t first, uint64_t count, uint16_t eb, uint32_t packet)
{
    const uint64_t pos = vkl_log_position(rm->log->positions_per_eb, eb, packet);
    // A damaged header cannot reach past the map.
    if (first >= rm->capacity) return 0;
    if (count > rm->capacity - first) count = rm->capacity - first;
    // Every leaf the run needs first, a cell without room for it grown:
    // a run is stored whole or not at all.
    for (uint64_t s = first; s < first + count; s = (s | LEAF_MASK) + 1) {
        void** leaf = vkl_radix_slot_make(&rm->slots, s);
        if (!leaf) return -ENOMEM;
        if (!*leaf) {
            vkl_rmap_cell* c = cell_get(rm, 0);
            if (!c) return -ENOMEM;
            *leaf = as_leaf(c);
        } else if (is_cell(*leaf) && make_room(rm, leaf, cell_of(*leaf)->runs + 2)) {
            return -ENOMEM;
        }
    }
    for (uint64_t k = 0; k < count;) {
        // Looked up again rather than kept from the first pass, where make_room may have put a
        // larger cell or a page in the leaf's place.
        void* leaf = leaf_of(rm, first + k);
        const uint64_t i = (first + k) & LEAF_MASK;
        const uint64_t n = VKL_RADIX_LEAF_WORDS - i < count - k ? VKL_RADIX_LEAF_WORDS - i : count - k;
        if (is_cell(leaf)) {
            cell_set(cell_of(leaf), static_cast<uint32_t>(i), static_cast<uint32_t>(n), static_cast<uint32_t>(pos + k));
        } else {
            auto* slots = static_cast<uint32_t*>(leaf);
            for (uint64_t j = 0; j < n; j++) slots[i + j] = static_cast<uint32_t>(pos + k + j);
        }
        k += n;
    }
    return 0;
}

// Meant to be called in two steps. The far call fetches the slot that points to the leaf; the near
// call, made later, reads that slot and fetches the leaf itself. Going straight to the near step
// can stall on the slot.
void vkl_rmap_prefetch(const vkl_rmap* rm, uint64_t sector, bool near)
{
    if (sector >= rm->capacity) return;
    void* const* slot = vkl_radix_slot_peek(&rm->slots, sector);
    if (!slot) return;
    if (!near) {
        __builtin_prefetch(slot, 1);
        return;
    }
    if (void* leaf = *slot)
        __builtin_prefetch(
            is_cell(leaf) ? static_cast<void*>(cell_of(leaf)) : static_cast<uint32_t*>(leaf) + (sector & LEAF_MASK), 1);
}

// Clears the slots in the range whose position key is below `key` and returns how many; an equal
// key stays. A key of all ones clears every mapped slot without looking at ages.
// VKL_RMAP_NO_MEMORY means that no slot has changed.
uint64_t vkl_rmap_trim_older(vkl_rmap* rm, uint64_t first, uint64_t count, uint64_t key)
{
    if (first >= rm->capacity) return 0;
    if (count > rm->capacity - first) count = rm->capacity - first;
    const uint64_t end = first + count;
    auto cleared = [rm, key](uint32_t v) { return v && (key == ~0ull || rmap_key(rm, v) < key); };
    // A cell the trim would split into more runs than it holds grows first:
    // nothing changes unless everything can.
    for (uint64_t s = vkl_radix_next_leaf(&rm->slots, first); s < end;
         s = vkl_radix_next_leaf(&rm->slots, (s | LEAF_MASK) + 1)) {
        void** leaf = vkl_radix_slot_make(&rm->slots, s);
        if (!leaf || !is_cell(*leaf)) continue;
        const uint64_t leaf_end = (s | LEAF_MASK) + 1;
        const uint32_t lo = static_cast<uint32_t>(s & LEAF_MASK);
        // The end of the trim within this leaf. With leaves of 1024 slots and a range ending at
        // 2100, the leaf starting at 2048 gets hi = 52.
        const uint32_t hi = static_cast<uint32_t>((leaf_end < end ? leaf_end : end) - (s & ~LEAF_MASK));
        if (make_room(rm, leaf, cell_trimmed(cell_of(*leaf), lo, hi, cleared, nullptr, nullptr)))
            return VKL_RMAP_NO_MEMORY;
    }
    uint64_t gone = 0;
    for (uint64_t s = vkl_radix_next_leaf(&rm->slots, first); s < end; s = vkl_radix_next_leaf(&rm->slots, s)) {
        void* leaf = leaf_of(rm, s);
        const uint64_t leaf_end = (s | LEAF_MASK) + 1;
        const uint64_t stop = leaf_end < end ? leaf_end : end;
        if (is_cell(leaf)) {
            vkl_rmap_cell* c = cell_of(leaf);
            vkl_rmap_run out[VKL_RMAP_CELL_MAX_RUNS];
            const uint32_t lo = static_cast<uint32_t>(s & LEAF_MASK);
            const uint32_t hi = static_cast<uint32_t>(stop - (s & ~LEAF_MASK));
            // The first pass made room for exactly this many runs. If none is left, the empty cell
            // stays as the leaf.
            c->runs = cell_trimmed(c, lo, hi, cleared, out, &gone);
            std::memcpy(runs_of(c), out, c->runs * sizeof out[0]);
            s = stop;
            continue;
        }
        auto* slots = static_cast<uint32_t*>(leaf);
        for (; s < stop; s++) {
            uint32_t& slot = slots[s & LEAF_MASK];
            if (cleared(slot)) {
                slot = 0;
                gone++;
            }
        }
    }
    return gone;
}

uint64_t vkl_rmap_get(const vkl_rmap* rm, uint64_t sector)
{
    if (sector >= rm->capacity) return 0;
    return value_at(rm, sector);
}

// Walks the map in sector order and emits each stretch of consecutive positions as one run. The
// map is consumed on the way: leaves behind the walk are released, so those sectors cannot be
// looked up afterwards.
int vkl_rmap_load(vkl_rmap* rm, uint64_t start, uint64_t end, lrbtree* tree)
{
    vkl_bulk_loader bl;
    int r = vkl_bulk_begin(&bl, "rmap", rm->log, tree, 0);
    if (r) return r;
    if (end > rm->capacity) end = rm->capacity;
    uint64_t freed_below = start >> VKL_RMAP_TOP_SHIFT;
    // On a large map each leaf the walk meets is a memory miss: a cursor a
    // few leaves ahead (through the same leaves, in the same order) fetches
    // them first, so that the misses overlap.
    uint64_t ahead = start, last_leaf = ~0ull;
    uint32_t lead = 0;
    auto fetch_ahead = [&] {
        for (; lead < LOAD_AHEAD && ahead < end; lead++) {
            ahead = vkl_radix_next_leaf(&rm->slots, ahead);
            if (ahead >= end) break;
            vkl_rmap_prefetch(rm, ahead, true);
            ahead = (ahead | LEAF_MASK) + 1;
        }
    };
    fetch_ahead();
    uint64_t s = start;
    while (s < end && !r) {
        // Pages of every top entry below the one holding s go back now.
        const uint64_t t = s >> VKL_RMAP_TOP_SHIFT;
        // Release goes by whole top entries, so it waits until the walk has left one entirely. The
        // last one stays until the map is destroyed.
        if (t > freed_below) {
            vkl_radix_release_below(&rm->slots, t << VKL_RMAP_TOP_SHIFT);
            freed_below = t;
        }
        const void* leaf = leaf_of(rm, s);
        if (!leaf) {
            // Nothing was ever stored on the pages that are missing.
            s = vkl_radix_next_leaf(&rm->slots, s);
            continue;
        }
        if (s / VKL_RADIX_LEAF_WORDS != last_leaf) {
            last_leaf = s / VKL_RADIX_LEAF_WORDS;
            // `lead` counts the leaves fetched but not yet reached. Entering a new leaf uses one
            // up, and the cursor then fetches the next to keep the distance.
            if (lead) lead--;
            fetch_ahead();
        }
        if (is_cell(leaf)) {
            // Nothing between a cell's runs: on to the next one's first slot.
            const vkl_rmap_cell* c = cell_of(leaf);
            const uint32_t i = static_cast<uint32_t>(s & LEAF_MASK);
            const uint32_t k = run_after(c, i);
            if (k == c->runs) {
                s = (s | LEAF_MASK) + 1;
                continue;
            }
            if (runs_of(c)[k].first > i) {
                // This may jump past `end` when the next run starts behind it; the loop condition
                // then stops the walk.
                s = (s & ~LEAF_MASK) + runs_of(c)[k].first;
                continue;
            }
        } else {
            // On to the page's next slot that holds something (or the next leaf).
            const auto* slots = static_cast<const uint32_t*>(leaf);
            const uint32_t i = static_cast<uint32_t>(s & LEAF_MASK);
            uint32_t j = i;
            while (j < VKL_RADIX_LEAF_WORDS && !slots[j]) j++;
            if (j != i) {
                s = (s & ~LEAF_MASK) + j;
                continue;
            }
        }
        const uint32_t p = leaf_value(leaf, static_cast<uint32_t>(s & LEAF_MASK));
        if (!p) {
            s++;
            continue;
        }
        const uint64_t n = run_from(rm, leaf, s, end, p);
        r = vkl_bulk_emit(&bl, s, n, p);
        s += n;
    }
    int e = vkl_bulk_end(&bl);
    // The walk's own error comes before one from closing the loader.
    return r ? r : e;
}

// ---- radix sort ------------------------------------------------------------------------------------

namespace {

constexpr uint32_t REC_PER_PAGE = 256;  // index bits 0-7
constexpr uint32_t REC_L1 = 512;  // index bits 8-16
constexpr uint32_t REC_TOP_SHIFT = 17;
constexpr uint64_t SECTOR_MASK = (1ull << 56) - 1;
constexpr uint32_t TRIM_BIT = 1u << 31;
constexpr uint64_t POS_ALL = (1ull << 40) - 1;

// Finds a record through three levels: 17 bits and up choose the top entry, the next 9 the page,
// the low 8 the record. Index 131329 is 131072 + 256 + 1, so it is top entry 1, page 1, record 1.
vkl_rsort_rec* rec(const vkl_rsort_array& a, uint64_t i)
{
    return &a.top[i >> REC_TOP_SHIFT][(i >> 8) & (REC_L1 - 1)][i & (REC_PER_PAGE - 1)];
}

uint64_t r_first(const vkl_rsort_rec& r) { return r.w0 & SECTOR_MASK; }
uint64_t r_pos(const vkl_rsort_rec& r) { return (r.w0 >> 56) << 32 | r.pos_lo; }
uint32_t r_count(const vkl_rsort_rec& r) { return r.count & ~TRIM_BIT; }
bool r_trim(const vkl_rsort_rec& r) { return r.count & TRIM_BIT; }
// Packs a record: the sector in the low 56 bits of w0, bits 32-39 of the position in its top byte,
// the rest in pos_lo. The trim flag shares a word with the count, which must therefore stay below
// 2^31.
void r_set(vkl_rsort_rec* r, uint64_t first, uint64_t pos, uint32_t count, bool trim)
{
    r->w0 = (first & SECTOR_MASK) | ((pos >> 32) & 0xFF) << 56;
    r->pos_lo = static_cast<uint32_t>(pos);
    r->count = count | (trim ? TRIM_BIT : 0);
}

// Adds only the pages that are missing. After a failure those already added stay in the array, and
// a later call picks up from there.
int array_grow(vkl_log* log, vkl_rsort_array& a, uint64_t from, uint64_t to)
{
    for (uint64_t i = from; i < to; i += REC_PER_PAGE) {
        vkl_rsort_rec**& l1 = a.top[i >> REC_TOP_SHIFT];
        void* page;
        if (!l1) {
            if (page_get(log, &page)) return -ENOMEM;
            l1 = static_cast<vkl_rsort_rec**>(page);
        }
        vkl_rsort_rec*& l0 = l1[(i >> 8) & (REC_L1 - 1)];
        if (!l0) {
            if (page_get(log, &page)) return -ENOMEM;
            l0 = static_cast<vkl_rsort_rec*>(page);
        }
    }
    return 0;
}

void array_free(vkl_log* log, vkl_rsort_array& a)
{
    if (!a.top) return;
    for (uint32_t t = 0; t < a.top_entries; t++) {
        vkl_rsort_rec** l1 = a.top[t];
        if (!l1) continue;
        for (uint32_t i = 0; i < REC_L1; i++)
            if (l1[i]) page_put(log, l1[i]);
        page_put(log, l1);
    }
    kvkl_free(a.top);
    // Makes a second call harmless: the sort frees array A early, and vkl_rsort_destroy goes over
    // both arrays again.
    a.top = nullptr;
}

int array_init(vkl_rsort_array& a, uint64_t records)
{
    a.top_entries = static_cast<uint32_t>((records >> REC_TOP_SHIFT) + 1);
    a.top = static_cast<vkl_rsort_rec***>(kvkl_zalloc(sizeof(void*) * a.top_entries, TAG));
    return a.top ? 0 : -ENOMEM;
}

int append(vkl_rsort* rs, uint64_t first, uint64_t pos, uint32_t count, bool trim)
{
    if (rs->used + 3 > rs->allocated) {
        int r = vkl_rsort_reserve(rs, 3);
        if (r) return r;
    }
    r_set(rec(rs->a, rs->used++), first, pos, count, trim);
    return 0;
}

// Adds [first, first + count) at `pos`, split at 2^32 (the two user trees)
// and into record-sized pieces; nothing past the sector limit.
int add_range(vkl_rsort* rs, uint64_t first, uint64_t count, uint64_t pos, bool trim)
{
    if (first >= rs->sector_limit) return 0;
    if (count > rs->sector_limit - first) count = rs->sector_limit - first;
    while (count) {
        // Pieces of at most 2^30 sectors keep the count clear of the trim bit.
        uint64_t n = count > (1u << 30) ? (1u << 30) : count;
        // 30 sectors from 2^32 - 10 at position 1000 become 10 at 1000 and 20 from 2^32 at 1010,
        // so no record belongs to both trees.
        if (first < (1ull << 32) && first + n > (1ull << 32)) n = (1ull << 32) - first;
        int r = append(rs, first, pos, static_cast<uint32_t>(n), trim);
        if (r) return r;
        first += n;
        count -= n;
        // A trim's position only tells its age, which is the same for all its pieces. For data it
        // is also the place of the first sector and has to move along.
        if (!trim) pos += n;
    }
    return 0;
}

}  // namespace

int vkl_rsort_create(vkl_rsort** out, uint64_t capacity, uint64_t sector_limit, vkl_log* log)
{
    *out = nullptr;
    auto* rs = static_cast<vkl_rsort*>(kvkl_zalloc(sizeof(vkl_rsort), TAG));
    if (!rs) return -ENOMEM;
    rs->log = log;
    rs->capacity = (capacity < VKL_RSORT_MAX_RECORDS ? capacity : VKL_RSORT_MAX_RECORDS) + 2;
    // The sort looks at three 16-bit digits, so sectors have to stay below 2^48.
    rs->sector_limit = sector_limit < (1ull << 48) ? sector_limit : (1ull << 48);
    rs->histogram = static_cast<uint32_t*>(kvkl_zalloc(3 * 65536 * sizeof(uint32_t), TAG));
    // Adding and merging translate blocks through the chain order, so it must be built before the
    // first record comes in.
    int r = rs->histogram ? vkl_log_build_eb_order(log) : -ENOMEM;
    // Only the top tables are allocated here, for the capacity rounded up to whole steps. Record
    // pages come with vkl_rsort_reserve.
    const uint64_t first_size = (rs->capacity + VKL_RSORT_STEP - 1) / VKL_RSORT_STEP * VKL_RSORT_STEP;
    if (!r) r = array_init(rs->a, first_size);
    if (!r) r = array_init(rs->b, first_size);
    if (r) {
        vkl_rsort_destroy(rs);
        return r;
    }
    *out = rs;
    return 0;
}

void vkl_rsort_destroy(vkl_rsort* rs)
{
    if (!rs) return;
    array_free(rs->log, rs->a);
    array_free(rs->log, rs->b);
    kvkl_free(rs->histogram);
    kvkl_free(rs);
}

int vkl_rsort_reserve(vkl_rsort* rs, uint64_t more)
{
    // The two extra records match the two added to the capacity at creation, so `used + more` may
    // reach the capacity the caller asked for.
    const uint64_t need = rs->used + more + 2;
    if (need > rs->capacity || need > VKL_RSORT_MAX_RECORDS) return -ENOMEM;
    uint32_t steps = rs->steps;
    while (uint64_t(steps) * VKL_RSORT_STEP < need) steps++;
    const uint64_t size = uint64_t(steps) * VKL_RSORT_STEP;
    if (size <= rs->allocated) return 0;
    // The top tables were sized for the capacity rounded up to a step.
    if ((size - 1) >> REC_TOP_SHIFT >= rs->a.top_entries) return -ENOMEM;
    // Both arrays grow alike, since the sort moves all records back and forth between them.
    // `allocated` advances only once both have their pages.
    if (array_grow(rs->log, rs->a, rs->allocated, size) || array_grow(rs->log, rs->b, rs->allocated, size))
        return -ENOMEM;
    rs->allocated = size;
    rs->steps = steps;
    return 0;
}

int vkl_rsort_add(vkl_rsort* rs, uint64_t first, uint64_t count, int trim, uint16_t eb, uint32_t packet)
{
    vkl_log* log = rs->log;
    if (eb >= log->dev->num_erase_blocks || log->chain_order[eb] == 0xFFFF) return -EINVAL;
    // The block's place in the chain stands in for its number, so that of two positions the larger
    // is the newer and the merge can compare them as plain numbers. A block outside the chain has
    // no such place and is refused above.
    uint64_t pos = vkl_log_position(log->positions_per_eb, log->chain_order[eb], packet);
    return add_range(rs, first, count, pos, trim != 0);
}

// Adds a trim known only by its position key. The binary search finds the first chain block whose
// sequence is not below the key's, which needs sequences that rise along the chain.
int vkl_rsort_add_trim_key(vkl_rsort* rs, uint64_t first, uint64_t count, uint64_t key)
{
    vkl_log* log = rs->log;
    const uint64_t seq = vkl_position_key_sequence(key);
    uint32_t lo = 0, hi = log->chain_len;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (log->ebs[log->chain_ebs[mid]].sequence < seq)
            lo = mid + 1;
        else
            hi = mid;
    }
    uint64_t pos;
    if (lo < log->chain_len && log->ebs[log->chain_ebs[lo]].sequence == seq)
        pos = vkl_log_position(log->positions_per_eb, static_cast<uint16_t>(lo), vkl_position_key_packet(key));
    else if (lo > 0)
        pos = vkl_log_position(log->positions_per_eb, static_cast<uint16_t>(lo - 1), log->packets_per_eb - 1);
    else
        return 0;  // older than the whole log: hides nothing
    return add_range(rs, first, count, pos, true);
}

void vkl_rsort_sort(vkl_rsort* rs)
{
    // Sentinel between the two user trees.
    append(rs, 1ull << 32, POS_ALL, 1, false);
    uint32_t* h = rs->histogram;
    std::memset(h, 0, 3 * 65536 * sizeof(uint32_t));
    // Sorts by sector from the lowest digit up. Each pass keeps the order of equal digits, which
    // lets the later ones build on the earlier. Sector 0x100020003 has the digits 3, 2 and 1.
    const uint64_t n = rs->used;
    for (uint64_t i = 0; i < n; i++) {
        uint64_t f = r_first(*rec(rs->a, i));
        h[f & 0xFFFF]++;
        h[65536 + ((f >> 16) & 0xFFFF)]++;
        h[131072 + ((f >> 32) & 0xFFFF)]++;
    }
    for (int d = 0; d < 3; d++) {
        uint32_t sum = 0;
        for (uint32_t k = 0; k < 65536; k++) {
            uint32_t c = h[d * 65536 + k];
            // Turns counts into the first index for each digit: counts 2, 0, 3 become 0, 2, 2. The
            // scatter then raises each index as it places records.
            h[d * 65536 + k] = sum;
            sum += c;
        }
    }
    auto scatter = [&](const vkl_rsort_array& from, vkl_rsort_array& to, int d) {
        for (uint64_t i = 0; i < n; i++) {
            const vkl_rsort_rec* r = rec(from, i);
            uint32_t digit = static_cast<uint32_t>((r_first(*r) >> (16 * d)) & 0xFFFF);
            *rec(to, h[d * 65536 + digit]++) = *r;
        }
    };
    // Three passes, an odd number, leave the result in B. A is then freed, so nothing can be added
    // after the sort.
    scatter(rs->a, rs->b, 0);
    scatter(rs->b, rs->a, 1);
    scatter(rs->a, rs->b, 2);
    // End sentinel in B (room was reserved with the first sentinel).
    r_set(rec(rs->b, n), 1ull << 48, POS_ALL, 1, false);
    array_free(rs->log, rs->a);
    rs->sorted = 1;
}

// Unsorted records can be read only until the sort, which frees their array.
const vkl_rsort_rec* vkl_rsort_record(const vkl_rsort* rs, int sorted, uint64_t i)
{
    return rec(sorted ? rs->b : rs->a, i);
}

namespace {

// Newest-wins merge of the sorted records [lo, hi) into a bulk load.
int merge_load(vkl_rsort* rs, uint64_t lo, uint64_t hi, vkl_bulk_loader* bl)
{
    // Each round takes the lowest sector s left, picks the newest record starting there and emits
    // it up to `cut`, where it ends or a newer one begins. For 0-9 at 100 and a newer 4-5 at 200,
    // the emits are 0-3 at 100, 4-5 at 200 and 6-9 at 106. The records are changed on the way, so
    // a range can be merged only once.
    vkl_log* log = rs->log;
    const uint32_t ppe = log->positions_per_eb;
    uint64_t i = lo;
    while (i < hi) {
        vkl_rsort_rec* cur = rec(rs->b, i);
        if (r_count(*cur) == 0) {
            i++;
            continue;
        }
        const uint64_t s = r_first(*cur);
        vkl_rsort_rec* r = cur;
        uint64_t cut;
        for (;;) {
            const uint64_t e = r_first(*r) + r_count(*r);
            cut = e;
            vkl_rsort_rec* newer = nullptr;
            for (uint64_t k = i; k < hi; k++) {
                vkl_rsort_rec* o = rec(rs->b, k);
                // Used-up records are skipped before their sector is looked at, as it is out of
                // date and may break the order.
                if (!r_count(*o) || o == r) continue;
                if (r_first(*o) >= e) break;
                if (r_pos(*o) <= r_pos(*r)) continue;
                if (r_first(*o) == s) {
                    newer = o;  // takes r's place
                    break;
                }
                if (r_first(*o) < cut) cut = r_first(*o);
            }
            if (!newer) break;
            r = newer;
        }
        // A winning trim emits nothing, but the sectors up to the cut are still taken from the
        // older records below, which is how it hides them.
        if (!r_trim(*r)) {
            uint64_t pos = r_pos(*r);
            // Undoes the translation made when the record was added: the ordinal in the chain
            // becomes a block number again, as the tree stores real positions.
            uint64_t ordinal = (pos - VKL_LOG_POS_FIRST) / ppe;
            uint32_t packet = static_cast<uint32_t>((pos - VKL_LOG_POS_FIRST) % ppe);
            if (ordinal >= log->chain_len) return -EINVAL;
            int rc = vkl_bulk_emit(bl, s, cut - s, vkl_log_position(ppe, log->chain_ebs[ordinal], packet));
            if (rc) return rc;
        }
        // Every record that still covers sectors below the cut now starts there.
        for (uint64_t k = i; k < hi; k++) {
            vkl_rsort_rec* o = rec(rs->b, k);
            if (!r_count(*o)) continue;
            uint64_t f = r_first(*o);
            // Live records stay sorted by sector: those starting below the cut are moved to it or
            // used up, and the rest already start at or after it. This is what permits the early
            // stops here and in the search above.
            if (f >= cut) break;
            uint64_t end = f + r_count(*o);
            if (end <= cut) {
                // Clears the count and keeps the trim flag; a count of 0 marks the record as used
                // up.
                o->count &= TRIM_BIT;
                continue;
            }
            uint64_t pos = r_pos(*o) + (r_trim(*o) ? 0 : cut - f);
            r_set(o, cut, pos, static_cast<uint32_t>(end - cut), r_trim(*o));
        }
    }
    return 0;
}

uint64_t last_at_or_below(vkl_rsort* rs, uint64_t n, uint64_t sector)
{
    uint64_t lo = 0, hi = n;  // first index whose sector is above
    while (lo < hi) {
        uint64_t mid = (lo + hi) / 2;
        if (r_first(*rec(rs->b, mid)) <= sector)
            lo = mid + 1;
        else
            hi = mid;
    }
    // With no record at or below the sector this wraps to the largest value, and adding 1, as done
    // for `lo_end`, gives 0: an empty lower range.
    return lo - 1;
}

}  // namespace

// Splits the sorted records at sector 2^32 and loads each part into its tree, the upper one with
// keys relative to `hi_base`. A null tree is passed over. Since merging uses up the records, each
// part can be loaded once.
int vkl_rsort_load(vkl_rsort* rs, lrbtree* lo, lrbtree* hi, uint64_t hi_base)
{
    if (!rs->sorted) return -EINVAL;
    const uint64_t n = rs->used + 1;  // with the end sentinel
    // The first sentinel is the last record at 2^32 (appended last, the sort
    // is stable); data starting at 2^32 sorts before it but belongs to "hi".
    const uint64_t mid = last_at_or_below(rs, n, 1ull << 32);
    const uint64_t lo_end = last_at_or_below(rs, n, (1ull << 32) - 1) + 1;
    const uint64_t end = last_at_or_below(rs, n, 1ull << 48);
    // A count of 0 makes the merge pass over the sentinel, which lies inside the upper range.
    rec(rs->b, mid)->count = 0;
    int r = 0;
    if (lo) {
        vkl_bulk_loader bl;
        r = vkl_bulk_begin(&bl, "rsort", rs->log, lo, 0);
        if (!r) {
            r = merge_load(rs, 0, lo_end, &bl);
            // Runs after a failed merge as well, to release the leaf and the path. The merge's
            // error is the one reported.
            int e = vkl_bulk_end(&bl);
            if (!r) r = e;
        }
    }
    if (!r && hi) {
        vkl_bulk_loader bl;
        r = vkl_bulk_begin(&bl, "rsort", rs->log, hi, hi_base);
        if (!r) {
            r = merge_load(rs, lo_end, end, &bl);
            int e = vkl_bulk_end(&bl);
            if (!r) r = e;
        }
    }
    return r;
}
