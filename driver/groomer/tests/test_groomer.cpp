// The groomer control block of a log on the simulated card: set-up and its
// refusals, water marks and runway, urgency, the groom-needed test, the
// groom rate and its curve, the channel scheduler's gate and accounting,
// effectiveness history, start and halt, and the metadata-room compaction
// on the virtual clock. Expected figures are worked out here from the rules,
// not taken from the code.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cerrno>
#include <numeric>
#include <string>
#include <thread>

#include "driver/tests/rig/bdev_rig.h"
#include "driver/blockdev/vkl_attach.h"
#include "driver/blockdev/vkl_blockdev.h"
#include "driver/channel/log_chan_ops.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_request.h"
#include "driver/tests/rig/sim_chan.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/platform/services/kvkl_param.h"
#include "os/kernel/clock.h"
#include "os/kernel/tests/support/temp_root.h"

namespace {

using talvex::kern::testing::DebugCapture;
namespace kern = talvex::kern;

class Groomer : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = kern::testing::make_temp_root();
        make({});
    }
    void TearDown() override
    {
        drop();
        std::filesystem::remove_all(dir);
    }
    void make(const bdev_rig_cfg& cfg)
    {
        rig = bdev_rig_create(cfg);
        ASSERT_EQ(rig->rc, 0) << rig->failed_step;
        log = rig->log;
        g = log->groomer;
        per_eb = log->packets_per_eb;
    }
    void drop()
    {
        if (rig) bdev_rig_destroy(rig);
        rig = nullptr;
    }
    void running() { kvkl_state_set(&g->gc_state, VKL_GC_RUNNING, 0); }

    // The runway from its parts: metadata room plus five erase blocks.
    uint64_t runway() { return uint64_t(vkl_mdcache_blocks(log)) * ((4096 + 511) / 512) + 5 * per_eb; }

    bdev_rig* rig = nullptr;
    vkl_log* log = nullptr;
    vkl_groomer* g = nullptr;
    uint64_t per_eb = 0;
    std::string dir;
};

TEST_F(Groomer, SetUpTakesTheDefaultsAndTheDeltasFromTheCapacity)
{
    EXPECT_EQ(kvkl_state_get(&g->gc_state), VKL_GC_READY);
    EXPECT_EQ(g->enabled, 1u);
    EXPECT_EQ(g->paused, 0u);
    EXPECT_EQ(g->urgent, 0u);
    EXPECT_EQ(g->consider_idle_rate, 1u);
    EXPECT_EQ(g->idle_groom_rate, 1u);
    EXPECT_EQ(g->groom_oldest_interval_ms, 30000u);
    EXPECT_EQ(g->groom_oldest_count, 0u) << "not a cache log";
    EXPECT_EQ(g->ditch_thresholds[0], 15u);
    EXPECT_EQ(g->ditch_thresholds[3], 1u);
    for (uint32_t a : g->effect_avg) EXPECT_EQ(a, 5000u);
    // 1 and 160 ten-thousandths of the logical capacity, at least one erase
    // block each.
    const uint64_t cap = log->params.capacity;
    EXPECT_EQ(g->low_water_delta, std::max<uint64_t>(cap / 10000, per_eb));
    EXPECT_EQ(g->high_water_delta, std::max<uint64_t>(cap * 160 / 10000, per_eb));

    // A second set-up without halt changes nothing.
    g->urgent = 1;
    EXPECT_EQ(vkl_gc_init(log, 0), -EINVAL);
    EXPECT_EQ(g->urgent, 1u);
}

