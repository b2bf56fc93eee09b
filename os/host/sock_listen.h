// What every listening socket of the host shares: the Unix socket file with the
// control device's access rule, an accept thread that a wake-up pipe stops, and
// the list of connection threads that finished ones are reaped from.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace talvex::host {

struct PeerPolicy;

// Creates a Unix stream socket bound at `path` (mode 0660, group = the admin
// group when set), not yet listening. A socket left behind by a killed host is
// replaced; anything else at that path is not ours to remove (-EEXIST).
// Returns the descriptor or a negative errno.
int bind_unix_socket(const std::string& path, const PeerPolicy& policy);

// Accepts connections on a bound socket on its own thread until stopped.
class Acceptor {
public:
    using OnAccept = std::function<void(int fd)>;
    ~Acceptor() { stop(); }

    // Listens on `fd` (taken over: closed on failure and at stop) and calls
    // `on_accept` for each new connection, after `before_accept`. 0 or a negative errno.
    int start(int fd, const char* thread_name, OnAccept on_accept, std::function<void()> before_accept = {});
    // No new connections; the accept thread has ended when this returns.
    void stop();
    bool running() const { return listen_fd_ >= 0; }

private:
    void loop();

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::string name_;
    OnAccept on_accept_;
    std::function<void()> before_accept_;
};

// The connections of one listener, each served on its own thread. Conn needs
// `int fd`, `std::thread thread` and `std::atomic<bool> done`.
template <class Conn>
class ConnList {
public:
    // Keeps `c` and serves it on a new thread; done is set when `serve` returns.
    template <class Serve>
    void add(std::unique_ptr<Conn> c, Serve serve)
    {
        Conn* raw = c.get();
        std::lock_guard<std::mutex> g(lock_);
        conns_.push_back(std::move(c));
        raw->thread = std::thread([raw, serve] {
            serve(raw);
            raw->done.store(true);
        });
    }

    template <class F>
    void for_each(F f)
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& c : conns_) f(*c);
    }

    // Joins and closes the finished connections, or all of them.
    void reap(bool all)
    {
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
        }
        for (auto& c : finished) {
            c->thread.join();
            ::close(c->fd);
        }
    }

private:
    std::mutex lock_;
    std::list<std::unique_ptr<Conn>> conns_;
};

} // namespace talvex::host
