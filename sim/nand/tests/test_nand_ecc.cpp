// The ECC engine: silent hardware correction, syndrome records that an
// independent decoder (below, written from the code's definition) resolves to
// exactly the injected bits, the flip handshake, uncorrectable chunks, pad
// substitution through parity and bit-flip count reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "sim/nand/tests/support/rig.h"
#include "talvex/card_consts.h"

using namespace nandtest;

namespace {

// Reference binary BCH decoder: GF(2^m) by log tables, Berlekamp-Massey on
// the full syndrome sequence, Chien search.
class RefBch {
public:
    RefBch(uint32_t m, uint32_t poly, uint32_t n, uint32_t t) : m_(m), q_((1u << m) - 1), n_(n), t_(t)
    {
        exp_.resize(2 * q_);
        log_.assign(q_ + 1, 0);
        uint32_t x = 1;
        for (uint32_t i = 0; i < q_; i++) {
            exp_[i] = exp_[i + q_] = x;
            log_[x] = i;
            x <<= 1;
            if (x >> m) x ^= poly;
        }
    }
    uint32_t mul(uint32_t a, uint32_t b) const { return a && b ? exp_[log_[a] + log_[b]] : 0; }
    uint32_t inv(uint32_t a) const { return exp_[q_ - log_[a]]; }

    // Odd syndromes from a 0x0F payload (word 0 is the chunk serial).
    std::vector<uint32_t> unpack(const std::vector<uint32_t>& payload) const
    {
        std::vector<uint32_t> s(t_, 0);
        for (uint32_t i = 0; i < t_; i++)
            for (uint32_t b = 0; b < m_; b++) {
                uint32_t bit = i * m_ + b;
                if (payload[1 + bit / 32] >> (bit % 32) & 1) s[i] |= 1u << b;
            }
        return s;
    }

    // Raw-chunk bit positions, or false when the errors cannot be located.
    bool decode(const std::vector<uint32_t>& odd, std::vector<uint32_t>& positions) const
    {
        std::vector<uint32_t> S(2 * t_ + 1, 0);
        for (uint32_t i = 0; i < t_; i++) S[2 * i + 1] = odd[i];
        for (uint32_t i = 1; i <= t_; i++) S[2 * i] = mul(S[i], S[i]);
        std::vector<uint32_t> C{1}, B{1};
        uint32_t L = 0, b = 1, shift = 1;
        for (uint32_t k = 1; k <= 2 * t_; k++) {
            uint32_t d = S[k];
            for (uint32_t i = 1; i <= L && i < C.size(); i++) d ^= mul(C[i], S[k - i]);
            if (d == 0) {
                shift++;
                continue;
            }
            std::vector<uint32_t> T = C;
            uint32_t coef = mul(d, inv(b));
            if (C.size() < B.size() + shift) C.resize(B.size() + shift, 0);
            for (size_t i = 0; i < B.size(); i++) C[i + shift] ^= mul(coef, B[i]);
            if (2 * L <= k - 1) {
                L = k - L;
                B = T;
                b = d;
                shift = 1;
            } else {
                shift++;
            }
        }
        if (L > t_) return false;
        positions.clear();
        for (uint32_t i = 1; i <= q_; i++) {
            uint32_t v = 0;
            for (size_t c = 0; c < C.size(); c++) v ^= mul(C[c], exp_[(uint64_t(i) * c) % q_]);
            if (v == 0) {
                uint32_t j = q_ - i;  // root alpha^i = X^-1, X = alpha^j
                if (j >= n_) return false;
                uint32_t e = n_ - 1 - j;
                positions.push_back(64 * (e / 64) + (63 - e % 64));
            }
        }
        return positions.size() == L;
    }

private:
    uint32_t m_, q_, n_, t_;
    std::vector<uint32_t> exp_, log_;
};

struct PageFixture {
    Rig rig;
    uint32_t row;
    std::vector<uint8_t> data;

