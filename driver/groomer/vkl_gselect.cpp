// The groom selector: one thread per attached log that decides when and
// which erase blocks to groom - at once while grooming is urgent, when the
// device is idle, and periodically for the oldest blocks of the chain.
#include <atomic>
#include <algorithm>
#include <cerrno>

#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/readpath.h"
#include "driver/groomer/vkl_groom_engine.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_logfile.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

constexpr uint32_t STOP = 1, EXITED = 2;
constexpr uint64_t IDLE_FIRST_US = 5000000, URGENT_STEP_US = 100000, PAUSED_STEP_US = 200000, CACHE_STEP_US = 10000000,
                   NOT_IDLE_US = 1000000, IDLE_WORK_US = 250000, IDLE_AGAIN_US = 20000, MIN_DELAY_US = 10000;
// An oldest-groom interval of 0 would make every wait zero: the selector
// still pauses this long between passes.
constexpr uint64_t ZERO_INTERVAL_PAUSE_US = URGENT_STEP_US;

bool stop_set(const vkl_gselect* s) { return __atomic_load_n(&s->flags, __ATOMIC_ACQUIRE) & STOP; }

bool log_ends(vkl_log* log)
{
    const uint32_t st = kvkl_state_get(&log->state);
    return st == VKL_LOG_AGENTS_QUIESCING || st == VKL_LOG_UNRECOVERABLE_ERROR;
}

uint64_t tick_us() { return 1000000 / (kvkl_ticks_per_second() ? kvkl_ticks_per_second() : 1); }

bool data_eb(vkl_log* log, uint32_t eb)
{
    const pellix_lebmap_leb_record* r = pellix_leb_record(log->dev, eb);
    return !pellix_leb_is_map_copy(log->dev, eb) && (!log->dev->lebmap || (r && r->role == 0));
}

bool has_closed_eb(vkl_log* log)
{
    kvkl_spin_lock(&log->lock);
    const bool closed = log->head_eb != VKL_EB_NONE && log->head_eb != log->tail_eb;
    kvkl_spin_unlock(&log->lock);
    return closed;
}

void exited(vkl_gselect* s)
{
    kvkl_spin_lock(&s->lock);
    __atomic_fetch_or(&s->flags, EXITED, __ATOMIC_ACQ_REL);
    kvkl_cv_broadcast(&s->cv);
    kvkl_spin_unlock(&s->lock);
}

