// The logical-range B-tree: paths, the update with every overlap case, node
// sets with even redistribution, splits and root growth, rebalancing and
// node deletion, node allocation and the error state.
#include "driver/log/lrbtree.h"

#include <cerrno>
#include <cstring>

#include "driver/channel/nand_dev.h"
#include "driver/log/lrbtree_internal.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_position.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"

using namespace lrbt;

// ---- small helpers ----------------------------------------------------------------------

const char* lrbt::card(const lrbtree* t)
{
    // A tree may have no log, no device or an empty device name, so messages fall back to a
    // placeholder instead of following a null pointer.
    if (!t || !t->log || !t->log->dev || !t->log->dev->name[0]) return "kcd??";
    return t->log->dev->name;
}

// The first error sticks: later calls still print their place but leave t->error alone.
// lrbtree_update returns that value before it does anything else, so a tree in this state takes no
// more updates.
void lrbt::set_error(lrbtree* t, int err, const char* module, int line)
{
    kvkl_print("%s: setting lrbtree to error state (@ %s:%d)\n", KVKL_LOG_ERROR, card(t), module, line);
    if (!t->error) t->error = err;
}

// A tree fresh from lrbtree_create has depth -1 and no root, so it fails this test until both a
// root and a header are installed. A tree whose saved mark is set is refused too.
bool lrbt::usable(const lrbtree* t) { return t->depth >= 1 && t->root && t->header && !t->saved; }

uint64_t lrbtree_counter(const lrbtree* t, uint32_t off) { return t->hdr ? lrbtree_get64(t->hdr, off) : 0; }

// A negative delta works through unsigned wrap-around: adding -3 converted to 64 bits takes 3
// away. Without a header page the change is dropped; otherwise the header block is marked modified
// each time.
void lrbtree_counter_add(lrbtree* t, uint32_t off, int64_t delta)
{
    if (!t->hdr) return;
    lrbtree_put64(t->hdr, off, lrbtree_get64(t->hdr, off) + static_cast<uint64_t>(delta));
    modified(t->header);
}

namespace {

// The entry count is a 16-bit value at byte 4 of the node page and the ring start a 16-bit value
// at byte 6. Going through memcpy avoids any alignment assumption about the page pointer.
void set_count(mblk* b, uint32_t n)
{
    uint16_t v = static_cast<uint16_t>(n);
    std::memcpy(pg(b) + 4, &v, 2);
}
uint32_t ring_start(mblk* b)
{
    uint16_t v;
    std::memcpy(&v, pg(b) + 6, 2);
    return v;
}
void set_start(mblk* b, uint32_t s)
{
    uint16_t v = static_cast<uint16_t>(s);
    std::memcpy(pg(b) + 6, &v, 2);
}

// Copies n entries inside one node from logical index src to dst (same
// ring start), in the direction that never overwrites what is still to move.
void ring_copy(mblk* b, const lrbtree_node_params* p, uint32_t dst, uint32_t src, uint32_t n)
{
    if (n == 0 || dst == src) return;
    const uint32_t f = p->fanout, es = p->entry_size, st = ring_start(b);
    uint8_t* base = pg(b) + LRBTREE_ENTRY_OFFSET;
    // Logical index x lives in slot (start + x) % fanout. With fanout 10 and start 8, logical
    // entry 3 is in slot 1. When neither range wraps past the last slot, one memmove does the
    // whole job.
    uint32_t ds = (st + dst) % f, ss = (st + src) % f;
    if (ds + n <= f && ss + n <= f) {
        std::memmove(base + ds * es, base + ss * es, static_cast<size_t>(n) * es);
        return;
    }
    // With a wrapped range the entries go one at a time. Moving down must start at the lowest
    // entry and moving up at the highest, or an overlapping copy would overwrite entries it has
    // yet to read.
    if (dst < src) {
        for (uint32_t k = 0; k < n; k++)
            std::memmove(base + ((st + dst + k) % f) * es, base + ((st + src + k) % f) * es, es);
    } else {
        for (uint32_t k = n; k-- > 0;)
            std::memmove(base + ((st + dst + k) % f) * es, base + ((st + src + k) % f) * es, es);
    }
}

// The range is given in logical indexes, so it follows the ring start that is stored at the time
// of the call.
void zero_entries(mblk* b, const lrbtree_node_params* p, uint32_t from, uint32_t n)
{
    for (uint32_t k = 0; k < n; k++) std::memset(lrbtree_entry_ptr(b->page, p, from + k), 0, p->entry_size);
}

uint32_t entry_counter(int level) { return level == 0 ? LRBTREE_HDR_LEAF_ENTRIES : LRBTREE_HDR_INDEX_ENTRIES; }

}  // namespace

// Needs count + c <= fanout, which the callers check first. The gap keeps old bytes until the
// caller writes its c entries. The shorter side moves: with 6 entries, j = 4 shifts entries 4 and
// 5 up, while j = 1 shifts only entry 0 down.
void lrbt::node_open_gap(mblk* b, const lrbtree_node_params* p, uint32_t j, uint32_t c)
{
    const uint32_t n = count(b), f = p->fanout;
    if (n == 0) {
        // An empty node starts its ring near the middle of the page: with fanout 10 and c = 2 the
        // start is slot 4, so early growth on either side does not wrap.
        set_start(b, (f - c) / 2);
    } else if (j >= n / 2) {
        // The entries from j on move up.
        set_count(b, n + c);
        ring_copy(b, p, j + c, j, n - j);
    } else {
        // The ring start moves back by c and the first j entries move down.
        set_start(b, (ring_start(b) + f - c) % f);
        // Once the start has gone back by c, the old entry k is found at logical index k + c. The
        // first j entries are therefore copied from c to 0, which leaves the gap at j.
        set_count(b, n + c);
        ring_copy(b, p, 0, c, j);
    }
    set_count(b, n + c);
}

void lrbt::node_remove(mblk* b, const lrbtree_node_params* p, uint32_t j, uint32_t c)
{
    const uint32_t n = count(b), f = p->fanout;
    // A range that runs past the last entry is ignored as a whole; nothing is removed and the
    // count stays.
    if (c == 0 || j + c > n) return;
    if (j < n - j - c) {
        // Fewer entries before: they move up and the ring start advances.
        ring_copy(b, p, c, 0, j);
        // The vacated slots must be cleared before the ring start advances, while they are still
        // logical entries 0 to c - 1. Afterwards the same indexes would name live entries.
        zero_entries(b, p, 0, c);
        set_start(b, (ring_start(b) + c) % f);
    } else {
        ring_copy(b, p, j, j + c, n - j - c);
        zero_entries(b, p, n - c, c);
    }
    set_count(b, n - c);
}

// ---- paths --------------------------------------------------------------------------------

void lrbt::path_clear(lrbtree_path* path)
{
    for (auto& l : path->level) l = {nullptr, -1, 0};
}

