// The IOCTL-lock handle: the driver's per-card lock seen from one process.
#include "lib/core/dax_ops.h"
#include "lib/core/dax_requests.h"
#include "talvex/ioctl_lock.h"

#include <cerrno>
#include <new>
#include <unistd.h>

namespace dax {

dax_error_code tvx_ioctl_lock_handle::create_by_name(tvx_ioctl_lock_handle** out, dax_error_record* err,
                                                     const char* name)
{
    *out = nullptr;
    auto* h = new (std::nothrow) tvx_ioctl_lock_handle();
    if (!h) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    // A name that makes no card handle still makes a lock handle; its
    // operations then find no device.
    if (name) tvx_handle::create_by_path(&h->card, nullptr, name);
    h->put_u32_value(DAX_ATTR_TVX_IOCTL_LOCK_OWNER_PID, 0);
    *out = h;
    return 0;
}

tvx_ioctl_lock_handle::~tvx_ioctl_lock_handle()
{
    drop_hold();
    delete card;
}

void tvx_ioctl_lock_handle::drop_hold()
{
    if (holding) card->close(nullptr);
    holding = false;
}

bool tvx_ioctl_lock_handle::send(uint32_t command, uint32_t pid, int* result, int* error, uint32_t* holder)
{
    if (!card || card->open(nullptr) != 0) return false;
    varkel_ioctl_lock r{command, pid};
    errno = 0;
    *result = dax_ioctl_request(card->device()->handle, VARKEL_IOCTL_LOCK, &r);
    *error = errno;
    if (holder) *holder = r.pid;
    card->close(nullptr);
    return true;
}

dax_error_code tvx_ioctl_lock_handle::internal_failure(int error, dax_error_record* err)
{
    (void)error;
    return dax_set_errorf(DAX_ERR_INTERNAL_FAILURE, err, card->device_path());
}

dax_error_code tvx_ioctl_lock_handle::query(bool* held, dax_error_record* err)
{
    *held = false;
    int rc = 0, error = 0;
    uint32_t holder = 0;
    if (!send(VARKEL_LOCK_QUERY, 0, &rc, &error, &holder)) return dax_set_error(DAX_ERR_DEVICE_NOT_FOUND, err);
    if (rc >= 0) return 0;
    if (error == EBUSY) {
        *held = true;
        put_u32_value(DAX_ATTR_TVX_IOCTL_LOCK_OWNER_PID, holder);
        return 0;
    }
    return internal_failure(error, err);
}

dax_error_code tvx_ioctl_lock_handle::acquire(bool* acquired, dax_error_record* err)
{
    *acquired = false;
    int rc = 0, error = 0;
    const uint32_t pid = uint32_t(getpid());
    // The driver frees a lock when the file that took it closes: the card is
    // opened once more before the request and stays open while this handle
    // holds the lock.
    const bool extra_open = !holding && card && card->open(nullptr) == 0;
    if (!send(VARKEL_LOCK_ACQUIRE, pid, &rc, &error, nullptr)) return dax_set_error(DAX_ERR_DEVICE_NOT_FOUND, err);
    if (rc >= 0) {
        *acquired = true;
        put_u32_value(DAX_ATTR_TVX_IOCTL_LOCK_OWNER_PID, pid);
        if (extra_open) holding = true;
        return 0;
    }
    if (extra_open) card->close(nullptr);
    // Another holder: not an error; the caller may query who it is.
    if (error == EBUSY) return 0;
    return internal_failure(error, err);
}

dax_error_code tvx_ioctl_lock_handle::release(dax_error_record* err)
{
    int rc = 0, error = 0;
    if (!send(VARKEL_LOCK_RELEASE, 0, &rc, &error, nullptr)) return dax_set_error(DAX_ERR_DEVICE_NOT_FOUND, err);
    if (rc >= 0) {
        drop_hold();
        return 0;
    }
    if (error == EINVAL) return dax_set_error(DAX_ERR_ALREADY_IN_STATE, err);
    return internal_failure(error, err);
}

dax_error_code tvx_ioctl_lock_handle::clear_lock(dax_error_record* err)
{
    int rc = 0, error = 0;
    if (!send(VARKEL_LOCK_CLEAR, 0, &rc, &error, nullptr)) return dax_set_error(DAX_ERR_DEVICE_NOT_FOUND, err);
    if (rc >= 0) {
        drop_hold();
        return 0;
    }
    return internal_failure(error, err);
}

}  // namespace dax
