// Exclusive locks of state files (the host's run lock, a registry key's lock)
// that only a writer of the file can take: a lock of the open file description
// of write type needs a descriptor open for writing, so a user who may merely
// read the file can neither keep the host from starting nor hold up writers.
// Released when the last descriptor of the description closes (or its process dies).
#pragma once
#include <fcntl.h>

#include <cerrno>
#include <string>

namespace talvex::kern {

// 0, or -EAGAIN while another description holds it, -EBADF for a read-only descriptor.
inline int file_try_write_lock(int fd)
{
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &l) == 0) return 0;
        if (errno == EINTR) continue;
        return errno == EACCES ? -EAGAIN : -errno;
    }
}

// Opens the lock file `path` (made 0600 when missing) and takes its write
// lock, trying for at most `wait_ms` while another holds it. A lock file that
// is not this user's alone (one an older host left 0644, another user's, a
// link) is first replaced by a new file renamed over it: a descriptor opened
// while it was readable keeps the old file, so that no lock taken through it
// (a read lock as well) meets ours. The descriptor (close it to release), or
// -EAGAIN when still held at the end of the wait, or another -errno.
int file_lock_open(const std::string& path, int wait_ms);

}  // namespace talvex::kern
