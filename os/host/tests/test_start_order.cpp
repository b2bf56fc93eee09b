// The order of a start of several cards: talvex_dax hosted in this process on
// the virtual clock. The cards come up side by side, yet their card numbers
// are those of a start in slot order: new numbers are handed out in slot
// order (a card's second pipeline before the next card's first), a number two
// locations share goes to the first of them, and a card whose numbers are all
// known does not wait for another card's hardware preparation.
#include "os/host/tests/support/host_machine.h"
#include "os/host/host.h"
#include "os/kernel/clock.h"
#include "os/kernel/registry.h"
#include "os/kernel/tests/support/clock_pump.h"
#include "os/kernel/tests/support/temp_root.h"
#include "sim/card.h"
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace sim = talvex::sim;
namespace kern = talvex::kern;
using talvex::host::DriverHost;
using talvex::host::HostOptions;

const char* kDevMap = "SYSTEM/CurrentControlSet/Services/talvex_dax/kcdDevMap";
// A userspace tool at work on the card: its hardware preparation waits while
// the register is not zero.
constexpr uint32_t kToolsRegister = 4708;

class StartOrder : public ::testing::Test {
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
        host_.stop();
        pump_.reset();
        kern::clock_set_virtual(false);
        log_.reset();
        kern::debugger_mute_stderr(false);
        std::string cmd = "rm -rf " + root_;
        (void)!std::system(cmd.c_str());
    }

    // A fresh root with one card of each profile, slot i on bus i + 1.
    void make(const std::vector<std::string>& profiles)
    {
        std::string error;
        std::vector<talvex::test::MachineCard> machine;
        for (size_t i = 0; i < profiles.size(); ++i)
            machine.push_back({profiles[i], "standard", "TV00000031" + std::to_string(100 + i)});
        ASSERT_TRUE(talvex::test::make_machine(root_, machine, error)) << error;
    }
    HostOptions options(std::function<void(unsigned, sim::Card*)> found = {})
    {
        HostOptions o;
        o.root = root_;
        o.serve_sockets = false;
        o.virtual_clock = true;
        o.card_found = std::move(found);
        return o;
    }
    void start(const HostOptions& o)
    {
        if (!pump_)
            pump_ = std::make_unique<kern::testing::clock_pump>([this](uint64_t* e) { return host_.devices_idle(e); });
        std::string error;
        ASSERT_EQ(host_.start(o, error), 0) << error;
    }
    // The number the driver's map gives the pipeline of the card on `bus`.
    static uint32_t mapped(unsigned bus, unsigned pipeline = 0)
    {
        char name[32];
        std::snprintf(name, sizeof name, "000:%3.3u:00.0-%u", bus, pipeline);
        uint32_t n = 0xFFFFFFFFu;
        kern::reg_get_dword(kDevMap, name, &n);
        return n;
    }
    // The log from here on.
    void new_log()
    {
        log_.reset();
        log_ = std::make_unique<kern::testing::DebugCapture>(root_);
    }
    // Waits until the log holds `line`; the real-time bound only ends a
    // hang (a host that never gets there), however slowly the host runs.
    bool wait_for_log(const std::string& line)
    {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (!log_->contains(line)) {
            if (std::chrono::steady_clock::now() > bound) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    std::string root_;
    DriverHost host_;
    std::unique_ptr<kern::testing::clock_pump> pump_;
    std::unique_ptr<kern::testing::DebugCapture> log_;
};

// A card of two pipelines in the first slot: its second pipeline is numbered
// at its working-state entry, long after the next card's device add, and
// still gets its number before that card does.
TEST_F(StartOrder, NewNumbersFollowTheSlotsAlsoPastASecondPipeline)
{
    make({"dual", "small", "small"});
    start(options());
    EXPECT_EQ(host_.control_devices(), (std::vector<unsigned>{0, 1, 2, 3}));
    EXPECT_EQ(mapped(1, 0), 0u);
    EXPECT_EQ(mapped(1, 1), 1u);
    EXPECT_EQ(mapped(2), 2u);
    EXPECT_EQ(mapped(3), 3u);
    EXPECT_TRUE(log_->contains("kcd1 at 0000:01:00.0-1\n")) << log_->text();
    EXPECT_TRUE(log_->contains("kcd2 at 0000:02:00.0\n")) << log_->text();
}

// Two locations the map gives the same number, the second pipeline of the
// first card and the next card: the first card's pipeline keeps it, numbered
// at its working-state entry well after the next card's device add; the next
// card gets a temporary number, as when the cards start one after another.
TEST_F(StartOrder, ANumberTwoLocationsShareGoesToTheFirstSlot)
{
    make({"dual", "small"});
    start(options());
    host_.stop();
    ASSERT_EQ(mapped(1, 1), 1u);
    ASSERT_EQ(mapped(2), 2u);
    ASSERT_EQ(kern::reg_set_dword(kDevMap, "000:002:00.0-0", 1), 0);
    new_log();
    start(options());
    const std::string log = log_->text();
    EXPECT_TRUE(log_->contains("kcd0 at 0000:01:00.0\n")) << log;
    EXPECT_TRUE(log_->contains("kcd1 at 0000:01:00.0-1\n")) << log;
    EXPECT_TRUE(log_->contains("Failed to claim an already in use device number kcd1 for device 000:002:00.0-0."))
        << log;
    EXPECT_TRUE(log_->contains("has been allocated for device 000:002:00.0-0.")) << log;
    EXPECT_EQ(log_->count("Failed to claim"), 1u) << log;
    EXPECT_EQ(host_.control_devices().size(), 3u);
}

// The first card held in its hardware preparation (a tool at work on it):
// the second card, whose number the map holds, comes up meanwhile.
TEST_F(StartOrder, ACardWithKnownNumbersDoesNotWaitForThePreparationOfTheCardBefore)
{
    make({"small", "small"});
    start(options());
    host_.stop();
    ASSERT_EQ(mapped(1), 0u);
    ASSERT_EQ(mapped(2), 1u);

    // Set on the starting thread, read here once its log says it is held.
    std::atomic<sim::Card*> first{nullptr};
    const HostOptions o = options([&](unsigned slot, sim::Card* c) {
        if (slot == 0) {
            c->mmio_write32(sim::bar_register_page[0] + kToolsRegister, 1);
            first.store(c, std::memory_order_release);
        }
    });
    new_log();
    std::thread starting([&] { start(o); });
    ASSERT_TRUE(wait_for_log("kcd0: waiting for userspace tool(s)\n")) << log_->text();
    const bool second_came_up = wait_for_log("kcd1: controller started\n");
    first.load(std::memory_order_acquire)->mmio_write32(sim::bar_register_page[0] + kToolsRegister, 0);
    starting.join();
    EXPECT_TRUE(second_came_up) << "the second card waited for the first one's preparation\n" << log_->text();
    EXPECT_TRUE(log_->contains("kcd0: done waiting for userspace tool(s)\n")) << log_->text();
    EXPECT_TRUE(log_->contains("kcd0: controller started\n")) << log_->text();
    EXPECT_EQ(host_.control_devices(), (std::vector<unsigned>{0, 1}));
}

}  // namespace
