// Software BCH codec: generator construction, round trips with 0..t errors at
// random positions, detection beyond t, erased pages, packed syndromes, the
// identity-record page codec and the bit picker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "driver/channel/bch.h"
#include "driver/channel/randomizer.h"
#include "talvex/card_consts.h"

namespace {

// unique_ptr skips its deleter when it holds null, so a failed soft_ecc_create never reaches
// soft_ecc_destroy.
struct EccDeleter {
    void operator()(soft_ecc* e) const { soft_ecc_destroy(e); }
};
using EccPtr = std::unique_ptr<soft_ecc, EccDeleter>;

// The expected values are written out here rather than computed from params, so a change in the
// codec's own derivation shows up as a mismatch.
struct Scheme {
    const char* name;
    const soft_ecc_params* params;
    bool reversed;
    uint32_t stored_bytes;
    uint32_t gen_terms;  // nonzero terms of g below its leading term
};

// The channel row must stay first: the word-reversed layout test picks it as kSchemes[0], and it
// is the only row with reversed set.
const Scheme kSchemes[] = {
    {"channel", &soft_ecc_scheme_channel, true, 240, 61},
    {"mac_small", &soft_ecc_scheme_mac_small, false, 37, 117},
    {"mac_large", &soft_ecc_scheme_mac_large, false, 29, 89},
};

// Builds a codec with both the encode and the decode stages. The result is null when creation is
// refused, so a caller has to check it before use.
EccPtr make(const Scheme& s)
{
    return EccPtr(soft_ecc_create(s.params, soft_ecc_encode_stages, soft_ecc_decode_stages, s.reversed));
}

// Bits count from the low end of each byte, so p = 10 reads bit 2 of byte 1.
bool bit(const std::vector<uint8_t>& b, uint32_t p) { return (b[p / 8] >> (p % 8)) & 1; }

// XOR makes this its own inverse: the tests use it both to inject an error and to undo it at a
// reported position.
void flip(std::vector<uint8_t>& b, uint32_t p) { b[p / 8] ^= uint8_t(1u << (p % 8)); }

// Stored bit positions that hold codeword coefficients (pad bits excluded).
std::vector<uint32_t> coefficient_positions(const soft_ecc* e)
{
    std::vector<uint32_t> v;
    uint32_t total = e->stored_bytes * 8;
    for (uint32_t p = 0; p < total; p++) {
        // Reversed words keep their padding at the very end of the block: with 240 bytes and 7 pad
        // bits, positions 1913 to 1919 are skipped. Plain blocks use positions 0 to n-1 and leave
        // the rest unused. A flip in padding would not count as a codeword error, so the error
        // tests must not pick one.
        bool pad = e->word_reversed ? p >= total - e->pad_bits : p >= e->n;
        if (!pad) v.push_back(p);
    }
    return v;
}

// Encodes random data in place: the check bits start at zero and the encoder fills them in. A
// failure is recorded with EXPECT because the ASSERT macros cannot be used in a function that
// returns a value.
std::vector<uint8_t> random_codeword(soft_ecc* e, std::mt19937& rng)
{
    std::vector<uint8_t> block(e->stored_bytes, 0);
    std::vector<uint8_t> data(e->stored_bytes, 0);
    for (auto& b : data) b = uint8_t(rng());
    // Data bits only: plain order bits 0..k-1, reversed order bits 0..k-1 too.
    for (uint32_t p = 0; p < e->k; p++)
        if (bit(data, p)) flip(block, p);
    EXPECT_EQ(soft_ecc_encode_block(e, block.data()), 0);
    return block;
}

TEST(SoftEcc, GeneratorIsLcmOfMinimalPolynomials)
{
    for (const Scheme& s : kSchemes) {
        SCOPED_TRACE(s.name);
        EccPtr e = make(s);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->stored_bytes, s.stored_bytes);
        // The codec's own count leaves out the leading term while the table's includes it, so the
        // channel codec must report 60 against the table's 61.
        EXPECT_EQ(e->gen_terms + 1, s.gen_terms) << "terms including the leading one";
        // These are the two ends of g, the constant term and the coefficient of degree n - k. If
        // the top one were 0, the code would have fewer check bits than n and k promise.
        EXPECT_EQ(e->gen[0], 1);
        EXPECT_EQ(e->gen[e->n - e->k], 1);
    }
}

