// Tree life cycle: layout of a new tree, attach from pages loaded into the
// block cache (every page checked before it is used, children swizzled into
// references), save for a checkpoint (swizzled out), level walks, destroy.
#include <cerrno>
#include <cstring>

#include "driver/log/lrbtree.h"
#include "driver/log/lrbtree_internal.h"
#include "driver/log/vkl_log.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"

using namespace lrbt;

// Creates, attaches, saves and destroys a tree, whose index nodes hold either saved block
// addresses or references to cached blocks. lrbtree_walk_level visits the chosen levels from the
// root down, each left to right, and stops when the visitor returns nonzero. Attach relies on that
// order: attach_visit checks a node and turns its children into references, which the walk of the
// next level then follows. Save and destroy convert back from the lowest index level upwards,
// since a converted node no longer leads to its children. A failed attach uses the same conversion
// to undo its work.
int lrbtree_walk_level(lrbtree* t, uint32_t mask, lrbtree_visit_fn visit, void* ctx)
{
    if (t->depth < 1 || !t->root) return -EINVAL;
    for (int L = t->depth; L >= 0; L--) {
        if (!(mask & (1u << L))) continue;
        lrbtree_path path{};
        path_clear(&path);
        path.depth = t->depth;
        vkl_mblk_ref(t->root);
        path.level[t->depth] = {t->root, 0, 0};
        for (int k = t->depth - 1; k >= L; k--) {
            mblk* parent = path.level[k + 1].node;
            const lrbtree_node_params* pp = params(t, k + 1);
            mblk* c = child(parent, pp, 0);
            // The ceiling is the first key right of the node's subtree, and 0 means there is no
            // limit. Under separators 0, 100 and 200 the first child gets 100; an only child takes
            // over its parent's ceiling.
            uint64_t ceiling = count(parent) > 1 ? lrbtree_entry_key(parent->page, pp, 1) : path.level[k + 1].ceiling;
            vkl_mblk_ref(c);
            path.level[k] = {c, 0, ceiling};
        }
        int rc = 0;
        for (;;) {
            rc = visit(t, &path, L, path.level[L].node, ctx);
            // Running out of nodes on the level is the normal end, so the result of
            // lrbtree_path_next does not reach rc.
            if (rc || lrbtree_path_next(t, &path, L) != 0) break;
        }
        lrbtree_path_release(t, &path);
        // A positive value is handed on as it is, which lets swizzle_out tell a requested stop
        // from an error.
        if (rc) return rc;
    }
    return 0;
}

// ---- save ---------------------------------------------------------------------------------

namespace {

struct save_ctx {
    int64_t limit;  // nodes to convert on this level; -1 all
};

int save_visit(lrbtree* t, lrbtree_path*, int level, mblk* node, void* vctx)
{
    auto* c = static_cast<save_ctx*>(vctx);
    // The limit is tested before it is lowered: with 2, two nodes are converted and the third
    // visit returns 1. A negative limit is not counted down.
    if (c && c->limit >= 0 && c->limit-- == 0) return 1;
    if (level == 0) return 0;
    vkl_mblk_pin(node);
    const lrbtree_node_params* p = params(t, level);
    // A null child becomes 1, the saved form of address 0, so that no null reference is left when
    // the links are dropped.
    for (uint32_t i = 0; i < count(node); i++)
        if (lrbtree_index_child(node->page, p, i) == 0) lrbtree_index_set_child(node->page, p, i, 1);
    drop_child_links(t, node);
    vkl_mblk_set_flags(node, VKL_MBLK_MODIFIED);
    vkl_mblk_unpin(node);
    return 0;
}

// Swizzles out levels [from, depth] bottom-up, converting at most `first_limit`
// nodes of level `from`.
int swizzle_out(lrbtree* t, int from, int64_t first_limit)
{
    // Reaching a level means following the references in the levels above it, so those have to be
    // converted last. Leaves have no children, and a start of 0 is raised to 1.
    for (int L = from < 1 ? 1 : from; L <= t->depth; L++) {
        // The limit applies to the starting level only. When attach failed among the leaves, from
        // is 0, no level matches it, and all index levels are converted in full.
        save_ctx c{L == from ? first_limit : -1};
        int rc = lrbtree_walk_level(t, 1u << L, save_visit, &c);
        if (rc < 0) return rc;
    }
    return 0;
}

// Gives back the tree's own references to root and header. hdr points into the header's page, so
// it has to go along with it.
void drop_refs(lrbtree* t)
{
    if (t->root) vkl_mblk_unref(t->root);
    if (t->header) vkl_mblk_unref(t->header);
    t->root = t->header = nullptr;
    t->hdr = nullptr;
    t->depth = -1;
}

}  // namespace

