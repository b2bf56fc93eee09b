// The command ring from the card's side: fetched on the doorbell, replayed in
// order as register writes, checked against the ring's limits; carried out
// by the doorbell's writer or, posted, by the card's thread per pipeline.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "sim/tests/support/sim_fixture.h"

namespace talvex::sim::test {
namespace {

constexpr uint32_t entries = cmd_ring_bytes / 8;
constexpr DoorbellModel both_models[] = {DoorbellModel::replay_inline, DoorbellModel::posted};

uint32_t probe_target(unsigned pipe, unsigned k) { return bar_register_page[pipe] + probe_first_reg + 4 * (k % 6); }
// A probe register whose hook needs only its pipeline's lock.
uint32_t local_target(unsigned pipe, unsigned k)
{
    return bar_register_page[pipe] + probe_local_first_reg + 4 * (k % 6);
}

std::string model_name(DoorbellModel m) { return m == DoorbellModel::posted ? "posted" : "inline"; }

TEST(CommandRing, WrapWithSplitDoorbellReplaysEveryEntryOnceInOrder)
{
    for (DoorbellModel model : both_models) {
        SCOPED_TRACE(model_name(model));
        Rig rig("default", hw::InterruptMode::msi, model);
        rig.start();
        // Move the driver's index close to the end, as after a long run.
        for (unsigned k = 0; k < entries - 5; ++k) rig.push(probe_target(0, k), k);
        rig.post();
        ASSERT_EQ(rig.probe().writes.size(), entries - 5);
        rig.probe().writes.clear();

        // 12 entries from index entries-5: the doorbell is split at the wrap.
        for (unsigned k = 0; k < 12; ++k) rig.push(probe_target(0, k), 0xA000 + k);
        rig.dma.clear_log();
        rig.post();

        const auto& w = rig.probe().writes;
        ASSERT_EQ(w.size(), 12u);
        for (unsigned k = 0; k < 12; ++k) {
            EXPECT_EQ(w[k].value, 0xA000 + k);
            EXPECT_EQ(w[k].reg, probe_first_reg + 4 * (k % 6));
            EXPECT_EQ(w[k].origin, WriteOrigin::ring);
        }
        // The fetches stayed inside the ring: one before the wrap, one after it.
        for (const auto& a : rig.dma.log()) {
            EXPECT_TRUE(a.ok);
            EXPECT_GE(a.addr, cmd_ring_bus);
            EXPECT_LE(a.addr + a.len, cmd_ring_bus + cmd_ring_bytes);
        }
        auto s = rig.card->ring_state(0);
        EXPECT_EQ(s.cmd_fetch_index, 7u);
        EXPECT_EQ(s.cmd_entries_pending, 0u);
        EXPECT_EQ(s.cmd_entries_replayed, uint64_t(entries) + 7);
        // The fetcher's current pointer follows the fetch index.
        EXPECT_EQ(rig.we(0, 288), uint32_t(cmd_ring_bus + 7 * 8));
        EXPECT_TRUE(rig.card->faults().empty());
    }
}

TEST(CommandRing, EntriesWaitForTheFetcherToStart)
{
    for (DoorbellModel model : both_models) {
        SCOPED_TRACE(model_name(model));
        Rig rig("default", hw::InterruptMode::msi, model);
        rig.set_we(0, 288, uint32_t(cmd_ring_bus));
        rig.set_we(0, 292, uint32_t(cmd_ring_bus >> 32));
        rig.set_we(0, 296, cmd_ring_bytes);
        for (unsigned k = 0; k < 3; ++k) rig.push(probe_target(0, k), k);
        rig.post();
        EXPECT_TRUE(rig.probe().writes.empty());
        EXPECT_EQ(rig.card->ring_state(0).cmd_entries_pending, 3u);
        rig.set_we(0, 260, 0xF903);
        EXPECT_EQ(rig.probe().writes.size(), 3u);
    }
}

TEST(CommandRing, DriverFaultsAreReportedAndChangeNothing)
{
    struct Case {
        const char* name;
        void (*act)(Rig&);
        const char* fault;
    };
    const Case cases[] = {
        {"target outside the ring list",
         [](Rig& r) {
             r.push(bar_register_page[0] + 132, 0xFFFFFFFF);  // reset control is never a ring target
             r.post();
         },
         "no ring target"},
        {"another pipeline's block",
         [](Rig& r) {
             r.push(bar_completion[1] + 40, 1);
             r.post();
         },
         "no ring target of this pipeline"},
        {"doorbell of partial entries", [](Rig& r) { r.set_we(0, 280, 12); }, "not whole entries"},
        {"doorbell beyond the unfetched entries",
         [](Rig& r) {
             r.set_we(0, 260, 0xFA02);  // fetcher stopped
             r.set_we(0, 280, cmd_ring_bytes - 8);
             r.set_we(0, 280, 16);
         },
         "command ring overrun"},
    };
    for (DoorbellModel model : both_models) {
        for (const Case& c : cases) {
            SCOPED_TRACE(model_name(model) + ", " + c.name);
            Rig rig("default", hw::InterruptMode::msi, model);
            rig.start();
            uint32_t status = rig.page(0, 132);
            c.act(rig);
            auto f = rig.card->faults();
            ASSERT_FALSE(f.empty());
            EXPECT_NE(f.back().find(c.fault), std::string::npos) << f.back();
            EXPECT_EQ(rig.page(0, 132), status);
            EXPECT_TRUE(rig.probe().writes.empty());
        }
    }
}

TEST(CommandRing, FetchFromUnmappedRingIsADmaFault)
{
    for (DoorbellModel model : both_models) {
        SCOPED_TRACE(model_name(model));
        Rig rig("default", hw::InterruptMode::msi, model);
        rig.start();
        rig.set_we(0, 292, 0x77);  // ring moved to an address nothing maps
        rig.push(probe_target(0, 0), 1);
        rig.dma.clear_log();
        rig.set_we(0, 280, 8);
        EXPECT_TRUE(rig.probe().writes.empty());
        uint32_t st = rig.we(0, 260);
        EXPECT_TRUE(st & (1u << 12)) << "Error";
        EXPECT_FALSE(st & (1u << 10)) << "Running";
        for (const auto& a : rig.dma.log()) EXPECT_FALSE(a.ok);
        ASSERT_FALSE(rig.card->faults().empty());
        EXPECT_NE(rig.card->faults().back().find("DMA fault"), std::string::npos);
    }
}

// ---- posted doorbells: the card's thread carries out the ring ----

constexpr uint64_t data_bus = 0x3'0000'0000ull;

// Waits (real time, bounded) for `pred`.
template <typename Pred>
bool wait_until(Pred pred)
{
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20); !pred();) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// The card holds no work (nothing posted, no batch under way), seen twice
// with no work come between; asks the card nothing that would carry out a
// posted doorbell itself.
bool card_idle(Card& card)
{
    uint64_t before, after;
    return card.idle(&before) && card.idle(&after) && before == after;
}

// Holds the thread that replays a chosen probe write inside the card (under
// its pipeline's lock) until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, open = false, timed_out = false, left = false;
    void hold()
    {
        std::unique_lock<std::mutex> g(m);
        entered = true;
        cv.notify_all();
        timed_out = !cv.wait_for(g, std::chrono::seconds(20), [&] { return open; });
        left = true;
        cv.notify_all();
    }
    // Whether the held thread's wait has run out so far.
    bool ran_out()
    {
        std::lock_guard<std::mutex> g(m);
        return timed_out;
    }
    // After release: waits for the held thread to go on; true when the test
    // let it through before its wait ran out.
    bool let_through()
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return left; });
        return !timed_out;
    }
    bool wait_entered()
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(20), [&] { return entered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
};

