// The driver's bank sequences against the card's NAND side: the ring words
// that the driver's own program, erase and read functions build are replayed
// into the simulated channel, for one plane and for each two-plane mode. Each
// page must land on the block and page the driver means (checked in the
// card's array) and read back from there through every read sequence: new
// page, a range across the planes, a range in plane 1 alone and same-page
// continuations; an erase of one LEB leaves the others intact. The block
// range is placed so that the LEBs' blocks lie on both sides of the top row
// bit of the part.
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/tests/rig/chan_fixture.h"
#include "driver/tests/rig/nand_side.h"
#include "sim/datapath.h"
#include "sim/nand/channel.h"
#include "sim/nand/config.h"

namespace {

using namespace talvex::sim;
using talvex::sim::nand::NandChannel;
using talvex::sim::nand::NandConfig;

struct geometry_case {
    const char* name;
    const char* part;  // NAND part on every pad of the card
    uint32_t planes;
    uint32_t mode;  // read-command, programming and erase mode (0 = one plane)
    uint32_t block_base;  // puts the LEBs' blocks on both sides of the top row bit
};

void PrintTo(const geometry_case& c, std::ostream* os) { *os << c.name; }

// The small card: 2 banks of 8 pads (7 data + parity), ECC chunks of 1024
// payload / 1096 raw bytes. The parts have 4096 blocks, so the top row bit
// is block 2048.
const geometry_case geometry_cases[] = {
    {"one_plane", "2C 68 00 27 A9", 1, 0, 2044},         {"one_plane_of_a_mode_2_part", "EC D7 55 B6 78", 1, 0, 2044},
    {"two_planes_mode_1", "2C 68 00 27 A9", 2, 1, 1020}, {"two_planes_mode_2", "EC D7 55 B6 78", 2, 2, 1020},
    {"two_planes_mode_3", "98 D7 D1 22 7A", 2, 3, 1020},
};

constexpr uint32_t k_top_row_block = 2048;
const uint16_t k_lebs[] = {2, 3, 9};

class RowAddressCrossCheck : public ::testing::TestWithParam<geometry_case> {
protected:
    void SetUp() override
    {
        const geometry_case& c = GetParam();
        char tmpl[] = "/tmp/rowaddr.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ImageSection sec;
        ASSERT_TRUE(nand::nand_profile_defaults("small", sec));
        sec["part"] = c.part;
        std::string error;
        ASSERT_TRUE(nand::config_from_section(sec, card_cfg_, error)) << error;
        if (c.planes == 2) {
            ASSERT_EQ(card_cfg_.part->two_plane_mode, c.mode);  // the card decodes by the part's mode
        }
        card_ = std::make_unique<nand_side_pipeline>(dir_, sec);
        nand_ = NandChannel::attach(*card_, error);
        ASSERT_TRUE(nand_) << error;
        // Set-up values the data path depends on: hardware correction on, bank tags cleared.
        card_->write(1056, 1, WriteOrigin::mmio);
        card_->write(1280, 0xe0000008u, WriteOrigin::mmio);
        card_->write(512, 0, WriteOrigin::mmio);

        geom_cfg g;
        g.banks = card_cfg_.banks;
        g.planes = c.planes;
        g.total_pads = card_cfg_.total_pads;
        g.pad_page_bytes = card_cfg_.pad_page_bytes();
        g.chunk = card_cfg_.chunk_bytes();
        g.chunk_raw = card_cfg_.raw_chunk_bytes();
        g.pages_per_block = card_cfg_.part->pages_per_block;
        tc_ = chan_create(g);
        dev_ = tc_->dev;
        dev_->addr_page_bits = card_cfg_.page_bits();
        dev_->addr_plane_bits = 12;
        dev_->block_base = c.block_base;
        dev_->two_plane_mode = c.mode;
        dev_->read_cmd_mode = c.mode;
        dev_->prog_mode = c.mode;
        ASSERT_EQ(dev_->data_pads, card_cfg_.data_pads);
    }

