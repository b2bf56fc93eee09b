// vkl-pci-check: reports the PCI Express tree of the machine as the cards see
// it: per bridge the bandwidth the cards and devices below it need against what
// its own link offers, and per card and bridge the PCI Express capability
// (error reporting, payload and read-request sizes, error status, slot power,
// link capabilities and status). On request it enables error reporting, sets
// the cards' read-request size, and disables, enables or retrains a card's
// link; it always clears the error bits it finds (unless -n).
//
// The functions are found by walking configuration space from bus 0 through
// the bridges, every access a configuration request to the driver: only the
// functions of the machine the driver runs on are ever touched.
#include "tools/common/option_parser.h"
#include "lib/core/dax_device.h"
#include "lib/core/dax_ioctl.h"
#include "lib/core/dax_register.h"
#include "talvex/card_consts.h"
#include "talvex/ioctl.h"
#include "tools/common/tool_frame.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

// Turns the command line into g_settings, opens the first device available and sends each
// configuration request through its handle. scan_bus copies the functions' configuration space
// into one list; main sorts pointers into it, build_tree arranges the bridges by bus range,
// mark_below and sum_up work out what hangs below each node, and report_node prints the result
// from the top down. The report reads the copies, and a register that has to change goes through
// write16, which refreshes the copy. The list must not grow once pointers into it are taken, and
// marks and sums must be ready before the report.
struct settings {
    bool ereport = false;
    // Counted, but the code tests only whether it is zero.
    int findall = 0;
    bool nowrite = false;
    bool retrain = false;
    // One -v adds the normal states to the report, two add the hex dump of the configuration
    // space.
    int verbose = 0;
    bool yes = false;
    bool optimize = false;
    int read_request = -1;  // -O: the code (0-5), -1 when not given
    int link = -1;  // -d: 1 disable, 0 enable, -1 not given
};

// One PCI function and the first 256 bytes of its configuration space.
struct function_entry {
    uint32_t bus = 0, device = 0, function = 0;
    char location[16] = "";
    std::string description;
    // Set on all listed functions by build_tree, then cleared by mark_below where a bridge of the
    // tree leads to the function's bus. What keeps it is reported directly under the root.
    bool not_below = false;
    // Filled once during the scan. Afterwards only the registers that pass through write16 are
    // brought up to date; the rest stays as it was at scan time.
    uint8_t cfg[256] = {};

    // Low byte first: the bytes 34 12 give 0x1234. Nothing checks the offset, so callers must stay
    // at or below 254 here and 252 in read32.
    uint16_t read16(uint32_t at) const { return uint16_t(cfg[at] | cfg[at + 1] << 8); }
    uint32_t read32(uint32_t at) const { return read16(at) | uint32_t(read16(at + 2)) << 16; }
    uint16_t vendor() const { return read16(0x00); }
    uint16_t device_id() const { return read16(0x02); }
    uint32_t class_code() const { return read32(0x08) >> 16; }  // class and subclass
    bool bridge() const { return class_code() == 0x0604; }
    bool card() const
    {
        // Bit 7 of the header type is the multi-function flag and is masked off: 0x80 still counts
        // as type 0, an ordinary device, while 0x81 is type 1, a bridge header, and is not a card.
        return vendor() == talvex::card::pci_vendor_id && (cfg[0x0E] & 0x7F) == 0 && device_id() < 0x3000;
    }
    // The bus comes first, so sorting by this key puts a bridge ahead of those on the
    // higher-numbered buses behind it, which build_tree depends on.
    auto key() const { return std::make_tuple(bus, device, function); }
};

// A bridge and the buses secondary to subordinate, both included, that it leads to. The default
// values describe the root: function 0 of device 0 on bus 0, with bus 0 as its secondary bus.
// Children are held by value, so a pointer to one of them is good only until that vector grows.
struct bridge_node {
    uint32_t bus = 0, device = 0, function = 0;
    uint32_t secondary = 0, subordinate = 0;
    int needed = 0;  // MB/s
    int available = 0;  // MB/s
    int cards = 0;
    std::vector<bridge_node> children;
};

settings g_settings;
// Opened in main before the scan and closed at its end. config_request uses it without testing for
// null.
dax_device_record* g_device = nullptr;

// ---- configuration access ---------------------------------------------------

