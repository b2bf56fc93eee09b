// Read retry (readretry.h).
#include "driver/channel/readretry.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "driver/channel/chan_hooks.h"
#include "driver/channel/chan_layers.h"
#include "driver/channel/geometry.h"
#include "driver/channel/log_chan_ops.h"
#include "driver/channel/padfail.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/retire.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

// Takes a reference to a plain integer field, so counters in shared records can be bumped
// atomically without being declared atomic.
template <typename T>
void atomic_inc(T& v)
{
    std::atomic_ref<T>(v).fetch_add(1);
}

// Consecutive pages rotate through the banks: with 4 banks, page 6 lies in bank 2. A bank count of
// zero yields bank 0 instead of a division by zero.
uint32_t bank_of(const nand_dev* dev, uint32_t page) { return dev->banks ? page % dev->banks : 0; }

// The key holds the LEB in its low 16 bits and the page above them. With 4 banks, key 0x00050003
// is LEB 3, page 5, hence bank 1 and index 3 * PELLIX_RR_SLOTS_PER_LEB + 1. Pages of one LEB that
// fall in the same bank therefore share a slot. Null means there is no table or the LEB lies
// beyond it, and callers must handle that.
pellix_rr_slot* slot_of(nand_dev* dev, uint32_t key)
{
    uint32_t leb = key & 0xffff, bank = bank_of(dev, key >> 16);
    uint64_t i = uint64_t(leb) * PELLIX_RR_SLOTS_PER_LEB + bank;
    if (!dev->rr_slots || i >= dev->rr_slot_count) return nullptr;
    return &dev->rr_slots[i];
}

// Slots do not store their LEB or bank; this and slot_bank undo the index arithmetic of slot_of,
// so the pointer must point into dev->rr_slots.
uint32_t slot_leb(const nand_dev* dev, const pellix_rr_slot* s)
{
    return uint32_t((s - dev->rr_slots) / PELLIX_RR_SLOTS_PER_LEB);
}
uint32_t slot_bank(const nand_dev* dev, const pellix_rr_slot* s)
{
    return uint32_t((s - dev->rr_slots) % PELLIX_RR_SLOTS_PER_LEB);
}

// Keeps up to two distinct LEBs on the request: a repeated LEB is ignored, and so is a new one
// once both places are taken.
void add_eb(pellix_request* req, uint16_t leb)
{
    for (uint32_t i = 0; i < req->eb_count && i < 2; i++)
        if (req->eb_list[i] == leb) return;
    if (req->eb_count < 2) req->eb_list[req->eb_count++] = leb;
}

// The substituted pad was rebuilt from parity: mark it in every plane of the
// erase block (at least 176) and count it against its chip.
void mark_rebuilt_pad(nand_dev* dev, uint32_t leb, uint32_t bank, uint32_t pad)
{
    pellix_eb_info* ebi = pellix_eb_info_get(dev, leb);
    if (!ebi || bank >= PELLIX_MAX_BANKS || pad >= PELLIX_MAX_EQ_PADS || !dev->total_pads) return;
    // Clamped to one or two planes, so a plane count of zero still marks plane 0.
    uint32_t planes = dev->planes ? (dev->planes > 2 ? 2 : dev->planes) : 1;
    kvkl_spin_lock(&dev->leb_lock);
    for (uint32_t plane = 0; plane < planes; plane++) {
        uint8_t& st = ebi->pad_status[bank][plane][pad];
        // The status is only ever raised here, so a pad already in a higher state keeps it.
        if (st < PELLIX_PAD_REBUILT) st = PELLIX_PAD_REBUILT;
        // With 2 planes and 40 pads, bank 1, plane 1, pad 5 gives (1 * 2 + 1) * 40 + 5 = 125,
        // which is bit 29 of word 3. Indexes from 480 up are recorded in pad_status alone.
        uint32_t bit = (bank * dev->planes + plane) * dev->total_pads + pad;
        if (bit < 480) std::atomic_ref<uint32_t>(ebi->pad_status_bits[bit / 32]).fetch_or(1u << (bit % 32));
    }
    kvkl_spin_unlock(&dev->leb_lock);
    pellix_chip_error(dev, bank, pad);
}

