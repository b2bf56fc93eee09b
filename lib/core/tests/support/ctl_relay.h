// A control socket in front of the real one, for the library's tests: it
// forwards every frame to the driver host's socket and counts the requests
// that reach the driver; a test may answer chosen requests itself with a
// crafted (hostile) record, on the same socket protocol. Without an upstream
// socket it is a small responder that answers ENOTTY to what it does not craft.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvex::test {

class ctl_relay {
public:
    // Called for each request with its control code and input bytes (sized to
    // the request's output length); return true after filling the record and
    // the NTSTATUS to answer it here, false to pass it on. A record grown past
    // the request's length is written whole (list requests answer past their
    // declared header).
    using answer_fn = std::function<bool(uint32_t code, std::vector<uint8_t>& record, uint32_t* ntstatus)>;

    ctl_relay() = default;
    ~ctl_relay() { stop(); }
    ctl_relay(const ctl_relay&) = delete;
    ctl_relay& operator=(const ctl_relay&) = delete;

    // Listens on `path`; forwards to `upstream` (empty: answers by itself).
    bool start(const std::string& path, const std::string& upstream);
    void stop();
    void set_answer(answer_fn fn);

    // Requests that reached the driver host (those answered here not counted),
    // by portable request number.
    size_t forwarded(uint32_t code);
    size_t forwarded_total();
    void reset_counts();

private:
    void accept_loop();
    void serve(int client);

    std::string path_, upstream_;
    int listen_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::thread> sessions_;
    std::vector<int> fds_;
    std::map<uint32_t, size_t> counts_;
    size_t total_ = 0;
    answer_fn answer_;
};

}  // namespace talvex::test
