// Walks over a whole tree: enumeration of runs and gaps, compaction into
// full leaves, bulk append from sorted runs, and the statistics node.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "driver/log/lrbtree.h"
#include "driver/log/lrbtree_internal.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_position.h"
#include "driver/platform/services/kinfo.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"

using namespace lrbt;

// ---- enumeration --------------------------------------------------------------------------

namespace {

// Goes over whole trees in key order to report, compact, build or describe them. lrbtree_enumerate
// clips a range against each leaf and passes gaps and data to callbacks; when coalescing,
// neighbouring data waits here until a gap, a break in position or the end of the walk flushes it.
// lrbtree_compact packs the leaves and then rebuilds the index levels above them. A bulk build
// runs lrbtree_append_begin on an empty tree, then fills leaves with lrbtree_leaf_push and links
// each with lrbtree_append_node. All but the enumeration keep to explicit block references, which
// must balance.
struct coalesced_run {
    bool have;
    lrbtree_range range;
    uint64_t position;
    uint16_t eb;
    uint64_t end_offset;
};

// leaf and index say where the walk stands; they serve the write-back of a changed entry and the
// error messages. run is used only when coalescing.
struct enum_state {
    lrbtree* t;
    const vkl_mdtree_range_callbacks* cb;
    void* ctx;
    bool coalesce;
    coalesced_run run;
    mblk* leaf;
    uint32_t index;
};

void dump_leaf(lrbtree* t, mblk* leaf)
{
    kvkl_print("\n", KVKL_LOG_ERROR);
    for (uint32_t i = 0; i < count(leaf); i++) {
        lrbtree_entry e;
        lrbtree_entry_read(leaf->page, &t->leaf_params, i, &e);
        kvkl_print(" LFE %3u: %15llu, %5u, %10llu\n", KVKL_LOG_ERROR, i, static_cast<unsigned long long>(e.key),
                   static_cast<unsigned>(e.length), static_cast<unsigned long long>(e.value));
    }
}

// Only -EIO prints the leaf's entries; a callback that stops the walk with another error leaves
// just the one-line message.
void stopped(enum_state& s, int rc)
{
    if (rc == -EIO && s.leaf) dump_leaf(s.t, s.leaf);
}

int flush_run(enum_state& s)
{
    if (!s.run.have) return 0;
    // Cleared before the callback, so a failing run is not delivered a second time when the walk
    // ends.
    s.run.have = false;
    if (!s.cb->on_data_range) return 0;
    lrbtree_range r = s.run.range;
    int rc = s.cb->on_data_range(&r, s.ctx, s.run.position, nullptr);
    // A merged run has no single entry to store back, so a positive answer counts as success here,
    // and the entry argument is null.
    if (rc > 0) rc = 0;
    if (rc < 0 && rc != -EAGAIN) {
        kvkl_print("%s: enumeration cancelled by on_data_range: %d -- node %llu entry %d base %llu len %llu\n",
                   KVKL_LOG_ERROR, card(s.t), rc, static_cast<unsigned long long>(s.leaf ? s.leaf->addr : 0),
                   static_cast<int>(s.index), static_cast<unsigned long long>(s.run.range.first),
                   static_cast<unsigned long long>(s.run.range.length));
        stopped(s, rc);
    }
    return rc;
}

// Flushes the waiting run first, which keeps the callbacks in key order and keeps runs on both
// sides of a gap from merging. e is the entry after the gap, or null for the gap behind the last
// run. A positive answer from the callback is returned too and ends the walk.
int empty_range(enum_state& s, uint64_t first, uint64_t len, const lrbtree_entry* e)
{
    int rc = flush_run(s);
    if (rc) return rc;
    if (!s.cb->on_empty_range) return 0;
    lrbtree_range r{first, len};
    rc = s.cb->on_empty_range(&r, s.ctx);
    if (rc < 0 && rc != -EAGAIN) {
        if (e)
            kvkl_print("%s: enumeration cancelled by on_empty_range: %d -- node %llu entry %d base %llu len %u\n",
                       KVKL_LOG_ERROR, card(s.t), rc, static_cast<unsigned long long>(s.leaf->addr),
                       static_cast<int>(s.index), static_cast<unsigned long long>(e->key),
                       static_cast<unsigned>(e->length));
        else
            kvkl_print("%s: enumeration cancelled by on_empty_range: %d -- node %llu entry %d\n", KVKL_LOG_ERROR,
                       card(s.t), rc, static_cast<unsigned long long>(s.leaf ? s.leaf->addr : 0),
                       static_cast<int>(s.index));
        stopped(s, rc);
    }
    return rc;
}

// Reports the piece of entry e that starts at first. pos belongs to that piece, while the record
// passed along describes the whole entry. With coalescing the piece is only added to the waiting
// run or takes its place.
int data_range(enum_state& s, uint64_t first, uint64_t len, uint64_t pos, const lrbtree_entry& e)
{
    lrbtree* t = s.t;
    if (!s.coalesce) {
        if (!s.cb->on_data_range) return 0;
        lrbtree_range r{first, len};
        lrbtree_entry_rec rec{e.key, e.value, e.length};
        int rc = s.cb->on_data_range(&r, s.ctx, pos, &rec);
        if (rc > 0) {
            // Stored back: only the log position may change.
            if (rec.position >= LRBTREE_MAX_POSITION) return -EINVAL;
            lrbtree_entry ne{e.key, rec.position, e.length};
            lrbtree_entry_write(s.leaf->page, &t->leaf_params, s.index, &ne);
            modified(s.leaf);
            rc = 0;
        }
        if (rc < 0 && rc != -EAGAIN) {
            kvkl_print("%s: enumeration cancelled by on_data_range: %d -- node %llu entry %d base %llu len %u\n",
                       KVKL_LOG_ERROR, card(t), rc, static_cast<unsigned long long>(s.leaf->addr),
                       static_cast<int>(s.index), static_cast<unsigned long long>(e.key),
                       static_cast<unsigned>(e.length));
            stopped(s, rc);
        }
        return rc;
    }
    uint16_t eb = 0;
    uint32_t packet = 0;
    // Without a log, or when the position cannot be split, pieces are not merged.
    bool real = t->log && vkl_log_position_split(t->log->positions_per_eb, pos, &eb, &packet);
    // A run at packet 100 of length 8 has end_offset 108. A piece of 4 at packet 108 of the same
    // eb extends it to length 12 and end_offset 112; a piece at 109 starts a new run.
    if (s.run.have && real && eb == s.run.eb && packet == s.run.end_offset) {
        s.run.range.length += len;
        s.run.end_offset += len;
        return 0;
    }
    int rc = flush_run(s);
    if (rc) return rc;
    // The all-ones offset can't equal a 32-bit packet number, so nothing is joined to a run whose
    // position was not split.
    s.run = {true, {first, len}, pos, eb, real ? packet + len : ~0ull};
    return 0;
}

}  // namespace

