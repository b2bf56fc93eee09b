// A card whose MID is rewritten for two virtual controllers divides its pads
// between them at the next power-on, and a merge joins them again: the
// identity records of each block's first page (the first raw chunk's share of
// each physical pad) land at the place the division gives the pad (groups of
// four alternating between the controllers), the block's other pages are kept
// as programs cut off, erase counts come along, the pages are kept as written
// under another layout, and each controller reports its own pads. A move cut
// off by a kill starts again; a card made before the division keeps whole
// channels per pipeline.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "sim/board/mid.h"
#include "sim/card.h"
#include "sim/card_image.h"
#include "sim/ini.h"
#include "sim/nand/channel.h"
#include "sim/nand/division.h"

namespace {

using namespace talvex::sim;
using namespace talvex::sim::nand;

constexpr uint32_t kPads = 16;

class NandDivision : public ::testing::Test {
protected:
    std::string root, dir;
    std::unique_ptr<Card> card;

    void SetUp() override
    {
        root = (std::filesystem::temp_directory_path() / "talvex-division-XXXXXX").string();
        ASSERT_NE(mkdtemp(root.data()), nullptr);
        dir = root + "/card";
        std::string error;
        ASSERT_EQ(card_image_create(dir, "small", "TVDIV0000001", error), 0) << error;
        // Two modules of eight pads on a fresh array of that shape.
        Ini ini;
        ASSERT_TRUE(ini_load(dir + "/card.ini", ini, error)) << error;
        ini.section("nand").set("pads", std::to_string(kPads));
        ini.section("nand").set("data_pads", std::to_string(kPads - 1));
        ASSERT_TRUE(ini_save(dir + "/card.ini", ini, error)) << error;
        for (const char* f : {"nand.blocks", "nand.pages", "nand.data", "nand.written", "nand.journal", "nand.wbuf"})
            std::filesystem::remove(dir + "/" + f);
    }
    void TearDown() override
    {
        card.reset();
        std::filesystem::remove_all(root);
    }
    void open(unsigned pipelines)
    {
        card.reset();
        set_virtual_controllers(pipelines);
        std::string error;
        card = Card::open(dir, {0, 1, 0, 0}, talvex::hw::InterruptMode::msi, error);
        ASSERT_TRUE(card) << error;
        ASSERT_EQ(card->pipelines(), pipelines);
    }
    // What the driver's reconfiguration writes: the controller EEPROM's MID
    // with NAND tag 24 for the next power-on.
    void set_virtual_controllers(unsigned n)
    {
        board::MidInputs in;
        in.product_serial = "TVDIV0000001";
        in.board_serial = "TVDIV0000001-B";
        in.virtual_controllers = uint8_t(n);
        const std::vector<uint8_t> block = board::mid_controller_block(in, board::MidVariant::good);
        std::ofstream(dir + "/eeprom_a0.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
    }
    NandChannel& nand(unsigned pipe) { return *dynamic_cast<NandChannel*>(card->module(pipe, "nand")); }
    // The bytes of each pad that a move keeps of a block's first page (its
    // share of the first raw chunk, striped over at most 15 data pads).
    uint32_t head() { return (nand(0).config().raw_chunk_bytes() + kPads - 2) / (kPads - 1); }
    // Each physical pad's page as the controller owning it reads its cells,
    // cut to `bytes` (0: whole).
    std::vector<std::vector<uint8_t>> physical_pads(uint32_t block, uint32_t page, uint32_t bytes = 0)
    {
        const uint32_t ppb = bytes ? bytes : nand(0).config().pad_page_bytes();
        std::vector<std::vector<uint8_t>> out(kPads, std::vector<uint8_t>(ppb));
        for (uint32_t p = 0; p < kPads; p++) {
            uint32_t c = 0, q = p;
            if (card->pipelines() == 2) {
                EXPECT_TRUE(divided_pad(kPads, p, c, q));
            }
            nand(c).array().read(0, block, page, q, 0, ppb, out[p].data());
        }
        return out;
    }
};

TEST_F(NandDivision, PadMapAlternatesGroupsOfFourAndLeavesOutThePadsBeyondWholeModules)
{
    const struct {
        uint32_t total, pad;
        bool owned;
        uint32_t controller, local;
    } rows[] = {{16, 0, true, 0, 0},  {16, 3, true, 0, 3},  {16, 4, true, 1, 0},   {16, 9, true, 0, 5},
                {16, 15, true, 1, 7}, {25, 20, true, 1, 8}, {25, 24, false, 0, 0}, {8, 4, false, 0, 0}};
    for (const auto& r : rows) {
        uint32_t c = 99, q = 99;
        EXPECT_EQ(divided_pad(r.total, r.pad, c, q), r.owned) << r.total << "/" << r.pad;
        if (r.owned) {
            EXPECT_EQ(c * 100 + q, r.controller * 100 + r.local) << r.total << "/" << r.pad;
        }
    }
    EXPECT_EQ(divided_pads(8), 0u);
    EXPECT_EQ(divided_pads(16), 8u);
    EXPECT_EQ(divided_pads(25), 12u);
}

TEST_F(NandDivision, ASplitDividesThePadsAndAMergeJoinsThem)
{
    open(1);
    ASSERT_EQ(nand(0).config().total_pads, kPads);
    const uint32_t ppb = nand(0).config().pad_page_bytes();
    // Two pages striped over 15 data pads and their parity pad, and a block erased twice.
    std::vector<uint8_t> raw(size_t(ppb) * (kPads - 1));
    for (size_t i = 0; i < raw.size(); i++) raw[i] = uint8_t(i * 7 + i / 4093);
    NandArray& a = nand(0).array();
    a.erase(0, 3, 0xFFFF);
    a.erase(0, 3, 0xFFFF);
    for (uint32_t page : {0u, 1u})
        a.program_plane(0, 3, page, PlaneProgram{raw.data(), uint32_t(raw.size()), 0x7FFF, 15, 0xFFFF});
    const auto whole = physical_pads(3, 0, head());

    open(2);
    for (unsigned pipe = 0; pipe < 2; pipe++) {
        SCOPED_TRACE(pipe);
        const NandConfig& cfg = nand(pipe).config();
        EXPECT_EQ(cfg.total_pads, 8u);
        EXPECT_EQ(cfg.data_pads, 7u);
        // 4612 bits 4-11 and the pads-per-module word: two modules of four pads.
        EXPECT_EQ(card->mmio_read32(bar_register_page[pipe] + 4612) >> 4 & 0xFF, 8u);
        EXPECT_EQ(card->mmio_read32(bar_register_page[pipe] + 212), 7u);
        EXPECT_EQ(nand(pipe).array().erase_count(0, 3), 2u);
        const PageRecord* first = nand(pipe).array().page_record(0, 3, 0);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->foreign, 1u);
        EXPECT_EQ(first->programmed, 0xFFu);
        // The second page's cells are no codeword of any layout now: kept as cut off.
        const PageRecord* second = nand(pipe).array().page_record(0, 3, 1);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second->foreign, 1u);
        EXPECT_EQ(second->programmed, 0u);
        EXPECT_EQ(second->torn, 0xFFu);
    }
    EXPECT_EQ(physical_pads(3, 0, head()), whole);
    EXPECT_TRUE(card->faults().empty());

