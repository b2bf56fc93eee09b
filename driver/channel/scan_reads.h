// Check reads of the background scanner and the chip bookkeeping they feed:
// reads that deliver no data but count, per chip, the bits the ECC
// corrected; the statistics one EB scan gathers from them; suspect and
// retired chips in the EB error records; the channel's per-pad failure
// counters.
//
// Chip k is bank x total_pads x planes + plane x total_pads + pad (at most
// 480). Statistics are wider than the counts they sum: an EB of the largest
// geometry the format accepts (65,535 pages, 480 chips) would wrap 32-bit
// sums of squares and products.
#pragma once

#include <cstdint>

#include "driver/channel/pellix_request.h"

struct nand_dev;

constexpr uint32_t PELLIX_SCAN_CHIPS = 480;
// Error level the scanner gives a suspect chip, and a retired one at least.
constexpr uint8_t PELLIX_SUSPECT_LEVEL = 160;

struct vkl_scan_chip {
    uint64_t bits;  // raw bits of this chip the reads covered
    uint64_t sum;  // corrected bits
    uint64_t sum_sq;  // sum of the squares of the per-read counts
    uint64_t samples;  // reads that counted this chip
    uint64_t suspect_marks;  // times the evaluation marked the chip
};

// Statistics of one EB scan (zeroed at the start of every scan).
struct vkl_scan_stats {
    uint64_t uncorrectable;  // reads that ended with -1024
    uint64_t bits_read;
    uint64_t corrected;
    uint64_t corrected_sq;  // sum over reads of each read's corrected total squared
    uint64_t reads;
    uint64_t max_read_total;  // the largest first word of the per-read counts
    vkl_scan_chip chip[PELLIX_SCAN_CHIPS];
};

// The plane that holds the position: offset x planes / raw bytes of the bank page.
uint32_t pellix_addr_plane(nand_dev* dev, const pellix_page_pos* pos);

// A check-read of `length` bytes at the position into `counts` (zeroed),
// the request's private word carrying `stats`; `pad` not PELLIX_PAD_NONE
// reads that pad's parity substitute in every bank. The request's data
// target is its 8-byte `scratch` word. 0 or -12 when the word cannot be mapped.
int pellix_setup_check_read(nand_dev* dev, pellix_request* req, vkl_scan_stats* stats, pellix_rber_stats* counts,
                            uint64_t* scratch, const pellix_page_pos* pos, uint32_t length, uint32_t pad);
// The sample read of one plane range (start at pos->offset, `length` bytes):
// one ECC chunk that moves with the page; adds the raw bits it covers per
// chip to the stats the request carries. -22 for a range under one chunk.
int pellix_setup_scan_read(nand_dev* dev, pellix_request* req, const pellix_page_pos* pos, uint32_t length,
                           pellix_rber_stats* counts, uint64_t* scratch);
// A check-read of the first ECC chunk at the position, no completion function.
int pellix_setup_bank_read(nand_dev* dev, pellix_request* req, const pellix_page_pos* pos, pellix_rber_stats* counts,
                           uint64_t* scratch);
// The same reading the bank's parity pad in place of its first data pad.
int pellix_setup_pad_substituted_read(nand_dev* dev, pellix_request* req, const pellix_page_pos* pos,
                                      pellix_rber_stats* counts, uint64_t* scratch);

// Raises the chip to at least the suspect level in the error record of
// every EB of the channel (one EB at a time under the error lock) and bumps
// its pad's failure counter.
void pellix_retire_chip(nand_dev* dev, uint32_t chip);
// The same for one EB.
void pellix_note_suspect_chip(nand_dev* dev, uint32_t eb, uint32_t chip);
// Copies the per-pad failure counters (8 x 30) out and zeroes them.
void pellix_failure_counters_take(nand_dev* dev, uint8_t out[PELLIX_MAX_BANKS][PELLIX_MAX_EQ_PADS]);
