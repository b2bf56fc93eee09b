// The groom engine: one thread per attached log that empties one erase block
// at a time. It takes the EB from the groom lists, reads its valid packets
// into a ring of slots, copies them in batched appends to the log's append
// point, moves the map to the copies, makes them durable with a barrier,
// retries the packets whose copy failed (attempts 1, 3, 4) and hands the
// emptied EB to reclaim. An EB that stays non-empty after its last attempt
// goes to the failure policy.
//
// Copies and host writes: a host write that replaces a packet of the EB
// being groomed drops its slot (the map's invalidation calls
// vkl_groomer_drop_slots under the engine lock), also while the copy is
// already inside a submitted append. The copy's map update and the check of
// that mark happen under one hold of the map's write lock, so an
// acknowledged host write is never replaced by an older groom copy.
#include "driver/groomer/vkl_groom_engine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "driver/board/pellix_pipeline.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/pellix_request.h"
#include "driver/channel/readpath.h"
#include "driver/channel/sync_helpers.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_packet.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_range_tree.h"
#include "driver/log/vkl_vbm.h"
#include "driver/log/vkl_log_md.h"
#include "driver/log/vkl_record.h"
#include "driver/log/vkl_records.h"
#include "driver/log/vkl_vbm_persist.h"
#include "driver/platform/services/kvkl_errno.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

static_assert(sizeof(vkl_groom_slot) == 40, "a slot is the channel's 40-byte groom descriptor");

