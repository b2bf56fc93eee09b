// Block requests: allocation inside a channel request's I/O context,
// submission by command, the flush barrier, exactly-once completion and the
// synchronous sector transfers.
#include "driver/blockdev/vkl_bio.h"

#include <cerrno>
#include <cstring>
#include <atomic>

#include "driver/blockdev/vkl_blockdev.h"
#include "driver/channel/chan_layers.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/pellix_request.h"
#include "driver/channel/readpath.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

static_assert(sizeof(vkl_bio_slot) <= VARKEL_IOCTX_CLIENT_BYTES, "the bio must fit its I/O context");
static_assert(alignof(vkl_bio_slot) <= 8);

namespace {

nand_dev* channel_of(const vkl_bdev* bdev) { return bdev ? bdev->log.dev : nullptr; }

// A bio of the device is no longer out; the last one wakes a draining detach.
void bio_gone(vkl_bdev* bdev)
{
    kvkl_spin_lock(&bdev->stats_lock);
    if (bdev->bios_out.fetch_sub(1u, std::memory_order_acq_rel) == 1) kvkl_cv_broadcast(&bdev->drain_cv);
    kvkl_spin_unlock(&bdev->stats_lock);
}

vkl_bio* bio_init(vkl_bdev* bdev, varkel_ioctx* ctx)
{
    auto* slot = reinterpret_cast<vkl_bio_slot*>(ctx->client);
    vkl_bio* bio = &slot->bio;
    pellix_request* req = ctx->request;
    int32_t status = bio->status;  // completion writes it; allocation leaves it
    std::memset(static_cast<void*>(slot), 0, sizeof *slot);
    bio->status = status;
    bio->owner = bdev;
    bio->ioctx = ctx;
    bio->sgl = ctx->sgl;
    bio->cursor = &req->cursor;
    bio->start_sector = VKL_BIO_SECTOR_FROM_OFFSET;
    bio->cpu = -1;
    req->flags |= VKL_BIO_REQUEST_FLAG;
    return bio;
}

vkl_bio* alloc(vkl_bdev* bdev, uint32_t flags)
{
    nand_dev* dev = channel_of(bdev);
    if (!dev) return nullptr;
    // Counted before the request is taken: a detach that drains sees it.
    bdev->bios_out.fetch_add(1u, std::memory_order_acq_rel);
    varkel_ioctx* ctx = pellix_request_get(dev, flags);
    if (!ctx) {
        bio_gone(bdev);
        return nullptr;
    }
    return bio_init(bdev, ctx);
}

void release(vkl_bio* bio)
{
    vkl_bdev* bdev = bio->owner;
    pellix_request_put(bio->ioctx->request);
    bio_gone(bdev);
}

void unknown(vkl_bio* bio)
{
    kvkl_print("%s: Unknown bio\n", KVKL_LOG_ERROR, vkl_bdev_name(bio->owner));
    vkl_bio_trace(bio);
    vkl_bio_complete(bio, bio->size, -EINVAL);
}

int flush(vkl_bio* bio)
{
    pellix_request* req = vkl_bio_request(bio);
    nand_dev* dev = req->channel;
    req->type = PELLIX_REQ_BARRIER;
    req->callback = vkl_flush_complete;
    req->private_data = bio;
    if ((bio->flags & VKL_BIO_FUA) && !dev->powercut_flush) {
        req->flags |= PELLIX_RF_FLUSH;
        req->sync_class = 2;
    } else {
        req->sync_class = 0;
    }
    // A barrier the channel refuses completes through its callback too.
    varkel_make_request_tracked(req);
    return 0;
}

}  // namespace

pellix_request* vkl_bio_request(vkl_bio* bio) { return bio->ioctx->request; }

void vkl_bio_request_rearm(pellix_request* req)
{
    pellix_request_reset(req);
    req->flags |= VKL_BIO_REQUEST_FLAG;
    std::atomic_ref<uint32_t>(req->outstanding).store(1);
}

vkl_bio* vkl_bio_alloc(vkl_bdev* bdev) { return alloc(bdev, PELLIX_GET_WAIT); }
vkl_bio* vkl_bio_alloc_nowait(vkl_bdev* bdev) { return alloc(bdev, 0); }

void vkl_bio_free(vkl_bio* bio) { release(bio); }

void vkl_bio_trace(vkl_bio* bio)
{
    kvkl_print("%s: bio - cmd: %d, flags: 0x%x, size: %llu, offset: %llu, cpu: %d\n", KVKL_LOG_ERROR,
               vkl_bdev_name(bio->owner), int(bio->cmd), bio->flags, static_cast<unsigned long long>(bio->size),
               static_cast<unsigned long long>(bio->offset), int(bio->cpu));
}

void vkl_bio_complete(vkl_bio* bio, uint64_t size, int status)
{
    bio->status = status;
    if (bio->callback) bio->callback(bio, size, status);
    if (bio->flags & VKL_BIO_SYNC) {
        varkel_ioctx_complete(bio->ioctx);
        return;
    }
    release(bio);
}

