// The long-option parser against a table of command lines: what each call
// returns (with its argument), the messages, where optind ends and how the
// vector was rearranged.
#include "tools/common/option_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Each table row goes through parse(), which drives a fresh parser over its own copy of the
// arguments until -1 and flattens what it saw into strings, so that one comparison per field
// covers a whole run. The mode tests use the same helper with other option strings; the last test
// steps two parsers by hand, because its calls have to interleave. g_flag is the state shared
// through kLong: the parser stores 7 in it on --flagged, and the table test reads it after its
// loop.
int32_t g_flag = 0;
// The number after the name is 0 for no argument, 1 for a required one, 2 for an optional one.
// "version" is also a prefix of "version-full", so --version has to win as an exact match while
// --vers stays ambiguous. The entry with a flag pointer makes the call return 0 and stores its
// last value there; the null entry ends the table.
const vkl::option kLong[] = {
    {"all", 0, nullptr, 'a'},          {"format", 1, nullptr, 'F'},  {"optional", 2, nullptr, 'o'},
    {"version-full", 0, nullptr, 'x'}, {"version", 0, nullptr, 'v'}, {"flagged", 0, &g_flag, 7},
    {nullptr, 0, nullptr, 0},
};

struct Parsed {
    std::string results;  // "a F=x -1" ...
    std::string messages;
    int optind = 0;
    std::string argv;  // the vector afterwards
};

// The arguments are taken by value because the parser gets writable pointers into them and
// reorders those pointers.
Parsed parse(std::vector<std::string> args, const char* optstring = "aeF:f:o::W;", const vkl::option* longopts = kLong)
{
    // Parsing starts at index 1, so a program name has to come first; it goes in before the
    // pointers are taken, since an insertion moves the strings.
    args.insert(args.begin(), "tool");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    vkl::option_parser p;
    char* buf = nullptr;
    size_t len = 0;
    p.messages = open_memstream(&buf, &len);
    Parsed run;
    // The limit makes a parser that never returns -1 fail on its results instead of hanging the
    // test.
    for (int i = 0; i < 20; ++i) {
        const int r = p.getopt_long(static_cast<int>(args.size()), argv.data(), optstring, longopts);
        if (!run.results.empty()) run.results += ' ';
        if (r == -1) {
            run.results += "-1";
            break;
        }
        // The values 0 and 1 are not printable as characters, so they are spelled as digits.
        run.results += r == 0 ? std::string("0") : r == 1 ? std::string("1") : std::string(1, static_cast<char>(r));
        // An argument left over from an earlier call would show up here, as in the in-order run,
        // where "a" must stand bare after "1=d1".
        if (p.optarg) run.results += std::string("=") + p.optarg;
    }
    // The stream has to be closed before buf is read: open_memstream sets the pointer only on a
    // flush or close.
    std::fclose(p.messages);
    run.messages = buf ? buf : "";
    std::free(buf);
    run.optind = p.optind;
    // Reads the pointers, which the parser permuted, and not args, whose order never changes; the
    // program name is left out.
    for (size_t i = 1; i < args.size(); ++i) run.argv += (i > 1 ? " " : "") + std::string(argv[i]);
    return run;
}

struct Case {
    std::vector<std::string> args;
    const char* results;
    const char* messages;
    int optind;
    const char* argv;
};