namespace {

constexpr uint32_t STOP = 1, EXITED = 2;
constexpr int64_t WAIT_US = 20000000;
constexpr uint32_t RING_BYTES = 16u << 20;
constexpr uint32_t DISCARD_NOTE_EVERY = 4000;

using ull = unsigned long long;

bool log_failed(vkl_log* log) { return kvkl_state_get(&log->state) == VKL_LOG_UNRECOVERABLE_ERROR; }

bool exit_now(vkl_groom_engine* e)
{
    const uint32_t s = kvkl_state_get(&e->log->state);
    return s == VKL_LOG_AGENTS_QUIESCING || s == VKL_LOG_UNRECOVERABLE_ERROR ||
           (__atomic_load_n(&e->flags, __ATOMIC_ACQUIRE) & STOP);
}

void publish_active(vkl_log* log, uint16_t eb)
{
    vkl_mdtree* map = log->map;
    kvkl_irql_t irql{};
    if (map) vkl_mdtree_lock(map, 1, &irql);
    log->active_eb.store(eb, std::memory_order_release);
    if (map) vkl_mdtree_unlock(map, 1, irql);
}

uint32_t groom_limit_kib(vkl_log* log)
{
    nand_dev* dev = log->dev;
    (void)dev;
    // The channel's groom buffer: what its largest requests can keep busy,
    // 90 % of it, at most 16 MiB.
    const uint64_t limit = uint64_t(vkl_groomer_request_bytes(log)) * 64 / 1024;
    return uint32_t(std::min<uint64_t>(limit * 90 / 100, RING_BYTES / 1024));
}

void set_stopped(vkl_groom_engine* e)
{
    kvkl_spin_lock(&e->lock);
    __atomic_fetch_or(&e->flags, EXITED, __ATOMIC_ACQ_REL);
    kvkl_state_set(&e->state, VKL_GRM_STOPPED, 0);
    kvkl_cv_broadcast(&e->cv);
    kvkl_spin_unlock(&e->lock);
}

void barrier(vkl_log* log) { varkel_sync_barrier(log, 0); }

// After the attempts: the EB is reclaimed, requeued, released or failed.
void finish_eb(vkl_groom_engine* e, uint16_t eb)
{
    vkl_log* log = e->log;
    vkl_log_eb* rec = &log->ebs[eb];
    const uint32_t valid = __atomic_load_n(&rec->valid_packets, __ATOMIC_ACQUIRE);
    if (valid && e->quiet && !log_failed(log)) vkl_leb_requeue_groom(e->g, rec);
    publish_active(log, VKL_GROOM_NO_EB);
    vkl_groomer_reset_slots(e, VKL_GROOM_NO_EB);
    kvkl_spin_lock(&log->lock);
    const uint16_t tail = log->tail_eb;
    const bool newest = tail != VKL_EB_NONE && rec->sequence >= log->ebs[tail].sequence;
    kvkl_spin_unlock(&log->lock);
    if (newest && !log_failed(log)) barrier(log);
    if (valid == 0 && !log_failed(log)) {
        vkl_groomer_note_effectiveness(e->g, e->valid_at_pick, eb);
        // The erase waits for its first note to reach flash: the note goes
        // out with the page the next EB's copies (or the host's writes)
        // fill, instead of a page padded for it, and the reclaim ends once
        // it is there (vkl_groomer_settle_reclaim). Also while the host's
        // writers wait for room: a page padded for every EB costs more room
        // than waiting for the next EB's copies. One reclaim at a time (the
        // recovery knows of one EB whose erase a cut may have interrupted):
        // the last one ends first, its note's page padded only when nothing
        // has been written after it.
        vkl_groomer_settle_reclaim(e, true);
        if (vkl_leb_reclaim_begin(log, eb, &e->reclaim_wait, &e->reclaim_flush) == 0) {
            e->reclaim_eb = eb;
            if (auto hook = __atomic_load_n(&vkl_groomer_test_point, __ATOMIC_ACQUIRE))
                hook(e, VKL_GROOM_AT_RECLAIM_BEGUN, nullptr, eb, 0);
            vkl_groomer_settle_reclaim(e, false);
        }
    } else if (!e->quiet && kvkl_state_get(&rec->proc_state) == VKL_LEB_PROC_GROOM) {
        vkl_leb_release_groom(log, rec);
    }
    if (log->params.cache_format && log->owner_ops) log->owner_ops->release_eb(log);
}

void groom_eb(vkl_groom_engine* e, uint16_t eb)
{
    vkl_log* log = e->log;
    const char* name = vkl_groomer_card(log);
    vkl_log_eb* rec = &log->ebs[eb];
    for (;;) {
        vkl_groomer_reset_slots(e, eb);
        int rc = vkl_groomer_rewrite_leb_records(e, eb);
        if (rc) {
            kvkl_print("%s: Failed to rewrite LEB records @ %u, code %d\n", KVKL_LOG_ERROR, name, unsigned(eb), rc);
            vkl_groomer_abort_locked(e);
        }
        if (!e->aborting) vkl_groomer_copy(e);
        // A packet of a class the pipeline does not know fails the log
        // once its reads are done.
        if (e->command_error == -EINVAL && !log_failed(log)) vkl_log_fail(log, VKL_LOG_FAIL_EB_STATE);
        const uint32_t valid = __atomic_load_n(&rec->valid_packets, __ATOMIC_ACQUIRE);
        if (valid == 0 || log_failed(log) || e->aborting || (__atomic_load_n(&e->flags, __ATOMIC_ACQUIRE) & STOP))
            break;
        // A pause (a detach's compaction waits for it) does not wait for the
        // retries of packets that did not read: pages whose programs failed
        // may fail every read, each costing the read retries' passes. The EB
        // keeps what it holds and goes back to the groom lists.
        if (__atomic_load_n(&e->g->paused, __ATOMIC_ACQUIRE)) break;
        // Copies durable before the next attempt reads what is left.
        if (int b = varkel_sync_barrier(log, 0)) {
            kvkl_print("%s: groomer failed to insert barrier\n", KVKL_LOG_ERROR, name);
            vkl_log_fail(log, VKL_LOG_FAIL_GROOMER);
            (void)b;
            break;
        }
        if (e->attempt >= 4) {
            kvkl_print("%s: Groomer was unable to groom EB %d after %d retries (error %d): %d sectors were ungroomed\n",
                       KVKL_LOG_ERROR, name, int(eb), int(e->attempt), -EIO, int(valid));
            vkl_groomer_fail_leb(log, eb);
            break;
        }
        e->attempt = e->attempt == 1 ? 3 : e->attempt + 1;
    }
    finish_eb(e, eb);
}

void groomer_thread(void* arg)
{
    auto* e = static_cast<vkl_groom_engine*>(arg);
    vkl_log* log = e->log;
    vkl_groomer* g = e->g;
    vkl_groomer_bind_node(log);
    if (!vkl_groomer_wait_log_runs(log)) {
        set_stopped(e);
        return;
    }
    publish_active(log, VKL_GROOM_NO_EB);
    kvkl_state_set(&e->state, VKL_GRM_BUSY, 0);
    while (!exit_now(e)) {
        if (!vkl_groomer_has_work(g) && vkl_groomer_needed(log)) vkl_groomer_signal(g);
        // The step test takes the log lock, which is never taken under the
        // engine lock (the reserve check takes the control block's lock
        // under the log lock, and a wake-up the engine's under that): a wake
        // that comes meanwhile leaves `kicked` set.
        bool work = vkl_groomer_step(e);
        if (!work && e->reclaim_eb != VKL_GROOM_NO_EB) {
            // Nothing more to write: the note's page is flushed now.
            vkl_groomer_settle_reclaim(e, true);
            work = vkl_groomer_step(e);
        }
        kvkl_spin_lock(&e->lock);
        if (!work && !e->kicked && !(__atomic_load_n(&e->flags, __ATOMIC_ACQUIRE) & STOP)) {
            kvkl_state_set(&e->state, VKL_GRM_WAITING, 0);
            e->busy = 0;
            kvkl_cv_wait(&e->cv, &e->lock, WAIT_US, 1);
            e->busy = 1;
        }
        e->kicked = 0;
        kvkl_spin_unlock(&e->lock);
        if (exit_now(e)) break;
        kvkl_state_set(&e->state, VKL_GRM_BUSY, 0);
        const uint16_t eb = vkl_groomer_pick_eb(e);
        if (eb == VKL_GROOM_NO_EB) continue;
        const uint32_t valid = __atomic_load_n(&log->ebs[eb].valid_packets, __ATOMIC_ACQUIRE);
        e->valid_at_pick = valid;
        e->attempt = 1;
        if (valid == 0) {
            // Nothing to copy: reclaimed without reads, writes or barrier.
            vkl_groomer_reset_slots(e, eb);
            kvkl_spin_lock(&e->lock);
            e->phase = 4;
            kvkl_spin_unlock(&e->lock);
            finish_eb(e, eb);
            continue;
        }
        e->rate = vkl_groomer_compute_rate(g, eb, log->ebs[eb].groom_reason);
        publish_active(log, eb);
        groom_eb(e, eb);
    }
    kvkl_state_set(&e->state, VKL_GRM_SHUTTING_DOWN, 0);
    vkl_groomer_settle_reclaim(e, true);
    // Every request of the engine is waited for where it is submitted:
    // nothing is in flight here. The final barrier makes the last copies
    // durable.
    if (!log_failed(log)) barrier(log);
    if (!kvkl_state_set(&e->state, VKL_GRM_STOPPED, 1, VKL_GRM_SHUTTING_DOWN))
        kvkl_print("%s: Groomer in indeterminate state\n", KVKL_LOG_ERROR, vkl_groomer_card(log));
    set_stopped(e);
}

void engine_free(vkl_groom_engine* e)
{
    kvkl_free(e->ring_alloc);
    kvkl_free(e->overwritten);
    kvkl_free(e->slot);
    kvkl_cv_destroy(&e->cv);
    kvkl_spin_lock_destroy(&e->lock);
    kvkl_state_destroy(&e->state);
    kvkl_free(e);
}

}  // namespace

