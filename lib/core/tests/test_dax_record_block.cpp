// The record block, its CRC and item walk, and the board, product and card
// records read from it; damaged and hostile blocks from a table.
#include "lib/core/dax_board_records.h"
#include "lib/core/dax_record_block.h"
#include "lib/core/dax_tvx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A handle with the card kind's table and no device: records parse into it.
class store_handle : public dax::handle_base {
public:
    dax_handle_kind type_id() const override { return DAX_KIND_ADAPTER; }
    const char* type_name() const override { return "adapter"; }
    // Reports success and stores nothing, so every value the tests read back came from a record
    // walked into the handle.
    dax_error_code load_attribute_group(uint16_t, dax_error_record*) override { return 0; }
    dax_error_code attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err) override
    {
        // The table is picked by this constant, not by type_id(), so one handle class can take the
        // attributes of both the card walk and the adapter walk.
        return kind_attribute_group(DAX_KIND_TVX, id, group, err);
    }
};

std::string text_of(dax::handle_base& h, dax_attribute_id id)
{
    const char* t = nullptr;
    return h.get_string_value(id, &t) ? std::string(t) : std::string("<none>");
}

// One record of `type` with the given items (tag, bytes), appended to the block.
void add_record(dax_record_block* b, uint8_t type, const std::vector<std::pair<uint8_t, std::string>>& items)
{
    dax_rb_record* r = dax_rb_begin_record(b, type);
    // A failed ASSERT leaves only this helper. The calling test is marked as failed but goes on
    // with whatever the block holds by then.
    ASSERT_NE(r, nullptr);
    for (const auto& [tag, value] : items) ASSERT_EQ(dax_rb_add_bytes(b, r, tag, value.data(), value.size()), 0);
    ASSERT_EQ(dax_rb_end_record(b, r), 0);
}

TEST(RecordBlock, CrcAndWriterLimits)
{
    EXPECT_EQ(dax_crc16_ccitt("123456789", 9), 0x29B1);
    // With no bytes to fold in, the CRC is its start value, 0xFFFF.
    EXPECT_EQ(dax_crc16_ccitt("", 0), 0xFFFF);

    dax_record_block b{};
    dax_rb_record* r = dax_rb_begin_record(&b, 5);
    ASSERT_EQ(dax_rb_add_u8(&b, r, 1, 0x7F), 0);
    ASSERT_EQ(dax_rb_end_record(&b, r), 0);
    dax_rb_cursor at{};
    ASSERT_NE(dax_rb_first_record(&b, &at), nullptr);
    const dax_rb_item* item = dax_rb_first_item(&at);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(dax_rb_item_u32(item), 0x7Fu) << "a u32 read of a one-byte item is that byte";
    EXPECT_EQ(dax_rb_next_item(&at), nullptr);

    // Fill to the edge: an item that would pass 1,024 used bytes is refused, nothing changes.
    r = dax_rb_begin_record(&b, 6);
    const std::string big(200, 'x');
    // Each item takes 202 bytes: tag, length and 200 of value. The loop ends with fewer than 202
    // bytes free, so the next add of the same size has to be refused.
    while (dax_rb_get_used(&b) + 202u <= DAX_RB_AREA_BYTES)
        ASSERT_EQ(dax_rb_add_bytes(&b, r, 2, big.data(), big.size()), 0);
    const dax_record_block before = b;
    EXPECT_EQ(dax_rb_add_bytes(&b, r, 2, big.data(), big.size()), -1);
    // Comparing the whole block catches a refused add that has already written its tag or moved
    // the used count.
    EXPECT_EQ(std::memcmp(&before, &b, sizeof b), 0);
    EXPECT_EQ(dax_rb_add_bytes(&b, r, 2, big.data(), 254), -1) << "values hold at most 253 bytes";
}

