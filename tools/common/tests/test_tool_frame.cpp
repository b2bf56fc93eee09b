// The tool frame: the exit-code map, the program name, the administrator
// check as root, as another user and as a member of the admin group, library
// start without a driver, the console interrupt, the device limit, and the
// poll loop over real operations of the library's runner: the bar for one
// card, the one-line spinner for several, nothing drawn into a pipe, the
// please-wait notice once per interrupt.
#include "tools/common/tool_frame.h"

#include "lib/api/dax_api.h"
#include "lib/core/dax_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <grp.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The tests call the tool frame directly where a return value is enough, and through in_child()
// where output, signals, the environment or the user matter, so that none of this reaches the test
// process. in_child() forks, runs the body and hands back its exit status and both streams as a
// captured. run_loop() builds on it: it gives each card a stepping_op, then starts, polls and
// waits in that order. A stepping_op moves on only when its progress is read, so the loop under
// test sets the pace and no timing is involved.
struct captured {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads until end of file or an error, then closes the descriptor. A pipe reaches its end only
// when every copy of its write end is closed.
std::string drain(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// Runs `body` in a child whose standard output is a pipe, or a terminal when
// `terminal` is set, and whose standard error is a pipe; its return value is
// the exit status.
captured in_child(const std::function<int()>& body, bool terminal = false)
{
    int out[2] = {-1, -1}, err[2];
    if (terminal) {
        // The master lands in out[0] and the slave in out[1], matching the read and write ends of
        // a pipe, so the code below serves both.
        EXPECT_EQ(openpty(&out[0], &out[1], nullptr, nullptr, nullptr), 0);
    } else {
        EXPECT_EQ(pipe(out), 0);
    }
    EXPECT_EQ(pipe(err), 0);
    // Text still buffered at the fork would be copied into the child and flushed into the captured
    // output.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(err[0]);
        const int code = body();
        // _exit skips the exit handlers inherited from the test process, but it also skips the
        // flush of stdio, which therefore comes first.
        std::fflush(nullptr);
        _exit(code);
    }
    // The parent's own write ends must go before the reads, or drain() would never see the end.
    close(out[1]);
    close(err[1]);
    captured c;
    c.err = drain(err[0]);
    c.out = drain(out[0]);  // a terminal's master reads EIO once the child is gone
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by signal 6 gives 134, so a crash cannot pass for a small exit code.
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return c;
}

TEST(ToolFrame, ExitCodesFollowTheMap)
{
    // Several codes share one exit code, and the rows ending in 1 show the fallback, up to the
    // largest value. The row for 24 is the one behind the exit status 7 in the poll loop test.
    const struct {
        uint64_t code;
        int exit;
    } rows[] = {
        {0, 0},  {2, 3},  {3, 4},  {24, 7}, {32, 7}, {31, 6}, {39, 2}, {40, 2}, {43, 2},
        {44, 2}, {45, 2}, {47, 5}, {1, 1},  {26, 1}, {38, 1}, {46, 1}, {27, 1}, {UINT64_MAX, 1},
    };
    for (const auto& row : rows) EXPECT_EQ(tool::error_to_exit_code(row.code), row.exit) << row.code;
}

// Both slash and backslash count as separators, an .exe suffix is kept, and a name without a
// separator comes back whole.
TEST(ToolFrame, ProgramNameAndBanner)
{
    EXPECT_EQ(tool::program_name("/usr/local/bin/vkl-format"), "vkl-format");
    EXPECT_EQ(tool::program_name("C:\\tools\\vkl-attach.exe"), "vkl-attach.exe");
    EXPECT_EQ(tool::program_name("vkl-detach"), "vkl-detach");
    const captured c = in_child([] {
        tool::print_banner(stdout, "vkl-attach");
        return 0;
    });
    EXPECT_EQ(c.out, "Varkel vkl-attach utility (3.2.8.1350 halvorn@092208b77190)\n");
}

// The admin group is the one a host of root's keeps on its run/locks
// directory (02770, of the group it was given) in a tree of root's alone; a
// variable of the caller's own environment names none, nor does a tree
// another user controls.
TEST(ToolFrame, AdministratorsAreRootAndTheAdminGroup)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    const std::string refusal =
        "Access Denied. Administrator permissions are needed to run vkl-format.\n"
        "Use an administrator command prompt to run this application.\n";
    char dir[] = "/tmp/talvex-admin-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // mkdtemp makes the directory 0700; the unprivileged child must be able to pass through it to
    // reach run/locks.
    ASSERT_EQ(chmod(dir, 0755), 0);
    const std::string run = std::string(dir) + "/run", locks = run + "/locks";
    ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(locks.c_str(), 0700), 0);
    setenv("TALVEX_ROOT", dir, 1);
    captured c = in_child([] { return tool::check_admin_privileges("vkl-format") == 0 ? 0 : 1; });
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, "");

    const struct group* nogroup = getgrnam("nogroup");
    const gid_t other_gid = nogroup ? nogroup->gr_gid : 65534;
    auto as_nobody = [other_gid](const char* variable) {
        // Captures by value because the returned function outlives this call.
        return [other_gid, variable] {
            if (variable)
                setenv("TALVEX_ADMIN_GROUP", variable, 1);
            else
                unsetenv("TALVEX_ADMIN_GROUP");
            // The groups have to change before the user: after setuid the process no longer has
            // the right to change them. 99 marks a failed switch, distinct from the 0 and 1 of the
            // check itself.
            if (setgroups(0, nullptr) != 0 || setgid(other_gid) != 0 || setuid(65534) != 0) return 99;
            return tool::check_admin_privileges("vkl-format") == 0 ? 0 : 1;
        };
    };
    // Only the second row is accepted: run/ is root's with mode 0755, and run/locks is root's,
    // carries the caller's group and has the set-group-ID bit. The rows after it each break some
    // part of that, for example 0770 drops the bit. Rows that leave out the last three fields get
    // a run/ of root's.
    const struct {
        const char* what;
        uid_t owner;
        gid_t group;
        mode_t mode;
        const char* variable;
        int status;
        uid_t run_owner = 0;
        gid_t run_group = 0;
        mode_t run_mode = 0755;
    } rows[] = {
        {"no admin group, whatever the caller's environment says", 0, 0, 0700, "nogroup", 1},
        {"the host's admin group is the caller's", 0, other_gid, 02770, nullptr, 0},
        {"the host's admin group is another one", 0, 0, 02770, "nogroup", 1},
        {"a lock directory the host's user did not make", 65534, other_gid, 02770, nullptr, 1},
        {"a directory that does not hand its group on", 0, other_gid, 0770, nullptr, 1},
        {"run/ and run/locks of another user's host", 65534, other_gid, 02770, nullptr, 1, 65534, other_gid},
        {"run/ of another user's, run/locks root's", 0, other_gid, 02770, nullptr, 1, 65534, other_gid},
        {"run/ a group may write", 0, other_gid, 02770, nullptr, 1, 0, other_gid, 0775},
    };
    for (const auto& row : rows) {
        // Each row sets owner, group and mode of both directories, so nothing carries over from
        // the row before.
        ASSERT_EQ(chown(run.c_str(), row.run_owner, row.run_group), 0);
        ASSERT_EQ(chmod(run.c_str(), row.run_mode), 0);
        ASSERT_EQ(chown(locks.c_str(), row.owner, row.group), 0);
        ASSERT_EQ(chmod(locks.c_str(), row.mode), 0);
        c = in_child(as_nobody(row.variable));
        EXPECT_EQ(c.status, row.status) << row.what;
        // Every refusal must print the full message, and an accepted caller nothing.
        EXPECT_EQ(c.err, row.status ? refusal : "") << row.what;
    }
    unsetenv("TALVEX_ROOT");
    // Innermost first, since rmdir removes only empty directories.
    rmdir(locks.c_str());
    rmdir(run.c_str());
    rmdir(dir);
}

