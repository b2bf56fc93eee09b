// Card device binding: the card's functional device (which is also its control
// device), persistent card numbers, hardware preparation, the register windows,
// the interrupts with their DPC, working-state entry and exit per pipeline, and
// the pipeline an opened control-device name selects.
#pragma once
#include <cstdint>

#include "driver/platform/services/affinity.h"
#include "driver/platform/services/kvkl_sync.h"
#include "driver/platform/services/pci_dev.h"
#include "driver/binding/vkl_wdf.h"
#include "driver/board/pellix_card_bind.h"

struct nand_dev;
struct vkl_bdev;
struct pellix_pipeline;

constexpr uint32_t VKL_CARD_NUMBER_NONE = 0xFFFFFFFFu;

constexpr uint32_t PELLIX_MIN_BAR_LENGTH = 0x10000;
constexpr uint32_t PELLIX_INTERRUPT_MASK_OFFSET = 20;  // word 5 of the completion block

struct vkl_fdo_pipeline {
    vkl_wdf_interrupt* interrupt;
    void* disk_device;  // null until the disk exists
    uint32_t card_number;  // VKL_CARD_NUMBER_NONE when none could be claimed
    uint32_t index;
    kvkl_reg_window window;
    pellix_pipeline* pipeline;  // the card layer's record; null when the card layer is absent
    vkl_bdev* bdev;  // attached block device, null while detached
    char serial[129];  // "0" when the pipeline could not be started
    char label[256];  // "kcd%u", then "kcd%u-<serial>"
    // Read by the interrupt thread and the DPC while the start sequence writes them.
    std::atomic<uint8_t> started;  // the card layer started it
    uint8_t disk_present;
    std::atomic<uint8_t> interrupt_armed;
    uint8_t link_created;  // "\DosDevices\kcdN" of a second pipeline exists
    kvkl_event disk_created;  // signalled when the disk device has been created
};

struct FDO_CONTEXT {
    vkl_wdf_device* device;
    uint32_t card_number;
    std::atomic<uint32_t> pipeline_count;  // 1 or 2
    uintptr_t bar_va;
    uint64_t bar_phys;
    uint32_t bar_length;
    uint32_t msi;
    pci_dev pdev;
    pellix_card card;
    vkl_fdo_pipeline pipes[VKL_MAX_PIPELINES];
    uint32_t capacity_gb;
    uint32_t auto_attach;
    std::atomic<uint8_t> working;  // interrupts are expected
    uint32_t external_sector_size;
    uint32_t block_size;
    uint8_t relations_pending;  // parallel attach: the first relations query is still to come
    kvkl_event d0_done;  // parallel attach: a working-state entry has ended
    NTSTATUS last_d0_status;
    uint64_t affinity_mask;
    uint16_t numa_node;
    uint16_t processor_group;
    uint8_t link_created;  // "\DosDevices\kcd<card number>"
};

// ---- the card layer and the channel, as the binding calls them -----------------
// The card layer's own table (pellix_card_layer_default), or a test's.
const pellix_card_layer_ops& pellix_card_layer();
// Tests only: `ops` (every entry set, kept by the caller) in place of the card
// layer's own until nullptr puts that back.
void pellix_card_layer_install_for_test(const pellix_card_layer_ops* ops);

// The disk child layer (vkl_disk.cpp), as the binding and the control entry
// call it.
struct vkl_disk_layer_ops {
    int (*remove)(FDO_CONTEXT* fdo, uint32_t pipeline);  // removes the pipeline's disk device
    void (*rescan)(FDO_CONTEXT* fdo);  // reports the card's children again
    void (*stop_queue)(FDO_CONTEXT* fdo, uint32_t pipeline);
    // True while the platform's clients hold the pipeline's disk open.
    bool (*in_use)(FDO_CONTEXT* fdo, uint32_t pipeline);
    // Reports the card's children (a parallel attach's first relations query).
    void (*scan_children)(vkl_wdf_device* dev);
};
// The disk layer's own table, or a test's.
const vkl_disk_layer_ops& vkl_disk_layer();
// Tests only: as pellix_card_layer_install_for_test.
void vkl_disk_layer_install_for_test(const vkl_disk_layer_ops* ops);

// ---- card numbers ----------------------------------------------------------------

// The driver's service key in the registry (device numbers live below it).
extern const char* vkl_service_key;
// Persistent card number of a PCI location and pipeline; VKL_CARD_NUMBER_NONE
// when every number is in use.
uint32_t vkl_assign_card_number(const pci_dev* pdev, uint32_t pipeline_index);
// Driver load: every number free, the next-free counter back at 0.
void vkl_card_numbers_init(void);
void vkl_release_card_number(uint32_t number);

// ---- framework callbacks --------------------------------------------------------

NTSTATUS vkl_evt_device_add(vkl_wdf_device* dev);
void vkl_evt_device_remove(vkl_wdf_device* dev);  // frees what device add made
NTSTATUS vkl_evt_prepare_hardware(vkl_wdf_device* dev, const vkl_wdf_resource* res, uint32_t count);
NTSTATUS vkl_evt_release_hardware(vkl_wdf_device* dev);
// Gives each interrupt requirement of the card its placement policy.
NTSTATUS vkl_evt_filter_resources(vkl_wdf_device* dev, vkl_irq_affinity_desc* irqs, uint32_t count);
NTSTATUS vkl_evt_d0_entry(vkl_wdf_device* dev);
NTSTATUS vkl_evt_d0_exit(vkl_wdf_device* dev);
bool vkl_evt_isr(vkl_wdf_interrupt* irq, uint32_t message_id);
void vkl_evt_dpc(vkl_wdf_interrupt* irq, vkl_wdf_device* dev);
NTSTATUS vkl_evt_file_create(vkl_wdf_device* dev, vkl_wdf_file* file, const char* name);
void vkl_evt_file_cleanup(vkl_wdf_device* dev, vkl_wdf_file* file);

// Parallel attach: the platform calls this for every device-relations query of
// the card; the first one after device add or a working-state exit waits (at
// most 4 s) for the working-state entry and, when it succeeded, scans the
// card's children. True when this query was the held one.
bool vkl_pnp_relations_preprocess(vkl_wdf_device* dev);

// ---- helpers -------------------------------------------------------------------

// Stores a pipeline's serial text as "serial_number" in the card's device key.
int WriteDeviceSerialNumber(const pci_dev* pdev, const char* serial);
// Whether `serial` occurs, ignoring case, anywhere in `list`; never for an empty serial.
bool vkl_serial_in_list(const char* list, const char* serial);
// The card's device key in the registry.
void vkl_device_key(const pci_dev* pdev, char* out, size_t size);

// Fills the card's PCI identity from the device's properties and its
// configuration space.
void GetVklPciInfo(FDO_CONTEXT* fdo, vkl_wdf_device* dev);
// Parses "SUBSYS_ddddvvvv" out of a hardware id; false (ids untouched) when absent or malformed.
bool vkl_parse_subsys(const char* hardware_id, uint16_t* subsystem_device, uint16_t* subsystem_vendor);
// Number of pipelines the card reports (0 when it reports more than the binding holds).
uint32_t vkl_read_pipeline_count(const kvkl_reg_window* card_window);
// Pipeline index an opened name selects; -1 when it names no slot of the card.
int vkl_pipeline_from_name(const char* name, uint32_t pipeline_count);
