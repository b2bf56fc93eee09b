// The validity bitmap on a log's block cache: bit numbering and geometry,
// searches, marking across erase blocks and its refusals, pages kept in the
// block cache, and the reset of an erase block's metadata.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "driver/board/board_chan.h"
#include "driver/log/tests/support/log_doubles.h"
#include "driver/log/tests/support/md_fixture.h"
#include "driver/log/vkl_digest.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/log/vkl_vbm.h"
#include "driver/platform/services/kvkl_mem.h"

namespace {

TEST(Vbm, GeometryAndBitNumbersFollowTheLogsPackets)
{
    struct row {
        bool cache;
        uint32_t pages;
    };
    for (row r : {row{false, 0}, row{true, 0}, row{true, 96}}) {
        md_log m(r.cache, 1ull << 32, r.pages);
        vkl_log* log = m.log();
        const uint64_t ppe = log->packets_per_eb;
        const uint64_t B = (ppe + 32767) / 32768 * 32768;
        EXPECT_EQ(B, log->md.bits_per_eb);
        EXPECT_EQ(B / 32768, log->md.vbm_pages_per_eb);
        EXPECT_EQ(r.cache ? (ppe + 8191) / 8192 : 0, log->md.digest_pages_per_eb);
        EXPECT_EQ(r.cache ? 200u : 72u, log->md.ebinfo_record_bytes);
        EXPECT_EQ(r.cache ? 20u : 56u, log->md.ebinfo_per_page);
        EXPECT_EQ((log->md.vbm_pages_per_eb * 4096 + 511) / 512 + 2, log->md.image_sectors);
        // Packet 0 of EB 1 is bit B, never the packets-per-EB figure.
        EXPECT_EQ(B, vkl_vbm_bit(log, 1, 0));
        EXPECT_NE(ppe, B);
    }
}

TEST(Vbm, SearchesReportTheDistanceToTheFirstBitOrTheRangeLength)
{
    md_log m;
    vkl_vbm* v = m.log()->vbm;
    // Runs inside a word, across words and across the first leaf page's end.
    ASSERT_EQ(0, vkl_vbm_set_run(v, 5, 35));  // [5, 40)
    ASSERT_EQ(0, vkl_vbm_set_run(v, 32760, 40));  // [32760, 32800)
    ASSERT_EQ(0, vkl_vbm_set_run(v, 70000, 1));  // one bit
    struct row {
        uint64_t first, count, next_set, next_clear;
    } rows[] = {
        {0, 100, 5, 0},      {5, 100, 0, 35},          {6, 3, 0, 3},     {40, 32720, 32720, 0}, {40, 100, 100, 0},
        {32761, 100, 0, 39}, {32800, 40000, 37200, 0}, {70000, 1, 0, 1}, {69990, 20, 10, 0},    {100000, 5000, 5000, 0},
        {39, 2, 0, 1},       {32767, 2, 0, 2},
    };
    for (const row& r : rows) {
        EXPECT_EQ(r.next_set, vkl_vbm_find_next_set(v, r.first, r.count)) << r.first << "+" << r.count;
        EXPECT_EQ(r.next_clear, vkl_vbm_find_next_clear(v, r.first, r.count)) << r.first << "+" << r.count;
    }
    ASSERT_EQ(0, vkl_vbm_clear_run(v, 10, 32780));
    EXPECT_EQ(5u, vkl_vbm_find_next_clear(v, 5, 100));
    EXPECT_EQ(32780u, vkl_vbm_find_next_set(v, 10, 40000));
}

TEST(Vbm, MarkingFollowsTheChainAcrossAnEraseBlockEnd)
{
    md_log m;
    vkl_log* log = m.log();
    const uint16_t e0 = m.chain_eb(0), e1 = m.chain_eb(1);
    const uint32_t cap = m.packets(e0);
    ASSERT_EQ(0, vkl_vbm_mark_range(log, 1, e0, cap - 3, 10));
    EXPECT_EQ(3u, log->ebs[e0].valid_packets);
    EXPECT_EQ(7u, log->ebs[e1].valid_packets);
    EXPECT_EQ(3u, eb_bits_set(log, e0));
    EXPECT_EQ(7u, eb_bits_set(log, e1));
    EXPECT_EQ(0u, vkl_vbm_find_next_set(log->vbm, vkl_vbm_bit(log, e0, cap - 3), 3));
    EXPECT_EQ(7u, vkl_vbm_find_next_clear(log->vbm, vkl_vbm_bit(log, e1, 0), 100));
    ASSERT_EQ(0, vkl_vbm_mark_range(log, 0, e0, cap - 2, 4));
    EXPECT_EQ(1u, log->ebs[e0].valid_packets);
    EXPECT_EQ(5u, log->ebs[e1].valid_packets);
    EXPECT_EQ(1u, eb_bits_set(log, e0));
    EXPECT_EQ(5u, eb_bits_set(log, e1));
}

// Runs that do not fit where they start are refused whole: no bit and no
// count changes, nothing wraps into a neighbour's bits.
TEST(Vbm, MarkingRefusesRunsThatDoNotFitAndChangesNothing)
{
    md_log m;
    vkl_log* log = m.log();
    const uint16_t head = m.chain_eb(0), tail = m.chain_eb(9);
    const uint32_t cap = m.packets(head);
    struct row {
        const char* what;
        uint16_t eb;
        uint32_t first, count;
        int rc;
        bool no_ops;
    } rows[] = {
        {"EB beyond the channel", 40, 0, 1, -EINVAL, false},
        {"first packet at the EB's packet count", head, cap, 1, -EINVAL, false},
        {"first packet far past it", head, 0xFFFFFFF0u, 32, -EINVAL, false},
        {"past the chain's last EB", tail, m.packets(tail) - 2, 5, -EIO, false},
        {"longer than the whole chain", head, 0, 11 * cap, -EIO, false},
        {"crossing without a next-EB operation", head, cap - 1, 2, -ENOTTY, true},
    };
    for (const row& r : rows) {
        const vkl_log_chan_ops* ops = m.ch.dev()->log_ops;
        if (r.no_ops) m.ch.dev()->log_ops = nullptr;
        EXPECT_EQ(r.rc, vkl_vbm_mark_range(log, 1, r.eb, r.first, r.count)) << r.what;
        m.ch.dev()->log_ops = ops;
        for (uint16_t e = 0; e < 32; e++) {
            EXPECT_EQ(0u, log->ebs[e].valid_packets) << r.what << ", EB " << e;
            EXPECT_EQ(0u, eb_bits_set(log, e)) << r.what << ", EB " << e;
        }
    }
    // Inside one EB no next-EB operation is needed.
    m.ch.dev()->log_ops = nullptr;
    EXPECT_EQ(0, vkl_vbm_mark_range(log, 1, head, cap - 2, 2));
    EXPECT_EQ(2u, log->ebs[head].valid_packets);
}

// A reader that has passed the first slots of a radix array gives their pages
// back: lookups there find nothing, what lies beyond stays, and the last slot
// takes the root with it.
TEST(Vbm, ARadixArrayGivesBackTheSlotsWhollyBelowAWord)
{
    md_log m;
    vkl_radix r{};
    r.log = m.log();
    const uint64_t slot = VKL_RADIX_LEAF_WORDS * uint64_t{VKL_RADIX_MID_SLOTS};
    const uint64_t words = 2 * slot + 3000;  // two full slots and three leaves of a third
    ASSERT_EQ(0, vkl_radix_build(&r, words));
    struct step {
        uint64_t below;
        uint64_t first_kept;  // the first word whose leaf is still there (words: none)
    };
    const step steps[] = {
        {slot - 1, 0},  // nothing wholly below
        {slot, slot},  // the first slot
        {slot + 5, slot},  // nothing more
        {2 * slot + 2999, 2 * slot},  // the second
        {~0ull, words},  // the rest, and the root
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.below);
        vkl_radix_release_below(&r, s.below);
        EXPECT_EQ(s.first_kept < words, r.root != nullptr);
        for (uint64_t w : {uint64_t{0}, slot - 1, slot, 2 * slot - 1, 2 * slot, words - 1}) {
            uint32_t* leaf = vkl_radix_leaf(&r, w, nullptr);
            EXPECT_EQ(w >= s.first_kept, leaf != nullptr) << w;
            if (leaf) leaf[w % VKL_RADIX_LEAF_WORDS] = 1;  // still writable memory
        }
    }
}

