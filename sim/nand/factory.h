// The NAND contents of a new card: every block erased except the primary and
// shadow LEB-map copies (LEBs 0 and 1), each on bank 0's page 0: the identity
// record replicated once per data pad in the first chunk, then the map header
// and an empty body.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/nand/array.h"
#include "sim/nand/config.h"

namespace talvex::sim::nand {

inline constexpr uint64_t leb_map_magic = 0x77A54B6C47215A77ull;
inline constexpr uint32_t leb_map_revision = 7;
inline constexpr uint32_t leb_map_body_bytes = 32768;

// The identity record as stored: 8 data bytes (tag, layout mode, pad mask;
// bytes 2-7 randomized) BCH-encoded by the scheme of the data pad count, with
// the erased-page transform. Empty when no scheme fits the pad count.
std::vector<uint8_t> identity_codeword(uint16_t tag, uint16_t layout_mode, uint32_t pad_mask, uint32_t data_pads);

// Payload of a map copy's page 0 (`page_payload` bytes).
std::vector<uint8_t> leb_map_page(const NandConfig& cfg, uint32_t planes, uint16_t tag, uint32_t days,
                                  uint32_t page_payload);

// Programs both map copies into `array` (one plane, or two planes split as the
// driver splits a page), copy i (LEB i) with identity tag tags[i] and striped
// with the parity pad that tag selects. False with `error` when the page
// cannot hold them.
bool write_leb_map_copies(NandArray& array, const NandConfig& cfg, uint32_t planes, uint32_t days,
                          const uint16_t tags[2], std::string& error);

}  // namespace talvex::sim::nand