// Rings one probe write on which the card thread stops inside its pipeline
// (the gate holds it there); true once it is there.
bool hold_card_thread(Rig& rig, Gate& gate)
{
    rig.probe().on_write = [&gate](uint32_t, uint32_t value) {
        if (value == 0xD00D) gate.hold();
    };
    rig.push(local_target(0, 0), 0xD00D);
    rig.post();
    return gate.wait_entered();
}

// A read descriptor with a completion record for `len` bytes the probe supplied.
void read_descriptor(Rig& rig, unsigned pipe, uint64_t addr, uint32_t len)
{
    rig.push(bar_read_engine[pipe] + 24, len | 0x80000000u);
    rig.push(bar_read_engine[pipe] + 32, uint32_t(addr));
    rig.push(bar_read_engine[pipe] + 36, uint32_t(addr >> 32));
}

std::string file_text(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(PostedDoorbells, TheCardThreadReplaysInOrderAndRaisesTheInterruptUnasked)
{
    Rig rig("default", hw::InterruptMode::msi, DoorbellModel::posted);
    rig.start();
    rig.set_cb(0, 20, 0);
    uint8_t* host = rig.dma.map(data_bus, 4096);
    rig.probe().supply(std::vector<uint8_t>(64, 0xA5));
    // Three doorbells: probe writes, the read descriptor, more probe writes
    // (these card-wide: the card thread finishes them with every lock).
    for (unsigned k = 0; k < 40; ++k) rig.push(local_target(0, k), k);
    rig.post();
    read_descriptor(rig, 0, data_bus, 64);
    rig.post();
    for (unsigned k = 40; k < 50; ++k) rig.push(probe_target(0, k), k);
    rig.post();

    // No access of the card from here until the interrupt came and the card
    // thread is done: the interrupt may come before the last doorbell was
    // rung, and an access would then carry it out on this thread.
    ASSERT_TRUE(wait_until([&] { return rig.irq.count[0].load() > 0 && card_idle(*rig.card); }));
    EXPECT_EQ(rig.cmpl[0], 0x0000015Bu) << "the read descriptor's completion record";
    EXPECT_EQ(host[0], 0xA5);
    EXPECT_EQ(host[63], 0xA5);

    const auto& w = rig.probe().writes;
    ASSERT_EQ(w.size(), 50u);
    for (unsigned k = 0; k < 50; ++k) {
        EXPECT_EQ(w[k].value, k);
        EXPECT_EQ(w[k].origin, WriteOrigin::ring);
        EXPECT_NE(w[k].thread, std::this_thread::get_id()) << "replayed by the card's thread";
    }
    auto s = rig.card->ring_state(0);
    EXPECT_EQ(s.cmd_entries_replayed, 53u);
    EXPECT_EQ(s.cmd_entries_pending, 0u);
    EXPECT_EQ(rig.irq.count[0].load(), 1u);
    EXPECT_TRUE(rig.card->faults().empty());
}

TEST(PostedDoorbells, ADoorbellReturnsWhileTheCardThreadHoldsThePipeline)
{
    Rig rig("default", hw::InterruptMode::msi, DoorbellModel::posted);
    rig.start();
    Gate gate;
    ASSERT_TRUE(hold_card_thread(rig, gate));
    // The card's thread is inside the pipeline: these doorbells are counted and return.
    for (unsigned k = 1; k <= 6; ++k) {
        rig.push(local_target(0, k), k);
        rig.post();
    }
    gate.release();
    // A read waits for them (it does not pass the posted writes): every
    // entry replayed, in order, when it returns.
    EXPECT_EQ(rig.we(0, 328) & 1023u, 0u) << "nothing left unfetched";
    EXPECT_EQ(rig.we(0, 276), 7u) << "entries replayed";
    EXPECT_TRUE(gate.let_through()) << "the doorbells waited for the pipeline";
    const auto& w = rig.probe().writes;
    ASSERT_EQ(w.size(), 7u);
    for (unsigned k = 1; k <= 6; ++k) EXPECT_EQ(w[k].value, k);
}

// One read descriptor, rung and completed with interrupts off: its
// completion record is unread and its interrupt raised once.
void complete_one_read(Rig& rig)
{
    rig.start();
    rig.set_cb(0, 20, 0);
    rig.dma.map(data_bus, 4096);
    rig.probe().supply(std::vector<uint8_t>(64, 0x3C));
    read_descriptor(rig, 0, data_bus, 64);
    rig.post();
    ASSERT_TRUE(wait_until([&] { return rig.irq.count[0].load() > 0; }));
    ASSERT_EQ(rig.irq.count[0].load(), 1u);
    ASSERT_EQ(rig.cmpl[0], 0x0000015Bu);
}

// After a drain's mask, acknowledge and unmask of that one record.
void expect_one_record_drained_and_rearmed(Rig& rig)
{
    auto s = rig.card->ring_state(0);
    EXPECT_EQ(s.words_acknowledged, 1u);
    EXPECT_EQ(s.words_written, 1u);
    EXPECT_FALSE(s.masked) << "the acknowledge without bit 31 re-armed";
    EXPECT_EQ(rig.irq.count[0].load(), 1u) << "nothing unread: no new interrupt";
    EXPECT_TRUE(rig.card->faults().empty());
}

TEST(PostedDoorbells, TheDrainsMaskAndAcknowledgeDoNotWaitForTheCardThread)
{
    Rig rig("default", hw::InterruptMode::msi, DoorbellModel::posted);
    ASSERT_NO_FATAL_FAILURE(complete_one_read(rig));

    Gate gate;
    ASSERT_TRUE(hold_card_thread(rig, gate));
    // The card's thread holds the pipeline: a drain masks, consumes the
    // record and re-arms without waiting for it (else the gate times out).
    rig.set_cb(0, 20, 1);
    rig.set_cb(0, 40, 1);
    rig.set_cb(0, 100, 1);
    EXPECT_FALSE(gate.ran_out());
    gate.release();

    EXPECT_TRUE(gate.let_through()) << "the drain waited for the card thread";
    expect_one_record_drained_and_rearmed(rig);
}

// Without card threads a doorbell is carried out by the host thread that
// rings it, under its pipeline's lock, and so is a long write stream: the
// interrupt path of another host thread masks, consumes and re-arms
// meanwhile without waiting for it.
TEST(InlineDoorbells, TheDrainsMaskAndAcknowledgeDoNotWaitForAnotherThreadsDoorbell)
{
    Rig rig("default", hw::InterruptMode::msi, DoorbellModel::replay_inline);
    ASSERT_NO_FATAL_FAILURE(complete_one_read(rig));

    Gate gate;
    rig.probe().on_write = [&gate](uint32_t, uint32_t value) {
        if (value == 0xD00D) gate.hold();
    };
    std::thread ringer([&] {
        rig.push(local_target(0, 0), 0xD00D);
        rig.post();
    });
    ASSERT_TRUE(gate.wait_entered());
    // The ringing thread is inside the pipeline: the drain's writes return
    // (else the gate times out).
    rig.set_cb(0, 20, 1);
    rig.set_cb(0, 40, 1);
    rig.set_cb(0, 100, 1);
    gate.release();
    ringer.join();

    EXPECT_TRUE(gate.let_through()) << "the drain waited for the doorbell";
    expect_one_record_drained_and_rearmed(rig);
    EXPECT_EQ(rig.probe().writes.size(), 1u);
}

TEST(PostedDoorbells, AReadAfterADoorbellSeesItsEffects)
{
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        Rig rig("default", hw::InterruptMode::msi, DoorbellModel::posted);
        rig.start();
        // A stored ring target of the page, a probe register and a
        // descriptor on the write engine, then reads at once.
        rig.dma.map(data_bus, 4096);
        rig.push(bar_register_page[0] + 384, 0x1234u + round);
        rig.push(probe_target(0, 0), 7);
        rig.push(bar_write_engine[0] + 24, 512);
        rig.push(bar_write_engine[0] + 32, uint32_t(data_bus));
        rig.push(bar_write_engine[0] + 36, uint32_t(data_bus >> 32));
        rig.post();
        EXPECT_EQ(rig.page(0, 384), 0x1234u + round);
        EXPECT_EQ(rig.we(0, 20), 512u) << "write engine's byte count";
        EXPECT_EQ(rig.we(0, 276), 5u) << "entries replayed";
    }
}

