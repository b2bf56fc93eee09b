// The driver-wide globals that driver entry prepares and every layer reads.
#pragma once
#include <cstdint>
#include "driver/platform/services/kvkl_errno.h"
#include "driver/platform/services/kvkl_sync.h"

struct kinfo_node;

// Init-progress flags: how far DriverEntry got (the clean-up undoes that much).
enum : uint32_t {
    VKL_INIT_CONTROL = 1u << 0,  // control module initialised
    VKL_INIT_CARD = 1u << 1,  // card layer initialised
    VKL_INIT_FLASH = 1u << 2,  // flash layer initialised
    VKL_INIT_COMPLETE = 1u << 3,  // driver fully initialised ("vkl" directory exists)
};
extern uint32_t vkl_init_flags;

// Page-mapping priority flag added to every mapping of locked pages.
constexpr uint32_t VKL_MAPPING_NO_EXECUTE = 0x40000000u;
extern uint32_t vkl_page_priority_flags;

// The platform version record, filled at driver entry.
struct vkl_os_version {
    uint32_t size;  // 284
    uint32_t major;
    uint32_t minor;
    uint32_t build;
};
extern vkl_os_version vkl_os_version_info;
// Windows 6 and later / 6.1 and later, from the version record.
bool vkl_os_is_v6(void);
bool vkl_os_is_v61(void);

// Optional kernel routines found at driver entry (null when absent).
struct vkl_optional_routines {
    void* IoGetDeviceNumaNode;
    void* KeQueryHighestNodeNumber;
    void* KeQueryNodeActiveAffinity;
    void* KeRegisterProcessorChangeCallback;
    void* KeDeregisterProcessorChangeCallback;
    void* MmAllocateContiguousMemorySpecifyCacheNode;
    void* ExAcquireSpinLockExclusiveAtDpcLevel;
    void* ExAcquireSpinLockSharedAtDpcLevel;
    void* ExReleaseSpinLockExclusiveFromDpcLevel;
    void* ExReleaseSpinLockSharedFromDpcLevel;
};
extern vkl_optional_routines vkl_routines;

// NUMA node table: one u64 per node (the last processor bit handed out on
// that node). Up to 256 nodes a static array, above that allocated (tag PROC).
constexpr uint32_t VKL_NUMA_STATIC_NODES = 256;
extern uint16_t vkl_numa_node_count;
extern uint64_t* vkl_numa_node_table;

// Device-number claim table: one flag per card number in use this boot.
constexpr uint32_t VKL_MAX_DEVICE_NUMBERS = 2048;
extern uint32_t vkl_device_number_claims[VKL_MAX_DEVICE_NUMBERS];

// Information-tree directories: "varkel" (the root), "varkel.pellix" and "varkel.vkl".
extern kinfo_node* vkl_info_pellix;
extern kinfo_node* vkl_info_vkl;

// The driver object given to DriverEntry (null outside a load).
extern void* vkl_driver_object;
