// The card readers as a new user runs them, against talvex_dax on two small
// simulated cards: vkl-read-lebmap dumping the media event log and the LEB
// map of a card whose pads the driver retired (both matching what the card
// itself answers), into a file only once the card is open and never through
// a symbolic link; vkl-get-erase-count matching the card's own erase counts
// in its table, histogram and summary; vkl-beacon
// switching the card's beacon and printing its PCI address; vkl-win-syslog
// listing the driver's entries of the system event log (with -a all of
// them), in order, with their data texts; vkl-proctl listing the driver's
// information tree and reading its keys; and each tool's
// command line where it reaches the cards, as a table (the rows that need
// no card are in test_tool_usage.cpp).
#include "tools/common/tests/support/reader_machine.h"
#include "tools/common/tests/support/tool_run.h"

#include "lib/api/dax.h"
#include "lib/core/dax_access.h"
#include "lib/core/dax_device.h"
#include "lib/core/dax_ioctl.h"
#include "lib/core/dax_mel.h"
#include "lib/core/dax_requests.h"
#include "talvex/ioctl_lebmap.h"
#include "talvex/ioctl_media.h"
#include "talvex/ioctl_sensors.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using talvex::test::has;
using talvex::test::run_tool;
using talvex::test::show;
using talvex::test::tool_options;
using talvex::test::tool_result;

std::string tool_path(const std::string& name)
{
    if (name == "vkl-read-lebmap") return VKL_READ_LEBMAP;
    if (name == "vkl-get-erase-count") return VKL_GET_ERASE_COUNT;
    if (name == "vkl-beacon") return VKL_BEACON;
    if (name == "vkl-win-syslog") return VKL_WIN_SYSLOG;
    if (name == "vkl-proctl") return VKL_PROCTL;
    if (name == "vkl-attach") return VKL_ATTACH;
    if (name == "vkl-sure-erase") return VKL_SURE_ERASE;
    return name;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The pads of this LEB fail ECC; the driver retires them.
constexpr uint32_t kPadLeb = 5;

// The program's one driver host, started before its first test and stopped
// after its last (every test source of the program shares it).
class ReaderMachine : public ::testing::Environment {
public:
    void SetUp() override
    {
        host_ = new talvex::test::host_process;
        std::string reason;
        // The root port above kcd0 has latched link errors for the PCIe check.
        if (!host_->start_machine({{"small", "standard", "", "link_errors = 0x5\n"}, {"small", "no-map", ""}},
                                  &reason)) {
            ADD_FAILURE() << reason;
            return;
        }
        setenv("TALVEX_ROOT", host_->root().c_str(), 1);
        // Card 0's history, through the driver's own add-event request.
        dax_device_record* dev = dax_device_open_index(0);
        ASSERT_NE(dev, nullptr);
        dax_mel_event_record pads{};
        pads.leb = kPadLeb;
        pads.op = DAX_MEL_OP_ECC;
        pads.u.counts[1] = 3;
        pads.u.counts[2] = 9;
        pads.timestamp = 1'700'000'000;
        EXPECT_EQ(dax_add_mel_event(dev->handle, &pads), 0);
        dax_device_close(dev);
        started_ = true;
    }
    void TearDown() override
    {
        if (host_) host_->stop();
        delete host_;
        host_ = nullptr;
    }
    static talvex::test::host_process* host_;
    static bool started_;
};

talvex::test::host_process* ReaderMachine::host_ = nullptr;
bool ReaderMachine::started_ = false;
[[maybe_unused]] ::testing::Environment* const machine = ::testing::AddGlobalTestEnvironment(new ReaderMachine);

}  // namespace

talvex::test::host_process* talvex::test::reader_machine()
{
    return ReaderMachine::started_ ? ReaderMachine::host_ : nullptr;
}

namespace {

class CardReaders : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_ = talvex::test::reader_machine();
        if (!host_) GTEST_SKIP() << "no host";
    }
    static tool_result tool(const std::string& name, std::vector<std::string> args, tool_options options = {})
    {
        args.insert(args.begin(), tool_path(name));
        return run_tool(args, options);
    }
    talvex::test::host_process* host_ = nullptr;
};

