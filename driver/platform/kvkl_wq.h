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

#include "driver/platform/kvkl_list.h"
#include "driver/platform/kvkl_sync.h"
#include "driver/platform/kvkl_thread.h"

struct nand_dev;
struct pellix_request;

enum : uint32_t {
    VKL_CPU_WQ_CREATED = 0,
    VKL_CPU_WQ_RUNNING = 1,
    VKL_CPU_WQ_STOP = 2,
    VKL_CPU_WQ_STOPPED = 3,
    VKL_WQ_MARKER_MAGIC = 0x20022002u,
    VKL_WQ_FLAG_SYNC = 0x10,      // the item's hardware request has a synchronous waiter
};

struct vkl_cpu_wq {
    uint32_t state;
    uint32_t index;
    kvkl_cv cv;
    kvkl_spinlock lock;
    kvkl_list_entry finished;     // finished hardware requests
    kvkl_list_entry markers;      // barrier markers (handled before the requests of their batch)
    kvkl_list_entry items;        // callback items
    kvkl_work start_work;         // deferred thread start
    uint8_t orphaned;             // the thread outlived the stop: never freed
};

// A barrier's marker on one queue; one array per barrier.
struct vkl_wq_marker {
    kvkl_list_entry link;
    uint32_t magic;
    uint32_t* counter;            // the barrier's markers still to pass
    pellix_request* barrier;
    vkl_wq_marker* array;         // freed by the marker that completes the barrier
};

// A block request whose callback runs on a completion thread.
struct vkl_cpu_wq_item;
typedef void (*vkl_cpu_wq_fn)(vkl_cpu_wq_item* item, void* context, int32_t status);
struct vkl_cpu_wq_item {
    kvkl_list_entry link;
    vkl_cpu_wq_fn callback;
    void* context;
    int32_t status;
    int32_t cpu;                  // submitting processor, -1 when none
    uint32_t flags;               // VKL_WQ_FLAG_SYNC
    pellix_request* hw;           // its hardware request
};

int vkl_cpu_wq_init(void);
void vkl_cpu_wq_exit(void);
void vkl_cpu_wq_dispatch(kvkl_list_entry* list);
void vkl_cpu_wq_queue(nand_dev* dev, vkl_cpu_wq_item* item, void* context, int32_t status);
void vkl_cpu_wq_processor_change(int added, uint32_t cpu);

// True while the queues run (between init and exit).
bool vkl_cpu_wq_running(void);
// Index of the queue whose thread is calling, -1 on any other thread.
int32_t vkl_cpu_wq_current(void);
uint32_t vkl_cpu_wq_count(void);
// Completion threads that outlived the last stop (their records are kept).
uint32_t vkl_cpu_wq_orphans(void);
