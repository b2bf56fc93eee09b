// Synchronous low-level requests: each takes a request (waiting for a free
// one), fills it, submits it, waits for its completion and returns its
// status (-12 when no request could be had: the channel failed). The
// read, page-program and set-append-point helpers live beside their paths
// (readpath.h, sync_append_point.h).
#pragma once

#include <cstdint>

#include "driver/channel/nand_dev.h"

// `flags` bits of the barrier and the small appends: 2 head of its queue,
// 4 durable unless the write buffer survives a power cut, 8 always durable,
// 16 groomer class.
enum : uint32_t {
    VARKEL_SYNC_QUEUE_HEAD = 0x2,
    VARKEL_SYNC_DURABLE_UNLESS_POWERCUT = 0x4,
    VARKEL_SYNC_DURABLE = 0x8,
    VARKEL_SYNC_GROOMER = 0x10,
};

// A barrier; the owner's first field is the channel.
int32_t varkel_sync_barrier(void* owner, uint32_t flags);
// Makes `leb` the append LEB; *out_leb (optional) gets the LEB that became it.
int32_t varkel_sync_advance_append_point(nand_dev* dev, const pellix_log_layout* layout, uint32_t leb,
                                         uint32_t* out_leb);
int32_t varkel_sync_close_append_point(nand_dev* dev, const pellix_log_layout* layout, uint32_t leb);
// Erases the LEB; `pad_status` (optional, 60 bytes) gets the per-pad status
// of the erase, also when it failed.
int32_t varkel_sync_erase(nand_dev* dev, uint32_t leb, uint8_t* pad_status, uint64_t flags);
// Appends `length` raw bytes (a multiple of the channel's word) at the append point.
int32_t varkel_sync_append_raw(nand_dev* dev, const pellix_log_layout* layout, const void* buffer, uint32_t length);
// Fills (does not submit) an append of one small record: a packet header
// followed by its payload, `length` bytes in all. The context's first field
// is the channel. 0, or -22 for a record that does not fit the request, or
// the mapping's error.
int32_t varkel_sync_prepare_append(pellix_request* req, void* context, const void* record, uint32_t length,
                                   uint32_t flags);
// Appends one small record and waits; *out_addr (optional) gets where it was
// written; `callback` runs at completion.
int32_t varkel_sync_append(void* context, const void* record, uint32_t length, uint32_t flags, uint64_t* out_addr,
                           pellix_callback_fn callback);
// As varkel_sync_append, but the record's page is never padded for it: when
// `flags` ask for a durable record, *out_wait is set and *out_flush gets the
// flush sequence that covers its bytes; the record is on flash once
// varkel_flush_pending says that flush is no longer pending (the page
// fills with later appends, or a flushing barrier pads it).
int32_t varkel_sync_append_unflushed(void* context, const void* record, uint32_t length, uint32_t flags, bool* out_wait,
                                     uint32_t* out_flush);
// A flushing barrier that waits for the flush of sequence `seq` (and those
// before it) only: it pads that flush's page while it is still open, never
// a page opened after it. 0, or -5 when a page up to it was lost.
int32_t varkel_sync_flush_wait(void* owner, uint32_t seq);
// Whether the flush of sequence `seq` (or one before it) is still to
// complete; the owner's first field is the channel.
bool varkel_flush_pending(void* owner, uint32_t seq);
// Whether the page of flush sequence `seq` (or the one before it, where a
// small record may begin) was lost, told to a flushing barrier or not.
bool varkel_flush_lost(void* owner, uint32_t seq);
