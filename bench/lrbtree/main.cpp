// The logical-range tree on 10 million runs beside std::map holding the same
// runs as an interval map: random lookups and random 1-64-sector updates per
// second, and memory per mapped run. Usage: bench_lrbtree [runs] [lookups] [updates]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <vector>

#include "driver/log/lrbtree.h"
#include "driver/log/vkl_log.h"

namespace {

// The map's value: the key is the run's first sector, so a run covers the sectors from key up to
// but not including key + length. Runs never overlap, and both map functions below rely on that.
struct run {
    uint32_t length;
    uint64_t position;
};
using interval_map = std::map<uint64_t, run>;

// The log here has no chain to advance along: a cut-off part keeps its run's
// position, in the tree (its log) as in the map.
uint64_t advance(uint64_t pos, uint64_t) { return pos; }

// The same update on the plain map: the range replaces whatever it overlaps.
void map_insert(interval_map& m, uint64_t s, uint32_t len, uint64_t pos)
{
    const uint64_t e = s + len;
    // The run before this iterator starts at or before s, so it is the one run that can reach into
    // the range from the left. With 0-9 mapped and an update of 3-6 (s 3, e 7), it is cut to 0-2
    // and its tail goes back in as 7-9.
    auto it = m.upper_bound(s);
    if (it != m.begin()) {
        auto prev = std::prev(it);
        const uint64_t pk = prev->first, pe = pk + prev->second.length, pp = prev->second.position;
        if (pk < s && pe > s) {
            prev->second.length = static_cast<uint32_t>(s - pk);
            if (pe > e) m.emplace_hint(it, e, run{static_cast<uint32_t>(pe - e), advance(pp, e - pk)});
        }
    }
    // Looked up again because a run starting exactly at s is skipped by upper_bound and left alone
    // by the split above; it has to be erased here, or the final emplace would find the key taken
    // and change nothing.
    it = m.lower_bound(s);
    while (it != m.end() && it->first < e) {
        const uint64_t k = it->first, ke = k + it->second.length;
        if (ke <= e) {
            it = m.erase(it);
            continue;
        }
        // This run sticks out past e. A map key cannot be changed in place, so the rest goes back
        // in under e. Nothing later can overlap, as the next run starts no earlier than ke.
        run tail{static_cast<uint32_t>(ke - e), advance(it->second.position, e - k)};
        it = m.erase(it);
        m.emplace_hint(it, e, tail);
        break;
    }
    m.emplace(s, run{len, pos});
}

// Finds the last run starting at or before s and checks that it reaches past s. On a miss *pos is
// left as it was.
bool map_lookup(const interval_map& m, uint64_t s, uint64_t* pos)
{
    auto it = m.upper_bound(s);
    if (it == m.begin()) return false;
    --it;
    if (it->first + it->second.length <= s) return false;
    *pos = advance(it->second.position, s - it->first);
    return true;
}

struct found {
    bool mapped;
    uint64_t pos;
};

// The first callback records a mapped piece's position, the second marks the sector as unmapped;
// both return 0.
const vkl_mdtree_range_callbacks k_lookup = {[](lrbtree_range*, void* c, uint64_t pos, lrbtree_entry_rec*) {
                                                 *static_cast<found*>(c) = {true, pos};
                                                 return 0;
                                             },
                                             [](lrbtree_range*, void* c) {
                                                 static_cast<found*>(c)->mapped = false;
                                                 return 0;
                                             },
                                             nullptr};

// Asks for a range of one sector, so the answer is a plain yes or no. *pos is written even on a
// miss and means something only when the result is true.
bool tree_lookup(lrbtree* t, uint64_t s, uint64_t* pos)
{
    found f{false, 0};
    lrbtree_range r{s, 1};
    lrbtree_enumerate(t, &r, &k_lookup, &f, 0);
    *pos = f.pos;
    return f.mapped;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const uint64_t nruns = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
    const uint64_t nlookups = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000000;
    const uint64_t nupdates = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 500000;

    vkl_mblk_pool_init();
    vkl_lrbtree_install_moves();
    // A log record with its block cache only: positions are stored, not
    // advanced along a chain (no channel behind it).
    auto* log = static_cast<vkl_log*>(std::calloc(1, sizeof(vkl_log)));
    log->geometry.sector_bytes = 512;
    if (vkl_mdcache_init(log) != 0) return 1;
    lrbtree* t = nullptr;
    if (lrbtree_create(&t, log, 32, 0xEFFFFF00000000ull, 0xEFFFFF10000000ull) ||
        lrbtree_layout_new(t, LRBTREE_HEADER_BASE))
        return 1;

    // The same sorted runs into both: the tree by bulk append at 3/4 fill (as
    // a rescan loads it), the map by insertion.
    std::mt19937_64 rng(42);
    std::vector<std::pair<uint64_t, run>> runs;
    runs.reserve(nruns);
    uint64_t k = 0;
    for (uint64_t i = 0; i < nruns; i++) {
        // Lengths are 1-8 sectors and gaps 0-3, so runs may touch but never overlap: a run of 5 at
        // sector 10 with a gap of 2 puts the next at 17. Keys come out ascending, as the end hint
        // and the bulk append below expect.
        uint32_t len = 1 + static_cast<uint32_t>(rng() % 8);
        runs.push_back({k, {len, 16 + rng() % 0x3FFFFFF00ull}});
        k += len + rng() % 4;
    }
    const uint64_t key_end = k;
    // Taken once the vector has its full storage, so the difference counts only what the map
    // allocates.
    const size_t heap0 = mallinfo2().uordblks;
    interval_map m;
    for (auto& r : runs) m.emplace_hint(m.end(), r.first, r.second);
    const size_t map_bytes = mallinfo2().uordblks - heap0;

    lrbtree_path build{};
    lrbtree_append_begin(t, &build);
    mblk* leaf = build.level[0].node;
    // The loop releases every leaf after appending it. This first one belongs to the build path,
    // so it needs a reference of its own for that release.
    vkl_mblk_ref(leaf);
    const uint32_t fill = t->leaf_params.fanout * 3 / 4, limit = t->index_params.fanout * 3 / 4;
    uint32_t in_leaf = 0;
    // One pass beyond the last run appends the leaf still being filled. With a fill of 3 and 7
    // runs, leaves are appended at i = 3, 6 and 7, holding 3, 3 and 1 runs.
    for (size_t i = 0; i <= runs.size(); i++) {
        if (i == runs.size() || in_leaf == fill) {
            if (lrbtree_append_node(t, &build, leaf, limit)) return 1;
            vkl_mdblock_release(log, leaf);
            if (i == runs.size()) break;
            leaf = lrbtree_alloc_leaf(t);
            in_leaf = 0;
        }
        lrbtree_entry e{runs[i].first, runs[i].second.position, static_cast<uint16_t>(runs[i].second.length)};
        if (lrbtree_leaf_push(t, leaf, &e)) return 1;
        in_leaf++;
    }
    lrbtree_path_release(t, &build);
    runs.clear();
    runs.shrink_to_fit();

    // Counts whole nodes, 4096 bytes plus the block header, however full they are. It reads the
    // live counters, so the call after the updates includes nodes split or added since.
    auto tree_bytes = [&] {
        uint64_t nodes = lrbtree_counter(t, LRBTREE_HDR_LEAF_NODES) + lrbtree_counter(t, LRBTREE_HDR_INDEX_NODES);
        return nodes * (4096 + sizeof(mblk));
    };
    std::printf("runs: %llu (sectors 0-%llu), tree depth %d, %llu leaves, %llu index nodes\n",
                static_cast<unsigned long long>(nruns), static_cast<unsigned long long>(key_end), t->depth,
                static_cast<unsigned long long>(lrbtree_counter(t, LRBTREE_HDR_LEAF_NODES)),
                static_cast<unsigned long long>(lrbtree_counter(t, LRBTREE_HDR_INDEX_NODES)));
    std::printf("bytes per mapped run (as loaded): lrbtree %.1f, std::map %.1f\n",
                static_cast<double>(tree_bytes()) / nruns, static_cast<double>(map_bytes) / nruns);

    // Random lookups.
    std::vector<uint64_t> probes(nlookups);
    // Drawn before the clock starts, so the generator's cost is in neither figure and both sides
    // get the same probes.
    for (auto& p : probes) p = rng() % key_end;
    // Tree positions are added and map positions subtracted. Unsigned arithmetic wraps, so equal
    // answers end at exactly 0 whatever the order; using the results also keeps the loops from
    // being optimized away.
    uint64_t sink = 0, pos = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t s : probes)
        if (tree_lookup(t, s, &pos)) sink += pos;
    const double tl = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    for (uint64_t s : probes)
        if (map_lookup(m, s, &pos)) sink -= pos;
    const double ml = seconds_since(t0);
    // The ratio of the rates is the inverse ratio of the times: 2 s for the tree and 4 s for the
    // map print 2.00, the tree being twice as fast.
    std::printf("random lookups/s: lrbtree %.0f, std::map %.0f (lrbtree/std::map %.2f)%s\n", nlookups / tl,
                nlookups / ml, ml / tl, sink ? "  MISMATCH" : "");

