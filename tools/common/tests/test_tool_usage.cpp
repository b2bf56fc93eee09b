// Each tool's command line where no card is needed, as a table of options,
// bad arguments and exit codes: help and version texts, unknown options,
// argument counts, values refused before the driver is asked, users who are
// no administrators, and a machine without the driver (an empty state root).
// No driver host runs here: the rows are independent programs and run two at
// a time (more only adds contention on a two-core machine).
#include "tools/common/tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using talvex::test::check_rows;
using talvex::test::has;
using talvex::test::run_tool;
using talvex::test::show;
using talvex::test::tool_options;
using talvex::test::tool_result;
using talvex::test::tool_row;

// Each table in this suite is passed to check_rows with this value, so two rows of one table can
// run at the same moment in the same state root. A row must not rely on what another row leaves
// behind; steps that build on each other are separate run_tool calls after the table.
constexpr size_t kParallel = 2;  // rows at a time
// Some tools print this on standard output and others on standard error, so the rows place it in
// different columns. The help rows spell the same version out inside their own texts, so a version
// change has to touch those strings as well as this constant.
constexpr char kVersion[] = "3.2.8.1350 halvorn@092208b77190\n";
// The tools that expect this text end with 3. vkl-proctl, vkl-pci-check and vkl-config have their
// own wording and exit codes for the same situation, checked in their own rows.
constexpr char kNoDriver[] = "Error: Varkel driver not loaded.  Exiting.\n";
// The values used with it below (4 to 7) lie inside the range, so a refusal in these tests comes
// from the options, the absent driver or the damaged file, and not from the number.
constexpr char kParam[] = "GROOMER_LOW_WATER_DELTA_HPCNT";  // 1 to 10,000, default 1

// A state root without a driver, removed at the end.
class EmptyRoot : public ::testing::Test {
protected:
    // mkdtemp replaces the six X's in root_ with a unique suffix and creates the directory, so
    // every test gets its own root. A failed assertion here keeps the test body from running.
    void SetUp() override { ASSERT_NE(mkdtemp(root_), nullptr); }
    // The "!" uses the result before the cast drops it, because GCC still warns about an ignored
    // result of system() when it is only cast to void.
    void TearDown() override { (void)!std::system(("rm -rf '" + std::string(root_) + "'").c_str()); }
    // An array and not a pointer to a literal, since mkdtemp writes into it. The X's must stay the
    // last six characters; the path takes 28 bytes with its terminator, so 32 leave little room
    // for a longer prefix.
    char root_[32] = "/tmp/talvex-nodriver-XXXXXX";
};

