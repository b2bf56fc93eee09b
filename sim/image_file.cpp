/*
 * Opens card image files by way of their directory's descriptor: image_file_fopen turns a stdio
 * mode into open flags, and image_file_open opens the directory, puts its stat through
 * image_dir_trusted, then opens the file relative to it. image_dir_check applies the same test to
 * a path alone and answers with a message, while the openers answer through errno.
 */
#include "sim/image_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvex::sim {

bool image_dir_trusted(const struct stat& st)
{
    return S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool image_dir_check(const std::string& dir, std::string& error)
{
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    if (!image_dir_trusted(st)) {
        error = dir + ": not a directory of root or this user that no one else may write; refused";
        return false;
    }
    return true;
}

int image_file_open(const std::string& path, int flags, mode_t mode)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return -1;
    struct stat st;
    int fd = -1, e = 0;
    // fstat asks about the descriptor openat will use, so a directory swapped in under the same
    // path in between is not the one opened.
    if (::fstat(dfd, &st) != 0) {
        e = errno;
    } else if (!image_dir_trusted(st)) {
        e = EPERM;
    } else if ((fd = ::openat(dfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)) < 0) {
        e = errno;
    }
    ::close(dfd);
    // close() may change errno, so the cause is saved in e and put back last; on success this
    // leaves 0.
    errno = e;
    return fd;
}

FILE* image_file_fopen(const std::string& path, const char* how)
{
    int flags;
    switch (how[0]) {
    case 'r': flags = std::strchr(how, '+') ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (std::strchr(how, '+') ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (std::strchr(how, '+') ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
    }
    // Only the first letter and a '+' shape the flags; the rest of the mode reaches just fdopen.
    const int fd = image_file_open(path, flags, 0600);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, how);
    if (!f) {
        const int e = errno;
        ::close(fd);
        errno = e;
    }
    return f;
}

}  // namespace talvex::sim
