/*
 * Keeps a four-bit value for each packet of an EB in metadata cache pages, with 16-bucket
 * histograms of those values per EB and for the whole log. Recording splits a run at page and EB
 * boundaries, fills each page, then adds the counts to both histograms, each under its own lock.
 * Clearing works on the pages alone and leaves the histograms as they are. Changed pages are
 * marked modified while still pinned.
 */
#include "driver/log/vkl_digest.h"

#include <cerrno>
#include <cstring>

#include "driver/channel/geometry.h"
#include "driver/channel/lebmap_record.h"
#include "driver/channel/log_chan_ops.h"
#include "driver/channel/nand_dev.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/log/vkl_position.h"

// Two entries share a byte, the even one in the low half: entry 5 is the high half of byte 2.
uint8_t vkl_digest_entry(const void* page, uint32_t i)
{
    const uint8_t b = static_cast<const uint8_t*>(page)[i / 2];
    return (i & 1) ? b >> 4 : b & 0xF;
}

namespace {

void put_entry(uint8_t* p, uint32_t i, uint8_t v)
{
    uint8_t& b = p[i / 2];
    b = (i & 1) ? static_cast<uint8_t>((b & 0x0F) | (v << 4)) : static_cast<uint8_t>((b & 0xF0) | (v & 0xF));
}

}  // namespace

// Only adds to hist and never takes off the values it overwrites. With first 3 and count 4, entry
// 3 is put alone, entries 4 and 5 go as byte 2, and entry 6 is put alone.
void vkl_digest_fill_run(void* page, uint32_t first, uint8_t value, uint32_t count, uint64_t* hist)
{
    auto* p = static_cast<uint8_t*>(page);
    value &= 0xF;
    uint32_t i = first, end = first + count;
    // A leading odd entry, whole bytes, then a trailing even entry.
    if ((i & 1) && i < end) put_entry(p, i++, value);
    const uint32_t bytes = (end - i) / 2;
    if (bytes) std::memset(p + i / 2, value | (value << 4), bytes);
    i += bytes * 2;
    if (i < end) put_entry(p, i, value);
    hist[value] += count;
}

// Clears the low bit of odd values, so a 5 becomes a 4 and its count moves along; the histogram's
// total stays the same.
void vkl_digest_update_run(void* page, uint32_t first, uint32_t count, uint64_t* hist)
{
    auto* p = static_cast<uint8_t*>(page);
    for (uint32_t i = first; i < first + count; i++) {
        const uint8_t v = vkl_digest_entry(p, i);
        if (!(v & 1)) continue;
        put_entry(p, i, v & 0xE);
        hist[v]--;
        hist[v & 0xE]++;
    }
}

namespace {

int next_eb(vkl_log* log, uint16_t* eb)
{
    const vkl_log_chan_ops* ops = log->dev ? log->dev->log_ops : nullptr;
    if (!ops || !ops->next_eb) return -ENOTTY;
    uint32_t e = *eb, opener = 0;
    int rc = ops->next_eb(log->dev, &e, &opener);
    if (rc) return rc;
    // Checked before the narrowing to 16 bits; on any error *eb keeps its old value.
    if (e >= log->dev->num_erase_blocks) return -EIO;
    *eb = static_cast<uint16_t>(e);
    return 0;
}

uint64_t page_addr(const vkl_log* log, uint16_t eb, uint32_t page)
{
    return VKL_DIGEST_BLOCK_BASE + static_cast<uint64_t>(eb) * log->md.digest_pages_per_eb + page;
}

}  // namespace

