// Equalization settings of a channel: the clamped sum of a learned
// correction and a model offset looked up by erase count, reads since erase
// and weighted age; resets at erase, adoption of what a retried read used,
// tuning steps, the read-retry sweep and the temperature-weighted age.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/channel/chan_layers.h"
#include "driver/channel/eq.h"
#include "driver/channel/readretry.h"
#include "driver/tests/rig/chan_fixture.h"
#include "driver/platform/services/kvkl_mem.h"
#include "os/kernel/tests/support/temp_root.h"

namespace {

using talvex::kern::testing::DebugCapture;
using talvex::kern::testing::KernelTest;

// The equalization parameters of the two part groups.
struct PartEq {
    const char* name;
    int8_t min, max, step, rr_low, rr_high;
    uint8_t rr_step;
    int8_t def;
    std::vector<int8_t> sweep;  // the settings of attempts 1, 2, ...; then no more
};
const PartEq part_2c89 = {"8 KiB MLC of 0x2C/0x89",
                          -50,
                          50,
                          1,
                          -24,
                          12,
                          2,
                          -8,
                          {-6, -8, -4, -10, -2, -12, 0, -14, 2, -16, 4, -18, 6, -20, 8, -22, 10, -24, 12}};
const PartEq part_98 = {"0x98 3A A5 82 7A", -25, 25, 1, -15, 12, 3, 0, {0, -3, 3, -6, 6, -9, 9, -12, 12, -15}};

class Eq : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        geom_cfg cfg;
        tc = chan_create(cfg);
        dev = tc->dev;
        use(part_2c89);
        ASSERT_EQ(pellix_eq_init(dev), 0);
        ASSERT_EQ(pellix_rr_slots_alloc(dev), 0);
    }
    void TearDown() override
    {
        pellix_rr_slots_free(dev);
        pellix_eq_free(dev);
        chan_destroy(tc);
        KernelTest::TearDown();
    }
    void use(const PartEq& p)
    {
        dev->eq_capable = 1;
        dev->eq_min = p.min;
        dev->eq_max = p.max;
        dev->eq_step = p.step;
        dev->rr_low = p.rr_low;
        dev->rr_high = p.rr_high;
        dev->rr_step = p.rr_step;
        dev->eq_default = p.def;
    }
    // A model table of one erase-count point per row: offsets by erase-count
    // grid index (reads and ages grids of one point each).
    void model(std::vector<uint32_t> ec_grid, std::vector<int8_t> offsets)
    {
        grid_ = std::move(ec_grid);
        one_ = {0};
        auto* t = static_cast<pellix_eq_table*>(kvkl_zalloc(sizeof(pellix_eq_table), KVKL_TAG_KOBJ));
        t->ec_count = uint32_t(grid_.size());
        t->ec_grid = grid_.data();
        t->reads_count = t->ages_count = 1;
        t->reads_grid = t->ages_grid = one_.data();
        t->offsets = static_cast<int8_t*>(kvkl_zalloc(offsets.size(), KVKL_TAG_KOBJ));
        std::memcpy(t->offsets, offsets.data(), offsets.size());
        pellix_eq_table_free(dev->eq_table);
        dev->eq_table = t;
    }
    size_t cells() const { return size_t(PELLIX_EQ_ROWS) * dev->total_pads; }
    std::vector<int8_t> current(uint32_t eb)
    {
        std::vector<uint8_t> out(dev->banks * cells());
        pellix_eq_get_current(dev, eb, out.data());
        return {out.begin(), out.end()};
    }
    test_chan* tc = nullptr;
    nand_dev* dev = nullptr;
    std::vector<uint32_t> grid_, one_;
};

