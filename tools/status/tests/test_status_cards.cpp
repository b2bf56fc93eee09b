// vkl-status against the driver hosted in this process (its control devices
// served on sockets) on simulated cards in known states: a healthy card
// formatted and attached (with its storage unit), a card in minimal mode, a
// hot card that throttles its writes, a card split into two virtual
// controllers. The tool runs as its own program; what it prints is checked
// against what the simulator was made with or was set to.
#include "lib/api/dax.h"
#include "lib/core/dax_device.h"
#include "lib/core/dax_ioctl.h"
#include "lib/core/dax_requests.h"
#include "lib/core/tests/support/channel_wait.h"
#include "lib/core/tests/support/ctl_relay.h"
#include "os/host/host.h"
#include "os/host/tests/support/host_machine.h"
#include "os/kernel/clock.h"
#include "os/kernel/registry.h"
#include "os/kernel/tests/support/clock_pump.h"
#include "os/kernel/tests/support/temp_root.h"
#include "sim/board/board.h"
#include "sim/board/mid.h"
#include "tools/status/err_warn_printer.h"
#include "tools/status/status.h"
#include "sim/card.h"
#include "sim/card_image.h"
#include "talvex/ioctl.h"
#include "talvex/ioctl_format.h"
#include "talvex/ntstatus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <grp.h>
#include <fstream>
#include <functional>
#include <map>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace sim = talvex::sim;
namespace kern = talvex::kern;
using talvex::host::DriverHost;
using talvex::host::HostOptions;

const char kParameters[] = "SYSTEM/CurrentControlSet/Services/talvex_dax/Parameters";

struct Output {
    std::string out, err;
    int code = -1;
};

