// A kill of talvex_dax while clients write: the process is started as
// run.sh starts it, the card formatted and attached through the control
// device, and writers keep several writes in flight over more than one
// connection, as fio does. The host logs every write reply before sending
// it (TALVEX_NBD_REPLY_LOG); after SIGKILL (a power cut to the card, whose
// power-cut flush is armed) the restarted host refuses the clean-only attach
// of its own start and of the control request; a plain attach rescans the
// log, and every write the host answered reads back (or a later write of the
// same block, sent before the kill). TALVEX_CRASH_ROUNDS=N kills the host N
// times over the same card and prints the figures.
#include "os/host/tests/support/host_child.h"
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
#include <condition_variable>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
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

bool exists(const std::string& p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

std::vector<uint8_t> block_data(uint32_t block, uint32_t gen) { return talvex::test::block_data(block, gen, kBlock); }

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
        const uint32_t flags = htonl(3);  // fixed newstyle, no zeroes
        std::memcpy(opt, &flags, 4);
        const uint64_t magic = htobe64(nbd::kOptMagic);
        std::memcpy(opt + 4, &magic, 8);
        const uint32_t name = htonl(1);  // EXPORT_NAME, empty
        std::memcpy(opt + 12, &name, 4);
        uint8_t reply[10];
        ok_ = ok_ && send(opt, sizeof opt) && recv(reply, sizeof reply);
    }
    ~Client() { ::close(fd_); }
    bool ok() const { return ok_; }
    // The reply's error, or -1 when the connection ended.
    int call(uint16_t type, uint64_t offset, uint32_t length, const void* payload, void* read)
    {
        uint64_t cookie;
        uint32_t error;
        if (!send_request(type, ++cookie_, offset, length, payload) || !recv_reply(&cookie, &error)) return -1;
        if (type == nbd::CMD_READ && error == 0 && !recv(read, length)) return -1;
        return int(error);
    }
    // One request, not waiting for its reply (one sender per connection).
    bool send_request(uint16_t type, uint64_t cookie, uint64_t offset, uint32_t length, const void* payload)
    {
        uint8_t h[nbd::kRequestSize];
        nbd::encode_request(nbd::Request{0, type, cookie, offset, length}, h);
        return send(h, sizeof h) && (!payload || send(payload, length));
    }
    // The next simple reply's cookie and error (one receiver per connection).
    bool recv_reply(uint64_t* cookie, uint32_t* error)
    {
        uint8_t r[16];
        if (!recv(r, sizeof r)) return false;
        uint32_t e;
        std::memcpy(&e, r + 4, 4);
        *error = ntohl(e);
        std::memcpy(cookie, r + 8, 8);
        *cookie = be64toh(*cookie);
        return true;
    }
    // Wakes a receiver blocked on the connection.
    void shutdown() { ::shutdown(fd_, SHUT_RDWR); }

private:
    bool send(const void* p, size_t n)
    {
        const auto* b = static_cast<const uint8_t*>(p);
        while (n) {
            const ssize_t r = ::send(fd_, b, n, MSG_NOSIGNAL);
            if (r <= 0) return false;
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
            if (r <= 0) return false;
            b += r;
            n -= size_t(r);
        }
        return true;
    }
    int fd_ = -1;
    bool ok_ = false;
    uint64_t cookie_ = 0;
};

class DiskCrash : public talvex::test::HostChildFixture<::testing::Test> {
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
        end_host();
        (void)!std::system(("rm -rf " + root_).c_str());
    }
    void start_host() { HostChildFixture::start_host(root_, root_); }
    int attach(uint32_t mode) { return dax_ioctl_request(handle_, VARKEL_IOCTL_ATTACH, &mode); }

    std::string root_;
};

// Writers over `connections` connections, each with up to `depth` writes in
// flight, never two at once to one block. A write's cookie is its
// generation: unique, rising, so the host's reply log names the data.
class Load {
public:
    explicit Load(uint32_t seed) : rng_(seed), block_of_(1, kBlocks) {}

