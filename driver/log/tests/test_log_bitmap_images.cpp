// The log's validity-bitmap images written on a running channel of the
// simulated card: the kick submits through the in-flight range tree with the
// channel's preallocated requests, the images land at the append point as
// system packets of their own sectors, and the completion maps them, marks
// their packets valid, records the image and gives the request back for the
// next kick.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <vector>

#include "driver/blockdev/vkl_bdev.h"
#include "driver/channel/geometry.h"
#include "driver/channel/pellix_issue.h"
#include "driver/tests/rig/log_sim.h"
#include "driver/log/lrbtree.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_packet.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_range_tree.h"
#include "driver/log/vkl_vbm.h"
#include "driver/log/vkl_vbm_persist.h"
#include "driver/platform/services/kvkl_sync.h"

namespace {

class BitmapImages : public ::testing::Test {
protected:
    void SetUp() override
    {
        s.params.persistent_trim = 1;
        s.attach();
        vkl_log* log = &s.log;
        vkl_vbm_persist_init(log);
        ASSERT_EQ(vkl_vbm_create(&log->vbm, s.dev->num_erase_blocks * log->md.bits_per_eb, log), 0);
        ASSERT_EQ(vkl_mdtree_create(&map, log, s.params.capacity, 1ull << 32), 0);
        ASSERT_EQ(vkl_mdtree_init_trees(map), 0);
        vkl_mdtree_set_invalidate(map, vkl_bdev_invalidate_packets, nullptr);
        log->map = map;
        ASSERT_EQ(vkl_vbm_persist_start(log), 0);
    }
    void TearDown() override
    {
        vkl_vbm_persist_free_requests(&s.log);
        s.log.map = nullptr;
        vkl_mdtree_destroy(map);
        EXPECT_FALSE(pellix_channel_failed(s.dev));
    }

    // The chain grows by `n` erase blocks, each holding a few data packets.
    void grow(uint32_t n)
    {
        for (uint32_t i = 0; i < n; i++) {
            ASSERT_EQ(s.advance(), 0);
            s.append_data(0x1000 + 16 * chain_.size(), 3, uint32_t(i));
            chain_.push_back(s.log.tail_eb);
        }
    }

    // No image write in flight and every request back with the writer.
    bool settled()
    {
        vkl_log* log = &s.log;
        kvkl_spin_lock(&log->lock);
        bool quiet = true;
        for (uint32_t i = 0; i < log->persist.request_count; i++) quiet &= !log->persist.io[i].in_use;
        for (uint16_t e : chain_) quiet &= log->ebs[e].persist_inflight == 0;
        kvkl_spin_unlock(&log->lock);
        return quiet;
    }
    void kick_and_wait()
    {
        vkl_vbm_persist_kick(&s.log);
        ASSERT_TRUE(sim_wait([&] { return settled(); }));
        ASSERT_EQ(s.log.inflight.root, nullptr) << "every image's range left the in-flight tree";
    }

    // The key of the channel's append point, as an image header takes it.
    uint64_t append_key()
    {
        const uint64_t ap = s.dev->append_point;
        const vkl_log_geometry& g = s.log.geometry;
        const uint32_t packet = (pellix_addr_offset(ap) - g.opener_bytes) / g.packet_bytes;
        return vkl_position_key(s.log.ebs[pellix_addr_leb(ap)].sequence, packet);
    }

    // Mapped sectors of an image with their log positions.
    std::map<uint64_t, uint64_t> mapped(uint16_t eb)
    {
        struct ctx {
            vkl_log* log;
            std::map<uint64_t, uint64_t> out;
        } c{&s.log, {}};
        const vkl_mdtree_range_callbacks cb{[](lrbtree_range* r, void* p, uint64_t pos, lrbtree_entry_rec*) {
                                                auto* c = static_cast<ctx*>(p);
                                                for (uint64_t i = 0; i < r->length; i++) c->out[r->first + i] = pos + i;
                                                return 0;
                                            },
                                            nullptr, nullptr};
        EXPECT_EQ(vkl_mdtree_enumerate(map, {vkl_vbm_image_sector(&s.log, eb), s.log.md.image_sectors}, &cb, &c, 0), 0);
        return c.out;
    }

