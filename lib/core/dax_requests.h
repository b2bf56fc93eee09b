// Request wrappers: one small function per control request, sending it on an
// open handle by the request convention (errno cleared, interface re-check
// after ENOTTY) and returning the driver's result; and the few wrappers that
// do more than send (the lock commands, the LEB-map update pair that frames
// a media-event-log playback, the map-state queries).
#pragma once
#include "lib/core/dax_device.h"
#include "lib/core/dax_ioctl.h"

#include <cstdint>

#define DAX_PLAIN_REQUEST(function, request) int function(dax_os_handle handle, void* record);
#include "lib/core/dax_requests.def"
#undef DAX_PLAIN_REQUEST

// VARKEL_IOCTL_LOCK with its four commands.
int dax_lock_acquire(dax_os_handle handle, uint32_t pid);
int dax_lock_release(dax_os_handle handle);
// The holder's process id to `pid` (when given) once the driver answered.
int dax_lock_query(dax_os_handle handle, uint32_t* pid);
int dax_lock_clear(dax_os_handle handle);

// VARKEL_IOCTL_UPDATE_LEB_MAP with 1 (deferred-update mode) or 0 (leave it,
// persisting what was added meanwhile).
int dax_update_leb_map(dax_os_handle handle, bool on);
// Resets the driver's map and log, then enters deferred-update mode; a
// refused reset is returned and the mode is not entered.
int dax_mel_playback_begin(dax_os_handle handle);
// Leaves deferred-update mode on the channel's device.
int dax_mel_playback_end(const dax_channel_record* channel);
// 0 when the channel has a map, -2 when not, else the request's result.
int dax_channel_has_leb_map(const dax_channel_record* channel);
