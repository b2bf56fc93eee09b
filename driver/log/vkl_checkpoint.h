// The metadata checkpoint of a clean detach and its loading at the next
// attach. The checkpoint appends a note at the end of the data log, then
// from the first entry of a fresh EB the metadata header, every block of
// the log's block cache (tree pages, bitmap and digest pages, and the EB-info
// blocks holding what only memory knows per EB) but the bitmap pages that
// hold no bit (the load makes those zeroed), and the trailer. The next
// attach finds the trailer at the very end of the log and loads the blocks
// back instead of rescanning.
#pragma once

#include <cstdint>

struct vkl_log;
struct vkl_log_file;
struct vkl_md_trailer;
struct vkl_recover_target;

// EB-info record: 72 bytes, or 200 when the log keeps packet digests.
constexpr uint32_t VKL_EB_INFO_MAGIC = 0x43C0FFEE;
constexpr uint64_t VKL_EB_INFO_BLOCK_BASE = 0xFFFFFFFFF90000ull;

int vkl_metadata_checkpoint(vkl_recover_target* target);
// The checkpoint's own records, each appended synchronously: the note with
// the seconds since start (*at: where it went), the metadata header, and
// the trailer naming the first metadata EB, the note's EB and that first
// EB's sequence (the append point then closes). 0 or the append's error.
int vkl_checkpoint_note_write(vkl_log* log, uint64_t* at);
int vkl_metadata_header_write(vkl_log* log);
int vkl_metadata_trailer_write(vkl_log* log, uint32_t first_md_eb, uint16_t note_eb, uint64_t sequence);
// Records of every EB of the log's range into their blocks: 0, or 1 when a
// block could not be had (the next attach then rescans).
int vkl_eb_info_write(vkl_log* log);
// 0, 1 for a missing block, -EIO for a record without the magic.
int vkl_eb_info_load(vkl_log* log);
// The clean road: loads the checkpoint whose trailer ends the log.
int vkl_metadata_load(vkl_recover_target* target, vkl_log_file* reader, const vkl_md_trailer* trailer, uint16_t end_eb);
// Drops every reference a failed load left (trees, bitmap) so that the
// block cache can be purged before a rescan.
void vkl_metadata_unload(vkl_recover_target* target);
// Each EB's sequence from `first` to `end` along the chain must step by 64
// from `sequence`: 0, -EINVAL (bad start), -EAGAIN (mismatch).
int vkl_log_check_sequence(vkl_log* log, uint16_t first, uint16_t end, uint64_t sequence);
