// Per-processor completion queues and their bound threads.
#include "driver/platform/services/kvkl_wq.h"

#include <atomic>

#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

// Spreads finished requests, barriers and callback items over one queue per processor, each
// drained by a thread bound to that processor. Dispatch and queue pick a queue from the submitting
// processor, append under its lock and wake its thread; the thread moves the lists to private ones
// and calls the client with the lock released. A barrier puts markers on the busy queues and
// completes when the last marker is handled. Outside init and exit the same work runs on the
// caller instead. The client table must be installed before the first hand-over, and a queue's
// state changes under its lock once its thread may run.
constexpr int64_t WQ_IDLE_WAIT_US = 5000000;
// Exit waits at most this often per queue. With 5,000,000 microseconds a wait, a thread gets up to
// about 10 seconds to stop, less when a wake arrives early.
constexpr uint32_t WQ_STOP_WAITS = 2;

uint32_t g_count;
vkl_cpu_wq** g_queues;
kvkl_cache g_cache;
bool g_cache_made;
bool g_handler;
// Read without a lock by the two hand-over calls to choose between the queues and completion on
// the caller.
std::atomic<bool> g_running{false};
std::atomic<uint32_t> g_orphans{0};
thread_local int32_t t_current = -1;
std::atomic<const vkl_cpu_wq_client*> g_client{nullptr};

// Dereferences the table without a null test, so it must be installed first. The acquire load
// pairs with the release store in the setter, which makes the table's contents visible along with
// its address.
const vkl_cpu_wq_client& client() { return *g_client.load(std::memory_order_acquire); }

vkl_wq_link* wq_link(kvkl_list_entry* e) { return KVKL_CONTAINING_RECORD(e, vkl_wq_link, link); }

void wq_thread(void* arg);

int start_thread(vkl_cpu_wq* q)
{
    return kvkl_create_cpu_thread(wq_thread, q, 0, q->index, "vkl-wq/%d", int(q->index));
}

void start_work_routine(kvkl_work* work)
{
    // The work is embedded in its queue, so the queue is recovered from the work's address and no
    // separate argument has to be kept alive.
    vkl_cpu_wq* q = KVKL_CONTAINING_RECORD(work, vkl_cpu_wq, start_work);
    if (start_thread(q)) kvkl_print("vkl-wq/%d: thread start failed\n", KVKL_LOG_ERROR, int(q->index));
}

void complete_barrier(vkl_wq_link* barrier)
{
    kvkl_list_entry one;
    kvkl_list_init(&one);
    // The barrier was taken off the caller's list or carried by markers, so its link is set up
    // afresh before it joins the one-entry batch that the client expects.
    kvkl_list_init(&barrier->link);
    kvkl_list_insert_tail(&one, &barrier->link);
    client().complete(barrier->owner, &one);
}

void handle_marker(vkl_wq_marker* m)
{
    // Copied out before the count drops: once it has dropped, another thread may handle the last
    // marker and free the array that holds m.
    vkl_wq_link* barrier = m->barrier;
    // fetch_sub returns the old value, so 1 means this was the last marker. With three markers the
    // calls see 3, 2 and 1, and just the third goes on to complete the barrier.
    if (std::atomic_ref<uint32_t>(barrier->markers).fetch_sub(1) != 1) return;
    kvkl_free(m->array);
    complete_barrier(barrier);
}

// Completes finished requests, a channel at a time, in list order.
void process_finished(kvkl_list_entry* list)
{
    while (!kvkl_list_empty(list)) {
        void* owner = nullptr;
        kvkl_list_entry batch;
        kvkl_list_init(&batch);
        // One pass moves the entries of the first owner found into the batch and leaves the others
        // for the next round. Owners A, B, A, C thus give the batches A A, then B, then C, with
        // list order kept inside each batch.
        for (kvkl_list_entry* e = list->flink; e != list;) {
            // Taken before the entry moves, because insertion into the batch overwrites its links.
            kvkl_list_entry* next = e->flink;
            void* o = wq_link(e)->owner;
            if (!owner) owner = o;
            if (o == owner) {
                kvkl_list_remove(e);
                kvkl_list_insert_tail(&batch, e);
            }
            e = next;
        }
        client().complete(owner, &batch);
    }
}

