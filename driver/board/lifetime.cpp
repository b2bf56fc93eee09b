// The lifetime extender: spreads the rated write budget over the lifespan
// by comparing the recent write rate (a 480-minute running mean) with the
// rate that uses the budget up at the target date, and raising or releasing
// a write throttle each minute.
#include <cstring>

#include "driver/board/board_mgmt.h"
#include "driver/board/nvdata.h"
#include "driver/channel/nand_dev.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

constexpr uint64_t MINUTE_US = 60ull * 1000000;
constexpr uint64_t SIX_YEARS = 189216000;
constexpr uint32_t AMOUNT_CAP = 12500000;

// The modes request reads the flag from a control thread while the monitor
// thread sets it: each change is one whole store.
void set_enabled(pellix_lifetime_extender& le, bool on)
{
    __atomic_store_n(&le.enabled, uint32_t(on), __ATOMIC_RELAXED);
}

void enable_rule(pellix_pipeline* pipe, pellix_lifetime_extender& le, bool from_mid)
{
    if (from_mid) le.lifespan_days = uint16_t(pipe->mid.lifespan_days);
    le.rated_gb = uint32_t(pipe->mid.endurance);
    const bool on = le.allowed && le.lifespan_days && le.rated_gb;
    if (on) {
        kvkl_print("%s: Lifetime extender enabled\n", KVKL_LOG_VERBOSE, pipe->name);
        le.lifespan_minutes = uint64_t(le.lifespan_days) * 1440;
        le.budget = uint64_t(le.rated_gb) * 1000000000ull;
        __atomic_store_n(&le.allowed_rate, uint64_t(0), __ATOMIC_RELAXED);
    } else if (le.allowed) {
        kvkl_print("%s: Lifetime extender disabled due to MID\n", KVKL_LOG_VERBOSE, pipe->name);
    }
    set_enabled(le, on);
}

void clear_state(pellix_lifetime_extender& le)
{
    if (le.ring) std::memset(le.ring, 0, sizeof(uint64_t) * PELLIX_LIFETIME_RING);
    le.ring_next = 0;
    // Read by the governor request on another thread, as in the step.
    __atomic_store_n(&le.ring_sum, uint64_t(0), __ATOMIC_RELAXED);
    le.last_eval_us = 0;
    le.last_written = 0;
    le.have_written = 0;
}

}  // namespace

int pellix_lifetime_extender_init(pellix_pipeline* pipe)
{
    pellix_board* b = pellix_board_get(pipe);
    if (!b) return -ENOMEM;
    pellix_lifetime_extender& le = b->le;
    kvkl_free(le.ring);
    std::memset(&le, 0, sizeof le);
    le.ring = static_cast<uint64_t*>(kvkl_zalloc(sizeof(uint64_t) * PELLIX_LIFETIME_RING, KVKL_TAG_KOBJ));
    if (!le.ring) return -ENOMEM;
    std::memcpy(&le.allowed, pipe->mid.board_flags, 4);
    enable_rule(pipe, le, true);
    clear_state(le);
    return 0;
}

void pellix_lifetime_extender_restart(pellix_pipeline* pipe)
{
    pellix_board* b = pipe->board;
    if (!b) return;
    clear_state(b->le);
    b->le.bypass_logged = 0;
    enable_rule(pipe, b->le, false);
}

int32_t pellix_lifetime_rate_step(pellix_lifetime_extender* le, uint64_t elapsed_minutes, uint64_t bytes)
{
    // The allowance: what is left of the budget after this interval, per minute left.
    const uint64_t left = le->lifespan_minutes > elapsed_minutes ? le->lifespan_minutes - elapsed_minutes : 0;
    // The governor request reads the rate and the sum from another thread:
    // each is stored whole, once.
    const uint64_t allowed = left ? (le->budget > bytes ? le->budget - bytes : 0) / left : 0;
    __atomic_store_n(&le->allowed_rate, allowed, __ATOMIC_RELAXED);
    uint64_t average = 0;
    if (le->ring) {
        const uint64_t old = le->ring[le->ring_next];
        le->ring[le->ring_next] = bytes;
        le->ring_next = (le->ring_next + 1) % PELLIX_LIFETIME_RING;
        uint64_t sum = le->ring_sum;
        sum += (bytes << PELLIX_LIFETIME_SHIFT) / PELLIX_LIFETIME_RING;
        sum -= (old << PELLIX_LIFETIME_SHIFT) / PELLIX_LIFETIME_RING;
        __atomic_store_n(&le->ring_sum, sum, __ATOMIC_RELAXED);
        average = sum >> PELLIX_LIFETIME_SHIFT;
    }
    int64_t r;
    if (allowed == average)
        r = 0;
    else if (allowed <= average)
        r = average ? 100 - int64_t(allowed * 100 / average) : 0;
    else
        r = allowed * 100 / (average ? average : 1) > 100 ? -100 : 0;
    return int32_t(r < -100 ? -100 : r > 100 ? 100 : r);
}

