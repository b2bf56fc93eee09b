// Condition and state variables, locks and events of the kernel services.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "driver/blockdev/vkl_bdev.h"
#include "driver/platform/services/kvkl_sync.h"
#include "os/kernel/clock.h"
#include "os/kernel/thread.h"
#include "os/kernel/tests/support/temp_root.h"

namespace kern = talvex::kern;
using kern::testing::KernelTest;
using kern::testing::VirtualKernelTest;

namespace {

// ---- state variable rules ----------------------------------------------------

TEST(KvklState, TransitionRules)
{
    // The allowed list names the states a move may start from. An empty list allows any start but
    // reports 0 when the state already has the target value, whereas a listed start reports 1 even
    // then.
    struct Case {
        const char* what;
        uint32_t start;
        uint32_t target;
        std::vector<uint32_t> allowed;  // empty: count 0
        int result;
        uint32_t after;
    } cases[] = {
        {"allowed value moves", 2, 3, {1, 2}, 1, 3},
        {"not allowed: refused, unchanged", 2, 3, {3}, 0, 2},
        {"count 0 always moves", 5, 1, {}, 1, 1},
        {"count 0 to the current value: 0, no change", 4, 4, {}, 0, 4},
        {"allowed to the current value: 1", 4, 4, {4}, 1, 4},
        {"state 0 (not set) is a value like others", 0, 1, {0}, 1, 1},
    };
    for (const Case& c : cases) {
        kvkl_state s;
        kvkl_state_init(&s, c.start);
        // Preset to a value no case uses. The previous state must be stored even when the move is
        // refused.
        uint32_t old = 0xFFFF;
        int r;
        // The allowed values are variable arguments, so their number is fixed at each call site
        // and every list length needs its own call. The default branch passes just two, so a row
        // with three values would need a new case.
        switch (c.allowed.size()) {
        case 0: r = kvkl_state_transition(&s, &old, c.target, 0); break;
        case 1: r = kvkl_state_transition(&s, &old, c.target, 1, c.allowed[0]); break;
        default: r = kvkl_state_transition(&s, &old, c.target, 2, c.allowed[0], c.allowed[1]); break;
        }
        EXPECT_EQ(r, c.result) << c.what;
        EXPECT_EQ(old, c.start) << c.what;
        EXPECT_EQ(kvkl_state_get(&s), c.after) << c.what;
        kvkl_state_destroy(&s);
    }
}

TEST(KvklState, NotInAndDecrement)
{
    kvkl_state s;
    kvkl_state_init(&s, 3);
    // No state is in an empty list, so the answer is 1.
    EXPECT_EQ(kvkl_state_not_in(&s, 0), 1);
    EXPECT_EQ(kvkl_state_not_in(&s, 2, 1u, 2u), 1);
    EXPECT_EQ(kvkl_state_not_in(&s, 3, 1u, 2u, 3u), 0);
    // The same test on the bare value word, without the surrounding state object.
    EXPECT_EQ(kvkl_state_word_not_in(&s.value, 1, 3u), 0);
    kvkl_state_decrement(&s);
    EXPECT_EQ(kvkl_state_get(&s), 2u);
    // Allowed only from 2, so the move also confirms that the decrement took effect.
    EXPECT_EQ(kvkl_state_set(&s, 9, 1, 2u), 1);
    EXPECT_EQ(kvkl_state_get(&s), 9u);
    kvkl_state_destroy(&s);
}

TEST(KvklState, CheckpointTableEveryState)
{
    // Results 1 and 2 both mean the state moved on to checkpointing. 0 and -1 both leave it as it
    // was, so a caller has to tell them apart by the result.
    struct Case {
        uint32_t from;
        int result;
        uint32_t after;
    } cases[] = {
        {0, -1, 0},
        {VKL_DEV_STARTING, 2, VKL_DEV_CHECKPOINTING_METADATA},
        {VKL_DEV_ATTACHING, 1, VKL_DEV_CHECKPOINTING_METADATA},
        {VKL_DEV_RUNNING, 1, VKL_DEV_CHECKPOINTING_METADATA},
        {VKL_DEV_QUIESCING_BDEV, 2, VKL_DEV_CHECKPOINTING_METADATA},  // the first row wins
        {VKL_DEV_QUIESCING_DATA_CHANNEL, 1, VKL_DEV_CHECKPOINTING_METADATA},
        {VKL_DEV_CHECKPOINTING_METADATA, 0, VKL_DEV_CHECKPOINTING_METADATA},
        {7, 0, 7},
        {8, 0, 8},
        {9, 0, 9},
        {10, -1, 10},
        {40, -1, 40},
    };
    for (const Case& c : cases) {
        kvkl_state s;
        kvkl_state_init(&s, c.from);
        EXPECT_EQ(kvkl_state_table_transition(&s), c.result) << c.from;
        EXPECT_EQ(kvkl_state_get(&s), c.after) << c.from;
        kvkl_state_destroy(&s);
    }
}

class KvklStateWait : public VirtualKernelTest {};

TEST_F(KvklStateWait, WaitForCurrentValueReturnsAtOnceHoldingTheLock)
{
    kvkl_state s;
    kvkl_state_init(&s, 4);
    kvkl_state_wait(&s, 2, 3u, 4u);
    // The lock is not recursive, so even the thread that holds it fails to take it again.
    EXPECT_EQ(kvkl_spin_trylock(&s.lock), 0) << "the state's lock is held on return";
    kvkl_state_unlock(&s);
    // This trylock succeeds and takes the lock, which is why an unlock follows.
    EXPECT_EQ(kvkl_spin_trylock(&s.lock), 1);
    kvkl_spin_unlock(&s.lock);
    kvkl_state_destroy(&s);
}

TEST_F(KvklStateWait, RefusedTransitionWakesNobodyAndTimedWaitEndsByTheClock)
{
    kvkl_state s;
    kvkl_state_init(&s, 2);
    // 99 is no result of a wait, so it marks a call that has not returned yet.
    std::atomic<int> r{99};
    std::thread t([&] { r = kvkl_state_wait_timeout(&s, 10000000, 0, 1, 3u); });
    // The clock may move only after the waiter has registered its timeout. Otherwise the deadline
    // would be counted from the later time and the thread would never end.
    ASSERT_TRUE(kern::clock_wait_for_timed_waiters(1));
    EXPECT_EQ(kvkl_state_set(&s, 3, 1, 1u), 0) << "from 2 with allowed {1}: refused";
    // One microsecond short of the 10000000 allowed, so the wait must still be running.
    kern::clock_advance_us(9999999);
    // A real pause, so that a waiter woken by mistake has time to store its result before it is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(r.load(), 99);
    kern::clock_advance_us(1);
    t.join();
    // 0 reports the timeout; the refused move must not count as a wake-up.
    EXPECT_EQ(r.load(), 0);
    EXPECT_EQ(kvkl_state_get(&s), 2u);
    kvkl_state_destroy(&s);
}

// ---- condition variable -------------------------------------------------------

class KvklCv : public VirtualKernelTest {};

TEST_F(KvklCv, TimeoutIsDrivenByTheVirtualClock)
{
    kvkl_cv cv;
    kvkl_spinlock lock;
    kvkl_cv_init(&cv);
    kvkl_spin_lock_init(&lock);
    std::atomic<int> r{99};
    // The wait releases the caller's lock while it sleeps and holds it again on return, whatever
    // the result. The trylock checks this for the timeout path.
    std::thread t([&] {
        kvkl_spin_lock(&lock);
        r = kvkl_cv_wait(&cv, &lock, 5000000, 0);
        EXPECT_EQ(kvkl_spin_trylock(&lock), 0) << "caller's lock re-taken";
        kvkl_spin_unlock(&lock);
    });
    ASSERT_TRUE(kern::clock_wait_for_timed_waiters(1));
    kern::clock_advance_us(5000000);
    t.join();
    EXPECT_EQ(r.load(), 0);
    EXPECT_TRUE(kvkl_list_empty(&cv.waiters)) << "a timed-out waiter leaves the list";
}

TEST_F(KvklCv, SignalWithoutWaiterIsNotRemembered)
{
    kvkl_cv cv;
    kvkl_spinlock lock;
    kvkl_cv_init(&cv);
    kvkl_spin_lock_init(&lock);
    // Nobody is waiting, so no thread is woken and the call returns 0.
    EXPECT_EQ(kvkl_cv_signal(&cv), 0);
    std::atomic<int> r{99};
    std::thread t([&] {
        kvkl_spin_lock(&lock);
        r = kvkl_cv_wait(&cv, &lock, 1000, 0);
        kvkl_spin_unlock(&lock);
    });
    ASSERT_TRUE(kern::clock_wait_for_timed_waiters(1));
    // The signal came before the wait, so only the clock can end it.
    kern::clock_advance_us(1000);
    t.join();
    EXPECT_EQ(r.load(), 0) << "the earlier signal did not wake the later wait";
}

TEST_F(KvklCv, SignalWakesTheOldestWaiterAndBroadcastWakesAll)
{
    kvkl_cv cv;
    kvkl_spinlock lock;
    kvkl_cv_init(&cv);
    kvkl_spin_lock_init(&lock);
    std::vector<int> order;
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; i++) {
        ts.emplace_back([&, i] {
            kvkl_spin_lock(&lock);
            // Nothing in this test moves the clock, so a signal or a broadcast is the only way out
            // of the wait.
            int r = kvkl_cv_wait(&cv, &lock, 60000000, 0);
            // The lock is held again here, so it also protects `order`.
            order.push_back(r == 1 ? i : -1);
            kvkl_spin_unlock(&lock);
        });
        // Each thread is known to be waiting before the next one starts, which fixes their order
        // in the list.
        ASSERT_TRUE(kern::clock_wait_for_timed_waiters(static_cast<uint32_t>(i + 1)));
    }
    EXPECT_EQ(kvkl_cv_signal(&cv), 1);
    // Joining before the broadcast makes sure the first entry comes from the single signal. The
    // order of the other two is left open.
    ts[0].join();
    kvkl_cv_broadcast(&cv);
    ts[1].join();
    ts[2].join();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], 0) << "first in, first woken";
    EXPECT_NE(order[1], -1);
    EXPECT_NE(order[2], -1);
}

