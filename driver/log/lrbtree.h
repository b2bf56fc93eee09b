// The logical-range B-tree: runs of 1 to 64 logical sectors mapped to the log
// position of their first packet, one tree per sub-range of the metadata map.
// Every node and the tree's header are 4,096-byte metadata pages of the
// block cache; the page layout (lrbtree_format.md) is also the on-flash form
// the checkpoint writes. Nodes are ring buffers of entries so that an insert
// or delete moves at most half of a node.
//
// The tree takes no lock: the metadata map holds its reader/writer lock
// around every call (exclusive for updates, compaction, attach and save).
#pragma once

#include <cstdint>

#include "driver/log/vkl_mdcache.h"

struct vkl_log;
struct kinfo_node;

// ---- node format -----------------------------------------------------------------
enum : uint8_t {
    LRBTREE_KIND_LEAF32 = 1,
    LRBTREE_KIND_INDEX32 = 2,
    LRBTREE_KIND_LEAF48 = 3,
    LRBTREE_KIND_INDEX48 = 4,
    LRBTREE_HEADER_TAG = 2,
    LRBTREE_HEADER_LEVEL = 15,
};

constexpr uint32_t LRBTREE_ENTRY_OFFSET = 16;
constexpr uint32_t LRBTREE_SLOT_BYTES = 4080;
// A kind's own fan-out: the most entries of `entry_size` bytes a node holds.
constexpr uint32_t lrbtree_full_fanout(uint32_t entry_size) { return LRBTREE_SLOT_BYTES / entry_size; }
constexpr int LRBTREE_LEVELS = 5;  // levels 0 (leaves) to 4
constexpr int LRBTREE_MAX_DEPTH = LRBTREE_LEVELS - 1;
constexpr uint32_t LRBTREE_MAX_RUN = 64;
constexpr uint64_t LRBTREE_MAX_POSITION = 0x3FFFFFFFFull;  // 34 bits, exclusive
constexpr uint64_t LRBTREE_HEADER_BASE = 0xFFFFFFFFFF6E30ull;  // + sub-range index

struct lrbtree;

struct lrbtree_node_params {
    uint32_t kind;
    uint32_t entry_size;
    uint32_t fanout;
    uint32_t min_fill;  // (2 x fan-out + 2) / 3
    uint32_t entry_offset;
    lrbtree* tree;
};

// Fills `p` from a node kind; false for an unknown kind.
bool lrbtree_node_params_init(lrbtree_node_params* p, uint32_t kind, lrbtree* tree);

// The tree's header page (one 4,096-byte metadata page): its fields' byte offsets.
enum lrbtree_header : uint32_t {
    LRBTREE_HDR_DEPTH = 8,
    LRBTREE_HDR_KEY_BITS = 12,
    LRBTREE_HDR_ROOT = 32,
    LRBTREE_HDR_LEAF_NODES = 40,
    LRBTREE_HDR_INDEX_NODES = 48,
    LRBTREE_HDR_LEAF_ENTRIES = 56,
    LRBTREE_HDR_INDEX_ENTRIES = 64,
    LRBTREE_HDR_LEAF_ALLOCS = 72,
    LRBTREE_HDR_INDEX_ALLOCS = 80,
    LRBTREE_HDR_LEAF_FREES = 88,
    LRBTREE_HDR_INDEX_FREES = 96,
    LRBTREE_HDR_MAPPED = 104,
    LRBTREE_HDR_CURSOR = 136,
    LRBTREE_HDR_NS_START = 144,
    LRBTREE_HDR_NS_END = 152,
    LRBTREE_HDR_USED = 160,  // the rest of the page is zero
};

// Little-endian field access on a page.
uint64_t lrbtree_get64(const void* page, uint32_t off);
void lrbtree_put64(void* page, uint32_t off, uint64_t v);
uint32_t lrbtree_get32(const void* page, uint32_t off);
void lrbtree_put32(void* page, uint32_t off, uint32_t v);

// Node page header.
struct lrbtree_node_hdr {
    uint8_t kind;
    uint8_t level;
    uint16_t count;
    uint16_t start;  // ring start
    uint64_t addr;  // the node's own block address
};
// Writes an empty node: kind, level, count 0, ring start fan-out / 2, address.
void lrbtree_node_format(void* page, const lrbtree_node_params* p, uint32_t level, uint64_t addr);
uint16_t lrbtree_node_count(const void* page);
uint32_t lrbtree_node_level(const void* page);

// One decoded entry: a leaf run {key, position, length} or an index entry
// {key, child} (child in `value`, length 0).
struct lrbtree_entry {
    uint64_t key;
    uint64_t value;
    uint16_t length;
};

