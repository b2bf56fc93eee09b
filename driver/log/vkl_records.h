// On-flash records of the log: the small control records that live in the
// packet stream, and the per-erase-block records (opener, closing index, LEB
// record, erase note). Each record is a struct whose layout equals the flash
// layout on a little-endian host; its normaliser copies it field by field
// into a zeroed record (reserved bytes read as zero) and its encoder writes
// it back in flash order. Each record kind also has a check that refuses a
// record that is not what its position claims.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/log/vkl_packet.h"

// ---------------------------------------------------------------------------
// Checkpoint note (opcode 0x87, address 0xFFFFFFFFFBC000), 40 bytes:
//   0 header | 8 u32 0 | 12 u32 seconds since system start when the
//   checkpoint began | 16..39 zero
struct vkl_checkpoint_note {
    vkl_packet_header hdr;
    uint32_t rsvd8;
    uint32_t uptime_seconds;
    uint8_t rsvd16[24];
};
static_assert(sizeof(vkl_checkpoint_note) == 40);

// Metadata header (opcode 0x89, address 0xFFFFFFFFFB8000), 40 bytes:
//   0 header | 8 u32 0 | 12 u32 metadata version (3330) | 16..39 zero
struct vkl_md_header {
    vkl_packet_header hdr;
    uint32_t rsvd8;
    uint32_t version;
    uint8_t rsvd16[24];
};
static_assert(sizeof(vkl_md_header) == 40);
constexpr uint32_t VKL_MD_VERSION = 3330;

// Metadata trailer (opcode 0x8B, address 0xFFFFFFFFFB4000), 48 bytes:
//   0 header | 8 u16 0 | 10 u16 first metadata EB | 12 u16 EB of the
//   checkpoint note | 14 u16 0 | 16 u64 sequence of the first metadata EB |
//   24..47 zero
struct vkl_md_trailer {
    vkl_packet_header hdr;
    uint16_t rsvd8;
    uint16_t first_md_eb;
    uint16_t note_eb;
    uint16_t rsvd14;
    uint64_t first_md_sequence;
    uint8_t rsvd24[24];
};
static_assert(sizeof(vkl_md_trailer) == 48);

// Trim note (system packet at 0xFFFFFFFFFF79E0..+15), one packet:
//   0 header | 8 u16 0 | 10 u16 entries | 12 u32 0 | 16 + 24k entries of
//   {u64 sector count; u64 first LBA; u64 position key, 0 = the note's own}
// (Its normaliser belongs to the block device; the log checks its bounds.)
struct vkl_trim_entry {
    uint64_t sectors;
    uint64_t first_lba;
    uint64_t key;
};
struct vkl_trim_note {
    vkl_packet_header hdr;
    uint16_t rsvd8;
    uint16_t entry_count;
    uint32_t rsvd12;
};
static_assert(sizeof(vkl_trim_entry) == 24 && sizeof(vkl_trim_note) == 16);

// Enumeration range (system packet at 0xFFFFFFFFFF79F0..+15), 64 bytes: the
// packets of an interrupted atomic write that later scans skip.
//   0 header | 8 u16 0 | 10 u16 entries (at most 2) | 12 u32 0 |
//   16 + 24k {u64 EB sequence; u32 first packet; u32 last packet; u32 0;
//   u16 EB; u16 0}
struct vkl_enum_range_entry {
    uint64_t sequence;
    uint32_t first_packet;
    uint32_t last_packet;
    uint32_t rsvd16;
    uint16_t eb;
    uint16_t rsvd22;
};
constexpr unsigned VKL_ENUM_RANGE_MAX = 2;
struct vkl_enum_range {
    vkl_packet_header hdr;
    uint16_t rsvd8;
    uint16_t entry_count;
    uint32_t rsvd12;
    vkl_enum_range_entry entries[VKL_ENUM_RANGE_MAX];
};
static_assert(sizeof(vkl_enum_range_entry) == 24 && sizeof(vkl_enum_range) == 64);

// Format stamp (opcode 0x88, address 0): one packet, zero payload. The last
// entry a fresh format writes.

