// NAND addresses, page positions, striping and packet advance over several
// geometries (banks, pads, planes, dead pads, two-plane chunk straddling).
#include <bit>
#include <map>
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "driver/tests/rig/chan_fixture.h"
#include "driver/channel/log_chan_ops.h"

namespace {

struct dead_pads {
    uint32_t leb, bank, plane, mask;
};

struct geometry_case {
    const char* name;
    geom_cfg cfg;
    std::vector<dead_pads> masks;  // pad masks that differ from "all working"
    uint32_t lwl_leb;  // an LEB flagged for the last-word-line map-out (0: none)
    uint16_t lwl_pages;
};

const geometry_case geometries[] = {
    {"one bank, one plane, 8+1 pads", {1, 1, 9, 512, 512, 576, 4, 6}, {}, 0, 0},
    {"two banks, two planes, 16+1 pads, dead pads",
     {2, 2, 17, 520, 1024, 1096, 4, 8},
     {{5, 1, 1, 0x1fff0}, {6, 0, 0, 0x1ffef}},
     4,
     2},
    {"four banks, 24+1 pads, one bank dead",
     {4, 1, 25, 600, 512, 576, 3, 9},
     {{7, 2, 0, 0}, {8, 3, 0, 0x0ffffff}},
     3,
     4},
    {"eight banks, two planes, 30 pads", {8, 2, 30, 256, 512, 568, 2, 4}, {{2, 7, 1, 0x3ffffffe}}, 3, 8},
};

class Geometry : public ::testing::TestWithParam<geometry_case> {
protected:
    void SetUp() override
    {
        tc = chan_create(GetParam().cfg);
        for (const dead_pads& d : GetParam().masks) chan_set_mask(tc, d.leb, d.bank, d.plane, d.mask);
        if (GetParam().lwl_leb) {
            tc->dev->lwl_mapped_out_pages = GetParam().lwl_pages;
            pellix_eb_info_get(tc->dev, GetParam().lwl_leb)->flags |= PELLIX_EBI_LWL;
            pellix_eb_info_get(tc->dev, 0)->flags |= PELLIX_EBI_LWL;  // a map copy: not affected
        }
    }
    void TearDown() override { chan_destroy(tc); }
    test_chan* tc = nullptr;
};

TEST_P(Geometry, AddressesRoundTripForEveryLebAndPage)
{
    nand_dev* dev = tc->dev;
    const geom_cfg& cfg = GetParam().cfg;
    for (uint32_t leb = 0; leb < cfg.ebs; leb++) {
        uint32_t usable = pellix_leb_usable_pages(dev, leb);
        bool lwl = leb == GetParam().lwl_leb && GetParam().lwl_leb;
        EXPECT_EQ(usable, dev->block_num_pages - (lwl ? GetParam().lwl_pages : 0u)) << "leb " << leb;
        uint64_t sum = 0;
        uint32_t expect_start = 0;
        for (uint32_t page = 0; page < usable; page++) {
            SCOPED_TRACE(::testing::Message() << "leb " << leb << " page " << page);
            uint32_t payload = pellix_page_payload_bytes(dev, leb, page);
            uint32_t raw = pellix_page_raw_bytes(dev, leb, page);
            EXPECT_EQ(pellix_page_start_offset(dev, leb, page), expect_start);
            expect_start += payload;
            sum += payload;
            if (!payload) continue;
            for (uint32_t off : {0u, 8u, payload / 2, payload - 8, payload - 1}) {
                if (off >= payload) continue;
                pellix_page_pos pos{uint16_t(leb), uint16_t(page), off}, back{};
                uint64_t addr = 0;
                uint32_t pb = 0;
                pellix_page_to_addr(dev, &pos, &addr, &pb);
                EXPECT_EQ(pb, payload);
                EXPECT_EQ(pellix_addr_leb(addr), leb);
                pellix_addr_to_page(dev, addr, &back);
                EXPECT_EQ(pellix_page_pos_pack(back), pellix_page_pos_pack(pos)) << "offset " << off;
            }
            // The end of a page is offset 0 of the next page that holds data.
            pellix_page_pos end{uint16_t(leb), uint16_t(page), payload}, next{};
            uint64_t addr = 0;
            pellix_page_to_addr(dev, &end, &addr, nullptr);
            pellix_addr_to_page(dev, addr, &next);
            uint32_t expect_page = page + 1;
            while (expect_page < usable && !pellix_page_payload_bytes(dev, leb, expect_page)) expect_page++;
            if (expect_page < usable) {
                EXPECT_EQ(next.page, expect_page);
                EXPECT_EQ(next.offset, 0u);
            }
            // Payload advance by a whole page lands on the next data page's start.
            pellix_page_pos adv{uint16_t(leb), uint16_t(page), 0};
            int rc = pellix_page_advance(dev, &adv, payload);
            if (expect_page < usable) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(adv.page, expect_page);
                EXPECT_EQ(adv.offset, 0u);
            } else {
                EXPECT_EQ(rc, -22);
                EXPECT_EQ(adv.page, usable - 1);
            }
            // Raw positions: check bytes are not part of the payload address.
            for (uint32_t o : {0u, dev->ecc_chunk_size_raw, raw - dev->ecc_chunk_size_raw + 8}) {
                if (o >= raw) continue;
                pellix_page_pos rp{uint16_t(leb), uint16_t(page), o};
                uint64_t a = 0;
                pellix_raw_page_to_addr(dev, &rp, &a);
                uint32_t chunks = o / dev->ecc_chunk_size_raw;
                EXPECT_EQ(pellix_addr_offset(a), pellix_page_start_offset(dev, leb, page) +
                                                     chunks * dev->ecc_chunk_size + o % dev->ecc_chunk_size_raw);
            }
            // Raw advance by the raw page size moves one page.
            pellix_page_pos radv{uint16_t(leb), uint16_t(page), 0};
            EXPECT_EQ(pellix_page_advance_raw(dev, &radv, raw), expect_page < usable ? 0 : -22);
        }
        EXPECT_EQ(pellix_leb_payload_bytes(dev, leb), (usable / dev->banks) * pellix_leb_row_payload(dev, leb));
        EXPECT_EQ(uint64_t(pellix_leb_payload_bytes(dev, leb)), sum);
    }
    // Outside the map: full pages, no payload.
    EXPECT_EQ(pellix_leb_usable_pages(dev, cfg.ebs + 1), dev->block_num_pages);
    EXPECT_EQ(pellix_leb_payload_bytes(dev, cfg.ebs + 1), 0u);
    EXPECT_EQ(pellix_bank_plane_payload(dev, PELLIX_LEB_NONE, 0, 0), 0u);
}

