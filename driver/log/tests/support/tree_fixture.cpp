/*
 * Sets up a log with chained erase blocks, lays trees out on it and verifies their pages.
 * check_tree first matches the header against the root, then checker::walk descends recursively,
 * summing nodes, entries and mapped sectors for the comparison with the header's counters. The
 * first failure is kept in err and stops the descent. enumerate_runs lists the same tree through
 * its enumeration, so a test can compare that list with the runs the walk collected.
 */
#include "driver/log/tests/support/tree_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "driver/log/tests/support/log_doubles.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_position.h"

tree_log::tree_log()
{
    g_log_doubles.reset();
    vkl_mblk_pool_init();
    vkl_lrbtree_install_moves();
    t = std::make_unique<test_log>(ch, test_log_params());
    EXPECT_EQ(0, t->init_rc);
    // EBs 0-1 hold the LEB map; EBs 2-11 are a chain of this log.
    t->set_openers("RR0123456789");
    EXPECT_EQ(0, vkl_log_attach_relink(log()));
    for (uint16_t e = log()->head_eb; e != 0xFFFF; e = log()->ebs[e].next) chain.push_back(e);
    EXPECT_EQ(10u, chain.size());
}

tree_log::~tree_log() { t.reset(); }

uint32_t tree_log::chain_eb(uint32_t ordinal) { return chain.at(ordinal); }

uint64_t tree_log::pos(uint32_t ordinal, uint32_t packet)
{
    return vkl_log_position(log()->positions_per_eb, static_cast<uint16_t>(chain_eb(ordinal)), packet);
}

lrbtree* make_tree(vkl_log* log, uint32_t bits, uint32_t leaf_fanout, uint32_t index_fanout, uint64_t header,
                   uint64_t ns_start, uint64_t ns_end)
{
    lrbtree* t = nullptr;
    EXPECT_EQ(0, lrbtree_create(&t, log, bits, ns_start, ns_end));
    if (!t) return nullptr;
    // The fan-outs are set before the layout creates the first nodes. If one of the two is given,
    // the other is passed on as 0.
    if (leaf_fanout || index_fanout) lrbtree_set_fanout(t, leaf_fanout, index_fanout);
    EXPECT_EQ(0, lrbtree_layout_new(t, header));
    return t;
}

namespace {

struct checker {
    lrbtree* t;
    bool refs;
    std::vector<tree_run>* runs;
    std::ostringstream err;
    uint64_t leaves = 0, indexes = 0, leaf_entries = 0, index_entries = 0, mapped = 0;

    bool fail(const std::string& s)
    {
        // An empty stream means no earlier failure, so the first message is kept. The false result
        // lets walk report and return in one statement.
        if (err.tellp() == 0) err << s;
        return false;
    }

    // Checks the subtree of `b` at `level` whose keys lie in [lo, ceiling) (ceiling 0: none).
    bool walk(mblk* b, int level, uint64_t lo, uint64_t ceiling, uint64_t expect_first)
    {
        // The checks below read the node header by offset: byte 1 is the kind, the low half of
        // byte 2 the level, the 16-bit words at 4 and 6 the entry count and ring start, and the
        // 64-bit word at 8 the node's own address.
        const uint8_t* p = static_cast<const uint8_t*>(b->page);
        if (refs && vkl_mblk_refs(b) != 1)
            return fail("node " + std::to_string(b->addr) + " holds " + std::to_string(vkl_mblk_refs(b)) +
                        " references");
        if ((p[2] & 0x0F) != level) return fail("level byte wrong");
        const lrbtree_node_params* np = level ? &t->index_params : &t->leaf_params;
        if (p[1] != np->kind) return fail("kind wrong");
        uint64_t own;
        std::memcpy(&own, p + 8, 8);
        if (own != b->addr) return fail("own address wrong");
        uint16_t n, start;
        std::memcpy(&n, p + 4, 2);
        std::memcpy(&start, p + 6, 2);
        // A full node may hold exactly fanout entries, but the ring start is a slot index and must
        // stay below it.
        if (n > np->fanout || start >= np->fanout) return fail("count or ring start beyond the fan-out");
        // An empty leaf counts as first key 0. Separators rise strictly, so such a leaf passes
        // only on the leftmost path, under a separator of 0.
        uint64_t first = n ? lrbtree_entry_key(b->page, np, 0) : 0;
        if (first != expect_first)
            return fail("separator differs from the child's first key at level " + std::to_string(level));
        if (level == 0) {
            leaves++;
            leaf_entries += n;
            // Starting from lo also holds the first run to the subtree's lower bound. Runs may
            // touch: after 10+5, prev_end is 15, so a run at 15 passes and one at 14 fails.
            uint64_t prev_end = lo;
            for (uint32_t i = 0; i < n; i++) {
                lrbtree_entry e;
                lrbtree_entry_read(b->page, np, i, &e);
                if (e.key < prev_end) return fail("runs overlap or out of order at key " + std::to_string(e.key));
                prev_end = e.key + e.length;
                if (ceiling && prev_end > ceiling) return fail("run beyond its ceiling");
                mapped += e.length;
                if (runs) runs->push_back({e.key, e.value, e.length});
            }
            return true;
        }
        indexes++;
        index_entries += n;
        if (n == 0) return fail("empty index node");
        for (uint32_t i = 0; i < n; i++) {
            lrbtree_entry e;
            lrbtree_entry_read(b->page, np, i, &e);
            // A child's ceiling is the next separator, and the last child inherits this node's.
            // Keys 0, 100 and 200 under ceiling 300 give [0, 100), [100, 200) and [200, 300).
            uint64_t next = i + 1 < n ? lrbtree_entry_key(b->page, np, i + 1) : ceiling;
            if (i + 1 < n && next <= e.key) return fail("index keys out of order");
            // The value is an mblk pointer only when its low bit is clear, so this test must come
            // before the cast.
            if (e.value & 1) return fail("child not swizzled in");
            if (!walk(reinterpret_cast<mblk*>(e.value), level - 1, i ? e.key : lo, next, e.key)) return false;
        }
        return true;
    }
};

}  // namespace

