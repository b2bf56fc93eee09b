// The metadata map over a log with its validity bitmap and digest: key
// routing, the sizes the map accepts, walks and their lock contract, the
// invalidation path, and a randomised run of writes, overwrites and trims
// that checks the map, the bitmap and the valid counts against each other
// after every step.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "driver/board/board_chan.h"
#include "driver/log/tests/support/tree_fixture.h"

#include "driver/log/tests/support/log_doubles.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/log/tests/support/md_fixture.h"
#include "driver/log/vkl_digest.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_eb.h"
#include "driver/platform/services/kinfo.h"

namespace {

// Drives the metadata map through its public calls on an md_log fixture and compares the results
// with expectations held in plain C++ containers. The random run keeps its own sector-to-position
// model beside the map. The directed tests read trees back through runs_of, or record callbacks
// while the map walks. The map only stores positions, so a test that needs valid bits or digests
// sets them itself after the insert. g_log_doubles is shared by the whole program, so tests that
// read its records clear them just before the step they measure.
constexpr uint64_t G32 = 1ull << 32;
constexpr uint64_t SYS = VKL_MDTREE_SYS_FIRST;

// ---- randomised writes, overwrites and trims --------------------------------------------------

struct model_run {
    // Held by reference, so the fixture must outlive the run.
    md_log& m;
    std::mt19937_64 rng;
    // Position 0 stands for a sector taken without data, so such a sector is present here and
    // counts as mapped.
    std::map<uint64_t, uint64_t> model;  // sector -> position
    // Only moves forward, and only after a write that fits, so no two writes of a run share a
    // packet.
    uint64_t cursor;  // next packet to write
    // Each pair is a first sector and a length, not an end.
    std::vector<std::pair<uint64_t, uint64_t>> zones;

    model_run(md_log& mm, uint64_t seed, std::vector<std::pair<uint64_t, uint64_t>> z)
        : m(mm), rng(seed), cursor(mm.pos(0, 0)), zones(std::move(z))
    {}

    // n must not be zero, since it is the divisor. The callers pass constants or at least 1.
    uint64_t pick(uint64_t n) { return rng() % n; }

    // A range inside one zone.
    lrbtree_range range(uint64_t max_len)
    {
        // The length is drawn first and cut to the zone, then the start is drawn from what still
        // fits. In the zone {0, 3000}, a length of 3,000 leaves pick(1), which is 0, so the start
        // can only be sector 0.
        auto [first, len] = zones[pick(zones.size())];
        uint64_t n = 1 + pick(max_len);
        if (n > len) n = len;
        return {first + pick(len - n + 1), n};
    }

    // System data goes in and out with code 4 (no digest work).
    // Writes record their digest (codes 0, 7, 9); removals take any code.
    vkl_update_origin origin(const lrbtree_range& r, bool writing = false)
    {
        static const uint32_t removing[] = {0, 1, 2, 3, 12};
        static const uint32_t recording[] = {0, 7, 9};
        // Every zone below 2^48 is ordinary data and the system zone lies far above it, so this
        // test tells them apart under each sector limit used here. System ranges draw nothing from
        // the generator.
        if (r.first >= (1ull << 48)) return {VKL_ORIGIN_SYSTEM, nullptr};
        return {writing ? recording[pick(3)] : removing[pick(5)], nullptr};
    }

    // Returns false with map, bitmap and model untouched when the range does not fit behind the
    // cursor. The caller then trims instead, so the step still changes something.
    bool write()
    {
        lrbtree_range r = range(100);
        const uint64_t end = vkl_log_addr_advance(m.log(), cursor, r.length);
        if (end == VKL_LOG_POS_INVALID) return false;  // the chain is full
        vkl_update_origin o = origin(r, true);
        int64_t delta = 0;
        const size_t before = model.size();
        // Replacing mapped sectors makes the map invalidate their old packets. The new packets get
        // their valid bits and digests from the calls below, as a writer of the log has to do.
        EXPECT_EQ(0, vkl_mdtree_add(m.map, r, cursor, &delta, &o));
        uint16_t eb = 0;
        uint32_t packet = 0;
        if (!vkl_log_position_split(m.log()->positions_per_eb, cursor, &eb, &packet)) {
            ADD_FAILURE() << "the cursor " << cursor << " names no erase block";
        } else {
            // The run may cross into the next erase block of the chain. The call takes the whole
            // length from the first packet and carries on into that block by itself.
            EXPECT_EQ(0, vkl_vbm_mark_range(m.log(), 1, eb, packet, static_cast<uint32_t>(r.length)));
            if (m.log()->params.cache_format) {
                EXPECT_EQ(0, vkl_digest_record(m.log(), eb, packet, static_cast<uint32_t>(r.length), o.code));
            }
        }
        // Every position is advanced from the cursor, not computed as cursor + i, because a run
        // that crosses an erase block end continues at the first packet of the chain's next block.
        for (uint64_t i = 0; i < r.length; i++) model[r.first + i] = vkl_log_addr_advance(m.log(), cursor, i);
        // The delta counts sectors that were not mapped before, not sectors written: 100 written
        // over 30 mapped ones give 70. A write cannot shrink the model, so the unsigned difference
        // does not wrap.
        EXPECT_EQ(static_cast<int64_t>(model.size() - before), delta);
        cursor = end;
        return true;
    }

    void trim()
    {
        lrbtree_range r = range(3000);
        vkl_update_origin o = origin(r);
        int64_t delta = 0;
        const size_t before = model.size();
        // The highest horizon removes whatever is mapped in the range, whatever its age. The other
        // tests unmap with the same arguments.
        EXPECT_EQ(0, vkl_mdtree_update(m.map, r, 0, ~0ull, &delta, &o));
        // Both bounds are lower bounds, so the erased part is [first, first + length) even when
        // neither end is mapped.
        model.erase(model.lower_bound(r.first), model.lower_bound(r.first + r.length));
        // Each size is cast before the subtraction because a trim gives a negative delta: 500
        // sectors before and 420 after must compare as -80.
        EXPECT_EQ(static_cast<int64_t>(model.size()) - static_cast<int64_t>(before), delta);
    }