TEST_F(Groomer, DeltasOfALargeLogFollowTheParameters)
{
    struct row {
        const char* what;
        uint64_t capacity;
        int32_t low_hpcnt, high_hpcnt;
    };
    const row rows[] = {
        {"10,000 packets, defaults", 10000, 1, 160},
        {"ten million packets, defaults", 10000000, 1, 160},
        {"ten million packets, 25 and 1000", 10000000, 25, 1000},
        {"ten million packets, the whole capacity", 10000000, 10000, 10000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        kvkl_param_GROOMER_LOW_WATER_DELTA_HPCNT = r.low_hpcnt;
        kvkl_param_GROOMER_HIGH_WATER_DELTA_HPCNT = r.high_hpcnt;
        log->params.capacity = r.capacity;
        vkl_groomer_compute_deltas(g);
        EXPECT_EQ(g->low_water_delta, std::max<uint64_t>(r.capacity * uint64_t(r.low_hpcnt) / 10000, per_eb));
        EXPECT_EQ(g->high_water_delta, std::max<uint64_t>(r.capacity * uint64_t(r.high_hpcnt) / 10000, per_eb));
    }
    kvkl_param_GROOMER_LOW_WATER_DELTA_HPCNT = 1;
    kvkl_param_GROOMER_HIGH_WATER_DELTA_HPCNT = 160;
}

TEST_F(Groomer, GroomingStaysOffWhenDisabledOrWithoutErasedBlocks)
{
    struct row {
        const char* what;
        int32_t disable_param;
        uint32_t attach_flags;
        bool no_erased;
        uint32_t enabled;
        bool message;
    };
    const row rows[] = {
        {"enabled", 0, 0, false, 1, false},
        {"module parameter", 1, 0, false, 0, false},
        {"attach flag 0x20", 0, 0x20, false, 0, false},
        {"no erased block", 0, 0, true, 0, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        kvkl_param_GROOMER_DISABLE = r.disable_param;
        kvkl_state_set(&g->gc_state, VKL_GC_NOT_SET_UP, 0);
        const uint32_t erased = log->erased_count;
        if (r.no_erased) log->erased_count = 0;
        DebugCapture dbg(dir);
        EXPECT_EQ(vkl_gc_init(log, r.attach_flags), 0);
        log->erased_count = erased;
        EXPECT_EQ(g->enabled, r.enabled);
        EXPECT_EQ(dbg.contains(std::string(vkl_bdev_name(rig->bdev)) +
                               ": not enough free space in data log, gc is disabled.\n"),
                  r.message);
        EXPECT_EQ(kvkl_state_get(&g->gc_state), VKL_GC_READY);
    }
    kvkl_param_GROOMER_DISABLE = 0;
}

TEST_F(Groomer, WaterMarksStackOnTheRunwayAndUrgencyFollowsTheHighMark)
{
    const uint64_t low = runway() + g->low_water_delta;
    const uint64_t high = low + g->high_water_delta;
    EXPECT_EQ(vkl_groomer_runway(log), runway());
    EXPECT_EQ(vkl_groomer_low_water(log), low);
    EXPECT_EQ(vkl_groomer_high_water(log), high);
    EXPECT_EQ(log->runway_ebs * log->runway_eb_packets + 5 * per_eb, runway())
        << "the log's low-space test sees the same runway";

    // Ignored unless the groomer runs.
    vkl_groomer_note_free_space(log, 0);
    EXPECT_EQ(g->urgent, 0u);
    running();
    struct step {
        uint64_t free_packets;
        uint32_t urgent;
    };
    const step steps[] = {
        {high + 1, 0}, {high, 1}, {high - 5, 1}, {high + 1, 0}, {0, 1},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.free_packets);
        vkl_groomer_note_free_space(log, s.free_packets);
        EXPECT_EQ(g->urgent, s.urgent);
    }
}

TEST_F(Groomer, GroomIsNeededForAClosedBlockWhenUrgentOrCompactingShort)
{
    // A chain of one block (the append block) has nothing to groom.
    ASSERT_EQ(log->head_eb, log->tail_eb);
    g->urgent = 1;
    EXPECT_FALSE(vkl_groomer_needed(log));
    // Fill the first block so that the chain has a closed one.
    const uint32_t ss = 512;
    for (uint64_t lba = 0; log->head_eb == log->tail_eb; lba += 64)
        ASSERT_EQ(rig_write(rig, lba, rig_pattern(lba, 64, ss, 1)), 0);
    EXPECT_TRUE(vkl_groomer_needed(log));
    g->urgent = 0;
    EXPECT_FALSE(vkl_groomer_needed(log));
    kvkl_state_set(&log->state, VKL_LOG_COMPACTING, 0);
    g->compaction_target = log->erased_packets + 1;
    EXPECT_TRUE(vkl_groomer_needed(log));
    g->compaction_target = log->erased_packets;
    EXPECT_FALSE(vkl_groomer_needed(log));
    g->compaction_target = log->erased_packets + 1;
    g->enabled = 0;
    EXPECT_FALSE(vkl_groomer_needed(log));
    kvkl_state_set(&log->state, VKL_LOG_RUNNING, 0);
}

TEST_F(Groomer, RateFollowsValidShareEffectivenessAndTheCurve)
{
    const uint16_t eb = log->tail_eb;
    const uint32_t usable = vkl_log_eb_usable_packets(log, eb);
    const uint32_t saved_valid = log->ebs[eb].valid_packets;
    const uint64_t saved_erased = log->erased_packets;
    // 20 percent valid with the starting effectiveness: v = (2000 + 10000) / 3
    // = 4000, cost = 2 x 4000 x floor(10^6 / 6001) / 10000 = 132.
    log->ebs[eb].valid_packets = usable / 5;
    const int64_t pct = int64_t(usable / 5) * 10000 / usable;
    const int64_t v = (pct + 2 * 5000) / 3;
    const uint64_t cost = 2 * uint64_t(v) * (1000000 / uint64_t(10001 - v)) / 10000;
    if (pct == 2000) {
        EXPECT_EQ(cost, 132u);
    }

    g->groomer_reads = g->host_writes = 99;
    // Plenty of room: curve index 0, 10 percent.
    log->erased_packets = vkl_groomer_high_water(log) + 1000;
    EXPECT_EQ(vkl_groomer_compute_rate(g, eb, 0), std::max<uint64_t>(10 * cost / 100, 1));
    EXPECT_EQ(g->groomer_reads + g->host_writes, 0u) << "the traffic counters start again";
    // At or below the low mark: index 32.
    log->erased_packets = 0;
    EXPECT_EQ(vkl_groomer_compute_rate(g, eb, 0), 100000 * cost / 100);
    // Half way between the marks, as the available space counts it.
    const uint64_t low = vkl_groomer_low_water(log);
    const uint64_t unwritten = usable - log->ebs[eb].valid_packets;
    log->erased_packets = low + g->high_water_delta / 2 - unwritten;
    const uint64_t d = g->high_water_delta / 2;
    const uint64_t index = (g->high_water_delta - d) * 32 / g->high_water_delta;
    EXPECT_EQ(vkl_groomer_compute_rate(g, eb, 0),
              std::max<uint64_t>(uint64_t(vkl_groomer_urgency_curve[index]) * cost / 100, 1));
    // An urgent request grooms at 800 whatever the block holds.
    EXPECT_EQ(vkl_groomer_compute_rate(g, eb, VKL_GROOM_REASON_URGENT), 800u);
    // An empty block at the start: the rate never falls below 1.
    log->ebs[eb].valid_packets = 0;
    g->effect_avg[1] = 0;
    log->erased_packets = vkl_groomer_high_water(log) + 1000;
    EXPECT_EQ(vkl_groomer_compute_rate(g, eb, 0), 1u);

    log->ebs[eb].valid_packets = saved_valid;
    log->erased_packets = saved_erased;
    const uint32_t curve_ends[] = {vkl_groomer_urgency_curve[0], vkl_groomer_urgency_curve[16],
                                   vkl_groomer_urgency_curve[32]};
    EXPECT_EQ(curve_ends[0], 10u);
    EXPECT_EQ(curve_ends[1], 60u);
    EXPECT_EQ(curve_ends[2], 100000u);
}

TEST_F(Groomer, SchedulerGateWeighsGroomerTrafficAgainstHostTraffic)
{
    nand_dev* dev = rig->dev;
    ASSERT_NE(dev->log_ops, nullptr);
    const uint64_t pkt = log->geometry.packet_bytes;
    auto issue = [&](int32_t type, uint32_t length, bool groomer) {
        pellix_request r{};
        r.type = type;
        r.length = length;
        r.flags = groomer ? uint64_t(PELLIX_RF_GROOMER) : 0;
        dev->log_ops->io_issued(dev, &r);
    };
    g->rate = 50;
    // No traffic: even.
    EXPECT_EQ(dev->log_ops->io_share(dev), 50);
    // One groomer packet and no host traffic: the groomer is ahead.
    issue(PELLIX_REQ_APPEND, 512, true);
    EXPECT_EQ(g->groomer_writes, pkt);
    EXPECT_EQ(dev->log_ops->io_share(dev), -50);
    // Host writes of 2 x the groomer's bytes: 100 x g <= 2g x 50.
    issue(PELLIX_REQ_APPEND, 1024, false);
    EXPECT_EQ(g->host_writes, 2 * pkt);
    EXPECT_EQ(dev->log_ops->io_share(dev), 50);
    // A groomer read of less than a packet counts as one packet.
    issue(PELLIX_REQ_READ, 8, true);
    EXPECT_EQ(g->groomer_reads, pkt);
    EXPECT_EQ(dev->log_ops->io_share(dev), -50);
    // Host reads count an eighth: 16 packets of reads balance two groomer packets.
    issue(PELLIX_REQ_MASKED_READ, 16 * 512, false);
    EXPECT_EQ(g->host_reads, 16 * pkt);
    EXPECT_EQ(dev->log_ops->io_share(dev), 50);
    // Other types are not counted.
    issue(PELLIX_REQ_ERASE, 0, true);
    issue(PELLIX_REQ_BARRIER, 0, false);
    EXPECT_EQ(g->groomer_reads + g->groomer_writes, 2 * pkt);
    // Without a control block the gate is neutral.
    log->groomer = nullptr;
    EXPECT_EQ(vkl_groomer_sched_gate(log), 0);
    log->groomer = g;
}

// The rate and the gate over the whole range of their inputs: the rate's
// largest value (a full EB, full effectiveness, index 32: 100000 x 2000000
// / 100) overflows 32 bits in its product, and the gate's products of
// 64-bit traffic counters and the rate overflow 64 bits; no overflow may
// change a value or flip the verdict.
TEST_F(Groomer, RateAndGateHoldOverTheWholeRangeOfTheirInputs)
{
    const uint16_t eb = log->tail_eb;
    const uint32_t saved_valid = log->ebs[eb].valid_packets;
    const uint64_t saved_erased = log->erased_packets;
    const uint32_t saved_effect = g->effect_avg[1];
    log->ebs[eb].valid_packets = vkl_log_eb_usable_packets(log, eb);
    g->effect_avg[1] = 10000;
    log->erased_packets = 0;
    EXPECT_EQ(vkl_groomer_compute_rate(g, eb, 0), 2000000000u);
    EXPECT_LT(g->rate, 1u << 31);
    log->ebs[eb].valid_packets = saved_valid;
    log->erased_packets = saved_erased;
    g->effect_avg[1] = saved_effect;

    struct row {
        uint64_t groomer_reads, groomer_writes, host_reads, host_writes;
        uint32_t rate;
        int32_t gate;
    };
    constexpr uint64_t T62 = 1ull << 62, T63 = 1ull << 63;
    const row rows[] = {
        // groomer x 100 wraps to 0 in 64 bits: it is ahead all the same.
        {0, T62, 0, T62 - 1, 100, -100},
        {T62, 0, 0, T62 - 1, 100, -100},
        // host x rate wraps to 0: the host is far ahead.
        {0, 1, 0, T63, 2000000000, 2000000000},
        // The sums themselves pass 2^64.
        {T63, T63, 0, T63, 199, -199},
        {T63, T63, ~0ull, ~0ull, 200, 200},
        // A rate above 2^31 - 1 is taken as 2^31 - 1, never as a negative.
        {0, 0, 0, 1, 0xFFFFFFFFu, INT32_MAX},
        {1, 0, 0, 0, 0x80000000u, -INT32_MAX},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.groomer_reads << " " << r.groomer_writes << " " << r.host_reads << " "
                                        << r.host_writes << " rate " << r.rate);
        g->groomer_reads = r.groomer_reads;
        g->groomer_writes = r.groomer_writes;
        g->host_reads = r.host_reads;
        g->host_writes = r.host_writes;
        g->rate = r.rate;
        EXPECT_EQ(vkl_groomer_sched_gate(log), r.gate);
    }
    g->groomer_reads = g->groomer_writes = g->host_reads = g->host_writes = 0;
}

