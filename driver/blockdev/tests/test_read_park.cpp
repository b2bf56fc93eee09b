// Block reads against the "reclaim in progress" mark of their erase block,
// on the simulated card: reads racing a mark that is set and cleared over
// and over all complete with their data (a read that tested the mark just
// before a reclaim ended and parked after it would wait for ever), and as
// many reads parked at once as the channel has requests leave the reclaim
// the requests it needs. And which refusal a write gets when several apply.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "driver/tests/rig/bdev_rig_test.h"
#include "driver/tests/rig/sim_chan.h"
#include "driver/blockdev/vkl_bdev.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/blockdev/vkl_blockdev.h"
#include "driver/channel/geometry.h"
#include "driver/channel/pellix_request.h"
#include "driver/channel/readpath.h"
#include "os/kernel/clock.h"

namespace {

constexpr uint32_t SS = 512;

class ReadPark : public BdevRigTest {
protected:
    void TearDown() override
    {
        __atomic_store_n(&vkl_read_before_park, nullptr, __ATOMIC_RELEASE);
        BdevRigTest::TearDown();
    }
    // The reclaim's side of the mark.
    static void set_mark(vkl_log_eb* e, uint8_t on)
    {
        kvkl_spin_lock(&e->waiters_lock);
        __atomic_store_n(&e->reclaiming, on, __ATOMIC_RELEASE);
        kvkl_spin_unlock(&e->waiters_lock);
        if (!on) vkl_log_eb_complete_waiters(e, 0);
    }
    size_t parked(vkl_log_eb* e)
    {
        size_t n = 0;
        kvkl_spin_lock(&e->waiters_lock);
        for (kvkl_list_entry* l = e->waiters.flink; l != &e->waiters; l = l->flink) n++;
        kvkl_spin_unlock(&e->waiters_lock);
        return n;
    }
};

vkl_log_eb* g_mark_eb = nullptr;

// A reclaim that ends exactly between the read's test of the mark and its
// park: the read must see the mark gone and read on (it used to park on a
// list that nobody would release again).
TEST_F(ReadPark, AReclaimEndingBetweenTheTestAndTheParkLosesNoRead)
{
    ASSERT_EQ(rig_write(rig, 0, rig_pattern(0, 64, SS, 1)), 0);
    vkl_log_eb* e = &log->ebs[log->tail_eb];
    set_mark(e, 1);
    g_mark_eb = e;
    __atomic_store_n(
        &vkl_read_before_park,
        +[](vkl_log*, uint16_t) {
            if (g_mark_eb) set_mark(std::exchange(g_mark_eb, nullptr), 0);
        },
        __ATOMIC_RELEASE);
    vkl_bio* bio = rig_bio(rig, VKL_BIO_READ, 0, 16 * SS);
    ASSERT_NE(bio, nullptr);
    bio->private_data = 7;
    ASSERT_EQ(vkl_bio_submit(bio), 0);
    ASSERT_TRUE(rig_wait_completions(1, 30)) << "the read stayed parked after the reclaim ended";
    EXPECT_EQ(g_mark_eb, nullptr) << "the read never met the mark";
    const auto done = rig_completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, 0);
    EXPECT_TRUE(std::equal(done[0].buffer, done[0].buffer + 16 * SS, rig_pattern(0, 16, SS, 1).begin()));
    EXPECT_EQ(parked(e), 0u);
    EXPECT_EQ(__atomic_load_n(&e->readers, __ATOMIC_ACQUIRE), 0u);
}

