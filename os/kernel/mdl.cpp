/*
 * Describes a buffer as consecutive bus page frames, using the bus addresses it already has or
 * mapping it for the descriptor's lifetime. mdl_free undoes that mapping only if one was made,
 * then releases the descriptor. The buffer itself stays the caller's.
 */
#include "os/kernel/mdl.h"

#include <new>

#include "os/kernel/dma.h"

namespace talvex::kern {

Mdl* mdl_create(void* va, uint32_t len)
{
    if (!va || len == 0) return nullptr;
    const uintptr_t v = reinterpret_cast<uintptr_t>(va);
    if (v + len < v) return nullptr;
    const uint32_t offset = static_cast<uint32_t>(v & 4095u);
    // Rounded up from the page start: offset 4090 with 10 bytes gives 8195 / 4096 = 2 pages.
    const uint32_t pages = static_cast<uint32_t>((offset + static_cast<uint64_t>(len) + 4095u) / 4096u);
    // The descriptor and its page frames in one block: one allocation per I/O.
    void* raw = ::operator new(sizeof(Mdl) + sizeof(uint64_t) * pages, std::nothrow);
    if (!raw) return nullptr;
    auto* m = new (raw) Mdl{};
    m->start_va = va;
    m->byte_offset = offset;
    m->byte_count = len;
    m->page_count = pages;
    m->pfn = reinterpret_cast<uint64_t*>(m + 1);
    // Already DMA-visible as a whole (a pool block): use its bus addresses.
    const char* p = static_cast<const char*>(va);
    uint64_t first = dma_map().va_to_bus(p);
    uint64_t last = first ? dma_map().va_to_bus(p + len - 1) : 0;
    // Both ends must be visible and exactly len - 1 apart, or the frames below would not be
    // consecutive.
    if (!first || !last || last - first != len - 1) {
        first = dma_map().map(va, len);
        if (!first) {
            ::operator delete(raw);
            return nullptr;
        }
        m->dma_handle = first;
    }
    for (uint32_t i = 0; i < m->page_count; i++) m->pfn[i] = (first >> 12) + i;
    return m;
}

void mdl_free(Mdl* mdl)
{
    if (!mdl) return;
    if (mdl->dma_handle) dma_map().unmap(mdl->dma_handle);
    mdl->~Mdl();
    ::operator delete(static_cast<void*>(mdl));
}

}  // namespace talvex::kern
