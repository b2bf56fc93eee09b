// On-flash records of the log: byte-exact layouts, normalisers and the
// checks that refuse a damaged record.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "driver/log/vkl_packet.h"
#include "driver/log/vkl_records.h"

namespace {

// The erase block the samples belong to. It is added into the addresses of the opener, index and
// LEB record and passed to the parser and the check, so both sides must agree. Its two bytes
// differ and neither is zero, so a swapped or dropped byte changes the result.
constexpr uint16_t kEb = 0x0123;

// Stores the low width bytes of v, least significant first, and silently drops the rest, which
// put_header relies on to cut an address into pieces. Width must not exceed 8, since a 64-bit
// value can't be shifted by 64. An offset past the end throws from at() instead of writing outside
// the buffer.
void put(std::vector<uint8_t>& b, size_t off, uint64_t v, unsigned width)
{
    for (unsigned i = 0; i < width; i++) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}

// Splits a 56-bit address into three pieces, each little-endian on its own: bits 48-55 in byte 1,
// bits 32-47 in bytes 2-3, bits 0-31 in bytes 4-7. So 0xFFFFFFFFFF79E5 ends in E5 79 FF FF, and a
// test that patches byte 4 changes only the lowest address byte.
void put_header(std::vector<uint8_t>& b, uint8_t op, uint64_t addr)
{
    b.at(0) = op;
    put(b, 1, addr >> 48, 1);
    put(b, 2, addr >> 32, 2);
    put(b, 4, addr, 4);
}

// A valid flash image of each record kind, written from the documented
// offsets (independently of the structs), with every field non-zero.
std::vector<uint8_t> sample(vkl_record_kind kind)
{
    // Starting from zero matters: bytes not written below are reserved or unused, and the
    // normaliser clears those. A stray non-zero value there would break the byte-exact round trip.
    std::vector<uint8_t> b(vkl_record_size(kind), 0);
    switch (kind) {
    case VKL_REC_CHECKPOINT_NOTE:
        put_header(b, 0x87, 0xFFFFFFFFFBC000);
        put(b, 12, 0x11223344, 4);
        break;
    case VKL_REC_MD_HEADER:
        put_header(b, 0x89, 0xFFFFFFFFFB8000);
        // 3330 is the accepted version; the damage table changes it to 3331 and expects -EBADF.
        put(b, 12, 3330, 4);
        break;
    case VKL_REC_MD_TRAILER:
        put_header(b, 0x8B, 0xFFFFFFFFFB4000);
        put(b, 10, 0x0102, 2);
        put(b, 12, 0x0304, 2);
        put(b, 16, 0x0A0B0C0D0E0F1011, 8);
        break;
    case VKL_REC_TRIM_NOTE:
        // One 24-byte entry follows the 16-byte fixed part. The count at byte 10 is checked
        // against the buffer length: raising it to 2 would need 16 + 48 = 64 bytes, more than the
        // 40 here, and is refused.
        b.resize(16 + 24);
        put_header(b, 0xA0, 0xFFFFFFFFFF79E0);
        put(b, 10, 1, 2);
        put(b, 16, 8, 8);
        put(b, 24, 0x1000, 8);
        put(b, 32, 0, 8);
        break;
    case VKL_REC_ENUM_RANGE:
        put_header(b, 0xA0, 0xFFFFFFFFFF79F0);
        put(b, 10, 2, 2);
        // Entries are 24 bytes apart, starting at 16 and 40. Within the first, bytes 32-35 and
        // 38-39 stay zero because they are reserved; the second has the same gaps 24 bytes further
        // on.
        for (unsigned k = 0; k < 2; k++) {
            put(b, 16 + 24 * k, 0x4000 + 64 * k, 8);
            put(b, 24 + 24 * k, 10 + k, 4);
            put(b, 28 + 24 * k, 20 + k, 4);
            put(b, 36 + 24 * k, 7 + k, 2);
        }
        break;
    // The address has to be zero for this kind; the damage table sets its lowest byte to 1 and
    // expects a refusal.
    case VKL_REC_FORMAT_STAMP: put_header(b, 0x88, 0); break;
    case VKL_REC_EB_OPENER:
        put_header(b, 0x84, 0xFFFFFFFFFE0000 + kEb);
        b[8] = 1;
        b[9] = 3;
        put(b, 10, 0x0500, 2);
        put(b, 12, 0x9000, 4);
        put(b, 16, 77, 4);
        put(b, 20, 1700000000, 4);
        put(b, 24, 0xFFFF, 2);
        for (unsigned k = 0; k < 16; k++) put(b, 28 + 4 * k, 0xFFFF0000u + k, 4);
        b[104] = 1;
        b[105] = 2;
        b[106] = 3;
        put(b, 108, 0x55667788, 4);
        put(b, 112, 0x1111222233334444, 8);
        put(b, 120, 0x5555666677778888, 8);
        put(b, 128, 512, 4);
        put(b, 132, 10240, 4);
        // Wider than 32 bits, so a decoder that reads only four bytes loses the leading 1.
        put(b, 136, 0x123456789, 8);
        put(b, 144, 0xCAFE, 4);
        b[168] = 1;
        b[169] = 5;
        put(b, 170, 1, 2);
        put(b, 176, 64 * 1000, 8);
        // Neighbouring bytes differ by 7 modulo 256, so a payload copied from one byte too early
        // or too late doesn't compare equal. It ends at byte 16227; what follows is reserved.
        for (unsigned i = 0; i < 16028; i++) b[200 + i] = static_cast<uint8_t>(i * 7 + 1);
        break;
    case VKL_REC_EB_INDEX:
        put_header(b, 0x85, 0xFFFFFFFAF60000 + kEb);
        put(b, 12, 1, 4);
        put(b, 18, 40, 2);
        put(b, 20, 300, 2);
        put(b, 22, 3, 2);
        // Each entry must fit the limits just written: pages 37 to 39 lie below the 40 at byte 18,
        // and 250 to 252 packets stay within the 300 at byte 20. The damage table breaks each
        // limit by one, with page 40 and 301 packets.
        for (unsigned k = 0; k < 3; k++)
            put(b, 24 + 8 * k, vkl_eb_index_entry_make(37 + k, 250 + k, 0x10000 * (k + 1)), 8);
        break;
    case VKL_REC_LEB_RECORD:
        put_header(b, 0xA0, 0xFFFFFFFFFC0000 + kEb);
        put(b, 8, 1234, 4);
        put(b, 12, 1700000001, 4);
        for (unsigned k = 0; k < 8; k++) {
            put(b, 24 + 8 * k, 0x3FFFFFFF - k, 4);
            put(b, 28 + 8 * k, 0x3FFFFFFF - k, 4);
        }
        break;
    case VKL_REC_ERASE_NOTE:
        put_header(b, 0xA0, 0xFFFFFFFFFF79D0);
        // The flag has to be 1 because the masks below are non-zero; with the flag at 0 or 2 the
        // same record is refused.
        b[9] = 1;
        put(b, 10, kEb, 2);
        put(b, 16, 99, 4);
        put(b, 20, 1700000002, 4);
        for (unsigned k = 0; k < 16; k++) put(b, 24 + 4 * k, 0x00FF00FFu + k, 4);
        break;
    // A kind without a case comes back all zero. all_kinds picks up a new kind by its number, so
    // it needs a case here as well.
    default: break;
    }
    return b;
}

// Relies on the kinds being numbered from 0 without gaps, with VKL_REC_KINDS one past the last.
std::vector<vkl_record_kind> all_kinds()
{
    std::vector<vkl_record_kind> v;
    for (int k = 0; k < VKL_REC_KINDS; k++) v.push_back(static_cast<vkl_record_kind>(k));
    return v;
}

// Parses each sample, encodes the result and compares it with the flash bytes. A field that both
// directions forget is still caught, because the sample holds a non-zero value where the encoder
// then leaves zero.
TEST(LogRecords, EveryKindDecodesAndEncodesByteExactly)
{
    for (vkl_record_kind kind : all_kinds()) {
        SCOPED_TRACE(vkl_record_name(kind));
        std::vector<uint8_t> flash = sample(kind);
        // The sample can be longer than this, as the trim note's buffer is resized to hold its
        // entry. The parser therefore gets the full length, while the comparison covers only the
        // record itself.
        uint32_t size = vkl_record_size(kind);
        std::vector<uint8_t> host(size), back(size);
        ASSERT_EQ(0, vkl_record_parse(kind, flash.data(), flash.size(), kEb, host.data()));
        vkl_record_encode_kind(kind, back.data(), host.data());
        EXPECT_EQ(0, std::memcmp(back.data(), flash.data(), size));
        // In place gives the same.
        std::vector<uint8_t> inplace(flash.begin(), flash.begin() + size);
        // Source and destination are the same buffer, so the normaliser must not overwrite a field
        // before it has read it.
        vkl_record_normalise_kind(kind, inplace.data(), inplace.data());
        EXPECT_EQ(host, inplace);
    }
}

// Checks members against known numbers, which the round trip can't replace: if decoder and encoder
// swapped the same two fields, the bytes would still match.
TEST(LogRecords, DecodedFieldsLandInTheirMembers)
{
    auto op = sample(VKL_REC_EB_OPENER);
    // The payload alone is 16028 bytes; static storage keeps the record off the stack.
    static vkl_eb_opener o;
    ASSERT_EQ(0, vkl_record_parse(VKL_REC_EB_OPENER, op.data(), op.size(), kEb, &o));
    EXPECT_EQ(0xFFFFFFFFFE0000u + kEb, vkl_packet_header_addr(&o.hdr));
    EXPECT_EQ(0x0500, o.format_version);
    // The last of the 16 masks, 0xFFFF0000 + 15, shows that both the start and the spacing of the
    // array are right.
    EXPECT_EQ(0xFFFF000Fu, o.pad_masks[15]);
    EXPECT_EQ(0x5555666677778888u, o.volume_id[1]);
    EXPECT_EQ(0x123456789u, o.capacity);
    EXPECT_EQ(1, o.log_id);
    EXPECT_EQ(64000u, o.sequence);
    EXPECT_EQ(op[200 + 16027], o.payload[16027]);

    auto ix = sample(VKL_REC_EB_INDEX);
    static vkl_eb_index x;
    ASSERT_EQ(0, vkl_record_parse(VKL_REC_EB_INDEX, ix.data(), ix.size(), kEb, &x));
    EXPECT_EQ(3, x.entry_count);
    // The third entry was built with k = 2: page 37 + 2, packets 250 + 2, offset 3 * 0x10000.
    EXPECT_EQ(39, vkl_eb_index_entry_page(x.entries[2]));
    EXPECT_EQ(252, vkl_eb_index_entry_packets(x.entries[2]));
    EXPECT_EQ(0x30000u, vkl_eb_index_entry_offset(x.entries[2]));

    auto tr = sample(VKL_REC_MD_TRAILER);
    vkl_md_trailer t;
    // Calls the normaliser directly, so no check runs before it.
    vkl_md_trailer_normalise(&t, tr.data());
    EXPECT_EQ(0x0102, t.first_md_eb);
    EXPECT_EQ(0x0304, t.note_eb);
    EXPECT_EQ(0x0A0B0C0D0E0F1011u, t.first_md_sequence);
}

// One row of the damage table: a valid sample is changed by damage, then shortened by cut, and
// result is what the check must return. A result of 0 marks a change that is still acceptable.
struct corruption {
    const char* what;
    vkl_record_kind kind;
    std::function<void(std::vector<uint8_t>&)> damage;
    size_t cut;  // bytes dropped from the end
    int result;
};

TEST(LogRecords, DamagedRecordsAreRefusedWithTheirResult)
{
    // The returned lambda outlives this call, so it has to capture the offset and value by copy;
    // references would dangle.
    auto byte = [](size_t off, uint8_t v) { return [=](std::vector<uint8_t>& b) { b[off] = v; }; };
    // At offset 4 this replaces the low 16 address bits, turning block 0x0123 into 0x0124 and
    // leaving the rest of the address valid.
    auto u16 = [](size_t off, uint16_t v) { return [=](std::vector<uint8_t>& b) { put(b, off, v, 2); }; };
    auto none = [](std::vector<uint8_t>&) {};
    // Limits are tested from both sides: versions 5 and 1535 pass, 4 and 1536 don't. The error
    // code matters too: a refused index gives -ENOENT, an unsupported version -EBADF, the other
    // refusals -EINVAL. The small records own 16 addresses each, so an erase note ending in 0xDF
    // passes while 0xE0 already belongs to the trim note.
    const corruption table[] = {
        // opener
        {"opener truncated", VKL_REC_EB_OPENER, none, 1, -EINVAL},
        {"opener bogus opcode", VKL_REC_EB_OPENER, byte(0, 0x90), 0, -EINVAL},
        {"opener of another EB", VKL_REC_EB_OPENER, u16(4, kEb + 1), 0, -EINVAL},
        {"opener version 4", VKL_REC_EB_OPENER, u16(10, 4), 0, -EBADF},
        {"opener version 1536", VKL_REC_EB_OPENER, u16(10, 1536), 0, -EBADF},
        {"opener version 5", VKL_REC_EB_OPENER, u16(10, 5), 0, 0},
        {"opener version 1535", VKL_REC_EB_OPENER, u16(10, 1535), 0, 0},
        {"opener foreign log id", VKL_REC_EB_OPENER, u16(170, 2), 0, -EINVAL},
        // closing index
        {"index truncated", VKL_REC_EB_INDEX, none, 1, -ENOENT},
        {"index bogus opcode", VKL_REC_EB_INDEX, byte(0, 0x84), 0, -ENOENT},
        {"index of another EB", VKL_REC_EB_INDEX, u16(4, kEb + 1), 0, -ENOENT},
        {"index byte 9 set", VKL_REC_EB_INDEX, byte(9, 1), 0, -ENOENT},
        {"index byte 16 set", VKL_REC_EB_INDEX, byte(16, 1), 0, -ENOENT},
        {"index 33 entries", VKL_REC_EB_INDEX, u16(22, 33), 0, -ENOENT},
        {"index 32 entries", VKL_REC_EB_INDEX,
         [](std::vector<uint8_t>& b) {
             put(b, 22, 32, 2);
             // Fills entries 3 to 31 with pages below 40 and one packet each, so that only the
             // count of 32 is being tested. They end at byte 24 + 8 * 32 = 280.
             for (unsigned k = 3; k < 32; k++) put(b, 24 + 8 * k, vkl_eb_index_entry_make(k, 1, 0), 8);
         },
         0, 0},
        {"index entry page past count", VKL_REC_EB_INDEX, u16(24, 40), 0, -ENOENT},
        {"index entry larger than largest page", VKL_REC_EB_INDEX, u16(26, 301), 0, -ENOENT},
        // LEB record and erase note
        {"leb record truncated", VKL_REC_LEB_RECORD, none, 1, -EINVAL},
        {"leb record not a system packet", VKL_REC_LEB_RECORD, byte(0, 0x90), 0, -EINVAL},
        {"leb record of another EB", VKL_REC_LEB_RECORD, u16(4, kEb + 1), 0, -EINVAL},
        {"leb record atomic-bit system packet", VKL_REC_LEB_RECORD, byte(0, 0xA8), 0, 0},
        {"erase note truncated", VKL_REC_ERASE_NOTE, none, 1, -EINVAL},
        {"erase note wrong address", VKL_REC_ERASE_NOTE, byte(4, 0xE0), 0, -EINVAL},
        {"erase note address +15", VKL_REC_ERASE_NOTE, byte(4, 0xDF), 0, 0},
        {"erase note mask flag 2", VKL_REC_ERASE_NOTE, byte(9, 2), 0, -EINVAL},
        {"erase note masks without flag", VKL_REC_ERASE_NOTE, byte(9, 0), 0, -EINVAL},
        // small log records
        {"checkpoint note truncated", VKL_REC_CHECKPOINT_NOTE, none, 1, -EINVAL},
        {"checkpoint note bogus opcode", VKL_REC_CHECKPOINT_NOTE, byte(0, 0x89), 0, -EINVAL},
        {"metadata header version 3331", VKL_REC_MD_HEADER, u16(12, 3331), 0, -EBADF},
        {"metadata header wrong address", VKL_REC_MD_HEADER, byte(4, 1), 0, -EINVAL},
        {"trailer truncated", VKL_REC_MD_TRAILER, none, 1, -EINVAL},
        {"trailer bogus opcode", VKL_REC_MD_TRAILER, byte(0, 0x8A), 0, -EINVAL},
        {"trim note address +5", VKL_REC_TRIM_NOTE, byte(4, 0xE5), 0, 0},
        {"trim note entries past its end", VKL_REC_TRIM_NOTE, u16(10, 2), 0, -EINVAL},
        {"enumeration range 3 entries", VKL_REC_ENUM_RANGE, u16(10, 3), 0, -EINVAL},
        {"enumeration range truncated", VKL_REC_ENUM_RANGE, none, 1, -EINVAL},
        {"format stamp with an address", VKL_REC_FORMAT_STAMP, byte(4, 1), 0, -EINVAL},
    };
    for (const corruption& c : table) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = sample(c.kind);
        c.damage(b);
        // Cutting comes after the damage, so the offsets in the table always refer to the full
        // sample.
        b.resize(b.size() - c.cut);
        EXPECT_EQ(c.result, vkl_record_check(c.kind, b.data(), b.size(), kEb));
    }
}

