// Values the card and the driver must agree on that are our own choice (the
// hardware fixes everything else). One definition each; both sides include it.
#pragma once
#include <cstdint>

namespace talvex::card {

// PCI identity. The vendor id is ours alone: no real vendor holds it.
inline constexpr uint16_t pci_vendor_id = 0x7C4B;
inline constexpr uint16_t pci_device_id = 0x2101;  // below 0x3000: a card
inline constexpr uint16_t pci_subsystem_vendor_id = pci_vendor_id;
inline constexpr uint16_t pci_subsystem_device_id = 0x1010;
inline constexpr uint32_t pci_class_code = 0x018000;  // mass storage, other
inline constexpr uint8_t pci_revision_id = 0x01;

// Size of the memory BAR (holds both pipelines' blocks and register pages).
inline constexpr uint32_t bar_size = 0x20000;

// Completion-block register that receives the interrupt hardware wait (0-255).
inline constexpr uint32_t cmpl_interrupt_wait_reg = 12;

// ---- Identity record and data randomizer ---------------------------------

// Feedback mask of the 15-bit right-shifting Galois register of the software
// data randomizer (x^15 + x^14 + 1, a maximal-length register).
inline constexpr uint16_t randomizer_feedback = 0x6000;

// Tag generator pair of every channel: a 32-bit linear congruential generator
// and a xorshift32 generator (shifts 13, 17, 5), stepped together. The 16-bit
// result is (lcg >> 16) ^ (xorshift & 0xFFFF); tags skip 0 and 0xFFFF. Fill
// bytes after the identity-record replicas are the low byte of one such result
// per step.
inline constexpr uint32_t tag_lcg_multiplier = 1664525u;
inline constexpr uint32_t tag_lcg_increment = 1013904223u;
inline constexpr uint32_t tag_lcg_seed = 0x2545F491u;
inline constexpr uint32_t tag_xorshift_seed = 0x9E3779B9u;

// Page-layout seed of randomized LEBs: for bank row r (= page / banks) the seed
// added to the tag is (r * layout_seed_multiplier + layout_seed_increment) mod 2^15;
// plain and alternate LEBs use seed 0.
inline constexpr uint32_t layout_seed_multiplier = 0x2F1Bu;
inline constexpr uint32_t layout_seed_increment = 0x01D3u;

// Identity-record BCH schemes (shortened binary BCH over GF(2^m), generator =
// LCM of the minimal polynomials of alpha^1 .. alpha^2t). The small scheme is
// used when the channel's DATA pads per bank (total pads less parity pads) are
// at most mac_small_scheme_max_data_pads, the large one up to mac_large_scheme_max_data_pads.
// So the 25-pad layout (24 data pads + 1 parity) uses the small scheme. The
// erased-page transform XORs whole check bytes, so the stored pad bits read 1.
inline constexpr uint32_t mac_small_scheme_max_data_pads = 24;
inline constexpr uint32_t mac_large_scheme_max_data_pads = 32;
inline constexpr uint32_t mac_small_m = 9, mac_small_poly = 0x211, mac_small_t = 27, mac_small_n = 289,
                          mac_small_k = 64, mac_small_pad_bits = 7;
inline constexpr uint32_t mac_large_m = 8, mac_large_poly = 0x11D, mac_large_t = 26, mac_large_n = 232,
                          mac_large_k = 64, mac_large_pad_bits = 0;

}  // namespace talvex::card

// NAND side of the card (sim/nand/README.md explains each choice).
namespace talvex::card {

// The two page-layout registers of the register page: the layout words before
// a page program go to the first, those before a bank read to the second.
inline constexpr uint32_t nand_layout_program_reg = 5524;  // 0x1594
inline constexpr uint32_t nand_layout_read_reg = 5528;  // 0x1598
// Bit-flip count report request (ring target): writing 1 asks for one report
// (record 0x30) covering every chunk of the bank reads queued since the
// previous request, posted when the ECC engine has passed the last of them.
inline constexpr uint32_t nand_rber_report_reg = 5532;  // 0x159C
// The register that receives the default data opcode (0x90) at set-up.
inline constexpr uint32_t nand_default_opcode_reg = 5536;  // 0x15A0
// The controller's pads-per-module word (read-only): 1 or 2; the pad
// configuration the driver chooses depends on it.
inline constexpr uint32_t nand_pads_per_module_reg = 5540;  // 0x15A4
// READ ID bytes 5-7 of every part (bytes 0-4 are the part's id).
inline constexpr uint8_t nand_id_tail[3] = {0x00, 0x00, 0x00};
// ECC flip positions and syndrome error positions: raw-chunk bit p is bit
// p % 8 (least significant first) of byte p / 8 of the raw chunk.
inline constexpr unsigned nand_flip_bit_lsb_first = 1;
// Power-cut flush padding byte (each 8-byte word of it is a space entry).
inline constexpr uint8_t nand_powercut_pad_byte = 0xF3;

}  // namespace talvex::card

