// vkl-config as a new user runs it, against talvex_dax on a small simulated
// card: a parameter read, set in memory, persisted and listed, the persisted
// value (and not the in-memory one) found again after a restart of
// talvex_dax; values that are no number or too long refused before anything
// is sent; options parsed wherever they stand; and the command line where it
// reaches the driver (the rest, and the registry without a driver, are in
// test_tool_usage.cpp).
#include "lib/core/tests/support/host_process.h"
#include "tools/common/tests/support/tool_run.h"

#include "lib/core/dax_devctl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using talvex::test::has;
using talvex::test::run_tool;
using talvex::test::show;
using talvex::test::tool_options;
using talvex::test::tool_result;

constexpr char kParam[] = "GROOMER_LOW_WATER_DELTA_HPCNT";  // 1 to 10,000, default 1
constexpr char kReadOnly[] = "PORT_SUPPORTS_PCI_NUMA_INFO";

class Config : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        host_ = new talvex::test::host_process;
        std::string reason;
        started_ = host_->start_machine({{"small", "standard", ""}}, &reason);
        ASSERT_TRUE(started_) << reason;
    }
    static void TearDownTestSuite()
    {
        if (host_) host_->stop();
        delete host_;
        host_ = nullptr;
    }
    void SetUp() override
    {
        if (!started_) GTEST_SKIP() << "no host";
    }
    static tool_result config(std::vector<std::string> args, tool_options options = {})
    {
        args.insert(args.begin(), VKL_CONFIG);
        if (options.env.empty()) options.env = {{"TALVEX_ROOT", host_->root()}};
        return run_tool(args, options);
    }
    static talvex::test::host_process* host_;
    static bool started_;
};

talvex::test::host_process* Config::host_ = nullptr;
bool Config::started_ = false;

TEST_F(Config, ReadSetPersistListAndRestart)
{
    const std::string line = std::string(kParam) + " = ";
    tool_result r = config({"-g", kParam});
    ASSERT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, line + "1\n");
    r = config({"-g", "VKL_AFFINITY"});
    EXPECT_EQ(r.out, "VKL_AFFINITY = <not set>\n") << show(r);
    r = config({"-V", "-g", kParam, "/dev/kcd0"});
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_TRUE(has(r.out, line + "1\n\tDefault Value = 1\n\tAccess Type   = Read / write\n"
                                  "\tDeclared Type = Integer\n\tMinimum = 1\n\tMaximum = 10000\n\t"))
        << show(r);

    r = config({"-p", kParam, "9"});
    ASSERT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, line + "9\n");
    r = config({"-s", kParam, "5"});
    ASSERT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, line + "5\n");
    r = config({"-e"});
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_TRUE(has(r.out, line + "5\n")) << show(r);
    EXPECT_TRUE(has(r.out, "VKL_AFFINITY = <not set>\n")) << show(r);

    // Out of range: the driver refuses, the value stays, the exit code says so.
    r = config({"-s", kParam, "20000"});
    EXPECT_EQ(r.status, 1) << show(r);
    EXPECT_TRUE(has(r.out, "Set failed")) << show(r);
    EXPECT_TRUE(has(r.out, "\n" + line + "5\nERROR: set value 20000 not equal to get value 5\n")) << show(r);
    // A read-only parameter: refused, and nothing goes to the registry.
    r = config({"-p", kReadOnly, "0"});
    EXPECT_EQ(r.status, 1) << show(r);
    EXPECT_TRUE(has(r.out, "Set failed")) << show(r);
    setenv("TALVEX_ROOT", host_->root().c_str(), 1);
    uint32_t stored = 0;
    EXPECT_EQ(dax_registry_get_u32(kReadOnly, &stored), 2) << "no registry value";

    // The persisted value comes back with the driver; the in-memory one does not.
    std::string reason;
    ASSERT_TRUE(host_->restart(1, &reason)) << reason;
    r = config({"-g", kParam});
    EXPECT_EQ(r.out, line + "9\n") << show(r);
}

// Values are checked before anything is sent: the parameter keeps its value.
TEST_F(Config, BadValuesAreRefusedNotSent)
{
    ASSERT_EQ(config({"-s", kParam, "3"}).status, 0);
    const std::string too_long(4224, 'x');
    struct bad {
        std::vector<std::string> args;
        const char* out;
    } cases[] = {
        {{"-s", kParam, "abc"},
         "Error: the value of GROOMER_LOW_WATER_DELTA_HPCNT must be a decimal integer, not 'abc'.\n"},
        {{"-s", kParam, "12x"}, "not '12x'"},
        {{"-p", kParam, ""}, "not ''"},
        {{"-s", kParam, "99999999999"}, "not '99999999999'"},
        {{"-s", "VKL_AFFINITY", too_long}, "Error: the value of VKL_AFFINITY is longer than 4223 characters.\n"},
    };
    for (const bad& c : cases) {
        const tool_result r = config(c.args);
        EXPECT_EQ(r.status, 1) << c.args[2].substr(0, 20) << "\n" << show(r);
        EXPECT_TRUE(has(r.out, c.out)) << show(r);
    }
    tool_result r = config({"-g", kParam});
    EXPECT_EQ(r.out, std::string(kParam) + " = 3\n") << show(r);
    r = config({"-g", "VKL_AFFINITY"});
    EXPECT_EQ(r.out, "VKL_AFFINITY = <not set>\n") << show(r);
    // Options stand anywhere: -f after the name is the force option, not a device.
    r = config({"-g", kParam, "-f"});
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, std::string(kParam) + " = 3\n");
}