// Moves the slot's pad to the next data pad of the bank (cyclically); false
// when the rotation has none left.
bool choose_pad(nand_dev* dev, pellix_rr_slot* s, pellix_request* req)
{
    if (s->pad == PELLIX_RR_PAD_IMPOSSIBLE || !dev->total_pads) return false;
    uint32_t leb = slot_leb(dev, s), bank = slot_bank(dev, s);
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, leb);
    uint32_t mask = rec && bank < PELLIX_MAX_BANKS ? rec->data_mask[bank] : 0;
    // The mask is trimmed only below 32 pads, because shifting a 32-bit value by 32 is undefined.
    if (dev->total_pads < 32) mask &= (1u << dev->total_pads) - 1;
    // An empty mask has to leave here, since the search loop below ends only on a set bit.
    if (!mask) {
        kvkl_print("%s: unexpected state: no valid pads, LEB %u bank %u mask 0x%x.\n", KVKL_LOG_VERBOSE,
                   pellix_dev_name(dev), leb, bank, mask);
        return false;
    }
    // Counts the pads tried in this rotation against the number of data pads, so each gets one
    // turn. With mask 0b1011, 4 pads and a start from pad 1, the calls pick 3, 0 and 1, and the
    // fourth returns false.
    if (++s->parity_step > uint32_t(std::popcount(mask))) return false;
    uint32_t p = s->pad;
    do p = p + 1 >= dev->total_pads ? 0 : p + 1;
    while (!(mask & (1u << p)));
    s->pad = p;
    // The substitution travels with the request, one pad per bank. The LEB is stored beside it so
    // that rr_finish knows which erase block to mark if the read succeeds.
    req->flags |= PELLIX_RF_RR_PAD_VALID;
    req->rr_pad[bank] = p;
    req->rr_leb[bank] = uint16_t(leb);
    dev->rr_rotations.fetch_add(1);
    return true;
}

// The rotation is over: the bank is read without a substituted pad again.
void drop_pad(pellix_request* req, uint32_t bank)
{
    req->rr_pad[bank] = PELLIX_RR_PAD_NONE;
    req->rr_leb[bank] = PELLIX_LEB_NONE;
    bool any = false;
    // Other banks may still carry a substituted pad, so the flag is cleared only when the last one
    // is gone.
    for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++) any |= req->rr_pad[b] != PELLIX_RR_PAD_NONE;
    if (!any) req->flags &= ~PELLIX_RF_RR_PAD_VALID;
}

// Prepares the first setting of the sweep. On failure the flag and the bank set are cleared again,
// so the request does not go on carrying settings that were never prepared.
bool start_sweep(nand_dev* dev, pellix_rr_slot* s, pellix_request* req)
{
    if (!dev->eq_capable) return false;
    req->flags |= PELLIX_RF_EQ_SETTINGS;
    s->sweep_step = 0;
    if (pellix_eq_prepare_read(dev, s)) {
        s->sweep_step = 1;
        dev->rr_sweeps.fetch_add(1);
        dev->rr_sweep_steps.fetch_add(1);
        return true;
    }
    req->eq_settings_banks = 0;
    req->flags &= ~PELLIX_RF_EQ_SETTINGS;
    return false;
}

// The old state decides whether a pad was substituted, so it must be tested before it is
// overwritten. Coming from PELLIX_RR_RETRY_PADS, choose_pad has failed and set nothing for this
// bank.
void rotation_over(nand_dev* dev, pellix_rr_slot* s, pellix_request* req)
{
    if (s->state == PELLIX_RR_ROTATION) drop_pad(req, slot_bank(dev, s));
    s->state = start_sweep(dev, s, req) ? PELLIX_RR_SWEEP : PELLIX_RR_FINISHED;
}

