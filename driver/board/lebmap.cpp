/*
 * Tracks which flash pads each LEB can use and derives from that how many bytes a page holds in
 * each bank. An LEB's record carries pad masks, a tag and layout flags; the tag helps pick the
 * parity pad, and the masks then give the data pads, raw size, plane split and payload size.
 * Whoever changes the tag or a mask must therefore recompute the bank capacities afterwards. The
 * tag, layout and bank 0 mask are written to an identity page and restored from it. The rest
 * handles the map's chunk list, its reset, media health and the header.
 */
#include "driver/board/lebmap.h"

#include <atomic>
#include <cstring>
#include <initializer_list>

#include "driver/channel/geometry.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_sync.h"
#include "talvex/card_consts.h"

namespace {

inline uint32_t popcount(uint32_t v) { return uint32_t(__builtin_popcount(v)); }

// Shifting a 32-bit value by 32 is undefined, so 32 pads or more take the constant. 25 pads give
// 0x01FFFFFF.
inline uint32_t all_pads(uint32_t pads) { return pads >= 32 ? 0xFFFFFFFFu : (1u << pads) - 1; }

pellix_lebmap_leb_record* leb_record(nand_dev* dev, uint32_t leb)
{
    pellix_lebmap* map = dev->lebmap;
    if (!map || !map->lebs || leb >= map->blocks) return nullptr;
    return &map->lebs[leb];
}

// Usable pads of a bank for capacity: a pad counts only when every plane in
// use has it, so that a plane is never given more bytes than the bank's data
// pads can store (striping uses the combined data mask in both planes).
uint32_t bank_usable_mask(const nand_dev* dev, const pellix_lebmap_leb_record* rec, uint32_t bank)
{
    uint32_t m = rec->combined_mask[bank] & rec->pad_mask[bank][0];
    if (dev->planes > 1) m &= rec->pad_mask[bank][1];
    return m & all_pads(dev->total_pads);
}

// Largest total <= `total` reached by steps of one chunk that is a multiple
// of `unit`; 0 when none (or when a unit is 0).
uint32_t step_down(uint32_t total, uint32_t chunk, uint32_t unit)
{
    // The result stays a whole number of chunks only if the total passed in already is one, which
    // the caller ensures. With a chunk of 1000 and a unit of 4000, 10000 steps down through 9000
    // to 8000. If even a single chunk does not fit the unit, the result is 0.
    if (!chunk || !unit) return 0;
    while (total > chunk && total % unit) total -= chunk;
    return total % unit ? 0 : total;
}

}  // namespace

// ---- capacities ------------------------------------------------------------------

void pellix_lebmap_pick_parity_pad(nand_dev* dev, uint32_t bank, pellix_lebmap_leb_record* rec)
{
    uint32_t usable = bank_usable_mask(dev, rec, bank);
    // Without parity pads the data mask is limited to the first data_pads pads, less the unusable
    // ones, and the parity pad is marked as none.
    if (dev->parity_pads == 0) {
        rec->parity_pad[bank] = 0xFFFFFFFFu;
        rec->data_mask[bank] = all_pads(dev->data_pads) & usable;
        return;
    }
    // The choice depends on the record's tag, which therefore has to be set before this runs. A
    // negative pick means no parity pad: the word becomes 0xFFFFFFFF and every usable pad carries
    // data.
    int pick = soft_ecc_pick_bit(dev->parity_pads, dev->total_pads, usable, rec->tag);
    rec->parity_pad[bank] = pick < 0 ? 0xFFFFFFFFu : uint32_t(pick);
    rec->data_mask[bank] = pick < 0 ? usable : usable & ~(1u << pick);
}

