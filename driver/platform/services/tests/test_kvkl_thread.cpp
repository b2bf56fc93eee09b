// Threads, deferred work, processors, time, PCI configuration, user copies
// and the PCIe device-control fix.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "driver/platform/services/kvkl_globals.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_sync.h"
#include "driver/platform/services/kvkl_thread.h"
#include "driver/platform/services/pci_dev.h"
#include "os/kernel/clock.h"
#include "os/kernel/irql.h"
#include "os/kernel/kernel.h"
#include "os/kernel/pci.h"
#include "os/kernel/pool.h"
#include "os/kernel/registry.h"
#include "os/kernel/tests/support/temp_root.h"
#include "os/kernel/thread.h"
#include "os/kernel/topology.h"

namespace kern = talvex::kern;
using kern::testing::DebugCapture;
using kern::testing::KernelTest;
using kern::testing::VirtualKernelTest;

namespace {

// Whether this process may run on all of `cpus` (a restricted machine
// cannot show a binding).
bool allowed(std::initializer_list<int> cpus)
{
    // Pid 0 asks for the calling thread's mask. The set is zeroed first, so if the query fails it
    // stays empty, the answer is false for a non-empty list, and the test that asked is skipped
    // rather than failed.
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    for (int c : cpus)
        if (!CPU_ISSET(c, &set)) return false;
    return true;
}

// Gives a non-null pointer that serves as an identity and nothing more. It points at a static int,
// so code reached from a test must not read pipeline fields through it; the placement hook
// installed below ignores its pipeline argument for that reason.
pellix_pipeline* fake_pipeline()
{
    static int dummy;
    return reinterpret_cast<pellix_pipeline*>(&dummy);
}

// Undoes the process-wide settings the thread tests change, then checks for leaks. The order in
// TearDown matters: overrides are dropped first, threads are waited for next, and the pool is
// counted after that.
class KvklThread : public KernelTest {
protected:
    void TearDown() override
    {
        kern::topology_reset();
        kvkl_thread_placement = nullptr;
        kvkl_disable_all_affinity = 0;
        // A thread that is still running may still hold its context block, so the count on the
        // next line means something only after this wait has succeeded.
        EXPECT_TRUE(kern::threads_wait_all(10000));
        EXPECT_EQ(kern::pool_tag_stats(KVKL_TAG_THREAD).blocks_out, 0u) << "thread contexts are freed by their threads";
        // The base teardown comes last, because the wait and the pool statistics above still need
        // the kernel environment that the base fixture provides.
        KernelTest::TearDown();
    }
};

// Records what one thread saw: how often the entry ran and which processors it was allowed on. The
// object lives on the test's stack, so a test that started a thread waits on done before it reads
// cpus or lets the object go.
struct ThreadRun {
    kvkl_event done;
    std::atomic<int> calls{0};
    std::vector<int> cpus;
    ThreadRun() { kvkl_event_init(&done, 0, 0); }
    ~ThreadRun() { kvkl_event_destroy(&done); }
    // Has the signature the thread services expect and finds its object through arg. It can also
    // be called directly on a thread that already exists, which the node binding test does to read
    // that thread's mask.
    static void entry(void* arg)
    {
        auto* r = static_cast<ThreadRun*>(arg);
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof set, &set);
        // Walks the mask from processor 0 upwards, so the list is sorted and can be compared with
        // a literal: a mask with bits 2 and 3 set gives {2, 3}.
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &set)) r->cpus.push_back(c);
        r->calls++;
        // Signalled last, because cpus is a plain vector without a lock. The event is what orders
        // the writes above before the reads of the waiting test.
        kvkl_event_set(&r->done);
    }
};

// The first call passes no pipeline and must be refused with -22 before anything starts. The
// second differs only in the pipeline, so a final count of 1 shows both that the refused call ran
// nothing and that the accepted one ran once.
TEST_F(KvklThread, UnboundThreadsNeedAPipelineAndRunOnce)
{
    ThreadRun r;
    EXPECT_EQ(kvkl_create_thread(ThreadRun::entry, &r, nullptr, "kcd%d-worker", 0), -22);
    ASSERT_EQ(kvkl_create_thread(ThreadRun::entry, &r, fake_pipeline(), "kcd%d-worker", 0), 0);
    EXPECT_EQ(kvkl_event_wait(&r.done, KVKL_WAIT_FOREVER, 0), 1);
    // The event is set inside the entry, before the thread has ended. Waiting for all threads
    // gives an unwanted second run the time to show up in the count.
    EXPECT_TRUE(kern::threads_wait_all(10000));
    EXPECT_EQ(r.calls.load(), 1);
}

