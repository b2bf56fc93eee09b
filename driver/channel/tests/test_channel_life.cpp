// The channel's life on the simulated card: initialisation failing at each
// step undoes exactly what it built; stop after drain leaves the pools full;
// a failing channel completes every group once, queued, in flight or held;
// a failure before start is deferred; a stop waits for a held worker before
// it frees anything; a card added and removed many times keeps no memory of
// the pool.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "driver/board/board_chan.h"
#include "driver/board/board_mgmt.h"
#include "driver/channel/chan_hooks.h"
#include "driver/channel/channel.h"
#include "driver/channel/geometry.h"
#include "driver/channel/hw_setup.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/retire.h"
#include "driver/channel/tests/support/chan_layers_double.h"
#include "driver/tests/rig/append_chan.h"
#include "driver/tests/rig/sim_chan.h"
#include "os/kernel/tests/support/temp_root.h"
#include "driver/channel/worker.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_steps.h"
#include "os/kernel/clock.h"
#include "os/kernel/pool.h"
#include "sim/board/board.h"

namespace {

namespace kern = talvex::kern;

struct ChannelLife : ::testing::Test {
    void SetUp() override { chan_doubles_reset(); }
    void TearDown() override { kern::pool_set_fail_hook({}); }
};

using strings = std::vector<std::string>;

struct InitCase {
    const char* name;
    uint16_t core_code;  // the supply the card's system monitor reads (0: as made)
    const char* fail;  // double that fails ("" none)
    int contig_fail;  // n-th ring allocation refused (0 none)
    size_t kobj_fail_size;  // refuse a VKLK allocation of this size (0 none)
    const char* fail_channel;  // double that fails the channel
    int rc;
    uint32_t state;  // channel state afterwards (0: not looked at)
    bool monitors;  // board monitors set up (throttle, power, thermal, lifetime)
    strings log;  // every call into the doubled layers, in order
};

strings operator+(strings a, const strings& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
const strings to_dma = {"dma_start"};
const strings to_rr = to_dma + strings{"rr_init"};
const strings to_ioc = to_rr + strings{"ioc_init"};
const strings to_map = to_ioc + strings{"lebmap_init"};
const strings undo_all = {"lebmap_free", "ioc_free", "rr_free", "dma_stop"};

// Board management runs for real on the simulated board: its steps fail
// through the card (a supply out of its window) or a refused allocation.
TEST_F(ChannelLife, InitFailingAtEachStepUndoesExactlyWhatWasDone)
{
    const size_t ordered_ring = sizeof(pellix_request*) * 1024;
    const size_t throttle_window = sizeof(uint64_t) * 60;
    const size_t lifetime_ring = sizeof(uint64_t) * PELLIX_LIFETIME_RING;
    const uint16_t core_low = 20000;  // below the core supply's window
    const InitCase cases[] = {
        {"supplies", core_low, "", 0, 0, "", PELLIX_EHWFAIL, 0, false, {}},
        {"command ring", 0, "", 1, 0, "", -12, 0, false, {}},
        {"completion ring", 0, "", 2, 0, "", -12, 0, false, {}},
        {"dma engines", 0, "dma_start", 0, 0, "", -12, 0, false, to_dma},
        {"ordered ring", 0, "", 0, ordered_ring, "", -12, 0, false, to_dma + strings{"dma_stop"}},
        {"hardware set-up", 0, "", 0, sizeof(pellix_bank_reset_record), "", -12, 0, false,
         to_dma + strings{"dma_stop"}},
        {"eb info", 0, "", 0, sizeof(pellix_eb_info) * 32, "", -12, 0, false, to_dma + strings{"dma_stop"}},
        {"board record", 0, "", 0, sizeof(pellix_board), "", -12, 0, false, to_dma + strings{"dma_stop"}},
        {"throttle statistics", 0, "", 0, throttle_window, "", -12, 0, false, to_dma + strings{"dma_stop"}},
        {"lifetime extender", 0, "", 0, lifetime_ring, "", -12, 0, false, to_dma + strings{"dma_stop"}},
        {"read retry", 0, "rr_init", 0, 0, "", -12, 0, true, to_rr + strings{"dma_stop"}},
        {"buffer tables", 0, "ioc_init", 0, 0, "", -12, 0, true, to_ioc + strings{"rr_free", "dma_stop"}},
        {"leb map", 0, "lebmap_init", 0, 0, "", -12, PELLIX_CHAN_MINIMAL, true,
         to_map + strings{"ioc_free", "rr_free", "dma_stop"}},
        {"failed during start-up", 0, "", 0, 0, "lebmap_init", -5, PELLIX_CHAN_FAILED, true, to_map + undo_all},
        {"no failure", 0, "", 0, 0, "", 0, PELLIX_CHAN_RUNNING, true, to_map},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chan_doubles_reset();
        chan_doubles().fail = c.fail;
        chan_doubles().fail_channel_in = c.fail_channel;
        sim_chan_cfg cfg;
        cfg.init = false;
        sim_chan* sc = sim_chan_create(cfg);
        nand_dev* dev = sc->dev;
        if (c.core_code)
            static_cast<talvex::sim::board::BoardModule*>(sc->card->module(0, "board"))
                ->board()
                .set_reading(talvex::sim::board::Reading::core, c.core_code);
        // Object caches keep their freed objects: the channel's own tables and
        // rings are what must be back.
        uint64_t kobj_before = kern::pool_tag_stats(KVKL_TAG_KOBJ).blocks_out;
        uint64_t contig_before = kern::pool_tag_stats(KVKL_TAG_CONTIG).blocks_out;
        int contig_seen = 0;
        kern::pool_set_fail_hook([&](uint32_t tag, size_t size) {
            if (tag == KVKL_TAG_CONTIG && ++contig_seen == c.contig_fail) return true;
            return c.kobj_fail_size && tag == KVKL_TAG_KOBJ && size == c.kobj_fail_size;
        });
        int rc = pellix_channel_init(dev, sc->pipe);
        kern::pool_set_fail_hook({});
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(chan_doubles_log(), c.log);
        pellix_board* b = sc->pipe->board;
        // The PCI status counters' baseline is taken once the monitors are up.
        EXPECT_EQ(dev->pci_counter_history.time_us[0] != 0, c.monitors);
        if (c.monitors) {
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->thermal.maximum, 85u) << "thermal monitoring set up at the card's limit";
            EXPECT_NE(b->le.ring, nullptr) << "the lifetime extender's window";
            EXPECT_EQ(b->pm.configured, 1u);
        }
        if (c.state) {
            EXPECT_EQ(kvkl_state_get(&dev->chan_state), c.state);
        }
        if (c.state == PELLIX_CHAN_MINIMAL) {
            EXPECT_EQ(pellix_board_chan_view(dev).minimal_reasons & PELLIX_MINIMAL_NO_LEBMAP, PELLIX_MINIMAL_NO_LEBMAP);
        }
        if (c.rc == 0) {
            EXPECT_NE(pellix_board_chan_view(dev).old_media_ecc, nullptr)
                << "the old media's code is made at initialisation";
            sc->init_rc = 0;
            EXPECT_EQ(pellix_channel_stop(dev), 0);
            sc->stopped = true;
        } else {
            // Nothing built is left: no ring, no table, no pool.
            EXPECT_EQ(dev->hwcmd_ring, nullptr);
            EXPECT_EQ(dev->comp_ring, nullptr);
            EXPECT_EQ(dev->eb_info, nullptr);
            EXPECT_EQ(dev->inflight_ordered, nullptr);
            EXPECT_EQ(dev->init_marks & ~PELLIX_INIT_LOCKS, 0u);
        }
        EXPECT_EQ(pellix_board_chan_view(dev).old_media_ecc, nullptr);
        if (b) {
            EXPECT_EQ(b->thr.stats_ready, 0u) << "the throttle statistics go with the channel";
        }
        // The board record (and the lifetime window in it) belongs to the
        // controller and goes at its stop; then every object is back.
        pellix_board_release(sc->pipe);
        EXPECT_EQ(kern::pool_tag_stats(KVKL_TAG_CONTIG).blocks_out, contig_before);
        EXPECT_EQ(kern::pool_tag_stats(KVKL_TAG_KOBJ).blocks_out, kobj_before);
        sim_chan_release(sc);
    }
}

const char* g_fail_table = nullptr;
const char* g_fail_step = nullptr;
int fail_init_step(const char* table, const char* step)
{
    return std::strcmp(table, g_fail_table) == 0 && std::strcmp(step, g_fail_step) == 0 ? -EIO : 0;
}

// Each step of the initialisation, and of the hardware set-up within it,
// fails in turn: the error and the step's name come back, nothing built is
// left, and the same channel then initialises and stops.
TEST_F(ChannelLife, EachFailedInitStepIsUndoneAndNamed)
{
    const char* const init = "channel initialisation";
    const char* const setup = "channel set-up";
    const struct {
        const char* table;
        const char* step;
    } steps[] = {
        {init, "supplies"},
        {init, "locks"},
        {init, "rings"},
        {init, "DMA engines"},
        {init, "counters"},
        {init, "queues"},
        {init, "hardware set-up"},
        {init, "EB info"},
        {init, "request pools"},
        {init, "throttle statistics"},
        {init, "monitors"},
        {init, "read retry"},
        {init, "buffer tables"},
        {init, "software ECC"},
        {init, "LEB map"},
        {init, "running"},
        {setup, "reset state"},
        {setup, "power good"},
        {setup, "ECC engine"},
        {setup, "power-cut flush"},
        {setup, "fixed values"},
        {setup, "capabilities"},
        {setup, "before the probe"},
        {setup, "bank probe"},
        {setup, "probe result"},
        {setup, "canonical ID"},
        {setup, "pad check"},
        {setup, "pad layout"},
        {setup, "bank limit"},
        {setup, "part"},
        {setup, "addressing"},
        {setup, "ECC geometry"},
        {setup, "two-plane mode"},
        {setup, "bad pads"},
        {setup, "block range"},
        {setup, "equalization"},
        {setup, "limits"},
    };
    for (const auto& [table, step] : steps) {
        SCOPED_TRACE(std::string(table) + " step " + step);
        chan_doubles_reset();
        sim_chan_cfg cfg;
        cfg.init = false;
        sim_chan* sc = sim_chan_create(cfg);
        nand_dev* dev = sc->dev;
        kern::testing::DebugCapture dbg(sc->root);
        const uint64_t kobj_before = kern::pool_tag_stats(KVKL_TAG_KOBJ).blocks_out;
        const uint64_t contig_before = kern::pool_tag_stats(KVKL_TAG_CONTIG).blocks_out;
        g_fail_table = table;
        g_fail_step = step;
        kvkl_steps_fault = fail_init_step;
        EXPECT_EQ(pellix_channel_init(dev, sc->pipe), -EIO);
        kvkl_steps_fault = nullptr;
        const std::string name = pellix_dev_name(dev);
        EXPECT_EQ(dbg.count(name + ": " + table + " failed at step " + step + " (-5)\n"), 1u);
        if (table == setup) {
            EXPECT_EQ(dbg.count(name + ": " + init + " failed at step hardware set-up (-5)\n"), 1u);
        }
        EXPECT_FALSE(pellix_chan_flags(dev) & PELLIX_CF_BANK_PROBE);
        EXPECT_EQ(dev->ecc_dec, nullptr);
        EXPECT_EQ(dev->soft_ecc_corrections, nullptr);
        EXPECT_EQ(dev->hwcmd_ring, nullptr);
        EXPECT_EQ(dev->comp_ring, nullptr);
        EXPECT_EQ(dev->eb_info, nullptr);
        EXPECT_EQ(dev->inflight_ordered, nullptr);
        EXPECT_EQ(dev->init_marks & ~PELLIX_INIT_LOCKS, 0u);
        EXPECT_EQ(dev->flash_params_held, 0u);
        const strings log = chan_doubles_log();
        for (const auto& [made, undone] : {std::pair{"dma_start", "dma_stop"}, std::pair{"rr_init", "rr_free"},
                                           std::pair{"ioc_init", "ioc_free"}, std::pair{"lebmap_init", "lebmap_free"}})
            EXPECT_EQ(std::count(log.begin(), log.end(), made), std::count(log.begin(), log.end(), undone)) << made;
        ASSERT_EQ(pellix_channel_init(dev, sc->pipe), 0) << "initialises again";
        sc->init_rc = 0;
        EXPECT_EQ(pellix_channel_stop(dev), 0);
        sc->stopped = true;
        pellix_board_release(sc->pipe);
        EXPECT_EQ(kern::pool_tag_stats(KVKL_TAG_CONTIG).blocks_out, contig_before);
        EXPECT_EQ(kern::pool_tag_stats(KVKL_TAG_KOBJ).blocks_out, kobj_before);
        sim_chan_release(sc);
    }
}

TEST_F(ChannelLife, StopAfterDrainLeavesEveryPoolFull)
{
    sim_chan* sc = sim_chan_create();
    ASSERT_EQ(sc->init_rc, 0);
    nand_dev* dev = sc->dev;
    const uint32_t all = dev->max_requests;
    EXPECT_EQ(sim_free_requests(dev), all);
    for (uint32_t i = 0; i < 40; i++) {
        pellix_request* r = sim_request(dev, i % 3 ? PELLIX_REQ_ERASE : PELLIX_REQ_NOOP, 2 + i % 20, i);
        ASSERT_TRUE(r);
        if (i % 4 == 0) {
            sim_member(dev, r, r->type, 2 + (i + 1) % 20);
            sim_member(dev, r, r->type, 2 + (i + 2) % 20);
        }
        EXPECT_EQ(varkel_make_request(r), 0);
    }
    pellix_channel_quiesce(dev, false);
    EXPECT_EQ(pellix_inflight_count(dev), 0u) << "the drain waited for the card";
    ASSERT_TRUE(sim_dones().wait_for(40));
    EXPECT_TRUE(sim_wait([&] { return sim_free_requests(dev) == all && sim_free_ioctx(dev) == all; }));
    for (auto& d : sim_dones().done) EXPECT_EQ(d.status, 0);
    sim_chan_detach_irq(sc);
    EXPECT_TRUE(pellix_chan_flags(dev) & PELLIX_CF_SMP_WORKER) << "the card's monitor runs with the channel";
    EXPECT_EQ(pellix_channel_stop(dev), 0);
    sc->stopped = true;
    EXPECT_EQ(dev->comp_ring, nullptr);
    EXPECT_FALSE(pellix_chan_flags(dev) & PELLIX_CF_SMP_WORKER) << "and ends with its stop";
    sim_chan_release(sc);
}

// A card removed and added again, over and over (the power-cut sweeps make
// one per life), gives back every pool block it held, the packetizer
// tables the append channel makes for its log layout included: after each
// removal the pool holds, tag by tag, what it held after the first. Pool
// blocks stay in the DMA map while allocated, so the sanitizer's leak check
// never sees one left behind. The doubles' log of calls is a card's too.
TEST_F(ChannelLife, ACardAddedAndRemovedManyTimesKeepsNoPoolBlock)
{
    using held = std::map<std::string, std::pair<uint64_t, uint64_t>>;  // tag: blocks, bytes
    auto pool_held = [] {
        held h;
        for (const kern::PoolTagStats& t : kern::pool_all_stats())
            if (t.blocks_out) h[kern::pool_tag_text(t.tag)] = {t.blocks_out, t.bytes_out};
        return h;
    };
    held first;
    size_t calls = 0;
    for (int card = 0; card < 8; card++) {
        append_chan_destroy(append_chan_create(16, 1));
        if (card == 0) {
            first = pool_held();
            calls = chan_doubles_log().size();
        } else {
            ASSERT_EQ(pool_held(), first) << "after card " << card;
            ASSERT_EQ(chan_doubles_log().size(), calls) << "after card " << card;
        }
    }
}

TEST_F(ChannelLife, FailingChannelCompletesEveryGroupOnceQueuedInFlightOrHeld)
{
    sim_chan* sc = sim_chan_create();
    ASSERT_EQ(sc->init_rc, 0);
    nand_dev* dev = sc->dev;
    const uint32_t all = dev->max_requests;
    uint32_t tag = 0;
    auto group = [&](uint32_t members) {
        pellix_request* r = sim_request(dev, PELLIX_REQ_ERASE, 3 + tag % 10, tag);
        tag++;
        for (uint32_t m = 1; m < members; m++) sim_member(dev, r, PELLIX_REQ_ERASE, 3 + (tag + m) % 10);
        return r;
    };
    // In flight: the card keeps the completions.
    sc->card->hold_completions(0, true);
    for (int i = 0; i < 3; i++) EXPECT_EQ(varkel_make_request(group(i == 0 ? 3 : 1)), 0);
    ASSERT_TRUE(sim_wait([&] { return pellix_inflight_count(dev) == 5; }));
    // Held: the hold queue keeps them.
    dev->hold_count.store(1);
    for (int i = 0; i < 2; i++) EXPECT_EQ(varkel_make_request_tracked(group(2)), 0);
    EXPECT_EQ(dev->hold_q.count, 4u);
    // Queued: nobody can issue while the issue lock is taken.
    kvkl_spin_lock(&dev->issue_lock);
    std::thread submitter([&] {
        for (int i = 0; i < 10; i++) varkel_make_request(group(i % 2 ? 2 : 1));
        pellix_fail_channel(dev);
    });
    submitter.join();
    EXPECT_EQ(dev->queued.load(), 15u);
    kvkl_spin_unlock(&dev->issue_lock);

    const size_t groups = 3 + 2 + 10;
    ASSERT_TRUE(sim_dones().wait_for(groups));
    ASSERT_TRUE(sim_worker_passes(dev, 3));
    EXPECT_EQ(sim_dones().size(), groups) << "every group exactly once";
    std::vector<int> seen(groups, 0);
    for (auto& d : sim_dones().done) {
        ASSERT_LT(d.tag, groups);
        seen[d.tag]++;
        EXPECT_EQ(d.status, -5);
    }
    EXPECT_EQ(seen, std::vector<int>(groups, 1));
    EXPECT_EQ(pellix_inflight_count(dev), 0u);
    EXPECT_EQ(dev->hold_q.count, 0u);
    EXPECT_EQ(dev->queued.load(), 0u);
    EXPECT_TRUE(sim_wait([&] { return sim_free_requests(dev) == all; }));
    // New requests are refused while the channel is failed.
    EXPECT_EQ(pellix_request_get(dev, 0), nullptr);
    sc->card->hold_completions(0, false);
    sim_chan_destroy(sc);
}

// A request failed with its channel completes with the error it already
// met, if any; -5 otherwise.
TEST_F(ChannelLife, AFailedRequestKeepsTheErrorItAlreadyMet)
{
    sim_chan* sc = sim_chan_create();
    ASSERT_EQ(sc->init_rc, 0);
    nand_dev* dev = sc->dev;
    const int32_t met[] = {0, -74, -28};
    for (uint32_t i = 0; i < 3; i++) {
        pellix_request* r = sim_request(dev, PELLIX_REQ_NOOP, 0, i);
        ASSERT_TRUE(r);
        r->status = met[i];
        pellix_fail_request(dev, r);
    }
    pellix_chan_flags_set(dev, PELLIX_CF_NEEDS_COMPLETION);
    pellix_worker_wake(dev);
    ASSERT_TRUE(sim_dones().wait_for(3));
    std::vector<int32_t> status(3, 1);
    for (auto& d : sim_dones().done) status[d.tag] = d.status;
    EXPECT_EQ(status, (std::vector<int32_t>{-5, -74, -28}));
    sim_chan_destroy(sc);
}

TEST_F(ChannelLife, FailureBeforeStartIsDeferredAndFailsTheStart)
{
    sim_chan_cfg cfg;
    cfg.start = false;
    sim_chan* sc = sim_chan_create(cfg);
    ASSERT_EQ(sc->init_rc, 0);
    nand_dev* dev = sc->dev;
    talvex::kern::testing::DebugCapture dbg(sc->root);
    pellix_fail_channel_dump(dev, true);
    EXPECT_FALSE(pellix_channel_failed(dev)) << "queued, not done";
    EXPECT_EQ(pellix_channel_start(dev), PELLIX_ESTARTFAIL);
    EXPECT_TRUE(pellix_channel_failed(dev));
    EXPECT_EQ(dbg.count("== software status"), 1u) << "the queued failure asked for diagnostics";
    // Failing a failed channel does nothing more.
    pellix_fail_channel_dump(dev, true);
    EXPECT_EQ(dbg.count("== software status"), 1u);
    sim_chan_destroy(sc);
}

TEST_F(ChannelLife, ResetBringsAFailedChannelBack)
{
    sim_chan* sc = sim_chan_create();
    ASSERT_EQ(sc->init_rc, 0);
    nand_dev* dev = sc->dev;
    pellix_fail_channel(dev);
    ASSERT_TRUE(pellix_channel_failed(dev));
    EXPECT_EQ(pellix_channel_reset(dev), 0);
    EXPECT_EQ(kvkl_state_get(&dev->chan_state), uint32_t(PELLIX_CHAN_RUNNING));
    pellix_request* r = sim_request(dev, PELLIX_REQ_ERASE, 9, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(varkel_make_request(r), 0);
    ASSERT_TRUE(sim_dones().wait_for(1));
    EXPECT_EQ(sim_dones().done[0].status, 0);
    sim_chan_destroy(sc);
}

// Holds the worker inside its pass (the groomer's deferred poll) until let go.
struct WorkerHold {
    std::mutex lock;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
};
WorkerHold* held_worker;

void hold_in_poll(nand_dev*)
{
    std::unique_lock<std::mutex> l(held_worker->lock);
    held_worker->entered = true;
    held_worker->cv.notify_all();
    held_worker->cv.wait(l, [] { return held_worker->released; });
}

// Everything the stop frees, and the record the removal frees after it, is
// the worker's until it has left: the stop waits for it however long it is
// held, saying once, after 30 s, which thread it waits for.
TEST_F(ChannelLife, StopWaitsForAHeldWorkerHoweverLong)
{
    sim_chan* sc = sim_chan_create();
    ASSERT_EQ(sc->init_rc, 0);
    nand_dev* dev = sc->dev;
    talvex::kern::testing::DebugCapture dbg(sc->root);
    ASSERT_TRUE(sim_worker_passes(dev, 1));
    WorkerHold hold;
    held_worker = &hold;
    const pellix_groomer_hooks holding = {hold_in_poll};
    pellix_groomer_hooks_install(&holding);
    pellix_chan_flags_set(dev, PELLIX_CF_SCAN_FLAGGED);
    pellix_worker_wake(dev);
    {
        std::unique_lock<std::mutex> l(hold.lock);
        // Real-time bound against a hang only.
        ASSERT_TRUE(hold.cv.wait_for(l, std::chrono::seconds(300), [&] { return hold.entered; }));
    }
    // The stop frees the rings: the interrupt path no longer drains them.
    sim_chan_detach_irq(sc);
    kern::clock_set_virtual(true);
    const uint64_t t0 = kern::clock_now_us();
    std::atomic<bool> stopped{false}, done{false};
    int rc = 1;
    std::thread stopper([&] {
        rc = pellix_channel_stop(dev);
        stopped = true;
    });
    // Card time moves while some thread sleeps on it; once the stop has
    // ended nothing may sleep, and the pump must not wait for a sleeper.
    std::thread clock([&] {
        while (!done) {
            if (kern::clock_timed_waiters())
                kern::clock_advance_us(100000);
            else
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const char* warning = "kcd0: Timed out waiting for WORKER1 to exit; still waiting for thread kcd0-worker";
    // Real-time bounds here guard against a hang only: card time runs free.
    EXPECT_TRUE(sim_wait([&] { return stopped || dbg.contains(warning); }, 300));
    EXPECT_TRUE(sim_wait([&] { return stopped || kern::clock_now_us() >= t0 + 45000000; }, 300));
    EXPECT_FALSE(stopped) << "the stop returned while the worker still ran";
    EXPECT_EQ(dbg.count(warning), 1u);
    EXPECT_NE(dev->comp_ring, nullptr) << "freed under the worker";
    {
        std::lock_guard<std::mutex> l(hold.lock);
        hold.released = true;
    }
    hold.cv.notify_all();
    EXPECT_TRUE(sim_wait([&] { return stopped.load(); }, 300));
    done = true;
    clock.join();
    stopper.join();
    kern::clock_set_virtual(false);
    pellix_groomer_hooks_install(nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(pellix_chan_flags(dev) & PELLIX_CF_WORKER_EXITED);
    EXPECT_FALSE(pellix_chan_flags(dev) & PELLIX_CF_SMP_WORKER) << "the card's monitor stopped with the channel";
    EXPECT_EQ(dev->comp_ring, nullptr);
    sc->stopped = true;
    sim_chan_release(sc);
}

}  // namespace
