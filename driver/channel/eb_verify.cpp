// Erase-block verification (see eb_verify.h).
#include "driver/channel/eb_verify.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "driver/channel/chan_hooks.h"
#include "driver/channel/geometry.h"
#include "driver/channel/hwcmd.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/readpath.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

// Checks an erased block chip by chip, visiting the pages of banks that hold candidates and
// comparing what comes back with one expected byte. pellix_verify_erased_flagged expects 0xFF,
// while pellix_verify_write_flagged programs zeros first and expects 0; both go through
// pellix_verify_page. That function issues a raw read and judges it by the ECC's corrected bit
// counts, or by comparing bytes in software when the read was uncorrectable. The caller's `counts`
// add up over the reads and `failures` gathers the chips named. The first nonzero result ends the
// walk, so later pages stay unchecked.
constexpr uint32_t WINDOW_PADS = 30;
// Attempts made when a read could not get its memory; other results are final at once.
constexpr int READ_TRIES = 10;
// Tap mask of the tag generator; any fixed value with a long cycle does.
constexpr uint16_t TAG_TAPS = 0xB400;

// Chip numbers run bank by bank, so bank b owns the range from b times this value up to the next
// bank's start. With 8 pads and 2 planes it is 16, and bank 1 owns chips 16 to 31.
uint32_t chips_per_bank(const nand_dev* dev) { return dev->total_pads * dev->planes; }

bool bank_has_candidate(const nand_dev* dev, uint32_t bank, const uint32_t* candidates)
{
    for (uint32_t c = bank * chips_per_bank(dev); c < (bank + 1) * chips_per_bank(dev); c++)
        if (pellix_chip_test(candidates, c)) return true;
    return false;
}

// Completion callback of the request built in pellix_verify_read_page. It needs `outcome` and
// rber_stats alive, which that function ensures by freeing the counts only after
// varkel_ioctx_wait. The event maximum is overwritten, but the per-chip counts are added to the
// caller's totals.
void verify_read_done(pellix_request* head, kvkl_list_entry*)
{
    auto* outcome = static_cast<pellix_verify_outcome*>(head->private_data);
    const pellix_rber_stats* st = head->rber_stats;
    if (!outcome || !st) return;
    outcome->max_event_bits = st->max_bits;
    outcome->worst_chip = st->max_pad;
    nand_dev* dev = head->channel;
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, pellix_addr_leb(head->addr));
    const bool substituted = head->flags & PELLIX_RF_RR_PAD_VALID;
    for (uint32_t c = 0; c < PELLIX_CHIPS && c < dev->banks * chips_per_bank(dev); c++) {
        // With a pad substituted only the parity pads' counts are new: the data
        // pads were counted by the first pass.
        if (substituted) {
            // The plain remainder yields the pad because a bank's chip count is a multiple of
            // total_pads. With 8 pads and 2 planes, chip 29 is bank 1, plane 1, pad 5.
            uint32_t bank = c / chips_per_bank(dev), pad = c % dev->total_pads;
            if (!rec || pad != rec->parity_pad[bank]) continue;
        }
        outcome->counts[c] += st->count[c];
    }
}

}  // namespace

// The bit shifted out in round k becomes bit k of the tag, so the first one lands in bit 0. Only
// the low 16 bits of the seed matter. Seed 1 gives ones in rounds 0, 11, 13 and 14, hence 0x6801.
uint16_t pellix_verify_tag(uint64_t seed)
{
    uint16_t state = static_cast<uint16_t>(seed), out = 0;
    for (uint32_t k = 0; k < 16; k++) {
        uint16_t bit = state & 1u;
        state >>= 1;
        if (bit) state ^= TAG_TAPS;
        out |= static_cast<uint16_t>(bit << k);
    }
    return out;
}

uint32_t pellix_first_data_pad(nand_dev* dev, const pellix_page_pos* pos)
{
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, pos->leb);
    uint32_t bank = dev->banks ? pos->page % dev->banks : 0;
    uint32_t mask = rec ? rec->data_mask[bank] : 0;
    // A mask of 0b1100 gives pad 2. The value 32 lies past the last bit of the mask, so it cannot
    // be mistaken for a data pad.
    return mask ? static_cast<uint32_t>(std::countr_zero(mask)) : 32;
}

// The parity pad is recorded per bank, but it is a different chip on each plane, so one flagged
// plane is enough. An EB without a record answers false, which leaves out the parity pass in
// pellix_verify_page.
bool pellix_bank_parity_flagged(nand_dev* dev, uint32_t eb, uint32_t bank, const uint32_t* candidates)
{
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, eb);
    if (!rec || bank >= dev->banks) return false;
    for (uint32_t plane = 0; plane < dev->planes; plane++)
        if (pellix_chip_test(candidates, pellix_chip_number(dev, bank, plane, rec->parity_pad[bank]))) return true;
    return false;
}

