// The shared request headers in every build (64- and 32-bit): each record's
// bytes are the little-endian layout the protocol fixes, whatever the
// compiler's own alignment would be, and every catalogue number carries its
// record's size.
#include "talvex/card_consts.h"
#include "talvex/frame_io.h"
#include "talvex/hw.h"
#include "talvex/ioctl.h"
#include "talvex/ioctl_identity.h"
#include "talvex/ioctl_info.h"
#include "talvex/ioctl_media.h"
#include "talvex/ioctl_param.h"
#include "talvex/ioctl_records.h"
#include "talvex/ioctl_transport.h"
#include "talvex/ntstatus.h"
#include "talvex/le_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

// Copies a record's whole object representation, any padding included, so comparing the result
// with image() checks the size, the position of each set field and the zero bytes between them.
template <class T>
std::vector<uint8_t> bytes(const T& rec)
{
    auto* p = reinterpret_cast<const uint8_t*>(&rec);
    return std::vector<uint8_t>(p, p + sizeof rec);
}

// Offset/width/value triples written into a zeroed image of `size` bytes.
struct Put {
    size_t offset, width;
    // Only the low `width` bytes are written and higher ones are dropped. The width must not
    // exceed 8, or the shift in image() would reach the full 64 bits.
    uint64_t value;
};
// Builds the expected bytes by shifting rather than by copying integers, so the host's own byte
// order cannot hide a mistake. For example, {80, 4, 61} puts 61 in byte 80 and 0 in bytes 81 to
// 83. Each offset + width must stay within `size`, since the writes are not range-checked; where
// two entries overlap, the later one wins.
std::vector<uint8_t> image(size_t size, std::initializer_list<Put> puts)
{
    std::vector<uint8_t> b(size, 0);
    for (const Put& p : puts)
        for (size_t i = 0; i < p.width; ++i) b[p.offset + i] = static_cast<uint8_t>(p.value >> (8 * i));
    return b;
}

// Sets a few fields per record, mostly near its ends and after odd-sized parts, and compares the
// complete image. A shifted field fails at two places: the byte where it was expected and the byte
// where it landed.
TEST(Records, FieldsLandAtTheirBytes)
{
    // The empty braces zero the record; without them the bytes of the fields not set here would be
    // indeterminate and could not match the zeroed image.
    varkel_ioctl_product_info product{};
    product.kind = 2;
    product.device_name[0] = 'k';
    product.api_major = 61;
    product.api_minor = 3;
    // The name starts at the odd offset 41 because the 33-byte holder begins at 8. Its own 33
    // bytes end at 74, and the 6 caller bytes bring api_major to 80.
    EXPECT_EQ(bytes(product), image(88, {{4, 4, 2}, {41, 1, 'k'}, {80, 4, 61}, {84, 4, 3}}));

    varkel_ioctl_driver_version v{};
    v.state = 2;
    v.build = 1350;
    v.lebmap_present = 1;
    v.text[0] = '3';
    EXPECT_EQ(bytes(v), image(1064, {{0, 4, 2}, {32, 4, 1350}, {36, 1, 1}, {40, 1, '3'}}));

    varkel_ioctl_channel_info c{};
    c.channel = 1;
    c.geometry[0] = 9;
    c.mid_flags5 = 5;
    EXPECT_EQ(bytes(c), image(240, {{0, 4, 1}, {8, 1, 9}, {236, 4, 5}}));

    varkel_ioctl_info_proc info{};
    info.size = 7;
    // Eight different bytes, so a truncated, swapped or reordered half shows up in the comparison.
    info.value = 0x1122334455667788ull;
    EXPECT_EQ(bytes(info), image(280, {{256, 4, 7}, {272, 8, 0x1122334455667788ull}}));

    varkel_ioctl_param param{};
    param.set_marker = 0xABCDull;
    // A negative value in a 32-bit field must fill exactly four bytes with 0xFF; the zeros
    // expected after them show that it does not spill into its neighbours.
    param.maximum = -1;
    EXPECT_EQ(bytes(param), image(8896, {{4660, 4, 0xFFFFFFFFu}, {8888, 8, 0xABCD}}));

    varkel_ioctl_checker_range range{};
    range.offset = 0x0102030405060708ull;
    EXPECT_EQ(bytes(range), image(24, {{16, 8, 0x0102030405060708ull}}));

    varkel_frame_request q{};
    q.in_len = 3;
    // The upper half is set as well, so the test shows that an address field keeps all 64 bits in
    // a 32-bit build too.
    q.out_buffer = 0xFFFFFFFF00000001ull;
    EXPECT_EQ(bytes(q), image(32, {{4, 4, 3}, {24, 8, 0xFFFFFFFF00000001ull}}));
    varkel_frame_complete done{};
    done.information = 24;
    EXPECT_EQ(bytes(done), image(16, {{8, 8, 24}}));
}

