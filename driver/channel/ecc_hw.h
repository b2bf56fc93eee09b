// The controller's ECC engine as the driver sees it: its configuration, the
// decoding of the ECC event records it posts for chunks it cannot correct by
// itself, and the bit flips the driver asks it to make.
//
// The controller stores each ECC chunk as a binary BCH codeword over
// GF(2^m). For a chunk with more errors than it corrects silently, it posts
// the odd syndromes S1, S3, ..., S(2t-1); the driver finds the error-locator
// polynomial (Berlekamp-Massey), its roots (Chien search) and so the bit
// positions, and in ECC mode 1 writes each position to the flip register,
// then an end marker, before the controller releases the chunk.
#pragma once

#include <cstdint>

#include "driver/channel/nand_dev.h"

// Registers of the channel's register page.
enum : uint32_t {
    PELLIX_REG_ECC_MODE = 4352,
    PELLIX_REG_ECC_LENGTHS = 4356,  // bits 16-31 n, bits 0-15 k
    PELLIX_REG_ECC_STRENGTH = 4360,  // bits 0-15 t, bits 16-31 hardware correction
    PELLIX_REG_ECC_POLY = 4364,
    PELLIX_REG_ECC_FLIP = 1024,
    PELLIX_REG_ECC_FLIP_ACK = 1284,
    PELLIX_ECC_FLIP_END = 0xffffffffu,
    PELLIX_ECC_MAX_T = 64,
    PELLIX_ECC_MAX_M = 16,
    PELLIX_ECC_HIST_PADS = 32,
};

// Decoder state, built at channel set-up: the field's tables and one work
// area (events are decoded one at a time on the worker).
struct pellix_ecc_decoder {
    uint32_t m, t, n;
    uint32_t order;  // 2^m - 1
    uint32_t* alog;  // alog[i] = alpha^i, i < order
    uint32_t* log;  // log[x], log[0] = all ones
    // Work area.
    uint32_t* syn;  // S1 .. S2t (index 0 unused)
    uint32_t* locator;  // t + 1 coefficients
    uint32_t* prev;  // the previous locator (2t + 2)
    uint32_t* scratch;  // 2t + 2
    uint32_t* roots;  // t
};

// Reads the configuration registers into the channel (mode, n, k, t,
// hardware correction, polynomial and degree, chunk sizes); t = 0 sets
// ECC bypass for good with n = k = 64 and no check bytes. Returns 0.
int pellix_ecc_read_config(nand_dev* dev);
// Configuration, then the decoder and the correction histogram; 0 or -12.
int pellix_ecc_tables_init(nand_dev* dev);
// Frees the decoder and the histogram (behind pellix_ecc_tables_free).
void pellix_ecc_decoder_free(nand_dev* dev);

// Decodes the syndrome words of one record (the bit stream after the chunk
// word). Fills `positions` (at most t) with the reported bit positions and
// returns their count L (0 for a clean chunk), or -1 when the chunk cannot be
// corrected.
int pellix_ecc_decode(nand_dev* dev, const uint32_t* syndrome_words, uint32_t* positions);
// Roots of a locator of `degree` (coefficients in polynomial form, index 0
// the constant term): writes j = 2^m - 1 - i for each root alpha^i, at most
// `degree` of them, and returns their number.
uint32_t pellix_ecc_chien(nand_dev* dev, const uint32_t* locator, uint32_t degree, uint32_t* roots);
// Codeword index j of a root to the bit position the controller reports.
uint32_t pellix_ecc_bit_position(uint32_t n, uint32_t j);

// One ECC event record: the chunk word, then the syndromes (`words` words in
// all). Finds the read it belongs to, corrects or marks it, has the
// controller flip the located bits and counts them.
void pellix_ecc_event_record(nand_dev* dev, const uint32_t* record, uint32_t words);
// The completion path calls pellix_ecc_event (chan_layers.h) with the
// record in the channel's check-bytes buffer.

// Charges one chunk's outcome to the read (corrected bits b, 0 =
// uncorrectable) and its pads (`counts`: 480 per-pad counts out). Returns 1
// when the channel's correction histogram should count the chunk.
int pellix_ecc_account_chunk(nand_dev* dev, pellix_request* req, uint32_t chunk, uint32_t bits,
                             const uint32_t* positions, uint32_t* counts);

// Charges a chunk's corrected bit positions to the pads that lost them
// (`counts`: 480 per-pad counts, cleared first), folding whole stripe rows
// into the parity pad when the read substituted a pad of the chunk's bank.
void pellix_charge_bits(nand_dev* dev, const pellix_request* req, const pellix_page_pos* pos, uint32_t bits,
                        const uint32_t* positions, uint32_t* counts);

// The write path's dry run at channel start: page programs over the highest
// data LEB while the controller programs nothing. 0, -22, -11 or -12.
int pellix_write_path_dry_run(nand_dev* dev);
