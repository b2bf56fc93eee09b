/*
 * Prepares the directories and Unix sockets of the host, reads from a connection within a
 * deadline, and runs a thread that accepts connections. prepare_run_dir works from the root
 * downwards and uses check_socket_dir on the way. bind_unix_socket returns a descriptor that is
 * bound but not yet listening; Acceptor::start takes such a descriptor, listens on it and starts
 * loop(), which passes accepted connections to the callback until stop() writes to the wake pipe.
 * The setup functions and start() report failure as a negative errno.
 */
#include "os/host/sock_listen.h"

#include "os/host/ctl_socket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace talvex::host {

int bind_unix_socket(const std::string& path, const PeerPolicy& policy)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL must fit as well, so a path exactly as long as sun_path is refused.
    if (path.size() >= sizeof addr.sun_path) return -ENAMETOOLONG;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st;
    // A name that already exists would make bind fail, so an old socket is removed first. lstat
    // sees a link as a link, which is refused like any other non-socket.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return -EEXIST;
        ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    // The name is created with the socket's own mode (less the umask): owner
    // only until its group is right (the admin group's), then the group may
    // connect, whatever the umask. Neither change follows a link.
    bool named = false;
    // The chain stops at the first failure. `named` is set right after bind succeeds, so the
    // cleanup removes the name only when this call created it. A uid of -1 leaves the owner
    // unchanged.
    if (::fchmod(fd, 0600) != 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        !(named = true) ||
        (policy.has_admin_group &&
         ::fchownat(AT_FDCWD, path.c_str(), static_cast<uid_t>(-1), policy.admin_gid, AT_SYMLINK_NOFOLLOW) != 0) ||
        ::fchmodat(AT_FDCWD, path.c_str(), 0660, AT_SYMLINK_NOFOLLOW) != 0) {
        // Saved first, because close and unlink may overwrite errno.
        const int e = errno;
        ::close(fd);
        if (named) ::unlink(path.c_str());
        return -e;
    }
    return fd;
}

int check_socket_dir(const std::string& dir, const PeerPolicy& policy, std::string& error)
{
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
        const int e = errno;
        error = "cannot use " + dir + ": " + std::strerror(e);
        return -e;
    }
    // Group write is accepted for the admin group alone: mode 0775 passes with that group and
    // fails with another, while 0777 fails either way.
    const bool group_ok = policy.has_admin_group && st.st_gid == policy.admin_gid;
    if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != policy.host_uid) || (st.st_mode & S_IWOTH) ||
        ((st.st_mode & S_IWGRP) && !group_ok)) {
        error = dir +
                " is not a directory owned by root or this user and writable by no one else; "
                "refusing to create sockets in it";
        return -EPERM;
    }
    return 0;
}

int prepare_run_dir(const std::string& root, const PeerPolicy& policy, std::string& error)
{
    if (::mkdir(root.c_str(), 0711) != 0 && errno != EEXIST) {
        const int e = errno;
        error = "cannot create " + root + ": " + std::strerror(e);
        return -e;
    }
    // The root holds the card images, machine.ini and the registry: another
    // user who owns it, or may write it, could put links in the host's way.
    struct stat rs;
    // Unlike the check of the run directory, this follows a link: the root may be one, and its
    // target is judged. Group write gets no admin exception here.
    if (::stat(root.c_str(), &rs) != 0) {
        const int e = errno;
        error = "cannot use " + root + ": " + std::strerror(e);
        return -e;
    }
    if (!S_ISDIR(rs.st_mode) || (rs.st_uid != 0 && rs.st_uid != policy.host_uid) ||
        (rs.st_mode & (S_IWGRP | S_IWOTH))) {
        error = root +
                " is not a directory owned by root or this user and writable by no one else; "
                "refusing it as the state root";
        return -EPERM;
    }
    const std::string run = root + "/run";
    if (::mkdir(run.c_str(), 0755) != 0 && errno != EEXIST) {
        const int e = errno;
        error = "cannot create " + run + ": " + std::strerror(e);
        return -e;
    }
    int r = check_socket_dir(run, policy, error);
    if (r != 0) return r;
    const std::string locks = run + "/locks";
    if (::mkdir(locks.c_str(), 0700) != 0 && errno != EEXIST) {
        const int e = errno;
        error = "cannot create " + locks + ": " + std::strerror(e);
        return -e;
    }
    // The checks and changes below go through this descriptor, so they concern one and the same
    // directory even if the name is replaced meanwhile.
    const int fd = ::open(locks.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != policy.host_uid)) {
        if (fd >= 0) ::close(fd);
        error = locks + " is not a directory owned by root or this user";
        return -EPERM;
    }
    r = 0;
    // The group is set before the mode opens the directory to it. The setgid bit makes files
    // created inside inherit the admin group; without such a group only the owner gets access.
    if (policy.has_admin_group ? ::fchown(fd, static_cast<uid_t>(-1), policy.admin_gid) != 0 || ::fchmod(fd, 02770) != 0
                               : ::fchmod(fd, 0700) != 0) {
        r = -errno;
        error = "cannot set the access of " + locks + ": " + std::strerror(errno);
    }
    ::close(fd);
    return r;
}

