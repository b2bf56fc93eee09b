// In-flight range tree against a brute-force model of the ranges in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstddef>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "driver/log/vkl_log.h"
#include "driver/log/vkl_range_tree.h"

namespace {

// The tree links the nodes by address and does not own them. Erased nodes stay allocated in nodes
// until the fixture goes, so tests may still read their fields. The tree is destroyed before the
// nodes are freed.
struct tree_fixture {
    vkl_range_tree tree;
    tree_fixture() { vkl_range_tree_init(&tree); }
    ~tree_fixture() { vkl_range_tree_destroy(&tree); }

    vkl_range_node* add(uint64_t start, uint64_t length)
    {
        // Held by pointer, since growing a vector of plain nodes would move them while the tree
        // points at them.
        nodes.push_back(std::make_unique<vkl_range_node>());
        vkl_range_node* n = nodes.back().get();
        vkl_range_node_init(n, start, length);
        vkl_range_tree_insert(&tree, n);
        return n;
    }
    std::vector<std::unique_ptr<vkl_range_node>> nodes;
};

vkl_range_node* host_of(vkl_range_link* l)
{
    // Steps back from the link embedded in a node to the node itself.
    return reinterpret_cast<vkl_range_node*>(reinterpret_cast<char*>(l) - offsetof(vkl_range_node, same_start));
}

// Walks the tree checking every invariant; returns the black height.
int check_subtree(const vkl_range_node* n, const vkl_range_node* parent, uint64_t lo, uint64_t hi, size_t* count)
{
    // An empty subtree counts as one black level, so a black leaf has height 2 and a red leaf 1.
    if (!n) return 1;
    EXPECT_EQ(parent, n->parent);
    EXPECT_TRUE(n->colour == VKL_RANGE_RED || n->colour == VKL_RANGE_BLACK);
    // The start must lie in [lo, hi). The bounds shrink on the way down, which checks the order
    // against all ancestors and not just the parent.
    EXPECT_GE(n->start, lo);
    EXPECT_LT(n->start, hi);
    if (n->colour == VKL_RANGE_RED) {
        EXPECT_FALSE(n->left && n->left->colour == VKL_RANGE_RED);
        EXPECT_FALSE(n->right && n->right->colour == VKL_RANGE_RED);
    }
    uint64_t end = n->start + n->length;
    size_t attached = 0;
    // The list is a ring with the host's own link as its head. Attached nodes share the host's
    // start and are not linked as children.
    for (vkl_range_link* l = n->same_start.next; l != &n->same_start; l = l->next) {
        const vkl_range_node* a = host_of(l);
        EXPECT_EQ(VKL_RANGE_ATTACHED, a->colour);
        EXPECT_EQ(n, a->parent);
        EXPECT_EQ(n->start, a->start);
        end = std::max(end, a->start + a->length);
        attached++;
    }
    // A host's end is the furthest end in its group, not just its own: 1000+8 with 1000+32
    // attached gives 1032.
    EXPECT_EQ(end, n->end);
    *count += 1 + attached;
    int lh = check_subtree(n->left, n, lo, n->start, count);
    // Beginning at n->start + 1 forbids a second tree node with the same start; such a node has to
    // be attached instead.
    int rh = check_subtree(n->right, n, n->start + 1, hi, count);
    EXPECT_EQ(lh, rh);
    // max_end covers the whole subtree, so a stale value after a rotation or an erase is caught
    // here.
    uint64_t m = std::max({n->end, n->left ? n->left->max_end : 0, n->right ? n->right->max_end : 0});
    EXPECT_EQ(m, n->max_end);
    return lh + (n->colour == VKL_RANGE_BLACK ? 1 : 0);
}

void check_tree(const vkl_range_tree* t, size_t expected_nodes)
{
    if (t->root) {
        EXPECT_EQ(VKL_RANGE_BLACK, t->root->colour);
        EXPECT_EQ(nullptr, t->root->parent);
    }
    size_t count = 0;
    check_subtree(t->root, nullptr, 0, UINT64_MAX, &count);
    // Attached nodes are counted too, so a node lost from a ring is noticed as well as one lost
    // from the tree.
    EXPECT_EQ(expected_nodes, count);
}

TEST(RangeTree, ExamplesFromTheWritePath)
{
    tree_fixture f;
    uint64_t off = 99;
    EXPECT_EQ(0u, vkl_range_tree_lookup(&f.tree, 0, 100, &off));

    f.add(90, 5);
    f.add(105, 15);
    // The query is [100, 110). The range [90, 95) ends before it and [105, 120) enters at offset
    // 5, so 5 units are covered.
    EXPECT_EQ(5u, vkl_range_tree_overlap(&f.tree, 100, 10, &off));
    EXPECT_EQ(5u, off);

    f.add(50, 150);
    // Only [50, 200) reaches [60, 70), and it covers all of it from offset 0.
    EXPECT_EQ(10u, vkl_range_tree_lookup(&f.tree, 60, 10, &off));
    EXPECT_EQ(0u, off);
    check_tree(&f.tree, 3);
}

TEST(RangeTree, SameStartNodesAttachAndDetach)
{
    tree_fixture f;
    vkl_range_node* shorter = f.add(1000, 8);
    vkl_range_node* longer = f.add(1000, 32);
    EXPECT_EQ(VKL_RANGE_ATTACHED, longer->colour);
    EXPECT_EQ(shorter, longer->parent);
    uint64_t off = 99;
    // Just past the shorter end the longer range is still found.
    EXPECT_EQ(4u, vkl_range_tree_lookup(&f.tree, 1010, 4, &off));
    EXPECT_EQ(0u, off);
    vkl_range_tree_erase(&f.tree, longer);
    // Without the longer range the group's end must shrink from 1032 to 1008, or the lookup below
    // would still report a hit.
    EXPECT_EQ(1008u, shorter->end);
    EXPECT_EQ(0u, vkl_range_tree_lookup(&f.tree, 1010, 4, &off));
    check_tree(&f.tree, 1);
}

TEST(RangeTree, RemovingAHostPromotesItsAttachedNode)
{
    tree_fixture f;
    for (uint64_t s : {100, 200, 300, 400, 500}) f.add(s, 10);
    vkl_range_node* host = f.nodes[1].get();  // start 200
    vkl_range_node* extra = f.add(200, 50);
    // Saved before the erase, because the promoted node must take over exactly this place. Nothing
    // is rebalanced, since the shape of the tree does not change.
    int32_t colour = host->colour;
    vkl_range_node* left = host->left;
    vkl_range_node* right = host->right;
    vkl_range_node* parent = host->parent;
    vkl_range_tree_erase(&f.tree, host);
    EXPECT_EQ(colour, extra->colour);
    EXPECT_EQ(left, extra->left);
    EXPECT_EQ(right, extra->right);
    EXPECT_EQ(parent, extra->parent);
    EXPECT_EQ(250u, extra->end);
    check_tree(&f.tree, 5);
}

// Ranges in flight, kept naively.
struct model {
    // Maps a start to the length and the node. The node pointer tells apart ranges with equal
    // start and length.
    std::multimap<uint64_t, std::pair<uint64_t, const vkl_range_node*>> by_start;

