/*
 * Routes configuration reads and writes to a function looked up on the bus set at that moment.
 * Accesses check width and alignment first, then hold one mutex across both lookup and access.
 * Without a bus or a matching function, reads give all ones and writes do nothing.
 */
#include "os/kernel/pci.h"

#include <atomic>
#include <mutex>

namespace talvex::kern {

namespace {
std::atomic<hw::PciBus*> g_bus{nullptr};
std::mutex g_cfg_mu;  // configuration accesses do not interleave
}  // namespace

void pci_set_bus(hw::PciBus* bus) { g_bus.store(bus); }

hw::PciFunction* pci_find(uint16_t domain, uint8_t bus, uint8_t device, uint8_t function)
{
    hw::PciBus* b = g_bus.load();
    if (!b) return nullptr;
    hw::PciLocation loc;
    loc.domain = domain;
    loc.bus = bus;
    loc.device = device;
    loc.function = function;
    return b->find(loc);
}

uint32_t pci_cfg_read(uint16_t domain, uint8_t bus, uint8_t device, uint8_t function, uint32_t offset, unsigned width)
{
    // 0xFF for width 1, 0xFFFF for width 2; width 4 stands apart because shifting a 32-bit value
    // by 32 is undefined.
    const uint32_t ones = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    if ((width != 1 && width != 2 && width != 4) || (offset & (width - 1))) return ones;
    std::lock_guard<std::mutex> g(g_cfg_mu);
    hw::PciFunction* f = pci_find(domain, bus, device, function);
    if (!f) return ones;
    return f->cfg_read(offset, width) & ones;
}

void pci_cfg_write(uint16_t domain, uint8_t bus, uint8_t device, uint8_t function, uint32_t offset, unsigned width,
                   uint32_t value)
{
    if ((width != 1 && width != 2 && width != 4) || (offset & (width - 1))) return;
    std::lock_guard<std::mutex> g(g_cfg_mu);
    if (hw::PciFunction* f = pci_find(domain, bus, device, function)) f->cfg_write(offset, width, value);
}

}  // namespace talvex::kern
