// The LEB map's control requests: its per-LEB records, whether the channel
// has a map, the deferred update of event playback, and the write-back check
// (the control layer runs it and the block table's load only while nobody
// else uses the channel). The handlers copy, check and call the map's own
// operations; every check is made before anything changes.
#include <atomic>
#include <cerrno>
#include <cstring>

#include "talvex/le_bytes.h"
#include "driver/board/lebmap.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/channel/geometry.h"
#include "driver/channel/log_chan_ops.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_sync.h"
#include "driver/platform/services/kvkl_thread.h"
#include "talvex/ioctl_lebmap.h"

namespace {

int copy_in(void* dst, const void* user, size_t len) { return kvkl_copy_from_user(dst, user, len) ? -EFAULT : 0; }
int copy_out(void* user, const void* src, size_t len) { return kvkl_copy_to_user(user, src, len) ? -EFAULT : 0; }

const char* pipe_name(const pellix_pipeline* pipe) { return pipe && pipe->name[0] ? pipe->name : "kcd??"; }

// The channel a record names: below the pipeline's channel count (one channel
// without a pipeline record), else null with the message.
nand_dev* named_channel(pellix_pipeline* pipe, nand_dev* dev, uint32_t channel)
{
    const uint32_t count = pipe ? pipe->channel_count : 1;
    if (channel >= count || channel >= PELLIX_MAX_CHANNELS) {
        kvkl_print("%s: Channel number too high\n", KVKL_LOG_ERROR, pipe_name(pipe));
        return nullptr;
    }
    return pipe ? pipe->channels[channel] : dev;
}

// The channel's map when it holds its LEB records, else null.
pellix_lebmap* loaded_map(nand_dev* dev)
{
    pellix_lebmap* map = dev ? dev->lebmap : nullptr;
    return map && map->lebs ? map : nullptr;
}

// The channel's map for a request on one of its LEBs; null (with the message)
// when the channel has none.
pellix_lebmap* map_of(nand_dev* dev)
{
    pellix_lebmap* map = loaded_map(dev);
    if (!map) kvkl_print("%s: Invalid channel - no eb map\n", KVKL_LOG_ERROR, dev ? pellix_dev_name(dev) : "kcd??");
    return map;
}

bool leb_in_map(nand_dev* dev, const pellix_lebmap* map, uint32_t leb)
{
    if (leb < map->blocks) return true;
    kvkl_print("%s: Invalid LEB %d passed in (%d blocks)\n", KVKL_LOG_ERROR, pellix_dev_name(dev), int(leb),
               int(map->blocks));
    return false;
}

// A map is present once it was loaded from flash or both copies were written.
bool has_map(const nand_dev* dev) { return dev && dev->lebmap && dev->lebmap->lebs && !dev->lebmap->is_new; }

// A request that names a channel: copied in and its channel found, and with
// `map` also the channel's map; 0, else the error (with the message).
template <typename R>
int channel_request(void* user, pellix_pipeline* pipe, nand_dev* dev, R& r, nand_dev** ch,
                    pellix_lebmap** map = nullptr)
{
    if (int rc = copy_in(&r, user, sizeof r)) return rc;
    *ch = named_channel(pipe, dev, r.channel);
    if (!*ch) return -EINVAL;
    if (map && !(*map = map_of(*ch))) return -EINVAL;
    return 0;
}

}  // namespace

int vkl_ioctl_get_leb_map_entry(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_leb_map_entries r;
    nand_dev* ch = nullptr;
    pellix_lebmap* map = nullptr;
    if (int rc = channel_request(user, pipe, dev, r, &ch, &map)) return rc;
    if (!leb_in_map(ch, map, r.leb)) return -EINVAL;
    const pellix_eb_info* ebi = pellix_eb_info_get(ch, r.leb);
    kvkl_fast_mutex_lock(&map->mutex);
    const pellix_lebmap_leb_record& rec = map->lebs[r.leb];
    r.retired = rec.role;
    for (uint32_t b = 0; b < 8; b++) {
        const bool bank = b < PELLIX_MAX_BANKS;
        r.pad_mask[b][0] = bank ? rec.pad_mask[b][0] : 0;
        r.pad_mask[b][1] = bank ? rec.pad_mask[b][1] : 0;
        r.parity_pad[b] = bank ? rec.parity_pad[b] : 0;
    }
    kvkl_fast_mutex_unlock(&map->mutex);
    r.lwl_retired = ebi ? std::atomic_ref<const uint32_t>(ebi->flags).load() & 1u : 0u;
    return copy_out(user, &r, sizeof r);
}