// Drops the reference held at each level and leaves the levels empty, so releasing the same path
// twice does no harm. Depth and flags are kept.
void lrbtree_path_release(lrbtree* t, lrbtree_path* path)
{
    for (auto& l : path->level) {
        if (l.node) vkl_mdblock_release(t->log, l.node);
        l = {nullptr, -1, 0};
    }
}

void lrbt::path_copy(lrbtree_path* dst, const lrbtree_path* src)
{
    *dst = *src;
    // Each copy holds its own references, so the original and the copy can move on and be released
    // independently.
    for (auto& l : dst->level)
        if (l.node) vkl_mblk_ref(l.node);
}

namespace {

void path_set(lrbtree* t, lrbtree_path* path, int level, mblk* b, int32_t index, uint64_t ceiling)
{
    lrbtree_path_level& l = path->level[level];
    // The new reference is taken before the old one is dropped. If both are the same node, its
    // count never touches zero in between.
    if (b) vkl_mblk_ref(b);
    if (l.node) vkl_mdblock_release(t->log, l.node);
    l = {b, index, ceiling};
}

// Ceiling of the child at entry i of the path's node at `level`.
uint64_t child_ceiling(lrbtree* t, lrbtree_path* path, int level, uint32_t i)
{
    mblk* b = path->level[level].node;
    // A child's keys end where the next entry of its parent begins. The last child has no next
    // entry and inherits the parent's own ceiling; the root's is 0, which stands for no upper
    // bound.
    if (i + 1 < count(b)) return lrbtree_entry_key(b->page, params(t, level), i + 1);
    return path->level[level].ceiling;
}

}  // namespace

// Walks from the root to the leaf that would hold the key, taking a reference on every node.
// Whatever the path held before is released first, so a path can be reused for search after
// search. On an error it comes back without nodes.
int lrbtree_path_search(lrbtree* t, lrbtree_path* path, uint64_t key)
{
    lrbtree_path_release(t, path);
    path->depth = t->depth;
    path->flags &= ~0x3Fu;
    if (!usable(t)) return -EINVAL;
    path_set(t, path, t->depth, t->root, 0, 0);
    for (int L = t->depth; L >= 1; L--) {
        mblk* b = path->level[L].node;
        const lrbtree_node_params* p = params(t, L);
        // An index node without entries has no child to descend into. This happens when the
        // deletion of nodes has emptied the root, which itself is kept.
        if (count(b) == 0) {
            lrbtree_path_release(t, path);
            return -ENOENT;
        }
        uint32_t i = lrbtree_index_search(b->page, p, key);
        path->level[L].index = static_cast<int32_t>(i);
        path_set(t, path, L - 1, child(b, p, i), 0, child_ceiling(t, path, L, i));
    }
    // The leaf index may equal the leaf's entry count, so callers compare it with the count before
    // they read an entry.
    path->level[0].index = static_cast<int32_t>(lrbtree_leaf_search(path->level[0].node->page, &t->leaf_params, key));
    return 0;
}

namespace {

// Moves the path to the neighbouring node of `level` (dir +1 next, -1 previous).
int path_step(lrbtree* t, lrbtree_path* path, int level, int dir)
{
    // Climbs to the lowest ancestor that has another child in the wanted direction. Nothing in the
    // path changes during the climb, so at either end of the tree -ENOENT leaves the path where it
    // was.
    int M = level + 1;
    for (; M <= path->depth; M++) {
        lrbtree_path_level& l = path->level[M];
        if (!l.node) return -ENOENT;
        if (dir > 0 ? l.index + 1 < static_cast<int32_t>(count(l.node)) : l.index > 0) break;
    }
    if (M > path->depth) return -ENOENT;
    path->level[M].index += dir;
    // Comes down again along the near edge: the first entry of each node for next, the last one
    // for previous. The neighbour may thus sit under a different parent, and the path holds that
    // parent as well.
    for (int k = M - 1; k >= level; k--) {
        const lrbtree_node_params* pp = params(t, k + 1);
        uint32_t pi = static_cast<uint32_t>(path->level[k + 1].index);
        mblk* c = child(path->level[k + 1].node, pp, pi);
        int32_t idx = dir > 0 ? 0 : static_cast<int32_t>(count(c)) - 1;
        // An empty node would give index -1 when stepping backwards.
        if (idx < 0) idx = 0;
        path_set(t, path, k, c, idx, child_ceiling(t, path, k + 1, pi));
    }
    return 0;
}

}  // namespace

int lrbtree_path_next(lrbtree* t, lrbtree_path* path, int level) { return path_step(t, path, level, +1); }
int lrbtree_path_prev(lrbtree* t, lrbtree_path* path, int level) { return path_step(t, path, level, -1); }

// Keeps each parent entry's key equal to the first key of its child, after that first key has
// changed. The path's indexes at the levels above must still be correct, since they pick the entry
// to rewrite.
void lrbt::fix_separators(lrbtree* t, lrbtree_path* path, int level)
{
    for (int k = level; k < path->depth; k++) {
        mblk* b = path->level[k].node;
        mblk* parent = path->level[k + 1].node;
        if (!b || !parent) return;
        uint64_t key = first_key(t, b, k);
        const lrbtree_node_params* pp = params(t, k + 1);
        uint32_t pi = static_cast<uint32_t>(path->level[k + 1].index);
        lrbtree_entry e;
        lrbtree_entry_read(parent->page, pp, pi, &e);
        if (e.key == key) return;
        e.key = key;
        lrbtree_entry_write(parent->page, pp, pi, &e);
        modified(parent);
        // Only a change to entry 0 alters the parent's own first key, so the correction goes on
        // upwards just in that case.
        if (pi != 0) return;
    }
}

// ---- node allocation and deletion -----------------------------------------------------------

namespace {

mblk* alloc_node(lrbtree* t, uint32_t level)
{
    // The search cursor lives in the header and is stored back whether or not the allocation
    // succeeds. The address range handed to the allocator begins one past ns_start.
    uint64_t cursor = lrbtree_get64(t->hdr, LRBTREE_HDR_CURSOR);
    mblk* b = nullptr;
    int rc = vkl_mdblock_alloc(t->log, &b, t->ns_start + 1, t->ns_end, &cursor);
    lrbtree_put64(t->hdr, LRBTREE_HDR_CURSOR, cursor);
    modified(t->header);
    if (rc) {
        kvkl_print(level == 0 ? "%s: failed to allocate leaf node: %d\n" : "%s: failed to allocate index node: %d\n",
                   KVKL_LOG_ERROR, card(t), rc);
        // A failed allocation puts the whole tree into the error state, and always as -ENOMEM,
        // whatever code the allocator gave. The real code appears only in the message.
        set_error(t, -ENOMEM, "alloc", __LINE__);
        return nullptr;
    }
    // The caller gets the block together with its reference. That reference later becomes the link
    // from the parent, or is dropped by spares_free.
    lrbtree_node_format(b->page, params(t, level), level, b->addr);
    vkl_mblk_set_flags(b, VKL_MBLK_MODIFIED | (level == 0 ? uint32_t{VKL_MBLK_LEAF} : 0u));
    lrbtree_counter_add(t, level == 0 ? LRBTREE_HDR_LEAF_NODES : LRBTREE_HDR_INDEX_NODES, 1);
    lrbtree_counter_add(t, level == 0 ? LRBTREE_HDR_LEAF_ALLOCS : LRBTREE_HDR_INDEX_ALLOCS, 1);
    return b;
}

// Counters of a node leaving the tree; the caller drops its references.
void count_freed(lrbtree* t, int level)
{
    lrbtree_counter_add(t, level == 0 ? LRBTREE_HDR_LEAF_NODES : LRBTREE_HDR_INDEX_NODES, -1);
    lrbtree_counter_add(t, level == 0 ? LRBTREE_HDR_LEAF_FREES : LRBTREE_HDR_INDEX_FREES, 1);
}

}  // namespace