// Damaged blocks: each yields exactly the records before the damage.
TEST(RecordBlock, DamagedBlocksEndTheWalkAtTheFirstBadRecord)
{
    struct damage {
        const char* name;
        size_t record;  // which record is damaged (0 or 1)
        void (*apply)(uint8_t* record);
        // The walk cannot step over a bad record, so damage to record 0 hides the intact record 1
        // as well. Lengths are stored low byte first at offsets 2 and 3: 0xFF, 0x03 is 1023, which
        // cannot fit behind the first record in an area of 1,024 bytes.
        size_t expect_records;
    } table[] = {
        {"bad CRC in the first record", 0, [](uint8_t* r) { r[4] ^= 1; }, 0},
        {"bad format byte", 0, [](uint8_t* r) { r[0] = 3; }, 0},
        {"length below 2", 0, [](uint8_t* r) { r[2] = 1, r[3] = 0; }, 0},
        {"length past the area", 1, [](uint8_t* r) { r[2] = 0xFF, r[3] = 0x03; }, 1},
        {"bad CRC in the second record", 1, [](uint8_t* r) { r[5] ^= 0x80; }, 1},
    };
    for (const damage& d : table) {
        SCOPED_TRACE(d.name);
        dax_record_block b{};
        add_record(&b, 1, {{1, "first"}});
        // The used count after the first record is the offset at which the second begins. It has
        // to be taken before the second is added.
        const size_t second = dax_rb_get_used(&b);
        add_record(&b, 3, {{1, "second"}});
        d.apply(b.area + (d.record == 0 ? 0 : second));
        dax_rb_cursor at{};
        size_t seen = 0;
        for (const dax_rb_record* r = dax_rb_first_record(&b, &at); r; r = dax_rb_next_record(&at)) ++seen;
        EXPECT_EQ(seen, d.expect_records);
        // No row expects two records, so the lookup must return null in each of them, even where
        // the type 3 record is intact behind a damaged first one.
        EXPECT_EQ(dax_rb_find_record(&b, 3, &at) != nullptr, d.expect_records == 2);
    }
}

// A CRC-valid record whose items pass byte 255: the 8-bit item position would
// wrap to an earlier item and walk for ever; the walk ends instead.
TEST(RecordBlock, ItemsPastByte255EndTheWalkInsteadOfWrapping)
{
    dax_record_block b{};
    dax_rb_record* r = dax_rb_begin_record(&b, 2);
    const std::string filler(250, 'a');
    ASSERT_EQ(dax_rb_add_bytes(&b, r, 2, filler.data(), filler.size()), 0);  // bytes 0-251
    ASSERT_EQ(dax_rb_add_text(&b, r, 4, "12"), 0);  // 252-255: reachable
    ASSERT_EQ(dax_rb_add_text(&b, r, 1, "LATE"), 0);  // starts at 256
    ASSERT_EQ(dax_rb_end_record(&b, r), 0);
    dax_rb_cursor at{};
    ASSERT_NE(dax_rb_first_record(&b, &at), nullptr);
    std::vector<uint8_t> tags;
    // The limit of ten tags turns an endless walk into a failed comparison instead of a hanging
    // test.
    for (const dax_rb_item* i = dax_rb_first_item(&at); i && tags.size() < 10; i = dax_rb_next_item(&at))
        tags.push_back(dax_rb_item_tag(i));
    EXPECT_EQ(tags, (std::vector<uint8_t>{2, 4}));

    store_handle h;
    dax::walk_adapter_information(&h, &b, {});
    // The name item holds 250 bytes, of which the first 127 are stored. The cut does not disturb
    // the walk, since the next item is still read.
    EXPECT_EQ(text_of(h, DAX_ATTR_BOARD_NAME), std::string(127, 'a'));
    EXPECT_EQ(text_of(h, DAX_ATTR_PART_NUMBER_EA), "12");
    EXPECT_EQ(text_of(h, DAX_ATTR_SERIAL_NUMBER), "<none>") << "the item at 256 is not reached";
}

TEST(RecordBlock, TextReadsTakeTheirBufferSize)
{
    dax_record_block b{};
    add_record(&b, 2, {{1, std::string(200, 's')}});
    dax_rb_cursor at{};
    dax_rb_first_record(&b, &at);
    const dax_rb_item* item = dax_rb_first_item(&at);
    char small[8];
    // The return value is the number of characters stored, not the item's length: eight bytes hold
    // seven characters and the terminator.
    EXPECT_EQ(dax_rb_item_text(item, small, sizeof small), 7u);
    EXPECT_EQ(std::string(small), "sssssss");
    char full[DAX_RB_TEXT_MAX + 1];
    EXPECT_EQ(dax_rb_item_text(item, full, sizeof full), 127u) << "a 200-byte text reads as its first 127";
    // Unlike the text read, the byte read never shortens a value, so 0 here means refused and not
    // a short read.
    EXPECT_EQ(dax_rb_item_bytes(item, small, sizeof small), 0u) << "a value larger than the buffer is refused";
}

