// The checkpoint's write of the metadata block cache on a running channel of
// the simulated card: every cached block goes to flash as one metadata packet
// (opcode 0x8A, the block's address, its page), in the cache's creation
// order, and the completions count the erase blocks the packets used as
// progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "driver/channel/geometry.h"
#include "driver/tests/rig/log_sim.h"
#include "driver/tests/rig/nand_side.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/log/vkl_packet.h"

namespace {

TEST(MdcacheWriteAll, EveryBlockLandsAsOneMetadataPacketInCreationOrderAcrossAnEraseBlockEnd)
{
    log_sim s;
    s.attach();
    ASSERT_EQ(s.advance(), 0);
    vkl_log* log = &s.log;
    nand_dev* dev = s.dev;
    const vkl_log_geometry& g = log->geometry;
    const uint16_t first_eb = uint16_t(pellix_addr_leb(dev->append_point));
    const uint32_t start = pellix_addr_offset(dev->append_point);

    // More blocks than the rest of the open erase block holds, created out
    // of address order; each page a pattern of its own.
    const uint32_t room = (pellix_leb_payload_bytes(dev, first_eb) - g.closer_bytes - start) / g.md_packet_bytes;
    const uint32_t n = room + 3;
    std::vector<mblk*> blocks;
    for (uint32_t i = 0; i < n; i++) {
        const uint64_t addr = 0xFFFFFFFF000000ull + uint64_t((i * 7) % n) * 8;
        mblk* b = nullptr;
        ASSERT_EQ(vkl_mdblock_get(&b, log, addr, VKL_MDBLOCK_CREATE_NEW), 0) << i;
        const auto pattern = test_pattern(VKL_MD_PAGE_BYTES, uint32_t(addr));
        memcpy(b->page, pattern.data(), VKL_MD_PAGE_BYTES);
        blocks.push_back(b);
    }

    const uint32_t free_before = sim_free_requests(dev);
    log->mdcache.ckpt_last_eb = first_eb;
    log->scan_done_ebs = 0;
    ASSERT_EQ(vkl_mdcache_write_all(log), 0);
    // Every packet completed and its request went back.
    ASSERT_TRUE(sim_wait([&] { return sim_free_requests(dev) == free_before; }));
    ASSERT_FALSE(pellix_channel_failed(dev));
    const uint16_t next_eb = log->tail_eb;
    ASSERT_NE(next_eb, first_eb) << "the packets ran into the next erase block";
    EXPECT_EQ(log->scan_done_ebs, 1u) << "one erase block after the first";
    EXPECT_EQ(log->mdcache.ckpt_last_eb, next_eb);
    s.sync();

    // Each block exactly once, whole, in creation order.
    std::vector<uint8_t> a, b;
    ASSERT_EQ(append_read(s.ac, first_eb, start, pellix_leb_payload_bytes(dev, first_eb) - start, &a), 0);
    ASSERT_EQ(append_read(s.ac, next_eb, 0, pellix_addr_offset(dev->append_point), &b), 0);
    std::pair<int, size_t> last{-1, 0};
    for (uint32_t i = 0; i < n; i++) {
        SCOPED_TRACE(i);
        vkl_packet_header h = vkl_packet_header_make(0x8A, blocks[i]->addr);
        std::pair<int, size_t> at{-1, 0};
        int found = 0;
        for (int part = 0; part < 2; part++) {
            const std::vector<uint8_t>& v = part ? b : a;
            for (size_t off = 0; off + g.md_packet_bytes <= v.size(); off += 8)
                if (!memcmp(v.data() + off, &h, sizeof h)) {
                    found++;
                    at = {part, off};
                }
        }
        ASSERT_EQ(found, 1);
        EXPECT_GT(at, last) << "creation order";
        last = at;
        const std::vector<uint8_t>& v = at.first ? b : a;
        EXPECT_EQ(0, memcmp(v.data() + at.second + sizeof h, blocks[i]->page, VKL_MD_PAGE_BYTES));
    }
    for (mblk* blk : blocks) vkl_mdblock_release(log, blk);
}

}  // namespace
