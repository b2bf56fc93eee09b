// Writing the LEB map's copies: whole rewrites, appends of new events, the
// weekly refresh, compaction of a full copy and replacement of the body.
// Every function here runs under the map mutex unless it says it takes it.
#include <cstring>

#include "driver/board/lebmap.h"
#include "driver/board/mel.h"
#include "driver/channel/geometry.h"
#include "driver/channel/log_chan_ops.h"
#include "driver/channel/readpath.h"
#include "driver/channel/sync_helpers.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_sync.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDelta = 116444736000000000ull;

// The comparison is `<=`, so a bank must keep more than `min_pads` set bits in its combined mask:
// with `min_pads` 8, a mask of 8 pads already fails and one of 9 passes. One such bank condemns
// the whole LEB, and an LEB outside the map gets the same answer.
bool too_few_pads(nand_dev* dev, uint32_t leb)
{
    const pellix_lebmap* map = dev->lebmap;
    if (leb >= map->blocks) return true;
    for (uint32_t b = 0; b < dev->banks; b++)
        if (uint32_t(__builtin_popcount(map->lebs[leb].combined_mask[b])) <= dev->min_pads) return true;
    return false;
}

// Whether the whole event log and its closing entity fit the copy's pages.
bool log_fits(nand_dev* dev, const pellix_lebmap* map, uint32_t leb)
{
    uint64_t need = pellix_mel_list_bytes(map);
    // An empty log needs no closing entity either, because `pellix_mel_append` writes nothing for
    // it.
    if (!need) return true;
    need += PELLIX_MEL_CLOSING_BYTES;
    // Page 0 is left out because it holds the identity record, header and body. The subtraction
    // stops at zero so the unsigned count cannot wrap: a need of 5000 over pages of 2048 goes
    // 2952, 904, 0.
    for (uint32_t p = 1; p < dev->block_num_pages && need; p++) {
        const uint64_t bytes = pellix_page_payload_bytes(dev, leb, p);
        need -= bytes < need ? bytes : need;
    }
    return need == 0;
}

// A shadow that cannot be written: the owner restricts writes (reason 7).
void tell_owner(nand_dev* dev)
{
    if (dev->log_ops && dev->log_ops->set_write_mode) dev->log_ops->set_write_mode(dev, 0, 7);
}

// Places the copies of a new map in LEBs 0 and 1.
void place_new_copies(nand_dev* dev, pellix_lebmap* map)
{
    // `is_new` stays set until `write_both` succeeds, so this can run several times for one map; a
    // copy that already has an LEB keeps it. In a map of one block, copy 1 stays at
    // `PELLIX_LEB_NONE` and `pellix_lebmap_write_copy` refuses it.
    if (!map->is_new) return;
    for (uint32_t i = 0; i < 2; i++) {
        if (map->copy_leb[i] == PELLIX_LEB_NONE && i < map->blocks) {
            map->copy_leb[i] = uint16_t(i);
            map->lebs[i].role = PELLIX_LEB_ROLE_MAP_COPY;
        }
    }
    (void)dev;
}

// Up to 32 attempts per copy; the first may append. 0, or the last error of copy 1.
int write_both(nand_dev* dev, pellix_lebmap* map, bool may_append)
{
    int rc1 = 0;
    for (uint32_t i = 0; i < 2; i++) {
        int rc = -EIO;
        for (uint32_t a = 0; a < PELLIX_LEBMAP_WRITE_ATTEMPTS; a++) {
            // An append is tried once, and only on a copy that is valid and not dirty. If it
            // fails, the later attempts erase and rewrite the copy whole, which also clears
            // `dirty`.
            if (a == 0 && may_append && map->valid[i] && !map->dirty[i])
                rc = pellix_mel_append(map, dev, i, nullptr);
            else
                rc = pellix_lebmap_write_copy(map, dev, i);
            if (rc == 0) break;
        }
        if (i == 1) rc1 = rc;
    }
    if (rc1)
        tell_owner(dev);
    else
        map->is_new = 0;
    return rc1;
}

}  // namespace

uint32_t pellix_lebmap_today(void)
{
    const uint64_t t = kvkl_system_time();
    // Dividing the 100 ns count by 10000000 gives seconds since 1970. A clock at or before 1970
    // yields 0, since the unsigned subtraction would otherwise wrap to a huge date.
    return t > kEpochDelta ? pellix_lebmap_days((t - kEpochDelta) / 10000000u) : 0;
}

