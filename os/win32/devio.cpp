// Control-device client: CreateFileA / DeviceIoControl / CloseHandle over the
// driver host's per-card Unix socket (frames in talvex/ioctl_transport.h).
#include "os/win32/win32.h"

#include "talvex/frame_io.h"
#include "talvex/ioctl_transport.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <mutex>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

using talvex::frame::read_full;
using talvex::frame::read_header;
using talvex::frame::send_frame;
using talvex::frame::write_full;

thread_local DWORD t_last_error = 0;

struct DeviceHandle {
    int fd = -1;
    bool bounded = false;  // its socket carries a deadline's time-outs
    std::mutex lock;  // one request at a time on a connection
};

thread_local bool t_deadline_set = false;
thread_local std::chrono::steady_clock::time_point t_deadline;

// Gives `fd` the time left before the thread's deadline as its send and
// receive time-outs (none when no deadline is set and it had none); false
// when the deadline has passed.
bool apply_deadline(int fd, bool* bounded)
{
    timeval tv{};
    if (t_deadline_set) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(t_deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) return false;
        tv.tv_sec = static_cast<time_t>(left / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(left % 1000000);
    } else if (!*bounded) {
        return true;
    }
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    *bounded = t_deadline_set;
    return true;
}

// A socket call that failed because its time-out ran out.
bool timed_out(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS; }

std::mutex g_handles_lock;
// Handles are small multiples of 4, as the system hands them out, so that
// callers may keep them in 32 bits.
uintptr_t g_next_handle = 0;
std::unordered_map<HANDLE, std::shared_ptr<DeviceHandle>>& handles()
{
    static auto* map = new std::unordered_map<HANDLE, std::shared_ptr<DeviceHandle>>();
    return *map;
}

std::shared_ptr<DeviceHandle> lookup(HANDLE h)
{
    std::lock_guard<std::mutex> g(g_handles_lock);
    auto it = handles().find(h);
    return it == handles().end() ? nullptr : it->second;
}

// Copies between this process's memory and a buffer without trusting the
// address: the kernel checks the range against our own mappings and answers a
// fault instead of letting us touch an unmapped or read-only page. Where
// process_vm_readv/writev are missing (user-mode emulation of another
// architecture), a pipe does the same: the kernel copies the range into or out
// of the pipe and answers EFAULT for a range we cannot read or write.
std::atomic<bool> g_use_pipe{false};

struct CopyPipe {
    int fd[2] = {-1, -1};
    ~CopyPipe()
    {
        if (fd[0] >= 0) ::close(fd[0]);
        if (fd[1] >= 0) ::close(fd[1]);
    }
    bool ready() { return fd[0] >= 0 || ::pipe2(fd, O_CLOEXEC) == 0; }
};
thread_local CopyPipe t_pipe;
constexpr size_t kPipeChunk = 4096;  // below the pipe's capacity: a write never blocks

// Empties the pipe after a failed step, so the next copy starts clean.
void drain_pipe(size_t len)
{
    char sink[kPipeChunk];
    while (len > 0) {
        ssize_t n = ::read(t_pipe.fd[0], sink, len < sizeof sink ? len : sizeof sink);
        if (n <= 0) return;
        len -= static_cast<size_t>(n);
    }
}

bool pipe_copy(char* dst, const char* src, size_t len)
{
    if (!t_pipe.ready()) return false;
    while (len > 0) {
        const size_t n = len < kPipeChunk ? len : kPipeChunk;
        ssize_t w = ::write(t_pipe.fd[1], src, n);
        if (w != static_cast<ssize_t>(n)) {
            if (w > 0) drain_pipe(static_cast<size_t>(w));
            return false;
        }
        ssize_t r = ::read(t_pipe.fd[0], dst, n);
        if (r != static_cast<ssize_t>(n)) {
            drain_pipe(r > 0 ? n - static_cast<size_t>(r) : n);
            return false;
        }
        src += n;
        dst += n;
        len -= n;
    }
    return true;
}

bool range_ok(uint64_t address, size_t len) { return address <= UINTPTR_MAX && len <= UINTPTR_MAX - address; }

bool guarded_read(uint64_t address, void* dst, size_t len)
{
    if (len == 0) return true;
    if (!range_ok(address, len)) return false;
    void* user = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
    if (!g_use_pipe.load(std::memory_order_relaxed)) {
        iovec local{dst, len};
        iovec remote{user, len};
        ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
        if (n >= 0 || errno != ENOSYS) return n == static_cast<ssize_t>(len);
        g_use_pipe.store(true);
    }
    return pipe_copy(static_cast<char*>(dst), static_cast<const char*>(user), len);
}

