/*
 * Wraps the `kern` pool, lookaside, contiguous-memory and MDL routines for the driver, and builds
 * scatter/gather lists of bus addresses. A list starts empty, the buffer and MDL mapping calls
 * append one element per piece within a page, and other calls then select or copy a byte range of
 * it. Mapping appends to what is there, so a list must be reset before it describes a new buffer.
 * A mapping call that fails leaves the pieces it had already added.
 */
#include "driver/platform/services/kvkl_mem.h"

#include <cstring>

#include "driver/platform/services/kvkl_print.h"
#include "os/kernel/dma.h"
#include "os/kernel/lookaside.h"
#include "os/kernel/pool.h"

namespace kern = talvex::kern;

uint32_t kvkl_pool_type = KVKL_POOL_NONPAGED;
// Counts pieces that `kvkl_sgl_map_buffer` found without a bus address; its partner below counts
// those that had one. Mapping an MDL changes neither.
uint32_t kvkl_sgl_assert_bad = 0;
uint32_t kvkl_sgl_assert_good = 0;
// Nonzero prints both counters when a piece has no bus address; the mapping fails with -EFAULT
// either way.
int32_t kvkl_make_assert_nonfatal = 0;

// ---- pool ------------------------------------------------------------------------

void* kvkl_malloc(size_t size, uint32_t tag) { return kern::pool_alloc(size, tag); }

void* kvkl_zalloc(size_t size, uint32_t tag) { return kern::pool_alloc(size, tag, kern::POOL_ZERO); }

void* kvkl_zalloc_dense(size_t size, uint32_t tag)
{
    return kern::pool_alloc(size, tag, kern::POOL_ZERO | kern::POOL_DENSE);
}

void kvkl_free(void* p) { kern::pool_free(p); }
void kvkl_free_tag(void* p, uint32_t tag) { kern::pool_free_tag(p, tag); }

uint64_t kvkl_virt_to_phys(const void* va) { return kern::dma_map().va_to_bus(va); }

// ---- object caches -------------------------------------------------------------------

int __kvkl_create_cache(kvkl_cache* cache, const char* name, uint32_t object_size)
{
    // Clearing first means a failed creation leaves `lookaside` null, so a later alloc returns
    // null and a destroy does nothing.
    std::memset(cache, 0, sizeof *cache);
    if (name) {
        std::strncpy(cache->name, name, sizeof cache->name - 1);
        cache->name[sizeof cache->name - 1] = '\0';
    }
    cache->object_size = object_size;
    // The lookaside header comes from pool (tag VklL) so that its memory is
    // accounted like a pool allocation on Windows; the list itself lives behind it.
    void** hdr = static_cast<void**>(kvkl_zalloc(sizeof(void*) * 2, KVKL_TAG_CACHE_HDR));
    kern::Lookaside* l = hdr ? kern::lookaside_create(object_size, KVKL_TAG_CACHE_OBJ) : nullptr;
    if (!l) {
        kvkl_free(hdr);
        kvkl_print("__kvkl_create_cache failed because of memory allocation failure (%u bytes)", KVKL_LOG_ERROR,
                   object_size);
        return -ENOMEM;
    }
    // `cache->lookaside` points to this header, not to the list, so alloc, free and destroy all go
    // through `hdr[0]`.
    hdr[0] = l;
    cache->lookaside = hdr;
    return 0;
}

void kvkl_destroy_cache(kvkl_cache* cache)
{
    if (!cache || !cache->lookaside) return;
    void** hdr = static_cast<void**>(cache->lookaside);
    kern::lookaside_destroy(static_cast<kern::Lookaside*>(hdr[0]));
    kvkl_free(hdr);
    // Makes a second destroy return at once and a later alloc return null.
    cache->lookaside = nullptr;
}

void* kvkl_cache_alloc(kvkl_cache* cache)
{
    if (!cache || !cache->lookaside) return nullptr;
    void* p = kern::lookaside_alloc(static_cast<kern::Lookaside*>(static_cast<void**>(cache->lookaside)[0]));
    // The counters are independent statistics that order no other memory, so relaxed atomics are
    // enough. Calls on a missing cache return earlier and are not counted as failures.
    if (p)
        __atomic_add_fetch(&cache->allocs, 1, __ATOMIC_RELAXED);
    else
        __atomic_add_fetch(&cache->failures, 1, __ATOMIC_RELAXED);
    return p;
}

void kvkl_cache_free(kvkl_cache* cache, void* obj)
{
    if (!obj) return;
    __atomic_add_fetch(&cache->frees, 1, __ATOMIC_RELAXED);
    kern::lookaside_free(static_cast<kern::Lookaside*>(static_cast<void**>(cache->lookaside)[0]), obj);
}

// ---- contiguous buffers --------------------------------------------------------------