mblk* lrbtree_alloc_leaf(lrbtree* t) { return alloc_node(t, 0); }
mblk* lrbtree_alloc_index(lrbtree* t, uint32_t level) { return alloc_node(t, level); }

// Unlinks the path's node from its parent and clears that level of the path, so callers must test
// the level for null before they use it again. Entries still in the node are not moved or
// reported; it should have been emptied first.
void lrbt::delete_node(lrbtree* t, lrbtree_path* path, int level)
{
    if (level >= path->depth) return;  // the root stays
    mblk* b = path->level[level].node;
    mblk* parent = path->level[level + 1].node;
    uint32_t pi = static_cast<uint32_t>(path->level[level + 1].index);
    node_remove(parent, params(t, level + 1), pi, 1);
    modified(parent);
    lrbtree_counter_add(t, LRBTREE_HDR_INDEX_ENTRIES, -1);
    vkl_mblk_unref(b);  // the parent's link; the path still holds the node
    count_freed(t, level);
    path_set(t, path, level, nullptr, -1, 0);
    // A parent left without entries goes as well, level by level. The recursion ends at the root,
    // which stays even when it is empty.
    if (count(parent) == 0) {
        delete_node(t, path, level + 1);
    } else if (pi == 0) {
        // With entry 0 gone the parent starts at a higher key, and the separators above it must
        // follow.
        fix_separators(t, path, level + 1);
    } else if (pi >= count(parent)) {
        // The removed entry was the parent's last, so the index steps back to the entry that is
        // last now and stays valid.
        path->level[level + 1].index = static_cast<int32_t>(count(parent)) - 1;
    }
}

// Turns in-memory child pointers into stored addresses and gives up the references they stood for.
// Block pointers are even, so the low bit tells the two forms apart: a child at address 21 is
// stored as 43. Links that are zero or already odd are skipped. The node must be an index node.
void lrbt::drop_child_links(lrbtree* t, mblk* node)
{
    const lrbtree_node_params* p = &t->index_params;
    for (uint32_t i = 0; i < count(node); i++) {
        uint64_t c = lrbtree_index_child(node->page, p, i);
        if (c == 0 || (c & 1)) continue;
        mblk* cb = reinterpret_cast<mblk*>(static_cast<uintptr_t>(c));
        lrbtree_index_set_child(node->page, p, i, (cb->addr << 1) | 1);
        vkl_mblk_unref(cb);
    }
}

// ---- node sets ----------------------------------------------------------------------------------

