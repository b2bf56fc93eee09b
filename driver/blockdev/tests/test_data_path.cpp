// Writes and reads through the block layer on the simulated card, checked
// against a model of the expected contents kept here: random sizes and
// alignments, overwrites, never-written sectors reading as zeros, extents
// that cross erase-block ends, concurrent writers and readers of the same
// sectors, and the refusals of the write path.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "driver/tests/rig/bdev_rig_test.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/tests/rig/card_image.h"
#include "driver/tests/rig/sim_chan.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_vbm.h"
#include "os/kernel/clock.h"
#include "os/kernel/tests/support/temp_root.h"

namespace {

using talvex::kern::testing::DebugCapture;
constexpr uint32_t SS = 512;

// The expected contents: generation per sector (0 never written).
struct model {
    std::map<uint64_t, uint32_t> gen;
    void write(uint64_t lba, uint32_t n, uint32_t g)
    {
        for (uint32_t i = 0; i < n; i++) gen[lba + i] = g;
    }
    // Expected bytes of [lba, lba + n).
    std::vector<uint8_t> bytes(uint64_t lba, uint32_t n) const
    {
        std::vector<uint8_t> v(uint64_t(n) * SS, 0);
        for (uint32_t i = 0; i < n; i++) {
            auto it = gen.find(lba + i);
            if (it == gen.end()) continue;
            auto p = rig_pattern(lba + i, 1, SS, it->second);
            std::memcpy(&v[uint64_t(i) * SS], p.data(), SS);
        }
        return v;
    }
};

// The first sector whose bytes differ, or -1.
int64_t first_diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size()) return -2;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i]) return int64_t(i / SS);
    return -1;
}

class DataPath : public BdevRigTest {
protected:
    void TearDown() override
    {
        expect_no_card_faults();
        BdevRigTest::TearDown();
    }
    bdev_rig_cfg cfg() override
    {
        // Erase blocks that hold the largest write.
        bdev_rig_cfg c;
        c.pages = 64;
        return c;
    }

    // The largest request, in sectors.
    uint32_t max_sectors() { return VKL_BIO_MAX_SECTORS; }
    uint64_t capacity() { return log->params.capacity; }

    void check(const model& m, uint64_t lba, uint32_t n)
    {
        std::vector<uint8_t> got;
        ASSERT_EQ(rig_read(rig, lba, n, &got), 0) << lba << "+" << n;
        int64_t d = first_diff(got, m.bytes(lba, n));
        EXPECT_EQ(d, -1) << "read " << lba << "+" << n << ": sector " << lba + uint64_t(d) << " differs";
    }

    // Puts erase block `e` under reclaim, submits a read of `n` sectors from
    // `lba` tagged `tag` (completions cleared before) and waits until the
    // read is parked on the block.
    ::testing::AssertionResult park_read(vkl_log_eb* e, uint64_t lba, uint32_t n, uint64_t tag)
    {
        rig_completions_clear();
        __atomic_store_n(&e->reclaiming, uint8_t(1), __ATOMIC_RELEASE);
        vkl_bio* bio = rig_bio(rig, VKL_BIO_READ, lba * SS, uint64_t(n) * SS);
        bio->private_data = tag;
        if (int rc = vkl_bio_submit(bio)) return ::testing::AssertionFailure() << "the read was refused: " << rc;
        const bool parked = sim_wait([&] {
            kvkl_spin_lock(&e->waiters_lock);
            bool waiting = !kvkl_list_empty(&e->waiters);
            kvkl_spin_unlock(&e->waiters_lock);
            return waiting;
        });
        return parked ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "the read never parked";
    }
};

TEST_F(DataPath, NeverWrittenSectorsReadAsZerosWithoutTouchingFlash)
{
    const uint64_t reads_before = rig->dev->bytes_read;
    model m;
    check(m, 0, 1);
    check(m, 12345, 64);
    check(m, capacity() - 8, 8);
    check(m, 0, max_sectors());
    EXPECT_EQ(rig->dev->bytes_read, reads_before) << "zeros come from the channel without flash reads";
    EXPECT_EQ(vkl_mdtree_mapped_count(bdev->mdtree), 0u);
}

