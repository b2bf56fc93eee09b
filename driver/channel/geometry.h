// NAND geometry and addressing: NAND addresses and page positions, per-LEB
// usable pages and payload, byte-to-pad striping, packet advance across LEBs
// and the per-erase-block runtime table.
//
// A NAND address is a u64: bits 0-31 the byte offset into the LEB's payload
// space, bits 32-47 the LEB (65535 = none), bits 48-63 zero. Page p of an
// LEB is row p / banks of bank p mod banks. All conversions are integer
// arithmetic over the channel's geometry and its LEB map; none blocks.
#pragma once

#include <cstdint>

#include "driver/channel/nand_dev.h"

inline uint64_t pellix_addr_make(uint32_t leb, uint32_t offset) { return (uint64_t(leb & 0xffff) << 32) | offset; }
inline uint32_t pellix_addr_leb(uint64_t addr) { return uint32_t(addr >> 32) & 0xffff; }
inline uint32_t pellix_addr_offset(uint64_t addr) { return uint32_t(addr); }

inline uint64_t pellix_page_pos_pack(const pellix_page_pos& p)
{
    return uint64_t(p.leb) | (uint64_t(p.page) << 16) | (uint64_t(p.offset) << 32);
}

// EB info flags.
enum : uint32_t {
    PELLIX_EBI_LWL = 0x1,  // last-word-line map-out applies
    PELLIX_EBI_NOTIFY_CLOSE = 0x2,
    PELLIX_EBI_CLOSED = 0x4,
    PELLIX_EBI_NEEDS_SCAN = 0x8,
    PELLIX_EBI_SPLIT_WORDS = 0x10,  // split a page between planes in whole words
};

enum : uint8_t {
    PELLIX_PAD_READ_ERROR = 144,
    PELLIX_PAD_WRITE_ERROR = 145,
    PELLIX_PAD_REBUILT = 176,
};

// Runtime record of one erase block.
struct pellix_eb_info {
    uint8_t pad_status[PELLIX_MAX_BANKS][2][PELLIX_MAX_EQ_PADS];
    uint32_t pad_status_bits[15];  // 480 bits
    uint32_t reads_since_erase[PELLIX_MAX_BANKS];  // atomic
    uint32_t erase_count;  // atomic
    uint32_t flags;  // atomic
    uint32_t bank_state[PELLIX_MAX_BANKS];  // read-retry pad choice, all ones = none
    uint32_t erase_time;  // seconds since 1970
    uint32_t scan_slot;
    uint32_t scan_interval;
    uint32_t payload_bytes;  // cached LEB payload, 0 = not computed
    uint32_t payload_bytes2;  // second cached size
    uint32_t footer_units;
    uint32_t read_failures[PELLIX_MAX_BANKS];  // reads that failed after every retry, per bank (atomic)
};

// Bytes at the start of every log erase block that hold its opener: the
// opener record rounded up to whole ECC chunks plus one chunk (the identity
// record's). Depends on the chunk size only, so the channel can size its
// opener buffers at start, before any log publishes its layout.
inline constexpr uint32_t PELLIX_EB_OPENER_RECORD_BYTES = 16584;
inline uint32_t pellix_opener_area_bytes(uint32_t ecc_chunk_size)
{
    const uint32_t c = ecc_chunk_size ? ecc_chunk_size : 1;
    return c * ((c + PELLIX_EB_OPENER_RECORD_BYTES - 1) / c + 1);
}

// The LEB's map record, or null for 65535 or an LEB outside the map.
const pellix_lebmap_leb_record* pellix_leb_record(const nand_dev* dev, uint32_t leb);
bool pellix_leb_is_map_copy(const nand_dev* dev, uint32_t leb);

uint32_t pellix_leb_usable_pages(nand_dev* dev, uint32_t leb);
uint32_t pellix_bank_plane_payload(nand_dev* dev, uint32_t leb, uint32_t bank, uint32_t plane);
uint32_t pellix_leb_row_payload(const nand_dev* dev, uint32_t leb);
uint32_t pellix_leb_payload_bytes(nand_dev* dev, uint32_t leb);
uint32_t pellix_page_payload_bytes(nand_dev* dev, uint32_t leb, uint32_t page);
uint32_t pellix_page_raw_bytes(nand_dev* dev, uint32_t leb, uint32_t page);
void pellix_addr_to_page(nand_dev* dev, uint64_t addr, pellix_page_pos* pos);
uint32_t pellix_page_start_offset(nand_dev* dev, uint32_t leb, uint32_t page);
void pellix_page_to_addr(nand_dev* dev, const pellix_page_pos* pos, uint64_t* addr, uint32_t* page_bytes);
void pellix_raw_page_to_addr(nand_dev* dev, const pellix_page_pos* raw, uint64_t* addr);
int pellix_page_advance_raw(nand_dev* dev, pellix_page_pos* pos, uint32_t bytes);
int pellix_page_advance(nand_dev* dev, pellix_page_pos* pos, uint32_t bytes);
uint32_t pellix_page_byte_to_pad(nand_dev* dev, const pellix_page_pos* raw, uint32_t delta, uint32_t substituted_pad,
                                 uint32_t* pad_offset);
int pellix_addr_advance_packets(nand_dev* dev, const pellix_log_layout* layout, uint64_t* addr, uint32_t packets);
uint32_t pellix_bitmap_find_run(const uint32_t* bits, uint32_t start, uint32_t end, uint32_t limit);

// Chip number of (bank, plane, pad).
inline uint32_t pellix_chip_number(const nand_dev* dev, uint32_t bank, uint32_t plane, uint32_t pad)
{
    return bank * dev->total_pads * dev->planes + plane * dev->total_pads + pad;
}

int pellix_eb_info_init(nand_dev* dev);
void pellix_eb_info_free(nand_dev* dev);
pellix_eb_info* pellix_eb_info_get(nand_dev* dev, uint32_t leb);
// Notes an error level for one chip (`pad`) of an LEB in its record.
void vkl_leb_note_block_error(nand_dev* dev, uint32_t leb, uint32_t pad, uint32_t level);

// Maps a caller's buffer into a scatter/gather list, creating the list when
// *sgl is null (freed again when the mapping fails).
int varkel_ll_map_user_pages(void* ctx, kvkl_sgl** sgl, void* buffer, uint32_t length);
// Points the request's data cursor at the start of its list.
int pellix_request_sg_cursor_init(pellix_request* req);
