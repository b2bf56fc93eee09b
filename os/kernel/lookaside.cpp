/*
 * Hands out fixed-size pool blocks from a mutex-guarded stack of returned ones, turning to the
 * pool when the stack is empty on allocation or full on free. In both cases the pool is called
 * after the lock is dropped. A reused block still holds whatever its last user left in it.
 */
#include "os/kernel/lookaside.h"

#include <mutex>
#include <new>
#include <vector>

#include "os/kernel/pool.h"

namespace talvex::kern {

struct Lookaside {
    std::mutex mu;
    size_t size;
    uint32_t tag;
    uint32_t depth;
    std::vector<void*> free;
};

Lookaside* lookaside_create(size_t object_size, uint32_t tag, uint32_t depth)
{
    auto* l = new (std::nothrow) Lookaside;
    if (!l) return nullptr;
    l->size = object_size ? object_size : 1;
    l->tag = tag;
    l->depth = depth;
    // Room for depth pointers up front, so push_back in lookaside_free does not reallocate.
    l->free.reserve(depth);
    return l;
}

void lookaside_destroy(Lookaside* l)
{
    if (!l) return;
    for (void* p : l->free) pool_free(p);
    delete l;
}

void* lookaside_alloc(Lookaside* l)
{
    {
        std::lock_guard<std::mutex> g(l->mu);
        if (!l->free.empty()) {
            void* p = l->free.back();
            l->free.pop_back();
            return p;
        }
    }
    return pool_alloc(l->size, l->tag);
}

void lookaside_free(Lookaside* l, void* obj)
{
    if (!obj) return;
    {
        std::lock_guard<std::mutex> g(l->mu);
        if (l->free.size() < l->depth) {
            l->free.push_back(obj);
            return;
        }
    }
    pool_free(obj);
}

uint32_t lookaside_depth_now(const Lookaside* l)
{
    std::lock_guard<std::mutex> g(const_cast<Lookaside*>(l)->mu);
    return static_cast<uint32_t>(l->free.size());
}

}  // namespace talvex::kern