bool guarded_write(uint64_t address, const void* src, size_t len)
{
    if (len == 0) return true;
    if (!range_ok(address, len)) return false;
    void* user = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
    if (!g_use_pipe.load(std::memory_order_relaxed)) {
        iovec local{const_cast<void*>(src), len};
        iovec remote{user, len};
        ssize_t n = ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0);
        if (n >= 0 || errno != ENOSYS) return n == static_cast<ssize_t>(len);
        g_use_pipe.store(true);
    }
    return pipe_copy(static_cast<char*>(user), static_cast<const char*>(src), len);
}

bool is_socket(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool peer_trusted(int fd, const std::string& socket_path)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    const size_t slash = socket_path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : socket_path.substr(0, slash);
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 &&
           talvex::win32::server_trusted(talvex::win32::privileged_client(), ::geteuid(), cred.uid, st);
}

// The ranges of the caller's memory a request's copies may reach: its
// declared buffers and what its record names beyond them.
struct CopyRanges {
    uint64_t at[3] = {}, len[3] = {};
    bool holds(uint64_t address, uint64_t length) const
    {
        for (int i = 0; i < 3; i++)
            if (len[i] && address >= at[i] && length <= len[i] && address - at[i] <= len[i] - length) return true;
        return length == 0;
    }
};

bool parse_card_name(std::string_view rest, std::string* card, std::string* suffix)
{
    // "kcd" digits, then an optional suffix starting with '\' or '/'.
    if (rest.substr(0, 3) != "kcd") return false;
    size_t i = 3;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    if (i == 3 || i - 3 > 4) return false;
    if (i < rest.size() && rest[i] != '\\' && rest[i] != '/') return false;
    *card = std::string(rest.substr(0, i));
    *suffix = std::string(rest.substr(i));
    return true;
}

// errno tells the exchange with the host why it broke off (a time-out among
// others), but the caller's errno is its own: a failed request's caller still
// reads its error there after a follow-up request or open succeeds.
struct errno_kept {
    int saved = errno;
    errno_kept() = default;
    errno_kept(const errno_kept&) = delete;
    errno_kept& operator=(const errno_kept&) = delete;
    ~errno_kept() { errno = saved; }
};

}  // namespace

