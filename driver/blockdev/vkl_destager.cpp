// The destager: see vkl_destager.h. Its thread walks the chain from the
// oldest EB, fills range objects with the EB's dirty packets, hands them to
// the caching client, and cleans or ditches what the client gives back.
// Dirty runs are read from flash asynchronously, up to ten reads at once;
// each read's scatter list puts every packet's header into the packet's
// descriptor and its data straight into the range's buffer, and the
// completion takes the sector from the header. The ten range objects and
// the ten read requests are taken once, at creation.
#include "driver/blockdev/vkl_destager.h"

#include <cerrno>
#include <cstring>

#include "driver/blockdev/vkl_blockdev.h"
#include "driver/blockdev/vkl_vsu.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/pellix_request.h"
#include "driver/channel/readpath.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/log/vkl_digest.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_packet.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_vbm.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

constexpr uint32_t TAG = 0x5453444B;  // "KDST"
constexpr uint64_t LONG_WAIT_US = 20000000;  // 20 s
constexpr uint64_t IDLE_PAUSE_US = 1000000;  // between walks that found nothing
constexpr uint16_t NO_EB = 0xFFFF;
constexpr int32_t HINT_STOP = 0x7FFFFFFF;

enum : uint32_t {
    ST_NONE = 0,
    ST_CHOSEN = 1,
    ST_READING = 2,
    ST_READ = 3,
    ST_LEAVING = 4,
    ST_DONE = 5,
};
// Wait flags.
enum : uint32_t {
    W_NO_READ = 0x01,
    W_NO_RANGE = 0x02,
    W_IDLE = 0x04,
    W_IN_FLIGHT = 0x10,
    W_PAUSE = 0x20,
    W_STOP_AFTER_RANGE = 0x40,
};
// Work flags.
enum : uint32_t { K_STOP = 0x01, K_EXITED = 0x02, K_FILLED = 0x04, K_GROOMER = 0x08, K_RETURNED = 0x10 };

}  // namespace

// One of the destager's flash reads: a run of packets of one range.
struct vkl_destage_read {
    vkl_destager* owner;
    varkel_ioctx* ctx;  // the channel request, held from creation to stop
    vkl_destage_range* range;
    uint32_t first_slot, count;
    uint16_t eb;
};

struct vkl_destager {
    vkl_bdev* bdev;
    vkl_log* log;
    kvkl_spinlock lock;  // main
    kvkl_spinlock cv_lock;
    kvkl_cv cv;  // the thread's wake-ups and the stopper's
    kvkl_spinlock returned_lock;
    vkl_destage_range ranges[VKL_DESTAGE_RANGES];
    kvkl_list_entry free_list, filled_list, client_list, returned_list;
    uint32_t free_count, client_count;
    vkl_destage_range* filling;
    uint16_t eb;  // NO_EB none
    uint64_t sequence;
    uint16_t groomer_eb;  // NO_EB none
    uint32_t walked;
    uint64_t total;
    uint32_t read_in_eb;
    uint32_t limit;
    uint32_t position;
    uint32_t state;
    uint32_t last_range;
    uint32_t wait_flags, work_flags;
    vkl_destage_request* request;
    uint32_t per_range;
    int32_t hint;
    // The pause's end is written under the main lock and read by the thread
    // under the wait lock (where a new request's wake-up reaches it): atomic.
    uint64_t eb_start_us, pause_us, deadline_us;
    vkl_destage_read reads[VKL_DESTAGE_READS];
    vkl_destage_read* free_reads[VKL_DESTAGE_READS];
    uint32_t free_read_count;  // under the main lock; read atomically without it
    uint32_t sg_pages;  // scatter-gather elements of a read request
    uint32_t read_failed;  // a read's scatter list could not be built
    bool read_blocked;  // the thread's last step waits for a read
};