void select_thread(void* arg)
{
    auto* s = static_cast<vkl_gselect*>(arg);
    vkl_groomer* g = s->g;
    vkl_log* log = g->log;
    vkl_groomer_bind_node(log);
    __atomic_store_n(&s->running, 1u, __ATOMIC_RELEASE);
    if (!vkl_groomer_wait_log_runs(log)) {
        exited(s);
        return;
    }
    const bool cache = log->params.cache_format;
    uint64_t now = kvkl_time_us();
    kvkl_spin_lock(&s->lock);
    s->next_idle_check = now + IDLE_FIRST_US;
    s->next_oldest_groom = now + uint64_t(__atomic_load_n(&g->groom_oldest_interval_ms, __ATOMIC_RELAXED)) * 1000;
    kvkl_spin_unlock(&s->lock);
    // Whether the last urgent pass found an EB to groom: a pass that found
    // none waits before it looks again (no candidate yet is no reason to spin).
    bool found = true;
    while (!stop_set(s) && !log_ends(log)) {
        __atomic_fetch_add(&s->passes, 1ull, __ATOMIC_RELAXED);
        const bool enabled = __atomic_load_n(&g->enabled, __ATOMIC_ACQUIRE);
        const bool paused = __atomic_load_n(&g->paused, __ATOMIC_ACQUIRE);
        const uint64_t interval = uint64_t(__atomic_load_n(&g->groom_oldest_interval_ms, __ATOMIC_RELAXED)) * 1000;
        now = kvkl_time_us();
        kvkl_spin_lock(&s->lock);
        uint64_t deadline = s->next_idle_check;
        if (!cache && s->next_oldest_groom < deadline) deadline = s->next_oldest_groom;
        int64_t wait = int64_t(deadline) - int64_t(now);
        if (wait >= 0 && uint64_t(wait) < tick_us()) wait = int64_t(tick_us());
        if (enabled && wait > int64_t(interval)) {
            wait = int64_t(interval);
            s->next_idle_check = now + URGENT_STEP_US;
            s->next_oldest_groom = now + interval;
        }
        if (interval == 0 && wait < int64_t(ZERO_INTERVAL_PAUSE_US)) wait = int64_t(ZERO_INTERVAL_PAUSE_US);
        kvkl_spin_unlock(&s->lock);
        if (wait > 0) {
            bool skip = false;
            if (enabled && !paused)
                skip = stop_set(s) || (found && !vkl_groomer_has_work(g) && vkl_groomer_needed(log)) || log_ends(log);
            if (interval == 0) skip = stop_set(s) || log_ends(log);
            if (!skip) {
                kvkl_spin_lock(&s->lock);
                s->busy = 0;
                if (!stop_set(s)) kvkl_cv_wait(&s->cv, &s->lock, wait, 1);
                s->busy = 1;
                kvkl_spin_unlock(&s->lock);
            }
        }
        if (stop_set(s) || log_ends(log)) break;
        now = kvkl_time_us();
        if (!enabled || paused) {
            kvkl_spin_lock(&s->lock);
            s->next_idle_check = s->next_oldest_groom = now + PAUSED_STEP_US;
            kvkl_spin_unlock(&s->lock);
            continue;
        }
        if (has_closed_eb(log) && vkl_groomer_needed(log)) {
            if (!vkl_groomer_has_work(g)) {
                if (!cache)
                    vkl_groomer_select(g);
                else if (__atomic_exchange_n(&g->select_requested, uint8_t(0), __ATOMIC_ACQ_REL))
                    vkl_groomer_select(g);
                else
                    vkl_groomer_groom_oldest(s);
            }
            found = vkl_groomer_has_work(g);
            kvkl_spin_lock(&s->lock);
            s->next_idle_check = now + URGENT_STEP_US;
            kvkl_spin_unlock(&s->lock);
        } else if (cache) {
            kvkl_spin_lock(&s->lock);
            s->next_idle_check = now + CACHE_STEP_US;
            kvkl_spin_unlock(&s->lock);
        } else if (s->next_idle_check <= now + tick_us()) {
            uint64_t next;
            if (!vkl_groomer_is_idle(g)) {
                next = now + NOT_IDLE_US;
            } else if (vkl_groomer_has_work(g)) {
                next = now + IDLE_WORK_US;
            } else {
                const uint64_t bytes = vkl_groomer_select(g);
                if (!vkl_groomer_has_work(g))
                    next = now + NOT_IDLE_US;
                else
                    next = now + (bytes ? vkl_groomer_rate_delay(g, bytes) : IDLE_AGAIN_US);
            }
            kvkl_spin_lock(&s->lock);
            s->next_idle_check = next;
            kvkl_spin_unlock(&s->lock);
        }
        if (!cache && s->next_oldest_groom <= now + tick_us()) {
            vkl_groomer_groom_oldest(s);
            const uint32_t count = __atomic_load_n(&g->groom_oldest_count, __ATOMIC_RELAXED);
            kvkl_spin_lock(&s->lock);
            s->next_oldest_groom += interval * (count ? count : 1);
            if (s->next_oldest_groom < now) s->next_oldest_groom = now + interval;
            kvkl_spin_unlock(&s->lock);
        }
        if (vkl_groomer_has_work(g)) vkl_groomer_wake(g);
        if (kvkl_state_get(&log->state) == VKL_LOG_COMPACTING)
            log->progress_count.store(log->erased_count.load(std::memory_order_acquire), std::memory_order_release);
    }
    exited(s);
}

}  // namespace

// Whether `eb`, holding nothing valid, is what lets the next attach take
// the unreadable last page of the EB before it in the chain for one a power
// cut tore: the recovery that found that page opened `eb` after it and left
// it holding its opener alone. The log's reader decides this by the same
// test. Such an EB waits until its predecessor leaves the chain (or its
// last page reads).
bool vkl_groomer_marks_torn_end(vkl_log* log, uint16_t eb)
{
    if (eb >= log->dev->num_erase_blocks || __atomic_load_n(&log->ebs[eb].valid_packets, __ATOMIC_ACQUIRE))
        return false;
    return vkl_log_eb_marks_torn_end(log, eb);
}

void vkl_groomer_groom_oldest(vkl_gselect* s)
{
    vkl_groomer* g = s->g;
    vkl_log* log = g->log;
    const uint32_t want = __atomic_load_n(&g->groom_oldest_count, __ATOMIC_RELAXED);
    if (want) {
        uint32_t requested = 0;
        kvkl_spin_lock(&log->lock);
        uint16_t eb = log->head_eb;
        const uint16_t tail = log->tail_eb;
        uint16_t chain[64];
        uint32_t n = 0;
        while (eb != 0 && eb != VKL_EB_NONE && eb != tail && n < want && n < 64) {
            chain[n++] = eb;
            eb = log->ebs[eb].next;
        }
        kvkl_spin_unlock(&log->lock);
        for (uint32_t i = 0; i < n && requested < want; i++) {
            vkl_groomer_check_failed_leb(log, chain[i]);
            vkl_log_eb* e = &log->ebs[chain[i]];
            if (kvkl_state_get(&e->proc_state) == VKL_LEB_PROC_NORMAL &&
                kvkl_state_get(&e->func_state) == VKL_LEB_FUNC_CLOSED && !vkl_groomer_marks_torn_end(log, chain[i]) &&
                vkl_leb_request_groom(log, chain[i], VKL_GROOM_REASON_OLDEST) == 0)
                requested++;
        }
    }
    __atomic_store_n(&g->last_oldest_groom, kvkl_ticks(), __ATOMIC_RELAXED);
}