// Derives a bank's page sizes from the masks and tag in the record, which must be current. A bank
// that cannot hold an aligned chunk ends with sizes of 0, not an error.
void pellix_lebmap_compute_bank_capacity(nand_dev* dev, uint32_t bank, uint32_t leb, pellix_lebmap_leb_record* rec)
{
    pellix_lebmap* map = dev->lebmap;
    if (!map || bank >= PELLIX_MAX_BANKS) return;
    pellix_lebmap_pick_parity_pad(dev, bank, rec);

    if (pellix_eb_info* ebi = dev->eb_info && leb < dev->num_erase_blocks ? pellix_eb_info_get(dev, leb) : nullptr) {
        ebi->bank_state[bank] = 0xFFFFFFFFu;
        std::atomic_ref<uint32_t>(ebi->payload_bytes).store(0, std::memory_order_relaxed);
        std::atomic_ref<uint32_t>(ebi->payload_bytes2).store(0, std::memory_order_relaxed);
    }

    const uint32_t chunk = dev->ecc_chunk_size_raw;
    const uint32_t align = map->read_align;
    const uint32_t usable = popcount(bank_usable_mask(dev, rec, bank));
    // With 25 usable pads and 1 for parity, 24 carry data. A bank with no more usable pads than
    // parity pads stores nothing, and the test keeps the subtraction from wrapping.
    const uint32_t data = usable > dev->parity_pads ? usable - dev->parity_pads : 0;
    uint32_t raw = 0, plane0 = 0, plane1 = 0;
    if (chunk && align) {
        if (dev->planes == 2) {
            uint64_t total = 0;
            for (uint32_t p = 0; p < 2; p++)
                if (rec->pad_mask[bank][p]) total += uint64_t(dev->pad_page_bytes) * data;
            // Chunks are never cut, so the tail that does not fill one is dropped. The sum is kept
            // in 64 bits, and one that does not fit the 32-bit fields counts as no capacity.
            total -= total % chunk;
            if (total > 0xFFFFFFFFu) total = 0;
            bool split = false;
            if (pellix_eb_info* ebi =
                    dev->eb_info && leb < dev->num_erase_blocks ? pellix_eb_info_get(dev, leb) : nullptr)
                split = (ebi->flags & PELLIX_EBI_SPLIT_WORDS) != 0;
            // Without the split flag both planes get equal halves, so the total must be a multiple
            // of twice the alignment. With it, plane 0 takes half rounded down to the alignment
            // and plane 1 the rest: for 48 bytes aligned to 16, half is 24, so the planes get 16
            // and 32.
            raw = step_down(uint32_t(total), chunk, split ? align : align * 2);
            if (raw && split) {
                plane0 = raw / 2 - (raw / 2) % align;
                plane1 = raw - plane0;
            } else {
                plane0 = raw / 2;
                plane1 = raw - plane0;
            }
        } else {
            uint64_t total = rec->pad_mask[bank][0] ? uint64_t(dev->pad_page_bytes) * data : 0;
            total -= total % chunk;
            raw = total > 0xFFFFFFFFu ? 0 : step_down(uint32_t(total), chunk, align);
            plane0 = raw;
        }
    }
    rec->raw_page_bytes[bank] = raw;
    rec->plane_split[bank][0] = plane0;
    rec->plane_split[bank][1] = plane1;
    // Counts whole raw chunks and credits each with its payload only. With raw chunks of 1040
    // bytes carrying 1024, 8320 raw bytes are 8 chunks and 8192 payload bytes.
    rec->payload_page_bytes[bank] = chunk ? raw / chunk * dev->ecc_chunk_size : 0;
}

uint32_t pellix_lebmap_usable_pads(nand_dev* dev, uint32_t leb)
{
    const pellix_lebmap_leb_record* rec = leb_record(dev, leb);
    if (!rec) return 0;
    uint32_t n = 0;
    // Counts from combined_mask, so a pad that is cleared only in a plane's pad_mask still counts
    // as usable.
    for (uint32_t b = 0; b < dev->banks && b < PELLIX_MAX_BANKS; b++)
        n += popcount(rec->combined_mask[b] & all_pads(dev->total_pads));
    return n;
}

int pellix_lebmap_media_health(nand_dev* dev, uint32_t* percent)
{
    pellix_lebmap* map = dev->lebmap;
    if (!map || map->blocks == 0) return -ENOENT;
    uint64_t total = 0, usable = 0;
    for (uint32_t leb = 0; leb < map->blocks; leb++) {
        total += uint64_t(dev->total_pads) * dev->banks;
        // A removed LEB adds to the total but not to the usable pads, unless it holds one of the
        // two copies of the map.
        if (map->lebs[leb].role != PELLIX_LEB_ROLE_REMOVED || leb == map->copy_leb[0] || leb == map->copy_leb[1])
            usable += pellix_lebmap_usable_pads(dev, leb);
    }
    uint32_t reserve = map->reserve < 10000 ? map->reserve : 10000;
    // The reserve is in units of 1/10000 and lowers what counts as full health. With 1000 pads and
    // a reserve of 1000 the base is 900, so 810 usable pads give 90 percent. Usable pads can
    // exceed the base, hence the cap at 100; a full reserve makes the base 0 and the result 0.
    uint64_t denom = (10000 - reserve) * total / 10000;
    uint64_t pct = denom ? usable * 100 / denom : 0;
    *percent = pct > 100 ? 100 : uint32_t(pct);
    return 0;
}

