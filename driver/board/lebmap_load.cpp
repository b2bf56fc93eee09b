// Finding and loading the LEB map at channel start-up: the check for an
// unfinished virtual-controller split or merge, the probe for a copy, the
// primary/shadow cross-check, the choice of copy and the replay of its event
// log.
#include <algorithm>
#include <cstring>

#include "talvex/le_bytes.h"
#include "driver/board/lebmap.h"
#include "driver/board/mel.h"
#include "driver/board/upgrade.h"
#include "driver/channel/geometry.h"
#include "driver/channel/readpath.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_sync.h"

namespace {

inline uint32_t all_pads(uint32_t pads) { return pads >= 32 ? 0xFFFFFFFFu : (1u << pads) - 1; }

// Identity records the transition check looks at before it trusts the card.
constexpr uint32_t kTransitionLebs = 3;
// Bytes of a page the copy-length scan reads first.
constexpr uint32_t kScanHead = 4096;

bool all_ff(const uint8_t* p, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        if (p[i] != 0xFF) return false;
    return true;
}

}  // namespace

uint8_t* pellix_lebmap_take(uint8_t** slot)
{
    uint8_t* b = *slot;
    *slot = nullptr;
    return b;
}

void pellix_lebmap_put(uint8_t** slot, uint8_t* buf)
{
    if (buf) *slot = buf;
}

// ---- virtual-controller transition -------------------------------------------------

int pellix_lebmap_detect_vc_transition(nand_dev* dev)
{
    pellix_lebmap* map = dev->lebmap;
    if (!map || !map->mac) return -EINVAL;
    const char* name = pellix_dev_name(dev);
    uint8_t* page = static_cast<uint8_t*>(kvkl_zalloc(dev->ecc_chunk_size, KVKL_TAG_VALUE));
    if (!page) return -ENOMEM;
    const uint32_t pads = dev->total_pads;
    const uint32_t vcs = dev->setup_in.virtual_controllers ? dev->setup_in.virtual_controllers : 1;
    int rc = 0;
    uint32_t passed = 0;
    for (uint32_t leb = 0; leb < map->blocks && passed < kTransitionLebs; leb++) {
        int r = varkel_sync_read(dev, pellix_addr_make(leb, 0), page, dev->ecc_chunk_size,
                                 PELLIX_RF_LEBMAP_READ | PELLIX_RF_NO_PAD_CHOICE | PELLIX_RF_QUIET_READ_FAIL);
        if (r < 0 && r != PELLIX_EUECC_BMOK) {
            if (r == -ENOENT || r == PELLIX_EUECC) continue;
            rc = r;
            break;
        }
        soft_ecc_layout layout = pellix_lebmap_mac_layout(dev, leb);
        pellix_lebmap_mac mac{};
        uint32_t or_mask = 0, and_mask = 0xFFFFFFFFu;
        kvkl_spin_lock(&map->tag_lock);
        r = soft_ecc_decode(map->mac, page, dev->ecc_chunk_size, &mac, &layout, false, !dev->raw_mode, &or_mask,
                            &and_mask);
        kvkl_spin_unlock(&map->tag_lock);
        // Erased, or a record no replica of which decodes (a damaged copy of
        // the map, say): says nothing about the pads, so the next LEB decides.
        if (r == -ENOENT || r == -EINVAL) continue;
        if (r < 0) {
            rc = r;
            break;
        }
        if (vcs == 1) {
            // A merged channel uses every pad; one whose upper half never
            // appears in any replica was still written as a half.
            const uint32_t upper = all_pads(pads) & ~all_pads(pads / 2);
            if (!(and_mask & upper)) {
                kvkl_print("%s: Detected virtual controller merge in progress, please format channel.\n",
                           KVKL_LOG_VERBOSE, name);
                rc = PELLIX_ESPLIT;
                break;
            }
        } else {
            // A split channel owns its pads only; pads beyond them were
            // written by the whole controller.
            const uint32_t beyond = PELLIX_MAC_PAD_BITS & ~all_pads(pads);
            if (or_mask & beyond) {
                kvkl_print("%s: Detected virtual controller split in progress, please format channel.\n",
                           KVKL_LOG_VERBOSE, name);
                rc = PELLIX_ESPLIT;
                break;
            }
        }
        passed++;
    }
    kvkl_free(page);
    return rc;
}

// ---- one copy -------------------------------------------------------------------------

