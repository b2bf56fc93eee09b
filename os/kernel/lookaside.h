// Lookaside list: a bounded free list of fixed-size pool blocks. Freeing to
// a full list returns the block to pool.
#pragma once
#include <cstddef>
#include <cstdint>

namespace talvex::kern {

struct Lookaside;

Lookaside* lookaside_create(size_t object_size, uint32_t tag, uint32_t depth = 256);
// Frees the list and every block it holds.
void lookaside_destroy(Lookaside* l);
void* lookaside_alloc(Lookaside* l);
void lookaside_free(Lookaside* l, void* obj);
uint32_t lookaside_depth_now(const Lookaside* l);

}  // namespace talvex::kern
