// System threads and the system work queue. Threads are named (as the driver
// names them); processor-bound threads run on one processor when the machine
// has it. kernel_shutdown waits for every system thread to end.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace talvex::kern {

// Starts a system thread; false when it cannot be started. `cpu` < 0: unbound.
// `cpus` (optional) restricts an unbound thread to those processors.
bool thread_start(const std::string& name, std::function<void()> fn, int cpu = -1,
                  const std::vector<uint32_t>* cpus = nullptr);
// System threads currently running.
uint32_t threads_running();
// Names of the running system threads (for diagnostics and tests).
std::vector<std::string> thread_names();
// The deadline (clock µs) of the timed wait the system thread `name` sleeps
// in, 0 when it is in none or its wait is due to end: a test moving a
// virtual clock waits for the thread it drives to be asleep, not for time.
uint64_t thread_asleep_until(const std::string& name);
// Waits (real time, bounded) until no system thread runs; false on the bound.
bool threads_wait_all(uint32_t timeout_ms);
// Fault injection: the next `n` thread starts fail.
void thread_fail_next_starts(uint32_t n);

// The system work queue: items run one at a time per worker, in order.
bool work_queue(std::function<void()> fn);
// Waits until the queue is empty and no item runs.
void work_drain();
// The queue is empty and no item runs.
bool work_queue_idle();

}  // namespace talvex::kern
