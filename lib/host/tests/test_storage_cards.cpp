// The cards' disks in the storage model, against a real talvex_dax with three
// cards: the attached one's disk appears with its card's serial and its NBD
// export; a kernel NBD device connected to that export is the same disk. A
// storage unit's device path comes from that disk, also when the disk comes
// up later than its card.
#include "lib/api/dax_api.h"
#include "lib/core/dax_requests.h"
#include "lib/core/dax_vsu.h"
#include "lib/core/tests/support/host_process.h"
#include "lib/host/dax_storage.h"
#include "talvex/ioctl_format.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <future>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

talvex::test::host_process g_host;

class CardDisks : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string reason;
        g_host.parameters = {{"FORMAT_CAPACITY_CLASS_MB", 80000}, {"AUTO_ATTACH", 0}};
        // A card of two pipelines last: kcd3 and kcd4, one serial.
        ASSERT_TRUE(g_host.start_machine(
            {{"small", "", "DISK-A"}, {"small", "", "DISK-B"}, {"small", "", "DISK-C"}, {"dual", "", "DISK-D"}},
            &reason))
            << reason;
    }
    static void TearDownTestSuite() { g_host.stop(); }
    void SetUp() override
    {
        if (g_host.root().empty()) GTEST_SKIP() << "no host";
        dax_privileged_token = DAX_ACCESS_CODE;
    }
    void TearDown() override
    {
        dax::storage_set_root("");
        dax_privileged_token = 0;
        dax_run_cleanups();
    }
};

void format_and_attach(uint32_t slot)
{
    dax_device_record* dev = dax_device_open_index(slot);
    ASSERT_NE(dev, nullptr);
    varkel_ioctl_format f{};
    f.sector_size = 512;
    f.capacity = 16384;
    f.volume_id[0] = 0x0102030405060708ull;
    f.options[VARKEL_FORMAT_OPT_RESCAN] = 1;
    ASSERT_EQ(dax_format(dev->handle, &f), 0) << errno;
    // Busy while the format runs; the bound only keeps a hung driver from
    // holding the test until its time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    uint32_t mode = 1;
    int rc = -EBUSY;
    while ((rc = dax_ioctl_request(dev->handle, VARKEL_IOCTL_ATTACH, &mode)) == -EBUSY &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rc, 0);
    dax_device_close(dev);
}

std::string card_serial(uint32_t slot)
{
    dax_handle* card = nullptr;
    dax_error_record err{};
    EXPECT_EQ(dax_tvx_create_by_index(slot, &card, &err), 0u) << err.message;
    std::string serial = dax_serial_number(card, &err);
    dax_destroy(&card, nullptr);
    return serial;
}

std::string text_of(const char* value) { return value ? value : "(null)"; }

// The card disks of one walk: device path, serial, size.
struct card_disk {
    std::string name, path, serial;
    uint64_t size;
    uint32_t major;
    std::vector<std::string> paths;
};

std::vector<card_disk> card_disks()
{
    std::vector<card_disk> out;
    dax_handle* cursor = nullptr;
    dax_error_record err{};
    while (dax_disk_iterate(&cursor, 1, &err)) {
        if (!dax_is_tvx(cursor, &err)) continue;
        card_disk d{dax_device_name(cursor, &err), dax_device_path(cursor, &err),  dax_serial_number(cursor, &err),
                    dax_size_bytes(cursor, &err),  dax_device_major(cursor, &err), {}};
        char** list = nullptr;
        uint16_t count = 0;
        EXPECT_EQ(dax_persistent_paths(cursor, &list, &count, &err), 0u);
        for (uint16_t i = 0; i < count; ++i) d.paths.emplace_back(list[i]);
        out.push_back(d);
    }
    EXPECT_EQ(err.code, 0u) << err.message;
    return out;
}

