// Groom and scan requests: how an erase block gets on and off the four lists
// of the groomer control block through its process state, the deferral of
// requests made while the log is not running, and the return of an EB that
// could not be groomed once the host has rewritten all its sectors.
//
// The log lock guards the four lists, the groom reason and the deferred-
// reclaim flag; the process state's own lock is taken inside it.
#include <atomic>
#include <cerrno>

#include "driver/channel/geometry.h"
#include "driver/channel/lebmap_record.h"
#include "driver/channel/nand_dev.h"
#include "driver/groomer/vkl_groom_engine.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/groomer/vkl_scanner.h"
#include "driver/log/vkl_log.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

// The channel's attach state once attach has the device running.
constexpr uint32_t ATTACH_STATE_RUNNING = 6;

// The urgent-groom table: from-set, target, result (state 4 matches row 1).
const kvkl_state_table_row URGENT_ROWS[] = {
    {(1u << VKL_LEB_PROC_NORMAL) | (1u << VKL_LEB_PROC_SCAN), int16_t(VKL_LEB_PROC_PENDING_URGENT_GROOM), 2},
    {(1u << VKL_LEB_PROC_PENDING_NORMAL_SCAN) | (1u << VKL_LEB_PROC_PENDING_URGENT_SCAN) | (1u << VKL_LEB_PROC_SCAN) |
         (1u << VKL_LEB_PROC_PENDING_NORMAL_GROOM),
     int16_t(VKL_LEB_PROC_PENDING_URGENT_GROOM), 1},
    {(1u << VKL_LEB_PROC_PENDING_URGENT_GROOM) | (1u << VKL_LEB_PROC_GROOM) | (1u << VKL_LEB_PROC_DATA_INTEGRITY_FAIL) |
         (1u << VKL_LEB_PROC_BRICK),
     KVKL_STATE_STAY, 0},
    {0, -1, -1},
};

// The range is half-open and its end is summed in 32 bits: with first_eb 4 and eb_count 100, EBs 4
// to 103 pass and 104 does not. It also fails while the EB array is null, so a caller may index
// log->ebs[eb] once this returned true.
bool in_log(const vkl_log* log, uint32_t eb)
{
    return eb >= log->first_eb && eb < uint32_t(log->first_eb) + log->eb_count && log->ebs;
}

// An EB that holds log data: not a copy of the LEB map, inside it, data role.
bool data_eb(const vkl_log* log, uint32_t eb)
{
    nand_dev* dev = log->dev;
    // Without a LEB map each EB that is not a map copy counts as data. With a map, an EB lacking a
    // record is refused just like one of another role.
    if (!dev || pellix_leb_is_map_copy(dev, eb)) return false;
    const pellix_lebmap_leb_record* r = pellix_leb_record(dev, eb);
    return !dev->lebmap || (r && r->role == PELLIX_LEB_ROLE_DATA);
}

// A compacting log does not count as running here, so requests made during compaction are
// deferred. Quiescing does count, which is why the urgent groom request tests for the plain
// running state again before it lists an EB.
bool log_running(vkl_log* log)
{
    const uint32_t s = kvkl_state_get(&log->state);
    return s == VKL_LOG_RUNNING || s == VKL_LOG_AGENTS_QUIESCING;
}

// The flag word holds more than one deferral bit, hence the atomic OR. Without a device or an info
// record for the EB, the request is dropped silently. vkl_groomer_run_deferred takes the bits off
// again.
void set_deferral(vkl_log* log, uint32_t eb, uint32_t bit)
{
    if (pellix_eb_info* info = log->dev ? pellix_eb_info_get(log->dev, eb) : nullptr)
        std::atomic_ref<uint32_t>(info->flags).fetch_or(bit);
}

// Call with the log lock held. An entry linked to itself is on no list, and each removal restores
// that form, so one test serves for all four lists and a second unlink does nothing.
void unlink_locked(vkl_log_eb* e)
{
    if (!kvkl_list_empty(&e->groom_link)) kvkl_list_remove_init(&e->groom_link);
}

// The array is indexed by the absolute EB number, so the pointer difference needs no first_eb
// added.
uint16_t eb_number(vkl_log* log, vkl_log_eb* e) { return uint16_t(e - log->ebs); }

}  // namespace

