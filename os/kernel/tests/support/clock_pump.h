// Test support: moves virtual time on while the driver's threads sleep on it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "os/kernel/clock.h"

namespace talvex::kern::testing {

// Each step advances the clock by `step_us` and then waits (briefly) until a
// woken thread has started its next timed wait, so that time moves in step with
// the threads it wakes rather than racing ahead of them. How fast this runs
// decides only how quickly a test reaches the state it waits for.
struct clock_pump {
    std::atomic<bool> done{false};
    std::thread thread;
    explicit clock_pump(uint64_t step_us) {
        thread = std::thread([this, step_us] {
            auto nap = [] { std::this_thread::sleep_for(std::chrono::microseconds(100)); };
            while (!done.load()) {
                if (clock_timed_waiters() == 0) {
                    nap();
                    continue;
                }
                const uint64_t started = clock_timed_waits_started();
                clock_advance_us(step_us);
                for (int i = 0; i < 20 && !done.load() && clock_timed_waits_started() == started; ++i) nap();
            }
        });
    }
    ~clock_pump() {
        done = true;
        thread.join();
    }
};

} // namespace talvex::kern::testing
