// Free-space control of an attached log: the groomer control block that
// decides how much free space the log must keep (runway and water marks),
// when grooming is urgent, how hard the groom engine may compete with host
// I/O (rate and urgency curve, the channel scheduler's gate and accounting),
// how effective past grooms were, and the compaction that makes room for the
// metadata checkpoint. All space figures are in packets.
#pragma once

#include <cstdint>

#include "driver/groomer/vkl_scan_counters.h"
#include "driver/platform/services/kvkl_list.h"
#include "driver/platform/services/kvkl_sync.h"

struct kinfo_node;
struct nand_dev;
struct pellix_request;
struct vkl_log;
struct vkl_log_eb;
struct vkl_log_agent_ops;
struct vkl_groom_engine;
struct vkl_gselect;

enum : uint32_t {
    VKL_GC_NOT_SET_UP = 0,
    VKL_GC_READY = 1,
    VKL_GC_RUNNING = 2,
    VKL_GC_HALTING = 3,
};

// Groom engine states (the engine's own record keeps them).
enum : uint32_t {
    VKL_GRM_INIT = 1,
    VKL_GRM_BUSY = 2,
    VKL_GRM_WAITING = 3,
    VKL_GRM_SHUTTING_DOWN = 4,
    VKL_GRM_STOPPED = 5,
};

// Groom reason of an urgent request.
constexpr uint32_t VKL_GROOM_REASON_URGENT = 4;
// Attach flag that leaves grooming disabled.
constexpr uint32_t VKL_ATTACH_NO_GROOM = 0x20;

constexpr uint32_t VKL_GROOMER_EFFECT_WINDOWS = 4;
constexpr uint32_t VKL_GROOMER_CURVE_POINTS = 33;

struct vkl_groomer {
    vkl_log* log;
    kvkl_state gc_state;
    kvkl_spinlock lock;  // engine and selector pointers
    kvkl_list_entry urgent_list;
    kvkl_list_entry normal_list;
    uint32_t enabled;
    uint32_t paused;
    uint32_t urgent;
    uint32_t scanner_enabled;
    uint64_t compaction_target;
    uint64_t low_water_delta;
    uint64_t high_water_delta;
    uint64_t last_oldest_groom;  // ticks
    uint64_t last_idle_check;  // ticks
    uint64_t host_bytes;  // since the last idle check
    uint8_t idle;
    uint8_t select_requested;
    uint32_t consider_idle_rate;  // MiB/s
    uint32_t idle_groom_rate;  // MiB/s
    uint32_t groom_oldest_interval_ms;
    uint32_t groom_oldest_count;
    uint32_t ditch_thresholds[4];
    vkl_groom_engine* engine;
    vkl_gselect* gselect;
    kvkl_list_entry normal_scan_list;
    kvkl_list_entry urgent_scan_list;
    uint32_t effect_samples;
    uint32_t effect_avg[VKL_GROOMER_EFFECT_WINDOWS];  // hundredths of a percent; windows 1, 10, 100, 1000
    uint32_t rate;  // percent
    uint64_t groomer_reads, groomer_writes, host_reads, host_writes;  // bytes, for the scheduler gate
    kinfo_node* info_dir;
    uint64_t scan_urgent_requests, scan_normal_requests;
    vkl_scan_counters scan;  // the background scanner's
};

extern const uint32_t vkl_groomer_urgency_curve[VKL_GROOMER_CURVE_POINTS];

int vkl_groomer_alloc(vkl_log* log);
void vkl_groomer_free(vkl_log* log);
int vkl_gc_init(vkl_log* log, uint32_t attach_flags);
int vkl_gc_start(vkl_log* log);
void vkl_gc_halt(vkl_log* log);
void vkl_groomer_compute_deltas(vkl_groomer* g);

// Marks, recomputed at every use.
uint64_t vkl_groomer_runway(vkl_log* log);
uint64_t vkl_groomer_low_water(vkl_log* log);
uint64_t vkl_groomer_high_water(vkl_log* log);

void vkl_groomer_note_free_space(vkl_log* log, uint64_t free_packets);
bool vkl_groomer_needed(vkl_log* log);
uint64_t vkl_log_available_packets(vkl_log* log);
uint32_t vkl_groomer_compute_rate(vkl_groomer* g, uint16_t eb, uint32_t groom_reason);
int32_t vkl_groomer_sched_gate(vkl_log* log);
void vkl_groomer_sched_account(vkl_log* log, const pellix_request* req);
void vkl_groomer_note_effectiveness(vkl_groomer* g, uint32_t valid_at_pick, uint16_t eb);
void vkl_groomer_kick(vkl_groomer* g);
// The channel worker's poll of the groomer's deferred work (through the
// channel's groomer hooks).
void vkl_groomer_poll_deferred(nand_dev* dev);
// The channel issue path's share and accounting (under its issue lock).
int32_t vkl_groomer_io_share(vkl_groomer* g);
void vkl_groomer_io_issued(vkl_groomer* g, const void* request);
// Scan and groom requests for an EB (a scan or groom as soon as the agents
// run, else a deferral noted on the EB).
int vkl_leb_request_scan(vkl_log* log, uint32_t eb, int urgent);
int vkl_leb_request_urgent_groom(vkl_log* log, uint32_t eb);
int vkl_leb_request_groom(vkl_log* log, uint32_t eb, uint32_t reason);
// The scanner's next EB (null when none) and the end of its scan.
vkl_log_eb* vkl_leb_next_to_scan(vkl_log* log);
void vkl_leb_scan_done(vkl_log* log, vkl_log_eb* eb);
uint64_t vkl_leb_data_capacity(vkl_log* log, uint32_t eb);
// What the groomer and scanner give the log (vkl_log_agent_ops), installed
// by vkl_groomer_alloc and kept until the log is set up again.
extern const vkl_log_agent_ops vkl_groomer_agent_ops;
// The groom threads' start: waits until the log runs or compacts (true:
// compaction before a checkpoint needs them) or ends (false).
bool vkl_groomer_wait_log_runs(vkl_log* log);
void vkl_groomer_wait_parked(vkl_groom_engine* engine);
// A running engine that is busy is paused and waited for (at most
// `timeout_us`) until it waits; false when it did not within the bound.
bool vkl_groomer_pause_busy(vkl_groomer* g, int64_t timeout_us);
// Host traffic: the read and write paths add every bio's bytes.
void vkl_groomer_note_host_bytes(vkl_log* log, uint64_t bytes);

// What this control block uses of the groom engine and the groom selector.
int vkl_groomer_start_thread(vkl_log* log);
void vkl_groomer_stop_thread(vkl_log* log);
void vkl_groomer_wake(vkl_groomer* g);
kvkl_state* vkl_groom_engine_state(vkl_groom_engine* engine);
// What the invalidation of replaced data uses of the groom engine: its
// spin lock, and the drop of the slots not yet written whose packets lie
// in [offset, offset + count) of the EB it grooms.
kvkl_spinlock* vkl_groom_engine_lock(vkl_groom_engine* engine);
void vkl_groomer_drop_slots(vkl_groom_engine* engine, uint32_t offset, uint32_t count);
int vkl_groomer_select_start(vkl_log* log);
void vkl_groomer_select_stop(vkl_log* log);
void vkl_groomer_signal(vkl_groomer* g);
// The "groomer" directory below the log's own directory in the information
// tree (made with the log's nodes at attach, removed with them at detach).
int vkl_groomer_info_init(vkl_log* log, kinfo_node* log_dir);
void vkl_groomer_info_exit(vkl_log* log);
