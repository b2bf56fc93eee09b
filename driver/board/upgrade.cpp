// Upgrade of old media formats: the old map and its media event log, the
// raw mode of 11-bit media, and the preserved map written after the format.
#include "driver/board/upgrade.h"

#include <algorithm>
#include <cstring>

#include "driver/board/board_chan.h"
#include "talvex/le_bytes.h"
#include "driver/board/lebmap.h"
#include "driver/board/mel.h"
#include "driver/channel/geometry.h"
#include "driver/channel/log_chan_ops.h"
#include "driver/channel/readpath.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_sync.h"
#include "driver/platform/services/kvkl_thread.h"
#include "talvex/card_consts.h"

namespace {

constexpr uint64_t kOldMapMagic = 0x0123456789abcdefull;  // at byte 0 of the header
constexpr uint64_t kOldMapMagic2 = 0x5aa54b6c47215aa5ull;  // or at byte 36
// Fills the retirement slots of chips that were not replaced.
constexpr uint32_t kNoChip = 0xFFFF;

// Controller registers of the raw mode (byte offsets of the register page).
constexpr uint32_t kRegRawBypass = 0x41C;
constexpr uint32_t kRegRawA = 0x424, kRegRawB = 0x434;
constexpr uint32_t kRegChannelReset = 0x84;

// Rounds up to a multiple of a, 1000 with 512 giving 1024; an alignment of 0 leaves the value as
// it is.
uint32_t align_up(uint32_t v, uint32_t a) { return a ? (v + a - 1) / a * a : v; }

// The bitmap holds 32 chips to a word: chip 37 is bit 5 of word 1.
bool bitmap_has(const uint32_t* bits, uint32_t chip) { return bits[chip / 32] >> (chip % 32) & 1; }

}  // namespace

// ---- the old map ------------------------------------------------------------------------

int pellix_upgrade_find_old_map(nand_dev* dev, uint32_t leb, uint16_t* tag, uint8_t* buffer)
{
    // The buffer must hold the identity area and the header together, as the header may be parsed
    // from behind the identity. The tag is written only on success, and stays 0 in a block without
    // an identity record.
    pellix_lebmap* map = dev->lebmap;
    if (!map || leb >= map->blocks) return -EINVAL;
    uint16_t old_tag = 0;
    const uint8_t* header = buffer;
    {
        pellix_old_layout layout(dev, leb);
        int rc = pellix_upgrade_read(dev, leb, buffer, PELLIX_OLD_IDENTITY_BYTES, PELLIX_OLD_IDENTITY_BYTES);
        if (rc) return rc;
        // The header follows the identity area when there is a record, else
        // it starts the erase block.
        if (pellix_old_identity(buffer, &old_tag)) {
            pellix_upgrade_give_tag(dev, leb, old_tag);
            rc = pellix_upgrade_read(dev, leb, buffer, PELLIX_OLD_IDENTITY_BYTES + PELLIX_OLD_MAP_HEADER_BYTES,
                                     PELLIX_OLD_IDENTITY_BYTES);
            header = buffer + PELLIX_OLD_IDENTITY_BYTES;
        } else {
            rc = pellix_upgrade_read(dev, leb, buffer, PELLIX_OLD_MAP_HEADER_BYTES, PELLIX_OLD_MAP_HEADER_BYTES);
        }
        if (rc) return rc;
    }
    // Either magic is enough to accept the header; it is refused only when both differ.
    if (le::get64(header) != kOldMapMagic && le::get64(header + 36) != kOldMapMagic2) return -EINVAL;
    const uint32_t revision = le::get32(header + 8);
    // The header names two blocks, at bytes 12 and 16, and one of them must be the block it was
    // read from. In EB 1 a header naming 0 and 1 passes, one naming 4 and 5 does not.
    if (le::get32(header + 12) != leb && le::get32(header + 16) != leb) return -EINVAL;
    pellix_board_chan* b = pellix_board_chan_of(dev);
    if (!b) return -ENOMEM;
    // Raised only after the header has passed its checks and the channel record exists, so a
    // failed probe does not announce an old map. pellix_upgrade_write_lebmap clears it.
    map->old_map_pending = 1;
    b->upgrade_old_revision = revision;
    *tag = old_tag;
    kvkl_print("%s: Upgrade: Found old LEB map revision %u in EB %u.\n", KVKL_LOG_VERBOSE, pellix_dev_name(dev),
               revision, leb);
    return 0;
}

