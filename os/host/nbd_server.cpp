#include "os/host/nbd_server.h"

#include "os/host/sock_listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <pwd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <set>
#include <thread>

namespace talvex::host {

using namespace talvex::nbd;

namespace {

// A connection's socket: reads through a buffer (a request header is 28
// bytes), writes whole iovec lists.
class FdStream final : public Stream {
public:
    explicit FdStream(int fd) : fd_(fd) {}

    // Reads must complete by `deadline` until the handshake is done.
    void set_deadline(std::chrono::steady_clock::time_point deadline)
    {
        deadline_ = deadline;
        timed_ = true;
    }
    void handshake_done() override { timed_ = false; }
    void waits_on_client(bool only) override { client_only_ = only; }

    bool read(void* dst, size_t len) override
    {
        auto* out = static_cast<uint8_t*>(dst);
        for (;;) {
            const size_t have = std::min(len, end_ - pos_);
            std::memcpy(out, buf_ + pos_, have);
            pos_ += have;
            out += have;
            len -= have;
            if (len == 0) return true;
            if (timed_ && !wait_readable()) return false;
            // Large payloads go straight to their buffer.
            const bool direct = len >= sizeof buf_;
            const ssize_t n = timed_ ? ::recv(fd_, direct ? out : buf_, direct ? len : sizeof buf_, MSG_DONTWAIT)
                                     : receive(direct ? out : buf_, direct ? len : sizeof buf_);
            if (n < 0 && (errno == EINTR || (timed_ && errno == EAGAIN))) continue;
            if (n <= 0) return false;
            if (direct) {
                out += n;
                len -= static_cast<size_t>(n);
                if (len == 0) return true;
            } else {
                pos_ = 0;
                end_ = static_cast<size_t>(n);
            }
        }
    }

    bool write(const iovec* iov, int count) override
    {
        std::vector<iovec> v(iov, iov + count);
        size_t i = 0;
        while (i < v.size()) {
            msghdr m{};
            m.msg_iov = &v[i];
            m.msg_iovlen = v.size() - i;
            const ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            size_t k = static_cast<size_t>(n);
            while (i < v.size() && k >= v[i].iov_len) k -= v[i++].iov_len;
            if (i < v.size()) {
                v[i].iov_base = static_cast<char*>(v[i].iov_base) + k;
                v[i].iov_len -= k;
            }
        }
        return true;
    }

    ssize_t write_some(const iovec* iov, int count) override
    {
        msghdr m{};
        m.msg_iov = const_cast<iovec*>(iov);
        m.msg_iovlen = static_cast<size_t>(count);
        for (;;) {
            const ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        }
    }

    void stop_reading() override { ::shutdown(fd_, SHUT_RD); }
    void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

private:
    // A client answering its last reply within kSpin sends its next request
    // before a sleeping reader would even be woken: while the client's
    // requests come that fast, and nothing of the connection's is in flight
    // (then the reader waits on the client alone, not on the backend's
    // threads it would take a processor from), the reader polls the socket
    // that long before it sleeps, which saves the client's wake-up of it and
    // its switch back in. A poll that finds nothing stops the polling until
    // a wait is short again, so a slow or idle client costs at most one poll.
    static constexpr auto kSpin = std::chrono::microseconds(30);
    ssize_t receive(void* dst, size_t len)
    {
        ssize_t n = ::recv(fd_, dst, len, MSG_DONTWAIT);
        if (n >= 0 || errno != EAGAIN) return n;
        const auto start = std::chrono::steady_clock::now();
        if (spin_ && client_only_) {
            do n = ::recv(fd_, dst, len, MSG_DONTWAIT);
            while (n < 0 && errno == EAGAIN && std::chrono::steady_clock::now() - start < kSpin);
            if (n >= 0 || errno != EAGAIN) return n;
        }
        n = ::recv(fd_, dst, len, 0);
        const int e = errno;
        // The wait measured includes this thread's wake-up: half a poll
        // more still says the client came within one (a request still with
        // the backend, a read from flash, takes longer and stops it).
        spin_ = std::chrono::steady_clock::now() - start < kSpin * 3 / 2;
        errno = e;
        return n;
    }

    // Until the deadline: false once it has passed.
    bool wait_readable()
    {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 0x7FFFFFFF)));
            if (r < 0 && errno == EINTR) continue;
            return r > 0;
        }
    }

    int fd_;
    bool timed_ = false;
    bool spin_ = true;  // the last wait was short: poll before sleeping
    bool client_only_ = false;  // nothing of the connection's is in flight
    std::chrono::steady_clock::time_point deadline_;
    uint8_t buf_[64 * 1024];
    size_t pos_ = 0, end_ = 0;
};

