// The kernel clock and its timed waits. Every timed wait registers itself
// while it waits, so that advancing virtual time (or switching modes) can
// wake it to re-check its deadline. Lock order: waiter registry, then an
// event's own mutex; a waiter never holds its event mutex while it touches
// the registry, so the advance cannot miss a waiter that is about to block.
#include "os/kernel/clock.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "os/kernel/event.h"
#include "os/kernel/irql.h"
#include "os/kernel/thread.h"

namespace talvex::kern {

namespace {

uint64_t real_mono_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t coarse_mono_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// The coarse clock's step in 100 ns units (0: none to be had).
uint32_t coarse_step_100ns()
{
    timespec r;
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &r) != 0 || r.tv_sec) return 0;
    return static_cast<uint32_t>(r.tv_nsec / 100) + 1;
}

uint64_t real_epoch_100ns()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // 1601-01-01 to 1970-01-01: 11,644,473,600 s.
    return (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100u;
}

struct AlertState {
    std::atomic<bool> alerted{false};
    std::atomic<kevent*> waiting{nullptr};
    // The timed wait the thread is in and its deadline (under the registry),
    // and whether that wait is over (under the event's mutex): it may have
    // taken the event's signal before it leaves the registry.
    kevent* timed = nullptr;
    uint64_t deadline = 0;
    bool over = false;
    // Any wait the thread is in (under the registry), for the idle check.
    kevent* in = nullptr;
    bool in_alertable = false;
    // Driver-entry depth (the thread's own), and whether it says it is
    // blocked outside the clock's waits (under the registry).
    uint32_t driver = 0;
    bool blocked = false;
    const uint32_t* blocked_on = nullptr;
};

thread_local AlertState t_alert;

// The threads waiting on one event, and the deadlines of the timed ones.
struct EventWaiters {
    uint32_t threads = 0;
    std::vector<uint64_t> deadlines;
};

struct ClockState {
    std::mutex reg_mutex;  // registry of timed waiters and mode changes
    std::unordered_map<kevent*, EventWaiters> waiters;
    std::atomic<bool> virt{false};
    std::atomic<uint64_t> virt_now{0};  // µs since boot while virtual
    uint64_t boot_mono_us = real_mono_us();  // real-time origin
    std::atomic<int64_t> real_offset{0};  // added to real elapsed time
    // Ticks come from the coarse clock (a read costs a tenth of a full one)
    // when its step is below a tick. It lags the full clock by up to a step,
    // so ticks never run ahead of clock_now_us; `tick_floor_us` (the
    // virtual time when real time resumed) keeps them from going back.
    uint32_t coarse_step = coarse_step_100ns();
    std::atomic<uint64_t> tick_floor_us{0};
    uint64_t boot_epoch_100ns = real_epoch_100ns();
    std::atomic<uint32_t> increment{156250};
    std::atomic<uint32_t> sleepers{0};
    std::atomic<uint64_t> started{0};
    // Idle check (under reg_mutex): driver threads neither asleep in a wait
    // nor blocked, and every thread in a wait. `epoch` moves on with
    // anything that could make a thread run.
    int64_t awake = 0;
    std::unordered_set<AlertState*> in_wait;
    std::unordered_set<AlertState*> blocked_on_lock;
    std::atomic<uint64_t> epoch{0};
};

ClockState& st()
{
    static ClockState* s = new ClockState;  // never destroyed: threads may outlive statics
    return *s;
}

void poke(kevent* e)
{
    pthread_mutex_lock(&e->m);
    pthread_cond_broadcast(&e->c);
    pthread_mutex_unlock(&e->m);
}

void poke_all_locked(ClockState& s)
{
    for (auto& [e, w] : s.waiters) {
        (void)w;
        poke(e);
    }
}

// Wakes the waits whose deadline `now` has reached: the others would only
// find their deadline ahead and sleep again (a virtual-clock test advances
// in small steps, and every thread of the driver waits on something).
void poke_due_locked(ClockState& s, uint64_t now)
{
    for (auto& [e, w] : s.waiters)
        for (uint64_t d : w.deadlines)
            if (d <= now) {
                poke(e);
                break;
            }
}

}  // namespace