// Reserved bytes that a damaged or older writer left non-zero are not a
// refusal: the normaliser drops them.
TEST(LogRecords, ReservedBytesReadAsZero)
{
    // Offsets are picked mostly at the edges of each gap. Some depend on the sample's contents:
    // byte 48 of the index is unused only because its count is 3, so changing a count in sample()
    // means changing them here.
    struct {
        vkl_record_kind kind;
        std::vector<size_t> reserved;
    } cases[] = {
        {VKL_REC_EB_OPENER, {26, 92, 103, 107, 148, 160, 172, 184, 199, 200 + 16028, 16583}},
        {VKL_REC_EB_INDEX, {24 + 8 * 3, 280, 10015}},
        {VKL_REC_LEB_RECORD, {16, 23}},
        {VKL_REC_ERASE_NOTE, {8, 12}},
        {VKL_REC_CHECKPOINT_NOTE, {8, 16, 39}},
        {VKL_REC_MD_TRAILER, {8, 14, 24, 47}},
        {VKL_REC_ENUM_RANGE, {8, 12, 32, 38, 63}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(vkl_record_name(c.kind));
        std::vector<uint8_t> clean = sample(c.kind), dirty = clean;
        for (size_t off : c.reserved) dirty[off] = 0x5A;
        std::vector<uint8_t> a(clean.size()), b(clean.size());
        ASSERT_EQ(0, vkl_record_parse(c.kind, clean.data(), clean.size(), kEb, a.data()));
        ASSERT_EQ(0, vkl_record_parse(c.kind, dirty.data(), dirty.size(), kEb, b.data()));
        // Compares the whole decoded buffers, so a reserved byte that leaks through shows up
        // wherever it lands.
        EXPECT_EQ(a, b);
    }
}

TEST(LogRecords, EntriesPastTheCountAreDropped)
{
    auto b = sample(VKL_REC_ENUM_RANGE);
    // Only the count changes; the second entry's bytes stay in the buffer. Since r gets no initial
    // value here, the zeros expected below have to be written by the parse.
    put(b, 10, 1, 2);
    vkl_enum_range r;
    ASSERT_EQ(0, vkl_record_parse(VKL_REC_ENUM_RANGE, b.data(), b.size(), kEb, &r));
    EXPECT_EQ(0x4000u, r.entries[0].sequence);
    EXPECT_EQ(0u, r.entries[1].sequence);
    EXPECT_EQ(0u, r.entries[1].eb);
}

TEST(LogEntries, SizeRules)
{
    // The 512/520 and 4096/4104 pairs differ by 8, so a rule that takes the wrong member of a pair
    // gives a visibly different size.
    const vkl_log_geometry g{20480, 10240, 512, 520, 20480, 10240, 4096, 4104};
    struct {
        uint8_t op;
        int rc;
        uint32_t size;
    } table[] = {
        {0x84, -EINVAL, 0}, {0x85, 0, 10240},   {0x86, -EINVAL, 0}, {0x87, 0, 40},      {0x88, 0, 520},
        {0x89, 0, 40},      {0x8A, 0, 4104},    {0x8B, 0, 48},      {0x8C, -EINVAL, 0}, {0x8E, 0, 520},
        {0x8F, -EINVAL, 0}, {0x90, 0, 520},     {0x97, 0, 520},     {0x98, 0, 520},     {0xA0, 0, 520},
        {0xAF, 0, 520},     {0xB0, -EINVAL, 0}, {0xF2, -EINVAL, 0}, {0xF3, 0, 8},       {0xF7, 0, 8},
        {0xF8, -EINVAL, 0}, {0xFA, 0, 8},       {0xFE, -EINVAL, 0}, {0xFF, 0, 8},       {0x00, -EINVAL, 0},
    };
    for (auto& t : table) {
        SCOPED_TRACE(t.op);
        // Reset for each opcode, so a refused one must leave the size at 0.
        uint32_t size = 0;
        EXPECT_EQ(t.rc, vkl_log_entry_size(&g, t.op, &size));
        EXPECT_EQ(t.size, size);
    }
    EXPECT_TRUE(vkl_opcode_atomic_more(0x98));
    EXPECT_TRUE(vkl_opcode_atomic_more(0xA8));
    EXPECT_FALSE(vkl_opcode_atomic_more(0x90));
    EXPECT_FALSE(vkl_opcode_atomic_more(0x97));
    // 0x88 has bit 3 set just like 0x98 and 0xA8, but must give false: testing that bit alone
    // isn't enough.
    EXPECT_FALSE(vkl_opcode_atomic_more(0x88));
}

TEST(LogEntries, HeaderAddressRoundTrips)
{
    uint8_t b[8];
    vkl_packet_header_encode(b, 0xA0, 0xFFFFFFFFFF79E5);
    const uint8_t want[8] = {0xA0, 0xFF, 0xFF, 0xFF, 0xE5, 0x79, 0xFF, 0xFF};
    EXPECT_EQ(0, std::memcmp(b, want, 8));
    EXPECT_EQ(0xFFFFFFFFFF79E5u, vkl_packet_header_address(b));
    // Each piece of this address has a different value, so pieces joined in the wrong order can't
    // compare equal.
    vkl_packet_header h = vkl_packet_header_make(0x90, 0x0000ABCD12345678);
    EXPECT_EQ(0x0000ABCD12345678u, vkl_packet_header_addr(&h));
}

// Classifying gives the range an address falls in and its distance from the range's start:
// 0x...79E5 is 5 into the range at 0x...79E0. Several rows sit on a boundary, such as 0x...6E32,
// the last tree header, followed by 0x...6E33, which belongs to no range.
TEST(LogEntries, SystemAddressesClassify)
{
    struct {
        uint64_t addr;
        vkl_system_lba_kind kind;
        uint64_t index;
    } table[] = {
        {0xFFFFFFFAF5C000, VKL_SYSLBA_VSU_TABLE, 0},
        {0xFFFFFFFAF5FFFF, VKL_SYSLBA_VSU_TABLE, 16383},
        {0xFFFFFFFAF60000 + 7, VKL_SYSLBA_EB_INDEX, 7},
        {0xFFFFFFFEF70000 + 0xFFFFFF, VKL_SYSLBA_VBM_IMAGE, 0xFFFFFF},
        {0xFFFFFFFFF70000 + 131071, VKL_SYSLBA_PPS, 131071},
        {0xFFFFFFFFF90000 + 3, VKL_SYSLBA_EBINFO_BLOCK, 3},
        {0xFFFFFFFFFB4000, VKL_SYSLBA_MD_TRAILER, 0},
        {0xFFFFFFFFFB8000, VKL_SYSLBA_MD_HEADER, 0},
        {0xFFFFFFFFFBC000, VKL_SYSLBA_CHECKPOINT_NOTE, 0},
        {0xFFFFFFFFFC0000 + 65535, VKL_SYSLBA_LEB_RECORD, 65535},
        {0xFFFFFFFFFE0000 + 12, VKL_SYSLBA_EB_OPENER, 12},
        {0xFFFFFFFFFF6E32, VKL_SYSLBA_TREE_HEADER, 2},
        {0xFFFFFFFFFF6E33, VKL_SYSLBA_NONE, 0},
        {0xFFFFFFFFFF79D0, VKL_SYSLBA_ERASE_NOTE, 0},
        {0xFFFFFFFFFF79E5, VKL_SYSLBA_TRIM_NOTE, 5},
        {0xFFFFFFFFFF79FF, VKL_SYSLBA_ENUM_RANGE, 15},
        {0xFFFFFFFFFF7A00 + 1023, VKL_SYSLBA_INDEX_PAGE, 1023},
        {0xFFFFFFFFFF7E00, VKL_SYSLBA_NONE, 0},
        {0x0000FFFFFFFFFFFF, VKL_SYSLBA_NONE, 0},
    };
    for (auto& t : table) {
        SCOPED_TRACE(t.addr);
        // Rows outside every range expect index 0, which holds whether the classifier writes zero
        // or leaves the variable alone.
        uint64_t index = 0;
        EXPECT_EQ(t.kind, vkl_system_lba_classify(t.addr, &index));
        EXPECT_EQ(t.index, index);
    }
}

}  // namespace
