// The log of an attached channel range: a chain of erase blocks written
// strictly in order from the oldest (head) to the append EB (tail), the
// erased EBs ordered by erase count, the free and used packet counts, the
// reserve thresholds that switch the block device into reduced-write or
// read-only mode, and the table through which the NAND channel asks the log
// for the next EB of the chain or a new append EB.
//
// Lock order: a caller's lock, then the log's spin lock, then an EB's state
// locks (never the other way round). The owner's allocator wake-up and
// parked-request completion run outside every log lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/log/vkl_log_md.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/log/vkl_packet.h"
#include "driver/log/vkl_range_tree.h"
#include "driver/log/vkl_records.h"
#include "driver/platform/services/kvkl_list.h"
#include "driver/platform/services/kvkl_sync.h"

struct nand_dev;
struct pellix_request;
struct vkl_bdev;
struct vkl_groomer;
struct vkl_scanner;
struct vkl_scan_selector;
struct vkl_log_chan_ops;
struct vkl_groom_engine;
struct vkl_range_node;
struct kvkl_sgl;
struct vkl_vbm;
struct vkl_mdtree;

enum vkl_log_state : uint32_t {
    VKL_LOG_SETUP = 1,
    VKL_LOG_READING_EBS = 2,
    VKL_LOG_LINKING_EBS = 3,
    VKL_LOG_SCANNING = 4,
    VKL_LOG_RUNNING = 5,
    VKL_LOG_COMPACTING = 6,
    VKL_LOG_AGENTS_QUIESCING = 7,
    VKL_LOG_AGENTS_STOPPED = 8,
    VKL_LOG_STOPPED = 9,
    VKL_LOG_UNRECOVERABLE_ERROR = 10,
};

// What an EB holds.
enum vkl_leb_func_state : uint32_t {
    VKL_LEB_FUNC_UNKNOWN = 1,
    VKL_LEB_FUNC_ERASED = 2,
    VKL_LEB_FUNC_WRITING = 3,
    VKL_LEB_FUNC_CLOSED = 4,
    VKL_LEB_FUNC_CORRUPT = 5,
    VKL_LEB_FUNC_RETIRED = 6,
    VKL_LEB_FUNC_USELESS = 7,
};

// What is being done to an EB.
enum vkl_leb_proc_state : uint32_t {
    VKL_LEB_PROC_NORMAL = 1,
    VKL_LEB_PROC_PENDING_NORMAL_SCAN = 2,
    VKL_LEB_PROC_PENDING_URGENT_SCAN = 3,
    VKL_LEB_PROC_SCAN = 4,
    VKL_LEB_PROC_PENDING_NORMAL_GROOM = 5,
    VKL_LEB_PROC_PENDING_URGENT_GROOM = 6,
    VKL_LEB_PROC_GROOM = 7,
    VKL_LEB_PROC_DATA_INTEGRITY_FAIL = 8,
    VKL_LEB_PROC_BRICK = 9,
};

const char* vkl_leb_func_state_name(uint32_t state);
const char* vkl_leb_proc_state_name(uint32_t state);

// Failure reasons given to vkl_log_fail.
enum : int {
    VKL_LOG_FAIL_NO_MEMORY = 3,
    VKL_LOG_FAIL_GROOMER = 4,
    VKL_LOG_FAIL_EB_STATE = 7,
    VKL_LOG_FAIL_CHANNEL = 9,
};

// Attach flags (the recovery reads the rescan and cache ones).
enum : uint32_t {
    VKL_ATTACH_AS_DISK = 1u << 0,
    VKL_ATTACH_FORCE_RESCAN = 1u << 2,
    VKL_ATTACH_NO_RESCAN = 1u << 3,
    VKL_ATTACH_NO_CACHE = 1u << 4,
};

// Largest block request in sectors (the block path's and the groomer's).
constexpr uint64_t VKL_BIO_MAX_SECTORS = 2048;

// The owner's write modes, and the reason the reserve check passes.
enum : uint32_t { VKL_WRITE_MODE_NORMAL = 0, VKL_WRITE_MODE_REDUCED = 1, VKL_WRITE_MODE_READ_ONLY = 2 };
constexpr uint32_t VKL_WRITE_MODE_REASON_RESERVE = 5;

