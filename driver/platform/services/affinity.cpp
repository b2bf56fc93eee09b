// VKL_AFFINITY syntax, lookup, per-card placement and its application to the
// interrupt resource requirement.
#include "driver/platform/services/affinity.h"

#include <atomic>
#include <cstring>

#include "driver/platform/services/kvkl_globals.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"
#include "driver/platform/services/pci_dev.h"

namespace {

// The masks built here are 64-bit words holding one bit per processor, so this value is also their
// width. The shifts by c % CPUS_PER_GROUP stay in range because of that.
constexpr uint32_t CPUS_PER_GROUP = 64;

const char MSG_DEVICE[] = "VKL_AFFINITY: Invalid device number\n";
const char MSG_NUMBER[] = "VKL_AFFINITY: Invalid group or node number\n";
const char MSG_MASK_LONG[] = "VKL_AFFINITY: Invalid mask - too long\n";
const char MSG_MASK[] = "VKL_AFFINITY: Invalid mask\n";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_letter(char c) { return c == 'G' || c == 'g' || c == 'N' || c == 'n'; }
uint32_t hex_value(char c)
{
    if (is_digit(c)) return static_cast<uint32_t>(c - '0');
    // Setting bit 0x20 folds upper case into lower, so 'B' and 'b' both give 11. Only valid for
    // characters that is_hex accepts.
    return static_cast<uint32_t>((c | 0x20) - 'a' + 10);
}

// Active processors of a processor group (group-relative bits).
uint64_t group_active(uint32_t group)
{
    uint64_t mask = 0;
    uint32_t n = kvkl_cpu_count();
    // Group 1 covers processors 64 to 127, so active processor 70 becomes bit 6. A group that
    // starts at or beyond the processor count runs no iteration and yields 0.
    for (uint32_t c = group * CPUS_PER_GROUP; c < n && c < (group + 1) * CPUS_PER_GROUP; c++)
        if (kvkl_cpu_is_active(c)) mask |= 1ull << (c % CPUS_PER_GROUP);
    return mask;
}

// Active processors of a NUMA node: its group (that of its first active
// processor) and the group-relative bits of its active processors there.
uint64_t node_active(uint16_t node, uint16_t* group)
{
    uint64_t mask = 0;
    bool found = false;
    uint32_t g = 0;
    uint32_t n = kvkl_cpu_count();
    for (uint32_t c = 0; c < n; c++) {
        if (!kvkl_cpu_is_active(c) || kvkl_cpu_numa_node(c) != node) continue;
        // The first match fixes the group, since one mask can describe only one group. If a node's
        // active processors are 60 to 67, the result is group 0 with bits 60 to 63, and 64 to 67
        // are left out. With no match the group is reported as 0 and the mask is 0.
        if (!found) {
            found = true;
            g = c / CPUS_PER_GROUP;
        }
        if (c / CPUS_PER_GROUP == g) mask |= 1ull << (c % CPUS_PER_GROUP);
    }
    *group = static_cast<uint16_t>(g);
    return mask;
}

// Decimal number at *p; saturates (never matches a card) instead of wrapping.
uint64_t parse_dec(const char*& p)
{
    uint64_t v = 0;
    while (is_digit(*p)) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Once past 32 bits the value is pinned at 0x100000000. Another digit multiplies that by
        // ten, which still fits 64 bits, and it is pinned again, so the excess is not lost however
        // many digits follow.
        if (v > 0xFFFFFFFFull) v = 0x100000000ull;
        p++;
    }
    return v;
}

}  // namespace

// A state machine with one state per field. `digits` counts the digits of the current number and
// is reset at each separator, which is how an empty field is detected. vkl_affinity_find relies on
// this check having passed and parses without reporting errors of its own.
vkl_affinity_syntax vkl_affinity_check(const char* text)
{
    enum { DEVICE, NUMBER, MASK } state = DEVICE;
    // Position 0 tells vkl_affinity_validate to stay silent, as an unset parameter is not a
    // mistake.
    if (!text || !*text) return {false, 0, nullptr};
    uint32_t digits = 0;
    bool colon = false;
    const char* p = text;
    for (; *p; p++) {
        const char c = *p;
        const uint32_t pos = static_cast<uint32_t>(p - text) + 1;
        switch (state) {
        case DEVICE:
            if (is_digit(c)) {
                digits++;
            } else if (c == ':' && digits && !colon) {
                colon = true;
                digits = 0;
            } else if (c == ',' && digits) {
                state = NUMBER;
                digits = 0;
            } else {
                return {false, pos, MSG_DEVICE};
            }
            break;
        case NUMBER:
            // A letter is taken only before the first digit and does not count as one, so "3,G"
            // still lacks its number.
            if (is_letter(c) && !digits) {
                // skipped
            } else if (is_digit(c)) {
                digits++;
            } else if (c == ',' && digits) {
                state = MASK;
                digits = 0;
                // Steps onto the 'x'; the loop's own increment then moves to the first mask digit.
                // The prefix is therefore not counted towards the 16 digits, and "0x" with nothing
                // after it still has no digits.
                if (p[1] == '0' && (p[2] == 'x' || p[2] == 'X')) p += 2;
            } else if (c == ';' && digits) {
                state = DEVICE;
                digits = 0;
                colon = false;
            } else {
                return {false, pos, MSG_NUMBER};
            }
            break;
        case MASK:
            if (is_hex(c)) {
                // Sixteen hex digits fill 64 bits, so the shifts in vkl_affinity_find cannot push
                // a digit out. Leading zeros count as well.
                if (++digits > 16) return {false, pos, MSG_MASK_LONG};
            } else if (c == ';' && digits) {
                state = DEVICE;
                digits = 0;
                colon = false;
            } else {
                return {false, pos, MSG_MASK};
            }
            break;
        }
    }
    // The text must end inside a number or mask that has at least one digit. "3,1" passes, while
    // "3" (no number) and "3,1;" (nothing after the separator) fail one past the end.
    if (state != DEVICE && digits) return {true, 0, nullptr};
    return {false, static_cast<uint32_t>(p - text) + 1, nullptr};
}

