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

// ---- wrappers with more to them ----------------------------------------------------------
// The first adapter block (160 bytes) of the adapter information.
int dax_get_adapter_block(dax_os_handle handle, uint8_t* out);
// A 16-byte MID location header at the start of the clear-MID record.
int dax_mid_write(dax_os_handle handle, const uint8_t* header);
int dax_reload_mid(dax_os_handle handle);
int dax_dump_registers(dax_os_handle handle, uint32_t flags);
int dax_clear_power_peaks(dax_os_handle handle, uint32_t mask);
int dax_reserved_09(dax_os_handle handle, uint32_t value);
int dax_control_60(dax_os_handle handle);
int dax_set_control_0a(const dax_channel_record* channel, uint32_t value);
// The state byte on success, else the request's (negative) result.
int dax_beacon_query(dax_os_handle handle);
int dax_attach(dax_os_handle handle, uint32_t mode);
int dax_detach(dax_os_handle handle);
int dax_detach_prepare(dax_os_handle handle, uint32_t* answer);

// The governor's four regulators for the caller: percent, period,
// accumulator, updates and a level (0, 10, 20 or 30).
struct dax_governor_stats {
    float average_percent;
    uint32_t period_s;
    uint64_t accumulator;
    uint64_t updates;
    uint32_t level;
    uint32_t unused28;
};
static_assert(sizeof(dax_governor_stats) == 32);
int dax_get_governor_stats(dax_os_handle handle, dax_governor_stats* out);

// The 112-byte map record of one LEB.
struct varkel_ioctl_leb_map_entries;
int dax_get_leb_map_entries(dax_os_handle handle, uint32_t channel, uint16_t leb, varkel_ioctl_leb_map_entries* out);
// LEBs of [first, first + count) in use, or on failure the error number.
int dax_count_good_lebs(dax_os_handle handle, uint32_t channel, uint16_t first, uint32_t count);
int dax_leb_lwl_retired(dax_os_handle handle, uint16_t leb, uint32_t* flag);
int dax_leb_is_mapped(const dax_channel_record* channel, uint16_t leb, uint32_t* flag);

// ---- module parameters ---------------------------------------------------------------------
struct varkel_ioctl_param;
struct varkel_ioctl_param_count;
int dax_param_count(dax_os_handle handle, varkel_ioctl_param_count* pair);
// `list`: {u32 size; u32; names (size bytes)}; -12 without memory.
int dax_param_names(dax_os_handle handle, uint8_t* list);
// 22 without a driver.
int dax_param_get(dax_os_handle handle, varkel_ioctl_param* record);
// Sets, reads back and persists the value in the driver's registry
// parameters (not for read-only ones): 0; the driver's negative errno; 22
// without a driver; when the value is not persisted, the registry's error
// (a Win32 code, as dax_registry_set_u32 gives it; DAX_REGISTRY_DAMAGED for
// a damaged values file), or 1 for a value of no kind the registry keeps.
int dax_param_set(dax_os_handle handle, varkel_ioctl_param* record);
// Every parameter in an array allocated for the caller (free with delete[]):
// the count, -1 when memory is short, or the first error.
int dax_param_get_all(dax_os_handle handle, varkel_ioctl_param** out);
