// vkl-update-pellix's command line against talvex_dax with a small card and
// one whose programming ports fail once: every option, bad options and
// files, exit codes and messages as a table; the parts a failed update names;
// the request lock that -c leaves to a running update; Ctrl-C during an
// update deferred until the card is written.
#include "lib/api/dax.h"
#include "lib/api/dax_api.h"
#include "lib/core/dax_access.h"
#include "lib/core/dax_device.h"
#include "lib/core/dax_ioctl.h"
#include "lib/core/dax_register.h"
#include "lib/core/tests/support/host_process.h"
#include "lib/fw/dax_prog.h"
#include "lib/fw/dax_update.h"
#include "lib/fw/tests/support/mcu_image.h"
#include "lib/fw/tests/support/zip_writer.h"
#include "os/kernel/registry.h"
#include "talvex/ioctl_lock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace talvex::test;

namespace {

host_process g_host;
std::string g_good, g_junk, g_parts, g_dp;

class tool_environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string reason;
        // kcd0, kcd1; the two pipelines of a dual card, kcd2 and kcd3 (only the
        // first carries the management processor); kcd4 without a part number.
        ASSERT_TRUE(g_host.start_machine({{"small", "", "TVTL00000001"},
                                          {"small", "fw-faults", "TVTL00000002"},
                                          {"dual", "", "TVTL00000003"},
                                          {"small", "no-part-number", "TVTL00000004"}},
                                         &reason))
            << reason;
        std::string info =
            "[fwinfo]\nversion = 7.1.21.109600\nname = tool test\ndesc = tool test\ndate = 20261201\n"
            "rev = 3\n[TV-SIM-100]\nfile = fpga.bin\nversion = 7.1.21.109600\nformat = bin\necc = 39\n";
        std::string fpga(400, '\x5A');
        g_good = g_host.root() + "/good.qwa";
        g_junk = g_host.root() + "/junk.qwa";
        ASSERT_TRUE(write_file(g_good, zip_bytes({{"INFO", info, true}, {"fpga.bin", fpga, true}})));
        ASSERT_TRUE(write_file(g_junk, {'n', 'o', 't', ' ', 'z', 'i', 'p'}));
        // The FPGA image with the processor's base code and the adapter microcontroller's image.
        const std::vector<uint8_t> adapt =
            mcu_image({{4, {0xFF, 0x00, 0xBE, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF}}, {1, bytes_from(200, 9)}});
        info += "avrbasefile = base.bin\navrbaseversion = 1.2.9\nadaptpdifile = adapt.img\nadaptpdiversion = 9.0.0.2\n";
        // With the image of a card that has, or is to get, two virtual controllers.
        g_dp = g_host.root() + "/dp.qwa";
        ASSERT_TRUE(
            write_file(g_dp, zip_bytes({{"INFO", info + "dpfile = fpga.bin\ndpformat = bin\ndpecc = 39\n", true},
                                        {"fpga.bin", fpga, true}})));
        g_parts = g_host.root() + "/parts.qwa";
        ASSERT_TRUE(write_file(g_parts, zip_bytes({{"INFO", info, true},
                                                   {"fpga.bin", fpga, true},
                                                   {"base.bin", std::string(150, '\x42')},
                                                   {"adapt.img", std::string(adapt.begin(), adapt.end())}})));
    }
    void TearDown() override { EXPECT_TRUE(g_host.stop()); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new tool_environment);

struct outcome {
    int exit = -1;
    std::string out, err;
};

std::string slurp(int fd)
{
    std::string text;
    char b[4096];
    for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;) text.append(b, size_t(n));
    close(fd);
    return text;
}

