// A new card's NAND contents, read back through the card's own read path:
// both LEB-map copies on bank 0's page 0 with the identity record replicated
// per data pad (checked against the code's definition: the complemented
// codeword has zero syndromes, and its data de-randomizes to the record),
// the map header, an empty body, and every other block erased.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "sim/nand/factory.h"
#include "sim/nand/module.h"
#include "sim/nand/tests/support/rig.h"
#include "talvex/card_consts.h"
#include "talvex/le_bytes.h"

using namespace nandtest;

namespace {

// Syndromes S1..S2t of a stored codeword (bytes as on flash) over GF(2^m).
bool zero_syndromes(const std::vector<uint8_t>& cw, uint32_t m, uint32_t poly, uint32_t n, uint32_t k, uint32_t t)
{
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

// The parity pad of a copy, as the map format states it for a new card (all
// pads usable): on 25 pads always pad 24; on 8 pads the (8 - tag mod 8)-th pad.
uint32_t format_parity(uint32_t pads, uint16_t tag) { return pads == 25 ? 24 : pads - 1 - tag % pads; }

// The payload of a copy's page 0 as a reader following the format expects it
// after the identity chunk: header, zero body, zeros.
std::vector<uint8_t> expected_header(const NandConfig& cfg, uint32_t planes, uint32_t days)
{
    std::vector<uint8_t> h(104, 0);
    auto put = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; i++) h[off + i] = uint8_t(v >> (8 * i));
    };
    const uint32_t fields[] = {0x47215A77u, 0x77A54B6Cu,     7,   0, 1, cfg.total_pads * planes, cfg.banks,
                               planes,      cfg.block_count, days};
    for (size_t i = 0; i < std::size(fields); i++) put(4 * i, fields[i]);
    for (uint32_t s = 0; s < 16; s++) put(40 + 4 * s, (1u << cfg.total_pads) - 1);
    return h;
}

// Every profile, one and two planes, tags covering all eight residues mod 8
// (and the example 0x9051: parity pad 6 on 8 pads): each stored copy decodes,
// from its pad pages with the parity pad the format gives for its tag, to the
// identity record of that tag and the header byte for byte; the parity pad
// holds the XOR of the data pads.
TEST(NandFactoryMap, EachCopyIsStripedWithTheParityPadOfItsTag)
{
    const uint16_t tags[] = {0x9051, 0x0008, 0x1232, 0x7FF3, 0x8004, 0xABCD, 0x4446, 0x0107, 0xFFFE, 0x3001};
    for (const char* profile : {"small", "default"})
        for (uint32_t planes : {1u, 2u})
            for (size_t i = 0; i < std::size(tags); i += 2) {
                SCOPED_TRACE(std::string(profile) + " planes " + std::to_string(planes) + " tags " +
                             std::to_string(tags[i]) + ", " + std::to_string(tags[i + 1]));
                ImageSection sec;
                ASSERT_TRUE(nand_profile_defaults(profile, sec));
                NandConfig cfg;
                std::string error;
                ASSERT_TRUE(config_from_section(sec, cfg, error)) << error;
                char tmpl[] = "/tmp/nandfactory.XXXXXX";
                std::string dir = ::mkdtemp(tmpl);
                {
                    NandArray a;
                    ASSERT_TRUE(a.open(dir,
                                       {cfg.banks, cfg.total_pads, cfg.part->pages_per_block, cfg.pad_page_bytes(),
                                        1u << (24 - cfg.page_bits())},
                                       error));
                    const uint16_t pair[2] = {tags[i], tags[i + 1]};
                    ASSERT_TRUE(write_leb_map_copies(a, cfg, planes, 20000, pair, error)) << error;
                    const uint32_t pp = cfg.pad_page_bytes(), rc = cfg.raw_chunk_bytes(), c = cfg.chunk_bytes();
                    const uint32_t raw = pp * cfg.data_pads * planes / rc * rc / 8 * 8;
                    const uint32_t r0 = planes == 2 ? raw / 2 / 8 * 8 : raw;
                    for (uint32_t leb = 0; leb < 2; leb++) {
                        const uint32_t parity = format_parity(cfg.total_pads, pair[leb]);
                        std::vector<uint32_t> data;
                        for (uint32_t pad = 0; pad < cfg.total_pads; pad++)
                            if (pad != parity) data.push_back(pad);
                        std::vector<uint8_t> stream;
                        for (uint32_t q = 0; q < planes; q++) {
                            std::vector<std::vector<uint8_t>> pad(cfg.total_pads, std::vector<uint8_t>(pp));
                            for (uint32_t x = 0; x < cfg.total_pads; x++)
                                a.read(0, leb * planes + q, 0, x, 0, pp, pad[x].data());
                            const uint32_t r = q == 0 ? r0 : raw - r0;
                            for (uint32_t b = 0; b < r; b++)
                                stream.push_back(pad[data[b % data.size()]][b / data.size()]);
                            for (uint32_t row = 0; row < (r + data.size() - 1) / data.size(); row++) {
                                uint8_t x = 0;
                                for (uint32_t d : data) x ^= pad[d][row];
                                ASSERT_EQ(pad[parity][row], x) << "parity row " << row;
                            }
                        }
                        std::vector<uint8_t> payload;
                        for (size_t at = 0; at + rc <= stream.size(); at += rc)
                            payload.insert(payload.end(), stream.begin() + long(at), stream.begin() + long(at + c));
                        // Identity record: replica per data pad, carrying this copy's tag.
                        std::vector<uint8_t> cw =
                            identity_codeword(pair[leb], 1, (1u << cfg.total_pads) - 1, cfg.data_pads);
                        for (size_t b = 0; b < cw.size(); b++)
                            for (uint32_t rep = 0; rep < cfg.data_pads; rep++)
                                ASSERT_EQ(payload[b * cfg.data_pads + rep], cw[b]) << "identity byte " << b;
                        EXPECT_EQ(payload[0] | payload[cfg.data_pads] << 8, pair[leb]);
                        std::vector<uint8_t> want = expected_header(cfg, planes, 20000);
                        ASSERT_GE(payload.size(), c + 104 + 32768);
                        EXPECT_EQ(std::vector<uint8_t>(payload.begin() + c, payload.begin() + c + 104), want)
                            << "copy " << leb;
                        EXPECT_TRUE(
                            std::all_of(payload.begin() + c + 104, payload.end(), [](uint8_t b) { return b == 0; }));
                    }
                }
                std::filesystem::remove_all(dir);
            }
}