uint32_t pellix_lifetime_extender_eval(pellix_pipeline* pipe, uint64_t now_us, uint32_t out[3])
{
    pellix_board* b = pipe->board;
    nand_dev* dev = pipe->channels[0];
    out[0] = out[1] = out[2] = 0;
    if (!b || !dev) return 0;
    pellix_lifetime_extender& le = b->le;
    // Nothing to pace until the NV data is loaded (post-registration) and
    // valid: its summary is refused until then.
    pellix_nvdata_lifetime info{};
    if (pellix_nvdata_get_lifetime_info(pipe, &info) != 0) return 0;
    const uint64_t base = __atomic_load_n(&b->thr.base[PELLIX_THROTTLE_WRITE], __ATOMIC_RELAXED);
    uint64_t a = uint64_t(b->thr.last[PELLIX_SRC_LIFETIME][0]) + base;
    const bool client = pellix_board_data_client(dev);
    const bool bypass = pellix_nvdata_governor_bypass(pipe) != 0;
    if (le.enabled && (le.last_eval_us == 0 || now_us - le.last_eval_us >= MINUTE_US)) {
        le.last_eval_us = now_us;
        if (bypass && le.honour_bypass) {
            kvkl_print("%s: Lifetime extender disabled due to bypass flag\n", KVKL_LOG_VERBOSE, pipe->name);
            set_enabled(le, false);
            le.bypass_logged = 1;
            a = base;
        } else {
            const uint64_t now = pellix_posix_time();
            if ((info.target_date != le.target || info.start_date != le.start) && le.accept_target) {
                const uint64_t start = info.start_date, target = info.target_date;
                if (start && start < target && target > now && target < start + SIX_YEARS) {
                    le.target = target;
                    le.start = start;
                    le.lifespan_days = uint16_t((target - start) / 86400);
                    pellix_lifetime_extender_restart(pipe);
                    le.last_eval_us = now_us;
                    a = base;
                    kvkl_print(
                        "%s: Lifetime extender configured for target date %llu (posix time), lifespan days "
                        "%d\n",
                        KVKL_LOG_VERBOSE, pipe->name, static_cast<unsigned long long>(target), int(le.lifespan_days));
                } else {
                    le.target = le.start = 0;
                    kvkl_print(
                        "%s: Lifetime extender could not configure target date. Check system clock or "
                        "target date configuration.\n",
                        KVKL_LOG_VERBOSE, pipe->name);
                }
            }
            const uint64_t elapsed = le.start && le.start <= now ? now - le.start : uint64_t(info.powered_on);
            const uint64_t bytes =
                le.have_written && info.phys_written >= le.last_written ? info.phys_written - le.last_written : 0;
            le.last_written = info.phys_written;
            le.have_written = 1;
            const int32_t p = pellix_lifetime_rate_step(&le, elapsed / 60, bytes);
            if (client && le.enabled) {
                const int64_t next = int64_t(a) + int64_t(p) * int64_t(a) / 100;
                a = next < 0 ? 0 : uint64_t(next);
            } else {
                a = base;
            }
        }
    } else if (le.enabled && !client) {
        a = base;
    }
    if (!le.enabled) {
        // Cleared bypass: the extender starts again when the card asks for it.
        if (le.bypass_logged && !bypass && le.restart_on_clear) pellix_lifetime_extender_restart(pipe);
        return 0;
    }
    if (a < base) a = base;
    if (a > AMOUNT_CAP) a = AMOUNT_CAP;
    out[0] = a > base ? uint32_t(a - base) : 0;
    return out[0];
}