// Walks the range and, once the first search has succeeded, leaves in *range the part not walked,
// which is empty after a full pass. Errors of the usability tests or of the search itself leave
// *range as it was. A nonzero callback result ends the walk, except for the positive answers that
// flush_run and data_range absorb.
int lrbtree_enumerate(lrbtree* t, lrbtree_range* range, const vkl_mdtree_range_callbacks* cb, void* ctx, int coalesce)
{
    if (t->error) return t->error;
    if (!usable(t)) return -EINVAL;
    uint64_t s = range->first, n = range->length;
    enum_state st{t, cb, ctx, coalesce != 0, {}, nullptr, 0};
    lrbtree_path path{};
    path_clear(&path);
    int rc = lrbtree_path_search(t, &path, s);
    // A single empty leaf without a ceiling is an empty tree. It is handled like a failed lookup,
    // so the whole range is one gap.
    if (rc == 0 && count(path.level[0].node) == 0 && path.level[0].ceiling == 0) rc = -ENOENT;
    if (rc) {
        lrbtree_path_release(t, &path);
        if (rc != -ENOENT) return rc;
        // Without a callback for gaps the caller learns from -ENOENT that nothing is mapped.
        if (!cb->on_empty_range) return -ENOENT;
        rc = n ? cb->on_empty_range(range, ctx) : 0;
        if (rc == 0) *range = {s + n, 0};
        return rc;
    }
    st.leaf = path.level[0].node;
    if (cb->on_node) cb->on_node(range, ctx, t, st.leaf);
    uint32_t i = static_cast<uint32_t>(path.level[0].index);
    rc = 0;
    while (n) {
        while (n && i < count(st.leaf)) {
            st.index = i;
            lrbtree_entry e;
            lrbtree_entry_read(st.leaf->page, &t->leaf_params, i, &e);
            if (s < e.key) {
                // The gap is clipped to the request: with s = 100 and n = 50, a next run at 120
                // gives a gap of 20, and one at 200 gives 50.
                uint64_t gap = (e.key < s + n ? e.key : s + n) - s;
                rc = empty_range(st, s, gap, &e);
                if (rc) break;
                s += gap;
                n -= gap;
                if (!n) break;
            }
            // What is left of the run from s on: a run at 100 of length 16 and s = 105 give 11.
            // This needs an entry that ends beyond s, which the leaf search picks.
            uint64_t m = e.key + e.length - s;
            if (m > n) m = n;
            uint64_t pos = e.value;
            // The entry holds the position of its first sector, so a piece that begins inside the
            // run needs it moved forward by the distance. Without a log the entry's value is
            // passed on unchanged.
            if (s > e.key && t->log) pos = vkl_log_addr_advance(t->log, e.value, s - e.key);
            rc = data_range(st, s, m, pos, e);
            if (rc) break;
            s += m;
            n -= m;
            i++;
        }
        if (rc || !n) break;
        uint64_t ceiling = path.level[0].ceiling;
        // There is no leaf further right, so whatever remains of n is reported as the last gap.
        if (ceiling == 0) break;
        // Searches for the ceiling and not for s: s may still lie in the gap before the next leaf,
        // and that gap is reported once the next leaf's first run is read.
        rc = lrbtree_path_search(t, &path, ceiling);
        if (rc) break;
        st.leaf = path.level[0].node;
        if (cb->on_node) {
            lrbtree_range r{s, n};
            cb->on_node(&r, ctx, t, st.leaf);
        }
        i = static_cast<uint32_t>(path.level[0].index);
    }
    if (rc == 0 && n) {
        st.index = count(st.leaf);
        rc = empty_range(st, s, n, nullptr);
        if (rc == 0) s += n, n = 0;
    }
    if (rc == 0) {
        rc = flush_run(st);
    } else if (st.run.have) {
        // Data already walked is still delivered after a stop, but the error that caused the stop
        // is the one returned.
        int frc = flush_run(st);
        (void)frc;
    }
    lrbtree_path_release(t, &path);
    *range = {s, n};
    return rc;
}