bool vkl_affinity_validate(void)
{
    char* value = static_cast<char*>(kvkl_malloc(VARKEL_PARAM_VALUE_LEN, KVKL_TAG_VALUE));
    if (!value) return false;
    kvkl_param_copy_string(kvkl_param_VKL_AFFINITY, value, VARKEL_PARAM_VALUE_LEN);
    vkl_affinity_syntax s = vkl_affinity_check(value);
    if (!s.valid && s.position) {
        if (s.field_message) kvkl_print("%s", KVKL_LOG_ERROR, s.field_message);
        // The value up to and including the offending character.
        size_t len = strlen(value);
        // The position can be one past the end. For "3,1," it is 5 while the length is 4, so all 4
        // characters are kept and the copy stays within the text.
        size_t keep = s.position <= len ? s.position : len;
        char* head = static_cast<char*>(kvkl_malloc(keep + 1, KVKL_TAG_VALUE));
        if (head) {
            memcpy(head, value, keep);
            head[keep] = 0;
            kvkl_print(
                "Invalid VKL_AFFINITY parameter syntax at character %u: \"%s\". Manual affinity settings are "
                "disabled!\n",
                KVKL_LOG_ERROR, s.position, head);
            kvkl_free_tag(head, KVKL_TAG_VALUE);
        } else {
            // Without memory for the excerpt, the position alone is still reported.
            kvkl_print(
                "Invalid VKL_AFFINITY parameter syntax at character %u. Manual affinity settings are disabled!\n",
                KVKL_LOG_ERROR, s.position);
        }
    }
    kvkl_free_tag(value, KVKL_TAG_VALUE);
    return s.valid;
}

// Works on its own copy of the parameter and checks the syntax again before parsing. The outputs
// are written only when an entry matches, so callers must not use them after false.
bool vkl_affinity_find(const pci_dev* pdev, uint32_t* number, uint64_t* mask, bool* is_group)
{
    if (!pdev) return false;
    char* value = static_cast<char*>(kvkl_malloc(VARKEL_PARAM_VALUE_LEN, KVKL_TAG_VALUE));
    if (!value) return false;
    kvkl_param_copy_string(kvkl_param_VKL_AFFINITY, value, VARKEL_PARAM_VALUE_LEN);
    bool found = false;
    if (vkl_affinity_check(value).valid) {
        const char* p = value;
        while (*p && !found) {
            // The first number is taken as the bus until a ':' shows that it was the domain. An
            // entry without a domain therefore matches domain 0 only.
            uint64_t domain = 0;
            uint64_t bus = parse_dec(p);
            if (*p == ':') {
                p++;
                domain = bus;
                bus = parse_dec(p);
            }
            if (*p != ',') break;
            p++;
            bool group = true;
            while (is_letter(*p)) group = (*p++ | 0x20) == 'g';
            uint64_t num = parse_dec(p);
            // An absent mask selects every bit; vkl_affinity_policy later cuts it down to active
            // processors.
            uint64_t m = ~0ull;
            if (*p == ',') {
                p++;
                if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
                m = 0;
                while (is_hex(*p)) m = m << 4 | hex_value(*p++);
            }
            if (*p == ';') p++;
            if (domain == pdev->domain && bus == pdev->bus) {
                *number = num > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(num);
                *mask = m;
                *is_group = group;
                found = true;
            }
        }
    }
    kvkl_free_tag(value, KVKL_TAG_VALUE);
    return found;
}

// If a node's active processors are bits 8 to 15 of its group, a mask of 0x3 becomes 0x300 and an
// all-ones mask becomes 0xFF00.
void vkl_node_group(uint16_t node, uint16_t* group, uint64_t* mask)
{
    uint16_t g = 0;
    uint64_t active = node < vkl_numa_node_count ? node_active(node, &g) : 0;
    *group = g;
    // Must come before the shift, because counting the trailing zeros of 0 is undefined.
    if (!active) {
        *mask = 0;
        return;
    }
    *mask = (*mask << __builtin_ctzll(active)) & active;
}