void vkl_bio_complete_from_request(vkl_bio* bio, uint64_t size, int status)
{
    bio->status = status;
    if (bio->callback) bio->callback(bio, size, status);
    // The channel reads the request's flags after this callback returns:
    // the waiter's wake-up and the release are left to it, so that nobody
    // reuses the request before it has done so.
    pellix_request* req = vkl_bio_request(bio);
    if (bio->flags & VKL_BIO_SYNC) {
        pellix_request_flags_set(req, PELLIX_RF_WAKE_WAITER);
    } else {
        vkl_bdev* bdev = bio->owner;
        std::atomic_ref<uint64_t>(req->flags).fetch_and(~uint64_t(PELLIX_RF_CALLER_RELEASES));
        // The channel returns the request; the device is done with it.
        bio_gone(bdev);
    }
}

void vkl_bio_complete_handed_off(vkl_bio* bio, uint64_t size, int status)
{
    vkl_bdev* bdev = bio->owner;
    const bool sync = bio->flags & VKL_BIO_SYNC;
    bio->status = status;
    if (bio->callback) bio->callback(bio, size, status);
    // The completion thread returns an asynchronous bio's request itself;
    // the bio is the device's no longer, and a draining detach must see it
    // go as it sees any other.
    if (!sync) bio_gone(bdev);
}

void vkl_flush_complete(pellix_request* req, kvkl_list_entry*)
{
    // A flush promises that what came before it is on flash: a barrier that
    // failed (the channel failed, or a page before it was lost) breaks that
    // promise, and the flush says so.
    auto* bio = static_cast<vkl_bio*>(req->private_data);
    int status = req->status;
    if (status > 0 || status <= PELLIX_EUECC) status = -EIO;  // the channel's own codes are not error numbers
    vkl_bio_complete_from_request(bio, bio->size, status);
}

int vkl_bio_submit(vkl_bio* bio)
{
    vkl_bdev* bdev = bio->owner;
    if (kvkl_state_get(&bdev->log.state) == VKL_LOG_UNRECOVERABLE_ERROR) {
        vkl_bio_complete(bio, bio->size, -EIO);
        return -EIO;
    }
    if (bio->size) {
        switch (bio->cmd) {
        case VKL_BIO_READ: return vkl_bdev_read(bdev, bio);
        case VKL_BIO_WRITE: return vkl_bdev_write(bdev, bio);
        case VKL_BIO_DISCARD: return vkl_bdev_discard_bio(bdev, bio);
        default: unknown(bio); return -EINVAL;
        }
    }
    switch (bio->cmd) {
    case VKL_BIO_READ:
    case VKL_BIO_WRITE:
    case VKL_BIO_DISCARD:
        // Nothing to move: done at once. No caller acts on -5 (only -28 and
        // -16 leave a bio to its caller).
        vkl_bio_complete(bio, 0, 0);
        return -EIO;
    case VKL_BIO_FLUSH: return flush(bio);
    default: unknown(bio); return -EINVAL;
    }
}

int vkl_bio_submit_or_complete(vkl_bio* bio)
{
    int rc = vkl_bio_submit(bio);
    if (rc == -ENOSPC || rc == -EBUSY) vkl_bio_complete(bio, bio->size, bio->status);
    return rc;
}

namespace {

int transfer_sync(vkl_bdev* bdev, uint8_t cmd, uint64_t lba, uint32_t count, void* buffer)
{
    vkl_bio* bio = vkl_bio_alloc(bdev);
    if (!bio) return -ENOMEM;
    bio->cmd = cmd;
    bio->flags = VKL_BIO_SYNC;
    bio->start_sector = lba;
    bio->size = uint64_t(count) * vkl_bdev_sector_size(bdev);
    bio->offset = lba * vkl_bdev_sector_size(bdev);
    int rc = bio->size > 0xFFFFFFFFull ? -EINVAL : kvkl_sgl_map_buffer(bio->sgl, buffer, uint32_t(bio->size));
    if (rc) {
        vkl_bio_free(bio);
        return rc;
    }
    pellix_request* req = vkl_bio_request(bio);
    req->sgl = bio->sgl;
    pellix_request_sg_cursor_init(req);
    __atomic_store_n(&bio->ioctx->flags, 0u, __ATOMIC_RELEASE);
    vkl_bio_submit_or_complete(bio);
    varkel_ioctx_wait(bio->ioctx);
    int status = bio->status;
    vkl_bio_free(bio);
    return status;
}

}  // namespace

int vkl_bdev_read_sectors_sync(vkl_bdev* bdev, uint64_t lba, uint32_t count, void* buffer)
{
    return transfer_sync(bdev, VKL_BIO_READ, lba, count, buffer);
}

int vkl_bdev_write_sectors_sync(vkl_bdev* bdev, uint64_t lba, uint32_t count, const void* buffer)
{
    return transfer_sync(bdev, VKL_BIO_WRITE, lba, count, const_cast<void*>(buffer));
}
