// The block device object: its state machine, write modes with their
// reasons, the failure path, the owner operations the log calls, and the
// channel lock that keeps attach and format apart.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/blockdev/vkl_blockdev.h"
#include "driver/blockdev/vkl_destager.h"
#include "driver/blockdev/vkl_vsu.h"
#include "driver/channel/chan_layers.h"
#include "driver/channel/nand_dev.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/blockdev/vkl_pps.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

// Looked up by position, so the v numbers in the list must run from 0 upwards without gaps: code 4
// gives "failed die" because it is the fifth entry.
const char* const k_reasons[] = {
#define X(v, id, text) text,
    VKL_FAIL_REASONS(X)
#undef X
};

// Indexed by the VKL_DEV_* value, so a new state needs its text at the same position:
// VKL_DEV_STOPPED is 8 and its text is entry 8, counting "INVALID" as 0.
const char* const k_states[] = {
    "INVALID",
    "VKL_DEV_STARTING",
    "VKL_DEV_ATTACHING",
    "VKL_DEV_RUNNING",
    "VKL_DEV_QUIESCING_BDEV",
    "VKL_DEV_QUIESCING_DATA_CHANNEL",
    "VKL_DEV_CHECKPOINTING_METADATA",
    "VKL_DEV_QUIESCING_METADATA_CHANNEL",
    "VKL_DEV_STOPPED",
    "VKL_DEV_UNRECOVERABLE_ERROR",
};

// Low-space notices: nothing to do.
void owner_nothing(vkl_log*) {}

const char* owner_name(const vkl_log* log) { return vkl_bdev_name(log->owner); }

// A device that has begun to quiesce still counts as running for the log; the later quiescing
// states do not.
bool owner_running(const vkl_log* log)
{
    const uint32_t state = vkl_bdev_state(log->owner);
    return state == VKL_DEV_RUNNING || state == VKL_DEV_QUIESCING_BDEV;
}

void owner_wake_allocators(vkl_log* log) { vkl_bdev_wake_allocators(log->owner); }

uint32_t owner_write_mode(const vkl_log* log, uint32_t* reason)
{
    // The reason is optional: a caller that wants only the mode passes null.
    if (reason) *reason = log->owner->write_mode_reason.load(std::memory_order_acquire);
    return log->owner->write_mode.load(std::memory_order_acquire);
}

int owner_set_write_mode(vkl_log* log, uint32_t mode, uint32_t reason)
{
    return vkl_bdev_set_write_mode(log->owner, mode, reason);
}

int owner_read_sectors(vkl_log* log, uint64_t first, uint32_t count, void* buffer)
{
    return vkl_bdev_read_sectors_sync(log->owner, first, count, buffer);
}

int owner_account_sectors(vkl_log* log, uint64_t first, uint64_t count, int64_t delta, uint32_t flags)
{
    return vkl_vsu_account_sectors(log->owner->vsu, first, count, delta, flags);
}

bool owner_enough_reserved(vkl_log* log, uint64_t lba) { return vkl_vsu_enough_reserved(log->owner, lba); }

void owner_clean_load(vkl_log* log) { log->owner->flags.fetch_or(VKL_BDEV_CLEAN_LOAD, std::memory_order_acq_rel); }

}  // namespace

// Filled by position, so the order must follow the members of vkl_log_ops. Several entries share
// the signature void(vkl_log*), such as the hardware failure, the wake-up and the clean load, and
// swapping two of those would still compile.
const vkl_log_ops vkl_bdev_log_ops = {
    vkl_bdev_go_read_only,
    vkl_bdev_hw_failure,
    owner_nothing,
    owner_nothing,
    owner_name,
    owner_running,
    owner_wake_allocators,
    owner_write_mode,
    owner_set_write_mode,
    owner_read_sectors,
    owner_account_sectors,
    owner_enough_reserved,
    owner_clean_load,
    vkl_destager_forget_packets,
    vkl_destager_note_leb_reclaimed,
    vkl_destager_claim_eb,
    vkl_destager_release_eb,
    vkl_destager_working_eb,
};

const char* vkl_fail_reason_name(uint32_t code)
{
    return code < sizeof k_reasons / sizeof k_reasons[0] ? k_reasons[code] : "unknown";
}

const char* vkl_bdev_state_name(uint32_t state)
{
    return state < sizeof k_states / sizeof k_states[0] ? k_states[state] : "INVALID";
}

vkl_bdev* vkl_bdev_alloc(int32_t index)
{
    // No constructor runs: whatever is not set below starts as zero bytes, among it the flags, the
    // reference and bio counts, and the log's channel pointer.
    auto* bdev = static_cast<vkl_bdev*>(kvkl_zalloc(sizeof(vkl_bdev), KVKL_TAG_KOBJ));
    if (!bdev) return nullptr;
    kvkl_state_init(&bdev->state, VKL_DEV_STARTING);
    kvkl_list_init(&bdev->waiters);
    kvkl_spin_lock_init(&bdev->stats_lock);
    kvkl_cv_init(&bdev->space_cv);
    kvkl_cv_init(&bdev->drain_cv);
    kvkl_fast_mutex_init(&bdev->pps_mutex);
    vkl_cache_client_init(&bdev->client);
    // Every format leaves the store its whole system range.
    bdev->pps_sectors = VKL_PPS_REGION_SECTORS;
    bdev->index = index;
    std::snprintf(bdev->name, sizeof bdev->name, "kcd%d", int(index));
    return bdev;
}

