// The page-chunk manager: 4 KiB pages handed out from large pool chunks.
// Each chunk keeps its header and free-page bitmap in its first two pages;
// a table of chunk addresses sorted by address finds a page's chunk on
// release by binary search.
#include <cerrno>
#include <cstring>

#include "driver/platform/services/kvkl_list.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_sync.h"

int32_t kvkl_chunk_size_mb = 128;

namespace {

constexpr uint32_t CHUNK_SIGNATURE = 0x4B4E4843u;  // "CHNK" in memory order
constexpr uint32_t HEADER_PAGES = 2;
constexpr uint32_t MIN_CHUNK_BYTES = 12289;
constexpr uint32_t MIN_SIZE_MB = 4;
constexpr uint32_t MAX_SIZE_MB = 128;

struct kvkl_chunk {
    uint32_t signature;
    kvkl_list_entry all_link;
    kvkl_list_entry free_link;
    uint8_t on_free_list;
    uint32_t size;
    uint32_t page_count;
    uint32_t hint;
    uint32_t free_count;
    uint32_t fresh;  // pages from here on were never handed out: zero, and untouched when mapped
    uint32_t bitmap_bits;  // bitmap header: bits in the bitmap (= page_count)
    // The bitmap follows the header: one bit per page, 1 = free.
};
static_assert(sizeof(kvkl_chunk) + (128u << 20) / 4096 / 8 <= 2 * 4096, "header and bitmap fit in two pages");

struct ChunkManager {
    uint32_t state = KVKL_CHUNK_UNINITIALIZED;
    uint32_t refcount = 0;
    kvkl_list_entry all;
    kvkl_list_entry free;
    kvkl_list_entry orphans;  // refused at teardown: left allocated
    uint32_t count = 0;
    kvkl_spinlock lock;
    uint32_t chunk_size = 0;
    kvkl_chunk** table = nullptr;
    uint32_t table_capacity = 0;
    uint32_t table_entries = 0;
};

ChunkManager g_cm;
bool g_cm_lock_ready = [] {
    kvkl_spin_lock_init(&g_cm.lock);
    kvkl_list_init(&g_cm.all);
    kvkl_list_init(&g_cm.free);
    kvkl_list_init(&g_cm.orphans);
    return true;
}();

uint64_t* bitmap(kvkl_chunk* c) { return reinterpret_cast<uint64_t*>(c + 1); }
bool bit_test(kvkl_chunk* c, uint32_t i) { return (bitmap(c)[i / 64] >> (i % 64)) & 1u; }
void bit_set(kvkl_chunk* c, uint32_t i) { bitmap(c)[i / 64] |= 1ull << (i % 64); }
void bit_clear(kvkl_chunk* c, uint32_t i) { bitmap(c)[i / 64] &= ~(1ull << (i % 64)); }

// The first free bit of [from, to), or `to`: a word at a time, as a chunk
// whose pages are mostly in use has few free bits among tens of thousands.
uint32_t find_free(kvkl_chunk* c, uint32_t from, uint32_t to)
{
    const uint64_t* words = bitmap(c);
    for (uint32_t i = from; i < to; i = (i / 64 + 1) * 64) {
        const uint64_t w = words[i / 64] >> (i % 64);
        if (w) {
            const uint32_t at = i + static_cast<uint32_t>(__builtin_ctzll(w));
            return at < to ? at : to;
        }
    }
    return to;
}

// Finds and clears a free bit below `limit` from `hint` on (wrapping);
// page_count when none.
uint32_t take_bit(kvkl_chunk* c, uint32_t hint, uint32_t limit)
{
    if (limit == 0) return c->page_count;
    hint %= limit;
    uint32_t i = find_free(c, hint, limit);
    if (i == limit) {
        i = find_free(c, 0, hint);
        if (i == hint) return c->page_count;
    }
    bit_clear(c, i);
    return i;
}

// Insert into the sorted search table, doubling it when full. Caller holds the lock.
bool table_insert(kvkl_chunk* c)
{
    ChunkManager& m = g_cm;
    if (m.table_entries == m.table_capacity) {
        uint32_t ncap = m.table_capacity ? m.table_capacity * 2 : 16;
        auto** nt = static_cast<kvkl_chunk**>(kvkl_zalloc(sizeof(kvkl_chunk*) * ncap, KVKL_TAG_CHUNK));
        if (!nt) {
            kvkl_print("Failed to reallocate search table to new size of %d pointers\n", KVKL_LOG_ERROR,
                       static_cast<int>(ncap));
            return false;
        }
        if (m.table) std::memcpy(nt, m.table, sizeof(kvkl_chunk*) * m.table_entries);
        kvkl_free(m.table);
        m.table = nt;
        m.table_capacity = ncap;
    }
    uint32_t i = m.table_entries;
    while (i > 0 && m.table[i - 1] > c) {
        m.table[i] = m.table[i - 1];
        i--;
    }
    m.table[i] = c;
    m.table_entries++;
    return true;
}

void table_remove(kvkl_chunk* c)
{
    ChunkManager& m = g_cm;
    for (uint32_t i = 0; i < m.table_entries; i++) {
        if (m.table[i] != c) continue;
        std::memmove(&m.table[i], &m.table[i + 1], sizeof(kvkl_chunk*) * (m.table_entries - i - 1));
        m.table_entries--;
        return;
    }
}

// The chunk holding `page`, by binary search. Caller holds the lock.
kvkl_chunk* xlat(const void* page)
{
    ChunkManager& m = g_cm;
    if (!page) {
        kvkl_print("xlat: Attempting to find a NULL page address!\n", KVKL_LOG_ERROR);
        return nullptr;
    }
    if (!m.table) {
        kvkl_print("xlat: search table has not been allocated!\n", KVKL_LOG_ERROR);
        return nullptr;
    }
    if (!m.table_capacity) {
        kvkl_print("xlat: search table has no size!\n", KVKL_LOG_ERROR);
        return nullptr;
    }
    if (!m.table_entries) {
        kvkl_print("xlat: search table has no entries!\n", KVKL_LOG_ERROR);
        return nullptr;
    }
    const uintptr_t p = reinterpret_cast<uintptr_t>(page);
    uint32_t lo = 0, hi = m.table_entries;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        const uintptr_t base = reinterpret_cast<uintptr_t>(m.table[mid]);
        if (p < base)
            hi = mid;
        else if (p - base >= m.table[mid]->size)
            lo = mid + 1;
        else
            return m.table[mid];
    }
    return nullptr;
}

