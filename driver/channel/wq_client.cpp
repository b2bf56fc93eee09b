// The channel as the per-processor completion queues' client: the queues hold
// the channel's finished requests by their queue links, read what they need
// of them in the links' headers (filled at submission), and hand them back
// here to be completed, a channel at a time.
#include <atomic>

#include "driver/channel/chan_layers.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_request.h"
#include "driver/channel/retire.h"
#include "driver/channel/worker.h"
#include "driver/platform/services/kvkl_wq.h"

namespace {

void fail(vkl_wq_link* barrier, int32_t status)
{
    pellix_request* r = pellix_request_from_queue_link(&barrier->link);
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
    fail, complete, cpu_miss, name, item_done,
};
