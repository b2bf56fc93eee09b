// The dispatcher called directly, for what a client cannot reach through the
// control device: a call without a channel, and a channel whose pipeline
// record is missing (messages then name "kcd??").
#include "driver/blockdev/varkel_control.h"
#include "driver/channel/nand_dev.h"
#include "driver/platform/kvkl_sync.h"
#include "driver/platform/kvkl_thread.h"
#include "os/kernel/eventlog.h"
#include "talvex/ioctl.h"
#include "talvex/ioctl_ll.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/talvex-dispatch-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        talvex::kern::debugger_set_log_file(dir_ + "/debugger.log");
        talvex::kern::debugger_mute_stderr(true);
    }
    void TearDown() override
    {
        talvex::kern::debugger_mute_stderr(false);
        talvex::kern::debugger_set_log_file("");
        std::remove((dir_ + "/debugger.log").c_str());
        rmdir(dir_.c_str());
    }
    std::string output()
    {
        std::ifstream in(dir_ + "/debugger.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir_;
};

TEST_F(Dispatcher, NoChannelAndNoPipeline)
{
    uint32_t word = 0;
    EXPECT_EQ(control_ioctl(nullptr, VARKEL_IOCTL_GET_CHANNEL_COUNT, &word), -EINVAL);
    EXPECT_EQ(output(), "control_ioctl() nand_dev is NULL\n");

    auto dev = std::make_unique<nand_dev>();
    dev->ioctl_lock_count = 1;
    EXPECT_EQ(control_ioctl(dev.get(), VARKEL_IOCTL_GET_LEB_INFO, &word), -EINVAL);
    EXPECT_NE(output().find("kcd??: IOCTL 0x80106880 unsupported in lock mode\n"), std::string::npos) << output();
    // A pipeline-less channel is not in minimal mode: its own requests are
    // served (the caller, this test, is in the driver's process).
    dev->ioctl_lock_count = 0;
    const kvkl_user_accessor* prev = kvkl_set_user_accessor(kvkl_in_process_user_accessor());
    EXPECT_EQ(control_ioctl(dev.get(), VARKEL_IOCTL_GET_CHANNEL_COUNT, &word), 0);
    EXPECT_EQ(word, 1u);
    EXPECT_EQ(control_ioctl(dev.get(), 0x12345678u, &word), -ENOTTY);
    kvkl_set_user_accessor(prev);
}

// A low-level request that writes or moves the append point is refused while
// the block device or a format holds the channel, before any hardware request
// is taken; the refusal leaves the channel's share count as it was.
TEST_F(Dispatcher, LowLevelWritesWaitForTheChannelsHolder)
{
    auto dev = std::make_unique<nand_dev>();
    kvkl_fast_mutex_init(&dev->user_mutex);
    dev->num_erase_blocks = 4;
    dev->lock_exclusive = 1;
    const kvkl_user_accessor* prev = kvkl_set_user_accessor(kvkl_in_process_user_accessor());
    for (uint32_t type : {0u, 1u, 3u, 6u, 7u, 8u}) {
        varkel_ioctl_ll_request r{};
        r.type = type;
        r.mode = type == 0 ? VARKEL_LL_MODE_ERASE : VARKEL_LL_MODE_PLAIN;
        r.ecc = VARKEL_LL_ECC_DEFAULT;
        r.threshold = VARKEL_LL_NO_THRESHOLD;
        r.leb = 1;
        EXPECT_EQ(control_ioctl(dev.get(), VARKEL_IOCTL_LL_REQUEST, &r), -EBUSY) << type;
        EXPECT_EQ(dev->lock_shared, 0u);
    }
    // The LEB is checked for every type, before the channel is asked.
    varkel_ioctl_ll_request r{};
    r.type = 4;
    r.mode = VARKEL_LL_MODE_PLAIN;
    r.leb = 4;
    EXPECT_EQ(control_ioctl(dev.get(), VARKEL_IOCTL_LL_REQUEST, &r), -EINVAL);
    kvkl_set_user_accessor(prev);
    kvkl_fast_mutex_destroy(&dev->user_mutex);
}

} // namespace