uint64_t clock_now_us()
{
    ClockState& s = st();
    if (s.virt.load(std::memory_order_acquire)) return s.virt_now.load(std::memory_order_acquire);
    return static_cast<uint64_t>(static_cast<int64_t>(real_mono_us() - s.boot_mono_us) + s.real_offset.load());
}

uint32_t clock_time_increment() { return st().increment.load(); }
void clock_set_time_increment(uint32_t inc) { st().increment.store(inc ? inc : 1); }
uint64_t clock_ticks()
{
    ClockState& s = st();
    const uint32_t inc = s.increment.load(std::memory_order_relaxed);
    if (s.virt.load(std::memory_order_acquire) || !s.coarse_step || s.coarse_step > inc)
        return clock_now_us() * 10 / inc;
    const int64_t us =
        static_cast<int64_t>(coarse_mono_us()) - static_cast<int64_t>(s.boot_mono_us) + s.real_offset.load();
    const uint64_t floor = s.tick_floor_us.load();
    return (us > static_cast<int64_t>(floor) ? static_cast<uint64_t>(us) : floor) * 10 / inc;
}
uint64_t clock_system_time() { return st().boot_epoch_100ns + clock_now_us() * 10; }
uint64_t clock_uptime_s() { return clock_now_us() / 1000000u; }

void clock_set_virtual(bool on)
{
    ClockState& s = st();
    std::lock_guard<std::mutex> g(s.reg_mutex);
    if (on == s.virt.load()) return;
    if (on) {
        s.virt_now.store(clock_now_us());
        s.virt.store(true, std::memory_order_release);
    } else {
        // Offset and floor first: a reader that sees real time sees them.
        const uint64_t now = s.virt_now.load();
        s.real_offset.store(static_cast<int64_t>(now) - static_cast<int64_t>(real_mono_us() - s.boot_mono_us));
        s.tick_floor_us.store(now);
        s.virt.store(false, std::memory_order_release);
    }
    poke_all_locked(s);
}

bool clock_is_virtual() { return st().virt.load(); }

void clock_advance_us(uint64_t us)
{
    ClockState& s = st();
    std::lock_guard<std::mutex> g(s.reg_mutex);
    if (!s.virt.load()) return;
    poke_due_locked(s, s.virt_now.fetch_add(us) + us);
}

uint32_t clock_timed_waiters() { return st().sleepers.load(); }
uint64_t clock_timed_waits_started() { return st().started.load(); }