    // Every answer the tree may give: one per start group that overlaps.
    std::vector<std::pair<uint64_t, uint64_t>> answers(uint64_t q, uint64_t n) const
    {
        std::map<uint64_t, uint64_t> group_end;
        for (auto& [s, v] : by_start) group_end[s] = std::max(group_end[s], s + v.first);
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (auto& [s, e] : group_end) {
            // Both intervals are half open, so ranges that merely touch do not count as
            // overlapping.
            bool hit = (q > s && q < e) || (q <= s && q + n > s);
            if (!hit) continue;
            uint64_t off = q >= s ? 0 : s - q;
            uint64_t cov = q >= s ? e - q : e - s;
            // Cuts the coverage at the end of the query. For query 100+10 and the range [105,
            // 120), off is 5 and cov 15, which becomes 10 - 5 = 5.
            if (off + cov >= n) cov = n - off;
            out.emplace_back(cov, off);
        }
        return out;
    }
};

TEST(RangeTree, RandomOperationsMatchABruteForceModel)
{
    // The fixed seed makes a failing step number repeatable.
    std::mt19937_64 rng(20261213);
    tree_fixture f;
    model m;
    std::vector<vkl_range_node*> live;
    const int kSteps = 10000;
    for (int step = 0; step < kSteps; step++) {
        unsigned op = rng() % 10;
        // About half the steps insert, three in ten erase and two in ten query; with nothing in
        // flight the step inserts in any case.
        if (op < 5 || live.empty()) {
            // Starts on a coarse grid so that equal starts happen often.
            uint64_t start = (rng() % 400) * 8;
            uint64_t length = 1 + rng() % 64;
            vkl_range_node* n = f.add(start, length);
            live.push_back(n);
            m.by_start.emplace(start, std::make_pair(length, n));
        } else if (op < 8) {
            size_t i = rng() % live.size();
            vkl_range_node* n = live[i];
            vkl_range_tree_erase(&f.tree, n);
            // Fills the gap with the last element, as the order of live does not matter.
            live[i] = live.back();
            live.pop_back();
            // Several ranges may share the start, so the search goes on until the node itself
            // matches.
            for (auto it = m.by_start.find(n->start); it != m.by_start.end(); ++it)
                if (it->second.second == n) {
                    m.by_start.erase(it);
                    break;
                }
        } else {
            uint64_t q = rng() % 3300, n = 1 + rng() % 100;
            uint64_t off = 0;
            uint64_t cov = vkl_range_tree_lookup(&f.tree, q, n, &off);
            auto want = m.answers(q, n);
            if (want.empty()) {
                ASSERT_EQ(0u, cov) << "step " << step << " query " << q << "+" << n;
            } else {
                // When several groups overlap the query, the tree may report any one of them, so
                // the result only has to be among the model's answers.
                ASSERT_NE(want.end(), std::find(want.begin(), want.end(), std::make_pair(cov, off)))
                    << "step " << step << " query " << q << "+" << n << " got " << cov << "@" << off;
            }
        }
        // The full check visits every node, so it runs only now and then.
        if (step % 97 == 0) {
            check_tree(&f.tree, live.size());
            if (HasFailure()) return;
        }
    }
    // Drain in random order.
    std::shuffle(live.begin(), live.end(), rng);
    for (vkl_range_node* n : live) vkl_range_tree_erase(&f.tree, n);
    EXPECT_EQ(nullptr, f.tree.root);
}

}  // namespace

