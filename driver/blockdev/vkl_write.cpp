// The write path: a write bio becomes one append at the log's append point,
// or, when it is longer than one append of the channel may be (an erase
// block's worth), several appends in turn, each started once the one before
// it has completed and been recorded: the device takes every write its
// front end admits. Before submission it reserves room for the whole bio so
// that host writes never eat the runway the groomer and the metadata
// checkpoint need (and is paced in reduced-write mode); when an append
// completes its sectors enter the metadata map at their new place, their
// packets are marked valid and, on cache-formatted cards, the digest
// records them. The bio completes after its last append (or its first
// failure): until an append has completed reads keep finding the old data
// of its sectors, as they would between two writes.
#include <cerrno>

#include "driver/blockdev/vkl_blockdev.h"
#include "driver/blockdev/vkl_cache_client.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_request.h"
#include "driver/channel/retire.h"
#include "driver/channel/validate.h"
#include "driver/channel/worker.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/log/vkl_digest.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_vbm.h"
#include "driver/platform/services/kvkl_errno.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

constexpr int64_t RESERVE_WAIT_US = 10000;
constexpr uint64_t PACE_US = 1000;
constexpr uint64_t CACHE_SYSTEM_SECTOR = 1ull << 48;
// Origin of the map updates of host writes: data, or a system range.
constexpr uint32_t VKL_WRITE_ORIGIN_DATA = 2;
constexpr uint32_t VKL_WRITE_ORIGIN_SYSTEM = 4;

vkl_bdev* bdev_of(vkl_log* log) { return log->owner; }

uint64_t md_reserve_packets(vkl_log* log)
{
    uint32_t s = log->geometry.sector_bytes;
    uint64_t per_block = s ? (VKL_MD_PAGE_BYTES + s - 1) / s : 0;
    return uint64_t(vkl_mdcache_blocks(log)) * per_block;
}

void fail_log(vkl_log* log)
{
    if (kvkl_state_get(&log->state) != VKL_LOG_UNRECOVERABLE_ERROR) vkl_log_fail(log, VKL_LOG_FAIL_EB_STATE);
}

// Leaves the bio to its caller with `status` (-28, -16).
int leave(vkl_bio* bio, int status)
{
    bio->status = status;
    return status;
}

int finish(vkl_bio* bio, int status)
{
    vkl_bio_complete(bio, bio->size, status);
    return status;
}

}  // namespace

bool vkl_write_room_ok(vkl_log* log, uint64_t sectors)
{
    vkl_bdev* bdev = bdev_of(log);
    const uint64_t free_packets = log->erased_packets.load(std::memory_order_acquire);
    const uint64_t per_eb = log->packets_per_eb;
    const uint64_t inflight = bdev->stats.sectors_in_flight;
    if (5 * per_eb + md_reserve_packets(log) + inflight + sectors < free_packets) return true;
    // Outside normal mode the metadata reserve is not kept for host writes.
    if (bdev->write_mode.load(std::memory_order_acquire) != VKL_WRITE_MODE_NORMAL)
        return 3 * per_eb + inflight + sectors < free_packets;
    return false;
}

int vkl_write_reserve(vkl_log* log, uint64_t sectors, bool may_wait)
{
    vkl_bdev* bdev = bdev_of(log);
    kvkl_spin_lock(&bdev->stats_lock);
    if (!vkl_write_room_ok(log, sectors)) {
        bool room = false;
        for (;;) {
            uint32_t state = kvkl_state_get(&log->state);
            if (state == VKL_LOG_UNRECOVERABLE_ERROR) {
                kvkl_spin_unlock(&bdev->stats_lock);
                return -EIO;
            }
            if (state == VKL_LOG_AGENTS_QUIESCING || state == VKL_LOG_AGENTS_STOPPED) break;
            if (!may_wait) {
                kvkl_spin_unlock(&bdev->stats_lock);
                return -ENOSPC;
            }
            kvkl_cv_wait(&bdev->space_cv, &bdev->stats_lock, RESERVE_WAIT_US, 0);
            if (vkl_write_room_ok(log, sectors)) {
                room = true;
                break;
            }
        }
        // Detach is stopping the log's agents: the last erased EBs are
        // for writes that would otherwise never complete.
        if (!room && log->erased_count.load(std::memory_order_acquire) < 3) {
            kvkl_spin_unlock(&bdev->stats_lock);
            return -EIO;
        }
    }
    bdev->stats.write_requests++;
    bdev->stats.writes_in_flight++;
    bdev->stats.sectors_in_flight += sectors;
    kvkl_spin_unlock(&bdev->stats_lock);
    return 0;
}

