// Per-processor completion queues with their bound threads, fed with
// requests of a channel on the simulated card: completion on the submitting
// processor's queue, barrier fan-out, a barrier without markers, and a stop
// that outlives a blocked thread.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "driver/channel/pellix_issue.h"
#include "driver/channel/readpath.h"
#include "driver/channel/retire.h"
#include "driver/channel/tests/support/chan_layers_double.h"
#include "driver/tests/rig/sim_chan.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_wq.h"
#include "os/kernel/clock.h"
#include "os/kernel/pool.h"
#include "os/kernel/topology.h"

namespace {

namespace kern = talvex::kern;

// Callbacks of requests tagged 100 and up wait at this gate.
struct gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> waiting{0};
} g_gate;

struct done_rec {
    uint32_t tag;
    int32_t wq;
    int32_t status;
};
std::mutex g_lock;
std::vector<done_rec> g_done;

void gated_done(pellix_request* head, kvkl_list_entry*)
{
    uint32_t tag = uint32_t(reinterpret_cast<uintptr_t>(head->private_data));
    if (tag >= 100) {
        std::unique_lock<std::mutex> l(g_gate.m);
        g_gate.waiting++;
        g_gate.cv.wait(l, [] { return g_gate.open; });
    }
    std::lock_guard<std::mutex> l(g_lock);
    g_done.push_back({tag, vkl_cpu_wq_current(), head->status});
}

std::vector<done_rec> dones()
{
    std::lock_guard<std::mutex> l(g_lock);
    return g_done;
}

struct CompletionQueues : ::testing::Test {
    sim_chan* sc = nullptr;
    nand_dev* dev = nullptr;
    cpu_set_t saved;

    void SetUp() override
    {
        chan_doubles_reset();
        g_done.clear();
        g_gate.open = false;
        g_gate.waiting = 0;
        // Four processors, the last one not active; the test runs on processor 0.
        kern::Topology t;
        t.cpu_count = 4;
        t.active = {true, true, true, false};
        t.cpu_node = {0, 0, 0, 0};
        kern::topology_override(t);
        sched_getaffinity(0, sizeof saved, &saved);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        sched_setaffinity(0, sizeof one, &one);
        ASSERT_EQ(vkl_cpu_wq_init(), 0);
        sc = sim_chan_create();
        ASSERT_EQ(sc->init_rc, 0);
        dev = sc->dev;
    }
    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> l(g_gate.m);
            g_gate.open = true;
        }
        g_gate.cv.notify_all();
        // The queues finish what the gate held (and give its requests back)
        // before the channel and its request pools go.
        vkl_cpu_wq_exit();
        if (sc) sim_chan_destroy(sc);
        sched_setaffinity(0, sizeof saved, &saved);
        kern::topology_reset();
        kern::pool_set_fail_hook({});
    }

    // A finished request as the drain routine hands it over.
    pellix_request* finished(int32_t type, int32_t cpu, uint32_t tag)
    {
        pellix_request* r = sim_request(dev, type, 0, tag);
        r->callback = gated_done;
        r->wq.submit_cpu = cpu;
        EXPECT_EQ(pellix_validate_group(r), 0);  // as submission does
        r->flags |= PELLIX_RF_ISSUED;
        kvkl_list_init(&r->wq.link);
        return r;
    }
    void dispatch(std::initializer_list<pellix_request*> rs)
    {
        kvkl_list_entry list;
        kvkl_list_init(&list);
        for (pellix_request* r : rs) kvkl_list_insert_tail(&list, &r->wq.link);
        vkl_cpu_wq_set_client(&pellix_wq_client);  // as the channel does before a hand-over
        vkl_cpu_wq_dispatch(&list);
    }
    static int32_t wq_of(uint32_t tag)
    {
        for (auto& d : dones())
            if (d.tag == tag) return d.wq;
        return -2;
    }
};

