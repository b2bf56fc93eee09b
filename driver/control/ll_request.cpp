// The low-level NAND request: one raw hardware request on a card's channel,
// validated, run synchronously in the caller's thread, with its data, result
// block and failure mask copied back.
//
// Every type is checked against the geometry (LEB below the channel's count,
// offset and offset + length inside the LEB's data, the length bounded), and
// every type that writes or moves the append point takes a shared user of the
// channel: refused while the block device or a format holds it.
#include <atomic>
#include <cerrno>
#include <cstring>

#include "driver/blockdev/varkel_control.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/pellix_request.h"
#include "driver/channel/readpath.h"
#include "driver/control/control_ioctl.h"
#include "driver/control/ctl_common.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_sync.h"
#include "driver/platform/services/kvkl_thread.h"
#include "talvex/ioctl_ll.h"

// Carries one caller-supplied record from copy-in to copy-out on the calling thread.
// varkel_do_ll_request copies the record, has validate pick the channel and bound the address,
// gets a data buffer, takes a share of the channel if needed, then builds, issues and waits for
// the request. Each resource is recorded in an ll_state as it is acquired, so an early return
// undoes just what was taken so far. The channel's single staging buffer and its lock counts are
// shared between requests: the first is claimed by an atomic flag, the second guarded by
// user_mutex.
static_assert(sizeof(varkel_user_ll_request) <= VARKEL_LL_HEADER_BYTES, "cache objects hold either record");

namespace {

constexpr uint8_t APPEND_PACKETS_OPCODE = 144;

// Handed to ctl_rec.on_free when the staging buffer is first allocated. Requests only claim and
// unclaim that buffer, so it outlives each of them.
void ll_buffer_free(vkl_ctl_chan* ctl)
{
    kvkl_free(ctl->ll_buffer);
    ctl->ll_buffer = nullptr;
}

// Wider than carries_in: an erase or an append point move brings no payload but still needs the
// share. A type missing from this list runs without one, so a new writing type must be added here.
bool writes_media(uint32_t type)
{
    switch (type) {
    case PELLIX_REQ_ERASE:
    case PELLIX_REQ_APPEND:
    case PELLIX_REQ_SET_APPEND_POINT:
    case PELLIX_REQ_PAGE_PROGRAM:
    case PELLIX_REQ_ADVANCE_APPEND_POINT:
    case PELLIX_REQ_CLOSE_APPEND_POINT: return true;
    default: return false;
    }
}

// The mode matters as well as the type: a program without data gets no buffer, and a check-mode
// read uses eight bytes inside the request instead.
bool needs_data(const varkel_ioctl_ll_request& r)
{
    return r.type == PELLIX_REQ_APPEND || (r.type == PELLIX_REQ_PAGE_PROGRAM && r.mode != VARKEL_LL_MODE_NO_DATA) ||
           (r.type == PELLIX_REQ_READ && r.mode != VARKEL_LL_MODE_CHECK) || r.type == PELLIX_REQ_MASKED_READ;
}

bool carries_in(uint32_t type) { return type == PELLIX_REQ_APPEND || type == PELLIX_REQ_PAGE_PROGRAM; }

// A shared user of the channel lock: refused while an exclusive holder (the
// block device or a format) has it.
int share_take(nand_dev* dev)
{
    // Test and increment sit under one hold of the mutex, so two callers cannot act on the same
    // stale state.
    kvkl_fast_mutex_lock(&dev->user_mutex);
    const bool busy = dev->lock_exclusive != 0;
    if (!busy) dev->lock_shared++;
    kvkl_fast_mutex_unlock(&dev->user_mutex);
    return busy ? -EBUSY : 0;
}

void share_release(nand_dev* dev)
{
    kvkl_fast_mutex_lock(&dev->user_mutex);
    if (dev->lock_shared) dev->lock_shared--;
    kvkl_fast_mutex_unlock(&dev->user_mutex);
}

// out works both ways: without a pipeline it brings in the device to use, and only channel 0
// passes; with one, the device comes from the pipeline's channel table. It is written only on
// success.
int validate(const varkel_ioctl_ll_request& r, pellix_pipeline* pipe, nand_dev** out)
{
    const char* name = pipe ? pipe->name : "kcd??";
    const uint32_t channels = pipe ? pipe->channel_count : 1;
    if (r.channel >= channels) {
        kvkl_print("%s Channel number %d too high (max %d)\n", KVKL_LOG_ERROR, name, int(r.channel), int(channels));
        return -EINVAL;
    }
    if (r.type > VARKEL_LL_TYPE_MAX) {
        kvkl_print("%s Invalid request type %d\n", KVKL_LOG_ERROR, name, int(r.type));
        return -EINVAL;
    }
    if (r.mode < VARKEL_LL_MODE_PLAIN || r.mode > VARKEL_LL_MODE_CHECK) {
        kvkl_print("%s Invalid request op %d\n", KVKL_LOG_ERROR, name, int(r.mode));
        return -EINVAL;
    }
    nand_dev* dev = pipe ? pipe->channels[r.channel] : *out;
    if (!dev) return -EINVAL;
    // The address and the data's extent, for every type.
    if (r.leb > 0xFFFF || r.leb >= dev->num_erase_blocks || r.length > PELLIX_LL_BUFFER_BYTES) return -EINVAL;
    // The extent differs per LEB, so it is asked for only after the LEB number is bounded. With
    // 1000 data bytes, offset 990 and length 10 pass, length 11 is refused, and offset 1000 passes
    // only with length 0.
    const uint64_t data_bytes = pellix_leb_payload_bytes(dev, r.leb);
    if (r.offset > data_bytes || uint64_t(r.offset) + r.length > data_bytes) return -EINVAL;
    *out = dev;
    return 0;
}

// Owns what one request holds. dev must be set before shared or data_staged becomes true, because
// the destructor reaches the lock count and the busy flag through it.
struct ll_state {
    varkel_ioctl_ll_request* rec = nullptr;
    bool from_cache = false;
    void* data = nullptr;
    bool data_staged = false;  // the channel's staging buffer
    pellix_rber_stats* results = nullptr;
    bool shared = false;
    pellix_request* req = nullptr;
    nand_dev* dev = nullptr;