TEST_F(KvklThread, ThreadsOfACardRunOnItsNumaNode)
{
    // The count may be 0 when the library cannot tell, which skips the test as well. The mask is
    // checked separately, because a container may have four processors but allow this process
    // fewer.
    const unsigned hw = std::thread::hardware_concurrency();
    if (hw < 4 || !allowed({0, 1, 2, 3})) GTEST_SKIP() << "needs four processors";
    kern::Topology t;
    t.cpu_count = 4;
    t.active = {true, true, true, true};
    // Processors 0 and 1 belong to node 0, processors 2 and 3 to node 1.
    t.cpu_node = {0, 0, 1, 1};
    t.node_count = 2;
    kern::topology_override(t);
    // The hook reports node 1 and returns 1. With the topology above the new thread must therefore
    // see exactly processors 2 and 3. TearDown clears the hook.
    kvkl_thread_placement = [](pellix_pipeline*, uint16_t* node) {
        *node = 1;
        return 1;
    };
    ThreadRun r;
    ASSERT_EQ(kvkl_create_thread(ThreadRun::entry, &r, fake_pipeline(), "kcd0-smp"), 0);
    kvkl_event_wait(&r.done, KVKL_WAIT_FOREVER, 0);
    EXPECT_EQ(r.cpus, (std::vector<int>{2, 3}));

    // Topology and hook stay as they were, so the flag alone makes the difference. The guard at
    // the top made sure of four allowed processors, which is why more than two proves that no node
    // mask was applied.
    kvkl_disable_all_affinity = 1;
    ThreadRun r2;
    ASSERT_EQ(kvkl_create_thread(ThreadRun::entry, &r2, fake_pipeline(), "kcd0-smp"), 0);
    kvkl_event_wait(&r2.done, KVKL_WAIT_FOREVER, 0);
    EXPECT_GT(r2.cpus.size(), 2u) << "affinity disabled: not restricted";
}

// The groomer's, selector's and destager's binding: to the node's active
// processors, only when the kernel offers the node query.
TEST_F(KvklThread, AThreadBindsItselfToANodeWhenTheKernelCanQueryIt)
{
    const unsigned hw = std::thread::hardware_concurrency();
    if (hw < 4 || !allowed({0, 1, 2, 3})) GTEST_SKIP() << "needs four processors";
    kern::Topology t;
    t.cpu_count = 4;
    // Processor 2 lies on node 1 but is inactive, so binding to node 1 must leave {3} and not {2,
    // 3}.
    t.active = {true, true, false, true};
    t.cpu_node = {0, 0, 1, 1};
    // Three nodes are declared while cpu_node names only 0 and 1. Node 2 is thus a valid number
    // without a single processor, the case checked further down.
    t.node_count = 3;
    kern::topology_override(t);
    // The routine pointer is a global that this fixture's own TearDown does not touch, so the test
    // keeps the old value and puts it back at the end.
    void* const saved = vkl_routines.KeQueryNodeActiveAffinity;
    auto bound = [](uint16_t node, std::vector<int>* cpus) {
        int rc = -1;
        // Binding changes the mask of the calling thread. A new thread for each call keeps the
        // test's own mask as it was, so one binding cannot narrow the starting point of the next.
        std::thread th([&] {
            rc = kvkl_thread_bind_node(node);
            ThreadRun r;
            ThreadRun::entry(&r);
            *cpus = r.cpus;
        });
        // rc and cpus are written by the thread through references, so both may be read only after
        // the join.
        th.join();
        return rc;
    };
    std::vector<int> cpus;
    vkl_routines.KeQueryNodeActiveAffinity = kern::kernel_routine("KeQueryNodeActiveAffinity");
    ASSERT_NE(vkl_routines.KeQueryNodeActiveAffinity, nullptr);
    EXPECT_EQ(bound(1, &cpus), 1);
    EXPECT_EQ(cpus, std::vector<int>{3}) << "the node's active processors only";
    // A refused binding must also leave the mask alone: the thread still sees more than one
    // processor.
    EXPECT_EQ(bound(2, &cpus), 0) << "a node without processors";
    EXPECT_GT(cpus.size(), 1u);
    // A null pointer is how a kernel without the routine looks to the code. Node 1 was bound
    // successfully a moment ago, so the 0 that follows comes from the missing routine and not from
    // the node.
    vkl_routines.KeQueryNodeActiveAffinity = nullptr;
    EXPECT_EQ(bound(1, &cpus), 0) << "no node query: no binding";
    EXPECT_GT(cpus.size(), 1u);
    vkl_routines.KeQueryNodeActiveAffinity = saved;
}

