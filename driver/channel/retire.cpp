// Retirement of finished requests in issue order, completion of requests and
// groups, and the failure of every request of a failed channel.
#include "driver/channel/retire.h"

#include <atomic>
#include <thread>

#include "driver/channel/chan_hooks.h"
#include "driver/channel/chan_layers.h"
#include "driver/channel/flush.h"
#include "driver/channel/geometry.h"
#include "driver/channel/log_chan_ops.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/readretry.h"
#include "driver/channel/worker.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"
#include "driver/platform/services/kvkl_wq.h"

namespace {

void list_append(kvkl_list_entry* list, pellix_request* r) { kvkl_list_insert_tail(list, &r->wq.link); }

bool read_finished(nand_dev* dev, pellix_request* slot)
{
    pellix_request* last = slot;
    while (last->merge_next) last = last->merge_next;
    if (!(pellix_request_flags(last) & PELLIX_RF_ISSUED)) return false;
    if (pellix_serial_diff(dev->dma_reads_done.load(), last->dma_reads_end, 24) < 0) return false;
    return pellix_serial_diff(dev->rber_done.load(), slot->rber_end - 1, 24) >= 0;
}

void take_read(nand_dev* dev, kvkl_list_entry* list)
{
    pellix_request* r = pellix_slot_get(dev->inflight_reads[dev->read_tail]);
    pellix_slot_set(dev->inflight_reads[dev->read_tail], nullptr);
    pellix_ring_index_set(dev->read_tail, (dev->read_tail + 1) & (PELLIX_INFLIGHT_READS - 1));
    pellix_count_add(dev->read_bytes_retired, r->length);
    for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++)
        if (r->bank_mask & (1u << b)) dev->bank_reads[b].fetch_sub(1);
    list_append(list, r);
}

bool ordered_finished(nand_dev* dev, pellix_request* r)
{
    for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++) {
        if (r->tag_end[b] == r->tag_begin[b]) continue;
        if (pellix_serial_diff(dev->command_completion_tag[b].load(), r->tag_end[b], 24) < 0) return false;
    }
    if (r->pkt_end != r->pkt_begin && pellix_serial_diff(dev->pkt_done.load(), r->pkt_end, 23) < 0) return false;
    if ((pellix_request_flags(r) & PELLIX_RF_FLUSH) && dev->flush_ops && dev->flush_ops->pending &&
        dev->flush_ops->pending(dev, r->flush_seq_end))
        return false;
    return true;
}

void take_ordered(nand_dev* dev, kvkl_list_entry* list)
{
    pellix_request* r = pellix_slot_get(dev->inflight_ordered[dev->ordered_tail]);
    pellix_slot_set(dev->inflight_ordered[dev->ordered_tail], nullptr);
    pellix_ring_index_set(dev->ordered_tail, (dev->ordered_tail + 1) % dev->max_requests);
    pellix_count_add(dev->ordered_bytes_retired, r->length);
    list_append(list, r);
}

// Moves a queue's requests into `out` (queue lock held).
void take_queue(nand_dev* dev, pellix_queue* q, kvkl_list_entry* out, bool counted)
{
    kvkl_list_entry* e;
    while ((e = kvkl_list_remove_head(&q->list))) {
        pellix_request* r = pellix_request_from_queue_link(e);
        q->count--;
        r->queue = nullptr;
        if (counted && (r->flags & PELLIX_RF_QUEUED)) {
            dev->queued.fetch_sub(1);
            if (r->flags & PELLIX_RF_URGENT) dev->urgent_queued.fetch_sub(1);
        }
        r->flags &= ~PELLIX_RF_QUEUED;
        kvkl_list_insert_tail(out, &r->wq.link);
    }
}

