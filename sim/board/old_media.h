// Old-format flash contents for the old-format factory variant: an old LEB
// map (identity record, old map header, an old media event log recording a
// replaced pad) in LEBs 0 and 1, and old data erase-block headers carrying
// erase counts and NV data in the LEBs after them. Written through the NAND
// side's array and page layout; the NAND factory writes no new map.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/datapath.h"

namespace talvex::sim::board {

// Data LEBs given old headers, and the pad the old event log records as replaced.
inline constexpr uint32_t old_first_data_leb = 2, old_data_lebs = 8;
inline constexpr uint16_t old_replaced_pad = 2;

// The old scrambler's bytes for `len` bytes from stream offset `offset`.
void old_scramble(uint8_t* buf, size_t len, uint64_t offset, uint16_t tag);

// Writes the old contents into the NAND array of pipeline 0 (in `dir`).
// `map_form` 1: the old map header starts with its magic; 2: the header's
// second form, its own magic at byte 36 (byte 0 holds no magic).
bool write_old_media(const std::string& dir, const ImageSection& nand_section, std::string& error, int map_form = 1);

}  // namespace talvex::sim::board