TEST_F(DataPath, RandomWritesOverwritesAndReadsMatchTheModel)
{
    std::mt19937_64 rnd(20261213);
    model m;
    // A span that the writes overlap often, with some far away.
    const uint64_t span = 3000;
    const uint32_t maxn = max_sectors();
    uint32_t g = 0;
    uint64_t written = 0;
    // Enough to cross several erase-block ends.
    const uint64_t budget = 5ull * log->packets_per_eb;
    while (written < budget) {
        uint32_t n;
        switch (rnd() % 4) {
        case 0: n = 1; break;
        case 1: n = 1 + uint32_t(rnd() % 8); break;
        case 2: n = 1 + uint32_t(rnd() % 128); break;
        default: n = 1 + uint32_t(rnd() % maxn); break;
        }
        uint64_t lba = rnd() % 8 == 0 ? capacity() - 5000 + rnd() % (5000 - n) : rnd() % span;
        ++g;
        ASSERT_EQ(rig_write(rig, lba, rig_pattern(lba, n, SS, g)), 0) << lba << "+" << n;
        m.write(lba, n, g);
        written += n;
        if (rnd() % 3 == 0) {
            uint64_t rl = rnd() % 2 ? lba + rnd() % n : rnd() % span;
            uint32_t rn = uint32_t(std::min<uint64_t>(1 + rnd() % maxn, capacity() - rl));
            check(m, rl, rn);
        }
        ASSERT_FALSE(HasFailure());
    }
    // Everything once more, in the largest reads the channel takes.
    for (uint64_t lba = 0; lba < span; lba += maxn) check(m, lba, maxn);
    for (uint64_t lba = capacity() - 5000; lba < capacity(); lba += maxn)
        check(m, lba, uint32_t(std::min<uint64_t>(maxn, capacity() - lba)));
    // Mapped sectors and valid packets agree with the model.
    EXPECT_EQ(vkl_mdtree_mapped_count(bdev->mdtree), m.gen.size());
    EXPECT_EQ(vkl_log_count_valid(log), m.gen.size());
    EXPECT_EQ(bdev->stats.writes_in_flight, 0u);
    EXPECT_EQ(bdev->stats.sectors_in_flight, 0u);
    EXPECT_EQ(bdev->stats.reads_in_flight, 0u);
}

TEST_F(DataPath, AnExtentAcrossAnEraseBlockEndReadsBack)
{
    // Writes until the append point is three packets short of the block's
    // end, then a run of 20 across it.
    model m;
    const uint16_t first = log->tail_eb;
    const uint64_t end =
        log->geometry.opener_bytes + uint64_t(vkl_log_eb_packets(log, first)) * log->geometry.packet_bytes;
    auto left = [&] { return (end - pellix_addr_offset(rig->dev->append_point)) / log->geometry.packet_bytes; };
    uint64_t lba = 5000;
    uint32_t g = 1;
    while (left() > 3) {
        uint32_t n = uint32_t(std::min<uint64_t>(left() - 3, 1024));
        ASSERT_EQ(rig_write(rig, lba, rig_pattern(lba, n, SS, g)), 0);
        m.write(lba, n, g);
        lba += n;
    }
    ASSERT_EQ(log->tail_eb, first);
    ASSERT_EQ(left(), 3u);
    ASSERT_EQ(rig_write(rig, 100, rig_pattern(100, 20, SS, 2)), 0);
    m.write(100, 20, 2);
    ASSERT_NE(log->tail_eb, first) << "the run went on in the next block";
    for (auto [from, n] :
         std::vector<std::pair<uint64_t, uint32_t>>{{100, 20}, {101, 18}, {102, 1}, {103, 1}, {119, 1}, {90, 40}})
        check(m, from, n);
    check(m, 5000, uint32_t(std::min<uint64_t>(lba - 5000, 2048)));
}

