// The bitmap images' writer: the preallocated requests, the image write
// and its completion, and the kick that starts writes. Kept apart from the
// bookkeeping (which the log itself calls) because it submits to the
// channel; vkl_vbm_persist_start installs the kick in the log.
#include "driver/log/vkl_vbm_persist.h"
#include "driver/log/vkl_vbm_persist_util.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/retire.h"
#include "driver/log/vkl_digest.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_range_tree.h"
#include "driver/log/vkl_vbm.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

using namespace vkl_vbm_persist_util;

using ull = unsigned long long;

uint16_t eb_index(const vkl_log* log, const vkl_log_eb* e) { return static_cast<uint16_t>(e - log->ebs); }

// Inserts `e` just after the last list element (searching back from the
// tail) whose persisted key is not greater than its own.
void list_place(vkl_log* log, vkl_log_eb* e)
{
    if (!kvkl_list_empty(&e->persist_link)) kvkl_list_remove_init(&e->persist_link);
    kvkl_list_entry* l = log->persist_list.blink;
    while (l != &log->persist_list && key_before(e->persist_key, eb_of(l)->persist_key)) l = l->blink;
    kvkl_list_insert_head(l, &e->persist_link);
}

// The channel is done with a preallocated image request: it is free again.
void request_back(vkl_cpu_wq_item*, void* context, int32_t)
{
    auto* io = static_cast<vkl_vbm_persist_io*>(context);
    kvkl_spin_lock(&io->log->lock);
    io->in_use = 0;
    kvkl_spin_unlock(&io->log->lock);
}

// One of the writer's own image records (and so its request), not a
// caller's: a caller that waits for its request owns it, and the record
// beside it, from the moment it is woken. Told by address, as any
// synchronous caller's request also carries "caller releases".
bool writer_owns(const vkl_log* log, const vkl_vbm_persist_io* io)
{
    const auto at = reinterpret_cast<uintptr_t>(io);
    const auto first = reinterpret_cast<uintptr_t>(log->persist.io);
    return first && at >= first && at < first + sizeof(vkl_vbm_persist_io) * log->persist.request_count;
}

// Whether every append into `e` has completed. The bitmap goes out as the
// channel reads it, and an append's completion sets its packets' bits: an
// image taken before would hold them as invalid, and the rescan would drop
// what the append wrote.
bool appends_done(vkl_log* log, const vkl_log_eb* e)
{
    return vkl_log_eb_appends_done(log, static_cast<uint16_t>(e - log->ebs));
}

}  // namespace

void vkl_vbm_persist_free_requests(vkl_log* log)
{
    vkl_vbm_persist_io* io = log->persist.io;
    if (!io) return;
    log->persist.kick = nullptr;
    for (uint32_t i = 0; i < log->persist.request_count; i++)
        if (io[i].req) pellix_request_put(io[i].req);
    kvkl_free(io);
    log->persist.io = nullptr;
}

int vkl_vbm_persist_start(vkl_log* log)
{
    if (!trim_on(log)) return 0;
    const uint32_t n = log->persist.request_count ? log->persist.request_count : VKL_VBM_PERSIST_REQUESTS;
    log->persist.request_count = n;
    auto* io = static_cast<vkl_vbm_persist_io*>(kvkl_zalloc(sizeof(vkl_vbm_persist_io) * n, KVKL_TAG_VALUE));
    if (!io) return -ENOMEM;
    log->persist.io = io;
    for (uint32_t i = 0; i < n; i++) {
        varkel_ioctx* ctx = pellix_request_get(log->dev, PELLIX_GET_WAIT);
        if (!ctx || !ctx->request) {
            vkl_vbm_persist_free_requests(log);
            return -ENOMEM;
        }
        io[i].req = ctx->request;
        io[i].log = log;
        io[i].eb = VKL_VBM_NO_EB;
    }
    kvkl_spin_lock(&log->lock);
    for (uint16_t e = log->head_eb; e != VKL_VBM_NO_EB && e < eb_count(log); e = log->ebs[e].next) {
        vkl_log_eb* rec = &log->ebs[e];
        if (!kvkl_list_empty(&rec->persist_link)) kvkl_list_remove_init(&rec->persist_link);
        kvkl_list_insert_tail(&log->persist_list, &rec->persist_link);
    }
    vkl_vbm_persist_horizon(log, log->chain_len);
    log->persist.kick = vkl_vbm_persist_kick;
    kvkl_spin_unlock(&log->lock);
    return 0;
}

