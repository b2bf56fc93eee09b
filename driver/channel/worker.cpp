// The channel worker, its pass, and the completion-ring drain routine.
#include "driver/channel/worker.h"

#include "driver/channel/padfail.h"

#include <atomic>
#include <cstring>

#include "driver/channel/chan_hooks.h"
#include "driver/channel/chan_layers.h"
#include "driver/channel/channel.h"
#include "driver/channel/flush.h"
#include "driver/channel/geometry.h"
#include "driver/channel/log_chan_ops.h"
#include "driver/channel/padfail.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/retire.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"
#include "driver/platform/services/kvkl_wq.h"

namespace {

// Upset counters: the card's monitor thread takes them over (exchanging them
// with 0) while the drain counts new ones.
void bump(std::atomic<uint32_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

uint32_t ring_word(nand_dev* dev, uint32_t index)
{
    return std::atomic_ref<uint32_t>(dev->comp_ring[index & PELLIX_COMP_MASK]).load(std::memory_order_acquire);
}

// The ring index belongs to the drain; the worker peeks at it (without the
// drain guard) to decide whether to drain.
uint32_t comp_index(const nand_dev* dev) { return dev->comp_index.load(std::memory_order_relaxed); }
void set_comp_index(nand_dev* dev, uint32_t index) { dev->comp_index.store(index, std::memory_order_relaxed); }

void ring_clean_word(nand_dev* dev, uint32_t index)
{
    std::atomic_ref<uint32_t>(dev->comp_ring[index & PELLIX_COMP_MASK])
        .store(PELLIX_COMP_EMPTY, std::memory_order_relaxed);
}

// Cleans consumed words, keeping at most the lag behind the ring index; when
// the index has wrapped, the words up to the ring's end go first.
void ring_clean(nand_dev* dev)
{
    if (comp_index(dev) < dev->comp_clean) {
        while (dev->comp_clean < PELLIX_COMP_WORDS) ring_clean_word(dev, dev->comp_clean++);
        dev->comp_clean = 0;
    }
    while (comp_index(dev) - dev->comp_clean > PELLIX_COMP_CLEAN_LAG) ring_clean_word(dev, dev->comp_clean++);
}

uint64_t ticks_of_us(uint64_t us) { return us * kvkl_ticks_per_second() / 1000000; }

// Driver-wide: out-of-sequence RBER reports are logged once per load, and a
// failed channel keeps handling interrupts on one pass of five.
std::atomic<bool> rber_sequence_logged{false};
std::atomic<uint32_t> failed_pass_counter{0};

struct drain_state {
    bool ordered = false;
    bool reads = false;
};

void fail_after_stall(nand_dev* dev)
{
    kvkl_delay_us(10000);
    pellix_fail_channel_dump(dev, true);
}

// ---- board error reports, handled for every channel of the card --------------

void board_error(nand_dev* dev, uint32_t header)
{
    uint32_t type = header & 0xff;
    const char* name = pellix_dev_name(dev);
    switch (type) {
    case 0x5f:
        pellix_intr_mask_set(dev, 0x2000000);
        kvkl_print("%s: Nand DCM lost lock....DCM Lock = %d\n", KVKL_LOG_ERROR, name,
                   (pellix_reg_read(dev, PELLIX_REG_POWER_STATUS) >> 31) & 1 ? 1 : 0);
        fail_after_stall(dev);
        break;
    case 0x60:
        kvkl_print("%s: %s\n", KVKL_LOG_ERROR, name, "Poison Pkt detected from host...channel shutdown");
        pellix_dump_diagnostics(dev);
        fail_after_stall(dev);
        break;
    case 0x61:
        kvkl_print("%s: Lost PCIE BAR mapping...channel shutdown\n", KVKL_LOG_ERROR, name);
        fail_after_stall(dev);
        break;
    case 0x63:
        if (header < 0x100000) {
            kvkl_print("%s: %s - interrupt: val[0]: %8.8x\n", KVKL_LOG_ERROR, name,
                       "Write Path Page Buffer Parity Error Detected", header);
            pellix_reg_write(dev, PELLIX_REG_PCF_ENABLE, 0);
            pellix_reg_write(dev, PELLIX_REG_PCF_CONTROL, 0);
            pellix_fail_channel_dump(dev, true);
        } else {
            bump(dev->upsets_single);
            kvkl_print("%s: %s - interrupt: val[0]: %8.8x\n", KVKL_LOG_ERROR, name,
                       "Single Bit Event Upset Error Detected", header);
            pellix_reg_write(dev, PELLIX_REG_SEU_CLEAR, 1);
        }
        break;
    case 0x64: {
        if (dev->upset_rearm_time) break;  // a re-enable is pending
        const char* text;
        if (header & (1u << 10)) {
            text = "Multi Bit Event Upset Error Detected";
            bump(dev->upsets_multi);
            pellix_intr_mask_set(dev, 0x8000000);
        } else {
            if (header & (1u << 9)) {
                text = "SEU Fatal Error Detected";
                bump(dev->upsets_fatal);
            } else {
                text = "Single Bit Event Upset Error Detected";
                bump(dev->upsets_single);
            }
            if (dev->ctrl_gen2) {
                pellix_intr_mask_set(dev, 0x8000000);
                dev->upset_rearm_time = kvkl_ticks() + ticks_of_us(10000000);
            }
        }
        kvkl_print("%s: %s - interrupt: val[0]: %8.8x\n", KVKL_LOG_ERROR, name, text, header);
        pellix_reg_write(dev, PELLIX_REG_SEU_CLEAR, 1);
        break;
    }
    default: break;
    }
}

void board_error_all(nand_dev* dev, uint32_t header)
{
    nand_dev* master = dev->master ? dev->master : dev;
    if (master != dev)
        kvkl_print("%s: Unexpected interrupt on pipeline: %08x\n", KVKL_LOG_ERROR, pellix_dev_name(dev), header);
    for (nand_dev* d = master; d; d = d->next_channel) board_error(d, header);
}

// ---- RBER reports ---------------------------------------------------------------

void rber_fold_and_count(nand_dev* dev, pellix_request* req, const uint32_t* pairs, uint32_t k)
{
    if (!req->rber_stats || !k) return;
    uint32_t bank = req->first_page.page % (dev->banks ? dev->banks : 1);
    uint32_t slots = dev->pad_byte_slots < k ? dev->pad_byte_slots : k;
    uint32_t a[64] = {}, b[64] = {};
    for (uint32_t i = 0; i < k && i < 64; i++) {
        a[i] = pairs[i] & 0xffff;
        b[i] = pairs[i] >> 16;
    }
    uint32_t p = dev->data_pads;
    if (p && p < 8) {
        // Slot pairs p apart fold into the first p.
        for (uint32_t i = p; i < k && i < 64; i++) {
            a[i % p] += a[i];
            b[i % p] += b[i];
        }
        slots = p;
    }
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, req->first_page.leb);
    uint32_t mask = rec ? rec->data_mask[bank] : 0xffffffffu;
    if (req->flags & PELLIX_RF_RR_PAD_VALID) {
        uint32_t pad = req->rr_pad[bank];
        if (pad < 32) mask &= ~(1u << pad);
    }
    uint32_t slot = 0;
    for (uint32_t pad = 0; pad < dev->total_pads && slot < slots; pad++) {
        if (!(mask & (1u << pad))) continue;
        uint32_t chip = (bank * dev->planes) * dev->total_pads + pad;
        if (chip < 480) {
            req->rber_stats->count[chip] += a[slot] + b[slot];
            req->rber_stats->count2[chip] += a[slot];
        }
        slot++;
    }
}

void rber_report(nand_dev* dev, const uint32_t* payload, uint32_t k)
{
    uint32_t seq = (payload[0] - dev->rber_offset) & 0xffffff;
    if (seq != dev->rber_expected) {
        bool was = rber_sequence_logged.exchange(true);
        if (!was)
            kvkl_print("%s: %s: RBER report out of sequence: expected %u, got %u.\n", KVKL_LOG_VERBOSE,
                       pellix_dev_name(dev), "pellix_bitflip_intr_fast", dev->rber_expected, seq);
        seq = dev->rber_expected;
    }
    dev->rber_expected = (dev->rber_expected + 1) & 0xffffff;
    pellix_request* req = pellix_find_by_rber(dev, seq);
    if (!req) {
        // The report belonged to no read.
        dev->rber_offset++;
        dev->rber_expected = (dev->rber_expected - 1) & 0xffffff;
        return;
    }
    rber_fold_and_count(dev, req, payload + 1, k);
}

// ---- one record ----------------------------------------------------------------

// Returns false when the drain must stop (the channel was failed on an
// unreadable record: nothing behind it can be trusted).
bool dispatch_record(nand_dev* dev, uint32_t header, drain_state& st)
{
    uint32_t type = header & 0xff;
    uint32_t value = header >> 8;
    const char* name = pellix_dev_name(dev);
    uint32_t payload[64];

    if (type >= 0x10 && type < 0x10 + dev->banks) {
        uint32_t p4 = (dev->total_pads + 3) & ~3u;
        uint32_t bytes = p4 * 2 + 4;
        if (pellix_ring_read_record(dev, bytes, payload, 64)) {
            kvkl_print("%s: Failed to read command failure record size = %d  cr=0x%08x\n", KVKL_LOG_ERROR, name,
                       int(bytes), header);
            pellix_fail_channel_dump(dev, true);
            return false;
        }
        pellix_cmd_failure_record(dev, type - 0x10, header, payload);
        return true;
    }
    if (type >= 0x20 && type < 0x20 + dev->banks) {
        uint32_t bank = type - 0x20;
        dev->command_completion_tag[bank].store(value);
        if (dev->flush_ops && dev->flush_ops->complete) dev->flush_ops->complete(dev, bank, value);
        st.ordered = true;
        return true;
    }
    switch (type) {
    case 0x0f: {
        if (header != 0x0f) break;  // unknown record
        uint32_t bytes = dev->ecc_check_record_bytes + 4;
        if (pellix_ring_read_record(dev, bytes, dev->ecc_check_buffer, sizeof(dev->ecc_check_buffer) / 4)) {
            kvkl_print("%s: Failed to read ECC checkbytes record of %d bytes cr=0x%08x\n", KVKL_LOG_ERROR, name,
                       int(bytes), header);
            pellix_fail_channel_dump(dev, true);
            return false;
        }
        pellix_ecc_event(dev, bytes / 4);
        return true;
    }
    case 0x2c: {
        if (pellix_ring_read_record(dev, 16, payload, 64)) {
            kvkl_print("%s Failed to read depacketizer failure record of %ld bytes cr=0x%08x\nKilling channel\n",
                       KVKL_LOG_ERROR, name, 16L, header);
            pellix_fail_channel_dump(dev, true);
            return false;
        }
        if (!pellix_magic_mismatch(dev, header, payload)) {
            kvkl_print("%s: magic mismatch tag %u slipped by us -  magic expected: %x:%x received: %x:%x cycle: %u\n",
                       KVKL_LOG_ERROR, name, header >> 16, payload[0], payload[1], payload[2], payload[3],
                       (header >> 8) & 0xff);
            pellix_dump_diagnostics(dev);
            pellix_fail_channel(dev);
        }
        return true;
    }
    case 0x2d:
        if (!(header & 0x80000000u)) dev->pkt_done.store(value & 0x7fffff);
        st.ordered = true;
        return true;
    case 0x30: {
        uint32_t k = pellix_rber_payload_words(dev->pad_byte_slots);
        uint32_t bytes = (k + 1) * 4;
        if (pellix_ring_read_record(dev, bytes, payload, 64)) {
            kvkl_print("%s: Failed to read bitflip count record of %d bytes cr=0x%08x\n", KVKL_LOG_ERROR, name,
                       int(bytes), header);
            pellix_fail_channel_dump(dev, true);
            return false;
        }
        rber_report(dev, payload, k);
        dev->rber_done.store(payload[0]);
        st.reads = true;
        return true;
    }
    case 0x31: {
        pellix_request* req = pellix_find_by_chunk(dev, value);
        if (!req) {
            kvkl_print("%s: request not found for ECC validator interrupt tag %u.\n", KVKL_LOG_ERROR, name, value);
            pellix_fail_channel(dev);
        } else if (req->status != PELLIX_EUECC && req->status != PELLIX_EUECC_BMOK &&
                   value != ((dev->last_chunk_report + 1) & 0xffffff)) {
            kvkl_print("%s: ECC chunk %u failed validation.\n", KVKL_LOG_ERROR, name, value);
            req->status = PELLIX_EECCVAL;
        }
        dev->last_chunk_report = value;
        return true;
    }
    case 0x5b:
        dev->dma_reads_done.store(value);
        st.reads = true;
        return true;
    case 0x5c:
        kvkl_print("%s: Write Path Parity Error Detected-  interrupt: val[0]: %8.8x\n", KVKL_LOG_ERROR, name, header);
        pellix_reg_write(dev, PELLIX_REG_PCF_ENABLE, 0);
        pellix_reg_write(dev, PELLIX_REG_PCF_CONTROL, 0);
        pellix_fail_channel_dump(dev, true);
        return true;
    case 0x5d:
        kvkl_print("%s: Read Path Parity Error Detected-  interrupt: val[0]: %8.8x\n", KVKL_LOG_ERROR, name, header);
        pellix_fail_channel_dump(dev, true);
        return true;
    case 0x5e: pellix_chan_board().sysmon_alarm(dev, header); return true;
    case 0x5f:
    case 0x60:
    case 0x61:
    case 0x63:
    case 0x64: board_error_all(dev, header); return true;
    case 0x62:
        if (dev->master && dev->master != dev) {
            kvkl_print("%s: Unexpected interrupt on pipeline: %08x\n", KVKL_LOG_ERROR, name, header);
            return true;
        }
        if (pellix_reg_read(dev, PELLIX_REG_POWER_STATUS) & (1u << 14))
            pellix_chan_board().powermon_alert(dev);  // the monitor thread takes it
        return true;
    case 0x67: return true;
    default: break;
    }
    uint32_t status = pellix_reg_read(dev, PELLIX_REG_INTR_STATUS);
    kvkl_print("%s: unknown interrupt: val[0]: %8.8x\n", KVKL_LOG_ERROR, name, header);
    pellix_fail_channel(dev);
    kvkl_print("%s: intr_status: pending: %d ovr: %d undr: %d full: %d empty: %d bytes: %d\n", KVKL_LOG_ERROR, name,
               int(status & 1), int((status >> 1) & 0xf), int((status >> 5) & 0xf), int((status >> 9) & 1),
               int((status >> 10) & 1), int(status >> 16));
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Registers

void pellix_cb_write(nand_dev* dev, uint32_t reg, uint32_t value)
{
    if (dev->regs.write32) dev->regs.write32(dev->regs.ctx, uint64_t(dev->regs.comp_base) + reg, value);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

static void mask_update(nand_dev* dev, uint32_t set, uint32_t clear)
{
    kvkl_spin_lock(&dev->mask_lock);
    uint32_t v = pellix_reg_read(dev, PELLIX_REG_INTR_MASK);
    pellix_reg_write(dev, PELLIX_REG_INTR_MASK, (v | set) & ~clear);
    kvkl_spin_unlock(&dev->mask_lock);
}

void pellix_intr_mask_set(nand_dev* dev, uint32_t bits) { mask_update(dev, bits, 0); }
void pellix_intr_mask_clear(nand_dev* dev, uint32_t bits) { mask_update(dev, 0, bits); }

void pellix_check_lost_bus_enumeration(nand_dev* dev)
{
    // The channel's worker and the card's monitor thread (which re-arms the
    // check when a sensor reads all ones) both get here: one of them reports.
    // A card lost from the bus reads all ones, the firmware extension too.
    std::atomic<uint8_t>& armed = dev->lost_bus_check;
    if (!armed.load(std::memory_order_relaxed) || pellix_reg_read(dev, PELLIX_REG_FW_EXT) != 0xffffffffu) return;
    if (!armed.exchange(0)) return;
    kvkl_print("%s: Detected lost bus enumeration.\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
    pellix_fail_channel_dump(dev, true);
}

uint32_t pellix_rber_payload_words(uint32_t s)
{
    if (s == 0) return 0;
    if (s <= 2) return 8;
    if (s <= 4) return 9;
    if (s == 5) return 10;
    if (s == 6) return 12;
    if (s <= 13) return 14;
    return s;
}

// ---------------------------------------------------------------------------
// Records with payload

int pellix_ring_read_record(nand_dev* dev, uint32_t bytes, uint32_t* out, uint32_t max_words)
{
    uint32_t words = bytes / 4;
    if (words > max_words || words >= PELLIX_COMP_WORDS / 2) return -EIO;
    uint32_t trailer_at = (comp_index(dev) + words) & PELLIX_COMP_MASK;
    uint64_t start = kvkl_time_us();
    // The card writes the trailer moments after the payload: poll with a
    // busy stall, as the interrupt path does. A sleep would hold the worker
    // awake on a clock that stands still (virtual time), where the number of
    // polls bounds the wait instead.
    for (uint32_t polls = 0;; polls++) {
        uint32_t w = ring_word(dev, trailer_at);
        if (w == PELLIX_COMP_TRAILER) break;
        if (w != PELLIX_COMP_EMPTY) return -EIO;
        if (kvkl_time_us() - start >= PELLIX_RECORD_WAIT_US || polls >= PELLIX_RECORD_WAIT_US) return -EAGAIN;
        kvkl_stall_us(1);
    }
    for (uint32_t i = 0; i < words; i++) out[i] = ring_word(dev, comp_index(dev) + i);
    set_comp_index(dev, (trailer_at + 1) & PELLIX_COMP_MASK);
    return 0;
}

// ---------------------------------------------------------------------------
// Command failures

void pellix_cmd_failure_record(nand_dev* dev, uint32_t bank, uint32_t header, const uint32_t* payload)
{
    uint32_t tag = payload[0] & 0xffffff;
    uint32_t p4 = (dev->total_pads + 3) & ~3u;
    const uint8_t* rows = reinterpret_cast<const uint8_t*>(payload + 1);
    uint32_t mask[15] = {};
    bool any = false;
    uint32_t planes = dev->planes ? (dev->planes > 2 ? 2 : dev->planes) : 1;
    for (uint32_t plane = 0; plane < planes; plane++)
        for (uint32_t pad = 0; pad < dev->total_pads; pad++) {
            uint8_t s = rows[plane * p4 + pad];
            if (s == 0xc0 || s == 0xe0) continue;
            uint32_t bit = (bank * dev->planes + plane) * dev->total_pads + pad;
            if (bit < 480) {
                mask[bit / 32] |= 1u << (bit % 32);
                any = true;
            }
        }
    if (!any) return;
    if (pellix_chan_flags(dev) & PELLIX_CF_BANK_PROBE) {
        for (uint32_t i = 0; i < 15; i++) dev->probe_mask[i].fetch_or(mask[i]);
        return;
    }
    pellix_bank_failure fail{};
    std::memcpy(fail.mask, mask, sizeof fail.mask);
    fail.detail = uint64_t(bank) << 32 | header;
    fail.word = payload[0];
    fail.rows = rows;
    pellix_request* req = pellix_find_by_bank_tag(dev, bank, tag);
    if (req) {
        pellix_request_pad_failure(dev, &fail, req);
        return;
    }
    // A program of the write buffer's page reports against its flush command.
    if (pellix_flush_pad_failure(dev, bank, tag, &fail)) return;
    dev->cmd_fail_unclaimed++;
    if (!(header & (1u << 30))) pellix_fail_channel(dev);
}

// ---------------------------------------------------------------------------
// Lookups

template <typename Test>
static pellix_request* find_read(nand_dev* dev, Test test)
{
    uint32_t i = pellix_ring_index(dev->read_tail);
    const uint32_t head = pellix_ring_index(dev->read_head);
    for (uint32_t n = 0; n < PELLIX_INFLIGHT_READS && i != head; n++) {
        pellix_request* r = pellix_slot_get(dev->inflight_reads[i]);
        if (r && (pellix_request_flags(r) & PELLIX_RF_ISSUED) && test(r)) return r;
        i = (i + 1) & (PELLIX_INFLIGHT_READS - 1);
    }
    return nullptr;
}

pellix_request* pellix_find_by_chunk(nand_dev* dev, uint32_t serial)
{
    pellix_request* r =
        find_read(dev, [&](pellix_request* q) { return pellix_serial_in(serial, q->chunk_begin, q->chunk_end, 24); });
    if (!r) kvkl_print("%s: no request found for ECC chunk %u.\n", KVKL_LOG_ERROR, pellix_dev_name(dev), serial);
    return r;
}

pellix_request* pellix_find_by_depkt(nand_dev* dev, uint32_t serial)
{
    pellix_request* r =
        find_read(dev, [&](pellix_request* q) { return pellix_serial_in(serial, q->depkt_begin, q->depkt_end, 16); });
    if (!r) kvkl_print("%s: no request found for depacketizer cmd %u.\n", KVKL_LOG_ERROR, pellix_dev_name(dev), serial);
    return r;
}

pellix_request* pellix_find_by_rber(nand_dev* dev, uint32_t serial)
{
    return find_read(dev, [&](pellix_request* q) { return pellix_serial_in(serial, q->rber_begin, q->rber_end, 24); });
}

pellix_request* pellix_find_by_bank_tag(nand_dev* dev, uint32_t bank, uint32_t tag)
{
    if (!dev->inflight_ordered || bank >= PELLIX_MAX_BANKS || !dev->max_requests) return nullptr;
    uint32_t i = pellix_ring_index(dev->ordered_tail);
    const uint32_t head = pellix_ring_index(dev->ordered_head);
    for (uint32_t n = 0; n < dev->max_requests && i != head; n++) {
        pellix_request* r = pellix_slot_get(dev->inflight_ordered[i]);
        // tag_begin < tag <= tag_end
        if (r && (pellix_request_flags(r) & PELLIX_RF_ISSUED) && pellix_serial_diff(tag, r->tag_begin[bank], 24) > 0 &&
            pellix_serial_diff(tag, r->tag_end[bank], 24) <= 0)
            return r;
        i = (i + 1) % dev->max_requests;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Drain routine

namespace {

enum drain_result { DRAIN_DONE, DRAIN_AGAIN, DRAIN_HANDED_OVER, DRAIN_NO_RING };

// The drain guard (in_drain, under intr_lock): not 0 while a drain runs;
// 2 when a caller asked for a drain meanwhile.
constexpr uint8_t DRAIN_RUNNING = 1, DRAIN_ASKED = 2;

// One drain of the ring. A caller that finds a drain running leaves the
// ring to it (DRAIN_HANDED_OVER): the running drain looks at the ring once
// more before it ends (DRAIN_AGAIN), so that records posted after its last
// look are not left to a poll.
drain_result drain_once(nand_dev* dev)
{
    kvkl_spin_lock(&dev->intr_lock);
    if (!dev->comp_ring) {
        dev->empty_drains++;
        kvkl_spin_unlock(&dev->intr_lock);
        return DRAIN_NO_RING;
    }
    if (dev->in_drain) {
        dev->in_drain = DRAIN_ASKED;
        dev->empty_drains++;
        kvkl_spin_unlock(&dev->intr_lock);
        return DRAIN_HANDED_OVER;
    }
    pellix_cb_write(dev, PELLIX_CB_MASK, 1);
    dev->in_drain = DRAIN_RUNNING;
    kvkl_spin_unlock(&dev->intr_lock);

    if (dev->upset_rearm_time && kvkl_ticks() >= dev->upset_rearm_time) {
        dev->upset_rearm_time = 0;
        pellix_intr_mask_clear(dev, 0x8000000);
    }

    drain_state st;
    uint32_t consumed = 0;  // since the last acknowledge
    uint64_t total = 0;
    for (;;) {
        ring_clean(dev);
        uint32_t header = ring_word(dev, comp_index(dev));
        if (header == PELLIX_COMP_EMPTY) break;
        uint32_t before = comp_index(dev);
        set_comp_index(dev, (before + 1) & PELLIX_COMP_MASK);
        bool go_on = dispatch_record(dev, header, st);
        uint32_t used = (comp_index(dev) - before) & PELLIX_COMP_MASK;
        consumed += used;
        total += used;
        if (consumed >= PELLIX_COMP_ACK_EVERY) {
            pellix_cb_write(dev, PELLIX_CB_ACK, consumed | 0x80000000u);
            consumed = 0;
        }
        if (!go_on) break;
    }

    // Reads issued without hardware work have no record of their own to wait for.
    bool quiet = dev->quiet_reads.exchange(0) != 0;
    kvkl_list_entry reads;
    kvkl_list_init(&reads);
    if (st.reads || quiet) pellix_retire_reads(dev, &reads);
    if (st.ordered) {
        pellix_chan_flags_set(dev, PELLIX_CF_NEEDS_COMPLETION);
        bool ordered_inflight =
            dev->inflight_ordered && pellix_ring_index(dev->ordered_head) != pellix_ring_index(dev->ordered_tail);
        bool reads_inflight = pellix_ring_index(dev->read_head) != pellix_ring_index(dev->read_tail);
        if ((pellix_chan_flags(dev) & PELLIX_CF_INTR_ARMED) && ordered_inflight && !reads_inflight)
            pellix_chan_flags_clear(dev, PELLIX_CF_INTR_ARMED);
        // An issue pass on this thread completes them itself once the
        // interrupt path returns: no wake-up of the worker for them.
        if (kvkl_list_empty(&reads) && !pellix_issue_pass_completes(dev)) pellix_worker_wake(dev);
    }
    // The completion queues wake the worker after the reads they complete:
    // handed over only now, they see the ordered completion flagged above
    // (handed over before, a queue could finish first and nobody would wake
    // the worker for it).
    if (!kvkl_list_empty(&reads)) {
        vkl_cpu_wq_set_client(&pellix_wq_client);
        vkl_cpu_wq_dispatch(&reads);
    }

    kvkl_spin_lock(&dev->intr_lock);
    const bool again = dev->in_drain == DRAIN_ASKED;
    dev->in_drain = 0;
    bool disarmed = !(pellix_chan_flags(dev) & PELLIX_CF_INTR_ARMED);
    pellix_cb_write(dev, PELLIX_CB_ACK, consumed | (disarmed ? 0x80000000u : 0));
    if (!total) {
        if (++dev->empty_drains % 1000 == 0) pellix_cb_write(dev, PELLIX_CB_KICK, 1);
    } else {
        dev->empty_drains = 0;
        dev->drains.fetch_add(1);  // watched by waiters outside the lock
    }
    kvkl_spin_unlock(&dev->intr_lock);
    return again ? DRAIN_AGAIN : DRAIN_DONE;
}

// Drains until no caller asked for a drain while this one ran.
drain_result drain(nand_dev* dev)
{
    drain_result r;
    while ((r = drain_once(dev)) == DRAIN_AGAIN) {}
    return r;
}

}  // namespace

void pellix_process_interrupts(nand_dev* dev) { drain(dev); }

// ---------------------------------------------------------------------------
// Worker

bool pellix_completion_throttle_check(nand_dev* dev)
{
    uint64_t now = kvkl_time_us();
    if (now - dev->rate_eval_time >= 1000000 || !dev->rate_eval_time) {
        dev->rate_eval_time = now;
        dev->rate_throttle = dev->completion_rate >= 4;
    }
    return dev->rate_throttle;
}

static bool ring_has_record(nand_dev* dev)
{
    return dev->comp_ring && ring_word(dev, comp_index(dev)) != PELLIX_COMP_EMPTY;
}

// Interrupts on again: the ring is drained (or a drain elsewhere takes what
// it holds).
static void rearm(nand_dev* dev)
{
    kvkl_spin_lock(&dev->intr_lock);
    pellix_cb_write(dev, PELLIX_CB_ACK, 0);
    pellix_chan_flags_set(dev, PELLIX_CF_INTR_ARMED);
    kvkl_spin_unlock(&dev->intr_lock);
}

void pellix_intr_rearm_idle(nand_dev* dev)
{
    if (pellix_chan_flags(dev) & PELLIX_CF_INTR_ARMED) return;
    const bool ordered_inflight =
        dev->inflight_ordered && pellix_ring_index(dev->ordered_head) != pellix_ring_index(dev->ordered_tail);
    if (ordered_inflight || ring_has_record(dev) || dev->quiet_reads.load()) return;
    rearm(dev);
}

// Completion, progress check and the two-stage watchdog (worker only).
static void completion_and_progress(nand_dev* dev, uint64_t now)
{
    uint32_t state = kvkl_state_get(&dev->chan_state);
    if (state != dev->last_state.load(std::memory_order_relaxed)) {  // the worker is its only writer
        if (state == PELLIX_CHAN_FAILED && dev->log_ops && dev->log_ops->channel_failed)
            dev->log_ops->channel_failed(dev);
        dev->last_state.store(state);
    }
    for (int attempt = 0;; attempt++) {
        if (pellix_complete_flagged(dev)) return;
        if (pellix_channel_failed(dev) || now - dev->progress_time.load() < PELLIX_PROGRESS_LIMIT_US) return;
        // Nothing completed for a while.
        pellix_check_lost_bus_enumeration(dev);
        if (pellix_channel_failed(dev)) return;
        bool stuck = dev->flush_ops && dev->flush_ops->watchdog && dev->flush_ops->watchdog(dev, now, attempt == 1);
        if (!stuck) {
            dev->progress_time.store(now);
            return;
        }
        if (attempt == 1) {
            pellix_fail_channel_dump(dev, true);
            return;
        }
        // An interrupt may have been lost: drain what the ring holds and look again.
        if (ring_has_record(dev)) pellix_process_interrupts(dev);
    }
}

uint64_t pellix_worker_round(nand_dev* dev, bool from_worker)
{
    uint64_t now = kvkl_time_us();
    uint64_t wait = PELLIX_WORKER_MAX_WAIT_US;

    // The flush deadline bounds the wait.
    if (dev->flush_ops && dev->flush_ops->deadline) wait = dev->flush_ops->deadline(dev, now, wait);

    // State changes, completion, progress.
    if (from_worker) completion_and_progress(dev, now);

    // PCI status counter snapshots on the card's master channel.
    if (from_worker && (!dev->master || dev->master == dev) &&
        (!dev->pci_snapshot_time || now - dev->pci_snapshot_time >= PELLIX_PCI_SNAPSHOT_US)) {
        if (dev->pci_snapshot_time) pellix_pci_status_snapshot(dev, dev->pci_snapshot_slot);
        dev->pci_snapshot_slot = (dev->pci_snapshot_slot + 1) % 3;
        dev->pci_snapshot_time = now;
    }

    // Issue what is queued (or fail it all on a failed channel).
    if (pellix_channel_failed(dev)) {
        pellix_fail_all(dev, &wait);
    } else if ((pellix_chan_flags(dev) & PELLIX_CF_NEEDS_ISSUE) || dev->queued.load()) {
        bool locked = true;
        if (from_worker)
            kvkl_spin_lock(&dev->issue_lock);
        else
            locked = kvkl_spin_trylock(&dev->issue_lock);
        if (locked) {
            pellix_chan_flags_clear(dev, PELLIX_CF_NEEDS_ISSUE);
            pellix_issue(dev);
            kvkl_spin_unlock(&dev->issue_lock);
        }
        if (!from_worker) pellix_worker_wake(dev);
    }

    // Poll the ring, re-arm interrupts when it is empty.
    if (from_worker) {
        bool quiet = dev->quiet_reads.load() != 0;
        // A drain running elsewhere (interrupt path) drains once more before
        // it ends and takes what the ring holds, the quiet reads too: the
        // worker re-arms instead of polling the ring until that drain ends.
        const bool work = ring_has_record(dev) || quiet;
        bool handed_over = false;
        if (work) {
            handed_over = drain(dev) == DRAIN_HANDED_OVER;
            // Quiet reads issued since this drain's retirement bring the
            // worker back.
            if (!handed_over && dev->quiet_reads.load()) pellix_chan_flags_set(dev, PELLIX_CF_NEEDS_COMPLETION);
        }
        if ((handed_over || !work) && !(pellix_chan_flags(dev) & PELLIX_CF_INTR_ARMED)) rearm(dev);
        if (pellix_channel_failed(dev) && (pellix_chan_flags(dev) & PELLIX_CF_NEEDS_COMPLETION)) {
            kvkl_print("Still handling interrupts\n", KVKL_LOG_VERBOSE);
            // Requests failed in this pass wait on the fail queue: dropping
            // the flag would leave them there for good.
            // The count changes under the queue lock with plain writes.
            kvkl_spin_lock(dev->fail_q.lock);
            bool failed_waiting = dev->fail_q.count != 0;
            kvkl_spin_unlock(dev->fail_q.lock);
            if (failed_pass_counter.fetch_add(1) % 5 != 4 && !failed_waiting)
                pellix_chan_flags_clear(dev, PELLIX_CF_NEEDS_COMPLETION);
        }
        dev->worker_passes.fetch_add(1);
    }
    return wait;
}

void pellix_channel_worker(void* arg)
{
    nand_dev* dev = static_cast<nand_dev*>(arg);
    uint64_t wait = 0;
    pellix_chan_flags_set(dev, PELLIX_CF_WORKER_AWAKE);
    while (!(pellix_chan_flags(dev) & PELLIX_CF_STOP)) {
        if (!pellix_worker_should_run(dev)) {
            kvkl_spin_lock(&dev->worker_lock);
            // A waker that saw the awake bit set (it sets the bit itself when
            // it wakes us) gave its reason before we cleared it: look once
            // more after each clear, under the lock.
            for (;;) {
                pellix_chan_flags_clear(dev, PELLIX_CF_WORKER_AWAKE);
                if (pellix_worker_should_run(dev)) break;
                int r = kvkl_cv_wait(&dev->worker_cv, &dev->worker_lock, int64_t(wait), 1);
                if (r == 0) break;
            }
            pellix_chan_flags_set(dev, PELLIX_CF_WORKER_AWAKE);
            kvkl_spin_unlock(&dev->worker_lock);
        }
        pellix_chan_flags_clear(dev, PELLIX_CF_FLUSH_DEADLINE);
        if (pellix_chan_flags_clear(dev, PELLIX_CF_SCAN_FLAGGED) & PELLIX_CF_SCAN_FLAGGED)
            pellix_chan_groomer().poll_deferred(dev);
        wait = pellix_worker_round(dev, true);
    }
    kvkl_spin_lock(&dev->exit_lock);
    pellix_chan_flags_set(dev, PELLIX_CF_WORKER_EXITED);
    kvkl_cv_broadcast(&dev->exit_cv);
    kvkl_spin_unlock(&dev->exit_lock);
}
