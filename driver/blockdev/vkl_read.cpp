// The read path: a read bio looks its sectors up in the metadata map and
// reads each mapped extent by flash address; unmapped sectors come back as
// zeros without touching flash. A read is served in rounds from where the
// last one stopped; a read that meets an erase block under reclaim parks on
// it until the reclaim is over.
//
// A round carries one request: the channel treats the members of a
// submitted read group as one contiguous transfer from the head's address,
// which extents at different flash addresses (or zeros) are not. The bio's
// own request therefore serves every round, re-armed by its completion.
#include <atomic>
#include <cerrno>

#include "driver/blockdev/vkl_blockdev.h"
#include "driver/blockdev/vkl_cache_client.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/pellix_request.h"
#include "driver/channel/retire.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

// What one round's enumeration found.
struct enum_ctx {
    vkl_read_ctx* rc;
    vkl_bdev* bdev;
    vkl_bio* bio;
    pellix_request* req;  // the request to fill (the bio's own)
    bool built;
    bool parked;
    bool client;  // a caching-client bio on a cache-formatted card
};

vkl_read_ctx* read_ctx(vkl_bio* bio) { return &vkl_bio_slot_of(bio)->read; }

// Sectors one request may carry: the device's limit per extent and the
// channel's largest request.
uint64_t piece_limit(vkl_bdev* bdev)
{
    nand_dev* dev = bdev->log.dev;
    const uint32_t ss = vkl_bdev_sector_size(bdev);
    const uint32_t formatted = dev->packet_data_bytes ? dev->packet_data_bytes : ss;
    return uint64_t(ss) * VKL_BIO_MAX_SECTORS / formatted;
}

uint64_t request_limit(vkl_bdev* bdev)
{
    nand_dev* dev = bdev->log.dev;
    const uint32_t ss = vkl_bdev_sector_size(bdev);
    uint64_t n = dev->max_request_bytes ? dev->max_request_bytes / ss : VKL_BIO_MAX_SECTORS;
    uint64_t lim = piece_limit(bdev);
    return n && n < lim ? n : lim;
}

void stats_done(vkl_bdev* bdev, uint64_t size)
{
    kvkl_spin_lock(&bdev->stats_lock);
    bdev->stats.bytes_read += size;
    bdev->stats.reads_in_flight--;
    kvkl_spin_unlock(&bdev->stats_lock);
}

// Ends the read: from the bio's own request's completion (the channel then
// releases or wakes), or from a thread on which that request is not in
// flight.
void read_end(vkl_bio* bio, int status, bool from_request)
{
    vkl_bdev* bdev = bio->owner;
    const uint64_t size = bio->size;
    // The counters first: once the bio has completed its owner may take the
    // device away.
    stats_done(bdev, size);
    if (from_request)
        vkl_bio_complete_from_request(bio, size, status);
    else
        vkl_bio_complete(bio, size, status);
}

void fill_common(enum_ctx* ec, uint64_t first, uint64_t count)
{
    vkl_bdev* bdev = ec->bdev;
    vkl_read_ctx* rc = ec->rc;
    pellix_request* req = ec->req;
    const uint32_t ss = vkl_bdev_sector_size(bdev);
    req->type = PELLIX_REQ_READ;
    req->packet_addr = first;
    req->length = uint32_t(count * ss);
    req->sgl = ec->bio->sgl;
    req->sgl_offset = uint32_t((first - rc->start) * ss);
    req->callback = vkl_read_chain_complete;
    req->private_data = ec->bio;
    req->flags |= VKL_BIO_REQUEST_FLAG;
    rc->next += count;
    rc->remaining -= count;
    ec->built = true;
}

// The next round of a read whose last round completed.
void read_next_round(vkl_cpu_wq_item*, void* context, int32_t)
{
    auto* bio = static_cast<vkl_bio*>(context);
    vkl_bio_request_rearm(vkl_bio_request(bio));
    vkl_read_issue(bio, false);
}

void resume_parked(vkl_parked_read* p, int status)
{
    auto* rc = KVKL_CONTAINING_RECORD(p, vkl_read_ctx, park);
    auto* slot = KVKL_CONTAINING_RECORD(rc, vkl_bio_slot, read);
    vkl_bio_read_resume(&slot->bio, status);
}

}  // namespace