namespace {

// A run of adjacent nodes on one level, in key order: up to three gathered from the tree, plus one
// fresh node in a split. cnt holds the entry counts at gathering time, desired the counts wanted
// at the end with new entries included.
struct node_set {
    int level;
    uint32_t strategy;  // 0: even distribution
    int pos;  // the path's node
    int n;
    mblk* node[4];
    bool fresh[4];  // added by this split (no path of its own)
    uint32_t cnt[4];
    uint32_t desired[4];
    lrbtree_path paths[4];
};

void set_release(lrbtree* t, node_set* s)
{
    // A fresh node has a zeroed path without references, so there is nothing to drop for it.
    for (int m = 0; m < s->n; m++)
        if (!s->fresh[m]) lrbtree_path_release(t, &s->paths[m]);
    s->n = 0;
}

// Collects the path's node with its neighbours: one on each side where possible, otherwise up to
// two on the side that exists. The first leaf of a row gives itself and the next two, with pos 0.
// The caller's path is not touched, and the set must be given back through set_release.
void gather(lrbtree* t, lrbtree_path* path, int level, node_set* s)
{
    std::memset(static_cast<void*>(s), 0, sizeof *s);
    s->level = level;
    lrbtree_path here;
    path_copy(&here, path);
    // The root has no neighbours and forms a set of one.
    if (level >= path->depth) {
        s->paths[0] = here;
        s->n = 1;
    } else {
        lrbtree_path prev, next;
        path_copy(&prev, path);
        path_copy(&next, path);
        bool has_prev = lrbtree_path_prev(t, &prev, level) == 0;
        bool has_next = lrbtree_path_next(t, &next, level) == 0;
        if (has_prev && has_next) {
            // These are plain structure copies: the references of the local paths pass to the set,
            // so the locals must not be released afterwards.
            s->paths[0] = prev;
            s->paths[1] = here;
            s->paths[2] = next;
            s->n = 3;
            s->pos = 1;
        } else if (!has_prev) {
            lrbtree_path_release(t, &prev);
            s->paths[0] = here;
            s->n = 1;
            if (has_next) {
                s->paths[1] = next;
                s->n = 2;
                lrbtree_path next2;
                path_copy(&next2, &next);
                if (lrbtree_path_next(t, &next2, level) == 0) {
                    s->paths[2] = next2;
                    s->n = 3;
                } else {
                    lrbtree_path_release(t, &next2);
                }
            } else {
                lrbtree_path_release(t, &next);
            }
        } else {
            lrbtree_path_release(t, &next);
            lrbtree_path prev2;
            path_copy(&prev2, &prev);
            if (lrbtree_path_prev(t, &prev2, level) == 0) {
                s->paths[0] = prev2;
                s->paths[1] = prev;
                s->paths[2] = here;
                s->n = 3;
                s->pos = 2;
            } else {
                lrbtree_path_release(t, &prev2);
                s->paths[0] = prev;
                s->paths[1] = here;
                s->n = 2;
                s->pos = 1;
            }
        }
    }
    for (int m = 0; m < s->n; m++) {
        s->node[m] = s->paths[m].level[level].node;
        s->cnt[m] = count(s->node[m]);
    }
}

void add_fresh(node_set* s, mblk* b)
{
    // Nodes to the right of the path's node shift by one and take their paths, references
    // included, with them. The arrays have room for this because gather returns three nodes at
    // most.
    for (int m = s->n; m > s->pos + 1; m--) {
        s->node[m] = s->node[m - 1];
        s->fresh[m] = s->fresh[m - 1];
        s->cnt[m] = s->cnt[m - 1];
        s->paths[m] = s->paths[m - 1];
    }
    int at = s->pos + 1;
    s->node[at] = b;
    s->fresh[at] = true;
    s->cnt[at] = 0;
    std::memset(static_cast<void*>(&s->paths[at]), 0, sizeof s->paths[at]);
    s->n++;
}

// Even shares of `total` over the nodes whose desired count is not fixed at
// 0 (`keep`), one more for the first ones.
void even_shares(node_set* s, uint32_t total, const bool* emptied)
{
    int k = 0;
    for (int m = 0; m < s->n; m++)
        if (!emptied || !emptied[m]) k++;
    int seen = 0;
    for (int m = 0; m < s->n; m++) {
        if (emptied && emptied[m]) {
            s->desired[m] = 0;
            continue;
        }
        // The remainder goes to the first nodes: 10 entries over three nodes give 4, 3 and 3.
        s->desired[m] = total / k + (static_cast<uint32_t>(seen) < total % k ? 1 : 0);
        seen++;
    }
}

// Moves entries between neighbours so that every node ends with its desired
// count, the c new entries (inserted at index j of the path's node) taking
// their key positions.
int distribute(lrbtree* t, node_set* s, uint32_t j, uint32_t c, const lrbtree_entry* entries)
{
    if (s->strategy != 0) {
        kvkl_print("%s: Invalid LRBTree balancing strategy\n", KVKL_LOG_ERROR, card(t));
        return -EINVAL;
    }
    const lrbtree_node_params* p = params(t, s->level);
    const int n = s->n;
    // g is where the first new entry falls when the entries of all the nodes are counted through
    // in key order.
    uint64_t g = j;
    for (int m = 0; m < s->pos; m++) g += s->cnt[m];
    uint64_t D = 0;
    uint32_t newc[4], target[4];
    // Each node gets a slice of the final order. Its overlap with [g, g + c) is the new entries it
    // will take; the rest is what it must hold of the old ones. Take counts 10 and 0, j = 5, c = 1
    // and shares 6 and 5: the first node takes the new entry, and both targets are 5.
    for (int m = 0; m < n; m++) {
        uint64_t lo = D, hi = D + s->desired[m];
        uint64_t a = g > lo ? g : lo, b = g + c < hi ? g + c : hi;
        newc[m] = b > a ? static_cast<uint32_t>(b - a) : 0;
        target[m] = s->desired[m] - newc[m];
        D = hi;
    }
    int64_t flow[3];
    int64_t acc = 0;
    // flow[b] is the net number of entries that must cross from node b to node b + 1, negative for
    // the other way. It is the running surplus of all nodes up to b. In the example above, flow[0]
    // is 10 - 5 = 5.
    for (int b = 0; b + 1 < n; b++) {
        acc += static_cast<int64_t>(s->cnt[b]) - target[b];
        flow[b] = acc;
    }
    // One pass may not be enough, as a move is cut to what the giver has and the taker has room
    // for. With fanout 10, counts 10, 10, 0 and targets 7, 7, 6, the middle node is full at first.
    // Pass one moves 6 entries out of it to the right, and pass two brings in 3 from the left.
    for (int guard = 0; guard < 16; guard++) {
        bool pending = false;
        for (int b = 0; b + 1 < n; b++) {
            if (flow[b] == 0) continue;
            pending = true;
            mblk* L = s->node[b];
            mblk* R = s->node[b + 1];
            if (flow[b] > 0) {
                uint32_t k = static_cast<uint32_t>(flow[b]);
                if (k > count(L)) k = count(L);
                if (k > p->fanout - count(R)) k = p->fanout - count(R);
                if (k) lrbtree_move_right(p, L->page, R->page, k);
                flow[b] -= k;
            } else {
                uint32_t k = static_cast<uint32_t>(-flow[b]);
                if (k > count(R)) k = count(R);
                if (k > p->fanout - count(L)) k = p->fanout - count(L);
                if (k) lrbtree_move_left(p, L->page, R->page, k);
                flow[b] += k;
            }
            modified(L);
            modified(R);
        }
        if (!pending) break;
    }
    for (int m = 0; m < n; m++) {
        // By now entries may already have moved between nodes, so a mismatch cannot be undone and
        // ends in the error state.
        if (count(s->node[m]) != target[m]) {
            kvkl_print("%s: lrbtree redistribution did not converge\n", KVKL_LOG_ERROR, card(t));
            set_error(t, -EIO, "update", __LINE__);
            return -EIO;
        }
    }
    uint32_t used = 0;
    D = 0;
    for (int m = 0; m < n; m++) {
        if (newc[m]) {
            // Two new entries can land in different nodes. With g = 6 and a first share of 7, one
            // goes to index 6 of the first node and the other to index 0 of the next; used keeps
            // track of which entry is due.
            uint64_t at = g > D ? g : D;
            uint32_t local = static_cast<uint32_t>(at - D);
            node_open_gap(s->node[m], p, local, newc[m]);
            for (uint32_t k = 0; k < newc[m]; k++)
                lrbtree_entry_write(s->node[m]->page, p, local + k, &entries[used + k]);
            used += newc[m];
            modified(s->node[m]);
        }
        D += s->desired[m];
    }
    if (c) lrbtree_counter_add(t, entry_counter(s->level), c);
    return 0;
}

// Nodes one insertion needs, allocated before anything changes so that an
// allocation failure leaves the tree as it was.
struct spares {
    mblk* node[LRBTREE_LEVELS + 1];
};

// Also runs after a successful insertion, because insert_rec nulls the slots of the nodes it took.
// Only leftovers are released here, and count_freed balances the counters that alloc_node raised.
void spares_free(lrbtree* t, spares* sp)
{
    for (int k = 0; k <= LRBTREE_LEVELS; k++) {
        if (!sp->node[k]) continue;
        count_freed(t, k);
        vkl_mdblock_release(t->log, sp->node[k]);
        sp->node[k] = nullptr;
    }
}

// A dry run of insert_rec: it applies the same tests of room, level by level, and notes where a
// split will come. The two must stay in step, or insert_rec finds no spare in the middle of a
// change.
int reserve_spares(lrbtree* t, lrbtree_path* path, int level, uint32_t c, spares* sp)
{
    bool need[LRBTREE_LEVELS + 1] = {};
    int rc = 0;
    for (int k = level;; k++) {
        mblk* b = path->level[k].node;
        const uint32_t f = params(t, k)->fanout;
        if (count(b) + c <= f) break;
        if (k < path->depth) {
            // A full node alone does not force a split; its neighbours may have room. With fanout
            // 10 and three nodes holding 29 entries, one more fits, while at 30 a fourth node is
            // needed.
            node_set s;
            gather(t, path, k, &s);
            uint32_t total = c;
            for (int m = 0; m < s.n; m++) total += s.cnt[m];
            bool fits = total <= static_cast<uint32_t>(s.n) * f;
            set_release(t, &s);
            if (fits) break;
            need[k] = true;
            // However many entries came in below, a split adds exactly one node and so one entry
            // to the level above.
            c = 1;
            continue;
        }
        if (k >= LRBTREE_MAX_DEPTH) {
            kvkl_print("%s: lrbtree cannot grow beyond %d levels\n", KVKL_LOG_ERROR, card(t), LRBTREE_LEVELS);
            rc = -ENOSPC;
            break;
        }
        // Splitting the root takes two nodes: its new sibling and the new root above both.
        need[k] = need[k + 1] = true;
        break;
    }
    if (rc) return rc;
    for (int k = 0; k <= LRBTREE_LEVELS; k++) {
        if (!need[k]) continue;
        sp->node[k] = alloc_node(t, static_cast<uint32_t>(k));
        if (!sp->node[k]) {
            spares_free(t, sp);
            return -ENOMEM;
        }
    }
    return 0;
}

int insert_rec(lrbtree* t, lrbtree_path* path, int level, uint32_t j, uint32_t c, const lrbtree_entry* entries,
               spares* sp)
{
    mblk* b = path->level[level].node;
    const lrbtree_node_params* p = params(t, level);
    if (p->fanout - count(b) >= c) {
        node_open_gap(b, p, j, c);
        for (uint32_t k = 0; k < c; k++) lrbtree_entry_write(b->page, p, j + k, &entries[k]);
        lrbtree_counter_add(t, entry_counter(level), c);
        modified(b);
        // Only an insertion at the front changes the node's first key.
        if (j == 0) fix_separators(t, path, level);
        return 0;
    }
    node_set s;
    gather(t, path, level, &s);
    uint32_t total = c;
    for (int m = 0; m < s.n; m++) total += s.cnt[m];
    mblk* fresh = nullptr;
    // The set as a whole is full. The spare is taken out of its slot, so that spares_free will not
    // release a node that is now part of the tree.
    if (total > static_cast<uint32_t>(s.n) * p->fanout) {
        fresh = sp->node[level];
        sp->node[level] = nullptr;
        if (!fresh) {
            set_release(t, &s);
            set_error(t, -ENOMEM, "alloc", __LINE__);
            return -ENOMEM;
        }
        add_fresh(&s, fresh);
    }
    even_shares(&s, total, nullptr);
    int rc = distribute(t, &s, j, c, entries);
    if (rc) {
        set_release(t, &s);
        return rc;
    }
    // Redistribution can change the first key of every node in the set. This has to happen before
    // the parent gains an entry, because that would shift the parent indexes held in the paths to
    // the right. The fresh node has no parent entry yet.
    for (int m = 0; m < s.n; m++)
        if (!s.fresh[m]) fix_separators(t, &s.paths[m], level);
    if (fresh) {
        if (level >= path->depth) {
            // Grow the root: one entry per node of the set.
            mblk* root = sp->node[level + 1];
            sp->node[level + 1] = nullptr;
            const lrbtree_node_params* rp = params(t, level + 1);
            // gather returned just the old root, so the new root gets two entries, the old root
            // and the fresh node. The reference from the fresh node's allocation becomes its link.
            for (int m = 0; m < s.n; m++) {
                lrbtree_entry e{first_key(t, s.node[m], level), reinterpret_cast<uintptr_t>(s.node[m]), 0};
                node_open_gap(root, rp, static_cast<uint32_t>(m), 1);
                lrbtree_entry_write(root->page, rp, static_cast<uint32_t>(m), &e);
            }
            lrbtree_counter_add(t, LRBTREE_HDR_INDEX_ENTRIES, s.n);
            // The tree's root reference becomes the new root's link to the old root.
            t->root = root;
            t->depth++;
            lrbtree_put64(t->hdr, LRBTREE_HDR_ROOT, root->addr);
            lrbtree_put32(t->hdr, LRBTREE_HDR_DEPTH, static_cast<uint32_t>(t->depth));
            modified(t->header);
            modified(root);
        } else {
            // The fresh node was placed right after the path's node, so its separator goes one
            // past that node's entry in the parent. The parent may be full too, and then the same
            // steps repeat one level up.
            lrbtree_path* up = &s.paths[s.pos];
            up->flags |= LRBTREE_PATH_SEPARATOR;
            lrbtree_entry sep{first_key(t, fresh, level), reinterpret_cast<uintptr_t>(fresh), 0};
            rc = insert_rec(t, up, level + 1, static_cast<uint32_t>(up->level[level + 1].index) + 1, 1, &sep, sp);
        }
    }
    set_release(t, &s);
    return rc;
}

}  // namespace