void process_items(kvkl_list_entry* list)
{
    kvkl_list_entry* e;
    while ((e = kvkl_list_remove_head(list))) {
        vkl_cpu_wq_item* item = KVKL_CONTAINING_RECORD(e, vkl_cpu_wq_item, link);
        // Both values are read before the callback, and the item is not touched after it, so the
        // callback may free the item or queue it again.
        void* hw = item->hw;
        bool sync = item->flags & VKL_WQ_FLAG_SYNC;
        item->callback(item, item->context, item->status);
        if (hw) client().item_done(hw, sync);
    }
}

void take_all(kvkl_list_entry* from, kvkl_list_entry* to)
{
    kvkl_list_entry* e;
    while ((e = kvkl_list_remove_head(from))) kvkl_list_insert_tail(to, e);
}

// The caller must hold the queue's lock, since producers change the three lists under it.
bool queue_idle(const vkl_cpu_wq* q)
{
    return kvkl_list_empty(&q->finished) && kvkl_list_empty(&q->markers) && kvkl_list_empty(&q->items);
}

void wq_thread(void* arg)
{
    vkl_cpu_wq* q = static_cast<vkl_cpu_wq*>(arg);
    t_current = int32_t(q->index);
    kvkl_spin_lock(&q->lock);
    // Moves on from CREATED alone. If exit has already asked for a stop, that state is kept and
    // the loop below ends after one pass.
    if (q->state == VKL_CPU_WQ_CREATED) q->state = VKL_CPU_WQ_RUNNING;
    kvkl_spin_unlock(&q->lock);
    for (;;) {
        kvkl_list_entry finished, markers, items;
        kvkl_list_init(&finished);
        kvkl_list_init(&markers);
        kvkl_list_init(&items);
        // The lists and the state are tested under the lock that producers hold when they append,
        // so no wake is lost between the test and the wait. A wait that times out just tests
        // again.
        kvkl_spin_lock(&q->lock);
        while (queue_idle(q) && q->state != VKL_CPU_WQ_STOP) kvkl_cv_wait(&q->cv, &q->lock, WQ_IDLE_WAIT_US, 1);
        // Work queued before the stop still completes: every group completes once.
        bool stop = q->state == VKL_CPU_WQ_STOP;
        // The lists are emptied in one step so that the callbacks run without the lock. Producers
        // can go on appending meanwhile, and a callback can queue more work on this same queue
        // without deadlock.
        take_all(&q->finished, &finished);
        take_all(&q->markers, &markers);
        take_all(&q->items, &items);
        kvkl_spin_unlock(&q->lock);
        kvkl_list_entry* e;
        while ((e = kvkl_list_remove_head(&markers))) handle_marker(KVKL_CONTAINING_RECORD(e, vkl_wq_marker, link));
        process_finished(&finished);
        process_items(&items);
        if (stop) break;
    }
    t_current = -1;
    // Exit waits for this state and then frees the record, so the thread must not touch the queue
    // after this unlock.
    kvkl_spin_lock(&q->lock);
    q->state = VKL_CPU_WQ_STOPPED;
    kvkl_cv_broadcast(&q->cv);
    kvkl_spin_unlock(&q->lock);
}

// The queue a request or item goes to.
vkl_cpu_wq* choose(int32_t cpu, void* owner)
{
    // A negative or too large processor falls back to the current one and is not counted as a
    // miss. With 8 queues, 9 takes this path; 3 takes it only when processor 3 is inactive, and
    // then its owner, if given, is told of the miss.
    bool none = cpu < 0 || uint32_t(cpu) >= g_count;
    if (!none && !kvkl_cpu_is_active(uint32_t(cpu))) {
        if (owner) client().cpu_miss(owner);
        none = true;
    }
    uint32_t c = none ? kvkl_current_cpu() : uint32_t(cpu);
    // The current processor can also lie beyond the table, and queue 0 always exists while the
    // queues do.
    if (c >= g_count) c = 0;
    return g_queues[c];
}

