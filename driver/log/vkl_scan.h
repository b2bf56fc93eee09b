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

// The callback table; a slot may be empty. Positions are NAND addresses of
// the entry.
struct vkl_log_scan_ops {
  int (*trim_note)(vkl_log_scan_ctx* ctx, void* record, uint64_t position);        // normalised packet
  int (*checkpoint_note)(vkl_log_scan_ctx* ctx, void* record);                    // 40 bytes
  int (*data)(vkl_log_scan_ctx* ctx, const void* header);                          // measures and consumes
  int (*leb_record)(vkl_log_scan_ctx* ctx, void* record, uint64_t position);      // one packet
  int (*md_header)(vkl_log_scan_ctx* ctx, void* record, uint64_t position);       // 40 bytes
  int (*md_block)(vkl_log_scan_ctx* ctx, const void* header);                      // consumes the block
  int (*enum_range)(vkl_log_scan_ctx* ctx, void* record, uint64_t position);      // normalised 64 bytes
  int (*bitmap_pages)(vkl_log_scan_ctx* ctx, const void* header);                  // consumes the run
  int (*erase_note)(vkl_log_scan_ctx* ctx, void* record);                          // normalised record
};

struct vkl_log_scan_ctx {
  uint16_t staging_eb;  // 65535 without persistent trim
  uint16_t cur_eb;      // 65535 at start
  uint32_t staging_loaded;
  vkl_log_file* reader;
  const vkl_log_scan_ops* ops;
  vkl_log* log;
  void* user;           // the caller's context
  uint16_t counted_eb;  // last EB counted in the attach progress
};

void vkl_log_scan_ctx_init(vkl_log_scan_ctx* ctx, vkl_log* log, vkl_log_file* reader, const vkl_log_scan_ops* ops,
                           void* user);
// Runs to the entry at `end` (a NAND address; all ones: the end of the
// log): 0 there, -ENOENT at the end of the stream, -EINTR when a detach
// stopped the scan, -EINVAL for an entry out of place, or a callback's or
// the reader's error.
int vkl_log_scan_loop(vkl_log_scan_ctx* ctx, uint64_t end);
// Scans from `start` to `end` and checks that no corrupt EB is left.
int vkl_log_scan_range(vkl_log_scan_ctx* ctx, uint64_t start, uint64_t end, int use_index);
// Finds the EB whose erase a power cut interrupted from the tail EB's
// opener and erase notes (`eb` all ones: the tail): 0, -EIO or the read
// error.
int vkl_log_scan_tail_init(vkl_log_file* reader, int32_t eb);