void vkl_groomer_settle_reclaim(vkl_groom_engine* e, bool force)
{
    const uint16_t eb = e->reclaim_eb;
    if (eb == VKL_GROOM_NO_EB) return;
    vkl_log* log = e->log;
    bool lost = false;
    if (e->reclaim_wait && varkel_flush_pending(log, e->reclaim_flush)) {
        if (!force) return;
        // A barrier that waits for the note's flush: it completes once every
        // page up to the note's is on flash, and fails when one of them was
        // lost. It pads the note's page only while that page is still open
        // (nothing has been written after the note): the page the later
        // writes end in stays open for the writes after them.
        lost = varkel_sync_flush_wait(log, e->reclaim_flush) != 0;
    }
    lost = lost || (e->reclaim_wait && varkel_flush_lost(log, e->reclaim_flush));
    e->reclaim_eb = VKL_GROOM_NO_EB;
    if (lost)
        vkl_leb_reclaim_first_note_failed(log, eb);
    else
        vkl_leb_reclaim_end(log, eb);
}

uint32_t vkl_groomer_request_bytes(const vkl_log* log)
{
    const uint64_t block =
        VKL_BIO_MAX_SECTORS * uint64_t(log->geometry.sector_bytes ? log->geometry.sector_bytes : 512);
    const uint64_t chan = log->dev && log->dev->max_request_bytes ? log->dev->max_request_bytes : block;
    return uint32_t(std::min(block, chan));
}

