// NOR flash access against the simulated card's NOR window: identification
// and layout, program-and-verify with read-back, the regions writes may
// reach, a locked block, and a block that fails to erase.
#include "lib/fw/dax_nor_flash.h"
#include "lib/fw/dax_prog.h"
#include "lib/fw/tests/support/fw_card.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace talvex::test;

namespace {

// Drives the NOR routines through a simulated card and judges them by what the flash holds
// afterwards. The tests that reach the flash create an fw_card, turn the NOR window on, program or
// identify through its ctx, and end with dax_nor_idle. pattern supplies the data and read_back
// fetches it again by a separate read, so a write is not judged by its return code alone. Card 0
// serves the ordinary cases and card 1 the failing erase. GoogleTest owns the environment
// registered here and sets it up before the first test runs.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new fw_environment);

// The step of 7 is odd, so the bytes run through all 256 values before repeating: seed 9 gives 9,
// 16, 23 and so on. Data shifted by fewer than 256 bytes therefore cannot compare equal.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// The count must be even: the flash is read in 16-bit words, and an odd count would be halved
// downwards and miss the expected return value. Each word is unpacked low byte first, so 0x3831
// becomes 0x31, 0x38.
std::vector<uint8_t> read_back(fw_card& card, uint32_t address, uint32_t bytes)
{
    std::vector<uint16_t> words(bytes / 2);
    EXPECT_EQ(dax_nor_read(&card.ctx, address, bytes, words.data(), static_cast<uint32_t>(words.size())), int(bytes));
    std::vector<uint8_t> out;
    for (uint16_t w : words) out.push_back(uint8_t(w)), out.push_back(uint8_t(w >> 8));
    return out;
}

TEST(NorFlash, IdentifiesThePartAndItsLayout)
{
    fw_card card(0);
    dax_nor_window_on(&card.ctx);
    EXPECT_EQ(dax_nor_read_id(&card.ctx), 0x891C);
    // The caller owns the returned array and frees it with delete[]. Starts are byte addresses but
    // sizes count 16-bit words: four small blocks of 0x4000 words (0x8000 bytes) fill the first
    // 0x20000 bytes, which is where entry 4 starts. That is also why the end of entry 258 is its
    // start plus twice its size. A size of zero ends the list.
    dax_nor_layout_entry* t = dax_nor_layout(0x891C);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0].start, 0u);
    EXPECT_EQ(t[3].size, 0x4000u);
    EXPECT_EQ(t[4].start, 0x20000u);
    EXPECT_EQ(t[258].start + t[258].size * 2, uint32_t(DAX_NOR_BYTES));
    EXPECT_EQ(t[259].size, 0u);
    delete[] t;
    // This part has no small blocks at the bottom, so entry n starts at n x 0x20000.
    t = dax_nor_layout(0x8919);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[255].start, 255u * 0x20000);
    delete[] t;
    EXPECT_EQ(dax_nor_layout(0x1234), nullptr);
    // The version record the factory wrote reads through the same window.
    EXPECT_EQ(dax_nor_read_word(&card.ctx, DAX_NOR_VERSION_RECORD), 0xD00D);
    dax_nor_idle(&card.ctx);
}

TEST(NorFlash, RegionsAreWrittenReadBackAndTheRestStaysErased)
{
    fw_card card(0);
    dax_nor_window_on(&card.ctx);
    struct row {
        dax_nor_region region;
        uint32_t target;
        uint32_t length;
    };
    // A target of 0xFFFFFFFF leaves the address to the code, which must then use
    // DAX_NOR_FPGA_DEFAULT. The length of 301 is the odd case.
    for (const row& r :
         {row{DAX_NOR_REGION_FPGA, 0xFFFFFFFF, 301}, row{DAX_NOR_REGION_LEB_BACKUP, DAX_NOR_LEB_BACKUP, 128},
          row{DAX_NOR_REGION_OPTROM, DAX_NOR_OPTROM_DEFAULT, 96}}) {
        SCOPED_TRACE(r.target);
        const auto data = pattern(r.length, uint8_t(r.target >> 16));
        ASSERT_EQ(dax_nor_program_verify_region(&card.ctx, r.region, data.data(), r.length, r.target, nullptr), 0);
        const uint32_t at = r.target == 0xFFFFFFFF ? DAX_NOR_FPGA_DEFAULT : r.target;
        // Rounds up to whole words and adds two more words to look past the data: 301 bytes read
        // back as 306, of which the last five must be 0xFF.
        auto got = read_back(card, at, (r.length + 1) / 2 * 2 + 4);
        // An odd last byte is paired with the erased state; after the data the block is erased.
        std::vector<uint8_t> want = data;
        want.resize(got.size(), 0xFF);
        EXPECT_EQ(got, want);
        // The same data again is only compared.
        EXPECT_EQ(dax_nor_program_verify(&card.ctx, data.data(), r.length, r.target, nullptr), 0);
    }
    dax_nor_idle(&card.ctx);
}

