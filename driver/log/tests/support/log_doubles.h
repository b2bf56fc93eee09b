// Minimal stand-ins for the block device, groomer, scanner, destager and NV
// data services that the log calls, recording what they were asked.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "driver/platform/services/kvkl_sync.h"

struct vkl_log;

struct log_doubles {
    uint32_t bdev_state = 3;  // VKL_DEV_RUNNING
    std::vector<std::pair<uint32_t, uint32_t>> write_modes;  // (mode, reason)
    int allocator_wakeups = 0;
    int groomer_kicks = 0;
    std::vector<uint64_t> free_space_notes;
    std::vector<uint32_t> scan_requests;
    std::vector<uint32_t> groom_requests;
    std::vector<uint32_t> reclaimed;
    int nvdata_updates = 0;
    int nvdata_stamps = 0;
    int persist_kicks = 0;
    std::vector<uint64_t> append_points;
    uint64_t channel_append_point = 0xFFFF00000000ull;  // none (LEB 65535, offset 0)
    std::vector<std::vector<uint8_t>> appended;
    std::vector<struct pellix_request*> failed_requests;
    // Flash as the synchronous reads see it: bytes per EB from offset 0,
    // 0xFF past what was stored; reads of EBs in read_errors fail with -EIO.
    std::map<uint32_t, std::vector<uint8_t>> flash;
    std::set<uint32_t> read_errors;
    uint64_t append_at = 0;  // NAND address of the next synchronous append
    // Sectors as the block device's synchronous reads see them (zeros when
    // absent); reads of a sector in sector_errors fail with -EIO.
    std::map<uint64_t, std::vector<uint8_t>> sectors;
    std::set<uint64_t> sector_errors;
    // The destager's forget notices: (EB, first packet, count).
    std::vector<std::vector<uint32_t>> forgotten;
    // The groom engine: its lock, and the slots it was told to drop
    // (packet offset, count, whether its lock was held then).
    kvkl_spinlock engine_lock{};
    std::vector<std::tuple<uint32_t, uint32_t, bool>> dropped;
    void reset() { *this = log_doubles{}; }
};

extern log_doubles g_log_doubles;
// The stand-in block device record the log's owner pointer names.
struct vkl_bdev* log_doubles_bdev();
// The owner's and the agents' tables over the doubles (the owner's without
// failure or low-space notices), and their installation in a log.
extern const struct vkl_log_ops log_doubles_owner_ops;
extern const struct vkl_log_agent_ops log_doubles_agent_ops;
void log_doubles_install(vkl_log* log);