// An empty root directory stands for a machine without the driver. The value start_library returns
// becomes the child's exit status, and the variable is set in the child alone.
TEST(ToolFrame, WithoutADriverTheLibraryDoesNotStart)
{
    char dir[] = "/tmp/talvex-frame-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const captured c = in_child([&] {
        setenv("TALVEX_ROOT", dir, 1);
        return tool::start_library("vkl-format", 0);
    });
    rmdir(dir);
    EXPECT_EQ(c.status, 3);
    EXPECT_EQ(c.err, "Error: Varkel driver not loaded.  Exiting.\n");
    EXPECT_EQ(c.out, "");
}

// Event 0 is Ctrl-C: the handler returns 1 for handled and records an interrupt. For events 1 and
// 2 it returns 0 and records nothing. take_interrupt() clears what it reports, so a second call is
// false.
TEST(ToolFrame, CtrlCIsSwallowedOtherEventsAreNot)
{
    EXPECT_FALSE(tool::take_interrupt());
    EXPECT_EQ(tool::console_ctrl_handler(1), 0);
    EXPECT_EQ(tool::console_ctrl_handler(2), 0);
    EXPECT_FALSE(tool::take_interrupt());
    EXPECT_EQ(tool::console_ctrl_handler(0), 1);
    EXPECT_TRUE(tool::take_interrupt());
    EXPECT_FALSE(tool::take_interrupt());
    const captured c = in_child([] {
        tool::install_console_ctrl_handler();
        // Without a handler in place the signal would end the child, and the status would be 130
        // instead of 0.
        raise(SIGINT);
        return tool::take_interrupt() ? 0 : 1;
    });
    EXPECT_EQ(c.status, 0);
}

