// The rescan sorters against a model kept outside them: a random history of
// data runs and trims in log order (overwrites inside runs, trims newer and
// older than the data, runs near the 2^32 boundary) is replayed into the
// trees three ways (direct tree updates, the reverse map, the radix sort);
// every sector must map to the newest data the model says, each EB's valid
// count must be the number of its packets the map still points to, and the
// validity bitmap must hold exactly those packets.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "driver/log/tests/support/tree_fixture.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_sort.h"
#include "driver/log/vkl_vbm.h"
#include "driver/platform/services/kvkl_mem.h"
#include "os/kernel/pool.h"

namespace {

struct op {
    bool trim;
    uint64_t first, count;
    uint32_t ordinal, packet;  // where it was written (data) or its note (trim)
    uint64_t key;  // trims: remove data older than this key
};

struct model {
    std::map<uint64_t, uint64_t> pos;  // sector -> log position
    std::map<uint64_t, uint64_t> key;  // sector -> position key
};

struct SortFixture : ::testing::Test {
    tree_log tl;
    vkl_log* log() { return tl.log(); }

    uint64_t key_of(uint32_t ordinal, uint32_t packet)
    {
        return vkl_position_key(log()->ebs[tl.chain_eb(ordinal)].sequence, packet);
    }

    // A random history in log order over sectors [base, base + span).
    std::vector<op> history(uint32_t seed, uint64_t base, uint64_t span, int n)
    {
        std::mt19937_64 rng(seed);
        std::vector<op> ops;
        const uint32_t ppe = log()->packets_per_eb;
        uint32_t ordinal = 0, packet = 0;
        for (int i = 0; i < n; i++) {
            uint64_t count = 1 + rng() % 90;
            if (packet + count > ppe) {
                ordinal++;
                packet = 0;
            }
            if (ordinal >= tl.chain.size()) break;
            uint64_t first = base + rng() % span;
            if (rng() % 6 == 0) {
                // A trim note takes one packet; its key is its own position or an
                // older one named explicitly.
                op t{true, first, 1 + rng() % 150, ordinal, packet, 0};
                uint32_t ko = static_cast<uint32_t>(rng() % (ordinal + 1));
                t.key = rng() % 2 ? key_of(ordinal, packet)
                                  : key_of(ko, ko == ordinal ? packet / 2 : static_cast<uint32_t>(rng() % ppe));
                ops.push_back(t);
                packet++;
                continue;
            }
            ops.push_back({false, first, count, ordinal, packet, 0});
            packet += static_cast<uint32_t>(count);
        }
        return ops;
    }

    model replay(const std::vector<op>& ops)
    {
        model m;
        for (const op& o : ops) {
            for (uint64_t k = 0; k < o.count; k++) {
                uint64_t s = o.first + k;
                if (o.trim) {
                    auto it = m.key.find(s);
                    if (it != m.key.end() && it->second < o.key) {
                        m.key.erase(it);
                        m.pos.erase(s);
                    }
                } else {
                    m.pos[s] = tl.pos(o.ordinal, o.packet + static_cast<uint32_t>(k));
                    m.key[s] = key_of(o.ordinal, o.packet + static_cast<uint32_t>(k));
                }
            }
        }
        return m;
    }

    static std::map<uint64_t, uint64_t> sectors_of(lrbtree* t, uint64_t base)
    {
        std::vector<tree_run> runs;
        EXPECT_EQ("", check_tree(t, &runs));
        std::map<uint64_t, uint64_t> m;
        for (const tree_run& r : runs)
            for (uint32_t k = 0; k < r.length; k++) m[base + r.key + k] = r.position + k;
        return m;
    }

    std::map<uint16_t, uint32_t> valid_counts()
    {
        std::map<uint16_t, uint32_t> v;
        for (uint16_t e : tl.chain)
            if (log()->ebs[e].valid_packets) v[e] = log()->ebs[e].valid_packets;
        return v;
    }
    std::map<uint16_t, uint32_t> expected_valid(const model& m)
    {
        std::map<uint16_t, uint32_t> v;
        for (auto& [s, p] : m.pos) {
            uint16_t eb;
            uint32_t packet;
            EXPECT_TRUE(vkl_log_position_split(log()->positions_per_eb, p, &eb, &packet));
            v[eb]++;
        }
        return v;
    }
    void reset_valid()
    {
        for (uint16_t e : tl.chain) log()->ebs[e].valid_packets = 0;
    }

