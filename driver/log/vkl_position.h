// Log positions and position keys.
//
// A log position names one packet: EB x positions_per_eb + 16 + packet, with
// positions_per_eb = packets per EB + 1. Positions 0-15 name no packet (the
// block device uses them to mark sectors taken without data) and stay what
// they are under every advance; all ones is the invalid position.
// A position key orders every packet of a log by age: EB sequence x 2^24 +
// packet index.
#pragma once

#include <cstdint>

#include "driver/channel/packet_layout.h"

constexpr uint64_t VKL_LOG_POS_FIRST = 16;
constexpr uint64_t VKL_LOG_POS_INVALID = ~0ull;
constexpr unsigned VKL_POS_KEY_SHIFT = 24;

inline uint64_t vkl_log_position(uint32_t positions_per_eb, uint16_t eb, uint32_t packet)
{
    return static_cast<uint64_t>(eb) * positions_per_eb + VKL_LOG_POS_FIRST + packet;
}

// Splits a position into EB and packet; false for a reserved position.
inline bool vkl_log_position_split(uint32_t positions_per_eb, uint64_t pos, uint16_t* eb, uint32_t* packet)
{
    if (pos < VKL_LOG_POS_FIRST || positions_per_eb == 0) return false;
    uint64_t rel = pos - VKL_LOG_POS_FIRST;
    uint64_t e = rel / positions_per_eb;
    if (e > 0xFFFF) return false;
    *eb = static_cast<uint16_t>(e);
    *packet = static_cast<uint32_t>(rel % positions_per_eb);
    return true;
}

inline uint64_t vkl_position_key(uint64_t sequence, uint32_t packet)
{
    return (sequence << VKL_POS_KEY_SHIFT) + packet;
}
inline uint64_t vkl_position_key_sequence(uint64_t key) { return key >> VKL_POS_KEY_SHIFT; }
inline uint32_t vkl_position_key_packet(uint64_t key)
{
    return static_cast<uint32_t>(key & ((1u << VKL_POS_KEY_SHIFT) - 1));
}

// Packets an EB of `payload` bytes holds between the opener and closer
// areas (the channel lays them out).
inline uint32_t vkl_packets_in_eb(uint32_t payload, uint32_t opener, uint32_t closer, uint32_t packet)
{
    return pellix_packets_in_eb(payload, opener, closer, packet);
}

struct vkl_log;
struct pellix_request;

// The position n packets after `pos` along the log's chain: `pos` itself
// when reserved, all ones when the chain ends first.
uint64_t vkl_log_addr_advance(vkl_log* log, uint64_t pos, uint64_t n);
// Packets erase block `eb` holds in the log.
uint32_t vkl_log_eb_packets(vkl_log* log, uint16_t eb);
// Builds chain_order (ordinal of each EB) and chain_ebs (EB at each
// ordinal) from the chain; 0xFFFF outside it. 0 or -ENOMEM (both freed).
int vkl_log_build_eb_order(vkl_log* log);
// Fills `req` to read the whole flash page holding packet `packet` (plus
// `extra` bytes) of `eb`, with a zeroed 128-byte packet mask at `mask`.
int vkl_log_packet_read_setup(vkl_log* log, pellix_request* req, uint16_t eb, uint32_t packet, uint32_t extra,
                              void* mask);
// Index of the packet in which the page holding that packet starts.
uint32_t vkl_log_packets_before(vkl_log* log, uint16_t eb, uint32_t packet, uint32_t extra);
