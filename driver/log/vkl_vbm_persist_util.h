// Small helpers shared by the bitmap images' set-up, writer and loader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_position.h"
#include "talvex/le_bytes.h"

namespace vkl_vbm_persist_util {

// Key order: by the sign of the difference, as position keys compare.
inline bool key_before(uint64_t a, uint64_t b) { return static_cast<int64_t>(a - b) < 0; }

inline const char* card(const vkl_log* log) { return log->dev ? log->dev->name : "kcd??"; }

// The erase block of a link on the log's list of blocks with bitmap images.
inline vkl_log_eb* eb_of(kvkl_list_entry* l)
{
    return reinterpret_cast<vkl_log_eb*>(reinterpret_cast<char*>(l) - offsetof(vkl_log_eb, persist_link));
}

// Fails the log unless it has failed already.
inline void log_fail_unless_failed(vkl_log* log)
{
    if (kvkl_state_get(&log->state) != VKL_LOG_UNRECOVERABLE_ERROR) vkl_log_fail(log, VKL_LOG_FAIL_EB_STATE);
}

inline bool trim_on(const vkl_log* log) { return log->params.persistent_trim != 0; }

inline uint64_t eb_count(const vkl_log* log) { return log->dev ? log->dev->num_erase_blocks : 0; }

// Position of the packet at a flash address, all ones when it names none.
inline uint64_t position_of(const vkl_log* log, uint64_t flash_addr, uint16_t* eb, uint32_t* packet)
{
    const uint32_t leb = pellix_addr_leb(flash_addr), off = pellix_addr_offset(flash_addr);
    const vkl_log_geometry& g = log->geometry;
    if (leb >= eb_count(log) || off < g.opener_bytes || !g.packet_bytes) return VKL_LOG_POS_INVALID;
    *eb = static_cast<uint16_t>(leb);
    *packet = (off - g.opener_bytes) / g.packet_bytes;
    return vkl_log_position(log->positions_per_eb, *eb, *packet);
}

}  // namespace vkl_vbm_persist_util
