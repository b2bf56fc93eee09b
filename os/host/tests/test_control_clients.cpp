// Clients that lie to the control device of the real talvex_dax process (a
// length larger than the buffer, addresses that are not mapped, a socket
// closed in mid-request, frames cut short or malformed, deterministic random
// frames): each gets an error or loses its connection, and talvex_dax keeps
// serving an honest client throughout, also while a liar's request hangs.
#include "lib/core/dax_device.h"
#include "lib/core/dax_ioctl.h"
#include "os/win32/win32.h"
#include "talvex/frame_io.h"
#include "talvex/ioctl_records.h"
#include "talvex/ioctl_transport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using talvex::frame::read_full;
using talvex::frame::read_header;
using talvex::frame::send_frame;
using talvex::frame::write_full;

// Starts the real host process once for the whole suite, then misbehaves towards it and checks
// that it keeps working. Bad buffers go through DeviceIoControl on the library's own connection;
// broken exchanges go through raw Unix sockets, where the tests write the frames themselves.
// Between these steps still_serving sends a version request on the one long-lived honest
// connection, so a dead or stuck host shows up near the step that caused it. Suite tear-down adds
// the last checks, on the host's exit status and its log.
std::string host_binary()
{
    const char* b = std::getenv("TALVEX_BUILD_DIR");
    return std::string(b ? b : ".") + "/os/host/talvex_dax";
}