// Inserts one or two entries, given in key order, at the index of the path's node. Two are needed
// when an update falls inside a run and leaves a new run and a tail. Entries may move to other
// nodes and the root may grow, so the path must be searched again before its indexes are used.
int lrbtree_insert_entries(lrbtree* t, lrbtree_path* path, int level, int index, int c, const lrbtree_entry* entries)
{
    if (c < 1 || c > 2 || level < 0 || level > path->depth) return -EINVAL;
    spares sp{};
    int rc = reserve_spares(t, path, level, static_cast<uint32_t>(c), &sp);
    if (rc) return rc;
    rc = insert_rec(t, path, level, static_cast<uint32_t>(index), static_cast<uint32_t>(c), entries, &sp);
    spares_free(t, &sp);
    return rc;
}

// ---- rebalancing --------------------------------------------------------------------------

namespace {

// Takes away root nodes that have just one child. It stops at depth 1, so there is always an index
// node above the leaves.
void collapse_root(lrbtree* t)
{
    while (t->depth > 1 && count(t->root) == 1) {
        mblk* old = t->root;
        mblk* c = child(old, &t->index_params, 0);
        // The entry goes without an unref of the child, because the reference passes to t->root.
        node_remove(old, &t->index_params, 0, 1);
        lrbtree_counter_add(t, LRBTREE_HDR_INDEX_ENTRIES, -1);
        // The old root's link to its child becomes the tree's root reference.
        t->root = c;
        t->depth--;
        lrbtree_put64(t->hdr, LRBTREE_HDR_ROOT, c->addr);
        lrbtree_put32(t->hdr, LRBTREE_HDR_DEPTH, static_cast<uint32_t>(t->depth));
        count_freed(t, t->depth + 1);
        vkl_mdblock_release(t->log, old);
    }
}

int rebalance_at(lrbtree* t, uint64_t key)
{
    // Works from the leaves up and searches afresh on each level, since deleting nodes below can
    // change the nodes above. The root's own level is left to collapse_root.
    for (int L = 0; L < t->depth; L++) {
        lrbtree_path path{};
        path_clear(&path);
        int rc = lrbtree_path_search(t, &path, key);
        // An empty root has nothing to balance and is no error.
        if (rc) return rc == -ENOENT ? 0 : rc;
        node_set s;
        gather(t, &path, L, &s);
        lrbtree_path_release(t, &path);
        const int n = s.n;
        if (n == 1) {
            set_release(t, &s);
            break;
        }
        const uint32_t f = params(t, L)->fanout;
        uint32_t total = 0;
        bool all_full_enough = true;
        for (int m = 0; m < n; m++) {
            total += s.cnt[m];
            // With three nodes and fanout 10 the limit is 2 * 10 / 3 = 6: if each node holds at
            // least 6 entries, this level is left as it is.
            if (s.cnt[m] < static_cast<uint32_t>(n - 1) * f / n) all_full_enough = false;
        }
        if (all_full_enough) {
            set_release(t, &s);
            continue;
        }
        bool emptied[4] = {};
        // Free room of a whole node or more means the entries fit into fewer nodes. With three
        // nodes, fanout 10 and 18 entries the room is 12, so one node is emptied and the others
        // get 9 each. With 8 entries the room is 22 and two nodes can go.
        if (static_cast<uint32_t>(n) * f - total >= f) {
            uint32_t room = static_cast<uint32_t>(n) * f - total;
            if (s.pos + 1 < n) {
                if (room < 2 * f) {
                    emptied[s.pos + 1] = true;
                } else {
                    emptied[s.pos] = emptied[s.pos + 1] = true;
                }
            } else {
                emptied[s.pos] = true;
            }
            int left = 0;
            for (int m = 0; m < n; m++) left += !emptied[m];
            // Two neighbours without any entries would both be marked; one node must remain.
            if (left == 0) emptied[0] = false;
        }
        even_shares(&s, total, emptied);
        rc = distribute(t, &s, 0, 0, nullptr);
        if (rc) {
            set_release(t, &s);
            return rc;
        }
        bool found = false;
        for (int m = 0; m < n; m++) {
            if (emptied[m]) continue;
            fix_separators(t, &s.paths[m], L);
            if (!found && count(s.node[m])) {
                // The next level is searched by the first key of a surviving node, as the old key
                // may have belonged to a node that is about to go.
                key = first_key(t, s.node[m], L);
                found = true;
            }
        }
        // Deleting from right to left keeps the parent indexes in the remaining paths valid, since
        // removing an entry shifts only the ones after it.
        for (int m = n - 1; m >= 0; m--)
            if (emptied[m]) delete_node(t, &s.paths[m], L);
        set_release(t, &s);
    }
    collapse_root(t);
    return 0;
}

}  // namespace

