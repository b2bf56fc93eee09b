// The logical-range B-tree against a plain per-sector model, on a real log
// (positions advance along its erase-block chain) and the real block cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "driver/log/lrbtree.h"
#include "driver/log/tests/support/tree_fixture.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_position.h"
#include "driver/platform/services/kvkl_param.h"
#include "os/kernel/pool.h"

namespace {

using sector_map = std::map<uint64_t, uint64_t>;  // sector -> log position

// Advances each sector separately through the log instead of adding x to the position, because a
// run may cross the end of its erase block and go on in the next one of the chain. A run of 10
// that starts 4 packets before the end of a block has its sector 6 at packet 2 of the next block.
void expand(vkl_log* log, const tree_run& r, sector_map* out)
{
    for (uint32_t x = 0; x < r.length; x++) (*out)[r.key + x] = vkl_log_addr_advance(log, r.position, x);
}

// Flattens runs to single sectors so that two maps can be compared however their runs are cut. The
// base is added to each key because a model may be keyed from a different origin than the tree; r
// is a copy, so the caller's runs keep their keys.
sector_map expand_all(vkl_log* log, const std::vector<tree_run>& runs, uint64_t base = 0)
{
    sector_map m;
    for (tree_run r : runs) {
        r.key += base;
        expand(log, r, &m);
    }
    return m;
}

// ---- randomised differential test -------------------------------------------------------

struct diff_config {
    const char* name;
    uint32_t bits;
    uint32_t leaf_fanout, index_fanout;  // 0: the kind's own
    uint64_t base;  // first key used
    uint64_t span;  // keys used
    uint32_t max_insert;  // longest insert
    int steps;
};

class Differential : public ::testing::TestWithParam<diff_config> {};

// Each step makes one random insert or removal and works out from the model which sectors must
// leave. The result is then checked against four views of the tree: the returned delta, the runs
// given to the invalidation callback, the structure check with its counters, and the sectors
// around the update.
TEST_P(Differential, MatchesIntervalModelAfterEveryStep)
{
    const diff_config cfg = GetParam();
    tree_log tl;
    vkl_log* log = tl.log();
    lrbtree* t = make_tree(log, cfg.bits, cfg.leaf_fanout, cfg.index_fanout);
    ASSERT_NE(nullptr, t);
    invalidations inv;
    t->invalidate = record_invalidation;
    t->invalidate_ctx = &inv;
    const uint32_t ppe = log->packets_per_eb;
    // Positions below are drawn with rnd(ppe - 65), an unsigned subtraction that would wrap for a
    // small block. The largest packet drawn is ppe - 66, so an insert of up to 64 sectors still
    // ends inside its erase block.
    ASSERT_GT(ppe, 130u);

    // The seed depends on the configuration alone, for example 32008 for 32 bits and a leaf
    // fan-out of 8, so a failing step number can be reached again by running the same case.
    std::mt19937_64 rng(cfg.bits * 1000 + cfg.leaf_fanout);
    // The remainder is taken by hand because the output of a standard distribution may differ
    // between libraries. A bound of 0 gives 0 instead of a division by zero.
    auto rnd = [&](uint64_t n) { return n ? rng() % n : 0; };
    sector_map model;
    int64_t mapped = 0;
    int max_depth = 0;
    std::vector<tree_run> runs;
    for (int step = 0; step < cfg.steps; step++) {
        SCOPED_TRACE("step " + std::to_string(step));
        // Of 100 values, 0 to 61 insert, 62 to 84 remove whatever is mapped, and 85 to 99 remove
        // only what is older than a horizon.
        const int kind = static_cast<int>(rnd(100));
        const bool insert = kind < 62;
        // S and the model live in keys that start at cfg.base, while the tree is handed S -
        // cfg.base. Each comparison below has to convert between the two.
        const uint64_t S = cfg.base + rnd(cfg.span);
        // Removals are up to three times as long as inserts, so that one removal can take several
        // runs and whole nodes at once. With max_insert 8, inserts cover 1 to 8 sectors and
        // removals 1 to 24.
        uint64_t len = insert ? 1 + rnd(cfg.max_insert) : 1 + rnd(3 * cfg.max_insert);
        // Keeps each update below span + 64, which the closing loop relies on when it clears keys
        // up to span + 128. It takes effect for removals with max_insert 24, which can be 72 long.
        if (S + len > cfg.base + cfg.span + 64) len = 1;
        // The horizon tells the two kinds of update apart: H stays 0 for an insert, which maps the
        // range even when A is 0, and a removal passes a non-zero H. One insert in ten takes a raw
        // position from 0 to 15, to bring in runs that have no packet behind them.
        uint64_t A = 0, H = 0;
        if (insert) {
            // Runs never straddle an erase block here, so that a horizon decides
            // the same for a whole run as for each of its sectors.
            A = rnd(10) == 0 ? rnd(16) : tl.pos(static_cast<uint32_t>(rnd(10)), static_cast<uint32_t>(rnd(ppe - 65)));
        } else {
            // A horizon of all ones removes everything in the range. The other form ends at the
            // last possible packet of one erase block: with sequence 7 it is 0x7FFFFFF, so packet
            // 5 of that block (0x7000005) goes and packet 0 of sequence 8 (0x8000000) stays.
            H = kind < 85 ? ~0ull : ((log->ebs[tl.chain_eb(static_cast<uint32_t>(rnd(10)))].sequence << 24) | 0xFFFFFF);
        }
        // What must leave the map.
        sector_map leaving;
        // Takes the leaving sectors out of the model while walking it. The iterator must come from
        // erase when a sector goes, since the erased one is no longer valid, and is stepped by
        // hand when the sector is kept.
        for (auto it = model.lower_bound(S); it != model.end() && it->first < S + len;) {
            uint16_t eb;
            uint32_t pk;
            // An insert (H is 0) displaces everything it overlaps. A position that does not split
            // into block and packet counts as older than any horizon; the order of the tests also
            // ensures that eb and pk are set before they are used.
            bool is_older = H == 0 || H == ~0ull ||
                            !vkl_log_position_split(log->positions_per_eb, it->second, &eb, &pk) ||
                            ((log->ebs[eb].sequence << 24) | pk) < H;
            if (is_older) {
                leaving.insert(*it);
                it = model.erase(it);
            } else {
                ++it;
            }
        }
        // The new sectors go in after the old ones were collected, or the insert would be counted
        // among what leaves.
        if (insert)
            for (uint64_t x = 0; x < len; x++) model[S + x] = vkl_log_addr_advance(log, A, x);
        // The recorder keeps adding to its list, so it is emptied before each update to hold the
        // runs of this step alone.
        inv.runs.clear();
        int64_t delta = 0;
        ASSERT_EQ(0, lrbtree_update(t, {S - cfg.base, len}, A, H, &delta, nullptr));
        // An insert of 5 sectors over 3 mapped ones must give 5 - 3 = 2, a removal of those 3
        // gives -3. This has to be worked out before the sectors without a packet are dropped from
        // leaving below, because they count in the delta although no callback names them.
        int64_t want_delta = (insert ? static_cast<int64_t>(len) : 0) - static_cast<int64_t>(leaving.size());
        ASSERT_EQ(want_delta, delta);
        mapped += delta;
        // The callbacks reported exactly the runs that left (runs without a packet excepted).
        sector_map reported;
        // Callback keys carry the tree's key_base, so it is taken off and cfg.base added to get
        // back to the model's keys. The emplace fails on a sector already present, which catches
        // two reports covering the same sector.
        for (const tree_run& r : inv.runs) {
            sector_map one;
            expand(log, r, &one);
            for (auto& [s, p] : one)
                ASSERT_TRUE(reported.emplace(s - t->key_base + cfg.base, p).second) << "sector reported twice";
        }
        // Positions below VKL_LOG_POS_FIRST belong to no packet and are not reported, so they must
        // go from the expected set before the comparison.
        for (auto it = leaving.begin(); it != leaving.end();)
            it = it->second < VKL_LOG_POS_FIRST ? leaving.erase(it) : std::next(it);
        ASSERT_EQ(leaving, reported);
        // Invariants, counters and the mapped total after every step.
        ASSERT_EQ("", check_tree(t, &runs));
        // Three counts of the same thing must agree: the sum of the returned deltas, the size of
        // the model and the counter in the tree's header.
        ASSERT_EQ(static_cast<uint64_t>(mapped), model.size());
        ASSERT_EQ(model.size(), lrbtree_counter(t, LRBTREE_HDR_MAPPED));
        max_depth = std::max(max_depth, t->depth);
        // The neighbourhood of the update, and every 500 steps the whole map.
        sector_map got;
        // Selects the runs that touch the window from S - 64 to S + len + 64. The margin is added
        // on the left instead of subtracted on the right because S can be below 64, where an
        // unsigned subtraction would wrap.
        for (const tree_run& r : runs)
            if (r.key + cfg.base + r.length + 64 >= S && r.key + cfg.base <= S + len + 64) {
                tree_run a = r;
                a.key += cfg.base;
                expand(log, a, &got);
            }
        sector_map want(model.lower_bound(S >= 64 ? S - 64 : 0), model.lower_bound(S + len + 64));
        // The selected runs were expanded whole and may stick out of the window, so their sectors
        // outside it are trimmed to match the bounds used for want.
        for (auto it = got.begin(); it != got.end();)
            it = (it->first + 64 < S || it->first >= S + len + 64) ? got.erase(it) : std::next(it);
        ASSERT_EQ(want, got);
        // Catches damage far from the updated range, which the window above cannot show. It runs
        // at steps 499, 999 and so on, as comparing the whole map at each step would be slow.
        if (step % 500 == 499) {
            ASSERT_EQ(model, expand_all(log, runs, cfg.base));
        }
    }
    // Reads the map through enumeration this time, where the checks in the loop took their runs
    // from check_tree.
    ASSERT_EQ(model, expand_all(log, enumerate_runs(t), cfg.base));
    if (cfg.leaf_fanout) {
        EXPECT_GE(max_depth, 3) << "small nodes should reach a deep tree";
    }
    // Removing everything collapses the tree back to depth 1.
    inv.runs.clear();
    // Clears the keys in pieces of 1000, with each length capped at the end of the key space,
    // since a range beyond it is refused. The structure is checked after each piece, so the tree
    // is seen at its sizes on the way down.
    for (uint64_t s = 0; s < cfg.span + 128; s += 1000) {
        ASSERT_EQ(0,
                  lrbtree_update(t, {s, std::min<uint64_t>(1000, (1ull << cfg.bits) - s)}, 0, ~0ull, nullptr, nullptr));
        ASSERT_EQ("", check_tree(t, nullptr));
    }
    EXPECT_EQ(1, t->depth);
    EXPECT_EQ(0u, lrbtree_counter(t, LRBTREE_HDR_MAPPED));
    // A tree without any mapping still keeps one leaf under its root.
    EXPECT_EQ(1u, lrbtree_counter(t, LRBTREE_HDR_LEAF_NODES));
    lrbtree_destroy(t);
}

// The small cases use fan-outs of 8 and 6 so that a few thousand keys already build several
// levels; the default cases keep the real node sizes and spread over ten times as many keys. The
// name of each case ends up in the test's name.
INSTANTIATE_TEST_SUITE_P(KeyWidthsAndNodeSizes, Differential,
                         ::testing::Values(diff_config{"narrow_small", 32, 8, 6, (1ull << 32) - 2600, 2400, 8, 7000},
                                           diff_config{"wide_small", 48, 8, 6, (1ull << 40) - 1200, 2400, 8, 7000},
                                           diff_config{"narrow_default", 32, 0, 0, 0, 24000, 24, 4000},
                                           diff_config{"wide_default", 48, 0, 0, (1ull << 44) - 12000, 24000, 24,
                                                       4000}),
                         [](const ::testing::TestParamInfo<diff_config>& i) { return std::string(i.param.name); });

// ---- update cases worth a look of their own -----------------------------------------------

struct UpdateTest : ::testing::Test {
    tree_log tl;
    lrbtree* t = nullptr;
    invalidations inv;
    // A test may replace t with a tree of its own, as the overlap table does for each row. It then
    // has to set the callback and its context again, because both belong to the tree and not to
    // the fixture.
    void SetUp() override
    {
        t = make_tree(tl.log(), 32);
        t->invalidate = record_invalidation;
        t->invalidate_ctx = &inv;
    }
    // Destroys whichever tree t holds at the end. This runs before the fixture's members are
    // destroyed, so the log is still there for the tree to release its nodes into.
    void TearDown() override { lrbtree_destroy(t); }
    // Reads the map through check_tree, so each look at the runs also verifies the structure. A
    // failed check is recorded but does not end the test.
    std::vector<tree_run> runs()
    {
        std::vector<tree_run> r;
        EXPECT_EQ("", check_tree(t, &r));
        return r;
    }
};

TEST_F(UpdateTest, OverlapCasesTable)
{
    // The two positions lie in different erase blocks, so a sector still mapped to the old run
    // cannot be mistaken for one of the new run, and a horizon can fall between the blocks.
    const uint64_t a = tl.pos(0, 100), b = tl.pos(1, 5);
    auto adv = [&](uint64_t p, uint64_t n) { return vkl_log_addr_advance(tl.log(), p, n); };
    struct row {
        const char* name;
        // Inserts have horizon 0, removals a non-zero one. In the rows with a real horizon, one
        // less than block 0's first packet keeps the whole run, while the first packet of block 1
        // lies above all of block 0, so removing keys 5 to 34 takes the 25 sectors from 5 to 29.
        uint64_t first, len, pos, horizon;
        // The complete map after the update, in key order. The pieces left of a cut run must keep
        // the positions they had: the tail from key 20 is still at a advanced by 20.
        std::vector<tree_run> after;
        std::vector<tree_run> reported;
        // New sectors minus displaced ones. In the row "head", 20 sectors are inserted from key 20
        // and 10 of them were mapped before, which leaves 10.
        int64_t delta;
    };
    // Each row starts from the single run [0, 30) at a.
    const row rows[] = {
        {"split inside", 10, 10, b, 0, {{0, a, 10}, {10, b, 10}, {20, adv(a, 20), 10}}, {{10, adv(a, 10), 10}}, 0},
        {"head", 20, 20, b, 0, {{0, a, 20}, {20, b, 20}}, {{20, adv(a, 20), 10}}, 10},
        {"tail", 0, 10, b, 0, {{0, b, 10}, {10, adv(a, 10), 20}}, {{0, a, 10}}, 0},
        {"exact", 0, 30, b, 0, {{0, b, 30}}, {{0, a, 30}}, 0},
        {"same end", 10, 20, b, 0, {{0, a, 10}, {10, b, 20}}, {{10, adv(a, 10), 20}}, 0},
        {"covering", 0, 40, b, 0, {{0, b, 40}}, {{0, a, 30}}, 10},
        {"remove inside", 10, 10, 0, ~0ull, {{0, a, 10}, {20, adv(a, 20), 10}}, {{10, adv(a, 10), 10}}, -10},
        {"remove tail part", 0, 12, 0, ~0ull, {{12, adv(a, 12), 18}}, {{0, a, 12}}, -12},
        {"remove newer kept", 0, 30, 0, (tl.log()->ebs[tl.chain_eb(0)].sequence << 24) - 1, {{0, a, 30}}, {}, 0},
        {"remove older taken",
         5,
         30,
         0,
         (tl.log()->ebs[tl.chain_eb(1)].sequence << 24),
         {{0, a, 5}},
         {{5, adv(a, 5), 25}},
         -25},
        {"gap after", 40, 5, b, 0, {{0, a, 30}, {40, b, 5}}, {}, 5},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        lrbtree_destroy(t);
        // The old tree's pages must be out of the cache before the next tree is made, because the
        // header has a fixed address and laying out a tree where a header exists fails with
        // -EEXIST. The purge also shows that destroying the tree gave back its references.
        ASSERT_EQ(0, vkl_mdcache_purge(tl.log()));
        t = make_tree(tl.log(), 32);
        t->invalidate = record_invalidation;
        t->invalidate_ctx = &inv;
        ASSERT_EQ(0, lrbtree_update(t, {0, 30}, a, 0, nullptr, nullptr));
        inv.runs.clear();
        int64_t delta = 0;
        ASSERT_EQ(0, lrbtree_update(t, {r.first, r.len}, r.pos, r.horizon, &delta, nullptr));
        EXPECT_EQ(r.after, runs());
        EXPECT_EQ(r.reported, inv.runs);
        EXPECT_EQ(r.delta, delta);
    }
}

TEST_F(UpdateTest, RefusedAndEmptyUpdates)
{
    ASSERT_EQ(0, lrbtree_update(t, {0, 10}, tl.pos(0, 0), 0, nullptr, nullptr));
    const std::vector<tree_run> before = runs();
    // An inserted run is limited to 64 sectors, so 65 is the first length refused. The limit is
    // one on inserts; removals elsewhere in these tests are much longer.
    EXPECT_EQ(-EINVAL, lrbtree_update(t, {0, 65}, tl.pos(0, 0), 0, nullptr, nullptr));
    EXPECT_EQ(-EINVAL, lrbtree_update(t, {0, 5}, 0x3FFFFFFFFull, 0, nullptr, nullptr));
    // The range starts 16 keys before the end of the 32-bit key space and is 32 long, so its
    // second half would fall outside.
    EXPECT_EQ(-EINVAL, lrbtree_update(t, {0xFFFFFFF0ull, 32}, tl.pos(0, 0), 0, nullptr, nullptr))
        << "past the key space";
    // An empty range is not an error: it succeeds and leaves the map alone, even though key 3 lies
    // inside a mapped run.
    EXPECT_EQ(0, lrbtree_update(t, {3, 0}, tl.pos(0, 0), 0, nullptr, nullptr));
    EXPECT_EQ(before, runs());
    // Refused arguments are not stored in the tree, so later updates still work. This differs from
    // a failed allocation or callback, whose error stays.
    EXPECT_EQ(0, t->error);
}

// Maps keys 0 to 7 to position 3, which has no packet, and keys 8 to 15 to a real one. Removing
// both must count all 16 sectors in the delta but report just the second run.
TEST_F(UpdateTest, RunsWithoutAPacketLeaveWithoutACallback)
{
    ASSERT_EQ(0, lrbtree_update(t, {0, 8}, 3, 0, nullptr, nullptr));
    ASSERT_EQ(0, lrbtree_update(t, {8, 8}, tl.pos(0, 0), 0, nullptr, nullptr));
    int64_t delta = 0;
    ASSERT_EQ(0, lrbtree_update(t, {0, 16}, 0, ~0ull, &delta, nullptr));
    EXPECT_EQ(-16, delta);
    ASSERT_EQ(1u, inv.runs.size());
    EXPECT_EQ(8u, inv.runs[0].key);
}

TEST_F(UpdateTest, CutsAcrossAnEraseBlockEndAdvanceAlongTheChain)
{
    const uint32_t ppe = tl.log()->packets_per_eb;
    const uint64_t a = tl.pos(3, ppe - 4);  // 4 packets in EB 3, the rest in the next of the chain
    ASSERT_EQ(0, lrbtree_update(t, {100, 10}, a, 0, nullptr, nullptr));
    // Cuts two sectors past the block end. Keys 100 to 103 are the last 4 packets of block 3, and
    // 104 and 105 are packets 0 and 1 of block 4, so the rest must start at key 106 on packet 2.
    // The removed part is still reported as one run.
    ASSERT_EQ(0, lrbtree_update(t, {100, 6}, 0, ~0ull, nullptr, nullptr));
    EXPECT_EQ((std::vector<tree_run>{{106, tl.pos(4, 2), 4}}), runs());
    EXPECT_EQ((std::vector<tree_run>{{100, a, 6}}), inv.runs);
}

TEST_F(UpdateTest, AFailedInvalidationLeavesErrorStateAndReportsMatchTheMap)
{
    // Builds 20 runs of 3 sectors with one free key after each: 0 to 2, 4 to 6 and so on. The gaps
    // keep each run a separate callback.
    for (uint64_t k = 0; k < 20; k++)
        ASSERT_EQ(0, lrbtree_update(t, {k * 4, 3}, tl.pos(1, k * 3), 0, nullptr, nullptr));
    sector_map before = expand_all(tl.log(), runs());
    // The count starts at zero, so the third callback fails. The removal covers 15 runs; the first
    // three leave the map and the other 12 must still be there afterwards.
    inv.fail_at = 2;
    EXPECT_EQ(-EIO, lrbtree_update(t, {0, 60}, 0, ~0ull, nullptr, nullptr));
    EXPECT_EQ(-EIO, t->error);
    EXPECT_EQ(-EIO, lrbtree_update(t, {200, 1}, tl.pos(0, 0), 0, nullptr, nullptr)) << "the stored error, nothing done";
    // Every run reported (the failing one too) left the map; nothing else did.
    sector_map now = expand_all(tl.log(), runs());
    // Takes the reported runs out of the old picture. The run whose callback failed is among them,
    // so a caller must treat a reported run as gone even when its callback returned an error.
    for (const tree_run& r : inv.runs)
        for (uint32_t x = 0; x < r.length; x++) before.erase(r.key + x);
    EXPECT_EQ(before, now);
    EXPECT_EQ(3u, inv.runs.size());
}

// ---- allocation failure -----------------------------------------------------------------

struct alloc_case {
    const char* name;
    bool insert;  // insert into a gap; else remove the middle of a run (its tail is inserted)
};

class AllocationFailure : public ::testing::TestWithParam<alloc_case> {};

// Repeats the same update on a fresh log and tree, allowing one more cache block each time, until
// it succeeds. Each pass before that makes a different allocation the failing one, so each must
// leave the tree as it was.
TEST_P(AllocationFailure, EachAllocationOfAnUpdateFailsCleanly)
{
    const alloc_case c = GetParam();
    // Emptying the pool first gives a baseline that can be compared after each pass, when the pool
    // is emptied again and a block not given back would show up in the count.
    vkl_mblk_pool_destroy();
    const uint64_t blocks_before = talvex::kern::pool_blocks_out();
    // 288 full leaves of 8 under full index nodes of 6: one more entry in the
    // middle splits every level and grows the root.
    bool succeeded = false;
    for (int limit_extra = 0; !succeeded && limit_extra < 10; limit_extra++) {
        SCOPED_TRACE("allocations allowed: " + std::to_string(limit_extra));
        {
            tree_log tl;
            lrbtree* t = make_tree(tl.log(), 32, 8, 6);
            invalidations inv;
            t->invalidate = record_invalidation;
            t->invalidate_ctx = &inv;
            for (uint64_t k = 0; k < 288; k++)
                ASSERT_EQ(0,
                          lrbtree_update(t, {k * 4, 3}, tl.pos(static_cast<uint32_t>(k % 10), 7), 0, nullptr, nullptr));
            // Compaction packs the 288 runs into 288 / 8 = 36 full leaves, 36 / 6 = 6 full index
            // nodes and one full root. There is no free slot on the path, so the next entry has to
            // split all the way up.
            ASSERT_EQ(0, lrbtree_compact(t));
            ASSERT_EQ("", check_tree(t, nullptr));
            const int depth = t->depth;
            std::vector<tree_run> before;
            ASSERT_EQ("", check_tree(t, &before));
            const uint32_t blocks = vkl_mdcache_blocks(tl.log());
            // Caps the cache at the blocks it holds now plus the extra ones, so the update gets
            // exactly limit_extra new blocks.
            kvkl_param_MAX_MD_BLOCKS_PER_DEVICE = static_cast<int32_t>(blocks) + limit_extra;
            inv.runs.clear();
            // Run 144 covers keys 576 to 578. Key 579 is the gap behind it, so the insert adds one
            // entry; removing key 577 cuts the run into 576 and 578, which also needs one entry
            // more than before.
            int rc = c.insert ? lrbtree_update(t, {579, 1}, tl.pos(0, 50), 0, nullptr, nullptr)
                              : lrbtree_update(t, {577, 1}, 0, ~0ull, nullptr, nullptr);
            // The parameter is global, so it goes back to 0 before an assertion can leave the
            // function and carry the cap over to the next tree or test.
            kvkl_param_MAX_MD_BLOCKS_PER_DEVICE = 0;
            std::vector<tree_run> after;
            ASSERT_EQ("", check_tree(t, &after)) << "the structure stays sound";
            if (rc == 0) {
                succeeded = true;
                EXPECT_GT(t->depth, depth) << "the update needed every level";
                // The tree is 2 deep here, so the update needs 4 blocks: a new leaf, a new index
                // node, the second half of the old root and the new root above them.
                EXPECT_EQ(depth + 2, limit_extra) << "one node per level and a new root";
            } else {
                EXPECT_EQ(-ENOMEM, rc);
                EXPECT_EQ(-ENOMEM, t->error);
                EXPECT_EQ(before, after) << "a failed insertion changes nothing";
                EXPECT_TRUE(inv.runs.empty()) << "and reports nothing";
                // The first failure is kept in the tree, so even an update that has nothing to do
                // with the full nodes is now turned away, and the log itself goes into its
                // unrecoverable state.
                EXPECT_EQ(-ENOMEM, lrbtree_update(t, {9000, 1}, tl.pos(0, 1), 0, nullptr, nullptr));
                EXPECT_EQ(static_cast<uint32_t>(VKL_LOG_UNRECOVERABLE_ERROR), kvkl_state_get(&tl.log()->state));
            }
            lrbtree_destroy(t);
            // The purge returns 0 when no block is still referenced, which shows that the failed
            // split gave back the nodes it had already obtained.
            EXPECT_EQ(0, vkl_mdcache_purge(tl.log())) << "no block stays referenced";
            EXPECT_EQ(0u, vkl_mdcache_blocks(tl.log()));
        }
        vkl_mblk_pool_destroy();
        EXPECT_EQ(blocks_before, talvex::kern::pool_blocks_out()) << talvex::kern::pool_leak_report();
    }
    EXPECT_TRUE(succeeded);
}

INSTANTIATE_TEST_SUITE_P(Updates, AllocationFailure,
                         ::testing::Values(alloc_case{"insert", true}, alloc_case{"split_remove", false}),
                         [](const ::testing::TestParamInfo<alloc_case>& i) { return std::string(i.param.name); });

// ---- depth limit ------------------------------------------------------------------------------

TEST(DepthLimit, ASixthLevelIsRefusedAndNothingChanges)
{
    tree_log tl;
    lrbtree* t = make_tree(tl.log(), 32, 4, 4);
    int rc = 0;
    uint64_t k = 0;
    // Writes one sector at each even key, so no run touches the next and each insert adds an
    // entry. With 4 entries per node the tree gets deep quickly; the bound of 100000 ends the loop
    // if the refusal does not come.
    for (; k < 100000 && rc == 0; k++) rc = lrbtree_update(t, {k * 2, 1}, tl.pos(0, 1), 0, nullptr, nullptr);
    EXPECT_EQ(-ENOSPC, rc);
    EXPECT_EQ(LRBTREE_MAX_DEPTH, t->depth);
    std::vector<tree_run> runs;
    ASSERT_EQ("", check_tree(t, &runs));
    // The loop raises k once more after the refused insert. If the insert with k = n is refused, k
    // ends as n + 1 and the tree holds the n runs before it.
    EXPECT_EQ(k - 1, runs.size()) << "the refused run is not in the tree, every earlier one is";
    // Reaching the depth limit is not stored as an error, so the tree stays usable, in contrast to
    // running out of memory.
    EXPECT_EQ(0, t->error);
    // Removals still work and the tree shrinks again.
    ASSERT_EQ(0, lrbtree_update(t, {0, k * 2}, 0, ~0ull, nullptr, nullptr));
    ASSERT_EQ("", check_tree(t, &runs));
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(1, t->depth);
    lrbtree_destroy(t);
}

// ---- save and attach ---------------------------------------------------------------------------

struct page_copy {
    uint64_t addr;
    std::vector<uint8_t> bytes;
};

// Copies the 4096 bytes of each cached block together with its address, so the pages survive
// destroying the tree and purging the cache. The copies play the part of the flash; the vector
// reaches the callback through ctx because the lambda cannot capture.
std::vector<page_copy> copy_pages(vkl_log* log)
{
    std::vector<page_copy> out;
    vkl_mdcache_for_each(
        log,
        [](mblk* b, void* ctx) {
            auto* v = static_cast<std::vector<page_copy>*>(ctx);
            const uint8_t* p = static_cast<const uint8_t*>(b->page);
            v->push_back({b->addr, std::vector<uint8_t>(p, p + 4096)});
        },
        &out);
    return out;
}

// `noted`: each page's leaf check noted as a checkpoint's load notes it,
// for the attach to take.
void load_pages(vkl_log* log, const std::vector<page_copy>& pages, bool noted = false)
{
    for (const page_copy& pc : pages) {
        mblk* b = nullptr;
        // Each page gets a new block at the address it was saved from, since the links in the
        // pages name their children by address. A failed assertion leaves just this helper, not
        // the calling test.
        ASSERT_EQ(0, vkl_mdblock_get(&b, log, pc.addr, VKL_MDBLOCK_CREATE_NEW));
        std::memcpy(b->page, pc.bytes.data(), 4096);
        if (noted) lrbtree_note_leaf_check(b);
        // Drops the reference taken by the get, so that later references are those of the attached
        // tree and a purge can empty the cache.
        vkl_mblk_unref(b);
    }
}

// Inserts n runs of 1 to 16 sectors at random keys, and after each fifth one removes a range of 1
// to 40. Overlaps are wanted: they leave cut runs and unevenly filled nodes. The caller's seed
// keeps each tree repeatable.
void fill_random(tree_log& tl, lrbtree* t, int n, uint64_t span, uint32_t seed)
{
    std::mt19937 rng(seed);
    for (int i = 0; i < n; i++) {
        uint64_t s = rng() % span;
        ASSERT_EQ(0, lrbtree_update(t, {s, 1 + rng() % 16}, tl.pos(rng() % 10, rng() % 200), 0, nullptr, nullptr));
        if (i % 5 == 4) {
            ASSERT_EQ(0, lrbtree_update(t, {rng() % span, 1 + rng() % 40}, 0, ~0ull, nullptr, nullptr));
        }
    }
}

struct save_case {
    uint32_t bits, leaf_fanout, index_fanout;
};

class SaveAttach : public ::testing::TestWithParam<save_case> {};

TEST_P(SaveAttach, SavedPagesAttachToTheSameMap)
{
    const save_case c = GetParam();
    tree_log tl;
    lrbtree* t = make_tree(tl.log(), c.bits, c.leaf_fanout, c.index_fanout);
    fill_random(tl, t, 3000, 20000, c.bits + c.leaf_fanout);
    std::vector<tree_run> before;
    ASSERT_EQ("", check_tree(t, &before));
    const int depth = t->depth;
    // In a live tree, index nodes hold pointers to their children. Saving rewrites them as
    // addresses, so the tree cannot be searched or changed until an attach turns them back, and
    // the calls below are refused.
    ASSERT_EQ(0, lrbtree_save(t));
    // Saved: no lookups, every child in its saved form, the header stamped.
    lrbtree_range r{0, 10};
    vkl_mdtree_range_callbacks cb{};
    EXPECT_EQ(-EINVAL, lrbtree_enumerate(t, &r, &cb, nullptr, 0));
    EXPECT_EQ(-EINVAL, lrbtree_update(t, {0, 1}, tl.pos(0, 0), 0, nullptr, nullptr));
    lrbtree_path path{};
    EXPECT_EQ(-EINVAL, lrbtree_path_search(t, &path, 0));
    const std::vector<page_copy> pages = copy_pages(tl.log());
    for (const page_copy& pc : pages) {
        if (pc.bytes[2] == LRBTREE_HEADER_LEVEL) {
            EXPECT_EQ(LRBTREE_HEADER_TAG, pc.bytes[0]);
            EXPECT_EQ(c.bits, lrbtree_get32(pc.bytes.data(), LRBTREE_HDR_KEY_BITS));
            continue;
        }
        // The low four bits of byte 2 hold the node's level. Level 0 is a leaf, which has no
        // children to check.
        if ((pc.bytes[2] & 0x0F) == 0) continue;
        const lrbtree_node_params* p = &t->index_params;
        // The low bit tells the two forms of a child apart: an address is stored as (address << 1)
        // | 1, while a pointer to a block has that bit clear.
        for (uint32_t i = 0; i < lrbtree_node_count(pc.bytes.data()); i++)
            ASSERT_EQ(1u, lrbtree_index_child(pc.bytes.data(), p, i) & 1) << "child still a pointer";
    }
    // A failed checkpoint attaches the same tree again.
    ASSERT_EQ(0, lrbtree_attach(t, LRBTREE_HEADER_BASE));
    std::vector<tree_run> again;
    ASSERT_EQ("", check_tree(t, &again));
    EXPECT_EQ(before, again);
    // A clean detach: pages to "flash", everything dropped, then a new attach.
    ASSERT_EQ(0, lrbtree_save(t));
    const std::vector<page_copy> saved = copy_pages(tl.log());
    lrbtree_destroy(t);
    ASSERT_EQ(0, vkl_mdcache_purge(tl.log()));
    ASSERT_EQ(0u, vkl_mdcache_blocks(tl.log()));
    // Read as a checkpoint's load reads them (the leaves checked as they
    // come, which the attach then takes when the tree's kind and fan-out are
    // the page's own) and as plain pages: the same map either way.
    for (const bool noted : {true, false}) {
        SCOPED_TRACE(noted ? "leaf checks noted by the load" : "plain pages");
        // The first pass starts with everything already dropped. The second finds the tree that
        // the first one attached, so it has to save, destroy and purge it before the same saved
        // pages can be loaded again.
        if (!noted) {
            ASSERT_EQ(0, lrbtree_save(t));
            lrbtree_destroy(t);
            ASSERT_EQ(0, vkl_mdcache_purge(tl.log()));
        }
        load_pages(tl.log(), saved, noted);
        // Counts the cached blocks that carry a leaf check note. It should find some after a noted
        // load and none once the attach is done.
        auto notes = [&tl] {
            uint64_t n = 0;
            vkl_mdcache_for_each(
                tl.log(), [](mblk* b, void* ctx) { *static_cast<uint64_t*>(ctx) += b->leaf_checked != 0; }, &n);
            return n;
        };
        if (noted) {
            EXPECT_GT(notes(), 0u) << "no leaf checked as loaded";
        }
        ASSERT_EQ(0, lrbtree_create(&t, tl.log(), c.bits, k_ns_start, k_ns_end));
        // The fan-outs must be set before the attach, which checks the nodes against them. They
        // are set on the tree object here and have to match those the pages were built with.
        lrbtree_set_fanout(t, c.leaf_fanout, c.index_fanout);
        ASSERT_EQ(0, lrbtree_attach(t, LRBTREE_HEADER_BASE));
        EXPECT_EQ(0u, notes()) << "the attach leaves no note behind";
        EXPECT_EQ(depth, t->depth);
        std::vector<tree_run> attached;
        ASSERT_EQ("", check_tree(t, &attached));
        EXPECT_EQ(before, attached);
        EXPECT_EQ(before, enumerate_runs(t));
    }
    // And it keeps working.
    fill_random(tl, t, 300, 20000, 99);
    ASSERT_EQ("", check_tree(t, nullptr));
    lrbtree_destroy(t);
}

INSTANTIATE_TEST_SUITE_P(Trees, SaveAttach,
                         ::testing::Values(save_case{32, 0, 0}, save_case{48, 0, 0}, save_case{32, 8, 6},
                                           save_case{48, 8, 6}));

// The smallest tree is a root with a single entry that leads to one empty leaf, which is why depth
// and all three node and entry counters start at 1.
TEST(SaveAttach, ANewTreeSavesOnlyItsRootAndAttachesAgain)
{
    tree_log tl;
    lrbtree* t = make_tree(tl.log(), 32);
    EXPECT_EQ(1, t->depth);
    EXPECT_EQ(1u, lrbtree_counter(t, LRBTREE_HDR_LEAF_NODES));
    EXPECT_EQ(1u, lrbtree_counter(t, LRBTREE_HDR_INDEX_NODES));
    EXPECT_EQ(1u, lrbtree_counter(t, LRBTREE_HDR_INDEX_ENTRIES));
    EXPECT_EQ(k_ns_start + 3, lrbtree_counter(t, LRBTREE_HDR_CURSOR));
    ASSERT_EQ(0, lrbtree_save(t));
    ASSERT_EQ(0, lrbtree_attach(t, LRBTREE_HEADER_BASE));
    ASSERT_EQ("", check_tree(t, nullptr));
    EXPECT_TRUE(enumerate_runs(t).empty());
    // A header that already exists cannot be laid out again.
    lrbtree* t2 = nullptr;
    // Creating a second tree object over the same log is fine; the refusal comes when it tries to
    // lay out a header at an address in use. That error is kept in t2, and the first tree is not
    // touched.
    ASSERT_EQ(0, lrbtree_create(&t2, tl.log(), 32, k_ns_start, k_ns_end));
    EXPECT_EQ(-EEXIST, lrbtree_layout_new(t2, LRBTREE_HEADER_BASE));
    EXPECT_EQ(-EEXIST, t2->error);
    lrbtree_destroy(t2);
    lrbtree_destroy(t);
}

// ---- damaged pages at attach -------------------------------------------------------------------

struct damage {
    const char* name;
    // Changes the saved pages; the header is pages[h], the root pages[r], a
    // level-1 node pages[n1], a leaf pages[leaf].
    void (*apply)(std::vector<page_copy>& pages, size_t h, size_t r, size_t n1, size_t leaf, const lrbtree* t);
    // The result the attach must give: -ENOENT when a link leads to a page that is not there, -EIO
    // when a page is there but its content is wrong.
    int want;
};

// Writes a raw field of a node, past the accessors. The cases use it on offset 4, the entry count,
// and offset 6, the ring start, with values far above the fan-out of 8 that the attaching tree
// uses.
void put16(std::vector<uint8_t>& b, uint32_t off, uint16_t v) { std::memcpy(&b[off], &v, 2); }
// v is the stored word, not an address. A case that wants a well-formed link passes (address << 1)
// | 1; a value such as 0x1000, with its low bit clear, reads as a pointer and must be refused
// without being followed.
void set_child(std::vector<uint8_t>& b, const lrbtree* t, uint32_t i, uint64_t v)
{
    lrbtree_index_set_child(b.data(), &t->index_params, i, v);
}

// Each entry damages one thing in otherwise sound pages, so an attach that accepts them lacks
// exactly that check. The lambdas capture nothing and so convert to the plain function pointer in
// the struct.
const damage k_damages[] = {
    {"count beyond fan-out", [](auto& p, size_t, size_t, size_t, size_t l, auto) { put16(p[l].bytes, 4, 454); }, -EIO},
    {"ring start beyond fan-out", [](auto& p, size_t, size_t, size_t, size_t l, auto) { put16(p[l].bytes, 6, 453); },
     -EIO},
    {"wrong kind", [](auto& p, size_t, size_t, size_t, size_t l, auto) { p[l].bytes[1] = LRBTREE_KIND_LEAF48; }, -EIO},
    {"wrong level", [](auto& p, size_t, size_t, size_t n1, size_t, auto) { p[n1].bytes[2] = 2; }, -EIO},
    {"reserved byte", [](auto& p, size_t, size_t, size_t, size_t l, auto) { p[l].bytes[3] = 1; }, -EIO},
    {"own address", [](auto& p, size_t, size_t, size_t, size_t l, auto) { p[l].bytes[8] ^= 1; }, -EIO},
    {"keys out of order",
     [](auto& p, size_t, size_t, size_t, size_t l, auto t) {
         lrbtree_entry e;
         lrbtree_entry_read(p[l].bytes.data(), &t->leaf_params, 1, &e);
         // Gives entry 1 the lowest key there is, so it no longer lies above entry 0. The chosen
         // leaf holds at least two entries for this reason.
         e.key = 0;
         lrbtree_entry_write(p[l].bytes.data(), &t->leaf_params, 1, &e);
     },
     -EIO},
    {"runs overlap",
     [](auto& p, size_t, size_t, size_t, size_t l, auto t) {
         lrbtree_entry e;
         lrbtree_entry_read(p[l].bytes.data(), &t->leaf_params, 0, &e);
         // Stretches the first run to the longest length allowed, so the length is valid in itself
         // and the fault is that the run reaches into the next one.
         e.length = 64;
         lrbtree_entry_write(p[l].bytes.data(), &t->leaf_params, 0, &e);
     },
     -EIO},
    {"child points back up to the root",
     [](auto& p, size_t, size_t r, size_t n1, size_t, auto t) { set_child(p[n1].bytes, t, 1, (p[r].addr << 1) | 1); },
     -EIO},
    {"child linked twice",
     [](auto& p, size_t, size_t, size_t n1, size_t, auto t) {
         // The second slot gets the child of the first. The link is well formed and leads to a
         // sound leaf, so the fault shows only in relation to the rest of the tree.
         set_child(p[n1].bytes, t, 1, lrbtree_index_child(p[n1].bytes.data(), &t->index_params, 0));
     },
     -EIO},
    {"child outside the namespace",
     [](auto& p, size_t, size_t, size_t n1, size_t, auto t) { set_child(p[n1].bytes, t, 0, (k_ns_end << 1) | 1); },
     -EIO},
    {"child as a pointer",
     [](auto& p, size_t, size_t, size_t n1, size_t, auto t) { set_child(p[n1].bytes, t, 0, 0x1000); }, -EIO},
    {"missing child",
     [](auto& p, size_t, size_t, size_t n1, size_t, auto t) {
         // The last address of the namespace is within bounds but no page was loaded for it. One
         // address further, k_ns_end itself, is already outside, as the case above uses.
         set_child(p[n1].bytes, t, 0, ((k_ns_end - 1) << 1) | 1);
     },
     -ENOENT},
    {"separator differs",
     [](auto& p, size_t, size_t, size_t n1, size_t, auto t) {
         lrbtree_entry e;
         lrbtree_entry_read(p[n1].bytes.data(), &t->index_params, 1, &e);
         // Shifts the key that the parent holds for its second child by one, so parent and child
         // each look sound alone but no longer agree.
         e.key += 1;
         lrbtree_entry_write(p[n1].bytes.data(), &t->index_params, 1, &e);
     },
     -EIO},
    {"node is a header",
     [](auto& p, size_t h, size_t, size_t, size_t l, auto) {
         uint64_t a = p[l].addr;
         p[l].bytes = p[h].bytes;
         p[l].addr = a;
     },
     -EIO},
    {"header depth 5", [](auto& p, size_t h, size_t, size_t, size_t, auto) { lrbtree_put32(p[h].bytes.data(), 8, 5); },
     -EIO},
    {"header key width",
     [](auto& p, size_t h, size_t, size_t, size_t, auto) { lrbtree_put32(p[h].bytes.data(), 12, 48); }, -EIO},
    {"header mapped count",
     [](auto& p, size_t h, size_t, size_t, size_t, auto) {
         // One sector too many in the header: the pages below are sound, so the attach has to add
         // up the leaves itself to notice.
         lrbtree_put64(p[h].bytes.data(), LRBTREE_HDR_MAPPED, lrbtree_get64(p[h].bytes.data(), LRBTREE_HDR_MAPPED) + 1);
     },
     -EIO},
    {"root missing",
     [](auto& p, size_t h, size_t, size_t, size_t, auto) {
         lrbtree_put64(p[h].bytes.data(), LRBTREE_HDR_ROOT, k_ns_end - 2);
     },
     -ENOENT},
    {"header tag", [](auto& p, size_t h, size_t, size_t, size_t, auto) { p[h].bytes[0] = 1; }, -EIO},
};

TEST(AttachCorruption, ADamagedPageFailsTheAttachAndLeavesNothingReferenced)
{
    tree_log tl;
    lrbtree* t = make_tree(tl.log(), 32, 8, 6);
    fill_random(tl, t, 400, 3000, 5);
    ASSERT_GE(t->depth, 2);
    std::vector<tree_run> before;
    ASSERT_EQ("", check_tree(t, &before));
    ASSERT_EQ(0, lrbtree_save(t));
    const std::vector<page_copy> saved = copy_pages(tl.log());
    const uint64_t root_addr = t->root->addr;
    lrbtree_destroy(t);
    // SIZE_MAX marks a page not found yet, which the assertions below turn into a failure before
    // the value can be used as an index.
    size_t h = 0, r = 0, n1 = SIZE_MAX, leaf = SIZE_MAX;
    for (size_t i = 0; i < saved.size(); i++) {
        const auto& b = saved[i].bytes;
        if (saved[i].addr == LRBTREE_HEADER_BASE) h = i;
        if (saved[i].addr == root_addr) r = i;
        if ((b[2] & 0x0F) == 1 && n1 == SIZE_MAX) n1 = i;
        // Pages are identified by their own bytes: the level in byte 2 and the kind in byte 1. At
        // least two entries are needed because several cases edit entry 1; the index node is
        // checked for the same below.
        if ((b[2] & 0x0F) == 0 && b[1] == LRBTREE_KIND_LEAF32 && lrbtree_node_count(b.data()) >= 2 && leaf == SIZE_MAX)
            leaf = i;
    }
    ASSERT_NE(SIZE_MAX, n1);
    ASSERT_NE(SIZE_MAX, leaf);
    ASSERT_GE(lrbtree_node_count(saved[n1].bytes.data()), 2);
    // This tree is created but not attached during the loop. It lends its node parameters to the
    // damage functions, so its fan-outs must be those of the pages; at the end it attaches the
    // undamaged ones.
    lrbtree* proto = nullptr;
    ASSERT_EQ(0, lrbtree_create(&proto, tl.log(), 32, k_ns_start, k_ns_end));
    lrbtree_set_fanout(proto, 8, 6);
    // Each damage is refused from plain pages and from pages whose leaf
    // checks a checkpoint's load noted (this tree's fan-out is not the
    // pages' own: a leaf the note calls sound is still checked against it).
    for (const bool noted : {false, true})
        for (const damage& d : k_damages) {
            SCOPED_TRACE(d.name);
            SCOPED_TRACE(noted ? "leaf checks noted by the load" : "plain pages");
            ASSERT_EQ(0, vkl_mdcache_purge(tl.log()));
            // A fresh copy for each case, so that one damage does not carry over into the next.
            std::vector<page_copy> pages = saved;
            d.apply(pages, h, r, n1, leaf, proto);
            load_pages(tl.log(), pages, noted);
            lrbtree* a = nullptr;
            ASSERT_EQ(0, lrbtree_create(&a, tl.log(), 32, k_ns_start, k_ns_end));
            lrbtree_set_fanout(a, 8, 6);
            EXPECT_EQ(d.want, lrbtree_attach(a, LRBTREE_HEADER_BASE));
            // A failed attach leaves the object unattached, with depth -1 and no root, and it can
            // still be destroyed.
            EXPECT_EQ(-1, a->depth);
            EXPECT_EQ(nullptr, a->root);
            lrbtree_destroy(a);
            // Every reference was given back and the pages are as they were read.
            EXPECT_EQ(0, vkl_mdcache_purge(tl.log()));
            EXPECT_EQ(0u, vkl_mdcache_blocks(tl.log()));
        }
    // The undamaged pages attach.
    load_pages(tl.log(), saved);
    ASSERT_EQ(0, lrbtree_attach(proto, LRBTREE_HEADER_BASE));
    std::vector<tree_run> after;
    ASSERT_EQ("", check_tree(proto, &after));
    EXPECT_EQ(before, after);
    lrbtree_destroy(proto);
}

// ---- bulk append and compaction -----------------------------------------------------------------

struct bulk_case {
    // fill is the number of runs put in each leaf before it is appended, index_limit the bound
    // passed to each append for filling index nodes. Both may be below the fan-outs, which leaves
    // room for later inserts.
    uint32_t bits, leaf_fanout, index_fanout, fill, index_limit;
    int runs;
};

class BulkAppend : public ::testing::TestWithParam<bulk_case> {};

// Builds the same sorted runs twice, once by single inserts and once by appending filled leaves
// from left to right, and expects both trees to hold and enumerate the same runs.
TEST_P(BulkAppend, EqualsInserts)
{
    const bulk_case c = GetParam();
    tree_log tl;
    // The wide trees start at 1 << 40, so that their keys do not fit in 32 bits.
    const uint64_t base = c.bits == 48 ? (1ull << 40) : 0;
    std::mt19937 rng(c.runs);
    std::vector<tree_run> sorted;
    uint64_t k = base;
    for (int i = 0; i < c.runs; i++) {
        // The gap is 0 to 4 keys, so some runs touch the one before them. The keys rise without
        // overlap, as appending requires.
        k += rng() % 5;
        uint32_t len = 1 + rng() % 64;
        sorted.push_back({k, tl.pos(rng() % 10, rng() % 300), len});
        k += len;
    }
    lrbtree* ins = make_tree(tl.log(), c.bits, c.leaf_fanout, c.index_fanout);
    for (const tree_run& r : sorted)
        ASSERT_EQ(0, lrbtree_update(ins, {r.key, r.length}, r.position, 0, nullptr, nullptr));
    // Both trees share one log and its cache, so the second needs a header address and a node
    // address range of its own; its range begins where the first one's ends.
    lrbtree* bulk = make_tree(tl.log(), c.bits, c.leaf_fanout, c.index_fanout, LRBTREE_HEADER_BASE + 1, k_ns_end,
                              k_ns_end + 0x10000000);
    lrbtree_path build{};
    ASSERT_EQ(0, lrbtree_append_begin(bulk, &build));
    mblk* leaf = build.level[0].node;
    // The first leaf belongs to the build path, while later ones come from the allocator with a
    // reference for the caller. The extra reference lets the loop release each leaf in the same
    // way.
    vkl_mblk_ref(leaf);
    uint32_t in_leaf = 0;
    // Runs one step past the last run so that the final, possibly part-filled leaf is appended
    // too. With 700 runs and a fill of 6, 116 leaves are full and the last holds 4. The loop
    // breaks before sorted[i] is read out of range.
    for (size_t i = 0; i <= sorted.size(); i++) {
        if (i == sorted.size() || in_leaf == c.fill) {
            ASSERT_EQ(0, lrbtree_append_node(bulk, &build, leaf, c.index_limit));
            vkl_mdblock_release(tl.log(), leaf);
            if (i == sorted.size()) break;
            leaf = lrbtree_alloc_leaf(bulk);
            ASSERT_NE(nullptr, leaf);
            in_leaf = 0;
        }
        lrbtree_entry e{sorted[i].key, sorted[i].position, static_cast<uint16_t>(sorted[i].length)};
        ASSERT_EQ(0, lrbtree_leaf_push(bulk, leaf, &e));
        in_leaf++;
    }
    // The path holds references to the nodes on the right edge of the tree, which must be given
    // back once the last leaf is in.
    lrbtree_path_release(bulk, &build);
    std::vector<tree_run> a, b;
    ASSERT_EQ("", check_tree(ins, &a));
    ASSERT_EQ("", check_tree(bulk, &b));
    EXPECT_EQ(sorted, a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(enumerate_runs(ins), enumerate_runs(bulk));
    // The bulk-built tree takes updates like any other.
    ASSERT_EQ(0, lrbtree_update(bulk, {sorted[3].key, 100}, 0, ~0ull, nullptr, nullptr));
    ASSERT_EQ("", check_tree(bulk, nullptr));
    lrbtree_destroy(ins);
    lrbtree_destroy(bulk);
}

// The first and third cases leave free slots in the nodes. The second and fourth fill them
// completely: 8 and 6 are the fan-outs set, and 370 and 291 are those of a 48-bit tree.
INSTANTIATE_TEST_SUITE_P(Fills, BulkAppend,
                         ::testing::Values(bulk_case{32, 8, 6, 6, 4, 700}, bulk_case{48, 8, 6, 8, 6, 700},
                                           bulk_case{32, 0, 0, 340, 255, 20000}, bulk_case{48, 0, 0, 370, 291, 9000}));

TEST(Compaction, HalfFullLeavesBecomeFullAndTheMapStays)
{
    tree_log tl;
    lrbtree* t = make_tree(tl.log(), 32, 8, 6);
    // Fill, then take every other run out: leaves end about half full.
    for (uint64_t k = 0; k < 600; k++)
        ASSERT_EQ(0, lrbtree_update(t, {k * 4, 2}, tl.pos(static_cast<uint32_t>(k % 10), 3), 0, nullptr, nullptr));
    // Compacting first fills the leaves with 8 runs each, so taking out every other run leaves
    // about 4 in each and the second compaction has something to gain.
    ASSERT_EQ(0, lrbtree_compact(t));
    for (uint64_t k = 0; k < 600; k += 2) ASSERT_EQ(0, lrbtree_update(t, {k * 4, 2}, 0, ~0ull, nullptr, nullptr));
    std::vector<tree_run> before;
    ASSERT_EQ("", check_tree(t, &before));
    const uint64_t leaves = lrbtree_counter(t, LRBTREE_HDR_LEAF_NODES);
    const uint64_t mapped = lrbtree_counter(t, LRBTREE_HDR_MAPPED);
    ASSERT_EQ(0, lrbtree_compact(t));
    std::vector<tree_run> after;
    ASSERT_EQ("", check_tree(t, &after));
    EXPECT_EQ(before, after);
    EXPECT_EQ(mapped, lrbtree_counter(t, LRBTREE_HDR_MAPPED));
    // 300 of the 600 runs remain, and (300 + 7) / 8 = 38 leaves: 37 full ones and one with the
    // last 4 runs.
    EXPECT_EQ((before.size() + 7) / 8, lrbtree_counter(t, LRBTREE_HDR_LEAF_NODES)) << "from " << leaves;
    // Every leaf but the last is full.
    struct ctx_t {
        uint32_t full = 0, other = 0;
    } cnt;
    ASSERT_EQ(0, lrbtree_walk_level(
                     t, 1u,
                     [](lrbtree*, lrbtree_path*, int, mblk* b, void* c) {
                         auto* x = static_cast<ctx_t*>(c);
                         (lrbtree_node_count(b->page) == 8 ? x->full : x->other)++;
                         return 0;
                     },
                     &cnt));
    EXPECT_LE(cnt.other, 1u);
    lrbtree_destroy(t);
}

// ---- enumeration --------------------------------------------------------------------------------

struct seen {
    std::vector<std::pair<char, tree_run>> events;  // 'd' data, 'e' empty
    // What the data callback returns after recording its range. 0 lets the enumeration go on, a
    // negative value ends it and is passed back to the caller.
    int stop_data_with = 0;
    // When it is not 0, the data callback puts this position in the record and asks for it to be
    // stored back in the tree.
    uint64_t new_pos = 0;
};

const vkl_mdtree_range_callbacks k_record_cb = {
    [](lrbtree_range* r, void* c, uint64_t pos, lrbtree_entry_rec* rec) {
        auto* s = static_cast<seen*>(c);
        s->events.push_back({'d', {r->first, pos, static_cast<uint32_t>(r->length)}});
        if (s->new_pos && rec) {
            rec->position = s->new_pos;
            return LRBTREE_STORE_BACK;
        }
        return s->stop_data_with;
    },
    [](lrbtree_range* r, void* c) {
        static_cast<seen*>(c)->events.push_back({'e', {r->first, 0, static_cast<uint32_t>(r->length)}});
        return 0;
    },
    nullptr};

TEST(Enumeration, GapsDataStartsInsideRunsCoalescingAndStops)
{
    tree_log tl;
    lrbtree* t = make_tree(tl.log(), 32);
    // Keys 10 and 30 get positions 20 packets apart, as if one run covered 10 to 39 with its
    // middle missing. Filling keys 20 to 29 from a + 10 later makes the three runs follow each
    // other in the log as well.
    const uint64_t a = tl.pos(2, 10);
    ASSERT_EQ(0, lrbtree_update(t, {10, 10}, a, 0, nullptr, nullptr));
    ASSERT_EQ(0, lrbtree_update(t, {30, 10}, a + 20, 0, nullptr, nullptr));
    ASSERT_EQ(0, lrbtree_update(t, {40, 5}, tl.pos(3, 0), 0, nullptr, nullptr));  // another EB
    // The run before it takes packets 0 to 4 of the same block, so starting at packet 6 skips one.
    // The keys are adjacent but the packets are not, so the two must stay separate even when
    // coalescing.
    ASSERT_EQ(0, lrbtree_update(t, {45, 5}, tl.pos(3, 6), 0, nullptr, nullptr));  // a gap in the packets
    struct row {
        const char* name;
        uint64_t first, len;
        int coalesce;
        std::vector<std::pair<char, tree_run>> want;
        uint64_t end;
    };
    const row rows[] = {
        {"gaps and runs",
         0,
         100,
         0,
         {{'e', {0, 0, 10}},
          {'d', {10, a, 10}},
          {'e', {20, 0, 10}},
          {'d', {30, a + 20, 10}},
          {'d', {40, tl.pos(3, 0), 5}},
          {'d', {45, tl.pos(3, 6), 5}},
          {'e', {50, 0, 50}}},
         100},
        {"inside a run", 14, 3, 0, {{'d', {14, a + 4, 3}}}, 17},
        {"coalesced",
         10,
         40,
         1,
         {{'d', {10, a, 10}},
          {'e', {20, 0, 10}},
          {'d', {30, a + 20, 10}},
          {'d', {40, tl.pos(3, 0), 5}},
          {'d', {45, tl.pos(3, 6), 5}}},
         50},
        {"coalesced neighbours", 10, 10, 1, {{'d', {10, a, 10}}}, 20},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        seen s;
        lrbtree_range range{r.first, r.len};
        EXPECT_EQ(0, lrbtree_enumerate(t, &range, &k_record_cb, &s, r.coalesce));
        EXPECT_EQ(r.want, s.events);
        // The enumeration moves the caller's range forward as it goes, so a finished one stands at
        // its end with nothing left. This is why the range is set again before each call below.
        EXPECT_EQ(r.end, range.first);
        EXPECT_EQ(0u, range.length);
    }
    // Runs whose packets follow each other in one EB coalesce into one data range.
    ASSERT_EQ(0, lrbtree_update(t, {20, 10}, a + 10, 0, nullptr, nullptr));
    seen s;
    lrbtree_range range{10, 30};
    EXPECT_EQ(0, lrbtree_enumerate(t, &range, &k_record_cb, &s, 1));
    EXPECT_EQ((std::vector<std::pair<char, tree_run>>{{'d', {10, a, 30}}}), s.events);
    // -EAGAIN stops quietly; a positive result stores the position back.
    seen stop;
    // Two events are expected: the gap from 0 to 9, which the empty callback lets pass, and the
    // first data range, whose callback stops the walk.
    stop.stop_data_with = -EAGAIN;
    range = {0, 100};
    EXPECT_EQ(-EAGAIN, lrbtree_enumerate(t, &range, &k_record_cb, &stop, 0));
    EXPECT_EQ(2u, stop.events.size());
    seen store;
    store.new_pos = tl.pos(9, 1);
    range = {40, 5};
    EXPECT_EQ(0, lrbtree_enumerate(t, &range, &k_record_cb, &store, 0));
    std::vector<tree_run> runs;
    ASSERT_EQ("", check_tree(t, &runs));
    // The tree keeps the runs at 10, 20 and 30 apart although a coalescing enumeration joins them,
    // so the run at key 40 is the fourth. The check reads it from the tree to show that the new
    // position was really stored.
    EXPECT_EQ(tl.pos(9, 1), runs[3].position);
    lrbtree_destroy(t);
}

// Compares the whole text, so a changed label or order fails too. One entry out of 370 or 291 is
// below one percent and shows as 0%.
TEST(Statistics, TextShowsTheCounters)
{
    tree_log tl;
    lrbtree* t = make_tree(tl.log(), 48);
    ASSERT_EQ(0, lrbtree_update(t, {5, 10}, tl.pos(0, 0), 0, nullptr, nullptr));
    char buf[1024];
    lrbtree_stats_text(t, buf, sizeof buf);
    EXPECT_STREQ(
        "depth: 1\nbits : 48\nleaf fan out: 370\nindex fan out: 291\nleaf allocs: 1\nindex allocs: 1\n"
        "leaf frees: 0\nindex frees: 0\nleaf nodes: 1 (370)\nindex nodes: 1 (291)\nleaf entries: 1 (0%)\n"
        "index entries: 1 (0%)\ntotal memory usage: 1MiB\n",
        buf);
    lrbtree_destroy(t);
}

}  // namespace
