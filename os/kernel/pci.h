// PCI configuration access: reaches only the configuration space of the
// addressed function on the machine's bus (the simulated bus); no real
// hardware is ever touched. A missing function reads all ones.
#pragma once
#include <cstdint>
#include "talvex/hw.h"

namespace talvex::kern {

// The machine's bus (null: no devices). Not owned.
void pci_set_bus(hw::PciBus* bus);
hw::PciFunction* pci_find(uint16_t domain, uint8_t bus, uint8_t device, uint8_t function);

// Width 1, 2 or 4 at an offset aligned to it. Serialised: one access at a time.
uint32_t pci_cfg_read(uint16_t domain, uint8_t bus, uint8_t device, uint8_t function, uint32_t offset, unsigned width);
void pci_cfg_write(uint16_t domain, uint8_t bus, uint8_t device, uint8_t function, uint32_t offset, unsigned width,
                   uint32_t value);

}  // namespace talvex::kern