// A parked read keeps the channel request its bio lives in. With every
// request of the channel held by a read parked on an EB under reclaim, the
// reclaim still gets what it needs: its unlink resumes the parked reads
// before it needs a request, and they find nothing mapped there any more.
TEST_F(ReadPark, AsManyParkedReadsAsTheChannelHasRequestsLeaveTheReclaimItsRequests)
{
    // Sectors 0..63 in an EB that is then closed.
    ASSERT_EQ(rig_write(rig, 0, rig_pattern(0, 64, SS, 1)), 0);
    const uint16_t eb = log->tail_eb;
    vkl_log_eb* e = &log->ebs[eb];
    for (uint64_t lba = 64; log->tail_eb == eb; lba += 64)
        ASSERT_EQ(rig_write(rig, lba, rig_pattern(lba, 64, SS, 1)), 0);
    set_mark(e, 1);
    // Every request the channel has goes to a read of the EB: each parks.
    std::vector<vkl_bio*> bios;
    while (vkl_bio* bio = vkl_bio_alloc_nowait(bdev)) bios.push_back(bio);
    const size_t n = bios.size();
    ASSERT_GT(n, 8u);
    for (vkl_bio* bio : bios) vkl_bio_free(bio);
    bios.clear();
    for (size_t i = 0; i < n; i++) {
        vkl_bio* bio = rig_bio(rig, VKL_BIO_READ, (i % 56) * SS, 8 * SS);
        ASSERT_NE(bio, nullptr) << i;
        bio->private_data = i;
        ASSERT_EQ(vkl_bio_submit(bio), 0);
    }
    EXPECT_EQ(parked(e), n);
    EXPECT_EQ(pellix_request_get(rig->dev, 0), nullptr) << "a request is left";
    // As the groomer leaves it before reclaim: nothing maps into the EB.
    int64_t changed = 0;
    const uint64_t key = vkl_position_key(e->sequence, 0xFFFFFF);
    ASSERT_EQ(vkl_mdtree_update(bdev->mdtree, {0, 64}, 0, key, &changed, nullptr), 0);
    EXPECT_EQ(changed, -64);
    std::atomic<int> reclaimed{1};
    std::thread t = rig_driver_thread([&] { reclaimed = vkl_leb_reclaim(log, eb); });
    const bool ended = rig_clock_until([&] { return rig_completions().size() == n && reclaimed.load() != 1; }, 1000);
    if (!ended) {
        ADD_FAILURE() << "the reclaim or a parked read did not finish (" << rig_completions().size() << " of " << n
                      << " reads)";
        std::abort();
    }
    t.join();
    EXPECT_EQ(reclaimed.load(), 0);
    EXPECT_EQ(kvkl_state_get(&e->func_state), uint32_t(VKL_LEB_FUNC_ERASED));
    for (const rig_completion& c : rig_completions()) {
        EXPECT_EQ(c.status, 0) << c.tag;
        EXPECT_TRUE(std::all_of(c.buffer, c.buffer + 8 * SS, [](uint8_t b) { return b == 0; })) << c.tag;
    }
    EXPECT_EQ(parked(e), 0u);
}

TEST_F(ReadPark, ReadsRacingTheReclaimMarkAllComplete)
{
    ASSERT_EQ(rig_write(rig, 0, rig_pattern(0, 64, SS, 1)), 0);
    const uint16_t eb = log->tail_eb;
    vkl_log_eb* e = &log->ebs[eb];
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> reads{0}, bad{0};
    auto reader = [&](uint32_t seed) {
        uint32_t x = seed;
        while (!stop) {
            x = x * 1103515245u + 12345u;
            const uint32_t lba = x % 56, n = 1 + x / 65536 % 8;
            std::vector<uint8_t> got;
            if (rig_read(rig, lba, n, &got) != 0 || got != rig_pattern(lba, n, SS, 1)) bad++;
            reads++;
        }
    };
    std::thread r1(reader, 1), r2(reader, 2);
    // The reclaim's side of the mark: set and cleared under the waiters
    // lock, the parked reads taken with the clearing.
    // At least 3,000 reclaims, and on until the readers have met some of
    // them (on a loaded machine they may not have started yet).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < 3000 || (reads.load() < 20 && std::chrono::steady_clock::now() < give_up); i++) {
        kvkl_spin_lock(&e->waiters_lock);
        __atomic_store_n(&e->reclaiming, uint8_t(1), __ATOMIC_RELEASE);
        kvkl_spin_unlock(&e->waiters_lock);
        std::this_thread::yield();
        kvkl_spin_lock(&e->waiters_lock);
        __atomic_store_n(&e->reclaiming, uint8_t(0), __ATOMIC_RELEASE);
        kvkl_spin_unlock(&e->waiters_lock);
        vkl_log_eb_complete_waiters(e, 0);
    }
    stop = true;
    // A read lost in the gap would never come back: bounded wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool parked_left = true;
    while (std::chrono::steady_clock::now() < end) {
        kvkl_spin_lock(&e->waiters_lock);
        parked_left = !kvkl_list_empty(&e->waiters);
        kvkl_spin_unlock(&e->waiters_lock);
        kvkl_spin_lock(&bdev->stats_lock);
        const bool reading = bdev->stats.reads_in_flight != 0;
        kvkl_spin_unlock(&bdev->stats_lock);
        if (!parked_left && !reading) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(parked_left) << "a read stayed parked after the last reclaim ended";
    r1.join();
    r2.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(__atomic_load_n(&e->readers, __ATOMIC_ACQUIRE), 0u);
}