// Pointer to entry i of a node (ring slot (start + i) mod fan-out).
uint8_t* lrbtree_entry_ptr(void* page, const lrbtree_node_params* p, uint32_t i);
void lrbtree_entry_read(const void* page, const lrbtree_node_params* p, uint32_t i, lrbtree_entry* e);
void lrbtree_entry_write(void* page, const lrbtree_node_params* p, uint32_t i, const lrbtree_entry* e);
uint64_t lrbtree_entry_key(const void* page, const lrbtree_node_params* p, uint32_t i);
// Leaf run end (key + length).
uint64_t lrbtree_leaf_end(const void* page, const lrbtree_node_params* p, uint32_t i);
uint64_t lrbtree_index_child(const void* page, const lrbtree_node_params* p, uint32_t i);
void lrbtree_index_set_child(void* page, const lrbtree_node_params* p, uint32_t i, uint64_t child);

// Index of the first leaf entry whose end is above `s` (count when none).
uint32_t lrbtree_leaf_search(const void* page, const lrbtree_node_params* p, uint64_t s);
// Index of the last index entry whose key is at most `s` (entry 0 covers
// everything below key(1)).
uint32_t lrbtree_index_search(const void* page, const lrbtree_node_params* p, uint64_t s);

// Checks a node page as read from flash against its expected kind, level
// and block address: 0, or -EIO with `why` naming the fault. Saved index
// children must be in the saved form inside [ns_first, ns_end). `mapped`
// (optional) gets a leaf's sectors mapped, summed over its entries.
int lrbtree_node_check(const void* page, const lrbtree_node_params* p, uint32_t level, uint64_t addr, uint64_t ns_first,
                       uint64_t ns_end, const char** why, uint64_t* mapped = nullptr);
// Notes in b->leaf_checked whether b's page, as it is now, is a sound leaf
// of the kind its header names with the kind's own fan-out (what
// lrbtree_node_check decides for such a leaf from the page and its address
// alone): a checkpoint's load does so for each block it reads, and the
// tree's attach takes the note for a leaf of its own kind and fan-out.
void lrbtree_note_leaf_check(mblk* b);

// ---- the tree ---------------------------------------------------------------------
typedef int (*lrbtree_invalidate_fn)(lrbtree* tree, void* cb_ctx, uint64_t first_sector, uint64_t position,
                                     uint32_t length, void* caller_ctx);

struct lrbtree {
    int32_t depth;  // -1 until attached or laid out
    uint32_t key_bits;
    uint64_t ns_start, ns_end;
    mblk* header;
    mblk* root;
    lrbtree_node_params index_params;
    lrbtree_node_params leaf_params;
    uint32_t index_kind, leaf_kind;
    void* hdr;  // the header page (counters)
    lrbtree_invalidate_fn invalidate;
    void* invalidate_ctx;
    vkl_log* log;
    int32_t error;
    uint64_t key_base;
    // Set by the save (children swizzled out) until the tree is attached again:
    // the tree is then not searched.
    uint8_t saved;
};

struct lrbtree_path_level {
    mblk* node;
    int32_t index;
    uint64_t ceiling;  // key where the next subtree begins; 0 = no bound
};

enum : uint32_t {
    LRBTREE_PATH_REPOSITION = 1u << 0,
    LRBTREE_PATH_SEPARATOR = 1u << 1,
};

struct lrbtree_path {
    int32_t depth;
    uint32_t flags;
    lrbtree_path_level level[LRBTREE_LEVELS];
};

struct lrbtree_range {
    uint64_t first;
    uint64_t length;
};

// Creates a tree record (depth -1). 0, -EINVAL (width, or the move
// operations not installed), -ENOMEM.
int lrbtree_create(lrbtree** out, vkl_log* log, uint32_t key_bits, uint64_t ns_start, uint64_t ns_end);
// Narrows the fan-out of leaves and index nodes (at least 4, at most the
// kind's) before the tree is laid out or attached: small nodes let tests and
// tools reach deep trees with few runs.
void lrbtree_set_fanout(lrbtree* tree, uint32_t leaf_fanout, uint32_t index_fanout);
// Drops the header and root references and frees the record (the pages stay
// in the block cache).
void lrbtree_destroy(lrbtree* tree);
// Lays out a new tree with its header at `header_addr`: 0 or an error (the
// tree then enters error state).
int lrbtree_layout_new(lrbtree* tree, uint64_t header_addr);
// Attaches from the header at `header_addr` and the node pages in the cache,
// checking every page first: 0 or an error (the tree is left unattached and
// every reference taken is given back).
int lrbtree_attach(lrbtree* tree, uint64_t header_addr);
// Swizzles every child out and stamps the header for a checkpoint. The tree
// is then not searched until lrbtree_attach (a failed checkpoint attaches it
// again) or lrbtree_destroy.
int lrbtree_save(lrbtree* tree);

