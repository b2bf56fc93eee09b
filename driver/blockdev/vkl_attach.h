// Attach and detach of a card's block device, the reference that control
// requests hold on it, and the agents attach starts through their layers'
// entries (scanner, scan selector, storage units, destager, information
// nodes).
#pragma once

#include <cstdint>

#include "driver/blockdev/vkl_bdev.h"
#include "driver/channel/vkl_channel_lock.h"
#include "driver/log/vkl_log.h"

struct nand_dev;
struct vkl_bdev;
struct vkl_log;
struct vkl_destager;
struct vkl_enum_range;

// Detach flags.
enum : uint32_t {
    VKL_DETACH_NO_CHECKPOINT = 1u << 0,
    VKL_DETACH_FORCE = 1u << 1,
};
// Attach flags beyond those the lower layers name.
enum : uint32_t {
    VKL_ATTACH_READ_ONLY = 1u << 6,
};
// Channel-user states of attach and detach (the channel's attach state).
enum : uint32_t {
    VKL_ATTACH_STATE_STOPPING = 7,
};
// Highest device index.
constexpr uint32_t VKL_MAX_DEVICE_INDEX = 1024;

int vkl_bdev_attach_internal(vkl_bdev* bdev, nand_dev* channel, uint32_t index, uint32_t flags);
int vkl_bdev_check_limits(const vkl_log_info* info, nand_dev* channel);
int vkl_log_compact(vkl_bdev* bdev);
int vkl_enum_range_write(vkl_log* log);
int vkl_blk_file_init(vkl_bdev* bdev);
void vkl_blk_file_fini(vkl_bdev* bdev);

// The channel's block device with a reference taken: null with *why = -22
// when none is attached (or an attach has not finished), -16 while it is
// being detached. The reference keeps detach from freeing the device until
// vkl_bdev_put.
vkl_bdev* vkl_bdev_get(nand_dev* channel, int* why);
void vkl_bdev_put(vkl_bdev* bdev);
// Detach of the channel's block device (the detach request): -22 when none
// is attached, else vkl_bdev_detach's result. The lookup and the start of
// the detach are one step, so two detaches never both reach the device.
int vkl_bdev_detach_channel(nand_dev* channel, uint32_t flags);
// Whether a detach may start now (busy count 0 and no detach running); -22
// without a block device.
int vkl_bdev_detach_ready(nand_dev* channel);

// ---- agents of other layers, as attach and detach call them ----
int vkl_scanner_start(vkl_log* log);
void vkl_scanner_stop(vkl_log* log);
int vkl_scan_selector_start(vkl_log* log);
void vkl_scan_selector_stop(vkl_log* log);
// Information nodes of the device (built with the block device).
int vkl_log_info_init(vkl_bdev* bdev);
int vkl_device_kinfo_remove(vkl_bdev* bdev);
void vkl_enum_range_copy(vkl_enum_range* target, const vkl_enum_range* source);