// A persist the registry does not take (its values file damaged) says why,
// and shows no value: the driver may hold the new one, the registry does not.
TEST_F(Config, APersistTheRegistryRefusesSaysWhyAndShowsNoValue)
{
    const std::string values =
        host_->root() + "/registry/SYSTEM/CurrentControlSet/Services/talvex_dax/Parameters/values";
    std::string kept;
    {
        std::ifstream in(values, std::ios::binary);
        ASSERT_TRUE(in) << values;
        kept.assign(std::istreambuf_iterator<char>(in), {});
        std::ofstream out(values, std::ios::binary | std::ios::app);
        out << "stray\n";
    }
    const tool_result r = config({"-f", "-p", kParam, "7"});
    std::ofstream(values, std::ios::binary | std::ios::trunc) << kept;
    EXPECT_EQ(r.status, 1) << show(r);
    EXPECT_EQ(r.out, "Set failed - The registry's values file is damaged.\n") << show(r);
}

TEST_F(Config, CommandLines)
{
    auto row = [](std::vector<std::string> args, int exit, const char* out) {
        return talvex::test::tool_row{VKL_CONFIG, std::move(args), exit, out, ""};
    };
    // (The rows that need no driver are in test_tool_usage.cpp.)
    talvex::test::check_rows(
        {
            // A read ends with its result: -25 (an unknown parameter), as the process status keeps it.
            row({"-g", "NO_SUCH_PARAMETER"}, 231, "Get failed - Invalid configuration parameter:NO_SUCH_PARAMETER \n"),
            row({"-s", "NO_SUCH_PARAMETER", "1"}, 231,
                "Set failed\nGet failed - Invalid configuration parameter:NO_SUCH_PARAMETER \n"),
            row({"-g", kParam, "/dev/kcd7"}, 2, "Error: /dev/kcd7 is not a valid pellix device.\n"),
            // A value outside the parameter's range is named as such.
            row({"-s", kParam, "0"}, 1,
                "Set failed - 0 is out of range for GROOMER_LOW_WATER_DELTA_HPCNT (1 to 10000).\n"),
        },
        host_->root());
}

}  // namespace

namespace {

// The small card's recipe as the README gives it: the format names what the
// card lacks and the parameter that gives it; the class set while the driver
// runs applies to the next format; the card formatted for it attaches
// whatever the class is afterwards (another one, or none).
TEST_F(Config, TheSmallCardIsFormattedForTheClassSetAtRunTime)
{
    tool_options options;
    options.env = {{"TALVEX_ROOT", host_->root()}};
    const std::string kcd0 = "/dev/kcd0";
    const struct step {
        std::vector<std::string> argv;
        int exit;
        std::string err;  // a part of standard error ("" checks nothing)
    } steps[] = {
        // The reason comes first, not the sizes that the missing class leaves unknown.
        {{VKL_FORMAT, "-y", "-q", kcd0},
         1,
         "Error: Device '/dev/kcd0' was not formatted: The card's 461373440 bytes lie below the first capacity class "
         "(80000 million bytes): set the driver parameter FORMAT_CAPACITY_CLASS_MB"},
        {{VKL_CONFIG, "-s", "FORMAT_CAPACITY_CLASS_MB", "300"}, 0, ""},
        {{VKL_FORMAT, "-y", "-q", kcd0}, 0, ""},
        {{VKL_CONFIG, "-s", "FORMAT_CAPACITY_CLASS_MB", "100"}, 0, ""},
        {{VKL_ATTACH, kcd0}, 0, ""},
        {{VKL_DETACH, kcd0}, 0, ""},
        {{VKL_CONFIG, "-s", "FORMAT_CAPACITY_CLASS_MB", "0"}, 0, ""},
        {{VKL_ATTACH, kcd0}, 0, ""},
        {{VKL_DETACH, kcd0}, 0, ""},
    };
    for (const step& s : steps) {
        const tool_result r = run_tool(s.argv, options);
        std::string line;
        for (const std::string& a : s.argv) line += a.substr(a.rfind('/') + 1) + " ";
        EXPECT_EQ(r.status, s.exit) << line << "\n" << show(r);
        EXPECT_TRUE(has(r.err, s.err)) << line << "\n" << show(r);
    }
}

}  // namespace
