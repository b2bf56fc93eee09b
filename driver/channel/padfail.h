// Pad failures, magic mismatches and suspect pads: what a bank failure
// record, a depacketizer failure record and a damaged pad mean for the
// request and for the erase block.
//
// Pad masks are 480 bits (15 words): bit (bank x planes + plane) x
// total_pads + pad.
#pragma once

#include <cstdint>

#include "driver/channel/nand_dev.h"

// A bank failure record as the completion ring reports it.
struct pellix_bank_failure {
    uint32_t mask[15];  // pads whose status byte says failed
    uint64_t detail;  // record header (bits 0-31) and bank (bits 32-39)
    uint32_t word;  // the record's tag word
    const uint8_t* rows;  // status bytes: one row per plane of total_pads rounded up to 4
};

// A bank failure reported against a request.
void pellix_request_pad_failure(nand_dev* dev, const pellix_bank_failure* fail, pellix_request* req);
// A bank failure of a flush command: 1 when an open flush record of the bank
// and tag took it, 0 when none did.
int pellix_flush_pad_failure(nand_dev* dev, uint32_t bank, uint32_t tag, const pellix_bank_failure* fail);
// A depacketizer failure record: true when handled, false when no read holds the tag.
bool pellix_magic_mismatch(nand_dev* dev, uint32_t header, const uint32_t payload[4]);

// Drops from the mask the pads of every group the controller reports failed
// (each in every bank and plane): true when nothing is left.
bool pellix_mask_drop_absent_pads(nand_dev* dev, uint32_t mask[15]);
// Drops the pads the LEB map has retired in the LEB: true when nothing is left.
bool pellix_mask_drop_retired_pads(nand_dev* dev, uint32_t leb, uint32_t mask[15]);
// The suspect pads the record names (the geometry of 24 data pads and one
// parity pad only): true when any.
bool pellix_extract_pad_mask(const nand_dev* dev, const pellix_bank_failure* fail, uint32_t out[15]);

// Marks a pad (mask bit index) of the erase block suspect after an error.
void pellix_record_suspect_pad(nand_dev* dev, uint32_t leb, uint32_t pad_index);
// Asks the worker for a scan of the erase block.
void pellix_eb_request_scan(nand_dev* dev, uint32_t leb);
// Raises the error count of one chip (bank, pad), saturating at 255.
void pellix_chip_error(nand_dev* dev, uint32_t bank, uint32_t pad);