// ---- compaction -------------------------------------------------------------------------------

void lrbtree_cursor_borrow(lrbtree* t, lrbtree_compact_cursor* cursor, lrbtree_path* old_path, int level)
{
    if (level < 0 || level >= LRBTREE_LEVELS) {
        kvkl_print("%s() called with invalid level: %d.\n", KVKL_LOG_ERROR, "lrbtree_cursor_borrow", level);
        return;
    }
    mblk* b = old_path->level[level].node;
    if (!b) return;
    // Taken before the cursor's earlier block is released, so the block survives if both are the
    // same. The old path keeps its own reference.
    vkl_mblk_ref(b);
    if (cursor->node[level]) vkl_mdblock_release(t->log, cursor->node[level]);
    cursor->node[level] = b;
    cursor->count[level] = 0;
    // The node is rebuilt from empty in place.
    lrbtree_node_format(b->page, params(t, level), static_cast<uint32_t>(level), b->addr);
    modified(b);
}

namespace {

struct collected {
    mblk** nodes;
    uint64_t n, cap;
};

int collect_visit(lrbtree*, lrbtree_path*, int, mblk* node, void* vctx)
{
    auto* c = static_cast<collected*>(vctx);
    // The array was sized from the header's counter, so more nodes than that means the counter and
    // the tree disagree.
    if (c->n >= c->cap) return -EIO;
    vkl_mblk_ref(node);
    c->nodes[c->n++] = node;
    return 0;
}

// Rebuilds node as the parent of k children from one level down, with separators taken from their
// first keys. k must not exceed the index fan-out.
void fill_index(lrbtree* t, mblk* node, mblk** items, uint32_t k, int level)
{
    const lrbtree_node_params* p = &t->index_params;
    lrbtree_node_format(node->page, p, static_cast<uint32_t>(level), node->addr);
    // The ring starts at slot 0 here, and the count is written directly since all k entries follow
    // at once.
    uint16_t zero = 0;
    std::memcpy(pg(node) + 6, &zero, 2);
    uint16_t c16 = static_cast<uint16_t>(k);
    std::memcpy(pg(node) + 4, &c16, 2);
    for (uint32_t i = 0; i < k; i++) {
        // This reference belongs to the new link. The caller's holding reference is separate and
        // is released once the whole level has been linked.
        vkl_mblk_ref(items[i]);
        lrbtree_entry e{first_key(t, items[i], level - 1), reinterpret_cast<uintptr_t>(items[i]), 0};
        lrbtree_entry_write(node->page, p, i, &e);
    }
    modified(node);
}

}  // namespace

