/*
 * Converts the log's control records between flash and host form, and refuses bytes that are not
 * the record expected. One macro list per record yields both the compile-time offset checks and
 * the field table the codec walks. code_kind picks table and size by kind, with extra steps for
 * the opener, the closing index and the enumeration range. The checks read raw flash bytes, so
 * they must come before normalising, which zeroes reserved bytes that some of them test.
 * vkl_record_parse keeps that order; the normalise and encode functions convert without checking.
 */
#include "driver/log/vkl_records.h"

#include <cerrno>
#include <cstring>

#include "driver/log/vkl_record.h"

// Field lists: member and its flash offset. The offsets are checked against
// the struct layout at compile time; the lists drive normalise and encode.
// Field lists laid out by hand: the formatter would run their rows together.
// clang-format off
#define VKL_HDR_FIELDS(X, T) X(T, hdr.opcode, 0) X(T, hdr.addr_hi, 1) X(T, hdr.addr_mid, 2) X(T, hdr.addr_lo, 4)

// Leaving a member out of its list, here rsvd8 and rsvd16, is what makes it zero in both
// directions. A field added to a struct must be added to its list too, or its value is lost
// without a build error.
#define CHECKPOINT_NOTE_FIELDS(X) VKL_HDR_FIELDS(X, vkl_checkpoint_note) X(vkl_checkpoint_note, uptime_seconds, 12)

#define MD_HEADER_FIELDS(X) VKL_HDR_FIELDS(X, vkl_md_header) X(vkl_md_header, version, 12)

#define MD_TRAILER_FIELDS(X)                                                     \
  VKL_HDR_FIELDS(X, vkl_md_trailer)                                              \
  X(vkl_md_trailer, first_md_eb, 10) X(vkl_md_trailer, note_eb, 12)             \
  X(vkl_md_trailer, first_md_sequence, 16)

#define TRIM_NOTE_FIELDS(X) VKL_HDR_FIELDS(X, vkl_trim_note) X(vkl_trim_note, entry_count, 10)

// `base` is the entry's byte offset in the record, 16 + 24k: entry 1 starts at 40 and its eb lies
// at 60. The reserved words at base + 16 and base + 22 are not listed and so come out as zero.
#define ENUM_RANGE_ENTRY(X, k, base)                                             \
  X(vkl_enum_range, entries[k].sequence, base) X(vkl_enum_range, entries[k].first_packet, base + 8) \
  X(vkl_enum_range, entries[k].last_packet, base + 12) X(vkl_enum_range, entries[k].eb, base + 20)
#define ENUM_RANGE_FIELDS(X)                                                     \
  VKL_HDR_FIELDS(X, vkl_enum_range)                                              \
  X(vkl_enum_range, entry_count, 10) ENUM_RANGE_ENTRY(X, 0, 16) ENUM_RANGE_ENTRY(X, 1, 40)

#define FORMAT_STAMP_FIELDS(X) X(vkl_packet_header, opcode, 0) X(vkl_packet_header, addr_hi, 1) \
  X(vkl_packet_header, addr_mid, 2) X(vkl_packet_header, addr_lo, 4)

#define EB_OPENER_FIELDS(X)                                                      \
  VKL_HDR_FIELDS(X, vkl_eb_opener)                                               \
  X(vkl_eb_opener, one8, 8) X(vkl_eb_opener, flags, 9)                           \
  X(vkl_eb_opener, format_version, 10) X(vkl_eb_opener, opener_bytes, 12)        \
  X(vkl_eb_opener, erase_count, 16) X(vkl_eb_opener, write_time, 20)             \
  X(vkl_eb_opener, erasing_eb, 24) X(vkl_eb_opener, pad_masks, 28)               \
  X(vkl_eb_opener, one104, 104) X(vkl_eb_opener, rescan_level, 105)              \
  X(vkl_eb_opener, features, 106) X(vkl_eb_opener, format_sequence, 108)         \
  X(vkl_eb_opener, volume_id, 112) X(vkl_eb_opener, sector_size, 128)            \
  X(vkl_eb_opener, closer_bytes, 132) X(vkl_eb_opener, capacity, 136)            \
  X(vkl_eb_opener, format_param, 144) X(vkl_eb_opener, one168, 168)              \
  X(vkl_eb_opener, format_flags, 169) X(vkl_eb_opener, log_id, 170)              \
  X(vkl_eb_opener, sequence, 176)

