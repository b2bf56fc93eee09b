// The issue step: scheduling, resource charging, read merging, issue
// handlers and the in-flight rings.
#include <algorithm>
#include <atomic>
#include <ctime>

#include "driver/channel/append.h"
#include "driver/channel/geometry.h"
#include "driver/channel/hwcmd.h"
#include "driver/channel/log_chan_ops.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/readpath.h"
#include "driver/channel/retire.h"
#include "driver/channel/worker.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

// The four priority orders of the picker table, by (weight positive, write
// preference).
constexpr uint8_t pick_orders[4][4] = {
    {PELLIX_PICK_R, PELLIX_PICK_O, PELLIX_PICK_GR, PELLIX_PICK_GO},  // neither
    {PELLIX_PICK_O, PELLIX_PICK_R, PELLIX_PICK_GO, PELLIX_PICK_GR},  // write preference
    {PELLIX_PICK_GR, PELLIX_PICK_GO, PELLIX_PICK_R, PELLIX_PICK_O},  // weight positive
    {PELLIX_PICK_GO, PELLIX_PICK_GR, PELLIX_PICK_O, PELLIX_PICK_R},  // both
};

constexpr uint32_t cand_bit(uint8_t picker)
{
    switch (picker) {
    case PELLIX_PICK_GO: return PELLIX_CAND_GO;
    case PELLIX_PICK_GR: return PELLIX_CAND_GR;
    case PELLIX_PICK_O: return PELLIX_CAND_O;
    case PELLIX_PICK_R: return PELLIX_CAND_R;
    default: return 0;
    }
}

constexpr uint8_t table_entry(uint32_t word)
{
    uint32_t order = ((word & PELLIX_CAND_WEIGHT_POS) ? 2 : 0) + ((word & PELLIX_CAND_WRITE_PREF) ? 1 : 0);
    for (uint8_t p : pick_orders[order])
        if (word & cand_bit(p)) return p;
    return PELLIX_PICK_NONE;
}

struct pick_table {
    uint8_t v[64];
    constexpr pick_table() : v{}
    {
        for (uint32_t w = 0; w < 64; w++) v[w] = table_entry(w);
    }
};
constexpr pick_table built_table{};

}  // namespace

const uint8_t pellix_pick_table[64] = {
#define E(i) built_table.v[i]
#define E8(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7)
    E8(0),  E8(8),  E8(16), E8(24), E8(32),
    E8(40), E8(48), E8(56)
#undef E8
#undef E
};

// ---------------------------------------------------------------------------
// Resources

bool pellix_resources_charge(nand_dev* dev, pellix_request* req)
{
    auto fits = [&] {
        for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++)
            if (dev->resource_avail[c] < req->resources[c]) return false;
        return true;
    };
    if (!fits()) {
        kvkl_spin_lock(&dev->resource_lock);
        bool ok = false;
        if (!dev->resource_waiting) {
            for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++) {
                dev->resource_avail[c] += dev->resource_returned[c];
                dev->resource_returned[c] = 0;
            }
            ok = fits();
            if (!ok) dev->resource_waiting = 1;
        }
        kvkl_spin_unlock(&dev->resource_lock);
        if (!ok) return false;
    }
    for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++) dev->resource_avail[c] -= req->resources[c];
    req->issue_state = PELLIX_ISSUE_CHARGED;
    return true;
}

// Gives a charge back at once (nothing was issued on it).
static void uncharge(nand_dev* dev, pellix_request* req)
{
    for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++) dev->resource_avail[c] += req->resources[c];
    req->issue_state = PELLIX_ISSUE_NONE;
}

void pellix_resources_return(nand_dev* dev, pellix_request* req, bool flush_divert)
{
    bool kick = false;
    kvkl_spin_lock(&dev->resource_lock);
    for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++) dev->resource_returned[c] += req->resources[c];
    req->issue_state = PELLIX_ISSUE_NONE;
    if (flush_divert && dev->resource_waiting) {
        dev->resource_waiting = 0;
        kick = dev->queued.load() != 0;
    }
    kvkl_spin_unlock(&dev->resource_lock);
    if (kick) {
        pellix_chan_flags_set(dev, PELLIX_CF_NEEDS_ISSUE);
        pellix_worker_wake(dev);
    }
}