void signal(vkl_cpu_wq* q)
{
    kvkl_spin_lock(&q->lock);
    kvkl_cv_broadcast(&q->cv);
    kvkl_spin_unlock(&q->lock);
}

// Appends without waking the thread. The caller must signal the queue afterwards, which lets a run
// of requests share one wake.
void append_finished(vkl_cpu_wq* q, kvkl_list_entry* r)
{
    kvkl_spin_lock(&q->lock);
    kvkl_list_init(r);
    kvkl_list_insert_tail(&q->finished, r);
    kvkl_spin_unlock(&q->lock);
}

void fan_out_barrier(vkl_wq_link* barrier, vkl_cpu_wq* chosen)
{
    auto* markers = static_cast<vkl_wq_marker*>(kvkl_zalloc(sizeof(vkl_wq_marker) * g_count, KVKL_TAG_KOBJ));
    if (!markers) {
        // Without markers the barrier cannot wait for the other queues; it
        // completes with an error on its own queue instead of never.
        kvkl_print("%s: no memory for barrier markers\n", KVKL_LOG_ERROR, client().name(barrier->owner));
        client().fail(barrier, -ENOMEM);
        append_finished(chosen, &barrier->link);
        signal(chosen);
        return;
    }
    // Starts at the full queue count before the first marker is visible, because a thread may
    // handle its marker while this loop still runs. With 4 queues, 2 of them skipped, the count
    // goes from 4 to 2: one marker on the other busy queue and one on the chosen queue.
    std::atomic_ref<uint32_t>(barrier->markers).store(g_count);
    uint32_t skipped = 0;
    auto fill = [&](uint32_t i) {
        vkl_wq_marker* m = &markers[i];
        kvkl_list_init(&m->link);
        m->magic = VKL_WQ_MARKER_MAGIC;
        m->barrier = barrier;
        m->array = markers;
        return m;
    };
    for (uint32_t i = 0; i < g_count; i++) {
        vkl_cpu_wq* q = g_queues[i];
        if (q == chosen) continue;
        kvkl_spin_lock(&q->lock);
        // A queue holding neither finished requests nor items has nothing for the barrier to wait
        // for. It gets no marker and is taken off the count after the loop.
        bool skip = (kvkl_list_empty(&q->finished) && kvkl_list_empty(&q->items)) || q->state != VKL_CPU_WQ_RUNNING;
        kvkl_spin_unlock(&q->lock);
        if (skip) {
            skipped++;
            continue;
        }
        vkl_wq_marker* m = fill(i);
        kvkl_spin_lock(&q->lock);
        // The thread sleeps only while all three lists are empty, so a wake is needed just when
        // this marker ends that state.
        bool was_empty = queue_idle(q);
        kvkl_list_insert_tail(&q->markers, &m->link);
        if (was_empty) kvkl_cv_broadcast(&q->cv);
        kvkl_spin_unlock(&q->lock);
    }
    // Reduced before the chosen queue's marker goes in, so that only that
    // marker or a later one can bring the count to zero.
    std::atomic_ref<uint32_t>(barrier->markers).fetch_sub(skipped);
    // The chosen queue gets its marker even when it is idle, so there is always one marker left to
    // complete the barrier and free the array.
    vkl_wq_marker* m = fill(chosen->index);
    kvkl_spin_lock(&chosen->lock);
    kvkl_list_insert_tail(&chosen->markers, &m->link);
    kvkl_cv_broadcast(&chosen->cv);
    kvkl_spin_unlock(&chosen->lock);
}

// Without running queues, completion happens on the caller, a channel at a time.
void complete_here(kvkl_list_entry* list) { process_finished(list); }

}  // namespace