// Returns 0 for a request that was queued, deferred or needless, and a negative errno for an EB
// that is out of range, holds no log data or is in a state the table does not know.
int vkl_leb_request_urgent_groom(vkl_log* log, uint32_t eb)
{
    vkl_groomer* g = log->groomer;
    if (!g) return 0;
    if (!in_log(log, eb)) return -EBADF;
    if (!data_eb(log, eb)) return -ENOSPC;
    vkl_log_eb* e = &log->ebs[eb];
    if (kvkl_state_get(&e->func_state) == VKL_LEB_FUNC_ERASED) return 0;
    if (!log_running(log)) {
        set_deferral(log, eb, VKL_EBI_GROOM_DEFERRED);
        return 0;
    }
    const bool running = kvkl_state_get(&log->state) == VKL_LOG_RUNNING;
    kvkl_spin_lock(&log->lock);
    // Result 2 means the EB was on no list, 1 that it may still be linked for a scan or a normal
    // groom, and 0 that it is already urgent, being groomed or failed, and stays as it is. A
    // scanned EB matches both upper rows, so their order decides that it yields 2.
    int r = kvkl_state_table_apply(&e->proc_state, URGENT_ROWS);
    // The EB has one link for all lists; it must leave the old list before it joins the urgent
    // one, or both chains break.
    if (r == 1) unlink_locked(e);
    if ((r == 1 || r == 2) && running) {
        kvkl_list_insert_tail(&g->urgent_list, &e->groom_link);
        e->groom_reason = VKL_GROOM_REASON_URGENT;
    }
    kvkl_spin_unlock(&log->lock);
    if (r < 0) return -EINVAL;
    // The wake comes after the unlock, so the engine does not start by waiting for the log lock
    // held here.
    if ((r == 1 || r == 2) && running) vkl_groomer_wake(g);
    return 0;
}

// A return of 0 means queued or, without a groomer or scanner, deferred. -EBUSY means the process
// state does not allow the request, for example because a groom is already pending.
int vkl_leb_request_scan(vkl_log* log, uint32_t eb, int urgent)
{
    vkl_groomer* g = log->groomer;
    // The disabled scanner only keeps its own selector from asking: what
    // other layers ask for is still scanned. Without a scanner to take it,
    // the request waits on the EB for the next one.
    if (!g || !__atomic_load_n(&log->scanner, __ATOMIC_ACQUIRE)) {
        // The bound is the device's EB count, not the log's range, because the flag lives in the
        // device's EB info and this path does not touch log->ebs.
        if (log->dev && eb < log->dev->num_erase_blocks) set_deferral(log, eb, VKL_EBI_SCAN_DEFERRED);
        return 0;
    }
    if (!in_log(log, eb)) return -EBADF;
    if (!data_eb(log, eb)) return -ENOSPC;
    if (!log_running(log)) {
        set_deferral(log, eb, VKL_EBI_SCAN_DEFERRED);
        // The scan has been noted on the EB although an error is returned, so the caller need not
        // ask again.
        return -EINVAL;
    }
    vkl_log_eb* e = &log->ebs[eb];
    int rc = 0;
    kvkl_spin_lock(&log->lock);
    if (urgent) {
        // An urgent request may also overtake a normal scan that is still pending. That EB is
        // linked on the normal list, hence the unlink before the insert.
        if (kvkl_state_set(&e->proc_state, VKL_LEB_PROC_PENDING_URGENT_SCAN, 2, VKL_LEB_PROC_NORMAL,
                           VKL_LEB_PROC_PENDING_NORMAL_SCAN)) {
            unlink_locked(e);
            kvkl_list_insert_tail(&g->urgent_scan_list, &e->groom_link);
        } else {
            rc = -EBUSY;
        }
    } else if (kvkl_state_set(&e->proc_state, VKL_LEB_PROC_PENDING_NORMAL_SCAN, 1, VKL_LEB_PROC_NORMAL)) {
        // Only an EB in the normal state gets here, and such an EB is on no list, so no unlink is
        // needed.
        kvkl_list_insert_tail(&g->normal_scan_list, &e->groom_link);
    } else {
        rc = -EBUSY;
    }
    if (rc == 0) (urgent ? g->scan_urgent_requests : g->scan_normal_requests)++;
    kvkl_spin_unlock(&log->lock);
    if (rc == 0) vkl_scanner_wake(log);
    return rc;
}

// Urgent scans go first, each list in order of arrival. The EB returned is in the scan state and
// on no list; the scanner ends that with vkl_leb_scan_done.
vkl_log_eb* vkl_leb_next_to_scan(vkl_log* log)
{
    vkl_groomer* g = log->groomer;
    if (!g) return nullptr;
    kvkl_spin_lock(&log->lock);
    kvkl_list_entry* l = kvkl_list_remove_head(&g->urgent_scan_list);
    if (!l) l = kvkl_list_remove_head(&g->normal_scan_list);
    vkl_log_eb* e = nullptr;
    if (l) {
        // Linking the entry to itself marks it as unlisted, which unlink_locked relies on if a
        // groom request comes in during the scan.
        kvkl_list_init(l);
        e = KVKL_CONTAINING_RECORD(l, vkl_log_eb, groom_link);
        kvkl_state_set(&e->proc_state, VKL_LEB_PROC_SCAN, 0);
    }
    kvkl_spin_unlock(&log->lock);
    return e;
}

