// The channel worker and the completion ring against the simulated card:
// requests through the command ring, the card and the completion ring;
// retirement in issue order whatever order the records come in; the
// comparisons of serials and tags across their wrap; the watchdog and the
// lost-bus check on the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "driver/board/board_mgmt.h"
#include "driver/channel/channel.h"
#include "driver/channel/geometry.h"
#include "driver/channel/hwcmd.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/retire.h"
#include "driver/channel/tests/support/chan_layers_double.h"
#include "driver/tests/rig/chan_fixture.h"
#include "driver/tests/rig/sim_chan.h"
#include "os/kernel/tests/support/temp_root.h"
#include "driver/channel/worker.h"
#include "driver/platform/services/kvkl_thread.h"
#include "os/kernel/clock.h"
#include "sim/board/board.h"

namespace {

namespace kern = talvex::kern;

struct WorkerTest : ::testing::Test {
    void SetUp() override { chan_doubles_reset(); }
};

TEST_F(WorkerTest, EraseBarrierAndNoopRunThroughRingCardAndCompletionRing)
{
    sim_chan* sc = sim_chan_create();
    ASSERT_EQ(sc->init_rc, 0);
    ASSERT_EQ(sc->start_rc, 0);
    nand_dev* dev = sc->dev;
    uint32_t free_before = sim_free_requests(dev);
    // Set-up's bank resets were the banks' first commands.
    const uint32_t tag0 = dev->command_completion_tag[0], tag1 = dev->command_completion_tag[1];

    pellix_request* erase = sim_request(dev, PELLIX_REQ_ERASE, 5, 1);
    pellix_request* barrier = sim_request(dev, PELLIX_REQ_BARRIER, 0, 2);
    pellix_request* noop = sim_request(dev, PELLIX_REQ_NOOP, 0, 3);
    ASSERT_TRUE(erase && barrier && noop);
    EXPECT_EQ(varkel_make_request(erase), 0);
    EXPECT_EQ(varkel_make_request(barrier), 0);
    EXPECT_EQ(varkel_make_request(noop), 0);

    ASSERT_TRUE(sim_dones().wait_for(3));
    EXPECT_EQ(sim_dones().tags(), (std::vector<uint32_t>{1, 2, 3}));
    for (auto& d : sim_dones().done) EXPECT_EQ(d.status, 0);
    // The erase went to the card on both banks and each bank reported it.
    auto rs = sc->card->ring_state(0);
    EXPECT_GT(rs.cmd_entries_replayed, 0u);
    EXPECT_EQ(rs.cmd_entries_pending, 0u);
    EXPECT_EQ(dev->command_completion_tag[0].load(), tag0 + 1);
    EXPECT_EQ(dev->command_completion_tag[1].load(), tag1 + 1);
    // Statistics and release follow the callback.
    EXPECT_TRUE(sim_wait([&] { return sim_free_requests(dev) == free_before; }));
    EXPECT_EQ(dev->type_stats[PELLIX_REQ_ERASE].completed, 1u);
    EXPECT_EQ(dev->type_stats[PELLIX_REQ_BARRIER].completed, 1u);
    EXPECT_EQ(dev->type_stats[PELLIX_REQ_NOOP].completed, 1u);
    EXPECT_EQ(dev->erases, 1u);
    EXPECT_EQ(pellix_eb_info_get(dev, 5)->erase_count, 1u);
    EXPECT_TRUE(sc->card->faults().empty());
    sim_chan_destroy(sc);
}

TEST_F(WorkerTest, ADrainAskedForWhileOneRunsIsLeftToItAndTheWorkerSleepsMeanwhile)
{
    sim_chan* sc = sim_chan_create();
    ASSERT_EQ(sc->init_rc, 0);
    ASSERT_EQ(sc->start_rc, 0);
    nand_dev* dev = sc->dev;
    // The interrupt path holds the drain guard.
    ASSERT_TRUE(sim_take_drain_guard(dev));
    pellix_request* erase = sim_request(dev, PELLIX_REQ_ERASE, 5, 1);
    ASSERT_TRUE(erase);
    EXPECT_EQ(varkel_make_request(erase), 0);
    ASSERT_TRUE(sim_wait([&] {
        const uint32_t at = dev->comp_index.load();
        return std::atomic_ref<uint32_t>(dev->comp_ring[at & PELLIX_COMP_MASK]).load() != PELLIX_COMP_EMPTY;
    }));

    // Its records wait in the ring, interrupts disarmed as a drain leaves
    // them while writes are in flight. The worker leaves the records to the
    // running drain, re-arms and sleeps instead of polling the ring until
    // that drain ends.
    pellix_chan_flags_clear(dev, PELLIX_CF_INTR_ARMED);
    pellix_worker_wake(dev);
    EXPECT_TRUE(sim_wait([&] {
        const uint32_t f = pellix_chan_flags(dev);
        return (f & PELLIX_CF_INTR_ARMED) && !(f & PELLIX_CF_WORKER_AWAKE);
    }));
    EXPECT_EQ(sim_dones().size(), 0u);

    // Asked for meanwhile, the running drain drains once more before it
    // gives the guard back; that drain finds the erase's records.
    EXPECT_TRUE(sim_give_drain_guard(dev));
    pellix_process_interrupts(dev);
    ASSERT_TRUE(sim_dones().wait_for(1));
    EXPECT_EQ(sim_dones().done[0].status, 0);
    sim_chan_destroy(sc);
}

TEST_F(WorkerTest, ShuffledCompletionRecordsStillRetireInIssueOrder)
{
    sim_chan* sc = sim_chan_create();
    ASSERT_EQ(sc->init_rc, 0);
    nand_dev* dev = sc->dev;
    const uint32_t base = dev->bank_tag[0];  // set-up's bank resets came first
    ASSERT_EQ(dev->bank_tag[1], base);
    // The card's own bank completions are dropped; the test posts them.
    sc->card->drop_records(0, 0x20, 2);
    sc->card->drop_records(0, 0x21, 2);

    // A erase, B no-op, C erase, D barrier: B and D need nothing from the card.
    int32_t types[] = {PELLIX_REQ_ERASE, PELLIX_REQ_NOOP, PELLIX_REQ_ERASE, PELLIX_REQ_BARRIER};
    for (uint32_t i = 0; i < 4; i++) {
        pellix_request* r = sim_request(dev, types[i], 4 + i, i + 1);
        ASSERT_TRUE(r);
        EXPECT_EQ(varkel_make_request(r), 0);
    }
    ASSERT_TRUE(sim_wait([&] { return pellix_inflight_count(dev) == 4; }));
    ASSERT_TRUE(sim_worker_passes(dev, 2));
    EXPECT_EQ(sim_dones().size(), 0u) << "B and D are finished but wait behind A";

    // Bank 1 reports A's command: A still waits for bank 0.
    sc->card->inject_record(0, 0x21 | (base + 1) << 8);
    ASSERT_TRUE(sim_wait([&] { return dev->command_completion_tag[1].load() == base + 1; }));
    ASSERT_TRUE(sim_worker_passes(dev, 2));
    EXPECT_EQ(sim_dones().size(), 0u);

    // Bank 0 reports C's command (and so A's): A and B retire, C waits for bank 1.
    sc->card->inject_record(0, 0x20 | (base + 2) << 8);
    ASSERT_TRUE(sim_dones().wait_for(2));
    ASSERT_TRUE(sim_worker_passes(dev, 2));
    EXPECT_EQ(sim_dones().tags(), (std::vector<uint32_t>{1, 2}));

    sc->card->inject_record(0, 0x21 | (base + 2) << 8);
    ASSERT_TRUE(sim_dones().wait_for(4));
    EXPECT_EQ(sim_dones().tags(), (std::vector<uint32_t>{1, 2, 3, 4}));
    sim_chan_destroy(sc);
}

// ---- comparisons across the wrap ---------------------------------------------------

struct WrapCase {
    unsigned bits;
    uint32_t a, b;
    int sign;  // of a - b modulo 2^bits
};

TEST(SerialCompare, SignOfTheDifferenceHoldsAcrossEachWidthsWrap)
{
    const WrapCase cases[] = {
        {24, 0x000001, 0xFFFFFF, +1},
        {24, 0xFFFFFF, 0x000001, -1},
        {24, 0x000000, 0xFFFFFF, +1},
        {24, 0x7FFFFF, 0x000000, +1},
        {24, 0x800000, 0x000000, -1},
        {24, 5, 5, 0},
        {23, 0x000000, 0x7FFFFF, +1},
        {23, 0x7FFFFF, 0x000000, -1},
        {23, 0x3FFFFF, 0x000000, +1},
        {23, 0x400000, 0x000000, -1},
        {16, 0x0000, 0xFFFF, +1},
        {16, 0xFFFF, 0x0001, -1},
        {16, 0x7FFF, 0x0000, +1},
        {16, 0x8000, 0x0000, -1},
        // Bits above the width are not part of the serial.
        {24, 0x01000001, 0x00FFFFFF, +1},
        {16, 0x12340001, 0xABCDFFFF, +1},
    };
    for (const auto& c : cases) {
        int32_t d = pellix_serial_diff(c.a, c.b, c.bits);
        EXPECT_EQ((d > 0) - (d < 0), c.sign) << std::hex << c.a << " - " << c.b << " /" << std::dec << c.bits;
    }
}

// A bare channel record holding hand-made in-flight requests.
struct WrapChan {
    nand_dev dev{};
    pellix_request* ordered[8] = {};
    pellix_request reqs[4]{};
    WrapChan()
    {
        dev.max_requests = 8;
        dev.inflight_ordered = ordered;
        dev.banks = 2;
        for (auto& r : reqs) {
            r.flags = PELLIX_RF_ISSUED;
            kvkl_list_init(&r.wq.link);
        }
    }
};

TEST(SerialCompare, OrderedRetirementAndTagLookupAcrossTheTagWrap)
{
    struct Case {
        uint32_t completed;
        bool retired;
    };
    // Bank 0 commands 0xFFFFFF, 0, 1 belong to the request (begin 0xFFFFFE, end 1).
    const Case cases[] = {{0xFFFFFE, false}, {0xFFFFFF, false}, {0x000000, false}, {0x000001, true}, {0x000040, true}};
    for (const auto& c : cases) {
        WrapChan w;
        pellix_request& r = w.reqs[0];
        r.tag_begin[0] = 0xFFFFFE;
        r.tag_end[0] = 0x000001;
        w.ordered[0] = &r;
        w.dev.ordered_head = 1;
        w.dev.command_completion_tag[0] = c.completed;
        kvkl_list_entry list;
        kvkl_list_init(&list);
        EXPECT_EQ(pellix_retire_ordered(&w.dev, &list), c.retired ? 1u : 0u) << std::hex << c.completed;
    }
    WrapChan w;
    pellix_request& r = w.reqs[0];
    r.tag_begin[1] = 0xFFFFFE;
    r.tag_end[1] = 0x000001;
    w.ordered[0] = &r;
    w.dev.ordered_head = 1;
    // tag_begin < tag <= tag_end
    EXPECT_EQ(pellix_find_by_bank_tag(&w.dev, 1, 0xFFFFFE), nullptr);
    EXPECT_EQ(pellix_find_by_bank_tag(&w.dev, 1, 0xFFFFFF), &r);
    EXPECT_EQ(pellix_find_by_bank_tag(&w.dev, 1, 0x000000), &r);
    EXPECT_EQ(pellix_find_by_bank_tag(&w.dev, 1, 0x000001), &r);
    EXPECT_EQ(pellix_find_by_bank_tag(&w.dev, 1, 0x000002), nullptr);
    EXPECT_EQ(pellix_find_by_bank_tag(&w.dev, 0, 0x000000), nullptr) << "other bank";
}

TEST(SerialCompare, PacketizerSerialWrapsAtTwentyThreeBits)
{
    struct Case {
        uint32_t done;
        bool retired;
    };
    const Case cases[] = {{0x7FFFFF, false}, {0x000000, false}, {0x000001, true}, {0x000100, true}};
    for (const auto& c : cases) {
        WrapChan w;
        pellix_request& a = w.reqs[0];
        a.pkt_begin = 0x7FFFFE;
        a.pkt_end = 0x000001;
        w.ordered[0] = &a;
        w.dev.ordered_head = 1;
        w.dev.pkt_done = c.done;
        kvkl_list_entry list;
        kvkl_list_init(&list);
        EXPECT_EQ(pellix_retire_ordered(&w.dev, &list), c.retired ? 1u : 0u) << std::hex << c.done;
    }
}

TEST(SerialCompare, ReadLookupsWrapAtTheirWidths)
{
    WrapChan w;
    pellix_request& r = w.reqs[0];
    r.chunk_begin = 0xFFFFFE;
    r.chunk_end = 0x000001;
    r.depkt_begin = 0xFFFE;
    r.depkt_end = 0x0001;
    r.rber_begin = 0xFFFFFF;
    r.rber_end = 0x000000;
    w.dev.inflight_reads[5] = &r;
    w.dev.read_tail = 5;
    w.dev.read_head = 6;
    EXPECT_EQ(pellix_find_by_chunk(&w.dev, 0xFFFFFF), &r);
    EXPECT_EQ(pellix_find_by_chunk(&w.dev, 0x000000), &r);
    EXPECT_EQ(pellix_find_by_chunk(&w.dev, 0x000001), nullptr);
    EXPECT_EQ(pellix_find_by_depkt(&w.dev, 0xFFFF), &r);
    EXPECT_EQ(pellix_find_by_depkt(&w.dev, 0x0000), &r);
    EXPECT_EQ(pellix_find_by_depkt(&w.dev, 0x0001), nullptr);
    EXPECT_EQ(pellix_find_by_depkt(&w.dev, 0x10000), &r) << "16 bits only";
    EXPECT_EQ(pellix_find_by_rber(&w.dev, 0xFFFFFF), &r);
    EXPECT_EQ(pellix_find_by_rber(&w.dev, 0x000000), nullptr);
    // Only issued requests are found.
    r.flags = 0;
    EXPECT_EQ(pellix_find_by_chunk(&w.dev, 0xFFFFFF), nullptr);
}

// ---- virtual clock: watchdog and lost bus ----------------------------------------

struct VirtualClock : ::testing::Test {
    void SetUp() override { chan_doubles_reset(); }
    void TearDown() override { kern::clock_set_virtual(false); }

