// A block device over a log on a running channel of the simulated card,
// built the way attach builds it: erase blocks erased, the log read from the
// openers and relinked, the metadata map laid out new, the erased blocks
// linked, the groomer control block set up, the device created and the log
// running with an append point. The clock is virtual from the end of channel
// set-up until the rig is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver/blockdev/vkl_blockdev.h"
#include "driver/tests/rig/append_chan.h"

struct bdev_rig_cfg {
    uint32_t pages = 16;  // bank pages per erase block
    uint64_t capacity = 0;  // logical sectors; 0: what the erase blocks hold
    uint32_t attach_flags = 0;
    bool append_point = true;
    bool cache_format = false;  // a log formatted as a cache
    bool persistent_trim = false;  // a log formatted with persistent trim
    bool storage_units = false;  // the storage-unit manager started (a cache-formatted log)
    // Completion threads running (one per processor) and the channel's
    // completion throttle held on or off (while the virtual clock stays
    // within a second) instead of following the completion rate.
    bool completion_threads = false;
    int throttle = -1;  // -1 left to the rate, 0 off, 1 on
    const sim_chan_cfg* card = nullptr;  // a card other than the small one
    // The log recovered from what the card holds (cfg.card's prepare lays
    // an earlier card's image), as an attach after an unclean end does,
    // with these LEB map records (the card keeps its map, the tests keep
    // it beside the image); else a fresh card.
    bool from_flash = false;
    const std::vector<pellix_lebmap_leb_record>* lebmap = nullptr;
    int rescan_level = -1;  // -1: as the format sets it (indexed with persistent trim)
};

struct bdev_rig {
    append_chan* ac = nullptr;
    nand_dev* dev = nullptr;
    vkl_bdev* bdev = nullptr;
    vkl_log* log = nullptr;
    int rc = 0;  // the first failing step's result
    std::string failed_step;
    bool completion_threads = false;
};

bdev_rig* bdev_rig_create(const bdev_rig_cfg& cfg = {});
// Waits (real time, bounded) until the channel worker has passed its notice
// of a channel failure (failing the log and ending parked reads), after
// which the device may go.
bool rig_wait_failure_noticed(bdev_rig* rig);
// Waits (real time, bounded) until no bitmap image write of persistent
// trim is in flight.
bool rig_images_settle(bdev_rig* rig);
// Holds the channel's completion throttle on or off for the next second of
// the virtual clock.
void rig_set_throttle(bdev_rig* rig, bool on);
void bdev_rig_destroy(bdev_rig* rig);
// The device goes and comes back from what the flash holds, on the same
// channel: after a clean stop (storage-unit descriptors and the map's
// checkpoint written) or an unclean one (nothing more written; what the
// write buffer held and no flush covered may be lost). 0 or the failing
// step's error (the rig then holds no device).
int rig_restart(bdev_rig* rig, bool clean);
// The device and its log torn down (the channel stays).
void rig_device_free(bdev_rig* rig);

// Whole sectors through the synchronous transfers.
int rig_write(bdev_rig* rig, uint64_t lba, const std::vector<uint8_t>& data);
int rig_read(bdev_rig* rig, uint64_t lba, uint32_t count, std::vector<uint8_t>* out);

// A bio with its own buffer of `bytes` (filled from `data`), not submitted;
// the buffer is freed with the rig.
vkl_bio* rig_bio(bdev_rig* rig, uint8_t cmd, uint64_t offset, uint64_t bytes, const std::vector<uint8_t>& data = {},
                 uint32_t flags = 0);
void* rig_bio_buffer(vkl_bio* bio);

// Completions seen by rig_done: each bio's private word and status.
struct rig_completion {
    uint64_t tag;
    int status;
    uint64_t size;
    const uint8_t* buffer;  // the bio's buffer (kept until the rig goes)
};
void rig_done(vkl_bio* bio, uint64_t size, int status);
std::vector<rig_completion> rig_completions();
void rig_completions_clear();
// Calls `each(sector, position, eb, packet)` for every sector of [0, sectors)
// the map holds, in order; -EINVAL when a position names no packet.
int rig_each_mapped_packet(vkl_log* log, vkl_mdtree* map, uint64_t sectors,
                           const std::function<void(uint64_t, uint64_t, uint16_t, uint32_t)>& each);
// The packet digest's value for the packet the map puts `sector` in (a
// cache log); -1 when the sector is not mapped or its digest page is not
// loaded.
int rig_sector_digest(vkl_log* log, vkl_mdtree* map, uint64_t sector);
// Waits until `n` completions were seen. The real-time bound only ends a
// hang: no correct run comes near it, however slowly it gets a processor.
bool rig_wait_completions(size_t n, int seconds = 600);

// Moves the virtual clock on by `step_us` at a time until `done` holds, each
// step only while the driver's threads sleep and the rig's cards hold no work
// (rig_clock_step): a deadline passes only once the work before it is done,
// however slowly the threads get a processor. False when `done` never
// held; the real-time bound (ten minutes) only ends a hang. The rig's
// driver threads are the kernel's, the interrupt path's, a thread inside
// rig_write or rig_read and one started by rig_driver_thread; another
// thread of the test that calls the driver is not waited for.
bool rig_clock_until(const std::function<bool()>& done, uint64_t step_us);
// One such step: true when the clock moved.
bool rig_clock_step(uint64_t step_us);

// A thread of the test that calls the driver itself: it counts as one of
// the driver's threads (the clock moves on only while it sleeps in a wait of
// the driver) from before this returns until `fn` has returned. A wait of
// the test's own inside `fn` (a poll, a join, a condition of the test) holds
// a rig_test_wait (sim_chan.h), else the clock stands still while it lasts.
std::thread rig_driver_thread(std::function<void()> fn);

// Pattern of sectors: word 0 the sector number, word 1 the generation, the
// rest mixed from both.
std::vector<uint8_t> rig_pattern(uint64_t lba, uint32_t sectors, uint32_t sector_bytes, uint32_t generation);
// The sectors of `data` (read from `lba`) that are neither zeros nor one
// whole pattern sector of the generation they carry: torn or mixed writes.
uint32_t rig_torn_sectors(uint64_t lba, const std::vector<uint8_t>& data, uint32_t sector_bytes);
