// The kernel clock, virtual time and timed event waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "os/kernel/clock.h"
#include "os/kernel/event.h"
#include "os/kernel/irql.h"
#include "os/kernel/thread.h"
#include "support/clock_pump.h"
#include "support/temp_root.h"

namespace kern = talvex::kern;
using kern::testing::VirtualKernelTest;

namespace {

class Clock : public VirtualKernelTest {};

TEST_F(Clock, VirtualTimeStandsStillUntilAdvanced)
{
    const uint64_t t0 = kern::clock_now_us();
    const uint64_t s0 = kern::clock_system_time();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(kern::clock_now_us(), t0);
    kern::clock_advance_us(1500000);
    EXPECT_EQ(kern::clock_now_us(), t0 + 1500000);
    EXPECT_EQ(kern::clock_system_time(), s0 + 15000000) << "system time follows the virtual clock";
    // Ticks of 15.625 ms (64 per second).
    kern::clock_set_time_increment(156250);
    const uint64_t ticks = kern::clock_ticks();
    kern::clock_advance_us(15625);
    EXPECT_EQ(kern::clock_ticks(), ticks + 1);
}

TEST_F(Clock, TimedWaitEndsOnlyWhenTheClockPassesItsDeadline)
{
    kern::kevent ev;
    kern::kevent_init(&ev, true, false);
    std::atomic<int> result{-1};
    std::thread t([&] { result = static_cast<int>(kern::kevent_wait(&ev, 5000000, false)); });
    ASSERT_TRUE(kern::clock_wait_for_timed_waiters(1));
    kern::clock_advance_us(4999999);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result.load(), -1) << "still waiting 1 us before the deadline";
    kern::clock_advance_us(1);
    t.join();
    EXPECT_EQ(result.load(), static_cast<int>(kern::WaitResult::timeout));
    kern::kevent_destroy(&ev);
}

TEST_F(Clock, SignalEndsTheWaitBeforeTheDeadline)
{
    kern::kevent ev;
    kern::kevent_init(&ev, true, false);
    std::atomic<int> result{-1};
    std::thread t([&] { result = static_cast<int>(kern::kevent_wait(&ev, 1000, false)); });
    ASSERT_TRUE(kern::clock_wait_for_timed_waiters(1));
    kern::kevent_set(&ev);
    t.join();
    EXPECT_EQ(result.load(), static_cast<int>(kern::WaitResult::success));
    EXPECT_FALSE(kern::kevent_is_set(&ev)) << "a synchronisation event is consumed by the wait";
    kern::kevent_destroy(&ev);
}

// A system thread's timed wait as a test moving the clock sees it: asleep
// until its deadline, and due to end (0) as soon as its event is set or the
// clock reaches the deadline, before the thread has run again.
TEST_F(Clock, ANamedThreadIsAsleepUntilItsWaitIsDueToEnd)
{
    const std::string name = "clock-sleeper";
    kern::kevent ev, gate;
    kern::kevent_init(&ev, true, false);
    kern::kevent_init(&gate, false, false);
    std::atomic<int> results[2] = {-1, -1};
    std::atomic<bool> done{false};
    ASSERT_TRUE(kern::thread_start(name, [&] {
        results[0] = static_cast<int>(kern::kevent_wait(&ev, 1000, false));
        kern::kevent_wait(&gate, kern::WAIT_FOREVER, false);
        results[1] = static_cast<int>(kern::kevent_wait(&ev, 1000, false));
        done = true;
    }));
    const auto asleep = [&] {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        uint64_t until = 0;
        while (!(until = kern::thread_asleep_until(name)) && std::chrono::steady_clock::now() < bound)
            std::this_thread::yield();
        return until;
    };
    EXPECT_EQ(kern::thread_asleep_until("no-such-thread"), 0u);
    const uint64_t t0 = kern::clock_now_us();
    EXPECT_EQ(asleep(), t0 + 1000);
    kern::kevent_set(&ev);
    EXPECT_EQ(kern::thread_asleep_until(name), 0u) << "its event is set";
    kern::kevent_set(&gate);
    EXPECT_EQ(asleep(), t0 + 1000) << "the second wait, the clock standing still";
    kern::clock_advance_us(1000);
    EXPECT_EQ(kern::thread_asleep_until(name), 0u) << "the clock reached the deadline";
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done.load() && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
    if (!done.load()) {
        ADD_FAILURE() << "the wait did not end at its deadline";
        kern::clock_advance_us(1000000);
        while (!done.load()) std::this_thread::yield();
    }
    EXPECT_EQ(results[0].load(), static_cast<int>(kern::WaitResult::success));
    EXPECT_EQ(results[1].load(), static_cast<int>(kern::WaitResult::timeout));
    kern::kevent_destroy(&gate);
    kern::kevent_destroy(&ev);
}

