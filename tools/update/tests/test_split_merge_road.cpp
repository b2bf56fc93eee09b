// A card's road through a split and a merge of its virtual controllers, with
// the tools as a user runs them against talvex_dax: vkl-update-pellix
// --split, a restart, vkl-format on both controllers, --merge, a restart,
// vkl-format and vkl-attach on the merged card. Run on the factory's cards
// that can be split, one of an odd pad count (the default card, 25 pads per
// bank: 24 in its two controllers' share, one parity pad in neither) and one
// of an even count (the small card of two modules, 16 pads).
#include "lib/core/tests/support/host_process.h"
#include "lib/fw/tests/support/zip_writer.h"
#include "tools/common/tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using talvex::test::has;
using talvex::test::run_tool;
using talvex::test::show;
using talvex::test::tool_result;

struct card_kind {
    const char* profile;
    const char* variant;
    unsigned pads;  // per bank, of the whole card
};
// kcd0 and kcd1, in their slots' order.
const card_kind kCards[] = {{"default", "standard", 25}, {"small", "two-modules", 16}};

std::string log_pads(const std::string& device)
{
    const tool_result r = run_tool({VKL_READ_LEBMAP, device});
    const size_t at = r.out.find(" pads=\"");
    if (r.status != 0 || at == std::string::npos) return show(r);
    return r.out.substr(at + 7, r.out.find('"', at + 7) - at - 7);
}

TEST(SplitMergeRoad, EveryCardThatSplitsFormatsAndAttachesAfterItsMerge)
{
    talvex::test::host_process host;
    // Formats sized like a 300 MB class: the small card needs one, and the
    // default card's formats are quicker for it.
    host.parameters = {{"FORMAT_CAPACITY_CLASS_MB", 300}};
    std::vector<talvex::test::host_process::card> cards;
    for (const card_kind& k : kCards) cards.push_back({k.profile, k.variant, ""});
    std::string reason;
    ASSERT_TRUE(host.start_machine(cards, &reason)) << reason;
    const std::string archive = host.root() + "/dp.qwa";
    ASSERT_TRUE(talvex::test::write_file(
        archive, talvex::test::zip_bytes({{"INFO",
                                           "[fwinfo]\nversion = 7.1.21.109600\n[TV-SIM-100]\nfile = fpga.bin\n"
                                           "version = 7.1.21.109600\nformat = bin\necc = 39\ndpfile = fpga.bin\n"
                                           "dpformat = bin\ndpecc = 39\n",
                                           true},
                                          {"fpga.bin", std::string(4096, '\x5A'), true}})));
    const size_t n = std::size(kCards);
    std::vector<std::string> whole;
    for (size_t i = 0; i < n; i++) whole.push_back("/dev/kcd" + std::to_string(i));

    std::vector<std::string> split = {VKL_UPDATE, "-y", "--split"};
    for (const std::string& d : whole) split.insert(split.end(), {"-d", d});
    split.push_back(archive);
    tool_result r = run_tool(split);
    ASSERT_EQ(r.status, 0) << show(r);

    // Each card's second controller takes the next free card number.
    ASSERT_TRUE(host.restart(2 * n, &reason)) << reason;
    std::vector<std::string> halves = {VKL_FORMAT, "-y", "-q"};
    for (size_t i = 0; i < 2 * n; i++) halves.push_back("/dev/kcd" + std::to_string(i));
    r = run_tool(halves);
    ASSERT_EQ(r.status, 0) << show(r);
    for (size_t i = 0; i < n; i++) EXPECT_EQ(log_pads(whole[i]), std::to_string(kCards[i].pads / 8 * 4)) << whole[i];

    std::vector<std::string> merge = {VKL_UPDATE, "-y", "--merge"};
    for (const std::string& d : whole) merge.insert(merge.end(), {"-d", d});
    merge.push_back(archive);
    r = run_tool(merge);
    ASSERT_EQ(r.status, 0) << show(r);

    // The merge's backup counts the pads both controllers drove (24 of the
    // default card's 25), as one that a merge made before the format fitted
    // it: the format fits it to the card, so a card such a merge left behind
    // formats again too.
    ASSERT_TRUE(host.restart(n, &reason)) << reason;
    std::vector<std::string> format = {VKL_FORMAT, "-y", "-q"};
    format.insert(format.end(), whole.begin(), whole.end());
    r = run_tool(format);
    EXPECT_EQ(r.status, 0) << show(r);
    // The merged card's log counts the card's own pads again.
    for (size_t i = 0; i < n; i++) EXPECT_EQ(log_pads(whole[i]), std::to_string(kCards[i].pads)) << whole[i];
    std::vector<std::string> attach = {VKL_ATTACH};
    attach.insert(attach.end(), whole.begin(), whole.end());
    r = run_tool(attach);
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_TRUE(has(r.out, " kcd0 - attached.\n")) << show(r);
    EXPECT_TRUE(host.stop());
}

}  // namespace
