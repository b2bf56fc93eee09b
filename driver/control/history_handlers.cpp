// History, usage, format-state and governor requests: what the card's NV
// data, its channel, its block device and its lifetime extender say about how
// it has been used and how its writes are regulated.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "driver/board/board_mgmt.h"
#include "driver/board/nvdata.h"
#include "driver/board/pellix_card.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/blockdev/vkl_blockdev.h"
#include "driver/channel/nand_dev.h"
#include "driver/control/control_ioctl.h"
#include "driver/control/ctl_bdev.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_sync.h"
#include "driver/platform/services/kvkl_thread.h"
#include "talvex/ioctl_history.h"

namespace {

int copy_out(void* user, const void* src, size_t len) { return kvkl_copy_to_user(user, src, len) ? -EFAULT : 0; }

// The acquire load makes what was written to the record before its pointer was published visible
// here. Null means no pipeline or no record yet, and callers test for it before they touch the
// lock or the block.
pellix_nvdata* nv_record(pellix_pipeline* pipe)
{
    return pipe ? static_cast<pellix_nvdata*>(__atomic_load_n(&pipe->nv_data, __ATOMIC_ACQUIRE)) : nullptr;
}

// Zero stands for an unknown creation time, so a history answer can still be given when the
// lifetime data cannot be read.
uint64_t created_time(pellix_pipeline* pipe)
{
    pellix_nvdata_lifetime life;
    return pipe && pellix_nvdata_get_lifetime_info(pipe, &life) == 0 ? life.created : 0;
}

// Buffers from kvkl_zalloc must go back through kvkl_free, not delete. With this deleter the early
// error returns of the handlers free them too.
struct kvkl_free_deleter {
    void operator()(void* p) const { kvkl_free(p); }
};
template <typename T>
using kbuf = std::unique_ptr<T, kvkl_free_deleter>;

// The entries of one history request, under the NV-data lock: their number,
// or a negative error number. `first` and `last` get the returned interval.
int collect_history(pellix_nvdata* rec, uint32_t type, uint32_t capacity, uint64_t from, uint64_t to,
                    varkel_ioctl_history_entry* out, uint64_t* first, uint64_t* last)
{
    const pellix_nvdata_block* b = &rec->block;
    int64_t s = int64_t(from), e = int64_t(to);
    // Usage types come first in the numbering, temperature types after them. The usage series is
    // picked by the type less one.
    if (type <= VARKEL_HISTORY_USAGE_LOGICAL_WRITTEN) {
        // The usage entries are written straight into the output array through a cast, so both
        // entry types must have the same size, or the caller would see shifted entries.
        static_assert(sizeof(pellix_nvdata_element) == sizeof(varkel_ioctl_history_entry));
        uint32_t remaining = 0;
        auto* elements = reinterpret_cast<pellix_nvdata_element*>(out);
        const int n =
            pellix_nvdata_usage_range(b, &s, &e, int64_t(b->created), &remaining, elements, capacity, int(type) - 1);
        if (n < 0) return n;
        // These bytes go out to the caller with the entry, so they are set to zero rather than
        // left with whatever the range call put there.
        for (int i = 0; i < n; i++) std::memset(elements[i].untouched, 0, sizeof elements[i].untouched);
        *first = n ? elements[0].time : 0;
        *last = n ? elements[n - 1].time : 0;
        return n;
    }
    uint32_t lo = 0, hi = 0;
    // An interval without temperature entries is an error here, while an empty usage interval
    // returns a count of 0.
    if (pellix_nvdata_temp_range(b, &s, &e, nullptr, &lo, &hi) <= 0) return -ERANGE;
    // Both ends of lo..hi are included. With lo 10, hi 14 and a capacity of 3, five entries match
    // and 10, 11 and 12 are returned; what does not fit is dropped from the high end.
    const uint32_t n = std::min(hi - lo + 1, capacity);
    for (uint32_t i = 0; i < n; i++) {
        const pellix_nvdata_temp_entry& t = b->temp[lo + i];
        varkel_ioctl_history_entry& x = out[i];
        x = {};
        // Stored times count seconds from the record's creation, and an entry marks the end of the
        // span it covers. Created at 1000000, with seconds 600 and covered 60, it runs from
        // 1000540 to 1000600.
        x.end = uint64_t(t.seconds) + b->created;
        x.start = x.end - t.covered;
        const bool first_pair = type == VARKEL_HISTORY_TEMP_FIRST;
        // One table entry holds both pairs of readings; the type chooses which pair is returned,
        // the maximum first and the mean second.
        x.value[0] = uint8_t(first_pair ? t.ctrl_max : t.low_max);
        x.value[1] = uint8_t(first_pair ? t.ctrl_mean : t.low_mean);
    }
    *first = n ? out[0].start : 0;
    *last = n ? out[n - 1].end : 0;
    return int(n);
}

// The groom engine's state as the request reports it.
uint32_t engine_code(uint32_t state)
{
    // The reported codes are the request's own numbering and do not follow the order of the
    // driver's states. A state not listed here is reported as 8.
    switch (state) {
    case VKL_GRM_INIT: return 0;
    case VKL_GRM_STOPPED: return 1;
    case VKL_GRM_BUSY: return 5;
    case VKL_GRM_WAITING: return 3;
    case VKL_GRM_SHUTTING_DOWN: return 7;
    default: return 8;
    }
}

}  // namespace

