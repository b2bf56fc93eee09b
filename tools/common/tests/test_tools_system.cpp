// The tools as a new user runs them, against talvex_dax on two small
// simulated cards (kcd0 a standard card, kcd1 one the driver keeps in minimal
// mode): vkl-format with its progress on a terminal, vkl-attach, an NBD client
// writing and reading the disk, vkl-detach, vkl-attach again with the data
// kept; the same road through the library's exports from a C program;
// vkl-sure-erase leaving no data and the media event log as it was; and each
// tool's command line where it reaches the cards, as a table: wrong cards,
// the minimal-mode card, a card another process holds, questions answered no,
// with message and exit code (the rows that need no card are in
// test_tool_usage.cpp).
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
#include <tuple>
#include <vector>

namespace {

using talvex::test::check_rows;
using talvex::test::has;
using talvex::test::run_tool;
using talvex::test::show;
using talvex::test::tool_options;
using talvex::test::tool_result;

std::string tool_path(const std::string& name)
{
    if (name == "vkl-format") return VKL_FORMAT;
    if (name == "vkl-attach") return VKL_ATTACH;
    if (name == "vkl-detach") return VKL_DETACH;
    if (name == "vkl-sure-erase") return VKL_SURE_ERASE;
    if (name == "vkl-proctl") return VKL_PROCTL;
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
    // kcd0 formatted and attached, whatever state the test before left: a
    // formatted card is only attached (a format costs more than the test).
    static void formatted_and_attached()
    {
        if (tool("vkl-attach", {"-q", "/dev/kcd0"}).status == 0) return;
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
    // The unit's name, read before its disk went away.
    EXPECT_TRUE(has(r.out, " kcd0 - detached.\n")) << show(r);
    EXPECT_FALSE(has(r.out, "device name not available")) << show(r);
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
    EXPECT_EQ(r.err,
              "Error: Device '/dev/kcd0' is not in a valid state.\n"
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

// The information tree's writable keys are the attached card's: one is
// written by its name with "/" or "." separators and read back; a value that
// is no number only reads it.
TEST_F(ToolRoad, InformationTreeKeyWrittenWhileAttached)
{
    formatted_and_attached();
    tool_result r = tool("vkl-proctl", {});
    ASSERT_EQ(r.status, 0) << show(r);
    std::string key;
    for (size_t at = 0; at < r.out.size();) {
        const size_t end = r.out.find('\n', at);
        const std::string line = r.out.substr(at, end - at);
        at = end == std::string::npos ? r.out.size() : end + 1;
        const std::string tail = "/groomer/consider-idle-rate";
        if (line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0 &&
            has(line, "kcd0"))
            key = line;
    }
    ASSERT_FALSE(key.empty()) << r.out;
    r = tool("vkl-proctl", {"-V", key});
    ASSERT_EQ(r.status, 0) << show(r);
    ASSERT_TRUE(has(r.out, "/" + key + " RW UINT32\nsize=4\n")) << r.out;
    const std::string before = tool("vkl-proctl", {key}).out;

    r = tool("vkl-proctl", {key, "5"});
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, "5\n");
    EXPECT_EQ(tool("vkl-proctl", {key}).out, "5\n");
    std::string dotted = key;
    for (char& c : dotted)
        if (c == '/') c = '.';
    r = tool("vkl-proctl", {"-x", "." + dotted, "0x2A"});
    EXPECT_EQ(r.out, "0x2a\n") << show(r);
    // A value that is not a whole number is refused, and nothing is written.
    for (const char* junk : {"abc", "12abc"}) {
        r = tool("vkl-proctl", {dotted, junk});
        EXPECT_EQ(r.status, 1) << show(r);
        EXPECT_EQ(r.err, std::string("Error: value ") + junk + " is not a number.\n") << show(r);
    }
    EXPECT_EQ(tool("vkl-proctl", {key}).out, "42\n");
    r = tool("vkl-proctl", {key, before.substr(0, before.size() - 1)});
    EXPECT_EQ(r.out, before) << show(r);
}

// A row of the table: the tool by name.
talvex::test::tool_row row(const char* name, std::vector<std::string> args, int exit, const char* out, const char* err,
                           const char* input = "")
{
    return {tool_path(name), std::move(args), exit, out, err, input};
}

TEST_F(ToolRoad, CommandLines)
{
    formatted_and_attached();
    check_rows(
        {
            // Wrong card numbers and names.
            row("vkl-attach", {"/dev/kcd7"}, 3, "", "Error: Could not find device '/dev/kcd7'.\n"),
            row("vkl-detach", {"-q", "/dev/kcd7"}, 3, "", "Error: Could not find device '/dev/kcd7'.\n"),
            row("vkl-format", {"-y", "/dev/kcd7"}, 3, "", "Error: Could not find device '/dev/kcd7'.\n"),
            row("vkl-sure-erase", {"-y", "/dev/kcd7"}, 3, "", "Error: Failed to create tvx for device /dev/kcd7: "),
            row("vkl-attach", {"/dev/kcd7", "/dev/kcd0"}, 3, " kcd0 - already attached.\n", "'/dev/kcd7'"),
            // An attached card is not formatted or erased.
            row("vkl-format", {"-y", "/dev/kcd0"}, 7, "",
                "Error: Format on '/dev/kcd0' requires the device to be detached.\n"),
            // The card in minimal mode.
            row("vkl-attach", {"/dev/kcd1"}, 1, "", "Error: Device '/dev/kcd1' had an error while attaching. "),
            row("vkl-format", {"-y", "/dev/kcd1"}, 1, "", "/dev/kcd1: Error detected. Device is not in a valid state"),
            row("vkl-detach", {"/dev/kcd1"}, 1, "",
                "Error: Device '/dev/kcd1' had an error while detaching. Invalid input."),
            row("vkl-sure-erase", {"-y", "-q", "/dev/kcd1"}, 1, "WARNING: sanitizing",
                "Error: Device '/dev/kcd1' is not in a valid state.\n   Sure erase requires the device to be "
                "detached.\n"),
            // Questions answered no.
            row("vkl-sure-erase", {"/dev/kcd0"}, 9, "WARNING: sanitizing", "Aborted.\n", "n\n"),
        },
        host_->root());

    // A detached card: a no to the format's question formats nothing.
    ASSERT_EQ(tool("vkl-detach", {"-q", "/dev/kcd0"}).status, 0);
    check_rows({row("vkl-format", {"/dev/kcd0"}, 9, "Aborted.\n", "", "n\n"),
                row("vkl-format", {"-s", "50%", "/dev/kcd0"}, 9, "Block device of size 0.15GBytes", "", "n\n"),
                // A no to a card's own question ends the tool as any no does (9).
                row("vkl-format", {"-e", "/dev/kcd0"}, 9,
                    "Note /dev/kcd0: Format size specified is greater than the physical device capacity.", "", "n\n")},
               host_->root());
    // A size the card refuses formats nothing: no format failure, no
    // recovery advice. The minimal-mode card's refusal likewise.
    for (const auto& [args, exit, says] :
         {std::tuple<std::vector<std::string>, int, std::string>{
              {"-y", "-s", "500M", "/dev/kcd0"}, 2, "Error: Device '/dev/kcd0' was not formatted: "},
          {{"-y", "/dev/kcd1"}, 1, "Error: Device '/dev/kcd1' was not formatted: Device is not in a valid state"}}) {
        const tool_result r = tool("vkl-format", args);
        EXPECT_EQ(r.status, exit) << show(r);
        EXPECT_TRUE(has(r.err, says)) << show(r);
        EXPECT_FALSE(has(r.err, "sure-erase")) << show(r);
        EXPECT_FALSE(has(r.err, "while formatting")) << show(r);
    }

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
    check_rows(
        {row("vkl-attach", {"/dev/kcd0"}, 7, "", "Error: Device '/dev/kcd0' had an error while attaching. "),
         row("vkl-format", {"-y", "/dev/kcd0"}, 7, "", "Format on '/dev/kcd0' requires the device to be detached."),
         row("vkl-sure-erase", {"-y", "/dev/kcd0"}, 1, "",
             "Error: Device '/dev/kcd0' had an error while sanitizing. ")},
        host_->root());
    close(release[1]);
    int status = 0;
    waitpid(holder, &status, 0);
    close(ready[0]);
    close(ready[1]);
    close(release[0]);
    EXPECT_EQ(tool("vkl-attach", {"-q", "/dev/kcd0"}).status, 0) << "the card is free again";
}

}  // namespace