void vkl_leb_scan_done(vkl_log* log, vkl_log_eb* e)
{
    kvkl_spin_lock(&log->lock);
    // The change applies only from the scan state. If a groom was requested meanwhile, the EB is
    // already pending on a groom list, and setting it to normal would contradict that.
    kvkl_state_set(&e->proc_state, VKL_LEB_PROC_NORMAL, 1, VKL_LEB_PROC_SCAN);
    kvkl_spin_unlock(&log->lock);
}

// Queues a normal groom and returns 0, or -1 if refused. Unlike the urgent request it neither
// defers nor wakes the engine.
int vkl_leb_request_groom(vkl_log* log, uint32_t eb, uint32_t reason)
{
    vkl_groomer* g = log->groomer;
    if (!g || !in_log(log, eb)) return -1;
    vkl_log_eb* e = &log->ebs[eb];
    kvkl_spin_lock(&log->lock);
    // An EB that is pending urgently, being groomed or failed is refused, so a normal request
    // cannot downgrade an urgent one.
    if (!kvkl_state_set(&e->proc_state, VKL_LEB_PROC_PENDING_NORMAL_GROOM, 4, VKL_LEB_PROC_NORMAL,
                        VKL_LEB_PROC_PENDING_NORMAL_SCAN, VKL_LEB_PROC_PENDING_URGENT_SCAN, VKL_LEB_PROC_SCAN)) {
        kvkl_spin_unlock(&log->lock);
        return -1;
    }
    e->groom_reason = reason;
    unlink_locked(e);
    // Most valid packets first; equal counts keep their arrival order.
    const uint32_t valid = __atomic_load_n(&e->valid_packets, __ATOMIC_ACQUIRE);
    // With 90, 70, 70 and 40 listed, a new 70 stops at the 40 and goes in before it, behind its
    // equals. If no entry is smaller, the walk ends at the list head, and inserting before that
    // appends. Counts that change later do not move an entry.
    kvkl_list_entry* at = g->normal_list.flink;
    for (; at != &g->normal_list; at = at->flink) {
        vkl_log_eb* o = KVKL_CONTAINING_RECORD(at, vkl_log_eb, groom_link);
        if (__atomic_load_n(&o->valid_packets, __ATOMIC_ACQUIRE) < valid) break;
    }
    kvkl_list_insert_tail(at, &e->groom_link);  // before `at`
    kvkl_spin_unlock(&log->lock);
    return 0;
}

// The groomer must exist. The normal list is tried only when the urgent one is empty, and
// *from_urgent is written only when an EB is returned.
vkl_log_eb* vkl_leb_next_to_groom(vkl_log* log, uint8_t* from_urgent)
{
    vkl_groomer* g = log->groomer;
    kvkl_spin_lock(&log->lock);
    vkl_log_eb* e = nullptr;
    for (int urgent = 1; urgent >= 0 && !e; urgent--) {
        kvkl_list_entry* list = urgent ? &g->urgent_list : &g->normal_list;
        kvkl_list_entry* l = kvkl_list_remove_head(list);
        if (!l) continue;
        kvkl_list_init(l);
        e = KVKL_CONTAINING_RECORD(l, vkl_log_eb, groom_link);
        kvkl_state_set(&e->proc_state, VKL_LEB_PROC_GROOM, 0);
        *from_urgent = uint8_t(urgent);
    }
    kvkl_spin_unlock(&log->lock);
    return e;
}

// Puts an EB whose groom did not finish at the head of the normal list, whatever its valid count
// and whichever list it came from, so it is the next pick after the urgent ones. Nothing happens
// unless it is still in the groom state.
void vkl_leb_requeue_groom(vkl_groomer* g, vkl_log_eb* e)
{
    vkl_log* log = g->log;
    kvkl_spin_lock(&log->lock);
    if (kvkl_state_set(&e->proc_state, VKL_LEB_PROC_PENDING_NORMAL_GROOM, 1, VKL_LEB_PROC_GROOM)) {
        unlink_locked(e);
        kvkl_list_insert_head(&g->normal_list, &e->groom_link);
    }
    kvkl_spin_unlock(&log->lock);
}

