// Where block requests complete on the simulated card with the per-processor
// completion threads running: write completions go to the completion
// threads while the channel's completion throttle asks for it and run on
// the channel worker otherwise; either way each bio completes once with its
// status, a synchronous waiter wakes with it, every request goes back to the
// pools, every bio is given back to the device (a detach drains them) and
// the data reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "driver/tests/rig/bdev_rig_test.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/readpath.h"
#include "driver/tests/rig/sim_chan.h"
#include "driver/platform/services/kvkl_wq.h"
#include "os/kernel/tests/support/temp_root.h"

namespace {

constexpr uint32_t SS = 512;

// What each completion saw: the bio's tag, its status and the completion
// thread it ran on (-1: not a completion thread).
struct seen {
    uint64_t tag;
    int status;
    int32_t thread;
};
std::mutex g_lock;
std::vector<seen> g_seen;

void note_done(vkl_bio* bio, uint64_t, int status)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_seen.push_back({bio->private_data, status, vkl_cpu_wq_current()});
}

std::vector<seen> seen_all()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_seen;
}

class Completion : public BdevRigTest {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_seen.clear();
        }
        BdevRigTest::SetUp();
    }
    bdev_rig_cfg cfg() override
    {
        bdev_rig_cfg c;
        c.pages = 64;
        c.completion_threads = true;
        return c;
    }

    // A write bio of `n` sectors at `lba` with generation `gen`.
    vkl_bio* write_bio(uint64_t lba, uint32_t n, uint32_t gen, uint32_t flags, uint64_t tag)
    {
        vkl_bio* bio = rig_bio(rig, VKL_BIO_WRITE, lba * SS, uint64_t(n) * SS, rig_pattern(lba, n, SS, gen), flags);
        if (bio) {
            bio->callback = note_done;
            bio->private_data = tag;
        }
        return bio;
    }
};

TEST_F(Completion, WritesCompleteOnTheCompletionThreadsWhileTheThrottleAsks)
{
    nand_dev* dev = rig->dev;
    const uint32_t free_requests = sim_free_requests(dev);
    struct row {
        const char* what;
        bool throttle;
        bool sync;
    };
    const row rows[] = {
        {"throttled, callers waiting", true, true},
        {"throttled, many in flight", true, false},
        {"not throttled, callers waiting", false, true},
        {"not throttled, many in flight", false, false},
    };
    std::mt19937 rnd(7);
    std::map<uint64_t, uint32_t> expect;  // sector -> generation
    uint64_t tag = 0;
    uint64_t lba = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        rig_set_throttle(rig, r.throttle);
        const size_t before = seen_all().size();
        const int writes = 40;
        std::map<uint64_t, bool> mine;
        std::vector<vkl_bio*> waiting;
        for (int i = 0; i < writes; i++) {
            const uint32_t n = 1 + rnd() % 64;
            const uint32_t gen = uint32_t(++tag);
            vkl_bio* bio = write_bio(lba, n, gen, r.sync ? uint32_t(VKL_BIO_SYNC) : 0u, tag);
            ASSERT_NE(bio, nullptr);
            mine[tag] = true;
            for (uint32_t s = 0; s < n; s++) expect[lba + s] = gen;
            ASSERT_EQ(vkl_bio_submit(bio), 0);
            if (r.sync) {
                // The waiter owns the bio once woken and reads its status.
                varkel_ioctx_wait(bio->ioctx);
                EXPECT_EQ(bio->status, 0);
                vkl_bio_free(bio);
            }
            lba += n;
        }
        ASSERT_TRUE(sim_wait([&] { return seen_all().size() >= before + writes; }));
        auto all = seen_all();
        std::map<uint64_t, int> count;
        for (size_t i = before; i < all.size(); i++) {
            const seen& s = all[i];
            count[s.tag]++;
            EXPECT_TRUE(mine.count(s.tag)) << "bio " << s.tag << " of another row";
            EXPECT_EQ(s.status, 0) << "bio " << s.tag;
            if (r.throttle)
                EXPECT_GE(s.thread, 0) << "bio " << s.tag << " completed off the completion threads";
            else
                EXPECT_EQ(s.thread, -1) << "bio " << s.tag << " went to a completion thread unasked";
        }
        EXPECT_EQ(count.size(), size_t(writes));
        for (auto& [t, c] : count) EXPECT_EQ(c, 1) << "bio " << t << " completed more than once";
        EXPECT_TRUE(sim_wait([&] { return sim_free_requests(dev) == free_requests; }))
            << sim_free_requests(dev) << " free of " << free_requests << ": requests kept or released twice";
        EXPECT_EQ(bdev->stats.writes_in_flight, 0u);
        EXPECT_EQ(bdev->stats.sectors_in_flight, 0u);
        // Every bio went back to the device: a detach draining it now ends.
        EXPECT_TRUE(sim_wait([&] { return bdev->bios_out.load(std::memory_order_acquire) == 0; }))
            << bdev->bios_out.load(std::memory_order_acquire) << " bios still out";
    }
    // Everything reads back.
    for (uint64_t first = 0; first < lba; first += 1024) {
        const uint32_t n = uint32_t(std::min<uint64_t>(1024, lba - first));
        std::vector<uint8_t> got;
        ASSERT_EQ(rig_read(rig, first, n, &got), 0);
        for (uint32_t s = 0; s < n; s++) {
            auto want = rig_pattern(first + s, 1, SS, expect[first + s]);
            ASSERT_EQ(std::memcmp(want.data(), &got[uint64_t(s) * SS], SS), 0) << "sector " << first + s;
        }
    }
}

