// The log's packets as the channel lays them out and indexes them: how many
// an erase block holds, and the address in a packet header.
#pragma once

#include <cstdint>

// Packets an EB of `payload` bytes holds between the opener and closer
// areas: floor((payload - closer - opener) / packet), 0 when negative.
inline uint32_t pellix_packets_in_eb(uint32_t payload, uint32_t opener, uint32_t closer, uint32_t packet)
{
    uint64_t used = static_cast<uint64_t>(opener) + closer;
    if (packet == 0 || payload <= used) return 0;
    return static_cast<uint32_t>((payload - used) / packet);
}

// The address in the 8 header bytes at `bytes` (flash order: opcode, then
// address bits 48-55, 32-47 and 0-31, little-endian).
inline uint64_t pellix_packet_header_address(const void* bytes)
{
    const auto* b = static_cast<const uint8_t*>(bytes);
    return static_cast<uint64_t>(b[1]) << 48 | static_cast<uint64_t>(b[2] | b[3] << 8) << 32 |
           (static_cast<uint32_t>(b[4]) | static_cast<uint32_t>(b[5]) << 8 | static_cast<uint32_t>(b[6]) << 16 |
            static_cast<uint32_t>(b[7]) << 24);
}