// Serves two forms of one request. With a capacity of 0 it returns just the count and the
// interval, so a caller can size its buffer; otherwise the entries are returned right behind the
// header in the caller's buffer. The header is written last in that form, so a failed copy of the
// entries leaves it as it was.
int vkl_ioctl_get_history(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev*)
{
    varkel_ioctl_history h;
    if (kvkl_copy_from_user(&h, user, sizeof h)) return -EFAULT;
    const char* name = pipe ? pipe->name : "kcd??";
    // After this test collect_history can take every type above the usage ones as a temperature
    // type.
    if (h.type < VARKEL_HISTORY_USAGE_PHYS_READ || h.type > VARKEL_HISTORY_TEMP_SECOND) {
        kvkl_print("%s: Unknown history type %d\n", KVKL_LOG_ERROR, name, int(h.type));
        return -EINVAL;
    }
    pellix_nvdata* rec = nv_record(pipe);
    // The record can exist before its contents are loaded, so its ready flag is tested as well as
    // its pointer.
    if (!rec || !__atomic_load_n(&rec->ready, __ATOMIC_ACQUIRE)) return -EPERM;
    if (h.capacity == 0) {
        pellix_nvdata_history_query q{int32_t(h.type), 0, int64_t(h.from), int64_t(h.to), 0};
        const int rc = pellix_nvdata_history_get(pipe, &q);
        if (rc < 0) return rc;
        h.first_time = uint64_t(q.start);
        h.last_time = uint64_t(q.end);
        h.count = q.count;
        h.created = created_time(pipe);
        return copy_out(user, &h, sizeof h);
    }
    // No table holds more than this: a larger capacity asks for no more
    // memory, and the size is computed in 64 bits.
    const uint32_t capacity = std::min<uint32_t>(h.capacity, std::max(PELLIX_NVDATA_USAGE_CAP, PELLIX_NVDATA_TEMP_CAP));
    const uint64_t bytes = uint64_t(capacity) * sizeof(varkel_ioctl_history_entry);
    kbuf<varkel_ioctl_history_entry> entries(
        static_cast<varkel_ioctl_history_entry*>(kvkl_zalloc(size_t(bytes), KVKL_TAG_VALUE)));
    if (!entries) return -ENOMEM;
    uint64_t first = 0, last = 0;
    // The entries are gathered into a driver buffer under the lock and copied out after it is
    // dropped: touching user memory can fault and wait, which must not happen while a spin lock is
    // held. The buffer is allocated before the lock for the same reason.
    kvkl_spin_lock(&rec->lock);
    const int n = collect_history(rec, h.type, capacity, h.from, h.to, entries.get(), &first, &last);
    kvkl_spin_unlock(&rec->lock);
    if (n < 0) return n;
    // An empty result skips this copy, so a caller then needs room for no more than the header.
    if (n > 0 && kvkl_copy_to_user(static_cast<char*>(user) + sizeof h, entries.get(),
                                   size_t(n) * sizeof(varkel_ioctl_history_entry)))
        return -EFAULT;
    h.count = uint32_t(n);
    h.first_time = first;
    h.last_time = last;
    h.created = created_time(pipe);
    return copy_out(user, &h, sizeof h);
}

int vkl_ioctl_history_read(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev*)
{
    kbuf<uint8_t> block(static_cast<uint8_t*>(kvkl_zalloc(VARKEL_HISTORY_DATA_BYTES, KVKL_TAG_VALUE)));
    if (!block) return -ENOMEM;
    const int rc = pipe ? pellix_nvdata_snapshot(pipe, block.get()) : -ENOENT;
    if (rc < 0) {
        kvkl_print("%s failed to read active history data\n", KVKL_LOG_ERROR, pipe ? pipe->name : "kcd??");
        return rc;
    }
    return copy_out(user, block.get(), VARKEL_HISTORY_DATA_BYTES);
}