void pellix_resources_return_batch(nand_dev* dev, const uint32_t totals[PELLIX_RES_NCLASSES])
{
    bool blocked = false;
    kvkl_spin_lock(&dev->resource_lock);
    for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++) dev->resource_returned[c] += totals[c];
    if (dev->resource_waiting) {
        dev->resource_waiting = 0;
        blocked = true;
    }
    kvkl_spin_unlock(&dev->resource_lock);
    if (blocked) {
        kvkl_spin_lock(&dev->sched_lock);
        dev->resource_blocked = 1;
        kvkl_spin_unlock(&dev->sched_lock);
    }
}

uint32_t pellix_inflight_count(const nand_dev* dev)
{
    uint32_t reads =
        (pellix_ring_index(dev->read_head) - pellix_ring_index(dev->read_tail)) & (PELLIX_INFLIGHT_READS - 1);
    uint32_t ordered =
        dev->max_requests
            ? (pellix_ring_index(dev->ordered_head) + dev->max_requests - pellix_ring_index(dev->ordered_tail)) %
                  dev->max_requests
            : 0;
    return reads + ordered;
}

uint32_t pellix_inflight_bytes(const nand_dev* dev)
{
    // Issue and retire run on different threads.
    return (pellix_count_get(dev->read_bytes_issued) - pellix_count_get(dev->read_bytes_retired)) +
           (pellix_count_get(dev->ordered_bytes_issued) - pellix_count_get(dev->ordered_bytes_retired));
}

// ---------------------------------------------------------------------------
// Queue heads

static pellix_request* queue_head(pellix_queue* q)
{
    return kvkl_list_empty(&q->list) ? nullptr : pellix_request_from_queue_link(q->list.flink);
}

// Takes a request off its scheduled queue (queue lock held) and tells the
// log owner, which keeps the groomer's traffic accounts.
static void dequeue(nand_dev* dev, pellix_request* r)
{
    pellix_queue* q = r->queue;
    kvkl_list_remove_init(&r->wq.link);
    q->count--;
    r->queue = nullptr;
    r->flags &= ~PELLIX_RF_QUEUED;
    dev->queued.fetch_sub(1);
    if (r->flags & PELLIX_RF_URGENT) dev->urgent_queued.fetch_sub(1);
    if (dev->log_ops && dev->log_ops->io_issued) dev->log_ops->io_issued(dev, r);
}

// The live head of an ordered queue; failed heads go to the fail queue.
static pellix_request* ordered_head(nand_dev* dev, pellix_queue* q)
{
    for (;;) {
        pellix_request* r = queue_head(q);
        if (!r || !(r->flags & PELLIX_RF_FAILED)) return r;
        kvkl_list_remove_init(&r->wq.link);
        q->count--;
        dev->queued.fetch_sub(1);
        if (r->flags & PELLIX_RF_URGENT) dev->urgent_queued.fetch_sub(1);
        r->flags |= PELLIX_RF_ISSUED;
        kvkl_list_insert_tail(&dev->fail_q.list, &r->wq.link);
        r->queue = &dev->fail_q;
        dev->fail_q.count++;
        dev->issue_left_completion = 1;
        pellix_chan_flags_set(dev, PELLIX_CF_NEEDS_COMPLETION);
    }
}

static bool groomer_queued(nand_dev* dev)
{
    if (dev->groomer_ordered_q.count) return true;
    for (uint32_t b = 0; b < dev->banks; b++)
        if (dev->groomer_read_q[b].count) return true;
    return false;
}

// Batching: while every bank has a read in flight and few requests wait, a
// read on another bank waits for more to arrive so that it can merge.
static bool read_batch_wait(nand_dev* dev)
{
    uint32_t queued = dev->queued.load();
    if (!dev->use_new_io_sched || queued >= 2 * dev->banks) return false;
    bool wait = false;
    kvkl_spin_lock(&dev->sched_lock);
    uint32_t sum = 0;
    for (uint32_t b = 0; b < dev->banks; b++) sum += dev->bank_reads[b].load();
    if (sum >= dev->banks && (dev->batch_waits < 5 || queued > dev->batch_queued)) {
        dev->batch_waits++;
        dev->batch_queued = queued;
        dev->resource_blocked = 1;
        wait = true;
    } else {
        dev->batch_waits = 0;
    }
    kvkl_spin_unlock(&dev->sched_lock);
    return wait;
}

