/*
 * Relays control-socket frames between clients and an upstream host, with one accept thread and a
 * session thread per client; a session with an upstream adds a second thread for the way back.
 * Each full request frame is offered to the current answer function, then either completed on the
 * spot or counted and passed on. One mutex guards the answer, the counters and the descriptor
 * list. Teardown wakes blocked threads by shutting their sockets down, joins them, and closes the
 * descriptors last.
 */
#include "lib/core/tests/support/ctl_relay.h"

#include "talvex/frame_io.h"
#include "talvex/ioctl.h"
#include "talvex/ntstatus.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace talvex::test {

using namespace talvex::frame;

namespace {

int connect_to(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminating NUL must both fit, so a path exactly as long as the array is
    // refused too.
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// On success the payload holds exactly h.length bytes, replacing those of an earlier frame; a zero
// length succeeds without reading the socket.
bool read_payload(int fd, const varkel_frame_header& h, std::vector<uint8_t>* payload)
{
    payload->resize(h.length);
    return h.length == 0 || read_full(fd, payload->data(), h.length);
}

}  // namespace

bool ctl_relay::start(const std::string& path, const std::string& upstream)
{
    path_ = path;
    upstream_ = upstream;
    ::unlink(path.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A failure after the socket is opened leaves it in listen_fd_, where stop() finds and closes
    // it.
    if (listen_fd_ < 0 || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
        return false;
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void ctl_relay::stop()
{
    // listen_fd_ is -1 before a start and after a finished stop, so the destructor may follow an
    // explicit stop.
    if (listen_fd_ < 0) return;
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Once the acceptor has ended, sessions_ can no longer grow and is walked below without the
    // lock. Joining sessions under lock_ would deadlock, since serve() takes it.
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard<std::mutex> g(lock_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : sessions_)
        if (t.joinable()) t.join();
    // Closed only after the joins: a number freed earlier could be reused while a session still
    // reads or writes it.
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
    ::unlink(path_.c_str());
    listen_fd_ = -1;
}

void ctl_relay::set_answer(answer_fn fn)
{
    std::lock_guard<std::mutex> g(lock_);
    answer_ = std::move(fn);
}

size_t ctl_relay::forwarded(uint32_t number)
{
    std::lock_guard<std::mutex> g(lock_);
    // Takes the portable request number, while serve() counts under the full control code, hence
    // the conversion.
    auto it = counts_.find(varkel_ioctl_ctl_code(number));
    return it == counts_.end() ? 0 : it->second;
}

size_t ctl_relay::forwarded_total()
{
    std::lock_guard<std::mutex> g(lock_);
    return total_;
}

void ctl_relay::reset_counts()
{
    std::lock_guard<std::mutex> g(lock_);
    counts_.clear();
    total_ = 0;
}

void ctl_relay::accept_loop()
{
    while (!stopping_) {
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // An interrupted accept is retried; other errors end the loop, among them the one that
            // the shutdown in stop() causes.
            if (errno == EINTR) continue;
            return;
        }
        std::lock_guard<std::mutex> g(lock_);
        fds_.push_back(client);
        sessions_.emplace_back([this, client] { serve(client); });
    }
}

void ctl_relay::serve(int client)
{
    int up = -1;
    std::thread back;
    if (!upstream_.empty()) {
        up = connect_to(upstream_);
        if (up < 0) return;
        {
            std::lock_guard<std::mutex> g(lock_);
            fds_.push_back(up);
        }
        // Host to client: every frame as it comes (the client waits for them).
        back = std::thread([client, up] {
            char buffer[65536];
            for (;;) {
                const ssize_t n = ::recv(up, buffer, sizeof buffer, 0);
                if (n <= 0 || !write_full(client, buffer, static_cast<size_t>(n))) break;
            }
            ::shutdown(client, SHUT_RDWR);
        });
    }
    std::vector<uint8_t> payload;
    for (;;) {
        varkel_frame_header h;
        if (!read_header(client, &h) || !read_payload(client, h, &payload)) break;
        // A request frame too short for its fixed part is not interpreted or counted, but still
        // goes upstream as it came.
        if (h.kind == VARKEL_FRAME_REQUEST && payload.size() >= sizeof(varkel_frame_request)) {
            varkel_frame_request req;
            std::memcpy(&req, payload.data(), sizeof req);
            const bool carried = req.flags == VARKEL_REQUEST_INLINE;
            answer_fn answer;
            {
                std::lock_guard<std::mutex> g(lock_);
                // Copied under the lock and called outside it, so an answer function may itself
                // call set_answer() or forwarded() without deadlock.
                answer = answer_;
            }
            // The input as the driver would read it.
            std::vector<uint8_t> record;
            bool crafted = false;
            uint32_t status = 0;
            if ((answer || up < 0) && carried) {
                record.assign(payload.begin() + sizeof req, payload.end());
                // With out_len 16, an 8-byte input gains 8 zero bytes and a 24-byte input loses
                // its last 8.
                record.resize(req.out_len);
                crafted = answer && answer(req.code, record, &status);
            } else if (answer || up < 0) {
                // The input lies in the client's memory: the relay asks for it as the driver host
                // would, and the bytes follow the reply structure in the client's next frame.
                varkel_frame_mem mem{req.in_buffer, req.in_len, 0};
                varkel_frame_header rh;
                varkel_frame_mem_reply reply{};
                std::vector<uint8_t> input;
                if (!send_frame(client, VARKEL_FRAME_READ_MEM, &mem, sizeof mem) || !read_header(client, &rh) ||
                    !read_payload(client, rh, &input) || input.size() < sizeof reply)
                    break;
                std::memcpy(&reply, input.data(), sizeof reply);
                record.assign(input.begin() + sizeof reply, input.end());
                record.resize(req.out_len);
                crafted = answer && answer(req.code, record, &status);
            }
            if (crafted || up < 0) {
                if (!crafted) status = talvex::errno_to_ntstatus(-ENOTTY, nullptr, true);
                // Error and warning NTSTATUS values have the top bit set and turn negative here:
                // 0xC0000001 fails, 0 succeeds. A failed request gets no record and a length of 0.
                const bool ok = static_cast<int32_t>(status) >= 0;
                if (ok && !record.empty()) {
                    // An answer may run past the declared record, as the
                    // driver's list requests do.
                    varkel_frame_mem mem{req.out_buffer, static_cast<uint32_t>(record.size()), 0};
                    varkel_frame_header rh;
                    std::vector<uint8_t> ack;
                    if (!send_frame(client, VARKEL_FRAME_WRITE_MEM, &mem, sizeof mem, record.data(), record.size()) ||
                        !read_header(client, &rh) || !read_payload(client, rh, &ack))
                        break;
                }
                // Reports the declared output length even when the record written above was
                // longer.
                varkel_frame_complete done{status, 0, ok ? req.out_len : 0u};
                if (!send_frame(client, VARKEL_FRAME_COMPLETE, &done, sizeof done)) break;
                continue;
            }
            // Counted before the frame is sent on, so a client that has its reply finds the
            // request in the counts. The lock ends with this block, before the send.
            std::lock_guard<std::mutex> g(lock_);
            ++counts_[req.code];
            ++total_;
        }
        if (up < 0) {
            if (h.kind == VARKEL_FRAME_OPEN) {
                varkel_frame_open_reply reply{0};
                if (!send_frame(client, VARKEL_FRAME_OPEN_REPLY, &reply, sizeof reply)) break;
            }
            continue;
        }
        if (!send_frame(up, h.kind, payload.data(), payload.size())) break;
    }
    // Wakes the return thread from recv(), so the join can finish; that thread does the same for
    // this loop by shutting down the client.
    if (up >= 0) ::shutdown(up, SHUT_RDWR);
    if (back.joinable()) back.join();
}

}  // namespace talvex::test
