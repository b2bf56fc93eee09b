// The kernel stand-in's process-wide context: the state root, the platform
// version the driver sees, the kernel routines it may look up by name, and
// the driver object with its devices. Tests boot it on a fresh temporary
// root and shut it down at the end.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace talvex::kern {

struct BootOptions {
    std::string root;  // state directory ($TALVEX_ROOT)
    bool virtual_clock = false;
    int log_group = -1;  // the admin group's id: the event log's group, so that its members read it
};

// Starts the kernel services on `root` (created when missing): registry,
// event log, system worker threads. A second boot without shutdown fails.
bool kernel_boot(const BootOptions& opts);
// Stops system worker threads and waits for every system thread to end.
void kernel_shutdown();
bool kernel_booted();
const std::string& kernel_root();

// Platform version the driver sees (default 10.0.19041).
struct OsVersion {
    uint32_t major = 10;
    uint32_t minor = 0;
    uint32_t build = 19041;
};
OsVersion os_version();
void os_set_version(const OsVersion& v);

// Kernel routines by name: null when the kernel does not offer the routine.
// Every routine the driver asks for exists unless hidden (tests).
void* kernel_routine(const char* name);
void kernel_hide_routine(const std::string& name, bool hidden);
void kernel_unhide_all_routines();

// ---- driver object and device objects ----------------------------------------

struct DeviceObject {
    void* context = nullptr;  // the framework device (owner's record)
    uint32_t refs = 0;  // references taken by device_reference_first
    bool deleted = false;  // deleted while referenced: freed at the last dereference
};

struct DriverObject {
    std::string name;
    std::vector<DeviceObject*> devices;
    // Framework binding filled by the driver's entry.
    void* device_add = nullptr;
    void (*cleanup)(void* driver) = nullptr;
    bool framework_created = false;
};

// The driver object of the (one) driver of this process.
DriverObject* driver_object();
// Fault injection: the next framework driver creation fails with `status`.
void kernel_fail_framework_create(int32_t status);
// Creates the framework driver object: the device-add and clean-up callbacks.
// 0 (success) or the injected failure status.
int32_t framework_driver_create(DriverObject* drv, void* device_add, void (*cleanup)(void*));

// Device objects of the driver (the PnP manager adds them). A device deleted
// while a reference is held (queued work) leaves the driver's list at once and
// is freed when the last reference goes.
DeviceObject* device_create(DriverObject* drv, void* context);
void device_delete(DriverObject* drv, DeviceObject* dev);
// First device with a reference taken, or null.
DeviceObject* device_reference_first(DriverObject* drv);
void device_dereference(DeviceObject* dev);

}  // namespace talvex::kern