// The reverse of bytes(): turns an image into a record. The image must be exactly as long as the
// record, because memcpy reads sizeof r bytes whatever the vector holds, and T must be trivially
// copyable.
template <class T>
T record_from(const std::vector<uint8_t>& image)
{
    T r;
    EXPECT_EQ(image.size(), sizeof r);
    std::memcpy(&r, image.data(), sizeof r);
    return r;
}

// The library's views of answer bytes (a geometry block, an adapter block, a
// pad location, a MID node) read the bytes the driver writes at the answer's
// own offsets.
TEST(Records, ViewsInsideAnswersReadTheAnswersOffsets)
{
    // Offsets here count from the start of the answer, so each is the geometry field's own offset
    // plus 8: planes, at 4 in the block, is written at 12. The block_bytes value needs more than
    // 32 bits, which checks the field's width. The word at 216 is trace_mode, the first one past
    // the block (8 + 208), filled with a pattern that would show if the copy ran on too far.
    const auto channel = record_from<varkel_ioctl_channel_info>(image(240, {{8, 4, 4096},
                                                                            {12, 4, 2},
                                                                            {24, 4, 8},
                                                                            {36, 4, 34},
                                                                            {60, 4, 256},
                                                                            {64, 8, 0x1'0000'4000ull},
                                                                            {88, 4, 16384},
                                                                            {112, 4, 64},
                                                                            {128, 4, 512},
                                                                            {160, 4, 1024},
                                                                            {176, 4, 700},
                                                                            {180, 4, 500},
                                                                            {184, 4, 300},
                                                                            {188, 4, 250},
                                                                            {216, 4, 0xEEEEEEEEu}}));
    const varkel_channel_geometry g = varkel_channel_geometry_of(channel);
    EXPECT_EQ(g.erase_blocks, 4096u);
    EXPECT_EQ(g.planes, 2u);
    EXPECT_EQ(g.banks, 8u);
    EXPECT_EQ(g.total_pads, 34u);
    EXPECT_EQ(g.block_pages, 256u);
    EXPECT_EQ(g.block_bytes, 0x1'0000'4000ull);
    EXPECT_EQ(g.page_data_bytes, 16384u);
    EXPECT_EQ(g.sector_overhead, 64u);
    EXPECT_EQ(g.default_sector_bytes, 512u);
    EXPECT_EQ(g.ecc_chunk_bytes, 1024u);
    EXPECT_EQ(g.reduced_write_threshold, 700u);
    EXPECT_EQ(g.reserve_warning_threshold, 500u);
    EXPECT_EQ(g.read_only_threshold, 300u);
    EXPECT_EQ(g.reserve, 250u);
    // The last word of the block, at 184 + 5 * 4 = 204, or 212 in the answer. It reads 0 only if
    // the view stops short of the 0xEEEEEEEE written at 216.
    EXPECT_EQ(g.unused184[5], 0u) << "the block ends where the trace mode begins";

    // Allocated by hand, so the checks up to the delete use EXPECT, which carries on after a
    // failure; an ASSERT would return early and leak the record.
    auto* info = new varkel_ioctl_adapter_info{};
    // The neighbouring byte fields get the different values 1 to 5, so two swapped fields cannot
    // pass. The 9 at 728 is the kind of the second block, 160 bytes after the first block's kind
    // at 568.
    const std::vector<uint8_t> adapter = image(904, {{568, 4, 3},
                                                     {572, 4, 0xFFFFFFFFu},
                                                     {584, 1, 1},
                                                     {585, 1, 2},
                                                     {586, 1, 3},
                                                     {587, 1, 4},
                                                     {588, 4, 25000},
                                                     {592, 1, 5},
                                                     {728, 4, 9}});
    std::memcpy(info, adapter.data(), sizeof *info);
    const varkel_adapter_block first = varkel_adapter_block_of(*info, 0);
    EXPECT_EQ(first.kind, 3u);
    EXPECT_EQ(first.port, -1);
    EXPECT_EQ(first.power_valid, 1u);
    EXPECT_EQ(first.external_override, 2u);
    EXPECT_EQ(first.external_power, 3u);
    EXPECT_EQ(first.monitor_present, 4u);
    EXPECT_EQ(first.power_limit_mw, 25000u);
    EXPECT_EQ(first.monitor_enabled, 5u);
    EXPECT_EQ(varkel_adapter_block_of(*info, 1).kind, 9u);
    delete info;

    const auto address = record_from<varkel_ioctl_nand_address>(image(32, {{16, 4, 0x00030002u}, {20, 4, 777}}));
    EXPECT_EQ(varkel_pad_location_of(address).pad, 0x00030002u);
    EXPECT_EQ(varkel_pad_location_of(address).offset, 777u);

    // The two nodes get different first bytes, 32 bytes apart, so a view that mixed up adapter and
    // controller would fail both checks.
    const auto locations = record_from<varkel_ioctl_mid_locations>(image(128, {{16, 1, 0xA8}, {48, 1, 0xA0}}));
    EXPECT_EQ(varkel_mid_location(locations, VARKEL_MID_NODE_ADAPTER)[0], 0xA8);
    EXPECT_EQ(varkel_mid_location(locations, VARKEL_MID_NODE_CONTROLLER)[0], 0xA0);
}