TEST(Vbm, LeafPagesAreMetadataBlocksThatOutliveTheBitmap)
{
    md_log m;
    vkl_log* log = m.log();
    const uint32_t V = log->md.vbm_pages_per_eb;
    const uint16_t e = m.chain_eb(2);
    ASSERT_EQ(0, vkl_vbm_mark_range(log, 1, e, 100, 50));
    vkl_vbm_destroy(log->vbm);
    log->vbm = nullptr;
    // The page is still cached, unreferenced, changed, and holds the bits.
    mblk* b = nullptr;
    ASSERT_EQ(0, vkl_mdblock_get(&b, log, VKL_VBM_LEAF_BASE + static_cast<uint64_t>(e) * V, VKL_MDBLOCK_LOOKUP));
    EXPECT_EQ(1u, vkl_mblk_refs(b));
    EXPECT_TRUE(b->flags & VKL_MBLK_MODIFIED);
    const auto* w = static_cast<const uint32_t*>(b->page);
    EXPECT_EQ(0xFFFFFFF0u, w[3]);  // bits 100-127
    vkl_mblk_unref(b);
    // A bitmap created over pages a checkpoint loaded keeps their contents.
    ASSERT_EQ(0, vkl_vbm_create(&log->vbm, m.ch.dev()->num_erase_blocks * log->md.bits_per_eb, log));
    EXPECT_EQ(50u, vkl_vbm_find_next_clear(log->vbm, vkl_vbm_bit(log, e, 100), 1000));
    EXPECT_EQ(100u, vkl_vbm_find_next_set(log->vbm, vkl_vbm_bit(log, e, 0), 1000));
}

