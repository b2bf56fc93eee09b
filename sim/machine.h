// The simulated machine: machine.ini (the PCI slots and the card image in
// each) and the PCI bus built from it, with a host bridge and one root port
// per bus that holds cards.
//
// machine.ini, one section per slot:
//   [slot0]
//   card = cards/card0          (card image directory; relative to $TALVEX_ROOT)
//   location = 0000:01:00.0     (PCI domain:bus:device.function, hexadecimal)
//   interrupt = msi             (msi or line)
//   timing = zero               (zero: NAND operations take no time, the default;
//                                busy: per-bank busy times from the card's
//                                operation-time registers, on the host's clock)
//   doorbells = inline          (inline: a doorbell write carries out the command
//                                ring before it returns, the default; posted:
//                                the card's thread per pipeline does it)
//   programs = beside           (beside: a thread per NAND channel stores the
//                                cells of page programs, answered once they
//                                are in the image, the default; caller: the
//                                thread carrying out the command does)
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "sim/card.h"
#include "sim/ini.h"
#include "talvex/hw.h"

namespace talvex::sim {

struct MachineSlot {
    std::string name;  // section name
    std::string card;  // as written in machine.ini
    hw::PciLocation location;
    hw::InterruptMode interrupt = hw::InterruptMode::msi;
    TimingModel timing = TimingModel::zero;
    // PCIe device status error bits (0-3) the root port above the slot has
    // latched when the machine powers on: an error seen on the card's link,
    // for the tools that report and clear them.
    uint16_t link_errors = 0;
    DoorbellModel doorbells = DoorbellModel::replay_inline;
    ProgramModel programs = ProgramModel::beside;
};

bool pci_location_parse(const std::string& text, hw::PciLocation& out);
std::string pci_location_format(const hw::PciLocation& loc);

// Parse and validate (locations unique and valid, 00:00.0 reserved for the
// host bridge, known interrupt modes, a card in every slot).
bool machine_parse(const Ini& ini, std::vector<MachineSlot>& out, std::string& error);
bool machine_load(const std::string& path, std::vector<MachineSlot>& out, std::string& error);
bool machine_save(const std::string& path, const std::vector<MachineSlot>& slots, std::string& error);
// A slot's card image directory: relative paths are taken from `root`.
std::string machine_card_dir(const std::string& root, const MachineSlot& slot);
// First start with no set-up: when `root`/machine.ini is missing, makes the
// card image cards/card0 (profile "default", unless it exists) and a
// machine.ini with it in slot 0000:01:00.0 (MSI). Returns 0 or a negative errno.
int machine_create_default(const std::string& root, std::string& error);

class SimBus final : public hw::PciBus {
public:
    // Opens every slot's card; null with `error` set when the bus cannot be
    // built. A card whose image cannot be opened (card.ini missing or
    // damaged) leaves its slot empty, with its message in failures().
    static std::unique_ptr<SimBus> open(const std::string& root, const std::vector<MachineSlot>& slots,
                                        std::string& error, const ModuleDesc* const* modules = card_modules());
    ~SimBus() override;
    // "[slot]: why" for each slot left empty.
    const std::vector<std::string>& failures() const { return failures_; }
    std::vector<hw::PciFunction*> functions() override;
    // The cards, in slot order.
    std::vector<Card*> cards();

private:
    SimBus() = default;
    std::vector<std::unique_ptr<hw::PciFunction>> bridges_;
    std::vector<std::unique_ptr<Card>> cards_;
    std::vector<std::string> failures_;
};

}  // namespace talvex::sim