namespace {

struct candidates {
    pellix_request* o = nullptr;
    pellix_request* go = nullptr;
    pellix_request* r = nullptr;
    pellix_request* z = nullptr;
    pellix_request* gr = nullptr;
    uint32_t word = 0;
    int32_t weight = 0;
    uint32_t start = 0;
};

// First non-empty queue over the banks from `first` (the first `count` banks in order).
pellix_request* bank_scan(nand_dev* dev, pellix_queue* qs, uint32_t first, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        pellix_request* r = queue_head(&qs[(first + i) % dev->banks]);
        if (r) return r;
    }
    return nullptr;
}

void gather_ordered(nand_dev* dev, candidates& c) { c.o = ordered_head(dev, &dev->ordered_q); }

void gather_fg_reads(nand_dev* dev, candidates& c)
{
    c.z = queue_head(&dev->zero_q);
    if (c.z) return;
    c.r = queue_head(&dev->read_q[c.start]);
    if (c.r || dev->banks < 2) return;
    // A read on another bank may wait for more to batch with it.
    pellix_request* other = bank_scan(dev, dev->read_q, c.start + 1, dev->banks - 1);
    if (other && (groomer_queued(dev) || !read_batch_wait(dev))) c.r = other;
}

void gather_go(nand_dev* dev, candidates& c)
{
    if (!dev->group_in_progress) c.go = ordered_head(dev, &dev->groomer_ordered_q);
}

}  // namespace

// ---------------------------------------------------------------------------
// Merging

bool pellix_read_mergeable(const pellix_request* r)
{
    constexpr uint64_t no_merge = PELLIX_RF_LEBMAP_READ | PELLIX_RF_NO_PAD_CHOICE | PELLIX_RF_GROOMER |
                                  PELLIX_RF_RR_PAD_VALID | PELLIX_RF_RBER_STATS | PELLIX_RF_NO_RETRY |
                                  PELLIX_RF_EQ_SETTINGS | PELLIX_RF_RR_REQUEUED;
    return r->type == PELLIX_REQ_READ && r->read_class == PELLIX_READ_CLASS_FLASH &&
           r->data_format == PELLIX_FMT_PACKETS && r->packet_span && !(r->flags & no_merge) &&
           r->log_layout.packet_data_bytes && r->log_layout.packet_bytes;
}

enum merge_result { MERGE_DONE, MERGE_WAIT_PAIR };

// Charges and appends the reads that continue `first` on flash and in packet
// addresses. `first` is charged and still queued.
static merge_result merge_reads(nand_dev* dev, pellix_request* first, uint32_t* depth)
{
    *depth = 0;
    if (!pellix_read_mergeable(first)) return MERGE_DONE;
    pellix_request* last = first;
    uint32_t scanned = 0, merged = 0;
    while (scanned < 32) {
        const pellix_log_layout& lay = last->log_layout;
        uint32_t leb = pellix_addr_leb(last->addr);
        uint64_t end = uint64_t(pellix_addr_offset(last->addr)) +
                       uint64_t(last->length / lay.packet_data_bytes) * lay.packet_bytes;
        if (end >= pellix_leb_payload_bytes(dev, leb)) break;
        pellix_page_pos pos;
        pellix_addr_to_page(dev, pellix_addr_make(leb, uint32_t(end)), &pos);
        pellix_queue* q = &dev->read_q[pos.page % dev->banks];
        pellix_request* found = nullptr;
        for (kvkl_list_entry* e = q->list.flink; e != &q->list && scanned < 32; e = e->flink) {
            scanned++;
            pellix_request* c = pellix_request_from_queue_link(e);
            if (c != first && pellix_addr_leb(c->addr) == leb && pellix_addr_offset(c->addr) == end &&
                pellix_read_mergeable(c) && c->packet_addr == last->packet_addr + last->packet_span) {
                found = c;
                break;
            }
        }
        if (!found) break;
        if (!pellix_resources_charge(dev, found)) {
            if (!merged && first->resources[PELLIX_RES_DMA_READ] + found->resources[PELLIX_RES_DMA_READ] <=
                               dev->resource_max[PELLIX_RES_DMA_READ]) {
                uncharge(dev, first);
                return MERGE_WAIT_PAIR;
            }
            break;
        }
        dequeue(dev, found);
        for (uint32_t c = 0; c < uint32_t(PELLIX_RES_BANK_EQ) + PELLIX_MAX_BANKS; c++) {
            first->resources[c] += found->resources[c];
            found->resources[c] = 0;
        }
        first->resources[PELLIX_RES_DMA_READ] += found->resources[PELLIX_RES_DMA_READ];
        found->resources[PELLIX_RES_DMA_READ] = 0;
        first->merge_head = first;
        found->merge_head = first;
        last->merge_next = found;
        last = found;
        merged++;
        dev->reads_merged++;
    }
    *depth = scanned;
    return MERGE_DONE;
}

