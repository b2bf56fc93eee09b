// Every factory variant, decoded from the simulator's side: the MID sections
// in the controller EEPROM, the LEB-map copies on flash, the firmware values
// and the board's state at power-on are the ones it was made with.
#include <gtest/gtest.h>

#include <set>

#include "sim/board/mid.h"
#include "sim/board/old_media.h"
#include "sim/card_image.h"
#include "sim/nand/array.h"
#include "sim/nand/config.h"
#include "sim/nand/layout.h"
#include "talvex/card_consts.h"
#include "sim/tests/support/board_rig.h"
#include "talvex/le_bytes.h"

namespace talvex::sim::test {
namespace {

// Whether LEB `leb`'s page 0 on bank 0 starts its second chunk with a map
// header (magic, revision 7, primary 0, shadow 1). With parity pad p, raw
// byte b of the page lies on the (b mod n)-th data pad (pads other than p, in
// order) at offset b / n; the header starts the second raw chunk. The parity
// pad is whichever makes the bytes line up.
bool map_copy_valid(const std::string& dir, uint32_t leb)
{
    CardImage img;
    std::string error;
    if (!card_image_open(dir, img, error)) return false;
    ImageSection ns;
    for (const auto& kv : img.ini.find("nand")->keys) ns[kv.first] = kv.second;
    nand::NandConfig cfg;
    // An image that cannot be opened or configured gives false as well, the same answer as a page
    // without a map header.
    if (!nand::config_from_section(ns, cfg, error)) return false;
    nand::NandArray a;
    nand::ArrayShape shape{cfg.banks, cfg.total_pads, cfg.part->pages_per_block, cfg.pad_page_bytes(),
                           1u << (24 - cfg.page_bits())};
    if (!a.open(dir, shape, error)) return false;
    // One pad of each page holds parity, so the raw bytes are spread over the other n = total_pads
    // - 1 pads.
    uint32_t rc = cfg.raw_chunk_bytes(), n = cfg.total_pads - 1;
    for (uint32_t parity = 0; parity < cfg.total_pads; parity++) {
        uint8_t h[20];
        for (uint32_t i = 0; i < 20; i++) {
            // With 9 pads, n is 8. For parity pad 3, raw byte 2005 has k = 5, which skips over the
            // parity pad to pad 6, at offset 2005 / 8 = 250. Values of k below 3 keep their own
            // number.
            uint32_t k = (rc + i) % n;
            uint32_t pad = k < parity ? k : k + 1;
            a.read(0, leb, 0, pad, (rc + i) / n, 1, &h[i]);
        }
        auto u32 = [&](int at) { return le::get32(&h[at]); };
        // Both copies carry the same header, naming LEB 0 as primary and LEB 1 as shadow, so the
        // words compared do not depend on `leb`. All five must match for a parity guess to count.
        if (u32(0) == 0x47215A77 && u32(4) == 0x77A54B6C && u32(8) == 7 && u32(12) == 0 && u32(16) == 1) return true;
    }
    return false;
}

TEST(BoardFactory, EveryVariantDecodesToWhatItWasMadeWith)
{
    // One row for each way a card can be made, with what must be found on it afterwards. The two
    // damaged MIDs differ: a missing section 3 still leaves section 5 to be parsed, while a bad
    // checksum loses section 3 and what follows it.
    struct Case {
        const char* variant;
        std::vector<uint8_t> sections;  // MID section types in order; empty: MID1 layout
        bool primary, shadow;
        uint32_t firmware;
        board::SmpMode smp;
        bool adapter_power;
        bool message_board = true;  // capability bit 28
    } cases[] = {
        {"standard", {1, 2, 3, 5}, true, true, 109500, board::SmpMode::run, false},
        {"no-map", {1, 2, 3, 5}, false, false, 109500, board::SmpMode::run, false},
        {"bad-map-copy", {1, 2, 3, 5}, false, true, 109500, board::SmpMode::run, false},
        {"mid-missing-section", {1, 2, 5}, true, true, 109500, board::SmpMode::run, false},
        {"mid-bad-checksum", {1, 2}, true, true, 109500, board::SmpMode::run, false},
        {"old-firmware", {1, 2, 3, 5}, true, true, 109000, board::SmpMode::run, false},
        {"no-external-power", {1, 2, 3, 5}, true, true, 109500, board::SmpMode::run, true},
        {"smp-boot-loader", {1, 2, 3, 5}, true, true, 109500, board::SmpMode::boot, false},
        {"lifetime-extender", {1, 2, 3, 5}, true, true, 109500, board::SmpMode::run, false},
        {"two-modules", {1, 2, 3, 5}, true, true, 109500, board::SmpMode::run, false},
        {"fw-faults", {1, 2, 3, 5}, true, true, 109500, board::SmpMode::run, false},
        {"adapter-type-4", {1, 2, 3, 5}, true, true, 109500, board::SmpMode::run, false},
        {"adapter-type-5", {1, 2, 3, 5}, true, true, 109500, board::SmpMode::run, false},
        {"mid-nand-overrides", {1, 2, 3, 5}, true, true, 109500, board::SmpMode::run, false},
        {"no-part-number", {1, 2, 3, 5}, true, true, 109500, board::SmpMode::run, false},
        {"old-format", {}, false, false, 109500, board::SmpMode::run, false, false},
        {"old-format-map2", {}, false, false, 109500, board::SmpMode::run, false, false},
    };
    std::set<std::string> covered;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        covered.insert(c.variant);
        BoardRig rig("small", c.variant);
        std::vector<uint8_t> mid = rig.board().eeprom(0xA0);
        // Stops here if the size is wrong, since the fixed indexes below would read past the end.
        ASSERT_EQ(mid.size(), 1024u);
        if (c.sections.empty()) {
            EXPECT_EQ(mid[0], 1) << "MID1 version";
            // The check byte is itself among the 16 bytes, so the CRC over an intact header comes
            // out as 0. The record further down is checked the same way.
            EXPECT_EQ(board::mid1_crc8(mid.data(), 16), 0) << "header check byte";
            // The slot offset is stored low byte first. It must leave room for the record's type
            // and length bytes before they are read.
            uint32_t off = uint32_t(mid[1] | mid[2] << 8);
            ASSERT_LT(off + 2u, 1024u);
            EXPECT_EQ(mid[off], 2) << "slot 0 holds the board record";
            // The length byte does not count the type and length bytes themselves, hence the + 2:
            // a length of 30 means 32 bytes are checked.
            EXPECT_EQ(board::mid1_crc8(&mid[off], mid[off + 1] + 2u), 0) << "record check byte";
        } else {
            std::vector<uint8_t> types;
            bool extender = false;
            for (const auto& s : board::mid_parse(mid)) {
                types.push_back(s.type);
                // The second argument is the value for an absent field, so a section without
                // fields 6 to 9 counts as no extender. All four must be non-zero.
                if (s.type == 3) extender = s.number(6, 0) && s.number(7, 0) && s.number(8, 0) && s.number(9, 0);
            }
            EXPECT_EQ(types, c.sections);
            EXPECT_EQ(extender, std::string(c.variant) == "lifetime-extender");
            // The page-pair flag and the clock overrides only when asked for.
            const bool overrides = std::string(c.variant) == "mid-nand-overrides";
            // The part number firmware archives are made for, unless left out.
            const std::string part = std::string(c.variant) == "no-part-number" ? "" : card::sim_part_number;
            // Sections are looked up by type, not position, because some variants lack section 3;
            // its checks are then skipped and the list of types above has already covered the
            // absence.
            for (const auto& s : board::mid_parse(mid))
                if (s.type == 2) {
                    // Both checks are needed: has() tells an absent part number from one that is
                    // present but empty.
                    EXPECT_EQ(s.has(5), !part.empty());
                    EXPECT_EQ(s.text(5), part);
                } else if (s.type == 3) {
                    EXPECT_EQ(s.number(14, 0), overrides ? 1u : 0u);
                    EXPECT_EQ(s.number(20, 0), overrides ? 15000u : 0u);
                    EXPECT_EQ(s.number(21, 0), overrides ? 2000u : 0u);
                    EXPECT_EQ(s.number(22, 0), overrides ? 5u : 0u);
                }
        }
        EXPECT_EQ(rig.board().eeprom(0xA8), std::vector<uint8_t>(1024, 0xFF)) << "adapter EEPROM blank";
        // The primary copy is in LEB 0 and the shadow in LEB 1. They are checked apart because
        // "bad-map-copy" damages the primary alone. The old-format cards have neither, as their
        // map uses another layout.
        EXPECT_EQ(map_copy_valid(rig.dir, 0), c.primary);
        EXPECT_EQ(map_copy_valid(rig.dir, 1), c.shadow);
        EXPECT_EQ(rig.reg(208), c.firmware);
        EXPECT_EQ(rig.board().smp_mode(), c.smp);
        EXPECT_EQ((rig.reg(4612) >> 28 & 1) != 0, c.message_board);
        TwiHost host(*rig.card);
        EXPECT_EQ(host.probe(0xDE), c.adapter_power);
    }
    // Goes through the variants the simulator offers, so a new variant without a row in the table
    // fails this test.
    for (const auto& v : card_variants()) EXPECT_TRUE(covered.count(v.name)) << v.name << " has no case";
}

TEST(BoardFactory, MidAgreesWithTheNandGeometry)
{
    for (const char* profile : {"small", "default"}) {
        SCOPED_TRACE(profile);
        BoardRig rig(profile);
        CardImage img;
        std::string error;
        ASSERT_TRUE(card_image_open(rig.dir, img, error)) << error;
        ImageSection ns;
        for (const auto& kv : img.ini.find("nand")->keys) ns[kv.first] = kv.second;
        nand::NandConfig cfg;
        ASSERT_TRUE(nand::config_from_section(ns, cfg, error)) << error;
        std::map<uint8_t, board::MidSectionData> by_type;
        for (auto& s : board::mid_parse(rig.board().eeprom(0xA0))) by_type[s.type] = s;
        // Checked before the lookup, because operator[] on a map would quietly insert an empty
        // section for a missing type.
        ASSERT_EQ(by_type.count(board::mid_nand), 1u);
        const auto& nand = by_type[board::mid_nand];
        EXPECT_EQ(nand.number(12), cfg.block_count) << "LEB range count";
        EXPECT_EQ(nand.number(11), 0u) << "LEB range base";
        // The first factor is widened so that the whole product is computed in 64 bits. The MID
        // gives capacity in units of 1,000,000 bytes, so it is widened and scaled before the
        // comparison.
        uint64_t raw =
            uint64_t(cfg.pad_page_bytes()) * cfg.total_pads * cfg.part->pages_per_block * cfg.banks * cfg.block_count;
        EXPECT_GT(nand.number(1), 0u);
        EXPECT_LE(uint64_t(nand.number(1)) * 1000000, raw) << "default capacity fits the raw flash";
        EXPECT_LE(nand.number(1), nand.number(23)) << "default below maximum";
        EXPECT_EQ(nand.number(4), 0u) << "one plane: two-plane never";
        // One mask bit for every started group of eight pads: 8 pads give 1, 9 pads give (1 << 2)
        // - 1 = 3.
        EXPECT_EQ(nand.number(15), (1u << ((cfg.total_pads + 7) / 8)) - 1) << "module mask";
        EXPECT_EQ(by_type[board::mid_extra].number(16), 100u) << "ageing factor";
        EXPECT_EQ(by_type[board::mid_product].text(10), "TEST0001") << "product serial = card serial";
        EXPECT_EQ(by_type[board::mid_controller].number(3), 7u) << "board type without power check";
    }
}

// Payload bytes [0, len) of an LEB page on an old-format card, gathered with
// the parity pad the erase block's old tag selects (found by trying each pad
// until the identity record's check word holds). Stream offset of page p =
// p x page payload; bytes from 64 on unscrambled.
struct OldReader {
    nand::NandConfig cfg;
    nand::NandArray a;
    // Payload bytes in one LEB page, set by the constructor. Multiplied by the page number it
    // gives the scrambler's stream position.
    uint32_t payload = 0;
    explicit OldReader(const std::string& dir)
    {
        CardImage img;
        std::string error;
        // EXPECT is used because ASSERT macros cannot be used in a constructor. After a failure
        // the remaining steps still run.
        EXPECT_TRUE(card_image_open(dir, img, error)) << error;
        ImageSection ns;
        for (const auto& kv : img.ini.find("nand")->keys) ns[kv.first] = kv.second;
        EXPECT_TRUE(nand::config_from_section(ns, cfg, error)) << error;
        nand::ArrayShape shape{cfg.banks, cfg.total_pads, cfg.part->pages_per_block, cfg.pad_page_bytes(),
                               1u << (24 - cfg.page_bits())};
        EXPECT_TRUE(a.open(dir, shape, error)) << error;
        uint32_t rc = cfg.raw_chunk_bytes();
        // Evaluated left to right in whole numbers: count the raw chunks that fit in the data
        // pads, then take the payload part of each. With 34,560 raw bytes and 1,104-byte raw
        // chunks carrying 1,024 bytes each, 31 chunks fit and the payload is 31,744.
        payload = cfg.pad_page_bytes() * cfg.data_pads / rc * rc / 8 * 8 / rc * cfg.chunk_bytes();
    }
    std::vector<uint8_t> raw_payload(uint32_t leb, uint32_t page, uint32_t parity, uint32_t len)
    {
        uint32_t n = cfg.total_pads - 1, rc = cfg.raw_chunk_bytes(), c = cfg.chunk_bytes();
        std::vector<uint8_t> out(len);
        for (uint32_t i = 0; i < len; i++) {
            // Steps over the extra bytes at the end of each raw chunk. With chunks of 1,024 in
            // 1,104 raw bytes, payload byte 1030 is raw byte 1104 + 6 = 1110.
            uint32_t raw = i / c * rc + i % c;
            uint32_t k = raw % n;
            // Pages are interleaved over the banks: with two banks, page 5 is page 2 of the block
            // on bank 1.
            a.read(page % cfg.banks, leb, page / cfg.banks, k < parity ? k : k + 1, raw / n, 1, &out[i]);
        }
        return out;
    }
    // Page `page` of the LEB, unscrambled, or empty when no identity record.
    std::vector<uint8_t> page(uint32_t leb, uint32_t page, uint32_t len)
    {
        // The tag that names the parity pad lies in the data itself, so each pad is tried in turn
        // on the first 16 bytes of page 0, whichever page was asked for.
        for (uint32_t parity = 0; parity < cfg.total_pads; parity++) {
            auto p0 = raw_payload(leb, 0, parity, 16);
            uint64_t tw = le::get64(&p0[0]);
            // The second word must be the inverted first word XORed with a constant. A zero first
            // word is refused outright.
            if (tw == 0 || le::get64(&p0[8]) != (~tw ^ card::old_identity_check)) continue;
            uint16_t tag = uint16_t((tw & 0x7FFF) | 0x8000);
            // The tag, the low 15 bits of the first word with bit 15 set, must also select the
            // very pad being tried. This rejects a check word that matched under a wrong guess.
            if (nand::tag_parity_pad(cfg.total_pads, (1u << cfg.total_pads) - 1, tag) != int(parity)) continue;
            // The old layout's parity is the last pad, as a read without a tag assumes.
            EXPECT_EQ(parity, cfg.total_pads - 1);
            auto p = raw_payload(leb, page, parity, len);
            // The first 64 bytes of page 0 are stored unscrambled, since the tag needed for
            // unscrambling is read from them. When an identity record exists, len must be at least
            // 64 for page 0, because len - from is unsigned.
            uint32_t from = page == 0 ? 64 : 0;
            board::old_scramble(p.data() + from, len - from, uint64_t(page) * payload + from, tag);
            return p;
        }
        return {};
    }
};

TEST(BoardFactory, OldFormatCardHoldsTheOldMapItsEventLogAndNvData)
{
    BoardRig rig("small", "old-format");
    OldReader r(rig.dir);
    for (uint32_t leb = 0; leb < 2; leb++) {
        SCOPED_TRACE(leb);
        auto p0 = r.page(leb, 0, 64 + 288);
        ASSERT_FALSE(p0.empty()) << "identity record";
        EXPECT_EQ(le::get64(&p0[64]), card::old_map_magic);
        EXPECT_EQ(le::get32(&p0[72]), card::old_map_revision);
        EXPECT_EQ(le::get32(&p0[76]), 0u) << "primary";
        EXPECT_EQ(le::get32(&p0[80]), 1u) << "shadow";
        auto log = r.page(leb, 1, 64);
        EXPECT_EQ(le::get32(&log[0]), 0x01000003u) << "replacement action, class 1 subtype 3";
        // The entry's own size is the distance to the next entry, so the word at log[size] is
        // where the end mark of all ones must stand.
        uint32_t size = le::get32(&log[4]);
        EXPECT_EQ(le::get32(&log[8]), 1u);
        EXPECT_EQ(log[12] | log[13] << 8, board::old_replaced_pad);
        EXPECT_EQ(log[14] | log[15] << 8, 1) << "bank mask";
        EXPECT_EQ(le::get32(&log[size]), 0xFFFFFFFFu) << "end of the log";
    }
    // Each data LEB is made with its own counts, which shows that they were not mixed up: the
    // third one has erase count 12 and update count 3.
    for (uint32_t i = 0; i < board::old_data_lebs; i++) {
        uint32_t leb = board::old_first_data_leb + i;
        SCOPED_TRACE(leb);
        auto p = r.page(leb, 0, 248);
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(p[64] | p[65] << 8, card::old_eb_kind_data);
        EXPECT_EQ(p[66] | p[67] << 8, card::old_eb_version);
        EXPECT_EQ(le::get32(&p[68]), leb);
        EXPECT_EQ(le::get32(&p[76]), 10 + i) << "erase count";
        uint32_t nv = card::old_nv_offset;
        EXPECT_EQ(le::get32(&p[nv]), card::old_nv_magic | card::old_nv_version);
        EXPECT_EQ(le::get64(&p[nv + card::old_nv_update_count_off]), 1 + i);
        for (uint32_t counter : {28u, 36u, 44u, 52u}) EXPECT_LE(le::get64(&p[nv + counter]), 0x0AF0F59F74EB0000ull);
        EXPECT_LE(le::get64(&p[nv + 12]), le::get64(&p[nv + 20])) << "created before the last update";
        EXPECT_LT(le::get32(&p[nv + 64]), 16u);
    }
    // No parity pad gives an identity record on an erased block, so page() returns an empty
    // vector. This fixes the number of data LEBs from above.
    EXPECT_TRUE(r.page(board::old_first_data_leb + board::old_data_lebs, 0, 16).empty()) << "erased after them";
}

TEST(BoardFactory, UnknownVariantIsRefused)
{
    TempDir root;
    std::string error;
    // The image creation is called directly, since a BoardRig needs a card that could be made. The
    // error must name the refused variant.
    EXPECT_LT(card_image_create_variant(root.path() + "/c", "small", "no-such", "", error), 0);
    EXPECT_NE(error.find("no-such"), std::string::npos);
}

}  // namespace
}  // namespace talvex::sim::test