// zero8 and zero16 are left out, so a normalised index holds zero there whatever flash held;
// check_body has to test them on the raw bytes. `entries` is one row of 32 elements, and
// code_index clears those past the count.
#define EB_INDEX_FIELDS(X)                                                       \
  VKL_HDR_FIELDS(X, vkl_eb_index)                                                \
  X(vkl_eb_index, flags, 12) X(vkl_eb_index, page_count, 18)                     \
  X(vkl_eb_index, largest_page, 20) X(vkl_eb_index, entry_count, 22)             \
  X(vkl_eb_index, entries, 24)

#define LEB_RECORD_FIELDS(X)                                                     \
  VKL_HDR_FIELDS(X, vkl_leb_record)                                              \
  X(vkl_leb_record, erase_count, 8) X(vkl_leb_record, erase_time, 12)            \
  X(vkl_leb_record, bank_masks, 24)

#define ERASE_NOTE_FIELDS(X)                                                     \
  VKL_HDR_FIELDS(X, vkl_erase_note)                                              \
  X(vkl_erase_note, has_masks, 9) X(vkl_erase_note, eb, 10)                      \
  X(vkl_erase_note, erase_count, 16) X(vkl_erase_note, erase_time, 20)           \
  X(vkl_erase_note, pad_masks, 24)

#define ALL_FIELD_LISTS(L)                                                       \
  L(CHECKPOINT_NOTE_FIELDS) L(MD_HEADER_FIELDS) L(MD_TRAILER_FIELDS)             \
  L(TRIM_NOTE_FIELDS) L(ENUM_RANGE_FIELDS) L(FORMAT_STAMP_FIELDS)                \
  L(EB_OPENER_FIELDS) L(EB_INDEX_FIELDS) L(LEB_RECORD_FIELDS) L(ERASE_NOTE_FIELDS)
// clang-format on

#define ASSERT_OFFSET(T, m, off) static_assert(offsetof(T, m) == (off), #T "." #m);
// Each list applies the macro it is given to its rows. Given ASSERT_OFFSET, it turns every row
// into a static_assert, so moving a listed member stops the build.
#define ASSERT_LIST(list) list(ASSERT_OFFSET)
ALL_FIELD_LISTS(ASSERT_LIST)