// Sets one bit in the bitmap that upgrade_process_old_leb_map allocates, with
// PELLIX_UPGRADE_BITMAP_WORDS words for each LEB. Marking a chip twice changes nothing, and an
// index out of range or a missing bitmap is ignored, so callers can pass values read from flash.
void pellix_upgrade_mark_chip(nand_dev* dev, uint32_t leb, uint32_t chip)
{
    uint32_t* replaced = pellix_board_chan_view(dev).upgrade_replaced;
    if (!replaced || !dev->lebmap || leb >= dev->lebmap->blocks || chip >= PELLIX_MEL_PAD_INDEXES) return;
    replaced[leb * PELLIX_UPGRADE_BITMAP_WORDS + chip / 32] |= 1u << (chip % 32);
}

// Turns one log entity into marks in the replacement bitmap. The entity holds the code at byte 0,
// the entry count at 8 and the entries from 12 on. Other kinds of entity return 0 untouched; a
// malformed one returns -EINVAL, but its valid entries have been applied by then.
int pellix_upgrade_apply_replacement(nand_dev* dev, const uint8_t* entity, uint32_t size)
{
    const char* name = pellix_dev_name(dev);
    pellix_lebmap* map = dev->lebmap;
    if (!map || size < PELLIX_OLD_ENTITY_MIN) return -EINVAL;
    const uint32_t code = le::get32(entity);
    if (code >> 24 != 1) return 0;
    const uint32_t subtype = code & 0xFFFFFF;
    // The subtype fixes the entry size; 0 stands for a subtype that is ignored.
    const uint32_t entry_bytes = subtype == 1 ? 8 : subtype == 2 ? 4 : subtype == 3 ? 6 : 0;
    if (!entry_bytes) return 0;
    int rc = 0;
    uint32_t count = size >= 12 ? le::get32(entity + 8) : 0;
    // The count comes from flash: only the entries the entity holds are read.
    const uint32_t room = size >= 12 ? (size - 12) / entry_bytes : 0;
    if (count > room) {
        count = room;
        rc = -EINVAL;
    }
    const uint32_t planes = dev->planes ? dev->planes : 1;
    const uint32_t pads = dev->total_pads;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* e = entity + 12 + i * entry_bytes;
        if (subtype == 1 || subtype == 2) {
            // Subtypes 1 and 2 both name a chip and a block; in subtype 1 the pair sits two bytes
            // further in.
            const uint32_t chip = le::get16(e + (subtype == 1 ? 2 : 0));
            const uint32_t block = le::get16(e + (subtype == 1 ? 4 : 2));
            if (chip >= PELLIX_MEL_PAD_INDEXES) {
                kvkl_print("%s: invalid chip %u in replacement action record.\n", KVKL_LOG_ERROR, name, chip);
                rc = -EINVAL;
                continue;
            }
            // Blocks are numbered across the planes: with two planes, blocks 10 and 11 both belong
            // to LEB 5. A block beyond the map is passed over without an error, unlike a bad chip.
            const uint32_t leb = block / planes;
            if (leb < map->blocks) pellix_upgrade_mark_chip(dev, leb, chip);
            continue;
        }
        // Subtype 3 names no block: a pad and a mask of banks, whose replacement holds for every
        // plane and every LEB of the map.
        const uint32_t pad = le::get16(e);
        const uint32_t banks = le::get16(e + 2) & 0xFF;
        if (pad >= pads) {
            kvkl_print("%s: invalid chip %u in replacement action record.\n", KVKL_LOG_ERROR, name, pad);
            rc = -EINVAL;
            continue;
        }
        for (uint32_t bank = 0; bank < dev->banks && bank < 8; bank++) {
            if (!(banks >> bank & 1)) continue;
            for (uint32_t plane = 0; plane < planes; plane++) {
                // Chips are numbered by bank, then plane, then pad. With 2 planes and 25 pads,
                // bank 1, plane 0, pad 3 is (1 * 2 + 0) * 25 + 3 = 53. pellix_upgrade_write_lebmap
                // reads the bitmap by the same numbering.
                const uint32_t chip = (bank * planes + plane) * pads + pad;
                for (uint32_t leb = 0; leb < map->blocks; leb++) pellix_upgrade_mark_chip(dev, leb, chip);
            }
        }
    }
    return rc;
}

