// Decoding of the manufacturing information's ageing blobs and evaluation of
// their models over fixed grids, once at channel start. All model arithmetic
// is single precision, one rounding per operation in the order the formulas
// are written (this file is built without floating-point contraction).
#include <cmath>
#include <cstring>

#include "driver/channel/eq.h"
#include "driver/channel/nand_dev.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

// The tables point straight at these static grids, so the grids are never freed. They must stay
// ascending, because lookups take the first point that is not below the value.
const uint32_t ec_grid_1[] = {5000,  6000,  7000,  8000,  9000,  10000, 11000, 12000, 13000, 14000, 15000,
                              16000, 17000, 18000, 19000, 20000, 21000, 22000, 23000, 24000, 25000};
const uint32_t ec_grid_2[] = {1000, 2000, 3000, 4000, 5000, 6000, 7000, 7500, 8000, 8200, 8400, 8500};
const uint32_t ec_grid_3[] = {3000,  4000,  5000,  6000,  7000,  8000,  9000,  10000, 11000, 12000, 13000,
                              14000, 15000, 16000, 17000, 18000, 19000, 20000, 21000, 22000, 23000, 24000,
                              25000, 26000, 27000, 28000, 29000, 30000, 31000, 32000, 33000};
const uint32_t reads_grid[PELLIX_EQ_READS_POINTS] = {50000,  100000, 200000, 300000, 400000, 500000,
                                                     600000, 700000, 800000, 900000, 1000000};
// Seconds, from 1 to 500 days, dense at first and wider later. Weighted ages are looked up here,
// not calendar ones.
const uint32_t ages_grid[PELLIX_EQ_AGE_POINTS] = {
    86400 * 1,  86400 * 2,  86400 * 3,   86400 * 4,   86400 * 6,   86400 * 8,   86400 * 10,  86400 * 12,
    86400 * 16, 86400 * 20, 86400 * 24,  86400 * 28,  86400 * 32,  86400 * 40,  86400 * 48,  86400 * 56,
    86400 * 72, 86400 * 88, 86400 * 104, 86400 * 120, 86400 * 200, 86400 * 300, 86400 * 400, 86400 * 500};

// Both kinds of blob choose their erase-count grid by their first byte: type 1 has 21 points, type
// 2 has 12 and type 3 has 31. For an unknown type the outputs stay unset, so callers must stop on
// false.
bool ec_grid_of(uint32_t type, const uint32_t** grid, uint32_t* count)
{
    switch (type) {
    case 1:
        *grid = ec_grid_1;
        *count = sizeof ec_grid_1 / 4;
        return true;
    case 2:
        *grid = ec_grid_2;
        *count = sizeof ec_grid_2 / 4;
        return true;
    case 3:
        *grid = ec_grid_3;
        *count = sizeof ec_grid_3 / 4;
        return true;
    default: return false;
    }
}

// Float to integer, truncating toward zero; out-of-range values saturate and
// a NaN gives 0 (a blob is outside input: no undefined conversions).
int32_t trunc_i32(float v)
{
    // Tested first because a NaN fails both comparisons below and would reach the cast.
    if (std::isnan(v)) return 0;
    // INT32_MAX has no exact float form, so the test is against 2^31, the first float that no
    // longer fits.
    if (v >= 2147483648.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(v);
}

float e_(float v) { return std::exp(v); }  // single-precision exp
float ln(float v) { return std::log(v); }  // single-precision log

// A failed allocation leaves eq_table null, which the caller has to check.
void ensure_table(nand_dev* dev)
{
    if (!dev->eq_table)
        dev->eq_table = static_cast<pellix_eq_table*>(kvkl_zalloc(sizeof(pellix_eq_table), KVKL_TAG_KOBJ));
}

}  // namespace

// Unpacks a little-endian word: the low 5 bits are a signed exponent, the high 11 bits a signed
// mantissa, and the value is mantissa x 10^(exponent - 2). Bytes 60 0f (hex) give 3936, so
// exponent 0, mantissa 123 and 1.23.
float pellix_decimal16(const uint8_t** cursor)
{
    const uint8_t* p = *cursor;
    *cursor = p + 2;
    const uint32_t w = uint32_t(p[0]) | uint32_t(p[1]) << 8;
    int32_t e = int32_t(w % 32);
    // Sign extension by hand: 31 becomes -1 here, and a mantissa of 2047 becomes -1 below.
    if (e > 15) e -= 32;
    int32_t m = int32_t(w / 32);
    if (m >= 1024) m -= 2048;
    float v = float(m);
    const float tenth = 1.0f / 10.0f;
    for (int32_t n = e - 2; n > 0; n--) v = v * 10.0f;
    // Scaling one digit at a time rounds at each step, so a single power of ten could give
    // different last bits.
    for (int32_t n = e - 2; n < 0; n++) v = v * tenth;
    return v;
}