int config_request(uint32_t number, const function_entry& f, uint32_t offset, uint32_t width, uint32_t* value)
{
    // Returns 0 or a nonzero errno value; EIO stands in when the request fails without setting
    // errno, so a failure cannot look like success. The value field goes in with the caller's
    // number and is handed back only on success.
    varkel_ioctl_pci_config r{};
    r.bus = f.bus;
    r.device = f.device;
    r.function = f.function;
    r.offset = offset;
    // The width is a code, not a count of bytes: write16 passes 1 for 16 bits and read_function
    // passes 2 for 32 bits.
    r.width = width;
    r.valid = 1;
    r.value = *value;
    if (dax_ioctl_request(g_device->handle, number, &r) < 0) return errno ? errno : EIO;
    *value = r.value;
    return 0;
}

int config_read(const function_entry& f, uint32_t offset, uint32_t width, uint32_t* value)
{
    *value = 0;
    // Since config_request leaves the number alone on failure, the caller then sees the zero set
    // above.
    return config_request(VARKEL_IOCTL_READ_PCI_CONFIG, f, offset, width, value);
}

// A 16-bit register written (unless -n) and read back into the copy in any case.
void write16(function_entry& f, uint32_t offset, uint16_t value)
{
    uint32_t v = value;
    if (!g_settings.nowrite) {
        // A failed write is reported but does not end the function: the read below still brings
        // the copy to what the register holds.
        if (const int e = config_request(VARKEL_IOCTL_WRITE_PCI_CONFIG, f, offset, 1, &v))
            std::fprintf(stderr, "Error: failed to write 16 bits to pci device %s. (err: %d)\n", f.location, e);
    }
    uint32_t back = 0;
    if (const int e = config_read(f, offset, 1, &back)) {
        std::fprintf(stderr, "Error: failed to read 16 bits from pci device %s. (err: %d)\n", f.location, e);
        // The copy keeps its earlier bytes here, so callers that look at it again see the old
        // value.
        return;
    }
    f.cfg[offset] = uint8_t(back);
    f.cfg[offset + 1] = uint8_t(back >> 8);
}

// ---- the device list --------------------------------------------------------

const char* describe(const function_entry& f)
{
    switch (f.class_code()) {
    case 0x0600: return "Host bridge";
    case 0x0604: return "PCI bridge";
    case 0x0180: return f.card() ? "Varkel Pellix flash storage controller" : "Mass storage controller";
    default: return "PCI device";
    }
}

// The function's copy, or false when it does not answer (all ones).
bool read_function(function_entry& f, bool* failed)
{
    // The domain is fixed at 0, because the requests carry only bus, device and function.
    std::snprintf(f.location, sizeof f.location, "%04x:%02x:%02x.%x", 0u, f.bus, f.device, f.function);
    // The space is read as 64 words of 32 bits. False with *failed unset means nobody answered at
    // this address; false with *failed set means the request itself went wrong, which ends the
    // whole scan.
    for (uint32_t at = 0; at < 256; at += 4) {
        uint32_t v = 0;
        if (const int e = config_read(f, at, 2, &v)) {
            if (at == 0) std::fprintf(stderr, "Unable to read PCI configuration space: %s\n", std::strerror(e));
            *failed = true;
            return false;
        }
        // A vendor ID of 0xFFFF is what a read of an empty address returns. Testing it on the
        // first word saves the other 63 requests for each address without a function.
        if (at == 0 && (v & 0xFFFF) == 0xFFFF) return false;
        std::memcpy(f.cfg + at, &v, 4);
    }
    f.description = describe(f);
    return true;
}

// Every function of bus `bus` and of the buses behind its bridges. A bus is
// walked once, whatever its bridges claim.
bool scan_bus(uint32_t bus, std::vector<bool>& seen, std::vector<function_entry>& out)
{
    // The mark is set before the bridges are followed, so bridges that name each other's buses
    // cannot make the recursion endless. A bus already seen counts as success, not as a failure.
    if (bus > 255 || seen[bus]) return true;
    seen[bus] = true;
    for (uint32_t device = 0; device < 32; ++device) {
        for (uint32_t function = 0; function < 8; ++function) {
            function_entry f;
            f.bus = bus;
            f.device = device;
            f.function = function;
            bool failed = false;
            const bool present = read_function(f, &failed);
            if (failed) return false;
            if (!present) {
                // A device must implement function 0, so its absence means the slot is empty. The
                // other function numbers may have gaps, which is why a missing one is only
                // skipped.
                if (function == 0) break;
                continue;
            }
            out.push_back(f);
            if (function == 0 && !(f.cfg[0x0E] & 0x80)) break;  // not a multi-function device
        }
    }
    // Behind the bridges found on this bus (copied: the list grows).
    std::vector<uint32_t> behind;
    // The list also holds functions of buses scanned earlier, hence the test of the bus. Byte 0x19
    // is the secondary bus number only in a type 1 header, and it must be higher than this bus: a
    // bridge still showing 0 there has no bus assigned and is not followed.
    for (const function_entry& f : out)
        if (f.bus == bus && f.bridge() && (f.cfg[0x0E] & 0x7F) == 1 && f.cfg[0x19] > bus) behind.push_back(f.cfg[0x19]);
    for (uint32_t b : behind)
        if (!scan_bus(b, seen, out)) return false;
    return true;
}

