// Pad failures, magic mismatches and suspect pads (padfail.h).
#include "driver/channel/padfail.h"

#include <atomic>
#include <cstring>

#include "driver/channel/chan_layers.h"
#include "driver/channel/flush.h"
#include "driver/channel/geometry.h"
#include "driver/channel/hw_setup.h"
#include "driver/channel/worker.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

bool mask_empty(const uint32_t mask[15])
{
    for (uint32_t i = 0; i < 15; i++)
        if (mask[i]) return false;
    return true;
}

// Reported plane count clamped to 1..2, so 0 counts as one plane and loops over planes stay inside
// the two-entry plane tables.
uint32_t planes_of(const nand_dev* dev) { return dev->planes ? (dev->planes > 2 ? 2 : dev->planes) : 1; }

void clear_pad(const nand_dev* dev, uint32_t mask[15], uint32_t bank, uint32_t plane, uint32_t pad)
{
    // Flat index by bank, then plane, then pad. With 2 planes and 25 pads, bank 1 plane 1 pad 3 is
    // (1 * 2 + 1) * 25 + 3 = 78, which is bit 14 of word 2. The mask has 15 * 32 = 480 bits; pads
    // beyond that are ignored.
    uint32_t bit = (bank * dev->planes + plane) * dev->total_pads + pad;
    if (bit < 480) mask[bit / 32] &= ~(1u << (bit % 32));
}

// Writes the words out low byte first whatever the host's byte order: k = 5 takes bits 8-15 of
// word 1. With `merge` the bytes are ORed into what `out` already holds.
void store_mask(uint8_t out[PELLIX_PAD_MASK_BYTES], const uint32_t mask[15], bool merge)
{
    for (uint32_t k = 0; k < PELLIX_PAD_MASK_BYTES; k++) {
        uint8_t b = uint8_t(mask[k / 4] >> (8 * (k % 4)));
        out[k] = merge ? uint8_t(out[k] | b) : b;
    }
}

}  // namespace

void pellix_chip_error(nand_dev* dev, uint32_t bank, uint32_t pad)
{
    if (bank >= PELLIX_MAX_BANKS || pad >= PELLIX_MAX_PADS) return;
    std::atomic<uint8_t>& c = dev->chip_errors[bank][pad];
    uint8_t v = c.load();
    // Saturates at 255 instead of wrapping to 0. A failed exchange reloads v, so the limit is
    // checked again before the next try.
    while (v < 255 && !c.compare_exchange_weak(v, uint8_t(v + 1))) {}
}

// A set bit in the status record marks a failed pad, which is cleared in every bank and plane.
// True means nothing is left in `mask`, which also holds for a mask that came in empty.
bool pellix_mask_drop_absent_pads(nand_dev* dev, uint32_t mask[15])
{
    pellix_pad_status_record rec;
    pellix_read_status_record(dev, &rec);
    for (uint32_t pad = 0; pad < dev->total_pads && pad < PELLIX_MAX_PADS; pad++) {
        if (!(rec.mask[pad / 8] & (1u << (pad % 8)))) continue;
        for (uint32_t bank = 0; bank < dev->banks && bank < PELLIX_MAX_BANKS; bank++)
            for (uint32_t plane = 0; plane < planes_of(dev); plane++) clear_pad(dev, mask, bank, plane, pad);
    }
    return mask_empty(mask);
}

// Here a set bit in the record's pad_mask means the pad is still in use, so pads with a clear bit
// are dropped. Without a record for the LEB the mask stays as it was.
bool pellix_mask_drop_retired_pads(nand_dev* dev, uint32_t leb, uint32_t mask[15])
{
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, leb);
    if (rec)
        for (uint32_t bank = 0; bank < dev->banks && bank < PELLIX_MAX_BANKS; bank++)
            for (uint32_t plane = 0; plane < planes_of(dev); plane++)
                for (uint32_t pad = 0; pad < dev->total_pads && pad < PELLIX_MAX_PADS; pad++)
                    if (!(rec->pad_mask[bank][plane] & (1u << pad))) clear_pad(dev, mask, bank, plane, pad);
    return mask_empty(mask);
}

