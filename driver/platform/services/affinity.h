// Interrupt affinity and NUMA placement of each card: from the VKL_AFFINITY
// parameter when an entry names the card, otherwise from the card's NUMA node
// (firmware-reported, else node 0), handing the node's processors out to its
// cards one by one. Computed at device add, applied when the card's
// interrupt resource requirements are filtered.
//
// VKL_AFFINITY: entries separated by ';', each
//     [domain ':'] bus ',' ['G'|'N'] number [',' mask]
// domain, bus and number decimal; G (processor group, the default) or N (NUMA
// node) in either case; mask hexadecimal (optional "0x"), at most 16 digits,
// all processors when absent.
#pragma once
#include <cstdint>

#include "talvex/ntstatus.h"

struct pci_dev;

// Per-card placement, kept in the card's device context.
struct vkl_affinity {
    uint64_t mask;  // processors relative to `group`; 0 = no affinity
    uint16_t node;
    uint16_t group;
};

// Syntax check of a VKL_AFFINITY text, without messages. An empty text is
// simply invalid (position 0, no message). Otherwise, on an error: the 1-based
// position of the offending character (one past the end when the text only
// ends too early) and the field message, or null when the error is only at
// the end.
struct vkl_affinity_syntax {
    bool valid;
    uint32_t position;
    const char* field_message;
};
vkl_affinity_syntax vkl_affinity_check(const char* text);

// True when VKL_AFFINITY is set and valid; an invalid value logs its field
// message and "Invalid VKL_AFFINITY parameter syntax at character %u: ..."
// (level 3) and is then ignored as a whole.
bool vkl_affinity_validate(void);

// The first entry naming the card's PCI domain and bus: its number, mask and
// whether the number is a processor group. Call after vkl_affinity_validate.
bool vkl_affinity_find(const pci_dev* pdev, uint32_t* number, uint64_t* mask, bool* is_group);

// Placement of card kcd<card_number>. `firmware_node` is the node the
// platform reports for the card, or -1 when it cannot tell. Always 0.
int vkl_affinity_policy(uint32_t card_number, const pci_dev* pdev, int32_t firmware_node, vkl_affinity* out);

// The node's processor group, and *mask (counted from the node's first
// processor) moved to the node's place in its group and limited to the
// node's active processors; 0 when the node has none.
void vkl_node_group(uint16_t node, uint16_t* group, uint64_t* mask);

// Interrupt-affinity fields of an interrupt resource requirement.
enum : uint16_t { VKL_IRQ_FLAG_POLICY_INCLUDED = 0x4 };
enum : uint32_t { VKL_IRQ_POLICY_SPECIFIED_PROCESSORS = 4 };
struct vkl_irq_affinity_desc {
    uint16_t flags;
    uint16_t group;
    uint32_t policy;
    uint64_t targeted_processors;
};

// Gives the descriptor the card's placement: STATUS_SUCCESS when it was given
// one, STATUS_UNSUCCESSFUL (descriptor unchanged) otherwise.
NTSTATUS vkl_affinity_apply(uint32_t card_number, const vkl_affinity* card, vkl_irq_affinity_desc* desc);
