// The log's append point on a running channel of the simulated card: the log
// opens its erase blocks through the channel's real transitions, is torn down
// and attached again from the openers it wrote, and sets the recovered
// append point with the real synchronous request and issue handler. The tail
// erase block must then be writable and the next erase-block switch succeed.
#include <gtest/gtest.h>

#include <vector>

#include "driver/channel/geometry.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/sync_append_point.h"
#include "driver/tests/rig/log_sim.h"
#include "driver/tests/rig/nand_side.h"
#include "driver/log/vkl_eb.h"

namespace {

constexpr uint16_t NONE = 0xFFFF;

class LogOnChannel : public ::testing::Test {
protected:
    // A log over the channel attached from the openers on flash (what the
    // block device's attach does before its recovery), on the layout the
    // channel was set up with.
    void attach()
    {
        s.attach();
        ASSERT_EQ(dev->log_ops, &vkl_log_channel_ops);
        ASSERT_EQ(dev->eb_header_bytes, log.geometry.opener_bytes);
    }

    log_sim s;
    nand_dev* dev = s.dev;
    vkl_log& log = s.log;
    vkl_log_eb*& ebs = s.ebs;
};

TEST_F(LogOnChannel, AfterAttachTheTailIsWritableAndTheNextSwitchSucceeds)
{
    // A first life: two erase blocks opened by the channel's transitions
    // through the log, a packet in each; the teardown takes the append point
    // away (the open block is closed).
    attach();
    ASSERT_EQ(log.tail_eb, NONE);
    ASSERT_EQ(s.advance(), 0);
    const uint16_t first = log.tail_eb;
    s.append_data(0x100, 1, 0x100);
    ASSERT_EQ(s.advance(), 0);
    const uint16_t tail = log.tail_eb;
    ASSERT_NE(first, tail);
    const uint64_t tail_seq = ebs[tail].sequence;
    s.append_data(0x200, 1, 0x200);
    s.drop();
    EXPECT_EQ(pellix_addr_leb(dev->append_point), NONE);
    ASSERT_FALSE(pellix_channel_failed(dev));

    // Attached again from what is on flash: the chain is linked closed.
    attach();
    ASSERT_EQ(log.head_eb, first);
    ASSERT_EQ(log.tail_eb, tail);
    EXPECT_EQ(ebs[tail].sequence, tail_seq);
    EXPECT_EQ(s.func(tail), VKL_LEB_FUNC_CLOSED);

    // The recovered append point: the end of the tail block.
    const uint64_t end = pellix_addr_make(tail, pellix_leb_payload_bytes(dev, tail));
    ASSERT_EQ(vkl_log_set_append_point(&log, end), 0);
    EXPECT_EQ(dev->append_point, end);
    EXPECT_EQ(s.func(tail), VKL_LEB_FUNC_WRITING) << "the tail is the append block again";
    EXPECT_EQ(log.open_eb, tail);

    // The next append switches blocks: the log closes the tail and opens the
    // next block after it.
    const uint64_t at = s.append_data(0x300, 1, 0x300);
    ASSERT_FALSE(pellix_channel_failed(dev));
    const uint16_t next = log.tail_eb;
    ASSERT_NE(next, tail);
    EXPECT_EQ(pellix_addr_leb(at), next);
    EXPECT_EQ(s.func(tail), VKL_LEB_FUNC_CLOSED);
    EXPECT_EQ(s.func(next), VKL_LEB_FUNC_WRITING);
    EXPECT_EQ(ebs[next].prev, tail);
    EXPECT_EQ(ebs[next].sequence, tail_seq + 64);
    s.sync();
    std::vector<uint8_t> got;
    ASSERT_EQ(append_read(s.ac, next, pellix_addr_offset(at), dev->packet_bytes, &got), 0);
    auto want = test_pattern(dev->packet_data_bytes, 0x300);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + 8));

    // The synchronous request reports the append point it replaced.
    const uint64_t before = dev->append_point;
    uint64_t old = 0;
    ASSERT_EQ(varkel_sync_set_append_point(dev, pellix_addr_make(NONE, 0), &old), 0);
    EXPECT_EQ(old, before);
    EXPECT_EQ(pellix_addr_leb(dev->append_point), NONE);
}

}  // namespace
