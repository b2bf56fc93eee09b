// Driver error numbers and their NTSTATUS translation, shared by the driver
// and the management library so that both ends restore the same number.
// Error numbers are negative POSIX numbers plus the driver's own values.
#pragma once
#include <cstdint>

#ifndef TALVEX_NTSTATUS_DEFINED
#define TALVEX_NTSTATUS_DEFINED
typedef int32_t NTSTATUS;
#endif

namespace talvex {

constexpr uint32_t NT_STATUS_SUCCESS = 0x00000000u;
constexpr uint32_t NT_STATUS_UNSUCCESSFUL = 0xC0000001u;
constexpr uint32_t NT_STATUS_BUFFER_OVERFLOW = 0x80000005u;
constexpr uint32_t NT_STATUS_INVALID_PARAMETER = 0xC000000Du;
constexpr uint32_t NT_STATUS_TIMEOUT = 0x00000102u;
constexpr uint32_t NT_STATUS_ALERTED = 0x00000101u;
constexpr uint32_t NT_STATUS_PENDING = 0x00000103u;
constexpr uint32_t NT_STATUS_BUFFER_TOO_SMALL = 0xC0000023u;
constexpr uint32_t NT_STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034u;
constexpr uint32_t NT_STATUS_OBJECT_NAME_COLLISION = 0xC0000035u;
constexpr uint32_t NT_STATUS_DEVICE_NOT_READY = 0xC00000A3u;
constexpr uint32_t NT_STATUS_NOT_SUPPORTED = 0xC00000BBu;
constexpr uint32_t NT_STATUS_INVALID_BLOCK_LENGTH = 0xC0000109u;
constexpr uint32_t NT_STATUS_DISK_OPERATION_FAILED = 0xC000016Au;
constexpr uint32_t NT_STATUS_INSUFF_SERVER_RESOURCES = 0xC0000205u;
// A second "no device" answer from below (translated as the first).
constexpr uint32_t NT_STATUS_NO_DEVICE_ALT = 0xC021000Bu;
// The driver's parameter overlays: a value refused, no memory for one.
constexpr uint32_t NT_STATUS_PARAM_REFUSED = 0x80000001u;
constexpr uint32_t NT_STATUS_PARAM_NO_MEMORY = 0x801C0001u;
// A negative error number without a row of its own, when the caller does not
// ask for the pass-through form.
constexpr uint32_t NT_STATUS_ERRNO_OTHER = 0xC0000122u;
// Pass-through form: base + (-error number), for error numbers up to 4,096.
constexpr uint32_t NT_STATUS_ERRNO_PASSTHROUGH_BASE = 0xC0014000u;
constexpr int32_t ERRNO_PASSTHROUGH_MAX = 4096;

// The driver's own error numbers (positive values; results are their negatives).
constexpr int32_t EUNCORRECTABLEECC = 1024;  // uncorrectable ECC error
constexpr int32_t EUECC_BMOK = 1025;  // uncorrectable, but the LEB-map record decoded
constexpr int32_t EVC_SPLIT_UNFINISHED = 1026;  // virtual-controller split or merge unfinished
constexpr int32_t EECC_VALIDATION_FAIL = 1027;  // ECC validation failure
constexpr int32_t ECHANNEL_START_FAILED = 1028;  // channel failed during start
constexpr int32_t EHARDWARE_FAILURE = 4096;  // hardware failure
constexpr int32_t EVSU_TYPE_UNNAMED = 88;  // a storage unit of a type the request cannot name
constexpr int32_t EVSU_UNKNOWN_FLAGS = 252;  // a storage-unit request with flags the driver does not know

// Named error numbers: X(number, NAME, message). Ends with the row of -1.
#define TALVEX_ERRNO_ROWS(X)                                \
    X(0, ENONE, "No error")                                 \
    X(1, EPERM, "Operation not permitted")                  \
    X(2, ENOENT, "No such file or directory")               \
    X(3, ESRCH, "No such process")                          \
    X(4, EINTR, "Interrupted system call")                  \
    X(5, EIO, "I/O error")                                  \
    X(6, ENXIO, "No such device or address")                \
    X(7, E2BIG, "Argument list too long")                   \
    X(8, ENOEXEC, "Exec format error")                      \
    X(9, EBADF, "Bad file number")                          \
    X(10, ECHILD, "No child processes")                     \
    X(11, EAGAIN, "Try again")                              \
    X(12, ENOMEM, "Out of memory")                          \
    X(13, EACCES, "Permission denied")                      \
    X(14, EFAULT, "Bad address")                            \
    X(16, EBUSY, "Device or resource busy")                 \
    X(17, EEXIST, "File exists")                            \
    X(18, EXDEV, "Cross-device link")                       \
    X(19, ENODEV, "No such device")                         \
    X(20, ENOTDIR, "Not a directory")                       \
    X(21, EISDIR, "Is a directory")                         \
    X(22, EINVAL, "Invalid argument")                       \
    X(23, ENFILE, "File table overflow")                    \
    X(24, EMFILE, "Too many open files")                    \
    X(25, ENOTTY, "Not a typewriter")                       \
    X(27, EFBIG, "File too large")                          \
    X(28, ENOSPC, "No space left on device")                \
    X(29, ESPIPE, "Illegal seek")                           \
    X(30, EROFS, "Read-only file system")                   \
    X(31, EMLINK, "Too many links")                         \
    X(32, EPIPE, "Broken pipe")                             \
    X(33, EDOM, "Math argument out of domain of func")      \
    X(34, ERANGE, "Math result not representable")          \
    X(1024, EUNCORRECTABLEECC, "Uncorrectable ECC error")   \
    X(1025, EUECC_BMOK, "Uncorrectable ECC error")          \
    X(1027, EECC_VALIDATION_FAIL, "ECC validation failure") \
    X(-1, EUNKNOWN, "Unknown error")

// Error number <-> NTSTATUS: X(error number, NTSTATUS, NTSTATUS name).
// Each row translates both ways.
#define TALVEX_ERRNO_NTSTATUS_ROWS(X)                 \
    X(1, 0xC0000183u, STATUS_DRIVER_INTERNAL_ERROR)   \
    X(2, 0xC0000225u, STATUS_NOT_FOUND)               \
    X(5, 0xC0000184u, STATUS_INVALID_DEVICE_STATE)    \
    X(6, 0xC000000Eu, STATUS_NO_SUCH_DEVICE)          \
    X(9, 0xC0000014u, STATUS_UNRECOGNIZED_MEDIA)      \
    X(11, 0xC00000B5u, STATUS_IO_TIMEOUT)             \
    X(12, 0xC000009Au, STATUS_INSUFFICIENT_RESOURCES) \
    X(13, 0xC0000022u, STATUS_ACCESS_DENIED)          \
    X(14, 0xC0000005u, STATUS_ACCESS_VIOLATION)       \
    X(16, 0x80000011u, STATUS_DEVICE_BUSY)            \
    X(22, 0xC00000FAu, STATUS_INVALID_PARAMETER_12)   \
    X(25, 0xC0000010u, STATUS_INVALID_DEVICE_REQUEST) \
    X(30, 0xC00000A2u, STATUS_MEDIA_WRITE_PROTECTED)

// Further NTSTATUS values that arrive from below and map to an error number
// (one way only): X(NTSTATUS, error number).
#define TALVEX_NTSTATUS_EXTRA_ROWS(X) \
    X(0xC000009Du, 6)                 \
    X(NT_STATUS_NO_DEVICE_ALT, 6)     \
    X(0xC00000E5u, 5)                 \
    X(0xC0000185u, 5)

#define TALVEX_X_NTSTATUS_CONST(e, st, name) constexpr uint32_t NT_##name = st;
TALVEX_ERRNO_NTSTATUS_ROWS(TALVEX_X_NTSTATUS_CONST)
#undef TALVEX_X_NTSTATUS_CONST

// Result (negative error number, or a byte count >= 0) -> NTSTATUS.
// `byte_count`, when given, receives the result for results >= 0.
// `pass_through`: an error number without a row of its own (up to 4,096)
// becomes base + number, so that it can be restored; otherwise the generic
// status.
inline uint32_t errno_to_ntstatus(int32_t result, uint32_t* byte_count, bool pass_through)
{
    if (result >= 0) {
        if (byte_count) *byte_count = static_cast<uint32_t>(result);
        return NT_STATUS_SUCCESS;
    }
    const int64_t e = -static_cast<int64_t>(result);
#define TALVEX_X_TO_NT(num, st, name) \
    if (e == (num)) return st;
    TALVEX_ERRNO_NTSTATUS_ROWS(TALVEX_X_TO_NT)
#undef TALVEX_X_TO_NT
    if (pass_through && e <= ERRNO_PASSTHROUGH_MAX) return NT_STATUS_ERRNO_PASSTHROUGH_BASE + static_cast<uint32_t>(e);
    return NT_STATUS_ERRNO_OTHER;
}

// NTSTATUS -> result. Every status that errno_to_ntstatus produces comes back
// as the number it was made from (the generic status as -22).
inline int32_t ntstatus_to_errno(uint32_t status)
{
    if (status == NT_STATUS_SUCCESS) return 0;
#define TALVEX_X_FROM_NT(num, st, name) \
    if (status == (st)) return -(num);
    TALVEX_ERRNO_NTSTATUS_ROWS(TALVEX_X_FROM_NT)
#undef TALVEX_X_FROM_NT
#define TALVEX_X_FROM_NT_EXTRA(st, num) \
    if (status == (st)) return -(num);
    TALVEX_NTSTATUS_EXTRA_ROWS(TALVEX_X_FROM_NT_EXTRA)
#undef TALVEX_X_FROM_NT_EXTRA
    if (status > NT_STATUS_ERRNO_PASSTHROUGH_BASE &&
        status <= NT_STATUS_ERRNO_PASSTHROUGH_BASE + static_cast<uint32_t>(ERRNO_PASSTHROUGH_MAX))
        return -static_cast<int32_t>(status - NT_STATUS_ERRNO_PASSTHROUGH_BASE);
    return -22;
}

}  // namespace talvex
