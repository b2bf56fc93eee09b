// The talvex_dax process on a temporary root with two cards (one with two
// pipelines), driven from this test process through the Win32 client: control
// sockets, PCI configuration through the whole path, card numbers across
// restarts, and the control device's defences.
#include "os/host/tests/support/host_machine.h"
#include "os/win32/win32.h"
#include "os/kernel/registry.h"
#include "sim/card_image.h"
#include "sim/machine.h"
#include "talvex/card_consts.h"
#include "talvex/ioctl.h"
#include "talvex/ioctl_transport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace sim = talvex::sim;
namespace kern = talvex::kern;

constexpr const char* kDevMap = "SYSTEM/CurrentControlSet/Services/talvex_dax/kcdDevMap";
constexpr const char* kParams = "SYSTEM/CurrentControlSet/Services/talvex_dax/Parameters";
// The host runs on the real clock: a whole start of the three pipelines
// (maps, NV data and erase counts read from the simulated flash) takes tens
// of seconds under ThreadSanitizer on a loaded machine. Waits are for the
// state, bounded far above that.
constexpr auto kStartBound = std::chrono::seconds(400);

std::string host_binary()
{
    const char* b = std::getenv("TALVEX_BUILD_DIR");
    return std::string(b ? b : ".") + "/os/host/talvex_dax";
}

