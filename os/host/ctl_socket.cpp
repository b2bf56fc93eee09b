#include "os/host/ctl_socket.h"

#include "talvex/frame_io.h"
#include "talvex/ioctl_transport.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace talvex::host {

bool peer_allowed(const PeerPolicy& policy, uid_t uid, gid_t gid, const std::vector<gid_t>& groups)
{
    if (uid == 0 || uid == policy.host_uid) return true;
    if (!policy.has_admin_group) return false;
    return gid == policy.admin_gid || std::find(groups.begin(), groups.end(), policy.admin_gid) != groups.end();
}

namespace {

using talvex::frame::read_full;
using talvex::frame::read_header;
using talvex::frame::send_frame;
using talvex::frame::write_full;

// Peer memory over the connection. After the first protocol violation or
// connection failure every access faults and the connection is finished.
// A request that brought its buffer's bytes is served from them: copies
// inside the buffer stay here, writes are sent back with the completion
// (before that, any copy of the client's that overlaps them sends them first).
class SocketMemory final : public PeerMemory {
public:
    explicit SocketMemory(int fd) : fd_(fd) {}
    bool broken() const { return broken_; }
    void carry(uint64_t base, std::vector<char> bytes)
    {
        base_ = base;
        carried_ = std::move(bytes);
    }
    // The buffer's bytes when the request wrote into them, else null.
    const std::vector<char>* written() const { return dirty_ ? &carried_ : nullptr; }

    bool read(uint64_t address, void* dst, size_t len) override
    {
        if (inside(address, len)) {
            std::memcpy(dst, carried_.data() + (address - base_), len);
            return true;
        }
        if (overlaps(address, len) && !flush()) return false;
        char* out = static_cast<char*>(dst);
        while (len > 0) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(len, VARKEL_FRAME_MEM_CHUNK));
            if (broken_ || address + n < address) return false;
            varkel_frame_mem m{address, n, 0};
            varkel_frame_header h;
            varkel_frame_mem_reply r;
            if (!send_frame(fd_, VARKEL_FRAME_READ_MEM, &m, sizeof m) || !read_header(fd_, &h) ||
                h.kind != VARKEL_FRAME_READ_MEM_REPLY || h.length < sizeof r || !read_full(fd_, &r, sizeof r))
                return fail();
            if (r.status != VARKEL_MEM_OK) return h.length == sizeof r ? false : fail();
            if (h.length != sizeof r + n || !read_full(fd_, out, n)) return fail();
            out += n;
            address += n;
            len -= n;
        }
        return true;
    }

    bool write(uint64_t address, const void* src, size_t len) override
    {
        if (inside(address, len)) {
            std::memcpy(carried_.data() + (address - base_), src, len);
            dirty_ = true;
            return true;
        }
        if (overlaps(address, len)) {
            // The client's copy gets our writes first; ours then takes this one's overlap.
            if (!flush() || !send_write(address, src, len)) return false;
            const uint64_t from = std::max(address, base_), to = std::min(address + len, base_ + carried_.size());
            std::memcpy(carried_.data() + (from - base_), static_cast<const char*>(src) + (from - address), to - from);
            return true;
        }
        return send_write(address, src, len);
    }

private:
    bool inside(uint64_t address, size_t len) const
    {
        return !carried_.empty() && address >= base_ && len <= carried_.size() &&
               address - base_ <= carried_.size() - len;
    }
    bool overlaps(uint64_t address, size_t len) const
    {
        return !carried_.empty() && len > 0 && address < base_ + carried_.size() && base_ < address + len;
    }
    bool flush()
    {
        if (!dirty_) return true;
        dirty_ = false;
        return send_write(base_, carried_.data(), carried_.size());
    }
    bool send_write(uint64_t address, const void* src, size_t len)
    {
        const char* in = static_cast<const char*>(src);
        while (len > 0) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(len, VARKEL_FRAME_MEM_CHUNK));
            if (broken_ || address + n < address) return false;
            varkel_frame_mem m{address, n, 0};
            varkel_frame_header h;
            varkel_frame_mem_reply r;
            if (!send_frame(fd_, VARKEL_FRAME_WRITE_MEM, &m, sizeof m, in, n) || !read_header(fd_, &h) ||
                h.kind != VARKEL_FRAME_WRITE_MEM_REPLY || h.length != sizeof r || !read_full(fd_, &r, sizeof r))
                return fail();
            if (r.status != VARKEL_MEM_OK) return false;
            in += n;
            address += n;
            len -= n;
        }
        return true;
    }
    bool fail()
    {
        broken_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        return false;
    }
    int fd_;
    bool broken_ = false;
    uint64_t base_ = 0;
    std::vector<char> carried_;
    bool dirty_ = false;
};

}  // namespace

bool peer_credentials(int fd, uid_t* uid, gid_t* gid, std::vector<gid_t>* groups)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    *uid = cred.uid;
    *gid = cred.gid;
#ifdef SO_PEERGROUPS
    groups->resize(64);
    for (int tries = 0; tries < 4; ++tries) {
        socklen_t glen = static_cast<socklen_t>(groups->size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups->data(), &glen) == 0) {
            groups->resize(glen / sizeof(gid_t));
            return true;
        }
        if (errno != ERANGE) break;
        groups->resize(std::max<size_t>(glen / sizeof(gid_t), groups->size() * 2));
    }
#endif
    groups->clear();  // only the primary group then
    return true;
}

