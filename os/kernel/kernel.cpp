/*
 * Keeps one process-wide record behind a single mutex and builds the boot, version, routine lookup
 * and device functions on it. kernel_boot creates the directories, resets the record, then points
 * the registry, event log and clock at the new run; kernel_shutdown lets work and threads finish
 * before it empties the device list. Devices live in the driver's list until deleted, and a
 * reference count delays the freeing while someone still uses one. The mutex is not recursive, so
 * code holding it must not call functions here that lock it again.
 */
#include "os/kernel/kernel.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "os/kernel/clock.h"
#include "os/kernel/eventlog.h"
#include "os/kernel/registry.h"
#include "os/kernel/thread.h"

namespace talvex::kern {

namespace {

// The mutex also guards refs and deleted of the device objects, which have no lock of their own.
struct KernelState {
    std::mutex mu;
    bool booted = false;
    std::string root;
    OsVersion version;
    std::set<std::string> hidden;
    DriverObject driver;
    // Zero means no failure is armed.
    int32_t fail_framework = 0;
};

KernelState& ks()
{
    // Allocated once and never freed, so threads still running at process exit do not meet a
    // destroyed mutex.
    static KernelState* s = new KernelState;
    return *s;
}

bool make_dirs(const std::string& path)
{
    // Makes each prefix in turn, parents first: "/a/b" gives "" (skipped), "/a", then "/a/b". A
    // directory that already exists is no failure.
    std::string cur;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        cur = path.substr(0, j);
        if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
        i = j + 1;
    }
    return true;
}

}  // namespace

// A damaged registry values file: its values are not used, and the log says so.
static void report_registry_damage(const std::string& key, unsigned line)
{
    EventRecord r;
    r.provider = "talvex_dax";
    r.event_id = 10;
    r.level = 2;
    r.message = "The registry key " + key + " has a damaged values file (line " + std::to_string(line) +
                "): its values are not used.";
    r.data = {{"Key", key}, {"Line", std::to_string(line)}};
    (void)eventlog_write(r);
}

bool kernel_boot(const BootOptions& opts)
{
    KernelState& s = ks();
    {
        std::lock_guard<std::mutex> g(s.mu);
        if (s.booted || opts.root.empty()) return false;
        // Directories come before any change to the record, so a failure here leaves the kernel
        // unbooted and boot can be tried again.
        if (!make_dirs(opts.root) || !make_dirs(opts.root + "/registry") || !make_dirs(opts.root + "/eventlog") ||
            !make_dirs(opts.root + "/run"))
            return false;
        s.root = opts.root;
        s.booted = true;
        // A version, hidden routine or armed failure set before boot is lost here; set them
        // afterwards.
        s.version = OsVersion{};
        s.hidden.clear();
        s.driver = DriverObject{};
        s.driver.name = "talvex_dax";
        s.fail_framework = 0;
    }
    // Runs with the mutex released: the damage report ends in eventlog_write, which calls
    // kernel_booted and would deadlock on it.
    reg_set_base(opts.root + "/registry");
    eventlog_set_group(opts.log_group);
    reg_set_damage_report(report_registry_damage);
    clock_set_virtual(opts.virtual_clock);
    return true;
}

void kernel_shutdown()
{
    // Must precede the lock: work still running may need it, for instance to drop a device
    // reference.
    work_drain();
    threads_wait_all(60000);
    KernelState& s = ks();
    std::lock_guard<std::mutex> g(s.mu);
    for (DeviceObject* d : s.driver.devices) {
        if (d->refs)
            d->deleted = true;  // freed by its last dereference
        else
            delete d;
    }
    s.driver.devices.clear();
    s.booted = false;
    clock_set_virtual(false);
}

bool kernel_booted()
{
    std::lock_guard<std::mutex> g(ks().mu);
    return ks().booted;
}

const std::string& kernel_root() { return ks().root; }

OsVersion os_version()
{
    std::lock_guard<std::mutex> g(ks().mu);
    return ks().version;
}

void os_set_version(const OsVersion& v)
{
    std::lock_guard<std::mutex> g(ks().mu);
    ks().version = v;
}

