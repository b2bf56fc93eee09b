// The driver host: boots the kernel stand-in on a state root, builds the
// simulated PCI bus from machine.ini, loads the driver and runs the PnP
// sequence for every card (device add, hardware preparation with the
// translated BAR and interrupt, working-state entry), delivers interrupts to the
// driver's ISR on an interrupt thread and runs its DPCs on a DPC thread, and
// serves each control-device link as a socket under run/. Stop undoes all of it
// in reverse order.
#pragma once
#include <memory>
#include <string>

#include "os/host/ctl_socket.h"

namespace talvex::host {

struct HostOptions {
    std::string root;           // $TALVEX_ROOT
    std::string admin_group;    // may open control sockets besides root and the host's user
    bool virtual_clock = false;
};

class DriverHost {
public:
    DriverHost();
    ~DriverHost();
    // 0, or a negative errno with `error` set; a failed start leaves nothing running.
    int start(const HostOptions& opts, std::string& error);
    void stop();
    // Card numbers of the control devices being served.
    std::vector<unsigned> control_devices() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace talvex::host
