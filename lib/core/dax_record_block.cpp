/*
 * Builds and walks a block of typed records. Writing appends at one shared place, the used count
 * in the block's header: begin a record, add its items, end it with its CRC, then begin the next
 * or end the block, so one record is open at a time. Reading goes by a cursor of two offsets, and
 * each step checks the current record's format, length and CRC again before handing out a pointer.
 * The reader ignores the used count and stops at the first record that fails the check.
 */
#include "lib/core/dax_record_block.h"
#include "talvex/le_bytes.h"

#include <cstring>

namespace {

constexpr size_t kRecordHeader = 4;  // format, type, u16 length
constexpr size_t kItemHeader = 2;  // tag, length

// The record's L (items plus the CRC).
uint16_t record_length(const uint8_t* record) { return le::get16(record + 2); }

// The offset of `record` in the block's area, or -1 when it lies outside.
long area_offset(const dax_record_block* block, const uint8_t* record)
{
    if (record < block->area || record >= block->area + DAX_RB_AREA_BYTES) return -1;
    return record - block->area;
}

// Appends n bytes at the used end; the record's length grows by n.
int append(dax_record_block* block, dax_rb_record* record, const void* bytes, size_t n)
{
    // The bytes go to the used end whichever record is given, so it must be the last one begun; an
    // earlier one would grow its length over its neighbour's bytes.
    const uint16_t used = dax_rb_get_used(block);
    if (area_offset(block, record) < 0 || used + n > DAX_RB_AREA_BYTES) return -1;
    std::memcpy(block->area + used, bytes, n);
    le::put16(record + 2, static_cast<uint16_t>(record_length(record) + n));
    le::put16(block->header, static_cast<uint16_t>(used + n));
    return 0;
}

int add_value(dax_record_block* block, dax_rb_record* record, uint8_t tag, const void* bytes, size_t n)
{
    if (n > DAX_RB_VALUE_MAX) return -1;
    // Head and value are measured together, so a refused value leaves no lone head behind. With
    // 1,020 bytes used, a 3-byte value needs 1,020 + 2 + 3 = 1,025 and is refused.
    if (dax_rb_get_used(block) + kItemHeader + n > DAX_RB_AREA_BYTES) return -1;
    const uint8_t head[2] = {tag, static_cast<uint8_t>(n)};
    if (append(block, record, head, sizeof head) != 0) return -1;
    return n == 0 ? 0 : append(block, record, bytes, n);
}

// Whether an item at `pos` of the record's items lies wholly within them and
// starts where the 8-bit position reaches.
bool item_fits(const uint8_t* record, size_t pos)
{
    const uint16_t length = record_length(record);
    // Without room for the CRC, the subtraction below would wrap.
    if (length < 2) return false;
    const size_t items = length - 2u;
    if (pos >= DAX_RB_ITEM_REACH || pos + kItemHeader > items) return false;
    const uint8_t n = record[kRecordHeader + pos + 1];
    // With L = 9 there are 7 item bytes: an item at 3 with a 2-byte value ends at 7 and fits, one
    // with 3 bytes does not.
    return pos + kItemHeader + n <= items;
}

}  // namespace

uint16_t dax_crc16_ccitt_update(uint16_t crc, uint8_t byte)
{
    crc ^= static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 0x8000) ? static_cast<uint16_t>(crc << 1 ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    return crc;
}

// Over no bytes the result is the start value 0xFFFF, which is the CRC an empty record gets.
uint16_t dax_crc16_ccitt(const void* bytes, size_t count)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < count; ++i) crc = dax_crc16_ccitt_update(crc, p[i]);
    return crc;
}

uint16_t dax_rb_get_used(const dax_record_block* block) { return le::get16(block->header); }

int dax_rb_set_used(dax_record_block* block, uint16_t count)
{
    if (count > DAX_RB_AREA_BYTES) return -1;
    le::put16(block->header, count);
    return 0;
}

