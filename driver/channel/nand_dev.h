// The per-channel NAND device record: one per controller pipeline of a card,
// passed to every layer of the driver.
//
// Fields are grouped by the layer that owns them. A layer that needs more
// state adds its fields to its own group (or a pointer to a record of its
// own); nothing depends on the position of a field.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>

#include "driver/channel/dumps.h"
#include "driver/channel/eq.h"
#include "driver/channel/pellix_request.h"
#include "driver/channel/lebmap_record.h"
#include "driver/platform/services/kvkl_list.h"
#include "driver/platform/services/kvkl_sync.h"

struct kvkl_sgl_elem;

struct pellix_eb_info;
struct vkl_log_chan_ops;
struct pellix_ioc_table;
struct pellix_ecc_decoder;

// Channel states (chan_state).
enum : uint32_t {
    PELLIX_CHAN_STARTING = 1,
    PELLIX_CHAN_MINIMAL = 2,
    PELLIX_CHAN_RUNNING = 3,
    PELLIX_CHAN_FAILED = 4,
};

// Channel flag word (chan_flags, every change atomic).
enum : uint32_t {
    PELLIX_CF_STOP = 1u << 16,
    PELLIX_CF_WORKER_EXITED = 1u << 17,
    PELLIX_CF_NEEDS_ISSUE = 1u << 18,
    PELLIX_CF_NEEDS_SYNC = 1u << 19,
    PELLIX_CF_APPEND_GROUP = 1u << 20,
    PELLIX_CF_NEEDS_COMPLETION = 1u << 21,
    PELLIX_CF_WRITE_PREF = 1u << 22,
    PELLIX_CF_BANK_PROBE = 1u << 23,
    PELLIX_CF_FLUSH_DEADLINE = 1u << 24,
    PELLIX_CF_POOL_WAITER = 1u << 25,
    PELLIX_CF_SMP_WORKER = 1u << 26,
    PELLIX_CF_SCAN_FLAGGED = 1u << 27,
    PELLIX_CF_INTR_ARMED = 1u << 28,
    PELLIX_CF_WORKER_AWAKE = 1u << 29,
};

// Register access of the channel. Until the card binding provides its
// register window, the channel reaches the card through these two hooks;
// offsets are from the start of the card's BAR.
struct pellix_regs {
    void* ctx;
    uint32_t (*read32)(void* ctx, uint64_t bar_offset);
    void (*write32)(void* ctx, uint64_t bar_offset, uint32_t value);
    uint32_t page_base;  // register page: 0x8000 (pipeline 0) or 0x10000
    uint32_t wengine_base;  // write engine and command-ring fetcher
    uint32_t rengine_base;  // read engine
    uint32_t comp_base;  // completion block
};

// One hardware command-ring entry: a register write the controller replays.
struct pellix_hwcmd_entry {
    uint32_t value;
    uint32_t reg;  // BAR offset of the target register
};
static_assert(sizeof(pellix_hwcmd_entry) == 8);

enum : uint32_t {
    PELLIX_HWCMD_ENTRIES = 0x20000,
    PELLIX_HWCMD_MASK = 0x1ffff,
    PELLIX_INFLIGHT_READS = 1024,
    PELLIX_EQ_ROWS = 4,  // read settings per pad
    PELLIX_LL_BUFFER_BYTES = 8u << 20,
};

// A software queue of the channel.
struct pellix_queue {
    kvkl_spinlock* lock;  // the lock that guards it
    const char* name;
    uint32_t count;
    kvkl_list_entry list;
};

// Per-processor request cache.
struct pellix_percpu_pool {
    kvkl_spinlock lock;  // user-space threads migrate: the record is locked
    kvkl_list_entry requests;
    uint32_t request_count;
    kvkl_list_entry ioctx;
    uint32_t ioctx_count;
    char pad[64];
};

// Per-type statistics.
struct pellix_type_stats {
    uint64_t inserted;
    uint64_t latency_us;
    uint64_t completed;
    uint64_t bytes;
    uint64_t groomer_bytes;
    uint64_t fg_bytes;
};

