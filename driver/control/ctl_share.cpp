// The caller's identity and the channel's shares by opener: apart from the
// handlers, so that the device-control entry and the file clean-up need no
// more of the control module than this.
#include <iterator>

#include "driver/channel/nand_dev.h"
#include "driver/control/ctl_common.h"
#include "driver/log/vkl_log_chan.h"

namespace {

// One identity per thread lets the share functions and vkl_ctl_run_exclusive learn the opener
// without a parameter. Null is compared like any other value, so callers inside the driver count
// together as one opener.
thread_local const void* t_caller = nullptr;

// Someone other than the calling opener uses the channel (under user_mutex).
bool channel_in_use(const nand_dev* dev, const void* caller)
{
    if (dev->lock_exclusive || vkl_log_attached(dev)) return true;
    // Without a record no share has been taken, so there is nothing to compare.
    const vkl_ctl_chan* c = dev->ctl_rec.peek();
    if (!c) return false;
    for (uint32_t i = 0; i < std::size(c->share_count); i++)
        if (c->share_count[i] && c->share_file[i] != caller) return true;
    return false;
}

}  // namespace

void vkl_ctl_set_caller(const void* file) { t_caller = file; }
const void* vkl_ctl_caller(void) { return t_caller; }

int vkl_ctl_share_take(nand_dev* dev)
{
    const void* caller = vkl_ctl_caller();
    vkl_ctl_chan* c = vkl_ctl_chan_of(dev);
    if (!c) return -ENOMEM;
    int rc = -EBUSY;
    kvkl_fast_mutex_lock(&dev->user_mutex);
    if (!dev->lock_exclusive) {
        int slot = -1;
        for (int i = 0; i < int(std::size(c->share_count)); i++) {
            // The count is tested before the file because vkl_ctl_share_release leaves the old
            // file pointer in an emptied slot.
            if (c->share_count[i] && c->share_file[i] == caller) {
                slot = i;
                break;
            }
            // The first free slot is just remembered, as the caller's own may lie behind it. With
            // slot 0 free and the caller in slot 3, slot 3 is counted up, so an opener keeps one
            // slot however many shares it takes.
            if (!c->share_count[i] && slot < 0) slot = i;
        }
        if (slot >= 0) {
            c->share_file[slot] = caller;
            c->share_count[slot]++;
            dev->lock_shared++;
            rc = 0;
        }
    }
    kvkl_fast_mutex_unlock(&dev->user_mutex);
    return rc;
}

int vkl_ctl_share_release(nand_dev* dev)
{
    const void* caller = vkl_ctl_caller();
    vkl_ctl_chan* c = dev->ctl_rec.peek();
    if (!c) return -EINVAL;
    int rc = -EINVAL;
    kvkl_fast_mutex_lock(&dev->user_mutex);
    for (uint32_t i = 0; i < std::size(c->share_count); i++) {
        if (c->share_count[i] && c->share_file[i] == caller) {
            c->share_count[i]--;
            if (dev->lock_shared) dev->lock_shared--;
            rc = 0;
            break;
        }
    }
    kvkl_fast_mutex_unlock(&dev->user_mutex);
    return rc;
}

void vkl_ctl_share_drop_file(nand_dev* dev, const void* file)
{
    vkl_ctl_chan* c = dev->ctl_rec.peek();
    if (!c) return;
    kvkl_fast_mutex_lock(&dev->user_mutex);
    for (uint32_t i = 0; i < std::size(c->share_count); i++) {
        if (c->share_count[i] && c->share_file[i] == file) {
            // Subtracts no more than lock_shared holds, so the total stops at zero: 3 shares
            // against a total of 2 leave 0.
            dev->lock_shared -= c->share_count[i] < dev->lock_shared ? c->share_count[i] : dev->lock_shared;
            c->share_count[i] = 0;
            c->share_file[i] = nullptr;
        }
    }
    kvkl_fast_mutex_unlock(&dev->user_mutex);
}

int vkl_ctl_run_exclusive(nand_dev* dev, int (*action)(void* ctx, nand_dev* dev), void* ctx)
{
    kvkl_fast_mutex_lock(&dev->user_mutex);
    // The caller's own shares do not stop the action. On a busy channel the action is not called
    // at all.
    const int rc = channel_in_use(dev, vkl_ctl_caller()) ? -EBUSY : action(ctx, dev);
    kvkl_fast_mutex_unlock(&dev->user_mutex);
    return rc;
}
