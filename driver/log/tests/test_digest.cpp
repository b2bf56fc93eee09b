// The packet digest: nibble runs, recording across pages and erase blocks,
// consuming into the groomer's statistics and the destager's notices, and
// clearing an erase block's pages; values worked out by hand.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "driver/log/tests/support/log_doubles.h"
#include "driver/log/tests/support/md_fixture.h"
#include "driver/log/vkl_digest.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_mdcache.h"

namespace {

// Renders n digest entries as one hex digit apiece, so that a run of nibbles can be compared as a
// string.
std::string entries(const void* page, uint32_t from, uint32_t n)
{
    std::string s;
    for (uint32_t i = from; i < from + n; i++) s += "0123456789abcdef"[vkl_digest_entry(page, i)];
    return s;
}

TEST(Digest, RunsStartAndEndOnEitherNibble)
{
    struct row {
        uint32_t first, count;
        uint8_t value;
        const char* expect;  // entries 0-11 afterwards
    } rows[] = {
        {0, 12, 7, "777777777777"}, {1, 1, 2, "020000000000"},  {1, 4, 7, "077770000000"}, {2, 4, 9, "009999000000"},
        {3, 6, 15, "000ffffff000"}, {11, 1, 1, "000000000001"}, {4, 0, 7, "000000000000"},
    };
    for (const row& r : rows) {
        std::vector<uint8_t> page(4096, 0);
        uint64_t hist[16] = {};
        vkl_digest_fill_run(page.data(), r.first, r.value, r.count, hist);
        EXPECT_EQ(r.expect, entries(page.data(), 0, 12)) << r.first << "+" << r.count;
        EXPECT_EQ(r.count, hist[r.value]);
        // Two entries share a byte, so byte 6 holds entries 12 and 13, the first ones after the
        // twelve compared above.
        EXPECT_EQ(0, page[6]) << "entries past the run changed";
    }
    // Clearing bit 0 moves only the entries that had it.
    std::vector<uint8_t> page(4096, 0);
    uint64_t hist[16] = {};
    vkl_digest_fill_run(page.data(), 0, 7, 3, hist);
    vkl_digest_fill_run(page.data(), 3, 2, 2, hist);
    vkl_digest_fill_run(page.data(), 5, 3, 1, hist);
    // The entries are 7,7,7,2,2,3 and the update covers 1-5. Both 7s become 6, the 2s lack bit 0
    // and stay, and the 3 becomes 2. The histogram has to follow: one 7 left, two 6s, three 2s and
    // no 3.
    vkl_digest_update_run(page.data(), 1, 5, hist);
    EXPECT_EQ("766222", entries(page.data(), 0, 6));
    EXPECT_EQ(1u, hist[7]);
    EXPECT_EQ(2u, hist[6]);
    EXPECT_EQ(3u, hist[2]);
    EXPECT_EQ(0u, hist[3]);
}

struct digest_log : md_log {
    // Erase blocks of more than 8,192 packets: two digest pages each.
    digest_log() : md_log(true, 1ull << 32, 96) {}
    // Looks the page up without creating it and returns null when it is absent. The reference is
    // dropped before returning, so the pointer is good only while the page stays in the cache.
    const void* page(uint16_t eb, uint32_t j)
    {
        mblk* b = nullptr;
        if (vkl_mdblock_get(&b, log(),
                            VKL_DIGEST_BLOCK_BASE + static_cast<uint64_t>(eb) * log()->md.digest_pages_per_eb + j,
                            VKL_MDBLOCK_LOOKUP))
            return nullptr;
        vkl_mblk_unref(b);
        return b->page;
    }
};

TEST(Digest, RecordingFillsEveryPageAndErasBlockTheRunCrosses)
{
    digest_log m;
    vkl_log* log = m.log();
    // The ten packets from 8190 must fit inside this EB, or the run would spill into the next one
    // and spoil the counts.
    ASSERT_GT(m.packets(m.chain_eb(0)), 8200u);
    ASSERT_EQ(2u, log->md.digest_pages_per_eb);
    const uint16_t e = m.chain_eb(0), n = m.chain_eb(1);
    // A 4096-byte page holds 8192 entries, so packets 8190-8199 put two entries at the end of page
    // 0 and eight at the start of page 1.
    ASSERT_EQ(0, vkl_digest_record(log, e, 8190, 10, VKL_ORIGIN_WRITE));
    EXPECT_EQ("077", entries(m.page(e, 0), 8189, 3));
    EXPECT_EQ("777777770", entries(m.page(e, 1), 0, 9));
    EXPECT_EQ(10u, log->ebs[e].digest_hist[7]);
    EXPECT_EQ(10u, log->digest.hist[7]);
    // Code 9 writes 2; a run past the EB's end continues in the next chain EB.
    const uint32_t cap = m.packets(e);
    // One packet lands in the last entry of this EB and two in the first entries of its successor.
    // Each EB's histogram takes its own share, while the log's takes all three.
    ASSERT_EQ(0, vkl_digest_record(log, e, cap - 1, 3, VKL_ORIGIN_9));
    EXPECT_EQ(2, vkl_digest_entry(m.page(e, 1), cap - 1 - 8192));
    EXPECT_EQ("220", entries(m.page(n, 0), 0, 3));
    EXPECT_EQ(1u, log->ebs[e].digest_hist[2]);
    EXPECT_EQ(2u, log->ebs[n].digest_hist[2]);
    EXPECT_EQ(3u, log->digest.hist[2]);
    // Codes that record nothing change nothing; bad starts are refused.
    const uint32_t blocks = vkl_mdcache_blocks(log);
    for (uint32_t code : {1u, 2u, 3u, 4u, 6u, 12u}) EXPECT_EQ(0, vkl_digest_record(log, m.chain_eb(5), 0, 5, code));
    EXPECT_EQ(blocks, vkl_mdcache_blocks(log));
    EXPECT_EQ(10u, log->digest.hist[7]);
    EXPECT_EQ(-EINVAL, vkl_digest_record(log, e, cap, 1, VKL_ORIGIN_WRITE));
}

TEST(Digest, ConsumingFeedsTheGroomerStatisticsChosenByTheOriginCode)
{
    struct row {
        uint32_t code;
        int hist;  // groomer histogram, -1 none
        bool destager;
        bool consumed;
    } rows[] = {
        {0, 0, true, true}, {1, 1, true, true},  {3, 2, true, true},    {12, 2, false, true},
        {2, 3, true, true}, {7, -1, true, true}, {4, -1, false, false}, {6, -1, false, false},
    };
    for (const row& r : rows) {
        // A fresh log for each row keeps the histograms from carrying over.
        md_log m(true);
        vkl_log* log = m.log();
        const uint16_t e = m.chain_eb(1);
        // Entries 7, 7, 2, 2, 7 at packets 100-104.
        ASSERT_EQ(0, vkl_digest_record(log, e, 100, 2, VKL_ORIGIN_WRITE));
        ASSERT_EQ(0, vkl_digest_record(log, e, 102, 2, VKL_ORIGIN_9));
        ASSERT_EQ(0, vkl_digest_record(log, e, 104, 1, VKL_ORIGIN_REBUILD_DATA));
        // A histogram supplied by the caller through the origin; of the codes tried here, 0 alone
        // adds to it.
        uint64_t own[16] = {};
        vkl_update_origin o{r.code, own};
        g_log_doubles.forgotten.clear();
        // The EB's digest lock is held by the caller across the consume.
        kvkl_spin_lock(&log->ebs[e].digest_lock);
        ASSERT_EQ(0, vkl_digest_consume(log, e, 100, 5, &o));
        kvkl_spin_unlock(&log->ebs[e].digest_lock);
        // The notices cover the entries holding 7. The two 2s at packets 102-103 split them into
        // runs of two and one.
        const std::vector<std::vector<uint32_t>> notices{{e, 100, 2}, {e, 104, 1}};
        EXPECT_EQ(r.destager ? notices : std::vector<std::vector<uint32_t>>{}, g_log_doubles.forgotten) << r.code;
        for (int h = 0; h < 4; h++) {
            EXPECT_EQ(h == r.hist ? 3u : 0u, log->digest.groom_hist[h][7]) << r.code << " hist " << h;
            EXPECT_EQ(h == r.hist ? 2u : 0u, log->digest.groom_hist[h][2]) << r.code << " hist " << h;
        }
        EXPECT_EQ(r.code == 0 ? 3u : 0u, own[7]);
        // Codes 4 and 6 leave the entries in place, so the three 7s and two 2s stay counted.
        EXPECT_EQ(r.consumed ? 0u : 3u, log->ebs[e].digest_hist[7]);
        EXPECT_EQ(r.consumed ? 0u : 2u, log->digest.hist[2]);
    }
    md_log m(true);
    const uint16_t e = m.chain_eb(1);
    // Three packets starting two before the end would cross the EB boundary. Consuming refuses
    // that, whereas recording carries on in the next chain EB.
    EXPECT_EQ(-EINVAL, vkl_digest_consume(m.log(), e, m.packets(e) - 2, 3, nullptr));
}

TEST(Digest, ClearingFreesThePagesOfEraseBlocksTheLogCannotUse)
{
    md_log m(true);
    vkl_log* log = m.log();
    const uint64_t D = log->md.digest_pages_per_eb;
    auto addr = [&](uint16_t eb) { return VKL_DIGEST_BLOCK_BASE + eb * D; };
    mblk* b = nullptr;
    // EB 0 holds an LEB-map copy; EB 5 is one of the log's.
    for (uint16_t eb : {0, 5}) {
        ASSERT_EQ(0, vkl_mdblock_get(&b, log, addr(eb), VKL_MDBLOCK_GET_OR_CREATE));
        // Nonzero contents make a cleared page distinguishable from one that was merely looked up
        // again.
        std::memset(b->page, 0x77, 4096);
        vkl_mblk_unref(b);
    }
    ASSERT_EQ(0, vkl_digest_clear_eb(log, 0));
    EXPECT_EQ(-ENOENT, vkl_mdblock_get(&b, log, addr(0), VKL_MDBLOCK_LOOKUP));
    // The log can use this EB, so its page stays cached, zeroed and marked modified instead of
    // being freed.
    ASSERT_EQ(0, vkl_digest_clear_eb(log, 5));
    ASSERT_EQ(0, vkl_mdblock_get(&b, log, addr(5), VKL_MDBLOCK_LOOKUP));
    EXPECT_EQ(0, static_cast<uint8_t*>(b->page)[100]);
    EXPECT_TRUE(b->flags & VKL_MBLK_MODIFIED);
    vkl_mblk_unref(b);
    // A referenced page of an unusable EB stays: -16.
    ASSERT_EQ(0, vkl_mdblock_get(&b, log, addr(1), VKL_MDBLOCK_GET_OR_CREATE));
    // The reference in b is still held here, and it is what keeps the page from being freed.
    EXPECT_EQ(-EBUSY, vkl_digest_clear_eb(log, 1));
    vkl_mblk_unref(b);
}

}  // namespace
