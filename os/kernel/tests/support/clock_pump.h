// Test support: moves virtual time on while the driver and its devices are idle.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "os/kernel/clock.h"

namespace talvex::kern::testing {

// Time moves only when nothing could happen without it: every driver thread
// sleeps (kern::clock_idle), the devices hold no work (a posted doorbell, a
// NAND program, a completion not yet delivered: `devices_idle`, which also
// gives a count that moves on whenever work comes to them), and neither
// changed while this looked. It then jumps straight to the earliest deadline
// of a timed wait, so that a watchdog sees exactly the time the card and the
// driver took, however slowly their threads get a processor, and a monitor's
// one-second polls cost no more than its work. How often this looks decides
// only how fast a test runs, never what it sees.
struct clock_pump {
    using devices_fn = std::function<bool(uint64_t* epoch)>;
    std::atomic<bool> done{false};
    std::thread thread;
    explicit clock_pump(devices_fn devices_idle = nullptr)
    {
        thread = std::thread([this, devices = std::move(devices_idle)] {
            auto nap = [] { std::this_thread::sleep_for(std::chrono::microseconds(100)); };
            while (!done.load()) {
                uint64_t driver = 0, first = 0, second = 0;
                // The driver first, the devices twice, the driver again
                // (inside the advance): work handed from one to the other
                // meanwhile shows in a count that moved.
                if (!clock_idle(&driver) || (devices && (!devices(&first) || !devices(&second) || first != second)) ||
                    !clock_advance_when_idle(driver))
                    nap();
            }
        });
    }
    ~clock_pump()
    {
        done = true;
        thread.join();
    }
};

}  // namespace talvex::kern::testing
