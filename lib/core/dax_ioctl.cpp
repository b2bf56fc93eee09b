// Request transport over os/win32's DeviceIoControl.
#include "lib/core/dax_ioctl.h"

#include <cerrno>
#include <cstring>

#include "os/win32/win32.h"
#include "talvex/ioctl_records.h"

namespace {

// Win32 errors the system produces for the driver's statuses and by itself,
// and the error numbers they restore.
constexpr struct {
    uint32_t win32;
    int error;
} kWin32Map[] = {
    {1, ENOTTY},    {2, ENXIO},    {5, EACCES},   {6, EBADF},   {1785, EBADF}, {8, ENOMEM},
    {1450, ENOMEM}, {13, EFAULT},  {998, EFAULT}, {19, EROFS},  {22, EIO},     {38, EFBIG},
    {87, EINVAL},   {121, EAGAIN}, {122, E2BIG},  {170, EBUSY}, {1117, EPERM}, {1168, ENOENT},
};

// The driver's own error numbers travel as 0x4000 + e.
constexpr uint32_t kPassThroughBase = 0x4000;
constexpr uint32_t kPassThroughLast = 0x4FFF;

}  // namespace

void* dax_os_handle_to_native(dax_os_handle handle) { return reinterpret_cast<void*>(static_cast<intptr_t>(handle)); }

dax_os_handle dax_native_to_os_handle(void* native)
{
    return static_cast<dax_os_handle>(reinterpret_cast<intptr_t>(native));
}

int dax_win32_error_to_errno(uint32_t win32_error)
{
    int e = EIO;
    if (win32_error == 0) {
        e = 0;
    } else if (win32_error >= kPassThroughBase && win32_error <= kPassThroughLast) {
        e = static_cast<int>(win32_error - kPassThroughBase);
    } else {
        for (const auto& row : kWin32Map)
            if (row.win32 == win32_error) e = row.error;
    }
    errno = e;
    return -e;
}

int dax_failed_call_to_errno(uint32_t win32_error)
{
    const int r = dax_win32_error_to_errno(win32_error);
    if (r != 0) return r;
    // A failed call is never a success, whatever error its status maps to
    // (a driver status whose Win32 error or passed error number is 0).
    errno = EIO;
    return -EIO;
}

int dax_ioctl(dax_os_handle handle, uint32_t number, void* buffer)
{
    const DWORD size = VARKEL_IOC_SIZE(number);
    DWORD returned = 0;
    if (DeviceIoControl(dax_os_handle_to_native(handle), varkel_ioctl_ctl_code(number), buffer, size, buffer, size,
                        &returned, nullptr))
        return static_cast<int>(returned);
    return dax_failed_call_to_errno(GetLastError());
}

bool dax_api_compatible(uint32_t major, uint32_t minor)
{
    return major == VARKEL_IOCTL_API_MAJOR && minor >= VARKEL_IOCTL_API_MINOR;
}

bool dax_check_ioctl_api(dax_os_handle handle)
{
    varkel_ioctl_product_info rec{};
    DWORD returned = 0;
    // Sent directly, so that errno keeps the first request's ENOTTY.
    if (!DeviceIoControl(dax_os_handle_to_native(handle), varkel_ioctl_ctl_code(VARKEL_IOCTL_GET_PRODUCT_INFO), &rec,
                         sizeof rec, &rec, sizeof rec, &returned, nullptr))
        return false;
    return dax_api_compatible(rec.api_major, rec.api_minor);
}

int dax_ioctl_recheck(dax_os_handle handle, int result)
{
    if (errno == ENOTTY) (void)dax_check_ioctl_api(handle);
    return result;
}

int dax_ioctl_request(dax_os_handle handle, uint32_t number, void* buffer)
{
    errno = 0;
    const int result = dax_ioctl(handle, number, buffer);
    return dax_ioctl_recheck(handle, result);
}

int dax_get_ioctl_api_version(dax_os_handle handle, uint32_t* major, uint32_t* minor, bool* compatible)
{
    varkel_ioctl_api_version v{};
    const int r = dax_ioctl(handle, VARKEL_IOCTL_GET_API_VERSION, &v);
    if (r < 0) v = {};
    if (major) *major = v.major;
    if (minor) *minor = v.minor;
    if (compatible) *compatible = r >= 0 && dax_api_compatible(v.major, v.minor);
    return r;
}
