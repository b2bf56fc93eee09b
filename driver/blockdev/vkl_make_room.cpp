// Compaction at attach: the groomer runs until the log has the erased
// packets the metadata needs, the attach waiting on the device's space
// condition (the log's allocator wake-up signals it).
#include <cerrno>

#include "driver/blockdev/vkl_blockdev.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/log/vkl_log.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_sync.h"

namespace {

// Sets the pause flag before it looks up the engine and waits for it to park. The engine pointer
// is read under the groomer's lock, but the wait runs after the lock is released. Does nothing
// unless the groomer is running.
void pause_engine(vkl_groomer* g)
{
    if (kvkl_state_get(&g->gc_state) != VKL_GC_RUNNING) return;
    __atomic_store_n(&g->paused, 1u, __ATOMIC_RELEASE);
    kvkl_spin_lock(&g->lock);
    vkl_groom_engine* engine = g->engine;
    kvkl_spin_unlock(&g->lock);
    if (engine) vkl_groomer_wait_parked(engine);
}

}  // namespace

// Returns -EIO only when the log has failed. Too little space after the wait still returns 0, so
// the caller has to check the erased packets itself.
int vkl_log_make_room_for_metadata(vkl_bdev* bdev, uint64_t needed)
{
    vkl_log* log = &bdev->log;
    vkl_groomer* g = log->groomer;
    const char* name = vkl_bdev_name(bdev);
    // The exchange clears the pause and tells whether there was one, so only a running groomer
    // that had been paused is kicked.
    if (g && __atomic_exchange_n(&g->paused, 0u, __ATOMIC_ACQ_REL) && kvkl_state_get(&g->gc_state) == VKL_GC_RUNNING)
        vkl_groomer_kick(g);
    kvkl_print("%s: Compacting to free space for metadata storage.  This may take several minutes.\n", KVKL_LOG_VERBOSE,
               name);
    if (g) __atomic_store_n(&g->compaction_target, needed, __ATOMIC_RELAXED);
    // Milliseconds to microseconds, widened first so that large settings do not overflow: 3000000
    // ms become 3000000000.
    const int64_t timeout = int64_t(uint32_t(kvkl_param_COMPACTION_TIMEOUT_MS)) * 1000;
    kvkl_spin_lock(&bdev->stats_lock);
    while (log->erased_packets.load(std::memory_order_acquire) < needed &&
           kvkl_state_get(&log->state) != VKL_LOG_UNRECOVERABLE_ERROR) {
        // The timeout applies to each wait anew, so the whole loop may last longer than it.
        if (kvkl_cv_wait(&bdev->space_cv, &bdev->stats_lock, timeout, 0) == 0) break;
    }
    uint64_t free_packets = log->erased_packets.load(std::memory_order_acquire);
    kvkl_spin_unlock(&bdev->stats_lock);
    if (kvkl_state_get(&log->state) == VKL_LOG_UNRECOVERABLE_ERROR) {
        kvkl_print("%s: Groomer error while making room for metadata (%llu free %llu needed)\n", KVKL_LOG_ERROR, name,
                   static_cast<unsigned long long>(free_packets), static_cast<unsigned long long>(needed));
        if (g) pause_engine(g);
        return -EIO;
    }
    if (free_packets < needed) {
        kvkl_print("%s: Failed to reclaim enough space.\n", KVKL_LOG_VERBOSE, name);
        if (g) pause_engine(g);
    }
    return 0;
}
