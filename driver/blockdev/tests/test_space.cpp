// Free space and failures seen from the block layer on the simulated card:
// the log's reserve thresholds switching the device to reduced-write and
// read-only with their reason, writes that wait for room at the runway and
// go on when room returns, and a failing channel failing every outstanding
// block request exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <thread>
#include <vector>

#include "driver/tests/rig/bdev_rig_test.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_issue.h"
#include "driver/tests/rig/sim_chan.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/platform/services/kvkl_thread.h"
#include "os/kernel/clock.h"
#include "os/kernel/tests/support/temp_root.h"

namespace {

using talvex::kern::testing::DebugCapture;
namespace kern = talvex::kern;
constexpr uint32_t SS = 512;

class Space : public BdevRigTest {
protected:
    void SetUp() override
    {
        BdevRigTest::SetUp();
        if (!HasFatalFailure()) name = vkl_bdev_name(bdev);
    }
    void TearDown() override
    {
        // Erase blocks the test took out go back before the log goes.
        for (uint16_t eb : taken) vkl_log_add_erased_eb(log, eb);
        BdevRigTest::TearDown();
    }

    // Takes erased blocks out of the log (as retirement of failed blocks
    // does) until `free_packets` or fewer are left; the reserve check runs
    // as it does whenever the log's space changes.
    void shrink_to(uint64_t free_packets)
    {
        kvkl_spin_lock(&log->lock);
        while (log->erased_packets > free_packets && log->erased_count) {
            uint16_t eb = vkl_log_take_erased_eb(log);
            if (eb == VKL_EB_NONE) break;
            taken.push_back(eb);
        }
        vkl_log_check_reserve(log);
        kvkl_spin_unlock(&log->lock);
    }
    // Gives one block back (as a fresh erase does).
    void give_back()
    {
        ASSERT_FALSE(taken.empty());
        uint16_t eb = taken.back();
        taken.pop_back();
        vkl_log_add_erased_eb(log, eb);
        kvkl_spin_lock(&log->lock);
        vkl_log_check_reserve(log);
        kvkl_spin_unlock(&log->lock);
    }

    // The device's formatted capacity, as the reserve thresholds see it.
    void set_capacity(uint64_t sectors)
    {
        kvkl_spin_lock(&log->lock);
        log->params.capacity = sectors;
        vkl_log_compute_reserve(log);
        kvkl_spin_unlock(&log->lock);
    }

    uint64_t runway_room() { return 5ull * log->packets_per_eb + uint64_t(vkl_mdcache_blocks(log)) * (4096 / SS); }

