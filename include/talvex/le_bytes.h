// Little-endian loads and stores of 16-, 32- and 64-bit values at any byte
// address (unaligned ones included): the one set of byte helpers for the
// on-flash, EEPROM, registry and control-request bytes that the driver, the
// library, the host and the tools decode. Assembled byte by byte, so that the
// result does not depend on the host's own order or alignment rules.
#pragma once
#include <cstdint>

namespace le {

inline uint16_t get16(const void* at)
{
    const auto* p = static_cast<const uint8_t*>(at);
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t get32(const void* at)
{
    const auto* p = static_cast<const uint8_t*>(at);
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline uint64_t get64(const void* at)
{
    const auto* p = static_cast<const uint8_t*>(at);
    return uint64_t{get32(p)} | uint64_t{get32(p + 4)} << 32;
}

inline void put16(void* at, uint16_t v)
{
    auto* p = static_cast<uint8_t*>(at);
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void put32(void* at, uint32_t v)
{
    auto* p = static_cast<uint8_t*>(at);
    put16(p, static_cast<uint16_t>(v));
    put16(p + 2, static_cast<uint16_t>(v >> 16));
}

inline void put64(void* at, uint64_t v)
{
    auto* p = static_cast<uint8_t*>(at);
    put32(p, static_cast<uint32_t>(v));
    put32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace le
