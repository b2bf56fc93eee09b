// The control socket and its client: the exchange of user copies, faults, the
// peer check and malformed frames, against a small handler standing in for the
// driver.
#include "os/host/ctl_socket.h"
#include "os/win32/win32.h"
#include "talvex/ioctl.h"
#include "talvex/ioctl_ll.h"
#include "talvex/ioctl_media.h"
#include "talvex/ioctl_transport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace talvex::host;

namespace {

constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusAccessViolation = 0xC0000005u;
constexpr uint32_t kStatusNoSuchDevice = 0xC000000Eu;

// Reads the input buffer, adds one to every byte and writes the result to the
// output buffer, as a driver's guarded copies would.
class IncrementHandler : public CtlHandler {
public:
    std::string last_suffix;
    uint32_t open(const std::string& suffix, void** file) override
    {
        if (suffix == "\\9") return kStatusNoSuchDevice;
        last_suffix = suffix;
        *file = this;
        return kStatusSuccess;
    }
    uint32_t ioctl(void* file, const CtlRequest& req, PeerMemory& mem, uint64_t* information) override
    {
        EXPECT_EQ(file, this);
        if (req.code == kErasedCounts || req.code == kLowLevel) return beyond(req, mem, information);
        std::vector<unsigned char> data(req.in_len);
        if (!mem.read(req.in_buffer, data.data(), data.size())) return kStatusAccessViolation;
        for (auto& b : data) ++b;
        data.resize(req.out_len);
        if (!mem.write(req.out_buffer, data.data(), data.size())) return kStatusAccessViolation;
        *information = req.out_len;
        return kStatusSuccess;
    }
    void close(void*) override {}

    // As the requests whose record is followed by data: the record and 8 bytes
    // behind it are read and written whole (across the end of what the
    // request declared), then the record is read back and written once more.
    // Two requests whose record names 8 bytes behind it (an erase-count list
    // of capacity 2, a low-level request of 8 data bytes).
    static inline const uint32_t kErasedCounts = varkel_ioctl_ctl_code(VARKEL_IOCTL_GET_ERASE_COUNTS);
    static inline const uint32_t kLowLevel = varkel_ioctl_ctl_code(VARKEL_IOCTL_LL_REQUEST);
    uint32_t beyond(const CtlRequest& req, PeerMemory& mem, uint64_t* information)
    {
        std::vector<unsigned char> all(req.in_len + 8);
        if (!mem.read(req.in_buffer, all.data(), all.size())) return kStatusAccessViolation;
        for (auto& b : all) ++b;
        if (!mem.write(req.in_buffer, all.data(), all.size())) return kStatusAccessViolation;
        std::vector<unsigned char> again(req.in_len);
        if (!mem.read(req.in_buffer, again.data(), again.size())) return kStatusAccessViolation;
        if (!std::equal(again.begin(), again.end(), all.begin())) return kStatusAccessViolation;
        for (auto& b : again) ++b;
        if (!mem.write(req.in_buffer, again.data(), again.size())) return kStatusAccessViolation;
        *information = req.in_len;
        return kStatusSuccess;
    }
};

class CtlSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/talvex-ctl-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        PeerPolicy policy;
        policy.host_uid = getuid();
        sock_ = std::make_unique<CtlSocket>(dir_ + "/kcd0", policy, &handler_);
        ASSERT_EQ(sock_->start(), 0);
    }
    void TearDown() override
    {
        sock_.reset();
        std::string cmd = "rm -rf " + dir_;
        (void)!std::system(cmd.c_str());
    }
    HANDLE open_dev(const std::string& suffix = "")
    {
        return CreateFileA((dir_ + "/kcd0" + suffix).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    int raw_connect()
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, (dir_ + "/kcd0").c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    }
    // True when the host closed the connection (after any frames it sent).
    static bool closed_by_host(int fd)
    {
        char buf[256];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
        }
    }
    void expect_still_serving()
    {
        HANDLE h = open_dev();
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        unsigned char in[4] = {1, 2, 3, 4}, out[4] = {};
        DWORD got = 0;
        EXPECT_TRUE(DeviceIoControl(h, 0x1234, in, 4, out, 4, &got, nullptr));
        EXPECT_EQ(got, 4u);
        EXPECT_EQ(out[3], 5);
        CloseHandle(h);
    }

    std::string dir_;
    IncrementHandler handler_;
    std::unique_ptr<CtlSocket> sock_;
};