    PageFixture()
    {
        row = row_of(7, 4, rig.geo().page_bits);
        program();
    }
    void program()
    {
        const Geo& g = rig.geo();
        std::vector<RingEntry> ring;
        add_program(ring, g, 0, {{row, g.plane_raw, 0x7F, 7}});
        add_raw(ring, g.plane_payload, false);
        rig.replay(ring);
        data = pattern(g.plane_payload, 77);
        rig.dma(data);
        ring.clear();
        add_flush(ring);
        rig.replay(ring);
        rig.take_records();
    }
    // Reads chunks [first, first + count) of the page, delivering them all.
    void read(uint32_t first, uint32_t count, uint32_t sub = 31, bool report = false)
    {
        const Geo& g = rig.geo();
        rig.ctx().read_data.clear();
        std::vector<RingEntry> ring;
        add_read(ring, g, 0, row, first * g.raw_chunk, count * g.raw_chunk, 0x7F, sub);
        if (report) ring.push_back({1, talvex::card::nand_rber_report_reg});
        add_depkt_bytes(ring, 0, count * g.chunk);
        rig.replay(ring);
    }
    std::vector<uint8_t> expected(uint32_t first, uint32_t count) const
    {
        const Geo& g = rig.geo();
        return {data.begin() + first * g.chunk, data.begin() + (first + count) * g.chunk};
    }
    RefBch ref()
    {
        auto& c = rig.ctx();
        return RefBch(c.read(4364) == 0x4443 ? 14 : 0, c.read(4364), c.read(4356) >> 16, c.read(4360) & 0xFFFF);
    }
};

std::vector<uint32_t> random_positions(uint32_t count, uint32_t raw_bits, uint32_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::set<uint32_t> s;
    while (s.size() < count) {
        uint32_t p = rng() % raw_bits;
        if (64 * (p / 64) + (63 - p % 64) < n) s.insert(p);
    }
    return {s.begin(), s.end()};
}

struct EccCase {
    const char* name;
    uint32_t errors;
    bool hw_enabled;
    bool record;  // a 0x0F record is posted
    bool decodable;  // the reference decoder finds the injected bits
};

class NandEccClasses : public ::testing::TestWithParam<EccCase> {};

TEST_P(NandEccClasses, BehaveAsTheirClass)
{
    const EccCase& c = GetParam();
    PageFixture f;
    const Geo& g = f.rig.geo();
    uint32_t n = f.rig.ctx().read(4356) >> 16;
    if (!c.hw_enabled) f.rig.ctx().write(1056, 0, WriteOrigin::mmio);
    auto bits = random_positions(c.errors, g.raw_chunk * 8, n, c.errors);
    f.rig.ch().faults().chunk_errors.push_back({0, f.row, 2 * g.raw_chunk, bits, -1});

    f.read(1, 3);  // chunk serials 0, 1, 2: the errors are in the second chunk read
    auto recs = f.rig.take_records();
    if (!c.record) {
        EXPECT_TRUE(recs.empty());
        EXPECT_EQ(f.rig.ctx().read_data, f.expected(1, 3));
        return;
    }
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].header, 0x0Fu);
    ASSERT_EQ(recs[0].payload.size(), 1u + (14 * 39 + 7) / 8 / 8 * 8 / 4 + 2);
    EXPECT_EQ(recs[0].payload[0], 1u);  // chunk serial
    // The chunk is held: only the first chunk has come out.
    EXPECT_EQ(f.rig.ctx().read_data.size(), g.chunk);

    RefBch ref = f.ref();
    std::vector<uint32_t> found;
    bool ok = ref.decode(ref.unpack(recs[0].payload), found);
    EXPECT_EQ(ok, c.decodable);
    if (ok) {
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, bits);
        for (uint32_t p : found) {
            f.rig.ctx().write(1024, p, WriteOrigin::mmio);
            for (int i = 0; i < 3; i++) f.rig.ctx().write(1284, 0, WriteOrigin::mmio);
        }
    }
    f.rig.ctx().write(1024, 0xFFFFFFFF, WriteOrigin::mmio);
    for (int i = 0; i < 3; i++) f.rig.ctx().write(1284, 0, WriteOrigin::mmio);
    auto got = f.rig.ctx().read_data;
    ASSERT_EQ(got.size(), 3 * g.chunk);
    if (c.decodable) {
        EXPECT_EQ(got, f.expected(1, 3));
    } else {
        EXPECT_NE(got, f.expected(1, 3));  // delivered as read
    }
    EXPECT_TRUE(f.rig.ctx().faults.empty());
}

