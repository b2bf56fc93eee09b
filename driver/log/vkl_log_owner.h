// What the log asks of its owner, the block device, besides the services
// the block layer publishes for every lower layer: the block device's state
// word (the reserve check acts only while it runs or quiesces) and the
// wake-up of writers waiting for an erased EB.
#pragma once

#include <cstdint>

struct vkl_bdev;

// The block device's VKL_DEV_* state.
uint32_t vkl_bdev_state(const vkl_bdev* bdev);
// Under the block device's allocator lock, wakes every writer waiting for
// an erased EB.
void vkl_bdev_wake_allocators(vkl_bdev* bdev);