TEST_F(CtlSocketTest, CopiesLargeBuffersBothWaysAndCarriesTheSuffix)
{
    HANDLE h = open_dev("/1");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(handler_.last_suffix, "/1");
    // More than one chunk in each direction.
    std::vector<unsigned char> in(3 * VARKEL_FRAME_MEM_CHUNK + 17), out(in.size());
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 7);
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(h, 1, in.data(), in.size(), out.data(), out.size(), &got, nullptr));
    EXPECT_EQ(got, out.size());
    for (size_t i = 0; i < in.size(); i += 4099) ASSERT_EQ(out[i], static_cast<unsigned char>(in[i] + 1)) << i;
    EXPECT_EQ(out.back(), static_cast<unsigned char>(in.back() + 1));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(CtlSocketTest, AddressesTheClientDoesNotOwnFault)
{
    HANDLE h = open_dev();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const long page = sysconf(_SC_PAGESIZE);
    // Reserved but inaccessible, so that nothing else is mapped there meanwhile.
    void* gone = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    void* ro = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(ro, MAP_FAILED);
    unsigned char ok[8] = {};
    struct Case {
        void* in;
        void* out;
    } cases[] = {
        {gone, ok},  // inaccessible input
        {ok, gone},  // inaccessible output
        {ok, ro},  // read-only output
        {ro, ro},  // one read-only buffer
        {reinterpret_cast<void*>(uintptr_t{0x10}), ok},  // null page
        {reinterpret_cast<void*>(~uintptr_t{0} - 3), ok},  // wraps the address space
    };
    for (const Case& c : cases) {
        DWORD got = 123;
        EXPECT_FALSE(DeviceIoControl(h, 1, c.in, 8, c.out, 8, &got, nullptr)) << (&c - cases);
        EXPECT_EQ(GetLastError(), ERROR_NOACCESS) << (&c - cases);
    }
    // The connection survives its faults.
    DWORD got = 0;
    EXPECT_TRUE(DeviceIoControl(h, 1, ok, 8, ok, 8, &got, nullptr));
    munmap(ro, page);
    munmap(gone, page);
    CloseHandle(h);
}

// A small single buffer travels with its request: the driver sees its own
// writes, copies that run past it (into what its record names) reach the
// client in order, and the client gets the buffer's last bytes.
TEST_F(CtlSocketTest, ASingleBufferAndTheBytesBehindItStayInStep)
{
    HANDLE h = open_dev();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const struct {
        uint32_t code, len, count_at;  // the record's count of what follows it: 2 entries, 8 bytes
    } requests[] = {
        {IncrementHandler::kErasedCounts, uint32_t(sizeof(varkel_ioctl_leb_list)),
         offsetof(varkel_ioctl_leb_list, capacity)},
        {IncrementHandler::kLowLevel, VARKEL_LL_HEADER_BYTES, offsetof(varkel_ioctl_ll_request, length)},
    };
    for (const auto& r : requests) {
        const uint32_t len = r.len;
        SCOPED_TRACE(len);
        std::vector<unsigned char> block(len + 8);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 3);
        const uint32_t count = r.code == IncrementHandler::kErasedCounts ? 2 : 8;
        std::memcpy(block.data() + r.count_at, &count, sizeof count);
        const std::vector<unsigned char> before = block;
        DWORD got = 0;
        ASSERT_TRUE(DeviceIoControl(h, r.code, block.data(), len, block.data(), len, &got, nullptr));
        EXPECT_EQ(got, len);
        for (size_t i = 0; i < block.size(); ++i)
            ASSERT_EQ(block[i], static_cast<unsigned char>(before[i] + (i < len ? 2 : 1))) << i;
    }
    CloseHandle(h);
}