// Programs the copy's next page and reads it back. -ENOSPC has two meanings: nothing was written
// because the block was already full, or the page was written and was the last one. A caller that
// checked for a free page beforehand can take it as success. -EAGAIN means the page verified but
// the copy has become dirty, so it needs a whole rewrite.
int pellix_lebmap_program_page(nand_dev* dev, pellix_lebmap* map, uint32_t copy, const uint8_t* page)
{
    const uint32_t leb = map->copy_leb[copy];
    const uint32_t p = map->pages_used[copy];
    if (leb >= map->blocks) return -EINVAL;
    if (p >= dev->block_num_pages) return -ENOSPC;
    const uint32_t bytes = pellix_page_payload_bytes(dev, leb, p);
    const uint64_t addr = pellix_addr_make(leb, pellix_page_start_offset(dev, leb, p));
    uint8_t* verify = pellix_lebmap_take(&map->verify_page);
    if (!verify) return -ENOMEM;
    int rc = varkel_sync_page_program(dev, addr, page, bytes);
    if (rc == 0) {
        // The page counts as used before it is verified: it has been programmed, so a failed
        // compare must not lead to programming it again without an erase.
        map->pages_used[copy] = uint16_t(p + 1);
        rc = varkel_sync_read(dev, addr, verify, bytes, PELLIX_RF_LEBMAP_READ | PELLIX_RF_NO_PAD_CHOICE);
        if (rc == 0 && std::memcmp(verify, page, bytes) != 0) rc = -EIO;  // what reads back is not what was written
    }
    pellix_lebmap_put(&map->verify_page, verify);
    if (rc) return rc;
    // `dirty` can change while the map mutex is held, because `pellix_mel_alert_leb` sets it from
    // read completion, possibly for the verify read just made.
    if (map->dirty[copy]) return -EAGAIN;
    if (map->pages_used[copy] >= dev->block_num_pages) return -ENOSPC;
    return 0;
}

int pellix_lebmap_write_copy(pellix_lebmap* map, nand_dev* dev, uint32_t copy)
{
    const char* name = pellix_dev_name(dev);
    const uint32_t leb = map->copy_leb[copy];
    if (leb == PELLIX_LEB_NONE || leb >= map->blocks) {
        kvkl_print("%s: LEB map copy %u is not valid.\n", KVKL_LOG_ERROR, name, copy);
        return -EINVAL;
    }
    // The last valid copy is not erased. A copy already marked invalid passes, which lets
    // `write_both` retry after a rewrite that broke off halfway.
    if (map->valid[copy] && !(map->valid[0] && map->valid[1])) {
        kvkl_print("%s: too few valid copies of EB map -- not erasing\n", KVKL_LOG_ERROR, name);
        return -EROFS;
    }
    uint8_t* page = pellix_lebmap_take(&map->page_buf);
    if (!page) {
        kvkl_print("%s: page buffer: out of memory.\n", KVKL_LOG_ERROR, name);
        return -ENOMEM;
    }
    int rc = 0;
    if (too_few_pads(dev, leb)) {
        kvkl_print("%s: LEB map copy %d has failed itself out of existence\n", KVKL_LOG_ERROR, name, int(copy));
        rc = -ENOSPC;
        goto out;
    }
    // Pending alerts become entities before the size check, so they are counted in it and go out
    // with this rewrite.
    pellix_mel_take_alerts(dev);
    if (!log_fits(dev, map, leb)) {
        // Erasing now would trade a whole copy for a partial one.
        kvkl_print(
            "%s: media event log of %llu bytes does not fit LEB map copy %u; failures may go "
            "unrecorded.\n",
            KVKL_LOG_ERROR, name, (unsigned long long)pellix_mel_list_bytes(map), copy);
        rc = -ENOSPC;
        goto out;
    }
    // From here until the log is completely written the copy counts as invalid, so any failure
    // leaves the other copy protected as the last valid one. `dirty` is cleared before the erase
    // so that an alert raised during the rewrite sets it again and is noticed.
    map->valid[copy] = 0;
    map->dirty[copy] = 0;
    rc = varkel_sync_erase(dev, leb, nullptr, PELLIX_RF_LEBMAP_READ);
    if (rc) goto out;
    std::memset(page, 0, dev->page_size);
    rc = pellix_lebmap_build_mac_page(dev, page, leb);
    if (rc) goto out;
    {
        pellix_lebmap_header h{};
        pellix_lebmap_make_header(dev, leb, pellix_lebmap_today(), &h);
        const uint32_t bytes = pellix_page_payload_bytes(dev, leb, 0);
        rc = pellix_lebmap_page0_put_image(page, bytes, dev->ecc_chunk_size, &h,
                                           map->image[copy] + PELLIX_LEBMAP_HEADER_BYTES);
        if (rc) goto out;
        pellix_lebmap_header_encode(&h, map->image[copy]);
    }
    map->pages_used[copy] = 0;
    rc = pellix_lebmap_program_page(dev, map, copy, page);
    if (rc) goto out;
    // The erase removed every batch this copy held, so its cursor returns to the start of the list
    // and the append writes the whole log from page 1 on. Passing `page` lets the append reuse
    // this buffer instead of taking `page_buf` itself.
    map->mel_cursor_chunk[copy] = &map->mel_first;
    map->mel_cursor_offset[copy] = 0;
    rc = pellix_mel_append(map, dev, copy, page);
    if (rc == 0) map->valid[copy] = 1;
out:
    pellix_lebmap_put(&map->page_buf, page);
    return rc;
}