void vkl_write_release(vkl_log* log, uint64_t sectors, uint64_t bytes)
{
    vkl_bdev* bdev = bdev_of(log);
    kvkl_spin_lock(&bdev->stats_lock);
    bdev->stats.sectors_in_flight -= sectors;
    if (bytes)
        bdev->stats.bytes_written += bytes;
    else
        bdev->stats.write_requests--;
    bdev->stats.writes_in_flight--;
    // Room held by this write is room for the writers waiting now.
    kvkl_cv_broadcast(&bdev->space_cv);
    kvkl_spin_unlock(&bdev->stats_lock);
}

namespace {

int write_prepare(vkl_bdev* bdev, vkl_bio* bio, uint64_t start, uint32_t count, bool may_wait)
{
    vkl_log* log = &bdev->log;
    int rc = vkl_write_reserve(log, count, may_wait);
    if (rc) return rc;
    if (kvkl_state_get(&bdev->state) == VKL_DEV_UNRECOVERABLE_ERROR || !vkl_bio_request(bio)) {
        vkl_write_release(log, count, 0);
        return -EIO;
    }
    vkl_write_ctx* w = &vkl_bio_slot_of(bio)->write;
    w->log = log;
    w->start = start;
    w->count = 0;
    w->left = count;
    w->total = count;
    return 0;
}

// Builds the bio's request for its next append: the sectors after the last
// one, as many as one append may carry. Returns the request.
pellix_request* build_append(vkl_bdev* bdev, vkl_bio* bio, vkl_write_ctx* w)
{
    vkl_log* log = &bdev->log;
    nand_dev* dev = log->dev;
    pellix_request* req = vkl_bio_request(bio);
    const vkl_log_geometry& g = log->geometry;
    req->type = PELLIX_REQ_APPEND;
    req->data_format = PELLIX_FMT_PACKETS;
    req->log_layout = {g.opener_bytes, g.closer_bytes, g.sector_bytes, g.packet_bytes};
    req->flags |= PELLIX_RF_PAD_START | PELLIX_RF_PAD_END;
    if (bio->flags & VKL_BIO_FUA) {
        // A write-through bio completes only once its sectors are durable:
        // where the card's write buffer would be lost at a power cut, every
        // append is flushed to flash first (strict sync or not); where the
        // card flushes it, strict sync only marks that none was asked.
        // (The IOCTL lock and the power monitor set strict sync while writes run.)
        if (!dev->powercut_flush) {
            req->flags |= PELLIX_RF_FLUSH;
            req->sync_class = 1;
        } else if (dev->strict_sync.load(std::memory_order_relaxed)) {
            req->sync_class = 3;
        }
    }
    w->start += w->count;
    const uint64_t most = g.sector_bytes ? pellix_append_max_length(dev, req) / g.sector_bytes : 0;
    w->count = most && most < w->left ? uint32_t(most) : w->left;
    w->left -= w->count;
    req->packet_addr = w->start;
    req->length = uint32_t(uint64_t(g.sector_bytes) * w->count);
    req->sgl = bio->sgl;
    req->sgl_offset = uint32_t((w->start - bio->start_sector) * g.sector_bytes);
    pellix_request_sg_cursor_init(req);
    req->opcode = w->start >= VKL_SYSTEM_SECTOR_BASE ? VKL_OPCODE_SYSTEM : VKL_OPCODE_DATA;
    req->callback = vkl_write_request_complete;
    req->private_data = w;
    vkl_groomer_note_host_bytes(log, req->length);
    vkl_range_node_init(&w->range, w->start, w->count);
    return req;
}

// The next append of a bio whose last one completed, on a completion
// thread once the channel is done with the request.
void write_next_round(vkl_cpu_wq_item*, void* context, int32_t)
{
    auto* bio = static_cast<vkl_bio*>(context);
    vkl_bdev* bdev = bio->owner;
    vkl_write_ctx* w = &vkl_bio_slot_of(bio)->write;
    pellix_request* req = vkl_bio_request(bio);
    vkl_bio_request_rearm(req);
    // An append the channel refuses completes through its callback with the
    // refusal, which ends the bio.
    vkl_range_tree_add_request(&bdev->log, build_append(bdev, bio, w), &w->range);
}

}  // namespace

