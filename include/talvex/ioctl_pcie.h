// PCIe link records of the control device (VARKEL_IOCTL_GET_PCIE_CAPS and
// VARKEL_IOCTL_GET_PCIE_LINK). Byte-exact little-endian layouts, identical
// for 32- and 64-bit callers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "talvex/ioctl.h"

// Lays out the buffers of two PCIe requests whose first 20 bytes agree: bus, device and function,
// filler, then the error bits at offset 16. The larger record goes on with link speeds, link
// widths and slot power. Static assertions tie both sizes to their request numbers, so resizing a
// record means changing its number too.
struct varkel_ioctl_pcie_caps {
    uint8_t bus;  // 0
    uint8_t device;  // 1
    uint8_t function;  // 2
    uint8_t zero0[13];  // 3
    uint32_t error_bits;  // 16: device status bits 0-3
    uint32_t max_link_speed;  // 20
    uint32_t max_link_width;  // 24
    uint32_t link_speed;  // 28
    uint32_t link_width;  // 32
    uint32_t slot_power_mw;  // 36
    // 40 + 48 bytes end the record at 88.
    uint8_t zero1[48];  // 40
};
static_assert(offsetof(varkel_ioctl_pcie_caps, error_bits) == 16);
static_assert(offsetof(varkel_ioctl_pcie_caps, slot_power_mw) == 36);
static_assert(sizeof(varkel_ioctl_pcie_caps) == 88);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_PCIE_CAPS) == sizeof(varkel_ioctl_pcie_caps));

struct varkel_ioctl_pcie_link {
    uint8_t bus;  // 0
    uint8_t device;  // 1
    uint8_t function;  // 2
    uint8_t zero0[13];  // 3
    uint32_t error_bits;  // 16
    uint8_t zero1[20];  // 20
};
static_assert(offsetof(varkel_ioctl_pcie_link, error_bits) == 16);
static_assert(sizeof(varkel_ioctl_pcie_link) == 40);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_PCIE_LINK) == sizeof(varkel_ioctl_pcie_link));
