// Attach and detach: a formatted channel becomes a running block device (its
// log read from the openers, the metadata recovered, the agents started) and
// goes back to a free channel in the reverse order, with the metadata
// checkpoint that lets the next attach skip the scan.
#include "driver/blockdev/vkl_attach.h"
#include "driver/blockdev/vkl_bdev_chan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "driver/blockdev/vkl_blockdev.h"
#include "driver/blockdev/vkl_check_bitmap.h"
#include "driver/channel/vkl_channel_lock.h"
#include "driver/blockdev/vkl_destager.h"
#include "driver/blockdev/vkl_vsu.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/channel/chan_layers.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_request.h"
#include "driver/channel/sync_helpers.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/log/vkl_checkpoint.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_format.h"
#include "driver/log/vkl_log_chan.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/blockdev/vkl_pps.h"
#include "driver/log/vkl_recover.h"
#include "driver/log/vkl_vbm_persist.h"
#include "driver/platform/services/kvkl_errno.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_steps.h"
#include "talvex/ioctl_format.h"

namespace {

constexpr uint32_t DIGEST_HIST_BYTES = 856;
constexpr uint32_t BLK_FILE_ENTRY_BYTES = 8240;

const char* dev_name(nand_dev* dev) { return pellix_dev_name(dev); }

const char* errno_text(int rc) { return kvkl_errno_table[kvkl_errno_lookup(rc)].message; }

// Waits until nothing holds the device: no control request's reference and
// no bio out. Every bio of the device ends in its release, including a
// forced detach's (the paths complete what they were given).
void drain(vkl_bdev* bdev)
{
    kvkl_spin_lock(&bdev->stats_lock);
    while (bdev->refs.load(std::memory_order_acquire) || bdev->bios_out.load(std::memory_order_acquire))
        kvkl_cv_wait(&bdev->drain_cv, &bdev->stats_lock, -1, 0);
    kvkl_spin_unlock(&bdev->stats_lock);
}

// What the channel keeps of the device goes and the lock is released (the
// device itself is freed by whoever made it: detach, or attach's undo).
void release_channel(nand_dev* dev)
{
    kvkl_fast_mutex_lock(&dev->user_mutex);
    if (vkl_bdev_chan* bc = vkl_bdev_chan_of(dev)) bc->bdev = nullptr;
    kvkl_fast_mutex_unlock(&dev->user_mutex);
    vkl_attach_state_set(dev, VKL_ATTACH_STATE_IDLE);
    kvkl_fast_mutex_lock(&dev->user_mutex);
    dev->user_kind = VKL_CHANNEL_USER_NONE;
    kvkl_fast_mutex_unlock(&dev->user_mutex);
    vkl_channel_unlock(dev);
}

// The agents and what the log holds, in the order both the failed attach and
// the detach stop them.
void stop_agents(vkl_bdev* bdev)
{
    vkl_log* log = &bdev->log;
    vkl_blk_file_fini(bdev);
    vkl_scan_selector_stop(log);
    vkl_scanner_stop(log);
    vkl_gc_halt(log);
}

void free_log(vkl_bdev* bdev)
{
    vkl_log* log = &bdev->log;
    kvkl_free(bdev->digest_hist);
    bdev->digest_hist = nullptr;
    vkl_groomer_free(log);
    if (bdev->mdtree) {
        vkl_mdtree_destroy(bdev->mdtree);
        bdev->mdtree = nullptr;
    }
    vkl_vbm_persist_free_requests(log);
    log->owner_ops = nullptr;
    if (log->dev) vkl_log_teardown(log);
    vkl_range_tree_destroy(&log->inflight);
}

// What uses the log beside its agents: the destager, the storage units and
// the persistent trim, stopped once the agents have.
void stop_users(vkl_bdev* bdev)
{
    if (bdev->destager) vkl_destager_stop(bdev);
    if (bdev->vsu) vkl_vsu_manager_fini(bdev);
    vkl_pps_detach(bdev);
}

// The attach failed once the log existed.
void undo_log(vkl_bdev* bdev)
{
    vkl_log* log = &bdev->log;
    nand_dev* dev = log->dev;
    kvkl_state_set(&bdev->state, VKL_DEV_UNRECOVERABLE_ERROR, 0);
    vkl_attach_state_set(dev, VKL_ATTACH_STATE_STOPPING);
    vkl_log_fail(log, VKL_LOG_FAIL_EB_STATE);
    kvkl_state_set(&log->state, VKL_LOG_AGENTS_QUIESCING, 0);
    stop_agents(bdev);
    kvkl_state_set(&log->state, VKL_LOG_AGENTS_STOPPED, 0);
    stop_users(bdev);
    free_log(bdev);
}

uint64_t md_packets(vkl_log* log)
{
    const uint32_t s = log->geometry.sector_bytes;
    const uint64_t per_block = s ? (4096 + s - 1) / s : 0;
    return uint64_t(vkl_mdcache_blocks(log)) * per_block;
}

}  // namespace

