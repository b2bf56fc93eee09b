// The library's request transport: a portable request number becomes a
// device-control call on an open control device, and a failure comes back as
// the driver's error number.
#pragma once
#include <cstdint>

// An opened control device's OS handle, kept as a 32-bit signed integer; -1 is none.
typedef int32_t dax_os_handle;

// Bytes the driver reported, or the negated error number with errno set.
int dax_ioctl(dax_os_handle handle, uint32_t number, void* buffer);
// Sets errno to the error number of a Win32 error and returns its negation (0 for 0).
int dax_win32_error_to_errno(uint32_t win32_error);
// The same for the error of a call that failed: never 0 (EIO where the error maps to 0).
int dax_failed_call_to_errno(uint32_t win32_error);
// Sends the product-information request; whether the driver's interface is compatible.
bool dax_check_ioctl_api(dax_os_handle handle);
// After a request: when errno is ENOTTY asks the driver once for its interface
// version; returns `result` unchanged.
int dax_ioctl_recheck(dax_os_handle handle, int result);
// The request convention: errno = 0, send, recheck after ENOTTY.
int dax_ioctl_request(dax_os_handle handle, uint32_t number, void* buffer);
// Sends VARKEL_IOCTL_GET_API_VERSION; on failure both numbers are 0 and the
// interface is not compatible. The request's result.
int dax_get_ioctl_api_version(dax_os_handle handle, uint32_t* major, uint32_t* minor, bool* compatible);
// The interface rule: major exactly VARKEL_IOCTL_API_MAJOR, minor VARKEL_IOCTL_API_MINOR or more.
bool dax_api_compatible(uint32_t major, uint32_t minor);

// Between the library's integer handles and the platform's.
void* dax_os_handle_to_native(dax_os_handle handle);
dax_os_handle dax_native_to_os_handle(void* native);
