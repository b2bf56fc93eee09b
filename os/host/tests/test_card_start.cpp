// The talvex_dax process starting simulated cards made with each factory
// fault: every start check that fails puts the pipeline into minimal mode with
// its reason and message, and its control device still answers.
#include "os/host/tests/support/host_machine.h"
#include "os/win32/win32.h"
#include "os/kernel/registry.h"
#include "sim/board/mid.h"
#include "sim/card_image.h"
#include "sim/machine.h"
#include "talvex/card_consts.h"
#include "talvex/ioctl.h"
#include "talvex/ioctl_mid.h"
#include "talvex/ioctl_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace sim = talvex::sim;
namespace kern = talvex::kern;

const char* kParams = "SYSTEM/CurrentControlSet/Services/talvex_dax/Parameters";
const char* kDevMap = "SYSTEM/CurrentControlSet/Services/talvex_dax/kcdDevMap";

struct host_run {
    std::string root, log;
    pid_t pid = -1;

    // A fresh root with one card per (profile, variant), each in its own slot on bus i + 1.
    void make(const std::vector<std::pair<std::string, std::string>>& cards)
    {
        char tmpl[] = "/tmp/talvex-start-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        std::string error;
        std::vector<talvex::test::MachineCard> machine;
        for (const auto& c : cards) machine.push_back({c.first, c.second});
        ASSERT_TRUE(talvex::test::make_machine(root, machine, error)) << error;
    }
    void start(unsigned sockets)
    {
        log = root + "/host.log";
        const std::string bin = std::string(std::getenv("TALVEX_BUILD_DIR") ? std::getenv("TALVEX_BUILD_DIR") : ".") +
                                "/os/host/talvex_dax";
        pid = fork();
        if (pid == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            execl(bin.c_str(), "talvex_dax", "--root", root.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (unsigned n = 0; n < sockets; ++n) {
            const std::string sock = root + "/run/kcd" + std::to_string(n);
            struct stat st;
            auto deadline = std::chrono::steady_clock::now() + 120s;
            while (::stat(sock.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline) {
                int status;
                ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "host ended early:\n" << text();
                std::this_thread::sleep_for(10ms);
            }
            ASSERT_EQ(::stat(sock.c_str(), &st), 0) << sock << "\n" << text();
        }
    }
    // The names of the host's threads.
    std::vector<std::string> thread_names() const
    {
        std::vector<std::string> names;
        const std::string dir = "/proc/" + std::to_string(pid) + "/task";
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            std::ifstream in(e.path() / "comm");
            std::string name;
            std::getline(in, name);
            names.push_back(name);
        }
        return names;
    }
    // Unloads the driver as the service stop does; the host's exit status.
    int stop()
    {
        kill(pid, SIGTERM);
        int status = -1;
        waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
    ~host_run()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status;
            waitpid(pid, &status, 0);
        }
        if (!root.empty()) {
            std::string cmd = "rm -rf " + root;
            (void)!std::system(cmd.c_str());
        }
    }
    // Waits until the log holds `line` (the host is still running); the whole log.
    std::string wait_for(const std::string& line) const
    {
        auto deadline = std::chrono::steady_clock::now() + 120s;
        std::string t = text();
        while (t.find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            int status;
            if (waitpid(pid, &status, WNOHANG) != 0) break;
            std::this_thread::sleep_for(10ms);
            t = text();
        }
        return t;
    }
    std::string text() const
    {
        std::ifstream in(log);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    uint32_t card_number(unsigned bus, unsigned pipeline = 0) const
    {
        char key[32];
        std::snprintf(key, sizeof key, "000:%3.3u:00.0-%u", bus, pipeline);
        uint32_t n = 0xFFFFFFFF;
        kern::reg_get_dword(kDevMap, key, &n);
        return n;
    }
};

bool has(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

HANDLE open_card(uint32_t n);

// The control device of card `n` answers a request minimal mode allows (the
// identity of the card on `bus`).
void control_answers(uint32_t n, uint32_t bus = 1)
{
    HANDLE h = open_card(n);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    varkel_ioctl_pci_config rec{};
    rec.bus = bus;
    rec.width = 2;
    rec.valid = 1;
    DWORD got = 0;
    EXPECT_TRUE(DeviceIoControl(h, varkel_ioctl_ctl_code(VARKEL_IOCTL_READ_PCI_CONFIG), &rec, sizeof rec, &rec,
                                sizeof rec, &got, nullptr))
        << GetLastError();
    EXPECT_EQ(rec.value, uint32_t{talvex::card::pci_device_id} << 16 | talvex::card::pci_vendor_id);
    CloseHandle(h);
}

// The append LEB of card `n`'s channel, a request minimal mode refuses:
// true with the LEB when answered, false with the error when refused.
bool append_leb(uint32_t n, uint16_t* leb, DWORD* error)
{
    HANDLE h = open_card(n);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD got = 0;
    *leb = 0;
    const bool ok = DeviceIoControl(h, varkel_ioctl_ctl_code(VARKEL_IOCTL_GET_APPEND_LEB), leb, sizeof *leb, leb,
                                    sizeof *leb, &got, nullptr);
    *error = ok ? 0 : GetLastError();
    CloseHandle(h);
    return ok;
}

HANDLE open_card(uint32_t n)
{
    // The device answers once its working-state entry has ended.
    HANDLE h = INVALID_HANDLE_VALUE;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    do {
        h = CreateFileA(("\\\\.\\kcd" + std::to_string(n)).c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != 21u)  // not ready
            break;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return h;
}

TEST(CardStart, EachFailedCheckGivesItsReasonAndMessage)
{
    struct row {
        const char* variant;
        std::vector<const char*> lines;  // after "kcdN"
        uint32_t reasons;
    };
    const std::vector<row> rows = {
        {"old-firmware",
         {": Firmware version 109322 or greater is required. Current firmware version is 109000.\n",
          ": MINIMAL MODE DRIVER: firmware is incompatible.\n"},
         0x3},
        {"mid-missing-section",
         {": MID missing NAND section.\n", ": MINIMAL MODE DRIVER: failed to load midprom data\n"},
         0x201},
        {"mid-bad-checksum",
         {": MID missing NAND section.\n", ": MINIMAL MODE DRIVER: failed to load midprom data\n"},
         0x201},
        {"no-external-power", {": MINIMAL MODE DRIVER: Insufficient power available.\n"}, 0x9},
        {"smp-boot-loader", {": MINIMAL MODE DRIVER: SMP Firmware not in Run mode.\n"}, 0x101},
    };
    host_run h;
    std::vector<std::pair<std::string, std::string>> cards;
    for (const auto& r : rows) cards.push_back({"small", r.variant});  // the checks come before the NAND
    h.make(cards);
    h.start(unsigned(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].variant);
        const uint32_t n = h.card_number(unsigned(i + 1));
        ASSERT_NE(n, 0xFFFFFFFFu);
        const std::string name = "kcd" + std::to_string(n);
        char summary[128];
        std::snprintf(summary, sizeof summary, ": controller started in minimal mode (reasons 0x%x)", rows[i].reasons);
        const std::string log = h.wait_for(name + summary);
        EXPECT_TRUE(has(log, name + summary)) << name + summary << "\n" << log;
        for (const char* line : rows[i].lines) EXPECT_TRUE(has(log, name + line)) << name + line << "\n" << log;
        EXPECT_FALSE(has(log, name + ": channel running")) << log;
        control_answers(n);
        uint16_t leb;
        DWORD error;
        EXPECT_FALSE(append_leb(n, &leb, &error));
        EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
    }
}

// A card image damaged file by file (cut short as a partial copy leaves it,
// or overwritten with random bytes): the host comes up with every card that
// has an identity, each damaged card either fails with a message naming the
// file or comes up as what its damage makes it (minimal mode, unreadable
// pages), and the control device of every card answers. Nothing crashes.
TEST(CardStart, ADamagedImageFileFailsItsCardWithAMessageNotTheHost)
{
    struct row {
        const char* file;
        bool names;  // the card fails with a message naming the file
    };
    const std::vector<row> files = {
        {"card.ini", true},      {"eeprom_a0.bin", false}, {"eeprom_a8.bin", false}, {"eeprom_b0.bin", false},
        {"nand.blocks", true},   {"nand.pages", true},     {"nand.data", true},      {"nand.journal", false},
        {"nand.written", false}, {"nor.bin", false},
    };
    host_run h;
    h.make(std::vector<std::pair<std::string, std::string>>(2 * files.size(), {"small", "standard"}));
    std::mt19937 random(70);
    for (size_t i = 0; i < 2 * files.size(); ++i) {
        const std::string path = h.root + "/cards/c" + std::to_string(i) + "/" + files[i / 2].file;
        if (i % 2 == 0) {
            ASSERT_EQ(::truncate(path.c_str(), 17), 0) << path;
        } else {
            // As long as the file was, at most 64 KiB (a card's sparse files are far longer).
            struct stat st;
            ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
            std::vector<char> bytes(std::min<size_t>(size_t(st.st_size) ? size_t(st.st_size) : 4096, 65536));
            for (char& b : bytes) b = char(random());
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), std::streamsize(bytes.size()));
        }
    }
    h.start(0);
    const std::string log = h.wait_for("talvex_dax: running on");
    ASSERT_TRUE(has(log, "talvex_dax: running on")) << log;
    for (size_t i = 0; i < 2 * files.size(); ++i) {
        const row& r = files[i / 2];
        const std::string path = h.root + "/cards/c" + std::to_string(i) + "/" + r.file;
        SCOPED_TRACE(path + (i % 2 == 0 ? " cut short" : " of random bytes"));
        if (r.names) {
            EXPECT_TRUE(has(log, path + ":") || has(log, path + " ")) << log;
        }
        const uint32_t n = h.card_number(unsigned(i + 1));
        if (std::string(r.file) == "card.ini") {
            EXPECT_EQ(n, 0xFFFFFFFFu);  // no card in the slot
            EXPECT_TRUE(has(log, "[slot" + std::to_string(i) + "]: ")) << log;
            continue;
        }
        ASSERT_NE(n, 0xFFFFFFFFu);
        char at[64];
        std::snprintf(at, sizeof at, "talvex_dax: kcd%u at 0000:%02zx:00.0: ", n, i + 1);
        EXPECT_TRUE(has(log, at)) << at << "\n" << log;
        if (r.names) {
            EXPECT_TRUE(has(log, std::string(at) + "minimal mode")) << log;
        }
        control_answers(n, uint32_t(i + 1));
    }
}

// The default card on a fresh root passes every check and runs its channel:
// the host says so, and the control device answers what minimal mode would
// refuse. FORCE_MINIMAL_MODE puts both pipelines of a split card in minimal
// mode with reason 0x11.
TEST(CardStart, DefaultCardRunsItsChannelAndForcedMinimalModeDoesNot)
{
    {
        host_run h;
        h.make({{"default", "standard"}});
        h.start(1);
        const std::string log = h.wait_for("talvex_dax: running on");
        EXPECT_TRUE(has(log, "kcd0: Starting master controller\n")) << log;
        EXPECT_TRUE(has(log, "kcd0: SMP Controller Firmware APP  version 1.2.3 0\n")) << log;
        EXPECT_TRUE(has(log, "kcd0: Board serial number is ")) << log;
        // The archive's information block as the card's NOR holds it (made
        // today: month/day/year).
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&now, &tm);
        char date[80];
        std::snprintf(date, sizeof date, "kcd0:   * Date        = %02d/%02d/%04d  Rev 11800\n", tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_year + 1900);
        for (const std::string& line : std::vector<std::string>{
                 "kcd0: Firmware Archive Information:\n", "kcd0:   * Name        = talvex-sim controller\n",
                 "kcd0:   * Description = simulated controller firmware\n", "kcd0:   * Version     = 7.1.20.11800\n",
                 std::string(date)})
            EXPECT_TRUE(has(log, line)) << line << log;
        EXPECT_TRUE(has(log, "kcd0: controller started\n")) << log;
        EXPECT_TRUE(has(log, "kcd0: channel running\n")) << log;
        EXPECT_TRUE(has(log, "talvex_dax: kcd0 at 0000:01:00.0: channel running")) << log;
        EXPECT_FALSE(has(log, "MINIMAL MODE")) << log;
        control_answers(0);
        uint16_t leb = 0;
        DWORD error = 0;
        EXPECT_TRUE(append_leb(0, &leb, &error)) << error;
        EXPECT_EQ(leb, 0xFFFF);  // nothing appended yet
        // One completion thread per online processor the host may run on
        // (it has the test's affinity), started at driver load (the
        // channel's reads completed on them during the start) ...
        std::set<std::string> wq;
        for (const std::string& name : h.thread_names())
            if (name.rfind("vkl-wq/", 0) == 0) {
                EXPECT_TRUE(wq.insert(name).second) << name;
            }
        cpu_set_t allowed;
        ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
        EXPECT_EQ(wq.size(), size_t(CPU_COUNT(&allowed)));
        // ... and stopped in time at unload.
        const int status = h.stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string unload = h.text();
        EXPECT_TRUE(has(unload, "Pellix driver unloaded...\n")) << unload;
        EXPECT_FALSE(has(unload, "Timeout waiting for bound cpu thread to terminate.")) << unload;
        EXPECT_FALSE(has(unload, "processor-bound threads still running at unload")) << unload;
    }
    {
        host_run h;
        h.make({{"dual", "standard"}});
        ASSERT_EQ(kern::reg_set_dword(kParams, "FORCE_MINIMAL_MODE", 1), 0);
        h.start(2);
        const std::string log = h.wait_for("talvex_dax: running on");
        EXPECT_TRUE(has(log, "kcd0: MINIMAL MODE DRIVER: forced by module parameter.\n")) << log;
        EXPECT_TRUE(has(log, "talvex_dax: kcd1 at 0000:01:00.0-1: minimal mode (reasons 0x11)")) << log;
        EXPECT_FALSE(has(log, "channel running")) << log;
        EXPECT_TRUE(has(log, "kcd0: controller started in minimal mode (reasons 0x11)")) << log;
        EXPECT_TRUE(has(log, "kcd1: controller started in minimal mode (reasons 0x11)")) << log;
        control_answers(0);
        control_answers(1);
    }
}