// ---- the tree ---------------------------------------------------------------

// Link bandwidth of a function in MB/s: negotiated width times the lane rate.
int pcie_capability(const function_entry& f)
{
    // Bit 4 of the status register says whether there is a capability list at all. The result is
    // the offset of the PCI Express capability, or 0 for none, which is unambiguous since offset 0
    // holds the vendor ID.
    if (!(f.read16(0x06) & 0x10)) return 0;
    uint32_t at = f.cfg[0x34] & 0xFC;
    // Entries are aligned to 4 bytes and lie above the 64-byte header, so there is room for (256 -
    // 64) / 4 = 48 of them. The limit ends a list that loops back on itself.
    for (int hops = 0; at != 0 && at != 0xFC && hops < 48; ++hops) {
        // The highest offset accepted is 232. The report reads up to the link status at 18 and 19
        // bytes into the capability, so it ends at byte 251 of the copy at the latest.
        if (at > 256 - 24) return 0;  // the capability's registers must fit the copy
        if (f.cfg[at] == 0x10) return int(at);
        at = f.cfg[at + 1] & 0xFC;
    }
    return 0;
}

int link_bandwidth(const function_entry& f)
{
    // The link status holds the speed code in bits 0 to 3 and the width in bits 4 to 9. For 0x0082
    // the speed code is 2 and the width 8, giving 8 * 500 = 4000 MB/s. A function without the
    // capability, or with a speed code above 3, counts as 0.
    const int c = pcie_capability(f);
    if (!c) return 0;
    const uint16_t status = f.read16(uint32_t(c) + 18);
    const int rates[] = {0, 250, 500, 1000};
    const uint32_t speed = status & 0xF;
    return speed <= 3 ? int((status >> 4) & 0x3F) * rates[speed] : 0;
}

bool in_range(const bridge_node& n, uint32_t bus) { return bus >= n.secondary && bus <= n.subordinate; }

void build_tree(bridge_node& root, std::vector<function_entry*>& sorted)
{
    // All marks are set first, so that mark_below can clear them afterwards for what the finished
    // tree reaches.
    for (function_entry* f : sorted) f->not_below = true;
    for (function_entry* f : sorted) {
        if (!f->bridge()) continue;
        bridge_node* parent = &root;
        // A bridge on bus 0, or the first one seen, goes straight under the root. For others the
        // search takes the child whose range holds the bus and goes down as far as the ranges
        // allow: with 01-03 under the root and 02-03 below that, a bridge on bus 2 ends up under
        // 02-03. If no range fits, it stays under the root.
        if (!root.children.empty() && f->bus != root.secondary) {
            for (bridge_node& child : root.children)
                if (in_range(child, f->bus)) {
                    parent = &child;
                    for (bool deeper = true; deeper;) {
                        deeper = false;
                        for (bridge_node& c : parent->children)
                            if (in_range(c, f->bus)) {
                                parent = &c;
                                deeper = true;
                                break;
                            }
                    }
                    break;
                }
        }
        const uint32_t secondary = f->cfg[0x19];
        // Two bridges under one parent with the same secondary bus would make the functions behind
        // them count twice, so the later one is left out.
        if (std::any_of(parent->children.begin(), parent->children.end(),
                        [&](const bridge_node& c) { return c.secondary == secondary; }))
            continue;
        bridge_node n;
        n.bus = f->bus;
        n.device = f->device;
        n.function = f->function;
        n.secondary = secondary;
        n.subordinate = f->cfg[0x1A];
        n.available = link_bandwidth(*f);
        // This may move the siblings in memory. No pointer to them is kept, as the parent is
        // looked up afresh for the next bridge.
        parent->children.push_back(std::move(n));
    }
}

// Functions directly below a bridge lose the not-below mark.
void mark_below(const bridge_node& n, std::vector<function_entry*>& sorted)
{
    // Called for the children of the root and never for the root itself: its secondary bus is 0,
    // so the functions on bus 0 would lose the mark and be reported nowhere.
    for (function_entry* f : sorted)
        if (f->bus == n.secondary && !f->bridge()) f->not_below = false;
    for (const bridge_node& c : n.children) mark_below(c, sorted);
}

