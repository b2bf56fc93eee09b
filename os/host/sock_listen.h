// What every listening socket of the host shares: the Unix socket file with the
// control device's access rule, an accept thread that a wake-up pipe stops, and
// the list of connection threads, each reaped as soon as it ends. Peers are
// other processes: a listener holds at most a fixed number of connections,
// a peer has a deadline for its first exchange, and running out of
// descriptors or threads closes the one connection instead of the host.
#pragma once
#include <sys/eventfd.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace talvex::host {

struct PeerPolicy;

// What a listener allows its peers.
struct ListenLimits {
    // Connections served at once; one more is closed as soon as it is accepted.
    unsigned max_connections = 32;
    // From the connection to the end of the peer's first exchange (the
    // control socket's open, the NBD handshake); a peer slower than this is
    // closed. The control socket gives an opened connection as long again
    // for its first request.
    int handshake_ms = 10000;
    // Of max_connections, kept for root and the host's own user (the control
    // socket): another peer is closed when it would take one of these, so
    // that members of the admin group holding connections cannot lock root out.
    unsigned reserved = 4;
};

// Creates a Unix stream socket bound at `path` (mode 0660, group = the admin
// group when set), not yet listening. The mode is set on the socket before it
// has a name and the group through the name without following a link, so
// that the file never exists with a wider mode and nothing else is changed.
// A socket left behind by a killed host is replaced; anything else at that
// path is not ours to remove (-EEXIST). Returns the descriptor or a negative errno.
int bind_unix_socket(const std::string& path, const PeerPolicy& policy);

// The directory the sockets are created in must be this host's: a real
// directory (not a link), owned by root or the host's user, writable by no one
// else (the admin group may write when it owns it). 0, or a negative errno with `error`.
int check_socket_dir(const std::string& dir, const PeerPolicy& policy, std::string& error);

// Prepares the state root for a host: creates the root (0711: others may
// reach run/ but list nothing) when missing and refuses one that is not a
// directory of root's or the host user's, or that anyone else may write;
// creates run/ (0755) when missing and checks it as check_socket_dir does; creates or adopts run/locks, the named
// semaphores' lock files, for the admin group (02770: its members create and
// open the lock files, which take the directory's group) or else for this
// user alone (0700). No link is followed below the root. 0, or a negative
// errno with `error`.
int prepare_run_dir(const std::string& root, const PeerPolicy& policy, std::string& error);

// Receives exactly `len` bytes before `deadline`; false on end of stream, an
// error or the deadline.
bool recv_by(int fd, void* buf, size_t len, std::chrono::steady_clock::time_point deadline);

// Accepts connections on a bound socket on its own thread until stopped.
class Acceptor {
public:
    using OnAccept = std::function<void(int fd)>;
    ~Acceptor() { stop(); }

    // Listens on `fd` (taken over: closed on failure and at stop) and calls
    // `on_accept` for each new connection, after `reap`. `reap` also runs
    // whenever `ended_fd` (an eventfd, or -1) becomes readable. 0 or a negative errno.
    int start(int fd, const char* thread_name, OnAccept on_accept, std::function<void()> reap = {}, int ended_fd = -1);
    // No new connections; the accept thread has ended when this returns.
    void stop();
    bool running() const { return listen_fd_ >= 0; }

    // How long accepting pauses while the process or system has no descriptor left.
    static constexpr int kBackoffMs = 100;

private:
    void loop();

    int listen_fd_ = -1;
    int ended_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::string name_;
    OnAccept on_accept_;
    std::function<void()> reap_;
};

// The connections of one listener, each served on its own thread. Conn needs
// `int fd`, `std::thread thread` and `std::atomic<bool> done`. A connection
// that ends signals ended_fd(), so that its listener reaps it at once.
template <class Conn>
class ConnList {
public:
    ConnList() : ended_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~ConnList()
    {
        reap(true);
        if (ended_ >= 0) ::close(ended_);
    }
    ConnList(const ConnList&) = delete;
    ConnList& operator=(const ConnList&) = delete;

    // At most `max` connections; the last `reserved` of them only for a
    // connection added as privileged.
    void set_max(unsigned max, unsigned reserved = 0)
    {
        max_ = max;
        reserved_ = reserved;
    }
    int ended_fd() const { return ended_; }

    // Keeps `c` and serves it on a new thread; done is set when `serve`
    // returns. False when the list is full (for a peer that is not
    // `privileged`, when only the reserved share is left) or no thread can
    // be started: `c` is then destroyed and its descriptor closed.
    template <class Serve>
    bool add(std::unique_ptr<Conn> c, Serve serve, bool privileged = true)
    {
        Conn* raw = c.get();
        std::unique_lock<std::mutex> g(lock_);
        if (conns_.size() >= max_ || (!privileged && conns_.size() + reserved_ >= max_)) {
            g.unlock();
            discard(std::move(c));
            return false;
        }
        conns_.push_back(std::move(c));
        try {
            raw->thread = std::thread([this, raw, serve] {
                serve(raw);
                raw->done.store(true);
                const uint64_t one = 1;
                (void)!::write(ended_, &one, sizeof one);
            });
        } catch (const std::system_error&) {
            c = std::move(conns_.back());
            conns_.pop_back();
            g.unlock();
            discard(std::move(c));
            return false;
        }
        return true;
    }

    template <class F>
    void for_each(F f)
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& c : conns_) f(*c);
    }

    size_t size()
    {
        std::lock_guard<std::mutex> g(lock_);
        return conns_.size();
    }

    // Waits until no connection is kept: each one's thread has returned and
    // been joined, so that nothing of it is left (tests, the fuzz target).
    void wait_empty()
    {
        std::unique_lock<std::mutex> g(lock_);
        empty_.wait(g, [this] { return conns_.empty() && reaping_ == 0; });
    }

    // Joins and closes the finished connections, or all of them.
    void reap(bool all)
    {
        uint64_t n;
        if (ended_ >= 0) (void)!::read(ended_, &n, sizeof n);
        std::list<std::unique_ptr<Conn>> finished;
        {
            std::lock_guard<std::mutex> g(lock_);
            for (auto it = conns_.begin(); it != conns_.end();) {
                if (all || (*it)->done.load()) {
                    finished.push_back(std::move(*it));
                    it = conns_.erase(it);
                } else {
                    ++it;
                }
            }
            reaping_ += finished.size();
        }
        for (auto& c : finished) {
            c->thread.join();
            const int fd = c->fd;
            c.reset();
            ::close(fd);
        }
        std::lock_guard<std::mutex> g(lock_);
        reaping_ -= finished.size();
        if (conns_.empty() && reaping_ == 0) empty_.notify_all();
    }

private:
    // The descriptor is closed only after the connection's state is gone, so
    // that nothing of it can reach a descriptor reused meanwhile.
    static void discard(std::unique_ptr<Conn> c)
    {
        const int fd = c->fd;
        c.reset();
        ::close(fd);
    }

    std::mutex lock_;
    std::condition_variable empty_;
    std::list<std::unique_ptr<Conn>> conns_;
    size_t reaping_ = 0;  // taken off the list, not yet joined and closed
    unsigned max_ = ListenLimits{}.max_connections;
    unsigned reserved_ = 0;
    int ended_;
};

}  // namespace talvex::host
