// The log's append point on a running channel of the simulated card: the log
// opens its erase blocks through the channel's real transitions, is torn down
// and attached again from the openers it wrote, and sets the recovered
// append point with the real synchronous request and issue handler. The tail
// erase block must then be writable and the next erase-block switch succeed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/channel/geometry.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/sync_append_point.h"
#include "driver/channel/tests/support/append_chan.h"
#include "driver/channel/tests/support/nand_side.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_range_tree.h"

namespace {

constexpr uint16_t NONE = 0xFFFF;

vkl_log_info log_params()
{
    vkl_log_info p{};
    p.log_id = 1;
    p.format_sequence = 7;
    p.sector_size = 512;
    p.capacity = 1000;
    p.volume_id[0] = 0x1111;
    p.volume_id[1] = 0x2222;
    return p;
}

class LogOnChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ac = append_chan_create();
        dev = ac->dev;
        for (uint32_t leb = 2; leb < dev->num_erase_blocks; leb++)
            ASSERT_EQ(append_erase(ac, leb), 0);
    }
    void TearDown() override
    {
        drop_log();
        EXPECT_TRUE(ac->sc->card->faults().empty()) << ac->sc->card->faults()[0];
        append_chan_destroy(ac);
    }

    // A log over the channel attached from the openers on flash (what the
    // block device's attach does before its recovery).
    void attach()
    {
        ASSERT_EQ(vkl_log_alloc_eb_table(dev, &ebs), 0);
        ASSERT_EQ(vkl_log_init(&log, nullptr, dev, ebs, &params), 0);
        ASSERT_EQ(dev->log_ops, &vkl_log_channel_ops);
        ASSERT_EQ(dev->eb_header_bytes, log.geometry.opener_bytes) << "the layout the channel was set up with";
        vkl_log_info infos[VKL_LOG_INFOS];
        ASSERT_EQ(vkl_read_eb_headers(dev, ebs, infos, nullptr, 0), 0);
        ASSERT_EQ(vkl_log_attach_relink(&log), 0);
        ASSERT_EQ(vkl_log_attach_link_erased(&log), 0);
        live = true;
    }
    void drop_log()
    {
        if (!live)
            return;
        vkl_log_teardown(&log);
        vkl_range_tree_destroy(&log.inflight);
        vkl_log_free_eb_table(dev, ebs);
        ebs = nullptr;
        live = false;
    }

    uint32_t func(uint16_t eb) { return kvkl_state_get(&ebs[eb].func_state); }

    // One packet appended; where it went.
    uint64_t append_packet(uint64_t lba)
    {
        auto data = test_pattern(dev->packet_data_bytes, uint32_t(lba));
        pellix_request* r = append_request(ac, PELLIX_REQ_APPEND, PELLIX_FMT_PACKETS, data, uint32_t(data.size()));
        r->opcode = 0x90;
        r->packet_addr = lba;
        EXPECT_EQ(append_submit_wait(r), 0);
        uint64_t at = r->addr;
        pellix_request_put(r);
        return at;
    }

    int32_t advance()
    {
        pellix_request* r = append_request(ac, PELLIX_REQ_ADVANCE_APPEND_POINT, PELLIX_FMT_UNINITIALIZED, {}, 0);
        r->addr = pellix_addr_make(pellix_addr_leb(dev->append_point), 0);
        int32_t rc = append_submit_wait(r);
        pellix_request_put(r);
        return rc;
    }

    append_chan* ac = nullptr;
    nand_dev* dev = nullptr;
    vkl_log_info params = log_params();
    vkl_log log{};
    vkl_log_eb* ebs = nullptr;
    bool live = false;
};

TEST_F(LogOnChannel, AfterAttachTheTailIsWritableAndTheNextSwitchSucceeds)
{
    // A first life: two erase blocks opened by the channel's transitions
    // through the log, a packet in each; the teardown takes the append point
    // away (the open block is closed).
    attach();
    ASSERT_EQ(log.tail_eb, NONE);
    ASSERT_EQ(advance(), 0);
    const uint16_t first = log.tail_eb;
    append_packet(0x100);
    ASSERT_EQ(advance(), 0);
    const uint16_t tail = log.tail_eb;
    ASSERT_NE(first, tail);
    const uint64_t tail_seq = ebs[tail].sequence;
    append_packet(0x200);
    drop_log();
    EXPECT_EQ(pellix_addr_leb(dev->append_point), NONE);
    ASSERT_FALSE(pellix_channel_failed(dev));

    // Attached again from what is on flash: the chain is linked closed.
    attach();
    ASSERT_EQ(log.head_eb, first);
    ASSERT_EQ(log.tail_eb, tail);
    EXPECT_EQ(ebs[tail].sequence, tail_seq);
    EXPECT_EQ(func(tail), VKL_LEB_FUNC_CLOSED);

    // The recovered append point: the end of the tail block.
    const uint64_t end = pellix_addr_make(tail, pellix_leb_payload_bytes(dev, tail));
    ASSERT_EQ(vkl_log_set_append_point(&log, end), 0);
    EXPECT_EQ(dev->append_point, end);
    EXPECT_EQ(func(tail), VKL_LEB_FUNC_WRITING) << "the tail is the append block again";
    EXPECT_EQ(log.open_eb, tail);

    // The next append switches blocks: the log closes the tail and opens the
    // next block after it.
    const uint64_t at = append_packet(0x300);
    ASSERT_FALSE(pellix_channel_failed(dev));
    const uint16_t next = log.tail_eb;
    ASSERT_NE(next, tail);
    EXPECT_EQ(pellix_addr_leb(at), next);
    EXPECT_EQ(func(tail), VKL_LEB_FUNC_CLOSED);
    EXPECT_EQ(func(next), VKL_LEB_FUNC_WRITING);
    EXPECT_EQ(ebs[next].prev, tail);
    EXPECT_EQ(ebs[next].sequence, tail_seq + 64);
    append_sync(ac);
    std::vector<uint8_t> got;
    ASSERT_EQ(append_read(ac, next, pellix_addr_offset(at), dev->packet_bytes, &got), 0);
    auto want = test_pattern(dev->packet_data_bytes, 0x300);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + 8));

    // The synchronous request reports the append point it replaced.
    const uint64_t before = dev->append_point;
    uint64_t old = 0;
    ASSERT_EQ(varkel_sync_set_append_point(dev, pellix_addr_make(NONE, 0), &old), 0);
    EXPECT_EQ(old, before);
    EXPECT_EQ(pellix_addr_leb(dev->append_point), NONE);
}

} // namespace