TEST_F(DataPath, WritesOfEverySizeAndAlignmentTheDeviceTakes)
{
    model m;
    const uint32_t maxn = max_sectors();
    const uint32_t sizes[] = {1, 2, 7, 8, 9, 63, 64, 65, 127, 128, 255, 256, 1000, maxn - 1, maxn};
    uint32_t g = 0;
    for (uint32_t n : sizes) {
        const uint64_t starts[] = {0, 1, 7, 8, 4095, 4096, capacity() - n};
        for (uint64_t lba : starts) {
            ASSERT_EQ(rig_write(rig, lba, rig_pattern(lba, n, SS, ++g)), 0) << lba << "+" << n;
            m.write(lba, n, g);
            check(m, lba, n);
            check(m, lba > 0 ? lba - 1 : 0, uint32_t(std::min<uint64_t>({n + 2, maxn, capacity() - lba + 1})));
        }
        if (log->erased_count < 4) break;  // the log holds no more without a groomer
    }
    // Byte offsets that are not whole sectors, partial sectors and sectors
    // past the end of the device are refused; nothing is written.
    struct bad {
        uint64_t offset, size;
    };
    const uint64_t mapped = vkl_mdtree_mapped_count(bdev->mdtree);
    for (bad b : {bad{100, 512}, bad{512, 100}, bad{0, 513}, bad{capacity() * SS, 512},
                  bad{(capacity() - 1) * SS, 1024}, bad{(1ull << 40) * SS, 512}}) {
        rig_completions_clear();
        vkl_bio* bio = rig_bio(rig, VKL_BIO_WRITE, b.offset, b.size, std::vector<uint8_t>(b.size, 1));
        EXPECT_EQ(vkl_bio_submit(bio), -EINVAL);
        auto done = rig_completions();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].status, -EINVAL);
    }
    EXPECT_EQ(vkl_mdtree_mapped_count(bdev->mdtree), mapped);
    EXPECT_EQ(kvkl_state_get(&log->state), VKL_LOG_RUNNING);
    std::vector<uint8_t> got;
    EXPECT_EQ(rig_read(rig, capacity() - 1, 2, &got), -EINVAL) << "reads past the end too";
}

TEST_F(DataPath, WriteRefusalsCompleteOrLeaveTheBioAsTheirRuleSays)
{
    DebugCapture dbg(dir);
    struct row {
        const char* what;
        uint64_t sectors;
        uint32_t mode;
        uint32_t flags;
        int submit;
        bool completed;
        int status;
    };
    const row rows[] = {
        {"longer than the channel takes", 2049, 0, 0, -E2BIG, true, -E2BIG},
        {"read-only mode", 8, 2, 0, -EROFS, true, -EROFS},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        rig_completions_clear();
        vkl_bdev_set_write_mode(bdev, r.mode, VKL_FAIL_USER);
        vkl_bio* bio = rig_bio(rig, VKL_BIO_WRITE, 0, r.sectors * SS, {}, r.flags);
        bio->private_data = 1;
        EXPECT_EQ(vkl_bio_submit(bio), r.submit);
        auto done = rig_completions();
        EXPECT_EQ(done.size(), r.completed ? 1u : 0u);
        if (r.completed && !done.empty()) {
            EXPECT_EQ(done[0].status, r.status);
        }
    }
    vkl_bdev_set_write_mode(bdev, 0, 0);
    // The read-only flag of the storage-unit table refuses writes too.
    vkl_bdev_set_read_only(bdev);
    EXPECT_EQ(rig_write(rig, 0, rig_pattern(0, 1, SS, 1)), -EROFS);
    bdev->flags = 0;
    // Reads are served in every mode.
    vkl_bdev_set_write_mode(bdev, VKL_WRITE_MODE_READ_ONLY, VKL_FAIL_USER);
    std::vector<uint8_t> got;
    EXPECT_EQ(rig_read(rig, 0, 8, &got), 0);
    vkl_bdev_set_write_mode(bdev, 0, 0);
    EXPECT_EQ(bdev->stats.write_requests, 0u) << "nothing refused was counted";
}

