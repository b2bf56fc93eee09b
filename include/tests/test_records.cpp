// The shared request headers in every build (64- and 32-bit): each record's
// bytes are the little-endian layout the protocol fixes, whatever the
// compiler's own alignment would be, and every catalogue number carries its
// record's size.
#include "talvex/card_consts.h"
#include "talvex/frame_io.h"
#include "talvex/hw.h"
#include "talvex/ioctl.h"
#include "talvex/ioctl_info.h"
#include "talvex/ioctl_param.h"
#include "talvex/ioctl_records.h"
#include "talvex/ioctl_transport.h"
#include "talvex/ntstatus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

template <class T>
std::vector<uint8_t> bytes(const T& rec)
{
    auto* p = reinterpret_cast<const uint8_t*>(&rec);
    return std::vector<uint8_t>(p, p + sizeof rec);
}

// Offset/width/value triples written into a zeroed image of `size` bytes.
struct Put {
    size_t offset, width;
    uint64_t value;
};
std::vector<uint8_t> image(size_t size, std::initializer_list<Put> puts)
{
    std::vector<uint8_t> b(size, 0);
    for (const Put& p : puts)
        for (size_t i = 0; i < p.width; ++i) b[p.offset + i] = static_cast<uint8_t>(p.value >> (8 * i));
    return b;
}

TEST(Records, FieldsLandAtTheirBytes)
{
    varkel_ioctl_product_info product{};
    product.kind = 2;
    product.device_name[0] = 'k';
    product.api_major = 61;
    product.api_minor = 3;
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
    info.value = 0x1122334455667788ull;
    EXPECT_EQ(bytes(info), image(280, {{256, 4, 7}, {272, 8, 0x1122334455667788ull}}));

    varkel_ioctl_param param{};
    param.set_marker = 0xABCDull;
    param.maximum = -1;
    EXPECT_EQ(bytes(param), image(8896, {{4660, 4, 0xFFFFFFFFu}, {8888, 8, 0xABCD}}));

    varkel_ioctl_checker_range range{};
    range.offset = 0x0102030405060708ull;
    EXPECT_EQ(bytes(range), image(24, {{16, 8, 0x0102030405060708ull}}));

    varkel_frame_request q{};
    q.in_len = 3;
    q.out_buffer = 0xFFFFFFFF00000001ull;
    EXPECT_EQ(bytes(q), image(32, {{4, 4, 3}, {24, 8, 0xFFFFFFFF00000001ull}}));
    varkel_frame_complete done{};
    done.information = 24;
    EXPECT_EQ(bytes(done), image(16, {{8, 8, 24}}));
}

TEST(Records, CatalogueNumbersAreUniqueAndCarryTheirFields)
{
    std::set<uint32_t> numbers, nrs;
    for (const varkel_ioctl_catalogue_row& row : varkel_ioctl_catalogue) {
        EXPECT_TRUE(numbers.insert(row.number).second) << row.name;
        EXPECT_TRUE(nrs.insert(VARKEL_IOC_NR(row.number)).second) << row.name; // a number is never reused
        EXPECT_EQ(VARKEL_IOC_TYPE(row.number), VARKEL_IOCTL_TYPE) << row.name;
        // The Windows code carries the number back, length included.
        EXPECT_EQ(varkel_ioctl_rebuild(varkel_ioctl_ctl_code(row.number), VARKEL_IOC_SIZE(row.number)), row.number);
    }
    EXPECT_EQ(numbers.size(), 121u);
    // Examples of the carriage.
    EXPECT_EQ(varkel_ioctl_ctl_code(0xcf786802u), 0x0068E00Bu);
    EXPECT_EQ(varkel_ioctl_ctl_code(0x43f86804u), 0x00686013u);
    EXPECT_EQ(varkel_ioctl_ctl_code(0xc02877fbu), 0x0077E3EFu);
    EXPECT_EQ(varkel_ioctl_rebuild(varkel_ioctl_ctl_code(VARKEL_IOCTL_GET_CHANNEL_COUNT), 12), 0x800C6800u);
}

} // namespace
