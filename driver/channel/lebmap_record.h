// The LEB map's in-memory per-LEB record, as the channel's addressing reads
// it. The map itself (copies, event log, capacity rules) lives with the LEB
// map code; the channel only reads these words on the I/O path.
#pragma once

#include <cstdint>

#include "driver/channel/bch.h"
#include "driver/channel/pellix_request.h"
#include "driver/platform/services/kvkl_sync.h"

enum pellix_leb_role : uint8_t {
    PELLIX_LEB_ROLE_DATA = 0,
    PELLIX_LEB_ROLE_MAP_COPY = 1,
    PELLIX_LEB_ROLE_REMOVED = 2,
};

enum : uint8_t {
    PELLIX_LEB_FLAG_MAC_UNREADABLE = 0x1,
    PELLIX_LEB_FLAG_ALT_PAGE_MAP = 0x2,
    PELLIX_LEB_FLAG_RANDOMIZED = 0x4,
    // Its identity record read erased since its layout was last set: the
    // start-up's later scans know the block erased without reading it again.
    PELLIX_LEB_FLAG_SEEN_ERASED = 0x8,
};

struct pellix_lebmap_leb_record {
    uint16_t tag;  // randomizer seed
    uint32_t pad_mask[PELLIX_MAX_BANKS][2];  // by bank and plane: bit n = pad n works
    uint32_t parity_pad[PELLIX_MAX_BANKS];  // parity pad index per bank
    uint32_t data_mask[PELLIX_MAX_BANKS];  // combined mask less the parity pad
    uint32_t combined_mask[PELLIX_MAX_BANKS];  // AND of the bank's plane masks
    uint32_t raw_page_bytes[PELLIX_MAX_BANKS];  // whole ECC chunks, flash bytes
    uint32_t payload_page_bytes[PELLIX_MAX_BANKS];
    uint32_t plane_split[PELLIX_MAX_BANKS][2];  // raw bytes in plane 0 and plane 1
    uint8_t role;  // pellix_leb_role
    uint8_t flags;
};

// Media event log chunk: entities packed end to end, never across chunks.
struct pellix_mel_chunk {
    pellix_mel_chunk* next;
    uint32_t fill;
    uint8_t data[8176];
};
inline constexpr uint32_t PELLIX_MEL_CHUNK_BYTES = 8192;  // what a chunk is accounted as

// The in-memory map; the LEB map code adds its own fields (copies, images,
// event log, mutex, codec) after these.
struct pellix_lebmap {
    uint32_t chips_per_bank;  // pads per bank x planes
    uint32_t pads_per_bank;
    uint32_t banks;
    uint32_t planes;
    uint32_t blocks;  // LEBs in the map
    uint16_t copy_leb[2];  // primary and shadow copy, 65535 = none
    pellix_lebmap_leb_record* lebs;

    // --- kept by the LEB map code (driver/board/lebmap*) --------------------
    uint32_t read_align;  // read alignment unit (channel word; word_bytes by default)
    uint32_t layout_mode;  // PELLIX_LAYOUT_* of the channel
    uint32_t reserve;  // hundredths of a percent held back (media health)
    uint8_t dirty[2];  // the copy's erase block lost pads: rewrite whole
    uint32_t valid[2];
    uint16_t pages_used[2];  // next page to write per copy
    uint8_t is_new;  // defaults, nothing loaded
    uint8_t plain_option_on;  // controller's plain page-layout option switched on
    uint8_t defer_rewrite;  // management batches events
    uint8_t retire_on_erase_failure;  // reclaim retires the pads an erase failed on
    uint32_t ecc_events;  // ECC counter events (at most 1000)
    uint8_t* image[2];  // header + body of each copy (32,872 bytes each)
    uint8_t* page_buf;  // one bank page; null while in use
    uint8_t* verify_page;  // one bank page; null while in use
    pellix_mel_chunk mel_first;  // media event log entities (first chunk embedded)
    pellix_mel_chunk* mel_cursor_chunk[2];  // per copy: what is before is on flash
    uint32_t mel_cursor_offset[2];
    uint32_t mel_count;
    uint32_t mel_upset_count;
    uint64_t upsets[3];  // running totals: single-bit, fatal, multi-bit event upsets
    uint8_t old_map_pending;  // an old-format map waits for its upgrade
    // Failed pads read completion reported in a copy's erase block, waiting
    // to be logged by the next writer of the event log (under alert_lock).
    uint32_t alert_bits[2][15];
    uint8_t alert_level[2][480];
    kvkl_spinlock alert_lock;
    pellix_mel_chunk* mel_free_pool;  // preallocated chunks not in the list
    void* mel_pool_block;  // the one block they were cut from (null: no preallocation)
    uint32_t mel_pool_chunks;  // chunks cut from it
    kvkl_fast_mutex mutex;  // serialises every map change and write
    soft_ecc* mac;  // identity-record codec
    pellix_tag_gen tag_gen;  // tag and fill-byte generators
    // The generators are stepped from the issue path and the map writer, and
    // the codec's working space is shared: a read's completion decodes an
    // identity record while the start-up decodes another (several in flight).
    // Every use of `mac` or `tag_gen` holds it.
    kvkl_spinlock tag_lock;
};

struct nand_dev;

// Writes the page-layout entries of a transfer in the LEB to the command ring
// (nothing in raw mode); `second_register` selects the second layout register.
void pellix_lebmap_emit_page_layout(nand_dev* dev, uint32_t leb, uint32_t offset, uint32_t length, uint32_t page,
                                    int second_register);