    // Hardware set-up waits for the card in real time; the worker's own
    // waits run on the virtual clock from then on.
    static sim_chan* create()
    {
        sim_chan* sc = sim_chan_create();
        kern::clock_set_virtual(true);
        return sc;
    }
    // Stopping waits for a drain the interrupt path may still run, on a
    // clock that moves.
    static void destroy(sim_chan* sc)
    {
        kern::clock_set_virtual(false);
        sim_chan_destroy(sc);
    }

    // The first pass, then one completion on the virtual clock: the worker's
    // progress and last-completion times are then virtual times, not what
    // the real-time set-up left (how long that took must not move the
    // watchdog's schedule).
    static bool first_pass(nand_dev* dev)
    {
        if (!sim_wait([&] { return dev->worker_passes.load() > 0; })) return false;
        sim_dones().done.clear();
        pellix_request* r = sim_request(dev, PELLIX_REQ_NOOP, 0, 0xfff);
        if (!r || varkel_make_request(r) != 0 || !sim_dones().wait_for(1)) return false;
        sim_dones().done.clear();
        // The worker notes its progress after the completion it ran.
        return sim_wait([&] { return dev->progress_time.load() == kvkl_time_us(); });
    }

    // Asleep with nothing due at the current time.
    static bool idle(nand_dev* dev)
    {
        return !(pellix_chan_flags(dev) & PELLIX_CF_WORKER_AWAKE) && !pellix_worker_should_run(dev);
    }