bool pellix_extract_pad_mask(const nand_dev* dev, const pellix_bank_failure* fail, uint32_t out[15])
{
    // Cleared before the layout check, so `out` is valid even when the function returns false.
    std::memset(out, 0, 15 * sizeof(uint32_t));
    // Only the 24 + 1 layout's records carry rows of suspect pads.
    if (dev->data_pads != 24 || dev->parity_pads != 1 || !fail->rows) return false;
    const uint32_t bank = uint32_t(fail->detail >> 32) & 0xff;
    // Each plane's row is padded to a multiple of 4 bytes: 25 pads take 28, so plane 1 pad 3 is at
    // rows[31].
    const uint32_t row_bytes = (dev->total_pads + 3) & ~3u;
    bool any = false;
    for (uint32_t plane = 0; plane < planes_of(dev); plane++)
        for (uint32_t pad = 0; pad < dev->total_pads; pad++) {
            uint8_t s = fail->rows[plane * row_bytes + pad];
            // These two status values do not make a pad suspect; any other value does.
            if (s == 0xc0 || s == 0xe0) continue;
            uint32_t bit = (bank * dev->planes + plane) * dev->total_pads + pad;
            if (bit < 480) {
                out[bit / 32] |= 1u << (bit % 32);
                any = true;
            }
        }
    return any;
}

void pellix_record_suspect_pad(nand_dev* dev, uint32_t leb, uint32_t pad_index)
{
    pellix_eb_info* ebi = pellix_eb_info_get(dev, leb);
    if (!ebi || !dev->total_pads || pad_index >= 480) return;
    const uint32_t planes = dev->planes ? dev->planes : 1;
    // Undoes the flat index: with 25 pads and 2 planes, 78 gives pad 3 and bp 3, hence plane 1 of
    // bank 1.
    uint32_t pad = pad_index % dev->total_pads, bp = pad_index / dev->total_pads;
    uint32_t plane = bp % planes, bank = bp / planes;
    if (bank >= PELLIX_MAX_BANKS || plane >= 2 || pad >= PELLIX_MAX_EQ_PADS) return;
    kvkl_spin_lock(&dev->leb_lock);
    uint8_t& st = ebi->pad_status[bank][plane][pad];
    // The status is only ever raised, so a worse one already recorded survives.
    if (st < PELLIX_PAD_READ_ERROR) st = PELLIX_PAD_READ_ERROR;
    std::atomic_ref<uint32_t>(ebi->pad_status_bits[pad_index / 32]).fetch_or(1u << (pad_index % 32));
    kvkl_spin_unlock(&dev->leb_lock);
    pellix_chip_error(dev, bank, pad);
}

void pellix_eb_request_scan(nand_dev* dev, uint32_t leb)
{
    pellix_eb_info* ebi = pellix_eb_info_get(dev, leb);
    if (!ebi) return;
    // Both flags are set before the wake, so the worker finds the request when it runs. On a
    // stopping channel the flags stay set but nobody is woken.
    std::atomic_ref<uint32_t>(ebi->flags).fetch_or(PELLIX_EBI_NEEDS_SCAN);
    pellix_chan_flags_set(dev, PELLIX_CF_SCAN_FLAGGED);
    if (!(pellix_chan_flags(dev) & PELLIX_CF_STOP) && pellix_worker_should_run(dev)) pellix_worker_wake(dev);
}

void pellix_request_pad_failure(nand_dev* dev, const pellix_bank_failure* fail, pellix_request* req)
{
    uint32_t mask[15];
    std::memcpy(mask, fail->mask, sizeof mask);
    const uint32_t leb = pellix_addr_leb(req->addr);
    // Other request types skip the filters and always record the failure. The second filter sees
    // only what the first left over, and returning here leaves the request untouched.
    if (req->type == PELLIX_REQ_ERASE || req->type == PELLIX_REQ_APPEND || req->type == PELLIX_REQ_PAGE_PROGRAM) {
        // Pads the controller already reports failed, or the map already
        // retired, are no news.
        if (pellix_mask_drop_absent_pads(dev, mask) || pellix_mask_drop_retired_pads(dev, leb, mask)) return;
    }
    // The record is kept whole: the filters above only decide whether it is news.
    if (!(req->flags & PELLIX_RF_FAILED)) {
        // The first failure sets the status and fail_word. Later ones only add their pads to the
        // mask, while fail_detail below always takes the latest value.
        req->flags |= PELLIX_RF_FAILED;
        store_mask(req->erase_status, fail->mask, false);
        req->fail_word = fail->word;
        req->status = -EIO;
    } else {
        store_mask(req->erase_status, fail->mask, true);
    }
    req->fail_detail = fail->detail;
    uint32_t suspect[15];
    if (dev->ctrl_kind == 2 && pellix_extract_pad_mask(dev, fail, suspect)) {
        for (uint32_t bit = 0; bit < 480; bit++)
            if (suspect[bit / 32] & (1u << (bit % 32))) pellix_record_suspect_pad(dev, leb, bit);
        // One scan request covers all the suspect pads recorded above.
        pellix_eb_request_scan(dev, leb);
    }
}