// Turns the references into block addresses and completes the header for a checkpoint. Afterwards
// the child words are no longer pointers, and lrbtree_attach is the way back to a tree in use. A
// second call returns 0 without touching the pages.
int lrbtree_save(lrbtree* t)
{
    if (t->saved) return 0;
    if (!usable(t)) return -EINVAL;
    int rc = swizzle_out(t, 1, -1);
    if (rc) {
        set_error(t, rc, "tree", __LINE__);
        return rc;
    }
    lrbtree_put32(t->hdr, LRBTREE_HDR_DEPTH, static_cast<uint32_t>(t->depth));
    uint8_t* h = static_cast<uint8_t*>(t->hdr);
    // header_check compares these bytes, the depth and the key width when the tree is attached.
    h[0] = LRBTREE_HEADER_TAG;
    h[2] = LRBTREE_HEADER_LEVEL;
    lrbtree_put32(t->hdr, LRBTREE_HDR_KEY_BITS, t->key_bits);
    vkl_mblk_set_flags(t->header, VKL_MBLK_MODIFIED);
    t->saved = 1;
    return 0;
}

// Accepts null. The links are converted while the root reference is still held, since the walk
// starts there; a failure of that step is ignored because the tree goes away in either case.
void lrbtree_destroy(lrbtree* t)
{
    if (!t) return;
    // Links are given back so that the pages can be purged once the tree is gone.
    if (usable(t)) swizzle_out(t, 1, -1);
    drop_refs(t);
    kvkl_free(t);
}

// ---- attach -----------------------------------------------------------------------------------