    // An erase and a program under the division are its own again.
    nand(1).array().erase(0, 3, 0xFF);
    EXPECT_EQ(nand(1).array().page_record(0, 3, 0)->foreign, 0u);
    nand(1).array().program_plane(0, 3, 0, PlaneProgram{raw.data(), 7 * ppb, 0x7F, 7, 0xFF});
    auto after = physical_pads(3, 0, head());

    open(1);
    EXPECT_EQ(nand(0).config().total_pads, kPads);
    EXPECT_FALSE(std::filesystem::exists(dir + "/pipeline1/nand.blocks"));
    EXPECT_EQ(physical_pads(3, 0, head()), after);
    EXPECT_EQ(nand(0).array().erase_count(0, 3), 3u);
    EXPECT_EQ(nand(0).array().page_record(0, 3, 0)->foreign, 1u);
    EXPECT_EQ(nand(0).array().page_record(0, 3, 1)->torn, 0x0F0Fu) << "controller 0's pads, cut off; 1 erased them";
    EXPECT_TRUE(card->faults().empty());
}

// A move a kill cut off before its arrays were complete is started again; one
// cut off after is finished.
TEST_F(NandDivision, AMoveCutOffByAKillIsDoneAtTheNextPowerOn)
{
    open(1);
    const uint32_t ppb = nand(0).config().pad_page_bytes();
    std::vector<uint8_t> raw(size_t(ppb) * (kPads - 1), 0x5A);
    nand(0).array().erase(0, 2, 0xFFFF);
    nand(0).array().program_plane(0, 2, 0, PlaneProgram{raw.data(), uint32_t(raw.size()), 0x7FFF, 15, 0xFFFF});
    const auto whole = physical_pads(2, 0, head());
    card.reset();
    // Unfinished: a half-built array aside.
    std::filesystem::create_directories(dir + "/nand.division/0");
    std::ofstream(dir + "/nand.division/0/nand.blocks") << "partial";
    open(2);
    EXPECT_FALSE(std::filesystem::exists(dir + "/nand.division"));
    EXPECT_EQ(physical_pads(2, 0, head()), whole);
    card.reset();
    // Finished aside, cut off before its renames: pipeline 1's array stands
    // in for the new master array.
    std::filesystem::create_directories(dir + "/nand.division/0");
    for (const char* f : {"nand.blocks", "nand.pages", "nand.data", "nand.written", "nand.journal"})
        std::filesystem::rename(dir + "/pipeline1/" + f, dir + "/nand.division/0/" + f);
    std::ofstream(dir + "/nand.division/done");
    set_virtual_controllers(2);
    std::string error;
    card = Card::open(dir, {0, 1, 0, 0}, talvex::hw::InterruptMode::msi, error);
    ASSERT_TRUE(card) << error;
    EXPECT_FALSE(std::filesystem::exists(dir + "/nand.division"));
    // Pipeline 0 now holds what pipeline 1 held: the moved files won.
    std::vector<uint8_t> got(head());
    nand(0).array().read(0, 2, 0, 0, 0, head(), got.data());
    uint32_t c = 0, q = 9;
    ASSERT_TRUE(divided_pad(kPads, 4, c, q));
    ASSERT_EQ(c * 100 + q, 100u);  // physical pad 4 was pipeline 1's pad 0
    EXPECT_EQ(got, whole[4]);
}

// A card image made before the division (no vc_pads setting) keeps its
// pipelines' whole channels when it is split.
TEST_F(NandDivision, ACardMadeBeforeKeepsWholeChannels)
{
    std::string error;
    Ini ini;
    ASSERT_TRUE(ini_load(dir + "/card.ini", ini, error)) << error;
    ASSERT_TRUE(ini.section("nand").find("vc_pads"));
    auto& keys = ini.section("nand").keys;
    std::erase_if(keys, [](const auto& kv) { return kv.first == "vc_pads"; });
    ASSERT_TRUE(ini_save(dir + "/card.ini", ini, error)) << error;
    open(2);
    EXPECT_EQ(nand(0).config().total_pads, kPads);
    EXPECT_EQ(nand(1).config().total_pads, kPads);
}

}  // namespace
