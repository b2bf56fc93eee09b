// Board management through the running driver: talvex_dax hosted in this
// process on the virtual clock, its cards moved through the simulator's board
// hooks, and what the driver makes of it read through the control device
// (the information tree, the PCIe records) and seen on the card (the write
// throttle register, the LEDs).
#include "os/host/tests/support/host_machine.h"
#include "os/host/host.h"
#include "os/kernel/clock.h"
#include "os/kernel/registry.h"
#include "os/kernel/tests/support/clock_pump.h"
#include "os/kernel/tests/support/temp_root.h"
#include "sim/board/board.h"
#include "sim/card.h"
#include "sim/card_image.h"
#include "sim/machine.h"
#include "sim/nand/channel.h"
#include "talvex/ioctl.h"
#include "talvex/ioctl_info.h"
#include "talvex/ioctl_pcie.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace sim = talvex::sim;
namespace kern = talvex::kern;
using talvex::host::DriverHost;
using talvex::host::HostOptions;

class BoardHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = kern::testing::make_temp_root();
        ASSERT_FALSE(root_.empty());
        kern::debugger_mute_stderr(true);
        log_ = std::make_unique<kern::testing::DebugCapture>(root_);
    }
    void TearDown() override
    {
        if (started_) {
            host_.stop();
            pump_.reset();
            kern::clock_set_virtual(false);
        }
        log_.reset();
        kern::debugger_mute_stderr(false);
        std::string cmd = "rm -rf " + root_;
        (void)!std::system(cmd.c_str());
    }

    // A fresh root with one card per (profile, variant), slot i on bus i + 1;
    // `found` runs on each card before the driver meets it.
    void start(const std::vector<std::pair<std::string, std::string>>& cards,
               std::function<void(unsigned, sim::Card*)> found = {})
    {
        std::string error;
        std::vector<talvex::test::MachineCard> machine;
        for (size_t i = 0; i < cards.size(); ++i)
            machine.push_back({cards[i].first, cards[i].second, "TV00000027" + std::to_string(100 + i)});
        ASSERT_TRUE(talvex::test::make_machine(root_, machine, error)) << error;
        HostOptions o;
        o.root = root_;
        o.serve_sockets = false;
        o.virtual_clock = true;
        o.card_found = std::move(found);
        pump_ = std::make_unique<kern::testing::clock_pump>([this](uint64_t* e) { return host_.devices_idle(e); });
        started_ = true;
        ASSERT_EQ(host_.start(o, error), 0) << error;
    }

    sim::Card* card(unsigned slot) { return host_.card(slot); }
    sim::board::Board& board(unsigned slot)
    {
        return static_cast<sim::board::BoardModule*>(card(slot)->module(0, "board"))->board();
    }
    uint32_t reg(unsigned slot, uint32_t off) { return card(slot)->mmio_read32(sim::bar_register_page[0] + off); }
    std::string log() const { return log_->text(); }

    // Waits until `done` holds, at most `virtual_s` seconds of the card's
    // time: the clock moves only while the driver and the cards are idle
    // (clock_pump), so that bound is what the driver took, however slowly
    // its threads ran. The real-time bound only ends a hang.
    bool wait_until(const std::function<bool()>& done, uint64_t virtual_s)
    {
        const uint64_t until = kern::clock_now_us() + virtual_s * 1000000;
        const auto real_bound = std::chrono::steady_clock::now() + std::chrono::minutes(20);
        while (!done()) {
            if (kern::clock_now_us() > until || std::chrono::steady_clock::now() > real_bound) return done();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Lets `s` seconds of clock time pass.
    void let_pass(uint64_t s)
    {
        const uint64_t until = kern::clock_now_us() + s * 1000000;
        EXPECT_TRUE(wait_until([&] { return kern::clock_now_us() >= until; }, s + 1));
    }

    // One information-tree node of card `n`, read through its control
    // device: its text (or its number), or "<absent>".
    std::string node(unsigned n, const std::string& path)
    {
        uint32_t status = 0;
        void* h = host_.open(n, "", &status);
        if (!h) return "<no device>";
        std::vector<uint8_t> buf(VARKEL_INFO_DATA_OFFSET + 8192);
        auto* rec = reinterpret_cast<varkel_ioctl_info_proc*>(buf.data());
        std::snprintf(rec->path, sizeof rec->path, "%s", path.c_str());
        // The record is the request's buffer; the text follows it in the caller's memory.
        const uint32_t code = varkel_ioctl_ctl_code(VARKEL_IOCTL_INFO_PROC);
        const uint32_t len = sizeof *rec;
        uint64_t info = 0;
        std::string out = "<absent>";
        if (host_.ioctl(h, code, buf.data(), len, buf.data(), len, &info) == 0) {
            rec->mode = KINFO_MODE_READ;
            rec->size = 8192;
            if (host_.ioctl(h, code, buf.data(), len, buf.data(), len, &info) == 0) {
                if (rec->type == KINFO_TYPE_TEXT || rec->type == KINFO_TYPE_SEQFILE) {
                    const char* t = reinterpret_cast<const char*>(buf.data() + VARKEL_INFO_DATA_OFFSET);
                    out.assign(t, strnlen(t, 8192));
                } else {
                    out = std::to_string(rec->value);
                }
            }
        }
        host_.close(h);
        return out;
    }
    // The PCIe link record of card `n`.
    bool pcie_link(unsigned n, varkel_ioctl_pcie_link* rec)
    {
        uint32_t status = 0;
        void* h = host_.open(n, "", &status);
        if (!h) return false;
        std::memset(rec, 0, sizeof *rec);
        uint64_t info = 0;
        const uint32_t st = host_.ioctl(h, varkel_ioctl_ctl_code(VARKEL_IOCTL_GET_PCIE_LINK), rec, sizeof *rec, rec,
                                        sizeof *rec, &info);
        host_.close(h);
        return st == 0;
    }
    size_t count(const std::string& what) const { return log_->count(what); }

    std::string root_;
    DriverHost host_;
    bool started_ = false;
    std::unique_ptr<kern::testing::clock_pump> pump_;
    std::unique_ptr<kern::testing::DebugCapture> log_;
};

}  // namespace

