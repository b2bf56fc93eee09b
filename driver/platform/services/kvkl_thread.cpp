/*
 * Wraps kernel services for the rest of the driver: threads, processor topology, deferred work,
 * tick time, PCI configuration space and copies to or from caller memory. Both thread creators
 * allocate a context and hand it to the new thread, which runs the entry function and then frees
 * it; the creator frees it only when the start fails. Processor-change handlers share one locked
 * list, with a kernel subscription made for the first handler and dropped with the last. User
 * copies depend on per-thread state: an accessor must be installed on the copying thread
 * beforehand, and the setter returns the previous one so that it can be put back.
 */
#include "driver/platform/services/kvkl_thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/platform/services/kvkl_globals.h"
#include "driver/platform/services/kvkl_list.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_sync.h"
#include "driver/platform/services/pci_dev.h"
#include "os/kernel/clock.h"
#include "os/kernel/irql.h"
#include "os/kernel/kernel.h"
#include "os/kernel/pci.h"
#include "os/kernel/registry.h"
#include "os/kernel/thread.h"
#include "os/kernel/topology.h"

namespace kern = talvex::kern;

// Optional hook: while it is null, or when it returns 0, kvkl_create_thread starts the thread
// without a processor restriction.
int (*kvkl_thread_placement)(pellix_pipeline* pipeline, uint16_t* node) = nullptr;
int32_t kvkl_disable_all_affinity = 0;
int32_t kvkl_per_cpu_thread_priority = 0;

namespace {

constexpr uint32_t THREAD_TAG_WORD = 0x746c6b76u;  // "vklt"

// Thread context record (tag vklt), freed by the thread itself.
struct kvkl_thread_ctx {
    void* handle;
    uint64_t client_id;
    pellix_pipeline* pipeline;
    kvkl_thread_fn entry;
    void* arg;
    uint32_t tag;
    uint32_t bound;
    uint32_t cpu;
};

// Raised by the creator before the start and lowered by the thread after its context is freed, or
// by the creator when the start fails, so each raise has one matching drop.
std::atomic<uint32_t> g_cpu_threads{0};

// Formats into 64 bytes, so a longer name is cut to 63 characters. A null format yields a fixed
// name instead of failing the thread creation.
std::string vformat(const char* fmt, va_list args)
{
    if (!fmt) return "kthread";
    char buf[64];
    std::vsnprintf(buf, sizeof buf, fmt, args);
    return buf;
}

// Returns a context owned by the caller until a thread is started with it. A null result has
// already been logged, so callers just return -ENOMEM.
kvkl_thread_ctx* new_ctx(kvkl_thread_fn entry, void* arg, pellix_pipeline* pipeline, uint32_t bound, uint32_t cpu)
{
    auto* ctx = static_cast<kvkl_thread_ctx*>(kvkl_zalloc(sizeof(kvkl_thread_ctx), KVKL_TAG_THREAD));
    if (!ctx) {
        kvkl_print("Failed to allocate thread context structure.\n", KVKL_LOG_ERROR);
        return nullptr;
    }
    ctx->pipeline = pipeline;
    ctx->entry = entry;
    ctx->arg = arg;
    ctx->tag = THREAD_TAG_WORD;
    ctx->bound = bound;
    ctx->cpu = cpu;
    return ctx;
}

}  // namespace

