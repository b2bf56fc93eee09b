// How a bank page's bytes lie on the pads: payload chunks with their check
// bytes form the raw stream; a plane's raw bytes are striped over its data
// pads, one byte per pad in turn; the parity pad holds the XOR of every row.
// Shared by the flush-pages program and the factory step.
#pragma once
#include <cstdint>
#include <vector>

#include "sim/nand/config.h"

namespace talvex::sim::nand {

// Payload (whole chunks) to raw stream: each chunk followed by its check
// bytes, which the engine keeps zero (see README).
std::vector<uint8_t> raw_from_payload(const NandConfig& cfg, const std::vector<uint8_t>& payload);

// Stripes `r` raw bytes over the data pads of `data_mask` and fills the parity
// pad. `pads` gets one pad page (pad_page_bytes, 0xFF where nothing lands) per
// pad of the bank. False when the layout cannot hold the bytes.
bool stripe_plane(const NandConfig& cfg, const uint8_t* raw, uint32_t r, uint32_t data_mask, uint32_t parity,
                  std::vector<std::vector<uint8_t>>& pads);

// The parity pad an LEB's tag selects among the pads of `usable` (the map
// format's bit picker): on a 25-pad bank whose pad 24 is usable, pad 24;
// otherwise, with p usable pads, the (p - tag mod p)-th usable pad counted
// from pad 0. -1 when no pad is usable.
int tag_parity_pad(uint32_t total_pads, uint32_t usable, uint32_t tag);

} // namespace talvex::sim::nand
