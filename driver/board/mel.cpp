// The media event log: the entity list, its appends to and parse from the
// map copies, and the additions (failed pads, retirements, upsets, alerts).
#include "driver/board/mel.h"

#include <algorithm>
#include <cstring>

#include "driver/board/board_channel.h"
#include "talvex/le_bytes.h"
#include "driver/channel/geometry.h"
#include "driver/channel/padfail.h"
#include "driver/channel/readpath.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_sync.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

// Capacity of one chunk. An entity lies in a single chunk, so callers can fill it through one
// pointer.
constexpr uint32_t kChunkData = sizeof(pellix_mel_chunk::data);
constexpr uint64_t kEpochDelta = 116444736000000000ull;

uint64_t unix_now()
{
    const uint64_t t = kvkl_system_time();
    return t > kEpochDelta ? (t - kEpochDelta) / 10000000u : 0;
}

// Size an entity of `code` always has (0: its own).
uint32_t fixed_size(uint16_t code)
{
    // `pellix_mel_entity_new` uses these sizes to pad or cut what it reads from flash, so that
    // code reading the fixed fields stays inside the entity.
    switch (code) {
    case PELLIX_MEL_REMOVE_LEB: return 6;
    case PELLIX_MEL_RETIRE_PADS: return PELLIX_MEL_RETIRE_BYTES;
    case PELLIX_MEL_ERASE_COUNT:
    case PELLIX_MEL_WRITTEN:
    case PELLIX_MEL_TIMESTAMP: return 12;
    case PELLIX_MEL_CLOSING: return PELLIX_MEL_CLOSING_BYTES;
    default: return 0;
    }
}

pellix_mel_chunk* last_chunk(pellix_lebmap* map)
{
    pellix_mel_chunk* c = &map->mel_first;
    while (c->next) c = c->next;
    return c;
}

// Pad indexes of one LEB: banks x planes x pads.
uint32_t pad_indexes(const nand_dev* dev)
{
    // An index is (bank x planes + plane) x pads + pad. With 2 planes and 24 pads, bank 1, plane
    // 0, pad 3 is 51, and the same pad in plane 1 is 75. The cap keeps indexes inside the fixed
    // arrays and bitmaps.
    return std::min(dev->total_pads * dev->banks * dev->planes, PELLIX_MEL_PAD_INDEXES);
}

bool bit(const uint32_t* bits, uint32_t i) { return (bits[i / 32] >> (i % 32)) & 1; }

// Bank capacities are derived from the combined masks, so they must be recomputed after a mask
// changes.
void recompute(nand_dev* dev, uint32_t leb)
{
    pellix_lebmap_leb_record* rec = &dev->lebmap->lebs[leb];
    for (uint32_t b = 0; b < dev->banks; b++) pellix_lebmap_compute_bank_capacity(dev, b, leb, rec);
}

// Clears the pads of a 480-bit index bitmap from the LEB's combined masks.
void clear_pads(nand_dev* dev, uint32_t leb, const uint32_t* bits)
{
    pellix_lebmap_leb_record* rec = &dev->lebmap->lebs[leb];
    const uint32_t pads = dev->total_pads;
    // The combined mask has one bit per pad and bank, with no plane, so a failure in one plane
    // drops the pad for the whole bank. With 2 planes and 24 pads, index 75 clears bit 3 of bank
    // 1.
    for (uint32_t i = 0; i < pad_indexes(dev); i++)
        if (bit(bits, i)) rec->combined_mask[i / (dev->planes * pads)] &= ~(1u << (i % pads));
    recompute(dev, leb);
}

bool bank_too_small(const nand_dev* dev, uint32_t leb)
{
    const pellix_lebmap_leb_record* rec = &dev->lebmap->lebs[leb];
    // The same threshold as the check before a rewrite: a bank with exactly `min_pads` pads left
    // is already too small.
    for (uint32_t b = 0; b < dev->banks; b++)
        if (uint32_t(__builtin_popcount(rec->combined_mask[b])) <= dev->min_pads) return true;
    return false;
}

int copy_of(const pellix_lebmap* map, uint32_t leb)
{
    // An unplaced copy also holds `PELLIX_LEB_NONE`, so without this test that value would match
    // it.
    if (leb == PELLIX_LEB_NONE) return -1;
    return map->copy_leb[0] == leb ? 0 : map->copy_leb[1] == leb ? 1 : -1;
}

// The channel's failed pads of an LEB and their error levels (under the per-LEB lock).
struct failed_pads {
    // One bit per pad index, 15 words of 32 for 480 indexes; `level` uses the same index, and
    // `count` is the number of bits set.
    uint32_t bits[15];
    uint8_t level[PELLIX_MEL_PAD_INDEXES];
    uint32_t count;
};

