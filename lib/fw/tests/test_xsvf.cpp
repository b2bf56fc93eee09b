// The XSVF player against the simulated card's JTAG port: programming and
// verifying an FPGA image, the player's errors on malformed and hostile
// images, progress, and a TAP whose verification fails once.
#include "lib/fw/dax_prog.h"
#include "lib/fw/dax_xsvf.h"
#include "lib/fw/tests/support/fw_card.h"
#include "lib/fw/tests/support/xsvf_asm.h"

#include <gtest/gtest.h>

using namespace talvex::test;

namespace {

// Plays XSVF images built in memory into a simulated card and checks the returned code and the
// text printed on standard output. Each test makes its own card and plays several images into it,
// so what one play programs or breaks is what the next one meets. The environment is registered
// during static initialization because googletest must know it before the tests run; googletest
// then owns and deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new fw_environment);

// An all-ones and an all-zero word are among the patterns. The first test alters word 3, so at
// least four words are needed.
const std::vector<uint32_t> kImage = {0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0xFFFFFFFF, 0, 0xA5A5A5A5};

// The player gets a bare pointer and a length, so an empty image reaches it as length 0.
uint32_t play(fw_card& card, const std::vector<uint8_t>& image, const dax_nor_progress* progress = nullptr)
{
    return dax_xsvf_program(image.data(), &card.ctx, static_cast<uint32_t>(image.size()), progress);
}

TEST(XsvfPlayer, ProgramsTheFpgaAndVerifiesWhatTheCardHolds)
{
    fw_card card(0);
    ASSERT_EQ(play(card, fpga_program_image(kImage)), DAX_XSVF_OK);
    // The card keeps the image: a verify-only play agrees, one word off does not.
    EXPECT_EQ(play(card, fpga_verify_image(kImage)), DAX_XSVF_OK);
    auto other = kImage;
    // 0xFFFFFFFF becomes 0xFFFFFEFF: a single wrong bit must be enough to fail the verification.
    other[3] ^= 0x100;
    // googletest allows one stdout capture at a time, so a capture has to be ended before the next
    // begins, even where its text is ignored.
    testing::internal::CaptureStdout();
    EXPECT_EQ(play(card, fpga_verify_image(other)), DAX_XSVF_ERROR_TDOMISMATCH);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR:  TDO mismatch\n"), std::string::npos) << out;
    // Retried with a growing run-test time, then given up.
    testing::internal::CaptureStdout();
    EXPECT_EQ(play(card, fpga_verify_image(other, 3, 100)), DAX_XSVF_ERROR_MAXRETRIES);
    testing::internal::GetCapturedStdout();
    // Programming without the erase is a sequence the FPGA refuses: nothing verifies.
    xsvf_asm bad;
    // 3 << 6 | 0x3F is 0xFF, and 7 << 1 puts the word 7 one bit up in a 33-bit scan. The zero mask
    // compares no TDO bit, so this play ends without an error although the FPGA refused it.
    bad.sir(26, uint64_t(3) << 6 | 0x3F).sdrsize(33).tdomask(0).sdr(uint64_t(7) << 1).complete();
    EXPECT_EQ(play(card, bad.bytes()), DAX_XSVF_OK);
    testing::internal::CaptureStdout();
    EXPECT_NE(play(card, fpga_verify_image({7})), DAX_XSVF_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(play(card, fpga_verify_image(kImage)), DAX_XSVF_OK);
}

TEST(XsvfPlayer, MalformedAndHostileImagesEndWithTheirError)
{
    fw_card card(0);
    struct row {
        const char* what;
        std::vector<uint8_t> image;
        uint32_t code;
        const char* text;
    };
    // The rows share one card, so a row also shows that the player starts afresh after the
    // previous error. Sizes are big-endian: 0xDAC0 is 56000 bits and passes, 0xDAC1 is one more
    // and fails. In the long XSDR row, 0x1000 bits need 512 bytes and two are there.
    const std::vector<row> rows = {
        {"XCOMPLETE alone", {0}, DAX_XSVF_OK, nullptr},
        {"reserved 5",
         {5},
         DAX_XSVF_ERROR_ILLEGALCMD,
         "ERROR:  Unsupported XSVF command\nERROR at or near XSVF command #1."},
        {"reserved 6", {4, 0, 0, 0, 0, 6}, DAX_XSVF_ERROR_ILLEGALCMD, "command #2."},
        {"byte 24", {24}, DAX_XSVF_ERROR_ILLEGALCMD, "Unsupported"},
        {"XSDRSIZE 56001", {8, 0, 0, 0xDA, 0xC1, 0}, DAX_XSVF_ERROR_DATAOVERFLOW, "MAX_LEN"},
        {"XSDRSIZE 56000", {8, 0, 0, 0xDA, 0xC0, 0}, DAX_XSVF_OK, nullptr},
        {"XSDRSIZE 2^32-1", {8, 0xFF, 0xFF, 0xFF, 0xFF, 0}, DAX_XSVF_ERROR_DATAOVERFLOW, "MAX_LEN"},
        {"XSIR2 beyond MAX_LEN", {21, 0xFF, 0xFF}, DAX_XSVF_ERROR_DATAOVERFLOW, "MAX_LEN"},
        {"XENDDR 2", {20, 2, 0}, DAX_XSVF_ERROR_ILLEGALSTATE, "Illegal state"},
        {"XSTATE Exit2-DR from Run-Test/Idle", {18, 1, 18, 7, 0}, DAX_XSVF_ERROR_ILLEGALSTATE, "Illegal state"},
        {"XSTATE 16", {18, 16, 0}, DAX_XSVF_ERROR_ILLEGALSTATE, "Illegal state"},
        {"XWAIT to state 200", {23, 200, 1, 0, 0, 0, 1, 0}, DAX_XSVF_ERROR_ILLEGALSTATE, "Illegal state"},
        // Truncated or crafted: the image ends inside a command.
        {"empty image", {}, DAX_XSVF_ERROR_UNKNOWN, "ERROR:  Unknown"},
        {"no XCOMPLETE", {7, 0}, DAX_XSVF_ERROR_UNKNOWN, "command #2."},
        {"XSDRSIZE cut short", {8, 0, 0}, DAX_XSVF_ERROR_UNKNOWN, "Unknown"},
        {"XSDR longer than the image", {8, 0, 0, 0x10, 0, 3, 1, 2}, DAX_XSVF_ERROR_UNKNOWN, "Unknown"},
        {"XSIR bits beyond the image", {2, 255, 1, 2, 3}, DAX_XSVF_ERROR_UNKNOWN, "Unknown"},
        {"XCOMMENT without its end", {22, 'a', 'b', 'c'}, DAX_XSVF_ERROR_UNKNOWN, "Unknown"},
        {"XCOMMENT then XCOMPLETE", {22, 'h', 'i', 0, 0}, DAX_XSVF_OK, nullptr},
        {"XWAIT cut short", {23, 1, 1, 0}, DAX_XSVF_ERROR_UNKNOWN, "Unknown"},
        {"XSDRINC count beyond the image",
         {8, 0, 0, 0, 8, 10, 0xFF, 0x0F, 11, 0, 5},
         DAX_XSVF_ERROR_UNKNOWN,
         "Unknown"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        testing::internal::CaptureStdout();
        const uint32_t code = play(card, r.image);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, r.code);
        if (r.text) {
            EXPECT_NE(out.find(r.text), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "");
        }
    }
    EXPECT_STREQ(xsvf_error_text(99), "ERROR:  Unknown");
}

// The callback is static so that it fits a plain function pointer; the log itself arrives through
// the void context.
struct progress_log {
    std::vector<uint16_t> seen;
    static void report(void* c, uint16_t pct, void*) { static_cast<progress_log*>(c)->seen.push_back(pct); }
};

TEST(XsvfPlayer, ProgressRisesToTheEndAndALongFirstWaitCountsToThirty)
{
    fw_card card(0);
    progress_log log;
    const dax_nor_progress progress{&log, progress_log::report, 0, nullptr};
    xsvf_asm a;
    // 12,000,000 microseconds in 30 parts is 400 ms a part. The closing runtest(0) keeps the long
    // wait from applying to the scans that follow.
    a.runtest(12000000).sir(26, uint64_t(2) << 6 | 0x3F).runtest(0);  // a 12 s erase: split in 30 parts
    auto rest = fpga_program_image(kImage);
    a.raw(rest);
    ASSERT_EQ(play(card, a.bytes(), &progress), DAX_XSVF_OK);
    // This must be an ASSERT: the loop below indexes 30 entries. The 31st report has to come from
    // the programming after the wait.
    ASSERT_GE(log.seen.size(), 31u);
    for (uint16_t i = 0; i < 30; ++i) EXPECT_EQ(log.seen[i], i + 1);
    EXPECT_TRUE(std::is_sorted(log.seen.begin(), log.seen.end()));
    EXPECT_LE(log.seen.back(), 100);
}

TEST(XsvfPlayer, AVerificationTheTapFailsIsTheUpdatesErrorAndTheCardStaysUsable)
{
    // The argument makes one verification fail; the second play of the same image must then
    // succeed on the same card.
    fw_card card(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(play(card, fpga_program_image(kImage)), DAX_XSVF_ERROR_TDOMISMATCH);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(play(card, fpga_program_image(kImage)), DAX_XSVF_OK);
    EXPECT_EQ(play(card, fpga_verify_image(kImage)), DAX_XSVF_OK);
}

}  // namespace