// Called before every hand-over: a store only when the table changes, so
// that the processors handing over do not write one line between them.
void vkl_cpu_wq_set_client(const vkl_cpu_wq_client* c)
{
    if (g_client.load(std::memory_order_relaxed) != c) g_client.store(c, std::memory_order_release);
}

bool vkl_cpu_wq_running(void) { return g_running.load(); }
int32_t vkl_cpu_wq_current(void) { return t_current; }
uint32_t vkl_cpu_wq_count(void) { return g_count; }
uint32_t vkl_cpu_wq_orphans(void) { return g_orphans.load(); }

int vkl_cpu_wq_init(void)
{
    g_count = kvkl_cpu_count();
    // At least one queue is made, since the choice of a queue falls back to index 0.
    if (!g_count) g_count = 1;
    g_queues = static_cast<vkl_cpu_wq**>(kvkl_zalloc(sizeof(vkl_cpu_wq*) * g_count, KVKL_TAG_KOBJ));
    if (!g_queues) {
        g_count = 0;
        return -ENOMEM;
    }
    if (kvkl_create_cache(&g_cache, "vkl_cpu_var", sizeof(vkl_cpu_wq))) {
        kvkl_free(g_queues);
        g_queues = nullptr;
        g_count = 0;
        return -ENOMEM;
    }
    g_cache_made = true;
    for (uint32_t i = 0; i < g_count; i++) {
        auto* q = static_cast<vkl_cpu_wq*>(kvkl_cache_alloc(&g_cache));
        if (!q) {
            // Just the first i queues have a lock and a condition variable, so the undo stops
            // there.
            for (uint32_t j = 0; j < i; j++) {
                kvkl_spin_lock_destroy(&g_queues[j]->lock);
                kvkl_cv_destroy(&g_queues[j]->cv);
                kvkl_cache_free(&g_cache, g_queues[j]);
            }
            kvkl_destroy_cache(&g_cache);
            g_cache_made = false;
            kvkl_free(g_queues);
            g_queues = nullptr;
            g_count = 0;
            return -ENOMEM;
        }
        *q = vkl_cpu_wq{};
        q->state = VKL_CPU_WQ_CREATED;
        q->index = i;
        kvkl_cv_init(&q->cv);
        kvkl_spin_lock_init(&q->lock);
        kvkl_list_init(&q->finished);
        kvkl_list_init(&q->markers);
        kvkl_list_init(&q->items);
        q->start_work.routine = start_work_routine;
        g_queues[i] = q;
    }
    for (uint32_t i = 0; i < g_count; i++) {
        if (!kvkl_cpu_is_active(i)) {
            // An inactive processor still has a queue record, so that the table has no holes; the
            // processor-change handler starts its thread when the processor is added.
            g_queues[i]->state = VKL_CPU_WQ_STOPPED;  // no thread
            continue;
        }
        start_thread(g_queues[i]);
    }
    g_running = true;
    // Registered last, because the handler uses the queue table. If this fails, the threads
    // already started are stopped through the normal exit.
    int rc = kvkl_processor_change_register(vkl_cpu_wq_processor_change);
    if (rc) {
        vkl_cpu_wq_exit();
        return rc;
    }
    g_handler = true;
    return 0;
}

