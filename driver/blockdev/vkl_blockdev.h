// The block device of an attached card: owner of the card's data log while
// it is attached, with its state, write mode and reason, counters and the
// owner operations the log calls back; and the entries of its read and
// write paths.
//
// Lock order: the statistics spin lock (which also covers the write
// reservation) is a leaf except for the log's space condition it waits on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "driver/blockdev/vkl_bdev.h"
#include "driver/blockdev/vkl_bio.h"
#include "driver/blockdev/vkl_cache_client.h"
#include "driver/log/vkl_log.h"
#include "driver/platform/services/kvkl_list.h"
#include "driver/platform/services/kvkl_sync.h"

struct kinfo_node;
struct vkl_mdtree;
struct vkl_pps_store;
struct vkl_destager;
struct varkel_ioctl_mapped_ranges;

// Block-device states beyond those the lower layers name.
enum : uint32_t {
    VKL_DEV_QUIESCING_METADATA_CHANNEL = 7,
    VKL_DEV_STOPPED = 8,
    VKL_DEV_UNRECOVERABLE_ERROR = 9,
};

// Failure and write-mode reasons.
#define VKL_FAIL_REASONS(X)                       \
    X(0, VKL_FAIL_NONE, "none")                   \
    X(1, VKL_FAIL_USER, "user request")           \
    X(2, VKL_FAIL_NO_BLOCKS, "no blocks")         \
    X(3, VKL_FAIL_NO_MEMORY, "out of memory")     \
    X(4, VKL_FAIL_DIE, "failed die")              \
    X(5, VKL_FAIL_BLOCKS, "failed blocks")        \
    X(6, VKL_FAIL_POWER_ADAPTER, "power adapter") \
    X(7, VKL_FAIL_ASSERT, "assert")               \
    X(8, VKL_FAIL_POWER_LIMIT, "power limit")     \
    X(9, VKL_FAIL_HARDWARE, "hardware failure")   \
    X(10, VKL_FAIL_EXCESS, "excess failures")

enum vkl_fail_reason : uint32_t {
#define X(v, id, text) id = v,
    VKL_FAIL_REASONS(X)
#undef X
};

// Flags word bits.
enum : uint32_t {
    VKL_BDEV_READ_ONLY = 1u << 0,  // storage-unit table cannot be trusted
    VKL_BDEV_DETACHING = 1u << 2,
    VKL_BDEV_CLEAN_LOAD = 1u << 3,  // the attach loaded a clean checkpoint
    VKL_BDEV_ATTACHED = 1u << 4,  // the attach has finished: references may be taken
};

// Sector numbers at and above this are system sectors (opcode 0xA0).
constexpr uint64_t VKL_SYSTEM_SECTOR_BASE = 0xFFFFFF00000000ull;

enum : uint8_t { VKL_OPCODE_DATA = 0x90, VKL_OPCODE_SYSTEM = 0xA0 };

struct vkl_bdev_stats {
    uint64_t read_requests;
    uint64_t reads_in_flight;
    uint64_t bytes_read;
    uint64_t write_requests;  // a failed write is taken back out
    uint64_t writes_in_flight;
    uint64_t sectors_in_flight;  // sectors being written (the reservation)
    uint64_t bytes_written;
    uint64_t discard_requests;
    uint64_t discarded_sectors;
};

struct vkl_bdev {
    vkl_log log;  // first words: channel, this device, owner operations
    kvkl_state state;  // VKL_DEV_*
    kvkl_list_entry waiters;
    uint8_t create_disk;
    vkl_log_eb* eb_table;
    std::atomic<uint32_t> flags;  // VKL_BDEV_*
    std::atomic<int32_t> busy;  // control requests and cache clients holding the device busy
    char name[32];
    int32_t index;
    kinfo_node* info_dir;
    void* checker_bitmap;
    vkl_mdtree* mdtree;
    // Statistics and the write reservation.
    kvkl_spinlock stats_lock;
    vkl_bdev_stats stats;
    // The log's space condition: broadcast when erased EBs are added.
    kvkl_cv space_cv;
    // Set by the state changes, read by every write and trim on its own thread.
    std::atomic<uint32_t> write_mode;  // VKL_WRITE_MODE_*
    std::atomic<uint32_t> write_mode_reason;  // vkl_fail_reason
    std::atomic<uint64_t> last_paced_write;  // us
    uint32_t md_sizing[2];
    // The persistent parameter store: its mutex, the store, and its region
    // of system sectors (0: the device has none).
    kvkl_fast_mutex pps_mutex;
    vkl_pps_store* pps;
    uint64_t pps_sectors;
    vkl_vsu_manager* vsu;
    // Attach and detach: references held by control requests, bios out of
    // the device (allocated, not yet released), both drained by detach under
    // stats_lock; the block-file list and the digest histogram record of a
    // cache-formatted card.
    nand_dev* channel;
    std::atomic<uint32_t> refs;
    std::atomic<uint32_t> bios_out;
    kvkl_cv drain_cv;
    void* blk_files;
    void* digest_hist;
    void* info_state;  // what the information nodes keep
    // The caching client's callbacks and busy counts; the destager of a
    // cache-formatted log.
    vkl_cache_client_state client;
    std::atomic<vkl_destager*> destager;  // published and withdrawn while requests read it
};

// The owner operations every attach installs in its log.
extern const vkl_log_ops vkl_bdev_log_ops;

