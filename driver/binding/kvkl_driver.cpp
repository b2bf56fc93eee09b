// Driver entry and unload. One word of progress flags records how far the
// entry got; the clean-up undoes exactly that much, in reverse.
#include "driver/binding/kvkl_driver.h"
#include "driver/binding/pellix_fdo.h"

#include <cstring>

#include "driver/blockdev/varkel_control.h"
#include "driver/binding/kvkl_driver_deps.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_sync.h"
#include "driver/platform/services/kvkl_thread.h"
#include "os/kernel/clock.h"
#include "os/kernel/kernel.h"

namespace kern = talvex::kern;

namespace {

uint64_t g_numa_static[VKL_NUMA_STATIC_NODES];

bool read_os_version(vkl_os_version* v)
{
    kern::OsVersion k = kern::os_version();
    v->size = 284;
    v->major = k.major;
    v->minor = k.minor;
    v->build = k.build;
    return true;
}

}  // namespace

NTSTATUS DriverEntry(void* driver_object, const char* registry_path)
{
    // Nothing is running or initialised yet.
    vkl_init_flags = 0;
    vkl_driver_object = driver_object;

    // Parameters: defaults, then the service's Parameters values.
    kvkl_param_table_init();
    kvkl_param_load_registry(registry_path);

    // No card numbers claimed yet this load.
    vkl_card_numbers_init();

    // Pool type and mapping flags by platform version.
    vkl_os_version probe{};
    kvkl_pool_type = KVKL_POOL_NONPAGED;
    vkl_page_priority_flags = 0;
    if (read_os_version(&probe) && (probe.major > 6 || (probe.major == 6 && probe.minor >= 2))) {
        kvkl_pool_type = KVKL_POOL_NONPAGED_NX;
        vkl_page_priority_flags = VKL_MAPPING_NO_EXECUTE;
    }

    // Framework driver object; its failure is returned as it is.
    auto* drv = static_cast<kern::DriverObject*>(driver_object);
    NTSTATUS st = kern::framework_driver_create(drv, reinterpret_cast<void*>(&vkl_evt_device_add), vkl_driver_cleanup);
    if (!NT_SUCCESS(st)) return st;

    // Processor groups need nothing: Linux has a single group; the topology
    // services answer the group-aware questions directly.

    // Event provider.
    if (!kvkl_etw_registered()) kvkl_etw_register();

    // Optional kernel routines, in this order.
    vkl_routines.IoGetDeviceNumaNode = kern::kernel_routine("IoGetDeviceNumaNode");
    vkl_routines.KeQueryHighestNodeNumber = kern::kernel_routine("KeQueryHighestNodeNumber");
    vkl_routines.KeQueryNodeActiveAffinity = kern::kernel_routine("KeQueryNodeActiveAffinity");
    vkl_routines.KeRegisterProcessorChangeCallback = kern::kernel_routine("KeRegisterProcessorChangeCallback");
    vkl_routines.KeDeregisterProcessorChangeCallback = kern::kernel_routine("KeDeregisterProcessorChangeCallback");
    vkl_routines.MmAllocateContiguousMemorySpecifyCacheNode =
        kern::kernel_routine("MmAllocateContiguousMemorySpecifyCacheNode");
    vkl_routines.ExAcquireSpinLockExclusiveAtDpcLevel = kern::kernel_routine("ExAcquireSpinLockExclusiveAtDpcLevel");
    vkl_routines.ExAcquireSpinLockSharedAtDpcLevel = kern::kernel_routine("ExAcquireSpinLockSharedAtDpcLevel");
    vkl_routines.ExReleaseSpinLockExclusiveFromDpcLevel =
        kern::kernel_routine("ExReleaseSpinLockExclusiveFromDpcLevel");
    vkl_routines.ExReleaseSpinLockSharedFromDpcLevel = kern::kernel_routine("ExReleaseSpinLockSharedFromDpcLevel");

    // Reader/writer lock implementation: native when every routine it needs is there.
    if (vkl_routines.ExAcquireSpinLockExclusiveAtDpcLevel && vkl_routines.ExAcquireSpinLockSharedAtDpcLevel &&
        vkl_routines.ExReleaseSpinLockExclusiveFromDpcLevel && vkl_routines.ExReleaseSpinLockSharedFromDpcLevel)
        kvkl_rwlock_ops_active = &kvkl_rwlock_ops_native;
    else
        kvkl_rwlock_ops_active = &kvkl_rwlock_ops_queued;

    // The version record the other layers test.
    read_os_version(&vkl_os_version_info);

    // NUMA node table.
    vkl_numa_node_table = nullptr;
    vkl_numa_node_count = 0;
    if (vkl_routines.KeQueryHighestNodeNumber) {
        const uint32_t highest = kvkl_numa_node_count() - 1;
        vkl_numa_node_count = static_cast<uint16_t>(highest + 1);
        if (vkl_numa_node_count <= VKL_NUMA_STATIC_NODES && vkl_numa_node_count != 0) {
            std::memset(g_numa_static, 0, sizeof g_numa_static);
            vkl_numa_node_table = g_numa_static;
        } else {
            vkl_numa_node_table = static_cast<uint64_t*>(
                kvkl_zalloc(static_cast<size_t>(vkl_numa_node_count ? vkl_numa_node_count : 65536) * sizeof(uint64_t),
                            KVKL_TAG_NUMA));
            if (!vkl_numa_node_table)
                kvkl_print(
                    "Failed to allocate memory for the numa node table.  NUMA node affinity will not be "
                    "available.\n",
                    KVKL_LOG_ERROR);
        }
    }

    // Control module (its result does not stop the load).
    varkel_control_init();
    vkl_init_flags |= VKL_INIT_CONTROL;

    // Card layer.
    if (pellix_global_init() != 0) return STATUS_UNSUCCESSFUL;
    if (kinfo_root) kinfo_mkdir(kinfo_root, "pellix", &vkl_info_pellix);
    vkl_init_flags |= VKL_INIT_CARD;

    // Flash layer.
    if (vkl_ftl_global_init() != 0) return STATUS_UNSUCCESSFUL;
    vkl_init_flags |= VKL_INIT_FLASH;
    vkl_lrbtree_install_moves();
    if (kinfo_root) kinfo_mkdir(kinfo_root, "vkl", &vkl_info_vkl);
    vkl_init_flags |= VKL_INIT_COMPLETE;
    return STATUS_SUCCESS;
}

