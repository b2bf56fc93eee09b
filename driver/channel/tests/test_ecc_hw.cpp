// The ECC engine's configuration and the decoding of its syndrome records:
// records are synthesised by the card simulator's own arithmetic (an
// independent implementation), the driver must find the same bit positions,
// have the controller flip them, charge them to pads and count them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "driver/channel/ecc_hw.h"
#include "driver/tests/rig/chan_fixture.h"
#include "sim/nand/ecc.h"

namespace {

namespace simecc = talvex::sim::nand;

// Shared by the whole process: SetUp rewrites just the four ECC entries, so a value that a test
// stores under another offset stays until something overwrites it.
std::map<uint32_t, uint32_t> g_regs;  // page register -> value

// Installed as the device's register read. Keys are offsets from page_base, so the base is taken
// off first; a register that no test has set reads as 0.
uint32_t read_cfg(void* ctx, uint64_t off)
{
    auto* tc = static_cast<test_chan*>(ctx);
    auto it = g_regs.find(uint32_t(off - tc->dev->regs.page_base));
    return it == g_regs.end() ? 0 : it->second;
}

// The defaults depend on one another: 8738 - 8192 = 546 check bits, which is t = 39 times 14, and
// 14 is the degree of poly 0x4443. Changing one means changing the others and the constants in
// record().
struct cfg {
    uint32_t mode = 1, n = 8738, k = 8192, t = 39, hw = 8, poly = 0x4443;
};

// Two 16-bit values share a register: n 8738 and k 8192 give 0x22222000, hw 8 and t 39 give
// 0x00080027. Call it before pellix_ecc_tables_init, which takes its configuration from these
// registers.
void set_config(const cfg& c)
{
    g_regs[PELLIX_REG_ECC_MODE] = c.mode;
    g_regs[PELLIX_REG_ECC_LENGTHS] = c.n << 16 | c.k;
    g_regs[PELLIX_REG_ECC_STRENGTH] = c.hw << 16 | c.t;
    g_regs[PELLIX_REG_ECC_POLY] = c.poly;
}

// The fixture leaves pellix_ecc_tables_init to the tests, so that a test can change the registers
// first, as the bypass test does.
class EccTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        geom_cfg g;
        g.chunk = 1024;
        g.chunk_raw = 1096;
        g.pad_page_bytes = 4096 + 224;
        g.total_pads = 8;
        tc = chan_create(g);
        dev = tc->dev;
        dev->regs.read32 = read_cfg;
        set_config(cfg{});
    }
    void TearDown() override
    {
        // The decoder is reached through dev, so it is freed while the channel still exists. This
        // also runs after the bypass test, where ecc_dec is null.
        pellix_ecc_decoder_free(dev);
        chan_destroy(tc);
    }
    // The record the card would post for errors at raw-chunk bits `bits`.
    std::vector<uint32_t> record(uint32_t serial, const std::vector<uint32_t>& bits, uint32_t t = 39, uint32_t n = 8738)
    {
        // The field is fixed here and not taken from g_regs, so the record suits a driver
        // configured with this same polynomial.
        simecc::GaloisField gf(14, 0x4443);
        // Word 0 is the serial and the packed syndromes follow. The odd ones are enough because in
        // a binary code S(2i) is the square of S(i).
        return simecc::syndrome_record(serial, 14, simecc::odd_syndromes(gf, n, t, bits));
    }
    test_chan* tc = nullptr;
    nand_dev* dev = nullptr;
};

TEST_F(EccTest, ConfigurationGivesChunkGeometryAndRecordSize)
{
    ASSERT_EQ(pellix_ecc_tables_init(dev), 0);
    EXPECT_EQ(dev->ecc_mode, 1u);
    EXPECT_EQ(dev->ecc_correctable, 39u);
    EXPECT_EQ(dev->ecc_hw_correction, 8u);
    EXPECT_EQ(dev->ecc_m, 14u);
    EXPECT_EQ(dev->ecc_chunk_size, 1024u);
    EXPECT_EQ(dev->ecc_chunk_size_raw, 1024u + 72u);
    EXPECT_EQ(dev->ecc_check_record_bytes, 72u) << "546 syndrome bits rounded up to 8 bytes";
    EXPECT_FALSE(dev->bypass_ecc);
    ASSERT_TRUE(dev->ecc_dec);
    // Zero is not a power of alpha, so its logarithm is a marker that no real exponent can equal.
    EXPECT_EQ(dev->ecc_dec->log[0], 0xffffffffu);
    EXPECT_EQ(dev->ecc_dec->alog[0], 1u);
    EXPECT_EQ(dev->ecc_dec->alog[14], 0x4443u ^ (1u << 14)) << "alpha^m reduced by the polynomial";
}

