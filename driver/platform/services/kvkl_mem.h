// Memory services of the driver: tagged pool, named object caches, 1 MiB
// contiguous DMA buffers, the page-chunk manager, MDLs and scatter/gather
// lists. Every pool block has a four-character tag (accounted per tag by the
// kernel, so that tests can find leaks). Pool memory is DMA-visible: its bus
// ("physical") address comes from kvkl_virt_to_phys; 0 is never a valid one.
#pragma once
#include <cstddef>
#include <cstdint>
#include "os/kernel/mdl.h"

// A pool tag from its four characters in memory order.
constexpr uint32_t kvkl_tag(const char (&t)[5])
{
    return static_cast<uint32_t>(static_cast<uint8_t>(t[0])) | static_cast<uint32_t>(static_cast<uint8_t>(t[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(t[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(t[3])) << 24;
}

// The driver's pool tags.
constexpr uint32_t KVKL_TAG_VALUE = kvkl_tag("VKLV");  // parameter table, info-tree data, value buffers
constexpr uint32_t KVKL_TAG_DEVICE = kvkl_tag("VKLD");  // temporary device-property and registry buffers
constexpr uint32_t KVKL_TAG_KOBJ = kvkl_tag("VKLK");  // info-tree nodes, queue arrays, checker bitmaps, ...
constexpr uint32_t KVKL_TAG_BOUNCE = kvkl_tag("VKLR");  // bounce buffers of SCSI requests
constexpr uint32_t KVKL_TAG_CHUNK = kvkl_tag("VLKP");  // memory chunks and the chunk search table
constexpr uint32_t KVKL_TAG_PAGE = kvkl_tag("VKLP");  // zeroed metadata pages outside the chunks
constexpr uint32_t KVKL_TAG_THREAD = kvkl_tag("vklt");  // system-thread context records
constexpr uint32_t KVKL_TAG_PRINT = kvkl_tag("vkle");  // the log routine's message buffer
constexpr uint32_t KVKL_TAG_CACHE_HDR = kvkl_tag("VklL");  // lookaside headers of object caches
constexpr uint32_t KVKL_TAG_CACHE_OBJ = kvkl_tag("VklC");  // objects of object caches
constexpr uint32_t KVKL_TAG_SMVK = kvkl_tag("SMVK");  // parameter name list at device add
constexpr uint32_t KVKL_TAG_NUMA = kvkl_tag("PROC");  // NUMA node table
// Contiguous DMA buffers (platform memory, not pool on Windows; tagged here for accounting).
constexpr uint32_t KVKL_TAG_CONTIG = kvkl_tag("Cont");

constexpr uint32_t KVKL_PAGE_SIZE = 4096;
constexpr uint32_t KVKL_PAGE_SHIFT = 12;

// Pool types (driver entry picks one; every allocation uses it).
enum : uint32_t { KVKL_POOL_NONPAGED = 0, KVKL_POOL_NONPAGED_NX = 512 };
extern uint32_t kvkl_pool_type;

// ---- pool --------------------------------------------------------------------

// Non-paged pool of the driver's pool type, high priority; null on failure.
void* kvkl_malloc(size_t size, uint32_t tag);
// The same, zeroed.
void* kvkl_zalloc(size_t size, uint32_t tag);
// The same, for a block the caller fills whole right away: its pages come in
// together rather than one fault at a time.
void* kvkl_zalloc_dense(size_t size, uint32_t tag);
// Frees a block of kvkl_malloc/kvkl_zalloc (null is ignored).
void kvkl_free(void* p);
// Frees, checking the block's tag (a mismatch stops the process).
void kvkl_free_tag(void* p, uint32_t tag);

// Bus ("physical") address of a byte of DMA-visible memory (pool, contiguous
// buffers, locked MDL pages); 0 when the address is not DMA-visible.
uint64_t kvkl_virt_to_phys(const void* va);

// ---- object caches -----------------------------------------------------------

struct kvkl_cache {
    void* lookaside;  // the lookaside list (header from pool, tag VklL)
    char name[40];  // at most 39 characters
    uint32_t object_size;
    uint32_t allocs;  // statistics
    uint32_t frees;
    uint32_t failures;
};

// 0 or -12 ("__kvkl_create_cache failed because of memory allocation failure (%u bytes)").
int __kvkl_create_cache(kvkl_cache* cache, const char* name, uint32_t object_size);
inline int kvkl_create_cache(kvkl_cache* cache, const char* name, uint32_t object_size)
{
    return __kvkl_create_cache(cache, name, object_size);
}
// Frees the lookaside list and the objects it holds; objects still out are
// the caller's leak (the pool accounting shows them).
void kvkl_destroy_cache(kvkl_cache* cache);
// An object (not zeroed) or null.
void* kvkl_cache_alloc(kvkl_cache* cache);
void kvkl_cache_free(kvkl_cache* cache, void* obj);

// ---- contiguous DMA buffers --------------------------------------------------

constexpr uint32_t KVKL_CONTIG_BUFFER_SIZE = 1048576;

// A zeroed, physically contiguous 1 MiB buffer and its bus address, or null
// (with *phys = 0). The buffer stays mapped for DMA until freed.
void* kvkl_alloc_contig_buffer(uint64_t* phys);
void kvkl_free_contig_buffer(void* buffer);

// ---- page-chunk manager ------------------------------------------------------
// Hands out 4 KiB pages from large chunks (VKL_CHUNK_SIZE_MB, clamped to
// [4, 128] MiB), halving the chunk size when pool cannot give a whole chunk.

// Chunk size in MiB used by the next start (the VKL_CHUNK_SIZE_MB parameter;
// the module-parameter table may point its row at this variable).
extern int32_t kvkl_chunk_size_mb;

enum : uint32_t { KVKL_CHUNK_UNINITIALIZED = 0, KVKL_CHUNK_STARTING = 1, KVKL_CHUNK_RUNNING = 2 };

// Starts the manager on the first call (later calls only count a reference).
// 0 when the manager runs afterwards, -12 otherwise.
int kvkl_chunk_init(void);
// A 4 KiB page (not zeroed), or null (also whenever the manager is not running).
void* kvkl_chunk_alloc_page(void);
// The same page zeroed: one never handed out before is left as the system
// gave it (zero, and without memory behind it until first written).
void* kvkl_chunk_alloc_zero_page(void);
// Up to `n` such pages into out[], the manager's lock taken once for many of
// them: the count placed (fewer when the pages run out). With `untouched`
// pages never handed out come first, a new chunk made for them when needed
// (for pages most of which stay zero: none is cleared, none gets memory
// behind it until written); pages used before only when no chunk can be had.
uint32_t kvkl_chunk_alloc_zero_pages(void** out, uint32_t n, int untouched);
// 1 when the page was taken back, 0 otherwise.
int kvkl_chunk_free_page(void* page);
// Tears the manager down; chunks with pages still in use are reported as
// orphaned and left allocated. `keep_refcount` 0 resets the reference count.
void kvkl_chunk_fini(int keep_refcount);

struct kvkl_chunk_info {
    uint32_t state;
    uint32_t refcount;
    uint32_t chunk_count;
    uint32_t chunk_size;  // bytes, as configured at start
    uint32_t table_capacity;  // search table
    uint32_t table_entries;
    uint32_t free_list_count;  // chunks with free pages
    uint64_t free_pages;  // over all chunks
    uint32_t orphans;  // refused at teardown (pages still in use), left allocated
};
void kvkl_chunk_get_info(kvkl_chunk_info* info);
// Frees the chunks left allocated at teardown because pages were still in
// use; only for a caller that knows those pages are no longer used.
void kvkl_chunk_release_orphans(void);

// ---- MDL ---------------------------------------------------------------------
// A memory descriptor list: a buffer of some other owner, locked and mapped
// for DMA while the MDL exists. Page frames are bus addresses >> 12.

typedef talvex::kern::Mdl kvkl_mdl;

// Describes and maps [va, va + length); null on failure.
kvkl_mdl* kvkl_mdl_create(void* va, uint32_t length);
void kvkl_mdl_free(kvkl_mdl* mdl);

// ---- scatter/gather lists ----------------------------------------------------

struct kvkl_sgl_elem {
    uint32_t length;
    uint64_t paddr;
};

struct kvkl_sgl {
    uint32_t max_elems;
    uint32_t num_elems;
    uint32_t mapped;  // mapped element count
    uint32_t size;  // total bytes
    kvkl_sgl_elem* elems;  // max_elems elements
};

// A window over a list.
struct kvkl_sgl_map {
    uint32_t offset;
    uint32_t size;
    uint32_t count;  // elements in the window
    uint32_t skip;  // bytes skipped in the first element
    uint32_t trunc;  // bytes cut from the last element
    kvkl_sgl_elem* first;
    kvkl_sgl_elem* last;
};

// Sets up a list over caller storage of `max_elems` elements.
void kvkl_sgl_init(kvkl_sgl* sgl, kvkl_sgl_elem* storage, uint32_t max_elems);
// Empties the list (keeps its storage).
void kvkl_sgl_reset(kvkl_sgl* sgl);
// A list with its own storage (pool tag VKLK); null on failure.
kvkl_sgl* kvkl_sgl_alloc(uint32_t max_elems);
void kvkl_sgl_free(kvkl_sgl* sgl);

// Adds the buffer split at page boundaries: 0, -12 when the list is full, or
// -14 when a piece has no bus address (nothing of that piece is added).
int kvkl_sgl_map_buffer(kvkl_sgl* sgl, const void* va, uint32_t length);
// Adds `length` bytes of an MDL from `byte_offset`: 0, -12 (full), -22 (past its end).
int kvkl_sgl_map_mdl(kvkl_sgl* sgl, const kvkl_mdl* mdl, uint32_t byte_offset, uint32_t length);
// Fills the window covering [offset, offset + size): 0, or -22 when the list
// does not cover it.
int kvkl_sgl_map_offset(kvkl_sgl* sgl, kvkl_sgl_map* map, uint32_t offset, uint32_t size);
// Copies `len` bytes at byte `offset` of the list's data into `dst` (a kernel
// buffer of at least `len` bytes): 0; -22 when the list is malformed or does
// not hold that many bytes there; -14 when an element it crosses points at
// memory that is not mapped (nothing more is copied).
int kvkl_sgl_copy_out(const kvkl_sgl* sgl, uint32_t offset, void* dst, uint32_t len);
void kvkl_sgl_dump(const kvkl_sgl* sgl, const kvkl_sgl_map* map, const char* prefix);

// Counts of failed and passed address assertions of kvkl_sgl_map_buffer.
extern uint32_t kvkl_sgl_assert_bad;
extern uint32_t kvkl_sgl_assert_good;
// PELLIX_MAKE_ASSERT_NONFATAL (the parameter table may point its row here).
extern int32_t kvkl_make_assert_nonfatal;
