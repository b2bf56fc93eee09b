// Keeps at most `Depth` asynchronous operations of a benchmark in flight
// (fewer while `limit` is set lower); `done` is called from their
// completions and counts the failed ones.
//
// A completion wakes the submitter only when it sleeps: the submitter
// announces `waiting` under the lock before it looks at the count a last
// time, the completion changes the count before it looks at `waiting` (both
// sequentially consistent), so one of them sees the other; a completion
// that sees `waiting` takes the lock, which the submitter holds until it
// sleeps on the condition, and notifies once it has dropped it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

template <uint32_t Depth>
struct io_window {
    std::mutex lock;
    std::condition_variable cv;
    std::atomic<uint32_t> in_flight{0};
    std::atomic<bool> waiting{false};
    uint32_t limit = Depth;  // changed by the submitter between passes only
    std::atomic<uint64_t> errors{0};

    void take()
    {
        wait_until([&] { return in_flight.load() < limit; });
        in_flight.fetch_add(1);  // only the submitter adds
    }
    void done(int status)
    {
        if (status) errors.fetch_add(1);
        in_flight.fetch_sub(1);
        if (waiting.load()) {
            // Notified after the lock is dropped: see the rig's interrupt thread.
            {
                std::lock_guard<std::mutex> g(lock);
            }
            cv.notify_all();
        }
    }
    void drain()
    {
        wait_until([&] { return in_flight.load() == 0; });
    }

private:
    template <typename P>
    void wait_until(P ready)
    {
        if (ready()) return;
        std::unique_lock<std::mutex> g(lock);
        waiting.store(true);
        while (!ready()) cv.wait(g);
        waiting.store(false);
    }
};
