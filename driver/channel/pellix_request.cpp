// Hardware requests, I/O contexts and the per-channel request pools.
//
// The pools keep every request and context of a channel, allocated once at
// channel start. A per-processor record in front of the channel lists keeps
// up to 128 of each close to the processor that uses them. Threads here are
// preemptible and migrate between processors, so each processor record has
// its own spin lock; the lock order is pool lock before a processor lock.
#include "driver/channel/pellix_request.h"

#include <atomic>
#include <cstring>
#include <new>

#include "driver/channel/nand_dev.h"
#include "driver/channel/retire.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"
#include "driver/platform/services/kvkl_wq.h"

// ---------------------------------------------------------------------------
// Names

static const char* const type_names[] = {
#define X(v, id, name) name,
    PELLIX_REQUEST_TYPES(X)
#undef X
        "invalid_request_type",
};
static_assert(sizeof(type_names) / sizeof(type_names[0]) == 11);

static const char* const format_names[] = {
#define X(v, id, name) name,
    PELLIX_DATA_FORMATS(X)
#undef X
        "invalid-op",
};
static_assert(sizeof(format_names) / sizeof(format_names[0]) == 8);

const char* const pellix_resource_names[PELLIX_RES_NCLASSES] = {
#define X(i, name, max) name,
    PELLIX_RESOURCE_CLASSES(X)
#undef X
};

const uint32_t pellix_resource_hw_max[PELLIX_RES_NCLASSES] = {
#define X(i, name, max) max,
    PELLIX_RESOURCE_CLASSES(X)
#undef X
};

const char* pellix_request_type_name(int32_t type)
{
    if (type == PELLIX_REQ_UNINITIALIZED) return "uninitialized";
    if (type < 0 || type >= PELLIX_REQ_NTYPES) return type_names[PELLIX_REQ_NTYPES];
    return type_names[type];
}

const char* pellix_data_format_name(uint32_t format)
{
    return format_names[format < PELLIX_FMT_NFORMATS ? format : PELLIX_FMT_NFORMATS];
}

// ---------------------------------------------------------------------------
// Hand-off of a completion (declared with the completion path in retire.h;
// kept with the request so that layers handing completions on link without
// the completion path)

void pellix_request_hand_off(pellix_request* req, vkl_cpu_wq_item* item, void* context, int32_t status)
{
    item->context = context;
    item->status = status;
    item->hw = req;
    // The callback's context is not read after the callback returns.
    req->private_data = item;
    pellix_request_flags_set(req, PELLIX_RF_CALLER_RELEASES | PELLIX_RF_HANDED_OFF);
}

// ---------------------------------------------------------------------------
// Reset and dump

void pellix_request_reset(pellix_request* req)
{
    req->type = PELLIX_REQ_UNINITIALIZED;
    req->flags = 0;
    req->sync_class = 1;
    kvkl_list_init(&req->chain);
    req->queue_seq = 0;
    memset(req->erase_status, 0, sizeof(req->erase_status));
    req->status = 0;
    req->packet_addr = 0;
    req->packet_span = 0;
    // A groomer append's descriptors name its engine's slots: never carried
    // into the request's next use.
    req->desc_ring = nullptr;
    req->desc_ring_size = 0;
    req->desc_first = req->desc_end = req->desc_cursor = 0;
    req->length = 0;
    req->data_format = PELLIX_FMT_UNINITIALIZED;
    req->log_layout = {};
    req->first_page = {};
    req->callback = nullptr;
    req->private_data = nullptr;
    req->dma_map = nullptr;
    req->sgl = nullptr;
    req->sgl_offset = 0;
    for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++) {
        req->rr_pad[b] = 0xffffffffu;
        req->rr_leb[b] = PELLIX_LEB_NONE;
    }
    req->rr_key = 0;
    req->rr_slot = nullptr;
    req->rber_stats = nullptr;
    req->opcode = 0;
    req->ecc_mode = 0;
    req->submit_time = 0;
    req->eb_count = 0;
    req->merge_head = nullptr;
    req->merge_next = nullptr;
    req->opener_buffer = -1;
    req->footer_buffer = -1;
    req->index_buffers = 0;
    req->eq_settings_banks = 0;
    req->queue = nullptr;
    kvkl_list_init(&req->wq.link);
    req->group = req;
    req->members = 1;
    req->unissued = 1;
    req->issue_state = PELLIX_ISSUE_NONE;
    req->read_class = PELLIX_READ_CLASS_NONE;
    req->bank_mask = 0;
    req->nand_size = 0;
    req->addr = uint64_t(PELLIX_LEB_NONE) << 32;
    req->cursor = {};
    req->err_page = {};
    req->fail_detail = 0;
    req->fail_word = 0;
    req->chunks_delivered = 0;
    req->wq.submit_cpu = -1;
    req->wq.markers = 0;
    req->wq.barrier = 0;
}

