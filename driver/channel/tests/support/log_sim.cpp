/*
 * Runs a log on a channel of the simulated card. Construction creates the channel and erases its
 * blocks from 2 up; attach() then reads the block headers into a table and links the log from it.
 * The append helpers submit a request and wait for it, and chain() walks the links held in that
 * table. The destructor drops the log before the channel it uses.
 */
#include "driver/channel/tests/support/log_sim.h"

#include <gtest/gtest.h>

#include "driver/channel/geometry.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/sync_helpers.h"
#include "driver/channel/tests/support/nand_side.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_log_lowlevel.h"
#include "driver/log/vkl_range_tree.h"

vkl_log_info log_sim_params()
{
    vkl_log_info p{};
    p.log_id = 1;
    p.format_sequence = 7;
    p.sector_size = 512;
    p.capacity = 4096;
    p.volume_id[0] = 0x1111;
    p.volume_id[1] = 0x2222;
    return p;
}

log_sim::log_sim(uint32_t pages, uint32_t index_mode)
{
    ac = append_chan_create(pages, index_mode);
    dev = ac->dev;
    for (uint32_t leb = 2; leb < dev->num_erase_blocks; leb++)
        EXPECT_EQ(append_erase(ac, leb), 0);
}

log_sim::~log_sim()
{
    drop();
    // The message is evaluated only when the check fails, so faults()[0] is not reached on an
    // empty list.
    EXPECT_TRUE(ac->sc->card->faults().empty()) << ac->sc->card->faults()[0];
    append_chan_destroy(ac);
}

void log_sim::attach()
{
    ASSERT_EQ(vkl_log_alloc_eb_table(dev, &ebs), 0);
    ASSERT_EQ(vkl_log_init(&log, nullptr, dev, ebs, &params), 0);
    vkl_log_info infos[VKL_LOG_INFOS];
    ASSERT_EQ(vkl_read_eb_headers(dev, ebs, infos, nullptr, 0), 0);
    ASSERT_EQ(vkl_log_attach_relink(&log), 0);
    ASSERT_EQ(vkl_log_attach_link_erased(&log), 0);
    live = true;
}

void log_sim::drop()
{
    // Makes a second call harmless, such as a test's own drop() followed by the destructor's.
    if (!live)
        return;
    vkl_log_teardown(&log);
    vkl_range_tree_destroy(&log.inflight);
    vkl_log_free_eb_table(dev, ebs);
    ebs = nullptr;
    live = false;
}

int32_t log_sim::advance()
{
    pellix_request* r = append_request(ac, PELLIX_REQ_ADVANCE_APPEND_POINT, PELLIX_FMT_UNINITIALIZED, {}, 0);
    r->addr = pellix_addr_make(pellix_addr_leb(dev->append_point), 0);
    int32_t rc = append_submit_wait(r);
    pellix_request_put(r);
    return rc;
}

uint64_t log_sim::append_data(uint64_t lba, uint32_t count, uint32_t seed, uint8_t opcode)
{
    auto data = test_pattern(size_t(dev->packet_data_bytes) * count, seed);
    pellix_request* r = append_request(ac, PELLIX_REQ_APPEND, PELLIX_FMT_PACKETS, data, uint32_t(data.size()));
    r->opcode = opcode;
    r->packet_addr = lba;
    EXPECT_EQ(append_submit_wait(r), 0);
    // Read before the put, which gives up this reference to the request.
    uint64_t at = r->addr;
    pellix_request_put(r);
    return at;
}

uint64_t log_sim::append_record(const void* record, uint32_t length, uint32_t flags)
{
    uint64_t at = 0;
    EXPECT_EQ(varkel_sync_append(&dev, record, length, flags, &at, nullptr), 0);
    return at;
}

std::vector<uint16_t> log_sim::chain() const
{
    std::vector<uint16_t> v;
    // 0xFFFF ends the list. The size bound stops a cycle: with 8 erase blocks the walk ends at 9
    // entries, a length no sound chain reaches.
    for (uint16_t e = log.head_eb; e != 0xFFFF && v.size() <= dev->num_erase_blocks; e = ebs[e].next)
        v.push_back(e);
    return v;
}