TEST(PostedDoorbells, APowerCutInsideAPostedReplayStopsTheCard)
{
    // The dual card: the cut fires holding one pipeline's lock; the rest of
    // it takes every lock.
    Rig rig("dual", hw::InterruptMode::msi, DoorbellModel::posted);
    rig.start();
    std::atomic<bool> cut{false};
    ProbeModule& probe = rig.probe();
    probe.on_write = [&](uint32_t, uint32_t value) {
        if (value == 0xC07) {
            probe.ctx.power_lost();
            cut = true;
        }
    };
    rig.push(local_target(0, 0), 1);
    rig.push(local_target(0, 1), 0xC07);
    rig.push(local_target(0, 2), 2);  // never replayed: the card is dead
    rig.post();
    ASSERT_TRUE(wait_until([&] { return cut.load(); }));
    EXPECT_EQ(rig.page(0, 4608), 0xFFFFFFFFu) << "a dead card answers all ones";
    rig.push(local_target(0, 3), 3);
    rig.post();  // dropped
    const auto& w = rig.probe().writes;
    ASSERT_EQ(w.size(), 2u);
    EXPECT_NE(w[1].thread, std::this_thread::get_id());
    // Every module of both pipelines saw the cut, once.
    EXPECT_EQ(file_text(rig.dir + "/probe.dat"), "made probe for 2\npipeline 0 cut\npipeline 1 cut\n");
    rig.card.reset();
    EXPECT_EQ(file_text(rig.dir + "/probe.dat"), "made probe for 2\npipeline 0 cut\npipeline 1 cut\n");
}