// Process, root directory and honest connection are static because they belong to the suite: harm
// done to the host by one test stays visible to the tests after it.
class Liars : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/talvex-liars-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // Set before the fork, so this process and the child both have it; the child also gets the
        // same root as an argument.
        setenv("TALVEX_ROOT", root_.c_str(), 1);
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open((root_ + "/host.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // The child's stderr becomes host.log, which log() reads back for the tear-down
            // checks.
            dup2(fd, 2);
            execl(host_binary().c_str(), "talvex_dax", "--root", root_.c_str(), static_cast<char*>(nullptr));
            // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied
            // from the test process by fork.
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            // Opening the device is itself the readiness test: it is tried about every 10 ms until
            // the host answers, and the connection that succeeds is kept as the honest one.
            if ((honest_ = dax_device_open_index(0))) break;
            int status;
            // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended, so
            // a failed start is reported at once instead of after the two minutes.
            ASSERT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "talvex_dax ended early";
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "control device never answered";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    static void TearDownTestSuite()
    {
        if (honest_) dax_device_close(honest_);
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        // SIGTERM must lead to an orderly exit with status 0; a host killed by the signal fails
        // WIFEXITED.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log();
        // A sanitizer report need not change the exit status, so the log is searched as well. This
        // must come before the directory holding it is removed.
        EXPECT_EQ(log().find("Sanitizer"), std::string::npos) << log();
        std::string cmd = "rm -rf " + root_;
        (void)!std::system(cmd.c_str());
    }
    static std::string log()
    {
        std::ifstream in(root_ + "/host.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The honest client is still served.
    static void still_serving()
    {
        varkel_ioctl_api_version v{};
        // A failed ASSERT returns from this helper only; the calling test records the failure and
        // carries on.
        ASSERT_EQ(dax_ioctl_request(honest_->handle, VARKEL_IOCTL_GET_API_VERSION, &v), 0);
        EXPECT_EQ(v.major, 61u);
        EXPECT_EQ(v.minor, 3u);
    }
    // A raw connection that has opened the device.
    static int raw_open()
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s/run/kcd0", root_.c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_TRUE(send_frame(fd, VARKEL_FRAME_OPEN, "", 0));
        varkel_frame_header h;
        varkel_frame_open_reply r;
        EXPECT_TRUE(read_header(fd, &h) && h.kind == VARKEL_FRAME_OPEN_REPLY && read_full(fd, &r, sizeof r));
        EXPECT_EQ(r.ntstatus, 0u);
        return fd;
    }
    static bool send_request(int fd, uint32_t number, uint64_t address)
    {
        // Only an address and lengths travel in the frame, no data. The host has to ask for the
        // memory in frames of its own, which is where the tests can leave it waiting or answer
        // wrongly.
        varkel_frame_request q{};
        q.code = varkel_ioctl_ctl_code(number);
        q.in_len = q.out_len = VARKEL_IOC_SIZE(number);
        q.in_buffer = q.out_buffer = address;
        return send_frame(fd, VARKEL_FRAME_REQUEST, &q, sizeof q);
    }
    // Reads until the host ends the connection; true when it did.
    static bool closed_by_host(int fd)
    {
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {}
        // Zero is an orderly close; a reset can arrive instead if the host closes with unread
        // bytes from us. errno is looked at only when recv failed.
        return n == 0 || errno == ECONNRESET;
    }

    static std::string root_;
    static pid_t pid_;
    static dax_device_record* honest_;
};
std::string Liars::root_;
pid_t Liars::pid_ = -1;
dax_device_record* Liars::honest_ = nullptr;

TEST_F(Liars, BuffersThatAreNotWhatTheyClaimFault)
{
    const HANDLE h = dax_os_handle_to_native(honest_->handle);
    const DWORD code = varkel_ioctl_ctl_code(VARKEL_IOCTL_GET_DRIVER_VERSION_STRING);
    // A length larger than the buffer: 16 bytes before an unmapped page, 1,024 claimed.
    auto* two = static_cast<char*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(two, MAP_FAILED);
    // Leaves a hole directly behind the first page. The first case below starts 16 bytes before
    // it, so 1,008 of the 1,024 claimed bytes are unmapped; the last case starts in the hole
    // itself.
    ASSERT_EQ(munmap(two + 4096, 4096), 0);
    const struct {
        void* buffer;
        DWORD length;
    } lies[] = {
        {two + 4096 - 16, 1024},
        {reinterpret_cast<void*>(uintptr_t{16}), 1024},
        {reinterpret_cast<void*>(uintptr_t{0x7FFFFFFFFFFF0000}), 1024},
        {two + 4096, 1024},
    };
    for (const auto& lie : lies) {
        // A non-zero start value, so the later check for 0 proves that the failed call wrote the
        // count.
        DWORD got = 99;
        EXPECT_FALSE(DeviceIoControl(h, code, lie.buffer, lie.length, lie.buffer, lie.length, &got, nullptr));
        EXPECT_EQ(GetLastError(), 998u);
        EXPECT_EQ(got, 0u);
        // The faulting calls used this same honest handle: a bad buffer costs the caller an error,
        // not the connection.
        still_serving();
    }
    munmap(two, 4096);
}

TEST_F(Liars, ConnectionsThatBreakTheExchangeEndAlone)
{
    uint32_t word = 0;
    const uint64_t addr = reinterpret_cast<uintptr_t>(&word);
    // Closed while the host waits for its memory answer; another liar hangs
    // there while the honest client is served.
    {
        int hang = raw_open();
        ASSERT_TRUE(send_request(hang, VARKEL_IOCTL_GET_API_VERSION, addr));
        varkel_frame_header h;
        // Receiving this frame proves that the host has reached the point where it waits for our
        // answer, so the check below really runs beside a hanging request.
        ASSERT_TRUE(read_header(hang, &h));
        EXPECT_EQ(h.kind, VARKEL_FRAME_WRITE_MEM);
        still_serving();
        int gone = raw_open();
        ASSERT_TRUE(send_request(gone, VARKEL_IOCTL_GET_API_VERSION, addr));
        close(gone);
        still_serving();
        close(hang);
    }
    // Closed right after the request.
    {
        int fd = raw_open();
        send_request(fd, VARKEL_IOCTL_GET_CHANNEL_COUNT, addr);
        close(fd);
        still_serving();
    }
    // A frame cut short, then the writer's end closed.
    {
        int fd = raw_open();
        // The header promises a whole request record, but only 10 bytes follow.
        varkel_frame_header h{VARKEL_FRAME_MAGIC, VARKEL_FRAME_REQUEST, 0, sizeof(varkel_frame_request)};
        ASSERT_TRUE(write_full(fd, &h, sizeof h));
        ASSERT_TRUE(write_full(fd, "0123456789", 10));
        // Closes the sending half only: the host meets the end of the stream inside the payload,
        // while this side can still read and see the connection end.
        shutdown(fd, SHUT_WR);
        EXPECT_TRUE(closed_by_host(fd));
        close(fd);
        still_serving();
    }
    // Memory answers that do not match what was asked.
    const struct {
        const char* what;
        uint16_t kind;
        uint32_t status;
        uint32_t extra;  // payload bytes after the reply record
    } answers[] = {
        {"read answered short", VARKEL_FRAME_READ_MEM_REPLY, VARKEL_MEM_OK, 4},
        {"read answered long", VARKEL_FRAME_READ_MEM_REPLY, VARKEL_MEM_OK, 64},
        {"a write's answer to a read", VARKEL_FRAME_WRITE_MEM_REPLY, VARKEL_MEM_OK, 0},
        {"a completion from the client", VARKEL_FRAME_COMPLETE, 0, 8},
        {"a fault with data", VARKEL_FRAME_READ_MEM_REPLY, VARKEL_MEM_FAULT, 40},
    };
    for (const auto& a : answers) {
        int fd = raw_open();
        // The PCI-configuration request reads its record first.
        ASSERT_TRUE(send_request(fd, VARKEL_IOCTL_READ_PCI_CONFIG, addr));
        varkel_frame_header h;
        ASSERT_TRUE(read_header(fd, &h)) << a.what;
        ASSERT_EQ(h.kind, VARKEL_FRAME_READ_MEM) << a.what;
        varkel_frame_mem m;
        ASSERT_TRUE(read_full(fd, &m, sizeof m));
        varkel_frame_mem_reply r{a.status, 0};
        std::vector<char> extra(a.extra, 'x');
        send_frame(fd, a.kind, &r, sizeof r, extra.data(), extra.size());
        EXPECT_TRUE(closed_by_host(fd)) << a.what;
        close(fd);
        still_serving();
    }
}

TEST_F(Liars, RandomFramesNeverStopTheHost)
{
    // Deterministic: the same frames on every run.
    std::mt19937 rng(0x7A1E);
    // 0 and 77 stand beside the named kinds to exercise kinds outside them.
    const uint16_t kinds[] = {0,
                              VARKEL_FRAME_OPEN,
                              VARKEL_FRAME_REQUEST,
                              VARKEL_FRAME_READ_MEM_REPLY,
                              VARKEL_FRAME_WRITE_MEM_REPLY,
                              VARKEL_FRAME_COMPLETE,
                              77};
    uint8_t target[64] = {};
    for (int conn = 0; conn < 150; ++conn) {
        int fd = raw_open();
        const int frames = 1 + static_cast<int>(rng() % 6);
        for (int f = 0; f < frames; ++f) {
            varkel_frame_header h{};
            h.magic = rng() % 8 ? VARKEL_FRAME_MAGIC : rng();
            h.kind = kinds[rng() % std::size(kinds)];
            h.reserved = rng() % 10 ? 0 : static_cast<uint16_t>(rng());
            // Two payloads in three have the size of a request record; the others have 0 to 199
            // bytes.
            std::vector<uint8_t> payload(rng() % 3 ? sizeof(varkel_frame_request) : rng() % 200);
            for (auto& b : payload) b = static_cast<uint8_t>(rng());
            if (h.kind == VARKEL_FRAME_REQUEST && payload.size() == sizeof(varkel_frame_request) && rng() % 2) {
                // A plausible request: a catalogue number, some lengths, an address of ours or not.
                varkel_frame_request q{};
                const auto& row = varkel_ioctl_catalogue[rng() % std::size(varkel_ioctl_catalogue)];
                q.code = varkel_ioctl_ctl_code(row.number);
                q.in_len = q.out_len = rng() % 2 ? VARKEL_IOC_SIZE(row.number) : rng() % 20000;
                // The generator yields 32-bit values, so the random addresses lie below 4 GiB. The
                // raw client serves no memory frames, so target is only named, not accessed.
                q.in_buffer = q.out_buffer = rng() % 2 ? reinterpret_cast<uintptr_t>(target) : rng();
                std::memcpy(payload.data(), &q, sizeof q);
            }
            // About one header in eight gets a random length, so the host may take later frames as
            // payload or wait for bytes that do not come.
            h.length = rng() % 8 ? static_cast<uint32_t>(payload.size()) : rng();
            // A failed write means the host has already dropped this connection, which is an
            // allowed outcome; the next connection starts afresh.
            if (!write_full(fd, &h, sizeof h) || !write_full(fd, payload.data(), payload.size())) break;
            // Answer nothing the host asks; take what it sends without blocking.
            char sink[4096];
            while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {}
        }
        close(fd);
        if (conn % 25 == 0) still_serving();
    }
    // The last check inside the loop follows connection 125, so this one covers the 24 after it.
    still_serving();
}

}  // namespace