TEST_F(EmptyRoot, DeviceTools)
{
    const char* const format_usage = "usage: vkl-format [options] <device>\n";
    const char* const attach_usage = "usage: vkl-attach <device-node> ...\n";
    const char* const detach_usage = "usage: vkl-detach [<options>] <device-node> ...\n";
    const char* const erase_usage = "usage: vkl-sure-erase [option] <device-node>\n";
    // Stops before the tool's name so that one string serves the format, attach and detach rows:
    // expected texts are matched as parts of the output, not as the whole of it.
    const char* const denied = "Access Denied. Administrator permissions are needed to run vkl-";
    // A row is program, arguments, exit code, expected standard output and expected standard
    // error, then optionally the standard input and the user id to run as. For vkl-format the
    // codes separate the causes: 2 for a bad option or size, 1 for -o together with -s, 4 for a
    // user without rights, 3 without a driver. vkl-sure-erase gives 2 for a bad option but 1 for a
    // wrong number of devices.
    check_rows(
        {
            // Help, version, unknown options and argument counts.
            {VKL_FORMAT, {"-h"}, 0, "Varkel format utility (v3.2.8.1350 halvorn@092208b77190)\n", ""},
            {VKL_FORMAT, {"--help"}, 0, format_usage, ""},
            {VKL_FORMAT, {"-v"}, 0, "", kVersion},
            {VKL_FORMAT, {"-x", "/dev/kcd0"}, 2, "", format_usage},
            {VKL_FORMAT, {"-k", "/dev/kcd0"}, 2, "", format_usage},
            {VKL_FORMAT, {"--type", "x", "/dev/kcd0"}, 2, "", format_usage},
            {VKL_FORMAT, {}, 2, "", format_usage},
            {VKL_FORMAT, {"-y"}, 2, "", format_usage},
            {VKL_ATTACH, {"-h"}, 0, "Varkel vkl-attach utility (3.2.8.1350 halvorn@092208b77190)\n", ""},
            {VKL_ATTACH, {"-v"}, 0, "", kVersion},
            {VKL_ATTACH, {"-i", "/dev/kcd0"}, 2, "", attach_usage},
            {VKL_ATTACH, {}, 2, "", attach_usage},
            {VKL_ATTACH, {"-q"}, 2, "", attach_usage},
            {VKL_DETACH, {"-h"}, 0, detach_usage, ""},
            {VKL_DETACH, {"--version"}, 0, "", kVersion},
            {VKL_DETACH, {"-x", "/dev/kcd0"}, 2, "Error: Invalid option x\n", detach_usage},
            {VKL_DETACH, {"-q"}, 2, "", detach_usage},
            {VKL_SURE_ERASE, {"-h"}, 0, erase_usage, ""},
            {VKL_SURE_ERASE, {"-v"}, 0, "", kVersion},
            {VKL_SURE_ERASE, {"-d", "/dev/kcd0"}, 2, "", erase_usage},
            // An unknown option is a bad option here too (exit 2, usage on standard error).
            {VKL_SURE_ERASE, {"-x", "/dev/kcd0"}, 2, "", erase_usage},
            {VKL_SURE_ERASE, {"/dev/kcd0", "/dev/kcd1"}, 1, "", erase_usage},
            {VKL_SURE_ERASE, {}, 1, "", erase_usage},
            // Bad sizes.
            {VKL_FORMAT, {"-s", "100", "/dev/kcd0"}, 2, "", "Invalid parameter '-s 100'.\n  Did you specify units?\n"},
            {VKL_FORMAT, {"-s", "0G", "/dev/kcd0"}, 2, "", "Size must be numeric and non-zero,"},
            {VKL_FORMAT, {"-s", "101%", "/dev/kcd0"}, 2, "", "Percentage must be between 1% and 100%."},
            {VKL_FORMAT, {"-b", "4KB", "/dev/kcd0"}, 2, "", "Invalid unit specification 'KB'.\n"},
            {VKL_FORMAT, {"-b", "4M", "/dev/kcd0"}, 2, "", "Argument -b has invalid units 'M'."},
            {VKL_FORMAT,
             {"-b", "0", "/dev/kcd0"},
             2,
             "",
             "Invalid argument '0' for -b. Size must be numeric and non-zero,"},
            {VKL_FORMAT,
             {"-o", "1T", "-s", "1T", "/dev/kcd0"},
             1,
             "",
             "Error: Only one of -o and/or -s may be used at a time.\n"},
            // Administrators only (the sure-erase tool has no such check: the card's
            // control device refuses the user instead).
            {VKL_FORMAT, {"/dev/kcd0"}, 4, "", denied, "", 65534},
            {VKL_ATTACH, {"/dev/kcd0"}, 4, "", denied, "", 65534},
            {VKL_DETACH, {"/dev/kcd0"}, 4, "", denied, "", 65534},
            // Without a driver.
            {VKL_FORMAT, {"-y", "/dev/kcd0"}, 3, "", kNoDriver},
            {VKL_ATTACH, {"/dev/kcd0"}, 3, "", kNoDriver},
            {VKL_DETACH, {"/dev/kcd0"}, 3, "", kNoDriver},
            {VKL_SURE_ERASE, {"-y", "/dev/kcd0"}, 3, "", kNoDriver},
        },
        root_, kParallel);
}