int kvkl_create_thread(kvkl_thread_fn entry, void* arg, pellix_pipeline* pipeline, const char* name_fmt, ...)
{
    if (!pipeline || !entry) return -EINVAL;
    va_list args;
    va_start(args, name_fmt);
    // The name is formatted before the context is allocated, so the argument list is closed ahead
    // of every later error return.
    std::string name = vformat(name_fmt, args);
    va_end(args);
    kvkl_thread_ctx* ctx = new_ctx(entry, arg, pipeline, 0, 0);
    if (!ctx) return -ENOMEM;
    std::vector<uint32_t> cpus;
    uint16_t node = 0;
    // The order of the tests matters: the hook is called only when affinity is allowed and the
    // hook is set, and node is used only after the hook returns nonzero.
    if (!kvkl_disable_all_affinity && kvkl_thread_placement && kvkl_thread_placement(pipeline, &node)) {
        kern::Topology t = kern::topology();
        for (uint32_t c = 0; c < t.cpu_count; c++)
            if (t.active[c] && t.cpu_node[c] == node) cpus.push_back(c);
    }
    // An empty processor list is passed as null, so a node without active processors gives an
    // unrestricted thread rather than one that may run nowhere. Once the start succeeds the
    // context belongs to the thread and may already be freed, so it must not be read here again.
    bool ok = kern::thread_start(
        name,
        [ctx] {
            ctx->entry(ctx->arg);
            kvkl_free(ctx);
        },
        -1, cpus.empty() ? nullptr : &cpus);
    if (!ok) {
        kvkl_print("Failed to create new thread.\n", KVKL_LOG_ERROR);
        kvkl_free(ctx);
        return -ENOMEM;
    }
    return 0;
}

// Builds a mask of the node's active processors and applies it to the calling thread. A refused
// affinity call also returns 0, the same result as a missing node query or a node with no active
// processor.
int kvkl_thread_bind_node(uint16_t node)
{
    if (!vkl_routines.KeQueryNodeActiveAffinity) return 0;
    const kern::Topology t = kern::topology();
    cpu_set_t set;
    CPU_ZERO(&set);
    uint32_t n = 0;
    // CPU_SETSIZE bounds the loop because cpu_set_t is a fixed-size bit array; an index past it
    // has no bit to set.
    for (uint32_t c = 0; c < t.cpu_count && c < CPU_SETSIZE; c++)
        if (c < t.active.size() && t.active[c] && c < t.cpu_node.size() && t.cpu_node[c] == node) {
            CPU_SET(c, &set);
            n++;
        }
    // The count is tested first, so an empty mask is never handed to the system.
    return n && pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0 ? 1 : 0;
}

// Unlike kvkl_create_thread, this takes no pipeline and fixes the thread to one processor, which
// must be active when the call is made. The context is allocated before the counter is raised, so
// running out of memory there leaves the count untouched.
int kvkl_create_cpu_thread(kvkl_thread_fn entry, void* arg, int reserved, uint32_t cpu, const char* name_fmt, ...)
{
    (void)reserved;
    if (!entry || !kvkl_cpu_is_active(cpu)) return -EINVAL;
    va_list args;
    va_start(args, name_fmt);
    std::string name = vformat(name_fmt, args);
    va_end(args);
    kvkl_thread_ctx* ctx = new_ctx(entry, arg, nullptr, 1, cpu);
    if (!ctx) return -ENOMEM;
    // Counted from creation (not from the thread's first instruction), so that
    // an unload that starts right after cannot miss a thread still starting.
    g_cpu_threads.fetch_add(1);
    // Copied by value into the thread, so a later change of the setting does not affect a thread
    // already being started. Zero skips the priority call; otherwise 8 - priority is clamped to
    // the nice range: 15 gives -7, 1 gives 7, and 31 gives -23, which becomes -20.
    const int32_t priority = kvkl_per_cpu_thread_priority;
    bool ok = kern::thread_start(
        name,
        [ctx, priority] {
            // Platform priorities run 1-31 around a normal 8; a nice value
            // carries the same order (raising needs privilege; a refusal
            // leaves the thread at normal priority).
            if (priority) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::clamp(8 - priority, -20, 19));
            ctx->entry(ctx->arg);
            kvkl_free(ctx);
            // Lowered last, so a count of zero means that no bound thread still has its entry
            // function to finish or its context to free.
            g_cpu_threads.fetch_sub(1);
        },
        static_cast<int>(cpu));
    if (!ok) {
        // The thread body never ran, so its decrement has to be made here, or a wait for the count
        // to reach zero would not end.
        g_cpu_threads.fetch_sub(1);
        kvkl_print("Failed to create new thread.\n", KVKL_LOG_ERROR);
        kvkl_free(ctx);
        return -ENOMEM;
    }
    return 0;
}

