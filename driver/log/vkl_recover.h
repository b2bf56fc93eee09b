// Attach recovery of the log: after the openers were read and the chain
// relinked, make the metadata map describe the log again and set the append
// point. The rescan replays data packets, LEB records and erase notes in log
// order into the map, directly or through one of the rescan sorters, and
// re-erases an EB whose erase a power cut interrupted.
#pragma once

#include <cstdint>

#include "driver/log/vkl_logfile.h"
#include "driver/log/vkl_scan.h"

struct vkl_log;
struct vkl_mdtree;
struct vkl_rmap;
struct vkl_rsort;

// What the recovery rebuilds: the log and the device's metadata map.
struct vkl_recover_target {
  vkl_log* log;
  vkl_mdtree* map;
};

// The rescan's context (the scan context's user).
struct vkl_rescan_ctx {
  vkl_recover_target* target;
  vkl_rmap* rmap;      // collecting when set
  vkl_rsort* rsort;    // collecting when set
  uint64_t runs;       // runs met
};

// Tail kinds of the inspection.
enum : uint32_t {
  VKL_TAIL_NOTHING = 0,
  VKL_TAIL_IN_CHECKPOINT = 1,
  VKL_TAIL_TRAILER = 2,
  VKL_TAIL_DATA = 3,
  VKL_TAIL_SYSTEM = 4,
  VKL_TAIL_STAMP = 5,
};

int vkl_log_recover(vkl_recover_target* target, uint32_t attach_flags);
int vkl_log_inspect_tail(vkl_log_file* reader, uint64_t* position, void* trailer, uint8_t* last_opcode,
                         uint32_t* kind);
int vkl_log_find_checkpoint_note(vkl_log_file* reader, uint16_t tail_eb, uint64_t* position);

// The sorter for a rescan (none when `no_sort` or the parameters say so),
// and its end: everything collected goes into the trees.
void vkl_rescan_sorter_setup(vkl_rescan_ctx* rc, int no_sort);
int vkl_rescan_sorter_finish(vkl_rescan_ctx* rc);

int vkl_rescan_measure_run(vkl_log_file* reader, uint32_t* count, const void* header);
int vkl_rescan_insert_run(vkl_rescan_ctx* rc, uint64_t position, uint64_t address, uint32_t count);

void vkl_erase_count_forget(vkl_log* log);
void vkl_erase_count_average(vkl_log* log);

// The full rescan's callbacks.
extern const vkl_log_scan_ops vkl_rescan_ops;
