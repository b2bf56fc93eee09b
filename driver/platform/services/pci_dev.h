// The card's PCI identity, filled when a card is added.
#pragma once
#include <cstdint>

struct FDO_CONTEXT;

struct pci_dev {
    FDO_CONTEXT* fdo;  // back to the card's device context
    uint16_t vendor_id;
    uint16_t device_id;
    uint16_t domain;
    uint8_t device;  // slot number
    uint8_t bus;
    uint8_t function;
    char location[32];  // "(%d,%d)": bus, UI slot number
    uint16_t ui_slot;  // 0 when the platform has none
    uint16_t subsystem_vendor_id;
    uint16_t subsystem_device_id;
};
