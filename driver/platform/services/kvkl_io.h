// Memory-mapped registers: the platform registers each card's BAR at its bus
// address; mapping it gives the driver an address range whose 32-bit reads and
// writes reach the card.
#pragma once
#include <atomic>
#include <cstdint>

struct vkl_io_ops {
    uint32_t (*read32)(void* ctx, uint64_t offset);
    void (*write32)(void* ctx, uint64_t offset, uint32_t value);
};

// 0, or -EBUSY when the range overlaps a registered one, -ENOSPC when full.
int vkl_io_register(uint64_t bus_address, uint64_t length, const vkl_io_ops* ops, void* ctx);
void vkl_io_unregister(uint64_t bus_address);

// Maps a registered range (the whole of it or a part); 0 when nothing is
// registered there.
uintptr_t kvkl_map_io_space(uint64_t bus_address, uint32_t length);
void kvkl_unmap_io_space(uintptr_t va, uint32_t length);
// 32-bit register access through a mapping. An address in no mapping reads all
// ones and drops writes (as a lost device would), after a loud report.
uint32_t kvkl_readl(uintptr_t addr);
void kvkl_writel(uint32_t value, uintptr_t addr);
inline void kvkl_mb() { std::atomic_thread_fence(std::memory_order_seq_cst); }
