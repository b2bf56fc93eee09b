// Reclaim of an emptied erase block: unlink it from the log's chain once no
// block read uses it, write the erase notes and the LEB record that make the
// erase recoverable after a power cut, reset its persisted validity bitmap,
// erase it, record pad failures and put it on the erased list.
//
// While the reclaim runs the EB carries its "reclaim in progress" mark: a
// block read that meets the EB parks on it. The mark and the parked reads
// live under the EB's waiters lock, which the read path's check and the
// clearing of the mark both take, so no parked read is left behind.
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "driver/board/lebmap.h"
#include "driver/board/mel.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/sync_helpers.h"
#include "driver/groomer/vkl_groom_engine.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_records.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_vbm_persist.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

constexpr uint32_t NOTE_FLAGS_FIRST =
    VARKEL_SYNC_QUEUE_HEAD | VARKEL_SYNC_DURABLE_UNLESS_POWERCUT | VARKEL_SYNC_GROOMER;
constexpr uint32_t NOTE_FLAGS = VARKEL_SYNC_QUEUE_HEAD | VARKEL_SYNC_GROOMER;
// Error level of a pad whose erase failed.
constexpr uint32_t ERASE_FAILED_LEVEL = 144;

// Clears the mark and takes the parked reads under the one lock that the
// read path's check takes; they resume (status 0) outside it.
void end_reclaim_mark(vkl_log_eb* e, int status)
{
    kvkl_spin_lock(&e->waiters_lock);
    __atomic_store_n(&e->reclaiming, uint8_t(0), __ATOMIC_RELEASE);
    kvkl_spin_unlock(&e->waiters_lock);
    vkl_log_eb_complete_waiters(e, status);
}

void set_reclaim_mark(vkl_log_eb* e)
{
    kvkl_spin_lock(&e->waiters_lock);
    __atomic_store_n(&e->reclaiming, uint8_t(1), __ATOMIC_SEQ_CST);
    kvkl_spin_unlock(&e->waiters_lock);
}

}  // namespace

uint64_t vkl_leb_data_capacity(vkl_log* log, uint32_t eb) { return vkl_log_eb_packets(log, uint16_t(eb)); }

uint32_t vkl_leb_set_func_state(vkl_log_eb* eb, vkl_log*, uint32_t state)
{
    uint32_t old = 0;
    kvkl_state_transition(&eb->func_state, &old, state, 0);
    return old;
}

int vkl_leb_unlink(vkl_log* log, uint16_t eb)
{
    vkl_log_eb* e = &log->ebs[eb];
    vkl_vbm_persist_remove_eb(log, eb, 1);
    // The mark is set: a read counted after this sees it and parks.
    while (__atomic_load_n(&e->readers, __ATOMIC_SEQ_CST)) kvkl_msleep(1);
    kvkl_spin_lock(&log->lock);
    e->deferred_reclaim = 0;
    kvkl_spin_unlock(&log->lock);
    // Reads parked until now look the map up again: nothing maps here any
    // more. Reads that meet the mark later park until the reclaim ends.
    vkl_log_eb_complete_waiters(e, 0);
    int rc = vkl_log_unlink_eb(log, eb);
    if (rc) {
        kvkl_print("%s: unable to unlink LEB. leaving it in never-never land\n", KVKL_LOG_ERROR, vkl_groomer_card(log));
        vkl_leb_set_func_state(e, log, VKL_LEB_FUNC_UNKNOWN);
    }
    return rc;
}

int vkl_leb_reclaim_begin(vkl_log* log, uint32_t eb_number, bool* note_wait, uint32_t* note_flush)
{
    const uint16_t eb = uint16_t(eb_number);
    vkl_log_eb* e = &log->ebs[eb];
    set_reclaim_mark(e);
    if (vkl_leb_unlink(log, eb)) {
        kvkl_state_set(&e->proc_state, VKL_LEB_PROC_BRICK, 0);
        vkl_leb_set_func_state(e, log, VKL_LEB_FUNC_RETIRED);
        end_reclaim_mark(e, 0);
        return -EIO;
    }
    if (auto hook = __atomic_load_n(&vkl_groomer_test_point, __ATOMIC_ACQUIRE))
        hook(nullptr, VKL_GROOM_AT_RECLAIM_UNLINKED, nullptr, eb, 0);
    int rc;
    if (note_wait) {
        vkl_erase_note note;
        vkl_erase_note_build(log->dev, eb, 1, &note);
        uint8_t flash[VKL_ERASE_NOTE_BYTES];
        vkl_record_encode_kind(VKL_REC_ERASE_NOTE, flash, &note);
        rc = varkel_sync_append_unflushed(log, flash, sizeof flash, NOTE_FLAGS_FIRST, note_wait, note_flush);
    } else {
        rc = vkl_write_erase_note(log, eb, 1, NOTE_FLAGS_FIRST);
    }
    if (rc) {
        vkl_leb_reclaim_first_note_failed(log, eb_number);
        return -EIO;
    }
    // Named in the openers of EBs opened from now on only: each of them
    // follows the note in the log, so a cut that keeps such an opener keeps
    // the note too, or the EB still reads whole (its erase waits for the
    // note on flash).
    log->erasing_eb.store(eb, std::memory_order_release);
    return 0;
}

