// Controller start on simulated cards: the MID of each factory variant parses
// to what the factory wrote, through the mailbox on message boards and over the
// bit-level bus on bus boards; MID1 blocks are converted; the MID cache serves
// repeated reads, also in lock mode; the virtual-controller rewrite is written,
// read back, and the next start reads the split configuration.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driver/board/board_chan.h"
#include "driver/board/mid.h"
#include "driver/board/pellix_card.h"
#include "driver/board/tests/no_channel.h"
#include "driver/board/smp_bus.h"
#include "driver/board/smp_msg.h"
#include "driver/channel/nand_dev.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_steps.h"
#include "os/kernel/clock.h"
#include "os/kernel/dma.h"
#include "os/kernel/pool.h"
#include "os/kernel/tests/support/temp_root.h"
#include "sim/board/board.h"
#include "sim/card.h"
#include "sim/card_image.h"
#include "sim/ini.h"
#include "driver/board/tests/virtual_sleeps.h"

namespace {

namespace sim = talvex::sim;

struct no_irq final : talvex::hw::InterruptSink {
    void raise(unsigned) override {}
};

uint32_t bar_read(void* ctx, uint64_t off) { return static_cast<sim::Card*>(ctx)->mmio_read32(off); }
void bar_write(void* ctx, uint64_t off, uint32_t v) { static_cast<sim::Card*>(ctx)->mmio_write32(off, v); }

const char* kSerial = "TV000000000042";

class SimCardStart : public ::testing::Test {
protected:
    std::string root, dir;
    std::unique_ptr<sim::Card> card;
    no_irq irq;
    sim::Ini ini;
    std::unique_ptr<virtual_sleeps> sleeps = std::make_unique<virtual_sleeps>();

