// The block device's record of a channel: the device holding it, from
// attach to detach (made at attach, freed with the channel).
#pragma once

#include "driver/channel/nand_dev.h"

struct vkl_bdev;

struct vkl_bdev_chan {
    vkl_bdev* bdev;  // changes under the channel's user_mutex
};

// The channel's block-device record, made on first use; null when memory runs out.
inline vkl_bdev_chan* vkl_bdev_chan_of(nand_dev* dev) { return dev->bdev_rec.get(); }

// The block device holding the channel (user_mutex held), null none.
inline vkl_bdev* vkl_chan_bdev(const nand_dev* dev)
{
    const vkl_bdev_chan* r = dev->bdev_rec.peek();
    return r ? r->bdev : nullptr;
}