// Correction plus model offset, clamped to the part's range, with the model
// looked up by the EB's erase count (beyond the grid: the last point).
TEST_F(Eq, SettingsAreTheClampedSumOfCorrectionAndModel)
{
    model({1000, 2000, 3000}, {-30, 20, 45});
    struct Case {
        uint32_t erase_count;
        int8_t correction;
        int8_t want;
    };
    const Case cases[] = {
        {500, 60, 30},  // -30 + 60
        {1000, -30, -50},  // -60: clamped
        {1500, 40, 50},  // 20 + 40: clamped
        {3000, 0, 45},    {90000, -100, -50},  // past the grid: the last point
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.erase_count);
        dev->eb_info[4].erase_count = c.erase_count;
        std::vector<uint8_t> model_out(dev->banks * cells()), settings(dev->banks * cells());
        pellix_eq_get_model(dev, 4, model_out.data());
        for (size_t i = 0; i < settings.size(); i++) settings[i] = uint8_t(int8_t(c.correction) + int8_t(model_out[i]));
        // set_current keeps the correction settings - model; reads then use the clamped sum.
        pellix_eq_set_current(dev, 4, settings.data(), model_out.data());
        EXPECT_EQ(dev->eq_correction[4 * dev->banks * cells()], uint8_t(c.correction));
        for (int8_t v : current(4)) ASSERT_EQ(v, c.want);
    }
    // An erase resets the correction to the part's default (a re-initialised EB to 0).
    dev->eb_info[4].erase_count = 2000;
    pellix_eq_reset_bank(dev, 4, true);
    for (int8_t v : current(4)) ASSERT_EQ(v, 20 - 8);
    EXPECT_EQ(int8_t(dev->eq_current[4 * dev->banks * cells() + 5]), 12) << "reads use the reset settings";
    pellix_eq_reset_bank(dev, 4, false);
    for (int8_t v : current(4)) ASSERT_EQ(v, 20);
    // The erase path of the channel resets through the installed hook.
    ASSERT_NE(dev->eq_reset_leb, nullptr);
    dev->eq_reset_leb(dev, 5);
    EXPECT_EQ(int8_t(dev->eq_correction[5 * dev->banks * cells()]), -8);
    // Without model tables every offset is 0.
    pellix_eq_table_free(dev->eq_table);
    dev->eq_table = nullptr;
    EXPECT_EQ(pellix_eq_model_offset(dev, 0, 4), nullptr);
    pellix_eq_reset_bank(dev, 4, true);
    for (int8_t v : current(4)) ASSERT_EQ(v, -8);
}

// The model offset's three indices: erase count, the bank's reads since
// erase and the weighted age, each the first grid point at or above the
// value (the last point past the grid).
TEST_F(Eq, ModelOffsetIndicesFollowTheGrids)
{
    static const uint8_t blob[] = {0x01, 0x02, 0x01, 0x00, 0x00, 0xE2, 0x00, 0x3F, 0x00, 0x62, 0xFF,
                                   0x5D, 0x00, 0xA1, 0x00, 0x3D, 0x00, 0x61, 0x00, 0xA5, 0x00};
    auto* t = static_cast<pellix_eq_table*>(kvkl_zalloc(sizeof(pellix_eq_table), KVKL_TAG_KOBJ));
    pellix_eq_build_offsets("kcd0", t, blob, sizeof blob, 0);
    dev->eq_table = t;
    struct Case {
        uint32_t erase_count, reads;
        uint32_t i0, i1;
    };
    const Case cases[] = {{0, 0, 0, 0},
                          {5000, 50000, 0, 0},
                          {5001, 50001, 1, 1},
                          {25000, 1000000, 20, 10},
                          {26000, 5000000, 20, 10},
                          {12345, 250000, 8, 3}};
    dev->eb_info[6].erase_time = 0;  // the age index is the same for every case
    for (const Case& c : cases) {
        SCOPED_TRACE(c.erase_count);
        dev->eb_info[6].erase_count = c.erase_count;
        dev->eb_info[6].reads_since_erase[1] = c.reads;
        const int8_t* m = pellix_eq_model_offset(dev, 1, 6);
        ASSERT_NE(m, nullptr);
        const size_t at = size_t(m - t->offsets);
        EXPECT_EQ(at / (11 * 24), c.i0);
        EXPECT_EQ(at / 24 % 11, c.i1);
    }
}

