// The discard path: a discard removes a sector range from the metadata map,
// so that reads return zeros and the groomer may drop the packets. On a card
// formatted with persistent trim the discard first appends a trim note that
// the recovery replays; otherwise (or when nothing the note would cover is
// there) a no-op request passes through the append stream instead. The map
// changes only when that request has completed, behind the appends
// submitted before it.
//
// Ordering: a discard waits until no older request overlapping its range is
// still in flight, so that an older write completing after it cannot map its
// data back over the trimmed range.
#include <cerrno>
#include <cstring>

#include "driver/blockdev/vkl_blockdev.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_request.h"
#include "driver/channel/readpath.h"
#include "driver/channel/sync_helpers.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_packet.h"
#include "driver/log/vkl_vbm.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

constexpr int64_t OVERLAP_WAIT_US = 10000;
// Origin of the map updates of discards.
constexpr uint32_t VKL_DISCARD_ORIGIN = 8;

vkl_discard_ctx* discard_ctx(vkl_bio* bio) { return &vkl_bio_slot_of(bio)->discard; }

int finish(vkl_bio* bio, int status)
{
    vkl_bio_complete(bio, bio->size, status);
    return status;
}

// Leaves the bio to its caller with `status` (-28, -16).
int leave(vkl_bio* bio, int status)
{
    bio->status = status;
    return status;
}

void fail_log(vkl_log* log)
{
    if (kvkl_state_get(&log->state) != VKL_LOG_UNRECOVERABLE_ERROR) vkl_log_fail(log, VKL_LOG_FAIL_EB_STATE);
}

bool overlaps_inflight(vkl_log* log, uint64_t start, uint64_t count)
{
    return vkl_range_tree_overlap(&log->inflight, start, count, nullptr) != 0;
}

// Waits until no request overlapping the range is in flight; -16 when the
// submitter may not wait, -5 when the log failed meanwhile.
int wait_older_requests(vkl_log* log, uint64_t start, uint64_t count, bool may_wait)
{
    if (!overlaps_inflight(log, start, count)) return 0;
    if (!may_wait) return -EBUSY;
    vkl_bdev* bdev = log->owner;
    int rc = 0;
    // Every write and discard completion broadcasts the space condition
    // after its range has left the tree.
    kvkl_spin_lock(&bdev->stats_lock);
    while (overlaps_inflight(log, start, count)) {
        if (kvkl_state_get(&log->state) == VKL_LOG_UNRECOVERABLE_ERROR) {
            rc = -EIO;
            break;
        }
        kvkl_cv_wait(&bdev->space_cv, &bdev->stats_lock, OVERLAP_WAIT_US, 0);
    }
    kvkl_spin_unlock(&bdev->stats_lock);
    return rc;
}

int on_mapped(lrbtree_range*, void*, uint64_t, lrbtree_entry_rec*) { return -EAGAIN; }
int on_unmapped(lrbtree_range*, void*) { return 0; }

const vkl_mdtree_range_callbacks k_cover_callbacks = {on_mapped, on_unmapped, nullptr};

}  // namespace

void vkl_trim_note_encode(uint8_t (&note)[VKL_TRIM_NOTE_BYTES], uint64_t start, uint64_t count)
{
    std::memset(note, 0, sizeof note);
    vkl_packet_header_encode(note, VKL_OP_SYSTEM, VKL_SYSLBA_TRIM_NOTE_BASE);
    auto put64 = [&](uint32_t at, uint64_t v) {
        for (int i = 0; i < 8; i++) note[at + i] = uint8_t(v >> (8 * i));
    };
    note[10] = 1;  // one entry
    put64(16, count);
    put64(24, start);
    // Offset 32: key 0, the note's own position.
}

bool vkl_bdev_discard_range(vkl_log* log, uint64_t start, uint64_t count)
{
    if (count == 0) return false;
    vkl_bdev* bdev = log->owner;
    int rc = vkl_mdtree_enumerate(bdev->mdtree, lrbtree_range{start, count}, &k_cover_callbacks, nullptr, 0);
    if (rc == -EAGAIN || (rc && rc != -ENOENT)) return true;
    // Nothing mapped yet, but a write on its way may map it before the
    // discard completes: the note must cover it for the recovery.
    return overlaps_inflight(log, start, count);
}