uint32_t kvkl_cpu_threads_running(void) { return g_cpu_threads.load(); }

// ---- processors ------------------------------------------------------------------

int kvkl_cpu_is_active(uint32_t cpu)
{
    kern::Topology t = kern::topology();
    if (cpu >= t.cpu_count) return 0;
    // When vkl_os_is_v6() is false and the caller is at dispatch level or above, an index below
    // the processor count is accepted without looking at the active flags.
    if (!vkl_os_is_v6() && kern::irql_current() >= kern::DISPATCH_LEVEL) return 1;
    return t.active[cpu] ? 1 : 0;
}

uint32_t kvkl_cpu_count(void) { return kern::topology().cpu_count; }
uint32_t kvkl_current_cpu(void) { return kern::topology_current_cpu(); }
uint32_t kvkl_numa_node_count(void) { return kern::topology().node_count; }

uint16_t kvkl_cpu_numa_node(uint32_t cpu)
{
    kern::Topology t = kern::topology();
    // An index out of range reports node 0, which a caller cannot tell from a processor that
    // really is on node 0.
    return cpu < t.cpu_count ? t.cpu_node[cpu] : 0;
}

namespace {

// The link is embedded in the record, and KVKL_CONTAINING_RECORD leads from a list entry back to
// its handler.
struct change_handler {
    kvkl_list_entry link;
    kvkl_processor_change_fn handler;
};

struct ChangeState {
    kvkl_list_entry handlers;
    kvkl_spinlock lock;
    uint64_t registration = 0;  // kernel registration handle
    uint32_t registered = 0;
};

ChangeState& changes()
{
    // Built on first use, with the list and lock initialised before anyone can see them. It is
    // never deleted, so it stays valid even while static objects are being destroyed at exit.
    static ChangeState* s = [] {
        auto* c = new ChangeState;
        kvkl_list_init(&c->handlers);
        kvkl_spin_lock_init(&c->lock);
        return c;
    }();
    return *s;
}

void on_cpu_added(uint32_t cpu)
{
    ChangeState& s = changes();
    // The lock is held across the callbacks, so no entry can be unlinked and freed while it is
    // being called. A handler must therefore not register or unregister from inside the call,
    // since both take this same lock.
    kvkl_spin_lock(&s.lock);
    KVKL_LIST_FOR_EACH(e, &s.handlers)
    KVKL_CONTAINING_RECORD(e, change_handler, link)->handler(KVKL_PROCESSOR_ADD_COMPLETED, cpu);
    kvkl_spin_unlock(&s.lock);
}

}  // namespace

// Appends the handler without looking for duplicates: one registered twice is called twice per
// added processor and needs two unregister calls.
int kvkl_processor_change_register(kvkl_processor_change_fn handler)
{
    auto* h = static_cast<change_handler*>(kvkl_zalloc(sizeof(change_handler), KVKL_TAG_KOBJ));
    if (!h) return -ENOMEM;
    h->handler = handler;
    ChangeState& s = changes();
    kvkl_spin_lock(&s.lock);
    const bool first = kvkl_list_empty(&s.handlers);
    kvkl_list_insert_tail(&s.handlers, &h->link);
    kvkl_spin_unlock(&s.lock);
    // Without the kernel's registration routine the handler stays listed and the call still
    // returns 0, but no subscription is made.
    if (first && vkl_routines.KeRegisterProcessorChangeCallback && !s.registered) {
        s.registration = kern::topology_subscribe(on_cpu_added);
        s.registered = 1;
    }
    return 0;
}

// Removes the first entry that matches, and ends the kernel subscription once the list is empty.
// The record is freed after the lock is dropped, when it can no longer be reached through the
// list.
void kvkl_processor_change_unregister(kvkl_processor_change_fn handler)
{
    ChangeState& s = changes();
    change_handler* found = nullptr;
    kvkl_spin_lock(&s.lock);
    KVKL_LIST_FOR_EACH(e, &s.handlers)
    {
        auto* h = KVKL_CONTAINING_RECORD(e, change_handler, link);
        if (h->handler == handler) {
            found = h;
            break;
        }
    }
    if (found) kvkl_list_remove(&found->link);
    const bool empty = kvkl_list_empty(&s.handlers);
    kvkl_spin_unlock(&s.lock);
    kvkl_free(found);
    if (empty && s.registered) {
        kern::topology_unsubscribe(s.registration);
        s.registered = 0;
        s.registration = 0;
    }
}