TEST(BoardRecords, ProductBoardAndCardRecords)
{
    dax_record_block b{};
    // The tag 8 text is read as a number despite its leading blanks and plus sign: "  +674" is
    // 674, which is stored as OEM 7.
    add_record(&b, 1, {{1, "Talvex 640"}, {4, "AB-12cd_ef"}, {8, "  +674"}, {10, "SN-P"}});
    add_record(&b, 2,
               {{1, "BOARD1"},
                {3, std::string("\x04", 1)},
                {6, std::string("\xE8\x03", 2)},
                {7, std::string("\x01", 1)},
                {8, std::string("\x02", 1)},
                {9, std::string("\x01", 1)}});
    // Numbers are stored low byte first. The four bytes of tag 1 are 0x00030D40, or 200000, the
    // capacity in units of 1,000,000 bytes.
    add_record(&b, 3,
               {{1, std::string("\x40\x0D\x03\x00", 4)},
                {2, std::string("\x00\x02", 2)},
                {11, std::string("\x05", 1)},
                {15, std::string("\x0B", 1)}});
    store_handle h;
    // The list names attributes the walk must not store. The block does hold a board serial,
    // BOARD1, which the adapter walk further down stores because its list is empty.
    EXPECT_TRUE(dax::walk_card_information(&h, &b, {DAX_ATTR_SERIAL_NUMBER}));
    EXPECT_EQ(text_of(h, DAX_ATTR_PRODUCT_NAME), "Talvex 640");
    EXPECT_EQ(text_of(h, DAX_ATTR_PART_NUMBER_LEGACY), "AB12cd") << "hyphen dropped, cut before the underscore";
    EXPECT_EQ(text_of(h, DAX_ATTR_SERIAL_NUMBER), "<none>") << "the card excludes the board serial";
    uint64_t v = 0;
    ASSERT_TRUE(h.get_u64_value(DAX_ATTR_OEM, &v));
    EXPECT_EQ(v, 7u);
    ASSERT_TRUE(h.get_u64_value(DAX_ATTR_BOARD_KIND, &v));
    EXPECT_EQ(v, 3u);
    uint32_t bw = 0;
    ASSERT_TRUE(h.get_u32_value(DAX_ATTR_REQUIRED_PCIE_BANDWIDTH_MBPS, &bw));
    EXPECT_EQ(bw, 1000u);
    ASSERT_TRUE(h.get_u64_value(DAX_ATTR_POWERCUT_HOLDUP_TYPE, &v));
    EXPECT_EQ(v, 2u);
    ASSERT_TRUE(h.get_u64_value(DAX_ATTR_SHIPPED_CAPACITY_BYTES, &v));
    // The product is 200,000,000,000, too large for 32 bits, hence the ull on the first factor.
    EXPECT_EQ(v, 200000ull * 1000000u);
    uint16_t count = 0, base = 0;
    ASSERT_TRUE(h.get_u16_value(DAX_ATTR_NAND_MODULE_COUNT, &count));
    EXPECT_EQ(count, 3u);
    ASSERT_TRUE(h.get_u16_value(DAX_ATTR_LEB_RANGE_BASE, &base));
    EXPECT_EQ(base, 5u);
    // Starts at a value other than the expected 0, so a getter that reports success without
    // writing is noticed.
    uint8_t dual = 9;
    ASSERT_TRUE(h.get_u8_value(DAX_ATTR_DUAL_PLANE_ENABLED, &dual));
    EXPECT_EQ(dual, 0u);

    // The adapter derives the expected controllers from the board kind.
    store_handle adapter;
    dax::walk_adapter_information(&adapter, &b, {});
    uint16_t expected = 0;
    ASSERT_TRUE(adapter.get_u16_value(DAX_ATTR_NUM_EXPECTED_TVX, &expected));
    EXPECT_EQ(expected, 8u);
    EXPECT_EQ(text_of(adapter, DAX_ATTR_SERIAL_NUMBER), "BOARD1");
}

TEST(BoardRecords, OutOfRangeValuesAndUnknownOemsStoreNothing)
{
    dax_record_block b{};
    // A type the walk does not use comes first, to show that it is passed over and does not end
    // the walk like a damaged record.
    add_record(&b, 5, {{1, "skipped type"}});
    add_record(&b, 2, {{5, "LEGACY"}, {3, std::string("\x11", 1)}, {7, std::string("\x03", 1)}});
    // On its own, 674 would store OEM 7, so the missing OEM shows that 12345 ended the search.
    // Likewise "X-1_2" would give the legacy part number "X1" had the board record not stored
    // "LEGACY" first.
    add_record(&b, 1, {{8, "12345"}, {8, "674"}, {4, "X-1_2"}});
    store_handle h;
    dax::walk_adapter_information(&h, &b, {});
    uint64_t v = 0;
    EXPECT_FALSE(h.get_u64_value(DAX_ATTR_BOARD_KIND, &v)) << "board kind 17 stores nothing";
    EXPECT_FALSE(h.get_u64_value(DAX_ATTR_POWERCUT_HOLDUP_TYPE, &v));
    EXPECT_FALSE(h.get_u64_value(DAX_ATTR_OEM, &v)) << "an unknown OEM stops later tag-8 items of the record";
    EXPECT_EQ(text_of(h, DAX_ATTR_PART_NUMBER_LEGACY), "LEGACY") << "an earlier legacy item is not overwritten";
}

}  // namespace
