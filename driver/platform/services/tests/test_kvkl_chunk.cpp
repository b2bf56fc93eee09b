// The page-chunk manager: chunk sizing, the halving fall-back, the search
// table, the release policy and teardown with pages still in use.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "driver/platform/services/kvkl_mem.h"
#include "os/kernel/pool.h"
#include "os/kernel/tests/support/temp_root.h"

namespace kern = talvex::kern;
using kern::testing::DebugCapture;
using kern::testing::KernelTest;

namespace {

constexpr size_t MiB = 1u << 20;

class Chunk : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        saved_mb_ = kvkl_chunk_size_mb;
        base_ = kern::pool_tag_stats(KVKL_TAG_CHUNK).blocks_out;
    }
    void TearDown() override
    {
        kern::pool_set_fail_hook(nullptr);
        kvkl_chunk_fini(0);
        kvkl_chunk_release_orphans();
        EXPECT_EQ(kern::pool_tag_stats(KVKL_TAG_CHUNK).blocks_out, base_) << "every chunk and table freed";
        kvkl_chunk_size_mb = saved_mb_;
        KernelTest::TearDown();
    }
    // Chunks larger than `max_bytes` cannot be had from pool (the search
    // table, the first chunk-tag allocation of a start, always can). Call
    // before every start.
    void limit_chunks(size_t max_bytes)
    {
        auto table_seen = std::make_shared<bool>(false);
        kern::pool_set_fail_hook([max_bytes, table_seen](uint32_t tag, size_t size) {
            if (tag != KVKL_TAG_CHUNK) return false;
            if (!*table_seen) {
                *table_seen = true;
                return false;
            }
            return size > max_bytes;
        });
    }
    kvkl_chunk_info info()
    {
        kvkl_chunk_info i;
        kvkl_chunk_get_info(&i);
        return i;
    }
    static bool zero(const void* p)
    {
        const auto* b = static_cast<const uint8_t*>(p);
        return std::all_of(b, b + 4096, [](uint8_t v) { return v == 0; });
    }
    // The page has memory behind it (it was touched).
    static bool resident(const void* p)
    {
        unsigned char v = 0;
        return mincore(const_cast<void*>(p), 4096, &v) == 0 && (v & 1);
    }
    // `n` pages taken with `take` and written over, as a user would.
    static void written(int n, std::vector<uint8_t*>& out, void* (*take)() = kvkl_chunk_alloc_page)
    {
        for (int i = 0; i < n; i++) {
            auto* p = static_cast<uint8_t*>(take());
            ASSERT_NE(p, nullptr);
            std::memset(p, 0xA5, 4096);
            out.push_back(p);
        }
    }
    int32_t saved_mb_ = 0;
    uint64_t base_ = 0;
};

TEST_F(Chunk, SizeParameterIsClampedAndTwoChunksStart)
{
    struct Case {
        int32_t mb;
        uint32_t used_mb;
    } cases[] = {{2, 4}, {4, 4}, {16, 16}, {200, 128}, {-5, 4}};
    for (const Case& c : cases) {
        // Chunk memory is limited so that the big sizes stay cheap; the
        // configured size is what the manager reports.
        limit_chunks(4 * MiB);
        DebugCapture dbg(root_);
        kvkl_chunk_size_mb = c.mb;
        ASSERT_EQ(kvkl_chunk_init(), 0) << c.mb;
        kvkl_chunk_info i = info();
        EXPECT_EQ(i.state, KVKL_CHUNK_RUNNING);
        EXPECT_EQ(i.chunk_size, c.used_mb * MiB) << c.mb;
        EXPECT_EQ(i.chunk_count, 2u);
        EXPECT_EQ(i.table_capacity, 1048576u / c.used_mb) << "search table of 1 Mi / size-in-MiB entries";
        EXPECT_TRUE(dbg.contains("Memory chunk size = " + std::to_string(c.used_mb) + " MB, " +
                                 std::to_string(c.used_mb * MiB) + " bytes\n"));
        kvkl_chunk_fini(0);
        EXPECT_EQ(info().state, KVKL_CHUNK_UNINITIALIZED);
    }
}

