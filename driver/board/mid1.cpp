// The older MID1 layout, converted into the current section format on read.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/board/mid.h"
#include "driver/platform/services/kvkl_print.h"
#include "talvex/card_consts.h"
#include "talvex/le_bytes.h"

using namespace talvex::card;

namespace {

// Board part numbers (first six characters, decimal) and their part class.
struct part_row {
    uint32_t number;
    uint8_t cls;
};
// pellix_mid1_part_class scans this table by number, so row order does not matter. Class 0 must
// stay out of it, because 0 is the result for an unknown part.
constexpr part_row kParts[] = {
    {100001, 7}, {100002, 7}, {100003, 8}, {100010, 1}, {100011, 2}, {100012, 3},
    {100020, 4}, {100021, 5}, {100030, 6}, {100031, 9}, {100040, 7}, {100041, 8},
};
// Part numbers that mark board class 2.
constexpr uint32_t kClass2[] = {100010, 100011, 100012, 100020, 100021};
constexpr const char* kModelPrefix = "TX";

struct mid1_rec {
    uint8_t type;
    uint8_t len;  // content bytes, check byte included
    // Points into the block being converted, so it is valid only until that block is overwritten.
    const uint8_t* c;  // content
};

// Accepts a record only when it lies wholly inside the block and its check byte fits. The CRC-8
// runs over type, length and content with the check byte last, so an intact record gives 0.
bool record_at(const uint8_t* b, uint16_t off, mid1_rec* r)
{
    if (off == 0xFFFF || off + 2u > PELLIX_MID_BYTES) return false;
    uint8_t n = b[off + 1];
    // A length of at least 1 guarantees the check byte exists; the len - 1 bounds in lp_string and
    // u32_at would wrap around without it.
    if (n < 1 || off + 2u + n > PELLIX_MID_BYTES || pellix_mid1_crc8(b + off, 2u + n) != 0) return false;
    *r = {b[off], n, b + off + 2};
    return true;
}

// Length-prefixed string at *pos inside a record's content (before the check byte).
bool lp_string(const mid1_rec& r, uint32_t* pos, char* out, size_t size)
{
    // On failure neither *pos nor out changes, so after one bad string the following calls fail at
    // the same place and their buffers keep the caller's empty default.
    if (*pos >= r.len - 1u) return false;
    uint8_t n = r.c[*pos];
    if (*pos + 1u + n > r.len - 1u) return false;
    // A string too long for the buffer is cut, yet *pos still advances by its full stored length
    // so that the next string is found.
    size_t k = n < size - 1 ? n : size - 1;
    std::memcpy(out, r.c + *pos + 1, k);
    out[k] = '\0';
    *pos += 1u + n;
    return true;
}

uint32_t u32_at(const mid1_rec& r, uint32_t off)
{
    // A field that would reach into the check byte or beyond reads as all ones, the same value
    // erased EEPROM bytes give.
    if (off + 4 > r.len - 1u) return 0xFFFFFFFFu;
    return le::get32(r.c + off);
}

struct writer {
    uint8_t* out;
    uint32_t pos = 0, sec = 0;
    // The 3 spare bytes are the section's two CRC bytes and the closing 0x55. An item that does
    // not fit is dropped whole, which leaves the section well formed.
    bool fits(uint32_t n) const { return pos + n + 3 <= PELLIX_MID_BYTES; }
    void open(uint8_t t)
    {
        sec = pos;
        out[pos++] = 0x02;
        out[pos++] = t;
        // The length is known only at the end, so its two bytes are skipped here and filled in by
        // close().
        pos += 2;
    }
    void item(uint8_t tag, const void* v, uint8_t n)
    {
        if (!fits(2u + n)) return;
        out[pos++] = tag;
        out[pos++] = n;
        std::memcpy(out + pos, v, n);
        pos += n;
    }
    void text(uint8_t tag, const char* s) { item(tag, s, uint8_t(std::strlen(s) > 128 ? 128 : std::strlen(s))); }
    void u8(uint8_t tag, uint8_t v) { item(tag, &v, 1); }
    void u16(uint8_t tag, uint16_t v)
    {
        uint8_t b[2];
        le::put16(b, v);
        item(tag, b, 2);
    }
    void u32(uint8_t tag, uint32_t v)
    {
        uint8_t b[4];
        le::put32(b, v);
        item(tag, b, 4);
    }
    void close()
    {
        // The CRC covers the item bytes only, while the stored length also counts the CRC. One u8
        // item gives n = 3, a stored length of 5 and a section of 9 bytes in all.
        uint32_t n = pos - sec - 4;
        out[sec + 2] = uint8_t(n + 2);
        out[sec + 3] = uint8_t((n + 2) >> 8);
        uint16_t c = pellix_mid_crc16(out + sec + 4, n);
        out[pos++] = uint8_t(c);
        out[pos++] = uint8_t(c >> 8);
    }
};

}  // namespace

