// Bounded formatting, number parsing and the driver's exported UUID helpers.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Formats at most size - 1 characters, always terminated. 0, 0x80000005 when
// the text was cut, 0xC000000D for a size of 0 or above 0x7FFFFFFF.
uint32_t kvkl_vsnprintf(char* buf, size_t size, const char* format, va_list args);
// Length of the text written (at most size - 1); with a null buffer the
// length the text would take within `size` (4,096 when size is 0); -12 when
// no measuring buffer can be had.
int kvkl_snprintf(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Bases 2, 8, 10 and 16 (base 16 takes a leading "0x"/"0X"); parsing stops
// at the first non-digit, whose position goes to *end. Too many characters
// for the width give all ones; a base above 16 gives 0 with *end = text.
uint32_t kvkl_strtoul(const char* text, const char** end, unsigned base);
uint64_t kvkl_strtoull(const char* text, const char** end, unsigned base);
// True when `c` is a digit (0-9, a-f, A-F) below `base`; its value in *value.
bool kvkl_hex_digit(char c, uint32_t* value, unsigned base);

// Exported UUID helpers.
void vkl_uuid_copy(uint8_t* dst, const uint8_t* src);
// "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" into 37 bytes; returns the length (36).
int vkl_uuid_unparse(const uint8_t* uuid, char* text);
constexpr size_t VKL_UUID_TEXT_SIZE = 37;