// Undoes the set-up of vkl_bdev_alloc in reverse. No bio may still be out, since its release takes
// stats_lock and may signal drain_cv. Objects the device merely points to, such as the map or the
// parameter store, are not freed here.
void vkl_bdev_free(vkl_bdev* bdev)
{
    if (!bdev) return;
    vkl_cache_client_destroy(&bdev->client);
    kvkl_fast_mutex_destroy(&bdev->pps_mutex);
    kvkl_cv_destroy(&bdev->drain_cv);
    kvkl_cv_destroy(&bdev->space_cv);
    kvkl_spin_lock_destroy(&bdev->stats_lock);
    kvkl_state_destroy(&bdev->state);
    kvkl_free(bdev);
}

const char* vkl_bdev_name(const vkl_bdev* bdev)
{
    // Messages may be printed before the log has a channel, or without any device, so the name
    // falls back to a placeholder.
    if (!bdev || !bdev->log.dev || !bdev->log.dev->pipeline) return "kcd??";
    return pellix_dev_name(bdev->log.dev);
}

uint32_t vkl_bdev_state(const vkl_bdev* bdev) { return kvkl_state_get(&bdev->state); }

void vkl_bdev_wake_allocators(vkl_bdev* bdev)
{
    // Broadcasting under the lock keeps the wake-up from falling between a waiter's test for room
    // and its sleep, when both are done under this lock.
    kvkl_spin_lock(&bdev->stats_lock);
    kvkl_cv_broadcast(&bdev->space_cv);
    kvkl_spin_unlock(&bdev->stats_lock);
}

// Names no required starting state, unlike quiesce and create below, and returns the state that
// was replaced.
uint32_t vkl_state_set(kvkl_state* state, uint32_t value)
{
    uint32_t old = 0;
    kvkl_state_transition(state, &old, value, 0);
    return old;
}

int vkl_bdev_quiesce(vkl_bdev* bdev)
{
    uint32_t old = 0;
    // The 1 counts the starting states that follow, here RUNNING alone. A refused change is
    // printed unless the device had already failed, and the result is 0 either way, so a caller
    // has to read the state to learn the outcome.
    if (!kvkl_state_transition(&bdev->state, &old, VKL_DEV_QUIESCING_BDEV, 1, VKL_DEV_RUNNING) &&
        old != VKL_DEV_UNRECOVERABLE_ERROR)
        kvkl_print("%s: unable to set block device state to quiescing. (original state %d)\n", KVKL_LOG_ERROR,
                   vkl_bdev_name(bdev), int(old));
    return 0;
}

int vkl_bdev_create(vkl_bdev* bdev)
{
    kvkl_print("%s: Creating block device internal sector size: %d...\n", KVKL_LOG_VERBOSE, vkl_bdev_name(bdev),
               int(vkl_bdev_internal_sector_size(bdev)));
    uint32_t old = 0;
    // Only an attaching device may start running; a refusal is printed but not returned.
    if (!kvkl_state_transition(&bdev->state, &old, VKL_DEV_RUNNING, 1, VKL_DEV_ATTACHING))
        kvkl_print("%s: unable to set block device state to running. (original state %d)\n", KVKL_LOG_ERROR,
                   vkl_bdev_name(bdev), int(old));
    return 0;
}

// Entering the current mode again prints nothing but still replaces the reason. Returning to
// normal clears the reason and ignores the one passed in. An unknown mode changes nothing and
// gives -EINVAL.
int vkl_bdev_set_write_mode(vkl_bdev* bdev, uint32_t mode, uint32_t reason)
{
    const char* name = vkl_bdev_name(bdev);
    uint32_t cur = bdev->write_mode.load(std::memory_order_acquire);
    switch (mode) {
    case VKL_WRITE_MODE_NORMAL:
        if (cur != VKL_WRITE_MODE_NORMAL)
            kvkl_print("%s: exiting %s mode.\n", KVKL_LOG_VERBOSE, name,
                       cur == VKL_WRITE_MODE_READ_ONLY ? "read-only" : "reduced write");
        bdev->write_mode_reason.store(0u, std::memory_order_release);
        break;
    case VKL_WRITE_MODE_REDUCED:
        if (cur != VKL_WRITE_MODE_REDUCED)
            kvkl_print("%s: WARNING: Entering reduced-write mode.\n", KVKL_LOG_ERROR, name);
        bdev->write_mode_reason.store(reason, std::memory_order_release);
        break;
    case VKL_WRITE_MODE_READ_ONLY:
        if (cur != VKL_WRITE_MODE_READ_ONLY)
            kvkl_print("%s: WARNING: Entering read-only mode.\n", KVKL_LOG_ERROR, name);
        bdev->write_mode_reason.store(reason, std::memory_order_release);
        break;
    default: return -EINVAL;
    }
    // Stored after the reason, so a thread that loads the new mode with acquire order and then the
    // reason does not see the older reason.
    bdev->write_mode.store(mode, std::memory_order_release);
    // Writers waiting for room re-test it under the new mode.
    vkl_bdev_wake_allocators(bdev);
    return 0;
}

