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
    PeerPolicy policy;    // who may open the Unix sockets
    std::string tcp;      // "" (no TCP), "127.0.0.1:PORT" or "[::1]:PORT"; port 0 picks a free one
};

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
    static std::string export_name(unsigned number) { return "kcd" + std::to_string(number); }

    struct Export;
    class Listener;

private:
    NbdServerOptions opts_;
    mutable std::mutex lock_;
    std::map<unsigned, std::shared_ptr<Export>> exports_;
    std::unique_ptr<Listener> tcp_;
};

} // namespace talvex::host