int vkl_affinity_policy(uint32_t card_number, const pci_dev* pdev, int32_t firmware_node, vkl_affinity* out)
{
    out->mask = 0;
    out->node = 0;
    out->group = 0;
    // The zeroed result stands as it is, and vkl_affinity_apply treats a mask of 0 as no
    // placement.
    if (!vkl_numa_node_table) {
        kvkl_print("kcd%d: No NUMA nodes are available.\n", KVKL_LOG_INFO, static_cast<int>(card_number));
        return 0;
    }
    uint32_t number = 0;
    uint64_t mask = 0;
    bool is_group = false;
    // The order matters: validation logs a bad value, and only a valid one is searched. A matching
    // entry is final. Even if its mask comes out as 0, the default placement below is not tried.
    if (vkl_affinity_validate() && vkl_affinity_find(pdev, &number, &mask, &is_group)) {
        // A number that does not fit a group or node names no processors.
        if (is_group && number <= 0xFFFF) {
            out->group = static_cast<uint16_t>(number);
            out->mask = mask & group_active(number);
        } else if (!is_group && number <= 0xFFFF) {
            out->node = static_cast<uint16_t>(number);
            vkl_node_group(out->node, &out->group, &mask);
            out->mask = mask;
        }
        return 0;
    }
    // Reached only when no entry names the card, so this switch does not affect an explicit
    // VKL_AFFINITY placement.
    if (std::atomic_ref<int32_t>(kvkl_param_WIN_DISABLE_DEFAULT_NUMA_AFFINITY).load(std::memory_order_relaxed) == 1)
        return 0;
    if (firmware_node >= 0 && firmware_node <= 0xFFFF) {
        out->node = static_cast<uint16_t>(firmware_node);
        kvkl_print("kcd%d: firmware affinity configuration found - setting to node %u", KVKL_LOG_INFO,
                   static_cast<int>(card_number), static_cast<unsigned>(out->node));
    } else {
        out->node = 0;
        kvkl_print(
            "kcd%d: no affinity configuration found: it is recommended to use vkl-config to tune interrupt "
            "placement via VKL_AFFINITY for best performance.  Using NUMA node 0.\n",
            KVKL_LOG_WARN, static_cast<int>(card_number));
    }
    // Only the group is wanted from this call. The mask passed in is 0 and stays 0 through the
    // shift.
    uint64_t unused = 0;
    vkl_node_group(out->node, &out->group, &unused);
    // Guards the table index below; a node out of range leaves the mask at 0.
    if (out->node >= vkl_numa_node_count) return 0;
    uint16_t g = 0;
    uint64_t active = node_active(out->node, &g);
    // Also keeps the loop below finite, as it ends only on reaching an active bit.
    if (!active) {
        kvkl_print("kcd%d: no active processors found.  Affinity is not being set.\n", KVKL_LOG_WARN,
                   static_cast<int>(card_number));
        out->mask = 0;
        return 0;
    }
    // Hand out the node's processors in turn: the next active one after the
    // last handed out, wrapping to bit 0.
    uint64_t& last = vkl_numa_node_table[out->node];
    // The table entry persists between calls, so the next card on this node continues from here.
    // With active processors 0x6 and a last value of 0x2, this card gets 0x4. The following one
    // shifts through the inactive bits until the value becomes 0, restarts at 1 and stops at 0x2.
    do {
        last <<= 1;
        if (!last) last = 1;
    } while (!(last & active));
    out->mask = last;
    return 0;
}

NTSTATUS vkl_affinity_apply(uint32_t card_number, const vkl_affinity* card, vkl_irq_affinity_desc* desc)
{
    if (!vkl_os_is_v61()) return STATUS_UNSUCCESSFUL;
    // Only the value 0 lets the placement through; any other value of the parameter leaves the
    // descriptor untouched.
    if (std::atomic_ref<int32_t>(kvkl_param_WIN_DISABLE_ALL_AFFINITY).load(std::memory_order_relaxed) == 0 &&
        card->mask != 0) {
        // Or-ed in so that flags already set in the descriptor survive.
        desc->flags |= VKL_IRQ_FLAG_POLICY_INCLUDED;
        desc->group = card->group;
        desc->policy = VKL_IRQ_POLICY_SPECIFIED_PROCESSORS;
        desc->targeted_processors = card->mask;
        kvkl_print("kcd%u: requested interrupt affinity group %u (node %u), group-relative processor mask 0x%016llx",
                   KVKL_LOG_INFO, card_number, static_cast<unsigned>(card->group), static_cast<unsigned>(card->node),
                   static_cast<unsigned long long>(card->mask));
        return STATUS_SUCCESS;
    }
    kvkl_print(
        "Affinity not set for device kcd%u because either WIN_DISABLE_ALL_AFFINITY is set to 1, or "
        "WIN_DISABLE_DEFAULT_NUMA_AFFINITY is set to 1.",
        KVKL_LOG_INFO, card_number);
    return STATUS_UNSUCCESSFUL;
}