int vkl_ioctl_get_leb_state(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_leb_state r;
    nand_dev* ch = nullptr;
    pellix_lebmap* map = nullptr;
    if (int rc = channel_request(user, pipe, dev, r, &ch, &map)) return rc;
    const uint32_t first = r.first & 0xFFFFu;
    if (!leb_in_map(ch, map, first)) return -EINVAL;
    // LEBs at or beyond the map's end are not counted.
    const uint32_t end = r.count < map->blocks - first ? first + r.count : map->blocks;
    uint32_t n = 0;
    kvkl_fast_mutex_lock(&map->mutex);
    for (uint32_t leb = first; leb < end; leb++) n += map->lebs[leb].role == PELLIX_LEB_ROLE_DATA;
    kvkl_fast_mutex_unlock(&map->mutex);
    r.in_use = n;
    return copy_out(user, &r, sizeof r);
}

int vkl_ioctl_has_leb_map(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_leb_map_state r;
    nand_dev* ch = nullptr;
    if (int rc = channel_request(user, pipe, dev, r, &ch)) return rc;
    r.present = has_map(ch) ? 1u : 0u;
    return copy_out(user, &r, sizeof r);
}

int vkl_ioctl_leb_map_update(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    uint32_t flag = 0;
    if (int rc = copy_in(&flag, user, sizeof flag)) return rc;
    pellix_lebmap* map = loaded_map(dev);
    if (!map) return -EINVAL;
    // Leaving deferred-update mode writes what the playback added; a map reset
    // for playback is new, so both copies are then written whole.
    int rc = 0;
    kvkl_fast_mutex_lock(&map->mutex);
    if (!flag && map->defer_rewrite) rc = pellix_lebmap_rewrite_copies(dev, map->is_new);
    map->defer_rewrite = flag ? 1 : 0;
    kvkl_fast_mutex_unlock(&map->mutex);
    return rc;
}

int pellix_lebmap_check_copies(nand_dev* dev)
{
    pellix_lebmap* map = loaded_map(dev);
    if (!map) return -EINVAL;
    kvkl_fast_mutex_lock(&map->mutex);
    if (map->is_new) {
        // Each copy without a place takes the next LEB from 0 that the other
        // copy does not hold (both in one erase block would erase each other).
        uint32_t next = 0;
        for (uint32_t i = 0; i < 2; i++) {
            if (map->copy_leb[i] != PELLIX_LEB_NONE) continue;
            while (next == map->copy_leb[i ^ 1]) next++;
            if (next >= map->blocks) break;
            map->copy_leb[i] = uint16_t(next);
            map->lebs[next].role = PELLIX_LEB_ROLE_MAP_COPY;
            next++;
        }
    }
    int rc = -EINVAL;
    for (uint32_t i = 0; i < 2; i++) {
        rc = -EINVAL;
        for (uint32_t a = 0; a < PELLIX_LEBMAP_WRITE_ATTEMPTS && rc; a++) rc = pellix_lebmap_write_copy(map, dev, i);
    }
    if (rc) {
        // The shadow cannot be written: the owner restricts writes (reason 7).
        if (dev->log_ops && dev->log_ops->set_write_mode) dev->log_ops->set_write_mode(dev, 0, 7);
    } else {
        map->is_new = 0;
    }
    kvkl_fast_mutex_unlock(&map->mutex);
    return 0;
}

int vkl_ioctl_get_leb_header_ids(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    uint8_t r[VARKEL_LEB_HEADER_IDS_BYTES];
    if (int rc = copy_in(r, user, sizeof r)) return rc;
    const uint32_t copy = r[0];
    if (copy >= 2) return -EINVAL;
    pellix_lebmap* map = loaded_map(dev);
    if (!map) return -ENOENT;
    kvkl_fast_mutex_lock(&map->mutex);
    le::put16(r + 1, map->copy_leb[copy]);
    le::put16(r + 3, map->pages_used[copy]);
    kvkl_fast_mutex_unlock(&map->mutex);
    return copy_out(user, r, sizeof r);
}

int vkl_ioctl_get_leb_word(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    uint8_t r[4];
    if (int rc = copy_in(r, user, sizeof r)) return rc;
    const uint32_t leb = le::get32(r);
    pellix_lebmap* map = loaded_map(dev);
    if (!map || leb >= map->blocks) return -EINVAL;
    le::put16(r + 2, map->lebs[leb].tag);
    return copy_out(user, r, sizeof r);
}
