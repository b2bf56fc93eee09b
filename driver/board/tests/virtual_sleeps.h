// Test support: virtual time that moves on by itself while a thread sleeps
// on the clock (see below).
#pragma once
#include <atomic>
#include <chrono>
#include <thread>

#include "os/kernel/clock.h"

// Virtual time for the waits of the management processor's exchanges (a
// pass of the mailbox sleeps 20 ms, a prefix that answers nothing times out)
// and of the bus: whenever a thread sleeps on the clock, time moves on by
// 20 ms, and again while it still sleeps once the others have had their turn.
struct virtual_sleeps {
    std::atomic<bool> done{false};
    std::thread advance;
    bool was_virtual = talvex::kern::clock_is_virtual();
    virtual_sleeps()
    {
        talvex::kern::clock_set_virtual(true);
        advance = std::thread([this] {
            namespace k = talvex::kern;
            // Polled, not waited on: how often decides only how fast the
            // test runs, never what it sees.
            auto nap = [] { std::this_thread::sleep_for(std::chrono::microseconds(100)); };
            while (!done.load()) {
                if (k::clock_timed_waiters() == 0) {
                    nap();
                    continue;
                }
                const uint64_t started = k::clock_timed_waits_started();
                k::clock_advance_us(20000);
                for (int i = 0; i < 20 && !done.load() && k::clock_timed_waiters() > 0 &&
                                k::clock_timed_waits_started() == started;
                     ++i)
                    nap();
            }
        });
    }
    void stop()
    {
        if (advance.joinable()) {
            done = true;
            advance.join();
            talvex::kern::clock_set_virtual(was_virtual);
        }
    }
    ~virtual_sleeps() { stop(); }
};