TEST_F(Groomer, EffectivenessKeepsFourWindowedAverages)
{
    const uint16_t eb = log->tail_eb;
    const uint32_t usable = vkl_log_eb_usable_packets(log, eb);
    // The reference: the rule worked in plain integers.
    int32_t ref[4] = {5000, 5000, 5000, 5000};
    const int32_t windows[4] = {1, 10, 100, 1000};
    const uint32_t picks[] = {0, usable, usable / 2, usable / 3, usable * 2, 1, usable - 1};
    uint32_t n = 0;
    for (uint32_t valid : picks) {
        uint64_t s = uint64_t(valid) * 10000 / usable;
        int32_t sample = int32_t(s > 10000 ? 10000 : s);
        for (int i = 0; i < 4; i++) {
            if (windows[i] == 1) {
                ref[i] = sample;
                continue;
            }
            int32_t delta = sample - ref[i];
            ref[i] += (delta + (delta >> 1)) / windows[i];
        }
        vkl_groomer_note_effectiveness(g, valid, eb);
        EXPECT_EQ(g->effect_samples, ++n);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(int32_t(g->effect_avg[i]), ref[i]) << "window " << windows[i] << " after " << valid;
    }
    EXPECT_EQ(g->effect_avg[0], uint32_t(uint64_t(usable - 1) * 10000 / usable));
}

