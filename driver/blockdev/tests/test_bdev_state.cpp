// The block device's states, write modes with their reasons and messages,
// the read-only switch and the failure path, and the owner operations the
// log calls: on a device over a log on the simulated card.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "driver/tests/rig/bdev_rig_test.h"
#include "driver/channel/nand_dev.h"
#include "driver/tests/rig/sim_chan.h"
#include "os/kernel/tests/support/temp_root.h"

namespace {

using talvex::kern::testing::DebugCapture;

// Fixture for the tests that need a running device from the rig. They compare captured debug text
// exactly or by fragment, so SetUp keeps the prefix that the driver's messages begin with.
class BdevState : public BdevRigTest {
protected:
    void SetUp() override
    {
        BdevRigTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so this has to
        // check for it before using bdev.
        if (!HasFatalFailure()) name = vkl_bdev_name(bdev);
    }

    // Result of vkl_bdev_name, the prefix of each message. It is separate from bdev->name, which
    // messages such as "Failing device" carry in their body.
    std::string name;
};

// The rows run in order on one device, and each starts from the mode and reason the row before it
// left. Moving or inserting a row changes what the later ones must expect.
TEST_F(BdevState, WriteModeChangesPrintOnceAndKeepTheNewestReason)
{
    struct row {
        const char* what;
        uint32_t mode, reason;
        int rc;
        uint32_t mode_after, reason_after;
        // The text after the device name, compared as the whole output of the call; an empty
        // string demands that nothing at all is printed.
        const char* message;  // "" none
    };
    // Setting the same mode again succeeds silently but replaces the reason: 1 with reason 5, then
    // 1 with reason 10, leaves 1 and 10. The refused mode 3 leaves that pair alone. Returning to
    // normal stores reason 0 even though the caller passed 7.
    const row rows[] = {
        {"normal on a normal device", 0, 3, 0, 0, 0, ""},
        {"reduced-write", 1, 5, 0, 1, 5, ": WARNING: Entering reduced-write mode.\n"},
        {"reduced-write again, newer reason", 1, 10, 0, 1, 10, ""},
        {"mode 3 refused", 3, 1, -EINVAL, 1, 10, ""},
        {"back to normal", 0, 7, 0, 0, 0, ": exiting reduced write mode.\n"},
        {"read-only", 2, 5, 0, 2, 5, ": WARNING: Entering read-only mode.\n"},
        {"read-only again", 2, 2, 0, 2, 2, ""},
        {"reduced-write from read-only", 1, 4, 0, 1, 4, ": WARNING: Entering reduced-write mode.\n"},
        {"read-only from reduced-write", 2, 9, 0, 2, 9, ": WARNING: Entering read-only mode.\n"},
        {"normal from read-only", 0, 0, 0, 0, 0, ": exiting read-only mode.\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // A new capture for each row, so text() holds only what this row's call printed.
        DebugCapture dbg(dir);
        EXPECT_EQ(vkl_bdev_set_write_mode(bdev, r.mode, r.reason), r.rc);
        EXPECT_EQ(bdev->write_mode, r.mode_after);
        EXPECT_EQ(bdev->write_mode_reason, r.reason_after);
        const std::string text = dbg.text();
        if (*r.message)
            EXPECT_EQ(text, name + r.message);
        else
            EXPECT_EQ(text, "");
    }
}

TEST_F(BdevState, ReasonsAndStatesHaveTheirNames)
{
    // The position in this array is the reason code, so a new reason must be added at its own
    // index and the loop bound of 11 raised with it.
    const char* const reasons[] = {"none",        "user request",     "no blocks",      "out of memory",
                                   "failed die",  "failed blocks",    "power adapter",  "assert",
                                   "power limit", "hardware failure", "excess failures"};
    for (uint32_t i = 0; i < 11; i++) EXPECT_STREQ(vkl_fail_reason_name(i), reasons[i]);
    EXPECT_STREQ(vkl_fail_reason_name(11), "unknown");
    EXPECT_STREQ(vkl_fail_reason_name(0xFFFFFFFF), "unknown");
    EXPECT_STREQ(vkl_bdev_state_name(0), "INVALID");
    EXPECT_STREQ(vkl_bdev_state_name(3), "VKL_DEV_RUNNING");
    EXPECT_STREQ(vkl_bdev_state_name(9), "VKL_DEV_UNRECOVERABLE_ERROR");
    // 9 is the last named state, so 10 probes the first value past the end, as 0 probes the one
    // before the start.
    EXPECT_STREQ(vkl_bdev_state_name(10), "INVALID");

    // Without a channel, or a channel without its card, the name is "kcd??".
    vkl_bdev* bare = vkl_bdev_alloc(4);
    EXPECT_STREQ(vkl_bdev_name(bare), "kcd??");
    // The stored name comes from the number given to the allocation, 4 here, even while
    // vkl_bdev_name has no card to report.
    EXPECT_STREQ(bare->name, "kcd4");
    EXPECT_EQ(vkl_bdev_state(bare), VKL_DEV_STARTING);
    vkl_bdev_free(bare);
    EXPECT_STREQ(vkl_bdev_name(nullptr), "kcd??");
}

// The three blocks build on each other: the first call makes the device read-only, the second
// finds it so and fails it, the third finds it failed. The switch returns 0 each time, so only the
// state, the mode and the messages tell the outcomes apart.
TEST_F(BdevState, ReadOnlySwitchFailsADeviceThatIsNotRunningWritable)
{
    // Running and writable: read-only with the reason.
    {
        DebugCapture dbg(dir);
        EXPECT_EQ(vkl_switch_read_only(bdev, VKL_FAIL_BLOCKS), 0);
        EXPECT_EQ(bdev->write_mode, VKL_WRITE_MODE_READ_ONLY);
        EXPECT_EQ(bdev->write_mode_reason, VKL_FAIL_BLOCKS);
        EXPECT_EQ(dbg.text(), name + ": Switching " + bdev->name + " to read only mode\n" + name +
                                  ": WARNING: Entering read-only mode.\n");
        EXPECT_EQ(vkl_bdev_state(bdev), VKL_DEV_RUNNING);
    }
    // Asked again: the device fails with the reason's text, and so do its
    // log and channel.
    {
        DebugCapture dbg(dir);
        EXPECT_EQ(vkl_switch_read_only(bdev, VKL_FAIL_DIE), 0);
        EXPECT_TRUE(dbg.contains(name + ": Failing device " + bdev->name + " (failed die)\n")) << dbg.text();
        EXPECT_EQ(vkl_bdev_state(bdev), VKL_DEV_UNRECOVERABLE_ERROR);
        EXPECT_EQ(kvkl_state_get(&bdev->log.state), VKL_LOG_UNRECOVERABLE_ERROR);
        EXPECT_TRUE(pellix_channel_failed(rig->dev));
    }
    // A failed device stays as it is.
    {
        DebugCapture dbg(dir);
        EXPECT_EQ(vkl_switch_read_only(bdev, VKL_FAIL_DIE), 0);
        // Unlike the switch before it, an explicit failure of an already failed device still
        // prints its line, which makes the count below exactly one.
        EXPECT_EQ(vkl_fail_device(bdev, "again"), 0);
        EXPECT_EQ(vkl_bdev_state(bdev), VKL_DEV_UNRECOVERABLE_ERROR);
        EXPECT_EQ(dbg.count("Failing device"), 1u) << "only the explicit failure prints";
    }
}

// Failing takes the channel down: each row on a card of its own (one rig at a time).
TEST(BdevStateAlone, StatesTheSwitchLeavesAloneOrFails)
{
    struct row {
        const char* what;
        uint32_t state;
        bool fails;
    };
    const row rows[] = {
        {"starting", VKL_DEV_STARTING, false},
        {"attaching", VKL_DEV_ATTACHING, true},
        {"quiescing", VKL_DEV_QUIESCING_BDEV, true},
        {"stopped", VKL_DEV_STOPPED, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        bdev_rig* own = bdev_rig_create();
        ASSERT_EQ(own->rc, 0) << own->failed_step;
        // Only the device's state field is overwritten; the rig's channel has not failed, so a
        // failed channel below can only come from the switch.
        kvkl_state_set(&own->bdev->state, r.state, 0);
        EXPECT_EQ(vkl_switch_read_only(own->bdev, VKL_FAIL_USER), 0);
        EXPECT_EQ(vkl_bdev_state(own->bdev), r.fails ? VKL_DEV_UNRECOVERABLE_ERROR : r.state);
        // A device that was not running is failed without passing through read-only, so its write
        // mode stays normal.
        EXPECT_EQ(own->bdev->write_mode, VKL_WRITE_MODE_NORMAL);
        EXPECT_EQ(pellix_channel_failed(own->dev), r.fails);
        // A hardware failure reported while starting changes nothing.
        if (r.state == VKL_DEV_STARTING) {
            vkl_bdev_hw_failure(own->log);
            EXPECT_EQ(vkl_bdev_state(own->bdev), VKL_DEV_STARTING);
        }
        bdev_rig_destroy(own);
    }
}

TEST_F(BdevState, HardwareFailureOfTheChannelFailsTheRunningDeviceOnce)
{
    // The capture has to be open before the channel fails, or the message counted below could be
    // missed.
    DebugCapture dbg(dir);
    pellix_fail_channel(rig->dev);
    // The channel's failure reaches the device asynchronously, so the test polls for the state and
    // then waits for the rig to see the failure noticed before it checks the log and the messages.
    ASSERT_TRUE(sim_wait([&] { return vkl_bdev_state(bdev) == VKL_DEV_UNRECOVERABLE_ERROR; }));
    ASSERT_TRUE(rig_wait_failure_noticed(rig));
    EXPECT_EQ(kvkl_state_get(&bdev->log.state), VKL_LOG_UNRECOVERABLE_ERROR);
    EXPECT_EQ(dbg.count(name + ": Failing device " + bdev->name + " (hardware failure)\n"), 1u) << dbg.text();
    // The log's failure turned the running device read-only first, with
    // the channel's reason.
    EXPECT_EQ(bdev->write_mode, VKL_WRITE_MODE_READ_ONLY);
    EXPECT_EQ(bdev->write_mode_reason, VKL_FAIL_HARDWARE);
    // A second report on the failed device must add no message, so the count stays at one.
    vkl_bdev_hw_failure(&bdev->log);
    EXPECT_EQ(dbg.count("Failing device"), 1u);
}

TEST_F(BdevState, QuiesceAndCreateMoveOnlyFromTheirStates)
{
    DebugCapture dbg(dir);
    // Create on a device already running returns 0 but changes nothing; the refusal shows only in
    // the message, which gives the state found, 3.
    EXPECT_EQ(vkl_bdev_create(bdev), 0);
    EXPECT_TRUE(dbg.contains(name + ": unable to set block device state to running. (original state 3)\n"));
    EXPECT_EQ(vkl_bdev_quiesce(bdev), 0);
    EXPECT_EQ(vkl_bdev_state(bdev), VKL_DEV_QUIESCING_BDEV);
    EXPECT_EQ(vkl_bdev_quiesce(bdev), 0);
    EXPECT_TRUE(dbg.contains(name + ": unable to set block device state to quiescing. (original state 4)\n"));
    EXPECT_EQ(vkl_bdev_state(bdev), VKL_DEV_QUIESCING_BDEV);
    kvkl_state_set(&bdev->state, VKL_DEV_UNRECOVERABLE_ERROR, 0);
    // The refused create and the repeated quiesce have already printed this text, so the check
    // compares with the count so far instead of zero.
    size_t before = dbg.count("unable to set");
    EXPECT_EQ(vkl_bdev_quiesce(bdev), 0);
    EXPECT_EQ(dbg.count("unable to set"), before) << "a failed device quiesces silently";
    EXPECT_EQ(vkl_bdev_state(bdev), VKL_DEV_UNRECOVERABLE_ERROR);
}

TEST_F(BdevState, ValidPacketsAreSummedOverTheLogsBlocks)
{
    vkl_log* log = rig->log;
    uint32_t want = 0;
    for (uint32_t i = 0; i < log->eb_count; i++) {
        // Each block gets a different count, so a skipped or doubly counted block changes the
        // total; four blocks would give 1 + 2 + 3 + 4 = 10. The array covers more than this log's
        // range, hence the offset by first_eb.
        log->ebs[log->first_eb + i].valid_packets = i + 1;
        want += i + 1;
    }
    EXPECT_EQ(vkl_log_count_valid(log), want);
    // The counts were invented for the sum, so they are cleared before the fixture takes the
    // device down.
    for (uint32_t i = 0; i < log->eb_count; i++) log->ebs[log->first_eb + i].valid_packets = 0;
}

}  // namespace
