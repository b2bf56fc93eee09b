// Board management on simulated cards, driven by the virtual clock: the
// sensor caches and the monitor's poll, thermal throttling and the failure
// above the band, supply and temperature alarms (real and spurious), the
// power-limit throttle, the lifetime extender on usage histories, LEDs and
// beacon, and the information-tree nodes read through the control
// dispatcher.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driver/blockdev/varkel_control.h"
#include "driver/board/board_chan.h"
#include "driver/board/board_channel.h"
#include "driver/board/board_mgmt.h"
#include "driver/board/nvdata.h"
#include "driver/board/pellix_card.h"
#include "driver/board/tests/no_channel.h"
#include "driver/board/smp_bus.h"
#include "driver/board/smp_msg.h"
#include "driver/channel/chan_hooks.h"
#include "driver/channel/chan_layers.h"
#include "driver/channel/eq.h"
#include "driver/channel/nand_dev.h"
#include "driver/platform/services/kinfo.h"
#include "driver/platform/services/kvkl_globals.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_thread.h"
#include "driver/binding/pellix_fdo.h"
#include "os/kernel/clock.h"
#include "os/kernel/device_clock.h"
#include "os/kernel/dma.h"
#include "os/kernel/pci.h"
#include "os/kernel/tests/support/temp_root.h"
#include "sim/board/board.h"
#include "sim/card.h"
#include "sim/card_image.h"
#include "sim/ini.h"
#include "talvex/ioctl.h"
#include "talvex/ioctl_info.h"

#include "driver/board/tests/board_layers_double.h"
#include "driver/board/tests/virtual_sleeps.h"

namespace {

namespace sim = talvex::sim;
namespace kern = talvex::kern;

struct no_irq final : talvex::hw::InterruptSink {
    void raise(unsigned) override {}
};

uint32_t bar_read(void* ctx, uint64_t off) { return static_cast<sim::Card*>(ctx)->mmio_read32(off); }
void bar_write(void* ctx, uint64_t off, uint32_t v) { static_cast<sim::Card*>(ctx)->mmio_write32(off, v); }

// A channel record made anew (its atomics cannot be assigned).
void renew(nand_dev& d)
{
    std::destroy_at(&d);
    std::construct_at(&d);
}

class BoardSim : public kern::testing::VirtualKernelTest {
protected:
    std::unique_ptr<sim::Card> card;
    no_irq irq;
    pellix_pipeline pipe{};
    nand_dev dev{};
    FDO_CONTEXT* fdo = nullptr;

    static void SetUpTestSuite()
    {
        kvkl_param_table_init();
        pellix_card_globals_init();
        pellix_card_channel_install_for_test(&kNoChannel);
        smp_bus_stall = [](uint32_t) {};
    }
    static void TearDownTestSuite()
    {
        pellix_card_channel_install_for_test(nullptr);
        pellix_card_globals_exit();
        kvkl_param_table_fini();
    }