const char* vkl_groomer_card(vkl_log* log)
{
    if (log->owner && log->owner_ops) return log->owner_ops->name(log);
    return log->dev ? pellix_dev_name(log->dev) : "kcd??";
}

const char* vkl_groom_engine_state_name(uint32_t state)
{
    static const char* const names[] = {"INVALID",         "VKL_GRM_INIT",          "VKL_GRM_BUSY",
                                        "VKL_GRM_WAITING", "VKL_GRM_SHUTTING_DOWN", "VKL_GRM_STOPPED"};
    return state < sizeof names / sizeof names[0] ? names[state] : "INVALID";
}

int vkl_groomer_start_thread(vkl_log* log)
{
    vkl_groomer* g = log->groomer;
    nand_dev* dev = log->dev;
    if (!g || !dev) return -EINVAL;
    auto* e = static_cast<vkl_groom_engine*>(kvkl_zalloc(sizeof(vkl_groom_engine), KVKL_TAG_KOBJ));
    if (!e) return -ENOMEM;
    e->log = log;
    e->g = g;
    e->eb = VKL_GROOM_NO_EB;
    kvkl_state_init(&e->state, VKL_GRM_INIT);
    kvkl_cv_init(&e->cv);
    kvkl_spin_lock_init(&e->lock);
    kvkl_list_init(&e->reads);
    kvkl_list_init(&e->writes);
    kvkl_list_init(&e->ready);
    const uint32_t pkt = std::max(1u, log->geometry.packet_bytes);
    e->max_slots = RING_BYTES / pkt;
    e->buffer_kib = groom_limit_kib(log);
    e->max_read_pkts = vkl_groomer_request_bytes(log) / pkt + 2;
    e->max_vbm_ranges = 100;
    e->reclaim_eb = VKL_GROOM_NO_EB;
    e->busy = 1;
    e->slot = static_cast<vkl_groom_slot*>(kvkl_zalloc(sizeof(vkl_groom_slot) * e->max_slots, KVKL_TAG_VALUE));
    e->ring_alloc = static_cast<uint8_t*>(kvkl_malloc(RING_BYTES + 4096, KVKL_TAG_VALUE));
    e->overwritten = static_cast<uint8_t*>(kvkl_zalloc(e->max_slots, KVKL_TAG_VALUE));
    if (!e->slot || !e->ring_alloc || !e->overwritten) {
        engine_free(e);
        return -ENOMEM;
    }
    e->ring = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(e->ring_alloc) + 4095) & ~uintptr_t(4095));
    vkl_groomer_reset_slots(e, VKL_GROOM_NO_EB);
    kvkl_spin_lock(&g->lock);
    if (g->engine) {
        kvkl_spin_unlock(&g->lock);
        engine_free(e);
        return -EBUSY;
    }
    std::atomic_ref<vkl_groom_engine*>(g->engine).store(e, std::memory_order_release);
    kvkl_spin_unlock(&g->lock);
    int rc = kvkl_create_thread(groomer_thread, e, static_cast<pellix_pipeline*>(dev->pipeline), "%s-groom%d",
                                vkl_groomer_card(log), 0);
    if (rc) {
        kvkl_spin_lock(&g->lock);
        std::atomic_ref<vkl_groom_engine*>(g->engine).store(nullptr, std::memory_order_release);
        kvkl_spin_unlock(&g->lock);
        engine_free(e);
    }
    return rc;
}

