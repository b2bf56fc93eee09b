// The card's PCI Express capability: the walk to it, the link's maximum and
// negotiated speed and width, the slot power limit, and the latched error
// bits with their clearing.
#include "driver/board/board_mgmt.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"
#include "driver/platform/services/pci_dev.h"

namespace {

// A read of `width` bytes at `offset`; reads reaching past the header's 256
// bytes are not made and yield 0.
uint32_t cfg_read(const pci_dev* loc, uint32_t offset, uint32_t width)
{
    if (offset + width > 255) return 0;
    uint32_t v = 0;
    const int code = width == 1 ? KVKL_PCI_SIZE_BYTE : width == 2 ? KVKL_PCI_SIZE_WORD : KVKL_PCI_SIZE_DWORD;
    if (kvkl_pci_config_read(loc->domain, loc->bus, loc->device, loc->function, offset, code, 0, &v)) return 0;
    return width == 1 ? v & 0xFF : width == 2 ? v & 0xFFFF : v;
}

// Offset of the PCI Express capability, 0 when there is none.
uint32_t find_capability(const pci_dev* loc)
{
    uint32_t p = cfg_read(loc, 0x34, 1);
    // Each pointer is one byte: 48 capabilities at most fit below 256.
    for (int guard = 0; p != 0 && p != 0xFF && guard < 48; ++guard) {
        if (cfg_read(loc, p, 1) == 0x10) return p;
        p = cfg_read(loc, p + 1, 1);
    }
    return 0;
}

}  // namespace

int pellix_pcie_link_info(const pci_dev* loc, pellix_pcie_link* out)
{
    const uint32_t c = loc ? find_capability(loc) : 0;
    if (!c) return 1;
    out->error_bits = cfg_read(loc, c + 10, 2) & 0xF;
    const uint32_t caps = cfg_read(loc, c + 12, 2);
    out->max_speed = caps & 0xF;
    out->max_width = (caps >> 4) & 0x3F;
    const uint32_t status = cfg_read(loc, c + 18, 2);
    out->cur_speed = status & 0xF;
    out->cur_width = (status >> 4) & 0x3F;
    static const uint32_t scale_mw[4] = {1000, 100, 10, 1};
    uint32_t value, scale;
    if (cfg_read(loc, c, 4) & (1u << 24)) {
        const uint32_t slot = cfg_read(loc, c + 20, 4);
        value = (slot >> 7) & 0xFF;
        scale = (slot >> 15) & 3;
    } else {
        const uint32_t devcap = cfg_read(loc, c + 4, 4);
        value = (devcap >> 18) & 0xFF;
        scale = (devcap >> 26) & 3;
    }
    out->slot_power_mw = value * scale_mw[scale];
    return 0;
}

int pellix_pcie_error_status(const pci_dev* loc, uint32_t* out)
{
    const uint32_t c = loc ? find_capability(loc) : 0;
    if (!c) return 1;
    *out = cfg_read(loc, c + 10, 2) & 0xF;
    return 0;
}

void pellix_pcie_clear_errors(const pci_dev* loc)
{
    const uint32_t c = loc ? find_capability(loc) : 0;
    if (!c) return;
    const uint32_t status = cfg_read(loc, c + 10, 2);
    if (!(status & 0xF)) return;
    if (status & 0x6)
        kvkl_print("%02x:%02x.%02x: Clearing PCIe errors (0x%x)\n", KVKL_LOG_VERBOSE, loc->bus, loc->device,
                   loc->function, status & 0xF);
    kvkl_pci_config_write(loc->domain, loc->bus, loc->device, loc->function, c + 10, KVKL_PCI_SIZE_WORD, 0, status);
}
