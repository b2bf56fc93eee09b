// The log scan engine: walks the entries of the log in order with a
// log-file reader and hands each to a table of callbacks the caller chooses
// (the full rescan, the pre-scan, the loading of a metadata checkpoint).
// Also the scan of the tail EB that finds an EB whose erase a power cut
// interrupted.
#pragma once

#include <cstdint>

#include "driver/log/vkl_logfile.h"

struct vkl_log;
struct vkl_log_scan_ctx;
struct vkl_vbm_rescan_cursor;

// The callback table; a slot may be empty (a scan passes over what no slot
// takes). Positions are NAND addresses of the entry.
struct vkl_log_scan_ops {
    int (*trim_note)(vkl_log_scan_ctx* ctx, void* record, uint64_t position) = nullptr;  // normalised packet
    int (*checkpoint_note)(vkl_log_scan_ctx* ctx, void* record) = nullptr;  // 40 bytes
    int (*data)(vkl_log_scan_ctx* ctx, const void* header) = nullptr;  // measures and consumes
    int (*leb_record)(vkl_log_scan_ctx* ctx, void* record, uint64_t position) = nullptr;  // one packet
    int (*md_header)(vkl_log_scan_ctx* ctx, void* record, uint64_t position) = nullptr;  // 40 bytes
    int (*md_block)(vkl_log_scan_ctx* ctx, const void* header) = nullptr;  // consumes the block
    int (*enum_range)(vkl_log_scan_ctx* ctx, void* record, uint64_t position) = nullptr;  // normalised 64 bytes
    int (*bitmap_pages)(vkl_log_scan_ctx* ctx, const void* header) = nullptr;  // consumes the run
    int (*erase_note)(vkl_log_scan_ctx* ctx, void* record) = nullptr;  // normalised record
    // A run the closing index describes (data, parameter-store and VSU-table
    // packets; bitmap pages where `bitmap_pages` is set): `count` packets from
    // `position` at consecutive addresses from `address`.
    int (*index_run)(vkl_log_scan_ctx* ctx, uint64_t position, uint64_t address, uint32_t count) = nullptr;
    // A data run at `address` comes a few index entries later
    // (`near`: a few fewer), so that what it will touch can be fetched ahead.
    // A hint: nothing may depend on it being called.
    void (*index_ahead)(vkl_log_scan_ctx* ctx, uint64_t address, bool near) = nullptr;
};

struct vkl_log_scan_ctx {
    uint16_t staging_eb;  // 65535 without persistent trim
    uint16_t cur_eb;  // 65535 at start
    uint32_t staging_loaded;
    vkl_log_file* reader;
    const vkl_log_scan_ops* ops;
    vkl_log* log;
    void* user;  // the caller's context
    uint16_t counted_eb;  // last EB counted in the attach progress
    // Persistent trim: the cursor whose staging pages hold the current EB's
    // bitmap image (null without persistent trim); `staging_loaded` says
    // whether the current EB had one.
    vkl_vbm_rescan_cursor* staging;
};

// Index-page reads an index scan keeps in flight.
constexpr unsigned VKL_INDEX_READS_IN_FLIGHT = 4;

// One EB's closing index as an index scan reads it: the closing index
// record and its pages (index chunks, packet headers stripped), page k at
// pages + k * page_bytes.
struct vkl_eb_index_state {
    void* index;  // the closing index record (normalised)
    uint32_t closer;  // its offset in the EB
    uint32_t page_count;
    uint32_t page_bytes;  // packet data bytes x largest page
    uint32_t capacity;  // pages the buffer holds
    uint8_t* pages;
    // One buffer per index-page read in flight: a page as read, with its
    // packet headers.
    uint8_t* raw[VKL_INDEX_READS_IN_FLIGHT];
    uint32_t raw_bytes;
};

void vkl_log_scan_ctx_init(vkl_log_scan_ctx* ctx, vkl_log* log, vkl_log_file* reader, const vkl_log_scan_ops* ops,
                           void* user);
// Runs to the entry at `end` (a NAND address; all ones: the end of the
// log): 0 there, -ENOENT at the end of the stream, -EINTR when a detach
// stopped the scan, -EINVAL for an entry out of place, or a callback's or
// the reader's error.
int vkl_log_scan_loop(vkl_log_scan_ctx* ctx, uint64_t end);
// The EB hook of every scan: with persistent trim, loads the bitmap image of
// the EB the scan enters into the staging pages (0 or the read's error).
int vkl_log_scan_stage_eb(vkl_log_scan_ctx* ctx, uint16_t eb);
// Scans from `start` to `end` and checks that no corrupt EB is left. With
// persistent trim the scan reads every EB entry by entry and stages each
// EB's bitmap image as it enters it. `read_flags` go to the reads of the
// closing indexes and their pages (a forced format passes the flag that
// keeps their failures unreported: it replaces what they describe).
int vkl_log_scan_range(vkl_log_scan_ctx* ctx, uint64_t start, uint64_t end, int use_index, uint32_t read_flags);
// The scan through the closing indexes (fast-rescan level 1): each EB of
// the chain from `start_eb` to the EB of `end` (all ones: the end of the
// chain) is walked by its closing index, or read entry by entry where the
// index is missing, incomplete or damaged. The indexes of the next few EBs
// are read on a thread of their own while an EB is walked.
int vkl_index_scan(vkl_log_scan_ctx* ctx, uint16_t start_eb, uint64_t end, uint32_t read_flags);
// Reads one EB's closing index and walks it, handing each entry to the
// callbacks: 0, -ENOENT (no usable index: missing, incomplete, or a page
// that does not read), -ENOMEM or -EINVAL (damaged), or a callback's error
// or the error of a record read at its position. Entries at or after
// `end` (when it lies in this EB) are left out.
int vkl_eb_index_load(vkl_log_scan_ctx* ctx, uint16_t eb, vkl_eb_index_state* state, uint64_t end, uint32_t read_flags);
void vkl_eb_index_state_free(vkl_eb_index_state* state);
int vkl_index_entry_dispatch(vkl_log_scan_ctx* ctx, uint16_t eb, uint32_t offset, uint8_t opcode, uint64_t address,
                             uint32_t count);

// Finds the EB whose erase a power cut interrupted from the tail EB's
// opener and erase notes (`eb` all ones: the tail): 0, -EIO or the read
// error.
int vkl_log_scan_tail_init(vkl_log_file* reader, int32_t eb);