// Read retry's sweep: attempt 0 reads with the EB's current settings and
// keeps the clamped model offsets; attempt k the centre, one step below, one
// above, two below, ...; past the last position there is none. A read that
// succeeds with swept settings keeps them for the EB.
TEST_F(Eq, SweepVisitsTheCentreThenAlternatesAndIsAdopted)
{
    for (const PartEq* p : {&part_2c89, &part_98}) {
        SCOPED_TRACE(p->name);
        use(*p);
        model({1000}, {7});
        pellix_eq_reset_bank(dev, 3, false);
        const uint32_t bank = 1;
        pellix_rr_slot* s = &dev->rr_slots[3 * PELLIX_RR_SLOTS_PER_LEB + bank];
        pellix_request req{};
        s->owner = &req;
        const size_t n = cells();
        s->sweep_step = 0;
        ASSERT_TRUE(pellix_eq_prepare_read(dev, s));
        EXPECT_EQ(req.eq_settings_banks, 1u << bank);
        for (size_t i = 0; i < n; i++) {
            ASSERT_EQ(int8_t(req.eq_settings[bank * n + i]), 7);
            ASSERT_EQ(int8_t(s->sweep_settings[i]), 7);
        }
        for (uint32_t k = 1; k <= p->sweep.size(); k++) {
            s->sweep_step = k;
            ASSERT_TRUE(pellix_eq_prepare_read(dev, s)) << k;
            for (size_t i = 0; i < n; i++) ASSERT_EQ(int8_t(req.eq_settings[bank * n + i]), p->sweep[k - 1]) << k;
        }
        s->sweep_step = uint32_t(p->sweep.size() + 1);
        EXPECT_FALSE(pellix_eq_prepare_read(dev, s));

        // Attempt 3 succeeded: the EB's bank reads with it from now on.
        s->sweep_step = 3;
        ASSERT_TRUE(pellix_eq_prepare_read(dev, s));
        req.flags |= PELLIX_RF_EQ_SETTINGS;
        pellix_eq_adopt_read(dev, &req, s);
        EXPECT_FALSE(req.flags & PELLIX_RF_EQ_SETTINGS);
        EXPECT_EQ(req.eq_settings_banks, 0u);
        const size_t at = (3 * dev->banks + bank) * n;
        EXPECT_EQ(int8_t(dev->eq_current[at]), p->sweep[2]);
        EXPECT_EQ(int8_t(dev->eq_correction[at]), p->sweep[2] - 7);
        EXPECT_EQ(int8_t(dev->eq_current[3 * dev->banks * n]), 7) << "the other bank keeps its settings";
        s->owner = nullptr;
    }
}

// A tuning step moves every setting of one pad by the part's step, never
// past its range.
TEST_F(Eq, TuningStepsStayInRange)
{
    std::vector<uint8_t> settings(dev->banks * cells(), 0);
    const uint32_t pad = 3, bank = 1;
    auto at = [&](uint32_t s) { return int8_t(settings[(bank * PELLIX_EQ_ROWS + s) * dev->total_pads + pad]); };
    settings[(bank * PELLIX_EQ_ROWS + 2) * dev->total_pads + pad] = uint8_t(int8_t(49));
    EXPECT_TRUE(pellix_eq_step_pad(dev, settings.data(), bank, pad, 1));
    EXPECT_EQ(at(0), 1);
    EXPECT_EQ(at(2), 50);
    EXPECT_TRUE(pellix_eq_step_pad(dev, settings.data(), bank, pad, 1));
    EXPECT_EQ(at(2), 50);
    for (int i = 0; i < 120; i++) pellix_eq_step_pad(dev, settings.data(), bank, pad, -1);
    for (uint32_t s = 0; s < PELLIX_EQ_ROWS; s++) EXPECT_EQ(at(s), -50);
    EXPECT_FALSE(pellix_eq_step_pad(dev, settings.data(), bank, pad, -1));
    EXPECT_EQ(settings[(bank * PELLIX_EQ_ROWS) * dev->total_pads + pad + 1], 0) << "other pads untouched";
}

// Data ages faster when hot: the acceleration factor of the temperature
// (40 C unchanged, 100 C x 700.928669), whole seconds rounded down; a
// temperature outside 0..100 is reported and clamped.
TEST_F(Eq, AgeIsWeightedByTemperature)
{
    struct Case {
        int32_t celsius;
        int64_t age;
        uint32_t want;
        bool unlikely;
    };
    const Case cases[] = {
        {40, 86400, 86400, false},
        {100, 1, 700, false},
        {100, 1000000, 700928669, false},
        {25, 86400, 11120, false},
        {0, 1000000, 2560, false},
        {40, -1, 0, false},
        {101, 10, 7009, true},
        {-5, 1000000, 2560, true},
        {60, 3600, 41567, false},
        // An erase time of 0 (the epoch) at 100 C and far past 64 bits: saturated, not wrapped.
        {100, 1800000000, UINT32_MAX, false},
        {100, INT64_MAX, UINT32_MAX, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.celsius);
        DebugCapture dbg(root_);
        EXPECT_EQ(pellix_eq_weigh_age(dev, c.celsius, c.age), c.want);
        EXPECT_EQ(dbg.count("Unlikely temperature from card: " + std::to_string(c.celsius) + " C\n"),
                  c.unlikely ? 1u : 0u);
    }
}

}  // namespace
