/*
 * Turns the kernel clock into a wake-up service for simulated devices. Requests queue by time
 * under a mutex, and a detached thread takes due ones off singly and calls the device. In between
 * it sleeps on an event until the earliest time; a new request sets that event.
 */
#include "os/kernel/device_clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "os/kernel/clock.h"
#include "os/kernel/event.h"

namespace talvex::kern {

namespace {

class KernelDeviceClock final : public hw::DeviceClock {
public:
    KernelDeviceClock() { kevent_init(&kick_, true, false); }

    uint64_t now_ns() override { return clock_now_us() * 1000u; }

    void wake_at(hw::PciFunction* fn, uint64_t at_ns) override
    {
        {
            std::lock_guard<std::mutex> g(m_);
            // Adds to the device's earlier requests rather than replacing them, so each brings its
            // own wake.
            due_.emplace(at_ns, fn);
            if (!started_) {
                started_ = true;
                std::thread([this] { run(); }).detach();
            }
        }
        kevent_set(&kick_);  // the thread re-reads its earliest time
    }

    void forget(hw::PciFunction* fn) override
    {
        std::unique_lock<std::mutex> l(m_);
        for (auto it = due_.begin(); it != due_.end();) it = it->second == fn ? due_.erase(it) : std::next(it);
        // A wake already under way ends first, so calling this from the device's own clock_reached
        // would wait forever.
        idle_.wait(l, [&] { return running_ != fn; });
    }

private:
    void run()
    {
        pthread_setname_np(pthread_self(), "vkl-devclock");
        // Counted as a driver thread: virtual time waits while it runs a
        // device's wake, as while the driver runs.
        clock_driver_thread_enter();
        for (;;) {
            uint64_t timeout = WAIT_FOREVER;
            {
                std::unique_lock<std::mutex> l(m_);
                uint64_t now = now_ns();
                if (!due_.empty() && due_.begin()->first <= now) {
                    hw::PciFunction* fn = due_.begin()->second;
                    due_.erase(due_.begin());
                    // Set under the same lock as the erase, so forget finds the wake either queued
                    // or running.
                    running_ = fn;
                    l.unlock();
                    fn->clock_reached();
                    l.lock();
                    running_ = nullptr;
                    idle_.notify_all();
                    continue;
                }
                // Rounds up: 1,500 ns ahead gives 2 us. Rounding down would end the wait before
                // the time is reached.
                if (!due_.empty()) timeout = (due_.begin()->first - now + 999u) / 1000u;
            }
            kevent_wait(&kick_, timeout, false);
        }
    }

    std::mutex m_;
    std::condition_variable idle_;
    std::multimap<uint64_t, hw::PciFunction*> due_;
    hw::PciFunction* running_ = nullptr;
    bool started_ = false;
    kevent kick_;
};

}  // namespace

hw::DeviceClock& device_clock()
{
    static KernelDeviceClock* c = new KernelDeviceClock;  // never destroyed: its thread outlives statics
    return *c;
}

}  // namespace talvex::kern
