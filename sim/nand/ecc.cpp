#include "sim/nand/ecc.h"

namespace talvex::sim::nand {

GaloisField::GaloisField(uint32_t m, uint32_t poly) : m_(m), order_((1u << m) - 1), exp_(order_)
{
    uint32_t x = 1;
    for (uint32_t i = 0; i < order_; i++) {
        exp_[i] = x;
        if (i > 0 && x == 1) primitive_ = false;
        x <<= 1;
        if (x & (1u << m)) x ^= poly;
    }
    if (x != 1) primitive_ = false;
}

std::vector<uint32_t> odd_syndromes(const GaloisField& gf, uint32_t n, uint32_t t, const std::vector<uint32_t>& bits)
{
    std::vector<uint32_t> s(t, 0);
    for (uint32_t p : bits) {
        uint32_t e = codeword_index(p);
        if (e >= n) continue;
        // The exponents j, 3j, 5j, ... stepped by 2j below the order: a
        // page whose cells read as garbage has thousands of bits in error
        // per chunk, each taking t terms.
        const uint32_t order = gf.order();
        const uint32_t j = static_cast<uint32_t>(uint64_t(n - 1 - e) % order);
        const uint32_t step = static_cast<uint32_t>(2ull * j % order);
        uint64_t x = j;
        for (uint32_t i = 0; i < t; i++) {
            s[i] ^= gf.alpha_pow_reduced(static_cast<uint32_t>(x));
            x += step;
            if (x >= order) x -= order;
        }
    }
    return s;
}

std::vector<uint32_t> syndrome_record(uint32_t serial, uint32_t m, const std::vector<uint32_t>& syndromes)
{
    size_t bytes = (m * syndromes.size() + 7) / 8;
    bytes = (bytes + 7) / 8 * 8;
    std::vector<uint32_t> out(1 + bytes / 4, 0);
    out[0] = serial & 0xFFFFFF;
    uint64_t bit = 0;
    for (uint32_t s : syndromes)
        for (uint32_t b = 0; b < m; b++, bit++)
            if (s >> b & 1) out[1 + bit / 32] |= 1u << (bit % 32);
    return out;
}

}  // namespace talvex::sim::nand