// ---- deferred work -----------------------------------------------------------------

int varkel_schedule_work(kvkl_work* work)
{
    kern::DriverObject* drv = kern::driver_object();
    // This reference keeps the device alive until the routine has run. It is dropped by the work
    // item, or below when the item cannot be queued.
    kern::DeviceObject* dev = kern::device_reference_first(drv);
    if (!dev) {
        kvkl_print("Failed to enumerate device object during varkel_schedule_work.\n", KVKL_LOG_ERROR);
        return -ENODEV;
    }
    // Set before queueing, because the routine may start on another thread before this function
    // returns. The work record must stay valid until its routine runs; it is not touched after the
    // routine returns, so the routine may free it.
    work->device = dev->context;
    bool ok = kern::work_queue([work, dev] {
        work->routine(work);
        kern::device_dereference(dev);
    });
    if (!ok) {
        kern::device_dereference(dev);
        kvkl_print("Failed to create work item in varkel_schedule_work.\n", KVKL_LOG_ERROR);
        return -ENOMEM;
    }
    return 0;
}

// ---- time --------------------------------------------------------------------------

uint64_t kvkl_ticks(void) { return kern::clock_ticks(); }
// The increment is the tick length in 100 ns units, hence the division by 10. With an increment of
// 156250, 64 ticks make 10,000,000 units, or 1,000,000 µs.
uint64_t kvkl_time_us(void) { return kern::clock_ticks() * kern::clock_time_increment() / 10; }
uint64_t kvkl_ticks_per_second(void) { return 10000000u / kern::clock_time_increment(); }

uint64_t kvkl_ticks_to_us(uint64_t ticks)
{
    const uint64_t tps = kvkl_ticks_per_second();
    // The microseconds per tick are rounded down before multiplying. At 64 ticks per second the
    // factor is exactly 15625, so 3 ticks give 46875; a rate that does not divide 1,000,000 loses
    // the fraction on every tick. A rate of 0 returns 0 instead of dividing by it.
    return tps ? (1000000u / tps) * ticks : 0;
}

uint64_t kvkl_system_time(void) { return kern::clock_system_time(); }
void kvkl_sleep_us(uint64_t us) { kern::clock_sleep_us(us); }

void kvkl_stall_us(uint64_t us) { kern::clock_stall_us(us); }

void kvkl_delay_us(uint64_t us)
{
    // Sleeping is allowed only below dispatch level, so at that level or above the wait has to be
    // a busy stall.
    if (kern::irql_current() < kern::DISPATCH_LEVEL)
        kern::clock_sleep_us(us);
    else
        kern::clock_stall_us(us);
}

// ---- PCI configuration -------------------------------------------------------------

int kvkl_pci_config_read(uint16_t domain, uint8_t bus, uint8_t device, uint8_t function, uint32_t offset, int size_code,
                         int reserved, uint32_t* value)
{
    (void)reserved;
    if (domain != 0) return -EINVAL;
    // The legacy ports reach 256 bytes: the register (offset & 0xFC) and the
    // byte lanes of the data port.
    const uint32_t reg = offset & 0xFC;
    // Offsets above 255 wrap rather than fail, and misaligned ones are rounded down to the access
    // size: a word at 0x107 becomes register 0x04 plus 2, so it is read at 0x06. An unknown size
    // code returns 0 and leaves *value as it was, so callers should initialise it.
    switch (size_code) {
    case KVKL_PCI_SIZE_BYTE:
        *value = kern::pci_cfg_read(domain, bus, device & 31, function & 7, reg + (offset & 3), 1);
        break;
    case KVKL_PCI_SIZE_WORD:
        *value = kern::pci_cfg_read(domain, bus, device & 31, function & 7, reg + (offset & 2), 2);
        break;
    case KVKL_PCI_SIZE_DWORD: *value = kern::pci_cfg_read(domain, bus, device & 31, function & 7, reg, 4); break;
    default: break;  // transfers nothing
    }
    return 0;
}

