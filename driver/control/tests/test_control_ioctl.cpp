// The dispatcher called directly, for what a client cannot reach through the
// control device: a call without a channel, a channel whose pipeline record
// is missing (messages then name "kcd??"), and requests of many callers at
// once while the card is detached and attached under them.
#include "driver/tests/rig/attach_card.h"
#include "driver/blockdev/varkel_control.h"
#include "driver/blockdev/vkl_attach.h"
#include "driver/blockdev/vkl_vsu.h"
#include "driver/board/board_chan.h"
#include "driver/channel/nand_dev.h"
#include "driver/platform/services/kvkl_sync.h"
#include "driver/platform/services/kvkl_thread.h"
#include "os/kernel/eventlog.h"
#include "talvex/ioctl.h"
#include "talvex/ioctl_history.h"
#include "talvex/ioctl_ll.h"
#include "talvex/ioctl_lock.h"
#include "talvex/ioctl_pstore.h"
#include "driver/binding/vkl_disk.h"
#include "driver/control/tests/support/debug_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using Dispatcher = DebugOutputTest;

TEST_F(Dispatcher, NoChannelAndNoPipeline)
{
    uint32_t word = 0;
    EXPECT_EQ(control_ioctl(nullptr, VARKEL_IOCTL_GET_CHANNEL_COUNT, &word), -EINVAL);
    EXPECT_EQ(output(), "control_ioctl() nand_dev is NULL\n");

    auto dev = std::make_unique<nand_dev>();
    pellix_board_chan_of(dev.get())->ioctl_lock_count = 1;
    EXPECT_EQ(control_ioctl(dev.get(), VARKEL_IOCTL_GET_LEB_INFO, &word), -EINVAL);
    EXPECT_NE(output().find("kcd??: IOCTL 0x80106880 unsupported in lock mode\n"), std::string::npos) << output();
    // A pipeline-less channel is not in minimal mode: its own requests are
    // served (the caller, this test, is in the driver's process).
    pellix_board_chan_of(dev.get())->ioctl_lock_count = 0;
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

// Every request family that reaches the block device, sent on several
// threads while the card is detached and attached again under them: each
// answer is the attached device's, the detached card's or the one it gives
// while an attach or detach is under way, and no request uses a device that
// a detach has freed (the sanitizers see to that).
struct device_request {
    const char* name;
    uint32_t number;
    std::function<void(uint8_t*)> fill;  // the record before it is sent
    std::set<int> between = {};  // answers while the device starts or stops
};

std::vector<device_request> device_requests(uint32_t unit)
{
    const varkel_pstore_key key{6, 1, 0, 1};
    auto id = [unit](uint8_t* b) { std::memcpy(b, &unit, sizeof unit); };
    auto value = [key](uint32_t size, uint32_t room) {
        return [key, size, room](uint8_t* b) {
            const varkel_ioctl_pstore_value h{key, room, size};
            std::memcpy(b, &h, sizeof h);
        };
    };
    return {
        {"unit status", VARKEL_IOCTL_VSU_STATUS, id, {-ENXIO}},
        {"unit info", VARKEL_IOCTL_VSU_GET_INFO, id, {-ENXIO}},
        {"unit list", VARKEL_IOCTL_VSU_LIST, [](uint8_t* b) { b[0] = 1; }, {-ENXIO}},
        {"unit trim", VARKEL_IOCTL_VSU_TRIM, id, {-ENXIO}},
        {"store info", VARKEL_IOCTL_PSTORE_GET_INFO, {}, {-ENOENT}},
        {"store write", VARKEL_IOCTL_PSTORE_WRITE_RAW, value(8, 0), {-EEXIST}},
        {"store read", VARKEL_IOCTL_PSTORE_READ_RAW, value(0, 32), {-EEXIST}},
        {"store first key", VARKEL_IOCTL_PSTORE_FIRST_KEY, [](uint8_t* b) { b[0] = 1; }, {-EEXIST}},
        {"store client",
         VARKEL_IOCTL_PSTORE_OPEN_CLIENT,
         [](uint8_t* b) { b[0] = VARKEL_PSTORE_CLIENT_LOOKUP; },
         {-EEXIST}},
        {"echo", VARKEL_IOCTL_ECHO, {}},
        {"groomer state", VARKEL_IOCTL_GET_GROOMER_STATE, {}},
        {"usage statistics", VARKEL_IOCTL_GET_USAGE_STATS, {}},
        {"history write", VARKEL_IOCTL_WRITE_HISTORY, {}},
        {"throttle statistics", VARKEL_IOCTL_GET_THROTTLE_STATS, {}},
        {"device status", VARKEL_IOCTL_DEVICE_STATUS, {}, {-EINVAL}},
        {"device information", VARKEL_IOCTL_GET_DEVICE_INFO, {}},
        {"channel status", VARKEL_IOCTL_GET_CHANNEL_STATUS, {}},
        {"groom LEB", VARKEL_IOCTL_GROOM_LEB, [](uint8_t* b) { b[0] = 3; }},
    };
}

int send_request(nand_dev* dev, const device_request& r)
{
    std::vector<uint8_t> buf(VARKEL_IOC_SIZE(r.number) + 64);
    if (r.fill) r.fill(buf.data());
    return control_ioctl(dev, r.number, buf.data());
}

// The cache-formatted card attached, with one storage unit created through
// the control device.
void attach_with_unit(attach_card& c, uint8_t uuid0, varkel_ioctl_vsu_create* unit)
{
    ASSERT_EQ(c.format(false, VARKEL_FORMAT_KIND_CACHE), 0);
    ASSERT_EQ(vkl_bdev_attach(c.dev(), 0, 1), 0) << c.dbg->text();
    *unit = varkel_ioctl_vsu_create{};
    unit->uuid[0] = uuid0;
    unit->sectors = 64;
    unit->max_usable = 64;
    unit->type = 2;
    ASSERT_EQ(control_ioctl(c.dev(), VARKEL_IOCTL_VSU_CREATE, unit), 0);
}

TEST(ControlBesideDetach, EveryRequestAnswersAsAttachedOrDetachedWhileTheCardComesAndGoes)
{
    attach_card c;
    nand_dev* dev = c.dev();
    const kvkl_user_accessor* prev = kvkl_set_user_accessor(kvkl_in_process_user_accessor());
    varkel_ioctl_vsu_create unit{};
    ASSERT_NO_FATAL_FAILURE(attach_with_unit(c, 0x69, &unit));
    // The history can be written (while nothing is attached).
    dev->vc_transition_pending = 1;
    const std::vector<device_request> requests = device_requests(unit.id);

    // What each request answers with the card attached and detached.
    std::vector<std::set<int>> allowed(requests.size());
    for (size_t i = 0; i < requests.size(); i++) allowed[i] = requests[i].between;
    for (int attached : {1, 0}) {
        for (size_t i = 0; i < requests.size(); i++) allowed[i].insert(send_request(dev, requests[i]));
        if (attached) {
            ASSERT_EQ(vkl_bdev_detach_channel(dev, 0), 0);
        }
    }
    EXPECT_EQ(allowed[0], (std::set<int>{0, -ENODEV, -ENXIO}));
    ASSERT_EQ(vkl_bdev_attach(dev, 0, 1), 0);

    std::atomic<bool> stop{false};
    std::vector<std::map<int, unsigned>> seen(requests.size());
    std::vector<std::thread> callers;
    constexpr unsigned CALLERS = 3;
    for (unsigned t = 0; t < CALLERS; t++)
        callers.emplace_back([&, t] {
            kvkl_set_user_accessor(kvkl_in_process_user_accessor());
            std::vector<std::map<int, unsigned>> mine(requests.size());
            for (size_t i = t; !stop.load(); i = (i + 1) % requests.size()) mine[i][send_request(dev, requests[i])]++;
            static std::mutex merge;
            std::lock_guard<std::mutex> g(merge);
            for (size_t i = 0; i < mine.size(); i++)
                for (auto [rc, n] : mine[i]) seen[i][rc] += n;
        });
    // Detach with and without the checkpoint; a round ends attached.
    constexpr int ROUNDS = 6;
    for (int round = 0; round < ROUNDS; round++) {
        ASSERT_EQ(vkl_bdev_detach_channel(dev, round % 2 ? uint32_t(VKL_DETACH_NO_CHECKPOINT) : 0u), 0) << round;
        ASSERT_EQ(vkl_bdev_attach(dev, 0, 1), 0) << round << c.dbg->text();
    }
    stop = true;
    for (auto& t : callers) t.join();
    for (size_t i = 0; i < requests.size(); i++)
        for (auto [rc, n] : seen[i]) {
            EXPECT_TRUE(allowed[i].count(rc)) << requests[i].name << " answered " << rc << " " << n << " times";
        }

    // The IOCTL lock's engage (which syncs the attached device's log) and release.
    stop = false;
    std::thread locker([&] {
        kvkl_set_user_accessor(kvkl_in_process_user_accessor());
        while (!stop.load())
            for (uint32_t command : {VARKEL_LOCK_ACQUIRE, VARKEL_LOCK_RELEASE}) {
                varkel_ioctl_lock l{command, 0};
                EXPECT_EQ(control_ioctl(dev, VARKEL_IOCTL_LOCK, &l), 0) << command;
            }
    });
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(vkl_bdev_detach_channel(dev, VKL_DETACH_NO_CHECKPOINT), 0) << round;
        ASSERT_EQ(vkl_bdev_attach(dev, 0, 1), 0) << round;
    }
    stop = true;
    locker.join();
    EXPECT_EQ(vkl_bdev_detach_channel(dev, 0), 0);
    kvkl_set_user_accessor(prev);
}

