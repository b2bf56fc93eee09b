// How a bank page's bytes lie on the pads: payload chunks with their check
// bytes form the raw stream; a plane's raw bytes are striped over its data
// pads, one byte per pad in turn; the parity pad holds the XOR of every row.
// Shared by the array, the read path and the factory step.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/nand/config.h"

namespace talvex::sim::nand {

// Payload (whole chunks) to raw stream: each chunk followed by its check
// bytes, which the engine keeps zero (see README).
std::vector<uint8_t> raw_from_payload(const NandConfig& cfg, const uint8_t* payload, size_t bytes);
// The same into `raw` (kept by the caller: no allocation per page).
void raw_from_payload(const NandConfig& cfg, const uint8_t* payload, size_t bytes, std::vector<uint8_t>& raw);
inline std::vector<uint8_t> raw_from_payload(const NandConfig& cfg, const std::vector<uint8_t>& payload)
{
    return raw_from_payload(cfg, payload.data(), payload.size());
}

// A raw stream left as the payload it is made of (no copy): each `chunk`
// payload bytes are followed by `check` zero bytes.
struct ChunkedRaw {
    const uint8_t* payload = nullptr;
    uint32_t chunk = 0, check = 0;
    // Calls piece(data, len) for the raw bytes [at, at + len) in order; data
    // is null for check bytes (zeros).
    template <typename F>
    void pieces(uint64_t at, uint64_t len, F piece) const
    {
        const uint64_t rc = uint64_t(chunk) + check;
        while (len > 0) {
            const uint64_t c = at / rc, in = at % rc;
            const uint64_t k = in < chunk ? std::min<uint64_t>(len, chunk - in) : std::min<uint64_t>(len, rc - in);
            piece(in < chunk ? payload + c * chunk + in : nullptr, k);
            at += k;
            len -= k;
        }
    }
    // The raw bytes [at, at + len) made whole in `out`.
    void copy(uint64_t at, uint64_t len, uint8_t* out) const
    {
        pieces(at, len, [&out](const uint8_t* data, uint64_t n) {
            if (data)
                std::memcpy(out, data, n);
            else
                std::memset(out, 0, n);
            out += n;
        });
    }
};

// Where a pad page's bytes lie: byte x at base + x * step. The array keeps a
// programmed page as its raw stream (data pad j of d at step d from j) and
// the parity pad's page; copies are plain (step 1).
struct PadView {
    uint8_t* base = nullptr;
    size_t step = 1;
    uint8_t* at(uint64_t x) const { return base + x * step; }
    static PadView plain(const uint8_t* p) { return {const_cast<uint8_t*>(p), 1}; }
};

// out[i] = raw byte o + i of a plane striped over `d` data pads: taken from
// src[(o + i) mod d] at offset (o + i) / d.
void gather(const PadView* src, uint32_t d, uint64_t o, uint32_t len, uint8_t* out);

// XOR of each row of `rows` rows of `d` bytes of a raw stream.
void row_parity(const uint8_t* stream, uint32_t d, uint32_t rows, uint8_t* out);
// The same for the rows of a chunked raw stream that start at raw byte `at`.
void row_parity(const ChunkedRaw& stream, uint64_t at, uint32_t d, uint32_t rows, uint8_t* out);

// The parity pad an LEB's tag selects among the pads of `usable` (the map
// format's bit picker): on a 25-pad bank whose pad 24 is usable, pad 24;
// otherwise, with p usable pads, the (p - tag mod p)-th usable pad counted
// from pad 0. -1 when no pad is usable.
int tag_parity_pad(uint32_t total_pads, uint32_t usable, uint32_t tag);

}  // namespace talvex::sim::nand