// Uses the topology as it is instead of an override, so the test also runs on a machine with a
// single processor.
TEST_F(KvklThread, ProcessorBoundThreadsAreCountedWhileTheyRun)
{
    ThreadRun r;
    kern::Topology t = kern::topology();
    const uint32_t cpu = t.first_active();
    // An index below cpu_count confirms that an active processor was found before a thread is
    // bound to it.
    ASSERT_LT(cpu, t.cpu_count);
    ASSERT_EQ(kvkl_create_cpu_thread(ThreadRun::entry, &r, 0, cpu, "vkl-wq/%d", cpu), 0);
    // The event fires while the thread is still inside its entry and may still be counted as
    // running. That is why the loop below yields until the counter reaches zero instead of
    // checking it once.
    kvkl_event_wait(&r.done, KVKL_WAIT_FOREVER, 0);
    EXPECT_EQ(r.cpus, std::vector<int>{int(cpu)});
    while (kvkl_cpu_threads_running()) std::this_thread::yield();
    // Indexes run from 0 to cpu_count - 1, so cpu_count itself is the first invalid one. The call
    // count checked afterwards is still 1, so the refused call did not run the entry.
    EXPECT_EQ(kvkl_create_cpu_thread(ThreadRun::entry, &r, 0, t.cpu_count, "vkl-wq/%d", 99), -22)
        << "no such processor";
    EXPECT_EQ(r.calls.load(), 1);
}

TEST_F(KvklThread, CreationFailuresAreLoggedAndLeakNothing)
{
    // The capture has to exist before the failing calls, since their messages are counted below.
    DebugCapture dbg(root_);
    ThreadRun r;
    // Two failures are armed for the two creation calls that follow, one of each kind. Both must
    // return -12, log the same message and leave the counter of processor-bound threads at zero.
    kern::thread_fail_next_starts(2);
    EXPECT_EQ(kvkl_create_thread(ThreadRun::entry, &r, fake_pipeline(), "x"), -12);
    EXPECT_EQ(kvkl_create_cpu_thread(ThreadRun::entry, &r, 0, kern::topology().first_active(), "vkl-wq/%d", 0), -12);
    EXPECT_EQ(dbg.count("Failed to create new thread.\n"), 2u);
    EXPECT_EQ(kvkl_cpu_threads_running(), 0u);
    // Only allocations with the thread tag fail, so the third call stops at its context block, an
    // earlier step than the failed starts above. It has its own message, which tells the two
    // causes apart.
    kern::pool_set_fail_hook([](uint32_t tag, size_t) { return tag == KVKL_TAG_THREAD; });
    EXPECT_EQ(kvkl_create_thread(ThreadRun::entry, &r, fake_pipeline(), "x"), -12);
    // Removed at once so that later allocations succeed again. The fixture's pool check in
    // TearDown then shows whether the failed starts gave back their contexts.
    kern::pool_set_fail_hook(nullptr);
    EXPECT_TRUE(dbg.contains("Failed to allocate thread context structure.\n"));
    EXPECT_EQ(r.calls.load(), 0);
}

TEST_F(KvklThread, ActiveProcessors)
{
    kern::Topology t;
    t.cpu_count = 3;
    // Processor 1 exists but is inactive, while index 3 equals cpu_count and does not exist. Both
    // must give 0, each for its own reason.
    t.active = {true, false, true};
    t.cpu_node = {0, 0, 0};
    kern::topology_override(t);
    EXPECT_EQ(kvkl_cpu_is_active(0), 1);
    EXPECT_EQ(kvkl_cpu_is_active(1), 0);
    EXPECT_EQ(kvkl_cpu_is_active(3), 0) << "not a processor at all";
    // Before Windows 6, at dispatch level, any valid index counts as active.
    vkl_os_version_info.major = 5;
    // The relaxed answer is tested with both conditions met, the old major version and dispatch
    // level. Processor 1, which gave 0 above, now gives 1.
    kvkl_irql_t old = kvkl_raise_irql(KVKL_DISPATCH_LEVEL);
    EXPECT_EQ(kvkl_cpu_is_active(1), 1);
    kvkl_lower_irql(old);
    vkl_os_version_info.major = 10;
}