// Write-buffer flush bookkeeping the channel calls (the flush layer's
// pellix_flush_default_ops, installed at channel initialisation unless a
// table is already set; null entries do nothing).
struct pellix_flush_ops {
    // A read whose data may still be in the write buffer (parks on flush_q).
    bool (*read_needs_flush)(nand_dev* dev, pellix_request* req);
    // The flush step: pads a partly filled page and requests its flush.
    void (*flush_step)(nand_dev* dev);
    // Requests the flushes of the needed records (after every issue loop),
    // which releases the reads waiting for them.
    void (*release_reads)(nand_dev* dev);
    // Arms the sync deadline for a flush-flagged request just issued.
    void (*arm_deadline)(nand_dev* dev, pellix_request* req);
    uint32_t (*flush_sequence)(nand_dev* dev);
    // Worker pass: when a partly filled page must be flushed (sets needs_sync
    // and needs_issue); returns the wait until the deadline, capped by `wait`.
    uint64_t (*deadline)(nand_dev* dev, uint64_t now, uint64_t wait);
    // A bank completion record: completes the flush records it covers.
    void (*complete)(nand_dev* dev, uint32_t bank, uint32_t tag);
    // Whether a flush up to sequence `seq_end` is still pending (retirement of
    // flush-flagged requests waits for it).
    bool (*pending)(nand_dev* dev, uint32_t seq_end);
    // Waits until every reserved flush record has completed (drain).
    void (*wait_all)(nand_dev* dev);
    // Stuck requests and flushes: true when something is stuck.
    bool (*watchdog)(nand_dev* dev, uint64_t now, bool print);
    // Advances `addr` by `bytes` written at it, reserving and requesting the
    // flush records of the pages they cover (appends and page programs).
    int (*advance)(nand_dev* dev, std::atomic<uint64_t>* addr, pellix_request* req, uint32_t bytes);
};

// One write-buffer page at the append point (128 per channel, used as a
// ring). The bank program charges its commands to `used_res`.
enum : uint32_t { PELLIX_FLUSH_RECORDS = 128, PELLIX_FLUSH_MASK = 127 };

struct pellix_flush_record {
    uint16_t leb;
    uint16_t phys_page;  // the page as the hardware addresses it (last-word-line map applied)
    uint16_t page;  // bank-interleaved page number
    uint32_t page_bytes;  // payload bytes of the bank page
    uint32_t page_offset;  // payload offset in the LEB where the page starts
    uint8_t failed;  // the flush command failed
    uint8_t completed;
    uint8_t put;  // resources returned
    uint16_t bank;
    uint32_t tag;  // bank command tag of the flush command
    uint32_t page_bytes_again;
    uint32_t seq;  // flush sequence number given at reservation
    uint64_t request_time;  // us when the flush was requested
    uint8_t pad_status[PELLIX_PAD_MASK_BYTES];  // failed pads of the flush command (pad mask)
    uint32_t reserved_res[PELLIX_RES_NCLASSES];  // taken over from the append that opened it
    uint32_t used_res[PELLIX_RES_NCLASSES];  // used by its commands and padding
    uint8_t durable_mark;  // the opening append had flag 0x100000
};

// Per-direction DMA statistics of a channel.
struct pellix_dma_stats {
    uint64_t descriptors;  // descriptors issued
    uint32_t without_completion;  // descriptors in a row without the completion bit
};

// Footer of the append erase block as the append path builds it (encoded
// into its footer buffer when written).
struct pellix_footer_state {
    uint32_t leb;
    uint32_t flags;  // bit 0: the closing index is incomplete
    uint16_t chunks;  // index chunks written
    uint16_t chunk_packets;  // packets per index chunk
    uint16_t table_entries;  // 32 once a chunk is recorded
    uint64_t table[32];  // slot = chunk sequence mod 32
};

// The open index chunk of the append erase block (its entries live in the
// chunk's buffer).
struct pellix_index_state {
    uint32_t entries;
    uint32_t capacity;
    uint32_t units;  // packets' payload the chunk buffer holds
    uint32_t expected;  // offset where the next entry's packet is expected
    uint32_t open_offset;  // append offset when the chunk was opened
    uint16_t sequence;
    uint64_t chain;  // the footer table entry this chunk's slot held before
};

// What channel set-up takes from the card's manufacturing information; the
// card layer fills it when it loads that information
// (pellix_setup_inputs_default gives the values of a card that says nothing).
struct pellix_setup_inputs {
    int32_t powercut_level;  // power-cut flush support level, -1 not supported
    uint32_t two_plane;  // 0 never, 1 allowed, 2 (default) MLC parts only
    int32_t slc_mode;  // 1 run as SLC, 0 run as MLC, -1 not given
    uint32_t leb_range_base;  // block range (defaults 0 and 65535)
    uint32_t leb_range_num;
    uint32_t bank_limit;  // banks the channel may use, 0 no limit
    uint8_t page_pair;  // map pages through the page-pair map
    uint32_t clock_period_ps;  // interface clock overrides, 0 none
    uint32_t clock_delay_ps;
    uint32_t valid_delay;
    uint32_t virtual_controllers;  // controllers the card is configured as (1, or 2 when split)
    uint8_t old_format;  // the MID came in the old MID1 layout: the media may be old too
};
void pellix_setup_inputs_default(pellix_setup_inputs* in);

