// The groom engine, the groom selector and erase-block reclaim: what their
// files share (driver/groomer). The engine empties one erase block at a time
// into the log's append point and hands the emptied block to reclaim; the
// selector decides when and which blocks to groom.
#pragma once

#include <cstdint>

#include "driver/groomer/vkl_groomer.h"
#include "driver/platform/services/kvkl_list.h"
#include "driver/platform/services/kvkl_sync.h"
#include "driver/platform/services/kvkl_wq.h"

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
    uint32_t offset;  // packet offset inside the EB
    uint32_t run_length;  // packets from here to the end of its read
    uint64_t address;  // 56-bit address from the packet header
    uint32_t next;  // next slot of the same write run
    uint32_t dropped;  // 1: do not copy (replaced, or not to be kept)
    uint32_t write_run;  // first slot of the write run holding this one
    uint32_t write_dropped;  // dropped while its write was in flight
    uint8_t opcode;
    uint8_t cache_state;
    uint16_t head_trim, tail_trim;
};

// One request of the copy pipeline: a read of one flash page into ring
// slots, or an append of runs of ring slots. In flight in issue order on
// the engine's lists; the ring's indices advance only through the oldest.
struct vkl_groom_io {
    kvkl_list_entry link;  // in-flight reads or writes
    kvkl_list_entry ready;  // writes built, not yet submitted
    vkl_groom_engine* engine;
    pellix_request* req;
    vkl_cpu_wq_item back;  // a write's completion, on a completion thread
    uint32_t start, end;  // ring slots [start, end)
    uint32_t end_total;  // reads: slots examined up to; writes: slots freed up to
    uint32_t head_trim, tail_trim;
    uint32_t packets;  // writes: packets of its runs
    uint32_t gap;  // writes being built: first slot of a trailing gap
    uint32_t my_id;
    uint32_t runs;
    bool write;
    uint8_t mask[128];  // masked reads: the packets wanted, from the page's first
};

struct vkl_groom_engine {
    uint16_t eb;  // VKL_GROOM_NO_EB none
    uint8_t from_urgent;
    uint32_t rate;
    uint32_t packets;  // packets in the EB
    int32_t command_error;
    vkl_log* log;
    vkl_groomer* g;
    kvkl_state state;
    kvkl_cv cv;
    kvkl_spinlock lock;
    uint8_t busy;
    uint8_t kicked;  // woken while busy: look again before waiting
    uint32_t flags;  // bit 0 stop requested, bit 1 exited (atomic)
    uint32_t discarded;
    uint32_t valid_at_pick;
    uint32_t phase;
    uint32_t aborting;
    uint32_t quiet;
    uint32_t max_slots;
    uint32_t buffer_kib;
    uint32_t slots;
    // Ring indices of the current batch.
    uint32_t first_free_slot, incomplete_slot, next_read_slot, first_valid_slot, next_logical, next_write_slot,
        last_free_slot;
    uint32_t last_read_unit, last_read_page, last_read_offset;
    uint32_t batch_limit;
    uint32_t slots_started, slots_finished;
    uint64_t expecting_logical;
    uint32_t expecting_class;
    vkl_groom_slot* slot;
    uint8_t* ring_alloc;
    uint8_t* ring;  // 4 KiB aligned inside ring_alloc
    uint8_t* overwritten;  // per slot: replaced by the host after its copy was built
    kvkl_list_entry reads;  // in flight, issue order
    kvkl_list_entry writes;  // in flight, issue order
    kvkl_list_entry ready;  // writes built, submitted together under the hold count
    vkl_groom_io* building;  // write under construction
    uint32_t sgl_left;  // its scatter-gather elements left
    pellix_request* held[64];  // write requests taken before the hold count is raised
    uint32_t held_count, held_wanted;
    uint32_t reads_in_flight, writes_in_flight, share;
    uint32_t progress;  // work done by completions since the thread last looked
    // Found by read completions, done by the groom thread: LEB records and
    // bitmap images written anew from memory.
    uint16_t pend_leb[64], pend_img[64];
    uint32_t n_pend_leb, n_pend_img;
    uint8_t unhandled;  // a packet left valid for the next attempt
    uint32_t max_read_pkts;
    uint32_t read_done;
    int32_t read_launch_error;
    uint32_t scan;  // scan position in the EB
    uint32_t attempt;
    uint32_t writes_issued, writes_completed;
    uint8_t ditch;
    uint32_t max_vbm_ranges;
    // The reclaim whose first erase note waits for its page to be flushed
    // (VKL_GROOM_NO_EB none), and that flush (groom thread only).
    uint16_t reclaim_eb;
    bool reclaim_wait;
    uint32_t reclaim_flush;
};