void pellix_request_dump(const pellix_request* req, const char* prefix)
{
    kvkl_print("%s %s request %p\n", KVKL_LOG_VERBOSE, prefix, pellix_request_type_name(req->type),
               static_cast<const void*>(req));
    kvkl_print("%s    %s leb %u offset %u length %u flags 0x%llx\n", KVKL_LOG_VERBOSE, prefix,
               pellix_data_format_name(req->data_format), unsigned((req->addr >> 32) & 0xffff),
               unsigned(uint32_t(req->addr)), unsigned(req->length), static_cast<unsigned long long>(req->flags));
    kvkl_print("%s    scatter/gather list:\n", KVKL_LOG_VERBOSE, prefix);
    if (req->sgl) kvkl_sgl_dump(req->sgl, nullptr, prefix);
}

// ---------------------------------------------------------------------------
// Pools

static uint32_t ioctx_sgl_elems(const nand_dev* dev)
{
    uint32_t n = (dev->page_size + 4095) / 4096 + 2;
    return n > 257 ? n : 257;
}

static void pool_bytes_add(nand_dev* dev, int64_t bytes)
{
    kvkl_spin_lock(&dev->pool_bytes_lock);
    dev->pool_bytes += uint64_t(bytes);
    if (dev->pool_bytes > dev->pool_bytes_peak) dev->pool_bytes_peak = dev->pool_bytes;
    kvkl_spin_unlock(&dev->pool_bytes_lock);
}

// Every request and context is also on an ownership list (through a link
// kept past the end of the accounted record) so that teardown finds those a
// processor record or a caller still holds.
struct pool_request {
    pellix_request req;
    kvkl_list_entry owner_link;
};
struct pool_ioctx {
    varkel_ioctx ctx;
    kvkl_list_entry owner_link;
};
static_assert(sizeof(pool_request) <= PELLIX_REQUEST_BYTES);
static_assert(sizeof(pool_ioctx) <= VARKEL_IOCTX_BYTES);
static_assert(PELLIX_REQUEST_BYTES % alignof(pool_request) == 0 && VARKEL_IOCTX_BYTES % alignof(pool_ioctx) == 0);

// The requests and the contexts are each one block (the first on its
// ownership list is the block's start): one allocation, and one DMA
// registration, instead of one per record.
static void free_all(nand_dev* dev)
{
    int64_t bytes = 0;
    void* requests = nullptr;
    void* contexts = nullptr;
    if (kvkl_list_entry* e = kvkl_list_remove_head(&dev->all_requests)) {
        requests = KVKL_CONTAINING_RECORD(e, pool_request, owner_link);
        bytes += PELLIX_REQUEST_BYTES;
    }
    while (kvkl_list_remove_head(&dev->all_requests)) bytes += PELLIX_REQUEST_BYTES;
    if (kvkl_list_entry* e = kvkl_list_remove_head(&dev->all_ioctx)) {
        contexts = KVKL_CONTAINING_RECORD(e, pool_ioctx, owner_link);
        bytes += VARKEL_IOCTX_BYTES;
    }
    while (kvkl_list_remove_head(&dev->all_ioctx)) bytes += VARKEL_IOCTX_BYTES;
    kvkl_free(requests);
    kvkl_free(contexts);
    kvkl_free(dev->ioctx_sgls);
    kvkl_free(dev->ioctx_sgl_elems);
    dev->ioctx_sgls = nullptr;
    dev->ioctx_sgl_elems = nullptr;
    kvkl_list_init(&dev->free_requests);
    kvkl_list_init(&dev->free_ioctx);
    pellix_count_set(dev->free_request_count, 0);
    pellix_count_set(dev->free_ioctx_count, 0);
    if (dev->percpu_pools) {
        for (uint32_t i = 0; i < dev->percpu_count; i++) dev->percpu_pools[i].~pellix_percpu_pool();
        kvkl_free(dev->percpu_pools);
        dev->percpu_pools = nullptr;
    }
    dev->percpu_count = 0;
    if (bytes) pool_bytes_add(dev, -bytes);
}

