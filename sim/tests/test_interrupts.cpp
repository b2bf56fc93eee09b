// Interrupts follow the completion block's arm and disarm exactly: MSI sends a
// message per event while armed, the line is a level.
#include <gtest/gtest.h>

#include "sim/tests/support/sim_fixture.h"

namespace talvex::sim::test {
namespace {

enum class Act { post, mask, unmask, ack_disarm, ack_arm, kick, line_off, line_on };

struct Step {
    Act act;
    uint32_t words;  // acknowledge count
    unsigned raised;  // interrupts raised so far
    bool line;  // line level afterwards (line mode)
};

void run(Rig& rig, const Step* steps, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (s.act) {
        case Act::post: rig.card->inject_record(0, 0x00000020); break;
        case Act::mask: rig.set_cb(0, 20, 1); break;
        case Act::unmask: rig.set_cb(0, 20, 0); break;
        case Act::ack_disarm: rig.set_cb(0, 40, s.words | 0x80000000u); break;
        case Act::ack_arm: rig.set_cb(0, 40, s.words); break;
        case Act::kick: rig.set_cb(0, 100, 1); break;
        case Act::line_off: rig.card->cfg_write(0x04, 2, rig.card->cfg_read(0x04, 2) | 0x400); break;
        case Act::line_on: rig.card->cfg_write(0x04, 2, rig.card->cfg_read(0x04, 2) & ~0x400u); break;
        }
        EXPECT_EQ(rig.irq.count[0].load(), s.raised);
        EXPECT_EQ(rig.irq.count[1].load(), 0u);
        if (rig.card->interrupt_mode() == hw::InterruptMode::line) {
            EXPECT_EQ(rig.card->ring_state(0).line_asserted, s.line);
        }
    }
}

TEST(Interrupts, MsiFollowsArmAndDisarm)
{
    Rig rig("default", hw::InterruptMode::msi);
    rig.start();  // masked
    const Step steps[] = {
        {Act::post, 0, 0, false},  // masked: no message
        {Act::unmask, 0, 1, false},  // unmasked with an unread word
        {Act::post, 0, 2, false},  // armed: one message per record
        {Act::mask, 0, 2, false},  // the drain masks
        {Act::post, 0, 2, false},    {Act::ack_arm, 3, 2, false},  // all read, re-armed: nothing unread
        {Act::post, 0, 3, false},    {Act::ack_disarm, 1, 3, false},  // the driver polls
        {Act::post, 0, 3, false},    {Act::kick, 0, 3, false},  // still disarmed
        {Act::ack_arm, 0, 4, false},  // re-armed with a record waiting
        {Act::kick, 0, 5, false},  // re-signal while something is unread
        {Act::ack_arm, 1, 5, false}, {Act::kick, 0, 5, false},  // nothing unread: no message
    };
    run(rig, steps, std::size(steps));
}

TEST(Interrupts, LineIsALevel)
{
    Rig rig("default", hw::InterruptMode::line);
    rig.start();
    const Step steps[] = {
        {Act::post, 0, 0, false},  // masked
        {Act::unmask, 0, 1, true},  // asserted
        {Act::post, 0, 1, true},  // stays asserted: no new edge
        {Act::mask, 0, 1, false},  // the service routine masks
        {Act::unmask, 0, 2, true},  // still unread: asserted again
        {Act::ack_arm, 2, 2, false},  // all read
        {Act::post, 0, 3, true},      {Act::ack_disarm, 1, 3, false},
        {Act::kick, 0, 3, false},     {Act::post, 0, 3, false},  // disarmed
        {Act::ack_arm, 0, 4, true},  // re-armed with a record waiting
        {Act::kick, 0, 5, true},  // re-signal of the asserted line
        {Act::line_off, 0, 5, false},  // interrupt disable in the command register
        {Act::line_on, 0, 6, true},
    };
    run(rig, steps, std::size(steps));
}

TEST(Interrupts, EachPipelineSignalsItsOwnVector)
{
    Rig rig("dual", hw::InterruptMode::msi);
    rig.start(0);
    rig.set_cb(0, 20, 0);
    rig.set_cb(1, 24, uint32_t(cmpl_ring_bus + cmpl_ring_bytes / 2));  // second half of the same buffer
    rig.set_cb(1, 28, uint32_t(cmpl_ring_bus >> 32));
    rig.set_cb(1, 32, cmpl_ring_bytes / 2);
    rig.set_cb(1, 16, 1);
    rig.set_cb(1, 20, 0);
    rig.card->inject_record(1, 0x00000020);
    EXPECT_EQ(rig.irq.count[0].load(), 0u);
    EXPECT_EQ(rig.irq.count[1].load(), 1u);
    EXPECT_EQ(rig.cmpl[cmpl_ring_bytes / 8], 0x20u);
    rig.card->inject_record(0, 0x00000020);
    EXPECT_EQ(rig.irq.count[0].load(), 1u);
}

}  // namespace
}  // namespace talvex::sim::test

namespace talvex::sim::test {
namespace {

// A host whose interrupt path reads the card at once, as a service routine does.
struct CallingSink final : hw::InterruptSink {
    Card* card = nullptr;
    unsigned calls = 0;
    uint32_t seen = 0;
    void raise(unsigned) override
    {
        ++calls;
        seen = card->mmio_read32(bar_completion[0] + 44);
        card->mmio_write32(bar_completion[0] + 20, 1);
    }
};

TEST(Interrupts, TheHostMayCallBackFromItsInterruptPath)
{
    Rig rig("default", hw::InterruptMode::line);
    rig.start();
    CallingSink sink;
    sink.card = rig.card.get();
    rig.card->connect(&rig.dma, &sink);
    rig.set_cb(0, 20, 0);
    rig.card->inject_record(0, 0x00000020);
    EXPECT_EQ(sink.calls, 1u);
    EXPECT_EQ(sink.seen & 0xFFFFFF, 1u);
    EXPECT_FALSE(rig.card->ring_state(0).line_asserted) << "masked by the service routine";
}

}  // namespace
}  // namespace talvex::sim::test
