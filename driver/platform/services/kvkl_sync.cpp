/*
 * Builds the driver's locks, events, condition variables and state words on pthread primitives and
 * the kernel layer's interrupt levels, events and clock. Spin locks and reader/writer locks raise
 * the caller to dispatch level before locking and restore the saved level after unlocking; the
 * fast mutex raises to APC level once it is taken. A condition variable queues waiter records
 * under its own spin lock, and a state word combines a value, a lock and a condition variable.
 * Locks nest in one order, the caller's or state's lock first and the condition variable's lock
 * inside it.
 */
#include "driver/platform/services/kvkl_sync.h"

#include <atomic>
#include <cstdarg>

#include "driver/platform/services/kvkl_print.h"
#include "os/kernel/clock.h"
#include "os/kernel/irql.h"

namespace kern = talvex::kern;

// ---- IRQL ----------------------------------------------------------------------

kvkl_irql_t kvkl_current_irql(void) { return kern::irql_current(); }
kvkl_irql_t kvkl_raise_irql(kvkl_irql_t level) { return kern::irql_raise(level); }
void kvkl_lower_irql(kvkl_irql_t old_level) { kern::irql_lower(old_level); }

namespace {

// Raises to `level` unless already at or above it; returns the level to restore.
kvkl_irql_t raise_to(kvkl_irql_t level)
{
    // Returning the current level when no raise is needed makes nesting work. From level 0, an
    // outer spin lock saves 0 and an inner one saves 2; releasing the inner leaves level 2 and
    // releasing the outer returns to 0. Locks must therefore be released in reverse order, or the
    // level drops while one is still held.
    kvkl_irql_t cur = kern::irql_current();
    return cur < level ? kern::irql_raise(level) : cur;
}

void lower_to(kvkl_irql_t old)
{
    if (old < kern::irql_current()) kern::irql_lower(old);
}

uint64_t to_kernel_timeout(int64_t us)
{
    // Any negative timeout also means no limit; 0 is passed on as a zero timeout.
    if (us < 0 || us == KVKL_WAIT_FOREVER) return kern::WAIT_FOREVER;
    return static_cast<uint64_t>(us);
}

int wait_result(kern::WaitResult r)
{
    switch (r) {
    case kern::WaitResult::success: return 1;
    case kern::WaitResult::timeout: return 0;
    default: return -1;
    }
}

}  // namespace

// ---- spin lock -------------------------------------------------------------------

void kvkl_spin_lock_init(kvkl_spinlock* l)
{
    // A spin lock guards a few instructions: a contender spins a little
    // before it sleeps, instead of paying a sleep and a wake-up in the kernel
    // for a lock that is free again a moment later.
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&l->m, &a);
    pthread_mutexattr_destroy(&a);
    l->irql = 0;
}

void kvkl_spin_lock_destroy(kvkl_spinlock* l) { pthread_mutex_destroy(&l->m); }

void kvkl_spin_lock(kvkl_spinlock* l)
{
    // The level is raised before the lock is taken, so the lock is never held below dispatch
    // level. The saved level is written only once the lock is owned, because the field belongs to
    // the holder.
    kvkl_irql_t old = raise_to(KVKL_DISPATCH_LEVEL);
    pthread_mutex_lock(&l->m);
    l->irql = old;
}

void kvkl_spin_unlock(kvkl_spinlock* l)
{
    // Copied out before unlocking, since the next holder may overwrite the field at once.
    kvkl_irql_t old = l->irql;
    pthread_mutex_unlock(&l->m);
    lower_to(old);
}

// The saved level is not written here, so this must be paired with kvkl_spin_unlock_dpc;
// kvkl_spin_unlock would restore a level left by an earlier holder.
void kvkl_spin_lock_dpc(kvkl_spinlock* l) { pthread_mutex_lock(&l->m); }
void kvkl_spin_unlock_dpc(kvkl_spinlock* l) { pthread_mutex_unlock(&l->m); }

int kvkl_spin_trylock(kvkl_spinlock* l)
{
    kvkl_irql_t old = raise_to(KVKL_DISPATCH_LEVEL);
    if (pthread_mutex_trylock(&l->m) != 0) {
        // The holder's saved level stays untouched; only this thread's own raise is taken back.
        lower_to(old);
        return 0;
    }
    l->irql = old;
    return 1;
}

// ---- fast mutex ------------------------------------------------------------------

void kvkl_fast_mutex_init(kvkl_fast_mutex* m)
{
    pthread_mutex_init(&m->m, nullptr);
    m->irql = 0;
    m->held = 0;
}