namespace {

// Totals gathered during the walk, compared with the header's counters at the end. failed_level is
// the level now being walked, so after a failure it names the level where the undo has to begin.
struct attach_ctx {
    int failed_level;
    int64_t done_on_level;  // nodes fully converted on the level being walked
    uint64_t nodes[2];  // leaves, index nodes
    uint64_t entries[2];
    uint64_t mapped;
};

int attach_fail(const char* why, uint64_t addr)
{
    kvkl_print("Unable to attach: bad metadata node %llu (%s)\n", KVKL_LOG_ERROR, static_cast<unsigned long long>(addr),
               why);
    return -EIO;
}

// Checks one node against the tree, its parent's separator and its ceiling, then replaces its
// child addresses with references. A node that fails is left in saved form and is not counted in
// done_on_level.
int attach_visit(lrbtree* t, lrbtree_path* path, int level, mblk* node, void* vctx)
{
    auto* a = static_cast<attach_ctx*>(vctx);
    if (a->failed_level != level) {
        a->failed_level = level;
        a->done_on_level = 0;
    }
    const lrbtree_node_params* p = params(t, level);
    const char* why = nullptr;
    vkl_mblk_pin(node);
    uint64_t mapped = 0;
    int rc = 0;
    // A leaf the load checked as loaded (of the tree's kind and fan-out) is
    // not read again; any other node is checked here.
    const uint32_t checked = node->leaf_checked;
    // The note serves once, because the page may change as soon as the tree is in use.
    node->leaf_checked = 0;
    if (level == 0 && checked && static_cast<const uint8_t*>(node->page)[1] == p->kind &&
        p->fanout == lrbtree_full_fanout(p->entry_size))
        mapped = checked - 1;
    else
        rc = lrbtree_node_check(node->page, p, static_cast<uint32_t>(level), node->addr, t->ns_start, t->ns_end, &why,
                                &mapped);
    const uint32_t n = count(node);
    if (rc == 0 && level == 0 && n) {
        // The end is exclusive: with 32-bit keys a run starting 8 sectors before 2^32 may be 8
        // long, but not 9.
        if (lrbtree_leaf_end(node->page, p, n - 1) > (1ull << t->key_bits)) rc = -EIO, why = "run beyond the key space";
    }
    // An empty leaf is accepted only as the single leaf of a tree of depth 1, the state
    // lrbtree_layout_new produces.
    if (rc == 0 && level == 0 && n == 0 && (t->depth != 1 || count(t->root) != 1))
        rc = -EIO, why = "empty leaf in a tree with more";
    if (rc == 0 && level < t->depth) {
        // The parent's separator is this node's first key, and the node ends
        // below the next separator.
        mblk* parent = path->level[level + 1].node;
        uint64_t sep =
            lrbtree_entry_key(parent->page, params(t, level + 1), static_cast<uint32_t>(path->level[level + 1].index));
        uint64_t ceiling = path->level[level].ceiling;
        // For an empty leaf first_key gives 0, so its separator has to be 0 too.
        if (sep != first_key(t, node, level)) rc = -EIO, why = "separator differs from the first key";
        if (rc == 0 && n && ceiling) {
            // Both forms give an exclusive end, so one comparison serves leaves and index nodes.
            // Under a ceiling of 200, a last index key of 199 passes and 200 does not.
            uint64_t last =
                level == 0 ? lrbtree_leaf_end(node->page, p, n - 1) : lrbtree_entry_key(node->page, p, n - 1) + 1;
            if (last > ceiling) rc = -EIO, why = "keys beyond the next separator";
        }
    }
    if (rc) {
        vkl_mblk_unpin(node);
        return attach_fail(why, node->addr);
    }
    if (level == 0) {
        a->mapped += mapped;
        vkl_mblk_set_flags(node, VKL_MBLK_LEAF);
    } else {
        for (uint32_t i = 0; i < n; i++) {
            uint64_t addr = lrbtree_index_child(node->page, p, i) >> 1;
            mblk* c = nullptr;
            // The reference taken by this lookup becomes the link from node to child. It has to be
            // the only one: a second would mean that the block is already held elsewhere.
            rc = vkl_mdblock_get(&c, t->log, addr, VKL_MDBLOCK_LOOKUP);
            if (rc) {
                kvkl_print("Unable to attach: Could not find metadata block\n", KVKL_LOG_ERROR);
            } else if (vkl_mblk_refs(c) != 1) {
                // Already linked: the child points back up the tree or is shared.
                vkl_mblk_unref(c);
                rc = attach_fail("child linked twice or pointing back up the tree", node->addr);
            }
            if (rc) {
                // Only the children before i have been turned into references, and these go back
                // to addresses.
                drop_child_links(t, node);  // this node is left as it was read
                vkl_mblk_unpin(node);
                return rc;
            }
            lrbtree_index_set_child(node->page, p, i, reinterpret_cast<uintptr_t>(c));
        }
        vkl_mblk_set_flags(node, VKL_MBLK_MODIFIED);
    }
    a->nodes[level ? 1 : 0]++;
    a->entries[level ? 1 : 0] += n;
    a->done_on_level++;
    vkl_mblk_unpin(node);
    return 0;
}

// Tests the fields that must agree with the tree object before the root is looked up. A root
// address of 0 passes, because lrbtree_attach reports that case as -ENOENT.
int header_check(lrbtree* t, const uint8_t* h, const char** why)
{
    for (uint32_t off = 0; off < 8; off++) {
        uint8_t want = off == 0 ? LRBTREE_HEADER_TAG : off == 2 ? LRBTREE_HEADER_LEVEL : 0;
        if (h[off] != want) return *why = "not a tree header", -EIO;
    }
    uint32_t depth = lrbtree_get32(h, LRBTREE_HDR_DEPTH);
    // The depth is at least 1 because the root is an index node even above a single leaf.
    if (depth < 1 || depth > static_cast<uint32_t>(LRBTREE_MAX_DEPTH)) return *why = "depth out of range", -EIO;
    if (lrbtree_get32(h, LRBTREE_HDR_KEY_BITS) != t->key_bits) return *why = "key width differs", -EIO;
    if (lrbtree_get64(h, LRBTREE_HDR_NS_START) != t->ns_start || lrbtree_get64(h, LRBTREE_HDR_NS_END) != t->ns_end)
        return *why = "namespace differs", -EIO;
    uint64_t root = lrbtree_get64(h, LRBTREE_HDR_ROOT);
    if (root && (root <= t->ns_start || root >= t->ns_end)) return *why = "root outside the namespace", -EIO;
    return 0;
}

}  // namespace

