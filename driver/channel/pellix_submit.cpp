// Request submission: validation of a group, the software queues and the
// hold queue.
#include <atomic>

#include "driver/channel/dma_desc.h"
#include "driver/channel/geometry.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/readpath.h"
#include "driver/channel/validate.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

// ---------------------------------------------------------------------------
// Set-up

static void queue_init(nand_dev* dev, pellix_queue* q, kvkl_spinlock* lock, const char* name)
{
    (void)dev;
    // Only the pointer is kept, so queues given the same lock are guarded together, and dev must
    // outlive them all.
    q->lock = lock;
    q->name = name;
    q->count = 0;
    kvkl_list_init(&q->list);
}

// Sets up locks, lists and counters before the one step that can fail, the allocation. On -ENOMEM
// the lists are therefore already valid and empty.
int pellix_queues_init(nand_dev* dev)
{
    kvkl_spin_lock_init(&dev->queue_lock);
    kvkl_spin_lock_init(&dev->issue_lock);
    kvkl_spin_lock_init(&dev->rr_lock);
    kvkl_spin_lock_init(&dev->resource_lock);
    kvkl_spin_lock_init(&dev->sched_lock);
    kvkl_spin_lock_init(&dev->eq_lock);
    queue_init(dev, &dev->ordered_q, &dev->queue_lock, "Ordered Q");
    queue_init(dev, &dev->groomer_ordered_q, &dev->queue_lock, "Groomer Ordered Q");
    // Covers PELLIX_MAX_BANKS rather than dev->banks, so the lists are ready whatever bank count
    // the device has.
    for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++) {
        queue_init(dev, &dev->read_q[b], &dev->queue_lock, "Read Q");
        queue_init(dev, &dev->groomer_read_q[b], &dev->queue_lock, "Read Q");
    }
    queue_init(dev, &dev->zero_q, &dev->queue_lock, "Zero Q");
    queue_init(dev, &dev->fail_q, &dev->queue_lock, "Fail Q");
    // Flush Q belongs to issue_lock and RR Q to rr_lock; the other queues here share queue_lock,
    // which lets a request move from the hold queue to its final queue under one lock.
    queue_init(dev, &dev->flush_q, &dev->issue_lock, "Flush Q");
    queue_init(dev, &dev->rr_q, &dev->rr_lock, "RR Q");
    queue_init(dev, &dev->hold_q, &dev->queue_lock, "Hold Q");
    dev->queue_seq_next = 0;
    dev->queued = dev->urgent_queued = dev->hold_count = 0;
    dev->read_head = dev->read_tail = 0;
    dev->ordered_head = dev->ordered_tail = 0;
    // A limit of zero becomes 5000 and is written back, so max_requests matches the number of
    // slots in inflight_ordered.
    uint32_t slots = dev->max_requests ? dev->max_requests : 5000;
    dev->max_requests = slots;
    dev->inflight_ordered = static_cast<pellix_request**>(kvkl_zalloc(sizeof(pellix_request*) * slots, KVKL_TAG_KOBJ));
    if (!dev->inflight_ordered) return -ENOMEM;
    dev->use_new_io_sched = 1;
    return 0;
}

void pellix_queues_free(nand_dev* dev)
{
    kvkl_free(dev->inflight_ordered);
    dev->inflight_ordered = nullptr;
}

// Each class starts with its whole limit available. The NAND_BUSY limit is the caller's
// read_pipe_depth, the others come from the hardware table. Validation compares against
// resource_max, so this has to run before requests are submitted.
void pellix_resources_init(nand_dev* dev, uint32_t read_pipe_depth)
{
    for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++) {
        dev->resource_max[c] = c == PELLIX_RES_NAND_BUSY ? read_pipe_depth : pellix_resource_hw_max[c];
        dev->resource_avail[c] = dev->resource_max[c];
        dev->resource_returned[c] = 0;
    }
    dev->resource_waiting = 0;
    dev->resource_blocked = 0;
}

// ---------------------------------------------------------------------------
// Validation