// Per-request issue handler (one per request type; null emits nothing).
typedef void (*pellix_issue_fn)(nand_dev* dev, pellix_request* req);

struct pci_dev;

// A record an upper layer keeps per channel, reached through a pointer so
// that this header names none of the upper layers. The layer makes it on its
// first use (get(), where the record's type is complete; null when memory
// runs out); it lives as long as the channel record, which frees it: the
// channel outlives every layer above it, and the records are plain data. A
// record that holds memory of its own names, once, how to give it back
// (on_free): the channel calls that before it frees the record.
template <typename T>
class pellix_layer_rec {
public:
    pellix_layer_rec() = default;
    pellix_layer_rec(const pellix_layer_rec&) = delete;
    pellix_layer_rec& operator=(const pellix_layer_rec&) = delete;
    ~pellix_layer_rec()
    {
        T* rec = rec_.load(std::memory_order_acquire);
        if (void (*release)(T*) = release_.load(std::memory_order_acquire); rec && release) release(rec);
        ::operator delete(rec);
    }
    void on_free(void (*release)(T*)) { release_.store(release, std::memory_order_release); }
    // The record, null when the layer never made it (readers that must not make it).
    T* peek() const { return rec_.load(std::memory_order_acquire); }
    T* get()
    {
        static_assert(std::is_trivially_destructible_v<T> && alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
        T* rec = rec_.load(std::memory_order_acquire);
        if (rec) return rec;
        void* mem = ::operator new(sizeof(T), std::nothrow);
        if (!mem) return nullptr;
        T* made = new (mem) T{};
        if (rec_.compare_exchange_strong(rec, made, std::memory_order_acq_rel, std::memory_order_acquire)) return made;
        ::operator delete(mem);  // another thread made it first
        return rec;
    }

private:
    std::atomic<T*> rec_{};
    std::atomic<void (*)(T*)> release_{};
};

struct pellix_board_chan;
struct vkl_bdev_chan;
struct vkl_ctl_chan;
struct vkl_format_chan;
struct vkl_log_chan;

struct nand_dev {
    // --- identity and registers ---------------------------------------------
    char name[16];  // "kcd%u"
    void* pipeline;
    const pci_dev* pdev;  // the card's PCI function (card layer; null: none known)
    pellix_regs regs;

    // --- channel state ------------------------------------------------------
    kvkl_state chan_state;
    std::atomic<uint32_t> chan_flags;
    std::atomic<uint32_t> fail_defer;
    uint32_t failures;  // times the channel was failed (diagnostics)

    // --- geometry -----------------------------------------------------------
    uint32_t num_erase_blocks;
    uint32_t planes;
    uint32_t banks;
    uint32_t banks_log2;
    uint32_t data_pads;
    uint32_t parity_pads;
    uint32_t total_pads;
    uint32_t column_unit;
    uint32_t pad_byte_slots;
    uint32_t block_num_pages;
    uint16_t lwl_mapped_out_pages;
    uint32_t pad_page_bytes;
    uint32_t page_size;
    uint32_t word_bytes;
    uint32_t ecc_correctable;
    uint32_t ecc_hw_correction;
    uint32_t ecc_chunk_size;
    uint32_t ecc_chunk_size_raw;
    uint32_t ecc_expected_bits;
    uint32_t ecc_layout_ctl;  // the ECC and layout control (1052) as set-up wrote it
    uint32_t eb_header_bytes;
    uint32_t eb_footer_bytes;
    uint32_t packet_data_bytes;
    uint32_t packet_bytes;
    uint32_t index_mode;

    // --- NAND part and bank addressing (set by identification and set-up) --
    uint32_t two_plane_mode;  // 0 none, else 1, 2 or 3
    uint32_t read_cmd_mode;  // read address sequence
    uint32_t prog_mode;  // programming mode (0 = single plane)
    uint32_t addr_page_bits;  // page bits of the row address
    uint32_t addr_plane_bits;  // block-address bits of the row above the page bits
    uint32_t page_shift;
    uint32_t block_base;  // block range base
    uint32_t phys_banks;  // physical banks; banks above set chip_select_bit
    uint32_t chip_select_bit;
    uint8_t page_pair_map;  // map pages through the pair map
    uint8_t same_page_no_row;  // mode-0 same-page reads need no row address
    uint8_t cache_pages;  // same-page reads continue the bank's last page
    uint8_t raw_mode;
    uint32_t block_remap_n, block_remap_m;  // block b >= n maps to b + m (n = 0: none)
    uint32_t transfer_factor;  // 1, or 2 in the DDR modes
    uint32_t interface_mode;  // 0 SDR, 1 toggle DDR, 2 ONFi DDR
    uint32_t bus_hold;  // DDR stripe padding unit
    uint32_t read_disturb_limit;  // reads per bank between erases (0 = none)

