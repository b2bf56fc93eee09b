#include "sim/nand/layout.h"

#include <bit>
#include <cstring>

namespace talvex::sim::nand {

std::vector<uint8_t> raw_from_payload(const NandConfig& cfg, const uint8_t* payload, size_t bytes) {
    std::vector<uint8_t> raw;
    raw_from_payload(cfg, payload, bytes, raw);
    return raw;
}

void raw_from_payload(const NandConfig& cfg, const uint8_t* payload, size_t bytes, std::vector<uint8_t>& raw) {
    uint32_t cs = cfg.chunk_bytes(), rc = cfg.raw_chunk_bytes();
    raw.resize(bytes / cs * rc);
    for (size_t c = 0, o = 0; c + cs <= bytes; c += cs, o += rc) {
        std::memcpy(raw.data() + o, payload + c, cs);
        std::memset(raw.data() + o + cs, 0, rc - cs);
    }
}

void gather(const PadView* src, uint32_t d, uint64_t o, uint32_t len, uint8_t* out) {
    if (d == 0 || len == 0) return;
    uint64_t row = o / d;
    size_t i = 0;
    for (uint32_t p = static_cast<uint32_t>(o % d); p < d && i < len; p++) out[i++] = *src[p].at(row);
    for (row++; i < len; row++)
        for (uint32_t p = 0; p < d && i < len; p++) out[i++] = *src[p].at(row);
}

void row_parity(const uint8_t* stream, uint32_t d, uint32_t rows, uint8_t* out) {
    if (d % 8 == 0) {  // whole words per row
        for (uint32_t x = 0; x < rows; x++) {
            uint64_t w = 0, v;
            for (uint32_t k = 0; k < d; k += 8) {
                std::memcpy(&v, stream + size_t(x) * d + k, 8);
                w ^= v;
            }
            w ^= w >> 32;
            w ^= w >> 16;
            w ^= w >> 8;
            out[x] = uint8_t(w);
        }
        return;
    }
    for (uint32_t x = 0; x < rows; x++) {
        uint8_t v = 0;
        for (uint32_t k = 0; k < d; k++) v ^= stream[size_t(x) * d + k];
        out[x] = v;
    }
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