// The largest request the groomer plans with: the channel's, at most what
// one block request carries (the channel's own limit is far above any read
// or append the groomer or the host makes).
uint32_t vkl_groomer_request_bytes(const vkl_log* log);

// Reclaim in two halves (vkl_reclaim.cpp; vkl_leb_reclaim runs both), for
// the groom thread, which has the next EB's copies to write while the first
// erase note waits for its page to be flushed. The first half unlinks the
// EB and writes the note: with `note_wait`, the note's page is not padded
// for it; when *note_wait comes back set, the note is on flash only once
// the flush *note_flush has completed (varkel_flush_pending), and the
// caller ends the reclaim after that with vkl_leb_reclaim_end, or with
// vkl_leb_reclaim_first_note_failed when the page was lost. Without
// `note_wait` the note is on flash when the first half returns. 0, or an
// error when the reclaim ended in the first half.
int vkl_leb_reclaim_begin(vkl_log* log, uint32_t eb, bool* note_wait, uint32_t* note_flush);
int vkl_leb_reclaim_end(vkl_log* log, uint32_t eb);
void vkl_leb_reclaim_first_note_failed(vkl_log* log, uint32_t eb);
// Ends a reclaim whose first note is still to reach flash: once it is
// there, or at once with `force`, which waits for the note's flush (the
// note's page is padded only while nothing has been written after it).
void vkl_groomer_settle_reclaim(vkl_groom_engine* engine, bool force);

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

// Copy pipeline (vkl_groom_copy.cpp).
void vkl_groomer_reset_slots(vkl_groom_engine* engine, uint16_t eb);
// One attempt over the EB, until every read and write of it has completed;
// true when a packet was left valid for the next attempt.
bool vkl_groomer_copy(vkl_groom_engine* engine);
// The phase after a decision or a completion (engine lock held).
void vkl_groomer_advance_phase(vkl_groom_engine* engine);
void vkl_groomer_release_held(vkl_groom_engine* engine);
bool vkl_groomer_stop_requested(vkl_groom_engine* engine);
// Binds the calling thread to the processors of the card's NUMA node,
// where the platform can tell them.
void vkl_groomer_bind_node(vkl_log* log);

// Tests only: called on the completion thread of a groom append before its
// copies are recorded (the window in which a host write of the same
// sectors may complete first), with the append's first sector and packets.
extern void (*vkl_groomer_before_record)(vkl_log* log, uint64_t first_sector, uint32_t count);

// Tests only: points of the copy pipeline a test may stop at, called with
// the engine lock released. On the groom thread: before each read-planning
// pass, before a planned read is launched (`io`), before the kept slots
// [from, to) are checked against in-flight host writes (the channel's hold
// count raised), and when an attempt's copy is over. On a completion
// thread: before a read's completion (`io`) is processed. On the groom
// thread, once a reclaim's first erase note is appended and the erase
// waits for its page to reach flash (`from` the EB). On the thread that
// reclaims (`e` null: the groom thread or another), once the EB has left
// the chain and before its first erase note is appended (`from` the EB).
enum : uint32_t {
    VKL_GROOM_AT_PLAN,
    VKL_GROOM_AT_READ_LAUNCH,
    VKL_GROOM_AT_READ_DONE,
    VKL_GROOM_AT_CHECK,
    VKL_GROOM_AT_COPY_DONE,
    VKL_GROOM_AT_RECLAIM_BEGUN,
    VKL_GROOM_AT_RECLAIM_UNLINKED,
};
extern void (*vkl_groomer_test_point)(vkl_groom_engine* e, uint32_t point, vkl_groom_io* io, uint32_t from,
                                      uint32_t to);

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
    uint64_t next_idle_check;  // µs
    uint64_t next_oldest_groom;  // µs
    uint8_t busy;
    uint32_t flags;  // bit 0 stop requested, bit 1 exited (atomic)
    uint32_t running;
    uint64_t passes;  // loop passes (atomic; tests)
};
void vkl_groomer_groom_oldest(vkl_gselect* s);
// Whether in-chain EB `eb`, holding nothing valid, is the mark after its
// predecessor's torn last page that a recovery left (that page does not
// read): no groom may take it while the predecessor is in the chain. It
// reads flash: the selector and the groom thread ask, never the channel.
bool vkl_groomer_marks_torn_end(vkl_log* log, uint16_t eb);
uint64_t vkl_groomer_select(vkl_groomer* g);
bool vkl_groomer_is_idle(vkl_groomer* g);
uint64_t vkl_groomer_rate_delay(vkl_groomer* g, uint64_t bytes);

// Reclaim (vkl_reclaim.cpp).
int vkl_leb_unlink(vkl_log* log, uint16_t eb);