TEST(ToolFrame, AtMost255Cards)
{
    // The first word takes the place of the program name, so a count of 256 leaves 255 devices and
    // 257 leaves one too many. The repeated name counts each time.
    std::vector<std::string> words(257, "/dev/kcd0");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    std::vector<tool::device_entry> devices;
    EXPECT_TRUE(tool::collect_devices(256, argv.data(), 1, &devices));
    EXPECT_EQ(devices.size(), 255u);
    const captured c = in_child([&] {
        std::vector<tool::device_entry> d;
        return tool::collect_devices(257, argv.data(), 1, &d) ? 0 : 1;
    });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "Error: At most 255 devices may be named at once.\n");
}

// An operation of the runner that moves on each time its progress is read:
// 10 % per query, finished after `queries` of them; optionally failing.
class stepping_op final : public dax::operation_handle {
public:
    // A fails of 0 lets the operation succeed; another value is the error that run() ends with.
    stepping_op(uint32_t queries, dax_error_code fails) : queries(queries), fails(fails) {}
    // Called here because, once the base destructor runs, seen and this class's overrides are
    // gone.
    ~stepping_op() override { finish_steps(); }
    dax_handle_kind type_id() const override { return DAX_KIND_TVX_FORMAT; }
    const char* type_name() const override { return "stepping_op"; }
    dax_error_code load_attribute_group(uint16_t, dax_error_record*) override { return 0; }
    dax_error_code attribute_group(dax_attribute_id, uint16_t*, dax_error_record*) override { return 20; }
    dax_error_code prepare(dax_error_record*) override { return 0; }
    // Spins until the progress has been read often enough, so it needs a reader on another thread.
    // If nobody polled, it would never return, even when nothing is drawn.
    dax_error_code run(dax_error_record* r) override
    {
        while (seen.load() < queries) std::this_thread::yield();
        return fails ? dax_set_error(fails, r) : 0;
    }
    dax_error_code cleanup(dax_error_record*) override { return 0; }
    // Counts before it multiplies: the first read gives 10 and the third 30, which releases a
    // run() waiting for 3 queries.
    uint32_t progress_percent() override { return 10 * ++seen; }

private:
    const uint32_t queries;
    const dax_error_code fails;
    // Atomic because the polling thread raises it while run() watches it.
    std::atomic<uint32_t> seen{0};
};

// Takes one entry per card, 0 for success, and at most three, as there are three names. The exit
// status is that of the last card that failed, or 0.
captured run_loop(const std::vector<dax_error_code>& fails, bool terminal, bool interrupt)
{
    return in_child(
        [&] {
            std::vector<tool::device_entry> devices(fails.size());
            const char* names[] = {"kcd0", "kcd1", "kcd2"};
            for (size_t i = 0; i < fails.size(); ++i) {
                devices[i].name = names[i];
                // Created inside the child, since a fork carries over only the calling thread.
                devices[i].operation = dax_to_handle(new stepping_op(3, fails[i]));
            }
            // Recorded before the loop starts, so that polling meets the interrupt without
            // depending on when a signal arrives.
            if (interrupt) tool::console_ctrl_handler(0);
            tool::start_operations(devices);
            tool::poll_operations(devices, "Formatting", "\nPlease wait.\n");
            // The records are read and the operations deleted only after this wait, when run() no
            // longer uses them.
            tool::wait_operations(devices);
            int code = 0;
            for (auto& d : devices) {
                if (d.record.code) {
                    std::fprintf(stderr, "%s: %s\n", d.name, d.record.message);
                    code = tool::error_to_exit_code(d.record.code);
                }
                delete dax_from_handle(d.operation);
            }
            return code;
        },
        terminal);
}

TEST(ToolFrame, OneCardGetsTheBarSeveralTheSpinnerAPipeNeither)
{
    captured c = run_loop({0}, true, false);
    EXPECT_EQ(c.status, 0);
    EXPECT_NE(c.out.find("Formatting: [======"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("] (100%)"), std::string::npos) << c.out;
    // The bar separates cards in the one-line display, so a single card must not show it.
    EXPECT_EQ(c.out.find(" | "), std::string::npos) << c.out;

    c = run_loop({0, 24}, true, false);
    EXPECT_EQ(c.status, 7);
    EXPECT_NE(c.out.find("Formatting - kcd0:  10% | kcd1:  10%"), std::string::npos) << c.out;
    // The failing card also ends at 100%; its failure shows only in the exit status and on
    // standard error.
    EXPECT_NE(c.out.find("kcd0: 100% | kcd1: 100%"), std::string::npos) << c.out;
    EXPECT_EQ(c.err, "kcd1: The device is not detached.\n");

    c = run_loop({0, 0}, false, true);
    EXPECT_EQ(c.status, 0);
    // Compares the whole output, so a notice repeated on a later poll would fail as well.
    EXPECT_EQ(c.out, "\nPlease wait.\n") << "a pipe gets no progress, the notice once";
}

}  // namespace
