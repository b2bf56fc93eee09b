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
    };
    bool start_machine(const std::vector<card>& cards, std::string* reason);
    // Driver parameters (DWORD) written to the registry before the host starts.
    std::vector<std::pair<std::string, uint32_t>> parameters;
    // SIGTERM, waits, removes the root. True when the host ended cleanly.
    bool stop();
    // Stops the host (SIGTERM, waits) and starts it again on the same root,
    // with `cards` cards: what a restart of the driver keeps, it keeps.
    bool restart(size_t cards, std::string* reason);
    const std::string& root() const { return root_; }

private:
    bool launch(size_t cards, std::string* reason);
    // The host has printed that it is running (its start, disk children included, is over).
    bool host_running() const;
    std::string root_;
    pid_t pid_ = -1;
};

} // namespace talvex::test
