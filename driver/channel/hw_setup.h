// Channel hardware set-up and the physical bank reset; NAND part
// identification, the interface clock and the bus timing.
//
// Set-up resets the controller's NAND banks, finds the banks and pads that
// answer, checks that every pad carries the same part, chooses the pad
// configuration and the module count, reads the ECC engine's parameters and
// derives the channel's geometry. The part's ID bytes then give its page,
// block and plane geometry, its operation times, the bus timing set of its
// interface and the interface clock. The direct NAND bus (one bus cycle per
// register write) carries the identification commands and the features.
#pragma once

#include <cstdint>

#include "driver/channel/nand_dev.h"

// Registers of the channel's register page used by set-up.
enum : uint32_t {
    PELLIX_REG_VENDOR = 128,
    PELLIX_REG_TSEL = 140,
    PELLIX_REG_T_READ = 144,  // operation times, NAND clock ticks
    PELLIX_REG_T_PROG = 148,
    PELLIX_REG_T_ERASE = 152,
    PELLIX_REG_T_FOURTH = 156,
    PELLIX_REG_T_STATUS = 160,
    PELLIX_REG_TO_READ = 164,  // command time-outs (also the reset time during the bank probe)
    PELLIX_REG_TO_PROG = 168,
    PELLIX_REG_TO_ERASE = 172,
    PELLIX_REG_TCMD00 = 240,  // bus timing set, NAND clock ticks (with the other bytes of the set)
    PELLIX_REG_TCE0 = 244,
    PELLIX_REG_TCE1 = 248,
    PELLIX_REG_TREAD00 = 264,
    PELLIX_REG_TCCS = 268,
    PELLIX_REG_TADL = 276,
    PELLIX_REG_TDBSY = 280,
    PELLIX_REG_PHYS_DATA_PADS = 212,
    PELLIX_REG_BANK_COUNTS = 216,
    PELLIX_REG_BANK_CONTROL = 288,  // the mode word
    PELLIX_REG_BANK_ENABLE = 292,
    PELLIX_REG_TMISC = 296,
    PELLIX_REG_STATUS_408 = 408,
    PELLIX_REG_BUS_HOLD = 412,
    PELLIX_REG_POWER = 1852,
    PELLIX_REG_PAD_GROUPS = 4152,
    PELLIX_REG_CAPS = 4612,
    PELLIX_REG_PLATFORM = 4644,
    PELLIX_REG_AUX_CLOCK = 4656,
    PELLIX_REG_NAND_CLOCK = 4660,
    PELLIX_REG_CLOCK_FLAGS = 4664,
    PELLIX_REG_DRY_RUN = 5412,
    PELLIX_REG_TOTAL_PADS = 5432,
    PELLIX_REG_PAD_CONFIG = 5436,
    PELLIX_REG_NAND_MODE = 5632,
    PELLIX_REG_TCAD = 5636,
    PELLIX_REG_DRP = 5640,
    PELLIX_REG_DRP_STATUS = 5644,
    PELLIX_REG_BUS_ENABLE = 6016,
    PELLIX_REG_BUS_CYCLE = 6020,
    PELLIX_REG_BUS_DATA = 6024,
    // Written by set-up only.
    PELLIX_REG_SUBMITTED_TAG = 512,  // bank 0's submitted tag (banks follow, 4 apart)
    PELLIX_REG_FILL_F7 = 800,  // two words, 0xF7 in every byte
    PELLIX_REG_FILL_F3 = 808,  // two words, 0xF3 in every byte
    PELLIX_REG_FILL_MASK = 856,  // two words, 0 and 0xFF0F
    PELLIX_REG_LAYOUT_OPTION_A = 1060,  // with _B: 3 in the low bits bypasses ECC and layout
    PELLIX_REG_LAYOUT_OPTION_B = 1076,
    PELLIX_REG_CAPACITOR = 1360,  // power-cut flush capacitor code, 16 bits (mV = code * 1000 / 65535)
    PELLIX_REG_SETUP_CLEAR = 3104,  // cleared at set-up
    PELLIX_REG_PACKET_PAGES = 3200,  // raw pages a packet's chunks and the dry run span
    PELLIX_REG_READ_WINDOW = 5416,  // 3 on controllers with the read window
    PELLIX_REG_ECC_CLEAR = 5440,  // cleared once the ECC tables are set up
    PELLIX_REG_ERROR_INJECT = 5888,  // "e_offset": poison injection bit 30, parity forcing bit 31
    PELLIX_REG_ERROR_INJECT_WORDS = 5892,  // eight words after it, cleared with it
    PELLIX_REG_EQ_ADDR01 = 6144,  // the part's equalization register addresses 0 and 1 (low, high half)
    PELLIX_REG_EQ_ADDR23 = 6148,
    PELLIX_REG_EQ_CMD = 6152,  // the part's four equalization command bytes
    PELLIX_REG_EQ_TDELAY1 = 6156,  // equalizing parts' bus times (bus clock values)
    PELLIX_REG_EQ_TFEAT = 6160,
    PELLIX_REG_EQ_TADL = 6164,
    PELLIX_REG_EQ_TWRITE = 6168,  // twrite0 bits 0-7, twrite1 bits 8-15
    PELLIX_REG_EQ_CONFIG = 6172,  // the part's equalization word (24 bits) and settings (bits 24-27)
};

// Power register bits (register 1852).
enum : uint32_t {
    PELLIX_POWER_GOOD = 1u << 3,
    PELLIX_POWER_PGR1_SHIFT = 16,
    PELLIX_POWER_DCM_LOCKED = 1u << 31,  // the NAND clock manager is locked
};

