// Metadata block cache and page pool.
//
// Every metadata page of an attached log (tree headers and nodes, bitmap,
// digest and EB-info pages) is one 4,096-byte page named by a 56-bit block
// address and described by one `mblk` record. The per-log cache keeps every
// such page resident from creation (or load at attach) until it is freed with
// no reference left, or until the log is torn down: it never evicts. Pages come
// from a per-log pool of zeroed spare pages, records from a driver-wide
// lookaside cache "mblk" with a reserve list for memory preallocation; every
// record counts 64 bytes and every page 4,096 bytes in the channel's metadata
// footprint.
//
// Lock order: the block lock, then the page pool's lock or the record reserve
// lock (leaves). Both are released around allocation.
#pragma once

#include <cstdint>

#include "driver/platform/services/kvkl_sync.h"

struct nand_dev;
struct vkl_log;

constexpr uint32_t VKL_MD_PAGE_BYTES = 4096;
constexpr uint64_t VKL_MD_BLOCK_ADDR_MASK = (1ull << 56) - 1;

// mblk flags.
enum : uint32_t {
    // Page changed (or converted by attach/save, or filled by a load); never
    // cleared, so that a page without it is still as it was made: zero.
    VKL_MBLK_MODIFIED = 1u << 0,
    VKL_MBLK_LEAF = 1u << 1,  // a tree leaf
};

struct mblk {
    uint64_t addr;
    mblk* hash_next;
    mblk** hash_pprev;  // the link that points here
    mblk* list_next;
    mblk* list_prev;
    uint32_t refs;  // interlocked: tree links, path levels, callers
    uint32_t pins;  // interlocked: held while the page is read or changed
    void* page;
    uint32_t flags;  // interlocked OR / AND
    // Set by a checkpoint's load to 1 + the sectors a map leaf maps when its
    // page checked sound as a leaf as loaded (0: not checked); the tree's
    // attach takes it instead of reading the page again, and clears it.
    uint32_t leaf_checked;
};
static_assert(sizeof(void*) != 8 || sizeof(mblk) == 64);

// Interlocked reference and pin counts.
inline void vkl_mblk_ref(mblk* b) { __atomic_add_fetch(&b->refs, 1, __ATOMIC_ACQ_REL); }
inline uint32_t vkl_mblk_unref(mblk* b) { return __atomic_sub_fetch(&b->refs, 1, __ATOMIC_ACQ_REL); }
inline uint32_t vkl_mblk_refs(const mblk* b) { return __atomic_load_n(&b->refs, __ATOMIC_ACQUIRE); }
inline void vkl_mblk_pin(mblk* b) { __atomic_add_fetch(&b->pins, 1, __ATOMIC_ACQ_REL); }
inline void vkl_mblk_unpin(mblk* b) { __atomic_sub_fetch(&b->pins, 1, __ATOMIC_ACQ_REL); }
inline void vkl_mblk_set_flags(mblk* b, uint32_t f) { __atomic_or_fetch(&b->flags, f, __ATOMIC_ACQ_REL); }

// The log's pool of zeroed spare pages, on a stack of index pages (each a
// spare page too: the next index page, a count, up to
// VKL_PAGE_POOL_INDEX_SLOTS spare pages' addresses). The pages an index page
// names are never written while spare.
struct vkl_page_pool {
    nand_dev* dev;
    kvkl_spinlock lock;
    void* spare;  // the top index page
    uint64_t spare_count;
    uint8_t warned;  // "preallocated memory footprint exceeded" printed
    uint8_t free_spares;  // teardown frees the spare pages
};

constexpr uint32_t VKL_PAGE_POOL_INDEX_SLOTS = 4096 / sizeof(void*) - 2;

// Spare pages a pool keeps without preallocation.
constexpr uint64_t VKL_PAGE_POOL_SPARES = 512;

constexpr uint32_t VKL_MD_HASH_BUCKETS = 262144;

// The per-log block cache (fields of the log record).
struct vkl_mdcache {
    vkl_page_pool page_reserve;
    kvkl_spinlock block_lock;
    mblk* list_head;  // every block, in creation order
    mblk* list_tail;
    mblk** hash;  // VKL_MD_HASH_BUCKETS chain heads (2 MiB, tag VKLV)
    uint32_t blocks;
    uint64_t reserved_records;
    uint32_t sectors_per_block;
    // Checkpoint bookkeeping: the last EB a metadata packet landed in (~0 none);
    // each packet that lands in another one counts one EB of the log's
    // `scan_done_ebs` progress.
    uint32_t ckpt_last_eb;
};

// ---- blocks ----------------------------------------------------------------------
enum : int { VKL_MDBLOCK_LOOKUP = 0, VKL_MDBLOCK_GET_OR_CREATE = 1, VKL_MDBLOCK_CREATE_NEW = 2 };

