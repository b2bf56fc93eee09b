// A kill of talvex_dax while a client writes: the process is started as
// run.sh starts it, the card formatted and attached through the control
// device, and a writer keeps the expected contents of every write the disk
// acknowledged here, outside the killed process. After SIGKILL the restarted
// host refuses the clean-only attach of its own start and of the control
// request; a plain attach rescans the log, and every acknowledged write reads
// back.
#include "os/host/tests/support/host_machine.h"
#include "lib/core/dax_device.h"
#include "lib/core/dax_ioctl.h"
#include "os/host/nbd_wire.h"
#include "os/kernel/registry.h"
#include "os/win32/win32.h"
#include "talvex/ioctl.h"
#include "talvex/ioctl_format.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace kern = talvex::kern;
namespace nbd = talvex::nbd;

const char* const PARAMETERS = "SYSTEM/CurrentControlSet/Services/talvex_dax/Parameters";
constexpr uint64_t kSectors = 16384;
constexpr uint32_t kBlock = 4096;
constexpr uint32_t kBlocks = uint32_t(kSectors * 512 / kBlock);
constexpr auto kBound = std::chrono::seconds(400);

std::string host_binary()
{
    const char* b = std::getenv("TALVEX_BUILD_DIR");
    return std::string(b ? b : ".") + "/os/host/talvex_dax";
}

