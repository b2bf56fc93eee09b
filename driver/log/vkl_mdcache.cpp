#include "driver/log/vkl_mdcache.h"

#include <cerrno>
#include <cstring>

#include "driver/board/board_chan.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_log_chan.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

const char* card(const vkl_log* log) { return log && log->dev ? pellix_dev_name(log->dev) : "kcd??"; }

int preallocating(const nand_dev* dev) { return dev && pellix_board_chan_view(dev).preallocate; }

// The address folded onto the bucket bits: blocks of neighbouring addresses
// (a region's bitmap pages, a tree's nodes as they are allocated) share the
// table's pages, so that a log holding little touches few of them. The
// regions lie apart in their higher bits, which the fold spreads.
uint32_t hash_bucket(uint64_t addr)
{
    static_assert((VKL_MD_HASH_BUCKETS & (VKL_MD_HASH_BUCKETS - 1)) == 0 && VKL_MD_HASH_BUCKETS == 1u << 18);
    const uint64_t h = addr ^ (addr >> 18) ^ (addr >> 36) ^ (addr >> 54);
    return static_cast<uint32_t>(h & (VKL_MD_HASH_BUCKETS - 1));
}

mblk* chain_find(vkl_mdcache* c, uint64_t addr)
{
    for (mblk* b = c->hash[hash_bucket(addr)]; b; b = b->hash_next)
        if (b->addr == addr) return b;
    return nullptr;
}

// Block lock held.
void link_block(vkl_mdcache* c, mblk* b)
{
    mblk** head = &c->hash[hash_bucket(b->addr)];
    b->hash_next = *head;
    if (*head) (*head)->hash_pprev = &b->hash_next;
    *head = b;
    b->hash_pprev = head;
    b->list_next = nullptr;
    b->list_prev = c->list_tail;
    if (c->list_tail)
        c->list_tail->list_next = b;
    else
        c->list_head = b;
    c->list_tail = b;
    c->blocks++;
}

// Block lock held: unlinks and frees the record and its page.
void free_block(vkl_log* log, mblk* b)
{
    vkl_mdcache* c = &log->mdcache;
    *b->hash_pprev = b->hash_next;
    if (b->hash_next) b->hash_next->hash_pprev = b->hash_pprev;
    if (b->list_prev)
        b->list_prev->list_next = b->list_next;
    else
        c->list_head = b->list_next;
    if (b->list_next)
        b->list_next->list_prev = b->list_prev;
    else
        c->list_tail = b->list_prev;
    b->hash_next = reinterpret_cast<mblk*>(static_cast<uintptr_t>(0xC001C0DEu));
    b->hash_pprev = reinterpret_cast<mblk**>(static_cast<uintptr_t>(0xCAFEC0DEu));
    vkl_page_pool_put(&c->page_reserve, b->page);
    b->page = nullptr;
    vkl_mblk_release(b, preallocating(log->dev));
    vkl_md_footprint_add(log->dev, -64);
    c->blocks--;
}

// Block lock held: the device's cap on cached blocks (0: none) is reached.
bool at_block_cap(const vkl_mdcache* c)
{
    return kvkl_param_MAX_MD_BLOCKS_PER_DEVICE != 0 &&
           c->blocks >= static_cast<uint32_t>(kvkl_param_MAX_MD_BLOCKS_PER_DEVICE);
}

// Entered and left with the block lock held.
int create_block(vkl_log* log, uint64_t addr, int mode, mblk** out)
{
    vkl_mdcache* c = &log->mdcache;
    if (at_block_cap(c)) return -ENOMEM;
    kvkl_spin_unlock(&c->block_lock);
    mblk* m = nullptr;
    if (preallocating(log->dev)) m = vkl_mblk_take_reserved();
    if (!m) {
        m = vkl_mblk_alloc_record();
        if (m) vkl_md_footprint_add(log->dev, 64);
    }
    if (!m) {
        kvkl_print("%s: unable to allocate metadata block structure\n", KVKL_LOG_ERROR, card(log));
        kvkl_spin_lock(&c->block_lock);
        return -ENOMEM;
    }
    std::memset(static_cast<void*>(m), 0, sizeof *m);
    void* page = nullptr;
    int rc = vkl_page_pool_get(&page, &c->page_reserve);
    if (rc) {
        kvkl_print("%s: unable to allocate metadata page (%d)\n", KVKL_LOG_ERROR, card(log), rc);
        vkl_mblk_release(m, preallocating(log->dev));
        vkl_md_footprint_add(log->dev, -64);
        kvkl_spin_lock(&c->block_lock);
        return rc;
    }
    kvkl_spin_lock(&c->block_lock);
    if (mblk* other = chain_find(c, addr)) {
        kvkl_spin_unlock(&c->block_lock);
        vkl_page_pool_put(&c->page_reserve, page);
        vkl_mblk_release(m, preallocating(log->dev));
        vkl_md_footprint_add(log->dev, -64);
        kvkl_spin_lock(&c->block_lock);
        if (mode == VKL_MDBLOCK_CREATE_NEW) return -EEXIST;
        *out = other;
        return 0;
    }
    m->addr = addr;
    m->page = page;
    link_block(c, m);
    *out = m;
    return 0;
}

