// Runs a program as a user would from a shell: an argument vector (no shell),
// the given standard input, standard output on a pipe or on a terminal,
// standard error on a pipe, optionally as another user.
#pragma once
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace talvex::test {

struct tool_result {
    int status = -1;  // exit code, or 128 + signal
    std::string out;
    std::string err;
};

struct tool_options {
    std::string input;  // written to standard input, then closed
    bool terminal = false;  // standard output is a terminal
    uid_t uid = 0;  // non-zero: run as this user (and group nogroup)
    std::vector<std::pair<std::string, std::string>> env;  // set in the child
    std::string cwd;  // non-empty: the child's working directory
};

tool_result run_tool(const std::vector<std::string>& argv, const tool_options& options = {});

// Several independent runs, at most `parallel` at a time (each start waits
// for a free place, not for the runs before it); the results in the order
// of the calls. For runs that share no state: their order is not kept.
struct tool_call {
    std::vector<std::string> argv;
    tool_options options;
};
std::vector<tool_result> run_tools(const std::vector<tool_call>& calls, size_t parallel);

// A run as a failure message shows it: exit code, output, errors.
inline std::string show(const tool_result& r)
{
    return "exit " + std::to_string(r.status) + "\n--- out\n" + r.out + "--- err\n" + r.err;
}
inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One line of a command-line table: the program (its path), its arguments,
// the exit code, a part of standard output and one of standard error (""
// checks nothing), standard input and the user.
struct tool_row {
    std::string program;
    std::vector<std::string> args;
    int exit;
    std::string out;
    std::string err;
    std::string input = "";
    uid_t uid = 0;
};
// Runs the rows with TALVEX_ROOT=root, `parallel` at a time, and checks each
// (a failure names the row's command line).
void check_rows(const std::vector<tool_row>& rows, const std::string& root, size_t parallel = 1);

}  // namespace talvex::test
