// Test support: virtual time that moves on by itself while the driver sleeps
// on the clock (see below).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "os/kernel/clock.h"

// Virtual time for the waits of the management processor's exchanges (a
// pass of the mailbox sleeps 20 ms, a prefix that answers nothing times out),
// of the bus and of the devices' own timing (the device clock's thread):
// once every driver thread sleeps and no wait is due to end, time jumps to
// the earliest deadline (kern::clock_idle). The test's own thread, which
// calls the driver here, counts as a driver thread while this lives (made
// and stopped on that thread), unless `test_thread_drives` is false (a test
// that waits for a driver thread of its own instead). The card is driven by
// those threads alone, so its work is theirs. How often this looks decides
// only how fast the test runs, never what it sees.
struct virtual_sleeps {
    std::atomic<bool> done{false};
    std::thread advance;
    bool was_virtual = talvex::kern::clock_is_virtual();
    bool drives;
    explicit virtual_sleeps(bool test_thread_drives = true) : drives(test_thread_drives)
    {
        talvex::kern::clock_set_virtual(true);
        if (drives) talvex::kern::clock_driver_thread_enter();
        advance = std::thread([this] {
            namespace k = talvex::kern;
            auto nap = [] { std::this_thread::sleep_for(std::chrono::microseconds(100)); };
            while (!done.load()) {
                uint64_t epoch = 0;
                if (!k::clock_idle(&epoch) || !k::clock_advance_when_idle(epoch)) nap();
            }
        });
    }
    void stop()
    {
        if (advance.joinable()) {
            done = true;
            advance.join();
            if (drives) talvex::kern::clock_driver_thread_leave();
            talvex::kern::clock_set_virtual(was_virtual);
        }
    }
    ~virtual_sleeps() { stop(); }
};