dax_rb_record* dax_rb_begin_record(dax_record_block* block, uint8_t type)
{
    const uint16_t used = dax_rb_get_used(block);
    // Leaves room for the header (4), the CRC (2) and the closing zero of dax_rb_end_block: the
    // highest count accepted, 1,017, gives 1,017 + 7 = 1,024.
    if (used >= DAX_RB_AREA_BYTES - 6) return nullptr;
    uint8_t* record = block->area + used;
    record[0] = DAX_RB_FORMAT;
    record[1] = type;
    le::put16(record + 2, 0);
    record[4] = 'U';  // until an item overwrites it
    le::put16(block->header, static_cast<uint16_t>(used + kRecordHeader));
    return record;
}

int dax_rb_add_u8(dax_record_block* block, dax_rb_record* record, uint8_t tag, uint8_t value)
{
    return add_value(block, record, tag, &value, 1);
}

int dax_rb_add_u16(dax_record_block* block, dax_rb_record* record, uint8_t tag, uint16_t value)
{
    uint8_t b[2];
    le::put16(b, value);
    return add_value(block, record, tag, b, sizeof b);
}

int dax_rb_add_u32(dax_record_block* block, dax_rb_record* record, uint8_t tag, uint32_t value)
{
    uint8_t b[4];
    le::put32(b, value);
    return add_value(block, record, tag, b, sizeof b);
}

int dax_rb_add_bytes(dax_record_block* block, dax_rb_record* record, uint8_t tag, const void* bytes, size_t n)
{
    return add_value(block, record, tag, bytes, n);
}

int dax_rb_add_text(dax_record_block* block, dax_rb_record* record, uint8_t tag, const char* text)
{
    // Text is stored without its terminator, and null as an empty item. More than 253 bytes is
    // refused, not cut, though dax_rb_item_text hands back at most 127.
    return add_value(block, record, tag, text, text ? std::strlen(text) : 0);
}

int dax_rb_add_item(dax_record_block* block, dax_rb_record* record, const dax_rb_item* item)
{
    return add_value(block, record, item[0], item + kItemHeader, item[1]);
}

int dax_rb_end_record(dax_record_block* block, dax_rb_record* record)
{
    const long offset = area_offset(block, record);
    if (offset < 0) return -1;
    // Taken before the CRC is appended, so the CRC covers the items but not the 4 header bytes;
    // append then raises the length by 2. A second call would count the first CRC as item data.
    const uint16_t items = record_length(record);
    if (offset + kRecordHeader + items > DAX_RB_AREA_BYTES) return -1;
    uint8_t crc[2];
    le::put16(crc, dax_crc16_ccitt(record + kRecordHeader, items));
    return append(block, record, crc, sizeof crc);
}

int dax_rb_end_block(dax_record_block* block)
{
    const uint16_t used = dax_rb_get_used(block);
    if (used + 1u > DAX_RB_AREA_BYTES) return -1;
    // The zero is not DAX_RB_FORMAT, so a walk ends here even if old bytes follow.
    block->area[used] = 0;
    le::put16(block->header, static_cast<uint16_t>(used + 1));
    return 0;
}

bool dax_rb_record_valid_at(const uint8_t* area, size_t area_size, size_t offset)
{
    // L must stay below area_size - 4 - offset, so the record and its CRC fit.
    if (offset + kRecordHeader + 2 > area_size) return false;
    const uint8_t* record = area + offset;
    const uint16_t length = record_length(record);
    // The first check keeps this subtraction from wrapping. At offset 0 of 1,024 bytes L may be at
    // most 1,019, so a record that ends on the area's last byte does not count as valid.
    if (record[0] != DAX_RB_FORMAT || length < 2 || length >= area_size - kRecordHeader - offset) return false;
    const uint16_t stored = le::get16(record + kRecordHeader + length - 2);
    return dax_crc16_ccitt(record + kRecordHeader, length - 2u) == stored;
}

const dax_rb_record* dax_rb_first_record(const dax_record_block* block, dax_rb_cursor* cursor)
{
    *cursor = {0, 0, block};
    return dax_rb_current_record(cursor);
}

const dax_rb_record* dax_rb_next_record(dax_rb_cursor* cursor)
{
    if (!dax_rb_current_record_valid(cursor)) return nullptr;
    // L includes the CRC, so header plus L reaches the next record: L = 9 at 0 leads to 13. The
    // cursor moves only once that record proves valid.
    const size_t next = cursor->record + kRecordHeader + record_length(cursor->block->area + cursor->record);
    if (!dax_rb_record_valid_at(cursor->block->area, DAX_RB_AREA_BYTES, next)) return nullptr;
    cursor->record = static_cast<uint16_t>(next);
    cursor->item = 0;
    return cursor->block->area + next;
}

