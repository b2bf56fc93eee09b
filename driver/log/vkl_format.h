// Low-level format: turns a channel into an empty log. It keeps the erase
// counts of the flash (restoring those of erased EBs from the old log's LEB
// records), erases and verifies every usable EB, records the chips that fail
// in the media event log and leaves them out, writes an opener and an LEB
// record for every EB and ends the log with the format stamp (0x88).
//
// It runs on a thread of its own ("vkl-fmt-<card>"). While it runs the
// channel is locked to "format", its attach state is 2 (start) then 6 (the
// thread runs) and back to 1 at the end, and the channel's log operation
// table is the format's: the packetizer takes its next EBs from the format.
// The channel keeps the format's id, a marker and the result for the
// format-status request.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/channel/eb_verify.h"
#include "driver/channel/nand_dev.h"
#include "driver/log/vkl_packet.h"
#include "driver/platform/services/kvkl_list.h"
#include "talvex/ioctl_format.h"

struct nand_dev;

constexpr uint32_t VKL_FORMAT_MARKER = 0xF0A3A73Au;
constexpr uint32_t VKL_ATTACH_MODE_FORMAT = 2;
constexpr uint32_t VKL_ATTACH_STATE_FORMATTING = 6;
constexpr uint32_t VKL_FORMAT_FIRST_ID = 100;  // the counter's start: the first format gets 101

// The format's record of a channel (made by the first format started on it,
// or by a test setting an override; it lives as long as the channel).
struct vkl_format_chan {
    uint32_t attach_mode;  // 2 while a format runs, else 0
    const char* activity;  // "format" while a format runs, null otherwise
    std::atomic<void*> format_ctx;  // the running format (under the format list's lock)
    // What the format-status request reports: the marker 0xF0A3A73A once a
    // format started here, its id and its result (the request reads them while
    // the format thread sets them).
    std::atomic<uint32_t> format_marker;
    std::atomic<uint32_t> format_id;
    std::atomic<int32_t> format_result;
    uint32_t format_override_mb
        [2];  // the channel's own class and size overrides (millions of bytes), 0 none; the module parameters go first
    uint8_t format_alt_sizing;  // the alternate sizing rule of the formatted size
};
// The channel's format record, made on first use; null when memory runs out.
inline vkl_format_chan* vkl_format_chan_of(nand_dev* dev) { return dev->format_rec.get(); }

// Per-EB format states.
enum : uint32_t {
    VKL_FMT_EB_ERASE = 0,
    VKL_FMT_EB_VERIFY1 = 1,
    VKL_FMT_EB_VERIFY2 = 2,
    VKL_FMT_EB_FINISHED = 3,
};

struct vkl_format_eb {
    uint8_t done;
    uint8_t opener_written;
    uint32_t state;
    uint32_t suspects[PELLIX_CHIP_WORDS];  // chips the erase or the read check flagged
};

struct vkl_format_ctx {
    kvkl_list_entry link;
    uint32_t to_verify;  // EBs not yet finished (atomic): the progress count
    uint32_t usable;  // EBs the format erases (the progress's whole)
    uint32_t id;
    uint32_t abort;  // atomic
    uint32_t openers;
    uint16_t last_opener_eb;
    uint16_t next_eb;  // erased and verified, for the next opener; 65535 none
    uint16_t cursor;
    uint64_t next_sequence;
    nand_dev* dev;
    vkl_log_geometry geometry;
    uint32_t format_sequence;
    varkel_ioctl_format request;
    vkl_format_eb* ebs;
    void* opener_buffer;  // page_size bytes
    // Verification scratch.
    uint32_t* counts;  // PELLIX_CHIPS
    uint32_t failures[PELLIX_CHIP_WORDS];
    void* page_buffer;  // one page
    uint8_t quick;  // no scrub (a pending upgrade clears it)
    uint8_t upgrade;  // an old map was pending at the start (its preserved map is written then)
};

// Driver load: the format list, the operation table, the id counter, the
// metadata-block records' cache, and the flash layer's hooks for the channel
// (vkl_flash_channel_hooks). The cache's result.
int vkl_ftl_global_init(void);
// What the channel asks of the flash layer: erase-count recovery at its
// start, the abort of its format at a stop.
struct pellix_flash_hooks;
extern const pellix_flash_hooks vkl_flash_channel_hooks;

// 0, or: -22 (bad geometry, capacity or options), -16 (the channel is held),
// -5 (a pending map upgrade could not be written), -11 (a map rewrite is
// pending), -12. The request's id is written at offset 52.
int vkl_format_start(nand_dev* dev, varkel_ioctl_format* request);
void vkl_format_thread(void* context);
// Sets the running format's abort flag and waits until the channel is idle.
int vkl_format_abort(nand_dev* dev);
// Driver unload: every running format.
int vkl_format_abort_all(void);
// The channel's format runs and was asked to stop.
bool vkl_format_abort_pending(nand_dev* dev);

// Fills the query's answers (see talvex/ioctl_format.h): 0 or -22.
int vkl_format_compute_capacity(nand_dev* dev, varkel_ioctl_format* query);
uint64_t vkl_format_default_size(nand_dev* dev, uint64_t class_bytes);
// The largest formatted size the card's own raw size allows, whatever the
// format's overrides are now: its class's default size, or, below the first
// class, its raw bytes.
uint64_t vkl_format_own_limit(nand_dev* dev);

// The format's channel-side operations.
int vkl_format_next_eb(nand_dev* dev, uint32_t* eb, void* opener_buffer, uint32_t* opener_bytes);
int vkl_format_progress(nand_dev* dev, int* percent);

// Restores the erase counts and times of the old log's erased and corrupt
// EBs from its LEB records; *format_sequence gets the old format's
// sequence. 0, -2 (no log that can be read this way) or an error.
int vkl_leb_records_recover(nand_dev* dev, int force, void* reserved, uint32_t* format_sequence);

// Steps of the thread, exposed for the verification tests.
int vkl_format_erase_eb(vkl_format_ctx* ctx, uint16_t eb);
int vkl_format_verify_eb(vkl_format_ctx* ctx, uint16_t eb, int writing_pass);
int vkl_format_prepare_eb(vkl_format_ctx* ctx, uint16_t* eb);
// One verification pass of an EB in state 1 or 2 and its state change: 0
// moves it to the next state, -11 keeps it, anything else finishes it (1: a
// good EB).
int vkl_format_verify_step(vkl_format_ctx* ctx, uint16_t eb);
// An EB the format writes: inside the map, not removed, not a map copy.
bool vkl_format_usable(nand_dev* dev, uint32_t eb);
// Marks an EB the format will write as written with whole words per plane,
// as the log's own append EBs are, and recomputes its banks' capacities the
// first time.
void vkl_format_split_words(nand_dev* dev, uint16_t eb);
