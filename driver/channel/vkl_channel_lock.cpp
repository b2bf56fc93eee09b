// The channel lock (counts, holder, user kind under the channel's fast
// mutex) and the attach state's waiters.
#include "driver/channel/vkl_channel_lock.h"

#include <cerrno>
#include <cstdio>

#include "driver/channel/nand_dev.h"

// Never waits: a shared or exclusive hold makes it return -EBUSY at once, with the recorded holder
// and user kind untouched.
int vkl_channel_lock_exclusive(nand_dev* dev, const char* holder, uint32_t user_kind)
{
    kvkl_fast_mutex_lock(&dev->user_mutex);
    if (dev->lock_shared || dev->lock_exclusive) {
        kvkl_fast_mutex_unlock(&dev->user_mutex);
        return -EBUSY;
    }
    dev->lock_exclusive++;
    dev->user_kind = user_kind;
    // A null holder is recorded as an empty string, and a name longer than the field is cut but
    // still terminated.
    std::snprintf(dev->lock_holder, sizeof dev->lock_holder, "%s", holder ? holder : "");
    kvkl_fast_mutex_unlock(&dev->user_mutex);
    return 0;
}

void vkl_channel_unlock(nand_dev* dev)
{
    kvkl_fast_mutex_lock(&dev->user_mutex);
    dev->lock_holder[0] = '\0';
    // The test keeps an unlock without an exclusive hold from taking the count below 0.
    if (dev->lock_exclusive) dev->lock_exclusive--;
    kvkl_fast_mutex_unlock(&dev->user_mutex);
}

int vkl_attach_state_move(nand_dev* dev, uint32_t from, uint32_t to)
{
    kvkl_spin_lock(&dev->attach_lock);
    uint32_t cur = from;
    const bool moved =
        dev->attach_state.compare_exchange_strong(cur, to, std::memory_order_acq_rel, std::memory_order_acquire);
    // Broadcast under attach_lock, so a waiter cannot miss the change between testing the state
    // and going to sleep.
    if (moved) kvkl_cv_broadcast(&dev->attach_cv);
    kvkl_spin_unlock(&dev->attach_lock);
    return moved ? 1 : 0;
}

void vkl_attach_state_set(nand_dev* dev, uint32_t value)
{
    kvkl_spin_lock(&dev->attach_lock);
    dev->attach_state.store(value, std::memory_order_release);
    kvkl_cv_broadcast(&dev->attach_cv);
    kvkl_spin_unlock(&dev->attach_lock);
}

void vkl_channel_wait_idle(nand_dev* dev)
{
    kvkl_spin_lock(&dev->attach_lock);
    // Every state change wakes the waiters, so the state is tested again: a move from 2 to 6 wakes
    // this loop, which then sleeps on.
    while (dev->attach_state.load(std::memory_order_acquire) != VKL_ATTACH_STATE_IDLE)
        kvkl_cv_wait(&dev->attach_cv, &dev->attach_lock, -1, 0);
    kvkl_spin_unlock(&dev->attach_lock);
}