void return_page(nand_dev* dev, void* page)
{
    kvkl_free_0_page(page);
    vkl_md_footprint_add(dev, -static_cast<int64_t>(VKL_MD_PAGE_BYTES));
}

}  // namespace

// ---- footprint ------------------------------------------------------------------------

void vkl_md_footprint_add(nand_dev* dev, int64_t bytes)
{
    // The cache made the record at its start (vkl_mdcache_init).
    vkl_log_chan* lc = dev ? vkl_log_chan_of(dev) : nullptr;
    if (!lc) return;
    uint64_t now = lc->md_footprint.fetch_add(static_cast<uint64_t>(bytes), std::memory_order_acq_rel) +
                   static_cast<uint64_t>(bytes);
    uint64_t peak = lc->md_footprint_peak.load(std::memory_order_acquire);
    while (bytes > 0 && now > peak &&
           !lc->md_footprint_peak.compare_exchange_strong(peak, now, std::memory_order_acq_rel,
                                                          std::memory_order_acquire)) {}
}

void vkl_md_footprint(const nand_dev* dev, uint64_t* now, uint64_t* peak)
{
    const vkl_log_chan& lc = vkl_log_chan_view(dev);
    *now = lc.md_footprint.load(std::memory_order_relaxed);
    *peak = lc.md_footprint_peak.load(std::memory_order_relaxed);
}

// ---- pages -------------------------------------------------------------------------

void* kvkl_alloc_0_page(void)
{
    // A chunk page is cleared by the chunk manager only when it was used
    // before: a fresh one stays without memory behind it until written.
    void* p = kvkl_chunk_alloc_zero_page();
    if (p) return p;
    p = kvkl_malloc(KVKL_PAGE_SIZE, KVKL_TAG_PAGE);
    if (!p) {
        kvkl_print("kvkl_alloc_0_page failed due to memory allocation failure", KVKL_LOG_ERROR);
        return nullptr;
    }
    std::memset(p, 0, KVKL_PAGE_SIZE);
    return p;
}

namespace {

// Up to n zeroed pages, the chunk manager's lock taken once for many (a
// card's bitmap wants thousands at its creation); the count placed in out[].
// `untouched`: pages never handed out first (kvkl_chunk_alloc_zero_pages).
uint32_t alloc_0_pages(void** out, uint32_t n, bool untouched)
{
    uint32_t got = kvkl_chunk_alloc_zero_pages(out, n, untouched ? 1 : 0);
    while (got < n && (out[got] = kvkl_alloc_0_page()) != nullptr) got++;
    return got;
}

}  // namespace

void kvkl_free_0_page(void* page)
{
    if (!page) return;
    kvkl_chunk_info info;
    kvkl_chunk_get_info(&info);
    if (info.state == KVKL_CHUNK_RUNNING && kvkl_chunk_free_page(page)) return;
    kvkl_free_tag(page, KVKL_TAG_PAGE);
}

int vkl_page_pool_init(vkl_page_pool* pool, nand_dev* dev)
{
    std::memset(static_cast<void*>(pool), 0, sizeof *pool);
    pool->dev = dev;
    kvkl_spin_lock_init(&pool->lock);
    pool->free_spares = 1;
    return 0;
}