TEST_F(CtlSocketTest, RefusedOpenReportsTheDriverStatus)
{
    EXPECT_EQ(open_dev("\\9"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(CreateFileA((dir_ + "/kcd7").c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(CtlSocketTest, MalformedFramesCloseOnlyTheirConnection)
{
    HANDLE other = open_dev();
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    auto header = [](uint32_t magic, uint16_t kind, uint32_t len) {
        varkel_frame_header h{magic, kind, 0, len};
        return std::string(reinterpret_cast<const char*>(&h), sizeof h);
    };
    const std::string open_ok = header(VARKEL_FRAME_MAGIC, VARKEL_FRAME_OPEN, 0);
    varkel_frame_request req{};
    req.in_len = 4;
    req.out_len = 4;
    req.in_buffer = 0x1000;
    const std::string request = header(VARKEL_FRAME_MAGIC, VARKEL_FRAME_REQUEST, sizeof req) +
                                std::string(reinterpret_cast<const char*>(&req), sizeof req);
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"bad magic", header(0x12345678, VARKEL_FRAME_OPEN, 0)},
        {"request before open", request},
        {"name too long", header(VARKEL_FRAME_MAGIC, VARKEL_FRAME_OPEN, VARKEL_FRAME_NAME_MAX + 1)},
        {"payload beyond limit", open_ok + header(VARKEL_FRAME_MAGIC, VARKEL_FRAME_REQUEST, 0xFFFFFFF0u)},
        {"short request", open_ok + header(VARKEL_FRAME_MAGIC, VARKEL_FRAME_REQUEST, 8) + std::string(8, '\0')},
        {"unknown kind", open_ok + header(VARKEL_FRAME_MAGIC, 99, 0)},
        {"reply out of turn",
         open_ok + header(VARKEL_FRAME_MAGIC, VARKEL_FRAME_WRITE_MEM_REPLY, 8) + std::string(8, '\0')},
        // During a request the host asks to read memory; a reply of the wrong kind ends it.
        {"wrong reply kind",
         open_ok + request + header(VARKEL_FRAME_MAGIC, VARKEL_FRAME_WRITE_MEM_REPLY, 8) + std::string(8, '\0')},
        // A read reply whose length does not match what was asked for.
        {"short read reply",
         open_ok + request + header(VARKEL_FRAME_MAGIC, VARKEL_FRAME_READ_MEM_REPLY, 10) + std::string(10, '\0')},
    };
    for (const Case& c : cases) {
        int fd = raw_connect();
        ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
        EXPECT_TRUE(closed_by_host(fd)) << c.what;
        close(fd);
        expect_still_serving();
    }
    // The connection opened before them is untouched.
    unsigned char b[4] = {9, 9, 9, 9};
    DWORD got = 0;
    EXPECT_TRUE(DeviceIoControl(other, 1, b, 4, b, 4, &got, nullptr));
    EXPECT_EQ(b[0], 10);
    CloseHandle(other);
}

TEST(PeerPolicy, AllowsRootTheHostUserAndTheAdminGroup)
{
    PeerPolicy p;
    p.host_uid = 1000;
    PeerPolicy g = p;
    g.has_admin_group = true;
    g.admin_gid = 500;
    struct Case {
        const PeerPolicy* policy;
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        bool allowed;
    } cases[] = {
        {&p, 0, 0, {}, true},          {&p, 1000, 1000, {}, true},    {&p, 1001, 1001, {}, false},
        {&p, 1001, 500, {500}, false}, {&g, 1001, 500, {}, true},     {&g, 1001, 1001, {7, 500}, true},
        {&g, 1001, 1001, {7}, false},  {&g, 65534, 65534, {}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(peer_allowed(*c.policy, c.uid, c.gid, c.groups), c.allowed) << c.uid << "/" << c.gid;
}

TEST_F(CtlSocketTest, AUserWhoIsNotAllowedCannotOpen)
{
    if (getuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    // The socket is 0660: the file system already refuses. Open it up to reach
    // the host's own peer check as well.
    auto try_as_nobody = [&]() {
        pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
            HANDLE h = open_dev();
            _exit(h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    chmod(dir_.c_str(), 0755);
    EXPECT_EQ(try_as_nobody(), 0);
    chmod((dir_ + "/kcd0").c_str(), 0666);
    EXPECT_EQ(try_as_nobody(), 0);
    expect_still_serving();
}

}  // namespace