    // A fresh validity bitmap over the channel, and the bits it holds for the
    // chain's EBs against those the model's positions give.
    void new_bitmap()
    {
        vkl_vbm_destroy(log()->vbm);
        log()->vbm = nullptr;
        ASSERT_NE(0u, log()->md.bits_per_eb);
        ASSERT_EQ(0,
                  vkl_vbm_create(&log()->vbm, uint64_t(tl.ch.dev()->num_erase_blocks) * log()->md.bits_per_eb, log()));
    }
    std::set<uint64_t> bitmap_bits()
    {
        std::set<uint64_t> bits;
        for (uint16_t e : tl.chain) {
            const uint64_t first = vkl_vbm_bit(log(), e, 0), n = log()->md.bits_per_eb;
            for (uint64_t at = 0; at < n; at++) {
                at += vkl_vbm_find_next_set(log()->vbm, first + at, n - at);
                if (at < n) bits.insert(first + at);
            }
        }
        return bits;
    }
    std::set<uint64_t> expected_bits(const model& m)
    {
        std::set<uint64_t> bits;
        for (auto& [s, p] : m.pos) {
            uint16_t eb;
            uint32_t packet;
            EXPECT_TRUE(vkl_log_position_split(log()->positions_per_eb, p, &eb, &packet));
            bits.insert(vkl_vbm_bit(log(), eb, packet));
        }
        return bits;
    }
};

struct sort_case {
    const char* name;
    uint32_t seed;
    uint64_t base, span;
    int ops;
};

class Sorters : public SortFixture, public ::testing::WithParamInterface<sort_case> {};

TEST_P(Sorters, DirectReverseMapAndRadixSortBuildTheModelsMap)
{
    const sort_case c = GetParam();
    auto ops = history(c.seed, c.base, c.span, c.ops);
    ASSERT_GT(ops.size(), 50u);
    const model m = replay(ops);
    const bool hi = c.base + c.span + 200 > (1ull << 32);
    const uint64_t limit = hi ? (1ull << 33) : (1ull << 20);

    // Direct updates: each run inserted in log order, each trim removing what
    // the model says it removes.
    {
        lrbtree* lo_t = make_tree(log(), 32, 0, 0, LRBTREE_HEADER_BASE, k_ns_start, k_ns_end);
        lrbtree* hi_t = make_tree(log(), 32, 0, 0, LRBTREE_HEADER_BASE + 1, k_ns_end, k_ns_end + 0x10000000);
        model run;
        for (const op& o : ops) {
            for (uint64_t k = 0; k < o.count; k++) {
                uint64_t s = o.first + k;
                lrbtree* t = s < (1ull << 32) ? lo_t : hi_t;
                uint64_t key = s < (1ull << 32) ? s : s - (1ull << 32);
                if (!o.trim) {
                    ASSERT_EQ(0, lrbtree_update(t, {key, 1}, tl.pos(o.ordinal, o.packet + static_cast<uint32_t>(k)), 0,
                                                nullptr, nullptr));
                    run.key[s] = key_of(o.ordinal, o.packet + static_cast<uint32_t>(k));
                } else if (run.key.count(s) && run.key[s] < o.key) {
                    ASSERT_EQ(0, lrbtree_update(t, {key, 1}, 0, ~0ull, nullptr, nullptr));
                    run.key.erase(s);
                }
            }
        }
        auto got = sectors_of(lo_t, 0);
        auto got_hi = sectors_of(hi_t, 1ull << 32);
        got.insert(got_hi.begin(), got_hi.end());
        EXPECT_EQ(m.pos, got) << "direct";
        lrbtree_destroy(lo_t);
        lrbtree_destroy(hi_t);
    }

    // Reverse map (below 2^32 only).
    if (!hi) {
        reset_valid();
        new_bitmap();
        vkl_rmap* rm = nullptr;
        ASSERT_EQ(0, vkl_rmap_create(&rm, limit + 2, log()));
        for (const op& o : ops) {
            if (o.trim)
                vkl_rmap_trim_older(rm, o.first, o.count, o.key);
            else
                vkl_rmap_set_run(rm, o.first, o.count, static_cast<uint16_t>(tl.chain_eb(o.ordinal)), o.packet);
        }
        lrbtree* t = make_tree(log(), 32, 0, 0, LRBTREE_HEADER_BASE + 2, k_ns_end + 0x10000000, k_ns_end + 0x20000000);
        ASSERT_EQ(0, vkl_rmap_load(rm, 0, limit + 2, t));
        vkl_rmap_destroy(rm);
        EXPECT_EQ(m.pos, sectors_of(t, 0)) << "reverse map";
        EXPECT_EQ(expected_valid(m), valid_counts()) << "reverse map";
        EXPECT_EQ(expected_bits(m), bitmap_bits()) << "reverse map";
        lrbtree_destroy(t);
    }

    // Radix sort, both user trees.
    {
        reset_valid();
        new_bitmap();
        vkl_rsort* rs = nullptr;
        ASSERT_EQ(0, vkl_rsort_create(&rs, 1u << 16, limit, log()));
        for (const op& o : ops) {
            if (o.trim)
                ASSERT_EQ(0, vkl_rsort_add_trim_key(rs, o.first, o.count, o.key));
            else
                ASSERT_EQ(
                    0, vkl_rsort_add(rs, o.first, o.count, 0, static_cast<uint16_t>(tl.chain_eb(o.ordinal)), o.packet));
        }
        vkl_rsort_sort(rs);
        lrbtree* lo_t =
            make_tree(log(), 32, 0, 0, LRBTREE_HEADER_BASE + 3, k_ns_end + 0x20000000, k_ns_end + 0x30000000);
        lrbtree* hi_t =
            make_tree(log(), 32, 0, 0, LRBTREE_HEADER_BASE + 4, k_ns_end + 0x30000000, k_ns_end + 0x40000000);
        ASSERT_EQ(0, vkl_rsort_load(rs, lo_t, hi_t, 1ull << 32));
        vkl_rsort_destroy(rs);
        auto got = sectors_of(lo_t, 0);
        auto got_hi = sectors_of(hi_t, 1ull << 32);
        got.insert(got_hi.begin(), got_hi.end());
        EXPECT_EQ(m.pos, got) << "radix sort";
        EXPECT_EQ(expected_valid(m), valid_counts()) << "radix sort";
        EXPECT_EQ(expected_bits(m), bitmap_bits()) << "radix sort";
        lrbtree_destroy(lo_t);
        lrbtree_destroy(hi_t);
    }
}

INSTANTIATE_TEST_SUITE_P(Histories, Sorters,
                         ::testing::Values(sort_case{"dense", 1, 0, 400, 700}, sort_case{"sparse", 2, 0, 200000, 900},
                                           sort_case{"overwrites", 3, 1000, 120, 600},
                                           sort_case{"across2e32", 4, (1ull << 32) - 300, 600, 700}),
                         [](const auto& i) { return std::string(i.param.name); });

// The reverse map's load gives back the pages of every 2^19 sectors it has
// passed; only the last stretch is left for the destroy.
TEST_F(SortFixture, TheReverseMapsLoadGivesItsPagesBackAsItMovesOn)
{
    const uint64_t top = 1ull << VKL_RMAP_TOP_SHIFT;
    const uint64_t capacity = 3 * top + 100;
    const uint16_t a = static_cast<uint16_t>(tl.chain_eb(0));
    vkl_rmap* rm = nullptr;
    ASSERT_EQ(0, vkl_rmap_create(&rm, capacity, log()));
    for (uint64_t t = 0; t < 4; t++) vkl_rmap_set_run(rm, t * top + 7, 3, a, static_cast<uint32_t>(10 * t));
    lrbtree* tree = make_tree(log(), 32, 0, 0, LRBTREE_HEADER_BASE + 1, k_ns_end, k_ns_end + 0x10000000);
    ASSERT_EQ(0, vkl_rmap_load(rm, 0, capacity, tree));
    for (uint64_t t = 0; t < 4; t++)
        EXPECT_EQ(t == 3, vkl_radix_leaf(&rm->slots, t * top + 7, nullptr) != nullptr) << t;
    vkl_rmap_destroy(rm);
    EXPECT_EQ(12u, lrbtree_counter(tree, LRBTREE_HDR_MAPPED));
    lrbtree_destroy(tree);
}

// Sized for a large card, the reverse map takes pages only for the sectors
// it holds (a run crossing a leaf takes both leaves, one past the capacity
// is cut there), and its trims and load step over the rest.
TEST_F(SortFixture, TheReverseMapTakesPagesOnlyForTheSectorsItHolds)
{
    const uint64_t capacity = 64ull << VKL_RMAP_TOP_SHIFT;
    const uint16_t a = static_cast<uint16_t>(tl.chain_eb(0));
    vkl_rmap* rm = nullptr;
    ASSERT_EQ(0, vkl_rmap_create(&rm, capacity, log()));
    ASSERT_EQ(0, vkl_rmap_set_run(rm, 5, 3, a, 0));
    ASSERT_EQ(0, vkl_rmap_set_run(rm, capacity / 2 + VKL_RADIX_LEAF_WORDS - 4, 8, a, 10));
    ASSERT_EQ(0, vkl_rmap_set_run(rm, capacity - 4, 10, a, 30));
    uint32_t leaves = 0;
    for (uint64_t w = 0; w < capacity; w += VKL_RADIX_LEAF_WORDS)
        leaves += vkl_radix_leaf(&rm->slots, w, nullptr) != nullptr;
    EXPECT_EQ(4u, leaves);
    EXPECT_EQ(2u, vkl_rmap_trim_older(rm, capacity / 2 + VKL_RADIX_LEAF_WORDS - 1, 2, ~0ull));
    EXPECT_EQ(3u, vkl_rmap_trim_older(rm, 0, capacity, key_of(0, 4)));
    lrbtree* tree = make_tree(log(), 32, 0, 0, LRBTREE_HEADER_BASE + 1, k_ns_end, k_ns_end + 0x10000000);
    ASSERT_EQ(0, vkl_rmap_load(rm, 0, capacity, tree));
    vkl_rmap_destroy(rm);
    EXPECT_EQ(6u + 4u, lrbtree_counter(tree, LRBTREE_HDR_MAPPED));
    lrbtree_destroy(tree);
}

// A leaf is a cell of runs, grown as it needs more runs, until it needs more
// than the largest cell holds, then a page of positions: against a plain
// array of positions, random runs (short ones that split and overwrite each
// other, a few long ones over several leaves) and trims newer and older than
// the data leave every sector the same, each trim clears as many slots, and
// the load maps them all. Without memory for a larger cell a run or trim
// that needs one changes nothing.
TEST_F(SortFixture, TheReverseMapsCellsAndPagesHoldWhatAPlainArrayHolds)
{
    const uint64_t capacity = 5 * VKL_RADIX_LEAF_WORDS + 37;
    vkl_rmap* rm = nullptr;
    ASSERT_EQ(0, vkl_rmap_create(&rm, capacity, log()));
    std::vector<uint32_t> plain(capacity, 0);
    auto slot_key = [&](uint32_t v) {
        uint16_t eb;
        uint32_t packet;
        if (!vkl_log_position_split(log()->positions_per_eb, v, &eb, &packet) || eb >= log()->dev->num_erase_blocks)
            return uint64_t{0};
        return vkl_position_key(log()->ebs[eb].sequence, packet);
    };
    auto same = [&](const char* what) {
        for (uint64_t s = 0; s < capacity; s++) ASSERT_EQ(plain[s], vkl_rmap_get(rm, s)) << what << " sector " << s;
    };
    std::mt19937_64 rng(17);
    const uint32_t ppe = log()->packets_per_eb;
    bool saw_cells = false, saw_pages = false;
    for (int i = 0; i < 1500; i++) {
        const uint64_t first = rng() % capacity;
        if (rng() % 6 == 0) {
            const uint64_t count = 1 + rng() % 400;
            const uint64_t key =
                rng() % 3 == 0 ? ~0ull : key_of(static_cast<uint32_t>(rng() % 3), static_cast<uint32_t>(rng() % ppe));
            uint64_t want = 0;
            for (uint64_t s = first; s < first + count && s < capacity; s++)
                if (plain[s] && (key == ~0ull || slot_key(plain[s]) < key)) {
                    plain[s] = 0;
                    want++;
                }
            ASSERT_EQ(want, vkl_rmap_trim_older(rm, first, count, key)) << i;
        } else {
            const uint64_t count = 1 + (rng() % 25 == 0 ? rng() % 2500 : rng() % 16);
            const uint32_t ordinal = static_cast<uint32_t>(rng() % 3), packet = static_cast<uint32_t>(rng() % ppe);
            const uint64_t pos = tl.pos(ordinal, packet);
            for (uint64_t k = 0; k < count && first + k < capacity; k++)
                plain[first + k] = static_cast<uint32_t>(pos + k);
            ASSERT_EQ(0, vkl_rmap_set_run(rm, first, count, static_cast<uint16_t>(tl.chain_eb(ordinal)), packet)) << i;
        }
        saw_cells |= rm->cells > 0;
        saw_pages |= rm->pages > 0;
        if (i % 50 == 0) same("history");
    }
    same("history");
    EXPECT_TRUE(saw_cells && saw_pages) << "both forms of leaf met";

    // A cell holding all the runs the smallest holds, no spare page and none
    // to be had: five runs, then one inside the last that splits it.
    vkl_rmap* full = nullptr;
    ASSERT_EQ(0, vkl_rmap_create(&full, capacity, log()));
    const uint16_t a = static_cast<uint16_t>(tl.chain_eb(0));
    std::vector<uint32_t> held(capacity, 0);
    auto put = [&](uint64_t first, uint64_t count, uint32_t packet) {
        for (uint64_t k = 0; k < count; k++) held[first + k] = static_cast<uint32_t>(tl.pos(0, packet) + k);
        return vkl_rmap_set_run(full, first, count, a, packet);
    };
    for (uint32_t k = 0; k < 5; k++) ASSERT_EQ(0, put(10 * k, 3, 10 * k + 1));
    ASSERT_EQ(0, put(41, 1, 200));
    EXPECT_EQ(1u, full->cells);
    EXPECT_EQ(0u, full->pages);
    vkl_page_pool_free_all(&log()->mdcache.page_reserve);
    talvex::kern::pool_set_fail_hook([](uint32_t tag, size_t) { return tag == KVKL_TAG_PAGE; });
    EXPECT_EQ(-ENOMEM, vkl_rmap_set_run(full, 50, 2, a, 300)) << "a run past the cell's room";
    EXPECT_EQ(VKL_RMAP_NO_MEMORY, vkl_rmap_trim_older(full, 1, 1, ~0ull)) << "a run split in two";
    talvex::kern::pool_set_fail_hook({});
    EXPECT_EQ(0u, full->pages);
    for (uint64_t s = 0; s < 64; s++) EXPECT_EQ(held[s], vkl_rmap_get(full, s)) << s;
    // With memory again, the cell grows and both go through; a leaf of more
    // runs than the largest cell holds becomes a page.
    EXPECT_EQ(1u, vkl_rmap_trim_older(full, 1, 1, ~0ull));
    EXPECT_EQ(0u, full->pages);
    EXPECT_EQ(1u, full->cells);
    held[1] = 0;
    ASSERT_EQ(0, put(50, 2, 300));
    for (uint64_t s = 0; s < 64; s++) EXPECT_EQ(held[s], vkl_rmap_get(full, s)) << s;
    for (uint32_t k = 0; k < VKL_RMAP_CELL_MAX_RUNS && full->pages == 0; k++)
        ASSERT_EQ(0, put(60 + 2 * k, 1, 400 + 2 * k)) << k;
    EXPECT_EQ(1u, full->pages);
    EXPECT_EQ(0u, full->cells);
    for (uint64_t s = 0; s < VKL_RADIX_LEAF_WORDS; s++) EXPECT_EQ(held[s], vkl_rmap_get(full, s)) << s;
    vkl_rmap_destroy(full);

    lrbtree* t = make_tree(log(), 32, 0, 0, LRBTREE_HEADER_BASE + 1, k_ns_end, k_ns_end + 0x10000000);
    ASSERT_EQ(0, vkl_rmap_load(rm, 0, capacity, t));
    vkl_rmap_destroy(rm);
    uint64_t mapped = 0;
    for (uint32_t v : plain) mapped += v != 0;
    EXPECT_EQ(mapped, lrbtree_counter(t, LRBTREE_HDR_MAPPED));
    std::map<uint64_t, uint64_t> want;
    for (uint64_t s = 0; s < capacity; s++)
        if (plain[s]) want[s] = plain[s];
    EXPECT_EQ(want, sectors_of(t, 0));
    lrbtree_destroy(t);
}

TEST_F(SortFixture, NewestWinsAndLongRunsBecome64SectorEntries)
{
    const uint16_t a = static_cast<uint16_t>(tl.chain_eb(0)), b = static_cast<uint16_t>(tl.chain_eb(1));
    // 200 consecutive sectors at consecutive positions, then sector 5 again
    // in a later EB, then a trim newer than sectors 100-109 and one older
    // than everything on 150-159.
    const uint64_t older = key_of(0, 0);
    const uint64_t newer = key_of(1, 3);
    auto check = [&](lrbtree* t, const char* what) {
        std::vector<tree_run> runs;
        ASSERT_EQ("", check_tree(t, &runs));
        std::vector<tree_run> want = {{0, tl.pos(0, 10), 5},   {5, tl.pos(1, 0), 1},      {6, tl.pos(0, 16), 58},
                                      {64, tl.pos(0, 74), 36}, {110, tl.pos(0, 120), 18}, {128, tl.pos(0, 138), 64},
                                      {192, tl.pos(0, 202), 8}};
        std::map<uint64_t, uint64_t> ws, gs;
        for (auto& r : want)
            for (uint32_t k = 0; k < r.length; k++) ws[r.key + k] = r.position + k;
        for (auto& r : runs)
            for (uint32_t k = 0; k < r.length; k++) gs[r.key + k] = r.position + k;
        EXPECT_EQ(ws, gs) << what;
        for (auto& r : runs) EXPECT_LE(r.length, 64u) << what;
    };
    {
        vkl_rmap* rm = nullptr;
        ASSERT_EQ(0, vkl_rmap_create(&rm, 1000, log()));
        vkl_rmap_set_run(rm, 0, 200, a, 10);
        vkl_rmap_set_run(rm, 5, 1, b, 0);
        EXPECT_EQ(10u, vkl_rmap_trim_older(rm, 100, 10, newer));
        EXPECT_EQ(0u, vkl_rmap_trim_older(rm, 150, 10, older));
        // Writes past the capacity are cut off there (a damaged header).
        vkl_rmap_set_run(rm, 995, 100, b, 20);
        EXPECT_EQ(vkl_log_position(log()->positions_per_eb, b, 24), vkl_rmap_get(rm, 999));
        vkl_rmap_trim_older(rm, 990, 1u << 30, ~0ull);
        lrbtree* t = make_tree(log(), 32);
        ASSERT_EQ(0, vkl_rmap_load(rm, 0, 1000, t));
        vkl_rmap_destroy(rm);
        check(t, "rmap");
        lrbtree_destroy(t);
    }
    {
        vkl_rsort* rs = nullptr;
        ASSERT_EQ(0, vkl_rsort_create(&rs, 1000, 1000, log()));
        ASSERT_EQ(0, vkl_rsort_add(rs, 0, 200, 0, a, 10));
        ASSERT_EQ(0, vkl_rsort_add(rs, 5, 1, 0, b, 0));
        ASSERT_EQ(0, vkl_rsort_add_trim_key(rs, 100, 10, newer));
        ASSERT_EQ(0, vkl_rsort_add_trim_key(rs, 150, 10, older));
        ASSERT_EQ(0, vkl_rsort_add(rs, 995, 1u << 30, 0, b, 20));  // clipped to the limit
        ASSERT_EQ(0, vkl_rsort_add_trim_key(rs, 990, 1u << 30, ~0ull >> 8));
        vkl_rsort_sort(rs);
        // Sorted by sector, records of one sector in log order.
        uint64_t prev = 0;
        for (uint64_t i = 0; i < rs->used; i++) {
            uint64_t s = vkl_rsort_record(rs, 1, i)->w0 & ((1ull << 56) - 1);
            EXPECT_LE(prev, s);
            prev = s;
        }
        lrbtree* t = make_tree(log(), 32, 0, 0, LRBTREE_HEADER_BASE + 1, k_ns_end, k_ns_end + 0x10000000);
        ASSERT_EQ(0, vkl_rsort_load(rs, t, nullptr, 0));
        vkl_rsort_destroy(rs);
        check(t, "rsort");
        lrbtree_destroy(t);
    }
}

}  // namespace