// Starts over from the first record whatever the cursor held, so the first of several with this
// type is found. Records behind a damaged one are not reached.
const dax_rb_record* dax_rb_find_record(const dax_record_block* block, uint8_t type, dax_rb_cursor* cursor)
{
    for (const dax_rb_record* r = dax_rb_first_record(block, cursor); r; r = dax_rb_next_record(cursor))
        if (r[1] == type) return r;
    return nullptr;
}

bool dax_rb_current_record_valid(const dax_rb_cursor* cursor)
{
    return cursor->block && dax_rb_record_valid_at(cursor->block->area, DAX_RB_AREA_BYTES, cursor->record);
}

const dax_rb_record* dax_rb_current_record(const dax_rb_cursor* cursor)
{
    return dax_rb_current_record_valid(cursor) ? cursor->block->area + cursor->record : nullptr;
}

uint8_t dax_rb_record_type(const dax_rb_record* record) { return record[1]; }

const dax_rb_item* dax_rb_current_item(const dax_rb_cursor* cursor)
{
    const dax_rb_record* record = dax_rb_current_record(cursor);
    if (!record || !item_fits(record, cursor->item)) return nullptr;
    return record + kRecordHeader + cursor->item;
}

const dax_rb_item* dax_rb_first_item(dax_rb_cursor* cursor)
{
    cursor->item = 0;
    return dax_rb_current_item(cursor);
}

const dax_rb_item* dax_rb_next_item(dax_rb_cursor* cursor)
{
    const dax_rb_item* item = dax_rb_current_item(cursor);
    if (!item) return nullptr;
    // The next position is kept in 8 bits: an item that would start at 256 or
    // beyond ends the walk instead of wrapping to the record's start.
    const size_t next = cursor->item + kItemHeader + item[1];
    // On null the cursor stays on the last item, so dax_rb_current_item still returns it.
    if (next >= DAX_RB_ITEM_REACH || !item_fits(dax_rb_current_record(cursor), next)) return nullptr;
    cursor->item = static_cast<uint8_t>(next);
    return dax_rb_current_item(cursor);
}

const dax_rb_item* dax_rb_find_item(dax_rb_cursor* cursor, uint8_t tag)
{
    for (const dax_rb_item* i = dax_rb_first_item(cursor); i; i = dax_rb_next_item(cursor))
        if (i[0] == tag) return i;
    return nullptr;
}

uint8_t dax_rb_item_tag(const dax_rb_item* item) { return item[0]; }
bool dax_rb_item_flag(const dax_rb_item* item) { return item[1] > 0 && item[2] != 0; }
uint8_t dax_rb_item_u8(const dax_rb_item* item) { return item[1] > 0 ? item[2] : 0; }

uint16_t dax_rb_item_u16(const dax_rb_item* item)
{
    if (item[1] < 2) return dax_rb_item_u8(item);
    return le::get16(item + 2);
}

uint32_t dax_rb_item_u32(const dax_rb_item* item)
{
    // Short items fall back to a smaller width: a 3-byte item holding 01 02 03 reads as its first
    // two bytes, 0x0201.
    if (item[1] < 4) return dax_rb_item_u16(item);
    return le::get32(item + 2);
}

size_t dax_rb_item_text(const dax_rb_item* item, char* buffer, size_t size)
{
    if (size == 0) return 0;
    size_t n = item[1];
    if (n > DAX_RB_TEXT_MAX) n = DAX_RB_TEXT_MAX;
    // A 200-byte value gives 127 bytes in a 256-byte buffer and 63 in a 64-byte one. The size 0
    // case has left above, so the subtraction cannot wrap.
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, item + 2, n);
    buffer[n] = '\0';
    return n;
}

size_t dax_rb_item_bytes(const dax_rb_item* item, void* buffer, size_t size)
{
    const size_t n = item[1];
    // An empty value also returns 0, so the result alone does not tell it from one that is too
    // long.
    if (n > size) return 0;
    std::memcpy(buffer, item + 2, n);
    return n;
}
