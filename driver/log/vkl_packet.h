// Log entries: the packet header, the opcodes with their size rules, and the
// reserved 56-bit address space of the driver's own data.
//
// Format note (all multi-byte fields little-endian):
//   Every entry after an erase block's opener area starts with the 8-byte
//   packet header {u8 opcode; u8 address bits 48-55; u16 bits 32-47;
//   u32 bits 0-31}. Entries are 8-byte aligned. Opcodes 0x90-0x9F are data
//   packets (address = LBA below 2^48), 0xA0-0xAF system packets (address
//   in the reserved space below); in both classes bit 3 marks a member of an
//   atomic write that is not its last packet. Every other opcode stands for
//   itself; an opcode without a size rule ends any reader with -EINVAL.
#pragma once

#include <cstdint>

struct vkl_packet_header {
    uint8_t opcode;
    uint8_t addr_hi;  // address bits 48-55
    uint16_t addr_mid;  // address bits 32-47
    uint32_t addr_lo;  // address bits 0-31
};
static_assert(sizeof(vkl_packet_header) == 8);

constexpr uint32_t VKL_WORD_BYTES = 8;
constexpr uint64_t VKL_ADDR_MASK = 0x00FFFFFFFFFFFFFFull;  // 56-bit entry address
constexpr uint64_t VKL_MAX_USER_LBA = 1ull << 48;  // user LBAs lie below

// How many bytes an entry of a given opcode occupies in the log.
enum vkl_entry_size_rule {
    VKL_SIZE_NONE,  // no size: a reader stops with -EINVAL
    VKL_SIZE_CLOSER,  // the log's closer area
    VKL_SIZE_40,  // 40-byte control record
    VKL_SIZE_48,  // 48-byte control record
    VKL_SIZE_PACKET,  // one data packet (header + sector)
    VKL_SIZE_MD_PACKET,  // one metadata packet (header + 4096)
    VKL_SIZE_WORD,  // one header; space entries pad to the packet boundary
};

// Opcode table: name, value, size rule, what the entry is.
#define VKL_OPCODES(X)                                              \
    X(VKL_OP_EB_OPENER, 0x84, VKL_SIZE_NONE, "eb opener")           \
    X(VKL_OP_EB_INDEX, 0x85, VKL_SIZE_CLOSER, "eb closing index")   \
    X(VKL_OP_CHECKPOINT_NOTE, 0x87, VKL_SIZE_40, "checkpoint note") \
    X(VKL_OP_FORMAT_STAMP, 0x88, VKL_SIZE_PACKET, "format stamp")   \
    X(VKL_OP_MD_HEADER, 0x89, VKL_SIZE_40, "metadata header")       \
    X(VKL_OP_MD_BLOCK, 0x8A, VKL_SIZE_MD_PACKET, "metadata block")  \
    X(VKL_OP_MD_TRAILER, 0x8B, VKL_SIZE_48, "metadata trailer")     \
    X(VKL_OP_SKIP_8E, 0x8E, VKL_SIZE_PACKET, "unused packet 0x8e")  \
    X(VKL_OP_SKIP_8F, 0x8F, VKL_SIZE_NONE, "unused packet 0x8f")    \
    X(VKL_OP_DATA, 0x90, VKL_SIZE_PACKET, "data packet")            \
    X(VKL_OP_SYSTEM, 0xA0, VKL_SIZE_PACKET, "system packet")        \
    X(VKL_OP_SPACE_F3, 0xF3, VKL_SIZE_WORD, "space")                \
    X(VKL_OP_SPACE_F7, 0xF7, VKL_SIZE_WORD, "space")                \
    X(VKL_OP_FILL, 0xFA, VKL_SIZE_WORD, "opener fill")              \
    X(VKL_OP_ERASED, 0xFF, VKL_SIZE_WORD, "erased flash")

enum vkl_opcode : uint8_t {
#define X(name, value, rule, text) name = value,
    VKL_OPCODES(X)
#undef X
};

constexpr uint8_t VKL_OP_ATOMIC_MORE = 0x08;  // atomic-write member, not the last
constexpr uint8_t VKL_INDEX_POSITION_WORD = 0x8C;  // top byte of an index position word

// 0x9X -> 0x90, 0xAX -> 0xA0, any other opcode is its own class.
uint8_t vkl_opcode_class(uint8_t opcode);
// Data or system packet with the atomic-write continuation bit.
bool vkl_opcode_atomic_more(uint8_t opcode);
// Size rule of the opcode's class.
vkl_entry_size_rule vkl_opcode_size_rule(uint8_t opcode);

