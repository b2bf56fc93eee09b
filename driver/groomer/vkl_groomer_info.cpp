// The "groomer" directory of an attached log in the information tree: the
// groomer's state, statistics and water marks, and its tunables, read and
// changed at run time (not kept across attaches).
//
// The nodes that read the groom engine take the control block's lock (and,
// for "internals", the engine's) so that an engine being stopped is never
// read after it is freed; without an engine they show nothing of it.
#include <atomic>
#include <cerrno>
#include <cstring>

#include "driver/groomer/vkl_groom_engine.h"
#include "driver/groomer/vkl_scanner.h"
#include "driver/log/vkl_log.h"
#include "driver/platform/services/kinfo.h"
#include "driver/platform/services/kvkl_print.h"
#include "include/talvex/ioctl_info.h"

namespace {

// Octal permission bits: RO lets everyone read, while RW adds writing for the owner alone.
constexpr uint32_t RO = 0444, RW = 0644;
// Entry i is the sample count behind effect_avg[i], so the order here must match the order in
// which the averages are kept. If the window constant grows and no entry is added, the new element
// is zero.
constexpr uint32_t EFFECT_WINDOW[VKL_GROOMER_EFFECT_WINDOWS] = {1, 10, 100, 1000};
// The out-of-range message in max_vbm_ranges_value spells this limit out as text, so the two have
// to change together.
constexpr uint32_t MAX_VBM_RANGES = 100;

const char* dev_name(vkl_log* log) { return vkl_groomer_card(log); }

// Value access: a read copies `v` out, a write hands the new value back.
template <typename T>
bool read_value(kinfo_access* rd, T v)
{
    // A null access means the node is being written, and a buffer shorter than T is left
    // untouched. The accessors below ignore this result and still return 0, so a short read is not
    // reported as an error.
    if (!rd || rd->length < sizeof(T)) return false;
    std::memcpy(rd->buf, &v, sizeof(T));
    return true;
}
// The counterpart for writes: `*v` changes only when the caller supplied at least sizeof(T) bytes.
// Accessors test the result before they store anything, so a short write leaves the setting as it
// was.
template <typename T>
bool written_value(kinfo_access* wr, T* v)
{
    if (!wr || wr->length < sizeof(T)) return false;
    std::memcpy(v, wr->buf, sizeof(T));
    return true;
}

// Takes the groomer's lock first and the engine's inside it. Any other path that needs both has to
// keep this order, or the two can deadlock. Holding both across all the prints makes the slot
// numbers one consistent snapshot.
int internals_show(kinfo_show_ctx* out, void* ctx)
{
    vkl_groomer* g = static_cast<vkl_log*>(ctx)->groomer;
    kvkl_spin_lock(&g->lock);
    vkl_groom_engine* e = g->engine;
    if (!e) {
        kvkl_spin_unlock(&g->lock);
        kinfo_printf(out, "no groom engine\n");
        return 0;
    }
    kvkl_spin_lock(&e->lock);
    // The "no EB" marker is shown as -1, so that it can't be mistaken for a block number.
    kinfo_printf(out, "EB: %d\n", e->eb == VKL_GROOM_NO_EB ? -1 : int(e->eb));
    kinfo_printf(out, "Slots: %d\n", int(e->slots));
    kinfo_printf(out, "first free: %d\n", int(e->first_free_slot));
    kinfo_printf(out, "incomplete: %d\n", int(e->incomplete_slot));
    kinfo_printf(out, "next read: %d\n", int(e->next_read_slot));
    kinfo_printf(out, "first valid: %d\n", int(e->first_valid_slot));
    kinfo_printf(out, "next logical: %d\n", int(e->next_logical));
    kinfo_printf(out, "next write: %d\n", int(e->next_write_slot));
    kinfo_printf(out, "last free: %d\n", int(e->last_free_slot));
    kinfo_printf(out, "slots read: %d\n", int(e->slots_started));
    kinfo_printf(out, "slots_finished: %d\n", int(e->slots_finished));
    kinfo_printf(out, "expecting logical packet: %llu\n", static_cast<unsigned long long>(e->expecting_logical));
    // The two pending flags are derived from the phase: 1 prints read pending YES, 3 prints write
    // pending YES, and any other phase prints NO for both.
    kinfo_printf(out, "state = %d - read_done = %d - read pending %s - write pending %s - error%d\n", int(e->phase),
                 int(e->read_done), e->phase == 1 ? "YES" : "NO", e->phase == 3 ? "YES" : "NO", int(e->command_error));
    kvkl_spin_unlock(&e->lock);
    kvkl_spin_unlock(&g->lock);
    return 0;
}

// These totals live in the log, not in the engine, so they need no lock and show even without an
// engine. Each is loaded separately: vkl_leb_reclaim_end adds to the block count before the byte
// count, so a read between the two can show one block more than the bytes account for.
int stats_show(kinfo_show_ctx* out, void* ctx)
{
    vkl_log* log = static_cast<vkl_log*>(ctx);
    kinfo_printf(out, "Blocks Erased: %d Bytes: %llu\n", int(log->groom_ebs_erased.load(std::memory_order_relaxed)),
                 static_cast<unsigned long long>(log->groom_bytes_erased.load(std::memory_order_relaxed)));
    kinfo_printf(out, "Data copied: %llu\n",
                 static_cast<unsigned long long>(log->groom_bytes_copied.load(std::memory_order_relaxed)));
    return 0;
}

int state_show(kinfo_show_ctx* out, void* ctx)
{
    vkl_groomer* g = static_cast<vkl_log*>(ctx)->groomer;
    kvkl_spin_lock(&g->lock);
    // The state is sampled under the lock because the engine may go away once it is released.
    // Without an engine, state 0 is what gets named.
    const uint32_t state = g->engine ? kvkl_state_get(vkl_groom_engine_state(g->engine)) : 0;
    kvkl_spin_unlock(&g->lock);
    kinfo_printf(out, "%s\n", vkl_groom_engine_state_name(state));
    return 0;
}

int effectiveness_show(kinfo_show_ctx* out, void* ctx)
{
    vkl_groomer* g = static_cast<vkl_log*>(ctx)->groomer;
    for (uint32_t i = 0; i < VKL_GROOMER_EFFECT_WINDOWS; i++) {
        const uint32_t w = EFFECT_WINDOW[i];
        kinfo_printf(out, "last %u sample%s: ", w, w == 1 ? "" : "s");
        // A window is shown only once it has been filled. With 50 samples, the windows of 1 and 10
        // print an average, while those of 100 and 1000 print "insufficient data".
        if (std::atomic_ref<uint32_t>(g->effect_samples).load(std::memory_order_relaxed) >= w) {
            const int32_t avg = int32_t(std::atomic_ref<uint32_t>(g->effect_avg[i]).load(std::memory_order_relaxed));
            // Averages are kept in hundredths: 1234 prints as 12.34, and 905 as 9.05, where the
            // %02d keeps the leading zero.
            kinfo_printf(out, "%d.%02d\n", avg / 100, avg % 100);
        } else {
            kinfo_printf(out, "insufficient data\n");
        }
    }
    return 0;
}

int active_eb_value(void* v, uint32_t, kinfo_access* rd, kinfo_access*)
{
    read_value<uint32_t>(rd, static_cast<vkl_log*>(v)->active_eb.load(std::memory_order_acquire));
    return 0;
}
int runway_value(void* v, uint32_t, kinfo_access* rd, kinfo_access*)
{
    read_value<uint64_t>(rd, vkl_groomer_runway(static_cast<vkl_log*>(v)));
    return 0;
}
int low_water_value(void* v, uint32_t, kinfo_access* rd, kinfo_access*)
{
    read_value<uint64_t>(rd, vkl_groomer_low_water(static_cast<vkl_log*>(v)));
    return 0;
}
int high_water_value(void* v, uint32_t, kinfo_access* rd, kinfo_access*)
{
    read_value<uint64_t>(rd, vkl_groomer_high_water(static_cast<vkl_log*>(v)));
    return 0;
}

// The two deltas: at least one EB of packets; a change re-runs the reserve
// check so that urgency follows the new marks at once.
int delta_value(vkl_log* log, uint64_t vkl_groomer::*field, const char* which, kinfo_access* rd, kinfo_access* wr)
{
    vkl_groomer* g = log->groomer;
    uint64_t v = 0;
    // Both directions run under the log's lock, since the field is a plain 64-bit value and the
    // reserve check below is called with that lock held, as in vkl_leb_reclaim_end.
    kvkl_spin_lock(&log->lock);
    if (rd) {
        read_value<uint64_t>(rd, g->*field);
    } else if (written_value(wr, &v)) {
        // With 1000 packets per EB, 999 is refused and the old delta stays, while 1000 is
        // accepted. The refusal shows only in the log message, as the accessor returns 0 either
        // way.
        if (v < log->packets_per_eb) {
            kvkl_print("%s: %s water delta %llu too small (minimum %u) for log %s\n", KVKL_LOG_VERBOSE, dev_name(log),
                       which, static_cast<unsigned long long>(v), log->packets_per_eb, log->name);
        } else {
            g->*field = v;
            kvkl_print("%s: set %s water delta to %llu packets for log %s\n", KVKL_LOG_VERBOSE, dev_name(log), which,
                       static_cast<unsigned long long>(v), log->name);
            vkl_log_check_reserve(log);
        }
    }
    kvkl_spin_unlock(&log->lock);
    return 0;
}
int low_delta_value(void* v, uint32_t, kinfo_access* rd, kinfo_access* wr)
{
    return delta_value(static_cast<vkl_log*>(v), &vkl_groomer::low_water_delta, "low", rd, wr);
}
int high_delta_value(void* v, uint32_t, kinfo_access* rd, kinfo_access* wr)
{
    return delta_value(static_cast<vkl_log*>(v), &vkl_groomer::high_water_delta, "high", rd, wr);
}

// For tunables that take any 32-bit value, zero included. No lock is held, so the atomic load and
// store are what keep a concurrent reader from seeing a torn value.
int plain_u32(uint32_t* field, kinfo_access* rd, kinfo_access* wr)
{
    uint32_t v = 0;
    if (rd)
        read_value<uint32_t>(rd, __atomic_load_n(field, __ATOMIC_RELAXED));
    else if (written_value(wr, &v))
        __atomic_store_n(field, v, __ATOMIC_RELAXED);
    return 0;
}
// vkl_groomer_is_idle compares this with the host bytes counted since its last check, in MiB per
// second. At 30, 50 MiB over two seconds counts as idle, because 50 is less than 60. At 0 the log
// never counts as idle.
int consider_idle_value(void* v, uint32_t, kinfo_access* rd, kinfo_access* wr)
{
    return plain_u32(&static_cast<vkl_log*>(v)->groomer.load()->consider_idle_rate, rd, wr);
}
// The pace of idle grooming in MiB per second, used by vkl_groomer_rate_delay: at 16, an EB with
// 64 MiB valid is followed by a pause of 4 seconds, or less when under 5% of the EBs are erased.
// At 0, vkl_groomer_is_idle finds the log busy at its next fresh check, which stops idle
// selection.
int idle_groom_value(void* v, uint32_t, kinfo_access* rd, kinfo_access* wr)
{
    return plain_u32(&static_cast<vkl_log*>(v)->groomer.load()->idle_groom_rate, rd, wr);
}

int buffer_size_value(void* v, uint32_t, kinfo_access* rd, kinfo_access* wr)
{
    vkl_log* log = static_cast<vkl_log*>(v);
    vkl_groomer* g = log->groomer;
    const uint32_t request_kib = vkl_groomer_request_bytes(log) / 1024;
    const uint32_t min = 3 * request_kib;
    // The bounds, in KiB, follow from the request size. A 256 KiB request gives a minimum of 768
    // and a maximum of 14745 (90% of 64 requests). A 512 KiB request would give 29491, so the cap
    // of 16384 applies.
    uint64_t limit = uint64_t(request_kib) * 64 * 90 / 100;
    const uint32_t max = uint32_t(limit < 16384 ? limit : 16384);
    uint32_t size = 0;
    // A short write has to leave here: otherwise size would still be 0 and be reported as too
    // small.
    if (wr && !written_value(wr, &size)) return 0;
    kvkl_spin_lock(&g->lock);
    vkl_groom_engine* e = g->engine;
    if (rd) {
        // Without an engine a read gives 0, and a write falls through every branch below and is
        // dropped, because the size is kept in the engine itself.
        read_value<uint32_t>(rd, e ? __atomic_load_n(&e->buffer_kib, __ATOMIC_RELAXED) : 0);
    } else if (e && size < min) {
        kvkl_print("%s: set groomer buffer size too small (%u min %u) for log %s\n", KVKL_LOG_VERBOSE, dev_name(log),
                   size, min, log->name);
    } else if (e && size > max) {
        kvkl_print("%s: set groomer buffer size too large (%u max %u) for log %s\n", KVKL_LOG_VERBOSE, dev_name(log),
                   size, max, log->name);
    } else if (e) {
        // The ring takes the new size when the next EB starts.
        __atomic_store_n(&e->buffer_kib, size, __ATOMIC_RELAXED);
        kvkl_print("%s: set request batch size to %u for log %s\n", KVKL_LOG_VERBOSE, dev_name(log), size, log->name);
    }
    kvkl_spin_unlock(&g->lock);
    return 0;
}

int oldest_interval_value(void* v, uint32_t, kinfo_access* rd, kinfo_access* wr)
{
    vkl_log* log = static_cast<vkl_log*>(v);
    vkl_groomer* g = log->groomer;
    uint32_t ms = 0;
    if (rd) {
        read_value<uint32_t>(rd, __atomic_load_n(&g->groom_oldest_interval_ms, __ATOMIC_RELAXED));
    } else if (written_value(wr, &ms)) {
        // The value is stored whatever its size; the test below only picks the message. The
        // selector loads it on each pass and isn't woken here, so a wait already under way runs
        // out first. At 0 the selector still pauses 100 ms between passes.
        __atomic_store_n(&g->groom_oldest_interval_ms, ms, __ATOMIC_RELAXED);
        if (ms > 100)
            kvkl_print("%s: set groom oldest leb interval to %ums for log %s\n", KVKL_LOG_VERBOSE, dev_name(log), ms,
                       log->name);
        else
            kvkl_print("%s: oldest groom value should be greater than 1/10 second (100)\n", KVKL_LOG_VERBOSE,
                       dev_name(log));
    }
    return 0;
}

int oldest_count_value(void* v, uint32_t, kinfo_access* rd, kinfo_access* wr)
{
    vkl_log* log = static_cast<vkl_log*>(v);
    vkl_groomer* g = log->groomer;
    uint32_t n = 0;
    if (rd) {
        read_value<uint32_t>(rd, __atomic_load_n(&g->groom_oldest_count, __ATOMIC_RELAXED));
    } else if (written_value(wr, &n) && !log->params.cache_format) {
        // The count also stretches the schedule: an interval of 1000 ms with a count of 4 makes
        // the next periodic pass due 4 seconds later. One pass looks at no more than 64 EBs,
        // however large the count.
        __atomic_store_n(&g->groom_oldest_count, n, __ATOMIC_RELAXED);
        if (n == 0)
            kvkl_print("%s: disable oldest groomer for log %s\n", KVKL_LOG_VERBOSE, dev_name(log), log->name);
        else
            kvkl_print("%s: set groom oldest leb count to %u for log %s\n", KVKL_LOG_VERBOSE, dev_name(log), n,
                       log->name);
    }
    return 0;
}

template <int N>
int threshold_value(void* v, uint32_t, kinfo_access* rd, kinfo_access* wr)
{
    vkl_log* log = static_cast<vkl_log*>(v);
    // N comes from the node's name and counts from 1, so threshold_value<3> works on
    // ditch_thresholds[2]. It is a template parameter because the nodes share one context, the
    // log, which can't tell them apart.
    uint32_t* field = &log->groomer.load()->ditch_thresholds[N - 1];
    uint32_t t = 0;
    if (rd) {
        read_value<uint32_t>(rd, __atomic_load_n(field, __ATOMIC_RELAXED));
    } else if (written_value(wr, &t)) {
        __atomic_store_n(field, t, __ATOMIC_RELAXED);
        kvkl_print("%s: set groom ditch threshold %d to %u for log %s\n", KVKL_LOG_VERBOSE, dev_name(log), N, t,
                   log->name);
    }
    return 0;
}

int max_vbm_ranges_value(void* v, uint32_t, kinfo_access* rd, kinfo_access* wr)
{
    vkl_log* log = static_cast<vkl_log*>(v);
    vkl_groomer* g = log->groomer;
    uint32_t n = 0;
    // As for the buffer size, a short write must not go on with n still 0, which would be reported
    // as out of range.
    if (wr && !written_value(wr, &n)) return 0;
    kvkl_spin_lock(&g->lock);
    vkl_groom_engine* e = g->engine;
    if (rd) {
        read_value<uint32_t>(rd, e ? __atomic_load_n(&e->max_vbm_ranges, __ATOMIC_RELAXED) : 0);
    } else if (e && n != __atomic_load_n(&e->max_vbm_ranges, __ATOMIC_RELAXED)) {
        if (n >= 1 && n <= MAX_VBM_RANGES) {
            __atomic_store_n(&e->max_vbm_ranges, n, __ATOMIC_RELAXED);
            kvkl_print("%s: groomer max_vbm_ranges for log %s changed to %u.\n", KVKL_LOG_VERBOSE, dev_name(log),
                       log->name, n);
        } else {
            kvkl_print("%s: groomer max_vbm_ranges for log %s out of range 1..100, unchanged.\n", KVKL_LOG_VERBOSE,
                       dev_name(log), log->name);
        }
    }
    kvkl_spin_unlock(&g->lock);
    return 0;
}

// The twenty nodes in their order: name, kind (text or value type), mode,
// show routine or value accessor.
#define VKL_GROOMER_NODES(TEXT, VALUE)                                               \
    TEXT("internals", internals_show)                                                \
    TEXT("stats", stats_show)                                                        \
    TEXT("state", state_show)                                                        \
    TEXT("effectiveness", effectiveness_show)                                        \
    VALUE("active-eb", KINFO_TYPE_UINT32, RO, active_eb_value)                       \
    VALUE("runway", KINFO_TYPE_UINT64, RO, runway_value)                             \
    VALUE("low-water", KINFO_TYPE_UINT64, RO, low_water_value)                       \
    VALUE("high-water", KINFO_TYPE_UINT64, RO, high_water_value)                     \
    VALUE("low-water-delta", KINFO_TYPE_UINT64, RW, low_delta_value)                 \
    VALUE("high-water-delta", KINFO_TYPE_UINT64, RW, high_delta_value)               \
    VALUE("consider-idle-rate", KINFO_TYPE_UINT32, RW, consider_idle_value)          \
    VALUE("idle-groom-rate", KINFO_TYPE_UINT32, RW, idle_groom_value)                \
    VALUE("groom-buffer-size", KINFO_TYPE_UINT32, RW, buffer_size_value)             \
    VALUE("groom-oldest-leb-interval", KINFO_TYPE_UINT32, RW, oldest_interval_value) \
    VALUE("groom-oldest-leb-count", KINFO_TYPE_UINT32, RW, oldest_count_value)       \
    VALUE("groom-cache-threshold-1", KINFO_TYPE_UINT32, RW, threshold_value<1>)      \
    VALUE("groom-cache-threshold-2", KINFO_TYPE_UINT32, RW, threshold_value<2>)      \
    VALUE("groom-cache-threshold-3", KINFO_TYPE_UINT32, RW, threshold_value<3>)      \
    VALUE("groom-cache-threshold-4", KINFO_TYPE_UINT32, RW, threshold_value<4>)      \
    VALUE("max-vbm-ranges", KINFO_TYPE_UINT32, RW, max_vbm_ranges_value)

}  // namespace