uint64_t vkl_groomer_select(vkl_groomer* g)
{
    vkl_log* log = g->log;
    nand_dev* dev = log->dev;
    const uint32_t pdb = dev->packet_data_bytes ? dev->packet_data_bytes : log->geometry.sector_bytes;
    const int64_t half = int64_t(pdb ? vkl_groomer_request_bytes(log) / pdb : 0) / 2;
    int64_t a_key = -1, a_valid = 0, a_cap = 0, b_reclaim = 0;
    uint32_t a_erase = 0;
    int32_t a = -1, b = -1;
    // A cache log keeps the EB the destager reads, and EBs with less than a
    // quarter to reclaim (their clean packets cost nothing to keep).
    const bool cache = log->params.cache_format;
    const uint16_t destaging = cache && log->owner_ops ? log->owner_ops->working_eb(log) : uint16_t(0xFFFF);
    // An EB just closed whose appends have not all completed reads emptier
    // than it is (a completion sets its packets' bits): taken for the
    // emptiest, it copied nearly a whole EB. Such EBs are looked at only
    // when no other is a candidate.
    for (int settled_only = 1; settled_only >= 0 && a < 0; settled_only--) {
        for (uint32_t eb = log->first_eb; eb < uint32_t(log->first_eb) + log->eb_count; eb++) {
            if (settled_only) vkl_groomer_check_failed_leb(log, uint16_t(eb));
            vkl_log_eb* e = &log->ebs[eb];
            const uint32_t ps = kvkl_state_get(&e->proc_state);
            if (ps < VKL_LEB_PROC_NORMAL || ps > VKL_LEB_PROC_PENDING_URGENT_SCAN ||
                kvkl_state_get(&e->func_state) != VKL_LEB_FUNC_CLOSED || !data_eb(log, eb))
                continue;
            if (settled_only && !vkl_log_eb_appends_done(log, uint16_t(eb))) continue;
            // The margin of half a request keeps nearly full EBs out; on EBs
            // smaller than a few requests it is at most a 32nd of the EB. (A
            // quarter kept every EB out once all were over three quarters
            // valid, and with nothing to groom the host's writes stood still.)
            const int64_t usable = vkl_log_eb_usable_packets(log, uint16_t(eb));
            const int64_t cap = usable - std::min(half, usable / 32);
            const int64_t valid = __atomic_load_n(&e->valid_packets, __ATOMIC_ACQUIRE);
            const int64_t reclaimable = cap - valid;
            if (reclaimable < 1 || (cache && (eb == destaging || reclaimable < cap / 4))) continue;
            if (!valid && vkl_groomer_marks_torn_end(log, uint16_t(eb))) continue;
            const pellix_eb_info* info = pellix_eb_info_get(dev, eb);
            const uint32_t erase = info ? __atomic_load_n(&info->erase_count, __ATOMIC_RELAXED) : 0;
            const int64_t key = valid / 32;
            if (a < 0 || key < a_key || (key == a_key && erase < a_erase)) {
                a = int32_t(eb);
                a_key = key;
                a_valid = valid;
                a_cap = cap;
                a_erase = erase;
            }
            if (b < 0 || reclaimable > b_reclaim) {
                b = int32_t(eb);
                b_reclaim = reclaimable;
            }
        }
    }
    if (a < 0) return 0;
    const uint32_t chosen = a_valid * 100 / a_cap < 20 ? uint32_t(a) : uint32_t(b);
    if (vkl_leb_request_groom(log, chosen, VKL_GROOM_REASON_SELECTION)) return 0;
    return uint64_t(__atomic_load_n(&log->ebs[chosen].valid_packets, __ATOMIC_ACQUIRE)) * pdb;
}