// Merges the leaves first and then builds full index levels until one node is left. All nodes are
// collected before anything changes, so a failure up to that point leaves the tree as it was.
// After the old root has been let go, a failure to build a new one puts the tree into its error
// state.
int lrbtree_compact(lrbtree* t)
{
    if (t->depth < 1) return 0;
    if (t->error) return t->error;
    if (!usable(t)) return -EINVAL;
    const uint32_t leaf_target = t->leaf_params.fanout * 100 / 100;
    const uint32_t index_target = t->index_params.fanout * 100 / 100;
    kvkl_print("%s: Compacting tree to %d%% full blocks (%d leaf and %d index entries per block)\n", KVKL_LOG_INFO,
               card(t), 100, static_cast<int>(leaf_target), static_cast<int>(index_target));
    const uint64_t nleaves = lrbtree_counter(t, LRBTREE_HDR_LEAF_NODES);
    const uint64_t nindex = lrbtree_counter(t, LRBTREE_HDR_INDEX_NODES);
    collected leaves{static_cast<mblk**>(kvkl_malloc((nleaves + 1) * sizeof(mblk*), KVKL_TAG_KOBJ)), 0, nleaves};
    collected olds[LRBTREE_LEVELS] = {};
    int rc = leaves.nodes ? 0 : -ENOMEM;
    for (int L = 1; rc == 0 && L <= t->depth; L++) {
        // The count of all index nodes is an upper bound for any one level.
        olds[L].cap = nindex;
        olds[L].nodes = static_cast<mblk**>(kvkl_malloc((nindex + 1) * sizeof(mblk*), KVKL_TAG_KOBJ));
        if (!olds[L].nodes) rc = -ENOMEM;
    }
    // The leaves arrive in key order, and the merge below depends on that.
    if (rc == 0) rc = lrbtree_walk_level(t, 1u, collect_visit, &leaves);
    for (int L = 1; rc == 0 && L <= t->depth; L++) rc = lrbtree_walk_level(t, 1u << L, collect_visit, &olds[L]);
    if (rc == 0 && leaves.n == 0) {
        kvkl_print("%s: failed to get first leaf\n", KVKL_LOG_ERROR, card(t));
        rc = -ENOENT;
    }
    if (rc) {
        for (uint64_t i = 0; i < leaves.n; i++) vkl_mblk_unref(leaves.nodes[i]);
        for (auto& o : olds) {
            for (uint64_t i = 0; i < o.n; i++) vkl_mblk_unref(o.nodes[i]);
            kvkl_free(o.nodes);
        }
        kvkl_free(leaves.nodes);
        return rc;
    }
    // The old index levels go; every node is held by the collections meanwhile.
    for (int L = 1; L <= t->depth; L++)
        for (uint64_t i = 0; i < olds[L].n; i++) drop_child_links(t, olds[L].nodes[i]);
    vkl_mblk_unref(t->root);
    t->root = nullptr;

    // Leaves, left to right.
    const lrbtree_node_params* lp = &t->leaf_params;
    uint64_t kept = 0;
    // D is the leaf being filled and X the next one to its right. Leaves that are finished move to
    // the front of the same array.
    mblk* D = leaves.nodes[0];
    for (uint64_t x = 1; x < leaves.n; x++) {
        mblk* X = leaves.nodes[x];
        uint32_t d = count(D), xc = count(X);
        if (d < leaf_target && d + xc <= leaf_target) {
            // The smaller side is copied into the fuller one. With a target of 400, D = 100 and X
            // = 250, D's entries go in front of X's, and X carries on as D with 350. Key order
            // holds either way.
            if (d < xc) {
                lrbtree_move_right(lp, D->page, X->page, d);
                std::swap(D, X);  // the fuller X is the destination from now on
            } else {
                lrbtree_move_left(lp, D->page, X->page, xc);
            }
            modified(D);
            lrbtree_counter_add(t, LRBTREE_HDR_LEAF_NODES, -1);
            lrbtree_counter_add(t, LRBTREE_HDR_LEAF_FREES, 1);
            vkl_mdblock_release(t->log, X);
            continue;
        }
        // The two do not fit in one leaf, so X keeps at least one entry. With a target of 400, D =
        // 300 and X = 200, 100 entries move over and X goes on with 100.
        if (d < leaf_target) lrbtree_move_left(lp, D->page, X->page, leaf_target - d);
        modified(D);
        modified(X);
        // At most x leaves have been finished at this point, so the write does not reach an entry
        // that is still to be read.
        leaves.nodes[kept++] = D;
        D = X;
    }
    leaves.nodes[kept++] = D;

    // Index levels, bottom-up, rebuilt full in the blocks of the old ones.
    mblk** items = leaves.nodes;
    uint64_t k = kept;
    uint64_t index_nodes = 0, index_entries = 0;
    lrbtree_compact_cursor cursor{};
    uint64_t used[LRBTREE_LEVELS] = {};
    int level = 1;
    for (; level <= LRBTREE_MAX_DEPTH; level++) {
        // The division rounds down and the extra two slots cover the remainder: 1000 children at
        // 300 per node need 4 nodes and get 5 slots.
        mblk** built = static_cast<mblk**>(kvkl_malloc((k / index_target + 2) * sizeof(mblk*), KVKL_TAG_KOBJ));
        uint64_t made = 0;
        bool ok = built != nullptr;
        for (uint64_t at = 0; ok && at < k; at += index_target) {
            // The last node takes what is left, so 1000 children at 300 per node become 300, 300,
            // 300 and 100.
            uint32_t c = static_cast<uint32_t>(k - at < index_target ? k - at : index_target);
            mblk* node = nullptr;
            // Blocks of the old nodes on the same level are used first; new ones are allocated
            // only after these have run out.
            if (used[level] < olds[level].n) {
                lrbtree_path old_path{};
                path_clear(&old_path);
                old_path.level[level].node = olds[level].nodes[used[level]++];
                lrbtree_cursor_borrow(t, &cursor, &old_path, level);
                node = cursor.node[level];
                // The cursor drops its own reference at the next borrow, so the node needs one
                // that lasts until its parent is built. A newly allocated node brings that
                // reference with it.
                vkl_mblk_ref(node);
            } else {
                node = lrbtree_alloc_index(t, static_cast<uint32_t>(level));
                if (!node) {
                    ok = false;
                    break;
                }
            }
            fill_index(t, node, items + at, c, level);
            built[made++] = node;
            index_nodes++;
            index_entries += c;
        }
        // The level below is linked now: its holding references go.
        for (uint64_t i = 0; i < k; i++) vkl_mdblock_release(t->log, items[i]);
        if (items != leaves.nodes) kvkl_free(items);
        items = nullptr;
        k = 0;
        // The level below has already been released, so the tree can't be put back together. The
        // root stays null, and the test after the cleanup records the error.
        if (!ok || made == 0) {
            for (uint64_t i = 0; built && i < made; i++) vkl_mdblock_release(t->log, built[i]);
            kvkl_free(built);
            rc = -ENOMEM;
            break;
        }
        // A level with one node is the root, and level is then the new depth. Even a single leaf
        // gets an index node above it.
        if (made == 1) {
            t->root = built[0];
            kvkl_free(built);
            break;
        }
        items = built;
        k = made;
    }
    for (auto& c : cursor.node)
        if (c) vkl_mdblock_release(t->log, c);
    kvkl_free(leaves.nodes);
    uint64_t freed_index = 0;
    for (int L = 1; L < LRBTREE_LEVELS; L++) {
        // Old nodes whose blocks were not used again count as freed.
        freed_index += olds[L].n - used[L];
        // This reference was taken by the collection. Reused blocks live on through their new link
        // or as the root.
        for (uint64_t i = 0; i < olds[L].n; i++) vkl_mdblock_release(t->log, olds[L].nodes[i]);
        kvkl_free(olds[L].nodes);
    }
    lrbtree_counter_add(t, LRBTREE_HDR_INDEX_FREES, static_cast<int64_t>(freed_index));
    if (!t->root) {
        set_error(t, -ENOMEM, "tree", __LINE__);
        return -ENOMEM;
    }
    t->depth = level;
    lrbtree_put64(t->hdr, LRBTREE_HDR_ROOT, t->root->addr);
    lrbtree_put32(t->hdr, LRBTREE_HDR_DEPTH, static_cast<uint32_t>(t->depth));
    // The index levels were built anew, so these totals replace the old ones instead of being
    // adjusted.
    lrbtree_put64(t->hdr, LRBTREE_HDR_INDEX_NODES, index_nodes);
    lrbtree_put64(t->hdr, LRBTREE_HDR_INDEX_ENTRIES, index_entries);
    modified(t->header);
    return 0;
}