TEST(PostedDoorbells, DisconnectFinishesAndDestructionDropsWhatIsPosted)
{
    for (bool disconnect : {true, false}) {
        SCOPED_TRACE(disconnect ? "disconnect" : "destroy");
        Rig rig("default", hw::InterruptMode::msi, DoorbellModel::posted);
        rig.start();
        Gate gate;
        ASSERT_TRUE(hold_card_thread(rig, gate));
        for (unsigned k = 1; k <= 300; ++k) {
            rig.push(local_target(0, k), k);
            if (k % 100 == 0) rig.post();
        }
        gate.release();
        if (disconnect) {
            rig.card->connect(nullptr, nullptr);
            // What was posted before the disconnect is done.
            EXPECT_EQ(rig.card->ring_state(0).cmd_entries_replayed, 301u);
            EXPECT_EQ(rig.probe().writes.size(), 301u);
            // Without DMA the writer carries out a doorbell: a fetch fault.
            rig.push(probe_target(0, 0), 1);
            rig.post();
            auto f = rig.card->faults();
            ASSERT_FALSE(f.empty());
            EXPECT_NE(f.back().find("DMA fault"), std::string::npos) << f.back();
        }
        rig.card.reset();  // no hang, nothing left running
        EXPECT_TRUE(gate.let_through());
        EXPECT_EQ(file_text(rig.dir + "/probe.dat"), "made probe for 1\npipeline 0 off\n");
    }
}

