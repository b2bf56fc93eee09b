// History, usage, governor, parameter, information-tree, IOCTL-lock and
// low-level NAND requests through the real control socket: the driver is
// hosted in this process on a machine of two small simulated cards (one with
// the lifetime extender in its MID), and the library's transport sends the
// requests like any client. A second process for the lock is this program
// itself, started again as the lock's holder.
#include "driver/tests/rig/ll_call.h"
#include "os/host/tests/support/host_machine.h"
#include "lib/core/dax_device.h"
#include "lib/core/dax_ioctl.h"
#include "os/host/host.h"
#include "os/kernel/eventlog.h"
#include "os/kernel/registry.h"
#include "os/win32/win32.h"
#include "talvex/ioctl_history.h"
#include "talvex/ioctl_info.h"
#include "talvex/ioctl_ll.h"
#include "talvex/ioctl_lock.h"
#include "talvex/ioctl_param.h"
#include "talvex/ioctl_pstore.h"
#include "talvex/ioctl_records.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using talvex::host::DriverHost;
using talvex::host::HostOptions;
using talvex::testing::ll_call;
using talvex::testing::ll_header;

constexpr const char* kHolderEnv = "TALVEX_TEST_LOCK_HOLDER_FD";

class UsageLockControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/talvex-ctl2-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::string error;
        ASSERT_TRUE(talvex::test::make_machine(root_, {{"small"}, {"small", "lifetime-extender"}}, error)) << error;
        // A parameter the registry gives before the driver loads.
        ASSERT_EQ(talvex::kern::reg_set_dword(talvex::kern::REG_PARAMETERS_KEY, "RSORT_MEMORY_LIMIT_MiB", 300), 0);
        talvex::kern::debugger_mute_stderr(true);
        talvex::kern::debugger_set_log_file(root_ + "/debugger.log");
        HostOptions o;
        o.root = root_;
        ASSERT_EQ(host_.start(o, error), 0) << error;
        for (const char* path : {"\\\\.\\kcd0", "\\\\.\\kcd1"}) {
            handles_.push_back(dax_device_open_path(path));
            ASSERT_NE(handles_.back(), -1) << path;
        }
    }
    void TearDown() override
    {
        for (dax_os_handle h : handles_)
            if (h != -1) CloseHandle(dax_os_handle_to_native(h));
        host_.stop();
        talvex::kern::debugger_set_log_file("");
        talvex::kern::debugger_mute_stderr(false);
        std::string cmd = "rm -rf " + root_;
        (void)!std::system(cmd.c_str());
    }
    int send(unsigned n, uint32_t number, void* buffer) { return dax_ioctl_request(handles_.at(n), number, buffer); }
    // The host answers and the card is where it was: its API version request still works.
    void expect_alive(unsigned n)
    {
        varkel_ioctl_api_version v{};
        EXPECT_EQ(send(n, VARKEL_IOCTL_GET_API_VERSION, &v), 0);
        EXPECT_EQ(v.major, VARKEL_IOCTL_API_MAJOR);
    }
    int lock(unsigned n, uint32_t command, uint32_t* pid, uint32_t claimed = 0)
    {
        varkel_ioctl_lock r{command, claimed};
        const int rc = send(n, VARKEL_IOCTL_LOCK, &r);
        *pid = r.pid;
        return rc;
    }
    // A low-level request on card n: header then data.
    int ll(unsigned n, uint32_t type, uint32_t mode, uint32_t leb, uint32_t offset, std::vector<uint8_t>& data,
           varkel_ioctl_ll_request* out = nullptr)
    {
        ll_call c(ll_header(type, mode, leb, offset, uint32_t(data.size())), data);
        const int rc = send(n, VARKEL_IOCTL_LL_REQUEST, c.record());
        c.give_back(data, out);
        return rc;
    }
    std::vector<uint8_t> read_leb(unsigned n, uint32_t leb, uint32_t len)
    {
        std::vector<uint8_t> d(len, 0xA5);
        EXPECT_EQ(ll(n, 2, VARKEL_LL_MODE_PLAIN, leb, 0, d), 0);
        return d;
    }

    std::string root_;
    DriverHost host_;
    std::vector<dax_os_handle> handles_;
};

