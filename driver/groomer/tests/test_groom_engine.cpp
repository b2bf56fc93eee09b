// The groom engine, reclaim and the selector running on the simulated card
// with a small geometry, so that host traffic keeps the groomer busy: a
// randomized model of host writes, overwrites and reads racing the groomer
// (the expected contents kept here), checked after every step against the
// map, the validity bitmap and the EBs' valid counts; a host overwrite that
// completes while its sectors' groom copy is in flight; and the selector's
// and engine's quiet behaviour at an oldest-groom interval of 0; the failure
// policy, and program and erase failures injected while grooming.
// The model runs 10 steps by default (seed 4711); TALVEX_GROOM_STEPS and
// TALVEX_GROOM_SEED choose a longer run or another seed, and
// TALVEX_GROOM_VERBOSE=1 prints its progress.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "driver/tests/rig/bdev_rig_test.h"
#include "driver/groomer/tests/support/groom_engine_test.h"
#include "driver/blockdev/vkl_attach.h"
#include "driver/blockdev/vkl_destager.h"
#include "driver/channel/nand_dev.h"
#include "driver/groomer/vkl_groom_engine.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/log/vkl_digest.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_records.h"
#include "driver/log/vkl_log_md.h"
#include "driver/log/vkl_range_tree.h"
#include "driver/log/vkl_vbm_persist.h"
#include "driver/channel/readpath.h"
#include "driver/channel/sync_helpers.h"
#include "driver/log/vkl_vbm.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/channel/flush.h"
#include "driver/channel/geometry.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/lebmap_record.h"
#include "os/kernel/clock.h"
#include "os/kernel/tests/support/temp_root.h"
#include "sim/card.h"
#include "sim/nand/channel.h"