TEST_F(KvklThread, ProcessorAdditionReachesRegisteredHandlersAtDispatchLevel)
{
    // The handler is passed as a plain function pointer and so cannot capture anything; its
    // results go to statics. They are cleared first because statics keep their contents when the
    // test is repeated in one process.
    static std::vector<std::pair<int, uint32_t>> seen;
    static std::vector<int> levels;
    seen.clear();
    levels.clear();
    auto handler = [](int ev, uint32_t cpu) {
        seen.emplace_back(ev, cpu);
        levels.push_back(kvkl_current_irql());
    };
    // Any non-null value marks the routine as present. Address 1 is not callable, so this works
    // only as long as the pointer is tested and not called.
    vkl_routines.KeRegisterProcessorChangeCallback = reinterpret_cast<void*>(1);
    ASSERT_EQ(kvkl_processor_change_register(handler), 0);
    // Processor 9 is added while the handler is registered and processor 10 after it was removed.
    // One recorded event, for 9, therefore checks delivery and removal together.
    kern::topology_add_cpu(9, 0);
    kvkl_processor_change_unregister(handler);
    kern::topology_add_cpu(10, 0);
    vkl_routines.KeRegisterProcessorChangeCallback = nullptr;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(static_cast<int>(KVKL_PROCESSOR_ADD_COMPLETED), 9u));
    EXPECT_EQ(levels[0], KVKL_DISPATCH_LEVEL);
    // Registering and unregistering must leave no block behind under the kernel object tag.
    EXPECT_EQ(kern::pool_tag_stats(KVKL_TAG_KOBJ).blocks_out, 0u);
}

TEST_F(KvklThread, WorkRunsOnceForTheFirstDevice)
{
    // The work routine is a function pointer without captures, so the event, the counter and the
    // seen device are statics.
    static kvkl_event ran;
    static std::atomic<int> count{0};
    static void* seen_device = nullptr;
    kvkl_event_init(&ran, 0, 0);
    kvkl_work w{};
    w.routine = [](kvkl_work* work) {
        seen_device = work->device;
        count++;
        kvkl_event_set(&ran);
    };
    DebugCapture dbg(root_);
    // No device exists yet, so there is nothing to attach the work to: the call returns -19 and
    // logs why. The same item is scheduled again below, so the refused attempt must leave it
    // usable.
    EXPECT_EQ(varkel_schedule_work(&w), -19);
    EXPECT_TRUE(dbg.contains("Failed to enumerate device object during varkel_schedule_work.\n"));
    // Only the address of ctx matters. It is handed over when the device is created and must come
    // back as work->device in the routine.
    int ctx;
    kern::DeviceObject* dev = kern::device_create(kern::driver_object(), &ctx);
    ASSERT_EQ(varkel_schedule_work(&w), 0);
    kvkl_event_wait(&ran, KVKL_WAIT_FOREVER, 0);
    // The event is set inside the routine, before the service has finished with the item. The
    // drain makes sure the device reference has been dropped before refs is read.
    kern::work_drain();
    EXPECT_EQ(count.load(), 1);
    EXPECT_EQ(seen_device, &ctx);
    EXPECT_EQ(dev->refs, 0u) << "the device reference is released after the work";
    kern::device_delete(kern::driver_object(), dev);

    // A device removed while its work is queued stays valid for that work.
    static kvkl_event hold;
    kvkl_event_init(&hold, 0, 0);
    kvkl_work w2{};
    // Blocks inside the work until the test sets hold, which keeps w2 unfinished while its device
    // is deleted.
    w2.routine = [](kvkl_work*) { kvkl_event_wait(&hold, KVKL_WAIT_FOREVER, 0); };
    dev = kern::device_create(kern::driver_object(), &ctx);
    ASSERT_EQ(varkel_schedule_work(&w2), 0);
    kern::device_delete(kern::driver_object(), dev);
    // This must run before hold is set: it shows that a deleted device takes no new work even
    // though older work still refers to it.
    EXPECT_EQ(varkel_schedule_work(&w), -19) << "gone from the driver's list at once";
    // The hold has to be released before the drain, which would otherwise wait for a routine that
    // cannot finish.
    kvkl_event_set(&hold);
    kern::work_drain();
    kvkl_event_destroy(&hold);
    kvkl_event_destroy(&ran);
}

