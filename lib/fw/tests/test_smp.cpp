// The I2C transport and the SMP boot-loader programming against the
// simulated card's management processor: an image written page by page and
// found in the processor's flash, the restart sequence, the queries, and a
// boot loader that refuses page writes; the base code through its own pair.
#include "lib/fw/dax_i2c.h"
#include "lib/fw/dax_smp_boot.h"
#include "lib/fw/tests/support/fw_card.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace talvex::test;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new fw_environment);

std::vector<uint8_t> smp_flash(int card, const char* file = "smp_app.bin")
{
    std::ifstream in(g_fw_host.root() + "/cards/card" + std::to_string(card) + "/" + file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct progress_log {
    std::vector<uint16_t> seen;
    static void report(void* c, uint16_t pct, void*) { static_cast<progress_log*>(c)->seen.push_back(pct); }
};

TEST(SmpBootLoader, TheBusAnswersWhereTheProcessorIs)
{
    fw_card card(0);
    EXPECT_TRUE(dax_i2c_probe(&card.ctx, DAX_SMP_APP));
    EXPECT_FALSE(dax_i2c_probe(&card.ctx, DAX_SMP_BOOT));
    EXPECT_FALSE(dax_i2c_probe(&card.ctx, 0x42));  // nobody there; the bus is released again
    EXPECT_TRUE(dax_smp_answers(&card.ctx, DAX_SMP_APP));
    EXPECT_EQ(dax_smp_read_version(&card.ctx), 0x010203u);
    uint8_t low = 9, high = 9;
    EXPECT_TRUE(dax_smp_read_nibbles(&card.ctx, &low, &high));
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 0);
    uint8_t block[4] = {};
    EXPECT_EQ(dax_i2c_read_block(&card.ctx, 0xA0, 0, block), 0);  // the MID EEPROM: four bytes, always
}

TEST(SmpBootLoader, AnImageIsWrittenPageByPageAndTheProcessorRunsAgain)
{
    fw_card card(0);
    std::vector<uint8_t> image(300);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 + 1);
    progress_log log;
    const dax_nor_progress progress{&log, progress_log::report, 0, nullptr};
    uint32_t error = 99;
    ASSERT_EQ(
        dax_smp_program(&card.ctx, image.data(), uint32_t(image.size()), &progress, &error, DAX_SMP_APP, DAX_SMP_BOOT),
        0);
    EXPECT_EQ(error, 0u);
    // Three 128-byte pages; the last goes out whole, filled with the erased state.
    std::vector<uint8_t> want = image;
    want.resize(384, 0xFF);
    EXPECT_EQ(smp_flash(0), want);
    EXPECT_TRUE(dax_smp_answers(&card.ctx, DAX_SMP_APP));
    ASSERT_FALSE(log.seen.empty());
    EXPECT_EQ(log.seen.front(), 0);
    EXPECT_TRUE(std::is_sorted(log.seen.begin(), log.seen.end()));
    EXPECT_LT(log.seen.back(), 100);

    // The restart sequence: through the boot loader without pages.
    EXPECT_EQ(dax_smp_program(&card.ctx, nullptr, 0, nullptr, &error, DAX_SMP_APP, DAX_SMP_BOOT), 0);
    EXPECT_TRUE(dax_smp_answers(&card.ctx, DAX_SMP_APP));
    // The base code through its own pair: the application's flash is left as it was.
    ASSERT_TRUE(dax_smp_answers(&card.ctx, DAX_SMP_BASE_APP));
    EXPECT_FALSE(dax_smp_answers(&card.ctx, DAX_SMP_BASE_BOOT));
    const std::vector<uint8_t> base(130, 0xB5);
    EXPECT_EQ(dax_smp_program(&card.ctx, base.data(), uint32_t(base.size()), nullptr, &error, DAX_SMP_BASE_APP,
                              DAX_SMP_BASE_BOOT),
              0);
    std::vector<uint8_t> want_base = base;
    want_base.resize(256, 0xFF);
    EXPECT_EQ(smp_flash(0, "smp_base.bin"), want_base);
    EXPECT_EQ(smp_flash(0), want);
    EXPECT_TRUE(dax_smp_answers(&card.ctx, DAX_SMP_BASE_APP));
}

// The application's boot loader and the base code's each refuse seven page
// writes once (fw-faults card).
TEST(SmpBootLoader, ABootLoaderThatRefusesPagesIsAStepErrorAndTheCardStaysUsable)
{
    fw_card card(1);
    const std::vector<uint8_t> image(200, 0x5A);
    const struct {
        uint8_t app, boot;
        const char* file;
    } pairs[] = {{DAX_SMP_APP, DAX_SMP_BOOT, "smp_app.bin"}, {DAX_SMP_BASE_APP, DAX_SMP_BASE_BOOT, "smp_base.bin"}};
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.file);
        uint32_t error = 0;
        // Seven refusals of the first page end the programming; the boot loader is still left.
        EXPECT_EQ(dax_smp_program(&card.ctx, image.data(), uint32_t(image.size()), nullptr, &error, p.app, p.boot), -1);
        EXPECT_EQ(error, uint32_t(DAX_SMP_ERROR_STEP));
        EXPECT_TRUE(dax_smp_answers(&card.ctx, p.app));
        EXPECT_FALSE(dax_smp_answers(&card.ctx, p.boot));
        EXPECT_EQ(dax_smp_read_version(&card.ctx), 0x010203u);
        EXPECT_EQ(dax_smp_program(&card.ctx, image.data(), uint32_t(image.size()), nullptr, &error, p.app, p.boot), 0);
        std::vector<uint8_t> want = image;
        want.resize(256, 0xFF);
        EXPECT_EQ(smp_flash(1, p.file), want);
    }
}

}  // namespace
