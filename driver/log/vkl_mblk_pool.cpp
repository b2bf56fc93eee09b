// The driver-wide pool of block records and the reserve list that memory
// preallocation fills. Kept apart from the block cache so that driver entry
// and unload reach it without the log.
//
// Records come from slabs of SLAB_PAGES pages, one pool block each: a log
// makes thousands of blocks at attach (every bitmap page), and one pool
// block (a system allocation and a DMA registration) per 64-byte record
// cost more than the rest of making the block. The first slot of every
// slab page is not a record: it points to the slab's header, which is the
// first slot of the slab's first page. A slab that no record uses any more
// goes back to the pool, but for one kept for the next records.
#include <cerrno>
#include <cstdint>

#include "driver/log/vkl_mdcache.h"
#include "driver/platform/services/kvkl_mem.h"

namespace {

constexpr uint32_t SLAB_PAGES = 8;
constexpr uint32_t SLOT_BYTES = 64;
constexpr uint32_t SLOTS_PER_PAGE = KVKL_PAGE_SIZE / SLOT_BYTES;
static_assert(sizeof(mblk) <= SLOT_BYTES);

struct slab {
    slab* self;  // the first slot of every page points here
    slab* next;  // slabs with a free record
    slab* prev;
    void* free;  // free records, linked through their first word
    uint32_t used;
    uint32_t orphan;  // left by a pool destroyed with records of it still out
};
static_assert(sizeof(slab) <= SLOT_BYTES);

bool g_ready;
kvkl_spinlock g_slab_lock = {PTHREAD_MUTEX_INITIALIZER, 0};
slab* g_partial;  // slabs with a free record
slab* g_empty_kept;  // a slab no record uses, kept (also on g_partial)

kvkl_spinlock g_reserve_lock = {PTHREAD_MUTEX_INITIALIZER, 0};
void* g_reserve_head;  // records linked through their first word
uint64_t g_reserve_count;

slab* slab_of(void* record)
{
    auto page = reinterpret_cast<uintptr_t>(record) & ~static_cast<uintptr_t>(KVKL_PAGE_SIZE - 1);
    return reinterpret_cast<slab*>(page)->self;
}

// Slab lock held.
void partial_link(slab* s)
{
    s->prev = nullptr;
    s->next = g_partial;
    if (g_partial) g_partial->prev = s;
    g_partial = s;
}
void partial_unlink(slab* s)
{
    if (s->prev)
        s->prev->next = s->next;
    else
        g_partial = s->next;
    if (s->next) s->next->prev = s->prev;
    s->next = s->prev = nullptr;
}

// A fresh slab with every record free, or null.
slab* slab_make()
{
    auto* base = static_cast<uint8_t*>(kvkl_malloc(SLAB_PAGES * KVKL_PAGE_SIZE, KVKL_TAG_CACHE_OBJ));
    if (!base) return nullptr;
    // Pool blocks of a page or more are page-aligned: a record finds its page's first slot.
    if (reinterpret_cast<uintptr_t>(base) % KVKL_PAGE_SIZE) {
        kvkl_free(base);
        return nullptr;
    }
    auto* s = reinterpret_cast<slab*>(base);
    s->next = s->prev = nullptr;
    s->used = 0;
    s->orphan = 0;
    void* free = nullptr;
    for (uint32_t p = SLAB_PAGES; p-- > 0;) {
        uint8_t* page = base + p * KVKL_PAGE_SIZE;
        reinterpret_cast<slab*>(page)->self = s;
        for (uint32_t k = SLOTS_PER_PAGE; k-- > 1;) {
            void* r = page + k * SLOT_BYTES;
            *static_cast<void**>(r) = free;
            free = r;
        }
    }
    s->free = free;
    return s;
}

// Slab lock held: the record goes back to its slab; a slab left unused is
// returned (into *drop, to be freed without the lock) unless it is kept.
void record_put(void* r, slab** drop)
{
    slab* s = slab_of(r);
    const bool was_full = s->free == nullptr;
    *static_cast<void**>(r) = s->free;
    s->free = r;
    s->used--;
    if (s->orphan) {
        if (!s->used) *drop = s;
        return;
    }
    if (was_full) partial_link(s);
    if (s->used) return;
    if (!g_empty_kept) {
        g_empty_kept = s;
        return;
    }
    partial_unlink(s);
    *drop = s;
}

void record_free(void* r)
{
    slab* drop = nullptr;
    kvkl_spin_lock(&g_slab_lock);
    record_put(r, &drop);
    kvkl_spin_unlock(&g_slab_lock);
    kvkl_free(drop);
}

}  // namespace

