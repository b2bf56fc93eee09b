/*
 * Runs named, detached threads and a small work queue on top of them. thread_start enters a thread
 * in a shared map before it exists, and the thread removes itself as its last step, so waiting for
 * the map to empty is how shutdown or a test learns that they have ended. Queue workers are such
 * threads too: one stays in the map while idle, until it has had no work for 200 ms. Threads and
 * queue each have their own mutex, and neither is held while a caller's function runs.
 */
#include "os/kernel/thread.h"

#include "os/kernel/clock.h"
#include "os/kernel/event.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace talvex::kern {

// The clock's count of running driver threads (clock.cpp).
void clock_driver_thread_starting();
void clock_driver_thread_started();
void clock_driver_thread_unstarted();
void clock_note_activity();

namespace {

struct RunningThread {
    std::string name;
    uintptr_t token = 0;  // its wait token, once it runs
};

struct ThreadState {
    std::mutex mu;
    std::condition_variable cv;
    std::map<uint64_t, RunningThread> running;
    uint64_t next_id = 1;
    uint32_t fail_next = 0;
};

ThreadState& ts()
{
    // Never freed: detached threads may still lock this while the process exits, after static
    // destructors have begun.
    static ThreadState* s = new ThreadState;
    return *s;
}

void bind(pthread_t t, const std::vector<uint32_t>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned n = 0;
    // Zero means the count is unknown, and then only CPU_SETSIZE limits the index. With 8
    // processors, {2, 9} binds to 2 alone.
    const unsigned hw = std::thread::hardware_concurrency();
    for (uint32_t c : cpus)
        if (c < CPU_SETSIZE && (hw == 0 || c < hw)) {
            CPU_SET(c, &set);
            n++;
        }
    // Processors the machine does not have (a test topology) leave the
    // thread unbound rather than failing it.
    if (n) pthread_setaffinity_np(t, sizeof set, &set);
}

}  // namespace

bool thread_start(const std::string& name, std::function<void()> fn, int cpu, const std::vector<uint32_t>* cpus)
{
    ThreadState& s = ts();
    uint64_t id;
    {
        std::lock_guard<std::mutex> g(s.mu);
        if (s.fail_next) {
            s.fail_next--;
            return false;
        }
        id = s.next_id++;
        // Entered before the thread exists, so a wait begun right after thread_start returns
        // cannot miss it.
        s.running.emplace(id, RunningThread{name});
    }
    std::vector<uint32_t> set;
    // A given processor wins over the list. The list is copied, so the caller's vector need not
    // outlive this call.
    if (cpu >= 0)
        set.push_back(static_cast<uint32_t>(cpu));
    else if (cpus)
        set = *cpus;
    // Announced before creation; the catch block takes it back if no thread comes of it.
    clock_driver_thread_starting();
    try {
        std::thread t([id, name, set, fn = std::move(fn)]() mutable {
            clock_driver_thread_started();
            // Linux refuses thread names longer than 15 characters plus the terminator; the map
            // keeps the full name.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            if (!set.empty()) bind(pthread_self(), set);
            {
                ThreadState& st = ts();
                std::lock_guard<std::mutex> g(st.mu);
                st.running[id].token = current_thread_token();
            }
            fn();
            fn = nullptr;  // drop captures before the thread counts as ended
            clock_driver_thread_leave();
            ThreadState& st = ts();
            std::lock_guard<std::mutex> g(st.mu);
            st.running.erase(id);
            st.cv.notify_all();
        });
        t.detach();
    } catch (...) {
        clock_driver_thread_unstarted();
        std::lock_guard<std::mutex> g(s.mu);
        s.running.erase(id);
        return false;
    }
    return true;
}

uint32_t threads_running()
{
    std::lock_guard<std::mutex> g(ts().mu);
    return static_cast<uint32_t>(ts().running.size());
}

std::vector<std::string> thread_names()
{
    std::lock_guard<std::mutex> g(ts().mu);
    std::vector<std::string> v;
    for (auto& [id, t] : ts().running) v.push_back(t.name);
    return v;
}

