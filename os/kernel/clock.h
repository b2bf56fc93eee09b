// The one clock of the driver: monotonic ticks, system time and timed waits.
// Tests switch it to virtual time and advance it, so that watchdogs and
// timeouts run without real waiting; every timed wait of the kernel services
// (events, sleeps, condition waits) is measured against this clock.
#pragma once
#include <cstdint>

namespace talvex::kern {

constexpr uint64_t WAIT_FOREVER = UINT64_MAX;

// Microseconds since boot (the clock's origin), at full resolution.
uint64_t clock_now_us();
// Timer tick length in 100 ns units (default 156,250: 64 ticks per second).
uint32_t clock_time_increment();
void clock_set_time_increment(uint32_t increment_100ns);
// Ticks since boot.
uint64_t clock_ticks();
// System time: 100 ns units since 1601-01-01 (UTC); follows virtual time.
uint64_t clock_system_time();
// Seconds since boot.
uint64_t clock_uptime_s();

// Virtual time: the clock stands still until advanced. Switching on keeps
// the current reading; switching off resumes real time from there.
void clock_set_virtual(bool on);
bool clock_is_virtual();
// Advances virtual time and wakes every wait whose deadline has passed.
void clock_advance_us(uint64_t us);
// Number of threads currently blocked in a timed wait (virtual mode):
// lets a test wait until a thread sleeps before advancing.
uint32_t clock_timed_waiters();
// Timed waits begun since the process started (a test can see that a
// thread went back to sleep after an advance).
uint64_t clock_timed_waits_started();
// Blocks the caller until at least `n` timed waiters exist. Test helper: its
// real-time bound (ten minutes) only ends a hang; false on that bound.
bool clock_wait_for_timed_waiters(uint32_t n);

// ---- Idle driver: when a test may move virtual time on ----
// Driver threads are the system threads and any thread inside a driver entry
// (between enter and leave; entries nest). The clock knows when each sleeps
// in a wait on an event; one blocked anywhere else counts as running, unless
// it says it is blocked (on a lock, or a queue of its own) meanwhile. A
// thread blocked on a lock names the lock's word that is 0 while it is free:
// then it is about to run.
void clock_driver_thread_enter();
void clock_driver_thread_leave();
void clock_thread_blocked_begin(const uint32_t* free_when_zero = nullptr);
void clock_thread_blocked_end();
struct clock_driver_entry {
    clock_driver_entry() { clock_driver_thread_enter(); }
    ~clock_driver_entry() { clock_driver_thread_leave(); }
    clock_driver_entry(const clock_driver_entry&) = delete;
    clock_driver_entry& operator=(const clock_driver_entry&) = delete;
};
// True when every driver thread sleeps, no wait is due to end (its event set,
// its thread alerted, its deadline reached) and the system work queue is
// empty; `epoch` counts what could make a thread run (signals, waits begun
// and ended, work queued, threads started and ended).
bool clock_idle(uint64_t* epoch);
// Advances virtual time to the earliest deadline of the timed waits when the
// driver is still idle and nothing happened since clock_idle gave `epoch`;
// false when it did not advance (also when no wait has a deadline). With
// `step_us`, time moves that far instead, past every deadline on the way or
// none (a test that moves time in steps of its own).
bool clock_advance_when_idle(uint64_t epoch, uint64_t step_us = 0);

// Sleeps (blocks) for `us` microseconds of clock time.
void clock_sleep_us(uint64_t us);
// Busy stall without blocking (allowed at dispatch level); in virtual mode it
// advances nothing and returns at once.
void clock_stall_us(uint64_t us);

}  // namespace talvex::kern