    // --- channel hardware set-up and NAND identification (hw_setup.h) ------
    pellix_setup_inputs setup_in;  // the channel set-up's own inputs (the card layer fills them before it)
    uint32_t ctrl_kind;  // PELLIX_REG_KIND bits 0-6: 2 or 3 (0 unknown)
    uint32_t ctrl_features;  // register 4612
    uint8_t clock_programmable;  // kind 3: interface clock set through the reconfiguration port
    uint8_t ddr_capable;  // kind 3
    uint8_t phase_inversion;  // kind 3 and register 4664 bit 0
    std::atomic<uint8_t> strict_sync;  // the board and the control device change it while writes run
    uint8_t flash_params_held;  // the flash-format parameter copy is counted (released at stop)
    int32_t use_modules;  // the channel's copy of USE_MODULES
    uint32_t banks_wired;  // register 216 bits 16-31
    uint32_t status_group_pads;  // pads per status group of register 4152 (4, or 10)
    uint32_t pads_per_module;  // the controller's pads-per-module word
    uint32_t modules;  // modules in use
    uint32_t min_pads;  // fewest good pads a bank may keep
    uint32_t bad_pads[PELLIX_PAD_MASK_BYTES / 4];  // one bit per bank, plane and pad
    uint32_t read_disturb_limit2;  // the second read limit (20,000 when unset)
    uint32_t rw_divisor, rw_limit, rw_ratio;  // read-window words (read-window support)
    uint64_t tag_seed;  // time the tag generators were last seeded from
    uint8_t nand_id[8];  // canonical READ ID bytes
    // Identified part.
    uint8_t mfr;
    uint8_t cell_mlc;
    uint32_t page_data_bytes, page_spare_bytes, page_bytes;
    uint32_t pages_per_block_log2;
    uint32_t blocks_log2;
    uint32_t blocks_per_plane;
    uint32_t luns_per_ce;
    uint32_t clock_period_ps, clock_delay_ps, valid_delay;
    uint32_t transfer_factor2;  // the second copy of transfer_factor
    uint8_t timing_sets[3][40];  // bus timing sets by interface mode
    const struct pellix_op_times* op_times;
    uint64_t nand_clock_hz, aux_clock_hz;
    uint32_t mode_word;  // shadow of register 288
    uint8_t timing_mode[2];  // bits 5-9 of 288: chip-selected, otherwise
    uint32_t chip_retire_threshold;
    // Equalization parameters of the part.
    uint32_t eq_config;
    uint16_t eq_reg_addr[4];
    uint8_t eq_cmd[4];
    uint8_t eq_settings;
    int8_t eq_min, eq_max, eq_step;
    int8_t rr_low, rr_high;
    uint8_t rr_step;
    int8_t eq_default;

    // --- limits derived by set-up (validation) -------------------------------
    uint32_t max_request_bytes;
    uint32_t min_page_size;
    uint32_t max_append_nand_bytes;

    // --- LEB map and EB info table ------------------------------------------
    pellix_lebmap* lebmap;
    pellix_eb_info* eb_info;
    kvkl_spinlock leb_lock;  // per-LEB runtime words

    // --- log owner -------------------------------------------------------------
    // The table of the log (or the format) holding the channel; the issue path
    // reads it under the issue lock. The log itself is in the log's record.
    const vkl_log_chan_ops* log_ops;

    // --- request pools -----------------------------------------------------
    kvkl_spinlock pool_lock;
    kvkl_list_entry free_requests;
    std::atomic<uint32_t> free_request_count;  // changes under pool_lock; a put peeks without it
    kvkl_list_entry free_ioctx;
    std::atomic<uint32_t> free_ioctx_count;
    kvkl_cv pool_cv;
    pellix_percpu_pool* percpu_pools;
    uint32_t percpu_count;
    uint32_t max_requests;
    kvkl_sgl* ioctx_sgls;  // every context's scatter list, one block
    kvkl_sgl_elem* ioctx_sgl_elems;  // their elements, one block
    kvkl_spinlock pool_bytes_lock;
    uint64_t pool_bytes;
    uint64_t pool_bytes_peak;
    kvkl_list_entry all_requests;  // every request and context the pools own
    kvkl_list_entry all_ioctx;

