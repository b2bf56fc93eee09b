#include "sim/nand/layout.h"

#include <bit>
#include <cstring>

namespace talvex::sim::nand {

std::vector<uint8_t> raw_from_payload(const NandConfig& cfg, const std::vector<uint8_t>& payload) {
    uint32_t cs = cfg.chunk_bytes(), rc = cfg.raw_chunk_bytes();
    std::vector<uint8_t> raw(payload.size() / cs * rc, 0);
    for (size_t c = 0, o = 0; c + cs <= payload.size(); c += cs, o += rc) std::memcpy(raw.data() + o, payload.data() + c, cs);
    return raw;
}

void stripe(const uint8_t* raw, uint32_t r, uint32_t d, uint8_t* const* dst, uint8_t* parity) {
    if (d == 0) return;
    uint32_t full = r / d;  // whole rows
    uint32_t x = 0;
    // Eight rows at a time: one 8-byte store per pad.
    for (; x + 8 <= full; x += 8) {
        uint64_t par = 0;
        const uint8_t* base = raw + size_t(x) * d;
        for (uint32_t i = 0; i < d; i++) {
            uint64_t w = 0;
            for (uint32_t k = 0; k < 8; k++) w |= uint64_t(base[size_t(k) * d + i]) << (8 * k);
            std::memcpy(dst[i] + x, &w, 8);
            par ^= w;
        }
        if (parity) std::memcpy(parity + x, &par, 8);
    }
    for (; x < full; x++) {
        uint8_t par = 0;
        for (uint32_t i = 0; i < d; i++) {
            uint8_t v = raw[size_t(x) * d + i];
            dst[i][x] = v;
            par ^= v;
        }
        if (parity) parity[x] = par;
    }
    if (uint32_t rest = r - full * d) {
        uint8_t par = 0;
        for (uint32_t i = 0; i < d; i++) {
            uint8_t v = i < rest ? raw[size_t(full) * d + i] : 0xFF;
            dst[i][full] = v;
            par ^= v;
        }
        if (parity) parity[full] = par;
    }
}

void gather(const uint8_t* const* src, uint32_t d, uint64_t o, uint32_t len, uint8_t* out) {
    if (d == 0) return;
    uint32_t i = 0;
    // Up to a row boundary.
    for (; i < len && (o + i) % d != 0; i++) out[i] = src[(o + i) % d][(o + i) / d];
    uint64_t row = (o + i) / d;
    // Eight whole rows at a time: one 8-byte load per pad.
    for (; i + 8 * d <= len; i += 8 * d, row += 8)
        for (uint32_t p = 0; p < d; p++) {
            uint64_t w;
            std::memcpy(&w, src[p] + row, 8);
            uint8_t* t = out + i + p;
            for (uint32_t k = 0; k < 8; k++) t[size_t(k) * d] = uint8_t(w >> (8 * k));
        }
    for (; i < len; i++) out[i] = src[(o + i) % d][(o + i) / d];
}

int tag_parity_pad(uint32_t total_pads, uint32_t usable, uint32_t tag) {
    if (total_pads == 25 && (usable >> 24 & 1)) return 24;
    uint32_t p = static_cast<uint32_t>(std::popcount(usable));
    if (p == 0) return -1;
    uint32_t want = p - tag % p;  // 1 .. p
    for (uint32_t pad = 0; pad < 32; pad++)
        if ((usable >> pad & 1) && --want == 0) return static_cast<int>(pad);
    return -1;
}

} // namespace talvex::sim::nand