void pellix_verify_banks_readable(nand_dev* dev, uint32_t eb, void* buffer, uint32_t* candidates)
{
    for (uint32_t b = 0; b < dev->banks; b++) {
        // Pages rotate over the banks by page % banks, so page b is the first page of bank b.
        pellix_page_pos pos{static_cast<uint16_t>(eb), static_cast<uint16_t>(b), 0};
        uint64_t addr;
        uint32_t bytes;
        pellix_page_to_addr(dev, &pos, &addr, &bytes);
        // Any read error counts here, not just an uncorrectable one. Bits are only added to
        // `candidates`, so chips flagged earlier by the caller stay flagged.
        if (varkel_sync_read(dev, addr, buffer, bytes, PELLIX_RF_NO_RETRY | PELLIX_RF_QUIET_READ_FAIL) == 0) continue;
        for (uint32_t c = b * chips_per_bank(dev); c < (b + 1) * chips_per_bank(dev); c++)
            pellix_chip_set(candidates, c);
    }
}

int pellix_verify_read_page(nand_dev* dev, void* buffer, pellix_verify_outcome* outcome, const pellix_page_pos* pos,
                            uint32_t length, uint32_t pad)
{
    auto* counts = static_cast<pellix_rber_stats*>(kvkl_zalloc(sizeof(pellix_rber_stats), KVKL_TAG_VALUE));
    if (!counts) return -ENOMEM;
    varkel_ioctx* ctx = pellix_request_get(dev, PELLIX_GET_WAIT);
    if (!ctx) {
        kvkl_free(counts);
        return -ENOMEM;
    }
    pellix_request* req = ctx->request;
    // PELLIX_RF_RBER_STATS makes pellix_ecc_account_chunk add its per-chip counts to rber_stats.
    // PELLIX_RF_NO_RETRY keeps it from putting this EB on the request's report list.
    req->flags |= PELLIX_RF_RBER_STATS | PELLIX_RF_NO_RETRY;
    pellix_page_to_addr(dev, pos, &req->addr, nullptr);
    req->type = PELLIX_REQ_READ;
    req->data_format = PELLIX_FMT_RAW;
    req->length = length;
    req->rber_stats = counts;
    if (pad != PELLIX_PAD_NONE) {
        // Address translation looks the substitute up by bank, so filling in each entry spares
        // working out which bank this page belongs to.
        for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++) req->rr_pad[b] = pad;
        req->flags |= PELLIX_RF_RR_PAD_VALID;
    }
    req->private_data = outcome;
    if (varkel_ll_map_user_pages(ctx, &req->sgl, buffer, length)) {
        pellix_request_put(req);
        kvkl_free(counts);
        return -EFAULT;
    }
    req->flags |= PELLIX_RF_SYNC;
    req->callback = verify_read_done;
    std::atomic_ref<uint32_t>(ctx->flags).store(0);
    varkel_make_request(req);
    varkel_ioctx_wait(ctx);
    // The status is copied before the request is given back, and `counts` is freed last because
    // the request points at it until then.
    int status = req->status;
    pellix_request_put(req);
    kvkl_free(counts);
    return status;
}