    // --- queues, in-flight rings, resources, scheduler ----------------------
    kvkl_spinlock queue_lock;
    kvkl_spinlock issue_lock;
    // Set under the issue lock by an issue step that left requests for the
    // worker to complete (refused or without hardware work).
    uint8_t issue_left_completion;
    kvkl_spinlock rr_lock;
    kvkl_spinlock resource_lock;
    kvkl_spinlock sched_lock;
    pellix_queue ordered_q;
    pellix_queue read_q[PELLIX_MAX_BANKS];
    pellix_queue groomer_ordered_q;
    pellix_queue groomer_read_q[PELLIX_MAX_BANKS];
    pellix_queue zero_q;
    pellix_queue fail_q;
    pellix_queue flush_q;
    pellix_queue rr_q;
    pellix_queue hold_q;
    uint64_t queue_seq_next;
    std::atomic<uint32_t> queued;
    std::atomic<uint32_t> urgent_queued;
    std::atomic<uint32_t> hold_count;
    // `inserted` counts under queue_lock, the rest on retirement's threads (by
    // atomic adds); plain members, as the records are copied whole.
    pellix_type_stats type_stats[PELLIX_REQ_NTYPES];
    pellix_request* inflight_reads[PELLIX_INFLIGHT_READS];
    uint32_t read_head, read_tail;  // handed over by pellix_ring_index and pellix_ring_index_set (below)
    std::atomic<uint32_t> read_bytes_issued, read_bytes_retired;  // issue and retirement run on different threads
    std::atomic<uint32_t> bank_reads[PELLIX_MAX_BANKS];
    uint64_t single_bank_reads, multi_bank_reads;
    pellix_request** inflight_ordered;  // max_requests slots
    uint32_t ordered_head, ordered_tail;
    std::atomic<uint32_t> ordered_bytes_issued, ordered_bytes_retired;
    uint32_t resource_max[PELLIX_RES_NCLASSES];
    uint32_t resource_avail[PELLIX_RES_NCLASSES];
    uint32_t resource_returned[PELLIX_RES_NCLASSES];
    uint8_t resource_waiting;
    uint8_t resource_blocked;
    uint8_t group_in_progress;
    uint8_t use_new_io_sched;
    uint32_t sched_bank;
    uint32_t fg_streak, gr_streak;
    uint32_t batch_waits, batch_queued;
    uint32_t throttle_waits;
    uint64_t reads_by_scan_depth[33];
    uint64_t reads_blocked, reads_merged;
    uint64_t issued_count;
    const pellix_flush_ops* flush_ops;

    // --- hardware command ring, bank commands, serials -----------------------
    pellix_hwcmd_entry* hwcmd_ring;
    uint32_t hwcmd_index;  // next entry to write
    uint32_t hwcmd_posted;  // entries already posted
    uint32_t pending_params;  // parameter bytes since the last accounted command
    uint32_t bank_tag[PELLIX_MAX_BANKS];  // issued command count (24-bit)
    uint32_t bank_since_forced[PELLIX_MAX_BANKS];
    uint32_t bank_resets[PELLIX_MAX_BANKS];
    uint8_t bank_busy[PELLIX_MAX_BANKS];
    uint16_t bank_last_leb[PELLIX_MAX_BANKS];
    uint16_t bank_last_page[PELLIX_MAX_BANKS];
    uint32_t pkt_serial;  // packetizer commands issued (23-bit)
    uint32_t depkt_serial;  // depacketizer commands issued (16-bit)
    uint32_t chunk_serial;  // ECC chunks read (24-bit)
    uint32_t dma_write_serial;  // 24-bit
    uint32_t dma_read_serial;  // 24-bit
    uint32_t rber_serial;  // 24-bit
    uint64_t pkt_cmds, depkt_cmds;  // command counters
    uint32_t xfer_final_pieces;
    uint16_t* lwl_map;  // block_num_pages entries, null when none
    uint32_t lwl_pad_pages;
    // ECC set-up inputs
    uint8_t ecc_enable;
    uint8_t force_soft_ecc;
    uint8_t use_cmd_timeouts;
    uint32_t ecc_strength;
    // Completed tags and serials: the drain sets them, retirement and the bank
    // waits read them on other threads.
    std::atomic<uint32_t> command_completion_tag[PELLIX_MAX_BANKS];
    std::atomic<uint32_t> dma_reads_done, pkt_done, rber_done;

    // --- worker ------------------------------------------------------------
    // Wakes the channel worker (installed with the worker; null: nobody to wake).
    void (*worker_wake_fn)(nand_dev* dev);
    // Drains the completion ring once (bank waits poll through it).
    void (*poll_completions)(nand_dev* dev);