int32_t pellix_validate_request(pellix_request* req)
{
    nand_dev* dev = req->channel;
    // Cleared before the validator runs, because the loop at the end compares these counts with
    // the channel's limits and leftovers from an earlier use would count too.
    for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++) req->resources[c] = req->resources_issued[c] = 0;
    req->issue_state = PELLIX_ISSUE_NONE;
    req->read_class = PELLIX_READ_CLASS_NONE;
    if (pellix_channel_failed(dev) || (pellix_chan_flags(dev) & PELLIX_CF_STOP)) return -EIO;
    // Must precede the lookup below, since type indexes pellix_validators; it is signed, hence the
    // test for negative values.
    if (req->type < 0 || req->type >= PELLIX_REQ_NTYPES) {
        kvkl_print("%s: request failed bad type %d\n", KVKL_LOG_ERROR, pellix_dev_name(dev), int(req->type));
        return -EINVAL;
    }
    // Relies on pellix_validate_group having set GROUP_HEAD on the head and cleared it on the
    // others before this call.
    if (!(req->flags & PELLIX_RF_GROUP_HEAD) && req->callback) {
        kvkl_print("%s: subordinate request should not have callback function\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
        return -EINVAL;
    }
    pellix_validate_fn fn = pellix_validators[req->type];
    // A type without a validator still goes through the two shared checks. The first non-zero
    // result skips the remaining ones.
    int rc = fn ? fn(dev, req) : 0;
    if (!rc) rc = pellix_dma_request_check(req);
    if (!rc) rc = pellix_read_check(req);
    if (rc) {
        kvkl_print("%s: request %s %p failed %d\n", KVKL_LOG_ERROR, pellix_dev_name(dev),
                   pellix_request_type_name(req->type), static_cast<void*>(req), rc);
        return rc;
    }
    // A request may use a class up to its limit but not beyond, as it could never get that much at
    // once: with a limit of 4, a count of 4 passes and 5 is refused.
    for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++) {
        if (req->resources[c] <= dev->resource_max[c]) continue;
        kvkl_print("pellix: too many (%d) %s resources requested (%d max)\n", KVKL_LOG_ERROR, int(req->resources[c]),
                   pellix_resource_names[c], int(dev->resource_max[c]));
        for (uint32_t k = 0; k < PELLIX_RES_NCLASSES; k++) {
            kvkl_print("%s: %d %s\n", KVKL_LOG_VERBOSE, "req", int(req->resources[k]), pellix_resource_names[k]);
            kvkl_print("%s: %d %s\n", KVKL_LOG_VERBOSE, "chan", int(dev->resource_max[k]), pellix_resource_names[k]);
        }
        // Done after the dump above, which still needs the counts; the refused request then
        // carries no resource claim.
        for (uint32_t k = 0; k < PELLIX_RES_NCLASSES; k++) req->resources[k] = req->resources_issued[k] = 0;
        kvkl_print("%s: request %s %p failed (takes too many resources)\n", KVKL_LOG_ERROR, pellix_dev_name(dev),
                   pellix_request_type_name(req->type), static_cast<void*>(req));
        return -EINVAL;
    }
    return 0;
}

// Calls fn for the head, then every subordinate in chain order.
template <typename F>
static void for_each_member(pellix_request* head, F fn)
{
    fn(head);
    for (kvkl_list_entry* e = head->chain.flink; e != &head->chain;) {
        // Fetched before fn runs, so fn may unlink the current member without ending the walk.
        kvkl_list_entry* next = e->flink;
        fn(pellix_request_from_chain(e));
        e = next;
    }
}

// Members must share the head's type, except that an atomic head lets APPEND and NOOP mix in
// either direction.
static bool types_compatible(const pellix_request* head, const pellix_request* r)
{
    if (r->type == head->type) return true;
    if (!(head->flags & PELLIX_RF_ATOMIC)) return false;
    auto an = [](int32_t t) { return t == PELLIX_REQ_APPEND || t == PELLIX_REQ_NOOP; };
    return an(head->type) && an(r->type);
}

// Accepts or refuses the group as a whole. On entry, outstanding must already hold the member
// count, from which members and unissued are taken. Later members are still checked after an
// error, but the first error wins: if the second of three fails with -EINVAL and the third with
// -EIO, all three get -EINVAL.
int32_t pellix_validate_group(pellix_request* head)
{
    head->flags |= PELLIX_RF_GROUP_HEAD;
    uint32_t members = std::atomic_ref<uint32_t>(head->outstanding).load();
    head->members = members;
    head->unissued = members;
    int32_t result = 0;
    pellix_request* last = head;
    for_each_member(head, [&](pellix_request* r) {
        r->group = head;
        // Both flags are reset because a request may carry them from earlier use. The tail is
        // known only after the walk; a lone request ends up as head and tail.
        if (r != head) r->flags &= ~PELLIX_RF_GROUP_HEAD;
        r->flags &= ~PELLIX_RF_GROUP_TAIL;
        int32_t rc = pellix_validate_request(r);
        if (!rc && !types_compatible(head, r)) rc = -EINVAL;
        if (rc && !result) result = rc;
        // What the completion queues read of it (a refused group's type changes below).
        r->wq.owner = r->channel;
        r->wq.barrier = r->type == PELLIX_REQ_BARRIER;
        last = r;
    });
    last->flags |= PELLIX_RF_GROUP_TAIL;
    if (result) {
        // A second walk, because types are compared with the head's during the first and must not
        // change until it is over.
        for_each_member(head, [&](pellix_request* r) {
            r->flags |= PELLIX_RF_FAILED;
            r->type = PELLIX_REQ_NOOP;
            r->wq.barrier = 0;
            r->status = result;
            if (r != head) pellix_request_dump(r, "related:");
        });
    }
    return result;
}

