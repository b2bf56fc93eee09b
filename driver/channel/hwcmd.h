// Hardware command ring and bank NAND commands.
//
// Issue handlers do not write controller registers directly: they append
// register writes (8-byte entries {value, BAR offset}) to the command ring,
// which the controller replays in order once the issue step posts the new
// bytes. This module builds every word that goes there: length commands of
// the packetizer and depacketizer, bank command and program words, row and
// column addresses with the plane sequences of each read-command mode, the
// bank read, program and erase sequences and the per-request accounting of
// the controller's queue depths.
#pragma once

#include <cstdint>

#include "driver/channel/nand_dev.h"

// Registers of the channel's register page that ring entries target.
enum : uint32_t {
    PELLIX_REG_READ_LEN0 = 384,
    PELLIX_REG_READ_LEN1 = 388,
    PELLIX_REG_PADMASK0 = 396,
    PELLIX_REG_BANK_CMD = 400,
    PELLIX_REG_PADMASK1 = 404,
    PELLIX_REG_PKT_LEN = 768,
    PELLIX_REG_PKT_HDR_LO = 776,
    PELLIX_REG_PKT_HDR_HI = 780,
    PELLIX_REG_DEPKT_LEN = 832,
    PELLIX_REG_DEPKT_HDR_LO = 840,
    PELLIX_REG_DEPKT_HDR_HI = 844,
    PELLIX_REG_ECC_LAYOUT = 1052,  // ECC mode in bits 0-1 (3: ECC and layout bypassed)
    PELLIX_REG_ECC_HW_ENABLE = 1056,
    PELLIX_REG_ECC_CONTROL = 1280,
    PELLIX_REG_CMD_TIMEOUTS = 1288,
    PELLIX_REG_BUS_BYTE = 2332,  // + 32 x bank
    PELLIX_REG_PROG_CMD = 3328,
    PELLIX_REG_PROG_LEN0 = 3332,
    PELLIX_REG_PROG_LEN1 = 3336,
    PELLIX_REG_FLUSH_PAGES = 3340,
    PELLIX_REG_PROG_MASK_A = 3512,
    PELLIX_REG_PROG_MASK_B = 3516,
    PELLIX_REG_PROG_ROW = 3520,  // + 4 x (byte + 3 x plane)
    PELLIX_REG_XFER_PAGE = 5448,
    PELLIX_REG_XFER_RANGE = 5464,
    PELLIX_REG_XFER_PAGE_MASK = 5504,
    PELLIX_REG_XFER_PAGE_PARITY = 5508,
    PELLIX_REG_XFER_RANGE_MASK = 5512,
    PELLIX_REG_XFER_RANGE_START = 5516,
    PELLIX_REG_EQ_BANK = 6176,
    PELLIX_REG_EQ_DATA = 6180,  // + 4 x k
    PELLIX_REG_RING_DOORBELL = 280,  // write-engine block
};

// Bank command codes.
enum : uint32_t {
    PELLIX_BCMD_READ_MODE0 = 0,
    PELLIX_BCMD_RESET = 2,
    PELLIX_BCMD_ERASE = 3,
    PELLIX_BCMD_READ_NEW = 5,
    PELLIX_BCMD_ERASE_2P = 7,
    PELLIX_BCMD_READ_COLUMN = 8,
    PELLIX_BCMD_READ_SAME = 9,
    PELLIX_BCMD_MARKER = 11,
    PELLIX_BCMD_EQ_APPLY = 13,
};

// Program word codes.
enum : uint32_t {
    PELLIX_PROG_SINGLE = 1,
    PELLIX_PROG_TWO_PLANE = 6,
    PELLIX_PROG_DURABLE = 14,
};

// Length-command modes and the kinds callers ask for.
enum : uint32_t {
    PELLIX_PKT_MODE_RAW = 0,
    PELLIX_PKT_MODE_FILL = 1,
    PELLIX_PKT_MODE_PACKETIZE = 2,
    PELLIX_DEPKT_MODE_DELIVER = 0,
    PELLIX_DEPKT_MODE_ZEROS = 1,
    PELLIX_DEPKT_MODE_CHECK = 2,
    PELLIX_DEPKT_MODE_DISCARD = 3,

    PELLIX_PKT_KIND_RAW = 1,
    PELLIX_PKT_KIND_FILL = 2,
    PELLIX_PKT_KIND_PACKETIZE = 3,
    PELLIX_DEPKT_KIND_DELIVER = 1,
    PELLIX_DEPKT_KIND_DISCARD = 2,
    PELLIX_DEPKT_KIND_PACKETS = 3,
    PELLIX_DEPKT_KIND_ZEROS = 4,
};