// The key is read before the path is released. An empty leaf has no first key, so the last key
// below its ceiling stands in for it. Nodes may be merged or deleted, so the path comes back empty
// and has to be searched again.
int lrbtree_rebalance(lrbtree* t, lrbtree_path* path)
{
    uint64_t key = 0;
    mblk* leaf = path->level[0].node;
    if (leaf && count(leaf))
        key = first_key(t, leaf, 0);
    else if (path->level[0].ceiling)
        key = path->level[0].ceiling - 1;
    path->flags |= LRBTREE_PATH_REPOSITION;
    lrbtree_path_release(t, path);
    int rc = rebalance_at(t, key);
    path->flags &= ~LRBTREE_PATH_REPOSITION;
    return rc;
}

// ---- update ---------------------------------------------------------------------------------------

namespace {

struct update_state {
    lrbtree* t;
    // The range is [S, E), A the position to map it to and H the horizon below which runs count as
    // old.
    uint64_t S, E, A, H;
    bool insert, partial;
    void* cctx;
    // Change in the number of mapped keys. It is collected here and added to the header counter
    // once, at the end of lrbtree_update.
    int64_t net;
    bool placed;
    // Rebalancing may delete nodes the path stands on, so it is only noted here and done after the
    // path is released, starting from rb_key.
    bool rebalance;
    uint64_t rb_key;
    // Adjacent covered runs of the current leaf, waiting to be removed in one step; the start is
    // -1 when there are none.
    int32_t group_start;
    uint32_t group_len;
};

void print_path(lrbtree* t, const lrbtree_path* path)
{
    kvkl_print("------ Print Path ------ ", KVKL_LOG_ERROR);
    for (ptrdiff_t L = path->depth; L >= 0; L--) {
        const lrbtree_path_level& l = path->level[L];
        if (!l.node) {
            kvkl_print("%td: NO BLOCK - index=%d ceiling = %d \n", KVKL_LOG_ERROR, L, l.index,
                       static_cast<int>(l.ceiling));
            continue;
        }
        const lrbtree_node_params* p = params(t, static_cast<int>(L));
        uint32_t n = count(l.node);
        // An entry is read only at a valid index, since this also prints paths that are part of a
        // failure.
        if (l.index < 0 || static_cast<uint32_t>(l.index) >= n) {
            kvkl_print("%td: invalid index\n", KVKL_LOG_ERROR, L);
            continue;
        }
        kvkl_print("%td: index=%d of %d (based at %d): ceiling: %llunode: %llu base: %llu entry base: %llu\n",
                   KVKL_LOG_ERROR, L, l.index, static_cast<int>(n), static_cast<int>(ring_start(l.node)),
                   static_cast<unsigned long long>(l.ceiling), static_cast<unsigned long long>(l.node->addr),
                   static_cast<unsigned long long>(lrbtree_entry_key(l.node->page, p, 0)),
                   static_cast<unsigned long long>(lrbtree_entry_key(l.node->page, p, static_cast<uint32_t>(l.index))));
    }
    kvkl_print("------------------------ \n", KVKL_LOG_ERROR);
}

// A run leaves the map: counted, and reported unless it has no packet.
int report(update_state& u, lrbtree_path* path, uint64_t key, uint64_t pos, uint64_t len)
{
    lrbtree* t = u.t;
    // The keys are counted as gone even if no callback is set or the callback fails, because the
    // callers take the run out of the map in either case.
    u.net -= static_cast<int64_t>(len);
    if (pos < VKL_LOG_POS_FIRST || !t->invalidate) return 0;
    int rc = t->invalidate(t, t->invalidate_ctx, key + t->key_base, pos, static_cast<uint32_t>(len), u.cctx);
    if (rc >= 0) return 0;
    uint16_t eb = 0;
    uint32_t packet = 0;
    vkl_log_position_split(t->log ? t->log->positions_per_eb : 0, pos, &eb, &packet);
    kvkl_print("invalidation failed for range %llu-%llu called from gpkt %llu %u,%u\n", KVKL_LOG_ERROR,
               static_cast<unsigned long long>(key + t->key_base),
               static_cast<unsigned long long>(key + len + t->key_base), static_cast<unsigned long long>(pos),
               static_cast<unsigned>(eb), packet);
    print_path(t, path);
    set_error(t, rc, "update", __LINE__);
    return rc;
}

// Tells whether the update may replace the run at this position. Insertions and removals with the
// highest horizon take every run. Otherwise the erase block's sequence and the packet number form
// a key that is compared with the horizon.
bool older(update_state& u, uint64_t pos)
{
    if (!u.partial) return true;
    vkl_log* log = u.t->log;
    uint16_t eb;
    uint32_t packet;
    // A position that cannot be traced to an erase block of the device counts as old, so its run
    // is removed.
    if (!log || !vkl_log_position_split(log->positions_per_eb, pos, &eb, &packet)) return true;
    if (!log->ebs || !log->dev || eb >= log->dev->num_erase_blocks) return true;
    uint64_t key = (log->ebs[eb].sequence << VKL_POS_KEY_SHIFT) | (packet & 0xFFFFFF);
    // The signed difference keeps the order right across a wrap of the key. A run exactly at the
    // horizon is not older and stays.
    return static_cast<int64_t>(key - u.H) < 0;
}

uint64_t advance(update_state& u, uint64_t pos, uint64_t n)
{
    if (n == 0 || !u.t->log) return pos;
    return vkl_log_addr_advance(u.t->log, pos, n);
}

// Handles the collected covered runs of the path's leaf; *i is the walk's
// index in that leaf and moves with the deletion.
void handle_group(update_state& u, lrbtree_path* path, uint32_t* i)
{
    if (u.group_len == 0) return;
    lrbtree* t = u.t;
    mblk* leaf = path->level[0].node;
    const lrbtree_node_params* p = &t->leaf_params;
    uint32_t gs = static_cast<uint32_t>(u.group_start), gl = u.group_len;
    // Saved before the removal, because the leaf may be gone when rebalancing needs a key from
    // this area.
    u.rb_key = lrbtree_entry_key(leaf->page, p, gs);
    // An insertion reuses the slot of the first covered run. If runs 4, 5 and 6 are covered, slot
    // 4 takes the new entry, 5 and 6 are removed, and the walk's index goes from 7 to 5. No new
    // slot is needed, so no split can occur.
    if (u.insert && !u.placed) {
        lrbtree_entry e{u.S, u.A, static_cast<uint16_t>(u.E - u.S)};
        lrbtree_entry_write(leaf->page, p, gs, &e);
        u.placed = true;
        u.net += static_cast<int64_t>(u.E - u.S);
        gs++;
        gl--;
    }
    if (gl) {
        node_remove(leaf, p, gs, gl);
        lrbtree_counter_add(t, LRBTREE_HDR_LEAF_ENTRIES, -static_cast<int64_t>(gl));
        *i -= gl;
    }
    modified(leaf);
    u.group_start = -1;
    u.group_len = 0;
    // The last leaf of the tree stays even when it is empty. After a deletion the path has no
    // leaf, which callers must check.
    if (count(leaf) == 0 && lrbtree_counter(t, LRBTREE_HDR_LEAF_NODES) > 1) {
        delete_node(t, path, 0);
        u.rebalance = true;
        return;
    }
    if (count(leaf) < p->min_fill) u.rebalance = true;
    // The leaf's first run may have been removed or replaced by a lower key.
    fix_separators(t, path, 0);
}

// Takes the run that begins before the range first, then the covered runs leaf by leaf, then a run
// that reaches past the end. An insertion that found no slot to reuse adds its entry last.
int do_update(update_state& u)
{
    lrbtree* t = u.t;
    const lrbtree_node_params* p = &t->leaf_params;
    lrbtree_path path{};
    path_clear(&path);
    int rc = lrbtree_path_search(t, &path, u.S);
    if (rc) return rc;
    mblk* leaf = path.level[0].node;
    uint32_t i = static_cast<uint32_t>(path.level[0].index);
    lrbtree_entry e;
    if (i < count(leaf)) {
        lrbtree_entry_read(leaf->page, p, i, &e);
        const uint64_t k = e.key, end = e.key + e.length;
        if (k < u.S && older(u, e.value)) {
            if (end > u.E) {
                // The run covers the range with material on both sides: the new
                // entries go in first, so that a failed insertion changes nothing.
                lrbtree_entry ins[2];
                int c = 0;
                if (u.insert) ins[c++] = {u.S, u.A, static_cast<uint16_t>(u.E - u.S)};
                // Run [100, 200) updated with [120, 130) gets the new run and a tail [130, 200)
                // whose position lies 30 keys in. The old run is then cut to [100, 120) and 10
                // keys are reported.
                uint64_t tail_pos = advance(u, e.value, u.E - k);
                // The advanced position must still fit an entry. The check comes before the first
                // change, so the entries are untouched when it fails.
                if (tail_pos >= LRBTREE_MAX_POSITION && e.value >= VKL_LOG_POS_FIRST) {
                    lrbtree_path_release(t, &path);
                    set_error(t, -EIO, "update", __LINE__);
                    return -EIO;
                }
                ins[c++] = {u.E, tail_pos, static_cast<uint16_t>(end - u.E)};
                rc = lrbtree_insert_entries(t, &path, 0, static_cast<int>(i) + 1, c, ins);
                if (rc == 0) {
                    if (u.insert) u.net += static_cast<int64_t>(u.E - u.S);
                    // The insertion may have moved the old run to another index or leaf, so it is
                    // looked up again by its first key before it is shortened.
                    rc = lrbtree_path_search(t, &path, k);
                }
                if (rc == 0) {
                    leaf = path.level[0].node;
                    uint32_t j = static_cast<uint32_t>(path.level[0].index);
                    lrbtree_entry_read(leaf->page, p, j, &e);
                    e.length = static_cast<uint16_t>(u.S - k);
                    lrbtree_entry_write(leaf->page, p, j, &e);
                    modified(leaf);
                    rc = report(u, &path, u.S, advance(u, e.value, u.S - k), u.E - u.S);
                }
                lrbtree_path_release(t, &path);
                return rc;
            }
            // Head overlap: the run keeps [k, S).
            uint64_t cut_pos = advance(u, e.value, u.S - k);
            e.length = static_cast<uint16_t>(u.S - k);
            lrbtree_entry_write(leaf->page, p, i, &e);
            modified(leaf);
            rc = report(u, &path, u.S, cut_pos, end - u.S);
            if (rc) {
                lrbtree_path_release(t, &path);
                return rc;
            }
        }
        // A run that begins before the range has been cut or, if newer, left whole; the walk goes
        // on behind it.
        if (k < u.S) i++;
    }
    // Covered runs, then a tail overlap, leaf by leaf.
    u.group_start = -1;
    u.group_len = 0;
    for (;;) {
        bool stop = false;
        leaf = path.level[0].node;
        while (!stop && i < count(leaf)) {
            lrbtree_entry_read(leaf->page, p, i, &e);
            const uint64_t k = e.key, end = e.key + e.length;
            if (k >= u.E) {
                stop = true;
                break;
            }
            if (!older(u, e.value)) {
                // A newer run stays whole and closes the group.
                handle_group(u, &path, &i);
                // A group holds adjacent entries only, so it must be closed before the walk steps
                // over a run that stays.
                if (!path.level[0].node) break;
                i++;
                if (end > u.E) stop = true;
                continue;
            }
            if (end <= u.E) {
                if (u.group_len == 0) u.group_start = static_cast<int32_t>(i);
                u.group_len++;
                i++;
                // If the callback fails the walk stops, but this run is already in the group and
                // is still removed below, in line with the count report has made.
                rc = report(u, &path, k, e.value, e.length);
                if (rc) stop = true;
                continue;
            }
            // Tail overlap: the run becomes [E, end).
            lrbtree_entry tail{u.E, advance(u, e.value, u.E - k), static_cast<uint16_t>(end - u.E)};
            // Rewriting in place keeps the order, since the key only rises within the run's old
            // extent. For [100, 200) and E = 130 the entry becomes [130, 200).
            lrbtree_entry_write(leaf->page, p, i, &tail);
            modified(leaf);
            rc = report(u, &path, k, e.value, u.E - k);
            stop = true;
        }
        if (stop || !path.level[0].node) break;
        // Read before handle_group, which may delete the leaf and clear this level of the path. It
        // is also the key that leads to the next leaf. At 0 there is no next leaf, and from E on
        // the next leaf has nothing of the range.
        uint64_t ceiling = path.level[0].ceiling;
        if (ceiling == 0 || ceiling >= u.E) break;
        // The group is made of indexes into this leaf and must be dealt with before the path moves
        // on.
        handle_group(u, &path, &i);
        rc = lrbtree_path_search(t, &path, ceiling);
        if (rc) break;
        i = static_cast<uint32_t>(path.level[0].index);
    }
    if (path.level[0].node) {
        handle_group(u, &path, &i);
        // A tail overlap can raise the leaf's first key without any group, and handle_group
        // returns early in that case.
        if (path.level[0].node) fix_separators(t, &path, 0);
    }
    if (rc == 0 && u.insert && !u.placed) {
        if (!path.level[0].node)
            rc = lrbtree_path_search(t, &path, u.S), i = static_cast<uint32_t>(path.level[0].index);
        lrbtree_entry ne{u.S, u.A, static_cast<uint16_t>(u.E - u.S)};
        if (rc == 0) rc = lrbtree_insert_entries(t, &path, 0, static_cast<int>(i), 1, &ne);
        if (rc == 0) u.net += static_cast<int64_t>(u.E - u.S);
    }
    lrbtree_path_release(t, &path);
    if (u.rebalance) {
        // Runs even after a failure, so that leaves already thinned out are put in order; the
        // earlier error is the one returned.
        int rb = rebalance_at(t, u.rb_key);
        if (rc == 0) rc = rb;
    }
    return rc;
}

}  // namespace