bool vkl_groomer_is_idle(vkl_groomer* g)
{
    vkl_log* log = g->log;
    const uint64_t now = kvkl_ticks();
    const uint64_t last = __atomic_load_n(&g->last_idle_check, __ATOMIC_RELAXED);
    const uint64_t per_second = kvkl_ticks_per_second() ? kvkl_ticks_per_second() : 1;
    if (now - last < per_second && last != 0) return __atomic_load_n(&g->idle, __ATOMIC_RELAXED);
    const uint64_t bytes = __atomic_exchange_n(&g->host_bytes, 0ull, __ATOMIC_ACQ_REL);
    __atomic_store_n(&g->last_idle_check, now, __ATOMIC_RELAXED);
    const uint32_t idle_rate = __atomic_load_n(&g->idle_groom_rate, __ATOMIC_RELAXED);
    const uint32_t consider = __atomic_load_n(&g->consider_idle_rate, __ATOMIC_RELAXED);
    bool idle = false;
    if (idle_rate &&
        (!log->owner || !log->owner_ops || log->owner_ops->write_mode(log, nullptr) == VKL_WRITE_MODE_NORMAL) &&
        uint64_t(log->erased_count.load(std::memory_order_acquire)) * 2 <= log->eb_count) {
        // 128-bit products: neither side may wrap for any counter value.
        idle = (unsigned __int128)(bytes >> 20) * per_second < (unsigned __int128)consider * (now - last);
    }
    __atomic_store_n(&g->idle, uint8_t(idle), __ATOMIC_RELAXED);
    return idle;
}

uint64_t vkl_groomer_rate_delay(vkl_groomer* g, uint64_t bytes)
{
    vkl_log* log = g->log;
    const uint64_t ebs = log->eb_count ? log->eb_count : 1;
    const uint64_t free_pct = uint64_t(log->erased_count.load(std::memory_order_acquire)) * 100 / ebs;
    const uint64_t factor = free_pct < 5 ? 100 - 20 * free_pct : 1;
    const uint64_t divisor = uint64_t(__atomic_load_n(&g->idle_groom_rate, __ATOMIC_RELAXED)) * factor;
    if (!divisor) return MIN_DELAY_US;
    const uint64_t delay = uint64_t((unsigned __int128)bytes * 1000000 / (1u << 20) / divisor);
    return delay > MIN_DELAY_US ? delay : MIN_DELAY_US;
}

int vkl_groomer_select_start(vkl_log* log)
{
    vkl_groomer* g = log->groomer;
    if (!g) return -EINVAL;
    auto* s = static_cast<vkl_gselect*>(kvkl_zalloc(sizeof(vkl_gselect), KVKL_TAG_KOBJ));
    if (!s) {
        kvkl_print("%s ERROR: Unable to alloc memory for groom selector, thread exiting.\n", KVKL_LOG_ERROR,
                   vkl_groomer_card(log));
        return -ENOMEM;
    }
    s->g = g;
    s->busy = 1;
    kvkl_spin_lock_init(&s->lock);
    kvkl_cv_init(&s->cv);
    kvkl_spin_lock(&g->lock);
    if (g->gselect) {
        kvkl_spin_unlock(&g->lock);
        kvkl_cv_destroy(&s->cv);
        kvkl_spin_lock_destroy(&s->lock);
        kvkl_free(s);
        return -EBUSY;
    }
    g->gselect = s;
    kvkl_spin_unlock(&g->lock);
    if (kvkl_state_get(&log->state) == VKL_LOG_RUNNING) vkl_groomer_run_deferred(log);
    int rc = kvkl_create_thread(select_thread, s, static_cast<pellix_pipeline*>(log->dev->pipeline), "%s-gselect",
                                vkl_groomer_card(log));
    if (rc) {
        kvkl_spin_lock(&g->lock);
        g->gselect = nullptr;
        kvkl_spin_unlock(&g->lock);
        kvkl_cv_destroy(&s->cv);
        kvkl_spin_lock_destroy(&s->lock);
        kvkl_free(s);
    }
    return rc;
}

void vkl_groomer_select_stop(vkl_log* log)
{
    vkl_groomer* g = log->groomer;
    if (!g) return;
    kvkl_spin_lock(&g->lock);
    vkl_gselect* s = g->gselect;
    g->gselect = nullptr;
    kvkl_spin_unlock(&g->lock);
    if (!s) return;
    kvkl_spin_lock(&s->lock);
    __atomic_fetch_or(&s->flags, STOP, __ATOMIC_ACQ_REL);
    kvkl_cv_broadcast(&s->cv);
    while (!(__atomic_load_n(&s->flags, __ATOMIC_ACQUIRE) & EXITED))
        kvkl_cv_wait(&s->cv, &s->lock, KVKL_WAIT_FOREVER, 0);
    kvkl_spin_unlock(&s->lock);
    kvkl_cv_destroy(&s->cv);
    kvkl_spin_lock_destroy(&s->lock);
    kvkl_free(s);
}

void vkl_groomer_signal(vkl_groomer* g)
{
    if (!g) return;
    kvkl_spin_lock(&g->lock);
    if (vkl_gselect* s = g->gselect) {
        kvkl_spin_lock(&s->lock);
        if (!s->busy) kvkl_cv_broadcast(&s->cv);
        kvkl_spin_unlock(&s->lock);
    }
    kvkl_spin_unlock(&g->lock);
}
