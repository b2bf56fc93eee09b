// Erase-block verification on a running channel of the simulated card: weak
// cells and unreadable chunks come from the card's fault plan, reads go
// through the whole channel, and the chips named must be the ones damaged.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "driver/channel/eb_verify.h"
#include "driver/channel/ecc_hw.h"
#include "driver/channel/geometry.h"
#include "driver/channel/hwcmd.h"
#include "driver/channel/readpath.h"
#include "driver/channel/sync_helpers.h"
#include "driver/channel/validate.h"
#include "driver/tests/rig/chan_fixture.h"
#include "driver/tests/rig/sim_chan.h"
#include "driver/platform/services/kvkl_mem.h"
#include "os/kernel/tests/support/temp_root.h"
#include "sim/nand/channel.h"

namespace {

using talvex::kern::testing::DebugCapture;
using talvex::sim::nand::ChunkErrors;
using talvex::sim::nand::NandChannel;

class EbVerify : public ::testing::Test {
protected:
    void SetUp() override
    {
        sc = sim_chan_create();
        ASSERT_EQ(sc->init_rc, 0);
        ASSERT_EQ(sc->start_rc, 0);
        dev = sc->dev;
        for (uint32_t t = 0; t < PELLIX_REQ_NTYPES; t++) test_validate_hook[t] = pellix_validate_rules[t];
        ASSERT_EQ(pellix_ecc_tables_init(dev), 0);
        sim_full_map_install(dev, map);
        nand = dynamic_cast<NandChannel*>(sc->card->module(0, "nand"));
        ASSERT_TRUE(nand);
        ASSERT_GE(dev->banks, 2u);
        ASSERT_EQ(dev->parity_pads, 1u);
        buffer = static_cast<uint8_t*>(kvkl_zalloc(pellix_page_payload_bytes(dev, LEB, 0), KVKL_TAG_KOBJ));
        dbg = std::make_unique<DebugCapture>(sc->root);
    }
    void TearDown() override
    {
        dbg.reset();
        kvkl_free(buffer);
        sim_chan_destroy(sc);
    }
    uint32_t row(uint16_t page) const
    {
        return ((dev->block_base + LEB) << dev->addr_page_bits) | (page >> dev->page_shift);
    }
    // `bits` flipped bits, one per byte, in the first bytes of a pad page.
    void weak_cells(uint16_t page, uint32_t pad, uint32_t bits)
    {
        for (uint32_t o = 0; o < bits; o++)
            nand->faults().pad_bits.push_back({page % dev->banks, row(page), pad, o, 1, -1});
    }
    // Bank pages of the block with a pattern.
    void program_pages(uint16_t pages, int fill = -1)
    {
        for (uint16_t p = 0; p < pages; p++) {
            uint64_t addr;
            uint32_t bytes;
            pellix_page_pos pos{LEB, p, 0};
            pellix_page_to_addr(dev, &pos, &addr, &bytes);
            for (uint32_t i = 0; i < bytes; i++)
                buffer[i] = fill >= 0 ? static_cast<uint8_t>(fill) : static_cast<uint8_t>(i * 13 + p);
            ASSERT_EQ(0, varkel_sync_page_program(dev, addr, buffer, bytes));
        }
    }
    uint32_t chip(uint32_t bank, uint32_t plane, uint32_t pad) const
    {
        return pellix_chip_number(dev, bank, plane, pad);
    }
    uint32_t parity_pad(uint32_t bank) const { return pellix_leb_record(dev, LEB)->parity_pad[bank]; }
    std::vector<uint32_t> named(const uint32_t* bitmap) const
    {
        std::vector<uint32_t> out;
        for (uint32_t c = 0; c < PELLIX_CHIPS; c++)
            if (pellix_chip_test(bitmap, c)) out.push_back(c);
        return out;
    }