// The channel's attach state once its log failed.
constexpr uint32_t VKL_ATTACH_STATE_LOG_FAILED = 10;

// `flags` bits of the log.
enum : uint32_t {
    VKL_LOG_FLAG_LOW_SPACE = 1u << 1,
    VKL_LOG_FLAG_POWER_CUT = 1u << 5,
};

// What a channel's openers say about the log on it (up to four per channel).
struct vkl_log_info {
    uint32_t rescan_level;
    uint8_t cache_format;
    uint8_t sparse_format;
    uint16_t log_id;  // 0 = free slot
    uint32_t format_sequence;
    uint64_t volume_id[2];
    uint32_t sector_size;
    uint64_t capacity;
    uint32_t format_param;
    uint8_t persistent_trim;
    uint8_t atomic_writes;
    uint64_t corrupt_ebs;  // slot 0: unreadable openers met; the log's `corrupt_ebs`
};
constexpr unsigned VKL_LOG_INFOS = 4;

// The packets of an interrupted atomic write that every scan skips.
struct vkl_log_eb_hole {
    uint32_t first_offset;
    uint32_t end_offset;
    uint32_t first_packet;
    uint32_t end_packet;
};

// A block read parked on an EB under reclaim; resumed (status 0) or ended
// (any other status) when the EB's waiters are released.
struct vkl_parked_read {
    kvkl_list_entry link;
    void (*resume)(vkl_parked_read* parked, int status);
};

// One per EB of the channel.
struct vkl_log_eb {
    uint64_t sequence;  // consecutive EBs of a chain differ by exactly 64
    uint32_t format_version;
    kvkl_state proc_state;
    kvkl_state func_state;
    uint16_t next, prev;  // chain or erased-list links; 65535 = none
    kvkl_spinlock digest_lock;
    kvkl_spinlock waiters_lock;
    kvkl_list_entry waiters;  // block reads parked on this EB (vkl_parked_read links)
    uint32_t readers;  // block reads in flight on this EB (atomic)
    uint8_t reclaiming;  // reclaim in progress: new reads park (under waiters_lock; read atomically)
    // Groom and scan lists (one link serves the four lists of the groomer),
    // the groom reason and the deferred-reclaim flag; under the log lock.
    kvkl_list_entry groom_link;
    uint32_t groom_reason;
    uint8_t deferred_reclaim;
    uint64_t last_leb_record;  // log position of the newest LEB record; all ones = none
    uint32_t valid_packets;
    uint32_t valid_packets_peak;
    // Changed under digest_lock, but always atomically: the destager's walk
    // reads it without the lock (a hint it checks again under the lock).
    uint64_t digest_hist[16];
    uint8_t channel_mark;
    uint32_t counted_packets;  // what this EB added to the chain's or erased list's packets
    uint8_t member;  // VKL_EB_IN_*: which list the links belong to
    uint32_t log_info_id;  // format sequence of the EB's opener
    vkl_log_eb_hole hole;
    // Persistent-trim keys and list link of the validity bitmap.
    uint64_t persist_key;
    uint64_t persist_pending_key;
    kvkl_list_entry persist_link;
    uint64_t persist_image_addr;  // EB << 32 | offset of the image's first packet; EB 65535: none
    uint32_t persist_inflight;  // image writes in flight
};

// An EB's histogram changed by `h` (the EB's digest lock held), and one of
// its counters read (with or without the lock).
inline void vkl_digest_hist_add(uint64_t* hist, const uint64_t* h)
{
    for (int v = 0; v < 16; v++) __atomic_fetch_add(&hist[v], h[v], __ATOMIC_RELAXED);
}
inline void vkl_digest_hist_sub(uint64_t* hist, const uint64_t* h)
{
    for (int v = 0; v < 16; v++) __atomic_fetch_sub(&hist[v], h[v], __ATOMIC_RELAXED);
}
inline uint64_t vkl_digest_hist_get(const uint64_t* hist, int v) { return __atomic_load_n(&hist[v], __ATOMIC_RELAXED); }

constexpr uint64_t VKL_EB_SEQUENCE_STEP = 64;

enum : uint8_t { VKL_EB_IN_NONE = 0, VKL_EB_IN_CHAIN = 1, VKL_EB_IN_ERASED = 2 };

