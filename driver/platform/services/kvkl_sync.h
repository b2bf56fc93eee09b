// Locks, events, and the driver's condition and state variables.
//
// Spin locks raise the caller to dispatch level while held (nothing may block
// under them); fast mutexes may be held across blocking calls. A `kvkl_cv`
// works with any spin lock the caller holds; a `kvkl_state` is a 32-bit state
// word with its own lock and condition, changed only through transitions that
// name the states they may start from.
//
// Every record here is plain data: a driver record that holds one may be
// zeroed, and is then set up with the record's init call.
#pragma once
#include <pthread.h>
#include <cstdint>
#include "driver/platform/services/kvkl_list.h"
#include "os/kernel/event.h"

typedef uint8_t kvkl_irql_t;

enum : kvkl_irql_t {
    KVKL_PASSIVE_LEVEL = 0,
    KVKL_APC_LEVEL = 1,
    KVKL_DISPATCH_LEVEL = 2,
};

kvkl_irql_t kvkl_current_irql(void);
kvkl_irql_t kvkl_raise_irql(kvkl_irql_t level);  // returns the old level
void kvkl_lower_irql(kvkl_irql_t old_level);

// ---- spin lock ---------------------------------------------------------------

struct kvkl_spinlock {
    pthread_mutex_t m;
    kvkl_irql_t irql;  // the holder's level before it raised
};

void kvkl_spin_lock_init(kvkl_spinlock* l);
void kvkl_spin_lock_destroy(kvkl_spinlock* l);
// Raises to dispatch level and takes the lock; the old level is kept in the lock.
void kvkl_spin_lock(kvkl_spinlock* l);
void kvkl_spin_unlock(kvkl_spinlock* l);
// For callers already at dispatch level (no level change).
void kvkl_spin_lock_dpc(kvkl_spinlock* l);
void kvkl_spin_unlock_dpc(kvkl_spinlock* l);
// 1 when taken (raised as kvkl_spin_lock), 0 when busy.
int kvkl_spin_trylock(kvkl_spinlock* l);

// ---- fast mutex (blocking; raises to APC level while held) -------------------

struct kvkl_fast_mutex {
    pthread_mutex_t m;
    kvkl_irql_t irql;
    uint32_t held;  // taken (a test's virtual clock sees a waiter that is about to run)
};

void kvkl_fast_mutex_init(kvkl_fast_mutex* m);
void kvkl_fast_mutex_destroy(kvkl_fast_mutex* m);
void kvkl_fast_mutex_lock(kvkl_fast_mutex* m);
void kvkl_fast_mutex_unlock(kvkl_fast_mutex* m);
int kvkl_fast_mutex_trylock(kvkl_fast_mutex* m);  // 1 taken, 0 busy

// ---- reader/writer spin lock -------------------------------------------------
// Six operations through one table chosen at driver entry: the platform's
// shared/exclusive spin lock when it offers one, else a queued-lock
// implementation. Acquire raises to dispatch level and saves the caller's
// level in `*old_irql`; release restores it.

struct kvkl_rwlock {
    pthread_rwlock_t native;  // platform shared/exclusive lock
    pthread_mutex_t queued;  // queued-lock implementation: entry order
    uint32_t spin;  //   the lock proper (may be released by another reader)
    uint32_t readers;  //   reader count
};

struct kvkl_rwlock_ops {
    void (*init)(kvkl_rwlock* l);
    void (*destroy)(kvkl_rwlock* l);
    void (*acquire_exclusive)(kvkl_rwlock* l, kvkl_irql_t* old_irql);
    void (*release_exclusive)(kvkl_rwlock* l, kvkl_irql_t old_irql);
    void (*acquire_shared)(kvkl_rwlock* l, kvkl_irql_t* old_irql);
    void (*release_shared)(kvkl_rwlock* l, kvkl_irql_t old_irql);
};

extern const kvkl_rwlock_ops kvkl_rwlock_ops_native;
extern const kvkl_rwlock_ops kvkl_rwlock_ops_queued;
// The table in use (native until driver entry decides).
extern const kvkl_rwlock_ops* kvkl_rwlock_ops_active;

inline void kvkl_rwlock_init(kvkl_rwlock* l) { kvkl_rwlock_ops_active->init(l); }
inline void kvkl_rwlock_destroy(kvkl_rwlock* l) { kvkl_rwlock_ops_active->destroy(l); }
inline void kvkl_rwlock_write_lock(kvkl_rwlock* l, kvkl_irql_t* old)
{
    kvkl_rwlock_ops_active->acquire_exclusive(l, old);
}
inline void kvkl_rwlock_write_unlock(kvkl_rwlock* l, kvkl_irql_t old)
{
    kvkl_rwlock_ops_active->release_exclusive(l, old);
}
inline void kvkl_rwlock_read_lock(kvkl_rwlock* l, kvkl_irql_t* old) { kvkl_rwlock_ops_active->acquire_shared(l, old); }
inline void kvkl_rwlock_read_unlock(kvkl_rwlock* l, kvkl_irql_t old) { kvkl_rwlock_ops_active->release_shared(l, old); }