TEST(SoftEcc, RejectsInconsistentParameters)
{
    // Each case starts again from the good scheme and changes one field, so a refusal can only
    // come from that field.
    soft_ecc_params bad = soft_ecc_scheme_mac_large;
    bad.k = 70;  // degree of g is 168, not n - k
    EXPECT_EQ(soft_ecc_create(&bad, soft_ecc_encode_stages, soft_ecc_decode_stages, false), nullptr);
    bad = soft_ecc_scheme_mac_large;
    // Modulo this polynomial x has order 51, so its powers cannot reach all 255 nonzero field
    // elements, which the code construction depends on.
    bad.poly = 0x11B;  // irreducible but not primitive
    EXPECT_EQ(soft_ecc_create(&bad, soft_ecc_encode_stages, soft_ecc_decode_stages, false), nullptr);
    bad = soft_ecc_scheme_mac_large;
    // A field of 2^8 elements has 255 nonzero ones, so 255 is the longest codeword.
    bad.n = 256;  // longer than the field allows
    EXPECT_EQ(soft_ecc_create(&bad, soft_ecc_encode_stages, soft_ecc_decode_stages, false), nullptr);
}

// Seeds of the round-trip table; each seed runs every error count 0..t.
const uint32_t kSeeds[] = {1, 7, 42, 1234, 0xBEEF, 0x5EED5EED};

TEST(SoftEcc, RoundTripZeroToTErrorsAtRandomPositions)
{
    for (const Scheme& s : kSchemes) {
        EccPtr e = make(s);
        ASSERT_TRUE(e);
        auto positions = coefficient_positions(e.get());
        // Ties the padding rule in coefficient_positions to n. If the two disagreed, flips could
        // land in padding and the expected error counts would be wrong.
        ASSERT_EQ(positions.size(), e->n);
        for (uint32_t seed : kSeeds) {
            // One generator serves all error counts of a seed, and positions stays shuffled from
            // one seed to the next. A failing case therefore depends on the runs before it and
            // must be reproduced by running the loops from the start.
            std::mt19937 rng(seed);
            for (uint32_t nerr = 0; nerr <= e->t; nerr++) {
                SCOPED_TRACE(testing::Message() << s.name << " seed " << seed << " errors " << nerr);
                auto cw = random_codeword(e.get(), rng);
                auto rx = cw;
                std::shuffle(positions.begin(), positions.end(), rng);
                // The shuffled positions are distinct, so the first nerr entries give exactly nerr
                // flips and none cancels another.
                std::set<uint32_t> flipped(positions.begin(), positions.begin() + nerr);
                for (uint32_t p : flipped) flip(rx, p);
                soft_ecc_errors errs;
                // Probe returns the number of errors found. This has to be an ASSERT, since the
                // lines below read errs.pos on the strength of that count.
                ASSERT_EQ(soft_ecc_probe(e.get(), rx.data(), &errs), int(nerr));
                std::set<uint32_t> reported;
                // Collected in a set because the order of reported positions is not part of the
                // contract. A position reported twice would shrink the set and fail the
                // comparison.
                for (uint32_t i = 0; i < nerr; i++) reported.insert(errs.pos[i]);
                EXPECT_EQ(reported, flipped);
                for (uint32_t i = nerr; i < 64; i++) EXPECT_EQ(errs.pos[i], 0xFFFF);
                // Probe only reports positions and leaves the block as it was. The test applies
                // the corrections itself, and the final comparison would also fail if probe had
                // changed rx.
                for (uint32_t p : reported) flip(rx, p);
                EXPECT_EQ(rx, cw);
            }
        }
    }
}