// Functions directly below a node: on its secondary bus, or for the root
// those that kept the mark.
bool directly_below(const bridge_node& n, bool root, const function_entry& f)
{
    return !f.bridge() && (root ? f.not_below : f.bus == n.secondary);
}

void sum_up(bridge_node& n, bool root, std::vector<function_entry*>& sorted)
{
    // The totals are built from the bottom up: those of the child bridges first, then the
    // functions directly below this node. A bridge's own link is not part of what is needed, only
    // the links of the devices at the ends.
    n.needed = 0;
    n.cards = 0;
    for (bridge_node& c : n.children) {
        sum_up(c, false, sorted);
        n.needed += c.needed;
        n.cards += c.cards;
    }
    for (const function_entry* f : sorted) {
        if (!directly_below(n, root, *f)) continue;
        // The functions of one device share its link, so it is counted once, through function 0.
        // Two cards with links of 2000 MB/s each make 4000 needed.
        if (f->function == 0) n.needed += link_bandwidth(*f);
        if (f->card()) ++n.cards;
    }
}

// ---- the report -------------------------------------------------------------

int g_depth = 0;

// One report line of level 0 (always), 1 (-v) or 5 (-vvvvv), indented by its depth.
void say(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void say(int level, const char* format, ...)
{
    // Level 0 passes for any verbosity, since the count starts at 0.
    if (level > g_settings.verbose) return;
    // A lone newline gets no indent, so blank lines stay empty. Each step of g_depth is six spaces
    // wide.
    if (format[0] != '\n' || format[1] != '\0')
        for (int i = 0; i < g_depth; ++i) std::fputs("      ", stdout);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

// Code 2 is 128 << 2 = 512 bytes and code 5 is 4096. The register field has three bits, so 6 and 7
// can occur; they have no size and give -1.
int size_of_code(uint32_t code) { return code <= 5 ? 128 << code : -1; }

// With -e the enables are set, with -o/-O a card's read-request size; the
// register is written when it changed.
void device_control(function_entry& f, uint32_t c, bool is_card)
{
    // The device control register lies 8 bytes into the capability: bits 0 to 3 are the four
    // reporting enables, bits 5 to 7 the payload code and bits 12 to 14 the read-request code.
    // Changes are gathered in one value so that there is at most one write.
    uint16_t control = f.read16(c + 8);
    const uint16_t before = control;
    say(0, "  Current control settings: 0x%04x\n", control);
    const char* const names[] = {"    Correctable Error Reporting: ", "    Non-Fatal Error Reporting: ",
                                 "    Fatal Error Reporting: ", "    Unsupported Request Reporting: "};
    for (int bit = 0; bit < 4; ++bit) {
        if (control & (1u << bit)) {
            say(0, "%senabled\n", names[bit]);
        } else if (g_settings.ereport) {
            say(0, "%sdisabled, enabling now\n", names[bit]);
            control = uint16_t(control | 1u << bit);
        } else {
            say(0, "%sdisabled\n", names[bit]);
        }
    }
    say(0, "    Payload size: %d\n", size_of_code((control >> 5) & 7));
    const uint32_t read_code = (control >> 12) & 7;
    say(0, "    Max read size: %d\n", size_of_code(read_code));
    if (is_card) {
        const int size = size_of_code(read_code);
        if (size == 128 || size == 256)
            say(0, "    WARNING: Performance reduced with max read request size %d\n", size);
        if (g_settings.optimize) {
            // A code given with -O is taken as it is, even when it lowers the size. Plain -o only
            // raises codes 0 and 1 to 2, that is 512 bytes, and leaves larger sizes alone: 0x1010
            // has code 1 and becomes 0x2010.
            uint32_t code = read_code;
            if (g_settings.read_request >= 0)
                code = uint32_t(g_settings.read_request);
            else if (code < 2)
                code = 2;
            if (code != read_code) {
                say(0, "    Changing max read request size from %d to %d\n", size, size_of_code(code));
                control = uint16_t((control & ~0x7000u) | code << 12);
            }
        }
    }
    if (control != before) write16(f, c + 8, control);
}

// The error bits found are written back (they clear on write; -n skips the
// write) and the register read again.
void device_status(function_entry& f, uint32_t c)
{
    // The device status register is 10 bytes into the capability, right behind the control
    // register, and both are 16 bits wide; the 16-bit access keeps the write away from the control
    // bits. Errors found are shown at level 0, their absence only with -v.
    const uint16_t status = f.read16(c + 10);
    say(0, "  Current status: 0x%04x\n", status);
    const char* const detected[] = {"  * Correctable Error(s): Detected\n", "  * Non-Fatal Error(s): Detected\n",
                                    "  * Fatal Error(s): Detected\n", "  * Unsupported Request(s): Detected\n"};
    const char* const none[] = {"    Correctable Error(s): None\n", "    Non-Fatal Error(s): None\n",
                                "    Fatal Error(s): None\n", "    Unsupported Request(s): None\n"};
    for (int bit = 0; bit < 4; ++bit)
        say(status & (1u << bit) ? 0 : 1, "%s", status & (1u << bit) ? detected[bit] : none[bit]);
    if (!(status & 0xF)) return;
    say(0, "    Clearing Errors\n");
    // Only the bits that were seen are written as ones. An error that arrives after the scan in
    // another bit is therefore not wiped out unreported.
    write16(f, c + 10, uint16_t(status & 0xF));
    // write16 has refreshed the copy, so this is the state after the write. With -n nothing was
    // cleared, and errors that still stand are listed as not cleared.
    const uint16_t left = f.read16(c + 10) & 0xF;
    if (left) say(0, "    Errors 0x%x not cleared\n", left);
}

void link_capabilities(const function_entry& f, uint32_t c)
{
    // Bits 0 to 3 hold the highest speed and bits 4 to 9 the greatest width: 0x43 means 8.0 Gb/s
    // on 4 lanes. Zero in either field is passed over without a message; other values outside the
    // known ones are reported as errors at any verbosity.
    const uint32_t caps = f.read32(c + 12);
    say(0, "  link_capabilities: 0x%08x\n", caps & 0xFFFF);
    const uint32_t speed = caps & 0xF;
    const char* const speeds[] = {nullptr, "    Maximum link speed: 2.5 Gb/s per lane\n",
                                  "    Maximum link speed: 5.0 Gb/s per lane\n",
                                  "    Maximum link speed: 8.0 Gb/s per lane\n"};
    if (speed >= 1 && speed <= 3)
        say(1, "%s", speeds[speed]);
    else if (speed != 0)
        say(0, "    ERROR: invalid maximum link speed (0x%x)\n", speed);
    const uint32_t width = (caps >> 4) & 0x3F;
    const bool valid =
        width == 1 || width == 2 || width == 4 || width == 8 || width == 12 || width == 16 || width == 32;
    if (valid)
        say(1, "    Maximum link width: %d lanes\n", int(width));
    else if (width != 0)
        say(0, "    ERROR: invalid maximum link width: %d lanes\n", int(width));
}

void slot_power(const function_entry& f, uint32_t c)
{
    // The device capabilities hold the power value in bits 18 to 25 and its scale in bits 26 and
    // 27. The scale picks the milliwatts per unit: value 75 with scale 0 is 75 * 1000 = 75000 mW.
    const uint32_t caps = f.read32(c + 4);
    const uint32_t value = (caps >> 18) & 0xFF, scale = (caps >> 26) & 3;
    const int per_unit[] = {1000, 100, 10, 1};
    int mw = int(value) * per_unit[scale];
    // With scale 0, values from 0xF0 up are codes, not watts: 0xF0, 0xF1 and 0xF2 stand for 250,
    // 275 and 300 W. The codes above them give 0, and no limit is printed.
    if (scale == 0 && value >= 0xF0) mw = value == 0xF0 ? 250000 : value == 0xF1 ? 275000 : value == 0xF2 ? 300000 : 0;
    if (mw) say(0, "    Slot Power limit: %d.%dW (%dmw)\n", mw / 1000, mw % 1000, mw);
}

void link_status(const function_entry& f, uint32_t c, bool is_card)
{
    // The fields are laid out as in the link capabilities, but hold what was negotiated. Here a
    // speed of 0 is an error, while a width of 0 still passes without a message.
    const uint16_t status = f.read16(c + 18);
    say(0, "  Current link_status: 0x%08x\n", status);
    const uint32_t speed = status & 0xF;
    const char* const speeds[] = {nullptr, "    Link speed: 2.5 Gb/s per lane\n", "    Link speed: 5.0 Gb/s per lane\n",
                                  "    Link speed: 8.0 Gb/s per lane\n"};
    if (speed >= 1 && speed <= 3)
        say(1, "%s", speeds[speed]);
    else
        say(0, "    ERROR: invalid link speed (value 0x%x)\n", speed);
    const uint32_t width = (status >> 4) & 0x3F;
    const bool valid =
        width == 1 || width == 2 || width == 4 || width == 8 || width == 12 || width == 16 || width == 32;
    if (valid) {
        say(0, "    Link width is %d lanes\n", int(width));
        if (is_card && width < 4) say(0, "    WARNING: All PCIe lanes are not in service.\n");
    } else if (width != 0) {
        say(0, "    ERROR: invalid link width (value 0x%x)\n", width);
    }
}

void link_control(function_entry& f, uint32_t c)
{
    // The register lies 16 bytes into the capability; bit 4 is the link disable bit and bit 5 the
    // retrain bit. capability_report calls this for cards only, so -d and -r never change a
    // bridge's register.
    uint16_t control = f.read16(c + 16);
    const uint16_t before = control;
    say(0, "  Current link_control: 0x%08x\n", control);
    if (g_settings.link == 1) {
        say(0, "    Disabling link\n");
        control = uint16_t(control | 0x10);
    } else if (g_settings.link == 0) {
        say(0, "    Enabling link\n");
        control = uint16_t(control & ~0x10u);
    } else {
        say(1, "    Not modifying link enabled state\n");
    }
    if (g_settings.retrain) {
        say(0, "    Forcing retrain of link\n");
        control = uint16_t(control | 0x20);
    } else {
        say(1, "    Not forcing retrain of link\n");
    }
    // Asking for a state the register already shows leads to no write. With -n the messages above
    // still appear, but write16 then only reads.
    if (control != before) write16(f, c + 16, control);
}

void capability_report(function_entry& f, bool is_card)
{
    if (f.cfg[0x34] != 0) {
        if (const int c = pcie_capability(f)) {
            device_control(f, uint32_t(c), is_card);
            device_status(f, uint32_t(c));
            link_capabilities(f, uint32_t(c));
            slot_power(f, uint32_t(c));
            link_status(f, uint32_t(c), is_card);
            // This comes after the link status was printed, and that status is from the scan. What
            // a disable, enable or retrain does to the link shows in a later run.
            if (is_card) link_control(f, uint32_t(c));
        }
    }
    // The dump follows the steps above, so it contains the control and status values that write16
    // read back.
    if (g_settings.verbose < 2) return;
    // The copy, 16 bytes a row; rows of zeros as one "*".
    bool skipped = false;
    for (uint32_t row = 0; row < 256; row += 16) {
        if (std::all_of(f.cfg + row, f.cfg + row + 16, [](uint8_t b) { return b == 0; })) {
            // Only the first row of a run of zeros prints the star; the next row with data resets
            // the flag.
            if (!skipped) say(2, "*\n");
            skipped = true;
            continue;
        }
        skipped = false;
        std::string text;
        char cell[8];
        std::snprintf(cell, sizeof cell, "%03x:", row);
        text += cell;
        for (uint32_t i = 0; i < 16; ++i) {
            std::snprintf(cell, sizeof cell, " %02x", f.cfg[row + i]);
            text += cell;
        }
        say(2, "%s\n", text.c_str());
    }
}

void print_description(const function_entry& f)
{
    if (!f.description.empty()) say(0, "%s\n", f.description.c_str());
}

int firmware_version(uint32_t bus)
{
    // Gives -1 when the registers cannot be opened or read. A failed open returns before the
    // close; after a successful one, each path reaches it.
    dax_register_context context{};
    context.owns_record = 1;
    if (dax_register_context_open_by_bus(uint16_t(bus), &context) != 0) return -1;
    uint32_t v = 0;
    int version = -1;
    if (dax_window_read32(&context, 0xD0, &v) == 0) {
        uint32_t extra = 0;
        // Two values of the register at 0xD0 send the reader on to the one at 0x120C: for 105900
        // the result is that register plus 100000, so 7000 there gives 107000, and for 0xCAFECAFE
        // it is that register alone. If the second read fails, the last branch keeps the marker
        // itself from being returned as a version.
        if (v == 105900 && dax_window_read32(&context, 0x120C, &extra) == 0)
            version = int(extra + 100000);
        else if (v == 0xCAFECAFEu && dax_window_read32(&context, 0x120C, &extra) == 0)
            version = int(extra);
        else if (v != 105900 && v != 0xCAFECAFEu)
            version = int(v);
    }
    dax_register_context_close(&context);
    return version;
}

void report_function(function_entry& f)
{
    say(0, "\n");
    if (f.card()) {
        say(0, "Pellix %s (%04x) ", f.location, f.device_id());
        const int version = firmware_version(f.bus);
        // Plain printf, because the line has already been begun; say would put its indent in the
        // middle of it.
        if (version >= 0)
            std::printf("Firmware %d\n", version);
        else
            std::printf("\n");
        print_description(f);
        capability_report(f, true);
        return;
    }
    say(0, "Device %s (%04x:%04x)\n", f.location, f.vendor(), f.device_id());
    print_description(f);
    capability_report(f, false);
}

function_entry* find_entry(std::vector<function_entry>& list, uint32_t bus, uint32_t device, uint32_t function)
{
    // The pointer returned leads into the list itself, so that changes made through it during the
    // report are kept.
    for (function_entry& f : list)
        if (f.bus == bus && f.device == device && f.function == function) return &f;
    return nullptr;
}

void report_node(bridge_node& n, bool root, std::vector<function_entry>& list, std::vector<function_entry*>& sorted)
{
    function_entry* self = find_entry(list, n.bus, n.device, n.function);
    if (!self) {
        say(0, "Error finding device\n");
        return;
    }
    // Without -f a branch with no cards is skipped as a whole, including the clearing of its error
    // bits. sum_up must have run before, or the count would be 0 everywhere.
    if (n.cards == 0 && g_settings.findall == 0) return;
    say(0, "\n");
    if (root) {
        say(0, "Root Bridge PCIe %d MB/sec needed max\n", n.needed);
        print_description(*self);
        capability_report(*self, false);
    } else {
        say(0, "Bridge %s (%02x-%02x) (%04x:%04x)\n", self->location, n.secondary, n.subordinate, self->vendor(),
            self->device_id());
        print_description(*self);
        // A star marks a link slower than the sum of the links below it, or than 1000 MB/s for
        // each card. With 2000 available, one card is enough served at 2000 needed, but three
        // cards call for 3000 and bring the star. A bridge without a PCI Express capability has 0
        // available.
        const bool short_link = n.available < n.needed || n.available < 1000 * n.cards;
        say(0, "  %c Needed %d MB/sec Avail %d MB/sec\n", short_link ? '*' : ' ', n.needed, n.available);
        capability_report(*self, false);
    }
    // The early returns lie above this line, so the depth is lowered again on each path that
    // raised it. Bridges come before the functions directly below the node.
    ++g_depth;
    for (bridge_node& c : n.children) report_node(c, false, list, sorted);
    for (function_entry* f : sorted)
        if (directly_below(n, root, *f) && (f->card() || g_settings.findall > 0)) report_function(*f);
    --g_depth;
}

void usage(FILE* out, const char* program)
{
    tool::print_banner(out, program);
    std::fprintf(out, "Summary: %s checks for errors on the PCI bus tree, specifically for Pellixs.\n", program);
    std::fprintf(out, "   It is perfectly normal to see a few correctable errors when %s is initially\n", program);
    std::fputs("   run.  Subsequent runs should only reveal one or two errors for several hours of operation.\n\n",
               out);
    std::fprintf(out, "   %s MUST be used while the driver is loaded.\n\n", program);
    std::fprintf(out, "usage: %s -[hvfrnyod]\n", program);
    std::fputs(
        "        -h  Usage\n"
        "        -e  Enable PCI-e error reporting.\n"
        "        -v  Print extra data about the hardware\n"
        "        -f  Scan every device in the system\n"
        "        -r  Force link to retrain\n"
        "        -n  Perform no config space writes\n"
        "        -y  Yes is forced when asked to continue. (Windows)\n"
        "        -d  1 disable link, or 0 bring link up\n"
        "        -o  optimize link settings\n",
        out);
}

// A decimal option value from `low` to `high`.
bool parse_number(const char* text, int low, int high, int* value)
{
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // Trailing text, overflow and values outside the range are refused, and *value is then left as
    // it was.
    if (*end != '\0' || errno != 0 || v < low || v > high) return false;
    *value = int(v);
    return true;
}

// The question before any probing: true to go on.
bool ask_to_continue()
{
    for (;;) {
        std::fputs(
            "This utility directly probes the pci configuration ports.\n"
            "There are possible system stability risks in doing this.\n"
            "Do you wish to continue [y/n]? ",
            stderr);
        std::fflush(stderr);
        char line[128];
        // End of input counts as no, so a run without a terminal and without -y stops here. Any
        // other answer repeats the question.
        if (!std::fgets(line, sizeof line, stdin)) return false;
        if (line[0] == 'y' || line[0] == 'Y') return true;
        if (line[0] == 'n' || line[0] == 'N') return false;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string program = tool::program_name(argc > 0 ? argv[0] : "vkl-pci-check");
    static const vkl::option long_options[] = {
        {"ereport", vkl::no_argument, nullptr, 'e'},
        {"findall", vkl::no_argument, nullptr, 'f'},
        {"nowrite", vkl::no_argument, nullptr, 'n'},
        {"retrain", vkl::no_argument, nullptr, 'r'},
        {"verbose", vkl::no_argument, nullptr, 'v'},
        {"disable", vkl::required_argument, nullptr, 'd'},
        {"yes", vkl::no_argument, nullptr, 'y'},
        {"help", vkl::no_argument, nullptr, 'h'},
        {"opt", vkl::no_argument, nullptr, 'o'},
        {"optimize", vkl::required_argument, nullptr, 'O'},
        {nullptr, 0, nullptr, 0},
    };
    settings& s = g_settings;
    vkl::option_parser parser;
    for (;;) {
        const int c = parser.getopt_long(argc, argv, "ehvfnryoO:d:", long_options);
        if (c == -1) break;
        switch (c) {
        case 'e': s.ereport = true; break;
        case 'f': ++s.findall; break;
        case 'n': s.nowrite = true; break;
        case 'r': s.retrain = true; break;
        case 'v': ++s.verbose; break;
        case 'y': s.yes = true; break;
        case 'o': s.optimize = true; break;
        case 'O': {
            // Codes above 5 mean the largest size, 4096 bytes.
            int code = 0;
            if (!parse_number(parser.optarg, 0, 1000, &code)) {
                std::fprintf(stderr, "Error: -O needs a number from 0 to 5, not '%s'.\n", parser.optarg);
                usage(stderr, program.c_str());
                return tool::kExitFailure;
            }
            // The limit keeps the code inside its three-bit field and among the sizes that
            // size_of_code knows: 7 becomes 5.
            s.read_request = std::min(code, 5);
            s.optimize = true;
            break;
        }
        case 'd':
            if (!parse_number(parser.optarg, 0, 1, &s.link)) {
                std::fprintf(stderr, "Error: -d needs 1 (disable the link) or 0 (enable it), not '%s'.\n",
                             parser.optarg);
                usage(stderr, program.c_str());
                return tool::kExitFailure;
            }
            break;
        case 'h': usage(stdout, program.c_str()); return tool::kExitOk;
        default: usage(stderr, program.c_str()); return tool::kExitFailure;
        }
    }
    if (parser.optind < argc) {
        usage(stderr, program.c_str());
        return tool::kExitFailure;
    }
    // Configuration writes reach the machine's bus: root's alone.
    if (geteuid() != 0) {
        std::fputs("\nTo get bus bandwidth and PCIe information you must run this utility as root.\n", stderr);
        return tool::kExitDenied;
    }
    if (!s.yes && !ask_to_continue()) {
        std::fputs("Aborted.\n", stderr);
        return tool::kExitFailure;
    }

    std::vector<function_entry> list;
    bool listed = false;
    // The first device that opens is enough, since it is used only as the way into configuration
    // space and not as the subject of the report.
    for (uint32_t slot = 0; slot <= 254 && !g_device; ++slot) g_device = dax_device_open_index(slot);
    if (!g_device) {
        std::fprintf(stderr, "Error (%d) getting pci information\n", ENODEV);
    } else {
        std::vector<bool> seen(256, false);
        listed = scan_bus(0, seen, list);
        if (!listed) {
            std::fprintf(stderr, "Error (%d) getting pci information\n", EIO);
            // A scan that broke off leaves a partial list. It is dropped, as bandwidth sums made
            // from it would be too low.
            list.clear();
        }
    }
    if (listed) {
        // Entry 0 is the host bridge: the function at 0000:00:00.0.
        if (!find_entry(list, 0, 0, 0)) {
            function_entry host;
            std::snprintf(host.location, sizeof host.location, "0000:00:00.0");
            list.insert(list.begin(), host);
        }
        std::vector<function_entry*> sorted;
        // The host bridge is left out because the root node represents it.
        for (function_entry& f : list)
            if (f.bus || f.device || f.function) sorted.push_back(&f);
        // The scan goes down behind each bridge before it takes the next, so its order can be bus
        // 0, 1, 5, 3. Sorted, a parent bridge comes before those behind it, and build_tree finds
        // it in place.
        std::sort(sorted.begin(), sorted.end(),
                  [](const function_entry* a, const function_entry* b) { return a->key() < b->key(); });
        bridge_node root;
        build_tree(root, sorted);
        // Starts at the children, which leaves the mark on functions of bus 0 and on those that no
        // bridge of the tree leads to.
        for (const bridge_node& c : root.children) mark_below(c, sorted);
        sum_up(root, true, sorted);
        report_node(root, true, list, sorted);
    }
    std::printf("\n");
    if (g_device) dax_device_close(g_device);
    return tool::kExitOk;
}