void vkl_packet_to_addr(vkl_log* log, uint64_t position, uint16_t* eb, uint32_t* offset)
{
    const uint64_t rel = position - VKL_LOG_POS_FIRST;
    *eb = uint16_t(rel / log->positions_per_eb);
    *offset = uint32_t(rel % log->positions_per_eb) * log->geometry.packet_bytes + log->geometry.opener_bytes;
}

void (*vkl_read_before_park)(vkl_log* log, uint16_t eb) = nullptr;

int vkl_read_park_check(vkl_log* log, uint16_t eb, vkl_bio* bio, bool built)
{
    vkl_log_eb* e = &log->ebs[eb];
    // Counted as a reader first: a reclaim that sets its mark after this
    // test waits for this read (sequentially consistent on both sides: the
    // reclaim stores its mark, then reads the count).
    __atomic_fetch_add(&e->readers, 1u, __ATOMIC_SEQ_CST);
    if (!__atomic_load_n(&e->reclaiming, __ATOMIC_SEQ_CST)) return 0;
    if (auto hook = __atomic_load_n(&vkl_read_before_park, __ATOMIC_ACQUIRE)) hook(log, eb);
    // The mark and the parked list change together under the waiters lock:
    // a reclaim that ends between the test above and the insert below would
    // otherwise release an empty list and leave this read parked.
    kvkl_spin_lock(&e->waiters_lock);
    if (!__atomic_load_n(&e->reclaiming, __ATOMIC_ACQUIRE)) {
        kvkl_spin_unlock(&e->waiters_lock);
        return 0;
    }
    if (!built) {
        // The bio keeps its own request while parked (the request carries
        // the bio); the context waits on the erase block until the reclaim
        // ends.
        vkl_read_ctx* rc = read_ctx(bio);
        rc->parked = 1;
        rc->park.resume = resume_parked;
        kvkl_list_insert_tail(&e->waiters, &rc->park.link);
    }
    kvkl_spin_unlock(&e->waiters_lock);
    __atomic_fetch_sub(&e->readers, 1u, __ATOMIC_ACQ_REL);
    return -EAGAIN;
}

namespace {

// Builds the round's request for the piece [first, first + count) at log
// position `pos`; -11 stops the enumeration (the round is full or parked).
int map_piece(enum_ctx* ec, uint64_t first, uint64_t count, uint64_t pos)
{
    vkl_log* log = &ec->bdev->log;
    uint16_t eb;
    uint32_t offset;
    vkl_packet_to_addr(log, pos, &eb, &offset);
    if (vkl_read_park_check(log, eb, ec->bio, ec->built)) {
        ec->parked = !ec->built;
        return -EAGAIN;
    }
    pellix_request* req = ec->req;
    req->data_format = PELLIX_FMT_PACKETS;
    req->addr = pellix_addr_make(eb, offset);
    req->opcode = first >= VKL_SYSTEM_SECTOR_BASE ? VKL_OPCODE_SYSTEM : VKL_OPCODE_DATA;
    const vkl_log_geometry& g = log->geometry;
    req->log_layout = {g.opener_bytes, g.closer_bytes, g.sector_bytes, g.packet_bytes};
    fill_common(ec, first, count);
    return -EAGAIN;
}

}  // namespace

int vkl_read_split_extent(vkl_log* log, uint64_t count, uint64_t pos, uint64_t* head, uint64_t* rest_pos)
{
    uint16_t eb;
    uint32_t offset;
    if (pos < VKL_LOG_POS_FIRST) return -EINVAL;
    vkl_packet_to_addr(log, pos, &eb, &offset);
    if (eb < log->first_eb || eb >= uint32_t(log->first_eb) + log->eb_count) return -EINVAL;
    const uint32_t packet = uint32_t((pos - VKL_LOG_POS_FIRST) % log->positions_per_eb);
    const uint32_t cap = vkl_log_eb_packets(log, eb);
    const uint64_t left = cap > packet ? cap - packet : 0;
    *head = count < left ? count : left;
    *rest_pos = VKL_LOG_POS_INVALID;
    if (*head < count) {
        // The rest continues at the start of the next erase block of the
        // chain, which must hold it.
        uint64_t next = vkl_log_addr_advance(log, pos, *head);
        if (next == VKL_LOG_POS_INVALID) return -EINVAL;
        uint16_t neb;
        uint32_t noff;
        vkl_packet_to_addr(log, next, &neb, &noff);
        if (count - *head > vkl_log_eb_packets(log, neb)) return -EINVAL;
        *rest_pos = next;
    }
    return 0;
}

