// The disk front end: every disk child the driver reports present is served
// as an NBD export on its own Unix socket, run/kcdN.nbd (mode 0660 and the
// control socket's peer check), and, when configured, by name ("kcdN") on one
// TCP listener bound to a loopback address. Removing an export ends its
// connections: what they have in flight completes (or fails with
// NBD_ESHUTDOWN), its replies go out, then the connections close.
#pragma once
#include <sys/socket.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/host/ctl_socket.h"
#include "os/host/nbd_session.h"

namespace talvex::host {

struct NbdServerOptions {
    std::string run_dir;  // $TALVEX_ROOT/run
    PeerPolicy policy;  // who may connect, over the Unix sockets and TCP alike
    std::string tcp;  // "" (no TCP), "127.0.0.1:PORT" or "[::1]:PORT"; port 0 picks a free one
    // Per listener (each export's socket, the TCP listener): connections
    // (each may hold 64 MiB in flight) and the handshake's deadline.
    ListenLimits limits{16, 10000};
    // An export's removal waits this long for its clients to take the
    // replies of what was in flight, then closes the connections still open.
    int remove_deadline_ms = 10000;
};

// The user owning the local end of a loopback TCP connection's peer (the
// kernel's socket table); false when it cannot be told.
bool tcp_peer_uid(int fd, uid_t* uid);
// Whether a user passes the control device's access rule, from the user's
// own groups (a TCP peer brings no credentials of its own).
bool user_allowed(const PeerPolicy& policy, uid_t uid);

// Parses a TCP listening address; only loopback addresses are accepted.
bool nbd_parse_tcp(const std::string& text, sockaddr_storage& addr, socklen_t& len, std::string& error);

class NbdServer {
public:
    NbdServer();
    ~NbdServer();
    NbdServer(const NbdServer&) = delete;
    NbdServer& operator=(const NbdServer&) = delete;

    // Starts the TCP listener when one is configured. 0 or a negative errno with `error`.
    int start(const NbdServerOptions& opts, std::string& error);
    // Removes every export and stops listening.
    void stop();
    // Serves `backend` as export kcdN. 0, -EEXIST when N is served already, or
    // another negative errno when its socket cannot be created.
    int add(unsigned number, std::shared_ptr<nbd::Backend> backend);
    // Removes export kcdN; returns when none of its connections is left and
    // nothing is in flight on its backend. False when N is not served.
    bool remove(unsigned number);
    std::vector<unsigned> exports() const;
    // The bound TCP port (0 without TCP).
    uint16_t tcp_port() const;
    // Connections of export kcdN's socket (tests).
    size_t connections(unsigned number) const;
    // True while a client is connected to export kcdN's socket or has the
    // export open (over either listener).
    bool in_use(unsigned number) const;
    static std::string export_name(unsigned number) { return "kcd" + std::to_string(number); }

    struct Export;
    class Listener;

private:
    NbdServerOptions opts_;
    mutable std::mutex lock_;
    std::map<unsigned, std::shared_ptr<Export>> exports_;
    std::unique_ptr<Listener> tcp_;
};

}  // namespace talvex::host