// A waiter whose timeout expires while a signaller picks it: the signal
// reports a woken waiter, so the waiter must report the wake-up too, or the
// signal is lost to every other waiter.
TEST_F(KvklCv, SignalRacingATimeoutIsNotSwallowed)
{
    kvkl_cv cv;
    kvkl_spinlock lock;
    kvkl_cv_init(&cv);
    kvkl_spin_lock_init(&lock);
    std::atomic<int> r{99};
    std::thread w([&] {
        kvkl_spin_lock(&lock);
        r = kvkl_cv_wait(&cv, &lock, 1000, 0);
        kvkl_spin_unlock(&lock);
    });
    ASSERT_TRUE(kern::clock_wait_for_timed_waiters(1));
    kvkl_spin_lock(&lock);  // the waiter cannot re-take it after its timeout
    // The timeout expires while the test holds the lock, so the waiter's sleep ends but it cannot
    // go on to take itself off the list.
    kern::clock_advance_us(1000);
    while (kern::clock_timed_waiters() != 0) std::this_thread::yield();  // its wait has ended
    EXPECT_EQ(kvkl_cv_signal(&cv), 1) << "still on the list: the signal chooses it";
    kvkl_spin_unlock(&lock);
    w.join();
    // The signaller was told that a thread woke, so the wait has to return 1 although its time had
    // run out.
    EXPECT_EQ(r.load(), 1);
}

