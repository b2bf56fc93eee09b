#include "os/host/tests/support/host_machine.h"

#include <cstdint>
#include <cstdlib>

#include "os/kernel/registry.h"
#include "sim/card_image.h"

namespace talvex::test {

bool make_machine(const std::string& root, const std::vector<MachineCard>& cards, std::string& error)
{
    std::vector<sim::MachineSlot> slots;
    for (size_t i = 0; i < cards.size(); ++i) {
        const std::string dir = "cards/c" + std::to_string(i);
        const MachineCard& c = cards[i];
        if (sim::card_image_create_variant(root + "/" + dir, c.profile, c.variant, c.serial, error) != 0) return false;
        slots.push_back({"slot" + std::to_string(i), dir, {0, uint8_t(i + 1), 0, 0}, c.interrupts});
    }
    if (!sim::machine_save(root + "/machine.ini", slots, error)) return false;
    setenv("TALVEX_ROOT", root.c_str(), 1);
    kern::reg_set_base(root + "/registry");
    if (kern::reg_set_dword("SYSTEM/CurrentControlSet/Services/talvex_dax/Parameters", "VKL_CHUNK_SIZE_MB", 4) != 0) {
        error = "cannot set the page chunk size";
        return false;
    }
    // The driver's default request count costs a fifth of a host start under
    // the sanitizers; a test that needs another count sets it after this.
    if (kern::reg_set_dword("SYSTEM/CurrentControlSet/Services/talvex_dax/Parameters", "PELLIX_NUM_REQUEST_STRUCTURES",
                            1024) != 0) {
        error = "cannot set the request count";
        return false;
    }
    return true;
}

}  // namespace talvex::test