// Reads exactly `len` bytes. The deadline is absolute, so a peer sending one byte at a time cannot
// prolong it. On false, part of the data may already have been consumed.
bool recv_by(int fd, void* buf, size_t len, std::chrono::steady_clock::time_point deadline)
{
    char* p = static_cast<char*>(buf);
    while (len > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        // poll takes an int, so a longer wait is capped and the loop then works out the rest anew.
        const int r = ::poll(&pfd, 1, static_cast<int>(left < 0x7FFFFFFF ? left : 0x7FFFFFFF));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        // Readiness can be spurious; without MSG_DONTWAIT the call could then block past the
        // deadline.
        const ssize_t n = ::recv(fd, p, len, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Takes ownership of `fd` at once: it is closed on every failure, also when the acceptor is
// already running.
int Acceptor::start(int fd, const char* thread_name, OnAccept on_accept, std::function<void()> reap, int ended_fd)
{
    if (listen_fd_ >= 0) {
        ::close(fd);
        return -EBUSY;
    }
    if (::listen(fd, 64) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(fd);
        return -e;
    }
    // Everything loop() reads is set before the thread starts, since no lock guards it.
    listen_fd_ = fd;
    ended_fd_ = ended_fd;
    name_ = thread_name;
    on_accept_ = std::move(on_accept);
    reap_ = std::move(reap);
    try {
        thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& e) {
        ::close(listen_fd_);
        // Back to the stopped state, so stop() does nothing and start() may be tried again. The
        // EAGAIN fallback keeps an error code of zero from looking like success.
        listen_fd_ = -1;
        ::close(wake_[0]);
        ::close(wake_[1]);
        wake_[0] = wake_[1] = -1;
        return -(e.code().value() ? e.code().value() : EAGAIN);
    }
    return 0;
}

void Acceptor::stop()
{
    if (listen_fd_ < 0) return;
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    // The join comes before the closes, so that loop() never polls a closed descriptor. Called
    // from one of the callbacks, this would make the thread join itself.
    thread_.join();
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::close(wake_[0]);
    ::close(wake_[1]);
    wake_[0] = wake_[1] = -1;
}

void Acceptor::loop()
{
    pthread_setname_np(pthread_self(), name_.c_str());
    bool backing_off = false;
    for (;;) {
        // While out of descriptors only the stop and the ends of connections
        // are waited for, for a while: the pending connection stays queued
        // instead of waking this thread again at once.
        pollfd p[3] = {{wake_[0], POLLIN, 0}, {ended_fd_, POLLIN, 0}, {backing_off ? -1 : listen_fd_, POLLIN, 0}};
        // poll ignores negative descriptors: that leaves the listener out while backing off, and
        // lets a negative `ended_fd_` mean nothing to watch.
        const int n = ::poll(p, 3, backing_off ? kBackoffMs : -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested first, so a requested stop wins over connections still queued.
        if (p[0].revents) return;
        if (p[1].revents && reap_) reap_();
        if (backing_off) {
            backing_off = false;  // a while has passed, or a connection ended and freed its descriptor
            continue;
        }
        if (!p[2].revents) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Only shortages of descriptors or memory back off; after other errors, such as a
            // connection aborted before it was accepted, polling simply resumes.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) backing_off = true;
            continue;
        }
        if (reap_) reap_();
        // The callback gets the descriptor to keep; nothing here closes it. It runs on this
        // thread, so accepting waits until it returns.
        on_accept_(fd);
    }
}

}  // namespace talvex::host