int pellix_lebmap_check_header(nand_dev* dev, uint32_t leb, pellix_lebmap* map, uint8_t* image)
{
    const char* name = pellix_dev_name(dev);
    if (leb >= map->blocks) return -EINVAL;
    uint8_t* page = pellix_lebmap_take(&map->page_buf);
    if (!page) {
        kvkl_print("failed to alloc encoded mac.\n", KVKL_LOG_ERROR);
        return -ENOMEM;
    }
    int rc = pellix_lebmap_read_mac(dev, page, leb);
    pellix_lebmap_put(&map->page_buf, page);
    if (rc) return rc;
    pellix_lebmap_leb_record* rec = &map->lebs[leb];
    for (uint32_t b = 0; b < dev->banks; b++) rec->combined_mask[b] = all_pads(dev->total_pads);
    for (uint32_t b = 0; b < dev->banks; b++) pellix_lebmap_compute_bank_capacity(dev, b, leb, rec);
    if (pellix_lebmap_page0_bytes(dev->ecc_chunk_size) > rec->payload_page_bytes[0])
        return -EINVAL;  // bank 0 of this LEB cannot hold a header: not a copy
    rc = varkel_sync_read(dev, pellix_addr_make(leb, dev->ecc_chunk_size), image, PELLIX_LEBMAP_IMAGE_BYTES,
                          PELLIX_RF_LEBMAP_READ | PELLIX_RF_NO_PAD_CHOICE);
    if (rc) return -EIO;
    pellix_lebmap_header h{};
    pellix_lebmap_header_decode(image, &h);
    pellix_lebmap_header_geometry g = pellix_lebmap_geometry(dev);
    if (h.magic[0] != PELLIX_LEBMAP_MAGIC_LO || h.magic[1] != PELLIX_LEBMAP_MAGIC_HI) return -EINVAL;
    if (pellix_lebmap_header_check(&h, &g, leb, name) != PELLIX_LEBMAP_CHECK_OK) return -EINVAL;
    for (uint32_t b = 0; b < dev->banks && b < PELLIX_LEBMAP_HDR_BANKS; b++) {
        for (uint32_t p = 0; p < dev->planes; p++) {
            rec->pad_mask[b][p] = h.pad_masks[b][p] & all_pads(dev->total_pads);
            rec->combined_mask[b] &= rec->pad_mask[b][p];
        }
    }
    for (uint32_t b = 0; b < dev->banks; b++) pellix_lebmap_compute_bank_capacity(dev, b, leb, rec);
    return 0;
}

int pellix_lebmap_read_copy(nand_dev* dev, uint32_t leb, uint8_t* buffer, uint16_t* pages_used)
{
    const uint32_t pages = dev->block_num_pages;
    uint32_t last = 0;  // last written page
    for (uint32_t page = 1; page < pages; page++) {
        const uint32_t bytes = pellix_page_payload_bytes(dev, leb, page);
        if (!bytes) continue;
        const uint32_t off = pellix_page_start_offset(dev, leb, page);
        const uint32_t head = std::min(bytes, kScanHead);
        if (varkel_sync_read(dev, pellix_addr_make(leb, off), buffer, head,
                             PELLIX_RF_LEBMAP_READ | PELLIX_RF_NO_PAD_CHOICE))
            return -EIO;
        bool blank = all_ff(buffer, head);
        if (blank && bytes > head) {
            if (varkel_sync_read(dev, pellix_addr_make(leb, off + head), buffer + head, bytes - head,
                                 PELLIX_RF_LEBMAP_READ | PELLIX_RF_NO_PAD_CHOICE))
                return -EIO;
            blank = all_ff(buffer + head, bytes - head);
        }
        if (blank) break;
        last = page;
    }
    if (!last) {
        *pages_used = 1;
        return 0;
    }
    const uint32_t bytes = pellix_page_payload_bytes(dev, leb, last);
    if (varkel_sync_read(dev, pellix_addr_make(leb, pellix_page_start_offset(dev, leb, last)), buffer, bytes,
                         PELLIX_RF_LEBMAP_READ | PELLIX_RF_NO_PAD_CHOICE))
        return -EIO;
    uint32_t end = bytes;
    while (end > 0 && buffer[end - 1] == 0xFF) end--;
    if (end < PELLIX_MEL_CLOSING_BYTES) return -1;
    const uint8_t* c = buffer + end - PELLIX_MEL_CLOSING_BYTES;
    if (le::get16(c) != PELLIX_MEL_CLOSING || le::get16(c + 2) != PELLIX_MEL_CLOSING_BYTES) return -1;
    const uint32_t count = le::get32(c + 4);
    if (count > INT32_MAX) return -1;
    *pages_used = uint16_t(last + 1);
    return int(count);
}

// ---- load ------------------------------------------------------------------------------