void vkl_groomer_stop_thread(vkl_log* log)
{
    vkl_groomer* g = log->groomer;
    if (!g) return;
    kvkl_spin_lock(&g->lock);
    vkl_groom_engine* e = g->engine;
    kvkl_spin_unlock(&g->lock);
    if (!e) return;
    kvkl_spin_lock(&e->lock);
    __atomic_fetch_or(&e->flags, STOP, __ATOMIC_ACQ_REL);
    kvkl_cv_broadcast(&e->cv);
    while (!(__atomic_load_n(&e->flags, __ATOMIC_ACQUIRE) & EXITED))
        kvkl_cv_wait(&e->cv, &e->lock, KVKL_WAIT_FOREVER, 0);
    kvkl_spin_unlock(&e->lock);
    kvkl_print("Groomer for %s log is tearing down\n", KVKL_LOG_VERBOSE, log->name);
    kvkl_spin_lock(&g->lock);
    std::atomic_ref<vkl_groom_engine*>(g->engine).store(nullptr, std::memory_order_release);
    kvkl_spin_unlock(&g->lock);
    engine_free(e);
}

bool vkl_groomer_stop_requested(vkl_groom_engine* e) { return __atomic_load_n(&e->flags, __ATOMIC_ACQUIRE) & STOP; }

void vkl_groomer_bind_node(vkl_log* log)
{
    nand_dev* dev = log->dev;
    auto* pipe = dev ? static_cast<pellix_pipeline*>(dev->pipeline) : nullptr;
    if (pipe && pipe->binding.pdev) kvkl_thread_bind_node(pipe->numa_node);
}

bool vkl_groomer_step(vkl_groom_engine* e)
{
    if (__atomic_load_n(&e->flags, __ATOMIC_ACQUIRE) & (STOP | EXITED)) return true;
    vkl_log* log = e->log;
    const uint32_t s = kvkl_state_get(&log->state);
    if (s == VKL_LOG_AGENTS_QUIESCING || s == VKL_LOG_UNRECOVERABLE_ERROR) return true;
    return vkl_groomer_has_work(e->g);
}

void vkl_groomer_wake(vkl_groomer* g)
{
    if (!g) return;
    kvkl_spin_lock(&g->lock);
    vkl_groom_engine* e = g->engine;
    if (e) {
        // The control block's lock keeps the engine while it is woken.
        kvkl_spin_lock(&e->lock);
        e->kicked = 1;
        if (!e->busy) kvkl_cv_signal(&e->cv);
        kvkl_spin_unlock(&e->lock);
    }
    kvkl_spin_unlock(&g->lock);
}

kvkl_state* vkl_groom_engine_state(vkl_groom_engine* e) { return e ? &e->state : nullptr; }
kvkl_spinlock* vkl_groom_engine_lock(vkl_groom_engine* e) { return e ? &e->lock : nullptr; }

void vkl_groomer_abort(vkl_groom_engine* e)
{
    if (!e->aborting && !e->quiet) kvkl_print("%s: groomer aborting\n", KVKL_LOG_VERBOSE, vkl_groomer_card(e->log));
    e->aborting = 1;
    vkl_groomer_advance_phase(e);
}

void vkl_groomer_abort_locked(vkl_groom_engine* e)
{
    kvkl_spin_lock(&e->lock);
    vkl_groomer_abort(e);
    kvkl_spin_unlock(&e->lock);
}

