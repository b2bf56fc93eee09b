// What wakes the channel worker and why it runs. Kept apart from the worker's
// rounds: the issue pass and the work queues call these, and a program that
// issues without the worker (the log's tests) links them alone.
#include "driver/channel/worker.h"

#include <atomic>

#include "driver/platform/services/kvkl_wq.h"

bool pellix_worker_should_run(nand_dev* dev) { return pellix_worker_should_run_except(dev, 0); }

bool pellix_worker_should_run_except(nand_dev* dev, uint32_t ignored)
{
    uint32_t f = pellix_chan_flags(dev) & ~ignored;
    if (f & (PELLIX_CF_STOP | PELLIX_CF_NEEDS_ISSUE | PELLIX_CF_NEEDS_COMPLETION | PELLIX_CF_FLUSH_DEADLINE |
             PELLIX_CF_SCAN_FLAGGED))
        return true;
    if (!(f & PELLIX_CF_INTR_ARMED)) return true;
    uint32_t state = kvkl_state_get(&dev->chan_state);
    if (state != dev->last_state.load()) return true;
    uint64_t progress = dev->progress_time.load();
    return state != PELLIX_CHAN_FAILED && kvkl_time_us() - progress >= PELLIX_PROGRESS_LIMIT_US;
}

void pellix_worker_wake_now(nand_dev* dev)
{
    if ((pellix_chan_flags(dev) & PELLIX_CF_WORKER_AWAKE) || !pellix_worker_should_run(dev)) return;
    kvkl_spin_lock(&dev->worker_lock);
    // Marked awake at once: the wakers behind this one, until the worker
    // runs, have nothing to add.
    pellix_chan_flags_set(dev, PELLIX_CF_WORKER_AWAKE);
    kvkl_cv_broadcast(&dev->worker_cv);
    kvkl_spin_unlock(&dev->worker_lock);
}
