// The length-tagged record block: a fixed 1,032-byte block (8-byte header whose
// first u16 counts the used bytes of the record area, then a 1,024-byte record
// area) holding typed records, each a list of tagged items closed by a CRC-16
// (CCITT-FALSE). The adapter information and board information of a card's
// manufacturing record are kept in it. Format note: dax_record_block.md.
#pragma once
#include <cstddef>
#include <cstdint>

enum : uint32_t {
    DAX_RB_HEADER_BYTES = 8,
    DAX_RB_AREA_BYTES = 1024,
    DAX_RB_FORMAT = 2,
    DAX_RB_TEXT_MAX = 127,  // a text item reads as at most this many bytes
    DAX_RB_VALUE_MAX = 253,  // largest item value
    DAX_RB_ITEM_REACH = 255,  // items must start below this offset of the record's items
};

struct dax_record_block {
    uint8_t header[DAX_RB_HEADER_BYTES];  // u16 used count at 0
    uint8_t area[DAX_RB_AREA_BYTES];
};
static_assert(sizeof(dax_record_block) == 1032);
static_assert(offsetof(dax_record_block, area) == 8);

// A record and an item are pointers into the block's area.
typedef uint8_t dax_rb_record;
typedef uint8_t dax_rb_item;

struct dax_rb_cursor {
    uint16_t record;  // offset of the current record in the area
    uint8_t item;  // offset of the current item in the record's items
    const dax_record_block* block;
};

uint16_t dax_crc16_ccitt_update(uint16_t crc, uint8_t byte);
// CRC-16/CCITT-FALSE: 0x1021, initial 0xFFFF, no reflection, no final xor.
uint16_t dax_crc16_ccitt(const void* bytes, size_t count);

// Writer: 0, or -1 when the used count would exceed the area (nothing changed).
uint16_t dax_rb_get_used(const dax_record_block* block);
int dax_rb_set_used(dax_record_block* block, uint16_t count);
dax_rb_record* dax_rb_begin_record(dax_record_block* block, uint8_t type);
int dax_rb_add_u8(dax_record_block* block, dax_rb_record* record, uint8_t tag, uint8_t value);
int dax_rb_add_u16(dax_record_block* block, dax_rb_record* record, uint8_t tag, uint16_t value);
int dax_rb_add_u32(dax_record_block* block, dax_rb_record* record, uint8_t tag, uint32_t value);
int dax_rb_add_bytes(dax_record_block* block, dax_rb_record* record, uint8_t tag, const void* bytes, size_t n);
int dax_rb_add_text(dax_record_block* block, dax_rb_record* record, uint8_t tag, const char* text);
// Copies a whole item (tag, length, value) from another record.
int dax_rb_add_item(dax_record_block* block, dax_rb_record* record, const dax_rb_item* item);
int dax_rb_end_record(dax_record_block* block, dax_rb_record* record);
int dax_rb_end_block(dax_record_block* block);

// Reader. Records: null when the record at the position is not valid (format,
// length, CRC). Items: null when none is left; an item is returned only when it
// lies wholly within the record's items and starts below byte 255 of them.
const dax_rb_record* dax_rb_first_record(const dax_record_block* block, dax_rb_cursor* cursor);
const dax_rb_record* dax_rb_next_record(dax_rb_cursor* cursor);
const dax_rb_record* dax_rb_find_record(const dax_record_block* block, uint8_t type, dax_rb_cursor* cursor);
const dax_rb_record* dax_rb_current_record(const dax_rb_cursor* cursor);
bool dax_rb_current_record_valid(const dax_rb_cursor* cursor);
uint8_t dax_rb_record_type(const dax_rb_record* record);
// The record at `offset` of an area of `area_size` bytes is valid.
bool dax_rb_record_valid_at(const uint8_t* area, size_t area_size, size_t offset);

const dax_rb_item* dax_rb_first_item(dax_rb_cursor* cursor);
const dax_rb_item* dax_rb_next_item(dax_rb_cursor* cursor);
const dax_rb_item* dax_rb_current_item(const dax_rb_cursor* cursor);
const dax_rb_item* dax_rb_find_item(dax_rb_cursor* cursor, uint8_t tag);

uint8_t dax_rb_item_tag(const dax_rb_item* item);
bool dax_rb_item_flag(const dax_rb_item* item);
uint8_t dax_rb_item_u8(const dax_rb_item* item);
uint16_t dax_rb_item_u16(const dax_rb_item* item);
uint32_t dax_rb_item_u32(const dax_rb_item* item);
// At most `size` - 1 bytes (and never more than 127), then a terminating zero;
// returns the bytes copied. `size` 0 copies nothing.
size_t dax_rb_item_text(const dax_rb_item* item, char* buffer, size_t size);
// Copies the value and returns its length, or 0 when it exceeds `size`.
size_t dax_rb_item_bytes(const dax_rb_item* item, void* buffer, size_t size);
