// Check reads of the background scanner and its chip bookkeeping (see scan_reads.h).
#include "driver/channel/scan_reads.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "driver/channel/geometry.h"
#include "driver/channel/hwcmd.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/padfail.h"
#include "driver/platform/services/kvkl_mem.h"

namespace {

// The setup functions below OR these into req->flags, so flags the caller set earlier survive.
constexpr uint64_t CHECK_FLAGS = PELLIX_RF_RBER_STATS | PELLIX_RF_NO_RETRY;

// Raises one chip of one EB's error record (error lock held).
void raise_chip_locked(nand_dev* dev, pellix_eb_info* ebi, uint32_t chip)
{
    const uint32_t per_bank = dev->total_pads * dev->planes;
    const uint32_t bank = chip / per_bank, plane = chip % per_bank / dev->total_pads, pad = chip % dev->total_pads;
    if (bank >= PELLIX_MAX_BANKS || plane >= 2 || pad >= PELLIX_MAX_EQ_PADS) return;
    uint8_t& level = ebi->pad_status[bank][plane][pad];
    // The level is only ever raised, so a chip already recorded at a worse level keeps it.
    if (level < PELLIX_SUSPECT_LEVEL) level = PELLIX_SUSPECT_LEVEL;
    // The bitmap is indexed by the undivided chip number: chip 37 is bit 5 of word 1. A set bit
    // makes notice_ebs in retire.cpp treat the EB as damaged when a completed request names it.
    std::atomic_ref<uint32_t>(ebi->pad_status_bits[chip / 32]).fetch_or(1u << (chip % 32));
}

// The plane is dropped: with 8 pads and 2 planes, chips 21 and 29 both count against bank 1, pad
// 5.
void bump_failures(nand_dev* dev, uint32_t chip)
{
    const uint32_t per_bank = dev->total_pads * dev->planes;
    pellix_chip_error(dev, chip / per_bank, chip % dev->total_pads);
}

bool chip_ok(const nand_dev* dev, uint32_t chip)
{
    // The zero tests keep the divisions in raise_chip_locked and bump_failures defined.
    return dev->total_pads && dev->planes && chip < PELLIX_SCAN_CHIPS &&
           chip < dev->banks * dev->total_pads * dev->planes;
}

// Maps just the eight bytes of `scratch`, whatever req->length says. Any mapping error comes back
// as -ENOMEM, and by then the callers have already filled in the rest of the request.
int map_scratch(pellix_request* req, uint64_t* scratch)
{
    varkel_ioctx* ctx = req->ioctx;
    if (!ctx || !ctx->sgl) return -ENOMEM;
    kvkl_sgl_reset(ctx->sgl);
    req->sgl = ctx->sgl;
    return varkel_ll_map_user_pages(ctx, &req->sgl, scratch, sizeof(*scratch)) ? -ENOMEM : 0;
}

// A check-read of the chunk at the position with flags `flags`.
int setup_chunk_read(nand_dev* dev, pellix_request* req, const pellix_page_pos* pos, pellix_rber_stats* counts,
                     uint64_t* scratch, uint64_t flags, uint32_t pad)
{
    req->flags |= flags;
    req->type = PELLIX_REQ_READ;
    req->data_format = PELLIX_FMT_CHECK_READ;
    pellix_page_to_addr(dev, pos, &req->addr, nullptr);
    req->length = dev->ecc_chunk_size;
    std::memset(counts, 0, sizeof(*counts));
    // The request keeps this pointer, so `counts` has to outlive the read.
    req->rber_stats = counts;
    if (pad != PELLIX_PAD_NONE) {
        for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++) req->rr_pad[b] = pad;
        req->flags |= PELLIX_RF_RR_PAD_VALID;
    }
    return map_scratch(req, scratch);
}

}  // namespace

// Also returns 0 when the page's raw size, the chunk size or the plane count is zero, so 0 does
// not prove that the position was resolved.
uint32_t pellix_addr_plane(nand_dev* dev, const pellix_page_pos* pos)
{
    const uint32_t raw = pellix_page_raw_bytes(dev, pos->leb, pos->page);
    const uint32_t size = dev->ecc_chunk_size;
    if (!raw || !size || !dev->planes) return 0;
    // The position's payload offset as a raw offset into the bank page.
    const uint64_t at = uint64_t(pos->offset) / size * dev->ecc_chunk_size_raw + pos->offset % size;
    const uint64_t plane = at * dev->planes / raw;
    return plane < dev->planes ? uint32_t(plane) : dev->planes - 1;
}

// `stats` goes into private_data, replacing what was there; pellix_setup_scan_read reads it from
// that field and hands it back through here.
int pellix_setup_check_read(nand_dev* dev, pellix_request* req, vkl_scan_stats* stats, pellix_rber_stats* counts,
                            uint64_t* scratch, const pellix_page_pos* pos, uint32_t length, uint32_t pad)
{
    req->flags |= CHECK_FLAGS;
    req->type = PELLIX_REQ_READ;
    req->data_format = PELLIX_FMT_CHECK_READ;
    pellix_page_to_addr(dev, pos, &req->addr, nullptr);
    req->length = length;
    std::memset(counts, 0, sizeof(*counts));
    req->rber_stats = counts;
    req->private_data = stats;
    if (pad != PELLIX_PAD_NONE) {
        for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++) req->rr_pad[b] = pad;
        req->flags |= PELLIX_RF_RR_PAD_VALID;
    }
    return map_scratch(req, scratch);
}

