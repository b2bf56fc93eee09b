// The DMA map: host memory that a bus master may reach, by bus address.
// Every buffer handed to a device (pool blocks, contiguous buffers, locked
// MDL pages) is registered here with a bus address while it is mapped. The
// device side reads and writes host memory only through this map; a range
// that is not wholly inside one mapped buffer is a DMA fault (no access).
// Bus addresses are never 0 and never reused, and keep the page offset of
// the virtual address, so page frames work as on real hardware.
#pragma once
#include <cstddef>
#include <cstdint>
#include "talvex/hw.h"

namespace talvex::kern {

class DmaMap final : public hw::DmaSpace {
public:
    // Registers [va, va + len); returns the bus address of va (never 0), or 0
    // for an empty or null range.
    uint64_t map(void* va, size_t len);
    // Removes the mapping that starts at bus address `bus`; false when none.
    bool unmap(uint64_t bus);
    // Bus address of a byte of mapped memory, or 0. With `contiguous`: the
    // bytes from va to the end of the mapping found (bus addresses run on
    // with the virtual ones over them), 0 with no mapping.
    uint64_t va_to_bus(const void* va, size_t* contiguous = nullptr) const;

    bool dma_read(uint64_t bus_addr, void* dst, size_t len) override;
    bool dma_write(uint64_t bus_addr, const void* src, size_t len) override;
    bool dma_write_payload(uint64_t bus_addr, const void* src, size_t len) override;
    bool dma_read_payload(uint64_t bus_addr, void* dst, size_t len) override;

    uint64_t fault_count() const;
    // The last faulting bus address (0 when none yet).
    uint64_t last_fault() const;
};

// The process-wide map.
DmaMap& dma_map();

// Contiguous DMA buffer: zeroed, page-aligned, mapped; null on failure.
void* contig_alloc(size_t len, uint32_t tag, uint64_t* bus);
void contig_free(void* va);

}  // namespace talvex::kern
