// Write-buffer flush records, the sync deadline and the watchdog.
//
// The controller collects the bytes of the bank page at the append point in
// its write buffer and programs the page when it is told to flush it. The
// channel keeps one flush record per page that has received data (a ring of
// 128 in nand_dev): the first bytes into a page reserve a record, which opens
// the page with the bank program sequence; a page that fills is marked
// needed and its flush (0x37 to the flush-pages register, tagged like a bank
// command) is requested once the commands that filled it are in the command
// ring; a page left partly filled is padded and flushed by a deadline whose
// urgency comes from the requests written into it. Flush-flagged requests
// retire only after the flush that covers them has completed, and reads of
// bytes still in the write buffer wait on flush_q until it is requested.
//
// Every record holds the write-path resources of its page (one "flush
// pages", two bank commands, two packetizer commands and 5 or 10 bank
// parameters) from reservation to put. They come out of the charge of the
// request that opened the page, so the issue step's return of the unused
// estimate and the put together give back exactly what was charged.
//
// Locking: flush_lock guards the records and the ring indices; reservation,
// advance, the flush step and flush requests run under the issue lock;
// completion runs in the drain routine. sync_time and sync_needed are written
// under the issue lock and read by the worker without a lock.
#pragma once

#include <cstdint>

#include "driver/channel/nand_dev.h"

// The hook table the channel installs unless a table is already set.
extern const pellix_flush_ops pellix_flush_default_ops;

enum : uint64_t {
    PELLIX_SYNC_SOON_US = 2000,  // class 1: flush within 2 ms of issue
    PELLIX_SYNC_LAZY_US = 100000,  // class 0 and plain appends: 100 ms
    PELLIX_WATCHDOG_HARD_US = 300000000,  // stuck whatever else happens
    PELLIX_WATCHDOG_SOFT_US = 50000000,  // stuck when nothing completed for as long
};

// Clears the records, indices, deadline and counters (channel start).
void pellix_flush_init(nand_dev* dev);

// Drops every record after the controller was set up again (channel reset):
// their flushes will never be reported, so each is put and the ring emptied;
// the deadline is cleared. Sequence numbers go on.
void pellix_flush_reset(nand_dev* dev);

// Reserves the record of the bank page at `pos` for the append `req` (null:
// none, nothing is taken from a request) and emits the page's layout and bank
// program sequence. 0; -28 for LEB 65535, a page outside the LEB or a full
// ring (the channel is then failed).
int pellix_flush_reserve(nand_dev* dev, pellix_request* req, const pellix_page_pos* pos);
// Advances *addr by `bytes` written at it: reserves records for new pages,
// marks full pages needed (their flushes are requested by
// pellix_flush_release_needed, after the commands that fill them) and keeps
// the partial page's deadline. 0 or the reservation's error.
int pellix_flush_advance(nand_dev* dev, std::atomic<uint64_t>* addr, pellix_request* req, uint32_t bytes);
// Requests the flush of the record at flush_requested (flush_requested <
// flush_needed) and requeues the reads it releases.
void pellix_flush_request(nand_dev* dev);
// Requests the flush of every needed record.
void pellix_flush_release_needed(nand_dev* dev);
// Pads a partly filled page with the packetizer's fill and requests its flush.
void pellix_flush_step(nand_dev* dev, pellix_request* req);
// A bank completion record for `tag`.
void pellix_flush_complete(nand_dev* dev, uint32_t bank, uint32_t tag);
// Returns the record's resources (once).
void pellix_flush_put(nand_dev* dev, pellix_flush_record* rec);
// A flushing barrier leaving the in-flight ring: it fails (-5) when a page
// lost before its flush sequence was not yet reported to a barrier.
void pellix_flush_barrier_retiring(nand_dev* dev, pellix_request* r);
// Whether a record with a sequence at or before `seq_end` has not completed.
bool pellix_flush_pending(nand_dev* dev, uint32_t seq_end);
// Until the channel fails or every reserved record has completed.
void pellix_flush_wait(nand_dev* dev);
// Raises the partial page's urgency for a request (its sync_class).
void pellix_sync_arm(nand_dev* dev, pellix_request* req);
// True when a read (its whole merge chain) touches a page whose flush has not
// been requested; the read is then to wait on flush_q.
bool pellix_read_waits_for_flush(nand_dev* dev, pellix_request* read);
// The worker's deadline check: sets needs_sync and needs_issue when the
// partial page is due; returns `wait` shortened to the deadline.
uint64_t pellix_flush_deadline(nand_dev* dev, uint64_t now, uint64_t wait);
// Marks the requested record of (bank, 24-bit tag) failed with the pads of
// `mask`; false when no such record is waiting.
bool pellix_flush_fail_tag(nand_dev* dev, uint32_t bank, uint32_t tag, const uint32_t mask[15]);
// Stuck requests and flushes at `now` (us); logs them when `print`.
bool pellix_watchdog_check(nand_dev* dev, uint64_t now, bool print);