    // Checks one erase block's image against the bitmap page as it was
    // taken (`page`), the key its header must carry and what the completion
    // recorded: flash contents, packet headers, map, validity bits.
    void check_image(uint16_t eb, uint64_t key, const std::vector<uint8_t>& page)
    {
        SCOPED_TRACE(eb);
        vkl_log* log = &s.log;
        const vkl_log_eb& rec = log->ebs[eb];
        EXPECT_EQ(rec.persist_key, key);
        EXPECT_EQ(rec.persist_pending_key, key);
        const uint64_t at = rec.persist_image_addr;
        const uint16_t leb = uint16_t(pellix_addr_leb(at));
        ASSERT_LT(leb, s.dev->num_erase_blocks) << "an image was recorded";
        const uint32_t sectors = log->md.image_sectors - 1, S = log->geometry.sector_bytes;
        const uint32_t P = log->geometry.packet_bytes;
        const uint32_t first_packet = (pellix_addr_offset(at) - log->geometry.opener_bytes) / P;
        const uint64_t first = vkl_vbm_image_sector(log, eb);

        // Mapped at the image's packets, which count as valid.
        const auto m = mapped(eb);
        ASSERT_EQ(m.size(), sectors);
        for (uint32_t i = 0; i < sectors; i++) {
            ASSERT_EQ(m.count(first + i), 1u) << i;
            EXPECT_EQ(m.at(first + i), vkl_log_position(log->positions_per_eb, leb, first_packet + i)) << i;
            EXPECT_TRUE(vkl_vbm_test(log->vbm, vkl_vbm_bit(log, leb, first_packet + i))) << i;
        }

        // On flash: system packets for the image's own sectors, the header,
        // zeros to the end of the first sector, then the bitmap page.
        s.sync();
        std::vector<uint8_t> raw;
        ASSERT_EQ(append_read(s.ac, leb, pellix_addr_offset(at), sectors * P, &raw), 0);
        std::vector<uint8_t> data;
        for (uint32_t i = 0; i < sectors; i++) {
            const uint8_t* pkt = raw.data() + size_t(i) * P;
            EXPECT_EQ(pkt[0], VKL_VBM_IMAGE_OPCODE) << i;
            EXPECT_EQ(vkl_packet_header_address(pkt), first + i) << i;
            data.insert(data.end(), pkt + P - S, pkt + P);
        }
        uint8_t header[VKL_VBM_HEADER_BYTES];
        vkl_vbm_image_header(header, eb, key);
        EXPECT_EQ(0, memcmp(data.data(), header, sizeof header));
        EXPECT_TRUE(std::all_of(data.begin() + sizeof header, data.begin() + S, [](uint8_t b) { return b == 0; }));
        EXPECT_TRUE(std::equal(page.begin(), page.end(), data.begin() + S));
    }

    // The bitmap pages of an erase block as they are now.
    std::vector<uint8_t> bitmap_of(uint16_t eb)
    {
        vkl_log* log = &s.log;
        std::vector<uint8_t> out;
        const uint64_t word = vkl_vbm_bit(log, eb, 0) >> 5;
        for (uint32_t i = 0; i < log->md.vbm_pages_per_eb; i++) {
            const uint32_t* p = vkl_radix_leaf(log->vbm, word + i * uint64_t{VKL_RADIX_LEAF_WORDS}, nullptr);
            EXPECT_NE(p, nullptr);
            if (p)
                out.insert(out.end(), reinterpret_cast<const uint8_t*>(p),
                           reinterpret_cast<const uint8_t*>(p) + VKL_MD_PAGE_BYTES);
        }
        return out;
    }