// Copies the state out so that callers can build entities without holding the per-LEB spinlock. An
// LEB without runtime records yields a count of zero, which callers treat as nothing failed.
void snapshot_failed(nand_dev* dev, uint32_t leb, failed_pads* f)
{
    std::memset(f, 0, sizeof(*f));
    if (!dev->eb_info || leb >= dev->num_erase_blocks) return;
    const uint32_t pads = dev->total_pads;
    kvkl_spin_lock(&dev->leb_lock);
    const pellix_eb_info* ebi = pellix_eb_info_get(dev, leb);
    for (uint32_t i = 0; i < pad_indexes(dev); i++) {
        if (!bit(ebi->pad_status_bits, i)) continue;
        f->bits[i / 32] |= 1u << (i % 32);
        const uint32_t bp = i / pads;  // bank x planes + plane
        const uint32_t pad = i % pads;
        // The runtime levels cover only the first `PELLIX_MAX_EQ_PADS` pads of a plane. A failed
        // pad beyond them is still reported, with level 0.
        f->level[i] = pad < PELLIX_MAX_EQ_PADS ? ebi->pad_status[bp / dev->planes][bp % dev->planes][pad] : 0;
        f->count++;
    }
    kvkl_spin_unlock(&dev->leb_lock);
}

// Notes an error level for one pad in the LEB's runtime record: the higher
// level is kept and the pad's failed bit set; the per-pad error count of the
// channel saturates at 255.
void note_pad_error(nand_dev* dev, uint32_t leb, uint32_t index, uint8_t level)
{
    if (!dev->eb_info || leb >= dev->num_erase_blocks || index >= pad_indexes(dev)) return;
    const uint32_t pads = dev->total_pads;
    const uint32_t bp = index / pads, pad = index % pads;
    const uint32_t bank = bp / dev->planes, plane = bp % dev->planes;
    kvkl_spin_lock(&dev->leb_lock);
    pellix_eb_info* ebi = pellix_eb_info_get(dev, leb);
    if (pad < PELLIX_MAX_EQ_PADS && level > ebi->pad_status[bank][plane][pad]) {
        ebi->pad_status[bank][plane][pad] = level;
        ebi->pad_status_bits[index / 32] |= 1u << (index % 32);
    }
    // The error is counted even when the level was not raised.
    pellix_chip_error(dev, bank, pad);
    kvkl_spin_unlock(&dev->leb_lock);
}

// 0x0001 with one record per failed pad, ascending.
int append_pad_failures(nand_dev* dev, uint32_t leb, const failed_pads* f)
{
    // Ten bytes of header, LEB and count, then 8 bytes per pad: index, LEB and level. Three failed
    // pads make 34 bytes. `count` must equal the number of bits set below `pad_indexes`, because
    // the loop writes one record for each of them.
    uint8_t* e = pellix_mel_entity_alloc(dev->lebmap, PELLIX_MEL_PAD_FAILURES, 10 + 8 * f->count);
    if (!e) return -ENOMEM;
    le::put16(e + 4, uint16_t(leb));
    le::put32(e + 6, f->count);
    uint8_t* r = e + 10;
    for (uint32_t i = 0; i < pad_indexes(dev); i++) {
        if (!bit(f->bits, i)) continue;
        le::put16(r, uint16_t(i));
        le::put16(r + 2, uint16_t(leb));
        le::put32(r + 4, f->level[i]);
        r += 8;
    }
    return 0;
}

// The pad index of plane 0 of the same bank and pad.
uint32_t fold_plane(const nand_dev* dev, uint32_t index)
{
    // Failures of one pad in several planes fold to one index, so the pad is retired once. With 2
    // planes and 24 pads, 75 becomes 51.
    const uint32_t pads = dev->total_pads;
    const uint32_t bank = index / (dev->planes * pads);
    return bank * dev->planes * pads + index % pads;
}

}  // namespace

// ---- the entity list ----------------------------------------------------------------

uint8_t* pellix_mel_entity_alloc(pellix_lebmap* map, uint16_t code, uint32_t size)
{
    // Appends a zeroed entity with its header filled in and returns it for the caller to complete;
    // null means a bad size or no memory. The list is shared, so the map mutex must be held once
    // other threads can reach it. A new chunk's room is not checked again, so
    // `PELLIX_MEL_MAX_ENTITY` must not exceed a chunk's data.
    if (size < PELLIX_MEL_HDR_BYTES || size > PELLIX_MEL_MAX_ENTITY) return nullptr;
    pellix_mel_chunk* c = last_chunk(map);
    if (kChunkData - c->fill < size) {
        pellix_mel_chunk* n = pellix_mel_chunk_get(map);
        // Nothing has been changed yet at this point, so a failed allocation leaves the list and
        // its count as they were.
        if (!n) return nullptr;
        c->next = n;
        c = n;
    }
    uint8_t* e = c->data + c->fill;
    std::memset(e, 0, size);
    le::put16(e, code);
    le::put16(e + 2, uint16_t(size));
    c->fill += size;
    // This total goes into the closing entity of each batch.
    map->mel_count++;
    return e;
}

