// The NAND parts the card can carry: what each answers to READ ID and how its
// array is shaped (page, spare, pages per block, blocks, LUNs, two-plane mode,
// clock). One table, parts.cpp.
#pragma once
#include <cstdint>
#include <string>

namespace talvex::sim::nand {

enum PartFlags : uint32_t {
    part_equalizes = 1u << 0,  // EQ: read equalization settings
    part_slc_feature = 1u << 1,  // feature 0x91 selects SLC / MLC operation
    part_feature_92 = 1u << 2,  // feature 0x92 is written at identification
    part_vendor_bytes = 1u << 3,  // 0x5C 0xC5 vendor command bytes
};

struct NandPart {
    uint8_t id[5];
    bool mlc;
    uint32_t page_bytes;
    uint32_t spare_bytes;
    uint32_t pages_per_block;
    uint32_t blocks;  // per LUN
    uint32_t remap_n;  // block remap: b < N stays, else b + M (0: none)
    uint32_t remap_m;
    uint32_t luns;  // per chip enable
    uint32_t two_plane_mode;  // 0: none, else the read/program command mode 1-3
    uint32_t clock_period_ps;  // 0: no clock given
    uint32_t capture_delay_ps;
    uint32_t valid_delay;
    uint32_t flags;
};

// The part with these five id bytes, or null.
const NandPart* nand_part_by_id(const uint8_t id[5]);
// Parses "2C 68 01 A6 89" (spaces or none); false on anything else.
bool parse_part_id(const std::string& text, uint8_t out[5]);

}  // namespace talvex::sim::nand