int vkl_ioctl_history_write(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    // History can be replaced just while the channel's transition is pending; at other times the
    // request is refused before anything is read from the caller.
    if (!dev->vc_transition_pending || !pipe) return -EINVAL;
    if (const vkl_ctl_bdev_ref ref(dev); ref) {
        kvkl_print("%s: device attached, history data cannot be set.\n", KVKL_LOG_ERROR, pipe->name);
        return -EINVAL;
    }
    kbuf<uint8_t> block(static_cast<uint8_t*>(kvkl_zalloc(VARKEL_HISTORY_DATA_BYTES, KVKL_TAG_VALUE)));
    if (!block) return -ENOMEM;
    // The whole block is copied in before the NV data is touched, so a bad user pointer changes
    // nothing.
    if (kvkl_copy_from_user(block.get(), user, VARKEL_HISTORY_DATA_BYTES)) return -EFAULT;
    return pellix_nvdata_history_set(pipe, block.get());
}

// The record is copied out on failure too, all zeros with -EPERM. A failed copy takes precedence
// over that result.
int vkl_ioctl_get_history_summary(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev*)
{
    varkel_ioctl_history_summary s{};
    pellix_nvdata_lifetime life;
    int rc = -EPERM;
    if (pipe && !pellix_in_minimal_mode(pipe) && pellix_nvdata_get_lifetime_info(pipe, &life) == 0) {
        s.created = life.created;
        s.start_date = life.start_date;
        rc = 0;
    }
    const int c = copy_out(user, &s, sizeof s);
    return c ? c : rc;
}

int vkl_ctl_get_nv_data_state(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev*)
{
    if (!nv_record(pipe)) return -EPERM;
    pellix_format_info info;
    const int rc = pellix_get_format_info(pipe, &info);
    varkel_ioctl_nv_data_state s{};
    s.flag1 = info.flags[0];
    s.flag2 = info.flags[1];
    const int c = copy_out(user, &s, sizeof s);
    return c ? c : rc;
}

// Fills the record from three sources in turn: the channel's byte counters, the lifetime totals in
// the NV data and the attached block device. A source that is absent leaves its fields at zero or
// at the value of the one before, and the request still succeeds.
int vkl_ioctl_get_usage_stats(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_usage u{};
    u.phys_written = pellix_count_get(dev->bytes_appended);
    u.phys_read = pellix_count_get(dev->bytes_read);
    // The current size and the peak are read under one lock, so they belong to the same moment.
    kvkl_spin_lock(&dev->pool_bytes_lock);
    u.memory_in_use = dev->pool_bytes;
    u.memory_peak = dev->pool_bytes_peak;
    kvkl_spin_unlock(&dev->pool_bytes_lock);
    if (pipe) u.rated_lifespan_days = pipe->mid.lifespan_days;
    pellix_nvdata_lifetime life{};
    const bool have_life = pipe && pellix_nvdata_get_lifetime_info(pipe, &life) == 0;
    if (have_life) {
        // While a block device follows the counters, the summary's seconds
        // are the stored ones plus those since it attached.
        u.powered_on_seconds = life.powered_on;
        u.logical_written = life.logical_written;
        u.logical_read = life.logical_read;
    }
    if (const vkl_ctl_bdev_ref ref(dev); vkl_bdev* bdev = ref.get()) {
        kvkl_spin_lock(&bdev->stats_lock);
        // The live counters replace the stored logical totals set above, so this step has to come
        // after them. The two operation counts have no stored source and stay zero without a
        // device.
        u.logical_written = bdev->stats.bytes_written;
        u.logical_read = bdev->stats.bytes_read;
        u.session_write_ops = bdev->stats.write_requests;
        u.session_read_ops = bdev->stats.read_requests;
        kvkl_spin_unlock(&bdev->stats_lock);
    }
    return copy_out(user, &u, sizeof u);
}

int vkl_ioctl_get_groomer_state(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_groomer_state g{};
    int rc = -EPERM;
    // Kept until the function returns, because the groomer and the log used below belong to the
    // block device.
    const vkl_ctl_bdev_ref ref(dev);
    vkl_bdev* bdev = ref.get();
    vkl_groomer* gr = bdev ? bdev->log.groomer.load() : nullptr;
    if (gr) {
        rc = 0;
        // A groomer that exists but is not running gives success with a record of zeros; no
        // groomer at all gives -EPERM.
        if (kvkl_state_get(&gr->gc_state) == VKL_GC_RUNNING) {
            g.enabled = gr->enabled ? 1 : 0;
            // The engine pointer is read and followed under the groomer's lock, so it cannot be
            // exchanged by a holder of that lock between the two steps.
            kvkl_spin_lock(&gr->lock);
            kvkl_state* es = gr->engine ? vkl_groom_engine_state(gr->engine) : nullptr;
            g.engine_state = engine_code(es ? kvkl_state_get(es) : 0);
            kvkl_spin_unlock(&gr->lock);
            g.low_water = vkl_groomer_runway(&bdev->log) + gr->low_water_delta;
            // The high mark builds on the low one: a runway of 40 with deltas 5 and 10 gives 45
            // and 55.
            g.high_water = g.low_water + gr->high_water_delta;
            g.window[0] = 1;
            g.window[1] = 10;
            g.window[2] = 100;
            // The averages stand in the same order as the windows above. They are loaded one by
            // one without the lock, so the three may come from slightly different moments.
            for (int i = 0; i < 3; i++)
                g.average[i] = std::atomic_ref<uint32_t>(gr->effect_avg[i]).load(std::memory_order_relaxed);
        }
    }
    const int c = copy_out(user, &g, sizeof g);
    return c ? c : rc;
}