// ---- block-file list ----------------------------------------------------------------

namespace {
struct blk_file_list {
    kvkl_list_entry head;
    uint64_t count;
    kvkl_fast_mutex mutex;
};
}  // namespace

int vkl_blk_file_init(vkl_bdev* bdev)
{
    if (bdev->blk_files) return 0;
    auto* l = static_cast<blk_file_list*>(kvkl_zalloc(sizeof(blk_file_list), KVKL_TAG_VALUE));
    if (!l) {
        kvkl_print("%s: Out of memory\n", KVKL_LOG_ERROR, vkl_bdev_name(bdev));
        return -ENOMEM;
    }
    kvkl_list_init(&l->head);
    kvkl_fast_mutex_init(&l->mutex);
    bdev->blk_files = l;
    return 0;
}

void vkl_blk_file_fini(vkl_bdev* bdev)
{
    auto* l = static_cast<blk_file_list*>(bdev->blk_files);
    if (!l) return;
    // Nothing in the driver adds entries; whatever is there goes with the head.
    kvkl_fast_mutex_lock(&l->mutex);
    while (!kvkl_list_empty(&l->head)) {
        // Each entry is its block followed by its link.
        kvkl_list_entry* e = kvkl_list_remove_head(&l->head);
        kvkl_free(reinterpret_cast<uint8_t*>(e) - BLK_FILE_ENTRY_BYTES);
    }
    kvkl_fast_mutex_unlock(&l->mutex);
    kvkl_fast_mutex_destroy(&l->mutex);
    kvkl_free(l);
    bdev->blk_files = nullptr;
}

// ---- references ---------------------------------------------------------------------

vkl_bdev* vkl_bdev_get(nand_dev* dev, int* why)
{
    vkl_bdev* bdev = nullptr;
    int rc = -EINVAL;
    kvkl_fast_mutex_lock(&dev->user_mutex);
    vkl_bdev* b = vkl_chan_bdev(dev);
    if (b && (b->flags.load(std::memory_order_acquire) & VKL_BDEV_DETACHING))
        rc = -EBUSY;
    else if (b && dev->attach_state.load(std::memory_order_acquire) == VKL_ATTACH_STATE_IN_USE &&
             (b->flags.load(std::memory_order_acquire) & VKL_BDEV_ATTACHED)) {
        b->refs.fetch_add(1u, std::memory_order_acq_rel);
        bdev = b;
        rc = 0;
    }
    kvkl_fast_mutex_unlock(&dev->user_mutex);
    if (why) *why = rc;
    return bdev;
}

void vkl_bdev_put(vkl_bdev* bdev)
{
    if (!bdev) return;
    kvkl_spin_lock(&bdev->stats_lock);
    if (bdev->refs.fetch_sub(1u, std::memory_order_acq_rel) == 1) kvkl_cv_broadcast(&bdev->drain_cv);
    kvkl_spin_unlock(&bdev->stats_lock);
}

int vkl_bdev_detach_ready(nand_dev* dev)
{
    kvkl_fast_mutex_lock(&dev->user_mutex);
    vkl_bdev* b = vkl_chan_bdev(dev);
    int rc = -EINVAL;
    if (b)
        rc = b->busy.load(std::memory_order_acquire) == 0 &&
                     !(b->flags.load(std::memory_order_acquire) & VKL_BDEV_DETACHING)
                 ? 1
                 : 0;
    kvkl_fast_mutex_unlock(&dev->user_mutex);
    return rc;
}

// ---- attach -------------------------------------------------------------------------

