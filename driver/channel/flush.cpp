// Write-buffer flush records, the sync deadline and the watchdog.
#include "driver/channel/flush.h"

#include "driver/channel/padfail.h"

#include <atomic>
#include <cstring>

#include "driver/channel/chan_hooks.h"
#include "driver/channel/chan_layers.h"
#include "driver/channel/channel.h"
#include "driver/channel/geometry.h"
#include "driver/channel/hwcmd.h"
#include "driver/channel/log_chan_ops.h"
#include "driver/channel/padfail.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/worker.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

constexpr uint32_t FLUSH_PAGES_VALUE = 0x37;

template <typename T>
T load(const T& v)
{
    return std::atomic_ref<T>(const_cast<T&>(v)).load();
}
template <typename T>
void store(T& v, T x)
{
    std::atomic_ref<T>(v).store(x);
}

uint32_t next(uint32_t i) { return (i + 1) & PELLIX_FLUSH_MASK; }
uint32_t prev(uint32_t i) { return (i - 1) & PELLIX_FLUSH_MASK; }

// Flush sequence numbers run over the whole u32.
int32_t seq_diff(uint32_t a, uint32_t b) { return int32_t(a - b); }

bool reserved_locked(const nand_dev* dev) { return dev->flush_needed != dev->flush_reserved; }

bool has_reserved(nand_dev* dev)
{
    kvkl_spin_lock(&dev->flush_lock);
    bool r = reserved_locked(dev);
    kvkl_spin_unlock(&dev->flush_lock);
    return r;
}

// What a record holds from reservation to put.
struct reservation {
    uint32_t cls, n;
};
uint32_t reservation_of(const nand_dev* dev, uint32_t bank, reservation out[4])
{
    out[0] = {PELLIX_RES_FLUSH_PAGES, 1};
    out[1] = {PELLIX_RES_BANK_CMD + bank, 2};
    out[2] = {PELLIX_RES_PKT_CMD, 2};
    out[3] = {PELLIX_RES_BANK_PARAM + bank, dev->two_plane_mode ? 10u : 5u};
    return 4;
}

// Moves the record's reservation out of the request's charge (or, with no
// request, out of what is free). A request short of it is a driver fault: it
// is logged, only what is there is taken and the caller fails the channel.
bool take_reservation(nand_dev* dev, pellix_request* req, pellix_flush_record* rec)
{
    reservation need[4];
    uint32_t n = reservation_of(dev, rec->bank, need);
    bool short_of = false;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t c = need[i].cls, want = need[i].n, got;
        if (req) {
            int64_t left = int64_t(req->resources[c]) - int64_t(req->resources_issued[c]);
            got = want;
            if (left < int64_t(want)) {
                kvkl_print("%s: Request %p used too many resources %u+%u of type %s used, %u max\n", KVKL_LOG_ERROR,
                           pellix_dev_name(dev), static_cast<void*>(req), req->resources_issued[c], want,
                           pellix_resource_names[c], req->resources[c]);
                short_of = true;
                got = left > 0 ? uint32_t(left) : 0;
            }
            req->resources[c] -= got;
        } else {
            got = dev->resource_avail[c] < want ? dev->resource_avail[c] : want;
            dev->resource_avail[c] -= got;
        }
        rec->reserved_res[c] = got;
    }
    return !short_of;
}

// A data LEB whose EB has the last-word-line map-out (as the row address
// decides it).
bool lwl_applies(nand_dev* dev, uint32_t leb)
{
    if (!dev->lwl_map) return false;
    pellix_eb_info* ebi = pellix_eb_info_get(dev, leb);
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, leb);
    return ebi && rec && rec->role == PELLIX_LEB_ROLE_DATA && !pellix_leb_is_map_copy(dev, leb) &&
           (std::atomic_ref<uint32_t>(ebi->flags).load() & PELLIX_EBI_LWL);
}

// The page as the hardware addresses it: the last-word-line map applies to
// data LEBs whose EB has it (as the row address does). Its entries past the
// usable pages name the pages padded at the end of such a block.
uint16_t phys_page_of(nand_dev* dev, uint32_t leb, uint32_t page)
{
    if (page >= dev->block_num_pages || !lwl_applies(dev, leb)) return uint16_t(page);
    return dev->lwl_map[page];
}

// Where the pages the flush layer may program end: the payload, and for a
// flagged block also the pages the map-out holds back at its end, which only
// the close of the block fills (with zeros; nothing reads them). Their
// offsets lie past the payload, so no read, append or page program reaches
// them.
uint32_t programmable_end(nand_dev* dev, uint32_t leb)
{
    uint32_t payload = pellix_leb_payload_bytes(dev, leb);
    if (!dev->lwl_pad_pages || !lwl_applies(dev, leb)) return payload;
    uint32_t usable = pellix_leb_usable_pages(dev, leb);
    if (payload != pellix_page_start_offset(dev, leb, usable)) return payload;
    return pellix_page_start_offset(dev, leb, usable + dev->lwl_pad_pages);
}

