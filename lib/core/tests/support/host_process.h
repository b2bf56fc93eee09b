// The real talvex_dax process on a fresh state root, for the library's tests:
// started once per test program, stopped at its end.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include <sys/types.h>

namespace talvex::test {

class host_process {
public:
    // Starts talvex_dax (TALVEX_HOST_BINARY) under a new root, points
    // TALVEX_ROOT at it and waits until card 0's control device opens.
    // False, with the reason, when it does not come up.
    bool start(std::string* reason);
    // One simulated card per entry (talvex-sim make-card with the profile and
    // factory variant), in PCI slots 01:00.0, 02:00.0, ...; waits until each
    // card's control device (kcd0, kcd1, ...) opens.
    struct card {
        std::string profile;
        std::string variant;
        std::string serial;
        std::string slot_keys = {};  // further lines of its machine.ini section ("link_errors = 0x1\n")
    };
    bool start_machine(const std::vector<card>& cards, std::string* reason);
    // Driver parameters (DWORD) written to the registry before the host starts.
    // PELLIX_NUM_REQUEST_STRUCTURES is 1024 unless set here.
    std::vector<std::pair<std::string, uint32_t>> parameters;
    // Ends the host cleanly and starts it again on the same root (the cards
    // power on anew), waiting for `control_devices` control devices.
    bool restart(size_t control_devices, std::string* reason);
    // SIGTERM, waits, removes the root. True when the host ended cleanly.
    bool stop();
    // False: start and start_machine return once the host process is
    // started, and wait_up waits for its cards (a test of the host's start).
    bool wait_until_up = true;
    bool wait_up(size_t cards, std::string* reason);
    const std::string& root() const { return root_; }
    pid_t pid() const { return pid_; }

private:
    bool set_parameters(std::string* reason);
    bool launch(size_t cards, std::string* reason);
    // The host has printed that it is running (its start, disk children included, is over).
    bool host_running() const;
    std::string root_;
    pid_t pid_ = -1;
};

}  // namespace talvex::test