// ---- bulk append ----------------------------------------------------------------------------------

int lrbtree_leaf_push(lrbtree* t, mblk* leaf, const lrbtree_entry* e)
{
    const lrbtree_node_params* p = &t->leaf_params;
    uint32_t n = count(leaf);
    // These limits come before the write because lrbtree_entry_write would cut a value that is too
    // large without notice.
    if (n >= p->fanout || e->length < 1 || e->length > LRBTREE_MAX_RUN || e->value >= LRBTREE_MAX_POSITION)
        return -EINVAL;
    // Runs have to arrive in key order. A run may start exactly where the last one ended, but not
    // before it.
    if (n && lrbtree_leaf_end(leaf->page, p, n - 1) > e->key) return -EINVAL;
    if (e->key + e->length > (1ull << t->key_bits)) return -EINVAL;
    // The header's entry and sector counters are not raised here; lrbtree_append_node adds them
    // for the finished leaf.
    node_open_gap(leaf, p, n, 1);
    lrbtree_entry_write(leaf->page, p, n, e);
    modified(leaf);
    return 0;
}

// Accepts only the shape lrbtree_layout_new leaves behind: one index node over one empty leaf. The
// path then follows the right edge of the tree, with a reference of its own on each node, and the
// leaf at its level 0 is the first one to fill.
int lrbtree_append_begin(lrbtree* t, lrbtree_path* build)
{
    if (!usable(t) || t->depth != 1 || count(t->root) != 1) return -EINVAL;
    lrbtree_path_release(t, build);
    build->depth = 1;
    build->flags = 0;
    mblk* leaf = child(t->root, &t->index_params, 0);
    if (count(leaf)) return -EINVAL;
    vkl_mblk_ref(t->root);
    vkl_mblk_ref(leaf);
    build->level[1] = {t->root, 0, 0};
    build->level[0] = {leaf, 0, 0};
    return 0;
}