void out_of_records(nand_dev* dev)
{
    const char* name = pellix_dev_name(dev);
    kvkl_print("%s: out of flush records.\n", KVKL_LOG_ERROR, name);
    for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++)
        kvkl_print("%s: %d %s\n", KVKL_LOG_VERBOSE, "Available resources", int(dev->resource_avail[c]),
                   pellix_resource_names[c]);
    for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++)
        kvkl_print("%s: %d %s\n", KVKL_LOG_VERBOSE, "Max resources", int(dev->resource_max[c]),
                   pellix_resource_names[c]);
}

// Puts the flush command of the record at flush_requested into the command
// ring and moves the reads it releases from flush_q to `released` (flush_lock
// and the issue lock held).
void request_locked(nand_dev* dev, kvkl_list_entry* released)
{
    pellix_flush_record* rec = &dev->flush_records[dev->flush_requested];
    uint32_t b = rec->bank;
    rec->request_time = kvkl_time_us();
    dev->nand_last_command_b[b] = 1;
    // The program goes through the bank's page register: the page the bank
    // read last is no longer there for a same-page read to continue.
    dev->bank_busy[b] = 1;
    dev->bank_tag[b] = (dev->bank_tag[b] + 1) & 0xffffff;
    rec->tag = dev->bank_tag[b];
    // The card reports every flush with its tag.
    dev->bank_since_forced[b] = 0;
    pellix_hwcmd_push(dev, PELLIX_REG_FLUSH_PAGES, FLUSH_PAGES_VALUE);
    pellix_flush_resource_add(dev, rec, PELLIX_RES_BANK_CMD + b, 1);
    kvkl_list_entry* e = dev->flush_q.list.flink;
    while (e != &dev->flush_q.list) {
        kvkl_list_entry* following = e->flink;
        pellix_request* r = pellix_request_from_queue_link(e);
        if (seq_diff(r->flush_seq_end, rec->seq) <= 0) {
            kvkl_list_remove_init(e);
            dev->flush_q.count--;
            r->queue = nullptr;
            kvkl_list_insert_tail(released, e);
        }
        e = following;
    }
    // The watchdog reads the indices without the lock.
    store(dev->flush_requested, next(dev->flush_requested));
}

