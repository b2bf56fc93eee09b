#include "os/kernel/pool.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <sys/mman.h>
#include <thread>

#include "os/kernel/dma.h"

namespace talvex::kern {

namespace {

constexpr uint64_t MAGIC = 0x4c4f4f504c565854ull;  // live block
constexpr uint64_t DEAD = 0x444145444c565854ull;  // freed block
constexpr size_t PAGE = 4096;
// Zeroed blocks from this size on are mapped from the system: its pages are
// zero already and only touched when used, and no allocator (nor a
// sanitizer's, which would poison and clear their shadow twice) walks them.
constexpr size_t MAP_FROM = 1u << 20;
// In the header's offset: the block is a mapping of its own.
constexpr uint32_t MAPPED = 1u << 31;

// Header just before the caller's bytes.
struct alignas(16) Header {
    uint64_t magic;
    uint32_t tag;
    uint32_t offset;  // from the raw allocation to the caller's bytes
    uint64_t size;
    uint64_t bus;
};
static_assert(sizeof(Header) == 32);

// Per-tag counters, updated without a lock: a fixed open-addressed table
// (tags are a few dozen constants) whose slots are claimed once and kept.
constexpr size_t TAG_SLOTS = 4096;

struct TagSlot {
    std::atomic<uint32_t> state{0};  // 0 free, 1 being claimed, 2 in use
    uint32_t tag = 0;
    std::atomic<uint64_t> allocs{0}, frees{0}, failures{0}, blocks_out{0}, bytes_out{0};
};

struct PoolState {
    TagSlot slots[TAG_SLOTS];
    std::mutex hook_mu;
    std::atomic<bool> hook_set{false};  // allocations skip the hook's lock while none is set
    std::function<bool(uint32_t, size_t)> fail_hook;
};

// Blocks below MAP_FROM come from the C heap, whose own rule maps each block
// of 128 KiB or more afresh (its pages faulted in one by one on first use,
// every thread's TLB flushed when it is unmapped) until a mapped block is
// freed, which moves the rule's bound up to that block's size. What a
// page-sized buffer (a card page is a few hundred KiB) cost thus hung on what
// else the process had happened to free: the bound is set once, to ours, with
// the heap's top given back only when much of it is free.
void fix_heap_bounds()
{
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
    (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(MAP_FROM));
    (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(8 * MAP_FROM));
#endif
}

PoolState& ps()
{
    static PoolState* s = [] {
        fix_heap_bounds();
        return new PoolState;
    }();
    return *s;
}

// The counters of `tag`, claimed on first use; null only when `create` is
// false and the tag was never counted.
TagSlot* tag_slot(uint32_t tag, bool create)
{
    PoolState& s = ps();
    size_t i = (tag * 0x9E3779B1u) % TAG_SLOTS;
    for (size_t n = 0; n < TAG_SLOTS; n++, i = (i + 1) % TAG_SLOTS) {
        TagSlot& t = s.slots[i];
        uint32_t st = t.state.load(std::memory_order_acquire);
        if (st == 0) {
            if (!create) return nullptr;
            if (t.state.compare_exchange_strong(st, 1, std::memory_order_acquire)) {
                t.tag = tag;
                t.state.store(2, std::memory_order_release);
                return &t;
            }
        }
        while (st == 1) {
            std::this_thread::yield();
            st = t.state.load(std::memory_order_acquire);
        }
        if (t.tag == tag) return &t;
    }
    std::fprintf(stderr, "kernel pool: more than %zu tags\n", TAG_SLOTS);
    std::abort();
}

PoolTagStats snapshot(const TagSlot& t)
{
    PoolTagStats r;
    r.tag = t.tag;
    r.allocs = t.allocs.load(std::memory_order_relaxed);
    r.frees = t.frees.load(std::memory_order_relaxed);
    r.failures = t.failures.load(std::memory_order_relaxed);
    r.blocks_out = t.blocks_out.load(std::memory_order_relaxed);
    r.bytes_out = t.bytes_out.load(std::memory_order_relaxed);
    return r;
}

Header* header_of(const void* p) { return reinterpret_cast<Header*>(reinterpret_cast<uintptr_t>(p) - sizeof(Header)); }

[[noreturn]] void bad_block(const void* p, const char* why)
{
    std::fprintf(stderr, "kernel pool: %s at %p\n", why, p);
    std::abort();
}

Header* live_header(const void* p)
{
    if (!p) bad_block(p, "null block");
    Header* h = header_of(p);
    if (h->magic != MAGIC) bad_block(p, h->magic == DEAD ? "block freed twice" : "not a pool block");
    return h;
}

}  // namespace

void* pool_alloc(size_t size, uint32_t tag, uint32_t flags)
{
    PoolState& s = ps();
    if (s.hook_set.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(s.hook_mu);
        if (s.fail_hook && s.fail_hook(tag, size)) {
            tag_slot(tag, true)->failures.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
    }
    if (size == 0) size = 1;
    const bool page_aligned = size >= PAGE || (flags & POOL_ALIGN_PAGE);
    const size_t lead = page_aligned ? PAGE : sizeof(Header);
    if (size > SIZE_MAX - 2 * PAGE) return nullptr;
    void* raw = nullptr;
    char* user = nullptr;
    bool mapped = false;
    if ((flags & POOL_ZERO) && size >= MAP_FROM) {
        // A 128 MiB page chunk costs nothing until its pages are used.
        const size_t len = (PAGE + size + PAGE - 1) & ~(PAGE - 1);
        void* m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return nullptr;
        if (flags & POOL_DENSE) {
            // Advice only: a system without it faults the pages in on use.
            (void)madvise(m, len, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
            (void)madvise(m, len, MADV_POPULATE_WRITE);
#endif
        } else {
            // Used a page here and there (the page chunks hand out single
            // pages, most of a bitmap's stay zero): where the system backs
            // all memory with huge pages, the first touch of one page would
            // clear and hold 2 MiB.
            (void)madvise(m, len, MADV_NOHUGEPAGE);
        }
        raw = m;
        user = static_cast<char*>(raw) + PAGE;
        mapped = true;
    } else if (flags & POOL_ZERO) {
        // One page more than the lead leaves room to align.
        raw = std::calloc(1, lead + size + (page_aligned ? PAGE : 0));
        if (raw)
            user = page_aligned
                       ? reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + sizeof(Header) + PAGE - 1) &
                                                 ~static_cast<uintptr_t>(PAGE - 1))
                       : static_cast<char*>(raw) + lead;
    } else if (page_aligned) {
        if (posix_memalign(&raw, PAGE, lead + size) != 0) raw = nullptr;
        if (raw) user = static_cast<char*>(raw) + lead;
    } else {
        raw = std::malloc(lead + size);
        if (raw) user = static_cast<char*>(raw) + lead;
    }
    if (!raw) return nullptr;
    Header* h = header_of(user);
    h->magic = MAGIC;
    h->tag = tag;
    h->offset = static_cast<uint32_t>(user - static_cast<char*>(raw)) | (mapped ? MAPPED : 0);
    h->size = size;
    h->bus = dma_map().map(user, size);
    TagSlot* t = tag_slot(tag, true);
    t->allocs.fetch_add(1, std::memory_order_relaxed);
    t->blocks_out.fetch_add(1, std::memory_order_relaxed);
    t->bytes_out.fetch_add(size, std::memory_order_relaxed);
    return user;
}

void pool_free(void* p)
{
    if (!p) return;
    Header* h = live_header(p);
    dma_map().unmap(h->bus);
    {
        TagSlot* t = tag_slot(h->tag, true);
        t->frees.fetch_add(1, std::memory_order_relaxed);
        t->blocks_out.fetch_sub(1, std::memory_order_relaxed);
        t->bytes_out.fetch_sub(h->size, std::memory_order_relaxed);
    }
    h->magic = DEAD;
    if (h->offset & MAPPED) {
        char* raw = static_cast<char*>(p) - (h->offset & ~MAPPED);
        munmap(raw, (PAGE + h->size + PAGE - 1) & ~(PAGE - 1));
        return;
    }
    std::free(static_cast<char*>(p) - h->offset);
}

void pool_free_tag(void* p, uint32_t tag)
{
    if (!p) return;
    Header* h = live_header(p);
    if (h->tag != tag) {
        std::fprintf(stderr, "kernel pool: block %p has tag %s, freed as %s\n", p, pool_tag_text(h->tag).c_str(),
                     pool_tag_text(tag).c_str());
        std::abort();
    }
    pool_free(p);
}

uint32_t pool_block_tag(const void* p) { return live_header(p)->tag; }
size_t pool_block_size(const void* p) { return live_header(p)->size; }

uint64_t pool_bus_address(const void* p)
{
    if (!p) return 0;
    Header* h = header_of(p);
    return h->magic == MAGIC ? h->bus : 0;
}

PoolTagStats pool_tag_stats(uint32_t tag)
{
    if (const TagSlot* t = tag_slot(tag, false)) return snapshot(*t);
    PoolTagStats z;
    z.tag = tag;
    return z;
}

std::vector<PoolTagStats> pool_all_stats()
{
    PoolState& s = ps();
    std::vector<PoolTagStats> v;
    for (const TagSlot& t : s.slots)
        if (t.state.load(std::memory_order_acquire) == 2) v.push_back(snapshot(t));
    std::sort(v.begin(), v.end(), [](const PoolTagStats& a, const PoolTagStats& b) { return a.tag < b.tag; });
    return v;
}

uint64_t pool_blocks_out()
{
    uint64_t n = 0;
    for (const PoolTagStats& t : pool_all_stats()) n += t.blocks_out;
    return n;
}

std::string pool_tag_text(uint32_t tag)
{
    std::string s;
    for (int i = 0; i < 4; i++) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        s += (c >= 32 && c < 127) ? c : '?';
    }
    return s;
}

std::string pool_leak_report()
{
    std::string r;
    for (const PoolTagStats& t : pool_all_stats()) {
        if (!t.blocks_out) continue;
        char line[96];
        std::snprintf(line, sizeof line, "%s: %llu blocks (%llu bytes)\n", pool_tag_text(t.tag).c_str(),
                      static_cast<unsigned long long>(t.blocks_out), static_cast<unsigned long long>(t.bytes_out));
        r += line;
    }
    return r;
}

void pool_set_fail_hook(std::function<bool(uint32_t, size_t)> hook)
{
    PoolState& s = ps();
    std::lock_guard<std::mutex> g(s.hook_mu);
    s.fail_hook = std::move(hook);
    s.hook_set.store(static_cast<bool>(s.fail_hook), std::memory_order_release);
}

}  // namespace talvex::kern