// Unreadable openers an attach takes to the recovery: the EB whose erase a
// power cut interrupted and the new EB whose first program it tore.
constexpr uint32_t VKL_CORRUPT_EBS_MAX = 2;
constexpr uint32_t VKL_TORN_PAGES_KEPT = 8;

// What the log, and the groomer above it, ask of the log's owner (the block
// device, above both). The block layer installs its table with the owner at
// attach and takes it away when the detach tears the log down; while none
// is installed the log has no owner and each caller does without.
struct vkl_log_ops {
    void (*fail)(vkl_log* log, int reason, uint64_t a, uint64_t b);
    void (*channel_failed)(vkl_log* log);
    void (*enter_low_space)(vkl_log* log);
    void (*leave_low_space)(vkl_log* log);
    // The device's name for messages.
    const char* (*name)(const vkl_log* log);
    // Whether the device runs or quiesces its block path (the reserve check
    // acts only then).
    bool (*running)(const vkl_log* log);
    // Under the device's allocator lock, wakes every writer waiting for an
    // erased EB.
    void (*wake_allocators)(vkl_log* log);
    // The write mode (VKL_WRITE_MODE_*) and its reason; setting: 0 or -22.
    uint32_t (*write_mode)(const vkl_log* log, uint32_t* reason);
    int (*set_write_mode)(vkl_log* log, uint32_t mode, uint32_t reason);
    // Synchronous read of whole sectors through the block path: 0 or -errno.
    int (*read_sectors)(vkl_log* log, uint64_t first_sector, uint32_t sector_count, void* buffer);
    // The storage units' count of mapped sectors: 0, -ENXIO without units, or
    // an error; whether a unit keeps enough reserve to map `lba`.
    int (*account_sectors)(vkl_log* log, uint64_t first_sector, uint64_t sector_count, int64_t delta, uint32_t flags);
    bool (*enough_reserved)(vkl_log* log, uint64_t lba);
    // The attach's recovery loaded the metadata from a clean checkpoint.
    void (*clean_load)(vkl_log* log);
    // The destager of a cache format: packets it may forget, an EB leaving
    // the chain, and the EB it destages (claim: false while it holds it).
    void (*forget_packets)(vkl_log* log, uint32_t eb, uint32_t first_packet, uint32_t count);
    void (*eb_reclaimed)(vkl_log* log, uint32_t eb);
    bool (*claim_eb)(vkl_log* log, uint16_t eb, bool wait);
    void (*release_eb)(vkl_log* log);
    uint16_t (*working_eb)(vkl_log* log);
};

// What the log asks of its agents, the groomer and the scanner (above it).
// The groomer installs its table when it is allocated, before the log's
// groomer pointer is published, and it stays until the log is set up
// again: without one the log has no agents.
struct vkl_log_agent_ops {
    void (*kick)(vkl_groomer* groomer);
    // The issue path's accounting (under the channel's issue lock).
    void (*io_issued)(vkl_groomer* groomer, const void* request);
    int32_t (*io_share)(vkl_groomer* groomer);
    void (*note_free_space)(vkl_log* log, uint64_t free_packets);
    // The groom engine at work (null when none), its lock, and the slots of
    // replaced packets it must not write.
    vkl_groom_engine* (*engine)(vkl_groomer* groomer);
    kvkl_spinlock* (*engine_lock)(vkl_groom_engine* engine);
    void (*drop_slots)(vkl_groom_engine* engine, uint32_t offset, uint32_t count);
    int (*request_scan)(vkl_log* log, uint32_t eb, int urgent);
    int (*request_urgent_groom)(vkl_log* log, uint32_t eb);
};