namespace {

vkl_destager* of(vkl_bdev* bdev) { return bdev ? bdev->destager.load(std::memory_order_acquire) : nullptr; }

uint64_t pause_end(const vkl_destager* d) { return __atomic_load_n(&d->deadline_us, __ATOMIC_RELAXED); }

void set_pause(vkl_destager* d, uint64_t pause, uint64_t end)
{
    d->pause_us = pause;
    __atomic_store_n(&d->deadline_us, end, __ATOMIC_RELAXED);
}

// The request as the sleeping thread sees it, without the main lock.
bool has_request(const vkl_destager* d) { return __atomic_load_n(&d->request, __ATOMIC_RELAXED) != nullptr; }

void set_request(vkl_destager* d, vkl_destage_request* req) { __atomic_store_n(&d->request, req, __ATOMIC_RELAXED); }

void wake(vkl_destager* d)
{
    kvkl_spin_lock(&d->cv_lock);
    kvkl_cv_broadcast(&d->cv);
    kvkl_spin_unlock(&d->cv_lock);
}

void set_work(vkl_destager* d, uint32_t f)
{
    kvkl_spin_lock(&d->cv_lock);
    d->work_flags |= f;
    kvkl_cv_broadcast(&d->cv);
    kvkl_spin_unlock(&d->cv_lock);
}

void range_reset(vkl_destager* d, vkl_destage_range* r)
{
    r->count = 0;
    r->last = 0;
    r->request = nullptr;
    r->eb = NO_EB;
    r->sequence = 0;
    r->first_packet = r->last_packet = 0;
    for (uint32_t i = 0; i < d->per_range; i++) r->sectors[i] = VKL_DESTAGE_SKIP;
}

// Under the main lock.
void put_free(vkl_destager* d, vkl_destage_range* r)
{
    range_reset(d, r);
    kvkl_list_insert_tail(&d->free_list, &r->link);
    d->free_count++;
}

vkl_destage_range* range_of(kvkl_list_entry* e) { return reinterpret_cast<vkl_destage_range*>(e); }

uint64_t dirty_of(const uint64_t* hist)
{
    uint64_t n = 0;
    for (int v = 1; v < 16; v += 2) n += vkl_digest_hist_get(hist, v);
    return n;
}

uint64_t eb_dirty(vkl_log* log, uint16_t eb)
{
    vkl_log_eb* rec = &log->ebs[eb];
    kvkl_spin_lock(&rec->digest_lock);
    uint64_t n = dirty_of(rec->digest_hist);
    kvkl_spin_unlock(&rec->digest_lock);
    return n;
}

uint64_t digest_page(vkl_log* log, uint16_t eb, uint32_t page)
{
    return VKL_DIGEST_BLOCK_BASE + uint64_t(eb) * log->md.digest_pages_per_eb + page;
}

// Whether the packet's cache state says dirty (its digest page loaded).
bool packet_dirty(vkl_log* log, uint16_t eb, uint32_t packet)
{
    mblk* b = nullptr;
    if (vkl_mdblock_get(&b, log, digest_page(log, eb, packet / VKL_DIGEST_ENTRIES_PER_PAGE), VKL_MDBLOCK_LOOKUP))
        return false;
    vkl_mblk_pin(b);
    const bool dirty = vkl_digest_entry(b->page, packet % VKL_DIGEST_ENTRIES_PER_PAGE) & 1;
    vkl_mblk_unpin(b);
    vkl_mblk_unref(b);
    return dirty;
}

bool packet_valid(vkl_log* log, uint16_t eb, uint32_t packet)
{
    return log->vbm && vkl_vbm_test(log->vbm, vkl_vbm_bit(log, eb, packet));
}

// Clears bit 0 of the valid packets of a run of the EB; the EB's digest
// lock is held (invalidation takes it too, so a packet cannot lose its
// data meanwhile). The histogram changes go into `h`.
int clean_run(vkl_log* log, uint16_t eb, uint32_t first, uint32_t count, uint64_t* h)
{
    uint32_t p = first;
    while (p < first + count) {
        const uint32_t page = p / VKL_DIGEST_ENTRIES_PER_PAGE, off = p % VKL_DIGEST_ENTRIES_PER_PAGE;
        uint32_t n = VKL_DIGEST_ENTRIES_PER_PAGE - off;
        if (n > first + count - p) n = first + count - p;
        mblk* b = nullptr;
        int rc = vkl_mdblock_get(&b, log, digest_page(log, eb, page), VKL_MDBLOCK_LOOKUP);
        if (rc) return rc;
        vkl_mblk_pin(b);
        for (uint32_t i = 0; i < n; i++)
            if (packet_valid(log, eb, p + i)) vkl_digest_update_run(b->page, off + i, 1, h);
        vkl_mblk_set_flags(b, VKL_MBLK_MODIFIED);
        vkl_mblk_unpin(b);
        vkl_mblk_unref(b);
        p += n;
    }
    return 0;
}

void apply_hist(vkl_log* log, uint16_t eb, const uint64_t* h, bool eb_locked)
{
    vkl_log_eb* rec = &log->ebs[eb];
    if (!eb_locked) kvkl_spin_lock(&rec->digest_lock);
    vkl_digest_hist_add(rec->digest_hist, h);
    if (!eb_locked) kvkl_spin_unlock(&rec->digest_lock);
    kvkl_spin_lock(&log->digest.lock);
    for (int v = 0; v < 16; v++) log->digest.hist[v] += h[v];
    kvkl_spin_unlock(&log->digest.lock);
}

uint32_t eb_limit(vkl_log* log, uint16_t eb)
{
    // The EB the channel writes into: only the packets below its write position.
    const uint64_t ap = pellix_append_point(log->dev, std::memory_order_acquire);
    if (pellix_addr_leb(ap) == eb) {
        const uint32_t off = pellix_addr_offset(ap);
        return off > log->geometry.opener_bytes ? (off - log->geometry.opener_bytes) / log->geometry.packet_bytes : 0;
    }
    return vkl_log_eb_packets(log, eb);
}

// Algorithm: choose the next EB with dirty packets after the current one.
bool next_eb(vkl_destager* d)
{
    vkl_log* log = d->log;
    kvkl_spin_lock(&log->lock);
    kvkl_spin_lock(&d->lock);
    uint16_t eb;
    if (d->eb == NO_EB || d->eb >= log->dev->num_erase_blocks) {
        eb = log->head_eb;
        d->walked = 0;
    } else {
        eb = log->ebs[d->eb].next;
    }
    uint32_t passed = 0;
    while (eb != NO_EB && eb != 0 && eb < log->dev->num_erase_blocks) {
        passed++;
        vkl_log_eb* rec = &log->ebs[eb];
        // The counts change as writes complete, on whichever thread
        // completes them: read atomically, without the EB's digest lock
        // (invalidation takes this lock under that one). A hint: the EB's
        // reads look again under the digest lock.
        const bool skip = __atomic_load_n(&rec->valid_packets, __ATOMIC_ACQUIRE) == 0 ||
                          kvkl_state_get(&rec->proc_state) == VKL_LEB_PROC_DATA_INTEGRITY_FAIL || eb == d->groomer_eb ||
                          dirty_of(rec->digest_hist) == 0;
        if (!skip) break;
        eb = rec->next;
    }
    bool found = eb != NO_EB && eb != 0 && eb < log->dev->num_erase_blocks;
    if (!found) {
        d->state = ST_NONE;
        d->eb = NO_EB;
    } else {
        d->state = ST_CHOSEN;
        d->walked += passed;
        d->eb = eb;
        d->sequence = log->ebs[eb].sequence;
    }
    kvkl_spin_unlock(&d->lock);
    kvkl_spin_unlock(&log->lock);
    if (found) d->limit = eb_limit(log, eb);
    return found;
}

void start_eb(vkl_destager* d)
{
    kvkl_spin_lock(&d->lock);
    d->eb_start_us = kvkl_time_us();
    d->position = 0;
    d->read_in_eb = 0;
    d->last_range = 0;
    d->state = ST_READING;
    if (d->filling) {
        // Packets of an EB left behind (reclaimed under the destager) are not
        // carried into this one; no read is in flight here.
        if (d->filling->count) range_reset(d, d->filling);
        d->filling->eb = d->eb;
        d->filling->sequence = d->sequence;
        d->filling->request = d->request;
    }
    kvkl_spin_unlock(&d->lock);
}

uint32_t reads_free(vkl_destager* d) { return __atomic_load_n(&d->free_read_count, __ATOMIC_ACQUIRE); }

// Sets a wait flag for the thread's next wait: it waits only while the flag
// stays set (a completion clears it under the condition's lock).
void block_on(vkl_destager* d, uint32_t flag)
{
    kvkl_spin_lock(&d->cv_lock);
    d->wait_flags |= flag;
    kvkl_spin_unlock(&d->cv_lock);
    d->read_blocked = true;
}

// True when no read is in flight; otherwise the thread waits for the last one.
bool reads_idle(vkl_destager* d)
{
    if (reads_free(d) == VKL_DESTAGE_READS) return true;
    block_on(d, W_IN_FLIGHT);
    return false;
}

// Read completion (a completion thread): each packet's header names its
// sector; anything but a data packet, a failed read, or a packet forgotten
// meanwhile is skipped on return.
void read_done(pellix_request* req, kvkl_list_entry*)
{
    auto* rd = static_cast<vkl_destage_read*>(req->private_data);
    vkl_destager* d = rd->owner;
    const int32_t status = req->status;
    if (status)
        kvkl_print("%s: destager error %d during read of dirty data on eb %d\n", KVKL_LOG_ERROR, vkl_bdev_name(d->bdev),
                   int(status), int(rd->eb));
    kvkl_spin_lock(&d->lock);
    vkl_destage_range* r = rd->range;
    for (uint32_t k = rd->first_slot; k < rd->first_slot + rd->count; k++) {
        if (r->sectors[k] == VKL_DESTAGE_SKIP) continue;
        const uint8_t* h = r->desc[k].header;
        // Only data packets carry a sector of the device.
        if (status || (h[0] & 0xF0) != 0x90) {
            r->sectors[k] = VKL_DESTAGE_SKIP;
            continue;
        }
        r->sectors[k] = vkl_packet_header_address(h);
        d->read_in_eb++;
    }
    rd->range = nullptr;
    const bool was_empty = d->free_read_count == 0;
    d->free_reads[d->free_read_count] = rd;
    __atomic_store_n(&d->free_read_count, d->free_read_count + 1, __ATOMIC_RELEASE);
    const bool all_free = d->free_read_count == VKL_DESTAGE_READS;
    kvkl_spin_lock(&d->cv_lock);
    if (was_empty) d->wait_flags &= ~W_NO_READ;
    if (all_free) d->wait_flags &= ~W_IN_FLIGHT;
    if (was_empty || all_free) kvkl_cv_broadcast(&d->cv);
    kvkl_spin_unlock(&d->cv_lock);
    kvkl_spin_unlock(&d->lock);
}

// Scatter-gather elements of `length` bytes at `va` (pieces end at pages).
uint32_t sg_pieces(const void* va, uint32_t length)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(va);
    return length ? uint32_t(((a + length - 1) / KVKL_PAGE_SIZE) - (a / KVKL_PAGE_SIZE) + 1) : 0;
}