INSTANTIATE_TEST_SUITE_P(Classes, NandEccClasses,
                         ::testing::Values(EccCase{"hardware", 8, true, false, false},
                                           EccCase{"driver", 23, true, true, true},
                                           EccCase{"driver_at_t", 39, true, true, true},
                                           EccCase{"hw_disabled", 1, false, true, true},
                                           EccCase{"uncorrectable", 47, true, true, false}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(NandEcc, FlipHandshakeHoldsLaterChunksAndChecksPositions)
{
    PageFixture f;
    const Geo& g = f.rig.geo();
    f.rig.ch().faults().chunk_errors.push_back(
        {0, f.row, 0, {3, 100, 2000, 4000, 6000, 7000, 7100, 7200, 7300, 8000}, 1});
    f.read(0, 2);
    EXPECT_EQ(f.rig.ctx().read_data.size(), 0u);
    f.rig.ctx().write(1024, g.raw_chunk * 8, WriteOrigin::mmio);  // outside the chunk
    EXPECT_EQ(f.rig.ctx().faults.size(), 1u);
    f.rig.ctx().write(1024, 0xFFFFFFFF, WriteOrigin::mmio);
    EXPECT_EQ(f.rig.ctx().read_data.size(), 2 * g.chunk);
    f.rig.ctx().write(1024, 5, WriteOrigin::mmio);  // nothing held
    EXPECT_EQ(f.rig.ctx().faults.size(), 2u);
    // The errors were for one read only.
    f.rig.take_records();
    f.read(0, 2);
    EXPECT_EQ(f.rig.ctx().read_data, f.expected(0, 2));
}

TEST(NandEcc, DeadPadIsRebuiltFromParityBySubstitution)
{
    PageFixture f;
    f.rig.ch().faults().dead_pads.insert({0, 3});
    f.read(0, 2);
    auto recs = f.rig.take_records();
    ASSERT_EQ(recs.size(), 1u);  // garbage: far beyond t
    RefBch ref = f.ref();
    std::vector<uint32_t> found;
    EXPECT_FALSE(ref.decode(ref.unpack(recs[0].payload), found));
    f.rig.ctx().write(1024, 0xFFFFFFFF, WriteOrigin::mmio);
    f.rig.take_records();
    f.rig.ctx().write(1024, 0xFFFFFFFF, WriteOrigin::mmio);
    f.rig.take_records();

    f.read(0, 27, 3);
    EXPECT_TRUE(f.rig.take_records().empty());
    EXPECT_EQ(f.rig.ctx().read_data, f.expected(0, 27));
    EXPECT_TRUE(f.rig.ctx().faults.empty());
}

TEST(NandEcc, WeakCellMovesWithItsPadAndReportsCountPerSlot)
{
    PageFixture f;
    // A weak bit on data pad 2 (raw byte 2 of the page, bit 0 reads flipped)
    // and one on the parity pad's row 1.
    auto& pb = f.rig.ch().faults().pad_bits;
    pb.push_back({0, f.row, 2, 0, 0x01});
    pb.push_back({0, f.row, 7, 1, 0x80});

    f.read(0, 1, 31, true);  // plain read: pad 2's bit, corrected by hardware
    auto recs = f.rig.take_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type(), 0x30u);
    ASSERT_EQ(recs[0].payload.size(), 1u + 14);  // 8 pad-byte slots: 14 pairs
    EXPECT_EQ(recs[0].payload[0], 0u);  // report sequence
    uint8_t stored = f.data[2];
    uint32_t flips = stored & 1 ? 0x10000u : 1u;  // read 0 for a 1 (b), or 1 for a 0 (a)
    EXPECT_EQ(recs[0].payload[1 + 2], flips);
    EXPECT_EQ(f.rig.ctx().read_data, f.expected(0, 1));

    f.read(0, 1, 2, true);  // pad 2 rebuilt: its weak bit is gone, the parity pad's shows in pad 2's byte
    recs = f.rig.take_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].payload[0], 1u);
    EXPECT_EQ(recs[0].payload[1 + 2] & 0xFFFF, (f.data[7 + 2] & 0x80) ? 0u : 1u);
    EXPECT_EQ((recs[0].payload[1 + 2] >> 16) + (recs[0].payload[1 + 2] & 0xFFFF), 1u);

    f.read(0, 1, 4, true);  // another pad substituted: pad 2's error stays
    recs = f.rig.take_records();
    EXPECT_EQ(recs[0].payload[1 + 2], flips);
}

