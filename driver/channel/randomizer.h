// Software data randomizer: the 15-bit scrambler that the controller applies
// to randomized erase blocks, needed in software for the six identity-record
// bytes that follow the tag.
#pragma once
#include <cstdint>

// Keystream word of seed s (15 bits): 64 output bits of the right-shifting
// Galois register, bit b of the word = output bit b.
uint64_t pellix_randomizer_word(uint32_t seed);

// XORs the 6 bytes in place with keystream bytes 2..7 of the word made from
// tag & 0x7FFF; applying it twice restores the bytes.
void pellix_randomize(uint8_t* bytes, uint16_t tag);