// ---------------------------------------------------------------------------
// Pickers (queue lock held)

static void count_ordered(nand_dev* dev, const candidates& c)
{
    dev->gr_streak++;
    dev->fg_streak = 0;
    bool pref = pellix_chan_flags(dev) & PELLIX_CF_WRITE_PREF;
    if (dev->gr_streak > 50)
        pellix_chan_flags_clear(dev, PELLIX_CF_WRITE_PREF);
    else if (!c.r && !c.z && !c.gr && !pref)
        pellix_chan_flags_set(dev, PELLIX_CF_WRITE_PREF);
}

static void count_read(nand_dev* dev, const candidates& c)
{
    dev->fg_streak++;
    dev->gr_streak = 0;
    bool pref = pellix_chan_flags(dev) & PELLIX_CF_WRITE_PREF;
    if (dev->fg_streak > 50)
        pellix_chan_flags_set(dev, PELLIX_CF_WRITE_PREF);
    else if (!c.o && !c.go && pref)
        pellix_chan_flags_clear(dev, PELLIX_CF_WRITE_PREF);
}

// Charges an ordered head and takes it off its queue.
static pellix_request* take_ordered(nand_dev* dev, pellix_request* r)
{
    if (!pellix_resources_charge(dev, r)) return nullptr;
    dequeue(dev, r);
    // The head may be completing on the worker while members still queue.
    if (r->group && (pellix_request_flags(r->group) & PELLIX_RF_ATOMIC) && !(r->flags & PELLIX_RF_GROUP_TAIL))
        dev->group_in_progress = 1;
    return r;
}

static pellix_request* take_read(nand_dev* dev, pellix_request* r, bool merge)
{
    if (!pellix_resources_charge(dev, r)) return nullptr;
    uint32_t depth = 0;
    if (merge && merge_reads(dev, r, &depth) == MERGE_WAIT_PAIR) return nullptr;
    dequeue(dev, r);
    dev->reads_by_scan_depth[depth < 32 ? depth : 32]++;
    kvkl_spin_lock(&dev->sched_lock);
    dev->batch_waits = 0;
    kvkl_spin_unlock(&dev->sched_lock);
    return r;
}

// The oldest request of the groomer's ordered queue. Its head need not be
// it: the reclaim's notes and erases go to the head of the queue.
static uint64_t groomer_oldest(nand_dev* dev)
{
    uint64_t oldest = ~0ull;
    KVKL_LIST_FOR_EACH(e, &dev->groomer_ordered_q.list)
    oldest = std::min(oldest, pellix_request_from_queue_link(e)->queue_seq);
    return oldest;
}

static pellix_request* pick_o(nand_dev* dev, candidates& c, bool* refused)
{
    count_ordered(dev, c);
    pellix_request* pick;
    if (c.o && c.go && !dev->group_in_progress) {
        // A foreground write goes only once every groomer request queued
        // before it has gone: the groomer checks its copies against the
        // writes in flight, and a write submitted later must take its place
        // in the log after those copies, else the stale copy is the newer
        // one on flash and a rescan brings it back.
        pick = c.o->queue_seq < groomer_oldest(dev) ? c.o : c.go;
    } else if (c.o) {
        if (!c.go && c.weight >= 2001 && !dev->group_in_progress && pellix_inflight_count(dev) > 3) {
            *refused = true;
            return nullptr;
        }
        pick = c.o;
    } else {
        pick = c.go;
    }
    return pick ? take_ordered(dev, pick) : nullptr;
}