TEST_F(CardDisks, EachServedDiskWithItsCardsSerialAndExport)
{
    // Not attached yet: the driver serves no disk, the model has none, and
    // the disk of the card's unit is not found.
    EXPECT_TRUE(card_disks().empty());
    {
        dax_error_record err{};
        dax_handle* card = nullptr;
        ASSERT_EQ(dax_tvx_create_by_index(0, &card, &err), 0u);
        dax_handle* unit = nullptr;
        if (dax_vsu_iterate(card, &unit, 1, &err)) {
            dax_handle* disk = reinterpret_cast<dax_handle*>(8);
            EXPECT_EQ(dax_disk_create_handle_from_vsu(unit, &disk, &err), DAX_ERR_DEVICE_NOT_FOUND);
            EXPECT_EQ(disk, nullptr);
            dax_destroy(&unit, nullptr);
        }
        dax_destroy(&card, nullptr);
    }

    ASSERT_NO_FATAL_FAILURE(format_and_attach(0));
    const std::string serial = card_serial(0);
    ASSERT_FALSE(serial.empty());
    const std::string socket = g_host.root() + "/run/kcd0.nbd";
    auto disks = card_disks();
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].serial, serial);
    EXPECT_EQ(disks[0].name, "kcd0.nbd");
    EXPECT_EQ(disks[0].path, "nbd+unix:///kcd0?socket=" + socket);
    EXPECT_GT(disks[0].size, 0u);
    EXPECT_EQ(disks[0].paths, std::vector<std::string>{socket});

    // Found by its export, and as the disk of its card's storage unit.
    dax_error_record err{};
    // By its bare name and by its device path; one extent, the whole disk.
    for (const std::string& path : {std::string("kcd0.nbd"), disks[0].path}) {
        SCOPED_TRACE(path);
        dax_handle* by_path = nullptr;
        ASSERT_EQ(dax_disk_create_handle_by_path(&by_path, &err, path.c_str()), 0u) << err.message;
        EXPECT_EQ(std::string(dax_serial_number(by_path, &err)), serial);
        std::vector<std::string> extents;
        dax_handle* extent = nullptr;
        while (dax_extent_iterate_allocated_from_disk(by_path, &extent, 1, &err))
            extents.push_back(text_of(dax_device_path(extent, &err)) + " " +
                              std::to_string(dax_size_bytes(extent, &err)) + " " +
                              std::to_string(dax_storage_allocated_from(extent, &err)));
        EXPECT_EQ(extents, std::vector<std::string>{disks[0].path + " " + std::to_string(disks[0].size) + " 1"});
        dax_destroy(&by_path, nullptr);
    }
    dax_handle* card = nullptr;
    ASSERT_EQ(dax_tvx_create_by_index(0, &card, &err), 0u);
    dax_handle* unit = nullptr;
    if (dax_vsu_iterate(card, &unit, 1, &err)) {
        dax_privileged_token = 0;
        dax_handle* disk = nullptr;
        ASSERT_EQ(dax_disk_create_handle_from_vsu(unit, &disk, &err), 0u) << err.message;
        EXPECT_EQ(dax_is_tvx(disk, &err), 1);  // the search switched its extended access on
        EXPECT_EQ(std::string(dax_serial_number(disk, &err)), serial);
        dax_destroy(&disk, nullptr);
        dax_destroy(&unit, nullptr);
        dax_privileged_token = DAX_ACCESS_CODE;
    } else {
        ADD_FAILURE() << "the attached card has no storage unit: " << err.message;
    }
    dax_destroy(&card, nullptr);
    dax_handle* none = nullptr;
    EXPECT_EQ(dax_disk_create_handle_from_vsu(nullptr, &none, &err), DAX_ERR_INVALID_HANDLE);
    // The disk's export is no control device: not found, not refused.
    EXPECT_EQ(dax_tvx_create_by_name(socket.c_str(), &none, &err), DAX_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(none, nullptr);

    // A kernel NBD client connected to the export: the same disk, now the
    // block device (a recorded sysfs with that device).
    const std::string tree = g_host.root() + "/machine";
    fs::create_directories(tree + "/sys/block/nbd0/queue");
    fs::create_directories(tree + "/sys/block/nbd1");
    std::ofstream(tree + "/sys/block/nbd0/dev") << "43:0\n";
    std::ofstream(tree + "/sys/block/nbd0/size") << disks[0].size / 512 << "\n";
    std::ofstream(tree + "/sys/block/nbd0/backend") << "kcd0\n";
    std::ofstream(tree + "/sys/block/nbd1/dev") << "43:32\n";
    std::ofstream(tree + "/sys/block/nbd1/size") << "8\n";
    std::ofstream(tree + "/sys/block/nbd1/backend") << "kcd01\n";  // another export's name
    dax::storage_set_root(tree);
    disks = card_disks();
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].path, "/dev/nbd0");
    EXPECT_EQ(disks[0].major, 43u);
    EXPECT_EQ(disks[0].serial, serial);
    EXPECT_EQ(disks[0].paths, (std::vector<std::string>{socket, "nbd+unix:///kcd0?socket=" + socket}));

    // The second card attached too: two disks, each with its own card's serial.
    dax::storage_set_root("");
    ASSERT_NO_FATAL_FAILURE(format_and_attach(1));
    disks = card_disks();
    ASSERT_EQ(disks.size(), 2u);
    std::set<std::string> serials{disks[0].serial, disks[1].serial};
    EXPECT_EQ(serials, (std::set<std::string>{serial, card_serial(1)}));
    EXPECT_NE(card_serial(1), serial);
}