// ---- time ------------------------------------------------------------------------

class KvklTime : public VirtualKernelTest {};

TEST_F(KvklTime, TicksAndMicroseconds)
{
    // The increment counts units of 100 ns, so 156250 is 15.625 ms per tick and 10,000,000 /
    // 156250 = 64 ticks per second. Then 64 ticks of 15625 us make exactly one second.
    kern::clock_set_time_increment(156250);
    EXPECT_EQ(kvkl_ticks_per_second(), 64u);
    EXPECT_EQ(kvkl_ticks_to_us(1), 15625u);
    EXPECT_EQ(kvkl_ticks_to_us(64), 1000000u);
    const uint64_t t0 = kvkl_time_us();
    // One microsecond less than a tick can cross at most one tick boundary, so the difference is
    // either 0 or 15625.
    kern::clock_advance_us(15624);
    EXPECT_LE(kvkl_time_us() - t0, 15625u);
    // In total 1,015,624 us have passed, which is just under 65 ticks. At least 64 boundaries were
    // crossed wherever t0 lay within its tick, hence the lower bound of 1,000,000.
    kern::clock_advance_us(1000000);
    EXPECT_GE(kvkl_time_us() - t0, 1000000u);
    EXPECT_EQ(kvkl_time_us() % 15625, 0u) << "tick resolution";
    // An increment of 10000 is 1 ms per tick: 1000 ticks per second, and 3 ticks are 3000 us. The
    // conversions must follow the change at once and not keep an old factor.
    kern::clock_set_time_increment(10000);
    EXPECT_EQ(kvkl_ticks_per_second(), 1000u);
    EXPECT_EQ(kvkl_ticks_to_us(3), 3000u);
    kern::clock_set_time_increment(156250);
}

TEST_F(KvklTime, DelayBusyWaitsAtDispatchLevelInsteadOfBlocking)
{
    // A thread may not wait at dispatch level, so the delay has to spin. There is no expectation
    // here; returning from the call is the check.
    kvkl_irql_t old = kvkl_raise_irql(KVKL_DISPATCH_LEVEL);
    kvkl_delay_us(50);  // would abort if it blocked
    kvkl_lower_irql(old);
}

// ---- PCI configuration --------------------------------------------------------------