static pellix_request* pick_go(nand_dev* dev, candidates& c)
{
    count_ordered(dev, c);
    return c.go ? take_ordered(dev, c.go) : nullptr;
}

static pellix_request* pick_r(nand_dev* dev, candidates& c)
{
    count_read(dev, c);
    if (c.z) return take_read(dev, c.z, false);
    return c.r ? take_read(dev, c.r, true) : nullptr;
}

static pellix_request* pick_gr(nand_dev* dev, candidates& c, bool* refused)
{
    if ((c.r || c.z) && !dev->urgent_queued.load()) return pick_r(dev, c);
    count_read(dev, c);
    pellix_request* got = c.gr ? take_read(dev, c.gr, true) : nullptr;
    if (!got && c.gr && !dev->urgent_queued.load()) {
        bool older = (c.o && c.o->queue_seq < c.gr->queue_seq) || (c.go && c.go->queue_seq < c.gr->queue_seq);
        if (older) got = pick_o(dev, c, refused);
    }
    return got;
}

// Throttle of groomer traffic when it is ahead of its share.
static bool throttle_defers(nand_dev* dev, const candidates& c)
{
    if (c.weight >= 0 || !(c.go || c.gr) || c.o || c.r || c.z) return false;
    uint32_t n = pellix_inflight_count(dev);
    uint32_t bytes = pellix_inflight_bytes(dev);
    uint32_t w = uint32_t(-int64_t(c.weight));
    bool defer;
    if (w >= 1201)
        defer = n >= 11 || (n >= 4 && bytes >= 100001) || (n >= 3 && bytes >= 200001) || (n >= 2 && bytes >= 400001);
    else
        defer = n >= 1 && dev->throttle_waits < 4;
    kvkl_spin_lock(&dev->sched_lock);
    if (defer) {
        dev->throttle_waits++;
        dev->resource_blocked = 1;
    } else {
        dev->throttle_waits = 0;
    }
    kvkl_spin_unlock(&dev->sched_lock);
    return defer;
}

pellix_request* pellix_pick(nand_dev* dev, bool* deferred)
{
    *deferred = false;
    candidates c;
    c.weight = dev->log_ops && dev->log_ops->io_share ? dev->log_ops->io_share(dev) : 0;
    if (c.weight > 0) c.word |= PELLIX_CAND_WEIGHT_POS;
    if (pellix_chan_flags(dev) & PELLIX_CF_WRITE_PREF) c.word |= PELLIX_CAND_WRITE_PREF;
    c.start = dev->banks ? (dev->sched_bank + 1) % dev->banks : 0;

    kvkl_spin_lock(&dev->queue_lock);
    if (c.weight <= 0) {
        gather_ordered(dev, c);
        gather_fg_reads(dev, c);
        gather_go(dev, c);
        if (c.weight < 0) {
            c.gr = queue_head(&dev->groomer_read_q[c.start]);
            if (!c.gr && !c.o && !c.r && !c.z && dev->banks > 1)
                c.gr = bank_scan(dev, dev->groomer_read_q, c.start + 1, dev->banks - 1);
        }
    } else {
        gather_go(dev, c);
        c.gr = bank_scan(dev, dev->groomer_read_q, c.start, dev->banks);
        gather_ordered(dev, c);
        gather_fg_reads(dev, c);
    }
    if (c.go) c.word |= PELLIX_CAND_GO;
    if (c.gr) c.word |= PELLIX_CAND_GR;
    if (c.o) c.word |= PELLIX_CAND_O;
    if (c.z)
        c.word |= PELLIX_CAND_ZERO | PELLIX_CAND_R;
    else if (c.r)
        c.word |= PELLIX_CAND_R;

    pellix_request* got = nullptr;
    bool refused = false;
    bool any = c.word & (PELLIX_CAND_GO | PELLIX_CAND_GR | PELLIX_CAND_O | PELLIX_CAND_R);
    if (c.weight != 0 && throttle_defers(dev, c)) {
        kvkl_spin_unlock(&dev->queue_lock);
        return nullptr;
    }
    switch (pellix_pick_table[c.word & 63]) {
    case PELLIX_PICK_O: got = pick_o(dev, c, &refused); break;
    case PELLIX_PICK_GO: got = pick_go(dev, c); break;
    case PELLIX_PICK_R: got = pick_r(dev, c); break;
    case PELLIX_PICK_GR: got = pick_gr(dev, c, &refused); break;
    default: break;
    }
    if (!got && any) {
        kvkl_spin_lock(&dev->resource_lock);
        bool waiting = dev->resource_waiting;
        kvkl_spin_unlock(&dev->resource_lock);
        if (!waiting || refused) *deferred = true;
    }
    kvkl_spin_unlock(&dev->queue_lock);
    return got;
}