// Issues one read of `n` packets from `first` of the current EB into slots
// `slot`.. of range `r`; a free read request is at hand.
void issue_read(vkl_destager* d, vkl_destage_range* r, uint32_t slot, uint32_t first, uint32_t n)
{
    vkl_log* log = d->log;
    const vkl_log_geometry& g = log->geometry;
    kvkl_spin_lock(&d->lock);
    const uint32_t left = d->free_read_count - 1;
    vkl_destage_read* rd = d->free_reads[left];
    __atomic_store_n(&d->free_read_count, left, __ATOMIC_RELEASE);
    rd->range = r;
    rd->first_slot = slot;
    rd->count = n;
    rd->eb = d->eb;
    kvkl_spin_unlock(&d->lock);

    varkel_ioctx* ctx = rd->ctx;
    // The channel is done with the request only once it has woken its
    // waiter, after the completion above ran.
    varkel_ioctx_wait(ctx);
    pellix_request* req = ctx->request;
    pellix_request_reset(req);
    std::atomic_ref<uint32_t>(req->outstanding).store(1, std::memory_order_relaxed);
    req->channel = log->dev;
    req->ioctx = ctx;
    kvkl_sgl_reset(ctx->sgl);
    req->sgl = ctx->sgl;
    req->type = PELLIX_REQ_READ;
    req->data_format = PELLIX_FMT_RAW;
    req->flags = PELLIX_RF_CALLER_RELEASES | PELLIX_RF_WAKE_WAITER;
    req->addr = pellix_addr_make(d->eb, g.opener_bytes + first * g.packet_bytes);
    req->length = n * g.packet_bytes;
    req->callback = read_done;
    req->private_data = rd;
    int rc = 0;
    for (uint32_t k = slot; k < slot + n && !rc; k++) {
        rc = kvkl_sgl_map_buffer(req->sgl, r->desc[k].header, sizeof r->desc[k].header);
        if (!rc) rc = kvkl_sgl_map_buffer(req->sgl, r->data + size_t(k) * g.sector_bytes, g.sector_bytes);
    }
    if (rc) {
        // Nothing was read: the packets stay dirty for the next walk.
        kvkl_spin_lock(&d->lock);
        d->read_failed = 1;
        for (uint32_t k = slot; k < slot + n; k++) r->sectors[k] = VKL_DESTAGE_SKIP;
        rd->range = nullptr;
        d->free_reads[d->free_read_count] = rd;
        __atomic_store_n(&d->free_read_count, d->free_read_count + 1, __ATOMIC_RELEASE);
        kvkl_spin_unlock(&d->lock);
        return;
    }
    std::atomic_ref<uint32_t>(ctx->flags).store(0);
    varkel_make_request(req);
}

// Reads dirty packets of the current EB until the range being filled is
// full (handed to the filled list) or the EB is done (state 3). A run
// becomes one read as soon as it is found; the thread goes on with the
// next run while the reads are in flight.
void read_dirty(vkl_destager* d)
{
    vkl_log* log = d->log;
    const uint32_t ss = log->geometry.sector_bytes;
    while (d->state == ST_READING) {
        kvkl_spin_lock(&d->cv_lock);
        const bool interrupted = d->work_flags & (K_STOP | K_GROOMER);
        kvkl_spin_unlock(&d->cv_lock);
        if (interrupted) return;
        kvkl_spin_lock(&d->lock);
        if (!d->filling) {
            kvkl_list_entry* e = kvkl_list_remove_head(&d->free_list);
            if (e) {
                d->free_count--;
                d->filling = range_of(e);
                d->filling->eb = d->eb;
                d->filling->sequence = d->sequence;
                d->filling->request = d->request;
            }
        }
        vkl_destage_range* r = d->filling;
        if (!r) {
            kvkl_spin_unlock(&d->lock);
            block_on(d, W_NO_RANGE);
            return;
        }
        if (r->count == d->per_range) {
            kvkl_spin_unlock(&d->lock);
            // Full: handed over once its last read is in.
            if (!reads_idle(d)) return;
            kvkl_spin_lock(&d->lock);
            d->filling = nullptr;
            kvkl_list_insert_tail(&d->filled_list, &r->link);
            kvkl_spin_unlock(&d->lock);
            set_work(d, K_FILLED);
            return;
        }
        const uint32_t room = d->per_range - r->count;
        kvkl_spin_unlock(&d->lock);
        if (d->position >= d->limit || eb_dirty(log, d->eb) == 0) {
            d->state = ST_READ;
            return;
        }
        if (reads_free(d) == 0) {
            block_on(d, W_NO_READ);
            if (reads_free(d) == 0) return;
            continue;
        }
        // The next run of valid, dirty packets: at most half a request's
        // scatter-gather elements of packets (header and data apart), fewer
        // when a packet's data crosses a page of the range's buffer.
        uint32_t p = d->position;
        while (p < d->limit && !(packet_valid(log, d->eb, p) && packet_dirty(log, d->eb, p))) p++;
        uint32_t most = room < d->sg_pages / 2 ? room : d->sg_pages / 2;
        uint32_t n = 0, pieces = 0;
        while (p + n < d->limit && n < most && packet_valid(log, d->eb, p + n) && packet_dirty(log, d->eb, p + n)) {
            const uint32_t more = 1 + sg_pieces(r->data + size_t(r->count + n) * ss, ss);
            if (pieces + more > d->sg_pages) break;
            pieces += more;
            n++;
        }
        if (n) {
            kvkl_spin_lock(&d->lock);
            const uint32_t slot = r->count;
            for (uint32_t k = 0; k < n; k++) {
                r->desc[slot + k].offset = p + k;
                r->sectors[slot + k] = 0;  // until read
            }
            if (slot == 0) r->first_packet = p;
            r->last_packet = p + n - 1;
            r->count += n;
            kvkl_spin_unlock(&d->lock);
            issue_read(d, r, slot, p, n);
        }
        d->position = p + n;
    }
}