int vkl_bdev_write(vkl_bdev* bdev, vkl_bio* bio)
{
    vkl_log* log = &bdev->log;
    nand_dev* dev = log->dev;
    const uint32_t ss = vkl_bdev_sector_size(bdev);
    const uint64_t sectors = bio->size / ss;
    // Too long for the channel (-7), then a read-only device (-30), before
    // this path's own checks below.
    const uint32_t formatted = dev->packet_data_bytes ? dev->packet_data_bytes : ss;
    if (sectors > uint64_t(ss) * VKL_BIO_MAX_SECTORS / formatted) return finish(bio, -E2BIG);
    if ((bdev->flags.load(std::memory_order_acquire) & VKL_BDEV_READ_ONLY) ||
        bdev->write_mode.load(std::memory_order_acquire) == VKL_WRITE_MODE_READ_ONLY)
        return finish(bio, -EROFS);
    if (bio->start_sector == VKL_BIO_SECTOR_FROM_OFFSET) {
        if (bio->offset % ss) return finish(bio, -EINVAL);
        bio->start_sector = bio->offset / ss;
    }
    // A partial sector, or sectors the device does not have, cannot be
    // written: nothing of such a write is taken (the map would refuse it
    // only after the append, failing the log).
    if (bio->size % ss || !vkl_bdev_range_ok(bdev, bio->start_sector, sectors)) return finish(bio, -EINVAL);
    // Nor a write that leaves a storage unit: its accounting would fail
    // only once its sectors were mapped.
    if (bdev->vsu && vkl_vsu_check_range(bdev->vsu, bio->start_sector, sectors)) return finish(bio, -EINVAL);
    const uint64_t now = kvkl_time_us();
    bio->submit_time = now;

    if (bdev->write_mode.load(std::memory_order_acquire) == VKL_WRITE_MODE_REDUCED) {
        if (!(bio->flags & VKL_BIO_NOWAIT))
            kvkl_msleep(1);
        else if (now - bdev->last_paced_write.load(std::memory_order_acquire) < PACE_US)
            return leave(bio, -EBUSY);
        bdev->last_paced_write.store(now, std::memory_order_release);
    }
    if (sectors > VKL_BIO_MAX_SECTORS) {
        kvkl_print("%s: Invalid request size: %llu\n", KVKL_LOG_ERROR, vkl_bdev_name(bdev),
                   static_cast<unsigned long long>(sectors));
        return finish(bio, -EINVAL);
    }

    const uint64_t start = bio->start_sector;
    int rc = write_prepare(bdev, bio, start, uint32_t(sectors), !(bio->flags & VKL_BIO_NOWAIT));
    if (rc == -ENOSPC) return leave(bio, -ENOSPC);
    if (rc) return finish(bio, -EIO);

    vkl_write_ctx* w = &vkl_bio_slot_of(bio)->write;
    w->cache_class = 0;
    if (log->params.cache_format && !(bio->flags & VKL_BIO_NO_CACHE_INFO))
        w->cache_class = start < CACHE_SYSTEM_SECTOR ? 9 : 4;
    // An append the channel refuses completes through its callback with
    // the refusal, which takes the range and the reservation back.
    pellix_request* req = build_append(bdev, bio, w);
    // Only the first append is submitted on the caller's thread (the next
    // ones from a completion thread).
    if (bio->flags & VKL_BIO_SUBMITTER_COMPLETES) req->flags |= PELLIX_RF_SUBMITTER_COMPLETES;
    vkl_range_tree_add_request(log, req, &w->range);
    return 0;
}

void vkl_write_request_complete(pellix_request* req, kvkl_list_entry*)
{
    auto* w = static_cast<vkl_write_ctx*>(req->private_data);
    vkl_log* log = w->log;
    vkl_bio* bio = vkl_bio_of(req->ioctx);
    int status = req->status;
    if (status == 0) {
        int rc = vkl_txn_complete_write_request(req);
        if (rc < 0) {
            const kvkl_errno_entry& e = kvkl_errno_table[kvkl_errno_lookup(rc)];
            kvkl_print("%s: vkl_txn_complete_write_request failed with error code %s: %s\n", KVKL_LOG_ERROR,
                       vkl_bdev_name(log->owner), e.name, e.message);
            req->status = status = rc;
        }
    }
    vkl_range_tree_remove(log, &w->range);
    if (status == 0 && w->left) {
        // The next append starts once the channel has finished with this
        // request (submitting it again from inside its own completion would
        // put it in flight while the channel still holds it); the request
        // stays the bio's.
        vkl_cpu_wq_item* item = &w->wq;
        kvkl_list_init(&item->link);
        item->callback = write_next_round;
        item->cpu = bio->cpu >= 0 ? bio->cpu : req->wq.submit_cpu;
        item->flags = 0;
        pellix_request_hand_off(req, item, bio, 0);
        item->hw = nullptr;
        return;
    }
    const uint64_t size = bio->size;
    // The reservation goes back before the bio completes: once it has
    // completed its owner may take the device away.
    vkl_write_release(log, w->total, status ? 0 : size);
    nand_dev* dev = log->dev;
    if (pellix_completion_throttle_check(dev)) {
        // The worker goes back to the card: the bio completes on the
        // completion thread of the processor that submitted it, which then
        // wakes its waiter or releases it. The range node is out of the
        // tree, so its place carries the hand-over.
        vkl_cpu_wq_item* item = &w->wq;
        kvkl_list_init(&item->link);
        item->callback = vkl_write_wq_complete;
        item->cpu = bio->cpu >= 0 ? bio->cpu : req->wq.submit_cpu;
        item->flags = (bio->flags & VKL_BIO_SYNC) ? uint32_t(VKL_WQ_FLAG_SYNC) : 0u;
        bio->status = status;
        pellix_request_hand_off(req, item, bio, status);
    } else {
        vkl_bio_complete_from_request(bio, size, status);
    }
}