uint8_t* pellix_mel_entity_new(nand_dev* dev, const uint8_t* entity, uint32_t avail)
{
    if (avail < PELLIX_MEL_HDR_BYTES) return nullptr;
    const uint16_t code = le::get16(entity);
    const uint32_t own = std::min<uint32_t>(le::get16(entity + 2), avail);
    const uint32_t fixed = fixed_size(code);
    const uint32_t size = fixed ? fixed : own;
    uint8_t* e = pellix_mel_entity_alloc(dev->lebmap, code, size);
    if (!e) return nullptr;
    // A short record keeps its missing bytes at zero and a long one is cut. A timestamp stored
    // with 8 bytes becomes 12 with the last four zero, and one of 20 is cut to 12. The new header
    // carries the resulting size.
    const uint32_t n = std::min(size, own);
    if (n > PELLIX_MEL_HDR_BYTES)
        std::memcpy(e + PELLIX_MEL_HDR_BYTES, entity + PELLIX_MEL_HDR_BYTES, n - PELLIX_MEL_HDR_BYTES);
    return e;
}

void pellix_mel_list_reset(pellix_lebmap* map) { pellix_lebmap_mel_list_empty(map); }

uint64_t pellix_mel_list_bytes(const pellix_lebmap* map)
{
    uint64_t n = 0;
    // Space left at the end of a chunk is not in `fill`, so the sum is exactly what an append of
    // the whole list writes before its closing entity.
    for (const pellix_mel_chunk* c = &map->mel_first; c; c = c->next) n += c->fill;
    return n;
}

// Carries out an entity's effect on the in-memory map, both when it is first added and when it is
// parsed back from flash. Codes that are not actions succeed without effect.
int pellix_mel_apply_action(nand_dev* dev, const uint8_t* entity)
{
    pellix_lebmap* map = dev->lebmap;
    const uint16_t code = le::get16(entity);
    const uint32_t size = le::get16(entity + 2);
    if (code != PELLIX_MEL_REMOVE_LEB && code != PELLIX_MEL_RETIRE_PADS) return 0;
    if (size < fixed_size(code)) return -EINVAL;
    const uint32_t leb = le::get16(entity + 4);
    if (leb >= map->blocks) return -EINVAL;
    kvkl_spin_lock(&dev->queue_lock);
    if (code == PELLIX_MEL_REMOVE_LEB) {
        map->lebs[leb].role = PELLIX_LEB_ROLE_REMOVED;
    } else {
        uint32_t bits[15];
        for (uint32_t w = 0; w < 15; w++) {
            bits[w] = 0;
            // The bitmap starts at byte 6 in little-endian order, so index i is bit i % 8 of byte
            // 6 + i / 8. Index 51 is bit 3 of byte 12, as `pellix_mel_retire_pad` writes it.
            for (uint32_t k = 0; k < 4; k++) bits[w] |= uint32_t(entity[6 + 4 * w + k]) << (8 * k);
        }
        clear_pads(dev, leb, bits);
    }
    kvkl_spin_unlock(&dev->queue_lock);
    return 0;
}

// ---- flash ---------------------------------------------------------------------------

