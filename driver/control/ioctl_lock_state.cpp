// The IOCTL lock's release, shared by the lock request and the close of the
// file that took it (driver/control/lock_handlers.cpp has the request).
#include "driver/control/ioctl_lock_state.h"

#include <atomic>

#include "driver/blockdev/varkel_control.h"
#include "driver/board/board_chan.h"
#include "driver/board/board_mgmt.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/channel/nand_dev.h"
#include "driver/control/ctl_common.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_sync.h"
#include "talvex/ioctl_lock.h"

void (*vkl_file_closed_hook)(nand_dev* channel, const void* file) = nullptr;

kvkl_fast_mutex* vkl_ioctl_lock_mutex()
{
    static kvkl_fast_mutex* m = [] {
        auto* p = new kvkl_fast_mutex;
        kvkl_fast_mutex_init(p);
        return p;
    }();
    return m;
}

void vkl_ioctl_lock_drop(pellix_pipeline* pipe, nand_dev* dev)
{
    // The lock's state is the board's (lock mode): a channel whose board
    // record was never made holds no lock.
    if (pellix_board_chan* b = dev->board_rec.peek()) {
        b->ioctl_lock_count.store(0);
        b->ioctl_lock_owner = VARKEL_LOCK_NO_OWNER;
    }
    if (vkl_ctl_chan* ctl = dev->ctl_rec.peek()) ctl->ioctl_lock_file = nullptr;
    if (pipe && dev->regs.write32) pellix_write_path_enable(pipe);
}

void varkel_control_file_closed(nand_dev* channel, const void* file)
{
    auto* pipe = static_cast<pellix_pipeline*>(channel->pipeline);
    nand_dev* dev = pipe && pipe->channels[0] ? pipe->channels[0] : channel;
    const vkl_ctl_chan* ctl = dev->ctl_rec.peek();
    const pellix_board_chan& lock = pellix_board_chan_view(dev);
    kvkl_fast_mutex_lock(vkl_ioctl_lock_mutex());
    if (lock.ioctl_lock_count.load() != 0 && ctl && ctl->ioctl_lock_file == file) {
        kvkl_print("%s: IOCTL lock of process %u released: its control device closed\n", KVKL_LOG_INFO,
                   pipe ? pipe->name : dev->name, lock.ioctl_lock_owner);
        vkl_ioctl_lock_drop(pipe, dev);
    }
    kvkl_fast_mutex_unlock(vkl_ioctl_lock_mutex());
}