TEST_F(EmptyRoot, CardReaders)
{
    const char* const dump_usage = "usage: vkl-read-lebmap [Options] <device-node> [file]\n";
    const char* const count_usage = "usage: vkl-get-erase-count [<options>] <device-node>\n";
    const char* const beacon_usage = "usage: vkl-beacon <device-node>\n";
    // A command that prints several things worth checking appears in several rows, one text each:
    // "-x" of vkl-read-lebmap is run once for the message and once for the usage. The stream
    // differs by tool, as vkl-get-erase-count writes its help to standard error and vkl-beacon to
    // standard output. vkl-win-syslog ends with 255 even for -h, and has no -v, which it reports
    // as an invalid option.
    check_rows(
        {
            {VKL_READ_LEBMAP,
             {"-h"},
             0,
             "Varkel vkl-read-lebmap utility (3.2.8.1350 halvorn@092208b77190)\n"
             "   Reads the media event log out of the device.\n",
             ""},
            {VKL_READ_LEBMAP, {"--help"}, 0, dump_usage, ""},
            {VKL_READ_LEBMAP,
             {"-h"},
             0,
             "   -m, --map           Print the LEB map instead of the media event log\n",
             ""},
            {VKL_READ_LEBMAP, {"-v"}, 0, "", kVersion},
            {VKL_READ_LEBMAP, {"-x", "/dev/kcd0"}, 2, "", "Invalid option x\n"},
            {VKL_READ_LEBMAP, {"-x", "/dev/kcd0"}, 2, "", dump_usage},
            {VKL_READ_LEBMAP, {}, 2, "", "Wrong number of arguments\n\n"},
            {VKL_READ_LEBMAP, {"-m"}, 2, "", dump_usage},
            {VKL_GET_ERASE_COUNT,
             {"-h"},
             0,
             "",
             "Varkel vkl-get-erase-count utility (v3.2.8.1350 halvorn@092208b77190)\n"},
            {VKL_GET_ERASE_COUNT, {"-h"}, 0, "", count_usage},
            {VKL_GET_ERASE_COUNT, {"--version"}, 0, "", kVersion},
            {VKL_GET_ERASE_COUNT, {"-q", "/dev/kcd0"}, 2, "", "Invalid option q\n"},
            {VKL_GET_ERASE_COUNT, {}, 2, "", "Error: Wrong number of arguments\n\n"},
            {VKL_GET_ERASE_COUNT, {"/dev/kcd0", "/dev/kcd1"}, 2, "", count_usage},
            {VKL_BEACON, {"-h"}, 0, beacon_usage, ""},
            {VKL_BEACON, {"--help"}, 0, "   -p, --ppci              Print the pci bus id of  <device-node>\n", ""},
            {VKL_BEACON, {"-v"}, 0, "", kVersion},
            {VKL_BEACON, {"-x", "/dev/kcd0"}, 2, "Invalid option x\n", beacon_usage},
            {VKL_BEACON, {}, 2, "", beacon_usage},
            {VKL_BEACON, {"/dev/kcd0", "/dev/kcd1"}, 2, "", beacon_usage},
            {VKL_PROCTL,
             {"-h"},
             0,
             "Varkel proctl utility (v3.2.8.1350 halvorn@092208b77190)\nusage: vkl-proctl [<proc key>] [<proc "
             "value>]\n",
             ""},
            {VKL_PROCTL, {"-v"}, 0, kVersion, ""},
            {VKL_PROCTL, {"-q"}, 2, "", "If no key is provided, the entire key space is dumped.\n"},
            // A surplus argument is a bad argument as elsewhere (2), not ignored.
            {VKL_PROCTL, {"varkel/version", "1", "2"}, 2, "", "usage: vkl-proctl [<proc key>] [<proc value>]\n"},
            {VKL_WIN_SYSLOG, {"-a", "extra"}, 2, "", "usage: vkl-win-syslog [OPTIONS]\n"},
            {VKL_WIN_SYSLOG, {"-h"}, 255, "", "usage: vkl-win-syslog [OPTIONS]\n"},
            {VKL_WIN_SYSLOG,
             {"-x"},
             255,
             "Invalid option x\n",
             "   -a, --all   Dump entire contents of system event log"},
            {VKL_WIN_SYSLOG, {"-v"}, 255, "Invalid option v\n", "usage: vkl-win-syslog [OPTIONS]\n"},
            // Without a driver.
            {VKL_READ_LEBMAP, {"/dev/kcd0"}, 3, "", kNoDriver},
            {VKL_GET_ERASE_COUNT, {"/dev/kcd0"}, 3, "", kNoDriver},
            {VKL_BEACON, {"/dev/kcd0"}, 3, "", kNoDriver},
            {VKL_PROCTL, {}, 1, "", "Error: could not open control device\n"},
        },
        root_, kParallel);
}