TEST(PostedDoorbells, EachPipelineOfADualCardHasItsOwnCardThread)
{
    Rig rig("dual", hw::InterruptMode::msi, DoorbellModel::posted);
    rig.start(0);
    rig.set_we(1, 288, uint32_t(cmd_ring_bus + cmd_ring_bytes / 2));  // second half of the same buffers
    rig.set_we(1, 292, uint32_t(cmd_ring_bus >> 32));
    rig.set_we(1, 296, cmd_ring_bytes / 2);
    rig.set_we(1, 260, 0xF903);
    rig.card->mmio_write32(bar_read_engine[1] + 4, 0xF903);
    rig.set_cb(1, 24, uint32_t(cmpl_ring_bus + cmpl_ring_bytes / 2));
    rig.set_cb(1, 28, uint32_t(cmpl_ring_bus >> 32));
    rig.set_cb(1, 32, cmpl_ring_bytes / 2);
    rig.set_cb(1, 16, 1);
    for (unsigned p = 0; p < 2; ++p) {
        rig.set_cb(p, 20, 0);
        rig.probe(p).supply(std::vector<uint8_t>(64, uint8_t(0x10 + p)));
    }
    rig.dma.map(data_bus, 8192);
    // Pipeline 0's entries from the start of the buffer, pipeline 1's from
    // its middle, each with its own doorbell.
    for (unsigned k = 0; k < 20; ++k) rig.push(local_target(0, k), k);
    read_descriptor(rig, 0, data_bus, 64);
    rig.post(0);
    rig.cmd_index = rig.cmd_posted = entries / 2;
    for (unsigned k = 0; k < 20; ++k) rig.push(local_target(1, k), 100 + k);
    read_descriptor(rig, 1, data_bus + 4096, 64);
    rig.set_we(1, 280, 23 * 8);

    ASSERT_TRUE(wait_until([&] { return rig.irq.count[0].load() > 0 && rig.irq.count[1].load() > 0; }));
    EXPECT_EQ(rig.cmpl[0], 0x0000015Bu);
    EXPECT_EQ(rig.cmpl[cmpl_ring_bytes / 8], 0x0000015Bu);
    const auto& w0 = rig.probe(0).writes;
    const auto& w1 = rig.probe(1).writes;
    ASSERT_EQ(w0.size(), 20u);
    ASSERT_EQ(w1.size(), 20u);
    EXPECT_EQ(w1[19].value, 119u);
    EXPECT_NE(w0[0].thread, std::this_thread::get_id());
    EXPECT_NE(w1[0].thread, std::this_thread::get_id());
    EXPECT_NE(w0[0].thread, w1[0].thread) << "one card thread per pipeline";
    EXPECT_TRUE(rig.card->faults().empty());
}

}  // namespace
}  // namespace talvex::sim::test