// Links a finished leaf at the right edge, so leaves have to come in key order. Call it once for
// each leaf and after its last push, because the counters and the separator are taken from its
// entries at this moment. The caller's own reference to the leaf is left alone.
int lrbtree_append_node(lrbtree* t, lrbtree_path* build, mblk* leaf, uint32_t limit)
{
    // A limit of at least 2 ensures that a new root, which starts with one entry, has room for the
    // second one that follows at once.
    if (limit < 2 || limit > t->index_params.fanout) return -EINVAL;
    const lrbtree_node_params* ip = &t->index_params;
    const uint64_t K = first_key(t, leaf, 0);
    uint64_t mapped = 0;
    for (uint32_t i = 0; i < count(leaf); i++) {
        lrbtree_entry e;
        lrbtree_entry_read(leaf->page, &t->leaf_params, i, &e);
        mapped += e.length;
    }
    // The first leaf has been linked since the tree was laid out. Only its separator changes, from
    // 0 to its real first key, and no index entry is added to the count.
    if (build->level[0].node == leaf) {
        mblk* n1 = build->level[1].node;
        lrbtree_entry e{K, reinterpret_cast<uintptr_t>(leaf), 0};
        lrbtree_entry_write(n1->page, ip, static_cast<uint32_t>(build->level[1].index), &e);
        modified(n1);
    } else {
        mblk* link = leaf;
        vkl_mblk_ref(leaf);  // the link about to be written
        for (int L = 1;; L++) {
            mblk* n = build->level[L].node;
            uint32_t idx = static_cast<uint32_t>(build->level[L].index);
            // The path stands on the last entry, so idx + 1 is the number of entries in the node.
            // With a limit of 3, the link is added at idx 0 and 1, and at idx 2 the node is full.
            if (idx + 1 < limit) {
                node_open_gap(n, ip, idx + 1, 1);
                lrbtree_entry e{K, reinterpret_cast<uintptr_t>(link), 0};
                lrbtree_entry_write(n->page, ip, idx + 1, &e);
                build->level[L].index = static_cast<int32_t>(idx + 1);
                lrbtree_counter_add(t, LRBTREE_HDR_INDEX_ENTRIES, 1);
                modified(n);
                break;
            }
            // Full: a new node of this level starts with the link.
            if (L == build->depth && L >= LRBTREE_MAX_DEPTH) {
                vkl_mdblock_release(t->log, link);
                kvkl_print("%s: lrbtree cannot grow beyond %d levels\n", KVKL_LOG_ERROR, card(t), LRBTREE_LEVELS);
                return -ENOSPC;
            }
            mblk* fresh = lrbtree_alloc_index(t, static_cast<uint32_t>(L));
            mblk* top = nullptr;
            // A full top node needs both a sibling and a new root. Both are obtained before either
            // is written, so a failed allocation leaves this level unchanged.
            if (fresh && L == build->depth) {
                top = lrbtree_alloc_index(t, static_cast<uint32_t>(L + 1));
                if (!top) {
                    vkl_mdblock_release(t->log, fresh);
                    fresh = nullptr;
                }
            }
            if (!fresh) {
                vkl_mdblock_release(t->log, link);
                return -ENOMEM;
            }
            lrbtree_entry e{K, reinterpret_cast<uintptr_t>(link), 0};
            node_open_gap(fresh, ip, 0, 1);
            lrbtree_entry_write(fresh->page, ip, 0, &e);
            lrbtree_counter_add(t, LRBTREE_HDR_INDEX_ENTRIES, 1);
            // With a limit of 2, the third leaf of a depth 1 tree goes into a new level 1 node.
            // The old root becomes entry 0 of a level 2 root, and the next pass of the loop adds
            // the new node as entry 1.
            if (top) {
                // The tree grows: the old top node becomes entry 0 of a new root.
                lrbtree_entry r{first_key(t, n, L), reinterpret_cast<uintptr_t>(n), 0};
                node_open_gap(top, ip, 0, 1);
                lrbtree_entry_write(top->page, ip, 0, &r);
                lrbtree_counter_add(t, LRBTREE_HDR_INDEX_ENTRIES, 1);
                // The tree's root reference becomes the link; the new root's
                // allocation reference the tree's.
                t->root = top;
                t->depth = L + 1;
                lrbtree_put64(t->hdr, LRBTREE_HDR_ROOT, top->addr);
                lrbtree_put32(t->hdr, LRBTREE_HDR_DEPTH, static_cast<uint32_t>(t->depth));
                build->depth = L + 1;
                vkl_mblk_ref(top);
                build->level[L + 1] = {top, 0, 0};
            }
            // The path now holds the new node (its allocation reference is the
            // link written one level up).
            vkl_mblk_ref(fresh);
            // Only the path's hold on the full node ends; the link from its parent keeps it in the
            // tree.
            vkl_mdblock_release(t->log, n);
            build->level[L] = {fresh, 0, 0};
            // The new node is linked one level up under the same key K, which is its first key as
            // well.
            link = fresh;
        }
        vkl_mblk_ref(leaf);
        vkl_mdblock_release(t->log, build->level[0].node);
        build->level[0] = {leaf, 0, 0};
    }
    lrbtree_counter_add(t, LRBTREE_HDR_LEAF_ENTRIES, count(leaf));
    lrbtree_counter_add(t, LRBTREE_HDR_MAPPED, static_cast<int64_t>(mapped));
    vkl_mblk_set_flags(leaf, VKL_MBLK_LEAF | VKL_MBLK_MODIFIED);
    return 0;
}

