// Interrupt affinity: VKL_AFFINITY syntax with its messages and positions,
// the lookup, the per-card placement policy and its application.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/platform/services/affinity.h"
#include "driver/platform/services/kvkl_globals.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/pci_dev.h"
#include "os/kernel/eventlog.h"
#include "os/kernel/kernel.h"
#include "os/kernel/topology.h"
#include "os/kernel/tests/support/temp_root.h"

namespace {

namespace kern = talvex::kern;

// Checks the affinity text on its own, then the placement of cards on a made-up machine of 8
// processors in 2 nodes, and last how a placement reaches an interrupt descriptor. One table of
// texts serves both the parser test and the test that predicts the logged lines from it. The
// fixture boots the kernel, then sets the topology, the parameters and the node table, and takes
// them down in reverse order. Those settings are process-wide, so a test that changes a switch
// must put it back.
const char MSG_DEVICE[] = "VKL_AFFINITY: Invalid device number\n";
const char MSG_NUMBER[] = "VKL_AFFINITY: Invalid group or node number\n";
const char MSG_MASK_LONG[] = "VKL_AFFINITY: Invalid mask - too long\n";
const char MSG_MASK[] = "VKL_AFFINITY: Invalid mask\n";

// The position counts characters from 1 and is 0 for a valid text. A text that ends too early is
// reported one past its last character: "5:6" has 3 characters and gives 4.
struct SyntaxCase {
    const char* text;
    bool valid;
    uint32_t position;
    const char* message;  // field message, null when none
};

// The invalid rows without a field message are the ones where the text simply ends. For a mask, 16
// hex digits fit and the 17th is the error: after "5,1,0x" it is character 23, without the "0x" it
// is character 21.
const SyntaxCase syntax_cases[] = {
    {"0:5,N1", true, 0, nullptr},
    {"5,G0,0xF", true, 0, nullptr},
    {"5,1", true, 0, nullptr},
    {"5,gn1,ffff", true, 0, nullptr},
    {"1:2,3;4,N5,0X1", true, 0, nullptr},
    {"5,1,0x1234567890123456", true, 0, nullptr},
    {"5,1,0", true, 0, nullptr},
    {":5,1", false, 1, MSG_DEVICE},
    {"5::6,1", false, 3, MSG_DEVICE},
    {"5:,1", false, 3, MSG_DEVICE},
    {",1", false, 1, MSG_DEVICE},
    {"x5,1", false, 1, MSG_DEVICE},
    {"5,1;;6,1", false, 5, MSG_DEVICE},
    {"5,x", false, 3, MSG_NUMBER},
    {"5,;", false, 3, MSG_NUMBER},
    {"5,,", false, 3, MSG_NUMBER},
    {"5,1x", false, 4, MSG_NUMBER},
    {"5,N1G", false, 5, MSG_NUMBER},
    {"5,1,0x12345678901234567", false, 23, MSG_MASK_LONG},
    {"5,1,12345678901234567", false, 21, MSG_MASK_LONG},
    {"5,1,;", false, 5, MSG_MASK},
    {"5,1,0x;", false, 7, MSG_MASK},
    {"5,1,0xg", false, 7, MSG_MASK},
    {"5,1,f,", false, 6, MSG_MASK},
    {"5,1;", false, 5, nullptr},  // ends at the start of an entry
    {"5,1,0x", false, 7, nullptr},
    {"5", false, 2, nullptr},
    {"5:6", false, 4, nullptr},
    {"5,N", false, 4, nullptr},
};

TEST(AffinitySyntax, TableOfStrings)
{
    for (const SyntaxCase& c : syntax_cases) {
        SCOPED_TRACE(c.text);
        vkl_affinity_syntax s = vkl_affinity_check(c.text);
        EXPECT_EQ(s.valid, c.valid);
        EXPECT_EQ(s.position, c.position);
        if (c.message)
            EXPECT_STREQ(s.field_message, c.message);
        else
            EXPECT_EQ(s.field_message, nullptr);
    }
    // An empty text is invalid but has position 0, which sets it apart from a syntax error; the
    // fixture test below relies on this when it expects no log line.
    vkl_affinity_syntax empty = vkl_affinity_check("");
    EXPECT_FALSE(empty.valid);
    EXPECT_EQ(empty.position, 0u);
}

// A booted kernel on a fresh root (event log, registry), a known topology:
// node 0 = processors 0-3, node 1 = processors 4-7.
class Placement : public kern::testing::KernelTest {
protected:
    // Holds each node's turn between placements. Clearing an entry starts that node again at its
    // first active processor.
    uint64_t table[2] = {0, 0};
    pci_dev dev{};