// Validates released reads again and files them at the tails of their queues.
void requeue_released(nand_dev* dev, kvkl_list_entry* released)
{
    bool any = false;
    kvkl_list_entry* e;
    while ((e = kvkl_list_remove_head(released))) {
        kvkl_list_init(e);
        pellix_request* r = pellix_request_from_queue_link(e);
        // Each goes on its own: the chain it was merged into is gone.
        r->merge_head = nullptr;
        r->merge_next = nullptr;
        int32_t rc = pellix_validate_request(r);
        if (rc) {
            kvkl_print("%s: released RBW request failed validation.\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
            r->flags |= PELLIX_RF_FAILED;
            r->status = rc;
        }
        kvkl_spin_lock(&dev->queue_lock);
        pellix_enqueue(dev, r, false, false);
        kvkl_spin_unlock(&dev->queue_lock);
        any = true;
    }
    if (any) {
        pellix_chan_flags_set(dev, PELLIX_CF_NEEDS_ISSUE);
        pellix_worker_wake(dev);
    }
}

// Returns the record's resources (resource lock); true when a waiting issue
// step should be woken.
bool put_record(nand_dev* dev, pellix_flush_record* rec)
{
    kvkl_spin_lock(&dev->resource_lock);
    if (rec->put) {
        kvkl_spin_unlock(&dev->resource_lock);
        kvkl_print("%s: flush record already put!\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
        return false;
    }
    rec->put = 1;
    for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++) {
        dev->resource_returned[c] += rec->reserved_res[c];
        rec->reserved_res[c] = 0;
    }
    bool was = dev->resource_waiting;
    dev->resource_waiting = 0;
    kvkl_spin_unlock(&dev->resource_lock);
    // The blocked mark belongs to the scheduler lock, as everywhere else.
    kvkl_spin_lock(&dev->sched_lock);
    was |= dev->resource_blocked != 0;
    dev->resource_blocked = 0;
    kvkl_spin_unlock(&dev->sched_lock);
    return was && dev->queued.load() != 0;
}

void kick(nand_dev* dev)
{
    pellix_chan_flags_set(dev, PELLIX_CF_NEEDS_ISSUE);
    pellix_worker_wake(dev);
}

// Whether the page of a failed flush still reads back: parity rebuilds one
// pad per plane, so at most one failed pad in each plane of the bank. A
// failure that names no pad is taken as lost.
bool rebuildable(const nand_dev* dev, const pellix_flush_record* rec)
{
    const uint32_t planes = dev->planes ? dev->planes : 1;
    bool any = false;
    for (uint32_t plane = 0; plane < planes; plane++) {
        uint32_t failed = 0;
        for (uint32_t pad = 0; pad < dev->total_pads; pad++) {
            uint32_t bit = (rec->bank * planes + plane) * dev->total_pads + pad;
            if (bit < PELLIX_PAD_MASK_BYTES * 8 && (rec->pad_status[bit / 8] & (1u << (bit % 8)))) failed++;
        }
        if (failed > 1) return false;
        any |= failed != 0;
    }
    return any;
}

// Whether a durable append wrote bytes into the record's page: its data runs
// from its address to its end (across a block end: to the end of the first
// block, and from the start of the next).
bool append_wrote_page(const pellix_request* r, const pellix_flush_record* rec)
{
    const uint32_t leb = pellix_addr_leb(r->addr), off = pellix_addr_offset(r->addr);
    const uint32_t end_leb = pellix_addr_leb(r->done_addr), end = pellix_addr_offset(r->done_addr);
    const uint64_t page_end = uint64_t(rec->page_offset) + rec->page_bytes;
    if (rec->leb == leb && page_end > off && (end_leb != leb || rec->page_offset < end)) return true;
    return end_leb != leb && rec->leb == end_leb && rec->page_offset < end;
}

// A failed flush (flush_lock held): the durable page programs it covers fail
// with its pads, and so do the durable appends with bytes in a page that
// parity cannot rebuild (reported as written, they could not be read back)
// and the flushing barriers issued after such a page. A lost page that no
// flushing barrier in flight orders behind is kept for the next one to
// retire (pellix_flush_barrier_retiring): lazy appends into it were
// acknowledged long ago, and only a barrier can still say they are gone.
// The erase block is flagged for a scan on every controller generation, so
// that it is groomed while what it holds still reads; second-generation
// controllers also mark the failed pads in the EB.
void flush_failed(nand_dev* dev, const pellix_flush_record* rec)
{
    const bool lost = !rebuildable(dev, rec);
    bool told = false;
    if (dev->inflight_ordered && dev->max_requests) {
        uint32_t head = pellix_ring_index(dev->ordered_head);
        for (uint32_t i = pellix_ring_index(dev->ordered_tail), n = 0; i != head && n < dev->max_requests;
             i = (i + 1) % dev->max_requests, n++) {
            pellix_request* r = pellix_slot_get(dev->inflight_ordered[i]);
            const uint64_t flags = r ? pellix_request_flags(r) : 0;
            if (!r || !(flags & PELLIX_RF_FLUSH) || !(flags & PELLIX_RF_ISSUED)) continue;
            bool covered = false;
            if (r->type == PELLIX_REQ_PAGE_PROGRAM)
                covered = seq_diff(rec->seq, r->flush_seq_begin) > 0 && seq_diff(rec->seq, r->flush_seq_end) <= 0;
            else if (r->type == PELLIX_REQ_APPEND && lost)
                // The page open when the append was issued counts too.
                covered = seq_diff(rec->seq, r->flush_seq_begin) >= 0 && seq_diff(rec->seq, r->flush_seq_end) <= 0 &&
                          append_wrote_page(r, rec);
            else if (r->type == PELLIX_REQ_BARRIER && lost)
                // A flushing barrier promises that what came before it is on
                // flash: a page before it that cannot be read back breaks that.
                covered = seq_diff(rec->seq, r->flush_seq_end) <= 0;
            if (!covered) continue;
            told |= r->type == PELLIX_REQ_BARRIER;
            pellix_request_flags_set(r, PELLIX_RF_FAILED);
            if (!r->status) r->status = -EIO;
            for (uint32_t k = 0; k < PELLIX_PAD_MASK_BYTES; k++) r->erase_status[k] |= rec->pad_status[k];
        }
    }
    if (lost) dev->flush_lost_recent[dev->flush_lost_next++ % 8] = rec->seq;
    if (lost && !told) {
        if (!dev->flush_unreported) dev->flush_unreported_first = rec->seq;
        dev->flush_unreported_last = rec->seq;
        dev->flush_unreported = 1;
    }
    pellix_eb_info* ebi = pellix_eb_info_get(dev, rec->leb);
    if (!ebi) return;
    if (dev->ctrl_gen2 && dev->total_pads) {
        uint32_t planes = dev->planes ? dev->planes : 1;
        kvkl_spin_lock(&dev->leb_lock);
        for (uint32_t bit = 0; bit < PELLIX_PAD_MASK_BYTES * 8; bit++) {
            if (!(rec->pad_status[bit / 8] & (1u << (bit % 8)))) continue;
            uint32_t pad = bit % dev->total_pads, bp = bit / dev->total_pads;
            uint32_t plane = bp % planes, bank = bp / planes;
            if (bank >= PELLIX_MAX_BANKS || plane >= 2 || pad >= PELLIX_MAX_EQ_PADS) continue;
            uint8_t& st = ebi->pad_status[bank][plane][pad];
            if (st < PELLIX_PAD_WRITE_ERROR) st = PELLIX_PAD_WRITE_ERROR;
            std::atomic_ref<uint32_t>(ebi->pad_status_bits[bit / 32]).fetch_or(1u << (bit % 32));
            pellix_chip_error(dev, bank, pad);
        }
        kvkl_spin_unlock(&dev->leb_lock);
    }
    std::atomic_ref<uint32_t>(ebi->flags).fetch_or(PELLIX_EBI_NEEDS_SCAN);
    pellix_chan_flags_set(dev, PELLIX_CF_SCAN_FLAGGED);
}

// A page lost with the power-cut flush on: its writes were answered once
// they were in the card's write buffer, on the card's promise to program
// them, which it could not keep; what else it holds of them it may not keep
// either. The block device takes no more writes (reads go on) until an
// administrator or the next start of the host says otherwise: the write-mode
// change prints its warning once.
void buffered_page_lost(nand_dev* dev)
{
    constexpr int REASON_HARDWARE_FAILURE = 9;
    if (dev->log_ops && dev->log_ops->set_write_mode) dev->log_ops->set_write_mode(dev, 1, REASON_HARDWARE_FAILURE);
}

// ---- watchdog ----------------------------------------------------------------------

enum stuck_kind { NOT_STUCK, STUCK_HARD, STUCK_SOFT };

stuck_kind stuck_since(const nand_dev* dev, uint64_t now, uint64_t t)
{
    uint64_t age = now - t;
    if (now < t) return NOT_STUCK;
    if (age >= PELLIX_WATCHDOG_HARD_US) return STUCK_HARD;
    uint64_t last = dev->last_completion_time.load();
    if (age >= PELLIX_WATCHDOG_SOFT_US && now >= last && now - last >= PELLIX_WATCHDOG_SOFT_US) return STUCK_SOFT;
    return NOT_STUCK;
}

void fired(nand_dev* dev, stuck_kind k, const char* what, uint64_t now, uint64_t t)
{
    const char* name = pellix_dev_name(dev);
    if (k == STUCK_HARD)
        kvkl_print("%s: Watchdog fired - %s stuck issued %llu (%llu, %llu) us ago\n", KVKL_LOG_ERROR, name, what,
                   (unsigned long long)(now - t), (unsigned long long)now, (unsigned long long)t);
    else
        kvkl_print("%s: Watchdog fired - %s stuck issued %llu us ago last completion %llu us ago\n", KVKL_LOG_ERROR,
                   name, what, (unsigned long long)(now - t),
                   (unsigned long long)(now - dev->last_completion_time.load()));
}

// ---- hooks ---------------------------------------------------------------------------

void step_hook(nand_dev* dev) { pellix_flush_step(dev, nullptr); }

void arm_hook(nand_dev* dev, pellix_request* req)
{
    if (has_reserved(dev)) pellix_sync_arm(dev, req);
}

uint32_t sequence_hook(nand_dev* dev) { return load(dev->flush_sequence); }

}  // namespace