    void TearDown() override
    {
        if (tc_) {
            EXPECT_EQ(dev_->failures, 0u);
            chan_destroy(tc_);
        }
        nand_.reset();
        card_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Replays the words the driver appended since the last replay.
    void replay()
    {
        for (const ring_word& w : chan_take_ring(tc_)) card_->write(w.reg, w.value, WriteOrigin::ring);
    }

    pellix_request* fresh_request()
    {
        req_ = pellix_request{};
        pellix_request_reset(&req_);
        req_.channel = dev_;
        return &req_;
    }

    std::vector<uint8_t> page_data(uint16_t leb, uint16_t page) const
    {
        return test_pattern(pellix_page_payload_bytes(dev_, leb, page), uint32_t(leb) << 16 | page);
    }

    // One bank page: program word and rows, the raw packetizer command, the
    // page's payload from the write stream, then flush-pages.
    void program(uint16_t leb, uint16_t page)
    {
        pellix_flush_record fr{};
        pellix_page_pos pos{leb, page, 0};
        pellix_bank_program(dev_, &fr, &pos);
        auto data = page_data(leb, page);
        pellix_do_issue_packetizer_command(dev_, PELLIX_PKT_KIND_RAW, uint32_t(data.size()), 0, 0, 0, false);
        replay();
        card_->sink->push(data.data(), data.size());
        pellix_hwcmd_push(dev_, PELLIX_REG_FLUSH_PAGES, 0x37);
        replay();
    }

    void erase(uint16_t leb)
    {
        pellix_bank_erase(dev_, fresh_request(), leb);
        replay();
    }

    // Reads raw bytes [off, off + n) of a bank page (whole chunks) and returns
    // the payload the card delivers for them.
    std::vector<uint8_t> read(uint16_t leb, uint16_t page, uint32_t off, uint32_t n, bool continue_page = false)
    {
        dev_->cache_pages = continue_page;
        pellix_page_pos pos{leb, page, off};
        pellix_bank_read(dev_, fresh_request(), &pos, n);
        uint32_t payload = n / dev_->ecc_chunk_size_raw * dev_->ecc_chunk_size;
        pellix_issue_depacketizer_command_no_req(dev_, nullptr, PELLIX_DEPKT_KIND_DELIVER, 0, payload, 0);
        card_->delivered.clear();
        replay();
        card_->read_data_ready();
        dev_->cache_pages = 0;
        return card_->delivered;
    }

    // The payload bytes of raw chunks [first, first + count) of a page's data.
    std::vector<uint8_t> chunks_of(const std::vector<uint8_t>& data, uint32_t first, uint32_t count) const
    {
        uint32_t c = dev_->ecc_chunk_size;
        return {data.begin() + first * c, data.begin() + (first + count) * c};
    }

    uint32_t page_chunks(uint16_t leb, uint16_t page) const
    {
        return pellix_page_payload_bytes(dev_, leb, page) / dev_->ecc_chunk_size;
    }

    // Where the driver means an LEB page to be: bank, block of each plane, block page.
    uint32_t bank_of(uint16_t page) const { return page % dev_->banks; }
    uint32_t block_of(uint16_t leb, uint32_t plane) const { return (dev_->block_base + leb) * dev_->planes + plane; }
    uint32_t block_page_of(uint16_t page) const { return page >> dev_->page_shift; }

    std::string dir_;
    NandConfig card_cfg_;
    std::unique_ptr<nand_side_pipeline> card_;
    std::unique_ptr<NandChannel> nand_;
    test_chan* tc_ = nullptr;
    nand_dev* dev_ = nullptr;
    pellix_request req_{};
};

TEST_P(RowAddressCrossCheck, PagesLandWhereTheDriverMeansAndReadBackThroughEverySequence)
{
    const uint32_t ppb = card_cfg_.part->pages_per_block;
    const uint16_t pages[] = {0, 1, 6, uint16_t(2 * ppb - 1)};  // both banks, first and last block pages
    // The LEBs' blocks lie on both sides of the top row bit.
    EXPECT_LT(block_of(k_lebs[0], 0), k_top_row_block);
    EXPECT_GE(block_of(k_lebs[2], 0), k_top_row_block);

    for (uint16_t leb : k_lebs)
        for (uint16_t page : pages) program(leb, page);
    ASSERT_TRUE(card_->faults.empty()) << card_->faults[0];

    // Every pad page went to the intended bank, block of each plane and page.
    nand::NandArray& arr = nand_->array();
    for (uint16_t leb : k_lebs)
        for (uint16_t page : pages)
            for (uint32_t plane = 0; plane < dev_->planes; plane++)
                for (uint32_t pad = 0; pad < dev_->total_pads; pad++)
                    EXPECT_TRUE(arr.programmed(bank_of(page), block_of(leb, plane), block_page_of(page), pad))
                        << "LEB " << leb << " page " << page << " plane " << plane << " pad " << pad;
    EXPECT_FALSE(arr.programmed(0, 0, 0, 0)) << "nothing may land on block 0";

    for (uint16_t leb : k_lebs)
        for (uint16_t page : pages) {
            SCOPED_TRACE(::testing::Message() << "LEB " << leb << " page " << page);
            auto data = page_data(leb, page);
            uint32_t chunks = page_chunks(leb, page), rc = dev_->ecc_chunk_size_raw;
            // New page, the whole page (both planes).
            EXPECT_EQ(read(leb, page, 0, chunks * rc), data);
            // New page, three chunks around the middle: across the planes.
            uint32_t mid = chunks / 2 - 1;
            EXPECT_EQ(read(leb, page, mid * rc, 3 * rc), chunks_of(data, mid, 3));
            // New page, the last two chunks: plane 1 alone with two planes.
            EXPECT_EQ(read(leb, page, (chunks - 2) * rc, 2 * rc), chunks_of(data, chunks - 2, 2));
            // Same page: chunk 0, then the page's last chunk continues it.
            EXPECT_EQ(read(leb, page, 0, rc), chunks_of(data, 0, 1));
            EXPECT_EQ(read(leb, page, (chunks - 1) * rc, rc, true), chunks_of(data, chunks - 1, 1));
            if (dev_->read_cmd_mode == 0) {
                dev_->same_page_no_row = 1;  // the column alone continues the page
                EXPECT_EQ(read(leb, page, 0, rc), chunks_of(data, 0, 1));
                EXPECT_EQ(read(leb, page, 2 * rc, rc, true), chunks_of(data, 2, 1));
                dev_->same_page_no_row = 0;
            }
        }
    EXPECT_TRUE(card_->faults.empty()) << card_->faults[0];
}

TEST_P(RowAddressCrossCheck, EraseOfOneLebLeavesTheOthersIntact)
{
    const uint16_t pages[] = {0, 3};
    for (uint16_t leb : k_lebs)
        for (uint16_t page : pages) program(leb, page);
    const uint16_t gone = k_lebs[1];
    erase(gone);
    ASSERT_TRUE(card_->faults.empty()) << card_->faults[0];

    nand::NandArray& arr = nand_->array();
    for (uint32_t b = 0; b < dev_->banks; b++)
        for (uint32_t plane = 0; plane < dev_->planes; plane++)
            EXPECT_EQ(arr.erase_count(b, block_of(gone, plane)), 1u) << "bank " << b << " plane " << plane;
    for (uint16_t leb : k_lebs)
        for (uint16_t page : pages) {
            SCOPED_TRACE(::testing::Message() << "LEB " << leb << " page " << page);
            uint32_t chunks = page_chunks(leb, page), rc = dev_->ecc_chunk_size_raw;
            auto got = read(leb, page, 0, chunks * rc);
            if (leb == gone) {
                EXPECT_EQ(got, std::vector<uint8_t>(chunks * dev_->ecc_chunk_size, 0xff));
            } else {
                EXPECT_EQ(got, page_data(leb, page));
            }
        }
    // The erased LEB takes new data again.
    program(gone, 0);
    EXPECT_EQ(read(gone, 0, 0, page_chunks(gone, 0) * dev_->ecc_chunk_size_raw), page_data(gone, 0));
    EXPECT_TRUE(card_->faults.empty()) << card_->faults[0];
}

INSTANTIATE_TEST_SUITE_P(Geometries, RowAddressCrossCheck, ::testing::ValuesIn(geometry_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
