// The disk child of a card's device as the platform sees it: the one narrow
// interface between the driver's disk layer and whatever serves the disk
// (on this platform the host's disk front end, in place of the disk class
// driver). The disk layer creates a vkl_wdf_disk per present disk and reports
// it through the card device's child-list operations (vkl_wdf_platform_ops);
// the platform then sends it what the disk class driver would: SCSI requests
// as internal device-control requests carrying an SRB, and device-control
// requests (storage property queries, data-set management for trim). The
// records are the Windows ones, byte-exact.
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/binding/vkl_wdf.h"

// SRB functions the disk queue takes (0 carries a CDB; 6, 7, 8 synchronize the cache).
enum : uint8_t {
    VKL_SRB_FUNCTION_EXECUTE_SCSI = 0x00,
    VKL_SRB_FUNCTION_CLAIM_DEVICE = 0x01,
    VKL_SRB_FUNCTION_RELEASE_DEVICE = 0x06,
    VKL_SRB_FUNCTION_SHUTDOWN = 0x07,
    VKL_SRB_FUNCTION_FLUSH = 0x08,
};
// SRB statuses set at completion.
enum : uint8_t {
    VKL_SRB_STATUS_SUCCESS = 0x01,
    VKL_SRB_STATUS_INVALID_REQUEST = 0x06,
    VKL_SRB_STATUS_NO_DEVICE = 0x08,
    VKL_SRB_STATUS_BAD_SRB_BLOCK_LENGTH = 0x15,
};
// CDB operation codes the front end sends.
enum : uint8_t {
    VKL_SCSI_SYNCHRONIZE_CACHE10 = 0x35,
    VKL_SCSI_READ16 = 0x88,
    VKL_SCSI_WRITE16 = 0x8A,
    VKL_SCSI_SERVICE_ACTION_IN16 = 0x9E,  // READ CAPACITY(16) with service action 0x10
};

// The SCSI request block: the first argument of an internal device-control request.
struct vkl_wdf_srb {
    uint8_t function;
    uint8_t srb_status;  // set by the disk at completion
    uint8_t cdb_length;  // 6, 10, 12 or 16
    uint8_t cdb[16];  // big-endian fields, as SCSI defines them
    uint32_t data_transfer_length;
    void* data_buffer;  // system address of the data
};

// Device-control codes the disk answers for the front end.
constexpr uint32_t VKL_IOCTL_STORAGE_QUERY_PROPERTY = 0x002D1400u;
constexpr uint32_t VKL_IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES = 0x002D9404u;

// STORAGE_PROPERTY_QUERY (input of the property query).
struct vkl_storage_property_query {
    uint32_t property_id;  // 1: adapter
    uint32_t query_type;  // 0: standard
    uint8_t additional[4];
};
static_assert(sizeof(vkl_storage_property_query) == 12);

// STORAGE_ADAPTER_DESCRIPTOR (answer for property 1).
struct vkl_storage_adapter_descriptor {
    uint32_t version;
    uint32_t size;
    uint32_t maximum_transfer_length;
    uint32_t maximum_physical_pages;
    uint32_t alignment_mask;
    uint8_t adapter_uses_pio;
    uint8_t adapter_scans_down;
    uint8_t command_queueing;
    uint8_t accelerated_transfer;
    uint8_t bus_type;
    uint8_t reserved0;  // padding before the USHORTs
    uint16_t bus_major_version;
    uint16_t bus_minor_version;
    uint8_t srb_type;
    uint8_t address_type;
};
static_assert(sizeof(vkl_storage_adapter_descriptor) == 32);
static_assert(offsetof(vkl_storage_adapter_descriptor, maximum_transfer_length) == 8);
static_assert(offsetof(vkl_storage_adapter_descriptor, bus_type) == 24);
static_assert(offsetof(vkl_storage_adapter_descriptor, bus_major_version) == 26);

