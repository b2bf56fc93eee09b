// The operation runner: prepare and acquire on the caller's thread, run on a
// detached worker, release and cleanup when the caller collects the result.
// Lock order: run_mutex before state_mutex.
#include "lib/core/dax_handle.h"

#include <chrono>
#include <cstring>

namespace dax {

namespace {

struct mutex_guard {
    explicit mutex_guard(pthread_mutex_t* m) : m(m) { pthread_mutex_lock(m); }
    ~mutex_guard() { pthread_mutex_unlock(m); }
    mutex_guard(const mutex_guard&) = delete;
    mutex_guard& operator=(const mutex_guard&) = delete;
    pthread_mutex_t* m;
};

// One pass of the start poll: spins 500 microseconds on the monotonic clock.
void spin_500us()
{
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::microseconds(500)) {}
}

}  // namespace

operation_handle* operation_handle::downcast(handle_identity* handle) { return handle_cast<operation_handle>(handle); }

operation_handle::operation_handle()
{
    pthread_mutex_init(&run_mutex, nullptr);
    pthread_mutex_init(&state_mutex, nullptr);
}

operation_handle::~operation_handle()
{
    pthread_mutex_destroy(&state_mutex);
    pthread_mutex_destroy(&run_mutex);
}

dax_error_code operation_handle::start()
{
    {
        mutex_guard g(&state_mutex);
        started = false;
        finished = false;
    }
    cancel_flag.store(false);
    // The message is only read together with a non-zero code.
    result.code = 0;
    if (prepare(&result) == 0) {
        prepared = true;
        if (acquire(&result) == 0) acquired = true;
    }
    if (result.code != 0) {
        mutex_guard g(&state_mutex);
        finished = true;
        return 0;
    }
    if (pthread_create(&worker_thread, nullptr, &operation_handle::worker_main, this) != 0) {
        // No thread: the operation runs here, and start returns after it.
        worker_body();
        return 0;
    }
    pthread_detach(worker_thread);
    for (;;) {
        spin_500us();
        mutex_guard g(&state_mutex);
        if (started) return 0;
    }
}

void* operation_handle::worker_main(void* self)
{
    static_cast<operation_handle*>(self)->worker_body();
    return nullptr;
}

void operation_handle::worker_body()
{
    mutex_guard hold_run(&run_mutex);
    {
        mutex_guard g(&state_mutex);
        started = true;
    }
    // The outcome is what run wrote into the result, not what it returned.
    (void)run(&result);
    mutex_guard g(&state_mutex);
    finished = true;
}

bool operation_handle::is_running()
{
    mutex_guard g(&state_mutex);
    return started && !finished;
}

uint32_t operation_handle::get_progress_percent()
{
    mutex_guard g(&state_mutex);
    if (started && !finished) return progress_percent() & 0xFFu;
    return started ? 100u : 0u;
}

// Each due step gets the result only while nothing before it failed, so an
// earlier failure is never overwritten but a failing release still counts.
void operation_handle::finish_steps()
{
    if (acquired) {
        acquired = false;
        release(result.code == 0 ? &result : nullptr);
    }
    if (prepared) {
        prepared = false;
        cleanup(result.code == 0 ? &result : nullptr);
    }
}

dax_error_code operation_handle::wait_for_result(dax_error_record* caller)
{
    mutex_guard hold_run(&run_mutex);
    {
        mutex_guard g(&state_mutex);
        finish_steps();
    }
    if (result.code != 0 && caller) {
        caller->code = result.code;
        std::memcpy(caller->message, result.message, sizeof caller->message);
    }
    return result.code;
}

}  // namespace dax
