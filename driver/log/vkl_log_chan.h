// The flash log's record of a channel: what the log's attach and EB code
// note on the channel for the layers above and for the next attach (made on
// first use, freed with the channel).
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/channel/nand_dev.h"

struct vkl_log;

struct vkl_log_chan {
    // The log attached to the channel, null none (vkl_log_of). Set and cleared
    // under the channel's issue lock; the board's monitor thread asks without
    // it whether one is attached (the flash hooks' log_attached).
    std::atomic<vkl_log*> log;
    uint8_t format_anomaly;  // openers of an older or newer format met
    uint8_t incomplete_format;  // openers of another format met by the attach relink
    uint32_t lwl_threshold;  // erase count from which new EBs map out the last word line; 0 never
    // Metadata footprint of the channel's log (block cache records and pages),
    // in bytes, and its peak: every cache of the channel and the board's
    // information nodes (through the flash hooks) reach it at once.
    std::atomic<uint64_t> md_footprint;
    std::atomic<uint64_t> md_footprint_peak;
};

// The channel's log record, made on first use; null when memory runs out.
inline vkl_log_chan* vkl_log_chan_of(nand_dev* dev) { return dev->log_rec.get(); }

// Whether a log is attached to the channel (also the flash hooks' log_attached).
inline bool vkl_log_attached(const nand_dev* dev)
{
    const vkl_log_chan* r = dev ? dev->log_rec.peek() : nullptr;
    return r && r->log.load(std::memory_order_acquire);
}

// The channel's log record as it stands; a channel the log never noted
// anything on reads as a new record.
inline const vkl_log_chan& vkl_log_chan_view(const nand_dev* dev)
{
    static const vkl_log_chan none{};
    const vkl_log_chan* r = dev->log_rec.peek();
    return r ? *r : none;
}
