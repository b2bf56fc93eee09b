// Reading old media: the old identity record and scrambler, the 11-bit
// probe and codewords, and reads of old erase blocks as the old format laid
// them out.
#include <algorithm>
#include <cstring>

#include "driver/board/board_chan.h"
#include "talvex/le_bytes.h"
#include "driver/board/lebmap.h"
#include "driver/board/upgrade.h"
#include "driver/channel/geometry.h"
#include "driver/channel/readpath.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "talvex/card_consts.h"

// Turns old erase blocks into readable header bytes. A pellix_old_layout switches the LEB's map
// record to the plain layout with all pads and tag 0; pellix_upgrade_read then settles the media
// kind, reads from byte 0 either through the controller's ECC or by correcting two codewords in
// software, and unscrambles with the tag found in the map. A caller therefore reads the identity
// record first, gives the LEB its tag and reads again. The probe's verdict sits in the channel's
// board record, where later reads share it.
uint32_t pellix_upgrade_read_align(const nand_dev* dev)
{
    const uint32_t a = dev->lebmap && dev->lebmap->read_align ? dev->lebmap->read_align : dev->word_bytes;
    return a ? a : 8;
}

void pellix_upgrade_give_tag(nand_dev* dev, uint32_t leb, uint16_t tag)
{
    pellix_lebmap* map = dev->lebmap;
    if (!map || leb >= map->blocks) return;
    pellix_lebmap_set_leb_layout(dev, leb, tag, PELLIX_LEB_LAYOUT_PLAIN);
    // Bank capacities are derived from the LEB's record, so they are computed again after each
    // change to it.
    for (uint32_t b = 0; b < dev->banks; b++) pellix_lebmap_compute_bank_capacity(dev, b, leb, &map->lebs[leb]);
}

pellix_old_layout::pellix_old_layout(nand_dev* d, uint32_t l) : dev(d), leb(l)
{
    pellix_lebmap* map = dev->lebmap;
    if (!map || leb >= map->blocks) return;
    valid = true;
    pellix_lebmap_leb_record& rec = map->lebs[leb];
    saved = rec;
    // Shifting a 32-bit value by 32 is undefined, hence the separate case; 4 pads give 0xF.
    const uint32_t all = dev->total_pads >= 32 ? 0xFFFFFFFFu : (1u << dev->total_pads) - 1;
    for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++) {
        rec.pad_mask[b][0] = rec.pad_mask[b][1] = all;
        rec.combined_mask[b] = all;
    }
    // Comes after the masks are set, because it also recomputes the bank capacities.
    pellix_upgrade_give_tag(dev, leb, 0);
}

pellix_old_layout::~pellix_old_layout()
{
    if (!valid) return;
    pellix_lebmap* map = dev->lebmap;
    map->lebs[leb] = saved;
    for (uint32_t b = 0; b < dev->banks; b++) pellix_lebmap_compute_bank_capacity(dev, b, leb, &map->lebs[leb]);
}

namespace {

uint32_t align_up(uint32_t v, uint32_t a) { return a ? (v + a - 1) / a * a : v; }

uint16_t leb_tag(const nand_dev* dev, uint32_t leb)
{
    const pellix_lebmap* map = dev->lebmap;
    return map && leb < map->blocks ? map->lebs[leb].tag : 0;
}

// A synchronous read of `length` bytes at (leb, offset) into `out`, through a
// buffer of whole read-alignment units.
int read_bytes(nand_dev* dev, uint32_t leb, uint32_t offset, uint8_t* out, uint32_t length, uint64_t flags,
               bool accept_uecc = false)
{
    // With a unit of 512, a request for 240 bytes reads 512 into the temporary buffer and copies
    // out 240.
    const uint32_t n = align_up(length, pellix_upgrade_read_align(dev));
    auto* tmp = static_cast<uint8_t*>(kvkl_malloc(n, KVKL_TAG_VALUE));
    if (!tmp) return -ENOMEM;
    int rc = varkel_sync_read(dev, pellix_addr_make(leb, offset), tmp, n, flags);
    if (accept_uecc && rc == PELLIX_EUECC) rc = 0;
    if (rc == 0) std::memcpy(out, tmp, length);
    kvkl_free(tmp);
    return rc;
}

// Decides once per channel whether the media carries the 11-bit code.
void ensure_probed(nand_dev* dev, uint32_t leb)
{
    if (pellix_board_chan_view(dev).upgrade_probed) return;
    uint8_t buf[PELLIX_OLD_CODEWORD_BYTES];
    const int rc = pellix_upgrade_probe_11bit(dev, leb, buf);
    // An erased LEB or a failed read decides nothing; the next read asks again.
    if (rc == -EINVAL || (rc < 0 && rc != -1 && rc != -ENOENT)) return;
    // A codeword that does not decode (-1) and a channel without the codec (-ENOENT) also settle
    // the question: the media counts as ordinary until pellix_upgrade_forget clears the flag.
    if (pellix_board_chan* b = pellix_board_chan_of(dev)) b->upgrade_probed = 1;
}

}  // namespace

// ---- identity record and scrambler ---------------------------------------------------

bool pellix_old_identity(const uint8_t* area, uint16_t* tag)
{
    const uint64_t word = le::get64(area);
    // The check word is the complement of the tag word, or 0 for a zero tag word, XORed with a
    // fixed constant. A tag word of 0x12345 gives tag 0xA345; on a mismatch *tag is left alone.
    if (le::get64(area + 8) != ((word ? ~word : 0) ^ talvex::card::old_identity_check)) return false;
    *tag = word ? uint16_t((word & 0x7FFF) | 0x8000) : 0;
    return true;
}

