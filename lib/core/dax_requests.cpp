// Request wrappers (see dax_requests.h); the plain ones come from one table.
#include "lib/core/dax_requests.h"

#include "talvex/ioctl_lebmap.h"
#include "talvex/ioctl_lock.h"

#define DAX_PLAIN_REQUEST(function, request)                                 \
    int function(dax_os_handle handle, void* record)                        \
    {                                                                        \
        return dax_ioctl_request(handle, VARKEL_IOCTL_##request, record);   \
    }
#include "lib/core/dax_requests.def"
#undef DAX_PLAIN_REQUEST

namespace {

int lock_command(dax_os_handle handle, uint32_t command, uint32_t pid, uint32_t* holder)
{
    varkel_ioctl_lock r{command, pid};
    const int rc = dax_ioctl_request(handle, VARKEL_IOCTL_LOCK, &r);
    if (holder) *holder = r.pid;
    return rc;
}

} // namespace

int dax_lock_acquire(dax_os_handle handle, uint32_t pid)
{
    return lock_command(handle, VARKEL_LOCK_ACQUIRE, pid, nullptr);
}

int dax_lock_release(dax_os_handle handle)
{
    return lock_command(handle, VARKEL_LOCK_RELEASE, 0, nullptr);
}

int dax_lock_query(dax_os_handle handle, uint32_t* pid)
{
    return lock_command(handle, VARKEL_LOCK_QUERY, 0, pid);
}

int dax_lock_clear(dax_os_handle handle)
{
    return lock_command(handle, VARKEL_LOCK_CLEAR, 0, nullptr);
}

int dax_update_leb_map(dax_os_handle handle, bool on)
{
    uint32_t flag = on ? 1u : 0u;
    return dax_ioctl_request(handle, VARKEL_IOCTL_UPDATE_LEB_MAP, &flag);
}

int dax_mel_playback_begin(dax_os_handle handle)
{
    if (const int rc = dax_ioctl_request(handle, VARKEL_IOCTL_RESET_LEB_MAP, nullptr)) return rc;
    return dax_update_leb_map(handle, true);
}

int dax_mel_playback_end(const dax_channel_record* channel)
{
    return dax_update_leb_map(channel->device->handle, false);
}

int dax_channel_has_leb_map(const dax_channel_record* channel)
{
    varkel_ioctl_leb_map_state r{channel->channel, 0};
    const int rc = dax_ioctl_request(channel->device->handle, VARKEL_IOCTL_HAS_LEB_MAP, &r);
    if (rc < 0) return rc;
    return r.present ? 0 : -2;
}