// Virtual time moves on only while every driver thread sleeps and no wait
// is due to end, straight to the earliest deadline; a running system thread,
// a wait whose event is set, and anything that happened since the look
// (an epoch that moved) each keep it still.
TEST_F(Clock, TimeMovesOnToTheNextDeadlineOnlyWhileTheDriverIsIdle)
{
    kern::kevent ev, gate;
    kern::kevent_init(&ev, true, false);
    kern::kevent_init(&gate, true, false);
    std::atomic<int> step{0};
    std::atomic<bool> release{false};
    ASSERT_TRUE(kern::thread_start("idle-sleeper", [&] {
        kern::kevent_wait(&ev, 5000000, false);
        step = 1;
        while (!release.load()) std::this_thread::yield();  // running: no time passes
        kern::kevent_wait(&ev, 1000000, false);
        step = 2;
        kern::kevent_wait(&gate, kern::WAIT_FOREVER, false);
    }));
    // Real-time bounds here only end a hang.
    auto wait_for = [](const std::function<bool()>& done) {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (!done() && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
        return done();
    };
    uint64_t epoch = 0;
    ASSERT_TRUE(wait_for([&] { return kern::clock_idle(&epoch); }));
    const uint64_t t0 = kern::clock_now_us();
    // Something happened after the look: no advance on it.
    kern::kevent_set(&gate);
    kern::kevent_reset(&gate);
    EXPECT_FALSE(kern::clock_advance_when_idle(epoch));
    ASSERT_TRUE(kern::clock_idle(&epoch));
    ASSERT_TRUE(kern::clock_advance_when_idle(epoch, 1000));
    EXPECT_EQ(kern::clock_now_us(), t0 + 1000) << "the step asked for, short of the deadline";
    ASSERT_TRUE(kern::clock_idle(&epoch));
    ASSERT_TRUE(kern::clock_advance_when_idle(epoch));
    EXPECT_EQ(kern::clock_now_us(), t0 + 5000000) << "straight to the deadline";
    ASSERT_TRUE(wait_for([&] { return step.load() == 1; }));
    EXPECT_FALSE(kern::clock_idle(&epoch)) << "the thread runs";
    EXPECT_FALSE(kern::clock_advance_when_idle(epoch));
    release = true;
    ASSERT_TRUE(wait_for([&] { return kern::clock_idle(&epoch); }));
    // Its event set: due to end, whether or not the thread has run yet. On a
    // busy machine it may have run to its next wait before the look, which
    // is idle again: the step it took tells the two apart.
    kern::kevent_set(&ev);
    const bool idle = kern::clock_idle(&epoch);
    EXPECT_TRUE(!idle || step.load() == 2) << "a woken thread that has not run yet counts as idle";
    ASSERT_TRUE(wait_for([&] { return step.load() == 2; }));
    ASSERT_TRUE(wait_for([&] { return kern::clock_idle(&epoch); }));
    EXPECT_FALSE(kern::clock_advance_when_idle(epoch)) << "no wait with a deadline";
    EXPECT_EQ(kern::clock_now_us(), t0 + 5000000);
    EXPECT_TRUE(kern::clock_advance_when_idle(epoch, 250)) << "a step of its own moves time without a deadline";
    EXPECT_EQ(kern::clock_now_us(), t0 + 5000250);
    kern::kevent_set(&gate);
    ASSERT_TRUE(kern::threads_wait_all(600000));
    kern::kevent_destroy(&gate);
    kern::kevent_destroy(&ev);
}

// The test pump holds the clock while a driver thread runs, though another
// sleeps with a deadline: a thread that has not had a processor yet sees no
// time pass that it did not take. Once the runner sleeps, time moves from
// deadline to deadline.
TEST_F(Clock, ThePumpMovesTimeOnlyWhileNoDriverThreadRuns)
{
    kern::kevent ev, gate;
    kern::kevent_init(&ev, true, false);
    kern::kevent_init(&gate, true, false);
    std::atomic<bool> spin{true}, stop{false};
    std::atomic<int> woke{0};
    ASSERT_TRUE(kern::thread_start("pump-sleeper", [&] {
        while (!stop.load()) {
            kern::kevent_wait(&ev, 1000000, false);
            woke++;
        }
    }));
    ASSERT_TRUE(kern::thread_start("pump-runner", [&] {
        while (spin.load()) std::this_thread::yield();
        kern::kevent_wait(&gate, kern::WAIT_FOREVER, false);
    }));
    const uint64_t t0 = kern::clock_now_us();
    {
        kern::testing::clock_pump pump;
        // However long this looks, no time passes while the runner runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(kern::clock_now_us(), t0);
        EXPECT_EQ(woke.load(), 0);
        spin = false;
        // The real-time bound only ends a hang.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (woke.load() < 3 && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
        EXPECT_GE(woke.load(), 3);
        stop = true;
    }
    EXPECT_EQ((kern::clock_now_us() - t0) % 1000000, 0u) << "from deadline to deadline";
    kern::kevent_set(&ev);
    kern::kevent_set(&gate);
    ASSERT_TRUE(kern::threads_wait_all(600000));
    kern::kevent_destroy(&gate);
    kern::kevent_destroy(&ev);
}

TEST_F(Clock, NotificationEventStaysSignalledForEveryWaiter)
{
    kern::kevent ev;
    kern::kevent_init(&ev, false, false);
    std::atomic<int> done{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&] {
            if (kern::kevent_wait(&ev, kern::WAIT_FOREVER, false) == kern::WaitResult::success) done++;
        });
    kern::kevent_set(&ev);
    for (auto& t : ts) t.join();
    EXPECT_EQ(done.load(), 4);
    EXPECT_TRUE(kern::kevent_is_set(&ev));
    EXPECT_EQ(kern::kevent_wait(&ev, 0, false), kern::WaitResult::success);
    kern::kevent_reset(&ev);
    EXPECT_EQ(kern::kevent_wait(&ev, 0, false), kern::WaitResult::timeout);
    kern::kevent_destroy(&ev);
}

