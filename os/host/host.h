// The driver host: boots the kernel stand-in on a state root, builds the
// simulated PCI bus from machine.ini, loads the driver and runs the PnP
// sequence for every card (device add, hardware preparation with the
// translated BAR and interrupt, working-state entry), delivers interrupts to the
// driver's ISR on an interrupt thread and runs its DPCs on a DPC thread, and
// serves each control-device link as a socket under run/. Stop undoes all of it
// in reverse order.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/host/ctl_socket.h"

namespace talvex::sim {
class Card;
}

namespace talvex::host {

struct HostOptions {
    std::string root;  // $TALVEX_ROOT
    std::string admin_group;  // may open control sockets besides root and the host's user
    bool virtual_clock = false;
    // False: the driver is hosted in-process only (no sockets); requests come
    // through DriverHost::open / ioctl as from a caller inside the host.
    bool serve_sockets = true;
    // Disk exports over TCP besides run/kcdN.nbd: "127.0.0.1:PORT" or "[::1]:PORT"; empty: none.
    std::string nbd_tcp;
    // Tests: runs on each simulated card (in slot order) before the driver
    // meets it, to give the card the state it is found in.
    std::function<void(unsigned slot, sim::Card* card)> card_found;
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
    // Waits until no control connection is served: every connection's thread
    // has ended, and what it held is freed (tests, the fuzz target).
    void wait_control_idle() const;
    // One line per pipeline of every card, as far as its start took it:
    // "kcd0 at 0000:01:00.0: channel running", "... minimal mode (reasons 0x3)".
    std::vector<std::string> pipeline_states() const;
    // The caching client's raw devices the driver reports (served to no
    // disk client): "kcd0: \Device\qblk0 VklBlkHdCompat \DosDevices\qblk0".
    std::vector<std::string> raw_devices() const;

    // In-process callers (tests, components of the host): open a control device
    // by card number and opened-name suffix, send requests with buffers of this
    // process, close. Results are NTSTATUS values; a handle is null on failure.
    void* open(unsigned card_number, const std::string& suffix, uint32_t* status);
    uint32_t ioctl(void* handle, uint32_t code, void* in, uint32_t in_len, void* out, uint32_t out_len,
                   uint64_t* information);
    void close(void* handle);
    // The simulated card in a slot (slot order), for tests that move its
    // board or look at its registers; null past the last.
    sim::Card* card(unsigned slot) const;
    // Delivers an interrupt of a card (in slot order) as its device would.
    void raise_interrupt(unsigned slot, unsigned vector);
    // Tests moving virtual time: no card holds work (sim::Card::idle) and no
    // interrupt or DPC call is queued or running; `epoch` moves on whenever
    // work comes to any of them.
    bool devices_idle(uint64_t* epoch) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvex::host
