// The "groomer" directory of a log in the information tree, read and
// written through the tree's requests as the control device serves them:
// the twenty nodes, the refused values that leave a tunable unchanged, and
// the engine's nodes while no engine exists and while one runs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/tests/rig/bdev_rig_test.h"
#include "driver/groomer/vkl_groom_engine.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/log/vkl_log.h"
#include "driver/platform/services/kinfo.h"
#include "driver/platform/services/kvkl_thread.h"
#include "include/talvex/ioctl_info.h"
#include "os/kernel/tests/support/temp_root.h"

namespace {

using talvex::kern::testing::DebugCapture;

// What one request hands back: numeric nodes answer in value, and text is filled for text nodes
// only.
struct Reply {
    int rc = 0;
    uint64_t value = 0;
    std::string text;
};

// Builds the record a control device call would carry and passes it straight to info_ioctl_proc.
// The path prefix must match the directory name SetUp creates, and value matters only for writes.
Reply request(const std::string& node, uint32_t type, uint32_t mode, uint64_t value = 0)
{
    varkel_ioctl_info_proc rec{};
    const std::string path = ".varkel.gtestlog.groomer." + node;
    // The record starts zeroed and the copy stops one byte short, so the path stays terminated; a
    // longer one would be cut.
    std::strncpy(rec.path, path.c_str(), sizeof rec.path - 1);
    const bool text = type == KINFO_TYPE_TEXT;
    // The size follows from the type: 4096 bytes for text, 8 for a 64-bit number, 4 otherwise.
    rec.size = text ? 4096 : type == KINFO_TYPE_UINT64 ? 8 : 4;
    rec.type = type;
    rec.mode = mode;
    rec.value = value;
    // The extra byte lies beyond the size passed to the call, so a text filling all 4096 bytes
    // still ends in a zero.
    std::vector<char> data(rec.size + 1, 0);
    // Setting null is how the current accessor is learned. The next line puts it back, or installs
    // the in-process one if there was none, because data is an ordinary buffer of this process.
    const kvkl_user_accessor* prev = kvkl_set_user_accessor(nullptr);
    kvkl_set_user_accessor(prev ? prev : kvkl_in_process_user_accessor());
    Reply r;
    r.rc = info_ioctl_proc(&rec, data.data(), rec.size);
    kvkl_set_user_accessor(prev);
    r.value = rec.value;
    if (text) r.text = std::string(data.data(), strnlen(data.data(), data.size()));
    return r;
}
// Drops the return code, so a read that fails without setting the value looks like a node that
// reads 0. 64-bit nodes need their type passed.
uint64_t get(const std::string& node, uint32_t type = KINFO_TYPE_UINT32)
{
    return request(node, type, KINFO_MODE_READ).value;
}
std::string show(const std::string& node) { return request(node, KINFO_TYPE_TEXT, KINFO_MODE_READ).text; }
// A refused value also returns 0 here, so callers must read the node back or look for the message
// to tell whether it was taken.
int put(const std::string& node, uint64_t v, uint32_t type = KINFO_TYPE_UINT32)
{
    return request(node, type, KINFO_MODE_WRITE, v).rc;
}

class GroomerInfo : public BdevRigTest {
protected:
    void SetUp() override
    {
        BdevRigTest::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so without this check the
        // code below would run on a half-built rig.
        if (HasFatalFailure()) return;
        if (!kinfo_root) kinfo_root_init();
        ASSERT_EQ(kinfo_mkdir(kinfo_root, "gtestlog", &dir_node), 0);
        ASSERT_EQ(vkl_groomer_info_init(log, dir_node), 0);
        name = vkl_bdev_name(bdev);
    }
    // Also runs after a SetUp that failed early, hence the null checks. The nodes go before the
    // rig whose log they show.
    void TearDown() override
    {
        if (log) vkl_groomer_info_exit(log);
        if (dir_node) kinfo_remove_tree(&dir_node);
        BdevRigTest::TearDown();
    }
    kinfo_node* dir_node = nullptr;
    std::string name;
};

TEST_F(GroomerInfo, NodesShowTheGroomerAndRefusedValuesChangeNothing)
{
    vkl_groomer* g = log->groomer;
    // Before the engine starts: its nodes answer without it.
    EXPECT_EQ(show("internals"), "no groom engine\n");
    EXPECT_EQ(show("state"), "INVALID\n");
    EXPECT_EQ(get("groom-buffer-size"), 0u);
    EXPECT_EQ(get("max-vbm-ranges"), 0u);
    EXPECT_EQ(put("max-vbm-ranges", 7), 0);
    EXPECT_EQ(show("effectiveness"),
              "last 1 sample: insufficient data\nlast 10 samples: insufficient data\n"
              "last 100 samples: insufficient data\nlast 1000 samples: insufficient data\n");
    EXPECT_EQ(show("stats"), "Blocks Erased: 0 Bytes: 0\nData copied: 0\n");
    EXPECT_EQ(get("active-eb"), 65535u);
    EXPECT_EQ(get("runway", KINFO_TYPE_UINT64), vkl_groomer_runway(log));
    EXPECT_EQ(get("high-water", KINFO_TYPE_UINT64), vkl_groomer_high_water(log));

    // Deltas: below one EB refused with its message, else set.
    const uint64_t low = g->low_water_delta, high_mark = vkl_groomer_high_water(log);
    {
        DebugCapture dbg(dir);
        EXPECT_EQ(put("low-water-delta", log->packets_per_eb - 1, KINFO_TYPE_UINT64), 0);
        EXPECT_TRUE(dbg.contains(name + ": low water delta " + std::to_string(log->packets_per_eb - 1) +
                                 " too small (minimum " + std::to_string(log->packets_per_eb) + ") for log data\n"))
            << dbg.text();
    }
    EXPECT_EQ(g->low_water_delta, low);
    EXPECT_EQ(vkl_groomer_high_water(log), high_mark);
    // Twice the minimum of one EB's packets, so this one is accepted.
    EXPECT_EQ(put("high-water-delta", 2 * log->packets_per_eb, KINFO_TYPE_UINT64), 0);
    EXPECT_EQ(get("high-water-delta", KINFO_TYPE_UINT64), 2u * log->packets_per_eb);

    // The oldest-groom interval is stored even when it warns.
    {
        DebugCapture dbg(dir);
        EXPECT_EQ(put("groom-oldest-leb-interval", 50), 0);
        EXPECT_TRUE(dbg.contains(name + ": oldest groom value should be greater than 1/10 second (100)\n"));
    }
    EXPECT_EQ(get("groom-oldest-leb-interval"), 50u);
    EXPECT_EQ(put("groom-cache-threshold-3", 9), 0);
    // Node names count from 1 and the array from 0: threshold 3 is index 2.
    EXPECT_EQ(g->ditch_thresholds[2], 9u);
    EXPECT_EQ(put("idle-groom-rate", 0), 0);
    EXPECT_EQ(get("idle-groom-rate"), 0u);

    // With the engine: its buffer and the masked-read runs, 0 and 101 refused.
    ASSERT_EQ(vkl_gc_start(log), 0);
    // Kept to prove below that the refused size of 1 left the buffer as it was.
    const uint64_t buffer = get("groom-buffer-size");
    EXPECT_GT(buffer, 0u);
    EXPECT_EQ(get("max-vbm-ranges"), 100u);
    for (uint64_t bad : {0ull, 101ull}) {
        DebugCapture dbg(dir);
        EXPECT_EQ(put("max-vbm-ranges", bad), 0);
        EXPECT_TRUE(dbg.contains(name + ": groomer max_vbm_ranges for log data out of range 1..100, unchanged.\n"));
    }
    EXPECT_EQ(put("max-vbm-ranges", 12), 0);
    EXPECT_EQ(get("max-vbm-ranges"), 12u);
    {
        DebugCapture dbg(dir);
        EXPECT_EQ(put("groom-buffer-size", 1), 0);
        // Matched only up to the minimum, whose figure this test does not fix.
        EXPECT_TRUE(dbg.contains(name + ": set groomer buffer size too small (1 min ")) << dbg.text();
    }
    EXPECT_EQ(get("groom-buffer-size"), buffer);
    EXPECT_NE(show("internals").find("EB: -1\nSlots: "), std::string::npos) << show("internals");
    vkl_gc_halt(log);
    // After the halt the node must answer as it did before the start.
    EXPECT_EQ(show("internals"), "no groom engine\n");
}

}  // namespace