const pellix_flush_ops pellix_flush_default_ops = {
    pellix_read_waits_for_flush,  // read_needs_flush
    step_hook,  // flush_step
    pellix_flush_release_needed,  // release_reads
    arm_hook,  // arm_deadline
    sequence_hook,  // flush_sequence
    pellix_flush_deadline,  // deadline
    pellix_flush_complete,  // complete
    pellix_flush_pending,  // pending
    pellix_flush_wait,  // wait_all
    pellix_watchdog_check,  // watchdog
    pellix_flush_advance,  // advance
};

// ---------------------------------------------------------------------------

void pellix_flush_init(nand_dev* dev)
{
    kvkl_spin_lock_init(&dev->flush_lock);
    for (auto& r : dev->flush_records) r = pellix_flush_record{};
    dev->flush_reserved = dev->flush_needed = dev->flush_requested = dev->flush_completed = 0;
    dev->flush_sequence = 0;
    dev->sync_needed.store(0, std::memory_order_relaxed);
    dev->sync_time.store(0, std::memory_order_relaxed);
    for (auto& b : dev->nand_last_command_b) b = 0;
    dev->flush_point = pellix_addr_make(PELLIX_LEB_NONE, 0);
    dev->flush_steps = dev->flush_pad_bytes = 0;
    dev->flush_unreported = 0;
    dev->flush_unreported_first = dev->flush_unreported_last = 0;
    for (uint32_t& seq : dev->flush_lost_recent) seq = 0;
    dev->flush_lost_next = 0;
}