void kvkl_fast_mutex_destroy(kvkl_fast_mutex* m) { pthread_mutex_destroy(&m->m); }

void kvkl_fast_mutex_lock(kvkl_fast_mutex* m)
{
    // Checked on every acquire, contended or not, so a caller at an unsuitable level does not go
    // unnoticed just because the mutex happened to be free.
    kern::irql_check_can_block("fast mutex acquire");
    if (pthread_mutex_trylock(&m->m) != 0) {
        // Its holder may sleep on the clock while holding it: this thread
        // then does not hold virtual time up. It counts as running again
        // before the lock shows taken, so that it is never seen neither.
        kern::clock_thread_blocked_begin(&m->held);
        pthread_mutex_lock(&m->m);
        kern::clock_thread_blocked_end();
    }
    std::atomic_ref<uint32_t>(m->held).store(1);
    m->irql = raise_to(KVKL_APC_LEVEL);
}

void kvkl_fast_mutex_unlock(kvkl_fast_mutex* m)
{
    kvkl_irql_t old = m->irql;
    // Cleared while the mutex is still owned; clearing it after the unlock could erase the mark of
    // the next holder.
    std::atomic_ref<uint32_t>(m->held).store(0);
    pthread_mutex_unlock(&m->m);
    lower_to(old);
}

// Never blocks, so it needs neither the level check nor the clock calls of kvkl_fast_mutex_lock.
int kvkl_fast_mutex_trylock(kvkl_fast_mutex* m)
{
    if (pthread_mutex_trylock(&m->m) != 0) return 0;
    std::atomic_ref<uint32_t>(m->held).store(1);
    m->irql = raise_to(KVKL_APC_LEVEL);
    return 1;
}

// ---- reader/writer lock ------------------------------------------------------------

namespace {

// Prepares the fields of both implementations, which is why the queued table can reuse it.
void native_init(kvkl_rwlock* l)
{
    pthread_rwlock_init(&l->native, nullptr);
    pthread_mutex_init(&l->queued, nullptr);
    l->spin = 0;
    l->readers = 0;
}
void native_destroy(kvkl_rwlock* l)
{
    pthread_rwlock_destroy(&l->native);
    pthread_mutex_destroy(&l->queued);
}
// The old level goes to the caller's variable and not into the lock, because several readers can
// hold the lock at once, each with a level of its own to restore.
void native_acquire_exclusive(kvkl_rwlock* l, kvkl_irql_t* old)
{
    *old = raise_to(KVKL_DISPATCH_LEVEL);
    pthread_rwlock_wrlock(&l->native);
}
void native_release_exclusive(kvkl_rwlock* l, kvkl_irql_t old)
{
    pthread_rwlock_unlock(&l->native);
    lower_to(old);
}
void native_acquire_shared(kvkl_rwlock* l, kvkl_irql_t* old)
{
    *old = raise_to(KVKL_DISPATCH_LEVEL);
    pthread_rwlock_rdlock(&l->native);
}
void native_release_shared(kvkl_rwlock* l, kvkl_irql_t old)
{
    pthread_rwlock_unlock(&l->native);
    lower_to(old);
}

// The queued implementation's lock proper: a word that one reader may take
// and another release.
void spin_take(uint32_t* w)
{
    std::atomic_ref<uint32_t> a(*w);
    while (a.exchange(1, std::memory_order_acquire) != 0) a.wait(1, std::memory_order_relaxed);
}
// One wake-up is enough: takers call spin_take while holding the queued mutex, so at most one
// thread waits on the word.
void spin_give(uint32_t* w)
{
    std::atomic_ref<uint32_t> a(*w);
    a.store(0, std::memory_order_release);
    a.notify_one();
}

void queued_init(kvkl_rwlock* l) { native_init(l); }
void queued_destroy(kvkl_rwlock* l) { native_destroy(l); }
// The mutex is kept while waiting for the word, so readers arriving later queue behind this writer
// and cannot keep it out by overlapping each other.
void queued_acquire_exclusive(kvkl_rwlock* l, kvkl_irql_t* old)
{
    *old = raise_to(KVKL_DISPATCH_LEVEL);
    pthread_mutex_lock(&l->queued);
    spin_take(&l->spin);
    pthread_mutex_unlock(&l->queued);
}
void queued_release_exclusive(kvkl_rwlock* l, kvkl_irql_t old)
{
    spin_give(&l->spin);
    lower_to(old);
}
void queued_acquire_shared(kvkl_rwlock* l, kvkl_irql_t* old)
{
    *old = raise_to(KVKL_DISPATCH_LEVEL);
    pthread_mutex_lock(&l->queued);
    // Only the first reader takes the word, on behalf of the group. With two readers the count
    // goes 0, 1, 2; the second enters without touching the word. A first reader that finds a
    // writer inside waits here with the mutex held, and later arrivals line up behind it.
    if (std::atomic_ref<uint32_t>(l->readers).fetch_add(1) == 0) spin_take(&l->spin);
    pthread_mutex_unlock(&l->queued);
}
void queued_release_shared(kvkl_rwlock* l, kvkl_irql_t old)
{
    // The reader that brings the count from 1 to 0 frees the word, whichever reader that is. The
    // queued mutex is not taken, since a waiting writer holds it and would never let go.
    if (std::atomic_ref<uint32_t>(l->readers).fetch_sub(1) == 1) spin_give(&l->spin);
    lower_to(old);
}

}  // namespace

