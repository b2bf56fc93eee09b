#include "sim/pci_config.h"

#include "sim/card_image.h"

namespace talvex::sim {

uint32_t ConfigSpace::read(uint32_t offset, unsigned width) const
{
    if ((width != 1 && width != 2 && width != 4) || offset + width > 256) return 0xFFFFFFFFu;
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= uint32_t(bytes_[offset + i]) << (8 * i);
    return v;
}

void ConfigSpace::write(uint32_t offset, unsigned width, uint32_t value)
{
    if ((width != 1 && width != 2 && width != 4) || offset + width > 256) return;
    for (unsigned i = 0; i < width; ++i) {
        uint8_t b = uint8_t(value >> (8 * i));
        uint32_t o = offset + i;
        bytes_[o] = uint8_t((bytes_[o] & ~rw_[o]) | (b & rw_[o]));
        bytes_[o] = uint8_t(bytes_[o] & ~(b & w1c_[o]));
    }
}

void ConfigSpace::set16(uint32_t off, uint16_t v)
{
    bytes_[off] = uint8_t(v);
    bytes_[off + 1] = uint8_t(v >> 8);
}

void ConfigSpace::set32(uint32_t off, uint32_t v)
{
    for (unsigned i = 0; i < 4; ++i) bytes_[off + i] = uint8_t(v >> (8 * i));
}

void ConfigSpace::rw_mask(uint32_t off, unsigned width, uint32_t mask)
{
    for (unsigned i = 0; i < width; ++i) rw_[off + i] = uint8_t(mask >> (8 * i));
}

void ConfigSpace::w1c_mask(uint32_t off, unsigned width, uint32_t mask)
{
    for (unsigned i = 0; i < width; ++i) w1c_[off + i] = uint8_t(mask >> (8 * i));
}

namespace {

void common_header(ConfigSpace& cs, uint16_t vendor, uint16_t device, uint32_t class_code, uint8_t rev,
                   uint8_t header_type)
{
    cs.set16(0x00, vendor);
    cs.set16(0x02, device);
    cs.rw_mask(0x04, 2, 0x0547);  // I/O, memory, bus master, parity, SERR, interrupt disable
    cs.set16(0x06, 0x0010);  // capability list
    cs.w1c_mask(0x06, 2, 0xF900);  // latched error bits
    cs.set32(0x08, class_code << 8 | rev);
    cs.rw_mask(0x0C, 1, 0xFF);  // cache line size
    cs.set8(0x0E, header_type);
}

}  // namespace

void cfg_build_card(ConfigSpace& cs, const CardIdentity& id, bool msi, uint32_t bar_size, uint32_t bar_addr)
{
    common_header(cs, uint16_t(id.vendor_id), uint16_t(id.device_id), 0x018000, uint8_t(id.revision_id), 0);
    cs.set32(0x10, bar_addr & ~(bar_size - 1));  // 32-bit, non-prefetchable memory
    cs.rw_mask(0x10, 4, ~(bar_size - 1));
    cs.set16(0x2C, uint16_t(id.subsystem_vendor_id));
    cs.set16(0x2E, uint16_t(id.subsystem_device_id));
    cs.set8(0x34, cfg_cap_pm);
    cs.rw_mask(0x3C, 1, 0xFF);  // interrupt line
    cs.set8(0x3D, 1);  // INTA

    // Power management: version 3, D0; bit 2 of the control/status word stays clear.
    cs.set8(cfg_cap_pm, 0x01);
    cs.set8(cfg_cap_pm + 1, msi ? cfg_cap_msi : cfg_cap_pcie);
    cs.set16(cfg_cap_pm + 2, 0x0003);
    cs.set16(cfg_cap_pm + 4, 0x0008);  // no soft reset
    cs.rw_mask(cfg_cap_pm + 4, 2, 0x0003);

    if (msi) {
        // MSI, 64-bit address, two vectors requested (one per pipeline).
        cs.set8(cfg_cap_msi, 0x05);
        cs.set8(cfg_cap_msi + 1, cfg_cap_pcie);
        cs.set16(cfg_cap_msi + 2, 0x0082);
        cs.rw_mask(cfg_cap_msi + 2, 2, 0x0071);
        cs.rw_mask(cfg_cap_msi + 4, 4, 0xFFFFFFFC);
        cs.rw_mask(cfg_cap_msi + 8, 4, 0xFFFFFFFF);
        cs.rw_mask(cfg_cap_msi + 12, 2, 0xFFFF);
    }

    // PCI Express capability, version 2, endpoint; the slot is not implemented,
    // so the slot power limit is the captured one in the device capabilities.
    const uint32_t c = cfg_cap_pcie;
    cs.set8(c, 0x10);
    cs.set8(c + 1, 0x00);
    cs.set16(c + 2, 0x0002);
    cs.set32(c + 4,
             (id.max_payload_code & 7) | 0x8000 | (id.slot_power_value & 0xFF) << 18 | (id.slot_power_scale & 3) << 26);
    cs.set16(c + 8, 0x2810);  // relaxed ordering, no snoop, 128-byte payload, 512-byte read requests
    cs.rw_mask(c + 8, 2, 0x7FFF);
    cs.w1c_mask(c + 10, 2, 0x000F);
    cs.set32(c + 12, (id.link_speed & 0xF) | (id.link_width & 0x3F) << 4 | 0x3u << 10);
    cs.set16(c + 16, 0x0000);
    cs.rw_mask(c + 16, 2, 0x0FDB);  // retrain (bit 5) always reads 0
    cs.set16(c + 18, uint16_t((id.link_speed & 0xF) | (id.link_width & 0x3F) << 4 | 0x1000));
    cs.set32(c + 20, (id.slot_power_value & 0xFF) << 7 | (id.slot_power_scale & 3) << 15);
}

void cfg_build_host_bridge(ConfigSpace& cs, uint16_t vendor, uint16_t device)
{
    common_header(cs, vendor, device, 0x060000, 1, 0);
    cs.set16(0x06, 0x0000);
}

void cfg_build_root_port(ConfigSpace& cs, uint16_t vendor, uint16_t device, uint8_t primary, uint8_t secondary,
                         uint8_t subordinate)
{
    common_header(cs, vendor, device, 0x060400, 1, 1);
    cs.set8(0x18, primary);
    cs.set8(0x19, secondary);
    cs.set8(0x1A, subordinate);
    cs.set8(0x34, cfg_root_port_pcie);
    // PCI Express capability of a root port (device type 4), slot implemented;
    // device control writable, device status errors write-one-to-clear.
    cs.set8(0x40, 0x10);
    cs.set8(0x41, 0x00);
    cs.set16(0x42, 0x0142);
    cs.rw_mask(0x48, 2, 0x7FFF);
    cs.w1c_mask(0x4A, 2, 0x000F);
    cs.set32(0x4C, 0x3 | 16u << 4);
    cs.set16(0x52, 0x3 | 16u << 4);
    cs.set32(0x54, 250u << 7 | 1u << 15);
}

}  // namespace talvex::sim