// The leaves of a bitmap made over a loaded checkpoint (those it left out
// are of EBs holding nothing) are pages never handed out: with the pool
// empty and pages given back waiting, none is cleared or made resident (a
// refill of the pool for a middle page would clear hundreds of pages given
// back, and the leaves would take those). A rescan's bitmap, whose leaves
// are marked as it goes, takes the pages given back: memory the process
// holds already.
TEST(Vbm, LeavesOverALoadedCheckpointStayUntouched)
{
    struct chunks {
        int32_t saved = kvkl_chunk_size_mb;
        chunks()
        {
            kvkl_chunk_size_mb = 4;
            EXPECT_EQ(0, kvkl_chunk_init());
        }
        ~chunks()
        {
            kvkl_chunk_fini(0);
            kvkl_chunk_release_orphans();
            kvkl_chunk_size_mb = saved;
        }
    } running;
    auto resident = [](const void* p) {
        unsigned char v = 0;
        return mincore(const_cast<void*>(p), 4096, &v) == 0 && (v & 1);
    };
    for (bool loaded : {true, false}) {
        SCOPED_TRACE(loaded ? "over a loaded checkpoint" : "for a rescan");
        md_log m;
        vkl_log* log = m.log();
        // Pages given back written, more than a refill takes.
        std::vector<void*> used;
        for (uint64_t i = 0; i < 2 * VKL_PAGE_POOL_SPARES; i++) {
            used.push_back(kvkl_chunk_alloc_page());
            ASSERT_NE(nullptr, used.back());
            std::memset(used.back(), 0xA5, 4096);
        }
        for (void* p : used) ASSERT_EQ(1, kvkl_chunk_free_page(p));
        // The bitmap made anew over no cached page, the pool empty.
        vkl_vbm_destroy(log->vbm);
        log->vbm = nullptr;
        vkl_mdcache_purge(log);
        vkl_page_pool_free_all(&log->mdcache.page_reserve);
        ASSERT_EQ(0, vkl_vbm_create(&log->vbm, m.ch.dev()->num_erase_blocks * log->md.bits_per_eb, log, loaded));
        const uint32_t V = log->md.vbm_pages_per_eb;
        uint32_t leaves = 0, touched = 0;
        for (uint32_t e = 0; e < m.ch.dev()->num_erase_blocks; e++)
            for (uint32_t k = 0; k < V; k++) {
                mblk* b = nullptr;
                ASSERT_EQ(0, vkl_mdblock_get(&b, log, VKL_VBM_LEAF_BASE + uint64_t(e) * V + k, VKL_MDBLOCK_LOOKUP));
                leaves++;
                touched += resident(b->page);
                vkl_mblk_unref(b);
            }
        ASSERT_GT(leaves, 0u);
        ASSERT_LE(leaves, VKL_PAGE_POOL_SPARES);
        EXPECT_EQ(loaded ? 0u : leaves, touched) << "of " << leaves << " leaves";
        // The bitmap works all the same.
        const uint16_t e = m.chain_eb(2);
        ASSERT_EQ(0, vkl_vbm_mark_range(log, 1, e, 100, 50));
        EXPECT_EQ(50u, eb_bits_set(log, e));
    }
}