TEST(NandEcc, ErasedChunksReadCleanAndChunkSerialsCount)
{
    PageFixture f;
    const Geo& g = f.rig.geo();
    uint32_t erased_row = row_of(7, 5, g.page_bits);
    f.rig.ch().faults().chunk_errors.push_back({0, erased_row, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, -1});
    f.rig.ctx().read_data.clear();
    std::vector<RingEntry> ring;
    add_read(ring, g, 0, erased_row, 0, 2 * g.raw_chunk, 0x7F);
    add_depkt_bytes(ring, 0, 2 * g.chunk);
    f.rig.replay(ring);
    EXPECT_TRUE(f.rig.take_records().empty());
    EXPECT_EQ(f.rig.ctx().read_data, std::vector<uint8_t>(2 * g.chunk, 0xFF));
    // Two chunks went by: the next chunk with a record has serial 2.
    f.rig.ch().faults().chunk_errors.push_back({0, f.row, 0, {5, 6, 7, 8, 9, 10, 11, 12, 13}, -1});
    f.read(0, 1);
    auto recs = f.rig.take_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].payload[0], 2u);
}

// The ECC mode (1052's low bits) is the one in force when a bank read command
// arrives: a ring write of 1052 after the command, before its chunks reach
// the engine (the bank is stalled meanwhile), is for the commands that follow.
// Mode 2 delivers the chunk's data as read, without a record; mode 3 the raw
// chunks, check bytes included.
TEST(NandEcc, EccModeIsTakenPerBankReadCommand)
{
    struct Case {
        const char* name;
        uint32_t at_command, after;
        bool record;  // the chunk with errors posts 0x0F
        bool raw;  // chunks come out raw
    };
    const Case cases[] = {
        {"checked, then bypass written", 0, 2, true, false},
        {"checked (1), then raw written", 1, 3, true, false},
        {"check bypassed, then checked written", 2, 0, false, false},
        {"raw, then checked written", 3, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageFixture f;
        const Geo& g = f.rig.geo();
        uint32_t n = f.rig.ctx().read(4356) >> 16;
        auto bits = random_positions(60, g.chunk * 8, n, 5);  // in the chunk's data, beyond t
        f.rig.ch().faults().chunk_errors.push_back({0, f.row, g.raw_chunk, bits, -1});
        f.rig.ch().faults().stalled_banks.insert(0);
        f.rig.ctx().read_data.clear();
        const uint32_t out = c.raw ? g.raw_chunk : g.chunk;
        std::vector<RingEntry> ring{{4 | c.at_command, 1052}};
        add_read(ring, g, 0, f.row, 0, 3 * g.raw_chunk, 0x7F);
        ring.push_back({4 | c.after, 1052});
        add_depkt_bytes(ring, 0, 3 * out);
        f.rig.replay(ring);
        EXPECT_TRUE(f.rig.ctx().read_data.empty()) << "the bank has not read yet";
        f.rig.ch().release_bank(0);
        auto recs = f.rig.take_records();
        if (c.record) {
            ASSERT_EQ(recs.size(), 1u);
            EXPECT_EQ(recs[0].header, 0x0Fu);
            f.rig.ctx().write(1024, 0xFFFFFFFF, WriteOrigin::mmio);
            EXPECT_EQ(f.rig.ctx().read_data.size(), 3 * g.chunk);
        } else if (c.raw) {
            EXPECT_TRUE(recs.empty());
            const auto& got = f.rig.ctx().read_data;
            ASSERT_EQ(got.size(), 3 * g.raw_chunk);
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + g.chunk, f.data.begin()));
        } else {
            EXPECT_TRUE(recs.empty());
            std::vector<uint8_t> stored = f.expected(0, 3);
            for (uint32_t p : bits) stored[g.chunk + p / 8] ^= uint8_t(1u << (p % 8));
            EXPECT_EQ(f.rig.ctx().read_data, stored) << "as read, uncorrected";
        }
        EXPECT_TRUE(f.rig.ctx().faults.empty());
    }
}