void pellix_flush_reset(nand_dev* dev)
{
    bool wake = false;
    kvkl_spin_lock(&dev->flush_lock);
    for (uint32_t i = dev->flush_completed; i != dev->flush_reserved; i = next(i))
        wake |= put_record(dev, &dev->flush_records[i]);
    dev->flush_needed = dev->flush_requested = dev->flush_completed = dev->flush_reserved;
    kvkl_spin_unlock(&dev->flush_lock);
    dev->sync_needed.store(0u);
    dev->sync_time.store(uint64_t(0));
    dev->flush_point = pellix_addr_make(PELLIX_LEB_NONE, 0);
    if (wake) kick(dev);
}

int pellix_flush_reserve(nand_dev* dev, pellix_request* req, const pellix_page_pos* pos)
{
    uint32_t leb = pos->leb, page = pos->page;
    if (leb == PELLIX_LEB_NONE || !dev->banks) return -ENOSPC;
    uint32_t page_bytes = pellix_page_payload_bytes(dev, leb, page);
    uint32_t page_offset = pellix_page_start_offset(dev, leb, page);
    if (!page_bytes || uint64_t(page_offset) + page_bytes > programmable_end(dev, leb)) return -ENOSPC;
    uint16_t phys = phys_page_of(dev, leb, page);

    kvkl_spin_lock(&dev->flush_lock);
    if (next(dev->flush_reserved) == dev->flush_completed) {
        out_of_records(dev);
        kvkl_spin_unlock(&dev->flush_lock);
        // Every record holds a "flush pages" resource, so this is a driver
        // fault: nothing written from here on could be flushed.
        pellix_fail_channel(dev);
        return -ENOSPC;
    }
    pellix_flush_record* rec = &dev->flush_records[dev->flush_reserved];
    *rec = pellix_flush_record{};
    rec->leb = uint16_t(leb);
    rec->page = uint16_t(page);
    rec->phys_page = phys;
    rec->bank = uint16_t(phys % dev->banks);
    rec->page_bytes = rec->page_bytes_again = page_bytes;
    rec->page_offset = page_offset;
    rec->seq = ++dev->flush_sequence;
    rec->durable_mark = req && (req->flags & PELLIX_RF_MARK_FLUSH) ? 1 : 0;
    dev->flush_reserved = next(dev->flush_reserved);
    bool ok = take_reservation(dev, req, rec);
    kvkl_spin_unlock(&dev->flush_lock);
    dev->flush_point = pellix_addr_make(leb, page_offset + pos->offset);
    if (!ok) pellix_fail_channel(dev);

    // The page's layout (to the program layout register), then its program.
    pellix_chan_board().lebmap_emit_page_layout(dev, leb, 0, pellix_page_raw_bytes(dev, leb, page), page, 0);
    pellix_page_pos at{uint16_t(leb), uint16_t(page), 0};
    pellix_ecc_override_begin(dev, req);
    pellix_bank_program(dev, rec, &at);
    pellix_ecc_override_end(dev, req);
    return 0;
}

int pellix_flush_advance(nand_dev* dev, std::atomic<uint64_t>* addr, pellix_request* req, uint32_t bytes)
{
    // Read at each use: the flush step inside may move the append point.
    auto cur = [addr] { return addr->load(std::memory_order_relaxed); };
    while (bytes) {
        uint32_t leb = pellix_addr_leb(cur());
        if (leb == PELLIX_LEB_NONE || pellix_addr_offset(cur()) >= programmable_end(dev, leb)) return -ENOSPC;
        pellix_page_pos pos;
        pellix_addr_to_page(dev, cur(), &pos);
        kvkl_spin_lock(&dev->flush_lock);
        bool reserved = reserved_locked(dev);
        pellix_flush_record* rec = &dev->flush_records[dev->flush_needed];
        bool other_page = reserved && (rec->leb != pos.leb || rec->page != pos.page);
        kvkl_spin_unlock(&dev->flush_lock);
        if (other_page) {
            // Bytes elsewhere than the open page: that page is closed first.
            pellix_flush_step(dev, req);
            continue;
        }
        if (!reserved) {
            int rc = pellix_flush_reserve(dev, req, &pos);
            if (rc) return rc;
            if (dev->powercut_flush) dev->sync_time.store(uint64_t(0));
        }
        uint32_t left = rec->page_bytes > pos.offset ? rec->page_bytes - pos.offset : 0;
        // `addr` may be the append point, which validation reads unlocked.
        if (bytes < left) {
            addr->store(cur() + bytes, std::memory_order_relaxed);
            dev->flush_point = cur();
            if (!dev->powercut_flush) {
                // A later plain append does not push back a more urgent deadline.
                uint64_t t = (req ? req->issue_time : kvkl_time_us()) + PELLIX_SYNC_LAZY_US;
                uint64_t cur = dev->sync_time.load();
                if (!dev->sync_needed.load() || !cur || t < cur) dev->sync_time.store(t);
            }
            return 0;
        }
        // The page is full: its flush is requested once the commands that
        // fill it are in the ring (pellix_flush_release_needed).
        kvkl_spin_lock(&dev->flush_lock);
        dev->flush_needed = dev->flush_reserved;
        kvkl_spin_unlock(&dev->flush_lock);
        dev->sync_needed.store(0u);
        addr->store(cur() + left, std::memory_order_relaxed);
        bytes -= left;
        dev->flush_point = cur();
    }
    return 0;
}