TEST_F(Groomer, StartAndHaltDriveTheEngineAndSelectorOnce)
{
    auto threads = [&] {
        kvkl_spin_lock(&g->lock);
        std::pair<bool, bool> r{g->engine != nullptr, g->gselect != nullptr};
        kvkl_spin_unlock(&g->lock);
        return r;
    };
    // A selector already there: the start fails with -16 and stops the
    // engine it started again.
    ASSERT_EQ(vkl_groomer_select_start(log), 0);
    EXPECT_EQ(vkl_gc_start(log), -EBUSY);
    EXPECT_EQ(threads(), std::make_pair(false, true));
    EXPECT_EQ(kvkl_state_get(&g->gc_state), VKL_GC_READY);
    vkl_groomer_select_stop(log);
    EXPECT_EQ(threads(), std::make_pair(false, false));

    // Both start once; a second engine is refused with -16.
    ASSERT_EQ(vkl_gc_start(log), 0);
    EXPECT_EQ(threads(), std::make_pair(true, true));
    EXPECT_EQ(kvkl_state_get(&g->gc_state), VKL_GC_RUNNING);
    EXPECT_EQ(vkl_groomer_start_thread(log), -EBUSY);
    EXPECT_EQ(vkl_gc_start(log), 1) << "started twice";

    // Halt stops the selector, then the engine, says so on the debugger
    // only, and may be called again.
    {
        DebugCapture dbg(dir);
        vkl_gc_halt(log);
        EXPECT_EQ(dbg.text(), "Groomer for data log is tearing down\n" + std::string(vkl_bdev_name(rig->bdev)) +
                                  ": data gc halted.\n");
    }
    EXPECT_EQ(threads(), std::make_pair(false, false));
    EXPECT_EQ(kvkl_state_get(&g->gc_state), VKL_GC_NOT_SET_UP);
    vkl_gc_halt(log);
    vkl_gc_halt(nullptr);
    // Without an engine its stop does nothing.
    vkl_groomer_stop_thread(log);
}