// The card's media event log as indented XML, read by this process.
std::string card_log(const char* device)
{
    dax_error_record err{};
    std::string text;
    dax_handle* card = nullptr;
    dax_handle* log = nullptr;
    if (dax_init(DAX_ACCESS_CODE, &err) == 0 && dax_tvx_create_by_name(device, &card, &err) == 0 &&
        dax_tvx_mel_create(&log, &err) == 0 && dax_tvx_mel_read_from_tvx(log, card, &err) == 0) {
        (void)dax_tvx_mel_set_pretty_print(log, 1, nullptr);
        const char* xml = nullptr;
        if (dax_tvx_mel_write_to_xml(log, &xml, &err) == 0 && xml) text = xml;
    }
    if (log) dax_destroy(&log, nullptr);
    if (card) dax_destroy(&card, nullptr);
    dax_fini();
    return text;
}

varkel_ioctl_leb_map_entries map_entry(uint32_t slot, uint32_t leb)
{
    varkel_ioctl_leb_map_entries r{};
    r.leb = uint16_t(leb);
    dax_device_record* dev = dax_device_open_index(slot);
    EXPECT_NE(dev, nullptr);
    if (!dev) return r;
    EXPECT_EQ(dax_ioctl_request(dev->handle, VARKEL_IOCTL_GET_LEB_MAP_ENTRIES, &r), 0);
    dax_device_close(dev);
    return r;
}

// The numbers after the '|' of the map line that starts with `head`.
std::vector<uint32_t> map_row(const std::string& text, const std::string& head)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t bar = line.find('|');
        if (bar == std::string::npos || line.compare(0, head.size(), head) != 0) continue;
        std::istringstream cells(line.substr(bar + 1));
        std::vector<uint32_t> values;
        uint32_t v;
        while (cells >> v) values.push_back(v);
        return values;
    }
    return {};
}

TEST_F(CardReaders, LogAndMapOfACardWithRetiredPadsMatchTheCard)
{
    const std::string expected = card_log("/dev/kcd0");
    ASSERT_TRUE(has(expected, "retire_chips")) << expected;
    tool_result r = tool("vkl-read-lebmap", {"/dev/kcd0"});
    ASSERT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");

    // Into a file: the same text.
    const std::string file = host_->root() + "/mel.xml";
    r = tool("vkl-read-lebmap", {"/dev/kcd0", file});
    ASSERT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(slurp(file), expected);

    // The map: each LEB's pads as the card's map entries hold them, the
    // failed pads of kPadLeb retired.
    r = tool("vkl-read-lebmap", {"-m", "/dev/kcd0"});
    ASSERT_EQ(r.status, 0) << show(r);
    const std::vector<uint32_t> banks = map_row(r.out, "    Bank"), planes = map_row(r.out, "   Plane"),
                                pads = map_row(r.out, "     Pad");
    ASSERT_FALSE(pads.empty()) << r.out;
    ASSERT_EQ(banks.size(), pads.size());
    ASSERT_EQ(planes.size(), pads.size());
    for (uint32_t leb : {0u, 2u, kPadLeb}) {
        char head[16];
        std::snprintf(head, sizeof head, "%6u", leb);
        const std::vector<uint32_t> row = map_row(r.out, head);
        ASSERT_EQ(row.size(), pads.size()) << leb << "\n" << r.out;
        const varkel_ioctl_leb_map_entries entry = map_entry(0, leb);
        uint32_t retired = 0;
        for (size_t i = 0; i < pads.size(); ++i) {
            EXPECT_EQ(row[i], entry.pad_mask[banks[i]][planes[i]] >> pads[i] & 1u) << "LEB " << leb << " chip " << i;
            retired += row[i] == 0;
        }
        EXPECT_EQ(retired > 0, leb == kPadLeb) << r.out;
    }
}