    static void SetUpTestSuite()
    {
        kvkl_param_table_init();
        pellix_card_globals_init();
        pellix_card_channel_install_for_test(&kNoChannel);
        // The bus's microsecond stalls do not matter to the simulated devices.
        smp_bus_stall = [](uint32_t) {};
    }
    static void TearDownTestSuite()
    {
        pellix_card_channel_install_for_test(nullptr);
        pellix_card_globals_exit();
        kvkl_param_table_fini();
    }
    // `settings` ({section, key, value}) change card.ini after the factory,
    // before the card opens: identity values the card reports, not what the
    // factory wrote into its EEPROMs and flash.
    void make(const char* profile, const char* variant, const std::vector<std::array<std::string, 3>>& settings = {})
    {
        if (!sleeps->advance.joinable()) sleeps = std::make_unique<virtual_sleeps>();
        root = (std::filesystem::temp_directory_path() / "talvex-bringup-XXXXXX").string();
        ASSERT_NE(mkdtemp(root.data()), nullptr);
        dir = root + "/card";
        std::string error;
        ASSERT_EQ(sim::card_image_create_variant(dir, profile, variant, kSerial, error), 0) << error;
        if (!settings.empty()) {
            sim::Ini changed;
            ASSERT_TRUE(sim::ini_load(dir + "/card.ini", changed, error)) << error;
            for (const auto& [section, key, value] : settings) changed.section(section).set(key, value);
            ASSERT_TRUE(sim::ini_save(dir + "/card.ini", changed, error)) << error;
        }
        open();
        sim::CardImage img;
        ASSERT_TRUE(sim::card_image_open(dir, img, error)) << error;
        ini = img.ini;
    }
    void open()
    {
        std::string error;
        card = sim::Card::open(dir, {0, 1, 0, 0}, talvex::hw::InterruptMode::msi, error);
        ASSERT_TRUE(card) << error;
        card->connect(&talvex::kern::dma_map(), &irq);
    }
    void TearDown() override
    {
        sleeps->stop();
        if (card) card->connect(nullptr, nullptr);
        card.reset();
        std::filesystem::remove_all(root);
    }
    uint32_t board_num(const char* key)
    {
        const auto* s = ini.find("board");
        const std::string* v = s ? s->find(key) : nullptr;
        return v ? uint32_t(std::strtoul(v->c_str(), nullptr, 0)) : 0;
    }
    struct started {
        pellix_pipeline pipe{};
        nand_dev dev{};
    };
    std::unique_ptr<started> start(uint32_t index = 0, pellix_pipeline* master = nullptr)
    {
        auto s = std::make_unique<started>();
        s->pipe.channels[0] = &s->dev;
        s->dev.pipeline = &s->pipe;
        std::snprintf(s->pipe.name, sizeof s->pipe.name, "kcd%u", index);
        s->dev.regs = {card.get(),
                       bar_read,
                       bar_write,
                       sim::bar_register_page[index],
                       sim::bar_write_engine[index],
                       sim::bar_read_engine[index],
                       sim::bar_completion[index]};
        EXPECT_EQ(pellix_start_controller(&s->pipe, index, index, master), 0);
        return s;
    }
    void stop(started& s) { pellix_stop_controller(&s.pipe); }
};

// Reasons besides the channel's own (the channel is not part of these tests).
uint32_t check_reasons(const pellix_pipeline& p) { return p.pellix_minimal_mode_reason & ~uint32_t(0x2000); }

TEST_F(SimCardStart, MidOfEachBoardParsesToTheFactoryValues)
{
    // The capacity-warning parameter reaches the channel (the log's warning threshold).
    const std::pair<const char*, uint32_t> runs[] = {{"default", 1000}, {"bus", 2500}};
    for (const auto& [profile, warning] : runs) {
        SCOPED_TRACE(profile);
        make(profile, "standard");
        kvkl_param_PELLIX_THROTTLE_CAPACITY_WARNING_THRESHOLD = warning;
        auto s = start();
        kvkl_param_PELLIX_THROTTLE_CAPACITY_WARNING_THRESHOLD = 1000;
        const pellix_mid_info& m = s->pipe.mid;
        EXPECT_EQ(check_reasons(s->pipe), 0x1u);  // bit 0 stays: the channel was not started
        EXPECT_STREQ(m.product, "Talvex simulated flash card");
        EXPECT_STREQ(m.product_serial, kSerial);
        EXPECT_EQ(std::string(m.board_serial), std::string(kSerial) + "-B");
        EXPECT_EQ(m.board_type, 7u);
        EXPECT_EQ(s->pipe.adapter_type, 7u);
        EXPECT_EQ(std::string(s->pipe.adapter_serial), std::string(kSerial) + "-B");
        EXPECT_EQ(m.default_capacity_mb, board_num("capacity_mb"));
        EXPECT_EQ(m.max_capacity_mb, board_num("max_capacity_mb"));
        EXPECT_EQ(m.endurance, uint64_t(board_num("endurance_tb")) * 1000);
        EXPECT_EQ(m.leb_range_num, board_num("leb_count"));
        EXPECT_EQ(m.default_sector_size, 512u);
        EXPECT_EQ(m.temp_limit_c, 85u);
        EXPECT_EQ(m.lifespan_days, 1825u);
        EXPECT_EQ(m.ageing_factor, 100u);
        EXPECT_EQ(m.flag15, 1);
        EXPECT_EQ(m.nand_module_mask, board_num("module_mask"));
        // Handed to channel set-up.
        EXPECT_EQ(s->dev.setup_in.leb_range_num, board_num("leb_count"));
        EXPECT_EQ(s->dev.setup_in.powercut_level, 1);
        EXPECT_EQ(s->dev.setup_in.two_plane, board_num("two_plane"));
        EXPECT_EQ(s->dev.setup_in.slc_mode, -1);
        EXPECT_EQ(s->dev.setup_in.bank_limit, 0u);
        // The firmware archive's information block, as the card's flash holds it.
        const pellix_fw_info& fi = pellix_board_chan_view(&s->dev).fw_info;
        EXPECT_TRUE(fi.valid);
        EXPECT_STREQ(fi.name, "talvex-sim controller");
        EXPECT_STREQ(fi.description, "simulated controller firmware");
        EXPECT_EQ(std::vector<uint32_t>(fi.words, fi.words + 4), (std::vector<uint32_t>{7, 1, 20, 11800}));
        EXPECT_EQ(std::vector<uint32_t>(pellix_board_chan_view(&s->dev).capacity_thresholds,
                                        pellix_board_chan_view(&s->dev).capacity_thresholds + 4),
                  (std::vector<uint32_t>{300, warning, 100, 200}));
        EXPECT_EQ(pellix_board_chan_view(&s->dev).sector_size, 512u);
        EXPECT_EQ(pellix_board_chan_view(&s->dev).ioctl_lock_owner, 0xFFFFFFFFu);
        if (std::string(profile) == "default") {
            // Message board: the node tree was discovered and the MID came through the mailbox.
            EXPECT_TRUE(s->pipe.nodes_discovered);
            EXPECT_EQ(s->pipe.smp_nodes[0].len_or_addr, 3u);
            EXPECT_EQ(s->pipe.smp_nodes[PELLIX_NODE_CONTROLLER].len_or_addr, 2u);
            EXPECT_EQ(s->pipe.smp_nodes[PELLIX_NODE_ADAPTER].len_or_addr, 1u);
        } else {
            EXPECT_FALSE(s->pipe.nodes_discovered);
            EXPECT_EQ(s->pipe.smp_nodes[PELLIX_NODE_CONTROLLER].len_or_addr, 0xA0u);
        }
        stop(*s);
        TearDown();
    }
}

// The MID items the hardware leaves open reach channel set-up: the
// simulator writes them from its own tag table, so a tag the driver reads
// differently leaves the value unset here.
TEST_F(SimCardStart, PagePairAndClockOverridesReachChannelSetUp)
{
    const struct {
        const char* variant;
        uint32_t page_pair, period, delay, valid;
    } rows[] = {
        {"standard", 0, 0, 0, 0},
        {"mid-nand-overrides", 1, 15000, 2000, 5},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.variant);
        make("default", r.variant);
        auto s = start();
        EXPECT_EQ(uint32_t(s->dev.setup_in.page_pair), r.page_pair);
        EXPECT_EQ(uint32_t(s->dev.setup_in.clock_period_ps), r.period);
        EXPECT_EQ(uint32_t(s->dev.setup_in.clock_delay_ps), r.delay);
        EXPECT_EQ(uint32_t(s->dev.setup_in.valid_delay), r.valid);
        stop(*s);
        TearDown();
    }
}