// The byte helpers at unaligned addresses, with the top bit of every byte set
// (a sign extension or a lost byte shows), and their stores' exact bytes.
TEST(Records, LittleEndianHelpersAtAnyAddress)
{
    // The reads start at b + 1, between zero bytes, so a load that begins one byte early or runs
    // one byte late picks up a 0 and gives a different number.
    uint8_t b[11] = {0x00, 0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x00, 0x00};
    EXPECT_EQ(le::get16(b + 1), 0x9281u);
    EXPECT_EQ(le::get32(b + 1), 0xB4A39281u);
    EXPECT_EQ(le::get64(b + 1), 0xF8E7D6C5B4A39281ull);
    const struct {
        size_t width;
        uint64_t value;
    } cases[] = {{2, 0xFE01u}, {4, 0xFEDC0123u}, {8, 0xFEDCBA9801234567ull}};
    for (const auto& c : cases) {
        // Eleven bytes are the 3 skipped ones plus the widest store, so put64 ends exactly at the
        // last byte. Comparing the whole buffer also catches a narrow store that writes outside
        // its width.
        uint8_t out[11] = {};
        if (c.width == 2) le::put16(out + 3, static_cast<uint16_t>(c.value));
        if (c.width == 4) le::put32(out + 3, static_cast<uint32_t>(c.value));
        if (c.width == 8) le::put64(out + 3, c.value);
        const std::vector<uint8_t> want = image(11, {{3, c.width, c.value}});
        EXPECT_EQ(std::vector<uint8_t>(out, out + 11), want) << c.width;
        // The conditional widens all three results to uint64_t, so a sign-extended 0xFE01 would
        // come back with its upper bits set and fail.
        const uint64_t back = c.width == 2   ? le::get16(out + 3)
                              : c.width == 4 ? le::get32(out + 3)
                                             : le::get64(out + 3);
        EXPECT_EQ(back, c.value) << c.width;
    }
}

TEST(Records, CatalogueNumbersAreUniqueAndCarryTheirFields)
{
    std::set<uint32_t> numbers, nrs;
    for (const varkel_ioctl_catalogue_row& row : varkel_ioctl_catalogue) {
        EXPECT_TRUE(numbers.insert(row.number).second) << row.name;
        // Stricter than the check on whole numbers: two requests that share this field but differ
        // in size or direction would pass that one and fail here.
        EXPECT_TRUE(nrs.insert(VARKEL_IOC_NR(row.number)).second) << row.name;  // a number is never reused
        EXPECT_EQ(VARKEL_IOC_TYPE(row.number), VARKEL_IOCTL_TYPE) << row.name;
        // The Windows code carries the number back, length included.
        EXPECT_EQ(varkel_ioctl_rebuild(varkel_ioctl_ctl_code(row.number), VARKEL_IOC_SIZE(row.number)), row.number);
    }
    // An exact count, so adding or removing a catalogue row means changing it here too.
    EXPECT_EQ(numbers.size(), 121u);
    // Examples of the carriage.
    EXPECT_EQ(varkel_ioctl_ctl_code(0xcf786802u), 0x0068E00Bu);
    // Traced: 0x43f86804 has direction 1, size 0x3f8, type 0x68 and number 4. In the code the type
    // becomes the device type 0x0068 and the direction the access bits, the number becomes
    // function 0x804, and the method is 3: 1 << 14 | 0x804 << 2 | 3 = 0x6013. The size has no
    // place there, which is why varkel_ioctl_rebuild takes it separately.
    EXPECT_EQ(varkel_ioctl_ctl_code(0x43f86804u), 0x00686013u);
    // Type 0x77 instead of 0x68 shows that the type is carried over from the number and not fixed;
    // 0xfb becomes function 0x8fb.
    EXPECT_EQ(varkel_ioctl_ctl_code(0xc02877fbu), 0x0077E3EFu);
    // The length handed in, 12, comes back as the 0x00C in the size field, below the direction
    // bits.
    EXPECT_EQ(varkel_ioctl_rebuild(varkel_ioctl_ctl_code(VARKEL_IOCTL_GET_CHANNEL_COUNT), 12), 0x800C6800u);
}

}  // namespace