int pellix_flush_pad_failure(nand_dev* dev, uint32_t bank, uint32_t tag, const pellix_bank_failure* fail)
{
    uint32_t mask[15];
    std::memcpy(mask, fail->mask, sizeof mask);
    // If only absent pads failed, the tag is failed with an empty mask so that no pad is blamed.
    // Otherwise the complete mask is passed on, not the filtered copy.
    if (pellix_mask_drop_absent_pads(dev, mask)) {
        // Taken only when a record of the tag is open.
        uint32_t none[15] = {};
        return pellix_flush_fail_tag(dev, bank, tag, none) ? 1 : 0;
    }
    return pellix_flush_fail_tag(dev, bank, tag, fail->mask) ? 1 : 0;
}

// The tag is the upper half of the header: 0x00120000 gives 0x12. False means no request owns the
// tag; true covers a request that had already failed.
bool pellix_magic_mismatch(nand_dev* dev, uint32_t header, const uint32_t payload[4])
{
    const uint32_t tag = header >> 16;
    pellix_request* req = pellix_find_by_depkt(dev, tag);
    if (!req) return false;
    // An earlier failure keeps its status and pad mask, and the dump is not repeated for further
    // packets of the same request.
    if (req->flags & PELLIX_RF_FAILED) return true;
    const char* name = pellix_dev_name(dev);
    kvkl_print(
        "%s: magic mismatch %s %s %u+%u size: %u tags [%u %u) (%u) magic request: %llx expected: %x:%x "
        "received: %x:%x\n",
        KVKL_LOG_ERROR, name, pellix_request_type_name(req->type), pellix_data_format_name(req->data_format),
        pellix_addr_leb(req->addr), pellix_addr_offset(req->addr), req->length, req->depkt_begin, req->depkt_end, tag,
        static_cast<unsigned long long>(req->packet_addr), payload[0], payload[1], payload[2], payload[3]);
    kvkl_print("%s: addr = %u:%u:%u.\n", KVKL_LOG_ERROR, name, uint32_t(req->first_page.leb),
               uint32_t(req->first_page.page), req->first_page.offset);
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, req->first_page.leb);
    for (uint32_t b = 0; rec && b < dev->banks && b < PELLIX_MAX_BANKS; b++)
        kvkl_print("EB%u[%u] valid = 0x%x.\n", KVKL_LOG_ERROR, uint32_t(req->first_page.leb), b, rec->pad_mask[b][0]);
    pellix_request_dump(req, "mismatcher");
    req->flags |= PELLIX_RF_FAILED;
    // A mismatch names no pad, so the failure carries an empty mask.
    std::memset(req->erase_status, 0, sizeof req->erase_status);
    req->fail_detail = 0;
    req->fail_word = 0;
    req->status = -EIO;
    pellix_dump_diagnostics(dev);
    // A request that was already requeued keeps -EIO and takes the channel down. A first mismatch
    // goes on below, where -EIO is replaced by PELLIX_EUECC.
    if (req->flags & PELLIX_RF_RR_REQUEUED) {
        // Read again and still not what was written there: nothing to retry.
        pellix_fail_channel(dev);
        return true;
    }
    kvkl_print("%s: retrying magic mismatch request.\n", KVKL_LOG_ERROR, name);
    req->status = PELLIX_EUECC;
    // The error is placed at the request's first page, whichever packet mismatched.
    req->err_page = req->first_page;
    return true;
}
