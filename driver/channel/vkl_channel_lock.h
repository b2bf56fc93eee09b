// The channel lock that keeps the block device's attach and a low-level
// format apart, and the channel's attach state that says what its exclusive
// holder is doing (1 free, 2 starting, ..., 6 in use, ..., 10 failed).
#pragma once

#include <cstdint>

struct nand_dev;

enum : uint32_t {
    VKL_CHANNEL_USER_NONE = 0,
    VKL_CHANNEL_USER_BDEV = 1,
    VKL_CHANNEL_USER_FORMAT = 2,
};

enum : uint32_t {
    VKL_ATTACH_STATE_IDLE = 1,
    VKL_ATTACH_STATE_STARTING = 2,
    VKL_ATTACH_STATE_CANCELLED = 3,
    VKL_ATTACH_STATE_IN_USE = 6,
};

// Takes the channel exclusively for `holder` (copied) when nobody holds it
// shared or exclusively: 0, or -16 (busy).
int vkl_channel_lock_exclusive(nand_dev* channel, const char* holder, uint32_t user_kind);
// Gives the channel back (exclusive holders only).
void vkl_channel_unlock(nand_dev* channel);
// Moves the attach state from `from` to `to`: 1 done, 0 it was not `from`.
int vkl_attach_state_move(nand_dev* channel, uint32_t from, uint32_t to);
// Sets the attach state and wakes its waiters.
void vkl_attach_state_set(nand_dev* channel, uint32_t value);
// Waits, without a time-out, until the attach state is 1 (free).
void vkl_channel_wait_idle(nand_dev* channel);