int pellix_mel_append(pellix_lebmap* map, nand_dev* dev, uint32_t copy, uint8_t* page_in)
{
    // Each copy has its own cursor, marking how much of the list is already in its flash. A null
    // cursor means nothing is, so the append starts with the first chunk.
    pellix_mel_chunk* c = map->mel_cursor_chunk[copy];
    uint32_t off = map->mel_cursor_offset[copy];
    if (!c) {
        c = &map->mel_first;
        off = 0;
    }
    // With nothing new, no page is spent and no closing entity is written.
    if (!c->next && off >= c->fill) return 0;
    const uint32_t leb = map->copy_leb[copy];
    if (leb >= map->blocks) return -EINVAL;
    {
        // A batch that would not end in this erase block is not begun: its
        // pages without a closing entity would make the copy unreadable.
        uint64_t pending = PELLIX_MEL_CLOSING_BYTES;
        // The first chunk counts only from the cursor on, later chunks in full. Entities run
        // across page boundaries, so comparing the byte totals is enough.
        for (const pellix_mel_chunk* k = c; k; k = k->next)
            pending += k == c ? (off < k->fill ? k->fill - off : 0) : k->fill;
        uint64_t room = 0;
        for (uint32_t p = map->pages_used[copy]; p < dev->block_num_pages && room < pending; p++)
            room += pellix_page_payload_bytes(dev, leb, p);
        if (room < pending) return -ENOSPC;
    }
    uint8_t* page = page_in ? page_in : pellix_lebmap_take(&map->page_buf);
    if (!page) {
        kvkl_print("%s: out of memory.\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
        return -ENOMEM;
    }
    int rc = 0;
    uint32_t used = 0;  // bytes in the page buffer
    auto room = [&]() -> uint32_t {
        // Pages of banks without payload carry nothing.
        while (map->pages_used[copy] < dev->block_num_pages &&
               pellix_page_payload_bytes(dev, leb, map->pages_used[copy]) == 0)
            map->pages_used[copy]++;
        return map->pages_used[copy] < dev->block_num_pages ? pellix_page_payload_bytes(dev, leb, map->pages_used[copy])
                                                            : 0;
    };
    // 0xFF is the erased state of NAND, so the unused tail of a batch's last page leaves its cells
    // unprogrammed.
    std::memset(page, 0xFF, dev->page_size);
    // Moves `n` bytes into pages, programming each page as it fills.
    auto put = [&](const uint8_t* src, uint32_t n) -> int {
        while (n) {
            const uint32_t cap = room();
            if (!cap) return -ENOSPC;
            // `room` keeps returning the same page's size until that page is programmed, so `cap -
            // used` is the space left in the buffer. With a cap of 4096 and 4090 bytes used, a
            // 12-byte entity puts 6 bytes here and 6 in the next page.
            const uint32_t k = std::min(cap - used, n);
            std::memcpy(page + used, src, k);
            used += k;
            src += k;
            n -= k;
            if (used == cap) {
                // -28: programmed, and the erase block is now full.
                int r = pellix_lebmap_program_page(dev, map, copy, page);
                // `room` had found a free page, so -ENOSPC here means that page was written. If
                // bytes remain, the next call of `room` returns 0 and ends the append with an
                // error.
                if (r && r != -ENOSPC) return r;
                std::memset(page, 0xFF, dev->page_size);
                used = 0;
            }
        }
        return 0;
    };
    for (; c && rc == 0; c = c->next, off = 0)
        if (off < c->fill) rc = put(c->data + off, c->fill - off);
    if (rc == 0) {
        uint8_t closing[PELLIX_MEL_CLOSING_BYTES];
        le::put16(closing, PELLIX_MEL_CLOSING);
        le::put16(closing + 2, PELLIX_MEL_CLOSING_BYTES);
        // The count covers the whole list, including entities written in earlier batches.
        le::put32(closing + 4, map->mel_count);
        rc = put(closing, sizeof closing);
    }
    // A partly filled page is programmed at once, so the next append starts on a fresh page;
    // `pellix_mel_parse` relies on this.
    if (rc == 0 && used) {
        rc = pellix_lebmap_program_page(dev, map, copy, page);
        if (rc == -ENOSPC) rc = 0;
    }
    // The cursor moves only after the closing entity is in flash. After a failure it still marks
    // the old position, and the pages already programmed remain counted in `pages_used`.
    if (rc == 0) {
        pellix_mel_chunk* last = last_chunk(map);
        map->mel_cursor_chunk[copy] = last;
        map->mel_cursor_offset[copy] = last->fill;
    }
    if (!page_in) pellix_lebmap_put(&map->page_buf, page);
    return rc;
}

// Rebuilds the entity list, the retired pads and the upset totals from one copy. `entity` must
// have room for `PELLIX_MEL_MAX_ENTITY` bytes. Entities found before an error stay in the list;
// the function does not undo them.
int pellix_mel_parse(nand_dev* dev, uint32_t leb, uint8_t* page, uint8_t* entity)
{
    pellix_lebmap* map = dev->lebmap;
    const char* name = pellix_dev_name(dev);
    if (leb >= map->blocks) return -EINVAL;
    // `have` and `size` live outside the page loop because an entity can continue on the next
    // page. `size` is first the header's size and becomes the full size once the header has been
    // read.
    uint32_t have = 0, size = PELLIX_MEL_HDR_BYTES;
    bool closing = false;
    for (uint32_t p = 1; p < dev->block_num_pages; p++) {
        const uint32_t bytes = pellix_page_payload_bytes(dev, leb, p);
        if (!bytes) continue;
        const uint32_t at = pellix_page_start_offset(dev, leb, p);
        int rc = varkel_sync_read(dev, pellix_addr_make(leb, at), page, bytes,
                                  PELLIX_RF_LEBMAP_READ | PELLIX_RF_NO_PAD_CHOICE);
        if (rc) {
            kvkl_print("%s: error %d reading %u bytes from MEL @ %u:%u (%u:%u).\n", KVKL_LOG_ERROR, name, rc, bytes,
                       leb, p, leb, at);
            return rc;
        }
        uint32_t pos = 0;
        while (pos < bytes) {
            // Takes what is still missing or what the page still has, whichever is less. With 5
            // bytes left in the page, a 12-byte entity gets 5 now and 7 from the next page that
            // carries payload.
            const uint32_t k = std::min(size - have, bytes - pos);
            std::memcpy(entity + have, page + pos, k);
            have += k;
            pos += k;
            if (have < size) continue;
            if (have == PELLIX_MEL_HDR_BYTES && size == PELLIX_MEL_HDR_BYTES && !closing) {
                const uint16_t code = le::get16(entity);
                const uint32_t sz = le::get16(entity + 2);
                if (code == PELLIX_MEL_END) return 0;
                if (code == PELLIX_MEL_CLOSING) {
                    closing = true;
                    size = PELLIX_MEL_CLOSING_BYTES;
                    continue;
                }
                if (sz < PELLIX_MEL_HDR_BYTES) {
                    kvkl_print("%s: media event log contains impossibly small entity.\n", KVKL_LOG_ERROR, name);
                    // A size below the header's would never move the parse past this entity
                    // correctly, and one above the maximum would overrun `entity`, so both end the
                    // parse.
                    return -EINVAL;
                }
                if (sz > PELLIX_MEL_MAX_ENTITY) {
                    kvkl_print("%s: media event log contains impossibly large entity.\n", KVKL_LOG_ERROR, name);
                    return -EINVAL;
                }
                size = sz;
                // An entity that is only a header is complete already and falls through to be
                // stored.
                if (size > have) continue;
            }
            if (closing) {
                // The batch ends; the next one begins on the next page.
                closing = false;
                have = 0;
                size = PELLIX_MEL_HDR_BYTES;
                // Leaves the rest of the page unread, since an append fills it with padding after
                // the closing entity.
                break;
            }
            uint8_t* e = pellix_mel_entity_new(dev, entity, size);
            if (!e) {
                kvkl_print("%s: new entity: out of memory.\n", KVKL_LOG_ERROR, name);
                return -ENOMEM;
            }
            const uint16_t code = le::get16(e);
            // Codes 0x0100 to 0x01FF are actions and are repeated on the map as they are read. One
            // that cannot be applied is logged and stays in the list, and the parse goes on.
            if ((code >> 8) == 1 && pellix_mel_apply_action(dev, e) != 0)
                kvkl_print("%s: cannot apply MEL action!\n", KVKL_LOG_ERROR, name);
            // The totals are not stored as such, so they are summed again from the log. The entity
            // count is restored too, because `pellix_mel_add_upsets` limits it. The size test
            // keeps the three reads inside the entity.
            if (code == PELLIX_MEL_UPSETS && size >= 24) {
                map->mel_upset_count++;
                map->upsets[0] += le::get32(e + 12);
                map->upsets[1] += le::get32(e + 16);
                map->upsets[2] += le::get32(e + 20);
            }
            have = 0;
            size = PELLIX_MEL_HDR_BYTES;
        }
    }
    return 0;
}

// ---- additions -----------------------------------------------------------------------

int pellix_mel_retire_pad(nand_dev* dev, uint32_t leb, uint32_t index)
{
    // Returns 1 when the pad is retired or already was, 0 when the whole LEB was removed instead,
    // and a negative error otherwise. Callers take the minimum over several pads, so an error
    // outranks a removal and a removal outranks a retirement. The map mutex must be held.
    pellix_lebmap* map = dev->lebmap;
    const uint32_t pads = dev->total_pads;
    if (leb >= map->blocks || index >= pad_indexes(dev)) return -EINVAL;
    const uint32_t bank = index / (dev->planes * pads), pad = index % pads;
    pellix_lebmap_leb_record* rec = &map->lebs[leb];
    // A pad already gone gets no second entity.
    if (!(rec->combined_mask[bank] & (1u << pad))) return 1;
    // Taking a pad from a bank already at the minimum would leave it too small, so the LEB is
    // taken out of use as a whole.
    if (uint32_t(__builtin_popcount(rec->combined_mask[bank])) <= dev->min_pads) {
        uint8_t* e = pellix_mel_entity_alloc(map, PELLIX_MEL_REMOVE_LEB, 6);
        if (!e) return -ENOMEM;
        le::put16(e + 4, uint16_t(leb));
        pellix_mel_apply_action(dev, e);
        return 0;
    }
    uint8_t* e = pellix_mel_entity_alloc(map, PELLIX_MEL_RETIRE_PADS, PELLIX_MEL_RETIRE_BYTES);
    if (!e) return -ENOMEM;
    le::put16(e + 4, uint16_t(leb));
    for (uint32_t plane = 0; plane < dev->planes; plane++) {
        // The pad is marked in each plane. With 2 planes and 24 pads, bank 1 pad 3 sets indexes 51
        // and 75: bit 3 of byte 12 and bit 3 of byte 15.
        const uint32_t i = (bank * dev->planes + plane) * pads + pad;
        e[6 + i / 8] |= uint8_t(1u << (i % 8));
    }
    pellix_mel_apply_action(dev, e);
    return 1;
}

int pellix_mel_add_info(nand_dev* dev, uint32_t leb, const pellix_mel_info* info)
{
    pellix_lebmap* map = dev->lebmap;
    // An erase count of `UINT64_MAX` means the caller does not know it, and the runtime record is
    // used if there is one. For `written` and `timestamp`, 0 has that meaning and the channel's
    // counter or the clock steps in.
    const bool given = info && info->erase_count != UINT64_MAX;
    if (given || (leb != PELLIX_LEB_NONE && dev->eb_info && leb < dev->num_erase_blocks)) {
        uint8_t* e = pellix_mel_entity_alloc(map, PELLIX_MEL_ERASE_COUNT, 12);
        if (!e) return -ENOMEM;
        le::put64(e + 4, given ? info->erase_count : pellix_eb_info_get(dev, leb)->erase_count);
    }
    uint8_t* e = pellix_mel_entity_alloc(map, PELLIX_MEL_WRITTEN, 12);
    if (!e) return -ENOMEM;
    // The shift turns bytes into units of 2^30: 5368709120 bytes are recorded as 5.
    le::put64(e + 4, info && info->written ? info->written : uint32_t(pellix_count_get(dev->bytes_appended) >> 30));
    e = pellix_mel_entity_alloc(map, PELLIX_MEL_TIMESTAMP, 12);
    if (!e) return -ENOMEM;
    le::put64(e + 4, info && info->timestamp ? info->timestamp : unix_now());
    return 1;
}

int pellix_lebmap_retire_copy_pads(nand_dev* dev, uint32_t copy, const uint32_t* bitmap)
{
    pellix_lebmap* map = dev->lebmap;
    const uint32_t leb = map->copy_leb[copy];
    if (leb >= map->blocks) return -EINVAL;
    // Marked dirty even without a bitmap. This rules out an append, so the next write of this copy
    // is a whole rewrite with the reduced pads.
    map->dirty[copy] = 1;
    if (bitmap) clear_pads(dev, leb, bitmap);
    return bank_too_small(dev, leb) ? -ENOSPC : 0;
}

int pellix_mel_record_pad_failures(nand_dev* dev, uint32_t leb, const pellix_mel_info* info)
{
    pellix_lebmap* map = dev->lebmap;
    if (!map || pellix_channel_failed(dev) || leb >= map->blocks) return -EINVAL;
    failed_pads f;
    // Taken before the map mutex, so a pad that fails after this point waits for the next call.
    snapshot_failed(dev, leb, &f);
    if (!f.count) return 1;
    kvkl_fast_mutex_lock(&map->mutex);
    int rc = append_pad_failures(dev, leb, &f);
    if (rc == 0) {
        rc = 1;
        // Starting from 1, the minimum stays 1 if the pads were retired, drops to 0 if the LEB was
        // removed, and turns negative on an error.
        for (uint32_t i = 0; i < pad_indexes(dev); i++)
            if (bit(f.bits, i)) rc = std::min(rc, pellix_mel_retire_pad(dev, leb, fold_plane(dev, i)));
        int r = pellix_mel_add_info(dev, leb, info);
        if (r < 0) rc = r;
        // With `defer_rewrite` set the entities wait in memory, and the next write of the copies
        // takes them along.
        if (!map->defer_rewrite) pellix_lebmap_rewrite_copies(dev, 0);
    }
    kvkl_fast_mutex_unlock(&map->mutex);
    return rc;
}

int pellix_mel_add_upsets(nand_dev* dev, uint64_t timestamp, uint32_t single_bit, uint32_t fatal, uint32_t multi_bit)
{
    pellix_lebmap* map = dev->lebmap;
    if (!map) return -EINVAL;
    if (!single_bit && !fatal && !multi_bit) return 0;
    kvkl_fast_mutex_lock(&map->mutex);
    // The totals grow even when the log takes no more upset entities. The limit keeps frequent
    // upsets from filling the map copies.
    map->upsets[0] += single_bit;
    map->upsets[1] += fatal;
    map->upsets[2] += multi_bit;
    int rc = 0;
    if (map->mel_upset_count >= PELLIX_MEL_MAX_UPSET_ENTITIES) {
        rc = -E2BIG;
    } else if (uint8_t* e = pellix_mel_entity_alloc(map, PELLIX_MEL_UPSETS, 24)) {
        // `pellix_mel_parse` reads the three counts back from offsets 12, 16 and 20, so the two
        // layouts must change together.
        le::put64(e + 4, timestamp);
        le::put32(e + 12, single_bit);
        le::put32(e + 16, fatal);
        le::put32(e + 20, multi_bit);
        map->mel_upset_count++;
        if (!map->defer_rewrite) pellix_lebmap_rewrite_copies(dev, 0);
    } else {
        rc = -ENOMEM;
    }
    kvkl_fast_mutex_unlock(&map->mutex);
    return rc;
}

int pellix_mel_ecc_event(nand_dev* dev, varkel_ioctl_mel_event* ev)
{
    pellix_lebmap* map = dev->lebmap;
    const char* name = pellix_dev_name(dev);
    if (!map || pellix_channel_failed(dev)) return -EINVAL;
    if (ev->leb >= map->blocks) {
        kvkl_print("%s: ecc event: Invalid LEB %d passed in (%d blocks)\n", KVKL_LOG_ERROR, name, int(ev->leb),
                   int(map->blocks));
        return -EINVAL;
    }
    const uint32_t leb = ev->leb;
    const uint32_t n = pad_indexes(dev);
    const pellix_mel_info info{ev->erase_count, ev->written, ev->timestamp};
    switch (ev->type) {
    case PELLIX_MEL_EVENT_PAD_ERRORS: {
        // The whole array is checked before any level is noted, so a rejected request changes
        // nothing.
        for (uint32_t i = n; i < PELLIX_MEL_PAD_INDEXES; i++) {
            if (ev->u.error_level[i]) {
                kvkl_print("%s: ecc event: pad index %u beyond the %u pads of the channel\n", KVKL_LOG_ERROR, name, i,
                           n);
                return -EINVAL;
            }
        }
        for (uint32_t i = 0; i < n; i++) {
            if (ev->u.error_level[i]) {
                // The top bit lifts a reported level above all levels without it: 5 becomes 0x85,
                // which `note_pad_error` prefers even to an earlier 127.
                ev->u.error_level[i] |= 0x80;
                note_pad_error(dev, leb, i, ev->u.error_level[i]);
            }
        }
        int rc = pellix_mel_record_pad_failures(dev, leb, &info);
        pellix_lebmap_reset_leb(dev, leb);
        return rc < 0 ? rc : 0;
    }
    case PELLIX_MEL_EVENT_UPSETS:
        return pellix_mel_add_upsets(dev, ev->u.upsets.timestamp, ev->u.upsets.single_bit, ev->u.upsets.fatal,
                                     ev->u.upsets.multi_bit);
    // These types are accepted without any effect, unlike unknown ones, which are refused.
    case 2:
    case 3:
    case 4: return 0;
    // Retirement is handled below the switch.
    case PELLIX_MEL_EVENT_RETIREMENT: break;
    default: return -EINVAL;
    }
    uint32_t entries = 0;
    uint32_t bits[15] = {};
    for (uint32_t i = 0; i < PELLIX_MEL_PAD_INDEXES; i++) {
        // 0xFFFF marks a pad that is not to be retired; other values are stored with the pad as
        // given.
        if (ev->u.retire[i] == 0xFFFF) continue;
        if (i >= n) {
            kvkl_print("%s: ecc event: pad index %u beyond the %u pads of the channel\n", KVKL_LOG_ERROR, name, i, n);
            return -EINVAL;
        }
        bits[i / 32] |= 1u << (i % 32);
        entries++;
    }
    int result = 0;
    const int copy = copy_of(map, leb);
    // For an LEB holding a map copy, the pads leave the masks directly instead of through
    // `pellix_mel_retire_pad`, which could remove the LEB. If too few pads remain, the function
    // returns before any entity is added.
    if (copy >= 0) {
        kvkl_fast_mutex_lock(&map->mutex);
        clear_pads(dev, leb, bits);
        int rc = pellix_lebmap_retire_copy_pads(dev, uint32_t(copy), nullptr);
        kvkl_fast_mutex_unlock(&map->mutex);
        if (rc == -ENOSPC) return rc;
    }
    kvkl_fast_mutex_lock(&map->mutex);
    // 26 bytes up to and including the entry count, then 4 per pad: 3 pads make 38 bytes.
    uint8_t* e = pellix_mel_entity_alloc(map, PELLIX_MEL_RETIREMENT, 26 + 4 * entries);
    if (!e) {
        result = -ENOMEM;
    } else {
        le::put16(e + 4, uint16_t(leb));
        std::memcpy(e + 6, ev->tool, 8);
        std::memcpy(e + 14, ev->reason, 8);
        le::put32(e + 22, entries);
        uint8_t* r = e + 26;
        for (uint32_t i = 0; i < n; i++) {
            if (!bit(bits, i)) continue;
            le::put16(r, uint16_t(i));
            le::put16(r + 2, ev->u.retire[i]);
            r += 4;
            if (copy < 0) result = std::min(result, pellix_mel_retire_pad(dev, leb, fold_plane(dev, i)));
        }
        int rc = pellix_mel_add_info(dev, leb, &info);
        if (rc < 0) result = std::min(result, rc);
        // When the LEB holds a map copy, the rewrite is forced so that both copies are laid out
        // anew instead of appended to.
        if (!map->defer_rewrite) pellix_lebmap_rewrite_copies(dev, copy >= 0 ? 1 : 0);
    }
    kvkl_fast_mutex_unlock(&map->mutex);
    pellix_lebmap_reset_leb(dev, leb);
    return result;
}

int pellix_mel_alert_leb(nand_dev* dev, uint32_t leb, int alert)
{
    pellix_lebmap* map = dev->lebmap;
    if (!map) return -EINVAL;
    const int copy = copy_of(map, leb);
    if (copy < 0) {
        kvkl_print("%s: MEL code alerted with invalid LEB %d  (%d %d)\n", KVKL_LOG_ERROR, pellix_dev_name(dev),
                   int(leb), int(map->copy_leb[0]), int(map->copy_leb[1]));
        return -EINVAL;
    }
    if (!alert) return 0;
    failed_pads f;
    snapshot_failed(dev, leb, &f);
    if (f.count) {
        // Read completion may not wait for the map mutex (its holder may be
        // waiting for this very read): the entities are added by the next
        // writer of the list, which always finds this copy dirty.
        kvkl_spin_lock(&map->alert_lock);
        for (uint32_t w = 0; w < 15; w++) map->alert_bits[copy][w] |= f.bits[w];
        // Several alerts can arrive before a writer collects them, so bits are merged and the
        // highest level of each pad is kept.
        for (uint32_t i = 0; i < PELLIX_MEL_PAD_INDEXES; i++)
            map->alert_level[copy][i] = std::max(map->alert_level[copy][i], f.level[i]);
        kvkl_spin_unlock(&map->alert_lock);
    }
    // The copy becomes dirty even if no failed pad was found, so any alert leads to a rewrite.
    return pellix_lebmap_retire_copy_pads(dev, uint32_t(copy), f.count ? f.bits : nullptr);
}

// Turns pending alerts into entities at the end of the list, so the map mutex must be held. The
// masks are not touched here, because `pellix_mel_alert_leb` already cleared the pads; the retire
// entity lets a later parse repeat that.
int pellix_mel_take_alerts(nand_dev* dev)
{
    pellix_lebmap* map = dev->lebmap;
    int rc = 0;
    for (uint32_t copy = 0; copy < 2; copy++) {
        failed_pads f{};
        // The alert lock covers only the copying, so the entities are allocated without holding
        // it.
        kvkl_spin_lock(&map->alert_lock);
        for (uint32_t w = 0; w < 15; w++) {
            f.bits[w] = map->alert_bits[copy][w];
            f.count += uint32_t(__builtin_popcount(f.bits[w]));
        }
        std::memcpy(f.level, map->alert_level[copy], sizeof f.level);
        kvkl_spin_unlock(&map->alert_lock);
        if (!f.count) continue;
        const uint32_t leb = map->copy_leb[copy];
        // On a failed allocation the pending bits are not cleared, so the next call tries them
        // again.
        if (append_pad_failures(dev, leb, &f)) {
            rc = -ENOMEM;
            continue;
        }
        uint8_t* e = pellix_mel_entity_alloc(map, PELLIX_MEL_RETIRE_PADS, PELLIX_MEL_RETIRE_BYTES);
        if (!e) {
            rc = -ENOMEM;
            continue;
        }
        le::put16(e + 4, uint16_t(leb));
        for (uint32_t i = 0; i < pad_indexes(dev); i++)
            if (bit(f.bits, i)) e[6 + i / 8] |= uint8_t(1u << (i % 8));
        // Only what was taken is cleared: an alert meanwhile stays pending.
        kvkl_spin_lock(&map->alert_lock);
        for (uint32_t w = 0; w < 15; w++) map->alert_bits[copy][w] &= ~f.bits[w];
        kvkl_spin_unlock(&map->alert_lock);
    }
    return rc;
}

void pellix_lebmap_eb_alert(nand_dev* dev, uint32_t eb, bool damaged)
{
    if (dev->lebmap) pellix_mel_alert_leb(dev, eb, damaged ? 1 : 0);
}

uint64_t pellix_mel_query_bytes(nand_dev* dev)
{
    pellix_lebmap* map = dev ? dev->lebmap : nullptr;
    if (!map) return 0;
    kvkl_fast_mutex_lock(&map->mutex);
    // The log can grow between this call and `pellix_mel_query`, so the size is a hint and the
    // query checks it again.
    const uint64_t total = PELLIX_MEL_QUERY_HEADER_BYTES + pellix_mel_list_bytes(map);
    kvkl_fast_mutex_unlock(&map->mutex);
    return total;
}

int pellix_mel_query(nand_dev* dev, const char* serial, uint8_t* out, uint32_t size)
{
    pellix_lebmap* map = dev ? dev->lebmap : nullptr;
    if (!map || !out) return -EINVAL;
    kvkl_fast_mutex_lock(&map->mutex);
    const uint64_t total = PELLIX_MEL_QUERY_HEADER_BYTES + pellix_mel_list_bytes(map);
    int rc = 0;
    if (size < total) {
        // A buffer that is too small gets back a size to retry with, 4096 bytes above the present
        // need so that a few new events do not fail the retry: a total of 10000 reports 14096.
        // Buffers under 4 bytes get only the error.
        if (size >= 4) le::put32(out, uint32_t(std::min<uint64_t>(total + 4096, UINT32_MAX)));
        rc = -ENOSPC;
    } else {
        pellix_lebmap_header h{};
        pellix_lebmap_header_decode(map->image[0], &h);
        std::memset(out, 0, PELLIX_MEL_QUERY_HEADER_BYTES);
        le::put32(out, uint32_t(total));
        le::put32(out + 4, dev->total_pads);
        le::put32(out + 8, dev->planes);
        le::put32(out + 12, dev->banks);
        le::put32(out + 16, map->blocks);
        le::put32(out + 20, PELLIX_MEL_FORMAT_VERSION);
        le::put32(out + 24, map->copy_leb[0] == PELLIX_LEB_NONE ? 0 : h.write_date);
        // The serial takes at most bytes 28 to 155. Byte 156 keeps its zero from the memset, so
        // even a full-length serial is terminated before the next field at 157.
        if (serial) std::memcpy(out + 28, serial, strnlen(serial, 128));
        le::put32(out + 157, map->copy_leb[0]);
        le::put32(out + 161, map->copy_leb[1]);
        // The entities follow the header without gaps, in the order they were added, and the mutex
        // keeps their total equal to the size checked above.
        uint8_t* at = out + PELLIX_MEL_QUERY_HEADER_BYTES;
        for (const pellix_mel_chunk* c = &map->mel_first; c; c = c->next) {
            std::memcpy(at, c->data, c->fill);
            at += c->fill;
        }
    }
    kvkl_fast_mutex_unlock(&map->mutex);
    return rc;
}