// ---------------------------------------------------------------------------
// Issue

pellix_issue_fn pellix_issue_handlers[PELLIX_REQ_NTYPES] = {
    pellix_issue_erase,  // erase
    pellix_issue_append,  // append
    pellix_issue_read,  // read
    pellix_issue_set_append_point,  // set append point
    nullptr,  // barrier: nothing to emit
    nullptr,  // noop: nothing to emit
    pellix_issue_page_program,  // page program
    pellix_issue_advance_append_point,  // advance append point
    pellix_issue_close_append_point,  // close append point
    pellix_issue_masked_read,  // masked page read
};

static bool tags_moved(const nand_dev* dev, const pellix_request* r)
{
    for (uint32_t b = 0; b < dev->banks; b++)
        if (r->tag_end[b] != r->tag_begin[b]) return true;
    return false;
}

void pellix_issue_one(nand_dev* dev, pellix_request* req)
{
    pellix_request* head = req->group ? req->group : req;
    // The flush a barrier that names its own waits for (set by its caller).
    const uint32_t named_flush = req->flush_seq_end;
    // Count it and snapshot the channel's serials and tags.
    dev->issued_count++;
    bool group_flag = (head->type == PELLIX_REQ_APPEND || head->type == PELLIX_REQ_NOOP);
    if (group_flag && head->unissued == head->members) pellix_chan_flags_set(dev, PELLIX_CF_APPEND_GROUP);
    if (head->unissued) head->unissued--;
    for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++) req->tag_begin[b] = req->tag_end[b] = dev->bank_tag[b];
    req->dma_writes_begin = req->dma_writes_end = dev->dma_write_serial;
    req->dma_reads_begin = req->dma_reads_end = dev->dma_read_serial;
    req->pkt_begin = req->pkt_end = dev->pkt_serial;
    req->chunk_begin = req->chunk_end = dev->chunk_serial;
    req->depkt_begin = req->depkt_end = dev->depkt_serial;
    req->rber_begin = req->rber_end = dev->rber_serial;
    uint32_t fseq = dev->flush_ops && dev->flush_ops->flush_sequence ? dev->flush_ops->flush_sequence(dev) : 0;
    req->flush_seq_begin = req->flush_seq_end = fseq;
    req->issue_time = kvkl_time_us();

    // The type's handler emits the commands.
    bool failed = req->flags & PELLIX_RF_FAILED;
    if (!failed && req->type >= 0 && req->type < PELLIX_REQ_NTYPES && pellix_issue_handlers[req->type])
        pellix_issue_handlers[req->type](dev, req);
    // A completion marker makes the controller report the last command of a
    // non-data request on each bank it used.
    if (!failed && req->type >= PELLIX_REQ_SET_APPEND_POINT && req->type <= PELLIX_REQ_CLOSE_APPEND_POINT) {
        for (uint32_t b = 0; b < dev->banks; b++)
            if (dev->bank_tag[b] != req->tag_begin[b] && dev->bank_since_forced[b] != 0)
                pellix_bank_completion_marker(dev, req, b);
    }

    // Flush-flagged requests complete after the covering flush. Every
    // append keeps the flush that covers its bytes: a caller may wait for it
    // later instead of having the page padded now.
    // A barrier that names an earlier flush waits for that one only: a page
    // opened after it is neither waited for nor padded.
    if ((req->flags & PELLIX_RF_FLUSH) || req->type == PELLIX_REQ_APPEND) {
        const uint32_t now = dev->flush_ops && dev->flush_ops->flush_sequence ? dev->flush_ops->flush_sequence(dev) : 0;
        const bool earlier = (req->flags & PELLIX_RF_FLUSH_NAMED) && int32_t(named_flush - now) < 0;
        req->flush_seq_end = earlier ? named_flush : now;
        if ((req->flags & PELLIX_RF_FLUSH) && !earlier && dev->flush_ops && dev->flush_ops->arm_deadline)
            dev->flush_ops->arm_deadline(dev, req);
    }

    // Whether the hardware has work outstanding for it.
    bool by_serial =
        req->type == PELLIX_REQ_APPEND || req->type == PELLIX_REQ_READ || req->type == PELLIX_REQ_MASKED_READ;
    if (by_serial)
        for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++) req->tag_end[b] = req->tag_begin[b];
    bool hw = !failed && (req->dma_reads_end != req->dma_reads_begin || req->pkt_end != req->pkt_begin ||
                          (!by_serial && tags_moved(dev, req)));

    // The unused part of the estimate returns at once.
    for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++) {
        dev->resource_avail[c] += req->resources[c] - req->resources_issued[c];
        req->resources[c] = req->resources_issued[c];
    }

    // Mark it issued.
    pellix_request_flags_set(req, PELLIX_RF_ISSUED);
    req->issue_state = PELLIX_ISSUE_ISSUED;
    if (dev->group_in_progress && (req->flags & PELLIX_RF_GROUP_TAIL) &&
        (pellix_request_flags(head) & PELLIX_RF_ATOMIC))
        dev->group_in_progress = 0;
    if (group_flag && head->unissued == 0) pellix_chan_flags_clear(dev, PELLIX_CF_APPEND_GROUP);

    // Into an in-flight ring.
    if (req->read_class != PELLIX_READ_CLASS_NONE) {
        pellix_slot_set(dev->inflight_reads[dev->read_head], req);
        pellix_ring_index_set(dev->read_head, (dev->read_head + 1) & (PELLIX_INFLIGHT_READS - 1));
        pellix_count_add(dev->read_bytes_issued, req->length);
        uint32_t banks = 0;
        for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++)
            if (req->bank_mask & (1u << b)) {
                dev->bank_reads[b].fetch_add(1);
                banks++;
            }
        if (banks > 1)
            dev->multi_bank_reads++;
        else
            dev->single_bank_reads++;
    } else {
        pellix_slot_set(dev->inflight_ordered[dev->ordered_head], req);
        pellix_ring_index_set(dev->ordered_head, (dev->ordered_head + 1) % dev->max_requests);
        pellix_count_add(dev->ordered_bytes_issued, req->length);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);

    // Nothing for the hardware to report: the worker completes it (a read
    // through the drain, which retires reads in order).
    if (!hw) {
        if (req->read_class != PELLIX_READ_CLASS_NONE) dev->quiet_reads.store(1);
        dev->issue_left_completion = 1;
        pellix_chan_flags_set(dev, PELLIX_CF_NEEDS_COMPLETION);
    }
}