int vkl_bdev_check_limits(const vkl_log_info* info, nand_dev* dev)
{
    // The format's capacity overrides apply to the formats made while they
    // are set: a card formatted without them (or with them) attaches within
    // the larger of what they allow now and what its own raw size allows.
    varkel_ioctl_format q{};
    q.sector_size = info->sector_size;
    const uint64_t own = vkl_format_own_limit(dev);
    const uint64_t limit = vkl_format_compute_capacity(dev, &q) < 0 ? own : std::max(own, varkel_format_get64(&q, 24));
    if (!limit) {
        kvkl_print("%s: *** Unable to attach, invalid geometry limits.\n", KVKL_LOG_ERROR, dev_name(dev));
        return -EINVAL;
    }
    if (info->capacity * uint64_t(info->sector_size) > limit) {
        kvkl_print("%s: Unable to attach, formatted too big for OS limit of %llu bytes\n", KVKL_LOG_ERROR,
                   dev_name(dev), static_cast<unsigned long long>(limit));
        return -EFBIG;
    }
    return 0;
}

namespace {

// ---- attach: the channel --------------------------------------------------------------

// What the attach of a channel works on.
struct attach_job {
    nand_dev* dev;
    uint32_t index;
    uint32_t flags;
    const char* name;
    vkl_bdev* bdev = nullptr;
};

int attach_enabled(attach_job& j)
{
    nand_dev* dev = j.dev;
    if (dev->attach_disabled || (dev->pipeline && static_cast<pellix_pipeline*>(dev->pipeline)->attach_disabled)) {
        kvkl_print("%s: Attaching explicitly disabled\n", KVKL_LOG_VERBOSE, j.name);
        return -EINVAL;
    }
    if (!dev->lebmap) {
        kvkl_print("%s: No EB map available, attach failed\n", KVKL_LOG_VERBOSE, j.name);
        return -EINVAL;
    }
    return 0;
}

int attach_device(attach_job& j)
{
    // The channel's record of its device, made before the channel is locked.
    if (!vkl_bdev_chan_of(j.dev)) return -ENOMEM;
    j.bdev = vkl_bdev_alloc(int32_t(j.index));
    return j.bdev ? 0 : -ENOMEM;
}

void attach_device_undo(attach_job& j, int)
{
    vkl_bdev_free(j.bdev);
    j.bdev = nullptr;
}

// The channel becomes the device's.
int attach_lock_channel(attach_job& j)
{
    nand_dev* dev = j.dev;
    vkl_bdev* bdev = j.bdev;
    kvkl_fast_mutex_lock(&dev->user_mutex);
    if (dev->lock_shared || dev->lock_exclusive) {
        kvkl_fast_mutex_unlock(&dev->user_mutex);
        kvkl_print("%s: cannot attach -- channel already locked\n", KVKL_LOG_ERROR, j.name);
        return -EBUSY;
    }
    dev->lock_exclusive++;
    dev->user_kind = VKL_CHANNEL_USER_BDEV;
    vkl_bdev_chan_of(dev)->bdev = bdev;  // made by the step before
    bdev->channel = dev;
    bdev->create_disk = (j.flags & VKL_ATTACH_AS_DISK) ? 1 : 0;
    bdev->busy.store(1, std::memory_order_release);
    // Starting: a forced detach may cancel it from here on.
    vkl_attach_state_set(dev, VKL_ATTACH_STATE_STARTING);
    kvkl_fast_mutex_unlock(&dev->user_mutex);
    return 0;
}

void attach_unlock_channel(attach_job& j, int) { release_channel(j.dev); }

int attach_bring_up(attach_job& j)
{
    vkl_bdev* bdev = j.bdev;
    const int rc = vkl_bdev_attach_internal(bdev, j.dev, j.index, j.flags);
    bdev->busy.store(0, std::memory_order_release);
    // The channel is in use before the attach ends (the store, the storage
    // units and the destager start after that): references, and with them
    // control requests, wait for all of it.
    if (rc == 0) bdev->flags.fetch_or(VKL_BDEV_ATTACHED, std::memory_order_acq_rel);
    if (rc) kvkl_print("%s: Failed to create device: %s (%d).\n", KVKL_LOG_ERROR, j.name, errno_text(rc), rc);
    return rc;
}

const kvkl_step<attach_job> attach_steps[] = {
    {"enabled", attach_enabled, nullptr},  // checks only
    // The channel's record of its device stays with the channel.
    {"device", attach_device, attach_device_undo},
    {"channel lock", attach_lock_channel, attach_unlock_channel},
    // The last step: a failed bring-up undoes itself, a done one is undone
    // by detach.
    {"bring-up", attach_bring_up, nullptr},
};

// ---- attach: the device on its channel -------------------------------------------------

// What bringing a device up on its locked channel works on.
struct bring_up {
    vkl_bdev* bdev;
    nand_dev* dev;
    uint32_t index;
    uint32_t flags;
    const char* name;
    vkl_log* log;
    vkl_log_info infos[VKL_LOG_INFOS] = {};
    const vkl_log_info& info() const { return infos[0]; }
};

int up_begin(bring_up& u)
{
    uint32_t old = 0;
    return kvkl_state_transition(&u.bdev->state, &old, VKL_DEV_ATTACHING, 1, VKL_DEV_STARTING) ? 0 : -EINVAL;
}

// The result of the channel's last attach: cleared now, the error when the
// attach fails (a cancelled one leaves it alone).
int up_result(bring_up& u)
{
    if (u.dev->pipeline) static_cast<pellix_pipeline*>(u.dev->pipeline)->last_attach_result = 0;
    return 0;
}

void up_result_undo(bring_up& u, int rc)
{
    nand_dev* dev = u.dev;
    vkl_attach_state_set(dev, VKL_ATTACH_STATE_IDLE);
    if (rc != -EAGAIN && dev->pipeline) static_cast<pellix_pipeline*>(dev->pipeline)->last_attach_result = rc;
}

int up_index(bring_up& u)
{
    if (u.index > VKL_MAX_DEVICE_INDEX) {
        kvkl_print("%s: invalid device index %u.\n", KVKL_LOG_ERROR, u.name, u.index);
        return -EBUSY;
    }
    nand_dev* dev = u.dev;
    kvkl_fast_mutex_lock(&dev->user_mutex);
    std::snprintf(dev->lock_holder, sizeof dev->lock_holder, "%s", u.bdev->name);
    kvkl_fast_mutex_unlock(&dev->user_mutex);
    return 0;
}

void up_eb_table_undo(bring_up& u, int)
{
    vkl_log_free_eb_table(u.dev, u.bdev->eb_table);
    u.bdev->eb_table = nullptr;
}

// The EB table and the log's descriptions read from the EB headers.
int up_eb_table(bring_up& u)
{
    int rc = vkl_log_alloc_eb_table(u.dev, &u.bdev->eb_table);
    if (!rc) rc = vkl_read_eb_headers(u.dev, u.bdev->eb_table, u.infos, nullptr, 0);
    if (rc) up_eb_table_undo(u, rc);
    return rc;
}

// What the headers say must be a format this driver attaches.
int up_format(bring_up& u)
{
    nand_dev* dev = u.dev;
    const char* name = u.name;
    const vkl_log_info& info = u.info();
    if (vkl_log_chan_view(dev).format_anomaly) {
        kvkl_print("%s: Device format invalid (unsupported features or interrupted format). Please reformat.\n",
                   KVKL_LOG_ERROR, name);
        return -EINVAL;
    }
    if (info.log_id == 0) {
        if (pellix_channel_failed(dev))
            kvkl_print("%s: Attempt to attach Varkel device in a hardware failure state.\n", KVKL_LOG_ERROR, name);
        else
            kvkl_print("%s: Attempt to attach uninitialized Varkel device.  Please run vkl-format.\n", KVKL_LOG_ERROR,
                       name);
        return -EINVAL;
    }
    kvkl_print("%s: sector_size=%u\n", KVKL_LOG_VERBOSE, name, info.sector_size);
    if (info.sector_size < 512 || info.sector_size > 4096 || (info.sector_size & (info.sector_size - 1))) {
        kvkl_print("%s: *** Unable to attach device formatted with %d byte sectors.\n", KVKL_LOG_ERROR, name,
                   int(info.sector_size));
        kvkl_print("%s: *** Please reformat this device with supported sector size instead.\n", KVKL_LOG_ERROR, name);
        return -EIO;
    }
    if (int rc = vkl_bdev_check_limits(&info, dev)) return rc;
    if (!kvkl_param_AUTO_ATTACH_CACHE) u.flags |= VKL_ATTACH_NO_CACHE;
    return 0;
}

void up_checker_undo(bring_up& u, int)
{
    VklCheckBitmapDestroy(reinterpret_cast<vkl_check_bitmap**>(&u.bdev->checker_bitmap));
}

int up_checker(bring_up& u)
{
    const int rc = VklCheckBitmapCreate(reinterpret_cast<vkl_check_bitmap**>(&u.bdev->checker_bitmap));
    if (rc) up_checker_undo(u, rc);
    return rc;
}

int up_log(bring_up& u) { return vkl_log_init(u.log, nullptr, u.dev, u.bdev->eb_table, &u.info()); }

// Once the log exists a failure takes down everything the later steps
// started, in the order detach stops it: the agents before the log's users,
// its memory last. That is not the reverse of the order they start in, so
// the steps after this one have no undo of their own: this is theirs.
void up_log_undo(bring_up& u, int)
{
    // The owner's work on the log may still complete; nothing of the
    // device may be out when the log goes.
    drain(u.bdev);
    undo_log(u.bdev);
}

// The log's metadata: the persistent bitmaps' records, the map, the groomer.
int up_metadata(bring_up& u)
{
    vkl_bdev* bdev = u.bdev;
    vkl_log* log = u.log;
    vkl_vbm_persist_init(log);
    vkl_mdtree_settings settings{};
    vkl_mdtree_estimate estimate{};
    int rc = vkl_mdtree_setup(bdev, u.dev, &u.info(), log, &settings, &bdev->mdtree, &estimate);
    if (!rc) rc = vkl_groomer_alloc(log);
    if (!rc && u.info().cache_format && !(bdev->digest_hist = kvkl_zalloc(DIGEST_HIST_BYTES, KVKL_TAG_VALUE)))
        rc = -ENOMEM;
    return rc;
}

// The device owns the log: the log reaches it through its owner operations.
int up_owner(bring_up& u)
{
    u.log->owner = u.bdev;
    u.log->owner_ops = &vkl_bdev_log_ops;
    return 0;
}

int up_agents(bring_up& u)
{
    vkl_log* log = u.log;
    int rc;
    if ((rc = vkl_log_attach_relink(log)) || (rc = vkl_vbm_persist_start(log)) || (rc = vkl_scanner_start(log)) ||
        (rc = vkl_scan_selector_start(log)))
        return rc;
    return 0;
}

int up_recover(bring_up& u)
{
    vkl_log* log = u.log;
    log->runway_ebs.store(uint64_t(log->eb_count), std::memory_order_relaxed);
    log->runway_eb_packets.store(uint64_t(0), std::memory_order_relaxed);
    vkl_recover_target target{log, u.bdev->mdtree};
    int rc;
    if ((rc = vkl_log_recover(&target, u.flags)) || (rc = vkl_log_attach_link_erased(log))) return rc;
    if (u.info().atomic_writes && (rc = vkl_enum_range_write(log))) {
        kvkl_print("%s: Failed to discard partial atomic write during shutdown recovery.\n", KVKL_LOG_ERROR, u.name);
        return rc;
    }
    return 0;
}

// The groomer set up, the log runs and the channel is in use.
int up_running(bring_up& u)
{
    if (int rc = vkl_gc_init(u.log, u.flags)) return rc;
    kvkl_state_set(&u.log->state, VKL_LOG_RUNNING, 0);
    vkl_attach_state_set(u.dev, VKL_ATTACH_STATE_IN_USE);
    return 0;
}

int up_pps(bring_up& u) { return vkl_pps_attach(u.bdev); }

// A cache format's storage units and destager.
int up_cache(bring_up& u)
{
    vkl_bdev* bdev = u.bdev;
    if (!u.info().cache_format) return 0;
    if (!vkl_pps_is_ready(bdev)) return -ENXIO;
    if (int rc = vkl_vsu_manager_init(bdev)) return rc;
    vkl_vsu_mark_rescanned(bdev);
    return vkl_destager_create(bdev);
}

int up_groomer(bring_up& u)
{
    const int rc = vkl_gc_start(u.log);
    return rc < 0 ? rc : 0;
}

int up_blk_files(bring_up& u)
{
    if (int rc = vkl_blk_file_init(u.bdev)) {
        kvkl_print("%s: Failed to init the vkl_blk_file utility\n", KVKL_LOG_ERROR, u.name);
        return rc;
    }
    return 0;
}

int up_disk(bring_up& u)
{
    vkl_bdev* bdev = u.bdev;
    const vkl_log_info& info = u.info();
    const uint64_t sectors = (info.cache_format || info.sparse_format) ? (1ull << 48) : info.capacity;
    kvkl_print("%s: Creating device of size %llu bytes with %llu sectors of %d bytes (%llu mapped).\n",
               KVKL_LOG_VERBOSE, u.name, static_cast<unsigned long long>(sectors * info.sector_size),
               static_cast<unsigned long long>(sectors), int(info.sector_size),
               static_cast<unsigned long long>(bdev->mdtree ? vkl_mdtree_mapped_count(bdev->mdtree) : 0));
    if (bdev->create_disk) {
        if (u.flags & VKL_ATTACH_READ_ONLY)
            vkl_bdev_set_write_mode(bdev, VKL_WRITE_MODE_READ_ONLY, VKL_FAIL_USER);
        else
            vkl_bdev_set_write_mode(bdev, VKL_WRITE_MODE_NORMAL, VKL_FAIL_NONE);
        vkl_bdev_create(bdev);
        vkl_log_info_init(bdev);
    }
    kvkl_print("%s: Attach succeeded.\n", KVKL_LOG_VERBOSE, u.name);
    return 0;
}

const kvkl_step<bring_up> bring_up_steps[] = {
    {"begin", up_begin, nullptr},  // the device's state goes with the device
    {"result", up_result, up_result_undo},
    // Names the lock's holder; the channel lock's release clears the name.
    {"index", up_index, nullptr},
    {"EB table", up_eb_table, up_eb_table_undo},
    {"format", up_format, nullptr},  // checks only
    {"checker", up_checker, up_checker_undo},
    {"log", up_log, up_log_undo},
    // Undone with the log from here on, in detach's order (see up_log_undo).
    {"metadata", up_metadata, nullptr},
    {"owner", up_owner, nullptr},
    {"agents", up_agents, nullptr},
    {"recovery", up_recover, nullptr},
    {"running", up_running, nullptr},
    {"persistent trim", up_pps, nullptr},
    {"cache", up_cache, nullptr},
    {"groomer", up_groomer, nullptr},
    {"block files", up_blk_files, nullptr},
    {"disk", up_disk, nullptr},
};

}  // namespace