// A whole block (the LEB backup's 128 KiB) reports its progress while it is
// programmed (below 50 %), not only once the block is written; it reads back
// whole, and a second write only compares.
// The block's words go to the card in register batches, a few hundred words
// a request.
TEST(NorFlash, AWholeBlockReportsProgressAsItIsWrittenAndVerified)
{
    fw_card card(0);
    dax_nor_window_on(&card.ctx);
    const auto data = pattern(DAX_NOR_LEB_BACKUP_BYTES, 0x31);
    std::vector<uint16_t> reports;
    // The callback finds the vector through its third argument, which is the structure's last
    // field; the first field stays null here.
    const dax_nor_progress progress{
        nullptr, [](void*, uint16_t p, void* a) { static_cast<std::vector<uint16_t>*>(a)->push_back(p); }, 200,
        &reports};
    // The counter runs on across the process, so only the difference belongs to this write. The
    // block holds 65536 words, so the limit of 12000 fails any path that sends a request per word.
    const uint64_t batches = dax_reg_batch::requests_sent();
    ASSERT_EQ(dax_nor_program_verify_region(&card.ctx, DAX_NOR_REGION_LEB_BACKUP, data.data(), uint32_t(data.size()),
                                            DAX_NOR_LEB_BACKUP, &progress),
              0);
    EXPECT_LT(dax_reg_batch::requests_sent() - batches, 12000u);
    // Equal neighbours pass: progress may repeat a value but must not go back.
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end())) << ::testing::PrintToString(reports);
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](uint16_t p) { return p > 0 && p < 50; }))
        << ::testing::PrintToString(reports);
    EXPECT_EQ(read_back(card, DAX_NOR_LEB_BACKUP, uint32_t(data.size())), data);
    EXPECT_EQ(dax_nor_program_verify_region(&card.ctx, DAX_NOR_REGION_LEB_BACKUP, data.data(), uint32_t(data.size()),
                                            DAX_NOR_LEB_BACKUP, nullptr),
              0);
    dax_nor_idle(&card.ctx);
}