TEST_F(Chunk, OnlyTheFirstStartCountsAndNothingRunsBeforeIt)
{
    EXPECT_EQ(kvkl_chunk_alloc_page(), nullptr) << "not running yet";
    kvkl_chunk_size_mb = 4;
    ASSERT_EQ(kvkl_chunk_init(), 0);
    ASSERT_EQ(kvkl_chunk_init(), 0);  // a second device add
    EXPECT_EQ(info().refcount, 2u);
    EXPECT_EQ(info().chunk_count, 2u);
    kvkl_chunk_fini(1);
    EXPECT_EQ(info().refcount, 2u) << "kept when asked";
    EXPECT_EQ(kvkl_chunk_alloc_page(), nullptr) << "not running after teardown";
    kvkl_chunk_fini(0);
    EXPECT_EQ(info().refcount, 0u);
}

TEST_F(Chunk, HalvingFallBackDownToTheSmallestUsefulChunk)
{
    struct Case {
        size_t limit;  // largest chunk pool will give
        uint32_t chunk_bytes;  // what the manager ends up with
    } cases[] = {{3 * MiB, 2 * MiB}, {MiB / 2, MiB / 2}, {20000, 16384}};
    for (const Case& c : cases) {
        limit_chunks(c.limit);
        kvkl_chunk_size_mb = 4;
        ASSERT_EQ(kvkl_chunk_init(), 0) << c.limit;
        EXPECT_EQ(info().free_pages, 2u * (c.chunk_bytes / 4096 - 2)) << c.limit;
        kvkl_chunk_fini(0);
    }
    // Not even 16 KiB: the next try (8 KiB) would be below 12,289 bytes.
    limit_chunks(16383);
    DebugCapture dbg(root_);
    EXPECT_EQ(kvkl_chunk_init(), -12);
    EXPECT_TRUE(dbg.contains("Failed to allocate initial memory chunk 0\n"));
    EXPECT_EQ(kern::pool_tag_stats(KVKL_TAG_CHUNK).failures > 0, true);
    EXPECT_EQ(info().state, KVKL_CHUNK_UNINITIALIZED);
    EXPECT_EQ(info().refcount, 1u) << "a failed start keeps its reference";
    EXPECT_EQ(kvkl_chunk_alloc_page(), nullptr);
    kvkl_chunk_fini(0);
}

TEST_F(Chunk, SearchTableFindsEveryPageAndReleasePolicyKeepsTwoChunks)
{
    limit_chunks(16384);  // 2 usable pages per chunk: many chunks cheaply
    kvkl_chunk_size_mb = 4;
    ASSERT_EQ(kvkl_chunk_init(), 0);
    std::vector<void*> pages;
    std::set<void*> distinct;
    for (int i = 0; i < 80; i++) {
        void* p = kvkl_chunk_alloc_page();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
        std::memset(p, 0xA5, 4096);  // the page is the caller's
        pages.push_back(p);
        distinct.insert(p);
    }
    EXPECT_EQ(distinct.size(), pages.size());
    EXPECT_EQ(info().chunk_count, 40u);
    EXPECT_EQ(info().table_entries, 40u);
    EXPECT_EQ(info().free_list_count, 0u) << "full chunks leave the free list";

    std::mt19937 rng(7);
    std::shuffle(pages.begin(), pages.end(), rng);
    for (void* p : pages) EXPECT_EQ(kvkl_chunk_free_page(p), 1);
    kvkl_chunk_info i = info();
    EXPECT_EQ(i.chunk_count, 2u) << "wholly free chunks go back to pool while more than two exist";
    EXPECT_EQ(i.table_entries, 2u);
    EXPECT_EQ(i.free_pages, 4u);
    EXPECT_EQ(i.free_list_count, 2u);
}