int lrbtree_attach(lrbtree* t, uint64_t header_addr)
{
    if (t->saved) {
        // A failed checkpoint: the saved tree is attached again from its pages.
        drop_refs(t);
        t->saved = 0;
    } else if (t->header) {
        // A tree that is in use is refused: its pages hold references, not the addresses that
        // attach expects to find.
        return -EINVAL;
    }
    mblk* hb = nullptr;
    int rc = vkl_mdblock_get(&hb, t->log, header_addr, VKL_MDBLOCK_LOOKUP);
    if (rc) {
        kvkl_print("Unable to attach: (%d)\n", KVKL_LOG_ERROR, rc);
        return rc;
    }
    const char* why = nullptr;
    rc = header_check(t, static_cast<const uint8_t*>(hb->page), &why);
    if (rc) {
        kvkl_print("Unable to attach: bad tree header %llu (%s)\n", KVKL_LOG_ERROR,
                   static_cast<unsigned long long>(header_addr), why);
        kvkl_print("Unable to attach: (%d)\n", KVKL_LOG_ERROR, rc);
        vkl_mblk_unref(hb);
        return rc;
    }
    // From here the tree owns the header reference, so later failures give it back through
    // drop_refs.
    t->header = hb;
    t->hdr = hb->page;
    uint64_t root_addr = lrbtree_get64(hb->page, LRBTREE_HDR_ROOT);
    if (!root_addr) {
        kvkl_print("Unable to attach: (%d)\n", KVKL_LOG_ERROR, -ENOENT);
        drop_refs(t);
        return -ENOENT;
    }
    mblk* root = nullptr;
    rc = vkl_mdblock_get(&root, t->log, root_addr, VKL_MDBLOCK_LOOKUP);
    if (rc) {
        kvkl_print("Unable to attach: could not find root metadata node (%d)\n", KVKL_LOG_ERROR, rc);
        drop_refs(t);
        return rc;
    }
    if (vkl_mblk_refs(root) != 1) {
        // The root is not yet stored in the tree, so drop_refs would miss this reference.
        vkl_mblk_unref(root);
        drop_refs(t);
        return attach_fail("root linked twice", root_addr);
    }
    t->root = root;
    t->depth = static_cast<int32_t>(lrbtree_get32(hb->page, LRBTREE_HDR_DEPTH));
    attach_ctx a{};
    a.failed_level = -1;
    rc = lrbtree_walk_level(t, ~0u, attach_visit, &a);
    if (rc == 0) {
        const uint8_t* h = static_cast<const uint8_t*>(t->hdr);
        // Each node may be in order while the set is not the one that was saved; the totals show
        // that.
        if (lrbtree_get64(h, LRBTREE_HDR_LEAF_NODES) != a.nodes[0] ||
            lrbtree_get64(h, LRBTREE_HDR_INDEX_NODES) != a.nodes[1] ||
            lrbtree_get64(h, LRBTREE_HDR_LEAF_ENTRIES) != a.entries[0] ||
            lrbtree_get64(h, LRBTREE_HDR_INDEX_ENTRIES) != a.entries[1] ||
            lrbtree_get64(h, LRBTREE_HDR_MAPPED) != a.mapped) {
            kvkl_print("Unable to attach: tree header counters disagree with its nodes\n", KVKL_LOG_ERROR);
            rc = -EIO;
            a.failed_level = -1;  // everything was converted
        }
    }
    // Example: at depth 3 the third node of level 2 fails. Two nodes of level 2 and all of level 3
    // hold references by then, so exactly those are converted back and level 1 is not touched.
    if (rc) {
        kvkl_print("Unable to attach: (%d)\n", KVKL_LOG_ERROR, rc);
        // Give back every reference taken: the pages stay as they were read.
        if (a.failed_level >= 0)
            swizzle_out(t, a.failed_level, a.done_on_level);
        else
            swizzle_out(t, 1, -1);
        drop_refs(t);
        return rc;
    }
    return 0;
}