// A new chunk, on both lists and in the table. Caller holds the lock.
kvkl_chunk* chunk_alloc()
{
    ChunkManager& m = g_cm;
    uint32_t size = m.chunk_size;
    void* mem = nullptr;
    for (;;) {
        mem = kvkl_zalloc(size, KVKL_TAG_CHUNK);
        if (mem) break;
        if (size / 2 < MIN_CHUNK_BYTES) return nullptr;
        size /= 2;
    }
    auto* c = static_cast<kvkl_chunk*>(mem);
    c->signature = CHUNK_SIGNATURE;
    c->size = size;
    c->page_count = size / KVKL_PAGE_SIZE;
    c->bitmap_bits = c->page_count;
    c->hint = HEADER_PAGES;
    c->fresh = HEADER_PAGES;
    for (uint32_t i = HEADER_PAGES; i < c->page_count; i++) bit_set(c, i);
    c->free_count = c->page_count - HEADER_PAGES;
    kvkl_list_insert_tail(&m.all, &c->all_link);
    kvkl_list_insert_tail(&m.free, &c->free_link);
    c->on_free_list = 1;
    m.count++;
    if (!table_insert(c)) {
        // Unreachable on release without a table entry: give it back.
        kvkl_list_remove(&c->all_link);
        kvkl_list_remove(&c->free_link);
        m.count--;
        kvkl_free(c);
        return nullptr;
    }
    kvkl_print("Alloc memory chunk %p, size = %d bytes, pages = %d\n", KVKL_LOG_VERBOSE, static_cast<void*>(c),
               static_cast<int>(c->size), static_cast<int>(c->page_count));
    return c;
}