TEST_F(CompletionQueues, RequestsCompleteOnTheSubmittingProcessorsQueue)
{
    uint32_t misses = dev->cpu_misses;
    dispatch({finished(PELLIX_REQ_NOOP, 2, 1), finished(PELLIX_REQ_NOOP, 1, 2), finished(PELLIX_REQ_NOOP, -1, 3),
              finished(PELLIX_REQ_NOOP, 3, 4), finished(PELLIX_REQ_NOOP, 9, 5)});
    ASSERT_TRUE(sim_wait([] { return dones().size() == 5; }));
    EXPECT_EQ(wq_of(1), 2);
    EXPECT_EQ(wq_of(2), 1);
    EXPECT_EQ(wq_of(3), 0) << "no submitter: the dispatching processor";
    EXPECT_EQ(wq_of(4), 0) << "inactive processor: the dispatching processor";
    EXPECT_EQ(wq_of(5), 0) << "index out of range";
    EXPECT_EQ(dev->cpu_misses, misses + 1) << "only the inactive processor is a miss";
    EXPECT_TRUE(sim_wait([&] { return sim_free_requests(dev) == dev->max_requests; }));
}

// Three queues completing at once count every group once in the statistics.
TEST_F(CompletionQueues, StatisticsCountEveryGroupOnceAcrossQueues)
{
    const uint64_t before = std::atomic_ref<uint64_t>(dev->type_stats[PELLIX_REQ_NOOP].completed).load();
    constexpr uint32_t per_queue = 300;
    for (uint32_t i = 0; i < per_queue; i++)
        dispatch({finished(PELLIX_REQ_NOOP, 0, 1), finished(PELLIX_REQ_NOOP, 1, 2), finished(PELLIX_REQ_NOOP, 2, 3)});
    ASSERT_TRUE(sim_wait([] { return dones().size() == 3 * per_queue; }));
    ASSERT_TRUE(sim_wait([&] { return sim_free_requests(dev) == dev->max_requests; }));
    EXPECT_EQ(std::atomic_ref<uint64_t>(dev->type_stats[PELLIX_REQ_NOOP].completed).load(), before + 3 * per_queue);
}

TEST_F(CompletionQueues, BarrierSubmittedOnTheChannelCompletesOnItsSubmittersQueue)
{
    // Retired by the worker, then passed through the completion queues.
    pellix_request* b = sim_request(dev, PELLIX_REQ_BARRIER, 0, 7);
    b->callback = gated_done;
    b->wq.submit_cpu = 1;
    EXPECT_EQ(varkel_make_request(b), 0);
    ASSERT_TRUE(sim_wait([] { return dones().size() == 1; }));
    EXPECT_EQ(wq_of(7), 1);
}

TEST_F(CompletionQueues, BarrierCompletesOnlyAfterEveryBusyQueuePassedIt)
{
    // Queue 1's thread is busy in a callback, with another request queued behind it.
    dispatch({finished(PELLIX_REQ_NOOP, 1, 100)});
    ASSERT_TRUE(sim_wait([] { return g_gate.waiting == 1; }));
    dispatch({finished(PELLIX_REQ_NOOP, 1, 2)});
    pellix_request* barrier = finished(PELLIX_REQ_BARRIER, 0, 3);
    dispatch({barrier});
    // Queue 0 (the barrier's own) passes its marker at once, queue 2 was idle
    // and is skipped; queue 1 has not passed it.
    ASSERT_TRUE(sim_wait([&] { return std::atomic_ref<uint32_t>(barrier->wq.markers).load() == 1; }));
    EXPECT_EQ(wq_of(3), -2) << "the barrier waits for queue 1";
    {
        std::lock_guard<std::mutex> l(g_gate.m);
        g_gate.open = true;
    }
    g_gate.cv.notify_all();
    ASSERT_TRUE(sim_wait([] { return dones().size() == 3; }));
    auto d = dones();
    EXPECT_EQ(d[0].tag, 100u);
    EXPECT_EQ(d[1].tag, 3u) << "the barrier follows the request queue 1 was completing";
    EXPECT_EQ(d[1].wq, 1) << "completed by the queue that passed the last marker";
    EXPECT_EQ(d[2].tag, 2u) << "requests of the marker's own batch come after it";
}