// One step of the slot's owner: the state it goes to.
void rr_step(nand_dev* dev, pellix_rr_slot* s, pellix_request* req)
{
    // The states run forward: first failure, an optional read without remembered pads, the pad
    // rotation, the settings sweep, finished. Each call either prepares the request for one more
    // read or ends in PELLIX_RR_FINISHED, which retry_owner takes as giving up.
    switch (s->state) {
    case PELLIX_RR_FIRST:
        // Set by pellix_read_retry_check when the failed read was already using substituted pads.
        // Without it there is no pad to leave out, and the rotation starts at once.
        if (req->flags & PELLIX_RF_RR_RETRY_PADS) {
            // Read once more without the remembered pad; the next failure rotates.
            req->flags &= ~PELLIX_RF_RR_RETRY_PADS;
            s->state = PELLIX_RR_RETRY_PADS;
            return;
        }
        [[fallthrough]];
    case PELLIX_RR_RETRY_PADS:
        if (dev->parity_pads && !(req->flags & PELLIX_RF_NO_PAD_CHOICE)) {
            uint32_t bank = slot_bank(dev, s);
            // One below the remembered pad, because choose_pad advances before it tests: a
            // remembered 5 starts from 4, so pad 5 is tried first if it is still a data pad.
            s->pad = dev->bank_pad_choice[bank] - 1;
            s->parity_step = 0;
            if (choose_pad(dev, s, req)) {
                s->state = PELLIX_RR_ROTATION;
                return;
            }
            kvkl_print("%s: unexpected state: rrpss failed, rr_addr = %u:%u:%u, nv_addr = %u:%u.\n", KVKL_LOG_VERBOSE,
                       pellix_dev_name(dev), slot_leb(dev, s), uint32_t(s->key >> 16) & 0xffff, s->pad,
                       pellix_addr_leb(req->addr), pellix_addr_offset(req->addr));
        }
        rotation_over(dev, s, req);
        return;
    case PELLIX_RR_ROTATION:
        if (!choose_pad(dev, s, req)) rotation_over(dev, s, req);
        return;
    case PELLIX_RR_SWEEP:
        if (!pellix_eq_prepare_read(dev, s)) {
            req->flags &= ~PELLIX_RF_EQ_SETTINGS;
            s->state = PELLIX_RR_FINISHED;
        } else {
            s->sweep_step++;
            dev->rr_sweep_steps.fetch_add(1);
        }
        return;
    default: s->state = PELLIX_RR_FINISHED; return;
    }
}

// The owner's read succeeded: remember what made it succeed.
void rr_finish(nand_dev* dev, pellix_rr_slot* s, pellix_request* req)
{
    // The state tells which measure was in force when the read succeeded: a sweep hands its
    // settings over for adoption, while a rotation makes its pad the starting point for the bank's
    // next rotation.
    if (s->state == PELLIX_RR_SWEEP) {
        pellix_eq_adopt_read(dev, req, s);
    } else if (s->state == PELLIX_RR_ROTATION && s->pad < dev->total_pads) {
        dev->bank_pad_choice[slot_bank(dev, s)] = s->pad;
        dev->rr_rotations_ok.fetch_add(1);
        if ((req->flags & PELLIX_RF_RR_PAD_VALID) && !(req->flags & PELLIX_RF_NO_PAD_CHOICE)) {
            // Goes through all banks, not just the slot's own, because the request may still carry
            // pads substituted for chunks it got past earlier.
            for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++) {
                uint32_t pad = req->rr_pad[b];
                uint32_t leb = req->rr_leb[b];
                if (pad == PELLIX_RR_PAD_NONE || leb == PELLIX_LEB_NONE) continue;
                pellix_eb_info* ebi = pellix_eb_info_get(dev, leb);
                if (!ebi) continue;
                std::atomic_ref<uint32_t>(ebi->bank_state[b]).store(pad);
                mark_rebuilt_pad(dev, leb, b, pad);
                add_eb(req, uint16_t(leb));
            }
        }
    }
    s->state = PELLIX_RR_FINISHED;
}