// ---------------------------------------------------------------------------
// EB opener (opcode 0x84, address 0xFFFFFFFFFE0000 + EB), 16,584 bytes at
// offset ecc_chunk_size of the erase block (after its identity record):
//   0 header | 8 u8 1 | 9 u8 flags (bit 0 last-word-line map-out, bit 1
//   whole-word plane split) | 10 u16 format version (0x0500 written, 5..1535
//   read) | 12 u32 opener area bytes | 16 u32 erase count | 20 u32 time
//   written (s since 1970) | 24 u16 EB being erased, 65535 none | 26 u16 0 |
//   28 16 x u32 pad masks (bank 0 plane 0, bank 0 plane 1, ...) | 92..103 0 |
//   104 u8 1 | 105 u8 fast-rescan level | 106 u8 bit 0 persistent trim,
//   bit 1 atomic writes | 107 0 | 108 u32 format sequence | 112 2 x u64
//   volume id | 128 u32 sector size | 132 u32 closer area bytes | 136 u64
//   capacity in sectors | 144 u32 format parameter word | 148..167 0 |
//   168 u8 1 | 169 u8 bit 0 cache format, bit 2 sparse format | 170 u16 log
//   id (1) | 172 u32 0 | 176 u64 sequence of the EB in its log | 184..199 0 |
//   200 16,384 payload: the NV data block (16,028 bytes), then zero.
constexpr uint32_t VKL_EB_OPENER_BYTES = 16584;
constexpr uint32_t VKL_EB_OPENER_HEAD_BYTES = 200;
constexpr uint32_t VKL_EB_OPENER_NVDATA_BYTES = 16028;
constexpr uint16_t VKL_EB_OPENER_VERSION = 0x0500;
constexpr uint16_t VKL_EB_OPENER_VERSION_MIN = 5;
constexpr uint16_t VKL_EB_OPENER_VERSION_MAX = 1535;
constexpr uint16_t VKL_LOG_ID = 1;
constexpr uint16_t VKL_EB_NONE = 0xFFFF;

enum : uint8_t {
    VKL_EBO_FLAG_LWL_MAPOUT = 0x01,
    VKL_EBO_FLAG_WORD_SPLIT = 0x02,
    VKL_EBO_FEAT_PERSISTENT_TRIM = 0x01,
    VKL_EBO_FEAT_ATOMIC = 0x02,
    VKL_EBO_FMT_CACHE = 0x01,
    VKL_EBO_FMT_SPARSE = 0x04,
};

struct vkl_eb_opener {
    vkl_packet_header hdr;
    uint8_t one8;
    uint8_t flags;
    uint16_t format_version;
    uint32_t opener_bytes;
    uint32_t erase_count;
    uint32_t write_time;
    uint16_t erasing_eb;
    uint16_t rsvd26;
    uint32_t pad_masks[16];
    uint8_t rsvd92[12];
    uint8_t one104;
    uint8_t rescan_level;
    uint8_t features;
    uint8_t rsvd107;
    uint32_t format_sequence;
    uint64_t volume_id[2];
    uint32_t sector_size;
    uint32_t closer_bytes;
    uint64_t capacity;
    uint32_t format_param;
    uint32_t rsvd148;
    uint64_t rsvd152;
    uint64_t rsvd160;
    uint8_t one168;
    uint8_t format_flags;
    uint16_t log_id;
    uint32_t rsvd172;
    uint64_t sequence;
    uint8_t rsvd184[16];
    uint8_t payload[16384];
};
static_assert(sizeof(vkl_eb_opener) == VKL_EB_OPENER_BYTES);

// Closing index (opcode 0x85, address 0xFFFFFFFAF60000 + EB), 10,016 bytes at
// the closer offset:
//   0 header | 8 u32 must be 0 | 12 u32 flags (bit 0 incomplete) | 16 u16
//   must be 0 | 18 u16 index pages | 20 u16 largest page in packets | 22 u16
//   entries (at most 32) | 24 + 8k u64 entry: bits 0-15 page number (below
//   the page count), 16-31 packets of the page (at most the largest page),
//   32-63 byte offset of the page's first packet | 280..10015 zero
constexpr uint32_t VKL_EB_INDEX_BYTES = 10016;
constexpr unsigned VKL_EB_INDEX_MAX_ENTRIES = 32;
constexpr uint32_t VKL_EB_INDEX_FLAG_INCOMPLETE = 0x1;
struct vkl_eb_index {
    vkl_packet_header hdr;
    uint32_t zero8;
    uint32_t flags;
    uint16_t zero16;
    uint16_t page_count;
    uint16_t largest_page;
    uint16_t entry_count;
    uint64_t entries[VKL_EB_INDEX_MAX_ENTRIES];
    uint8_t rsvd280[9736];
};
static_assert(sizeof(vkl_eb_index) == VKL_EB_INDEX_BYTES);

inline uint16_t vkl_eb_index_entry_page(uint64_t e) { return static_cast<uint16_t>(e); }
inline uint16_t vkl_eb_index_entry_packets(uint64_t e) { return static_cast<uint16_t>(e >> 16); }
inline uint32_t vkl_eb_index_entry_offset(uint64_t e) { return static_cast<uint32_t>(e >> 32); }
inline uint64_t vkl_eb_index_entry_make(uint16_t page, uint16_t packets, uint32_t offset)
{
    return page | static_cast<uint64_t>(packets) << 16 | static_cast<uint64_t>(offset) << 32;
}