TEST(NorFlash, WritesStayInsideTheirRegion)
{
    struct row {
        const char* what;
        dax_nor_region region;
        uint32_t address, length;
        int result;
    };
    // Ranges are checked by their end, which may touch the next region but not enter it: 0x1000000
    // + 0xDC0000 would stop at the version record, and one byte more is refused. In the wrapping
    // row, 0xFFFFC000 + 0x8000 is 0x4000 in 32 bits, which would pass for an address in the low
    // blocks if the sum were not guarded.
    const row rows[] = {
        {"FPGA image", DAX_NOR_REGION_FPGA, 0x800000, 0x75670C, 0},
        {"large FPGA image", DAX_NOR_REGION_FPGA, 0x1000000, 9232444, 0},
        {"FPGA image into the version record", DAX_NOR_REGION_FPGA, 0x1000000, 0xDC0001, -1},
        {"below the FPGA image", DAX_NOR_REGION_FPGA, 0x7FFFFE, 4, -1},
        {"empty", DAX_NOR_REGION_FPGA, 0x800000, 0, -1},
        {"LEB backup", DAX_NOR_REGION_LEB_BACKUP, 0x1DE0000, 0x20000, 0},
        {"LEB backup one byte over", DAX_NOR_REGION_LEB_BACKUP, 0x1DE0000, 0x20001, -1},
        {"version record", DAX_NOR_REGION_VERSION, 0x1DC0000, 168, 0},
        {"option ROM at its default", DAX_NOR_REGION_OPTROM, 0x1E00000, 0x200000, 0},
        {"option ROM past the part", DAX_NOR_REGION_OPTROM, 0x1E00000, 0x200001, -1},
        {"option ROM over the FPGA image", DAX_NOR_REGION_OPTROM, 0xA00000, 0x4000, -1},
        {"option ROM over the LEB backup", DAX_NOR_REGION_OPTROM, 0x1DFC000, 0x8000, -1},
        {"option ROM reaching the FPGA image from below", DAX_NOR_REGION_OPTROM, 0x7FC000, 0x8000, -1},
        {"option ROM in the low blocks", DAX_NOR_REGION_OPTROM, 0x20000, 0x4000, 0},
        {"address wrapping 32 bits", DAX_NOR_REGION_OPTROM, 0xFFFFC000, 0x8000, -1},
        {"unknown region", DAX_NOR_REGION_NONE, 0x800000, 2, -1},
    };
    for (const row& r : rows) EXPECT_EQ(dax_nor_region_check(r.region, r.address, r.length), r.result) << r.what;
    // The image's length picks its place, and 0x75670C is the first length that goes to the upper
    // address. The region check accepts that length at 0x800000 too, so the choice is made here
    // and not by the check.
    EXPECT_EQ(dax_nor_fpga_target(0x75670C), 0x1000000u);
    EXPECT_EQ(dax_nor_fpga_target(0x75670B), 0x800000u);
    EXPECT_EQ(dax_nor_fpga_target(9232444), 0x1000000u);

    // The programming path refuses them before touching the flash.
    fw_card card(0);
    const auto data = pattern(64, 1);
    // The table above allows an option ROM at 0x20000; without a region named, the same address is
    // refused.
    EXPECT_EQ(dax_nor_program_verify(&card.ctx, data.data(), 64, 0x20000, nullptr), -1);  // protected
    EXPECT_EQ(dax_nor_program_verify(&card.ctx, data.data(), 64, 0x1DDFFC0, nullptr), -1);  // over the backup
    EXPECT_EQ(dax_nor_program_verify(&card.ctx, data.data(), 64, 0x800002, nullptr), -1);  // not a block start
    // 0x900000 is a multiple of 0x20000, so alignment is not the reason here: the address lies in
    // the FPGA image's range, which an option ROM may not enter.
    EXPECT_EQ(dax_nor_program_verify_region(&card.ctx, DAX_NOR_REGION_OPTROM, data.data(), 64, 0x900000, nullptr), -1);
}

TEST(NorFlash, ALockedBlockIsUnlockedAndErasedAgain)
{
    fw_card card(0);
    dax_nor_window_on(&card.ctx);
    // A block start, as programming requires (0x41 x 0x20000). The address register takes words,
    // hence the halved value 0x410000.
    const uint32_t block = 0x820000;
    // Lock the block (0x60, 0x01) as a protected card would hold it.
    dax_prog_write(&card.ctx, DAX_PROG_NOR_ADDRESS, block / 2);
    dax_nor_bus_write(&card.ctx, 0x60);
    dax_nor_bus_write(&card.ctx, 0x01);
    // Returns the flash to reading its array, so that the lock sequence does not leave it in a
    // command mode.
    dax_nor_bus_write(&card.ctx, 0xFF);
    const auto data = pattern(200, 9);
    EXPECT_EQ(dax_nor_program_verify(&card.ctx, data.data(), 200, block, nullptr), 0);
    EXPECT_EQ(read_back(card, block, 200), data);
    dax_nor_idle(&card.ctx);
}

TEST(NorFlash, ABlockThatFailsToEraseFailsItsWriteAndTheCardStaysUsable)
{
    fw_card card(1);
    dax_nor_window_on(&card.ctx);
    const auto data = pattern(64, 3);
    // Capturing keeps the expected error out of the test output and lets its text be checked,
    // including the block address.
    testing::internal::CaptureStderr();
    EXPECT_EQ(dax_nor_program_verify(&card.ctx, data.data(), 64, 0x1000000, nullptr), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error: erase failed: block 01000000  status 0xa0"), std::string::npos) << err;
    // A different block on the same card: the failed erase must not leave the flash or its window
    // unable to take the next write.
    EXPECT_EQ(dax_nor_program_verify(&card.ctx, data.data(), 64, 0x800000, nullptr), 0);
    EXPECT_EQ(read_back(card, 0x800000, 64), data);
    dax_nor_idle(&card.ctx);
}

}  // namespace
