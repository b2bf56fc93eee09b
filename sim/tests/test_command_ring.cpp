// The command ring from the card's side: fetched on the doorbell, replayed in
// order as register writes, checked against the ring's limits.
#include <gtest/gtest.h>

#include "sim/tests/support/sim_fixture.h"

namespace talvex::sim::test {
namespace {

constexpr uint32_t entries = cmd_ring_bytes / 8;

uint32_t probe_target(unsigned pipe, unsigned k) { return bar_register_page[pipe] + probe_first_reg + 4 * (k % 6); }

TEST(CommandRing, WrapWithSplitDoorbellReplaysEveryEntryOnceInOrder) {
    Rig rig;
    rig.start();
    // Move the driver's index close to the end, as after a long run.
    for (unsigned k = 0; k < entries - 5; ++k) rig.push(probe_target(0, k), k);
    rig.post();
    ASSERT_EQ(rig.probe().writes.size(), entries - 5);
    rig.probe().writes.clear();

    // 12 entries from index entries-5: the doorbell is split at the wrap.
    for (unsigned k = 0; k < 12; ++k) rig.push(probe_target(0, k), 0xA000 + k);
    rig.dma.clear_log();
    rig.post();

    const auto& w = rig.probe().writes;
    ASSERT_EQ(w.size(), 12u);
    for (unsigned k = 0; k < 12; ++k) {
        EXPECT_EQ(w[k].value, 0xA000 + k);
        EXPECT_EQ(w[k].reg, probe_first_reg + 4 * (k % 6));
        EXPECT_EQ(w[k].origin, WriteOrigin::ring);
    }
    // The fetches stayed inside the ring: one before the wrap, one after it.
    for (const auto& a : rig.dma.log()) {
        EXPECT_TRUE(a.ok);
        EXPECT_GE(a.addr, cmd_ring_bus);
        EXPECT_LE(a.addr + a.len, cmd_ring_bus + cmd_ring_bytes);
    }
    auto s = rig.card->ring_state(0);
    EXPECT_EQ(s.cmd_fetch_index, 7u);
    EXPECT_EQ(s.cmd_entries_pending, 0u);
    EXPECT_EQ(s.cmd_entries_replayed, uint64_t(entries) + 7);
    // The fetcher's current pointer follows the fetch index.
    EXPECT_EQ(rig.we(0, 288), uint32_t(cmd_ring_bus + 7 * 8));
    EXPECT_TRUE(rig.card->faults().empty());
}

TEST(CommandRing, EntriesWaitForTheFetcherToStart) {
    Rig rig;
    rig.set_we(0, 288, uint32_t(cmd_ring_bus));
    rig.set_we(0, 292, uint32_t(cmd_ring_bus >> 32));
    rig.set_we(0, 296, cmd_ring_bytes);
    for (unsigned k = 0; k < 3; ++k) rig.push(probe_target(0, k), k);
    rig.post();
    EXPECT_TRUE(rig.probe().writes.empty());
    EXPECT_EQ(rig.card->ring_state(0).cmd_entries_pending, 3u);
    rig.set_we(0, 260, 0xF903);
    EXPECT_EQ(rig.probe().writes.size(), 3u);
}

TEST(CommandRing, DriverFaultsAreReportedAndChangeNothing) {
    struct Case {
        const char* name;
        void (*act)(Rig&);
        const char* fault;
    };
    const Case cases[] = {
        {"target outside the ring list",
         [](Rig& r) {
             r.push(bar_register_page[0] + 132, 0xFFFFFFFF);  // reset control is never a ring target
             r.post();
         },
         "no ring target"},
        {"another pipeline's block",
         [](Rig& r) {
             r.push(bar_completion[1] + 40, 1);
             r.post();
         },
         "no ring target of this pipeline"},
        {"doorbell of partial entries", [](Rig& r) { r.set_we(0, 280, 12); }, "not whole entries"},
        {"doorbell beyond the unfetched entries",
         [](Rig& r) {
             r.set_we(0, 260, 0xFA02);  // fetcher stopped
             r.set_we(0, 280, cmd_ring_bytes - 8);
             r.set_we(0, 280, 16);
         },
         "command ring overrun"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.start();
        uint32_t status = rig.page(0, 132);
        c.act(rig);
        auto f = rig.card->faults();
        ASSERT_FALSE(f.empty());
        EXPECT_NE(f.back().find(c.fault), std::string::npos) << f.back();
        EXPECT_EQ(rig.page(0, 132), status);
        EXPECT_TRUE(rig.probe().writes.empty());
    }
}

TEST(CommandRing, FetchFromUnmappedRingIsADmaFault) {
    Rig rig;
    rig.start();
    rig.set_we(0, 292, 0x77);  // ring moved to an address nothing maps
    rig.push(probe_target(0, 0), 1);
    rig.dma.clear_log();
    rig.set_we(0, 280, 8);
    EXPECT_TRUE(rig.probe().writes.empty());
    uint32_t st = rig.we(0, 260);
    EXPECT_TRUE(st & (1u << 12)) << "Error";
    EXPECT_FALSE(st & (1u << 10)) << "Running";
    for (const auto& a : rig.dma.log()) EXPECT_FALSE(a.ok);
    ASSERT_FALSE(rig.card->faults().empty());
    EXPECT_NE(rig.card->faults().back().find("DMA fault"), std::string::npos);
}

} // namespace
} // namespace talvex::sim::test
