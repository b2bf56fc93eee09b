// ECC events: a read's chunk that the controller could not correct by itself
// is decoded here, its bits flipped by the controller, and the outcome charged
// to the read and its pads. Also the write path's dry run at channel start.
#include <algorithm>
#include <bit>
#include <cstring>

#include "driver/channel/ecc_hw.h"
#include "driver/channel/geometry.h"
#include "driver/channel/hwcmd.h"
#include "driver/channel/readpath.h"
#include "driver/channel/worker.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

// Turns an ECC event record into bit flips and accounting, or into a failed read.
// pellix_ecc_event_record finds the request that owns the chunk, decodes the record and, in ECC
// mode 1, sends the flips to the controller. It then calls pellix_ecc_account_chunk, which charges
// the bits to chips through pellix_charge_bits or marks the request uncorrectable. Once a request
// has status PELLIX_EUECC, its further events are not decoded. pellix_write_path_dry_run stands
// apart: it programs zero-filled pages into one mapped EB under a control bit and then restores
// the register.
constexpr uint32_t CHIPS = 480;

void flip_write(nand_dev* dev, uint32_t value)
{
    pellix_reg_write(dev, PELLIX_REG_ECC_FLIP, value);
    for (int i = 0; i < 3; i++) pellix_reg_write(dev, PELLIX_REG_ECC_FLIP_ACK, 0);
}

// Keeps at most two distinct EBs; a duplicate or a third one is dropped.
void add_report_leb(pellix_request* req, uint16_t leb)
{
    for (uint32_t i = 0; i < req->eb_count && i < 2; i++)
        if (req->eb_list[i] == leb) return;
    if (req->eb_count < 2) req->eb_list[req->eb_count++] = leb;
}

void mark_uncorrectable(pellix_request* req, const pellix_page_pos& pos)
{
    req->flags |= PELLIX_RF_FAILED;
    // err_page keeps the first uncorrectable position, while a different earlier error status is
    // replaced.
    if (req->status != PELLIX_EUECC) {
        req->status = PELLIX_EUECC;
        req->err_page = pos;
    }
}

}  // namespace

void pellix_charge_bits(nand_dev* dev, const pellix_request* req, const pellix_page_pos* pos, uint32_t bits,
                        const uint32_t* positions, uint32_t* counts)
{
    // Cleared here because pellix_ecc_event_record passes an uninitialized array.
    std::memset(counts, 0, sizeof(uint32_t) * CHIPS);
    const uint32_t T = dev->total_pads ? dev->total_pads : 1;
    const uint32_t planes = dev->planes ? dev->planes : 1;
    uint32_t bank = dev->banks ? pos->page % dev->banks : 0;
    uint32_t sub = (req->flags & PELLIX_RF_RR_PAD_VALID) ? req->rr_pad[bank] : PELLIX_PAD_NONE;
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, pos->leb);
    if (sub == PELLIX_PAD_NONE || !rec || !rec->data_mask[bank]) {
        for (uint32_t i = 0; i < bits; i++) {
            // Positions are bits counted from the chunk's start, so position 83 lies in byte 10.
            uint32_t chip = pellix_page_byte_to_pad(dev, pos, positions[i] / 8, sub, nullptr);
            if (chip < CHIPS) counts[chip]++;
        }
        return;
    }
    // The substituted pad's bytes were rebuilt from the parity pad and every
    // other data pad of their row: a flipped bit there is the parity pad's
    // share of the row's flips. Positions land on the parity pad through the
    // substitution; they are charged through the fold of whole rows instead.
    const uint32_t parity = rec->parity_pad[bank];
    const uint32_t mask = rec->data_mask[bank];
    // A mask of 0b01110110 gives lowest pad 1 and highest pad 6. These mark where a full row
    // begins and ends.
    const uint32_t lowest = uint32_t(std::countr_zero(mask)), highest = 31 - uint32_t(std::countl_zero(mask));
    auto locate = [&](uint32_t byte, uint32_t s, uint32_t* pad, uint32_t* plane, uint64_t* row) {
        uint32_t off = 0;
        uint32_t chip = pellix_page_byte_to_pad(dev, pos, byte, s, &off);
        *pad = chip % T;
        *plane = (chip / T) % planes;
        *row = uint64_t(*plane) << 32 | off;
        return chip;
    };
    uint32_t pad, plane;
    uint64_t first_row, last_row;
    locate(0, PELLIX_PAD_NONE, &pad, &plane, &first_row);
    // A chunk that starts or ends in the middle of a row shares that row with a neighbour whose
    // flips are not known here. Such rows are kept out of the fold, as their XOR would be
    // incomplete.
    const bool first_partial = pad != lowest;
    locate(dev->ecc_chunk_size_raw ? dev->ecc_chunk_size_raw - 1 : 0, PELLIX_PAD_NONE, &pad, &plane, &last_row);
    const bool last_partial = pad != highest;

    uint32_t sorted[PELLIX_ECC_MAX_T];
    uint32_t n = bits < PELLIX_ECC_MAX_T ? bits : PELLIX_ECC_MAX_T;
    std::memcpy(sorted, positions, n * sizeof(uint32_t));
    // Sorting brings the flips of one row together, which the fold at each row change depends on.
    std::sort(sorted, sorted + n);
    uint8_t flip[2] = {0, 0};
    auto fold = [&] {
        for (uint32_t p = 0; p < 2 && p < planes; p++) {
            uint32_t chip = pellix_chip_number(dev, bank, p, parity);
            if (flip[p] && chip < CHIPS) counts[chip] += uint32_t(std::popcount(flip[p]));
            flip[p] = 0;
        }
    };
    // Matches no real row key, so the first flip opens a new row; the fold it triggers finds zeros
    // and charges nothing.
    uint64_t current = ~0ull;
    for (uint32_t i = 0; i < n; i++) {
        uint64_t row;
        uint32_t chip = locate(sorted[i] / 8, sub, &pad, &plane, &row);
        if (row != current) {
            fold();
            current = row;
        }
        if (pad != parity && chip < CHIPS) counts[chip]++;
        bool partial = (first_partial && row == first_row) || (last_partial && row == last_row);
        // If the rebuilt byte has bits 3 and 5 flipped and another data pad has bit 5, the XOR is
        // 0x28 ^ 0x20 = 0x08, so the parity pad is charged one bit. The rebuilt byte itself is not
        // charged above, since part of its flips belong to other pads.
        if (!partial && plane < 2) flip[plane] ^= uint8_t(1u << (sorted[i] % 8));
    }
    // No row change follows the last flip, so its row is folded here.
    fold();
}

