#include "os/kernel/pool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sys/mman.h>

#include "os/kernel/dma.h"

namespace talvex::kern {

namespace {

constexpr uint64_t MAGIC = 0x4c4f4f504c565854ull; // live block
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
    uint32_t offset; // from the raw allocation to the caller's bytes
    uint64_t size;
    uint64_t bus;
};
static_assert(sizeof(Header) == 32);

struct PoolState {
    std::mutex mu;
    std::map<uint32_t, PoolTagStats> tags;
    std::function<bool(uint32_t, size_t)> fail_hook;
};

PoolState& ps() {
    static PoolState* s = new PoolState;
    return *s;
}

Header* header_of(const void* p) {
    return reinterpret_cast<Header*>(reinterpret_cast<uintptr_t>(p) - sizeof(Header));
}

[[noreturn]] void bad_block(const void* p, const char* why) {
    std::fprintf(stderr, "kernel pool: %s at %p\n", why, p);
    std::abort();
}

Header* live_header(const void* p) {
    if (!p) bad_block(p, "null block");
    Header* h = header_of(p);
    if (h->magic != MAGIC) bad_block(p, h->magic == DEAD ? "block freed twice" : "not a pool block");
    return h;
}

} // namespace

void* pool_alloc(size_t size, uint32_t tag, uint32_t flags) {
    PoolState& s = ps();
    {
        std::lock_guard<std::mutex> g(s.mu);
        if (s.fail_hook && s.fail_hook(tag, size)) {
            PoolTagStats& t = s.tags[tag];
            t.tag = tag;
            t.failures++;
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
        raw = m;
        user = static_cast<char*>(raw) + PAGE;
        mapped = true;
    } else if (flags & POOL_ZERO) {
        // One page more than the lead leaves room to align.
        raw = std::calloc(1, lead + size + (page_aligned ? PAGE : 0));
        if (raw)
            user = page_aligned ? reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + sizeof(Header) + PAGE - 1) &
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
    std::lock_guard<std::mutex> g(s.mu);
    PoolTagStats& t = s.tags[tag];
    t.tag = tag;
    t.allocs++;
    t.blocks_out++;
    t.bytes_out += size;
    return user;
}

void pool_free(void* p) {
    if (!p) return;
    Header* h = live_header(p);
    dma_map().unmap(h->bus);
    {
        PoolState& s = ps();
        std::lock_guard<std::mutex> g(s.mu);
        PoolTagStats& t = s.tags[h->tag];
        t.frees++;
        t.blocks_out--;
        t.bytes_out -= h->size;
    }
    h->magic = DEAD;
    if (h->offset & MAPPED) {
        char* raw = static_cast<char*>(p) - (h->offset & ~MAPPED);
        munmap(raw, (PAGE + h->size + PAGE - 1) & ~(PAGE - 1));
        return;
    }
    std::free(static_cast<char*>(p) - h->offset);
}

void pool_free_tag(void* p, uint32_t tag) {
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

uint64_t pool_bus_address(const void* p) {
    if (!p) return 0;
    Header* h = header_of(p);
    return h->magic == MAGIC ? h->bus : 0;
}

PoolTagStats pool_tag_stats(uint32_t tag) {
    PoolState& s = ps();
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.tags.find(tag);
    if (it == s.tags.end()) {
        PoolTagStats z;
        z.tag = tag;
        return z;
    }
    return it->second;
}

std::vector<PoolTagStats> pool_all_stats() {
    PoolState& s = ps();
    std::lock_guard<std::mutex> g(s.mu);
    std::vector<PoolTagStats> v;
    for (auto& [k, t] : s.tags) v.push_back(t);
    return v;
}

uint64_t pool_blocks_out() {
    uint64_t n = 0;
    for (const PoolTagStats& t : pool_all_stats()) n += t.blocks_out;
    return n;
}

std::string pool_tag_text(uint32_t tag) {
    std::string s;
    for (int i = 0; i < 4; i++) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        s += (c >= 32 && c < 127) ? c : '?';
    }
    return s;
}

std::string pool_leak_report() {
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

void pool_set_fail_hook(std::function<bool(uint32_t, size_t)> hook) {
    PoolState& s = ps();
    std::lock_guard<std::mutex> g(s.mu);
    s.fail_hook = std::move(hook);
}

} // namespace talvex::kern