// Walks the range byte by byte, maps each byte to its chip and collects wrong bits per pad until
// an ECC chunk ends. A chunk with more wrong bits than ecc_expected_bits gets its worst pads named
// in `failures`. False means that no chunk passed that limit or that the geometry is unusable.
bool pellix_verify_compare_page(nand_dev* dev, const void* buffer, const pellix_page_pos* pos, uint32_t length,
                                uint32_t pad, uint8_t expected, uint32_t* counts, uint32_t* failures)
{
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, pos->leb);
    const uint32_t size = dev->ecc_chunk_size, raw_size = dev->ecc_chunk_size_raw;
    if (!rec || !size || raw_size < size || !dev->banks) return false;
    const auto* data = static_cast<const uint8_t*>(buffer);
    const uint32_t bank = pos->page % dev->banks;
    const uint32_t plane0 = static_cast<uint32_t>(std::popcount(rec->pad_mask[bank][0]));
    // Data pads in one row of plane 0: 9 pads with 1 parity pad give 8.
    const uint32_t d = plane0 > dev->parity_pads ? plane0 - dev->parity_pads : 0;
    const uint32_t q = rec->parity_pad[bank];
    // Where the range starts as raw bytes of the page.
    pellix_page_pos raw_pos = *pos;
    // Whole chunks before the offset count with their check bytes. With 512 data and 576 raw
    // bytes, offset 1124 is chunk 2 plus 100, so raw offset 1252.
    raw_pos.offset = pos->offset / size * raw_size + pos->offset % size;

    uint32_t window[WINDOW_PADS] = {};
    uint32_t total = 0, chunk_pos = pos->offset % size, last_chip = 0;
    uint8_t stripe = 0;
    bool named = false;
    for (uint32_t i = 0; i < length; i++) {
        // Steps over the check bytes of the chunks already passed. For a range starting on a chunk
        // boundary, with 512 data and 576 raw bytes, byte 600 becomes raw byte 664.
        uint32_t raw = i + (raw_size - size) * (i / size);
        uint32_t chip = pellix_page_byte_to_pad(dev, &raw_pos, raw, pad, nullptr);
        uint32_t chip_pad = chip % dev->total_pads;
        last_chip = chip;
        // A substituted byte is rebuilt as the XOR of the parity pad and the other data pads.
        // XORing the error bytes of a full row therefore cancels the other pads' errors and leaves
        // the parity pad's own. If the rebuilt byte is wrong by 0x03 and another pad by 0x01, the
        // parity pad is wrong by 0x02.
        if (d && chunk_pos % d == 0 && size - chunk_pos >= d && i + d <= length) {
            stripe = 0;
            for (uint32_t j = 0; j < d; j++) stripe ^= static_cast<uint8_t>(data[i + j] ^ expected);
        }
        const bool on_parity = pad != PELLIX_PAD_NONE && chip_pad == q;
        uint8_t error = on_parity ? stripe : static_cast<uint8_t>(data[i] ^ expected);
        if (error) {
            uint32_t bits = static_cast<uint32_t>(std::popcount(error));
            // In the substituted pass the data pads were already counted by the first read, so
            // only the parity pad adds to `counts`. The window below still collects from the other
            // pads, since the chunk is judged as a whole.
            if ((pad == PELLIX_PAD_NONE || on_parity) && chip < PELLIX_CHIPS) counts[chip] += bits;
            // Errors of a chip that already failed are left out, so a known bad chip does not
            // cause its neighbours to be named.
            if (!pellix_chip_test(failures, chip)) {
                if (chip_pad < WINDOW_PADS) window[chip_pad] += bits;
                total += bits;
            }
        }
        // The end of the range closes a chunk too, so a short last piece is also judged.
        if (++chunk_pos < size && i + 1 < length) continue;
        // End of an ECC chunk: name pads, most errors first, until what is left
        // is within what the ECC corrects.
        if (total > dev->ecc_expected_bits) {
            named = true;
            // Drops the pad from the chip number, so a chunk's errors are charged to the bank and
            // plane of its last byte. With 8 pads, last chip 29 gives base 24, and worst pad 3
            // names chip 27.
            const uint32_t chip_base = last_chip - last_chip % dev->total_pads;
            for (;;) {
                uint32_t sum = 0, worst = 0;
                for (uint32_t p = 0; p < WINDOW_PADS; p++) {
                    sum += window[p];
                    if (window[p] > window[worst]) worst = p;
                }
                // With 4 expected bits and pads holding 10, 3 and 2 wrong bits, the first round
                // names the pad with 10 and leaves 5. The second names the pad with 3 and leaves
                // 2, which ends the loop. On a tie the lower pad goes first.
                if (sum <= dev->ecc_expected_bits) break;
                pellix_chip_set(failures, chip_base + worst);
                window[worst] = 0;
            }
        }
        std::memset(window, 0, sizeof window);
        total = 0;
        chunk_pos = 0;
    }
    return named;
}

// Runs one pass over the range, and a second one with a substituted pad if `parity` is set and the
// first pass found nothing. The second pass is the last because `pad` is then no longer
// PELLIX_PAD_NONE.
int pellix_verify_page(nand_dev* dev, void* buffer, const pellix_page_pos* pos, uint32_t length, bool parity,
                       uint8_t expected, uint32_t* counts, uint32_t* failures)
{
    uint32_t pad = PELLIX_PAD_NONE;
    for (;;) {
        pellix_verify_outcome outcome{0, 0, counts};
        int rc = -ENOMEM;
        for (int tries = 0; tries < READ_TRIES; tries++) {
            if (tries) kvkl_msleep(1);
            rc = pellix_verify_read_page(dev, buffer, &outcome, pos, length, pad);
            if (rc != -ENOMEM) break;
        }
        if (rc == PELLIX_EUECC) {
            // An uncorrectable read is not an error by itself: if the comparison names no chip,
            // the pass counts as clear and the code goes on to the parity decision.
            if (pellix_verify_compare_page(dev, buffer, pos, length, pad, expected, counts, failures)) return -EAGAIN;
        } else if (rc) {
            return rc;
        } else if (outcome.max_event_bits > dev->ecc_expected_bits) {
            pellix_chip_set(failures, outcome.worst_chip);
            return -EAGAIN;
        }
        // A bank whose parity pad is suspect reads once more with its first data
        // pad substituted: the parity pad's cells then stand in for it.
        if (!parity || pad != PELLIX_PAD_NONE || dev->parity_pads == 0) return 0;
        pad = pellix_first_data_pad(dev, pos);
    }
}

