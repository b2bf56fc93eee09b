// Other processes at the host's sockets and the library's: connections past a
// listener's limit, peers that never finish their first exchange, threads or
// descriptors running out, connections that end (freed at once), clients that
// stop taking replies while their export goes, other users over TCP, a server
// that is not the host, failures whose error maps to 0, and state directories
// that others could write.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/dax_ioctl.h"
#include "os/host/ctl_socket.h"
#include "os/host/host.h"
#include "os/host/tests/support/host_machine.h"
#include "os/host/tests/support/nbd_client.h"
#include "os/host/tests/support/nbd_fixture.h"
#include "os/win32/win32.h"
#include "talvex/frame_io.h"
#include "talvex/ioctl.h"
#include "talvex/ioctl_media.h"
#include "talvex/ioctl_records.h"
#include "talvex/ioctl_transport.h"

namespace {

using namespace talvex::host;
using namespace std::chrono_literals;
using talvex::test::Client;
using talvex::test::ServedDisk;

// Waits for a state the test cannot be told of (polling), at most 60 s.
template <class F>
bool eventually(F f)
{
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string temp_dir()
{
    char tmpl[] = "/tmp/talvex-hostile-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    return tmpl;
}

void remove_tree(const std::string& dir)
{
    if (!dir.empty()) (void)!std::system(("rm -rf " + dir).c_str());
}

// Runs `child` in a forked process as user nobody with `groups`; `before`
// runs first, still as root. The child's exit status (128 + signal when killed).
int as_nobody(const std::function<int()>& child, std::vector<gid_t> groups = {},
              const std::function<void()>& before = {})
{
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) return -1;
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const pid_t pid = fork();
    if (pid == 0) {
        if (before) before();
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(99);
        _exit(child());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A client of a Unix socket that fails instead of hanging when the server is at fault.
int unix_connect(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    const timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// The server closed the connection (after whatever it sent).
bool closed_by_server(int fd)
{
    char buf[256];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
}

// ---- control sockets --------------------------------------------------------------

// Answers every request with `status`, after reading its input.
class StatusHandler : public CtlHandler {
public:
    uint32_t status = 0;
    uint32_t open(const std::string&, void** file) override
    {
        *file = this;
        return 0;
    }
    uint32_t ioctl(void*, const CtlRequest& req, PeerMemory& mem, uint64_t* information) override
    {
        std::vector<char> in(req.in_len);
        if (!mem.read(req.in_buffer, in.data(), in.size())) return 0xC0000005u;
        *information = 0;
        return status;
    }
    void close(void*) override {}
};

class HostileCtl : public ::testing::Test {
protected:
    // With an admin group when `admin` is not null.
    void start(ListenLimits limits = {}, const gid_t* admin = nullptr)
    {
        dir_ = temp_dir();
        PeerPolicy policy;
        policy.host_uid = geteuid();
        policy.has_admin_group = admin != nullptr;
        policy.admin_gid = admin ? *admin : 0;
        sock_ = std::make_unique<CtlSocket>(path(), policy, &handler_, limits);
        ASSERT_EQ(sock_->start(), 0);
    }
    void TearDown() override
    {
        sock_.reset();
        remove_tree(dir_);
    }
    std::string path() const { return dir_ + "/kcd0"; }
    HANDLE open()
    {
        return CreateFileA(path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    static bool works(HANDLE h)
    {
        char buf[8] = {};
        DWORD got = 0;
        return h != INVALID_HANDLE_VALUE && DeviceIoControl(h, 0x1234, buf, 8, buf, 8, &got, nullptr);
    }

    std::string dir_;
    StatusHandler handler_;
    std::unique_ptr<CtlSocket> sock_;
};

TEST_F(HostileCtl, ConnectionsPastTheLimitAreClosedAndEndedOnesAreFreedAtOnce)
{
    start({2, 10000});
    HANDLE a = open(), b = open();
    ASSERT_TRUE(works(a));
    ASSERT_TRUE(works(b));
    const int extra = unix_connect(path());
    EXPECT_TRUE(closed_by_server(extra));
    ::close(extra);
    EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
    // A connection that ends is reaped without waiting for the next one.
    EXPECT_TRUE(CloseHandle(a));
    EXPECT_TRUE(eventually([&] { return sock_->connections() == 1; }));
    HANDLE c = open();
    EXPECT_TRUE(works(c));
    EXPECT_TRUE(works(b));
    CloseHandle(b);
    CloseHandle(c);
    EXPECT_TRUE(eventually([&] { return sock_->connections() == 0; }));
}

TEST_F(HostileCtl, APeerThatDoesNotOpenOrAskByTheDeadlineIsClosed)
{
    start({32, 200});
    // Nothing at all, half an open frame, and an open with no request after it.
    const int silent = unix_connect(path());
    const int halting = unix_connect(path());
    const int opened = unix_connect(path());
    varkel_frame_header h{VARKEL_FRAME_MAGIC, VARKEL_FRAME_OPEN, 0, 4};
    ASSERT_EQ(::send(halting, &h, sizeof h, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof h));
    ASSERT_EQ(::send(halting, "\\1", 2, MSG_NOSIGNAL), 2);
    varkel_frame_open_reply reply{1};
    ASSERT_TRUE(talvex::frame::send_frame(opened, VARKEL_FRAME_OPEN, "", 0));
    ASSERT_TRUE(talvex::frame::read_header(opened, &h));
    ASSERT_TRUE(h.kind == VARKEL_FRAME_OPEN_REPLY && talvex::frame::read_full(opened, &reply, sizeof reply));
    EXPECT_EQ(reply.ntstatus, 0u);
    EXPECT_TRUE(closed_by_server(silent));
    EXPECT_TRUE(closed_by_server(halting));
    EXPECT_TRUE(closed_by_server(opened));
    ::close(silent);
    ::close(halting);
    ::close(opened);
    // Only the first request has a deadline: a handle may stay idle after it.
    HANDLE idle = open();
    ASSERT_TRUE(works(idle));
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(works(idle));
    CloseHandle(idle);
}

// Members of the admin group holding every connection they can get (each
// opened and then idle) leave root its share: root still opens.
TEST_F(HostileCtl, AdminGroupMembersLeaveRootItsShareOfTheConnections)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs another user: run as root";
    const group* users = getgrnam("users");
    if (!users) GTEST_SKIP() << "no group 'users' to make the admin group";
    const gid_t admin = users->gr_gid;
    start({4, 10000, 1}, &admin);
    ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);  // the member reaches the socket
    int held[2], go[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(go), 0);
    std::thread root([&] {
        char n = 0;
        ASSERT_EQ(::read(held[0], &n, 1), 1);
        EXPECT_EQ(n, 3);  // the limit less root's share
        HANDLE mine = open();
        EXPECT_TRUE(works(mine));
        if (mine != INVALID_HANDLE_VALUE) CloseHandle(mine);
        ::close(go[1]);
    });
    const int status = as_nobody(
        [&] {
            ::close(go[1]);
            std::vector<HANDLE> handles;
            for (HANDLE h; handles.size() < 8 && works(h = open());) handles.push_back(h);
            const char n = static_cast<char>(handles.size());
            (void)!::write(held[1], &n, 1);
            char b;
            while (::read(go[0], &b, 1) > 0) {}
            return 0;
        },
        {admin});
    ::close(held[1]);  // a child that failed early does not leave root waiting
    root.join();
    ::close(held[0]);
    ::close(go[0]);
    EXPECT_EQ(status, 0);
}

// A connection whose thread cannot start is closed; the host goes on. The
// server runs in a child whose user may not start another thread.
TEST_F(HostileCtl, AConnectionWithoutAThreadIsClosedInsteadOfTheHost)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs another user: run as root";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the child starts threads after a fork, which ThreadSanitizer cannot follow";
#endif
    dir_ = temp_dir();
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    std::thread parent([&] {
        char b;
        if (::read(ready[0], &b, 1) != 1) return;
        for (int i = 0; i < 2; ++i) {
            const int fd = unix_connect(path());
            EXPECT_TRUE(closed_by_server(fd));
            ::close(fd);
        }
        ::close(go[1]);
    });
    std::unique_ptr<CtlSocket> server;
    const int status = as_nobody(
        [&] {
            // Started as root (the accept thread exists); the user's threads are now at their limit.
            const rlimit one{1, 1};
            if (setrlimit(RLIMIT_NPROC, &one) != 0) return 2;
            ::close(go[1]);
            (void)!::write(ready[1], "r", 1);
            char b;
            while (::read(go[0], &b, 1) > 0) {}
            return server->connections() == 0 ? 0 : 3;
        },
        {},
        [&] {
            PeerPolicy policy;
            policy.host_uid = 0;
            server = std::make_unique<CtlSocket>(path(), policy, &handler_);
            if (server->start() != 0) _exit(4);
        });
    ::close(go[1]);
    ::close(ready[1]);
    parent.join();
    ::close(ready[0]);
    ::close(go[0]);
    EXPECT_EQ(status, 0);
}

// The stat file of this process's thread called `name`, opened (-1 when there is none).
int open_thread_stat(const char* name)
{
    DIR* d = opendir("/proc/self/task");
    int fd = -1;
    while (dirent* e = d && fd < 0 ? readdir(d) : nullptr) {
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm");
        std::string n;
        if (std::getline(comm, n) && n == name) fd = ::open((task + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (d) closedir(d);
    return fd;
}

// That thread's processor time so far, in clock ticks (read without a new descriptor).
long thread_ticks(int stat_fd)
{
    char buf[1024];
    const ssize_t n = ::pread(stat_fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return -1;
    buf[n] = 0;
    // Fields after the name in parentheses, from the 3rd; utime and stime are the 14th and 15th.
    const char* p = std::strrchr(buf, ')');
    if (!p) return -1;
    long ticks = 0;
    for (int field = 2; field <= 15 && *p; ++field) {
        p = std::strchr(p + 1, ' ');
        if (!p) return -1;
        if (field + 1 >= 14 && field + 1 <= 15) ticks += std::strtol(p + 1, nullptr, 10);
    }
    return ticks;
}

TEST_F(HostileCtl, OutOfDescriptorsTheListenerPausesAndServesOnceSomeAreFree)
{
    start();
    // The accept thread names itself once it runs: wait for it.
    int stat_fd = -1;
    for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         (stat_fd = open_thread_stat("ctl-accept")) < 0 && std::chrono::steady_clock::now() < give_up;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(stat_fd, 0);
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    // The process's descriptors made scarce, then used up.
    int highest = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
        closedir(d);
    }
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit scarce = old;
    scarce.rlim_cur = static_cast<rlim_t>(highest + 8);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &scarce), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::dup(client)) >= 0;) filler.push_back(fd);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path().c_str());
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The pending connection cannot be accepted: the accept thread waits
    // instead of retrying at once.
    const long before = thread_ticks(stat_fd);
    std::this_thread::sleep_for(300ms);
    const long spent = thread_ticks(stat_fd) - before;
    for (int fd : filler) ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_GE(before, 0);
    EXPECT_LT(spent, 10) << "clock ticks of the accept thread in 300 ms";
    // With descriptors back, the waiting connection is served.
    const timeval tv{30, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_TRUE(talvex::frame::send_frame(client, VARKEL_FRAME_OPEN, nullptr, 0));
    varkel_frame_header h;
    varkel_frame_open_reply r{1};
    ASSERT_TRUE(talvex::frame::read_header(client, &h));
    ASSERT_EQ(h.kind, VARKEL_FRAME_OPEN_REPLY);
    ASSERT_TRUE(talvex::frame::read_full(client, &r, sizeof r));
    EXPECT_EQ(r.ntstatus, 0u);
    ::close(client);
    ::close(stat_fd);
}

// A failed request never reads as a success, even when its status's Win32
// error or passed error number is 0.
TEST_F(HostileCtl, AFailedCallWhoseErrorIsZeroIsAnIoError)
{
    start();
    HANDLE h = open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const struct {
        uint32_t status;
        int result;
    } cases[] = {{0xC0010000u, -EIO}, {0xC0014000u, -EIO}, {0xC00000FAu, -EINVAL}, {0xC0014000u + 40, -40}, {0, 0}};
    for (const auto& c : cases) {
        handler_.status = c.status;
        uint8_t record[VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_API_VERSION)] = {};
        errno = 0;
        EXPECT_EQ(dax_ioctl(dax_native_to_os_handle(h), VARKEL_IOCTL_GET_API_VERSION, record), c.result) << c.status;
        EXPECT_EQ(errno, -c.result) << c.status;
    }
    CloseHandle(h);
}

// A control client that stops answering its request's memory copy holds the
// host's unload no longer: the unload shuts the control connections first,
// the copy fails and the request completes.
TEST(HostileUnload, AClientThatStopsAnsweringItsCopiesDoesNotHoldTheUnload)
{
    const std::string root = temp_dir();
    std::string error;
    ASSERT_TRUE(talvex::test::make_machine(root, {{"small"}}, error)) << error;
    auto host = std::make_unique<DriverHost>();
    HostOptions o;
    o.root = root;
    ASSERT_EQ(host->start(o, error), 0) << error;
    const int fd = unix_connect(root + "/run/kcd0");
    ASSERT_TRUE(talvex::frame::send_frame(fd, VARKEL_FRAME_OPEN, nullptr, 0));
    varkel_frame_header h;
    varkel_frame_open_reply opened{1};
    ASSERT_TRUE(talvex::frame::read_header(fd, &h) && talvex::frame::read_full(fd, &opened, sizeof opened));
    ASSERT_EQ(opened.ntstatus, 0u);
    // A request whose record the driver copies: the client never answers the copy.
    uint8_t record[VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_API_VERSION)] = {};
    varkel_frame_request req{};
    req.code = varkel_ioctl_ctl_code(VARKEL_IOCTL_GET_API_VERSION);
    req.in_len = req.out_len = sizeof record;
    req.in_buffer = req.out_buffer = reinterpret_cast<uintptr_t>(record);
    ASSERT_TRUE(talvex::frame::send_frame(fd, VARKEL_FRAME_REQUEST, &req, sizeof req));
    ASSERT_TRUE(talvex::frame::read_header(fd, &h));
    EXPECT_TRUE(h.kind == VARKEL_FRAME_READ_MEM || h.kind == VARKEL_FRAME_WRITE_MEM) << h.kind;
    auto unload = std::async(std::launch::async, [&] { host->stop(); });
    const bool done = unload.wait_for(120s) == std::future_status::ready;
    EXPECT_TRUE(done) << "the unload waits for the client";
    ::shutdown(fd, SHUT_RDWR);  // lets a held unload finish, so that the test ends
    unload.wait();
    EXPECT_TRUE(closed_by_server(fd));
    ::close(fd);
    host.reset();
    remove_tree(root);
}

// The host's run lock: a process that may only read the lock file (it was
// 0644 before, or it is another user's) cannot keep the host from starting,
// whatever lock it takes; the file is replaced by one of the host user's alone
// and a second host is still refused.
TEST(HostileLock, AReaderOfTheRunLockDoesNotKeepTheHostFromStarting)
{
    const std::string root = temp_dir();
    std::string error;
    ASSERT_TRUE(talvex::test::make_machine(root, {{"small"}}, error)) << error;
    ASSERT_EQ(::mkdir((root + "/run").c_str(), 0755), 0);
    const std::string lock = root + "/run/talvex_dax.lock";
    enum Lock { flock_ex, read_posix, read_ofd, write_ofd };
    const struct {
        const char* holder;
        bool another_user;  // the file is another user's (root only), else the host user's left 0644
        int flags;
        Lock lock;
    } cases[] = {
        {"a reader's flock", false, O_RDONLY, flock_ex},
        {"a reader's POSIX read lock", false, O_RDONLY, read_posix},
        {"a reader's OFD read lock", false, O_RDONLY, read_ofd},
        {"another user's write lock on a file of its own", true, O_RDWR, write_ofd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.holder);
        if (c.another_user && geteuid() != 0) {
            std::printf("skipped row \"%s\": needs another user: run as root\n", c.holder);
            continue;
        }
        const int made = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(made, 0);
        ::fchmod(made, c.another_user ? 0600 : 0644);
        if (c.another_user) {
            ASSERT_EQ(::fchown(made, 65534, 65534), 0);
        }
        ::close(made);
        const int holder = ::open(lock.c_str(), c.flags | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        if (c.lock == flock_ex) {
            ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
        } else {
            struct flock l {};
            l.l_type = c.lock == write_ofd ? F_WRLCK : F_RDLCK;
            ASSERT_EQ(::fcntl(holder, c.lock == read_posix ? F_SETLK : F_OFD_SETLK, &l), 0);
        }
        auto host = std::make_unique<DriverHost>();
        HostOptions o;
        o.root = root;
        EXPECT_EQ(host->start(o, error), 0) << error;
        struct stat st;
        ASSERT_EQ(::stat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
        DriverHost second;
        EXPECT_EQ(second.start(o, error), -EBUSY) << error;
        ::close(holder);
        host->stop();
        host.reset();
    }
    remove_tree(root);
}

// ---- the library's server ------------------------------------------------------------

// A server that is not the host (another user, not the owner of the sockets'
// directory) is refused before anything of the client's is served. The owner
// of that directory would be the host for its own user's clients, but not for
// root's (a root tool given a user's TALVEX_ROOT or socket): root talks to
// root's host alone; nor for another user's, such as a member of the admin
// group given that user's TALVEX_ROOT.
TEST(HostileServer, TheLibraryTalksToRootOrTheOwnerOfTheSocketsDirectoryAlone)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs another user: run as root";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const passwd* other = getpwnam("daemon");
    const group* users = getgrnam("users");
    const uid_t other_uid = other ? other->pw_uid : 1;
    const gid_t admin = users ? users->gr_gid : 100;
    const struct {
        const char* what;
        bool owner;  // the server's user owns the sockets' directory
        bool as_member;  // the client is another user (in the admin group), not root
    } cases[] = {{"another user", false, false},
                 {"the directory's owner", true, false},
                 {"the directory's owner, to another user in the admin group", true, true}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        const bool owner = row.owner;
        const std::string dir = temp_dir();
        if (owner) {
            ASSERT_EQ(::chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        // Any user reaches the socket: only the client's own check refuses.
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        const std::string path = dir + "/kcd0";
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        int listener = -1;
        std::thread server_wait;
        // The child binds as root and listens as nobody: that is who the kernel reports.
        std::thread client([&] {
            char b;
            ASSERT_EQ(::read(ready[0], &b, 1), 1);
            auto refused = [&] {
                HANDLE h =
                    CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                const bool denied = h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED;
                if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
                return denied;
            };
            if (!row.as_member) {
                EXPECT_TRUE(refused());
                return;
            }
            const pid_t pid = fork();
            if (pid == 0) {
                if (setgroups(1, &admin) != 0 || setgid(admin) != 0 || setuid(other_uid) != 0) _exit(99);
                _exit(refused() ? 0 : 1);
            }
            int status = -1;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        });
        const int status = as_nobody(
            [&] {
                if (::listen(listener, 4) != 0) return 2;
                (void)!::write(ready[1], "r", 1);
                const int c = ::accept(listener, nullptr, nullptr);
                if (c < 0) return 3;
                // Answers the open as the host would, then waits for the end.
                varkel_frame_header h;
                char name[VARKEL_FRAME_NAME_MAX];
                if (talvex::frame::read_header(c, &h) && h.length <= sizeof name &&
                    talvex::frame::read_full(c, name, h.length)) {
                    varkel_frame_open_reply r{0};
                    talvex::frame::send_frame(c, VARKEL_FRAME_OPEN_REPLY, &r, sizeof r);
                }
                char b;
                while (::recv(c, &b, 1, 0) > 0) {}
                return 0;
            },
            {},
            [&] {
                listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un a{};
                a.sun_family = AF_UNIX;
                std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
                if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                    ::chmod(path.c_str(), 0666) != 0)
                    _exit(5);
            });
        ::close(ready[1]);  // a child that failed early does not leave the client waiting
        client.join();
        EXPECT_EQ(status, 0);
        ::close(ready[0]);
        remove_tree(dir);
    }
}

// A server that is not the driver asks a request's copies of the client: only
// the request's buffers and what its record names beyond them are served
// (read or written); a copy anywhere else of the caller's memory, mapped or
// not, is a fault, and nothing there changes.
TEST(HostileServer, CopiesReachOnlyTheRequestsBuffersAndWhatItsRecordNames)
{
    const std::string dir = temp_dir();
    const std::string path = dir + "/kcd0";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    struct Copy {
        const char* what;
        bool write;
        int64_t at;  // from the record's start
        uint32_t length;
        bool served;
    };
    // An erase-count list of 16 bytes whose capacity names 2 entries (8 bytes) after it.
    const Copy copies[] = {
        {"the record", false, 0, 16, true},
        {"the record, written", true, 0, 16, true},
        {"the entries it names", true, 16, 8, true},
        {"4 KiB below the buffer", false, -4096, 4096, false},
        {"8 bytes below", true, -8, 8, false},
        {"8 bytes past the entries", true, 24, 8, false},
        {"past the entries, read", false, 16, 16, false},
    };
    std::vector<uint32_t> replies;
    std::thread server([&] {
        const int c = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(c, 0);
        varkel_frame_header h;
        std::vector<char> payload(VARKEL_FRAME_PAYLOAD_MAX);
        ASSERT_TRUE(talvex::frame::read_header(c, &h) && talvex::frame::read_full(c, payload.data(), h.length));
        varkel_frame_open_reply opened{0};
        ASSERT_TRUE(talvex::frame::send_frame(c, VARKEL_FRAME_OPEN_REPLY, &opened, sizeof opened));
        ASSERT_TRUE(talvex::frame::read_header(c, &h) && h.kind == VARKEL_FRAME_REQUEST);
        ASSERT_TRUE(talvex::frame::read_full(c, payload.data(), h.length));
        varkel_frame_request req;
        std::memcpy(&req, payload.data(), sizeof req);
        for (const Copy& cp : copies) {
            varkel_frame_mem mem{req.in_buffer + uint64_t(cp.at), cp.length, 0};
            const std::vector<char> bytes(cp.write ? mem.length : 0, 0x5A);
            ASSERT_TRUE(talvex::frame::send_frame(c, cp.write ? VARKEL_FRAME_WRITE_MEM : VARKEL_FRAME_READ_MEM, &mem,
                                                  sizeof mem, bytes.data(), bytes.size()));
            varkel_frame_mem_reply r{};
            ASSERT_TRUE(talvex::frame::read_header(c, &h) && talvex::frame::read_full(c, &r, sizeof r));
            if (h.length > sizeof r) {
                ASSERT_TRUE(talvex::frame::read_full(c, payload.data(), h.length - sizeof r));
            }
            replies.push_back(r.status);
        }
        varkel_frame_complete done{0, 0, 0};
        talvex::frame::send_frame(c, VARKEL_FRAME_COMPLETE, &done, sizeof done);
        char b;
        while (::recv(c, &b, 1, 0) > 0) {}
        ::close(c);
    });
    // The record lies inside a larger buffer of the caller's: all of it is mapped.
    std::vector<uint8_t> heap(3 * 4096, 0xEE);
    uint8_t* record = heap.data() + 4096;
    std::memset(record, 0, 16);
    varkel_ioctl_leb_list list{};
    list.capacity = 2;
    std::memcpy(record, &list, sizeof list);
    HANDLE hd = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hd, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD got = 0;
    const uint32_t code = varkel_ioctl_ctl_code(VARKEL_IOCTL_GET_ERASE_COUNTS);
    EXPECT_TRUE(DeviceIoControl(hd, code, record, 16, record, 16, &got, nullptr)) << GetLastError();
    CloseHandle(hd);
    server.join();
    ::close(listener);
    ASSERT_EQ(replies.size(), std::size(copies));
    for (size_t i = 0; i < replies.size(); i++)
        EXPECT_EQ(replies[i], copies[i].served ? VARKEL_MEM_OK : VARKEL_MEM_FAULT) << copies[i].what;
    for (size_t i = 0; i < heap.size(); i++)
        if (i < 4096 || i >= 4096 + 24) {
            ASSERT_EQ(heap[i], 0xEE) << "byte " << int64_t(i) - 4096 << " of the record";
        }
    remove_tree(dir);
}

// ---- disk front end ----------------------------------------------------------------

class HostileNbd : public ::testing::Test {
protected:
    void TearDown() override { disk_.stop(); }
    ServedDisk disk_;
};

TEST_F(HostileNbd, ConnectionsPastTheLimitAreClosedAndEndedOnesAreFreedAtOnce)
{
    disk_.limits = {2, 10000};
    disk_.start(2048);
    auto a = std::make_unique<Client>(disk_.socket());
    Client b(disk_.socket());
    ASSERT_TRUE(a->open());
    ASSERT_TRUE(b.open());
    Client extra(disk_.socket());
    ASSERT_TRUE(extra.connected());
    EXPECT_TRUE(extra.closed());  // before the greeting
    // The TCP listener has limits of its own.
    Client t1(disk_.server.tcp_port()), t2(disk_.server.tcp_port()), t3(disk_.server.tcp_port());
    ASSERT_TRUE(t1.open("kcd3"));
    ASSERT_TRUE(t2.open("kcd3"));
    EXPECT_TRUE(t3.closed());
    a.reset();
    EXPECT_TRUE(eventually([&] { return disk_.server.connections(3) == 1; }));
    Client c(disk_.socket());
    ASSERT_TRUE(c.open());
    EXPECT_EQ(c.write(512, std::vector<uint8_t>(512, 7)), talvex::nbd::NBD_OK);
    EXPECT_EQ(b.read(512, 512), std::vector<uint8_t>(512, 7));
}

TEST_F(HostileNbd, AHandshakeMustEndByTheDeadline)
{
    disk_.limits = {16, 200};
    disk_.start(2048);
    Client silent(disk_.socket());
    ASSERT_TRUE(silent.hello());
    Client halting(disk_.server.tcp_port());
    ASSERT_TRUE(halting.hello());
    ASSERT_TRUE(halting.send("\x49\x48\x41\x56", 4));  // a third of an option header
    EXPECT_TRUE(silent.closed());
    EXPECT_TRUE(halting.closed());
    // Transmission has no deadline: an attached client may stay idle.
    Client idle(disk_.socket());
    ASSERT_TRUE(idle.open());
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(idle.read(0, 512).size(), 512u);
}

// The export goes while a client takes none of its replies: the removal (and
// with it the unload) waits for it only until the deadline.
TEST_F(HostileNbd, AClientThatTakesNoRepliesHoldsARemovalOnlyUntilTheDeadline)
{
    disk_.remove_deadline_ms = 100;
    disk_.start(131072);
    Client c(disk_.socket());
    ASSERT_TRUE(c.open());
    // Two reads of 32 MiB fill the connection's budget and far more than the socket holds.
    ASSERT_TRUE(c.request(talvex::nbd::CMD_READ, 1, 0, talvex::nbd::kMaxPayload));
    ASSERT_TRUE(c.request(talvex::nbd::CMD_READ, 2, talvex::nbd::kMaxPayload, talvex::nbd::kMaxPayload));
    EXPECT_TRUE(eventually(
        [&] { return disk_.mem->reads >= 2 * talvex::nbd::kMaxPayload / talvex::test::MemDisk::kMaxTransfer; }));
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(disk_.server.remove(3));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 15s);  // a client's send time-out is 30 s
    EXPECT_TRUE(c.closed());
}

// Over TCP the access rule of the Unix sockets holds: the kernel names the
// user at the other end of a loopback connection.
TEST_F(HostileNbd, TcpPeersMeetTheControlDevicesAccessRule)
{
    disk_.start(2048);
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t nobody_uid = nobody->pw_uid;
    const gid_t nobody_gid = nobody->pw_gid;
    PeerPolicy policy;
    policy.host_uid = 1234;
    EXPECT_TRUE(user_allowed(policy, 0));
    EXPECT_TRUE(user_allowed(policy, 1234));
    EXPECT_FALSE(user_allowed(policy, nobody_uid));
    policy.has_admin_group = true;
    policy.admin_gid = nobody_gid;  // the user's own group
    EXPECT_TRUE(user_allowed(policy, nobody_uid));
    policy.admin_gid = 0;
    EXPECT_FALSE(user_allowed(policy, nobody_uid));

    Client mine(disk_.server.tcp_port());
    ASSERT_TRUE(mine.open("kcd3"));
    if (geteuid() != 0) GTEST_SKIP() << "needs another user: run as root";
    const uint16_t port = disk_.server.tcp_port();
    const int status = as_nobody([port] {
        Client c(port);
        if (!c.connected()) return 4;
        uint8_t b;
        return ::recv(c.fd(), &b, 1, 0) == 0 ? 0 : 5;  // closed before the greeting
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(mine.read(0, 512).size(), 512u);
}

// ---- state directories ----------------------------------------------------------------

class StateDirs : public ::testing::Test {
protected:
    void SetUp() override
    {
        tmp_ = temp_dir();
        root_ = tmp_ + "/state";
        setenv("TALVEX_ROOT", root_.c_str(), 1);
    }
    void TearDown() override { remove_tree(tmp_); }
    std::string tmp_, root_;
};

// The host refuses a state root or a run/ that is not its own before it
// creates anything in it; the library refuses such a run/ or run/locks for its lock files and
// follows no link below the root.
TEST_F(StateDirs, SocketsAndLockFilesAreMadeOnlyInDirectoriesNoOneElseControls)
{
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string run = root_ + "/run", locks = run + "/locks";
    const struct Case {
        const char* what;
        std::function<void()> make;
        bool host_ok, library_ok;
    } cases[] = {
        {"fresh", [] {}, true, true},
        {"the root of another user", [&] { (void)!::chown(root_.c_str(), nobody->pw_uid, nobody->pw_gid); }, false,
         true},
        {"the root writable by all", [&] { ::chmod(root_.c_str(), 0777); }, false, true},
        {"run/ writable by all", [&] { ::mkdir(run.c_str(), 0777), ::chmod(run.c_str(), 0777); }, false, false},
        {"run/ a link",
         [&] {
             ::mkdir((tmp_ + "/elsewhere").c_str(), 0755);
             (void)!::symlink("../elsewhere", run.c_str());
         },
         false, false},
        {"run/ of another user",
         [&] { ::mkdir(run.c_str(), 0755), (void)!::chown(run.c_str(), nobody->pw_uid, nobody->pw_gid); }, false, true},
        {"run/locks of another user",
         [&] {
             ::mkdir(run.c_str(), 0755), ::mkdir(locks.c_str(), 0755);
             (void)!::chown(locks.c_str(), nobody->pw_uid, nobody->pw_gid);
         },
         false, false},
        {"run/locks a link",
         [&] {
             ::mkdir(run.c_str(), 0755), ::mkdir((tmp_ + "/elsewhere").c_str(), 0755);
             (void)!::symlink("../../elsewhere", locks.c_str());
         },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        remove_tree(root_);
        remove_tree(tmp_ + "/elsewhere");
        ASSERT_EQ(::mkdir(root_.c_str(), 0711), 0);
        c.make();
        HANDLE sem = CreateSemaphoreA(nullptr, 1, 1, "probe");
        EXPECT_EQ(sem != nullptr, c.library_ok);
        if (sem) CloseHandle(sem);
        struct stat st;
        EXPECT_NE(::stat((tmp_ + "/elsewhere/probe").c_str(), &st), 0);

        remove_tree(root_);
        ASSERT_EQ(::mkdir(root_.c_str(), 0711), 0);
        c.make();
        PeerPolicy policy;
        policy.host_uid = geteuid();
        std::string error;
        EXPECT_EQ(prepare_run_dir(root_, policy, error) == 0, c.host_ok) << error;
        if (!c.host_ok) {
            // The host itself stops there: nothing is created under the refused run/.
            DriverHost host;
            HostOptions o;
            o.root = root_;
            EXPECT_EQ(host.start(o, error), -EPERM) << error;
            EXPECT_NE(::lstat((run + "/talvex_dax.lock").c_str(), &st), 0);
        }
    }
}

// The host hands run/locks to the admin group: its members create and take
// the named semaphores that root made, and the same semaphore excludes them.
TEST_F(StateDirs, AdminGroupMembersShareTheNamedSemaphores)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs another user: run as root";
    const group* users = getgrnam("users");
    if (!users) GTEST_SKIP() << "no group 'users' to make the admin group";
    const gid_t admin = users->gr_gid;
    ASSERT_EQ(::chmod(tmp_.c_str(), 0711), 0);  // the members reach the root
    PeerPolicy policy;
    policy.host_uid = geteuid();
    policy.has_admin_group = true;
    policy.admin_gid = admin;
    std::string error;
    ASSERT_EQ(prepare_run_dir(root_, policy, error), 0) << error;
    struct stat st;
    ASSERT_EQ(::stat((root_ + "/run/locks").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, admin);
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    ASSERT_EQ(::stat(root_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0711u);

    HANDLE mine = CreateSemaphoreA(nullptr, 1, 1, "shared");
    ASSERT_NE(mine, nullptr);
    ASSERT_EQ(WaitForSingleObject(mine, 0), WAIT_OBJECT_0);
    const int status = as_nobody(
        [] {
            HANDLE s = CreateSemaphoreA(nullptr, 1, 1, "shared");
            if (!s) return 2;
            if (WaitForSingleObject(s, 0) != WAIT_TIMEOUT) return 3;  // root holds it
            HANDLE own = CreateSemaphoreA(nullptr, 1, 1, "members-own");
            if (!own || WaitForSingleObject(own, 0) != WAIT_OBJECT_0) return 4;
            return 0;
        },
        {admin});
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(ReleaseSemaphore(mine, 1, nullptr));
    CloseHandle(mine);
}

// The sockets' files never exist with a wider mode than theirs, whatever the
// umask, and their group is the admin group's.
TEST_F(StateDirs, SocketFilesHaveTheirModeFromTheStart)
{
    ASSERT_EQ(::mkdir(root_.c_str(), 0711), 0);
    PeerPolicy policy;
    policy.host_uid = geteuid();
    const group* users = getgrnam("users");
    policy.has_admin_group = users != nullptr;
    policy.admin_gid = users ? users->gr_gid : 0;
    std::string error;
    ASSERT_EQ(prepare_run_dir(root_, policy, error), 0) << error;
    for (const mode_t mask : {0000, 0027, 0077}) {
        const mode_t old_mask = ::umask(mask);
        const int fd = bind_unix_socket(root_ + "/run/kcd5", policy);
        ::umask(old_mask);
        ASSERT_GE(fd, 0);
        struct stat st;
        ASSERT_EQ(::lstat((root_ + "/run/kcd5").c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0660u) << mask;
        if (users) {
            EXPECT_EQ(st.st_gid, users->gr_gid);
        }
        ::close(fd);
    }
    // Something at the path that is not a socket (here a link) is left alone.
    ASSERT_EQ(::unlink((root_ + "/run/kcd5").c_str()), 0);
    ASSERT_EQ(::symlink("/etc/passwd", (root_ + "/run/kcd5").c_str()), 0);
    EXPECT_EQ(bind_unix_socket(root_ + "/run/kcd5", policy), -EEXIST);
}

}  // namespace
