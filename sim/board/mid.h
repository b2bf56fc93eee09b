// Manufacturing information (MID) blocks as the card's EEPROMs hold them:
// 1,024 bytes of sections {0x02, type, u16 L, items, u16 CRC-16}, the list
// ended by a byte other than 0x02 and the rest 0xFF; and the older MID1 layout
// of old-format cards. The factory builds them here; tests decode them with
// the same walker the card's node tree uses for nothing but reading bytes.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/datapath.h"

namespace talvex::sim::board {

inline constexpr size_t mid_block_bytes = 1024;

enum MidSection : uint8_t {
    mid_product = 1,
    mid_controller = 2,
    mid_nand = 3,
    mid_adapter_power = 4,
    mid_extra = 5,
};

// CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF, no reflection).
uint16_t mid_crc16(const uint8_t* data, size_t len);
// CRC-8 of MID1 records (polynomial 0x07, initial 0xFF).
uint8_t mid1_crc8(const uint8_t* data, size_t len);

struct MidItem {
    uint8_t tag;
    std::vector<uint8_t> value;
};

struct MidSectionData {
    uint8_t type = 0;
    std::vector<MidItem> items;
    uint32_t number(uint8_t tag, uint32_t dflt = 0) const;  // read by length, as the driver does
    std::string text(uint8_t tag) const;
    bool has(uint8_t tag) const;
};

// Builds a block: sections in order, each with its CRC; `terminator` after the
// last; 0xFF after it.
class MidBuilder {
public:
    MidBuilder& section(uint8_t type);
    MidBuilder& u8(uint8_t tag, uint8_t v);
    MidBuilder& u16(uint8_t tag, uint16_t v);
    MidBuilder& u32(uint8_t tag, uint32_t v);
    MidBuilder& text(uint8_t tag, const std::string& s);
    std::vector<uint8_t> block(uint8_t terminator = 0x55) const;

private:
    std::vector<MidSectionData> sections_;
};

// Walks a block's sections until the first invalid one (marker, length or
// CRC), as the hardware description defines validity.
std::vector<MidSectionData> mid_parse(const std::vector<uint8_t>& block);

// What the factory puts into a new card's MID (from the [board] section).
struct MidInputs {
    std::string product = "Talvex simulated flash card";
    std::string product_serial;
    std::string board_serial;
    // Controller tag 5: the part number firmware archives name their sections
    // by (written when set; the update reads it to pick its images).
    std::string part_number;
    uint16_t board_type = 7;
    uint8_t capacitor_monitor = 1;
    uint32_t capacity_mb = 0;
    uint32_t max_capacity_mb = 0;
    uint32_t sector_size = 512;
    uint32_t endurance_tb = 0;
    uint8_t two_plane = 0;
    uint16_t lifespan_days = 1825;
    uint16_t leb_base = 0;
    uint16_t leb_count = 0;
    uint16_t temp_range = 85;
    uint8_t module_mask = 0;
    uint8_t powercut_level = 1;
    uint16_t ageing_x100 = 100;
    // NAND tags 6-9 (extender allowed, bypass honoured, restart when the
    // bypass is cleared, target-date changes accepted), all 1 when set.
    bool lifetime_extender = false;
    bool external_power_override = false;
    // NAND tag 24: virtual controllers configured (written when 2 or more).
    uint8_t virtual_controllers = 1;
    // Items the hardware leaves open (tags in mid.cpp's own table), each
    // written only when set: the page-pair flag and the NAND clock overrides.
    uint8_t page_pair = 0;
    uint16_t clock_period_ps = 0;
    uint16_t clock_delay_ps = 0;
    uint8_t valid_delay = 0;
};

// MID variants a factory can make (the `mid` key of [board]).
#define TALVEX_MID_VARIANTS(X)                                                 \
    X(good, "Product, Controller, NAND and extra-parameters sections")         \
    X(missing_nand, "the NAND section left out")                               \
    X(bad_crc, "the NAND section's checksum broken (the walk ends before it)") \
    X(mid1, "the older MID1 layout (old-format card)")                         \
    X(blank, "every EEPROM erased (0xFF)")

enum class MidVariant : uint8_t {
#define TALVEX_X(n, d) n,
    TALVEX_MID_VARIANTS(TALVEX_X)
#undef TALVEX_X
};
bool mid_variant_from_text(const std::string& s, MidVariant& out);

// The controller EEPROM's block (0xA0) for a variant. Adapter EEPROMs stay blank.
std::vector<uint8_t> mid_controller_block(const MidInputs& in, MidVariant v);

// MID1: header {1, u16 offsets[7], crc8}; records {type, n, content (last byte
// its check byte)}. The factory writes a board record (slot 0), a product
// record and a NAND record of type 8.
std::vector<uint8_t> mid1_block(const MidInputs& in);

}  // namespace talvex::sim::board