int vkl_bdev_attach(nand_dev* dev, uint32_t index, uint32_t flags)
{
    attach_job j{dev, index, flags, dev_name(dev)};
    return kvkl_steps_run(attach_steps, j, "attach", j.name);
}

int vkl_bdev_attach_internal(vkl_bdev* bdev, nand_dev* dev, uint32_t index, uint32_t flags)
{
    bring_up u{bdev, dev, index, flags, dev_name(dev), &bdev->log};
    return kvkl_steps_run(bring_up_steps, u, "bring-up", u.name);
}

// ---- detach -------------------------------------------------------------------------

int vkl_log_compact(vkl_bdev* bdev)
{
    vkl_log* log = &bdev->log;
    const char* name = vkl_bdev_name(bdev);
    const uint64_t eb = log->packets_per_eb;
    auto free_packets = [log] { return log->erased_packets.load(std::memory_order_acquire); };
    // The groom threads write these words too (the reserve check's runway),
    // and a paused groomer's thread still runs that check.
    auto room_set = [log](uint64_t need) {
        log->runway_ebs.store(uint64_t(0), std::memory_order_relaxed);
        log->runway_eb_packets.store(need, std::memory_order_relaxed);
    };
    // Nothing of the groomer's may move the counts below while they are
    // weighed: a busy one finishes its EB and waits.
    vkl_groomer_pause_busy(log->groomer, int64_t(uint32_t(kvkl_param_COMPACTION_TIMEOUT_MS)) * 1000);
    uint64_t need = md_packets(log) + 2 * eb;
    if (need + 3 * eb <= free_packets()) {
        room_set(need);
        return 0;
    }
    if (bdev->mdtree) vkl_mdtree_compact(bdev->mdtree);
    need = md_packets(log) + 2 * eb;
    if (need + 3 * eb <= free_packets()) {
        room_set(need);
        return 0;
    }
    kvkl_print("%s: Compacted metadata does not fit into available free space. Grooming to free more.\n",
               KVKL_LOG_VERBOSE, name);
    if (!kvkl_state_set(&log->state, VKL_LOG_COMPACTING, 1, VKL_LOG_RUNNING)) {
        kvkl_print("%s: Unable to transition log into compaction\n", KVKL_LOG_ERROR, name);
        return -EIO;
    }
    uint64_t valid = vkl_log_count_valid(log);
    for (;;) {
        const uint64_t md = md_packets(log);
        kvkl_print("%s: Compaction grooming: used: %llu valid: %llu free: %llu metadata: %llu runway: %llu\n",
                   KVKL_LOG_VERBOSE, name,
                   static_cast<unsigned long long>(log->chain_packets.load(std::memory_order_acquire)),
                   static_cast<unsigned long long>(valid), static_cast<unsigned long long>(free_packets()),
                   static_cast<unsigned long long>(md + 2 * eb), static_cast<unsigned long long>(md + 5 * eb));
        const uint64_t target = need + 3 * eb;
        uint64_t required = target + valid;
        required += vkl_log_index_share(log, required);
        const uint64_t capacity = vkl_log_capacity(log);
        if (required > capacity) {
            kvkl_print("%s: Not enough room to save metadata: required %llu, available: %llu\n", KVKL_LOG_VERBOSE, name,
                       static_cast<unsigned long long>(required), static_cast<unsigned long long>(capacity));
            return -ENOSPC;
        }
        if (!log->groomer || !__atomic_load_n(&log->groomer.load()->enabled, __ATOMIC_ACQUIRE)) {
            kvkl_print("%s: Not enough room to store metadata and groomer is disabled\n", KVKL_LOG_VERBOSE, name);
            kvkl_print("%s: Rescan will be required on next attach\n", KVKL_LOG_VERBOSE, name);
            return -ENOSPC;
        }
        const int r = vkl_log_make_room_for_metadata(bdev, target);
        if (r < 0) {
            kvkl_print("%s: Compacting log failed with result %d (%s)...\n", KVKL_LOG_VERBOSE, name, r, errno_text(r));
            return r;
        }
        const uint64_t previous = need;
        need = md_packets(log) + 2 * eb;
        if (need > previous && bdev->mdtree) {
            vkl_mdtree_compact(bdev->mdtree);
            need = md_packets(log) + 2 * eb;
        }
        if (kvkl_state_get(&log->state) != VKL_LOG_COMPACTING) return -EIO;
        if (need + 3 * eb <= free_packets()) {
            room_set(need);
            return 0;
        }
        if (need <= previous) {
            kvkl_print(
                "%s: Metadata and log compaction has failed to produce enough room to save metadata. "
                "Giving up.\n",
                KVKL_LOG_ERROR, name);
            return -ENOSPC;
        }
        kvkl_print("%s: Compacting log retry due to meta data change ...\n", KVKL_LOG_VERBOSE, name);
        valid = vkl_log_count_valid(log);
    }
}

