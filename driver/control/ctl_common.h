// Helpers the control handlers share: guarded copies, names, the card's
// management channel, the caller's identity and the channel's shares.
#pragma once
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "driver/channel/nand_dev.h"
#include "driver/platform/services/kvkl_thread.h"

struct nand_dev;
struct pellix_pipeline;

inline int vkl_ctl_copy_in(void* dst, const void* user, size_t len)
{
    return kvkl_copy_from_user(dst, user, len) ? -EFAULT : 0;
}
inline int vkl_ctl_copy_out(void* user, const void* src, size_t len)
{
    return kvkl_copy_to_user(user, src, len) ? -EFAULT : 0;
}

const char* vkl_ctl_pipe_name(const pellix_pipeline* pipe);
// The channel that carries the card's management processor (the master's).
nand_dev* vkl_ctl_management_channel(nand_dev* dev);
// A u32 channel index of a record: below the pipeline's channel count.
bool vkl_ctl_channel_ok(const pellix_pipeline* pipe, uint32_t channel);

// The opener (control-device file) whose request the calling thread serves;
// null for callers inside the driver. Set by the device-control entry around
// the dispatcher.
void vkl_ctl_set_caller(const void* file);
const void* vkl_ctl_caller(void);

// Channel-open shares, by opener (under the channel's fast mutex): 0, -16
// while the block device or a format holds the channel or every slot is
// taken by other openers.
int vkl_ctl_share_take(nand_dev* dev);
// 0, or -22 when the calling opener holds no share.
int vkl_ctl_share_release(nand_dev* dev);
// Gives back every share an opener still holds (the file is closing).
void vkl_ctl_share_drop_file(nand_dev* dev, const void* file);

// The control device's record of a channel (the IOCTL lock's count and owner
// stay in the channel record: the card's monitor reads them).
struct vkl_ctl_chan {
    // Channel-open shares by the opener (control-device file) that took them,
    // under user_mutex: destructive requests of another opener wait for them.
    const void* share_file[8];
    uint32_t share_count[8];
    const void* ioctl_lock_file;  // the opened file that took the IOCTL lock (released when it closes)
    std::atomic<uint32_t> ll_buffer_busy;  // a low-level request stages its data in ll_buffer
    // Staging buffer of low-level requests (PELLIX_LL_BUFFER_BYTES), made by
    // the first request that stages data (under ll_buffer_busy), freed with
    // the channel; null before, or when memory ran out.
    void* ll_buffer;
};
// The channel's control record, made on first use; null when memory runs out.
inline vkl_ctl_chan* vkl_ctl_chan_of(nand_dev* dev) { return dev->ctl_rec.get(); }

// Runs a destructive action only while nobody else uses the channel: no
// block device attached, no format, no share of another opener. Holds the
// channel's fast mutex across the action, so that neither an attach nor a
// channel open can slip in. The action's result, or -16.
int vkl_ctl_run_exclusive(nand_dev* dev, int (*action)(void* ctx, nand_dev* dev), void* ctx);