// Units deleted while other callers ask for their information and status:
// each answer is the unit as it was (0) or no unit (ENOENT), never a unit
// whose type the delete had already cleared (-88), and once the delete has
// answered the unit is gone.
TEST(ControlStorageUnits, InformationAndStatusBesideADeleteAnswerTheUnitOrNone)
{
    attach_card c;
    nand_dev* dev = c.dev();
    const kvkl_user_accessor* prev = kvkl_set_user_accessor(kvkl_in_process_user_accessor());
    varkel_ioctl_vsu_create unit{};
    ASSERT_NO_FATAL_FAILURE(attach_with_unit(c, 0x70, &unit));
    for (uint8_t k = 0; k < 4; k++) {
        SCOPED_TRACE(int(k));
        if (k) {
            unit.uuid[0] = uint8_t(0x70 + k);
            unit.id = 0;
            ASSERT_EQ(control_ioctl(dev, VARKEL_IOCTL_VSU_CREATE, &unit), 0);
        }
        const uint32_t id = unit.id;
        std::atomic<bool> deleted{false}, stop{false};
        std::map<int, unsigned> answers;
        unsigned after = 0;
        std::thread asker([&] {
            kvkl_set_user_accessor(kvkl_in_process_user_accessor());
            while (!stop.load())
                for (uint32_t number : {VARKEL_IOCTL_VSU_GET_INFO, VARKEL_IOCTL_VSU_STATUS}) {
                    const bool gone = deleted.load();
                    std::vector<uint8_t> buf(VARKEL_IOC_SIZE(number) + 8);
                    std::memcpy(buf.data(), &id, sizeof id);
                    const int rc = control_ioctl(dev, number, buf.data());
                    answers[rc]++;
                    after += gone && rc != -ENOENT;
                }
        });
        std::vector<uint8_t> buf(VARKEL_IOC_SIZE(VARKEL_IOCTL_VSU_DELETE) + 8);
        std::memcpy(buf.data(), &id, sizeof id);
        EXPECT_EQ(control_ioctl(dev, VARKEL_IOCTL_VSU_DELETE, buf.data()), 0);
        deleted = true;
        stop = true;
        asker.join();
        for (auto [rc, n] : answers) EXPECT_TRUE(rc == 0 || rc == -ENOENT) << "answered " << rc << " " << n << " times";
        EXPECT_EQ(after, 0u) << "a deleted unit answered";
    }
    EXPECT_EQ(vkl_bdev_detach_channel(dev, 0), 0);
    kvkl_set_user_accessor(prev);
}

