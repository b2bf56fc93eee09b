/*
 * Turns machine.ini into the PCI functions of a simulated machine. machine_parse checks the
 * sections and yields slots, machine_load and machine_save carry those slots from and to the file,
 * and machine_create_default writes a first file with one card. SimBus::open then builds a host
 * bridge per domain and a root port per non-zero bus in use, and opens the slots' cards. A bad
 * setting refuses the whole file, whereas a card that does not open only adds a line to the bus's
 * failures.
 */
#include "sim/machine.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "sim/pci_config.h"
#include "talvex/card_consts.h"

namespace talvex::sim {

namespace fs = std::filesystem;

bool pci_location_parse(const std::string& text, hw::PciLocation& out)
{
    // The shape is checked before sscanf, which by itself would also take shorter fields, signs
    // and blanks: "0:1:0.0" is refused here, while "0000:01:00.0" passes and gives bus 1, device
    // 0.
    if (text.size() != 12 || text[4] != ':' || text[7] != ':' || text[10] != '.') return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (i != 4 && i != 7 && i != 10 && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    unsigned dom = 0, bus = 0, dev = 0, fn = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "%4x:%2x:%2x.%1x%n", &dom, &bus, &dev, &fn, &used) != 4) return false;
    // Two hex digits can hold more than the 32 devices of a PCI bus: "0000:01:20.0" fails because
    // 0x20 is 32. The function likewise ends at 7.
    if (size_t(used) != text.size() || text.size() != 12 || dev > 31 || fn > 7) return false;
    out = hw::PciLocation{uint16_t(dom), uint8_t(bus), uint8_t(dev), uint8_t(fn)};
    return true;
}

std::string pci_location_format(const hw::PciLocation& loc)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04x:%02x:%02x.%x", loc.domain, loc.bus, loc.device, loc.function);
    return buf;
}

namespace {

// A key that takes one of two words; absent means the first.
template <typename E>
bool two_way(const IniSection& sec, const std::string* value, const char* key, std::pair<const char*, E> first,
             std::pair<const char*, E> second, E& out, std::string& error)
{
    // Only an absent key falls back to the first word. A key that is present with an empty value
    // matches neither word and is an error.
    if (!value || *value == first.first) {
        out = first.second;
    } else if (*value == second.first) {
        out = second.second;
    } else {
        error = "[" + sec.name + "]: " + key + " must be " + first.first + " or " + second.first;
        return false;
    }
    return true;
}

}  // namespace

bool machine_parse(const Ini& ini, std::vector<MachineSlot>& out, std::string& error)
{
    // Slots gather in a local vector that is moved to `out` after the last section has passed, so
    // a failure leaves the caller's vector as it was.
    std::vector<MachineSlot> slots;
    for (const IniSection& sec : ini.sections) {
        MachineSlot s;
        s.name = sec.name;
        const std::string* card = sec.find("card");
        const std::string* loc = sec.find("location");
        const std::string* irq = sec.find("interrupt");
        const std::string* timing = sec.find("timing");
        const std::string* link_errors = sec.find("link_errors");
        const std::string* doorbells = sec.find("doorbells");
        const std::string* programs = sec.find("programs");
        if (!card || card->empty()) {
            error = "[" + sec.name + "]: no card";
            return false;
        }
        s.card = *card;
        if (!loc || !pci_location_parse(*loc, s.location)) {
            error = "[" + sec.name + "]: location must be dddd:bb:dd.f";
            return false;
        }
        // SimBus::open puts a host bridge at bus 0, device 0 of each domain it builds, so no
        // function of that device can be a card.
        if (s.location.bus == 0 && s.location.device == 0) {
            error = "[" + sec.name + "]: " + *loc + " is the host bridge";
            return false;
        }
        if (!two_way(sec, irq, "interrupt", {"msi", hw::InterruptMode::msi}, {"line", hw::InterruptMode::line},
                     s.interrupt, error) ||
            !two_way(sec, timing, "timing", {"zero", TimingModel::zero}, {"busy", TimingModel::busy}, s.timing,
                     error) ||
            !two_way(sec, doorbells, "doorbells", {"inline", DoorbellModel::replay_inline},
                     {"posted", DoorbellModel::posted}, s.doorbells, error) ||
            !two_way(sec, programs, "programs", {"beside", ProgramModel::beside}, {"caller", ProgramModel::on_caller},
                     s.programs, error))
            return false;
        if (link_errors) {
            char* end = nullptr;
            // Base 0 takes decimal, 0x-hexadecimal and octal after a leading zero, so "010" means
            // 8. The '-' test is needed because strtoul negates such a number instead of failing,
            // which could wrap it into range; an overflow gives ULONG_MAX and fails the 0xF limit.
            const unsigned long bits = std::strtoul(link_errors->c_str(), &end, 0);
            if (link_errors->empty() || *end != '\0' || bits > 0xF || (*link_errors)[0] == '-') {
                error = "[" + sec.name + "]: link_errors must be a number from 0 to 0xF";
                return false;
            }
            // The bits end up in the config space of the root port above the card, and a card on
            // bus 0 has none. An explicit 0 is still accepted there.
            if (bits != 0 && s.location.bus == 0) {
                error = "[" + sec.name + "]: link_errors needs a card behind a root port (bus 1 or above)";
                return false;
            }
            s.link_errors = uint16_t(bits);
        }
        // Parsed locations are compared, not their text, so 0000:0A:00.0 and 0000:0a:00.0 clash.
        for (const MachineSlot& o : slots)
            if (o.location == s.location) {
                error = "[" + sec.name + "]: location " + *loc + " is also used by [" + o.name + "]";
                return false;
            }
        slots.push_back(s);
    }
    out = std::move(slots);
    return true;
}