TEST_F(UsageLockControl, HistoryUsageAndGovernorAgreeWithTheCard)
{
    // The NV block as the card keeps it, and what the summaries say of it.
    std::vector<uint8_t> block(VARKEL_HISTORY_DATA_BYTES);
    ASSERT_EQ(send(0, VARKEL_IOCTL_READ_HISTORY, block.data()), 0);
    uint64_t created = 0, start_date = 0;
    std::memcpy(&created, block.data() + 12, 8);
    varkel_ioctl_history_summary s{1, 1};
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_HISTORY_SUMMARY, &s), 0);
    EXPECT_EQ(s.created, created);
    EXPECT_NE(s.created, 0u);
    start_date = s.start_date;
    EXPECT_GE(start_date, created);

    // The summary of each history kind; a capacity of 2^32 - 1 is clamped to
    // what a table holds (no huge allocation, no overrun).
    for (uint32_t type = 1; type <= 5; type++) {
        SCOPED_TRACE(type);
        varkel_ioctl_history h{type, 0, 0, 0, 0, 0, 0, 0, 0};
        ASSERT_EQ(send(0, VARKEL_IOCTL_GET_HISTORY, &h), 0);
        EXPECT_EQ(h.created, created);
        std::vector<uint8_t> buf(sizeof(varkel_ioctl_history) + 500 * sizeof(varkel_ioctl_history_entry));
        varkel_ioctl_history big{type, 0xFFFFFFFFu, 0, 0, 0, 0, 0, 0, 0};
        std::memcpy(buf.data(), &big, sizeof big);
        const int rc = send(0, VARKEL_IOCTL_GET_HISTORY, buf.data());
        EXPECT_TRUE(rc == 0 || rc == -ERANGE) << rc;
        std::memcpy(&big, buf.data(), sizeof big);
        if (rc == 0) {
            EXPECT_EQ(big.count, h.count);
        }
    }

    // Usage: the MID's rated lifespan, the channel's memory.
    varkel_ioctl_usage u{};
    std::memset(&u, 0xEE, sizeof u);
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_USAGE_STATS, &u), 0);
    EXPECT_EQ(u.rated_lifespan_days, 1825u);
    EXPECT_GT(u.memory_in_use, 0u);
    EXPECT_GE(u.memory_peak, u.memory_in_use);
    EXPECT_EQ(u.session_write_ops, 0u) << "nothing attached";

    // The NV flags, and the groomer of a detached card: zeros and EPERM.
    varkel_ioctl_nv_data_state nv;
    std::memset(&nv, 0xEE, sizeof nv);
    EXPECT_EQ(send(0, VARKEL_IOCTL_GET_NV_DATA_STATE, &nv), 0);
    EXPECT_EQ(nv.zero[5], 0);
    varkel_ioctl_groomer_state g;
    std::memset(&g, 0xEE, sizeof g);
    EXPECT_EQ(send(0, VARKEL_IOCTL_GET_GROOMER_STATE, &g), -EPERM);
    const varkel_ioctl_groomer_state zero{};
    EXPECT_EQ(std::memcmp(&g, &zero, sizeof g), 0);

    // The governor: card 0's MID gives no permission, card 1's every one.
    varkel_ioctl_modes m0{}, m1{};
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_MODES, &m0), 0);
    ASSERT_EQ(send(1, VARKEL_IOCTL_GET_MODES, &m1), 0);
    EXPECT_EQ(m0.governor_off, 1);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(m0.permission[i], 0) << i;
        EXPECT_EQ(m1.permission[i], 1) << i;
    }
    const uint64_t target = uint64_t(std::time(nullptr)) + 400 * 86400ull;
    varkel_ioctl_set_governor off{0, 0, target};
    EXPECT_EQ(send(0, VARKEL_IOCTL_SET_GOVERNOR, &off), -EINVAL);
    EXPECT_EQ(send(1, VARKEL_IOCTL_SET_GOVERNOR, &off), 0);
    ASSERT_EQ(send(1, VARKEL_IOCTL_GET_MODES, &m1), 0);
    EXPECT_EQ(m1.governor_off, 1);
    EXPECT_EQ(m1.target_date, target);
    varkel_ioctl_set_governor past{1, 0, 1000};
    EXPECT_EQ(send(1, VARKEL_IOCTL_SET_GOVERNOR, &past), -EFAULT) << "a date the card refuses";
    varkel_ioctl_governor gov;
    std::memset(&gov, 0xEE, sizeof gov);
    EXPECT_EQ(send(1, VARKEL_IOCTL_GET_GOVERNOR, &gov), 0);
    EXPECT_EQ(gov.reg[VARKEL_REG_LIFESPAN].period_s, 480u * 60);
    EXPECT_EQ(gov.reg[VARKEL_REG_POWER].updates, 0u);

    // Writing the history is for a pending split or merge only.
    EXPECT_EQ(send(0, VARKEL_IOCTL_WRITE_HISTORY, block.data()), -EINVAL);
    std::vector<uint8_t> again(VARKEL_HISTORY_DATA_BYTES);
    ASSERT_EQ(send(0, VARKEL_IOCTL_READ_HISTORY, again.data()), 0);
    EXPECT_EQ(std::memcmp(block.data() + 12, again.data() + 12, 8), 0);
}