void wake_completion(nand_dev* dev)
{
    // The flag goes up before the wake, so that the woken worker finds it.
    pellix_chan_flags_set(dev, PELLIX_CF_NEEDS_COMPLETION);
    pellix_worker_wake(dev);
}

// Steps the owner once more and tries it again. False when it gives up (the
// slot is finished and must be handed over); a read whose requeue fails is
// failed with -5 through the fail queue.
bool retry_owner(nand_dev* dev, pellix_rr_slot* s, pellix_request* req)
{
    rr_step(dev, s, req);
    if (s->state == PELLIX_RR_FINISHED) return false;
    s->tries++;
    if (pellix_rr_requeue(dev, req)) return true;
    s->state = PELLIX_RR_FAILING;
    // A null rr_slot tells the callers that the request has already gone to the fail queue. If the
    // steps merely ran out, rr_slot stays set and the caller must report and complete the read.
    req->rr_slot = nullptr;
    pellix_fail_request(dev, req);
    s->state = PELLIX_RR_FINISHED;
    wake_completion(dev);
    return false;
}

// Frees the slot and hands it to the first read waiting for it, which is
// stepped at once; repeats while the taker gives up.
void release_slot(nand_dev* dev, pellix_rr_slot* s)
{
    for (;;) {
        pellix_request* next = nullptr;
        // Freeing the slot and giving it to a waiter happen under one hold of the lock, so a newly
        // failing read cannot claim it in between.
        kvkl_spin_lock(&dev->rr_lock);
        s->state = PELLIX_RR_UNUSED;
        s->owner = nullptr;
        // Keys are 32 bits wide, so this 64-bit value matches none of them.
        s->key = ~0ull;
        // All slots share this queue, hence the match on rr_slot. Waiters are added at the tail,
        // so the longest waiting one is found first.
        for (kvkl_list_entry* e = dev->rr_q.list.flink; e != &dev->rr_q.list; e = e->flink) {
            pellix_request* r = pellix_request_from_queue_link(e);
            if (r->rr_slot == s) {
                next = r;
                break;
            }
        }
        if (next) {
            kvkl_list_remove(&next->wq.link);
            kvkl_list_init(&next->wq.link);
            dev->rr_q.count--;
            next->queue = nullptr;
            s->state = PELLIX_RR_FIRST;
            s->owner = next;
            // The waiter's own key, saved when it failed: it can name another page than the last
            // owner's, such as pages 1 and 5 with 4 banks.
            s->key = next->rr_key;
            s->tries = 0;
        }
        kvkl_spin_unlock(&dev->rr_lock);
        if (!next) return;
        if (retry_owner(dev, s, next)) return;
        if (next->rr_slot) {
            // Gave up: completed by the worker with its error kept.
            pellix_read_failed_report(dev, next);
            next->rr_slot = nullptr;
            next->flags |= PELLIX_RF_FAILED;
            pellix_fail_request(dev, next);
            wake_completion(dev);
        }
    }
}

}  // namespace

// Replaces any earlier table and forgets the remembered pads. With no erase blocks it succeeds
// without a table; slot_of then returns null and failing reads are reported without a retry.
int pellix_rr_slots_alloc(nand_dev* dev)
{
    pellix_rr_slots_free(dev);
    for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++) dev->bank_pad_choice[b] = 0;
    if (!dev->num_erase_blocks) return 0;
    uint32_t n = dev->num_erase_blocks * PELLIX_RR_SLOTS_PER_LEB;
    auto* slots = static_cast<pellix_rr_slot*>(kvkl_zalloc(sizeof(pellix_rr_slot) * n, KVKL_TAG_KOBJ));
    if (!slots) {
        kvkl_print("%s: cannot allocate %u bytes\n", KVKL_LOG_ERROR, pellix_dev_name(dev),
                   uint32_t(sizeof(pellix_rr_slot) * n));
        return -ENOMEM;
    }
    // Attached to the device before the per-slot buffers are allocated, so that
    // pellix_rr_slots_free can undo a partly built table.
    dev->rr_slots = slots;
    dev->rr_slot_count = n;
    uint32_t settings = dev->eq_capable ? PELLIX_EQ_ROWS * dev->total_pads : 0;
    for (uint32_t i = 0; i < n; i++) {
        slots[i].key = ~0ull;
        slots[i].pad = PELLIX_RR_PAD_NONE;
        if (!settings) continue;
        slots[i].sweep_settings = static_cast<uint8_t*>(kvkl_zalloc(settings, KVKL_TAG_KOBJ));
        if (!slots[i].sweep_settings) {
            kvkl_print("%s: cannot allocate %u bytes\n", KVKL_LOG_ERROR, pellix_dev_name(dev), settings);
            pellix_rr_slots_free(dev);
            return -ENOMEM;
        }
    }
    return 0;
}

