// A new card's NAND contents, read back through the card's own read path:
// both LEB-map copies on bank 0's page 0 with the identity record replicated
// per data pad (checked against the code's definition: the complemented
// codeword has zero syndromes, and its data de-randomizes to the record),
// the map header, an empty body, and every other block erased.
#include <gtest/gtest.h>

#include <chrono>

#include "sim/nand/factory.h"
#include "sim/nand/module.h"
#include "sim/nand/tests/support/rig.h"
#include "talvex/card_consts.h"

using namespace nandtest;

namespace {

uint32_t le32at(const std::vector<uint8_t>& v, size_t off) {
    return v[off] | v[off + 1] << 8 | v[off + 2] << 16 | uint32_t(v[off + 3]) << 24;
}

// Syndromes S1..S2t of a stored codeword (bytes as on flash) over GF(2^m).
bool zero_syndromes(const std::vector<uint8_t>& cw, uint32_t m, uint32_t poly, uint32_t n, uint32_t k, uint32_t t) {
    uint32_t q = (1u << m) - 1;
    std::vector<uint32_t> exp(q);
    uint32_t x = 1;
    for (uint32_t i = 0; i < q; i++) {
        exp[i] = x;
        x <<= 1;
        if (x >> m) x ^= poly;
    }
    for (uint32_t i = 1; i <= 2 * t; i++) {
        uint32_t s = 0;
        for (uint32_t bit = 0; bit < n; bit++) {
            // data bit j: degree n-k+j; check bit j: degree j
            uint32_t byte = bit / 8, b = bit % 8;
            if (!(cw[byte] >> b & 1)) continue;
            uint32_t deg = bit < 64 ? n - k + bit : bit - 64;
            s ^= exp[(uint64_t(i) * deg) % q];
        }
        if (s) return false;
    }
    return true;
}

class NandFactory : public ::testing::TestWithParam<const char*> {};

TEST_P(NandFactory, MapCopiesReadBackThroughTheCard) {
    Rig rig(GetParam());
    ImageSection sec;
    ASSERT_TRUE(nand_profile_defaults(GetParam(), sec));
    ASSERT_EQ(nand_module.manufacture(rig.dir(), sec, 1), 0);
    rig.reopen();
    const Geo& g = rig.geo();
    const NandConfig& cfg = rig.ch().config();
    uint32_t data_mask = (1u << (g.pads - 1)) - 1;
    uint32_t days = uint32_t(std::chrono::duration_cast<std::chrono::hours>(
                                 std::chrono::system_clock::now().time_since_epoch()).count() / 24);
    std::vector<uint8_t> first;
    for (uint32_t leb : {0u, 1u}) {
        rig.ctx().read_data.clear();
        std::vector<RingEntry> r;
        add_read(r, g, 0, row_of(leb, 0, g.page_bits), 0, g.plane_raw, data_mask);
        add_depkt_bytes(r, 0, g.plane_payload);
        rig.replay(r);
        auto page = rig.ctx().read_data;
        ASSERT_EQ(page.size(), g.plane_payload);
        EXPECT_TRUE(rig.take_records().empty());
        if (leb == 0) first = page;
        EXPECT_EQ(page, first);  // the shadow equals the primary

        uint32_t c = g.chunk;
        EXPECT_EQ(le32at(page, c), 0x47215A77u);
        EXPECT_EQ(le32at(page, c + 4), 0x77A54B6Cu);
        EXPECT_EQ(le32at(page, c + 8), 7u);
        EXPECT_EQ(le32at(page, c + 12), 0u);
        EXPECT_EQ(le32at(page, c + 16), 1u);
        EXPECT_EQ(le32at(page, c + 20), g.pads);
        EXPECT_EQ(le32at(page, c + 24), g.banks);
        EXPECT_EQ(le32at(page, c + 28), 1u);
        EXPECT_EQ(le32at(page, c + 32), cfg.block_count);
        EXPECT_NEAR(double(le32at(page, c + 36)), double(days), 1.0);
        for (uint32_t s = 0; s < 16; s++) EXPECT_EQ(le32at(page, c + 40 + 4 * s), (1u << g.pads) - 1);
        EXPECT_TRUE(std::all_of(page.begin() + c + 104, page.end(), [](uint8_t b) { return b == 0; }));

        // Identity record: each codeword byte repeated once per data pad.
        bool small = g.data_pads <= 24;
        uint32_t m = small ? 9 : 8, poly = small ? 0x211 : 0x11D, n = small ? 289 : 232, t = small ? 27 : 26;
        std::vector<uint8_t> cw((n + 7) / 8);
        for (size_t b = 0; b < cw.size(); b++) {
            cw[b] = page[b * g.data_pads];
            for (uint32_t rep = 1; rep < g.data_pads; rep++) ASSERT_EQ(page[b * g.data_pads + rep], cw[b]);
        }
        std::vector<uint8_t> inv(cw);
        for (uint8_t& b : inv) b = uint8_t(~b);
        EXPECT_TRUE(zero_syndromes(inv, m, poly, n, 64, t));
        uint16_t tag = uint16_t(cw[0] | cw[1] << 8);
        EXPECT_NE(tag, 0);
        EXPECT_NE(tag, 0xFFFF);
        uint32_t reg = tag & 0x7FFF;
        uint8_t rec[8] = {cw[0], cw[1]};
        uint64_t ks = 0;
        for (unsigned b = 0; b < 64; b++) {
            ks |= uint64_t(reg & 1) << b;
            reg = (reg >> 1) ^ ((ks >> b & 1) ? 0x6000u : 0u);
        }
        for (int i = 2; i < 8; i++) rec[i] = uint8_t(cw[i] ^ (ks >> (8 * i)));
        EXPECT_EQ(rec[2] | rec[3] << 8, 1);  // plain layout
        EXPECT_EQ(le32at(std::vector<uint8_t>(rec, rec + 8), 4), (1u << g.pads) - 1);
    }
    // Everything else is erased.
    rig.ctx().read_data.clear();
    std::vector<RingEntry> r;
    add_read(r, g, 0, row_of(0, 1, g.page_bits), 0, g.raw_chunk, data_mask);
    add_read(r, g, 1, row_of(0, 0, g.page_bits), 0, g.raw_chunk, data_mask);
    add_read(r, g, 0, row_of(2, 0, g.page_bits), 0, g.raw_chunk, data_mask);
    add_depkt_bytes(r, 0, 3 * g.chunk);
    rig.replay(r);
    EXPECT_EQ(rig.ctx().read_data, std::vector<uint8_t>(3 * g.chunk, 0xFF));
    EXPECT_TRUE(rig.ctx().faults.empty());
}

INSTANTIATE_TEST_SUITE_P(Profiles, NandFactory, ::testing::Values("small", "default"),
                         [](const auto& i) { return std::string(i.param); });

TEST(NandFactoryConfig, BadSettingsAreRefused) {
    const std::pair<const char*, const char*> bad[] = {
        {"part", "EC D7 D5 29 38"}, {"part", "zz"}, {"banks", "3"}, {"pads", "33"}, {"data_pads", "8"},
        {"ecc_poly", "0x4444x"}, {"ecc_t", "1000"}, {"planes", "3"}, {"torn_reads", "maybe"}, {"blocks", "0"},
    };
    for (const auto& [key, value] : bad) {
        ImageSection s;
        ASSERT_TRUE(nand_profile_defaults("small", s));
        s[key] = value;
        NandConfig cfg;
        std::string error;
        EXPECT_FALSE(config_from_section(s, cfg, error)) << key << "=" << value;
        EXPECT_FALSE(error.empty());
        EXPECT_LT(nand_module.manufacture("/nonexistent", s, 1), 0);
    }
}

} // namespace