void pellix_flush_request(nand_dev* dev)
{
    kvkl_list_entry released;
    kvkl_list_init(&released);
    kvkl_spin_lock(&dev->flush_lock);
    if (dev->flush_requested != dev->flush_needed) request_locked(dev, &released);
    kvkl_spin_unlock(&dev->flush_lock);
    requeue_released(dev, &released);
}

void pellix_flush_release_needed(nand_dev* dev)
{
    kvkl_list_entry released;
    kvkl_list_init(&released);
    kvkl_spin_lock(&dev->flush_lock);
    while (dev->flush_requested != dev->flush_needed) request_locked(dev, &released);
    kvkl_spin_unlock(&dev->flush_lock);
    requeue_released(dev, &released);
}

void pellix_flush_step(nand_dev* dev, pellix_request* req)
{
    kvkl_spin_lock(&dev->flush_lock);
    bool reserved = reserved_locked(dev);
    uint32_t index = dev->flush_needed;
    kvkl_spin_unlock(&dev->flush_lock);
    if (reserved) {
        pellix_flush_record* rec = &dev->flush_records[index];
        // Where the page's bytes end: the append point when it is the one
        // that was advanced last, else (page programs advance a copy) there.
        std::atomic<uint64_t> local{dev->flush_point};
        std::atomic<uint64_t>* at = pellix_append_point(dev) == dev->flush_point ? &dev->append_point : &local;
        uint32_t end = pellix_addr_offset(at->load(std::memory_order_relaxed));
        uint32_t filled = end > rec->page_offset ? end - rec->page_offset : 0;
        uint32_t pad = rec->page_bytes > filled ? rec->page_bytes - filled : 0;
        dev->flush_steps++;
        dev->flush_pad_bytes += pad;
        if (pad && pellix_flush_advance(dev, at, req, pad) == 0) {
            uint32_t n = pellix_do_issue_packetizer_command(dev, PELLIX_PKT_KIND_FILL, pad, 0, 0, 0, false);
            rec->used_res[PELLIX_RES_PKT_CMD] += n;
            if (rec->used_res[PELLIX_RES_PKT_CMD] > rec->reserved_res[PELLIX_RES_PKT_CMD]) {
                kvkl_print("%s: Flush record used too many resources %d of type %s used, %d max\n", KVKL_LOG_ERROR,
                           pellix_dev_name(dev), int(rec->used_res[PELLIX_RES_PKT_CMD]),
                           pellix_resource_names[PELLIX_RES_PKT_CMD], int(rec->reserved_res[PELLIX_RES_PKT_CMD]));
                pellix_fail_channel(dev);
            }
        } else if (!pad) {
            kvkl_spin_lock(&dev->flush_lock);
            dev->flush_needed = dev->flush_reserved;
            kvkl_spin_unlock(&dev->flush_lock);
            dev->sync_needed.store(0u);
        }
    }
    pellix_flush_release_needed(dev);
}

void pellix_flush_complete(nand_dev* dev, uint32_t bank, uint32_t tag)
{
    bool wake = false, buffered_lost = false;
    kvkl_spin_lock(&dev->flush_lock);
    for (uint32_t i = dev->flush_completed; i != dev->flush_requested; i = next(i)) {
        pellix_flush_record* rec = &dev->flush_records[i];
        if (rec->bank == bank && !rec->completed && pellix_serial_diff(rec->tag, tag, 24) <= 0) rec->completed = 1;
    }
    while (dev->flush_completed != dev->flush_requested && dev->flush_records[dev->flush_completed].completed) {
        pellix_flush_record* rec = &dev->flush_records[dev->flush_completed];
        if (rec->failed) {
            buffered_lost |= dev->powercut_flush && !rebuildable(dev, rec);
            flush_failed(dev, rec);
        }
        wake |= put_record(dev, rec);
        store(dev->flush_completed, next(dev->flush_completed));
    }
    kvkl_spin_unlock(&dev->flush_lock);
    if (buffered_lost) buffered_page_lost(dev);
    if (wake) kick(dev);
}

