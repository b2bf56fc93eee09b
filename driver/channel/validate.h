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

// The validator of each request type (types 4 and 5 accept everything),
// through which submission dispatches (validate_table.cpp).
extern const pellix_validate_fn pellix_validators[10];
// The rules themselves, by type (validate.cpp). The table is kept apart from
// them so that a test build can install validators of its own and still use
// the real rules and estimates.
extern const pellix_validate_fn pellix_validate_rules[10];

// Resource estimates shared with the issue path.
// A page read of `bank`: bank command and parameter words, equalization rows.
void pellix_read_bank_resources(nand_dev* dev, pellix_request* req, uint32_t bank);
// An append of S on-flash bytes (S = 0 for the append-point requests): 0, or
// -22 when the channel has no page size to estimate with.
int pellix_append_resources(nand_dev* dev, pellix_request* req, uint64_t S);
// Bytes of one closing-index buffer of the append path.
uint32_t pellix_index_buffer_bytes(const nand_dev* dev);
// The largest on-flash size of an append that one erase block surely holds
// with its index entries, so that the append crosses at most one block end
// (all that its resource estimate and the packetizer's split provide for).
uint64_t pellix_append_block_space(const nand_dev* dev, const pellix_request* req, uint64_t S);
// The longest payload (whole packets) that one append with the request's
// format, flags and packet layout may carry on this channel; 0 when the
// channel has no geometry yet. A longer write goes as several appends.
uint64_t pellix_append_max_length(const nand_dev* dev, const pellix_request* req);