// The EBs a completed request names: LEB-map copies go to the map, others to
// the log owner.
void notice_ebs(nand_dev* dev, pellix_request* req)
{
    for (uint32_t i = 0; i < req->eb_count && i < 2; i++) {
        uint32_t eb = req->eb_list[i];
        pellix_eb_info* ebi = pellix_eb_info_get(dev, eb);
        if (!ebi) continue;
        bool damaged = (std::atomic_ref<uint32_t>(ebi->flags).load() & 0x2) != 0;
        for (uint32_t w = 0; w < 15 && !damaged; w++) damaged = ebi->pad_status_bits[w] != 0;
        if (pellix_leb_is_map_copy(dev, eb)) {
            pellix_chan_board().lebmap_eb_alert(dev, eb, damaged);
        } else if (damaged) {
            if (dev->log_ops && dev->log_ops->request_scan)
                dev->log_ops->request_scan(dev, eb);
            else
                std::atomic_ref<uint32_t>(ebi->flags).fetch_or(0x8);
        } else {
            std::atomic_ref<uint32_t>(ebi->flags).fetch_or(0x4);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Retirement

void pellix_retire_reads(nand_dev* dev, kvkl_list_entry* list)
{
    while (pellix_request* r = pellix_slot_get(dev->inflight_reads[dev->read_tail])) {
        if (!read_finished(dev, r)) break;
        take_read(dev, list);
    }
}

void pellix_retire_all_reads(nand_dev* dev, kvkl_list_entry* list)
{
    while (pellix_slot_get(dev->inflight_reads[dev->read_tail])) take_read(dev, list);
}

uint32_t pellix_retire_ordered(nand_dev* dev, kvkl_list_entry* list)
{
    uint32_t n = 0;
    if (!dev->inflight_ordered) return 0;
    while (pellix_request* r = pellix_slot_get(dev->inflight_ordered[dev->ordered_tail])) {
        if (!ordered_finished(dev, r)) break;  // strictly in issue order
        if (dev->flush_ops == &pellix_flush_default_ops) pellix_flush_barrier_retiring(dev, r);
        take_ordered(dev, list);
        n++;
    }
    return n;
}

void pellix_retire_all_ordered(nand_dev* dev, kvkl_list_entry* list)
{
    if (!dev->inflight_ordered) return;
    while (pellix_slot_get(dev->inflight_ordered[dev->ordered_tail])) take_ordered(dev, list);
}

uint32_t pellix_complete_step(nand_dev* dev)
{
    kvkl_list_entry list;
    kvkl_list_init(&list);
    uint32_t n = pellix_retire_ordered(dev, &list);
    kvkl_spin_lock(&dev->queue_lock);
    take_queue(dev, &dev->fail_q, &list, false);
    kvkl_spin_unlock(&dev->queue_lock);
    if (kvkl_list_empty(&list)) return n;
    // Barriers pass every completion queue before they complete, so that they
    // follow the reads completed ahead of them.
    kvkl_list_entry barriers;
    kvkl_list_init(&barriers);
    for (kvkl_list_entry* e = list.flink; e != &list;) {
        kvkl_list_entry* next = e->flink;
        pellix_request* r = pellix_request_from_queue_link(e);
        if (r->type == PELLIX_REQ_BARRIER && vkl_cpu_wq_running()) {
            kvkl_list_remove(e);
            kvkl_list_insert_tail(&barriers, e);
        }
        e = next;
    }
    if (!kvkl_list_empty(&list)) pellix_complete_request_list(dev, &list);
    if (!kvkl_list_empty(&barriers)) {
        vkl_cpu_wq_set_client(&pellix_wq_client);
        vkl_cpu_wq_dispatch(&barriers);
    }
    return n;
}

namespace {

void rate_update(nand_dev* dev, uint32_t retired)
{
    dev->rate_passes = (dev->rate_passes * 7 + 256) / 8;
    dev->rate_done = (dev->rate_done * 7 + retired * 256) / 8;
    dev->completion_rate = dev->rate_passes ? (dev->rate_done + 128) / dev->rate_passes : 0;
}

}  // namespace

uint32_t pellix_complete_flagged(nand_dev* dev)
{
    uint32_t total = 0;
    for (;;) {
        if (dev->completing.exchange(1)) return total;
        uint32_t n = 0;
        if (pellix_chan_flags_clear(dev, PELLIX_CF_NEEDS_COMPLETION) & PELLIX_CF_NEEDS_COMPLETION) {
            n = pellix_complete_step(dev);
            rate_update(dev, n);
            if (n) dev->progress_time.store(kvkl_time_us());
        }
        dev->completing.store(0);
        total += n;
        // A completion flagged while this one held the guard was left to it.
        if (!(pellix_chan_flags(dev) & PELLIX_CF_NEEDS_COMPLETION)) return total;
    }
}

// ---------------------------------------------------------------------------
// Completion

bool pellix_complete_request_list(nand_dev* dev, kvkl_list_entry* list)
{
    uint32_t totals[PELLIX_RES_NCLASSES] = {};
    bool any = false;
    for (kvkl_list_entry* e = list->flink; e != list; e = e->flink) {
        pellix_request* r = pellix_request_from_queue_link(e);
        if (!r->issue_state) continue;
        for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++) totals[c] += r->resources[c];
        r->issue_state = PELLIX_ISSUE_NONE;
        any = true;
    }
    if (any) pellix_resources_return_batch(dev, totals);
    kvkl_spin_lock(&dev->sched_lock);
    if (dev->resource_blocked) {
        dev->resource_blocked = 0;
        pellix_chan_flags_set(dev, PELLIX_CF_NEEDS_ISSUE);
    }
    kvkl_spin_unlock(&dev->sched_lock);

    kvkl_list_entry release;
    kvkl_list_init(&release);
    kvkl_list_entry* e;
    while ((e = kvkl_list_remove_head(list))) {
        kvkl_list_init(e);
        pellix_complete_one(dev, pellix_request_from_queue_link(e), &release);
    }
    dev->last_completion_time.store(kvkl_time_us());
    if (kvkl_list_empty(&release)) return false;
    pellix_request_put_list(&release);
    return true;
}

void pellix_complete_one(nand_dev* dev, pellix_request* req, kvkl_list_entry* release)
{
    if (!pellix_read_retry_check(dev, req)) return;
    pellix_request_flags_set(req, PELLIX_RF_COMPLETED);  // members of its group may still be issuing

    bool opener_back = false;
    if (req->flags & PELLIX_RF_OPENER_BUF) opener_back = pellix_ioc_release(dev, PELLIX_IOC_OPENER, req->opener_buffer);
    if (req->flags & PELLIX_RF_FOOTER_BUF) pellix_ioc_release(dev, PELLIX_IOC_FOOTER, req->footer_buffer);
    if (req->flags & PELLIX_RF_INDEX_BUFS) {
        for (int32_t s = 0; s < 32; s++)
            if (req->index_buffers & (1u << s)) pellix_ioc_release(dev, PELLIX_IOC_INDEX, s);
        req->index_buffers = 0;
    }
    notice_ebs(dev, req);
    (void)opener_back;  // the log owner has no opener-released notice

    pellix_request* head = req->group ? req->group : req;
    if (req->status && !head->status) head->status = req->status;
    uint32_t left = std::atomic_ref<uint32_t>(head->outstanding).fetch_sub(1) - 1;
    if (left) return;  // members remain: the group completes with its last member

    uint64_t total = 0;
    total += head->nand_size;
    for (kvkl_list_entry* e = head->chain.flink; e != &head->chain; e = e->flink)
        total += pellix_request_from_chain(e)->nand_size;
    if (head->callback) head->callback(head, release);
    // A woken waiter may release the request at once (and it may be taken
    // again): everything read from it is read before the wake.
    const bool wake = (head->flags & PELLIX_RF_WAKE_WAITER) && head->ioctx;
    vkl_cpu_wq_item* handoff = nullptr;
    if (pellix_request_flags(head) & PELLIX_RF_HANDED_OFF) {
        handoff = static_cast<vkl_cpu_wq_item*>(head->private_data);
        std::atomic_ref<uint64_t>(head->flags).fetch_and(~uint64_t(PELLIX_RF_HANDED_OFF));
    }
    const bool caller_releases = head->flags & PELLIX_RF_CALLER_RELEASES;
    if (head->type == PELLIX_REQ_APPEND || head->type == PELLIX_REQ_SET_APPEND_POINT) {
        kvkl_spin_lock(&dev->last_append_lock);
        dev->last_append_addr = head->done_addr;
        kvkl_spin_unlock(&dev->last_append_lock);
    }
    if (head->type >= 0 && head->type < PELLIX_REQ_NTYPES) {
        // Reads complete on several completion queues at once.
        pellix_type_stats* s = &dev->type_stats[head->type];
        auto add = [](uint64_t& counter, uint64_t n) {
            std::atomic_ref<uint64_t>(counter).fetch_add(n, std::memory_order_relaxed);
        };
        add(s->completed, 1);
        add(s->bytes, total);
        add(head->flags & PELLIX_RF_GROOMER ? s->groomer_bytes : s->fg_bytes, total);
        add(s->latency_us, kvkl_time_us() - head->submit_time);
    }
    if (wake && handoff) {
        // The waiter owns the item as much as the request: it is woken once
        // the item has run, never before the item is queued.
        handoff->hw = head;
        handoff->flags |= VKL_WQ_FLAG_SYNC;
    } else if (wake) {
        varkel_ioctx_complete(head->ioctx);
    }
    if (handoff) {
        // The last use of the request here: the completion thread may
        // release it at once.
        vkl_cpu_wq_set_client(&pellix_wq_client);
        vkl_cpu_wq_queue(dev, handoff, handoff->context, handoff->status);
        return;
    }
    if (caller_releases) return;
    // Members after the head first, the head last.
    kvkl_list_entry* e;
    while ((e = kvkl_list_remove_head(&head->chain))) {
        kvkl_list_init(e);
        pellix_request* m = pellix_request_from_chain(e);
        if (release) {
            kvkl_list_init(&m->wq.link);
            list_append(release, m);
        } else {
            pellix_request_put(m);
        }
    }
    if (release) {
        kvkl_list_init(&head->wq.link);
        list_append(release, head);
    } else {
        pellix_request_put(head);
    }
}

// ---------------------------------------------------------------------------
// Failure

void pellix_fail_request(nand_dev* dev, pellix_request* req)
{
    kvkl_spin_lock(&dev->queue_lock);
    if (!(req->flags & PELLIX_RF_FAILED)) {
        req->flags |= PELLIX_RF_FAILED;
        for (auto& b : req->erase_status) b = 0;
        // An error the request already met is the one its caller hears.
        if (!req->status) req->status = -EIO;
    }
    kvkl_list_insert_tail(&dev->fail_q.list, &req->wq.link);
    req->queue = &dev->fail_q;
    dev->fail_q.count++;
    kvkl_spin_unlock(&dev->queue_lock);
}

void pellix_fail_all(nand_dev* dev, uint64_t* wait)
{
    kvkl_list_entry all;
    kvkl_list_init(&all);
    // The ordered requests are retired here too: not beside a completion
    // running on another thread (taken before the issue lock, which no
    // completion waits for).
    while (dev->completing.exchange(1)) std::this_thread::yield();
    kvkl_spin_lock(&dev->issue_lock);
    kvkl_spin_lock(&dev->queue_lock);
    take_queue(dev, &dev->ordered_q, &all, true);
    take_queue(dev, &dev->groomer_ordered_q, &all, true);
    uint32_t held = dev->hold_q.count;
    take_queue(dev, &dev->hold_q, &all, true);
    (void)held;
    take_queue(dev, &dev->zero_q, &all, true);
    for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++) {
        take_queue(dev, &dev->read_q[b], &all, true);
        take_queue(dev, &dev->groomer_read_q[b], &all, true);
    }
    kvkl_spin_unlock(&dev->queue_lock);
    kvkl_spin_lock(&dev->rr_lock);
    take_queue(dev, &dev->rr_q, &all, true);
    kvkl_spin_unlock(&dev->rr_lock);
    take_queue(dev, &dev->flush_q, &all, true);
    // Reads retire only under the drain guard: a drain running now (the
    // interrupt path) walks the read ring and retires its own reads; what it
    // leaves is failed by a later pass (the wait below brings one).
    kvkl_spin_lock(&dev->intr_lock);
    if (!dev->in_drain) pellix_retire_all_reads(dev, &all);
    kvkl_spin_unlock(&dev->intr_lock);
    pellix_retire_all_ordered(dev, &all);
    pellix_chan_flags_clear(dev, PELLIX_CF_NEEDS_ISSUE);
    kvkl_spin_unlock(&dev->issue_lock);
    dev->completing.store(0);
    // A completion that found the guard taken left its flag to the worker.
    if (pellix_chan_flags(dev) & PELLIX_CF_NEEDS_COMPLETION) pellix_worker_wake(dev);

    int count = 0;
    kvkl_list_entry* e;
    while ((e = kvkl_list_remove_head(&all))) {
        kvkl_list_init(e);
        pellix_fail_request(dev, pellix_request_from_queue_link(e));
        count++;
    }
    if (count) {
        kvkl_print("%s: failed %d requests from bad state\n", KVKL_LOG_VERBOSE, pellix_dev_name(dev), count);
        pellix_chan_flags_set(dev, PELLIX_CF_NEEDS_COMPLETION);
        pellix_worker_wake(dev);
    }
    *wait = PELLIX_WORKER_MAX_WAIT_US;
}