    // `board_keys`: [board] settings of the card image; with them the card
    // runs on the virtual clock (the device times they set pass with it).
    void start(const char* profile = "default", const char* variant = "standard",
               const std::vector<std::pair<std::string, std::string>>& board_keys = {})
    {
        std::string error;
        // A serial of its own: the card list keeps every card the suite started.
        static int serial = 0;
        const std::string sn = "TV0000000270" + std::to_string(10 + serial++);
        const std::string dir = root_ + "/card-" + sn;
        ASSERT_EQ(sim::card_image_create_variant(dir, profile, variant, sn, error), 0) << error;
        if (!board_keys.empty()) {
            sim::Ini ini;
            ASSERT_TRUE(sim::ini_load(dir + "/card.ini", ini, error)) << error;
            for (const auto& [k, v] : board_keys) ini.section("board").set(k, v);
            ASSERT_TRUE(sim::ini_save(dir + "/card.ini", ini, error)) << error;
        }
        card = sim::Card::open(dir, {0, 1, 0, 0}, talvex::hw::InterruptMode::msi, error);
        ASSERT_TRUE(card) << error;
        if (!board_keys.empty()) card->set_clock(&kern::device_clock());
        card->connect(&kern::dma_map(), &irq);
        pipe.channels[0] = &dev;
        dev.pipeline = &pipe;
        std::snprintf(pipe.name, sizeof pipe.name, "kcd0");
        dev.regs = {card.get(),
                    bar_read,
                    bar_write,
                    sim::bar_register_page[0],
                    sim::bar_write_engine[0],
                    sim::bar_read_engine[0],
                    sim::bar_completion[0]};
        kvkl_state_init(&dev.chan_state, PELLIX_CHAN_RUNNING);
        kvkl_spin_lock_init(&dev.exit_lock);
        kvkl_cv_init(&dev.exit_cv);
        ASSERT_EQ(pellix_start_controller(&pipe, 0, 0, nullptr), 0);
        // The channel is not part of these tests: the pipeline runs as if it were.
        pipe.pellix_minimal_mode_reason = 0;
        kvkl_state_set(&dev.chan_state, PELLIX_CHAN_RUNNING, 0);
        std::snprintf(dev.name, sizeof dev.name, "kcd0");
        // The operation times the controller reports at start (the throttle bases).
        pellix_reg_write(&dev, 0x90, 100);
        pellix_reg_write(&dev, 0x94, 1000);
        pellix_reg_write(&dev, 0x98, 2000);
        // What channel bring-up does for board management, with the board's
        // hooks in place for the channel (controller start installs them when
        // it has a channel to start).
        pellix_board_hooks_install(&pellix_board_channel_hooks);
        ASSERT_EQ(pellix_fpga_voltage_check(&dev), 0);
        pellix_fpga_setpoints(&dev);
        ASSERT_EQ(pellix_throttle_stats_init(&dev), 0);
        ASSERT_EQ(pellix_powermon_init(&dev), 0);
        ASSERT_EQ(pellix_thermal_init(&dev), 0);
        ASSERT_EQ(pellix_lifetime_init(&dev), 0);
        ASSERT_EQ(smp_adc_cache_alloc(&pipe), 0);
    }
    void TearDown() override
    {
        if (card) {
            pellix_stop_controller(&pipe);
            card->connect(nullptr, nullptr);
            card->set_clock(nullptr);
            card.reset();
        }
        kvkl_state_destroy(&dev.chan_state);
        VirtualKernelTest::TearDown();
    }
    sim::board::Board& board() { return static_cast<sim::board::BoardModule*>(card->module(0, "board"))->board(); }
    // One monitor round `us` after the last.
    void poll(uint64_t us)
    {
        kern::clock_advance_us(us);
        smp_poll(&pipe);
    }
    void polls(int n, uint64_t us)
    {
        for (int i = 0; i < n; ++i) poll(us);
    }
    uint32_t reg(uint32_t off) { return pellix_reg_read(&dev, off); }
    // The NV data as post-registration loads it (a card without a LEB map
    // starts a fresh block), with the lifetime dates a manager handed in.
    void nv_with_dates(uint64_t start, uint64_t target)
    {
        ASSERT_EQ(pellix_nvdata_init(&pipe), 0);
        pellix_nvdata_block b;
        pellix_nvdata_fresh(&b, start, 0, 0);
        b.start_date = start;
        b.target_date = target;
        std::vector<uint8_t> bytes(PELLIX_NVDATA_BYTES);
        pellix_nvdata_encode(&b, bytes.data());
        ASSERT_EQ(pellix_nvdata_history_set(&pipe, bytes.data()), 0);
    }
    uint32_t base() { return pipe.board->thr.base[0]; }
    void expect_nand_band_from_both_lists(const char* variant)
    {
        start("bus", variant);
        ASSERT_EQ(pipe.adapter_type, 4u);
        EXPECT_EQ(pipe.board->adc.temp_addr[0], 0x88u);
        EXPECT_EQ(pipe.board->adc.temp_addr[1], 0x8Cu);
        board().set_reading(sim::board::Reading::die, sim::board::die_code(40));
        board().set_nand_temperature(0, 810);  // 81 C: band 78..84
        polls(40, 1000000);
        EXPECT_EQ(smp_nand_temperature_max(&pipe), 810);
        EXPECT_EQ(smp_core_temperature(&pipe), 350);
        const uint32_t amount = reg(0x94) - base();
        EXPECT_GE(amount, 15 * base());
        EXPECT_LE(amount, 16 * base());
        EXPECT_EQ(pipe.board->thermal.cause, 2u);
    }
};

// ---------------------------------------------------------------------------

TEST_F(BoardSim, SensorCachesFillFromTheBoardAndFeedTheAggregates)
{
    start();
    board().set_nand_temperature(0, 450);
    board().set_nand_temperature(1, 512);
    board().set_nand_temperature(2, 0);
    board().set_board_temperature(333);
    board().set_reading(sim::board::Reading::die, sim::board::die_code(50));
    EXPECT_EQ(smp_nand_temperature(&pipe), 0);  // nothing read yet
    ASSERT_EQ(pellix_nvdata_init(&pipe), 0);
    poll(1000000);
    // The NV data's history takes the controller's sample and the lowest sensor (the board's 33.3 C).
    std::vector<uint8_t> nv(PELLIX_NVDATA_BYTES);
    ASSERT_EQ(pellix_nvdata_snapshot(&pipe, nv.data()), 0);
    EXPECT_EQ(int8_t(nv[126]), 50);
    EXPECT_EQ(int8_t(nv[127]), 33);
    // A zero NAND reading does not count; the mean is in whole degrees.
    EXPECT_EQ(smp_nand_temperature(&pipe), (450 + 512) / 2 / 10);
    EXPECT_EQ(smp_nand_temperature_max(&pipe), 512);
    EXPECT_EQ(smp_core_temperature(&pipe), 333);
    // A stuck sensor is disabled on the first poll only.
    board().set_nand_temperature(2, 995);
    poll(1000000);
    EXPECT_EQ(smp_nand_temperature_max(&pipe), 995);
}

// Equalization ages data at the NAND sensors' mean, else at the board
// sensor, else at the controller's last thermal sample less 10.
TEST_F(BoardSim, EqualizationAgesDataAtTheSensedTemperature)
{
    struct {
        const char* name;
        int32_t nand0, nand1, board_tenths, die_c;
        int32_t celsius;  // what the data ages at
    } cases[] = {
        {"NAND sensors", 450, 512, 333, 70, 48},
        {"board sensor", 0, 0, 333, 70, 33},
        {"controller sample", 0, 0, 0, 70, 60},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board().set_nand_temperature(0, c.nand0);
        board().set_nand_temperature(1, c.nand1);
        board().set_nand_temperature(2, 0);
        board().set_board_temperature(c.board_tenths);
        board().set_reading(sim::board::Reading::die, sim::board::die_code(c.die_c));
        poll(1000000);
        EXPECT_EQ(pellix_eq_core_sample(&dev), c.die_c);
        const int64_t age = 86400;
        EXPECT_EQ(pellix_eq_effective_age(&dev, age), pellix_eq_weigh_age(&dev, c.celsius, age));
    }
}

TEST_F(BoardSim, StuckNandSensorsAreDisabledOnTheFirstPollUpToThree)
{
    start();
    for (unsigned i = 0; i < 3; ++i) board().set_nand_temperature(i, 995);
    kern::testing::DebugCapture dbg(root_);
    poll(1000000);
    EXPECT_EQ(dbg.count("appears invalid, disabling."), 3u);
    EXPECT_EQ(smp_nand_temperature(&pipe), 0);
    EXPECT_EQ(smp_nand_temperature_max(&pipe), 0);
}

TEST_F(BoardSim, JunctionAndConversionsStayExact)
{
    struct {
        uint32_t code;
        int32_t tenths;
    } cases[] = {{42022, 500}, {0xFFFF, 2308}, {0, -2731}};
    for (const auto& c : cases) EXPECT_EQ(smp_junction_tenths(c.code), c.tenths) << c.code;
    EXPECT_EQ(pellix_thermal_celsius(0x9B00), 32);
    EXPECT_EQ(pmp_limit_code(24750), 0x2902);
    EXPECT_EQ(pmp_limit_code(1000000) >> 8, 0xFF);  // no 16-bit wrap
    // The current register is signed: a reversed shunt reads negative.
    const struct {
        uint16_t raw;
        int32_t ma;
    } currents[] = {{0, 0}, {900, 1098}, {0x7FFF, 40000}, {0xFFFF, -1}, {0xFC7C, -1098}, {0x8000, -40001}};
    for (const auto& c : currents) EXPECT_EQ(pmp_current_from_raw(c.raw), c.ma) << c.raw;
    EXPECT_EQ(pellix_sysmon_alarm_code(90) | 0xC7B40000u, 0xC7B4B840u);
}

TEST_F(BoardSim, BusBoardReadsTheBoardSensorAndTheJunction)
{
    start("bus");
    // The sensor's byte is signed.
    const struct {
        int tenths;
        const char* line;
    } rows[] = {{410, "0x80 board            deg_C    41.0  \n"}, {-10, "0x80 board            deg_C    -1.0  \n"}};
    board().set_reading(sim::board::Reading::die, 42022);
    for (const auto& r : rows) {
        board().set_board_temperature(r.tenths);
        poll(1000000);
        kinfo_show_ctx out{};
        std::vector<char> buf(4096);
        out.buf = buf.data();
        out.capacity = buf.size();
        smp_print_sensor_table(&out, &pipe);
        const std::string t(buf.data(), out.written);
        EXPECT_NE(t.find("0x8c junction         deg_C    50.0  \n"), std::string::npos) << t;
        EXPECT_NE(t.find(r.line), std::string::npos) << t;
    }
}

// A management processor that takes the mailbox's bytes slower than the
// driver writes them fills the transmit FIFO (8 bytes; a frame is longer):
// the driver holds the rest of a frame back while it reads full and sends it
// in later passes, so the start's identify and the sensor lists get through
// (a byte written into a full FIFO would be lost and the frame dropped).
TEST_F(BoardSim, AFullMailboxHoldsTheRestOfAFrameBack)
{
    virtual_sleeps sleeps;
    start("default", "standard", {{"mailbox_fifo", "8"}, {"mailbox_byte_us", "500"}});
    board().set_nand_temperature(0, 512);
    poll(1000000);
    EXPECT_EQ(smp_nand_temperature_max(&pipe), 512);
    EXPECT_EQ(smp_core_temperature(&pipe), 350);
}

// The EEPROM's write cycle (5 ms on the device clock) ends before the
// driver's next byte: what it wrote reads back, byte for byte.
TEST_F(BoardSim, EepromBytesWrittenAtTheDevicesPaceReadBack)
{
    virtual_sleeps sleeps;
    start("bus", "standard", {{"eeprom_write_us", "5000"}});
    const uint8_t bytes[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    ASSERT_EQ(smp_eeprom_write(&dev, 0xB0, bytes, sizeof bytes), 0);
    uint8_t back[6] = {};
    ASSERT_EQ(smp_eeprom_read(&dev, 0xB0, back, sizeof back), 0);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 6), std::vector<uint8_t>(bytes, bytes + 6));
    // A write straight after another finds the device busy.
    EXPECT_EQ(smp_bus_write_reg(&dev, 0xB0, 10, 0x77), 0);
    EXPECT_NE(smp_bus_write_reg(&dev, 0xB0, 11, 0x78), 0) << "within the first write's cycle";
    kern::clock_advance_us(5000);
    EXPECT_EQ(board().eeprom(0xB0)[10], 0x77);
    EXPECT_NE(board().eeprom(0xB0)[11], 0x78);
}