int pellix_initialize_request_allocator(nand_dev* dev)
{
    uint32_t n = dev->max_requests ? dev->max_requests : 5000;
    if (n < 1024) n = 1024;
    if (n > 16384) n = 16384;
    dev->max_requests = n;

    kvkl_spin_lock_init(&dev->pool_lock);
    kvkl_spin_lock_init(&dev->pool_bytes_lock);
    kvkl_cv_init(&dev->pool_cv);
    kvkl_list_init(&dev->free_requests);
    kvkl_list_init(&dev->free_ioctx);
    kvkl_list_init(&dev->all_requests);
    kvkl_list_init(&dev->all_ioctx);
    pellix_count_set(dev->free_request_count, 0);
    pellix_count_set(dev->free_ioctx_count, 0);
    pellix_chan_flags_clear(dev, PELLIX_CF_POOL_WAITER);

    uint32_t cpus = kvkl_cpu_count();
    if (!cpus) cpus = 1;
    void* mem = kvkl_zalloc(sizeof(pellix_percpu_pool) * cpus, KVKL_TAG_KOBJ);
    if (!mem) return -ENOMEM;
    dev->percpu_pools = static_cast<pellix_percpu_pool*>(mem);
    for (uint32_t i = 0; i < cpus; i++) {
        pellix_percpu_pool* p = new (&dev->percpu_pools[i]) pellix_percpu_pool();
        kvkl_spin_lock_init(&p->lock);
        kvkl_list_init(&p->requests);
        kvkl_list_init(&p->ioctx);
    }
    dev->percpu_count = cpus;

    // Zeroed, and every record is written below: its pages come in at once.
    auto* requests = static_cast<uint8_t*>(kvkl_zalloc_dense(size_t(PELLIX_REQUEST_BYTES) * n, KVKL_TAG_KOBJ));
    if (!requests) {
        kvkl_print("varkel: %s: unable to allocate %d requests. Try using the max_requests module parameter.\n",
                   KVKL_LOG_ERROR, pellix_dev_name(dev), int(n));
        free_all(dev);
        return -ENOMEM;
    }
    for (uint32_t i = 0; i < n; i++) {
        auto* pr = reinterpret_cast<pool_request*>(requests + size_t(PELLIX_REQUEST_BYTES) * i);
        kvkl_list_insert_tail(&dev->all_requests, &pr->owner_link);
        pr->req.channel = dev;
        kvkl_list_init(&pr->req.chain);
        kvkl_list_insert_tail(&dev->free_requests, &pr->req.wq.link);
        pellix_count_add(dev->free_request_count, 1);
        pool_bytes_add(dev, PELLIX_REQUEST_BYTES);
    }
    // The contexts' scatter lists in two blocks, their elements apart from
    // their headers: zeroed pages cost nothing until a context first maps a
    // transfer, and most of the pool's contexts never do.
    const uint32_t elems = ioctx_sgl_elems(dev);
    dev->ioctx_sgls = static_cast<kvkl_sgl*>(kvkl_zalloc_dense(sizeof(kvkl_sgl) * n, KVKL_TAG_KOBJ));
    dev->ioctx_sgl_elems =
        static_cast<kvkl_sgl_elem*>(kvkl_zalloc(sizeof(kvkl_sgl_elem) * size_t(elems) * n, KVKL_TAG_KOBJ));
    auto* contexts = dev->ioctx_sgls && dev->ioctx_sgl_elems
                         ? static_cast<uint8_t*>(kvkl_zalloc_dense(size_t(VARKEL_IOCTX_BYTES) * n, KVKL_TAG_KOBJ))
                         : nullptr;
    if (!contexts) {
        kvkl_print("varkel: %s: unable to allocate %d IO contexts. Try using the max_requests module parameter.\n",
                   KVKL_LOG_ERROR, pellix_dev_name(dev), int(n));
        free_all(dev);
        return -ENOMEM;
    }
    for (uint32_t i = 0; i < n; i++) {
        auto* pc = reinterpret_cast<pool_ioctx*>(contexts + size_t(VARKEL_IOCTX_BYTES) * i);
        kvkl_sgl* sgl = &dev->ioctx_sgls[i];
        kvkl_sgl_init(sgl, dev->ioctx_sgl_elems + size_t(elems) * i, elems);
        pc->ctx.sgl = sgl;
        pc->ctx.channel = dev;
        kvkl_list_insert_tail(&dev->all_ioctx, &pc->owner_link);
        kvkl_list_insert_tail(&dev->free_ioctx, &pc->ctx.free_link);
        pellix_count_add(dev->free_ioctx_count, 1);
        pool_bytes_add(dev, VARKEL_IOCTX_BYTES);
    }
    return 0;
}