namespace {

// A per-bank page size of an LEB's record summed over the channel's banks
// (0 without a record).
template <typename Sizes>
uint32_t leb_bytes(nand_dev* dev, uint32_t leb, Sizes pellix_lebmap_leb_record::*sizes)
{
    const pellix_lebmap_leb_record* rec = leb_record(dev, leb);
    uint32_t n = 0;
    for (uint32_t b = 0; rec && b < dev->banks && b < PELLIX_MAX_BANKS; b++) n += (rec->*sizes)[b];
    return n;
}

}  // namespace

uint32_t pellix_lebmap_leb_data_bytes(nand_dev* dev, uint32_t leb)
{
    return leb_bytes(dev, leb, &pellix_lebmap_leb_record::payload_page_bytes);
}

uint32_t pellix_lebmap_leb_raw_bytes(nand_dev* dev, uint32_t leb)
{
    return leb_bytes(dev, leb, &pellix_lebmap_leb_record::raw_page_bytes);
}

// Returns the parity pad's number, or 0xFFFFFFFF if the bank has none. A 0 can mean pad 0 or a
// missing record or bank.
uint32_t pellix_lebmap_bank_word(nand_dev* dev, uint32_t leb, uint32_t bank)
{
    const pellix_lebmap_leb_record* rec = leb_record(dev, leb);
    return rec && bank < PELLIX_MAX_BANKS ? rec->parity_pad[bank] : 0;
}

// ---- layouts ------------------------------------------------------------------

namespace {

void plain_option_on(nand_dev* dev)
{
    pellix_lebmap* map = dev->lebmap;
    if (map->plain_option_on) return;
    map->plain_option_on = 1;
    if (!dev->regs.read32 || !dev->regs.write32) return;
    // Read, modify and write keeps the other bits of both registers.
    for (uint32_t reg : {1060u, 1076u}) pellix_reg_write(dev, reg, pellix_reg_read(dev, reg) | 0x4u);
}

// If both modes are enabled, randomizing wins over the alternate map.
uint32_t channel_layout(const pellix_lebmap* map)
{
    if (map->layout_mode & PELLIX_LAYOUT_RANDOMIZE) return PELLIX_LEB_LAYOUT_RANDOMIZED;
    if (map->layout_mode & PELLIX_LAYOUT_ALT_MAP) return PELLIX_LEB_LAYOUT_ALTERNATE;
    return PELLIX_LEB_LAYOUT_PLAIN;
}

}  // namespace

// Grants the wanted layout only if the channel's mode allows it: randomized falls back to
// alternate, and either falls back to plain. Callers that cannot accept a substitute must compare
// the result with what they asked for. Capacities are not touched, although the new tag can move
// the parity pad.
uint32_t pellix_lebmap_set_leb_layout(nand_dev* dev, uint32_t leb, uint16_t tag, uint32_t wanted)
{
    pellix_lebmap_leb_record* rec = leb_record(dev, leb);
    pellix_lebmap* map = dev->lebmap;
    if (!rec) return PELLIX_LEB_LAYOUT_PLAIN;
    rec->tag = tag;
    uint32_t granted = PELLIX_LEB_LAYOUT_PLAIN;
    if (wanted == PELLIX_LEB_LAYOUT_RANDOMIZED && (map->layout_mode & PELLIX_LAYOUT_RANDOMIZE))
        granted = PELLIX_LEB_LAYOUT_RANDOMIZED;
    else if ((wanted == PELLIX_LEB_LAYOUT_ALTERNATE || wanted == PELLIX_LEB_LAYOUT_RANDOMIZED) &&
             (map->layout_mode & PELLIX_LAYOUT_ALT_MAP))
        granted = PELLIX_LEB_LAYOUT_ALTERNATE;
    else
        plain_option_on(dev);
    // The old layout bits are cleared first so that at most one of the two is set afterwards.
    rec->flags &= uint8_t(~(PELLIX_LEB_FLAG_ALT_PAGE_MAP | PELLIX_LEB_FLAG_RANDOMIZED | PELLIX_LEB_FLAG_SEEN_ERASED));
    if (granted == PELLIX_LEB_LAYOUT_ALTERNATE)
        rec->flags |= PELLIX_LEB_FLAG_ALT_PAGE_MAP;
    else if (granted == PELLIX_LEB_LAYOUT_RANDOMIZED)
        rec->flags |= PELLIX_LEB_FLAG_RANDOMIZED;
    return granted;
}