// Overwrites the packet sizes without keeping the old ones, so the caller has to save them first
// and undo the whole mode afterwards, as upgrade_process_old_leb_map does.
void pellix_upgrade_raw_mode(nand_dev* dev, uint32_t read_size, uint32_t leb)
{
    const uint32_t align = pellix_upgrade_read_align(dev);
    pellix_reg_write(dev, kRegRawBypass, pellix_reg_read(dev, kRegRawBypass) | 3);
    // Both sizes get the same value, so the whole packet counts as data, with nothing set apart
    // for check bytes.
    dev->packet_bytes = read_size / align;
    dev->packet_data_bytes = read_size / align;
    pellix_reg_write(dev, kRegRawA, 3);
    pellix_reg_write(dev, kRegRawB, 3);
    dev->raw_mode = 1;
    if (dev->lebmap && leb < dev->lebmap->blocks)
        for (uint32_t b = 0; b < dev->banks; b++)
            pellix_lebmap_compute_bank_capacity(dev, b, leb, &dev->lebmap->lebs[leb]);
}

namespace {

// The pages of the old map's erase block, one at a time, as data bytes.
struct old_log_reader {
    nand_dev* dev;
    uint32_t leb;
    // A tag of 0 means the page is not scrambled, and read_old_page leaves it as read.
    uint16_t tag;
    bool eleven;
    // Both sizes are set once for 11-bit media, but for each page by walk_old_log otherwise, as
    // the payload can differ between pages.
    uint32_t read_size;  // flash bytes of a page
    uint32_t data_size;  // data bytes of a page
    uint8_t* page;  // read_size bytes (whole alignment units)
};

// Reads page `p` into r.page and leaves its data bytes at the front. 0, or
// the read's error, or -14 (a codeword the 11-bit code cannot correct).
int read_old_page(old_log_reader& r, uint32_t p)
{
    nand_dev* dev = r.dev;
    const char* name = pellix_dev_name(dev);
    // Raw 11-bit pages lie at equal steps of read_size; otherwise the start comes from the
    // channel's geometry.
    const uint32_t offset = r.eleven ? p * r.read_size : pellix_page_start_offset(dev, r.leb, p);
    int rc = varkel_sync_read(dev, pellix_addr_make(r.leb, offset), r.page,
                              align_up(r.read_size, pellix_upgrade_read_align(dev)), 0);
    if (rc) {
        kvkl_print("%s: %s: cannot read page %u of old LEB map: %d.\n", KVKL_LOG_ERROR, name,
                   "upgrade_process_old_leb_map", p, rc);
        return rc;
    }
    // The scramble depends on the position in the log. Outside raw mode that is the flash offset;
    // for 11-bit media it counts data bytes only, hence the change below once the check bytes are
    // gone.
    uint64_t stream = uint64_t(offset);
    if (r.eleven) {
        kvkl_print("%s: reading old LEB map page %u/%u...\n", KVKL_LOG_VERBOSE, name, p, dev->block_num_pages - 1);
        const uint32_t words = r.read_size / PELLIX_OLD_CODEWORD_BYTES;
        for (uint32_t c = 0; c < words; c++) {
            uint8_t* cw = r.page + c * PELLIX_OLD_CODEWORD_BYTES;
            // A codeword that cannot be corrected sets the error but does not end the loop, so the
            // rest of the page is still decoded for the caller.
            if (pellix_upgrade_decode_11bit(pellix_board_chan_view(dev).old_media_ecc, cw) < 0) {
                kvkl_print("%s: old LEB map page %u:%u uncorrectable @ offset %u.\n", KVKL_LOG_ERROR, name, p, c,
                           c * PELLIX_OLD_CODEWORD_BYTES);
                rc = -EFAULT;
            }
            // Packs the data bytes together in the same buffer. Going upwards is what makes this
            // work: the packed data never reaches a codeword that is still to be decoded.
            std::memmove(r.page + c * PELLIX_OLD_CODEWORD_DATA, cw, PELLIX_OLD_CODEWORD_DATA);
        }
        stream = uint64_t(p) * r.data_size;
    }
    // Has to follow the correction and the packing, since the stream covers the data bytes alone.
    if (r.tag) pellix_old_scramble(r.page, r.data_size, stream, r.tag);
    return rc;
}

// Walks the old media event log from page 1 on, applying replacement actions.
int walk_old_log(old_log_reader& r, uint8_t* acc, uint32_t acc_bytes)
{
    // Gathers the pages in acc and parses entities from it, so an entity may cross a page
    // boundary. The result is 0 at the end marker or after the last page, and an error if a page
    // could not be read or corrected or an entity has an impossible size.
    const char* name = pellix_dev_name(r.dev);
    uint32_t carry = 0;  // bytes of an entity that continues on the next page
    for (uint32_t p = 1; p < r.dev->block_num_pages; p++) {
        const uint32_t data = r.eleven ? r.data_size : pellix_page_payload_bytes(r.dev, r.leb, p);
        if (!r.eleven) {
            r.data_size = data;
            r.read_size = data;
        }
        // The carried part is always shorter than one entity, thus below PELLIX_OLD_ENTITY_MAX,
        // which the caller's buffer allows for on top of a page.
        if (carry + data > acc_bytes) return -EINVAL;
        int rc = read_old_page(r, p);
        // After -EFAULT the page still holds usable codewords and is walked; after other errors
        // there is no data to walk.
        if (rc && rc != -EFAULT) return rc;
        std::memcpy(acc + carry, r.page, data);
        const uint32_t avail = carry + data;
        carry = 0;
        uint32_t pos = 0;
        while (pos < avail) {
            // The code is looked at before the size is required, because an end marker may stand
            // in the last four bytes of a page with no size after it.
            if (avail - pos < 4) {
                carry = avail - pos;
                break;
            }
            const uint32_t code = le::get32(acc + pos);
            // Returns rc rather than 0, so a log that ends on an uncorrectable page still counts
            // as not recovered.
            if (code == PELLIX_OLD_LOG_END) return rc;
            if (code == PELLIX_OLD_LOG_PAGE_END) {
                pos = avail;
                break;
            }
            if (avail - pos < 8) {
                carry = avail - pos;
                break;
            }
            const uint32_t size = le::get32(acc + pos + 4);
            // The lower limit also guarantees that pos moves on; an entity of size 0 would be
            // parsed forever.
            if (size < PELLIX_OLD_ENTITY_MIN) {
                kvkl_print("%s: old media event log contains impossibly small entity.\n", KVKL_LOG_ERROR, name);
                return -EINVAL;
            }
            if (size > PELLIX_OLD_ENTITY_MAX) {
                kvkl_print("%s: old media event log contains impossibly large entity.\n", KVKL_LOG_ERROR, name);
                return -EINVAL;
            }
            // With 2048 bytes at hand and an entity of 100 at 2000, the last 48 are carried: they
            // move to the front of acc, the next page is appended at 48, and the entity is then
            // parsed whole from 0.
            if (avail - pos < size) {
                carry = avail - pos;
                break;
            }
            // A bad entry is reported and skipped; the others still count.
            if (code >> 24 == 1) pellix_upgrade_apply_replacement(r.dev, acc + pos, size);
            pos += size;
        }
        if (rc) return rc;  // the uncorrectable page was walked; the recovery ends here
        if (carry) std::memmove(acc, acc + avail - carry, carry);
    }
    // Every page walked without the end of the log.
    return 0;
}

}  // namespace