int kvkl_pci_config_write(uint16_t domain, uint8_t bus, uint8_t device, uint8_t function, uint32_t offset,
                          int size_code, int reserved, uint32_t value)
{
    (void)reserved;
    if (domain != 0) return -EINVAL;
    // Uses the same wrapping and alignment as kvkl_pci_config_read, so a read and a write with
    // equal arguments reach the same bytes. Byte and word writes drop the higher bits of the
    // value.
    const uint32_t reg = offset & 0xFC;
    switch (size_code) {
    case KVKL_PCI_SIZE_BYTE:
        kern::pci_cfg_write(domain, bus, device & 31, function & 7, reg + (offset & 3), 1, value & 0xFF);
        break;
    case KVKL_PCI_SIZE_WORD:
        kern::pci_cfg_write(domain, bus, device & 31, function & 7, reg + (offset & 2), 2, value & 0xFFFF);
        break;
    case KVKL_PCI_SIZE_DWORD: kern::pci_cfg_write(domain, bus, device & 31, function & 7, reg, 4, value); break;
    default: break;
    }
    return 0;
}

int kvkl_pci_config_write_word(const pci_dev* dev, uint32_t offset, uint16_t value)
{
    // Offsets above 255 are refused here because kvkl_pci_config_write would wrap them onto a
    // different register.
    if (!dev || offset > 255 || value == 0) return -EINVAL;
    return kvkl_pci_config_write(dev->domain, dev->bus, dev->device, dev->function, offset, KVKL_PCI_SIZE_WORD, 0,
                                 value);
}

namespace {

constexpr const char* DEVCTL_VALUE = "REINITIALIZE_PCIE_DEVICE_CONTROL_REGISTER_VALUE";
constexpr uint64_t DEVCTL_BOOT_WINDOW_S = 180;

uint32_t cfg(const pci_dev* d, uint32_t off, unsigned width)
{
    return kern::pci_cfg_read(d->domain, d->bus, d->device, d->function, off, width);
}

}  // namespace

// Walks the capability list to the PCI Express capability, then either saves its device-control
// word in the registry or writes the saved word back.
void kvkl_pcie_devctl_fix(const pci_dev* dev)
{
    if (!dev) return;
    uint8_t head[64];
    // Reads the standard 64-byte header as 16 double words. Copying each one into the byte array
    // keeps the register offsets only on a little-endian host.
    for (uint32_t i = 0; i < 64; i += 4) {
        uint32_t v = cfg(dev, i, 4);
        std::memcpy(head + i, &v, 4);
    }
    const uint16_t status = static_cast<uint16_t>(head[6] | head[7] << 8);
    uint32_t ptr = head[0x34] & 0xFC;
    // Status bit 4 says whether a capability list exists, and the byte at 0x34 points to its first
    // entry; the low two bits of pointers are reserved and masked off.
    if (!(status & 0x10) || ptr == 0) return;
    // The list comes from the device: bounded walk, pointers inside the
    // device-specific area only.
    for (int hops = 0; hops < 48 && ptr >= 0x40 && ptr <= 0xFC; hops++) {
        const uint8_t id = static_cast<uint8_t>(cfg(dev, ptr, 1));
        const uint32_t next = cfg(dev, ptr + 1, 1) & 0xFC;
        if (id == 0x01) {
            // Power management capability: when this bit is set the walk ends, so a PCI Express
            // capability later in the list is neither saved nor restored.
            if (cfg(dev, ptr + 4, 2) & 0x4) break;
        } else if (id == 0x10 && ptr + 10 <= 256) {
            // Device control is the word at offset 8 of the capability. The bound above keeps it
            // inside the 256 bytes: 0xF4 + 10 is 254 and passes, while 0xF8 + 10 is 258 and is
            // skipped.
            const uint16_t devctl = static_cast<uint16_t>(cfg(dev, ptr + 8, 2));
            uint32_t stored = 0;
            const int rc = kern::reg_get_dword(kern::REG_PARAMETERS_KEY, DEVCTL_VALUE, &stored);
            // The current word is saved when nothing is stored yet or the system has been up for
            // less than 180 seconds. After that the stored word is written back: a value saved at
            // 60 seconds is restored by a call at 600.
            if (rc != 0 || kern::clock_uptime_s() < DEVCTL_BOOT_WINDOW_S)
                kern::reg_set_dword(kern::REG_PARAMETERS_KEY, DEVCTL_VALUE, devctl);
            else
                kern::pci_cfg_write(dev->domain, dev->bus, dev->device, dev->function, ptr + 8, 2, stored & 0xFFFF);
        }
        ptr = next;
    }
}