// The output file is touched only once the card is open, and a symbolic link
// in its place is refused, whatever it points at.
TEST_F(CardReaders, DumpFileIsOpenedAfterTheCardAndNotThroughALink)
{
    const std::string file = host_->root() + "/kept.xml";
    {
        std::ofstream(file) << "kept";
    }
    tool_result r = tool("vkl-read-lebmap", {"/dev/kcd7", file});
    EXPECT_EQ(r.status, 3) << show(r);
    EXPECT_TRUE(has(r.err, "Error: Unable to open /dev/kcd7: ")) << show(r);
    EXPECT_EQ(slurp(file), "kept");

    const std::string link = host_->root() + "/link.xml";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    r = tool("vkl-read-lebmap", {"/dev/kcd0", link});
    EXPECT_EQ(r.status, 1) << show(r);
    EXPECT_TRUE(has(r.err, "Error: Unable to create file for writing: ")) << show(r);
    EXPECT_EQ(slurp(file), "kept");
    r = tool("vkl-read-lebmap", {"/dev/kcd0", host_->root() + "/no/such/dir.xml"});
    EXPECT_EQ(r.status, 1) << show(r);
    EXPECT_TRUE(has(r.err, "Error: Unable to create file for writing: No such file or directory")) << show(r);
}

std::vector<uint32_t> card_erase_counts(uint32_t slot)
{
    dax_device_record* dev = dax_device_open_index(slot);
    EXPECT_NE(dev, nullptr);
    if (!dev) return {};
    std::vector<uint32_t> buffer(4 + 4096, 0);
    buffer[1] = 4096;
    EXPECT_EQ(dax_ioctl_request(dev->handle, VARKEL_IOCTL_GET_ERASE_COUNTS, buffer.data()), 0);
    dax_device_close(dev);
    return std::vector<uint32_t>(buffer.begin() + 4, buffer.begin() + 4 + buffer[2]);
}

TEST_F(CardReaders, EraseCountsTableHistogramAndSummaryMatchTheCard)
{
    const std::vector<uint32_t> counts = card_erase_counts(0);
    ASSERT_GT(counts.size(), 12u);
    ASSERT_GT(counts.size(), 12u);
    std::string table = "Erase counts for all blocks on device '/dev/kcd0':\nBlock\tErases\n";
    std::map<uint32_t, int> histogram;
    double sum = 0;
    uint32_t low = UINT32_MAX, high = 0;
    char line[64];
    for (size_t i = 0; i < counts.size(); ++i) {
        std::snprintf(line, sizeof line, "%5d %8u\n", int(i), counts[i]);
        table += line;
        ++histogram[counts[i]];
        sum += counts[i];
        low = std::min(low, counts[i]);
        high = std::max(high, counts[i]);
    }
    const double average = sum / double(counts.size());
    double squares = 0;
    for (uint32_t c : counts) squares += (c - average) * (c - average);
    char summary[256];
    std::snprintf(summary, sizeof summary, "\n Total blocks: %zu\n Min: %8u\n Max: %8u\n Avg: %11.2f\n SD:  %11.2f\n\n",
                  counts.size(), low, high, average, std::sqrt(squares / double(counts.size())));
    std::string histo = "Count\tLEBs\n";
    for (const auto& [count, lebs] : histogram) {
        std::snprintf(line, sizeof line, "%7u %7d\n", count, lebs);
        histo += line;
    }

    tool_result r = tool("vkl-get-erase-count", {"/dev/kcd0"});
    ASSERT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, table + summary);
    const std::string heading = "Erase counts for all blocks on device '/dev/kcd0':\n";
    r = tool("vkl-get-erase-count", {"-s", "/dev/kcd0"});
    EXPECT_EQ(r.out, heading + summary) << show(r);
    r = tool("vkl-get-erase-count", {"-H", "/dev/kcd0"});
    EXPECT_EQ(r.out, heading + histo + summary) << show(r);
    r = tool("vkl-get-erase-count", {"-s", "--histogram", "/dev/kcd0"});
    EXPECT_EQ(r.out, heading + histo + summary) << show(r);
    EXPECT_EQ(r.status, 0);

    // Retired blocks: those whose chips the map has retired (LEB kPadLeb's
    // pads), with their summary over them alone.
    r = tool("vkl-get-erase-count", {"-b", "/dev/kcd0"});
    EXPECT_EQ(r.status, 0) << show(r);
    const std::string retired_head = "Erase counts for retired blocks on device '/dev/kcd0':\nBlock\tErases\n";
    ASSERT_EQ(r.out.compare(0, retired_head.size(), retired_head), 0) << r.out;
    std::istringstream rows(r.out.substr(retired_head.size()));
    std::vector<uint32_t> retired;
    int leb = 0;
    uint32_t count = 0;
    std::string text;
    bool pad_leb = false;
    while (std::getline(rows, text) && std::sscanf(text.c_str(), "%d %u", &leb, &count) == 2) {
        ASSERT_LT(size_t(leb), counts.size());
        EXPECT_EQ(count, counts[size_t(leb)]) << leb;
        EXPECT_EQ(map_entry(0, uint32_t(leb)).retired == 2 || leb == int(kPadLeb), true) << leb;
        retired.push_back(count);
        pad_leb |= leb == int(kPadLeb);
    }
    EXPECT_TRUE(pad_leb) << "LEB " << kPadLeb << " is retired\n" << r.out;
    ASSERT_FALSE(retired.empty());
    double rsum = 0, rsquares = 0;
    for (uint32_t c : retired) rsum += c;
    for (uint32_t c : retired) rsquares += (c - rsum / double(retired.size())) * (c - rsum / double(retired.size()));
    std::snprintf(summary, sizeof summary, "\n Total blocks: %zu\n Min: %8u\n Max: %8u\n Avg: %11.2f\n SD:  %11.2f\n\n",
                  counts.size(), *std::min_element(retired.begin(), retired.end()),
                  *std::max_element(retired.begin(), retired.end()), rsum / double(retired.size()),
                  std::sqrt(rsquares / double(retired.size())));
    EXPECT_TRUE(has(r.out, summary)) << r.out;
    // A card whose map retired nothing reports no block.
    r = tool("vkl-get-erase-count", {"-b", "-s", "/dev/kcd1"});
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, "Erase counts for retired blocks on device '/dev/kcd1':\n\nNo matching LEB's found.\n");
}