    std::string name;
    std::vector<uint16_t> taken;
};

TEST_F(Space, ReserveThresholdsSwitchToReducedWriteThenReadOnlyWithTheirReason)
{
    ASSERT_EQ(bdev->write_mode, VKL_WRITE_MODE_NORMAL);
    // A formatted capacity that puts the log's packets less one erased
    // block's at 102 % of it: one block retired crosses the 103 % threshold,
    // a second the 101 % one.
    const uint64_t held = vkl_log_capacity(log);
    const uint64_t one_eb = log->ebs[log->erased_head].counted_packets;
    set_capacity((held - one_eb) * 100 / 102);
    ASSERT_GE(held, log->reserve_reduced);
    ASSERT_EQ(rig_write(rig, 0, rig_pattern(0, 8, SS, 1)), 0);

    // Below 103 % of the device's capacity: reduced-write, reason "failed blocks".
    {
        DebugCapture dbg(dir);
        shrink_to(log->erased_packets - one_eb);
        ASSERT_LT(vkl_log_capacity(log), log->reserve_reduced);
        ASSERT_GE(vkl_log_capacity(log), log->reserve_read_only);
        EXPECT_EQ(bdev->write_mode, VKL_WRITE_MODE_REDUCED);
        EXPECT_EQ(bdev->write_mode_reason, VKL_FAIL_BLOCKS);
        EXPECT_STREQ(vkl_fail_reason_name(bdev->write_mode_reason), "failed blocks");
        EXPECT_EQ(dbg.count(name + ": WARNING: Entering reduced-write mode.\n"), 1u) << dbg.text();
    }
    // Writes still go, each after a 1 ms pause (virtual time); reads are served.
    {
        const uint64_t before = kvkl_time_us();
        std::atomic<int> rc{1};
        std::thread t = rig_driver_thread([&] { rc = rig_write(rig, 8, rig_pattern(8, 8, SS, 2)); });
        EXPECT_TRUE(rig_clock_until([&] { return rc.load() != 1; }, 1000));
        t.join();
        ASSERT_EQ(rc.load(), 0);
        EXPECT_GE(bdev->last_paced_write, before) << "the write was paced";
        std::vector<uint8_t> got;
        ASSERT_EQ(rig_read(rig, 0, 16, &got), 0);
        auto want = rig_pattern(0, 8, SS, 1);
        auto want2 = rig_pattern(8, 8, SS, 2);
        want.insert(want.end(), want2.begin(), want2.end());
        EXPECT_EQ(got, want);
    }
    // Below 101 %: read-only with the same reason; writes refused, reads served.
    {
        DebugCapture dbg(dir);
        shrink_to(log->erased_packets - one_eb);
        ASSERT_LT(vkl_log_capacity(log), log->reserve_read_only);
        EXPECT_EQ(bdev->write_mode, VKL_WRITE_MODE_READ_ONLY);
        EXPECT_EQ(bdev->write_mode_reason, VKL_FAIL_BLOCKS);
        EXPECT_EQ(dbg.count(name + ": WARNING: Entering read-only mode.\n"), 1u) << dbg.text();
        EXPECT_EQ(rig_write(rig, 100, rig_pattern(100, 1, SS, 3)), -EROFS);
        std::vector<uint8_t> got;
        ASSERT_EQ(rig_read(rig, 8, 8, &got), 0);
        EXPECT_EQ(got, rig_pattern(8, 8, SS, 2));
    }
    // Room returns: the first block back lifts read-only (the log is in the
    // reduced-write band again), the second leaves reduced-write as it is
    // (the reserve check never raises the mode to normal by itself); the
    // write-mode request (or the groomer) takes the device back to normal.
    {
        DebugCapture dbg(dir);
        give_back();
        EXPECT_GE(vkl_log_capacity(log), log->reserve_read_only);
        EXPECT_EQ(bdev->write_mode, VKL_WRITE_MODE_REDUCED);
        EXPECT_EQ(bdev->write_mode_reason, VKL_FAIL_BLOCKS);
        give_back();
        EXPECT_GE(vkl_log_capacity(log), log->reserve_reduced);
        EXPECT_EQ(bdev->write_mode, VKL_WRITE_MODE_REDUCED);
        EXPECT_EQ(vkl_bdev_set_write_mode(bdev, VKL_WRITE_MODE_NORMAL, VKL_FAIL_USER), 0);
        EXPECT_EQ(dbg.text(),
                  name + ": WARNING: Entering reduced-write mode.\n" + name + ": exiting reduced write mode.\n");
        const uint64_t paced = bdev->last_paced_write;
        kern::clock_advance_us(5000);
        ASSERT_EQ(rig_write(rig, 100, rig_pattern(100, 1, SS, 4)), 0);
        EXPECT_EQ(bdev->last_paced_write, paced) << "not paced in normal mode";
        kvkl_spin_lock(&log->lock);
        vkl_log_check_reserve(log);
        kvkl_spin_unlock(&log->lock);
        EXPECT_EQ(bdev->write_mode, VKL_WRITE_MODE_NORMAL);
    }
}

TEST_F(Space, WritesWaitForRoomAtTheRunwayAndGoOnWhenRoomReturns)
{
    // Free space down to the runway plus a little (the device's reserve
    // kept out of the way): a write that would eat into the runway has no room.
    set_capacity(1000);
    shrink_to(runway_room() + 2 * log->packets_per_eb);
    constexpr uint32_t N = 256;
    uint64_t lba = 0;
    while (vkl_write_room_ok(log, N)) {
        ASSERT_EQ(rig_write(rig, lba, rig_pattern(lba, N, SS, 1)), 0);
        lba += N;
    }
    ASSERT_FALSE(vkl_write_room_ok(log, N));

    // Without waiting: -28, left to the caller.
    {
        vkl_bio* bio = rig_bio(rig, VKL_BIO_WRITE, 0, N * SS, {}, VKL_BIO_NOWAIT);
        bio->private_data = 1;
        EXPECT_EQ(vkl_bio_submit(bio), -ENOSPC);
        EXPECT_EQ(bio->status, -ENOSPC);
        EXPECT_TRUE(rig_completions().empty());
        EXPECT_EQ(vkl_bio_submit_or_complete(bio), -ENOSPC);
        ASSERT_EQ(rig_completions().size(), 1u);
        EXPECT_EQ(rig_completions()[0].status, -ENOSPC);
    }
    // Waiting: blocks in rounds until an erased block comes back.
    rig_completions_clear();
    std::atomic<int> rc{1};
    const uint64_t at = lba;
    std::thread t = rig_driver_thread([&] { rc = rig_write(rig, at, rig_pattern(at, N, SS, 2)); });
    // Rounds of 10 ms pass without room, 200 ms of them: still waiting.
    const uint64_t waited_from = kvkl_time_us();
    EXPECT_FALSE(rig_clock_until([&] { return rc.load() != 1 || kvkl_time_us() - waited_from >= 200000; }, 10000) &&
                 rc.load() != 1);
    EXPECT_EQ(rc.load(), 1);
    give_back();
    EXPECT_TRUE(rig_clock_until([&] { return rc.load() != 1; }, 10000));
    t.join();
    EXPECT_EQ(rc.load(), 0);
    std::vector<uint8_t> got;
    ASSERT_EQ(rig_read(rig, at, N, &got), 0);
    EXPECT_EQ(got, rig_pattern(at, N, SS, 2));

    // Outside normal mode the metadata reserve is given to writes: what has
    // no room in normal mode may have room in reduced-write mode.
    while (vkl_write_room_ok(log, 64)) {
        ASSERT_EQ(rig_write(rig, lba, rig_pattern(lba, 64, SS, 3)), 0);
        lba += 64;
    }
    const uint64_t free_packets = log->erased_packets;
    vkl_bdev_set_write_mode(bdev, VKL_WRITE_MODE_REDUCED, VKL_FAIL_USER);
    EXPECT_EQ(vkl_write_room_ok(log, 64), 3 * log->packets_per_eb + 64 < free_packets);
    vkl_bdev_set_write_mode(bdev, VKL_WRITE_MODE_NORMAL, VKL_FAIL_USER);

    // While detach stops the log's agents, a write without room goes on
    // while three erased blocks are left, and fails with -5 below that.
    kvkl_state_set(&log->state, VKL_LOG_AGENTS_QUIESCING, 0);
    EXPECT_EQ(vkl_write_reserve(log, 64, true), log->erased_count >= 3 ? 0 : -EIO);
    if (log->erased_count >= 3) vkl_write_release(log, 64, 0);
    const uint32_t erased = log->erased_count;
    log->erased_count = 2;
    EXPECT_EQ(vkl_write_reserve(log, 64, true), -EIO);
    log->erased_count = erased;
    kvkl_state_set(&log->state, VKL_LOG_RUNNING, 0);
    // A failed log ends a write waiting for room with -5 (the failure made
    // the device read-only; back in normal mode there is no room).
    vkl_log_fail(log, VKL_LOG_FAIL_GROOMER);
    vkl_bdev_set_write_mode(bdev, VKL_WRITE_MODE_NORMAL, VKL_FAIL_USER);
    EXPECT_EQ(vkl_write_reserve(log, 64, true), -EIO);
}

// The log's capacity (free plus used packets) read outside the log lock,
// as the device information request reads it, while writes take new EBs
// from the erased list into the chain: each read sees the sum whole (an EB
// is never missing between the two counts) and ThreadSanitizer sees no race.
TEST_F(Space, TheCapacityReadBesideWritesThatTakeNewEBsStaysWhole)
{
    const uint64_t whole = vkl_log_capacity(log);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> reads{0}, torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            if (vkl_log_capacity(log) != whole) torn++;
            reads++;
            std::this_thread::yield();
        }
    });
    const uint32_t erased = log->erased_count.load(std::memory_order_acquire);
    for (uint64_t lba = 0; log->erased_count.load(std::memory_order_acquire) + 3 > erased; lba += 64)
        ASSERT_EQ(rig_write(rig, lba, rig_pattern(lba, 64, SS, 1)), 0);
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(torn.load(), 0u);
}

