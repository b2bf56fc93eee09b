// Tagged pool: every block carries a four-character tag, and the pool keeps
// per-tag accounting so that tests can assert that everything was freed.
// Pool blocks are DMA-visible (registered in the DMA map while allocated),
// as non-paged memory has a physical address on Windows.
// Blocks of a page or more are page-aligned.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace talvex::kern {

enum : uint32_t {
    POOL_ALIGN_DEFAULT = 0,
    POOL_ALIGN_PAGE = 1,  // page-aligned whatever the size
    POOL_ZERO = 2,  // zero-filled; large blocks come zeroed from the system, untouched until used
    // With POOL_ZERO: the caller writes the whole block at once, so a large
    // block's pages are made present together (large pages where the system
    // has them) instead of faulting in one page at a time.
    POOL_DENSE = 4,
};

void* pool_alloc(size_t size, uint32_t tag, uint32_t flags = POOL_ALIGN_DEFAULT);
// Frees a block; a pointer that is not a live pool block stops the process.
void pool_free(void* p);
// Frees a block and checks its tag (a mismatch stops the process).
void pool_free_tag(void* p, uint32_t tag);
// Tag and size of a live block.
uint32_t pool_block_tag(const void* p);
size_t pool_block_size(const void* p);
// Bus address of the block's first byte (0 when `p` is not a live block).
uint64_t pool_bus_address(const void* p);

struct PoolTagStats {
    uint32_t tag = 0;
    uint64_t allocs = 0;
    uint64_t frees = 0;
    uint64_t failures = 0;  // allocations refused (fault injection)
    uint64_t blocks_out = 0;
    uint64_t bytes_out = 0;
};

PoolTagStats pool_tag_stats(uint32_t tag);
std::vector<PoolTagStats> pool_all_stats();
// Blocks still allocated, over all tags.
uint64_t pool_blocks_out();
// "VKLV: 2 blocks (96 bytes)" lines for every tag with blocks out.
std::string pool_leak_report();
// Text of a tag in memory order ("VKLV").
std::string pool_tag_text(uint32_t tag);

// Fault injection: when set, called before every allocation; returning true
// makes that allocation fail. Cleared with an empty function.
void pool_set_fail_hook(std::function<bool(uint32_t tag, size_t size)> hook);

}  // namespace talvex::kern