TEST(SoftEcc, BeyondTIsDetectedNeverMiscorrectedSilently)
{
    for (const Scheme& s : kSchemes) {
        EccPtr e = make(s);
        ASSERT_TRUE(e);
        auto positions = coefficient_positions(e.get());
        for (uint32_t seed : kSeeds) {
            std::mt19937 rng(seed);
            for (uint32_t extra = 1; extra <= 3; extra++) {
                SCOPED_TRACE(testing::Message() << s.name << " seed " << seed << " errors t+" << extra);
                auto cw = random_codeword(e.get(), rng);
                auto rx = cw;
                std::shuffle(positions.begin(), positions.end(), rng);
                // The positions are distinct, so the block is exactly t + extra bits away from the
                // codeword that was sent.
                for (uint32_t i = 0; i < e->t + extra; i++) flip(rx, positions[i]);
                soft_ecc_errors errs;
                int rc = soft_ecc_probe(e.get(), rx.data(), &errs);
                // This branch adds detail to a failure that the -1 check below reports anyway: it
                // tells a wrong codeword from a result that is no codeword at all.
                if (rc >= 0) {
                    // A miscorrection must at least land on another codeword.
                    for (int i = 0; i < rc; i++) flip(rx, errs.pos[i]);
                    soft_ecc_errors again;
                    EXPECT_EQ(soft_ecc_probe(e.get(), rx.data(), &again), 0);
                    // Up to t corrections cannot undo t + 1 or more distinct flips, so getting the
                    // original back would mean the reported count or positions are wrong.
                    EXPECT_NE(rx, cw);
                }
                // With these code lengths a miscorrection is astronomically rare.
                EXPECT_EQ(rc, -1);
                // Failure shows in the struct as well as in the return code, so a caller that
                // looks only at errs still finds no usable position.
                EXPECT_EQ(errs.count, -1);
                EXPECT_EQ(errs.pos[0], 0xFFFF);
            }
        }
    }
}

TEST(SoftEcc, ErasedPageIsACodewordWithAllOnesData)
{
    for (const Scheme& s : kSchemes) {
        SCOPED_TRACE(s.name);
        EccPtr e = make(s);
        std::vector<uint8_t> ff(e->stored_bytes, 0xFF);
        soft_ecc_errors errs;
        EXPECT_EQ(soft_ecc_probe(e.get(), ff.data(), &errs), 0);
        // Encoding all-ones data gives the all-ones page back.
        std::vector<uint8_t> enc(e->stored_bytes, 0);
        // Relies on k being a multiple of 8. Otherwise the last few data bits would stay zero and
        // the encoded page could not be all ones.
        std::memset(enc.data(), 0xFF, e->k / 8);
        ASSERT_EQ(soft_ecc_encode_block(e.get(), enc.data()), 0);
        EXPECT_EQ(enc, ff);
        // A few bit errors in an erased page are corrected like any other.
        flip(ff, 3);
        // Data occupies bits 0 to k-1 in both layouts, so bit 3 damages the data and bit k + 5 the
        // check bits.
        flip(ff, e->k + 5);
        EXPECT_EQ(soft_ecc_probe(e.get(), ff.data(), &errs), 2);
    }
}

TEST(SoftEcc, WordReversedLayoutKeepsDataInFirstBytes)
{
    EccPtr e = make(kSchemes[0]);
    std::mt19937 rng(99);
    std::vector<uint8_t> block(240, 0);
    // 224 bytes are 1792 data bits. The other 16 bytes hold 121 check bits and 7 pad bits, 128 in
    // all.
    for (uint32_t i = 0; i < 224; i++) block[i] = uint8_t(rng());
    auto data = block;
    ASSERT_EQ(soft_ecc_encode_block(e.get(), block.data()), 0);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 224, block.begin()));
    EXPECT_FALSE(std::all_of(block.begin() + 224, block.end(), [](uint8_t b) { return b == 0; }));
    // The last 7 bits of the block are padding: the erased transform sets them.
    EXPECT_EQ(block[239] & 0xFE, 0xFE);
    // An error is reported at the stored bit it was made in.
    for (uint32_t p : {0u, 1791u, 1792u, 1912u}) {
        // The positions in turn are the first and last data bits, the first check bit and the last
        // bit before the padding. A mistake in mapping reversed words back to stored bits would
        // show at these edges first.
        auto rx = block;
        flip(rx, p);
        soft_ecc_errors errs;
        ASSERT_EQ(soft_ecc_probe(e.get(), rx.data(), &errs), 1) << p;
        EXPECT_EQ(errs.pos[0], p);
    }
}

