// The NAND side's register-page offsets, the status bytes it answers and the
// codes of the records it posts: shared by the channel's sources (channel.cpp
// and its read, write and program paths) and by nothing else.
#pragma once
#include <cstdint>

namespace talvex::sim::nand {

// Register-page offsets the NAND side answers.
enum : uint32_t {
    r_bank_done = 0,  // + 4 x bank
    r_config = 128,
    r_data_pads = 212,
    r_banks = 216,
    r_read_len0 = 384,
    r_read_len1 = 388,
    r_mask0 = 396,
    r_bank_cmd = 400,
    r_mask1 = 404,
    r_bank_submitted = 512,  // + 4 x bank
    r_pkt_cmd = 768,
    r_pkt_lba = 776,
    r_pkt_op = 780,
    r_depkt_cmd = 832,
    r_depkt_lba = 840,
    r_depkt_op = 844,
    r_flip_pos = 1024,
    r_ecc_layout = 1052,  // ECC mode in bits 0-1
    r_hw_correct = 1056,
    r_ecc_ctl = 1280,
    r_bus_byte = 2332,  // + 32 x bank
    r_pcut_trigger = 3204,
    r_pcut_status = 3208,
    r_pcut_arm = 3088,
    r_prog_word = 3328,
    r_flush = 3340,
    r_prog_mask_a = 3512,
    r_prog_mask_b = 3516,
    r_prog_row = 3520,  // + 4 x (i + 3 x plane)
    r_ecc_mode = 4352,
    r_ecc_nk = 4356,
    r_ecc_t = 4360,
    r_ecc_poly = 4364,
    r_pad_groups = 4152,
    r_caps = 4612,
    r_dry_run = 5412,
    r_prog_xfer = 5448,
    r_read_xfer = 5464,
    r_prog_dmask = 5504,
    r_prog_parity = 5508,
    r_read_dmask = 5512,
    r_read_start = 5516,
    r_drp_port = 5640,
    r_drp_status = 5644,
    r_bus_enable = 6016,
    r_bus_cycle = 6020,
    r_bus_data = 6024,  // 8 words
    r_eq_bank = 6176,
};

inline constexpr uint32_t status_ok = 0xE0;
// A program or erase the card image could not take: ready, operation failed.
inline constexpr uint8_t status_store_failed = 0xE1, status_erase_store_failed = 0xC1;
inline constexpr uint32_t rec_bank_fail = 0x10, rec_bank_done = 0x20, rec_depkt_fail = 0x2C, rec_pkt_done = 0x2D,
                          rec_ecc = 0x0F, rec_rber = 0x30;

}  // namespace talvex::sim::nand
