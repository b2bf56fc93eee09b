// Upgrade of old media formats. Cards formatted by older drivers carry an
// older LEB map with an older media event log, older erase-block headers with
// older NV data, and on some cards an 11-bit BCH code in place of the
// controller's ECC. The map load recognises the old map and recovers the
// chips its event log replaced; NV data initialisation takes the erase counts
// and the NV data out of the old headers; the low-level format then writes a
// new map whose event log keeps the replaced chips. Taken only on cards whose
// manufacturing information came in the old MID1 layout.
#pragma once
#include <cstdint>

#include "driver/channel/bch.h"
#include "driver/channel/nand_dev.h"

// Old erase-block identity record at byte 0 of an old erase block: {u64 tag
// word, u64 check word}; data after the first 64 bytes is scrambled.
inline constexpr uint32_t PELLIX_OLD_IDENTITY_BYTES = 64;
inline constexpr uint32_t PELLIX_OLD_MAP_HEADER_BYTES = 288;
inline constexpr uint32_t PELLIX_OLD_EB_HEADER_BYTES = 248;  // what the NV scan reads
inline constexpr uint32_t PELLIX_OLD_CODEWORD_BYTES = 240;  // one codeword of the 11-bit code
inline constexpr uint32_t PELLIX_OLD_CODEWORD_DATA = 224;
inline constexpr uint32_t PELLIX_OLD_ENTITY_MIN = 8, PELLIX_OLD_ENTITY_MAX = 2048;
inline constexpr uint32_t PELLIX_OLD_LOG_END = 0xFFFFFFFFu;  // ends the old event log
inline constexpr uint32_t PELLIX_OLD_LOG_PAGE_END = 0x03002121u;  // ends a page's entities
inline constexpr uint32_t PELLIX_UPGRADE_BITMAP_WORDS = 15;  // 480 chips per LEB

// Old erase-block identity: true when `area` (16 bytes) holds a record, with
// the LEB's old tag ((tag word mod 2^15) | 0x8000, 0 for a zero tag word).
bool pellix_old_identity(const uint8_t* area, uint16_t* tag);
// XORs `len` bytes that stand at byte `offset` of the erase block's data
// stream with the old scrambler's keystream for `tag` (its own inverse).
void pellix_old_scramble(uint8_t* buf, uint32_t len, uint64_t offset, uint16_t tag);

// Once per channel: is the media written with the 11-bit code? 0 when it is
// (logged); -2 without the code; -22 an erased LEB (undecided); the codec's
// -1 for a codeword that does not decode (ordinary media); or the read's error.
int pellix_upgrade_probe_11bit(nand_dev* dev, uint32_t leb, uint8_t* buffer);
// Reads `length` bytes from byte 0 of the LEB (probing first), unscrambling
// from `scrambled_from` on with the LEB's tag (none for tag 0). On 11-bit
// media at most 448 bytes, corrected codeword by codeword. 0 or negative errno.
int pellix_upgrade_read(nand_dev* dev, uint32_t leb, uint8_t* buffer, uint32_t length, uint32_t scrambled_from);
// Corrects one 240-byte codeword in place: the error count, or -1.
int pellix_upgrade_decode_11bit(soft_ecc* codec, uint8_t* codeword);
// 0 when the LEB holds an old map (the channel then has an old map pending,
// *tag the LEB's old tag); else -22 or a read's error. `buffer` holds 352 bytes.
int pellix_upgrade_find_old_map(nand_dev* dev, uint32_t leb, uint16_t* tag, uint8_t* buffer);
// Reads the old map's media event log and keeps the replaced chips in the
// channel's replacement bitmap. 0 or negative errno (no bitmap is kept then).
int upgrade_process_old_leb_map(nand_dev* dev, uint32_t leb, uint16_t tag);
// Raw mode of the channel for reading the 11-bit code (`read_size` bytes a page).
void pellix_upgrade_raw_mode(nand_dev* dev, uint32_t read_size, uint32_t leb);
void pellix_upgrade_mark_chip(nand_dev* dev, uint32_t leb, uint32_t chip);
// Marks the chips of a class-1 entity of `size` bytes (header included): 0,
// or -22 when an entry names an impossible chip or the entries do not fit.
int pellix_upgrade_apply_replacement(nand_dev* dev, const uint8_t* entity, uint32_t size);
// After the format: a new map whose event log retires the preserved chips,
// written to both copies; the old map is no longer pending. 0, or -22 when a
// preserved chip could not be recorded (the copies are written all the same).
int pellix_upgrade_write_lebmap(nand_dev* dev);

// What the old NV data carries into today's NV data.
struct pellix_upgrade_nv {
    uint64_t created, updated;
    uint64_t phys_written, logical_written, phys_read, logical_read;
    uint32_t powered_on;
    uint64_t target_date, start_date;
};
// Erase counts from the old erase-block headers (the average for LEBs without
// one) and the newest valid old NV data. 0; -2 no usable old NV data; -12.
int pellix_upgrade_scan_nvdata(nand_dev* dev, pellix_upgrade_nv* nv);
// Whether an old NV block (84 bytes at least) is usable.
bool pellix_nvdata_old_valid(const uint8_t* nv);
// Frees what the upgrade keeps in the channel (map teardown).
void pellix_upgrade_forget(nand_dev* dev);

// ---- reading old erase blocks (the upgrade's own helpers) ---------------------------

// The unit reads are made of.
uint32_t pellix_upgrade_read_align(const nand_dev* dev);
// Gives the LEB a tag in the plain layout and lays its banks out for it.
void pellix_upgrade_give_tag(nand_dev* dev, uint32_t leb, uint16_t tag);
// While it lives, the LEB is read as the old format wrote it: plainly, with
// every pad, untagged until its identity is known. What the map said of the
// LEB is given back at its end (a map loaded since may have retired pads).
// Map mutex held.
struct pellix_old_layout {
    nand_dev* dev;
    uint32_t leb;
    pellix_lebmap_leb_record saved{};
    bool valid = false;
    pellix_old_layout(nand_dev* dev, uint32_t leb);
    ~pellix_old_layout();
    pellix_old_layout(const pellix_old_layout&) = delete;
    pellix_old_layout& operator=(const pellix_old_layout&) = delete;
};