// Rebuilds the replacement bitmap from the old log. On success the bitmap stays with the channel
// record for pellix_upgrade_write_lebmap, which uses and frees it; on failure it is freed here.
// For 11-bit media the channel is in raw mode meanwhile, and the call sleeps.
int upgrade_process_old_leb_map(nand_dev* dev, uint32_t leb, uint16_t tag)
{
    const char* name = pellix_dev_name(dev);
    pellix_lebmap* map = dev->lebmap;
    if (!map || leb >= map->blocks) return -EINVAL;
    const uint32_t align = pellix_upgrade_read_align(dev);
    const uint32_t page_flash = dev->pad_page_bytes * dev->total_pads * (dev->planes ? dev->planes : 1);
    const uint32_t page_bytes = std::max(page_flash, dev->page_size);
    // Room for the largest carried entity and a full page behind it, as walk_old_log needs.
    const uint32_t acc_bytes = align + PELLIX_OLD_ENTITY_MAX + page_bytes;
    auto* acc = static_cast<uint8_t*>(kvkl_malloc(acc_bytes, KVKL_TAG_VALUE));
    auto* page = static_cast<uint8_t*>(kvkl_malloc(align_up(page_bytes, align), KVKL_TAG_VALUE));
    pellix_board_chan* b = pellix_board_chan_of(dev);
    if (b) {
        // A bitmap left by an earlier run is dropped, so that its marks do not mix with those of
        // this log.
        kvkl_free(b->upgrade_replaced);
        b->upgrade_replaced = static_cast<uint32_t*>(
            kvkl_zalloc(size_t(map->blocks) * PELLIX_UPGRADE_BITMAP_WORDS * sizeof(uint32_t), KVKL_TAG_VALUE));
    }
    if (!acc || !page || !b || !b->upgrade_replaced) {
        kvkl_free(acc);
        kvkl_free(page);
        if (b) {
            kvkl_free(b->upgrade_replaced);
            b->upgrade_replaced = nullptr;
        }
        return -ENOMEM;
    }
    old_log_reader r{dev, leb, tag, b->upgrade_11bit != 0, 0, 0, page};
    const uint32_t saved_packet = dev->packet_bytes, saved_payload = dev->packet_data_bytes;
    if (r.eleven) {
        kvkl_print("%s: entering raw mode for LEB map recovery. This may take several minutes.\n", KVKL_LOG_VERBOSE,
                   name);
        // Only whole codewords are read; the bytes left over at the end of a page belong to none.
        const uint32_t codewords = page_flash / PELLIX_OLD_CODEWORD_BYTES;
        r.read_size = codewords * PELLIX_OLD_CODEWORD_BYTES;
        r.data_size = codewords * PELLIX_OLD_CODEWORD_DATA;
        pellix_upgrade_raw_mode(dev, r.read_size, leb);
    }
    int rc;
    {
        pellix_old_layout layout(dev, leb);
        if (!r.eleven) pellix_upgrade_give_tag(dev, leb, tag);
        rc = walk_old_log(r, acc, acc_bytes);
    }
    if (r.eleven) {
        kvkl_print("%s: resetting after LEB map recovery...\n", KVKL_LOG_VERBOSE, name);
        // This runs whatever the walk returned, so a failed recovery does not leave the channel in
        // raw mode. The reset is held for 10 ms and given another 10 ms after its release.
        pellix_reg_write(dev, kRegChannelReset, 1);
        kvkl_msleep(10);
        pellix_reg_write(dev, kRegChannelReset, 0);
        kvkl_msleep(10);
        dev->raw_mode = 0;
        dev->packet_bytes = saved_packet;
        dev->packet_data_bytes = saved_payload;
        pellix_reg_write(dev, kRegRawBypass, pellix_reg_read(dev, kRegRawBypass) & ~3u);
        // Comes last, so that the reset callback finds the normal packet sizes, raw_mode clear and
        // the bypass bits off.
        if (dev->channel_reset) dev->channel_reset(dev);
    }
    kvkl_free(acc);
    kvkl_free(page);
    if (rc) {
        kvkl_print("%s: could not recover old LEB map. Formatting may result in unusable device.\n", KVKL_LOG_ERROR,
                   name);
        // Marks from a log that was read only in part are thrown away, and
        // pellix_upgrade_write_lebmap then records no retirements.
        kvkl_free(b->upgrade_replaced);
        b->upgrade_replaced = nullptr;
        return rc;
    }
    kvkl_print("%s: old LEB map recovered successfully.\n", KVKL_LOG_VERBOSE, name);
    return 0;
}

