#include "os/kernel/file_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace talvex::kern {

namespace {

bool private_file(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_ino == b.st_ino && a.st_dev == b.st_dev; }

// Renames a new file over a lock file that is not private. Replacements take
// turns through the lock of the new file (`path`.new) and look at the lock
// file again under it, so that a file another one has just put in place (and
// may hold) is never replaced. 0: replaced, or to be looked at again at once
// (another replacement came between, or a stale new file was cleared away);
// -EAGAIN while another replacement is under way; or another -errno.
int replace_lock_file(const std::string& path)
{
    const std::string fresh = path + ".new";
    const int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // Not one of ours (left by someone else): it goes, and the next try makes its own.
        if (errno != EACCES && errno != ELOOP) return -errno;
        return ::unlink(fresh.c_str()) == 0 ? 0 : -errno;
    }
    int r = file_try_write_lock(fd);
    struct stat mine, named;
    if (r == 0) {
        if (::fstat(fd, &mine) != 0) {
            r = -errno;
        } else if (::lstat(fresh.c_str(), &named) != 0 || !same_file(mine, named)) {
            // renamed into place or cleared away by another meanwhile
        } else if (!private_file(mine)) {
            r = ::unlink(fresh.c_str()) == 0 ? 0 : -errno;
        } else if (::lstat(path.c_str(), &named) == 0 && private_file(named)) {
            ::unlink(fresh.c_str());  // another replaced it already
        } else if (::rename(fresh.c_str(), path.c_str()) != 0) {
            r = -errno;
        }
    }
    ::close(fd);
    return r;
}

}  // namespace

int file_lock_open(const std::string& path, int wait_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    auto pause = std::chrono::microseconds(100);
    int replaced = 0;
    for (;;) {
        int r;
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        struct stat mine, named;
        if (fd < 0 && errno != EACCES && errno != ELOOP) return -errno;
        if (fd >= 0 && ::fstat(fd, &mine) == 0 && private_file(mine)) {
            r = file_try_write_lock(fd);
            // Held, and still the file of that name (not replaced meanwhile).
            if (r == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(mine, named)) return fd;
            ::close(fd);
            if (r == 0) continue;
            if (r != -EAGAIN) return r;
        } else {
            if (fd >= 0) ::close(fd);
            r = replace_lock_file(path);
            if (r == 0) {
                // (A file system that keeps no owner or mode of its own never gives a private file.)
                if (++replaced > 8) return -EPERM;
                continue;
            }
            if (r != -EAGAIN) return r;
        }
        if (std::chrono::steady_clock::now() >= end) return -EAGAIN;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
    }
}

}  // namespace talvex::kern
