// Bounded formatting, number parsing and the UUID helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/platform/services/kvkl_util.h"

namespace {

// One row is run through both parsers. A single end value serves both, since they must consume the
// same characters even where their results differ.
struct ParseCase {
    const char* text;
    unsigned base;
    uint64_t value32;  // kvkl_strtoul
    uint64_t value64;  // kvkl_strtoull
    size_t end;  // characters consumed
};

TEST(KvklStrtoul, Table)
{
    const ParseCase cases[] = {
        {"0x1A", 16, 26, 26, 4},
        {"0X1aZ", 16, 26, 26, 4},
        {"1A", 16, 26, 26, 2},
        {"12345", 10, 12345, 12345, 5},
        {"4294967295", 10, 0xFFFFFFFF, 4294967295ull, 10},
        {"4294967296", 10, 0xFFFFFFFF, 4294967296ull, 10},  // does not fit 32 bits: all ones
        {"12345678901", 10, 0xFFFFFFFF, 12345678901ull, 11},  // 11 digits
        {"00000000001", 10, 0xFFFFFFFF, 1, 11},  // the digit count rule alone
        {"777", 8, 511, 511, 3},
        {"789", 8, 7, 7, 1},
        {"101", 2, 5, 5, 3},
        {"102", 2, 2, 2, 2},
        {"ffffffff", 16, 0xFFFFFFFF, 0xFFFFFFFF, 8},
        {"0x100000000", 16, 0xFFFFFFFF, 0x100000000ull, 11},
        {"18446744073709551615", 10, 0xFFFFFFFF, ~0ull, 20},
        {"18446744073709551616", 10, 0xFFFFFFFF, ~0ull, 20},
        {"", 10, 0, 0, 0},
        {"x", 10, 0, 0, 0},
        {"12", 17, 0, 0, 0},  // base above 16
        {"12", 3, 0xFFFFFFFF, ~0ull, 2},  // other base: all ones once a digit is read
        {"9", 3, 0, 0, 0},
    };
    // The end position is checked for overflowing input too: 4294967296 gives all ones in 32 bits,
    // yet all 10 digits count as consumed. Parsing goes on to the last digit instead of stopping
    // where the value no longer fits.
    for (const ParseCase& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(kvkl_strtoul(c.text, &end, c.base), static_cast<uint32_t>(c.value32)) << c.text << " base " << c.base;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << c.text;
        EXPECT_EQ(kvkl_strtoull(c.text, &end, c.base), c.value64) << c.text << " base " << c.base;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << c.text;
    }
}

TEST(KvklStrtoul, NeverReadsPastTheText)
{
    // Texts in buffers of exactly their size: AddressSanitizer reports any
    // read past the terminating NUL.
    for (const char* t : {"12345678901", "0x", "0", "0xFFFFFFFFF", "11111111111111111111111111111111111"}) {
        // The block holds the text and its NUL and not a byte more, so a read beyond the end
        // leaves the allocation.
        const size_t n = std::strlen(t) + 1;
        char* exact = static_cast<char*>(std::malloc(n));
        std::memcpy(exact, t, n);
        const char* end = nullptr;
        kvkl_strtoul(exact, &end, 16);
        // The end pointer may reach the NUL at exact + n - 1 but not pass it. The other two calls
        // are made for their memory accesses alone.
        EXPECT_LE(end, exact + n - 1);
        kvkl_strtoull(exact, &end, 2);
        kvkl_strtoul(exact, &end, 10);
        std::free(exact);
    }
}

TEST(KvklHexDigit, DigitsBelowTheBaseOnly)
{
    // Starts at 99, which no digit can give, so the first check proves that the value was written.
    uint32_t v = 99;
    EXPECT_TRUE(kvkl_hex_digit('7', &v, 8));
    EXPECT_EQ(v, 7u);
    EXPECT_FALSE(kvkl_hex_digit('8', &v, 8));
    EXPECT_TRUE(kvkl_hex_digit('F', &v, 16));
    EXPECT_EQ(v, 15u);
    EXPECT_TRUE(kvkl_hex_digit('a', &v, 16));
    EXPECT_FALSE(kvkl_hex_digit('g', &v, 16));
    // The terminating NUL is not a digit in the largest base either, so a loop over digits stops
    // at the end of a text.
    EXPECT_FALSE(kvkl_hex_digit('\0', &v, 16));
}

TEST(KvklFormat, BoundedAndAlwaysTerminated)
{
    char buf[8];
    EXPECT_EQ(kvkl_snprintf(buf, sizeof buf, "%d", 12345), 5);
    EXPECT_STREQ(buf, "12345");
    // Unlike the C library function, the result is the number of characters stored and not the
    // length needed: 8 bytes hold 7 characters and the NUL.
    EXPECT_EQ(kvkl_snprintf(buf, sizeof buf, "%s", "0123456789"), 7);
    EXPECT_STREQ(buf, "0123456");
    // Without a buffer the text is only measured. Size 0 gives the full length of 10, while size 4
    // gives 3, as much as a buffer of that size would hold.
    EXPECT_EQ(kvkl_snprintf(nullptr, 0, "%s", "measure me"), 10);
    EXPECT_EQ(kvkl_snprintf(nullptr, 4, "%s", "measure me"), 3) << "measured within the size given";

    // Wraps the va_list variant, which returns a status instead of a length.
    auto vs = [](char* b, size_t n, const char* fmt, ...) {
        va_list a;
        va_start(a, fmt);
        uint32_t r = kvkl_vsnprintf(b, n, fmt, a);
        va_end(a);
        return r;
    };
    EXPECT_EQ(vs(buf, sizeof buf, "%s", "ok"), 0u);
    // Truncation has its own status, but the buffer still gets the 7 characters that fit and a
    // NUL.
    EXPECT_EQ(vs(buf, sizeof buf, "%s", "too long text"), 0x80000005u);
    EXPECT_EQ(std::strlen(buf), 7u);
    EXPECT_EQ(vs(buf, 0, "%s", "x"), 0xC000000Du);
    // A size of 2^31 is refused with the same status as size 0, although buf is a real buffer in
    // both calls.
    EXPECT_EQ(vs(buf, 0x80000000u, "%s", "x"), 0xC000000Du);
}

TEST(KvklUuid, TextLayoutAndCopy)
{
    uint8_t u[16];
    // Byte i is i * 0x11, so it prints as its own hex digit twice. The expected text therefore
    // shows that the bytes are written in memory order, with no swapping in the first three
    // groups.
    for (int i = 0; i < 16; i++) u[i] = static_cast<uint8_t>(i * 0x11);
    char text[VKL_UUID_TEXT_SIZE];
    // The length is 32 hex digits and 4 hyphens; the NUL is not counted.
    EXPECT_EQ(vkl_uuid_unparse(u, text), 36);
    EXPECT_STREQ(text, "00112233-4455-6677-8899-aabbccddeeff");
    uint8_t c[16] = {};
    vkl_uuid_copy(c, u);
    EXPECT_EQ(std::memcmp(c, u, 16), 0);
}

}  // namespace