TEST_F(DataPath, ReducedWriteModePacesNoWaitWritesOneMillisecondApart)
{
    vkl_bdev_set_write_mode(bdev, VKL_WRITE_MODE_REDUCED, VKL_FAIL_BLOCKS);
    namespace kern = talvex::kern;
    auto submit = [&](uint64_t tag) {
        vkl_bio* bio = rig_bio(rig, VKL_BIO_WRITE, tag * SS, SS, rig_pattern(tag, 1, SS, 1), VKL_BIO_NOWAIT);
        bio->private_data = tag;
        int rc = vkl_bio_submit(bio);
        if (rc == -EBUSY) {
            EXPECT_EQ(bio->status, -EBUSY) << "left to the caller with its status";
            vkl_bio_complete(bio, bio->size, bio->status);
        }
        return rc;
    };
    // Time stamps are the tick count in microseconds: start at the beginning
    // of a tick, so that 500 us later is still the same tick (the virtual
    // clock began at the real reading, anywhere inside a tick).
    const uint64_t tick = kern::clock_time_increment() / 10;
    ASSERT_TRUE(kern::clock_is_virtual());
    kern::clock_advance_us((tick - kern::clock_now_us() % tick) % tick);
    EXPECT_EQ(submit(1), 0);
    kern::clock_advance_us(500);
    EXPECT_EQ(submit(2), -EBUSY) << "500 us after the last paced write";
    kern::clock_advance_us(std::max<uint64_t>(1000, tick));
    EXPECT_EQ(submit(3), 0);
    ASSERT_TRUE(rig_wait_completions(3));
    model m;
    m.write(1, 1, 1);
    m.write(3, 1, 1);
    check(m, 0, 4);
}

TEST_F(DataPath, SystemSectorsAreWrittenAsSystemPacketsAndReadBack)
{
    model m;
    const uint64_t sys = VKL_SYSTEM_SECTOR_BASE + 0x1000;
    ASSERT_EQ(rig_write(rig, sys, rig_pattern(sys, 4, SS, 9)), 0);
    m.write(sys, 4, 9);
    check(m, sys - 2, 8);
    // On flash each packet carries the system opcode.
    uint64_t found = 0;
    struct ctx_t {
        uint64_t* pos;
    } c{&found};
    vkl_mdtree_range_callbacks cb{[](lrbtree_range*, void* ctx, uint64_t position, lrbtree_entry_rec*) {
                                      *static_cast<ctx_t*>(ctx)->pos = position;
                                      return -EAGAIN;
                                  },
                                  nullptr, nullptr};
    vkl_mdtree_enumerate(bdev->mdtree, lrbtree_range{sys, 4}, &cb, &c, 0);
    ASSERT_NE(found, 0u);
    uint16_t eb;
    uint32_t off;
    vkl_packet_to_addr(log, found, &eb, &off);
    append_sync(rig->ac);
    std::vector<uint8_t> raw;
    ASSERT_EQ(append_read(rig->ac, eb, off, log->geometry.packet_bytes, &raw), 0);
    EXPECT_EQ(raw[0], VKL_OPCODE_SYSTEM);
}

// The small card of the power-cut sweeps: an erase block holds fewer
// packets than the largest write, which no single append of the channel
// can carry.
class SmallCardDataPath : public DataPath {
protected:
    bdev_rig_cfg cfg() override
    {
        bdev_rig_cfg c;
        c.pages = 8;
        c.completion_threads = true;
        return c;
    }
};