// An answer of the management processor that does not hold whole 5-byte
// entries empties its list; a shorter answer of whole entries keeps them.
TEST_F(BoardSim, ListAnswersOfPartEntriesEmptyTheList)
{
    start();
    struct cut_case {
        uint32_t bytes;  // of the controller's temperature list {NAND_0-2, junction}
        int32_t nand_mean, nand_max;
        int32_t board;  // the adapter's list holds one entry, the board sensor (35.0 C)
    } cases[] = {
        {12, 0, 0, 350},
        {0, 0, 0, 0},
        {10, 42, 430, 350},  // NAND_0 and NAND_1 (42.0 and 43.0 C)
        {UINT32_MAX, 42, 430, 350},
    };
    board().set_nand_temperature(0, 420);
    board().set_nand_temperature(1, 430);
    board().set_nand_temperature(2, 425);
    poll(1000000);
    ASSERT_EQ(smp_nand_temperature_max(&pipe), 430);
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.bytes);
        board().set_list_cut(9, c.bytes);
        poll(1000000);
        EXPECT_EQ(smp_nand_temperature(&pipe), c.nand_mean);
        EXPECT_EQ(smp_nand_temperature_max(&pipe), c.nand_max);
        EXPECT_EQ(smp_core_temperature(&pipe), c.board);
    }
}