    // --- equalization (read settings) ---------------------------------------
    uint8_t eq_capable;
    uint8_t eq_mask;  // each pad's setting byte is masked with this (0xff or 0x7f)
    uint32_t eq_mode;  // bit 29: send the plane-0 row after the settings; bit 30: a zero column first
    // Settings reads use and their learned part: per LEB and bank,
    // PELLIX_EQ_ROWS rows (one per setting) of total_pads bytes (row r, pad p
    // at r x total_pads + p), one allocation (eq_correction follows
    // eq_current); null: the channel keeps none.
    uint8_t* eq_current;
    uint8_t* eq_correction;
    pellix_eq_table* eq_table;  // model tables (null: every model offset is 0)
    pellix_eq_mid eq_mid;  // ageing words of the manufacturing information
    kvkl_spinlock eq_lock;
    uint8_t eq_held[PELLIX_MAX_BANKS][4 * PELLIX_MAX_PADS];  // what each bank holds
    uint8_t eq_held_valid[PELLIX_MAX_BANKS];

    // --- inputs of request validation kept by other layers ---------------------
    // Read by every submission's checks: they stay here, a hop away from none.
    std::atomic<uint64_t> append_point;  // NAND address of the append point (LEB 65535 = none)
    uint8_t bypass_ecc;  // the channel's copy of BYPASS_ECC
    uint8_t slc_mode_feature;  // the part switches to SLC operation by feature 0x91

    // --- other layers add their groups below --------------------------------
    // --- card links and channel life ------------------------------------------
    nand_dev* master;  // the card's master channel (itself on the master)
    nand_dev* next_channel;  // next channel of the same card
    uint32_t init_marks;  // what channel initialisation built (undo order)
    uint8_t ctrl_gen2;  // controller generation flag (set-up)
    uint8_t powercut_flush;  // power-cut flush enabled on the channel
    std::atomic<uint8_t> self_check_running;  // DMA self-check in progress (the watchdog reads it)
    uint8_t worker_running;  // the worker thread was started
    uint8_t attach_disabled;  // set by the channel's own start (map load), so kept here
    uint8_t vc_transition_pending;  // the channel's start found an unfinished virtual-controller split or merge
    // Memory preallocation of the card, minimal-mode reasons, the power
    // monitor's alert: in the board's record (board_rec).
    // The log's metadata footprint: in the log's record (log_rec).
    std::atomic<uint32_t> probe_mask[PELLIX_PAD_MASK_BYTES / 4];  // bank-probe failures (the drain sets them)
    std::atomic<uint64_t> bytes_appended, erases;
    uint32_t pkt_quiet_cmds;  // packetizer commands in a row without a completion interrupt
    // The channel's own seams, installed by the channel (its DMA set-up and
    // equalization, and its initialisation); null: nothing to do.
    void (*dma_write_descriptors)(nand_dev* dev, pellix_request* req);
    void (*eq_reset_leb)(nand_dev* dev, uint32_t leb);
    // Clears the LEB's learned corrections and recomputes its settings (set
    // only while the channel equalizes).
    void (*eq_clear_leb)(nand_dev* dev, uint32_t leb);
    // The channel's reset (pellix_channel_reset), for the board layer's
    // upgrade of old media; set at channel initialisation.
    int (*channel_reset)(nand_dev* dev);

    // --- completion ring and worker --------------------------------------------
    uint32_t* comp_ring;  // 0x40000 words the card writes (DMA): read and cleaned through std::atomic_ref
    uint64_t comp_ring_bus;
    uint64_t hwcmd_ring_bus;
    std::atomic<uint32_t> comp_index;  // next word to read: the drain's; others peek at it
    uint32_t comp_clean;  // first word not yet cleaned
    kvkl_spinlock intr_lock;
    kvkl_spinlock mask_lock;
    kvkl_spinlock worker_lock;
    kvkl_spinlock exit_lock;
    kvkl_cv worker_cv;
    kvkl_cv exit_cv;
    uint8_t in_drain;
    // Set when a read with no hardware work was issued: no completion record
    // will retire it, so the next drain retires reads without one.
    std::atomic<uint32_t> quiet_reads;
    std::atomic<uint8_t> lost_bus_check;
    uint32_t empty_drains;  // only under intr_lock: a plain word
    std::atomic<uint64_t> drains;  // drains that consumed words (waiters watch it)
    uint32_t rber_expected, rber_offset;
    uint32_t last_chunk_report;
    uint64_t upset_rearm_time;  // ticks, 0 = none
    std::atomic<uint32_t> upsets_single, upsets_fatal, upsets_multi;
    std::atomic<uint32_t> last_state;  // the worker's last look at chan_state (wakers compare)
    // us: last progress seen (by the worker, or a pass that completed on a
    // submitter's thread)
    std::atomic<uint64_t> progress_time;
    std::atomic<uint64_t> last_completion_time;  // us (the watchdog reads it)
    std::atomic<uint64_t> worker_passes;  // passes run by the worker
    uint32_t pci_snapshot_slot;
    uint64_t pci_snapshot_time;
    pellix_pci_counter_history pci_counter_history;  // the card's master channel keeps it
    uint32_t rate_passes, rate_done, completion_rate;
    // Held by whoever retires and completes ordered requests (the worker, an
    // issue pass whose interrupt brought their records, a failing pass):
    // they retire strictly in issue order, one thread at a time.
    std::atomic<uint8_t> completing;
    uint64_t rate_eval_time;
    uint8_t rate_throttle;
    uint32_t ecc_check_record_bytes;  // payload of a check-bytes record, less 4
    uint32_t ecc_check_buffer[256];
    uint32_t cmd_fail_unclaimed;
    std::atomic<uint32_t> cpu_misses;  // completion-queue processor misses

