// The background scanner and the scan selector of an attached log: two
// threads per log. The selector gives every erase block (EB) a daily scan
// slot and queues the EBs whose slot has passed; the scanner reads a sample
// of every page of each queued EB with check reads, keeps per-chip
// corrected-bit statistics and decides whether the EB needs urgent or
// refresh grooming. On the way it marks suspect chips, retires chips that
// fail again and again, checks pads whose failures pile up and, on
// equalizing channels, tunes the EB's read settings (vkl_eq_tune_eb).
//
// Times are seconds since 1970 held in 64 bits; the EB info table keeps
// them in unsigned 32 bits (good until 2106), and every age is taken as a
// signed 64-bit difference.
#pragma once

#include <cstdint>

#include "driver/channel/pellix_request.h"
#include "driver/channel/scan_reads.h"
#include "driver/platform/services/kvkl_sync.h"

struct nand_dev;
struct vkl_log;
struct vkl_log_eb;

constexpr uint32_t VKL_SCAN_SETTINGS_BYTES = PELLIX_MAX_BANKS * 4 * PELLIX_MAX_EQ_PADS;

// Thread flags of both records.
enum : uint32_t { VKL_SCAN_STOP = 1u << 0, VKL_SCAN_ENDED = 1u << 1 };

constexpr uint32_t VKL_SCAN_DAY_S = 86400;
constexpr uint64_t VKL_SCANNER_PERIOD_US = 30000000;
// Groom reason of a refresh.
constexpr uint32_t VKL_GROOM_REASON_REFRESH = 3;

struct vkl_scanner {
    vkl_log* log;
    int32_t active_eb;  // -1 when none (atomic)
    kvkl_spinlock lock;  // flags, awake, the wait on cv
    kvkl_cv cv;
    uint32_t awake;
    uint32_t flags;
    uint32_t started;
    varkel_ioctx* request;  // taken at start, used for every read
    uint8_t model_settings[VKL_SCAN_SETTINGS_BYTES];
    uint8_t current_settings[VKL_SCAN_SETTINGS_BYTES];
    uint8_t working_settings[VKL_SCAN_SETTINGS_BYTES];
    pellix_rber_stats counts;  // per-chip counts of the last check read
    vkl_scan_stats stats;
    vkl_scan_stats stats_minus, stats_base, stats_plus;
    int8_t direction[PELLIX_MAX_BANKS][PELLIX_MAX_EQ_PADS];
    uint8_t failure_snapshot[PELLIX_MAX_BANKS][PELLIX_MAX_EQ_PADS];
    uint32_t suspect_pad[PELLIX_MAX_BANKS];  // all ones: none
    uint32_t chip_failures[PELLIX_SCAN_CHIPS];
    uint32_t chip_retired[PELLIX_SCAN_CHIPS];
    uint64_t scratch;  // the check reads' 8-byte data target
};

struct vkl_scan_selector {
    vkl_log* log;
    kvkl_spinlock lock;
    kvkl_cv cv;
    uint32_t awake;
    uint32_t flags;
};

// ---- threads (attach and detach) ----------------------------------------------
int vkl_scanner_start(vkl_log* log);
int vkl_scan_selector_start(vkl_log* log);
void vkl_scanner_stop(vkl_log* log);
void vkl_scan_selector_stop(vkl_log* log);
void vkl_scanner_wake(vkl_log* log);
// The "scanner" directory in the log's groomer directory (done by the start
// when that directory exists); removed by the stop.
int vkl_scanner_kinfo(vkl_log* log);

// ---- work items of the threads ------------------------------------------------
// Seconds since 1970 (0 when the clock cannot say).
int64_t vkl_scan_now_s();
// Start of the EB's most recent daily slot at now_s: the day's slots spread
// the EBs evenly over 24 hours.
uint64_t vkl_scan_slot(uint32_t num_erase_blocks, uint32_t eb, int64_t now_s);
// Whether the selector asks for the EB at now_s (slot a day and a second
// ago, or its extra interval passed).
bool vkl_scan_due(uint32_t scan_slot, uint32_t scan_interval, int64_t now_s);
// Whether the EB's data is young (erased less than a day before now_s).
bool vkl_scan_young(nand_dev* dev, uint32_t eb, int64_t now_s);
// Asks for a normal scan of every due data EB of the log (selector enabled only).
void vkl_scan_selector_queue_due(vkl_log* log, int64_t now_s);

void vkl_scanner_scan_eb(vkl_scanner* s, vkl_log* log, vkl_log_eb* e, uint32_t eb, const uint8_t* settings);
bool vkl_scan_evaluate(nand_dev* dev, uint32_t eb, vkl_scan_stats* stats);
bool vkl_scanner_needs_refresh(nand_dev* dev, uint32_t eb, int64_t now_s);
uint8_t vkl_scanner_check_parity_pads(vkl_scanner* s, uint32_t eb);
void vkl_scanner_pad_checks(vkl_scanner* s);
void vkl_scanner_check_suspect_pad(vkl_scanner* s, uint32_t bank);
bool vkl_scanner_check_bank(vkl_scanner* s, uint32_t eb, uint32_t bank);
bool vkl_scanner_recheck_pad(vkl_scanner* s, uint32_t eb, uint32_t bank);
// Work on one EB taken from a scan list (the scanner thread's step).
void vkl_scanner_work_eb(vkl_scanner* s, vkl_log_eb* e);
pellix_request* vkl_scanner_prepare_request(vkl_scanner* s);
// Whether a chip's per-read counts are dispersed: variance above the
// square of the mean, the mean at least a quarter bit.
bool vkl_scan_chip_dispersed(const vkl_scan_chip* c);
// Corrected bits per million raw bits.
uint64_t vkl_scan_chip_rate(const vkl_scan_chip* c);

// ---- equalization tuning ------------------------------------------------------
uint32_t vkl_eq_tune_eb(vkl_scanner* s, vkl_log* log, vkl_log_eb* e, uint32_t eb);
bool vkl_eq_step_all(vkl_scanner* s, nand_dev* dev, int sign);
struct vkl_eq_pad_sum {
    uint64_t bits;
    uint64_t corrected;
};
void vkl_eq_pad_sums(const nand_dev* dev, const vkl_scan_stats* stats, vkl_eq_pad_sum* out, uint32_t bank,
                     uint32_t pad);
int vkl_eq_choose_direction(const nand_dev* dev, vkl_scanner* s, uint32_t bank, uint32_t pad);
bool vkl_eq_step_improved(const nand_dev* dev, vkl_scanner* s, uint32_t bank, uint32_t pad);
