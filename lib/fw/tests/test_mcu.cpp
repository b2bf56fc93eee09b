// Microcontroller programming against the simulated card: the controller's
// part over the PDI port (several sections written and read back), the
// adapter's through PMP requests to the controller node, refused images, an
// NVM that stays busy, adapter pieces lost on the way, and the cross-process lock.
#include "lib/fw/dax_mcu.h"
#include "lib/fw/dax_pmp.h"
#include "lib/fw/tests/support/fw_card.h"
#include "lib/fw/tests/support/mcu_image.h"
#include "os/win32/win32.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

using namespace talvex::test;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new fw_environment);

const std::vector<uint8_t> kFuses = {0xFF, 0x00, 0xBE, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF};

std::vector<uint8_t> adapter_memory(int card)
{
    std::ifstream in(g_fw_host.root() + "/cards/card" + std::to_string(card) + "/adapter_mcu.bin", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> read_back(fw_card& card, uint32_t address, uint32_t n)
{
    std::vector<uint8_t> out(n);
    EXPECT_EQ(dax_pdi_enter(&card.ctx), 0);
    out.resize(dax_pdi_read_nvm(&card.ctx, address, out.data(), n));
    dax_pdi_leave(&card.ctx);
    return out;
}

TEST(Microcontroller, TheControllerIsProgrammedSectionBySectionAndReadsBack)
{
    ASSERT_EQ(dax_pdi_lock_create(), 0);
    fw_card card(0);
    const auto app = bytes_from(1100, 1), boot = bytes_from(300, 2), usig = bytes_from(40, 3);
    // The fuse section comes last in the image; it is programmed first.
    const auto img = mcu_image({{1, app}, {2, boot}, {3, usig}, {9, {1, 2, 3}}, {4, kFuses}});
    uint32_t error = 99;
    dax_pmp_time interval{0, 0};
    std::vector<uint16_t> seen;
    dax_nor_progress progress{
        &seen, [](void* c, uint16_t p, void*) { static_cast<std::vector<uint16_t>*>(c)->push_back(p); }, 0, nullptr};
    ASSERT_EQ(dax_smp_program_controller(&card.ctx, img.data(), uint32_t(img.size()), &progress, &error, &interval), 0);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(read_back(card, DAX_MCU_APP, 1100), app);
    EXPECT_EQ(read_back(card, DAX_MCU_BOOT, 300), boot);
    EXPECT_EQ(read_back(card, DAX_MCU_USIG, 40), usig);
    EXPECT_EQ(read_back(card, DAX_MCU_FUSES, 8), kFuses);
    // Past the section the page keeps the erased state.
    EXPECT_EQ(read_back(card, DAX_MCU_APP + 1100, 4), std::vector<uint8_t>(4, 0xFF));
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_LE(seen.back(), 100);
}

TEST(Microcontroller, ImagesThatCannotBeProgrammedAreRefused)
{
    ASSERT_EQ(dax_pdi_lock_create(), 0);
    fw_card card(0);
    const auto before = read_back(card, DAX_MCU_APP, 64);
    const auto good_app = bytes_from(512, 7);
    auto with_section = [&](uint32_t type, uint32_t offset, uint32_t length) {
        auto img = mcu_image({{4, kFuses}, {1, good_app}});
        for (int i = 0; i < 4; ++i) {
            img[24 + i] = uint8_t(type >> (8 * i));
            img[28 + i] = uint8_t(offset >> (8 * i));
            img[32 + i] = uint8_t(length >> (8 * i));
        }
        return img;
    };
    auto locking = kFuses;
    locking[DAX_MCU_LOCK_FUSE] = 0xFC;  // lock bits that would shut the next update out
    struct row {
        const char* what;
        std::vector<uint8_t> image;
    };
    auto refuse = [&](const row& r) {
        SCOPED_TRACE(r.what);
        uint32_t error = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(
            dax_smp_program_controller(&card.ctx, r.image.data(), uint32_t(r.image.size()), nullptr, &error, nullptr),
            -1);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, uint32_t(DAX_MCU_ERROR));
    };
    // Refused before anything is written (the fuse section, programmed first, included).
    for (const row& r : std::vector<row>{
             {"shorter than the header", std::vector<uint8_t>(131, 0)},
             {"format 2", mcu_image({{4, kFuses}}, 2)},
             {"ten sections", mcu_image(std::vector<mcu_section>(10, mcu_section{4, kFuses}))},
             {"no fuse section", mcu_image({{1, good_app}})},
             {"fuses that lock the part", mcu_image({{4, locking}, {1, good_app}})},
             {"more fuse bytes than fuses", mcu_image({{4, std::vector<uint8_t>(9, 0xFF)}, {1, good_app}})},
         })
        refuse(r);
    EXPECT_EQ(read_back(card, DAX_MCU_APP, 64), before);
    // A bad section stops the programming there: it is not written.
    for (const row& r : std::vector<row>{
             {"section past the image", with_section(1, 200, 0x1000)},
             {"offset + length wrapping 32 bits", with_section(1, 0xFFFFFF00, 0x200)},
             {"section larger than the boot section", mcu_image({{4, kFuses}, {2, std::vector<uint8_t>(0x2001, 1)}})},
         })
        refuse(r);
    EXPECT_EQ(read_back(card, DAX_MCU_BOOT, 64), std::vector<uint8_t>(64, 0xFF));
}

TEST(Microcontroller, AnNvmThatStaysBusyIsTheUpdatesErrorAndTheCardStaysUsable)
{
    ASSERT_EQ(dax_pdi_lock_create(), 0);
    fw_card card(1);
    const auto app = bytes_from(600, 9);
    const auto img = mcu_image({{4, kFuses}, {1, app}});
    uint32_t error = 0;
    EXPECT_EQ(dax_smp_program_controller(&card.ctx, img.data(), uint32_t(img.size()), nullptr, &error, nullptr), -1);
    EXPECT_EQ(error, uint32_t(DAX_MCU_ERROR));
    EXPECT_EQ(dax_smp_program_controller(&card.ctx, img.data(), uint32_t(img.size()), nullptr, &error, nullptr), 0);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(read_back(card, DAX_MCU_APP, 600), app);
}

TEST(Microcontroller, TheAdapterIsProgrammedThroughTheControllerNode)
{
    ASSERT_EQ(dax_pdi_lock_create(), 0);
    fw_card card(0);
    const auto app = bytes_from(150, 4), usig = bytes_from(20, 5);
    const auto img = mcu_image({{1, app}, {3, usig}, {4, kFuses}});
    uint32_t error = 99;
    ASSERT_EQ(dax_smp_program_adapter(&card.ctx, img.data(), uint32_t(img.size()), nullptr, &error, nullptr), 0);
    EXPECT_EQ(error, 0u);
    const std::vector<uint8_t> mem = adapter_memory(0);
    ASSERT_EQ(mem.size(), 0x20000u + 0x2000 + 0x200 + 8);
    // Whole 64-byte pieces: the last one filled with the erased state.
    std::vector<uint8_t> want_app = app;
    want_app.resize(256, 0xFF);
    EXPECT_EQ(std::vector<uint8_t>(mem.begin(), mem.begin() + 256), want_app);
    EXPECT_EQ(std::vector<uint8_t>(mem.begin() + 0x22000, mem.begin() + 0x22000 + 20), usig);
    EXPECT_EQ(std::vector<uint8_t>(mem.end() - 8, mem.end()), kFuses);
}

// The fw-faults card loses twelve pieces on their way to the adapter: every
// attempt at one piece, so the programming fails there; the adapter is still
// reached and the next run writes the whole image.
TEST(Microcontroller, AnAdapterPieceLostOnEveryAttemptFailsTheRunAndTheNextRunWritesIt)
{
    ASSERT_EQ(dax_pdi_lock_create(), 0);
    fw_card card(1);
    const auto app = bytes_from(300, 6);
    const auto img = mcu_image({{4, kFuses}, {1, app}});
    uint32_t error = 0;
    EXPECT_EQ(dax_smp_program_adapter(&card.ctx, img.data(), uint32_t(img.size()), nullptr, &error, nullptr), -1);
    EXPECT_EQ(error, uint32_t(DAX_MCU_ERROR));
    // Erased before the pieces: the first piece never arrived.
    const std::vector<uint8_t> failed = adapter_memory(1);
    ASSERT_GE(failed.size(), 64u);
    EXPECT_EQ(std::vector<uint8_t>(failed.begin(), failed.begin() + 64), std::vector<uint8_t>(64, 0xFF));
    ASSERT_EQ(dax_smp_program_adapter(&card.ctx, img.data(), uint32_t(img.size()), nullptr, &error, nullptr), 0);
    EXPECT_EQ(error, 0u);
    const std::vector<uint8_t> mem = adapter_memory(1);
    ASSERT_GE(mem.size(), app.size());
    EXPECT_EQ(std::vector<uint8_t>(mem.begin(), mem.begin() + long(app.size())), app);
}

TEST(Microcontroller, TheProgrammingLockIsReleasedWhenItsHolderDies)
{
    ASSERT_EQ(dax_pdi_lock_create(), 0);
    const pid_t child = fork();
    if (child == 0) {
        HANDLE h = CreateSemaphoreA(nullptr, 1, 0x7FFFFFFF, "ctrl_adapt_pdi_lock");
        _exit(h && WaitForSingleObject(h, 0) == WAIT_OBJECT_0 ? 0 : 1);  // dies holding it
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    HANDLE h = CreateSemaphoreA(nullptr, 1, 0x7FFFFFFF, "ctrl_adapt_pdi_lock");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    ReleaseSemaphore(h, 1, nullptr);
    CloseHandle(h);
}

}  // namespace