    // Moves the clock on by one second and waits until the worker has done
    // what the new time asks of it. The advance may fall between the
    // worker's decision to sleep and the start of its timed wait, which then
    // runs from the new time and would not end before the next advance: the
    // wake reaches it whenever something is due, and what is waited for is
    // the state (asleep, nothing due), not a pass.
    static bool tick(nand_dev* dev)
    {
        kern::clock_advance_us(1000000);
        pellix_worker_wake_now(dev);
        return sim_wait([&] { return idle(dev); });
    }
};

TEST_F(VirtualClock, WatchdogFailsAChannelWhoseCommandTheCardWithholds)
{
    sim_chan* sc = create();
    ASSERT_EQ(sc->init_rc, 0);
    nand_dev* dev = sc->dev;
    talvex::kern::testing::DebugCapture dbg(sc->root);
    ASSERT_TRUE(first_pass(dev));
    sc->card->hold_completions(0, true);
    pellix_request* erase = sim_request(dev, PELLIX_REQ_ERASE, 3, 7);
    ASSERT_TRUE(erase);
    uint64_t issued = kern::clock_now_us();
    EXPECT_EQ(varkel_make_request(erase), 0);

    // Nothing completes; the watchdog looks every ten seconds and finds the
    // erase stuck once it is 50 s old with no completion for 50 s.
    uint64_t failed_at = 0;
    for (int s = 0; s < 70 && !failed_at; s++) {
        ASSERT_TRUE(tick(dev)) << "second " << s;
        if (pellix_channel_failed(dev)) failed_at = kern::clock_now_us() - issued;
    }
    ASSERT_NE(failed_at, 0u);
    EXPECT_GE(failed_at, 50000000u);
    EXPECT_LE(failed_at, 52000000u);
    EXPECT_GE(dbg.count("== software status"), 1u) << "failed with diagnostics";
    // The stuck erase completes once, failed (a failed channel completes
    // on the passes that follow).
    for (int s = 0; s < 10 && sim_dones().size() == 0; s++) ASSERT_TRUE(tick(dev));
    ASSERT_EQ(sim_dones().size(), 1u);
    EXPECT_EQ(sim_dones().done[0].status, -5);
    EXPECT_EQ(sim_dones().done[0].tag, 7u);
    sc->card->hold_completions(0, false);
    destroy(sc);
}

// A record whose trailer has not arrived is polled for with a busy stall:
// on a clock that stands still the worker must not sleep on it (it would
// stay awake until someone moves the clock), the poll count ends the wait
// and the channel fails.
TEST_F(VirtualClock, ARecordWhoseTrailerNeverComesEndsOnThePollCount)
{
    sim_chan* sc = create();
    ASSERT_EQ(sc->init_rc, 0);
    nand_dev* dev = sc->dev;
    ASSERT_TRUE(first_pass(dev));
    const uint32_t header[] = {0x30};  // a bit-flip count record, without payload or trailer
    sc->card->inject_words(0, header);
    EXPECT_TRUE(sim_wait([&] { return pellix_channel_failed(dev); }));
    EXPECT_TRUE(sim_wait([&] { return !(pellix_chan_flags(dev) & PELLIX_CF_WORKER_AWAKE); }));
    destroy(sc);
}

TEST_F(VirtualClock, LostBusFailsTheChannel)
{
    sim_chan* sc = create();
    ASSERT_EQ(sc->init_rc, 0);
    nand_dev* dev = sc->dev;
    ASSERT_TRUE(first_pass(dev));
    sc->card->set_bus_lost(true);
    for (int s = 0; s < 15 && !pellix_channel_failed(dev); s++) ASSERT_TRUE(tick(dev));
    EXPECT_TRUE(pellix_channel_failed(dev));
    // The card's monitor re-arms the check when a sensor reads all ones and
    // the check turns itself off again.
    EXPECT_TRUE(sim_wait([&] { return dev->lost_bus_check.load(std::memory_order_relaxed) == 0; }))
        << "the check turns itself off";
    // A failed channel gives no requests.
    EXPECT_EQ(pellix_request_get(dev, 0), nullptr);
    sc->card->set_bus_lost(false);
    destroy(sc);
}

// On a clock that stands still the worker's timed wait never makes up for a
// wake-up nobody gave: each request below completes only if the thread that
// left it to the worker woke the worker.
TEST_F(VirtualClock, TheWorkerIsWokenForWhatASubmitterLeavesIt)
{
    sim_chan* sc = create();
    ASSERT_EQ(sc->init_rc, 0);
    nand_dev* dev = sc->dev;
    ASSERT_TRUE(first_pass(dev));

    // Issued by the submitter's own pass, without hardware work: the worker
    // completes it.
    ASSERT_TRUE(sim_wait([&] { return idle(dev); }));
    pellix_request* noop = sim_request(dev, PELLIX_REQ_NOOP, 0, 1);
    ASSERT_TRUE(noop);
    EXPECT_EQ(varkel_make_request(noop), 0);
    ASSERT_TRUE(sim_dones().wait_for(1));

    // Another holder of the issue lock (the log, the groomer): the
    // submitters' passes find it taken and leave their requests queued, the
    // second behind the first.
    ASSERT_TRUE(sim_wait([&] { return idle(dev); }));
    std::atomic<int> phase{0};
    std::thread holder([&] {
        kvkl_spin_lock(&dev->issue_lock);
        phase = 1;
        while (phase.load() != 2) std::this_thread::yield();
        kvkl_spin_unlock(&dev->issue_lock);
    });
    ASSERT_TRUE(sim_wait([&] { return phase.load() == 1; }));
    pellix_request* erase = sim_request(dev, PELLIX_REQ_ERASE, 5, 2);
    pellix_request* noop2 = sim_request(dev, PELLIX_REQ_NOOP, 0, 3);
    bool made = erase && noop2;
    if (made) {
        EXPECT_EQ(varkel_make_request(erase), 0);
        EXPECT_EQ(varkel_make_request(noop2), 0);
    }
    phase = 2;
    holder.join();
    ASSERT_TRUE(made);
    ASSERT_TRUE(sim_dones().wait_for(3));
    EXPECT_EQ(sim_dones().tags(), (std::vector<uint32_t>{1, 2, 3}));
    for (auto& d : sim_dones().done) EXPECT_EQ(d.status, 0);
    destroy(sc);
}

// A submission checked while the channel still ran, queued once the worker
// has failed everything queued and gone to sleep (the channel failed
// between the two): on a clock that stands still nothing but the
// submitter's own pass brings the worker back to fail it.
TEST_F(VirtualClock, ARequestQueuedAfterTheWorkerFailedTheQueuesIsFailedToo)
{
    sim_chan* sc = create();
    ASSERT_EQ(sc->init_rc, 0);
    nand_dev* dev = sc->dev;
    ASSERT_TRUE(first_pass(dev));
    ASSERT_TRUE(sim_wait([&] { return idle(dev); }));

    auto rules = test_validate_hook[PELLIX_REQ_NOOP];
    bool settled = false;
    test_validate_hook[PELLIX_REQ_NOOP] = [&](nand_dev* d, pellix_request* r) {
        pellix_fail_channel(d);
        settled = sim_wait([&] { return d->last_state.load() == PELLIX_CHAN_FAILED && idle(d); });
        return rules ? rules(d, r) : 0;
    };
    pellix_request* noop = sim_request(dev, PELLIX_REQ_NOOP, 0, 4);
    ASSERT_TRUE(noop);
    EXPECT_EQ(varkel_make_request(noop), 0);
    test_validate_hook[PELLIX_REQ_NOOP] = rules;
    EXPECT_TRUE(settled) << "the worker took the failure and slept before the request was queued";
    const bool completed = sim_dones().wait_for(1);
    EXPECT_TRUE(completed) << "the request stays queued on the failed channel";
    if (completed) {
        EXPECT_EQ(sim_dones().done[0].status, -5);
        EXPECT_EQ(sim_dones().done[0].tag, 4u);
    }
    destroy(sc);
}

// ---- unfinished payload records ---------------------------------------------------

TEST_F(WorkerTest, RecordWithoutTrailerFailsTheChannelWithoutReadingPastTheRing)
{
    sim_chan* sc = sim_chan_create();
    ASSERT_EQ(sc->init_rc, 0);
    nand_dev* dev = sc->dev;
    ASSERT_TRUE(sim_worker_passes(dev, 1));
    // A bit-flip count record whose payload and trailer never come.
    const uint32_t header[] = {0x30};
    sc->card->inject_words(0, header);
    ASSERT_TRUE(sim_wait([&] { return pellix_channel_failed(dev); }));
    sim_chan_destroy(sc);
}

TEST(RingRecord, ForeignWordWhereTheTrailerBelongsAndOversizedPayloadsAreRefused)
{
    static uint32_t ring[PELLIX_COMP_WORDS];
    for (auto& w : ring) w = PELLIX_COMP_EMPTY;
    nand_dev dev{};
    dev.comp_ring = ring;
    uint32_t out[4];
    // A record at the very end of the ring: its trailer is at the start.
    dev.comp_index = PELLIX_COMP_WORDS - 2;
    ring[PELLIX_COMP_WORDS - 2] = 11;
    ring[PELLIX_COMP_WORDS - 1] = 22;
    ring[0] = PELLIX_COMP_TRAILER;
    EXPECT_EQ(pellix_ring_read_record(&dev, 8, out, 4), 0);
    EXPECT_EQ(out[0], 11u);
    EXPECT_EQ(out[1], 22u);
    EXPECT_EQ(dev.comp_index.load(), 1u);
    // Something else where the trailer belongs.
    ring[3] = 0x12345678;
    EXPECT_EQ(pellix_ring_read_record(&dev, 8, out, 4), -5);
    // More payload than the reader's buffer holds.
    EXPECT_EQ(pellix_ring_read_record(&dev, 64, out, 4), -5);
    EXPECT_EQ(dev.comp_index.load(), 1u);
}

// ---- page program handler -------------------------------------------------------

struct pp_calls {
    int flush_steps = 0;
    int advances = 0;
    uint64_t advanced_from = 0;
    uint32_t advanced_bytes = 0;
    int descriptors = 0;
} g_pp;

void pp_flush_step(nand_dev*) { g_pp.flush_steps++; }
int pp_advance(nand_dev*, std::atomic<uint64_t>* addr, pellix_request*, uint32_t bytes)
{
    g_pp.advances++;
    g_pp.advanced_from = addr->load();
    g_pp.advanced_bytes = bytes;
    *addr += bytes;
    return 0;
}
void pp_descriptors(nand_dev*, pellix_request*) { g_pp.descriptors++; }

TEST_F(WorkerTest, PageProgramPadsTheOpenPageThenQueuesItsPacketizerCommands)
{
    sim_chan_cfg cfg;
    cfg.start = false;
    sim_chan* sc = sim_chan_create(cfg);
    ASSERT_EQ(sc->init_rc, 0);
    nand_dev* dev = sc->dev;
    pellix_flush_ops ops{};
    ops.flush_step = pp_flush_step;
    ops.advance = pp_advance;
    dev->flush_ops = &ops;
    dev->dma_write_descriptors = pp_descriptors;
    g_pp = {};

    struct Case {
        uint32_t format;
        uint64_t flags;
        uint32_t quiet_before;
        bool interrupt;  // on the last length command
        bool pkt_end;  // the request waits for the packetizer's report
        uint32_t mode;
    };
    const Case cases[] = {
        {PELLIX_FMT_ZEROS, 0, 0, true, true, PELLIX_PKT_MODE_FILL},
        {PELLIX_FMT_RAW, 0, 0, true, true, PELLIX_PKT_MODE_RAW},
        {PELLIX_FMT_RAW, PELLIX_RF_FLUSH, 3, false, false, PELLIX_PKT_MODE_RAW},
        {PELLIX_FMT_RAW, PELLIX_RF_FLUSH, 10, true, false, PELLIX_PKT_MODE_RAW},
    };
    for (const auto& c : cases) {
        pellix_request* r = sim_request(dev, PELLIX_REQ_PAGE_PROGRAM, 6, 0);
        ASSERT_TRUE(r);
        r->addr = uint64_t(6) << 32 | 8192;
        r->length = 6000;
        r->data_format = c.format;
        r->flags |= c.flags;
        r->pkt_end = r->pkt_begin = dev->pkt_serial;
        dev->pkt_quiet_cmds = c.quiet_before;
        g_pp = {};
        uint32_t first = dev->hwcmd_index;
        uint64_t appended = dev->bytes_appended;
        kvkl_spin_lock(&dev->issue_lock);
        pellix_issue_page_program(dev, r);
        kvkl_spin_unlock(&dev->issue_lock);
        EXPECT_EQ(g_pp.flush_steps, 1);
        EXPECT_EQ(g_pp.advances, 1);
        EXPECT_EQ(g_pp.advanced_from, r->addr) << "a copy of the address";
        EXPECT_EQ(g_pp.advanced_bytes, 6000u);
        EXPECT_EQ(r->addr, uint64_t(6) << 32 | 8192);
        EXPECT_EQ(g_pp.descriptors, c.format == PELLIX_FMT_RAW ? 1 : 0);
        EXPECT_EQ(dev->bytes_appended, appended + 6000);
        // 6000 bytes: one 4096-byte item, then one of the rest.
        std::vector<uint32_t> words;
        for (uint32_t i = first; i != dev->hwcmd_index; i = (i + 1) & PELLIX_HWCMD_MASK)
            if (dev->hwcmd_ring[i].reg == dev->regs.page_base + PELLIX_REG_PKT_LEN)
                words.push_back(dev->hwcmd_ring[i].value);
        ASSERT_EQ(words.size(), 2u);
        EXPECT_EQ(words[0] & 7, c.mode);
        EXPECT_EQ(words[0] >> 31, 0u);
        EXPECT_EQ(words[1] >> 31, c.interrupt ? 1u : 0u);
        EXPECT_EQ(r->pkt_end != r->pkt_begin, c.pkt_end);
        EXPECT_EQ(dev->pkt_quiet_cmds, c.interrupt ? 0u : c.quiet_before + 1);
        EXPECT_TRUE(pellix_chan_flags(dev) & PELLIX_CF_NEEDS_ISSUE);
        // Not posted: the card never sees these entries.
        dev->hwcmd_index = first;
        pellix_request_put(r);
    }
    dev->flush_ops = nullptr;
    sim_chan_destroy(sc);
}

}  // namespace