// A zeroed page is zero whether it was never handed out (left as the chunk
// came) or comes back after a user wrote it; the plain page keeps what it
// held. Both ways take from the same pages.
TEST_F(Chunk, ZeroPagesAreZeroFreshOrReused)
{
    limit_chunks(16384);  // 2 usable pages per chunk
    kvkl_chunk_size_mb = 4;
    ASSERT_EQ(kvkl_chunk_init(), 0);
    auto* a = static_cast<uint8_t*>(kvkl_chunk_alloc_zero_page());
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(zero(a)) << "fresh";
    std::memset(a, 0xA5, 4096);
    ASSERT_EQ(kvkl_chunk_free_page(a), 1);
    auto* b = static_cast<uint8_t*>(kvkl_chunk_alloc_page());
    ASSERT_EQ(b, a) << "the freed page is found again from the hint";
    EXPECT_EQ(b[100], 0xA5) << "a plain page is not cleared";
    ASSERT_EQ(kvkl_chunk_free_page(b), 1);
    auto* c = static_cast<uint8_t*>(kvkl_chunk_alloc_zero_page());
    ASSERT_EQ(c, a);
    EXPECT_TRUE(zero(c)) << "used before: cleared";
    auto* d = static_cast<uint8_t*>(kvkl_chunk_alloc_zero_page());
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d, c);
    EXPECT_TRUE(zero(d)) << "the chunk's other page, fresh";
    std::memset(c, 0x5A, 4096);
    std::memset(d, 0x5A, 4096);
    EXPECT_EQ(kvkl_chunk_free_page(d), 1);
    EXPECT_EQ(kvkl_chunk_free_page(c), 1);
    // Every page of both chunks, the other chunk's fresh ones first.
    std::set<void*> again;
    for (int i = 0; i < 4; i++) {
        void* p = kvkl_chunk_alloc_zero_page();
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(zero(p)) << i;
        again.insert(p);
    }
    EXPECT_EQ(again.size(), 4u);
    EXPECT_TRUE(again.count(c) && again.count(d));
    for (void* p : again) EXPECT_EQ(kvkl_chunk_free_page(p), 1);
}

// The pages given back are found again wherever they lie in the chunk's
// bitmap (on both sides of word boundaries, the first usable page, the one
// last handed out) before any fresh page, the search wrapping past the end.
TEST_F(Chunk, PagesGivenBackAreFoundAcrossTheBitmap)
{
    kvkl_chunk_size_mb = 4;
    ASSERT_EQ(kvkl_chunk_init(), 0);
    std::vector<uint8_t*> taken;
    for (int i = 0; i < 300; i++) {
        auto* p = static_cast<uint8_t*>(kvkl_chunk_alloc_page());
        ASSERT_NE(p, nullptr);
        taken.push_back(p);
    }
    for (size_t i = 1; i < taken.size(); i++) ASSERT_EQ(taken[i], taken[0] + i * 4096) << "one chunk, in order";
    // Usable pages start at index 2 of the chunk: taken[k] is index k + 2.
    const std::vector<size_t> back = {0, 61, 62, 63, 125, 126, 190, 299};
    for (size_t k : back) ASSERT_EQ(kvkl_chunk_free_page(taken[k]), 1);
    std::set<uint8_t*> want, again;
    for (size_t k : back) want.insert(taken[k]);
    for (size_t i = 0; i < back.size(); i++) again.insert(static_cast<uint8_t*>(kvkl_chunk_alloc_page()));
    EXPECT_EQ(again, want);
    auto* fresh = static_cast<uint8_t*>(kvkl_chunk_alloc_page());
    EXPECT_EQ(fresh, taken.back() + 4096) << "then the first page never handed out";
    for (size_t k = 0; k < taken.size(); k++) EXPECT_EQ(kvkl_chunk_free_page(taken[k]), 1) << k;
    EXPECT_EQ(kvkl_chunk_free_page(fresh), 1);
}

// Pages taken many at a time are the single ones': each zero, whether given
// back written or never handed out, none twice, new chunks made as the run
// needs them and more than one hold of the lock's worth at once; once no page
// is left and no chunk can be had the run stops with what it placed.
TEST_F(Chunk, ZeroPagesTakenManyAtATime)
{
    limit_chunks(16384);  // 2 usable pages per chunk
    kvkl_chunk_size_mb = 4;
    ASSERT_EQ(kvkl_chunk_init(), 0);
    std::vector<uint8_t*> used;
    ASSERT_NO_FATAL_FAILURE(written(3, used));
    ASSERT_EQ(kvkl_chunk_free_page(used[0]), 1);
    ASSERT_EQ(kvkl_chunk_free_page(used[1]), 1);
    // The two given back, the first chunks' fresh page, then new chunks'.
    std::vector<void*> got(131, nullptr);
    ASSERT_EQ(kvkl_chunk_alloc_zero_pages(got.data(), 131, 0), 131u);
    const std::set<void*> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), 131u);
    EXPECT_TRUE(distinct.count(used[0]) && distinct.count(used[1])) << "the pages given back are taken first";
    EXPECT_FALSE(distinct.count(used[2])) << "a page in use";
    for (size_t i = 0; i < got.size(); i++) EXPECT_TRUE(zero(got[i])) << i;
    EXPECT_EQ(info().chunk_count, 2u + 64u);
    EXPECT_EQ(info().free_pages, 0u);
    kern::pool_set_fail_hook([](uint32_t tag, size_t) { return tag == KVKL_TAG_CHUNK; });
    ASSERT_EQ(kvkl_chunk_free_page(used[2]), 1);
    void* more[3] = {};
    EXPECT_EQ(kvkl_chunk_alloc_zero_pages(more, 3, 0), 1u) << "the one page left, and no chunk to be had";
    EXPECT_EQ(more[0], used[2]);
    EXPECT_TRUE(zero(more[0]));
    EXPECT_EQ(more[1], nullptr);
    for (void* p : got) EXPECT_EQ(kvkl_chunk_free_page(p), 1);
    EXPECT_EQ(kvkl_chunk_free_page(more[0]), 1);
}