TEST_F(CompletionQueues, BarrierWithoutMarkersCompletesWithAnError)
{
    const size_t markers = sizeof(vkl_wq_marker) * vkl_cpu_wq_count();
    kern::pool_set_fail_hook([&](uint32_t tag, size_t size) { return tag == KVKL_TAG_KOBJ && size == markers; });
    pellix_request* barrier = finished(PELLIX_REQ_BARRIER, 2, 4);
    dispatch({barrier});
    kern::pool_set_fail_hook({});
    ASSERT_TRUE(sim_wait([] { return dones().size() == 1; }));
    EXPECT_EQ(dones()[0].status, -12);
    EXPECT_EQ(dones()[0].wq, 2);
}

// A request with a waiter whose callback hands the rest of its completion
// on, the item in the waiter's memory (as a caller writing a bitmap image
// does): the waiter frees the item the moment it is woken, so it must not
// be woken before the item has run.
struct handed {
    vkl_cpu_wq_item item{};
    std::atomic<bool> ran{false};
};

void handing_done(pellix_request* head, kvkl_list_entry*)
{
    auto* h = static_cast<handed*>(head->private_data);
    kvkl_list_init(&h->item.link);
    h->item.callback = [](vkl_cpu_wq_item*, void* context, int32_t) { static_cast<handed*>(context)->ran = true; };
    h->item.cpu = 2;
    h->item.flags = 0;
    pellix_request_hand_off(head, &h->item, h, 0);
    h->item.hw = nullptr;
}

TEST_F(CompletionQueues, AWaitedRequestHandedOnIsWokenOnlyAfterItsItemRan)
{
    for (int round = 0; round < 20; round++) {
        auto* h = new handed;
        pellix_request* r = finished(PELLIX_REQ_NOOP, 1, 0);
        r->callback = handing_done;
        r->private_data = h;
        r->flags |= PELLIX_RF_SYNC;
        std::atomic_ref<uint32_t>(r->ioctx->flags).store(0);
        dispatch({r});
        varkel_ioctx_wait(r->ioctx);
        EXPECT_TRUE(h->ran) << "woken before its item ran, round " << round;
        pellix_request_put(r);
        delete h;
    }
    EXPECT_TRUE(sim_wait([&] { return sim_free_requests(dev) == dev->max_requests; }));
}

TEST_F(CompletionQueues, StopThatOutlivesABlockedThreadKeepsItsQueue)
{
    dispatch({finished(PELLIX_REQ_NOOP, 2, 100)});
    ASSERT_TRUE(sim_wait([] { return g_gate.waiting == 1; }));
    kern::clock_set_virtual(true);
    std::atomic<bool> done{false};
    std::thread clock([&] {
        // Time moves only once every other queue's thread has ended.
        while (!done) {
            if (kvkl_cpu_threads_running() == 1 && kern::clock_wait_for_timed_waiters(1))
                kern::clock_advance_us(5000000);
            std::this_thread::yield();
        }
    });
    uint32_t before = vkl_cpu_wq_orphans();
    vkl_cpu_wq_exit();
    done = true;
    clock.join();
    kern::clock_set_virtual(false);
    EXPECT_EQ(vkl_cpu_wq_orphans(), before + 1);
    // The thread finishes its callback on a record that is still there.
    {
        std::lock_guard<std::mutex> l(g_gate.m);
        g_gate.open = true;
    }
    g_gate.cv.notify_all();
    ASSERT_TRUE(sim_wait([] { return dones().size() == 1; }));
    ASSERT_TRUE(sim_wait([] { return kvkl_cpu_threads_running() == 0; }));
}

}  // namespace