TEST_F(CardReaders, BeaconSwitchesTheCardsBeacon)
{
    auto card_beacon = [](uint32_t slot = 0) {
        dax_device_record* dev = dax_device_open_index(slot);
        varkel_ioctl_beacon b{VARKEL_BEACON_QUERY, 0};
        EXPECT_EQ(dax_ioctl_request(dev->handle, VARKEL_IOCTL_BEACON, &b), 0);
        dax_device_close(dev);
        return b.state;
    };
    tool_result r = tool("vkl-beacon", {"-1", "/dev/kcd0"});
    ASSERT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, "/dev/kcd0 beacon ON\n");
    EXPECT_EQ(card_beacon(), 1u);
    r = tool("vkl-beacon", {"-p", "/dev/kcd0"});
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, "PCI address: 1:0.0\n/dev/kcd0 beacon ON\n");
    r = tool("vkl-beacon", {"-1", "-0", "/dev/kcd0"});
    EXPECT_EQ(r.out, "/dev/kcd0 beacon OFF\n") << show(r);
    EXPECT_EQ(card_beacon(), 0u);
    r = tool("vkl-beacon", {"--ppci", "/dev/kcd1"});
    EXPECT_EQ(r.out, std::string("PCI address: 2:0.0\n/dev/kcd1 beacon ") + (card_beacon(1) ? "ON\n" : "OFF\n"))
        << show(r);
}