void pellix_flush_barrier_retiring(nand_dev* dev, pellix_request* r)
{
    if (r->type != PELLIX_REQ_BARRIER || !(pellix_request_flags(r) & PELLIX_RF_FLUSH)) return;
    kvkl_spin_lock(&dev->flush_lock);
    if (dev->flush_unreported && seq_diff(dev->flush_unreported_first, r->flush_seq_end) <= 0) {
        pellix_request_flags_set(r, PELLIX_RF_FAILED);
        if (!r->status) r->status = -EIO;
        // Losses past the barrier stay for the next one; which of them lie
        // before the last is not kept, so the next barrier past this one
        // answers for all of them.
        if (seq_diff(dev->flush_unreported_last, r->flush_seq_end) <= 0)
            dev->flush_unreported = 0;
        else
            dev->flush_unreported_first = r->flush_seq_end + 1;
    }
    kvkl_spin_unlock(&dev->flush_lock);
}

void pellix_flush_put(nand_dev* dev, pellix_flush_record* rec)
{
    if (put_record(dev, rec)) kick(dev);
}

bool pellix_flush_pending(nand_dev* dev, uint32_t seq_end)
{
    kvkl_spin_lock(&dev->flush_lock);
    bool pending = dev->flush_completed != dev->flush_reserved &&
                   seq_diff(dev->flush_records[dev->flush_completed].seq, seq_end) <= 0;
    kvkl_spin_unlock(&dev->flush_lock);
    return pending;
}

void pellix_flush_wait(nand_dev* dev)
{
    for (;;) {
        if (pellix_channel_failed(dev)) return;
        kvkl_spin_lock(&dev->flush_lock);
        bool done = dev->flush_completed == dev->flush_reserved;
        kvkl_spin_unlock(&dev->flush_lock);
        if (done) return;
        kvkl_msleep(1);
        // Once the worker has gone (quiesce), this loop drains the ring and
        // keeps its watchdog.
        bool worker_gone = (pellix_chan_flags(dev) & PELLIX_CF_WORKER_EXITED) != 0;
        pellix_worker_round(dev, worker_gone);
        if (worker_gone && pellix_watchdog_check(dev, kvkl_time_us(), true)) pellix_fail_channel_dump(dev, true);
    }
}

void pellix_sync_arm(nand_dev* dev, pellix_request* req)
{
    uint32_t cls = req->sync_class > 2 ? 2 : req->sync_class;
    uint32_t level = dev->sync_needed.load();
    uint64_t cur = dev->sync_time.load();
    if (cls > level || !cur) {
        // Urgency only rises until the page is flushed.
        if (cls > level) dev->sync_needed.store(cls);
        uint64_t t = cls == 1   ? req->issue_time + PELLIX_SYNC_SOON_US
                     : cls == 0 ? req->issue_time + PELLIX_SYNC_LAZY_US
                                : 0;
        if (t && (!cur || t < cur)) dev->sync_time.store(t);
    }
    pellix_chan_flags_set(dev, PELLIX_CF_FLUSH_DEADLINE);
}

bool pellix_read_waits_for_flush(nand_dev* dev, pellix_request* read)
{
    if ((read->type != PELLIX_REQ_READ && read->type != PELLIX_REQ_MASKED_READ) ||
        read->data_format == PELLIX_FMT_ZEROS)
        return false;
    uint32_t leb = pellix_addr_leb(read->addr);
    uint64_t begin = pellix_addr_offset(read->addr);
    uint64_t len = 0;
    for (pellix_request* r = read; r; r = r->merge_next) {
        len += r->length;
        if (r->data_format == PELLIX_FMT_PACKETS && !dev->bypass_ecc && r->log_layout.packet_data_bytes)
            len += uint64_t(r->length / r->log_layout.packet_data_bytes) * 8;
    }
    uint64_t end = begin + len;
    bool found = false, reserved = false;
    uint32_t seq = 0;
    kvkl_spin_lock(&dev->flush_lock);
    // Only pages whose flush is not yet requested: once it is, the bank
    // programs the page before it runs any read queued after the flush.
    for (uint32_t i = dev->flush_reserved; i != dev->flush_requested;) {
        i = prev(i);
        const pellix_flush_record* rec = &dev->flush_records[i];
        if (rec->leb == leb && begin < uint64_t(rec->page_offset) + rec->page_bytes && rec->page_offset < end) {
            found = true;
            seq = rec->seq;
            reserved = i == dev->flush_needed && reserved_locked(dev);
            break;
        }
    }
    kvkl_spin_unlock(&dev->flush_lock);
    if (!found) return false;
    // Every read of the chain waits for the same flush.
    for (pellix_request* r = read; r; r = r->merge_next) {
        r->sync_class = 2;
        r->flush_seq_end = seq;
    }
    if (reserved) {
        pellix_sync_arm(dev, read);
        pellix_chan_flags_set(dev, PELLIX_CF_NEEDS_SYNC);
    }
    return true;
}