bool clock_wait_for_timed_waiters(uint32_t n)
{
    // Only a hang ends here: a thread that has not had a processor yet on a
    // loaded machine is waited for.
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (st().sleepers.load() < n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// ---- events ----------------------------------------------------------------

uintptr_t current_thread_token() { return reinterpret_cast<uintptr_t>(&t_alert); }

uint64_t thread_token_asleep_until(uintptr_t token)
{
    auto* a = reinterpret_cast<AlertState*>(token);
    ClockState& s = st();
    std::lock_guard<std::mutex> g(s.reg_mutex);
    // The registry holds the wait (and its event) until the thread leaves it.
    kevent* e = a->timed;
    if (!e || a->deadline <= clock_now_us()) return 0;
    if (a->waiting.load() == e && a->alerted.load()) return 0;
    pthread_mutex_lock(&e->m);
    const bool woken = e->signalled != 0 || a->over;
    pthread_mutex_unlock(&e->m);
    return woken ? 0 : a->deadline;
}

void thread_alert(uintptr_t token)
{
    auto* a = reinterpret_cast<AlertState*>(token);
    ClockState& s = st();
    std::lock_guard<std::mutex> g(s.reg_mutex);
    s.epoch.fetch_add(1);
    a->alerted.store(true);
    if (kevent* e = a->waiting.load()) {
        pthread_mutex_lock(&e->m);
        pthread_cond_broadcast(&e->c);
        pthread_mutex_unlock(&e->m);
    }
}

void kevent_init(kevent* e, bool synchronization, bool signalled)
{
    pthread_mutex_init(&e->m, nullptr);
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&e->c, &a);
    pthread_condattr_destroy(&a);
    e->signalled = signalled ? 1 : 0;
    e->synchronization = synchronization ? 1 : 0;
}

void kevent_destroy(kevent* e)
{
    pthread_cond_destroy(&e->c);
    pthread_mutex_destroy(&e->m);
}

void kevent_set(kevent* e)
{
    st().epoch.fetch_add(1);
    pthread_mutex_lock(&e->m);
    e->signalled = 1;
    if (e->synchronization)
        pthread_cond_signal(&e->c);
    else
        pthread_cond_broadcast(&e->c);
    pthread_mutex_unlock(&e->m);
}

void kevent_reset(kevent* e)
{
    pthread_mutex_lock(&e->m);
    e->signalled = 0;
    pthread_mutex_unlock(&e->m);
}

bool kevent_is_set(kevent* e)
{
    pthread_mutex_lock(&e->m);
    bool r = e->signalled != 0;
    pthread_mutex_unlock(&e->m);
    return r;
}

WaitResult kevent_wait(kevent* e, uint64_t timeout_us, bool alertable)
{
    ClockState& s = st();
    const bool timed = timeout_us != WAIT_FOREVER;
    if (timeout_us != 0) irql_check_can_block("event wait");
    const uint64_t start = clock_now_us();
    const uint64_t deadline = timed ? (timeout_us > UINT64_MAX - start ? UINT64_MAX : start + timeout_us) : UINT64_MAX;
    {
        std::lock_guard<std::mutex> g(s.reg_mutex);
        EventWaiters& w = s.waiters[e];
        w.threads++;
        if (timed) w.deadlines.push_back(deadline);
        if (alertable) t_alert.waiting.store(e);
        if (timed) {
            s.sleepers.fetch_add(1);
            s.started.fetch_add(1);
            t_alert.timed = e;
        }
        t_alert.deadline = deadline;
        t_alert.over = false;
        t_alert.in = e;
        t_alert.in_alertable = alertable;
        s.in_wait.insert(&t_alert);
        if (t_alert.driver && !t_alert.blocked) s.awake--;
        s.epoch.fetch_add(1);
    }
    WaitResult r = WaitResult::timeout;
    pthread_mutex_lock(&e->m);
    for (;;) {
        if (e->signalled) {
            if (e->synchronization) e->signalled = 0;
            r = WaitResult::success;
            break;
        }
        if (alertable && t_alert.alerted.exchange(false)) {
            r = WaitResult::alerted;
            break;
        }
        const uint64_t now = clock_now_us();
        if (timed && now >= deadline) {
            r = WaitResult::timeout;
            break;
        }
        if (!timed || s.virt.load(std::memory_order_acquire)) {
            pthread_cond_wait(&e->c, &e->m);
        } else {
            // Real time: sleep until the deadline, re-checking the mode on wake.
            timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            const uint64_t left = deadline - now;
            uint64_t ns = static_cast<uint64_t>(ts.tv_nsec) + (left % 1000000u) * 1000u;
            ts.tv_sec += static_cast<time_t>(left / 1000000u + ns / 1000000000u);
            ts.tv_nsec = static_cast<long>(ns % 1000000000u);
            pthread_cond_timedwait(&e->c, &e->m, &ts);
        }
    }
    t_alert.over = true;
    pthread_mutex_unlock(&e->m);
    {
        std::lock_guard<std::mutex> g(s.reg_mutex);
        auto it = s.waiters.find(e);
        if (timed) {
            std::vector<uint64_t>& d = it->second.deadlines;
            *std::find(d.begin(), d.end(), deadline) = d.back();
            d.pop_back();
        }
        if (--it->second.threads == 0) s.waiters.erase(it);
        if (alertable) t_alert.waiting.store(nullptr);
        if (timed) {
            s.sleepers.fetch_sub(1);
            t_alert.timed = nullptr;
        }
        t_alert.deadline = 0;
        t_alert.in = nullptr;
        s.in_wait.erase(&t_alert);
        if (t_alert.driver && !t_alert.blocked) s.awake++;
        s.epoch.fetch_add(1);
    }
    return r;
}

void clock_sleep_us(uint64_t us)
{
    if (us == 0) return;
    kevent e;
    kevent_init(&e, true, false);
    kevent_wait(&e, us, false);
    kevent_destroy(&e);
}

void clock_stall_us(uint64_t us)
{
    if (clock_is_virtual() || us == 0) return;
    const uint64_t end = real_mono_us() + us;
    while (real_mono_us() < end) {}
}

// ---- idle driver -----------------------------------------------------------

namespace {

// Every driver thread asleep and no wait due to end (registry held). A thread
// woken by a signal, an alert or its deadline stays in the registry until it
// has left its wait, so that it is seen here until it counts as running.
bool idle_locked(ClockState& s)
{
    if (s.awake != 0) return false;
    for (AlertState* a : s.blocked_on_lock)
        if (__atomic_load_n(a->blocked_on, __ATOMIC_SEQ_CST) == 0) return false;
    const uint64_t now = clock_now_us();
    for (AlertState* a : s.in_wait) {
        if (a->deadline <= now) return false;
        if (a->in_alertable && a->alerted.load()) return false;
        pthread_mutex_lock(&a->in->m);
        const bool woken = a->in->signalled != 0 || a->over;
        pthread_mutex_unlock(&a->in->m);
        if (woken) return false;
    }
    return true;
}

}  // namespace

void clock_note_activity() { st().epoch.fetch_add(1); }

void clock_driver_thread_enter()
{
    if (t_alert.driver++ != 0) return;
    ClockState& s = st();
    std::lock_guard<std::mutex> g(s.reg_mutex);
    s.awake++;
    s.epoch.fetch_add(1);
}

void clock_driver_thread_leave()
{
    if (t_alert.driver == 0 || --t_alert.driver != 0) return;
    ClockState& s = st();
    std::lock_guard<std::mutex> g(s.reg_mutex);
    if (!t_alert.blocked) s.awake--;
    if (t_alert.blocked_on) s.blocked_on_lock.erase(&t_alert);
    t_alert.blocked = false;
    t_alert.blocked_on = nullptr;
    s.epoch.fetch_add(1);
}

// A system thread counts as running from its start (its starter may sleep
// before it has run), and takes that count over once it runs.
void clock_driver_thread_starting()
{
    ClockState& s = st();
    std::lock_guard<std::mutex> g(s.reg_mutex);
    s.awake++;
    s.epoch.fetch_add(1);
}
void clock_driver_thread_started() { t_alert.driver = 1; }
void clock_driver_thread_unstarted()
{
    ClockState& s = st();
    std::lock_guard<std::mutex> g(s.reg_mutex);
    s.awake--;
    s.epoch.fetch_add(1);
}

void clock_thread_blocked_begin(const uint32_t* free_when_zero)
{
    if (t_alert.driver == 0 || t_alert.blocked) return;
    ClockState& s = st();
    std::lock_guard<std::mutex> g(s.reg_mutex);
    t_alert.blocked = true;
    t_alert.blocked_on = free_when_zero;
    if (free_when_zero) s.blocked_on_lock.insert(&t_alert);
    s.awake--;
    s.epoch.fetch_add(1);
}

void clock_thread_blocked_end()
{
    if (!t_alert.blocked) return;
    ClockState& s = st();
    std::lock_guard<std::mutex> g(s.reg_mutex);
    t_alert.blocked = false;
    if (t_alert.blocked_on) s.blocked_on_lock.erase(&t_alert);
    t_alert.blocked_on = nullptr;
    s.awake++;
    s.epoch.fetch_add(1);
}

bool clock_idle(uint64_t* epoch)
{
    ClockState& s = st();
    {
        std::lock_guard<std::mutex> g(s.reg_mutex);
        *epoch = s.epoch.load();
        if (!idle_locked(s)) return false;
    }
    return work_queue_idle();
}

bool clock_advance_when_idle(uint64_t epoch, uint64_t step_us)
{
    ClockState& s = st();
    std::lock_guard<std::mutex> g(s.reg_mutex);
    if (!s.virt.load() || s.epoch.load() != epoch || !idle_locked(s)) return false;
    uint64_t next = UINT64_MAX;
    for (AlertState* a : s.in_wait) next = std::min(next, a->deadline);
    const uint64_t now = s.virt_now.load();
    if (step_us) next = step_us > UINT64_MAX - now ? UINT64_MAX : now + step_us;
    if (next == UINT64_MAX) return false;
    s.virt_now.store(next);
    poke_due_locked(s, next);
    return true;
}

}  // namespace talvex::kern