void end_request(vkl_destager* d)
{
    kvkl_spin_lock(&d->lock);
    vkl_destage_request* req = d->request;
    set_request(d, nullptr);
    kvkl_spin_unlock(&d->lock);
    kvkl_spin_lock(&d->cv_lock);
    d->wait_flags |= W_IDLE;
    kvkl_spin_unlock(&d->cv_lock);
    if (!req) return;
    vkl_cache_client_callbacks cb = vkl_cache_client_hold(d->bdev);
    if (cb.destage_request_ended) cb.destage_request_ended(req);
    vkl_cache_client_release(d->bdev);
}

// Finishes the current EB (state 5). `hand_back`: the EB went out in full
// ranges, so no range told the client it was the EB's last; the request,
// with this EB counted, goes back to the client with the EB (slot 6)
// instead of pacing on.
void finish_eb(vkl_destager* d, bool hand_back = false)
{
    const uint64_t now = kvkl_time_us();
    kvkl_spin_lock(&d->cv_lock);
    if (d->state == ST_LEAVING) {
        d->work_flags &= ~K_GROOMER;
        kvkl_cv_broadcast(&d->cv);
    }
    d->wait_flags &= ~W_STOP_AFTER_RANGE;
    kvkl_spin_unlock(&d->cv_lock);
    kvkl_spin_lock(&d->lock);
    vkl_destage_request* req = d->request;
    bool more = false;
    if (req) {
        if (req->ebs_left != 0 && req->ebs_left != ~0u) req->ebs_left--;
        req->packets += d->read_in_eb;
        req->ebs_done++;
        more = req->ebs_left != 0;
        set_pause(d, 0, 0);
        if (more && (req->rate || d->hint)) {
            uint64_t pause = uint64_t(d->hint > 0 ? d->hint : 0);
            if (req->rate) {
                const uint64_t due =
                    d->eb_start_us + uint64_t(d->log->geometry.sector_bytes) * d->read_in_eb * 1000000ull / req->rate;
                const uint64_t t = due > now ? due - now : 0;
                pause = t == 0 ? 0 : (t > pause ? t : pause);
            }
            set_pause(d, pause, now + pause);
        }
    }
    d->total += d->read_in_eb;
    d->read_in_eb = 0;
    d->state = ST_DONE;
    const uint16_t eb = d->eb;
    if (req && hand_back) {
        set_request(d, nullptr);
        set_pause(d, 0, 0);
    }
    kvkl_spin_unlock(&d->lock);
    if (req && hand_back) {
        kvkl_spin_lock(&d->cv_lock);
        d->wait_flags |= W_IDLE;
        kvkl_spin_unlock(&d->cv_lock);
        vkl_cache_client_callbacks cb = vkl_cache_client_hold(d->bdev);
        if (cb.eb_destaged) cb.eb_destaged(req, eb);
        vkl_cache_client_release(d->bdev);
        return;
    }
    if (req && !more) end_request(d);
}

// Hands every filled range to the client (slot 1).
bool hand_over(vkl_destager* d)
{
    bool any = false;
    for (;;) {
        kvkl_spin_lock(&d->lock);
        kvkl_list_entry* e = kvkl_list_remove_head(&d->filled_list);
        if (!e) {
            kvkl_spin_unlock(&d->lock);
            break;
        }
        vkl_destage_range* r = range_of(e);
        if (kvkl_list_empty(&d->filled_list) && d->state == ST_READ) {
            r->last = 1;
            d->last_range = 1;
        }
        kvkl_list_insert_tail(&d->client_list, &r->link);
        d->client_count++;
        kvkl_spin_unlock(&d->lock);
        any = true;
        vkl_cache_client_callbacks cb = vkl_cache_client_hold(d->bdev);
        int hint = cb.destage_ranges ? cb.destage_ranges(r) : 0;
        vkl_cache_client_release(d->bdev);
        if (!cb.destage_ranges) {
            // Nobody to hand it to: it comes straight back, still dirty.
            vkl_destager_release_range(r);
            continue;
        }
        kvkl_spin_lock(&d->cv_lock);
        if (hint == HINT_STOP) {
            d->wait_flags |= W_STOP_AFTER_RANGE;
            d->hint = 0;
        } else {
            d->hint = hint;
        }
        kvkl_spin_unlock(&d->cv_lock);
    }
    kvkl_spin_lock(&d->lock);
    const bool starved = !d->filling && d->free_count == 0 && kvkl_list_empty(&d->filled_list);
    vkl_destage_request* req = d->request;
    kvkl_spin_unlock(&d->lock);
    if (any && starved && req) {
        vkl_cache_client_callbacks cb = vkl_cache_client_hold(d->bdev);
        if (cb.ranges_wanted_back) cb.ranges_wanted_back(req);
        vkl_cache_client_release(d->bdev);
    }
    return any;
}

bool may_ditch(vkl_destager* d, const vkl_destage_range* r, uint64_t sector)
{
    vkl_log* log = d->log;
    const bool urgent = log->groomer && __atomic_load_n(&log->groomer.load()->urgent, __ATOMIC_ACQUIRE);
    return urgent && r->eb == log->head_eb && r->eb != log->tail_eb && vkl_vsu_enough_reserved(d->bdev, sector);
}