// ---------------------------------------------------------------------------
// Queueing

static void queue_insert(nand_dev* dev, pellix_queue* q, pellix_request* r, kvkl_list_entry* before, bool flag_issue)
{
    // Tested before count goes up, so the flag is raised only when the queue turns from empty to
    // non-empty. The caller holds the queue's lock.
    if (!q->count && flag_issue) pellix_chan_flags_set(dev, PELLIX_CF_NEEDS_ISSUE);
    kvkl_list_insert_tail(before, &r->wq.link);  // before `before` (the head: at the tail)
    r->queue = q;
    q->count++;
}

// Where a head-of-queue foreground request goes while a group is being
// issued: right after the last queued member of the first request's group.
static kvkl_list_entry* after_group_in_progress(pellix_queue* q)
{
    // With A1 A2 B1 queued and A1 first, this returns B1, so the new request lands between A2 and
    // B1. An empty queue, or one holding only that group, yields the list head, which means the
    // tail.
    kvkl_list_entry* first = q->list.flink;
    if (first == &q->list) return &q->list;
    pellix_request* head = pellix_request_from_queue_link(first)->group;
    kvkl_list_entry* pos = first;
    for (kvkl_list_entry* e = first; e != &q->list; e = e->flink)
        if (pellix_request_from_queue_link(e)->group == head) pos = e;
    return pos->flink;
}

static pellix_queue* queue_for(nand_dev* dev, pellix_request* r)
{
    bool groomer = r->flags & PELLIX_RF_GROOMER;
    // Tested first, so a refused request reaches the fail queue whatever read class validation
    // gave it.
    if (r->flags & PELLIX_RF_FAILED) return &dev->fail_q;
    if (r->read_class == PELLIX_READ_CLASS_FLASH) {
        // Bank 9 on a device with 4 banks uses queue 1; with no banks, queue 0 avoids a division
        // by zero.
        uint32_t b = dev->banks ? r->bank % dev->banks : 0;
        return groomer ? &dev->groomer_read_q[b] : &dev->read_q[b];
    }
    if (r->read_class == PELLIX_READ_CLASS_ZERO) return &dev->zero_q;
    return groomer ? &dev->groomer_ordered_q : &dev->ordered_q;
}

// flag_issue false: the caller runs its own issue pass right after, which
// flags the request for the worker only when it cannot take the issue lock
// (flagged here, a waker in between would call the worker to an issue lock
// the submitter holds).
static void enqueue(nand_dev* dev, pellix_request* req, bool whole_group, bool at_head, bool flag_issue)
{
    // Where the previous member went, so that a group stays in chain order.
    kvkl_list_entry* prev_pos = nullptr;
    pellix_queue* prev_q = nullptr;
    auto place = [&](pellix_request* r) {
        // One counter serves all queues, so the order of placement stays known when a group's
        // members land in different queues.
        r->queue_seq = dev->queue_seq_next++;
        r->flags |= PELLIX_RF_QUEUED;
        pellix_queue* q = queue_for(dev, r);
        kvkl_list_entry* before = &q->list;  // tail
        if (q == &dev->fail_q) {
            // Refused requests need completing, not issuing, so they raise the completion flag and
            // stay out of the queued count below.
            pellix_chan_flags_set(dev, PELLIX_CF_NEEDS_COMPLETION);
        } else if (r->read_class != PELLIX_READ_CLASS_NONE) {
            // Classed reads go to the tail, or to the front with at_head; neither QUEUE_HEAD nor
            // chain order moves them.
            if (at_head) before = q->list.flink;
        } else if (prev_q == q && prev_pos) {
            // With X queued and a group A B meant for the front, A goes before X and B right after
            // A. Without this case B would land ahead of A.
            before = prev_pos->flink;
        } else if ((r->flags & PELLIX_RF_QUEUE_HEAD) || at_head) {
            if (dev->group_in_progress && !(r->flags & PELLIX_RF_GROOMER))
                before = after_group_in_progress(q);
            else
                before = q->list.flink;
        }
        queue_insert(dev, q, r, before, flag_issue);
        prev_q = q;
        prev_pos = &r->wq.link;
        if (q != &dev->fail_q) {
            dev->queued.fetch_add(1);
            if (r->flags & PELLIX_RF_URGENT) dev->urgent_queued.fetch_add(1);
        }
    };
    if (whole_group)
        for_each_member(req, place);
    else
        place(req);
}