TEST_F(CardReaders, EventLogExportedWithFilters)
{
    const std::string log = host_->root() + "/eventlog/System.jsonl";
    {
        std::ofstream out(log, std::ios::app);
        out << "{\"time\":\"2026-01-02T03:04:05.000006Z\",\"provider\":\"other_service\",\"event_id\":7,\"level\":2,"
               "\"message\":\"m\",\"data\":{\"Zeta\":\"first\",\"Alpha\":\"second \\\"Zeta\\\":\",\"Empty\":\"\"}}\n"
            << "{\"time\":\"2026-01-02T03:04:06Z\",\"provider\":\"other_service\",\"event_id\":8,\"level\":5,"
               "\"message\":\"verbose\",\"data\":{}}\n"
            << "{\"time\":\"2026-01-02T03:04:07Z\",\"provider\":\"\",\"event_id\":9,\"level\":0,\"message\":\"\","
               "\"data\":{}}\n"
            << "{\"time\":\"2026-01-02T03:04:08Z\",\"provider\":\"talvex_dax\",\"event_id\":3,\"level\":3,"
               "\"message\":\"w\",\"data\":{\"ErrorCode\":\"3\"}}\n"
            << "not json\n";
    }
    tool_result r = tool("vkl-win-syslog", {});
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_TRUE(has(r.out, " - INFO - Varkel_Event_Provider - Varkel Talvex DAX v 3.2.8.1350 halvorn@092208b77190"))
        << show(r);
    EXPECT_TRUE(has(r.out, "Z - INFO - Varkel_Event_Provider - DAX configuration hash: ")) << show(r);
    EXPECT_TRUE(has(r.out, "2026-01-02T03:04:08Z - WARN - talvex_dax - 3\n")) << show(r);
    EXPECT_FALSE(has(r.out, "other_service")) << show(r);
    EXPECT_FALSE(has(r.out, "Unknown")) << show(r);
    EXPECT_EQ(r.err, "Failed to parse entry!\nFailed to parse some log entries.\n");

    // A user who may not read the log is told so, and the export fails.
    if (const passwd* nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr) {
        tool_options as_nobody;
        as_nobody.uid = nobody->pw_uid;
        const tool_result denied = tool("vkl-win-syslog", {}, as_nobody);
        EXPECT_EQ(denied.status, 1) << show(denied);
        EXPECT_TRUE(has(denied.err, "Cannot read " + log)) << show(denied);
        EXPECT_EQ(denied.out, "") << show(denied);
    }

    r = tool("vkl-win-syslog", {"--all"});
    EXPECT_EQ(r.status, 0) << show(r);
    // Data texts in the entry's order, empty ones skipped; no data: "<Binary>".
    EXPECT_TRUE(has(r.out, "2026-01-02T03:04:05.000006Z - ERROR - other_service - first  second \"Zeta\":\n"))
        << show(r);
    EXPECT_FALSE(has(r.out, "verbose")) << "level 5 is not selected\n" << show(r);
    EXPECT_TRUE(has(r.out, "2026-01-02T03:04:07Z - DEBUG - ?Unknown Provider? - <Binary>\n")) << show(r);
    EXPECT_TRUE(has(r.out, "Varkel_Event_Provider")) << show(r);
    // Every driver line comes before the entries written after it.
    EXPECT_LT(r.out.find("Varkel Talvex DAX v"), r.out.find("other_service")) << show(r);
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

TEST_F(CardReaders, InformationTreeListedReadAndWritten)
{
    tool_result r = tool("vkl-proctl", {});
    ASSERT_EQ(r.status, 0) << show(r);
    std::vector<std::string> keys;
    for (const std::string& k : lines_of(r.out))
        if (!k.empty()) keys.push_back(k);
    ASSERT_GT(keys.size(), 3u) << show(r);
    for (const std::string& k : keys) EXPECT_NE(k[0], '/') << k;

    // -a: one dashed block per key, each with its name and value.
    r = tool("vkl-proctl", {"-a", "-V"});
    ASSERT_EQ(r.status, 0) << show(r);
    const std::string dashes(79, '-');
    const std::vector<std::string> all = lines_of(r.out);
    std::vector<std::string> named;
    for (size_t i = 0; i + 2 < all.size(); ++i) {
        if (all[i] != dashes) continue;
        named.push_back(all[i + 1]);
    }
    EXPECT_EQ(named, keys);

    // A geometry value: decimal, hexadecimal, verbose; '/' and '.' name the same key.
    std::string geometry;
    for (const std::string& k : keys)
        if (geometry.empty() && k.find("/geom/") != std::string::npos) geometry = k;
    ASSERT_FALSE(geometry.empty()) << show(r);
    r = tool("vkl-proctl", {geometry});
    ASSERT_EQ(r.status, 0) << show(r);
    const unsigned long value = std::stoul(r.out);
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx\n", value);
    EXPECT_EQ(tool("vkl-proctl", {"-x", geometry}).out, hex);
    std::string dotted = geometry;
    for (char& c : dotted)
        if (c == '/') c = '.';
    EXPECT_EQ(tool("vkl-proctl", {dotted}).out, r.out);
    EXPECT_EQ(tool("vkl-proctl", {"." + dotted}).out, r.out);
    r = tool("vkl-proctl", {"-V", geometry});
    EXPECT_EQ(r.out, "/" + geometry + " R UINT32\nsize=4\nmode=256\n" + std::to_string(value) + "\n") << show(r);
    r = tool("vkl-proctl", {geometry, "7"});
    EXPECT_EQ(r.status, 1) << show(r);
    EXPECT_EQ(r.err, "Error: the key /" + geometry + " does not allow writes.\n");

    // A text: what the driver shows for it.
    r = tool("vkl-proctl", {"varkel/version"});
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_TRUE(has(r.out, "3.2.8.1350")) << show(r);
    r = tool("vkl-proctl", {"varkel/version", "7"});
    EXPECT_EQ(r.status, 1) << show(r);
    EXPECT_EQ(r.err, "Error: the key /varkel/version does not allow writes.\n");

    r = tool("vkl-proctl", {"no/such/key"});
    EXPECT_EQ(r.status, 1) << show(r);
    EXPECT_TRUE(has(r.err, "the device returned ioctl error ")) << show(r);
}

TEST_F(CardReaders, CommandLines)
{
    const char* const not_found = "Unable to open /dev/kcd7: ";
    const char* const denied = "ermission denied";
    auto row = [](const char* name, std::vector<std::string> args, int exit, const char* out, const char* err,
                  uid_t uid = 0) {
        return talvex::test::tool_row{tool_path(name), std::move(args), exit, out, err, "", uid};
    };
    talvex::test::check_rows(
        {
            row("vkl-read-lebmap", {"/dev/kcd7"}, 3, "", not_found),
            row("vkl-read-lebmap", {"-m", "/dev/kcd7"}, 3, "", not_found),
            // A user who may not open the cards' control devices is told so (4),
            // not that the driver is missing.
            row("vkl-read-lebmap", {"/dev/kcd0"}, 4, "", denied, 65534),
            row("vkl-get-erase-count", {"/dev/kcd7"}, 3, "", not_found),
            row("vkl-get-erase-count", {"-s", "/dev/kcd0"}, 4, "", denied, 65534),
            row("vkl-beacon", {"-1", "/dev/kcd7"}, 3, "", not_found),
            row("vkl-beacon", {"/dev/kcd0"}, 4, "", denied, 65534),
            row("vkl-sure-erase", {"-y", "/dev/kcd0"}, 4, "", denied, 65534),
            // A card that was never formatted: the attach says why.
            row("vkl-attach", {"/dev/kcd0"}, 1, "",
                "Error: Device '/dev/kcd0' had an error while attaching. Missing low-level format required to perform "
                "function. The card is not formatted: please run vkl-format."),
            row("vkl-proctl", {std::string(300, 'k')}, 1, "", "Error: proc key exceeds limit of 255 characters.\n"),
        },
        host_->root(), 2);  // each refused before it changes anything: two at a time
}

}  // namespace

