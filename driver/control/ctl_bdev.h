// What the control handlers ask of the block layer: the channel's block
// device, held for the time of one request.
#pragma once
#include "driver/blockdev/vkl_attach.h"
#include "driver/blockdev/vkl_blockdev.h"
#include "driver/channel/nand_dev.h"

// The block device attached on the channel, referenced while this lives: a
// detach that starts meanwhile waits for it instead of freeing the device
// (and its log, store and storage units) under the request. Empty while no
// device is attached, one is still starting, or one is being detached; the
// handler then answers as for a detached card. There is no unreferenced way
// to the device from a control request.
class vkl_ctl_bdev_ref {
public:
    explicit vkl_ctl_bdev_ref(nand_dev* dev) : bdev_(dev ? vkl_bdev_get(dev, nullptr) : nullptr) {}
    ~vkl_ctl_bdev_ref() { vkl_bdev_put(bdev_); }
    vkl_ctl_bdev_ref(const vkl_ctl_bdev_ref&) = delete;
    vkl_ctl_bdev_ref& operator=(const vkl_ctl_bdev_ref&) = delete;

    vkl_bdev* get() const { return bdev_; }
    explicit operator bool() const { return bdev_ != nullptr; }

private:
    vkl_bdev* bdev_;
};