int vkl_discard_issue(vkl_log* log, vkl_bio* bio, uint64_t start, uint64_t count)
{
    vkl_bdev* bdev = log->owner;
    const bool may_wait = !(bio->flags & VKL_BIO_NOWAIT);
    vkl_discard_ctx* d = discard_ctx(bio);
    d->log = log;
    d->remove = count;
    d->room = 0;
    d->note = 0;
    kvkl_list_init(&d->hold.link);

    int rc = wait_older_requests(log, start, count, may_wait);
    if (rc == -EBUSY) return leave(bio, rc);
    if (rc) return finish(bio, rc);

    pellix_request* req = vkl_bio_request(bio);
    const bool persistent = log->params.persistent_trim;
    if (persistent && vkl_bdev_discard_range(log, start, count)) {
        // The write mode does not stop discards: the note is metadata the
        // log takes in every mode, with room beyond the runway the groomer
        // and the checkpoint keep. In read-only mode that room may never
        // come back, so the discard does not wait for it: without room it
        // answers -28, and says why.
        const bool read_only = bdev->write_mode.load(std::memory_order_acquire) == VKL_WRITE_MODE_READ_ONLY;
        rc = vkl_write_reserve(log, 1, may_wait && !read_only);
        if (rc == -ENOSPC) {
            if (read_only)
                kvkl_print("%s: No room for the trim note of a discard in read-only mode.\n", KVKL_LOG_ERROR,
                           vkl_bdev_name(bdev));
            return leave(bio, rc);
        }
        if (rc) return finish(bio, -EIO);
        d->room = 1;
        uint8_t note[VKL_TRIM_NOTE_BYTES];
        vkl_trim_note_encode(note, start, count);
        rc = varkel_sync_prepare_append(req, &log->dev, note, sizeof note, 0);
        if (rc) {
            vkl_write_release(log, 1, 0);
            return finish(bio, rc);
        }
        // From here the note may lie in the log while the bitmap still
        // counts the trimmed packets: no image may claim to be newer.
        vkl_vbm_persist_trim_begin(log, &d->hold);
        d->note = 1;
    } else {
        if (persistent) d->remove = 0;  // nothing there: nothing to remove
        req->type = PELLIX_REQ_NOOP;
        req->sync_class = 3;
    }
    req->callback = vkl_discard_request_complete;
    req->private_data = bio;
    vkl_range_node_init(&d->range, start, count);
    // A request the channel refuses completes through its callback.
    vkl_range_tree_add_request(log, req, &d->range);
    return 0;
}

int vkl_bdev_discard_bio(vkl_bdev* bdev, vkl_bio* bio)
{
    const uint32_t ss = vkl_bdev_sector_size(bdev);
    if (bio->start_sector == VKL_BIO_SECTOR_FROM_OFFSET) {
        if (bio->offset % ss) return finish(bio, -EINVAL);
        bio->start_sector = bio->offset / ss;
    }
    const uint64_t start = bio->start_sector, count = bio->size / ss;
    if (bdev->flags.load(std::memory_order_acquire) & VKL_BDEV_READ_ONLY) return finish(bio, -EROFS);
    if (kvkl_state_get(&bdev->state) == VKL_DEV_UNRECOVERABLE_ERROR) return finish(bio, -EIO);
    // Partial sectors, sectors the device lacks, or a range that leaves a
    // storage unit: refused before anything changes.
    if (bio->size % ss || !vkl_bdev_range_ok(bdev, start, count)) return finish(bio, -EINVAL);
    if (bdev->vsu && vkl_vsu_check_range(bdev->vsu, start, count)) return finish(bio, -EINVAL);
    int rc = vkl_discard_issue(&bdev->log, bio, start, count);
    if (rc) return rc;
    kvkl_spin_lock(&bdev->stats_lock);
    bdev->stats.discard_requests++;
    bdev->stats.discarded_sectors += count;
    kvkl_spin_unlock(&bdev->stats_lock);
    return 0;
}