namespace {

// The spare pages are kept on a stack of index pages, each a spare page
// itself holding the next index page, its count and the addresses of up to
// VKL_PAGE_POOL_INDEX_SLOTS others: only one spare page in that many is
// written while it waits, so that spares fresh from the system stay without
// memory behind them until used. Pool lock held.
constexpr uint32_t INDEX_NEXT = 0, INDEX_COUNT = 1, INDEX_FIRST = 2;

void** index_of(void* page) { return static_cast<void**>(page); }
uintptr_t index_count(void* page) { return reinterpret_cast<uintptr_t>(index_of(page)[INDEX_COUNT]); }

void pool_push(vkl_page_pool* pool, void* page)
{
    void* top = pool->spare;
    if (top && index_count(top) < VKL_PAGE_POOL_INDEX_SLOTS) {
        const uintptr_t n = index_count(top);
        index_of(top)[INDEX_FIRST + n] = page;
        index_of(top)[INDEX_COUNT] = reinterpret_cast<void*>(n + 1);
    } else {
        index_of(page)[INDEX_NEXT] = top;
        index_of(page)[INDEX_COUNT] = nullptr;
        pool->spare = page;
    }
    pool->spare_count++;
}

// A spare page as it was given (zero), or null.
void* pool_pop(vkl_page_pool* pool)
{
    void* top = pool->spare;
    if (!top) return nullptr;
    pool->spare_count--;
    const uintptr_t n = index_count(top);
    if (n) {
        void* page = index_of(top)[INDEX_FIRST + n - 1];
        index_of(top)[INDEX_FIRST + n - 1] = nullptr;
        index_of(top)[INDEX_COUNT] = reinterpret_cast<void*>(n - 1);
        return page;
    }
    pool->spare = index_of(top)[INDEX_NEXT];
    index_of(top)[INDEX_NEXT] = nullptr;
    return top;
}

// Said once per pool: a preallocating card needed more pages than it kept.
void note_exceeded(vkl_page_pool* pool)
{
    if (pool->warned) return;
    pool->warned = 1;
    kvkl_print("%s: preallocated memory footprint exceeded\n", KVKL_LOG_INFO,
               pool->dev ? pellix_dev_name(pool->dev) : "kcd??");
}

// A block made and never linked goes back: its page, its record, its count.
void unmake(vkl_log* log, mblk* m, bool pre)
{
    vkl_page_pool_put(&log->mdcache.page_reserve, m->page);
    vkl_mblk_release(m, pre);
    vkl_md_footprint_add(log->dev, -64);
}

// The records and pages of a run's missing blocks (out[i] null), each kind
// taken a batch at a time: per block, the record slabs' and the page pool's
// locks cost as much as the rest of making it. Made blocks go into out[],
// zeroed but for their address and page and not linked (hash_pprev null);
// -ENOMEM leaves the ones made so far there for the caller to give back.
// `untouched`: the pages are to stay zero mostly (kvkl_chunk_alloc_zero_pages).
int make_missing(vkl_log* log, uint64_t first, uint32_t count, mblk** out, bool pre, bool untouched)
{
    vkl_mdcache* c = &log->mdcache;
    constexpr uint32_t BATCH = 64;
    for (uint32_t i = 0; i < count;) {
        uint32_t at[BATCH];
        uint32_t k = 0;
        for (; i < count && k < BATCH; i++)
            if (!out[i]) at[k++] = i;
        if (!k) break;
        mblk* rec[BATCH];
        uint32_t r = 0;
        while (pre && r < k && (rec[r] = vkl_mblk_take_reserved()) != nullptr) r++;
        const uint32_t fresh = vkl_mblk_alloc_records(rec + r, k - r);
        vkl_md_footprint_add(log->dev, 64 * static_cast<int64_t>(fresh));
        r += fresh;
        void* page[BATCH];
        int rc = r < k ? -ENOMEM : vkl_page_pool_get_run(&c->page_reserve, page, k, untouched);
        if (rc) {
            if (r < k)
                kvkl_print("%s: unable to allocate metadata block structure\n", KVKL_LOG_ERROR, card(log));
            else
                kvkl_print("%s: unable to allocate metadata page (%d)\n", KVKL_LOG_ERROR, card(log), rc);
            for (uint32_t j = 0; j < r; j++) {
                vkl_mblk_release(rec[j], pre);
                vkl_md_footprint_add(log->dev, -64);
            }
            return rc;
        }
        for (uint32_t j = 0; j < k; j++) {
            std::memset(static_cast<void*>(rec[j]), 0, sizeof *rec[j]);
            rec[j]->addr = first + at[j];
            rec[j]->page = page[j];
            out[at[j]] = rec[j];
        }
    }
    return 0;
}

}  // namespace

