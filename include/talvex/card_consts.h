// Values the card and the driver must agree on that are our own choice (the
// hardware fixes everything else). One definition each; both sides include it.
#pragma once
#include <cstdint>

namespace talvex::card {

// PCI identity. The vendor id is ours alone: no real vendor holds it.
inline constexpr uint16_t pci_vendor_id = 0x7C4B;
inline constexpr uint16_t pci_device_id = 0x2101;          // below 0x3000: a card
inline constexpr uint16_t pci_subsystem_vendor_id = pci_vendor_id;
inline constexpr uint16_t pci_subsystem_device_id = 0x1010;
inline constexpr uint32_t pci_class_code = 0x018000;        // mass storage, other
inline constexpr uint8_t pci_revision_id = 0x01;

// Size of the memory BAR (holds both pipelines' blocks and register pages).
inline constexpr uint32_t bar_size = 0x20000;

// Completion-block register that receives the interrupt hardware wait (0-255).
inline constexpr uint32_t cmpl_interrupt_wait_reg = 12;

} // namespace talvex::card