// LEB record (system packet, address 0xFFFFFFFFFC0000 + EB), 88 bytes:
//   0 header | 8 u32 erase count | 12 u32 erase time | 16..23 0 |
//   24 + 8b bank b's combined pad mask, written twice (plane 0, plane 1)
constexpr uint32_t VKL_LEB_RECORD_BYTES = 88;
struct vkl_leb_record {
    vkl_packet_header hdr;
    uint32_t erase_count;
    uint32_t erase_time;
    uint8_t rsvd16[8];
    uint32_t bank_masks[16];  // [2b] plane 0, [2b + 1] plane 1
};
static_assert(sizeof(vkl_leb_record) == VKL_LEB_RECORD_BYTES);

// Erase note (system packet at 0xFFFFFFFFFF79D0..+15), 88 bytes:
//   0 header | 8 u8 0 | 9 u8 1 when pad masks follow, else 0 | 10 u16 EB |
//   12 u32 0 | 16 u32 erase count | 20 u32 erase time | 24 16 x u32 pad
//   masks per bank and plane (zero without masks)
constexpr uint32_t VKL_ERASE_NOTE_BYTES = 88;
struct vkl_erase_note {
    vkl_packet_header hdr;
    uint8_t rsvd8;
    uint8_t has_masks;
    uint16_t eb;
    uint32_t rsvd12;
    uint32_t erase_count;
    uint32_t erase_time;
    uint32_t pad_masks[16];
};
static_assert(sizeof(vkl_erase_note) == VKL_ERASE_NOTE_BYTES);

// ---------------------------------------------------------------------------
// Record kinds, one table: kind, type, fixed size, the result a bad record
// of this kind gives.
#define VKL_RECORD_KINDS(X)                                              \
    X(VKL_REC_CHECKPOINT_NOTE, vkl_checkpoint_note, 40, -EINVAL)         \
    X(VKL_REC_MD_HEADER, vkl_md_header, 40, -EINVAL)                     \
    X(VKL_REC_MD_TRAILER, vkl_md_trailer, 48, -EINVAL)                   \
    X(VKL_REC_TRIM_NOTE, vkl_trim_note, 16, -EINVAL)                     \
    X(VKL_REC_ENUM_RANGE, vkl_enum_range, 64, -EINVAL)                   \
    X(VKL_REC_FORMAT_STAMP, vkl_packet_header, 8, -EINVAL)               \
    X(VKL_REC_EB_OPENER, vkl_eb_opener, VKL_EB_OPENER_BYTES, -EINVAL)    \
    X(VKL_REC_EB_INDEX, vkl_eb_index, VKL_EB_INDEX_BYTES, -ENOENT)       \
    X(VKL_REC_LEB_RECORD, vkl_leb_record, VKL_LEB_RECORD_BYTES, -EINVAL) \
    X(VKL_REC_ERASE_NOTE, vkl_erase_note, VKL_ERASE_NOTE_BYTES, -EINVAL)

enum vkl_record_kind {
#define X(kind, type, size, bad) kind,
    VKL_RECORD_KINDS(X)
#undef X
        VKL_REC_KINDS
};

const char* vkl_record_name(vkl_record_kind kind);
// Fixed size of the record (the trim note: its 16-byte head).
uint32_t vkl_record_size(vkl_record_kind kind);

// Checks the flash bytes of a record of `kind` found for erase block `eb`
// (used by the per-EB kinds): length, opcode, address, format version,
// bytes that must be zero, counts. Returns 0, or the kind's refusal: -ENOENT
// for a closing index, -EBADF for an opener or metadata header of an
// unsupported version, -EINVAL otherwise. `len` is the number of bytes
// available at `buf`.
int vkl_record_check(vkl_record_kind kind, const void* buf, size_t len, uint16_t eb);

// Check, then normalise into `out` (vkl_record_size(kind) bytes; the trim
// note: head only). Returns the check's result; `out` is written only on 0.
int vkl_record_parse(vkl_record_kind kind, const void* buf, size_t len, uint16_t eb, void* out);

// Normalisers: copy the record's fields into a zeroed record (dst may equal
// src). Encoders: write the host record in flash order.
void vkl_md_header_normalise(vkl_md_header* dst, const void* src);
void vkl_md_trailer_normalise(vkl_md_trailer* dst, const void* src);
void vkl_enum_range_normalise(vkl_enum_range* dst, const void* src);
void vkl_eb_opener_normalise(vkl_eb_opener* dst, const void* src);
void vkl_eb_index_normalise(vkl_eb_index* dst, const void* src);
void vkl_leb_record_normalise(vkl_leb_record* dst, const void* src);
void vkl_erase_note_normalise(vkl_erase_note* dst, const void* src);
void vkl_record_normalise_kind(vkl_record_kind kind, void* dst, const void* src);
void vkl_record_encode_kind(vkl_record_kind kind, void* dst, const void* src);