// ---- a new tree ---------------------------------------------------------------------------------

int lrbtree_layout_new(lrbtree* t, uint64_t header_addr)
{
    if (t->header) return -EINVAL;
    mblk* hb = nullptr;
    int rc = vkl_mdblock_get(&hb, t->log, header_addr, VKL_MDBLOCK_CREATE_NEW);
    if (rc) {
        set_error(t, rc, "tree", __LINE__);
        return rc;
    }
    uint8_t* h = static_cast<uint8_t*>(hb->page);
    std::memset(h, 0, LRBTREE_HDR_USED);
    h[0] = LRBTREE_HEADER_TAG;
    h[2] = LRBTREE_HEADER_LEVEL;
    lrbtree_put32(h, LRBTREE_HDR_DEPTH, 1);
    lrbtree_put32(h, LRBTREE_HDR_KEY_BITS, t->key_bits);
    // The first address handed out lies above ns_start, because the node checks refuse ns_start
    // itself.
    lrbtree_put64(h, LRBTREE_HDR_CURSOR, t->ns_start + 1);
    lrbtree_put64(h, LRBTREE_HDR_NS_START, t->ns_start);
    lrbtree_put64(h, LRBTREE_HDR_NS_END, t->ns_end);
    t->header = hb;
    t->hdr = h;
    mblk* root = lrbtree_alloc_index(t, 1);
    mblk* leaf = root ? lrbtree_alloc_leaf(t) : nullptr;
    if (!root || !leaf) {
        if (root) vkl_mdblock_release(t->log, root);
        // The header pointers are cleared before the block is released, so the tree does not keep
        // a page it no longer holds.
        t->header = nullptr;
        t->hdr = nullptr;
        vkl_mdblock_release(t->log, hb);
        set_error(t, -ENOMEM, "tree", __LINE__);
        return -ENOMEM;
    }
    // The first separator is 0, the value first_key gives for the still empty leaf, and attach
    // requires the two to be equal.
    lrbtree_entry e{0, reinterpret_cast<uintptr_t>(leaf), 0};
    node_open_gap(root, &t->index_params, 0, 1);
    lrbtree_entry_write(root->page, &t->index_params, 0, &e);
    lrbtree_put64(h, LRBTREE_HDR_ROOT, root->addr);
    lrbtree_put64(h, LRBTREE_HDR_INDEX_ENTRIES, 1);
    vkl_mblk_set_flags(root, VKL_MBLK_MODIFIED);
    vkl_mblk_set_flags(hb, VKL_MBLK_MODIFIED);
    // The new pages are in their in-memory form already: the root's reference
    // and the leaf's link are the ones allocation took.
    t->root = root;
    t->depth = 1;
    return 0;
}