void pellix_lebmap_reset_leb_layout(nand_dev* dev, uint32_t leb)
{
    if (dev->lebmap) pellix_lebmap_set_leb_layout(dev, leb, 0, channel_layout(dev->lebmap));
}

// ---- reset ----------------------------------------------------------------------

void pellix_lebmap_reset_leb(nand_dev* dev, uint32_t leb)
{
    pellix_lebmap_leb_record* rec = leb_record(dev, leb);
    if (!rec) return;
    if (dev->eb_info && leb < dev->num_erase_blocks) {
        kvkl_spin_lock(&dev->leb_lock);
        pellix_eb_info* ebi = pellix_eb_info_get(dev, leb);
        std::memset(ebi->pad_status, 0, sizeof(ebi->pad_status));
        std::memset(ebi->pad_status_bits, 0, sizeof(ebi->pad_status_bits));
        kvkl_spin_unlock(&dev->leb_lock);
    }
    // Puts both planes back to the combined mask, undoing any narrowing, such as the bank 0 mask
    // taken from an identity page. The tag and layout flags stay as they are.
    for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++) {
        rec->pad_mask[b][0] = rec->combined_mask[b];
        rec->pad_mask[b][1] = dev->planes > 1 ? rec->combined_mask[b] : 0;
    }
    for (uint32_t b = 0; b < dev->banks && b < PELLIX_MAX_BANKS; b++)
        pellix_lebmap_compute_bank_capacity(dev, b, leb, rec);
}

namespace {

bool from_pool(const pellix_lebmap* map, const pellix_mel_chunk* c)
{
    auto* base = static_cast<const uint8_t*>(map->mel_pool_block);
    auto* p = reinterpret_cast<const uint8_t*>(c);
    // The end is exclusive. This test decides in pellix_mel_chunk_put whether a chunk returns to
    // the free list or to the allocator.
    return base && p >= base && p < base + size_t(map->mel_pool_chunks) * PELLIX_MEL_CHUNK_BYTES;
}

}  // namespace

// Prefers a pooled chunk and allocates only when the free list is empty; null means that the
// allocation failed. Only the link and fill count are reset, so a reused chunk still holds its old
// entries beyond fill.
pellix_mel_chunk* pellix_mel_chunk_get(pellix_lebmap* map)
{
    pellix_mel_chunk* c = map->mel_free_pool;
    if (c)
        map->mel_free_pool = c->next;
    else
        c = static_cast<pellix_mel_chunk*>(kvkl_zalloc(PELLIX_MEL_CHUNK_BYTES, KVKL_TAG_KOBJ));
    if (c) {
        c->next = nullptr;
        c->fill = 0;
    }
    return c;
}

void pellix_mel_chunk_put(pellix_lebmap* map, pellix_mel_chunk* c)
{
    // The first chunk is part of the map itself and must never be freed or put on the free list.
    if (!c || c == &map->mel_first) return;
    if (from_pool(map, c)) {
        c->next = map->mel_free_pool;
        map->mel_free_pool = c;
    } else {
        kvkl_free_tag(c, KVKL_TAG_KOBJ);
    }
}

void pellix_lebmap_mel_list_empty(pellix_lebmap* map)
{
    pellix_mel_chunk* c = map->mel_first.next;
    while (c) {
        // The link is saved first, because returning the chunk either overwrites it or frees the
        // memory it is in.
        pellix_mel_chunk* next = c->next;
        pellix_mel_chunk_put(map, c);
        c = next;
    }
    map->mel_first.next = nullptr;
    map->mel_first.fill = 0;
    // Both cursors go back to the embedded first chunk, as they could otherwise point into chunks
    // just released.
    for (uint32_t i = 0; i < 2; i++) {
        map->mel_cursor_chunk[i] = &map->mel_first;
        map->mel_cursor_offset[i] = 0;
    }
    map->mel_count = 0;
    map->mel_upset_count = 0;
}