// Writes longer than one append are taken whole: written as appends in
// turn, completed once (after the last), every sector read back, the
// reservation and the counters as for one append; write-through ones too
// (each append flushed: the card's write buffer is lost at a power cut);
// two at once; and an unclean restart after a flush finds them all.
TEST_F(SmallCardDataPath, WritesLongerThanOneAppendAreTakenWholeAndReadBack)
{
    const uint32_t maxn = max_sectors();
    const uint32_t per_eb = uint32_t(log->packets_per_eb);
    ASSERT_LT(per_eb, maxn) << "one erase block holds the largest write";
    struct row {
        uint64_t lba;
        uint32_t sectors;
        uint32_t flags;
    };
    const row rows[] = {
        {0, per_eb + 1, 0},
        {1000, maxn, 0},
        {3100, 2 * per_eb + 3, VKL_BIO_FUA},
    };
    model m;
    uint32_t g = 0;
    uint64_t bios = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.sectors);
        rig_completions_clear();
        vkl_bio* bio = rig_bio(rig, VKL_BIO_WRITE, r.lba * SS, uint64_t(r.sectors) * SS,
                               rig_pattern(r.lba, r.sectors, SS, ++g), r.flags);
        bio->private_data = g;
        ASSERT_EQ(vkl_bio_submit(bio), 0);
        // A write-through write waits for its flush, due a little later on the clock.
        ASSERT_TRUE(rig_clock_until([] { return rig_completions().size() == 1; }, 1000));
        bios++;
        auto done = rig_completions();
        ASSERT_EQ(done.size(), 1u) << "completed once";
        EXPECT_EQ(done[0].status, 0);
        EXPECT_EQ(done[0].size, uint64_t(r.sectors) * SS);
        m.write(r.lba, r.sectors, g);
        check(m, r.lba > 0 ? r.lba - 1 : 0, std::min(r.sectors + 2, maxn));
    }
    // Two at once, over each other's neighbours: both whole.
    rig_completions_clear();
    const uint64_t at[2] = {4000, 4000 + per_eb + 7};
    for (int i = 0; i < 2; i++) {
        vkl_bio* bio = rig_bio(rig, VKL_BIO_WRITE, at[i] * SS, uint64_t(per_eb + 7) * SS,
                               rig_pattern(at[i], per_eb + 7, SS, ++g), 0);
        bio->private_data = g;
        m.write(at[i], per_eb + 7, g);
        ASSERT_EQ(vkl_bio_submit(bio), 0);
        bios++;
    }
    ASSERT_TRUE(rig_wait_completions(2));
    for (const rig_completion& c : rig_completions()) EXPECT_EQ(c.status, 0);
    check(m, at[0], 2 * (per_eb + 7));
    EXPECT_EQ(bdev->stats.write_requests, bios) << "one write each, however many appends";
    EXPECT_EQ(bdev->stats.writes_in_flight, 0u);
    EXPECT_EQ(bdev->stats.sectors_in_flight, 0u);
    EXPECT_EQ(vkl_mdtree_mapped_count(bdev->mdtree), m.gen.size());
    EXPECT_EQ(vkl_log_count_valid(log), m.gen.size());
    // An ordered flush, an unclean end: the rescan finds every append.
    rig_completions_clear();
    vkl_bio* flush = rig_bio(rig, VKL_BIO_FLUSH, 0, 0, {}, VKL_BIO_FUA);
    vkl_bio_submit_or_complete(flush);
    ASSERT_TRUE(rig_wait_completions(1));
    ASSERT_EQ(rig_restart(rig, false), 0);
    bdev = rig->bdev;
    log = rig->log;
    for (uint64_t lba = 0; lba < 4000 + 2 * (per_eb + 7); lba += maxn) check(m, lba, maxn);
    EXPECT_EQ(vkl_mdtree_mapped_count(bdev->mdtree), m.gen.size());
}

// A write-through write is durable when it completes: on a card whose
// write buffer a power cut loses (the small card has no power-cut flush),
// the write path flushes it to flash itself, with strict sync or without.
// The card image as it is at the completion (what a kill of the host would
// leave) attached again holds it.
TEST_F(SmallCardDataPath, AWriteThroughWriteIsOnFlashWhenItCompletes)
{
    const uint64_t lba = 64;
    const uint8_t strict[] = {0, 1};
    for (uint8_t s : strict) {
        SCOPED_TRACE(int(s));
        ASSERT_EQ(rig->dev->powercut_flush, 0);
        rig->dev->strict_sync = s;
        const uint32_t g = 1 + s;
        rig_completions_clear();
        vkl_bio* bio = rig_bio(rig, VKL_BIO_WRITE, lba * SS, 8 * SS, rig_pattern(lba, 8, SS, g), VKL_BIO_FUA);
        ASSERT_EQ(vkl_bio_submit(bio), 0);
        // The flush of the write's page is due a little later on the clock.
        ASSERT_TRUE(rig_clock_until([] { return rig_completions().size() == 1; }, 1000));
        EXPECT_EQ(rig_completions()[0].status, 0);

        const std::string image = card_image_temp_dir("write-through");
        card_image_copy(rig->ac->sc->root + "/cards/c0", image);
        const std::vector<pellix_lebmap_leb_record> map = rig->ac->lebmap.recs;
        sim_chan_cfg card;
        card.prepare = [image](const std::string& to) { card_image_copy(image, to); };
        bdev_rig_cfg c = cfg();
        c.card = &card;
        c.from_flash = true;
        c.lebmap = &map;
        // The rigs come and go while the clock moves: their flushes wait on it.
        std::atomic<bool> done{false};
        std::thread t = rig_driver_thread([&] {
            bdev_rig_destroy(rig);
            rig = bdev_rig_create(c);
            done = true;
        });
        EXPECT_TRUE(rig_clock_until([&] { return done.load(); }, 1000));
        t.join();
        std::filesystem::remove_all(image);
        ASSERT_EQ(rig->rc, 0) << rig->failed_step;
        bdev = rig->bdev;
        log = rig->log;
        model m;
        m.write(lba, 8, g);
        check(m, lba, 8);
    }
}

