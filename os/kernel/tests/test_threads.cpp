// System threads, the work queue, topology and PCI configuration access.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <vector>

#include "os/kernel/pci.h"
#include "os/kernel/thread.h"
#include "os/kernel/topology.h"
#include "support/temp_root.h"

namespace kern = talvex::kern;
using kern::testing::KernelTest;

namespace {

class Threads : public KernelTest {};

// Three threads park on one condition variable, so the counts and the expiring wait are checked
// while they are known to be alive.
TEST_F(Threads, NamedThreadsRunAndAreCounted)
{
    // The thread bodies capture these locals by reference, so they must have ended before the test
    // returns.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> started{0};
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(kern::thread_start("kcd0-worker" + std::to_string(i), [&] {
            started++;
            std::unique_lock<std::mutex> g(m);
            // The predicate also lets through a thread that gets here after release was set and so
            // misses the notify.
            cv.wait(g, [&] { return release; });
        }));
    while (started.load() < 3) std::this_thread::yield();
    auto names = kern::thread_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "kcd0-worker1"), 1);
    EXPECT_GE(kern::threads_running(), 3u);
    // The three parked threads keep the running list from emptying, so the 10 ms bound expires.
    EXPECT_FALSE(kern::threads_wait_all(10));
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(kern::threads_wait_all(10000));
    // The start below uses up this single failure, so none is left over for later tests.
    kern::thread_fail_next_starts(1);
    EXPECT_FALSE(kern::thread_start("never", [] {}));
}

TEST_F(Threads, WorkQueueRunsEveryItemOnce)
{
    std::atomic<int> sum{0};
    for (int i = 1; i <= 100; i++) ASSERT_TRUE(kern::work_queue([&sum, i] { sum += i; }));
    kern::work_drain();
    // 1 + 2 + ... + 100 = 100 * 101 / 2 = 5050; one lost or repeated item would shift the sum.
    EXPECT_EQ(sum.load(), 5050);
}

TEST(Topology, OverrideAndProcessorAddition)
{
    kern::Topology machine = kern::topology();
    EXPECT_GE(machine.cpu_count, 1u);
    EXPECT_LT(kern::topology_current_cpu(), machine.cpu_count);

    kern::Topology t;
    t.cpu_count = 4;
    t.active = {true, true, false, true};
    t.cpu_node = {0, 0, 1, 1};
    t.node_count = 2;
    kern::topology_override(t);
    EXPECT_EQ(kern::topology().cpu_count, 4u);
    EXPECT_FALSE(kern::topology().active[2]);

    std::vector<uint32_t> added;
    uint64_t id = kern::topology_subscribe([&](uint32_t cpu) { added.push_back(cpu); });
    // Index 5 grows the count from 4 to 6, leaving processor 4 inactive, and node 2 raises the
    // node count from 2 to 3. The subscriber runs on this thread before the call returns, so the
    // plain vector needs no lock.
    kern::topology_add_cpu(5, 2);
    kern::topology_unsubscribe(id);
    // Still grows the count to 7, but nobody is subscribed, so 6 must not show up in the vector.
    kern::topology_add_cpu(6, 2);
    EXPECT_EQ(added, std::vector<uint32_t>{5});
    EXPECT_EQ(kern::topology().cpu_count, 7u);
    EXPECT_EQ(kern::topology().node_count, 3u);
    EXPECT_TRUE(kern::topology().active[5]);
    // Both additions went into the override, so dropping it brings back the machine's own count.
    kern::topology_reset();
    EXPECT_EQ(kern::topology().cpu_count, machine.cpu_count);
}

// The machine's processors are those the reader may run on: a thread bound
// to one processor finds that one active and no other.
TEST(Topology, MachineHoldsOnlyTheProcessorsTheProcessMayUse)
{
    const kern::Topology all = kern::topology_read_machine(getpid());
    const uint32_t first = all.first_active();
    ASSERT_LT(first, all.cpu_count);
    kern::Topology one;
    // A separate thread takes the narrowed mask with it when it ends; the test's own thread keeps
    // its affinity.
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof set, &set), 0);
        // Affinity belongs to a thread: getpid() would name the main thread, whose mask was not
        // narrowed.
        one = kern::topology_read_machine(static_cast<pid_t>(syscall(SYS_gettid)));
    }).join();
    EXPECT_EQ(one.cpu_count, all.cpu_count);
    for (uint32_t c = 0; c < one.cpu_count; c++) EXPECT_EQ(one.active[c], c == first) << "processor " << c;
    EXPECT_EQ(one.cpu_node, all.cpu_node);
}