const char* g_fail_step = nullptr;
int fail_start_step(const char* table, const char* step)
{
    return std::strcmp(table, "controller start") == 0 && std::strcmp(step, g_fail_step) == 0 ? -EIO : 0;
}

// Each step of a start fails in turn: the start returns the step's error and
// names the step, what the steps before it took is given back (the
// pipeline's list entry, its MID cache and SMP messages, its board record),
// and the same pipeline then starts and stops.
TEST_F(SimCardStart, EachFailedStepIsUndoneAndNamed)
{
    make("default", "standard");
    talvex::kern::testing::DebugCapture dbg(root);
    stop(*start());  // what a first start keeps for good (the card's record)
    const uint64_t blocks = talvex::kern::pool_blocks_out();
    for (const char* step :
         {"parameters", "lists", "set-up", "firmware version", "channel defaults", "SMP", "SMP protocol",
          "manufacturing information", "preallocation", "card serial", "power and firmware", "forced minimal mode",
          "channel name", "card record", "sensor addresses", "channel", "LEDs", "result"}) {
        SCOPED_TRACE(step);
        auto s = std::make_unique<started>();
        s->pipe.channels[0] = &s->dev;
        s->dev.pipeline = &s->pipe;
        std::snprintf(s->pipe.name, sizeof s->pipe.name, "kcd0");
        s->dev.regs = {card.get(),
                       bar_read,
                       bar_write,
                       sim::bar_register_page[0],
                       sim::bar_write_engine[0],
                       sim::bar_read_engine[0],
                       sim::bar_completion[0]};
        g_fail_step = step;
        kvkl_steps_fault = fail_start_step;
        EXPECT_EQ(pellix_start_controller(&s->pipe, 0, 0, nullptr), -EIO);
        kvkl_steps_fault = nullptr;
        EXPECT_EQ(dbg.count(std::string("kcd0: controller start failed at step ") + step + " (-5)\n"), 1u);
        EXPECT_EQ(s->pipe.in_global_list, 0u);
        EXPECT_EQ(s->pipe.board, nullptr);
        EXPECT_EQ(s->pipe.smp, nullptr);
        EXPECT_EQ(talvex::kern::pool_blocks_out(), blocks) << talvex::kern::pool_leak_report();
        ASSERT_EQ(pellix_start_controller(&s->pipe, 0, 0, nullptr), 0);
        EXPECT_EQ(s->pipe.in_global_list, 1u);
        stop(*s);
        s.reset();
        EXPECT_EQ(talvex::kern::pool_blocks_out(), blocks) << talvex::kern::pool_leak_report();
    }
    EXPECT_TRUE(dbg.contains("kcd0: controller start: step result: 0\n")) << "each step's result, verbose";
}