TEST_F(EccTest, NoCheckByteEngineMeansBypassWithoutTables)
{
    cfg c;
    c.t = 0;
    // A nonzero limit in the register, so that the 0 expected below shows the driver dropping it
    // when t is 0. The lengths register likewise still holds 8738 and 8192 while n and k must come
    // out as 64.
    c.hw = 5;
    set_config(c);
    ASSERT_EQ(pellix_ecc_tables_init(dev), 0);
    EXPECT_TRUE(dev->bypass_ecc);
    EXPECT_EQ(dev->ecc_correctable, 0u);
    EXPECT_EQ(dev->ecc_hw_correction, 0u);
    EXPECT_EQ(dev->ecc_n, 64u);
    EXPECT_EQ(dev->ecc_k, 64u);
    EXPECT_EQ(dev->ecc_check_record_bytes, 0u);
    EXPECT_EQ(dev->ecc_dec, nullptr);
    EXPECT_EQ(dev->soft_ecc_corrections, nullptr);
}

struct decode_case {
    const char* name;
    std::vector<uint32_t> bits;
};

TEST_F(EccTest, DecoderFindsEveryErrorSetUpToT)
{
    ASSERT_EQ(pellix_ecc_tables_init(dev), 0);
    std::mt19937 rng(7);
    // Draws distinct positions, since flipping a bit twice cancels out. The index test is needed
    // because 8738 is 136 words and 34 bits, and bits count from the top of a word: position 8704
    // has index 8767, outside the code.
    auto random_set = [&](size_t count) {
        std::vector<uint32_t> v;
        while (v.size() < count) {
            uint32_t p = rng() % 8738;
            if (simecc::codeword_index(p) < 8738 && std::find(v.begin(), v.end(), p) == v.end()) v.push_back(p);
        }
        return v;
    };
    const decode_case cases[] = {
        {"first bit of the chunk", {0}},
        {"bit 63 and bit 64", {63, 64}},
        {"payload and check bytes", {5, 8192 + 17, 1000}},
        {"last bit inside the code", {8703}},
        {"hardware limit plus one", random_set(9)},
        {"exactly t", random_set(39)},
        {"t - 1", random_set(38)},
    };
    for (const decode_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rec = record(77, c.bits);
        uint32_t pos[64];
        // The decoder wants the syndromes alone, hence the step over the serial. It returns the
        // number of positions written, up to t = 39, which pos has room for.
        int L = pellix_ecc_decode(dev, rec.data() + 1, pos);
        ASSERT_EQ(L, int(c.bits.size()));
        // The order in which positions are found is not part of the contract, so both lists are
        // sorted before they are compared.
        std::vector<uint32_t> got(pos, pos + L), want = c.bits;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

TEST_F(EccTest, CleanAndHopelessChunks)
{
    ASSERT_EQ(pellix_ecc_tables_init(dev), 0);
    uint32_t pos[64];
    std::vector<uint32_t> zeros(1 + 72 / 4, 0);
    EXPECT_EQ(pellix_ecc_decode(dev, zeros.data() + 1, pos), 0) << "all syndromes zero: nothing to correct";

    std::vector<uint32_t> many;
    // Positions 3, 203, ... 7803, one more than t. A code of this kind does not promise to detect
    // all patterns heavier than t, so other positions could decode to a wrong answer instead of
    // -1.
    for (uint32_t i = 0; i < 40; i++) many.push_back(i * 200 + 3);
    auto rec = record(1, many);
    EXPECT_EQ(pellix_ecc_decode(dev, rec.data() + 1, pos), -1) << "t + 1 errors";
    many.resize(120);
    // These positions end in 1 and the first forty in 3, so none repeats and cancels another.
    for (uint32_t i = 40; i < 120; i++) many[i] = i * 70 + 1;
    rec = record(1, many);
    EXPECT_EQ(pellix_ecc_decode(dev, rec.data() + 1, pos), -1) << "far beyond t";
}

TEST_F(EccTest, ChienRootsAndBitPositionsFollowTheWordOrder)
{
    ASSERT_EQ(pellix_ecc_tables_init(dev), 0);
    // Locator (1 + alpha^j x): its root is alpha^-j, reported as j.
    const pellix_ecc_decoder* d = dev->ecc_dec;
    for (uint32_t j : {0u, 1u, 100u, 8737u}) {
        // Coefficients run from the constant term upwards. The values of j include 0 and 8737, the
        // two ends of the code.
        uint32_t loc[2] = {1, d->alog[j]};
        uint32_t roots[1];
        ASSERT_EQ(pellix_ecc_chien(dev, loc, 1, roots), 1u);
        EXPECT_EQ(roots[0], j);
    }
    // Codeword index e = n - 1 - j; bits counted from the top of each 64-bit word.
    EXPECT_EQ(pellix_ecc_bit_position(8738, 8737), 63u);
    // Index 63 lands on bit 0 and index 64 on bit 127, so the order is reversed within a word
    // while the words themselves stay in order.
    EXPECT_EQ(pellix_ecc_bit_position(8738, 8737 - 63), 0u);
    EXPECT_EQ(pellix_ecc_bit_position(8738, 8737 - 64), 127u);
    // A round trip: the simulator turns a position into an index, and the driver must turn it
    // back.
    for (uint32_t p : {0u, 1u, 63u, 64u, 4000u, 8703u})
        EXPECT_EQ(pellix_ecc_bit_position(8738, 8738 - 1 - simecc::codeword_index(p)), p);
}

// An issued read holding chunks [begin, end) at the start of LEB 4.
struct inflight_read {
    // The ring and req.group hold plain pointers to this member, so the object has to stay in
    // place for as long as events are posted.
    pellix_request req{};
    inflight_read(nand_dev* dev, uint32_t begin, uint32_t end)
    {
        req.channel = dev;
        req.group = &req;
        kvkl_list_init(&req.chain);
        req.type = PELLIX_REQ_READ;
        req.flags = PELLIX_RF_ISSUED;
        req.chunk_begin = begin;
        req.chunk_end = end;
        req.first_page = {4, 0, 0};
        dev->inflight_reads[dev->read_head] = &req;
        // Wrapping with a mask requires the ring size to be a power of two.
        dev->read_head = (dev->read_head + 1) & (PELLIX_INFLIGHT_READS - 1);
    }
};

// Returns the values written to the flip register in order, end marker included, and checks the
// acknowledgements on the way. It empties the write log, so a second call sees just what came
// after the first.
std::vector<uint32_t> flips(test_chan* tc)
{
    std::vector<uint32_t> out;
    uint32_t acks = 0;
    for (auto [off, v] : tc->writes) {
        if (off == tc->dev->regs.page_base + PELLIX_REG_ECC_FLIP) {
            EXPECT_TRUE(out.empty() || acks == 3) << "three acknowledgements after each flip";
            out.push_back(v);
            acks = 0;
        } else if (off == tc->dev->regs.page_base + PELLIX_REG_ECC_FLIP_ACK) {
            acks++;
        }
    }
    // The loop checks a flip's acknowledgements when the next flip arrives; the last one has no
    // successor and is checked here. With no flip at all this fails too.
    EXPECT_EQ(acks, 3u);
    tc->writes.clear();
    return out;
}

TEST_F(EccTest, EventFlipsLocatedBitsChargesPadsAndCountsTheHistogram)
{
    ASSERT_EQ(pellix_ecc_tables_init(dev), 0);
    inflight_read r(dev, 100, 110);
    // Chunk 102 of the read: three bits in byte 0 and one in byte 9 of the chunk.
    auto rec = record(102, {0, 3, 7, 72});
    // Unlike pellix_ecc_decode, this takes the record with its serial, which is how the chunk is
    // matched to a read in flight.
    pellix_ecc_event_record(dev, rec.data(), uint32_t(rec.size()));
    std::vector<uint32_t> f = flips(tc);
    std::sort(f.begin(), f.end());
    EXPECT_EQ(f, (std::vector<uint32_t>{0, 3, 7, 72, PELLIX_ECC_FLIP_END}));
    EXPECT_EQ(r.req.status, 0);
    EXPECT_EQ(dev->ecc_corrected_bits, 4u);

    // Byte b of a raw page goes to data pad b mod 7 (pads 0-6 of 8; pad 7 parity):
    // chunk 2 starts at raw byte 2192, so byte 0 is on pad 1 and byte 9 on pad 3.
    uint32_t t = 39;
    // The table has 33 rows of t counters: rows 0-31 for pads, row 32 for whole chunks. Column c -
    // 1 counts the times c bits were corrected, so three bits on pad 1 are entry 39 + 2 = 41.
    const uint64_t* h = dev->soft_ecc_corrections;
    EXPECT_EQ(h[1 * t + (3 - 1)], 1u) << "pad 1 lost three bits";
    EXPECT_EQ(h[3 * t + (1 - 1)], 1u) << "pad 3 lost one bit";
    EXPECT_EQ(h[32 * t + (4 - 1)], 1u) << "a chunk with four corrected bits";
    uint64_t sum = 0;
    // Adding up all 33 x 39 = 1287 counters shows that nothing else was touched.
    for (uint32_t i = 0; i < 33 * t; i++) sum += h[i];
    EXPECT_EQ(sum, 3u);
}

TEST_F(EccTest, UncorrectableChunkMarksTheReadWithItsRetryPoint)
{
    ASSERT_EQ(pellix_ecc_tables_init(dev), 0);
    inflight_read r(dev, 200, 216);
    std::vector<uint32_t> many;
    for (uint32_t i = 0; i < 45; i++) many.push_back(i * 150 + 9);
    auto rec = record(205, many);
    pellix_ecc_event_record(dev, rec.data(), uint32_t(rec.size()));
    EXPECT_EQ(flips(tc), (std::vector<uint32_t>{PELLIX_ECC_FLIP_END})) << "only the end marker";
    EXPECT_EQ(r.req.status, PELLIX_EUECC);
    EXPECT_TRUE(r.req.flags & PELLIX_RF_FAILED);
    // Chunks 200 to 204 come before the bad one, 205 - 200 = 5, and the retry starts at raw offset
    // 5 x 1096 = 5480.
    EXPECT_EQ(r.req.chunks_delivered, 5u);
    pellix_page_pos want{4, 0, 5 * 1096};
    EXPECT_EQ(pellix_page_pos_pack(r.req.err_page), pellix_page_pos_pack(want));
    EXPECT_EQ(dev->ecc_uncorrectable, 1u);

    // A later chunk of the same read neither moves the retry point nor is decoded.
    rec = record(210, {1});
    pellix_ecc_event_record(dev, rec.data(), uint32_t(rec.size()));
    EXPECT_EQ(flips(tc), (std::vector<uint32_t>{PELLIX_ECC_FLIP_END}));
    EXPECT_EQ(r.req.chunks_delivered, 5u);
    EXPECT_EQ(dev->ecc_corrected_bits, 0u);
}

TEST_F(EccTest, EventWithoutItsReadFailsTheChannel)
{
    ASSERT_EQ(pellix_ecc_tables_init(dev), 0);
    inflight_read r(dev, 10, 12);
    auto rec = record(50, {1});
    pellix_ecc_event_record(dev, rec.data(), uint32_t(rec.size()));
    // Serial 50 lies outside chunks 10 and 11, so no read can be charged; the channel fails and
    // the pending read keeps its status.
    EXPECT_TRUE(pellix_channel_failed(dev));
    EXPECT_EQ(r.req.status, 0);
}

}  // namespace

namespace {

// Picks the writes to the given page registers out of the log, keeping their order, and empties
// the log.
std::vector<std::pair<uint32_t, uint32_t>> page_writes(test_chan* tc, std::initializer_list<uint32_t> regs)
{
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (auto [off, v] : tc->writes)
        for (uint32_t r : regs)
            if (off == tc->dev->regs.page_base + r) out.push_back({r, v});
    tc->writes.clear();
    return out;
}

TEST_F(EccTest, DryRunNeedsAMappedLebAndRestoresTheControlWord)
{
    // Every LEB a map copy: nothing to run over.
    for (auto& r : tc->recs) r.role = PELLIX_LEB_ROLE_MAP_COPY;
    EXPECT_EQ(pellix_write_path_dry_run(dev), -22);
    EXPECT_TRUE(page_writes(tc, {4152, 1280}).empty()) << "nothing selected";

    // A data LEB and nothing to write: pad groups selected and deselected,
    // bit 22 of the control word set and the old word put back.
    tc->recs[7].role = 0;
    // Bit 22 is clear in this word, so the run must write 0xe040000a and afterwards exactly
    // 0xe000000a.
    g_regs[1280] = 0xe000000au;
    dev->dry_run_bytes = 0;
    EXPECT_EQ(pellix_write_path_dry_run(dev), 0);
    auto w = page_writes(tc, {4152, 1280});
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {4152, 0}, {1280, 0xe000000au | (1u << 22)}, {4152, 0xffffffffu}, {1280, 0xe000000au}};
    EXPECT_EQ(w, want);
}

}  // namespace
