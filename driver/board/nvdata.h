// NV data: the card's life history (lifetime byte counters, powered-on time,
// the lifetime governor's flags and dates, usage and temperature samples),
// a 16,028-byte block carried at offset 200 of every erase-block opener (see
// nvdata_format.md beside this file). One live copy per pipeline, updated
// whenever an opener is written and found again at start-up.
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/platform/services/kvkl_sync.h"

struct pellix_pipeline;
struct nand_dev;

inline constexpr uint32_t PELLIX_NVDATA_BYTES = 16028;
inline constexpr uint32_t PELLIX_NVDATA_OPENER_OFFSET = 200;  // in the erase-block opener
inline constexpr uint32_t PELLIX_NVDATA_OPENER_BYTES = 16584;  // the opener the live record copies

// The fields of an erase-block opener (the log's record, in host order as the
// log hands it) that the NV data reads; the log asserts its record against them.
enum : uint32_t {
    PELLIX_OPENER_FORMAT_VERSION = 10,  // u16
    PELLIX_OPENER_RESCAN_LEVEL = 105,  // u8
    PELLIX_OPENER_FEATURES = 106,  // u8
    PELLIX_OPENER_VOLUME_ID = 112,  // two u64
    PELLIX_OPENER_SECTOR_SIZE = 128,  // u32
    PELLIX_OPENER_CAPACITY = 136,  // u64
    PELLIX_OPENER_FORMAT_FLAGS = 169,  // u8
    PELLIX_OPENER_SEQUENCE = 176,  // u64
};
inline constexpr uint32_t PELLIX_NVDATA_MAGIC = 0xc0ffee00u;  // version in the low byte
inline constexpr uint32_t PELLIX_NVDATA_VERSION = 6;
inline constexpr uint32_t PELLIX_NVDATA_USAGE_CAP = 490;
inline constexpr uint32_t PELLIX_NVDATA_USAGE_ENTRY = 28;
inline constexpr uint32_t PELLIX_NVDATA_TEMP_CAP = 180;
inline constexpr uint32_t PELLIX_NVDATA_TEMP_ENTRY = 12;
inline constexpr uint64_t PELLIX_NVDATA_MAX_BYTES = 788400000000000000ull;  // any byte counter
inline constexpr uint64_t PELLIX_NVDATA_DEFAULT_LIFESPAN = 94608000;  // three 365-day years
inline constexpr uint64_t PELLIX_NVDATA_MAX_TARGET_AHEAD = 189216000;  // six 365-day years

// Governor flags (offset 64).
enum : uint32_t {
    PELLIX_NVGOV_BYPASS = 0x1,  // lifetime extender off
    PELLIX_NVGOV_LOADED = 0x2,  // cleared whenever the block is loaded
    PELLIX_NVGOV_FORMATTED = 0x4,  // set at format time while bit 1 is set
};

struct pellix_nvdata_usage_entry {
    uint32_t seconds;  // since creation
    uint64_t phys_read;
    uint64_t logical_written;
    uint64_t phys_written;
};

struct pellix_nvdata_temp_entry {
    uint32_t seconds;  // since creation
    uint32_t covered;  // seconds since the previous entry
    int8_t ctrl_max, ctrl_mean, low_max, low_mean;
};

// The block decoded (host order); pellix_nvdata_encode/decode give its bytes.
struct pellix_nvdata_block {
    uint32_t magic;
    uint64_t update_count;
    uint64_t created;
    uint64_t updated;
    uint64_t phys_written;
    uint64_t logical_written;
    uint64_t phys_read;
    uint64_t logical_read;
    uint32_t powered_on;
    uint32_t governor;
    uint64_t target_date;
    uint64_t start_date;
    uint32_t word84;  // 128 in a created block
    int8_t ctrl_temp;
    int8_t low_temp;
    uint16_t usage_cap, usage_size, usage_count;
    pellix_nvdata_usage_entry usage[PELLIX_NVDATA_USAGE_CAP];
    uint16_t temp_cap, temp_size, temp_count;
    pellix_nvdata_temp_entry temp[PELLIX_NVDATA_TEMP_CAP];
    uint32_t trailing_magic;
};
void pellix_nvdata_decode(const uint8_t in[PELLIX_NVDATA_BYTES], pellix_nvdata_block* b);
void pellix_nvdata_encode(const pellix_nvdata_block* b, uint8_t out[PELLIX_NVDATA_BYTES]);
// A block as created now with the given physical counters.
void pellix_nvdata_fresh(pellix_nvdata_block* b, uint64_t now, uint64_t phys_written, uint64_t phys_read);
// The format's validity rule: 1 valid, 0 not.
int pellix_nvdata_validate(const uint8_t block[PELLIX_NVDATA_BYTES]);