    // Random 1-64-sector updates.
    struct upd {
        uint64_t s;
        uint32_t len;
        uint64_t pos;
    };
    std::vector<upd> ups(nupdates);
    for (auto& u : ups) u = {rng() % key_end, 1 + static_cast<uint32_t>(rng() % 64), 16 + rng() % 0x3FFFFFF00ull};
    t0 = std::chrono::steady_clock::now();
    // Both sides take the updates in the same order, which matters because a later one overwrites
    // an earlier one where they overlap.
    for (const upd& u : ups)
        if (lrbtree_update(t, {u.s, u.len}, u.pos, 0, nullptr, nullptr)) return 1;
    const double tu = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    for (const upd& u : ups) map_insert(m, u.s, u.len, u.pos);
    const double mu = seconds_since(t0);
    std::printf("random 1-64-sector updates/s: lrbtree %.0f, std::map %.0f (lrbtree/std::map %.2f)\n", nupdates / tu,
                nupdates / mu, mu / tu);

    // Both hold the same map afterwards.
    uint64_t mismatches = 0;
    // Compares sector by sector, where the sum above could only show a total. Positions count only
    // if both sides find the sector mapped.
    for (int i = 0; i < 200000; i++) {
        uint64_t s = rng() % key_end, a = 0, b = 0;
        bool x = tree_lookup(t, s, &a), y = map_lookup(m, s, &b);
        if (x != y || (x && a != b)) mismatches++;
    }
    const uint64_t mapped_runs = lrbtree_counter(t, LRBTREE_HDR_LEAF_ENTRIES);
    // The map's figure is the one measured at loading, hence "about"; the tree's is computed
    // afresh over its present entries.
    std::printf(
        "after updates: %llu runs, bytes per mapped run: lrbtree %.1f, std::map about %.1f; %llu lookup mismatches\n",
        static_cast<unsigned long long>(mapped_runs), static_cast<double>(tree_bytes()) / mapped_runs,
        static_cast<double>(map_bytes) / nruns, static_cast<unsigned long long>(mismatches));
    // Taken down in reverse order of setup: the tree uses the log's block cache, and the cache
    // lives in the log.
    lrbtree_destroy(t);
    vkl_mdcache_teardown(log);
    std::free(log);
    vkl_mblk_pool_destroy();
    return mismatches ? 1 : 0;
}