// ---------------------------------------------------------------------------
// Thermal

TEST_F(BoardSim, RisingTemperatureThrottlesInTheBandAndFailsTheChannelOnceAbove)
{
    start();
    kern::testing::DebugCapture dbg(root_);
    ASSERT_GT(base(), 0u);
    struct step {
        int celsius;
        uint32_t min_factor, max_factor;  // throttle / base, converged
    } steps[] = {
        {70, 0, 0},  // below the band
        {78, 0, 0},  // at the band's lower end
        {82, 15, 16},  // half-way: (82 - 78) / 8 x 32
        {85, 27, 28},  // (85 - 78) / 8 x 32
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.celsius);
        board().set_reading(sim::board::Reading::die, sim::board::die_code(s.celsius));
        polls(40, 1000000);
        const uint32_t amount = reg(0x94) - base();
        EXPECT_GE(amount, s.min_factor * base());
        EXPECT_LE(amount, s.max_factor * base());
        EXPECT_FALSE(pellix_channel_failed(&dev));
    }
    EXPECT_EQ(dbg.count("Thermal throttling activated"), 1u);
    // Above the band: the channel fails once; the request keeps rising by one.
    board().set_reading(sim::board::Reading::die, sim::board::die_code(88));
    polls(40, 1000000);
    EXPECT_TRUE(pellix_channel_failed(&dev));
    EXPECT_EQ(dbg.count("over maximum (85 C) - disabling channel."), 1u);
    EXPECT_EQ(dev.failures, 1u);
    const uint32_t a = reg(0x94);
    poll(1000000);
    EXPECT_EQ(reg(0x94), a + 1);
}

TEST_F(BoardSim, HotNandThrottlesInItsNarrowerBand)
{
    start();
    board().set_reading(sim::board::Reading::die, sim::board::die_code(40));
    board().set_nand_temperature(0, 810);  // 81 C: band 78..84
    polls(40, 1000000);
    const uint32_t amount = reg(0x94) - base();
    // (81 - 78) / 6 x 32 = 16 x base.
    EXPECT_GE(amount, 15 * base());
    EXPECT_LE(amount, 16 * base());
    EXPECT_EQ(pipe.board->thermal.cause, 2u);
}

// The board's sensor lists lie with the management processor at 0x88 (node
// 0), the controller's NAND and junction sensors with its base code at 0x8C
// (node 1): only a driver that reads both throttles in the NAND band.
TEST_F(BoardSim, AdapterTypeFourReadsTheManagementProcessorsLists)
{
    expect_nand_band_from_both_lists("adapter-type-4");
}

// Board type 5 is taken as adapter type 4.
TEST_F(BoardSim, BoardTypeFiveReadsTheManagementProcessorsLists) { expect_nand_band_from_both_lists("adapter-type-5"); }

// ---------------------------------------------------------------------------
// Alarms

TEST_F(BoardSim, SupplyAndTemperatureAlarmsFailOnlyWhenReal)
{
    struct alarm_case {
        const char* name;
        uint16_t core, aux;  // readings set before the alarm (0: unchanged)
        int die;  // degrees (0: unchanged)
        uint32_t status;
        int from_hw;
        bool fails;
        const char* message;
        uint32_t kind;
    } cases[] = {
        {"core out of spec", 20000, 0, 0, 0x200, 1, true, "Voltage 'core' is out of spec.", PELLIX_ALARM_CORE},
        {"core spurious", 0, 0, 0, 0x200, 1, false, "Voltage 'core' spurious intr.", 0},
        {"aux out of spec", 0, 50000, 0, 0x400, 1, true, "Voltage 'aux' is out of spec.", PELLIX_ALARM_AUX},
        {"aux spurious", 0, 0, 0, 0x400, 1, false, "Voltage 'aux' spurious intr.", 0},
        {"spurious aux does not mask a real core", 20000, 0, 0, 0x600, 1, true, "Voltage 'core' is out of spec.",
         PELLIX_ALARM_CORE},
        {"test alarm is real", 0, 0, 0, 0x200, 0, true, "Voltage 'core' is out of spec.", PELLIX_ALARM_CORE},
        {"temperature below the maximum", 0, 0, 60, 0x100, 1, false, "Thermal spurious intr (Actual=60 C Trigger=85 C)",
         0},
        {"temperature above the maximum", 0, 0, 90, 0x100, 1, true, "Temperature is too high (90 C)",
         PELLIX_ALARM_TEMP},
        {"over-temperature", 0, 0, 126, 0x800, 1, true, "Overtemperature detected (126 C)", PELLIX_ALARM_OVERTEMP},
    };
    for (const alarm_case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        if (c.core) board().set_reading(sim::board::Reading::core, c.core);
        if (c.aux) board().set_reading(sim::board::Reading::aux, c.aux);
        if (c.die) board().set_reading(sim::board::Reading::die, sim::board::die_code(c.die));
        kern::testing::DebugCapture dbg(root_);
        pellix_sysmon_alarm_intr(&pipe, c.status, c.from_hw);
        EXPECT_EQ(pellix_channel_failed(&dev), c.fails);
        // The alarm source stays masked only after a real alarm: a spurious
        // one leaves it open for the next.
        EXPECT_EQ((reg(0x500) >> 24) & 1, c.fails ? 1u : 0u);
        EXPECT_TRUE(dbg.contains(c.message)) << dbg.text();
        pellix_alert_record r{};
        pellix_sysmon_alert_get(&pipe, &r);
        EXPECT_EQ(r.last_kind, c.kind);
        // A real alarm is recorded with its window, also beside a spurious one.
        uint16_t lo = 0, hi = 0;
        pellix_sysmon_alarm_limits(&pipe, c.kind, &lo, &hi);
        EXPECT_EQ(r.lower, lo);
        EXPECT_EQ(r.upper, hi);
        TearDown();
        card.reset();
        pipe = {};
        renew(dev);
        SetUp();
    }
}