    log_sim s;
    vkl_mdtree* map = nullptr;
    std::vector<uint16_t> chain_;
};

TEST_F(BitmapImages, TheKickWritesTheOldestImagesOnTheChannelAndReusesItsRequests)
{
    vkl_log* log = &s.log;
    // Four blocks: the horizon lies at the third, so the first two are due.
    grow(4);
    ASSERT_EQ(log->chain_len, 4u);
    const uint16_t a = chain_[0], b = chain_[1];
    // Bitmaps worth imaging: a few runs valid in each.
    ASSERT_EQ(vkl_vbm_mark_range(log, 1, a, 0, 3), 0);
    ASSERT_EQ(vkl_vbm_mark_range(log, 1, b, 1, 2), 0);
    const auto page_a = bitmap_of(a), page_b = bitmap_of(b);
    const uint64_t key = append_key();

    kick_and_wait();
    check_image(a, key, page_a);
    check_image(b, key, page_b);
    EXPECT_NE(log->ebs[a].persist_image_addr, log->ebs[b].persist_image_addr);
    // The list is in persisted-key order: the imaged blocks moved behind
    // the two that were not.
    EXPECT_EQ(log->ebs[chain_[2]].persist_key, vkl_position_key(log->ebs[chain_[2]].sequence, 0));
    std::vector<uint16_t> order;
    for (kvkl_list_entry* l = log->persist_list.flink; l != &log->persist_list; l = l->flink)
        order.push_back(uint16_t(
            reinterpret_cast<vkl_log_eb*>(reinterpret_cast<char*>(l) - offsetof(vkl_log_eb, persist_link)) - log->ebs));
    EXPECT_EQ(order, (std::vector<uint16_t>{chain_[2], chain_[3], a, b}));

    // Nothing is due now: a kick writes nothing.
    const uint64_t first_a = log->ebs[a].persist_image_addr;
    const uint64_t ap = s.dev->append_point;
    kick_and_wait();
    EXPECT_EQ(s.dev->append_point, ap);
    EXPECT_EQ(log->ebs[a].persist_image_addr, first_a);

    // The log grows past them: the two blocks never imaged come first, then
    // these two again, each time with the same requests; the map moves to
    // the new image and the old image's packets become invalid.
    grow(4);
    ASSERT_EQ(vkl_vbm_mark_range(log, 1, a, 5, 1), 0);
    kick_and_wait();
    EXPECT_NE(log->ebs[chain_[2]].persist_image_addr, VKL_VBM_NO_IMAGE);
    EXPECT_NE(log->ebs[chain_[3]].persist_image_addr, VKL_VBM_NO_IMAGE);
    EXPECT_EQ(log->ebs[a].persist_image_addr, first_a);
    const auto again_a = bitmap_of(a);
    const uint64_t key2 = append_key();
    kick_and_wait();
    ASSERT_NE(log->ebs[a].persist_image_addr, first_a);
    check_image(a, key2, again_a);
    const uint16_t old_leb = uint16_t(pellix_addr_leb(first_a));
    const uint32_t old_packet = (pellix_addr_offset(first_a) - log->geometry.opener_bytes) / log->geometry.packet_bytes;
    for (uint32_t i = 0; i + 1 < log->md.image_sectors; i++)
        EXPECT_FALSE(vkl_vbm_test(log->vbm, vkl_vbm_bit(log, old_leb, old_packet + i))) << i;
}

// The bitmap goes out as it is when the channel reads it, and an append's
// completion sets its packets' bits: an EB an append into which has not
// completed yet waits for its image until an append beyond it completed
// (an image taken now would hold that data invalid, and a rescan after an
// unclean end would drop it).
TEST_F(BitmapImages, AnEbWithAnAppendStillToCompleteWaitsForItsImage)
{
    vkl_log* log = &s.log;
    grow(4);
    const uint16_t a = chain_[0], b = chain_[1];
    ASSERT_EQ(vkl_vbm_mark_range(log, 1, a, 0, 3), 0);
    ASSERT_EQ(vkl_vbm_mark_range(log, 1, b, 0, 2), 0);
    // The last append that completed ends inside b: the ones after it are
    // still on their way.
    kvkl_spin_lock(&s.dev->last_append_lock);
    s.dev->last_append_addr = pellix_addr_make(b, log->geometry.opener_bytes + 2 * log->geometry.packet_bytes);
    kvkl_spin_unlock(&s.dev->last_append_lock);
    kick_and_wait();
    EXPECT_NE(log->ebs[a].persist_image_addr, VKL_VBM_NO_IMAGE);
    EXPECT_EQ(log->ebs[b].persist_image_addr, VKL_VBM_NO_IMAGE) << "imaged while an append into it was on its way";
    // The first image's own append completed at the tail: b's turn.
    const auto page_b = bitmap_of(b);
    const uint64_t key = append_key();
    kick_and_wait();
    check_image(b, key, page_b);
}

}  // namespace