TEST(NandEcc, ScriptedFaultOnlyRecords)
{
    PageFixture f;
    auto& faults = f.rig.ch().faults();
    // Errors that appear on the second read, a validator failure on the next
    // chunk, and a gap in the report sequence.
    faults.chunk_errors.push_back({0, f.row, 0, {1, 2, 3}, -1, 1});
    f.read(0, 1, 31, true);
    auto recs = f.rig.take_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].payload[0], 0u);
    uint32_t corrected = 0;
    for (size_t i = 1; i < recs[0].payload.size(); i++)
        corrected += (recs[0].payload[i] & 0xFFFF) + (recs[0].payload[i] >> 16);
    EXPECT_EQ(corrected, 0u);

    faults.validator_failures = 1;
    faults.report_sequence_skip = 2;
    f.read(0, 2, 31, true);
    recs = f.rig.take_records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].header, 0x31u | 1u << 8);  // chunk serial 1 (chunk 0 of the first read was 0)
    EXPECT_EQ(recs[1].type(), 0x30u);
    EXPECT_EQ(recs[1].payload[0], 3u);
    corrected = 0;
    for (size_t i = 1; i < recs[1].payload.size(); i++)
        corrected += (recs[1].payload[i] & 0xFFFF) + (recs[1].payload[i] >> 16);
    EXPECT_EQ(corrected, 3u);
    EXPECT_EQ(f.rig.ctx().read_data, f.expected(0, 2));
}

TEST(NandEcc, EqualizationSettingCuresAWeakCell)
{
    PageFixture f;
    f.rig.ch().faults().pad_bits.push_back({0, f.row, 4, 0, 0x0F, 0x23});
    auto read_with = [&](uint8_t setting) {
        std::vector<RingEntry> r;
        r.push_back({uint32_t(setting) << 0 | 0x10101000u, 6180 + 4});  // pads 4-7: pad 4 gets `setting`
        r.push_back({0, 6176});
        r.push_back({bank_word(0, 13, false), 400});
        f.rig.replay(r);
        f.read(0, 1, 31, true);
        auto recs = f.rig.take_records();
        uint32_t bits = 0;
        for (size_t i = 1; i < recs.back().payload.size(); i++)
            bits += (recs.back().payload[i] & 0xFFFF) + (recs.back().payload[i] >> 16);
        return bits;
    };
    EXPECT_EQ(read_with(0x00), 4u);
    EXPECT_EQ(read_with(0x23), 0u);
    EXPECT_EQ(read_with(0x22), 4u);
    EXPECT_EQ(f.rig.ctx().read_data, f.expected(0, 1));
}

TEST(NandEcc, SeededErrorRateGrowsWithReadsSinceErase)
{
    PageFixture f;
    auto& er = f.rig.ch().faults().error_rate;
    er.on = true;
    er.seed = 42;
    er.base = 0;
    er.per_read = 1;  // about one more bit per chunk for every read of the block
    uint32_t records_early = 0, records_late = 0;
    for (int i = 0; i < 60; i++) {
        f.read(0, 1);
        auto recs = f.rig.take_records();
        for (const Record& r : recs) {
            if (r.type() != 0x0F) continue;
            if (i < 5) records_early++;  // at most 1.5 x 4 = 6 bits
            if (i >= 20) records_late++;  // at least 0.5 x 20 = 10 bits
            f.rig.ctx().write(1024, 0xFFFFFFFF, WriteOrigin::mmio);
        }
    }
    EXPECT_EQ(records_early, 0u);  // within the hardware's correction
    EXPECT_EQ(records_late, 40u);  // beyond it every time
    std::vector<RingEntry> r;  // an erase starts the count again
    add_erase(r, 0, f.row);
    f.rig.replay(r);
    EXPECT_EQ(f.rig.take_records().size(), 1u);
    f.program();
    f.read(0, 1);
    EXPECT_TRUE(f.rig.take_records().empty());
    EXPECT_EQ(f.rig.ctx().read_data, f.expected(0, 1));
}

}  // namespace

namespace {

// ---------------------------------------------------------------- damaged pages

// A page of the small card programmed with pattern data (data pads 0-6,
// parity 7 unless a case says otherwise), then damaged.
struct Damaged {
    Rig rig;
    uint32_t row = row_of(9, 3, rig.geo().page_bits);
    std::vector<uint8_t> data = pattern(rig.geo().plane_payload, 91);

