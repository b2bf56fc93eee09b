// The register pages: identity and version registers, windowed access, module
// claims, the controller reset, the second pipeline.
#include <gtest/gtest.h>

#include "sim/tests/support/sim_fixture.h"

namespace talvex::sim::test {
namespace {

TEST(Registers, IdentityPassesTheDriversChecksAndIsReadOnly)
{
    Rig rig;
    uint32_t f = rig.page(0, 208);
    EXPECT_GE(f, 109322u);
    EXPECT_LE(f, 0x3FFFFFFFu);
    EXPECT_EQ(rig.page(0, 4608) & 0x7F, 3u);
    uint32_t v = rig.page(0, 4616);
    EXPECT_GE(v, 0x70040Du);
    EXPECT_LT(v, 0x700800u);
    EXPECT_NE(rig.page(0, 4620), 0u);
    EXPECT_EQ(rig.page(0, 4672), 1u);
    EXPECT_EQ(rig.page(0, 4708), 0u);
    // Plausible sensor readings for a start: core and aux supplies in range.
    uint32_t core = rig.page(0, 1300) & 0xFFFF, aux = rig.page(0, 1304) & 0xFFFF;
    EXPECT_TRUE(core >= 20754 && core <= 22936);
    EXPECT_TRUE(aux >= 51883 && aux <= 57343);
    EXPECT_EQ(rig.page(0, 1852) & 0x80000008u, 0x80000008u);
    rig.set_page(0, 4616, 0);
    rig.set_page(0, 208, 0);
    EXPECT_EQ(rig.page(0, 4616), v);
    EXPECT_EQ(rig.page(0, 208), f);
    // Unclaimed registers are stored and read back; the update flag is writable.
    rig.set_page(0, 4708, 1);
    EXPECT_EQ(rig.page(0, 4708), 1u);
    rig.set_page(0, 5888, 0x40000000);
    EXPECT_EQ(rig.page(0, 5888), 0x40000000u);
}

TEST(Registers, ClaimedRegistersGoToTheirModule)
{
    Rig rig;
    rig.set_page(0, 7004, 42);
    ASSERT_EQ(rig.probe().writes.size(), 1u);
    EXPECT_EQ(rig.probe().writes[0].reg, 7004u);
    EXPECT_EQ(rig.probe().writes[0].origin, WriteOrigin::mmio);
    EXPECT_EQ(rig.page(0, 7004), 42u);  // stored before the module sees it
}

TEST(Registers, WindowedCardAnswersThroughItsWindow)
{
    Rig rig("windowed");
    // The driver's probe.
    rig.set_page(0, 4092, 0xFFC);
    EXPECT_EQ(rig.page(0, 4616), 0xCAFECAFEu);
    // A windowed read: offset into 4092, then register 60.
    rig.set_page(0, 4092, 4616);
    EXPECT_EQ(rig.page(0, 60), 0x700414u);
    rig.set_page(0, 4092, 208);
    EXPECT_EQ(rig.page(0, 60), 109500u);
    // Writes stay direct.
    rig.set_page(0, 4708, 1);
    rig.set_page(0, 4092, 4708);
    EXPECT_EQ(rig.page(0, 60), 1u);
    // JTAG TDO is read directly on this firmware.
    rig.set_page(0, 2064, 1);
    EXPECT_EQ(rig.page(0, 2064), 1u);
    // A direct card reads registers directly.
    Rig direct;
    direct.set_page(0, 4092, 0xFFC);
    EXPECT_EQ(direct.page(0, 4616), 0x700414u);
}

TEST(Registers, ResetSequenceReturnsRingsAndEnginesToPowerOn)
{
    Rig rig("dual");
    rig.start(0);
    rig.card->inject_record(0, 0x120);
    rig.push(bar_register_page[0] + probe_first_reg, 1);
    rig.post();
    ASSERT_EQ(rig.card->ring_state(0).words_written, 1u);
    ASSERT_TRUE(rig.card->ring_state(0).fetcher_running);

    // The driver's reset sequence on the card window.
    rig.set_page(0, 132, 0xFFFFFFFF);
    rig.set_page(0, 132, 0);
    rig.set_page(0, 3088, 0);
    rig.set_page(0, 132, 1);
    rig.set_cb(0, 8, 0x80000000);
    rig.set_cb(0, 8, 0);
    rig.set_cb(0, 4, 0x800000);
    rig.set_cb(0, 0, 3);
    rig.set_page(0, 132, 0);
    rig.set_page(0, 252, 0);

    for (unsigned p = 0; p < 2; ++p) {
        auto s = rig.card->ring_state(p);
        EXPECT_FALSE(s.fetcher_running);
        EXPECT_FALSE(s.cmpl_enabled);
        EXPECT_TRUE(s.masked);
        EXPECT_EQ(s.words_written, 0u);
        EXPECT_EQ(s.cmd_base, 0u);
        EXPECT_EQ(s.write_status, 0u);
        EXPECT_EQ(rig.probe(p).resets, 1u) << "a reset of the master pipeline resets the card";
    }
    EXPECT_EQ(rig.cb(0, 4), 0x00010004u);  // dma common version
    EXPECT_EQ(rig.page(0, 4616), 0x700414u) << "identity survives";
}

TEST(Registers, SecondPipelineHasItsOwnPageAndBlocks)
{
    Rig rig("dual");
    EXPECT_EQ(rig.page(0, 4608) & 0x7F, 3u);
    EXPECT_EQ(rig.page(0, 4672), 2u);
    EXPECT_EQ(rig.page(1, 4616), 0x700414u);
    rig.set_page(1, 7008, 5);
    EXPECT_TRUE(rig.probe(0).writes.empty());
    ASSERT_EQ(rig.probe(1).writes.size(), 1u);
    // Pipeline 1's ring may not target pipeline 0's page.
    rig.set_we(1, 288, uint32_t(cmd_ring_bus));
    rig.set_we(1, 292, uint32_t(cmd_ring_bus >> 32));
    rig.set_we(1, 296, cmd_ring_bytes);
    rig.set_we(1, 260, 0xF903);
    rig.push(bar_register_page[0] + probe_first_reg, 1);
    rig.push(bar_register_page[1] + probe_first_reg, 2);
    rig.post(1);
    EXPECT_TRUE(rig.probe(0).writes.empty());
    ASSERT_EQ(rig.probe(1).writes.size(), 2u);
    EXPECT_EQ(rig.probe(1).writes[1].value, 2u);
    EXPECT_EQ(rig.card->faults().size(), 1u);
    // A one-pipeline card has nothing at pipeline 1's blocks.
    Rig single;
    EXPECT_EQ(single.card->mmio_read32(bar_register_page[1] + 4616), 0u);
    EXPECT_EQ(single.card->mmio_read32(0x20000), 0xFFFFFFFFu);
    EXPECT_EQ(single.card->mmio_read32(0x8002), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace talvex::sim::test
