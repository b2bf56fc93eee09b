// Synchronous append-point request: submitted and waited for by the caller
// (the log at attach and teardown).
#pragma once

#include <cstdint>

struct nand_dev;

// Moves the channel's append point to `addr` with a durable "set append
// point" request. *out_addr (optional) receives the request's address after
// completion, which the handler sets to the append point it replaced.
// Returns the request's status, or -12 when no request could be taken.
int32_t varkel_sync_set_append_point(nand_dev* dev, uint64_t addr, uint64_t* out_addr);