// Capability bits (register 4612).
enum : uint32_t {
    PELLIX_CAPS_PADS_SHIFT = 4,  // total pads per bank, 8 bits
    PELLIX_CAPS_EQ = 1u << 21,  // equalizing parts supported
    PELLIX_CAPS_READ_WINDOW = 1u << 22,
};

// Mode-word bits (register 288).
enum : uint32_t {
    PELLIX_MODE_IDENTIFIED = 1u << 1,
    PELLIX_MODE_MFR_98 = 1u << 2,
    PELLIX_MODE_PROBE8 = 1u << 10,
    PELLIX_MODE_PADS10 = 1u << 12,
};

// Bank reset record: what the physical bank reset and identification found.
struct pellix_bank_reset_record {
    uint32_t answered_banks;  // banks that completed the reset
    uint32_t timed_out_banks;
    // Pad sets over all banks: a pad is in a set when it is in that set of
    // any bank.
    uint32_t present_pads, answering_pads, protected_pads, agreeing_pads;
    uint32_t banks, pads;  // banks reset, pads per bank
    uint32_t banks_found;  // highest answering bank + 1
    uint32_t pads_found;  // highest answering pad + 1
    struct {
        uint32_t canonical;  // all ones: none
        uint32_t present, answering, write_protected, agreeing;
        uint8_t id[8][30];  // id[round][pad]
        uint8_t status[32];
    } bank[PELLIX_MAX_BANKS];
};

// Pad status record (60 bytes): the pads of every status group the
// controller reports failed, as a pad mask (bank 0, plane 0 row).
struct pellix_pad_status_record {
    uint8_t mask[PELLIX_PAD_MASK_BYTES];
};
static_assert(sizeof(pellix_pad_status_record) == 60);

// The whole set-up: 0 or a negative error (set-up inputs in dev->setup_in).
int pellix_channel_reset_configure(nand_dev* dev);
void pellix_bank_reset_identify(nand_dev* dev, pellix_bank_reset_record* rec);

// Direct NAND bus.
void pellix_nand_strobe(nand_dev* dev, uint32_t bank);
void pellix_nand_write_byte(nand_dev* dev, uint32_t bank, uint8_t byte);
uint8_t pellix_nand_get_feature(nand_dev* dev, uint8_t feature);
void pellix_nand_set_feature(nand_dev* dev, uint8_t feature, uint8_t value);
// Eight rounds of one byte per pad: out[round][pad], pads <= 32.
void pellix_nand_read_id(nand_dev* dev, uint32_t bank, uint32_t pads, uint8_t out[8][32]);
void pellix_nand_read_status(nand_dev* dev, uint32_t bank, uint32_t pads, uint8_t out[32]);

void pellix_read_status_record(nand_dev* dev, pellix_pad_status_record* out);
// Selects the groups holding any pad of `mask` (a pad mask, bank 0 plane 0
// row), reads the record back and leaves in `mask` the pads of it that the
// record marks failed.
void pellix_read_status_record_all(nand_dev* dev, uint8_t mask[PELLIX_PAD_MASK_BYTES]);

// ---- NAND part identification, clock and timing -------------------------------

// A row of the operation-time table (times in ns).
struct pellix_op_times {
    uint32_t id_word;  // ID bytes 0-3, little-endian
    uint32_t byte4;
    uint32_t cell;  // 0 SLC, 1 MLC, 2 end of table
    uint32_t t_read, t_prog, t_erase, t_fourth, t_status;
    uint32_t to_read, to_prog, to_erase;
};
enum : uint32_t { PELLIX_CELL_SLC = 0, PELLIX_CELL_MLC = 1, PELLIX_CELL_END = 2 };

// The channel start's own results (their numbers are those the board reads).
enum : int { PELLIX_ETWO_PLANE = -4, PELLIX_EUNSUPPORTED_NAND = -1024 };

int pellix_nand_identify(nand_dev* dev, const uint8_t id[5]);
int pellix_nand_id_ec(nand_dev* dev, const uint8_t id[5]);
int pellix_nand_id_2c(nand_dev* dev, const uint8_t id[5]);
int pellix_nand_id_89(nand_dev* dev, const uint8_t id[5]);
int pellix_nand_id_98(nand_dev* dev, const uint8_t id[5]);
int pellix_nand_id_ad(nand_dev* dev, const uint8_t id[5]);
int pellix_nand_id_45(nand_dev* dev, const uint8_t id[5]);
bool pellix_nand_set_verify_feature(nand_dev* dev, uint8_t feature, uint8_t value);
bool pellix_onfi_timing(nand_dev* dev);
bool pellix_nand_clock_apply(nand_dev* dev);
bool pellix_nand_clock_set(nand_dev* dev, uint32_t period_ps, uint32_t delay_ps, uint32_t valid_delay,
                           bool inversion_allowed);
void pellix_timing_defaults(nand_dev* dev);
void pellix_timing_row(nand_dev* dev, uint32_t cell);
void pellix_timing_program(nand_dev* dev);
void pellix_timing_report(nand_dev* dev, uint32_t data_pads);

// Bus timing register value of a time in ns at the channel's NAND clock.
uint32_t pellix_timing_bus_value(const nand_dev* dev, uint32_t ns);
// NAND clock ticks of a time in ns, rounded up.
uint32_t pellix_timing_ticks(const nand_dev* dev, uint64_t ns);