// The caller must hold queue_lock, as pellix_hold_release does; no issue pass is started here.
void pellix_enqueue(nand_dev* dev, pellix_request* req, bool whole_group, bool at_head)
{
    enqueue(dev, req, whole_group, at_head, true);
}

// Called once per group and after validation, so a refused group is counted as a NOOP.
static void submit_count(nand_dev* dev, pellix_request* head)
{
    int32_t t = head->type;
    if (t >= 0 && t < PELLIX_REQ_NTYPES) dev->type_stats[t].inserted++;
}

// A refused group is queued as well, on the fail queue, so a non-zero return does not hand the
// request back to the caller. Unlike the tracked variant, this does not look at hold_count.
int32_t varkel_make_request(pellix_request* req)
{
    nand_dev* dev = req->channel;
    // A time already set is kept.
    if (!req->submit_time) req->submit_time = kvkl_time_us();
    int32_t rc = pellix_validate_group(req);
    // Read before the request is queued: it may be completed and gone by
    // the time the pass returns.
    const bool may_complete = req->flags & PELLIX_RF_SUBMITTER_COMPLETES;
    kvkl_spin_lock(&dev->queue_lock);
    submit_count(dev, req);
    enqueue(dev, req, true, false, false);
    kvkl_spin_unlock(&dev->queue_lock);
    pellix_issue_pass(dev, may_complete);
    if (rc)  // the refused group waits on the fail queue for the worker
        pellix_worker_wake(dev);
    return rc;
}

int32_t varkel_make_request_tracked(pellix_request* req)
{
    nand_dev* dev = req->channel;
    if (!req->submit_time) req->submit_time = kvkl_time_us();
    int32_t rc = pellix_validate_group(req);
    // With QUEUE_LOCKED the caller already holds queue_lock. Then neither an issue pass nor a wake
    // happens here, and enqueue flags the work for the worker instead.
    bool take_lock = !(req->flags & PELLIX_RF_QUEUE_LOCKED);
    const bool may_complete = req->flags & PELLIX_RF_SUBMITTER_COMPLETES;
    if (take_lock) kvkl_spin_lock(&dev->queue_lock);
    submit_count(dev, req);
    // Read under queue_lock, which the release also holds while it drops the count and drains, so
    // nothing can be parked after the last drain. Refused groups skip the hold because they are
    // never issued.
    if (dev->hold_count.load() && !(req->flags & PELLIX_RF_FAILED)) {
        // Parked members get no sequence number, QUEUED flag or queued count; pellix_enqueue
        // supplies these on release.
        for_each_member(req, [&](pellix_request* r) {
            kvkl_list_insert_tail(&dev->hold_q.list, &r->wq.link);
            r->queue = &dev->hold_q;
            dev->hold_q.count++;
        });
    } else {
        enqueue(dev, req, true, false, !take_lock);
    }
    if (take_lock) {
        kvkl_spin_unlock(&dev->queue_lock);
        pellix_issue_pass(dev, may_complete);
        if (rc) pellix_worker_wake(dev);
    }
    return rc;
}

void pellix_hold_release(nand_dev* dev)
{
    if (!dev->hold_count.load()) return;
    kvkl_spin_lock(&dev->queue_lock);
    // fetch_sub returns the old value: with two holds the first release leaves 1 and drains
    // nothing, the second leaves 0 and drains.
    uint32_t left = dev->hold_count.fetch_sub(1) - 1;
    if (!left) {
        kvkl_list_entry* e;
        while ((e = kvkl_list_remove_head(&dev->hold_q.list))) {
            dev->hold_q.count--;
            pellix_request* r = pellix_request_from_queue_link(e);
            r->queue = nullptr;
            // Each member has its own entry on the hold queue, so placing whole groups here would
            // link members twice.
            pellix_enqueue(dev, r, false, false);
        }
    }
    bool queued = dev->queued.load() != 0;
    kvkl_spin_unlock(&dev->queue_lock);
    if (queued) {
        // Set even if the queues were not empty before, where queue_insert raises no flag.
        pellix_chan_flags_set(dev, PELLIX_CF_NEEDS_ISSUE);
        pellix_worker_wake(dev);
    }
}
