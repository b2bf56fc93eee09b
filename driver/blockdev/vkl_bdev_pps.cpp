// What the persistent parameter store asks of its block device: the device's
// sector size, the size of the store's region, the device's store pointer and
// the store's mutex. The store reads and writes its sectors with the device's
// synchronous transfers (vkl_bio.cpp).
#include "driver/blockdev/vkl_blockdev.h"
#include "driver/blockdev/vkl_pps.h"

uint32_t vkl_bdev_pps_sector_size(const vkl_bdev* bdev) { return vkl_bdev_sector_size(bdev); }

uint64_t vkl_bdev_pps_sectors(const vkl_bdev* bdev) { return bdev->pps_sectors; }

vkl_pps_store** vkl_bdev_pps_slot(vkl_bdev* bdev) { return &bdev->pps; }

kvkl_fast_mutex* vkl_bdev_pps_mutex(vkl_bdev* bdev) { return &bdev->pps_mutex; }