// ---- statistics ------------------------------------------------------------------------------------

int lrbtree_stats_text(lrbtree* t, char* buf, uint32_t len)
{
    int n = 0;
    auto add = [&](const char* fmt, auto... a) {
        // snprintf returns the length it wanted to write, so n can pass len: with len = 100, n =
        // 90 and a line of 20, n becomes 110. The test then skips the later lines and keeps len -
        // n from wrapping, and the returned value may exceed the buffer.
        if (static_cast<uint32_t>(n) < len) n += std::snprintf(buf + n, len - n, fmt, a...);
    };
    using ull = unsigned long long;
    // A tree that is not attached has depth -1 and is shown as 0.
    add("depth: %u\n", static_cast<unsigned>(t->depth < 0 ? 0 : t->depth));
    add("bits : %u\n", t->key_bits);
    // The counters live in the header page, so without one the text ends after two lines.
    if (t->hdr) {
        auto c = [&](uint32_t off) { return static_cast<ull>(lrbtree_counter(t, off)); };
        ull leaf_cap = c(LRBTREE_HDR_LEAF_NODES) * t->leaf_params.fanout;
        ull index_cap = c(LRBTREE_HDR_INDEX_NODES) * t->index_params.fanout;
        add("leaf fan out: %d\n", static_cast<int>(t->leaf_params.fanout));
        add("index fan out: %d\n", static_cast<int>(t->index_params.fanout));
        add("leaf allocs: %llu\n", c(LRBTREE_HDR_LEAF_ALLOCS));
        add("index allocs: %llu\n", c(LRBTREE_HDR_INDEX_ALLOCS));
        add("leaf frees: %llu\n", c(LRBTREE_HDR_LEAF_FREES));
        add("index frees: %llu\n", c(LRBTREE_HDR_INDEX_FREES));
        add("leaf nodes: %llu (%llu)\n", c(LRBTREE_HDR_LEAF_NODES), leaf_cap);
        add("index nodes: %llu (%llu)\n", c(LRBTREE_HDR_INDEX_NODES), index_cap);
        add("leaf entries: %llu (%llu%%)\n", c(LRBTREE_HDR_LEAF_ENTRIES),
            leaf_cap ? c(LRBTREE_HDR_LEAF_ENTRIES) * 100 / leaf_cap : 0ull);
        add("index entries: %llu (%llu%%)\n", c(LRBTREE_HDR_INDEX_ENTRIES),
            index_cap ? c(LRBTREE_HDR_INDEX_ENTRIES) * 100 / index_cap : 0ull);
        // Counts 4096 bytes a node and rounds up to whole MiB: 300 nodes are 1228800 bytes and
        // show as 2MiB.
        ull bytes = (c(LRBTREE_HDR_LEAF_NODES) + c(LRBTREE_HDR_INDEX_NODES)) * 4096ull;
        add("total memory usage: %lluMiB\n", (bytes + (1ull << 20) - 1) >> 20);
    }
    return n;
}

namespace {
int stats_show(kinfo_show_ctx* out, void* context)
{
    char buf[1024];
    // A longer text is cut to the buffer but stays terminated, so the returned length can be
    // ignored.
    lrbtree_stats_text(static_cast<lrbtree*>(context), buf, sizeof buf);
    kinfo_printf(out, "%s", buf);
    return 0;
}
}  // namespace

// The tree pointer is kept as the node's context for stats_show, so the tree has to outlive the
// node.
int lrbtree_kinfo_stats(kinfo_node* parent, lrbtree* t)
{
    return kinfo_create_show_node(parent, "stats", nullptr, stats_show, t);
}
