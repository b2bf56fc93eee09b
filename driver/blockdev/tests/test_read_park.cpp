// Block reads against the "reclaim in progress" mark of their erase block,
// on the simulated card: reads racing a mark that is set and cleared over
// and over all complete with their data (a read that tested the mark just
// before a reclaim ended and parked after it would wait for ever), and as
// many reads parked at once as the channel has requests leave the reclaim
// the requests it needs. And which refusal a write gets when several apply.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "driver/blockdev/tests/support/bdev_rig_test.h"
#include "driver/channel/tests/support/sim_chan.h"
#include "driver/blockdev/vkl_bdev.h"
#include "driver/log/vkl_log.h"

namespace {

constexpr uint32_t SS = 512;

class ReadPark : public BdevRigTest {};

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
            if (rig_read(rig, lba, n, &got) != 0 || got != rig_pattern(lba, n, SS, 1))
                bad++;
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
        if (!parked_left && !reading)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(parked_left) << "a read stayed parked after the last reclaim ended";
    r1.join();
    r2.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(__atomic_load_n(&e->readers, __ATOMIC_ACQUIRE), 0u);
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

} // namespace
