// Discards through the block layer on the simulated card, with and without
// persistent trim: trimmed sectors read as zeros once the discard has
// completed, a trim note is appended only when something is there to cover,
// an older write still in flight cannot bring trimmed data back, and the
// refusals (read-only unit table, failed device, sectors the device lacks,
// the runway for notes); the write mode stops no discard, but one that
// finds no room for its note in read-only mode fails instead of waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "driver/tests/rig/bdev_rig_test.h"
#include "driver/channel/nand_dev.h"
#include "driver/tests/rig/append_chan.h"
#include "driver/tests/rig/sim_chan.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

constexpr uint32_t SS = 512;

bool zeros(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

class Discard : public BdevRigTest, public ::testing::WithParamInterface<bool> {
protected:
    bdev_rig_cfg cfg() override
    {
        bdev_rig_cfg c;
        c.pages = 32;
        // Well within what the log holds, so that writes are never paced.
        c.capacity = 8192;
        c.persistent_trim = GetParam();
        return c;
    }
    bool ptrim() const { return GetParam(); }
    void write(uint64_t lba, uint32_t n, uint32_t gen)
    {
        ASSERT_EQ(rig_write(rig, lba, rig_pattern(lba, n, SS, gen)), 0);
    }
    // [lba, lba + n) holds generation `gen` (or zeros for 0).
    void expect(uint64_t lba, uint32_t n, uint32_t gen)
    {
        std::vector<uint8_t> got;
        ASSERT_EQ(rig_read(rig, lba, n, &got), 0);
        if (gen == 0)
            EXPECT_TRUE(zeros(got.data(), got.size())) << "lba " << lba;
        else
            EXPECT_EQ(got, rig_pattern(lba, n, SS, gen)) << "lba " << lba;
    }
    int trim(uint64_t lba, uint64_t n) { return vkl_bdev_discard(bdev, nullptr, lba, n, nullptr, 0, 1); }
    // A discard submitted as a bio of the rig (its completion recorded);
    // the submission's result.
    int submit(uint64_t lba, uint64_t n, uint32_t flags = 0)
    {
        vkl_bio* bio = rig_bio(rig, VKL_BIO_DISCARD, lba * SS, n * SS, {}, flags);
        return vkl_bio_submit_or_complete(bio);
    }
    uint64_t append_point() const { return pellix_append_point(rig->dev, std::memory_order_acquire); }
};

INSTANTIATE_TEST_SUITE_P(Trim, Discard, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Persistent" : "Plain"; });

TEST_P(Discard, TrimmedSectorsReadZerosOnceTheDiscardCompleted)
{
    write(100, 64, 1);
    const uint32_t valid = vkl_log_count_valid(log);
    ASSERT_EQ(valid, 64u);
    ASSERT_EQ(trim(110, 20), 0);
    expect(100, 10, 1);
    expect(110, 20, 0);
    EXPECT_EQ(bdev->stats.discard_requests, 1u);
    EXPECT_EQ(bdev->stats.discarded_sectors, 20u);
    // With persistent trim the note's packet counts while it trims.
    EXPECT_EQ(vkl_log_count_valid(log), valid - 20 + (ptrim() ? 1 : 0));

    // Nothing there: no note, whatever the format.
    const uint64_t at = append_point();
    ASSERT_EQ(trim(5000, 40), 0);
    ASSERT_EQ(trim(110, 20), 0);
    EXPECT_EQ(append_point(), at) << "a discard of unmapped sectors appends nothing";
    EXPECT_EQ(vkl_log_count_valid(log), valid - 20 + (ptrim() ? 1 : 0));
    EXPECT_EQ(bdev->stats.discard_requests, 3u);

    // Written again after the trim: the new data reads.
    write(115, 4, 2);
    expect(115, 4, 2);
    expect(110, 5, 0);
    expect_no_card_faults();
}

TEST_P(Discard, TrimsOutliveACleanRestartAndAnUncleanOneOnlyWithPersistentTrim)
{
    write(200, 64, 1);
    ASSERT_EQ(trim(210, 20), 0);
    append_sync(rig->ac);
    ASSERT_EQ(rig_restart(rig, true), 0);
    bdev = rig->bdev;
    log = rig->log;
    expect(200, 10, 1);
    expect(210, 20, 0);
    expect(230, 34, 1);

    // An unclean stop right after the next write and trim reached the
    // flash: the rescan replays the whole log.
    write(300, 4, 2);
    ASSERT_EQ(trim(240, 8), 0);
    append_sync(rig->ac);
    ASSERT_EQ(rig_restart(rig, false), 0);
    bdev = rig->bdev;
    log = rig->log;
    expect(200, 10, 1);
    expect(230, 10, 1);
    expect(248, 16, 1);
    expect(300, 4, 2);
    if (ptrim()) {
        // The notes on flash trim again what they trimmed.
        expect(210, 20, 0);
        expect(240, 8, 0);
        return;
    }
    // Without persistent trim the rescan knows nothing of the trims: the
    // old data may come back (each sector either zeros or its old data,
    // never anything else).
    std::vector<uint8_t> got;
    ASSERT_EQ(rig_read(rig, 210, 38, &got), 0);
    const auto old = rig_pattern(210, 38, SS, 1);
    for (uint32_t k = 0; k < 38; k++) {
        const uint8_t* g = &got[size_t(k) * SS];
        EXPECT_TRUE(zeros(g, SS) || std::memcmp(g, &old[size_t(k) * SS], SS) == 0) << "lba " << 210 + k;
    }
}

TEST_P(Discard, AnOlderWriteStillInFlightCannotBringTrimmedDataBack)
{
    // An older write over the range is on its way: its range is in the
    // log's in-flight tree. The discard must wait for it, so that the
    // write's mapping cannot land after the discard's removal.
    write(300, 16, 1);
    vkl_range_node older;
    vkl_range_node_init(&older, 296, 12);
    kvkl_spin_lock(&log->inflight.lock);
    vkl_range_tree_insert(&log->inflight, &older);
    kvkl_spin_unlock(&log->inflight.lock);

    std::atomic<bool> done{false};
    std::atomic<int> status{1};
    std::thread t([&] {
        status = trim(300, 16);
        done = true;
    });
    // The older write completes: its data enters the map, its range leaves
    // the tree and the waiters hear of it.
    write(300, 8, 2);
    EXPECT_FALSE(done.load()) << "the discard completed while an older overlapping write was in flight";
    vkl_range_tree_remove(log, &older);
    kvkl_spin_lock(&bdev->stats_lock);
    kvkl_cv_broadcast(&bdev->space_cv);
    kvkl_spin_unlock(&bdev->stats_lock);
    t.join();
    EXPECT_EQ(status.load(), 0);
    expect(300, 16, 0);

    // A submitter that may not wait gets the discard back with -16.
    kvkl_spin_lock(&log->inflight.lock);
    vkl_range_tree_insert(&log->inflight, &older);
    kvkl_spin_unlock(&log->inflight.lock);
    write(300, 4, 3);
    rig_completions_clear();
    EXPECT_EQ(submit(300, 4, VKL_BIO_NOWAIT), -EBUSY);
    ASSERT_EQ(rig_completions().size(), 1u);
    EXPECT_EQ(rig_completions()[0].status, -EBUSY);
    vkl_range_tree_remove(log, &older);
    expect(300, 4, 3);
}

TEST_P(Discard, RefusalsLeaveTheDataInPlace)
{
    write(40, 8, 1);
    struct row {
        const char* what;
        std::function<void()> set, undo;
        uint64_t lba, count;
        uint32_t flags;
        int plain, persistent;  // completion status per format
    };
    const uint64_t limit = bdev->mdtree->lbalimit;
    const row rows[] = {
        {"storage-unit table not trusted", [&] { bdev->flags |= VKL_BDEV_READ_ONLY; },
         [&] { bdev->flags &= ~VKL_BDEV_READ_ONLY; }, 40, 8, 0, -EROFS, -EROFS},
        {"device failed", [&] { kvkl_state_set(&bdev->state, VKL_DEV_UNRECOVERABLE_ERROR, 0); },
         [&] { kvkl_state_set(&bdev->state, VKL_DEV_RUNNING, 0); }, 40, 8, 0, -EIO, -EIO},
        {"past the device's end", [] {}, [] {}, limit - 4, 8, 0, -EINVAL, -EINVAL},
        // The write mode does not stop discards; a note never eats the
        // runway, and in read-only mode a discard does not wait for room.
        {"read-only write mode", [&] { bdev->write_mode = VKL_WRITE_MODE_READ_ONLY; },
         [&] { bdev->write_mode = VKL_WRITE_MODE_NORMAL; }, 40, 8, 0, 0, 0},
        {"reduced-write mode", [&] { bdev->write_mode = VKL_WRITE_MODE_REDUCED; },
         [&] { bdev->write_mode = VKL_WRITE_MODE_NORMAL; }, 40, 8, 0, 0, 0},
        {"read-only write mode and no room beyond the runway",
         [&] {
             bdev->write_mode = VKL_WRITE_MODE_READ_ONLY;
             bdev->stats.sectors_in_flight += 1ull << 40;
         },
         [&] {
             bdev->write_mode = VKL_WRITE_MODE_NORMAL;
             bdev->stats.sectors_in_flight -= 1ull << 40;
         },
         40, 8, 0, 0, -ENOSPC},
        {"no room beyond the runway, no wait", [&] { bdev->stats.sectors_in_flight += 1ull << 40; },
         [&] { bdev->stats.sectors_in_flight -= 1ull << 40; }, 40, 8, VKL_BIO_NOWAIT, 0, -ENOSPC},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        write(40, 8, 1);
        rig_completions_clear();
        r.set();
        submit(r.lba, r.count, r.flags);
        ASSERT_TRUE(rig_wait_completions(1));
        r.undo();
        const int want = ptrim() ? r.persistent : r.plain;
        EXPECT_EQ(rig_completions()[0].status, want);
        expect(40, 8, want == 0 ? 0 : 1);
    }
    // A partial sector is no range of the device.
    rig_completions_clear();
    vkl_bio* bio = rig_bio(rig, VKL_BIO_DISCARD, 40 * SS, 100);
    vkl_bio_submit_or_complete(bio);
    ASSERT_EQ(rig_completions().size(), 1u);
    EXPECT_EQ(rig_completions()[0].status, -EINVAL);
}

TEST_P(Discard, TheTrimControlRequestWaitsOnlyWhenAsked)
{
    const kvkl_user_accessor* prev = kvkl_set_user_accessor(kvkl_in_process_user_accessor());
    write(60, 16, 1);
    varkel_trim_record rec{60, 8, 1, {}};
    EXPECT_EQ(vkl_bdev_ioctl_trim(bdev, &rec), 0);
    expect(60, 8, 0);
    rec = {68, 8, 0, {}};
    EXPECT_EQ(vkl_bdev_ioctl_trim(bdev, &rec), 0);
    EXPECT_TRUE(
        sim_wait([&] { return bdev->stats.discard_requests == 2 && vkl_log_count_valid(log) == (ptrim() ? 2u : 0u); }));
    expect(68, 8, 0);
    EXPECT_EQ(vkl_bdev_ioctl_trim(bdev, nullptr), -EFAULT);
    rec = {60, ~0ull / 2, 1, {}};
    EXPECT_EQ(vkl_bdev_ioctl_trim(bdev, &rec), -EINVAL);
    bdev->flags |= VKL_BDEV_READ_ONLY;
    rec = {60, 8, 1, {}};
    EXPECT_EQ(vkl_bdev_ioctl_trim(bdev, &rec), -EROFS);
    bdev->flags &= ~VKL_BDEV_READ_ONLY;
    kvkl_set_user_accessor(prev);
}

}  // namespace