void* kvkl_alloc_contig_buffer(uint64_t* phys)
{
    uint64_t bus = 0;
    void* p = kern::contig_alloc(KVKL_CONTIG_BUFFER_SIZE, KVKL_TAG_CONTIG, &bus);
    // Bus address 0 stands for no address, so a buffer that comes with it is given back and
    // reported as a failed allocation.
    if (!p || bus == 0) {
        if (p) kern::contig_free(p);
        kvkl_print("Alloc contig buffer of size %d failed", KVKL_LOG_VERBOSE,
                   static_cast<int>(KVKL_CONTIG_BUFFER_SIZE));
        if (phys) *phys = 0;
        return nullptr;
    }
    if (phys) *phys = bus;
    return p;
}

void kvkl_free_contig_buffer(void* buffer)
{
    if (buffer) kern::contig_free(buffer);
}

// ---- MDL -----------------------------------------------------------------------------

kvkl_mdl* kvkl_mdl_create(void* va, uint32_t length) { return kern::mdl_create(va, length); }
void kvkl_mdl_free(kvkl_mdl* mdl) { kern::mdl_free(mdl); }

// ---- scatter/gather lists --------------------------------------------------------------

void kvkl_sgl_init(kvkl_sgl* sgl, kvkl_sgl_elem* storage, uint32_t max_elems)
{
    // The list only borrows `storage`, which must hold `max_elems` elements and live as long as
    // the list is used.
    sgl->max_elems = max_elems;
    sgl->elems = storage;
    kvkl_sgl_reset(sgl);
}

void kvkl_sgl_reset(kvkl_sgl* sgl)
{
    sgl->num_elems = 0;
    sgl->mapped = 0;
    sgl->size = 0;
}

kvkl_sgl* kvkl_sgl_alloc(uint32_t max_elems)
{
    // The elements follow the header in the same allocation, so a single free releases both.
    auto* sgl =
        static_cast<kvkl_sgl*>(kvkl_zalloc(sizeof(kvkl_sgl) + sizeof(kvkl_sgl_elem) * max_elems, KVKL_TAG_KOBJ));
    if (!sgl) return nullptr;
    kvkl_sgl_init(sgl, reinterpret_cast<kvkl_sgl_elem*>(sgl + 1), max_elems);
    return sgl;
}

void kvkl_sgl_free(kvkl_sgl* sgl) { kvkl_free(sgl); }

namespace {

int sgl_add(kvkl_sgl* sgl, uint32_t length, uint64_t paddr)
{
    if (sgl->num_elems >= sgl->max_elems) return -ENOMEM;
    sgl->elems[sgl->num_elems].length = length;
    sgl->elems[sgl->num_elems].paddr = paddr;
    sgl->num_elems++;
    sgl->mapped++;
    sgl->size += length;
    return 0;
}

}  // namespace

// Splits the buffer at page boundaries. With 4,096-byte pages, 5,000 bytes starting 3,840 into a
// page become pieces of 256, 4,096 and 648 bytes.
int kvkl_sgl_map_buffer(kvkl_sgl* sgl, const void* va, uint32_t length)
{
    const char* p = static_cast<const char*>(va);
    uint32_t left = length;
    // The bus addresses of a mapping run on with its virtual ones: one
    // lookup serves every page of the buffer inside the same mapping.
    uint64_t run_paddr = 0;
    size_t run_left = 0;
    while (left) {
        const uint32_t in_page = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) & (KVKL_PAGE_SIZE - 1));
        const uint32_t piece = left < KVKL_PAGE_SIZE - in_page ? left : KVKL_PAGE_SIZE - in_page;
        // Checked before the lookup, so the result of `sgl_add` below can be ignored: there is
        // room by then.
        if (sgl->num_elems >= sgl->max_elems) return -ENOMEM;
        // Looks up again only when the known run is shorter than this piece. If the fresh run is
        // still too short, the piece counts as having no bus address, since one element must be
        // contiguous on the bus.
        if (run_left < piece) run_paddr = kern::dma_map().va_to_bus(p, &run_left);
        const uint64_t paddr = run_left >= piece ? run_paddr : 0;
        if (paddr == 0) {
            // Memory without a bus address: never hand address 0 to the card.
            __atomic_add_fetch(&kvkl_sgl_assert_bad, 1, __ATOMIC_RELAXED);  // mapped from any thread
            if (kvkl_make_assert_nonfatal)
                kvkl_print("ASSERT STATISTICS: %d bad, %d good\n", KVKL_LOG_ERROR, kvkl_sgl_assert_bad,
                           kvkl_sgl_assert_good);
            return -EFAULT;
        }
        __atomic_add_fetch(&kvkl_sgl_assert_good, 1, __ATOMIC_RELAXED);
        sgl_add(sgl, piece, paddr);
        run_paddr += piece;
        run_left -= piece;
        p += piece;
        left -= piece;
    }
    return 0;
}