// A driver thread blocked on a fast mutex whose holder sleeps on the clock
// does not hold virtual time up (the holder's sleep ends only when time
// moves); once the mutex is free, the waiter counts as about to run.
TEST_F(KvklCv, AWaiterForAFastMutexDoesNotHoldVirtualTimeUp)
{
    kvkl_fast_mutex m;
    kvkl_fast_mutex_init(&m);
    std::atomic<int> step{0};
    // Real-time bounds here only end a hang.
    auto wait_for = [](const std::function<bool()>& done) {
        // Polls in real time, because virtual time must not depend on this helper.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (!done() && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
        return done();
    };
    // Started through the kernel's own thread call, so that the thread counts when the clock
    // decides whether everything is idle.
    ASSERT_TRUE(kern::thread_start("mutex-holder", [&] {
        kvkl_fast_mutex_lock(&m);
        // Set with the mutex already held, so the waiter started afterwards is sure to find it
        // taken.
        step = 1;
        kern::clock_sleep_us(1000000);
        kvkl_fast_mutex_unlock(&m);
    }));
    ASSERT_TRUE(wait_for([&] { return step.load() == 1; }));
    ASSERT_TRUE(kern::thread_start("mutex-waiter", [&] {
        kvkl_fast_mutex_lock(&m);
        step = 2;
        kvkl_fast_mutex_unlock(&m);
    }));
    // Filled in by the idle check and handed to the advance below, which ties the advance to the
    // idle moment that was seen.
    uint64_t epoch = 0;
    // Idle once the waiter has blocked (the holder sleeps).
    ASSERT_TRUE(wait_for([&] { return kern::threads_running() == 2 && kern::clock_idle(&epoch); }));
    const uint64_t t0 = kern::clock_now_us();
    ASSERT_TRUE(kern::clock_advance_when_idle(epoch));
    // Time has moved exactly to the end of the holder's sleep. If the blocked waiter counted as
    // busy, the idle check above would never have passed.
    EXPECT_EQ(kern::clock_now_us(), t0 + 1000000);
    ASSERT_TRUE(wait_for([&] { return step.load() == 2; }));
    // Both threads use the mutex and locals of this function by reference, so they must end before
    // the mutex is destroyed.
    ASSERT_TRUE(kern::threads_wait_all(600000));
    kvkl_fast_mutex_destroy(&m);
}

