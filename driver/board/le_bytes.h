// Little-endian fields of on-flash records, independent of the host's byte order.
#pragma once
#include <cstdint>

inline uint16_t pellix_get16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t pellix_get32(const uint8_t* p)
{
    // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit. Bytes 78 56 34 12 read as 0x12345678.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t pellix_get64(const uint8_t* p)
{
    return uint64_t(pellix_get32(p)) | uint64_t(pellix_get32(p + 4)) << 32;
}
inline void pellix_put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void pellix_put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}
inline void pellix_put64(uint8_t* p, uint64_t v)
{
    // The low half goes first, matching pellix_get64.
    pellix_put32(p, uint32_t(v));
    pellix_put32(p + 4, uint32_t(v >> 32));
}