    // Sectors taken without data: horizon 0, up to the 2,048 the map allows.
    void take()
    {
        lrbtree_range r = range(VKL_MDTREE_MAX_ZERO_HORIZON);
        vkl_update_origin o = origin(r);
        EXPECT_EQ(0, vkl_mdtree_update(m.map, r, 0, 0, nullptr, &o));
        // Sectors that held data lose their position as well: the range reads as 0 throughout,
        // whatever was mapped there.
        for (uint64_t i = 0; i < r.length; i++) model[r.first + i] = 0;
    }

    // Removes what still maps into EBs up to a chain EB's sequence: a run
    // goes whole when its first packet is older than the horizon.
    void ditch()
    {
        lrbtree_range r = range(3000);
        const uint64_t seq = m.log()->ebs[m.chain_eb(static_cast<uint32_t>(pick(10)))].sequence;
        // The horizon is the block's sequence above 24 bits of packet number, with those bits all
        // set so that the whole block counts as older. For sequence 5 it is 0x5FFFFFF: packet 7 of
        // sequence 5 gives 0x5000007 and goes, packet 0 of sequence 6 gives 0x6000000 and stays.
        const uint64_t H = (seq << 24) | 0xFFFFFF;
        struct ctx_t {
            vkl_log* log;
            uint64_t H;
            std::set<uint64_t> gone;
        } c{m.log(), H, {}};
        auto cb = [](lrbtree_range* rr, void* vc, uint64_t, lrbtree_entry_rec* e) {
            auto* c = static_cast<ctx_t*>(vc);
            uint16_t eb;
            uint32_t packet;
            // Stays true for a position that names no erase block, so the model expects such a run
            // to be removed too.
            bool older = true;
            if (vkl_log_position_split(c->log->positions_per_eb, e->position, &eb, &packet))
                older = static_cast<int64_t>(((c->log->ebs[eb].sequence << 24) | packet) - c->H) < 0;
            // The age is taken from the run's first packet alone, so all sectors reported for the
            // run share its fate, even those whose packets lie in a later block.
            if (older)
                for (uint64_t i = 0; i < rr->length; i++) c->gone.insert(rr->first + i);
            return 0;
        };
        const vkl_mdtree_range_callbacks cbs{cb, nullptr, nullptr};
        // The walk has to come before the update: it works out from the runs still stored which
        // sectors the update should remove. The model is then changed from that list, not from
        // what the update did.
        ASSERT_EQ(0, vkl_mdtree_enumerate(m.map, r, &cbs, &c, 0));
        vkl_update_origin o{3, nullptr};
        EXPECT_EQ(0, vkl_mdtree_update(m.map, r, 0, H, nullptr, &o));
        for (uint64_t s : c.gone) model.erase(s);
    }

