/*
 * Routes 32-bit register reads and writes to the callbacks registered for a bus address range.
 * Registering claims a range in a fixed table, mapping reserves addresses for all or part of it,
 * and each access turns its address back into a table entry and a BAR offset for the callback.
 * Changes to the table run under one mutex, while accesses take no lock and depend on the order in
 * which `va` is set and cleared. A range has to be registered before it can be mapped.
 */
#include "driver/platform/services/kvkl_io.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <sys/mman.h>

namespace {

// Registered BARs and their mappings. Lookups on every register access read
// the table without a lock: an entry is published (va last) only when complete
// and is retired (va first) before it changes.
struct IoRange {
    uint64_t bus_address;
    uint64_t length;
    const vkl_io_ops* ops;
    void* ctx;
    std::atomic<uintptr_t> va;
    uint32_t mapped_length;
    // Start of the mapping within the BAR: with a part mapped from 0x1000, address va + 0x10
    // reaches the callback as offset 0x1010.
    uint64_t mapped_offset;
    bool used;
};

constexpr int kMaxRanges = 64;
IoRange g_ranges[kMaxRanges];
std::mutex g_ranges_lock;

IoRange* find_va(uintptr_t addr, uint64_t* offset)
{
    for (IoRange& r : g_ranges) {
        uintptr_t va = r.va.load(std::memory_order_acquire);
        if (va && addr >= va && addr - va < r.mapped_length) {
            *offset = r.mapped_offset + (addr - va);
            return &r;
        }
    }
    return nullptr;
}

}  // namespace

int vkl_io_register(uint64_t bus_address, uint64_t length, const vkl_io_ops* ops, void* ctx)
{
    std::lock_guard<std::mutex> g(g_ranges_lock);
    IoRange* free_slot = nullptr;
    for (IoRange& r : g_ranges) {
        // Ranges are half-open, so one that starts exactly where another ends is accepted. The
        // scan goes on after a free slot is found, because a later entry may still overlap.
        if (r.used && bus_address < r.bus_address + r.length && r.bus_address < bus_address + length) return -EBUSY;
        if (!r.used && !free_slot) free_slot = &r;
    }
    if (!free_slot) return -ENOSPC;
    free_slot->bus_address = bus_address;
    free_slot->length = length;
    free_slot->ops = ops;
    free_slot->ctx = ctx;
    free_slot->mapped_length = 0;
    free_slot->used = true;
    return 0;
}

void vkl_io_unregister(uint64_t bus_address)
{
    std::lock_guard<std::mutex> g(g_ranges_lock);
    for (IoRange& r : g_ranges) {
        if (r.used && r.bus_address == bus_address) {
            uintptr_t va = r.va.exchange(0);
            if (va) munmap(reinterpret_cast<void*>(va), r.mapped_length);
            r.used = false;
        }
    }
}

uintptr_t kvkl_map_io_space(uint64_t bus_address, uint32_t length)
{
    std::lock_guard<std::mutex> g(g_ranges_lock);
    for (IoRange& r : g_ranges) {
        // Compares by subtraction, so the end of the request is never computed and cannot wrap. In
        // a BAR of 0x1000 bytes, 0x900 bytes from offset 0x800 are refused because only 0x800
        // remain.
        if (!r.used || bus_address < r.bus_address || bus_address - r.bus_address > r.length ||
            length > r.length - (bus_address - r.bus_address) || length == 0)
            continue;
        if (r.va.load()) return 0;  // one mapping per BAR
        // Reserve inaccessible address space: the addresses are the driver's,
        // and a stray dereference faults instead of touching other memory.
        void* va = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (va == MAP_FAILED) return 0;
        r.mapped_length = length;
        r.mapped_offset = bus_address - r.bus_address;
        r.va.store(reinterpret_cast<uintptr_t>(va), std::memory_order_release);
        return reinterpret_cast<uintptr_t>(va);
    }
    return 0;
}

void kvkl_unmap_io_space(uintptr_t va, uint32_t length)
{
    std::lock_guard<std::mutex> g(g_ranges_lock);
    for (IoRange& r : g_ranges) {
        // Matches only the start address that mapping returned; the range stays registered and can
        // be mapped again.
        if (r.used && r.va.load() == va) {
            r.va.store(0);
            munmap(reinterpret_cast<void*>(va), length ? length : r.mapped_length);
            r.mapped_length = 0;
        }
    }
}

uint32_t kvkl_readl(uintptr_t addr)
{
    uint64_t off;
    IoRange* r = find_va(addr, &off);
    // `off` is set only on a match, so the null test must come first.
    if (!r || (off & 3)) {
        std::fprintf(stderr, "talvex: register read outside every mapped BAR at %#zx\n", static_cast<size_t>(addr));
        return 0xFFFFFFFFu;
    }
    return r->ops->read32(r->ctx, off);
}

void kvkl_writel(uint32_t value, uintptr_t addr)
{
    uint64_t off;
    IoRange* r = find_va(addr, &off);
    if (!r || (off & 3)) {
        std::fprintf(stderr, "talvex: register write outside every mapped BAR at %#zx\n", static_cast<size_t>(addr));
        return;
    }
    r->ops->write32(r->ctx, off, value);
}