int vkl_ioctl_get_modes(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev*)
{
    varkel_ioctl_modes m{};
    if (pipe) {
        pellix_board* b = pellix_board_get(pipe);
        // The monitor thread sets the flag while this runs.
        const bool running =
            b && __atomic_load_n(&b->le.enabled, __ATOMIC_RELAXED) && pellix_nvdata_governor_bypass(pipe) == 0;
        // The field is inverted: it is 0 just when a board exists, its extender is enabled and the
        // bypass reads 0. Any other bypass result, an error included, is reported as off.
        m.governor_off = running ? 0 : 1;
        // These are the bytes vkl_ioctl_governor tests, so a caller can see beforehand which
        // changes the card permits.
        std::memcpy(m.permission, pipe->mid.board_flags, sizeof m.permission);
        if (pellix_nvdata* rec = nv_record(pipe)) {
            kvkl_spin_lock(&rec->lock);
            m.target_date = rec->block.target_date;
            kvkl_spin_unlock(&rec->lock);
        }
    } else {
        m.governor_off = 1;
    }
    return copy_out(user, &m, sizeof m);
}

// Switches the governor by its bypass in the NV data: enabling clears the bypass, disabling sets
// it. The target date is a second step with its own permission, reached after the switch has been
// stored. The NV calls report success as 1, and any other result becomes -EFAULT.
int vkl_ioctl_governor(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev*)
{
    varkel_ioctl_set_governor r;
    if (kvkl_copy_from_user(&r, user, sizeof r)) return -EFAULT;
    if (!pipe) return -EINVAL;
    const uint8_t* allow = pipe->mid.board_flags;
    if (r.enable) {
        if (!allow[VARKEL_GOVERNOR_ENABLE_ALLOWED]) {
            kvkl_print("%s: Governor enable not allowed with this product.\n", KVKL_LOG_ERROR, pipe->name);
            return -EINVAL;
        }
        if (pellix_nvdata_clear_governor_bypass(pipe) != 1) return -EFAULT;
    } else {
        if (!allow[VARKEL_GOVERNOR_DISABLE_ALLOWED]) {
            kvkl_print("%s: Governor disable not allowed with this product.\n", KVKL_LOG_ERROR, pipe->name);
            return -EINVAL;
        }
        if (pellix_nvdata_set_governor_bypass(pipe) != 1) return -EFAULT;
    }
    if (!allow[VARKEL_GOVERNOR_TARGET_ALLOWED]) {
        kvkl_print("%s: Target date can not be configured.\n", KVKL_LOG_ERROR, pipe->name);
        return -EINVAL;
    }
    return pellix_nvdata_set_target_date(pipe, r.target_date) == 1 ? 0 : -EFAULT;
}

int vkl_ioctl_get_governor(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev*)
{
    // The lifetime extender regulates by one running mean over its ring of
    // minutes: that is the lifespan regulator; the card layer keeps no total,
    // power or thermal regulator of this kind, so those blocks stay zero.
    varkel_ioctl_governor g{};
    if (pellix_board* b = pipe ? pellix_board_get(pipe) : nullptr) {
        const pellix_lifetime_extender& le = b->le;
        varkel_ioctl_regulator& r = g.reg[VARKEL_REG_LIFESPAN];
        r.period_s = PELLIX_LIFETIME_RING * 60;
        // The monitor thread steps both while this runs: read each once, so
        // the rate tested for zero is the one divided by.
        const uint64_t sum = __atomic_load_n(&le.ring_sum, __ATOMIC_RELAXED);
        const uint64_t allowed = __atomic_load_n(&le.allowed_rate, __ATOMIC_RELAXED);
        // The accumulator is the raw sum over the ring, and the average below is its mean set
        // against the allowed rate. A mean of 50 against an allowed 200 gives 50 * 100000 / 200 =
        // 25000, that is 25 percent. An allowed rate of zero leaves the average at 0, and larger
        // results stop at UINT32_MAX.
        r.accumulator = sum;
        // Thousandths of a percent of the rate that spends the budget on time.
        if (allowed)
            r.average = uint32_t(std::min<uint64_t>(sum / PELLIX_LIFETIME_RING * 100000 / allowed, UINT32_MAX));
    }
    return copy_out(user, &g, sizeof g);
}