// Detach frees the groomer while the channel may still be issuing other
// users' requests (a control request's page read, say): every issue pass
// asks the groomer for its share and accounts the requests it issues to it.
// Such reads keep the issue path busy while the groomer goes; they all read
// the page, and no pass meets the freed groomer.
TEST_F(ReadPark, TheGroomerGoesWhileTheChannelIssuesReads)
{
    ASSERT_EQ(rig_write(rig, 0, rig_pattern(0, 64, SS, 1)), 0);
    // Channel reads need buffers the card can reach.
    const uint32_t size = rig->dev->page_size;
    const uint64_t page = pellix_addr_make(log->tail_eb, 0);
    auto* first = static_cast<uint8_t*>(kvkl_malloc(size, KVKL_TAG_VALUE));
    auto* got = static_cast<uint8_t*>(kvkl_malloc(size, KVKL_TAG_VALUE));
    ASSERT_TRUE(first && got);
    ASSERT_EQ(varkel_sync_read(rig->dev, page, first, size, 0), 0);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> reads{0}, bad{0};
    std::thread reader([&] {
        for (; !stop; reads++)
            if (varkel_sync_read(rig->dev, page, got, size, 0) != 0 || std::memcmp(got, first, size) != 0) bad++;
    });
    auto wait_reads = [&](uint32_t n) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (reads.load() < n && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        return reads.load() >= n;
    };
    EXPECT_TRUE(wait_reads(20));
    vkl_groomer_free(log);
    EXPECT_TRUE(wait_reads(reads.load() + 20)) << "reads go on without a groomer";
    stop = true;
    reader.join();
    kvkl_free(first);
    kvkl_free(got);
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(log->groomer.load(std::memory_order_acquire), nullptr);
}

// A write that is too long for the channel (-7) or meets a read-only
// device (-30) gets that refusal before this path's own -22 for a
// misaligned offset, a partial sector or a range past the end.
TEST_F(ReadPark, WriteRefusalsComeInTheirOrder)
{
    const uint64_t end = log->params.capacity * SS;
    struct row {
        const char* what;
        uint64_t offset, bytes;
        uint32_t mode;
        int status;
    };
    const row rows[] = {
        {"too long and misaligned", 1, 2049 * SS, 0, -E2BIG},
        {"too long and past the end", end - SS, 2049 * SS, 0, -E2BIG},
        {"too long and read-only", 0, 2049 * SS, 2, -E2BIG},
        {"read-only and misaligned", 1, 8 * SS, 2, -EROFS},
        {"read-only and a partial sector", 0, 8 * SS + 1, 2, -EROFS},
        {"read-only and past the end", end - SS, 8 * SS, 2, -EROFS},
        {"misaligned", 1, 8 * SS, 0, -EINVAL},
        {"partial sector", 0, 8 * SS + 1, 0, -EINVAL},
        {"past the end", end - SS, 8 * SS, 0, -EINVAL},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        rig_completions_clear();
        vkl_bdev_set_write_mode(bdev, r.mode, VKL_FAIL_USER);
        vkl_bio* bio = rig_bio(rig, VKL_BIO_WRITE, r.offset, r.bytes);
        bio->private_data = 1;
        EXPECT_EQ(vkl_bio_submit(bio), r.status);
        auto done = rig_completions();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].status, r.status);
    }
    vkl_bdev_set_write_mode(bdev, 0, 0);
}

