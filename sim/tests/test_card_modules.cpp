// The card with its real modules: a bank command travels ring → register page
// → NAND side → completion ring, and an interrupt follows.
#include <gtest/gtest.h>

#include "sim/tests/support/sim_fixture.h"

namespace talvex::sim::test {
namespace {

// Acts as a driver would, using only mapped host memory and register writes. The rings are
// described to the card before they are started, and both entries are in memory before the
// doorbell. The results are checked right after the doorbell write with no wait, so the work must
// be finished when that write returns.
TEST(CardModules, BankResetThroughTheRingCompletesOnTheCompletionRing)
{
    TempDir root;
    std::string error, dir = root.path() + "/cards/c0";
    ASSERT_EQ(card_image_create(dir, "small", "", error), 0) << error;
    auto card = Card::open(dir, {0, 1, 0, 0}, hw::InterruptMode::msi, error);
    ASSERT_TRUE(card) << error;
    TestDma dma;
    TestIrq irq;
    card->connect(&dma, &irq);
    auto* cmd = reinterpret_cast<uint32_t*>(dma.map(cmd_ring_bus, cmd_ring_bytes));
    auto* cmpl = reinterpret_cast<uint32_t*>(dma.map(cmpl_ring_bus, cmpl_ring_bytes));
    // A word the card has not written keeps the marker and cannot pass for a record.
    for (uint32_t i = 0; i < cmpl_ring_bytes / 4; ++i) cmpl[i] = empty_marker;

    card->mmio_write32(288, uint32_t(cmd_ring_bus));
    card->mmio_write32(292, uint32_t(cmd_ring_bus >> 32));
    card->mmio_write32(296, cmd_ring_bytes);
    card->mmio_write32(bar_completion[0] + 24, uint32_t(cmpl_ring_bus));
    card->mmio_write32(bar_completion[0] + 28, uint32_t(cmpl_ring_bus >> 32));
    card->mmio_write32(bar_completion[0] + 32, cmpl_ring_bytes);
    card->mmio_write32(260, 0xF903);
    card->mmio_write32(bar_completion[0] + 16, 1);
    card->mmio_write32(bar_completion[0] + 20, 0);
    card->mmio_write32(bar_register_page[0] + 512, 0);  // bank tags restart

    // Each entry is the value, then the register it goes to.
    const uint32_t entries[][2] = {
        {0xFFFFFFFF, bar_register_page[0] + 404},
        {1u << 28 | 0x7CFFFF2, bar_register_page[0] + 400},  // bank 1 reset, forced
    };
    for (unsigned i = 0; i < 2; ++i) {
        cmd[2 * i] = entries[i][0];
        cmd[2 * i + 1] = entries[i][1];
    }
    // Two entries of 8 bytes make 16.
    card->mmio_write32(280, 16);

    // This check and the next together require the word 0x121: 0x21 in the low byte and 1 above
    // it.
    EXPECT_EQ(cmpl[0] & 0xFF, 0x21u) << std::hex << cmpl[0];
    EXPECT_EQ(cmpl[0] >> 8, 1u) << "the bank's first command";
    EXPECT_GE(irq.count[0].load(), 1u);
    EXPECT_EQ(card->mmio_read32(bar_register_page[0] + 4 * 1) & 0xFFFFFF, 1u) << "completed count of bank 1";
}

}  // namespace
}  // namespace talvex::sim::test