// Runs vkl-status with `args` (as user `uid` when not -1), standard output
// and error into files of the root.
Output run_tool(const std::string& root, const std::vector<std::string>& args, uid_t uid = static_cast<uid_t>(-1),
                const char* talvex_root = nullptr)
{
    static int seq = 0;
    const std::string base = root + "/tool-" + std::to_string(++seq);
    std::vector<std::string> words = {"vkl-status"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string out_path = base + ".out", err_path = base + ".err";
    // The child's environment is made here: between fork and exec the child
    // of this many-threaded process may only make system calls.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        if (talvex_root && v.rfind("TALVEX_ROOT=", 0) == 0) continue;
        if (uid != static_cast<uid_t>(-1) && v.rfind("TALVEX_ADMIN_GROUP=", 0) == 0) continue;
        env.push_back(v);
    }
    if (talvex_root) env.push_back(std::string("TALVEX_ROOT=") + talvex_root);
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    // A spawn, not a fork: copying this process's large address space took
    // about as long as the tool's whole run. Only a run as another user
    // forks, to change its identity before the exec.
    pid_t child = -1;
    if (uid == static_cast<uid_t>(-1)) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        EXPECT_EQ(posix_spawn(&child, VKL_STATUS_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    } else {
        child = fork();
        if (child == 0) {
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(out, 1);
            dup2(err, 2);
            if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
            execve(VKL_STATUS_BINARY, argv.data(), envp.data());
            _exit(127);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    Output o;
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    auto slurp = [](const std::string& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    o.out = slurp(out_path);
    o.err = slurp(err_path);
    return o;
}

// The machine, started once for the whole program.
struct Machine {
    std::string root;
    DriverHost host;
    std::unique_ptr<kern::testing::clock_pump> pump;
    std::unique_ptr<kern::testing::DebugCapture> log;
    bool started = false;
    sim::Card* card(unsigned slot) { return host.card(slot); }
    sim::board::Board& board(unsigned slot)
    {
        return static_cast<sim::board::BoardModule*>(card(slot)->module(0, "board"))->board();
    }
};
Machine* g_machine = nullptr;

// What the driver said about card `name` (and the control requests): of a
// long log, what led to a channel failure (a failed channel's register dump
// is long, its end alone explains nothing), else the log's end.
std::string driver_said(const std::string& name)
{
    const std::string log = g_machine->log->text();
    std::istringstream lines(log);
    std::string line, told;
    while (std::getline(lines, line))
        if (line.find(name) != std::string::npos || line.find("control_ioctl") != std::string::npos)
            told += line + "\n";
    size_t at = std::string::npos;
    for (const char* mark : {"Watchdog fired", "Failing channel", "Failing Channel"})
        at = std::min(at, told.find(mark));
    return at == std::string::npos ? told.substr(told.size() > 8000 ? told.size() - 8000 : 0)
                                   : told.substr(at > 6000 ? at - 6000 : 0, 8000);
}

// Formats card `n` with `sectors` sectors of 512 bytes and attaches it (the
// format and attach requests have no exports yet).
void format_and_attach(uint32_t n, uint64_t sectors)
{
    dax_device_record* dev = dax_device_open_index(n);
    ASSERT_NE(dev, nullptr);
    varkel_ioctl_format f{};
    f.sector_size = 512;
    f.capacity = sectors;
    f.volume_id[0] = 0x0102030405060708ull;
    f.options[VARKEL_FORMAT_OPT_RESCAN] = 1;
    ASSERT_EQ(dax_format(dev->handle, &f), 0) << errno;
    // The attach waits for the state: the format has let the channel go.
    const varkel_ioctl_status st = talvex::test::wait_channel_idle(dev->handle);
    uint32_t mode = 1;
    const int rc = dax_ioctl_request(dev->handle, VARKEL_IOCTL_ATTACH, &mode);
    if (rc != 0) {
        const std::string name = "kcd" + std::to_string(n);
        ADD_FAILURE() << "attach of " << name << " answered " << rc << " (the channel's state " << st.state
                      << ", format result " << st.format_result << "); the driver's log of it:\n"
                      << driver_said(name);
    }
    dax_device_close(dev);
}

class MachineEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_machine = new Machine;
        Machine& m = *g_machine;
        m.root = kern::testing::make_temp_root();
        ASSERT_FALSE(m.root.empty());
        kern::debugger_mute_stderr(true);
        std::string error;
        ASSERT_TRUE(talvex::test::make_machine(m.root,
                                               {{"small", "standard", "STAT-HEALTHY"},
                                                {"small", "old-firmware", "STAT-MINIMAL"},
                                                {"small", "standard", "STAT-HOT"},
                                                {"dual", "standard", "STAT-SPLIT"}},
                                               error))
            << error;
        ASSERT_EQ(kern::reg_set_dword(kParameters, "FORMAT_CAPACITY_CLASS_MB", 80000), 0);
        ASSERT_EQ(kern::reg_set_dword(kParameters, "AUTO_ATTACH", 0), 0);
        m.log = std::make_unique<kern::testing::DebugCapture>(m.root);
        HostOptions o;
        o.root = m.root;
        o.virtual_clock = true;
        m.pump = std::make_unique<kern::testing::clock_pump>([&m](uint64_t* e) { return m.host.devices_idle(e); });
        m.started = true;
        ASSERT_EQ(m.host.start(o, error), 0) << error;
        // The hot card, and the supply of the split card's adapter.
        m.board(2).set_reading(sim::board::Reading::die, sim::board::die_code(82));
        m.board(3).set_power(11900, 1500);
        ASSERT_NO_FATAL_FAILURE(format_and_attach(0, 16384));
        // The hot card throttles once its monitor has seen the heat.
        ASSERT_EQ(dax_init(0, nullptr), 0u);
        dax_handle* hot = nullptr;
        ASSERT_EQ(dax_tvx_create_by_name("/dev/kcd2", &hot, nullptr), 0u);
        // The monitor takes one sample a second of the card's time into an
        // average of weight 4, which has to climb from the 40 C the card
        // started at into the band 78..86 C: some ten samples. Wall time does
        // not bound that on a loaded machine, so the wait is for the state;
        // the bound only stops a hang. A handle answers
        // from its cache once it has loaded a value: every look empties the
        // cache, or the first answer (before the heat was seen) would stand.
        auto reason = [hot] {
            (void)dax_clear_cache(hot, nullptr);
            return dax_has_thermal_throttle_reason(hot, nullptr) ? dax_thermal_throttle_reason(hot, nullptr)
                                                                 : ~dax_type_U64{0};
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
        dax_type_U64 seen = 0;
        while ((seen = reason()) != 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (seen != 1) {
            (void)dax_clear_cache(hot, nullptr);
            std::ostringstream said;
            said << "kcd2 answers thermal throttle reason " << seen << " (wanted 1) at "
                 << kern::clock_now_us() / 1000000 << " s of the card's clock; it reads "
                 << dax_temp_internal_deg_c(hot, nullptr) << " C and has counted "
                 << dax_write_thermal_throttling_count(hot, nullptr) << " thermal throttles\n";
            for (const std::string& state : m.host.pipeline_states()) said << state << "\n";
            ADD_FAILURE() << said.str() << "the driver's log of it:\n" << driver_said("kcd2");
        }
        dax_destroy(&hot, nullptr);
        dax_fini();
    }
    void TearDown() override
    {
        Machine* m = g_machine;
        if (m->started) {
            m->host.stop();
            m->pump.reset();
            kern::clock_set_virtual(false);
        }
        m->log.reset();
        kern::debugger_mute_stderr(false);
        std::string cmd = "rm -rf " + m->root;
        (void)!std::system(cmd.c_str());
        delete m;
    }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new MachineEnvironment);

// ---- Reading the outputs with an outside parser ----

// Python's json and xml.etree read the document and flatten it into
// "path=value" lines (adapter[0].talvex[1].serial_number=...); an object
// without members reads "null". Containers of the XML are the elements
// host, cluster, adapter, talvex and vsu; "order:" lines give each one's
// children in document order.
const char kFlatten[] = R"PY(
import json, sys, xml.etree.ElementTree as ET

def flatten_json(raw, out):
    def walk(p, v):
        if v is None:
            out.append(p + '=null')
        elif isinstance(v, dict):
            for k in v:
                walk(p + '.' + k if p else k, v[k])
        elif isinstance(v, list):
            for i, e in enumerate(v):
                walk('%s[%d]' % (p, i), e)
        else:
            if not isinstance(v, str):
                raise SystemExit('not a string: ' + p)
            out.append(p + '=' + v)
    walk('', json.loads(raw))

def flatten_xml(raw, out):
    if not raw.startswith('<?xml version="1.0" ?>\n'):
        raise SystemExit('no declaration')
    root = ET.fromstring(raw)
    if root.tag != 'vkl-status' or root.attrib:
        raise SystemExit('bad root')
    containers = ('host', 'cluster', 'adapter', 'talvex', 'vsu')
    def walk(p, e):
        kids = list(e)
        out.append('order:' + p + '=' + ','.join(k.tag for k in kids))
        if not kids:
            out.append(p + '=null')
        seen = {}
        for k in kids:
            if k.attrib:
                raise SystemExit('attribute on ' + k.tag)
            if k.tag in containers:
                i = seen.get(k.tag, 0)
                seen[k.tag] = i + 1
                walk('%s%s[%d]' % (p + '.' if p else '', k.tag, i), k)
            else:
                if len(k):
                    raise SystemExit('field with children: ' + k.tag)
                out.append((p + '.' if p else '') + k.tag + '=' + (k.text or ''))
    walk('', root)

# Arguments: pairs of kind (j or x) and file; the documents' lines are
# separated by a line "@@@".
docs = []
for kind, path in zip(sys.argv[1::2], sys.argv[2::2]):
    out = []
    raw = open(path, encoding='utf-8').read()
    (flatten_json if kind == 'j' else flatten_xml)(raw, out)
    docs.append('\n'.join(out))
print('\n@@@\n'.join(docs))
)PY";

using Flat = std::map<std::string, std::string>;

// Several documents with one start of the interpreter (it is slow to start
// on a loaded machine).
std::vector<Flat> flatten_all(const std::string& root, const std::vector<std::pair<char, std::string>>& documents)
{
    static int seq = 0;
    const std::string script = root + "/flatten.py", flat = root + "/doc.flat";
    std::ofstream(script) << kFlatten;
    std::string cmd = "python3 " + script;
    for (const auto& [kind, document] : documents) {
        const std::string doc = root + "/doc-" + std::to_string(++seq) + "." + kind;
        std::ofstream(doc) << document;
        cmd += std::string(" ") + kind + " " + doc;
    }
    cmd += " > " + flat;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << documents.front().second.substr(0, 2000);
    std::vector<Flat> all(1);
    std::ifstream in(flat);
    std::string line;
    while (std::getline(in, line)) {
        if (line == "@@@") {
            all.emplace_back();
            continue;
        }
        const size_t eq = line.find('=');
        if (eq != std::string::npos) all.back()[line.substr(0, eq)] = line.substr(eq + 1);
    }
    all.resize(documents.size());
    return all;
}

Flat flatten(const std::string& root, char kind, const std::string& document)
{
    return flatten_all(root, {{kind, document}}).front();
}

// The whole report as JSON, run once and shared by the tests that read it.
const Output& whole_json()
{
    static const Output o = run_tool(g_machine->root, {"-f", "j"});
    return o;
}

// ---- What the simulator holds ----

struct CardFacts {
    std::string serial, board_serial, product, pci_addr;
    sim::CardIdentity id;
    talvex::hw::PciLocation loc;
};

CardFacts read_facts(unsigned slot)
{
    Machine& m = *g_machine;
    CardFacts f;
    f.id = m.card(slot)->identity();
    f.loc = m.card(slot)->location();
    for (const auto& s : sim::board::mid_parse(m.board(slot).eeprom(0xA0))) {
        if (s.type == sim::board::mid_product) {
            f.product = s.text(1);
            f.serial = s.text(10);
        } else if (s.type == sim::board::mid_controller) {
            f.board_serial = s.text(1);
        }
    }
    char addr[16];
    std::snprintf(addr, sizeof addr, "%02x:%02x.%x", f.loc.bus, f.loc.device, f.loc.function);
    f.pci_addr = addr;
    return f;
}

// Read once per card: the board's hooks wait for the card's lock.
const CardFacts& facts(unsigned slot)
{
    static std::map<unsigned, CardFacts> known;
    auto it = known.find(slot);
    if (it == known.end()) it = known.emplace(slot, read_facts(slot)).first;
    return it->second;
}

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
}

std::string version_text(uint32_t packed)  // major, minor, micro, revision, high byte first
{
    return std::to_string(packed >> 24) + "." + std::to_string((packed >> 16) & 0xff) + "." +
           std::to_string((packed >> 8) & 0xff) + "." + std::to_string(packed & 0xff);
}

double number(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

// Each card of the machine: its slot, control device and place in the report.
struct Placement {
    unsigned slot, kcd, adapter, index;
};
const Placement kCards[] = {{0, 0, 0, 0}, {1, 1, 1, 0}, {2, 2, 2, 0}, {3, 3, 3, 0}, {3, 4, 3, 1}};

const char kMinimalFirmware[] =
    "The firmware on this device is not compatible with the currently installed version of the driver";
const char kNearCritical[] = "The temperature of this device is approaching a critical threshold.";

// The fields of the whole report, checked against the simulator.
void check_report(const Flat& f)
{
    for (const Placement& c : kCards) {
        SCOPED_TRACE("kcd" + std::to_string(c.kcd));
        const CardFacts& s = facts(c.slot);
        const std::string a = "adapter[" + std::to_string(c.adapter) + "].";
        const std::string t = a + "talvex[" + std::to_string(c.index) + "].";
        auto at = [&](const std::string& key) {
            auto it = f.find(key);
            return it == f.end() ? std::string("<absent>") : it->second;
        };
        EXPECT_EQ(at(a + "serial_number"), s.board_serial);
        EXPECT_EQ(at(a + "vkl_serial_number"), s.serial);
        EXPECT_EQ(at(a + "product_name"), s.product);
        EXPECT_EQ(at(a + "smp_app_version"), version_text(sim::board::BoardConfig{}.smp_app_version));
        EXPECT_EQ(at(a + "smp_boot_version"), version_text(sim::board::BoardConfig{}.smp_boot_version));
        EXPECT_EQ(at(a + "part_number_ea"), "<absent>");
        EXPECT_EQ(at(t + "device_name"), "kcd" + std::to_string(c.kcd));
        EXPECT_EQ(at(t + "serial_number"), s.serial);
        EXPECT_EQ(s.serial, s.id.serial);
        EXPECT_EQ(at(t + "pci_addr"), s.pci_addr);
        EXPECT_EQ(at(t + "pci_bus"), std::to_string(s.loc.bus));
        EXPECT_EQ(at(t + "pci_function"), std::to_string(s.loc.function));
        EXPECT_EQ(at(t + "pci_vendor_id"), hex(s.id.vendor_id));
        EXPECT_EQ(at(t + "pci_device_id"), hex(s.id.device_id));
        EXPECT_EQ(at(t + "pci_subsys_vendor_id"), hex(s.id.subsystem_vendor_id));
        EXPECT_EQ(at(t + "pci_subsys_device_id"), hex(s.id.subsystem_device_id));
        EXPECT_EQ(at(t + "pcie_link_lanes"), std::to_string(s.id.link_width));
        const char* const speeds[] = {"2.5", "5.0", "8.0"};
        EXPECT_EQ(at(t + "pcie_link_speed_gtps"), speeds[s.id.link_speed - 1]);
        // Slot power limit: value x 10^-scale watts.
        double watts = s.id.slot_power_value;
        for (uint32_t i = 0; i < s.id.slot_power_scale; ++i) watts /= 10;
        EXPECT_EQ(at(t + "pcie_slot_power_watts"), status::fixed2(watts));
        EXPECT_EQ(at(t + "fw_current_revision"), std::to_string(s.id.running_version));
        EXPECT_EQ(at(t + "smp_app_version"), version_text(sim::board::BoardConfig{}.smp_app_version));
        // Restricted fields never appear; an empty bit set is present and empty.
        EXPECT_EQ(at(t + "geom_num_banks"), "<absent>");
        EXPECT_EQ(at(t + "part_number_ea"), "<absent>");
        EXPECT_EQ(at(t + "current_errors"), "");
        switch (c.kcd) {
        case 0:
            EXPECT_EQ(at(t + "tvx_state"), "Attached");
            EXPECT_EQ(at(t + "vsu[0].numeric_id"), "0");
            EXPECT_EQ(at(t + "vsu[0].sector_size_bytes"), "512");
            EXPECT_EQ(at(t + "vsu[0].sector_count"), "16384");
            EXPECT_EQ(at(t + "vsu[0].size_bytes"), std::to_string(16384 * 512));
            EXPECT_EQ(at(t + "vsu[0].vsu_state"), "Online");
            EXPECT_EQ(at(t + "vsu[0].vsu_type"), "block device");
            EXPECT_EQ(at(t + "vsu[1].numeric_id"), "<absent>");
            EXPECT_EQ(at(t + "current_warnings"), "");
            break;
        case 1:
            EXPECT_EQ(at(t + "tvx_state"), "Minimal Mode");
            EXPECT_EQ(at(t + "minimal_mode_reason"), kMinimalFirmware);
            EXPECT_EQ(at(t + "vsu[0].numeric_id"), "<absent>");
            break;
        case 2:
            EXPECT_EQ(at(t + "tvx_state"), "Detached");
            EXPECT_EQ(at(t + "thermal_throttle_reason"), "FPGA Junction");
            EXPECT_NEAR(number(at(t + "temp_internal_deg_c")), 82.0, 0.5);
            EXPECT_EQ(at(t + "current_warnings"), kNearCritical);
            break;
        default:
            EXPECT_EQ(at(t + "virtual_controller_number"), std::to_string(c.index));
            EXPECT_EQ(at(t + "virtual_controller_active_count"), "2");
            // The supply the test gave the split card's adapter.
            EXPECT_EQ(at(a + "bus_volts"), "11.90");
            EXPECT_EQ(at(a + "bus_amps"), "1.50");
            EXPECT_EQ(at(a + "bus_watts"), "17.85");
        }
    }
    EXPECT_EQ(f.count("adapter[4].talvex[0]"), 0u);
    for (const auto& [k, v] : f) EXPECT_EQ(k.find("adapter[3].talvex[2]"), std::string::npos) << k;
}

// The host section against the kernel's own memory report; no cluster is
// configured, so its object has no member (null in JSON, empty in XML).
void check_host(const Flat& f)
{
    EXPECT_EQ(f.at("host[0].driver_loaded"), "1");
    std::ifstream meminfo("/proc/meminfo");
    uint64_t total_kb = 0;
    for (std::string line; std::getline(meminfo, line);)
        if (line.rfind("MemTotal:", 0) == 0) total_kb = std::strtoull(line.c_str() + 9, nullptr, 10);
    EXPECT_EQ(f.at("host[0].ram_total_physical_bytes"), std::to_string(total_kb * 1024));
    EXPECT_GT(number(f.at("host[0].ram_available_physical_bytes")), 0);
    EXPECT_EQ(f.at("host[0].cluster[0]"), "null");
    EXPECT_EQ(f.count("host[0].cluster[0].cluster_name"), 0u);
}

TEST(StatusCards, JsonReportFieldByField)
{
    Machine& m = *g_machine;
    const Output& o = whole_json();
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const Flat f = flatten(m.root, 'j', o.out);
    check_report(f);
    EXPECT_EQ(f.at("version"), "1.0");
    check_host(f);
    // Members sorted by key, four-blank indentation (JsonCpp's styled writer).
    EXPECT_EQ(o.out.rfind("{\n    \"adapter\" : \n    [\n        {\n            \"board_kind\"", 0), 0u)
        << o.out.substr(0, 200);
    EXPECT_LT(o.out.find("\"adapter\""), o.out.find("\"host\""));
    EXPECT_LT(o.out.find("\"host\""), o.out.find("\"version\""));
}

TEST(StatusCards, XmlReportFieldByFieldInTableOrder)
{
    Machine& m = *g_machine;
    const Output o = run_tool(m.root, {"--format=xml"});
    ASSERT_EQ(o.code, 0) << o.err;
    const auto both = flatten_all(m.root, {{'x', o.out}, {'j', whole_json().out}});
    const Flat& x = both[0];
    check_report(x);
    EXPECT_EQ(x.at("order:"), "host,adapter,adapter,adapter,adapter");
    check_host(x);
    EXPECT_EQ(x.at("order:host[0]").rfind("driver_loaded,", 0), 0u);
    EXPECT_EQ(x.at("order:host[0]").substr(x.at("order:host[0]").size() - 8), ",cluster");
    EXPECT_EQ(x.at("order:adapter[3]").substr(x.at("order:adapter[3]").size() - 14), ",talvex,talvex");
    // A card's fields in card-table order, then its units.
    const std::string order = x.at("order:adapter[0].talvex[0]");
    size_t last = 0;
    std::stringstream names(order);
    std::string name;
    int fields = 0;
    while (std::getline(names, name, ',')) {
        if (name == "vsu") break;
        const int i = status::tvx_table.find(name.c_str());
        ASSERT_GE(i, 0) << name;
        EXPECT_GE(static_cast<size_t>(i), last) << name;
        last = static_cast<size_t>(i);
        ++fields;
    }
    EXPECT_GT(fields, 50);
    EXPECT_EQ(order.substr(order.size() - 4), ",vsu");
    EXPECT_NE(o.out.find("\n    <host>\n        <driver_loaded>1</driver_loaded>\n"), std::string::npos);
    EXPECT_NE(o.out.find("\n        <cluster />\n    </host>\n"), std::string::npos);

    // The same fields as the JSON report.
    Flat jf = both[1];
    jf.erase("version");
    // Same members; the values too, but for the readings that move between
    // the two runs (free memory, the card's traffic counters).
    auto moving = [](const std::string& k) {
        for (const char* m : {"ram_available_", "physical_bytes_", "session_", "ram_usage_"})
            if (k.find(m) != std::string::npos) return true;
        return false;
    };
    Flat xf;
    for (const auto& [k, v] : x)
        if (k.rfind("order:", 0) != 0) xf[k] = v;
    ASSERT_EQ(jf.size(), xf.size());
    for (const auto& [k, v] : jf) {
        ASSERT_EQ(xf.count(k), 1u) << k;
        if (!moving(k)) {
            EXPECT_EQ(xf.at(k), v) << k;
        }
    }
}

// Without -u an unavailable field is missing; -u shows "Unavailable.", -U the reason.
TEST(StatusCards, UnavailableFields)
{
    Machine& m = *g_machine;
    const auto all = flatten_all(m.root, {{'j', run_tool(m.root, {"-fj", "/dev/kcd2"}).out},
                                          {'j', run_tool(m.root, {"-u", "-fj", "/dev/kcd2"}).out},
                                          {'j', run_tool(m.root, {"-U", "-fj", "/dev/kcd2"}).out}});
    const Flat &plain = all[0], &u = all[1], &detail = all[2];
    const std::string key = "adapter[0].talvex[0].size_bytes";  // a card that is not formatted
    EXPECT_EQ(plain.count(key), 0u);
    EXPECT_EQ(u.at(key), "Unavailable.");
    EXPECT_EQ(detail.at(key).rfind("Unavailable: ", 0), 0u);
    EXPECT_GT(detail.at(key).size(), std::string("Unavailable: ").size());
    for (const Flat* f : {&plain, &u, &detail}) {
        EXPECT_EQ(f->count("adapter[0].talvex[0].geom_num_banks"), 0u);
        EXPECT_EQ(f->count("adapter[0].part_number_ma"), 0u);
        EXPECT_EQ(f->at("adapter[0].talvex[0].serial_number"), facts(2).serial);
    }
    // Only the named card.
    EXPECT_EQ(plain.count("adapter[1].serial_number"), 0u);
}

// The text report: the lines of each card from the simulator's values.
TEST(StatusCards, TextReport)
{
    Machine& m = *g_machine;
    const Output o = run_tool(m.root, {"-a"});
    ASSERT_EQ(o.code, 0) << o.err;
    const std::string& t = o.out;
    auto has = [&](const std::string& s) { EXPECT_NE(t.find(s), std::string::npos) << s << "\n----\n" << t; };
    EXPECT_EQ(t.rfind("\nFound 5 Talvex devices in this system\nDriver version: ", 0), 0u) << t.substr(0, 200);
    for (const Placement& c : kCards) {
        const CardFacts& s = facts(c.slot);
        if (c.index == 0) has("\t" + s.product + ", SN:" + s.board_serial + ", VKL SN:" + s.serial + "\n");
        has("\t  kcd" + std::to_string(c.kcd) + ":\tSN:" + s.serial + "\n");
        has("\tPCI:" + s.pci_addr + "\n");
        has("\tVendor:" + hex(s.id.vendor_id) + ", Device:" + hex(s.id.device_id) +
            ", Sub vendor:" + hex(s.id.subsystem_vendor_id) + ", Sub device:" + hex(s.id.subsystem_device_id) + "\n");
        has(", rev " + std::to_string(s.id.running_version) + " Public\n");
        has("\tPCIe negotiated link: " + std::to_string(s.id.link_width) + " lanes at 8.0 Gt/sec each, ");
    }
    has("\nkcd0\tAttached\n\tSN:" + facts(0).serial + "\n");
    has("\t0.01 GBytes device size\n\tFormat: v");
    has(", 16384 sectors of 512 bytes\n");
    has("\tContained VSUs:\n\t  kcd0:\tID:0, UUID:");
    has("\nkcd0\tState: Online, Type: block device\n\tID:0, UUID:");
    has("\nkcd1\tStatus unknown: Driver is in MINIMAL MODE:\n\t\t" + std::string(kMinimalFirmware) + "\n");
    has("\tACTIVE WARNINGS:\n\t    The Talvex is currently running in a minimal state. \n");
    has("\nkcd2\tDetached\n\tSN:" + facts(2).serial + "\n!! --->\tThere are active errors or warnings");
    has("\n\tACTIVE WARNINGS:\n\t    " + std::string(kNearCritical) + " \n");
    has("\tPCIe Bus voltage: avg 11.90V\n\tPCIe Bus current: avg 1.50A\n\tPCIe Bus power: avg 17.85W\n");
    has("\nkcd4\tDetached\n");
    const size_t temp = t.find("\nkcd2\t");
    const size_t line = t.find("\tInternal temperature: ", temp);
    ASSERT_NE(line, std::string::npos);
    EXPECT_NEAR(number(t.substr(line + 23)), 82.0, 0.5);
    EXPECT_EQ(t.find("Pellix Twinboard"), std::string::npos);
    // A unit's block only for an attached card.
    EXPECT_EQ(t.find("\nkcd2\tState:"), std::string::npos);

    // -e: minimal card facts, then the paragraphs or the all-clear.
    const Output e = run_tool(m.root, {"-e"});
    EXPECT_NE(e.out.find("\nkcd0\tAttached\n\tSN:" + facts(0).serial + "\n\n\tNo warnings or errors detected.\n"),
              std::string::npos)
        << e.out;
    EXPECT_NE(e.out.find("\nkcd2\tDetached\n\tSN:" + facts(2).serial + "\n\n\tACTIVE WARNINGS:\n"), std::string::npos)
        << e.out;
    EXPECT_EQ(e.out.find("\tPCI:"), std::string::npos);
    // No option: the unconditional lines only.
    const Output plain = run_tool(m.root, {"/dev/kcd0"});
    EXPECT_NE(plain.out.find("\nFound 1 Talvex device in this system as device '/dev/kcd0'\n"), std::string::npos)
        << plain.out;
    EXPECT_EQ(plain.out.find("\tVendor:"), std::string::npos);
    EXPECT_EQ(plain.out.find("Lifetime data volumes"), std::string::npos);
    EXPECT_NE(plain.out.find("\tInternal temperature: "), std::string::npos);
    EXPECT_NE(plain.out.find("\tReserve space status: Healthy; Reserves: "), std::string::npos);
    // -d adds the data volumes alone; -p (0x100) changes nothing.
    const Output d = run_tool(m.root, {"-d", "/dev/kcd0"});
    EXPECT_NE(d.out.find("\tLifetime data volumes:\n\t   Physical bytes written: "), std::string::npos);
    EXPECT_EQ(d.out.find("RAM usage"), std::string::npos);
    EXPECT_EQ(run_tool(m.root, {"-p", "/dev/kcd0"}).out.find("Active media"), std::string::npos);
}

// A card whose request lock another process holds is still reported.
TEST(StatusCards, CardHeldByAnotherProcess)
{
    Machine& m = *g_machine;
    ASSERT_EQ(dax_init(0, nullptr), 0u);
    dax_handle* lock = nullptr;
    dax_error_record err{};
    ASSERT_EQ(dax_tvx_ioctl_lock_create_by_name("/dev/kcd2", &lock, &err), 0u) << err.message;
    uint8_t acquired = 0;
    ASSERT_EQ(dax_tvx_ioctl_lock_acquire(lock, &acquired, &err), 0u) << err.message;
    EXPECT_EQ(acquired, 1);
    const Output o = run_tool(m.root, {"-fj"});
    EXPECT_EQ(o.code, 0) << o.err;
    const Flat f = flatten(m.root, 'j', o.out);
    EXPECT_EQ(f.at("adapter[2].talvex[0].serial_number"), facts(2).serial);
    const Output count = run_tool(m.root, {"-c"});
    EXPECT_EQ(count.out, "5\n");
    EXPECT_EQ(dax_tvx_ioctl_lock_release(lock, &err), 0u) << err.message;
    dax_destroy(&lock, nullptr);
    dax_fini();
}

// Single fields: the text, "Unavailable: " and the reason, or the refusals;
// the exit code is that of the last failing query. Queries of one card share
// a run.
TEST(StatusCards, FieldQueries)
{
    Machine& m = *g_machine;
    const std::string malformed = "Invalid field format.  Use --list-fields to see valid fields.\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int code;
    } const cases[] = {
        {{"-F", "tvx.serial_number", "--field", "adapter.serial_number", "-F", "vsu.numeric_id", "/dev/kcd2"},
         facts(2).serial + "\n" + facts(2).board_serial + "\nFailed to open vsu handle.\n",
         0},
        {{"--field", "adapter.serial_number", "-F", "tvx.virtual_controller_number", "/dev/kcd4"},
         facts(3).board_serial + "\n1\n",
         0},
        {{"-Ftvx.fw_current_revision", "-F", "tvx.tvx_state", "-F", "tvx.device_name", "/dev/kcd1"},
         std::to_string(facts(1).id.running_version) + "\nMinimal Mode\nkcd1\n",
         0},
        // Restricted, unknown and mistyped groups are unknown fields (1).
        {{"-F", "vsu.sector_count", "-F", "tvx.part_number_ea", "-F", "adapter.part_number_ma", "-F", "tvx.bogus", "-F",
          "card.serial_number", "/dev/kcd0"},
         "16384\nInvalid field: tvx.part_number_ea\nInvalid field: adapter.part_number_ma\n"
         "Invalid field: tvx.bogus\nInvalid field: card.serial_number\n",
         1},
        {{"-F", "serial_number", "-F", ".serial_number", "/dev/kcd0"}, malformed + malformed, 2},
        {{"-F", "tvx.serial_number", "/dev/kcd9"}, "Failed to open device with driver loaded: /dev/kcd9\n", 3},
        // The queries' contributions OR-ed: one unknown (1) and one malformed (2) give 3.
        {{"-F", "tvx.bogus", "-F", "bogus", "/dev/kcd0"}, "Invalid field: tvx.bogus\n" + malformed, 3},
        // A later success clears nothing, and the order does not matter.
        {{"-F", "bogus", "-F", "tvx.device_name", "-F", "tvx.bogus", "-F", "tvx.device_name", "/dev/kcd0"},
         malformed + "kcd0\nInvalid field: tvx.bogus\nkcd0\n",
         3},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        const Output o = run_tool(m.root, c.args);
        EXPECT_EQ(o.out, c.out) << line;
        EXPECT_EQ(o.code, c.code) << line;
    }
    // A temperature, then the malformed one; a field without a value reads
    // "Unavailable: " and the library's reason.
    const Output t =
        run_tool(m.root, {"-F", "tvx.temp_internal_deg_c", "-F", "tvx.size_bytes", "-F", "bogus", "/dev/kcd2"});
    std::stringstream lines(t.out);
    std::string temp, size, bad;
    std::getline(lines, temp);
    std::getline(lines, size);
    std::getline(lines, bad);
    EXPECT_NEAR(number(temp), 82.0, 0.5) << t.out;
    EXPECT_EQ(size.rfind("Unavailable: ", 0), 0u) << t.out;
    EXPECT_GT(size.size(), std::string("Unavailable: ").size());
    EXPECT_EQ(bad + "\n", malformed);
    EXPECT_EQ(t.code, 2);
}

// The field list, the count and wait-for-fields beside the plain report.
TEST(StatusCards, ListCountAndWait)
{
    Machine& m = *g_machine;
    const Output l = run_tool(m.root, {"-l"});
    EXPECT_EQ(l.code, 0);
    std::vector<std::string> lines;
    std::stringstream in(l.out);
    for (std::string s; std::getline(in, s);) lines.push_back(s);
    // 50 adapter, 187 card and 12 unit fields that a query accepts, group by group.
    ASSERT_EQ(lines.size(), 249u);
    EXPECT_EQ(lines.front(), "adapter.board_kind");
    EXPECT_EQ(lines[50], "tvx.active_media_pct");
    EXPECT_EQ(lines[237], "vsu.device_name");
    EXPECT_EQ(lines.back(), "vsu.vsu_type");
    for (const char* hidden : {"adapter.part_number_ea", "tvx.geom_num_banks", "tvx.part_number_ma"})
        EXPECT_EQ(std::find(lines.begin(), lines.end(), hidden), lines.end()) << hidden;
    // Every card field the JSON report carries is listed.
    const Output w = run_tool(m.root, {"-w", "-fj", "/dev/kcd0"});
    EXPECT_EQ(w.code, 0);
    const auto both = flatten_all(m.root, {{'j', whole_json().out}, {'j', w.out}});
    const Flat& f = both[0];
    for (const auto& [k, v] : f) {
        const std::string p = "adapter[0].talvex[0].";
        if (k.rfind(p, 0) != 0 || k.find('[', p.size()) != std::string::npos) continue;
        EXPECT_NE(std::find(lines.begin(), lines.end(), "tvx." + k.substr(p.size())), lines.end()) << k;
    }

    EXPECT_EQ(run_tool(m.root, {"-c"}).out, "5\n");
    EXPECT_EQ(run_tool(m.root, {"--count"}).code, 0);
    // -w: the same units and values, with their device paths besides
    // (WaitForFieldsFindsTheUnitsDiskOnceItIsUp).
    for (const auto& [k, v] : both[0])
        if (k.find(".vsu[") != std::string::npos) {
            EXPECT_EQ(both[1].count(k) ? both[1].at(k) : "<absent>", v) << k;
        }
    EXPECT_EQ(both[1].at("adapter[0].talvex[0].vsu[0].sector_count"), "16384");
}

// Every option and bad option: output, message and exit code.
TEST(StatusCards, CommandLineTable)
{
    Machine& m = *g_machine;
    const std::string version = "3.2.8.1350 halvorn@092208b77190";
    const std::string banner = "Varkel vkl-status utility (" + version + ")\n  General information utility";
    struct Case {
        std::vector<std::string> args;
        std::string out;  // prefix of standard output
        std::string err;  // prefix of standard error
        int code;
    } const cases[] = {
        {{"-h"}, banner, "", 0},
        {{"--help"}, banner, "", 0},
        {{"-v"}, version + "\n", "", 0},
        {{"--version"}, version + "\n", "", 0},
        {{"-x"}, version + " 6\n", "", 0},
        {{"--version-full"}, version + " 6\n", "", 0},
        {{"-v", "-n"}, version + "\n", "", 0},  // ends at once
        {{"-n", "-v"}, "Invalid option n\n", banner, 2},
        {{"-n"}, "Invalid option n\n", banner, 2},
        {{"-P", "x"}, "Invalid option P\n", banner, 2},
        {{"-z"}, "Invalid option ?\n", "Unknown option -- z\n" + banner, 2},
        {{"--bogus"}, "Invalid option ?\n", "Unknown option -- bogus\n" + banner, 2},
        {{"--vers"}, "Invalid option ?\n", "Ambiguous option -- vers\n" + banner, 2},
        {{"--all=yes"}, "Invalid option ?\n", "Option doesn't take an argument -- all\n" + banner, 2},
        {{"-f"}, "Invalid option ?\n", "Option requires an argument -- f\n" + banner, 2},
        {{"--format"}, "Invalid option ?\n", "Option requires an argument -- format\n" + banner, 2},
        {{"-f", "q"}, banner, "", 2},
        {{"-F", "tvx.serial_number"}, "You must specify a device when using --field.\n", "", 2},
        {{"-fxml", "/dev/kcd1"}, "<?xml version=\"1.0\" ?>\n<vkl-status>\n", "", 0},
        {{"--format", "json", "/dev/kcd1"}, "{\n    \"adapter\" : \n", "", 0},
        {{"-fs", "/dev/kcd1"}, "\nFound 1 Talvex device in this system as device '/dev/kcd1'\n", "", 0},
        {{"/dev/kcd1", "-e"}, "\nFound 1 Talvex device", "", 0},  // options behind the device
        {{"-V", "--data-volume", "-p", "-u", "-U", "-w", "/dev/kcd1"}, "\nFound 1 Talvex device", "", 0},
        {{"--all", "--err-warn", "--unavailable", "--unavailable-detail", "--vitals", "--persistent",
          "--wait-for-fields", "/dev/kcd1"},
         "\nFound 1 Talvex device",
         "",
         0},
        {{"-c", "/dev/kcd1"}, "5\n", "", 0},
        // The control device's other name; a bare card name is no device.
        {{"-F", "tvx.device_name", "\\\\.\\kcd1"}, "kcd1\n", "", 0},
        {{"kcd1"}, "Error: could not open device 'kcd1'.  Check that device exists.\n", "", 3},
        {{"--list-fields"}, "adapter.board_kind\n", "", 0},
        {{"/dev/kcd9"}, "Error: could not open device '/dev/kcd9'.  Check that device exists.\n", "", 3},
        {{"-fj", "/dev/kcd9"}, "Error: could not open device '/dev/kcd9'.", "", 3},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        const Output o = run_tool(m.root, c.args);
        EXPECT_EQ(o.out.substr(0, c.out.size()), c.out) << line;
        EXPECT_EQ(o.err.substr(0, c.err.size()), c.err) << line;
        if (c.err.empty()) {
            EXPECT_EQ(o.err, "") << line;
        }
        EXPECT_EQ(o.code, c.code) << line;
    }
}

// Without the driver only the field list works; as a user who is not an
// administrator, the refusal.
TEST(StatusCards, WithoutTheDriverAndAsAnotherUser)
{
    Machine& m = *g_machine;
    const std::string empty = m.root + "/no-driver";
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    for (const auto& args :
         std::vector<std::vector<std::string>>{{}, {"-fj"}, {"-c"}, {"-F", "tvx.serial_number", "/dev/kcd0"}}) {
        const Output o = run_tool(m.root, args, static_cast<uid_t>(-1), empty.c_str());
        EXPECT_EQ(o.out, "vkl-status requires the driver to be loaded on this platform.  Exiting.\n");
        EXPECT_EQ(o.code, 3);
    }
    const Output l = run_tool(m.root, {"-l"}, static_cast<uid_t>(-1), empty.c_str());
    EXPECT_EQ(l.code, 0);
    EXPECT_EQ(l.out.rfind("adapter.board_kind\n", 0), 0u);

    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
    const uid_t nobody = 65534;
    const Output n = run_tool(m.root, {}, nobody);
    if (n.code == 126 || n.code == 127) GTEST_SKIP() << "the tool cannot run as uid 65534 here (" << n.code << ")";
    EXPECT_EQ(n.err,
              "Access Denied. Administrator permissions are needed to run vkl-status.\n"
              "Use an administrator command prompt to run this application.\n");
    EXPECT_EQ(n.out, "");
    EXPECT_EQ(n.code, 4);
    // Field specifications without a device are refused before the check.
    EXPECT_EQ(run_tool(m.root, {"-F", "tvx.serial_number"}, nobody).code, 2);
    EXPECT_EQ(run_tool(m.root, {"-v"}, nobody).code, 0);
}

// The measured values of the temperature and voltage errors take the
// report's precision: six decimals until a device-size, unit-size or
// endurance line has been printed, two from then on; "Unavailable" where the
// card gives no alert value.
TEST(StatusCards, ErrorParagraphsPrintTheirValuesWithTheReportsPrecision)
{
    ASSERT_EQ(dax_init(0, nullptr), 0u);
    // The report leaves its stream at two decimals only after a size line:
    // the attached card has one, the card that is not formatted none (nor an
    // endurance line without -a).
    const struct {
        const char* device;
        std::streamsize precision;
    } reports[] = {{"/dev/kcd0", 2}, {"/dev/kcd2", 6}};
    for (const auto& row : reports) {
        status::report r;
        ASSERT_TRUE(status::gather(r, row.device, false, false)) << row.device;
        std::ostringstream text;
        status::print_text(r, text, 0, row.device, false);
        status::free_report(r);
        EXPECT_EQ(text.precision(), row.precision) << row.device << "\n" << text.str();
        EXPECT_EQ(text.str().find(" GBytes device size") != std::string::npos, row.precision == 2) << text.str();
    }
    dax_handle* card = nullptr;
    ASSERT_EQ(dax_tvx_create_by_name("/dev/kcd2", &card, nullptr), 0u);
    ASSERT_EQ(dax_open(card, nullptr), 0u);
    ASSERT_EQ(dax_current_sysmon_alert_type(card, nullptr), 0u);  // no alert standing
    for (const int decimals : {6, 2}) {
        auto fixed = [decimals](float v) {
            char b[48];
            std::snprintf(b, sizeof b, "%.*f", decimals, static_cast<double>(v));
            return std::string(b);
        };
        const std::string low = fixed(dax_temp_setpoint_low_deg_c(card, nullptr));
        const std::string shutdown = fixed(dax_temp_setpoint_shutdown_deg_c(card, nullptr));
        const std::string vmin = fixed(dax_vccint_min_volts(card, nullptr));
        const std::string vavg = fixed(dax_vccint_avg_volts(card, nullptr));
        const std::string vmax = fixed(dax_vccint_peak_volts(card, nullptr));
        const std::string vlow = fixed(dax_vccint_setpoint_low_volts(card, nullptr));
        const std::string vhigh = fixed(dax_vccint_setpoint_high_volts(card, nullptr));
        vkl::err_warn_printer printer;
        std::ostringstream out;
        out << std::fixed;  // as the text report sets it
        out.precision(decimals);
        printer.print_err_temperature_critical(out, card);
        printer.print_err_vccint(out, card);
        EXPECT_EQ(out.str(),
                  "\t    The temperature of this device is at a critical threshold. All \n"
                  "\t        reads and writes will fail. \n"
                  "\t        Alarm value is Unavailable, Allowed range is " +
                      low + " degC to " + shutdown +
                      " degC.\n"
                      "\t    VCCint voltage is out of range. All reads and writes will fail. \n"
                      "\t        Min/Avg/Max " +
                      vmin + "V/" + vavg + "V/" + vmax +
                      "V, Alarm value is Unavailable, "
                      "Allowed range is " +
                      vlow + "V to " + vhigh + "V.\n")
            << decimals;
        EXPECT_NE(out.str().find(decimals == 2 ? " to 85.15 degC." : " to 85.152565 degC."), std::string::npos)
            << out.str();
    }
    dax_close(card, nullptr);
    dax_destroy(&card, nullptr);
    dax_fini();
}

// -w: a unit's device path from the storage model (the card's disk, its
// export), there once the disk is up; without -w never looked up.
TEST(StatusCards, WaitForFieldsFindsTheUnitsDiskOnceItIsUp)
{
    Machine& m = *g_machine;
    const std::string socket = m.root + "/run/kcd0.nbd", hidden = m.root + "/run/kcd0.hidden";
    const std::string path = "nbd+unix:///kcd0?socket=" + socket + "\n";
    const std::vector<std::string> query = {"-w", "-F", "vsu.device_path", "-F", "vsu.sector_count", "/dev/kcd0"};
    std::filesystem::rename(socket, hidden);
    const Output down = run_tool(m.root, query);
    std::filesystem::rename(hidden, socket);
    EXPECT_EQ(down.out, "Unavailable: Device not found.\n16384\n");
    const Output up = run_tool(m.root, query);
    EXPECT_EQ(up.out, path + "16384\n");
    EXPECT_EQ(up.code, 0);
    const Output plain = run_tool(m.root, {"-F", "vsu.device_path", "/dev/kcd0"});
    EXPECT_EQ(plain.out.rfind("Unavailable: ", 0), 0u) << plain.out;
    // In the report too.
    const Flat f = flatten(m.root, 'j', run_tool(m.root, {"-w", "-fj", "/dev/kcd0"}).out);
    EXPECT_EQ(f.at("adapter[0].talvex[0].vsu[0].device_path") + "\n", path);
}

// A control device of its own (a second state directory) in front of card
// 0's, answering chosen requests itself: a driver of another interface
// version (exit 10), a card that is gone once the library has started
// (the driver answers, no card opens: "No devices were found"), and one
// that refuses the user (exit 4).
TEST(StatusCards, AnotherDriverInterfaceAndNoCardOpening)
{
    Machine& m = *g_machine;
    const std::string relayed = m.root + "/relayed";
    ASSERT_TRUE(std::filesystem::create_directories(relayed + "/run"));
    talvex::test::ctl_relay relay;
    ASSERT_TRUE(relay.start(relayed + "/run/kcd0", m.root + "/run/kcd0"));
    auto tool = [&](const std::vector<std::string>& args) {
        return run_tool(m.root, args, uid_t(-1), relayed.c_str());
    };
    EXPECT_EQ(tool({"-c"}).out, "1\n");  // through the relay, the card as it is

    relay.set_answer([](uint32_t code, std::vector<uint8_t>& record, uint32_t* status) {
        if (code != varkel_ioctl_ctl_code(VARKEL_IOCTL_GET_API_VERSION)) return false;
        const uint32_t version[2] = {62, 0};
        record.resize(sizeof version);
        std::memcpy(record.data(), version, sizeof version);
        *status = 0;
        return true;
    });
    for (const auto& args :
         std::vector<std::vector<std::string>>{{}, {"-l"}, {"-F", "tvx.serial_number", "/dev/kcd0"}}) {
        const Output o = tool(args);
        EXPECT_EQ(o.code, 10) << o.out << o.err;
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err.rfind("Error: This version of vkl-status is not compatible with the running driver.\n"
                              "Please install a vkl-status that matches the driver's version.\n",
                              0),
                  0u)
            << o.err;
    }

    // The card's control device refuses to open once the library has asked
    // its interface version at the start.
    std::atomic<bool> started{false};
    relay.set_answer([&started](uint32_t code, std::vector<uint8_t>&, uint32_t* status) {
        if (code == varkel_ioctl_ctl_code(VARKEL_IOCTL_GET_API_VERSION)) started = true;
        if (code != varkel_ioctl_ctl_code(VARKEL_IOCTL_GET_CHANNEL_COUNT) || !started) return false;
        *status = talvex::errno_to_ntstatus(-ENXIO, nullptr, true);
        return true;
    });
    const Output none = tool({});
    EXPECT_EQ(none.out, "No devices were found in this system. Please check if the talvex-dax driver is loaded.\n");
    EXPECT_EQ(none.code, 0);
    EXPECT_TRUE(started);

    // The driver answers, but refuses this user (as a host whose connections
    // are all taken does): that is no report of no devices, nor a count of 0.
    relay.set_answer([&started](uint32_t code, std::vector<uint8_t>&, uint32_t* status) {
        if (code != varkel_ioctl_ctl_code(VARKEL_IOCTL_GET_CHANNEL_COUNT) || !started) return false;
        *status = talvex::errno_to_ntstatus(-EACCES, nullptr, true);
        return true;
    });
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-fj"}, {"-c"}, {"/dev/kcd0"}}) {
        const Output refused = tool(args);
        EXPECT_EQ(refused.code, 4) << args.size();
        EXPECT_EQ(refused.out, "") << args.size();
        EXPECT_EQ(refused.err, std::string("Error: ") + (args.size() == 1 && args[0][0] == '/' ? "/dev/kcd0" : "kcd0") +
                                   ": Permission denied.\n")
            << args.size();
    }
    relay.stop();
}