// Releases a wholly free chunk; false (orphaned, left allocated) when refused.
// Caller holds the lock.
bool chunk_release(kvkl_chunk* c)
{
    ChunkManager& m = g_cm;
    if (!c) {
        kvkl_print("Free Chunk: Attempting to free a NULL chunk!\n", KVKL_LOG_ERROR);
        return false;
    }
    kvkl_print("Free memory chunk %p, size = %d bytes, pages = %d\n", KVKL_LOG_VERBOSE, static_cast<void*>(c),
               static_cast<int>(c->size), static_cast<int>(c->page_count));
    if (c->signature != CHUNK_SIGNATURE) {
        kvkl_print("Free Chunk: Invalid chunk signature found on chunk %p! This memory is now orphaned!\n",
                   KVKL_LOG_ERROR, static_cast<void*>(c));
        return false;
    }
    if (c->free_count != c->page_count - HEADER_PAGES) {
        kvkl_print("Free Chunk: Chunk %p has a free page count %d that should be %d! This memory is now orphaned!\n",
                   KVKL_LOG_ERROR, static_cast<void*>(c), static_cast<int>(c->free_count),
                   static_cast<int>(c->page_count - HEADER_PAGES));
        return false;
    }
    if (c->on_free_list) {
        if (!c->free_link.flink || !c->free_link.blink) {
            kvkl_print(
                "Free Chunk: Invalid free_chunk_list entry in chunk %p: flink = %p, blink = %p! Orphaning "
                "this memory.\n",
                KVKL_LOG_ERROR, static_cast<void*>(c), static_cast<void*>(c->free_link.flink),
                static_cast<void*>(c->free_link.blink));
            return false;
        }
        kvkl_list_remove(&c->free_link);
        c->on_free_list = 0;
    }
    kvkl_list_remove(&c->all_link);
    table_remove(c);
    // The header goes with the chunk: a stale page reference finds no
    // signature. The pages themselves go back to the system as they are.
    std::memset(c, 0, HEADER_PAGES * KVKL_PAGE_SIZE);
    kvkl_free(c);
    m.count--;
    return true;
}

void fini_locked(bool keep_refcount)
{
    ChunkManager& m = g_cm;
    if (m.state == KVKL_CHUNK_UNINITIALIZED && m.count == 0 && !m.table) {
        if (!keep_refcount) m.refcount = 0;
        return;
    }
    while (!kvkl_list_empty(&m.all)) {
        kvkl_chunk* c = KVKL_CONTAINING_RECORD(m.all.flink, kvkl_chunk, all_link);
        if (!chunk_release(c)) {
            // Pages still in use: the memory stays allocated for their users.
            kvkl_list_remove(&c->all_link);
            if (c->on_free_list) {
                kvkl_list_remove(&c->free_link);
                c->on_free_list = 0;
            }
            table_remove(c);
            m.count--;
            kvkl_list_insert_tail(&m.orphans, &c->all_link);
        }
    }
    kvkl_free(m.table);
    m.table = nullptr;
    m.table_capacity = 0;
    m.table_entries = 0;
    m.state = KVKL_CHUNK_UNINITIALIZED;
    if (!keep_refcount) m.refcount = 0;
}

}  // namespace

int kvkl_chunk_init(void)
{
    ChunkManager& m = g_cm;
    kvkl_spin_lock(&m.lock);
    if (++m.refcount != 1) {
        int r = m.state == KVKL_CHUNK_RUNNING ? 0 : -ENOMEM;
        kvkl_spin_unlock(&m.lock);
        return r;
    }
    if (m.state != KVKL_CHUNK_UNINITIALIZED) {
        kvkl_spin_unlock(&m.lock);
        kvkl_print("Memory chunk management state not at the UNINITIALIZED state!\n", KVKL_LOG_ERROR);
        return -ENOMEM;
    }
    m.state = KVKL_CHUNK_STARTING;
    kvkl_list_init(&m.all);
    kvkl_list_init(&m.free);
    m.count = 0;
    int32_t mb = kvkl_chunk_size_mb;
    if (mb < static_cast<int32_t>(MIN_SIZE_MB)) mb = MIN_SIZE_MB;
    if (mb > static_cast<int32_t>(MAX_SIZE_MB)) mb = MAX_SIZE_MB;
    m.chunk_size = static_cast<uint32_t>(mb) << 20;
    kvkl_print("Memory chunk size = %d MB, %d bytes\n", KVKL_LOG_VERBOSE, static_cast<int>(mb),
               static_cast<int>(m.chunk_size));
    const uint32_t table_bytes = 1048576u / static_cast<uint32_t>(mb) * 8u;
    m.table = static_cast<kvkl_chunk**>(kvkl_zalloc(table_bytes, KVKL_TAG_CHUNK));
    if (!m.table) {
        kvkl_print("Failed to allocate %d bytes for the search table\n", KVKL_LOG_ERROR, static_cast<int>(table_bytes));
    } else {
        m.table_capacity = table_bytes / sizeof(kvkl_chunk*);
        m.table_entries = 0;
        for (int i = 0; i < 2; i++) {
            if (!chunk_alloc()) {
                kvkl_print("Failed to allocate initial memory chunk %d\n", KVKL_LOG_ERROR, i);
                break;
            }
            m.state = KVKL_CHUNK_RUNNING;
        }
    }
    if (m.state != KVKL_CHUNK_RUNNING) fini_locked(true);
    int r = m.state == KVKL_CHUNK_RUNNING ? 0 : -ENOMEM;
    kvkl_spin_unlock(&m.lock);
    return r;
}

