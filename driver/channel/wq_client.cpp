// The channel as the per-processor completion queues' client: the queues hold
// the channel's finished requests by their queue links and hand them back
// here to be completed, a channel at a time.
#include <atomic>

#include "driver/channel/chan_layers.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_request.h"
#include "driver/channel/retire.h"
#include "driver/channel/worker.h"
#include "driver/platform/services/kvkl_wq.h"

namespace {

pellix_request* req(kvkl_list_entry* link) { return pellix_request_from_queue_link(link); }

void* owner(kvkl_list_entry* link) { return req(link)->channel; }
int32_t submit_cpu(kvkl_list_entry* link) { return req(link)->submit_cpu; }
bool is_barrier(kvkl_list_entry* link) { return req(link)->type == PELLIX_REQ_BARRIER; }
uint32_t* marker_count(kvkl_list_entry* link) { return &req(link)->wq_markers; }

void fail(kvkl_list_entry* link, int32_t status)
{
    pellix_request* r = req(link);
    if (!r->status) r->status = status;
}

// Completes the batch, then wakes the channel's worker when the completions
// made room or work for it.
void complete(void* o, kvkl_list_entry* batch)
{
    nand_dev* dev = static_cast<nand_dev*>(o);
    pellix_complete_request_list(dev, batch);
    uint32_t f = pellix_chan_flags(dev);
    bool reason = (f & (PELLIX_CF_NEEDS_ISSUE | PELLIX_CF_NEEDS_COMPLETION)) || !(f & PELLIX_CF_INTR_ARMED);
    if (reason) pellix_worker_wake_now(dev);
}

void cpu_miss(void* o) { static_cast<nand_dev*>(o)->cpu_misses.fetch_add(1); }
const char* name(void* o) { return pellix_dev_name(static_cast<nand_dev*>(o)); }

void item_done(void* hw, bool sync)
{
    pellix_request* r = static_cast<pellix_request*>(hw);
    if (sync) {
        if (r->ioctx) varkel_ioctx_complete(r->ioctx);
    } else {
        pellix_request_put(r);
    }
}

}  // namespace

const vkl_cpu_wq_client pellix_wq_client = {
    owner, submit_cpu, is_barrier, marker_count, fail, complete, cpu_miss, name, item_done,
};