struct vkl_log {
    nand_dev* dev;
    vkl_bdev* owner;
    const vkl_log_ops* owner_ops;
    std::atomic<uint32_t> flags;  // VKL_LOG_FLAG_*: set and cleared by atomic OR / AND
    kvkl_state state;
    char name[32];
    vkl_log_info params;  // params.corrupt_ebs is the log's `corrupt_ebs`
    vkl_log_geometry geometry;
    uint16_t first_eb, eb_count;
    uint32_t chain_len;
    // The chain's ends and packets, the open EB and the erased list's counts
    // change under `lock`; readers outside it (the information nodes, the
    // groomer, the write path's room check) load them.
    std::atomic<uint64_t> chain_packets;
    std::atomic<uint16_t> head_eb, tail_eb;
    std::atomic<uint16_t> open_eb;  // the EB the channel's append point is in; 65535 none
    std::atomic<uint32_t> erased_count;
    std::atomic<uint64_t> erased_packets;
    uint16_t erased_head, erased_tail;
    // Pages the log-file readers found torn (EB in bits 16-31, page in 0-15):
    // the finding costs a read with every retry, and each scan would pay it.
    uint32_t torn_pages[VKL_TORN_PAGES_KEPT];
    uint32_t torn_count;
    // Persistent-trim bookkeeping of the validity bitmap.
    kvkl_list_entry persist_list;
    uint64_t persist_horizon;
    // Trims whose note may be on flash while the bitmap does not show them
    // yet (`vkl_vbm_trim_hold`, oldest first): an image taken meanwhile gets
    // a key no newer than the oldest, so the note still counts over it.
    kvkl_list_entry trim_holds;
    uint32_t reserve_warned;
    uint64_t reserve_warn, reserve_reduced, reserve_read_only;
    std::atomic<uint16_t> erasing_eb;  // reclaim sets it without `lock`
    kvkl_spinlock lock;
    vkl_log_eb* ebs;
    uint32_t packets_per_eb;
    uint32_t positions_per_eb;
    uint64_t max_position;
    void* scan_buffer;
    kvkl_sgl* scan_sgl;
    std::atomic<uint32_t> scan_done_ebs;  // the attach's progress, asked on control threads
    uint32_t scan_total_ebs;
    uint16_t progress_eb;
    std::atomic<uint64_t> runway_ebs, runway_eb_packets;  // kept by the groomer
    // Groom statistics and the EBs the groomer could not empty.
    std::atomic<uint64_t> groom_bytes_copied, groom_ebs_erased, groom_bytes_erased;
    uint32_t failed_ebs;
    std::atomic<uint32_t> progress_count;  // erased EBs, set by the groom selector while compacting
    std::atomic<vkl_groomer*> groomer;  // published with its table first (release)
    const vkl_log_agent_ops* agent_ops;
    // The background scanner and scan selector (attach to detach; null while none).
    vkl_scanner* scanner;
    vkl_scan_selector* scan_selector;
    // The EB the groom engine grooms (65535 none), published under the
    // metadata map's write lock: map updates that replace its packets tell
    // the engine.
    std::atomic<uint16_t> active_eb;
    uint16_t* chain_order;  // ordinal of each EB in the chain
    uint16_t* chain_ebs;  // EB at each ordinal
    // In-flight block requests.
    vkl_range_tree inflight;
    uint64_t highest_sequence;  // largest EB sequence the log has met
    // The enumeration range of the last atomic-write recovery, kept for the
    // block device's attach to write into the log (entry_count 0: none).
    vkl_enum_range enum_ranges;
    // Metadata block cache with its page pool, and the zero page taken from it.
    vkl_mdcache mdcache;
    void* zero_page;
    // Validity bitmap, per-EB metadata geometry, packet digest, bitmap images.
    vkl_vbm* vbm;
    vkl_mdtree* map;  // the owner's metadata map (set by vkl_mdtree_setup)
    vkl_md_geometry md;
    vkl_digest digest;
    vkl_vbm_persist_state persist;
};

// ---- channel-side table -----------------------------------------------------
// The one table every log installs in its channel.
extern const vkl_log_chan_ops vkl_log_channel_ops;

int vkl_log_next_eb(nand_dev* dev, uint32_t* eb, uint32_t* opener_bytes);
int vkl_log_alloc_append_eb(nand_dev* dev, uint32_t* eb, void* opener_buffer, uint32_t* opener_bytes);
int vkl_log_op_request_scan(nand_dev* dev, uint32_t eb);
int vkl_log_op_request_groom(nand_dev* dev, uint32_t eb, int mark);
int vkl_log_op_set_write_mode(nand_dev* dev, int read_only, int reason);
void vkl_log_op_channel_failed(nand_dev* dev);
int vkl_log_attach_progress(nand_dev* dev, int* percent);
void vkl_log_op_persist_kick(nand_dev* dev);