// The log's packet geometry (data packets first, then metadata packets).
struct vkl_log_geometry {
    uint32_t opener_bytes;
    uint32_t closer_bytes;
    uint32_t sector_bytes;
    uint32_t packet_bytes;
    uint32_t md_opener_bytes;
    uint32_t md_closer_bytes;
    uint32_t md_sector_bytes;
    uint32_t md_packet_bytes;
};

// Bytes the entry of `opcode` occupies in a log of geometry `g`.
// Returns 0 and the size, or -EINVAL for an opcode without size (0x84 and
// 0x8F included); *out is left alone then.
int vkl_log_entry_size(const vkl_log_geometry* g, uint8_t opcode, uint32_t* out);

// Header construction and address assembly.
vkl_packet_header vkl_packet_header_make(uint8_t opcode, uint64_t address);
uint64_t vkl_packet_header_addr(const vkl_packet_header* h);
// Reads the 8 header bytes at `bytes` (flash order) and assembles the address.
uint64_t vkl_packet_header_address(const void* bytes);
// Writes a header in flash order.
void vkl_packet_header_encode(void* dst, uint8_t opcode, uint64_t address);

// Reserved addresses: kind, base, number of addresses, single-address kind
// (accepted from base to base + 15).
#define VKL_SYSTEM_LBAS(X)                                                              \
    X(VKL_SYSLBA_VSU_TABLE, 0xFFFFFFFAF5C000ull, 16384ull, false, "vsu table")          \
    X(VKL_SYSLBA_EB_INDEX, 0xFFFFFFFAF60000ull, 65536ull, false, "eb closing index")    \
    X(VKL_SYSLBA_VBM_IMAGE, 0xFFFFFFFEF70000ull, 16777216ull, false, "bitmap image")    \
    X(VKL_SYSLBA_PPS, 0xFFFFFFFFF70000ull, 131072ull, false, "parameter store")         \
    X(VKL_SYSLBA_EBINFO_BLOCK, 0xFFFFFFFFF90000ull, 0x24000ull, false, "eb-info block") \
    X(VKL_SYSLBA_MD_TRAILER, 0xFFFFFFFFFB4000ull, 1ull, false, "metadata trailer")      \
    X(VKL_SYSLBA_MD_HEADER, 0xFFFFFFFFFB8000ull, 1ull, false, "metadata header")        \
    X(VKL_SYSLBA_CHECKPOINT_NOTE, 0xFFFFFFFFFBC000ull, 1ull, false, "checkpoint note")  \
    X(VKL_SYSLBA_LEB_RECORD, 0xFFFFFFFFFC0000ull, 65536ull, false, "leb record")        \
    X(VKL_SYSLBA_EB_OPENER, 0xFFFFFFFFFE0000ull, 65536ull, false, "eb opener")          \
    X(VKL_SYSLBA_TREE_HEADER, 0xFFFFFFFFFF6E30ull, 3ull, false, "tree header")          \
    X(VKL_SYSLBA_ERASE_NOTE, 0xFFFFFFFFFF79D0ull, 1ull, true, "erase note")             \
    X(VKL_SYSLBA_TRIM_NOTE, 0xFFFFFFFFFF79E0ull, 1ull, true, "trim note")               \
    X(VKL_SYSLBA_ENUM_RANGE, 0xFFFFFFFFFF79F0ull, 1ull, true, "enumeration range")      \
    X(VKL_SYSLBA_INDEX_PAGE, 0xFFFFFFFFFF7A00ull, 1024ull, false, "closing index page")

enum vkl_system_lba_kind {
    VKL_SYSLBA_NONE = 0,
#define X(name, base, count, single, text) name,
    VKL_SYSTEM_LBAS(X)
#undef X
        VKL_SYSLBA_KINDS
};

enum : uint64_t {
#define X(name, base, count, single, text) name##_BASE = base,
    VKL_SYSTEM_LBAS(X)
#undef X
};

constexpr uint64_t VKL_SYSLBA_SINGLE_SPAN = 16;

// Which reserved kind `address` belongs to; *index (optional) gets the
// offset from the kind's base. VKL_SYSLBA_NONE outside every range.
vkl_system_lba_kind vkl_system_lba_classify(uint64_t address, uint64_t* index);