namespace {

using sim::board::Reading;

// ---------------------------------------------------------------------------
// Post-registration: the information nodes of a running card and of a card in
// minimal mode; the PCIe errors a card comes with are cleared when it is prepared.

TEST_F(BoardHost, StartedCardsPublishTheirNodesAndComeWithoutPcieErrors)
{
    start({{"default", "standard"}, {"small", "old-firmware"}}, [](unsigned slot, sim::Card* c) {
        if (slot == 0) c->latch_pcie_errors(0x3);  // correctable and non-fatal
    });
    board(0).set_reading(Reading::die, sim::board::die_code(40));
    // The monitor's thread makes its sensor node on its first pass, after
    // start() has returned, and sees the die's temperature set here on a
    // pass after that: the state is waited for.
    const std::string sensors =
        "Node       ID   Name             Units    Value\n"
        "adapter    0x80 board            deg_C    35.0  \n"
        "controller 0x89 NAND_0           deg_C    42.0  \n"
        "controller 0x8a NAND_1           deg_C    43.0  \n"
        "controller 0x8b NAND_2           deg_C    42.5  \n"
        "controller 0x8c junction         deg_C    39.8  \n"
        "adapter    0x1d 12.0V            volts    12.050\n"
        "adapter    0x1e 12.0V            amps      1.100\n"
        "adapter    0x1f 12.0V_ext        volts    12.050\n"
        "adapter    0x13 3.3V             volts     3.300\n"
        "adapter    0x14 3.3V             amps      0.650\n"
        "adapter    0x00 fan0             rpm    5400.0  \n";
    EXPECT_TRUE(wait_until([&] { return node(0, ".varkel.kcd0.smp.sensors") == sensors; }, 30))
        << node(0, ".varkel.kcd0.smp.sensors");
    // The card's start read every erase block's erase count (and looked for
    // NV data) through the read engine: its count shows in two nodes.
    const std::string dma1 = node(0, ".varkel.pellix.kcd0.dma1");
    unsigned reads = 0;
    ASSERT_EQ(std::sscanf(dma1.c_str(), "read %u 0\n", &reads), 1) << dma1;
    EXPECT_GT(reads, 4096u);
    std::string soft_ecc;
    for (int p = 0; p <= 26; ++p) {
        soft_ecc += p < 25 ? "pad " + std::to_string(p) + ":" : p == 25 ? "totals:" : "events:";
        for (int b = 1; b <= 39; ++b) soft_ecc += " " + std::to_string(b) + "=0";
        soft_ecc += " total=0\n";
    }
    const std::string ecc_zero =
        "ecc errors: 0\necc bits corrected: 0\ntotal equalization retry: 0\n"
        "total equalization retry attempts: 0\ntotal parity substitutions: 0\n"
        "total parity sub attempts: 0\n";
    struct golden {
        unsigned card;
        const char* path;
        std::string text;
    } nodes[] = {
        {0, ".varkel.kcd0.bus_id", "(1,0)\n"},
        {0, ".varkel.kcd0.channels.0.client", "\n"},
        {0, ".varkel.kcd0.channels.0.geom.num-erase-blocks", "4096"},
        {0, ".varkel.kcd0.channels.0.geom.page-size", "193536"},
        {0, ".varkel.kcd0.smp.sensors", sensors},
        {0, ".varkel.pellix.kcd0.bus_id", "(1,0)\n"},
        // The start's DMA self-check: the write path's dry run of bank pages
        // (nine write descriptors, eighteen packetizer commands).
        {0, ".varkel.pellix.kcd0.dma0", "write 9 9\n"},
        {0, ".varkel.pellix.kcd0.program",
         "programs issued:                   18\npage pads:                          0\n"
         "page pad bytes:                     0\n"},
        {0, ".varkel.pellix.kcd0.firmware_version", "109500\n"},
        {0, ".varkel.pellix.kcd0.board_info",
         "Varkel Talvex simulated flash card\n   Size:         378 GBytes unformatted\n"
         "   Product:      Talvex simulated flash card\n   SN:           TV00000027100\n"
         "   Curr FW Ver:  109500\n   NAND type:    SLC (0)\n   Internal temp: 40 C avg, 40 C max\n"},
        {0, ".varkel.pellix.kcd0.ecc", ecc_zero},
        {0, ".varkel.pellix.kcd0.interval-ecc", ecc_zero},
        {0, ".varkel.pellix.kcd0.bus_enumerated", "yes\n"},
        {0, ".varkel.pellix.kcd0.soft_ecc_corrections", soft_ecc},
        {0, ".varkel.pellix.kcd0.fpga_upsets", "SBEU  : 0\nSBEU-F: 0\nMBEU  : 0\n"},
        {0, ".varkel.pellix.kcd0.completions_queued_for_offline_cpu", "0\n"},
        {0, ".varkel.pellix.kcd0.mem_stats.alloced_bytes", "0\n"},
        {0, ".varkel.pellix.kcd0.mem_stats.high_bytes", "0\n"},
        {0, ".varkel.pellix.kcd0.irqs", "0\n"},
        // The power readings of a message board come from the management
        // processor's 12 V items (12.05 V, 1.1 A); it keeps no shunt or peaks.
        {0, ".varkel.pellix.kcd0.power_monitor.shunt_microvolts", "0\n"},
        {0, ".varkel.pellix.kcd0.power_monitor.bus_millivolts", "12050\n"},
        {0, ".varkel.pellix.kcd0.power_monitor.power_milliwatts", "13255\n"},
        {0, ".varkel.pellix.kcd0.power_monitor.current_milliamps", "1100\n"},
        {0, ".varkel.pellix.kcd0.power_monitor.shunt_peaks_microvolts", "0 0\n"},
        {0, ".varkel.pellix.kcd0.power_monitor.bus_peaks_millivolts", "0 0\n"},
        {0, ".varkel.pellix.kcd0.power_monitor.power_peak_milliwatts", "0\n"},
        {0, ".varkel.pellix.kcd0.power_monitor.event_counter", "0\n0\n"},
        // Minimal mode: the card nodes only.
        {1, ".varkel.pellix.kcd1.firmware_version", "109000\n"},
        {1, ".varkel.pellix.kcd1.bus_id", "(2,0)\n"},
        {1, ".varkel.pellix.kcd1.bus_enumerated", "yes\n"},
        {1, ".varkel.kcd1.bus_id", "<absent>"},
    };
    for (const golden& g : nodes) EXPECT_EQ(node(g.card, g.path), g.text) << g.path;
    // Request statistics: one fixed-width line per request type; the reads
    // of the start are type 2.
    const std::string stats = node(0, ".varkel.kcd0.channels.0.stats");
    size_t at = 0;
    for (int t = 0; t < 10; ++t) {
        const size_t end = stats.find('\n', at);
        ASSERT_NE(end, std::string::npos) << stats;
        const std::string line = stats.substr(at, end - at);
        EXPECT_EQ(line.size(), 154u) << line;
        EXPECT_EQ(line.rfind(std::to_string(t) + " ", 0), 0u) << line;
        if (t == 2) {
            EXPECT_EQ(std::strtoull(line.c_str() + 2, nullptr, 10), reads) << line;
        }
        at = end + 1;
    }
    EXPECT_EQ(at, stats.size());
    // The errors the card came with were cleared when it was prepared.
    varkel_ioctl_pcie_link link{};
    ASSERT_TRUE(pcie_link(0, &link));
    EXPECT_EQ(link.error_bits, 0u);
    EXPECT_EQ(count("01:00.00: Clearing PCIe errors (0x3)\n"), 1u) << log();
}

// ---------------------------------------------------------------------------
// Thermal throttling

TEST_F(BoardHost, RisingTemperatureThrottlesWritesAndFailsTheChannelOnceAboveTheBand)
{
    start({{"small", "standard"}});
    const uint32_t base = reg(0, 0x94);
    ASSERT_GT(base, 0u);  // the program time the channel set up
    // Below the band nothing happens.
    board(0).set_reading(Reading::die, sim::board::die_code(70));
    let_pass(20);
    EXPECT_EQ(reg(0, 0x94), base);
    // Half-way through the controller's band (78-86): 16 x base once settled.
    board(0).set_reading(Reading::die, sim::board::die_code(82));
    EXPECT_TRUE(wait_until([&] { return reg(0, 0x94) - base >= 15 * base; }, 300)) << reg(0, 0x94);
    let_pass(10);
    EXPECT_LE(reg(0, 0x94) - base, 16 * base);
    EXPECT_EQ(count("kcd0: Thermal throttling activated (core "), 1u) << log();
    EXPECT_NE(node(0, ".varkel.pellix.kcd0.board_info").find("*** temperature over threshold"), std::string::npos);
    // A NAND sensor above its band (78-84): the channel fails, once.
    board(0).set_nand_temperature(1, 860);
    EXPECT_TRUE(wait_until([&] { return count("over maximum (83 C) - disabling channel.") > 0; }, 300)) << log();
    EXPECT_TRUE(wait_until(
        [&] {
            const auto s = board(0).led_states();
            return s[0] == 1 && s[1] == 0 && s[2] == 0;
        },
        10));
    let_pass(10);
    EXPECT_EQ(count("over maximum (83 C) - disabling channel."), 1u) << log();
}

// The second pipeline of a split card has no monitor of its own: the
// master's throttles its writes too, and its nodes show the shared card.
TEST_F(BoardHost, DualCardThrottlesBothPipelinesFromTheMaster)
{
    start({{"dual", "standard"}});
    auto write_throttle = [&](unsigned pipe) { return card(0)->mmio_read32(sim::bar_register_page[pipe] + 0x94); };
    const uint32_t base[2] = {write_throttle(0), write_throttle(1)};
    ASSERT_GT(base[0], 0u);
    ASSERT_GT(base[1], 0u);
    board(0).set_reading(Reading::die, sim::board::die_code(82));
    EXPECT_TRUE(
        wait_until([&] { return write_throttle(0) - base[0] >= 15 * base[0] && write_throttle(1) > base[1]; }, 300));
    // Settled, both carry the same throttle. The monitor writes the two
    // pipelines one after the other: wait for a moment between its writes.
    let_pass(10);
    EXPECT_TRUE(wait_until([&] { return write_throttle(1) - base[1] == write_throttle(0) - base[0]; }, 30))
        << write_throttle(0) - base[0] << " " << write_throttle(1) - base[1];
    EXPECT_EQ(node(1, ".varkel.pellix.kcd1.firmware_version"), "109500\n");
    EXPECT_EQ(node(1, ".varkel.kcd1.bus_id"), "(1,0)\n");
    EXPECT_EQ(node(1, ".varkel.kcd1.smp.sensors"), "<absent>");  // the master's monitor only
    EXPECT_NE(node(0, ".varkel.kcd0.smp.sensors"), "<absent>");
}

// ---------------------------------------------------------------------------
// Channel start

// The channel's start dry-runs the write path (the DMA self-check): a card
// whose first page program fails does not get a running channel, while its
// healthy neighbour does.
TEST_F(BoardHost, ChannelStartDryRunsTheWritePathAndAFailedRunFailsTheStart)
{
    start({{"small", "standard"}, {"small", "standard"}}, [](unsigned slot, sim::Card* c) {
        if (slot != 1) return;
        sim::nand::ScriptedFailure f;
        f.op = sim::nand::ScriptedFailure::Op::program;
        f.bank = 0;
        f.pad = 0;
        static_cast<sim::nand::NandChannel*>(c->module(0, "nand"))->faults().scripted.push_back(f);
    });
    const std::vector<std::string> states = host_.pipeline_states();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0], "kcd0 at 0000:01:00.0: channel running");
    EXPECT_EQ(states[1], "kcd1 at 0000:02:00.0: not started") << log();
    EXPECT_EQ(count("kcd0: channel running\n"), 1u) << log();
    EXPECT_EQ(count("kcd1: channel running\n"), 0u) << log();
}

