// Named semaphores: a lock file under $TALVEX_ROOT/run/locks/ held with flock,
// so that the system drops a holder that dies. One count (initial 1): waiting
// takes it, releasing gives it back. Within the process a handle's own gate
// keeps two threads of one handle apart, since flock counts per open file.
#include "os/win32/win32.h"

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace {

struct Semaphore {
    int fd = -1;
    std::mutex lock;
    std::condition_variable freed;
    bool held = false;
    ~Semaphore()
    {
        if (fd >= 0) ::close(fd);  // also drops a lock still held
    }
};

std::mutex g_lock;
// Above the control devices' numbers, multiples of 4 like theirs.
constexpr uintptr_t kFirstHandle = 0x80000000u;
uintptr_t g_next = kFirstHandle;

std::unordered_map<HANDLE, std::shared_ptr<Semaphore>>& semaphores()
{
    static auto* map = new std::unordered_map<HANDLE, std::shared_ptr<Semaphore>>();
    return *map;
}

std::shared_ptr<Semaphore> lookup(HANDLE h)
{
    std::lock_guard<std::mutex> g(g_lock);
    auto it = semaphores().find(h);
    return it == semaphores().end() ? nullptr : it->second;
}

// A name becomes one file name: letters, digits, '_', '-' and '.', not led by '.'.
bool valid_name(const char* name)
{
    if (name == nullptr || name[0] == '\0' || name[0] == '.') return false;
    size_t n = 0;
    for (const char* c = name; *c; ++c, ++n) {
        const bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_' ||
                        *c == '-' || *c == '.';
        if (!ok || n >= 200) return false;
    }
    return true;
}

bool make_dir(const std::string& path) { return ::mkdir(path.c_str(), 0770) == 0 || errno == EEXIST; }

// A directory below `parent` (created when missing), reached without
// following a link, that another user cannot have prepared for us: owned by
// root or `owner` (any owner when -1), writable by no one outside its owner
// and group. The descriptor, or -1.
int open_trusted_dir(int parent, const char* name, uid_t owner, struct stat* st)
{
    if (::mkdirat(parent, name, 0770) != 0 && errno != EEXIST) return -1;
    const int fd = ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::fstat(fd, st) != 0 || !S_ISDIR(st->st_mode) || (st->st_mode & S_IWOTH) ||
        (owner != static_cast<uid_t>(-1) && st->st_uid != 0 && st->st_uid != owner)) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

// The lock file of a semaphore under run/locks/. The host gives run/locks to
// the admin group; a member who may not write a lock file still locks it
// through a read-only descriptor (flock does not care).
int open_lock_file(const char* name)
{
    const std::string root = talvex::win32::state_root();
    if (!make_dir(root)) return -1;
    // Only searched, never listed: a member of the admin group needs no more.
    const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return -1;
    struct stat run_st, locks_st;
    const int run_fd = open_trusted_dir(root_fd, "run", static_cast<uid_t>(-1), &run_st);
    ::close(root_fd);
    if (run_fd < 0) return -1;
    // run/locks belongs to whoever runs the host (run/'s owner) or to root.
    const int locks_fd = open_trusted_dir(run_fd, "locks", run_st.st_uid, &locks_st);
    ::close(run_fd);
    if (locks_fd < 0) return -1;
    int fd = ::openat(locks_fd, name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd < 0 && errno == EACCES) fd = ::openat(locks_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const int e = errno;
    ::close(locks_fd);
    errno = e;
    return fd;
}

int flock_retry(int fd, int operation)
{
    int r;
    do {
        r = ::flock(fd, operation);
    } while (r != 0 && errno == EINTR);
    return r;
}

}  // namespace

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initial_count, LONG maximum_count, LPCSTR name)
{
    // A lock file carries one count; a semaphore created taken cannot be told apart.
    if (!valid_name(name) || initial_count != 1 || maximum_count < 1) {
        SetLastError(valid_name(name) ? ERROR_INVALID_PARAMETER : ERROR_INVALID_NAME);
        return nullptr;
    }
    const int fd = open_lock_file(name);
    if (fd < 0) {
        SetLastError(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE);
        return nullptr;
    }
    auto sem = std::make_shared<Semaphore>();
    sem->fd = fd;
    std::lock_guard<std::mutex> g(g_lock);
    HANDLE h;
    do {
        g_next = g_next >= 0xFFFFFFF0u ? kFirstHandle : g_next + 4;
        h = reinterpret_cast<HANDLE>(g_next);
    } while (semaphores().count(h));
    semaphores().emplace(h, std::move(sem));
    SetLastError(ERROR_SUCCESS);
    return h;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    auto sem = lookup(handle);
    if (!sem) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (milliseconds != INFINITE && milliseconds != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);  // only "now" and "without limit" are offered
        return WAIT_FAILED;
    }
    {
        std::unique_lock<std::mutex> g(sem->lock);
        if (milliseconds == 0 && sem->held) return WAIT_TIMEOUT;
        sem->freed.wait(g, [&] { return !sem->held; });
        sem->held = true;
    }
    if (flock_retry(sem->fd, LOCK_EX | (milliseconds == 0 ? LOCK_NB : 0)) == 0) return WAIT_OBJECT_0;
    const bool busy = errno == EWOULDBLOCK;
    {
        std::lock_guard<std::mutex> g(sem->lock);
        sem->held = false;
    }
    sem->freed.notify_one();
    if (busy) return WAIT_TIMEOUT;
    SetLastError(ERROR_GEN_FAILURE);
    return WAIT_FAILED;
}

BOOL ReleaseSemaphore(HANDLE handle, LONG release_count, LPLONG previous_count)
{
    auto sem = lookup(handle);
    if (!sem) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (release_count != 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> g(sem->lock);
        // The one count is already there.
        if (!sem->held) {
            SetLastError(ERROR_TOO_MANY_POSTS);
            return FALSE;
        }
        if (flock_retry(sem->fd, LOCK_UN) != 0) {
            SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
        sem->held = false;
    }
    sem->freed.notify_one();
    if (previous_count) *previous_count = 0;
    return TRUE;
}

namespace talvex::win32 {

bool close_semaphore(HANDLE handle)
{
    std::shared_ptr<Semaphore> sem;
    {
        std::lock_guard<std::mutex> g(g_lock);
        auto it = semaphores().find(handle);
        if (it == semaphores().end()) return false;
        sem = std::move(it->second);
        semaphores().erase(it);
    }
    return true;
}

}  // namespace talvex::win32