    static constexpr uint16_t LEB = 6;
    sim_chan* sc = nullptr;
    nand_dev* dev = nullptr;
    sim_full_map map;
    NandChannel* nand = nullptr;
    uint8_t* buffer = nullptr;
    std::unique_ptr<DebugCapture> dbg;
    uint32_t candidates[PELLIX_CHIP_WORDS] = {};
    uint32_t failures[PELLIX_CHIP_WORDS] = {};
    uint32_t counts[PELLIX_CHIPS] = {};
};

TEST_F(EbVerify, ABankWhoseFirstPageCannotBeReadMakesEveryChipOfItACandidate)
{
    pellix_verify_banks_readable(dev, LEB, buffer, candidates);
    EXPECT_TRUE(named(candidates).empty()) << "an erased block reads";
    // Page 1 (bank 1) holds data whose first chunk reads with far more flipped
    // bits than the code corrects.
    program_pages(2);
    ChunkErrors ce{1, row(1), 0, {}, -1, 0};
    for (uint32_t i = 0; i < 200; i++) ce.bits.push_back(i * 9);
    nand->faults().chunk_errors.push_back(ce);
    pellix_verify_banks_readable(dev, LEB, buffer, candidates);
    std::vector<uint32_t> want;
    for (uint32_t c = dev->total_pads * dev->planes; c < 2 * dev->total_pads * dev->planes; c++) want.push_back(c);
    EXPECT_EQ(want, named(candidates));
    nand->faults().chunk_errors.clear();
}

// The erased check reads the banks holding candidates and names the chips
// whose cells do not read back as 0xFF: a few weak bits through the ECC's own
// count (a clean read whose largest event passed the expected bits), many
// through the software comparison of an uncorrectable read. (A never
// programmed chunk reads as 0xFF without a check, so the pages here hold a
// program of 0xFF bytes.)
TEST_F(EbVerify, TheErasedCheckNamesTheChipWithWeakCells)
{
    struct Case {
        const char* what;
        uint32_t bits;
    } cases[] = {
        {"none", 0},
        {"corrected, above the expected bits", dev->ecc_expected_bits + 1},
        {"uncorrectable", dev->ecc_correctable + 8},
    };
    pellix_chip_set(candidates, chip(1, 0, 3));
    EXPECT_EQ(0, pellix_verify_erased_flagged(dev, buffer, LEB, candidates, counts, failures)) << "erased";
    program_pages(2 * dev->banks, 0xFF);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(failures, 0, sizeof failures);
        std::memset(counts, 0, sizeof counts);
        weak_cells(1 + dev->banks, 3, c.bits);  // bank 1's second page
        EXPECT_EQ(c.bits ? -11 : 0, pellix_verify_erased_flagged(dev, buffer, LEB, candidates, counts, failures));
        EXPECT_EQ(c.bits ? std::vector<uint32_t>{chip(1, 0, 3)} : std::vector<uint32_t>{}, named(failures));
        if (c.bits && c.bits <= dev->ecc_correctable) {
            EXPECT_EQ(c.bits, counts[chip(1, 0, 3)]);
        }
        nand->faults().pad_bits.clear();
    }
    // Candidates on bank 0 only: bank 1's weak cells are not read.
    std::memset(candidates, 0, sizeof candidates);
    std::memset(failures, 0, sizeof failures);
    pellix_chip_set(candidates, chip(0, 0, 3));
    weak_cells(1, 3, dev->ecc_correctable + 8);
    EXPECT_EQ(0, pellix_verify_erased_flagged(dev, buffer, LEB, candidates, counts, failures));
    nand->faults().pad_bits.clear();
}

// A pad that failed its erase keeps its old cells: the page reads as the
// broken codewords it holds (never as silent data), and the erased check
// names that pad through the software comparison.
TEST_F(EbVerify, TheErasedCheckNamesThePadThatFailedItsErase)
{
    program_pages(2 * dev->banks);
    nand->faults().erase_fail[{1, 3}] = {0xE1, 1};
    uint8_t status[PELLIX_PAD_MASK_BYTES] = {};
    EXPECT_EQ(-5, varkel_sync_erase(dev, LEB, status, 0));
    nand->faults().erase_fail.clear();
    pellix_page_pos pos{LEB, 1, 0};
    uint64_t addr;
    uint32_t bytes;
    pellix_page_to_addr(dev, &pos, &addr, &bytes);
    EXPECT_EQ(PELLIX_EUECC, varkel_sync_read(dev, addr, buffer, bytes, PELLIX_RF_NO_RETRY | PELLIX_RF_QUIET_READ_FAIL));

    pellix_chip_set(candidates, chip(1, 0, 3));
    EXPECT_EQ(-11, pellix_verify_erased_flagged(dev, buffer, LEB, candidates, counts, failures));
    ASSERT_FALSE(named(failures).empty());
    for (uint32_t c : named(failures)) {
        EXPECT_EQ(c / (dev->total_pads * dev->planes), 1u) << c;
        EXPECT_EQ(c % dev->total_pads, 3u) << c;
    }
    // A whole erase afterwards leaves an erased block.
    ASSERT_EQ(0, varkel_sync_erase(dev, LEB, nullptr, 0));
    std::memset(failures, 0, sizeof failures);
    EXPECT_EQ(0, pellix_verify_erased_flagged(dev, buffer, LEB, candidates, counts, failures));
}

