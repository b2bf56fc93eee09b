// The caching client's callbacks (one copy for the driver), the table of
// the driver's operations it registers for, its busy counts on each device
// and its statistics.
#include "driver/blockdev/vkl_cache_client.h"

#include <cerrno>
#include <cstring>

#include "driver/blockdev/vkl_blockdev.h"
#include "driver/blockdev/vkl_destager.h"
#include "driver/blockdev/vkl_vsu.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/blockdev/vkl_pps.h"
#include "driver/platform/services/kvkl_print.h"
#include "talvex/ioctl.h"
#include "talvex/le_bytes.h"

namespace {

// Calls into the client this thread is in (a reset from inside a callback
// does not wait for itself).
thread_local uint32_t t_depth = 0;

// Upper bound of one sleep in the reset's wait. The loop tests the user count again after each
// sleep, so a timeout does not end the wait.
constexpr int64_t RESET_WAIT_US = 10000;

// The client's callbacks and the calls into them in progress, on any device.
struct client_copy {
    kvkl_spinlock lock;
    kvkl_cv idle;  // broadcast when no call is in progress
    vkl_cache_client_callbacks cb{};
    uint32_t users = 0;
    client_copy()
    {
        kvkl_spin_lock_init(&lock);
        kvkl_cv_init(&idle);
    }
};

client_copy& the_client()
{
    // Built on first use, so its lock and condition are ready before a caller can take them.
    static client_copy c;
    return c;
}

struct driver_ops {
#define X(slot, fn) decltype(&fn) slot;
    VKL_CACHE_DRIVER_OPS(X)
#undef X
};
static_assert(sizeof(driver_ops) == VKL_CACHE_CLIENT_DRIVER_SLOTS * 8, "29 driver slots");

// Expanded from the same list as the struct, so the order cannot differ: begin_request comes first
// and lands in slot 8, noop is entry 23 and lands in slot 31.
const driver_ops k_driver_ops = {
#define X(slot, fn) &fn,
    VKL_CACHE_DRIVER_OPS(X)
#undef X
};

}  // namespace

void vkl_cache_client_init(vkl_cache_client_state* s)
{
    std::memset(static_cast<void*>(s), 0, sizeof *s);
    // After the memset, which would otherwise wipe the initialised lock.
    kvkl_spin_lock_init(&s->lock);
}

void vkl_cache_client_destroy(vkl_cache_client_state* s) { kvkl_spin_lock_destroy(&s->lock); }

void vkl_cache_client_store(vkl_bdev*, const vkl_cache_client_callbacks* cb)
{
    client_copy& c = the_client();
    kvkl_spin_lock(&c.lock);
    // A null table clears the callbacks. Unlike a reset, this does not wait: threads between hold
    // and release go on with the copy they took.
    c.cb = cb ? *cb : vkl_cache_client_callbacks{};
    kvkl_spin_unlock(&c.lock);
}

void vkl_cache_client_reset(vkl_bdev* bdev)
{
    client_copy& c = the_client();
    kvkl_spin_lock(&c.lock);
    // Cleared before the wait, so a hold taken meanwhile gets null callbacks and calls nothing.
    c.cb = vkl_cache_client_callbacks{};
    while (c.users > t_depth) kvkl_cv_wait(&c.idle, &c.lock, RESET_WAIT_US, 0);
    kvkl_spin_unlock(&c.lock);
    // What the client held on the device goes with it: a detach is not
    // kept waiting for a client that is gone.
    vkl_cache_client_state* s = &bdev->client;
    kvkl_spin_lock(&s->lock);
    if (s->busy) {
        // The device's total drops by the client's share alone: with 5 in total and 2 of them the
        // client's, 3 remain.
        bdev->busy.fetch_sub(s->busy, std::memory_order_acq_rel);
        s->busy = 0;
    }
    kvkl_spin_unlock(&s->lock);
}