// Codes without a digest value return 0 and record nothing. An error part way leaves the pieces
// already done in place, pages and histograms alike.
int vkl_digest_record(vkl_log* log, uint16_t eb, uint32_t first, uint32_t count, uint32_t code)
{
    uint8_t value;
    if (code == VKL_ORIGIN_WRITE || code == VKL_ORIGIN_REBUILD_DATA)
        value = VKL_DIGEST_VALUE_WRITE;
    else if (code == VKL_ORIGIN_9)
        value = VKL_DIGEST_VALUE_GROOM;
    else
        return 0;
    if (count == 0) return 0;
    if (!log->dev || eb >= log->dev->num_erase_blocks || !log->md.digest_pages_per_eb) return -EINVAL;
    uint32_t cap = vkl_log_eb_packets(log, eb);
    if (first >= cap) return -EINVAL;
    uint16_t e = eb;
    uint32_t p = first;
    uint32_t c = count;
    while (c) {
        const uint32_t page = p / VKL_DIGEST_ENTRIES_PER_PAGE;
        const uint32_t off = p % VKL_DIGEST_ENTRIES_PER_PAGE;
        // Entries from this page's start to the EB's end. If pages held 8 entries and cap were 20,
        // p = 18 would give page 2, off 2, page_end 4 and room for 2.
        const uint32_t page_end = cap - page * VKL_DIGEST_ENTRIES_PER_PAGE;
        const uint32_t lim = (page_end < VKL_DIGEST_ENTRIES_PER_PAGE ? page_end : VKL_DIGEST_ENTRIES_PER_PAGE) - off;
        const uint32_t n = c < lim ? c : lim;
        mblk* b = nullptr;
        int rc = vkl_mdblock_get(&b, log, page_addr(log, e, page), VKL_MDBLOCK_GET_OR_CREATE);
        if (rc) return rc;
        // Counts gather here first, so neither digest lock is held during the fill.
        uint64_t h[16] = {};
        vkl_mblk_pin(b);
        vkl_digest_fill_run(b->page, off, value, n, h);
        vkl_mblk_set_flags(b, VKL_MBLK_MODIFIED);
        vkl_mblk_unpin(b);
        vkl_log_eb* rec = &log->ebs[e];
        kvkl_spin_lock(&rec->digest_lock);
        vkl_digest_hist_add(rec->digest_hist, h);
        kvkl_spin_unlock(&rec->digest_lock);
        kvkl_spin_lock(&log->digest.lock);
        for (int v = 0; v < 16; v++) log->digest.hist[v] += h[v];
        kvkl_spin_unlock(&log->digest.lock);
        vkl_mblk_unref(b);
        p += n;
        c -= n;
        // The successor is asked for only while packets remain, so a run ending exactly at the
        // EB's end needs none.
        if (c && p >= cap) {
            rc = next_eb(log, &e);
            if (rc) return rc;
            p = 0;
            cap = vkl_log_eb_packets(log, e);
            if (cap == 0) return -EIO;
        }
    }
    return 0;
}

int vkl_digest_clear_eb(vkl_log* log, uint16_t eb)
{
    nand_dev* dev = log->dev;
    const uint32_t D = log->md.digest_pages_per_eb;
    const pellix_lebmap_leb_record* r = dev ? pellix_leb_record(dev, eb) : nullptr;
    // Only a data EB that is not a map copy keeps its pages, zeroed in place; otherwise they are
    // dropped from the cache.
    const bool usable =
        dev && eb < dev->num_erase_blocks && r && r->role == PELLIX_LEB_ROLE_DATA && !pellix_leb_is_map_copy(dev, eb);
    for (uint32_t j = 0; j < D; j++) {
        const uint64_t addr = page_addr(log, eb, j);
        if (!usable) {
            int rc = vkl_mdblock_drop(log, addr);
            if (rc && rc != -ENOENT) return rc;
            continue;
        }
        mblk* b = nullptr;
        int rc = vkl_mdblock_get(&b, log, addr, VKL_MDBLOCK_LOOKUP);
        // A page never created (nothing recorded in the EB yet) has nothing to clear.
        if (rc == -ENOENT) continue;
        if (rc) return rc;
        vkl_mblk_pin(b);
        std::memset(b->page, 0, VKL_MD_PAGE_BYTES);
        vkl_mblk_set_flags(b, VKL_MBLK_MODIFIED);
        vkl_mblk_unpin(b);
        vkl_mblk_unref(b);
    }
    return 0;
}
