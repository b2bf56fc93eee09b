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
struct vkl_trim_entry;

// What the recovery rebuilds: the log and the device's metadata map.
struct vkl_recover_target {
    vkl_log* log;
    vkl_mdtree* map;
};

// The rescan's context (the scan context's user).
struct vkl_rescan_ctx {
    vkl_recover_target* target;
    vkl_rmap* rmap;  // collecting when set
    vkl_rsort* rsort;  // collecting when set
    uint64_t runs;  // runs met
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
int vkl_log_inspect_tail(vkl_log_file* reader, uint64_t* position, void* trailer, uint8_t* last_opcode, uint32_t* kind);
int vkl_log_find_checkpoint_note(vkl_log_file* reader, uint16_t tail_eb, uint64_t* position);

// The sorter for a rescan (none when `no_sort` or the parameters say so),
// and its end: everything collected goes into the trees.
void vkl_rescan_sorter_setup(vkl_rescan_ctx* rc, int no_sort);
int vkl_rescan_sorter_finish(vkl_rescan_ctx* rc);

int vkl_rescan_measure_run(vkl_log_file* reader, uint32_t* count, const void* header);
// Maps the run (directly, or into the sorter collecting), marks its packets
// valid and records their digest, and counts the sectors it maps anew (or,
// replacing older runs, no longer) in their storage unit, as the write path
// does.
int vkl_rescan_insert_run(vkl_rescan_ctx* rc, uint64_t position, uint64_t address, uint32_t count);
// The storage units' accounting of a rebuilt range: `delta` sectors more (or
// fewer) mapped. Without storage units nothing is counted; an error is
// logged with `what` and returned.
int vkl_rescan_account(vkl_log* log, uint64_t first, uint64_t count, int64_t delta, const char* what);

// Undoes an atomic write that the end of the log left unfinished: its
// packets (data or system packets with the atomic-write bit, not closed by
// one without it) become the holes of their EBs, which later scans skip, and
// the block device gets the enumeration range to write into the log.
int vkl_log_atomic_scan(vkl_log_scan_ctx* ctx, vkl_log_file* reader, uint64_t position);
// Applies the holes of an enumeration-range record (pre-scan slot 6).
int vkl_prescan_enum_range(vkl_log_scan_ctx* ctx, void* record, uint64_t position);
// The pre-scan: the tail EB's interrupted erase, then the enumeration-range
// records of earlier atomic-write recoveries (logs with atomic writes).
int vkl_log_prescan(vkl_log_scan_ctx* ctx, uint64_t start, uint64_t end);
extern const vkl_log_scan_ops vkl_prescan_ops;

// Erases an EB again for the recovery: ERASED (0), or, when the erase
// fails, RETIRED as a failed erase in use is (the erase's error).
int vkl_recover_erase_eb(vkl_log* log, uint16_t eb);

void vkl_erase_count_forget(vkl_log* log);
void vkl_erase_count_average(vkl_log* log);

// Trim notes (slot 0), only with persistent trim: each entry removes the
// sectors it names where their data is older than its key (its own, or the
// note's position key); a note whose entries name sectors outside the device
// or keys newer than itself is refused with an error message and trims
// nothing. The note's packet counts valid when any entry took effect.
int vkl_rescan_trim_note(vkl_log_scan_ctx* ctx, void* record, uint64_t position);
int vkl_rescan_trim_range(vkl_log_scan_ctx* ctx, const vkl_trim_entry* entry, uint64_t position, uint32_t packet,
                          uint64_t key, uint32_t* counted);
// Bitmap images met by the pre-scan (slot 7): with persistent trim they go
// into the map under their system addresses; without it they are passed over.
int vkl_prescan_bitmap_pages(vkl_log_scan_ctx* ctx, const void* header);

// The full rescan's callbacks.
extern const vkl_log_scan_ops vkl_rescan_ops;