vkl_cache_client_callbacks vkl_cache_client_hold(vkl_bdev*)
{
    client_copy& c = the_client();
    kvkl_spin_lock(&c.lock);
    vkl_cache_client_callbacks cb = c.cb;
    // Counted under the lock that covers the copy: a reset either sees this user or has already
    // cleared what is copied.
    c.users++;
    kvkl_spin_unlock(&c.lock);
    t_depth++;
    return cb;
}

void vkl_cache_client_release(vkl_bdev*)
{
    client_copy& c = the_client();
    t_depth--;
    kvkl_spin_lock(&c.lock);
    // Signals only at zero. A reset made inside a callback at depth 1 waits for the count to fall
    // to 1, gets no broadcast for that, and notices it when its timed sleep ends.
    if (--c.users == 0) kvkl_cv_broadcast(&c.idle);
    kvkl_spin_unlock(&c.lock);
}

int vkl_cache_client_fill_ops(vkl_bdev* bdev, void* table)
{
    if (!bdev || !table) return -EINVAL;
    auto* ops = static_cast<vkl_cache_client_ops*>(table);
    vkl_cache_client_store(bdev, &ops->client);
    // The client's slots were read above; only slots 8 to 36 are written, so its own part of the
    // table stays as it was.
    std::memcpy(ops->driver, &k_driver_ops, sizeof k_driver_ops);
    return 0;
}

int vkl_cache_client_dispatch(vkl_bdev* bdev, uint32_t code, void* buffer)
{
    if (!bdev) return -EINVAL;
    switch (code) {
    case VARKEL_CACHE_CALL_RESET: vkl_cache_client_reset(bdev); return 0;
    case VARKEL_CACHE_CALL_GET_VERSION: {
        if (!buffer) return -EINVAL;
        varkel_cache_call_version v{};
        v.version = VKL_CACHE_CLIENT_VERSION_NUMBER;
        std::memcpy(buffer, &v, sizeof v);
        return 0;
    }
    case VARKEL_CACHE_CALL_REGISTER: return vkl_cache_client_fill_ops(bdev, buffer);
    default: return -ENOTTY;
    }
}

void vkl_bdev_client_busy(vkl_bdev* bdev, int in)
{
    vkl_cache_client_state* s = &bdev->client;
    kvkl_spin_lock(&s->lock);
    if (in) {
        s->busy++;
        // Both counts change under the state's lock, so a reset subtracts exactly what the client
        // added.
        bdev->busy.fetch_add(1, std::memory_order_acq_rel);
    } else if (s->busy > 0) {
        s->busy--;
        bdev->busy.fetch_sub(1, std::memory_order_acq_rel);
    } else {
        kvkl_print("%s: caching client gave back a busy count it never took\n", KVKL_LOG_ERROR, vkl_bdev_name(bdev));
    }
    kvkl_spin_unlock(&s->lock);
}

int vkl_cache_client_noop() { return 0; }

void vkl_bdev_client_stats(vkl_bdev* bdev, void* record)
{
    auto* r = static_cast<uint8_t*>(record);
    vkl_log* log = &bdev->log;
    const uint32_t ebs = log->eb_count;
    uint64_t valid = 0;
    for (uint32_t i = 0; i < ebs; i++)
        valid += __atomic_load_n(&log->ebs[log->first_eb + i].valid_packets, __ATOMIC_RELAXED);
    const uint32_t erased = log->erased_count.load(std::memory_order_relaxed);
    le::put64(r + 8, valid);
    le::put64(r + 24, uint64_t(ebs) * log->packets_per_eb);
    le::put32(r + 32, ebs);
    le::put32(r + 36, log->geometry.sector_bytes);
    // Erased share in percent, multiplied in 64 bits against overflow: 50 of 200 gives 25. A log
    // without erase blocks gives 0 instead of dividing by zero.
    le::put32(r + 808, ebs ? uint32_t(uint64_t(erased) * 100 / ebs) : 0);
    // Writes bytes 812 to 827 and 832 to 839, around the erased count at 828.
    vkl_destager_fill_stats(bdev, r);
    le::put32(r + 828, erased);
    le::put64(r + 840, 0);
}