// `bits` of 0 stands for an uncorrectable chunk. The result tells the caller whether the event
// belongs in the correction histogram.
int pellix_ecc_account_chunk(nand_dev* dev, pellix_request* req, uint32_t chunk, uint32_t bits,
                             const uint32_t* positions, uint32_t* counts)
{
    // Chunk numbers are 24 bits wide and wrap. A request beginning at 0xfffffe sees chunk 1 as
    // index 3.
    uint32_t index = (chunk - req->chunk_begin) & 0xffffff;
    pellix_page_pos pos = req->first_page;
    int rc = pellix_page_advance_raw(dev, &pos, index * dev->ecc_chunk_size_raw);
    if (rc) {
        kvkl_print("%s: Unable to offset address (%d,%d,%d): %d\n", KVKL_LOG_ERROR, pellix_dev_name(dev), int(pos.leb),
                   int(pos.page), int(pos.offset), rc);
        return 0;
    }
    if (bits > 0) {
        pellix_charge_bits(dev, req, &pos, bits, positions, counts);
        if ((req->flags & PELLIX_RF_RBER_STATS) && req->rber_stats) {
            pellix_rber_stats* st = req->rber_stats;
            for (uint32_t c = 0; c < CHIPS; c++) st->count[c] += counts[c];
            // Only a larger event replaces the maximum, so a tie keeps the earlier one. max_pad
            // receives a full chip number, which the erase-block verification uses as its worst
            // chip.
            if (bits > st->max_bits) {
                uint32_t worst = 0;
                for (uint32_t c = 1; c < CHIPS; c++)
                    if (counts[c] > counts[worst]) worst = c;
                st->max_bits = bits;
                st->max_pad = worst;
            }
        }
        if (bits > dev->ecc_expected_bits &&
            !(req->flags & (PELLIX_RF_LEBMAP_READ | PELLIX_RF_NO_RETRY | PELLIX_RF_EQ_SETTINGS)))
            add_report_leb(req, pos.leb);
    } else {
        // Taken before the status changes, so the chunks ahead of the failure are added to
        // chunks_delivered just once.
        bool first = req->status != PELLIX_EUECC;
        mark_uncorrectable(req, pos);
        if (first) req->chunks_delivered += index;
        // A request that leads a group passes the failure to each chained member, and with members
        // present its delivered count drops to zero.
        if (req->group == req) {
            bool members = false;
            for (kvkl_list_entry* e = req->chain.flink; e != &req->chain; e = e->flink) {
                mark_uncorrectable(pellix_request_from_chain(e), pos);
                members = true;
            }
            if (members) req->chunks_delivered = 0;
        }
    }
    return (req->flags & (PELLIX_RF_LEBMAP_READ | PELLIX_RF_NO_PAD_CHOICE | PELLIX_RF_NO_RETRY)) ? 0 : 1;
}