CtlSocket::CtlSocket(std::string path, PeerPolicy policy, CtlHandler* handler, ListenLimits limits)
    : path_(std::move(path)), policy_(policy), handler_(handler), limits_(limits)
{
    conns_.set_max(limits_.max_connections, limits_.reserved);
}

CtlSocket::~CtlSocket() { stop(); }

int CtlSocket::start()
{
    std::lock_guard<std::mutex> g(stop_lock_);
    if (started_) return -EBUSY;
    const int fd = bind_unix_socket(path_, policy_);
    if (fd < 0) return fd;
    const int rc = acceptor_.start(
        fd, "ctl-accept",
        [this](int cfd) {
            auto c = std::make_unique<Connection>();
            c->fd = cfd;
            // Root and the host's user may take the reserved share; the
            // kernel's record of the peer is read, nothing the peer sent.
            ucred cred{};
            socklen_t len = sizeof cred;
            const bool privileged = ::getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                                    len == sizeof cred && (cred.uid == 0 || cred.uid == policy_.host_uid);
            conns_.add(
                std::move(c), [this](Connection* raw) { serve(raw); }, privileged);
        },
        [this] { conns_.reap(false); }, conns_.ended_fd());
    if (rc != 0) {
        ::unlink(path_.c_str());
        return rc;
    }
    started_ = true;
    return 0;
}

void CtlSocket::stop()
{
    std::lock_guard<std::mutex> g(stop_lock_);
    if (!started_) return;
    started_ = false;
    acceptor_.stop();
    ::unlink(path_.c_str());
    conns_.for_each([](Connection& c) { ::shutdown(c.fd, SHUT_RDWR); });
    conns_.reap(true);
}

void CtlSocket::serve(Connection* c)
{
    const int fd = c->fd;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    varkel_frame_header h;
    void* file = nullptr;
    bool opened = false;
    uint32_t peer_pid = 0;
    if (!peer_credentials(fd, &uid, &gid, &groups) || !peer_allowed(policy_, uid, gid, groups)) {
        // Refused before anything of the peer's is read.
        varkel_frame_open_reply r{kStatusAccessDenied};
        send_frame(fd, VARKEL_FRAME_OPEN_REPLY, &r, sizeof r);
        goto out;
    }
    {
        // The peer's process as the kernel recorded it at connect: the driver
        // takes the caller's identity from here, never from a record.
        ucred cred{};
        socklen_t clen = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0 && clen == sizeof cred)
            peer_pid = static_cast<uint32_t>(cred.pid);
    }
    {
        // The open is the peer's first exchange: it has a deadline, so that
        // a peer that connects and says nothing does not hold a connection.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits_.handshake_ms);
        std::string suffix;
        if (!recv_by(fd, &h, sizeof h, deadline) || h.magic != VARKEL_FRAME_MAGIC || h.reserved != 0 ||
            h.kind != VARKEL_FRAME_OPEN || h.length > VARKEL_FRAME_NAME_MAX)
            goto out;
        suffix.resize(h.length);
        if (!recv_by(fd, suffix.data(), suffix.size(), deadline)) goto out;
        varkel_frame_open_reply r{handler_->open(suffix, &file)};
        opened = static_cast<int32_t>(r.ntstatus) >= 0;
        if (!send_frame(fd, VARKEL_FRAME_OPEN_REPLY, &r, sizeof r) || !opened) goto out;
    }
    for (bool first = true;; first = false) {
        // The first request's header has a deadline as the open had: a peer
        // that opens and then says nothing does not hold a connection. Later
        // ones may be far apart (a client keeps its handle between requests).
        if (first) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits_.handshake_ms);
            if (!recv_by(fd, &h, sizeof h, deadline) || h.magic != VARKEL_FRAME_MAGIC || h.reserved != 0 ||
                h.length > VARKEL_FRAME_PAYLOAD_MAX)
                break;
        } else if (!read_header(fd, &h)) {
            break;
        }
        varkel_frame_request wire;
        if (h.kind != VARKEL_FRAME_REQUEST || h.length < sizeof wire || !read_full(fd, &wire, sizeof wire)) break;
        SocketMemory mem(fd);
        if (wire.flags == VARKEL_REQUEST_INLINE) {
            // One buffer, small, its bytes exactly what follows.
            if (wire.in_buffer != wire.out_buffer || wire.in_len != wire.out_len || wire.in_len == 0 ||
                wire.in_len > VARKEL_FRAME_INLINE_MAX || h.length != sizeof wire + wire.in_len ||
                wire.in_buffer + wire.in_len < wire.in_buffer)
                break;
            std::vector<char> bytes(wire.in_len);
            if (!read_full(fd, bytes.data(), bytes.size())) break;
            mem.carry(wire.in_buffer, std::move(bytes));
        } else if (wire.flags != 0 || h.length != sizeof wire) {
            break;
        }
        CtlRequest req{wire.code, wire.in_len, wire.out_len, wire.in_buffer, wire.out_buffer, peer_pid, uid};
        varkel_frame_complete done{};
        done.ntstatus = handler_->ioctl(file, req, mem, &done.information);
        if (mem.broken()) break;
        const std::vector<char>* back = mem.written();
        if (!send_frame(fd, VARKEL_FRAME_COMPLETE, &done, sizeof done, back ? back->data() : nullptr,
                        back ? back->size() : 0))
            break;
    }
out:
    if (opened) handler_->close(file);
    ::shutdown(fd, SHUT_RDWR);
    c->done.store(true);
}

}  // namespace talvex::host
