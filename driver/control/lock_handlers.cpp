// The IOCTL lock, the module-parameter requests and the echo.
//
// The lock gives one opened file of one process exclusive management of a
// card. Its holder is the process the transport names (the peer's
// credentials), never the record's process-id field; it is released when the
// file that took it closes, so a holder that dies frees it. Only the holder
// may release it; the clear (for a lock left behind) is kept for root.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "driver/blockdev/vkl_blockdev.h"
#include "driver/board/board_chan.h"
#include "driver/board/board_mgmt.h"
#include "driver/board/pellix_card.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/sync_helpers.h"
#include "driver/control/control_ioctl.h"
#include "driver/control/ctl_bdev.h"
#include "driver/control/ctl_common.h"
#include "driver/control/ioctl_lock_state.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_sync.h"
#include "driver/platform/services/kvkl_thread.h"
#include "talvex/ioctl_lock.h"
#include "talvex/ioctl_param.h"

namespace {

constexpr uint32_t REG_THROTTLE_WRITE = 0x94;
constexpr uint32_t REG_WRITE_PATH = 0xC00;
constexpr uint32_t REG_WRITE_PATH_CTRL = 0xC10;
constexpr uint32_t REG_INTR_CONTROL = 0x500;
constexpr uint32_t INTR_LOCK = 1u << 26;
constexpr uint32_t LOCK_THROTTLE = 1000000;

void fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// Stops the controller's write path for the lock's holder.
void lock_engage(pellix_pipeline* pipe, nand_dev* dev)
{
    if (pipe && pipe->master == pipe && dev->regs.write32) {
        // The management processor's channel throttles its whole chain.
        if (pellix_board* b = pellix_board_get(pipe))
            // The card's monitor thread reads the base as it paces writes.
            __atomic_store_n(&b->thr.base[PELLIX_THROTTLE_WRITE], LOCK_THROTTLE, __ATOMIC_RELAXED);
        for (nand_dev* c = dev; c; c = c->next_channel) {
            pellix_reg_write(c, REG_THROTTLE_WRITE, LOCK_THROTTLE);
            fence();
        }
    }
    if (const vkl_ctl_bdev_ref ref(dev); ref) varkel_sync_barrier(&ref.get()->log, VARKEL_SYNC_DURABLE);
    if (!dev->regs.write32) return;
    pellix_reg_write(dev, REG_WRITE_PATH, 0);
    fence();
    pellix_reg_write(dev, REG_WRITE_PATH_CTRL, 2);
    fence();
    if (pipe && !pellix_in_minimal_mode(pipe)) {
        dev->strict_sync.store(uint8_t(1), std::memory_order_relaxed);
        pellix_reg_write(dev, REG_INTR_CONTROL, pellix_reg_read(dev, REG_INTR_CONTROL) | INTR_LOCK);
    }
}

}  // namespace