namespace {

// Starts a detach, under the channel's user mutex: 0 begun, 1 an attach was
// cancelled instead, -16 refused.
int detach_begin_locked(vkl_bdev* bdev, nand_dev* dev, uint32_t flags)
{
    const bool busy = bdev->busy.load(std::memory_order_acquire) != 0;
    if ((busy && !(flags & VKL_DETACH_FORCE)) || (bdev->flags.load(std::memory_order_acquire) & VKL_BDEV_DETACHING))
        return -EBUSY;
    if (busy) {
        // A forced detach cancels an attach that has not begun its log scan;
        // one that scans, recovers or finishes still uses what detach would
        // free, so it is refused.
        return vkl_attach_state_move(dev, VKL_ATTACH_STATE_STARTING, VKL_ATTACH_STATE_CANCELLED) ? 1 : -EBUSY;
    }
    bdev->flags.fetch_or(VKL_BDEV_DETACHING, std::memory_order_acq_rel);
    return 0;
}

int detach_run(vkl_bdev* bdev, uint32_t flags);

int detach_started(nand_dev* dev, vkl_bdev* bdev, uint32_t flags, int begun)
{
    if (begun < 0) return begun;
    if (begun == 1) {
        // The attach fails, undoes itself and frees the device.
        vkl_channel_wait_idle(dev);
        return 0;
    }
    return detach_run(bdev, flags);
}

}  // namespace