// ---- life cycle ---------------------------------------------------------------
// One zeroed record per EB of the channel, lists self-linked, links 65535,
// last LEB record none, states 0. 0 or -ENOMEM.
int vkl_log_alloc_eb_table(nand_dev* dev, vkl_log_eb** out);
void vkl_log_free_eb_table(nand_dev* dev, vkl_log_eb* ebs);
// Builds the log over the channel's usable range with `params` (a channel
// log info). On failure the log is torn down; -ENOMEM for an allocation.
int vkl_log_init(vkl_log* log, void* reserved, nand_dev* dev, vkl_log_eb* ebs, const vkl_log_info* params);
int vkl_log_teardown(vkl_log* log);
// SETUP -> READING_EBS, relink from the openers, -> LINKING_EBS.
int vkl_log_attach_relink(vkl_log* log);
// Erased EBs into the erased list, then the reserve check.
int vkl_log_attach_link_erased(vkl_log* log);

// ---- chain and erased list -------------------------------------------------------
// Relinks the chain from the EB records after the openers were read: 0, or
// -EINVAL for two corrupt EBs or EBs of another format (the latter only
// when not `quiet`).
int vkl_relink_leb_headers(vkl_log* log, int quiet);
// Builds the erased list again from the EB states: every ERASED EB outside
// the chain, once, by erase count. The attach calls it before the recovery
// and the recovery at its end (the one place its re-erased EBs go in).
int vkl_link_erased_lebs(vkl_log* log);
// Adds an erased EB, ordered by erase count (equal counts in arrival order),
// and wakes the owner's allocators; a member already stays where it is.
// Takes the log lock.
void vkl_log_add_erased_eb(vkl_log* log, uint16_t eb);
// Caller holds the log lock. The erased list's head, or 65535.
uint16_t vkl_log_take_erased_eb(vkl_log* log);
// Moves the channel's append point and the EB states with it.
int vkl_log_set_append_point(vkl_log* log, uint64_t nand_addr);
// Whether every append into the EB has completed, so that its valid count
// holds all it wrote (a completion sets its packets' bits). Appends complete
// in log order: once the last completed one ends in a later EB, none into
// this one is left. Before any completes since the start, every EB holds
// what the recovery found.
bool vkl_log_eb_appends_done(vkl_log* log, uint16_t eb);
// Splices a reclaimed EB out of the chain and resets its metadata.
int vkl_log_unlink_eb(vkl_log* log, uint16_t eb);
// Clears an EB's valid count, digest histogram, bitmap pages and digest
// pages (vkl_vbm.cpp).
int vkl_log_eb_reset_metadata(vkl_log* log, uint16_t eb);
int vkl_log_ebs_reset_metadata(vkl_log* log, uint16_t first, uint32_t count);

// ---- capacity and reserve ---------------------------------------------------------
// The share of `packets` that a format with the per-block index (layout
// word 1) spends on it: 8 bytes per sector, rounded up; 0 otherwise.
uint64_t vkl_log_index_share(vkl_log* log, uint64_t packets);
uint32_t vkl_log_eb_usable_packets(vkl_log* log, uint16_t eb);
// Takes the log lock; the _locked form is for callers that hold it.
uint64_t vkl_log_capacity(vkl_log* log);
uint64_t vkl_log_capacity_locked(vkl_log* log);
uint64_t vkl_log_total_packets(nand_dev* dev, uint32_t sector_bytes);
// Caller holds the log lock.
void vkl_log_check_reserve(vkl_log* log);
// Computes the three reserve thresholds (exposed for the format's capacity
// questions and for tests).
void vkl_log_compute_reserve(vkl_log* log);

// ---- failure and EB states ------------------------------------------------------------
int vkl_log_fail(vkl_log* log, int reason);
uint32_t vkl_log_set_eb_proc_state(vkl_log_eb* eb, vkl_log* log, uint32_t state);
// Resumes every block read parked on the EB with `status` (0: read on,
// else end with that status), outside its lock.
void vkl_log_eb_complete_waiters(vkl_log_eb* eb, int status);

// The log of a channel, null when none is attached.
vkl_log* vkl_log_of(nand_dev* dev);