TEST_F(BoardSim, BringUpRefusesBadSuppliesAndProgramsTheWindows)
{
    start();
    board().set_reading(sim::board::Reading::core, 20753);
    kern::testing::DebugCapture dbg(root_);
    EXPECT_EQ(pellix_check_fpga_voltages(&pipe), 1);
    EXPECT_TRUE(dbg.contains("Invalid FPGA core voltage: 949mV")) << dbg.text();
    board().set_reading(sim::board::Reading::core, 20754);
    EXPECT_EQ(pellix_check_fpga_voltages(&pipe), 0);
    // A flush alarm with the capacitor missing (300 mV, outside 319-414 mV).
    board().set_reading(sim::board::Reading::capacitor, 19661);
    pellix_sysmon_program_alarms(&pipe);
    EXPECT_EQ(reg(0x54C) & 0xFFFF, 20928u);
    pellix_sysmon_alarm_intr(&pipe, 0x1000, 1);
    EXPECT_TRUE(dbg.contains("powercut flush supported but NOT installed (300 mV)."));
    EXPECT_EQ(reg(0x54C) & 0xFFFF, 20928u);
    EXPECT_EQ(reg(0x548) & 0xFFFF, 27136u);
    EXPECT_FALSE(pellix_channel_failed(&dev));
}

// ---------------------------------------------------------------------------
// Power limit

// On a bus board the monitor chip measures (its comparator keeps the limit in
// 600 mW steps); on a message board the management processor does.
TEST_F(BoardSim, PowerAboveTheLimitThrottlesStepwiseAndDecays)
{
    const struct {
        const char* profile;
        uint32_t limit_mw;
    } boards[] = {{"bus", 24600}, {"default", 24750}};
    for (const auto& bd : boards) {
        SCOPED_TRACE(bd.profile);
        kern::testing::DebugCapture dbg(root_);
        start(bd.profile);
        ASSERT_TRUE(pipe.board->pm.present);
        ASSERT_TRUE(pipe.power_limit_watched);
        EXPECT_TRUE(dbg.contains("PCIe power monitor enabled (master). Limit set to 24.750 watts.")) << dbg.text();
        EXPECT_EQ(pmp_limit_in_force(&pipe), bd.limit_mw);
        auto interrupt_path = [&] {
            // What the channel's completion path does with the power alert record.
            if (reg(0x73C) & (1u << 14)) pellix_board_channel_hooks.powermon_alert(&dev);
        };
        board().set_power(12000, 2800);  // about 34 W
        interrupt_path();
        ASSERT_EQ(pellix_board_chan_view(&dev).powermon_alert_pending.load(), 1);
        uint32_t last = 0;
        for (int i = 0; i < 50; ++i) {
            poll(100000);
            interrupt_path();
            EXPECT_GE(pipe.board->pm.level, last);
            last = pipe.board->pm.level;
        }
        EXPECT_GT(last, 10u);
        EXPECT_EQ(reg(0x94), base() + (base() * last >> 3));
        pellix_alert_record r{};
        pellix_sysmon_alert_get(&pipe, &r);
        EXPECT_EQ(r.last_kind, PELLIX_ALARM_POWER);
        EXPECT_EQ(r.upper, bd.limit_mw);
        // Below the limit the level falls by one per sample down to idle.
        board().set_power(12000, 1000);
        for (int i = 0; i < 400 && pipe.board->pm.state; ++i) poll(100000);
        EXPECT_EQ(pipe.board->pm.level, 0u);
        EXPECT_EQ(pipe.board->pm.state, 0u);
        EXPECT_EQ(reg(0x94), base());
        TearDown();
        card.reset();
        pipe = {};
        renew(dev);
        SetUp();
    }
}

// ---------------------------------------------------------------------------
// Lifetime extender