// Runs the tool with `args`; `during` runs beside it with its process id.
outcome run_tool(const std::vector<std::string>& args, const std::function<void(pid_t)>& during = nullptr,
                 const char* program = UPDATE_TOOL)
{
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        std::vector<const char*> argv{program};
        for (const std::string& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        execv(program, const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    outcome o;
    if (during) during(pid);
    std::thread t([&] { o.err = slurp(err[0]); });
    o.out = slurp(out[0]);
    t.join();
    int status = 0;
    waitpid(pid, &status, 0);
    o.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
}

TEST(UpdateTool, TheCommandLineAsATable)
{
    const std::string none = g_host.root() + "/missing.qwa";
    const struct row {
        std::vector<std::string> args;
        int exit;
        std::string out;  // text standard output must hold (or empty)
        std::string err;
    } rows[] = {
        {{}, 2, "", "Usage: vkl-update-pellix [OPTION] qwafile"},
        {{"-h"}, 0, "Summary: vkl-update-pellix is a tool for updating Pellix firmware", ""},
        {{"--help"}, 0, "   -c, --clear-lock                clears locks placed on a device\n", ""},
        {{"-v"}, 0, "", "3.2.8.1350 halvorn@092208b77190\n"},
        {{"--bogus", g_good}, 2, "", "Usage:"},
        {{"-x", g_good}, 2, "", "Usage:"},
        // The tools' one option parser and its messages.
        {{"-Z", g_good}, 2, "", "Unknown option -- Z\n"},
        {{"--bogus=1", g_good}, 2, "", "Unknown option -- bogus=1\n"},
        {{g_good, "-P"}, 2, "", "Option requires an argument -- P\n"},
        {{g_good, "--NORaddr"}, 2, "", "Option requires an argument -- NORaddr\n"},
        {{g_good, g_good}, 2, "", "Usage:"},
        {{"-d", "/dev/kcd0"}, 2, "", "Usage:"},
        {{"-P", "TV-SIM-100", g_good}, 2, "", "Error: you must specify a device (using -s or -d) when using -P\n"},
        {{"-f", g_good}, 2, "", "Error: you must specify a device (using -s or -d) when using -f.\n"},
        {{"--split", "--merge", "-d", "/dev/kcd0", g_good},
         2,
         "",
         "Error: you cannot split and merge a drive at the same time.\n"},
        {{"--merge", "--attached", "-d", "/dev/kcd0", g_good},
         2,
         "",
         "Error: you cannot split or merge a drive when performing an attached update.\n"},
        {{"--attached", "--disable-uefi", "-d", "/dev/kcd0"},
         2,
         "",
         "Error: you cannot perform an attached update when disabling UEFI.\n"},
        {{"--NORaddr", "0x12G", g_good}, 2, "", "invalid NOR address"},
        {{"--NOROptRomAddr", "4294967296", g_good}, 2, "", "invalid NOR address"},
        {{"-l", g_junk}, 1, "", "does not appear to be a valid firmware archive"},
        {{"-l", g_good}, 0, "Firmware Archive Information:", ""},
        {{"-c", g_good}, 2, "", "Error: you must specify a device (using -d) when using -c to clear locks.\n"},
        {{"-c", "-d", "/dev/kcd0", g_good}, 0, "", ""},
        {{"-c", "-d", "/dev/kcd7", g_good}, 1, "", "Error: Could not find device '/dev/kcd7'.\n"},
        {{"-d", "/dev/kcd0", "-y", none}, 1, "", "Error: Unable to open firmware file " + none},
        {{"-d", "/dev/kcd0", "-y", g_junk}, 1, "", "Error: Invalid firmware file " + g_junk},
        // A card without a part number: what is missing and how to name it.
        {{"-d", "/dev/kcd4", "-y", g_good},
         1,
         "",
         "Error: Unable to read midprom from device '/dev/kcd4'.\n"
         "\tMissing part number required to perform function. Not reported by the card.\n"
         "\tName the card's part number with -P PART -d /dev/kcd4.\n"},
        {{"-d", "/dev/kcd4", "-y", "-p", "--fpga", "-P", "TV-SIM-100", g_good},
         0,
         " /dev/kcd4 - successfully updated controller firmware from 7.1.20.109500 to 7.1.21.109600.\n",
         ""},
        // The part number the factory wrote picks the archive's section.
        {{"-d", "/dev/kcd0", "-y", "-p", "--fpga", g_good},
         0,
         " /dev/kcd0 - successfully updated controller firmware from 7.1.20.109500 to 7.1.21.109600.\n",
         ""},
        {{"-d", "/dev/kcd0", "-y", "-P", "TV-NONE", g_good},
         1,
         "",
         "Error: Firmware file does not contain firmware for device '/dev/kcd0', part 'TV-NONE'.\n"},
        {{"-d", "/dev/kcd0", "-d", "/dev/kcd5", "-y", "-p", "-P", "TV-SIM-100", g_good},
         3,
         "",
         "Error: Could not find device '/dev/kcd5'.\n"},
        {{"-d", "/dev/kcd0", "-y", "-q", "-p", "-P", "TV-SIM-100", g_good}, 0, "", ""},
        {{"-d", "/dev/kcd0", "-y", "-p", "-P", "TV-SIM-100", "--attached", g_good},
         1,
         "Note: The --attached option is no longer required",
         "attached update"},
        {{"-d", "/dev/kcd0", "-y", "-p", "--bypass-ecc", "-P", "TV-SIM-100", g_good},
         0,
         " /dev/kcd0 - successfully updated controller firmware from 7.1.20.109500 to 7.1.21.109600.\n",
         ""},
        {{"-d", "/dev/kcd0", "-y", "-p", "--fpga", "-P", "TV-SIM-100", g_good},
         0,
         "PRETENDING: no changes are being made.",
         ""},
        {{"-d", "/dev/kcd0", "-y", "-p", "--smp", "-P", "TV-SIM-100", g_good},
         0,
         " /dev/kcd0 - already up to date 7.1.20.109500.\n",
         ""},
        // Two cards, two operations running at once.
        {{"-d", "/dev/kcd0", "-d", "/dev/kcd1", "-y", "-p", "--fpga", "-P", "TV-SIM-100", g_good},
         0,
         " /dev/kcd1 - successfully updated controller firmware from 7.1.20.109500 to 7.1.21.109600.\n",
         ""},
    };
    for (const row& r : rows) {
        std::string line;
        for (const std::string& a : r.args) line += a + " ";
        const outcome o = run_tool(r.args);
        EXPECT_EQ(o.exit, r.exit) << line << "\n" << o.out << o.err;
        EXPECT_NE(o.out.find(r.out), std::string::npos) << line << "\n" << o.out;
        EXPECT_NE(o.err.find(r.err), std::string::npos) << line << "\n" << o.err;
        if (std::find(r.args.begin(), r.args.end(), "-q") != r.args.end()) {
            EXPECT_EQ(o.out, "") << line;
        }
    }
}

// With the Driver Verifier on (its level in the registry, whatever its
// value) the tool asks first, before its usage and whatever -y says; no answer
// is a no.
TEST(UpdateTool, TheDriverVerifierQuestionComesFirst)
{
    namespace kern = talvex::kern;
    kern::reg_set_base(g_host.root() + "/registry");
    const std::string key = "SYSTEM/CurrentControlSet/Control/Session Manager/Memory Management";
    ASSERT_EQ(kern::reg_set_value(key, "VerifyDriverLevel", {kern::RegType::dword, std::vector<uint8_t>(4)}), 0);
    const std::string warning =
        "\nWARNING: Driver Verifier is currently enabled and continuing with this operation may "
        "take a VERY long time. Consider disabling Driver Verifier before proceeding.\n";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-l", g_good}, {"-y", "-l", g_good}, {}}) {
        const outcome o = run_tool(args);
        EXPECT_EQ(o.exit, 9) << o.out << o.err;
        EXPECT_EQ(o.out.rfind(warning, 0), 0u) << o.out;
        EXPECT_EQ(o.err, "");
    }
    ASSERT_EQ(kern::reg_delete_value(key, "VerifyDriverLevel"), 0);
    const outcome o = run_tool({"-l", g_good});
    EXPECT_EQ(o.exit, 0) << o.out << o.err;
    EXPECT_EQ(o.out.find("Driver Verifier"), std::string::npos) << o.out;
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Without -d the tool walks every card once and keeps those whose pipeline
// may be updated: the dual card's second pipeline is passed over (and the
// walk goes on past it), every other card gets exactly one result line.
// Before, a card passed over restarted the walk: kcd0 255 times.
TEST(UpdateTool, TheDefaultRoadWalksEveryCardOnce)
{
    const outcome o = run_tool({"-y", "-p", "--fpga", g_good});
    EXPECT_EQ(o.exit, 1) << o.out << o.err;
    for (const char* card : {"kcd0", "kcd1"})
        EXPECT_EQ(occurrences(o.out, std::string(" ") + card +
                                         " - successfully updated controller firmware from "
                                         "7.1.20.109500 to 7.1.21.109600.\n"),
                  1u)
            << card << "\n"
            << o.out << o.err;
    // A split card takes only an archive that carries the split's images.
    EXPECT_EQ(occurrences(o.out, "Warning: kcd2 - "), 1u) << o.out;
    EXPECT_EQ(occurrences(o.out + o.err, "kcd3"), 0u) << o.out << o.err;
    EXPECT_EQ(occurrences(o.err, "Error: Unable to read midprom from device 'kcd4'.\n"), 1u) << o.err;
    EXPECT_EQ(occurrences(o.out, " - "), 3u) << o.out;
}

// The fw-faults card (kcd1): its NOR block at 0x1000000 never erases, the
// base code's boot loader refuses seven pages, twelve pieces for the adapter
// microcontroller are lost. A failed run names every part that failed (the
// others were written) and the card goes on running the firmware it had.
TEST(UpdateTool, AFailedUpdateNamesItsPartsAndTheCardKeepsItsFirmware)
{
    const struct row {
        std::vector<std::string> args;
        int exit;
        std::string out, err;
        bool warned;  // the warning that the card may not start again, and the advice to retry
    } rows[] = {
        {{"--fpga", "--NORaddr", "0x1000000"},
         1,
         "Please retry failed updates before rebooting.\n",
         "Error: Firmware programming failure on device '/dev/kcd1' [FPGA].\n",
         true},
        {{"--smpbase", "--adapter-pdi"},
         1,
         "",
         "Error: Firmware programming failure on device '/dev/kcd1' [SMPBASE, SMPADAPT].\n",
         false},
        // The card still runs the firmware it came with.
        {{"-p", "--fpga"},
         0,
         " /dev/kcd1 - successfully updated controller firmware from 7.1.20.109500 to 7.1.21.109600.\n",
         "",
         false},
    };
    for (const row& r : rows) {
        std::vector<std::string> args{"-d", "/dev/kcd1", "-y", "-P", "TV-SIM-100"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        args.push_back(g_parts);
        std::string line;
        for (const std::string& a : args) line += a + " ";
        const outcome o = run_tool(args);
        EXPECT_EQ(o.exit, r.exit) << line << "\n" << o.out << o.err;
        EXPECT_NE(o.out.find(r.out), std::string::npos) << line << "\n" << o.out;
        EXPECT_NE(o.err.find(r.err), std::string::npos) << line << "\n" << o.err;
        EXPECT_EQ(o.err.find("WARNING: THIS DEVICE MAY BECOME INOPERABLE UNLESS THE\n"
                             "FIRMWARE IS SUCCESSFULLY UPDATED BEFORE THE NEXT REBOOT.\n") != std::string::npos,
                  r.warned)
            << line << "\n"
            << o.err;
    }
    EXPECT_FALSE(std::filesystem::exists(g_host.root() + "/cards/card1/fpga_firmware.bin"));
}

// -c takes no lock from a process whose update is running on the card.
TEST(UpdateTool, ClearingALockWaitsForTheRunningUpdate)
{
    int error = 0;
    dax_device_record* device = dax_device_open_by_index(0, &error);
    ASSERT_NE(device, nullptr);
    dax_register_context ctx{};
    ASSERT_EQ(dax_register_context_init(device, &ctx), 0);
    // This test is the other process: it holds the lock and its update flag is up.
    varkel_ioctl_lock lock{VARKEL_LOCK_ACQUIRE, uint32_t(getpid())};
    ASSERT_GE(dax_ioctl_request(device->handle, VARKEL_IOCTL_LOCK, &lock), 0);
    dax_update_flag_set(&ctx);
    outcome o = run_tool({"-c", "-d", "/dev/kcd0", g_good});
    EXPECT_EQ(o.exit, 7) << o.err;
    EXPECT_NE(o.err.find("a firmware update is running on '/dev/kcd0'"), std::string::npos) << o.err;
    dax_update_flag_clear(&ctx);
    o = run_tool({"-c", "-d", "/dev/kcd0", g_good});
    EXPECT_EQ(o.exit, 0) << o.err;
    dax_device_close(device);
}

// Ctrl-C while the cards are written is answered with the notice; the updates
// run to their end and decide the exit code: both cards hold the new
// firmware, the tool ends with 0 and says it was interrupted.
TEST(UpdateTool, CtrlCWaitsForTheUpdateWhichDecidesTheExitCode)
{
    int error = 0;
    dax_device_record* device = dax_device_open_by_index(0, &error);
    ASSERT_NE(device, nullptr);
    dax_register_context ctx{};
    ASSERT_EQ(dax_register_context_init(device, &ctx), 0);
    // The interrupt comes once the run has the card's update flag up (its
    // handler is in place by then). A short update can end before this
    // thread has seen the flag, or before the interrupt it sent arrives,
    // however long it waited for a processor: such a run is no interrupted
    // one, and the test runs the update again (the same image, written
    // again) until a run was interrupted. Every run ends as a good update.
    const std::vector<std::string> args{"-d",     "/dev/kcd0", "-d",         "/dev/kcd1", "-y",
                                        "--fpga", "-P",        "TV-SIM-100", g_good};
    outcome o;
    for (int run = 0; run < 50 && o.err.find("Interrupted") == std::string::npos; ++run) {
        o = run_tool(args, [&](pid_t pid) {
            // Whether the tool has ended, leaving it to be reaped by run_tool
            // (its process id stays its own until then).
            auto ended = [pid] {
                siginfo_t info{};
                return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                       info.si_pid == pid;
            };
            while ((dax_prog_read(&ctx, DAX_PROG_UPDATE_FLAG) & 1) == 0 && !ended())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (!ended()) kill(pid, SIGINT);
        });
        EXPECT_EQ(o.exit, 0) << o.out << o.err;
        for (const char* card : {"/dev/kcd0", "/dev/kcd1"})
            EXPECT_NE(o.out.find(std::string(" ") + card + " - successfully updated controller firmware"),
                      std::string::npos)
                << o.out << o.err;
    }
    dax_device_close(device);
    EXPECT_NE(o.err.find("Interrupted"), std::string::npos) << o.err;
    // The image it keeps is the card image's owner's alone, as its other files.
    for (const char* card : {"card0", "card1"}) {
        struct stat st {};
        ASSERT_EQ(stat((g_host.root() + "/cards/" + card + "/fpga_firmware.bin").c_str(), &st), 0) << card;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << card;
    }
}

// A merge of the dual card's two controllers (kcd2, kcd3) holds the other
// one, whose data the merge's format takes too, from its prepare to its
// cleanup: vkl-attach of kcd3 meanwhile is refused and names the process
// that holds it. Before, kcd3 could be attached while the merge of kcd2 ran.
TEST(UpdateTool, AMergeHoldsTheCardsOtherControllerUntilItEnds)
{
    dax_error_record e{};
    ASSERT_EQ(dax_init(DAX_ACCESS_CODE, &e), 0u) << e.message;
    dax_handle* card = nullptr;
    dax_handle* merge = nullptr;
    ASSERT_EQ(dax_tvx_create_by_name("/dev/kcd2", &card, &e), 0u) << e.message;
    ASSERT_EQ(dax_tvx_update_create_from_qwa(card, g_dp.c_str(), &merge, &e), 0u) << e.message;
    ASSERT_EQ(dax_tvx_update_set_virtual_controller_convert(merge, 1, &e), 0u) << e.message;
    ASSERT_EQ(dax_tvx_update_validate(merge, &e), 0u) << e.message;
    auto* inner = dax::tvx_update_handle::downcast(dax_from_handle(merge));
    ASSERT_TRUE(inner->vc_change_planned());
    ASSERT_EQ(inner->prepare(&e), 0u) << e.message;
    const outcome held = run_tool({"/dev/kcd3"}, nullptr, ATTACH_TOOL);
    EXPECT_EQ(held.exit, 7) << held.out << held.err;
    EXPECT_NE(held.err.find("Error: Device '/dev/kcd3' had an error while attaching. The card is held by process " +
                            std::to_string(getpid()) + " (a firmware update or a merge of its virtual controllers)"),
              std::string::npos)
        << held.err;
    EXPECT_EQ(inner->cleanup(&e), 0u) << e.message;
    // Released: the attach goes on to what the card itself answers.
    const outcome after = run_tool({"/dev/kcd3"}, nullptr, ATTACH_TOOL);
    EXPECT_EQ(after.err.find("held by process"), std::string::npos) << after.err;
    dax_destroy(&merge, nullptr);
    dax_destroy(&card, nullptr);
    dax_fini();
}

// The merge itself, the last test (the dual card is configured for one
// controller from then on): after the firmware line, which names the same
// version on both sides, the tool says that the card was merged and what
// comes next. Before, nothing said that the card had changed.
TEST(UpdateTool, AMergeSaysWhatItDid)
{
    const outcome o = run_tool({"-y", "--merge", "-d", "/dev/kcd2", g_dp});
    EXPECT_EQ(o.exit, 0) << o.out << o.err;
    EXPECT_NE(o.out.find(" /dev/kcd2 - successfully updated controller firmware from 7.1.20.109500 to 7.1.21.109600.\n"
                         " /dev/kcd2 - virtual controllers merged into one: it comes up at the driver's next start, "
                         "to be low-level formatted (vkl-format) before it attaches.\n"),
              std::string::npos)
        << o.out << o.err;
    EXPECT_EQ(o.out.find("split into"), std::string::npos) << o.out;
}

}  // namespace
