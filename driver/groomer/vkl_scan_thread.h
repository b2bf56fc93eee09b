// The life of the scanner's and the scan selector's thread records: both
// carry `lock`, `cv`, `awake` and `flags` (stop requested, ended) and hang
// off the log behind a pointer that a lock of their own guards, so that a
// wake from any thread never meets a record being freed. Start publishes
// the record before its thread runs; stop asks the thread to end, waits for
// its last act and only then frees the record.
#pragma once

#include <cerrno>

#include "driver/channel/nand_dev.h"
#include "driver/groomer/vkl_scanner.h"
#include "driver/log/vkl_log.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

namespace vkl_scan_thread {

template <class R>
void free_record(R* r)
{
    kvkl_cv_destroy(&r->cv);
    kvkl_spin_lock_destroy(&r->lock);
    kvkl_free(r);
}

// The thread's last act: ended, not awake, every waiter woken.
template <class R>
void end(R* r)
{
    kvkl_spin_lock(&r->lock);
    __atomic_fetch_or(&r->flags, VKL_SCAN_ENDED, __ATOMIC_ACQ_REL);
    r->awake = 0;
    kvkl_cv_broadcast(&r->cv);
    kvkl_spin_unlock(&r->lock);
}

template <class R>
bool stop_requested(const R* r)
{
    return __atomic_load_n(&r->flags, __ATOMIC_ACQUIRE) & VKL_SCAN_STOP;
}

// Allocates and zeroes the record, lets `prepare` fill it, publishes it in
// `slot` (-EBUSY when one is there), calls `published` and starts the
// thread "<card><suffix>"; a thread that cannot start takes the record
// back out (`unpublished` undoes `published`). No groomer or channel: 0,
// nothing started.
template <class R, class Prepare, class Published, class Unpublished>
int start(vkl_log* log, R*& slot, kvkl_spinlock* slot_lock, void (*body)(void*), const char* suffix,
          const char* no_memory, Prepare prepare, Published published, Unpublished unpublished)
{
    const char* name = log->dev ? pellix_dev_name(log->dev) : "kcd??";
    if (!log->groomer || !log->dev) return 0;
    auto* r = static_cast<R*>(kvkl_zalloc(sizeof(R), KVKL_TAG_KOBJ));
    if (!r) {
        kvkl_print(no_memory, KVKL_LOG_ERROR, name);
        return -ENOMEM;
    }
    r->log = log;
    r->awake = 1;
    kvkl_spin_lock_init(&r->lock);
    kvkl_cv_init(&r->cv);
    prepare(r);
    kvkl_spin_lock(slot_lock);
    if (slot) {
        kvkl_spin_unlock(slot_lock);
        free_record(r);
        return -EBUSY;
    }
    __atomic_store_n(&slot, r, __ATOMIC_RELEASE);
    kvkl_spin_unlock(slot_lock);
    published(r);
    const int rc = kvkl_create_thread(body, r, static_cast<pellix_pipeline*>(log->dev->pipeline), "%s%s", name, suffix);
    if (rc) {
        kvkl_spin_lock(slot_lock);
        __atomic_store_n(&slot, static_cast<R*>(nullptr), __ATOMIC_RELEASE);
        kvkl_spin_unlock(slot_lock);
        unpublished(r);
        free_record(r);
    }
    return rc;
}

// Takes the record out of `slot`, lets `unpublish` drop what reads it from
// outside, asks the thread to stop (waking it unless it works), waits for
// its end and frees the record. Nothing there: nothing done.
template <class R, class Unpublish>
void stop(R*& slot, kvkl_spinlock* slot_lock, Unpublish unpublish)
{
    kvkl_spin_lock(slot_lock);
    R* r = slot;
    __atomic_store_n(&slot, static_cast<R*>(nullptr), __ATOMIC_RELEASE);
    kvkl_spin_unlock(slot_lock);
    if (!r) return;
    unpublish(r);
    kvkl_spin_lock(&r->lock);
    __atomic_fetch_or(&r->flags, VKL_SCAN_STOP, __ATOMIC_ACQ_REL);
    if (!r->awake) kvkl_cv_broadcast(&r->cv);
    while (!(__atomic_load_n(&r->flags, __ATOMIC_ACQUIRE) & VKL_SCAN_ENDED))
        kvkl_cv_wait(&r->cv, &r->lock, KVKL_WAIT_FOREVER, 0);
    r->awake = 1;
    kvkl_spin_unlock(&r->lock);
    free_record(r);
}

}  // namespace vkl_scan_thread
