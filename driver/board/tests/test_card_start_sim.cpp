// Controller start on simulated cards: the MID of each factory variant parses
// to what the factory wrote, through the mailbox on message boards and over the
// bit-level bus on bus boards; MID1 blocks are converted; the MID cache serves
// repeated reads, also in lock mode; the virtual-controller rewrite is written,
// read back, and the next start reads the split configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driver/board/mid.h"
#include "driver/board/pellix_card.h"
#include "driver/board/smp_bus.h"
#include "driver/board/smp_msg.h"
#include "driver/channel/nand_dev.h"
#include "driver/platform/kvkl_param.h"
#include "os/kernel/clock.h"
#include "os/kernel/dma.h"
#include "sim/board/board.h"
#include "sim/card.h"
#include "sim/card_image.h"

namespace {

namespace sim = talvex::sim;

struct no_irq final : talvex::hw::InterruptSink {
    void raise(unsigned) override {}
};

uint32_t bar_read(void* ctx, uint64_t off) { return static_cast<sim::Card*>(ctx)->mmio_read32(off); }
void bar_write(void* ctx, uint64_t off, uint32_t v) { static_cast<sim::Card*>(ctx)->mmio_write32(off, v); }

const char* kSerial = "TV000000000042";

// Virtual time for the waits of the management processor's exchanges (a
// pass of the mailbox sleeps 20 ms, a prefix that answers nothing times out)
// and of the bus: whenever a thread sleeps on the clock, time moves on by
// 20 ms, and again while it still sleeps once the others have had their turn.
struct virtual_sleeps {
    std::atomic<bool> done{false};
    std::thread advance;
    virtual_sleeps()
    {
        talvex::kern::clock_set_virtual(true);
        advance = std::thread([this] {
            namespace k = talvex::kern;
            // Polled, not waited on: how often decides only how fast the
            // test runs, never what it sees.
            auto nap = [] { std::this_thread::sleep_for(std::chrono::microseconds(100)); };
            while (!done.load()) {
                if (k::clock_timed_waiters() == 0) {
                    nap();
                    continue;
                }
                const uint64_t started = k::clock_timed_waits_started();
                k::clock_advance_us(20000);
                for (int i = 0; i < 20 && !done.load() && k::clock_timed_waiters() > 0 &&
                                k::clock_timed_waits_started() == started;
                     ++i)
                    nap();
            }
        });
    }
    void stop()
    {
        if (advance.joinable()) {
            done = true;
            advance.join();
            talvex::kern::clock_set_virtual(false);
        }
    }
    ~virtual_sleeps() { stop(); }
};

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
        // The bus's microsecond stalls do not matter to the simulated devices.
        smp_bus_stall = [](uint32_t) {};
    }
    static void TearDownTestSuite()
    {
        pellix_card_globals_exit();
        kvkl_param_table_fini();
    }
    void make(const char* profile, const char* variant)
    {
        if (!sleeps->advance.joinable())
            sleeps = std::make_unique<virtual_sleeps>();
        root = (std::filesystem::temp_directory_path() / "talvex-bringup-XXXXXX").string();
        ASSERT_NE(mkdtemp(root.data()), nullptr);
        dir = root + "/card";
        std::string error;
        ASSERT_EQ(sim::card_image_create_variant(dir, profile, variant, kSerial, error), 0) << error;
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
        if (card)
            card->connect(nullptr, nullptr);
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
        s->dev.regs = {card.get(), bar_read, bar_write, sim::bar_register_page[index], sim::bar_write_engine[index],
                       sim::bar_read_engine[index], sim::bar_completion[index]};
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
        EXPECT_EQ(check_reasons(s->pipe), 0x1u);   // bit 0 stays: the channel was not started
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
        EXPECT_TRUE(s->dev.fw_info.valid);
        EXPECT_STREQ(s->dev.fw_info.name, "talvex-sim controller");
        EXPECT_STREQ(s->dev.fw_info.description, "simulated controller firmware");
        EXPECT_EQ(std::vector<uint32_t>(s->dev.fw_info.words, s->dev.fw_info.words + 4),
                  (std::vector<uint32_t>{7, 1, 20, 11800}));
        EXPECT_EQ(std::vector<uint32_t>(s->dev.capacity_thresholds, s->dev.capacity_thresholds + 4),
                  (std::vector<uint32_t>{300, warning, 100, 200}));
        EXPECT_EQ(s->dev.sector_size, 512u);
        EXPECT_EQ(s->dev.ioctl_lock_owner, 0xFFFFFFFFu);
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

TEST_F(SimCardStart, FactoryFaultsGiveTheirReasons)
{
    const struct {
        const char* profile;
        const char* variant;
        uint32_t reasons;
    } rows[] = {
        {"default", "old-firmware", 0x3},
        {"default", "mid-missing-section", 0x201},
        {"default", "mid-bad-checksum", 0x201},
        {"default", "no-external-power", 0x9},
        {"bus", "no-external-power", 0x9},
        {"default", "smp-boot-loader", 0x101},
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
    EXPECT_EQ(m.board_type, 7u);   // part class of the board's part number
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
    s->dev.ioctl_lock_count = 1;
    ASSERT_EQ(pellix_mid_read(&s->dev, &a, &r2), 0);
    EXPECT_EQ(r1, r2);
    pellix_mid_addr other = a;
    other.device = 1;
    pellix_mid_record* r3 = nullptr;
    EXPECT_EQ(pellix_mid_read(&s->dev, &other, &r3), -22);
    s->dev.ioctl_lock_count = 0;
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

} // namespace
