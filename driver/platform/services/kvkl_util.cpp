/*
 * Parses unsigned numbers, formats bounded strings, and copies or prints 16-byte UUIDs. Both
 * number parsers share one scan that reports a value too large for its width as all ones, and
 * kvkl_snprintf builds on kvkl_vsnprintf but returns the length actually kept instead of a status.
 */
#include "driver/platform/services/kvkl_util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/platform/services/kvkl_mem.h"
#include "talvex/ntstatus.h"

namespace {

constexpr uint32_t STATUS_BUFFER_OVERFLOW = talvex::NT_STATUS_BUFFER_OVERFLOW;
constexpr uint32_t STATUS_INVALID_PARAMETER = talvex::NT_STATUS_INVALID_PARAMETER;

// Digits allowed for a width: (bits, base) -> count.
unsigned max_digits(unsigned bits, unsigned base)
{
    // A result of 0 marks a base that parse does not support.
    switch (base) {
    case 2: return bits;
    case 8: return bits == 32 ? 11 : 22;
    case 10: return bits == 32 ? 10 : 20;
    case 16: return bits == 32 ? 8 : 16;
    default: return 0;
    }
}

// Parses up to the first character that is not a digit of the base; the
// scan never passes the terminating NUL.
uint64_t parse(const char* text, const char** end, unsigned base, unsigned bits)
{
    const uint64_t ones = bits == 32 ? 0xFFFFFFFFull : ~0ull;
    // Set first, so the early return still leaves the end pointer at the start of the text.
    if (end) *end = text;
    if (!text || base > 16) return 0;
    const char* p = text;
    unsigned consumed = 0;
    unsigned prefix = 0;
    if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        consumed = prefix = 2;
    }
    // In an unsupported base up to 16, text with at least one digit yields all ones and text
    // without digits yields 0.
    const bool known = max_digits(bits, base) != 0;
    uint64_t v = 0;
    bool overflow = false;
    uint32_t d;
    while (kvkl_hex_digit(*p, &d, base)) {
        // Overflow of the width is all ones too: a value that does not fit
        // must never come back as a small wrapped number.
        if (v > (ones - d) / base) overflow = true;
        v = (v * base + d) & ones;
        p++;
        consumed++;
    }
    if (end) *end = p;
    if (!known && consumed > prefix) return ones;
    // Leading zeros count as digits, so nine hex digits such as 000000001 give all ones at 32
    // bits, while 0x1F gives 31 because the prefix is allowed for. A genuine 4294967295 looks the
    // same as an overflow.
    if (overflow || consumed > max_digits(bits, base) + prefix) return ones;
    return v;
}

}  // namespace

// Accepts digits of any base up to 16. On failure *value is left untouched, and NUL fails too,
// which is what stops the scan in parse.
bool kvkl_hex_digit(char c, uint32_t* value, unsigned base)
{
    uint32_t v;
    if (c >= '0' && c <= '9')
        v = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
        v = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
        v = static_cast<uint32_t>(c - 'A' + 10);
    else
        return false;
    if (v >= base) return false;
    if (value) *value = v;
    return true;
}

uint32_t kvkl_strtoul(const char* text, const char** end, unsigned base)
{
    return static_cast<uint32_t>(parse(text, end, base, 32));
}

uint64_t kvkl_strtoull(const char* text, const char** end, unsigned base) { return parse(text, end, base, 64); }

uint32_t kvkl_vsnprintf(char* buf, size_t size, const char* format, va_list args)
{
    if (!buf || size == 0 || size > 0x7FFFFFFF) return STATUS_INVALID_PARAMETER;
    int n = std::vsnprintf(buf, size, format, args);
    if (n < 0) {
        buf[0] = '\0';
        return STATUS_INVALID_PARAMETER;
    }
    // Truncated output is still terminated: six characters into a size of 4 leave three plus the
    // NUL, and the overflow status is returned.
    return static_cast<size_t>(n) >= size ? STATUS_BUFFER_OVERFLOW : 0;
}

int kvkl_snprintf(char* buf, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int len;
    if (!buf) {
        // Measure within the size given (4,096 when none).
        const size_t tmp_size = size ? size : 4096;
        char* tmp = static_cast<char*>(kvkl_malloc(tmp_size, KVKL_TAG_KOBJ));
        if (!tmp) {
            va_end(args);
            return -ENOMEM;
        }
        kvkl_vsnprintf(tmp, tmp_size, format, args);
        // The length is taken from the text that fitted, so measuring 20 characters with a size of
        // 8 returns 7, not 20.
        len = static_cast<int>(std::strlen(tmp));
        kvkl_free(tmp);
    } else {
        if (kvkl_vsnprintf(buf, size, format, args) == STATUS_INVALID_PARAMETER)
            len = 0;
        else
            len = static_cast<int>(std::strlen(buf));
    }
    va_end(args);
    return len;
}

void vkl_uuid_copy(uint8_t* dst, const uint8_t* src) { std::memcpy(dst, src, 16); }

int vkl_uuid_unparse(const uint8_t* u, char* text)
{
    // Bytes are taken most significant first, so the text shows them in storage order. The casts
    // come before the shifts because a byte of 0x80 or more shifted by 24 would not fit a signed
    // int.
    const uint32_t a =
        static_cast<uint32_t>(u[0]) << 24 | static_cast<uint32_t>(u[1]) << 16 | static_cast<uint32_t>(u[2]) << 8 | u[3];
    const unsigned b = static_cast<unsigned>(u[4] << 8 | u[5]);
    const unsigned c = static_cast<unsigned>(u[6] << 8 | u[7]);
    return std::snprintf(text, VKL_UUID_TEXT_SIZE, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", a, b, c, u[8],
                         u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}