TEST(SoftEcc, PackedSyndromesDecodeLikeTheBuiltInStages)
{
    // This list ends after the syndrome stage, so nothing searches for error positions and the raw
    // syndromes can be read out.
    const soft_ecc_stage_ops* const synd_only[] = {&soft_ecc_stage_erased_transform, &soft_ecc_stage_syndromes,
                                                   nullptr};
    for (const Scheme& s : kSchemes) {
        SCOPED_TRACE(s.name);
        EccPtr full = make(s);
        EccPtr synd(soft_ecc_create(s.params, soft_ecc_encode_stages, synd_only, s.reversed));
        // This codec gets no encode stages and is only fed syndromes, never a block.
        EccPtr packed(soft_ecc_create(s.params, nullptr, soft_ecc_packed_decode_stages, s.reversed));
        ASSERT_TRUE(full && synd && packed);
        std::mt19937 rng(5);
        auto positions = coefficient_positions(full.get());
        auto rx = random_codeword(full.get(), rng);
        std::shuffle(positions.begin(), positions.end(), rng);
        for (uint32_t i = 0; i < full->t / 2; i++) flip(rx, positions[i]);
        soft_ecc_errors want, got;
        int n = soft_ecc_probe(full.get(), rx.data(), &want);
        ASSERT_EQ(n, int(full->t / 2));
        // Returns 0 although rx holds errors, because no stage in this list counts them. The call
        // is made for the syndromes it leaves behind.
        ASSERT_EQ(soft_ecc_probe(synd.get(), rx.data(), nullptr), 0);
        // Index 1 is the syndrome stage's place in synd_only, so adding a stage before it means
        // changing this index too.
        const uint16_t* sv = static_cast<const uint16_t*>(synd->dec[1].out);
        // t values of m bits each, packed without gaps and rounded up to whole bytes.
        std::vector<uint8_t> bits((full->t * full->m + 7) / 8, 0);
        // Packs only entries 1, 3, 5 and so on, low bit first. In a binary BCH code the even
        // syndromes are squares of earlier ones, so they need not be sent. With m = 8, entry 3 (q
        // = 1) starts at bit 8, the lowest bit of byte 1.
        for (uint32_t q = 0; q < full->t; q++)
            for (uint32_t b = 0; b < full->m; b++)
                if (sv[2 * q + 1] >> b & 1) bits[(q * full->m + b) / 8] |= uint8_t(1u << ((q * full->m + b) % 8));
        ASSERT_EQ(soft_ecc_probe_syndromes(packed.get(), bits.data(), &got), n);
        std::set<uint16_t> a(want.pos, want.pos + n), b(got.pos, got.pos + n);
        EXPECT_EQ(a, b);
    }
}

// ---- identity-record page codec ---------------------------------------------

struct MacCase {
    const char* name;
    uint32_t data_pads;
};

TEST(IdentityRecord, SchemeChoiceByDataPads)
{
    // The cases sit on both sides of each limit: 24 is the last count for the small scheme, 25 to
    // 32 take the large one, and 33 gives null, which a caller must handle.
    EXPECT_EQ(soft_ecc_mac_scheme(1), &soft_ecc_scheme_mac_small);
    EXPECT_EQ(soft_ecc_mac_scheme(24), &soft_ecc_scheme_mac_small);
    EXPECT_EQ(soft_ecc_mac_scheme(25), &soft_ecc_scheme_mac_large);
    EXPECT_EQ(soft_ecc_mac_scheme(32), &soft_ecc_scheme_mac_large);
    EXPECT_EQ(soft_ecc_mac_scheme(33), nullptr);
}