// Untouched pages (for pages that mostly stay zero) come from what no one
// was handed before, even with pages given back waiting, a new chunk made
// when the chunks have none left; none is cleared or made resident. Only when
// no chunk can be had do the pages given back serve, cleared.
TEST_F(Chunk, UntouchedPagesAreNeverHandedOutBefore)
{
    kvkl_chunk_size_mb = 4;
    ASSERT_EQ(kvkl_chunk_init(), 0);
    const uint32_t per_chunk = info().free_pages / info().chunk_count;
    std::vector<uint8_t*> used;
    ASSERT_NO_FATAL_FAILURE(written(4, used));
    ASSERT_EQ(kvkl_chunk_free_page(used[1]), 1);
    ASSERT_EQ(kvkl_chunk_free_page(used[2]), 1);
    // The rest of both chunks' pages and one more chunk's first few.
    const uint32_t n = 2 * per_chunk - 4 + 5;
    std::vector<void*> got(n, nullptr);
    ASSERT_EQ(kvkl_chunk_alloc_zero_pages(got.data(), n, 1), n);
    const std::set<void*> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), size_t(n));
    EXPECT_FALSE(distinct.count(used[1]) || distinct.count(used[2])) << "the pages given back wait";
    EXPECT_EQ(got[0], used[3] + 4096) << "the first page never handed out";
    EXPECT_EQ(info().chunk_count, 3u);
    size_t touched = 0;
    for (void* p : got) touched += resident(p);
    EXPECT_EQ(touched, 0u) << "none cleared";
    for (size_t i = 0; i < got.size(); i += 97) EXPECT_TRUE(zero(got[i])) << i;
    // No chunk to be had: the rest of the third chunk, then the pages given
    // back, cleared.
    kern::pool_set_fail_hook([](uint32_t tag, size_t) { return tag == KVKL_TAG_CHUNK; });
    const uint32_t left = per_chunk - 5;
    std::vector<void*> more(left + 3, nullptr);
    EXPECT_EQ(kvkl_chunk_alloc_zero_pages(more.data(), left + 3, 1), left + 2);
    const std::set<void*> tail(more.begin() + left, more.begin() + left + 2);
    EXPECT_EQ(tail, (std::set<void*>{used[1], used[2]}));
    EXPECT_TRUE(zero(used[1]) && zero(used[2]));
    for (void* p : got) EXPECT_EQ(kvkl_chunk_free_page(p), 1);
    for (uint32_t i = 0; i < left + 2; i++) EXPECT_EQ(kvkl_chunk_free_page(more[i]), 1);
    for (size_t k : {size_t(0), size_t(3)}) EXPECT_EQ(kvkl_chunk_free_page(used[k]), 1);
}

// A page given back is handed out again before any fresh one: the fresh
// pages after it stay as the chunk came, without memory behind them (no
// fault to pay, nothing resident that no one uses).
TEST_F(Chunk, UsedPagesAreTakenAgainBeforeFreshOnes)
{
    kvkl_chunk_size_mb = 4;
    ASSERT_EQ(kvkl_chunk_init(), 0);
    std::vector<uint8_t*> used;
    ASSERT_NO_FATAL_FAILURE(written(3, used, kvkl_chunk_alloc_zero_page));
    uint8_t* const next_fresh = used.back() + 4096;
    EXPECT_FALSE(resident(next_fresh)) << "a page never handed out is not touched";
    for (size_t k : {size_t(0), size_t(1)}) EXPECT_EQ(kvkl_chunk_free_page(used[k]), 1);
    std::set<uint8_t*> again;
    for (int i = 0; i < 2; i++) {
        auto* p = static_cast<uint8_t*>(kvkl_chunk_alloc_zero_page());
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(std::all_of(p, p + 4096, [](uint8_t v) { return v == 0; })) << i;
        again.insert(p);
    }
    EXPECT_EQ(again, (std::set<uint8_t*>{used[0], used[1]})) << "the pages given back, not fresh ones";
    EXPECT_FALSE(resident(next_fresh));
    auto* fresh = static_cast<uint8_t*>(kvkl_chunk_alloc_page());
    EXPECT_EQ(fresh, next_fresh) << "with none given back, the first fresh page";
    for (uint8_t* p : again) EXPECT_EQ(kvkl_chunk_free_page(p), 1);
    EXPECT_EQ(kvkl_chunk_free_page(used[2]), 1);
    EXPECT_EQ(kvkl_chunk_free_page(fresh), 1);
}

