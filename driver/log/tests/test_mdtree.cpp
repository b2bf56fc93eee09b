// The metadata map over a log with its validity bitmap and digest: key
// routing, the sizes the map accepts, walks and their lock contract, the
// invalidation path, and a randomised run of writes, overwrites and trims
// that checks the map, the bitmap and the valid counts against each other
// after every step.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <random>
#include <set>

#include "driver/blockdev/vkl_bdev.h"
#include "driver/log/tests/support/log_doubles.h"
#include "driver/log/tests/support/md_fixture.h"
#include "driver/log/vkl_digest.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"

namespace {

constexpr uint64_t G32 = 1ull << 32;
constexpr uint64_t SYS = VKL_MDTREE_SYS_FIRST;

// ---- randomised writes, overwrites and trims --------------------------------------------------

struct model_run {
  md_log& m;
  std::mt19937_64 rng;
  std::map<uint64_t, uint64_t> model;  // sector -> position
  uint64_t cursor;                     // next packet to write
  std::vector<std::pair<uint64_t, uint64_t>> zones;

  model_run(md_log& mm, uint64_t seed, std::vector<std::pair<uint64_t, uint64_t>> z)
      : m(mm), rng(seed), cursor(mm.pos(0, 0)), zones(std::move(z)) {}

  uint64_t pick(uint64_t n) { return rng() % n; }

  // A range inside one zone.
  lrbtree_range range(uint64_t max_len) {
    auto [first, len] = zones[pick(zones.size())];
    uint64_t n = 1 + pick(max_len);
    if (n > len) n = len;
    return {first + pick(len - n + 1), n};
  }

  // System data goes in and out with code 4 (no digest work).
  // Writes record their digest (codes 0, 7, 9); removals take any code.
  vkl_update_origin origin(const lrbtree_range& r, bool writing = false) {
    static const uint32_t removing[] = {0, 1, 2, 3, 12};
    static const uint32_t recording[] = {0, 7, 9};
    if (r.first >= (1ull << 48)) return {VKL_ORIGIN_SYSTEM, nullptr};
    return {writing ? recording[pick(3)] : removing[pick(5)], nullptr};
  }

  bool write() {
    lrbtree_range r = range(100);
    const uint64_t end = vkl_log_addr_advance(m.log(), cursor, r.length);
    if (end == VKL_LOG_POS_INVALID) return false;  // the chain is full
    vkl_update_origin o = origin(r, true);
    int64_t delta = 0;
    const size_t before = model.size();
    EXPECT_EQ(0, vkl_mdtree_add(m.map, r, cursor, &delta, &o));
    uint16_t eb;
    uint32_t packet;
    EXPECT_TRUE(vkl_log_position_split(m.log()->positions_per_eb, cursor, &eb, &packet));
    EXPECT_EQ(0, vkl_vbm_mark_range(m.log(), 1, eb, packet, static_cast<uint32_t>(r.length)));
    if (m.log()->params.cache_format) {
      EXPECT_EQ(0, vkl_digest_record(m.log(), eb, packet, static_cast<uint32_t>(r.length), o.code));
    }
    for (uint64_t i = 0; i < r.length; i++) model[r.first + i] = vkl_log_addr_advance(m.log(), cursor, i);
    EXPECT_EQ(static_cast<int64_t>(model.size() - before), delta);
    cursor = end;
    return true;
  }

  void trim() {
    lrbtree_range r = range(3000);
    vkl_update_origin o = origin(r);
    int64_t delta = 0;
    const size_t before = model.size();
    EXPECT_EQ(0, vkl_mdtree_update(m.map, r, 0, ~0ull, &delta, &o));
    model.erase(model.lower_bound(r.first), model.lower_bound(r.first + r.length));
    EXPECT_EQ(static_cast<int64_t>(model.size()) - static_cast<int64_t>(before), delta);
  }

  // Sectors taken without data: horizon 0, up to the 2,048 the map allows.
  void take() {
    lrbtree_range r = range(VKL_MDTREE_MAX_ZERO_HORIZON);
    vkl_update_origin o = origin(r);
    EXPECT_EQ(0, vkl_mdtree_update(m.map, r, 0, 0, nullptr, &o));
    for (uint64_t i = 0; i < r.length; i++) model[r.first + i] = 0;
  }

  // Removes what still maps into EBs up to a chain EB's sequence: a run
  // goes whole when its first packet is older than the horizon.
  void ditch() {
    lrbtree_range r = range(3000);
    const uint64_t seq = m.log()->ebs[m.chain_eb(static_cast<uint32_t>(pick(10)))].sequence;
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
      bool older = true;
      if (vkl_log_position_split(c->log->positions_per_eb, e->position, &eb, &packet))
        older = static_cast<int64_t>(((c->log->ebs[eb].sequence << 24) | packet) - c->H) < 0;
      if (older)
        for (uint64_t i = 0; i < rr->length; i++) c->gone.insert(rr->first + i);
      return 0;
    };
    const vkl_mdtree_range_callbacks cbs{cb, nullptr, nullptr};
    ASSERT_EQ(0, vkl_mdtree_enumerate(m.map, r, &cbs, &c, 0));
    vkl_update_origin o{3, nullptr};
    EXPECT_EQ(0, vkl_mdtree_update(m.map, r, 0, H, nullptr, &o));
    for (uint64_t s : c.gone) model.erase(s);
  }

  void check(int step) {
    std::map<uint64_t, uint64_t> got;
    std::string why = check_consistency(m, zones, &got);
    ASSERT_EQ("", why) << "after step " << step;
    ASSERT_EQ(model, got) << "after step " << step;
  }
};

struct random_case {
  const char* name;
  bool cache;
  uint64_t lbalimit;
};

class MapRandom : public ::testing::TestWithParam<random_case> {};

TEST_P(MapRandom, ValidCountsBitsAndReferencesAgreeAfterEveryStep) {
  const random_case& c = GetParam();
  md_log m(c.cache, c.lbalimit);
  // Zones: across the lo/hi boundary, the start of the space, and the
  // system range where the bitmap images live.
  model_run run(m, 0x5EED + c.cache, {{G32 - 3000, 6000}, {0, 3000}, {SYS + 0xF70000 - 1000, 3000}});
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

INSTANTIATE_TEST_SUITE_P(Logs, MapRandom,
                         ::testing::Values(random_case{"plain", false, G32 + (1ull << 20)},
                                           random_case{"digests", true, G32 + (1ull << 20)},
                                           random_case{"wide", true, 1ull << 48}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