uint32_t pellix_mid1_part_class(const char* part_number)
{
    uint32_t v = 0;
    // Stops at the first character that is not a digit, so "100010-A" is looked up as 100010 and
    // gives class 1.
    for (int i = 0; i < 6 && part_number[i]; ++i) {
        if (part_number[i] < '0' || part_number[i] > '9') break;
        v = v * 10 + uint32_t(part_number[i] - '0');
    }
    for (const auto& r : kParts)
        if (r.number == v) return r.cls;
    kvkl_print("MID1 Unknown Part: %d\n", KVKL_LOG_ERROR, int(v));
    return 0;
}

// Builds the new block in a local buffer and copies it over the old one as the last step. Each
// error return comes before that copy, so a block that cannot be converted keeps its contents.
int pellix_mid1_convert(uint8_t* block, const pellix_mid_addr* addr, uint16_t* used)
{
    if (addr->via_smp) return -EINVAL;
    const uint8_t a = addr->len_or_addr;
    if (a != 0xA0 && a != 0xA8 && a != 0xB0) return -EFAULT;
    if (block[0] != 1 || pellix_mid1_crc8(block, 16) != 0) return -EIO;
    mid1_rec board{}, product{}, nand{};
    bool have_product = false, have_nand = false;
    uint16_t offs[7];
    // The header holds seven little-endian record offsets in bytes 1 to 14, with its check byte at
    // 15. Bytes 0x10 0x00 mean offset 16, the first byte after the header.
    for (int i = 0; i < 7; ++i) offs[i] = uint16_t(block[1 + 2 * i] | block[2 + 2 * i] << 8);
    // Slot 0 must hold the board record. 21 bytes cover the 20 fixed content bytes and the check
    // byte; a record of just that size has no strings.
    if (!record_at(block, offs[0], &board) || board.type != 2 || board.len < 21) return -EIO;
    uint8_t out[PELLIX_MID_BYTES];
    std::memset(out, 0xFF, sizeof out);
    // Configuration records are read in place from the old block.
    char alt_part[129] = "";
    bool ope = false, dual_plane = false;
    // -1 means not given, and the item is then left out. A given base is raised to at least 1 and
    // a given count to at least 31.
    int32_t leb_base = -1, leb_num = -1, emulate_slc = -1;
    for (int i = 1; i < 7; ++i) {
        mid1_rec r{};
        // A bad or empty slot is skipped without failing the conversion. Of several product or
        // NAND records the first one wins.
        if (!record_at(block, offs[i], &r)) continue;
        if (r.type == 3 && !have_product) {
            product = r;
            have_product = true;
        } else if (r.type >= 8 && r.type <= 11 && !have_nand) {
            nand = r;
            have_nand = true;
        } else if (r.type == 4) {
            char key[129], val[129];
            uint32_t p = 0;
            if (!lp_string(r, &p, key, sizeof key) || !lp_string(r, &p, val, sizeof val)) continue;
            int32_t num = 0;
            // Reads leading digits only, so a value that starts with anything else counts as 0.
            for (const char* c = val; *c >= '0' && *c <= '9'; ++c) num = num * 10 + (*c - '0');
            if (!std::strcmp(key, "alt_part_number"))
                std::snprintf(alt_part, sizeof alt_part, "%s", val);
            else if (!std::strcmp(key, "ope") && !std::strcmp(val, "1"))
                ope = true;
            else if (!std::strcmp(key, "dual_plane"))
                dual_plane = !std::strcmp(val, "1");
            else if (!std::strcmp(key, "leb_range_base"))
                leb_base = num < 1 ? 1 : num;
            else if (!std::strcmp(key, "leb_range_num"))
                leb_num = num < 31 ? 31 : num;
            else if (!std::strcmp(key, "emulate_slc"))
                emulate_slc = num;
        }
    }
    uint64_t serial = 0;
    // The serial is the first six content bytes, most significant first: 00 00 00 00 01 02 becomes
    // "258".
    for (int i = 0; i < 6; ++i) serial = serial << 8 | board.c[i];
    char serial_text[24];
    std::snprintf(serial_text, sizeof serial_text, "%llu", static_cast<unsigned long long>(serial));
    char s1[129] = "", s2[129] = "", part[129] = "", s4[129] = "";
    uint32_t p = 20;
    lp_string(board, &p, s1, sizeof s1);
    lp_string(board, &p, s2, sizeof s2);
    lp_string(board, &p, part, sizeof part);
    lp_string(board, &p, s4, sizeof s4);
    // Without a NAND record all flags read as 0, which selects the branches below that write the
    // serial as tag 10 and, at 0xA0, the product section.
    const uint8_t nflags = have_nand && nand.len > 2 ? nand.c[1] : 0;
    uint32_t part_num = 0;
    for (int i = 0; i < 6 && part[i] >= '0' && part[i] <= '9'; ++i) part_num = part_num * 10 + uint32_t(part[i] - '0');

    writer w{out};
    auto controller = [&] {
        w.open(PELLIX_MID_CONTROLLER);
        w.text(1, serial_text);
        w.text(2, s2);
        w.u16(3, uint16_t(pellix_mid1_part_class(part)));
        w.text(5, part);
        if (have_nand) {
            uint32_t id = u32_at(nand, mid1_nand_id_off);
            if (id != 0xFFFFFFFFu) w.u32(6, id);
            w.u8(9, uint8_t((nflags >> 2) & 1));
            // The flag bits take precedence; the part-number list is consulted only when neither
            // bit is set.
            uint8_t cls = 0;
            if (nflags & 0x20)
                cls = 1;
            else if (nflags & 0x02)
                cls = 2;
            else
                for (uint32_t c : kClass2)
                    if (c == part_num) cls = 2;
            w.u8(7, cls);
        }
        w.close();
    };
    auto product_section = [&] {
        w.open(PELLIX_MID_PRODUCT);
        if (have_product) {
            char sa[129] = "", sb[129] = "";
            uint32_t q = 0;
            lp_string(product, &q, sa, sizeof sa);
            lp_string(product, &q, sb, sizeof sb);
            w.text(1, sa);
            w.text(std::strncmp(sb, kModelPrefix, 2) == 0 ? 3 : 6, sb);
        }
        if (alt_part[0]) w.text(9, alt_part);
        if (!(nflags & 1)) w.text(10, serial_text);
        w.close();
    };
    controller();
    // The address decides the sections: 0xA8 and 0xB0 get product and power, 0xA0 gets NAND and
    // extra, with product last and only if flag bit 0 is clear.
    if (a != 0xA0) {
        product_section();
        w.open(PELLIX_MID_POWER);
        // Without "ope" the power section is still written, with no items and a length of 2.
        if (ope) w.u8(1, 1);
        w.close();
    } else {
        w.open(PELLIX_MID_NAND);
        w.u32(18, 1000);
        w.u32(16, 300);
        w.u32(17, 100);
        if (have_nand) {
            uint32_t cap = u32_at(nand, mid1_nand_capacity_off);
            w.u32(1, cap == 353000 ? 352000 : cap);
            w.u32(2, u32_at(nand, mid1_nand_sector_off));
            w.u32(3, u32_at(nand, mid1_nand_endurance_off));
            // Flag bits 3 to 6 become tags 6 to 9. With flags 0x28, tags 6 and 8 are 1 and tags 7
            // and 9 are 0.
            for (int t = 0; t < 4; ++t) w.u8(uint8_t(6 + t), uint8_t((nflags >> (3 + t)) & 1));
            // Both bytes must lie before the check byte, otherwise tag 10 is left out.
            if (nand.len - 1u >= mid1_nand_lifespan_off + 2)
                w.u16(10, uint16_t(nand.c[mid1_nand_lifespan_off] | nand.c[mid1_nand_lifespan_off + 1] << 8));
            w.u16(13, (nflags & 0x80) ? 100 : 85);
        }
        w.u8(4, dual_plane ? 1 : 0);
        if (leb_base >= 0) w.u16(11, uint16_t(leb_base));
        if (leb_num >= 0) w.u16(12, uint16_t(leb_num));
        if (emulate_slc >= 0) w.u8(5, uint8_t(emulate_slc));
        w.close();
        w.open(PELLIX_MID_EXTRA);
        w.u8(12, 1);
        if (have_nand && nand.type >= 9) {
            uint32_t word = u32_at(nand, mid1_nand_lifespan_off + 2);
            if (word != 0xFFFFFFFFu) w.u32(14, word);
        }
        w.close();
        if (!(nflags & 1)) product_section();
    }
    // Any byte other than the 0x02 marker ends the section list, and this one is included in
    // *used.
    out[w.pos] = 0x55;
    *used = uint16_t(w.pos + 1);
    std::memcpy(block, out, PELLIX_MID_BYTES);
    return 0;
}