// Exit status of a shell command.
int run_status(const std::string& cmd)
{
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool exists(const std::string& p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

class HostSystem : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/talvex-host-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::string error;
        ASSERT_TRUE(talvex::test::make_machine(
            root_, {{"small"}, {"dual", "standard", "", talvex::hw::InterruptMode::line}}, error))
            << error;
    }
    static void TearDownTestSuite()
    {
        stop_host();
        std::string cmd = "rm -rf " + root_;
        (void)!std::system(cmd.c_str());
    }

    // Starts the host and waits for the control sockets of `numbers`.
    static void start_host(std::initializer_list<unsigned> numbers)
    {
        ASSERT_EQ(pid_, -1);
        log_ = root_ + "/host" + std::to_string(++starts_) + ".log";
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            execl(host_binary().c_str(), "talvex_dax", "--root", root_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (unsigned n : numbers) {
            const std::string sock = root_ + "/run/kcd" + std::to_string(n);
            auto deadline = std::chrono::steady_clock::now() + kStartBound;
            while (!exists(sock) && std::chrono::steady_clock::now() < deadline) {
                int status;
                ASSERT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "host ended early:\n" << host_log();
                std::this_thread::sleep_for(10ms);
            }
            ASSERT_TRUE(exists(sock)) << sock << "\n" << host_log();
        }
        // A socket exists from device add; requests are served once every
        // device has entered D0, which the host reports when start is done.
        auto deadline = std::chrono::steady_clock::now() + kStartBound;
        while (host_log().find("talvex_dax: running on") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            int status;
            ASSERT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "host ended early:\n" << host_log();
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_NE(host_log().find("talvex_dax: running on"), std::string::npos) << host_log();
    }
    static int stop_host()
    {
        if (pid_ < 0) return -1;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    static std::string host_log()
    {
        std::ifstream in(log_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static HANDLE open_dev(const std::string& name)
    {
        return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    static bool pci_read(HANDLE h, varkel_ioctl_pci_config* rec, DWORD* error)
    {
        DWORD got = 0;
        const DWORD code = varkel_ioctl_ctl_code(VARKEL_IOCTL_READ_PCI_CONFIG);
        BOOL ok = DeviceIoControl(h, code, rec, sizeof *rec, rec, sizeof *rec, &got, nullptr);
        *error = ok ? 0 : GetLastError();
        return ok;
    }
    static varkel_ioctl_pci_config cfg(uint32_t bus, uint32_t dev, uint32_t fn, uint32_t off, uint32_t width)
    {
        varkel_ioctl_pci_config r{};
        r.bus = bus;
        r.device = dev;
        r.function = fn;
        r.offset = off;
        r.width = width;
        r.valid = 1;
        return r;
    }
    static uint32_t devmap(const std::string& value)
    {
        uint32_t n = 0xFFFFFFFF;
        kern::reg_get_dword(kDevMap, value, &n);
        return n;
    }

    static std::string root_;
    static std::string log_;
    static pid_t pid_;
    static int starts_;
};

std::string HostSystem::root_;
std::string HostSystem::log_;
pid_t HostSystem::pid_ = -1;
int HostSystem::starts_ = 0;

TEST_F(HostSystem, ServesEveryPipelineAndReadsPciConfigurationThroughTheWholePath)
{
    start_host({0, 1, 2});
    // Standard error holds one message a line, also for a message whose text
    // has no newline of its own (the configuration hash's); the hash is the
    // revision of the sources the host was built from: a commit of this
    // checkout's history (40 zeros only outside a checkout).
    {
        const std::string log = host_log(), head = "DAX configuration hash: ";
        const size_t at = log.find(head);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_TRUE(at == 0 || log[at - 1] == '\n');
        const std::string hash = log.substr(at + head.size(), 41);
        ASSERT_EQ(hash.size(), 41u);
        EXPECT_EQ(hash[40], '\n') << "the message ends its line: " << log.substr(at, 120);
        EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), 40u) << hash;
        const std::string git = std::string("git -C '") + TALVEX_SOURCE_DIR + "' ";
        if (run_status(git + "rev-parse --git-dir >/dev/null 2>&1") == 0) {
            EXPECT_NE(hash.substr(0, 40), std::string(40, '0'));
            EXPECT_EQ(run_status(git + "merge-base --is-ancestor " + hash.substr(0, 40) + " HEAD 2>/dev/null"), 0)
                << hash << " is not a commit of the checkout's history";
        }
    }
    // New cards are not formatted: their start does not try an attach that
    // cannot succeed, and says why no disk came.
    {
        const std::string log = host_log();
        for (const char* alarm : {"Attempt to attach uninitialized", "Failed to create device", "failed to attach",
                                  "Attempting to load Pellix"})
            EXPECT_EQ(log.find(alarm), std::string::npos) << alarm << "\n" << log;
        size_t said = 0;
        for (size_t at = 0; (at = log.find("Pellix was not loaded because it is not formatted. Please run vkl-format.",
                                           at)) != std::string::npos;
             ++at)
            ++said;
        EXPECT_EQ(said, 3u) << log;
    }
    EXPECT_EQ(devmap("000:001:00.0-0"), 0u);
    EXPECT_EQ(devmap("000:002:00.0-0"), 1u);
    EXPECT_EQ(devmap("000:002:00.0-1"), 2u);
    struct stat st;
    ASSERT_EQ(stat((root_ + "/run/kcd1").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    HANDLE h = open_dev("\\\\.\\kcd1");
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    const uint32_t ids = uint32_t{talvex::card::pci_device_id} << 16 | talvex::card::pci_vendor_id;
    struct Case {
        varkel_ioctl_pci_config rec;
        DWORD error;
        uint32_t value;
    } cases[] = {
        {cfg(2, 0, 0, 0, 2), 0, ids},  // this card's ids
        {cfg(1, 0, 0, 0, 2), 0, ids},  // the other card
        {cfg(1, 0, 0, 2, 1), 0, talvex::card::pci_device_id},  // a word
        {cfg(2, 0, 0, 0x2C, 1), 0, talvex::card::pci_subsystem_vendor_id},
        {cfg(9, 0, 0, 0, 2), 0, 0xFFFFFFFFu},  // no function there
        {cfg(2, 0, 0, 3, 1), ERROR_INVALID_PARAMETER, 0},  // odd word
        {cfg(2, 0, 0, 2, 2), ERROR_INVALID_PARAMETER, 0},  // misaligned dword
        {cfg(2, 0, 0, 256, 0), ERROR_INVALID_PARAMETER, 0},  // beyond the space
        {cfg(2, 32, 0, 0, 2), ERROR_INVALID_PARAMETER, 0},  // would alias device 0
        {cfg(2, 0, 8, 0, 2), ERROR_INVALID_PARAMETER, 0},  // would alias function 0
        {cfg(0x102, 0, 0, 0, 2), ERROR_INVALID_PARAMETER, 0},  // would alias bus 2
    };
    for (Case& c : cases) {
        DWORD error = 0;
        pci_read(h, &c.rec, &error);
        EXPECT_EQ(error, c.error) << c.rec.bus << ":" << c.rec.device << "." << c.rec.function << "+" << c.rec.offset;
        if (!c.error) {
            EXPECT_EQ(c.rec.value, c.value);
        }
    }
    varkel_ioctl_pci_config bad_domain = cfg(2, 0, 0, 0, 2);
    bad_domain.domain = 1;
    DWORD error = 0;
    EXPECT_FALSE(pci_read(h, &bad_domain, &error));
    EXPECT_EQ(error, ERROR_NOACCESS);

    // A number outside the catalogue: the running pipeline's gates let it
    // through and the dispatcher knows no such request.
    DWORD got;
    uint32_t word = 0;
    EXPECT_FALSE(DeviceIoControl(h, varkel_ioctl_ctl_code(0x80046877u), &word, 4, &word, 4, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    CloseHandle(h);

    // The second pipeline: by its own number and by the card's name with the suffix.
    for (const char* name : {"\\\\.\\kcd2", "\\\\.\\kcd1\\1", "/dev/kcd1/1"}) {
        HANDLE p = open_dev(name);
        ASSERT_NE(p, INVALID_HANDLE_VALUE) << name;
        varkel_ioctl_pci_config rec = cfg(2, 0, 0, 0, 2);
        EXPECT_TRUE(pci_read(p, &rec, &error)) << name;
        EXPECT_EQ(rec.value, ids);
        CloseHandle(p);
    }
    // Names of slots the card does not have.
    for (const char* name : {"\\\\.\\kcd1\\2", "\\\\.\\kcd0\\1", "\\\\.\\kcd1\\x", "\\\\.\\kcd1\\99999"}) {
        EXPECT_EQ(open_dev(name), INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << name;
    }
}

TEST_F(HostSystem, DefendsTheControlDevice)
{
    ASSERT_GT(pid_, 0) << "runs after the first test";
    // A second host on the same root does not take the sockets over.
    {
        std::string cmd = host_binary() + " --root " + root_ + " 2>" + root_ + "/second.log";
        int st = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
        EXPECT_TRUE(exists(root_ + "/run/kcd0"));
    }
    HANDLE h = open_dev("\\\\.\\kcd0");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A buffer this process does not own.
    void* none = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(none, MAP_FAILED);
    DWORD got = 0;
    EXPECT_FALSE(
        DeviceIoControl(h, varkel_ioctl_ctl_code(VARKEL_IOCTL_READ_PCI_CONFIG), none, 40, none, 40, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
    munmap(none, 4096);

    // A malformed frame closes its connection only.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/run/kcd0", root_.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const char junk[] = "GET / HTTP/1.0\r\n\r\n";
    send(fd, junk, sizeof junk, MSG_NOSIGNAL);
    char buf[64];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {}
    // Closed: an orderly end, or a reset when the host left bytes unread.
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << n;
    close(fd);
    varkel_ioctl_pci_config rec = cfg(1, 0, 0, 0, 2);
    DWORD error;
    EXPECT_TRUE(pci_read(h, &rec, &error));
    CloseHandle(h);

    // A user who is neither root, the host's user nor in its admin group.
    if (getuid() == 0 && getpwnam("nobody")) {
        const passwd* nobody = getpwnam("nobody");
        chmod((root_ + "/run/kcd0").c_str(), 0666);  // past the file mode, to the peer check
        pid_t child = fork();
        if (child == 0) {
            if (setgroups(0, nullptr) || setgid(nobody->pw_gid) || setuid(nobody->pw_uid)) _exit(3);
            HANDLE x = open_dev("\\\\.\\kcd0");
            _exit(x == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        chmod((root_ + "/run/kcd0").c_str(), 0660);
    }
    EXPECT_EQ(stop_host(), 0) << host_log();
    EXPECT_FALSE(exists(root_ + "/run/kcd0"));
    EXPECT_FALSE(exists(root_ + "/run/kcd2"));
}

TEST_F(HostSystem, CardNumbersSurviveARestartAndConflictsGetTemporaryNumbers)
{
    ASSERT_EQ(pid_, -1);
    // Numbers are given at device add: the cards start in minimal mode (no
    // channel), which keeps each of the three starts short.
    ASSERT_EQ(kern::reg_set_dword(kParams, "FORCE_MINIMAL_MODE", 1), 0);
    start_host({0, 1, 2});
    EXPECT_EQ(devmap("000:001:00.0-0"), 0u);
    EXPECT_EQ(devmap("000:002:00.0-1"), 2u);
    EXPECT_EQ(stop_host(), 0) << host_log();

    // Two locations that name the same number: the second one added gets a
    // temporary number (the first free one), which is not stored.
    ASSERT_EQ(kern::reg_set_dword(kDevMap, "000:002:00.0-0", 0), 0);
    start_host({0, 1, 2});
    std::string log = host_log();
    EXPECT_NE(log.find("Warning: Failed to claim an already in use device number kcd0 for device 000:002:00.0-0."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Warning: The temporary device number kcd1 has been allocated for device 000:002:00.0-0."),
              std::string::npos)
        << log;
    EXPECT_EQ(devmap("000:002:00.0-0"), 0u);
    EXPECT_EQ(stop_host(), 0) << host_log();

    // A number outside the table is ignored and a new one assigned and stored.
    ASSERT_EQ(kern::reg_set_dword(kDevMap, "000:002:00.0-0", 1), 0);
    ASSERT_EQ(kern::reg_set_dword(kDevMap, "000:001:00.0-0", 5000), 0);
    start_host({0, 1, 2});
    EXPECT_EQ(devmap("000:001:00.0-0"), 0u);
    EXPECT_NE(host_log().find("MINIMAL MODE DRIVER: forced by module parameter."), std::string::npos);
    EXPECT_EQ(stop_host(), 0) << host_log();
    ASSERT_EQ(kern::reg_set_dword(kParams, "FORCE_MINIMAL_MODE", 0), 0);
}

TEST(HostCommandLine, VersionHelpAndBadOptions)
{
    auto run = [](const std::string& args) { return run_status(host_binary() + " " + args + " >/dev/null 2>&1"); };
    EXPECT_EQ(run("--version"), 0);
    EXPECT_EQ(run("--help"), 0);
    EXPECT_EQ(run("--bogus"), 2);
    EXPECT_EQ(run("--root"), 2);
}

}  // namespace
