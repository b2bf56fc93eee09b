#include "os/kernel/dma.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "os/kernel/pool.h"

namespace talvex::kern {

namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint64_t BUS_BASE = 0x100000000ull;  // first bus address handed out
// Every mapping gets bus windows of its own, numbered from an ever-growing
// counter (a window is never handed out twice): the window of a bus address
// is in its high bits, so the device finds its mapping without a map-wide
// lock. A window holds the buffer's page offset, the buffer and a guard page;
// a larger buffer takes consecutive windows.
constexpr unsigned WINDOW_SHIFT = 20;
constexpr uint64_t WINDOW_MAX = (~0ull - BUS_BASE) >> WINDOW_SHIFT;
constexpr size_t SHARDS = 64;
// The reverse lookup is sharded by regions of virtual addresses; a mapping
// is listed in the shard of every region it covers.
constexpr unsigned REGION_SHIFT = 16;

struct Entry {
    uintptr_t va;
    size_t len;
    uint64_t bus;  // bus address of va
    uint64_t window;  // first window
    uint64_t windows;
    std::atomic<uint32_t> users{0};  // transfers running on it
};

struct alignas(64) BusShard {
    std::mutex mu;
    std::unordered_map<uint64_t, Entry*> by_window;
};

struct alignas(64) VaShard {
    std::mutex mu;
    std::multimap<uintptr_t, Entry*> by_va;
};

struct MapState {
    BusShard bus[SHARDS];
    VaShard va[SHARDS];
    std::atomic<uint64_t> next_window{0};
    std::atomic<size_t> count{0};
    std::atomic<uint64_t> faults{0};
    std::atomic<uint64_t> last_fault{0};
};

MapState& ms()
{
    static MapState* s = new MapState;  // outlives threads that may still unmap at exit
    return *s;
}

BusShard& bus_shard(MapState& s, uint64_t window) { return s.bus[window % SHARDS]; }

// Calls f(shard) once for every reverse-lookup shard that `e` is listed in.
template <typename F>
void each_va_shard(MapState& s, const Entry* e, F f)
{
    const uint64_t first = e->va >> REGION_SHIFT, last = (e->va + e->len - 1) >> REGION_SHIFT;
    const uint64_t n = last - first + 1 < SHARDS ? last - first + 1 : SHARDS;
    for (uint64_t i = 0; i < n; i++) f(s.va[(first + i) % SHARDS]);
}

// The mapping holding [bus, bus + len) with a transfer counted on it, or null.
Entry* enter(MapState& s, uint64_t bus, size_t len)
{
    if (bus < BUS_BASE || len == 0) return nullptr;
    const uint64_t window = (bus - BUS_BASE) >> WINDOW_SHIFT;
    BusShard& sh = bus_shard(s, window);
    std::lock_guard<std::mutex> g(sh.mu);
    auto it = sh.by_window.find(window);
    if (it == sh.by_window.end()) return nullptr;
    Entry* e = it->second;
    if (bus < e->bus || bus - e->bus >= e->len || len > e->len - (bus - e->bus)) return nullptr;
    e->users.fetch_add(1, std::memory_order_relaxed);
    return e;
}

// A bus master's transfer: host memory is read and written while the CPUs
// use it, one aligned word at a time as the bus delivers it (a word is never
// torn), and the words of one transfer become visible in order, so that a
// completion record written after the data it reports is never seen before
// that data. The device-side buffer is the caller's own. The words are
// 8 bytes where the host address allows (half the accesses of 4-byte words
// for every data transfer); an aligned 4-byte word before the first of them
// or after the last still goes whole, as the bus moves it: a completion
// record's header is one such word, and the drain taking half of it written
// over the ring's empty mark would take the record as some other and drop
// it. Single bytes only where no aligned word is left.
template <typename Word, typename Move>
size_t words(uintptr_t host, size_t i, size_t end, Move move)
{
    for (; i + sizeof(Word) <= end; i += sizeof(Word))
        move(i, std::atomic_ref<Word>(*reinterpret_cast<Word*>(host + i)));
    return i;
}

// Runs `byte` and `word` (given an atomic_ref of 4 or 8 bytes) over
// [0, len) in address order, on the accesses the bus would make whole.
template <typename Byte, typename Word>
void each_access(uintptr_t host, size_t len, Byte byte, Word word)
{
    size_t i = 0;
    for (; i < len && (host + i) % 4; i++) byte(i);
    if (i + 4 <= len && (host + i) % 8) i = words<uint32_t>(host, i, i + 4, word);
    i = words<uint64_t>(host, i, len, word);
    i = words<uint32_t>(host, i, len, word);
    for (; i < len; i++) byte(i);
}

void copy_from_host(void* dst, uintptr_t host, size_t len)
{
    auto* d = static_cast<uint8_t*>(dst);
    auto load = [&](size_t i, auto w) {
        auto v = w.load(std::memory_order_acquire);
        std::memcpy(d + i, &v, sizeof v);
    };
    each_access(
        host, len,
        [&](size_t i) {
            d[i] = std::atomic_ref<uint8_t>(*reinterpret_cast<uint8_t*>(host + i)).load(std::memory_order_acquire);
        },
        load);
}

void copy_to_host(uintptr_t host, const void* src, size_t len)
{
    const auto* s = static_cast<const uint8_t*>(src);
    auto store = [&](size_t i, auto w) {
        decltype(w.load()) v;
        std::memcpy(&v, s + i, sizeof v);
        w.store(v, std::memory_order_release);
    };
    each_access(
        host, len,
        [&](size_t i) {
            std::atomic_ref<uint8_t>(*reinterpret_cast<uint8_t*>(host + i)).store(s[i], std::memory_order_release);
        },
        store);
}

}  // namespace

