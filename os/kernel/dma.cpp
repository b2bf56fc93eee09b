#include "os/kernel/dma.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "os/kernel/pool.h"

namespace talvex::kern {

namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint64_t BUS_BASE = 0x100000000ull; // first bus address handed out

struct Range {
    uintptr_t va;
    size_t len;
};

struct MapState {
    mutable std::shared_mutex mu;
    std::map<uint64_t, Range> by_bus;       // bus start -> range
    std::multimap<uintptr_t, uint64_t> by_va; // va start -> bus start
    uint64_t next_bus = BUS_BASE;
    std::atomic<uint64_t> faults{0};
    std::atomic<uint64_t> last_fault{0};
};

MapState& ms() {
    static MapState* s = new MapState; // outlives threads that may still unmap at exit
    return *s;
}

// The mapped range holding [bus, bus + len), or null. Caller holds the lock.
const Range* find_bus(MapState& s, uint64_t bus, size_t len, uint64_t* start) {
    if (bus == 0 || len == 0) return nullptr;
    auto it = s.by_bus.upper_bound(bus);
    if (it == s.by_bus.begin()) return nullptr;
    --it;
    const uint64_t off = bus - it->first;
    if (off >= it->second.len || len > it->second.len - off) return nullptr;
    *start = it->first;
    return &it->second;
}

// A bus master's transfer: host memory is read and written while the CPUs
// use it, one aligned word at a time as the bus delivers it (a word is never
// torn), and the words of one transfer become visible in order, so that a
// completion record written after the data it reports is never seen before
// that data. The device-side buffer is the caller's own. The words are
// 8 bytes (half the accesses of 4-byte words for every data transfer),
// with single bytes up to the first aligned word and after the last.
void copy_from_host(void* dst, uintptr_t host, size_t len) {
    auto* d = static_cast<uint8_t*>(dst);
    size_t i = 0;
    for (; i < len && (host + i) % 8; i++)
        d[i] = std::atomic_ref<uint8_t>(*reinterpret_cast<uint8_t*>(host + i)).load(std::memory_order_acquire);
    for (; i + 8 <= len; i += 8) {
        uint64_t w = std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(host + i)).load(std::memory_order_acquire);
        std::memcpy(d + i, &w, 8);
    }
    for (; i < len; i++)
        d[i] = std::atomic_ref<uint8_t>(*reinterpret_cast<uint8_t*>(host + i)).load(std::memory_order_acquire);
}

void copy_to_host(uintptr_t host, const void* src, size_t len) {
    const auto* s = static_cast<const uint8_t*>(src);
    size_t i = 0;
    for (; i < len && (host + i) % 8; i++)
        std::atomic_ref<uint8_t>(*reinterpret_cast<uint8_t*>(host + i)).store(s[i], std::memory_order_release);
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        std::memcpy(&w, s + i, 8);
        std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(host + i)).store(w, std::memory_order_release);
    }
    for (; i < len; i++)
        std::atomic_ref<uint8_t>(*reinterpret_cast<uint8_t*>(host + i)).store(s[i], std::memory_order_release);
}

} // namespace

uint64_t DmaMap::map(void* va, size_t len) {
    if (!va || len == 0) return 0;
    MapState& s = ms();
    std::unique_lock<std::shared_mutex> g(s.mu);
    const uintptr_t v = reinterpret_cast<uintptr_t>(va);
    const uint64_t base = (s.next_bus + PAGE - 1) & ~(PAGE - 1);
    const uint64_t bus = base + (v & (PAGE - 1));
    // One unmapped guard page after each buffer: an overrun faults.
    s.next_bus = ((bus + len + PAGE - 1) & ~(PAGE - 1)) + PAGE;
    s.by_bus.emplace(bus, Range{v, len});
    s.by_va.emplace(v, bus);
    return bus;
}

bool DmaMap::unmap(uint64_t bus) {
    MapState& s = ms();
    std::unique_lock<std::shared_mutex> g(s.mu);
    auto it = s.by_bus.find(bus);
    if (it == s.by_bus.end()) return false;
    auto [lo, hi] = s.by_va.equal_range(it->second.va);
    for (auto v = lo; v != hi; ++v) {
        if (v->second == bus) {
            s.by_va.erase(v);
            break;
        }
    }
    s.by_bus.erase(it);
    return true;
}

uint64_t DmaMap::va_to_bus(const void* va) const {
    if (!va) return 0;
    MapState& s = ms();
    std::shared_lock<std::shared_mutex> g(s.mu);
    const uintptr_t v = reinterpret_cast<uintptr_t>(va);
    auto it = s.by_va.upper_bound(v);
    // Mappings may nest (an MDL over a pool block): look back a few entries.
    for (int i = 0; i < 8 && it != s.by_va.begin(); ++i) {
        --it;
        const Range& r = s.by_bus.at(it->second);
        if (v - r.va < r.len) return it->second + (v - r.va);
    }
    return 0;
}

namespace {

// Runs `copy` on the host address of [bus_addr, bus_addr + len) while the
// mapping is held; a transfer outside every mapped range is a fault, counted.
template <typename Copy>
bool transfer(uint64_t bus_addr, size_t len, Copy copy) {
    MapState& s = ms();
    std::shared_lock<std::shared_mutex> g(s.mu);
    uint64_t start = 0;
    const Range* r = find_bus(s, bus_addr, len, &start);
    if (!r) {
        s.faults.fetch_add(1);
        s.last_fault.store(bus_addr);
        return false;
    }
    copy(r->va + (bus_addr - start));
    return true;
}

} // namespace

bool DmaMap::dma_read(uint64_t bus_addr, void* dst, size_t len) {
    return transfer(bus_addr, len, [&](uintptr_t host) { copy_from_host(dst, host, len); });
}

bool DmaMap::dma_write(uint64_t bus_addr, const void* src, size_t len) {
    return transfer(bus_addr, len, [&](uintptr_t host) { copy_to_host(host, src, len); });
}

size_t DmaMap::mapping_count() const {
    std::shared_lock<std::shared_mutex> g(ms().mu);
    return ms().by_bus.size();
}

uint64_t DmaMap::fault_count() const { return ms().faults.load(); }
uint64_t DmaMap::last_fault() const { return ms().last_fault.load(); }

DmaMap& dma_map() {
    static DmaMap* m = new DmaMap;
    return *m;
}

void* contig_alloc(size_t len, uint32_t tag, uint64_t* bus) {
    if (bus) *bus = 0;
    void* p = pool_alloc(len, tag, POOL_ALIGN_PAGE | POOL_ZERO);
    if (!p) return nullptr;
    if (bus) *bus = pool_bus_address(p);
    return p;
}

void contig_free(void* va) { pool_free(va); }

} // namespace talvex::kern