void vkl_write_wq_complete(vkl_cpu_wq_item*, void* context, int32_t status)
{
    auto* bio = static_cast<vkl_bio*>(context);
    vkl_bio_complete_handed_off(bio, bio->size, status);
}

int vkl_txn_complete_write_request(pellix_request* req)
{
    auto* w = static_cast<vkl_write_ctx*>(req->private_data);
    vkl_log* log = w->log;
    vkl_bdev* bdev = bdev_of(log);
    const char* name = vkl_bdev_name(bdev);
    const uint16_t eb = uint16_t(pellix_addr_leb(req->addr));
    const uint32_t offset = pellix_addr_offset(req->addr);
    const uint32_t packet = (offset - log->geometry.opener_bytes) / log->geometry.packet_bytes;
    const uint64_t first = w->start, end = w->start + w->count;

    // The sectors this write maps for the first time (the map reports the
    // change in mapped sectors).
    int64_t newly = 0;
    vkl_update_origin origin{first >= VKL_SYSTEM_SECTOR_BASE ? VKL_WRITE_ORIGIN_SYSTEM : VKL_WRITE_ORIGIN_DATA,
                             nullptr};
    const uint64_t position = vkl_log_position(log->positions_per_eb, eb, packet);
    int rc = vkl_mdtree_add(bdev->mdtree, lrbtree_range{first, w->count}, position, &newly, &origin);
    if (rc) {
        kvkl_print("%s: Failed to record sectors in LRBTree nv_addr: %d+%d\n", KVKL_LOG_ERROR, name, int(eb),
                   int(offset));
        pellix_request_dump(req, "LRBTFAIL: ");
        fail_log(log);
        return rc;
    }
    int kept = 0;
    if (newly > 0 && bdev->vsu) {
        int a = vkl_vsu_account_sectors(bdev->vsu, first, w->count, newly, 0);
        if (a < 0 && a != -ENXIO) {
            kvkl_print("%s: write failed to update VSU accounting: %d\n", KVKL_LOG_ERROR, name, a);
            kept = a;
        }
    }
    rc = vkl_vbm_mark_range(log, 1, eb, packet, w->count);
    if (rc) {
        kvkl_print("%s: Failed to record packets in validity map %u+%u %u,%u %llu-%llu\n", KVKL_LOG_ERROR, name,
                   unsigned(eb), unsigned(offset), unsigned(eb), packet, static_cast<unsigned long long>(first),
                   static_cast<unsigned long long>(end));
        fail_log(log);
        return rc;
    }
    if (!log->params.cache_format) return kept;
    rc = vkl_digest_record(log, eb, packet, w->count, w->cache_class);
    if (rc) {
        kvkl_print("%s: Failed to record cache information %u+%u %u,%u %llu-%llu\n", KVKL_LOG_ERROR, name, unsigned(eb),
                   unsigned(offset), unsigned(eb), packet, static_cast<unsigned long long>(first),
                   static_cast<unsigned long long>(end));
        fail_log(log);
    }
    if (w->cache_class == 0) {
        // A write the client made without cache information: it learns
        // where the sectors went.
        vkl_cache_client_callbacks cb = vkl_cache_client_hold(bdev);
        if (cb.write_hook) {
            const vkl_cache_write_record record{first, w->count, position};
            cb.write_hook(vkl_bio_of(req->ioctx), &record);
        }
        vkl_cache_client_release(bdev);
    }
    if (rc) {
        kvkl_print("%s: Failed to record sectors in digest nv_addr: %d+%d\n", KVKL_LOG_ERROR, name, int(eb),
                   int(offset));
        pellix_request_dump(req, "DGSTFAIL: ");
        return rc;
    }
    return kept;
}
