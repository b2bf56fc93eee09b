// Erase-block verification for the low-level format: after an EB is erased,
// find the chips (bank, plane, pad) that can no longer hold data. Reads go out
// raw, one synchronous request at a time; the ECC's corrected bits are counted
// per chip, and uncorrectable data is compared against the expected byte in
// software to name the chip that holds the damage.
//
// Chip bitmaps: one bit per chip (bank x total_pads x planes + plane x
// total_pads + pad), bit k in bit k mod 32 of word k / 32.
#pragma once

#include <cstdint>

#include "driver/channel/pellix_request.h"

struct nand_dev;

constexpr uint32_t PELLIX_CHIPS = 480;
constexpr uint32_t PELLIX_CHIP_WORDS = PELLIX_CHIPS / 32;

inline bool pellix_chip_test(const uint32_t* bitmap, uint32_t chip)
{
    return chip < PELLIX_CHIPS && (bitmap[chip / 32] >> (chip % 32) & 1u);
}
inline void pellix_chip_set(uint32_t* bitmap, uint32_t chip)
{
    if (chip < PELLIX_CHIPS) bitmap[chip / 32] |= 1u << (chip % 32);
}

// What one verification read saw.
struct pellix_verify_outcome {
    uint32_t max_event_bits;  // the most bits one ECC event corrected
    uint32_t worst_chip;  // the chip with the largest count in that event
    uint32_t* counts;  // the caller's per-chip counts (PELLIX_CHIPS)
};

// Every bank whose first page cannot be read at all gets all its chips set in
// `candidates`. `buffer` holds a page's payload.
void pellix_verify_banks_readable(nand_dev* dev, uint32_t eb, void* buffer, uint32_t* candidates);
// The pages of the banks holding candidates read back erased; 0 or the first
// failing verification's result (-11: chips were set in `failures`).
int pellix_verify_erased_flagged(nand_dev* dev, void* buffer, uint32_t eb, const uint32_t* candidates, uint32_t* counts,
                                 uint32_t* failures);
// Those pages hold a freshly programmed page of zeros.
int pellix_verify_write_flagged(nand_dev* dev, void* buffer, uint32_t eb, const uint32_t* candidates, uint32_t* counts,
                                uint32_t* failures);
// One range of a page: 0, -11 (a failing chip set in `failures`), -12 or a read error.
int pellix_verify_page(nand_dev* dev, void* buffer, const pellix_page_pos* pos, uint32_t length, bool parity,
                       uint8_t expected, uint32_t* counts, uint32_t* failures);
// One raw read with per-chip counts; `pad` all ones for none. The request's status or -12.
int pellix_verify_read_page(nand_dev* dev, void* buffer, pellix_verify_outcome* outcome, const pellix_page_pos* pos,
                            uint32_t length, uint32_t pad);
// Software comparison after an uncorrectable read; true when a chip was named.
bool pellix_verify_compare_page(nand_dev* dev, const void* buffer, const pellix_page_pos* pos, uint32_t length,
                                uint32_t pad, uint8_t expected, uint32_t* counts, uint32_t* failures);
int pellix_verify_write_page(nand_dev* dev, void* buffer, const pellix_page_pos* pos, bool parity, uint32_t* counts,
                             uint32_t* failures);
// A candidate chip of the bank sits on the bank's parity pad.
bool pellix_bank_parity_flagged(nand_dev* dev, uint32_t eb, uint32_t bank, const uint32_t* candidates);
// The lowest data pad of the position's bank; 32 when it has none.
uint32_t pellix_first_data_pad(nand_dev* dev, const pellix_page_pos* pos);
// The randomizer tag a zero-page check programs with: 16 output bits of a
// right-shifting LFSR started from `seed`.
uint16_t pellix_verify_tag(uint64_t seed);
