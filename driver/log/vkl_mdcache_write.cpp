// The checkpoint's write of the block cache: every cached block as one
// metadata packet. Apart from the cache so that programs using the cache
// alone do not pull in the channel's submission path.
#include <cerrno>

#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/pellix_request.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/platform/services/kvkl_mem.h"

// ---- checkpoint write ---------------------------------------------------------------

namespace {

void md_packet_done(pellix_request* req, kvkl_list_entry*)
{
    vkl_log* log = static_cast<vkl_log*>(req->private_data);
    if (!log || req->status) return;
    uint32_t eb = pellix_addr_leb(req->addr);
    vkl_mdcache* c = &log->mdcache;
    uint32_t last = __atomic_exchange_n(&c->ckpt_last_eb, eb, __ATOMIC_ACQ_REL);
    // Counted here, when the packet is on flash: the checkpoint does not wait
    // for its packets' completions.
    if (last != eb) log->scan_done_ebs.fetch_add(1, std::memory_order_acq_rel);
}

int write_block(vkl_log* log, mblk* b)
{
    varkel_ioctx* ctx = pellix_request_get(log->dev, PELLIX_GET_WAIT);
    if (!ctx) return -ENOMEM;
    pellix_request* req = ctx->request;
    kvkl_sgl_reset(ctx->sgl);
    int rc = kvkl_sgl_map_buffer(ctx->sgl, b->page, VKL_MD_PAGE_BYTES);
    if (rc) {
        pellix_request_put(req);
        return rc;
    }
    const vkl_log_geometry& g = log->geometry;
    req->sgl = ctx->sgl;
    req->type = PELLIX_REQ_APPEND;
    req->data_format = PELLIX_FMT_PACKETS;
    req->length = VKL_MD_PAGE_BYTES;
    req->packet_addr = b->addr;
    req->log_layout = {g.md_opener_bytes, g.md_closer_bytes, g.md_sector_bytes, g.md_packet_bytes};
    req->flags = PELLIX_RF_PAD_START | PELLIX_RF_PAD_END;  // 0x2040
    req->opcode = 0x8A;
    req->callback = md_packet_done;
    req->private_data = log;
    return varkel_make_request(req);
}

}  // namespace

int vkl_mdcache_write_all(vkl_log* log, bool (*leave_out)(const mblk* b, void* ctx), void* ctx)
{
    vkl_mdcache* c = &log->mdcache;
    int rc = 0;
    kvkl_spin_lock(&c->block_lock);
    mblk* b = c->list_head;
    if (b) vkl_mblk_ref(b);
    kvkl_spin_unlock(&c->block_lock);
    while (b) {
        if (!leave_out || !leave_out(b, ctx)) rc = write_block(log, b);
        kvkl_spin_lock(&c->block_lock);
        mblk* next = rc ? nullptr : b->list_next;
        if (next) vkl_mblk_ref(next);
        kvkl_spin_unlock(&c->block_lock);
        vkl_mblk_unref(b);
        if (rc) break;
        b = next;
    }
    return rc == 1 ? 0 : rc;
}
