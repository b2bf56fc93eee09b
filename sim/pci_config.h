// Configuration space of a simulated PCI function: 256 bytes with per-bit
// write masks (read-only, read/write, write-one-to-clear).
#pragma once
#include <cstdint>

namespace talvex::sim {

struct CardIdentity;

class ConfigSpace {
public:
    uint32_t read(uint32_t offset, unsigned width) const;
    void write(uint32_t offset, unsigned width, uint32_t value);

    // Builders: raw fields (no masks) and masks.
    void set8(uint32_t off, uint8_t v) { bytes_[off] = v; }
    void set16(uint32_t off, uint16_t v);
    void or16(uint32_t off, uint16_t v) { set16(off, uint16_t(read(off, 2) | v)); }
    void set32(uint32_t off, uint32_t v);
    void rw_mask(uint32_t off, unsigned width, uint32_t mask);
    void w1c_mask(uint32_t off, unsigned width, uint32_t mask);
    uint32_t get(uint32_t off, unsigned width) const { return read(off, width); }

private:
    uint8_t bytes_[256] = {};
    uint8_t rw_[256] = {};
    uint8_t w1c_[256] = {};
};

// Capability offsets of the card's function.
inline constexpr uint8_t cfg_cap_pm = 0x40;
inline constexpr uint8_t cfg_cap_msi = 0x50;
inline constexpr uint8_t cfg_cap_pcie = 0x60;
// The root port's PCI Express capability.
inline constexpr uint8_t cfg_root_port_pcie = 0x40;

// The card's endpoint function: type-0 header, one 32-bit memory BAR of
// `bar_size` bytes at `bar_addr`, power management, MSI (when `msi`), PCIe.
void cfg_build_card(ConfigSpace& cs, const CardIdentity& id, bool msi, uint32_t bar_size, uint32_t bar_addr);
// Host bridge (class 0x0600) and a root port (type 1, class 0x0604) leading to
// buses secondary..subordinate.
void cfg_build_host_bridge(ConfigSpace& cs, uint16_t vendor, uint16_t device);
void cfg_build_root_port(ConfigSpace& cs, uint16_t vendor, uint16_t device, uint8_t primary, uint8_t secondary,
                         uint8_t subordinate);

}  // namespace talvex::sim