namespace {

// A script that starts talvex_dax and runs a tool as soon as the card's
// control socket appears meets a driver that answers: the socket is not
// there before the card can be opened (no "driver not loaded" meanwhile).
TEST(HostStart, AToolRunAsSoonAsTheControlSocketAppearsFindsTheCard)
{
    const char* shared = std::getenv("TALVEX_ROOT");
    const std::string keep = shared ? shared : "";
    talvex::test::host_process starting;
    starting.wait_until_up = false;
    std::string reason;
    const bool launched = starting.start_machine({{"small", "", ""}}, &reason);
    // The machine of the other tests keeps its root.
    if (shared) setenv("TALVEX_ROOT", keep.c_str(), 1);
    ASSERT_TRUE(launched) << reason;
    const std::string socket = starting.root() + "/run/kcd0";
    struct stat st {};
    // Bounded only against a host that never comes up.
    for (int i = 0; i < 30000 && ::stat(socket.c_str(), &st) != 0; ++i) usleep(10000);
    ASSERT_EQ(::stat(socket.c_str(), &st), 0) << "no " << socket;
    tool_options options;
    options.env = {{"TALVEX_ROOT", starting.root()}};
    const tool_result r = run_tool({VKL_GET_ERASE_COUNT, "-s", "/dev/kcd0"}, options);
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_FALSE(has(r.err, "driver not loaded")) << show(r);
    EXPECT_TRUE(starting.wait_up(1, &reason)) << reason;
    EXPECT_TRUE(starting.stop());
}

}  // namespace