// The compaction tests below run it from threads of their own while the
// clock moves: it waits for such a thread however long the thread works in
// the driver (20 ms of real time here, as a slow machine may take), and moves
// on while the thread waits on the test's own.
TEST_F(Groomer, TheClockWaitsForATestThreadThatRunsTheDriver)
{
    namespace kern = talvex::kern;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> moved{~0ull};
    std::thread t = rig_driver_thread([&] {
        const uint64_t from = kern::clock_now_us();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        moved = kern::clock_now_us() - from;
        EXPECT_TRUE(sim_wait([&] { return kern::clock_now_us() >= from + 10000; }, 60));  // bound: a hang only
        done = true;
    });
    EXPECT_TRUE(rig_clock_until([&] { return done.load(); }, 1000));
    t.join();
    EXPECT_EQ(moved.load(), 0u) << "the clock moved while the thread ran";
}

TEST_F(Groomer, CompactionWaitsForRoomUntilItsTimeOut)
{
    vkl_bdev* bdev = rig->bdev;
    const std::string name = vkl_bdev_name(bdev);
    const std::string start = name +
                              ": Compacting to free space for metadata storage.  This may take several "
                              "minutes.\n";
    // The real engine and selector: with nothing to groom the engine waits.
    ASSERT_EQ(vkl_gc_start(log), 0);
    auto engine_state = [&] { return kvkl_state_get(vkl_groom_engine_state(g->engine)); };
    ASSERT_TRUE(rig_clock_until([&] { return engine_state() == VKL_GRM_WAITING; }, 1000));

    // Already there: returns at once after its message.
    {
        DebugCapture dbg(dir);
        EXPECT_EQ(vkl_log_make_room_for_metadata(bdev, log->erased_packets), 0);
        EXPECT_EQ(dbg.text(), start);
        EXPECT_EQ(g->compaction_target, log->erased_packets);
        EXPECT_EQ(g->paused, 0u);
    }
    // Short of room: waits on the log's space condition until the time-out
    // (virtual), then says so and pauses grooming once the engine waits.
    {
        DebugCapture dbg(dir);
        std::atomic<int> rc{1};
        std::thread t = rig_driver_thread([&] { rc = vkl_log_make_room_for_metadata(bdev, log->erased_packets + 1); });
        EXPECT_TRUE(rig_clock_until([&] { return rc.load() != 1; }, 60000000));
        t.join();
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(dbg.contains(name + ": Failed to reclaim enough space.\n")) << dbg.text();
        EXPECT_EQ(g->paused, 1u);
    }
    // The next compaction un-pauses; room arriving while it waits ends the
    // wait.
    {
        std::atomic<int> rc{1};
        const uint64_t need = log->erased_packets + 1;
        std::thread t = rig_driver_thread([&] { rc = vkl_log_make_room_for_metadata(bdev, need); });
        ASSERT_TRUE(sim_wait([&] { return __atomic_load_n(&g->paused, __ATOMIC_ACQUIRE) == 0; }));
        kvkl_spin_lock(&log->lock);
        log->erased_packets.store(log->erased_packets + 1, std::memory_order_release);
        kvkl_spin_unlock(&log->lock);
        vkl_bdev_wake_allocators(bdev);
        // Room arrived: done at the next wake-up, long before the time-out.
        EXPECT_TRUE(rig_clock_until([&] { return rc.load() != 1; }, 1000));
        t.join();
        EXPECT_EQ(rc, 0);
        kvkl_spin_lock(&log->lock);
        log->erased_packets.store(log->erased_packets - 1, std::memory_order_release);
        kvkl_spin_unlock(&log->lock);
    }
    // A log that fails while waiting: -5, and the engine is waited for
    // (it stops on the failed log).
    {
        DebugCapture dbg(dir);
        std::atomic<int> rc{1};
        std::thread t = rig_driver_thread([&] { rc = vkl_log_make_room_for_metadata(bdev, log->erased_packets + 10); });
        vkl_log_fail(log, VKL_LOG_FAIL_GROOMER);
        EXPECT_TRUE(rig_clock_until([&] { return rc.load() != 1; }, 1000));
        t.join();
        EXPECT_EQ(rc, -EIO);
        EXPECT_TRUE(dbg.contains(name + ": Groomer error while making room for metadata (")) << dbg.text();
        // The engine, woken by the failure, stops.
        EXPECT_TRUE(rig_clock_until([&] { return engine_state() == VKL_GRM_STOPPED; }, 1000));
    }
}