// Writers and readers of the same sectors at once: every sector a reader
// sees holds one whole generation (never a mix within a sector), and after
// all writes every sector holds one of the last generations written to it.
TEST_F(DataPath, ConcurrentWritersAndReadersSeeWholeSectorsOfOneWrite)
{
    const uint64_t first = 2000;
    const uint32_t span = 96;
    const int writers = 3, readers = 3, rounds = 40;
    std::atomic<int> bad{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int w = 0; w < writers; w++)
        ts.emplace_back([&, w] {
            std::mt19937 rnd(w + 1);
            for (int r = 0; r < rounds; r++) {
                uint32_t n = 1 + rnd() % 32;
                uint64_t lba = first + rnd() % (span - n + 1);
                uint32_t gen = uint32_t(w + 1) << 16 | uint32_t(r + 1);
                if (rig_write(rig, lba, rig_pattern(lba, n, SS, gen)) != 0) bad++;
            }
        });
    for (int rd = 0; rd < readers; rd++)
        ts.emplace_back([&] {
            while (!stop.load()) {
                std::vector<uint8_t> got;
                if (rig_read(rig, first, span, &got) != 0)
                    bad++;
                else
                    bad += int(rig_torn_sectors(first, got, SS));
            }
        });
    for (int w = 0; w < writers; w++) ts[size_t(w)].join();
    stop = true;
    for (size_t i = size_t(writers); i < ts.size(); i++) ts[i].join();
    EXPECT_EQ(bad.load(), 0);
}

// A read that meets an erase block under reclaim parks there without a
// request in flight, and goes on (or ends) when the block's waiters are
// released; a channel hardware failure ends parked reads with -5.
TEST_F(DataPath, ReadsParkOnABlockUnderReclaimUntilItsWaitersAreReleased)
{
    model m;
    ASSERT_EQ(rig_write(rig, 64, rig_pattern(64, 32, SS, 1)), 0);
    m.write(64, 32, 1);
    const uint16_t eb = log->tail_eb;
    vkl_log_eb* e = &log->ebs[eb];
    struct row {
        const char* what;
        uint64_t first;
        uint32_t count;
        int release;  // status the waiters are released with
    };
    const row rows[] = {
        {"all mapped, resumed", 64, 32, 0},
        {"zeros first, then the mapped sectors", 0, 96, 0},
        {"ended by the reclaim", 64, 8, -EIO},
    };
    uint64_t tag = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(park_read(e, r.first, r.count, ++tag));
        EXPECT_TRUE(rig_completions().empty()) << "parked until the reclaim is over";
        EXPECT_EQ(__atomic_load_n(&e->readers, __ATOMIC_ACQUIRE), 0u) << "a parked read holds no reader count";
        __atomic_store_n(&e->reclaiming, uint8_t(0), __ATOMIC_RELEASE);
        vkl_log_eb_complete_waiters(e, r.release);
        ASSERT_TRUE(rig_wait_completions(1));
        auto done = rig_completions();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].status, r.release);
        if (r.release == 0) {
            std::vector<uint8_t> got(done[0].buffer, done[0].buffer + uint64_t(r.count) * SS);
            EXPECT_EQ(first_diff(got, m.bytes(r.first, r.count)), -1);
        }
        EXPECT_EQ(__atomic_load_n(&e->readers, __ATOMIC_ACQUIRE), 0u);
    }
    EXPECT_EQ(bdev->stats.reads_in_flight, 0u);

    // Parked reads end with -5 when the channel reports a hardware failure.
    rig_completions_clear();
    __atomic_store_n(&e->reclaiming, uint8_t(1), __ATOMIC_RELEASE);
    vkl_bio* bio = rig_bio(rig, VKL_BIO_READ, 64 * SS, 8 * SS);
    EXPECT_EQ(vkl_bio_submit(bio), 0);
    pellix_fail_channel(rig->dev);
    ASSERT_TRUE(rig_wait_completions(1));
    EXPECT_EQ(rig_completions()[0].status, -EIO);
    ASSERT_TRUE(rig_wait_failure_noticed(rig));
}