TEST_F(Chunk, ThirdChunkReturnsWhenFreeFirstTwoStay)
{
    limit_chunks(16384);
    kvkl_chunk_size_mb = 4;
    ASSERT_EQ(kvkl_chunk_init(), 0);
    std::vector<void*> p;
    for (int i = 0; i < 6; i++) p.push_back(kvkl_chunk_alloc_page());
    EXPECT_EQ(info().chunk_count, 3u);
    kvkl_chunk_free_page(p[4]);
    kvkl_chunk_free_page(p[5]);
    EXPECT_EQ(info().chunk_count, 2u) << "the third chunk, wholly free, is released";
    kvkl_chunk_free_page(p[0]);
    kvkl_chunk_free_page(p[1]);
    EXPECT_EQ(info().chunk_count, 2u) << "with two chunks a free chunk stays";
    kvkl_chunk_free_page(p[2]);
    kvkl_chunk_free_page(p[3]);
    EXPECT_EQ(info().chunk_count, 2u);
}

TEST_F(Chunk, RefusedReleasesLeaveEverythingUnchanged)
{
    limit_chunks(16384);
    kvkl_chunk_size_mb = 4;
    ASSERT_EQ(kvkl_chunk_init(), 0);
    char* page = static_cast<char*>(kvkl_chunk_alloc_page());
    ASSERT_NE(page, nullptr);
    char* chunk = page - 2 * 4096;  // the first usable page follows the two header pages
    const kvkl_chunk_info before = info();
    DebugCapture dbg(root_);
    EXPECT_EQ(kvkl_chunk_free_page(nullptr), 0);
    EXPECT_TRUE(dbg.contains("Free page address is NULL!\n"));
    EXPECT_EQ(kvkl_chunk_free_page(chunk + 4096), 0) << "header page";
    EXPECT_TRUE(dbg.contains("is not in the correct range of [2,4).\n"));
    char outside[16];
    EXPECT_EQ(kvkl_chunk_free_page(outside), 0);
    EXPECT_EQ(kvkl_chunk_free_page(page + 8), 0) << "not the start of a page";
    EXPECT_EQ(kvkl_chunk_free_page(page + 4096), 0) << "a page that is already free";
    const kvkl_chunk_info after = info();
    EXPECT_EQ(after.free_pages, before.free_pages);
    EXPECT_EQ(after.chunk_count, before.chunk_count);
    EXPECT_EQ(kvkl_chunk_free_page(page), 1);
    EXPECT_EQ(kvkl_chunk_free_page(page), 0) << "double release";
}

TEST_F(Chunk, TeardownOrphansChunksWithPagesInUseAndFreesTheRest)
{
    limit_chunks(16384);
    kvkl_chunk_size_mb = 4;
    ASSERT_EQ(kvkl_chunk_init(), 0);
    void* held = kvkl_chunk_alloc_page();
    ASSERT_NE(held, nullptr);
    DebugCapture dbg(root_);
    kvkl_chunk_fini(0);
    EXPECT_TRUE(dbg.contains("that should be 2! This memory is now orphaned!\n"));
    kvkl_chunk_info i = info();
    EXPECT_EQ(i.state, KVKL_CHUNK_UNINITIALIZED);
    EXPECT_EQ(i.orphans, 1u);
    // The orphan is the only chunk memory left: the page stays usable.
    EXPECT_EQ(kern::pool_tag_stats(KVKL_TAG_CHUNK).blocks_out, base_ + 1);
    std::memset(held, 0, 4096);
    EXPECT_EQ(kvkl_chunk_free_page(held), 0) << "no manager any more";
}

}  // namespace