// A range the client gave back: its runs are cleaned, or ditched.
void process_range(vkl_destager* d, vkl_destage_range* r)
{
    vkl_log* log = d->log;
    vkl_bdev* bdev = d->bdev;
    if (r->eb == NO_EB || r->eb >= log->dev->num_erase_blocks || log->ebs[r->eb].sequence != r->sequence) {
        kvkl_spin_lock(&d->lock);
        if (d->eb == r->eb) {
            d->eb = NO_EB;
            d->state = ST_NONE;
        }
        kvkl_spin_unlock(&d->lock);
        return;
    }
    uint32_t i = 0;
    while (i < r->count) {
        kvkl_spin_lock(&d->lock);
        while (i < r->count && r->sectors[i] == VKL_DESTAGE_SKIP) i++;
        uint32_t j = i;
        while (j < r->count && r->sectors[j] != VKL_DESTAGE_SKIP && r->desc[j].offset == r->desc[i].offset + (j - i) &&
               r->sectors[j] == r->sectors[i] + (j - i))
            j++;
        const uint64_t sector = i < r->count ? r->sectors[i] : 0;
        const uint32_t first = i < r->count ? r->desc[i].offset : 0;
        kvkl_spin_unlock(&d->lock);
        if (i >= r->count) break;
        const uint32_t n = j - i;
        i = j;
        if (may_ditch(d, r, sector)) {
            // Off the card where the sectors still map into this EB: the
            // client has them in its store.
            int64_t changed = 0;
            vkl_update_origin origin{VKL_ORIGIN_DESTAGE, nullptr};
            const uint64_t horizon = vkl_position_key(r->sequence, 0xFFFFFF);
            int rc = vkl_mdtree_update(bdev->mdtree, lrbtree_range{sector, n}, 0, horizon, &changed, &origin);
            if (rc) {
                kvkl_print("%s: Destager failed to ditch sectors for range start %llu len %llu (%d)\n", KVKL_LOG_ERROR,
                           vkl_bdev_name(bdev), static_cast<unsigned long long>(sector),
                           static_cast<unsigned long long>(n), rc);
                vkl_log_fail(log, VKL_LOG_FAIL_EB_STATE);
                return;
            }
            if (changed && bdev->vsu) {
                // The destager's ditch is no eviction of the unit (the
                // groomer's ditch is).
                rc = vkl_vsu_account_sectors(bdev->vsu, sector, n, changed, 0);
                if (rc && rc != -ENXIO) {
                    kvkl_print("%s: Destager failed to update VSU accounting: %d\n", KVKL_LOG_ERROR,
                               vkl_bdev_name(bdev), rc);
                    vkl_log_fail(log, VKL_LOG_FAIL_EB_STATE);
                    return;
                }
            }
            continue;
        }
        uint64_t h[16] = {};
        vkl_log_eb* rec = &log->ebs[r->eb];
        kvkl_spin_lock(&rec->digest_lock);
        int rc = clean_run(log, r->eb, first, n, h);
        apply_hist(log, r->eb, h, true);
        kvkl_spin_unlock(&rec->digest_lock);
        if (rc) kvkl_print("destager failed to clean\n", KVKL_LOG_ERROR);
    }
}

bool all_home(vkl_destager* d);
bool end_read_eb(vkl_destager* d);

bool process_returned(vkl_destager* d)
{
    bool any = false;
    for (;;) {
        kvkl_spin_lock(&d->returned_lock);
        kvkl_list_entry* e = kvkl_list_remove_head(&d->returned_list);
        kvkl_spin_unlock(&d->returned_lock);
        if (!e) break;
        any = true;
        vkl_destage_range* r = range_of(e);
        process_range(d, r);
        kvkl_spin_lock(&d->lock);
        put_free(d, r);
        kvkl_spin_unlock(&d->lock);
    }
    if (any && all_home(d)) {
        // Every range is back: a read EB ends, and a stop the client asked
        // for after its range is over.
        if (d->state == ST_READ) {
            end_read_eb(d);
        } else {
            kvkl_spin_lock(&d->cv_lock);
            d->wait_flags &= ~W_STOP_AFTER_RANGE;
            kvkl_spin_unlock(&d->cv_lock);
        }
    }
    return any;
}

bool all_home(vkl_destager* d)
{
    kvkl_spin_lock(&d->lock);
    const bool home = d->free_count + (d->filling ? 1 : 0) == VKL_DESTAGE_RANGES && kvkl_list_empty(&d->filled_list);
    kvkl_spin_unlock(&d->lock);
    return home;
}

// The groomer wants the current EB: leave it.
bool leave_for_groomer(vkl_destager* d)
{
    kvkl_spin_lock(&d->cv_lock);
    const bool wanted = d->work_flags & K_GROOMER;
    kvkl_spin_unlock(&d->cv_lock);
    if (!wanted) return false;
    switch (d->state) {
    case ST_CHOSEN: d->state = ST_NONE; break;
    case ST_READING:
    case ST_READ: {
        // Reads still land in the ranges: they are given up once in.
        if (!reads_idle(d)) return false;
        d->state = ST_LEAVING;
        kvkl_spin_lock(&d->lock);
        while (kvkl_list_entry* e = kvkl_list_remove_head(&d->filled_list)) put_free(d, range_of(e));
        if (d->filling) {
            put_free(d, d->filling);
            d->filling = nullptr;
        }
        const bool with_client = d->client_count != 0;
        vkl_destage_request* req = d->request;
        kvkl_spin_unlock(&d->lock);
        finish_eb(d);
        if (with_client && req) {
            vkl_cache_client_callbacks cb = vkl_cache_client_hold(d->bdev);
            if (cb.ranges_wanted_back) cb.ranges_wanted_back(req);
            vkl_cache_client_release(d->bdev);
        }
        break;
    }
    case ST_DONE: d->state = ST_NONE; break;
    default: break;
    }
    kvkl_spin_lock(&d->cv_lock);
    d->work_flags &= ~K_GROOMER;
    kvkl_cv_broadcast(&d->cv);
    kvkl_spin_unlock(&d->cv_lock);
    return true;
}

