// What the control handlers ask of the block layer: the block device that
// uses a channel, if any.
#pragma once
#include "driver/blockdev/vkl_channel_lock.h"
#include "driver/channel/nand_dev.h"
#include "driver/log/vkl_log.h"

// The block device that uses the channel (attached, or attaching), or null.
inline vkl_bdev* vkl_ctl_bdev(nand_dev* dev)
{
    if (!dev || dev->user_kind != VKL_CHANNEL_USER_BDEV)
        return nullptr;
    vkl_log* log = __atomic_load_n(&dev->log, __ATOMIC_ACQUIRE);
    return log ? log->owner : nullptr;
}

// Whether the block device holds the channel and uses it (attach state "in use").
inline bool vkl_ctl_bdev_in_use(nand_dev* dev)
{
    return vkl_ctl_bdev(dev) &&
           std::atomic_ref<uint32_t>(dev->attach_state).load() == VKL_ATTACH_STATE_IN_USE;
}