TEST_F(BoardSim, LifetimeExtenderPacesWritesTowardTheTargetDate)
{
    struct history {
        const char* name;
        double rate;  // of the allowed rate
        int minutes;
        bool throttled;  // at the end
    } rows[] = {
        {"on pace", 1.0, 520, false},
        {"half pace", 0.5, 520, false},
        {"half again as fast", 1.5, 520, true},
        {"twice as fast", 2.0, 520, true},
    };
    for (const history& h : rows) {
        SCOPED_TRACE(h.name);
        start();
        pipe.mid.board_flags[0] = 1;  // allowed
        pipe.mid.board_flags[3] = 1;  // accepts target changes
        ASSERT_EQ(pellix_lifetime_init(&dev), 0);
        ASSERT_EQ(pipe.board->le.enabled, 1u);
        const uint64_t now = pellix_posix_time();
        nv_with_dates(now - 86400, now - 86400 + 365ull * 86400);
        // A data client is attached: the flash layer says so through its hooks.
        static constexpr pellix_flash_hooks attached = {
            [](nand_dev*) { return 0; },
            [](nand_dev*) { return 0; },
            [](const nand_dev*, uint64_t* now, uint64_t* peak) { *now = *peak = 0; },
            [](const nand_dev*) { return true; },
        };
        pellix_flash_hooks_install(&attached);
        kern::testing::DebugCapture dbg(root_);
        uint32_t amount = 0, peak = 0;
        for (int m = 0; m < h.minutes; ++m) {
            const uint64_t allowed = pipe.board->le.allowed_rate
                                         ? pipe.board->le.allowed_rate
                                         : pipe.board->le.budget / pipe.board->le.lifespan_minutes;
            dev.bytes_appended += uint64_t(double(allowed) * h.rate);
            poll(60ull * 1000000);
            amount = pipe.board->thr.last[PELLIX_SRC_LIFETIME][0];
            if (amount > peak) peak = amount;
        }
        EXPECT_EQ(reg(0x94), base() + amount);
        EXPECT_TRUE(dbg.contains("Lifetime extender configured for target date")) << dbg.text();
        EXPECT_EQ(pipe.board->le.lifespan_days, 365u);
        EXPECT_EQ(amount > 0, h.throttled) << amount;
        if (h.throttled) {
            EXPECT_LE(amount, 12500000u - base());
        } else {
            EXPECT_EQ(peak, 0u);
        }
        pellix_flash_hooks_install(nullptr);
        TearDown();
        card.reset();
        pipe = {};
        renew(dev);
        SetUp();
    }
}

TEST_F(BoardSim, LifetimeExtenderRefusesBadTargetsAndHonoursTheBypass)
{
    start();
    pipe.mid.board_flags[0] = 1;
    pipe.mid.board_flags[1] = 1;
    pipe.mid.board_flags[3] = 1;
    ASSERT_EQ(pellix_lifetime_init(&dev), 0);
    const uint64_t now = pellix_posix_time();
    nv_with_dates(now - 86400, now - 86400 + 189216000ull + 1);  // over six years
    kern::testing::DebugCapture dbg(root_);
    uint32_t out[3];
    kern::clock_advance_us(60ull * 1000000);
    pellix_lifetime_extender_eval(&pipe, kvkl_time_us(), out);
    EXPECT_TRUE(dbg.contains("could not configure target date"));
    EXPECT_EQ(pipe.board->le.lifespan_days, pipe.mid.lifespan_days);
    ASSERT_EQ(pellix_nvdata_set_governor_bypass(&pipe), 1);
    for (int i = 0; i < 3; ++i) {
        kern::clock_advance_us(60ull * 1000000);
        EXPECT_EQ(pellix_lifetime_extender_eval(&pipe, kvkl_time_us(), out), 0u);
    }
    EXPECT_EQ(dbg.count("Lifetime extender disabled due to bypass flag"), 1u);
    EXPECT_EQ(pipe.board->le.enabled, 0u);
}

// ---------------------------------------------------------------------------
// LEDs and beacon

TEST_F(BoardSim, LedsShowActivityFaultAndBeacon)
{
    struct led_case {
        const char* name;
        uint64_t written, read;
        bool fail;
        uint32_t beacon;
        std::array<uint8_t, 4> expect;
    } cases[] = {
        {"idle", 0, 0, false, 1, {0, 0, 1, 0}},
        {"150 MB written", 150000000, 0, false, 1, {0, 2, 1, 2}},
        {"fast reads", 0, 600000001, false, 1, {0, 0, 3, 3}},
        {"beacon", 0, 0, false, 2, {1, 1, 1, 1}},
        {"failed channel", 150000000, 0, true, 1, {1, 0, 0, 0}},
    };
    // A message board sets LEDs 0-2 by message (LED 3 stays off); a bus
    // board writes all four into the LED controller's selector, whose first
    // LED takes on and off the other way round.
    for (const char* profile : {"default", "bus"}) {
        SCOPED_TRACE(profile);
        const bool bus = std::strcmp(profile, "bus") == 0;
        start(profile);
        for (const led_case& c : cases) {
            SCOPED_TRACE(c.name);
            pellix_beacon_control(&pipe, c.beacon == 2 ? 1 : 0);
            dev.bytes_appended += c.written;
            dev.bytes_read += c.read;
            if (c.fail) pellix_fail_channel(&dev);
            pellix_update_activity_leds(&dev);
            const auto s = board().led_states();
            EXPECT_EQ(s[0], c.expect[0]);
            EXPECT_EQ(s[1], c.expect[1]);
            EXPECT_EQ(s[2], c.expect[2]);
            EXPECT_EQ(s[3], bus ? c.expect[3] : 0);
        }
        EXPECT_EQ(pellix_beacon_control(&pipe, 2), 0);
        pellix_beacon_control(&pipe, 1);
        EXPECT_EQ(pellix_beacon_control(&pipe, 2), 1);
        pellix_beacon_control(&pipe, 0);
        TearDown();
        card.reset();
        pipe = {};
        renew(dev);
        SetUp();
    }
    EXPECT_EQ(pellix_led_byte_level(300000000), 235u);
    EXPECT_EQ(pellix_led_byte_level(600000001), 246u);
    EXPECT_EQ(pellix_led_byte_level(150000000), 117u);
}

// ---------------------------------------------------------------------------
// Information tree through the control dispatcher

