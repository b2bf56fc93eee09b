// Persistent validity-bitmap images. With the log's persistent-trim flag the
// log writes, for each erase block, an image of that EB's bitmap pages into
// the log as system data (sectors 0xFFFFFFFEF70000 + EB x N, N - 1 of them,
// N the log's image sector count), keeping every EB's image no older than
// half the log; a rescan after an unclean shutdown loads the image of each
// EB it reads and passes on only the packets that were valid then, so that
// trimmed data does not come back.
//
// Image (N - 1 sectors): u8 0, u8 0, u16 EB, u32 0, u64 image key (the
// position key of the log's append point when the image was taken), zeros
// to the end of the first sector, then the EB's bitmap pages as in memory.
//
// The persistence list (the chain's EBs in ascending persisted key), the
// keys, the horizon cursor and the image requests are guarded by the log's
// lock. Without the persistent-trim flag every operation returns at once.
#pragma once

#include <cstdint>

#include "driver/channel/pellix_request.h"
#include "driver/platform/services/kvkl_list.h"

struct vkl_log;

constexpr uint64_t VKL_VBM_IMAGE_BASE = 0xFFFFFFFEF70000ull;
constexpr uint64_t VKL_VBM_IMAGE_SPAN = 0x1000000ull;
constexpr uint16_t VKL_VBM_NO_EB = 0xFFFF;
constexpr uint64_t VKL_VBM_NO_IMAGE = static_cast<uint64_t>(VKL_VBM_NO_EB) << 32;
constexpr uint64_t VKL_VBM_REQ_FLAGS = 0x2040;
constexpr uint64_t VKL_VBM_REQ_ATOMIC_FLAGS = 0x80100;
constexpr uint64_t VKL_VBM_SUBMIT_FLAGS = 0x880;
constexpr uint8_t VKL_VBM_IMAGE_OPCODE = 0xA0;
constexpr uint32_t VKL_VBM_HEADER_BYTES = 16;

// First sector of an EB's image.
uint64_t vkl_vbm_image_sector(const vkl_log* log, uint16_t eb);
// The 16-byte header.
void vkl_vbm_image_header(uint8_t* out, uint16_t eb, uint64_t key);

void vkl_vbm_persist_init(vkl_log* log);
int vkl_vbm_persist_start(vkl_log* log);
void vkl_vbm_persist_free_requests(vkl_log* log);
// Log's lock held.
void vkl_vbm_persist_horizon(vkl_log* log, uint32_t eb_count);
void vkl_vbm_persist_remove_eb(vkl_log* log, uint16_t eb, int kick);
int vkl_vbm_persist_reset_eb(vkl_log* log, uint16_t eb);
// Log's lock held: the EB's pending key becomes the current append point's
// key, its in-flight count rises, and the header goes to `header`.
void vkl_vbm_persist_header(vkl_log* log, uint16_t eb, uint8_t* header);
// Fills a caller's request (and its range node) to write the EB's image
// with the given header: 0 or the scatter/gather mapping's error.
int vkl_vbm_persist_prepare(vkl_log* log, pellix_request* req, uint16_t eb, const uint8_t* header);
// Takes the header and prepares the write of one EB's image into a
// caller's request (the caller submits it): 0 or an error.
int vkl_vbm_persist_write_eb(vkl_log* log, pellix_request* req, uint16_t eb);
void vkl_vbm_persist_write_done(pellix_request* head, kvkl_list_entry* release_list);
// Starts up to the per-kick count of image writes for EBs whose pending key
// is older than the horizon.
void vkl_vbm_persist_kick(vkl_log* log);
int vkl_vbm_persist_load(vkl_log* log, int keep_keys);
// 0 without persistent trim; else 1 when `key` lies at or beyond the oldest
// persisted key (or no EB is listed).
int vkl_vbm_persist_is_newer(vkl_log* log, uint64_t key);

// A trim between the moment its note may take a place in the log and the
// moment the bitmap shows it: image keys taken meanwhile stay no newer than
// the append point at its begin. Begin before the note is submitted, end
// once the bitmap was updated (or the trim gave up); ending one never begun
// (or begun without persistent trim) does nothing.
struct vkl_vbm_trim_hold {
    kvkl_list_entry link;
    uint64_t key;
};
void vkl_vbm_persist_trim_begin(vkl_log* log, vkl_vbm_trim_hold* hold);
void vkl_vbm_persist_trim_end(vkl_log* log, vkl_vbm_trim_hold* hold);

// ---- rescan helpers ----------------------------------------------------------------
// The rescan's packet-run handler: a valid sub-run with its flash address,
// log position and length.
typedef int (*vkl_vbm_run_fn)(void* ctx, uint64_t flash_addr, uint64_t position, uint32_t count);

struct vkl_vbm_rescan_cursor {
    vkl_log* log;
    uint16_t scratch_eb;  // whose bitmap pages hold the loaded image; 65535 none
    uint16_t loaded_eb;  // 65535 none
    uint8_t image;  // the loaded EB had an image
    void* buffer;  // N - 1 sectors
    vkl_vbm_run_fn run;
    void* run_ctx;
};

// Chooses the scratch EB (the first EB of the channel that is erased or not
// the log's): it, or 65535 without persistent trim or without one.
uint16_t vkl_vbm_rescan_cursor_init(vkl_vbm_rescan_cursor* c, vkl_log* log, vkl_vbm_run_fn run, void* ctx);
void vkl_vbm_rescan_cursor_destroy(vkl_vbm_rescan_cursor* c);
int vkl_vbm_rescan_load_eb(vkl_vbm_rescan_cursor* c, uint16_t eb);
int vkl_vbm_rescan_valid_runs(vkl_vbm_rescan_cursor* c, uint64_t flash_addr, uint64_t position, uint32_t count);
int vkl_vbm_rescan_test(vkl_vbm_rescan_cursor* c, uint64_t flash_addr);