int kvkl_sgl_map_mdl(kvkl_sgl* sgl, const kvkl_mdl* mdl, uint32_t byte_offset, uint32_t length)
{
    if (!mdl || byte_offset > mdl->byte_count || length > mdl->byte_count - byte_offset) return -EINVAL;
    // Counts from the start of the MDL's first page, not of its data. With 4,096-byte pages, a
    // `byte_offset` of 512 in the MDL plus 4,000 gives 4,512, which is page 1, byte 416.
    uint64_t pos = static_cast<uint64_t>(mdl->byte_offset) + byte_offset;
    uint32_t left = length;
    while (left) {
        const uint32_t page = static_cast<uint32_t>(pos >> KVKL_PAGE_SHIFT);
        const uint32_t in_page = static_cast<uint32_t>(pos & (KVKL_PAGE_SIZE - 1));
        const uint32_t piece = left < KVKL_PAGE_SIZE - in_page ? left : KVKL_PAGE_SIZE - in_page;
        // A frame number of 0 is taken as a page that is not there.
        if (page >= mdl->page_count || mdl->pfn[page] == 0) return -EINVAL;
        if (sgl_add(sgl, piece, (mdl->pfn[page] << KVKL_PAGE_SHIFT) + in_page)) return -ENOMEM;
        pos += piece;
        left -= piece;
    }
    return 0;
}

// Finds the elements covering a byte range without changing the list. For lengths 256, 4,096 and
// 648, offset 300 and size 4,100 start in the second element with skip 44, cover 4,052 bytes there
// and 4,700 with the third, so count is 2 and trunc is 600. The map is complete only when 0 is
// returned.
int kvkl_sgl_map_offset(kvkl_sgl* sgl, kvkl_sgl_map* map, uint32_t offset, uint32_t size)
{
    std::memset(map, 0, sizeof *map);
    map->offset = offset;
    map->size = size;
    uint64_t start = 0;
    uint32_t i = 0;
    for (; i < sgl->num_elems; i++) {
        // An offset on a boundary belongs to the next element, so one equal to the list's total
        // length gives -EINVAL even for size 0.
        if (offset < start + sgl->elems[i].length) break;
        start += sgl->elems[i].length;
    }
    if (i >= sgl->num_elems) return -EINVAL;
    map->skip = static_cast<uint32_t>(offset - start);
    map->first = map->last = &sgl->elems[i];
    map->count = 1;
    uint64_t covered = sgl->elems[i].length - map->skip;
    while (covered < size) {
        if (++i >= sgl->num_elems) return -EINVAL;
        map->last = &sgl->elems[i];
        map->count++;
        covered += sgl->elems[i].length;
    }
    map->trunc = static_cast<uint32_t>(covered - size);
    return 0;
}

int kvkl_sgl_copy_out(const kvkl_sgl* sgl, uint32_t offset, void* dst, uint32_t len)
{
    if (!sgl || (!dst && len) || (sgl->num_elems && !sgl->elems) || sgl->num_elems > sgl->max_elems) return -EINVAL;
    // The whole range must lie inside the list before a byte is copied.
    uint64_t total = 0;
    for (uint32_t i = 0; i < sgl->num_elems; i++) total += sgl->elems[i].length;
    // Widened to 64 bits so that a large offset plus length cannot wrap and pass the test.
    if (static_cast<uint64_t>(offset) + len > total) return -EINVAL;
    uint8_t* out = static_cast<uint8_t*>(dst);
    uint64_t start = 0;
    uint32_t left = len;
    for (uint32_t i = 0; i < sgl->num_elems && left; i++) {
        const kvkl_sgl_elem* e = &sgl->elems[i];
        const uint64_t end = start + e->length;
        if (offset < end) {
            // Nonzero only in the element where the range begins; the ones after it are read from
            // their start.
            const uint64_t skip = offset > start ? offset - start : 0;
            const uint32_t piece = static_cast<uint32_t>(e->length - skip < left ? e->length - skip : left);
            // A failure here can leave earlier pieces already written to `dst`.
            if (e->paddr == 0 || !kern::dma_map().dma_read(e->paddr + skip, out, piece)) return -EFAULT;
            out += piece;
            left -= piece;
        }
        start = end;
    }
    return 0;
}

void kvkl_sgl_dump(const kvkl_sgl* sgl, const kvkl_sgl_map* map, const char* prefix)
{
    const char* pf = prefix ? prefix : "";
    kvkl_print("%s sglist %p num %u max %u size %u\n", KVKL_LOG_VERBOSE, pf, static_cast<const void*>(sgl),
               sgl->num_elems, sgl->max_elems, sgl->size);
    if (map)
        kvkl_print("%s map %p offset %u size %u count %u\n", KVKL_LOG_VERBOSE, pf, static_cast<const void*>(map),
                   map->offset, map->size, map->count);
    for (uint32_t i = 0; i < sgl->num_elems; i++) {
        const kvkl_sgl_elem* e = &sgl->elems[i];
        kvkl_print("%s        mvec %d: size: %d paddr: %p\n", KVKL_LOG_VERBOSE, pf, static_cast<int>(i),
                   static_cast<int>(e->length), reinterpret_cast<void*>(static_cast<uintptr_t>(e->paddr)));
        // Compares element addresses, so `map` must have been made from this same list. When the
        // range lies in one element, both lines appear under it.
        if (map && e == map->first) kvkl_print("%s        map first skip %u\n", KVKL_LOG_VERBOSE, pf, map->skip);
        if (map && e == map->last) kvkl_print("%s        map last trunc %u\n", KVKL_LOG_VERBOSE, pf, map->trunc);
    }
}