uint16_t vkl_groomer_pick_eb(vkl_groom_engine* e)
{
    vkl_log* log = e->log;
    vkl_groomer* g = e->g;
    vkl_log_eb* rec = vkl_leb_next_to_groom(log, &e->from_urgent);
    if (!rec) return VKL_GROOM_NO_EB;
    const uint16_t eb = uint16_t(rec - log->ebs);
    const bool enabled = __atomic_load_n(&g->enabled, __ATOMIC_ACQUIRE);
    if (!enabled || __atomic_load_n(&g->paused, __ATOMIC_ACQUIRE)) {
        if (++e->discarded % DISCARD_NOTE_EVERY == 0)
            kvkl_print("%s: The groomer is discarding many requests because it is %s (count %d)\n", KVKL_LOG_VERBOSE,
                       vkl_groomer_card(log), enabled ? "paused" : "disabled", int(e->discarded));
        vkl_leb_release_groom(log, rec);
        return VKL_GROOM_NO_EB;
    }
    // The selector passes such an EB by; an urgent or a scanner's request
    // names it directly. Reclaimed, it would leave its predecessor's torn
    // page with later entries after it, which no attach accepts: the request
    // is dropped (nothing valid to save), and the EB is groomed as any empty
    // one once its predecessor has left the chain.
    if (vkl_groomer_marks_torn_end(log, eb)) {
        kvkl_print("%s: EB %d marks the torn end of EB %d: not groomed while that stays in the log\n", KVKL_LOG_VERBOSE,
                   vkl_groomer_card(log), int(eb), int(rec->prev));
        vkl_leb_release_groom(log, rec);
        return VKL_GROOM_NO_EB;
    }
    e->ditch = 0;
    if (log->params.cache_format && log->owner_ops) {
        // The destager stays off the EB the groomer works on. An EB the
        // oldest-first or the selection pass asked for is given up while
        // the destager reads it; any other is waited for.
        const uint32_t reason = rec->groom_reason;
        if (reason == VKL_GROOM_REASON_OLDEST || reason == VKL_GROOM_REASON_SELECTION) {
            if (!log->owner_ops->claim_eb(log, eb, false)) {
                log->owner_ops->release_eb(log);
                vkl_leb_release_groom(log, rec);
                if (reason == VKL_GROOM_REASON_OLDEST && !vkl_groomer_has_work(g)) {
                    __atomic_store_n(&g->select_requested, uint8_t(1), __ATOMIC_RELEASE);
                    vkl_groomer_signal(g);
                }
                return VKL_GROOM_NO_EB;
            }
            // The oldest EB's clean packets need no copy: the client's
            // store holds them.
            e->ditch = reason == VKL_GROOM_REASON_OLDEST ? 1 : 0;
        } else {
            log->owner_ops->claim_eb(log, eb, true);
        }
    }
    if (!vkl_groomer_has_work(g)) vkl_groomer_signal(g);
    if (eb != log->open_eb.load(std::memory_order_acquire)) return eb;
    // The append EB: the append point moves on first.
    const vkl_log_geometry& lg = log->geometry;
    const pellix_log_layout layout{lg.opener_bytes, lg.closer_bytes, lg.sector_bytes, lg.packet_bytes};
    if (varkel_sync_advance_append_point(log->dev, &layout, eb, nullptr)) {
        kvkl_print("%s: failed to advance append point\n", KVKL_LOG_ERROR, vkl_groomer_card(log));
        vkl_log_fail(log, VKL_LOG_FAIL_GROOMER);
        vkl_leb_release_groom(log, rec);
        return VKL_GROOM_NO_EB;
    }
    barrier(log);
    return eb;
}

int vkl_groomer_rewrite_leb_records(vkl_groom_engine* e, uint16_t eb)
{
    vkl_log* log = e->log;
    const uint64_t first = uint64_t(eb) * log->positions_per_eb + VKL_LOG_POS_FIRST;
    const uint64_t last = first + vkl_leb_data_capacity(log, eb);
    for (uint32_t i = log->first_eb; i < uint32_t(log->first_eb) + log->eb_count; i++) {
        const uint64_t at = __atomic_load_n(&log->ebs[i].last_leb_record, __ATOMIC_ACQUIRE);
        if (at == ~0ull || at < first || at >= last) continue;
        int rc = vkl_write_leb_record(log, uint16_t(i), 0, VARKEL_SYNC_QUEUE_HEAD | VARKEL_SYNC_GROOMER);
        if (rc) return rc;
    }
    return 0;
}