// The pauses of the unit's wait: each is recorded; at the one given, the
// hidden export comes back (the disk comes up between two rounds).
struct pauses {
    static inline std::vector<uint32_t> seen;
    static inline size_t bring_up_at = 0;
    static inline std::string hidden, socket;
    static void record(uint32_t ms)
    {
        seen.push_back(ms);
        if (seen.size() == bring_up_at) fs::rename(hidden, socket);
    }
};

std::string unit_path(dax_handle* unit)
{
    dax_error_record err{};
    dax_clear_cache(unit, &err);
    return dax_has_device_path(unit, &err) ? dax_device_path(unit, &err) : "<none>";
}

TEST_F(CardDisks, AUnitsDevicePathIsGatheredAndWaitedFor)
{
    ASSERT_NO_FATAL_FAILURE(format_and_attach(2));
    const std::string socket = g_host.root() + "/run/kcd2.nbd";
    const std::string path = "nbd+unix:///kcd2?socket=" + socket;
    dax_error_record err{};
    ASSERT_EQ(dax_init(0, &err), 0u) << err.message;
    dax_handle* card = nullptr;
    ASSERT_EQ(dax_tvx_create_by_index(2, &card, &err), 0u) << err.message;
    dax_handle* unit = nullptr;
    ASSERT_TRUE(dax_vsu_iterate(card, &unit, 1, &err)) << err.message;
    auto* handle = dax::vsu_handle::downcast(dax_from_handle(unit));
    ASSERT_NE(handle, nullptr);

    // Only while the process-wide setting is on.
    EXPECT_EQ(unit_path(unit), "<none>");
    ASSERT_EQ(dax_vsu_set_gather_os_storage_fields(1, &err), 0u);
    EXPECT_EQ(unit_path(unit), path);

    // The disk not up yet: no path; the wait looks again every 200 ms until
    // it is there (here after the third pause), the setting on or off.
    dax::vsu_set_wait_pause(pauses::record);
    pauses::socket = socket;
    pauses::hidden = g_host.root() + "/run/hidden";
    for (const uint8_t gather : {1, 0}) {
        SCOPED_TRACE(int(gather));
        ASSERT_EQ(dax_vsu_set_gather_os_storage_fields(gather, &err), 0u);
        fs::rename(socket, pauses::hidden);
        if (gather) {
            EXPECT_EQ(unit_path(unit), "<none>");
        }
        pauses::seen.clear();
        pauses::bring_up_at = 3;
        handle->wait_for_device_path();
        EXPECT_EQ(pauses::seen, (std::vector<uint32_t>{200, 200, 200}));
        const char* found = nullptr;
        EXPECT_TRUE(handle->get_string_value(DAX_ATTR_DEVICE_PATH, &found));
        EXPECT_EQ(std::string(found ? found : ""), path);
        ASSERT_TRUE(fs::exists(socket));
    }
    // Up already: no pause. Without a storage model: one of 300 ms, and done.
    pauses::seen.clear();
    handle->wait_for_device_path();
    EXPECT_TRUE(pauses::seen.empty());
    dax::vsu_set_path_finder(nullptr);
    handle->wait_for_device_path();
    EXPECT_EQ(pauses::seen, std::vector<uint32_t>{300});

    // The attach operation waits for its units' paths: detached, then
    // attached through the library, the unit's disk is there at its end.
    dax_destroy(&unit, nullptr);
    ASSERT_EQ(dax_init(0, &err), 0u) << err.message;  // the storage model's finder again
    ASSERT_EQ(dax_vsu_set_gather_os_storage_fields(0, &err), 0u);
    dax_device_record* dev = dax_device_open_index(2);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dax_detach(dev->handle), 0);
    dax_device_close(dev);
    EXPECT_FALSE(fs::exists(socket));
    pauses::seen.clear();
    pauses::bring_up_at = 0;
    dax_handle* attach = nullptr;
    ASSERT_EQ(dax_tvx_attach_create(card, &attach, &err), 0u) << err.message;
    ASSERT_EQ(dax_op_start(attach, &err), 0u);
    EXPECT_EQ(dax_op_wait_for_result(attach, &err), 0u) << err.message;
    dax_destroy(&attach, nullptr);
    EXPECT_TRUE(fs::exists(socket));
    EXPECT_TRUE(pauses::seen.empty());
    ASSERT_EQ(dax_vsu_set_gather_os_storage_fields(1, &err), 0u);
    ASSERT_TRUE(dax_vsu_iterate(card, &unit, 1, &err)) << err.message;
    EXPECT_EQ(unit_path(unit), path);
    ASSERT_EQ(dax_vsu_set_gather_os_storage_fields(0, &err), 0u);
    dax::vsu_set_wait_pause(nullptr);
    dax_destroy(&unit, nullptr);
    dax_destroy(&card, nullptr);
    dax_fini();
    dax_fini();
}