// Built on the plain fixture, as the short timeouts in these tests must expire without anybody
// moving a virtual clock.
class KvklCvStress : public KernelTest {};

// Producers add items and signal once per item; consumers sleep until an item
// is there, some with short timeouts that race the signals. A lost wake-up
// leaves items behind with consumers asleep.
TEST_F(KvklCvStress, NoLostWakeUp)
{
    kvkl_cv cv;
    kvkl_spinlock lock;
    kvkl_cv_init(&cv);
    kvkl_spin_lock_init(&lock);
    constexpr int PRODUCERS = 3, CONSUMERS = 4, PER_PRODUCER = 4000;
    // `items`, `consumed` and `done` are plain variables and are accessed under `lock` while the
    // consumers run.
    int items = 0;
    int consumed = 0;
    bool done = false;
    std::atomic<int> timeouts{0};
    std::vector<std::thread> ts;
    for (int c = 0; c < CONSUMERS; c++) {
        ts.emplace_back([&, c] {
            // Odd consumers give up for good on their first timeout: a signal
            // that chose such a waiter must then be reported as a wake-up, or
            // it is lost to everyone.
            const bool quitter = c % 2;
            kvkl_spin_lock(&lock);
            for (;;) {
                bool quit = false;
                // The condition is tested again after each wake-up, because another consumer may
                // have taken the item before this one got the lock back.
                while (items == 0 && !done) {
                    // Between 1 and 50 microseconds, changing with the count so that timeouts meet
                    // signals at different moments. The even consumers wait without limit, so two
                    // of them always remain to empty the queue.
                    const int64_t to = quitter ? 1 + (consumed % 50) : KVKL_WAIT_FOREVER;
                    if (kvkl_cv_wait(&cv, &lock, to, 0) == 0) {
                        timeouts++;
                        quit = true;
                        break;
                    }
                }
                // `done` alone does not end a consumer: items still present are taken first.
                if (quit || (items == 0 && done)) break;
                items--;
                consumed++;
            }
            kvkl_spin_unlock(&lock);
        });
    }
    for (int p = 0; p < PRODUCERS; p++) {
        ts.emplace_back([&] {
            for (int i = 0; i < PER_PRODUCER; i++) {
                kvkl_spin_lock(&lock);
                items++;
                kvkl_spin_unlock(&lock);
                // Signalling after the unlock loses nothing, since the item was added under the
                // lock and consumers check for it under the same lock before they sleep.
                kvkl_cv_signal(&cv);
                if (i % 64 == 0) std::this_thread::yield();
            }
        });
    }
    // The consumers were started first, so the producers' threads begin at index CONSUMERS.
    for (int p = 0; p < PRODUCERS; p++) ts[CONSUMERS + p].join();
    // Every item must be taken while producers are done but before `done`
    // is announced: the consumers only have the signals to go by.
    auto drained = std::async(std::launch::async, [&] {
        for (;;) {
            kvkl_spin_lock(&lock);
            bool empty = items == 0;
            kvkl_spin_unlock(&lock);
            if (empty) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const bool ok = drained.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(ok) << "items left with consumers asleep";
    kvkl_spin_lock(&lock);
    done = true;
    // After a stall the count is forced to zero, so that the consumers can leave and the polling
    // task can finish. The future from std::async waits for its task when it is destroyed, so the
    // test would hang otherwise.
    items = ok ? items : 0;
    kvkl_spin_unlock(&lock);
    kvkl_cv_broadcast(&cv);
    for (int c = 0; c < CONSUMERS; c++) ts[c].join();
    if (ok) {
        // 3 producers with 4000 items each make 12000, and each must have been counted once.
        EXPECT_EQ(consumed, PRODUCERS * PER_PRODUCER);
    }
}

// Threads hand a state around a ring: each waits for its own value, then
// moves the state on to the next. A lost wake-up stops the ring.
TEST_F(KvklCvStress, StateRingNeverStalls)
{
    kvkl_state s;
    // Starts at 1, so the first thread can go at once and the others wait for their turn.
    kvkl_state_init(&s, 1);
    constexpr uint32_t THREADS = 4, ROUNDS = 3000;
    std::vector<std::thread> ts;
    for (uint32_t k = 1; k <= THREADS; k++) {
        ts.emplace_back([&, k] {
            // Moves to the following number and wraps at the end: 1 gives 2, and 4 gives 4 % 4 + 1
            // = 1.
            const uint32_t next = k % THREADS + 1;
            for (uint32_t r = 0; r < ROUNDS; r++) {
                kvkl_state_wait(&s, 1, k);
                // The wait returns with the state's lock held, so it must be released before the
                // state is set.
                kvkl_state_unlock(&s);
                // The state cannot change between the unlock and this call, because only thread k
                // moves it away from k. The move must therefore succeed each time.
                EXPECT_EQ(kvkl_state_set(&s, next, 1, k), 1);
            }
        });
    }
    auto all = std::async(std::launch::async, [&] {
        for (auto& t : ts) t.join();
    });
    ASSERT_EQ(all.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the ring stalled";
    // After 3000 full rounds the last thread has passed the state back to 1.
    EXPECT_EQ(kvkl_state_get(&s), 1u);
    kvkl_state_destroy(&s);
}

// ---- locks ----------------------------------------------------------------------

class KvklRwlock : public ::testing::TestWithParam<const kvkl_rwlock_ops*> {};

// The parameter is a table of lock functions, so the same checks run on both implementations.
TEST_P(KvklRwlock, WritersExcludeEveryoneReadersShare)
{
    const kvkl_rwlock_ops* ops = GetParam();
    kvkl_rwlock l;
    ops->init(&l);
    std::atomic<int> readers{0}, writers{0}, max_readers{0};
    std::atomic<bool> bad{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < 6; t++) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < 2000; i++) {
                kvkl_irql_t old;
                // Threads 0 and 1 write, and the other four read.
                if (t < 2) {
                    ops->acquire_exclusive(&l, &old);
                    EXPECT_EQ(kvkl_current_irql(), KVKL_DISPATCH_LEVEL);
                    // Each side raises its own counter before it reads the other's, so when a
                    // reader and a writer overlap, the one that arrives second sees the first
                    // while it is still inside.
                    if (writers.fetch_add(1) != 0 || readers.load() != 0) bad = true;
                    writers.fetch_sub(1);
                    ops->release_exclusive(&l, old);
                } else {
                    ops->acquire_shared(&l, &old);
                    int n = readers.fetch_add(1) + 1;
                    if (writers.load() != 0) bad = true;
                    int m = max_readers.load();
                    while (n > m && !max_readers.compare_exchange_weak(m, n)) {}
                    readers.fetch_sub(1);
                    ops->release_shared(&l, old);
                }
                // Each release has to restore the level saved by its acquire. A level left raised
                // would show on the next check of the same thread.
                EXPECT_EQ(kvkl_current_irql(), KVKL_PASSIVE_LEVEL);
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_FALSE(bad.load());
    ops->destroy(&l);
}

INSTANTIATE_TEST_SUITE_P(BothImplementations, KvklRwlock,
                         ::testing::Values(&kvkl_rwlock_ops_native, &kvkl_rwlock_ops_queued));

TEST(KvklLocks, SpinLockRaisesToDispatchAndRestores)
{
    kvkl_spinlock a, b;
    kvkl_spin_lock_init(&a);
    kvkl_spin_lock_init(&b);
    kvkl_spin_lock(&a);
    EXPECT_EQ(kvkl_current_irql(), KVKL_DISPATCH_LEVEL);
    // This lock saves dispatch as its old level, so releasing it must not drop to passive while
    // `a` is still held.
    kvkl_spin_lock(&b);  // nested: restores to dispatch
    kvkl_spin_unlock(&b);
    EXPECT_EQ(kvkl_current_irql(), KVKL_DISPATCH_LEVEL);
    kvkl_spin_unlock(&a);
    EXPECT_EQ(kvkl_current_irql(), KVKL_PASSIVE_LEVEL);
    kvkl_fast_mutex m;
    kvkl_fast_mutex_init(&m);
    kvkl_fast_mutex_lock(&m);
    // A fast mutex raises the level to APC only, unlike a spin lock.
    EXPECT_EQ(kvkl_current_irql(), KVKL_APC_LEVEL);
    // The mutex is not recursive: a second attempt by its owner fails.
    EXPECT_EQ(kvkl_fast_mutex_trylock(&m), 0);
    kvkl_fast_mutex_unlock(&m);
    EXPECT_EQ(kvkl_current_irql(), KVKL_PASSIVE_LEVEL);
}

TEST(KvklListDeath, BrokenLinksStopAtOnce)
{
    // The block runs in a child process, so its abort does not end the test program. `b` still
    // points back to `a`, but `a` no longer points forward to `b`, and the removal has to notice
    // this before it rewrites any link.
    EXPECT_DEATH(
        {
            kvkl_list_entry head;
            kvkl_list_entry a;
            kvkl_list_entry b;
            kvkl_list_init(&head);
            kvkl_list_insert_tail(&head, &a);
            kvkl_list_insert_tail(&head, &b);
            a.flink = &head;  // b no longer reachable forwards
            kvkl_list_remove(&b);
        },
        "corrupted list links");
}

#ifndef NDEBUG
TEST(KvklLocksDeath, WaitingUnderASpinLockIsRefused)
{
    // The wait releases `b`, the lock passed to it, but `a` keeps the thread at dispatch level
    // (2), where blocking is not allowed. The test is built only without NDEBUG.
    EXPECT_DEATH(
        {
            kvkl_spinlock a;
            kvkl_spinlock b;
            kvkl_cv cv;
            kvkl_spin_lock_init(&a);
            kvkl_spin_lock_init(&b);
            kvkl_cv_init(&cv);
            kvkl_spin_lock(&a);
            kvkl_spin_lock(&b);
            kvkl_cv_wait(&cv, &b, 10, 0);  // `a` is still held: dispatch level
        },
        "would block at IRQL 2");
}
#endif

TEST_F(KvklCv, EventsKeepTheirKind)
{
    kvkl_event sync_ev, note_ev;
    // The first number selects the kind, 1 for a synchronisation event and 0 for a notification
    // event. The second makes the event start out signalled.
    kvkl_event_init(&sync_ev, 1, 1);
    kvkl_event_init(&note_ev, 0, 1);
    // A timeout of 0 makes the wait a poll that returns at once: 1 when the event is signalled, 0
    // when it is not.
    EXPECT_EQ(kvkl_event_wait(&sync_ev, 0, 0), 1);
    EXPECT_EQ(kvkl_event_wait(&sync_ev, 0, 0), 0) << "synchronisation events reset on a wait";
    EXPECT_EQ(kvkl_event_wait(&note_ev, 0, 0), 1);
    EXPECT_EQ(kvkl_event_wait(&note_ev, 0, 0), 1);
    // A notification event stays signalled through any number of waits, so it takes an explicit
    // reset to clear it.
    kvkl_event_reset(&note_ev);
    EXPECT_EQ(kvkl_event_wait(&note_ev, 0, 0), 0);
    kvkl_event_destroy(&sync_ev);
    kvkl_event_destroy(&note_ev);
}

}  // namespace