int pellix_lebmap_rewrite_copies(nand_dev* dev, int force)
{
    pellix_lebmap* map = dev->lebmap;
    if (!map) return 0;
    place_new_copies(dev, map);
    pellix_mel_take_alerts(dev);
    // A new map has no copies to append to, so it is written whole even without `force`. The
    // outcome is not returned; a failure reaches the owner through `tell_owner`.
    write_both(dev, map, !map->is_new && !force);
    return 0;
}

int pellix_lebmap_rewrite_copies_locked(nand_dev* dev, int force)
{
    pellix_lebmap* map = dev->lebmap;
    if (!map) return 0;
    kvkl_fast_mutex_lock(&map->mutex);
    pellix_lebmap_rewrite_copies(dev, force);
    kvkl_fast_mutex_unlock(&map->mutex);
    return 0;
}

int pellix_lebmap_refresh(nand_dev* dev)
{
    pellix_lebmap* map = dev->lebmap;
    if (!map || map->old_map_pending) return 0;
    // The image is rewritten by every whole rewrite: read its date under the mutex.
    kvkl_fast_mutex_lock(&map->mutex);
    pellix_lebmap_header h{};
    pellix_lebmap_header_decode(map->image[0], &h);
    // The sum is 64 bits wide so that a large stored date cannot wrap. With an interval of 7 days,
    // a map written on day 100 is due from day 107.
    if (pellix_lebmap_today() >= uint64_t(h.write_date) + PELLIX_LEBMAP_REFRESH_DAYS) {
        place_new_copies(dev, map);
        write_both(dev, map, false);
    }
    kvkl_fast_mutex_unlock(&map->mutex);
    return 0;
}

int pellix_lebmap_shrink_copy(pellix_lebmap* map, nand_dev* dev, uint32_t copy)
{
    const uint32_t pages = dev->block_num_pages;
    // A clean copy with at least two free pages is left alone: of 64 pages, 62 used passes and 63
    // triggers the rewrite. Rewriting saves space because each append starts on a new page, while
    // a rewrite packs the whole log into one batch.
    if (!map->dirty[copy] && map->pages_used[copy] + 1u < pages) return 0;
    int rc = pellix_lebmap_write_copy(map, dev, copy);
    if (rc) return rc;
    if (map->pages_used[copy] + 1u >= pages) {
        kvkl_print("%s: Warning: cannot shrink LEB map, failures may go unrecorded.\n", KVKL_LOG_ERROR,
                   pellix_dev_name(dev));
        return -ENOMEM;
    }
    return 0;
}

int pellix_lebmap_update_copy(nand_dev* dev, pellix_lebmap* map, uint32_t selected)
{
    const char* name = pellix_dev_name(dev);
    // `selected` must be 0 or 1. The other copy is rewritten first, so the selected one stays
    // intact until a fresh copy exists.
    const uint32_t other = selected ^ 1;
    int rc = pellix_lebmap_write_copy(map, dev, other);
    if (rc) {
        kvkl_print("%s: cannot update copy %u of LEB map block.\n", KVKL_LOG_ERROR, name, other);
        return rc;
    }
    for (uint32_t i = 0; i < 2; i++) {
        if (pellix_lebmap_shrink_copy(map, dev, i)) {
            kvkl_print(i ? "%s: cannot compact LEB copy 1\n" : "%s: cannot compact LEB copy 0\n", KVKL_LOG_ERROR, name);
            return -EIO;
        }
    }
    return 0;
}

int pellix_lebmap_set_body(nand_dev* dev, const uint8_t* body)
{
    pellix_lebmap* map = dev->lebmap;
    if (!map || !body) return -EINVAL;
    kvkl_fast_mutex_lock(&map->mutex);
    for (uint32_t i = 0; i < 2; i++)
        std::memcpy(map->image[i] + PELLIX_LEBMAP_HEADER_BYTES, body, PELLIX_LEBMAP_BODY_BYTES);
    place_new_copies(dev, map);
    // The body lives on page 0, which an append cannot change, so both copies are rewritten whole.
    write_both(dev, map, false);
    kvkl_fast_mutex_unlock(&map->mutex);
    return 0;
}
