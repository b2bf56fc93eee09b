// A machine of simulated cards under a test root, the way the host finds one.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "sim/machine.h"

namespace talvex::test {

struct MachineCard {
    MachineCard(std::string p, std::string v = "standard", std::string s = "",
                hw::InterruptMode i = hw::InterruptMode::msi)
        : profile(std::move(p)), variant(std::move(v)), serial(std::move(s)), interrupts(i)
    {}
    std::string profile;  // "small", "dual", ...
    std::string variant;  // a factory variant of the profile
    std::string serial;  // empty: the profile's own
    hw::InterruptMode interrupts;
};

// One card image per entry (cards/c<i>, "slot<i>" on bus i + 1), the machine
// file, TALVEX_ROOT and the registry pointed at `root`, and the small page
// chunks that keep each card start quick. False with `error` on a failure.
bool make_machine(const std::string& root, const std::vector<MachineCard>& cards, std::string& error);

}  // namespace talvex::test
