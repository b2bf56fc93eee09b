// The tools as a new user runs them, against talvex_dax on two small
// simulated cards (kcd0 a standard card, kcd1 one the driver keeps in minimal
// mode): vkl-format with its progress on a terminal, vkl-attach, an NBD client
// writing and reading the disk, vkl-detach, vkl-attach again with the data
// kept; the same road through the library's exports from a C program;
// vkl-sure-erase leaving no data and the media event log as it was; and each
// tool's command line as a table of options, bad arguments, wrong cards, the
// minimal-mode card, a card another process holds, and a user who is no
// administrator, with message and exit code.
#include "lib/core/tests/support/host_process.h"
#include "tools/common/tests/support/tool_run.h"

#include "lib/api/dax.h"
#include "lib/core/dax_access.h"
#include "lib/core/dax_device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using talvex::test::run_tool;
using talvex::test::tool_options;
using talvex::test::has;
using talvex::test::show;
using talvex::test::tool_result;

std::string tool_path(const std::string& name)
{
    if (name == "vkl-format") return VKL_FORMAT;
    if (name == "vkl-attach") return VKL_ATTACH;
    if (name == "vkl-detach") return VKL_DETACH;
    if (name == "vkl-sure-erase") return VKL_SURE_ERASE;
    return name;
}


class ToolRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        host_ = new talvex::test::host_process;
        // The small cards format like cards of a 300 MB class.
        host_->parameters = {{"FORMAT_CAPACITY_CLASS_MB", 300}};
        std::string reason;
        started_ = host_->start_machine({{"small", "standard", ""}, {"small", "old-firmware", ""}}, &reason);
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

    static tool_result tool(const std::string& name, std::vector<std::string> args, tool_options options = {})
    {
        args.insert(args.begin(), tool_path(name));
        return run_tool(args, options);
    }
    static tool_result nbd(const std::vector<std::string>& commands)
    {
        std::vector<std::string> args = {"qemu-io", "-f", "raw"};
        for (const auto& c : commands) {
            args.push_back("-c");
            args.push_back(c);
        }
        args.push_back("nbd+unix:///?socket=" + host_->root() + "/run/kcd0.nbd");
        return run_tool(args);
    }
    // kcd0 formatted and attached, whatever state the test before left.
    static void formatted_and_attached()
    {
        (void)tool("vkl-detach", {"-q", "/dev/kcd0"});
        ASSERT_EQ(tool("vkl-format", {"-y", "-q", "/dev/kcd0"}).status, 0);
        ASSERT_EQ(tool("vkl-attach", {"-q", "/dev/kcd0"}).status, 0);
    }

    static talvex::test::host_process* host_;
    static bool started_;
};

talvex::test::host_process* ToolRoad::host_ = nullptr;
bool ToolRoad::started_ = false;

TEST_F(ToolRoad, FormatAttachWriteDetachAttachRead)
{
    (void)tool("vkl-detach", {"-q", "/dev/kcd0"});
    tool_options terminal;
    terminal.terminal = true;
    tool_result r = tool("vkl-format", {"-y", "/dev/kcd0"}, terminal);
    ASSERT_EQ(r.status, 0) << show(r);
    EXPECT_TRUE(has(r.out, "/dev/kcd0: Creating block device.")) << show(r);
    EXPECT_TRUE(has(r.out, "  Block device of size 0.30GBytes (0.28GiBytes).")) << show(r);
    EXPECT_TRUE(has(r.out, "  Using default block (sector) size of 512 bytes.")) << show(r);
    EXPECT_TRUE(has(r.out, "Formatting: [")) << "progress on a terminal\n" << show(r);
    EXPECT_TRUE(has(r.out, "] (100%)")) << show(r);
    EXPECT_TRUE(has(r.out, " /dev/kcd0 - format successful.")) << show(r);
    EXPECT_EQ(r.err, "");

    r = tool("vkl-attach", {"/dev/kcd0"});
    ASSERT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, " kcd0 - attached.\n") << "no progress into a pipe\n" << show(r);
    r = tool("vkl-attach", {"/dev/kcd0"});
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, " kcd0 - already attached.\n");

    r = nbd({"write -P 0x5a 0 65536", "write -P 0xc3 1048576 4096", "read -P 0x5a 0 65536"});
    ASSERT_EQ(r.status, 0) << show(r);
    ASSERT_FALSE(has(r.out, "failed")) << show(r);

    r = tool("vkl-detach", {"/dev/kcd0"});
    ASSERT_EQ(r.status, 0) << show(r);
    EXPECT_TRUE(has(r.out, " - detached.")) << show(r);
    r = tool("vkl-detach", {"/dev/kcd0"});
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_TRUE(has(r.out, " /dev/kcd0 - already detached.")) << show(r);

    r = tool("vkl-attach", {"-c", "/dev/kcd0"});
    ASSERT_EQ(r.status, 0) << show(r);
    r = nbd({"read -P 0x5a 0 65536", "read -P 0xc3 1048576 4096"});
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_FALSE(has(r.out, "failed")) << show(r);
}