void vkl_leb_reclaim_first_note_failed(vkl_log* log, uint32_t eb_number)
{
    const uint16_t eb = uint16_t(eb_number);
    kvkl_print("%s: Unable to write admin data (EN 1) for EB %4u\n", KVKL_LOG_VERBOSE, vkl_groomer_card(log),
               unsigned(eb));
    vkl_log_fail(log, VKL_LOG_FAIL_EB_STATE);
    end_reclaim_mark(&log->ebs[eb], -EIO);
}

int vkl_leb_reclaim(vkl_log* log, uint32_t eb_number)
{
    if (int rc = vkl_leb_reclaim_begin(log, eb_number, nullptr, nullptr)) return rc;
    return vkl_leb_reclaim_end(log, eb_number);
}

int vkl_leb_reclaim_end(vkl_log* log, uint32_t eb_number)
{
    const uint16_t eb = uint16_t(eb_number);
    nand_dev* dev = log->dev;
    vkl_log_eb* e = &log->ebs[eb];
    const char* name = vkl_groomer_card(log);
    int rc = vkl_vbm_persist_reset_eb(log, eb);
    if (rc) {
        kvkl_print("%s: unable to invalidate vbm for reclaimed EB %d (%d)\n", KVKL_LOG_VERBOSE, name, int(eb), rc);
        end_reclaim_mark(e, 0);
        return rc;
    }
    uint8_t status[PELLIX_PAD_MASK_BYTES] = {};
    if (varkel_sync_erase(dev, eb, status, 0) == -ENOMEM) {
        kvkl_print("%s: Unable to allocate erase request for EB %d\n", KVKL_LOG_VERBOSE, name, int(eb));
        vkl_log_fail(log, VKL_LOG_FAIL_EB_STATE);
        end_reclaim_mark(e, -EIO);
        return -ENOMEM;
    }
    pellix_eq_restart_leb(dev, eb);
    log->erasing_eb.store(VKL_EB_NONE, std::memory_order_release);
    if (vkl_write_erase_note(log, eb, 0, NOTE_FLAGS)) {
        kvkl_print("%s: Unable to write admin data (EN 2) for EB %4u\n", KVKL_LOG_VERBOSE, name, unsigned(eb));
        vkl_log_fail(log, VKL_LOG_FAIL_EB_STATE);
        end_reclaim_mark(e, -EIO);
        return -EIO;
    }
    const pellix_mel_info info{~0ull, 0, 0};
    int usable = dev->lebmap ? pellix_mel_record_pad_failures(dev, eb, &info) : 1;
    if (usable > 0 && dev->lebmap && dev->lebmap->retire_on_erase_failure) {
        // The pads the erase failed on are retired too: noted failed, then
        // recorded again (the new result counts).
        uint32_t failed[PELLIX_PAD_MASK_BYTES / 4];
        std::memcpy(failed, status, sizeof failed);
        bool any = false;
        for (uint32_t pad = 0; pad < PELLIX_PAD_MASK_BYTES * 8; pad++)
            if (failed[pad / 32] & (1u << (pad % 32))) {
                vkl_leb_note_block_error(dev, eb, pad, ERASE_FAILED_LEVEL);
                any = true;
            }
        if (any) usable = pellix_mel_record_pad_failures(dev, eb, &info);
    }
    if (usable < 0) {
        end_reclaim_mark(e, 0);
        return usable;
    }
    if (vkl_write_leb_record(log, eb, 0, NOTE_FLAGS)) {
        kvkl_print("%s: Unable to write admin data (LR 3) for EB %4u\n", KVKL_LOG_VERBOSE, name, unsigned(eb));
        vkl_log_fail(log, VKL_LOG_FAIL_EB_STATE);
        end_reclaim_mark(e, -EIO);
        return -EIO;
    }
    if (usable <= 0) {
        vkl_leb_set_func_state(e, log, VKL_LEB_FUNC_RETIRED);
    } else {
        uint32_t old = 0;
        if (!kvkl_state_transition(&e->func_state, &old, VKL_LEB_FUNC_ERASED, 2, VKL_LEB_FUNC_CLOSED,
                                   VKL_LEB_FUNC_CORRUPT)) {
            kvkl_print("%s: invalid state transition from %s->VKL_LEB_FUNC_ERASED\n", KVKL_LOG_VERBOSE, name,
                       vkl_leb_func_state_name(old));
            vkl_log_fail(log, VKL_LOG_FAIL_EB_STATE);
            end_reclaim_mark(e, -EIO);
            return -EIO;
        }
        log->groom_ebs_erased.fetch_add(1ull, std::memory_order_relaxed);
        log->groom_bytes_erased.fetch_add(uint64_t(vkl_log_eb_packets(log, eb)) * log->geometry.sector_bytes,
                                          std::memory_order_relaxed);
        pellix_lebmap_reset_leb(dev, eb);
        vkl_log_add_erased_eb(log, eb);
    }
    // The mark ends once the EB is on the erased list (or retired).
    end_reclaim_mark(e, 0);
    kvkl_spin_lock(&log->lock);
    vkl_log_check_reserve(log);
    kvkl_spin_unlock(&log->lock);
    return 0;
}