bool exists(const std::string& p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Block `block` as written in generation `gen`.
std::vector<uint8_t> block_data(uint32_t block, uint32_t gen)
{
    std::vector<uint8_t> v(kBlock);
    std::mt19937 rng(block * 7919u + gen);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    std::memcpy(v.data(), &block, 4);
    std::memcpy(v.data() + 4, &gen, 4);
    return v;
}

// The fewest NBD client: the export by name, then simple requests.
class Client {
public:
    explicit Client(const std::string& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        const timeval tv{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        uint8_t greet[18];
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && recv(greet, sizeof greet);
        uint8_t opt[20] = {};
        const uint32_t flags = htonl(3);   // fixed newstyle, no zeroes
        std::memcpy(opt, &flags, 4);
        const uint64_t magic = htobe64(nbd::kOptMagic);
        std::memcpy(opt + 4, &magic, 8);
        const uint32_t name = htonl(1);    // EXPORT_NAME, empty
        std::memcpy(opt + 12, &name, 4);
        uint8_t reply[10];
        ok_ = ok_ && send(opt, sizeof opt) && recv(reply, sizeof reply);
    }
    ~Client() { ::close(fd_); }
    bool ok() const { return ok_; }
    // The reply's error, or -1 when the connection ended.
    int call(uint16_t type, uint64_t offset, uint32_t length, const void* payload, void* read)
    {
        uint8_t h[nbd::kRequestSize];
        nbd::encode_request(nbd::Request{0, type, ++cookie_, offset, length}, h);
        if (!send(h, sizeof h) || (payload && !send(payload, length)))
            return -1;
        uint8_t r[16];
        if (!recv(r, sizeof r))
            return -1;
        uint32_t error;
        std::memcpy(&error, r + 4, 4);
        error = ntohl(error);
        if (type == nbd::CMD_READ && error == 0 && !recv(read, length))
            return -1;
        return int(error);
    }

private:
    bool send(const void* p, size_t n)
    {
        const auto* b = static_cast<const uint8_t*>(p);
        while (n) {
            const ssize_t r = ::send(fd_, b, n, MSG_NOSIGNAL);
            if (r <= 0)
                return false;
            b += r;
            n -= size_t(r);
        }
        return true;
    }
    bool recv(void* p, size_t n)
    {
        auto* b = static_cast<uint8_t*>(p);
        while (n) {
            const ssize_t r = ::recv(fd_, b, n, 0);
            if (r <= 0)
                return false;
            b += r;
            n -= size_t(r);
        }
        return true;
    }
    int fd_ = -1;
    bool ok_ = false;
    uint64_t cookie_ = 0;
};

class DiskCrash : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/talvex-crash-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::string error;
        ASSERT_TRUE(talvex::test::make_machine(root_, {{"small"}}, error)) << error;
        kern::reg_set_base(root_ + "/registry");
        ASSERT_EQ(kern::reg_set_dword(PARAMETERS, "FORMAT_CAPACITY_CLASS_MB", 80000), 0);
    }
    void TearDown() override
    {
        close_dev();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        (void)!std::system(("rm -rf " + root_).c_str());
    }
    void start_host()
    {
        log_ = root_ + "/host" + std::to_string(++starts_) + ".log";
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            execl(host_binary().c_str(), "talvex_dax", "--root", root_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(wait_log("talvex_dax: running on")) << host_log();
        handle_ = dax_device_open_path("\\\\.\\kcd0");
        ASSERT_NE(handle_, -1);
    }
    void close_dev()
    {
        if (handle_ != -1)
            CloseHandle(dax_os_handle_to_native(handle_));
        handle_ = -1;
    }
    bool wait_log(const std::string& what)
    {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (host_log().find(what) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid_, nullptr, WNOHANG) != 0)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return host_log().find(what) != std::string::npos;
    }
    std::string host_log() const
    {
        std::ifstream in(log_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    int attach(uint32_t mode) { return dax_ioctl_request(handle_, VARKEL_IOCTL_ATTACH, &mode); }

    std::string root_, log_;
    int starts_ = 0;
    pid_t pid_ = -1;
    dax_os_handle handle_ = -1;
};

TEST_F(DiskCrash, EveryAcknowledgedWriteSurvivesAKillOfTheHost)
{
    start_host();
    varkel_ioctl_format r{};
    r.sector_size = 512;
    r.capacity = kSectors;
    r.options[VARKEL_FORMAT_OPT_RESCAN] = 1;
    ASSERT_EQ(dax_ioctl_request(handle_, VARKEL_IOCTL_FORMAT, &r), 0);
    ASSERT_TRUE(wait_log("Format thread exiting")) << host_log();
    int rc = -EBUSY;
    for (int i = 0; i < 10000 && (rc = attach(1)) == -EBUSY; i++)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(rc, 0) << host_log();
    const std::string sock = root_ + "/run/kcd0.nbd";
    ASSERT_TRUE(exists(sock));

    // The writer: random blocks, one request at a time; what was
    // acknowledged is kept here, and the one write in flight at the kill.
    std::map<uint32_t, uint32_t> acked;        // block -> generation
    std::pair<uint32_t, uint32_t> in_flight{kBlocks, 0};
    std::atomic<uint32_t> count{0};
    std::thread writer([&] {
        Client c(sock);
        ASSERT_TRUE(c.ok());
        std::mt19937 rng(11);
        for (uint32_t gen = 1;; gen++) {
            const uint32_t block = rng() % kBlocks;
            in_flight = {block, gen};
            const auto data = block_data(block, gen);
            if (c.call(nbd::CMD_WRITE, uint64_t(block) * kBlock, kBlock, data.data(), nullptr) != 0)
                return;
            acked[block] = gen;
            in_flight = {kBlocks, 0};
            count++;
        }
    });
    while (count.load() < 600)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(kill(pid_, SIGKILL), 0);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    writer.join();
    close_dev();
    ASSERT_GE(acked.size(), 100u);

    // The restart's own attach is clean-only (AUTO_ATTACH 1): refused, as is
    // the clean-only request.
    start_host();
    EXPECT_NE(host_log().find("Pellix failed to attach, error code -11."), std::string::npos) << host_log();
    EXPECT_FALSE(Client(sock).ok()) << "no disk is served";
    EXPECT_EQ(attach(1 | 8), -EAGAIN);
    EXPECT_NE(host_log().find("Failed to create device: Try again (-11)."),
              std::string::npos)
        << host_log();
    ASSERT_EQ(attach(1), 0) << host_log();
    EXPECT_NE(host_log().find("Successfully reattached after unclean shutdown"), std::string::npos);

    Client c(sock);
    ASSERT_TRUE(c.ok());
    uint32_t lost = 0;
    std::vector<uint8_t> got(kBlock);
    for (const auto& [block, gen] : acked) {
        ASSERT_EQ(c.call(nbd::CMD_READ, uint64_t(block) * kBlock, kBlock, nullptr, got.data()), 0);
        const bool ok = got == block_data(block, gen) ||
                        (in_flight.first == block && got == block_data(block, in_flight.second));
        lost += ok ? 0 : 1;
    }
    EXPECT_EQ(lost, 0u) << "of " << acked.size() << " acknowledged blocks";
}

} // namespace