TEST_F(SimCardStart, FactoryFaultsGiveTheirReasons)
{
    const struct {
        const char* profile;
        const char* variant;
        uint32_t reasons;
    } rows[] = {
        {"default", "old-firmware", 0x3},       {"default", "mid-missing-section", 0x201},
        {"default", "mid-bad-checksum", 0x201}, {"default", "no-external-power", 0x9},
        {"bus", "no-external-power", 0x9},      {"default", "smp-boot-loader", 0x101},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.profile) + " " + r.variant);
        make(r.profile, r.variant);
        auto s = start();
        EXPECT_EQ(s->pipe.pellix_minimal_mode_reason, r.reasons);
        EXPECT_EQ(s->pipe.attach_disabled, 1u);
        stop(*s);
        TearDown();
    }
}

// An old-format card (a bus board whatever its profile) keeps MID1 in its
// controller EEPROM: read over the bus and converted, it gives the same values
// as the current layout, and channel set-up is told of the old format.
TEST_F(SimCardStart, Mid1BlockIsConverted)
{
    make("default", "old-format");
    auto s = start();
    const pellix_mid_info& m = s->pipe.mid;
    EXPECT_EQ(check_reasons(s->pipe), 0x1u);
    EXPECT_TRUE(m.old_format);
    EXPECT_STREQ(m.product, "Talvex simulated flash card");
    EXPECT_EQ(m.default_capacity_mb, board_num("capacity_mb"));
    EXPECT_EQ(m.endurance, uint64_t(board_num("endurance_tb")) * 1000);
    EXPECT_EQ(m.default_sector_size, 512u);
    EXPECT_EQ(m.lifespan_days, 1825u);
    EXPECT_EQ(m.board_type, 7u);  // part class of the board's part number
    EXPECT_FALSE(s->pipe.nodes_discovered);
    EXPECT_EQ(s->dev.setup_in.old_format, 1u);
    stop(*s);
}

TEST_F(SimCardStart, CacheServesRepeatedReadsAlsoInLockMode)
{
    make("default", "standard");
    auto s = start();
    pellix_mid_addr a = s->pipe.smp_nodes[PELLIX_NODE_CONTROLLER];
    pellix_mid_record* r1 = nullptr;
    pellix_mid_record* r2 = nullptr;
    ASSERT_EQ(pellix_mid_read(&s->dev, &a, &r1), 0);
    pellix_board_chan_of(&s->dev)->ioctl_lock_count = 1;
    ASSERT_EQ(pellix_mid_read(&s->dev, &a, &r2), 0);
    EXPECT_EQ(r1, r2);
    pellix_mid_addr other = a;
    other.device = 1;
    pellix_mid_record* r3 = nullptr;
    EXPECT_EQ(pellix_mid_read(&s->dev, &other, &r3), -22);
    pellix_board_chan_of(&s->dev)->ioctl_lock_count = 0;
    stop(*s);
}

