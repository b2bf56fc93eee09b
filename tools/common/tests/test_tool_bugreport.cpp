// vkl-bugreport as root runs it against talvex_dax on two small simulated
// cards: the bundle holds each tool's output for each card (the erase counts
// and media event logs as the tools print them), the system facts, the event
// log and the registry dump, and the optional agent's own file; it unpacks
// with tar; its archive is its user's alone and the folder it was packed
// from is gone; and no program is taken from the current directory, whatever
// PATH says.
#include "tools/common/tests/support/reader_machine.h"
#include "tools/common/tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using talvex::test::has;
using talvex::test::run_tool;
using talvex::test::show;
using talvex::test::tool_options;
using talvex::test::tool_result;

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_script(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), 0755);
}

TEST(Bundle, HoldsEachToolsOutputAndTheSystemFactsAndUnpacksWithTar)
{
    talvex::test::host_process* host = talvex::test::reader_machine();
    if (!host) GTEST_SKIP() << "no host";
    const std::string cwd = host->root() + "/report-here", bin = host->root() + "/agent-bin";
    ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    // An installed agent: writes its snapshot where -o says.
    write_script(bin + "/vkl-agent", "#!/bin/sh\n[ \"$1\" = -o ] && echo \"agent snapshot\" > \"$2\"\n");
    // Programs in the current directory are never run, though PATH names it
    // (an empty entry and ".").
    for (const char* name : {"lbr-status", "vkl-status", "tar", "uname"})
        write_script(cwd + "/" + name, "#!/bin/sh\ntouch \"" + cwd + "/ran-from-cwd\"\n");

    tool_options o;
    o.cwd = cwd;
    o.env = {{"PATH", ":.:" + bin + ":/usr/bin:/bin"}};
    const tool_result r = run_tool({VKL_BUGREPORT}, o);
    ASSERT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.err, "") << show(r);
    const std::string head = "Report output: ";
    ASSERT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
    const std::string folder = r.out.substr(head.size(), r.out.find(".tar.gz\n") - head.size());
    EXPECT_EQ(folder.size(), std::string("vkl-bugreport-20261214_150000").size()) << folder;
    EXPECT_EQ(r.out, head + folder +
                         ".tar.gz\n"
                         "Generating bug report.  Please wait, this may take awhile...\n" +
                         std::string(60, '-') +
                         "\n"
                         "Gathering all Windows Event Logs...DONE\n"
                         "Gathering Varkel Windows Event Logs...DONE\n"
                         "Gathering System Information...DONE\n"
                         "Running vkl utilities...DONE\n"
                         "Compressing to tar.gz file...DONE\n"
                         "Bug report has successfully been created: " +
                         folder +
                         ".tar.gz\n"
                         "  Please attach this file to your support case.\n"
                         "  If you do not have an open support case for this issue, please open a support\n"
                         "  case with a problem description and then attach this file to your new case.\n");
    struct stat st;
    // Only the archive stays: the folder it was packed from is gone.
    EXPECT_NE(stat((cwd + "/" + folder).c_str(), &st), 0) << "the unpacked folder stayed";
    ASSERT_EQ(stat((cwd + "/" + folder + ".tar.gz").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(stat((cwd + "/ran-from-cwd").c_str(), &st), 0) << "a program of the current directory ran";

    // Unpacked with tar: every file listed, in the order produced.
    const std::string out = host->root() + "/unpacked";
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    tool_result t = run_tool({"tar", "-tzf", cwd + "/" + folder + ".tar.gz"});
    ASSERT_EQ(t.status, 0) << show(t);
    std::vector<std::string> listed;
    std::istringstream lines(t.out);
    for (std::string line; std::getline(lines, line);) listed.push_back(line.substr(folder.size() + 1));
    std::vector<std::string> expected = {"vkl-syslog-all.txt",
                                         "vkl-syslog.txt",
                                         "System.jsonl",
                                         "sysinfo.txt",
                                         "vkl-status_-a.txt",
                                         "vkl-status_-fj_-U.txt",
                                         "vkl-pci-check_-y.txt",
                                         "vkl-pci-check_-y_-v.txt",
                                         "vkl-pci-check_-y_-f.txt",
                                         "vkl-pci-check_-y_-vvf.txt",
                                         "vkl-agent_-o_CON.txt",
                                         "vkl-proctl_-a.txt",
                                         "vkl-config_-e.txt",
                                         "vkl-win-dump-reg.txt"};
    for (const char* card : {"kcd0", "kcd1"})
        for (const std::string& f :
             {std::string("vkl-get-erase-count__dev_"), std::string("vkl-get-erase-count_-b__dev_"),
              std::string("vkl-read-lebmap__dev_"), std::string("vkl-read-lebmap_-m__dev_")})
            expected.push_back(f + card + ".txt");
    EXPECT_EQ(listed, expected) << t.out;
    t = run_tool({"tar", "-xzf", cwd + "/" + folder + ".tar.gz", "-C", out});
    ASSERT_EQ(t.status, 0) << show(t);
    const std::string dir = out + "/" + folder + "/";

    // Each tool's output as the tool itself prints it.
    const struct {
        const char* file;
        std::vector<std::string> argv;
    } same[] = {
        {"vkl-read-lebmap__dev_kcd0.txt", {VKL_READ_LEBMAP, "/dev/kcd0"}},
        {"vkl-read-lebmap_-m__dev_kcd0.txt", {VKL_READ_LEBMAP, "-m", "/dev/kcd0"}},
        {"vkl-get-erase-count__dev_kcd0.txt", {VKL_GET_ERASE_COUNT, "/dev/kcd0"}},
        {"vkl-get-erase-count_-b__dev_kcd0.txt", {VKL_GET_ERASE_COUNT, "-b", "/dev/kcd0"}},
    };
    for (const auto& s : same) {
        const tool_result direct = run_tool(s.argv);
        EXPECT_EQ(slurp(dir + s.file), direct.out + direct.err) << s.file;
    }
    EXPECT_TRUE(has(slurp(dir + "vkl-pci-check_-y_-vvf.txt"), "Root Bridge PCIe 16000 MB/sec needed max\n"));
    EXPECT_TRUE(has(slurp(dir + "vkl-pci-check_-y_-vvf.txt"), "000: 4b 7c 01 21 "));
    EXPECT_TRUE(has(slurp(dir + "vkl-proctl_-a.txt"), std::string(79, '-') + "\nvarkel/version\n"));
    EXPECT_TRUE(has(slurp(dir + "vkl-config_-e.txt"), "GROOMER_LOW_WATER_DELTA_HPCNT = "))
        << slurp(dir + "vkl-config_-e.txt");
    EXPECT_TRUE(has(slurp(dir + "vkl-status_-fj_-U.txt"), "{")) << slurp(dir + "vkl-status_-fj_-U.txt");
    EXPECT_TRUE(has(slurp(dir + "vkl-syslog.txt"), " - INFO - Varkel_Event_Provider - Varkel Talvex DAX v"));
    EXPECT_EQ(slurp(dir + "System.jsonl").substr(0, 9), "{\"time\":\"");
    EXPECT_EQ(slurp(dir + "vkl-agent_-o_CON.txt"), "agent snapshot\n");
    // The system facts.
    const std::string facts = slurp(dir + "sysinfo.txt");
    EXPECT_TRUE(has(facts, "uname -a\n" + std::string(79, '=') + "\nLinux ")) << facts.substr(0, 400);
    EXPECT_TRUE(has(facts, "/etc/os-release\n" + std::string(79, '=') + "\n")) << facts.substr(0, 400);
    EXPECT_TRUE(has(facts, "/proc/meminfo\n" + std::string(79, '=') + "\nMemTotal:")) << facts.substr(0, 400);
    // The registry: the driver's key with its subkeys and values; a key the
    // machine does not have is named as such.
    const std::string registry = slurp(dir + "vkl-win-dump-reg.txt");
    EXPECT_TRUE(
        has(registry, std::string(79, '=') +
                          "\nRegistry dump of HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\talvex_dax\n" +
                          std::string(79, '=') +
                          "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\talvex_dax]\n"))
        << registry;
    EXPECT_TRUE(has(registry, "\"serial_number\"=\"")) << registry;
    EXPECT_TRUE(has(registry, "Failed to dump registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\Varkel\n")) << registry;
    EXPECT_FALSE(has(registry, "cannot read")) << registry;
}

}  // namespace
