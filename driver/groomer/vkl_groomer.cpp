// The groomer control block: set-up, start and halt, runway and water
// marks, urgency, the groom-needed test, the groom rate with its urgency
// curve, the channel scheduler's gate and accounting, and effectiveness
// history.
#include "driver/groomer/vkl_groomer.h"

#include <atomic>

#include <cerrno>
#include <climits>

#include "driver/channel/chan_hooks.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_request.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

// Percentages by shortage of free space: index 0 applies at high water or above, index 32 at low
// water or below, and values never fall in between. The last entry is so large that grooming
// practically outranks host traffic. vkl_groomer_compute_rate scales the groom cost by the entry.
const uint32_t vkl_groomer_urgency_curve[VKL_GROOMER_CURVE_POINTS] = {
    10, 12, 12, 12, 12, 13, 13, 15, 15, 15,  18,  20,  25,  30,  40,  50,     60,
    65, 70, 75, 80, 85, 90, 93, 95, 98, 100, 105, 115, 150, 200, 400, 100000,
};

namespace {

// In hundredths of a percent, so the averages start at 50 percent valid and the first rates rest
// on a middling guess.
constexpr uint32_t EFFECT_START = 5000;
// Window lengths in samples. vkl_groomer_compute_rate uses index 1, the window of 10.
constexpr uint32_t EFFECT_WINDOW[VKL_GROOMER_EFFECT_WINDOWS] = {1, 10, 100, 1000};
// A percentage of the weighted host traffic: the gate lets an urgent groom move eight times as
// much as the host.
constexpr uint32_t URGENT_RATE = 800;

const char* card(vkl_log* log) { return log->owner && log->owner_ops ? log->owner_ops->name(log) : "kcd??"; }

// Rounded up, since a block that runs one byte into another sector takes a whole further packet. A
// sector size not yet set gives 0 instead of a division by zero.
uint64_t md_block_packets(vkl_log* log)
{
    uint32_t s = log->geometry.sector_bytes;
    return s ? (VKL_MD_PAGE_BYTES + s - 1) / s : 0;
}

// Relaxed order is enough for these counters: no other data is published through them.
uint64_t load64(const uint64_t& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
void add64(uint64_t& v, uint64_t n) { __atomic_fetch_add(&v, n, __ATOMIC_RELAXED); }

vkl_groom_engine* active_engine(vkl_groomer* g) { return __atomic_load_n(&g->engine, __ATOMIC_ACQUIRE); }

}  // namespace

// The entries are positional and must follow the member order of vkl_log_agent_ops; two functions
// of the same type swapped here would still compile.
const vkl_log_agent_ops vkl_groomer_agent_ops = {
    vkl_groomer_kick,      vkl_groomer_io_issued,  vkl_groomer_io_share, vkl_groomer_note_free_space,  active_engine,
    vkl_groom_engine_lock, vkl_groomer_drop_slots, vkl_leb_request_scan, vkl_leb_request_urgent_groom,
};

// The block is zeroed, so the engine and selector pointers start out null and the rate is 0. The
// lists are made valid here already, so that requests and emptiness tests work before vkl_gc_init
// has run.
int vkl_groomer_alloc(vkl_log* log)
{
    auto* g = static_cast<vkl_groomer*>(kvkl_zalloc(sizeof(vkl_groomer), KVKL_TAG_KOBJ));
    if (!g) return -ENOMEM;
    g->log = log;
    kvkl_state_init(&g->gc_state, VKL_GC_NOT_SET_UP);
    kvkl_spin_lock_init(&g->lock);
    kvkl_list_init(&g->urgent_list);
    kvkl_list_init(&g->normal_list);
    kvkl_list_init(&g->normal_scan_list);
    kvkl_list_init(&g->urgent_scan_list);
    // The table first: whoever finds the groomer finds its table.
    log->agent_ops = &vkl_groomer_agent_ops;
    log->groomer.store(g, std::memory_order_release);
    return 0;
}

// Stops no threads itself: vkl_gc_halt must have ended the engine and selector first, since they
// use the block freed here.
void vkl_groomer_free(vkl_log* log)
{
    vkl_groomer* g = log->groomer;
    if (!g) return;
    // The channel's issue passes ask the groomer for its share and account
    // to it under the issue lock, and may still run for other users of the
    // channel: once unlinked under that lock, no pass holds it any more.
    nand_dev* dev = log->dev;
    if (dev) kvkl_spin_lock(&dev->issue_lock);
    log->groomer.store(static_cast<vkl_groomer*>(nullptr), std::memory_order_release);
    if (dev) kvkl_spin_unlock(&dev->issue_lock);
    kvkl_spin_lock_destroy(&g->lock);
    kvkl_state_destroy(&g->gc_state);
    kvkl_free(g);
}

void vkl_groomer_compute_deltas(vkl_groomer* g)
{
    vkl_log* log = g->log;
    uint64_t base =
        log->params.cache_format || log->params.sparse_format ? vkl_log_capacity(log) : log->params.capacity;
    uint64_t per_eb = log->packets_per_eb;
    // The parameters count in hundredths of a percent: 50 on a base of 1,000,000 packets gives
    // 5000. With 8000 packets per EB the delta is then raised to 8000, because space is gained in
    // whole EBs.
    g->low_water_delta = uint64_t(uint32_t(kvkl_param_GROOMER_LOW_WATER_DELTA_HPCNT)) * base / 10000;
    g->high_water_delta = uint64_t(uint32_t(kvkl_param_GROOMER_HIGH_WATER_DELTA_HPCNT)) * base / 10000;
    if (g->low_water_delta < per_eb) g->low_water_delta = per_eb;
    if (g->high_water_delta < per_eb) g->high_water_delta = per_eb;
}

namespace {
const pellix_groomer_hooks groomer_channel_hooks = {.poll_deferred = vkl_groomer_poll_deferred};
}  // namespace

// Sets up a block that is fresh or has been halted; in another state it returns -EINVAL and
// changes nothing. It starts no threads, which is left to vkl_gc_start.
int vkl_gc_init(vkl_log* log, uint32_t attach_flags)
{
    vkl_groomer* g = log->groomer;
    if (!g || kvkl_state_get(&g->gc_state) != VKL_GC_NOT_SET_UP) return -EINVAL;
    // From now on a channel's worker reaches its groomer's deferred requests
    // (one constant table; the poll finds each channel's own groomer, if any).
    pellix_groomer_hooks_install(&groomer_channel_hooks);
    kvkl_list_init(&g->urgent_list);
    kvkl_list_init(&g->normal_list);
    kvkl_list_init(&g->normal_scan_list);
    kvkl_list_init(&g->urgent_scan_list);
    g->enabled = !kvkl_param_GROOMER_DISABLE && !(attach_flags & VKL_ATTACH_NO_GROOM);
    g->scanner_enabled = !kvkl_param_DISABLE_SCANNER;
    g->paused = 0;
    g->urgent = 0;
    g->consider_idle_rate = 1;
    g->idle_groom_rate = 1;
    // Both clocks start now, so the first intervals are measured from set-up and not from tick
    // zero.
    g->last_oldest_groom = g->last_idle_check = kvkl_ticks();
    g->groomer_reads = g->groomer_writes = g->host_reads = g->host_writes = 0;
    g->host_bytes = 0;
    g->select_requested = 0;
    vkl_groomer_compute_deltas(g);
    g->effect_samples = 0;
    for (uint32_t& a : g->effect_avg) a = EFFECT_START;
    g->groom_oldest_interval_ms = 30000;
    g->groom_oldest_count = log->params.cache_format ? 1 : 0;
    g->ditch_thresholds[0] = 15;
    g->ditch_thresholds[1] = 5;
    g->ditch_thresholds[2] = 2;
    g->ditch_thresholds[3] = 1;
    // Grooming copies valid packets into free space, so without an erased EB it cannot begin.
    // Set-up still succeeds and reaches the ready state; vkl_groomer_needed just answers false.
    if (g->enabled && log->erased_count == 0) {
        kvkl_print("%s: not enough free space in data log, gc is disabled.\n", KVKL_LOG_VERBOSE, card(log));
        g->enabled = 0;
    }
    kvkl_state_set(&g->gc_state, VKL_GC_READY, 0);
    return 0;
}

// Returns 0 when running, 1 when the block is not ready, or the error of the step that failed. The
// engine starts before the selector; if the selector fails, the engine is stopped again and the
// state stays ready.
int vkl_gc_start(vkl_log* log)
{
    vkl_groomer* g = log->groomer;
    if (!g || kvkl_state_get(&g->gc_state) != VKL_GC_READY) return 1;
    int rc = vkl_groomer_start_thread(log);
    if (rc) return rc;
    rc = vkl_groomer_select_start(log);
    if (rc) {
        vkl_groomer_stop_thread(log);
        return rc;
    }
    if (!kvkl_state_set(&g->gc_state, VKL_GC_RUNNING, 1, VKL_GC_READY)) return 1;
    return 0;
}

// May be called without a log or groomer and also after a failed or omitted start. The threads
// stop in the reverse order of vkl_gc_start, selector first.
void vkl_gc_halt(vkl_log* log)
{
    vkl_groomer* g = log ? log->groomer.load() : nullptr;
    if (!g) return;
    if (kvkl_state_set(&g->gc_state, VKL_GC_HALTING, 2, VKL_GC_READY, VKL_GC_RUNNING)) {
        vkl_groomer_select_stop(log);
        vkl_groomer_stop_thread(log);
        kvkl_dbgprint("%s: %s gc halted.\n", card(log), log->name);
    }
    // This is the state vkl_gc_init demands, so the same block can be set up again without a new
    // allocation.
    kvkl_state_set(&g->gc_state, VKL_GC_NOT_SET_UP, 3, VKL_GC_NOT_SET_UP, VKL_GC_READY, VKL_GC_HALTING);
}

// The packets kept back for metadata plus five EBs. With 100 metadata blocks of 9 packets and 8000
// packets per EB that is 900 + 40000 = 40900. Each call also refreshes the two runway words in the
// log.
uint64_t vkl_groomer_runway(vkl_log* log)
{
    // The groomer keeps the metadata room in the log's two runway words.
    // Written from the groom threads and from the reserve check: atomic.
    const uint64_t blocks = vkl_mdcache_blocks(log), per_block = md_block_packets(log);
    log->runway_ebs.store(blocks, std::memory_order_relaxed);
    log->runway_eb_packets.store(per_block, std::memory_order_relaxed);
    return blocks * per_block + 5ull * log->packets_per_eb;
}

uint64_t vkl_groomer_low_water(vkl_log* log)
{
    // Continuing that example, a delta of 8000 puts low water at 48900. Without a groomer the mark
    // is the bare runway.
    return vkl_groomer_runway(log) + (log->groomer ? log->groomer.load()->low_water_delta : 0);
}

uint64_t vkl_groomer_high_water(vkl_log* log)
{
    // The high delta is added to low water, not to the runway: another 8000 gives 56900.
    return vkl_groomer_low_water(log) + (log->groomer ? log->groomer.load()->high_water_delta : 0);
}

// There is one threshold, high water: at 56900 free packets urgency is set, at 56901 it is
// cleared. The selector is signalled only when the flag goes from 0 to 1, so repeated calls with
// little space do not wake it each time. Calls before the start or after the halt have no effect.
void vkl_groomer_note_free_space(vkl_log* log, uint64_t free_packets)
{
    vkl_groomer* g = log->groomer;
    if (!g || kvkl_state_get(&g->gc_state) != VKL_GC_RUNNING) return;
    if (free_packets > vkl_groomer_high_water(log)) {
        __atomic_store_n(&g->urgent, 0u, __ATOMIC_RELEASE);
    } else if (!__atomic_load_n(&g->urgent, __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&g->urgent, 1u, __ATOMIC_RELEASE);
        vkl_groomer_signal(g);
    }
}

bool vkl_groomer_needed(vkl_log* log)
{
    vkl_groomer* g = log->groomer;
    if (!g || !g->enabled) return false;
    kvkl_spin_lock(&log->lock);
    // The tail is still being written, so there is something to groom only if the chain holds an
    // EB besides it. Head and tail are read under the log lock to get a matching pair.
    bool closed = log->head_eb != VKL_EB_NONE && log->head_eb != log->tail_eb;
    uint64_t free_packets = log->erased_packets;
    kvkl_spin_unlock(&log->lock);
    if (!closed) return false;
    if (__atomic_load_n(&g->urgent, __ATOMIC_ACQUIRE)) return true;
    // Without urgency, only a compacting log asks for grooming, and only until its free space
    // reaches the compaction target.
    return kvkl_state_get(&log->state) == VKL_LOG_COMPACTING &&
           free_packets < __atomic_load_n(&g->compaction_target, __ATOMIC_RELAXED);
}

uint64_t vkl_log_available_packets(vkl_log* log)
{
    // Under the log lock, and the tail's room as the chain counted it: an EB
    // becomes the tail before its opener is written, and writing the opener
    // resets its LEB record, which the capacity would read.
    kvkl_spin_lock(&log->lock);
    uint64_t result = log->erased_packets.load(std::memory_order_acquire);
    const uint16_t eb = log->tail_eb;
    if (eb != VKL_EB_NONE) {
        const uint64_t usable = log->ebs[eb].counted_packets;
        const uint64_t valid = __atomic_load_n(&log->ebs[eb].valid_packets, __ATOMIC_ACQUIRE);
        // The test keeps the unsigned subtraction from wrapping. With 40000 erased packets and a
        // tail counted at 8000 with 3000 valid, the result is 45000.
        if (usable > valid) result += usable - valid;
    }
    kvkl_spin_unlock(&log->lock);
    return result;
}

uint32_t vkl_groomer_compute_rate(vkl_groomer* g, uint16_t eb, uint32_t groom_reason)
{
    vkl_log* log = g->log;
    // The traffic counts restart with each EB, so the gate weighs groomer against host only since
    // the current rate was set.
    for (uint64_t* c : {&g->groomer_reads, &g->groomer_writes, &g->host_reads, &g->host_writes})
        __atomic_store_n(c, 0ull, __ATOMIC_RELAXED);
    if (groom_reason == VKL_GROOM_REASON_URGENT) {
        __atomic_store_n(&g->rate, URGENT_RATE, __ATOMIC_RELAXED);
        return URGENT_RATE;
    }
    uint32_t usable = vkl_log_eb_usable_packets(log, eb);
    int64_t valid_pct =
        usable ? int64_t(__atomic_load_n(&log->ebs[eb].valid_packets, __ATOMIC_ACQUIRE)) * 10000 / usable : 0;
    // One third is this EB's valid share and two thirds the 10-sample average, which damps
    // outliers. A share of 4000 and an average of 5500 give 5000, or 50 percent.
    int64_t v = (valid_pct + 2 * int64_t(g->effect_avg[1])) / 3;
    if (v > 10000) v = 10000;
    if (v < 0) v = 0;
    // Moving the valid part means one read and one write for the space freed, so the cost is about
    // 2v / (1 - v) in percent. At v = 5000 that is 199. The 10001 keeps the divisor above zero: a
    // full EB costs 2,000,000.
    uint64_t cost = 2 * uint64_t(v) * (1000000 / uint64_t(10001 - v)) / 10000;
    uint64_t low = vkl_groomer_low_water(log);
    uint64_t avail = vkl_log_available_packets(log);
    uint64_t d = avail > low ? avail - low : 0;
    // The clamp keeps the next subtraction from wrapping and the index within 0 to 32.
    if (d > g->high_water_delta) d = g->high_water_delta;
    // With half of the high delta left, the index is 16 and the curve gives 60, so a cost of 199
    // becomes a rate of 119. At or below low water d is 0 and the index is 32.
    uint64_t index = g->high_water_delta ? (g->high_water_delta - d) * 32 / g->high_water_delta : 0;
    const unsigned __int128 rate = (unsigned __int128)vkl_groomer_urgency_curve[index] * cost / 100;
    // The floor of 1 matters to the gate, which puts its verdict in the sign of the rate: a rate
    // of 0 would have none.
    const uint32_t r = rate == 0 ? 1u : rate > uint32_t(INT32_MAX) ? uint32_t(INT32_MAX) : uint32_t(rate);
    __atomic_store_n(&g->rate, r, __ATOMIC_RELAXED);
    return r;
}

// The size of the result is the rate, and the sign tells whether the groomer is within its share
// (positive) or over it (negative). Without a groomer, or before a first rate is computed, it is
// 0.
int32_t vkl_groomer_sched_gate(vkl_log* log)
{
    vkl_groomer* g = log->groomer;
    if (!g) return 0;
    // The products are taken in 128 bits and the rate kept below 2^31: no
    // overflow may flip the gate's sign or its verdict.
    const uint32_t r = __atomic_load_n(&g->rate, __ATOMIC_RELAXED);
    const int32_t rate = int32_t(r > uint32_t(INT32_MAX) ? uint32_t(INT32_MAX) : r);
    const unsigned __int128 groomer = (unsigned __int128)load64(g->groomer_reads) + load64(g->groomer_writes);
    // Host reads weigh one eighth of writes. With 800 bytes read and 100 written the host counts
    // 200; at a rate of 119 the groomer may reach 238 bytes, and at 239 the result turns to -119.
    // With all counts at zero the groomer is let through.
    const unsigned __int128 host = (unsigned __int128)(load64(g->host_reads) / 8) + load64(g->host_writes);
    return groomer * 100 <= host * unsigned(rate) ? rate : -rate;
}

void vkl_groomer_sched_account(vkl_log* log, const pellix_request* req)
{
    vkl_groomer* g = log->groomer;
    if (!g) return;
    uint64_t data = log->geometry.sector_bytes ? log->geometry.sector_bytes : 1;
    // Rounded up to whole packets and then charged at the full packet size: 5000 bytes with
    // 4096-byte sectors count as two packets. A request of length 0 is charged as one.
    uint64_t packets = (uint64_t(req->length) + data - 1) / data;
    uint64_t size = (packets ? packets : 1) * log->geometry.packet_bytes;
    bool groomer = req->flags & PELLIX_RF_GROOMER;
    switch (req->type) {
    case PELLIX_REQ_READ:
    case PELLIX_REQ_MASKED_READ: add64(groomer ? g->groomer_reads : g->host_reads, size); break;
    case PELLIX_REQ_APPEND: add64(groomer ? g->groomer_writes : g->host_writes, size); break;
    default: break;
    }
}

// The channel's scheduler hooks as the log's operation table names them.
int32_t vkl_groomer_io_share(vkl_groomer* g) { return g ? vkl_groomer_sched_gate(g->log) : 0; }
// The operation table passes the request untyped; it must point to a pellix_request.
void vkl_groomer_io_issued(vkl_groomer* g, const void* req)
{
    if (g) vkl_groomer_sched_account(g->log, static_cast<const pellix_request*>(req));
}

// Records how full an EB was when picked, in hundredths of a percent. A higher sample means more
// data had to be moved, and it raises later rates through the 10-sample average.
void vkl_groomer_note_effectiveness(vkl_groomer* g, uint32_t valid_at_pick, uint16_t eb)
{
    uint32_t usable = vkl_log_eb_usable_packets(g->log, eb);
    uint64_t s = usable ? uint64_t(valid_at_pick) * 10000 / usable : 0;
    int32_t sample = int32_t(s > 10000 ? 10000 : s);
    // Only the groom thread writes these; the information tree and the
    // groomer-state request read them on their own threads.
    std::atomic_ref<uint32_t>(g->effect_samples).store(g->effect_samples + 1, std::memory_order_relaxed);
    for (uint32_t i = 0; i < VKL_GROOMER_EFFECT_WINDOWS; i++) {
        uint32_t w = EFFECT_WINDOW[i];
        // The window of one holds the sample itself; the formula below would overshoot it by half.
        if (w == 1) {
            std::atomic_ref<uint32_t>(g->effect_avg[i]).store(uint32_t(sample), std::memory_order_relaxed);
            continue;
        }
        int32_t avg = int32_t(g->effect_avg[i]);
        int32_t delta = sample - avg;
        // Each step is one and a half times the difference, divided by the window. From 5000 a
        // sample of 8000 moves the 10-window by 4500 / 10 to 5450. The division drops fractions,
        // so the 1000-window does not move for differences of up to 666.
        avg += (delta + (delta >> 1)) / int32_t(w);
        std::atomic_ref<uint32_t>(g->effect_avg[i]).store(uint32_t(avg), std::memory_order_relaxed);
    }
}

void vkl_groomer_note_host_bytes(vkl_log* log, uint64_t bytes)
{
    // This total is separate from host_reads and host_writes, which are cleared for each groomed
    // EB.
    if (vkl_groomer* g = log->groomer) add64(g->host_bytes, bytes);
}

// The lock covers only the look at the two pointers and is released before the wake and the
// signal. Either part may be absent and is then skipped.
void vkl_groomer_kick(vkl_groomer* g)
{
    if (!g) return;
    kvkl_spin_lock(&g->lock);
    bool engine = g->engine != nullptr;
    bool selector = g->gselect != nullptr;
    kvkl_spin_unlock(&g->lock);
    if (engine) vkl_groomer_wake(g);
    if (selector) vkl_groomer_signal(g);
}

bool vkl_groomer_wait_log_runs(vkl_log* log)
{
    kvkl_state_wait(&log->state, 4, VKL_LOG_RUNNING, VKL_LOG_COMPACTING, VKL_LOG_AGENTS_QUIESCING,
                    VKL_LOG_UNRECOVERABLE_ERROR);
    // The wait returns with the state's lock held, so this reads the very state that ended it.
    // Quiescing and unrecoverable error both yield false, and the thread should not begin work.
    const uint32_t start = kvkl_state_get(&log->state);
    kvkl_state_unlock(&log->state);
    return start == VKL_LOG_RUNNING || start == VKL_LOG_COMPACTING;
}

// Waits without a time limit and does not ask the engine to pause, so the caller must have seen to
// that first.
void vkl_groomer_wait_parked(vkl_groom_engine* engine)
{
    // A log that fails while compacting stops the engine instead of
    // parking it: either ends the wait.
    kvkl_state* s = vkl_groom_engine_state(engine);
    kvkl_state_wait(s, 2, VKL_GRM_WAITING, VKL_GRM_STOPPED);
    kvkl_state_unlock(s);
}

// True means there is no busy engine to wait for any more, which includes a groomer that is not
// running or has no engine. The pause flag stays set after a wait, even one that timed out, and is
// not cleared here.
bool vkl_groomer_pause_busy(vkl_groomer* g, int64_t timeout_us)
{
    if (!g || kvkl_state_get(&g->gc_state) != VKL_GC_RUNNING) return true;
    kvkl_spin_lock(&g->lock);
    vkl_groom_engine* engine = g->engine;
    kvkl_spin_unlock(&g->lock);
    if (!engine) return true;
    kvkl_state* s = vkl_groom_engine_state(engine);
    if (kvkl_state_get(s) != VKL_GRM_BUSY) return true;
    // The flag must be set before the wait, since it is what makes the engine park after its
    // current EB.
    __atomic_store_n(&g->paused, 1u, __ATOMIC_RELEASE);
    // The engine finishes the EB it has and then waits; one that stops
    // (its log failed) ends the wait too.
    if (kvkl_state_wait_timeout(s, timeout_us, 0, 2, VKL_GRM_WAITING, VKL_GRM_STOPPED) != 1) return false;
    // Only a wait that reached one of the states holds the state's lock; the timeout path returns
    // without releasing it.
    kvkl_state_unlock(s);
    return true;
}
