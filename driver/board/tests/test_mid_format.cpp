// MID block format: sections, items, checksums, the version compare, value
// scaling and the virtual-controller block rewrite, with a table of damaged blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/board/mid.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/channel/nand_dev.h"

namespace {

// A block built by an independent writer (not the driver's).
struct builder {
    std::vector<uint8_t> b = std::vector<uint8_t>(1024, 0xFF);
    size_t at = 0, sec = 0;
    builder& open(uint8_t type)
    {
        sec = at;
        b[at++] = 2;
        b[at++] = type;
        at += 2;
        return *this;
    }
    builder& item(uint8_t tag, std::vector<uint8_t> v)
    {
        b[at++] = tag;
        b[at++] = uint8_t(v.size());
        for (uint8_t x : v) b[at++] = x;
        return *this;
    }
    builder& close()
    {
        size_t n = at - sec - 4;
        b[sec + 2] = uint8_t(n + 2);
        b[sec + 3] = uint8_t((n + 2) >> 8);
        uint16_t crc = 0xFFFF;
        for (size_t i = 0; i < n; ++i) {
            crc ^= uint16_t(b[sec + 4 + i] << 8);
            for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
        }
        b[at++] = uint8_t(crc);
        b[at++] = uint8_t(crc >> 8);
        return *this;
    }
};

std::vector<uint8_t> good_block()
{
    builder w;
    w.open(1).item(1, {'T', 'V'}).item(10, {'4', '2'}).close();
    w.open(3).item(1, {0x40, 0x42, 0x0F, 0x00}).item(24, {2}).item(3, {0x10, 0x27, 0, 0}).close();
    w.open(5).item(16, {100, 0}).close();
    w.b[w.at] = 0x55;
    return w.b;
}

uint32_t count_sections(const std::vector<uint8_t>& b)
{
    pellix_mid_section s;
    uint32_t n = 0;
    for (uint32_t off = 0; off < 1024 && pellix_mid_section_at(b.data(), off, &s); off += s.length + 4u) ++n;
    return n;
}

TEST(MidFormat, Checksums)
{
    EXPECT_EQ(pellix_mid_crc16(nullptr, 0), 0xFFFF);
    const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(pellix_mid_crc16(text, 9), 0x29B1);  // CRC-16/CCITT-FALSE check value
    EXPECT_EQ(pellix_mid1_crc8(text, 9), 0xFB);  // poly 0x07, init 0xFF
}

TEST(MidFormat, DamagedBlocks)
{
    struct row {
        const char* what;
        void (*damage)(std::vector<uint8_t>&);
        uint32_t sections;
    };
    const row rows[] = {
        {"intact", [](std::vector<uint8_t>&) {}, 3},
        {"bad marker", [](std::vector<uint8_t>& b) { b[0] = 3; }, 0},
        {"checksum of the second section", [](std::vector<uint8_t>& b) { b[b[2] + 4 + 5] ^= 1; }, 1},
        {"length below 2",
         [](std::vector<uint8_t>& b) {
             b[2] = 1;
             b[3] = 0;
         },
         0},
        {"length past the block",
         [](std::vector<uint8_t>& b) {
             b[2] = 0xFC;
             b[3] = 0x03;
         },
         0},
        {"empty section (L = 2, checksum 0xFFFF)",
         [](std::vector<uint8_t>& b) {
             std::fill(b.begin(), b.end(), 0xFF);
             b[0] = 2;
             b[1] = 1;
             b[2] = 2;
             b[3] = 0;
             b[4] = 0xFF;
             b[5] = 0xFF;
             b[6] = 0x55;
         },
         1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto b = good_block();
        r.damage(b);
        EXPECT_EQ(count_sections(b), r.sections);
    }
}

// An item whose length runs past its section's end ends the walk there: the
// checksum and the next section are never read as its value.
TEST(MidFormat, ItemWalkStopsAtSectionEnd)
{
    builder w;
    w.open(3).item(4, {1}).item(13, {85, 0}).close();
    // Re-declare the last item as 40 bytes long and fix the checksum.
    w.b[4 + 3 + 1] = 40;
    builder fix;
    fix.b = w.b;
    fix.sec = 0;
    fix.at = 4 + 3 + 4;
    fix.close();
    pellix_mid_section s;
    ASSERT_TRUE(pellix_mid_section_at(fix.b.data(), 0, &s));
    std::vector<uint8_t> tags;
    pellix_mid_walk_items(
        &s,
        [](void* c, uint8_t tag, uint8_t, const uint8_t*) { static_cast<std::vector<uint8_t>*>(c)->push_back(tag); },
        &tags);
    EXPECT_EQ(tags, (std::vector<uint8_t>{4}));
}

TEST(MidFormat, DriverVersionCompare)
{
    // This driver is 3.2.8.
    const struct {
        const char* min;
        bool ok;
    } rows[] = {{"3.2.8", true}, {"3.2.7", true}, {"3.2.9", false}, {"3.3", false},   {"2.9.99", true},
                {"4", false},    {"3", true},     {"", true},       {"3.2.8.9", true}};
    for (const auto& r : rows) EXPECT_EQ(pellix_driver_version_at_least(r.min), r.ok) << r.min;
}

TEST(MidFormat, ScaleAndVirtualControllerBlock)
{
    pellix_pipeline pipe{};
    nand_dev dev{};
    dev.pipeline = &pipe;
    pipe.master = &pipe;
    // A card running as one controller: Q 32, R 1, P 31, split in two.
    dev.total_pads = 32, dev.parity_pads = 1, dev.data_pads = 31;
    EXPECT_EQ(pellix_mid_scale_value(&dev, 1000000, true, 2), 483870u);
    // A split card: Q 16, R 1, P 15, merged back (D = 31).
    pipe.mid.virtual_controllers = 2;
    dev.total_pads = 16, dev.data_pads = 15;
    EXPECT_EQ(pellix_mid_scale_value(&dev, 483870, false, 2), 1000000u);
    dev.data_pads = 0;
    EXPECT_EQ(pellix_mid_scale_value(&dev, 483870, false, 2), 0u);

    // Merging the good block: tag 24 dropped, tags 1 and 3 rescaled as u32,
    // every section with a fresh checksum, a 0 after the last.
    dev.data_pads = 15;
    auto src = good_block();
    uint8_t out[1024];
    ASSERT_TRUE(pellix_mid_build_vc_block(&dev, src.data(), out, false, 2));
    std::vector<uint8_t> ob(out, out + 1024);
    EXPECT_EQ(count_sections(ob), 3u);
    pellix_mid_section s;
    uint32_t off = 0;
    pellix_mid_section_at(out, off, &s);
    off += s.length + 4u;
    ASSERT_TRUE(pellix_mid_section_at(out, off, &s));
    ASSERT_EQ(s.type, 3);
    struct seen {
        uint32_t cap = 0;
        bool tag24 = false;
    } v;
    pellix_mid_walk_items(
        &s,
        [](void* c, uint8_t tag, uint8_t len, const uint8_t* val) {
            auto* x = static_cast<seen*>(c);
            if (tag == 1) {
                EXPECT_EQ(len, 4);
                x->cap = pellix_mid_item_number(len, val);
            }
            x->tag24 |= tag == 24;
        },
        &v);
    EXPECT_EQ(v.cap, ((31ull * 1000000) / 15 + 99) / 100 * 100);
    EXPECT_FALSE(v.tag24);
    off += s.length + 4u;
    pellix_mid_section_at(out, off, &s);
    EXPECT_EQ(out[off + s.length + 4u], 0);
}

// Rescaling widens the NAND items, so a nearly full block grows: a section
// that no longer fits is left out and nothing is written past the block.
TEST(MidFormat, VirtualControllerBlockStaysInside)
{
    pellix_pipeline pipe{};
    nand_dev dev{};
    dev.pipeline = &pipe;
    pipe.master = &pipe;
    dev.total_pads = 32, dev.parity_pads = 1, dev.data_pads = 31;
    builder w;
    // 15 bytes in, 27 out (three 1-byte values become 4 bytes, tag 24 added).
    w.open(3).item(1, {1}).item(3, {1}).item(23, {1}).close();
    // Fillers up to offset 1,008 in, 1,020 out; then an empty section.
    for (size_t n : {255, 255, 255, 196}) w.open(5).item(16, std::vector<uint8_t>(n, 7)).close();
    ASSERT_EQ(w.at, 1008u);
    w.open(6).close();
    w.b[w.at] = 0;
    ASSERT_EQ(count_sections(w.b), 6u);

    std::vector<uint8_t> out(1024 + 16, 0xAB);
    ASSERT_TRUE(pellix_mid_build_vc_block(&dev, w.b.data(), out.data(), true, 2));
    for (size_t i = 1024; i < out.size(); ++i) ASSERT_EQ(out[i], 0xAB) << "byte " << i << " written past the block";
    std::vector<uint8_t> ob(out.begin(), out.begin() + 1024);
    EXPECT_EQ(count_sections(ob), 5u);
    EXPECT_EQ(ob[1020], 0);
}

}  // namespace
