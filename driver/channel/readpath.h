// The read path: read and masked-page-read requests become bank reads of
// whole ECC chunks, depacketizer commands that discard, deliver, zero-fill or
// header-check the stream coming out of the ECC engine, and DMA descriptors
// for the delivered bytes.
//
// The controller streams whole chunks. A read discards the leading bytes of
// its first chunk and leaves the unused tail of its last chunk in the
// channel's leftover count, which the next read (or the drain) discards
// first. The issue handlers run under the channel's issue lock; the leftover
// count is changed only by them.
//
// A read is refused at issue, before any command is written, when its buffer
// cannot take exactly the bytes it delivers or when it would run past the
// LEB's last usable page: either would leave the controller's stream out of
// step with later reads.
#pragma once

#include <cstdint>

#include "driver/channel/nand_dev.h"

enum : uint8_t { PELLIX_DEFAULT_DATA_OPCODE = 0x90, PELLIX_PREPARED_READ_OPCODE = 0xA0 };
enum : uint64_t { PELLIX_PREPARED_READ_LBA = 0xffffffffff7a00ull };
enum : uint32_t { PELLIX_CHECK_READ_BYTES = 8, PELLIX_MASK_UNITS = 1024 };

void pellix_issue_read(nand_dev* dev, pellix_request* req);
// The same checks without writing anything, for validation: 0 or -22. A
// read refused here completes through the validation path.
int pellix_read_check(pellix_request* req);
void pellix_issue_masked_read(nand_dev* dev, pellix_request* req);

// Bank reads for `payload` bytes (whole chunks) from the request's page
// position `first_page` (raw offset). 0, or -22 with nothing emitted when the
// transfer would run past the LEB's last usable page.
int pellix_read_pages(nand_dev* dev, pellix_request* req, uint32_t payload);
// Header-check commands for the packets of `bytes` payload bytes, split where
// the LBA's low 32 bits wrap.
void pellix_depacketize_range(nand_dev* dev, pellix_request* req, uint64_t lba, uint32_t bytes, uint8_t opcode);
// Bytes a request hands to the read DMA in all (the group total for a read
// group's head, 0 for its other members, the last 8 of a check-read, the
// wanted units of a masked read).
uint32_t pellix_request_xfer_bytes(nand_dev* dev, const pellix_request* req);
// Descriptors for the request's buffer from `skip` to its transfer end, then
// the size check.
void pellix_request_dma(pellix_request* req, uint32_t direction, uint32_t skip);
// Write descriptors for a request's whole buffer (the page program's data);
// installed as the channel's dma_write_descriptors.
void pellix_dma_write_descriptors(nand_dev* dev, pellix_request* req);
// Discards the leftover of the last read (drain, channel stop; behind
// pellix_depkt_leftover_discard).
void pellix_depkt_discard_tail(nand_dev* dev);

// Synchronous raw read: the request's status, or -22, -12, -14.
int32_t varkel_sync_read(nand_dev* dev, uint64_t addr, void* buffer, uint32_t length, uint64_t flags);
// The same read in two halves, so that a caller can keep several in flight:
// the start submits it (0, *out its context) or fails as the synchronous read
// does (*out null); the finish waits for it, gives its request back and
// returns its status.
int32_t varkel_read_start(nand_dev* dev, uint64_t addr, void* buffer, uint32_t length, uint64_t flags,
                          varkel_ioctx** out);
int32_t varkel_read_finish(varkel_ioctx* ctx);
// A packets read of `packets` packets, built but not submitted: 0, -12, -14.
int32_t varkel_prepare_read_packets(nand_dev* dev, uint64_t addr, const pellix_log_layout* layout, void* buffer,
                                    uint32_t packets, pellix_request** out);

// Synchronous page program of `length` bytes at a page start (flushed before
// it completes): the request's status, or -12, -14.
int32_t varkel_sync_page_program(nand_dev* dev, uint64_t addr, const void* buffer, uint32_t length);

// Synchronous waiting on an I/O context (the channel's completion lock and
// condition): wait until done, and mark done waking every waiter (behind
// varkel_ioctx_complete).
void varkel_ioctx_wait(varkel_ioctx* ctx);
void varkel_ioctx_signal(varkel_ioctx* ctx);