TEST_F(Space, AFailingChannelFailsEveryOutstandingBioOnce)
{
    nand_dev* dev = rig->dev;
    const uint32_t free_requests = sim_free_requests(dev);
    // Data to read back first.
    for (uint64_t lba = 0; lba < 4096; lba += 256) ASSERT_EQ(rig_write(rig, lba, rig_pattern(lba, 256, SS, 1)), 0);
    // Writes held at the channel (as a groomer batch holds it), and reads
    // and writes submitted freely around the failure.
    dev->hold_count.fetch_add(1u, std::memory_order_acq_rel);
    uint64_t tag = 0;
    const int held = 24;
    for (int i = 0; i < held; i++) {
        vkl_bio* bio =
            rig_bio(rig, VKL_BIO_WRITE, uint64_t(i) * 8 * SS, 8 * SS, rig_pattern(uint64_t(i) * 8, 8, SS, 2));
        bio->private_data = ++tag;
        ASSERT_EQ(vkl_bio_submit(bio), 0);
    }
    EXPECT_TRUE(rig_completions().empty()) << "held writes are outstanding";
    std::atomic<uint64_t> next{tag};
    std::atomic<int> submitted{held};
    std::vector<std::thread> ts;
    for (int t = 0; t < 3; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 30; i++) {
                uint64_t lba = uint64_t((t * 30 + i) * 40 % 4000);
                vkl_bio* bio = i % 2 ? rig_bio(rig, VKL_BIO_READ, lba * SS, 16 * SS)
                                     : rig_bio(rig, VKL_BIO_WRITE, lba * SS, 16 * SS, rig_pattern(lba, 16, SS, 3));
                if (!bio) return;  // the channel failed: no more requests
                bio->private_data = ++next;
                submitted++;
                vkl_bio_submit_or_complete(bio);
            }
        });
    pellix_fail_channel(dev);
    for (auto& t : ts) t.join();
    pellix_hold_release(dev);
    ASSERT_TRUE(rig_wait_failure_noticed(rig));
    ASSERT_TRUE(rig_wait_completions(size_t(submitted.load())));
    ASSERT_TRUE(sim_wait([&] { return bdev->stats.writes_in_flight == 0 && bdev->stats.reads_in_flight == 0; }));
    auto done = rig_completions();
    EXPECT_EQ(done.size(), size_t(submitted.load())) << "no bio completes twice";
    std::map<uint64_t, int> seen;
    for (auto& d : done) seen[d.tag]++;
    for (auto& [t, n] : seen) EXPECT_EQ(n, 1) << "bio " << t;
    for (auto& d : done) {
        if (d.tag <= uint64_t(held))
            EXPECT_EQ(d.status, -EIO) << "held write " << d.tag;
        else
            EXPECT_TRUE(d.status == 0 || d.status == -EIO) << d.tag << ": " << d.status;
    }
    EXPECT_EQ(vkl_bdev_state(bdev), VKL_DEV_UNRECOVERABLE_ERROR);
    EXPECT_EQ(bdev->stats.sectors_in_flight, 0u);
    // Every request went back to the pools.
    EXPECT_TRUE(sim_wait([&] { return sim_free_requests(dev) == free_requests; }));
}

}  // namespace