int vkl_ioctl_lock(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_lock rec;
    if (kvkl_copy_from_user(&rec, user, sizeof rec)) return -EFAULT;
    vkl_ctl_chan* ctl = vkl_ctl_chan_of(dev);
    // Lock mode is the board's state (it refuses what the mode forbids); the
    // file that took the lock is this layer's.
    pellix_board_chan* lk = pellix_board_chan_of(dev);
    if (!ctl || !lk) return -ENOMEM;
    const kvkl_caller me = kvkl_current_caller();
    const char* name = pipe ? pipe->name : dev->name;
    int rc = 0;
    kvkl_fast_mutex_lock(vkl_ioctl_lock_mutex());
    const bool held = lk->ioctl_lock_count.load() != 0;
    const bool mine = held && lk->ioctl_lock_owner == me.pid && ctl->ioctl_lock_file == me.file;
    switch (rec.command) {
    case VARKEL_LOCK_ACQUIRE:
        if (lk->ioctl_lock_count.fetch_add(1) + 1 > 1) {
            lk->ioctl_lock_count.fetch_sub(1);
            rc = -EBUSY;
            break;
        }
        lk->ioctl_lock_owner = me.pid;
        ctl->ioctl_lock_file = me.file;
        // From now on a closing file may hold a lock to release.
        __atomic_store_n(&vkl_file_closed_hook, &varkel_control_file_closed, __ATOMIC_RELEASE);
        lock_engage(pipe, dev);
        break;
    case VARKEL_LOCK_RELEASE:
        if (!held) {
            rc = -EINVAL;
        } else if (!mine) {
            kvkl_print("%s: IOCTL lock held by process %u, not released for process %u\n", KVKL_LOG_WARN, name,
                       lk->ioctl_lock_owner, me.pid);
            rc = -EPERM;
        } else {
            vkl_ioctl_lock_drop(pipe, dev);
        }
        break;
    case VARKEL_LOCK_QUERY: rc = held ? -EBUSY : 0; break;
    case VARKEL_LOCK_CLEAR:
        // A lock left behind is freed when its file closes; clearing another
        // process's lock is kept for root.
        if (held && !mine && me.uid != 0) {
            rc = -EPERM;
            break;
        }
        vkl_ioctl_lock_drop(pipe, dev);
        break;
    default: kvkl_fast_mutex_unlock(vkl_ioctl_lock_mutex()); return -EINVAL;
    }
    rec.pid = lk->ioctl_lock_owner;
    kvkl_fast_mutex_unlock(vkl_ioctl_lock_mutex());
    if (kvkl_copy_to_user(user, &rec, sizeof rec)) return -EFAULT;
    return rc;
}

int vkl_ioctl_param_list(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev*)
{
    const size_t size = size_t(kvkl_param_count) * VARKEL_PARAM_NAME_LEN;
    std::unique_ptr<char, decltype(&kvkl_free)> buf(static_cast<char*>(kvkl_zalloc(size + 8, KVKL_TAG_VALUE)),
                                                    &kvkl_free);
    if (!buf) return -ENOMEM;
    varkel_ioctl_param_names head;
    if (kvkl_copy_from_user(&head, user, sizeof head)) return -EFAULT;
    if (head.size != size) return -ENOMEM;
    uint32_t len = 0;
    int rc = kvkl_param_list_names(&len, buf.get() + 8, size);
    if (rc == 0 && kvkl_copy_to_user(static_cast<char*>(user) + 8, buf.get() + 8, size)) rc = -EFAULT;
    return rc;
}

int vkl_ioctl_param_get(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev*)
{
    std::unique_ptr<varkel_ioctl_param, decltype(&kvkl_free)> rec(
        static_cast<varkel_ioctl_param*>(kvkl_zalloc(sizeof(varkel_ioctl_param), KVKL_TAG_VALUE)), &kvkl_free);
    if (!rec) return -ENOMEM;
    if (kvkl_copy_from_user(rec.get(), user, sizeof *rec)) return -EFAULT;
    const int rc = kvkl_param_get(rec.get());
    return kvkl_copy_to_user(user, rec.get(), sizeof *rec) ? -EFAULT : rc;
}

int vkl_ioctl_param_set(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev*)
{
    std::unique_ptr<varkel_ioctl_param_set, decltype(&kvkl_free)> rec(
        static_cast<varkel_ioctl_param_set*>(kvkl_zalloc(sizeof(varkel_ioctl_param_set), KVKL_TAG_VALUE)), &kvkl_free);
    if (!rec) return -ENOMEM;
    if (kvkl_copy_from_user(rec.get(), user, sizeof *rec)) return -EFAULT;
    return kvkl_param_set(rec.get());
}

int vkl_ioctl_echo(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    if (!vkl_ctl_bdev_ref(dev)) return -ENODEV;
    uint32_t word;
    if (kvkl_copy_from_user(&word, user, sizeof word) ||
        kvkl_copy_to_user(static_cast<char*>(user) + offsetof(varkel_ioctl_echo, echo), &word, sizeof word))
        return -EFAULT;
    return VARKEL_ECHO_RESULT;
}