void pellix_old_scramble(uint8_t* buf, uint32_t len, uint64_t offset, uint16_t tag)
{
    for (uint32_t i = 0; i < len;) {
        const uint64_t o = offset + i;
        // Each 8-byte unit of the stream seeds its own 15-bit register. For offset 64 and tag
        // 0x8005 the seed is (8 + 0x8005) & 0x7FFF = 0xD, so the tag's top bit has no effect.
        uint32_t reg = uint32_t((o / 8 + tag) & 0x7FFF);
        uint64_t ks = 0;
        for (unsigned b = 0; b < 64; b++) {
            const uint32_t bit = reg & 1;
            ks |= uint64_t(bit) << b;
            reg >>= 1;
            if (bit) reg ^= talvex::card::old_scrambler_feedback;
        }
        // A start inside a unit skips the keystream bytes before it: offset 66 begins with byte 2.
        // A stream handled in pieces thus comes out the same as in one call.
        for (uint64_t k = o % 8; k < 8 && i < len; k++, i++) buf[i] ^= uint8_t(ks >> (8 * k));
    }
}

// ---- the 11-bit code --------------------------------------------------------------------

int pellix_upgrade_decode_11bit(soft_ecc* codec, uint8_t* codeword)
{
    soft_ecc_errors errs{};
    const int n = soft_ecc_probe(codec, codeword, &errs);
    if (n < 0) return n;
    for (int i = 0; i < n; i++) {
        const uint16_t p = errs.pos[i];
        // Positions outside the 240 bytes are not flipped but still count in the result. Position
        // 1799 is bit 7 of byte 224.
        if (p == 0xFFFF || p / 8 >= PELLIX_OLD_CODEWORD_BYTES) continue;
        codeword[p / 8] ^= uint8_t(1u << (p % 8));
    }
    return n;
}

int pellix_upgrade_probe_11bit(nand_dev* dev, uint32_t leb, uint8_t* buffer)
{
    // The controller's ECC cannot read a page of the 11-bit code; its bytes
    // come back all the same.
    int rc = read_bytes(dev, leb, 0, buffer, PELLIX_OLD_CODEWORD_BYTES, PELLIX_RF_NO_PAD_CHOICE, true);
    if (rc) return rc;
    soft_ecc* code = pellix_board_chan_view(dev).old_media_ecc;
    if (!code) return -ENOENT;
    soft_ecc_errors errs{};
    rc = soft_ecc_probe(code, buffer, &errs);
    if (rc < 0) return rc;
    // An erased page that passes the decode says nothing about the code in use, so it must not set
    // the 11-bit flag.
    if (std::all_of(buffer, buffer + PELLIX_OLD_CODEWORD_BYTES, [](uint8_t b) { return b == 0xFF; })) return -EINVAL;
    pellix_board_chan* b = pellix_board_chan_of(dev);
    if (!b) return -ENOMEM;
    b->upgrade_11bit = 1;
    kvkl_print("%s: Upgrade: Detected 11bit ECC media via probe of EB %u.\n", KVKL_LOG_VERBOSE, pellix_dev_name(dev),
               leb);
    return 0;
}

int pellix_upgrade_read(nand_dev* dev, uint32_t leb, uint8_t* buffer, uint32_t length, uint32_t scrambled_from)
{
    // Has to run before the 11-bit flag is looked at below, since the probe is what sets it.
    ensure_probed(dev, leb);
    const uint16_t tag = leb_tag(dev, leb);
    soft_ecc* code = pellix_board_chan_view(dev).old_media_ecc;
    if (!pellix_board_chan_view(dev).upgrade_11bit) {
        int rc = read_bytes(dev, leb, 0, buffer, length, PELLIX_RF_NO_RETRY | PELLIX_RF_QUIET_READ_FAIL);
        if (rc) return rc;
    } else {
        if (length > 2 * PELLIX_OLD_CODEWORD_DATA || !code) return -EINVAL;
        auto* raw = static_cast<uint8_t*>(kvkl_malloc(2 * PELLIX_OLD_CODEWORD_BYTES, KVKL_TAG_VALUE));
        if (!raw) {
            kvkl_print("%s: Upgrade: Error allocating memory for 11bit reads\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
            return -ENOMEM;
        }
        int rc = read_bytes(dev, leb, 0, raw, 2 * PELLIX_OLD_CODEWORD_BYTES, PELLIX_RF_NO_RETRY, true);
        // Both codewords must decode, even for a 64-byte request. Each keeps its first 224 bytes,
        // so the second one's data moves from 240 down to 224 and joins the first; those ranges
        // overlap.
        for (uint32_t c = 0; rc == 0 && c < 2; c++) {
            uint8_t* cw = raw + c * PELLIX_OLD_CODEWORD_BYTES;
            if (pellix_upgrade_decode_11bit(code, cw) < 0)
                rc = -EIO;
            else
                std::memmove(raw + c * PELLIX_OLD_CODEWORD_DATA, cw, PELLIX_OLD_CODEWORD_DATA);
        }
        if (rc == 0) std::memcpy(buffer, raw, length);
        kvkl_free(raw);
        if (rc) return rc;
    }
    // Unscrambling follows correction because the code covers the bytes as stored. When
    // scrambled_from equals length, as in the identity read, nothing is changed.
    if (tag && scrambled_from < length)
        pellix_old_scramble(buffer + scrambled_from, length - scrambled_from, scrambled_from, tag);
    return 0;
}