// The storage-unit requests' refusals, each with its own answer: a detached
// card, a list from the end of the space, a kind no unit can be created as,
// a unit whose type the info record cannot name.
TEST(ControlStorageUnits, RefusalsAnswerTheirOwnErrors)
{
    attach_card c;
    nand_dev* dev = c.dev();
    const kvkl_user_accessor* prev = kvkl_set_user_accessor(kvkl_in_process_user_accessor());
    varkel_ioctl_vsu_create unit{};
    ASSERT_NO_FATAL_FAILURE(attach_with_unit(c, 0x88, &unit));
    vkl_vsu* u = nullptr;
    ASSERT_EQ(vkl_vsu_find_by_id(c.bdev(), unit.id, &u), 0);
    uint8_t type[16];
    std::memcpy(type, u->type, sizeof type);

    struct row {
        const char* what;
        uint32_t number;
        std::function<void(uint8_t*)> fill;
        std::function<void(bool)> around;  // true before the request, false after
        int answer;
    };
    const uint32_t id = unit.id;
    const row rows[] = {
        {"list from the end of the space",
         VARKEL_IOCTL_VSU_LIST,
         [](uint8_t* b) {
             varkel_ioctl_vsu_list l{VARKEL_VSU_LIST_FROM, 0, ~0ull};
             std::memcpy(b, &l, sizeof l);
         },
         {},
         -ENOENT},
        {"create of kind 3",
         VARKEL_IOCTL_VSU_CREATE,
         [](uint8_t* b) {
             varkel_ioctl_vsu_create k{};
             k.uuid[0] = 0x89;
             k.sectors = 64;
             k.type = 3;
             std::memcpy(b, &k, sizeof k);
         },
         {},
         -EINVAL},
        {"info of a unit of another type", VARKEL_IOCTL_VSU_GET_INFO,
         [id](uint8_t* b) { std::memcpy(b, &id, sizeof id); },
         [&](bool before) {
             if (before)
                 std::memset(u->type, 0x5A, sizeof u->type);
             else
                 std::memcpy(u->type, type, sizeof type);
         },
         -88},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> buf(VARKEL_IOC_SIZE(r.number) + 8);
        r.fill(buf.data());
        if (r.around) r.around(true);
        EXPECT_EQ(control_ioctl(dev, r.number, buf.data()), r.answer);
        if (r.around) r.around(false);
    }
    // Detached, every storage-unit request answers ENODEV.
    ASSERT_EQ(vkl_bdev_detach_channel(dev, 0), 0);
    for (uint32_t number : {VARKEL_IOCTL_VSU_CREATE, VARKEL_IOCTL_VSU_DELETE, VARKEL_IOCTL_VSU_GET_INFO,
                            VARKEL_IOCTL_VSU_LIST, VARKEL_IOCTL_VSU_TRIM, VARKEL_IOCTL_VSU_STATUS}) {
        std::vector<uint8_t> buf(VARKEL_IOC_SIZE(number) + 8);
        std::memcpy(buf.data(), &id, sizeof id);
        EXPECT_EQ(control_ioctl(dev, number, buf.data()), -ENODEV) << std::hex << number;
    }
    kvkl_set_user_accessor(prev);
}

}  // namespace
