// Memory descriptor lists: another owner's buffer, locked and mapped for DMA
// while the MDL exists.
#pragma once
#include <cstdint>

namespace talvex::kern {

struct Mdl {
    void* start_va;
    uint32_t byte_offset;  // of start_va within its page
    uint32_t byte_count;
    uint32_t page_count;
    uint64_t* pfn;  // bus page frames
    uint64_t dma_handle;  // bus address of our own mapping (0: none needed)
};

// Describes [va, va + len): reuses the existing mapping when the buffer is
// already DMA-visible, else maps it. Null on failure.
Mdl* mdl_create(void* va, uint32_t len);
void mdl_free(Mdl* mdl);

}  // namespace talvex::kern
