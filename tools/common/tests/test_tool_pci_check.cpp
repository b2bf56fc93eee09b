// vkl-pci-check as root runs it against talvex_dax on two small simulated
// cards whose root port above kcd0 has latched link errors (machine.ini's
// link_errors): the tree of root, bridges and cards with bandwidths and
// firmware; the errors reported, kept by -n and cleared otherwise; error
// reporting enabled (-e), the cards' read-request size set (-O, -o), the link
// retrained (-r), disabled and enabled again (-d); the configuration dump (-vv); and the
// command lines that reach the driver. Each register is checked through the
// driver's own configuration request.
#include "tools/common/tests/support/reader_machine.h"
#include "tools/common/tests/support/tool_run.h"

#include "lib/core/dax_device.h"
#include "lib/core/dax_ioctl.h"
#include "talvex/ioctl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using talvex::test::has;
using talvex::test::run_tool;
using talvex::test::show;
using talvex::test::tool_options;
using talvex::test::tool_result;

// The PCI Express capability: 0x40 on the root ports, 0x60 on the cards.
constexpr uint32_t kPortCap = 0x40, kCardCap = 0x60;

uint32_t config16(uint32_t bus, uint32_t device, uint32_t offset)
{
    varkel_ioctl_pci_config r{};
    r.bus = bus;
    r.device = device;
    r.offset = offset;
    r.width = 1;
    r.valid = 1;
    dax_device_record* dev = dax_device_open_index(0);
    EXPECT_NE(dev, nullptr);
    if (!dev) return ~0u;
    EXPECT_EQ(dax_ioctl_request(dev->handle, VARKEL_IOCTL_READ_PCI_CONFIG, &r), 0);
    dax_device_close(dev);
    return r.value;
}

class PciCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!talvex::test::reader_machine()) GTEST_SKIP() << "no host";
    }
    static tool_result check(std::vector<std::string> args, const std::string& input = "")
    {
        args.insert(args.begin(), VKL_PCI_CHECK);
        tool_options o;
        o.input = input;
        return run_tool(args, o);
    }
    // The part of a report from `head` to the blank line before the next
    // function's, its last newline kept.
    static std::string section(const std::string& report, const std::string& head)
    {
        const size_t at = report.find(head);
        if (at == std::string::npos) return "";
        const size_t end = report.find("\n\n", at);
        return report.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }
};