enum : uint32_t { PELLIX_PAD_NONE = 0xffffffffu, PELLIX_MASK_ALL = 0xffffffffu };

// Words.
uint32_t pellix_bank_cmd_word(uint32_t bank, uint32_t code, bool force, uint32_t substituted_pad);
uint32_t pellix_prog_word(uint32_t bank, uint32_t code);
uint32_t pellix_length_word(uint32_t mode, uint32_t count, uint32_t item_words, bool interrupt);
uint32_t pellix_header_hi_word(uint8_t opcode, uint64_t lba);
inline uint32_t pellix_bus_byte_word(uint8_t b) { return uint32_t(b) * 0x01010101u; }

// Ring primitives. `reg` is an offset in the channel's register page;
// the _abs form takes a BAR offset (DMA engine blocks).
void pellix_hwcmd_push(nand_dev* dev, uint32_t reg, uint32_t value);
void pellix_hwcmd_push_abs(nand_dev* dev, uint32_t bar_offset, uint32_t value);
void pellix_hwcmd_ring_flush(nand_dev* dev);

// Length commands; both return the commands written.
uint32_t pellix_do_issue_packetizer_command(nand_dev* dev, uint32_t kind, uint32_t bytes, uint32_t item_size,
                                            uint8_t opcode, uint64_t lba, bool interrupt);
uint32_t pellix_issue_depacketizer_command_no_req(nand_dev* dev, const pellix_log_layout* layout, uint32_t kind,
                                                  uint64_t lba, uint32_t bytes, uint8_t opcode);

// Bank commands.
// Counts a reset for the bank, appends the reset word and posts the ring at
// once; takes the issue lock (the _locked form: the caller holds it).
void pellix_bank_reset(nand_dev* dev, uint32_t bank);
void pellix_bank_reset_locked(nand_dev* dev, uint32_t bank);
void pellix_bank_command(nand_dev* dev, uint32_t bank, uint32_t code, bool force, uint32_t substituted_pad);
void pellix_bank_command_accounted(nand_dev* dev, pellix_request* req, uint32_t bank, uint32_t code, bool force,
                                   uint32_t substituted_pad);
int pellix_bank_wait(nand_dev* dev, uint32_t count, uint32_t bank);
// Waits until the bank's completed-command count reaches `count`: a 1 ms
// pause, then up to 1,100 polls 10 us apart; -1 after about 12 ms.
int pellix_bank_wait(nand_dev* dev, uint32_t count, uint32_t bank);
void pellix_bank_column(nand_dev* dev, uint32_t bank, uint32_t byte_offset);
uint32_t pellix_row_address(nand_dev* dev, uint32_t leb, uint32_t bank, uint32_t page, uint32_t plane, uint32_t mask,
                            uint32_t extra);
void pellix_bank_address(nand_dev* dev, uint32_t leb, uint32_t bank, uint32_t page, uint32_t plane, bool direct,
                         uint32_t mask, uint32_t extra);
uint32_t pellix_bank_substituted_pad(const pellix_request* req, uint32_t bank);

// A request with its own ECC mode (PELLIX_RF_ECC_OVERRIDE): _begin puts the
// mode into the low bits of the ECC and layout control ahead of the request's
// bank commands and _end puts the set-up value back after them, both through
// the ring, so that the commands of every other request keep the channel's
// mode. Nothing for other requests, nor while raw mode holds the register.
void pellix_ecc_override_begin(nand_dev* dev, const pellix_request* req);
void pellix_ecc_override_end(nand_dev* dev, const pellix_request* req);

// One bank page of a read: `pos` is the raw position of the first byte, n the
// raw bytes (whole ECC chunks).
void pellix_bank_read(nand_dev* dev, pellix_request* req, const pellix_page_pos* pos, uint32_t n);

// The bank program of the write-buffer page of a flush record (nand_dev.h).
void pellix_bank_program(nand_dev* dev, pellix_flush_record* fr, const pellix_page_pos* pos);
void pellix_bank_erase(nand_dev* dev, pellix_request* req, uint32_t leb);
void pellix_bank_completion_marker(nand_dev* dev, pellix_request* req, uint32_t bank);

void pellix_flush_resource_add(nand_dev* dev, pellix_flush_record* fr, uint32_t type, uint32_t n);

// Last-word-line map-out.
void pellix_lwl_map_out(nand_dev* dev, uint32_t page);
int pellix_lwl_map_init(nand_dev* dev, const uint16_t* pages, uint32_t count, bool slc_emulation);
void pellix_lwl_map_free(nand_dev* dev);

void pellix_ecc_configure(nand_dev* dev);