TEST_F(EmptyRoot, PciCheck)
{
    const char* const usage = "usage: vkl-pci-check -[hvfrnyod]\n";
    // Bad options, refused values and a declined question all end with 1, so only the expected
    // text tells these rows apart. The rows that have to get past the question pass -y; those
    // without it check the prompt, with "n" or with no answer given. An absent driver is no
    // failure for this tool: it reports the error and still ends with 0.
    check_rows(
        {
            {VKL_PCI_CHECK,
             {"-h"},
             0,
             "Summary: vkl-pci-check checks for errors on the PCI bus tree, specifically for Pellixs.\n",
             ""},
            {VKL_PCI_CHECK, {"--help"}, 0, "        -o  optimize link settings\n", ""},
            {VKL_PCI_CHECK, {"-x"}, 1, "", usage},
            {VKL_PCI_CHECK, {"-y", "extra"}, 1, "", usage},
            {VKL_PCI_CHECK, {"-d", "2"}, 1, "", "Error: -d needs 1 (disable the link) or 0 (enable it), not '2'.\n"},
            {VKL_PCI_CHECK, {"-d", "1x"}, 1, "", usage},
            {VKL_PCI_CHECK, {"-O", "abc"}, 1, "", "Error: -O needs a number from 0 to 5, not 'abc'.\n"},
            {VKL_PCI_CHECK, {"-O", "-1"}, 1, "", usage},
            {VKL_PCI_CHECK, {"-d"}, 1, "", usage},
            // Configuration space is root's.
            {VKL_PCI_CHECK,
             {"-y"},
             4,
             "",
             "\nTo get bus bandwidth and PCIe information you must run this utility as root.\n",
             "",
             65534},
            // A no, or no answer, probes nothing.
            {VKL_PCI_CHECK, {}, 1, "", "Do you wish to continue [y/n]? Aborted.\n", "n\n"},
            {VKL_PCI_CHECK, {}, 1, "", "Aborted.\n"},
            // Writing nothing still probes: it asks too.
            {VKL_PCI_CHECK, {"-n"}, 1, "", "Do you wish to continue [y/n]? Aborted.\n"},
            // Without a driver: an empty report.
            {VKL_PCI_CHECK, {"-y"}, 0, "\n", "Error (19) getting pci information\n"},
        },
        root_, kParallel);
}

TEST_F(EmptyRoot, Bugreport)
{
    const char* const usage = "usage: vkl-bugreport [<options>]\n";
    // Lacking administrator rights ends this tool with 255, where the device tools, vkl-config and
    // vkl-pci-check use 4.
    check_rows(
        {
            {VKL_BUGREPORT, {"-h"}, 0, "  Problem reporting utility for Varkel devices.\n", ""},
            {VKL_BUGREPORT,
             {"--help"},
             0,
             "   -n          --no-agent  Do not collect a runonce snapshot from vkl-agent\n",
             ""},
            {VKL_BUGREPORT, {"-v"}, 0, kVersion, ""},
            {VKL_BUGREPORT, {"-x"}, 2, "Invalid option x\n", usage},
            {VKL_BUGREPORT, {"report"}, 2, "", usage},
            {VKL_BUGREPORT,
             {"-n"},
             255,
             "",
             "Access Denied. Administrator permissions are needed to run vkl-bugreport",
             "",
             65534},
        },
        root_, kParallel);

    // A machine without cards: the event logs and the system facts, no tool's
    // output; programs of the current directory are not run.
    const std::string cwd = std::string(root_) + "/here";
    // The directory lies inside root_, so TearDown removes the planted programs and the finished
    // archive along with it.
    ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
    // Each planted script has the name of a program that exists elsewhere and creates the same
    // marker file when run. One marker is enough to catch any of the three, though it does not
    // tell which one ran.
    for (const char* name : {"vkl-win-syslog", "tar", "uname"}) {
        const std::string path = cwd + "/" + name;
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The marker's path is absolute, so it lands in the same place whatever directory the
        // script is started from.
        std::fprintf(f, "#!/bin/sh\ntouch '%s/ran-from-cwd'\n", cwd.c_str());
        std::fclose(f);
        // fopen creates files without execute permission. Without this a PATH search would pass
        // over the scripts, and the check for the marker would succeed without proving anything.
        chmod(path.c_str(), 0755);
    }
    tool_options o;
    o.cwd = cwd;
    // The current directory is in PATH twice, in both forms a shell accepts: the leading "." and
    // the empty entry after the last colon. The tool has to ignore both and still find the
    // system's programs in between.
    o.env = {{"TALVEX_ROOT", root_}, {"PATH", ".:/usr/bin:/bin:"}};
    const tool_result r = run_tool({VKL_BUGREPORT, "-n"}, o);
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_TRUE(has(r.out,
                    "Gathering all Windows Event Logs...DONE\nGathering Varkel Windows Event Logs...DONE\n"
                    "Gathering System Information...DONE\nCompressing to tar.gz file...DONE\n"))
        << show(r);
    EXPECT_FALSE(has(r.out, "Running vkl utilities")) << show(r);
    struct stat st;
    // stat has to fail here: the marker exists only if one of the planted scripts was run.
    EXPECT_NE(stat((cwd + "/ran-from-cwd").c_str(), &st), 0);
    const size_t at = r.out.find("vkl-bugreport-");
    // Has to stop the test, because substr throws when its start is npos.
    ASSERT_NE(at, std::string::npos);
    // The name runs from "vkl-bugreport-" to the first newline of the whole output, so it is
    // expected on the first line printed. It is relative to the tool's working directory, hence
    // the cwd prefix.
    const std::string archive = cwd + "/" + r.out.substr(at, r.out.find('\n') - at);
    // Lists the archive without unpacking it. The options in o are not passed on, so this tar is
    // not looked up through the PATH with the planted scripts.
    const tool_result t = run_tool({"tar", "-tzf", archive});
    EXPECT_EQ(t.status, 0) << show(t);
    EXPECT_TRUE(has(t.out, "/vkl-syslog-all.txt\n")) << t.out;
    EXPECT_TRUE(has(t.out, "/sysinfo.txt\n")) << t.out;
    EXPECT_FALSE(has(t.out, "vkl-status")) << t.out;
}

