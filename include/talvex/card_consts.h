// Constants that the driver and the card simulator must share bit for bit and
// that are free choices of this project (not fixed by the card's register
// interface). Both sides include this header and build their own encoders from
// it; neither calls the other's code.
#pragma once
#include <cstdint>

namespace talvex::card {

// ---- Identity record and data randomizer ---------------------------------

// Feedback mask of the 15-bit right-shifting Galois register of the software
// data randomizer (x^15 + x^14 + 1, a maximal-length register).
inline constexpr uint16_t kRandomizerFeedback = 0x6000;

// Tag generator pair of every channel: a 32-bit linear congruential generator
// and a xorshift32 generator (shifts 13, 17, 5), stepped together. The 16-bit
// result is (lcg >> 16) ^ (xorshift & 0xFFFF); tags skip 0 and 0xFFFF. Fill
// bytes after the identity-record replicas are the low byte of one such result
// per step.
inline constexpr uint32_t kTagLcgMultiplier = 1664525u;
inline constexpr uint32_t kTagLcgIncrement = 1013904223u;
inline constexpr uint32_t kTagLcgSeed = 0x2545F491u;
inline constexpr uint32_t kTagXorshiftSeed = 0x9E3779B9u;

// Page-layout seed of randomized LEBs: for bank row r (= page / banks) the seed
// added to the tag is (r * kLayoutSeedMultiplier + kLayoutSeedIncrement) mod 2^15;
// plain and alternate LEBs use seed 0.
inline constexpr uint32_t kLayoutSeedMultiplier = 0x2F1Bu;
inline constexpr uint32_t kLayoutSeedIncrement = 0x01D3u;

// Identity-record BCH schemes (shortened binary BCH over GF(2^m), generator =
// LCM of the minimal polynomials of alpha^1 .. alpha^2t). The small scheme is
// used when the channel's DATA pads per bank (total pads less parity pads) are
// at most kMacSmallSchemeMaxDataPads, the large one up to kMacLargeSchemeMaxDataPads.
// So the 25-pad layout (24 data pads + 1 parity) uses the small scheme.
inline constexpr uint32_t kMacSmallSchemeMaxDataPads = 24;
inline constexpr uint32_t kMacLargeSchemeMaxDataPads = 32;
inline constexpr uint32_t kMacSmallM = 9, kMacSmallPoly = 0x211, kMacSmallT = 27,
                          kMacSmallN = 289, kMacSmallK = 64, kMacSmallPadBits = 7;
inline constexpr uint32_t kMacLargeM = 8, kMacLargePoly = 0x11D, kMacLargeT = 26,
                          kMacLargeN = 232, kMacLargeK = 64, kMacLargePadBits = 0;

}  // namespace talvex::card