TEST_F(Clock, AlertEndsOnlyAlertableWaits)
{
    kern::kevent ev;
    kern::kevent_init(&ev, true, false);
    std::atomic<uintptr_t> token{0};
    std::atomic<int> result{-1};
    std::thread t([&] {
        token = kern::current_thread_token();
        result = static_cast<int>(kern::kevent_wait(&ev, kern::WAIT_FOREVER, true));
    });
    while (!token.load()) std::this_thread::yield();
    kern::thread_alert(token.load());
    t.join();
    EXPECT_EQ(result.load(), static_cast<int>(kern::WaitResult::alerted));
    kern::kevent_destroy(&ev);
}

TEST_F(Clock, SleepFollowsVirtualTimeAndSwitchingBackResumesRealTime)
{
    std::atomic<bool> woke{false};
    std::thread t([&] {
        kern::clock_sleep_us(86400ull * 1000000);  // one day
        woke = true;
    });
    ASSERT_TRUE(kern::clock_wait_for_timed_waiters(1));
    kern::clock_advance_us(86400ull * 1000000);
    t.join();
    EXPECT_TRUE(woke.load());
    const uint64_t v = kern::clock_now_us();
    kern::clock_set_virtual(false);
    EXPECT_GE(kern::clock_now_us(), v) << "time never goes backwards across a mode switch";
}

// Ticks (timer resolution) and the full clock in real time: a tick count is
// never ahead of the full clock read after it, never goes back, and resumes
// from virtual time without going back either.
TEST_F(Clock, TicksStayBehindTheFullClockAndNeverGoBack)
{
    kern::clock_set_time_increment(156250);
    kern::clock_advance_us(3600ull * 1000000);
    const uint64_t v = kern::clock_ticks();
    kern::clock_set_virtual(false);
    uint64_t prev = v;
    const uint64_t until = kern::clock_now_us() + 40000;  // a few ticks of real time
    for (uint64_t now = 0; now < until;) {
        const uint64_t t = kern::clock_ticks();
        now = kern::clock_now_us();
        ASSERT_GE(t, prev);
        ASSERT_LE(t * 15625, now);
        prev = t;
    }
    EXPECT_GT(prev, v) << "real time moves the ticks";
}