TEST(IdentityRecord, ReplicasDecodeWithPadsMissing)
{
    // 7 and 24 pads use the small scheme and 29 the large one, so both go through the full path.
    const MacCase cases[] = {{"7 data pads", 7}, {"24 data pads", 24}, {"29 data pads", 29}};
    for (const MacCase& c : cases) {
        SCOPED_TRACE(c.name);
        EccPtr e(
            soft_ecc_create(soft_ecc_mac_scheme(c.data_pads), soft_ecc_encode_stages, soft_ecc_decode_stages, false));
        ASSERT_TRUE(e);
        const uint32_t chunk = 4096;
        pellix_tag_gen gen;
        pellix_tag_gen_init(&gen);
        pellix_lebmap_mac rec{pellix_tag_gen_draw(&gen), 3, 0x2ABCDEF1u & 0x3FFFFFFF};
        std::vector<uint8_t> page(chunk, 0);
        ASSERT_EQ(soft_ecc_encode(e.get(), &rec, page.data(), c.data_pads, chunk, &gen, true), 0);
        // Scrambled on flash: bytes 2-7 of the record differ from the clear ones.
        soft_ecc_layout layout{c.data_pads, c.data_pads / 2 + 1};
        const uint32_t s = c.data_pads;
        // Copies are interleaved bytewise: byte j of the copy on a pad sits at pad + j * s. With 7
        // pads, the copy on pad 2 has its bytes at 2, 9, 16 and so on. Losing a pad therefore
        // destroys one whole copy and leaves the others untouched.
        auto column = [&](std::vector<uint8_t>& p, uint32_t pad, auto fn) {
            for (uint32_t j = 0; j < e->stored_bytes; j++) fn(p[pad + j * s]);
        };
        // All pads but the last dead (zero, then garbage), plus t errors in the last.
        auto damaged = page;
        std::mt19937 rng(c.data_pads);
        // Even pads get random bytes and odd pads zeros, so the decoder has to get past both kinds
        // of bad copy. The loop stops before pad s - 1, whose copy is the only one that can still
        // be decoded.
        for (uint32_t pad = 0; pad + 1 < s; pad++)
            column(damaged, pad, [&](uint8_t& b) { b = pad % 2 ? 0 : uint8_t(rng()); });
        // Steps of 11 visit different bytes until all are used, as 11 shares no factor with 37 or
        // 29; with 29 bytes, i = 3 lands on byte 4. No flip undoes an earlier one, so this is the
        // full t errors.
        for (uint32_t i = 0; i < e->t; i++) damaged[(s - 1) + (i * 11 % e->stored_bytes) * s] ^= uint8_t(1u << (i % 8));
        pellix_lebmap_mac out{};
        ASSERT_EQ(soft_ecc_decode(e.get(), damaged.data(), chunk, &out, &layout, false, true, nullptr, nullptr), 0);
        EXPECT_EQ(out.tag, rec.tag);
        EXPECT_EQ(out.mode, rec.mode);
        EXPECT_EQ(out.pads, rec.pads);
        // Without derandomizing, the scrambled bytes come back.
        pellix_lebmap_mac raw{};
        ASSERT_EQ(soft_ecc_decode(e.get(), page.data(), chunk, &raw, &layout, false, false, nullptr, nullptr), 0);
        // The tag is stored in clear, because the reader needs it to work out the keystream for
        // the other six bytes.
        EXPECT_EQ(raw.tag, rec.tag);
        // Joins mode and pads into one 48-bit value, since either field alone could come through
        // scrambling unchanged by chance.
        EXPECT_NE(raw.mode | uint64_t(raw.pads) << 16, rec.mode | uint64_t(rec.pads) << 16);
        // OR/AND masks of the decoded replica.
        uint32_t orm = 0, andm = 0xFFFFFFFF;
        // The masks start at the neutral values, 0 for OR and all ones for AND, so merging a
        // single record leaves exactly its pads in both.
        ASSERT_EQ(soft_ecc_decode(e.get(), page.data(), chunk, &out, &layout, false, true, &orm, &andm), 0);
        EXPECT_EQ(orm, rec.pads);
        EXPECT_EQ(andm, rec.pads);
        // Every pad dead: refused.
        auto dead = page;
        // This time the last pad is included, the one whose copy rescued the earlier decode.
        for (uint32_t pad = 0; pad < s; pad++) column(dead, pad, [&](uint8_t& b) { b = uint8_t(rng()); });
        EXPECT_EQ(soft_ecc_decode(e.get(), dead.data(), chunk, &out, &layout, false, true, nullptr, nullptr), -22);
    }
}