// Initialised by position, so the order must follow kvkl_rwlock_ops. Several members share a
// signature, and a swapped pair would still compile.
const kvkl_rwlock_ops kvkl_rwlock_ops_native = {
    native_init,           native_destroy,       native_acquire_exclusive, native_release_exclusive,
    native_acquire_shared, native_release_shared};
const kvkl_rwlock_ops kvkl_rwlock_ops_queued = {
    queued_init,           queued_destroy,       queued_acquire_exclusive, queued_release_exclusive,
    queued_acquire_shared, queued_release_shared};
// The two tables lock through different fields, so the pointer must not change while any
// reader/writer lock is held: the release would act on a lock that was never taken.
const kvkl_rwlock_ops* kvkl_rwlock_ops_active = &kvkl_rwlock_ops_native;

// ---- event -----------------------------------------------------------------------

void kvkl_event_init(kvkl_event* e, int synchronization, int signalled)
{
    kern::kevent_init(&e->ev, synchronization != 0, signalled != 0);
}
void kvkl_event_destroy(kvkl_event* e) { kern::kevent_destroy(&e->ev); }
void kvkl_event_set(kvkl_event* e) { kern::kevent_set(&e->ev); }
void kvkl_event_reset(kvkl_event* e) { kern::kevent_reset(&e->ev); }
int kvkl_event_wait(kvkl_event* e, int64_t timeout_us, int alertable)
{
    return wait_result(kern::kevent_wait(&e->ev, to_kernel_timeout(timeout_us), alertable != 0));
}

// ---- condition variable ------------------------------------------------------------

namespace {

// Lives on the waiting thread's stack for one wait. A signaller reaches the event from the link
// through KVKL_CONTAINING_RECORD.
struct kvkl_cv_waiter {
    kvkl_list_entry link;
    kern::kevent ev;
};

// The wait proper, between releasing and re-taking the caller's lock.
template <typename Release, typename Acquire>
int cv_wait(kvkl_cv* cv, int64_t timeout_us, int alertable, Release release, Acquire acquire)
{
    kvkl_cv_waiter w;
    kern::kevent_init(&w.ev, true, false);
    kvkl_spin_lock(&cv->lock);
    // Queued before the caller's lock is released. A signal that arrives between the release and
    // the wait then finds this record and sets its event, so the wait returns at once instead of
    // missing it.
    kvkl_list_insert_tail(&cv->waiters, &w.link);
    kvkl_spin_unlock(&cv->lock);
    release();
    // Comes after the release because holding the caller's spin lock keeps the thread at dispatch
    // level, where blocking is not allowed.
    kern::irql_check_can_block("kvkl_cv_wait");
    int r = wait_result(kern::kevent_wait(&w.ev, to_kernel_timeout(timeout_us), alertable != 0));
    // The caller's lock is re-taken before the cv lock. State transitions broadcast with the
    // state's lock held and then take the cv lock, so the opposite order could deadlock.
    acquire();
    kvkl_spin_lock(&cv->lock);
    // A signaller unlinks (and self-links) the waiter and sets its event under
    // the cv lock. A waiter that timed out or was alerted in the same instant
    // was nevertheless chosen: it reports the wake-up, so that a single signal
    // is never swallowed by a waiter that claims to have timed out.
    const bool signalled = w.link.flink == &w.link;
    kvkl_list_remove(&w.link);
    kvkl_spin_unlock(&cv->lock);
    kern::kevent_destroy(&w.ev);
    // A wait that timed out (r is 0) after a signaller had already unlinked the record still
    // returns 1.
    return signalled ? 1 : r;
}

}  // namespace

