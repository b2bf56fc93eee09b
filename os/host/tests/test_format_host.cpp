// The low-level format through the running driver: talvex_dax hosted in this
// process on a machine with one small simulated card, whose raw size lies
// below the format's first capacity class, and the library sending the format requests
// over the real control socket. The capacity-class module parameter is what
// lets such a card be formatted; the restarted driver finds the new format.
// A cache-formatted card then serves its store and storage-unit requests to
// several clients while another detaches and attaches it.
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
#include "talvex/ioctl_history.h"
#include "talvex/ioctl_lock.h"
#include "talvex/ioctl_pstore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <vector>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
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
        if (done()) return true;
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
        if (handle_ != -1) CloseHandle(dax_os_handle_to_native(handle_));
        handle_ = -1;
        if (started_) host_.stop();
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
    // The format's end shows in the driver's messages.
    ASSERT_TRUE(wait_for([&] { return log_->contains("kcd0:0: Format thread exiting"); })) << log_->text();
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

// Clients polling the store, the storage units, the groomer and the echo,
// each over its own connection (one host thread each), while another client
// detaches and attaches the card: every answer is the attached card's, the
// detached card's or the one of a device that starts, and the host lives.
TEST_F(FormatHost, ClientsPollingACacheCardWhileItIsDetachedAndAttached)
{
    ASSERT_EQ(kern::reg_set_dword(PARAMETERS, "FORMAT_CAPACITY_CLASS_MB", 80000), 0);
    start();
    varkel_ioctl_format r = request();
    r.kind = VARKEL_FORMAT_KIND_CACHE;
    ASSERT_EQ(send(VARKEL_IOCTL_FORMAT, &r), 0);
    ASSERT_TRUE(wait_for([&] { return log_->contains("kcd0:0: Format thread exiting"); })) << log_->text();
    // The format thread lets the channel go after its last message.
    uint32_t mode = 1;
    int rc = -EBUSY;
    ASSERT_TRUE(wait_for([&] { return (rc = send(VARKEL_IOCTL_ATTACH, &mode)) != -EBUSY; }));
    ASSERT_EQ(rc, 0) << log_->text();
    varkel_ioctl_vsu_create unit{};
    unit.uuid[0] = 0x69;
    unit.sectors = 64;
    unit.max_usable = 64;
    unit.type = 2;
    ASSERT_EQ(send(VARKEL_IOCTL_VSU_CREATE, &unit), 0);

    struct poll {
        const char* name;
        uint32_t number;
        std::set<int> answers;  // attached, detached, starting or stopping
    };
    const poll polls[] = {
        {"unit status", VARKEL_IOCTL_VSU_STATUS, {0, -ENODEV, -ENXIO}},
        {"unit list", VARKEL_IOCTL_VSU_LIST, {0, -ENODEV, -ENXIO}},
        {"unit trim", VARKEL_IOCTL_VSU_TRIM, {0, -ENODEV, -ENXIO}},
        {"store first key", VARKEL_IOCTL_PSTORE_FIRST_KEY, {0, -ENOENT, -ENODEV, -EEXIST}},
        {"store info", VARKEL_IOCTL_PSTORE_GET_INFO, {0, -ENODEV, -ENOENT}},
        {"groomer state", VARKEL_IOCTL_GET_GROOMER_STATE, {0, -EPERM}},
        {"echo", VARKEL_IOCTL_ECHO, {VARKEL_ECHO_RESULT, -ENODEV}},
        {"groom LEB", VARKEL_IOCTL_GROOM_LEB, {0, -ENOTTY, -EINVAL}},
        {"usage statistics", VARKEL_IOCTL_GET_USAGE_STATS, {0}},
    };
    constexpr size_t POLLS = sizeof polls / sizeof polls[0];
    std::atomic<bool> stop{false};
    std::atomic<unsigned> sent{0};
    std::vector<std::map<int, unsigned>> seen(POLLS);
    std::mutex merge;
    std::vector<std::thread> clients;
    for (size_t t = 0; t < 4; t++)
        clients.emplace_back([&, t] {
            const dax_os_handle h = dax_device_open_path("\\\\.\\kcd0");
            if (h == -1) return;
            std::vector<std::map<int, unsigned>> mine(POLLS);
            for (size_t i = t; !stop.load(); i = (i + 1) % POLLS) {
                std::vector<uint8_t> buf(VARKEL_IOC_SIZE(polls[i].number) + 8);
                // The unit's id, or the mode of an enumeration; LEB 3 to groom.
                const uint32_t word = polls[i].number == VARKEL_IOCTL_GROOM_LEB          ? 3
                                      : polls[i].number == VARKEL_IOCTL_PSTORE_FIRST_KEY ? 1
                                                                                         : unit.id;
                std::memcpy(buf.data(), &word, sizeof word);
                mine[i][dax_ioctl_request(h, polls[i].number, buf.data())]++;
                sent++;
            }
            CloseHandle(dax_os_handle_to_native(h));
            std::lock_guard<std::mutex> g(merge);
            for (size_t i = 0; i < POLLS; i++)
                for (auto [rc, n] : mine[i]) seen[i][rc] += n;
        });
    for (uint32_t flags : {0u, 1u, 0u, 1u}) {
        ASSERT_EQ(send(VARKEL_IOCTL_DETACH, &flags), 0) << log_->text();
        ASSERT_EQ(send(VARKEL_IOCTL_ATTACH, &mode), 0) << log_->text();
    }
    stop = true;
    for (auto& c : clients) c.join();
    EXPECT_GT(sent.load(), 0u);
    for (size_t i = 0; i < POLLS; i++)
        for (auto [rc, n] : seen[i]) {
            EXPECT_TRUE(polls[i].answers.count(rc)) << polls[i].name << " answered " << rc << " " << n << " times";
        }
    varkel_ioctl_vsu_status st{};
    st.id = unit.id;
    EXPECT_EQ(send(VARKEL_IOCTL_VSU_STATUS, &st), 0);
    uint32_t flags = 0;
    EXPECT_EQ(send(VARKEL_IOCTL_DETACH, &flags), 0);
}

}  // namespace
