// Read retry: a read that ends with an uncorrectable chunk is tried again
// before it completes, first by rebuilding one data pad after the other from
// the bank's parity pad, then (on parts that can) by sweeping the NAND's read
// settings. One read per LEB and bank retries at a time; others failing on
// the same LEB and bank wait on rr_q for its slot. A pad that made a read
// succeed is remembered for the bank and for the erase block.
#pragma once

#include <cstdint>

#include "driver/channel/nand_dev.h"

enum pellix_rr_state : uint32_t {
    PELLIX_RR_UNUSED = 0,
    PELLIX_RR_FIRST = 1,
    PELLIX_RR_FINISHED = 2,
    PELLIX_RR_FAILING = 3,
    PELLIX_RR_RETRY_PADS = 4,
    PELLIX_RR_ROTATION = 5,
    PELLIX_RR_SWEEP = 6,
};

enum : uint32_t {
    PELLIX_RR_PAD_NONE = 0xffffffffu,
    PELLIX_RR_PAD_IMPOSSIBLE = 0xfffffffeu,
    PELLIX_RR_SLOTS_PER_LEB = 8,
};

struct pellix_rr_slot {
    uint32_t state;
    uint32_t tries;  // retries issued for the current owner
    pellix_request* owner;  // null when free
    uint64_t key;  // the owner's rr_key, all ones when unused
    uint32_t parity_step;  // pads tried in the rotation
    uint32_t pad;  // current substituted pad
    uint32_t sweep_step;  // equalization steps taken
    uint8_t* sweep_settings;  // per-pad settings being tried (equalizing parts)
};

// The slot table (state 0, key all ones); 0 or -12. Nothing for a channel
// without erase blocks.
int pellix_rr_slots_alloc(nand_dev* dev);
void pellix_rr_slots_free(nand_dev* dev);

// Called first by completion for every request: true when it completes now,
// false when read retry keeps it (tried again, or waiting for its slot).
bool pellix_read_retry_check(nand_dev* dev, pellix_request* req);
// Prepares a read for another try and queues it at the head of its queue;
// false when it no longer validates.
bool pellix_rr_requeue(nand_dev* dev, pellix_request* req);
// The final report of a read that failed after its retries.
void pellix_read_failed_report(nand_dev* dev, pellix_request* req);

// The retry key of a page position: LEB in bits 0-15, page in bits 16-31.
inline uint32_t pellix_rr_key(const pellix_page_pos& p) { return uint32_t(p.leb) | uint32_t(p.page) << 16; }

// ---- equalization settings (the equalization layer) ------------------------------
// The settings of the next sweep attempt (the slot's sweep_step) for the slot
// owner's bank: false when there is none.
bool pellix_eq_prepare_read(nand_dev* dev, pellix_rr_slot* slot);
// A read that carried sweep settings completed well: keep them for the EB.
void pellix_eq_adopt_read(nand_dev* dev, pellix_request* req, pellix_rr_slot* slot);