// ---- the preserved map ------------------------------------------------------------------

namespace {

// Both copies of the new map, written whole into LEBs 0 and 1 where the old
// map lies. The shadow goes first: until one new copy is whole, the old map
// stays readable in the other LEB, so a power cut at any point leaves either
// the old map (recovered again at the next start) or a whole new copy.
void write_new_copies(nand_dev* dev, pellix_lebmap* map)
{
    // Held over both writes, so the map cannot change under the mutex between one copy and the
    // other.
    kvkl_fast_mutex_lock(&map->mutex);
    // A new map may have no home yet: copy 0 then goes to LEB 0 and copy 1 to LEB 1, and those
    // blocks take the map role. Places already chosen are kept.
    if (map->is_new) {
        for (uint32_t i = 0; i < 2 && i < map->blocks; i++) {
            if (map->copy_leb[i] == PELLIX_LEB_NONE) {
                map->copy_leb[i] = uint16_t(i);
                map->lebs[i].role = PELLIX_LEB_ROLE_MAP_COPY;
            }
        }
    }
    bool shadow_written = false;
    for (uint32_t copy : {1u, 0u}) {
        int rc = -EIO;
        for (uint32_t a = 0; a < PELLIX_LEBMAP_WRITE_ATTEMPTS && rc < 0; a++)
            rc = pellix_lebmap_write_copy(map, dev, copy);
        if (copy == 1) shadow_written = rc >= 0;
    }
    if (!shadow_written) {
        // A shadow that cannot be written: the owner restricts writes.
        if (dev->log_ops && dev->log_ops->set_write_mode) dev->log_ops->set_write_mode(dev, 0, 7);
    } else {
        map->is_new = 0;
    }
    kvkl_fast_mutex_unlock(&map->mutex);
}

}  // namespace