namespace {

// Page i of c, its bit already cleared, counted as handed out. Lock held.
void* hand_out(kvkl_chunk* c, uint32_t i)
{
    if (i >= c->fresh) c->fresh = i + 1;
    if (--c->free_count == 0) {
        kvkl_list_remove(&c->free_link);
        c->on_free_list = 0;
    }
    return reinterpret_cast<char*>(c) + static_cast<size_t>(i) * KVKL_PAGE_SIZE;
}

// A page, and whether it is one never handed out (zero as the chunk came).
// Lock held, manager running.
void* take_page(bool* fresh)
{
    ChunkManager& m = g_cm;
    kvkl_chunk* c =
        kvkl_list_empty(&m.free) ? chunk_alloc() : KVKL_CONTAINING_RECORD(m.free.flink, kvkl_chunk, free_link);
    void* page = nullptr;
    if (!c) {
        // no chunk could be had
    } else if (c->signature != CHUNK_SIGNATURE) {
        kvkl_print("Get: Chunk header %p has invalid signature! 0x%X should be 0x%X!\n", KVKL_LOG_ERROR,
                   static_cast<void*>(c), c->signature, CHUNK_SIGNATURE);
    } else if (!c->on_free_list) {
        kvkl_print("Get: Chunk header %p indicates it is not on the free list!\n", KVKL_LOG_ERROR,
                   static_cast<void*>(c));
    } else if (!c->free_count) {
        kvkl_print("Get: Chunk %p has no free pages! This should never happen!\n", KVKL_LOG_ERROR,
                   static_cast<void*>(c));
    } else {
        // A page handed out before is taken again ahead of a fresh one: the
        // system already backs it, where the first touch of a fresh page is
        // a fault (and memory the process did not hold).
        const bool reuse = c->free_count > c->page_count - c->fresh;
        uint32_t i = take_bit(c, reuse ? c->hint % c->fresh : c->fresh, reuse ? c->fresh : c->page_count);
        if (i >= c->page_count) {
            kvkl_print("Cannot find and clear a bit for chunk header %p. This should never happen!\n", KVKL_LOG_ERROR,
                       static_cast<void*>(c));
        } else {
            c->hint = i;
            *fresh = i >= c->fresh;
            page = hand_out(c, i);
        }
    }
    return page;
}

// A page never handed out: from the first chunk on the free list that still
// has one, else from a new chunk; null when no chunk can be had. Lock held,
// manager running.
void* take_fresh_page()
{
    ChunkManager& m = g_cm;
    kvkl_chunk* c = nullptr;
    for (kvkl_list_entry* e = m.free.flink; e != &m.free && !c; e = e->flink) {
        kvkl_chunk* k = KVKL_CONTAINING_RECORD(e, kvkl_chunk, free_link);
        // Every page from `fresh` on is free; the bit is checked all the same.
        if (k->signature == CHUNK_SIGNATURE && k->fresh < k->page_count && bit_test(k, k->fresh)) c = k;
    }
    if (!c) c = chunk_alloc();
    if (!c) return nullptr;
    bit_clear(c, c->fresh);
    return hand_out(c, c->fresh);
}

void* alloc_page(bool* fresh)
{
    ChunkManager& m = g_cm;
    kvkl_spin_lock(&m.lock);
    void* page = m.state == KVKL_CHUNK_RUNNING ? take_page(fresh) : nullptr;
    kvkl_spin_unlock(&m.lock);
    return page;
}

}  // namespace

void* kvkl_chunk_alloc_page(void)
{
    bool fresh = false;
    return alloc_page(&fresh);
}

void* kvkl_chunk_alloc_zero_page(void)
{
    bool fresh = false;
    void* page = alloc_page(&fresh);
    // A page never handed out is zero already; clearing it would only make
    // the system back it with memory before anyone needs it.
    if (page && !fresh) std::memset(page, 0, KVKL_PAGE_SIZE);
    return page;
}