void kvkl_cv_init(kvkl_cv* cv)
{
    kvkl_list_init(&cv->waiters);
    kvkl_spin_lock_init(&cv->lock);
}

void kvkl_cv_destroy(kvkl_cv* cv) { kvkl_spin_lock_destroy(&cv->lock); }

int kvkl_cv_wait(kvkl_cv* cv, kvkl_spinlock* held, int64_t timeout_us, int alertable)
{
    return cv_wait(
        cv, timeout_us, alertable, [&] { kvkl_spin_unlock(held); }, [&] { kvkl_spin_lock(held); });
}

int kvkl_cv_signal(kvkl_cv* cv)
{
    kvkl_spin_lock(&cv->lock);
    // Waiters join at the tail and leave from the head, so the longest waiting is woken first.
    kvkl_list_entry* e = kvkl_list_remove_head(&cv->waiters);
    if (!e) {
        kvkl_spin_unlock(&cv->lock);
        return 0;
    }
    kvkl_list_init(e);
    // The event is set before the cv lock is released: once the waiter can
    // see itself unlinked, nobody touches its (stack) record any more.
    kern::kevent_set(&KVKL_CONTAINING_RECORD(e, kvkl_cv_waiter, link)->ev);
    kvkl_spin_unlock(&cv->lock);
    return 1;
}

void kvkl_cv_broadcast(kvkl_cv* cv)
{
    // The cv lock is dropped between rounds, so a thread that starts waiting during the loop may
    // be woken too.
    while (kvkl_cv_signal(cv)) {}
}

// ---- state variable ----------------------------------------------------------------

namespace {

// Reads count 32-bit values from args, which the caller cannot read again afterwards without a
// copy. A count of 0 matches nothing.
bool in_values(uint32_t v, int count, va_list args)
{
    bool found = false;
    for (int i = 0; i < count; i++)
        if (va_arg(args, uint32_t) == v) found = true;
    return found;
}

// The release store pairs with the acquire load in kvkl_state_get, which reads without the lock.
// Writers still need the lock, because they decide from the current value.
void store_value(kvkl_state* s, uint32_t v) { __atomic_store_n(&s->value, v, __ATOMIC_RELEASE); }

// Row order matters: 0x12 holds states 1 and 4, 0x3C holds 2 to 5, so state 4 is in both and the
// first row gives it result 2.
const kvkl_state_table_row kvkl_checkpoint_table[] = {
    {0x12, 6, 2},  // STARTING, QUIESCING_BDEV -> CHECKPOINTING_METADATA
    {0x3C, 6, 1},  // ATTACHING, RUNNING, QUIESCING_BDEV, QUIESCING_DATA_CHANNEL
    {0x3C0, KVKL_STATE_STAY, 0},  // 6 to 9: already there or past it
    {0, 0, -1},
};

}  // namespace

void kvkl_state_init(kvkl_state* s, uint32_t initial)
{
    // A plain store, so the state must not yet be visible to other threads.
    s->value = initial;
    kvkl_cv_init(&s->cv);
    kvkl_spin_lock_init(&s->lock);
}

void kvkl_state_destroy(kvkl_state* s)
{
    kvkl_cv_destroy(&s->cv);
    kvkl_spin_lock_destroy(&s->lock);
}

void kvkl_state_unlock(kvkl_state* s) { kvkl_spin_unlock(&s->lock); }

namespace {

int state_transition_v(kvkl_state* s, uint32_t* old, uint32_t new_value, int count, va_list args)
{
    kvkl_spin_lock(&s->lock);
    const uint32_t cur = s->value;
    // Reported even when the transition is refused, so the caller can see which state stood in the
    // way.
    if (old) *old = cur;
    const bool allowed = count == 0 || in_values(cur, count, args);
    int result = allowed ? 1 : 0;
    if (allowed && new_value != cur) {
        store_value(s, new_value);
        // Waiters are woken with the state's lock still held; they re-check the value once it is
        // released.
        kvkl_cv_broadcast(&s->cv);
    } else if (allowed && count == 0) {
        // With no list of allowed values, 0 tells the caller that nothing changed. With a list,
        // being in the target state already still returns 1: value 4, target 4, allowed {3, 4}
        // gives 1 without a broadcast.
        result = 0;
    }
    kvkl_spin_unlock(&s->lock);
    return result;
}

}  // namespace

int kvkl_state_transition(kvkl_state* s, uint32_t* old, uint32_t new_value, int count, ...)
{
    va_list args;
    va_start(args, count);
    int r = state_transition_v(s, old, new_value, count, args);
    va_end(args);
    return r;
}

