// Per-processor completion queues.
//
// Finished hardware requests are completed on one completion thread per
// processor ("vkl-wq/%d"), normally the processor that submitted them, so
// that callbacks run where the submitter's data is warm and the channel
// worker can go back to the card. A barrier request is completed only after
// every busy queue has passed it. Block requests whose callback must run on
// a completion thread are queued as callback items.
#pragma once

#include <cstdint>

#include "driver/platform/services/kvkl_list.h"
#include "driver/platform/services/kvkl_sync.h"
#include "driver/platform/services/kvkl_thread.h"

// What the queues read of a request they complete: the client's request
// embeds it and fills it before the hand-over (its owner and whether it is a
// barrier where it is submitted), so that the queues ask the client nothing
// per request. The link is the request's queue link.
struct vkl_wq_link {
    kvkl_list_entry link;
    void* owner;  // the client's object it belongs to (requests complete an owner at a time)
    uint32_t markers;  // barrier: markers still to pass (atomic)
    // Submitting processor, -1 when none; 16 bits so that the header takes
    // no more room than a link, a pointer and two words.
    int16_t submit_cpu;
    uint8_t barrier;  // completed only after every busy queue has passed it
};
static_assert(sizeof(vkl_wq_link) == 32);

// The client's callbacks: what happens to a batch of its requests, its items,
// and the one request the queues cannot handle as asked (the channel's,
// registered before it hands over its first request).
struct vkl_cpu_wq_client {
    // The barrier could not be fanned out: it completes with `status` unless it has one.
    void (*fail)(vkl_wq_link* barrier, int32_t status);
    // Completes a batch of one owner's requests (and wakes the owner for the room made).
    void (*complete)(void* owner, kvkl_list_entry* batch);
    // The request's chosen processor was not running: counted on its owner.
    void (*cpu_miss)(void* owner);
    const char* (*name)(void* owner);
    // An item's request after the item's callback ran: its synchronous
    // waiter is woken, else the request released.
    void (*item_done)(void* hw, bool sync);
};
// Installs the client's table (one client; a static table, installed again at will).
void vkl_cpu_wq_set_client(const vkl_cpu_wq_client* client);

enum : uint32_t {
    VKL_CPU_WQ_CREATED = 0,
    VKL_CPU_WQ_RUNNING = 1,
    VKL_CPU_WQ_STOP = 2,
    VKL_CPU_WQ_STOPPED = 3,
    VKL_WQ_MARKER_MAGIC = 0x20022002u,
    VKL_WQ_FLAG_SYNC = 0x10,  // the item's hardware request has a synchronous waiter
};

struct vkl_cpu_wq {
    uint32_t state;
    uint32_t index;
    kvkl_cv cv;
    kvkl_spinlock lock;
    kvkl_list_entry finished;  // finished hardware requests
    kvkl_list_entry markers;  // barrier markers (handled before the requests of their batch)
    kvkl_list_entry items;  // callback items
    kvkl_work start_work;  // deferred thread start
    uint8_t orphaned;  // the thread outlived the stop: never freed
};

// A barrier's marker on one queue; one array per barrier.
struct vkl_wq_marker {
    kvkl_list_entry link;
    uint32_t magic;
    vkl_wq_link* barrier;  // counts the markers still to pass
    vkl_wq_marker* array;  // freed by the marker that completes the barrier
};

// A block request whose callback runs on a completion thread.
struct vkl_cpu_wq_item;
typedef void (*vkl_cpu_wq_fn)(vkl_cpu_wq_item* item, void* context, int32_t status);
struct vkl_cpu_wq_item {
    kvkl_list_entry link;
    vkl_cpu_wq_fn callback;
    void* context;
    int32_t status;
    int32_t cpu;  // submitting processor, -1 when none
    uint32_t flags;  // VKL_WQ_FLAG_SYNC
    void* hw;  // its hardware request (the client's), null when none
};

int vkl_cpu_wq_init(void);
void vkl_cpu_wq_exit(void);
// `list`: finished requests by their vkl_wq_link links.
void vkl_cpu_wq_dispatch(kvkl_list_entry* list);
// `owner`: the item's channel (counts a processor miss), null when none.
void vkl_cpu_wq_queue(void* owner, vkl_cpu_wq_item* item, void* context, int32_t status);
void vkl_cpu_wq_processor_change(int added, uint32_t cpu);

// True while the queues run (between init and exit).
bool vkl_cpu_wq_running(void);
// Index of the queue whose thread is calling, -1 on any other thread.
int32_t vkl_cpu_wq_current(void);
uint32_t vkl_cpu_wq_count(void);
// Completion threads that outlived the last stop (their records are kept).
uint32_t vkl_cpu_wq_orphans(void);