int vkl_vbm_persist_prepare(vkl_log* log, pellix_request* req, uint16_t eb, const uint8_t* header)
{
    const uint32_t N = log->md.image_sectors;
    const uint32_t S = log->geometry.sector_bytes ? log->geometry.sector_bytes : 512;
    const uint64_t first = vkl_vbm_image_sector(log, eb);
    // The image's range is its writer's record's (the request's private data).
    vkl_range_node_init(&static_cast<vkl_vbm_persist_io*>(req->private_data)->node, first, N - 1);
    req->type = PELLIX_REQ_APPEND;
    req->data_format = PELLIX_FMT_PACKETS;
    req->addr = first;
    // The packets carry the image's own sectors, as a block write's carry its LBAs.
    req->packet_addr = first;
    req->length = S * (N - 1);
    req->log_layout.eb_header_bytes = log->geometry.opener_bytes;
    req->log_layout.eb_footer_bytes = log->geometry.closer_bytes;
    req->log_layout.packet_data_bytes = log->geometry.sector_bytes;
    req->log_layout.packet_bytes = log->geometry.packet_bytes;
    pellix_request_flags_set(req, VKL_VBM_REQ_FLAGS | (log->params.atomic_writes ? VKL_VBM_REQ_ATOMIC_FLAGS : 0));
    req->opcode = VKL_VBM_IMAGE_OPCODE;
    req->callback = vkl_vbm_persist_write_done;
    // A request of the channel's pools (the kick's) maps into its context's
    // own list; a caller may have given the request a list of its own.
    if (!req->sgl && req->ioctx) req->sgl = req->ioctx->sgl;
    req->sgl_offset = 0;
    kvkl_sgl* sgl = req->sgl;
    if (!sgl) return -EINVAL;
    kvkl_sgl_reset(sgl);
    int rc = kvkl_sgl_map_buffer(sgl, header, VKL_VBM_HEADER_BYTES);
    if (rc) {
        kvkl_print("%s: unable to map bitmap header for DMA, error %d\n", KVKL_LOG_ERROR, card(log), rc);
        return rc;
    }
    if (S > VKL_VBM_HEADER_BYTES) {
        rc = kvkl_sgl_map_buffer(sgl, log->zero_page, S - VKL_VBM_HEADER_BYTES);
        if (rc) {
            kvkl_print("%s: unable to map bitmap header padding for DMA, error %d\n", KVKL_LOG_ERROR, card(log), rc);
            return rc;
        }
    }
    // The bitmap pages go straight from the live bitmap.
    const uint64_t first_word = vkl_vbm_bit(log, eb, 0) >> 5;
    for (uint32_t i = 0; i < log->md.vbm_pages_per_eb; i++) {
        const uint32_t* page =
            log->vbm ? vkl_radix_leaf(log->vbm, first_word + i * uint64_t{VKL_RADIX_LEAF_WORDS}, nullptr) : nullptr;
        if (!page) return -EINVAL;
        rc = kvkl_sgl_map_buffer(sgl, page, VKL_MD_PAGE_BYTES);
        if (rc) return rc;
    }
    pellix_request_sg_cursor_init(req);
    return 0;
}

int vkl_vbm_persist_write_eb(vkl_log* log, pellix_request* req, uint16_t eb)
{
    if (!trim_on(log) || eb >= eb_count(log)) return -EINVAL;
    auto* io = static_cast<vkl_vbm_persist_io*>(req->private_data);
    if (!io) return -EINVAL;
    io->log = log;
    io->eb = eb;
    kvkl_spin_lock(&log->lock);
    vkl_vbm_persist_header(log, eb, io->header);
    kvkl_spin_unlock(&log->lock);
    int rc = vkl_vbm_persist_prepare(log, req, eb, io->header);
    if (rc) {
        kvkl_spin_lock(&log->lock);
        vkl_log_eb* e = &log->ebs[eb];
        if (e->persist_pending_key == le::get64(io->header + 8)) e->persist_pending_key = e->persist_key;
        e->persist_inflight--;
        kvkl_spin_unlock(&log->lock);
    }
    return rc;
}

