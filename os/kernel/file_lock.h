// Exclusive locks of state files (the host's run lock, a registry key's lock)
// that only a writer of the file can take: a lock of the open file description
// of write type needs a descriptor open for writing, so a user who may merely
// read the file can neither keep the host from starting nor hold up writers.
// Released when the last descriptor of the description closes (or its process dies).
#pragma once
#include <fcntl.h>

#include <cerrno>

namespace talvex::kern {

// 0, or -EAGAIN while another description holds it, -EBADF for a read-only descriptor.
inline int file_try_write_lock(int fd)
{
    struct flock l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &l) == 0) return 0;
        if (errno == EINTR) continue;
        return errno == EACCES ? -EAGAIN : -errno;
    }
}

} // namespace talvex::kern