std::string info_read(nand_dev* dev, const std::string& path)
{
    // The caller is in this process.
    struct accessor_scope {
        const kvkl_user_accessor* prev = kvkl_set_user_accessor(kvkl_in_process_user_accessor());
        ~accessor_scope() { kvkl_set_user_accessor(prev); }
    } scope;
    std::vector<uint8_t> buf(sizeof(varkel_ioctl_info_proc) + 8192);
    auto* rec = reinterpret_cast<varkel_ioctl_info_proc*>(buf.data());
    std::snprintf(rec->path, sizeof rec->path, "%s", path.c_str());
    rec->mode = 0;
    const int q = control_ioctl(dev, VARKEL_IOCTL_INFO_PROC, buf.data());
    if (q < 0) return "<query failed " + std::to_string(q) + ">";
    const uint32_t size = rec->size;
    rec->mode = KINFO_MODE_READ;
    rec->size = 8192;
    int rc = control_ioctl(dev, VARKEL_IOCTL_INFO_PROC, buf.data());
    if (rc < 0) return "<read failed " + std::to_string(rc) + ">";
    (void)size;
    const char* text = reinterpret_cast<const char*>(buf.data() + sizeof(varkel_ioctl_info_proc));
    return std::string(text, strnlen(text, 8192));
}

