// How a bank page's bytes lie on the pads: payload chunks with their check
// bytes form the raw stream; a plane's raw bytes are striped over its data
// pads, one byte per pad in turn; the parity pad holds the XOR of every row.
// Shared by the flush-pages program, the read path and the factory step.
#pragma once
#include <cstdint>
#include <vector>

#include "sim/nand/config.h"

namespace talvex::sim::nand {

// Payload (whole chunks) to raw stream: each chunk followed by its check
// bytes, which the engine keeps zero (see README).
std::vector<uint8_t> raw_from_payload(const NandConfig& cfg, const std::vector<uint8_t>& payload);

// Stripes `r` raw bytes over `d` data pads: raw byte b goes to dst[b mod d]
// at offset b / d. A data pad with no byte in a partial last row gets 0xFF
// there; `parity` (when not null) gets the XOR of each row. Rows written:
// ceil(r / d).
void stripe(const uint8_t* raw, uint32_t r, uint32_t d, uint8_t* const* dst, uint8_t* parity);

// The inverse over a range: out[i] = raw byte o + i of the plane, taken
// from src[(o + i) mod d] at offset (o + i) / d.
void gather(const uint8_t* const* src, uint32_t d, uint64_t o, uint32_t len, uint8_t* out);

// The parity pad an LEB's tag selects among the pads of `usable` (the map
// format's bit picker): on a 25-pad bank whose pad 24 is usable, pad 24;
// otherwise, with p usable pads, the (p - tag mod p)-th usable pad counted
// from pad 0. -1 when no pad is usable.
int tag_parity_pad(uint32_t total_pads, uint32_t usable, uint32_t tag);

} // namespace talvex::sim::nand