TEST_F(SimCardStart, VirtualControllerSplitIsWrittenReadBackAndStartsSplit)
{
    make("default", "standard");
    auto s = start();
    s->dev.total_pads = 32, s->dev.parity_pads = 1, s->dev.data_pads = 31;
    const uint32_t cap = s->pipe.mid.default_capacity_mb;
    // The first prefix ([1, 1, 1], the host's own address) answers nothing:
    // its reads time out on the virtual clock.
    // With the management processor answering garbage, the write cannot be
    // done: a failure, the EEPROM unchanged, nothing counted as rewritten.
    auto* board = &static_cast<sim::board::BoardModule*>(card->module(0, "board"))->board();
    const std::vector<uint8_t> before = board->eeprom(0xA0);
    board->set_smp_fault(sim::board::DeviceFault::garbage);
    EXPECT_EQ(pellix_mid_configure_virtual_controller(&s->dev, true, 2), 1);
    board->set_smp_fault(sim::board::DeviceFault::none);
    EXPECT_EQ(board->eeprom(0xA0), before);
    EXPECT_EQ(pellix_mid_configure_virtual_controller(&s->dev, true, 2), 0);
    // Asked again: already so configured, nothing written.
    EXPECT_EQ(pellix_mid_configure_virtual_controller(&s->dev, true, 2), 0);
    stop(*s);

    auto again = start();
    EXPECT_EQ(again->pipe.mid.virtual_controllers, 2u);
    EXPECT_EQ(again->pipe.mid.default_capacity_mb, uint32_t((uint64_t(15) * cap) / 31));
    stop(*again);
}