// Board management side of the card (sim/README.md, "Board" explains each choice).
namespace talvex::card {

// Part-number text of the MID1 board record on old-format cards.
inline constexpr const char* mid1_part_number = "100001-01";
// The part number the factory gives every simulated card of the current MID
// layout: the section name of a firmware archive made for them.
inline constexpr const char* sim_part_number = "TV-SIM-100";
// MID1 NAND record (type 8) content offsets: u8 type, u8 flags, u32 flag word,
// u32 capacity MB, u32 sector size, u32 endurance TB, u32 NAND id word, u16
// lifespan days, then the check byte.
inline constexpr uint32_t mid1_nand_capacity_off = 6, mid1_nand_sector_off = 10, mid1_nand_endurance_off = 14,
                          mid1_nand_id_off = 18, mid1_nand_lifespan_off = 22;

// Message-protocol node tree: adapter microcontroller at [1], controller
// microcontroller (the one the mailbox reaches) at [1, 1]; the host link is
// link 1 of the controller node, so the host's address is [1, 1, 1].
inline constexpr uint8_t smp_host_link = 1;
// Node descriptor (command 1; 31 data bytes). Offsets inside the data:
inline constexpr uint32_t smp_desc_bytes = 31;
inline constexpr uint32_t smp_desc_node = 0;  // u8 node number (= address length)
inline constexpr uint32_t smp_desc_kind = 1;  // u8 0 controller, 2 adapter
inline constexpr uint32_t smp_desc_device = 2;  // u8 device code
inline constexpr uint32_t smp_desc_subnodes = 3;  // u8 sub-node count (1 = the node itself only)
inline constexpr uint32_t smp_desc_subnode_mask = 4;  // u8 sub-node mask
inline constexpr uint32_t smp_desc_nand_mask = 5;  // u8 NAND-present mask (MID NAND tag 15)
inline constexpr uint32_t smp_desc_flags = 6;  // u32 flags below
inline constexpr uint32_t smp_desc_boot_version = 11;  // 4 bytes: revision, micro, minor, major
inline constexpr uint32_t smp_desc_app_version = 15;  // 4 bytes: revision, micro, minor, major
inline constexpr uint32_t smp_desc_limits = 19;  // 2 groups of 4 u8 limit values
inline constexpr uint32_t smp_flag_power_list = 1u << 0, smp_flag_temp_list = 1u << 1, smp_flag_led_node = 1u << 13,
                          smp_flag_power_node = 1u << 14, smp_flag_fan_list = 1u << 17, smp_flag_endurance = 1u << 19;
// The command that serves the node descriptor.
inline constexpr uint8_t smp_cmd_descriptor = 1;

}  // namespace talvex::card

// Old-format media (cards formatted by older drivers; sim/README.md "Board").
namespace talvex::card {

// Old erase-block identity record {u64 tag word, u64 check word}: check =
// ~tag word ^ old_identity_check (0 for a tag word of 0). The old layout keeps
// the parity on the last pad: the old tags it writes are multiples of the pad
// count, which the current format's parity rule maps to that same pad (the pad
// a read of an LEB without a tag assumes).
inline constexpr uint64_t old_identity_check = 0xA5C3F00DD00FC35Aull;
// Old scrambler: 15-bit right-shifting Galois register, output bit = bit 0,
// XOR this mask when it was 1; 64 clocks per 8-byte block from the start
// state ((stream offset / 8) + tag) mod 2^15; byte i of a block = bits 8i..8i+7.
inline constexpr uint16_t old_scrambler_feedback = 0x6000;
// Old LEB-map header (at byte 64 of page 0, after the identity area).
inline constexpr uint64_t old_map_magic = 0x0123456789ABCDEFull;
inline constexpr uint32_t old_map_revision = 4;
// Old erase-block header at byte 64 of page 0 of a data erase block: u16
// kind 20, u16 version, u32 LEB, u32 flags, u32 erase count; NV data at 154.
inline constexpr uint16_t old_eb_kind_data = 20;
inline constexpr uint16_t old_eb_version = 4;
inline constexpr uint32_t old_nv_offset = 154;
// Old NV data block, laid out as the header of today's NV data: u32 magic
// 0xC0FFEE00 | version at 0, u64 update count at 4, u64 creation and last
// update time (POSIX seconds) at 12 and 20, u64 physical written, logical
// written, physical read and logical read at 28, 36, 44, 52, u32 powered-on
// seconds at 60, u32 governor flags at 64 (below 16), u64 target and start
// dates at 68 and 76.
inline constexpr uint32_t old_nv_magic = 0xC0FFEE00u;
inline constexpr uint32_t old_nv_version = 4;
inline constexpr uint32_t old_nv_update_count_off = 4;
}  // namespace talvex::card