int vkl_read_on_data_range(lrbtree_range* range, void* ctx, uint64_t position, lrbtree_entry_rec*)
{
    auto* ec = static_cast<enum_ctx*>(ctx);
    if (ec->built) return -EAGAIN;
    vkl_log* log = &ec->bdev->log;
    if (range->length > piece_limit(ec->bdev)) return -EINVAL;
    uint64_t head = 0, rest = 0;
    int rc = vkl_read_split_extent(log, range->length, position, &head, &rest);
    if (rc) return rc;
    const uint64_t lim = request_limit(ec->bdev);
    if (head > lim) head = lim;
    // The rest of a split extent is looked up again by the next round: the
    // map then names where it is by that time (a reclaim may move it while
    // no request of this read counts as a reader of its block).
    return map_piece(ec, range->first, head, position);
}

int vkl_read_on_empty_range(lrbtree_range* range, void* ctx)
{
    auto* ec = static_cast<enum_ctx*>(ctx);
    if (ec->built) return -EAGAIN;
    if (range->length > piece_limit(ec->bdev)) return -E2BIG;
    if (ec->client) {
        // The client serves what the card does not hold.
        vkl_cache_client_callbacks cb = vkl_cache_client_hold(ec->bdev);
        int rc = cb.read_miss ? cb.read_miss(ec->bio, range) : -ENXIO;
        vkl_cache_client_release(ec->bdev);
        if (rc) return rc;
        ec->rc->next += range->length;
        ec->rc->remaining -= range->length;
        return 0;
    }
    uint64_t count = range->length;
    const uint64_t lim = request_limit(ec->bdev);
    if (count > lim) count = lim;
    pellix_request* req = ec->req;
    req->data_format = PELLIX_FMT_ZEROS;
    req->addr = pellix_addr_make(PELLIX_LEB_NONE, 0);
    fill_common(ec, range->first, count);
    return -EAGAIN;
}

namespace {

const vkl_mdtree_range_callbacks k_read_callbacks = {vkl_read_on_data_range, vkl_read_on_empty_range, nullptr};

}  // namespace

namespace {

// The client's read-done hook, once per client bio: when its last range is
// handed to the channel or served by the client.
void read_done_hook(vkl_bio* bio)
{
    if (!(bio->flags & VKL_BIO_CACHED)) return;
    vkl_cache_client_callbacks cb = vkl_cache_client_hold(bio->owner);
    if (cb.read_done) cb.read_done(bio);
    vkl_cache_client_release(bio->owner);
}

// Takes a read that returns to its submitter uncompleted back out of the
// counts (the submitter completes it).
void read_uncount(vkl_bdev* bdev)
{
    kvkl_spin_lock(&bdev->stats_lock);
    bdev->stats.read_requests--;
    bdev->stats.reads_in_flight--;
    kvkl_spin_unlock(&bdev->stats_lock);
}

}  // namespace