TEST_F(ToolRoad, TheSameRoadThroughTheExportsFromC)
{
    (void)tool("vkl-detach", {"-q", "/dev/kcd0"});
    tool_result r = run_tool({DAX_OPS_CLIENT, "format", "/dev/kcd0"});
    ASSERT_EQ(r.status, 0) << show(r);
    r = run_tool({DAX_OPS_CLIENT, "attach", "/dev/kcd0"});
    ASSERT_EQ(r.status, 0) << show(r);
    r = nbd({"write -P 0x77 8192 8192"});
    ASSERT_EQ(r.status, 0) << show(r);
    r = run_tool({DAX_OPS_CLIENT, "detach", "/dev/kcd0"});
    ASSERT_EQ(r.status, 0) << show(r);
    r = run_tool({DAX_OPS_CLIENT, "detach", "/dev/kcd0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "detach: 26 ")) << show(r);
    r = run_tool({DAX_OPS_CLIENT, "attach", "/dev/kcd0"});
    ASSERT_EQ(r.status, 0) << show(r);
    r = nbd({"read -P 0x77 8192 8192"});
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_FALSE(has(r.out, "failed")) << show(r);
    r = run_tool({DAX_OPS_CLIENT, "format", "/dev/kcd0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "format: 24 The device is not detached.")) << show(r);
}

// The card's media event log as XML, through the library.
std::string event_log(const char* device)
{
    dax_error_record err{};
    std::string text;
    dax_handle* card = nullptr;
    dax_handle* log = nullptr;
    if (dax_init(DAX_ACCESS_CODE, &err) == 0 && dax_tvx_create_by_name(device, &card, &err) == 0 &&
        dax_tvx_mel_create(&log, &err) == 0 && dax_tvx_mel_read_from_tvx(log, card, &err) == 0) {
        const char* xml = nullptr;
        if (dax_tvx_mel_write_to_xml(log, &xml, &err) == 0 && xml) text = xml;
    }
    if (log) dax_destroy(&log, nullptr);
    if (card) dax_destroy(&card, nullptr);
    dax_fini();
    return text;
}

TEST_F(ToolRoad, SureEraseLeavesNoDataAndKeepsTheEventLog)
{
    formatted_and_attached();
    tool_result r = nbd({"write -P 0x5a 0 131072"});
    ASSERT_EQ(r.status, 0) << show(r);

    r = tool("vkl-sure-erase", {"-y", "/dev/kcd0"});
    EXPECT_EQ(r.status, 1) << show(r);
    EXPECT_EQ(r.out, "WARNING: sanitizing will destroy any existing data on the device!\n");
    EXPECT_EQ(r.err, "Error: Device '/dev/kcd0' is not in a valid state.\n"
                     "   Sure erase requires the device to be detached.\n");

    ASSERT_EQ(tool("vkl-detach", {"-q", "/dev/kcd0"}).status, 0);
    const std::string before = event_log("/dev/kcd0");
    ASSERT_FALSE(before.empty());
    for (const char* purge : {"-t", "-p"}) {
        r = tool("vkl-sure-erase", {"-y", purge, "/dev/kcd0"});
        ASSERT_EQ(r.status, 0) << show(r);
        EXPECT_TRUE(has(r.out, "Sure erase successful.\n")) << show(r);
        EXPECT_EQ(event_log("/dev/kcd0"), before) << purge;
    }
    r = tool("vkl-attach", {"/dev/kcd0"});
    ASSERT_EQ(r.status, 0) << show(r);
    r = nbd({"read -P 0 0 131072"});
    EXPECT_EQ(r.status, 0) << "every sector reads zeros\n" << show(r);
    EXPECT_FALSE(has(r.out, "failed")) << show(r);
    r = nbd({"write -P 0x11 0 4096", "read -P 0x11 0 4096"});
    EXPECT_FALSE(has(r.out, "failed")) << "the card works again\n" << show(r);
}

// A disk a client holds is not taken from under it: vkl-detach answers busy
// (exit 7) while an NBD client is connected, and -f detaches it anyway.
TEST_F(ToolRoad, DetachRefusesADiskInUseUnlessForced)
{
    formatted_and_attached();
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = host_->root() + "/run/kcd0.nbd";
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    char greeting[8];
    ASSERT_EQ(recv(client, greeting, sizeof greeting, MSG_WAITALL), 8) << "the server has taken the client";

    tool_result r = tool("vkl-detach", {"/dev/kcd0"});
    EXPECT_EQ(r.status, 7) << show(r);
    EXPECT_EQ(r.err, "Error: failed to detach /dev/kcd0: device busy.\n") << show(r);
    r = tool("vkl-attach", {"/dev/kcd0"});
    EXPECT_EQ(r.out, " kcd0 - already attached.\n") << "still attached\n" << show(r);

    r = tool("vkl-detach", {"-f", "/dev/kcd0"});
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_TRUE(has(r.out, " - detached.")) << show(r);
    close(client);
}

struct row {
    const char* tool;
    std::vector<std::string> args;
    int exit;
    const char* out;   // a part of standard output ("" checks nothing)
    const char* err;   // a part of standard error
    const char* input = "";
    uid_t uid = 0;
};

void check_rows(const std::vector<row>& rows, const std::string& root)
{
    for (const row& w : rows) {
        std::vector<std::string> args = w.args;
        args.insert(args.begin(), tool_path(w.tool));
        tool_options o;
        o.input = w.input;
        o.uid = w.uid;
        o.env = {{"TALVEX_ROOT", root}};
        const tool_result r = run_tool(args, o);
        std::string line = w.tool;
        for (const auto& a : w.args) line += " " + a;
        EXPECT_EQ(r.status, w.exit) << line << "\n" << show(r);
        EXPECT_TRUE(has(r.out, w.out)) << line << "\n" << show(r);
        EXPECT_TRUE(has(r.err, w.err)) << line << "\n" << show(r);
    }
}

TEST_F(ToolRoad, CommandLines)
{
    formatted_and_attached();
    const char* const format_usage = "usage: vkl-format [options] <device>\n";
    const char* const attach_usage = "usage: vkl-attach <device-node> ...\n";
    const char* const detach_usage = "usage: vkl-detach [<options>] <device-node> ...\n";
    const char* const erase_usage = "usage: vkl-sure-erase [option] <device-node>\n";
    const char* const denied = "Access Denied. Administrator permissions are needed to run vkl-";
    const char* const version = "3.2.8.1350 halvorn@092208b77190\n";
    const std::vector<row> rows = {
        // Help, version, unknown options and argument counts.
        {"vkl-format", {"-h"}, 0, "Varkel format utility (v3.2.8.1350 halvorn@092208b77190)\n", ""},
        {"vkl-format", {"--help"}, 0, format_usage, ""},
        {"vkl-format", {"-v"}, 0, "", version},
        {"vkl-format", {"-x", "/dev/kcd0"}, 2, "", format_usage},
        {"vkl-format", {"-k", "/dev/kcd0"}, 2, "", format_usage},
        {"vkl-format", {"--type", "x", "/dev/kcd0"}, 2, "", format_usage},
        {"vkl-format", {}, 2, "", format_usage},
        {"vkl-format", {"-y"}, 2, "", format_usage},
        {"vkl-attach", {"-h"}, 0, "Varkel vkl-attach utility (3.2.8.1350 halvorn@092208b77190)\n", ""},
        {"vkl-attach", {"-v"}, 0, "", version},
        {"vkl-attach", {"-i", "/dev/kcd0"}, 2, "", attach_usage},
        {"vkl-attach", {}, 2, "", attach_usage},
        {"vkl-attach", {"-q"}, 2, "", attach_usage},
        {"vkl-detach", {"-h"}, 0, detach_usage, ""},
        {"vkl-detach", {"--version"}, 0, "", version},
        {"vkl-detach", {"-x", "/dev/kcd0"}, 2, "Error: Invalid option x\n", detach_usage},
        {"vkl-detach", {"-q"}, 2, "", detach_usage},
        {"vkl-sure-erase", {"-h"}, 0, erase_usage, ""},
        {"vkl-sure-erase", {"-v"}, 0, "", version},
        {"vkl-sure-erase", {"-d", "/dev/kcd0"}, 2, "", erase_usage},
        // An unknown option is a bad option here too (exit 2, usage on standard error).
        {"vkl-sure-erase", {"-x", "/dev/kcd0"}, 2, "", erase_usage},
        {"vkl-sure-erase", {"/dev/kcd0", "/dev/kcd1"}, 1, "", erase_usage},
        {"vkl-sure-erase", {}, 1, "", erase_usage},
        // Bad sizes.
        {"vkl-format", {"-s", "100", "/dev/kcd0"}, 2, "", "Invalid parameter '-s 100'.\n  Did you specify units?\n"},
        {"vkl-format", {"-s", "0G", "/dev/kcd0"}, 2, "", "Size must be numeric and non-zero,"},
        {"vkl-format", {"-s", "101%", "/dev/kcd0"}, 2, "", "Percentage must be between 1% and 100%."},
        {"vkl-format", {"-b", "4KB", "/dev/kcd0"}, 2, "", "Invalid unit specification 'KB'.\n"},
        {"vkl-format", {"-b", "4M", "/dev/kcd0"}, 2, "", "Argument -b has invalid units 'M'."},
        {"vkl-format", {"-b", "0", "/dev/kcd0"}, 2, "", "Invalid argument '0' for -b. Size must be numeric and non-zero,"},
        {"vkl-format", {"-o", "1T", "-s", "1T", "/dev/kcd0"}, 1, "", "Error: Only one of -o and/or -s may be used at a time.\n"},
        // Administrators only (the sure-erase tool has no such check: the card's
        // control device refuses the user instead).
        {"vkl-format", {"/dev/kcd0"}, 4, "", denied, "", 65534},
        {"vkl-attach", {"/dev/kcd0"}, 4, "", denied, "", 65534},
        {"vkl-detach", {"/dev/kcd0"}, 4, "", denied, "", 65534},
        // Wrong card numbers and names.
        {"vkl-attach", {"/dev/kcd7"}, 3, "", "Error: Could not find device '/dev/kcd7'.\n"},
        {"vkl-detach", {"-q", "/dev/kcd7"}, 3, "", "Error: Could not find device '/dev/kcd7'.\n"},
        {"vkl-format", {"-y", "/dev/kcd7"}, 3, "", "Error: Could not find device '/dev/kcd7'.\n"},
        {"vkl-sure-erase", {"-y", "/dev/kcd7"}, 3, "", "Error: Failed to create tvx for device /dev/kcd7: "},
        {"vkl-attach", {"/dev/kcd7", "/dev/kcd0"}, 3, " kcd0 - already attached.\n", "'/dev/kcd7'"},
        // An attached card is not formatted or erased.
        {"vkl-format", {"-y", "/dev/kcd0"}, 7, "", "Error: Format on '/dev/kcd0' requires the device to be detached.\n"},
        // The card in minimal mode.
        {"vkl-attach", {"/dev/kcd1"}, 1, "", "Error: Device '/dev/kcd1' had an error while attaching. "},
        {"vkl-format", {"-y", "/dev/kcd1"}, 1, "", "/dev/kcd1: Error detected. Device is not in a valid state"},
        {"vkl-detach", {"/dev/kcd1"}, 1, "", "Error: Device '/dev/kcd1' had an error while detaching. Invalid input."},
        {"vkl-sure-erase", {"-y", "-q", "/dev/kcd1"}, 1, "WARNING: sanitizing",
         "Error: Device '/dev/kcd1' is not in a valid state.\n   Sure erase requires the device to be detached.\n"},
        // Questions answered no.
        {"vkl-sure-erase", {"/dev/kcd0"}, 9, "WARNING: sanitizing", "Aborted.\n", "n\n"},
    };
    check_rows(rows, host_->root());

    // Without a driver.
    char empty[] = "/tmp/talvex-nodriver-XXXXXX";
    ASSERT_NE(mkdtemp(empty), nullptr);
    check_rows({{"vkl-format", {"-y", "/dev/kcd0"}, 3, "", "Error: Varkel driver not loaded.  Exiting.\n"},
                {"vkl-attach", {"/dev/kcd0"}, 3, "", "Error: Varkel driver not loaded.  Exiting.\n"},
                {"vkl-detach", {"/dev/kcd0"}, 3, "", "Error: Varkel driver not loaded.  Exiting.\n"},
                {"vkl-sure-erase", {"-y", "/dev/kcd0"}, 3, "", "Error: Varkel driver not loaded.  Exiting.\n"}},
               empty);
    rmdir(empty);

    // A detached card: a no to the format's question formats nothing.
    ASSERT_EQ(tool("vkl-detach", {"-q", "/dev/kcd0"}).status, 0);
    check_rows({{"vkl-format", {"/dev/kcd0"}, 9, "Aborted.\n", "", "n\n"},
                {"vkl-format", {"-s", "50%", "/dev/kcd0"}, 9, "Block device of size 0.15GBytes", "", "n\n"},
                // A no to a card's own question ends the tool as any no does (9).
                {"vkl-format", {"-e", "/dev/kcd0"}, 9,
                 "Note /dev/kcd0: Format size specified is greater than the physical device capacity.", "", "n\n"}},
               host_->root());

    // A detached card whose channel another process holds locked.
    int ready[2], release[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        close(release[1]);
        int error = 0;
        dax_device_record* device = dax_device_open("/dev/kcd0", &error);
        dax_channel_record* channel = device ? dax_channel_open(device) : nullptr;
        const char ok = channel && dax_channel_lock(channel) >= 0 ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        char c;
        (void)!read(release[0], &c, 1);
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    check_rows({{"vkl-attach", {"/dev/kcd0"}, 7, "", "Error: Device '/dev/kcd0' had an error while attaching. "},
                {"vkl-format", {"-y", "/dev/kcd0"}, 7, "", "Format on '/dev/kcd0' requires the device to be detached."},
                {"vkl-sure-erase", {"-y", "/dev/kcd0"}, 1, "", "Error: Device '/dev/kcd0' had an error while sanitizing. "}},
               host_->root());
    close(release[1]);
    int status = 0;
    waitpid(holder, &status, 0);
    close(ready[0]);
    close(ready[1]);
    close(release[0]);
    EXPECT_EQ(tool("vkl-attach", {"-q", "/dev/kcd0"}).status, 0) << "the card is free again";
}

} // namespace