// Requests point into this table through rr_slot and no lock is taken here, so no retry may be
// running or waiting. A second call does nothing.
void pellix_rr_slots_free(nand_dev* dev)
{
    if (!dev->rr_slots) return;
    for (uint32_t i = 0; i < dev->rr_slot_count; i++) kvkl_free(dev->rr_slots[i].sweep_settings);
    kvkl_free(dev->rr_slots);
    dev->rr_slots = nullptr;
    dev->rr_slot_count = 0;
}

bool pellix_rr_requeue(nand_dev* dev, pellix_request* req)
{
    // The count of unissued requests is kept on the group's head, or on the request itself when it
    // has no group, and this read is about to be issued again.
    pellix_request* head = req->group ? req->group : req;
    std::atomic_ref<uint32_t>(head->unissued).fetch_add(1);
    // The request must look as if it had not been issued yet, so the outcome of the last attempt
    // is wiped along with its merge links. The pad and settings choices of rr_step are kept.
    req->flags &= ~(PELLIX_RF_FAILED | PELLIX_RF_ISSUED | PELLIX_RF_COMPLETED | PELLIX_RF_QUEUED);
    req->flags |= PELLIX_RF_RR_REQUEUED;
    req->status = 0;
    std::memset(req->erase_status, 0, sizeof req->erase_status);
    req->merge_head = nullptr;
    req->merge_next = nullptr;
    if (pellix_validate_request(req)) return false;
    kvkl_spin_lock(&dev->queue_lock);
    pellix_enqueue(dev, req, false, true);
    kvkl_spin_unlock(&dev->queue_lock);
    pellix_chan_flags_set(dev, PELLIX_CF_NEEDS_ISSUE);
    pellix_worker_wake(dev);
    return true;
}

void pellix_read_failed_report(nand_dev* dev, pellix_request* req)
{
    const uint64_t f = req->flags;
    // Reads that opted out of retries or pad choice fail silently, except LEB-map reads; the quiet
    // flag below silences those too.
    if ((f & (PELLIX_RF_NO_RETRY | PELLIX_RF_NO_PAD_CHOICE)) && !(f & PELLIX_RF_LEBMAP_READ)) return;
    if (f & PELLIX_RF_QUIET_READ_FAIL) return;
    uint32_t leb = pellix_addr_leb(req->addr);
    pellix_eb_info* ebi = pellix_eb_info_get(dev, leb);
    uint32_t reads = 0;
    if (ebi)
        for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++) {
            uint32_t r = std::atomic_ref<uint32_t>(ebi->reads_since_erase[b]).load();
            reads = r > reads ? r : reads;
        }
    kvkl_print("%s: Read request %p read failed (%u:%u - %u). EB read count = %u.\n", KVKL_LOG_ERROR,
               pellix_dev_name(dev), static_cast<void*>(req), leb, pellix_addr_offset(req->addr), req->length, reads);
    if (!ebi) return;
    // The failing page is used if it belongs to this LEB, otherwise the request's first page
    // stands in for it.
    uint32_t bank = bank_of(dev, req->err_page.leb == leb ? req->err_page.page : req->first_page.page);
    atomic_inc(ebi->read_failures[bank]);
    // Without a log layer to ask for a scan, the request is left as a flag on the erase block.
    if (dev->log_ops && dev->log_ops->request_scan)
        dev->log_ops->request_scan(dev, leb);
    else
        std::atomic_ref<uint32_t>(ebi->flags).fetch_or(PELLIX_EBI_NEEDS_SCAN);
}