TEST(IdentityRecord, ErasedZeroAndShortPages)
{
    EccPtr e(soft_ecc_create(&soft_ecc_scheme_mac_small, soft_ecc_encode_stages, soft_ecc_decode_stages, false));
    const uint32_t s = 8, chunk = 1024;
    // With a stride of 8 the second value is 5, more than half of the copies.
    soft_ecc_layout layout{s, s / 2 + 1};
    pellix_lebmap_mac out{};
    std::vector<uint8_t> ff(chunk, 0xFF), zero(chunk, 0);
    uint32_t orm = 0, andm = ~0u;
    // Erased: 0 with the record reading as erased, -2 when masks are asked for.
    EXPECT_EQ(soft_ecc_decode(e.get(), ff.data(), chunk, &out, &layout, false, true, nullptr, nullptr), 0);
    EXPECT_EQ(out.tag, 0xFFFF);
    // An erased record has all ones in pads. Had it been merged, orm would be 0xFFFFFFFF, so the
    // separate code and the untouched mask keep an empty page from marking every bit.
    EXPECT_EQ(soft_ecc_decode(e.get(), ff.data(), chunk, &out, &layout, false, true, &orm, &andm), -2);
    EXPECT_EQ(orm, 0u);
    // All-zero replicas are unreadable, not erased.
    EXPECT_EQ(soft_ecc_decode(e.get(), zero.data(), chunk, &out, &layout, false, true, nullptr, nullptr), -22);
    // Too few erased replicas (the rest zero) is not an erased block.
    auto partly = zero;
    // Sets only copy 0 to 0xFF, one of eight, which is below the 5 given in the layout.
    for (uint32_t j = 0; j < e->stored_bytes; j++) partly[j * s] = 0xFF;
    EXPECT_EQ(soft_ecc_decode(e.get(), partly.data(), chunk, &out, &layout, false, true, nullptr, nullptr), -22);
    // A zero copy before a good one is skipped.
    pellix_lebmap_mac rec{0x1234, 1, 0xFF};
    std::vector<uint8_t> page(chunk);
    // Encoded without a tag generator and without scrambling, so the matching decode must also
    // pass false for derandomizing.
    ASSERT_EQ(soft_ecc_encode(e.get(), &rec, page.data(), s, chunk, nullptr, false), 0);
    // Wipes copy 0 only, so the decoder has to move on to copy 1 to find the record.
    for (uint32_t j = 0; j < e->stored_bytes; j++) page[j * s] = 0;
    ASSERT_EQ(soft_ecc_decode(e.get(), page.data(), chunk, &out, &layout, false, false, nullptr, nullptr), 0);
    EXPECT_EQ(out.tag, 0x1234);
    // Bad geometry: no stride, replicas that do not fit.
    soft_ecc_layout none{0, 1};
    EXPECT_EQ(soft_ecc_decode(e.get(), page.data(), chunk, &out, &none, false, false, nullptr, nullptr), -22);
    EXPECT_EQ(soft_ecc_encode(e.get(), &rec, page.data(), 0, chunk, nullptr, false), -22);
    EXPECT_EQ(soft_ecc_encode(e.get(), &rec, page.data(), 28, chunk, nullptr, false), -22);  // 37 * 28 > 1024
    // Eight copies of 37 bytes need 296, so 295 is the largest size that must still be refused.
    EXPECT_EQ(soft_ecc_decode(e.get(), page.data(), 37 * 8 - 1, &out, &layout, false, false, nullptr, nullptr), -22);
}

TEST(IdentityRecord, FillBytesFollowReplicasAndWithoutCodecTheRecordIsPlain)
{
    // Both generators start alike and give the same sequence, so b predicts the bytes that encode
    // draws from a.
    pellix_tag_gen a, b;
    pellix_tag_gen_init(&a);
    pellix_tag_gen_init(&b);
    pellix_lebmap_mac rec{0x0102, 2, 0x0F0F};
    std::vector<uint8_t> page(64, 0);
    ASSERT_EQ(soft_ecc_encode(nullptr, &rec, page.data(), 2, 64, &a, false), 0);
    // Fields are little-endian and each record byte appears twice in a row, once per pad: tag
    // 0x0102 becomes 02 02 01 01. Eight record bytes on two pads make 16.
    const uint8_t want[16] = {0x02, 0x02, 0x01, 0x01, 2, 2, 0, 0, 0x0F, 0x0F, 0x0F, 0x0F, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(page.data(), want, 16), 0);
    // Passes only if encode takes exactly one step of the generator per fill byte, in address
    // order, and none for the record itself.
    for (uint32_t i = 16; i < 64; i++) EXPECT_EQ(page[i], uint8_t(pellix_tag_gen_step(&b))) << i;
    soft_ecc_layout layout{2, 2};
    pellix_lebmap_mac out{};
    ASSERT_EQ(soft_ecc_decode(nullptr, page.data(), 64, &out, &layout, true, false, nullptr, nullptr), 0);
    EXPECT_EQ(out.tag, 0x0102);
    EXPECT_EQ(out.pads, 0x0F0Fu);
}

TEST(IdentityRecord, TagsAreNeverZeroOrAllOnesAndRepeatPerChannel)
{
    pellix_tag_gen a, b;
    pellix_tag_gen_init(&a);
    pellix_tag_gen_init(&b);
    std::set<uint16_t> seen;
    for (int i = 0; i < 100000; i++) {
        // 0xFFFF is what the tag of an erased record reads as, so a drawn tag with that value
        // could not be told from an empty page.
        uint16_t t = pellix_tag_gen_draw(&a);
        ASSERT_NE(t, 0);
        ASSERT_NE(t, 0xFFFF);
        // Draws from b exactly once per round to keep the two generators in step.
        ASSERT_EQ(t, pellix_tag_gen_draw(&b));
        seen.insert(t);
    }
    // 100000 independent uniform draws from 65534 values would give about 51300 distinct ones, so
    // the bound leaves only a little room for a poorer spread.
    EXPECT_GT(seen.size(), 50000u);
}

