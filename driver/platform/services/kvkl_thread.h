// Threads, deferred work, processor topology, time, PCI configuration access,
// user-buffer copies and the PCIe device-control fix.
#pragma once
#include <cstddef>
#include <cstdint>

struct pellix_pipeline;
struct pci_dev;

// ---- system threads ----------------------------------------------------------

typedef void (*kvkl_thread_fn)(void* arg);

// Unbound system thread, named from `name_fmt` (as "%s-worker"). Nothing is
// started when `pipeline` is null (-22). 0, -22, or -12 when the thread
// context or the thread cannot be made. When affinity is allowed and the
// pipeline's card has a NUMA placement (kvkl_thread_placement), the thread
// runs on that node's active processors.
int kvkl_create_thread(kvkl_thread_fn entry, void* arg, pellix_pipeline* pipeline, const char* name_fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Processor-bound thread (as "vkl-wq/%d"). Nothing is started when the
// processor is not active (-22). The bound thread counts itself in
// kvkl_cpu_threads_running while it runs; driver unload waits for that count.
int kvkl_create_cpu_thread(kvkl_thread_fn entry, void* arg, int reserved, uint32_t cpu, const char* name_fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Running processor-bound threads.
uint32_t kvkl_cpu_threads_running(void);

// Binds the calling thread to the active processors of NUMA node `node`
// when the kernel offers the node query (KeQueryNodeActiveAffinity); 1 when
// the thread was bound, 0 when it was left as it is (no query, no active
// processor on the node).
int kvkl_thread_bind_node(uint16_t node);

// Where the card of a pipeline wants its threads: set by the device binding
// layer. Returns 1 and the NUMA node when the card has an affinity mask, else 0.
extern int (*kvkl_thread_placement)(pellix_pipeline* pipeline, uint16_t* node);

// WIN_DISABLE_ALL_AFFINITY and WIN_PER_CPU_THREAD_PRIORITY (the parameter
// table may point its rows at these variables).
extern int32_t kvkl_disable_all_affinity;
extern int32_t kvkl_per_cpu_thread_priority;

// ---- processors --------------------------------------------------------------

int kvkl_cpu_is_active(uint32_t cpu);
uint32_t kvkl_cpu_count(void);  // highest processor index + 1
uint32_t kvkl_current_cpu(void);
uint32_t kvkl_numa_node_count(void);  // highest node number + 1 (at least 1)
uint16_t kvkl_cpu_numa_node(uint32_t cpu);

// Processor-change notification: handlers are called with (1, processor
// index) once a processor addition has completed, under the list's lock.
typedef void (*kvkl_processor_change_fn)(int event, uint32_t cpu);
enum { KVKL_PROCESSOR_ADD_COMPLETED = 1 };
int kvkl_processor_change_register(kvkl_processor_change_fn handler);  // 0 or -12
void kvkl_processor_change_unregister(kvkl_processor_change_fn handler);

// ---- deferred work -----------------------------------------------------------

struct kvkl_work;
typedef void (*kvkl_work_fn)(kvkl_work* work);

struct kvkl_work {
    kvkl_work_fn routine;
    void* device;  // the device the work runs for (filled when scheduled)
};

// Runs work->routine(work) once on a system worker thread. 0, or -19 when the
// driver has no device, -12 when no work item can be made (both logged).
int varkel_schedule_work(kvkl_work* work);

// ---- time --------------------------------------------------------------------

uint64_t kvkl_time_us(void);  // µs since boot, at timer-tick resolution
uint64_t kvkl_ticks(void);  // timer ticks since boot
uint64_t kvkl_ticks_per_second(void);
uint64_t kvkl_ticks_to_us(uint64_t ticks);
uint64_t kvkl_system_time(void);  // 100 ns units since 1601-01-01 UTC
// Sleeps (below dispatch level only).
void kvkl_sleep_us(uint64_t us);
inline void kvkl_msleep(uint32_t ms) { kvkl_sleep_us(static_cast<uint64_t>(ms) * 1000); }
// Sleeps below dispatch level, else a busy stall.
void kvkl_delay_us(uint64_t us);
// A busy stall at any level (nothing to wait for on a clock that stands still:
// under the virtual clock it returns at once, so a poll bounded by a count ends).
void kvkl_stall_us(uint64_t us);

// ---- PCI configuration -------------------------------------------------------

enum { KVKL_PCI_SIZE_BYTE = 0, KVKL_PCI_SIZE_WORD = 1, KVKL_PCI_SIZE_DWORD = 2 };

// Reads a byte (size code 0, at offset), word (1, at offset & ~1) or double
// word (2, at offset & ~3) of a function's configuration space: 0, or -22
// for a domain other than 0. A missing function reads all ones.
int kvkl_pci_config_read(uint16_t domain, uint8_t bus, uint8_t device, uint8_t function, uint32_t offset, int size_code,
                         int reserved, uint32_t* value);
int kvkl_pci_config_write(uint16_t domain, uint8_t bus, uint8_t device, uint8_t function, uint32_t offset,
                          int size_code, int reserved, uint32_t value);
// Writes a word into the card's own function: -22 for an offset above 255,
// a value of 0 or a null device.
int kvkl_pci_config_write_word(const pci_dev* dev, uint32_t offset, uint16_t value);

// PCIe device-control register re-initialisation at working-state entry,
// remembered under the driver's Parameters key as
// "REINITIALIZE_PCIE_DEVICE_CONTROL_REGISTER_VALUE".
void kvkl_pcie_devctl_fix(const pci_dev* dev);

// ---- user buffers ------------------------------------------------------------
// 0, or nonzero after a fault (callers report -14). Caller memory is reached
// only through the current thread's user-memory accessor (the control device
// installs one per request, for a client in another process or, explicitly,
// the in-process one below). Without one the copy is refused and logged:
// a request finished on another thread never touches memory at an address
// its client chose.

int kvkl_copy_from_user(void* dst, const void* user_src, size_t length);
int kvkl_copy_to_user(void* user_dst, const void* src, size_t length);

struct kvkl_user_accessor {
    // Each returns 0, or nonzero when the range is not the caller's.
    int (*read)(void* ctx, void* dst, uint64_t user_addr, size_t length);
    int (*write)(void* ctx, uint64_t user_addr, const void* src, size_t length);
    void* ctx;
};

// Installs `acc` (may be null) for the calling thread; returns the previous one.
const kvkl_user_accessor* kvkl_set_user_accessor(const kvkl_user_accessor* acc);
// The accessor of a caller inside this process: its addresses are ours
// (null, the first page and ranges that wrap are refused).
const kvkl_user_accessor* kvkl_in_process_user_accessor();

// Who sent the control request the calling thread serves: the peer process's
// id and user id (from the transport, never from a record) and the opened file
// the request came through. Set by the platform around each request.
struct kvkl_caller {
    uint32_t pid;
    uint32_t uid;
    const void* file;
};
// Installs `c` (may be null) for the calling thread; returns the previous one.
const kvkl_caller* kvkl_set_caller(const kvkl_caller* c);
// The current request's caller; outside a request, this process (file null).
kvkl_caller kvkl_current_caller();
