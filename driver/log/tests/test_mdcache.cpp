// The metadata block cache and page pool on a real log: lookup modes,
// address allocation, references, purge, the block limit, preallocation and
// the memory footprint, all back to the pool's baseline at teardown.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "driver/board/board_chan.h"
#include "driver/log/tests/support/tree_fixture.h"
#include "driver/channel/chan_hooks.h"
#include "driver/log/vkl_format.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_log_chan.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_param.h"
#include "os/kernel/pool.h"

namespace {

struct CacheTest : ::testing::Test {
    tree_log tl;
    vkl_log* log() { return tl.log(); }
    // A fresh record pool and no spare pages: the next creations reach the pool.
    void without_spares()
    {
        vkl_mblk_pool_destroy();
        vkl_mblk_pool_init();
        vkl_page_pool_free_all(&log()->mdcache.page_reserve);
    }
};

TEST_F(CacheTest, LookupModes)
{
    mblk* b = nullptr;
    EXPECT_EQ(-ENOENT, vkl_mdblock_get(&b, log(), 77, VKL_MDBLOCK_LOOKUP));
    EXPECT_EQ(0u, vkl_mdcache_blocks(log())) << "a lookup creates nothing";
    ASSERT_EQ(0, vkl_mdblock_get(&b, log(), 77, VKL_MDBLOCK_CREATE_NEW));
    EXPECT_EQ(77u, b->addr);
    EXPECT_EQ(1u, vkl_mblk_refs(b));
    mblk* again = nullptr;
    EXPECT_EQ(-EEXIST, vkl_mdblock_get(&again, log(), 77, VKL_MDBLOCK_CREATE_NEW));
    EXPECT_EQ(1u, vkl_mblk_refs(b)) << "no reference taken";
    EXPECT_EQ(1u, vkl_mdcache_blocks(log()));
    ASSERT_EQ(0, vkl_mdblock_get(&again, log(), 77, VKL_MDBLOCK_GET_OR_CREATE));
    EXPECT_EQ(b, again);
    ASSERT_EQ(0, vkl_mdblock_get(&again, log(), 77, VKL_MDBLOCK_LOOKUP));
    EXPECT_EQ(3u, vkl_mblk_refs(b));
    // A new page is zero.
    const uint8_t* p = static_cast<const uint8_t*>(b->page);
    for (int i = 0; i < 4096; i++) ASSERT_EQ(0, p[i]);
    EXPECT_EQ(-EBUSY, vkl_mdblock_drop(log(), 77));
    EXPECT_EQ(-EBUSY, vkl_mdblock_put(log(), b));
    EXPECT_EQ(1u, vkl_mdcache_blocks(log())) << "a referenced block stays";
    vkl_mblk_unref(b);
    vkl_mblk_unref(b);
    vkl_mblk_unref(b);
    EXPECT_EQ(0, vkl_mdblock_drop(log(), 77));
    EXPECT_EQ(-ENOENT, vkl_mdblock_drop(log(), 77));
    EXPECT_EQ(0u, vkl_mdcache_blocks(log()));
}

TEST_F(CacheTest, ManyAddressesShareBucketsWithoutMixingUp)
{
    std::vector<mblk*> blocks;
    for (uint64_t i = 0; i < 3000; i++) {
        mblk* b = nullptr;
        uint64_t a = (i * 0x9E3779B97F4A7C15ull) & VKL_MD_BLOCK_ADDR_MASK;
        ASSERT_EQ(0, vkl_mdblock_get(&b, log(), a, VKL_MDBLOCK_CREATE_NEW));
        static_cast<uint64_t*>(b->page)[0] = a;
        blocks.push_back(b);
    }
    for (mblk* b : blocks) {
        mblk* f = nullptr;
        ASSERT_EQ(0, vkl_mdblock_get(&f, log(), b->addr, VKL_MDBLOCK_LOOKUP));
        EXPECT_EQ(b, f);
        EXPECT_EQ(b->addr, static_cast<uint64_t*>(f->page)[0]);
        vkl_mblk_unref(f);
    }
    // Creation order is the list order.
    std::vector<uint64_t> order;
    vkl_mdcache_for_each(
        log(), [](mblk* b, void* c) { static_cast<std::vector<uint64_t>*>(c)->push_back(b->addr); }, &order);
    ASSERT_EQ(blocks.size(), order.size());
    for (size_t i = 0; i < order.size(); i++) EXPECT_EQ(blocks[i]->addr, order[i]);
    for (mblk* b : blocks) vkl_mblk_unref(b);
}

TEST_F(CacheTest, AllocationWalksTheNamespaceFromItsCursor)
{
    uint64_t cursor = 0;  // below the namespace: raised to its first address
    std::vector<mblk*> got;
    for (int i = 0; i < 4; i++) {
        mblk* b = nullptr;
        ASSERT_EQ(0, vkl_mdblock_alloc(log(), &b, 100, 104, &cursor));
        got.push_back(b);
    }
    EXPECT_EQ(100u, got[0]->addr);
    EXPECT_EQ(103u, got[3]->addr);
    EXPECT_EQ(100u, cursor) << "wrapped";
    mblk* b = nullptr;
    EXPECT_EQ(-EEXIST, vkl_mdblock_alloc(log(), &b, 100, 104, &cursor));
    EXPECT_EQ(100u, cursor) << "every address tried once, the cursor where it started";
    vkl_mblk_unref(got[1]);
    ASSERT_EQ(0, vkl_mdblock_put(log(), got[1]));
    ASSERT_EQ(0, vkl_mdblock_alloc(log(), &b, 100, 104, &cursor));
    EXPECT_EQ(101u, b->addr) << "the freed address is found again";
    EXPECT_EQ(102u, cursor);
    got[1] = b;
    for (mblk* g : got) vkl_mblk_unref(g);
}

TEST_F(CacheTest, PurgeFreesOnlyUnreferencedBlocks)
{
    mblk* held = nullptr;
    mblk* loose = nullptr;
    ASSERT_EQ(0, vkl_mdblock_get(&held, log(), 1, VKL_MDBLOCK_CREATE_NEW));
    ASSERT_EQ(0, vkl_mdblock_get(&loose, log(), 2, VKL_MDBLOCK_CREATE_NEW));
    vkl_mblk_unref(loose);
    EXPECT_EQ(-EBUSY, vkl_mdcache_purge(log()));
    EXPECT_EQ(1u, vkl_mdcache_blocks(log()));
    static_cast<uint8_t*>(held->page)[10] = 5;  // still a live page
    mblk* f = nullptr;
    EXPECT_EQ(-ENOENT, vkl_mdblock_get(&f, log(), 2, VKL_MDBLOCK_LOOKUP));
    vkl_mblk_unref(held);
    EXPECT_EQ(0, vkl_mdcache_purge(log()));
    EXPECT_EQ(0u, vkl_mdcache_blocks(log()));
}

TEST_F(CacheTest, TheBlockLimitFailsTheLogWithNoMemory)
{
    mblk* b = nullptr;
    ASSERT_EQ(0, vkl_mdblock_get(&b, log(), 1, VKL_MDBLOCK_CREATE_NEW));
    kvkl_param_MAX_MD_BLOCKS_PER_DEVICE = 1;
    mblk* c = nullptr;
    EXPECT_EQ(-ENOMEM, vkl_mdblock_get(&c, log(), 2, VKL_MDBLOCK_GET_OR_CREATE));
    uint64_t cursor = 10;
    EXPECT_EQ(-ENOMEM, vkl_mdblock_alloc(log(), &c, 10, 20, &cursor));
    kvkl_param_MAX_MD_BLOCKS_PER_DEVICE = 0;
    EXPECT_EQ(static_cast<uint32_t>(VKL_LOG_UNRECOVERABLE_ERROR), kvkl_state_get(&log()->state));
    EXPECT_EQ(1u, vkl_mdcache_blocks(log()));
    vkl_mblk_unref(b);
}

TEST_F(CacheTest, RecordAndPageFailuresGiveNoMemoryAndLeakNothing)
{
    without_spares();
    struct row {
        const char* name;
        uint32_t tag;
    } rows[] = {{"record", KVKL_TAG_CACHE_OBJ}, {"page", KVKL_TAG_PAGE}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const uint64_t out = talvex::kern::pool_tag_stats(r.tag).blocks_out;
        const uint32_t tag = r.tag;
        talvex::kern::pool_set_fail_hook([tag](uint32_t t, size_t) { return t == tag; });
        mblk* b = nullptr;
        EXPECT_EQ(-ENOMEM, vkl_mdblock_get(&b, log(), 5, VKL_MDBLOCK_GET_OR_CREATE));
        talvex::kern::pool_set_fail_hook({});
        EXPECT_EQ(0u, vkl_mdcache_blocks(log()));
        EXPECT_LE(talvex::kern::pool_tag_stats(r.tag).blocks_out, out);
    }
}

// A run is as many gets-or-creations: a block already cached is found as
// it is, the others are made zeroed, each referenced once. A record or page
// that cannot be had part way leaves nothing of the run referenced or made,
// and the pool gets back every block it gave.
TEST_F(CacheTest, ARunFindsTheBlocksThereAndMakesTheOthersOrNothing)
{
    mblk* held = nullptr;
    ASSERT_EQ(0, vkl_mdblock_get(&held, log(), 102, VKL_MDBLOCK_CREATE_NEW));
    static_cast<uint8_t*>(held->page)[9] = 7;
    mblk* run[6] = {};
    ASSERT_EQ(0, vkl_mdblock_get_run(log(), 100, 6, run));
    EXPECT_EQ(6u, vkl_mdcache_blocks(log()));
    for (uint32_t i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        ASSERT_NE(nullptr, run[i]);
        EXPECT_EQ(100u + i, run[i]->addr);
        mblk* found = nullptr;
        ASSERT_EQ(0, vkl_mdblock_get(&found, log(), 100 + i, VKL_MDBLOCK_LOOKUP));
        EXPECT_EQ(run[i], found);
        EXPECT_EQ(i == 2 ? 3u : 2u, vkl_mblk_refs(found));
        vkl_mblk_unref(found);
        const auto* page = static_cast<const uint8_t*>(run[i]->page);
        EXPECT_EQ(i == 2 ? 7 : 0, page[9]);
        vkl_mblk_unref(run[i]);
    }
    EXPECT_EQ(held, run[2]);
    without_spares();
    struct row {
        const char* name;
        uint32_t tag;
        int allowed;  // allocations of the tag that succeed first
    } rows[] = {
        {"first record", KVKL_TAG_CACHE_OBJ, 0}, {"first page", KVKL_TAG_PAGE, 0}, {"third page", KVKL_TAG_PAGE, 2}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const uint64_t out = talvex::kern::pool_tag_stats(r.tag).blocks_out;
        int left = r.allowed;
        const uint32_t tag = r.tag;
        talvex::kern::pool_set_fail_hook([tag, &left](uint32_t t, size_t) { return t == tag && left-- <= 0; });
        mblk* failed[10] = {};
        EXPECT_EQ(-ENOMEM, vkl_mdblock_get_run(log(), 100, 10, failed));  // 106-109 to make
        talvex::kern::pool_set_fail_hook({});
        EXPECT_EQ(6u, vkl_mdcache_blocks(log()));
        for (mblk* f : failed) EXPECT_EQ(nullptr, f);
        EXPECT_EQ(1u, vkl_mblk_refs(held)) << "the block found is no longer referenced by the run";
        vkl_page_pool_free_all(&log()->mdcache.page_reserve);
        if (r.tag == KVKL_TAG_PAGE) {
            EXPECT_EQ(out, talvex::kern::pool_tag_stats(r.tag).blocks_out);
        }
    }
    vkl_mblk_unref(held);
}

// A run longer than the batches its records and pages are taken in: a page
// that cannot be had in any batch, the first or a later one, leaves nothing
// of the run made or referenced, the blocks cached part way as they were,
// and the footprint and the pool where they stood. With preallocation the
// records come from the reserve while it lasts, then fresh; the blocks
// cached part way are found, every other one made zeroed.
TEST_F(CacheTest, ALongRunIsMadeWholeAcrossItsBatchesOrNotAtAll)
{
    nand_dev* dev = tl.ch.dev();
    constexpr uint32_t N = 300;
    constexpr uint64_t FIRST = 1000;
    const std::set<uint64_t> cached = {FIRST + 1, FIRST + 64, FIRST + 200, FIRST + N - 1};
    std::vector<mblk*> held;
    for (uint64_t a : cached) {
        mblk* b = nullptr;
        ASSERT_EQ(0, vkl_mdblock_get(&b, log(), a, VKL_MDBLOCK_CREATE_NEW));
        static_cast<uint8_t*>(b->page)[17] = 0x5A;
        held.push_back(b);
    }
    without_spares();
    const uint64_t footprint = vkl_log_chan_view(dev).md_footprint.load();
    const uint64_t pages_out = talvex::kern::pool_tag_stats(KVKL_TAG_PAGE).blocks_out;
    for (int allowed : {0, 70, 150, 295}) {  // pages had before the failure
        SCOPED_TRACE(allowed);
        int left = allowed;
        talvex::kern::pool_set_fail_hook([&left](uint32_t t, size_t) { return t == KVKL_TAG_PAGE && left-- <= 0; });
        std::vector<mblk*> run(N, nullptr);
        EXPECT_EQ(-ENOMEM, vkl_mdblock_get_run(log(), FIRST, N, run.data()));
        talvex::kern::pool_set_fail_hook({});
        EXPECT_EQ(cached.size(), vkl_mdcache_blocks(log()));
        for (mblk* m : run) EXPECT_EQ(nullptr, m);
        for (mblk* h : held) EXPECT_EQ(1u, vkl_mblk_refs(h));
        vkl_page_pool_free_all(&log()->mdcache.page_reserve);
        EXPECT_EQ(pages_out, talvex::kern::pool_tag_stats(KVKL_TAG_PAGE).blocks_out);
        EXPECT_EQ(footprint, vkl_log_chan_view(dev).md_footprint.load());
    }
    pellix_board_chan_of(dev)->preallocate = 1;
    ASSERT_EQ(0, vkl_mdcache_reserve(log(), 100));  // fewer than the run makes
    std::vector<mblk*> run(N, nullptr);
    ASSERT_EQ(0, vkl_mdblock_get_run(log(), FIRST, N, run.data()));
    EXPECT_EQ(0u, vkl_mblk_reserved_count());
    pellix_board_chan_of(dev)->preallocate = 0;
    EXPECT_EQ(N, vkl_mdcache_blocks(log()));
    std::set<void*> pages;
    for (uint32_t i = 0; i < N; i++) {
        SCOPED_TRACE(i);
        ASSERT_NE(nullptr, run[i]);
        EXPECT_EQ(FIRST + i, run[i]->addr);
        const bool was = cached.count(FIRST + i) != 0;
        EXPECT_EQ(was ? 2u : 1u, vkl_mblk_refs(run[i]));
        const auto* page = static_cast<const uint8_t*>(run[i]->page);
        EXPECT_EQ(was ? 0x5A : 0, page[17]);
        if (!was) {
            EXPECT_EQ(std::vector<uint8_t>(page, page + VKL_MD_PAGE_BYTES), std::vector<uint8_t>(VKL_MD_PAGE_BYTES, 0));
        }
        pages.insert(run[i]->page);
        vkl_mblk_unref(run[i]);
    }
    EXPECT_EQ(size_t(N), pages.size()) << "every block its own page";
    for (mblk* h : held) vkl_mblk_unref(h);
}

TEST_F(CacheTest, PagePoolKeepsSparesAndCountsTheFootprint)
{
    nand_dev* dev = tl.ch.dev();
    vkl_page_pool_free_all(&log()->mdcache.page_reserve);
    const uint64_t base = vkl_log_chan_view(dev).md_footprint.load();
    mblk* b = nullptr;
    ASSERT_EQ(0, vkl_mdblock_get(&b, log(), 9, VKL_MDBLOCK_CREATE_NEW));
    EXPECT_EQ(VKL_PAGE_POOL_SPARES, log()->mdcache.page_reserve.spare_count) << "the first page fills the pool";
    EXPECT_EQ(base + 64 + (VKL_PAGE_POOL_SPARES + 1) * 4096, vkl_log_chan_view(dev).md_footprint.load());
    EXPECT_GE(vkl_log_chan_view(dev).md_footprint_peak.load(), vkl_log_chan_view(dev).md_footprint.load());
    uint64_t now = 0, peak = 0;  // what the board's information nodes read through the log's table
    vkl_flash_channel_hooks.md_footprint(dev, &now, &peak);
    EXPECT_EQ(vkl_log_chan_view(dev).md_footprint.load(), now);
    EXPECT_EQ(vkl_log_chan_view(dev).md_footprint_peak.load(), peak);
    vkl_mblk_unref(b);
    ASSERT_EQ(0, vkl_mdblock_put(log(), b));
    EXPECT_EQ(base + VKL_PAGE_POOL_SPARES * 4096, vkl_log_chan_view(dev).md_footprint.load())
        << "the page over the spare level is freed";
    // Preallocation: records and pages reserved, taken without the allocator.
    pellix_board_chan_of(dev)->preallocate = 1;
    ASSERT_EQ(0, vkl_mdcache_reserve(log(), 4));
    const uint64_t allocs = talvex::kern::pool_tag_stats(KVKL_TAG_PAGE).allocs;
    std::vector<mblk*> got;
    for (uint64_t a = 20; a < 24; a++) {
        ASSERT_EQ(0, vkl_mdblock_get(&b, log(), a, VKL_MDBLOCK_CREATE_NEW));
        got.push_back(b);
    }
    EXPECT_EQ(allocs, talvex::kern::pool_tag_stats(KVKL_TAG_PAGE).allocs);
    for (mblk* g : got) {
        vkl_mblk_unref(g);
        vkl_mdblock_put(log(), g);
    }
    pellix_board_chan_of(dev)->preallocate = 0;
}

// The spares sit on a stack of index pages, themselves spares: across
// several index pages every page comes out once, zero (the index pages'
// own words cleared), whatever it held when given back, and the teardown
// frees them all.
TEST_F(CacheTest, SparesAcrossIndexPagesComeBackZeroAndOnce)
{
    vkl_page_pool* pool = &log()->mdcache.page_reserve;
    vkl_page_pool_free_all(pool);
    const uint64_t pages_out = talvex::kern::pool_tag_stats(KVKL_TAG_PAGE).blocks_out;
    kvkl_chunk_info before{};
    kvkl_chunk_get_info(&before);
    const uint64_t n = 2 * (VKL_PAGE_POOL_INDEX_SLOTS + 1) + 3;  // two full index pages and a third begun
    nand_dev* dev = tl.ch.dev();
    pellix_board_chan_of(dev)->preallocate = 1;  // every page given back stays a spare
    ASSERT_EQ(0, vkl_page_pool_prealloc(pool, n));
    EXPECT_EQ(n, pool->spare_count);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        std::vector<void*> got;
        std::set<void*> distinct;
        void* p = nullptr;
        while (vkl_page_pool_take(&p, pool) == 0) {
            const auto* b = static_cast<const uint8_t*>(p);
            for (uint32_t i = 0; i < 4096; i++) ASSERT_EQ(0, b[i]) << "page " << got.size() << " byte " << i;
            EXPECT_TRUE(distinct.insert(p).second) << "page " << got.size() << " twice";
            got.push_back(p);
        }
        EXPECT_EQ(n, got.size());
        EXPECT_EQ(0u, pool->spare_count);
        for (void* g : got) {
            std::memset(g, 0xA5, 4096);  // as a block's page leaves the cache
            ASSERT_EQ(0, vkl_page_pool_put(pool, g));
        }
        EXPECT_EQ(n, pool->spare_count);
    }
    pellix_board_chan_of(dev)->preallocate = 0;
    vkl_page_pool_free_all(pool);
    EXPECT_EQ(0u, pool->spare_count);
    EXPECT_EQ(nullptr, pool->spare);
    kvkl_chunk_info after{};
    kvkl_chunk_get_info(&after);
    EXPECT_EQ(before.free_pages, after.free_pages) << "every chunk page given back";
    EXPECT_EQ(pages_out, talvex::kern::pool_tag_stats(KVKL_TAG_PAGE).blocks_out);
}

TEST(CacheTeardown, EverythingGoesBackToThePool)
{
    vkl_mblk_pool_destroy();
    const uint64_t before = talvex::kern::pool_blocks_out();
    {
        tree_log tl;
        for (uint64_t a = 0; a < 100; a++) {
            mblk* b = nullptr;
            ASSERT_EQ(0, vkl_mdblock_get(&b, tl.log(), a, VKL_MDBLOCK_CREATE_NEW));
            if (a % 2) vkl_mblk_unref(b);  // teardown frees referenced blocks too
        }
        pellix_board_chan_of(tl.ch.dev())->preallocate = 1;
        ASSERT_EQ(0, vkl_mdcache_reserve(tl.log(), 8));
        pellix_board_chan_of(tl.ch.dev())->preallocate = 0;
    }
    EXPECT_EQ(0u, vkl_mblk_reserved_count());
    vkl_mblk_pool_destroy();
    EXPECT_EQ(before, talvex::kern::pool_blocks_out()) << talvex::kern::pool_leak_report();
}

}  // namespace