uint64_t pellix_flush_deadline(nand_dev* dev, uint64_t now, uint64_t wait)
{
    if (!has_reserved(dev)) return wait;
    uint64_t t = dev->sync_time.load();
    if (dev->sync_needed.load() == 2 || (t && now >= t)) {
        pellix_chan_flags_set(dev, PELLIX_CF_NEEDS_SYNC | PELLIX_CF_NEEDS_ISSUE);
        return wait;
    }
    if (t && t - now < wait) wait = t - now;
    return wait;
}

bool pellix_flush_fail_tag(nand_dev* dev, uint32_t bank, uint32_t tag, const uint32_t mask[15])
{
    bool found = false;
    kvkl_spin_lock(&dev->flush_lock);
    for (uint32_t i = dev->flush_completed; i != dev->flush_requested; i = next(i)) {
        pellix_flush_record* rec = &dev->flush_records[i];
        if (rec->bank != bank || rec->completed || rec->tag != (tag & 0xffffff)) continue;
        found = true;
        // Pads the map has retired in the LEB fail as a matter of course.
        uint32_t left[15];
        std::memcpy(left, mask, sizeof left);
        if (pellix_mask_drop_retired_pads(dev, rec->leb, left)) break;
        for (uint32_t k = 0; k < PELLIX_PAD_MASK_BYTES; k++)
            rec->pad_status[k] |= uint8_t(mask[k / 4] >> (8 * (k % 4)));
        rec->failed = 1;
        break;
    }
    kvkl_spin_unlock(&dev->flush_lock);
    return found;
}

bool pellix_watchdog_check(nand_dev* dev, uint64_t now, bool print)
{
    const char* name = pellix_dev_name(dev);
    bool quiet = dev->self_check_running.load();  // set by the start's self-check

    // The oldest read, unless a drain is retiring reads right now.
    kvkl_spin_lock(&dev->intr_lock);
    if (!dev->in_drain && pellix_ring_index(dev->read_head) != pellix_ring_index(dev->read_tail)) {
        pellix_request* r = pellix_slot_get(dev->inflight_reads[pellix_ring_index(dev->read_tail)]);
        stuck_kind k = r ? stuck_since(dev, now, r->issue_time) : NOT_STUCK;
        if (k != NOT_STUCK) {
            if (print && !quiet) {
                fired(dev, k, "request", now, r->issue_time);
                kvkl_print("stuck req\n", KVKL_LOG_VERBOSE);
                pellix_request_dump_hw(r, "    ");
            }
            kvkl_spin_unlock(&dev->intr_lock);
            return true;
        }
    }
    kvkl_spin_unlock(&dev->intr_lock);

    // The oldest ordered request.
    if (dev->inflight_ordered && pellix_ring_index(dev->ordered_head) != pellix_ring_index(dev->ordered_tail)) {
        pellix_request* r = pellix_slot_get(dev->inflight_ordered[pellix_ring_index(dev->ordered_tail)]);
        stuck_kind k = r ? stuck_since(dev, now, r->issue_time) : NOT_STUCK;
        if (k != NOT_STUCK) {
            if (print && quiet) {
                kvkl_print("%s: pipeline flush failed.\n", KVKL_LOG_VERBOSE, name);
            } else if (print) {
                fired(dev, k, "request", now, r->issue_time);
                kvkl_print("stuck ordered req\n", KVKL_LOG_VERBOSE);
                pellix_request_dump_hw(r, "    ");
            }
            return true;
        }
    }

    // The oldest flush waiting for completion: looked at without the lock,
    // then again under it (it may just have completed).
    uint32_t c = load(dev->flush_completed);
    if (c == load(dev->flush_requested) || stuck_since(dev, now, load(dev->flush_records[c].request_time)) == NOT_STUCK)
        return false;
    bool stuck = false;
    kvkl_spin_lock(&dev->flush_lock);
    if (dev->flush_completed != dev->flush_requested) {
        const pellix_flush_record* rec = &dev->flush_records[dev->flush_completed];
        stuck_kind k = stuck_since(dev, now, rec->request_time);
        if (k != NOT_STUCK) {
            stuck = true;
            if (print && quiet) {
                kvkl_print("%s: pipeline flush failed.\n", KVKL_LOG_VERBOSE, name);
            } else if (print) {
                fired(dev, k, "flush", now, rec->request_time);
                kvkl_print("stuck flush %u:%u(%u) bank %u tag 0x%x seq %u bcomp 0x%x comp %u req %u.\n",
                           KVKL_LOG_VERBOSE, unsigned(rec->leb), unsigned(rec->page), unsigned(rec->phys_page),
                           unsigned(rec->bank), rec->tag, rec->seq, dev->command_completion_tag[rec->bank].load(),
                           dev->flush_completed, dev->flush_requested);
            }
        }
    }
    kvkl_spin_unlock(&dev->flush_lock);
    return stuck;
}