// The EB is read (state 3): what the range being filled holds goes out as
// the EB's last range; once every range is home the EB ends, through
// slot 6 when no range was its last. True when something was done.
bool end_read_eb(vkl_destager* d)
{
    if (!reads_idle(d)) return false;
    kvkl_spin_lock(&d->lock);
    vkl_destage_range* r = d->filling;
    const bool holds = r && r->count;
    if (holds) {
        r->last = 1;
        d->filling = nullptr;
        kvkl_list_insert_tail(&d->filled_list, &r->link);
    }
    kvkl_spin_unlock(&d->lock);
    if (holds) {
        kvkl_spin_lock(&d->cv_lock);
        d->work_flags |= K_FILLED;
        d->wait_flags |= W_STOP_AFTER_RANGE;
        kvkl_cv_broadcast(&d->cv);
        kvkl_spin_unlock(&d->cv_lock);
        return true;
    }
    if (!all_home(d)) return false;  // the client still has ranges of this EB
    kvkl_spin_lock(&d->lock);
    const bool last_sent = d->last_range;
    kvkl_spin_unlock(&d->lock);
    kvkl_spin_lock(&d->cv_lock);
    const bool stop_after = d->wait_flags & W_STOP_AFTER_RANGE;
    kvkl_spin_unlock(&d->cv_lock);
    vkl_cache_client_callbacks cb = vkl_cache_client_hold(d->bdev);
    const bool slot6 = cb.eb_destaged != nullptr;
    vkl_cache_client_release(d->bdev);
    finish_eb(d, !last_sent && !stop_after && slot6);
    return true;
}

// One step of the walk; true when something was done.
bool work(vkl_destager* d)
{
    switch (d->state) {
    case ST_NONE:
    case ST_DONE:
        // Nothing moves on to another EB while a read still lands.
        if (!reads_idle(d)) return false;
        if (!next_eb(d)) {
            kvkl_spin_lock(&d->lock);
            vkl_destage_request* req = d->request;
            const bool exhausted = req && req->ebs_left == 0;
            set_pause(d, IDLE_PAUSE_US, kvkl_time_us() + IDLE_PAUSE_US);
            kvkl_spin_unlock(&d->lock);
            if (exhausted) end_request(d);
            return false;
        }
        return true;
    case ST_CHOSEN: start_eb(d); return true;
    case ST_READING:
        read_dirty(d);
        if (d->state != ST_READ) return !d->read_blocked;
        return end_read_eb(d);
    case ST_READ: return end_read_eb(d);
    case ST_LEAVING: finish_eb(d); return true;
    }
    return false;
}

// Binds the thread to the processors of the card's NUMA node, where the
// platform can tell them.
void bind_to_card_node(vkl_destager* d)
{
    nand_dev* dev = d->log->dev;
    auto* pipe = dev ? static_cast<pellix_pipeline*>(dev->pipeline) : nullptr;
    if (pipe && pipe->binding.pdev) kvkl_thread_bind_node(pipe->numa_node);
}

void thread_main(void* arg)
{
    auto* d = static_cast<vkl_destager*>(arg);
    bind_to_card_node(d);
    for (;;) {
        kvkl_spin_lock(&d->cv_lock);
        if (d->work_flags & K_STOP) {
            kvkl_spin_unlock(&d->cv_lock);
            break;
        }
        d->work_flags &= ~(K_FILLED | K_RETURNED);
        kvkl_spin_unlock(&d->cv_lock);
        d->read_blocked = false;

        kvkl_spin_lock(&d->lock);
        vkl_destage_request* req = d->request;
        kvkl_spin_unlock(&d->lock);
        bool progress = false;
        if (req && req->type != 0) {
            // The other kind stays active (it may be updated) and is served
            // nothing: the thread only gives the groomer its EB and takes
            // back ranges, then waits like an idle one.
            progress |= process_returned(d);
            progress |= leave_for_groomer(d);
        } else if (req) {
            progress |= hand_over(d);
            progress |= process_returned(d);
            progress |= leave_for_groomer(d);
            const uint64_t now = kvkl_time_us();
            kvkl_spin_lock(&d->cv_lock);
            const uint64_t until = pause_end(d);
            const bool paused = (until && now < until) || (d->wait_flags & W_STOP_AFTER_RANGE);
            kvkl_spin_unlock(&d->cv_lock);
            if (!paused && !d->read_blocked) progress |= work(d);
        }
        if (progress && !d->read_blocked) continue;
        // Nothing to do now: wait for work, a read, the pause's end or 20 s.
        kvkl_spin_lock(&d->cv_lock);
        uint64_t wait = LONG_WAIT_US;
        const uint64_t now = kvkl_time_us();
        const uint64_t until = pause_end(d);
        if (has_request(d) && until > now) {
            d->wait_flags |= W_PAUSE;
            wait = until - now < LONG_WAIT_US ? until - now : LONG_WAIT_US;
        }
        // A groomer's claim waits for the reads in flight as the thread does.
        const uint32_t wake_on = K_STOP | K_FILLED | K_RETURNED | (d->read_blocked ? 0u : uint32_t(K_GROOMER));
        // A pause that ended since the loop looked is no wait for work (of
        // 20 s): the thread goes round again.
        bool sleep = !(d->work_flags & wake_on) && !(has_request(d) && until && until <= now);
        if (sleep && d->read_blocked) {
            // Reads completed since the flag was set need no wait.
            const uint32_t f = reads_free(d);
            if (f == VKL_DESTAGE_READS) d->wait_flags &= ~W_IN_FLIGHT;
            if (f) d->wait_flags &= ~W_NO_READ;
            sleep = d->wait_flags & (W_IN_FLIGHT | W_NO_READ | W_NO_RANGE);
        }
        if (sleep) {
            // A read always completes: waiting for one needs no clock (and
            // takes none of the pause's time on a virtual one).
            const bool on_reads = d->read_blocked && (d->wait_flags & (W_IN_FLIGHT | W_NO_READ));
            kvkl_cv_wait(&d->cv, &d->cv_lock, on_reads ? -1 : int64_t(wait), 0);
        }
        d->wait_flags &= ~W_NO_RANGE;
        if (pause_end(d) <= kvkl_time_us()) {
            d->wait_flags &= ~W_PAUSE;
            __atomic_store_n(&d->deadline_us, 0, __ATOMIC_RELAXED);
        }
        kvkl_spin_unlock(&d->cv_lock);
    }
    // Reads still in flight land in the ranges: the destager goes only
    // after the last.
    kvkl_spin_lock(&d->cv_lock);
    while (reads_free(d) != VKL_DESTAGE_READS) kvkl_cv_wait(&d->cv, &d->cv_lock, -1, 0);
    d->work_flags |= K_EXITED;
    kvkl_cv_broadcast(&d->cv);
    kvkl_spin_unlock(&d->cv_lock);
}