// x is the erase count, y the reads and z the age in seconds, as pellix_eq_build_offsets passes
// them.
float pellix_eq_offset_model(uint32_t type, const float* c, float x, float y, float z)
{
    switch (type) {
    case 1: {
        // A zero c[9] would divide by zero, so the logarithm and c[8] drop out and the read term
        // becomes plain c[7] * y.
        const float e = c[9] != 0.0f ? c[7] * y * (ln(x / c[9]) + c[8]) : c[7] * y;
        return c[3] * x + c[4] - (c[5] * x + c[6]) * ln(z) + e;
    }
    case 2: return c[3] * x + c[4] + (c[5] * e_(c[6] * x) + c[7]) * (e_((c[8] * x + c[9]) * z) - c[10]);
    // The last term runs left to right, ((x / c[9]) * y) / c[10]; regrouping it would change the
    // rounding.
    case 3: return (c[3] * x + c[4]) * e_(c[5] * z) + c[6] * e_(c[7] * x) + c[8] + x / c[9] * y / c[10];
    default: return 0.0f;
    }
}

// Estimates the error rate for scaled erase count x, reads y and rest time z. Type 1 has its own
// formula; all other types share the second.
float pellix_eq_retention_model(uint32_t type, const float* c, float x, float y, float z)
{
    if (type == 1) {
        float tail = c[5] + c[6] * ln(x) + (c[11] * ln(x) + c[12]) * ln(z) * (c[7] + c[13] * ln(y));
        if (!(tail > 0.0f)) tail = 0.0f;  // zero, negative and not-a-number count as 0
        return c[2] * e_(c[3] * x) + c[4] + y * (c[8] * e_(c[9] * x) + c[10]) + tail;
    }
    const float a = c[2] * e_(c[3] * x) - c[4];
    const float k = c[10] != 0.0f ? c[10] : 1.0f;
    float g = a * (a * (1.0f + y / c[5])) + k / (c[6] - c[7] * ln(x) + (c[8] * ln(x) - c[9]) * ln(z));
    // A negative rate becomes 1, which the bisection counts as failed. A NaN passes this test and
    // is caught by the caller.
    if (g < 0.0f) g = 1.0f;
    return g;
}

uint32_t pellix_eq_retention_time(uint32_t type, const float* c, uint32_t erase_count, uint32_t read_limit, float limit)
{
    // The coefficients expect the erase count in units of c[1], cut to a whole number.
    const float x = float(trunc_i32(float(erase_count) / c[1]));
    const float y = float(read_limit);
    // The search covers 0 to 3650 days. The sum lo + hi stays below 2^31, so the midpoint cannot
    // overflow.
    int32_t lo = 0, hi = 315360000, mid = 0;
    do {
        mid = (lo + hi) / 2;
        float p = pellix_eq_retention_model(type, c, x, y, float(mid));
        if (std::isnan(p)) {
            // Not-a-number counts as failing, so the search moves to shorter times. The continue
            // still evaluates the loop condition, so the loop ends as usual.
            hi = mid;
            continue;
        }
        // Rates outside 0 to 0.5 are set to 0.5, far above the limits pellix_eq_build_retention
        // passes, and so count as failing.
        if (p > 0.5f || p < 0.0f) p = 0.5f;
        if (p < limit)
            lo = mid;
        else
            hi = mid;
    } while (hi - lo > 86400);
    // Rounds the last probe up to whole days. Twelve halvings bring the range under a day: a model
    // that always fails yields 1 day, one that never fails 3650 days.
    return uint32_t((int64_t(mid) + 86399) / 86400 * 86400);
}

// Evaluates the model once per grid point, so that later lookups only index an array. On any
// failure the table keeps what it had.
void pellix_eq_build_offsets(const char* name, pellix_eq_table* table, const uint8_t* blob, uint32_t length,
                             uint32_t floor)
{
    // A rounding unit or divisor of 0 cannot be applied: such a blob is as
    // undecodable as one of the wrong length.
    if ((length != 21 && length != 23) || blob[1] == 0 || blob[2] == 0) {
        kvkl_print("%s: Unable to decode equalization parameters.\n", KVKL_LOG_ERROR, name);
        return;
    }
    const uint32_t type = blob[0];
    const uint32_t* grid;
    uint32_t count;
    if (!ec_grid_of(type, &grid, &count)) {
        kvkl_print("%s: Unknown equalization parameter %d\n", KVKL_LOG_ERROR, name, int(type));
        return;
    }
    const int32_t r = blob[1], q = blob[2];
    float c[11] = {};
    // Bytes 0 to 2 are type, rounding unit and divisor; bytes 3 and 4 are not read. Eight
    // coefficients of 2 bytes from byte 5 end at 21, and a ninth makes 23.
    const uint8_t* cur = blob + 5;
    // No offset formula uses c[2], but it must be read to move the cursor on.
    for (int i = 2; i <= 9; i++) c[i] = pellix_decimal16(&cur);
    c[10] = length == 23 ? pellix_decimal16(&cur) : 0.0f;
    int8_t* offsets =
        static_cast<int8_t*>(kvkl_zalloc(size_t(count) * PELLIX_EQ_READS_POINTS * PELLIX_EQ_AGE_POINTS, KVKL_TAG_KOBJ));
    if (!offsets) return;  // the table stays without offsets: every offset reads 0
    int8_t* out = offsets;
    for (uint32_t i = 0; i < count; i++)
        for (uint32_t j = 0; j < PELLIX_EQ_READS_POINTS; j++)
            for (uint32_t k = 0; k < PELLIX_EQ_AGE_POINTS; k++, out++) {
                // At or below the floor the offset stays 0 from the zeroed allocation. `out` still
                // advances, because its increment is in the loop header.
                if (grid[i] <= floor) continue;
                // Rounds up to a multiple of r, then divides by q: 7 with r = 4 and q = 2 becomes
                // 8, then 4. 64 bits are needed because a saturated value plus r would overflow
                // 32.
                const int64_t n = trunc_i32(
                    pellix_eq_offset_model(type, c, float(grid[i]), float(reads_grid[j]), float(ages_grid[k])));
                *out = int8_t(uint8_t(((n - 1 + r) / r * r) / q));
            }
    // The old array goes only now that the new one is complete. Counts, grids and offsets must
    // change together, since lookups combine them.
    kvkl_free(table->offsets);
    table->ec_count = count;
    table->ec_grid = grid;
    table->reads_count = PELLIX_EQ_READS_POINTS;
    table->reads_grid = reads_grid;
    table->ages_count = PELLIX_EQ_AGE_POINTS;
    table->ages_grid = ages_grid;
    table->offsets = offsets;
}

