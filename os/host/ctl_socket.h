// The control device's socket on the host side: one Unix stream socket per card
// number ($TALVEX_ROOT/run/kcdN), the peer check, and the request exchange of
// talvex/ioctl_transport.h. What a request does is up to the CtlHandler; the
// caller's memory is reached only through PeerMemory, i.e. by asking the client.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/host/sock_listen.h"
#include "talvex/ntstatus.h"

namespace talvex::host {

// Who may open a control socket: root, the host's own user, or a member of the
// admin group (when one is configured).
struct PeerPolicy {
    uid_t host_uid = 0;
    bool has_admin_group = false;
    gid_t admin_gid = 0;
};
bool peer_allowed(const PeerPolicy& policy, uid_t uid, gid_t gid, const std::vector<gid_t>& groups);
// The credentials of a Unix socket's peer (SO_PEERCRED, SO_PEERGROUPS); false when unknown.
bool peer_credentials(int fd, uid_t* uid, gid_t* gid, std::vector<gid_t>* groups);

// The client's address space during one request. A read or write the client
// refuses, or any failure of the connection, is a fault (false).
class PeerMemory {
public:
    virtual ~PeerMemory() = default;
    virtual bool read(uint64_t address, void* dst, size_t len) = 0;
    virtual bool write(uint64_t address, const void* src, size_t len) = 0;
};

struct CtlRequest {
    uint32_t code = 0;
    uint32_t in_len = 0;
    uint32_t out_len = 0;
    uint64_t in_buffer = 0;
    uint64_t out_buffer = 0;
    // The peer, from the socket's credentials (SO_PEERCRED).
    uint32_t peer_pid = 0;
    uint32_t peer_uid = 0;
};

class CtlHandler {
public:
    virtual ~CtlHandler() = default;
    // Opens a file on the device for the opened-name suffix; returns an NTSTATUS.
    virtual uint32_t open(const std::string& suffix, void** file) = 0;
    // Runs one request; returns its NTSTATUS and sets the bytes returned.
    virtual uint32_t ioctl(void* file, const CtlRequest& req, PeerMemory& mem, uint64_t* information) = 0;
    virtual void close(void* file) = 0;
};

class CtlSocket {
public:
    CtlSocket(std::string path, PeerPolicy policy, CtlHandler* handler, ListenLimits limits = {});
    ~CtlSocket();
    CtlSocket(const CtlSocket&) = delete;
    CtlSocket& operator=(const CtlSocket&) = delete;

    // Creates the socket (mode 0660, group = the admin group when set) and starts
    // accepting. 0 or a negative errno.
    int start();
    // Removes the socket, ends every connection and waits for its thread: a
    // request waiting for its client's memory fails its copies (the
    // connection is shut down), so that it completes. Safe from any thread.
    void stop();
    // Connections being served (tests).
    size_t connections() { return conns_.size(); }
    // Waits until no connection is served, each one's thread ended (tests).
    void wait_no_connections() { conns_.wait_empty(); }
    const std::string& path() const { return path_; }

private:
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void serve(Connection* c);

    std::string path_;
    PeerPolicy policy_;
    CtlHandler* handler_;
    ListenLimits limits_;
    std::mutex stop_lock_;
    Acceptor acceptor_;
    ConnList<Connection> conns_;
    bool started_ = false;
};

// NTSTATUS values the socket layer answers with itself.
inline constexpr uint32_t kStatusAccessDenied = NT_STATUS_ACCESS_DENIED;

}  // namespace talvex::host