void* kernel_routine(const char* name)
{
    // The stand-in offers every routine the driver looks up; the returned
    // address is only a presence token (the driver calls the kernel services
    // directly), never called.
    static const char* const known[] = {
        "IoGetDeviceNumaNode",
        "KeQueryHighestNodeNumber",
        "KeQueryNodeActiveAffinity",
        "KeRegisterProcessorChangeCallback",
        "KeDeregisterProcessorChangeCallback",
        "MmAllocateContiguousMemorySpecifyCacheNode",
        "ExAcquireSpinLockExclusiveAtDpcLevel",
        "ExAcquireSpinLockSharedAtDpcLevel",
        "ExReleaseSpinLockExclusiveFromDpcLevel",
        "ExReleaseSpinLockSharedFromDpcLevel",
        "KeGetCurrentProcessorNumberEx",
        "KeQueryActiveProcessorCountEx",
        "KeQueryMaximumProcessorCountEx",
        "KeQueryMaximumProcessorCount",
        "KeQueryGroupAffinity",
        "KeQueryActiveGroupCount",
        "KeQueryMaximumGroupCount",
        "KeGetProcessorNumberFromIndex",
        "KeGetProcessorIndexFromNumber",
        "KeSetSystemAffinityThreadEx",
    };
    if (!name) return nullptr;
    std::lock_guard<std::mutex> g(ks().mu);
    // Hiding wins over the table; a name in neither place also gives null.
    if (ks().hidden.count(name)) return nullptr;
    for (const char* k : known)
        if (std::string(k) == name) return const_cast<char*>(k);
    return nullptr;
}

void kernel_hide_routine(const std::string& name, bool hidden)
{
    std::lock_guard<std::mutex> g(ks().mu);
    if (hidden)
        ks().hidden.insert(name);
    else
        ks().hidden.erase(name);
}

void kernel_unhide_all_routines()
{
    std::lock_guard<std::mutex> g(ks().mu);
    ks().hidden.clear();
}

DriverObject* driver_object() { return &ks().driver; }

void kernel_fail_framework_create(int32_t status)
{
    std::lock_guard<std::mutex> g(ks().mu);
    ks().fail_framework = status;
}

int32_t framework_driver_create(DriverObject* drv, void* device_add, void (*cleanup)(void*))
{
    std::lock_guard<std::mutex> g(ks().mu);
    // The armed status is used once: this call fails and leaves the driver object untouched, the
    // next succeeds.
    if (int32_t st = ks().fail_framework) {
        ks().fail_framework = 0;
        return st;
    }
    drv->device_add = device_add;
    drv->cleanup = cleanup;
    drv->framework_created = true;
    return 0;
}

DeviceObject* device_create(DriverObject* drv, void* context)
{
    auto* d = new DeviceObject;
    d->context = context;
    std::lock_guard<std::mutex> g(ks().mu);
    drv->devices.push_back(d);
    return d;
}

void device_delete(DriverObject* drv, DeviceObject* dev)
{
    std::lock_guard<std::mutex> g(ks().mu);
    auto it = std::find(drv->devices.begin(), drv->devices.end(), dev);
    // Unlisted first, so device_reference_first cannot hand it out again and the count can only
    // fall.
    if (it != drv->devices.end()) drv->devices.erase(it);
    if (dev->refs) {
        dev->deleted = true;
        return;
    }
    delete dev;
}

DeviceObject* device_reference_first(DriverObject* drv)
{
    std::lock_guard<std::mutex> g(ks().mu);
    if (drv->devices.empty()) return nullptr;
    DeviceObject* d = drv->devices.front();
    d->refs++;
    return d;
}

void device_dereference(DeviceObject* dev)
{
    std::lock_guard<std::mutex> g(ks().mu);
    if (!dev || !dev->refs) return;
    // With two references, device_delete only sets the mark; the first dereference leaves 1, the
    // second reaches 0 and frees. Without the mark, a count of 0 keeps the device listed.
    if (--dev->refs == 0 && dev->deleted) delete dev;
}

}  // namespace talvex::kern