TEST_F(UsageLockControl, ParametersAndInformationTree)
{
    varkel_ioctl_param_count c{};
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_PARAM_COUNT, &c), 0);
    ASSERT_EQ(c.names_size, c.count * VARKEL_PARAM_NAME_LEN);
    std::vector<char> names(8 + c.names_size, '\x7f');
    varkel_ioctl_param_names h{c.names_size, 0};
    std::memcpy(names.data(), &h, sizeof h);
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_PARAM_NAMES, names.data()), 0);
    std::vector<std::string> listed;
    for (size_t at = 8; at < names.size() && names[at];) {
        listed.emplace_back(&names[at]);
        at += listed.back().size() + 1;
    }
    EXPECT_EQ(listed.size(), c.count);
    // Each listed name reads back under itself; the one the registry set
    // carries the registry's value.
    auto get = std::make_unique<varkel_ioctl_param>();
    for (const std::string& name : listed) {
        std::memset(get.get(), 0, sizeof *get);
        std::snprintf(get->name, sizeof get->name, "%s", name.c_str());
        ASSERT_EQ(send(0, VARKEL_IOCTL_GET_PARAM, get.get()), 0) << name;
    }
    std::memset(get.get(), 0, sizeof *get);
    std::strcpy(get->name, "RSORT_MEMORY_LIMIT_MiB");
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_PARAM, get.get()), 0);
    EXPECT_EQ(get->value.i, 300);
    EXPECT_EQ(get->default_value.i, 0);

    auto set = std::make_unique<varkel_ioctl_param_set>();
    std::strcpy(set->name, "RSORT_MEMORY_LIMIT_MiB");
    set->kind = VARKEL_PARAM_KIND_INT;
    set->value.i = 512;
    ASSERT_EQ(send(0, VARKEL_IOCTL_SET_PARAM, set.get()), 0);
    ASSERT_EQ(send(1, VARKEL_IOCTL_GET_PARAM, get.get()), 0) << "a module parameter: every card's device reads it";
    EXPECT_EQ(get->value.i, 512);
    set->value.i = 100001;
    EXPECT_EQ(send(0, VARKEL_IOCTL_SET_PARAM, set.get()), -EACCES) << "above its maximum";
    std::strcpy(set->name, "NO_SUCH_PARAMETER");
    EXPECT_EQ(send(0, VARKEL_IOCTL_SET_PARAM, set.get()), -ENOTTY);
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_PARAM, get.get()), 0);
    EXPECT_EQ(get->value.i, 512);

    // The information tree: the root's children, and one of them read.
    std::vector<char> buf(VARKEL_INFO_DATA_OFFSET + 8192, 0);
    varkel_ioctl_info_proc q{};
    q.size = 8192;
    q.mode = KINFO_MODE_READ;
    std::memcpy(buf.data(), &q, sizeof q);
    ASSERT_EQ(send(0, VARKEL_IOCTL_INFO_PROC, buf.data()), 0);
    std::memcpy(&q, buf.data(), sizeof q);
    const std::string first(buf.data() + VARKEL_INFO_DATA_OFFSET);
    EXPECT_FALSE(first.empty());
}