// The write check programs a page of zeros on the banks with candidates and
// names the chip that does not hold them: a few weak bits through the ECC's
// own count (a clean read whose largest event passed the expected bits), many
// through the software comparison of an uncorrectable read.
TEST_F(EbVerify, TheWriteCheckNamesTheChipThatDoesNotHoldZeros)
{
    struct Case {
        const char* what;
        uint32_t bits;
    } cases[] = {
        {"none", 0},
        {"corrected, above the expected bits", dev->ecc_expected_bits + 1},
        {"uncorrectable", dev->ecc_correctable + 8},
    };
    const uint16_t tag_before = pellix_leb_record(dev, LEB)->tag;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, varkel_sync_erase(dev, LEB, nullptr, 0));
        std::memset(candidates, 0, sizeof candidates);
        std::memset(failures, 0, sizeof failures);
        std::memset(counts, 0, sizeof counts);
        pellix_chip_set(candidates, chip(1, 0, 4));
        weak_cells(1, 4, c.bits);
        EXPECT_EQ(c.bits ? -11 : 0, pellix_verify_write_flagged(dev, buffer, LEB, candidates, counts, failures));
        EXPECT_EQ(c.bits ? std::vector<uint32_t>{chip(1, 0, 4)} : std::vector<uint32_t>{}, named(failures));
        if (c.bits && c.bits <= dev->ecc_correctable) {
            EXPECT_EQ(c.bits, counts[chip(1, 0, 4)]);
        }
        EXPECT_EQ(tag_before, pellix_leb_record(dev, LEB)->tag) << "the block gets its default layout back";
        nand->faults().pad_bits.clear();
    }
}

// The parity pad holds no data of its own: only a second pass, with the first
// data pad substituted, reads its cells. That pass runs when a candidate sits
// on the parity pad.
TEST_F(EbVerify, ASuspectParityPadIsReadThroughASecondSubstitutedPass)
{
    const uint32_t q = parity_pad(1);
    for (bool parity_candidate : {false, true}) {
        SCOPED_TRACE(parity_candidate ? "candidate on the parity pad" : "candidate on a data pad");
        ASSERT_EQ(0, varkel_sync_erase(dev, LEB, nullptr, 0));
        std::memset(candidates, 0, sizeof candidates);
        std::memset(failures, 0, sizeof failures);
        pellix_chip_set(candidates, parity_candidate ? chip(1, 0, q) : chip(1, 0, q == 0 ? 1 : 0));
        weak_cells(1, q, dev->ecc_correctable + 8);
        EXPECT_EQ(parity_candidate ? -11 : 0,
                  pellix_verify_write_flagged(dev, buffer, LEB, candidates, counts, failures));
        EXPECT_EQ(parity_candidate ? std::vector<uint32_t>{chip(1, 0, q)} : std::vector<uint32_t>{}, named(failures));
        nand->faults().pad_bits.clear();
    }
}