void pellix_eq_build_retention(const char* name, pellix_eq_table* table, const uint8_t* blob, uint32_t length,
                               uint32_t read_limit, uint32_t ecc_correctable)
{
    // One type byte and 13 coefficients of 2 bytes.
    if (length != 27) {
        kvkl_print("%s: Unable to decode endurance parameters.\n", KVKL_LOG_ERROR, name);
        return;
    }
    float limit;
    // The correctable bit count selects the error rate up to which data is still held to be
    // readable, for example 0.00075 for 39.
    if (ecc_correctable == 39) {
        limit = 750.0f / 1000000.0f;
    } else if (ecc_correctable == 49) {
        limit = 1300.0f / 1000000.0f;
    } else {
        // With ECC bypassed the missing limit is no error, so only the message is left out; no
        // table is built either way.
        if (!kvkl_param_BYPASS_ECC)
            kvkl_print("%s: Unknown ECC strength %d\n", KVKL_LOG_ERROR, name, int(ecc_correctable));
        return;
    }
    const uint32_t type = blob[0];
    const uint32_t* grid;
    uint32_t count;
    if (!ec_grid_of(type, &grid, &count)) {
        kvkl_print("%s: Unknown endurance type %d.\n", KVKL_LOG_ERROR, name, int(type));
        return;
    }
    float c[14] = {};
    const uint8_t* cur = blob + 1;
    for (int i = 1; i <= 13; i++) c[i] = pellix_decimal16(&cur);
    const size_t bytes = sizeof(pellix_eq_retention) + size_t(count) * 4;
    auto* rt = static_cast<pellix_eq_retention*>(kvkl_zalloc(bytes, KVKL_TAG_KOBJ));
    if (!rt) return;
    rt->size = 4ull * count + 32;
    rt->count = count;
    rt->grid = grid;
    // The values follow the record in the same allocation, so freeing the record frees them too.
    rt->values = reinterpret_cast<uint32_t*>(rt + 1);
    for (uint32_t i = 0; i < count; i++) rt->values[i] = pellix_eq_retention_time(type, c, grid[i], read_limit, limit);
    kvkl_free(table->retention);
    table->retention = rt;
}

// Accepts null, so pellix_eq_init can call it before any table exists. The grids are static and
// are left alone.
void pellix_eq_table_free(pellix_eq_table* table)
{
    if (!table) return;
    kvkl_free(table->offsets);
    kvkl_free(table->retention);
    kvkl_free(table);
}

void pellix_eq_decode_params(const char* name, nand_dev* dev, uint32_t ecc_correctable)
{
    if (!kvkl_param_PELLIX_LOAD_MIDPROM) return;
    const pellix_eq_mid& mid = dev->eq_mid;
    const bool model = mid.model_len != 0, retention = mid.retention_len != 0;
    // Mismatches between hardware and blobs are only reported. A blob that is present is decoded
    // even when the hardware is not marked capable.
    if (dev->eq_capable) {
        if (!model) kvkl_print("%s: No equalization information present for capable hardware.\n", KVKL_LOG_ERROR, name);
        if (!retention)
            kvkl_print("%s: No retention information present for capable hardware.\n", KVKL_LOG_ERROR, name);
    } else if (model) {
        kvkl_print("%s: Excess equalization information present for non-capable hardware.\n", KVKL_LOG_ERROR, name);
    }
    if (!model && !retention) return;
    ensure_table(dev);
    if (!dev->eq_table) return;
    // The two blobs are independent: if one cannot be decoded, the other still gets its table.
    if (model) pellix_eq_build_offsets(name, dev->eq_table, mid.model_blob, mid.model_len, mid.floor);
    if (retention)
        pellix_eq_build_retention(name, dev->eq_table, mid.retention_blob, mid.retention_len, mid.read_limit,
                                  ecc_correctable);
}