class NandFactory : public ::testing::TestWithParam<const char*> {};

// A card from the factory step, read through the card's own read path with
// the data mask the format gives for each copy's tag (taken from pad 0, which
// holds a whole replica of the identity record).
TEST_P(NandFactory, MapCopiesReadBackThroughTheCard)
{
    Rig rig(GetParam());
    ImageSection sec;
    ASSERT_TRUE(nand_profile_defaults(GetParam(), sec));
    ASSERT_EQ(nand_module.manufacture(rig.dir(), sec, 1), 0);
    rig.reopen();
    const Geo& g = rig.geo();
    const NandConfig& cfg = rig.ch().config();
    uint32_t days = uint32_t(
        std::chrono::duration_cast<std::chrono::hours>(std::chrono::system_clock::now().time_since_epoch()).count() /
        24);
    for (uint32_t leb : {0u, 1u}) {
        uint8_t head[2];
        {
            NandArray a;
            std::string error;
            ASSERT_TRUE(a.open(rig.dir(),
                               {cfg.banks, cfg.total_pads, cfg.part->pages_per_block, cfg.pad_page_bytes(),
                                1u << (24 - cfg.page_bits())},
                               error));
            a.read(0, leb, 0, 0, 0, 2, head);
        }
        uint16_t tag = uint16_t(head[0] | head[1] << 8);
        uint32_t data_mask = ((1u << g.pads) - 1) & ~(1u << format_parity(g.pads, tag));
        rig.ctx().read_data.clear();
        std::vector<RingEntry> r;
        add_read(r, g, 0, row_of(leb, 0, g.page_bits), 0, g.plane_raw, data_mask);
        add_depkt_bytes(r, 0, g.plane_payload);
        rig.replay(r);
        auto page = rig.ctx().read_data;
        ASSERT_EQ(page.size(), g.plane_payload);
        EXPECT_TRUE(rig.take_records().empty());

        uint32_t c = g.chunk;
        std::vector<uint8_t> want = expected_header(cfg, 1, le::get32(&page[c + 36]));
        EXPECT_EQ(std::vector<uint8_t>(page.begin() + c, page.begin() + c + 104), want);
        EXPECT_NEAR(double(le::get32(&page[c + 36])), double(days), 1.0);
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
        EXPECT_EQ(cw[0] | cw[1] << 8, tag);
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
        EXPECT_EQ(le::get32(rec + 4), (1u << g.pads) - 1);
    }
    // Everything else is erased.
    uint32_t data_mask = (1u << (g.pads - 1)) - 1;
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

TEST(NandFactoryConfig, BadSettingsAreRefused)
{
    const std::pair<const char*, const char*> bad[] = {
        {"part", "EC D7 D5 29 38"}, {"part", "zz"},    {"banks", "3"},  {"pads", "33"},          {"data_pads", "8"},
        {"ecc_poly", "0x4444x"},    {"ecc_t", "1000"}, {"planes", "3"}, {"torn_reads", "maybe"}, {"blocks", "0"},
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

}  // namespace