void pellix_request_allocator_free(nand_dev* dev)
{
    if (!dev->all_requests.flink) return;  // pools never built
    free_all(dev);
}

// The channel lists' counts change under the pool lock; a put reads them
// without it to choose where an entry goes.
static void shared_count_add(std::atomic<uint32_t>& count, int32_t delta) { pellix_count_add(count, uint32_t(delta)); }

static pellix_percpu_pool* my_pool(nand_dev* dev) { return &dev->percpu_pools[kvkl_current_cpu() % dev->percpu_count]; }

// Moves every processor record's entries to the channel lists (pool lock held).
static void drain_percpu_locked(nand_dev* dev)
{
    for (uint32_t i = 0; i < dev->percpu_count; i++) {
        pellix_percpu_pool* p = &dev->percpu_pools[i];
        kvkl_spin_lock_dpc(&p->lock);
        kvkl_list_entry* e;
        while ((e = kvkl_list_remove_head(&p->requests))) {
            kvkl_list_insert_tail(&dev->free_requests, e);
            shared_count_add(dev->free_request_count, 1);
        }
        while ((e = kvkl_list_remove_head(&p->ioctx))) {
            kvkl_list_insert_tail(&dev->free_ioctx, e);
            shared_count_add(dev->free_ioctx_count, 1);
        }
        p->request_count = p->ioctx_count = 0;
        kvkl_spin_unlock_dpc(&p->lock);
    }
}

// Takes what the lists in `need` ask for from the channel lists, waiting when
// asked to. Pool lock held; false when the caller gets nothing.
static bool take_shared_locked(nand_dev* dev, bool want_req, bool want_ctx, uint32_t flags, pellix_request** req,
                               varkel_ioctx** ctx)
{
    for (;;) {
        bool have_req = !want_req || pellix_count_get(dev->free_request_count);
        bool have_ctx = !want_ctx || pellix_count_get(dev->free_ioctx_count);
        if (!(have_req && have_ctx)) {
            // Entries parked in processor records are not lost to a taker that
            // would otherwise wait for a put.
            drain_percpu_locked(dev);
            have_req = !want_req || pellix_count_get(dev->free_request_count);
            have_ctx = !want_ctx || pellix_count_get(dev->free_ioctx_count);
        }
        if (have_req && have_ctx) break;
        if (!(flags & PELLIX_GET_WAIT)) return false;
        pellix_chan_flags_set(dev, PELLIX_CF_POOL_WAITER);
        // A put that read the channel count before it fell to nothing puts
        // into a processor record without the pool lock, and looks for the
        // waiter flag after that. Once the flag is visible such a put either
        // sees it (and wakes us) or put early enough for this look to find it.
        drain_percpu_locked(dev);
        if ((!want_req || pellix_count_get(dev->free_request_count)) &&
            (!want_ctx || pellix_count_get(dev->free_ioctx_count)))
            continue;
        kvkl_cv_wait(&dev->pool_cv, &dev->pool_lock, KVKL_WAIT_FOREVER, 0);
    }
    if (want_req) {
        *req = pellix_request_from_queue_link(kvkl_list_remove_head(&dev->free_requests));
        shared_count_add(dev->free_request_count, -1);
    }
    if (want_ctx) {
        *ctx = KVKL_CONTAINING_RECORD(kvkl_list_remove_head(&dev->free_ioctx), varkel_ioctx, free_link);
        shared_count_add(dev->free_ioctx_count, -1);
    }
    return true;
}

static void prepare_request(nand_dev* dev, pellix_request* req)
{
    pellix_request_reset(req);
    req->channel = dev;
    req->ioctx = nullptr;
    std::atomic_ref<uint32_t>(req->outstanding).store(1, std::memory_order_relaxed);
}