// Compaction before the checkpoint on a log made short of room (its free
// count lowered by hand; need = metadata + 2 EBs, and room is need + 3 EBs):
// with grooming disabled it gives up at once (-28); with a required room
// beyond the log's capacity it says so, counting the per-block index of a
// format with layout word 1; a round that frees nothing and leaves the need
// as it was gives up (-28); a need that grew meanwhile earns another round.
TEST_F(Groomer, CompactionBeforeTheCheckpointGroomsRetriesAndGivesUp)
{
    vkl_bdev* bdev = rig->bdev;
    const std::string name = vkl_bdev_name(bdev);
    ASSERT_EQ(rig_write(rig, 0, rig_pattern(0, 64, 512, 1)), 0);
    auto need = [&] { return runway() - 3 * per_eb; };
    uint64_t taken = 0;
    auto lower_free_to = [&](uint64_t free) {
        kvkl_spin_lock(&log->lock);
        taken = log->erased_packets - free;
        log->erased_packets.store(free, std::memory_order_release);
        kvkl_spin_unlock(&log->lock);
    };
    auto restore = [&] {
        kvkl_spin_lock(&log->lock);
        log->erased_packets.store(log->erased_packets + taken, std::memory_order_release);
        kvkl_spin_unlock(&log->lock);
        kvkl_state_set(&log->state, VKL_LOG_RUNNING, 0);
    };
    // Runs the compaction on its own thread, the virtual clock moving on
    // so that its waits for room time out; `during` runs once it waits.
    auto compact = [&](const DebugCapture& dbg, const std::function<void()>& during = {}) {
        std::atomic<int> rc{1};
        std::thread t = rig_driver_thread([&] { rc = vkl_log_compact(bdev); });
        if (during) {
            EXPECT_TRUE(sim_wait([&] { return dbg.contains("Compacting to free space for metadata"); }));
            during();
        }
        EXPECT_TRUE(rig_clock_until([&] { return rc.load() != 1; }, 60000000));
        t.join();
        return rc.load();
    };
    const std::string grooming = name +
                                 ": Compacted metadata does not fit into available free space. Grooming to "
                                 "free more.\n";
    const std::string giving_up = name +
                                  ": Metadata and log compaction has failed to produce enough room to save "
                                  "metadata. Giving up.\n";
    const std::string retry = name + ": Compacting log retry due to meta data change ...\n";

    // Grooming disabled.
    {
        DebugCapture dbg(dir);
        g->enabled = 0;
        lower_free_to(need() + 3 * per_eb - 1);
        EXPECT_EQ(compact(dbg), -ENOSPC);
        EXPECT_TRUE(dbg.contains(grooming)) << dbg.text();
        EXPECT_TRUE(dbg.contains(name + ": Compaction grooming: used: ")) << dbg.text();
        EXPECT_TRUE(dbg.contains(name + ": Not enough room to store metadata and groomer is disabled\n" + name +
                                 ": Rescan will be required on next attach\n"))
            << dbg.text();
        EXPECT_EQ(kvkl_state_get(&log->state), uint32_t(VKL_LOG_COMPACTING));
        g->enabled = 1;
        restore();
    }
    // Required beyond the capacity, on a format with the per-block index:
    // required = need + 3 EBs + valid, plus 8 bytes a sector of that.
    {
        DebugCapture dbg(dir);
        log->dev->index_mode = 1;
        lower_free_to(0);
        EXPECT_EQ(compact(dbg), -ENOSPC);
        uint64_t required = need() + 3 * per_eb + vkl_log_count_valid(log);
        required += (required * 8 + 511) / 512;
        const uint64_t capacity = vkl_log_capacity(log);
        log->dev->index_mode = 0;
        EXPECT_TRUE(dbg.contains(name + ": Not enough room to save metadata: required " + std::to_string(required) +
                                 ", available: " + std::to_string(capacity) + "\n"))
            << dbg.text();
        restore();
    }
    // The real engine and selector: with nothing to groom the engine waits.
    ASSERT_EQ(vkl_gc_start(log), 0);
    ASSERT_TRUE(
        rig_clock_until([&] { return kvkl_state_get(vkl_groom_engine_state(g->engine)) == VKL_GRM_WAITING; }, 1000));
    // Grooming finds nothing to free and the need stays: one round, then
    // it gives up, the groomer left paused.
    {
        DebugCapture dbg(dir);
        lower_free_to(need() + 3 * per_eb - 1);
        EXPECT_EQ(compact(dbg), -ENOSPC);
        EXPECT_TRUE(dbg.contains(name + ": Failed to reclaim enough space.\n")) << dbg.text();
        EXPECT_TRUE(dbg.contains(giving_up)) << dbg.text();
        EXPECT_FALSE(dbg.contains(retry)) << dbg.text();
        EXPECT_EQ(__atomic_load_n(&g->paused, __ATOMIC_ACQUIRE), 1u);
        restore();
    }
    // The metadata grows while the groomer works (single sectors apart,
    // which no compaction of the map can merge): another round, which
    // then gives up.
    {
        DebugCapture dbg(dir);
        lower_free_to(need() + 3 * per_eb - 1);
        const uint32_t blocks = vkl_mdcache_blocks(log);
        EXPECT_EQ(compact(dbg,
                          [&] {
                              for (uint64_t lba = 1024;
                                   vkl_mdcache_blocks(log) < blocks + 2 && lba + 1 < log->params.capacity; lba += 2)
                                  ASSERT_EQ(vkl_mdtree_add(bdev->mdtree, {lba, 1}, 16, nullptr, nullptr), 0);
                              ASSERT_GE(vkl_mdcache_blocks(log), blocks + 2);
                          }),
                  -ENOSPC);
        EXPECT_TRUE(dbg.contains(retry + name + ": Compaction grooming: used: ")) << dbg.text();
        EXPECT_TRUE(dbg.contains(giving_up)) << dbg.text();
        restore();
    }
    vkl_gc_halt(log);
}