// Fails only if the log has no groomer or the directory can't be made. Every node keeps the log
// pointer as its context, so vkl_groomer_info_exit must run before the log or its groomer is
// freed.
int vkl_groomer_info_init(vkl_log* log, kinfo_node* log_dir)
{
    vkl_groomer* g = log->groomer;
    if (!g) return -EINVAL;
    kinfo_node* dir = nullptr;
    if (int rc = kinfo_mkdir(log_dir, "groomer", &dir)) return rc;
    // Recorded before any node is made, since vkl_groomer_info_exit removes the whole tree through
    // this pointer.
    g->info_dir = dir;
    // A node that cannot be linked is left out; the others are made.
#define TEXT(name, show) kinfo_create_show_node(dir, name, nullptr, show, log);
// The size passed here must match the type the accessor copies. If a node were declared 4 bytes
// wide over a 64-bit accessor, read_value would find the buffer too short and return nothing.
#define VALUE(name, type, mode, accessor) \
    kinfo_create_value_node(dir, name, type, mode, log, type == KINFO_TYPE_UINT64 ? 8 : 4, accessor, nullptr);
    VKL_GROOMER_NODES(TEXT, VALUE)
#undef TEXT
#undef VALUE
    // A scanner already running (attach starts it before the nodes are
    // made) gets its directory here.
    if (log->scanner) vkl_scanner_kinfo(log);
    return 0;
}

// Can be called after a failed or skipped init: a missing groomer or directory is passed over.
void vkl_groomer_info_exit(vkl_log* log)
{
    vkl_groomer* g = log->groomer;
    if (!g) return;
    // The scanner's directory lies inside: it goes first, so that the
    // scanner's stop finds nothing left to remove.
    if (g->scan.info_dir) kinfo_remove_tree(&g->scan.info_dir);
    if (g->info_dir) kinfo_remove_tree(&g->info_dir);
}