int vkl_page_pool_take(void** out, vkl_page_pool* pool)
{
    kvkl_spin_lock(&pool->lock);
    void* p = pool_pop(pool);
    kvkl_spin_unlock(&pool->lock);
    if (!p) return -ENOMEM;
    *out = p;
    return 0;
}

int vkl_page_pool_get_run(vkl_page_pool* pool, void** out, uint32_t n, bool untouched)
{
    uint32_t got = 0;
    kvkl_spin_lock(&pool->lock);
    while (got < n && (out[got] = pool_pop(pool)) != nullptr) got++;
    kvkl_spin_unlock(&pool->lock);
    if (got == n) return 0;
    if (preallocating(pool->dev)) note_exceeded(pool);
    const uint32_t spares = got;
    got += alloc_0_pages(out + got, n - got, untouched);
    vkl_md_footprint_add(pool->dev, static_cast<int64_t>(got - spares) * VKL_MD_PAGE_BYTES);
    if (got == n) return 0;
    for (uint32_t i = 0; i < got; i++) vkl_page_pool_put(pool, out[i]);
    return -ENOMEM;
}

int vkl_page_pool_get(void** out, vkl_page_pool* pool)
{
    // Spares first in both modes: the pool exists to keep steady-state page
    // allocation off the system allocator.
    const int pre = preallocating(pool->dev);
    if (vkl_page_pool_take(out, pool) == 0) return 0;
    if (pre) note_exceeded(pool);
    void* page = kvkl_alloc_0_page();
    if (!page) return -ENOMEM;
    uint64_t fresh = 1;
    if (!pre) {
        // Refill to the spare level so that steady state stays off the allocator,
        // a batch of pages under one hold of each lock.
        for (;;) {
            kvkl_spin_lock(&pool->lock);
            const uint64_t want =
                pool->spare_count < VKL_PAGE_POOL_SPARES ? VKL_PAGE_POOL_SPARES - pool->spare_count : 0;
            kvkl_spin_unlock(&pool->lock);
            if (!want) break;
            void* run[64];
            const uint32_t k = want < 64 ? static_cast<uint32_t>(want) : 64;
            const uint32_t got = alloc_0_pages(run, k, false);
            fresh += got;
            kvkl_spin_lock(&pool->lock);
            for (uint32_t i = 0; i < got; i++) pool_push(pool, run[i]);
            kvkl_spin_unlock(&pool->lock);
            if (got < k) break;
        }
    }
    vkl_md_footprint_add(pool->dev, static_cast<int64_t>(fresh * VKL_MD_PAGE_BYTES));
    *out = page;
    return 0;
}

int vkl_page_pool_put(vkl_page_pool* pool, void* page)
{
    if (!page) return 0;
    kvkl_spin_lock(&pool->lock);
    const bool spare = preallocating(pool->dev) || pool->spare_count < VKL_PAGE_POOL_SPARES;
    // Counted now, so that puts beside this one see the level it will reach.
    if (spare) pool->spare_count++;
    kvkl_spin_unlock(&pool->lock);
    if (!spare) {
        // Cleared by whoever hands it out next: a page never written (an empty
        // bitmap page) is not made resident only to be given back.
        return_page(pool->dev, page);
        return 0;
    }
    std::memset(page, 0, VKL_MD_PAGE_BYTES);
    kvkl_spin_lock(&pool->lock);
    pool->spare_count--;
    pool_push(pool, page);
    kvkl_spin_unlock(&pool->lock);
    return 0;
}