// The two pipelines of one card share its serial; each one's unit presents
// its own pipeline's disk (export kcdN), never the other's.
TEST_F(CardDisks, EachPipelinesUnitGetsItsOwnPipelinesDisk)
{
    ASSERT_NO_FATAL_FAILURE(format_and_attach(3));
    ASSERT_NO_FATAL_FAILURE(format_and_attach(4));
    ASSERT_EQ(card_serial(3), card_serial(4));
    dax_error_record err{};
    ASSERT_EQ(dax_init(0, &err), 0u) << err.message;  // the storage model's finder of unit paths
    ASSERT_EQ(dax_vsu_set_gather_os_storage_fields(1, &err), 0u);
    for (const uint32_t pipeline : {3u, 4u}) {
        SCOPED_TRACE(pipeline);
        const std::string name = "kcd" + std::to_string(pipeline);
        const std::string path = "nbd+unix:///" + name + "?socket=" + g_host.root() + "/run/" + name + ".nbd";
        dax_handle* card = nullptr;
        ASSERT_EQ(dax_tvx_create_by_index(pipeline, &card, &err), 0u) << err.message;
        dax_handle* unit = nullptr;
        ASSERT_TRUE(dax_vsu_iterate(card, &unit, 1, &err)) << err.message;
        dax_handle* disk = nullptr;
        ASSERT_EQ(dax_disk_create_handle_from_vsu(unit, &disk, &err), 0u) << err.message;
        EXPECT_EQ(text_of(dax_device_name(disk, &err)), name + ".nbd");
        EXPECT_EQ(text_of(dax_device_path(disk, &err)), path);
        EXPECT_EQ(unit_path(unit), path);
        dax_destroy(&disk, nullptr);
        dax_destroy(&unit, nullptr);
        dax_destroy(&card, nullptr);
    }
    ASSERT_EQ(dax_vsu_set_gather_os_storage_fields(0, &err), 0u);
    dax_fini();
}

// A host that stops answering (SIGSTOP) holds neither a storage question nor
// the library's start: each answers once its bound has run out, the start
// with "not loaded" (no control device opened in time). Only that they
// answer is checked, with a limit far beyond the bound: nothing here
// measures time.
TEST_F(CardDisks, StorageQuestionsAndTheStartAnswerWhileTheHostIsStopped)
{
    // A served disk, so that the walk has a card to ask.
    if (!fs::exists(g_host.root() + "/run/kcd3.nbd")) {
        ASSERT_NO_FATAL_FAILURE(format_and_attach(3));
    }
    ASSERT_EQ(kill(g_host.pid(), SIGSTOP), 0);
    struct resume {
        ~resume() { kill(g_host.pid(), SIGCONT); }
    } resume_at_end;
    struct answers {
        uint8_t is_disk = 2;
        std::vector<std::string> card_disks;
        dax_error_code start = 0;
    };
    auto asked = std::async(std::launch::async, [] {
        answers a;
        a.is_disk = dax_is_disk("/dev/vda");
        for (const card_disk& d : card_disks()) a.card_disks.push_back(d.name + " " + d.serial);
        dax_error_record err{};
        a.start = dax_init(DAX_ACCESS_CODE, &err);
        return a;
    });
    const bool answered = asked.wait_for(std::chrono::minutes(5)) == std::future_status::ready;
    kill(g_host.pid(), SIGCONT);
    ASSERT_TRUE(answered);
    const answers a = asked.get();
    EXPECT_EQ(a.is_disk, dax_is_disk("/dev/vda"));
    // The export is the system's and stays; the host's facts of it are missing.
    EXPECT_NE(std::find(a.card_disks.begin(), a.card_disks.end(), "kcd3.nbd "), a.card_disks.end());
    EXPECT_EQ(a.start, DAX_ERR_DRIVER_NOT_LOADED);
    // Going on, the host answers again: once it has worked off what the stop
    // left queued (the refused callers' connections), which on a loaded
    // machine can outlast one start's handshake deadline.
    dax_error_record err{};
    dax_error_code started = DAX_ERR_DRIVER_NOT_LOADED;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
         started == DAX_ERR_DRIVER_NOT_LOADED && std::chrono::steady_clock::now() < until;) {
        err = {};
        started = dax_init(DAX_ACCESS_CODE, &err);
        if (started == DAX_ERR_DRIVER_NOT_LOADED) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(started, 0u) << err.message;
    EXPECT_FALSE(card_serial(3).empty());
    dax_fini();
}

}  // namespace
