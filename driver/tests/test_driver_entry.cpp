// Driver entry and unload: a failure at each step is undone exactly as far
// as the progress flags say; the platform decisions of the entry; the
// bounded wait for processor-bound threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "driver/blockdev/varkel_control.h"
#include "driver/log/lrbtree.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/platform/services/kinfo.h"
#include "driver/binding/kvkl_driver.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_sync.h"
#include "driver/platform/services/kvkl_thread.h"
#include "driver/tests/support/entry_doubles.h"
#include "os/kernel/clock.h"
#include "os/kernel/kernel.h"
#include "os/kernel/pool.h"
#include "os/kernel/registry.h"
#include "os/kernel/thread.h"
#include "os/kernel/tests/support/temp_root.h"
#include "os/kernel/topology.h"

namespace kern = talvex::kern;
using kern::testing::DebugCapture;
using kern::testing::VirtualKernelTest;

namespace {

// Stands in for the service key path that the platform passes to a driver's entry routine.
const char* const SERVICE = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\talvex_dax";

// The call log, the doubles' results and the driver's own state are process globals, so the
// fixture resets the doubles before a test and the platform settings after it. Its pool count then
// shows whether the test gave back every block it took.
class DriverEntryTest : public VirtualKernelTest {
protected:
    void SetUp() override
    {
        VirtualKernelTest::SetUp();
        g_entry_calls.clear();
        g_pellix_init_result = 0;
        g_ftl_init_result = 0;
        g_format_abort_result = 0;
        // Taken after the base class has set up and compared before it tears down, so blocks that
        // the base holds in between stand on both sides of the comparison.
        blocks_before_ = kern::pool_blocks_out();
    }
    void TearDown() override
    {
        // A failed ASSERT leaves the test body at once, so hidden routines, the allocation hook,
        // the topology and the version are put back here and not left to the end of each test.
        kern::kernel_unhide_all_routines();
        kern::pool_set_fail_hook(nullptr);
        kern::topology_reset();
        kern::os_set_version(kern::OsVersion{});
        // The parameter table is the card layer's to free; its double does not.
        kvkl_param_table_fini();
        EXPECT_EQ(kern::pool_blocks_out(), blocks_before_) << kern::pool_leak_report();
        VirtualKernelTest::TearDown();
    }
    NTSTATUS entry() { return DriverEntry(kern::driver_object(), SERVICE); }
    // Calls made since `from`.
    std::vector<std::string> calls_since(size_t from)
    {
        // `from` must be a size the log had earlier, with no clear() since; a larger value would
        // start the range past the end.
        return std::vector<std::string>(g_entry_calls.begin() + static_cast<long>(from), g_entry_calls.end());
    }
    uint64_t blocks_before_ = 0;
};

// Each row runs one entry and one cleanup in the same process, so a row must leave flags, root and
// pool as it found them or the next one starts from wrong state.
TEST_F(DriverEntryTest, FailureAtEachStepIsUndoneAsFarAsTheFlagsSay)
{
    using V = std::vector<std::string>;
    // The first three numbers are what the doubles return; the rest is expected. In the second row
    // the card layer starts and the flash layer returns -12: entry reports STATUS_UNSUCCESSFUL
    // with the control and card flags set, and cleanup calls pellix_global_exit but not
    // vkl_format_abort_all, because the flash layer never came up.
    struct Case {
        const char* step;
        int pellix, ftl, abort;
        NTSTATUS status;
        uint32_t flags;
        V entry_calls;
        V cleanup_calls;
        bool pellix_dir, vkl_dir, root_after_entry;
        bool moves_installed;  // the flash layer's tree moves, after the entry
        bool pool_destroyed;  // its record pool, at unload
    } cases[] = {
        {"card layer fails", -12, 0, 0, STATUS_UNSUCCESSFUL, VKL_INIT_CONTROL, V{"pellix_global_init"}, V{}, false,
         false, true, false, false},
        {"flash layer fails", 0, -12, 0, STATUS_UNSUCCESSFUL, VKL_INIT_CONTROL | VKL_INIT_CARD,
         V{"pellix_global_init", "vkl_ftl_global_init"}, V{"pellix_global_exit"}, true, false, true, false, false},
        {"all layers start", 0, 0, 0, STATUS_SUCCESS, 0xF, V{"pellix_global_init", "vkl_ftl_global_init"},
         V{"vkl_format_abort_all", "pellix_global_exit"}, true, true, true, true, true},
        {"formats cannot be aborted at unload", 0, 0, -16, STATUS_SUCCESS, 0xF,
         V{"pellix_global_init", "vkl_ftl_global_init"}, V{"vkl_format_abort_all", "pellix_global_exit"}, true, true,
         true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        g_entry_calls.clear();
        g_pellix_init_result = c.pellix;
        g_ftl_init_result = c.ftl;
        g_format_abort_result = c.abort;
        const uint64_t blocks = kern::pool_blocks_out();
        // Cleared so that a pointer installed by an earlier row or test cannot pass for one
        // installed by this entry.
        lrbtree_move_left = nullptr;
        EXPECT_EQ(entry(), c.status);
        EXPECT_EQ(lrbtree_move_left != nullptr, c.moves_installed);
        // A record held in the pool shows whether unload destroys it.
        ASSERT_EQ(vkl_mblk_pool_init(), 0);
        ASSERT_EQ(vkl_mblk_reserve(1), 0);
        EXPECT_EQ(vkl_init_flags, c.flags);
        EXPECT_EQ(g_entry_calls, c.entry_calls);
        EXPECT_EQ(kinfo_root != nullptr, c.root_after_entry);
        EXPECT_EQ(kinfo_find("varkel.pellix") != nullptr, c.pellix_dir);
        EXPECT_EQ(kinfo_find("varkel.vkl") != nullptr, c.vkl_dir);

        // Capture begins after entry, so the message checks below see only what cleanup prints.
        DebugCapture dbg(root_);
        // Marks where entry's calls end, so that cleanup's calls can be compared on their own.
        const size_t mark = g_entry_calls.size();
        vkl_driver_cleanup(kern::driver_object());
        EXPECT_EQ(calls_since(mark), c.cleanup_calls);
        // A reserved count of 0 stands for a destroyed pool. The record has to survive in the
        // first two rows, where the flash layer did not start, and in the last, where the format
        // abort returns -16.
        EXPECT_EQ(vkl_mblk_reserved_count() == 0, c.pool_destroyed);
        // Releases the pool in the rows where cleanup keeps it; otherwise its blocks would upset
        // the count at the end of the row.
        vkl_mblk_pool_destroy();
        EXPECT_EQ(kinfo_root, nullptr) << "the root goes with the control module";
        // Both messages belong to the card layer's step: the first row ends with only the control
        // flag, so neither may appear.
        EXPECT_EQ(dbg.contains("Pellix driver unloading...\n"), (c.flags & VKL_INIT_CARD) != 0);
        EXPECT_EQ(dbg.contains("Pellix driver unloaded...\n"), (c.flags & VKL_INIT_CARD) != 0);
        EXPECT_EQ(vkl_init_flags, 0u);
        kvkl_param_table_fini();
        EXPECT_EQ(kern::pool_blocks_out(), blocks) << kern::pool_leak_report();
    }
}

TEST_F(DriverEntryTest, FrameworkFailureIsReturnedAndNothingElseIsDone)
{
    kern::kernel_fail_framework_create(static_cast<int32_t>(0xC000009Au));
    // NTSTATUS is signed and this code has its top bit set, so both sides are compared as unsigned
    // values.
    EXPECT_EQ(static_cast<uint32_t>(entry()), 0xC000009Au);
    EXPECT_EQ(vkl_init_flags, 0u);
    EXPECT_TRUE(g_entry_calls.empty());
    EXPECT_EQ(kinfo_root, nullptr);
    EXPECT_FALSE(kvkl_etw_registered());
}

TEST_F(DriverEntryTest, PoolTypeAndMappingFlagFollowThePlatformVersion)
{
    // The rows straddle the step from 6.1 to 6.2, where the no-execute pool and mapping flag come
    // in. vkl_os_is_v61() is expected to mean 6.1 or later: 10.0 gives true although its minor
    // number is 0, so major has to be weighed before minor.
    struct Case {
        uint32_t major, minor;
        uint32_t pool, mapping;
        bool v61;
    } cases[] = {{6, 1, KVKL_POOL_NONPAGED, 0, true},
                 {6, 2, KVKL_POOL_NONPAGED_NX, VKL_MAPPING_NO_EXECUTE, true},
                 {10, 0, KVKL_POOL_NONPAGED_NX, VKL_MAPPING_NO_EXECUTE, true},
                 {6, 0, KVKL_POOL_NONPAGED, 0, false}};
    for (const Case& c : cases) {
        kern::OsVersion v;
        v.major = c.major;
        v.minor = c.minor;
        kern::os_set_version(v);
        ASSERT_EQ(entry(), STATUS_SUCCESS);
        EXPECT_EQ(kvkl_pool_type, c.pool) << c.major << "." << c.minor;
        EXPECT_EQ(vkl_page_priority_flags, c.mapping) << c.major << "." << c.minor;
        EXPECT_EQ(vkl_os_version_info.size, 284u);
        EXPECT_EQ(vkl_os_is_v61(), c.v61);
        vkl_driver_cleanup(kern::driver_object());
    }
}

TEST_F(DriverEntryTest, ReaderWriterLockNeedsAllFourPlatformRoutines)
{
    ASSERT_EQ(entry(), STATUS_SUCCESS);
    EXPECT_EQ(kvkl_rwlock_ops_active, &kvkl_rwlock_ops_native);
    vkl_driver_cleanup(kern::driver_object());
    for (const char* missing : {"ExAcquireSpinLockExclusiveAtDpcLevel", "ExAcquireSpinLockSharedAtDpcLevel",
                                "ExReleaseSpinLockExclusiveFromDpcLevel", "ExReleaseSpinLockSharedFromDpcLevel"}) {
        // One routine is hidden at a time and shown again before the next pass, which proves that
        // the lack of any single one is enough to select the queued lock.
        kern::kernel_hide_routine(missing, true);
        ASSERT_EQ(entry(), STATUS_SUCCESS);
        EXPECT_EQ(kvkl_rwlock_ops_active, &kvkl_rwlock_ops_queued) << missing;
        // A missing lock routine must not stop the other routines from being looked up.
        EXPECT_EQ(vkl_routines.KeQueryHighestNodeNumber != nullptr, true);
        vkl_driver_cleanup(kern::driver_object());
        kern::kernel_hide_routine(missing, false);
    }
    // The last pass selected the queued operations; the pointer is global, so later tests get the
    // native ones back.
    kvkl_rwlock_ops_active = &kvkl_rwlock_ops_native;
}

TEST_F(DriverEntryTest, NumaNodeTableStaticUpTo256NodesAllocatedAbove)
{
    // 256 and 257 sit on either side of the limit: the first must add no block under the NUMA tag,
    // the second exactly one.
    struct Case {
        uint32_t nodes;
        bool allocated;
    } cases[] = {{1, false}, {256, false}, {257, true}, {1024, true}};
    for (const Case& c : cases) {
        kern::Topology t;
        t.cpu_count = 2;
        t.active = {true, true};
        t.cpu_node = {0, 0};
        t.node_count = c.nodes;
        kern::topology_override(t);
        const auto proc = kern::pool_tag_stats(KVKL_TAG_NUMA).blocks_out;
        ASSERT_EQ(entry(), STATUS_SUCCESS);
        EXPECT_EQ(vkl_numa_node_count, c.nodes);
        ASSERT_NE(vkl_numa_node_table, nullptr);
        EXPECT_EQ(kern::pool_tag_stats(KVKL_TAG_NUMA).blocks_out - proc, c.allocated ? 1u : 0u) << c.nodes;
        vkl_numa_node_table[c.nodes - 1] = 0xFFFF;  // every node has its word
        vkl_driver_cleanup(kern::driver_object());
        // The pointer must be cleared for the static table too, not only for an allocated one.
        EXPECT_EQ(vkl_numa_node_table, nullptr);
        EXPECT_EQ(kern::pool_tag_stats(KVKL_TAG_NUMA).blocks_out, proc);
    }
    // Allocation failure: logged, start-up goes on without a table.
    kern::Topology t;
    t.cpu_count = 1;
    t.active = {true};
    t.cpu_node = {0};
    // 300 is above 256, so entry has to allocate and the hook below gets its chance to fail it.
    t.node_count = 300;
    kern::topology_override(t);
    // Fails this one tag only, so the rest of start-up still gets its memory and entry can
    // succeed.
    kern::pool_set_fail_hook([](uint32_t tag, size_t) { return tag == KVKL_TAG_NUMA; });
    DebugCapture dbg(root_);
    EXPECT_EQ(entry(), STATUS_SUCCESS);
    EXPECT_EQ(vkl_numa_node_table, nullptr);
    EXPECT_TRUE(
        dbg.contains("Failed to allocate memory for the numa node table.  NUMA node affinity will not be "
                     "available.\n"));
    vkl_driver_cleanup(kern::driver_object());
    // Without the node routine no table is set up.
    kern::kernel_hide_routine("KeQueryHighestNodeNumber", true);
    EXPECT_EQ(entry(), STATUS_SUCCESS);
    EXPECT_EQ(vkl_numa_node_table, nullptr);
    EXPECT_EQ(vkl_numa_node_count, 0u);
    vkl_driver_cleanup(kern::driver_object());
}

TEST_F(DriverEntryTest, UnloadWaitsFifteenTimesHundredMillisecondsForStuckProcessorThreads)
{
    ASSERT_EQ(entry(), STATUS_SUCCESS);
    // Static, so that the thread's lambda can use it without a capture, as a plain function
    // pointer requires.
    static kvkl_event release;
    kvkl_event_init(&release, 0, 0);
    // On a processor the host has (the first active one).
    const uint32_t cpu = kern::topology().first_active();
    ASSERT_EQ(kvkl_create_cpu_thread([](void*) { kvkl_event_wait(&release, KVKL_WAIT_FOREVER, 0); }, nullptr, 0, cpu,
                                     "vkl-wq/%d", cpu),
              0);
    EXPECT_EQ(kvkl_cpu_threads_running(), 1u);
    DebugCapture dbg(root_);
    const uint64_t t0 = kern::clock_now_us();
    std::atomic<bool> done{false};
    // Counted before the unload starts: it may begin its first sleep before
    // this thread runs again, and a count taken then would never advance it.
    uint64_t seen = kern::clock_timed_waits_started();
    // Cleanup sleeps on virtual time, which moves only when this test advances it, so it needs a
    // thread of its own while the loop below drives the clock.
    std::thread unload([&] {
        vkl_driver_cleanup(kern::driver_object());
        done = true;
    });
    int sleeps = 0;
    while (!done.load()) {
        // Advance once per sleep the unload begins.
        if (kern::clock_timed_waits_started() == seen || kern::clock_timed_waiters() == 0) {
            // Either no new sleep has begun or nobody is waiting yet; advancing now would move the
            // clock without ending a sleep, and the total would come out too high.
            std::this_thread::yield();
            continue;
        }
        // Raised by one and not set to the current count, so each sleep begun is matched by
        // exactly one advance.
        seen++;
        kern::clock_advance_us(100000);
        sleeps++;
    }
    unload.join();
    EXPECT_EQ(sleeps, 15);
    // 15 sleeps of 100,000 us make 1,500,000 us; the clock has no other source of movement here.
    EXPECT_EQ(kern::clock_now_us() - t0, 1500000u);
    EXPECT_TRUE(dbg.contains("1 processor-bound threads still running at unload; their records stay allocated.\n"));
    // The thread still owns its context record; it frees it when it ends.
    EXPECT_EQ(kern::pool_tag_stats(KVKL_TAG_THREAD).blocks_out, 1u);
    // Lets the stuck thread finish. Its record can be counted as returned, and the event
    // destroyed, only after the waits below, since the thread uses both until then.
    kvkl_event_set(&release);
    while (kvkl_cpu_threads_running()) std::this_thread::yield();
    EXPECT_TRUE(kern::threads_wait_all(10000));
    EXPECT_EQ(kern::pool_tag_stats(KVKL_TAG_THREAD).blocks_out, 0u);
    kvkl_event_destroy(&release);
}

TEST_F(DriverEntryTest, UnloadDoesNotWaitWhenNoProcessorThreadRuns)
{
    ASSERT_EQ(entry(), STATUS_SUCCESS);
    const uint64_t t0 = kern::clock_now_us();
    vkl_driver_cleanup(kern::driver_object());  // virtual time: a sleep would block for ever
    EXPECT_EQ(kern::clock_now_us(), t0);
}

TEST_F(DriverEntryTest, UnloadReturnsEveryChunkAndTableToPool)
{
    ASSERT_EQ(entry(), STATUS_SUCCESS);
    // A small chunk size for this test; it is a global, so the last line sets it to 128 again.
    kvkl_chunk_size_mb = 4;
    ASSERT_EQ(kvkl_chunk_init(), 0);  // first device add
    // Two calls stand for two devices, yet a single unload must bring the reference count down to
    // 0.
    ASSERT_EQ(kvkl_chunk_init(), 0);  // second device add
    void* p = kvkl_chunk_alloc_page();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(kvkl_chunk_free_page(p), 1);
    // The only page has been freed and chunk memory is still held, so the zero after cleanup is
    // the work of the unload and not of the free.
    EXPECT_GT(kern::pool_tag_stats(KVKL_TAG_CHUNK).blocks_out, 0u);
    vkl_driver_cleanup(kern::driver_object());
    EXPECT_EQ(kern::pool_tag_stats(KVKL_TAG_CHUNK).blocks_out, 0u);
    kvkl_chunk_info i;
    kvkl_chunk_get_info(&i);
    EXPECT_EQ(i.state, KVKL_CHUNK_UNINITIALIZED);
    EXPECT_EQ(i.refcount, 0u) << "unload resets the device-add references";
    kvkl_chunk_size_mb = 128;
}

TEST_F(DriverEntryTest, ControlModuleReturnsQueuedRequestsAtExit)
{
    DebugCapture dbg(root_);
    // Runs the control module by itself, without DriverEntry, so this test also has to take down
    // what init sets up.
    EXPECT_EQ(varkel_control_init(), 0);
    EXPECT_TRUE(dbg.contains("DAX configuration hash: "));
    EXPECT_STREQ(varkel_user_ll_request_cache.name, "varkel_user_ll_request");
    ASSERT_NE(kinfo_root, nullptr);
    // The three requests are queued and never completed; exit has to unlink them and give them
    // back to the cache before the cache itself goes, or the object count below stays above 0.
    for (int i = 0; i < 3; i++) {
        auto* r = static_cast<varkel_user_ll_request*>(kvkl_cache_alloc(&varkel_user_ll_request_cache));
        ASSERT_NE(r, nullptr);
        varkel_ll_pending_add(r);
    }
    kinfo_remove_tree(&kinfo_root);
    varkel_control_exit();
    EXPECT_TRUE(kvkl_list_empty(&varkel_ll_pending));
    EXPECT_EQ(kern::pool_tag_stats(KVKL_TAG_CACHE_OBJ).blocks_out, 0u);
    EXPECT_EQ(kern::pool_tag_stats(KVKL_TAG_CACHE_HDR).blocks_out, 0u);
}

TEST_F(DriverEntryTest, ParametersComeFromTheServiceKey)
{
    // Must be written before entry(), which reads the parameters; the 0 is then expected both in
    // the parameter and in the separate flag kvkl_log_verbose.
    ASSERT_EQ(kern::reg_set_dword(kern::REG_PARAMETERS_KEY, "WIN_LOG_VERBOSE", 0), 0);
    ASSERT_EQ(entry(), STATUS_SUCCESS);
    EXPECT_EQ(kvkl_param_WIN_LOG_VERBOSE, 0);
    EXPECT_EQ(kvkl_log_verbose, 0);
    vkl_driver_cleanup(kern::driver_object());
    kvkl_param_table_init();  // back to the defaults for the other tests
}

}  // namespace