bool machine_load(const std::string& path, std::vector<MachineSlot>& out, std::string& error)
{
    Ini ini;
    if (!ini_load(path, ini, error)) return false;
    // ini_load puts the path into its own messages, so only those of machine_parse get it added
    // here.
    if (!machine_parse(ini, out, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool machine_save(const std::string& path, const std::vector<MachineSlot>& slots, std::string& error)
{
    Ini ini;
    for (size_t i = 0; i < slots.size(); ++i) {
        // An unnamed slot is named after its index, such as slot2 for the third. The reference is
        // good for this pass only, as the next ini.section call may grow the vector and move its
        // sections.
        IniSection& sec = ini.section(slots[i].name.empty() ? "slot" + std::to_string(i) : slots[i].name);
        sec.set("card", slots[i].card);
        sec.set("location", pci_location_format(slots[i].location));
        sec.set("interrupt", slots[i].interrupt == hw::InterruptMode::msi ? "msi" : "line");
        // From here on a setting is written only when it differs from its default. machine_parse
        // reads a missing key as that default, so the slot loads back the same.
        if (slots[i].timing == TimingModel::busy) sec.set("timing", "busy");
        if (slots[i].doorbells == DoorbellModel::posted) sec.set("doorbells", "posted");
        if (slots[i].programs == ProgramModel::on_caller) sec.set("programs", "caller");
        if (slots[i].link_errors) {
            char bits[8];
            std::snprintf(bits, sizeof bits, "0x%x", unsigned(slots[i].link_errors));
            sec.set("link_errors", bits);
        }
    }
    return ini_save(path, ini, error);
}

std::string machine_card_dir(const std::string& root, const MachineSlot& slot)
{
    // A relative card path counts from `root`, not from the working directory: "cards/card0" under
    // "/srv" gives "/srv/cards/card0".
    fs::path p(slot.card);
    return p.is_absolute() ? p.string() : (fs::path(root) / p).string();
}

int machine_create_default(const std::string& root, std::string& error)
{
    std::string ini = root + "/machine.ini";
    std::error_code ec;
    if (fs::exists(ini, ec)) return 0;
    MachineSlot slot{"slot0", "cards/card0", hw::PciLocation{0, 1, 0, 0}, hw::InterruptMode::msi};
    std::string dir = machine_card_dir(root, slot);
    // A directory that already has a card.ini is kept as it is. The image is made before
    // machine.ini, so when its creation fails no machine.ini is left behind and the next call
    // tries again.
    if (!fs::exists(dir + "/card.ini", ec)) {
        int rc = card_image_create(dir, "default", "", error);
        if (rc < 0) return rc;
    }
    return machine_save(ini, {slot}, error) ? 0 : -EIO;
}

namespace {

// A function with nothing but a config space: it has no BAR, reads of its memory give all ones,
// and connect keeps nothing because it neither does DMA nor raises interrupts. The lock covers
// accesses through cfg_read and cfg_write; SimBus::open fills `cs` directly, before the bus is
// handed out.
class Bridge final : public hw::PciFunction {
public:
    Bridge(hw::PciLocation loc) : loc_(loc) {}
    ConfigSpace cs;
    hw::PciLocation location() const override { return loc_; }
    hw::InterruptMode interrupt_mode() const override { return hw::InterruptMode::line; }
    uint32_t cfg_read(uint32_t offset, unsigned width) override
    {
        std::lock_guard<std::mutex> g(lock_);
        return cs.read(offset, width);
    }
    void cfg_write(uint32_t offset, unsigned width, uint32_t value) override
    {
        std::lock_guard<std::mutex> g(lock_);
        cs.write(offset, width, value);
    }
    uint64_t bar_size() const override { return 0; }
    uint32_t mmio_read32(uint64_t) override { return 0xFFFFFFFFu; }
    void mmio_write32(uint64_t, uint32_t) override {}
    void connect(hw::DmaSpace*, hw::InterruptSink*) override {}

private:
    hw::PciLocation loc_;
    std::mutex lock_;
};

constexpr uint16_t bridge_device_host = 0x0100;
constexpr uint16_t bridge_device_root_port = 0x0101;

}  // namespace

std::unique_ptr<SimBus> SimBus::open(const std::string& root, const std::vector<MachineSlot>& slots, std::string& error,
                                     const ModuleDesc* const* modules)
{
    std::unique_ptr<SimBus> bus(new SimBus());
    std::set<uint16_t> domains;
    std::map<std::pair<uint16_t, uint8_t>, uint16_t> buses;  // (domain, bus) holding cards: their link errors
    std::set<std::pair<uint16_t, uint8_t>> bus0_used;  // (domain, device) on bus 0
    // All slots are read before a bridge is made, because root ports must avoid the devices that
    // cards take on bus 0. Cards sharing a bus share its port, so their link errors are ORed: 0x1
    // and 0x4 give 0x5.
    for (const MachineSlot& s : slots) {
        domains.insert(s.location.domain);
        if (s.location.bus != 0)
            buses[{s.location.domain, s.location.bus}] |= s.link_errors;
        else
            bus0_used.insert({s.location.domain, s.location.device});
    }
    for (uint16_t d : domains) {
        auto hb = std::make_unique<Bridge>(hw::PciLocation{d, 0, 0, 0});
        cfg_build_host_bridge(hb->cs, card::pci_vendor_id, bridge_device_host);
        bus->bridges_.push_back(std::move(hb));
    }
    for (const auto& [key, link_errors] : buses) {
        // The search starts at 1 because device 0 is the host bridge. With a card at device 1 of
        // bus 0 and others on buses 1 and 2, the ports become devices 2 and 3; the map's order
        // makes this independent of slot order.
        uint8_t dev = 1;
        while (dev < 32 && bus0_used.count({key.first, dev})) ++dev;
        if (dev == 32) {
            error = "no free device number on bus 0 for the root port of bus " + std::to_string(key.second);
            return nullptr;
        }
        bus0_used.insert({key.first, dev});
        auto rp = std::make_unique<Bridge>(hw::PciLocation{key.first, 0, dev, 0});
        cfg_build_root_port(rp->cs, card::pci_vendor_id, bridge_device_root_port, 0, key.second, key.second);
        rp->cs.set16(cfg_root_port_pcie + 10, link_errors);
        bus->bridges_.push_back(std::move(rp));
    }
    std::map<std::string, std::string> images;  // resolved image directory: its slot
    // Each card powers on by itself (its image files checked, its NAND
    // mapped): the cards open side by side, and are listed (with the slots'
    // failures) in slot order as before.
    struct Opened {
        std::string dir;
        std::string failure;  // the slot's line, when it holds no card
        std::unique_ptr<Card> card;
    };
    std::vector<Opened> opened(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
        const MachineSlot& s = slots[i];
        // One image, one slot: two slots naming it (by whatever path) would
        // be two cards driving the same NAND files.
        std::error_code ec;
        opened[i].dir = machine_card_dir(root, s);
        const fs::path resolved = fs::weakly_canonical(opened[i].dir, ec);
        // emplace keeps the first slot seen for a directory, so the later one is refused, even if
        // the first then fails to open. Should the path not resolve, it is compared as written.
        const auto [first, fresh] = images.emplace(ec ? opened[i].dir : resolved.string(), s.name);
        if (!fresh)
            opened[i].failure =
                "[" + s.name + "]: " + opened[i].dir + " is the card image of [" + first->second + "] already";
    }
    // Each call writes only element i of `opened`, whose size is already fixed, so the threads
    // need no lock among themselves. It captures locals by reference, so the threads must be
    // joined before this function returns.
    auto open_slot = [&](size_t i) {
        const MachineSlot& s = slots[i];
        std::string why;
        opened[i].card =
            Card::open(opened[i].dir, s.location, s.interrupt, why, modules, s.timing, s.doorbells, s.programs);
        if (!opened[i].card) opened[i].failure = "[" + s.name + "]: " + why;
    };
    std::vector<std::thread> openers;
    for (size_t i = 1; i < slots.size(); ++i) {
        if (!opened[i].failure.empty()) continue;
        try {
            openers.emplace_back(open_slot, i);
        } catch (const std::system_error&) {
            open_slot(i);  // no thread to be had: this one opens here
        }
    }
    // Slot 0 opens on the calling thread while the others run, so a machine with one card starts
    // no thread.
    if (!slots.empty() && opened[0].failure.empty()) open_slot(0);
    for (std::thread& t : openers) t.join();
    // A failed slot leaves no gap in cards_, so an index there need not be the slot's: if slot 0
    // fails, the first card may be that of slot 1.
    for (Opened& o : opened) {
        if (o.card)
            bus->cards_.push_back(std::move(o.card));
        else
            bus->failures_.push_back(std::move(o.failure));
    }
    return bus;
}

SimBus::~SimBus() = default;

std::vector<hw::PciFunction*> SimBus::functions()
{
    // Host bridges come first, then root ports, then cards. The bus keeps ownership, so the
    // pointers last only as long as it does.
    std::vector<hw::PciFunction*> out;
    for (auto& b : bridges_) out.push_back(b.get());
    for (auto& c : cards_) out.push_back(c.get());
    return out;
}

std::vector<Card*> SimBus::cards()
{
    std::vector<Card*> out;
    for (auto& c : cards_) out.push_back(c.get());
    return out;
}

}  // namespace talvex::sim
