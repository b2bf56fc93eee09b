/*
 * Runs programs as child processes for the tests, collects what they print and how they exit, and
 * checks that against expected rows. check_rows turns its rows into calls, run_tools keeps up to
 * the given number of them going at once, and start makes the streams and forks one child. Each
 * run carries the index of its call, so results come back in call order whichever child finishes
 * first. A run is waited for only after both its output streams have closed.
 */
#include "tools/common/tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace talvex::test {
namespace {

// A started run: its process and the two streams still open.
struct running {
    size_t index = 0;
    pid_t pid = -1;
    // -1 marks a stream as closed; run_tools reaps the process when both are -1.
    int fd[2] = {-1, -1};  // standard output, standard error
};

bool start(const tool_call& call, size_t index, running* run, std::vector<tool_result>& results)
{
    const tool_options& options = call.options;
    int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
    if ((options.terminal ? openpty(&out[0], &out[1], nullptr, nullptr, nullptr) : pipe2(out, O_CLOEXEC)) != 0 ||
        pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
        return false;
    // openpty takes no close-on-exec flag, so it is set here. Without it, a child started later
    // would inherit the terminal's ends and could hold them open after this run's program has
    // gone.
    if (options.terminal) {
        fcntl(out[0], F_SETFD, FD_CLOEXEC);
        fcntl(out[1], F_SETFD, FD_CLOEXEC);
    }
    // Everything the child needs is made here: between fork and exec it only
    // makes system calls.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        // The equals sign must follow directly, so overriding PATH leaves a variable such as
        // PATH_EXTRA alone.
        for (const auto& [name, value] : options.env)
            replaced |= std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=';
        if (!replaced) env_text.emplace_back(*e);
    }
    for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp, av;
    // Pointers are taken only once env_text is complete, because growing the vector would move the
    // strings.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const auto& a : call.argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    const struct group* g = options.uid != 0 ? getgrnam("nogroup") : nullptr;
    const gid_t gid = g ? g->gr_gid : 65534;
    static const char failed[] = "cannot run the program\n";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // dup2 clears close-on-exec on the copies, so just these three descriptors survive the
        // exec out of those made here.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        // The groups go first: after setuid to an ordinary user the process may no longer change
        // them. Status 126 means the setup failed, 127 that the exec did.
        if (options.uid != 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(options.uid) != 0))
            _exit(126);
        execvpe(av[0], av.data(), envp.data());
        (void)!write(2, failed, sizeof failed - 1);
        _exit(127);
    }
    // The parent must drop the child's ends; while it held a write end itself, reading that pipe
    // would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return false;
    }
    // Small inputs fit the pipe: the child reads them when it wants.
    if (!options.input.empty()) (void)!write(in[1], options.input.data(), options.input.size());
    // Closing gives the program end of file after the input, or at once when there is none.
    close(in[1]);
    run->index = index;
    run->pid = pid;
    run->fd[0] = out[0];
    run->fd[1] = err[0];
    results[index].status = -1;
    return true;
}

}  // namespace

std::vector<tool_result> run_tools(const std::vector<tool_call>& calls, size_t parallel)
{
    std::vector<tool_result> results(calls.size());
    std::vector<running> runs;
    size_t next = 0;
    // With a limit of zero no run would ever start and the loop would not end.
    if (parallel == 0) parallel = 1;
    while (next < calls.size() || !runs.empty()) {
        while (next < calls.size() && runs.size() < parallel) {
            running r;
            if (start(calls[next], next, &r, results)) runs.push_back(r);
            ++next;
        }
        // Every open stream at once: a program that fills one while the other
        // is not read would wait forever.
        std::vector<pollfd> fds;
        // Maps each poll entry to its run and stream. The indices stay valid because finished runs
        // are erased only after all entries have been handled.
        std::vector<std::pair<size_t, int>> owner;
        for (size_t i = 0; i < runs.size(); ++i)
            for (int s = 0; s < 2; ++s)
                if (runs[i].fd[s] >= 0) {
                    fds.push_back({runs[i].fd[s], POLLIN, 0});
                    owner.emplace_back(i, s);
                }
        // The list is empty when no call could be started; polling nothing without a timeout would
        // block forever.
        if (!fds.empty() && poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
        for (size_t k = 0; k < fds.size(); ++k) {
            // A pipe whose writer has gone may report only POLLHUP, and it still has to be read to
            // see the end and be closed.
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            running& r = runs[owner[k].first];
            const int s = owner[k].second;
            char buffer[4096];
            const ssize_t n = read(r.fd[s], buffer, sizeof buffer);
            if (n > 0) {
                (s == 0 ? results[r.index].out : results[r.index].err).append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(r.fd[s]);  // a terminal's master answers EIO once the child has gone
                r.fd[s] = -1;
            }
        }
        for (size_t i = 0; i < runs.size();) {
            if (runs[i].fd[0] >= 0 || runs[i].fd[1] >= 0) {
                ++i;
                continue;
            }
            int status = 0;
            waitpid(runs[i].pid, &status, 0);
            // A program ended by a signal gets 128 plus its number, as in a shell: signal 9 gives
            // 137.
            results[runs[i].index].status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            runs.erase(runs.begin() + long(i));
        }
    }
    return results;
}

tool_result run_tool(const std::vector<std::string>& argv, const tool_options& options)
{
    return run_tools({{argv, options}}, 1).front();
}

void check_rows(const std::vector<tool_row>& rows, const std::string& root, size_t parallel)
{
    std::vector<tool_call> calls;
    for (const tool_row& w : rows) {
        tool_call c;
        c.argv = w.args;
        // The program itself becomes argv[0], ahead of the row's arguments.
        c.argv.insert(c.argv.begin(), w.program);
        c.options.input = w.input;
        c.options.uid = w.uid;
        c.options.env = {{"TALVEX_ROOT", root}};
        calls.push_back(std::move(c));
    }
    const std::vector<tool_result> results = run_tools(calls, parallel);
    for (size_t i = 0; i < rows.size(); ++i) {
        const tool_row& w = rows[i];
        const tool_result& r = results[i];
        // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole name is kept.
        std::string line = w.program.substr(w.program.rfind('/') + 1);
        for (const auto& a : w.args) line += " " + a.substr(0, 40);
        // EXPECT rather than ASSERT lets a failing row report all its mismatches and the later
        // rows still be checked.
        EXPECT_EQ(r.status, w.exit) << line << "\n" << show(r);
        EXPECT_TRUE(has(r.out, w.out)) << line << "\n" << show(r);
        EXPECT_TRUE(has(r.err, w.err)) << line << "\n" << show(r);
    }
}

}  // namespace talvex::test