class CfgFunction final : public talvex::hw::PciFunction {
public:
    explicit CfgFunction(talvex::hw::PciLocation l) : loc_(l) { std::memset(cfg, 0, sizeof cfg); }
    talvex::hw::PciLocation location() const override { return loc_; }
    talvex::hw::InterruptMode interrupt_mode() const override { return talvex::hw::InterruptMode::msi; }
    // Assembles w bytes in little-endian order: bytes 04 05 06 07 read as a double word give
    // 0x07060504. The caller must keep off + w within the 256 bytes.
    uint32_t cfg_read(uint32_t off, unsigned w) override
    {
        uint32_t v = 0;
        for (unsigned i = 0; i < w; i++) v |= static_cast<uint32_t>(cfg[off + i]) << (8 * i);
        return v;
    }
    // Counts each write that reaches the device, so a test can show that a refused call did not
    // get this far.
    void cfg_write(uint32_t off, unsigned w, uint32_t v) override
    {
        writes++;
        for (unsigned i = 0; i < w; i++) cfg[off + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    // Memory-mapped registers, DMA and interrupts play no part in these tests: the BAR is empty,
    // reads give 0, and writes and connections are dropped.
    uint64_t bar_size() const override { return 0; }
    uint32_t mmio_read32(uint64_t) override { return 0; }
    void mmio_write32(uint64_t, uint32_t) override {}
    void connect(talvex::hw::DmaSpace*, talvex::hw::InterruptSink*) override {}
    // word and set_word access the bytes directly, so a test can inspect or prepare the device
    // without changing the write counter.
    uint16_t word(uint32_t off) const { return static_cast<uint16_t>(cfg[off] | cfg[off + 1] << 8); }
    void set_word(uint32_t off, uint16_t v)
    {
        cfg[off] = static_cast<uint8_t>(v);
        cfg[off + 1] = static_cast<uint8_t>(v >> 8);
    }
    uint8_t cfg[256];
    int writes = 0;

private:
    talvex::hw::PciLocation loc_;
};

// A bus with a single function on it. It keeps only a pointer, so the function must outlive the
// bus.
class OneBus final : public talvex::hw::PciBus {
public:
    explicit OneBus(talvex::hw::PciFunction* f) : f_(f) {}
    std::vector<talvex::hw::PciFunction*> functions() override { return {f_}; }

private:
    talvex::hw::PciFunction* f_;
};

class KvklPci : public VirtualKernelTest {
protected:
    void SetUp() override
    {
        VirtualKernelTest::SetUp();
        // Each byte holds its own offset, so a value shows which bytes were read: 0x0706 can come
        // only from offsets 6 and 7.
        for (int i = 0; i < 256; i++) fn.cfg[i] = static_cast<uint8_t>(i);
        kern::pci_set_bus(&bus);
        dev.domain = 0;
        dev.bus = 2;
        dev.device = 1;
        dev.function = 0;
    }
    void TearDown() override
    {
        // The kernel holds a pointer to a member of this fixture, so the bus is detached before
        // the base teardown and before the members are destroyed.
        kern::pci_set_bus(nullptr);
        VirtualKernelTest::TearDown();
    }
    // The location has to agree with the fields of dev set in SetUp and with the bus, device and
    // function numbers used in the tests, otherwise reads find nobody.
    CfgFunction fn{talvex::hw::PciLocation{0, 2, 1, 0}};
    OneBus bus{&fn};
    pci_dev dev{};
};

TEST_F(KvklPci, PortAccessWidthsAndTheirByteLanes)
{
    struct Case {
        uint32_t offset;
        int size;
        uint32_t expect;
    } cases[] = {
        {0x06, KVKL_PCI_SIZE_WORD, 0x0706},  // the word lane at 0xCFE
        {0x07, KVKL_PCI_SIZE_BYTE, 0x07},
        {0x07, KVKL_PCI_SIZE_WORD, 0x0706},  // word lanes: offset & 2
        {0x06, KVKL_PCI_SIZE_DWORD, 0x07060504},  // double word: offset & 0xFC
        {0x106, KVKL_PCI_SIZE_WORD, 0x0706},  // the ports reach 256 bytes
        {0x40, 3, 0xDEAD},  // another size code transfers nothing
    };
    for (const Case& c : cases) {
        // Preset to a value the device bytes cannot produce in these cases, so an untouched result
        // is visible. Size code 3 returns 0 for success and still leaves 0xDEAD in place.
        uint32_t v = 0xDEAD;
        EXPECT_EQ(kvkl_pci_config_read(0, 2, 1, 0, c.offset, c.size, 0, &v), 0);
        EXPECT_EQ(v, c.expect) << std::hex << c.offset << " size " << c.size;
    }
    uint32_t v = 0;
    EXPECT_EQ(kvkl_pci_config_read(1, 2, 1, 0, 0, KVKL_PCI_SIZE_DWORD, 0, &v), -22) << "domain other than 0";
    // An absent device is not reported as an error: the call returns 0 and the value is all ones.
    // A caller has to look at the value to notice it.
    EXPECT_EQ(kvkl_pci_config_read(0, 9, 1, 0, 0, KVKL_PCI_SIZE_DWORD, 0, &v), 0);
    EXPECT_EQ(v, 0xFFFFFFFFu) << "nobody at that address";

    // The word lane is chosen by offset & 2, and 0x41 & 2 is 0, so the write lands on 0x40 and
    // 0x41, not on 0x41 and 0x42.
    EXPECT_EQ(kvkl_pci_config_write(0, 2, 1, 0, 0x41, KVKL_PCI_SIZE_WORD, 0, 0xBEEF), 0);
    EXPECT_EQ(fn.word(0x40), 0xBEEF);
    EXPECT_EQ(kvkl_pci_config_write_word(&dev, 0x44, 0x1234), 0);
    EXPECT_EQ(fn.word(0x44), 0x1234);
    // The three calls that follow are refused for an offset beyond 255, a value of 0 and a null
    // device. The unchanged counter shows that none of them reached the device.
    const int writes = fn.writes;
    EXPECT_EQ(kvkl_pci_config_write_word(&dev, 256, 1), -22);
    EXPECT_EQ(kvkl_pci_config_write_word(&dev, 0x44, 0), -22);
    EXPECT_EQ(kvkl_pci_config_write_word(nullptr, 0x44, 1), -22);
    EXPECT_EQ(fn.writes, writes);
}

TEST_F(KvklPci, DeviceControlIsRememberedDuringBootAndRestoredLater)
{
    // Replaces the counting pattern from SetUp with a small valid header. The capability chain
    // starts at 0x34 and runs 0x40, 0x50, end.
    std::memset(fn.cfg, 0, sizeof fn.cfg);
    fn.set_word(0x06, 0x10);  // capability list
    fn.cfg[0x34] = 0x40;
    fn.cfg[0x40] = 0x01;  // power management, next 0x50
    fn.cfg[0x41] = 0x50;
    fn.cfg[0x50] = 0x10;  // PCI Express, end of list
    fn.cfg[0x51] = 0x00;
    // The device control register lies 8 bytes into the PCI Express capability: 0x50 + 8 = 0x58.
    fn.set_word(0x58, 0x2810);
    const std::string key = kern::REG_PARAMETERS_KEY;
    const char* name = "REINITIALIZE_PCIE_DEVICE_CONTROL_REGISTER_VALUE";
    uint32_t stored = 0;

    kvkl_pcie_devctl_fix(&dev);  // no value yet: remember it
    ASSERT_EQ(kern::reg_get_dword(key, name, &stored), 0);
    EXPECT_EQ(stored, 0x2810u);

    fn.set_word(0x58, 0x2850);  // within 180 s of boot: refresh the value
    kvkl_pcie_devctl_fix(&dev);
    kern::reg_get_dword(key, name, &stored);
    EXPECT_EQ(stored, 0x2850u);
    EXPECT_EQ(fn.word(0x58), 0x2850);

    // One second more than the 180 s window on the virtual clock. From here the direction
    // reverses: the stored value is written to the register, not the register to the store.
    kern::clock_advance_us(181ull * 1000000);
    fn.set_word(0x58, 0x0000);  // the card came back with its register cleared
    kvkl_pcie_devctl_fix(&dev);
    EXPECT_EQ(fn.word(0x58), 0x2850) << "restored from the registry";

    // A power-management capability with bit 2 set ends the walk.
    fn.set_word(0x44, 0x0004);
    // A value different from the stored 0x2850. If the walk still reached the PCI Express
    // capability, the register would be overwritten and the check below would fail.
    fn.set_word(0x58, 0x1111);
    kvkl_pcie_devctl_fix(&dev);
    EXPECT_EQ(fn.word(0x58), 0x1111);

    // A looping capability list from a broken device ends too.
    fn.set_word(0x44, 0);
    // The second capability now points back to the first, so the chain 0x40, 0x50, 0x40 has no
    // end. Returning from the call is what is tested.
    fn.cfg[0x51] = 0x40;
    kvkl_pcie_devctl_fix(&dev);
}

// ---- user copies -----------------------------------------------------------------------

// Without an accessor on the thread there is no caller memory: both copies
// are refused and logged, and nothing at the given address is touched.
TEST_F(KvklThread, CopiesWithoutAnAccessorFailClosed)
{
    DebugCapture dbg(root_);
    // The setter returns the accessor it replaces, so a null result confirms that none was left on
    // this thread by an earlier test.
    ASSERT_EQ(kvkl_set_user_accessor(nullptr), nullptr);
    char mine[8] = "abcdefg";
    char dst[8] = {};
    EXPECT_NE(kvkl_copy_from_user(dst, mine, 8), 0);
    EXPECT_EQ(dst[0], 0);
    EXPECT_NE(kvkl_copy_to_user(mine, "xyz", 4), 0);
    EXPECT_STREQ(mine, "abcdefg");
    // A length of zero succeeds even without an accessor, because no caller memory is needed for
    // it.
    EXPECT_EQ(kvkl_copy_to_user(mine, "xyz", 0), 0) << "nothing to copy";
    EXPECT_EQ(dbg.count("user copy from 8 bytes refused: no caller memory on this thread"), 1u) << dbg.text();
    EXPECT_EQ(dbg.count("user copy to 4 bytes refused: no caller memory on this thread"), 1u) << dbg.text();
}

TEST(KvklUser, TheInProcessAccessorChecksTheRange)
{
    // The tests run on the same thread and the accessor belongs to the thread, so the previous one
    // is kept and restored at the end.
    const kvkl_user_accessor* prev = kvkl_set_user_accessor(kvkl_in_process_user_accessor());
    char src[8] = "abcdefg";
    char dst[8] = {};
    EXPECT_EQ(kvkl_copy_from_user(dst, src, 8), 0);
    EXPECT_STREQ(dst, "abcdefg");
    EXPECT_NE(kvkl_copy_from_user(dst, nullptr, 8), 0);
    // A non-null address this low must be refused by the range check, before any byte is read from
    // it.
    EXPECT_NE(kvkl_copy_from_user(dst, reinterpret_cast<void*>(16), 8), 0);
    // The start lies three bytes below the end of the address space, so eight bytes would run past
    // the top and continue at zero.
    EXPECT_NE(kvkl_copy_to_user(reinterpret_cast<void*>(~uintptr_t{0} - 2), src, 8), 0) << "wraps";
    EXPECT_EQ(kvkl_copy_to_user(dst, "xyz", 4), 0);
    EXPECT_STREQ(dst, "xyz");
    EXPECT_EQ(kvkl_copy_from_user(dst, nullptr, 0), 0) << "nothing to copy";
    kvkl_set_user_accessor(prev);
}

TEST_F(KvklThread, AnInstalledAccessorServesOnlyItsThread)
{
    // Plays the memory of another process: 64 bytes that the client knows as 0x7000 to 0x703F.
    // Those addresses mean nothing here, so a successful copy must have gone through the accessor.
    struct Remote {
        std::vector<uint8_t> mem = std::vector<uint8_t>(64, 0x33);
        uint64_t base = 0x7000;
    } remote;
    kvkl_user_accessor acc{
        [](void* ctx, void* dst, uint64_t addr, size_t n) {
            auto* r = static_cast<Remote*>(ctx);
            // Comparing by subtraction avoids an overflow in addr + n. The last test relies on the
            // two before it: at offset 60 four bytes fit since 64 - 60 = 4, at offset 61 only 3
            // remain and the copy is refused.
            if (addr < r->base || addr - r->base > r->mem.size() || n > r->mem.size() - (addr - r->base)) return 1;
            std::memcpy(dst, r->mem.data() + (addr - r->base), n);
            return 0;
        },
        [](void* ctx, uint64_t addr, const void* src, size_t n) {
            auto* r = static_cast<Remote*>(ctx);
            if (addr < r->base || addr - r->base > r->mem.size() || n > r->mem.size() - (addr - r->base)) return 1;
            std::memcpy(r->mem.data() + (addr - r->base), src, n);
            return 0;
        },
        &remote};
    // acc and remote are locals, so the accessor has to be taken off the thread again before the
    // test returns.
    const kvkl_user_accessor* prev = kvkl_set_user_accessor(&acc);
    EXPECT_EQ(prev, nullptr);
    uint8_t buf[4];
    EXPECT_EQ(kvkl_copy_from_user(buf, reinterpret_cast<void*>(0x7000 + 60), 4), 0);
    EXPECT_EQ(buf[3], 0x33);
    EXPECT_NE(kvkl_copy_from_user(buf, reinterpret_cast<void*>(0x7000 + 61), 4), 0) << "past the caller's range";
    const uint8_t w[2] = {1, 2};
    EXPECT_EQ(kvkl_copy_to_user(reinterpret_cast<void*>(0x7000), w, 2), 0);
    EXPECT_EQ(remote.mem[1], 2);
    std::thread other([] {
        // Another thread has no caller: the client's address is not ours.
        char out[4] = {};
        EXPECT_NE(kvkl_copy_from_user(out, reinterpret_cast<void*>(0x7000), 4), 0);
    });
    other.join();
    kvkl_set_user_accessor(prev);
}

}  // namespace