void vkl_driver_cleanup(void* driver)
{
    (void)driver;
    const uint32_t flags = vkl_init_flags;

    if ((flags & VKL_INIT_COMPLETE) && vkl_info_vkl) kinfo_remove_tree(&vkl_info_vkl);

    if (flags & VKL_INIT_FLASH) {
        if (vkl_format_abort_all() == 0) vkl_mblk_pool_destroy();
    }

    if (flags & VKL_INIT_CARD) {
        kvkl_print("Pellix driver unloading...\n", KVKL_LOG_VERBOSE);
        if (vkl_info_pellix) kinfo_remove_tree(&vkl_info_pellix);
        pellix_global_exit();
        kvkl_print("Pellix driver unloaded...\n", KVKL_LOG_VERBOSE);
    }

    if (flags & VKL_INIT_CONTROL) {
        if (kinfo_root) kinfo_remove_tree(&kinfo_root);
        varkel_control_exit();
    }

    kvkl_chunk_fini(0);
    kvkl_etw_unregister();

    // Processor-bound threads: at most 15 sleeps of 100 ms, then go on. A
    // thread still running keeps its own records (they are freed by the
    // thread when it ends), so nothing it uses is freed here.
    uint32_t tries = 0;
    while (kvkl_cpu_threads_running() != 0 && tries < VKL_UNLOAD_THREAD_WAIT_TRIES) {
        kvkl_msleep(VKL_UNLOAD_THREAD_WAIT_MS);
        tries++;
    }
    if (uint32_t left = kvkl_cpu_threads_running())
        kvkl_print("%u processor-bound threads still running at unload; their records stay allocated.\n", KVKL_LOG_WARN,
                   left);

    if (vkl_numa_node_table && vkl_numa_node_table != g_numa_static) kvkl_free(vkl_numa_node_table);
    vkl_numa_node_table = nullptr;
    vkl_init_flags = 0;
    vkl_driver_object = nullptr;
}