typedef int (*lrbtree_visit_fn)(lrbtree* tree, lrbtree_path* path, int level, mblk* node, void* ctx);
int lrbtree_walk_level(lrbtree* tree, uint32_t level_mask, lrbtree_visit_fn visit, void* ctx);

// Updates (see the format note): horizon 0 inserts, else removes runs older
// than the horizon (all runs for all ones).
int lrbtree_update(lrbtree* tree, lrbtree_range range, uint64_t position, uint64_t horizon, int64_t* count,
                   void* caller_ctx);

int lrbtree_path_search(lrbtree* tree, lrbtree_path* path, uint64_t key);
int lrbtree_path_next(lrbtree* tree, lrbtree_path* path, int level);
int lrbtree_path_prev(lrbtree* tree, lrbtree_path* path, int level);
void lrbtree_path_release(lrbtree* tree, lrbtree_path* path);
int lrbtree_insert_entries(lrbtree* tree, lrbtree_path* path, int level, int index, int count,
                           const lrbtree_entry* entries);
int lrbtree_rebalance(lrbtree* tree, lrbtree_path* path);
mblk* lrbtree_alloc_leaf(lrbtree* tree);
mblk* lrbtree_alloc_index(lrbtree* tree, uint32_t level);

// Header counters.
uint64_t lrbtree_counter(const lrbtree* tree, uint32_t offset);
void lrbtree_counter_add(lrbtree* tree, uint32_t offset, int64_t delta);

// ---- entry moves -------------------------------------------------------------------
// The two moves between neighbouring nodes, kept in global slots that driver
// entry fills (vkl_lrbtree_install_moves): the first n entries of `right` to
// the end of `left`, and the last n entries of `left` to the front of `right`.
typedef void (*lrbtree_move_fn)(const lrbtree_node_params* p, void* left, void* right, uint32_t n);
extern lrbtree_move_fn lrbtree_move_left;
extern lrbtree_move_fn lrbtree_move_right;
void vkl_lrbtree_install_moves(void);

// ---- walks ---------------------------------------------------------------------------
struct lrbtree_entry_rec {
    uint64_t key;
    uint64_t position;
    uint16_t length;
};

constexpr int LRBTREE_STORE_BACK = 0x123456;

struct vkl_mdtree_range_callbacks {
    int (*on_data_range)(lrbtree_range* range, void* ctx, uint64_t position, lrbtree_entry_rec* entry);
    int (*on_empty_range)(lrbtree_range* range, void* ctx);
    int (*on_node)(lrbtree_range* range, void* ctx, lrbtree* tree, mblk* leaf);
};

int lrbtree_enumerate(lrbtree* tree, lrbtree_range* range, const vkl_mdtree_range_callbacks* cb, void* ctx,
                      int coalesce);
int lrbtree_compact(lrbtree* tree);

// Appends a run at the end of a leaf being filled for a bulk append: 0, or
// -EINVAL when the leaf is full or the run is out of order or malformed.
int lrbtree_leaf_push(lrbtree* tree, mblk* leaf, const lrbtree_entry* e);
// Bulk append: the build path holds one node per level (index = last entry
// written). The first leaf must be the tree's leaf under the root at build
// start; every later leaf is linked after it.
int lrbtree_append_node(lrbtree* tree, lrbtree_path* build, mblk* leaf, uint32_t index_limit);
// Starts a bulk load on a freshly laid-out tree: the build path over its
// root and first leaf. 0 or an error.
int lrbtree_append_begin(lrbtree* tree, lrbtree_path* build);
// Ends a bulk load: counters, root and depth from the build path.
int lrbtree_append_end(lrbtree* tree, lrbtree_path* build);

struct lrbtree_compact_cursor {
    mblk* node[LRBTREE_LEVELS];
    uint32_t count[LRBTREE_LEVELS];
};
void lrbtree_cursor_borrow(lrbtree* tree, lrbtree_compact_cursor* cursor, lrbtree_path* old_path, int level);

// The "stats" text of a tree into buf (at most len bytes with the NUL).
int lrbtree_stats_text(lrbtree* tree, char* buf, uint32_t len);
int lrbtree_kinfo_stats(kinfo_node* parent, lrbtree* tree);