std::string check_tree(lrbtree* t, std::vector<tree_run>* runs, bool refs)
{
    if (runs) runs->clear();
    if (t->depth < 1 || t->depth > LRBTREE_MAX_DEPTH) return "depth " + std::to_string(t->depth) + " out of range";
    checker c{t, refs, runs, {}};
    if (refs && vkl_mblk_refs(t->header) != 1) return "header holds extra references";
    uint8_t* h = static_cast<uint8_t*>(t->hdr);
    if (lrbtree_get32(h, LRBTREE_HDR_DEPTH) != static_cast<uint32_t>(t->depth)) return "header depth differs";
    if (lrbtree_get64(h, LRBTREE_HDR_ROOT) != t->root->addr) return "header root differs";
    if (lrbtree_node_level(t->root->page) != static_cast<uint32_t>(t->depth)) return "root level differs from depth";
    // The root has no parent separator, so its own first key is passed as the expected one. The
    // depth check above guarantees an index node here, which is why index_params fit; ceiling 0
    // leaves the right edge open.
    c.walk(t->root, t->depth, 0, 0,
           lrbtree_node_count(t->root->page) ? lrbtree_entry_key(t->root->page, &t->index_params, 0) : 0);
    // walk's result is read from err. The totals are compared only after a complete walk, because
    // a stopped one leaves them partial.
    if (c.err.tellp()) return c.err.str();
    struct {
        uint32_t off;
        uint64_t want;
        const char* name;
    } counters[] = {{LRBTREE_HDR_LEAF_NODES, c.leaves, "leaf nodes"},
                    {LRBTREE_HDR_INDEX_NODES, c.indexes, "index nodes"},
                    {LRBTREE_HDR_LEAF_ENTRIES, c.leaf_entries, "leaf entries"},
                    {LRBTREE_HDR_INDEX_ENTRIES, c.index_entries, "index entries"},
                    {LRBTREE_HDR_MAPPED, c.mapped, "mapped sectors"}};
    for (auto& k : counters)
        if (lrbtree_counter(t, k.off) != k.want)
            return std::string("counter ") + k.name + " is " + std::to_string(lrbtree_counter(t, k.off)) +
                   ", the tree holds " + std::to_string(k.want);
    // The lifetime counters must balance: nodes allocated less nodes freed are the nodes the walk
    // found.
    uint64_t allocs = lrbtree_counter(t, LRBTREE_HDR_LEAF_ALLOCS) - lrbtree_counter(t, LRBTREE_HDR_LEAF_FREES);
    if (allocs != c.leaves) return "leaf allocs - frees differ from the leaves";
    allocs = lrbtree_counter(t, LRBTREE_HDR_INDEX_ALLOCS) - lrbtree_counter(t, LRBTREE_HDR_INDEX_FREES);
    if (allocs != c.indexes) return "index allocs - frees differ from the index nodes";
    return "";
}

std::vector<tree_run> enumerate_runs(lrbtree* t)
{
    std::vector<tree_run> out;
    vkl_mdtree_range_callbacks cb{};
    // The lambda captures nothing, so that it converts to a plain function pointer; the output
    // vector travels in ctx.
    cb.on_data_range = [](lrbtree_range* r, void* ctx, uint64_t pos, lrbtree_entry_rec*) {
        static_cast<std::vector<tree_run>*>(ctx)->push_back({r->first, pos, static_cast<uint32_t>(r->length)});
        return 0;
    };
    cb.on_empty_range = [](lrbtree_range*, void*) { return 0; };
    lrbtree_range r{0, 1ull << t->key_bits};
    int rc = lrbtree_enumerate(t, &r, &cb, &out, 0);
    EXPECT_EQ(0, rc);
    return out;
}

int record_invalidation(lrbtree*, void* ctx, uint64_t first, uint64_t pos, uint32_t len, void*)
{
    auto* inv = static_cast<invalidations*>(ctx);
    inv->runs.push_back({first, pos, len});
    // The call number is compared before it is incremented, so fail_at 0 fails the first call and
    // the default of -1 matches none. The run is recorded even when the call fails.
    return inv->calls++ == inv->fail_at ? -EIO : 0;
}

void PrintTo(const tree_run& r, std::ostream* os)
{
    *os << "[" << r.key << "+" << r.length << " @" << r.position << "]";
}