// Has three outcomes: a running device not yet read-only becomes read-only; a starting or failed
// one is left alone; in every other case, including a running device that is already read-only,
// the device is failed.
int vkl_switch_read_only(vkl_bdev* bdev, uint32_t reason)
{
    uint32_t state = kvkl_state_get(&bdev->state);
    if (state == VKL_DEV_RUNNING && bdev->write_mode.load(std::memory_order_acquire) != VKL_WRITE_MODE_READ_ONLY) {
        kvkl_print("%s: Switching %s to read only mode\n", KVKL_LOG_ERROR, vkl_bdev_name(bdev), bdev->name);
        kvkl_print("%s: WARNING: Entering read-only mode.\n", KVKL_LOG_ERROR, vkl_bdev_name(bdev));
        bdev->write_mode_reason.store(reason, std::memory_order_release);
        bdev->write_mode.store(uint32_t(VKL_WRITE_MODE_READ_ONLY), std::memory_order_release);
        vkl_bdev_wake_allocators(bdev);
        return 0;
    }
    if (state == VKL_DEV_UNRECOVERABLE_ERROR || state == VKL_DEV_STARTING) return 0;
    return vkl_fail_device(bdev, vkl_fail_reason_name(reason));
}

int vkl_fail_device(vkl_bdev* bdev, const char* text)
{
    kvkl_print("%s: Failing device %s (%s)\n", KVKL_LOG_ERROR, vkl_bdev_name(bdev), bdev->name, text);
    // The 8 counts the states listed after it, which are all the valid ones except the failed
    // state itself.
    kvkl_state_set(&bdev->state, VKL_DEV_UNRECOVERABLE_ERROR, 8, VKL_DEV_STARTING, VKL_DEV_ATTACHING, VKL_DEV_RUNNING,
                   VKL_DEV_QUIESCING_BDEV, VKL_DEV_QUIESCING_DATA_CHANNEL, VKL_DEV_CHECKPOINTING_METADATA,
                   VKL_DEV_QUIESCING_METADATA_CHANNEL, VKL_DEV_STOPPED);
    vkl_log_fail(&bdev->log, VKL_LOG_FAIL_EB_STATE);
    if (bdev->log.dev) pellix_fail_channel(bdev->log.dev);
    // Comes last, so that woken writers re-test after the state, the log and the channel have been
    // dealt with.
    vkl_bdev_wake_allocators(bdev);
    return 0;
}

void vkl_bdev_go_read_only(vkl_log* log, int reason, uint64_t, uint64_t)
{
    if (vkl_bdev* bdev = vkl_log_bdev(log)) vkl_switch_read_only(bdev, uint32_t(reason));
}

void vkl_bdev_hw_failure(vkl_log* log)
{
    vkl_bdev* bdev = vkl_log_bdev(log);
    if (!bdev) return;
    uint32_t state = kvkl_state_get(&bdev->state);
    // Skipping a device that has already failed keeps repeated reports from running the failure
    // path again.
    if (state != VKL_DEV_UNRECOVERABLE_ERROR && state != VKL_DEV_STARTING) vkl_fail_device(bdev, "hardware failure");
}

void vkl_bdev_set_read_only(vkl_bdev* bdev)
{
    kvkl_print("%s: setting device %s to read-only\n", KVKL_LOG_VERBOSE, vkl_bdev_name(bdev), bdev->name);
    // Sets only the flag: the write mode and its reason stay as they are, and no waiting writer is
    // woken.
    bdev->flags.fetch_or(VKL_BDEV_READ_ONLY, std::memory_order_acq_rel);
}

// Reads the counts one by one without a lock, so the sum is a snapshot only while no packets
// change.
uint32_t vkl_log_count_valid(vkl_log* log)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < log->eb_count; i++) {
        // The table is indexed by absolute block number: with first_eb 8 and eb_count 4, entries 8
        // to 11 are summed.
        uint16_t eb = uint16_t(log->first_eb + i);
        sum += __atomic_load_n(&log->ebs[eb].valid_packets, __ATOMIC_RELAXED);
    }
    return sum;
}

bool vkl_bdev_range_ok(const vkl_bdev* bdev, uint64_t first, uint64_t count)
{
    // Without a map, the log's capacity bounds the range instead.
    const uint64_t limit = bdev->mdtree ? bdev->mdtree->lbalimit : bdev->log.params.capacity;
    // Subtracting avoids the overflow that first + count could hit. With a limit of 1000 and first
    // 990, a count of 10 passes and 11 does not.
    if (first < limit) return count <= limit - first;
    return first >= VKL_SYSTEM_SECTOR_BASE && count <= VKL_MDTREE_SECTOR_END - first;
}
