// Control-device request entry: rebuilds the portable request number from the
// control code, wraps attach and detach, sends each number to the one
// dispatcher that serves it (the catalogue says which), and serves what the
// portable dispatcher does not: the boot-time checker's requests (messages,
// range, bitmap, block requests), PCI configuration access and the caching
// client's interface. Also the ranges of the checker's bitmap of sectors
// written during a check (the block device holds the bitmap:
// vkl_check_bitmap.h).
#pragma once
#include <cstdint>

#include "driver/blockdev/vkl_check_bitmap.h"
#include "driver/binding/pellix_fdo.h"
#include "talvex/ioctl.h"

struct vkl_bdev;

struct vkl_sector_range {
    uint64_t start;
    uint32_t count;
};
int VklCheckBitmapMarkRange(vkl_check_bitmap* ctx, const vkl_sector_range* range);
// Sets the covered range. `ratio` is external / internal sector size and
// `disk_sectors` the disk's size in external sectors. 0, -22 for a range that
// is empty, misaligned or beyond the disk or 64-bit arithmetic, -12 without memory.
int vkl_check_bitmap_set_range(vkl_check_bitmap* ctx, const varkel_ioctl_checker_range* r, uint32_t ratio,
                               uint64_t disk_sectors);

// The portable number a control code and input length carry. False when they
// carry none (length beyond the size field, a function outside 0x800..0x8FF,
// another transfer method): only the raw-code handlers may then serve it.
bool vkl_ioctl_portable_number(uint32_t code, uint32_t in_len, uint32_t* number);

// How long an attach waits for its disk device.
extern uint64_t vkl_disk_create_wait_us;

// Device-control entry of the control queue: completes the request (or hands it
// to a path that will).
void vkl_evt_io_device_control(vkl_wdf_device* dev, vkl_wdf_request* req);

int vkl_ioctl_checker(FDO_CONTEXT* fdo, uint32_t pipeline, uint32_t number, uintptr_t user_buffer);
int vkl_ioctl_raw_code(FDO_CONTEXT* fdo, uint32_t pipeline, vkl_wdf_request* req, uint32_t code, int* complete);

// The caching client's call entry (in-process callers only).
int vkl_cache_client_call(vkl_bdev* bdev, uint32_t number, void* record);

// ---- block data path, as the entry calls it ---------------------------------------
// The block device as the disk layer (vkl_disk.cpp) shows it to the entry.
struct vkl_checker_bdev_ops {
    int (*running)(vkl_bdev* bdev);  // state is running
    uint64_t (*disk_sectors)(vkl_bdev* bdev);  // external sectors
    uint32_t (*sector_ratio)(vkl_bdev* bdev);  // external / internal sector size
    uint32_t (*sector_size)(vkl_bdev* bdev);
    int (*caching_client)(vkl_bdev* bdev);
    int (*present_as_disk)(vkl_bdev* bdev);  // attached to be presented as a disk
    vkl_check_bitmap** (*bitmap_slot)(vkl_bdev* bdev);
    vkl_bdev* (*channel_bdev)(nand_dev* channel);  // the channel's block device after an attach
    int (*discard)(vkl_bdev* bdev, uint64_t start, uint64_t count);  // one trim piece, synchronous
    // The channel's block device held against a detach (null: none
    // attached), and its release.
    vkl_bdev* (*hold)(nand_dev* channel);
    void (*release)(vkl_bdev* bdev);
};
// The disk layer's own table, or a test's.
const vkl_checker_bdev_ops& vkl_checker_bdev();
// Tests only: as pellix_card_layer_install_for_test.
void vkl_checker_bdev_install_for_test(const vkl_checker_bdev_ops* ops);