void pellix_issue(nand_dev* dev)
{
    bool deferred_any = false;
    while (!pellix_channel_failed(dev)) {
        bool deferred = false;
        pellix_request* req = pellix_pick(dev, &deferred);
        if (!req) {
            deferred_any |= deferred;
            break;
        }
        bool is_read = req->type == PELLIX_REQ_READ || req->type == PELLIX_REQ_MASKED_READ;
        if (is_read && req->data_format != PELLIX_FMT_ZEROS && dev->flush_ops && dev->flush_ops->read_needs_flush &&
            dev->flush_ops->read_needs_flush(dev, req)) {
            for (pellix_request* r = req; r; r = r->merge_next) {
                pellix_resources_return(dev, r, true);
                r->issue_time = kvkl_time_us();
                kvkl_list_insert_tail(&dev->flush_q.list, &r->wq.link);
                r->queue = &dev->flush_q;
                dev->flush_q.count++;
            }
            continue;
        }
        for (pellix_request* r = req; r;) {
            pellix_request* next = r->merge_next;
            pellix_issue_one(dev, r);
            r = next;
        }
    }
    if (deferred_any) {
        pellix_chan_flags_set(dev, PELLIX_CF_NEEDS_ISSUE);
        kvkl_spin_lock(&dev->sched_lock);
        dev->resource_blocked = 1;
        kvkl_spin_unlock(&dev->sched_lock);
    }
    uint32_t flags = pellix_chan_flags(dev);
    if ((flags & PELLIX_CF_NEEDS_SYNC) && !(flags & PELLIX_CF_APPEND_GROUP)) {
        pellix_chan_flags_clear(dev, PELLIX_CF_NEEDS_SYNC);
        if (dev->flush_ops && dev->flush_ops->flush_step) dev->flush_ops->flush_step(dev);
    }
    if (dev->flush_ops && dev->flush_ops->release_reads) dev->flush_ops->release_reads(dev);
    pellix_hwcmd_ring_flush(dev);
}