    void SetUp() override
    {
        KernelTest::SetUp();
        // A fatal assertion in the base class only returns from the base SetUp, so it has to be
        // tested here before going on.
        if (HasFatalFailure()) return;
        kvkl_etw_register();
        topo(0xFF);
        ASSERT_EQ(kvkl_param_table_init(), 0);
        vkl_numa_node_table = table;
        vkl_numa_node_count = 2;
        // Version 10.0 lies above 6.1, below which applying a placement is refused.
        vkl_os_version_info = {284, 10, 0, 19041};
        dev.domain = 0;
        dev.bus = 5;
        dev.subsystem_vendor_id = 1;
    }
    void TearDown() override
    {
        vkl_numa_node_table = nullptr;
        vkl_numa_node_count = 0;
        kvkl_param_table_fini();
        kern::topology_reset();
        kvkl_etw_unregister();
        KernelTest::TearDown();
    }

    // Bit c of the mask makes processor c active. 0xF5, for example, takes processors 1 and 3
    // offline and leaves the others on.
    static void topo(uint8_t active)
    {
        kern::Topology t;
        t.cpu_count = 8;
        t.node_count = 2;
        for (int c = 0; c < 8; c++) {
            t.active.push_back(active >> c & 1);
            t.cpu_node.push_back(c < 4 ? 0 : 1);
        }
        kern::topology_override(t);
    }
    static void set_affinity(const char* text)
    {
        varkel_ioctl_param_set r;
        memset(&r, 0, sizeof r);
        strcpy(r.name, "VKL_AFFINITY");
        r.kind = VARKEL_PARAM_KIND_STRING;
        strcpy(r.value.s, text);
        ASSERT_EQ(kvkl_param_set(&r), 0);
    }
    // Returns the whole log, which grows during a test, so callers compare a tail of it or search
    // for one message.
    static std::vector<std::string> messages()
    {
        std::vector<std::string> out;
        for (auto& r : kern::eventlog_read()) out.push_back(r.message);
        return out;
    }
    static bool logged(const std::string& m)
    {
        for (auto& s : messages())
            if (s == m) return true;
        return false;
    }
    vkl_affinity place(int32_t fw_node = 0, uint32_t card = 0)
    {
        // Filled with values that no test expects, so that a field the policy leaves unset shows
        // up in the comparison.
        vkl_affinity a{0xDEAD, 9, 9};
        EXPECT_EQ(vkl_affinity_policy(card, &dev, fw_node, &a), 0);
        return a;
    }
};

TEST_F(Placement, InvalidValuesAreReportedAndIgnored)
{
    for (const SyntaxCase& c : syntax_cases) {
        if (c.valid) continue;
        SCOPED_TRACE(c.text);
        // Remembers the log length so that just the lines added by this text are compared.
        size_t before = messages().size();
        set_affinity(c.text);
        EXPECT_FALSE(vkl_affinity_validate());
        std::vector<std::string> m = messages();
        std::vector<std::string> got(m.begin() + static_cast<long>(before), m.end());
        // The logged text runs up to and including the faulty character, "5,1;;" for "5,1;;6,1".
        // The minimum covers errors one past the end, where the whole text is quoted.
        std::string head(c.text, std::min<size_t>(c.position, strlen(c.text)));
        std::string syntax = "Invalid VKL_AFFINITY parameter syntax at character " + std::to_string(c.position) +
                             ": \"" + head + "\". Manual affinity settings are disabled!\n";
        std::vector<std::string> want;
        if (c.message) want.push_back(c.message);
        want.push_back(syntax);
        // Comparing whole vectors also checks the order, field message first, and that nothing
        // else was logged.
        EXPECT_EQ(got, want);
    }
    // Empty: simply not valid, nothing logged.
    size_t before = messages().size();
    set_affinity("");
    EXPECT_FALSE(vkl_affinity_validate());
    EXPECT_EQ(messages().size(), before);
    set_affinity("0:5,N1");
    EXPECT_TRUE(vkl_affinity_validate());
}

TEST_F(Placement, EntriesNameCardsByDomainAndBus)
{
    struct Case {
        const char* text;
        uint16_t domain;
        uint8_t bus;
        uint64_t mask;
        uint16_t node, group;
    };
    // The masks follow from the topology: 0x1F0 cut to the active 0xFF leaves 0xF0, and mask 3 on
    // node 1 is shifted by the 4 processors before it to 0x30. 99999 is above 65535, the largest
    // 16-bit group.
    const Case cases[] = {
        {"0:5,N1", 0, 5, 0xF0, 1, 0},  // the node's processors
        {"5,G0,0xF", 0, 5, 0xF, 0, 0},  // group 0, processors 0-3
        {"5,G0,0x1F0", 0, 5, 0xF0, 0, 0},  // limited to the active ones
        {"5,N1,3", 0, 5, 0x30, 1, 0},  // counted from the node's first processor
        {"4,N1;1:5,G0,1;5,N0,2", 1, 5, 0x1, 0, 0},  // first entry with domain 1, bus 5
        {"4,N1;5,N0,2;5,N1", 0, 5, 0x2, 0, 0},  // the first matching entry wins
        {"5,N7", 0, 5, 0, 7, 0},  // a node without processors
        {"5,99999", 0, 5, 0, 0, 0},  // a group number that does not fit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        set_affinity(c.text);
        dev.domain = c.domain;
        dev.bus = c.bus;
        vkl_affinity a = place();
        EXPECT_EQ(a.mask, c.mask);
        EXPECT_EQ(a.node, c.node);
        EXPECT_EQ(a.group, c.group);
    }
    EXPECT_EQ(table[0], 0u);  // entries do not use up the node's turn
}

TEST_F(Placement, CardsWithoutEntriesTakeTheNodesProcessorsInTurn)
{
    set_affinity("7,N1");  // names another card
    // Node 0 has four processors, so the fifth card wraps round to the first.
    const uint64_t want[] = {0x1, 0x2, 0x4, 0x8, 0x1};
    for (uint64_t w : want) EXPECT_EQ(place(0).mask, w);
    // The argument is the firmware's node, not the card. Node 1 keeps its own turn and starts at
    // processor 4, which is bit 0x10, although node 0 has been used five times.
    EXPECT_EQ(place(1).mask, 0x10u);
    EXPECT_EQ(place(1).mask, 0x20u);
    EXPECT_TRUE(logged("kcd0: firmware affinity configuration found - setting to node 1"));
    // Processors that are not active are skipped.
    topo(0xF5);  // 0, 2, 4-7
    table[0] = 0;
    // Active in node 0 are processors 0 and 2, so the turn goes 0x1, 0x4 and back to 0x1.
    EXPECT_EQ(place(0).mask, 0x1u);
    EXPECT_EQ(place(0).mask, 0x4u);
    EXPECT_EQ(place(0).mask, 0x1u);
}

TEST_F(Placement, DefaultsAndTheirMessages)
{
    // No firmware node: node 0 with the recommendation.
    vkl_affinity a = place(-1, 3);
    EXPECT_EQ(a.node, 0);
    EXPECT_EQ(a.mask, 0x1u);
    EXPECT_TRUE(
        logged("kcd3: no affinity configuration found: it is recommended to use vkl-config to tune interrupt "
               "placement via VKL_AFFINITY for best performance.  Using NUMA node 0.\n"));
    // A firmware node beyond the node count: no affinity.
    EXPECT_EQ(place(5).mask, 0u);
    // A node whose processors are all offline.
    topo(0x0F);
    // Mask 0x0F leaves node 1 without an active processor, and the card gets an empty mask instead
    // of one from node 0.
    EXPECT_EQ(place(1, 4).mask, 0u);
    EXPECT_TRUE(logged("kcd4: no active processors found.  Affinity is not being set.\n"));
    topo(0xFF);
    // Default placement switched off.
    kvkl_param_WIN_DISABLE_DEFAULT_NUMA_AFFINITY = 1;
    EXPECT_EQ(place(0).mask, 0u);
    // The switch is a global, so it would change the placements that follow if it stayed on.
    kvkl_param_WIN_DISABLE_DEFAULT_NUMA_AFFINITY = 0;
    // An invalid value disables the manual settings: default placement applies.
    set_affinity("5,N1;");
    // The text would name this very card, bus 5, with node 1. Node 0 in the answer shows that the
    // entry before the stray semicolon is not used either.
    EXPECT_EQ(place(0).node, 0);
    // No node table.
    vkl_numa_node_table = nullptr;
    EXPECT_EQ(place(0, 6).mask, 0u);
    EXPECT_TRUE(logged("kcd6: No NUMA nodes are available.\n"));
}

TEST_F(Placement, ApplyGivesTheDescriptorThePolicy)
{
    vkl_affinity card{0x30, 1, 0};
    // Starts with flag 0x1 and group 7, so the checks can tell that the flag is kept and the group
    // is replaced.
    vkl_irq_affinity_desc d{0x1, 7, 0, 0};
    EXPECT_EQ(vkl_affinity_apply(2, &card, &d), STATUS_SUCCESS);
    EXPECT_EQ(d.flags, 0x1 | VKL_IRQ_FLAG_POLICY_INCLUDED);
    EXPECT_EQ(d.group, 0);
    EXPECT_EQ(d.policy, VKL_IRQ_POLICY_SPECIFIED_PROCESSORS);
    EXPECT_EQ(d.targeted_processors, 0x30u);
    EXPECT_TRUE(
        logged("kcd2: requested interrupt affinity group 0 (node 1), group-relative processor mask "
               "0x0000000000000030"));

    const std::string not_set =
        "Affinity not set for device kcd2 because either WIN_DISABLE_ALL_AFFINITY is set to "
        "1, or WIN_DISABLE_DEFAULT_NUMA_AFFINITY is set to 1.";
    // The same descriptor goes through all three refused calls, so the checks at the end show that
    // none of them wrote to it.
    vkl_irq_affinity_desc e{0x1, 7, 0, 0};
    kvkl_param_WIN_DISABLE_ALL_AFFINITY = 1;
    EXPECT_EQ(vkl_affinity_apply(2, &card, &e), STATUS_UNSUCCESSFUL);
    kvkl_param_WIN_DISABLE_ALL_AFFINITY = 0;
    EXPECT_TRUE(logged(not_set));
    vkl_affinity none{0, 0, 0};
    // An empty mask means that there is no placement, and it is refused with the same status as
    // the switch.
    EXPECT_EQ(vkl_affinity_apply(2, &none, &e), STATUS_UNSUCCESSFUL);
    // Before 6.1 the descriptor is left alone.
    vkl_os_version_info = {284, 6, 0, 6002};
    EXPECT_EQ(vkl_affinity_apply(2, &card, &e), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(e.flags, 0x1);
    EXPECT_EQ(e.group, 7);
    EXPECT_EQ(e.targeted_processors, 0u);
}

}  // namespace