TEST(Irql, RaiseLowerAndBlockingRule)
{
    EXPECT_EQ(kern::irql_current(), kern::PASSIVE_LEVEL);
    EXPECT_TRUE(kern::irql_check_can_block("test"));
    uint8_t old = kern::irql_raise(kern::DISPATCH_LEVEL);
    EXPECT_EQ(old, kern::PASSIVE_LEVEL);
    EXPECT_EQ(kern::irql_current(), kern::DISPATCH_LEVEL);
    kern::irql_lower(old);
    EXPECT_EQ(kern::irql_current(), kern::PASSIVE_LEVEL);
#ifndef NDEBUG
    EXPECT_DEATH(
        {
            kern::irql_raise(kern::DISPATCH_LEVEL);
            kern::clock_sleep_us(10);
        },
        "would block at IRQL 2");
#endif
}

// Work left for the drop below dispatch level runs at once there, and
// otherwise only when the thread gets there (not at a lower level that is
// still dispatch or above), each piece once, including pieces left while the
// earlier ones run. A thread holding a fast mutex (APC level) that takes and
// gives back a spin lock runs it then: it may go on to wait for what the
// piece completes (a synchronous read under a mutex).
TEST(Irql, WorkLeftAtDispatchLevelRunsWhenTheThreadDropsBelowIt)
{
    static std::vector<int> ran;
    ran.clear();
    auto note = [](void* arg) { ran.push_back(int(reinterpret_cast<intptr_t>(arg))); };
    kern::irql_below_dispatch(note, reinterpret_cast<void*>(1));
    EXPECT_EQ(ran, std::vector<int>({1}));
    uint8_t passive = kern::irql_raise(kern::DISPATCH_LEVEL);
    kern::irql_below_dispatch(note, reinterpret_cast<void*>(2));
    uint8_t dispatch = kern::irql_raise(kern::DEVICE_LEVEL);
    kern::irql_below_dispatch(note, reinterpret_cast<void*>(3));
    kern::irql_lower(dispatch);
    EXPECT_EQ(ran, std::vector<int>({1})) << "still at dispatch level";
    // A piece that raises, leaves another and lowers again.
    kern::irql_below_dispatch(
        [](void*) {
            ran.push_back(4);
            uint8_t o = kern::irql_raise(kern::DISPATCH_LEVEL);
            kern::irql_below_dispatch([](void*) { ran.push_back(5); }, nullptr);
            kern::irql_lower(o);
        },
        nullptr);
    kern::irql_lower(passive);
    EXPECT_EQ(ran, std::vector<int>({1, 2, 3, 4, 5}));
    kern::irql_lower(kern::PASSIVE_LEVEL);
    EXPECT_EQ(ran.size(), 5u) << "nothing runs twice";

    // Under a fast mutex: a spin lock taken and given back.
    uint8_t apc = kern::irql_raise(kern::APC_LEVEL);
    kern::irql_below_dispatch(note, reinterpret_cast<void*>(6));
    EXPECT_EQ(ran.size(), 6u) << "APC level runs it at once";
    uint8_t spin = kern::irql_raise(kern::DISPATCH_LEVEL);
    kern::irql_below_dispatch(note, reinterpret_cast<void*>(7));
    kern::irql_lower(spin);
    EXPECT_EQ(ran, std::vector<int>({1, 2, 3, 4, 5, 6, 7})) << "left until the mutex is given back";
    kern::irql_lower(apc);
    EXPECT_EQ(ran.size(), 7u);
}

// A submission with others outstanding marks its thread for its whole
// length: a nested one that has none does not clear the mark, and the mark
// goes with the outer one.
TEST(Irql, SubmitterBusyHoldsForTheOutermostSubmission)
{
    EXPECT_FALSE(kern::submitter_busy());
    {
        kern::SubmitterBusy outer(true);
        EXPECT_TRUE(kern::submitter_busy());
        {
            kern::SubmitterBusy inner(false);
            EXPECT_TRUE(kern::submitter_busy());
        }
        EXPECT_TRUE(kern::submitter_busy());
    }
    EXPECT_FALSE(kern::submitter_busy());
    {
        kern::SubmitterBusy alone(false);
        EXPECT_FALSE(kern::submitter_busy());
    }
}

}  // namespace