int vkl_page_pool_prealloc(vkl_page_pool* pool, uint64_t n)
{
    void* got = nullptr;
    uint64_t k = 0;
    for (; k < n; k++) {
        void* p = kvkl_alloc_0_page();
        if (!p) break;
        *static_cast<void**>(p) = got;
        got = p;
    }
    if (k < n) {
        while (got) {
            void* next = *static_cast<void**>(got);
            kvkl_free_0_page(got);
            got = next;
        }
        return -ENOMEM;
    }
    kvkl_spin_lock(&pool->lock);
    while (got) {
        void* next = *static_cast<void**>(got);
        *static_cast<void**>(got) = nullptr;  // spares are zero
        pool_push(pool, got);
        got = next;
    }
    kvkl_spin_unlock(&pool->lock);
    vkl_md_footprint_add(pool->dev, static_cast<int64_t>(n * VKL_MD_PAGE_BYTES));
    return 0;
}

void vkl_page_pool_free_all(vkl_page_pool* pool)
{
    for (;;) {
        kvkl_spin_lock(&pool->lock);
        void* p = pool_pop(pool);
        kvkl_spin_unlock(&pool->lock);
        if (!p) return;
        return_page(pool->dev, p);
    }
}

// ---- blocks ----------------------------------------------------------------------

int vkl_mdblock_get(mblk** out, vkl_log* log, uint64_t addr, int mode)
{
    vkl_mdcache* c = &log->mdcache;
    if (!c->hash) return -ENOMEM;
    kvkl_spin_lock(&c->block_lock);
    mblk* b = chain_find(c, addr);
    int rc = 0;
    if (b) {
        if (mode == VKL_MDBLOCK_CREATE_NEW) rc = -EEXIST;
    } else if (mode == VKL_MDBLOCK_LOOKUP) {
        rc = -ENOENT;
    } else {
        rc = create_block(log, addr, mode, &b);
    }
    if (rc == 0) vkl_mblk_ref(b);
    kvkl_spin_unlock(&c->block_lock);
    if (rc == -ENOMEM) vkl_log_fail(log, VKL_LOG_FAIL_NO_MEMORY);
    if (rc == 0) *out = b;
    return rc;
}

int vkl_mdblock_get_run(vkl_log* log, uint64_t first, uint32_t count, mblk** out)
{
    vkl_mdcache* c = &log->mdcache;
    if (!c->hash) return -ENOMEM;
    // The blocks there are referenced at once (none can go meanwhile); the
    // others get their records and pages without the lock and are linked
    // together, unless a creation beside this one got there first.
    uint32_t missing = 0;
    kvkl_spin_lock(&c->block_lock);
    for (uint32_t i = 0; i < count; i++) {
        out[i] = chain_find(c, first + i);
        if (out[i])
            vkl_mblk_ref(out[i]);
        else
            missing++;
    }
    kvkl_spin_unlock(&c->block_lock);
    const bool pre = preallocating(log->dev);
    // The runs are a bitmap's pages, most of which stay zero: never cleared,
    // and without memory behind them until a write marks them.
    int rc = missing ? make_missing(log, first, count, out, pre, true) : 0;
    kvkl_spin_lock(&c->block_lock);
    for (uint32_t i = 0; i < count && rc == 0; i++) {
        mblk* m = out[i];
        if (!m || m->hash_pprev) continue;
        mblk* other = chain_find(c, m->addr);
        if (!other && at_block_cap(c)) rc = -ENOMEM;
        if (other || rc) continue;
        link_block(c, m);
        vkl_mblk_ref(m);
    }
    if (rc == 0)
        for (uint32_t i = 0; i < count; i++)
            if (!out[i]->hash_pprev) {
                // Made beside this call: its block is the one.
                mblk* other = chain_find(c, out[i]->addr);
                vkl_mblk_ref(other);
                kvkl_spin_unlock(&c->block_lock);
                unmake(log, out[i], pre);
                kvkl_spin_lock(&c->block_lock);
                out[i] = other;
            }
    kvkl_spin_unlock(&c->block_lock);
    if (rc == 0) return 0;
    // Nothing taken stays referenced, nothing made and not linked stays out.
    for (uint32_t i = 0; i < count; i++) {
        mblk* m = out[i];
        out[i] = nullptr;
        if (!m) continue;
        if (m->hash_pprev) {
            vkl_mblk_unref(m);
            continue;
        }
        unmake(log, m, pre);
    }
    vkl_log_fail(log, VKL_LOG_FAIL_NO_MEMORY);
    return rc;
}

void vkl_mdblock_load_init(vkl_mdblock_load* l, vkl_log* log)
{
    std::memset(static_cast<void*>(l), 0, sizeof *l);
    l->log = log;
}

