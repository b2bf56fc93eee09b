// The scan selector of an attached log (see vkl_scanner.h): wakes once per
// EB slot of the day, lets the LEB map refresh itself, asks for a scan of
// every EB whose daily slot (or extra interval) has passed and wakes the
// scanner.
#include <atomic>
#include <cerrno>
#include <pthread.h>

#include "driver/board/lebmap.h"
#include "driver/channel/geometry.h"
#include "driver/channel/lebmap_record.h"
#include "driver/channel/nand_dev.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/groomer/vkl_scan_thread.h"
#include "driver/groomer/vkl_scanner.h"
#include "driver/log/vkl_log.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

// One lock serves the scan_selector pointer of every log; start and stop hold it just long enough
// to test, set or clear that pointer.
kvkl_spinlock g_selector_ptr_lock = {PTHREAD_MUTEX_INITIALIZER, 0};

bool stop_requested(const vkl_scan_selector* s) { return vkl_scan_thread::stop_requested(s); }

// Length of a tick in microseconds, e.g. 4000 at 250 ticks per second; a rate of 0 counts as 1 so
// that the division holds.
uint64_t tick_us() { return 1000000 / (kvkl_ticks_per_second() ? kvkl_ticks_per_second() : 1); }

void end_thread(vkl_scan_selector* s) { vkl_scan_thread::end(s); }

uint32_t log_end(const vkl_log* log) { return uint32_t(log->first_eb) + log->eb_count; }

// Dates each EB to its latest slot already passed, less than a day ago, so that the daily rule
// does not make the whole log due right after the attach.
void give_slots(vkl_log* log, int64_t now_s)
{
    nand_dev* dev = log->dev;
    for (uint32_t eb = log->first_eb; eb < log_end(log); eb++)
        if (pellix_eb_info* info = pellix_eb_info_get(dev, eb))
            std::atomic_ref<uint32_t>(info->scan_slot).store(uint32_t(vkl_scan_slot(dev->num_erase_blocks, eb, now_s)));
}

bool lists_empty(vkl_log* log)
{
    vkl_groomer* g = log->groomer;
    kvkl_spin_lock(&log->lock);
    const bool empty = kvkl_list_empty(&g->urgent_scan_list) && kvkl_list_empty(&g->normal_scan_list);
    kvkl_spin_unlock(&log->lock);
    return empty;
}

void selector_thread(void* arg)
{
    auto* s = static_cast<vkl_scan_selector*>(arg);
    vkl_log* log = s->log;
    nand_dev* dev = log->dev;
    // The division by the EB count comes first, so the fraction of a millisecond is lost: 7000 EBs
    // give 12342 ms, hence a period of 12342000 us.
    const uint64_t period = uint64_t(86400000) / (dev->num_erase_blocks ? dev->num_erase_blocks : 1) * 1000;
    kvkl_state_wait(&log->state, 3, VKL_LOG_RUNNING, VKL_LOG_AGENTS_QUIESCING, VKL_LOG_UNRECOVERABLE_ERROR);
    const uint32_t state = kvkl_state_get(&log->state);
    kvkl_state_unlock(&log->state);
    if (state != VKL_LOG_RUNNING) {
        // vkl_scan_selector_stop waits for the ended flag, so every way out of this thread must
        // pass through end_thread.
        end_thread(s);
        return;
    }
    give_slots(log, vkl_scan_now_s());
    while (!stop_requested(s)) {
        kvkl_spin_lock(&s->lock);
        uint64_t left = period;
        // A wait that returns 1 goes round again for the rest of the time; another result, or less
        // than a tick left, ends it. `awake` changes under the lock, which is how stop knows
        // whether it has to broadcast.
        while (!stop_requested(s) && left >= tick_us()) {
            s->awake = 0;
            const uint64_t t0 = kvkl_time_us();
            const int r = kvkl_cv_wait(&s->cv, &s->lock, int64_t(left), 0);
            s->awake = 1;
            if (r != 1) break;
            const uint64_t spent = kvkl_time_us() - t0;
            left = spent >= left ? 0 : left - spent;
        }
        kvkl_spin_unlock(&s->lock);
        if (stop_requested(s)) break;
        pellix_lebmap_refresh(dev);
        std::atomic_ref<uint64_t>(log->groomer.load()->scan.selector_wakeups).fetch_add(1, std::memory_order_relaxed);
        vkl_scan_selector_queue_due(log, vkl_scan_now_s());
        // lists_empty has dropped the log's lock by now; the wake takes the scanner's lock, under
        // which the scanner itself takes the log's.
        if (!lists_empty(log)) vkl_scanner_wake(log);
    }
    end_thread(s);
}

}  // namespace

// The slot is only read here. vkl_scanner_work_eb moves it when the scan begins, so until then the
// EB stays due at each wake.
void vkl_scan_selector_queue_due(vkl_log* log, int64_t now_s)
{
    vkl_groomer* g = log->groomer;
    nand_dev* dev = log->dev;
    if (!g || !__atomic_load_n(&g->scanner_enabled, __ATOMIC_ACQUIRE) || !log->ebs) return;
    for (uint32_t eb = log->first_eb; eb < log_end(log); eb++) {
        const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, eb);
        const pellix_eb_info* info = pellix_eb_info_get(dev, eb);
        if (!rec || !info || pellix_leb_is_map_copy(dev, eb) || rec->role != PELLIX_LEB_ROLE_DATA) continue;
        vkl_log_eb* e = &log->ebs[eb];
        const uint32_t fs = kvkl_state_get(&e->func_state);
        // An EB in some other process, or neither being written nor closed, is passed over; its
        // old slot makes it a candidate again at the next wake.
        if (kvkl_state_get(&e->proc_state) != VKL_LEB_PROC_NORMAL ||
            (fs != VKL_LEB_FUNC_WRITING && fs != VKL_LEB_FUNC_CLOSED))
            continue;
        if (vkl_scan_due(std::atomic_ref<const uint32_t>(info->scan_slot).load(),
                         std::atomic_ref<const uint32_t>(info->scan_interval).load(), now_s))
            vkl_leb_request_scan(log, eb, 0);
    }
}

int vkl_scan_selector_start(vkl_log* log)
{
    // The selector's record needs no further fields and has no information nodes, so all the hooks
    // are empty.
    auto nothing = [](vkl_scan_selector*) {};
    return vkl_scan_thread::start(log, log->scan_selector, &g_selector_ptr_lock, selector_thread, "-sselect",
                                  "%s ERROR: Unable to alloc memory for scan selector, thread exiting.\n", nothing,
                                  nothing, nothing);
}

void vkl_scan_selector_stop(vkl_log* log)
{
    vkl_scan_thread::stop(log->scan_selector, &g_selector_ptr_lock, [](vkl_scan_selector*) {});
}