namespace {

// The written offset is dropped here: VKL_FIELD takes it from the struct, and the asserts above
// have proved the two equal.
#define FIELD_ROW(T, m, off) VKL_FIELD(T, m),
constexpr vkl_field k_checkpoint_note[] = {CHECKPOINT_NOTE_FIELDS(FIELD_ROW)};
constexpr vkl_field k_md_header[] = {MD_HEADER_FIELDS(FIELD_ROW)};
constexpr vkl_field k_md_trailer[] = {MD_TRAILER_FIELDS(FIELD_ROW)};
constexpr vkl_field k_trim_note[] = {TRIM_NOTE_FIELDS(FIELD_ROW)};
constexpr vkl_field k_enum_range[] = {ENUM_RANGE_FIELDS(FIELD_ROW)};
constexpr vkl_field k_format_stamp[] = {FORMAT_STAMP_FIELDS(FIELD_ROW)};
constexpr vkl_field k_eb_opener[] = {EB_OPENER_FIELDS(FIELD_ROW)};
constexpr vkl_field k_eb_index[] = {EB_INDEX_FIELDS(FIELD_ROW)};
constexpr vkl_field k_leb_record[] = {LEB_RECORD_FIELDS(FIELD_ROW)};
constexpr vkl_field k_erase_note[] = {ERASE_NOTE_FIELDS(FIELD_ROW)};
#undef FIELD_ROW

template <std::size_t N>
constexpr std::size_t count_of(const vkl_field (&)[N])
{
    return N;
}

// The 280 bytes before the reserved tail. The whole index has 10,016 bytes, more than the codec's
// 512-byte scratch record holds, so the head alone goes through it.
constexpr std::size_t k_index_head = offsetof(vkl_eb_index, rsvd280);

enum class codec { to_host, to_flash };

void run(codec dir, void* dst, const void* src, std::size_t size, const vkl_field* f, std::size_t n)
{
    if (dir == codec::to_host)
        vkl_record_normalise(dst, src, size, f, n);
    else
        vkl_record_encode(dst, src, size, f, n);
}

// The opener too is larger than the scratch record: its 200-byte head is converted by the field
// list, and the data block behind it is moved byte for byte in either direction.
void code_opener(codec dir, void* dst, const void* src)
{
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    run(dir, d, s, VKL_EB_OPENER_HEAD_BYTES, k_eb_opener, count_of(k_eb_opener));
    // The payload is the NV data block, whose own layout its owner keeps.
    if (d != s) std::memmove(d + VKL_EB_OPENER_HEAD_BYTES, s + VKL_EB_OPENER_HEAD_BYTES, VKL_EB_OPENER_NVDATA_BYTES);
    // The payload area has 16,384 bytes and the data block 16,028, so the last 356 bytes are
    // cleared, also when converting in place.
    std::memset(d + VKL_EB_OPENER_HEAD_BYTES + VKL_EB_OPENER_NVDATA_BYTES, 0,
                VKL_EB_OPENER_BYTES - VKL_EB_OPENER_HEAD_BYTES - VKL_EB_OPENER_NVDATA_BYTES);
}

void code_index(codec dir, void* dst, const void* src)
{
    auto* d = static_cast<uint8_t*>(dst);
    // The count must be taken before run: when dst and src are one buffer, run rewrites it in the
    // other byte order. The direction tells which order it is in now.
    uint16_t count = dir == codec::to_host ? le::get16(static_cast<const uint8_t*>(src) + 22)
                                           : static_cast<const vkl_eb_index*>(src)->entry_count;
    run(dir, d, src, k_index_head, k_eb_index, count_of(k_eb_index));
    std::memset(d + k_index_head, 0, VKL_EB_INDEX_BYTES - k_index_head);
    // The normalisers get here without a check, so the count may be anything. Unclamped, a count
    // above 32 would make the subtraction below wrap and the memset run far past the record.
    unsigned n = count < VKL_EB_INDEX_MAX_ENTRIES ? count : VKL_EB_INDEX_MAX_ENTRIES;
    // Clears the entries past the count, which the field list copied along. With 3 entries that is
    // 8 * 29 = 232 bytes from offset 48, up to 280.
    std::memset(d + 24 + 8 * n, 0, 8 * (VKL_EB_INDEX_MAX_ENTRIES - n));
}

void code_enum_range(codec dir, void* dst, const void* src)
{
    // Read before run for the same reason as in code_index.
    uint16_t count = dir == codec::to_host ? le::get16(static_cast<const uint8_t*>(src) + 10)
                                           : static_cast<const vkl_enum_range*>(src)->entry_count;
    run(dir, dst, src, sizeof(vkl_enum_range), k_enum_range, count_of(k_enum_range));
    unsigned n = count < VKL_ENUM_RANGE_MAX ? count : VKL_ENUM_RANGE_MAX;
    // With one entry in use, the 24 bytes from offset 40 to the record's end are cleared.
    std::memset(static_cast<uint8_t*>(dst) + 16 + 24 * n, 0, 24 * (VKL_ENUM_RANGE_MAX - n));
}

// Converts without any check, so src and dst must both hold the kind's fixed size. An unknown kind
// leaves dst untouched.
void code_kind(vkl_record_kind kind, codec dir, void* dst, const void* src)
{
    switch (kind) {
    case VKL_REC_CHECKPOINT_NOTE: run(dir, dst, src, 40, k_checkpoint_note, count_of(k_checkpoint_note)); break;
    case VKL_REC_MD_HEADER: run(dir, dst, src, 40, k_md_header, count_of(k_md_header)); break;
    case VKL_REC_MD_TRAILER: run(dir, dst, src, 48, k_md_trailer, count_of(k_md_trailer)); break;
    // Covers the 16-byte head; the entries behind it are neither converted nor copied.
    case VKL_REC_TRIM_NOTE: run(dir, dst, src, 16, k_trim_note, count_of(k_trim_note)); break;
    case VKL_REC_ENUM_RANGE: code_enum_range(dir, dst, src); break;
    case VKL_REC_FORMAT_STAMP: run(dir, dst, src, 8, k_format_stamp, count_of(k_format_stamp)); break;
    case VKL_REC_EB_OPENER: code_opener(dir, dst, src); break;
    case VKL_REC_EB_INDEX: code_index(dir, dst, src); break;
    case VKL_REC_LEB_RECORD: run(dir, dst, src, 88, k_leb_record, count_of(k_leb_record)); break;
    case VKL_REC_ERASE_NOTE: run(dir, dst, src, 88, k_erase_note, count_of(k_erase_note)); break;
    default: break;
    }
}

// ---- checks ---------------------------------------------------------------

struct kind_row {
    const char* name;
    uint32_t size;
    // What vkl_record_check returns for a refused record of this kind, except for an unsupported
    // version.
    int bad;
};

constexpr kind_row k_kinds[] = {
#define X(kind, type, size, bad) {#type, size, bad},
    VKL_RECORD_KINDS(X)
#undef X
};
// The table is indexed by kind. Rows and enumerators come from the same macro, which keeps their
// order equal.
static_assert(sizeof k_kinds / sizeof k_kinds[0] == VKL_REC_KINDS);

bool all_zero(const uint8_t* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

// Opcode and address each kind must carry. Single-address kinds accept the
// address and the 15 above it.
struct identity {
    uint8_t opcode;  // exact, or the class for system packets
    bool opcode_is_class;
    uint64_t address;
    // Number of addresses accepted from `address` upwards; 1 demands an exact match.
    uint64_t span;
};

identity identity_of(vkl_record_kind kind, uint16_t eb)
{
    switch (kind) {
    case VKL_REC_CHECKPOINT_NOTE: return {VKL_OP_CHECKPOINT_NOTE, false, VKL_SYSLBA_CHECKPOINT_NOTE_BASE, 1};
    case VKL_REC_MD_HEADER: return {VKL_OP_MD_HEADER, false, VKL_SYSLBA_MD_HEADER_BASE, 1};
    case VKL_REC_MD_TRAILER: return {VKL_OP_MD_TRAILER, false, VKL_SYSLBA_MD_TRAILER_BASE, 1};
    case VKL_REC_TRIM_NOTE: return {VKL_OP_SYSTEM, true, VKL_SYSLBA_TRIM_NOTE_BASE, VKL_SYSLBA_SINGLE_SPAN};
    case VKL_REC_ENUM_RANGE: return {VKL_OP_SYSTEM, true, VKL_SYSLBA_ENUM_RANGE_BASE, VKL_SYSLBA_SINGLE_SPAN};
    case VKL_REC_FORMAT_STAMP: return {VKL_OP_FORMAT_STAMP, false, 0, 1};
    case VKL_REC_EB_OPENER: return {VKL_OP_EB_OPENER, false, VKL_SYSLBA_EB_OPENER_BASE + eb, 1};
    case VKL_REC_EB_INDEX: return {VKL_OP_EB_INDEX, false, VKL_SYSLBA_EB_INDEX_BASE + eb, 1};
    case VKL_REC_LEB_RECORD: return {VKL_OP_SYSTEM, true, VKL_SYSLBA_LEB_RECORD_BASE + eb, 1};
    case VKL_REC_ERASE_NOTE: return {VKL_OP_SYSTEM, true, VKL_SYSLBA_ERASE_NOTE_BASE, VKL_SYSLBA_SINGLE_SPAN};
    // A span of 0 matches no address.
    default: return {0, false, 0, 0};
    }
}

// Kind-specific rules once length, opcode and address hold.
int check_body(vkl_record_kind kind, const uint8_t* b, std::size_t len)
{
    switch (kind) {
    case VKL_REC_MD_HEADER: return le::get32(b + 12) == VKL_MD_VERSION ? 0 : -EBADF;
    // The table's size for this kind covers just the head, so the entries are measured against len
    // here: 3 entries need 16 + 72 = 88 bytes.
    case VKL_REC_TRIM_NOTE: return 16 + 24ull * le::get16(b + 10) <= len ? 0 : -EINVAL;
    case VKL_REC_ENUM_RANGE: return le::get16(b + 10) <= VKL_ENUM_RANGE_MAX ? 0 : -EINVAL;
    case VKL_REC_EB_OPENER: {
        uint16_t version = le::get16(b + 10);
        if (version < VKL_EB_OPENER_VERSION_MIN || version > VKL_EB_OPENER_VERSION_MAX) return -EBADF;
        return le::get16(b + 170) == VKL_LOG_ID ? 0 : -EINVAL;
    }
    case VKL_REC_EB_INDEX: {
        if (le::get32(b + 8) != 0 || le::get16(b + 16) != 0) return -ENOENT;
        uint16_t pages = le::get16(b + 18), largest = le::get16(b + 20), count = le::get16(b + 22);
        // Must come before the loop: it keeps the entry reads below offset 280, inside the length
        // already checked.
        if (count > VKL_EB_INDEX_MAX_ENTRIES) return -ENOENT;
        for (unsigned k = 0; k < count; k++) {
            uint64_t e = le::get64(b + 24 + 8 * k);
            // Page numbers count from 0, so with 2 pages an entry naming page 2 is refused. An
            // index without entries passes.
            if (vkl_eb_index_entry_page(e) >= pages || vkl_eb_index_entry_packets(e) > largest) return -ENOENT;
        }
        return 0;
    }
    case VKL_REC_ERASE_NOTE: {
        uint8_t has = b[9];
        if (has > 1) return -EINVAL;
        // Without the flag, all 64 mask bytes (24 to 87) must be zero; with it, their content is
        // not looked at.
        return has || all_zero(b + 24, 64) ? 0 : -EINVAL;
    }
    default: return 0;
    }
}

}  // namespace

const char* vkl_record_name(vkl_record_kind kind)
{
    // The names are those of the record types, so a format stamp is reported as vkl_packet_header.
    return kind >= 0 && kind < VKL_REC_KINDS ? k_kinds[kind].name : "unknown";
}

uint32_t vkl_record_size(vkl_record_kind kind) { return kind >= 0 && kind < VKL_REC_KINDS ? k_kinds[kind].size : 0; }

int vkl_record_check(vkl_record_kind kind, const void* buf, size_t len, uint16_t eb)
{
    if (kind < 0 || kind >= VKL_REC_KINDS) return -EINVAL;
    const int bad = k_kinds[kind].bad;
    const auto* b = static_cast<const uint8_t*>(buf);
    // The reads at fixed offsets further on, here and in check_body, rely on this length test.
    if (!b || len < k_kinds[kind].size) return bad;
    identity id = identity_of(kind, eb);
    uint8_t op = id.opcode_is_class ? vkl_opcode_class(b[0]) : b[0];
    if (op != id.opcode) return bad;
    uint64_t addr = vkl_packet_header_address(b);
    // The lower bound is tested first because the unsigned subtraction would wrap for a smaller
    // address. With a span of 16, address + 15 passes and address + 16 is refused.
    if (addr < id.address || addr - id.address >= id.span) return bad;
    int rc = check_body(kind, b, len);
    // A record-specific refusal other than a version keeps the kind's result.
    return rc == 0 || rc == -EBADF ? rc : bad;
}

int vkl_record_parse(vkl_record_kind kind, const void* buf, size_t len, uint16_t eb, void* out)
{
    int rc = vkl_record_check(kind, buf, len, eb);
    // `out` may be `buf` itself, since the check has finished with the raw bytes by now.
    if (rc == 0) code_kind(kind, codec::to_host, out, buf);
    return rc;
}

void vkl_record_normalise_kind(vkl_record_kind kind, void* dst, const void* src)
{
    code_kind(kind, codec::to_host, dst, src);
}

void vkl_record_encode_kind(vkl_record_kind kind, void* dst, const void* src)
{
    code_kind(kind, codec::to_flash, dst, src);
}

// In this and the typed normalisers below, the type of dst fixes the kind and so the size written;
// src must still provide the kind's full fixed size, as no length is passed.
void vkl_md_header_normalise(vkl_md_header* dst, const void* src)
{
    code_kind(VKL_REC_MD_HEADER, codec::to_host, dst, src);
}
void vkl_md_trailer_normalise(vkl_md_trailer* dst, const void* src)
{
    code_kind(VKL_REC_MD_TRAILER, codec::to_host, dst, src);
}
void vkl_enum_range_normalise(vkl_enum_range* dst, const void* src)
{
    code_kind(VKL_REC_ENUM_RANGE, codec::to_host, dst, src);
}
void vkl_eb_opener_normalise(vkl_eb_opener* dst, const void* src)
{
    code_kind(VKL_REC_EB_OPENER, codec::to_host, dst, src);
}
void vkl_eb_index_normalise(vkl_eb_index* dst, const void* src)
{
    code_kind(VKL_REC_EB_INDEX, codec::to_host, dst, src);
}
void vkl_leb_record_normalise(vkl_leb_record* dst, const void* src)
{
    code_kind(VKL_REC_LEB_RECORD, codec::to_host, dst, src);
}
void vkl_erase_note_normalise(vkl_erase_note* dst, const void* src)
{
    code_kind(VKL_REC_ERASE_NOTE, codec::to_host, dst, src);
}