int vkl_bdev_discard_complete(pellix_request* req, int status)
{
    if (status) return status;
    auto* bio = static_cast<vkl_bio*>(req->private_data);
    vkl_discard_ctx* d = discard_ctx(bio);
    vkl_log* log = d->log;
    vkl_bdev* bdev = log->owner;
    const char* name = vkl_bdev_name(bdev);
    if (!d->remove) return 0;
    int64_t changed = 0;
    vkl_update_origin origin{VKL_DISCARD_ORIGIN, nullptr};
    int rc = vkl_mdtree_update(bdev->mdtree, lrbtree_range{d->range.start, d->remove}, 0, ~0ull, &changed, &origin);
    if (rc) {
        kvkl_print("%s: Failed to trim sectors from metadata. Failing\n", KVKL_LOG_ERROR, name);
        fail_log(log);
        return rc;
    }
    if (!changed) return 0;
    if (d->note) {
        const uint16_t eb = uint16_t(pellix_addr_leb(req->addr));
        const uint32_t packet =
            (pellix_addr_offset(req->addr) - log->geometry.opener_bytes) / log->geometry.packet_bytes;
        rc = vkl_vbm_mark_range(log, 1, eb, packet, 1);
        if (rc) {
            kvkl_print("%s: Failed to record trim note in validity map.  Failing\n", KVKL_LOG_ERROR, name);
            fail_log(log);
            return rc;
        }
    }
    if (bdev->vsu) {
        rc = vkl_vsu_account_sectors(bdev->vsu, d->range.start, d->remove, changed, 0);
        if (rc < 0 && rc != -ENXIO) {
            kvkl_print("%s: Discard failed to update VSU accounting: %d\n", KVKL_LOG_ERROR, name, rc);
            return rc;
        }
    }
    return 0;
}

void vkl_discard_request_complete(pellix_request* req, kvkl_list_entry*)
{
    auto* bio = static_cast<vkl_bio*>(req->private_data);
    vkl_discard_ctx* d = discard_ctx(bio);
    vkl_log* log = d->log;
    vkl_bdev* bdev = log->owner;
    const int result = vkl_bdev_discard_complete(req, req->status);
    vkl_vbm_persist_trim_end(log, &d->hold);
    vkl_range_tree_remove(log, &d->range);
    if (d->room) {
        vkl_write_release(log, d->room, 0);  // also wakes discards waiting on this range
    } else {
        kvkl_spin_lock(&bdev->stats_lock);
        kvkl_cv_broadcast(&bdev->space_cv);
        kvkl_spin_unlock(&bdev->stats_lock);
    }
    vkl_bio_complete_from_request(bio, bio->size, result);
}

int vkl_bdev_discard(vkl_bdev* bdev, vkl_bio* bio, uint64_t start, uint64_t count, vkl_bio_done_fn callback,
                     uint64_t private_data, int wait)
{
    if (!bio) {
        bio = vkl_bio_alloc(bdev);
        if (!bio) return -ENOMEM;
    }
    bio->cmd = VKL_BIO_DISCARD;
    bio->flags = wait ? uint32_t(VKL_BIO_SYNC) : 0u;
    bio->size = count * vkl_bdev_sector_size(bdev);
    bio->start_sector = start;
    bio->offset = start * vkl_bdev_sector_size(bdev);
    bio->callback = callback;
    bio->private_data = private_data;
    if (wait) __atomic_store_n(&bio->ioctx->flags, 0u, __ATOMIC_RELEASE);
    vkl_bio_submit_or_complete(bio);
    if (!wait) return 0;
    varkel_ioctx_wait(bio->ioctx);
    int status = bio->status;
    vkl_bio_free(bio);
    return status;
}

int vkl_bdev_ioctl_trim(vkl_bdev* bdev, const void* user_record)
{
    varkel_trim_record rec;
    if (kvkl_copy_from_user(&rec, user_record, sizeof rec)) return -EFAULT;
    if (bdev->flags.load(std::memory_order_acquire) & VKL_BDEV_READ_ONLY) return -EROFS;
    if (kvkl_state_get(&bdev->state) == VKL_DEV_UNRECOVERABLE_ERROR) return -EIO;
    // A count whose byte size does not fit the request is not a range of
    // this device.
    if (rec.sector_count > ~0ull / vkl_bdev_sector_size(bdev)) return -EINVAL;
    return vkl_bdev_discard(bdev, nullptr, rec.start_sector, rec.sector_count, nullptr, 0, rec.wait != 0);
}
