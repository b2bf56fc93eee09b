// The partial-atomic-write record the recovery keeps with the log (the
// oldest and newest packets of an unfinished atomic write, EB by EB),
// written into the log by the attach.
#include <cerrno>

#include "driver/blockdev/vkl_bdev.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_records.h"
#include "driver/log/vkl_vbm.h"
#include "driver/channel/sync_helpers.h"
#include "driver/blockdev/vkl_attach.h"

int vkl_enum_range_write(vkl_log* log)
{
    vkl_enum_range& rec = log->enum_ranges;
    if (rec.entry_count == 0) return 0;
    vkl_enum_range out{};
    vkl_enum_range_copy(&out, &rec);
    uint64_t at = 0;
    const int rc = varkel_sync_append(log, &out, sizeof out, VARKEL_SYNC_DURABLE_UNLESS_POWERCUT, &at, nullptr);
    if (rc == 0) {
        // The record's packet holds the discard: it stays valid.
        const uint16_t eb = uint16_t(pellix_addr_leb(at));
        const uint32_t packet = (pellix_addr_offset(at) - log->geometry.opener_bytes) / log->geometry.packet_bytes;
        vkl_vbm_mark_range(log, 1, eb, packet, 1);
    }
    rec = vkl_enum_range{};
    return rc;
}

void vkl_enum_range_copy(vkl_enum_range* target, const vkl_enum_range* source)
{
    *target = *source;
    for (uint32_t i = target->entry_count; i < VKL_ENUM_RANGE_MAX; i++) target->entries[i] = vkl_enum_range_entry{};
}