uint32_t vkl_mblk_alloc_records(mblk** out, uint32_t n)
{
    if (!g_ready) return 0;
    uint32_t got = 0;
    kvkl_spin_lock(&g_slab_lock);
    while (got < n) {
        if (!g_partial) {
            kvkl_spin_unlock(&g_slab_lock);
            slab* fresh = slab_make();
            kvkl_spin_lock(&g_slab_lock);
            if (!fresh) break;
            partial_link(fresh);
        }
        slab* s = g_partial;
        void* r = s->free;
        s->free = *static_cast<void**>(r);
        if (s->used++ == 0 && s == g_empty_kept) g_empty_kept = nullptr;
        if (!s->free) partial_unlink(s);
        out[got++] = static_cast<mblk*>(r);
    }
    kvkl_spin_unlock(&g_slab_lock);
    return got;
}

mblk* vkl_mblk_alloc_record(void)
{
    mblk* m = nullptr;
    return vkl_mblk_alloc_records(&m, 1) ? m : nullptr;
}

int vkl_mblk_pool_init(void)
{
    g_ready = true;
    return 0;
}

void vkl_mblk_pool_destroy(void)
{
    if (!g_ready) return;
    kvkl_spin_lock(&g_reserve_lock);
    void* head = g_reserve_head;
    g_reserve_head = nullptr;
    g_reserve_count = 0;
    kvkl_spin_unlock(&g_reserve_lock);
    while (head) {
        void* next = *static_cast<void**>(head);
        record_free(head);
        head = next;
    }
    // A slab with records still out stays until they come back (the pool's
    // accounting shows them meanwhile); a new pool starts with no slab.
    kvkl_spin_lock(&g_slab_lock);
    slab* kept = g_empty_kept;
    if (kept) partial_unlink(kept);
    g_empty_kept = nullptr;
    while (slab* s = g_partial) {
        partial_unlink(s);
        s->orphan = 1;
    }
    kvkl_spin_unlock(&g_slab_lock);
    kvkl_free(kept);
    g_ready = false;
}

int vkl_mblk_reserve(uint64_t n)
{
    void* taken = nullptr;
    uint64_t got = 0;
    for (; got < n; got++) {
        void* r = vkl_mblk_alloc_record();
        if (!r) break;
        *static_cast<void**>(r) = taken;
        taken = r;
    }
    if (got < n) {
        while (taken) {
            void* next = *static_cast<void**>(taken);
            record_free(taken);
            taken = next;
        }
        return -ENOMEM;
    }
    kvkl_spin_lock(&g_reserve_lock);
    while (taken) {
        void* next = *static_cast<void**>(taken);
        *static_cast<void**>(taken) = g_reserve_head;
        g_reserve_head = taken;
        g_reserve_count++;
        taken = next;
    }
    kvkl_spin_unlock(&g_reserve_lock);
    return 0;
}

int vkl_mblk_unreserve(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) {
        mblk* m = vkl_mblk_take_reserved();
        if (!m) return -ENOMEM;
        record_free(m);
    }
    return 0;
}

mblk* vkl_mblk_take_reserved(void)
{
    kvkl_spin_lock(&g_reserve_lock);
    void* r = g_reserve_head;
    if (r) {
        g_reserve_head = *static_cast<void**>(r);
        g_reserve_count--;
    }
    kvkl_spin_unlock(&g_reserve_lock);
    return static_cast<mblk*>(r);
}

void vkl_mblk_release(mblk* m, int preallocate)
{
    if (preallocate) {
        kvkl_spin_lock(&g_reserve_lock);
        *reinterpret_cast<void**>(m) = g_reserve_head;
        g_reserve_head = m;
        g_reserve_count++;
        kvkl_spin_unlock(&g_reserve_lock);
        return;
    }
    record_free(m);
}

uint64_t vkl_mblk_reserved_count(void)
{
    kvkl_spin_lock(&g_reserve_lock);
    uint64_t n = g_reserve_count;
    kvkl_spin_unlock(&g_reserve_lock);
    return n;
}