int kvkl_state_set(kvkl_state* s, uint32_t new_value, int count, ...)
{
    va_list args;
    va_start(args, count);
    int r = state_transition_v(s, nullptr, new_value, count, args);
    va_end(args);
    return r;
}

int kvkl_state_word_not_in(const uint32_t* word, int count, ...)
{
    if (count == 0) return 1;
    // An unlocked snapshot: the word may change before the caller acts on the answer.
    const uint32_t v = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    va_list args;
    va_start(args, count);
    bool found = in_values(v, count, args);
    va_end(args);
    return found ? 0 : 1;
}

int kvkl_state_not_in(const kvkl_state* s, int count, ...)
{
    if (count == 0) return 1;
    const uint32_t v = kvkl_state_get(s);
    va_list args;
    va_start(args, count);
    bool found = in_values(v, count, args);
    va_end(args);
    return found ? 0 : 1;
}

namespace {

bool state_matches(kvkl_state* s, int count, va_list args)
{
    // The wait loops test the same list after each wake-up, so each test reads a fresh copy.
    va_list a;
    va_copy(a, args);
    bool r = in_values(s->value, count, a);
    va_end(a);
    return r;
}

}  // namespace

// The caller must be able to block, and comes back at dispatch level because the lock is still
// held. At least one value is needed, since an empty list never matches.
void kvkl_state_wait(kvkl_state* s, int count, ...)
{
    va_list args;
    va_start(args, count);
    kvkl_spin_lock(&s->lock);
    while (!state_matches(s, count, args)) kvkl_cv_wait(&s->cv, &s->lock, KVKL_WAIT_FOREVER, 0);
    va_end(args);
}

int kvkl_state_wait_timeout(kvkl_state* s, int64_t timeout_us, int alertable, int count, ...)
{
    va_list args;
    va_start(args, count);
    const bool forever = timeout_us < 0 || timeout_us == KVKL_WAIT_FOREVER;
    // A fixed deadline keeps wake-ups for other states from extending the wait: starting at 1000
    // with a timeout of 500, a wake-up at 1200 leaves 300. Negative timeouts are kept out of the
    // sum, as -1 would wrap to just before now and expire at once.
    const uint64_t deadline = forever ? 0 : kern::clock_now_us() + static_cast<uint64_t>(timeout_us);
    kvkl_spin_lock(&s->lock);
    int result = 1;
    while (!state_matches(s, count, args)) {
        int64_t left = KVKL_WAIT_FOREVER;
        if (!forever) {
            uint64_t now = kern::clock_now_us();
            if (now >= deadline) {
                result = 0;
                break;
            }
            left = static_cast<int64_t>(deadline - now);
        }
        // A timed-out wait (0) is not reported directly; the loop tests the value once more first.
        // An alert ends the wait without another test.
        int r = kvkl_cv_wait(&s->cv, &s->lock, left, alertable);
        if (r < 0) {
            result = -1;
            break;
        }
    }
    va_end(args);
    if (result != 1) kvkl_spin_unlock(&s->lock);
    return result;
}

void kvkl_state_decrement(kvkl_state* s)
{
    kvkl_spin_lock(&s->lock);
    // The count must be above 0, as an unsigned 0 would wrap to 0xFFFFFFFF.
    store_value(s, s->value - 1);
    kvkl_cv_broadcast(&s->cv);
    kvkl_spin_unlock(&s->lock);
}

int kvkl_state_table_transition(kvkl_state* s) { return kvkl_state_table_apply(s, kvkl_checkpoint_table); }

int kvkl_state_table_apply(kvkl_state* s, const kvkl_state_table_row* table)
{
    kvkl_spin_lock(&s->lock);
    const uint32_t cur = s->value;
    int result = -1;
    // The table must end with a row whose result is -1, or the scan runs past its end.
    for (const kvkl_state_table_row* row = table; row->result != -1; row++) {
        // A state of 32 or more has no bit in the mask, and shifting by it would be undefined, so
        // it matches no row and the result stays -1.
        if (cur >= 32 || !(row->from_mask & (1u << cur))) continue;
        if (row->target != KVKL_STATE_STAY && uint32_t(row->target) != cur) {
            store_value(s, uint32_t(row->target));
            kvkl_cv_broadcast(&s->cv);
        }
        // Set even if the row says stay or the target equals the current state, so a match without
        // a change still returns its result.
        result = row->result;
        break;
    }
    kvkl_spin_unlock(&s->lock);
    return result;
}