int vkl_read_issue(vkl_bio* bio, bool from_request)
{
    vkl_bdev* bdev = bio->owner;
    vkl_read_ctx* rc = read_ctx(bio);
    const bool client = (bio->flags & VKL_BIO_CACHED) && bdev->log.params.cache_format;
    enum_ctx ec{rc, bdev, bio, vkl_bio_request(bio), false, false, client};
    int result = 0;
    {
        int flags = VKL_MDTREE_ENUM_COALESCE;
        if (bio->flags & VKL_BIO_NOWAIT) {
            // A no-wait read may come from a thread that holds the map's
            // lock already (the caching client from inside its callbacks):
            // it walks under that hold instead of taking the lock again.
            if (vkl_mdtree_lock_held(bdev->mdtree, 1))
                flags |= VKL_MDTREE_ENUM_NO_LOCK | VKL_MDTREE_ENUM_EXCLUSIVE;
            else if (vkl_mdtree_lock_held(bdev->mdtree, 0))
                flags |= VKL_MDTREE_ENUM_NO_LOCK;
        }
        result =
            vkl_mdtree_enumerate(bdev->mdtree, lrbtree_range{rc->next, rc->remaining}, &k_read_callbacks, &ec, flags);
    }
    if (result == -EBUSY && (bio->flags & VKL_BIO_NOWAIT)) {
        // The client's read-miss handler was busy and the submitter may not
        // wait: the bio goes back uncompleted, with a status that says so
        // (its caller completes it with that status).
        read_uncount(bdev);
        bio->status = -EBUSY;
        return -EBUSY;
    }
    if (result == 0 || result == -EAGAIN) {
        // Parked: the erase block's waiters own the read now and may resume
        // it at once on another thread; nothing of it is touched here.
        if (ec.parked) return 0;
        if (!ec.built) {
            if (rc->remaining) {
                // Stopped early with nothing to read and nowhere to wait
                // (a client handler that said "again"): not a success.
                read_end(bio, -EIO, from_request);
                return 0;
            }
            read_done_hook(bio);
            read_end(bio, 0, from_request);
            return 0;
        }
        if (!rc->remaining) read_done_hook(bio);
        bio->flags &= ~VKL_BIO_NOWAIT;
        // A read the channel refuses completes through its callback too.
        varkel_make_request(ec.req);
        return 0;
    }
    kvkl_print("%s: unable to complete read (errno = %d)", KVKL_LOG_VERBOSE, vkl_bdev_name(bdev), result);
    read_end(bio, result, from_request);
    return 0;
}

void vkl_read_chain_complete(pellix_request* req, kvkl_list_entry*)
{
    auto* bio = static_cast<vkl_bio*>(req->private_data);
    vkl_bdev* bdev = bio->owner;
    vkl_read_ctx* rc = read_ctx(bio);
    int status = req->status;
    if (status <= PELLIX_EUECC && status >= PELLIX_ESTARTFAIL) status = -EIO;
    if (req->data_format != PELLIX_FMT_ZEROS)
        __atomic_fetch_sub(&bdev->log.ebs[pellix_addr_leb(req->addr)].readers, 1u, __ATOMIC_ACQ_REL);
    if (status || !rc->remaining) {
        read_end(bio, status, true);
        return;
    }
    // The next round starts once the channel has finished with this
    // request: submitting it again from inside its own completion would put
    // it in flight while the channel still reads it. The request stays the
    // bio's (the completion thread neither releases nor wakes it).
    vkl_cpu_wq_item* item = &rc->round;
    kvkl_list_init(&item->link);
    item->callback = read_next_round;
    item->cpu = bio->cpu >= 0 ? bio->cpu : req->wq.submit_cpu;
    item->flags = 0;
    pellix_request_hand_off(req, item, bio, 0);
    item->hw = nullptr;
}

int vkl_bdev_read(vkl_bdev* bdev, vkl_bio* bio)
{
    const uint32_t ss = vkl_bdev_sector_size(bdev);
    if (bio->start_sector == VKL_BIO_SECTOR_FROM_OFFSET) {
        if (bio->offset % ss) {
            vkl_bio_complete(bio, bio->size, -EINVAL);
            return -EINVAL;
        }
        bio->start_sector = bio->offset / ss;
    }
    if (bio->size % ss || !vkl_bdev_range_ok(bdev, bio->start_sector, bio->size / ss)) {
        vkl_bio_complete(bio, bio->size, -EINVAL);
        return -EINVAL;
    }
    vkl_read_ctx* rc = read_ctx(bio);
    rc->start = rc->next = bio->start_sector;
    rc->count = rc->remaining = bio->size / ss;
    rc->parked = 0;
    kvkl_spin_lock(&bdev->stats_lock);
    bdev->stats.read_requests++;
    bdev->stats.reads_in_flight++;
    kvkl_spin_unlock(&bdev->stats_lock);
    vkl_groomer_note_host_bytes(&bdev->log, bio->size);
    // 0, or -16 for a no-wait read that went back to its submitter.
    return vkl_read_issue(bio, false);
}

void vkl_bio_read_resume(vkl_bio* bio, int status)
{
    bio->flags &= ~VKL_BIO_NOWAIT;
    vkl_read_ctx* rc = read_ctx(bio);
    rc->parked = 0;
    if (status) {
        read_end(bio, status, false);
        return;
    }
    pellix_request* req = vkl_bio_request(bio);
    if (!req || !bio->sgl) {
        read_end(bio, -EIO, false);
        return;
    }
    vkl_bio_request_rearm(req);
    vkl_read_issue(bio, false);
}
