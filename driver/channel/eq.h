// Dynamic equalization: the model tables built from the manufacturing
// information's two ageing blobs (decoding and model evaluation at channel
// start), the per-EB read settings and the read-retry sweep.
#pragma once
#include <cstddef>
#include <cstdint>

struct nand_dev;

// Grids of the model tables (ascending).
inline constexpr uint32_t PELLIX_EQ_READS_POINTS = 11;
inline constexpr uint32_t PELLIX_EQ_AGE_POINTS = 24;

// The retention table: for each erase-count grid point how long data may rest
// (seconds) before its bit error rate reaches what the ECC corrects.
struct pellix_eq_retention {
    uint64_t size;  // 4 x count + 32
    uint64_t count;
    const uint32_t* grid;  // erase counts
    uint32_t* values;  // seconds, one per grid point (they follow the record)
};

// The model tables of one channel (zeroed at allocation).
struct pellix_eq_table {
    uint32_t ec_count;
    const uint32_t* ec_grid;
    uint32_t reads_count;
    const uint32_t* reads_grid;
    uint32_t ages_count;
    const uint32_t* ages_grid;
    int8_t* offsets;  // ec_count x reads_count x ages_count, index (i0 x c1 + i1) x c2 + i2
    pellix_eq_retention* retention;
};

// What the manufacturing information says about ageing (the card layer fills
// it before the channel starts).
struct pellix_eq_mid {
    uint8_t retention_blob[128];  // field 7
    uint32_t retention_len;
    uint8_t model_blob[128];  // field 8
    uint32_t model_len;
    uint32_t floor;  // field 9 (already scaled: below 1000 x 1000)
    uint32_t read_limit;  // field 10 x 1000 (20,000 when absent)
    uint32_t read_disturb_limit;  // field 11 x 1000 (750,000 when absent)
    uint32_t ageing_factor;
};

// ---- decoding (model tables) --------------------------------------------------------
// One packed decimal at *cursor; the cursor moves on by 2 bytes.
float pellix_decimal16(const uint8_t** cursor);
// Checks the blobs against the hardware and builds dev->eq_table (nothing
// unless PELLIX_LOAD_MIDPROM is on).
void pellix_eq_decode_params(const char* name, nand_dev* dev, uint32_t ecc_correctable);
void pellix_eq_build_offsets(const char* name, pellix_eq_table* table, const uint8_t* blob, uint32_t length,
                             uint32_t floor);
void pellix_eq_build_retention(const char* name, pellix_eq_table* table, const uint8_t* blob, uint32_t length,
                               uint32_t read_limit, uint32_t ecc_correctable);
// Frees the tables (offsets and retention table with them).
void pellix_eq_table_free(pellix_eq_table* table);

// The model evaluations (single precision, in the order written), for tests
// and the dumps. c[i] is coefficient ci (c[0] unused).
float pellix_eq_offset_model(uint32_t type, const float* c, float x, float y, float z);
float pellix_eq_retention_model(uint32_t type, const float* c, float x, float y, float z);
// Bisection over seconds: the retention time of one grid point, rounded up
// to whole days.
uint32_t pellix_eq_retention_time(uint32_t type, const float* c, uint32_t erase_count, uint32_t read_limit,
                                  float limit);

// ---- settings (per EB, bank, setting and pad) -------------------------------------------
// 0, or 1 when the channel runs without equalization (declared in chan_layers.h):
// int pellix_eq_init(nand_dev* dev); void pellix_eq_free(nand_dev* dev);
// Temperature-weighted age: a negative age weighs 0.
uint32_t pellix_eq_effective_age(nand_dev* dev, int64_t age_seconds);
// The weighing at a given temperature (degrees C; outside 0..100 reported
// and clamped).
uint32_t pellix_eq_weigh_age(nand_dev* dev, int32_t celsius, int64_t age_seconds);
// The weighted age of the EB's data (since its erase time).
uint32_t pellix_eq_eb_age(nand_dev* dev, uint32_t eb);
// The model offset of (EB, bank) in the model tables; null without them.
const int8_t* pellix_eq_model_offset(nand_dev* dev, uint32_t bank, uint32_t eb);
// out = clamp(correction + model offset) for every setting and pad of the bank
// (S x total_pads bytes; a null correction counts 0). Callers hold eq_lock.
void pellix_eq_compute_settings(nand_dev* dev, uint32_t bank, uint32_t eb, uint8_t* out, const uint8_t* correction);
// Every bank of the EB: correction eq_default (use_default) or 0, settings recomputed.
void pellix_eq_reset_bank(nand_dev* dev, uint32_t eb, bool use_default);
// banks x S x total_pads bytes: the clamped model offsets / the settings reads use.
void pellix_eq_get_model(nand_dev* dev, uint32_t eb, uint8_t* out);
void pellix_eq_get_current(nand_dev* dev, uint32_t eb, uint8_t* out);
// Adopts `settings` for the EB (its correction is settings - model).
void pellix_eq_set_current(nand_dev* dev, uint32_t eb, const uint8_t* settings, const uint8_t* model);
// One tuning step of a pad's S settings (banks x S x total_pads array); true
// when any changed.
bool pellix_eq_step_pad(nand_dev* dev, uint8_t* settings, uint32_t bank, uint32_t pad, int sign);