TEST(Vbm, ResettingAnEraseBlockClearsOnlyItsMetadata)
{
    for (bool cache : {false, true}) {
        md_log m(cache);
        vkl_log* log = m.log();
        const uint16_t a = m.chain_eb(3), b = m.chain_eb(4);
        for (uint16_t e : {a, b}) {
            ASSERT_EQ(0, vkl_vbm_mark_range(log, 1, e, 0, 20));
            if (cache) {
                ASSERT_EQ(0, vkl_digest_record(log, e, 0, 20, VKL_ORIGIN_WRITE));
            }
        }
        ASSERT_EQ(0, vkl_log_eb_reset_metadata(log, a));
        EXPECT_EQ(0u, log->ebs[a].valid_packets);
        EXPECT_EQ(0u, eb_bits_set(log, a));
        EXPECT_EQ(0u, log->ebs[a].digest_hist[7]);
        EXPECT_EQ(20u, log->ebs[b].valid_packets);
        EXPECT_EQ(20u, eb_bits_set(log, b));
        EXPECT_EQ(cache ? 20u : 0u, log->ebs[b].digest_hist[7]);
        if (cache) {
            mblk* d = nullptr;
            ASSERT_EQ(0, vkl_mdblock_get(&d, log,
                                         VKL_DIGEST_BLOCK_BASE + static_cast<uint64_t>(a) * log->md.digest_pages_per_eb,
                                         VKL_MDBLOCK_LOOKUP));
            EXPECT_EQ(0, vkl_digest_entry(d->page, 0));
            vkl_mblk_unref(d);
        }
    }
}

TEST(Vbm, GeometryReservesThePagesOfTheRangeWhenPreallocating)
{
    for (bool cache : {false, true}) {
        md_log m(cache);
        vkl_log* log = m.log();
        pellix_board_chan_of(m.ch.dev())->preallocate = 1;
        const uint64_t before = log->mdcache.reserved_records;
        // EBs 18-57: EB-info pages 0-1 (56 records a page) or 0-2 (20 a page).
        ASSERT_EQ(0, vkl_vbm_geometry_init(log, 18, 40));
        const uint64_t per_page = cache ? 20 : 56;
        const uint64_t info_pages = 57 / per_page - 18 / per_page + 1;
        const uint64_t expect = info_pages + 40ull * log->md.vbm_pages_per_eb + 40ull * log->md.digest_pages_per_eb;
        EXPECT_EQ(expect, log->mdcache.reserved_records - before);
        pellix_board_chan_of(m.ch.dev())->preallocate = 0;
    }
}

TEST(Vbm, ANewLebRecordIsValidAndTheOneItReplacesNoLonger)
{
    md_log m;
    vkl_log* log = m.log();
    const uint16_t described = m.chain_eb(5), w1 = m.chain_eb(1), w2 = m.chain_eb(2);
    ASSERT_EQ(0, vkl_log_note_leb_record(log, described, w1, 17));
    EXPECT_EQ(1u, log->ebs[w1].valid_packets);
    EXPECT_EQ(1, vkl_vbm_test(log->vbm, vkl_vbm_bit(log, w1, 17)));
    ASSERT_EQ(0, vkl_log_note_leb_record(log, described, w2, 3));
    EXPECT_EQ(0u, log->ebs[w1].valid_packets);
    EXPECT_EQ(0, vkl_vbm_test(log->vbm, vkl_vbm_bit(log, w1, 17)));
    EXPECT_EQ(1u, log->ebs[w2].valid_packets);
    EXPECT_EQ(m.pos(2, 3), log->ebs[described].last_leb_record);
}

}  // namespace