uint32_t kvkl_chunk_alloc_zero_pages(void** out, uint32_t n, int untouched)
{
    ChunkManager& m = g_cm;
    // Which of them were used before, to be cleared once the lock is let go.
    constexpr uint32_t BATCH = 64;
    uint32_t got = 0;
    while (got < n) {
        bool reused[BATCH];
        uint32_t k = 0;
        kvkl_spin_lock(&m.lock);
        for (; k < BATCH && got + k < n && m.state == KVKL_CHUNK_RUNNING; k++) {
            bool fresh = false;
            out[got + k] = untouched ? take_fresh_page() : nullptr;
            if (out[got + k])
                fresh = true;
            else
                out[got + k] = take_page(&fresh);
            if (!out[got + k]) break;
            reused[k] = !fresh;
        }
        kvkl_spin_unlock(&m.lock);
        for (uint32_t i = 0; i < k; i++)
            if (reused[i]) std::memset(out[got + i], 0, KVKL_PAGE_SIZE);
        got += k;
        if (k < BATCH && got < n) break;
    }
    return got;
}

int kvkl_chunk_free_page(void* page)
{
    ChunkManager& m = g_cm;
    if (!page) {
        kvkl_print("Free page address is NULL!\n", KVKL_LOG_ERROR);
        return 0;
    }
    kvkl_spin_lock(&m.lock);
    kvkl_chunk* c = xlat(page);
    int r = 0;
    if (!c) {
        // not a chunk page
    } else if (c->signature != CHUNK_SIGNATURE) {
        kvkl_print("Free: Chunk header signature is not correct! Signature 0x%X should be 0x%X. Orphaning page.\n",
                   KVKL_LOG_ERROR, c->signature, CHUNK_SIGNATURE);
    } else {
        const uintptr_t off = reinterpret_cast<uintptr_t>(page) - reinterpret_cast<uintptr_t>(c);
        const uint32_t idx = static_cast<uint32_t>(off / KVKL_PAGE_SIZE);
        if (idx < HEADER_PAGES || idx >= c->page_count) {
            kvkl_print(
                "Free page: The calculated page idx %d for page %p and chunk %p is not in the correct range of "
                "[%d,%d).\n",
                KVKL_LOG_ERROR, static_cast<int>(idx), page, static_cast<void*>(c), static_cast<int>(HEADER_PAGES),
                static_cast<int>(c->page_count));
        } else if (off % KVKL_PAGE_SIZE) {
            kvkl_print("Free page: page %p is not the start of a page of chunk %p.\n", KVKL_LOG_ERROR, page,
                       static_cast<void*>(c));
        } else if (bit_test(c, idx)) {
            // A second release would count the page free twice.
            kvkl_print("Free page: page %p of chunk %p is already free.\n", KVKL_LOG_ERROR, page,
                       static_cast<void*>(c));
        } else {
            bit_set(c, idx);
            c->free_count++;
            r = 1;
            if (!c->on_free_list) {
                if (c->free_count != 1)
                    kvkl_print("Free page: Chunk %p has is not on the free list but has a free page count of %d\n",
                               KVKL_LOG_ERROR, static_cast<void*>(c), static_cast<int>(c->free_count));
                kvkl_list_insert_tail(&m.free, &c->free_link);
                c->on_free_list = 1;
            }
            if (c->free_count == c->page_count - HEADER_PAGES && m.count > 2) chunk_release(c);
        }
    }
    kvkl_spin_unlock(&m.lock);
    return r;
}

void kvkl_chunk_fini(int keep_refcount)
{
    kvkl_spin_lock(&g_cm.lock);
    fini_locked(keep_refcount != 0);
    kvkl_spin_unlock(&g_cm.lock);
}

void kvkl_chunk_get_info(kvkl_chunk_info* info)
{
    ChunkManager& m = g_cm;
    kvkl_spin_lock(&m.lock);
    info->state = m.state;
    info->refcount = m.refcount;
    info->chunk_count = m.count;
    info->chunk_size = m.chunk_size;
    info->table_capacity = m.table_capacity;
    info->table_entries = m.table_entries;
    info->free_list_count = 0;
    info->free_pages = 0;
    KVKL_LIST_FOR_EACH(e, &m.free) info->free_list_count++;
    KVKL_LIST_FOR_EACH(e, &m.all) info->free_pages += KVKL_CONTAINING_RECORD(e, kvkl_chunk, all_link)->free_count;
    info->orphans = 0;
    KVKL_LIST_FOR_EACH(e, &m.orphans) info->orphans++;
    kvkl_spin_unlock(&m.lock);
}

void kvkl_chunk_release_orphans(void)
{
    ChunkManager& m = g_cm;
    kvkl_spin_lock(&m.lock);
    while (kvkl_list_entry* e = kvkl_list_remove_head(&m.orphans))
        kvkl_free(KVKL_CONTAINING_RECORD(e, kvkl_chunk, all_link));
    kvkl_spin_unlock(&m.lock);
}