void vkl_cpu_wq_exit(void)
{
    // Unregistered before the queues are stopped, so that no processor notice restarts a queue
    // during the teardown.
    if (g_handler) {
        kvkl_processor_change_unregister(vkl_cpu_wq_processor_change);
        g_handler = false;
    }
    if (!g_queues) return;
    for (uint32_t i = 0; i < g_count; i++) {
        vkl_cpu_wq* q = g_queues[i];
        kvkl_spin_lock(&q->lock);
        if (kvkl_cpu_is_active(i) && q->state != VKL_CPU_WQ_STOPPED)
            q->state = VKL_CPU_WQ_STOP;
        else
            q->state = VKL_CPU_WQ_STOPPED;
        kvkl_cv_broadcast(&q->cv);
        kvkl_spin_unlock(&q->lock);
    }
    // A second loop, so that all threads have been told to stop before the first wait and they
    // wind down side by side.
    for (uint32_t i = 0; i < g_count; i++) {
        vkl_cpu_wq* q = g_queues[i];
        kvkl_spin_lock(&q->lock);
        for (uint32_t w = 0; w < WQ_STOP_WAITS && q->state != VKL_CPU_WQ_STOPPED; w++)
            kvkl_cv_wait(&q->cv, &q->lock, WQ_IDLE_WAIT_US, 0);
        bool stopped = q->state == VKL_CPU_WQ_STOPPED;
        kvkl_spin_unlock(&q->lock);
        if (!stopped) {
            kvkl_print("Timeout waiting for bound cpu thread to terminate.\n", KVKL_LOG_ERROR);
            // The thread still runs on this record: it is never freed.
            q->orphaned = 1;
            g_orphans.fetch_add(1);
        }
    }
    g_running = false;
    for (uint32_t i = 0; i < g_count; i++) {
        vkl_cpu_wq* q = g_queues[i];
        if (q->orphaned) continue;
        kvkl_cv_destroy(&q->cv);
        kvkl_spin_lock_destroy(&q->lock);
        kvkl_cache_free(&g_cache, q);
    }
    if (g_cache_made) {
        kvkl_destroy_cache(&g_cache);
        g_cache_made = false;
    }
    kvkl_free(g_queues);
    g_queues = nullptr;
    g_count = 0;
}

void vkl_cpu_wq_dispatch(kvkl_list_entry* list)
{
    if (!g_running.load() || !g_count) {
        complete_here(list);
        return;
    }
    vkl_cpu_wq* target = nullptr;
    kvkl_list_entry* e;
    while ((e = kvkl_list_remove_head(list))) {
        vkl_wq_link* r = wq_link(e);
        vkl_cpu_wq* q = choose(r->submit_cpu, r->owner);
        // Wakes the previous queue when the target changes. Requests for processors 2, 2 and 5
        // wake queue 2 once, when the third is reached, and queue 5 after the loop.
        if (target && q != target) signal(target);
        target = q;
        if (r->barrier)
            fan_out_barrier(r, q);
        else
            append_finished(q, e);
    }
    if (target) signal(target);
}

void vkl_cpu_wq_queue(void* owner, vkl_cpu_wq_item* item, void* context, int32_t status)
{
    item->context = context;
    item->status = status;
    // Without running queues the callback runs inside this call, before it returns, so the caller
    // must not hold a lock that the callback takes.
    if (!g_running.load() || !g_count) {
        kvkl_list_entry one;
        kvkl_list_init(&one);
        kvkl_list_insert_tail(&one, &item->link);
        process_items(&one);
        return;
    }
    vkl_cpu_wq* q = choose(item->cpu, owner);
    kvkl_spin_lock(&q->lock);
    // When items are already waiting, the producer that added the first one has woken the thread,
    // and no second wake is needed.
    bool was_empty = kvkl_list_empty(&q->items);
    kvkl_list_insert_tail(&q->items, &item->link);
    if (was_empty) kvkl_cv_broadcast(&q->cv);
    kvkl_spin_unlock(&q->lock);
}

void vkl_cpu_wq_processor_change(int added, uint32_t cpu)
{
    if (!added || cpu >= g_count || !g_queues) return;
    vkl_cpu_wq* q = g_queues[cpu];
    kvkl_spin_lock(&q->lock);
    // The state is tested and changed under one lock, so a repeated notice for the same processor
    // finds CREATED or RUNNING and does not start a second thread.
    bool start = q->state == VKL_CPU_WQ_STOPPED;
    if (start) q->state = VKL_CPU_WQ_CREATED;
    kvkl_spin_unlock(&q->lock);
    if (!start) return;
    if (varkel_schedule_work(&q->start_work)) start_thread(q);  // no deferred work without a device: start it here
}