int vkl_mdblock_load_next(vkl_mdblock_load* l, uint64_t addr, mblk** out)
{
    vkl_log* log = l->log;
    if (l->handed == l->made_count) {
        l->handed = l->made_count = 0;
        std::memset(l->made, 0, sizeof l->made);
        const bool pre = preallocating(log->dev);
        const int rc = log->mdcache.hash ? make_missing(log, 0, VKL_MDBLOCK_LOAD_BATCH, l->made, pre, false) : -ENOMEM;
        if (rc) {
            for (mblk*& m : l->made) {
                if (m) unmake(log, m, pre);
                m = nullptr;
            }
            vkl_log_fail(log, VKL_LOG_FAIL_NO_MEMORY);
            return rc;
        }
        l->made_count = VKL_MDBLOCK_LOAD_BATCH;
    }
    mblk* m = l->made[l->handed];
    l->made[l->handed++] = nullptr;
    m->addr = addr;
    m->list_next = nullptr;
    if (l->last)
        l->last->list_next = m;
    else
        l->first = m;
    l->last = m;
    l->count++;
    *out = m;
    return 0;
}

int vkl_mdblock_load_finish(vkl_mdblock_load* l)
{
    vkl_log* log = l->log;
    vkl_mdcache* c = &log->mdcache;
    int rc = 0;
    mblk* linked_from = nullptr;  // the first block this load linked
    uint32_t linked = 0;
    for (mblk* m = l->first; m && rc == 0;) {
        kvkl_spin_lock(&c->block_lock);
        for (uint32_t k = 0; m && k < VKL_MDBLOCK_LOAD_BATCH; k++) {
            if (chain_find(c, m->addr)) {
                rc = -EEXIST;
                break;
            }
            if (at_block_cap(c)) {
                rc = -ENOMEM;
                break;
            }
            mblk* next = m->list_next;
            link_block(c, m);  // at the list's tail: load order is creation order
            if (!linked_from) linked_from = m;
            linked++;
            m = next;
        }
        kvkl_spin_unlock(&c->block_lock);
        if (rc == 0) continue;
        // Those linked go again (nobody took them: the log is still loading),
        // then the rest of the chain as never linked.
        kvkl_spin_lock(&c->block_lock);
        for (mblk* b = linked_from; linked; linked--) {
            mblk* next = b->list_next;
            free_block(log, b);
            b = next;
        }
        kvkl_spin_unlock(&c->block_lock);
        l->first = m;
    }
    if (rc == 0) l->first = nullptr;
    l->last = nullptr;
    vkl_mdblock_load_abandon(l);
    if (rc == -ENOMEM) vkl_log_fail(log, VKL_LOG_FAIL_NO_MEMORY);
    return rc;
}

void vkl_mdblock_load_abandon(vkl_mdblock_load* l)
{
    vkl_log* log = l->log;
    const bool pre = preallocating(log->dev);
    for (mblk* m = l->first; m;) {
        mblk* next = m->list_next;
        unmake(log, m, pre);
        m = next;
    }
    for (uint32_t i = l->handed; i < l->made_count; i++) unmake(log, l->made[i], pre);
    vkl_mdblock_load_init(l, log);
}

int vkl_mdblock_alloc(vkl_log* log, mblk** out, uint64_t first, uint64_t end, uint64_t* cursor)
{
    if (first >= end) return -EEXIST;
    if (*cursor < first || *cursor >= end) *cursor = first;
    const uint64_t start = *cursor;
    for (;;) {
        uint64_t cand = *cursor;
        *cursor = cand + 1 >= end ? first : cand + 1;
        int rc = vkl_mdblock_get(out, log, cand, VKL_MDBLOCK_CREATE_NEW);
        if (rc != -EEXIST) return rc;  // 0, or -ENOMEM with the log failed
        if (*cursor == start) return -EEXIST;
    }
}

int vkl_mdblock_put(vkl_log* log, mblk* b)
{
    vkl_mdcache* c = &log->mdcache;
    kvkl_spin_lock(&c->block_lock);
    int rc = -EBUSY;
    if (vkl_mblk_refs(b) == 0) {
        free_block(log, b);
        rc = 0;
    }
    kvkl_spin_unlock(&c->block_lock);
    return rc;
}