void vkl_groomer_fail_leb(vkl_log* log, uint16_t eb)
{
    vkl_log_eb* rec = &log->ebs[eb];
    const char* name = vkl_groomer_card(log);
    kvkl_state_set(&rec->proc_state, VKL_LEB_PROC_DATA_INTEGRITY_FAIL, 1, VKL_LEB_PROC_GROOM);
    const uint32_t count = __atomic_add_fetch(&log->failed_ebs, 1u, __ATOMIC_ACQ_REL);
    if (count < 9) {
        kvkl_print("%s: To ensure data integrity, LBAs in the failed LEB (%u) must be overwritten before reboot.\n",
                   KVKL_LOG_ERROR, name, unsigned(eb));
        if (count > 4) {
            if (log->owner && log->owner_ops && log->owner_ops->write_mode(log, nullptr) == VKL_WRITE_MODE_NORMAL) {
                kvkl_print("%s: WARNING: Entering reduced-write mode.\n", KVKL_LOG_ERROR, name);
                log->owner_ops->set_write_mode(log, VKL_WRITE_MODE_REDUCED, VKL_WRITE_MODE_REASON_GROOM_FAILURES);
            }
            kvkl_print("%s:*  Too many LEBs avoiding groom. Turning on write retardation. (writes will be slow)\n",
                       KVKL_LOG_ERROR, name);
            kvkl_print("%s:*  Rewrite all bad sectors to remove this limitation.\n", KVKL_LOG_ERROR, name);
        }
    } else {
        kvkl_print("%s: failing device due too many groom failures.\n", KVKL_LOG_ERROR, name);
        pellix_fail_channel(log->dev);
        kvkl_state_set(&log->state, VKL_LOG_UNRECOVERABLE_ERROR, 0);
    }
    kvkl_spin_lock(&log->lock);
    rec->deferred_reclaim = 0;
    kvkl_spin_unlock(&log->lock);
    vkl_log_eb_complete_waiters(rec, 0);
}

void vkl_groomer_dump(vkl_groom_engine* e)
{
    kvkl_spin_lock(&e->lock);
    kvkl_print("eb: %d command_error: %d\n", KVKL_LOG_VERBOSE, int(e->eb == VKL_GROOM_NO_EB ? -1 : e->eb),
               int(e->command_error));
    kvkl_print("state: %d\n", KVKL_LOG_VERBOSE, int(e->phase));
    kvkl_print("slots: %d next_read_slot: %d first_free_slot: %d last_free_slot: %d incomplete_slot: %d\n",
               KVKL_LOG_VERBOSE, int(e->slots), int(e->next_read_slot), int(e->first_free_slot), int(e->last_free_slot),
               int(e->incomplete_slot));
    kvkl_print("slots started: %d slots finished: %d\n", KVKL_LOG_VERBOSE, int(e->slots_started),
               int(e->slots_finished));
    kvkl_print("last_read_phys_addr: (%4u:%4u:%5u) max_read_pkts: %d\n", KVKL_LOG_VERBOSE, e->last_read_unit,
               e->last_read_page, e->last_read_offset, int(e->max_read_pkts));
    kvkl_print("next_write_slot: %d first_valid_slot: %d read_done: %d read_launch_error: %d aborting: %d\n",
               KVKL_LOG_VERBOSE, int(e->next_write_slot), int(e->first_valid_slot), int(e->read_done),
               int(e->read_launch_error), int(e->aborting));
    kvkl_print("writes_issued: %ld writes_completed: %ld\n", KVKL_LOG_VERBOSE, long(e->writes_issued),
               long(e->writes_completed));
    for (kvkl_list_entry* l = e->writes.flink; l != &e->writes; l = l->flink) {
        const vkl_groom_io* io = KVKL_CONTAINING_RECORD(l, vkl_groom_io, link);
        kvkl_print("write %p:\n", KVKL_LOG_VERBOSE, static_cast<const void*>(io));
        kvkl_print("  start: %d end: %d end_write_slot_total: %d", KVKL_LOG_VERBOSE, int(io->start), int(io->end),
                   int(io->end_total));
        kvkl_print("  logical_cluster_count: %d total_packets: %d my_id: %d\n", KVKL_LOG_VERBOSE, int(io->packets),
                   int(io->packets), int(io->my_id));
    }
    for (kvkl_list_entry* l = e->reads.flink; l != &e->reads; l = l->flink) {
        const vkl_groom_io* io = KVKL_CONTAINING_RECORD(l, vkl_groom_io, link);
        kvkl_print("read %p:\n", KVKL_LOG_VERBOSE, static_cast<const void*>(io));
        kvkl_print("  start_read_slot: %d end_read_slot: %d end_slot_total: %d\n", KVKL_LOG_VERBOSE, int(io->start),
                   int(io->end), int(io->end_total));
        kvkl_print("  headtrim: %d tailtrim: %d\n", KVKL_LOG_VERBOSE, int(io->head_trim), int(io->tail_trim));
    }
    kvkl_spin_unlock(&e->lock);
}
