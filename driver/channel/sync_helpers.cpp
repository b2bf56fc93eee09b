// Synchronous low-level requests (sync_helpers.h).
#include "driver/channel/sync_helpers.h"

#include <atomic>
#include <cstring>

#include "driver/channel/geometry.h"
#include "driver/channel/packet_layout.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/readpath.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

// The conditional bit counts only while powercut_flush is off; VARKEL_SYNC_DURABLE wins outright.
// Flags 0x4 give true only when powercut_flush is 0, flags 0xC give true either way.
bool durable(const nand_dev* dev, uint32_t flags)
{
    return (flags & VARKEL_SYNC_DURABLE) || ((flags & VARKEL_SYNC_DURABLE_UNLESS_POWERCUT) && !dev->powercut_flush);
}

// May wait for a free request; each caller turns a null result into -ENOMEM.
pellix_request* take(nand_dev* dev)
{
    varkel_ioctx* ctx = pellix_request_get(dev, PELLIX_GET_WAIT);
    return ctx ? ctx->request : nullptr;
}

// Submits and waits; the caller reads the results and puts the request.
void submit_wait(pellix_request* req)
{
    req->flags |= PELLIX_RF_SYNC;
    // Zeroed before the request is handed over: it may complete before varkel_make_request
    // returns, and a later store would race with that.
    std::atomic_ref<uint32_t>(req->ioctx->flags).store(0);
    varkel_make_request(req);
    varkel_ioctx_wait(req->ioctx);
}

// The put gives the request back for reuse, so the status is copied first, and callers must take
// addr, erase_status or flush_seq_end out before they call this.
int32_t finish(pellix_request* req)
{
    int32_t status = req->status;
    pellix_request_put(req);
    return status;
}

// Shared by advance and close, which differ in the type and in whether they want the resulting
// LEB. The request is durable, carries no data and names offset 0 of `leb`; a null `layout` leaves
// the request's own layout as it was.
int32_t append_point(nand_dev* dev, int32_t type, const pellix_log_layout* layout, uint32_t leb, uint32_t* out_leb)
{
    pellix_request* req = take(dev);
    if (!req) return -ENOMEM;
    req->type = type;
    req->flags |= PELLIX_RF_FLUSH;
    req->sync_class = 2;
    if (layout) req->log_layout = *layout;
    req->addr = pellix_addr_make(leb, 0);
    req->length = 0;
    submit_wait(req);
    if (out_leb) *out_leb = pellix_addr_leb(req->addr);
    return finish(req);
}

}  // namespace

int32_t varkel_sync_barrier(void* owner, uint32_t flags)
{
    nand_dev* dev = *static_cast<nand_dev**>(owner);
    pellix_request* req = take(dev);
    if (!req) return -ENOMEM;
    req->type = PELLIX_REQ_BARRIER;
    if (durable(dev, flags)) {
        req->flags |= PELLIX_RF_FLUSH;
        req->sync_class = 2;
    }
    submit_wait(req);
    return finish(req);
}

int32_t varkel_sync_advance_append_point(nand_dev* dev, const pellix_log_layout* layout, uint32_t leb,
                                         uint32_t* out_leb)
{
    return append_point(dev, PELLIX_REQ_ADVANCE_APPEND_POINT, layout, leb, out_leb);
}

int32_t varkel_sync_close_append_point(nand_dev* dev, const pellix_log_layout* layout, uint32_t leb)
{
    return append_point(dev, PELLIX_REQ_CLOSE_APPEND_POINT, layout, leb, nullptr);
}

int32_t varkel_sync_erase(nand_dev* dev, uint32_t leb, uint8_t* pad_status, uint64_t flags)
{
    // Cleared first so that a caller that gets -ENOMEM finds zeros, not stale bytes.
    if (pad_status) std::memset(pad_status, 0, PELLIX_PAD_MASK_BYTES);
    pellix_request* req = take(dev);
    if (!req) return -ENOMEM;
    req->type = PELLIX_REQ_ERASE;
    // `flags` are raw request flag bits, not the VARKEL_SYNC_* bits that the small appends
    // translate.
    req->flags |= flags | PELLIX_RF_GROOMER | PELLIX_RF_QUEUE_HEAD;
    req->addr = pellix_addr_make(leb, 0);
    req->length = 0;
    submit_wait(req);
    if (pad_status) std::memcpy(pad_status, req->erase_status, PELLIX_PAD_MASK_BYTES);
    return finish(req);
}

int32_t varkel_sync_append_raw(nand_dev* dev, const pellix_log_layout* layout, const void* buffer, uint32_t length)
{
    // A channel with no word size set counts as 8 bytes: a length of 12 is then refused, 16
    // passes.
    uint32_t word = dev->word_bytes ? dev->word_bytes : 8;
    if (length % word) {
        kvkl_print("%s: invalid length %d on message\n", KVKL_LOG_ERROR, pellix_dev_name(dev), int(length));
        return -EINVAL;
    }
    pellix_request* req = take(dev);
    if (!req) return -ENOMEM;
    req->type = PELLIX_REQ_APPEND;
    req->data_format = PELLIX_FMT_RAW;
    req->flags |= PELLIX_RF_FLUSH;
    req->sync_class = 0;
    if (layout) req->log_layout = *layout;
    req->addr = pellix_append_point(dev);
    req->length = length;
    // Every mapping error becomes -EFAULT; the request was not submitted, so it is put back
    // without a wait.
    if (varkel_ll_map_user_pages(req->ioctx, &req->sgl, const_cast<void*>(buffer), length)) {
        pellix_request_put(req);
        return -EFAULT;
    }
    submit_wait(req);
    return finish(req);
}