TEST_P(Geometry, EveryRawByteOfAPageHasItsOwnPadSlot)
{
    nand_dev* dev = tc->dev;
    const geom_cfg& cfg = GetParam().cfg;
    for (uint32_t leb = 0; leb < cfg.ebs; leb++) {
        for (uint32_t bank = 0; bank < cfg.banks; bank++) {
            const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, leb);
            uint32_t raw = rec->raw_page_bytes[bank];
            uint32_t r0 = rec->plane_split[bank][0];
            uint32_t m = rec->data_mask[bank];
            uint32_t n = uint32_t(std::popcount(m));
            std::set<std::pair<uint32_t, uint32_t>> seen;
            pellix_page_pos pos{uint16_t(leb), uint16_t(bank), 0};
            for (uint32_t b = 0; b < raw; b++) {
                uint32_t off = 0;
                uint32_t chip = pellix_page_byte_to_pad(dev, &pos, b, PELLIX_PAD_NONE, &off);
                uint32_t plane = b < r0 ? 0 : 1;
                uint32_t base = bank * dev->total_pads * dev->planes + plane * dev->total_pads;
                ASSERT_GE(chip, base);
                uint32_t pad = chip - base;
                ASSERT_LT(pad, dev->total_pads);
                EXPECT_TRUE(m & (1u << pad)) << "byte " << b << " went to a pad that holds no data";
                EXPECT_TRUE(seen.insert({chip, off}).second) << "byte " << b << " shares a pad slot";
            }
            // Order within a stripe row: byte i of the row goes to the (i+1)-th data pad.
            if (n && raw) {
                for (uint32_t i = 0; i < n; i++) {
                    uint32_t chip = pellix_page_byte_to_pad(dev, &pos, i, PELLIX_PAD_NONE, nullptr);
                    uint32_t mm = m;
                    for (uint32_t j = 0; j < i; j++) mm &= mm - 1;
                    EXPECT_EQ(chip - bank * dev->total_pads * dev->planes, uint32_t(std::countr_zero(mm)));
                }
                // A substituted pad hands its bytes to the parity pad.
                uint32_t first = uint32_t(std::countr_zero(m));
                EXPECT_EQ(pellix_page_byte_to_pad(dev, &pos, 0, first, nullptr),
                          bank * dev->total_pads * dev->planes + rec->parity_pad[bank]);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, Geometry, ::testing::ValuesIn(geometries),
                         [](const auto& info) { return "g" + std::to_string(info.index); });

TEST(GeometryEdges, PlaneZeroPayloadCountsAStraddlingChunkOnlyUpToItsPayload)
{
    test_chan* tc = chan_create({2, 2, 17, 520, 1024, 1096, 4, 4});
    nand_dev* dev = tc->dev;
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, 2);
    // 520 x 16 x 2 = 16640 raw -> 15 chunks of 1096 = 16440; plane 0 takes 8216.
    ASSERT_EQ(rec->raw_page_bytes[0], 16440u);
    ASSERT_EQ(rec->plane_split[0][0], 8216u);
    // 8216 = 7 x 1096 + 544: seven chunks and 544 payload bytes of the eighth.
    EXPECT_EQ(pellix_bank_plane_payload(dev, 2, 0, 0), 7u * 1024 + 544);
    EXPECT_EQ(pellix_bank_plane_payload(dev, 2, 0, 1), 15u * 1024 - (7u * 1024 + 544));
    // 8216 % 1096 = 544 < 1024; with a remainder past the payload it stops at 1024.
    tc->recs[2].plane_split[0][0] = 7 * 1096 + 1050;
    EXPECT_EQ(pellix_bank_plane_payload(dev, 2, 0, 0), 8u * 1024);
    chan_destroy(tc);
}

TEST(GeometryEdges, BitmapRuns)
{
    const uint32_t bits[3] = {0xfffffff0u, 0x0000ffffu, 0x80000000u};
    struct {
        uint32_t start, end, limit, expect;
    } cases[] = {
        {0, 96, 100, 0},  // clear start bit
        {4, 96, 100, 44},  // bits 4..47
        {4, 96, 10, 10},  // limited
        {40, 44, 100, 4},  // stops at the end of the bitmap
        {95, 96, 100, 1},  // run reaching the end
        {47, 96, 100, 1},
    };
    for (auto& c : cases) EXPECT_EQ(pellix_bitmap_find_run(bits, c.start, c.end, c.limit), c.expect) << c.start;
}

// Log chain for the packet advance: each LEB's successor is the next one up,
// opened with the channel's opener area.
int next_eb(nand_dev* dev, uint32_t* eb, uint32_t* opener)
{
    if (*eb + 1 >= dev->num_erase_blocks) {
        *eb = PELLIX_LEB_NONE;
        return -5;
    }
    *eb += 1;
    *opener = dev->eb_header_bytes;
    return 0;
}

TEST(GeometryEdges, PacketAdvanceCrossesIntoFollowingLebs)
{
    test_chan* tc = chan_create({2, 1, 9, 512, 512, 576, 4, 6});
    nand_dev* dev = tc->dev;
    // LEB payload: 4 rows x 2 banks x 3584 = 28672 bytes.
    ASSERT_EQ(pellix_leb_payload_bytes(dev, 2), 28672u);
    dev->eb_header_bytes = 1024;
    dev->eb_footer_bytes = 2080;
    dev->packet_bytes = 520;
    pellix_log_layout lay{1024, 2080, 512, 520};
    // Packets per LEB: (28672 - 3104) / 520 = 49.
    uint64_t addr = pellix_addr_make(2, 1024);
    EXPECT_EQ(pellix_addr_advance_packets(dev, &lay, &addr, 60), -25);  // no log attached

    vkl_log_chan_ops ops{};
    ops.next_eb = next_eb;
    dev->log_ops = &ops;
    addr = pellix_addr_make(2, 1024);
    ASSERT_EQ(pellix_addr_advance_packets(dev, &lay, &addr, 48), 0);
    EXPECT_EQ(addr, pellix_addr_make(2, 1024 + 48 * 520));
    // The last packet of an LEB is never the resulting position: 49 moves on.
    addr = pellix_addr_make(2, 1024);
    ASSERT_EQ(pellix_addr_advance_packets(dev, &lay, &addr, 49), 0);
    EXPECT_EQ(addr, pellix_addr_make(3, 1024));
    addr = pellix_addr_make(2, 1024 + 10 * 520);
    ASSERT_EQ(pellix_addr_advance_packets(dev, &lay, &addr, 39 + 49 + 5), 0);
    EXPECT_EQ(addr, pellix_addr_make(4, 1024 + 5 * 520));
    // The log's own error is passed on.
    addr = pellix_addr_make(5, 1024);
    EXPECT_EQ(pellix_addr_advance_packets(dev, &lay, &addr, 60), -5);
    dev->log_ops = nullptr;
    chan_destroy(tc);
}

TEST(GeometryEdges, EbInfoTableStartsWithNoPadChoiceAndAnHourOldErase)
{
    test_chan* tc = chan_create({});
    for (uint32_t l = 0; l < 12; l++) {
        const pellix_eb_info* e = pellix_eb_info_get(tc->dev, l);
        for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++) EXPECT_EQ(e->bank_state[b], 0xffffffffu);
        EXPECT_EQ(e->erase_count, 0u);
        EXPECT_LE(e->erase_time + 3600u, uint32_t(time(nullptr)));
    }
    EXPECT_EQ(pellix_eb_info_get(tc->dev, 12), nullptr);
    chan_destroy(tc);
}

TEST(GeometryEdges, AByteAtThePageEndBelongsToTheNextPage)
{
    test_chan* tc = chan_create({2, 1, 9, 512, 512, 576, 4, 6});
    nand_dev* dev = tc->dev;
    // Raw page: 4032 bytes over data pads 0-7. Byte 4032 of page 2 (bank 0)
    // is byte 0 of page 3 (bank 1), pad 0 of bank 1.
    pellix_page_pos pos{3, 2, 0};
    uint32_t off = 99;
    EXPECT_EQ(pellix_page_byte_to_pad(dev, &pos, 4031, PELLIX_PAD_NONE, &off), 7u);
    EXPECT_EQ(off, 503u);
    EXPECT_EQ(pellix_page_byte_to_pad(dev, &pos, 4032, PELLIX_PAD_NONE, &off), 9u + 0);
    EXPECT_EQ(off, 0u);
    EXPECT_EQ(pellix_page_byte_to_pad(dev, &pos, 4032 + 9, PELLIX_PAD_NONE, &off), 9u + 1);
    EXPECT_EQ(off, 1u);
    chan_destroy(tc);
}

}  // namespace