void vkl_mdblock_release(vkl_log* log, mblk* b)
{
    if (vkl_mblk_unref(b) == 0) vkl_mdblock_put(log, b);
}

int vkl_mdblock_drop(vkl_log* log, uint64_t addr)
{
    vkl_mdcache* c = &log->mdcache;
    if (!c->hash) return -ENOENT;
    kvkl_spin_lock(&c->block_lock);
    mblk* b = chain_find(c, addr);
    int rc = -ENOENT;
    if (b) {
        rc = -EBUSY;
        if (vkl_mblk_refs(b) == 0) {
            free_block(log, b);
            rc = 0;
        }
    }
    kvkl_spin_unlock(&c->block_lock);
    return rc;
}

// ---- the cache -------------------------------------------------------------------

int vkl_mdcache_init(vkl_log* log)
{
    vkl_mdcache* c = &log->mdcache;
    std::memset(static_cast<void*>(c), 0, sizeof *c);
    // The footprint is counted in the log's record of the channel.
    if (log->dev && !vkl_log_chan_of(log->dev)) return -ENOMEM;
    vkl_page_pool_init(&c->page_reserve, log->dev);
    kvkl_spin_lock_init(&c->block_lock);
    uint32_t sector = log->geometry.sector_bytes ? log->geometry.sector_bytes : 512;
    c->sectors_per_block = (sector + VKL_MD_PAGE_BYTES - 1) / sector;
    c->ckpt_last_eb = ~0u;
    c->hash = static_cast<mblk**>(kvkl_zalloc(VKL_MD_HASH_BUCKETS * sizeof(mblk*), KVKL_TAG_VALUE));
    return c->hash ? 0 : -ENOMEM;
}

void vkl_mdcache_teardown(vkl_log* log)
{
    vkl_mdcache* c = &log->mdcache;
    if (c->hash) {
        kvkl_spin_lock(&c->block_lock);
        while (c->list_head) free_block(log, c->list_head);
        kvkl_spin_unlock(&c->block_lock);
        kvkl_free(c->hash);
        c->hash = nullptr;
    }
    if (c->page_reserve.free_spares) vkl_page_pool_free_all(&c->page_reserve);
    if (c->reserved_records) {
        vkl_mblk_unreserve(c->reserved_records);
        vkl_md_footprint_add(log->dev, -static_cast<int64_t>(64 * c->reserved_records));
        c->reserved_records = 0;
    }
}

int vkl_mdcache_purge(vkl_log* log)
{
    vkl_mdcache* c = &log->mdcache;
    if (!c->hash) return 0;
    uint32_t kept = 0;
    kvkl_spin_lock(&c->block_lock);
    for (mblk* b = c->list_head; b;) {
        mblk* next = b->list_next;
        if (vkl_mblk_refs(b) == 0)
            free_block(log, b);
        else
            kept++;
        b = next;
    }
    kvkl_spin_unlock(&c->block_lock);
    if (!kept) return 0;
    kvkl_print("%s: metadata purge kept %u referenced blocks\n", KVKL_LOG_WARN, card(log), kept);
    return -EBUSY;
}

int vkl_mdcache_reserve(vkl_log* log, uint64_t n)
{
    int rc = vkl_mblk_reserve(n);
    if (rc) return rc;
    vkl_md_footprint_add(log->dev, static_cast<int64_t>(64 * n));
    rc = vkl_page_pool_prealloc(&log->mdcache.page_reserve, n);
    if (rc) {
        vkl_mblk_unreserve(n);
        vkl_md_footprint_add(log->dev, -static_cast<int64_t>(64 * n));
        return rc;
    }
    log->mdcache.reserved_records += n;
    return 0;
}

uint32_t vkl_mdcache_blocks(vkl_log* log)
{
    kvkl_spin_lock(&log->mdcache.block_lock);
    uint32_t n = log->mdcache.blocks;
    kvkl_spin_unlock(&log->mdcache.block_lock);
    return n;
}

void vkl_mdcache_for_each(vkl_log* log, void (*fn)(mblk* b, void* ctx), void* ctx)
{
    kvkl_spin_lock(&log->mdcache.block_lock);
    for (mblk* b = log->mdcache.list_head; b; b = b->list_next) fn(b, ctx);
    kvkl_spin_unlock(&log->mdcache.block_lock);
}