// A client that stops reading its replies holds a connection (and an export
// being removed) at most this long per send.
constexpr int kSendTimeoutSeconds = 30;

}  // namespace

struct NbdServer::Export {
    unsigned number = 0;
    std::string name;
    std::shared_ptr<Backend> backend;
    std::unique_ptr<Listener> unix_listener;
    std::mutex lock;
    std::condition_variable cv;
    std::set<Session*> sessions;  // attached through OPT_GO / OPT_EXPORT_NAME
    bool gone = false;
};

namespace {

using ExportPtr = std::shared_ptr<NbdServer::Export>;

// The exports a listener's connections may choose from.
class Source {
public:
    virtual ~Source() = default;
    virtual std::vector<ExportPtr> all() = 0;
    virtual ExportPtr lookup(const std::string& name) = 0;
};

// The export of a Unix socket: "" or its own name.
class OneExport final : public Source {
public:
    explicit OneExport(std::weak_ptr<NbdServer::Export> e) : e_(std::move(e)) {}
    std::vector<ExportPtr> all() override
    {
        ExportPtr e = e_.lock();
        return e ? std::vector<ExportPtr>{e} : std::vector<ExportPtr>{};
    }
    ExportPtr lookup(const std::string& name) override
    {
        ExportPtr e = e_.lock();
        return e && (name.empty() || name == e->name) ? e : nullptr;
    }

private:
    std::weak_ptr<NbdServer::Export> e_;
};

// One connection's view of a source; remembers the export it attached to.
class ConnDirectory final : public Directory {
public:
    explicit ConnDirectory(Source& src) : src_(src) {}
    std::vector<std::string> list() override
    {
        std::vector<std::string> names;
        for (auto& e : src_.all()) names.push_back(e->name);
        return names;
    }
    std::shared_ptr<Backend> find(const std::string& name, Session* attach) override
    {
        ExportPtr e = src_.lookup(name);
        if (!e) return nullptr;
        std::lock_guard<std::mutex> g(e->lock);
        if (e->gone) return nullptr;
        if (attach) {
            e->sessions.insert(attach);
            attached_ = e;
        }
        return e->backend;
    }
    void detach(Session* s) override
    {
        if (!attached_) return;
        {
            std::lock_guard<std::mutex> g(attached_->lock);
            attached_->sessions.erase(s);
            attached_->cv.notify_all();
        }
        attached_.reset();
    }

private:
    Source& src_;
    ExportPtr attached_;
};

}  // namespace

class NbdServer::Listener {
public:
    Listener(std::unique_ptr<Source> src, const PeerPolicy* policy, ListenLimits limits)
        : src_(std::move(src)), policy_(policy), limits_(limits)
    {
        conns_.set_max(limits_.max_connections);
    }
    ~Listener() { stop(); }

    int listen_unix(const std::string& path)
    {
        const int fd = bind_unix_socket(path, *policy_);
        if (fd < 0) return fd;
        path_ = path;
        return start(fd);
    }