    void program(const std::vector<uint8_t>& d, uint32_t pad_mask = 0xFF, uint32_t data_mask = 0x7F,
                 uint32_t parity = 7)
    {
        const Geo& g = rig.geo();
        std::vector<RingEntry> ring;
        add_program(ring, g, 0, {{row, g.plane_raw, data_mask, parity, pad_mask}});
        add_raw(ring, g.plane_payload, false);
        rig.replay(ring);
        rig.dma(d);
        ring.clear();
        add_flush(ring);
        rig.replay(ring);
    }
    void erase()
    {
        std::vector<RingEntry> ring;
        add_erase(ring, 0, row);
        rig.replay(ring);
    }
    enum Class { silent, corrected_by_driver, uncorrectable };
    // Reads the first `chunks` chunks of the page (0: all) with `data_mask`
    // (and `sub` substituted), answers every 0x0F as the driver would (the
    // reference decoder's flips, or only the end marker) and gives each
    // chunk's class and the delivered bytes.
    std::vector<Class> read(std::vector<uint8_t>& got, uint32_t data_mask = 0x7F, uint32_t sub = 31,
                            uint32_t chunks = 0)
    {
        const Geo& g = rig.geo();
        if (!chunks) chunks = g.plane_raw / g.raw_chunk;
        rig.take_records();
        rig.ctx().read_data.clear();
        std::vector<RingEntry> ring;
        add_read(ring, g, 0, row, 0, chunks * g.raw_chunk, data_mask, sub);
        add_depkt_bytes(ring, 0, chunks * g.chunk);
        rig.replay(ring);
        std::vector<Class> classes(chunks, silent);
        RefBch ref(14, 0x4443, rig.ctx().read(4356) >> 16, 39);
        for (uint32_t guard = 0; guard <= chunks; guard++) {
            auto recs = rig.take_records();
            const Record* ecc = nullptr;
            for (const Record& r : recs)
                if (r.type() == 0x0F) ecc = &r;
            if (!ecc) break;
            uint32_t serial = ecc->payload[0];
            std::vector<uint32_t> found;
            bool ok = ref.decode(ref.unpack(ecc->payload), found);
            if (serial < chunks) classes[serial] = ok ? corrected_by_driver : uncorrectable;
            for (uint32_t p : ok ? found : std::vector<uint32_t>{}) rig.ctx().write(1024, p, WriteOrigin::mmio);
            rig.ctx().write(1024, 0xFFFFFFFF, WriteOrigin::mmio);
        }
        got = rig.ctx().read_data;
        return classes;
    }
};

struct DamageCase {
    const char* name;
    void (*damage)(Damaged&);
    uint32_t read_mask;
};

// Damaged pages, each read whole: every chunk whose stored bytes differ from
// what was programmed reads as an error of the class its number of wrong
// bits gives (here: far beyond t, so uncorrectable), never as silent data.
class NandDamagedPages : public ::testing::TestWithParam<DamageCase> {};

TEST_P(NandDamagedPages, ReadAsUncorrectableNeverSilently)
{
    const DamageCase& c = GetParam();
    Damaged d;
    c.damage(d);
    d.rig.reopen();  // what the card image keeps
    std::vector<uint8_t> got;
    const Geo& g = d.rig.geo();
    auto classes = d.read(got, c.read_mask, 31, 6);  // the first chunks of the page
    ASSERT_EQ(got.size(), 6 * g.chunk);
    for (uint32_t k = 0; k < classes.size(); k++) {
        std::vector<uint8_t> chunk(got.begin() + k * g.chunk, got.begin() + (k + 1) * g.chunk);
        bool erased = std::all_of(chunk.begin(), chunk.end(), [](uint8_t b) { return b == 0xFF; });
        EXPECT_EQ(classes[k], Damaged::uncorrectable) << "chunk " << k << (erased ? " (erased)" : "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Damage, NandDamagedPages,
    ::testing::Values(DamageCase{"failed_pad_program",
                                 [](Damaged& d) {
                                     d.rig.ch().faults().program_fail[{0, 2}] = OpFailure{0xE1, 1};
                                     d.program(d.data);
                                 },
                                 0x7F},
                      DamageCase{"pad_left_out_of_the_program",  // programmed and erased pads in one page
                                 [](Damaged& d) { d.program(d.data, 0xFF & ~(1u << 4)); }, 0x7F},
                      DamageCase{"read_with_another_parity_pad", [](Damaged& d) { d.program(d.data); }, 0xFE},
                      DamageCase{"program_cut_in_flight",
                                 [](Damaged& d) {
                                     d.rig.ch().faults().cut_at_op = 1;
                                     d.rig.ch().faults().cut_flush = 0;
                                     d.program(d.data);
                                 },
                                 0x7F},
                      DamageCase{"erase_cut_in_flight",
                                 [](Damaged& d) {
                                     d.program(d.data);
                                     d.rig.ch().faults().cut_at_op = 2;
                                     d.rig.ch().faults().cut_flush = 0;
                                     d.erase();
                                 },
                                 0x7F},
                      DamageCase{"killed_before_the_program_wrote",  // the journal names it, the cells are erased
                                 [](Damaged& d) {
                                     NandArray::JournalPlane j{0, d.row >> d.rig.geo().page_bits, 3, 0xFF};
                                     d.rig.ch().array().journal_begin(NandArray::journal_program, &j, 1);
                                 },
                                 0x7F},
                      DamageCase{"killed_after_the_program_wrote",
                                 [](Damaged& d) {
                                     d.program(d.data);
                                     NandArray::JournalPlane j{0, d.row >> d.rig.geo().page_bits, 3, 0xFF};
                                     d.rig.ch().array().journal_begin(NandArray::journal_program, &j, 1);
                                 },
                                 0x7F},
                      DamageCase{"killed_during_an_erase",
                                 [](Damaged& d) {
                                     d.program(d.data);
                                     NandArray::JournalPlane j{0, d.row >> d.rig.geo().page_bits, 0, 0xFF};
                                     d.rig.ch().array().journal_begin(NandArray::journal_erase, &j, 1);
                                 },
                                 0x7F}),
    [](const auto& i) { return std::string(i.param.name); });

// A failed pad's bytes are still there to be had through parity: the read
// that substitutes it returns exactly what was written, without an error.
TEST(NandDamagedPage, FailedPadReadsBackThroughParity)
{
    Damaged d;
    d.rig.ch().faults().program_fail[{0, 2}] = OpFailure{0xE1, 1};
    d.program(d.data);
    std::vector<uint8_t> got;
    auto classes = d.read(got, 0x7F, 2);
    EXPECT_EQ(got, d.data);
    EXPECT_TRUE(std::all_of(classes.begin(), classes.end(), [](auto c) { return c == Damaged::silent; }));
}

// A page programmed a second time keeps the AND of both contents: the class
// of each chunk follows the number of bits that differ from the second data.
TEST(NandDamagedPage, ProgrammedTwiceReadsByTheNumberOfWrongBits)
{
    Damaged d;
    const Geo& g = d.rig.geo();
    const uint32_t counts[] = {0, 3, 20, 120};  // per chunk: silent, hardware, driver, beyond t
    // First contents: the second data with `counts[k]` one-bits cleared in chunk k.
    std::vector<uint8_t> first = d.data;
    std::vector<uint32_t> bits_of_chunk[4];
    for (uint32_t k = 0; k < 4; k++) {
        uint32_t cleared = 0;
        for (uint32_t i = 0; cleared < counts[k] && i < g.chunk; i += 7)
            for (uint32_t b = 0; b < 8 && cleared < counts[k]; b += 3)
                if (first[k * g.chunk + i] >> b & 1) {
                    first[k * g.chunk + i] &= uint8_t(~(1u << b));
                    cleared++;
                }
    }
    d.program(first);
    d.rig.ctx().faults.clear();
    d.program(d.data);
    EXPECT_EQ(d.rig.ctx().faults.size(), 1u);  // programming cells that are not erased
    std::vector<uint8_t> got;
    auto classes = d.read(got, 0x7F, 31, 4);
    EXPECT_EQ(classes[0], Damaged::silent);
    EXPECT_EQ(classes[1], Damaged::silent);  // corrected by the hardware
    EXPECT_EQ(classes[2], Damaged::corrected_by_driver);
    EXPECT_EQ(classes[3], Damaged::uncorrectable);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 3 * g.chunk),
              std::vector<uint8_t>(d.data.begin(), d.data.begin() + 3 * g.chunk));
}

}  // namespace
