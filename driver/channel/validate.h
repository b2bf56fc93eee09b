// Request validation: the per-type rules every request passes before it is
// queued. Each validator checks the request against the channel's geometry
// and LEB map, computes the hardware resources it will need (adding to
// `resources`), sets `read_class`, `bank`, `done_addr` and `nand_size`, and
// maps the scatter/gather list for DMA when the caller has not.
#pragma once

#include <cstdint>

struct nand_dev;
struct pellix_request;

typedef int (*pellix_validate_fn)(nand_dev* dev, pellix_request* req);

// The validator of each request type (types 4 and 5 accept everything).
extern const pellix_validate_fn pellix_validators[10];