    int listen_tcp(const sockaddr_storage& addr, socklen_t len)
    {
        int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -errno;
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
            const int e = errno;
            ::close(fd);
            return -e;
        }
        sockaddr_storage bound{};
        socklen_t blen = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
        port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                 : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
        tcp_ = true;
        return start(fd);
    }

    // No new connections; the socket file goes.
    void stop_accepting()
    {
        if (!acceptor_.running()) return;
        acceptor_.stop();
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    // Also ends the connections still here and waits for them: connections
    // in their handshake, or whose export has gone (nothing of theirs is left
    // on a disk), so that no reply is still owed.
    void stop()
    {
        stop_accepting();
        conns_.for_each([](Conn& c) { c.session->abort(); });
        conns_.reap(true);
    }

    uint16_t port() const { return port_; }
    size_t connections() { return conns_.size(); }

private:
    struct Conn {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
        std::unique_ptr<FdStream> stream;
        std::unique_ptr<ConnDirectory> dir;
        std::unique_ptr<Session> session;
    };

    int start(int fd)
    {
        const int rc = acceptor_.start(
            fd, "nbd-accept", [this](int cfd) { accepted(cfd); }, [this] { conns_.reap(false); }, conns_.ended_fd());
        if (rc != 0 && !path_.empty()) ::unlink(path_.c_str());
        return rc;
    }

    void accepted(int fd)
    {
        if (!tcp_) {
            uid_t uid;
            gid_t gid;
            std::vector<gid_t> groups;
            if (!peer_credentials(fd, &uid, &gid, &groups) || !peer_allowed(*policy_, uid, gid, groups)) {
                ::close(fd);  // nothing of the peer's is read
                return;
            }
        } else {
            // The same rule over TCP: the kernel knows who owns the peer's
            // end of a loopback connection.
            uid_t uid;
            if (!tcp_peer_uid(fd, &uid) || !user_allowed(*policy_, uid)) {
                ::close(fd);  // nothing of the peer's is read
                return;
            }
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        const timeval tv{kSendTimeoutSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->stream = std::make_unique<FdStream>(fd);
        c->stream->set_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(limits_.handshake_ms));
        c->dir = std::make_unique<ConnDirectory>(*src_);
        c->session = std::make_unique<Session>(*c->stream, *c->dir);
        conns_.add(std::move(c), [](Conn* raw) {
            pthread_setname_np(pthread_self(), "nbd-conn");
            raw->session->run();
        });
    }

    std::unique_ptr<Source> src_;
    const PeerPolicy* policy_;
    ListenLimits limits_;
    std::string path_;
    bool tcp_ = false;
    uint16_t port_ = 0;
    Acceptor acceptor_;
    ConnList<Conn> conns_;
};

namespace {

// Every export by name; "" is the export when there is exactly one.
class AllExports final : public Source {
public:
    using Map = std::map<unsigned, ExportPtr>;
    AllExports(std::mutex& lock, Map& map) : lock_(lock), map_(map) {}
    std::vector<ExportPtr> all() override
    {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<ExportPtr> out;
        for (auto& [n, e] : map_) out.push_back(e);
        return out;
    }
    ExportPtr lookup(const std::string& name) override
    {
        std::lock_guard<std::mutex> g(lock_);
        if (name.empty()) return map_.size() == 1 ? map_.begin()->second : nullptr;
        for (auto& [n, e] : map_)
            if (e->name == name) return e;
        return nullptr;
    }

private:
    std::mutex& lock_;
    Map& map_;
};

}  // namespace

bool nbd_parse_tcp(const std::string& text, sockaddr_storage& addr, socklen_t& len, std::string& error)
{
    error = "NBD TCP address must be a loopback address (127.x.x.x:PORT or [::1]:PORT): " + text;
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size() || text.size() - colon - 1 > 5) return false;
    unsigned long port = 0;
    for (size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        port = port * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (port > 65535) return false;
    std::string host = text.substr(0, colon);
    addr = {};
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1 ||
            !IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr))
            return false;
        len = sizeof *a6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1 || (ntohl(a4->sin_addr.s_addr) >> 24) != 127)
            return false;
        len = sizeof *a4;
    }
    error.clear();
    return true;
}

NbdServer::NbdServer() = default;
NbdServer::~NbdServer() { stop(); }

int NbdServer::start(const NbdServerOptions& opts, std::string& error)
{
    opts_ = opts;
    if (opts.tcp.empty()) return 0;
    sockaddr_storage addr;
    socklen_t len;
    if (!nbd_parse_tcp(opts.tcp, addr, len, error)) return -EINVAL;
    auto l = std::make_unique<Listener>(std::make_unique<AllExports>(lock_, exports_), &opts_.policy, opts_.limits);
    const int r = l->listen_tcp(addr, len);
    if (r != 0) {
        error = "cannot listen on " + opts.tcp + ": " + std::strerror(-r);
        return r;
    }
    tcp_ = std::move(l);
    return 0;
}

void NbdServer::stop()
{
    for (unsigned n : exports()) remove(n);
    if (tcp_) tcp_->stop();
    tcp_.reset();
}

int NbdServer::add(unsigned number, std::shared_ptr<Backend> backend)
{
    std::lock_guard<std::mutex> g(lock_);
    if (exports_.count(number)) return -EEXIST;
    auto e = std::make_shared<Export>();
    e->number = number;
    e->name = export_name(number);
    e->backend = std::move(backend);
    e->unix_listener = std::make_unique<Listener>(std::make_unique<OneExport>(e), &opts_.policy, opts_.limits);
    const int r = e->unix_listener->listen_unix(opts_.run_dir + "/" + e->name + ".nbd");
    if (r != 0) return r;
    exports_[number] = e;
    return 0;
}