// A horizon of 0 maps the range to the position. All ones removes every run in the range, and
// anything else removes only runs older than the horizon. Runs partly outside the range keep their
// outer parts.
int lrbtree_update(lrbtree* t, lrbtree_range range, uint64_t position, uint64_t horizon, int64_t* count_out,
                   void* caller_ctx)
{
    if (t->error) return t->error;
    if (!usable(t)) return -EINVAL;
    if (range.length == 0) return 0;
    const bool insert = horizon == 0;
    if (insert && (range.length > LRBTREE_MAX_RUN || position >= LRBTREE_MAX_POSITION)) return -EINVAL;
    const uint64_t limit = 1ull << t->key_bits;
    // Comparing with limit - first avoids the overflow that first + length could have.
    if (range.first >= limit || range.length > limit - range.first) return -EINVAL;
    update_state u{};
    u.t = t;
    u.S = range.first;
    u.E = range.first + range.length;
    u.A = position;
    u.H = horizon;
    u.insert = insert;
    u.partial = !insert && horizon != ~0ull;
    u.cctx = caller_ctx;
    int rc = do_update(u);
    // Done even when the update failed, since part of the range may have changed already.
    // count_out is added to, not set, so a caller can sum over several updates.
    if (u.net) {
        lrbtree_counter_add(t, LRBTREE_HDR_MAPPED, u.net);
        if (count_out) *count_out += u.net;
    }
    return rc;
}