namespace {

// The channel whose issue pass runs on this thread at passive level, while
// the pass drops its issue lock: the interrupt a pass raised is taken as the
// lock drops, on this thread.
thread_local nand_dev* t_completing_pass = nullptr;

}  // namespace

bool pellix_issue_pass_completes(nand_dev* dev) { return t_completing_pass == dev; }

void pellix_issue_pass(nand_dev* dev, bool may_complete)
{
    if (pellix_channel_failed(dev)) {
        // A request checked before the failure may have been queued after
        // the worker failed the queues and went to sleep: flagged, its next
        // pass fails it (else nothing is due on a failed channel).
        if (dev->queued.load()) pellix_chan_flags_set(dev, PELLIX_CF_NEEDS_ISSUE);
        pellix_worker_wake(dev);
        return;
    }
    // The worker pass's first step: a write-buffer page whose deadline has
    // passed is flushed by this issue step, not left for the worker's next wake-up.
    if (dev->flush_ops && dev->flush_ops->deadline)
        dev->flush_ops->deadline(dev, kvkl_time_us(), PELLIX_WORKER_MAX_WAIT_US);
    if (!(pellix_chan_flags(dev) & PELLIX_CF_NEEDS_ISSUE) && !dev->queued.load()) {
        // Refused requests wait on the fail queue for the worker to complete them.
        if (pellix_chan_flags(dev) & PELLIX_CF_NEEDS_COMPLETION) pellix_worker_wake(dev);
        return;
    }
    const bool passive = kvkl_current_irql() == KVKL_PASSIVE_LEVEL;
    if (!kvkl_spin_trylock(&dev->issue_lock)) {
        // The holder may have picked before this caller queued: the worker
        // issues what is left.
        pellix_chan_flags_set(dev, PELLIX_CF_NEEDS_ISSUE);
        pellix_worker_wake(dev);
        return;
    }
    pellix_chan_flags_clear(dev, PELLIX_CF_NEEDS_ISSUE);
    dev->issue_left_completion = 0;
    pellix_issue(dev);
    const bool left = dev->issue_left_completion;
    // A request the card takes at once (its data in the write buffer) has
    // its records before the lock drops: a pass that holds nothing else
    // completes it here rather than waking the worker to do it. Only where
    // the submitter says so: the completions it would run (its own and
    // others') take the log's locks and state, which the log's own
    // submitters may hold while they submit.
    const bool complete_here = may_complete && passive && !pellix_channel_failed(dev);
    if (complete_here) t_completing_pass = dev;
    kvkl_spin_unlock(&dev->issue_lock);
    t_completing_pass = nullptr;
    if (complete_here && (pellix_chan_flags(dev) & PELLIX_CF_NEEDS_COMPLETION)) {
        pellix_complete_flagged(dev);
        // The drain disarmed interrupts for the worker's poll of what was in
        // flight; with nothing left in flight the poll has nothing to find.
        pellix_intr_rearm_idle(dev);
    }
    // A completion flagged by someone else (the drain's ordered records) is
    // that one's wake-up to give: the pass wakes the worker for what it left
    // itself, and for every other reason the worker has.
    if (left || pellix_worker_should_run_except(dev, PELLIX_CF_NEEDS_COMPLETION)) pellix_worker_wake(dev);
}
