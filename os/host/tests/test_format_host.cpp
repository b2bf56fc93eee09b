// The low-level format through the running driver: talvex_dax hosted in this
// process on a machine with one small simulated card, whose raw size lies
// below the format's first capacity class, and the library sending the format requests
// over the real control socket. The capacity-class module parameter is what
// lets such a card be formatted; the restarted driver finds the new format.
#include "os/host/tests/support/host_machine.h"
#include "lib/core/dax_device.h"
#include "lib/core/dax_ioctl.h"
#include "os/host/host.h"
#include "os/kernel/registry.h"
#include "os/kernel/tests/support/temp_root.h"
#include "os/win32/win32.h"
#include "sim/card_image.h"
#include "sim/machine.h"
#include "talvex/ioctl_format.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <functional>
#include <string>
#include <thread>

namespace {

namespace kern = talvex::kern;
namespace sim = talvex::sim;
using talvex::host::DriverHost;
using talvex::host::HostOptions;

const char* const PARAMETERS = "SYSTEM/CurrentControlSet/Services/talvex_dax/Parameters";

// Polls until `done` holds (bounded): the format runs on its own thread.
bool wait_for(const std::function<bool()>& done)
{
    for (int i = 0; i < 120000; i++) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

class FormatHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = kern::testing::make_temp_root();
        ASSERT_FALSE(root_.empty());
        std::string error;
        ASSERT_TRUE(talvex::test::make_machine(root_, {{"small"}}, error)) << error;
        kern::debugger_mute_stderr(true);
        log_ = std::make_unique<kern::testing::DebugCapture>(root_);
    }
    void TearDown() override
    {
        stop();
        log_.reset();
        kern::debugger_mute_stderr(false);
        std::string cmd = "rm -rf " + root_;
        (void)!std::system(cmd.c_str());
    }
    void start()
    {
        HostOptions o;
        o.root = root_;
        std::string error;
        ASSERT_EQ(host_.start(o, error), 0) << error;
        started_ = true;
        handle_ = dax_device_open_path("\\\\.\\kcd0");
        ASSERT_NE(handle_, -1) << ::testing::PrintToString(host_.pipeline_states());
    }
    void stop()
    {
        if (handle_ != -1)
            CloseHandle(dax_os_handle_to_native(handle_));
        handle_ = -1;
        if (started_)
            host_.stop();
        started_ = false;
    }
    int send(uint32_t number, void* buffer) { return dax_ioctl_request(handle_, number, buffer); }

    static varkel_ioctl_format request()
    {
        varkel_ioctl_format r{};
        r.sector_size = 512;
        r.capacity = 4096;
        r.volume_id[0] = 0x1122334455667788ull;
        r.volume_id[1] = 0x99AABBCCDDEEFF00ull;
        r.options[VARKEL_FORMAT_OPT_RESCAN] = 1;
        return r;
    }

    std::string root_;
    DriverHost host_;
    bool started_ = false;
    dax_os_handle handle_ = -1;
    std::unique_ptr<kern::testing::DebugCapture> log_;
};

TEST_F(FormatHost, TheCapacityClassParameterLetsASmallCardBeFormatted)
{
    // Without the parameter the card has no capacity class: the query and
    // the format are refused, and nothing is formatted.
    start();
    varkel_ioctl_format q{};
    errno = 0;
    EXPECT_EQ(send(VARKEL_IOCTL_FORMAT_QUERY, &q), -EINVAL);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log_->contains("kcd0:0: Unknown device capacity."));
    varkel_ioctl_format r = request();
    EXPECT_EQ(send(VARKEL_IOCTL_FORMAT, &r), -EINVAL);
    EXPECT_TRUE(log_->contains("kcd0:0: Invalid geometry limits!"));
    EXPECT_FALSE(log_->contains("Format thread starting"));

    // With the class set to 80 GB the card is formatted like one.
    stop();
    ASSERT_EQ(kern::reg_set_dword(PARAMETERS, "FORMAT_CAPACITY_CLASS_MB", 80000), 0);
    start();
    q = varkel_ioctl_format{};
    ASSERT_EQ(send(VARKEL_IOCTL_FORMAT_QUERY, &q), 0);
    EXPECT_EQ(q.sector_size, 512u) << "the card's default";
    EXPECT_EQ(varkel_format_get64(&q, VARKEL_FORMAT_Q_CLASS), 80000000000ull);
    EXPECT_EQ(varkel_format_get64(&q, VARKEL_FORMAT_Q_MAX_BYTES), 86400000000ull);
    // More sectors than the formatted size allows are still refused.
    r = request();
    r.capacity = 86400000000ull / 512 + 1;
    EXPECT_EQ(send(VARKEL_IOCTL_FORMAT, &r), -EINVAL);
    EXPECT_TRUE(log_->contains("kcd0:0: Unsupported physical capacity"));

    r = request();
    ASSERT_EQ(send(VARKEL_IOCTL_FORMAT, &r), 0);
    EXPECT_GT(r.format_id, 100u);
    // No request reports the progress yet: the format's end shows in the
    // driver's messages.
    ASSERT_TRUE(wait_for([&] { return log_->contains("kcd0:0: Format thread exiting"); }))
        << log_->text();
    EXPECT_TRUE(log_->contains("kcd0:0: Talvex format complete."));
    EXPECT_TRUE(log_->contains("kcd0:0:   2097152 bytes, 4096 sectors, 512 bytes per sector"));

    // The restarted driver reads the format from the card's openers.
    stop();
    start();
    varkel_ioctl_format_info info{};
    ASSERT_EQ(send(VARKEL_IOCTL_GET_FORMAT_INFO, &info), 0);
    EXPECT_EQ(info.sector_size, 512u);
    EXPECT_EQ(info.sector_count, 4096u);
    EXPECT_EQ(info.index_type, 1u);
    uint64_t vid[2];
    std::memcpy(vid, info.volume_id, sizeof vid);
    EXPECT_EQ(vid[0], 0x1122334455667788ull);
    EXPECT_EQ(vid[1], 0x99AABBCCDDEEFF00ull);
}

} // namespace