void destroy(vkl_destager* d)
{
    for (vkl_destage_read& rd : d->reads) {
        if (!rd.ctx) continue;
        varkel_ioctx_wait(rd.ctx);
        pellix_request_put(rd.ctx->request);
    }
    for (vkl_destage_range& r : d->ranges) {
        kvkl_free(r.data);
        kvkl_free(r.desc);
        kvkl_free(r.sectors);
    }
    kvkl_cv_destroy(&d->cv);
    kvkl_spin_lock_destroy(&d->cv_lock);
    kvkl_spin_lock_destroy(&d->returned_lock);
    kvkl_spin_lock_destroy(&d->lock);
    kvkl_free(d);
}

}  // namespace

int vkl_destager_create(vkl_bdev* bdev)
{
    vkl_log* log = &bdev->log;
    auto* d = static_cast<vkl_destager*>(kvkl_zalloc(sizeof(vkl_destager), TAG));
    if (!d) return -ENOMEM;
    d->bdev = bdev;
    d->log = log;
    kvkl_spin_lock_init(&d->lock);
    kvkl_spin_lock_init(&d->cv_lock);
    kvkl_spin_lock_init(&d->returned_lock);
    kvkl_cv_init(&d->cv);
    kvkl_list_init(&d->free_list);
    kvkl_list_init(&d->filled_list);
    kvkl_list_init(&d->client_list);
    kvkl_list_init(&d->returned_list);
    d->eb = d->groomer_eb = NO_EB;
    d->wait_flags = W_IDLE;
    const uint32_t ss = log->geometry.sector_bytes;
    d->per_range = ss ? VKL_DESTAGE_RANGE_BYTES / ss : 0;
    bool ok = d->per_range && log->dev;
    for (vkl_destage_range& r : d->ranges) {
        if (!ok) break;
        r.owner = d;
        r.data = static_cast<uint8_t*>(kvkl_zalloc(size_t(d->per_range) * ss, TAG));
        r.desc = static_cast<vkl_destage_desc*>(kvkl_zalloc(size_t(d->per_range) * sizeof(vkl_destage_desc), TAG));
        r.sectors = static_cast<uint64_t*>(kvkl_zalloc(size_t(d->per_range) * sizeof(uint64_t), TAG));
        ok = r.data && r.desc && r.sectors;
        if (ok) put_free(d, &r);
    }
    // The read requests, held until the destager stops.
    for (vkl_destage_read& rd : d->reads) {
        if (!ok) break;
        rd.owner = d;
        rd.ctx = pellix_request_get(log->dev, PELLIX_GET_WAIT);
        ok = rd.ctx != nullptr;
        if (!ok) break;
        // Free: nothing of the channel's uses it.
        std::atomic_ref<uint32_t>(rd.ctx->flags).store(VARKEL_IOCTX_DONE);
        d->free_reads[d->free_read_count++] = &rd;
        const uint32_t elems = rd.ctx->sgl ? rd.ctx->sgl->max_elems : 0;
        d->sg_pages = d->sg_pages && d->sg_pages < elems ? d->sg_pages : elems;
    }
    ok = ok && d->sg_pages >= 2 + 2 * ((ss + KVKL_PAGE_SIZE - 1) / KVKL_PAGE_SIZE);
    if (!ok) {
        destroy(d);
        return -ENOMEM;
    }
    bdev->destager.store(d, std::memory_order_release);
    int rc = kvkl_create_thread(thread_main, d, static_cast<pellix_pipeline*>(log->dev->pipeline), "%s-%s-destager",
                                vkl_bdev_name(bdev), log->name[0] ? log->name : "data");
    if (rc) {
        bdev->destager.store(nullptr, std::memory_order_release);
        destroy(d);
        return rc;
    }
    return 0;
}

void vkl_destager_stop(vkl_bdev* bdev)
{
    vkl_destager* d = of(bdev);
    if (!d) return;
    kvkl_spin_lock(&d->cv_lock);
    d->work_flags |= K_STOP;
    kvkl_cv_broadcast(&d->cv);
    while (!(d->work_flags & K_EXITED)) kvkl_cv_wait(&d->cv, &d->cv_lock, int64_t(LONG_WAIT_US), 0);
    kvkl_spin_unlock(&d->cv_lock);
    bdev->destager.store(nullptr, std::memory_order_release);
    destroy(d);
}

int vkl_destager_begin_request(vkl_bdev* bdev, void* request)
{
    vkl_destager* d = of(bdev);
    auto* req = static_cast<vkl_destage_request*>(request);
    if (!d || !req) return -EINVAL;
    kvkl_spin_lock(&d->lock);
    // An active request refuses any other first, whatever its kind.
    if (d->request || req->type > 1) {
        const int rc = d->request ? -EBUSY : -EINVAL;
        kvkl_spin_unlock(&d->lock);
        return rc;
    }
    if (req->type == 0) {
        req->ebs_done = 0;
        req->packets = 0;
        if (d->filling) d->filling->request = req;
    }
    set_request(d, req);
    set_pause(d, 0, 0);
    kvkl_spin_unlock(&d->lock);
    kvkl_spin_lock(&d->cv_lock);
    d->wait_flags &= ~W_IDLE;
    kvkl_cv_broadcast(&d->cv);
    kvkl_spin_unlock(&d->cv_lock);
    return 0;
}

int vkl_destager_update_request(vkl_bdev* bdev, void* request)
{
    vkl_destager* d = of(bdev);
    auto* req = static_cast<vkl_destage_request*>(request);
    if (!d || !req) return -EINVAL;
    kvkl_spin_lock(&d->lock);
    vkl_destage_request* active = d->request;
    int rc = 0;
    if (!active || active->type != req->type) {
        rc = -EINVAL;
    } else if (active != req) {
        active->field16 = req->field16;
        active->rate = req->rate;
        if (req->type == 0) {
            active->ebs_left = req->ebs_left;
        } else {
            active->ebs_done = req->ebs_done;
            active->field44 = req->field44;
        }
    }
    kvkl_spin_unlock(&d->lock);
    if (!rc) wake(d);
    return rc;
}

void vkl_destager_release_range(void* range)
{
    auto* r = static_cast<vkl_destage_range*>(range);
    if (!r || !r->owner) return;
    vkl_destager* d = r->owner;
    kvkl_spin_lock(&d->lock);
    kvkl_list_remove(&r->link);
    d->client_count--;
    kvkl_spin_unlock(&d->lock);
    kvkl_spin_lock(&d->returned_lock);
    kvkl_list_insert_tail(&d->returned_list, &r->link);
    kvkl_spin_unlock(&d->returned_lock);
    set_work(d, K_RETURNED);
}