int pellix_verify_erased_flagged(nand_dev* dev, void* buffer, uint32_t eb, const uint32_t* candidates, uint32_t* counts,
                                 uint32_t* failures)
{
    const uint32_t pages = pellix_leb_usable_pages(dev, eb);
    for (uint32_t p = 0; p < pages; p++) {
        const uint32_t b = p % dev->banks;
        if (!bank_has_candidate(dev, b, candidates)) continue;
        const bool parity = pellix_bank_parity_flagged(dev, eb, b, candidates);
        const uint32_t plane0 = pellix_bank_plane_payload(dev, eb, b, 0);
        const uint32_t payload = pellix_page_payload_bytes(dev, eb, p);
        // Each plane's share is read as its first ECC chunk and then the rest, so each piece gets
        // its own verdict. With 2048-byte chunks, 16384 bytes on plane 0 and 32768 in the page,
        // the reads start at 0, 2048, 16384 and 18432.
        for (uint32_t plane = 0; plane < dev->planes && plane < 2; plane++) {
            uint32_t begin = plane == 0 ? 0 : plane0;
            // With a single plane the range runs to the end of the payload.
            uint32_t end = plane == 0 ? (dev->planes > 1 ? plane0 : payload) : payload;
            if (end <= begin) continue;
            uint32_t first = end - begin < dev->ecc_chunk_size ? end - begin : dev->ecc_chunk_size;
            pellix_page_pos pos{static_cast<uint16_t>(eb), static_cast<uint16_t>(p), begin};
            int rc = pellix_verify_page(dev, buffer, &pos, first, parity, 0xFF, counts, failures);
            if (rc) return rc;
            if (end - begin == first) continue;
            pos.offset = begin + first;
            rc = pellix_verify_page(dev, buffer, &pos, end - begin - first, parity, 0xFF, counts, failures);
            if (rc) return rc;
        }
    }
    return 0;
}

int pellix_verify_write_page(nand_dev* dev, void* buffer, const pellix_page_pos* pos, bool parity, uint32_t* counts,
                             uint32_t* failures)
{
    // The tag comes from the clock, so it varies between pages. The layout is set before the
    // program and reset only after the read back, so both run under the same tag; the reset also
    // happens when the check fails.
    pellix_chan_board().lebmap_set_leb_layout(dev, pos->leb, pellix_verify_tag(kvkl_time_us()),
                                              PELLIX_LEB_LAYOUT_RANDOMIZED);
    pellix_page_pos start{pos->leb, pos->page, 0};
    uint64_t addr;
    uint32_t bytes;
    pellix_page_to_addr(dev, &start, &addr, &bytes);
    std::memset(buffer, 0, bytes);
    (void)varkel_sync_page_program(dev, addr, buffer, bytes);  // a failed program shows in the check
    int rc = pellix_verify_page(dev, buffer, &start, bytes, parity, 0, counts, failures);
    pellix_chan_board().lebmap_reset_leb_layout(dev, pos->leb);
    return rc;
}

int pellix_verify_write_flagged(nand_dev* dev, void* buffer, uint32_t eb, const uint32_t* candidates, uint32_t* counts,
                                uint32_t* failures)
{
    const uint32_t pages = pellix_leb_usable_pages(dev, eb);
    // Ascending order matters here because NAND blocks are generally programmed page by page in
    // sequence. These pages are no longer erased afterwards, so the 0xFF check has to run before
    // this one.
    for (uint32_t p = 0; p < pages; p++) {
        const uint32_t b = p % dev->banks;
        if (!bank_has_candidate(dev, b, candidates)) continue;
        pellix_page_pos pos{static_cast<uint16_t>(eb), static_cast<uint16_t>(p), 0};
        int rc = pellix_verify_write_page(dev, buffer, &pos, pellix_bank_parity_flagged(dev, eb, b, candidates), counts,
                                          failures);
        if (rc) return rc;
    }
    return 0;
}