// Every tool reads its options with the one long-option parser: the same
// messages for an unknown short or long option and for a missing argument
// (short and long), whatever each tool then does with the question mark
// (its exit code). The update tool reads its options only with a driver
// (its own test has these rows).
TEST_F(EmptyRoot, EveryToolParsesItsOptionsAlike)
{
    // The 13 tools give 26 rows for the two unknown options, and the four with options listed in
    // missing add two each, which makes 34.
    const struct {
        const char* program;
        int bad_option_exit;
        std::vector<std::string> missing;  // options that need an argument: short, long
    } tools[] = {
        {VKL_FORMAT, 2, {"-s", "--device-size"}},
        {VKL_ATTACH, 2, {}},
        {VKL_DETACH, 2, {}},
        {VKL_SURE_ERASE, 2, {"-r", "--report"}},
        {VKL_READ_LEBMAP, 2, {}},
        {VKL_GET_ERASE_COUNT, 2, {}},
        {VKL_BEACON, 2, {}},
        {VKL_WIN_SYSLOG, 255, {}},
        {VKL_PROCTL, 2, {}},
        {VKL_CONFIG, 1, {}},
        {VKL_PCI_CHECK, 1, {"-O", "--optimize"}},
        {VKL_BUGREPORT, 2, {}},
        {VKL_STATUS, 2, {"-F", "--field"}},
    };
    std::vector<tool_row> rows;
    for (const auto& t : tools) {
        rows.push_back({t.program, {"-Z", "/dev/kcd0"}, t.bad_option_exit, "", "Unknown option -- Z\n"});
        // The parser's message repeats the long option with its value, "bogus=1", and without the
        // dashes.
        rows.push_back({t.program, {"--bogus=1", "/dev/kcd0"}, t.bad_option_exit, "", "Unknown option -- bogus=1\n"});
        for (const std::string& option : t.missing) {
            // Messages name an option without its dashes: "-s" becomes "s" and "--device-size"
            // becomes "device-size".
            const std::string name = option.substr(option.find_first_not_of('-'));
            // The option stands last so that nothing follows it. With the device after it, "-s"
            // would take "/dev/kcd0" as its argument and the message would not appear.
            rows.push_back({t.program,
                            {"/dev/kcd0", option},
                            t.bad_option_exit,
                            "",
                            "Option requires an argument -- " + name + "\n"});
        }
    }
    check_rows(rows, root_, kParallel);
}

