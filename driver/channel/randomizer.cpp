/*
 * Builds a 64-bit keystream word from a 15-bit seed and XORs part of it over six bytes.
 */
#include "driver/channel/randomizer.h"

#include "talvex/card_consts.h"

uint64_t pellix_randomizer_word(uint32_t seed)
{
    uint32_t reg = seed & 0x7FFFu;
    uint64_t word = 0;
    for (unsigned b = 0; b < 64; b++) {
        uint32_t out = reg & 1u;
        word |= uint64_t(out) << b;
        reg >>= 1;
        // A zero seed never feeds back, so its word is zero.
        if (out) reg ^= talvex::card::randomizer_feedback;
    }
    return word;
}

void pellix_randomize(uint8_t* bytes, uint16_t tag)
{
    uint64_t word = pellix_randomizer_word(tag & 0x7FFFu);
    for (unsigned i = 0; i < 6; i++) bytes[i] ^= uint8_t(word >> (8 * (i + 2)));
}
