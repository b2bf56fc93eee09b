// Keeps at most `Depth` asynchronous operations of a benchmark in flight
// (fewer while `limit` is set lower); `done` is called from their
// completions and counts the failed ones.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

template <uint32_t Depth>
struct io_window {
    std::mutex lock;
    std::condition_variable cv;
    uint32_t in_flight = 0;
    uint32_t limit = Depth;
    uint64_t errors = 0;
    void take()
    {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [&] { return in_flight < limit; });
        in_flight++;
    }
    void done(int status)
    {
        std::lock_guard<std::mutex> g(lock);
        in_flight--;
        errors += status != 0;
        cv.notify_all();
    }
    void drain()
    {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [&] { return in_flight == 0; });
    }
};