// ---- event -------------------------------------------------------------------

// Timeout meaning "for ever" for every wait below.
constexpr int64_t KVKL_WAIT_FOREVER = 0x7FFFFFFFFFFFFFFFll;

struct kvkl_event {
    talvex::kern::kevent ev;
};

// `synchronization` nonzero: a wait consumes the signal (auto-reset).
void kvkl_event_init(kvkl_event* e, int synchronization, int signalled);
void kvkl_event_destroy(kvkl_event* e);
void kvkl_event_set(kvkl_event* e);
void kvkl_event_reset(kvkl_event* e);
// 1 signalled, 0 timed out, -1 alerted.
int kvkl_event_wait(kvkl_event* e, int64_t timeout_us, int alertable);

// ---- condition variable ------------------------------------------------------

struct kvkl_cv {
    kvkl_list_entry waiters;  // waiter records on the waiting threads' stacks
    kvkl_spinlock lock;
};

void kvkl_cv_init(kvkl_cv* cv);
void kvkl_cv_destroy(kvkl_cv* cv);
// Waits for a signal; `held` is the caller's spin lock, held on entry and on
// return (released during the wait). 1 woken, 0 timed out, -1 alerted or
// interrupted. The caller's condition may have changed again by the time the
// lock is re-taken: re-check it in a loop.
int kvkl_cv_wait(kvkl_cv* cv, kvkl_spinlock* held, int64_t timeout_us, int alertable);
// 1 when a waiter was woken, 0 when there was none (the signal is not kept).
int kvkl_cv_signal(kvkl_cv* cv);
void kvkl_cv_broadcast(kvkl_cv* cv);

// ---- state variable ----------------------------------------------------------
// States of the driver's enumerations start at 1; 0 means not set.

struct kvkl_state {
    uint32_t value;  // read with kvkl_state_get; written only under `lock`
    kvkl_cv cv;
    kvkl_spinlock lock;
};

void kvkl_state_init(kvkl_state* s, uint32_t initial);
void kvkl_state_destroy(kvkl_state* s);
// Unlocked read of the current value.
inline uint32_t kvkl_state_get(const kvkl_state* s) { return __atomic_load_n(&s->value, __ATOMIC_ACQUIRE); }

// Moves to `new_value` when the current value is one of the `count` allowed
// values (count 0: always allowed); broadcasts when the value changes.
// `old` (optional) receives the value before. 1 when allowed; 0 when refused,
// and also for count 0 when the value already equals `new_value`.
int kvkl_state_transition(kvkl_state* s, uint32_t* old, uint32_t new_value, int count, ...);
int kvkl_state_set(kvkl_state* s, uint32_t new_value, int count, ...);
// 1 when the state word equals none of the values (or count is 0). No lock.
int kvkl_state_not_in(const kvkl_state* s, int count, ...);
int kvkl_state_word_not_in(const uint32_t* word, int count, ...);
// Waits (no timeout) until the value is one of the given values and returns
// WITH THE STATE'S LOCK HELD; release it with kvkl_state_unlock.
void kvkl_state_wait(kvkl_state* s, int count, ...);
// Timed form: 1 with the lock held when a value matched, 0 timed out or -1
// alerted (lock not held in both cases).
int kvkl_state_wait_timeout(kvkl_state* s, int64_t timeout_us, int alertable, int count, ...);
void kvkl_state_unlock(kvkl_state* s);
// Value - 1 and broadcast (a state used as a counter).
void kvkl_state_decrement(kvkl_state* s);
// The driver's one transition table (the block device entering checkpointing):
// takes the first row whose from-mask holds the current state, moves to its
// target unless it says stay, and returns its result; -1 when no row matches.
int kvkl_state_table_transition(kvkl_state* s);
// One 8-byte row of such a table: states whose bit is in the mask move to
// the target (unless it is KVKL_STATE_STAY) and the row's result is returned.
struct kvkl_state_table_row {
    uint32_t from_mask;  // bit n = state n
    int16_t target;
    int16_t result;  // -1 ends the table
};
static_assert(sizeof(kvkl_state_table_row) == 8);
constexpr int16_t KVKL_STATE_STAY = -1;
// The same over a caller's table.
int kvkl_state_table_apply(kvkl_state* s, const kvkl_state_table_row* table);
