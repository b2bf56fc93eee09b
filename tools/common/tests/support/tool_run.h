// Runs a program as a user would from a shell: an argument vector (no shell),
// the given standard input, standard output on a pipe or on a terminal,
// standard error on a pipe, optionally as another user.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

namespace talvex::test {

struct tool_result {
    int status = -1;    // exit code, or 128 + signal
    std::string out;
    std::string err;
};

struct tool_options {
    std::string input;        // written to standard input, then closed
    bool terminal = false;    // standard output is a terminal
    uid_t uid = 0;            // non-zero: run as this user (and group nogroup)
    std::vector<std::pair<std::string, std::string>> env;   // set in the child
};

tool_result run_tool(const std::vector<std::string>& argv, const tool_options& options = {});

// A run as a failure message shows it: exit code, output, errors.
inline std::string show(const tool_result& r)
{
    return "exit " + std::to_string(r.status) + "\n--- out\n" + r.out + "--- err\n" + r.err;
}
inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

} // namespace talvex::test