// The record is copied into the request and mapped from there, so the caller's buffer need not
// outlive this call. On failure the request stays with the caller, who must put it, as both append
// helpers below do.
int32_t varkel_sync_prepare_append(pellix_request* req, void* context, const void* record, uint32_t length,
                                   uint32_t flags)
{
    nand_dev* dev = *static_cast<nand_dev**>(context);
    // The lower bound leaves a header to take the opcode and packet address from; the upper one
    // keeps the copy inside inline_data.
    if (length < 8 || length > sizeof req->inline_data) return -EINVAL;
    std::memcpy(req->inline_data, record, length);
    req->type = PELLIX_REQ_APPEND;
    req->data_format = PELLIX_FMT_RAW;
    req->length = length;
    req->opcode = req->inline_data[0];
    req->packet_addr = pellix_packet_header_address(req->inline_data);
    // The worker moves the append point while appends are in flight.
    req->addr = pellix_append_point(dev);
    // The log's layout as the channel holds it (published by the log).
    req->log_layout = {dev->eb_header_bytes, dev->eb_footer_bytes, dev->packet_data_bytes, dev->packet_bytes};
    req->flags |= PELLIX_RF_PAD_START | PELLIX_RF_PAD_END | PELLIX_RF_INDEXED_PACKET;
    if (flags & VARKEL_SYNC_QUEUE_HEAD) req->flags |= PELLIX_RF_QUEUE_HEAD;
    if (flags & VARKEL_SYNC_GROOMER) req->flags |= PELLIX_RF_GROOMER;
    if (durable(dev, flags)) {
        req->flags |= PELLIX_RF_FLUSH;
        req->sync_class = 2;
    }
    return varkel_ll_map_user_pages(req->ioctx, &req->sgl, req->inline_data, length);
}

int32_t varkel_sync_append(void* context, const void* record, uint32_t length, uint32_t flags, uint64_t* out_addr,
                           pellix_callback_fn callback)
{
    nand_dev* dev = *static_cast<nand_dev**>(context);
    pellix_request* req = take(dev);
    if (!req) return -ENOMEM;
    int32_t rc = varkel_sync_prepare_append(req, context, record, length, flags);
    if (rc) {
        pellix_request_put(req);
        return rc;
    }
    req->callback = callback;
    submit_wait(req);
    if (out_addr) *out_addr = req->addr;
    return finish(req);
}

int32_t varkel_sync_append_unflushed(void* context, const void* record, uint32_t length, uint32_t flags, bool* out_wait,
                                     uint32_t* out_flush)
{
    nand_dev* dev = *static_cast<nand_dev**>(context);
    // Taken from the caller's flags before the durable bits are stripped. With flags 0xA the
    // append is prepared with 0x2, so it asks for no flush, while *out_wait still becomes true.
    const bool wanted = durable(dev, flags);
    *out_wait = false;
    pellix_request* req = take(dev);
    if (!req) return -ENOMEM;
    int32_t rc = varkel_sync_prepare_append(
        req, context, record, length, flags & ~uint32_t(VARKEL_SYNC_DURABLE | VARKEL_SYNC_DURABLE_UNLESS_POWERCUT));
    if (rc) {
        pellix_request_put(req);
        return rc;
    }
    // An earlier return leaves *out_wait false and *out_flush untouched; from here on both are
    // written even when the request's status is an error.
    submit_wait(req);
    *out_wait = wanted;
    *out_flush = req->flush_seq_end;
    return finish(req);
}

int32_t varkel_sync_flush_wait(void* owner, uint32_t seq)
{
    nand_dev* dev = *static_cast<nand_dev**>(owner);
    pellix_request* req = take(dev);
    if (!req) return -ENOMEM;
    req->type = PELLIX_REQ_BARRIER;
    req->flags |= PELLIX_RF_FLUSH | PELLIX_RF_FLUSH_NAMED | PELLIX_RF_QUEUE_HEAD;
    req->sync_class = 2;
    // An input here, marked by PELLIX_RF_FLUSH_NAMED; varkel_sync_append_unflushed reads the same
    // field back as a result.
    req->flush_seq_end = seq;
    submit_wait(req);
    return finish(req);
}

bool varkel_flush_pending(void* owner, uint32_t seq)
{
    nand_dev* dev = *static_cast<nand_dev**>(owner);
    // A channel without flush operations, or without this one, reports nothing pending.
    return dev->flush_ops && dev->flush_ops->pending && dev->flush_ops->pending(dev, seq);
}

bool varkel_flush_lost(void* owner, uint32_t seq)
{
    nand_dev* dev = *static_cast<nand_dev**>(owner);
    // The record's bytes lie in the page of `seq`, or begin in the one
    // before it.
    bool lost = false;
    kvkl_spin_lock(&dev->flush_lock);
    // For seq 7 a lost 7 or 6 counts. Zero entries are skipped, or seq 1 would match them through
    // seq - 1.
    for (uint32_t at : dev->flush_lost_recent) lost |= at != 0 && (at == seq || at == seq - 1);
    kvkl_spin_unlock(&dev->flush_lock);
    return lost;
}