// Starts from a reset map, enters each replacement found in the old log as a retirement, and only
// then writes the copies, so that they already contain them. Without a bitmap just the reset map
// is written.
int pellix_upgrade_write_lebmap(nand_dev* dev)
{
    const char* name = pellix_dev_name(dev);
    pellix_lebmap* map = dev->lebmap;
    if (!map) return -EINVAL;
    pellix_lebmap_reset(dev);
    int rc = 0;
    pellix_board_chan* b = dev->board_rec.peek();
    if (uint32_t* bits = b ? b->upgrade_replaced : nullptr) {
        auto* ev = static_cast<varkel_ioctl_mel_event*>(kvkl_malloc(sizeof(varkel_ioctl_mel_event), KVKL_TAG_VALUE));
        if (!ev) {
            rc = -ENOMEM;
        } else {
            // One rewrite of the copies at the end, not one per LEB.
            kvkl_fast_mutex_lock(&map->mutex);
            // The earlier value is kept and put back below, so a deferral already in force
            // outlasts this loop.
            const uint8_t deferred = map->defer_rewrite;
            map->defer_rewrite = 1;
            kvkl_fast_mutex_unlock(&map->mutex);
            const uint32_t chips = std::min(dev->total_pads * dev->banks * dev->planes, PELLIX_MEL_PAD_INDEXES);
            for (uint32_t leb = 0; leb < map->blocks; leb++) {
                const uint32_t* lb = bits + size_t(leb) * PELLIX_UPGRADE_BITMAP_WORDS;
                // An LEB without replaced chips gets no event.
                if (std::all_of(lb, lb + PELLIX_UPGRADE_BITMAP_WORDS, [](uint32_t w) { return w == 0; })) continue;
                std::memset(ev, 0, sizeof *ev);
                ev->leb = leb;
                ev->type = PELLIX_MEL_EVENT_RETIREMENT;
                // Every slot must be filled, since a zero left by the memset would read as LEB 0.
                // If chips 3 and 40 of LEB 12 are marked, those two slots hold 12 and the others
                // 0xFFFF.
                for (uint32_t i = 0; i < PELLIX_MEL_PAD_INDEXES; i++)
                    ev->u.retire[i] = i < chips && bitmap_has(lb, i) ? uint16_t(leb) : uint16_t(kNoChip);
                // Copied without the closing zero; the memset has cleared the bytes that follow.
                std::memcpy(ev->tool, "upgrade", 7);
                std::memcpy(ev->reason, "preserved", 8);
                ev->erase_count = ~uint64_t(0);
                // One failed event sets the result but does not stop the loop, so the remaining
                // LEBs are still preserved.
                if (pellix_mel_ecc_event(dev, ev) < 0) {
                    kvkl_print("%s: cannot write upgraded LEB map.\n", KVKL_LOG_ERROR, name);
                    rc = -EINVAL;
                }
            }
            kvkl_free(ev);
            kvkl_fast_mutex_lock(&map->mutex);
            map->defer_rewrite = deferred;
            kvkl_fast_mutex_unlock(&map->mutex);
        }
        // Freed after a failure too: the marks are used once, and a later call does not enter them
        // again.
        kvkl_free(b->upgrade_replaced);
        b->upgrade_replaced = nullptr;
        if (rc == 0) kvkl_print("%s: wrote preserved LEB map.\n", KVKL_LOG_VERBOSE, name);
    }
    write_new_copies(dev, map);
    map->old_map_pending = 0;
    return rc;
}