uint64_t thread_asleep_until(const std::string& name)
{
    // Held, the lock keeps a listed thread (and its token) from ending.
    std::lock_guard<std::mutex> g(ts().mu);
    // Names may repeat: the earliest started match that is in a timed wait decides. A zero token
    // marks a thread that has not registered yet.
    for (auto& [id, t] : ts().running)
        if (t.name == name && t.token)
            if (const uint64_t until = thread_token_asleep_until(t.token)) return until;
    return 0;
}

bool threads_wait_all(uint32_t timeout_ms)
{
    ThreadState& s = ts();
    std::unique_lock<std::mutex> g(s.mu);
    // A system thread calling this would wait for its own entry and run into the bound.
    return s.cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return s.running.empty(); });
}

void thread_fail_next_starts(uint32_t n)
{
    std::lock_guard<std::mutex> g(ts().mu);
    // Replaces what is left of an earlier count. Starts of queue workers use it up as well.
    ts().fail_next = n;
}

// ---- system work queue --------------------------------------------------------

namespace {

struct WorkState {
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable idle;
    std::deque<std::function<void()>> q;
    // Items taken off the queue whose function has not finished; an empty queue alone does not
    // mean idle.
    uint32_t busy = 0;
    uint32_t workers = 0;
};

WorkState& wq()
{
    static WorkState* s = new WorkState;
    return *s;
}

constexpr uint32_t WORKERS = 2;
constexpr auto IDLE_EXIT = std::chrono::milliseconds(200);

void worker_loop()
{
    WorkState& w = wq();
    std::unique_lock<std::mutex> g(w.mu);
    for (;;) {
        if (w.q.empty()) {
            // Idle workers end after a while; the queue starts new ones, so
            // that no worker outlives a kernel shutdown for long.
            // Not running meanwhile, as far as virtual time goes: an item
            // queued counts as work until a worker has taken it.
            clock_thread_blocked_begin();
            // The predicate is checked again at the time-out, under the lock, so an item queued at
            // the last moment is still taken.
            const bool woken = w.cv.wait_for(g, IDLE_EXIT, [&] { return !w.q.empty(); });
            clock_thread_blocked_end();
            if (!woken) {
                w.workers--;
                w.idle.notify_all();
                return;
            }
        }
        auto fn = std::move(w.q.front());
        w.q.pop_front();
        w.busy++;
        g.unlock();
        fn();
        // Captures are destroyed unlocked, so their destructors may queue work, and before busy
        // drops, so a drain also waits for them.
        fn = nullptr;
        g.lock();
        w.busy--;
        if (w.q.empty() && w.busy == 0) w.idle.notify_all();
    }
}

}  // namespace

bool work_queue(std::function<void()> fn)
{
    WorkState& w = wq();
    bool start = false;
    clock_note_activity();
    {
        std::lock_guard<std::mutex> g(w.mu);
        w.q.push_back(std::move(fn));
        // A worker is added only when the existing ones are all busy: with 1 worker and 1 busy a
        // second starts, with 1 and 0 the idle one serves. Counting it here, under the lock, keeps
        // concurrent callers within the limit.
        if (w.workers < WORKERS && w.workers <= w.busy) {
            w.workers++;
            start = true;
        }
        w.cv.notify_one();
    }
    if (start && !thread_start("sysworker", worker_loop)) {
        std::lock_guard<std::mutex> g(w.mu);
        w.workers--;
        // If another worker remains, the item stays queued for it and the call still succeeds.
        if (w.workers == 0) {
            // No worker can run it: take the item back.
            w.q.pop_back();
            return false;
        }
    }
    return true;
}

void work_drain()
{
    WorkState& w = wq();
    std::unique_lock<std::mutex> g(w.mu);
    clock_thread_blocked_begin();
    // Must not be called from a queued item: that item counts as busy, so the wait would never
    // end.
    w.idle.wait(g, [&] { return w.q.empty() && w.busy == 0; });
    clock_thread_blocked_end();
}

bool work_queue_idle()
{
    WorkState& w = wq();
    std::lock_guard<std::mutex> g(w.mu);
    return w.q.empty() && w.busy == 0;
}

}  // namespace talvex::kern