// A referenced block in *out: 0; -ENOENT (mode 0, absent), -EEXIST (mode 2,
// present: no reference taken) or -ENOMEM (the log is then failed, reason 3).
int vkl_mdblock_get(mblk** out, vkl_log* log, uint64_t addr, int mode);
// The `count` blocks from address `first`, referenced in out[], made (zeroed)
// where missing: as that many GET_OR_CREATE gets, with the lookups, the
// allocations and the links each done for the whole run. The pages made are
// ones the chunk manager never handed out where it has them (a bitmap's run:
// mostly zero for good, so neither cleared nor backed until written). 0, or
// -ENOMEM (the log is then failed, reason 3, and nothing is referenced).
int vkl_mdblock_get_run(vkl_log* log, uint64_t first, uint32_t count, mblk** out);
// A checkpoint's load of its blocks: each is made (records and zeroed pages
// taken a batch at a time) and filled outside the cache, and the whole load
// enters it at its end, linked a batch at a time, or not at all.
constexpr uint32_t VKL_MDBLOCK_LOAD_BATCH = 64;
struct vkl_mdblock_load {
    vkl_log* log;
    mblk* made[VKL_MDBLOCK_LOAD_BATCH];  // made, not yet handed out
    uint32_t made_count, handed;
    mblk* first;  // handed out, chained by list_next in load order
    mblk* last;
    uint32_t count;
};
void vkl_mdblock_load_init(vkl_mdblock_load* l, vkl_log* log);
// A zeroed block for `addr`, not yet in the cache and not referenced: 0, or
// -ENOMEM (the log is then failed, reason 3).
int vkl_mdblock_load_next(vkl_mdblock_load* l, uint64_t addr, mblk** out);
// Every block handed out enters the cache, in load order: 0; or -EEXIST (an
// address twice, or already cached) or -ENOMEM (the cache's bound; the log
// is then failed, reason 3), with none of them kept. The load is over.
int vkl_mdblock_load_finish(vkl_mdblock_load* l);
// Gives back every block the load made: nothing of it stays.
void vkl_mdblock_load_abandon(vkl_mdblock_load* l);
// A new referenced block at the first free address of [first, end) from
// *cursor (advanced past every address tried, wrapping): 0, -EEXIST when every
// address is taken, -ENOMEM (the log is failed, reason 3).
int vkl_mdblock_alloc(vkl_log* log, mblk** out, uint64_t first, uint64_t end, uint64_t* cursor);
// Frees the block when no reference is left: 0, else -EBUSY (kept).
int vkl_mdblock_put(vkl_log* log, mblk* b);
// The same by address: 0, -ENOENT absent, -EBUSY referenced.
int vkl_mdblock_drop(vkl_log* log, uint64_t addr);
// Drops one reference and frees the block when it was the last: the usual
// end of a tree link or path level whose node may go.
void vkl_mdblock_release(vkl_log* log, mblk* b);

// ---- the cache -------------------------------------------------------------------
int vkl_mdcache_init(vkl_log* log);
// Frees every block regardless of references, the hash table, the spare pages
// and the log's reserved records.
void vkl_mdcache_teardown(vkl_log* log);
// Frees every block that nobody references any more: 0, or -EBUSY when
// referenced blocks were kept (never freed under their holders).
int vkl_mdcache_purge(vkl_log* log);
// Preallocation: n records and n pages for this log. 0 or -ENOMEM.
int vkl_mdcache_reserve(vkl_log* log, uint64_t n);
// The checkpoint's write of every cached block as a metadata packet, in
// creation order, but those `leave_out` names (null: none): 0 or the first
// submission error.
int vkl_mdcache_write_all(vkl_log* log, bool (*leave_out)(const mblk* b, void* ctx) = nullptr, void* ctx = nullptr);
// Blocks cached in the log (for statistics and tests).
uint32_t vkl_mdcache_blocks(vkl_log* log);
// Calls `fn` for every cached block in creation order under the block lock.
void vkl_mdcache_for_each(vkl_log* log, void (*fn)(mblk* b, void* ctx), void* ctx);

// ---- pages -------------------------------------------------------------------------
// A zeroed page from the chunk manager, else from pool (tag VKLP); null on failure.
void* kvkl_alloc_0_page(void);
// Gives a page of kvkl_alloc_0_page back (chunk manager or pool).
void kvkl_free_0_page(void* page);

int vkl_page_pool_init(vkl_page_pool* pool, nand_dev* dev);
int vkl_page_pool_get(void** out, vkl_page_pool* pool);
// Up to n zeroed pages: the pool's spares under one lock, the rest from the
// system (`untouched`: pages never handed out first), the pool not refilled.
// 0, or -ENOMEM with none kept.
int vkl_page_pool_get_run(vkl_page_pool* pool, void** out, uint32_t n, bool untouched);
int vkl_page_pool_put(vkl_page_pool* pool, void* page);
int vkl_page_pool_prealloc(vkl_page_pool* pool, uint64_t n);
int vkl_page_pool_take(void** out, vkl_page_pool* pool);
void vkl_page_pool_free_all(vkl_page_pool* pool);

// ---- records ----------------------------------------------------------------------
// The driver-wide record cache "mblk" (flash-layer global initialisation).
int vkl_mblk_pool_init(void);
void vkl_mblk_pool_destroy(void);
// A record from the lookaside (not zeroed), or null.
mblk* vkl_mblk_alloc_record(void);
// Up to n records (not zeroed) into out[], taken under one lock: how many.
uint32_t vkl_mblk_alloc_records(mblk** out, uint32_t n);
int vkl_mblk_reserve(uint64_t n);
int vkl_mblk_unreserve(uint64_t n);
mblk* vkl_mblk_take_reserved(void);
void vkl_mblk_release(mblk* m, int preallocate);
// Records on the reserve list.
uint64_t vkl_mblk_reserved_count(void);

// ---- footprint ------------------------------------------------------------------------
// The channel's metadata footprint in bytes (peak kept).
void vkl_md_footprint_add(nand_dev* dev, int64_t bytes);
// The channel's footprint now and at its peak (0 when its log never counted any).
void vkl_md_footprint(const nand_dev* dev, uint64_t* now, uint64_t* peak);