void pellix_lebmap_reset(nand_dev* dev)
{
    pellix_lebmap* map = dev->lebmap;
    if (!map) return;
    kvkl_fast_mutex_lock(&map->mutex);
    for (uint32_t i = 0; i < 2; i++) {
        map->copy_leb[i] = PELLIX_LEB_NONE;
        map->valid[i] = 0;
        map->pages_used[i] = 0;
    }
    pellix_lebmap_mel_list_empty(map);
    const uint32_t full = all_pads(dev->total_pads);
    for (uint32_t leb = 0; leb < map->blocks; leb++) {
        pellix_lebmap_leb_record* rec = &map->lebs[leb];
        std::memset(rec, 0, sizeof(*rec));
        rec->role = PELLIX_LEB_ROLE_DATA;
        for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++) {
            bool present = b < dev->banks;
            rec->combined_mask[b] = present ? full : 0;
            rec->pad_mask[b][0] = present ? full : 0;
            rec->pad_mask[b][1] = present && dev->planes > 1 ? full : 0;
        }
        // The layout comes before the capacities because it sets the tag that picks the parity
        // pad. The erase-block flags are also cleared first, since the capacity code reads the
        // split flag from them.
        pellix_lebmap_reset_leb_layout(dev, leb);
        if (dev->eb_info && leb < dev->num_erase_blocks)
            __atomic_store_n(&pellix_eb_info_get(dev, leb)->flags, 0u, __ATOMIC_RELAXED);
        for (uint32_t b = 0; b < dev->banks; b++) pellix_lebmap_compute_bank_capacity(dev, b, leb, rec);
    }
    map->is_new = 1;
    kvkl_fast_mutex_unlock(&map->mutex);
}

// ---- identity record -------------------------------------------------------------

soft_ecc_layout pellix_lebmap_mac_layout(nand_dev* dev, uint32_t leb)
{
    const pellix_lebmap_leb_record* rec = leb_record(dev, leb);
    uint32_t pads = rec ? popcount(rec->data_mask[0]) : 0;
    // The second value is a strict majority of the bank's data pads: 24 pads give 13. Without a
    // record the pair is 0 and 1.
    return soft_ecc_layout{pads, pads / 2 + 1};
}

// Gives the LEB a fresh tag and layout, restores its pad masks, recomputes the capacities and then
// encodes the page. The order matters: the copy count comes from bank 0's data mask, which depends
// on both the tag and the masks.
int pellix_lebmap_build_mac_page(nand_dev* dev, uint8_t* page, uint32_t leb)
{
    pellix_lebmap* map = dev->lebmap;
    pellix_lebmap_leb_record* rec = leb_record(dev, leb);
    if (!rec || !page) return -EINVAL;
    rec->flags &= uint8_t(~PELLIX_LEB_FLAG_MAC_UNREADABLE);
    uint16_t tag = 0;
    // In raw mode the tag stays 0, a value that pellix_lebmap_apply_mac accepts only in that mode.
    if (!dev->raw_mode) {
        kvkl_spin_lock(&map->tag_lock);
        tag = pellix_tag_gen_draw(&map->tag_gen);
        kvkl_spin_unlock(&map->tag_lock);
    }
    uint32_t granted = pellix_lebmap_set_leb_layout(dev, leb, tag, channel_layout(map));
    pellix_lebmap_reset_leb(dev, leb);
    for (uint32_t b = 0; b < dev->banks; b++) pellix_lebmap_compute_bank_capacity(dev, b, leb, rec);
    // One replica per data pad of bank 0: page bytes stripe over exactly those.
    const uint32_t mask = rec->pad_mask[0][0] & all_pads(dev->total_pads);
    const uint32_t copies = popcount(rec->data_mask[0]);
    // The mode is stored as the layout number plus one; pellix_lebmap_apply_mac subtracts it
    // again.
    pellix_lebmap_mac mac{tag, uint16_t(granted + 1), mask & PELLIX_MAC_PAD_BITS};
    kvkl_spin_lock(&map->tag_lock);
    int rc = soft_ecc_encode(map->mac, &mac, page, copies, dev->ecc_chunk_size, &map->tag_gen, !dev->raw_mode);
    kvkl_spin_unlock(&map->tag_lock);
    return rc;
}

