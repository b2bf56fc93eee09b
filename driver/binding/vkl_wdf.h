// Framework objects of the card binding on this platform: the device, interrupt,
// request and file objects that the driver framework would hand the driver, the
// translated resources of hardware preparation (a card's memory BAR is mapped
// through the platform services, kvkl_io.h). The platform (the driver host
// process, or a test) creates them and fills the operation table with what
// only it can do.
#pragma once
#include <atomic>
#include <cstdint>

#include "driver/platform/services/kvkl_io.h"

#ifndef TALVEX_NTSTATUS_DEFINED
#define TALVEX_NTSTATUS_DEFINED
typedef int32_t NTSTATUS;
#endif

struct FDO_CONTEXT;
struct vkl_wdf_device;
struct vkl_wdf_interrupt;
struct vkl_wdf_disk;

// ---- translated resources ----------------------------------------------------

enum : uint8_t { VKL_RES_INTERRUPT = 2, VKL_RES_MEMORY = 3 };
constexpr uint16_t VKL_RES_INTERRUPT_MESSAGE = 0x0002;  // message-signalled interrupt

struct vkl_wdf_resource {
    uint8_t type;
    uint16_t flags;
    uint64_t start;  // memory: bus address of the range
    uint32_t length;  // memory: bytes
};

// ---- framework objects -------------------------------------------------------

struct vkl_wdf_platform_ops {
    // "\DosDevices\kcdN" -> target: the platform serves it as the control socket run/kcdN.
    NTSTATUS (*create_symlink)(vkl_wdf_device* dev, const char* link, const char* target);
    NTSTATUS (*delete_symlink)(vkl_wdf_device* dev, const char* link);
    NTSTATUS (*create_interface)(vkl_wdf_device* dev, const char* guid, const char* reference);
    // The bus interface: configuration space of the device's own function.
    uint32_t (*config_read)(vkl_wdf_device* dev, uint32_t offset, void* buf, uint32_t len);
    // Queues an interrupt's DPC; true when it was not already queued.
    bool (*queue_dpc)(vkl_wdf_interrupt* irq);
    // The card's child list (vkl_wdf_disk.h): a disk child present, then
    // missing. The platform serves a present disk; the missing report returns
    // when nothing of the platform's is left on the disk.
    NTSTATUS (*child_present)(vkl_wdf_device* dev, vkl_wdf_disk* disk) = nullptr;
    void (*child_missing)(vkl_wdf_device* dev, vkl_wdf_disk* disk) = nullptr;
    // True while a client of the platform has the disk open (a removal would
    // take it from under the client).
    bool (*child_in_use)(vkl_wdf_device* dev, vkl_wdf_disk* disk) = nullptr;
    // Returns once the devices the platform started before this one have
    // numbered their pipelines (null: devices start one after another).
    void (*number_turn)(const vkl_wdf_device* dev) = nullptr;
};

// Bus information the device hands its children (read by the disk child layer).
struct vkl_wdf_bus_info {
    char bus_type[40];  // bus type GUID text "{...}"
    int32_t legacy_bus_type;  // 15: PNPBus
    uint32_t bus_number;
};

// The device's default child list.
struct vkl_wdf_child_list {
    vkl_wdf_bus_info bus_info;
    uint8_t bus_info_set;
};

// A card's functional device.
struct vkl_wdf_device {
    const vkl_wdf_platform_ops* ops;
    void* platform;
    // Device properties as the bus reports them.
    char hardware_id[200];  // "PCI\VEN_xxxx&DEV_xxxx&SUBSYS_ddddvvvv&REV_xx"
    uint32_t bus_number;  // domain << 8 | bus
    uint32_t ui_number;
    uint8_t has_ui_number;
    uint32_t address;  // device << 16 | function
    // Set by device add.
    FDO_CONTEXT* context;
    void* wdm_device;  // non-null while the device exists
    std::atomic<bool> queue_started;
    vkl_wdf_interrupt* interrupts[2];
    vkl_wdf_child_list child_list;
    // Special files the device may hold.
    uint8_t paging_support;
    uint8_t hibernation_support;
    uint8_t dump_support;
};

struct vkl_wdf_interrupt {
    vkl_wdf_device* device;
    uint32_t pipeline_index;  // INTERRUPT_CONTEXT
    uint32_t vector;  // the message the platform delivers it on
    bool (*isr)(vkl_wdf_interrupt* irq, uint32_t message_id);
    void (*dpc)(vkl_wdf_interrupt* irq, vkl_wdf_device* dev);
    std::atomic<bool> dpc_queued;
};

// FILEOBJECT_CONTEXT and the opened name.
struct vkl_wdf_file {
    void* locked_pages;  // locked-page list left by a request, released at clean-up
    void* locked_map;
    uint32_t pipeline_index;  // selected at open
    char name[256];  // the opened name after the device name ("\1", "/0", "")
};

// A device-control request. The buffers are the caller's addresses: the driver
// reaches them only through its guarded user copies.
struct vkl_wdf_request {
    uint32_t code;
    uint32_t in_len;
    uint32_t out_len;
    uintptr_t in_buffer;
    uintptr_t out_buffer;
    vkl_wdf_file* file;
    uint8_t in_process;  // the caller shares the driver's address space
    // Called once, by whichever path completes the request.
    void (*complete)(vkl_wdf_request* req, NTSTATUS status, uint64_t information);
    void* platform;
};

inline void vkl_wdf_request_complete(vkl_wdf_request* req, NTSTATUS status, uint64_t information)
{
    req->complete(req, status, information);
}