namespace {

using namespace groom_test;
using talvex::kern::testing::DebugCapture;
using talvex::sim::nand::NandChannel;

// The EB the selector put first on the groom list (handed back at once), or
// none.
static uint16_t next_listed(vkl_log* log)
{
    uint8_t urgent = 0;
    vkl_log_eb* e = vkl_leb_next_to_groom(log, &urgent);
    if (!e) return VKL_EB_NONE;
    vkl_leb_release_groom(log, e);
    return uint16_t(e - log->ebs);
}

// Three EBs closed one after another from sector 0: the first sector of each
// in `start`, the EBs in `ebs`.
static void close_three_ebs(bdev_rig* rig, uint64_t start[3], uint16_t ebs[3])
{
    uint64_t lba = 0;
    for (int i = 0; i < 3; i++) {
        start[i] = lba;
        ebs[i] = close_eb(rig, &lba, 1);
        ASSERT_NE(ebs[i], VKL_EB_NONE);
    }
}

TEST_F(GroomEngine, RandomHostTrafficRacingTheGroomerLosesNoAcknowledgedWrite)
{
    const uint64_t seed = env_or("TALVEX_GROOM_SEED", 4711);
    const uint32_t steps = uint32_t(env_or("TALVEX_GROOM_STEPS", 10));
    SCOPED_TRACE(testing::Message() << "TALVEX_GROOM_SEED=" << seed);
    std::mt19937_64 rng(seed);
    // The working set: most of the log, so that the groomer must run; a
    // stable head written once that a reader reads all the time.
    const uint64_t stable = 64;
    const uint64_t working = capacity * 2 / 3;
    ASSERT_GT(working, stable + 64);
    std::vector<uint32_t> gen(working, 0);
    ASSERT_EQ(vkl_gc_start(log), 0);

    std::atomic<bool> stop{false};
    std::atomic<uint32_t> stable_reads{0}, stable_bad{0};
    bool ok = run_with_clock([&] {
        ASSERT_EQ(rig_write(rig, 0, rig_pattern(0, stable, SS, 1)), 0);
        std::thread reader([&] {
            std::mt19937_64 r(seed + 1);
            while (!stop) {
                const uint64_t lba = r() % stable;
                const uint32_t n = uint32_t(std::min<uint64_t>(1 + r() % 16, stable - lba));
                std::vector<uint8_t> data;
                if (rig_read(rig, lba, n, &data) != 0 || data != rig_pattern(lba, n, SS, 1)) stable_bad++;
                stable_reads++;
            }
        });
        uint32_t generation = 1;
        for (uint32_t step = 0; step < steps && !HasFailure(); step++) {
            // A quarter of the working set per step in random pieces,
            // overwriting what earlier steps wrote.
            uint64_t written = 0;
            while (written < (working - stable) / 4) {
                const uint32_t n = uint32_t(1 + rng() % 64);
                const uint64_t lba = stable + rng() % (working - stable - n);
                generation++;
                std::vector<uint8_t> data;
                for (uint32_t k = 0; k < n; k++) {
                    auto p = rig_pattern(lba + k, 1, SS, generation);
                    data.insert(data.end(), p.begin(), p.end());
                }
                ASSERT_EQ(rig_write(rig, lba, data), 0) << "step " << step;
                for (uint32_t k = 0; k < n; k++) gen[lba + k] = generation;
                written += n;
                if (env_or("TALVEX_GROOM_VERBOSE", 0) && rng() % 64 == 0)
                    std::fprintf(stderr, "step %u written %llu erased %llu free %llu urgent %u state %u active %u\n",
                                 step, (unsigned long long)written, (unsigned long long)log->groom_ebs_erased,
                                 (unsigned long long)log->erased_packets, g->urgent, engine_state(),
                                 unsigned(log->active_eb));
                // Now and then read a random piece back while the groomer runs.
                if (rng() % 8 == 0) {
                    const uint64_t at = stable + rng() % (working - stable - 16);
                    std::vector<uint8_t> back;
                    ASSERT_EQ(rig_read(rig, at, 16, &back), 0);
                    for (uint32_t k = 0; k < 16; k++) {
                        const std::vector<uint8_t> want =
                            gen[at + k] ? rig_pattern(at + k, 1, SS, gen[at + k]) : std::vector<uint8_t>(SS, 0);
                        ASSERT_TRUE(std::equal(want.begin(), want.end(), back.begin() + k * SS))
                            << "sector " << at + k << " step " << step;
                    }
                }
            }
            ASSERT_TRUE(quiesce()) << "the engine did not come to rest, step " << step;
            check_invariants();
            resume();
        }
        stop = true;
        {
            rig_test_wait waiting;
            reader.join();
        }
        // Every acknowledged write reads back.
        for (uint64_t lba = stable; lba < working; lba += 64) {
            const uint32_t n = uint32_t(std::min<uint64_t>(64, working - lba));
            std::vector<uint8_t> back;
            ASSERT_EQ(rig_read(rig, lba, n, &back), 0);
            for (uint32_t k = 0; k < n; k++) {
                const std::vector<uint8_t> want =
                    gen[lba + k] ? rig_pattern(lba + k, 1, SS, gen[lba + k]) : std::vector<uint8_t>(SS, 0);
                ASSERT_TRUE(std::equal(want.begin(), want.end(), back.begin() + k * SS)) << "sector " << lba + k;
            }
        }
    });
    ASSERT_TRUE(ok) << "the model run did not finish";
    EXPECT_EQ(stable_bad.load(), 0u) << "of " << stable_reads.load() << " reads racing the groomer";
    EXPECT_GT(stable_reads.load(), 0u);
    EXPECT_GT(log->groom_ebs_erased.load(std::memory_order_acquire), 0u) << "the groomer never reclaimed an EB";
    EXPECT_GT(log->groom_bytes_copied.load(std::memory_order_acquire), 0u) << "the groomer never copied a packet";
    EXPECT_NE(kvkl_state_get(&log->state), uint32_t(VKL_LOG_UNRECOVERABLE_ERROR));
    expect_no_card_faults();
}

// The sectors a groom append carries, overwritten by the host after that
// append completed but before the groomer recorded it: the host's data
// stays (the copy never takes the sectors back). The copies are recorded on
// a completion thread, which the hook holds while the host writes.
std::atomic<vkl_bdev*> g_overwrite_dev{nullptr};
std::atomic<int> g_overwrites{0};
std::atomic<bool> g_overwrite_done{false};

class GroomEngineCompletionThreads : public GroomEngine {
protected:
    bdev_rig_cfg cfg() override
    {
        bdev_rig_cfg c = GroomEngine::cfg();
        c.completion_threads = true;
        c.throttle = 0;
        return c;
    }
};

TEST_F(GroomEngineCompletionThreads, AHostOverwriteCompletingBeforeTheGroomCopyIsRecordedWins)
{
    // Sectors 0..255 written once, then the groomer is asked to move the EB
    // that holds them.
    ASSERT_EQ(rig_write(rig, 0, rig_pattern(0, 256, SS, 1)), 0);
    // Close the EB: fill on until the append point has moved past it.
    const uint16_t first = log->head_eb;
    uint64_t lba = 256;
    while (log->tail_eb == first) {
        ASSERT_EQ(rig_write(rig, lba, rig_pattern(lba, 64, SS, 1)), 0);
        lba += 64;
        ASSERT_LT(lba, capacity);
    }
    g_overwrite_dev = bdev;
    g_overwrites = 0;
    g_overwrite_done = false;
    static std::thread writer;
    __atomic_store_n(
        &vkl_groomer_before_record,
        +[](vkl_log*, uint64_t sector, uint32_t count) {
            // Overwrite every sector of the copy that lies in 0..255 (once),
            // from a thread of its own; the host write's map update runs on
            // the channel's completion path, so it is done once the write
            // returns (a bounded wait: the bio itself may complete on this
            // very completion thread).
            if (sector >= 256 || g_overwrites.fetch_add(1) != 0) return;
            const uint32_t n = uint32_t(std::min<uint64_t>(count, 256 - sector));
            writer = std::thread([sector, n] {
                auto data = rig_pattern(sector, n, SS, 2);
                void* buf = kvkl_zalloc(data.size(), KVKL_TAG_KOBJ);
                std::memcpy(buf, data.data(), data.size());
                EXPECT_EQ(vkl_bdev_write_sectors_sync(g_overwrite_dev.load(), sector, n, buf), 0);
                kvkl_free(buf);
                g_overwrite_done = true;
            });
            // The overwrite is waited for (the real-time bound only ends a hang).
            const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
            while (!g_overwrite_done && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        __ATOMIC_RELEASE);
    ASSERT_EQ(vkl_gc_start(log), 0);
    ASSERT_EQ(vkl_leb_request_urgent_groom(log, first), 0);
    ASSERT_TRUE(run_with_clock([&] {
        while (log->groom_ebs_erased.load(std::memory_order_acquire) == 0) test_pause();
    }));
    __atomic_store_n(&vkl_groomer_before_record, nullptr, __ATOMIC_RELEASE);
    if (writer.joinable()) writer.join();
    ASSERT_GT(g_overwrites.load(), 0);
    std::vector<uint8_t> back;
    ASSERT_EQ(rig_read(rig, 0, 256, &back), 0);
    // The hook overwrote the first run the groomer appended, from its first
    // sector: those sectors read generation 2, the rest generation 1.
    uint32_t newer = 0;
    for (uint32_t k = 0; k < 256; k++) {
        const auto v2 = rig_pattern(k, 1, SS, 2), v1 = rig_pattern(k, 1, SS, 1);
        const bool is2 = std::equal(v2.begin(), v2.end(), back.begin() + k * SS);
        const bool is1 = std::equal(v1.begin(), v1.end(), back.begin() + k * SS);
        EXPECT_TRUE(is1 || is2) << "sector " << k;
        newer += is2;
    }
    EXPECT_GT(newer, 0u) << "the host's overwrite was lost to the groom copy";
    ASSERT_TRUE(quiesce());
    check_invariants();
}

TEST_F(GroomEngine, AnOldestIntervalOfZeroNeitherSpinsNorStopsTheSelector)
{
    __atomic_store_n(&g->groom_oldest_interval_ms, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&g->groom_oldest_count, 1u, __ATOMIC_RELEASE);
    ASSERT_EQ(vkl_gc_start(log), 0);
    // A few virtual seconds pass: the selector grooms the oldest EB now and
    // then and waits between passes; the run ends in bounded real time.
    ASSERT_EQ(rig_write(rig, 0, rig_pattern(0, 512, SS, 1)), 0);
    const uint64_t until = kvkl_time_us() + 3000000;
    ASSERT_TRUE(run_with_clock([&] {
        while (kvkl_time_us() < until) test_pause();
    }));
    kvkl_spin_lock(&g->lock);
    const uint64_t passes = __atomic_load_n(&g->gselect->passes, __ATOMIC_RELAXED);
    kvkl_spin_unlock(&g->lock);
    // One pass per pause of 100 ms, and the wake-ups of the writes.
    EXPECT_GT(passes, 5u);
    EXPECT_LT(passes, 200u) << "the selector spins";
    std::vector<uint8_t> back;
    ASSERT_EQ(rig_read(rig, 0, 512, &back), 0);
    EXPECT_EQ(back, rig_pattern(0, 512, SS, 1));
    vkl_gc_halt(log);
    kvkl_spin_lock(&g->lock);
    EXPECT_EQ(g->gselect, nullptr);
    kvkl_spin_unlock(&g->lock);
}

// The selection grooms the EB that frees most, also when every closed EB
// is mostly valid (as on a well-filled card): an EB is kept out only while
// it would free less than a small share of itself. It used to keep out
// every EB above three quarters valid on this card's small EBs, and with
// nothing to groom the host's writes came to a standstill. Below a fifth
// valid the fewest valid packets win.
TEST_F(GroomEngine, SelectionTakesTheEBThatFreesMostAlsoWhenAllAreMostlyValid)
{
    uint64_t start[3];
    uint16_t ebs[3];
    ASSERT_NO_FATAL_FAILURE(close_three_ebs(rig, start, ebs));
    // Overwrites from the middle of an EB's sectors, landing in the open EB.
    auto overwrite = [&](int i, uint64_t sectors) {
        for (uint64_t at = start[i] + 64; at < start[i] + 64 + sectors; at += 64)
            ASSERT_EQ(rig_write(rig, at, rig_pattern(at, 64, SS, 2)), 0);
    };
    auto valid = [&](int i) { return __atomic_load_n(&log->ebs[ebs[i]].valid_packets, __ATOMIC_ACQUIRE); };
    auto listed = [&] { return next_listed(log); };
    const uint32_t usable = vkl_log_eb_usable_packets(log, ebs[1]);
    overwrite(0, 64);
    overwrite(1, 256);
    ASSERT_GT(uint64_t(valid(1)) * 4, uint64_t(usable) * 3) << "the emptiest EB is over three quarters valid";
    ASSERT_LT(valid(1), valid(0));
    EXPECT_GT(vkl_groomer_select(g), 0u);
    EXPECT_EQ(listed(), ebs[1]) << "valid " << valid(0) << ", " << valid(1) << ", " << valid(2) << " of " << usable;
    // Below a fifth valid the fewest valid packets win.
    overwrite(0, usable - 64 - usable / 10);
    ASSERT_LT(uint64_t(valid(0)) * 5, uint64_t(usable));
    EXPECT_GT(vkl_groomer_select(g), 0u);
    EXPECT_EQ(listed(), ebs[0]);
}

// An EB whose appends have not all completed reads emptier than it is (a
// completion sets its packets' bits): the selection leaves it for when no
// other EB is a candidate. The last completed append is put in the newest
// closed EB, as when the appends after it are still held back; the EB is
// made the emptiest by overwrites, so that only that rule keeps it out.
TEST_F(GroomEngine, SelectionLeavesAnEBWhoseAppendsHaveNotAllCompletedForLast)
{
    nand_dev* dev = log->dev;
    uint64_t start[3];
    uint16_t ebs[3];
    ASSERT_NO_FATAL_FAILURE(close_three_ebs(rig, start, ebs));
    auto overwrite = [&](int i, uint64_t sectors) {
        for (uint64_t at = start[i]; at < start[i] + sectors; at += 64)
            ASSERT_EQ(rig_write(rig, at, rig_pattern(at, 64, SS, 2)), 0);
    };
    auto valid = [&](int i) { return __atomic_load_n(&log->ebs[ebs[i]].valid_packets, __ATOMIC_ACQUIRE); };
    auto listed = [&] { return next_listed(log); };
    // Nothing is in flight here: the channel's last completed append is
    // set by hand, and the next completion puts it back.
    auto last_completed_in = [&](uint16_t eb) {
        kvkl_spin_lock(&dev->last_append_lock);
        dev->last_append_addr = pellix_addr_make(eb, 0);
        kvkl_spin_unlock(&dev->last_append_lock);
    };
    const uint32_t usable = vkl_log_eb_usable_packets(log, ebs[2]);
    overwrite(2, usable / 2);
    ASSERT_LT(uint64_t(valid(2)) * 5, uint64_t(usable) * 3);
    // The older EBs are full (the first, where the card started, holds a
    // little less): no candidates.
    ASSERT_GT(valid(0), usable - usable / 32);
    ASSERT_GT(valid(1), usable - usable / 32);
    last_completed_in(ebs[2]);
    ASSERT_FALSE(vkl_log_eb_appends_done(log, ebs[2]));
    ASSERT_TRUE(vkl_log_eb_appends_done(log, ebs[1]));
    // The only candidate: taken.
    EXPECT_GT(vkl_groomer_select(g), 0u);
    EXPECT_EQ(listed(), ebs[2]);
    // Beside another candidate (fuller than it): left.
    overwrite(1, usable / 8);
    ASSERT_LT(valid(2), valid(1));
    last_completed_in(ebs[2]);
    EXPECT_GT(vkl_groomer_select(g), 0u);
    EXPECT_EQ(listed(), ebs[1]) << "valid " << valid(1) << ", " << valid(2) << " of " << usable;
    // Once its appends have completed, the emptiest wins again.
    last_completed_in(log->tail_eb);
    EXPECT_GT(vkl_groomer_select(g), 0u);
    EXPECT_EQ(listed(), ebs[2]);
}

// The groom thread's reclaim writes its first erase note without padding
// the note's page: the note is on flash once the writes after it fill the
// page, and the erase may come only then. With nothing written after it, a
// flushing barrier pads the page.
TEST_F(GroomEngine, AReclaimsFirstNoteGoesOutWithThePageTheWritesAfterItFill)
{
    nand_dev* dev = log->dev;
    uint64_t lba = 0;
    // Two EBs (after the EB the card starts with) whose sectors are all
    // written again: nothing in them is valid.
    ASSERT_NE(close_eb(rig, &lba, 1), VKL_EB_NONE);
    const uint16_t ebs[2] = {close_eb(rig, &lba, 1), close_eb(rig, &lba, 1)};
    for (uint64_t at = 0; at < lba; at += 64) ASSERT_EQ(rig_write(rig, at, rig_pattern(at, 64, SS, 2)), 0);
    auto func = [&](uint16_t eb) { return kvkl_state_get(&log->ebs[eb].func_state); };
    auto pads = [&] { return __atomic_load_n(&dev->flush_pad_bytes, __ATOMIC_ACQUIRE); };
    for (const bool more_writes : {true, false}) {
        SCOPED_TRACE(more_writes ? "the host's writes fill the page" : "a flushing barrier pads the page");
        const uint16_t eb = ebs[more_writes ? 0 : 1];
        ASSERT_NE(eb, VKL_EB_NONE);
        ASSERT_EQ(__atomic_load_n(&log->ebs[eb].valid_packets, __ATOMIC_ACQUIRE), 0u);
        const uint64_t padded = pads();
        bool wait = false;
        uint32_t flush = 0;
        ASSERT_EQ(vkl_leb_reclaim_begin(log, eb, &wait, &flush), 0);
        ASSERT_TRUE(wait) << "the card's write buffer does not survive a power cut";
        EXPECT_TRUE(varkel_flush_pending(log, flush)) << "the note's page was flushed at once";
        EXPECT_EQ(pads(), padded) << "the note's page was padded";
        EXPECT_EQ(func(eb), uint32_t(VKL_LEB_FUNC_CLOSED));
        if (more_writes) {
            for (int i = 0; i < 256 && varkel_flush_pending(log, flush); i++) {
                ASSERT_EQ(rig_write(rig, lba, rig_pattern(lba, 64, SS, 9)), 0);
                lba += 64;
            }
            EXPECT_FALSE(varkel_flush_pending(log, flush));
            EXPECT_EQ(pads(), padded) << "a page was padded although the writes filled it";
        } else {
            ASSERT_EQ(varkel_sync_barrier(log, VARKEL_SYNC_DURABLE_UNLESS_POWERCUT), 0);
            EXPECT_FALSE(varkel_flush_pending(log, flush));
            EXPECT_GT(pads(), padded);
        }
        EXPECT_FALSE(varkel_flush_lost(log, flush));
        ASSERT_EQ(vkl_leb_reclaim_end(log, eb), 0);
        EXPECT_EQ(func(eb), uint32_t(VKL_LEB_FUNC_ERASED));
    }
    check_invariants();
}

// While the host's writers wait for room, the groom thread's reclaim still
// leaves its first erase note to the page the next EB's copies fill: from
// the first EB's note to the second EB's, no page is padded (neither the
// note's nor the one the second EB's copies end in), and the first EB is
// erased once its note is on flash. The groom thread marks the log short
// of room right after the first note is appended (the hook), where the
// reclaim looks at it. The virtual clock stands still until the second
// EB's reclaim has begun: a page the channel's lazy deadline padded
// meanwhile would say nothing.
struct ride_watch {
    std::atomic<uint16_t> first{VKL_EB_NONE}, second{VKL_EB_NONE};
    std::atomic<int> met{0};
    std::atomic<uint64_t> pads[2], clock[2];
    std::atomic<bool> wait{false};
    std::atomic<uint32_t> flush{0};
    std::atomic<bool> erased_first{false};
};
ride_watch g_ride;

TEST_F(GroomEngine, WhileWritersWaitForRoomAReclaimsNoteRidesOnTheNextEBsCopies)
{
    nand_dev* dev = log->dev;
    ASSERT_EQ(dev->powercut_flush, 0u) << "the note's page would not be waited for";
    uint64_t lba = 0;
    const uint16_t first = close_eb(rig, &lba, 1);
    const uint16_t second = close_eb(rig, &lba, 1);
    ASSERT_NE(first, VKL_EB_NONE);
    ASSERT_NE(second, VKL_EB_NONE);
    // A quarter of both EBs' sectors written again: each groom copies many
    // pages.
    for (uint64_t s = 0; s < lba; s += 32) ASSERT_EQ(rig_write(rig, s, rig_pattern(s, 8, SS, 2)), 0);
    g_ride.first = first;
    g_ride.second = second;
    g_ride.met = 0;
    g_ride.erased_first = false;
    __atomic_store_n(
        &vkl_groomer_test_point,
        +[](vkl_groom_engine* e, uint32_t point, vkl_groom_io*, uint32_t from, uint32_t) {
            if (point != VKL_GROOM_AT_RECLAIM_BEGUN) return;
            const int i = from == g_ride.first.load() ? 0 : from == g_ride.second.load() ? 1 : -1;
            if (i < 0 || g_ride.met.load() != i) return;
            g_ride.pads[i] = __atomic_load_n(&e->log->dev->flush_pad_bytes, __ATOMIC_ACQUIRE);
            g_ride.clock[i] = talvex::kern::clock_now_us();
            if (i == 0) {
                g_ride.wait = e->reclaim_wait;
                g_ride.flush = e->reclaim_flush;
                e->log->flags.fetch_or(uint32_t(VKL_LOG_FLAG_LOW_SPACE), std::memory_order_acq_rel);
            } else {
                g_ride.erased_first =
                    kvkl_state_get(&e->log->ebs[g_ride.first.load()].func_state) == uint32_t(VKL_LEB_FUNC_ERASED);
                e->log->flags.fetch_and(~uint32_t(VKL_LOG_FLAG_LOW_SPACE), std::memory_order_acq_rel);
            }
            g_ride.met = i + 1;
        },
        __ATOMIC_RELEASE);
    ASSERT_EQ(vkl_gc_start(log), 0);
    ASSERT_EQ(vkl_leb_request_urgent_groom(log, first), 0);
    ASSERT_EQ(vkl_leb_request_urgent_groom(log, second), 0);
    auto func = [&](uint16_t eb) { return kvkl_state_get(&log->ebs[eb].func_state); };
    // Up to the second EB's reclaim the groom thread waits for no time: the
    // clock stands still, so no lazy deadline can pad a page meanwhile,
    // however slowly its threads get a processor. The second note's page
    // then waits for its lazy deadline.
    ASSERT_TRUE(wait_until([&] { return g_ride.met.load() == 2; }));
    ASSERT_TRUE(run_with_clock([&] {
        ASSERT_TRUE(
            wait_until([&] { return func(first) == VKL_LEB_FUNC_ERASED && func(second) == VKL_LEB_FUNC_ERASED; }));
        vkl_gc_halt(log);
    }));
    __atomic_store_n(&vkl_groomer_test_point, nullptr, __ATOMIC_RELEASE);
    log->flags.fetch_and(~uint32_t(VKL_LOG_FLAG_LOW_SPACE), std::memory_order_acq_rel);
    ASSERT_TRUE(g_ride.wait.load()) << "the card's write buffer does not survive a power cut";
    EXPECT_TRUE(g_ride.erased_first.load()) << "the first EB was not erased before the second EB's reclaim";
    EXPECT_FALSE(varkel_flush_pending(log, g_ride.flush));
    ASSERT_LT(g_ride.clock[1] - g_ride.clock[0], uint64_t(PELLIX_SYNC_LAZY_US)) << "a lazy deadline passed";
    EXPECT_EQ(g_ride.pads[1].load(), g_ride.pads[0].load())
        << "a page was padded between the first EB's note and the second's";
    check_invariants();
}

// A host write crosses into a new EB while the groom thread reclaims an
// emptied one: held where the EB has left the chain and its first erase
// note is not appended yet, with the append point at the tail's end. The
// new EB's opener lies before the note in the log, so it must not name the
// EB being reclaimed: a cut that kept the opener's page and lost the note's
// would leave a closed EB that reads whole and that only an opener names,
// which every later attach refused. The reclaim then ends as usual (its
// note's page filled by the host's next writes).
struct crossing_watch {
    std::atomic<uint16_t> eb{VKL_EB_NONE};
    std::atomic<bool> held{false}, release{false};
};
crossing_watch g_cross;

TEST_F(GroomEngine, AnEbTheHostOpensBeforeAReclaimsFirstNoteDoesNotNameTheReclaimedEb)
{
    nand_dev* dev = log->dev;
    uint64_t lba = 0;
    const uint16_t eb = close_eb(rig, &lba, 1);
    ASSERT_NE(eb, VKL_EB_NONE);
    const uint64_t sectors = lba;
    for (uint64_t at = 0; at < sectors; at += 64) ASSERT_EQ(rig_write(rig, at, rig_pattern(at, 64, SS, 2)), 0);
    ASSERT_EQ(__atomic_load_n(&log->ebs[eb].valid_packets, __ATOMIC_ACQUIRE), 0u);
    const uint16_t tail = log->tail_eb;
    ASSERT_NE(tail, eb);
    ASSERT_EQ(vkl_log_set_append_point(log, pellix_addr_make(tail, pellix_leb_payload_bytes(dev, tail))), 0);
    auto func = [&](uint16_t e) { return kvkl_state_get(&log->ebs[e].func_state); };
    g_cross.eb = eb;
    g_cross.held = false;
    g_cross.release = false;
    __atomic_store_n(
        &vkl_groomer_test_point,
        +[](vkl_groom_engine*, uint32_t point, vkl_groom_io*, uint32_t from, uint32_t) {
            if (point != VKL_GROOM_AT_RECLAIM_UNLINKED || from != g_cross.eb.load()) return;
            g_cross.held = true;
            wait_until([] { return g_cross.release.load(); });
        },
        __ATOMIC_RELEASE);
    ASSERT_EQ(vkl_gc_start(log), 0);
    ASSERT_EQ(vkl_leb_request_urgent_groom(log, eb), 0);
    ASSERT_TRUE(run_with_clock([&] {
        const bool held = wait_until([] { return g_cross.held.load(); });
        EXPECT_TRUE(held) << "the reclaim did not begin";
        if (held) {
            EXPECT_EQ(rig_write(rig, 0, rig_pattern(0, 8, SS, 3)), 0);
            EXPECT_NE(log->tail_eb, tail) << "the host's write did not open an EB";
        }
        g_cross.release = true;
        for (uint64_t at = 8; held && func(eb) != VKL_LEB_FUNC_ERASED && at < 64 * sectors; at += 8)
            if (rig_write(rig, at % sectors, rig_pattern(at % sectors, 8, SS, 3)) != 0) break;
        EXPECT_TRUE(wait_until([&] { return func(eb) == VKL_LEB_FUNC_ERASED; })) << "the reclaim did not end";
        vkl_gc_halt(log);
    }));
    __atomic_store_n(&vkl_groomer_test_point, nullptr, __ATOMIC_RELEASE);
    const uint16_t opened = log->ebs[tail].next;
    ASSERT_LT(opened, dev->num_erase_blocks) << "no EB was opened after the tail";
    vkl_eb_opener* o = nullptr;
    ASSERT_EQ(vkl_eb_opener_read(dev, log->scan_buffer, opened, &o, 0), 0);
    EXPECT_NE(o->erasing_eb, eb) << "the opener of EB " << opened << " names the EB before its note";
    check_invariants();
}

// The groom thread's reclaim whose first note rides on later writes, with
// the note's page lost (two pads of every bank fail their programs: parity
// cannot rebuild it). A host's flush is told of the loss first (its
// barrier fails); the reclaim still learns of it once the page's flush is
// over: it fails the log and leaves the EB unerased, as a note whose own
// flush failed did.
std::atomic<uint16_t> g_note_eb{VKL_EB_NONE};
std::atomic<bool> g_note_held{false};
std::atomic<bool> g_note_release{false};
std::atomic<uint32_t> g_note_seq{0};

TEST_F(GroomEngine, AReclaimLearnsOfItsNotesPageLostAlsoWhenAHostFlushWasToldFirst)
{
    nand_dev* dev = log->dev;
    auto* nand = dynamic_cast<NandChannel*>(rig->ac->sc->card->module(0, "nand"));
    ASSERT_NE(nand, nullptr);
    ASSERT_EQ(dev->powercut_flush, 0u) << "the note's page would not be waited for";
    uint64_t lba = 0;
    const uint16_t eb = close_eb(rig, &lba, 1);
    ASSERT_NE(eb, VKL_EB_NONE);
    for (uint64_t at = 0; at < lba; at += 64) ASSERT_EQ(rig_write(rig, at, rig_pattern(at, 64, SS, 2)), 0);
    ASSERT_EQ(__atomic_load_n(&log->ebs[eb].valid_packets, __ATOMIC_ACQUIRE), 0u);
    const pellix_eb_info* info = pellix_eb_info_get(dev, eb);
    ASSERT_NE(info, nullptr);
    const uint32_t erases = __atomic_load_n(&info->erase_count, __ATOMIC_ACQUIRE);
    g_note_eb = eb;
    g_note_held = false;
    g_note_release = false;
    __atomic_store_n(
        &vkl_groomer_test_point,
        +[](vkl_groom_engine* e, uint32_t point, vkl_groom_io*, uint32_t from, uint32_t) {
            if (point != VKL_GROOM_AT_RECLAIM_BEGUN || from != g_note_eb.load()) return;
            g_note_seq = e->reclaim_wait ? e->reclaim_flush : 0;
            g_note_held = true;
            wait_until([] { return g_note_release.load(); });
        },
        __ATOMIC_RELEASE);
    ASSERT_EQ(vkl_gc_start(log), 0);
    ASSERT_EQ(vkl_leb_request_urgent_groom(log, eb), 0);
    // The groom thread reaches the hold without waiting for time: the clock
    // stands still until the host's flush is under way, so that the note's
    // lazy deadline cannot flush its page first, however slowly the threads
    // get a processor.
    ASSERT_TRUE(wait_until([] { return g_note_held.load(); }));
    ASSERT_NE(g_note_seq.load(), 0u) << "the note's page is not waited for";
    EXPECT_TRUE(varkel_flush_pending(log, g_note_seq));
    for (uint32_t bank = 0; bank < dev->phys_banks; bank++)
        for (uint32_t pad : {0u, 1u}) nand->faults().program_fail[{bank, pad}] = {0xE1, -1};
    // The host's write and ordered flush: the flush's barrier pads the
    // note's page (or a later one) and is told of the loss.
    rig_completions_clear();
    vkl_bio_submit_or_complete(rig_bio(rig, VKL_BIO_WRITE, lba * SS, 4096, rig_pattern(lba, 8, SS, 3)));
    vkl_bio* flush = rig_bio(rig, VKL_BIO_FLUSH, 0, 0, {}, VKL_BIO_FUA);
    vkl_bio_submit_or_complete(flush);
    ASSERT_TRUE(run_with_clock([] { rig_wait_completions(2, 120); }));
    ASSERT_EQ(rig_completions().size(), 2u);
    EXPECT_TRUE(rig_completions()[0].status != 0 || rig_completions()[1].status != 0)
        << "the host's flush was not told of the lost page";
    EXPECT_FALSE(varkel_flush_pending(log, g_note_seq));
    EXPECT_TRUE(varkel_flush_lost(log, g_note_seq));
    g_note_release = true;
    ASSERT_TRUE(run_with_clock([&] {
        ASSERT_TRUE(wait_until([&] { return kvkl_state_get(&log->state) == VKL_LOG_UNRECOVERABLE_ERROR; }))
            << "the log did not fail";
        vkl_gc_halt(log);
    }));
    __atomic_store_n(&vkl_groomer_test_point, nullptr, __ATOMIC_RELEASE);
    nand->faults().program_fail.clear();
    EXPECT_NE(kvkl_state_get(&log->ebs[eb].func_state), uint32_t(VKL_LEB_FUNC_ERASED));
    EXPECT_EQ(__atomic_load_n(&info->erase_count, __ATOMIC_ACQUIRE), erases) << "the EB was erased";
}

// Compaction before the checkpoint finds the groomer busy with an EB (held
// at its read planning): it pauses it and answers only once the engine has
// finished that EB and waits.
std::atomic<bool> g_plan_held{false};
std::atomic<bool> g_plan_release{false};

TEST_F(GroomEngine, CompactionPausesABusyGroomerAndWaitsUntilItWaits)
{
    uint64_t lba = 0;
    const uint16_t eb = close_eb(rig, &lba, 1);
    ASSERT_NE(eb, VKL_EB_NONE);
    g_plan_held = false;
    g_plan_release = false;
    __atomic_store_n(
        &vkl_groomer_test_point,
        +[](vkl_groom_engine*, uint32_t point, vkl_groom_io*, uint32_t, uint32_t) {
            if (point != VKL_GROOM_AT_PLAN) return;
            g_plan_held = true;
            wait_until([] { return g_plan_release.load(); });
        },
        __ATOMIC_RELEASE);
    ASSERT_EQ(vkl_gc_start(log), 0);
    ASSERT_EQ(vkl_leb_request_urgent_groom(log, eb), 0);
    ASSERT_TRUE(run_with_clock([&] { ASSERT_TRUE(wait_until([] { return g_plan_held.load(); })); }));
    ASSERT_EQ(engine_state(), uint32_t(VKL_GRM_BUSY));
    std::atomic<int> rc{1};
    std::atomic<uint16_t> active_at_answer{0};
    std::thread t = rig_driver_thread([&] {
        const int r = vkl_log_compact(rig->bdev);
        active_at_answer = log->active_eb.load(std::memory_order_acquire);
        rc = r;
    });
    EXPECT_TRUE(wait_until([&] { return __atomic_load_n(&g->paused, __ATOMIC_ACQUIRE) == 1 || rc.load() != 1; }));
    EXPECT_EQ(rc.load(), 1) << "answered while the groomer was busy";
    EXPECT_EQ(__atomic_load_n(&g->paused, __ATOMIC_ACQUIRE), 1u);
    g_plan_release = true;
    ASSERT_TRUE(run_with_clock([&] {
        rig_test_wait waiting;
        t.join();
    }));
    __atomic_store_n(&vkl_groomer_test_point, nullptr, __ATOMIC_RELEASE);
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(active_at_answer.load(), VKL_GROOM_NO_EB) << "the EB was still being groomed";
    ASSERT_TRUE(quiesce());
    check_invariants();
}

// An urgent request while a normal EB is being groomed: the engine gives
// that EB up without a word and puts it back at the head of the normal
// list, ahead of an EB asked for while it was groomed, so that it is
// groomed right after the urgent one. The normal EB's first read is held
// at its completion until the engine has given it up, so no copy of it is
// made before (an EB whose copies all went out is simply reclaimed).
struct urgent_watch {
    std::atomic<uint16_t> normal{VKL_EB_NONE};
    std::atomic<bool> held{false}, release{false};
    std::mutex m;
    std::vector<uint16_t> reclaimed;
};
urgent_watch g_urgent;

TEST_F(GroomEngine, AnUrgentRequestQuietlyAbortsANormalEBAndRequeuesItAtTheHead)
{
    uint64_t start[3];
    uint16_t ebs[3];
    close_three_ebs(rig, start, ebs);
    const uint16_t normal = ebs[0], urgent = ebs[1], later = ebs[2];
    g_urgent.normal = normal;
    g_urgent.held = false;
    g_urgent.release = false;
    g_urgent.reclaimed.clear();
    __atomic_store_n(
        &vkl_groomer_test_point,
        +[](vkl_groom_engine* e, uint32_t point, vkl_groom_io*, uint32_t from, uint32_t) {
            if (point == VKL_GROOM_AT_RECLAIM_BEGUN) {
                std::lock_guard<std::mutex> hold(g_urgent.m);
                g_urgent.reclaimed.push_back(uint16_t(from));
                return;
            }
            if (point != VKL_GROOM_AT_READ_DONE || e->eb != g_urgent.normal.load() || g_urgent.held.exchange(true))
                return;
            wait_until([] { return g_urgent.release.load(); });
        },
        __ATOMIC_RELEASE);
    DebugCapture dbg(dir);
    ASSERT_EQ(vkl_gc_start(log), 0);
    ASSERT_EQ(vkl_leb_request_groom(log, normal, VKL_GROOM_REASON_SELECTION), 0);
    vkl_groomer_kick(g);
    vkl_groom_engine* e = engine();
    bool quiet = false;
    auto aborting = [&] {
        kvkl_spin_lock(&e->lock);
        const bool a = e->aborting;
        quiet = e->quiet;
        kvkl_spin_unlock(&e->lock);
        return a;
    };
    ASSERT_TRUE(run_with_clock([&] {
        ASSERT_TRUE(wait_until([] { return g_urgent.held.load(); }));
        EXPECT_EQ(log->active_eb.load(std::memory_order_acquire), normal);
        ASSERT_EQ(vkl_leb_request_groom(log, later, VKL_GROOM_REASON_SELECTION), 0);
        ASSERT_EQ(vkl_leb_request_urgent_groom(log, urgent), 0);
        ASSERT_TRUE(wait_until(aborting)) << "the normal EB's groom was not given up";
        EXPECT_TRUE(quiet) << "given up as for a stop or a failure";
        g_urgent.release = true;
        auto erased = [&](uint16_t eb) { return kvkl_state_get(&log->ebs[eb].func_state) == VKL_LEB_FUNC_ERASED; };
        ASSERT_TRUE(wait_until([&] { return erased(normal) && erased(urgent) && erased(later); }));
        vkl_gc_halt(log);
    }));
    g_urgent.release = true;
    __atomic_store_n(&vkl_groomer_test_point, nullptr, __ATOMIC_RELEASE);
    std::vector<uint16_t> order;
    for (uint16_t eb : g_urgent.reclaimed)
        if (eb == normal || eb == urgent || eb == later) order.push_back(eb);
    EXPECT_EQ(order, (std::vector<uint16_t>{urgent, normal, later}))
        << "EBs " << normal << " (normal), " << urgent << " (urgent), " << later << " (normal, asked later)";
    EXPECT_FALSE(dbg.contains("groomer aborting")) << dbg.text();
    std::vector<uint8_t> back;
    for (uint64_t at = 0; at < start[2]; at += 64) {
        ASSERT_EQ(rig_read(rig, at, 64, &back), 0);
        EXPECT_EQ(back, rig_pattern(at, 64, SS, 1)) << "sector " << at;
    }
    check_invariants();
}

// Grooming started while the log already compacts for its checkpoint (an
// attach's agents that had not yet seen the log run when a detach began):
// the engine and the selector groom for the compaction. Before, both waited
// for the log to run, and the compaction's pause of the engine waited for
// it for good.
TEST_F(GroomEngine, GroomingStartedWhileTheLogCompactsGroomsForTheCompaction)
{
    uint64_t start[3];
    uint16_t ebs[3];
    close_three_ebs(rig, start, ebs);
    // The first EB's sectors all written again: it holds nothing valid.
    for (uint64_t at = start[0]; at < start[1]; at += 64) ASSERT_EQ(rig_write(rig, at, rig_pattern(at, 64, SS, 2)), 0);
    ASSERT_EQ(log->ebs[ebs[0]].valid_packets, 0u);
    ASSERT_TRUE(kvkl_state_set(&log->state, VKL_LOG_COMPACTING, 1, VKL_LOG_RUNNING));
    ASSERT_EQ(vkl_gc_start(log), 0);
    const uint64_t needed = log->erased_packets.load(std::memory_order_acquire) + 1;
    const int timeout = kvkl_param_COMPACTION_TIMEOUT_MS;
    kvkl_param_COMPACTION_TIMEOUT_MS = 60000;
    std::atomic<int> rc{1};
    std::thread t = rig_driver_thread([&] { rc = vkl_log_make_room_for_metadata(bdev, needed); });
    const bool answered = rig_clock_until([&] { return rc.load() != 1; }, 10000);
    EXPECT_TRUE(answered) << "the compaction waits for the groomer for good";
    if (!answered) kvkl_state_set(&log->state, VKL_LOG_AGENTS_QUIESCING, 0);  // lets the engine and the wait end
    t.join();
    kvkl_param_COMPACTION_TIMEOUT_MS = timeout;
    EXPECT_EQ(rc.load(), 0);
    EXPECT_GE(log->erased_packets.load(std::memory_order_acquire), needed) << "nothing was reclaimed";
    EXPECT_EQ(kvkl_state_get(&log->ebs[ebs[0]].func_state), uint32_t(VKL_LEB_FUNC_ERASED));
    if (!answered) return;
    ASSERT_TRUE(kvkl_state_set(&log->state, VKL_LOG_RUNNING, 1, VKL_LOG_COMPACTING));
    ASSERT_TRUE(quiesce());
    std::vector<uint8_t> back;
    for (uint64_t at = 0; at < start[2]; at += 64) {
        ASSERT_EQ(rig_read(rig, at, 64, &back), 0);
        EXPECT_EQ(back, rig_pattern(at, 64, SS, at < start[1] ? 2 : 1)) << "sector " << at;
    }
    check_invariants();
}

// The failure policy, EB by EB: the first four only ask for their sectors
// to be rewritten, the fifth to eighth switch a normal device to
// reduced-write (reason 10), the ninth fails the device.
TEST_F(GroomEngine, FailurePolicyCountsEBsThatCannotBeEmptied)
{
    struct row {
        uint32_t failed;
        uint32_t mode;
        bool device_failed;
    };
    const row rows[] = {{1, VKL_WRITE_MODE_NORMAL, false},
                        {4, VKL_WRITE_MODE_NORMAL, false},
                        {5, VKL_WRITE_MODE_REDUCED, false},
                        {8, VKL_WRITE_MODE_REDUCED, false},
                        {9, VKL_WRITE_MODE_REDUCED, true}};
    uint32_t done = 0;
    const std::string name = vkl_bdev_name(bdev);
    for (const row& r : rows) {
        SCOPED_TRACE(r.failed);
        DebugCapture dbg(dir);
        while (done < r.failed) {
            const uint16_t eb = uint16_t(log->first_eb + 1 + done);
            kvkl_state_set(&log->ebs[eb].proc_state, VKL_LEB_PROC_GROOM, 0);
            vkl_groomer_fail_leb(log, eb);
            EXPECT_EQ(kvkl_state_get(&log->ebs[eb].proc_state), uint32_t(VKL_LEB_PROC_DATA_INTEGRITY_FAIL));
            done++;
        }
        EXPECT_EQ(log->failed_ebs, r.failed);
        const uint32_t mode = bdev->write_mode.load(std::memory_order_acquire);
        if (r.device_failed) {
            // Reduced-write still, or already read-only: the failed channel's
            // handling may switch the device on its own thread.
            EXPECT_TRUE(mode == VKL_WRITE_MODE_REDUCED || mode == VKL_WRITE_MODE_READ_ONLY) << mode;
        } else {
            EXPECT_EQ(mode, r.mode);
        }
        if (r.mode == VKL_WRITE_MODE_REDUCED && !r.device_failed) {
            EXPECT_EQ(bdev->write_mode_reason, VKL_WRITE_MODE_REASON_GROOM_FAILURES);
        }
        EXPECT_EQ(pellix_channel_failed(rig->dev), r.device_failed);
        EXPECT_EQ(kvkl_state_get(&log->state) == VKL_LOG_UNRECOVERABLE_ERROR, r.device_failed);
        EXPECT_EQ(dbg.contains(name + ": failing device due too many groom failures.\n"), r.device_failed);
        if (!r.device_failed) {
            EXPECT_TRUE(dbg.contains(name + ": To ensure data integrity, LBAs in the failed LEB (")) << dbg.text();
        }
        EXPECT_EQ(dbg.contains(name + ": WARNING: Entering reduced-write mode.\n"), r.failed == 5) << dbg.text();
    }
}

// A program failure while the groomer copies and an erase failure while it
// reclaims: the channel and the reclaim deal with them, nothing written is
// lost and the books stay right.
TEST_F(GroomEngine, ProgramAndEraseFailuresDuringGroomingLoseNothing)
{
    uint64_t lba = 0;
    const uint16_t eb = close_eb(rig, &lba, 1);
    ASSERT_NE(eb, VKL_EB_NONE);
    auto* nand = dynamic_cast<NandChannel*>(rig->ac->sc->card->module(0, "nand"));
    ASSERT_NE(nand, nullptr);
    nand->faults().program_fail[{0, 1}] = {0xE1, 1};
    nand->faults().erase_fail[{1, 2}] = {0xE1, 1};
    ASSERT_EQ(vkl_gc_start(log), 0);
    ASSERT_EQ(vkl_leb_request_urgent_groom(log, eb), 0);
    ASSERT_TRUE(run_with_clock([&] {
        while (log->groom_ebs_erased.load(std::memory_order_acquire) +
                   (kvkl_state_get(&log->ebs[eb].func_state) == VKL_LEB_FUNC_RETIRED) ==
               0)
            test_pause();
    }));
    std::vector<uint8_t> back;
    for (uint64_t at = 0; at < lba; at += 64) {
        ASSERT_EQ(rig_read(rig, at, 64, &back), 0);
        EXPECT_EQ(back, rig_pattern(at, 64, SS, 1)) << "sector " << at;
    }
    EXPECT_EQ(log->ebs[eb].valid_packets, 0u);
    EXPECT_NE(kvkl_state_get(&log->state), uint32_t(VKL_LOG_UNRECOVERABLE_ERROR));
    EXPECT_EQ(nand->faults().program_fail[std::make_pair(0u, 1u)].remaining, 0) << "no program failed";
    EXPECT_EQ(nand->faults().erase_fail[std::make_pair(1u, 2u)].remaining, 0) << "no erase failed";
    ASSERT_TRUE(quiesce());
    check_invariants();
}

// System packets of their own in the EB being groomed: a partial-atomic-
// write record whose EB still holds its sequence is carried to the append
// point; one whose EB moved on, and a trim note older than every bitmap
// image (here: no persistent trim), go with the EB. Either way the EB
// empties and is reclaimed (it used to stay non-empty until the failure
// policy took it).
TEST_F(GroomEngine, RecordsOfTheGroomedEBAreCarriedOrDroppedAndTheEBIsReclaimed)
{
    log->params.atomic_writes = 1;
    uint64_t lba = 0;
    // Listed by the record: an EB that is closed and keeps its sequence
    // while the next one is groomed.
    const uint16_t listed = close_eb(rig, &lba, 1);
    ASSERT_NE(listed, VKL_EB_NONE);
    const uint16_t eb = log->tail_eb;
    ASSERT_NE(listed, eb);
    const uint32_t pkt = log->geometry.packet_bytes, opener = log->geometry.opener_bytes;
    auto append = [&](const void* rec, uint32_t bytes) {
        uint64_t at = 0;
        EXPECT_EQ(varkel_sync_append(log, rec, bytes, 0, &at, nullptr), 0);
        EXPECT_EQ(pellix_addr_leb(at), eb);
        const uint32_t packet = (pellix_addr_offset(at) - opener) / pkt;
        EXPECT_EQ(vkl_vbm_mark_range(log, 1, eb, packet, 1), 0);
        return packet;
    };
    auto record = [&](uint64_t sequence) {
        vkl_enum_range r{};
        r.hdr = vkl_packet_header_make(VKL_OP_SYSTEM, VKL_SYSLBA_ENUM_RANGE_BASE);
        r.entry_count = 1;
        r.entries[0] = {sequence, 3, 9, 0, listed, 0};
        return r;
    };
    const vkl_enum_range live = record(log->ebs[listed].sequence), dead = record(log->ebs[listed].sequence + 1000);
    append(&live, sizeof live);
    append(&dead, sizeof dead);
    struct {
        vkl_trim_note head;
        vkl_trim_entry entry;
    } note{};
    note.head.hdr = vkl_packet_header_make(VKL_OP_SYSTEM, VKL_SYSLBA_TRIM_NOTE_BASE);
    note.head.entry_count = 1;
    note.entry = {8, 4000, 0};
    append(&note, sizeof note);
    while (log->tail_eb == eb) {
        ASSERT_EQ(rig_write(rig, lba, rig_pattern(lba, 64, SS, 1)), 0);
        lba += 64;
    }
    ASSERT_EQ(vkl_gc_start(log), 0);
    ASSERT_EQ(vkl_leb_request_urgent_groom(log, eb), 0);
    ASSERT_TRUE(run_with_clock([&] {
        while (log->groom_ebs_erased.load(std::memory_order_acquire) == 0 &&
               __atomic_load_n(&log->failed_ebs, __ATOMIC_ACQUIRE) == 0)
            test_pause();
    }));
    ASSERT_TRUE(quiesce());
    EXPECT_EQ(log->failed_ebs, 0u) << "the EB went to the failure policy";
    EXPECT_EQ(log->ebs[eb].valid_packets, 0u);
    // Exactly the live record is valid elsewhere: read every valid packet
    // outside the map and look at its header.
    uint32_t live_copies = 0, other_records = 0;
    constexpr uint32_t HEAD = sizeof(vkl_enum_range);
    auto* raw = static_cast<uint8_t*>(kvkl_zalloc(HEAD, KVKL_TAG_KOBJ));
    std::unique_ptr<uint8_t, void (*)(uint8_t*)> hold(raw, [](uint8_t* b) { kvkl_free(b); });
    for (uint32_t i = log->first_eb; i < uint32_t(log->first_eb) + log->eb_count; i++) {
        const uint16_t e = uint16_t(i);
        for (uint32_t p = 0; p < vkl_log_eb_packets(log, e); p++) {
            if (!vkl_vbm_test(log->vbm, vkl_vbm_bit(log, e, p))) continue;
            ASSERT_EQ(varkel_sync_read(log->dev, pellix_addr_make(e, opener + p * pkt), raw, HEAD, 0), 0);
            const uint64_t address = vkl_packet_header_address(raw);
            if (address == VKL_SYSLBA_ENUM_RANGE_BASE) {
                vkl_enum_range r{};
                vkl_enum_range_normalise(&r, raw);
                live_copies += r.entries[0].sequence == live.entries[0].sequence && r.entries[0].eb == listed;
                other_records += r.entries[0].sequence != live.entries[0].sequence;
            } else if (address == VKL_SYSLBA_TRIM_NOTE_BASE) {
                other_records++;
            }
        }
    }
    EXPECT_EQ(live_copies, 1u) << "the live partial-atomic-write record was not carried";
    EXPECT_EQ(other_records, 0u) << "a record nothing depends on was carried";
    std::vector<uint8_t> back;
    for (uint64_t at = 0; at < lba; at += 64) {
        ASSERT_EQ(rig_read(rig, at, 64, &back), 0);
        EXPECT_EQ(back, rig_pattern(at, 64, SS, 1)) << "sector " << at;
    }
}

std::atomic<vkl_log*> g_race_log{nullptr};
std::atomic<uint64_t> g_race_first{0}, g_race_span{0};
std::atomic<bool> g_raced{false};

// The copy pipeline on an EB whose valid packets lie in several runs per
// flash page, some of them packets that cross a page end, while the host
// writes elsewhere all the time: each page goes in one read (a masked read
// for several runs), a split packet is assembled from the tail of one
// read and the head of the next, and the copies of the EB, several
// appends of one batch, lie together in the log: the hold count keeps the
// host's writes submitted meanwhile out from between them. The one write
// the racing writer may already have queued when the batch was built is
// older than the copies and may be issued between them.
TEST_F(GroomEngine, SplitPacketsAreAssembledAndABatchOfCopiesLiesTogether)
{
    const uint16_t eb = log->head_eb;
    uint64_t lba = 0;
    while (log->tail_eb == eb) {
        ASSERT_EQ(rig_write(rig, lba, rig_pattern(lba, 64, SS, 1)), 0);
        lba += 64;
        ASSERT_LT(lba, capacity / 2);
    }
    const vkl_log_geometry& lg = log->geometry;
    auto at = sector_positions(bdev->mdtree, 0, lba);
    std::set<uint64_t> split, in_eb;
    std::vector<uint32_t> gen(lba, 1);
    for (auto& [sector, position] : at) {
        uint16_t e = 0;
        uint32_t packet = 0;
        ASSERT_TRUE(vkl_log_position_split(log->positions_per_eb, position, &e, &packet));
        if (e != eb) continue;
        in_eb.insert(sector);
        pellix_page_pos a{}, b{};
        const uint32_t start = lg.opener_bytes + packet * lg.packet_bytes;
        pellix_addr_to_page(log->dev, pellix_addr_make(eb, start), &a);
        pellix_addr_to_page(log->dev, pellix_addr_make(eb, start + lg.packet_bytes - 1), &b);
        if (a.page != b.page) split.insert(sector);
    }
    ASSERT_GE(split.size(), 3u) << "the EB has too few pages for the test";
    // Every third sector of the EB replaced (runs of two per page), never
    // a split one, so that the split packets are copied.
    for (uint64_t sector : in_eb)
        if (sector % 3 == 2 && !split.count(sector)) {
            ASSERT_EQ(rig_write(rig, sector, rig_pattern(sector, 1, SS, 2)), 0);
            gen[sector] = 2;
        }
    nand_dev* dev = log->dev;
    const uint64_t masked = dev->type_stats[PELLIX_REQ_MASKED_READ].completed;
    const uint64_t base = capacity / 2, span = 2048;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> host_writes{0};
    std::thread host([&] {
        for (uint64_t k = 0; !stop; k = (k + 16) % span) {
            const int rc = rig_write(rig, base + k, rig_pattern(base + k, 16, SS, 3));
            if (rc) {
                ADD_FAILURE() << "host write: " << rc;
                break;
            }
            host_writes++;
        }
    });
    // The first batch of copies is built while a write of the racing
    // writer is in flight (the hold count keeps it queued until the
    // batch's appends are submitted): the writer always races a batch.
    g_race_log = log;
    g_race_first = base;
    g_race_span = span;
    g_raced = false;
    __atomic_store_n(
        &vkl_groomer_test_point,
        +[](vkl_groom_engine*, uint32_t point, vkl_groom_io*, uint32_t, uint32_t) {
            if (point != VKL_GROOM_AT_CHECK || g_raced) return;
            vkl_log* l = g_race_log.load();
            uint64_t at = 0;
            if (wait_until([&] { return vkl_range_tree_overlap(&l->inflight, g_race_first, g_race_span, &at) != 0; }))
                g_raced = true;
        },
        __ATOMIC_RELEASE);
    ASSERT_EQ(vkl_gc_start(log), 0);
    vkl_groom_engine* e = engine();
    ASSERT_NE(e, nullptr);
    const uint32_t writes_before = e->writes_issued;
    ASSERT_EQ(vkl_leb_request_urgent_groom(log, eb), 0);
    ASSERT_TRUE(run_with_clock([&] {
        while (kvkl_state_get(&log->ebs[eb].func_state) != VKL_LEB_FUNC_ERASED &&
               __atomic_load_n(&log->failed_ebs, __ATOMIC_ACQUIRE) == 0 &&
               kvkl_state_get(&log->state) != VKL_LOG_UNRECOVERABLE_ERROR)
            test_pause();
    }));
    __atomic_store_n(&vkl_groomer_test_point, nullptr, __ATOMIC_RELEASE);
    stop = true;
    host.join();
    ASSERT_TRUE(quiesce());
    EXPECT_EQ(log->failed_ebs, 0u);
    EXPECT_GT(dev->type_stats[PELLIX_REQ_MASKED_READ].completed, masked) << "no page read with a packet mask";
    EXPECT_TRUE(g_raced.load()) << "no host write was in flight while a batch of copies was built";
    EXPECT_GT(host_writes.load(), 0u);
    // Everything reads back, the split packets' sectors among it.
    for (uint64_t k = 0; k < lba; k++) {
        std::vector<uint8_t> back;
        ASSERT_EQ(rig_read(rig, k, 1, &back), 0);
        ASSERT_EQ(back, rig_pattern(k, 1, SS, gen[k]))
            << "sector " << k << (split.count(k) ? " (split across two pages)" : "");
    }
    check_invariants();
    // The copies (the EB's sectors never replaced): one stretch of the log,
    // in the order of the EBs' sequence numbers, without a host write of
    // the racing writer inside it.
    auto order = [&](uint64_t position) {
        uint16_t x = 0;
        uint32_t packet = 0;
        EXPECT_TRUE(vkl_log_position_split(log->positions_per_eb, position, &x, &packet));
        return std::pair<uint64_t, uint32_t>(log->ebs[x].sequence, packet);
    };
    const auto copies = sector_positions(bdev->mdtree, 0, lba);
    std::pair<uint64_t, uint32_t> lo{~0ull, 0}, hi{0, 0};
    for (uint64_t sector : in_eb)
        if (gen[sector] == 1) {
            const auto o = order(copies.at(sector));
            lo = std::min(lo, o);
            hi = std::max(hi, o);
        }
    const uint32_t writes = e->writes_issued - writes_before;
    EXPECT_GE(writes, 2u) << "the copies went in one append: nothing to keep together";
    uint32_t inside = 0;
    for (auto& [sector, position] : sector_positions(bdev->mdtree, base, span)) {
        const auto o = order(position);
        inside += o > lo && o < hi;
    }
    EXPECT_LE(inside, 16u) << "more than the one queued host write landed between the copies of one batch (" << writes
                           << " appends)";
}

// A channel that retires the pads an erase failed on: reclaim notes the
// failed pad (level 144) and records the failures again, so the LEB map
// retires it; the EB stays in use with the pads it has left. (Without the
// option the pad stays in use.)
TEST_F(GroomEngine, AnEraseFailureRetiresItsPadWhenTheChannelSaysSo)
{
    uint64_t lba = 0;
    const uint16_t eb = close_eb(rig, &lba, 1);
    ASSERT_NE(eb, VKL_EB_NONE);
    auto* nand = dynamic_cast<NandChannel*>(rig->ac->sc->card->module(0, "nand"));
    ASSERT_NE(nand, nullptr);
    ASSERT_NE(rig->dev->lebmap, nullptr);
    rig->dev->lebmap->retire_on_erase_failure = 1;
    constexpr uint32_t bank = 1, pad = 2;
    ASSERT_NE(pellix_leb_record(rig->dev, eb)->pad_mask[bank][0] & (1u << pad), 0u);
    nand->faults().erase_fail[{bank, pad}] = {0xE1, 1};
    ASSERT_EQ(vkl_gc_start(log), 0);
    ASSERT_EQ(vkl_leb_request_urgent_groom(log, eb), 0);
    ASSERT_TRUE(run_with_clock([&] {
        while (log->groom_ebs_erased.load(std::memory_order_acquire) +
                   (kvkl_state_get(&log->ebs[eb].func_state) == VKL_LEB_FUNC_RETIRED) ==
               0)
            test_pause();
    }));
    ASSERT_TRUE(quiesce());
    ASSERT_EQ(nand->faults().erase_fail[std::make_pair(bank, pad)].remaining, 0) << "no erase failed";
    EXPECT_EQ(pellix_leb_record(rig->dev, eb)->pad_mask[bank][0] & (1u << pad), 0u) << "the pad is not retired";
    EXPECT_EQ(kvkl_state_get(&log->ebs[eb].func_state), uint32_t(VKL_LEB_FUNC_ERASED));
    std::vector<uint8_t> back;
    for (uint64_t at = 0; at < lba; at += 64) {
        ASSERT_EQ(rig_read(rig, at, 64, &back), 0);
        EXPECT_EQ(back, rig_pattern(at, 64, SS, 1)) << "sector " << at;
    }
}

std::atomic<uint32_t> g_attempts_seen{0}, g_late_read_packets{0};

// Closes an EB and makes two pads of the first chunk of its page 1 read
// wrong every time (parity rebuilds one pad, not two): an EB that cannot be
// read. Returns it (VKL_EB_NONE where none closed).
uint16_t close_unreadable_eb(bdev_rig* rig, uint64_t* lba)
{
    const uint16_t eb = close_eb(rig, lba, 1);
    auto* nand = dynamic_cast<NandChannel*>(rig->ac->sc->card->module(0, "nand"));
    if (eb == VKL_EB_NONE || !nand) return VKL_EB_NONE;
    nand_dev* dev = rig->dev;
    const uint32_t page = 1;
    const uint32_t row = ((dev->block_base + eb) << dev->addr_page_bits) | (page >> dev->page_shift);
    for (uint32_t pad : {1u, 4u})
        for (uint32_t o = 0; o < 8; o++) nand->faults().pad_bits.push_back({page % dev->banks, row, pad, o, 0xff, -1});
    return eb;
}

// An EB that cannot be read: one ECC chunk of it reads uncorrectable every
// time, read retries and parity included. The groomer's attempts (1, 3 and
// 4, the later two packet by packet) fail on it (quietly before the last,
// with the message at the last), the EB goes to the failure policy, the packets
// of that chunk stay where they are (a read of them fails), and everything
// else of the EB is moved and reads back.
TEST_F(GroomEngine, AnEBThatCannotBeReadGoesToTheFailurePolicyAndLosesNothingElse)
{
    uint64_t lba = 0;
    const uint16_t eb = close_unreadable_eb(rig, &lba);
    ASSERT_NE(eb, VKL_EB_NONE);
    nand_dev* dev = rig->dev;
    const uint32_t page = 1;
    {
        const uint32_t chunk_off = pellix_page_start_offset(dev, eb, page);
        auto* raw = static_cast<uint8_t*>(kvkl_zalloc(dev->ecc_chunk_size, KVKL_TAG_KOBJ));
        EXPECT_EQ(varkel_sync_read(dev, pellix_addr_make(eb, chunk_off), raw, dev->ecc_chunk_size, 0), PELLIX_EUECC)
            << "the chunk reads";
        kvkl_free(raw);
    }
    DebugCapture dbg(dir);
    // The attempts that read, and the most packets one read of the later
    // attempts carried.
    g_attempts_seen = 0;
    g_late_read_packets = 0;
    __atomic_store_n(
        &vkl_groomer_test_point,
        +[](vkl_groom_engine* e, uint32_t point, vkl_groom_io* io, uint32_t, uint32_t) {
            if (point != VKL_GROOM_AT_READ_LAUNCH) return;
            kvkl_spin_lock(&e->lock);
            const uint32_t attempt = e->attempt;
            const uint32_t slots = (io->end + e->slots - io->start) % e->slots;
            kvkl_spin_unlock(&e->lock);
            g_attempts_seen |= 1u << std::min(attempt, 31u);
            if (attempt > 1 && slots > g_late_read_packets) g_late_read_packets = slots;
        },
        __ATOMIC_RELEASE);
    ASSERT_EQ(vkl_gc_start(log), 0);
    ASSERT_EQ(vkl_leb_request_urgent_groom(log, eb), 0);
    ASSERT_TRUE(run_with_clock([&] {
        while (__atomic_load_n(&log->failed_ebs, __ATOMIC_ACQUIRE) == 0 &&
               log->groom_ebs_erased.load(std::memory_order_acquire) == 0)
            test_pause();
    }));
    ASSERT_TRUE(quiesce());
    __atomic_store_n(&vkl_groomer_test_point, nullptr, __ATOMIC_RELEASE);
    EXPECT_EQ(log->failed_ebs, 1u) << "the EB was emptied although a chunk of it does not read";
    EXPECT_EQ(log->groom_ebs_erased, 0u);
    EXPECT_EQ(kvkl_state_get(&log->ebs[eb].proc_state), uint32_t(VKL_LEB_PROC_DATA_INTEGRITY_FAIL));
    const std::string name = vkl_bdev_name(bdev);
    EXPECT_TRUE(dbg.contains(name + ": groomer is unable to recover data due to an uncorrectable ECC @ "))
        << dbg.text();
    // Attempts 1, 3 and 4 (never 2); the later ones read packet by packet.
    EXPECT_EQ(g_attempts_seen.load(), (1u << 1) | (1u << 3) | (1u << 4));
    EXPECT_EQ(g_late_read_packets.load(), 1u);
    // What stays in the EB: the packets of the chunk, no more.
    const uint32_t left = log->ebs[eb].valid_packets;
    EXPECT_TRUE(dbg.contains(name + ": Groomer was unable to groom EB " + std::to_string(eb) +
                             " after 4 retries (error -5): " + std::to_string(left) + " sectors were ungroomed\n"))
        << dbg.text();
    EXPECT_GT(left, 0u);
    EXPECT_LE(left, dev->ecc_chunk_size / log->geometry.packet_bytes + 2);
    uint32_t unreadable = 0;
    std::vector<uint8_t> back;
    for (uint64_t s = 0; s < lba; s++) {
        const int rc = rig_read(rig, s, 1, &back);
        if (rc) {
            unreadable++;
            continue;
        }
        EXPECT_EQ(back, rig_pattern(s, 1, SS, 1)) << "sector " << s;
    }
    EXPECT_EQ(unreadable, left) << "sectors that read neither right nor with an error";
    check_invariants();
}

// The same EB while a detach pauses the groomer: the pause does not wait
// for the later attempts (each failed read costs the read retries' passes;
// over a card image that fails its programs there are many such pages).
// After the first attempt the EB keeps what did not read, goes to no
// failure policy, and the engine comes to rest.
TEST_F(GroomEngine, APauseEndsTheAttemptsOnAnEBThatCannotBeRead)
{
    uint64_t lba = 0;
    const uint16_t eb = close_unreadable_eb(rig, &lba);
    ASSERT_NE(eb, VKL_EB_NONE);
    g_attempts_seen = 0;
    // The pause lands while the first attempt reads.
    __atomic_store_n(
        &vkl_groomer_test_point,
        +[](vkl_groom_engine* e, uint32_t point, vkl_groom_io*, uint32_t, uint32_t) {
            if (point != VKL_GROOM_AT_READ_LAUNCH) return;
            kvkl_spin_lock(&e->lock);
            const uint32_t attempt = e->attempt;
            kvkl_spin_unlock(&e->lock);
            g_attempts_seen |= 1u << std::min(attempt, 31u);
            __atomic_store_n(&e->g->paused, 1u, __ATOMIC_RELEASE);
        },
        __ATOMIC_RELEASE);
    ASSERT_EQ(vkl_gc_start(log), 0);
    ASSERT_EQ(vkl_leb_request_urgent_groom(log, eb), 0);
    ASSERT_TRUE(run_with_clock(
        [&] {
            while (g_attempts_seen.load() == 0) test_pause();
            EXPECT_TRUE(vkl_groomer_pause_busy(log->groomer, int64_t(600) * 1000000));
        },
        120));
    __atomic_store_n(&vkl_groomer_test_point, nullptr, __ATOMIC_RELEASE);
    EXPECT_EQ(g_attempts_seen.load(), 1u << 1) << "attempts after the pause";
    EXPECT_EQ(log->failed_ebs, 0u);
    EXPECT_NE(kvkl_state_get(&log->ebs[eb].proc_state), uint32_t(VKL_LEB_PROC_DATA_INTEGRITY_FAIL));
    EXPECT_GT(log->ebs[eb].valid_packets, 0u);
    __atomic_store_n(&log->groomer.load()->paused, 0u, __ATOMIC_RELEASE);
    ASSERT_TRUE(quiesce());
}

// With persistent trim the log keeps bitmap images of its EBs. An image
// found in the EB being groomed is never copied: the EB's bitmap is
// written anew from memory, the map moves the image there, and the EB
// empties and is reclaimed.
class GroomEnginePersistentTrim : public GroomEngine {
protected:
    bdev_rig_cfg cfg() override
    {
        bdev_rig_cfg c = GroomEngine::cfg();
        c.persistent_trim = true;
        return c;
    }
};

TEST_F(GroomEnginePersistentTrim, ABitmapImageInTheGroomedEBIsWrittenAnewNotCopied)
{
    uint64_t lba = 0;
    const uint16_t described = close_eb(rig, &lba, 1);
    ASSERT_NE(described, VKL_EB_NONE);
    const uint16_t eb = log->tail_eb;
    ASSERT_EQ(rig_write(rig, lba, rig_pattern(lba, 64, SS, 1)), 0);
    lba += 64;
    // The image of the first EB, written now into `eb`.
    pellix_request* req = pellix_request_get(rig->dev, PELLIX_GET_WAIT)->request;
    auto* io = static_cast<vkl_vbm_persist_io*>(kvkl_zalloc(sizeof(vkl_vbm_persist_io), KVKL_TAG_KOBJ));
    io->log = log;
    req->private_data = io;
    ASSERT_EQ(vkl_vbm_persist_write_eb(log, req, described), 0);
    req->flags |= PELLIX_RF_SYNC;
    vkl_range_tree_add_request(log, req, &io->node);
    varkel_ioctx_wait(req->ioctx);
    ASSERT_EQ(req->status, 0);
    // The caller's record is the caller's again once it is woken: the image
    // writer took it for one of its own and handed on the completion to an
    // item inside it, used after the caller had freed it.
    EXPECT_EQ(io->back.callback, nullptr) << "a caller's image request was handed on as the writer's own";
    pellix_request_put(req);
    kvkl_free(io);
    const uint64_t image = vkl_vbm_image_sector(log, described);
    const uint32_t image_packets = log->md.image_sectors - 1;
    auto image_eb = [&] {
        struct found {
            vkl_log* log;
            std::set<uint16_t> ebs;
        } f{log, {}};
        vkl_mdtree_range_callbacks cb{};
        cb.on_data_range = [](lrbtree_range* r, void* ctx, uint64_t position, lrbtree_entry_rec*) {
            auto* f = static_cast<found*>(ctx);
            for (uint64_t i = 0; i < r->length; i++) {
                uint16_t e = 0;
                uint32_t packet = 0;
                if (vkl_log_position_split(f->log->positions_per_eb, vkl_log_addr_advance(f->log, position, i), &e,
                                           &packet))
                    f->ebs.insert(e);
            }
            return 0;
        };
        cb.on_empty_range = [](lrbtree_range*, void*) { return 0; };
        EXPECT_EQ(vkl_mdtree_enumerate(bdev->mdtree, lrbtree_range{image, image_packets}, &cb, &f, 0), 0);
        return f.ebs;
    };
    ASSERT_EQ(image_eb(), std::set<uint16_t>{eb}) << "the image did not land in the EB to groom";
    while (log->tail_eb == eb) {
        ASSERT_EQ(rig_write(rig, lba, rig_pattern(lba, 64, SS, 1)), 0);
        lba += 64;
    }
    ASSERT_EQ(vkl_gc_start(log), 0);
    ASSERT_EQ(vkl_leb_request_urgent_groom(log, eb), 0);
    ASSERT_TRUE(run_with_clock([&] {
        while (kvkl_state_get(&log->ebs[eb].func_state) != VKL_LEB_FUNC_ERASED &&
               __atomic_load_n(&log->failed_ebs, __ATOMIC_ACQUIRE) == 0)
            test_pause();
    }));
    ASSERT_TRUE(quiesce());
    EXPECT_EQ(log->failed_ebs, 0u) << "the EB went to the failure policy";
    const std::set<uint16_t> now = image_eb();
    ASSERT_EQ(now.size(), 1u) << "the image is not mapped whole in one EB";
    EXPECT_NE(*now.begin(), eb);
    std::vector<uint8_t> back;
    for (uint64_t at = 0; at < lba; at += 64) {
        ASSERT_EQ(rig_read(rig, at, 64, &back), 0);
        EXPECT_EQ(back, rig_pattern(at, 64, SS, 1)) << "sector " << at;
    }
}

// A log formatted as a cache: each data packet carries its cache state
// (dirty until the caching client has it in its store).
class GroomEngineCache : public GroomEngine {
protected:
    bdev_rig_cfg cfg() override
    {
        bdev_rig_cfg c = GroomEngine::cfg();
        c.cache_format = true;
        return c;
    }
    // Fills the append EB with the client's writes (dirty: it has not yet
    // written them back) from sector 0 until the log moves on; its number
    // and the sectors written.
    uint16_t fill_eb(uint64_t* sectors)
    {
        const uint16_t eb = log->tail_eb;
        uint64_t lba = 0;
        while (log->tail_eb == eb) {
            rig_completions_clear();
            vkl_bio* bio =
                rig_bio(rig, VKL_BIO_WRITE, lba * SS, 64 * SS, rig_pattern(lba, 64, SS, 1), VKL_BIO_NO_CACHE_INFO);
            vkl_bio_submit_or_complete(bio);
            EXPECT_TRUE(rig_wait_completions(1));
            EXPECT_EQ(rig_completions()[0].status, 0);
            lba += 64;
        }
        *sectors = lba;
        return eb;
    }
    // Each sector's cache state where the map puts it; -1 when unmapped.
    std::vector<int> states(uint64_t sectors)
    {
        std::vector<int> out(sectors, -1);
        EXPECT_EQ(rig_each_mapped_packet(log, bdev->mdtree, sectors,
                                         [&](uint64_t sector, uint64_t, uint16_t eb, uint32_t packet) {
                                             out[sector] = vkl_groomer_read_cache_state(log, eb, packet);
                                         }),
                  0);
        return out;
    }
    void groomed(uint16_t eb)
    {
        ASSERT_TRUE(run_with_clock([&] {
            while (kvkl_state_get(&log->ebs[eb].func_state) != VKL_LEB_FUNC_ERASED &&
                   __atomic_load_n(&log->failed_ebs, __ATOMIC_ACQUIRE) == 0)
                test_pause();
        }));
        ASSERT_TRUE(quiesce());
        EXPECT_EQ(log->failed_ebs, 0u);
    }
    uint64_t dirty_total()
    {
        kvkl_spin_lock(&log->digest.lock);
        uint64_t n = 0;
        for (int v = 1; v < 16; v += 2) n += log->digest.hist[v];
        kvkl_spin_unlock(&log->digest.lock);
        return n;
    }
};

// Data the client has not yet taken (dirty) stays dirty in its groom copy,
// and the log's histogram still counts it: the destager hands it over from
// its new place. (The copies read as never written back otherwise, and the
// client's store would never get them.)
TEST_F(GroomEngineCache, GroomedDirtyDataStaysDirty)
{
    uint64_t sectors = 0;
    const uint16_t eb = fill_eb(&sectors);
    const uint64_t dirty = dirty_total();
    ASSERT_EQ(dirty, sectors);
    ASSERT_EQ(states(sectors), std::vector<int>(sectors, VKL_DIGEST_VALUE_WRITE));
    ASSERT_EQ(vkl_gc_start(log), 0);
    ASSERT_EQ(vkl_leb_request_urgent_groom(log, eb), 0);
    groomed(eb);
    EXPECT_GT(log->groom_bytes_copied.load(std::memory_order_acquire), 0u);
    EXPECT_EQ(states(sectors), std::vector<int>(sectors, VKL_DIGEST_VALUE_WRITE));
    EXPECT_EQ(dirty_total(), dirty);
    std::vector<uint8_t> back;
    for (uint64_t at = 0; at < sectors; at += 64) {
        ASSERT_EQ(rig_read(rig, at, 64, &back), 0);
        EXPECT_EQ(back, rig_pattern(at, 64, SS, 1)) << "sector " << at;
    }
}

// The oldest EB groomed in ditch mode: its clean sectors (the client's store
// holds them) leave the card instead of being copied; dirty ones are copied
// and stay dirty.
TEST_F(GroomEngineCache, TheOldestEBsCleanDataIsDitchedAndItsDirtyDataCopied)
{
    uint64_t sectors = 0;
    const uint16_t eb = fill_eb(&sectors);
    const uint64_t half = sectors / 2;
    vkl_destage_clean_entry entry{0, uint32_t(half), 0};
    vkl_destage_clean clean{};
    clean.entries = &entry;
    clean.count = 1;
    ASSERT_EQ(vkl_destager_clean(bdev, &clean), 0);
    std::vector<int> want(sectors, VKL_DIGEST_VALUE_WRITE);
    for (uint64_t i = 0; i < half; i++) want[i] = VKL_DIGEST_VALUE_WRITE & ~1;
    ASSERT_EQ(states(sectors), want);
    ASSERT_EQ(vkl_gc_start(log), 0);
    ASSERT_EQ(vkl_leb_request_groom(log, eb, VKL_GROOM_REASON_OLDEST), 0);
    vkl_groomer_wake(g);
    groomed(eb);
    for (uint64_t i = 0; i < half; i++) want[i] = -1;
    EXPECT_EQ(states(sectors), want);
    EXPECT_EQ(dirty_total(), sectors - half);
    // Only the dirty half (and system packets) was copied.
    EXPECT_LE(log->groom_bytes_copied.load(std::memory_order_acquire),
              (sectors - half + 64) * log->geometry.packet_bytes);
    std::vector<uint8_t> back;
    for (uint64_t at = half; at < sectors; at += 64) {
        ASSERT_EQ(rig_read(rig, at, 64, &back), 0);
        EXPECT_EQ(back, rig_pattern(at, 64, SS, 1)) << "sector " << at;
    }
}

}  // namespace