uint64_t DmaMap::map(void* va, size_t len)
{
    if (!va || len == 0) return 0;
    const uintptr_t v = reinterpret_cast<uintptr_t>(va);
    if (len > (1ull << 48) || v + len < v) return 0;
    MapState& s = ms();
    const uint64_t offset = v & (PAGE - 1);
    // One unmapped guard page after each buffer: an overrun faults.
    const uint64_t windows = (offset + len + PAGE + (1ull << WINDOW_SHIFT) - 1) >> WINDOW_SHIFT;
    const uint64_t window = s.next_window.fetch_add(windows, std::memory_order_relaxed);
    if (window > WINDOW_MAX - windows) return 0;
    auto* e = new (std::nothrow) Entry;
    if (!e) return 0;
    e->va = v;
    e->len = len;
    e->bus = BUS_BASE + (window << WINDOW_SHIFT) + offset;
    e->window = window;
    e->windows = windows;
    for (uint64_t w = window; w < window + windows; w++) {
        BusShard& sh = bus_shard(s, w);
        std::lock_guard<std::mutex> g(sh.mu);
        sh.by_window.emplace(w, e);
    }
    each_va_shard(s, e, [&](VaShard& sh) {
        std::lock_guard<std::mutex> g(sh.mu);
        sh.by_va.emplace(v, e);
    });
    s.count.fetch_add(1, std::memory_order_relaxed);
    return e->bus;
}