// Asks card `n`'s control device for a virtual-controller configuration:
// selector 2 multiple controllers, another non-zero one a single controller.
bool configure_controllers(uint32_t n, uint16_t selector, uint16_t controllers, DWORD* error)
{
    HANDLE h = open_card(n);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    varkel_ioctl_mid rec{};
    rec.vc_selector = selector;
    rec.vc_argument = controllers;
    DWORD got = 0;
    const bool ok = DeviceIoControl(h, varkel_ioctl_ctl_code(VARKEL_IOCTL_READ_MID), &rec, sizeof rec, &rec, sizeof rec,
                                    &got, nullptr);
    *error = ok ? 0 : GetLastError();
    CloseHandle(h);
    return ok;
}

// The NAND section of the card's controller EEPROM, as the card holds it.
sim::board::MidSectionData nand_section(const std::string& card_dir)
{
    std::ifstream in(card_dir + "/eeprom_a0.bin", std::ios::binary);
    std::vector<uint8_t> block(sim::board::mid_block_bytes, 0xFF);
    in.read(reinterpret_cast<char*>(block.data()), std::streamsize(block.size()));
    for (const auto& s : sim::board::mid_parse(block))
        if (s.type == sim::board::mid_nand) return s;
    return {};
}

// A split through the control device rewrites the card's MID (virtual
// controllers 2, capacities scaled to one controller's pads) and takes
// effect at the next start: two pipelines, two control devices, the second
// a virtual controller on its own (never formatted) channel. A merge
// rewrites it back and the next start has one pipeline again.
TEST(CardStart, SplitAndMergeTakeEffectAtTheNextStart)
{
    host_run h;
    h.make({{"small", "standard"}});
    const std::string card = h.root + "/cards/c0";
    const sim::board::MidSectionData factory = nand_section(card);
    ASSERT_FALSE(factory.has(24));
    const uint64_t cap = factory.number(1), max_cap = factory.number(23);
    ASSERT_GT(cap, 0u);
    // The small NAND: 8 pads per bank, one of them parity. Split, the card
    // counts half the pads per controller; the simulator's virtual
    // controllers each keep a whole channel (so the merge scales from 2 x 8).
    const uint64_t q = 8, r = 1, p = 7, half = q / 2 - r, both = q * 2 - r;
    DWORD error = 0;
    h.start(1);
    EXPECT_TRUE(has(h.wait_for("talvex_dax: running on"), "talvex_dax: kcd0 at 0000:01:00.0: channel running\n"));
    ASSERT_TRUE(configure_controllers(0, VARKEL_MID_VC_MULTIPLE, 2, &error)) << error;
    // Asked again: already so configured.
    ASSERT_TRUE(configure_controllers(0, VARKEL_MID_VC_MULTIPLE, 2, &error)) << error;
    const std::string split_log = h.text();
    EXPECT_TRUE(has(split_log, "kcd0: Configuring for multiple virtual controllers.\n")) << split_log;
    EXPECT_TRUE(has(split_log, "kcd0: Already configured for multiple virtual controllers.\n")) << split_log;
    const sim::board::MidSectionData split = nand_section(card);
    EXPECT_EQ(split.number(24), 2u);
    EXPECT_EQ(split.number(1), half * cap / p);
    EXPECT_EQ(split.number(23), half * max_cap / p);
    ASSERT_EQ(WEXITSTATUS(h.stop()), 0);

    h.start(2);
    std::string log = h.wait_for("talvex_dax: running on");
    EXPECT_TRUE(has(log, "kcd1: Starting virtual controller\n")) << log;
    EXPECT_TRUE(has(log, "talvex_dax: kcd0 at 0000:01:00.0: channel running\n")) << log;
    EXPECT_TRUE(has(log, "talvex_dax: kcd1 at 0000:01:00.0-1: channel running, attach disabled\n")) << log;
    EXPECT_TRUE(has(log, "(2 control devices)")) << log;
    EXPECT_EQ(h.card_number(1, 1), 1u);
    control_answers(0);
    control_answers(1);
    // Merged back through the virtual controller's device: the MID is the
    // card's, shared by both controllers.
    ASSERT_TRUE(configure_controllers(1, 1, 2, &error)) << error;
    const sim::board::MidSectionData merged = nand_section(card);
    EXPECT_FALSE(merged.has(24));
    EXPECT_EQ(merged.number(1), (both * split.number(1) / p + 99) / 100 * 100);
    ASSERT_EQ(WEXITSTATUS(h.stop()), 0);

    h.start(1);
    log = h.wait_for("talvex_dax: running on");
    EXPECT_TRUE(has(log, "talvex_dax: kcd0 at 0000:01:00.0: channel running\n")) << log;
    EXPECT_TRUE(has(log, "(1 control devices)")) << log;
    EXPECT_FALSE(has(log, "Starting virtual controller")) << log;
}

// A card from older drivers (the old-format variant) runs its channel with
// the old map's replaced chips recovered; attach waits for the format.
TEST(CardStart, OldFormatCardRunsItsChannelWithItsUpgradePending)
{
    host_run h;
    h.make({{"small", "old-format"}});
    h.start(1);
    const std::string log = h.wait_for("talvex_dax: running on");
    EXPECT_TRUE(has(log, ": Upgrade: Found old LEB map revision 4 in EB 0.\n")) << log;
    EXPECT_TRUE(has(log, ": old LEB map recovered successfully.\n")) << log;
    EXPECT_TRUE(has(log, ": Upgrade: attach disabled.\n")) << log;
    EXPECT_TRUE(has(log, "talvex_dax: kcd0 at 0000:01:00.0: channel running, attach disabled\n")) << log;
    EXPECT_FALSE(has(log, "MINIMAL MODE")) << log;
    control_answers(0);
}

}  // namespace