// A read whose sectors cross the end of an erase block: the channel takes a
// read group as one contiguous transfer from its head's address, so the two
// pieces (at unrelated flash addresses) cannot share one chain; the read is
// served in two rounds of one request each, and reads back right.
TEST_F(ReadPark, AReadCrossingAnEraseBlockEndTakesTwoRoundsOfOneRequest)
{
    const uint16_t first = log->tail_eb;
    uint64_t lba = 0;
    for (; log->tail_eb == first; lba += 64) ASSERT_EQ(rig_write(rig, lba, rig_pattern(lba, 64, SS, 1)), 0);
    // The last sector of the first EB: where the map's positions change EB.
    struct walk {
        vkl_log* log;
        uint64_t last = ~0ull;
        uint16_t eb;
    } w{log, ~0ull, first};
    vkl_mdtree_range_callbacks cb{};
    cb.on_data_range = [](lrbtree_range* r, void* ctx, uint64_t position, lrbtree_entry_rec*) {
        auto* w = static_cast<walk*>(ctx);
        for (uint64_t i = 0; i < r->length; i++) {
            uint16_t eb;
            uint32_t packet;
            if (vkl_log_position_split(w->log->positions_per_eb, vkl_log_addr_advance(w->log, position, i), &eb,
                                       &packet) &&
                eb == w->eb)
                w->last = r->first + i;
        }
        return 0;
    };
    cb.on_empty_range = [](lrbtree_range*, void*) { return 0; };
    ASSERT_EQ(vkl_mdtree_enumerate(bdev->mdtree, lrbtree_range{0, lba}, &cb, &w, 0), 0);
    ASSERT_NE(w.last, ~0ull);
    ASSERT_LT(w.last + 4, lba);
    // Within the one append (64 sectors) whose packets run over the EB's end.
    ASSERT_NE(w.last % 64, 63u) << "the EB ended between two appends";
    const uint64_t from = std::max<uint64_t>(w.last - 3, w.last / 64 * 64);
    ASSERT_LE(from + 8, w.last / 64 * 64 + 64);
    pellix_type_stats& reads = rig->dev->type_stats[PELLIX_REQ_READ];
    const uint64_t before = __atomic_load_n(&reads.completed, __ATOMIC_ACQUIRE);
    std::vector<uint8_t> back;
    // One extent within one EB: one round.
    ASSERT_EQ(rig_read(rig, 0, 8, &back), 0);
    const uint64_t mid = __atomic_load_n(&reads.completed, __ATOMIC_ACQUIRE);
    EXPECT_EQ(mid - before, 1u);
    ASSERT_EQ(rig_read(rig, from, 8, &back), 0);
    EXPECT_EQ(back, rig_pattern(from, 8, SS, 1));
    EXPECT_EQ(__atomic_load_n(&reads.completed, __ATOMIC_ACQUIRE) - mid, 2u);
}

// Which refusal a read gets: the offset, partial-sector and range checks
// come first (a read with either has no sectors to look up); the -7 of an
// unmapped range longer than one request comes from the map walk.
TEST_F(ReadPark, ReadRefusalsComeInTheirOrder)
{
    const uint64_t end = log->params.capacity * SS;
    const uint64_t too_long = 4096 * SS;
    ASSERT_LT(too_long, end);
    struct row {
        const char* what;
        uint64_t offset, bytes;
        int status;
    };
    const row rows[] = {
        {"too long and misaligned", 1, too_long, -EINVAL},
        {"too long and a partial sector", 0, too_long + 1, -EINVAL},
        {"too long and past the end", end - SS, too_long, -EINVAL},
        {"misaligned", 1, 8 * SS, -EINVAL},
        {"partial sector", 0, 8 * SS + 1, -EINVAL},
        {"past the end", end - SS, 8 * SS, -EINVAL},
        {"too long over unmapped sectors", 0, too_long, -E2BIG},
        {"as long as one request", 0, 2048 * SS, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        rig_completions_clear();
        vkl_bio* bio = rig_bio(rig, VKL_BIO_READ, r.offset, r.bytes);
        bio->private_data = 1;
        vkl_bio_submit(bio);
        ASSERT_TRUE(rig_wait_completions(1, 30));
        auto done = rig_completions();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].status, r.status);
    }
}

}  // namespace