// A plain log filled so far that, once its writers have used the room
// above the runway, every closed block still holds more than the
// selection's margin leaves (a quarter of a block on this small card): the
// overwrites spread over all blocks, as random ones do. The groomer still
// frees room, grooming the blocks that hold least, and the writers go on
// (before, they waited for room for good).
TEST_F(Groomer, WritersOfALogFullerThanTheSelectionMarginStillGetRoom)
{
    drop();
    bdev_rig_cfg c;
    c.pages = 8;
    c.capacity = 18000;
    make(c);
    const uint32_t ss = 512;
    const uint64_t n = 16500;
    for (uint64_t lba = 0; lba < n; lba += 250)
        ASSERT_EQ(rig_write(rig, lba, rig_pattern(lba, uint32_t(std::min<uint64_t>(250, n - lba)), ss, 1)), 0);
    ASSERT_EQ(vkl_gc_start(log), 0);
    // Sectors about a block apart, each once: one packet less in every block
    // in turn.
    std::atomic<bool> stop{false}, ended{false};
    std::atomic<uint64_t> written{0};
    const uint64_t want = 4000;
    uint64_t stride = per_eb - 1;
    while (std::gcd(stride, n) != 1) stride--;
    std::thread writer([&] {
        for (uint64_t k = 0; k < want && !stop; k++) {
            const uint64_t lba = k * stride % n;
            if (rig_write(rig, lba, rig_pattern(lba, 1, ss, 2)) != 0) break;
            written++;
        }
        ended = true;
    });
    // Waits write by write: each bounded wait is for the next write alone,
    // so a slow machine only takes longer, and a writer that waits for room
    // for good still ends the wait.
    for (uint64_t seen = written.load(); seen < want && !ended.load(); seen = written.load())
        if (!rig_clock_until([&] { return written.load() != seen || ended.load(); }, 1000)) break;
    const bool done = written.load() == want;
    EXPECT_TRUE(done) << "the writers wait for room after " << written.load() << " sectors, " << log->erased_packets
                      << " packets free";
    if (!done) {
        // Let the waiting write through (the log's agents stop) at its
        // next look, on the clock.
        stop = true;
        kvkl_state_set(&log->state, VKL_LOG_AGENTS_QUIESCING, 0);
        rig_clock_until([&] { return ended.load(); }, 1000);
    }
    writer.join();
    EXPECT_GT(log->groom_ebs_erased.load(std::memory_order_acquire), 0u);
    vkl_gc_halt(log);
}

}  // namespace