// Replies whose data length claims more than the frame carries, or more than
// a reply buffer holds, are refused whole: nothing is copied and the exchange
// fails, or its retry gets a sound reply; the next exchange works.
TEST_F(SimCardStart, OverlongRepliesAreRefusedAndTheNextExchangeWorks)
{
    make("default", "standard");
    auto s = start();
    ASSERT_NE(s->pipe.smp, nullptr);
    auto* board = &static_cast<sim::board::BoardModule*>(card->module(0, "board"))->board();
    const smp_addr ctrl{2, {1, 1}};
    uint8_t want[PELLIX_NODE_DESC_BYTES];
    ASSERT_EQ(smp_mailbox_read(&s->pipe, &ctrl, 1, 0, sizeof want, want), sizeof want);
    const struct {
        const char* name;
        uint8_t claimed;
        unsigned replies;  // how many replies carry the claim
        bool refused;
    } rows[] = {
        {"claims 255 bytes: beyond the frame and any reply buffer", 255, 100, true},
        {"claims 65 bytes: one more than a reply buffer", SMP_REPLY_MAX + 1, 100, true},
        {"claims a full reply buffer on a 31-byte reply", SMP_REPLY_MAX, 100, true},
        {"claims one byte more than the frame carries", PELLIX_NODE_DESC_BYTES + 1, 100, true},
        {"one overlong reply, then sound ones", 255, 1, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        uint8_t got[SMP_REPLY_MAX + 16];
        std::memset(got, 0xA5, sizeof got);
        board->set_smp_reply_claim(r.claimed, r.replies);
        const uint32_t n = smp_mailbox_read(&s->pipe, &ctrl, 1, 0, sizeof want, got);
        board->set_smp_reply_claim(0, 0);
        if (r.refused) {
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(std::vector<uint8_t>(got, got + sizeof got), std::vector<uint8_t>(sizeof got, 0xA5))
                << "nothing copied";
        } else {
            EXPECT_EQ(n, sizeof want);
            EXPECT_EQ(std::memcmp(got, want, sizeof want), 0);
        }
        std::memset(got, 0, sizeof got);
        EXPECT_EQ(smp_mailbox_read(&s->pipe, &ctrl, 1, 0, sizeof want, got), sizeof want) << "the next exchange";
        EXPECT_EQ(std::memcmp(got, want, sizeof want), 0);
    }
    // Identify's answer is checked the same way: the address stays as it was.
    const smp_addr own = s->pipe.smp->own.addr;
    board->set_smp_reply_claim(255, 100);
    EXPECT_EQ(smp_identify(&s->pipe), -1);
    board->set_smp_reply_claim(0, 0);
    EXPECT_EQ(s->pipe.smp->own.addr.len, own.len);
    EXPECT_EQ(std::memcmp(s->pipe.smp->own.addr.bytes, own.bytes, own.len), 0);
    EXPECT_EQ(smp_identify(&s->pipe), 0);
    EXPECT_EQ(std::memcmp(s->pipe.smp->own.addr.bytes, own.bytes, own.len), 0);
    stop(*s);
}

// Which firmware the driver drives: the running version (register 0xD0; the
// marker 105,900 means 100,000 + register 0x120C, the marker 0xCAFECAFE
// register 0x120C itself) and the controller version's three 10-bit fields.
// A refusal is a minimal-mode reason with its message; the start goes on.
TEST_F(SimCardStart, FirmwareVersionDecodingAndLimits)
{
    const uint32_t ctrl_ok = 0x700414;  // 7.1.20
    const struct {
        const char* name;
        uint32_t running, vcs, controller;
        uint32_t version;  // what the driver decodes
        const char* refusal;  // part of the refusal's message; null: accepted
    } rows[] = {
        {"plain version", 109500, 11800, ctrl_ok, 109500, nullptr},
        {"lowest accepted version", 109322, 11800, ctrl_ok, 109322, nullptr},
        {"one below it", 109321, 11800, ctrl_ok, 109321,
         "Firmware version 109322 or greater is required. Current firmware version is 109321."},
        {"marker 105,900: 100,000 + 9,500", 105900, 9500, ctrl_ok, 109500, nullptr},
        {"marker 105,900: 100,000 + 9,000 is too old", 105900, 9000, ctrl_ok, 109000,
         "Current firmware version is 109000."},
        {"marker 0xCAFECAFE: register 0x120C", 0xCAFECAFE, 109322, ctrl_ok, 109322, nullptr},
        {"marker 0xCAFECAFE: an old version behind it", 0xCAFECAFE, 11800, ctrl_ok, 11800,
         "Current firmware version is 11800."},
        {"largest version that is not poisoned", 0x3FFFFFFF, 11800, ctrl_ok, 0x3FFFFFFF, nullptr},
        {"poisoned version", 0x40000000, 11800, ctrl_ok, 0x40000000,
         "poisoned version - Internal use only! ver = 0x40000000."},
        {"all ones: the bus enumeration was lost", 0xFFFFFFFF, 11800, ctrl_ok, 0xFFFFFFFF, "poisoned version"},
        {"controller 7.1.13", 109500, 11800, 0x70040D, 109500, nullptr},
        {"controller 7.1.12", 109500, 11800, 0x70040C, 109500,
         "Minimum firmware version supported is 7.1.13. Current firmware version is 7.1.12."},
        {"controller 6.1023.1023", 109500, 11800, 0x6FFFFF, 109500, "Current firmware version is 6.1023.1023."},
        {"controller 7.1.1023", 109500, 11800, 0x7007FF, 109500, nullptr},
        {"controller 7.2.0", 109500, 11800, 0x700800, 109500,
         "Unsupported firmware version 7.2.0 detected, version must be less than 7.2.0."},
        {"controller 8.0.0", 109500, 11800, 0x800000, 109500, "Unsupported firmware version 8.0.0 detected"},
        {"bits above the three fields are not read", 109500, 11800, 0xC070040D, 109500, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        make("default", "standard",
             {{"firmware", "running_version", std::to_string(r.running)},
              {"firmware", "vcs_version", std::to_string(r.vcs)},
              {"firmware", "controller_version", std::to_string(r.controller)}});
        std::unique_ptr<started> s;
        {
            talvex::kern::testing::DebugCapture dbg(root);
            s = start();
            const std::string log = dbg.text();
            if (r.refusal) {
                EXPECT_NE(log.find(r.refusal), std::string::npos) << log;
                EXPECT_NE(log.find("MINIMAL MODE DRIVER: firmware is incompatible."), std::string::npos) << log;
            } else {
                EXPECT_EQ(log.find("firmware is incompatible"), std::string::npos) << log;
            }
        }
        EXPECT_EQ(pellix_board_chan_view(&s->dev).firmware_version, r.version);
        EXPECT_EQ(pellix_firmware_version(&s->dev), r.version);
        EXPECT_EQ(pellix_check_firmware_version(&s->dev), r.refusal ? -1 : 0);
        EXPECT_EQ(check_reasons(s->pipe), r.refusal ? 0x3u : 0x1u);
        EXPECT_EQ(s->pipe.bus_lost, r.version == 0xFFFFFFFFu ? 1u : 0u);
        stop(*s);
        TearDown();
    }
}

// The external-power check by adapter type and the override list
// ("serial[:watts]", comma-separated), on message boards with a power node
// and without one, and on a bus board with a monitor chip.
TEST_F(SimCardStart, ExternalPowerByAdapterTypeAndOverrideList)
{
    struct Row {
        const char* name;
        uint32_t adapter_type;
        const char* overrides;  // "@" stands for the adapter's serial
        uint32_t external_mv;  // the adapter's external 12 V reading
        bool connected, overridden;
        uint32_t slot_limit_mw;
        bool watched;
        uint32_t reasons;  // minimal-mode reasons the check adds
        const char* message;  // part of the log; null: none expected
    };
    const uint32_t global = 24750;
    // The management processor names the power node: the monitor is present.
    const Row message_board[] = {
        {"14: external power read from the adapter", 14, "", 12050, true, false, global, false, 0,
         "Adapter: external power override enabled"},
        {"14: 9,000 mV is enough", 14, "", 9000, true, false, global, false, 0, "External power connected"},
        {"14: 8,999 mV is not: the slot limit is watched", 14, "", 8999, false, false, global, true, 0, nullptr},
        {"4: always connected", 4, "", 0, true, false, global, false, 0, "Adapter: external power override enabled"},
        {"2: no power status, but a monitor", 2, "", 12050, false, false, global, true, 0, nullptr},
        {"2: listed", 2, "@", 0, false, true, global, false, 0, nullptr},
        {"2: listed with 75 W: that limit is watched", 2, "@:75", 0, false, true, 74750, true, 0, nullptr},
        {"7: a monitor watches the slot limit", 7, "", 0, false, false, global, true, 0, nullptr},
    };
    const Row message_board_no_monitor[] = {
        {"14: external power read from the adapter", 14, "", 12050, true, false, global, false, 0,
         "External power connected"},
        {"14: 9,000 mV is enough", 14, "", 9000, true, false, global, false, 0, nullptr},
        {"14: 8,999 mV is not, and no minimal mode", 14, "", 8999, false, false, global, false, 0, nullptr},
        {"14: none", 14, "", 0, false, false, global, false, 0, nullptr},
        {"4: always connected", 4, "", 0, true, false, global, false, 0, "External power connected"},
        {"2: no power status, no monitor", 2, "", 12050, false, false, global, false, 0x9,
         "MINIMAL MODE DRIVER: Insufficient power available."},
        {"2: listed", 2, "@", 0, false, true, global, false, 0, nullptr},
        {"2: listed with 75 W", 2, "@:75", 0, false, true, 74750, false, 0, nullptr},
        {"7: no power check", 7, "", 0, false, false, global, false, 0, nullptr},
    };
    const Row bus_board[] = {
        {"7: a monitor watches the slot limit", 7, "", 0, false, false, global, true, 0, nullptr},
        {"7: listed: override instead of the watch", 7, "@", 0, false, true, global, false, 0,
         "Adapter: external power override enabled"},
        {"7: listed with 75 W: that limit is watched", 7, "@:75", 0, false, true, 74750, true, 0, nullptr},
        {"7: second entry of the list", 7, "OTHER:40,@:75", 0, false, true, 74750, true, 0, nullptr},
        {"7: watts not a number: the global limit", 7, "@:abc", 0, false, true, global, false, 0, nullptr},
        {"7: zero watts: the global limit", 7, "@:0", 0, false, true, global, false, 0, nullptr},
        {"7: a longer name is another adapter", 7, "@X:75", 0, false, false, global, true, 0, nullptr},
        {"7: a shorter name is another adapter", 7, "X", 0, false, false, global, true, 0, nullptr},
        {"4: connected: override, no watch", 4, "", 0, true, false, global, false, 0,
         "Adapter: external power override enabled"},
        {"2: no power status, but a monitor", 2, "", 0, false, false, global, true, 0, nullptr},
    };
    const struct {
        const char* profile;
        bool monitor;
        const Row* rows;
        size_t count;
    } boards[] = {{"default", true, message_board, std::size(message_board)},
                  {"default", false, message_board_no_monitor, std::size(message_board_no_monitor)},
                  {"bus", true, bus_board, std::size(bus_board)}};
    for (const auto& b : boards) {
        SCOPED_TRACE(std::string(b.profile) + (b.monitor ? " with a power monitor" : " without a power monitor"));
        if (b.monitor)
            make(b.profile, "standard");
        else
            make(b.profile, "standard", {{"board", "power_monitor", "0"}});
        auto s = start();
        auto* board = &static_cast<sim::board::BoardModule*>(card->module(0, "board"))->board();
        pellix_pipeline& p = s->pipe;
        const std::string serial = p.adapter_serial;
        ASSERT_FALSE(serial.empty());
        for (size_t i = 0; i < b.count; i++) {
            const Row& r = b.rows[i];
            SCOPED_TRACE(r.name);
            std::string list = r.overrides;
            for (size_t at; (at = list.find('@')) != std::string::npos;) list.replace(at, 1, serial);
            std::snprintf(kvkl_param_VKL_EXTERNAL_POWER_OVERRIDE, sizeof kvkl_param_VKL_EXTERNAL_POWER_OVERRIDE, "%s",
                          list.c_str());
            board->set_external_power(r.external_mv);
            p.adapter_type = r.adapter_type;
            p.external_power_override = p.mid.external_power_override = 0;
            p.external_power_connected = p.power_limit_watched = p.power_sensor_present = 0;
            p.slot_power_limit_mw = 0;
            p.pellix_minimal_mode_reason = 0;
            talvex::kern::testing::DebugCapture dbg(root);
            pellix_check_external_power(&s->dev, &p);
            EXPECT_EQ(p.power_sensor_present, b.monitor ? 1u : 0u);
            EXPECT_EQ(p.external_power_connected, r.connected ? 1u : 0u);
            EXPECT_EQ(p.external_power_override, r.overridden ? 1u : 0u);
            EXPECT_EQ(p.slot_power_limit_mw, r.slot_limit_mw);
            EXPECT_EQ(p.power_limit_watched, r.watched ? 1u : 0u);
            EXPECT_EQ(p.pellix_minimal_mode_reason, r.reasons);
            if (r.message) {
                EXPECT_TRUE(dbg.contains(r.message)) << dbg.text();
            }
        }
        kvkl_param_VKL_EXTERNAL_POWER_OVERRIDE[0] = '\0';
        stop(*s);
        TearDown();
    }
}

// A virtual controller of an adapter of type 14 takes its master's answer,
// not a reading of its own.
TEST_F(SimCardStart, VirtualControllerTakesItsMastersExternalPower)
{
    make("dual", "standard");
    auto m = start(0);
    auto v = start(1, &m->pipe);
    auto* board = &static_cast<sim::board::BoardModule*>(card->module(0, "board"))->board();
    for (const bool master_has_it : {true, false}) {
        SCOPED_TRACE(master_has_it);
        m->pipe.adapter_type = v->pipe.adapter_type = 14;
        board->set_external_power(master_has_it ? 12050 : 0);
        pellix_check_external_power(&m->dev, &m->pipe);
        EXPECT_EQ(m->pipe.external_power_connected, master_has_it ? 1u : 0u);
        // The board's reading changes; the virtual controller does not read it.
        board->set_external_power(master_has_it ? 0 : 12050);
        pellix_check_external_power(&v->dev, &v->pipe);
        EXPECT_EQ(v->pipe.external_power_connected, master_has_it ? 1u : 0u);
    }
    stop(*v);
    stop(*m);
}

// The second controller of a split card names itself by the card's serial
// and its index, although its block's controller count follows the serial.
TEST_F(SimCardStart, TheSecondVirtualControllerCarriesTheSerialWithItsIndex)
{
    make("dual", "standard");
    auto m = start(0);
    auto v = start(1, &m->pipe);
    EXPECT_EQ(std::string(v->pipe.mid.board_serial), std::string(m->pipe.mid.board_serial) + "P1");
    stop(*v);
    stop(*m);
}

}  // namespace