TEST_F(PciCheck, ReportsAnInjectedErrorAndClearsItUnlessToldToWriteNothing)
{
    ASSERT_EQ(config16(0, 1, kPortCap + 10), 0x5u) << "the injected errors";
    // -n: nothing is written, so the errors stay and the report says so.
    tool_result r = check({"-y", "-n"});
    ASSERT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.err, "");
    // The tree: the root with what the cards need, a bridge per card, each
    // card below its bridge with its firmware.
    EXPECT_TRUE(has(r.out, "\nRoot Bridge PCIe 16000 MB/sec needed max\nHost bridge\n")) << show(r);
    const std::string port1 = section(r.out, "Bridge 0000:00:01.0 (01-01) (7c4b:0101)\n");
    EXPECT_TRUE(has(port1, "      PCI bridge\n          Needed 8000 MB/sec Avail 16000 MB/sec\n")) << r.out;
    EXPECT_TRUE(has(port1,
                    "        Current status: 0x0005\n"
                    "        * Correctable Error(s): Detected\n"
                    "        * Fatal Error(s): Detected\n"))
        << port1;
    EXPECT_TRUE(has(port1, "    Clearing Errors\n          Errors 0x5 not cleared\n")) << port1;
    EXPECT_FALSE(has(port1, "None")) << "level 1 lines need -v\n" << port1;
    EXPECT_TRUE(has(section(r.out, "Bridge 0000:00:02.0 (02-02)"), "Current status: 0x0000\n")) << r.out;
    const std::string card = section(r.out, "Pellix 0000:01:00.0 (2101) ");
    EXPECT_TRUE(has(card,
                    "Pellix 0000:01:00.0 (2101) Firmware 109500\n"
                    "            Varkel Pellix flash storage controller\n"
                    "              Current control settings: 0x2810\n"))
        << r.out;
    EXPECT_TRUE(has(card, "                Max read size: 512\n")) << card;
    EXPECT_TRUE(has(card, "                Slot Power limit: 25.0W (25000mw)\n")) << card;
    EXPECT_TRUE(has(card, "              Current link_status: 0x00001083\n                Link width is 8 lanes\n"))
        << card;
    EXPECT_TRUE(has(r.out, "Pellix 0000:02:00.0 (2101) Firmware 109500\n")) << r.out;
    EXPECT_EQ(config16(0, 1, kPortCap + 10), 0x5u) << "-n writes nothing";

    r = check({"-y"});
    EXPECT_EQ(r.status, 0) << show(r);
    const std::string cleared = section(r.out, "Bridge 0000:00:01.0");
    EXPECT_TRUE(has(cleared, "        * Fatal Error(s): Detected\n          Clearing Errors\n")) << cleared;
    EXPECT_FALSE(has(cleared, "not cleared")) << cleared;
    EXPECT_EQ(config16(0, 1, kPortCap + 10), 0u);

    r = check({"-y", "-v"});
    EXPECT_TRUE(has(section(r.out, "Bridge 0000:00:01.0"),
                    "        Current status: 0x0000\n"
                    "          Correctable Error(s): None\n"
                    "          Non-Fatal Error(s): None\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "          Maximum link speed: 8.0 Gb/s per lane\n          Maximum link width: 16 lanes\n"))
        << r.out;
    EXPECT_TRUE(
        has(r.out, "                Not modifying link enabled state\n                Not forcing retrain of link\n"))
        << r.out;
}

TEST_F(PciCheck, SettingsAreWrittenAsAsked)
{
    // -e enables error reporting on every function reported; -O 0 lowers the
    // cards' read-request size to 128 bytes.
    tool_result r = check({"-y", "-e", "-O", "0"});
    ASSERT_EQ(r.status, 0) << show(r);
    EXPECT_TRUE(has(r.out, "    Correctable Error Reporting: disabled, enabling now\n")) << r.out;
    EXPECT_TRUE(has(r.out, "    Changing max read request size from 512 to 128\n")) << r.out;
    EXPECT_EQ(config16(0, 1, kPortCap + 8) & 0xF, 0xFu);
    EXPECT_EQ(config16(1, 0, kCardCap + 8), 0x081Fu);
    EXPECT_EQ(config16(2, 0, kCardCap + 8), 0x081Fu);
    // -o raises a size below 512 to 512 and warns of the small one it found;
    // -O above 5 means 4096.
    r = check({"-y", "-o"});
    EXPECT_TRUE(has(r.out, "    Correctable Error Reporting: enabled\n")) << r.out;
    EXPECT_TRUE(has(r.out,
                    "    WARNING: Performance reduced with max read request size 128\n"
                    "                Changing max read request size from 128 to 512\n"))
        << r.out;
    EXPECT_EQ(config16(1, 0, kCardCap + 8), 0x281Fu);
    r = check({"-y", "--optimize=7"});
    EXPECT_TRUE(has(r.out, "    Changing max read request size from 512 to 4096\n")) << r.out;
    EXPECT_EQ(config16(1, 0, kCardCap + 8) >> 12, 5u);
    r = check({"-y", "-n", "-O", "2"});
    EXPECT_TRUE(has(r.out, "    Changing max read request size from 4096 to 512\n")) << r.out;
    EXPECT_EQ(config16(1, 0, kCardCap + 8) >> 12, 5u) << "-n writes nothing";
    r = check({"-y", "-O", "2"});
    EXPECT_EQ(config16(1, 0, kCardCap + 8), 0x281Fu);

    // A retrain is written (the bit reads 0 again).
    r = check({"-y", "-r"});
    EXPECT_TRUE(has(r.out, "              Current link_control: 0x00000000\n                Forcing retrain of link\n"))
        << r.out;

    // -d 1 disables every card's link, -d 0 enables it again.
    r = check({"-y", "-d", "1"});
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_TRUE(has(section(r.out, "Pellix 0000:01:00.0"), "    Disabling link\n")) << r.out;
    EXPECT_TRUE(has(section(r.out, "Pellix 0000:02:00.0"), "    Disabling link\n")) << r.out;
    EXPECT_EQ(config16(1, 0, kCardCap + 16) & 0x10, 0x10u);
    EXPECT_EQ(config16(2, 0, kCardCap + 16) & 0x10, 0x10u);
    r = check({"-y", "-d", "0"});
    EXPECT_TRUE(has(r.out, "    Enabling link\n")) << r.out;
    EXPECT_EQ(config16(1, 0, kCardCap + 16) & 0x10, 0u);
    EXPECT_EQ(config16(2, 0, kCardCap + 16) & 0x10, 0u);

    // -vv: each function's configuration space, rows of zeros as one "*".
    r = check({"-y", "-vv", "-f"});
    EXPECT_TRUE(has(r.out, "000: 4b 7c 00 01 00 00 00 00 01 00 00 06 00 00 00 00\n*\n")) << "the host bridge\n"
                                                                                         << r.out;
    EXPECT_TRUE(has(r.out, "            000: 4b 7c 01 21 ")) << r.out;
}

// Asked first, unless -y: no probing without a yes.
TEST_F(PciCheck, AsksBeforeProbing)
{
    tool_result r = check({}, "maybe\ny\n");
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.err,
              "This utility directly probes the pci configuration ports.\n"
              "There are possible system stability risks in doing this.\n"
              "Do you wish to continue [y/n]? "
              "This utility directly probes the pci configuration ports.\n"
              "There are possible system stability risks in doing this.\n"
              "Do you wish to continue [y/n]? ");
    EXPECT_TRUE(has(r.out, "Root Bridge PCIe")) << r.out;
    r = check({"-v"}, "N\n");
    EXPECT_EQ(r.status, 1) << show(r);
    EXPECT_TRUE(has(r.err, "Aborted.\n")) << show(r);
    EXPECT_EQ(r.out, "");
}

}  // namespace