    // --- retirement ---------------------------------------------------------------
    kvkl_spinlock last_append_lock;
    uint64_t last_append_addr;

    // --- DMA engines, buffer tables, ECC engine, read path ---------------------
    pellix_dma_stats dma_stats[2];  // write, read
    uint8_t dma_running;  // engines started
    pellix_ioc_table* ioc_tables;  // opener, footer, index buffers
    uint32_t dry_run_bytes;  // write-path dry run at channel start
    uint32_t ecc_mode;  // 1: the driver has the controller flip located bits
    uint32_t ecc_m;  // field degree
    uint32_t ecc_poly;
    uint32_t ecc_n, ecc_k;  // codeword and payload bits of a chunk
    pellix_ecc_decoder* ecc_dec;
    uint64_t* soft_ecc_corrections;  // t x 33 counters
    uint64_t ecc_events, ecc_corrected_bits, ecc_uncorrectable;
    uint32_t depkt_leftover;  // bytes of the last chunk the next read discards first
    std::atomic<uint64_t> bytes_read;

    // --- append path: footer and open index chunk of the append EB -----------
    // Valid while the footer (index) buffer table's filling slot is set.
    pellix_footer_state append_footer;
    pellix_index_state append_index;

    // --- write-buffer flush records (flush.h) ------------------------------------
    // Ring indices (mod 128): [completed, requested) wait for completion,
    // [requested, needed) wait to be requested, [needed, reserved) is the
    // partly filled page at the append point (at most one).
    pellix_flush_record flush_records[PELLIX_FLUSH_RECORDS];
    // The indices and the sequence change under flush_lock; the watchdog and
    // the issue step's sequence hook read them without it (atomically).
    uint32_t flush_reserved, flush_needed, flush_requested, flush_completed;
    uint32_t flush_sequence;  // the last sequence number given
    kvkl_spinlock flush_lock;  // the records and indices
    // The issue step and the worker both set these, under no common lock.
    std::atomic<uint32_t> sync_needed;  // urgency of the pending partial flush: 0 lazy, 1 soon, 2 now
    std::atomic<uint64_t> sync_time;  // us when the partial page must be flushed, 0 none
    uint32_t nand_last_command_b[PELLIX_MAX_BANKS];  // 1 after a flush command went to the bank
    uint32_t nand_last_plane_b[PELLIX_MAX_BANKS];  // plane of the last row address sent to the bank (dumps)
    uint64_t flush_point;  // where the bytes last advanced ended (padding starts there)
    uint64_t flush_steps, flush_pad_bytes;
    // Pages lost (failed beyond parity) while no flushing barrier that orders
    // behind them was in flight: the first such barrier to retire fails for
    // them (flush_lock). Sequences of the first and the last such page.
    uint32_t flush_unreported_first, flush_unreported_last;
    uint8_t flush_unreported;
    // The sequences of the last pages lost (0 none), kept whoever is told:
    // a caller that waits for a page's flush instead of flushing it asks
    // here (varkel_flush_lost).
    uint32_t flush_lost_recent[8];
    uint32_t flush_lost_next;

    // --- flash log (driver/log) ---------------------------------------------
    std::atomic<uint32_t> attach_state;  // 1 idle, ..., 10 log failed; the channel lock runs on it, so kept here
    pellix_layer_rec<vkl_log_chan> log_rec;  // the rest of the log's (driver/log/vkl_log_chan.h)

    // --- read retry and pad failures (readretry.h, padfail.h) -------------------
    // One slot per LEB and bank (slot = LEB x 8 + bank); null for a channel
    // without erase blocks. Slot ownership and rr_q change under rr_lock.
    pellix_rr_slot* rr_slots;
    uint32_t rr_slot_count;
    uint32_t bank_pad_choice[PELLIX_MAX_BANKS];  // the last substituted pad that worked, all ones none
    std::atomic<uint64_t> rr_rotations, rr_rotations_ok, rr_sweeps, rr_sweep_steps;
    // Errors per NAND chip (bank, pad), saturating at 255.
    std::atomic<uint8_t> chip_errors[PELLIX_MAX_BANKS][PELLIX_MAX_PADS];