int vkl_bdev_detach(vkl_bdev* bdev, uint32_t flags)
{
    nand_dev* dev = bdev->channel;
    kvkl_fast_mutex_lock(&dev->user_mutex);
    const int begun = detach_begin_locked(bdev, dev, flags);
    kvkl_fast_mutex_unlock(&dev->user_mutex);
    return detach_started(dev, bdev, flags, begun);
}

int vkl_bdev_detach_channel(nand_dev* dev, uint32_t flags)
{
    // Lookup and start are one step: only a detach frees the device, and a
    // second one is refused while the first runs.
    kvkl_fast_mutex_lock(&dev->user_mutex);
    vkl_bdev* bdev = dev->user_kind == VKL_CHANNEL_USER_BDEV ? vkl_chan_bdev(dev) : nullptr;
    const int begun = bdev ? detach_begin_locked(bdev, dev, flags) : -EINVAL;
    kvkl_fast_mutex_unlock(&dev->user_mutex);
    return detach_started(dev, bdev, flags, begun);
}

namespace {

// What a detach works on.
struct detach_job {
    vkl_bdev* bdev;
    nand_dev* dev;
    vkl_log* log;
    uint32_t flags;
    const char* name;
    bool checkpoint = false;  // the metadata fits and is to be checkpointed
};

// Nothing of the device may be in flight when its log goes: control
// requests give their references back and every bio is released.
int down_quiesce(detach_job& d)
{
    vkl_attach_state_set(d.dev, VKL_ATTACH_STATE_STOPPING);
    if (d.bdev->create_disk) {
        vkl_device_kinfo_remove(d.bdev);
        vkl_bdev_quiesce(d.bdev);
    }
    drain(d.bdev);
    return 0;
}

// Room for the checkpoint, unless the device failed or none is wanted.
int down_compact(detach_job& d)
{
    if (kvkl_state_get(&d.bdev->state) != VKL_DEV_UNRECOVERABLE_ERROR &&
        kvkl_state_get(&d.log->state) == VKL_LOG_RUNNING && !(d.flags & VKL_DETACH_NO_CHECKPOINT)) {
        kvkl_state_set(&d.bdev->state, VKL_DEV_QUIESCING_DATA_CHANNEL, 0);
        d.checkpoint = vkl_log_compact(d.bdev) >= 0;
    }
    return 0;
}

int down_agents(detach_job& d)
{
    if (!kvkl_state_set(&d.log->state, VKL_LOG_AGENTS_QUIESCING, 2, VKL_LOG_RUNNING, VKL_LOG_COMPACTING))
        kvkl_print("%s: Unable to transition log into quiescing\n", KVKL_LOG_ERROR, d.name);
    stop_agents(d.bdev);
    if (!kvkl_state_set(&d.log->state, VKL_LOG_AGENTS_STOPPED, 1, VKL_LOG_AGENTS_QUIESCING))
        kvkl_print("%s: Unable to transition log into stopped\n", KVKL_LOG_ERROR, d.name);
    return 0;
}

int down_users(detach_job& d)
{
    stop_users(d.bdev);
    return 0;
}

int down_checkpoint(detach_job& d)
{
    if (!d.checkpoint) return 0;
    vkl_log* log = d.log;
    varkel_sync_barrier(log, VARKEL_SYNC_DURABLE_UNLESS_POWERCUT);
    kvkl_state_set(&d.bdev->state, VKL_DEV_CHECKPOINTING_METADATA, 0);
    vkl_recover_target target{log, d.bdev->mdtree};
    // A failed checkpoint only means that the next attach scans.
    vkl_metadata_checkpoint(&target);
    kvkl_state_set(&d.bdev->state, VKL_DEV_QUIESCING_METADATA_CHANNEL, 0);
    varkel_sync_barrier(log, VARKEL_SYNC_DURABLE_UNLESS_POWERCUT);
    kvkl_state_set(&d.bdev->state, VKL_DEV_STOPPED, 0);
    return 0;
}

// Everything written so far reaches the flash before the channel is free.
int down_flush(detach_job& d)
{
    varkel_sync_barrier(d.log, VARKEL_SYNC_DURABLE);
    return 0;
}

int down_log(detach_job& d)
{
    vkl_bdev* bdev = d.bdev;
    free_log(bdev);
    vkl_log_free_eb_table(d.dev, bdev->eb_table);
    bdev->eb_table = nullptr;
    VklCheckBitmapDestroy(reinterpret_cast<vkl_check_bitmap**>(&bdev->checker_bitmap));
    return 0;
}

int down_release(detach_job& d)
{
    d.bdev->flags.fetch_and(~uint32_t(VKL_BDEV_DETACHING), std::memory_order_acq_rel);
    release_channel(d.dev);
    vkl_bdev_free(d.bdev);
    return 0;
}

// Detach is the attach's undo on a running device: it shares the teardown
// (agents, users, the log's memory, the channel's release) and adds the
// quiesce and the checkpoint. None of its stages fails.
const kvkl_step<detach_job> detach_stages[] = {
    {"quiesce", down_quiesce, nullptr}, {"compact", down_compact, nullptr},       {"agents", down_agents, nullptr},
    {"users", down_users, nullptr},     {"checkpoint", down_checkpoint, nullptr}, {"flush", down_flush, nullptr},
    {"log", down_log, nullptr},         {"release", down_release, nullptr},
};

int detach_run(vkl_bdev* bdev, uint32_t flags)
{
    nand_dev* dev = bdev->channel;
    detach_job d{bdev, dev, &bdev->log, flags, dev_name(dev)};
    return kvkl_steps_run(detach_stages, d, "detach", d.name);
}

}  // namespace
