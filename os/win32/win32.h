// The Win32 calls the library and the tools use, answered on Linux.
//
// Named semaphores: CreateSemaphoreA opens the lock file
// $TALVEX_ROOT/run/locks/<name>, held with flock while the one count is taken,
// so the system releases it when the holder dies; WaitForSingleObject waits
// now (0) or without time limit; ReleaseSemaphore gives back one count;
// CloseHandle closes them as it closes control devices.
//
// Control devices: CreateFileA on "\\.\kcdN" (also "\\.\kcdN\1", "/dev/kcdN",
// or the path of a control socket) connects to the driver host's socket
// $TALVEX_ROOT/run/kcdN and carries the rest of the name as the opened-name
// suffix; DeviceIoControl sends one request and answers the driver's reads and
// writes of this process's memory while it waits; CloseHandle disconnects.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

using BOOL = int;
using DWORD = uint32_t;
using HANDLE = void*;
using LPCSTR = const char*;
using LPVOID = void*;
using LPDWORD = DWORD*;
using LPOVERLAPPED = void*;
using LPSECURITY_ATTRIBUTES = void*;
using NTSTATUS = int32_t;
using LONG = int32_t;
using LPLONG = LONG*;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define OPEN_EXISTING 3u
#define FILE_ATTRIBUTE_NORMAL 0x80u

// Win32 errors this layer produces itself (others come from NTSTATUS values).
#define ERROR_SUCCESS 0u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_GEN_FAILURE 31u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_SEM_TIMEOUT 121u
#define ERROR_INVALID_NAME 123u
#define ERROR_TOO_MANY_POSTS 298u
#define ERROR_MR_MID_NOT_FOUND 317u
#define ERROR_NOACCESS 998u

DWORD GetLastError();
void SetLastError(DWORD error);

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                   DWORD flags, HANDLE template_file);
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in_buffer, DWORD in_size, LPVOID out_buffer, DWORD out_size,
                     LPDWORD bytes_returned, LPOVERLAPPED overlapped);
BOOL CloseHandle(HANDLE handle);

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu

// Null on failure. A named semaphore holds one count: initial count 1.
HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES security, LONG initial_count, LONG maximum_count, LPCSTR name);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL ReleaseSemaphore(HANDLE handle, LONG release_count, LPLONG previous_count);

// The system's own mapping of a driver's completion status to a Win32 error.
DWORD RtlNtStatusToDosError(NTSTATUS status);

namespace talvex::win32 {

// Where a device name leads: the control socket's path and the opened-name
// suffix carried at open. False when the name names no control device.
bool device_socket_path(const std::string& name, std::string* socket_path, std::string* suffix);

// $TALVEX_ROOT, or the default state directory.
std::string state_root();

// The bytes from the start of a request's buffer that the driver may copy
// (at least `in_len`): for a request whose record heads more of the same
// buffer, what `record` (its `in_len` bytes as sent) names.
uint64_t request_extent(uint32_t code, uint32_t in_len, const void* record);

// Whether a control client (of user `client_uid`) trusts the server at the
// other end of its socket with its memory: root, or the client's own user
// when it owns the sockets' directory (`dir`, the directory's status) too;
// another user's host never. A client that is root or in the admin group
// trusts a server of root's in a directory of root's that no one else may
// write, and no other.
bool server_trusted(bool privileged_client, uid_t client_uid, uid_t server_uid, const struct stat& dir);

// The admin group a driver host of root's under state_root() was given
// (--admin-group), as the host keeps it on its run/locks directory; false
// when it has none, or when the state root, run/ or run/locks is not
// root's alone (another user's tree names no admin group).
bool admin_group(gid_t* gid);
// Whether this process is an administrator's: root, or a member of that
// admin group.
bool privileged_client();
// Until cleared (null), every wait of this thread for the driver host (the
// connect and the open's reply of CreateFileA, the answer of DeviceIoControl)
// ends at `deadline`: such a wait fails with ERROR_SEM_TIMEOUT, and the
// connection is finished. A host that is stopped or hung cannot hold the
// caller longer than that.
void set_answer_deadline(const std::chrono::steady_clock::time_point* deadline);
// The deadline set for this thread, or null.
const std::chrono::steady_clock::time_point* answer_deadline();

// CloseHandle for a semaphore handle; false when the handle is none.
bool close_semaphore(HANDLE handle);

}  // namespace talvex::win32