// Zero-filled device in VKL_DEV_STARTING with its locks and lists set up (as
// attach allocates it); null when memory is short. Freed with vkl_bdev_free.
vkl_bdev* vkl_bdev_alloc(int32_t index);
void vkl_bdev_free(vkl_bdev* bdev);

const char* vkl_fail_reason_name(uint32_t code);
const char* vkl_bdev_state_name(uint32_t state);
int vkl_bdev_quiesce(vkl_bdev* bdev);
int vkl_bdev_create(vkl_bdev* bdev);
int vkl_switch_read_only(vkl_bdev* bdev, uint32_t reason);
int vkl_fail_device(vkl_bdev* bdev, const char* text);
void vkl_bdev_go_read_only(vkl_log* log, int reason, uint64_t, uint64_t);
// The block device's VKL_DEV_* state.
uint32_t vkl_bdev_state(const vkl_bdev* bdev);
// Under the block device's allocator lock, wakes every writer waiting for
// an erased EB.
void vkl_bdev_wake_allocators(vkl_bdev* bdev);
void vkl_bdev_hw_failure(vkl_log* log);
// Grooms until the log has `needed` erased packets, for the metadata: 0 (a
// shortfall is reported), or -EIO when the log failed meanwhile.
int vkl_log_make_room_for_metadata(vkl_bdev* bdev, uint64_t needed);
// Fills the mapped-range list that follows the header in the caller's
// buffer (the header's capacity entries from `entry0` on): 0 when the list
// filled up, else the map walk's result.
int vkl_collect_mapped_ranges(vkl_bdev* bdev, varkel_ioctl_mapped_ranges* list);
void vkl_bdev_set_read_only(vkl_bdev* bdev);
uint32_t vkl_log_count_valid(vkl_log* log);

// Sector sizes: the device's, and the internal (packet) one.
inline uint32_t vkl_bdev_sector_size(const vkl_bdev* bdev) { return bdev->log.params.sector_size; }
inline uint32_t vkl_bdev_internal_sector_size(const vkl_bdev* bdev) { return bdev->log.geometry.sector_bytes; }

// Whether [first, first + count) lies in the device's sectors (below the
// map's sector limit) or in the system range.
bool vkl_bdev_range_ok(const vkl_bdev* bdev, uint64_t first, uint64_t count);

// ---- write path ----
int vkl_bdev_write(vkl_bdev* bdev, vkl_bio* bio);
bool vkl_write_room_ok(vkl_log* log, uint64_t sectors);
int vkl_write_reserve(vkl_log* log, uint64_t sectors, bool may_wait);
void vkl_write_release(vkl_log* log, uint64_t sectors, uint64_t bytes);
void vkl_write_request_complete(pellix_request* req, kvkl_list_entry* release_list);
// The write's bio completion on a completion thread (the channel's
// completion throttle asked for the hand-over).
void vkl_write_wq_complete(vkl_cpu_wq_item* item, void* context, int32_t status);
int vkl_txn_complete_write_request(pellix_request* req);

// ---- read path ----
int vkl_bdev_read(vkl_bdev* bdev, vkl_bio* bio);
// One round: 0 (the bio completes later, or completed with an error).
int vkl_read_issue(vkl_bio* bio, bool from_request);
void vkl_read_chain_complete(pellix_request* req, kvkl_list_entry* release_list);
int vkl_read_park_check(vkl_log* log, uint16_t eb, vkl_bio* bio, bool built);
// Tests only: called when a read has found its erase block's reclaim mark
// set, before it takes the waiters lock to park (the window in which the
// reclaim may end).
extern void (*vkl_read_before_park)(vkl_log* log, uint16_t eb);
// Splits an extent at its erase block's end: the sectors of the first piece
// and the log position of the rest (all ones when none); -22 when the
// extent lies outside the log or the rest does not fit the next block.
int vkl_read_split_extent(vkl_log* log, uint64_t count, uint64_t pos, uint64_t* head, uint64_t* rest_pos);
void vkl_packet_to_addr(vkl_log* log, uint64_t position, uint16_t* eb, uint32_t* offset);

// ---- discard path ----
// Entry from vkl_bio_submit for a discard of a non-zero size: 0, or -30 /
// -5 / -22 after completing the bio, or -28 / -16 leaving it to its caller.
int vkl_bdev_discard_bio(vkl_bdev* bdev, vkl_bio* bio);
// Builds and submits the discard's request (a trim note or a no-op).
int vkl_discard_issue(vkl_log* log, vkl_bio* bio, uint64_t start, uint64_t count);
// Whether the range holds anything a trim note must cover.
bool vkl_bdev_discard_range(vkl_log* log, uint64_t start, uint64_t count);
void vkl_discard_request_complete(pellix_request* req, kvkl_list_entry* release_list);
// The map side of a completed discard: 0 or a negative error number.
int vkl_bdev_discard_complete(pellix_request* req, int status);

// The trim control request's record (copied from the caller).
struct varkel_trim_record {
    uint64_t start_sector;
    uint64_t sector_count;
    uint8_t wait;
    uint8_t reserved[7];
};
static_assert(sizeof(varkel_trim_record) == 24 && offsetof(varkel_trim_record, wait) == 16);
int vkl_bdev_ioctl_trim(vkl_bdev* bdev, const void* user_record);

// The trim note: one system packet naming one range, 40 bytes.
constexpr uint32_t VKL_TRIM_NOTE_BYTES = 40;
void vkl_trim_note_encode(uint8_t (&note)[VKL_TRIM_NOTE_BYTES], uint64_t start, uint64_t count);

inline vkl_bdev* vkl_log_bdev(vkl_log* log) { return log->owner; }
