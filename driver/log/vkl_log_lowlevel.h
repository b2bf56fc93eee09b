// Services of the channel and the card that the log calls by their
// published names: the synchronous low-level request helpers, request
// failure, and the NV data stamped into every opener.
#pragma once

#include <cstdint>

#include "driver/channel/pellix_request.h"

struct nand_dev;

// Moves the append point to `addr`; *out_addr (optional) gets the request's
// address after completion: the append point it replaced.
int32_t varkel_sync_set_append_point(nand_dev* dev, uint64_t addr, uint64_t* out_addr);
// Synchronous raw read of `length` bytes at a NAND address.
int32_t varkel_sync_read(nand_dev* dev, uint64_t addr, void* buffer, uint32_t length, uint64_t extra_flags);
// Appends one small record (packet header and payload) and waits; *out_addr
// (optional) gets where it was written; `callback` runs at completion.
// The context's first field is the channel.
int32_t varkel_sync_append(void* context, const void* record, uint32_t length, uint32_t flags, uint64_t* out_addr,
                           pellix_callback_fn callback);
// Fails a request: status -EIO, completed by the channel worker.
void pellix_fail_request(nand_dev* dev, pellix_request* req);

// NV data: refresh the live block, then copy it into an opener's payload.
int pellix_nvdata_update(void* pipeline, int format_flag);
int pellix_nvdata_stamp_header(void* pipeline, void* opener, int refresh);