// The card split into two pipelines, both attached: each pipeline's unit
// shows its own pipeline's disk (the two share the card's serial). Last, as
// it attaches cards the tests above find detached; it detaches them again.
TEST(StatusCards, EachPipelinesUnitShowsItsOwnDisk)
{
    Machine& m = *g_machine;
    ASSERT_NO_FATAL_FAILURE(format_and_attach(3, 16384));
    ASSERT_NO_FATAL_FAILURE(format_and_attach(4, 16384));
    auto path = [&](int n) {
        const std::string name = "kcd" + std::to_string(n);
        return "nbd+unix:///" + name + "?socket=" + m.root + "/run/" + name + ".nbd";
    };
    for (const int n : {3, 4}) {
        const Output o = run_tool(m.root, {"-w", "-F", "vsu.device_path", "/dev/kcd" + std::to_string(n)});
        EXPECT_EQ(o.out, path(n) + "\n");
        EXPECT_EQ(o.code, 0);
    }
    const Flat f = flatten(m.root, 'j', run_tool(m.root, {"-w", "-fj"}).out);
    EXPECT_EQ(f.at("adapter[3].talvex[0].vsu[0].device_path"), path(3));
    EXPECT_EQ(f.at("adapter[3].talvex[1].vsu[0].device_path"), path(4));
    for (const uint32_t n : {3u, 4u}) {
        dax_device_record* dev = dax_device_open_index(n);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dax_detach(dev->handle), 0);
        dax_device_close(dev);
    }
}

}  // namespace
