// Kernel event: notification (stays signalled) or synchronisation (a wait
// consumes the signal), with waits timed by the kernel clock. A plain record
// (no constructor): an all-zero record is a valid, unsignalled notification
// event, so that driver records holding one may be zeroed.
#pragma once
#include <pthread.h>
#include <cstdint>

namespace talvex::kern {

enum class WaitResult { success, timeout, alerted };

struct kevent {
    pthread_mutex_t m;
    pthread_cond_t c;
    uint32_t signalled;
    uint32_t synchronization;
};

void kevent_init(kevent* e, bool synchronization, bool signalled);
void kevent_destroy(kevent* e);
void kevent_set(kevent* e);
void kevent_reset(kevent* e);
bool kevent_is_set(kevent* e);
// timeout_us: WAIT_FOREVER (UINT64_MAX) waits for ever. An alertable wait
// returns `alerted` when the waiting thread has been alerted (thread_alert).
WaitResult kevent_wait(kevent* e, uint64_t timeout_us, bool alertable);

// Alerts a thread: its current or next alertable wait returns `alerted`.
// `thread_token` comes from current_thread_token() on that thread.
void thread_alert(uintptr_t thread_token);
uintptr_t current_thread_token();
// The deadline of the timed wait the thread sleeps in; 0 when it is in none,
// or the wait is due to end (its event set, the thread alerted, or the clock
// past the deadline).
uint64_t thread_token_asleep_until(uintptr_t thread_token);

}  // namespace talvex::kern