// The read requests a clean verification issues, by its candidates: only
// the pages of the banks that hold candidates are read; the erased check
// reads the first ECC chunk of each page on its own and the rest in a second
// read, the writing check the whole page at once; a candidate on the parity
// pad adds a second, substituted pass of each read, and only that does.
TEST_F(EbVerify, EachCheckReadsOnlyTheCandidatesBanksInItsOwnSteps)
{
    const uint32_t q = parity_pad(1);
    auto data_pad = [&](uint32_t pad) { pellix_chip_set(candidates, chip(1, 0, pad == q ? (q == 0 ? 1 : 0) : pad)); };
    struct Case {
        const char* what;
        bool writing;
        std::function<void()> choose;
        uint32_t passes;  // reads of each range
        uint32_t ranges;  // ranges of each page
    } const cases[] = {
        {"erased check, one data pad", false, [&] { data_pad(4); }, 1, 2},
        {"erased check, every pad but the parity pad", false,
         [&] {
             for (uint32_t p = 0; p < dev->total_pads; p++)
                 if (p != q) pellix_chip_set(candidates, chip(1, 0, p));
         },
         1, 2},
        {"erased check, the parity pad", false, [&] { pellix_chip_set(candidates, chip(1, 0, q)); }, 2, 2},
        {"erased check, every pad", false,
         [&] {
             for (uint32_t p = 0; p < dev->total_pads; p++) pellix_chip_set(candidates, chip(1, 0, p));
         },
         2, 2},
        {"writing check, one data pad", true, [&] { data_pad(4); }, 1, 1},
        {"writing check, the parity pad", true, [&] { pellix_chip_set(candidates, chip(1, 0, q)); }, 2, 1},
    };
    uint32_t pages = 0;
    uint64_t payload = 0;
    for (uint32_t p = 1; p < pellix_leb_usable_pages(dev, LEB); p += dev->banks) {
        pages++;
        payload += pellix_page_payload_bytes(dev, LEB, p);
    }
    ASSERT_GT(pages, 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, varkel_sync_erase(dev, LEB, nullptr, 0));
        std::memset(candidates, 0, sizeof candidates);
        std::memset(failures, 0, sizeof failures);
        c.choose();
        const uint64_t reads = dev->single_bank_reads + dev->multi_bank_reads;
        const uint64_t bytes = dev->read_bytes_issued;
        EXPECT_EQ(0, c.writing ? pellix_verify_write_flagged(dev, buffer, LEB, candidates, counts, failures)
                               : pellix_verify_erased_flagged(dev, buffer, LEB, candidates, counts, failures));
        EXPECT_TRUE(named(failures).empty());
        EXPECT_EQ(uint64_t(pages) * c.ranges * c.passes, dev->single_bank_reads + dev->multi_bank_reads - reads);
        EXPECT_EQ(payload * c.passes, dev->read_bytes_issued - bytes);
    }
}

// The software comparison over one chunk of a bank page: errors placed on
// chosen pads of an expected-zero buffer.
TEST_F(EbVerify, TheComparisonNamesPadsOnlyBeyondTheExpectedBitsAndSkipsChipsAlreadyNamed)
{
    const pellix_page_pos pos{LEB, 1, 0};
    const uint32_t len = dev->ecc_chunk_size;
    auto bytes_of_pad = [&](uint32_t pad) {
        std::vector<uint32_t> out;
        pellix_page_pos raw = pos;
        for (uint32_t i = 0; i < len; i++)
            if (pellix_page_byte_to_pad(dev, &raw, i, PELLIX_PAD_NONE, nullptr) % dev->total_pads == pad)
                out.push_back(i);
        return out;
    };
    auto flip = [&](std::vector<uint8_t>& buf, uint32_t pad, uint32_t bits) {
        std::vector<uint32_t> at = bytes_of_pad(pad);
        ASSERT_GE(at.size(), bits);
        for (uint32_t k = 0; k < bits; k++) buf[at[k]] ^= 1;
    };
    const uint32_t e = dev->ecc_expected_bits;
    {
        std::vector<uint8_t> buf(len, 0);
        flip(buf, 2, e);
        EXPECT_FALSE(pellix_verify_compare_page(dev, buf.data(), &pos, len, PELLIX_PAD_NONE, 0, counts, failures))
            << "exactly the expected bits name nothing";
        EXPECT_EQ(e, counts[chip(1, 0, 2)]);
    }
    {
        std::vector<uint8_t> buf(len, 0);
        flip(buf, 2, e);
        flip(buf, 5, 2);
        EXPECT_TRUE(pellix_verify_compare_page(dev, buf.data(), &pos, len, PELLIX_PAD_NONE, 0, counts, failures));
        EXPECT_EQ(std::vector<uint32_t>{chip(1, 0, 2)}, named(failures)) << "the pad with most errors goes first";
        // Named chips no longer count: what is left is within the expected bits.
        EXPECT_FALSE(pellix_verify_compare_page(dev, buf.data(), &pos, len, PELLIX_PAD_NONE, 0, counts, failures));
    }
}

TEST(EbVerifyTag, TheTagGeneratorIsAShiftRegisterOfItsSeed)
{
    EXPECT_EQ(0u, pellix_verify_tag(0)) << "an all-zero state stays zero";
    EXPECT_NE(pellix_verify_tag(1), pellix_verify_tag(2));
    // The first output bit is the seed's low bit.
    for (uint64_t seed : {1ull, 2ull, 3ull, 0x8000ull, 12345ull}) EXPECT_EQ(seed & 1, pellix_verify_tag(seed) & 1u);
}

}  // namespace
