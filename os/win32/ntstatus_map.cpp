// NTSTATUS to Win32 error, as the system maps a completed request's status for
// the caller of DeviceIoControl. Covers the statuses the driver completes with.
#include "os/win32/win32.h"

namespace {

#define TALVEX_NTSTATUS_MAP(X)                                                             \
    X(0x00000000u, 0u) /* STATUS_SUCCESS */                                                \
    X(0xC0000001u, 31u) /* STATUS_UNSUCCESSFUL -> ERROR_GEN_FAILURE */                     \
    X(0xC0000005u, 998u) /* STATUS_ACCESS_VIOLATION -> ERROR_NOACCESS */                   \
    X(0xC0000008u, 6u) /* STATUS_INVALID_HANDLE */                                         \
    X(0xC000000Du, 87u) /* STATUS_INVALID_PARAMETER */                                     \
    X(0xC000000Eu, 2u) /* STATUS_NO_SUCH_DEVICE -> ERROR_FILE_NOT_FOUND */                 \
    X(0xC0000010u, 1u) /* STATUS_INVALID_DEVICE_REQUEST -> ERROR_INVALID_FUNCTION */       \
    X(0xC0000014u, 1785u) /* STATUS_UNRECOGNIZED_MEDIA */                                  \
    X(0xC0000017u, 8u) /* STATUS_NO_MEMORY */                                              \
    X(0xC0000022u, 5u) /* STATUS_ACCESS_DENIED */                                          \
    X(0xC0000023u, 122u) /* STATUS_BUFFER_TOO_SMALL -> ERROR_INSUFFICIENT_BUFFER */        \
    X(0xC0000034u, 2u) /* STATUS_OBJECT_NAME_NOT_FOUND */                                  \
    X(0xC000009Au, 1450u) /* STATUS_INSUFFICIENT_RESOURCES -> ERROR_NO_SYSTEM_RESOURCES */ \
    X(0xC00000A2u, 19u) /* STATUS_MEDIA_WRITE_PROTECTED -> ERROR_WRITE_PROTECT */          \
    X(0xC00000A3u, 21u) /* STATUS_DEVICE_NOT_READY -> ERROR_NOT_READY */                   \
    X(0xC00000B5u, 121u) /* STATUS_IO_TIMEOUT -> ERROR_SEM_TIMEOUT */                      \
    X(0xC00000FAu, 87u) /* STATUS_INVALID_PARAMETER_2 */                                   \
    X(0xC0000122u, 1210u) /* STATUS_INVALID_COMPUTER_NAME */                               \
    X(0xC0000183u, 1117u) /* STATUS_DRIVER_INTERNAL_ERROR -> ERROR_IO_DEVICE */            \
    X(0xC0000184u, 22u) /* STATUS_INVALID_DEVICE_STATE -> ERROR_BAD_COMMAND */             \
    X(0xC0000225u, 1168u) /* STATUS_NOT_FOUND */                                           \
    X(0x80000011u, 170u) /* STATUS_DEVICE_BUSY -> ERROR_BUSY */

struct StatusRow {
    uint32_t status;
    DWORD error;
};

constexpr StatusRow kStatusMap[] = {
#define TALVEX_STATUS_ROW(status, error) {status, error},
    TALVEX_NTSTATUS_MAP(TALVEX_STATUS_ROW)
#undef TALVEX_STATUS_ROW
};

}  // namespace

DWORD RtlNtStatusToDosError(NTSTATUS status)
{
    const uint32_t s = static_cast<uint32_t>(status);
    for (const StatusRow& row : kStatusMap)
        if (row.status == s) return row.error;
    // Error statuses of facility 1 carry a Win32 error in their low word: the
    // driver passes its own error numbers as 0xC0014000 + e.
    if ((s & 0xFFFF0000u) == 0xC0010000u) return s & 0xFFFFu;
    return ERROR_MR_MID_NOT_FOUND;
}
