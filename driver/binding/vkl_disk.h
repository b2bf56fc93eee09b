// The disk child of each attached pipeline: reported through the card
// device's child list, created with its PDO_CONTEXT, and its queue: storage
// device-control requests and SCSI requests executed on the block device.
#pragma once
#include <cstdint>

#include "driver/binding/pellix_fdo.h"
#include "driver/binding/vkl_wdf_disk.h"
#include "talvex/ntstatus.h"

struct vkl_checker_bdev_ops;

struct vkl_bdev;
struct vkl_bio;

struct PDO_CONTEXT {
    vkl_wdf_disk* disk;  // the disk device
    vkl_wdf_device* parent;  // the card's device
    FDO_CONTEXT* fdo;
    uint32_t pipeline_index;
    uint32_t alignment_mask;  // 7: data buffers must be 8-byte aligned
    uint32_t internal_sector_size;
    uint32_t external_sector_size;
    uint64_t internal_sector_count;
    uint64_t external_sector_count;
    uint32_t ratio;
    uint64_t capacity_bytes;
    uint32_t capacity_gb;
    uint8_t path_id, target_id, lun, port;
    vkl_bdev* bdev;
};

// NTSTATUS values of the disk's answers.
enum : uint32_t {
    VKL_NT_INVALID_BLOCK_LENGTH = talvex::NT_STATUS_INVALID_BLOCK_LENGTH,
    VKL_NT_DEVICE_NOT_READY = talvex::NT_STATUS_DEVICE_NOT_READY,
    VKL_NT_DISK_OPERATION_FAILED = talvex::NT_STATUS_DISK_OPERATION_FAILED,
    VKL_NT_NOT_SUPPORTED = talvex::NT_STATUS_NOT_SUPPORTED,
    VKL_NT_INVALID_DEVICE_REQUEST = talvex::NT_STATUS_INVALID_DEVICE_REQUEST,
    VKL_NT_BUFFER_TOO_SMALL = talvex::NT_STATUS_BUFFER_TOO_SMALL,
    VKL_NT_NO_SUCH_DEVICE = talvex::NT_STATUS_NO_SUCH_DEVICE,
    VKL_NT_NO_DEVICE_ALT = talvex::NT_STATUS_NO_DEVICE_ALT,
};

void vkl_evt_scan_children(vkl_wdf_device* dev);
NTSTATUS vkl_disk_rescan(FDO_CONTEXT* fdo, uint32_t pipeline);
NTSTATUS vkl_disk_mark_missing(FDO_CONTEXT* fdo, uint32_t pipeline);
NTSTATUS vkl_disk_remove(FDO_CONTEXT* fdo, uint32_t pipeline);
NTSTATUS vkl_evt_create_disk(FDO_CONTEXT* fdo, uint32_t pipeline);
void vkl_disk_device_control(vkl_wdf_disk* disk, vkl_wdf_disk_request* req);
void vkl_disk_internal_device_control(vkl_wdf_disk* disk, vkl_wdf_disk_request* req);
NTSTATUS vkl_scsi_execute(PDO_CONTEXT* pdo, vkl_wdf_disk_request* req, vkl_wdf_srb* srb, uint64_t* transferred);
void vkl_scsi_complete(vkl_bio* bio, uint64_t size, int status);
// Trims [start, start + count) in pieces of at most 0x4000000 sectors: 0 or
// the first piece's error.
int vkl_disk_trim(vkl_bdev* bdev, uint64_t start_sector, uint64_t sector_count);
// SRB status of an NTSTATUS.
uint8_t vkl_srb_status(NTSTATUS status);

// The disk layer's own tables (the binding reaches them through
// vkl_disk_layer() and vkl_checker_bdev()).
extern const vkl_disk_layer_ops vkl_disk_layer_default;
extern const vkl_checker_bdev_ops vkl_checker_bdev_default;
