// Consuming the digest values of invalidated packets (kept apart from the
// rest of the digest: it is the one part that talks to the destager).
#include <cerrno>

#include "driver/channel/nand_dev.h"
#include "driver/log/vkl_digest.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/log/vkl_position.h"

namespace {

// The groomer's statistics histogram for an origin code, -1 for none.
int groom_hist_of(uint32_t code)
{
    switch (code) {
    case VKL_ORIGIN_WRITE: return 0;
    case VKL_ORIGIN_1: return 1;
    case VKL_ORIGIN_3:
    case VKL_ORIGIN_DESTAGE: return 2;
    case VKL_ORIGIN_2: return 3;
    default: return -1;
    }
}

}  // namespace

int vkl_digest_consume(vkl_log* log, uint16_t eb, uint32_t first, uint32_t count, const vkl_update_origin* origin)
{
    const uint32_t code = origin ? origin->code : VKL_ORIGIN_WRITE;
    if (code == VKL_ORIGIN_SYSTEM || code == VKL_ORIGIN_REBUILD_SYSTEM || count == 0) return 0;
    if (!log->dev || eb >= log->dev->num_erase_blocks || !log->md.digest_pages_per_eb) return -EINVAL;
    const uint32_t cap = vkl_log_eb_packets(log, eb);
    if (first >= cap || count > cap - first) return -EINVAL;
    vkl_log_eb* rec = &log->ebs[eb];
    const int which = groom_hist_of(code);
    uint32_t p = first, c = count;
    while (c) {
        const uint32_t page = p / VKL_DIGEST_ENTRIES_PER_PAGE;
        const uint32_t off = p % VKL_DIGEST_ENTRIES_PER_PAGE;
        const uint32_t room = VKL_DIGEST_ENTRIES_PER_PAGE - off;
        const uint32_t n = c < room ? c : room;
        mblk* b = nullptr;
        int rc = vkl_mdblock_get(&b, log,
                                 VKL_DIGEST_BLOCK_BASE + static_cast<uint64_t>(eb) * log->md.digest_pages_per_eb + page,
                                 VKL_MDBLOCK_GET_OR_CREATE);
        if (rc) return rc;
        uint64_t h[16] = {};
        vkl_mblk_pin(b);
        // Groups of entries that agree in bit 0; the unwritten-back ones are
        // forgotten by the destager (unless it is the destager's own ditch).
        uint32_t i = 0;
        while (i < n) {
            const uint8_t bit0 = vkl_digest_entry(b->page, off + i) & 1;
            uint32_t j = i;
            while (j < n && (vkl_digest_entry(b->page, off + j) & 1) == bit0) {
                h[vkl_digest_entry(b->page, off + j)]++;
                j++;
            }
            if (bit0 && code != VKL_ORIGIN_DESTAGE && log->owner_ops)
                log->owner_ops->forget_packets(log, eb, p + i, j - i);
            i = j;
        }
        vkl_mblk_unpin(b);
        vkl_digest_hist_sub(rec->digest_hist, h);
        kvkl_spin_lock(&log->digest.lock);
        if (which >= 0)
            for (int v = 0; v < 16; v++) log->digest.groom_hist[which][v] += h[v];
        if (which == 0 && origin && origin->histogram)
            for (int v = 0; v < 16; v++) origin->histogram[v] += h[v];
        for (int v = 0; v < 16; v++) log->digest.hist[v] -= h[v];
        kvkl_spin_unlock(&log->digest.lock);
        vkl_mblk_unref(b);
        p += n;
        c -= n;
    }
    return 0;
}