    // Checks the map, bitmap and valid counts against each other first, then the mappings read
    // back against the model. The first comparison catches a disagreement inside the log, the
    // second a map that is consistent but holds the wrong sectors.
    void check(int step)
    {
        std::map<uint64_t, uint64_t> got;
        std::string why = check_consistency(m, zones, &got);
        ASSERT_EQ("", why) << "after step " << step;
        ASSERT_EQ(model, got) << "after step " << step;
    }
};

// The sector limit decides how many sub-ranges the map gets and how wide the keys of the upper one
// are. The cache flag turns on the digest work in write().
struct random_case {
    const char* name;
    bool cache;
    uint64_t lbalimit;
};

class MapRandom : public ::testing::TestWithParam<random_case> {};

TEST_P(MapRandom, ValidCountsBitsAndReferencesAgreeAfterEveryStep)
{
    const random_case& c = GetParam();
    md_log m(c.cache, c.lbalimit);
    // Zones: across the lo/hi boundary, the start of the space, and the
    // system range where the bitmap images live.
    model_run run(m, 0x5EED + c.cache, {{G32 - 3000, 6000}, {0, 3000}, {SYS + 0xF70000 - 1000, 3000}});
    // Of ten draws six write, two trim, one takes sectors without data and one removes by age.
    // Once the chain is full a write turns into a trim, though a later, shorter write may still
    // fit.
    for (int step = 0; step < 400; step++) {
        const uint64_t k = run.pick(10);
        if (k < 6) {
            if (!run.write()) run.trim();
        } else if (k < 8) {
            run.trim();
        } else if (k < 9) {
            run.take();
        } else {
            run.ditch();
        }
        run.check(step);
        // A failed ASSERT inside the helpers returns only from the helper, so the loop has to stop
        // here itself. Otherwise one wrong step would be reported again by each step after it.
        if (HasFatalFailure()) return;
    }
    // The log's digest values of live packets went out through the groomer's
    // statistics as they were invalidated.
    if (c.cache) {
        uint64_t consumed = 0;
        for (auto& h : m.log()->digest.groom_hist)
            for (uint64_t v : h) consumed += v;
        EXPECT_GT(consumed, 0u);
    }
}

// The zone across 2^32 ends 3,000 sectors above it, well inside the 2^20 sectors that the two
// smaller limits leave for the upper sub-range.
INSTANTIATE_TEST_SUITE_P(Logs, MapRandom,
                         ::testing::Values(random_case{"plain", false, G32 + (1ull << 20)},
                                           random_case{"digests", true, G32 + (1ull << 20)},
                                           random_case{"wide", true, 1ull << 48}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- key routing ---------------------------------------------------------------------------------

// The runs a tree holds, in absolute sectors.
std::vector<tree_run> runs_of(vkl_mdtree* map, uint32_t i)
{
    // Collects in the tree's order, with the base needed to turn the tree's keys back into
    // sectors.
    struct acc {
        uint64_t base;
        std::vector<tree_run> runs;
    } a{map->sub[i].first, {}};
    auto cb = [](lrbtree_range*, void* c, uint64_t, lrbtree_entry_rec* e) {
        auto* a = static_cast<acc*>(c);
        // A tree stores keys relative to the start of its sub-range: sector 2^32 + 7 is key 7 in
        // the hi tree, and adding the base gives the sector back.
        a->runs.push_back({e->key + a->base, e->position, e->length});
        return 0;
    };
    const vkl_mdtree_range_callbacks cbs{cb, nullptr, nullptr};
    lrbtree_range r{0, map->sub[i].end - map->sub[i].first};
    // Asks the tree directly, below the map, so neither the map's routing nor its coalescing hides
    // how the runs are really stored. The range is therefore in tree keys, starting at 0.
    int rc = lrbtree_enumerate(map->sub[i].tree, &r, &cbs, &a, 0);
    EXPECT_TRUE(rc == 0 || rc == -ENOENT);
    return a.runs;
}

TEST(MapRouting, SubRangesKeyWidthsAndNodeNamespacesFollowTheSectorLimit)
{
    // Up to a limit of 2^32 there is no hi sub-range. The hi keys are sized by the sub-range's
    // length, not by its last sector: a limit of 2 * 2^32 leaves exactly 2^32 sectors and 32-bit
    // keys still do, while one sector more moves to 48 bits.
    struct row {
        uint64_t limit;
        uint32_t nsub;
        uint32_t hi_bits;
    } rows[] = {{1000, 2, 0},     {G32, 2, 0},          {G32 + 1, 3, 32},   {G32 + 20, 3, 32},
                {2 * G32, 3, 32}, {2 * G32 + 1, 3, 48}, {1ull << 48, 3, 48}};
    for (const row& r : rows) {
        md_log m(false, r.limit);
        vkl_mdtree* map = m.map;
        ASSERT_EQ(r.nsub, map->nsub) << r.limit;
        EXPECT_STREQ("lo", map->sub[0].name);
        EXPECT_EQ(0u, map->sub[0].first);
        // The lo sub-range reaches to 2^32 even when the limit is 1,000, so its end says nothing
        // about the device's size.
        EXPECT_EQ(G32, map->sub[0].end);
        EXPECT_EQ(32u, map->sub[0].tree->key_bits);
        EXPECT_EQ(0xEFFFFF00000000ull, map->sub[0].tree->ns_start);
        EXPECT_EQ(0xEFFFFF10000000ull, map->sub[0].tree->ns_end);
        const vkl_mdtree_subrange& sys = map->sub[r.nsub - 1];
        EXPECT_STREQ("sys", sys.name);
        EXPECT_EQ(SYS, sys.first);
        EXPECT_EQ(1ull << 56, sys.end);
        EXPECT_EQ(32u, sys.tree->key_bits);
        EXPECT_EQ(0xFFFFFEF0000000ull, sys.tree->ns_start);
        EXPECT_EQ(0xFFFFFF00000000ull, sys.tree->ns_end);
        if (r.nsub == 3) {
            const vkl_mdtree_subrange& hi = map->sub[1];
            EXPECT_STREQ("hi", hi.name);
            EXPECT_EQ(G32, hi.first);
            EXPECT_EQ(r.limit, hi.end);
            EXPECT_EQ(r.hi_bits, hi.tree->key_bits);
            EXPECT_EQ(0xEFFFFF10000000ull, hi.tree->ns_start);
            // The namespace grows by one block for 16 sectors of the limit, with a floor of 64
            // blocks. A limit of 2^32 + 20 would give only one block above the start, so the floor
            // applies. A limit of 2 * 2^32 ends at 0xEFFFFF20000000.
            EXPECT_EQ(std::max((r.limit >> 4) + 0xEFFFFF00000000ull, 0xEFFFFF10000000ull + 64), hi.tree->ns_end);
        }
        // Tree i keeps its header in block 0xFFFFFFFFFF6E30 + i.
        for (uint32_t i = 0; i < map->nsub; i++) EXPECT_EQ(0xFFFFFFFFFF6E30ull + i, map->sub[i].tree->header->addr);
        // A fourth sub-range is refused.
        if (r.nsub == 3) {
            // The range offered lies above the largest sector limit and below the system sectors,
            // so it overlaps nothing and the refusal can only come from the number of sub-ranges.
            EXPECT_EQ(-ENOSPC, vkl_mdtree_add_subrange(map, "x", 1ull << 55, (1ull << 55) + 10));
        }
    }
}

// The map cuts a range at sub-range borders first and then into pieces of 64, counted from the
// start of each part and not from aligned sectors.
TEST(MapRouting, EachSectorReachesTheTreeOfItsSubRangeInRunsOfAtMost64)
{
    struct row {
        const char* what;
        uint64_t limit;
        uint64_t first, length;
        // Expected runs per sub-range index: {first sector, length, packets advanced}.
        std::vector<std::vector<tree_run>> runs;
    };
    // In the first row 10 sectors fall in lo, and the other 90 start afresh in hi as 64 and 26. In
    // the wide row the first piece starts at an offset of 3 and still holds 64 sectors, which
    // leaves 6.
    const row rows[] = {
        {"100 sectors from 10 below 2^32",
         G32 + (1ull << 20),
         G32 - 10,
         100,
         {{{G32 - 10, 0, 10}}, {{G32, 10, 64}, {G32 + 64, 74, 26}}, {}}},
        {"128 sectors at 0", G32 + (1ull << 20), 0, 128, {{{0, 0, 64}, {64, 64, 64}}, {}, {}}},
        {"a wide hi tree",
         1ull << 48,
         (1ull << 40) + 3,
         70,
         {{}, {{(1ull << 40) + 3, 0, 64}, {(1ull << 40) + 67, 64, 6}}, {}}},
        {"system sectors", G32, SYS + 0xF70000, 65, {{}, {{SYS + 0xF70000, 0, 64}, {SYS + 0xF70040, 64, 1}}}},
    };
    for (const row& r : rows) {
        md_log m(false, r.limit);
        const uint64_t at = m.pos(0, 5);
        ASSERT_EQ(0, vkl_mdtree_add(m.map, {r.first, r.length}, at, nullptr, nullptr)) << r.what;
        // Each row must list one entry per tree, empty ones included. The system row has two
        // because a limit of 2^32 gives no hi tree.
        ASSERT_EQ(r.runs.size(), m.map->nsub) << r.what;
        for (uint32_t i = 0; i < m.map->nsub; i++) {
            std::vector<tree_run> want;
            // The table holds packet offsets, which become positions by plain addition. That works
            // while the whole row stays inside one erase block.
            for (const tree_run& w : r.runs[i]) want.push_back({w.key, at + w.position, w.length});
            EXPECT_EQ(want, runs_of(m.map, i)) << r.what << ", tree " << m.map->sub[i].name;
        }
        EXPECT_EQ(r.length, vkl_mdtree_mapped_count(m.map)) << r.what;
    }
}

// A range is worked through piece by piece and nothing is rolled back, so after -EINVAL the pieces
// before the refused one have taken effect.
TEST(MapRouting, SectorsOutsideEverySubRangeAreRefusedAfterTheChunksBefore)
{
    md_log m(false, G32 + 100);
    // [2^32 + 90, 2^32 + 110): ten sectors fit, the rest lies in the gap.
    EXPECT_EQ(-EINVAL, vkl_mdtree_add(m.map, {G32 + 90, 20}, m.pos(0, 0), nullptr, nullptr));
    EXPECT_EQ(10u, vkl_mdtree_mapped_count(m.map));
    // Sectors 95 to 99 above 2^32 are removed before the gap is met, which leaves the five from 90
    // to 94.
    EXPECT_EQ(-EINVAL, vkl_mdtree_update(m.map, {G32 + 95, 10}, 0, ~0ull, nullptr, nullptr));
    EXPECT_EQ(5u, vkl_mdtree_mapped_count(m.map));
    // The first sector is the last one of the system sub-range, the second lies past the end of
    // the sector space.
    EXPECT_EQ(-EINVAL, vkl_mdtree_add(m.map, {(1ull << 56) - 1, 2}, m.pos(0, 0), nullptr, nullptr));
    // Here first + length wraps past 2^64 and comes out as 4, so the end looks smaller than the
    // start.
    EXPECT_EQ(-EINVAL, vkl_mdtree_add(m.map, {~0ull - 5, 10}, m.pos(0, 0), nullptr, nullptr));
}

// Every size the map's own checks accept is stored whole, split into runs a
// tree accepts; everything else is refused by the map before any tree sees it.
TEST(MapSizes, EveryAcceptedSizeIsStoredAndTheRestRefusedAtTheMap)
{
    md_log m(false, G32 + (1ull << 24));
    // The starts cover a range inside lo, ranges that cross 2^32 early or late, and the system
    // sub-range.
    const uint64_t starts[] = {0, G32 - 1, G32 - 700, SYS};
    uint64_t n = 0;
    // Every length up to 200 is tried, then every 37th. With the limit at 2,048 the last two are
    // 2,013 and 2,050, so the refusal below is reached by a single length. A change of step or
    // bound has to keep one above the limit.
    for (uint64_t len = 1; len <= VKL_MDTREE_MAX_ZERO_HORIZON + 3; len += (len < 200 ? 1 : 37)) {
        for (uint64_t base : starts) {
            // Moves the start by 0 to 6 sectors from one try to the next, so lengths and borders
            // meet at varying offsets.
            const uint64_t first = base + (n++ % 7);
            // Sectors taken without data: horizon 0.
            int rc = vkl_mdtree_update(m.map, {first, len}, 0, 0, nullptr, nullptr);
            if (len > VKL_MDTREE_MAX_ZERO_HORIZON) {
                EXPECT_EQ(-EINVAL, rc) << len;
                // Holds only because each accepted round below removes what it stored, so a
                // refused size must find and leave the map empty.
                EXPECT_EQ(0u, vkl_mdtree_mapped_count(m.map));
                continue;
            }
            ASSERT_EQ(0, rc) << "horizon 0, " << len << " sectors at " << first;
            EXPECT_EQ(len, vkl_mdtree_mapped_count(m.map));
            for (uint32_t i = 0; i < m.map->nsub; i++) {
                EXPECT_EQ(0, m.map->sub[i].tree->error);
                for (const tree_run& t : runs_of(m.map, i)) {
                    EXPECT_LE(t.length, 64u);
                    EXPECT_EQ(0u, t.position);
                }
            }
            // Data of the same size at a packet position.
            ASSERT_EQ(0, vkl_mdtree_add(m.map, {first, len}, m.pos(1, 3), nullptr, nullptr)) << len;
            EXPECT_EQ(len, vkl_mdtree_mapped_count(m.map));
            for (uint32_t i = 0; i < m.map->nsub; i++)
                for (const tree_run& t : runs_of(m.map, i)) EXPECT_LE(t.length, 64u);
            ASSERT_EQ(0, vkl_mdtree_update(m.map, {first, len}, 0, ~0ull, nullptr, nullptr));
            EXPECT_EQ(0u, vkl_mdtree_mapped_count(m.map));
        }
    }
    // Positions a tree cannot hold, or past the end of the log's chain.
    struct row {
        const char* what;
        uint64_t position, length;
    } refused[] = {
        {"position beyond a tree entry", LRBTREE_MAX_POSITION, 1},
        {"the invalid position", VKL_LOG_POS_INVALID, 5},
        {"a run past the chain's end", m.pos(9, m.packets(m.chain_eb(9)) - 10), 100},
    };
    for (const row& r : refused) {
        EXPECT_EQ(-EINVAL, vkl_mdtree_add(m.map, {500, r.length}, r.position, nullptr, nullptr)) << r.what;
        // An error left on a tree would show that the bad position got as far as the tree. A clean
        // state means the map turned it away first.
        for (uint32_t i = 0; i < m.map->nsub; i++) EXPECT_EQ(0, m.map->sub[i].tree->error) << r.what;
    }
    EXPECT_EQ(0u, vkl_mdtree_mapped_count(m.map));
}

// ---- walks -------------------------------------------------------------------------------------

struct walk_log {
    std::vector<std::pair<char, tree_run>> events;  // 'D' data, 'E' empty
};
int walk_data(lrbtree_range* r, void* c, uint64_t pos, lrbtree_entry_rec*)
{
    static_cast<walk_log*>(c)->events.push_back({'D', {r->first, pos, static_cast<uint32_t>(r->length)}});
    return 0;
}
int walk_empty(lrbtree_range* r, void* c)
{
    // The length is clamped before it is narrowed to 32 bits. The gap below the system sectors is
    // longer than that, and a plain cast would keep only its low bits.
    static_cast<walk_log*>(c)->events.push_back(
        {'E', {r->first, 0, static_cast<uint32_t>(std::min<uint64_t>(r->length, ~0u))}});
    return 0;
}

TEST(MapWalk, GapsBetweenSubRangesAreOneEmptyRangeAndRunsCoalesce)
{
    md_log m(false, G32 + 1000);
    const uint64_t at = m.pos(0, 0);
    ASSERT_EQ(0, vkl_mdtree_add(m.map, {G32 + 990, 10}, at, nullptr, nullptr));
    // The positions continue those of the run above, so the two would join if the walk looked at
    // positions alone. The sectors between them must keep them apart.
    ASSERT_EQ(0, vkl_mdtree_add(m.map, {SYS, 100}, at + 10, nullptr, nullptr));
    walk_log w;
    const vkl_mdtree_range_callbacks cb{walk_data, walk_empty, nullptr};
    ASSERT_EQ(0, vkl_mdtree_enumerate(m.map, {G32 + 980, SYS + 120 - (G32 + 980)}, &cb, &w, VKL_MDTREE_ENUM_COALESCE));
    // Runs from the end of hi, which is the sector limit, to the first system sector. No tree
    // covers this stretch, so the map has to report it itself.
    const uint64_t gap = SYS - (G32 + 1000);
    std::vector<std::pair<char, tree_run>> want{
        {'E', {G32 + 980, 0, 10}},
        {'D', {G32 + 990, at, 10}},
        {'E', {G32 + 1000, 0, static_cast<uint32_t>(std::min<uint64_t>(gap, ~0u))}},
        {'D', {SYS, at + 10, 100}},  // two runs of 64 and 36, one coalesced range
        {'E', {SYS + 100, 0, 20}},
    };
    EXPECT_EQ(want, w.events);
}

TEST(MapWalk, FirstGapAndSummingCallbacks)
{
    md_log m(false, G32 + 1000);
    // Half of these 100 sectors go to lo and half to hi, so a walk over them crosses a tree border
    // that must not look like a hole.
    ASSERT_EQ(0, vkl_mdtree_add(m.map, {G32 - 50, 100}, m.pos(0, 0), nullptr, nullptr));
    ASSERT_EQ(0, vkl_mdtree_add(m.map, {G32 + 60, 5}, m.pos(0, 200), nullptr, nullptr));
    const vkl_mdtree_range_callbacks gap_cb{[](lrbtree_range*, void*, uint64_t, lrbtree_entry_rec*) { return 0; },
                                            vkl_mdtree_first_gap_cb, nullptr};
    uint64_t hole = 0;
    EXPECT_EQ(0, vkl_mdtree_enumerate(m.map, {G32 - 50, 100}, &gap_cb, &hole, 0));
    // The callback's return value stops the walk and becomes its result. The hole starts at 2^32 +
    // 50, where the first run ends, and the run at 2^32 + 60 is not reached.
    EXPECT_EQ(-EAGAIN, vkl_mdtree_enumerate(m.map, {G32 - 50, 200}, &gap_cb, &hole, 0));
    EXPECT_EQ(G32 + 50, hole);
    const vkl_mdtree_range_callbacks sum_cb{vkl_mdtree_sum_len_cb, nullptr, nullptr};
    uint64_t total = 0;
    EXPECT_EQ(0, vkl_mdtree_enumerate(m.map, {0, 1ull << 56}, &sum_cb, &total, 0));
    // 100 sectors in two trees and 5 more in hi. The empty stretches add nothing because no empty
    // callback is given.
    EXPECT_EQ(105u, total);
}

TEST(MapWalk, StoringBackInAnUpperSubRangeKeepsTheTreesOwnKeys)
{
    md_log m(false, G32 + 1000);
    ASSERT_EQ(0, vkl_mdtree_add(m.map, {G32 + 7, 20}, m.pos(0, 0), nullptr, nullptr));
    struct ctx_t {
        uint64_t key;
        uint64_t to;
    } c{0, m.pos(3, 9)};
    auto relocate = [](lrbtree_range*, void* vc, uint64_t, lrbtree_entry_rec* e) {
        auto* c = static_cast<ctx_t*>(vc);
        c->key = e->key;
        e->position = c->to;
        // Tells the walk to write the changed entry back to the tree, which is why the walk below
        // asks for the exclusive lock.
        return LRBTREE_STORE_BACK;
    };
    const vkl_mdtree_range_callbacks cb{relocate, nullptr, nullptr};
    ASSERT_EQ(0, vkl_mdtree_enumerate(m.map, {G32, 100}, &cb, &c, VKL_MDTREE_ENUM_EXCLUSIVE));
    EXPECT_EQ(G32 + 7, c.key);  // the caller sees absolute sectors
    // The callback saw the absolute sector, but the tree has to get key 7 back. runs_of adds the
    // base of 2^32 to the stored key, so a key stored without being turned back would not match
    // here.
    EXPECT_EQ((std::vector<tree_run>{{G32 + 7, m.pos(3, 9), 20}}), runs_of(m.map, 1));
}

// The walk that takes no lock releases none: the caller holds the lock in
// the mode the flags name around the walk, and a caller that does not is
// refused without anything released.
TEST(MapWalk, TheNoLockWalkReleasesOnlyWhatItsCallerHolds)
{
    md_log m;
    ASSERT_EQ(0, vkl_mdtree_add(m.map, {10, 5}, m.pos(0, 0), nullptr, nullptr));
    const vkl_mdtree_range_callbacks sum_cb{vkl_mdtree_sum_len_cb, nullptr, nullptr};
    for (int exclusive : {0, 1}) {
        // The loop value serves both as the lock mode and as the flag bit for exclusive walks,
        // which relies on that flag having the value 1.
        const int flags = VKL_MDTREE_ENUM_NO_LOCK | exclusive;
        uint64_t total = 0;
        // Not held at all, or held in the other mode: refused, nothing walked.
        EXPECT_EQ(-EINVAL, vkl_mdtree_enumerate(m.map, {0, 100}, &sum_cb, &total, flags));
        kvkl_irql_t irql;
        // Takes the lock in the opposite mode. Even an exclusive hold does not satisfy a walk that
        // announces a shared one.
        vkl_mdtree_lock(m.map, !exclusive, &irql);
        EXPECT_EQ(-EINVAL, vkl_mdtree_enumerate(m.map, {0, 100}, &sum_cb, &total, flags));
        vkl_mdtree_unlock(m.map, !exclusive, irql);
        // The sum is still 0 after both refusals, so no callback ran before the lock check.
        EXPECT_EQ(0u, total);
        // Held: walked, and still held afterwards.
        vkl_mdtree_lock(m.map, exclusive, &irql);
        EXPECT_EQ(0, vkl_mdtree_enumerate(m.map, {0, 100}, &sum_cb, &total, flags));
        EXPECT_EQ(5u, total);
        EXPECT_TRUE(vkl_mdtree_lock_held(m.map, exclusive));
        // Shared holds are counted and an exclusive one is not, so the counter shows that the walk
        // neither dropped the caller's hold nor added one.
        EXPECT_EQ(exclusive ? 0u : 1u, m.map->shared_holds);
        vkl_mdtree_unlock(m.map, exclusive, irql);
        EXPECT_FALSE(vkl_mdtree_lock_held(m.map, exclusive));
        EXPECT_EQ(0u, m.map->shared_holds);
    }
    // Ordinary walks take and give back their own hold.
    uint64_t total = 0;
    EXPECT_EQ(0, vkl_mdtree_enumerate(m.map, {0, 100}, &sum_cb, &total, 0));
    EXPECT_EQ(0u, m.map->shared_holds);
    EXPECT_EQ(nullptr, m.map->exclusive_owner);
}

TEST(MapWalk, ATreeInErrorStateFailsWhatTouchesItAndLeavesTheOthers)
{
    md_log m(false, G32 + 1000);
    ASSERT_EQ(0, vkl_mdtree_add(m.map, {G32 + 1, 4}, m.pos(0, 0), nullptr, nullptr));
    // Plants the error in hi only. Calls that reach this tree report -EINVAL, not the stored code.
    m.map->sub[1].tree->error = -EIO;
    const vkl_mdtree_range_callbacks sum_cb{vkl_mdtree_sum_len_cb, nullptr, nullptr};
    uint64_t total = 0;
    EXPECT_EQ(-EINVAL, vkl_mdtree_add(m.map, {G32 + 10, 4}, m.pos(0, 10), nullptr, nullptr));
    EXPECT_EQ(-EINVAL, vkl_mdtree_update(m.map, {G32 + 1, 4}, 0, ~0ull, nullptr, nullptr));
    EXPECT_EQ(-EINVAL, vkl_mdtree_enumerate(m.map, {G32, 100}, &sum_cb, &total, 0));
    EXPECT_EQ(0, vkl_mdtree_add(m.map, {5, 4}, m.pos(0, 20), nullptr, nullptr));
    EXPECT_EQ(0, vkl_mdtree_enumerate(m.map, {0, 100}, &sum_cb, &total, 0));
    // The sum was also passed to the failed walk, so a total of 4 shows that this walk added
    // nothing and the one over lo worked.
    EXPECT_EQ(4u, total);
    m.map->sub[1].tree->error = 0;
}

// ---- the invalidation path -----------------------------------------------------------------------

TEST(MapInvalidation, OverwritingARunAcrossAnEraseBlockEndClearsBothBlocks)
{
    md_log m(true);
    vkl_log* log = m.log();
    const uint16_t e0 = m.chain_eb(0), e1 = m.chain_eb(1);
    const uint32_t cap = m.packets(e0);
    // Four packets are left in the first block, so the run of ten splits into 4 and 6.
    const uint64_t at = m.pos(0, cap - 4);
    ASSERT_EQ(0, vkl_mdtree_add(m.map, {1000, 10}, at, nullptr, nullptr));
    ASSERT_EQ(0, vkl_vbm_mark_range(log, 1, e0, cap - 4, 10));
    ASSERT_EQ(0, vkl_digest_record(log, e0, cap - 4, 10, VKL_ORIGIN_WRITE));
    EXPECT_EQ(4u, log->ebs[e0].valid_packets);
    EXPECT_EQ(6u, log->ebs[e1].valid_packets);
    g_log_doubles.forgotten.clear();
    // Receives the digest values consumed on behalf of this one update, in addition to the log's
    // own statistics.
    uint64_t mine[16] = {};
    vkl_update_origin o{VKL_ORIGIN_WRITE, mine};
    // The new packets are deliberately left unmarked, so the counts checked below change only
    // through the invalidation of the old ones.
    ASSERT_EQ(0, vkl_mdtree_add(m.map, {1002, 5}, m.pos(2, 0), nullptr, &o));
    // Sectors 1002-1006 were packets cap-2, cap-1 of e0 and 0-2 of e1.
    EXPECT_EQ(2u, log->ebs[e0].valid_packets);
    EXPECT_EQ(3u, log->ebs[e1].valid_packets);
    EXPECT_EQ(2u, eb_bits_set(log, e0));
    EXPECT_EQ(3u, eb_bits_set(log, e1));
    EXPECT_EQ(2u, log->ebs[e0].digest_hist[7]);
    EXPECT_EQ(3u, log->ebs[e1].digest_hist[7]);
    // The five consumed digests show up twice, once for the caller and once in the log's groom
    // histogram, while the two blocks' own histograms drop from 4 to 2 and from 6 to 3.
    EXPECT_EQ(5u, mine[7]);
    EXPECT_EQ(5u, log->digest.groom_hist[0][7]);
    // One old run gives one call per erase block, each with the block, its first packet and the
    // count.
    EXPECT_EQ((std::vector<std::vector<uint32_t>>{{e0, cap - 2, 2}, {e1, 0, 3}}), g_log_doubles.forgotten);
    // System sectors consume no digest.
    ASSERT_EQ(0, vkl_mdtree_add(m.map, {SYS, 3}, m.pos(3, 0), nullptr, nullptr));
    ASSERT_EQ(0, vkl_vbm_mark_range(log, 1, m.chain_eb(3), 0, 3));
    // The valid bits of system packets are cleared like any others. Only the digest side is
    // skipped, so the histogram stays at the 5 from before.
    ASSERT_EQ(0, vkl_mdtree_update(m.map, {SYS, 3}, 0, ~0ull, nullptr, &o));
    EXPECT_EQ(0u, log->ebs[m.chain_eb(3)].valid_packets);
    EXPECT_EQ(5u, log->digest.groom_hist[0][7]);
}

// ---- set-up at attach -----------------------------------------------------------------------

TEST(MapSetup, EstimateKeyWidthsAndPreallocationFollowTheFormat)
{
    md_log m;
    nand_dev* dev = m.ch.dev();
    vkl_log* log = m.log();
    vkl_log_info info = test_log_params(1000);
    info.format_param = 24;
    vkl_mdtree_settings none{};
    vkl_mdtree_estimate e;
    // A small plain device: limit 1,000, capacity 1,024, 32-bit keys;
    // 1,024 runs in leaves of 302: 4 leaves, 1 index node, 8 pages.
    vkl_mdtree_estimate_pages(dev, &info, &none, &e);
    EXPECT_EQ(1000u, e.lbalimit);
    EXPECT_EQ(1024u, e.capacity);
    EXPECT_EQ(32u, e.key_bits);
    EXPECT_EQ(4u, e.leaves);
    EXPECT_EQ(1u, e.index_nodes);
    EXPECT_EQ(8u, e.pages);
    // Expected I/O of 4 KiB: 128 runs, one leaf, no index node.
    vkl_mdtree_settings io4k{0, 4096};
    vkl_mdtree_estimate_pages(dev, &info, &io4k, &e);
    // Runs of 8 sectors cover the capacity of 1,024 in 128 runs.
    EXPECT_EQ(128u, e.runs);
    EXPECT_EQ(1u, e.leaves);
    EXPECT_EQ(0u, e.index_nodes);
    // Expected I/O below the sector size: no runs, three pages, and the
    // preallocation reserves 4, 1 and 1 pages.
    vkl_mdtree_settings tiny{0, 256};
    // The flag belongs to the board channel, not to the map, so it is put back after the set-up.
    // The second set-up in this test would otherwise reserve pages as well.
    pellix_board_chan_of(dev)->preallocate = 1;
    const uint64_t before = log->mdcache.reserved_records;
    vkl_mdtree* map = nullptr;
    ASSERT_EQ(0, vkl_mdtree_setup(log_doubles_bdev(), dev, &info, log, &tiny, &map, &e));
    EXPECT_EQ(0u, e.runs);
    EXPECT_EQ(0u, e.leaves);
    EXPECT_EQ(0u, e.index_nodes);
    EXPECT_EQ(3u, e.pages);
    EXPECT_EQ(6u, log->mdcache.reserved_records - before);
    pellix_board_chan_of(dev)->preallocate = 0;
    ASSERT_NE(nullptr, map);
    EXPECT_EQ(2u, map->nsub);
    EXPECT_EQ(453u, map->sub[0].tree->leaf_params.fanout);
    EXPECT_EQ(340u, map->sub[0].tree->index_params.fanout);
    // Each tree has to carry the invalidation callback and its context. A tree without it would
    // drop or replace runs and leave their packets marked valid.
    for (uint32_t i = 0; i < map->nsub; i++) {
        EXPECT_EQ(reinterpret_cast<void*>(&vkl_bdev_invalidate_packets),
                  reinterpret_cast<void*>(map->sub[i].tree->invalidate));
        EXPECT_EQ(log_doubles_bdev(), map->sub[i].tree->invalidate_ctx);
    }
    vkl_mdtree_destroy(map);
    // A cache-formatted device always gets the 2^48 limit and 48-bit keys,
    // and its capacity is the log's packets.
    info.cache_format = 1;
    vkl_mdtree_estimate_pages(dev, &info, &none, &e);
    EXPECT_EQ(1ull << 48, e.lbalimit);
    EXPECT_EQ(48u, e.key_bits);
    // The division comes first, so packets are counted per block and the remainder of each block
    // is lost before the blocks are multiplied.
    EXPECT_EQ(vkl_log_nominal_eb_bytes(dev) / 520ull * dev->num_erase_blocks, e.capacity);
    map = nullptr;
    ASSERT_EQ(0, vkl_mdtree_setup(log_doubles_bdev(), dev, &info, log, &none, &map, &e));
    ASSERT_EQ(3u, map->nsub);
    EXPECT_EQ(48u, map->sub[1].tree->key_bits);
    // Wider keys make entries larger: a leaf falls from 453 entries to 370 and an index node from
    // 340 to 291.
    EXPECT_EQ(370u, map->sub[1].tree->leaf_params.fanout);
    EXPECT_EQ(291u, map->sub[1].tree->index_params.fanout);
    vkl_mdtree_destroy(map);
}

TEST(MapSetup, AMemoryCapShrinksTheEstimateInProportion)
{
    md_log m(true, 1ull << 32, 96);
    nand_dev* dev = m.ch.dev();
    vkl_log_info info = test_log_params(1000);
    info.cache_format = 1;
    vkl_mdtree_settings none{}, cap{1, 0};
    vkl_mdtree_estimate full, capped;
    vkl_mdtree_estimate_pages(dev, &info, &none, &full);
    vkl_mdtree_estimate_pages(dev, &info, &cap, &capped);
    const uint64_t cap_pages = (1ull << 20) / 4104;  // 255
    // Without this the cap would not bite, and the proportions below would be checked against an
    // estimate that was not shrunk.
    ASSERT_GT(full.pages, cap_pages);
    // Multiplied before dividing, so the share is rounded down once. Dividing first would give 0,
    // because the cap is the smaller number.
    EXPECT_EQ(full.leaves * cap_pages / full.pages, capped.leaves);
    EXPECT_EQ(full.index_nodes * cap_pages / full.pages, capped.index_nodes);
    EXPECT_EQ(capped.leaves + 3 + capped.index_nodes, capped.pages);
    // Only leaves and index nodes are scaled. The 3 fixed pages are added afterwards, so the total
    // may exceed the cap by that much.
    EXPECT_LE(capped.pages, cap_pages + 3);
    pellix_board_chan_of(dev)->preallocate = 1;
    const uint64_t before = m.log()->mdcache.reserved_records;
    vkl_mdtree* map = nullptr;
    ASSERT_EQ(0, vkl_mdtree_setup(log_doubles_bdev(), dev, &info, m.log(), &cap, &map, nullptr));
    // The reservation is made in three parts: 4 pages, the index nodes plus one, and the leaves
    // plus one. With no nodes at all this gives the 6 pages of the test above.
    EXPECT_EQ(4 + capped.index_nodes + 1 + capped.leaves + 1, m.log()->mdcache.reserved_records - before);
    pellix_board_chan_of(dev)->preallocate = 0;
    vkl_mdtree_destroy(map);
}

// ---- statistics ----------------------------------------------------------------------------------

TEST(MapStats, TheMapsStatisticsTextAndNodes)
{
    md_log m(false, G32 + 1000);
    ASSERT_EQ(0, vkl_mdtree_add(m.map, {5, 10}, m.pos(0, 0), nullptr, nullptr));
    char buf[2048];
    vkl_mdtree_stats_text(m.map, buf, sizeof buf);
    const std::string text = buf;
    // The expected text comes in pieces, since lines that depend on other things lie between them.
    // Three trees hold one leaf and one index node each, so the capacities are 3 * 453 = 1359 and
    // 3 * 340 = 1020, and the single run of ten sectors is one leaf entry.
    const char* want[] = {
        "capacity: 1000\nlbalimit: 4294968296\n",
        "sub-range 0: [             0 -     4294967296]\n\tname: lo\n\tdepth: 1\n\tbits:  32\n"
        "\tleaf fan out: 453\n\tindex fan out: 340\n",
        "sub-range 1: [0x00000100000000 - 0x000001000003e8]\n\tname: hi\n",
        "sub-range 2: [0xffffff00000000 - 0x100000000000000]\n\tname: sys\n",
        "max depth: 1\nleaf allocs: 3\nindex allocs: 3\nleaf frees: 0\nindex frees: 0\n"
        "leaf nodes: 3 (1359)\nindex nodes: 3 (1020)\nleaf entries: 1 (0%)\nindex entries: 3 (0%)\n"
        "total memory usage: 1MiB\n",
    };
    for (const char* w : want) EXPECT_NE(std::string::npos, text.find(w)) << w << "\nin:\n" << text;
    kinfo_node* dir = nullptr;
    ASSERT_EQ(0, kinfo_mkdir(nullptr, "mdmap_stats_test", &dir));
    kinfo_node* lo = nullptr;
    // Only lo gets a directory, although the map has three sub-ranges. The call must still succeed
    // and put a stats node where a directory exists.
    ASSERT_EQ(0, kinfo_mkdir(dir, "lo", &lo));
    ASSERT_EQ(0, vkl_mdtree_kinfo_stats(dir, m.map));
    auto child = [](kinfo_node* parent, const char* name) -> kinfo_node* {
        // The child list is circular, so the walk ends when it is back at the parent's own list
        // head.
        for (kvkl_list_entry* l = parent->children.flink; l != &parent->children; l = l->flink) {
            // The links point at the sibling field inside a node, so its offset is subtracted to
            // get to the node itself.
            auto* c = reinterpret_cast<kinfo_node*>(reinterpret_cast<char*>(l) - offsetof(kinfo_node, sibling));
            if (std::string(c->name) == name) return c;
        }
        return nullptr;
    };
    kinfo_node* map_stats = child(dir, "stats");
    ASSERT_NE(nullptr, map_stats);
    ASSERT_NE(nullptr, child(lo, "stats"));
    // The node shows the same text.
    std::vector<char> shown(4096);
    kinfo_show_ctx out{map_stats, shown.data(), shown.size(), 0, 0, 0};
    ASSERT_EQ(0, map_stats->show(&out, map_stats->data));
    EXPECT_EQ(text, std::string(shown.data(), out.written));
    kinfo_remove_tree(&dir);
}

// ---- the EB being groomed ---------------------------------------------------------------------

// Packets replaced in the EB the groom engine grooms leave its groom: their
// slots are dropped while the engine's lock is held, only for the piece of a
// run that lies in that EB, and only while an EB is published.
TEST(MapInvalidation, ReplacedPacketsOfTheEbBeingGroomedAreDroppedUnderTheEngineLock)
{
    constexpr uint32_t NONE = ~0u;
    constexpr uint32_t TAIL = 1u << 31;  // a drop's packet counted from where the run starts in chain EB 2
    // One row is one fresh log, one published block and one change. The expected drops name
    // packets within the published block.
    struct Case {
        const char* what;
        uint32_t groomed;  // chain ordinal of the published EB, NONE for none
        bool trim;  // else overwritten elsewhere
        uint64_t first, length;
        std::vector<std::pair<uint32_t, uint32_t>> drops;  // (packet, count)
    };
    // Sectors 0-99 lie at packets 10-109 of chain EB 1; sectors 100-119 run
    // from 8 packets before the end of chain EB 2 into chain EB 3.
    const Case cases[] = {
        {"overwrite in the groomed EB", 1, false, 20, 10, {{30, 10}}},
        {"trim in the groomed EB", 1, true, 0, 5, {{10, 5}}},
        {"overwrite in another EB", 2, false, 20, 10, {}},
        {"a run that crosses into the groomed EB", 3, false, 100, 20, {{0, 12}}},
        {"a run that crosses out of the groomed EB", 2, true, 96, 24, {{TAIL, 8}}},
        {"no EB published", NONE, false, 20, 10, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        md_log m;
        vkl_log* log = m.log();
        const uint32_t tail = m.packets(m.chain_eb(2)) - 8;
        ASSERT_EQ(0, vkl_mdtree_add(m.map, {0, 100}, m.pos(1, 10), nullptr, nullptr));
        ASSERT_EQ(0, vkl_mdtree_add(m.map, {100, 20}, m.pos(2, tail), nullptr, nullptr));
        vkl_groomer g{};
        g.engine = reinterpret_cast<vkl_groom_engine*>(&g_log_doubles);  // a token: the doubles answer for it
        // Attached after the two inserts, so that only the change under test can reach the engine.
        log->groomer = &g;
        // 0xFFFF is the value for no published block. The groomer stays attached in that case, so
        // the row shows that the block number alone decides.
        log->active_eb = c.groomed == NONE ? 0xFFFF : m.chain_eb(c.groomed);
        g_log_doubles.dropped.clear();
        vkl_update_origin o{VKL_ORIGIN_SYSTEM, nullptr};
        if (c.trim)
            ASSERT_EQ(0, vkl_mdtree_update(m.map, {c.first, c.length}, 0, ~0ull, nullptr, &o));
        else
            ASSERT_EQ(0, vkl_mdtree_add(m.map, {c.first, c.length}, m.pos(5, 0), nullptr, &o));
        std::vector<std::pair<uint32_t, uint32_t>> want = c.drops;
        // The table cannot name packets near the end of block 2, because the block's size is known
        // only once the fixture exists. Marked entries are turned into real packet numbers here.
        for (auto& d : want)
            if (d.first >= TAIL) d.first = tail + (d.first - TAIL);
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (const auto& [offset, count, held] : g_log_doubles.dropped) {
            got.emplace_back(offset, count);
            EXPECT_TRUE(held) << "the engine's lock is held while its slots are dropped";
        }
        EXPECT_EQ(want, got);
        // The groomer is declared after the fixture and so is destroyed before it. The pointer is
        // cleared while both still exist, so that the log is not left pointing at a dead object
        // during its tear-down.
        log->groomer = nullptr;
    }
}

}  // namespace