    ~ll_state()
    {
        // The request goes first, as its scatter list and statistics pointer refer to memory given
        // up below.
        if (req) pellix_request_put(req);
        if (shared) share_release(dev);
        kvkl_free(results);
        if (data_staged)
            vkl_ctl_chan_of(dev)->ll_buffer_busy.store(0, std::memory_order_release);
        else
            kvkl_free(data);
        if (from_cache)
            kvkl_cache_free(&varkel_user_ll_request_cache, rec);
        else
            kvkl_free(rec);
    }
};

}  // namespace

int varkel_do_ll_request(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* first)
{
    ll_state st;
    // The choice is remembered because the destructor must return the record to the allocator it
    // came from.
    st.from_cache = varkel_user_ll_request_cache.lookaside != nullptr;
    st.rec = static_cast<varkel_ioctl_ll_request*>(st.from_cache ? kvkl_cache_alloc(&varkel_user_ll_request_cache)
                                                                 : kvkl_malloc(VARKEL_LL_HEADER_BYTES, KVKL_TAG_VALUE));
    if (!st.rec) return -ENOMEM;
    varkel_ioctl_ll_request& r = *st.rec;
    // Later checks and uses read this copy, so a caller that changes its memory meanwhile cannot
    // alter what was validated.
    if (kvkl_copy_from_user(&r, user, sizeof r)) return -EFAULT;
    nand_dev* dev = first;
    if (int rc = validate(r, pipe, &dev)) return rc;
    const char* name = pipe ? pipe->name : pellix_dev_name(dev);

    const bool data = needs_data(r);
    if (data && r.length) {
        uint32_t expected = 0;
        vkl_ctl_chan* ctl = vkl_ctl_chan_of(dev);
        // One request at a time wins the staging buffer; a loser does not wait but allocates its
        // own of r.length bytes. The staging buffer has the full PELLIX_LL_BUFFER_BYTES, which is
        // also the limit validate puts on the length.
        if (ctl && ctl->ll_buffer_busy.compare_exchange_strong(expected, 1)) {
            if (!ctl->ll_buffer && (ctl->ll_buffer = kvkl_zalloc(PELLIX_LL_BUFFER_BYTES, KVKL_TAG_KOBJ)))
                dev->ctl_rec.on_free(ll_buffer_free);
            if (ctl->ll_buffer) {
                st.dev = dev;
                st.data = ctl->ll_buffer;
                st.data_staged = true;
            } else {
                // The allocation failed, so the claim is given back for a later request to retry,
                // and this one falls through to a private buffer.
                ctl->ll_buffer_busy.store(0, std::memory_order_release);
            }
        }
        if (!st.data_staged) {
            st.data = kvkl_malloc(r.length, KVKL_TAG_VALUE);
            if (!st.data) return -ENOMEM;
        }
    }
    if (r.flags & VARKEL_LL_RESULTS) {
        st.results = static_cast<pellix_rber_stats*>(kvkl_zalloc(sizeof(pellix_rber_stats), KVKL_TAG_VALUE));
        if (!st.results) return -ENOMEM;
    }
    st.dev = dev;
    if (writes_media(r.type)) {
        if (share_take(dev)) return -EBUSY;
        // Set only after the take succeeded, so a refused request never releases another user's
        // share.
        st.shared = true;
    }
    varkel_ioctx* ctx = pellix_request_get(dev, PELLIX_GET_WAIT);
    if (!ctx) {
        if (!pellix_channel_failed(dev)) kvkl_print("%s Could not get request\n", KVKL_LOG_ERROR, name);
        return -ENOMEM;
    }
    pellix_request* req = st.req = ctx->request;
    req->type = int32_t(r.type);
    if (r.type == PELLIX_REQ_APPEND && r.mode == VARKEL_LL_MODE_PACKETS) req->opcode = APPEND_PACKETS_OPCODE;
    if (r.flags & VARKEL_LL_RESULTS) {
        req->flags |= PELLIX_RF_RBER_STATS;
        req->rber_stats = st.results;
    }
    if (r.flags & VARKEL_LL_NO_RETRY) req->flags |= PELLIX_RF_NO_RETRY;
    if (r.flags & VARKEL_LL_MARK_FLUSH) req->flags |= PELLIX_RF_MARK_FLUSH;
    // An explicit ECC mode is the request's own; the channel writes it ahead
    // of the request's bank commands and its own mode back after them.
    if (r.ecc != VARKEL_LL_ECC_DEFAULT) {
        req->flags |= PELLIX_RF_ECC_OVERRIDE;
        // Clamped before narrowing to eight bits; a plain cast would turn 256 into 0.
        req->ecc_mode = uint8_t(r.ecc < VARKEL_LL_ECC_MODE_MAX ? r.ecc : VARKEL_LL_ECC_MODE_MAX);
    }
    // What the caller wrote is on flash when the request completes.
    if (carries_in(r.type)) {
        req->flags |= PELLIX_RF_FLUSH;
        req->sync_class = 2;
    }
    req->addr = varkel_ll_address(r);
    req->length = r.length;
    req->packet_addr = r.parameter;
    req->data_format = r.mode;
    // The channel's own packet layout is the default; packet and range modes replace its last two
    // values below.
    req->log_layout = {dev->eb_header_bytes, dev->eb_footer_bytes, dev->packet_data_bytes, dev->packet_bytes};

    if (st.data) {
        if (carries_in(r.type) &&
            kvkl_copy_from_user(st.data, static_cast<char*>(user) + VARKEL_LL_HEADER_BYTES, r.length)) {
            kvkl_print("%s: failed to copy in buffer\n", KVKL_LOG_ERROR, "varkel_do_ll_request");
            return -EFAULT;
        }
        if (r.mode == VARKEL_LL_MODE_PACKETS || r.mode == VARKEL_LL_MODE_RANGE) {
            uint32_t packet = r.packet_size, range = r.range;
            // Only packet mode fills in zeros and checks the length. With channel packets of 4096
            // data bytes in 4224, a record of zeros gives packet 4096 and range 128, so length
            // 8192 passes and 6000 is refused. Range mode takes both values as given.
            if (r.mode == VARKEL_LL_MODE_PACKETS) {
                if (!packet) packet = dev->packet_data_bytes;
                if (!range) range = dev->packet_bytes - dev->packet_data_bytes;
                if (!packet || r.length % packet) {
                    kvkl_print("%s Invalid request size: not multiple of packet size\n", KVKL_LOG_ERROR, name);
                    return -EINVAL;
                }
            }
            req->log_layout.packet_data_bytes = packet;
            req->log_layout.packet_bytes = packet + range;
        }
        // What gets mapped is the driver's buffer, not the caller's memory, which is why data is
        // copied separately before and after the request.
        if (int rc = varkel_ll_map_user_pages(ctx, &req->sgl, st.data, r.length)) {
            kvkl_print("%s Unable to map memory for request: %d (bytes: %d)\n", KVKL_LOG_ERROR, name, rc,
                       int(r.length));
            return rc;
        }
    } else if (r.type == PELLIX_REQ_READ && r.mode == VARKEL_LL_MODE_CHECK) {
        // The target lies inside the request itself, and these bytes are not copied out to the
        // caller.
        if (int rc = varkel_ll_map_user_pages(ctx, &req->sgl, req->inline_data, 8)) return rc;
    }
    if (r.threshold != VARKEL_LL_NO_THRESHOLD) {
        // The record has a single threshold, so every entry gets the same value.
        for (uint32_t& w : req->rr_pad) w = r.threshold;
        req->flags |= PELLIX_RF_NO_PAD_CHOICE | PELLIX_RF_RR_PAD_VALID;
    }
    req->flags |= PELLIX_RF_SYNC;
    std::atomic_ref<uint32_t>(ctx->flags).store(0);
    varkel_make_request(req);
    // Status, statistics and data are read only after this wait, and the buffers must stay alive
    // until it returns.
    varkel_ioctx_wait(ctx);

    const int status = req->status;
    // The mask lands at the very start of the caller's record. If results were asked for, the full
    // record is then written over it, with the mask in its fail_mask field.
    if (status && kvkl_copy_to_user(user, req->erase_status, VARKEL_LL_FAIL_MASK_BYTES)) {
        kvkl_print("%s: failed to copy out failure mask\n", KVKL_LOG_ERROR, name);
        return -EFAULT;
    }
    if (r.flags & VARKEL_LL_RESULTS) {
        // A plane count of 0 counts as 1: 24 pads, 2 banks and 0 planes give 48 units. The cap
        // keeps the copies within VARKEL_LL_UNITS entries, and entries past n keep what the caller
        // sent.
        const uint64_t units = uint64_t(dev->total_pads) * dev->banks * (dev->planes ? dev->planes : 1);
        const uint32_t n = uint32_t(units < uint64_t(VARKEL_LL_UNITS) ? units : uint64_t(VARKEL_LL_UNITS));
        r.result0 = st.results->max_bits;
        std::memcpy(r.units, st.results->count, n * sizeof(uint32_t));
        std::memcpy(r.units2, st.results->count2, n * sizeof(uint32_t));
        if (status) std::memcpy(r.fail_mask, req->erase_status, VARKEL_LL_FAIL_MASK_BYTES);
        if (kvkl_copy_to_user(user, &r, sizeof r)) return -EFAULT;
    }
    // Status is not tested here, so a failed read still hands back its buffer.
    if (r.type == PELLIX_REQ_READ && r.mode != VARKEL_LL_MODE_CHECK && st.data &&
        kvkl_copy_to_user(static_cast<char*>(user) + VARKEL_LL_HEADER_BYTES, st.data, r.length)) {
        kvkl_print("%s: failed to copy out data\n", KVKL_LOG_ERROR, name);
        return -EFAULT;
    }
    // The append point is reported from the request's address after completion. The LEB is the
    // upper half: 0x500001000 gives LEB 5.
    if (r.type == PELLIX_REQ_SET_APPEND_POINT) {
        r.offset = pellix_addr_offset(req->addr);
        r.leb = uint32_t(req->addr >> 32);
        if (status) std::memcpy(r.fail_mask, req->erase_status, VARKEL_LL_FAIL_MASK_BYTES);
        if (kvkl_copy_to_user(user, &r, sizeof r)) return -EFAULT;
    }
    // The request's own status comes last, so a failed copy-out above returns -EFAULT in its
    // place.
    return status;
}