// ---- user buffers ------------------------------------------------------------------

namespace {

// Per thread, so an accessor installed for a request is not seen by a worker that finishes it.
// Only the pointer is kept, so the accessor must outlive its installation.
thread_local const kvkl_user_accessor* t_user = nullptr;

// In-process caller memory: reject null, the first page and ranges that wrap.
bool plausible(uint64_t a, size_t len) { return a >= 4096 && a + len >= a; }

int local_read(void*, void* dst, uint64_t user_addr, size_t length)
{
    if (!plausible(user_addr, length)) return 1;
    // memmove, because both buffers lie in the same address space and may overlap.
    std::memmove(dst, reinterpret_cast<const void*>(static_cast<uintptr_t>(user_addr)), length);
    return 0;
}

int local_write(void*, uint64_t user_addr, const void* src, size_t length)
{
    if (!plausible(user_addr, length)) return 1;
    std::memmove(reinterpret_cast<void*>(static_cast<uintptr_t>(user_addr)), src, length);
    return 0;
}

const kvkl_user_accessor g_in_process{local_read, local_write, nullptr};

// No caller on this thread (a request finished elsewhere, a thread of the
// driver's own): there is no caller memory to reach, and an address a client
// chose must never be used as one of ours.
int refuse(const char* what, size_t length)
{
    kvkl_print("user copy %s %zu bytes refused: no caller memory on this thread\n", KVKL_LOG_ERROR, what, length);
    return 1;
}

}  // namespace

const kvkl_user_accessor* kvkl_in_process_user_accessor() { return &g_in_process; }

namespace {
thread_local const kvkl_caller* t_caller = nullptr;
}  // namespace

const kvkl_caller* kvkl_set_caller(const kvkl_caller* c)
{
    const kvkl_caller* old = t_caller;
    t_caller = c;
    return old;
}

// Returns a copy of the record, though its file pointer still refers to the caller's object. The
// fallback uses the effective user id.
kvkl_caller kvkl_current_caller()
{
    if (t_caller) return *t_caller;
    return kvkl_caller{static_cast<uint32_t>(::getpid()), static_cast<uint32_t>(::geteuid()), nullptr};
}

const kvkl_user_accessor* kvkl_set_user_accessor(const kvkl_user_accessor* acc)
{
    const kvkl_user_accessor* old = t_user;
    t_user = acc;
    return old;
}

int kvkl_copy_from_user(void* dst, const void* user_src, size_t length)
{
    // A zero length succeeds before any other check, even with null pointers or no accessor
    // installed.
    if (length == 0) return 0;
    if (!dst) return 1;
    if (!t_user) return refuse("from", length);
    // A null user address is not tested here; judging the range is left to the accessor. Any
    // nonzero result from it becomes 1.
    return t_user->read(t_user->ctx, dst, reinterpret_cast<uint64_t>(user_src), length) ? 1 : 0;
}

int kvkl_copy_to_user(void* user_dst, const void* src, size_t length)
{
    if (length == 0) return 0;
    if (!src) return 1;
    if (!t_user) return refuse("to", length);
    return t_user->write(t_user->ctx, reinterpret_cast<uint64_t>(user_dst), src, length) ? 1 : 0;
}