TEST_F(EmptyRoot, Config)
{
    const char* const usage =
        "usage: vkl-config [option] [parameter [value]] [<device-node> (for instance parameters only)]\n";
    const char* const one_of = "Error: Specify one of set, get, persist, or enumerate.\n";
    // Exactly one of -s, -g, -p and -e is required: none of them (-V alone) and two of them give
    // the same error. Unlike most tools here, vkl-config prints its usage errors on standard
    // output, so they are in the fourth column.
    check_rows(
        {
            {VKL_CONFIG, {"-h"}, 0, "Varkel vkl-config utility (3.2.8.1350 halvorn@092208b77190)\n", ""},
            {VKL_CONFIG, {"--help"}, 0, usage, ""},
            {VKL_CONFIG, {"-v"}, 0, kVersion, ""},
            {VKL_CONFIG, {"-x"}, 1, usage, ""},
            {VKL_CONFIG, {}, 1, usage, ""},
            {VKL_CONFIG, {"-V"}, 1, one_of, ""},
            {VKL_CONFIG, {"-e", "-g", kParam}, 1, one_of, ""},
            {VKL_CONFIG, {"-s", "-p", kParam, "4"}, 1, one_of, ""},
            {VKL_CONFIG, {"-g"}, 1, usage, ""},
            {VKL_CONFIG, {"-s", kParam}, 1, usage, ""},
            {VKL_CONFIG, {"-g", kParam, "/dev/kcd0", "extra"}, 1, usage, ""},
            {VKL_CONFIG,
             {"-g", kParam},
             4,
             "",
             "Access Denied. Administrator permissions are needed to run vkl-config",
             "",
             65534},
        },
        root_, kParallel);

    // Without a driver: only the registry, and only when forced.
    auto config = [&](std::vector<std::string> args) {
        args.insert(args.begin(), VKL_CONFIG);
        tool_options o;
        // Every call gets the same root, so a value persisted by one run is there for the next.
        // These calls depend on their order and therefore do not go through check_rows.
        o.env = {{"TALVEX_ROOT", root_}};
        return run_tool(args, o);
    };
    tool_result r = config({"-s", kParam, "5"});
    EXPECT_EQ(r.status, 1) << show(r);
    EXPECT_EQ(r.out,
              "Error: the driver is not loaded\nPlease use the -f option to force Windows Registry operations.\n");
    // A plain set needs the driver; the read-back's result (no such value: -25) ends the tool.
    r = config({"-f", "-s", kParam, "5"});
    // A process status keeps only the low eight bits, so -25 arrives as 256 - 25 = 231. This step
    // has to come before the first -p: the read-back finds no value only while nothing is
    // persisted.
    EXPECT_EQ(r.status, 231) << show(r);
    EXPECT_TRUE(has(r.out, "Set failed\n")) << show(r);
    // Uses 6 and not the 5 of the failed set, so that the value read next can only come from this
    // persist.
    r = config({"-f", "-p", kParam, "6"});
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, std::string(kParam) + " = 6\n");
    r = config({"-f", "-g", kParam});
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, std::string(kParam) + " = 6\n");
    r = config({"-f", "-g", "NO_SUCH_PARAMETER"});
    EXPECT_EQ(r.status, 231) << show(r);
    EXPECT_EQ(r.out, "Get failed - Invalid configuration parameter:NO_SUCH_PARAMETER \n");
    // A damaged values file is said to be one (not an access error), and an
    // update never builds on it. The registry's own files are no one else's to read.
    const std::string values =
        std::string(root_) + "/registry/SYSTEM/CurrentControlSet/Services/talvex_dax/Parameters/values";
    struct stat st;
    ASSERT_EQ(::stat(values.c_str(), &st), 0);
    // 0077 selects the permission bits of group and others: mode 0600 gives 0 and passes, 0640
    // gives 0040 and fails.
    EXPECT_EQ(st.st_mode & 0077, 0u);
    {
        // Appending keeps the valid entry in place, so what makes the file unreadable to the tool
        // is the one stray line. The file has to be closed before the next run, or the line could
        // still sit in the buffer.
        FILE* f = std::fopen(values.c_str(), "a");
        ASSERT_NE(f, nullptr);
        std::fputs("stray\n", f);
        std::fclose(f);
    }
    r = config({"-f", "-p", kParam, "7"});
    EXPECT_EQ(r.status, 1) << show(r);
    EXPECT_TRUE(has(r.out, "Set failed - The registry's values file is damaged.\n")) << show(r);
    EXPECT_FALSE(has(r.out, "access rights")) << show(r);
    // The value 6 was stored before the stray line was added, yet the read fails too: a damaged
    // file is refused as a whole and not searched for entries that still look good.
    r = config({"-f", "-g", kParam});
    EXPECT_EQ(r.status, 1) << show(r);
    EXPECT_EQ(r.out, "Get failed - The registry's values file is damaged.\n");
}

}  // namespace
