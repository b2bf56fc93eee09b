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
    if (path.size() >= sizeof addr.sun_path) return -ENAMETOOLONG;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return -EEXIST;
        ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0660) != 0 ||
        (policy.has_admin_group && ::chown(path.c_str(), static_cast<uid_t>(-1), policy.admin_gid) != 0)) {
        const int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return -e;
    }
    return fd;
}

int Acceptor::start(int fd, const char* thread_name, OnAccept on_accept, std::function<void()> before_accept)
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
    listen_fd_ = fd;
    name_ = thread_name;
    on_accept_ = std::move(on_accept);
    before_accept_ = std::move(before_accept);
    thread_ = std::thread([this] { loop(); });
    return 0;
}

void Acceptor::stop()
{
    if (listen_fd_ < 0) return;
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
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
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (before_accept_) before_accept_();
        if (fd >= 0) on_accept_(fd);
    }
}

} // namespace talvex::host