// Restores tag, layout and bank 0 pads from an identity page. A failed decode marks the LEB
// unreadable and passes the error on, a tag of 0xFFFF gives -ENOENT, and a bad mode, a zero tag
// outside raw mode or a layout the channel cannot grant gives -EINVAL.
int pellix_lebmap_apply_mac(nand_dev* dev, uint32_t leb, const uint8_t* buf, uint32_t len)
{
    pellix_lebmap* map = dev->lebmap;
    pellix_lebmap_leb_record* rec = leb_record(dev, leb);
    if (!rec) return -EINVAL;
    // Taken from the record as it stands before decoding, since the page's own mask is not known
    // yet.
    soft_ecc_layout layout = pellix_lebmap_mac_layout(dev, leb);
    pellix_lebmap_mac mac{};
    kvkl_spin_lock(&map->tag_lock);
    int rc = soft_ecc_decode(map->mac, buf, len, &mac, &layout, false, !dev->raw_mode, nullptr, nullptr);
    kvkl_spin_unlock(&map->tag_lock);
    if (rc < 0) {
        rec->flags |= PELLIX_LEB_FLAG_MAC_UNREADABLE;
        return rc;
    }
    if (mac.tag == 0xFFFF) return -ENOENT;
    if (mac.mode < PELLIX_MAC_MODE_PLAIN || mac.mode > PELLIX_MAC_MODE_RANDOMIZED || (mac.tag == 0 && !dev->raw_mode))
        return -EINVAL;
    uint32_t wanted = uint32_t(mac.mode) - 1;
    if (pellix_lebmap_set_leb_layout(dev, leb, mac.tag, wanted) != wanted) return -EINVAL;
    // Pads that the device does not have are dropped. The page describes bank 0 only, so the other
    // banks keep their masks.
    const uint32_t mask = mac.pads & PELLIX_MAC_PAD_BITS & all_pads(dev->total_pads);
    rec->pad_mask[0][0] = mask;
    if (dev->planes > 1) rec->pad_mask[0][1] = mask;
    // The tag selects every bank's parity pad, so every bank is recomputed.
    for (uint32_t b = 0; b < dev->banks; b++) pellix_lebmap_compute_bank_capacity(dev, b, leb, rec);
    return 0;
}

// ---- header -----------------------------------------------------------------------

pellix_lebmap_header_geometry pellix_lebmap_geometry(nand_dev* dev)
{
    // The first field counts each pad once per plane: 25 pads with 2 planes give 50.
    return {dev->total_pads * dev->planes, dev->banks, dev->planes, dev->num_erase_blocks};
}

void pellix_lebmap_make_header(nand_dev* dev, uint32_t copy_leb, uint32_t date, pellix_lebmap_header* h)
{
    pellix_lebmap* map = dev->lebmap;
    // Zeroing first gives fields not set below a fixed value, and leaves the pad masks at 0 when
    // copy_leb has no record.
    std::memset(h, 0, sizeof(*h));
    h->magic[0] = PELLIX_LEBMAP_MAGIC_LO;
    h->magic[1] = PELLIX_LEBMAP_MAGIC_HI;
    h->revision = PELLIX_LEBMAP_REVISION;
    h->primary_leb = map->copy_leb[0];
    h->shadow_leb = map->copy_leb[1];
    pellix_lebmap_header_geometry g = pellix_lebmap_geometry(dev);
    h->chips_per_bank = g.chips_per_bank;
    h->banks = g.banks;
    h->planes = g.planes;
    h->blocks = g.blocks;
    h->write_date = date;
    if (const pellix_lebmap_leb_record* rec = leb_record(dev, copy_leb))
        for (uint32_t b = 0; b < PELLIX_LEBMAP_HDR_BANKS; b++)
            for (uint32_t p = 0; p < PELLIX_LEBMAP_HDR_PLANES; p++) h->pad_masks[b][p] = rec->pad_mask[b][p];
}