// The expected optind counts the program name. For d1 -a -- -e the parser returns a, stops at --,
// and moves d1 behind both, so optind is 3 and -e remains a positional.
TEST(OptionParser, CommandLines)
{
    const Case cases[] = {
        // Permutation: options first, positionals behind them in order.
        {{"dev", "-a", "-Fx"}, "a F=x -1", "", 3, "-a -Fx dev"},
        {{"d1", "-a", "d2", "-e", "d3"}, "a e -1", "", 3, "-a -e d1 d2 d3"},
        {{"-a", "--", "-b"}, "a -1", "", 3, "-a -- -b"},
        {{"d1", "-a", "--", "-e"}, "a -1", "", 3, "-a -- d1 -e"},
        {{"-", "-a"}, "a -1", "", 2, "-a -"},
        {{"-ae"}, "a e -1", "", 2, "-ae"},
        {{"-aF"}, "a ? -1", "Option requires an argument -- F\n", 2, "-aF"},
        {{"-aF", "value"}, "a F=value -1", "", 3, "-aF value"},
        {{"-F", "-a"}, "F=-a -1", "", 3, "-F -a"},
        {{"-z"}, "? -1", "Unknown option -- z\n", 2, "-z"},
        {{"-:"}, "? -1", "Unknown option -- :\n", 2, "-:"},
        // Optional short argument only when attached.
        {{"-o", "x"}, "o -1", "", 2, "-o x"},
        {{"-ox"}, "o=x -1", "", 2, "-ox"},
        // Long options, whole or abbreviated, = or separate argument.
        {{"--format=x"}, "F=x -1", "", 2, "--format=x"},
        {{"--format", "x"}, "F=x -1", "", 3, "--format x"},
        {{"--form", "x"}, "F=x -1", "", 3, "--form x"},
        {{"--format", "-a"}, "F=-a -1", "", 3, "--format -a"},
        {{"--version"}, "v -1", "", 2, "--version"},
        {{"--vers"}, "? -1", "Ambiguous option -- vers\n", 2, "--vers"},
        {{"--vers=1"}, "? -1", "Ambiguous option -- vers\n", 2, "--vers=1"},
        {{"--all=yes"}, "? -1", "Option doesn't take an argument -- all\n", 2, "--all=yes"},
        {{"--bogus=1"}, "? -1", "Unknown option -- bogus=1\n", 2, "--bogus=1"},
        {{"--format"}, "? -1", "Option requires an argument -- format\n", 2, "--format"},
        {{"--optional"}, "o -1", "", 2, "--optional"},
        {{"--optional=v"}, "o=v -1", "", 2, "--optional=v"},
        {{"--flagged"}, "0 -1", "", 2, "--flagged"},
        // -W name means --name.
        {{"-W", "all"}, "a -1", "", 3, "-W all"},
        {{"-Wformat=y"}, "F=y -1", "", 2, "-Wformat=y"},
        {{"-W"}, "? -1", "Option requires an argument -- W\n", 2, "-W"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        const Parsed r = parse(c.args);
        EXPECT_EQ(r.results, c.results) << line;
        EXPECT_EQ(r.messages, c.messages) << line;
        EXPECT_EQ(r.optind, c.optind) << line;
        EXPECT_EQ(r.argv, c.argv) << line;
    }
    // Holds only because the loop above has run the --flagged row.
    EXPECT_EQ(g_flag, 7);
}

TEST(OptionParser, ModesOfTheOptionString)
{
    // Silent: no messages, ':' for a missing argument, '?' for an unknown one.
    Parsed r = parse({"-F"}, ":F:");
    EXPECT_EQ(r.results, ": -1");
    EXPECT_EQ(r.messages, "");
    r = parse({"-q", "--format"}, ":F:");
    // The leading colon governs long options too: -q is unknown, then --format from kLong lacks
    // its argument.
    EXPECT_EQ(r.results, "? : -1");
    EXPECT_EQ(r.messages, "");
    // In order: non-options come back as 1.
    r = parse({"d1", "-a", "d2"}, "-a");
    EXPECT_EQ(r.results, "1=d1 a 1=d2 -1");
    // '+': the first non-option ends the options.
    r = parse({"-a", "dev", "-e"}, "+ae");
    EXPECT_EQ(r.results, "a -1");
    EXPECT_EQ(r.optind, 2);
    // POSIXLY_CORRECT, whatever its value, stops at the first non-option.
    setenv("POSIXLY_CORRECT", "", 1);
    r = parse({"dev", "-a"});
    // Removed at once, since the variable would stop permutation for later runs in this process.
    unsetenv("POSIXLY_CORRECT");
    EXPECT_EQ(r.results, "-1");
    EXPECT_EQ(r.optind, 1);
}

// Two parsers never share state: each tool (or test) owns its own.
TEST(OptionParser, ParsersAreIndependentObjects)
{
    std::string a1 = "-aF", a2 = "val";
    char* argv[] = {a1.data(), a2.data(), nullptr};
    std::string b0 = "tool", b1 = "-e";
    char* argv2[] = {b0.data(), b1.data(), nullptr};
    vkl::option_parser p, q;
    std::string t0 = "tool";
    char* argv1[] = {t0.data(), argv[0], argv[1], nullptr};
    EXPECT_EQ(p.getopt_long(3, argv1, "aeF:", kLong), 'a');  // p stops inside "-aF"
    EXPECT_EQ(q.getopt_long(2, argv2, "aeF:", kLong), 'e');
    EXPECT_EQ(q.getopt_long(2, argv2, "aeF:", kLong), -1);
    // p resumes in the middle of "-aF" although q has parsed a whole vector in between; a scan
    // position shared by both would be lost here.
    EXPECT_EQ(p.getopt_long(3, argv1, "aeF:", kLong), 'F');
    EXPECT_STREQ(p.optarg, "val");
    EXPECT_EQ(p.getopt_long(3, argv1, "aeF:", kLong), -1);
}

}  // namespace
