// LEB map copy format: the 104-byte header byte for byte, the header checks as
// a corruption table, and the page-0 image.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/board/lebmap_format.h"
#include "talvex/le_bytes.h"

namespace {

// Fills each field with a value the tests can recognise. A pad mask carries its bank in bits 8 and
// up and its plane in the low bits, so bank 7, plane 1 gives 0xA0000701 and a swapped or misplaced
// index shows up as a wrong word.
pellix_lebmap_header sample_header()
{
    pellix_lebmap_header h{};
    h.magic[0] = PELLIX_LEBMAP_MAGIC_LO;
    h.magic[1] = PELLIX_LEBMAP_MAGIC_HI;
    h.revision = 7;
    h.primary_leb = 0;
    h.shadow_leb = 1;
    h.chips_per_bank = 16;
    h.banks = 4;
    h.planes = 2;
    h.blocks = 4096;
    h.write_date = 20000;
    for (uint32_t b = 0; b < 8; b++)
        for (uint32_t p = 0; p < 2; p++) h.pad_masks[b][p] = 0xA0000000u | (b << 8) | p;
    return h;
}

TEST(LebmapHeader, EncodesByteExact)
{
    pellix_lebmap_header h = sample_header();
    uint8_t raw[PELLIX_LEBMAP_HEADER_BYTES];
    // The nonzero fill exposes a field the encoder skips: primary_leb is 0, so a zeroed buffer
    // would hide a missing write at offset 12.
    std::memset(raw, 0xEE, sizeof(raw));
    pellix_lebmap_header_encode(&h, raw);
    const uint8_t magic[8] = {0x77, 0x5a, 0x21, 0x47, 0x6c, 0x4b, 0xa5, 0x77};
    EXPECT_EQ(std::memcmp(raw, magic, 8), 0) << "the u64 0x77a54b6c47215a77, little-endian";
    // The masks start at byte 40, two planes per bank, four bytes each. Bank 7, plane 1 is
    // therefore at 40 + (7 * 2 + 1) * 4 = 100, the last word of the 104 bytes.
    struct {
        uint32_t offset, value;
    } const words[] = {
        {8, 7},     {12, 0},     {16, 1},           {20, 16},          {24, 4},           {28, 2},
        {32, 4096}, {36, 20000}, {40, 0xA0000000u}, {44, 0xA0000001u}, {48, 0xA0000100u}, {100, 0xA0000701u}};
    for (auto w : words) EXPECT_EQ(le::get32(raw + w.offset), w.value) << "offset " << w.offset;
    pellix_lebmap_header back{};
    pellix_lebmap_header_decode(raw, &back);
    // The round trip also covers the masks that the word list leaves out.
    EXPECT_EQ(std::memcmp(&back, &h, sizeof(h)), 0);
}

TEST(LebmapHeader, CheckTable)
{
    // Must agree with sample_header(), or the good cases would fail on geometry.
    const pellix_lebmap_header_geometry geo{16, 4, 2, 4096};
    struct Case {
        const char* what;
        void (*corrupt)(pellix_lebmap_header&);
        uint32_t leb;
        pellix_lebmap_header_verdict want;
    } const cases[] = {
        {"good primary", [](pellix_lebmap_header&) {}, 0, PELLIX_LEBMAP_CHECK_OK},
        {"good shadow", [](pellix_lebmap_header&) {}, 1, PELLIX_LEBMAP_CHECK_OK},
        {"bad magic low word", [](pellix_lebmap_header& h) { h.magic[0] ^= 1; }, 0, PELLIX_LEBMAP_CHECK_MAGIC},
        {"bad magic high word", [](pellix_lebmap_header& h) { h.magic[1] = 0; }, 0, PELLIX_LEBMAP_CHECK_MAGIC},
        {"erased", [](pellix_lebmap_header& h) { std::memset(&h, 0xFF, sizeof(h)); }, 0, PELLIX_LEBMAP_CHECK_MAGIC},
        {"chips per bank", [](pellix_lebmap_header& h) { h.chips_per_bank = 8; }, 0,
         PELLIX_LEBMAP_CHECK_CHIPS_PER_BANK},
        {"banks", [](pellix_lebmap_header& h) { h.banks = 8; }, 0, PELLIX_LEBMAP_CHECK_BANKS},
        {"planes", [](pellix_lebmap_header& h) { h.planes = 1; }, 0, PELLIX_LEBMAP_CHECK_PLANES},
        {"blocks", [](pellix_lebmap_header& h) { h.blocks = 4095; }, 0, PELLIX_LEBMAP_CHECK_BLOCKS},
        {"geometry before location", [](pellix_lebmap_header& h) { h.banks = 2; }, 9, PELLIX_LEBMAP_CHECK_BANKS},
        {"neither copy", [](pellix_lebmap_header&) {}, 2, PELLIX_LEBMAP_CHECK_NOT_A_COPY},
    };
    // Some rows break several things at once to pin the order of checks: the erased header has
    // every field wrong yet must report the magic, and banks = 2 with LEB 9 must report the banks.
    for (const Case& c : cases) {
        // A fresh header per case keeps one corruption from leaking into the next.
        pellix_lebmap_header h = sample_header();
        c.corrupt(h);
        EXPECT_EQ(pellix_lebmap_header_check(&h, &geo, c.leb, nullptr), c.want) << c.what;
    }
}

TEST(LebmapPage0, ImageFollowsTheIdentityArea)
{
    const uint32_t chunk = 1024, page_bytes = 36864;
    // Prefilling with 0x5A tells bytes left alone from bytes cleared to zero.
    std::vector<uint8_t> page(page_bytes, 0x5A), body(PELLIX_LEBMAP_BODY_BYTES);
    // 7 is odd, so the pattern runs through all 256 byte values before repeating, and a body
    // shifted by a few bytes cannot match.
    for (uint32_t i = 0; i < body.size(); i++) body[i] = uint8_t(i * 7);
    pellix_lebmap_header h = sample_header();
    ASSERT_EQ(pellix_lebmap_page0_put_image(page.data(), page_bytes, chunk, &h, body.data()), 0);
    EXPECT_EQ(page[chunk - 1], 0x5A) << "the identity area is left alone";
    EXPECT_EQ(le::get32(&page[chunk]), PELLIX_LEBMAP_MAGIC_LO);
    EXPECT_EQ(std::memcmp(&page[chunk + 104], body.data(), body.size()), 0);
    // The rest of the page after the image must be zeroed, not left at 0x5A.
    for (uint32_t i = chunk + PELLIX_LEBMAP_IMAGE_BYTES; i < page_bytes; i++) ASSERT_EQ(page[i], 0) << i;
    pellix_lebmap_header back{};
    std::vector<uint8_t> body_back(PELLIX_LEBMAP_BODY_BYTES);
    ASSERT_EQ(pellix_lebmap_page0_get_image(page.data(), page_bytes, chunk, &back, body_back.data()), 0);
    EXPECT_EQ(std::memcmp(&back, &h, sizeof(h)), 0);
    EXPECT_EQ(body_back, body);
    // A page one byte short of identity area + header + body is refused.
    const uint32_t need = chunk + PELLIX_LEBMAP_IMAGE_BYTES;
    EXPECT_EQ(pellix_lebmap_page0_put_image(page.data(), need - 1, chunk, &h, nullptr), -22);
    EXPECT_EQ(pellix_lebmap_page0_get_image(page.data(), need - 1, chunk, &back, nullptr), -22);
    // Exactly enough room is accepted, which fixes the limit between need - 1 and need; a null
    // body is allowed here.
    EXPECT_EQ(pellix_lebmap_page0_put_image(page.data(), need, chunk, &h, nullptr), 0);
}

TEST(LebmapHeader, DaysSince1970)
{
    EXPECT_EQ(pellix_lebmap_days(0), 0u);
    EXPECT_EQ(pellix_lebmap_days(86399), 0u);
    EXPECT_EQ(pellix_lebmap_days(86400), 1u);
    // Partial days round down: 19675 * 86400 = 1699920000, leaving 80000 seconds.
    EXPECT_EQ(pellix_lebmap_days(1700000000), 19675u);
}

}  // namespace