// Writers and readers of the same sectors at once while write completions
// go to the completion threads: a reader never sees a sector that mixes two
// writes, and a writer that was told its write completed reads it back
// (or a later one) at once.
TEST_F(Completion, ReadersSeeAWriteOnceItsCompletionHasRun)
{
    rig_set_throttle(rig, true);
    const uint64_t first = 3000;
    const uint32_t span = 64;
    std::atomic<int> bad{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    // Each writer owns every fourth sector of the span for its after-write
    // check, and writes single sectors of its own so that nobody else can
    // overwrite them between its write and its read.
    for (int w = 0; w < 4; w++)
        ts.emplace_back([&, w] {
            for (uint32_t r = 1; r <= 30; r++) {
                const uint64_t lba = first + uint64_t(w) + 4 * (r % (span / 4));
                const uint32_t gen = uint32_t(w + 1) << 16 | r;
                if (rig_write(rig, lba, rig_pattern(lba, 1, SS, gen)) != 0) {
                    bad++;
                    continue;
                }
                std::vector<uint8_t> got;
                if (rig_read(rig, lba, 1, &got) != 0 || got != rig_pattern(lba, 1, SS, gen)) bad++;
            }
        });
    for (int rd = 0; rd < 2; rd++)
        ts.emplace_back([&] {
            while (!stop.load()) {
                std::vector<uint8_t> got;
                if (rig_read(rig, first, span, &got) != 0)
                    bad++;
                else
                    bad += int(rig_torn_sectors(first, got, SS));
            }
        });
    for (int w = 0; w < 4; w++) ts[size_t(w)].join();
    stop = true;
    for (size_t i = 4; i < ts.size(); i++) ts[i].join();
    EXPECT_EQ(bad.load(), 0);
}

// A failing channel with writes held at the channel and write completions
// handed to the completion threads: each bio completes once with -5.
TEST_F(Completion, AFailingChannelFailsHandedOverWritesOnce)
{
    nand_dev* dev = rig->dev;
    const uint32_t free_requests = sim_free_requests(dev);
    rig_set_throttle(rig, true);
    dev->hold_count.fetch_add(1u, std::memory_order_acq_rel);
    const int held = 16;
    std::vector<vkl_bio*> waiting;
    for (int i = 0; i < held; i++) {
        vkl_bio* bio = write_bio(uint64_t(i) * 8, 8, 1, i % 2 ? uint32_t(VKL_BIO_SYNC) : 0u, uint64_t(i + 1));
        ASSERT_NE(bio, nullptr);
        ASSERT_EQ(vkl_bio_submit(bio), 0);
        if (i % 2) waiting.push_back(bio);
    }
    pellix_fail_channel(dev);
    pellix_hold_release(dev);
    ASSERT_TRUE(rig_wait_failure_noticed(rig));
    for (vkl_bio* bio : waiting) {
        varkel_ioctx_wait(bio->ioctx);
        EXPECT_EQ(bio->status, -EIO);
        vkl_bio_free(bio);
    }
    ASSERT_TRUE(sim_wait([&] { return seen_all().size() >= size_t(held); }));
    auto all = seen_all();
    std::map<uint64_t, int> count;
    for (const seen& s : all) {
        count[s.tag]++;
        EXPECT_EQ(s.status, -EIO) << "bio " << s.tag;
    }
    EXPECT_EQ(all.size(), size_t(held));
    for (auto& [t, c] : count) EXPECT_EQ(c, 1) << "bio " << t;
    EXPECT_EQ(bdev->stats.writes_in_flight, 0u);
    EXPECT_EQ(bdev->stats.write_requests, 0u) << "failed writes are taken back out";
    EXPECT_TRUE(sim_wait([&] { return sim_free_requests(dev) == free_requests; }))
        << sim_free_requests(dev) << " free of " << free_requests;
    EXPECT_TRUE(sim_wait([&] { return bdev->bios_out.load(std::memory_order_acquire) == 0; }))
        << bdev->bios_out.load(std::memory_order_acquire) << " bios still out";
}

}  // namespace