// A function with a plain 256-byte configuration space.
class FakeFunction final : public talvex::hw::PciFunction {
public:
    explicit FakeFunction(talvex::hw::PciLocation l) : loc_(l)
    {
        // Each byte holds its own offset, so the expected value of a read follows from its
        // address.
        for (int i = 0; i < 256; i++) cfg_[i] = static_cast<uint8_t>(i);
    }
    talvex::hw::PciLocation location() const override { return loc_; }
    talvex::hw::InterruptMode interrupt_mode() const override { return talvex::hw::InterruptMode::msi; }
    uint32_t cfg_read(uint32_t off, unsigned w) override
    {
        if (off > 255) return 0xFFFFFFFFu;
        uint32_t v = 0;
        // Little-endian assembly: four bytes from offset 0x04 give 0x07060504.
        for (unsigned i = 0; i < w; i++) v |= static_cast<uint32_t>(cfg_[off + i]) << (8 * i);
        return v;
    }
    void cfg_write(uint32_t off, unsigned w, uint32_t v) override
    {
        if (off > 255) return;
        for (unsigned i = 0; i < w; i++) cfg_[off + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    uint64_t bar_size() const override { return 0; }
    uint32_t mmio_read32(uint64_t) override { return 0; }
    void mmio_write32(uint64_t, uint32_t) override {}
    void connect(talvex::hw::DmaSpace*, talvex::hw::InterruptSink*) override {}

private:
    talvex::hw::PciLocation loc_;
    uint8_t cfg_[256];
};

class FakeBus final : public talvex::hw::PciBus {
public:
    std::vector<talvex::hw::PciFunction*> functions() override { return fns; }
    std::vector<talvex::hw::PciFunction*> fns;
};

TEST(Pci, ConfigurationReachesOnlyTheAddressedFunction)
{
    // The two locations differ in the third number alone, so a lookup ignoring it would hit the
    // wrong function.
    talvex::hw::PciLocation la{0, 3, 0, 0}, lb{0, 3, 1, 0};
    FakeFunction a(la), b(lb);
    FakeBus bus;
    bus.fns = {&a, &b};
    kern::pci_set_bus(&bus);
    EXPECT_EQ(kern::pci_cfg_read(0, 3, 0, 0, 0x04, 4), 0x07060504u);
    EXPECT_EQ(kern::pci_cfg_read(0, 3, 0, 0, 0x06, 2), 0x0706u);
    kern::pci_cfg_write(0, 3, 1, 0, 0x40, 2, 0xBEEF);
    EXPECT_EQ(kern::pci_cfg_read(0, 3, 1, 0, 0x40, 2), 0xBEEFu);
    EXPECT_EQ(kern::pci_cfg_read(0, 3, 0, 0, 0x40, 2), 0x4140u) << "the other function is untouched";
    // Missing functions and misaligned accesses read all ones.
    EXPECT_EQ(kern::pci_cfg_read(0, 4, 0, 0, 0, 4), 0xFFFFFFFFu);
    // The all-ones answer is cut to the access width: 0xFFFF for two bytes, 0xFF for one.
    EXPECT_EQ(kern::pci_cfg_read(0, 3, 0, 0, 0x05, 2), 0xFFFFu);
    EXPECT_EQ(kern::pci_cfg_read(1, 3, 0, 0, 0, 1), 0xFFu);
    // The bus is a local of this test, so it is detached before it goes out of scope.
    kern::pci_set_bus(nullptr);
    EXPECT_EQ(kern::pci_cfg_read(0, 3, 0, 0, 0, 4), 0xFFFFFFFFu);
}

}  // namespace