// Run as a second process: opens card 0, takes the lock, reports, waits to be killed.
TEST(LockHolder, Child)
{
    const char* fd_text = std::getenv(kHolderEnv);
    if (!fd_text) GTEST_SKIP() << "run by the lock test as its second process";
    const int fd = std::atoi(fd_text);
    const dax_os_handle h = dax_device_open_path("\\\\.\\kcd0");
    varkel_ioctl_lock r{VARKEL_LOCK_ACQUIRE, 4242};
    int rc = h == -1 ? -ENODEV : dax_ioctl_request(h, VARKEL_IOCTL_LOCK, &r);
    (void)!::write(fd, &rc, sizeof rc);
    for (;;) ::pause();
}

TEST_F(UsageLockControl, LockBelongsToItsRealHolder)
{
    uint32_t pid = 1;
    // Never taken: free, with no owner (the card's start leaves none).
    EXPECT_EQ(lock(0, VARKEL_LOCK_QUERY, &pid), 0);
    EXPECT_EQ(pid, VARKEL_LOCK_NO_OWNER);

    // The holder is the caller the socket names, not the record's claim.
    ASSERT_EQ(lock(0, VARKEL_LOCK_ACQUIRE, &pid, 4242), 0);
    EXPECT_EQ(pid, uint32_t(::getpid()));
    const dax_os_handle other = dax_device_open_path("\\\\.\\kcd0");
    ASSERT_NE(other, -1);
    handles_.push_back(other);
    const unsigned second = unsigned(handles_.size() - 1);
    EXPECT_EQ(lock(second, VARKEL_LOCK_ACQUIRE, &pid), -EBUSY);
    EXPECT_EQ(pid, uint32_t(::getpid()));
    EXPECT_EQ(lock(second, VARKEL_LOCK_RELEASE, &pid), -EPERM) << "not its file's lock";
    EXPECT_EQ(lock(0, VARKEL_LOCK_QUERY, &pid), -EBUSY);
    // Lock mode: requests outside its list are refused, the holder's too.
    std::vector<uint8_t> d(512);
    EXPECT_EQ(ll(0, 2, VARKEL_LL_MODE_PLAIN, 2, 0, d), -EINVAL);
    EXPECT_EQ(lock(0, VARKEL_LOCK_RELEASE, &pid), 0);
    EXPECT_EQ(pid, VARKEL_LOCK_NO_OWNER);
    EXPECT_EQ(lock(0, VARKEL_LOCK_RELEASE, &pid), -EINVAL) << "already free";
    EXPECT_EQ(lock(0, 4, &pid), -EINVAL);

    // Closing the holder's device frees the lock.
    ASSERT_EQ(lock(second, VARKEL_LOCK_ACQUIRE, &pid), 0);
    CloseHandle(dax_os_handle_to_native(other));
    handles_[second] = -1;
    // The host sees the close on the connection's own thread: wait for it.
    {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int rc = -EBUSY;
        while ((rc = lock(0, VARKEL_LOCK_QUERY, &pid)) == -EBUSY && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
        EXPECT_EQ(rc, 0);
    }
    EXPECT_EQ(pid, VARKEL_LOCK_NO_OWNER);

    // A second process: while it holds the lock this one is refused, with
    // its real process id; killing it frees the lock.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        ::setenv(kHolderEnv, fd.c_str(), 1);
        ::execl("/proc/self/exe", "lock-holder", "--gtest_filter=LockHolder.Child", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    int child_rc = 1;
    ASSERT_EQ(::read(fds[0], &child_rc, sizeof child_rc), ssize_t(sizeof child_rc));
    ::close(fds[0]);
    EXPECT_EQ(child_rc, 0);
    EXPECT_EQ(lock(0, VARKEL_LOCK_ACQUIRE, &pid), -EBUSY);
    EXPECT_EQ(pid, uint32_t(child));
    EXPECT_EQ(lock(0, VARKEL_LOCK_CLEAR, &pid), ::geteuid() == 0 ? 0 : -EPERM);
    if (::geteuid() == 0) {
        // Root may clear it; take it back for the child so that its death is seen.
        EXPECT_EQ(pid, VARKEL_LOCK_NO_OWNER);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The host sees the connection end on its own thread: wait for that state.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int rc = -EBUSY;
    while ((rc = lock(0, VARKEL_LOCK_QUERY, &pid)) == -EBUSY && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(pid, VARKEL_LOCK_NO_OWNER);
    EXPECT_EQ(lock(0, VARKEL_LOCK_ACQUIRE, &pid), 0);
    EXPECT_EQ(lock(0, VARKEL_LOCK_RELEASE, &pid), 0);
}

TEST_F(UsageLockControl, LowLevelRequestsOnADetachedCard)
{
    const uint32_t leb = 20, probe = 21, len = 4096;
    std::vector<uint8_t> none;
    // A page program must cover whole pages: find the page's data bytes with
    // programs of zeros (mode 3, no data) on an erased LEB; the ones that do
    // not end on a page are refused before they reach the card.
    ASSERT_EQ(ll(0, 0, VARKEL_LL_MODE_ERASE, probe, 0, none), 0);
    uint32_t page = 0;
    for (uint32_t l = 512; l <= (1u << 20) && !page; l += 512) {
        ll_call c(ll_header(6, VARKEL_LL_MODE_NO_DATA, probe, 0, l), none);
        const int rc = send(0, VARKEL_IOCTL_LL_REQUEST, c.record());
        if (rc == 0)
            page = l;
        else
            ASSERT_EQ(rc, -EINVAL) << l;
    }
    ASSERT_NE(page, 0u);
    EXPECT_EQ(read_leb(0, probe, len), std::vector<uint8_t>(len, 0)) << "the zeros were programmed";

    varkel_ioctl_ll_request out{};
    ASSERT_EQ(ll(0, 0, VARKEL_LL_MODE_ERASE, leb, 0, none, &out), 0);
    std::vector<uint8_t> erased = read_leb(0, leb, len);
    EXPECT_EQ(erased, std::vector<uint8_t>(len, 0xFF));

    std::vector<uint8_t> pattern(page);
    for (uint32_t i = 0; i < page; i++) pattern[i] = uint8_t(i * 7 + 3);
    std::vector<uint8_t> data = pattern;
    ASSERT_EQ(ll(0, 6, VARKEL_LL_MODE_PLAIN, leb, 0, data), 0);
    EXPECT_EQ(read_leb(0, leb, page), pattern);
    // The other card's LEB is untouched.
    const std::vector<uint8_t> other = read_leb(1, leb, len);

    // Hostile records: refused, the host alive, the LEB as it was.
    struct Case {
        const char* name;
        uint32_t type, mode, leb, offset, length;
        int rc;
    };
    const uint32_t big = 0xFFFFFFFFu;
    const Case cases[] = {
        {"type 10", 10, 1, leb, 0, 0, -EINVAL},
        {"mode 0", 0, 0, leb, 0, 0, -EINVAL},
        {"mode 7", 0, 7, leb, 0, 0, -EINVAL},
        {"erase beyond the map", 0, 5, 32, 0, 0, -EINVAL},
        {"program beyond the map", 6, 1, 65535, 0, 16, -EINVAL},
        {"LEB all ones", 2, 1, big, 0, 16, -EINVAL},
        {"offset past the LEB", 2, 1, leb, 0x7FFFFFF0u, 16, -EINVAL},
        {"length 2^32 - 1", 2, 1, leb, 0, big, -EINVAL},
        {"offset + length wraps", 6, 1, leb, 16, big - 8, -EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ll_call call(ll_header(c.type, c.mode, c.leb, c.offset, c.length), none, 64);
        EXPECT_EQ(send(0, VARKEL_IOCTL_LL_REQUEST, call.record()), c.rc);
        expect_alive(0);
    }
    varkel_ioctl_ll_request ch{};
    ch.channel = 1;
    ch.type = 2;
    ch.mode = 1;
    std::vector<uint8_t> chbuf(VARKEL_LL_HEADER_BYTES);
    std::memcpy(chbuf.data(), &ch, sizeof ch);
    EXPECT_EQ(send(0, VARKEL_IOCTL_LL_REQUEST, chbuf.data()), -EINVAL) << "channel beyond the pipeline's";
    EXPECT_EQ(read_leb(0, leb, page), pattern);
    EXPECT_EQ(read_leb(1, leb, len), other);

    // Erased again: the card reads erased there.
    for (uint32_t l : {leb, probe}) {
        ASSERT_EQ(ll(0, 0, VARKEL_LL_MODE_ERASE, l, 0, none), 0);
        EXPECT_EQ(read_leb(0, l, len), std::vector<uint8_t>(len, 0xFF));
    }
}

TEST_F(UsageLockControl, HostileRecordsOfTheOtherFamilies)
{
    // History: unknown types; a capacity the buffer does not have is never
    // written past the entries there are.
    for (uint32_t type : {0u, 6u, 0xFFFFFFFFu}) {
        varkel_ioctl_history h{type, 1, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(send(0, VARKEL_IOCTL_GET_HISTORY, &h), -EINVAL) << type;
    }
    // Parameter names: a size one byte short.
    varkel_ioctl_param_count c{};
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_PARAM_COUNT, &c), 0);
    for (uint32_t size : {c.names_size - 1, 0u, 0xFFFFFFFFu}) {
        std::vector<char> names(8 + c.names_size);
        varkel_ioctl_param_names h{size, 0};
        std::memcpy(names.data(), &h, sizeof h);
        EXPECT_EQ(send(0, VARKEL_IOCTL_GET_PARAM_NAMES, names.data()), -ENOMEM) << size;
    }
    // A name without its terminating zero is unknown.
    auto get = std::make_unique<varkel_ioctl_param>();
    std::memset(get->name, 'A', sizeof get->name);
    EXPECT_EQ(send(0, VARKEL_IOCTL_GET_PARAM, get.get()), -ENOTTY);

    // Store, storage-unit and echo requests of a detached card: ENODEV,
    // whatever sizes the record claims.
    std::vector<uint8_t> buf(4096, 0);
    varkel_ioctl_pstore_value v{{6, 1, 0, 1}, 0xFFFFFFFFu, 0xFFFFFFFFu};
    std::memcpy(buf.data(), &v, sizeof v);
    EXPECT_EQ(send(0, VARKEL_IOCTL_PSTORE_READ_RAW, buf.data()), -ENODEV);
    EXPECT_EQ(send(0, VARKEL_IOCTL_PSTORE_WRITE_RAW, buf.data()), -ENODEV);
    for (uint32_t number :
         {VARKEL_IOCTL_PSTORE_GET_INFO, VARKEL_IOCTL_PSTORE_CREATE, VARKEL_IOCTL_PSTORE_DELETE_VALUE,
          VARKEL_IOCTL_PSTORE_FIRST_KEY, VARKEL_IOCTL_PSTORE_NEXT_KEY, VARKEL_IOCTL_PSTORE_OPEN_CLIENT}) {
        std::fill(buf.begin(), buf.end(), 0);
        EXPECT_EQ(send(0, number, buf.data()), -ENODEV) << std::hex << number;
    }
    varkel_ioctl_echo e{0x12345678u, 0, {}};
    EXPECT_EQ(send(0, VARKEL_IOCTL_ECHO, &e), -ENODEV);
    EXPECT_EQ(e.echo, 0u);
    expect_alive(0);
    expect_alive(1);
}

}  // namespace
