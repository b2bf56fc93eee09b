// Synchronous append-point request (kept in a unit of its own: test
// programs that link only the log may stand it in).
#include "driver/channel/sync_append_point.h"

#include <atomic>

#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/pellix_request.h"
#include "driver/channel/readpath.h"

int32_t varkel_sync_set_append_point(nand_dev* dev, uint64_t addr, uint64_t* out_addr)
{
    varkel_ioctx* ctx = pellix_request_get(dev, PELLIX_GET_WAIT);
    if (!ctx) return -ENOMEM;
    pellix_request* req = ctx->request;
    req->type = PELLIX_REQ_SET_APPEND_POINT;
    req->addr = addr;
    req->length = 0;
    req->flags |= PELLIX_RF_FLUSH | PELLIX_RF_SYNC;
    req->sync_class = 2;
    std::atomic_ref<uint32_t>(ctx->flags).store(0);
    varkel_make_request(req);
    varkel_ioctx_wait(ctx);
    int32_t status = req->status;
    if (out_addr) *out_addr = req->addr;
    pellix_request_put(req);
    return status;
}