// True means the read is over and the caller completes it with its status. False means it has been
// requeued, parked behind another read's slot or put on the fail queue, and the caller must leave
// it alone.
bool pellix_read_retry_check(nand_dev* dev, pellix_request* req)
{
    // An unreadable LEB-map copy whose identity record still decodes is not retried.
    if (req->status == PELLIX_EUECC && (req->flags & PELLIX_RF_LEBMAP_READ) && !req->rr_slot &&
        pellix_chan_board().lebmap_decode_request_mac(dev, req)) {
        req->flags |= PELLIX_RF_FAILED;
        req->status = PELLIX_EUECC_BMOK;
    }
    // A read waiting for a slot also has rr_slot set, so only the owner field proves that it holds
    // the slot.
    pellix_rr_slot* held = req->rr_slot && req->rr_slot->owner == req ? req->rr_slot : nullptr;
    if (req->status != PELLIX_EUECC || (req->flags & PELLIX_RF_NO_RETRY)) {
        if (held) {
            // Only a clean read shows that the pad or setting worked; after another error the slot
            // is released without learning from it.
            if (req->status == 0) rr_finish(dev, held, req);
            req->rr_slot = nullptr;
            release_slot(dev, held);
        }
        return true;
    }

    uint32_t key = pellix_rr_key(req->err_page);
    // A failure at the same key continues the held slot's sequence; a different key starts afresh
    // with the slot of the new place.
    if (!held || held->key != key) {
        if (held) {
            // The read got past the chunk the slot was for.
            rr_finish(dev, held, req);
            req->rr_slot = nullptr;
            release_slot(dev, held);
        }
        // The pads in use did not help here. They are set aside and the flag makes rr_step try one
        // read without them before it rotates.
        if ((req->flags & PELLIX_RF_RR_PAD_VALID) && !(req->flags & PELLIX_RF_NO_PAD_CHOICE)) {
            req->flags &= ~PELLIX_RF_RR_PAD_VALID;
            req->flags |= PELLIX_RF_RR_RETRY_PADS;
        }
        if (!(req->flags & PELLIX_RF_RR_PAD_VALID))
            for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++) {
                req->rr_pad[b] = PELLIX_RR_PAD_NONE;
                req->rr_leb[b] = PELLIX_LEB_NONE;
            }
        req->rr_key = key;
        pellix_rr_slot* s = slot_of(dev, key);
        if (!s) {
            pellix_read_failed_report(dev, req);
            return true;
        }
        kvkl_spin_lock(&dev->rr_lock);
        // Another read is already retrying in this bank of the LEB, so this one waits in rr_q
        // until release_slot hands it the slot. Once the lock is dropped that may happen at any
        // moment, so the request is not touched afterwards.
        if (s->owner && s->owner != req) {
            req->rr_slot = s;
            kvkl_list_insert_tail(&dev->rr_q.list, &req->wq.link);
            req->queue = &dev->rr_q;
            dev->rr_q.count++;
            kvkl_spin_unlock(&dev->rr_lock);
            return false;
        }
        s->state = PELLIX_RR_FIRST;
        s->owner = req;
        s->key = key;
        s->tries = 0;
        req->rr_slot = s;
        kvkl_spin_unlock(&dev->rr_lock);
        held = s;
    }

    if (retry_owner(dev, held, req)) return false;
    if (!req->rr_slot) {
        // Its requeue failed: the worker completes it from the fail queue.
        release_slot(dev, held);
        return false;
    }
    pellix_read_failed_report(dev, req);
    // Detached before the release, because the slot may belong to another read by the time
    // release_slot returns.
    req->rr_slot = nullptr;
    release_slot(dev, held);
    return true;
}
