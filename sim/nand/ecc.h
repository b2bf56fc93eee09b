// The ECC engine's arithmetic: GF(2^m) and the syndromes S1, S3, ... S(2t-1)
// of a chunk whose read bits differ from the written ones at given raw-chunk
// bit positions. The card keeps clean data and knows the differing bits, so
// it never needs check bytes to produce syndromes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvex::sim::nand {

class GaloisField {
public:
    GaloisField(uint32_t m, uint32_t poly);
    uint32_t m() const { return m_; }
    uint32_t order() const { return order_; }  // 2^m - 1
    // Alpha to the power `e`, an exponent below the order.
    uint32_t alpha_pow_reduced(uint32_t e) const { return exp_[e]; }
    bool primitive() const { return primitive_; }

private:
    uint32_t m_, order_;
    bool primitive_ = true;
    std::vector<uint32_t> exp_;
};

// Codeword index of raw-chunk bit p (bits run from the most significant end
// of each 64-bit word).
inline uint32_t codeword_index(uint32_t p) { return 64 * (p / 64) + (63 - p % 64); }

// S1, S3, ..., S(2t-1) for errors at raw-chunk bit positions `bits` of a code
// of length n (positions with codeword index >= n are outside the code).
std::vector<uint32_t> odd_syndromes(const GaloisField& gf, uint32_t n, uint32_t t, const std::vector<uint32_t>& bits);

// Payload of record 0x0F: the chunk serial word, then the syndromes packed
// least significant bit first, m bits each, padded to 8 bytes.
std::vector<uint32_t> syndrome_record(uint32_t serial, uint32_t m, const std::vector<uint32_t>& syndromes);

}  // namespace talvex::sim::nand
