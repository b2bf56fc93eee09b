// What controller start sets on a channel: the board's record of it, reached
// from the channel record (made when the controller starts, freed with the
// channel).
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/channel/chan_hooks.h"
#include "driver/channel/nand_dev.h"

struct soft_ecc;

struct pellix_board_chan {
    // Hundredths of a percent of capacity: the reduced-write, warning and
    // read-only thresholds and the reserve media health leaves out (a
    // channel that no controller start set keeps the defaults).
    uint32_t capacity_thresholds[4] = {300, 1000, 100, 200};
    uint32_t firmware_version;  // the running firmware's version at start
    uint32_t sector_size;
    uint32_t ctrl_id_regs[3];  // controller registers 0x122C, 0x1230 and 0x1234
    // Memory preallocation of the card (listed in VKL_PREALLOCATE_MEMORY) and
    // its PREALLOCATE_MB limit, recorded by the card layer at start-up.
    uint8_t preallocate;
    uint32_t preallocate_mb;
    // Upgrade of old media (upgrade.h): whether the 11-bit probe has decided
    // and what, the old map's revision, and the LEBs' replaced chips (15
    // words each) kept from the old map's recovery until the preserved map
    // is written (freed by pellix_upgrade_forget).
    uint8_t upgrade_probed;
    uint8_t upgrade_11bit;
    uint32_t upgrade_old_revision;
    uint32_t* upgrade_replaced;
    // The old media's channel code, made at channel start and freed at its
    // stop (null when it could not be built: the upgrade then takes the
    // media as ordinary).
    soft_ecc* old_media_ecc;
    // Lock mode: 1 while a process holds the IOCTL lock, and the holder's
    // process id (all ones: none). The control device takes and drops the
    // lock; the board refuses what lock mode forbids (uncached MID reads,
    // management messages), and controller start frees it.
    std::atomic<uint32_t> ioctl_lock_count;
    uint32_t ioctl_lock_owner;
    // Why the controller started in minimal mode (the pipeline's reasons at
    // the end of start, and the channel's own through its hooks).
    uint32_t minimal_reasons;
    // The channel's completion path saw the power monitor's alert; the
    // monitor thread takes it.
    std::atomic<uint8_t> powermon_alert_pending;
    // The firmware archive's information block, read at controller start.
    pellix_fw_info fw_info;
};

// The channel's board record, made on first use; null when memory runs out.
inline pellix_board_chan* pellix_board_chan_of(nand_dev* dev) { return dev->board_rec.get(); }

// What controller start set on the channel; a channel it never started reads
// as a new record (the default thresholds, no firmware version or sector size).
inline const pellix_board_chan& pellix_board_chan_view(const nand_dev* dev)
{
    static const pellix_board_chan defaults{};
    const pellix_board_chan* b = dev->board_rec.peek();
    return b ? *b : defaults;
}

// The firmware archive's information block when controller start found a
// valid one; null otherwise.
inline const pellix_fw_info* pellix_board_fw_info(const nand_dev* dev)
{
    const pellix_fw_info& fi = pellix_board_chan_view(dev).fw_info;
    return fi.valid ? &fi : nullptr;
}
