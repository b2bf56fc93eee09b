// Two-plane reads as each part's read-command mode sends them: the address
// cycles of a new page (command 5, both planes, a chunk straddling the
// planes) and of same-page continuations (command 9, one plane part).
#include <gtest/gtest.h>

#include <iterator>

#include "sim/nand/tests/support/rig.h"

using namespace nandtest;

namespace {

struct ModeCase {
    const char* name;
    const char* part;
    uint32_t mode;
};

class NandPlaneModes : public ::testing::TestWithParam<ModeCase> {};

struct Seq {
    std::vector<RingEntry>& r;
    uint32_t bank, mode, q;
    void row(uint32_t v) { add_row(r, bank, v); }
    void col(uint32_t v) { add_col(r, bank, v); }
    // Plane-select pair: zero column, the plane's whole row, its column.
    void pair(uint32_t row_p, uint32_t c)
    {
        col(0);
        row(row_p);
        col(c);
    }
    void new_page(uint32_t row0, uint32_t row1, uint32_t c0, uint32_t c1)
    {
        if (mode == 1) {
            for (int i = 0; i < 2; i++) {
                col(c0), row(row0), col(c1), row(row1);
            }
        } else if (mode == 3) {
            row(row0), row(row1), col(c0), row(row0), col(c0), col(c1), row(row1), col(c1);
        } else {
            // R(0, P, 0) clears the plane bit, R(1, all, Q) sets it.
            row(row0 & ~q), row(row1 | q);
            pair(row0 & ~q, c0);
            pair(row1 | q, c1);
        }
    }
    void same_page(uint32_t row_p, uint32_t c)
    {
        if (mode == 3) {
            col(c), row(row_p), col(c);
        } else {
            pair(row_p, c);
        }
    }
};

void triple(std::vector<RingEntry>& r, uint32_t take, uint32_t mask, uint32_t k)
{
    r.push_back({(take / 8 + 1) << 16 | take / 8, 5464});
    r.push_back({mask, 5512});
    r.push_back({k, 5516});
}

TEST_P(NandPlaneModes, ReadsDecodeEveryAddressSequence)
{
    const ModeCase& c = GetParam();
    Rig rig("small", {{"part", c.part}});
    ASSERT_EQ(rig.ch().config().part->two_plane_mode, c.mode);
    const Geo& g = rig.geo();
    const uint32_t rc = g.raw_chunk, d = 7, q = 1u << g.page_bits;
    uint32_t chunks = 2 * (g.plane_raw / rc) - 1;  // an odd count: one chunk straddles the planes
    uint32_t total = chunks * rc, r0 = total / 2 / 8 * 8, r1 = total - r0;
    uint32_t row0 = row_of(10, 1, g.page_bits), row1 = row_of(11, 1, g.page_bits);
    const uint32_t m0 = 0x7F, m1 = 0xFE;
    std::vector<RingEntry> r;
    add_program(r, g, 0, {{row0, r0, m0, 7}, {row1, r1, m1, 0}});
    add_raw(r, chunks * g.chunk, false);
    rig.replay(r);
    auto data = pattern(chunks * g.chunk, 31);
    rig.dma(data);
    r.clear();
    add_flush(r);
    rig.replay(r);
    ASSERT_EQ(rig.take_records().size(), 1u);
    auto chunk_data = [&](uint32_t k, uint32_t n) {
        return std::vector<uint8_t>(data.begin() + k * g.chunk, data.begin() + (k + n) * g.chunk);
    };
    Seq s{r, 0, c.mode, q};

    // New page, whole page: command 5 with both plane parts.
    auto read_whole = [&] {
        rig.ctx().read_data.clear();
        r.clear();
        triple(r, r0, m0, 0);
        triple(r, r1, m1, 0);
        r.push_back({0x7F7F7F7F, 6180});  // an equalization row and its apply command
        r.push_back({0, 6176});
        r.push_back({bank_word(0, 13, false), 400});
        r.push_back({1, 384});
        r.push_back({1, 388});
        s.new_page(row0, row1, 0, 0);
        r.push_back({0xFF, 396});
        r.push_back({0xFF, 404});
        r.push_back({bank_word(0, 5, false), 400});
        add_depkt_bytes(r, 0, chunks * g.chunk);
        rig.replay(r);
    };
    read_whole();
    EXPECT_EQ(rig.ctx().read_data, data);
    // Bit errors in one part of the read, then none again: the engine
    // corrects them whichever part they lie in, and the part read clean is
    // still compared as itself. Injected errors: in the straddling chunk
    // (plane 0), in plane 1's first whole chunk; a weak cell (every part
    // read with the pads' faults applied) at the start of plane 1.
    uint32_t st = r0 / rc, o0 = st * rc;
    const std::vector<uint32_t> bits = {5, 77, 300};
    struct Fault {
        std::vector<ChunkErrors> chunk;
        std::vector<PadBitError> weak;
    };
    const Fault faults[] = {{{{0, row0, o0, bits, -1}}, {}},
                            {{{0, row1, (st + 1) * rc - r0, bits, -1}}, {}},
                            {{}, {{0, row1, 1, 0, 0x01}}}};
    for (size_t i = 0; i < std::size(faults); i++) {
        rig.ch().faults().chunk_errors = faults[i].chunk;
        rig.ch().faults().pad_bits = faults[i].weak;
        read_whole();
        EXPECT_EQ(rig.ctx().read_data, data) << "fault " << i;
        EXPECT_TRUE(rig.take_records().empty()) << "fault " << i;
    }
    rig.ch().faults().chunk_errors.clear();
    rig.ch().faults().pad_bits.clear();
    read_whole();
    EXPECT_EQ(rig.ctx().read_data, data);

    // New page, only the straddling chunk: the tail of plane 0, the head of plane 1.
    uint32_t t0 = r0 - o0;
    rig.ctx().read_data.clear();
    r.clear();
    triple(r, t0, m0, o0 % d);
    triple(r, rc - t0, m1, 0);
    r.push_back({1, 384});
    r.push_back({1, 388});
    s.new_page(row0, row1, o0 / d, 0);
    r.push_back({0xFF, 396});
    r.push_back({0xFF, 404});
    r.push_back({bank_word(0, 5, false), 400});
    add_depkt(r, 0, 1, g.chunk);
    rig.replay(r);
    EXPECT_EQ(rig.ctx().read_data, chunk_data(st, 1));

    // Same page: chunk 1 from plane 0, then the last chunk from plane 1.
    uint32_t last = chunks - 1, o1 = last * rc - r0;
    rig.ctx().read_data.clear();
    r.clear();
    triple(r, rc, m0, rc % d);
    triple(r, rc, m1, o1 % d);
    r.push_back({1, 384});
    s.same_page(row0, rc / d);
    r.push_back({0xFF, 396});
    r.push_back({0xFF, 404});
    r.push_back({bank_word(0, 9, false), 400});
    r.push_back({1, 384});
    s.same_page(row1, o1 / d);
    r.push_back({0xFF, 396});
    r.push_back({0xFF, 404});
    r.push_back({bank_word(0, 9, false), 400});
    add_depkt(r, 0, 2, g.chunk);
    rig.replay(r);
    auto want = chunk_data(1, 1);
    auto tail = chunk_data(last, 1);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(rig.ctx().read_data, want);
    EXPECT_TRUE(rig.take_records().empty());
    EXPECT_TRUE(rig.ctx().faults.empty()) << rig.ctx().faults[0];
}

INSTANTIATE_TEST_SUITE_P(Modes, NandPlaneModes,
                         ::testing::Values(ModeCase{"mode1", "2C 68 00 27 A9", 1},
                                           ModeCase{"mode2", "EC D7 55 B6 78", 2},
                                           ModeCase{"mode3", "98 D7 D1 22 7A", 3}),
                         [](const auto& i) { return std::string(i.param.name); });

// Every two-plane operation names both planes of one block pair, each by its
// whole row: rows that name another pair (or drop the block bits) are a
// driver fault, and each plane is taken at the row it was sent.
TEST(NandPlaneRows, RowsThatAreNotOneBlockPairAreADriverFault)
{
    Rig rig("small", {{"part", "EC D7 55 B6 78"}});
    const Geo& g = rig.geo();
    std::vector<RingEntry> r;
    // Erase with plane 0's block bits dropped: plane 0 would be block 0.
    r.push_back({0xFF, 396});
    r.push_back({0xFF, 404});
    add_row(r, 0, 0);
    add_row(r, 0, row_of(11, 0, g.page_bits));
    r.push_back({bank_word(0, 7, true), 400});
    rig.replay(r);
    ASSERT_EQ(rig.ctx().faults.size(), 1u);
    EXPECT_NE(rig.ctx().faults[0].find("two-plane erase"), std::string::npos) << rig.ctx().faults[0];
    EXPECT_EQ(rig.ch().array().erase_count(0, 0), 1u);  // taken as sent
    EXPECT_EQ(rig.ch().array().erase_count(0, 11), 1u);

    // A program whose planes are blocks 10 and 13.
    rig.ctx().faults.clear();
    r.clear();
    uint32_t total = 2 * g.plane_raw, r0 = total / 2 / 8 * 8;
    add_program(r, g, 0,
                {{row_of(10, 0, g.page_bits), r0, 0x7F, 7}, {row_of(13, 0, g.page_bits), total - r0, 0x7F, 7}});
    rig.replay(r);
    ASSERT_EQ(rig.ctx().faults.size(), 1u);
    EXPECT_NE(rig.ctx().faults[0].find("two-plane program"), std::string::npos) << rig.ctx().faults[0];
}

}  // namespace
