// The groom copy on cache logs: a copied packet keeps its cache state (its
// digest value), so dirty data stays dirty where it now lies and the
// destager still hands it to the caching client from there; and in ditch
// mode clean data (the client's store holds it) leaves the card instead of
// being copied.
#include <cerrno>

#include "driver/channel/nand_dev.h"
#include "driver/groomer/vkl_groom_engine.h"
#include "driver/log/vkl_digest.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

uint64_t page_addr(const vkl_log* log, uint16_t eb, uint32_t page)
{
    return VKL_DIGEST_BLOCK_BASE + uint64_t(eb) * log->md.digest_pages_per_eb + page;
}

bool keeps_states(const vkl_log* log) { return log->params.cache_format && log->md.digest_pages_per_eb && log->dev; }

}  // namespace

uint8_t vkl_groomer_read_cache_state(vkl_log* log, uint16_t eb, uint32_t packet)
{
    if (!keeps_states(log) || eb >= log->dev->num_erase_blocks) return 0;
    mblk* b = nullptr;
    if (vkl_mdblock_get(&b, log, page_addr(log, eb, packet / VKL_DIGEST_ENTRIES_PER_PAGE), VKL_MDBLOCK_LOOKUP))
        return 0;  // never recorded
    vkl_log_eb* rec = &log->ebs[eb];
    vkl_mblk_pin(b);
    kvkl_spin_lock(&rec->digest_lock);
    const uint8_t v = vkl_digest_entry(b->page, packet % VKL_DIGEST_ENTRIES_PER_PAGE);
    kvkl_spin_unlock(&rec->digest_lock);
    vkl_mblk_unpin(b);
    vkl_mblk_unref(b);
    return v;
}

int vkl_groomer_move_cache_state(vkl_log* log, uint16_t eb, uint32_t first, const uint8_t* states, uint32_t count)
{
    if (!keeps_states(log) || !count) return 0;
    if (eb >= log->dev->num_erase_blocks) return -EINVAL;
    const uint32_t cap = vkl_log_eb_packets(log, eb);
    if (first >= cap || count > cap - first) return -EINVAL;
    vkl_log_eb* rec = &log->ebs[eb];
    uint32_t i = 0;
    while (i < count) {
        // A stretch of equal state inside one digest page.
        const uint32_t p = first + i;
        const uint32_t room = VKL_DIGEST_ENTRIES_PER_PAGE - p % VKL_DIGEST_ENTRIES_PER_PAGE;
        uint32_t n = 1;
        while (i + n < count && n < room && states[i + n] == states[i]) n++;
        // No state recorded at the old place: none to carry.
        if (states[i] == 0) {
            i += n;
            continue;
        }
        mblk* b = nullptr;
        if (int rc = vkl_mdblock_get(&b, log, page_addr(log, eb, p / VKL_DIGEST_ENTRIES_PER_PAGE),
                                     VKL_MDBLOCK_GET_OR_CREATE))
            return rc;
        uint64_t h[16] = {};
        vkl_mblk_pin(b);
        kvkl_spin_lock(&rec->digest_lock);
        vkl_digest_fill_run(b->page, p % VKL_DIGEST_ENTRIES_PER_PAGE, states[i], n, h);
        vkl_digest_hist_add(rec->digest_hist, h);
        kvkl_spin_unlock(&rec->digest_lock);
        vkl_mblk_set_flags(b, VKL_MBLK_MODIFIED);
        vkl_mblk_unpin(b);
        vkl_mblk_unref(b);
        kvkl_spin_lock(&log->digest.lock);
        for (int v = 0; v < 16; v++) log->digest.hist[v] += h[v];
        kvkl_spin_unlock(&log->digest.lock);
        i += n;
    }
    return 0;
}

int vkl_groomer_ditch_range(vkl_log* log, uint16_t eb, uint64_t sector, uint32_t count)
{
    if (!log->owner || !log->owner_ops || !log->map || !count) return 0;
    const char* name = vkl_groomer_card(log);
    // Off the map only where the sectors still map into this EB: a newer
    // host write of them lies in a later EB and stays.
    const uint64_t horizon = vkl_position_key(__atomic_load_n(&log->ebs[eb].sequence, __ATOMIC_ACQUIRE), 0xFFFFFF);
    vkl_update_origin origin{VKL_ORIGIN_3, nullptr};
    int64_t changed = 0;
    int rc = vkl_mdtree_update(log->map, lrbtree_range{sector, count}, 0, horizon, &changed, &origin);
    if (rc) {
        kvkl_print("%s: Groomer failed to ditch sectors for range start %llu len %llu (%d)\n", KVKL_LOG_ERROR, name,
                   static_cast<unsigned long long>(sector), static_cast<unsigned long long>(count), rc);
        return rc;
    }
    if (changed) {
        rc = log->owner_ops->account_sectors(log, sector, count, changed, 1);
        // A device without a storage-unit manager: no accounting, no failure.
        if (rc && rc != -ENXIO) {
            kvkl_print("%s: Groomer failed to update VSU accounting: %d\n", KVKL_LOG_ERROR, name, rc);
            return rc;
        }
    }
    return 0;
}