TEST_F(BoardSim, InformationNodesPrintTheirFormats)
{
    start();
    ASSERT_EQ(kinfo_root_init(), 0);
    if (!vkl_info_pellix) {
        ASSERT_EQ(kinfo_mkdir(kinfo_root, "pellix", &vkl_info_pellix), 0);
    }
    // A fixed geometry and counters.
    dev.num_erase_blocks = 1024;
    dev.block_num_pages = 256;
    dev.page_size = 16384;
    dev.total_pads = 2;
    dev.ecc_correctable = 3;
    dev.dma_stats[0] = {7, 1};
    dev.dma_stats[1] = {9, 0};
    dev.ecc_corrected_bits = 12;
    dev.type_stats[1] = {5, 700, 4, 16384, 0, 16384};
    board().set_reading(sim::board::Reading::die, sim::board::die_code(40));
    ASSERT_EQ(pellix_create_device_nodes(&pipe), 0);
    ASSERT_EQ(pellix_create_card_nodes(&pipe), 0);
    poll(1000000);  // the sensor table node appears with the first poll

    struct golden {
        const char* path;
        std::string text;
    } nodes[] = {
        {".varkel.pellix.kcd0.dma0", "write 7 1\n"},
        {".varkel.pellix.kcd0.dma1", "read 9 0\n"},
        {".varkel.pellix.kcd0.program",
         "programs issued:                    0\npage pads:                          0\npage pad bytes:                "
         "     0\n"},
        {".varkel.pellix.kcd0.firmware_version", "109500\n"},
        {".varkel.pellix.kcd0.board_info",
         std::string("Varkel ") + pipe.mid.product + "\n   Size:         4 GBytes unformatted\n   Product:      " +
             pipe.mid.product + "\n   SN:           " + pipe.mid.product_serial +
             "\n   Curr FW Ver:  109500\n   NAND type:    SLC (0)\n   Internal temp: 40 C avg, 40 C max\n"},
        {".varkel.pellix.kcd0.ecc",
         "ecc errors: 0\necc bits corrected: 12\ntotal equalization retry: 0\ntotal equalization retry attempts: 0\n"
         "total parity substitutions: 0\ntotal parity sub attempts: 0\n"},
        {".varkel.pellix.kcd0.bus_enumerated", "yes\n"},
        {".varkel.pellix.kcd0.fpga_upsets", "SBEU  : 0\nSBEU-F: 0\nMBEU  : 0\n"},
        {".varkel.pellix.kcd0.completions_queued_for_offline_cpu", "0\n"},
        {".varkel.pellix.kcd0.mem_stats.alloced_bytes", "0\n"},
        {".varkel.pellix.kcd0.irqs", "not available.\n"},
        {".varkel.pellix.kcd0.soft_ecc_corrections",
         "pad 0: 1=0 2=0 3=0 total=0\npad 1: 1=0 2=0 3=0 total=0\ntotals: 1=0 2=0 3=0 total=0\n"
         "events: 1=0 2=0 3=0 total=0\n"},
        {".varkel.kcd0.channels.0.client", "\n"},
        {".varkel.kcd0.channels.0.geom.page-size", ""},
    };
    for (const golden& g : nodes) {
        if (!g.text.empty()) {
            EXPECT_EQ(info_read(&dev, g.path), g.text) << g.path;
        }
    }
    // Request statistics: completed 4, queued 1, latency 700, bytes 16384.
    const std::string stats = info_read(&dev, ".varkel.kcd0.channels.0.stats");
    // Zero counters print as blanks ("%20.llu").
    const std::string blank(20, ' ');
    EXPECT_NE(stats.find("1                    4     1                  700 " + blank + " " + blank +
                         "                16384                16384 " + blank + "\n"),
              std::string::npos)
        << stats;
    std::string idle = "0 " + blank + " " + std::string(5, ' ');
    for (int i = 0; i < 6; ++i) idle += " " + blank;
    EXPECT_EQ(stats.rfind(idle + "\n", 0), 0u) << stats;
    // Interval statistics show the changes, then zeros.
    EXPECT_NE(info_read(&dev, ".varkel.kcd0.channels.0.interval-stats").find("1                    4"),
              std::string::npos);
    EXPECT_EQ(info_read(&dev, ".varkel.pellix.kcd0.interval-ecc").find("ecc bits corrected: 12\n") != std::string::npos,
              true);
    EXPECT_NE(info_read(&dev, ".varkel.pellix.kcd0.interval-ecc").find("ecc bits corrected: 0\n"), std::string::npos);
    const std::string sensors = info_read(&dev, ".varkel.kcd0.smp.sensors");
    EXPECT_EQ(sensors.rfind("Node       ID   Name             Units    Value\n", 0), 0u) << sensors;
    EXPECT_NE(sensors.find("controller 0x8c junction         deg_C    39.8  \n"), std::string::npos) << sensors;
    EXPECT_NE(sensors.find("adapter    0x1d 12.0V            volts    12."), std::string::npos) << sensors;
    EXPECT_NE(sensors.find("adapter    0x00 fan0             rpm   "), std::string::npos) << sensors;
    char text[96];
    const uint32_t bits[15] = {0x8F};
    pellix_bitmap_range_text(bits, text, sizeof text);
    EXPECT_STREQ(text, "0-3,7");
    pellix_remove_device_nodes(&pipe);
    pellix_remove_card_nodes(&pipe);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Monitor thread, endurance report, upsets, fan

TEST_F(BoardSim, MonitorThreadPollsUntilStopped)
{
    start();
    ASSERT_EQ(kinfo_root_init(), 0);
    ASSERT_EQ(pellix_create_device_nodes(&pipe), 0);
    // Each round waits 20 ms of clock time, which moves on whenever the
    // thread sleeps; its first round creates the sensor table node. That is
    // waited for; the real-time bound only ends a hang.
    virtual_sleeps sleeps(false);
    ASSERT_EQ(smp_thread_start(&pipe), 0);
    EXPECT_TRUE(pellix_chan_flags(&dev) & PELLIX_CF_SMP_WORKER);
    const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!__atomic_load_n(&pipe.board->smp_dir, __ATOMIC_ACQUIRE) && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_NE(__atomic_load_n(&pipe.board->smp_dir, __ATOMIC_ACQUIRE), nullptr);
    smp_thread_stop(&pipe);
    EXPECT_FALSE(pellix_chan_flags(&dev) & PELLIX_CF_SMP_WORKER);
    smp_thread_stop(&pipe);  // a second stop returns at once
    pellix_remove_device_nodes(&pipe);
}

TEST_F(BoardSim, EnduranceReportUpsetsAndFanWarnings)
{
    start();
    const uint64_t e = pipe.mid.endurance * 1000000000ull;
    ASSERT_GT(e, 0u);
    dev.bytes_appended = e / 4;
    poll(1000000);
    const std::vector<uint8_t> r = board().endurance_report();
    ASSERT_EQ(r.size(), 10u);
    uint64_t written = 0;
    for (int i = 0; i < 8; ++i) written |= uint64_t(r[i]) << (8 * i);
    EXPECT_EQ(written, e / 4);
    EXPECT_EQ(r[8], 75);
    EXPECT_EQ(smp_endurance_percent(e, e), 0u);
    EXPECT_EQ(smp_endurance_percent(e / 200 * 3, e), 98u);  // 1.5 % written rounds to 2

    // Upsets counted by the interrupt path are taken once (and handed to the
    // media event log, which needs a LEB map to keep them).
    dev.upsets_single = 2;
    dev.upsets_multi = 1;
    poll(20000);
    poll(20000);
    EXPECT_EQ(pipe.board->upsets_total[0], 2u);
    EXPECT_EQ(pipe.board->upsets_total[1], 0u);
    EXPECT_EQ(pipe.board->upsets_total[2], 1u);
    EXPECT_EQ(dev.upsets_single, 0u);
    EXPECT_EQ(dev.upsets_multi, 0u);

    // A slow fan warns at most every 12 hours.
    pipe.board->fan_min = 3000;
    board().set_fan(2000);
    kern::testing::DebugCapture dbg(root_);
    polls(20, 5000000);
    EXPECT_EQ(dbg.count("Fan 2000 RPM less than minimum threshold 3000"), 1u);
    poll(12ull * 3600 * 1000000);
    EXPECT_EQ(dbg.count("Fan 2000 RPM less than minimum threshold 3000"), 2u);
}

// ---------------------------------------------------------------------------
// PCIe capability

TEST_F(BoardSim, PcieLinkSlotPowerAndErrorClearing)
{
    start();
    // The card on the simulated bus at 00:01.0, as the binding sees it.
    struct bus_adapter final : talvex::hw::PciBus {
        std::vector<talvex::hw::PciFunction*> fns;
        std::vector<talvex::hw::PciFunction*> functions() override { return fns; }
    } bus;
    bus.fns.push_back(card.get());
    kern::pci_set_bus(&bus);
    pci_dev loc{};
    loc.bus = 1;
    pellix_pcie_link link{};
    ASSERT_EQ(pellix_pcie_link_info(&loc, &link), 0);
    EXPECT_EQ(link.max_speed, 3u);
    EXPECT_EQ(link.max_width, 8u);
    EXPECT_EQ(link.slot_power_mw, 25000u);
    EXPECT_EQ(link.error_bits, 0u);

    struct latch_case {
        uint16_t bits;
        bool message;
    } cases[] = {{0x1, false}, {0x2, true}, {0x5, true}, {0x8, false}};
    for (const latch_case& c : cases) {
        card->latch_pcie_errors(c.bits);
        uint32_t bits = 0;
        ASSERT_EQ(pellix_pcie_error_status(&loc, &bits), 0);
        EXPECT_EQ(bits, c.bits);
        kern::testing::DebugCapture dbg(root_);
        pellix_pcie_clear_errors(&loc);
        EXPECT_EQ(dbg.contains("01:00.00: Clearing PCIe errors"), c.message) << c.bits;
        ASSERT_EQ(pellix_pcie_error_status(&loc, &bits), 0);
        EXPECT_EQ(bits, 0u);
    }
    // No function there: no capability.
    pci_dev none{};
    none.bus = 7;
    EXPECT_EQ(pellix_pcie_link_info(&none, &link), 1);
    kern::pci_set_bus(nullptr);
}

}  // namespace
