#include "sim/nand/layout.h"

#include <bit>

namespace talvex::sim::nand {

std::vector<uint8_t> raw_from_payload(const NandConfig& cfg, const std::vector<uint8_t>& payload) {
    uint32_t cs = cfg.chunk_bytes(), rc = cfg.raw_chunk_bytes();
    std::vector<uint8_t> raw;
    raw.reserve(payload.size() / cs * rc);
    for (size_t c = 0; c + cs <= payload.size(); c += cs) {
        raw.insert(raw.end(), payload.begin() + static_cast<std::ptrdiff_t>(c),
                   payload.begin() + static_cast<std::ptrdiff_t>(c + cs));
        raw.insert(raw.end(), rc - cs, 0);
    }
    return raw;
}

bool stripe_plane(const NandConfig& cfg, const uint8_t* raw, uint32_t r, uint32_t data_mask, uint32_t parity,
                  std::vector<std::vector<uint8_t>>& pads) {
    uint32_t ppb = cfg.pad_page_bytes();
    uint32_t d = static_cast<uint32_t>(std::popcount(data_mask));
    uint32_t rows = d ? (r + d - 1) / d : 0;
    if (d == 0 || rows > ppb || parity >= cfg.total_pads || (data_mask >> parity & 1) ||
        (data_mask >> cfg.total_pads) != 0)
        return false;
    std::vector<uint32_t> order;
    for (uint32_t x = 0; x < cfg.total_pads; x++)
        if (data_mask >> x & 1) order.push_back(x);
    pads.assign(cfg.total_pads, std::vector<uint8_t>(ppb, 0xFF));
    for (uint32_t b = 0; b < r; b++) pads[order[b % d]][b / d] = raw[b];
    // A data pad with no byte in a partial last row holds 0xFF there; the
    // parity covers it as such.
    for (uint32_t x = 0; x < rows; x++) {
        uint8_t v = 0;
        for (uint32_t pad : order) v ^= pads[pad][x];
        pads[parity][x] = v;
    }
    return true;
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