void pellix_ecc_event_record(nand_dev* dev, const uint32_t* record, uint32_t words)
{
    dev->ecc_events++;
    uint32_t chunk = record[0] & 0xffffff;
    pellix_request* req = pellix_find_by_chunk(dev, chunk);
    if (!req) {
        kvkl_print("%s: read not found for ECC event at chunk %u.\n", KVKL_LOG_ERROR, pellix_dev_name(dev), chunk);
        pellix_fail_channel(dev);
    } else if (req->status != PELLIX_EUECC) {
        uint32_t positions[PELLIX_ECC_MAX_T];
        uint32_t counts[CHIPS];
        int L = -1;
        // L stays -1 without a decoder or with a record too short for its syndromes, so such an
        // event is handled as uncorrectable. A result of 0 means no error and charges nothing.
        if (dev->ecc_dec && words >= 1 + dev->ecc_check_record_bytes / 4)
            L = pellix_ecc_decode(dev, record + 1, positions);
        if (L > 0) {
            dev->ecc_corrected_bits += uint32_t(L);
            if (dev->ecc_mode == 1)
                for (int i = 0; i < L; i++) flip_write(dev, positions[i]);
            if (pellix_ecc_account_chunk(dev, req, chunk, uint32_t(L), positions, counts) &&
                dev->soft_ecc_corrections) {
                uint32_t t = dev->ecc_correctable;
                for (uint32_t c = 0; c < CHIPS; c++) {
                    uint32_t pad = dev->total_pads ? c % dev->total_pads : c;
                    // Each pad has t counters, indexed by bits minus one. With t = 8, two bits on
                    // pad 3 go to entry 25. The row after the last pad counts whole events by
                    // their total.
                    if (counts[c] && pad < PELLIX_ECC_HIST_PADS && counts[c] <= t)
                        dev->soft_ecc_corrections[pad * t + counts[c] - 1]++;
                }
                dev->soft_ecc_corrections[PELLIX_ECC_HIST_PADS * t + uint32_t(L) - 1]++;
            }
        } else if (L < 0) {
            dev->ecc_uncorrectable++;
            pellix_ecc_account_chunk(dev, req, chunk, 0, nullptr, counts);
        }
    }
    // The controller holds the chunk until the end marker.
    if (dev->ecc_mode == 1) flip_write(dev, PELLIX_ECC_FLIP_END);
}

// ---------------------------------------------------------------------------
// Write-path dry run

enum : uint32_t { REG_PAD_GROUP_SELECT = 4152, DRY_RUN_BIT = 1u << 22, DRY_RUN_FLUSH_WAIT_MS = 10000 };

int pellix_write_path_dry_run(nand_dev* dev)
{
    uint32_t leb = 0;
    // Searches from the highest EB down to 1. EB 0 is not considered, so 0 can stand for none
    // found.
    for (uint32_t l = dev->num_erase_blocks; l-- > 1;) {
        const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, l);
        if (rec && rec->role == 0) {
            leb = l;
            break;
        }
    }
    if (!leb) {
        kvkl_print("%s: cannot find any mapped EBs\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
        return -EINVAL;
    }
    uint32_t usable = pellix_leb_usable_pages(dev, leb);
    uint32_t max_page = 0;
    // Payload size depends on the bank, so one page of each bank is enough to find the largest,
    // and one zeroed buffer then serves the whole run.
    for (uint32_t p = 0; p < usable && p < dev->banks; p++) {
        uint32_t b = pellix_page_payload_bytes(dev, leb, p);
        max_page = b > max_page ? b : max_page;
    }
    void* buffer = max_page ? kvkl_zalloc(max_page, KVKL_TAG_KOBJ) : nullptr;
    if (!buffer) {
        kvkl_print("%s: out of memory (page_buffer).\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
        return -ENOMEM;
    }
    pellix_reg_write(dev, REG_PAD_GROUP_SELECT, 0);
    uint32_t control = pellix_reg_read(dev, PELLIX_REG_INTR_MASK);
    pellix_reg_write(dev, PELLIX_REG_INTR_MASK, control | DRY_RUN_BIT);
    int rc = 0;
    uint64_t left = dev->dry_run_bytes;
    uint32_t offset = 0;
    for (uint32_t page = 0; left && page < usable; page++) {
        uint32_t bytes = pellix_page_payload_bytes(dev, leb, page);
        if (varkel_sync_page_program(dev, pellix_addr_make(leb, offset), buffer, bytes)) {
            // Leaves only the loop, so the registers are still restored and the buffer freed
            // below.
            rc = -EAGAIN;
            break;
        }
        offset += bytes;
        // Stops at zero instead of wrapping: with 10000 bytes left, a 16384-byte page ends the
        // run.
        left -= bytes < left ? bytes : left;
    }
    // Waits for pending flushes before the dry-run bit is taken back, so they do not finish under
    // normal settings. The wait is bounded, and running out of time does not change the result.
    const pellix_flush_ops* fo = dev->flush_ops;
    for (uint32_t ms = 0; fo && fo->pending && fo->flush_sequence && ms < DRY_RUN_FLUSH_WAIT_MS &&
                          fo->pending(dev, fo->flush_sequence(dev));
         ms++)
        kvkl_msleep(1);
    pellix_reg_write(dev, REG_PAD_GROUP_SELECT, 0xffffffffu);
    pellix_reg_write(dev, PELLIX_REG_INTR_MASK, control);
    kvkl_free_tag(buffer, KVKL_TAG_KOBJ);
    return rc;
}
