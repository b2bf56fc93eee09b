// The hardware boundary: what a simulated PCI device offers the host (os/kernel)
// and what the host offers a device. The simulator implements the device side,
// os/kernel the host side; neither includes the other's headers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace talvex::hw {

// Host memory as a bus master sees it: bus addresses go through the host's DMA
// map. A range that is not wholly inside one mapped buffer is a DMA fault: the
// call returns false and touches no memory.
class DmaSpace {
public:
    virtual ~DmaSpace() = default;
    virtual bool dma_read(uint64_t bus_addr, void* dst, size_t len) = 0;
    virtual bool dma_write(uint64_t bus_addr, const void* src, size_t len) = 0;
    // A write of data the host looks at only once a completion written after
    // it has reported it (a read's payload): its words need not land one by
    // one in order, only before anything written after the call.
    virtual bool dma_write_payload(uint64_t bus_addr, const void* src, size_t len)
    {
        return dma_write(bus_addr, src, len);
    }
    // A read of data the host made before it handed the transfer over and
    // leaves as it is until the transfer's completion (a write's payload):
    // nothing changes it while it moves, so its words need not be read one
    // by one.
    virtual bool dma_read_payload(uint64_t bus_addr, void* dst, size_t len) { return dma_read(bus_addr, dst, len); }
};

// Interrupt delivery from a device to the host. `vector` is the device's
// interrupt number (0 or 1: one per controller).
class InterruptSink {
public:
    virtual ~InterruptSink() = default;
    virtual void raise(unsigned vector) = 0;
};

struct PciLocation {
    uint16_t domain = 0;
    uint8_t bus = 0;
    uint8_t device = 0;
    uint8_t function = 0;
    friend bool operator==(const PciLocation&, const PciLocation&) = default;
};

enum class InterruptMode : uint8_t { msi, line };

class PciFunction;

// The host's clock as a device sees it (the one clock of the host: virtual in
// tests). A device with timed behaviour reads it and asks to be called back
// (PciFunction::clock_reached) once it has reached a time. Every request is
// answered once, at or after its time; a device must take an early or extra
// call calmly (it rechecks what is due).
class DeviceClock {
public:
    virtual ~DeviceClock() = default;
    virtual uint64_t now_ns() = 0;
    virtual void wake_at(PciFunction* fn, uint64_t at_ns) = 0;
    // Drops fn's requests; when this returns no call to fn is running or will start.
    virtual void forget(PciFunction* fn) = 0;
};

// One PCI function as the host sees it: configuration space, one memory BAR of
// 32-bit registers, and the connection to host memory and interrupts.
class PciFunction {
public:
    virtual ~PciFunction() = default;
    virtual PciLocation location() const = 0;
    virtual InterruptMode interrupt_mode() const = 0;
    // Configuration space: width 1, 2 or 4; offsets past 255 read all-ones and ignore writes.
    virtual uint32_t cfg_read(uint32_t offset, unsigned width) = 0;
    virtual void cfg_write(uint32_t offset, unsigned width, uint32_t value) = 0;
    // The memory BAR (0 bytes when the function has none).
    virtual uint64_t bar_size() const = 0;
    virtual uint32_t mmio_read32(uint64_t offset) = 0;
    virtual void mmio_write32(uint64_t offset, uint32_t value) = 0;
    // Called by the host before the driver touches the function; null detaches.
    virtual void connect(DmaSpace* dma, InterruptSink* irq) = 0;
    // The host's clock (null detaches it). A device without timed behaviour
    // ignores it.
    virtual void set_clock(DeviceClock* clock) { (void)clock; }
    // A time asked for with DeviceClock::wake_at has come.
    virtual void clock_reached() {}
};

// The bus: every function of the machine, in slot order.
class PciBus {
public:
    virtual ~PciBus() = default;
    virtual std::vector<PciFunction*> functions() = 0;
    PciFunction* find(const PciLocation& loc)
    {
        for (PciFunction* f : functions())
            if (f->location() == loc) return f;
        return nullptr;
    }
};

}  // namespace talvex::hw
