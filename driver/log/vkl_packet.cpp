/*
 * Sizes log entries by opcode, packs and unpacks 56-bit addresses in packet headers, and sorts
 * reserved addresses into kinds. Two constant tables, expanded from the header's macro lists,
 * drive the lookups. An opcode is first reduced to its class, the class selects a size rule, and
 * the rule becomes a byte count through the log's geometry. No function here keeps mutable state.
 */
#include "driver/log/vkl_packet.h"

#include <cerrno>

#include "driver/channel/packet_layout.h"
#include "driver/log/vkl_record.h"

namespace {

struct opcode_row {
    uint8_t value;
    vkl_entry_size_rule rule;
    const char* text;
};

constexpr opcode_row k_opcodes[] = {
#define X(name, value, rule, text) {value, rule, text},
    VKL_OPCODES(X)
#undef X
};

const opcode_row* find_opcode(uint8_t opcode)
{
    // The table has one row for a whole 0x9X or 0xAX group, so 0x98 must become 0x90 first or it
    // would match nothing.
    uint8_t cls = vkl_opcode_class(opcode);
    for (const opcode_row& r : k_opcodes)
        if (r.value == cls) return &r;
    return nullptr;
}

struct syslba_row {
    uint64_t base;
    uint64_t count;
    bool single;
    const char* text;
};

// Row 0 takes the place of VKL_SYSLBA_NONE, which makes a kind's enum value its row index; the
// assertion below ties the two lengths together.
constexpr syslba_row k_syslbas[] = {{0, 0, false, "none"},
#define X(name, base, count, single, text) {base, count, single, text},
                                    VKL_SYSTEM_LBAS(X)
#undef X
};
static_assert(sizeof k_syslbas / sizeof k_syslbas[0] == VKL_SYSLBA_KINDS);

}  // namespace

uint8_t vkl_opcode_class(uint8_t opcode)
{
    uint8_t hi = opcode & 0xF0;
    return (hi == 0x90 || hi == 0xA0) ? hi : opcode;
}

bool vkl_opcode_atomic_more(uint8_t opcode)
{
    // Bit 3 counts only in these two classes: 0x98 gives true, but 0x88 has the same bit set and
    // gives false.
    uint8_t cls = vkl_opcode_class(opcode);
    return (cls == VKL_OP_DATA || cls == VKL_OP_SYSTEM) && (opcode & VKL_OP_ATOMIC_MORE);
}

vkl_entry_size_rule vkl_opcode_size_rule(uint8_t opcode)
{
    const opcode_row* r = find_opcode(opcode);
    return r ? r->rule : VKL_SIZE_NONE;
}

int vkl_log_entry_size(const vkl_log_geometry* g, uint8_t opcode, uint32_t* out)
{
    uint32_t size;
    switch (vkl_opcode_size_rule(opcode)) {
    case VKL_SIZE_CLOSER: size = g->closer_bytes; break;
    case VKL_SIZE_40: size = 40; break;
    case VKL_SIZE_48: size = 48; break;
    case VKL_SIZE_PACKET: size = g->packet_bytes; break;
    case VKL_SIZE_MD_PACKET: size = g->md_packet_bytes; break;
    case VKL_SIZE_WORD: size = VKL_WORD_BYTES; break;
    default: return -EINVAL;
    }
    *out = size;
    return 0;
}

vkl_packet_header vkl_packet_header_make(uint8_t opcode, uint64_t address)
{
    vkl_packet_header h;
    h.opcode = opcode;
    // Address bits 56-63 are dropped. 0xFFFFFFFFFF79D0 splits into 0xFF, 0xFFFF and 0xFFFF79D0.
    h.addr_hi = static_cast<uint8_t>(address >> 48);
    h.addr_mid = static_cast<uint16_t>(address >> 32);
    h.addr_lo = static_cast<uint32_t>(address);
    return h;
}

uint64_t vkl_packet_header_addr(const vkl_packet_header* h)
{
    // The upper fields are widened before the shift because they would otherwise promote to int,
    // too narrow for a shift by 48.
    return static_cast<uint64_t>(h->addr_hi) << 48 | static_cast<uint64_t>(h->addr_mid) << 32 | h->addr_lo;
}

uint64_t vkl_packet_header_address(const void* bytes) { return pellix_packet_header_address(bytes); }

void vkl_packet_header_encode(void* dst, uint8_t opcode, uint64_t address)
{
    auto* b = static_cast<uint8_t*>(dst);
    b[0] = opcode;
    b[1] = static_cast<uint8_t>(address >> 48);
    le::put16(b + 2, static_cast<uint16_t>(address >> 32));
    le::put32(b + 4, static_cast<uint32_t>(address));
}

vkl_system_lba_kind vkl_system_lba_classify(uint64_t address, uint64_t* index)
{
    for (int k = 1; k < VKL_SYSLBA_KINDS; k++) {
        const syslba_row& r = k_syslbas[k];
        uint64_t span = r.single ? VKL_SYSLBA_SINGLE_SPAN : r.count;
        // Comparing with the base first keeps the subtraction from wrapping. 0xFFFFFFFFFF79D5 lies
        // 5 past the erase note's base, inside its span of 16, and gets index 5.
        if (address >= r.base && address - r.base < span) {
            if (index) *index = address - r.base;
            return static_cast<vkl_system_lba_kind>(k);
        }
    }
    return VKL_SYSLBA_NONE;
}