namespace {

bool channel_failed(nand_dev* dev) { return kvkl_state_get(&dev->chan_state) == PELLIX_CHAN_FAILED; }

// Parses the chosen copy's log, falling back on the other one.
int parse_chosen(nand_dev* dev, pellix_lebmap* map, int count[2], const int read[2], uint32_t* chosen)
{
    const char* name = pellix_dev_name(dev);
    uint8_t* page = pellix_lebmap_take(&map->page_buf);
    if (!page) {
        kvkl_print("%s: unable to allocate buffer.\n", KVKL_LOG_ERROR, name);
        return -ENOMEM;
    }
    uint8_t* entity = static_cast<uint8_t*>(kvkl_malloc(PELLIX_MEL_MAX_ENTITY, KVKL_TAG_VALUE));
    if (!entity) {
        pellix_lebmap_put(&map->page_buf, page);
        kvkl_print("%s: unable to allocate entity buffer.\n", KVKL_LOG_ERROR, name);
        return -ENOMEM;
    }
    int rc = pellix_mel_parse(dev, map->copy_leb[*chosen], page, entity);
    const uint32_t other = *chosen ^ 1;
    // The other copy is whole even when it lost the choice: a log that claims
    // more entities than it can give must not cost the map.
    if (rc && read[other] >= 0) {
        count[*chosen] = -1;
        count[other] = read[other];
        pellix_mel_list_reset(map);
        *chosen = other;
        rc = pellix_mel_parse(dev, map->copy_leb[other], page, entity);
        if (rc) kvkl_print("%s: error loading mel from any valid lebmap.\n", KVKL_LOG_ERROR, name);
    } else if (rc) {
        kvkl_print("%s: error loading mel from any valid lebmap.\n", KVKL_LOG_ERROR, name);
    }
    kvkl_free(entity);
    pellix_lebmap_put(&map->page_buf, page);
    return rc;
}

int load_locked(nand_dev* dev, pellix_lebmap* map)
{
    const char* name = pellix_dev_name(dev);
    // Probe the first LEBs for a copy's header (or an older driver's map).
    const uint32_t probe = std::min(map->blocks, PELLIX_MAX_EBMAP_PROBE);
    uint32_t found = PELLIX_LEB_NONE;
    for (uint32_t leb = 0; leb < probe; leb++) {
        if (channel_failed(dev)) return PELLIX_ESTARTFAIL;
        // A card from older drivers may still carry the old map: its failed
        // chips are kept for the format the card then needs.
        if (dev->setup_in.old_format) {
            uint8_t old[PELLIX_OLD_IDENTITY_BYTES + PELLIX_OLD_MAP_HEADER_BYTES];
            uint16_t tag = 0;
            if (pellix_upgrade_find_old_map(dev, leb, &tag, old) == 0) {
                upgrade_process_old_leb_map(dev, leb, tag);
                return -EINVAL;
            }
        }
        if (pellix_lebmap_check_header(dev, leb, map, map->image[0]) == 0) {
            found = leb;
            break;
        }
    }
    if (found == PELLIX_LEB_NONE) {
        kvkl_print("%s: Error: no LEB map found.\n", KVKL_LOG_ERROR, name);
        return -ENOENT;
    }
    // Cross-check the copy found against the other one its header names.
    pellix_lebmap_header h0{};
    pellix_lebmap_header_decode(map->image[0], &h0);
    uint32_t primary = h0.primary_leb < map->blocks ? h0.primary_leb : PELLIX_LEB_NONE;
    uint32_t shadow = h0.shadow_leb < map->blocks && h0.shadow_leb != h0.primary_leb ? h0.shadow_leb : PELLIX_LEB_NONE;
    bool use[2] = {false, false};
    if (found == primary) {
        use[0] = true;
        if (shadow != PELLIX_LEB_NONE) {
            if (pellix_lebmap_check_header(dev, shadow, map, map->image[1]) != 0) {
                kvkl_print("%s: primary LEB block @ %u points to invalid shadow LEB @ %u\n", KVKL_LOG_VERBOSE, name,
                           primary, shadow);
            } else {
                pellix_lebmap_header h1{};
                pellix_lebmap_header_decode(map->image[1], &h1);
                if (h1.primary_leb != h0.primary_leb || h1.shadow_leb != h0.shadow_leb)
                    kvkl_print(
                        "%s: primary LEB block @ %u and shadow disagree as to LEB block locations; "
                        "trusting primary.\n",
                        KVKL_LOG_VERBOSE, name, primary);
                else
                    use[1] = true;
            }
        }
        if (!use[1])  // what the rewrite starts from
            std::memcpy(map->image[1], map->image[0], PELLIX_LEBMAP_IMAGE_BYTES);
    } else {
        // The first copy found is the shadow: the primary before it is bad.
        shadow = found;
        std::memcpy(map->image[1], map->image[0], PELLIX_LEBMAP_IMAGE_BYTES);
        kvkl_print(
            "%s: first located copy of LEB map @ %u is *not* primary, assuming primary @ %u is "
            "corrupted.\n",
            KVKL_LOG_VERBOSE, name, found, h0.primary_leb);
        use[1] = true;
    }
    map->copy_leb[0] = uint16_t(primary);
    map->copy_leb[1] = uint16_t(shadow);
    // A map older than this driver reads is refused.
    if (h0.revision < PELLIX_LEBMAP_MIN_REVISION) return -EINVAL;
    // The length of each usable copy.
    int count[2] = {-1, -1};
    uint16_t pages[2] = {0, 0};
    uint8_t* page = pellix_lebmap_take(&map->page_buf);
    if (!page) {
        kvkl_print("%s: unable to allocate buffer.\n", KVKL_LOG_ERROR, name);
        return -ENOMEM;
    }
    for (uint32_t i = 0; i < 2; i++) {
        if (use[i]) {
            count[i] = pellix_lebmap_read_copy(dev, map->copy_leb[i], page, &pages[i]);
            if (count[i] < 0) count[i] = -1;
        }
    }
    pellix_lebmap_put(&map->page_buf, page);
    if (count[0] < 0 && count[1] < 0) {
        kvkl_print("%s: failed to read either copy of the LEB map.\n", KVKL_LOG_ERROR, name);
        return -EIO;
    }
    // Choose the longer copy when their lengths differ.
    const int read[2] = {count[0], count[1]};
    uint32_t chosen = 0;
    const bool differ = count[0] != count[1];
    if (differ) {
        chosen = count[1] > count[0] ? 1 : 0;
        count[chosen ^ 1] = -1;
        kvkl_print("%s: map sizes differ, selected %d\n", KVKL_LOG_VERBOSE, name, int(chosen));
    }
    // Replay the chosen copy's log.
    int rc = parse_chosen(dev, map, count, read, &chosen);
    if (rc) return rc;
    // Mark the copies' LEBs and record which copies are valid.
    for (uint32_t i = 0; i < 2; i++) {
        if (map->copy_leb[i] != PELLIX_LEB_NONE) map->lebs[map->copy_leb[i]].role = PELLIX_LEB_ROLE_MAP_COPY;
        if (count[i] != -1) {
            map->valid[i] = 1;
            map->pages_used[i] = pages[i];
        }
    }
    // Everything loaded is on flash (before the rewrite, which appends it all).
    for (uint32_t leb = 0; leb < map->blocks && dev->eb_info && leb < dev->num_erase_blocks; leb++) {
        pellix_eb_info* ebi = pellix_eb_info_get(dev, leb);
        ebi->payload_bytes = 0;
        ebi->payload_bytes2 = 0;
    }
    map->is_new = 0;
    pellix_mel_chunk* last = &map->mel_first;
    while (last->next) last = last->next;
    for (uint32_t i = 0; i < 2; i++) {
        map->mel_cursor_chunk[i] = last;
        map->mel_cursor_offset[i] = last->fill;
    }
    // The copy that lost the choice brings itself up to date.
    if (count[0] != count[1]) {
        rc = pellix_lebmap_update_copy(dev, map, chosen);
        if (rc) return rc;
    }
    // Rewrite the copies whose erase block lost pads.
    for (uint32_t i = 0; i < 2; i++) {
        if (!map->dirty[i]) continue;
        for (uint32_t a = 0; a < PELLIX_LEBMAP_WRITE_ATTEMPTS; a++) {
            rc = pellix_lebmap_write_copy(map, dev, i);
            if (rc >= 0) break;
        }
        if (rc < 0) return rc;
    }
    return 0;
}

}  // namespace

int pellix_lebmap_load(nand_dev* dev, bool* upgrade)
{
    if (upgrade) *upgrade = false;
    pellix_lebmap* map = dev->lebmap;
    if (!map) return -EINVAL;
    // Start from the defaults: nothing is known about the copies.
    pellix_lebmap_reset(dev);
    kvkl_fast_mutex_lock(&map->mutex);
    int rc = load_locked(dev, map);
    if (upgrade) *upgrade = map->old_map_pending != 0;
    kvkl_fast_mutex_unlock(&map->mutex);
    return rc;
}
