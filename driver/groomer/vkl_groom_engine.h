// The groom engine, the groom selector and erase-block reclaim: what their
// files share (driver/groomer). The engine empties one erase block at a time
// into the log's append point and hands the emptied block to reclaim; the
// selector decides when and which blocks to groom.
#pragma once

#include <cstdint>

#include "driver/groomer/vkl_groomer.h"
#include "driver/platform/kvkl_list.h"
#include "driver/platform/kvkl_sync.h"

struct nand_dev;
struct pellix_request;
struct vkl_log;
struct vkl_log_eb;

// Deferral bits in the channel's per-EB flag word (atomic): an urgent scan
// or an urgent groom asked while the log did not run.
enum : uint32_t {
    VKL_EBI_SCAN_DEFERRED = 0x4,
    VKL_EBI_GROOM_DEFERRED = 0x8,
};

// Groom reasons.
enum : uint32_t {
    VKL_GROOM_REASON_NONE = 0,
    VKL_GROOM_REASON_OLDEST = 1,
    VKL_GROOM_REASON_SELECTION = 2,
    VKL_GROOM_REASON_SCANNER = 3,
};

// Write-mode reason of the groom failure policy.
constexpr uint32_t VKL_WRITE_MODE_REASON_GROOM_FAILURES = 10;

constexpr uint16_t VKL_GROOM_NO_EB = 0xFFFF;
constexpr uint32_t VKL_GROOM_NO_SLOT = 0xFFFFFFFFu;
constexpr uint32_t VKL_GROOM_MAX_RUN = 2048;

// One packet of the EB being groomed, read into the ring.
struct vkl_groom_slot {
    uint32_t offset;        // packet offset inside the EB
    uint32_t run_length;    // packets from here to the end of its read
    uint64_t address;       // 56-bit address from the packet header
    uint32_t next;          // next slot of the same write run
    uint32_t dropped;       // 1: do not copy (replaced, or not to be kept)
    uint32_t write_run;     // first slot of the write run holding this one
    uint32_t write_dropped; // dropped while its write was in flight
    uint8_t opcode;
    uint8_t cache_state;
    uint16_t head_trim, tail_trim;
};

// One request of the engine (read or append) and the slots it carries.
struct vkl_groom_io {
    kvkl_list_entry link;
    vkl_groom_engine* engine;
    pellix_request* req;
    uint32_t first_slot, end_slot;  // [first, end) of the ring
    uint32_t packets;               // kept packets (writes)
    uint32_t my_id;
    int32_t status;
    bool done;
};

struct vkl_groom_engine {
    uint16_t eb;             // VKL_GROOM_NO_EB none
    uint8_t from_urgent;
    uint32_t rate;
    uint32_t packets;        // packets in the EB
    int32_t command_error;
    vkl_log* log;
    vkl_groomer* g;
    kvkl_state state;
    kvkl_cv cv;
    kvkl_spinlock lock;
    uint8_t busy;
    uint8_t kicked;          // woken while busy: look again before waiting
    uint32_t flags;          // bit 0 stop requested, bit 1 exited (atomic)
    uint32_t discarded;
    uint32_t valid_at_pick;
    uint32_t phase;
    uint32_t aborting;
    uint32_t quiet;
    uint32_t max_slots;
    uint32_t buffer_kib;
    uint32_t slots;
    // Ring indices of the current batch.
    uint32_t first_free_slot, incomplete_slot, next_read_slot, first_valid_slot, next_logical,
        next_write_slot, last_free_slot;
    uint32_t last_read_unit, last_read_page, last_read_offset;
    uint32_t batch_limit;
    uint32_t slots_started, slots_finished;
    uint64_t expecting_logical;
    uint32_t expecting_class;
    vkl_groom_slot* slot;
    uint8_t* ring_alloc;
    uint8_t* ring;           // 4 KiB aligned inside ring_alloc
    uint8_t* write_buf;      // packet data of the batch's writes, compacted
    kvkl_list_entry reads;   // in flight, issue order
    kvkl_list_entry writes;  // in flight, issue order
    uint32_t max_read_pkts;
    uint32_t read_done;
    int32_t read_launch_error;
    uint32_t scan;           // scan position in the EB
    uint32_t attempt;
    uint32_t writes_issued, writes_completed;
    uint8_t ditch;
    uint32_t max_vbm_ranges;
};

// The largest request the groomer plans with: the channel's, at most what
// one block request carries (the channel's own limit is far above any read
// or append the groomer or the host makes).
uint32_t vkl_groomer_request_bytes(const vkl_log* log);

// Engine (vkl_groom_engine.cpp).
bool vkl_groomer_step(vkl_groom_engine* engine);
uint16_t vkl_groomer_pick_eb(vkl_groom_engine* engine);
void vkl_groomer_abort(vkl_groom_engine* engine);
void vkl_groomer_abort_locked(vkl_groom_engine* engine);
void vkl_groomer_fail_leb(vkl_log* log, uint16_t eb);
void vkl_groomer_dump(vkl_groom_engine* engine);
int vkl_groomer_rewrite_leb_records(vkl_groom_engine* engine, uint16_t eb);
const char* vkl_groomer_card(vkl_log* log);
const char* vkl_groom_engine_state_name(uint32_t state);

// Tests only: called on the groom thread when a groom append has completed
// and before its copies are recorded (the window in which a host write of
// the same sectors may complete first).
extern void (*vkl_groomer_before_record)(vkl_log* log, uint64_t first_sector, uint32_t count);

// Cache logs (vkl_groom_cache.cpp): a packet's cache state (0 when none is
// recorded); the states of `count` copies from packet `first` of EB `eb`,
// each stretch of equal state with its histogram counts; the removal from
// the map of clean sectors that still map into EB `eb` (ditch mode).
uint8_t vkl_groomer_read_cache_state(vkl_log* log, uint16_t eb, uint32_t packet);
int vkl_groomer_move_cache_state(vkl_log* log, uint16_t eb, uint32_t first, const uint8_t* states, uint32_t count);
int vkl_groomer_ditch_range(vkl_log* log, uint16_t eb, uint64_t sector, uint32_t count);

// Lists (vkl_groom_lists.cpp).
vkl_log_eb* vkl_leb_next_to_groom(vkl_log* log, uint8_t* from_urgent);
void vkl_leb_requeue_groom(vkl_groomer* g, vkl_log_eb* e);
void vkl_leb_release_groom(vkl_log* log, vkl_log_eb* e);
bool vkl_groomer_has_work(vkl_groomer* g);
void vkl_groomer_run_deferred(vkl_log* log);
void vkl_groomer_check_failed_leb(vkl_log* log, uint16_t eb);

// Selector (vkl_gselect.cpp).
struct vkl_gselect {
    vkl_groomer* g;
    kvkl_spinlock lock;
    kvkl_cv cv;
    uint64_t next_idle_check;    // µs
    uint64_t next_oldest_groom;  // µs
    uint8_t busy;
    uint32_t flags;              // bit 0 stop requested, bit 1 exited (atomic)
    uint32_t running;
    uint64_t passes;             // loop passes (atomic; tests)
};
void vkl_groomer_groom_oldest(vkl_gselect* s);
uint64_t vkl_groomer_select(vkl_groomer* g);
bool vkl_groomer_is_idle(vkl_groomer* g);
uint64_t vkl_groomer_rate_delay(vkl_groomer* g, uint64_t bytes);

// Reclaim (vkl_reclaim.cpp).
int vkl_leb_unlink(vkl_log* log, uint16_t eb);