int pellix_setup_scan_read(nand_dev* dev, pellix_request* req, const pellix_page_pos* pos, uint32_t length,
                           pellix_rber_stats* counts, uint64_t* scratch)
{
    auto* stats = static_cast<vkl_scan_stats*>(req->private_data);
    const uint32_t size = dev->ecc_chunk_size, raw_size = dev->ecc_chunk_size_raw;
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, pos->leb);
    // length < size would make the chunk count below zero and its modulo undefined; raw_size <
    // size would wrap the unsigned difference.
    if (!size || raw_size < size || !dev->banks || !rec || length < size) return -EINVAL;
    const uint32_t bank = pos->page % dev->banks;
    // The page number picks which chunk of the span is read, so consecutive pages check different
    // chunks. With four chunks, page 6 reads chunk 2: t is 8192 from offset 0, and o is 9216 with
    // 4608-byte raw chunks.
    const uint32_t c = pos->page % (length / size);
    const uint32_t t = pos->offset + c * size;
    const uint32_t o = t + (raw_size - size) * (t / size);
    const pellix_page_pos page_start{pos->leb, pos->page, 0};
    const uint32_t f = pellix_page_byte_to_pad(dev, &page_start, o, PELLIX_PAD_NONE, nullptr) % dev->total_pads;
    const uint32_t g =
        pellix_page_byte_to_pad(dev, &page_start, o + size - 1, PELLIX_PAD_NONE, nullptr) % dev->total_pads;
    const uint32_t plane0 = uint32_t(std::popcount(rec->pad_mask[bank][0]));
    const int64_t d = int64_t(plane0) - int64_t(dev->parity_pads);
    if (d > 0 && stats) {
        // w is the number of whole stripes between the partial first and last ones. For 4608 raw
        // bytes on 8 data pads, f = 0 and g = 7 give w = 574; each pad then gets 574 + 2 bytes, or
        // 4608 bits.
        int64_t w = (int64_t(raw_size) - int64_t(g) - d + int64_t(f) - 1) / d;
        if (w < 0) w = 0;
        const uint32_t plane = pellix_addr_plane(dev, pos);
        for (uint32_t x = 0; x < dev->total_pads && x < 32; x++) {
            if (!(rec->pad_mask[bank][0] & (1u << x)) || x == rec->parity_pad[bank]) continue;
            const uint64_t bits = 8 * uint64_t(w) + (x >= f ? 8 : 0) + (x <= g ? 8 : 0);
            const uint32_t chip = pellix_chip_number(dev, bank, plane, x);
            // Bits are added at setup, before the request is mapped or issued.
            if (chip < PELLIX_SCAN_CHIPS) stats->chip[chip].bits += bits;
            stats->bits_read += bits;
        }
    }
    const pellix_page_pos at{pos->leb, pos->page, t};
    return pellix_setup_check_read(dev, req, stats, counts, scratch, &at, size, PELLIX_PAD_NONE);
}

// Reads exactly the chunk at `pos` and leaves private_data alone, unlike pellix_setup_scan_read.
int pellix_setup_bank_read(nand_dev* dev, pellix_request* req, const pellix_page_pos* pos, pellix_rber_stats* counts,
                           uint64_t* scratch)
{
    return setup_chunk_read(dev, req, pos, counts, scratch, CHECK_FLAGS, PELLIX_PAD_NONE);
}

int pellix_setup_pad_substituted_read(nand_dev* dev, pellix_request* req, const pellix_page_pos* pos,
                                      pellix_rber_stats* counts, uint64_t* scratch)
{
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, pos->leb);
    const uint32_t bank = dev->banks ? pos->page % dev->banks : 0;
    const uint32_t mask = rec ? rec->data_mask[bank] : 0;
    // The lowest set bit is the first data pad: mask 0xe gives pad 1. Without a record or with an
    // empty mask the value is 32, beyond any bit of the mask.
    const uint32_t first = mask ? uint32_t(std::countr_zero(mask)) : 32;
    // The valid flag is passed with PELLIX_PAD_NONE so that the helper does not fill rr_pad for
    // every bank; only the entry of the page's own bank is written below.
    int rc = setup_chunk_read(dev, req, pos, counts, scratch, CHECK_FLAGS | PELLIX_RF_RR_PAD_VALID, PELLIX_PAD_NONE);
    req->rr_pad[bank] = first;
    return rc;
}

void pellix_note_suspect_chip(nand_dev* dev, uint32_t eb, uint32_t chip)
{
    if (!chip_ok(dev, chip)) return;
    kvkl_spin_lock(&dev->leb_lock);
    // An EB without an info record is skipped, but the chip's failure is still counted.
    if (pellix_eb_info* ebi = pellix_eb_info_get(dev, eb)) raise_chip_locked(dev, ebi, chip);
    kvkl_spin_unlock(&dev->leb_lock);
    bump_failures(dev, chip);
}

void pellix_retire_chip(nand_dev* dev, uint32_t chip)
{
    if (!chip_ok(dev, chip)) return;
    for (uint32_t eb = 0; eb < dev->num_erase_blocks; eb++) {
        // The lock is taken anew for each EB, so other users of leb_lock can run between blocks
        // and may see the chip raised on some EBs only.
        kvkl_spin_lock(&dev->leb_lock);
        if (pellix_eb_info* ebi = pellix_eb_info_get(dev, eb)) raise_chip_locked(dev, ebi, chip);
        kvkl_spin_unlock(&dev->leb_lock);
    }
    // Counted once for the chip, not once per EB.
    bump_failures(dev, chip);
}

void pellix_failure_counters_take(nand_dev* dev, uint8_t out[PELLIX_MAX_BANKS][PELLIX_MAX_EQ_PADS])
{
    kvkl_spin_lock(&dev->leb_lock);
    for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++)
        for (uint32_t p = 0; p < PELLIX_MAX_EQ_PADS; p++) out[b][p] = dev->chip_errors[b][p].exchange(0);
    kvkl_spin_unlock(&dev->leb_lock);
}