varkel_ioctx* pellix_request_get(nand_dev* dev, uint32_t flags)
{
    if (pellix_channel_failed(dev)) return nullptr;
    pellix_request* req = nullptr;
    varkel_ioctx* ctx = nullptr;

    pellix_percpu_pool* p = my_pool(dev);
    kvkl_spin_lock(&p->lock);
    if (p->request_count && p->ioctx_count) {
        req = pellix_request_from_queue_link(kvkl_list_remove_head(&p->requests));
        ctx = KVKL_CONTAINING_RECORD(kvkl_list_remove_head(&p->ioctx), varkel_ioctx, free_link);
        p->request_count--;
        p->ioctx_count--;
    }
    kvkl_spin_unlock(&p->lock);

    if (!req) {
        kvkl_spin_lock(&dev->pool_lock);
        bool ok = take_shared_locked(dev, true, true, flags, &req, &ctx);
        kvkl_spin_unlock(&dev->pool_lock);
        if (!ok) return nullptr;
    }
    // A put returns the pair to the record of the thread that took it: a
    // submitter finds what its completions gave back in its own record, not
    // in the channel lists.
    ctx->pool_home = uint32_t(p - dev->percpu_pools);
    ctx->request = req;
    ctx->channel = dev;
    ctx->flags = 0;
    kvkl_sgl_reset(ctx->sgl);
    prepare_request(dev, req);
    req->ioctx = ctx;
    req->sgl = ctx->sgl;
    return ctx;
}

pellix_request* pellix_request_get_bare(nand_dev* dev, uint32_t flags, pellix_request** group)
{
    if (pellix_channel_failed(dev)) return nullptr;
    pellix_request* req = nullptr;
    pellix_percpu_pool* p = my_pool(dev);
    kvkl_spin_lock(&p->lock);
    if (p->request_count) {
        req = pellix_request_from_queue_link(kvkl_list_remove_head(&p->requests));
        p->request_count--;
    }
    kvkl_spin_unlock(&p->lock);
    if (!req) {
        kvkl_spin_lock(&dev->pool_lock);
        bool ok = take_shared_locked(dev, true, false, flags, &req, nullptr);
        kvkl_spin_unlock(&dev->pool_lock);
        if (!ok) return nullptr;
    }
    prepare_request(dev, req);
    if (!group) return req;
    if (!*group) {
        *group = req;
    } else {
        pellix_request* head = *group;
        kvkl_list_insert_tail(&head->chain, &req->chain);
        std::atomic_ref<uint32_t>(head->outstanding).fetch_add(1);
    }
    return req;
}

// Returns one part: to its home record (else this processor's) while that
// holds fewer than 128 and the channel list holds at least 128, else to the
// channel list.
static void put_part(nand_dev* dev, kvkl_list_entry* link, bool is_request, uint32_t home)
{
    uint32_t shared = pellix_count_get(is_request ? dev->free_request_count : dev->free_ioctx_count);
    if (shared >= PELLIX_PERCPU_CACHE_MAX) {
        pellix_percpu_pool* p = home < dev->percpu_count ? &dev->percpu_pools[home] : my_pool(dev);
        kvkl_spin_lock(&p->lock);
        uint32_t* count = is_request ? &p->request_count : &p->ioctx_count;
        if (*count < PELLIX_PERCPU_CACHE_MAX) {
            kvkl_list_insert_head(is_request ? &p->requests : &p->ioctx, link);
            ++*count;
            kvkl_spin_unlock(&p->lock);
            return;
        }
        kvkl_spin_unlock(&p->lock);
    }
    kvkl_spin_lock(&dev->pool_lock);
    if (is_request) {
        kvkl_list_insert_head(&dev->free_requests, link);
        shared_count_add(dev->free_request_count, 1);
    } else {
        kvkl_list_insert_head(&dev->free_ioctx, link);
        shared_count_add(dev->free_ioctx_count, 1);
    }
    kvkl_spin_unlock(&dev->pool_lock);
}

void pellix_request_put(pellix_request* req)
{
    nand_dev* dev = req->channel;
    varkel_ioctx* ctx = req->ioctx;
    if (ctx) {
        ctx->request = nullptr;
        req->ioctx = nullptr;
    }
    req->queue = nullptr;
    kvkl_list_init(&req->chain);
    // A request without context goes to the putting thread's record.
    const uint32_t home = ctx ? ctx->pool_home : UINT32_MAX;
    put_part(dev, &req->wq.link, true, home);
    if (ctx) put_part(dev, &ctx->free_link, false, home);
    // The flag changes only under the pool lock, so a waiter is never missed.
    if (pellix_chan_flags(dev) & PELLIX_CF_POOL_WAITER) {
        kvkl_spin_lock(&dev->pool_lock);
        if (pellix_chan_flags_clear(dev, PELLIX_CF_POOL_WAITER) & PELLIX_CF_POOL_WAITER)
            kvkl_cv_broadcast(&dev->pool_cv);
        kvkl_spin_unlock(&dev->pool_lock);
    }
}

void pellix_request_put_list(kvkl_list_entry* list)
{
    kvkl_list_entry* e;
    while ((e = kvkl_list_remove_head(list))) pellix_request_put(pellix_request_from_queue_link(e));
}