namespace talvex::win32 {

bool admin_group(gid_t* gid)
{
    // The host gives its admin group the semaphores' lock directory (set-group-id,
    // the group's to write). Only a tree no one but root controls says which
    // group that is: the state root, run/ and run/locks root's, none of them
    // a link below the root, and none writable by anyone but root (run/locks
    // by the group it names). A tree of another user's names no admin group.
    auto roots = [](const struct stat& st) {
        return S_ISDIR(st.st_mode) && st.st_uid == 0 && !(st.st_mode & S_IWOTH) &&
               (!(st.st_mode & S_IWGRP) || st.st_gid == 0);
    };
    const int root_fd = ::open(state_root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return false;
    const int run_fd = ::openat(root_fd, "run", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int locks_fd = run_fd < 0 ? -1 : ::openat(run_fd, "locks", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat root, run, locks;
    const bool known = locks_fd >= 0 && ::fstat(root_fd, &root) == 0 && ::fstat(run_fd, &run) == 0 &&
                       ::fstat(locks_fd, &locks) == 0 && roots(root) && roots(run) && S_ISDIR(locks.st_mode) &&
                       locks.st_uid == 0 && !(locks.st_mode & S_IWOTH) && (locks.st_mode & 02070) == 02070;
    for (int fd : {locks_fd, run_fd, root_fd})
        if (fd >= 0) ::close(fd);
    if (!known) return false;
    *gid = locks.st_gid;
    return true;
}

bool privileged_client()
{
    if (::geteuid() == 0) return true;
    gid_t admin = 0;
    if (!admin_group(&admin)) return false;
    if (::getegid() == admin) return true;
    const int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
    const int got = n > 0 ? ::getgroups(n, groups.data()) : 0;
    for (int i = 0; i < got; ++i)
        if (groups[static_cast<size_t>(i)] == admin) return true;
    return false;
}

bool server_trusted(bool privileged_client, uid_t client_uid, uid_t server_uid, const struct stat& dir)
{
    if (!S_ISDIR(dir.st_mode)) return false;
    if (privileged_client)
        return server_uid == 0 && dir.st_uid == 0 && !(dir.st_mode & S_IWOTH) &&
               (!(dir.st_mode & S_IWGRP) || dir.st_gid == 0);
    return server_uid == 0 || (server_uid == client_uid && dir.st_uid == client_uid);
}
void set_answer_deadline(const std::chrono::steady_clock::time_point* deadline)
{
    t_deadline_set = deadline != nullptr;
    if (deadline) t_deadline = *deadline;
}

const std::chrono::steady_clock::time_point* answer_deadline() { return t_deadline_set ? &t_deadline : nullptr; }

std::string state_root()
{
    const char* root = std::getenv("TALVEX_ROOT");
    return root && *root ? root : "/var/lib/talvex";
}

bool device_socket_path(const std::string& name, std::string* socket_path, std::string* suffix)
{
    std::string card;
    for (std::string_view prefix : {std::string_view("\\\\.\\"), std::string_view("/dev/")}) {
        if (name.compare(0, prefix.size(), prefix) == 0) {
            if (!parse_card_name(std::string_view(name).substr(prefix.size()), &card, suffix)) return false;
            *socket_path = state_root() + "/run/" + card;
            return true;
        }
    }
    // The path of a control socket, possibly followed by "/<pipeline>".
    if (is_socket(name)) {
        *socket_path = name;
        suffix->clear();
        return true;
    }
    size_t slash = name.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && is_socket(name.substr(0, slash))) {
        *socket_path = name.substr(0, slash);
        *suffix = name.substr(slash);
        return true;
    }
    return false;
}

}  // namespace talvex::win32

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD error) { t_last_error = error; }

HANDLE CreateFileA(LPCSTR name, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD, HANDLE)
{
    std::string path, suffix;
    if (!name || disposition != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (!talvex::win32::device_socket_path(name, &path, &suffix) || suffix.size() > VARKEL_FRAME_NAME_MAX) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    bool bounded = false;
    if (!apply_deadline(fd, &bounded)) {
        ::close(fd);
        SetLastError(ERROR_SEM_TIMEOUT);
        return INVALID_HANDLE_VALUE;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        ::close(fd);
        SetLastError(e == EACCES || e == EPERM ? ERROR_ACCESS_DENIED
                     : bounded && timed_out(e) ? ERROR_SEM_TIMEOUT
                                               : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The host answers our process's memory reads and writes: only the host
    // may be at the other end, i.e. root, or this user in a sockets'
    // directory of its own, as the kernel recorded it at listen; for an
    // administrator's process, root in root's directory alone.
    if (!peer_trusted(fd, path)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // The host may refuse the peer before it reads anything; its reply still
    // tells us why, so a failed send is not final.
    send_frame(fd, VARKEL_FRAME_OPEN, suffix.data(), suffix.size());
    varkel_frame_header h;
    varkel_frame_open_reply reply{};
    const errno_kept caller_errno;
    errno = 0;
    if (!read_full(fd, &h, sizeof h)) {
        const int e = errno;
        ::close(fd);
        SetLastError(bounded && timed_out(e) ? ERROR_SEM_TIMEOUT : ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (h.magic != VARKEL_FRAME_MAGIC) {
        // Another protocol answers there (a disk's NBD export): no control device.
        ::close(fd);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (h.reserved != 0 || h.length > VARKEL_FRAME_PAYLOAD_MAX || h.kind != VARKEL_FRAME_OPEN_REPLY ||
        h.length != sizeof reply || !read_full(fd, &reply, sizeof reply)) {
        const int e = errno;
        ::close(fd);
        SetLastError(bounded && timed_out(e) ? ERROR_SEM_TIMEOUT : ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (static_cast<int32_t>(reply.ntstatus) < 0) {
        ::close(fd);
        SetLastError(RtlNtStatusToDosError(static_cast<NTSTATUS>(reply.ntstatus)));
        return INVALID_HANDLE_VALUE;
    }
    auto dev = std::make_shared<DeviceHandle>();
    dev->fd = fd;
    dev->bounded = bounded;
    std::lock_guard<std::mutex> g(g_handles_lock);
    HANDLE h_out;
    do {
        g_next_handle = g_next_handle >= 0x7FFFFFF0u ? 4 : g_next_handle + 4;
        h_out = reinterpret_cast<HANDLE>(g_next_handle);
    } while (handles().count(h_out));
    handles().emplace(h_out, std::move(dev));
    SetLastError(ERROR_SUCCESS);
    return h_out;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in_buffer, DWORD in_size, LPVOID out_buffer, DWORD out_size,
                     LPDWORD bytes_returned, LPOVERLAPPED overlapped)
{
    std::shared_ptr<DeviceHandle> dev = lookup(device);
    if (!dev) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(dev->lock);
    if (!apply_deadline(dev->fd, &dev->bounded)) {
        SetLastError(ERROR_SEM_TIMEOUT);
        return FALSE;
    }
    varkel_frame_request req{};
    req.code = code;
    req.in_len = in_size;
    req.out_len = out_size;
    req.in_buffer = reinterpret_cast<uintptr_t>(in_buffer);
    req.out_buffer = reinterpret_cast<uintptr_t>(out_buffer);
    // A small single buffer travels with the request (and comes back with the
    // completion) when we may read and write it; otherwise the host asks for it.
    std::vector<char> carried;
    if (in_buffer && in_buffer == out_buffer && in_size == out_size && in_size > 0 &&
        in_size <= VARKEL_FRAME_INLINE_MAX) {
        carried.resize(in_size);
        if (guarded_read(req.in_buffer, carried.data(), in_size) &&
            guarded_write(req.in_buffer, carried.data(), in_size))
            req.flags = VARKEL_REQUEST_INLINE;
        else
            carried.clear();
    }
    // What the host may copy: the declared buffers, and the further bytes the
    // record names (read as sent: it is our own memory).
    CopyRanges ranges;
    ranges.at[0] = req.in_buffer, ranges.len[0] = in_buffer ? in_size : 0;
    ranges.at[1] = req.out_buffer, ranges.len[1] = out_buffer ? out_size : 0;
    ranges.at[2] = req.out_buffer ? req.out_buffer : req.in_buffer;
    if (ranges.at[2]) {
        std::vector<char> record(in_size);
        if (guarded_read(ranges.at[2], record.data(), record.size()))
            ranges.len[2] = talvex::win32::request_extent(code, in_size, in_size ? record.data() : nullptr);
    }
    if (!send_frame(dev->fd, VARKEL_FRAME_REQUEST, &req, sizeof req, carried.data(), carried.size())) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    std::vector<char> data;
    const errno_kept caller_errno;
    errno = 0;
    for (;;) {
        varkel_frame_header h;
        if (!read_header(dev->fd, &h)) break;
        if (h.kind == VARKEL_FRAME_COMPLETE) {
            varkel_frame_complete c;
            const bool back = !carried.empty() && h.length == sizeof c + carried.size();
            if ((h.length != sizeof c && !back) || !read_full(dev->fd, &c, sizeof c)) break;
            if (back) {
                if (!read_full(dev->fd, carried.data(), carried.size())) break;
                if (!guarded_write(req.out_buffer, carried.data(), carried.size())) {
                    if (bytes_returned) *bytes_returned = 0;
                    SetLastError(ERROR_NOACCESS);
                    return FALSE;
                }
            }
            if (bytes_returned) *bytes_returned = static_cast<DWORD>(c.information);
            if (static_cast<int32_t>(c.ntstatus) < 0) {
                SetLastError(RtlNtStatusToDosError(static_cast<NTSTATUS>(c.ntstatus)));
                return FALSE;
            }
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        varkel_frame_mem mem;
        if ((h.kind != VARKEL_FRAME_READ_MEM && h.kind != VARKEL_FRAME_WRITE_MEM) || h.length < sizeof mem ||
            !read_full(dev->fd, &mem, sizeof mem) || mem.length > VARKEL_FRAME_MEM_CHUNK)
            break;
        varkel_frame_mem_reply reply{VARKEL_MEM_OK, 0};
        data.resize(mem.length);
        const bool allowed = ranges.holds(mem.address, mem.length);
        if (h.kind == VARKEL_FRAME_READ_MEM) {
            if (h.length != sizeof mem) break;
            if (!allowed || !guarded_read(mem.address, data.data(), mem.length)) reply.status = VARKEL_MEM_FAULT;
            bool ok =
                reply.status == VARKEL_MEM_OK
                    ? send_frame(dev->fd, VARKEL_FRAME_READ_MEM_REPLY, &reply, sizeof reply, data.data(), data.size())
                    : send_frame(dev->fd, VARKEL_FRAME_READ_MEM_REPLY, &reply, sizeof reply);
            if (!ok) break;
        } else {
            if (h.length != sizeof mem + mem.length || !read_full(dev->fd, data.data(), data.size())) break;
            if (!allowed || !guarded_write(mem.address, data.data(), data.size())) reply.status = VARKEL_MEM_FAULT;
            if (!send_frame(dev->fd, VARKEL_FRAME_WRITE_MEM_REPLY, &reply, sizeof reply)) break;
        }
    }
    // The host went away, broke the protocol or did not answer in time: this
    // connection is finished.
    const int e = errno;
    ::shutdown(dev->fd, SHUT_RDWR);
    if (bytes_returned) *bytes_returned = 0;
    SetLastError(dev->bounded && timed_out(e) ? ERROR_SEM_TIMEOUT : ERROR_GEN_FAILURE);
    return FALSE;
}

BOOL CloseHandle(HANDLE handle)
{
    std::shared_ptr<DeviceHandle> dev;
    {
        std::lock_guard<std::mutex> g(g_handles_lock);
        auto it = handles().find(handle);
        if (it == handles().end()) {
            if (talvex::win32::close_semaphore(handle)) {
                SetLastError(ERROR_SUCCESS);
                return TRUE;
            }
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        dev = std::move(it->second);
        handles().erase(it);
    }
    std::lock_guard<std::mutex> g(dev->lock);
    ::close(dev->fd);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