namespace {

// Writers of several threads enter and leave the tree of one log while a
// reader queries it; at the end the tree is empty and was never torn.
TEST(RangeTree, ConcurrentWritersAndReaders)
{
    vkl_log log{};
    vkl_range_tree_init(&log.inflight);
    constexpr int kThreads = 4, kPerThread = 2000;
    // Sized up front so that no node moves while it is linked. Each writer touches only its own
    // row.
    std::vector<std::vector<vkl_range_node>> nodes(kThreads, std::vector<vkl_range_node>(kPerThread));
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            uint64_t off;
            uint64_t cov = vkl_range_tree_overlap(&log.inflight, 100, 1000, &off);
            if (cov) {
                // Which ranges are in flight at this moment is unknown, but a reported piece must
                // always lie within the 1000 units asked for.
                EXPECT_LE(off + cov, 1000u);
            }
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; t++)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; i++) {
                vkl_range_node* n = &nodes[t][i];
                // Starts are multiples of 4 below 2000 and the length is 8, so neighbours overlap
                // and different threads often use the same start. That exercises attaching and
                // promoting under contention.
                vkl_range_node_init(n, static_cast<uint64_t>((i * 7 + t) % 500) * 4, 8);
                // Insert is called with the tree's lock held by the caller, whereas remove and the
                // overlap query are called without it.
                kvkl_spin_lock(&log.inflight.lock);
                vkl_range_tree_insert(&log.inflight, n);
                kvkl_spin_unlock(&log.inflight.lock);
                // Each writer keeps its last four ranges in flight; at i = 4 it removes node 0.
                // The loop after this one removes the four left over.
                if (i >= 4) vkl_range_tree_remove(&log, &nodes[t][i - 4]);
            }
            for (int i = kPerThread - 4; i < kPerThread; i++) vkl_range_tree_remove(&log, &nodes[t][i]);
        });
    for (auto& w : writers) w.join();
    // Set only after all writers have finished, so the reader keeps querying for as long as the
    // tree changes. It must be joined before the tree is destroyed.
    done = true;
    reader.join();
    EXPECT_EQ(nullptr, log.inflight.root);
    vkl_range_tree_destroy(&log.inflight);
}

}  // namespace
