// Driver entry and unload; the globals they prepare are the services'.
#pragma once
#include <cstdint>
#include "driver/platform/services/kvkl_errno.h"
#include "driver/platform/services/kvkl_globals.h"

// Bounded wait for processor-bound threads at unload: tries x interval.
constexpr uint32_t VKL_UNLOAD_THREAD_WAIT_TRIES = 15;
constexpr uint32_t VKL_UNLOAD_THREAD_WAIT_MS = 100;

// The driver's entry: prepares every global, then the control module, the
// card layer and the flash layer. `driver_object` is the kernel's driver
// object; `registry_path` the service key, as
// "\Registry\Machine\SYSTEM\CurrentControlSet\Services\talvex_dax".
NTSTATUS DriverEntry(void* driver_object, const char* registry_path);
// Clean-up callback of the framework driver object: unload.
void vkl_driver_cleanup(void* driver);