void vkl_vbm_persist_kick(vkl_log* log)
{
    if (!trim_on(log) || !log->persist.io) return;
    vkl_vbm_persist_io* chosen[VKL_VBM_PERSIST_REQUESTS];
    uint32_t n = 0;
    kvkl_spin_lock(&log->lock);
    for (kvkl_list_entry* l = log->persist_list.flink;
         l != &log->persist_list && n < log->persist.per_kick && n < VKL_VBM_PERSIST_REQUESTS; l = l->flink) {
        vkl_log_eb* e = eb_of(l);
        // The list is in persisted-key order: nothing past the horizon is due.
        if (!key_before(e->persist_key, log->persist_horizon)) break;
        if (!key_before(e->persist_pending_key, log->persist_horizon)) continue;
        if (!appends_done(log, e)) continue;  // a later kick takes it
        vkl_vbm_persist_io* io = nullptr;
        for (uint32_t i = 0; i < log->persist.request_count; i++)
            if (!log->persist.io[i].in_use) {
                io = &log->persist.io[i];
                break;
            }
        if (!io) break;
        io->in_use = 1;
        io->eb = eb_index(log, e);
        pellix_request_reset(io->req);
        // The reset leaves the group count where the last completion took it:
        // a group of one, as a request fresh from the pools.
        std::atomic_ref<uint32_t>(io->req->outstanding).store(1, std::memory_order_relaxed);
        io->req->private_data = io;
        vkl_vbm_persist_header(log, io->eb, io->header);
        chosen[n++] = io;
    }
    kvkl_spin_unlock(&log->lock);
    for (uint32_t i = 0; i < n; i++) {
        vkl_vbm_persist_io* io = chosen[i];
        pellix_request* req = io->req;
        int rc = vkl_vbm_persist_prepare(log, req, io->eb, io->header);
        if (rc == 0) {
            pellix_request_flags_set(req, VKL_VBM_SUBMIT_FLAGS);
            vkl_range_tree_add_request(log, req, &io->node);
            continue;
        }
        kvkl_spin_lock(&log->lock);
        vkl_log_eb* e = &log->ebs[io->eb];
        if (e->persist_pending_key == le::get64(io->header + 8)) e->persist_pending_key = e->persist_key;
        e->persist_inflight--;
        io->in_use = 0;
        kvkl_spin_unlock(&log->lock);
    }
}

void vkl_vbm_persist_write_done(pellix_request* req, kvkl_list_entry*)
{
    auto* io = static_cast<vkl_vbm_persist_io*>(req->private_data);
    vkl_log* log = io->log;
    const uint16_t eb = io->eb;
    const uint32_t sectors = log->md.image_sectors - 1;
    const uint64_t first = vkl_vbm_image_sector(log, eb);
    int rc = req->status;
    if (rc == 0) {
        uint16_t at_eb = 0;
        uint32_t packet = 0;
        const uint64_t pos = position_of(log, req->addr, &at_eb, &packet);
        vkl_update_origin origin{VKL_ORIGIN_SYSTEM, nullptr};
        rc = pos == VKL_LOG_POS_INVALID ? -EINVAL : vkl_mdtree_add(log->map, {first, sectors}, pos, nullptr, &origin);
        if (rc) {
            kvkl_print("%s: failed to update metadata for VBM data for LEB %u: %d\n", KVKL_LOG_ERROR, card(log), eb,
                       rc);
        } else {
            rc = vkl_vbm_mark_range(log, 1, at_eb, packet, sectors);
            if (rc)
                kvkl_print("%s: Failed to record packets in validity map %u+%u %u,%u %llu-%llu\n", KVKL_LOG_ERROR,
                           card(log), pellix_addr_leb(req->addr), pellix_addr_offset(req->addr), at_eb, packet,
                           static_cast<ull>(first), static_cast<ull>(first + sectors));
        }
    }
    kvkl_spin_lock(&log->lock);
    vkl_log_eb* e = &log->ebs[eb];
    if (rc == 0) {
        e->persist_key = le::get64(io->header + 8);
        e->persist_image_addr = req->addr;
        if (!kvkl_list_empty(&e->persist_link)) list_place(log, e);
    }
    e->persist_inflight--;
    kvkl_spin_unlock(&log->lock);
    if (rc) {
        pellix_request_dump(req, "VBMFAIL: ");
        log_fail_unless_failed(log);
    }
    vkl_range_tree_remove(log, &io->node);
    if (writer_owns(log, io)) {
        // The channel still reads the request after this callback, and a kick
        // may take it the moment it is free: it goes back once the channel has
        // finished with it. The item carries no request of its own, so that
        // nobody releases it: it stays the writer's.
        io->back.callback = request_back;
        io->back.cpu = -1;
        io->back.flags = 0;
        pellix_request_hand_off(req, &io->back, io, 0);
        io->back.hw = nullptr;
    }
}