// ---- creation ----------------------------------------------------------------------------------

int lrbtree_create(lrbtree** out, vkl_log* log, uint32_t key_bits, uint64_t ns_start, uint64_t ns_end)
{
    *out = nullptr;
    if (key_bits != 32 && key_bits != 48) return -EINVAL;
    // The entry moves are function pointers and distribute calls them unchecked, so a tree must
    // not come into being without them.
    if (!lrbtree_move_left || !lrbtree_move_right) {
        kvkl_print("%s: lrbtree entry moves are not installed\n", KVKL_LOG_ERROR,
                   log && log->dev ? log->dev->name : "kcd??");
        return -EINVAL;
    }
    auto* t = static_cast<lrbtree*>(kvkl_zalloc(sizeof(lrbtree), KVKL_TAG_KOBJ));
    if (!t) return -ENOMEM;
    // zalloc would leave a depth of 0; -1 marks a tree that has no root yet.
    t->depth = -1;
    t->key_bits = key_bits;
    t->ns_start = ns_start;
    t->ns_end = ns_end;
    t->leaf_kind = key_bits == 32 ? LRBTREE_KIND_LEAF32 : LRBTREE_KIND_LEAF48;
    t->index_kind = key_bits == 32 ? LRBTREE_KIND_INDEX32 : LRBTREE_KIND_INDEX48;
    lrbtree_node_params_init(&t->leaf_params, t->leaf_kind, t);
    lrbtree_node_params_init(&t->index_params, t->index_kind, t);
    t->log = log;
    *out = t;
    return 0;
}

// Values below 4 or above what a page can hold are ignored, separately for each kind of node.
// Slots are computed modulo the fanout, so this must come before the tree has nodes; a later
// change would misplace entries that wrap round the ring.
void lrbtree_set_fanout(lrbtree* t, uint32_t leaf_fanout, uint32_t index_fanout)
{
    auto apply = [](lrbtree_node_params* p, uint32_t f) {
        if (f < 4 || f > lrbtree_full_fanout(p->entry_size)) return;
        p->fanout = f;
        // Two thirds of the fanout, rounded up: 10 gives 22 / 3 = 7. A leaf that falls below this
        // after a removal triggers rebalancing.
        p->min_fill = (2 * f + 2) / 3;
    };
    apply(&t->leaf_params, leaf_fanout);
    apply(&t->index_params, index_fanout);
}
