// The tools' long-option parser: short options grouped behind one dash
// (-ae, -Fname, -F name), long options behind two (--format x, --format=x)
// abbreviated to any unique prefix, and positional arguments permuted behind
// the options, so that "tool dev -a" and "tool -a dev" mean the same.
//
// The parser is an object each tool owns, not process-wide state: nothing of
// the C library's getopt family (optind, optarg, optopt) is shared or shadowed.
#pragma once
#include <cstdint>
#include <cstdio>

namespace vkl {

// The values of an option row's has_arg.
enum : int32_t { no_argument = 0, required_argument = 1, optional_argument = 2 };

// One row of a tool's long-option table; the table ends with a row whose name
// is null.
struct option {
    const char* name;  // without the dashes
    int32_t has_arg;  // 0 none, 1 required, 2 optional (only as --name=value)
    int32_t* flag;  // when not null, a match stores val here and returns 0
    int32_t val;  // by convention the equivalent short option
};

class option_parser {
public:
    // Index of the next argument; 0 is taken as 1. After -1 it is the first
    // positional argument (or argc).
    int32_t optind = 0;
    // The argument of the option just returned, or null.
    const char* optarg = nullptr;
    // The option character (or the long row's val, or 0) of the last error.
    int32_t optopt = '?';
    // Where the messages go (standard error unless a test redirects them).
    FILE* messages = stderr;

    // The next option of argv[0..argc) (argv[argc] must be null): a short
    // option's character, a long row's val (0 when it has a flag), 1 for a
    // non-option in in-order mode ("-" leading the option string), '?' for an
    // unknown, ambiguous or malformed option (':' instead for a missing
    // argument when the option string starts with ':'), -1 at the end.
    // Rearranges argv's pointers in place.
    int getopt_long(int argc, char** argv, const char* optstring, const option* longopts);

private:
    int getopt_internal(int argc, char** argv, const char* optstring);
    void permute_args(char** argv);
    void message(const char* format, ...) __attribute__((format(printf, 2, 3)));

    const char* place_ = "";
    int32_t nonopt_start_ = -1;
    int32_t nonopt_end_ = -1;
    bool silent_ = false;
};

}  // namespace vkl
