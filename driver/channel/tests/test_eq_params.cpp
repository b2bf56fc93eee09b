// The ageing models of the manufacturing information: packed decimals, the
// offset models over their grids and the retention bisection, against values
// worked out by hand in single precision (every operation rounded to float,
// exp and log rounded correctly), and the refusals of bad blobs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "driver/channel/eq.h"
#include "driver/channel/nand_dev.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_param.h"
#include "os/kernel/tests/support/temp_root.h"

namespace {

using talvex::kern::testing::DebugCapture;
using talvex::kern::testing::KernelTest;

// Adds nothing to KernelTest, whose root_ the tests below need to capture debug output.
class EqParams : public KernelTest {};

// The low five bits of a word are a signed exponent e, the upper eleven a signed mantissa m, and
// the value is m x 10^(e - 2). For 0x0047, m is 2 and e is 7, giving 2 x 10^5. The scaling goes
// one factor of ten at a time, so the rounding of the steps is part of the expected result.
TEST_F(EqParams, PackedDecimalsDecodeInSinglePrecision)
{
    struct Case {
        uint16_t word;
        float value;
    };
    const Case cases[] = {
        {0x0040, 0x1.47ae16p-6f},  // m 2, e 0: 2 x 0.1 x 0.1, each product rounded
        {0x0042, 2.0f},  // e 2
        {0x0047, 200000.0f},  // e 7
        {0xFFE2, -1.0f},  // m -1
        {0x0030, 0x1.2725e6p-60f},  // e -16: eighteen products by 0.1
        {0x800F, -0x1.2309cep+53f},  // m -1024, e 15
        {0x7FFF, 0x1.05e356p+0f},  // m 1023, e -1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        // Words are stored low byte first.
        const uint8_t bytes[2] = {uint8_t(c.word), uint8_t(c.word >> 8)};
        const uint8_t* cur = bytes;
        const float v = pellix_decimal16(&cur);
        // Compares the bit patterns: a result that is off by one unit in the last place fails,
        // where a comparison with a tolerance would let it pass.
        EXPECT_EQ(std::memcmp(&v, &c.value, 4), 0) << v << " != " << c.value;
        // The cursor moves on by the two bytes read, which lets the loops further down walk
        // through a blob by calling the decoder repeatedly.
        EXPECT_EQ(cur, bytes + 2);
    }
}

struct OffsetBlob {
    const char* name;
    std::vector<uint8_t> blob;
    // Erase count up to and including which the offsets are forced to zero; 0 turns the check for
    // it off in the test.
    uint32_t floor;
    uint32_t ec_count;
    // Covers the cells that the sample points do not visit, so a change in any single cell shows
    // up.
    int64_t sum;  // of every offset of the table
    // Indices into the erase-count, reads and age grids, in that order, and the offset expected
    // there.
    struct Point {
        uint32_t i0, i1, i2;
        int8_t offset;
    };
    std::vector<Point> points;
    // The arguments follow the order of the grids, with the age in seconds. The model value is
    // compared before it is narrowed to a byte: for type 3 it is about 160, which an int8_t cannot
    // hold.
    float x, y, z, model;  // one model value, exactly
};

// Type 1 (21 bytes, c10 0) with floor 6,000: the first two rows are zero;
// type 2 (23 bytes); type 3, whose values pass the byte's range and wrap.
const OffsetBlob offset_blobs[] = {
    {"type 1",
     {0x01, 0x02, 0x01, 0x00, 0x00, 0xE2, 0x00, 0x3F, 0x00, 0x62, 0xFF,
      0x5D, 0x00, 0xA1, 0x00, 0x3D, 0x00, 0x61, 0x00, 0xA5, 0x00},
     6000,
     21,
     31976,
     {{0, 0, 0, 0}, {1, 5, 7, 0}, {2, 10, 23, 0}, {20, 3, 12, 10}, {10, 7, 4, 10}},
     10000,
     300000,
     86400 * 16,
     -0x1.eb080cp+0f},
    {"type 2",
     {0x02, 0x03, 0x02, 0x00, 0x00, 0xE2, 0x00, 0x3F, 0x00, 0x42, 0x00, 0x62,
      0x00, 0x3E, 0x00, 0x22, 0x00, 0x00, 0x00, 0xFB, 0xFF, 0x22, 0x00},
     0,
     12,
     8338,
     {{0, 0, 0, 1}, {1, 5, 7, 1}, {2, 10, 23, 0}, {11, 3, 12, 4}, {6, 7, 4, 4}},
     5000,
     300000,
     86400 * 8,
     0x1.a695a4p+2f},
    {"type 3",
     {0x03, 0x01, 0x01, 0x00, 0x00, 0xE2, 0x00, 0x3F, 0x00, 0x22, 0x00, 0xFB,
      0xFF, 0xA1, 0x00, 0x3E, 0x00, 0x82, 0xFF, 0x25, 0x00, 0x27, 0x00},
     0,
     31,
     168629,
     {{0, 0, 0, 2}, {1, 5, 7, 21}, {2, 10, 23, 46}, {30, 3, 12, -122}, {15, 7, 4, -113}},
     20000,
     700000,
     86400 * 3,
     0x1.40507cp+7f},
};

// Checks a table from three sides: its shape and total, a few cells, and the model function called
// directly with the blob's own coefficients. If the model matches but the table does not, look at
// the grids, the rounding or the narrowing.
TEST_F(EqParams, OffsetTablesEqualHandComputedValues)
{
    for (const OffsetBlob& b : offset_blobs) {
        SCOPED_TRACE(b.name);
        pellix_eq_table t{};
        pellix_eq_build_offsets("kcd0", &t, b.blob.data(), uint32_t(b.blob.size()), b.floor);
        ASSERT_NE(t.offsets, nullptr);
        ASSERT_EQ(t.ec_count, b.ec_count);
        ASSERT_EQ(t.reads_count, 11u);
        ASSERT_EQ(t.ages_count, 24u);
        EXPECT_EQ(t.reads_grid[10], 1000000u);
        // The last age point is 500 days, 43,200,000 seconds.
        EXPECT_EQ(t.ages_grid[23], 86400u * 500);
        const size_t n = size_t(t.ec_count) * 11 * 24;
        // The 64-bit start value makes the signed bytes add up without overflow. Type 1 has 21 x
        // 11 x 24 = 5544 of them.
        EXPECT_EQ(std::accumulate(t.offsets, t.offsets + n, int64_t(0)), b.sum);
        // The age index runs fastest, then reads, then erase count: point {20, 3, 12} is cell (20
        // x 11 + 3) x 24 + 12 = 5364.
        for (const auto& p : b.points)
            EXPECT_EQ(t.offsets[(p.i0 * 11 + p.i1) * 24 + p.i2], p.offset) << p.i0 << "," << p.i1 << "," << p.i2;
        if (b.floor) {  // grid points at or below the floor get no offset
            // Two erase-count rows of 11 x 24 cells, 528 offsets in all.
            for (uint32_t i = 0; i < 2 * 11 * 24; i++) ASSERT_EQ(t.offsets[i], 0) << i;
        }
        float c[11] = {};
        // The coefficients start after five leading bytes. Eight words fill c[2] to c[9] and end
        // at byte 21; the 23-byte blobs carry one more for c[10], which stays 0 otherwise. c[0]
        // and c[1] are not filled from the blob.
        const uint8_t* cur = b.blob.data() + 5;
        for (int i = 2; i <= 9; i++) c[i] = pellix_decimal16(&cur);
        if (b.blob.size() == 23) c[10] = pellix_decimal16(&cur);
        const float v = pellix_eq_offset_model(b.blob[0], c, b.x, b.y, b.z);
        EXPECT_EQ(std::memcmp(&v, &b.model, 4), 0) << v << " != " << b.model;
        // The table itself is on the stack, so just its allocated member is released, not the
        // whole through pellix_eq_table_free.
        kvkl_free(t.offsets);
    }
}

struct RetentionBlob {
    const char* name;
    std::vector<uint8_t> blob;
    // Selects the error-rate limit, so one blob gives a different table for each strength.
    uint32_t ecc;
    std::vector<uint32_t> seconds;  // per erase-count grid point
};

// Both retention blobs are a type byte followed by thirteen packed decimals, 1 + 13 x 2 = 27
// bytes. The length matters: the refusal test below drops one byte.
const std::vector<uint8_t> retention_type1 = {0x01, 0x25, 0x00, 0x3D, 0x00, 0x41, 0x00, 0x00, 0x00,
                                              0xDF, 0xFF, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00, 0x00,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x5E, 0x00, 0x00, 0x00};
const std::vector<uint8_t> retention_type2 = {0x02, 0x25, 0x00, 0x3F, 0x00, 0xA0, 0x00, 0x3F, 0x00,
                                              0x26, 0x00, 0x65, 0x00, 0x23, 0x00, 0x00, 0x00, 0x24,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Read limit 20,000; ECC strength 39 (limit 7.5e-4) and 49 (1.3e-3). The
// type-2 model stays below 1.3e-3 for ten years: 315,360,000 s, whole days.
const RetentionBlob retention_blobs[] = {
    {"type 1, strength 39", retention_type1, 39, {864000, 864000, 777600, 777600, 777600, 777600, 604800,
                                                  604800, 604800, 432000, 432000, 259200, 259200, 86400,
                                                  86400,  86400,  86400,  86400,  86400,  86400,  86400}},
    {"type 1, strength 49", retention_type1, 49, {12873600, 12441600, 12009600, 11491200, 10886400, 10108800, 9331200,
                                                  8467200,  7516800,  6393600,  5356800,  4320000,  3369600,  2419200,
                                                  1641600,  1036800,  604800,   259200,   86400,    86400,    86400}},
    {"type 2, strength 39",
     retention_type2,
     39,
     {17366400, 16156800, 15552000, 15033600, 14774400, 14428800, 14169600, 14169600, 13996800, 13996800, 13996800,
      13996800}},
    {"type 2, strength 49", retention_type2, 49, std::vector<uint32_t>(12, 315360000)},
};

// The expected times are whole days, 864,000 s being ten of them, so a change in the bisection's
// step or rounding shows as a jump of 86,400. With type 1 the time shrinks as the erase count
// grows, down to one day.
TEST_F(EqParams, RetentionTablesEqualHandComputedValues)
{
    for (const RetentionBlob& b : retention_blobs) {
        SCOPED_TRACE(b.name);
        pellix_eq_table t{};
        pellix_eq_build_retention("kcd0", &t, b.blob.data(), uint32_t(b.blob.size()), 20000, b.ecc);
        ASSERT_NE(t.retention, nullptr);
        ASSERT_EQ(t.retention->count, b.seconds.size());
        // The size counts 32 bytes besides the values: 21 points give 84 + 32 = 116, and 12 give
        // 80.
        EXPECT_EQ(t.retention->size, 4 * b.seconds.size() + 32);
        EXPECT_EQ(std::vector<uint32_t>(t.retention->values, t.retention->values + t.retention->count), b.seconds);
        kvkl_free(t.retention);
    }
    // One model value each, exactly.
    struct Point {
        const std::vector<uint8_t>* blob;
        float x, y, z, value;
    };
    // The two values are about 8.1e-4 and 7.6e-4, between the limits of the two strengths: too
    // high for 39, still acceptable for 49.
    const Point points[] = {{&retention_type1, 8, 20000, 1000000, 0x1.aa0db2p-11f},
                            {&retention_type2, 5, 20000, 17000000, 0x1.8d9b1cp-11f}};
    for (const Point& p : points) {
        float c[14] = {};
        const uint8_t* cur = p.blob->data() + 1;
        // Coefficients are numbered from 1, so c has 14 entries and c[0] stays 0. The cursor has
        // already passed the type byte.
        for (int i = 1; i <= 13; i++) c[i] = pellix_decimal16(&cur);
        const float v = pellix_eq_retention_model((*p.blob)[0], c, p.x, p.y, p.z);
        EXPECT_EQ(std::memcmp(&v, &p.value, 4), 0) << v << " != " << p.value;
    }
}

// Blobs the decoder refuses: each with its message, and nothing built.
TEST_F(EqParams, BadBlobsAreRefusedWithTheirMessages)
{
    struct Case {
        const char* name;
        bool offsets;  // the offset blob (else the retention blob)
        std::vector<uint8_t> blob;
        // Used by the retention cases; the offset builder takes no strength.
        uint32_t ecc;
        const char* message;
    };
    // Each variant differs in one point from a blob that decodes, so the message can be traced to
    // that point. Here it is the length: 22 lies between the 21 bytes of type 1 and the 23 of
    // types 2 and 3.
    std::vector<uint8_t> eq22(offset_blobs[0].blob);
    eq22.push_back(0);
    std::vector<uint8_t> eq_type4(offset_blobs[0].blob);
    // Byte 0 is the model type; the length stays as for type 1.
    eq_type4[0] = 4;
    std::vector<uint8_t> eq_r0(offset_blobs[0].blob);
    // Byte 1 is the rounding unit, and a unit of 0 cannot be divided by.
    eq_r0[1] = 0;
    std::vector<uint8_t> ret_type0(retention_type1);
    ret_type0[0] = 0;
    const Case cases[] = {
        {"22-byte equalization blob", true, eq22, 39, "kcd0: Unable to decode equalization parameters.\n"},
        {"rounding unit 0", true, eq_r0, 39, "kcd0: Unable to decode equalization parameters.\n"},
        {"model type 4", true, eq_type4, 39, "kcd0: Unknown equalization parameter 4\n"},
        {"26-byte retention blob", false, std::vector<uint8_t>(retention_type1.begin(), retention_type1.end() - 1), 39,
         "kcd0: Unable to decode endurance parameters.\n"},
        {"ECC strength 40", false, retention_type1, 40, "kcd0: Unknown ECC strength 40\n"},
        {"endurance type 0", false, ret_type0, 39, "kcd0: Unknown endurance type 0.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case and before the build, so the count below covers this blob's
        // messages alone.
        DebugCapture dbg(root_);
        pellix_eq_table t{};
        if (c.offsets)
            pellix_eq_build_offsets("kcd0", &t, c.blob.data(), uint32_t(c.blob.size()), 0);
        else
            pellix_eq_build_retention("kcd0", &t, c.blob.data(), uint32_t(c.blob.size()), 20000, c.ecc);
        // The table started out zeroed, so null pointers here show that a refused blob leaves
        // nothing behind for the caller to free.
        EXPECT_EQ(t.offsets, nullptr);
        EXPECT_EQ(t.retention, nullptr);
        EXPECT_EQ(dbg.count(c.message), 1u) << dbg.text();
    }
}

// The checks against the hardware's capability, and what gets built.
TEST_F(EqParams, CapabilityChecksAndWhatIsBuilt)
{
    struct Case {
        const char* name;
        bool capable, model, retention;
        std::vector<const char*> messages;
        // What must exist afterwards: the table itself, its offsets and its retention part. A
        // table is expected as soon as one of the two parts was built.
        bool table, offsets, retention_table;
    };
    const Case cases[] = {
        {"capable with both", true, true, true, {}, true, true, true},
        {"capable without the model",
         true,
         false,
         true,
         {"kcd0: No equalization information present for capable hardware.\n"},
         true,
         false,
         true},
        {"capable with neither",
         true,
         false,
         false,
         {"kcd0: No equalization information present for capable hardware.\n",
          "kcd0: No retention information present for capable hardware.\n"},
         false,
         false,
         false},
        {"not capable with a model",
         false,
         true,
         false,
         {"kcd0: Excess equalization information present for non-capable hardware.\n"},
         true,
         true,
         false},
        {"not capable with neither", false, false, false, {}, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The decoder gets a bare device without the channel rig; the test fills in the
        // capability, the blobs with their lengths, and the read limit. A blob whose length is not
        // set counts as absent.
        auto owned = std::make_unique<nand_dev>();
        nand_dev& dev = *owned;
        dev.eq_capable = c.capable;
        if (c.model) {
            std::memcpy(dev.eq_mid.model_blob, offset_blobs[1].blob.data(), offset_blobs[1].blob.size());
            dev.eq_mid.model_len = uint32_t(offset_blobs[1].blob.size());
        }
        if (c.retention) {
            std::memcpy(dev.eq_mid.retention_blob, retention_type2.data(), retention_type2.size());
            dev.eq_mid.retention_len = uint32_t(retention_type2.size());
        }
        dev.eq_mid.read_limit = 20000;
        DebugCapture dbg(root_);
        pellix_eq_decode_params("kcd0", &dev, 39);
        for (const char* m : c.messages) EXPECT_EQ(dbg.count(m), 1u) << m;
        // The shared prefix counts all messages, so an extra one fails the case even when the
        // expected ones are there.
        EXPECT_EQ(dbg.count("kcd0: "), c.messages.size()) << dbg.text();
        ASSERT_EQ(dev.eq_table != nullptr, c.table);
        if (dev.eq_table) {
            EXPECT_EQ(dev.eq_table->offsets != nullptr, c.offsets);
            EXPECT_EQ(dev.eq_table->retention != nullptr, c.retention_table);
        }
        // Two of the cases built no table, so this is also called with null.
        pellix_eq_table_free(dev.eq_table);
    }
    // Off when the manufacturing information is not to be loaded.
    const int32_t saved = kvkl_param_PELLIX_LOAD_MIDPROM;
    // The parameter is global to the process and has to be put back for later tests. The check in
    // between is an EXPECT, which carries on after a failure; an ASSERT would return before the
    // restore.
    kvkl_param_PELLIX_LOAD_MIDPROM = 0;
    auto owned = std::make_unique<nand_dev>();
    nand_dev& dev = *owned;
    // The same blob gave a table above on a device that is not capable, so a null table here comes
    // from the parameter.
    dev.eq_mid.model_len = uint32_t(offset_blobs[1].blob.size());
    std::memcpy(dev.eq_mid.model_blob, offset_blobs[1].blob.data(), offset_blobs[1].blob.size());
    pellix_eq_decode_params("kcd0", &dev, 39);
    EXPECT_EQ(dev.eq_table, nullptr);
    kvkl_param_PELLIX_LOAD_MIDPROM = saved;
}

}  // namespace