// A read parked on a block under reclaim reads its sectors where the
// reclaim moved them, whether its extent lay in that block or ran on into
// the next one; the block is erased before the last read goes on, so a read
// of the old place would find nothing.
TEST_F(DataPath, AParkedReadGoesOnAtTheNewPlaceOfItsSectors)
{
    model m;
    const uint16_t a0 = log->tail_eb;
    const uint64_t end =
        log->geometry.opener_bytes + uint64_t(vkl_log_eb_packets(log, a0)) * log->geometry.packet_bytes;
    auto left = [&] { return (end - pellix_addr_offset(rig->dev->append_point)) / log->geometry.packet_bytes; };
    ASSERT_EQ(rig_write(rig, 64, rig_pattern(64, 32, SS, 1)), 0);
    m.write(64, 32, 1);
    // [100, 120) runs from the end of the block into the next one.
    uint64_t filler = 10000;
    while (left() > 3) {
        uint32_t n = uint32_t(std::min<uint64_t>(left() - 3, 1024));
        ASSERT_EQ(rig_write(rig, filler, rig_pattern(filler, n, SS, 2)), 0);
        m.write(filler, n, 2);
        filler += n;
    }
    ASSERT_EQ(rig_write(rig, 100, rig_pattern(100, 20, SS, 3)), 0);
    m.write(100, 20, 3);
    const uint16_t a1 = log->tail_eb;
    ASSERT_NE(a1, a0);
    // The next block closes too, so that moved sectors land elsewhere.
    while (log->tail_eb == a1) {
        ASSERT_EQ(rig_write(rig, filler, rig_pattern(filler, 256, SS, 2)), 0);
        m.write(filler, 256, 2);
        filler += 256;
    }
    vkl_log_eb* e = &log->ebs[a0];
    struct row {
        const char* what;
        uint64_t first;
        uint32_t count;
        uint64_t moved;  // the sectors the reclaim moves
        uint32_t moved_count;
        uint32_t gen;
        bool erase;  // the block is erased before the read goes on
    };
    const row rows[] = {
        {"an extent running on into the next block", 100, 20, 100, 20, 3, false},
        {"an extent in the block, zeros around it", 60, 40, 64, 32, 1, true},
    };
    uint64_t tag = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(park_read(e, r.first, r.count, ++tag));
        // The reclaim copies the sectors out (and the block goes).
        ASSERT_EQ(rig_write(rig, r.moved, rig_pattern(r.moved, r.moved_count, SS, r.gen)), 0);
        ASSERT_NE(log->tail_eb, a0);
        if (r.erase) {
            append_sync(rig->ac);
            ASSERT_EQ(append_erase(rig->ac, a0), 0);
        }
        __atomic_store_n(&e->reclaiming, uint8_t(0), __ATOMIC_RELEASE);
        vkl_log_eb_complete_waiters(e, 0);
        ASSERT_TRUE(rig_wait_completions(1));
        auto done = rig_completions();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].status, 0);
        std::vector<uint8_t> got(done[0].buffer, done[0].buffer + uint64_t(r.count) * SS);
        int64_t d = first_diff(got, m.bytes(r.first, r.count));
        EXPECT_EQ(d, -1) << "sector " << r.first + uint64_t(d) << " differs";
        EXPECT_EQ(__atomic_load_n(&e->readers, __ATOMIC_ACQUIRE), 0u);
    }
}

}  // namespace