// DEVICE_MANAGE_DATA_SET_ATTRIBUTES followed by its ranges.
constexpr uint32_t VKL_DSM_ACTION_TRIM = 1;
constexpr uint32_t VKL_DSM_FLAG_ENTIRE_DATA_SET_RANGE = 1;
struct vkl_dsm_attributes {
    uint32_t size;  // 28: this header
    uint32_t action;
    uint32_t flags;
    uint32_t parameter_block_offset;
    uint32_t parameter_block_length;
    uint32_t data_set_ranges_offset;  // from the start of the header
    uint32_t data_set_ranges_length;  // bytes: 16 per range
};
static_assert(sizeof(vkl_dsm_attributes) == 28);
struct vkl_dsm_range {
    uint64_t starting_offset;  // bytes
    uint64_t length_in_bytes;
};
static_assert(sizeof(vkl_dsm_range) == 16);

// A request on the disk's queue.
struct vkl_wdf_disk_request {
    vkl_wdf_srb* srb;  // internal device control: the SRB
    uint32_t code;  // device control: the control code
    const void* in_buffer;  // device control: system buffers
    uint32_t in_len;
    void* out_buffer;
    uint32_t out_len;
    // Called once, by whichever path completes the request; `information` is
    // the transferred or returned length.
    void (*complete)(vkl_wdf_disk_request* req, NTSTATUS status, uint64_t information);
    void* platform;
    // The disk's own record of the request while it holds it, allocated with
    // the request as a framework request's context is: nothing per I/O.
    alignas(8) unsigned char disk_context[64];
};

// A disk child device. Reported present once its queue takes requests (the
// platform asks for the capacity during the report); valid until the report of
// it as missing has returned. Reporting a present child again changes nothing.
struct vkl_wdf_disk {
    vkl_wdf_device* parent;
    uint32_t card_number;  // the pipeline's card number: the disk is served as run/kcdN.nbd
    uint32_t pipeline_index;
    void* context;  // PDO_CONTEXT of the disk layer
    // The disk queue (parallel): any thread may call these at once. Each
    // request is completed exactly once, possibly later and on another thread.
    void (*device_control)(vkl_wdf_disk* disk, vkl_wdf_disk_request* req);
    void (*internal_device_control)(vkl_wdf_disk* disk, vkl_wdf_disk_request* req);
    // The child's identity as it was created. A disk (compatible id
    // "GenDisk") is for the disk class driver: the platform serves it to disk
    // clients. A raw device (compatible id "VklBlkHdCompat", named
    // "\Device\qblkN" with its link "\DosDevices\qblkN") belongs to the
    // caching driver, which reaches it through the card's cache interface:
    // the platform keeps it as a child but serves it to no disk client.
    uint32_t device_type;  // VKL_FILE_DEVICE_DISK or VKL_FILE_DEVICE_UNKNOWN (raw)
    uint32_t characteristics;  // VKL_FILE_CHARACTERISTIC_PNP_DEVICE for a raw device
    uint32_t pnp_flags;  // VKL_PNP_* capabilities
    uint32_t address;  // (PCI device << 16) | function
    uint32_t ui_number;  // the pipeline's number
    char device_name[32];  // "\Device\qblkN" for a raw device, else empty
    char hardware_id[64];  // also the device id
    char compatible_id[32];
    char instance_id[130];  // the pipeline's serial text
    // What the device manager shows of the child: the pipeline's product
    // text with the additions that tell the card's children apart, and
    // where the card sits (locale 1033).
    char description[256];
    char location[192];  // "PCI bus %u[, PCI slot %u], SN <serial>"
    uint32_t locale;
};

enum : uint32_t {
    VKL_FILE_DEVICE_DISK = 0x07,
    VKL_FILE_DEVICE_UNKNOWN = 0x22,
    VKL_FILE_CHARACTERISTIC_PNP_DEVICE = 0x800,
};
// PnP capabilities of a child besides the defaults.
enum : uint32_t {
    VKL_PNP_UNIQUE_ID = 0x1,
    VKL_PNP_SILENT_INSTALL = 0x2,  // raw device
    VKL_PNP_NO_DISPLAY_IN_UI = 0x4,  // raw device
};
// A raw device: the caching driver's, never a disk client's.
inline bool vkl_wdf_disk_is_raw(const vkl_wdf_disk* d) { return d->device_type == VKL_FILE_DEVICE_UNKNOWN; }