void vkl_leb_release_groom(vkl_log* log, vkl_log_eb* e)
{
    kvkl_spin_lock(&log->lock);
    kvkl_state_set(&e->proc_state, VKL_LEB_PROC_NORMAL, 1, VKL_LEB_PROC_GROOM);
    e->groom_reason = 0;
    e->deferred_reclaim = 0;
    kvkl_spin_unlock(&log->lock);
    // The waiters are completed with status 0 after the unlock, when the EB's state and reason are
    // already reset.
    vkl_log_eb_complete_waiters(e, 0);
}

bool vkl_groomer_has_work(vkl_groomer* g)
{
    vkl_log* log = g->log;
    kvkl_spin_lock(&log->lock);
    bool work = !kvkl_list_empty(&g->urgent_list) || !kvkl_list_empty(&g->normal_list);
    kvkl_spin_unlock(&log->lock);
    return work;
}

void vkl_groomer_run_deferred(vkl_log* log)
{
    nand_dev* dev = log->dev;
    // An EB that does not hold data now is skipped with its flags kept, so a later pass can still
    // serve it.
    for (uint32_t eb = log->first_eb; eb < uint32_t(log->first_eb) + log->eb_count; eb++) {
        pellix_eb_info* info = pellix_eb_info_get(dev, eb);
        if (!info || !data_eb(log, eb)) continue;
        std::atomic_ref<uint32_t> flags(info->flags);
        if (flags.load() & VKL_EBI_GROOM_DEFERRED) {
            // The bit is cleared before the request is made: if the log has stopped running, the
            // request sets it again, and clearing afterwards would lose that new deferral.
            flags.fetch_and(~uint32_t(VKL_EBI_GROOM_DEFERRED));
            vkl_leb_request_urgent_groom(log, eb);
        } else if (flags.load() & VKL_EBI_SCAN_DEFERRED) {
            flags.fetch_and(~uint32_t(VKL_EBI_SCAN_DEFERRED));
            vkl_leb_request_scan(log, eb, 1);
        }
    }
}

void vkl_groomer_poll_deferred(nand_dev* dev)
{
    vkl_log* log = vkl_log_of(dev);
    if (!log || !log->groomer || dev->attach_state.load(std::memory_order_acquire) != ATTACH_STATE_RUNNING ||
        kvkl_state_get(&log->state) != VKL_LOG_RUNNING)
        return;
    vkl_groomer* g = log->groomer;
    kvkl_spin_lock(&g->lock);
    const bool selector = g->gselect != nullptr;
    kvkl_spin_unlock(&g->lock);
    // The deferred requests take the log lock: they run outside the control
    // block's spin lock, on the worker only while a selector exists.
    if (selector) vkl_groomer_run_deferred(log);
}

// The EB number is not checked, so it must lie in the log. This first test takes no log lock and
// only filters out the common case.
void vkl_groomer_check_failed_leb(vkl_log* log, uint16_t eb)
{
    vkl_log_eb* e = &log->ebs[eb];
    if (kvkl_state_get(&e->proc_state) != VKL_LEB_PROC_DATA_INTEGRITY_FAIL ||
        __atomic_load_n(&e->valid_packets, __ATOMIC_ACQUIRE) != 0)
        return;
    // This conditional change decides between concurrent callers: only the one that moves the EB
    // out of the failed state goes on to lower the failed count, so each failure is taken off
    // once.
    if (!kvkl_state_set(&e->proc_state, VKL_LEB_PROC_NORMAL, 1, VKL_LEB_PROC_DATA_INTEGRITY_FAIL)) return;
    const uint32_t before = __atomic_fetch_sub(&log->failed_ebs, 1u, __ATOMIC_ACQ_REL);
    const char* name = vkl_groomer_card(log);
    // fetch_sub returns the old value, so 1 means this was the last failed EB. Throttling is
    // lifted only if groom failures caused it; a reduced mode with another reason stays.
    if (before == 1 && log->owner && log->owner_ops) {
        uint32_t reason = 0;
        if (log->owner_ops->write_mode(log, &reason) == VKL_WRITE_MODE_REDUCED &&
            reason == VKL_WRITE_MODE_REASON_GROOM_FAILURES) {
            log->owner_ops->set_write_mode(log, VKL_WRITE_MODE_NORMAL, 0);
            kvkl_print("%s: removing write throttling due to data integrity failure.\n", KVKL_LOG_VERBOSE, name);
        }
    }
    kvkl_print("%s: EB %d emptied of failed data\n", KVKL_LOG_VERBOSE, name, int(eb_number(log, e)));
}