    void start(const std::string& sock, unsigned connections, unsigned depth)
    {
        stop_ = false;
        for (unsigned c = 0; c < connections; ++c) {
            auto conn = std::make_shared<Conn>(sock);
            if (!conn->client.ok()) continue;
            conns_.push_back(conn);
            threads_.emplace_back([this, conn, depth] { send_loop(*conn, depth); });
            threads_.emplace_back([this, conn] { reply_loop(*conn); });
        }
    }
    // Once the connections are gone (the host was killed).
    void join()
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& c : conns_) c->client.shutdown();
        for (auto& t : threads_) t.join();
        threads_.clear();
        conns_.clear();
        // What was in flight will never be answered: its blocks are free again.
        busy_.assign(kBlocks, false);
    }
    uint64_t answered() const { return answered_.load(); }
    // The block a generation wrote (kBlocks: none).
    uint32_t block_of(uint32_t gen) const { return gen < block_of_.size() ? block_of_[gen] : kBlocks; }
    // The last generation sent to each block, answered or not.
    const std::vector<uint32_t>& last_sent() const { return last_sent_; }

private:
    struct Conn {
        explicit Conn(const std::string& sock) : client(sock) {}
        Client client;
        unsigned in_flight = 0;
    };

    void send_loop(Conn& c, unsigned depth)
    {
        for (;;) {
            uint32_t block, gen;
            {
                std::unique_lock<std::mutex> g(lock_);
                cv_.wait(g, [&] { return stop_ || c.in_flight < depth; });
                if (stop_) return;
                do block = rng_() % kBlocks;
                while (busy_[block]);
                busy_[block] = true;
                gen = uint32_t(block_of_.size());
                block_of_.push_back(block);
                last_sent_[block] = gen;
                c.in_flight++;
            }
            const auto data = block_data(block, gen);
            if (!c.client.send_request(nbd::CMD_WRITE, gen, uint64_t(block) * kBlock, kBlock, data.data())) return;
        }
    }
    void reply_loop(Conn& c)
    {
        for (;;) {
            uint64_t cookie;
            uint32_t error;
            if (!c.client.recv_reply(&cookie, &error)) return;
            std::lock_guard<std::mutex> g(lock_);
            const uint32_t block = block_of(uint32_t(cookie));
            if (block < kBlocks) busy_[block] = false;
            if (error == 0) answered_++;
            c.in_flight--;
            cv_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::mt19937 rng_;
    std::vector<uint32_t> block_of_;
    std::vector<uint32_t> last_sent_ = std::vector<uint32_t>(kBlocks, 0);
    std::vector<bool> busy_ = std::vector<bool>(kBlocks, false);
    std::atomic<uint64_t> answered_{0};
    std::vector<std::shared_ptr<Conn>> conns_;
    std::vector<std::thread> threads_;
};

uint32_t env_count(const char* name, uint32_t fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? uint32_t(std::strtoul(v, nullptr, 10)) : fallback;
}

TEST_F(DiskCrash, EveryAnsweredWriteSurvivesAKillOfTheHostUnderConcurrentWrites)
{
    const uint32_t rounds = env_count("TALVEX_CRASH_ROUNDS", 1);
    const std::string reply_log = root_ + "/replies.log";
    setenv("TALVEX_NBD_REPLY_LOG", reply_log.c_str(), 1);
    start_host();
    EXPECT_NE(host_log().find("Powercut flush: Supported and Enabled"), std::string::npos) << host_log();
    varkel_ioctl_format r{};
    r.sector_size = 512;
    r.capacity = kSectors;
    r.options[VARKEL_FORMAT_OPT_RESCAN] = 1;
    ASSERT_EQ(dax_ioctl_request(handle_, VARKEL_IOCTL_FORMAT, &r), 0);
    ASSERT_TRUE(wait_log("Format thread exiting")) << host_log();
    int rc = -EBUSY;
    for (int i = 0; i < 10000 && (rc = attach(1)) == -EBUSY; i++) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(rc, 0) << host_log();
    const std::string sock = root_ + "/run/kcd0.nbd";
    ASSERT_TRUE(exists(sock));

    Load load(11);
    std::mt19937 rng(5);
    std::vector<uint32_t> logged_max(kBlocks, 0);  // per block: the last write the host answered
    uint64_t logged = 0, lines_seen = 0, missing = 0, read_back = 0, superseded = 0;
    for (uint32_t round = 1; round <= rounds; ++round) {
        // The kill lands after a varying number of answers, a few seconds' writing.
        const uint64_t until = load.answered() + 400 + rng() % 800;
        load.start(sock, 2, 16);
        while (load.answered() < until && waitpid(pid_, nullptr, WNOHANG) == 0) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(kill(pid_, SIGKILL), 0);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        load.join();
        close_dev();

        // The writes the host answered, from its log (appended across rounds).
        std::ifstream in(reply_log);
        std::string line;
        std::vector<std::string> lines;
        while (std::getline(in, line)) lines.push_back(line);
        for (; lines_seen < lines.size(); ++lines_seen) {
            char kind = 0;
            unsigned long long cookie = 0, offset = 0;
            unsigned length = 0, flags = 0, error = 0;
            ASSERT_EQ(std::sscanf(lines[lines_seen].c_str(), "%c %llu %llu %u %u %u", &kind, &cookie, &offset, &length,
                                  &flags, &error),
                      6)
                << lines[lines_seen];
            if (kind != 'W' || error) continue;
            const uint32_t block = load.block_of(uint32_t(cookie));
            ASSERT_EQ(uint64_t(block) * kBlock, offset) << lines[lines_seen];
            logged_max[block] = std::max(logged_max[block], uint32_t(cookie));
            logged++;
        }
        ASSERT_GE(logged, load.answered()) << "the host logs every reply before it is sent";

        // The restart's own attach is clean-only (AUTO_ATTACH 1): refused, as
        // is the clean-only request.
        start_host();
        EXPECT_NE(host_log().find("Pellix failed to attach, error code -11."), std::string::npos) << host_log();
        EXPECT_FALSE(Client(sock).ok()) << "no disk is served";
        EXPECT_EQ(attach(1 | 8), -EAGAIN);
        EXPECT_NE(host_log().find("Failed to create device: Try again (-11)."), std::string::npos) << host_log();
        ASSERT_EQ(attach(1), 0) << host_log();
        EXPECT_NE(host_log().find("Successfully reattached after unclean shutdown"), std::string::npos);

        // Every sector holds its block's last answered write, or the write
        // of that block still unanswered at the kill (which may have got
        // there in part); a block never answered may read as zeros.
        Client c(sock);
        ASSERT_TRUE(c.ok());
        std::vector<uint8_t> got(kBlock);
        uint64_t round_missing = 0;
        for (uint32_t block = 0; block < kBlocks; ++block) {
            ASSERT_EQ(c.call(nbd::CMD_READ, uint64_t(block) * kBlock, kBlock, nullptr, got.data()), 0);
            const uint32_t answered = logged_max[block];
            const uint32_t later = load.last_sent()[block] > answered ? load.last_sent()[block] : 0;
            const auto old_data = answered ? block_data(block, answered) : std::vector<uint8_t>(kBlock, 0);
            const auto new_data = later ? block_data(block, later) : old_data;
            uint32_t bad = 0, newer = 0;
            for (uint32_t at = 0; at < kBlock; at += 512) {
                const bool is_old = std::memcmp(&got[at], &old_data[at], 512) == 0;
                const bool is_new = std::memcmp(&got[at], &new_data[at], 512) == 0;
                bad += is_old || is_new ? 0 : 1;
                newer += is_new && !is_old ? 1 : 0;
            }
            if (bad) {
                uint32_t gen = 0;
                std::memcpy(&gen, got.data() + 4, 4);
                ADD_FAILURE() << "round " << round << ": block " << block << " answered generation " << answered
                              << ", unanswered " << later << ": " << bad << " sectors hold neither (first sector says "
                              << gen << ")";
                round_missing++;
            } else {
                read_back += answered ? 1 : 0;
                // The unanswered write got there whole: it is the block's
                // content from now on, and counted once.
                if (newer == kBlock / 512) {
                    superseded++;
                    logged_max[block] = later;
                }
            }
        }
        missing += round_missing;
    }
    std::printf(
        "rounds %u, writes answered %llu (host reply log %llu), answered blocks read back %llu "
        "(summed over the rounds), unanswered writes read back whole %llu, blocks missing %llu\n",
        rounds, static_cast<unsigned long long>(load.answered()), static_cast<unsigned long long>(logged),
        static_cast<unsigned long long>(read_back), static_cast<unsigned long long>(superseded),
        static_cast<unsigned long long>(missing));
    EXPECT_EQ(missing, 0u);
    EXPECT_GE(load.answered(), 400u * rounds);
}

}  // namespace