// The live record of a pipeline (pellix_pipeline::nv_data).
struct pellix_nvdata {
    uint8_t opener[PELLIX_NVDATA_OPENER_BYTES];  // newest opener; bytes 200.. the live block (on-flash form)
    pellix_nvdata_block block;  // the live block decoded
    kvkl_spinlock lock;
    uint8_t ready;
    uint8_t have_sequence;
    uint64_t sequence;  // the newest opener's log sequence
    uint32_t powered_base;  // stored seconds at attach
    uint64_t uptime_base;  // system uptime (s) at attach
    // The data client's logical counters (null while none is attached).
    uint64_t* logical_written;
    uint64_t* logical_read;
    kvkl_spinlock* client_lock;
    // Latest temperature samples (whole degrees) the board monitor gave.
    int8_t sample_ctrl, sample_low;
    uint8_t quiet;  // start quietly: no scan messages
    uint8_t openers_scanned;  // the start's scan read every data block's opener
};

// ---- the pipeline's operations ------------------------------------------------------

int pellix_nvdata_init(pellix_pipeline* pipe);
void pellix_nvdata_free(pellix_pipeline* pipe);
// `pipeline` is a pellix_pipeline (the log passes its channel's pipeline word).
int pellix_nvdata_update(void* pipeline, int format_flag);
// Copies the live block into an opener (the log's, host order) about to
// be written; with `refresh` the opener becomes the live record.
int pellix_nvdata_stamp_header(void* pipeline, void* opener, int refresh);
// Updates, then copies the 16,028 bytes out. -2 without a live block.
int pellix_nvdata_snapshot(pellix_pipeline* pipe, uint8_t out[PELLIX_NVDATA_BYTES]);
// Replaces the live block with a caller's: -22 not valid, -14 no live record.
int pellix_nvdata_history_set(pellix_pipeline* pipe, const uint8_t block[PELLIX_NVDATA_BYTES]);

struct pellix_nvdata_lifetime {
    uint64_t created;
    uint64_t phys_written, logical_written, phys_read, logical_read;
    uint32_t powered_on;
    uint64_t target_date, start_date;
};
int pellix_nvdata_get_lifetime_info(pellix_pipeline* pipe, pellix_nvdata_lifetime* out);
// At attach of the data client: its logical counters take the block's and
// are followed from then on (under `lock`); the powered-on base is taken.
void pellix_nvdata_resync_counters(pellix_pipeline* pipe, uint64_t* logical_written, uint64_t* logical_read,
                                   kvkl_spinlock* lock);
// The data client detaches: its counters are no longer followed.
void pellix_nvdata_client_gone(pellix_pipeline* pipe);
// The board monitor's latest temperatures (whole degrees C).
void pellix_nvdata_note_temperatures(pellix_pipeline* pipe, int controller, int lowest);

int pellix_nvdata_set_governor_bypass(pellix_pipeline* pipe);
int pellix_nvdata_clear_governor_bypass(pellix_pipeline* pipe);
int pellix_nvdata_governor_bypass(pellix_pipeline* pipe);
// 1 when the date was set (0: the default from the start date and lifespan).
int pellix_nvdata_set_target_date(pellix_pipeline* pipe, uint64_t date);

// ---- history --------------------------------------------------------------------------

struct pellix_nvdata_element {
    uint64_t time;
    uint64_t counter;
    uint8_t untouched[8];
};
static_assert(sizeof(pellix_nvdata_element) == 24);
enum : int { PELLIX_NVUSAGE_PHYS_READ = 0, PELLIX_NVUSAGE_PHYS_WRITTEN = 1, PELLIX_NVUSAGE_LOGICAL_WRITTEN = 2 };
// Usage samples between *start and *end (absolute: relative + base): the
// number of elements written, or -34.
int pellix_nvdata_usage_range(const pellix_nvdata_block* b, int64_t* start, int64_t* end, int64_t base,
                              uint32_t* remaining, pellix_nvdata_element* elements, uint32_t max, int kind);
// Temperature samples between *start and *end: their number (0 none).
int pellix_nvdata_temp_range(const pellix_nvdata_block* b, int64_t* start, int64_t* end, uint32_t* total,
                             uint32_t* first, uint32_t* last);

struct pellix_nvdata_history_query {
    int32_t type;  // 1-3 usage, 4-5 temperature
    uint32_t total;
    int64_t start;
    int64_t end;
    uint32_t count;  // result
};
int pellix_nvdata_history_get(pellix_pipeline* pipe, pellix_nvdata_history_query* q);

struct pellix_format_info {
    uint16_t header_version;
    uint64_t capacity;  // sectors
    uint32_t sector_size;
    uint64_t volume_id[2];
    uint8_t flags[7];
};
int pellix_get_format_info(pellix_pipeline* pipe, pellix_format_info* out);

// ---- start-up scan ---------------------------------------------------------------------

// Finds the newest valid block on the pipeline's channel: 0 with it loaded
// into the live record, -2 when none, or an error.
int pellix_nvdata_read(pellix_pipeline* pipe);
// Whether the pipeline is known to carry no format: the start's scan read the
// opener of every data block of today's layout and found none, and no format
// has written one since. False whenever that is not known.
bool pellix_nvdata_known_unformatted(pellix_pipeline* pipe);