uint64_t vkl_destager_dirty_total(vkl_bdev* bdev)
{
    vkl_log* log = &bdev->log;
    kvkl_spin_lock(&log->digest.lock);
    const uint64_t n = dirty_of(log->digest.hist);
    kvkl_spin_unlock(&log->digest.lock);
    return n;
}

namespace {

struct clean_walk {
    vkl_bdev* bdev;
    int error;
};

int clean_mapped(lrbtree_range* range, void* ctx, uint64_t position, lrbtree_entry_rec*)
{
    auto* w = static_cast<clean_walk*>(ctx);
    vkl_log* log = &w->bdev->log;
    uint64_t pos = position;
    uint64_t left = range->length;
    while (left) {
        uint16_t eb = NO_EB;
        uint32_t packet = 0;
        if (!vkl_log_position_split(log->positions_per_eb, pos, &eb, &packet) || eb >= log->dev->num_erase_blocks) {
            kvkl_print("%s: enumeratin range points to an erase block outside of log: %d\n", KVKL_LOG_ERROR,
                       vkl_bdev_name(w->bdev), int(eb));
            return -1;
        }
        if (kvkl_state_get(&log->ebs[eb].proc_state) == VKL_LEB_PROC_DATA_INTEGRITY_FAIL) return -EIO;
        const uint32_t cap = vkl_log_eb_packets(log, eb);
        if (packet >= cap) return -1;
        const uint32_t n = left < cap - packet ? uint32_t(left) : cap - packet;
        uint64_t h[16] = {};
        vkl_log_eb* rec = &log->ebs[eb];
        kvkl_spin_lock(&rec->digest_lock);
        int rc = clean_run(log, eb, packet, n, h);
        apply_hist(log, eb, h, true);
        kvkl_spin_unlock(&rec->digest_lock);
        if (rc && rc != -ENOENT) return rc;
        left -= n;
        pos = vkl_log_addr_advance(log, pos, n);
    }
    return 0;
}

int clean_unmapped(lrbtree_range*, void*) { return 0; }
const vkl_mdtree_range_callbacks k_clean = {clean_mapped, clean_unmapped, nullptr};

}  // namespace

int vkl_destager_clean(vkl_bdev* bdev, void* record)
{
    auto* c = static_cast<vkl_destage_clean*>(record);
    if (!c || (c->count && !c->entries)) return -EINVAL;
    clean_walk w{bdev, 0};
    int rc = 0;
    for (uint32_t i = 0; i < c->count && !rc; i++) {
        const vkl_destage_clean_entry e = c->entries[i];
        if (!vkl_bdev_range_ok(bdev, e.first, e.count)) return -EINVAL;
        rc = vkl_mdtree_enumerate(bdev->mdtree, lrbtree_range{e.first, e.count}, &k_clean, &w, 0);
        if (rc == -ENOENT) rc = 0;
        if (rc)
            kvkl_print("%s: destager error %d during clean of dirty data\n", KVKL_LOG_ERROR, vkl_bdev_name(bdev), rc);
    }
    return rc;
}

bool vkl_destager_claim_eb(vkl_log* log, uint16_t eb, bool wait)
{
    vkl_destager* d = of(log->owner);
    if (!d) return true;
    for (;;) {
        kvkl_spin_lock(&d->lock);
        d->groomer_eb = eb;
        const bool busy = d->eb == eb && d->state >= ST_CHOSEN && d->state <= ST_LEAVING;
        kvkl_spin_unlock(&d->lock);
        if (!busy) return true;
        if (!wait) return false;
        kvkl_spin_lock(&d->cv_lock);
        d->work_flags |= K_GROOMER;
        kvkl_cv_broadcast(&d->cv);
        while ((d->work_flags & K_GROOMER) && !(d->work_flags & K_EXITED))
            kvkl_cv_wait(&d->cv, &d->cv_lock, int64_t(LONG_WAIT_US), 0);
        kvkl_spin_unlock(&d->cv_lock);
    }
}

void vkl_destager_release_eb(vkl_log* log)
{
    vkl_destager* d = of(log->owner);
    if (!d) return;
    kvkl_spin_lock(&d->lock);
    d->groomer_eb = NO_EB;
    kvkl_spin_unlock(&d->lock);
}

uint16_t vkl_destager_working_eb(vkl_log* log)
{
    vkl_destager* d = of(log->owner);
    if (!d) return NO_EB;
    kvkl_spin_lock(&d->lock);
    const uint16_t eb = d->state >= ST_CHOSEN && d->state <= ST_LEAVING ? d->eb : NO_EB;
    kvkl_spin_unlock(&d->lock);
    return eb;
}

void vkl_destager_note_leb_reclaimed(vkl_log* log, uint32_t eb)
{
    vkl_destager* d = of(log->owner);
    if (!d || eb >= log->dev->num_erase_blocks) return;
    kvkl_spin_lock(&d->lock);
    if (d->eb == eb) {
        d->eb = log->ebs[eb].next;
        if (d->eb == NO_EB) d->state = ST_NONE;
    } else if (d->eb != NO_EB && d->sequence > log->ebs[eb].sequence && d->walked) {
        d->walked--;
    }
    if (d->groomer_eb == eb) d->groomer_eb = NO_EB;
    kvkl_spin_unlock(&d->lock);
}

void vkl_destager_forget_packets(vkl_log* log, uint32_t eb, uint32_t first, uint32_t count)
{
    vkl_destager* d = of(log->owner);
    if (!d || eb >= log->dev->num_erase_blocks) return;
    const uint64_t sequence = log->ebs[eb].sequence;
    kvkl_spin_lock(&d->lock);
    for (vkl_destage_range& r : d->ranges) {
        if (r.eb != eb || r.sequence != sequence) continue;
        for (uint32_t i = 0; i < r.count; i++)
            if (r.desc[i].offset >= first && r.desc[i].offset - first < count) r.sectors[i] = VKL_DESTAGE_SKIP;
    }
    kvkl_spin_unlock(&d->lock);
}

void vkl_destager_fill_stats(vkl_bdev* bdev, uint8_t* record)
{
    vkl_log* log = &bdev->log;
    for (uint32_t k = 0; k < 4; k++) {
        const uint32_t t = log->groomer ? log->groomer.load()->ditch_thresholds[k] : 0;
        std::memcpy(record + 812 + 4 * k, &t, 4);
    }
    kvkl_spin_lock(&log->lock);
    const uint64_t seq = log->tail_eb == NO_EB ? ~0ull : log->ebs[log->tail_eb].sequence;
    kvkl_spin_unlock(&log->lock);
    std::memcpy(record + 832, &seq, 8);
}
