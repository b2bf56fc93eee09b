/*
 * Builds and reads back 1,024-byte manufacturing blocks. mid_controller_block() picks the layout:
 * erased bytes, the older records of mid1_block(), or sections collected by MidBuilder and laid
 * out by block(). Items are gathered per section first, because its length and checksum are known
 * only once it is complete. mid_parse() walks the section layout and stops at the first section
 * that fails a check, so a broken section also hides those after it.
 */
#include "sim/board/mid.h"

#include <cstring>

#include "talvex/card_consts.h"

namespace talvex::sim::board {

uint16_t mid_crc16(const uint8_t* data, size_t len)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; i++) {
        // The byte enters at the high end of the register. Empty data leaves 0xFFFF, which is
        // therefore the checksum of a section without items.
        crc ^= uint16_t(data[i] << 8);
        for (int b = 0; b < 8; b++) crc = crc & 0x8000 ? uint16_t(crc << 1 ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

uint8_t mid1_crc8(const uint8_t* data, size_t len)
{
    uint8_t crc = 0xFF;
    for (size_t i = 0; i < len; i++) {
        crc ^= data[i];
        for (int b = 0; b < 8; b++) crc = crc & 0x80 ? uint8_t(crc << 1 ^ 0x07) : uint8_t(crc << 1);
    }
    return crc;
}

// The first item with the tag wins, and its length sets how much is read: two or three bytes give
// 16 bits, four or more give the first four bytes. An empty item gives 0; only an absent tag gives
// dflt.
uint32_t MidSectionData::number(uint8_t tag, uint32_t dflt) const
{
    for (const MidItem& it : items) {
        if (it.tag != tag) continue;
        const auto& v = it.value;
        if (v.size() < 2) return v.empty() ? 0 : v[0];
        if (v.size() < 4) return uint32_t(v[0] | v[1] << 8);
        return uint32_t(v[0] | v[1] << 8 | v[2] << 16 | uint32_t(v[3]) << 24);
    }
    return dflt;
}

std::string MidSectionData::text(uint8_t tag) const
{
    for (const MidItem& it : items)
        if (it.tag == tag) return std::string(it.value.begin(), it.value.end());
    return {};
}

bool MidSectionData::has(uint8_t tag) const
{
    for (const MidItem& it : items)
        if (it.tag == tag) return true;
    return false;
}

// Call this before any item method: they append to sections_.back(), which needs at least one
// section.
MidBuilder& MidBuilder::section(uint8_t type)
{
    sections_.push_back({type, {}});
    return *this;
}

MidBuilder& MidBuilder::u8(uint8_t tag, uint8_t v)
{
    sections_.back().items.push_back({tag, {v}});
    return *this;
}

MidBuilder& MidBuilder::u16(uint8_t tag, uint16_t v)
{
    sections_.back().items.push_back({tag, {uint8_t(v), uint8_t(v >> 8)}});
    return *this;
}

MidBuilder& MidBuilder::u32(uint8_t tag, uint32_t v)
{
    sections_.back().items.push_back({tag, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}});
    return *this;
}

MidBuilder& MidBuilder::text(uint8_t tag, const std::string& s)
{
    // An item's length is stored in one byte, so text is cut well within that range.
    std::string t = s.substr(0, 128);
    sections_.back().items.push_back({tag, std::vector<uint8_t>(t.begin(), t.end())});
    return *this;
}

std::vector<uint8_t> MidBuilder::block(uint8_t terminator) const
{
    std::vector<uint8_t> out;
    for (const MidSectionData& s : sections_) {
        std::vector<uint8_t> items;
        for (const MidItem& it : s.items) {
            items.push_back(it.tag);
            items.push_back(uint8_t(it.value.size()));
            items.insert(items.end(), it.value.begin(), it.value.end());
        }
        // L counts the items and the two checksum bytes but not the four-byte header. A single u8
        // item takes 3 bytes, so L is 5 and the section fills 9.
        uint16_t l = uint16_t(items.size() + 2);
        uint16_t crc = mid_crc16(items.data(), items.size());
        out.insert(out.end(), {0x02, s.type, uint8_t(l), uint8_t(l >> 8)});
        out.insert(out.end(), items.begin(), items.end());
        out.insert(out.end(), {uint8_t(crc), uint8_t(crc >> 8)});
    }
    out.push_back(terminator);
    out.resize(mid_block_bytes, 0xFF);
    return out;
}

std::vector<MidSectionData> mid_parse(const std::vector<uint8_t>& block)
{
    std::vector<MidSectionData> out;
    size_t off = 0;
    while (off + 4 <= block.size() && block.size() == mid_block_bytes) {
        if (block[off] != 0x02) break;
        size_t l = block[off + 2] | block[off + 3] << 8;
        // L must cover the checksum, and the section must leave at least one byte of the block
        // after it: at offset 0 the largest L is 1,019.
        if (l < 2 || l >= 1020 - off) break;
        const uint8_t* items = &block[off + 4];
        size_t n = l - 2;
        uint16_t crc = uint16_t(items[n] | items[n + 1] << 8);
        if (crc != mid_crc16(items, n)) break;
        MidSectionData s;
        s.type = block[off + 1];
        // Only items starting in the first 256 bytes are read. An item that runs past the
        // section's data ends this loop, but the section is kept with the items before it.
        for (size_t p = 0; p + 2 <= n && p < 256;) {
            size_t len = items[p + 1];
            if (p + 2 + len > n) break;
            s.items.push_back({items[p], std::vector<uint8_t>(items + p + 2, items + p + 2 + len)});
            p += 2 + len;
        }
        out.push_back(std::move(s));
        off += l + 4;
    }
    return out;
}

bool mid_variant_from_text(const std::string& s, MidVariant& out)
{
// Each list entry becomes one comparison with its own name; an unknown name leaves `out`
// untouched.
#define TALVEX_X(n, d)       \
    if (s == #n) {           \
        out = MidVariant::n; \
        return true;         \
    }
    TALVEX_MID_VARIANTS(TALVEX_X)
#undef TALVEX_X
    return false;
}

namespace {

// Tags of the items the hardware description leaves open. The simulator
// keeps its own numbers (not the driver's), so a driver that reads another
// tag shows up in the start tests.
constexpr uint8_t nand_page_pair_tag = 14;
constexpr uint8_t nand_clock_period_tag = 20;
constexpr uint8_t nand_clock_delay_tag = 21;
constexpr uint8_t nand_valid_delay_tag = 22;
constexpr uint8_t extra_powercut_level_tag = 15;

}  // namespace

std::vector<uint8_t> mid_controller_block(const MidInputs& in, MidVariant v)
{
    if (v == MidVariant::blank) return std::vector<uint8_t>(mid_block_bytes, 0xFF);
    if (v == MidVariant::mid1) return mid1_block(in);
    MidBuilder b;
    b.section(mid_product).text(1, in.product).text(10, in.product_serial);
    b.section(mid_controller).text(1, in.board_serial).u16(3, in.board_type).u8(7, in.capacitor_monitor);
    if (!in.part_number.empty()) b.text(5, in.part_number);
    if (v != MidVariant::missing_nand) {
        b.section(mid_nand)
            .u32(1, in.capacity_mb)
            .u32(2, in.sector_size)
            .u32(3, in.endurance_tb)
            .u8(4, in.two_plane)
            .u16(10, in.lifespan_days)
            .u16(11, in.leb_base)
            .u16(12, in.leb_count)
            .u16(13, in.temp_range)
            .u8(15, in.module_mask)
            .u32(23, in.max_capacity_mb);
        if (in.lifetime_extender)
            for (uint8_t tag = 6; tag <= 9; ++tag) b.u8(tag, 1);
        // Optional items are left out when unset, so a reader can tell an absent value from a
        // written one.
        if (in.virtual_controllers >= 2) b.u8(24, in.virtual_controllers);
        if (in.page_pair) b.u8(nand_page_pair_tag, in.page_pair);
        if (in.clock_period_ps) b.u16(nand_clock_period_tag, in.clock_period_ps);
        if (in.clock_delay_ps) b.u16(nand_clock_delay_tag, in.clock_delay_ps);
        if (in.valid_delay) b.u8(nand_valid_delay_tag, in.valid_delay);
    }
    if (in.external_power_override) b.section(mid_adapter_power).u8(1, 1);
    b.section(mid_extra).u16(16, in.ageing_x100).u8(extra_powercut_level_tag, in.powercut_level);
    std::vector<uint8_t> block = b.block();
    if (v == MidVariant::bad_crc) {
        // Flip one checksum byte of the NAND section: sections from it on are lost.
        size_t off = 0;
        while (block[off] == 0x02) {
            size_t l = block[off + 2] | block[off + 3] << 8;
            if (block[off + 1] == mid_nand) {
                // The checksum's low byte lies at off + 2 + L: with L 5, it follows 4 header and 3
                // item bytes, at off + 7. XOR with a nonzero value is sure to change it.
                block[off + 2 + l] ^= 0x5A;
                break;
            }
            off += l + 4;
        }
    }
    return block;
}

namespace {

void mid1_record(std::vector<uint8_t>& blk, size_t& at, std::vector<uint8_t>& offsets, uint8_t type,
                 const std::vector<uint8_t>& content)
{
    // The length byte counts the content and the check byte, and the check covers type, length and
    // content. The NAND record's 24 content bytes give length 25 and 27 bytes in all.
    std::vector<uint8_t> r{type, uint8_t(content.size() + 1)};
    r.insert(r.end(), content.begin(), content.end());
    r.push_back(mid1_crc8(r.data(), r.size()));
    offsets.push_back(uint8_t(at));
    offsets.push_back(uint8_t(at >> 8));
    std::memcpy(&blk[at], r.data(), r.size());
    at += r.size();
}

void put_lp(std::vector<uint8_t>& v, const std::string& s)
{
    // The prefix is one byte, so a string may have at most 255 bytes. An empty string still writes
    // its zero prefix, which keeps the later fields in place.
    v.push_back(uint8_t(s.size()));
    v.insert(v.end(), s.begin(), s.end());
}

void put32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; i++) v.push_back(uint8_t(x >> (8 * i)));
}

}  // namespace