bool NbdServer::remove(unsigned number)
{
    ExportPtr e;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = exports_.find(number);
        if (it == exports_.end()) return false;
        e = it->second;
        exports_.erase(it);
    }
    e->unix_listener->stop_accepting();
    // What is in flight finishes on the disk; later commands fail.
    e->backend->shut();
    {
        std::unique_lock<std::mutex> g(e->lock);
        e->gone = true;
        for (Session* s : e->sessions) s->end();
        // A client that does not take its replies holds the removal (and the
        // unload) no longer than the deadline: its connection is closed.
        if (!e->cv.wait_for(g, std::chrono::milliseconds(opts_.remove_deadline_ms),
                            [&] { return e->sessions.empty(); })) {
            for (Session* s : e->sessions) s->abort();
            e->cv.wait(g, [&] { return e->sessions.empty(); });
        }
    }
    e->unix_listener->stop();  // connections still in their handshake
    e->unix_listener.reset();
    return true;
}

std::vector<unsigned> NbdServer::exports() const
{
    std::lock_guard<std::mutex> g(lock_);
    std::vector<unsigned> out;
    for (auto& [n, e] : exports_) out.push_back(n);
    return out;
}

uint16_t NbdServer::tcp_port() const { return tcp_ ? tcp_->port() : 0; }

size_t NbdServer::connections(unsigned number) const
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = exports_.find(number);
    return it == exports_.end() ? 0 : it->second->unix_listener->connections();
}

bool NbdServer::in_use(unsigned number) const
{
    ExportPtr e;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = exports_.find(number);
        if (it == exports_.end()) return false;
        e = it->second;
    }
    if (e->unix_listener && e->unix_listener->connections() > 0) return true;
    std::lock_guard<std::mutex> g(e->lock);
    return !e->sessions.empty();
}

bool tcp_peer_uid(int fd, uid_t* uid)
{
    sockaddr_storage local{}, peer{};
    socklen_t llen = sizeof local, plen = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 || local.ss_family != peer.ss_family ||
        (local.ss_family != AF_INET && local.ss_family != AF_INET6))
        return false;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.req.sdiag_family = static_cast<uint8_t>(local.ss_family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    // The peer's own socket: its source is our peer's address, its destination ours.
    inet_diag_sockid& id = msg.req.id;
    if (local.ss_family == AF_INET) {
        const auto* l = reinterpret_cast<const sockaddr_in*>(&local);
        const auto* p = reinterpret_cast<const sockaddr_in*>(&peer);
        id.idiag_sport = p->sin_port;
        id.idiag_dport = l->sin_port;
        std::memcpy(id.idiag_src, &p->sin_addr, sizeof p->sin_addr);
        std::memcpy(id.idiag_dst, &l->sin_addr, sizeof l->sin_addr);
    } else {
        const auto* l = reinterpret_cast<const sockaddr_in6*>(&local);
        const auto* p = reinterpret_cast<const sockaddr_in6*>(&peer);
        id.idiag_sport = p->sin6_port;
        id.idiag_dport = l->sin6_port;
        std::memcpy(id.idiag_src, &p->sin6_addr, sizeof p->sin6_addr);
        std::memcpy(id.idiag_dst, &l->sin6_addr, sizeof l->sin6_addr);
    }
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return false;
    bool found = false;
    alignas(nlmsghdr) char buf[8192];
    const timeval tv{5, 0};  // the kernel answers at once; never wait on it for long
    ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::send(nl, &msg, sizeof msg, 0) == static_cast<ssize_t>(sizeof msg)) {
        const ssize_t n = ::recv(nl, buf, sizeof buf, 0);
        const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
        if (n > 0 && NLMSG_OK(h, static_cast<size_t>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            *uid = m->idiag_uid;
            found = true;
        }
    }
    ::close(nl);
    return found;
}

bool user_allowed(const PeerPolicy& policy, uid_t uid)
{
    if (uid == 0 || uid == policy.host_uid) return true;
    if (!policy.has_admin_group) return false;
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> text(16384);
    if (::getpwuid_r(uid, &pw, text.data(), text.size(), &found) != 0 || !found) return false;
    std::vector<gid_t> groups(64);
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n));
        if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) return false;
    }
    groups.resize(static_cast<size_t>(n));
    return peer_allowed(policy, uid, pw.pw_gid, groups);
}

}  // namespace talvex::host