namespace {

// ---- record kinds the card may post ---------------------------------------------

// Upsets are counted on the channel; the card's monitor thread takes them
// into the board's totals. A system-monitor alarm fails the channel only
// when the supply really left its window.
TEST_F(WorkerTest, RecordKindsFailTheChannelOrAreCountedAsTheirKindSays)
{
    struct Case {
        const char* name;
        uint32_t header;
        uint16_t core_code;  // the core supply the system monitor reads (0: as made)
        bool fails;
        bool dumps;
        uint64_t single, fatal, multi;  // upsets counted
    };
    const Case cases[] = {
        {"filler", 0x67, 0, false, false, 0, 0, 0},
        {"unknown type", 0x99, 0, true, false, 0, 0, 0},
        {"check-bytes word with a value", 0x10F, 0, true, false, 0, 0, 0},
        {"write-path parity", 0x5C, 0, true, true, 0, 0, 0},
        {"read-path parity", 0x5D, 0, true, true, 0, 0, 0},
        {"lost BAR mapping", 0x61, 0, true, true, 0, 0, 0},
        {"page-buffer parity", 0x0063, 0, true, true, 0, 0, 0},
        {"page-buffer single upset", 0x100063, 0, false, false, 1, 0, 0},
        {"single upset", 0x64, 0, false, false, 1, 0, 0},
        {"fatal upset", 0x264, 0, false, false, 0, 1, 0},
        {"multi-bit upset", 0x464, 0, false, false, 0, 0, 1},
        {"spurious core supply alarm", 0x25E, 0, false, false, 0, 0, 0},
        {"core supply out of its window", 0x25E, 20000, true, true, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chan_doubles_reset();
        sim_chan* sc = sim_chan_create();
        ASSERT_EQ(sc->init_rc, 0);
        nand_dev* dev = sc->dev;
        pellix_board* b = sc->pipe->board;
        ASSERT_NE(b, nullptr);
        if (c.core_code)
            static_cast<talvex::sim::board::BoardModule*>(sc->card->module(0, "board"))
                ->board()
                .set_reading(talvex::sim::board::Reading::core, c.core_code);
        talvex::kern::testing::DebugCapture dbg(sc->root);
        const uint64_t drains = dev->drains.load();
        sc->card->inject_record(0, c.header);
        ASSERT_TRUE(sim_wait([&] { return dev->drains.load() > drains; }));
        if (c.fails) {
            EXPECT_TRUE(sim_wait([&] { return pellix_channel_failed(dev); }));
        } else {
            ASSERT_TRUE(sim_worker_passes(dev, 1));
            EXPECT_FALSE(pellix_channel_failed(dev));
        }
        // The channel is marked failed before its dump is written: wait for
        // it. A supply really out of its window is also seen by the card's
        // monitor thread on its own sample, which may fail the channel first
        // (without the record's dump): there only the failure is certain.
        if (c.dumps && !c.core_code) {
            EXPECT_TRUE(sim_wait([&] { return dbg.count("== software status") > 0; }));
        } else if (!c.dumps) {
            EXPECT_EQ(dbg.count("== software status"), 0u);
        }
        // The monitor's next round moves them from the channel's counters
        // into the board's totals.
        const uint64_t want[3] = {c.single, c.fatal, c.multi};
        EXPECT_TRUE(sim_wait([&] {
            for (int i = 0; i < 3; i++)
                if (__atomic_load_n(&b->upsets_total[i], __ATOMIC_RELAXED) != want[i]) return false;
            return true;
        }));
        EXPECT_EQ(dev->upsets_single.load(), 0u);
        EXPECT_EQ(dev->upsets_fatal.load(), 0u);
        EXPECT_EQ(dev->upsets_multi.load(), 0u);
        sim_chan_destroy(sc);
    }
}

TEST_F(WorkerTest, HardwareResetCheckLeavesTheCardAsAtPowerOn)
{
    sim_chan* sc = sim_chan_create();
    ASSERT_EQ(sc->init_rc, 0);
    nand_dev* dev = sc->dev;
    pellix_request* r = sim_request(dev, PELLIX_REQ_ERASE, 7, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(varkel_make_request(r), 0);
    ASSERT_TRUE(sim_dones().wait_for(1));
    pellix_channel_quiesce(dev, false);
    sim_chan_detach_irq(sc);
    EXPECT_EQ(pellix_channel_stop(dev), 0);
    sc->stopped = true;

    int cleared = 0;
    pellix_card_reset card{};
    card.name = "kcd0";
    card.regs = {sc->card.get(),
                 [](void* c, uint64_t o) { return static_cast<talvex::sim::Card*>(c)->mmio_read32(o); },
                 [](void* c, uint64_t o, uint32_t v) { static_cast<talvex::sim::Card*>(c)->mmio_write32(o, v); },
                 talvex::sim::bar_register_page[0],
                 talvex::sim::bar_write_engine[0],
                 talvex::sim::bar_read_engine[0],
                 talvex::sim::bar_completion[0]};
    card.clear_pcie_errors = [](void* ctx) { ++*static_cast<int*>(ctx); };
    card.ctx = &cleared;
    pellix_check_hw_reset(&card);
    EXPECT_EQ(cleared, 1);
    auto rs = sc->card->ring_state(0);
    EXPECT_FALSE(rs.cmpl_enabled);
    EXPECT_FALSE(rs.fetcher_running);
    EXPECT_EQ(rs.cmpl_write_index, 0u);
    EXPECT_TRUE(sc->card->faults().empty());
    sim_chan_release(sc);
}

}  // namespace