    // --- set by controller start (driver/board) --------------------------------
    pellix_layer_rec<pellix_board_chan> board_rec;  // driver/board/board_chan.h (also the firmware information block)

    // --- control device (driver/control) --------------------------------------
    pellix_layer_rec<vkl_ctl_chan> ctl_rec;  // the rest of the control device's (driver/control/ctl_common.h)

    // --- channel lock: the block device or a format holds the channel --------
    // The counts, holder and user kind change under user_mutex; attach_state
    // (above) says what the exclusive holder is doing, and its waiters sleep
    // on attach_cv under attach_lock.
    kvkl_fast_mutex user_mutex;
    uint32_t lock_shared;  // channel-open holders
    uint32_t lock_exclusive;  // the block device or a format
    char lock_holder[33];  // the exclusive holder's name ("format", "kcdN"), "" none
    uint32_t user_kind;  // 0 none, 1 block device, 2 format
    pellix_layer_rec<vkl_bdev_chan> bdev_rec;  // the holding block device (driver/blockdev/vkl_bdev_chan.h)
    kvkl_spinlock attach_lock;
    kvkl_cv attach_cv;

    // --- low-level format (driver/log/vkl_format.h) ------------------------------
    pellix_layer_rec<vkl_format_chan> format_rec;
};

// An EB's read settings follow its age: a new erase count (an erase, or one
// restored at attach or format) starts them again, on a channel that equalizes.
inline void pellix_eq_restart_leb(nand_dev* dev, uint32_t leb)
{
    if (dev->eq_capable && dev->eq_reset_leb) dev->eq_reset_leb(dev, leb);
}

// Counters (bytes appended and read, erases, bytes in flight): written on
// the I/O paths, read on other threads (the board's monitor, the issue
// step's budget); relaxed atomics are enough.
template <typename T>
inline void pellix_count_add(std::atomic<T>& counter, std::type_identity_t<T> n)
{
    counter.fetch_add(n, std::memory_order_relaxed);
}
template <typename T>
inline T pellix_count_get(const std::atomic<T>& counter)
{
    return counter.load(std::memory_order_relaxed);
}
template <typename T>
inline void pellix_count_set(std::atomic<T>& counter, std::type_identity_t<T> v)
{
    counter.store(v, std::memory_order_relaxed);
}

// Channel flag helpers (atomic).
uint32_t pellix_chan_flags_set(nand_dev* dev, uint32_t bits);  // returns old word
uint32_t pellix_chan_flags_clear(nand_dev* dev, uint32_t bits);  // returns old word
uint32_t pellix_chan_flags(const nand_dev* dev);
bool pellix_channel_failed(const nand_dev* dev);

// In-flight rings: the issue step fills a slot, then moves the head; the
// drain, the worker and the watchdog read slots and indices on other threads,
// and retirement clears the slot, then moves the tail. Slots and indices are
// handed over with release stores and acquire loads, so that whoever finds a
// request in a slot also sees what the issue step recorded in it.
inline pellix_request* pellix_slot_get(pellix_request* const& slot)
{
    return std::atomic_ref<pellix_request*>(const_cast<pellix_request*&>(slot)).load(std::memory_order_acquire);
}
inline void pellix_slot_set(pellix_request*& slot, pellix_request* r)
{
    std::atomic_ref<pellix_request*>(slot).store(r, std::memory_order_release);
}
inline uint32_t pellix_ring_index(const uint32_t& index)
{
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(index)).load(std::memory_order_acquire);
}
inline void pellix_ring_index_set(uint32_t& index, uint32_t value)
{
    std::atomic_ref<uint32_t>(index).store(value, std::memory_order_release);
}

// The append point changes only in the issue step (issue lock held), also
// through the flush layer's advance; validation reads it on the submitter's
// thread without that lock.
inline uint64_t pellix_append_point(const nand_dev* dev, std::memory_order order = std::memory_order_relaxed)
{
    return dev->append_point.load(order);
}
inline void pellix_append_point_set(nand_dev* dev, uint64_t addr)
{
    dev->append_point.store(addr, std::memory_order_relaxed);
}

// Log messages name the channel first.
const char* pellix_dev_name(const nand_dev* dev);

// Register access and failure hooks.
void pellix_reg_write(nand_dev* dev, uint32_t page_reg, uint32_t value);
uint32_t pellix_reg_read(nand_dev* dev, uint32_t page_reg);
void pellix_fail_channel(nand_dev* dev);
void pellix_worker_wake(nand_dev* dev);