std::vector<uint8_t> mid1_block(const MidInputs& in)
{
    std::vector<uint8_t> blk(mid_block_bytes, 0xFF);
    std::vector<uint8_t> offsets;
    size_t at = 16;
    // Board record: 48-bit serial big-endian in the first u64, a second u64, a
    // u32, four strings (the second a board description, the third the
    // part-number text), a u32 and a u8.
    uint64_t serial = 0;
    // Non-digits are skipped and the low 48 bits kept: "AB-12" gives 12, stored as five zero bytes
    // and 0x0C.
    for (char c : in.board_serial)
        if (c >= '0' && c <= '9') serial = (serial * 10 + uint64_t(c - '0')) & 0xFFFFFFFFFFFFull;
    std::vector<uint8_t> board;
    for (int i = 5; i >= 0; i--) board.push_back(uint8_t(serial >> (8 * i)));
    board.insert(board.end(), 10, 0);  // rest of the first u64, the second u64
    put32(board, 0);
    put_lp(board, "board");
    put_lp(board, "Talvex simulated controller");
    // Taken from the card constants; in.part_number has no effect in this layout.
    put_lp(board, card::mid1_part_number);
    put_lp(board, "");
    put32(board, 0);
    board.push_back(0);
    mid1_record(blk, at, offsets, 2, board);
    std::vector<uint8_t> product;
    put_lp(product, in.product);
    put_lp(product, in.product_serial);
    product.push_back(0);
    mid1_record(blk, at, offsets, 3, product);
    std::vector<uint8_t> nand;
    nand.push_back(8);
    nand.push_back(0);  // flags
    put32(nand, 0);  // flag word
    put32(nand, in.capacity_mb);
    put32(nand, in.sector_size);
    put32(nand, in.endurance_tb);
    put32(nand, 0xFFFFFFFF);  // NAND identification word: none
    nand.push_back(uint8_t(in.lifespan_days));
    nand.push_back(uint8_t(in.lifespan_days >> 8));
    mid1_record(blk, at, offsets, 8, nand);
    blk[0] = 1;
    // Three records fill six offset bytes, so the last four slots read 0xFFFF. The check byte
    // comes after this loop because it covers the offsets.
    for (size_t i = 0; i < 14; i++) blk[1 + i] = i < offsets.size() ? offsets[i] : 0xFF;
    blk[15] = mid1_crc8(blk.data(), 15);
    return blk;
}

}  // namespace talvex::sim::board