bool DmaMap::unmap(uint64_t bus)
{
    if (bus < BUS_BASE) return false;
    MapState& s = ms();
    const uint64_t window = (bus - BUS_BASE) >> WINDOW_SHIFT;
    Entry* e = nullptr;
    {
        // Taking the first window out makes this call the one that removes it.
        BusShard& sh = bus_shard(s, window);
        std::lock_guard<std::mutex> g(sh.mu);
        auto it = sh.by_window.find(window);
        if (it == sh.by_window.end() || it->second->bus != bus) return false;
        e = it->second;
        sh.by_window.erase(it);
    }
    for (uint64_t w = window + 1; w < window + e->windows; w++) {
        BusShard& sh = bus_shard(s, w);
        std::lock_guard<std::mutex> g(sh.mu);
        sh.by_window.erase(w);
    }
    each_va_shard(s, e, [&](VaShard& sh) {
        std::lock_guard<std::mutex> g(sh.mu);
        auto [lo, hi] = sh.by_va.equal_range(e->va);
        for (auto it = lo; it != hi; ++it) {
            if (it->second == e) {
                sh.by_va.erase(it);
                break;
            }
        }
    });
    // The device finds it no more; transfers already on it finish first.
    while (e->users.load(std::memory_order_acquire)) std::this_thread::yield();
    delete e;
    s.count.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

uint64_t DmaMap::va_to_bus(const void* va, size_t* contiguous) const
{
    if (contiguous) *contiguous = 0;
    if (!va) return 0;
    MapState& s = ms();
    const uintptr_t v = reinterpret_cast<uintptr_t>(va);
    VaShard& sh = s.va[(v >> REGION_SHIFT) % SHARDS];
    std::lock_guard<std::mutex> g(sh.mu);
    auto it = sh.by_va.upper_bound(v);
    // Mappings may nest (an MDL over a pool block): look back a few entries.
    for (int i = 0; i < 8 && it != sh.by_va.begin(); ++i) {
        --it;
        const Entry* e = it->second;
        if (v - e->va < e->len) {
            if (contiguous) *contiguous = e->len - (v - e->va);
            return e->bus + (v - e->va);
        }
    }
    return 0;
}

namespace {

// Runs `copy` on the host address of [bus_addr, bus_addr + len) while the
// mapping is held; a transfer outside every mapped range is a fault, counted.
template <typename Copy>
bool transfer(uint64_t bus_addr, size_t len, Copy copy)
{
    MapState& s = ms();
    Entry* e = enter(s, bus_addr, len);
    if (!e) {
        s.faults.fetch_add(1);
        s.last_fault.store(bus_addr);
        return false;
    }
    copy(e->va + (bus_addr - e->bus));
    e->users.fetch_sub(1, std::memory_order_release);
    return true;
}

}  // namespace

bool DmaMap::dma_read(uint64_t bus_addr, void* dst, size_t len)
{
    return transfer(bus_addr, len, [&](uintptr_t host) { copy_from_host(dst, host, len); });
}

bool DmaMap::dma_write(uint64_t bus_addr, const void* src, size_t len)
{
    return transfer(bus_addr, len, [&](uintptr_t host) { copy_to_host(host, src, len); });
}

// A block copy: the completion the host acquires before it looks at the
// bytes is a release store made after this, which orders them before it.
bool DmaMap::dma_write_payload(uint64_t bus_addr, const void* src, size_t len)
{
    return transfer(bus_addr, len, [&](uintptr_t host) { std::memcpy(reinterpret_cast<void*>(host), src, len); });
}

// A block copy: the host made the bytes before the doorbell that handed them
// over, whose acquire orders them before this.
bool DmaMap::dma_read_payload(uint64_t bus_addr, void* dst, size_t len)
{
    return transfer(bus_addr, len, [&](uintptr_t host) { std::memcpy(dst, reinterpret_cast<const void*>(host), len); });
}

uint64_t DmaMap::fault_count() const { return ms().faults.load(); }
uint64_t DmaMap::last_fault() const { return ms().last_fault.load(); }

DmaMap& dma_map()
{
    static DmaMap* m = new DmaMap;
    return *m;
}

void* contig_alloc(size_t len, uint32_t tag, uint64_t* bus)
{
    if (bus) *bus = 0;
    void* p = pool_alloc(len, tag, POOL_ALIGN_PAGE | POOL_ZERO);
    if (!p) return nullptr;
    if (bus) *bus = pool_bus_address(p);
    return p;
}

void contig_free(void* va) { pool_free(va); }

}  // namespace talvex::kern