// ---------------------------------------------------------------------------
// Supply alarms

TEST_F(BoardHost, RealSupplyAlarmFailsTheChannelASpuriousOneDoesNot)
{
    start({{"small", "standard"}});
    // An alarm record while every reading is inside its window.
    card(0)->inject_record(0, 0x5E | 0x200);
    EXPECT_TRUE(wait_until([&] { return count("kcd0: Warning: Voltage 'core' spurious intr.\n") > 0; }, 10)) << log();
    let_pass(5);
    EXPECT_EQ(board(0).led_states()[0], 0);
    EXPECT_EQ(count("Shutting down channel"), 0u);
    // The core supply leaves its window.
    board(0).set_reading(Reading::core, 20000);
    EXPECT_TRUE(wait_until(
        [&] { return count("kcd0: Warning: Voltage 'core' is out of spec. Shutting down channel.\n") > 0; }, 10))
        << log();
    EXPECT_TRUE(wait_until([&] { return board(0).led_states()[0] == 1; }, 10));
    EXPECT_EQ(count("Shutting down channel"), 1u);
}

// ---------------------------------------------------------------------------
// Power limit

TEST_F(BoardHost, PowerAboveTheSlotLimitThrottlesWritesUntilItFalls)
{
    start({{"small_bus", "standard"}});
    const uint32_t base = reg(0, 0x94);
    ASSERT_GT(base, 0u);
    EXPECT_EQ(node(0, ".varkel.pellix.kcd0.power_monitor.event_counter"), "0\n0\n");
    board(0).set_power(12000, 2800);  // about 34 W over a 24.6 W limit
    EXPECT_TRUE(wait_until([&] { return reg(0, 0x94) > base; }, 60));
    const int mw = std::atoi(node(0, ".varkel.pellix.kcd0.power_monitor.power_milliwatts").c_str());
    EXPECT_NEAR(mw, 34020, 20);
    EXPECT_NE(node(0, ".varkel.pellix.kcd0.power_monitor.event_counter").rfind("0\n", 0), 0u);
    board(0).set_power(12000, 1000);
    EXPECT_TRUE(wait_until([&] { return reg(0, 0x94) == base; }, 120)) << reg(0, 0x94);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Lifetime extender

TEST_F(BoardHost, LifetimeExtenderTakesItsDatesFromTheCardsNvData)
{
    start({{"small", "lifetime-extender"}});
    const uint32_t base = reg(0, 0x94);
    // Post-registration loads the NV data (on a new card a fresh block whose
    // target date lies the MID's lifespan ahead); the extender's first
    // evaluation takes its dates from there.
    EXPECT_TRUE(wait_until([&] { return count("kcd0: Lifetime extender configured for target date ") > 0; }, 120))
        << log();
    EXPECT_EQ(count(" (posix time), lifespan days 1825\n"), 1u) << log();
    // Without a data client attached it holds no throttle.
    let_pass(180);
    EXPECT_EQ(reg(0, 0x94), base);
    // Enabled at bring-up, again by the restart on the new dates, configured.
    EXPECT_EQ(count("Lifetime extender"), 3u) << log();
}

}  // namespace