TEST(BitPicker, Table)
{
    struct Row {
        uint32_t count, total, mask, tag;
        int want;
    };
    // In the normal rule p is the number of set bits in the mask, and the answer is the set bit
    // numbered p - (tag mod p), counting from 1 at the low end. Mask 0b10110 has p = 3, so tag 2
    // picks the first set bit, which is bit 1. A result of -1 means there is no bit to pick.
    const Row rows[] = {
        {0, 8, 0xFF, 3, -1},  // no parity pads
        {1, 8, 0, 3, -1},  // empty mask
        {1, 8, 0xFF, 0, 7},  // p - 0 = 8th set bit
        {1, 8, 0xFF, 1, 6},         {1, 8, 0xFF, 7, 0},        {1, 8, 0xFF, 8, 7},  // tag wraps modulo p
        {1, 8, 0b10110, 0, 4},  // sparse mask: set bits 1, 2, 4
        {1, 8, 0b10110, 2, 1},      {1, 25, 0x1FFFFFF, 5, 24},  // 25 pads with bit 24: always 24
        {1, 25, 0x0FFFFFF, 0, 23},  // bit 24 clear: normal rule
        {1, 30, 0x3FFFFFFF, 29, 0},
    };
    // std::hex stays in force once set, so a failure message prints the mask and the tag in hex
    // but count and total in decimal.
    for (const Row& r : rows)
        EXPECT_EQ(soft_ecc_pick_bit(r.count, r.total, r.mask, r.tag), r.want)
            << r.count << " " << r.total << " " << std::hex << r.mask << " " << r.tag;
}

// ---- randomizer --------------------------------------------------------------

TEST(Randomizer, InvolutionAndBit15)
{
    std::mt19937 rng(3);
    for (int i = 0; i < 1000; i++) {
        uint16_t tag = uint16_t(rng());
        uint8_t bytes[6], orig[6];
        for (auto& b : bytes) b = uint8_t(rng());
        std::memcpy(orig, bytes, 6);
        pellix_randomize(bytes, tag);
        // A shift register that starts at zero stays at zero, so tags 0 and 0x8000, whose low 15
        // bits are clear, are not required to change the data.
        if (tag & 0x7FFF) {
            EXPECT_NE(std::memcmp(bytes, orig, 6), 0) << tag;
        }
        // Scrambling and descrambling are the same call, so a second pass with the same tag must
        // restore the bytes.
        pellix_randomize(bytes, tag);
        EXPECT_EQ(std::memcmp(bytes, orig, 6), 0);
        // Only the low 15 bits seed the register: 0x1234 and 0x9234 give the same word.
        EXPECT_EQ(pellix_randomizer_word(tag), pellix_randomizer_word(tag ^ 0x8000));
    }
}

TEST(Randomizer, RegisterRunsThroughEveryNonZeroState)
{
    // A maximal-length register: 2^15 - 1 steps return to the seed.
    uint32_t reg = 1, steps = 0;
    // Steps the register by hand, which checks the feedback constant apart from the randomizer's
    // own code. The test comes after the step because reg starts at the value that ends the loop,
    // and the limit of 70000 stops a register that never returns to 1.
    do {
        uint32_t out = reg & 1;
        reg >>= 1;
        if (out) reg ^= talvex::card::randomizer_feedback;
        steps++;
    } while (reg != 1 && steps < 70000);
    EXPECT_EQ(steps, 32767u);
    // The keystream word's bit 0 is the seed's bit 0, and seeds give distinct words.
    std::set<uint64_t> words;
    // Covers each nonzero 15-bit seed once. Seed 0 is left out because that state never changes.
    for (uint32_t s = 1; s < 0x8000; s++) {
        uint64_t w = pellix_randomizer_word(s);
        ASSERT_EQ(w & 1, s & 1);
        words.insert(w);
    }
    // No two seeds share a word, so with bit 15 ignored a keystream is shared only by a tag and
    // the same tag with bit 15 flipped.
    EXPECT_EQ(words.size(), 0x7FFFu);
}

}  // namespace
