// The device-control entry in-process: the dispatcher of each number,
// checker messages, checker range and bitmap with the free-space trim, the raw
// codes, the caching client's call entry and the completion statuses. The
// block device is a double until the block data path exists.
#include "driver/platform/services/kvkl_globals.h"
#include "driver/platform/services/kvkl_thread.h"
#include "driver/binding/vkl_ioctl.h"
#include "os/kernel/kernel.h"
#include "os/kernel/pci.h"
#include "os/kernel/tests/support/temp_root.h"
#include "talvex/ioctl.h"
#include "talvex/ioctl_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace kern = talvex::kern;

constexpr NTSTATUS kInvalidDeviceRequest = static_cast<NTSTATUS>(0xC0000010u);
constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC00000FAu);
constexpr NTSTATUS kAccessViolation = static_cast<NTSTATUS>(0xC0000005u);
constexpr NTSTATUS kDriverInternalError = static_cast<NTSTATUS>(0xC0000183u);

// A block device as the entry sees it.
struct FakeBdev {
    bool running = true;
    uint64_t disk_sectors = 4096;
    uint32_t ratio = 1;
    bool caching = false;
    bool as_disk = false;
    vkl_check_bitmap* bitmap = nullptr;
    std::vector<std::pair<uint64_t, uint64_t>> discards;
};
FakeBdev* fb(vkl_bdev* b) { return reinterpret_cast<FakeBdev*>(b); }

// The portable dispatcher, until the block data path provides it: records the
// numbers it sees and answers attach and detach. Strong, so that it wins over
// the folder's weak double whatever the link order.
std::vector<uint32_t> g_dispatched;
int g_dispatch_result = -ENOTTY;
std::function<void()> g_on_discard;  // runs inside each discard of the double
}  // namespace

int control_ioctl(nand_dev*, uint32_t number, void*)
{
    g_dispatched.push_back(number);
    return number == VARKEL_IOCTL_ATTACH || number == VARKEL_IOCTL_DETACH ? g_dispatch_result : -ENOTTY;
}

// The channel's gates, as the entry applies them before another dispatcher:
// record the numbers they see and let them through unless told otherwise.
std::vector<uint32_t> g_gated;
int g_gate_result = 0;
int control_ioctl_gate(nand_dev*, uint32_t number)
{
    g_gated.push_back(number);
    return g_gate_result;
}

namespace {

const vkl_checker_bdev_ops kFakeOps = {
    .running = [](vkl_bdev* b) { return fb(b)->running ? 1 : 0; },
    .disk_sectors = [](vkl_bdev* b) { return fb(b)->disk_sectors; },
    .sector_ratio = [](vkl_bdev* b) { return fb(b)->ratio; },
    .sector_size = [](vkl_bdev*) { return 512u; },
    .caching_client = [](vkl_bdev* b) { return fb(b)->caching ? 1 : 0; },
    .present_as_disk = [](vkl_bdev* b) { return fb(b)->as_disk ? 1 : 0; },
    .bitmap_slot = [](vkl_bdev* b) { return &fb(b)->bitmap; },
    .channel_bdev = [](nand_dev* ch) { return reinterpret_cast<vkl_bdev*>(ch); },
    .discard =
        [](vkl_bdev* b, uint64_t start, uint64_t count) {
            fb(b)->discards.emplace_back(start, count);
            if (g_on_discard) g_on_discard();
            return 0;
        },
    .hold = [](nand_dev* ch) { return reinterpret_cast<vkl_bdev*>(ch); },
    .release = [](vkl_bdev*) {},
};

// A started pipeline's record is the block device double, and so is its
// channel (the test's channel holds its block device).
pellix_card_layer_ops fake_card_layer()
{
    pellix_card_layer_ops ops = pellix_card_layer_default;
    ops.channel = [](pellix_pipeline* p) { return reinterpret_cast<nand_dev*>(p); };
    return ops;
}
const pellix_card_layer_ops kFakeCardLayer = fake_card_layer();

int g_removed = 0;
int g_remove_result = 0;
FDO_CONTEXT* g_signal_on_rescan = nullptr;

const vkl_disk_layer_ops kFakeDiskLayer = {
    .remove =
        [](FDO_CONTEXT*, uint32_t) {
            ++g_removed;
            return g_remove_result;
        },
    .rescan =
        [](FDO_CONTEXT* f) {
            if (!g_signal_on_rescan) return;
            f->pipes[0].disk_present = 1;
            kvkl_event_set(&f->pipes[0].disk_created);
        },
    .stop_queue = [](FDO_CONTEXT*, uint32_t) {},
    .in_use = [](FDO_CONTEXT*, uint32_t) { return false; },
    .scan_children = [](vkl_wdf_device*) {},
};

class Entry : public kern::testing::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        if (HasFatalFailure()) return;
        vkl_checker_bdev_install_for_test(&kFakeOps);
        pellix_card_layer_install_for_test(&kFakeCardLayer);
        vkl_disk_layer_install_for_test(&kFakeDiskLayer);
        fdo_ = std::make_unique<FDO_CONTEXT>();
        dev_.context = fdo_.get();
        dev_.wdm_device = fdo_.get();
        fdo_->device = &dev_;
        fdo_->pipeline_count = 1;
        std::snprintf(fdo_->pipes[0].label, sizeof fdo_->pipes[0].label, "kcd7");
        ASSERT_EQ(VklCheckBitmapCreate(&bdev_.bitmap), 0);
    }
    void TearDown() override
    {
        VklCheckBitmapDestroy(&bdev_.bitmap);
        vkl_disk_layer_install_for_test(nullptr);
        pellix_card_layer_install_for_test(nullptr);
        vkl_checker_bdev_install_for_test(nullptr);
        KernelTest::TearDown();
    }
    void attach_disk()
    {
        fdo_->pipes[0].pipeline = reinterpret_cast<pellix_pipeline*>(&bdev_);
        fdo_->pipes[0].started = 1;
        fdo_->pipes[0].bdev = reinterpret_cast<vkl_bdev*>(&bdev_);
        fdo_->pipes[0].disk_device = &bdev_;
    }
    struct Result {
        NTSTATUS status = 0;
        uint64_t information = 0;
        int completions = 0;
    };
    static void complete(vkl_wdf_request* r, NTSTATUS st, uint64_t info)
    {
        auto* res = static_cast<Result*>(r->platform);
        res->status = st;
        res->information = info;
        ++res->completions;
    }
    Result send(uint32_t code, void* buf, uint32_t len, bool in_process = true)
    {
        Result res;
        vkl_wdf_request req{};
        req.code = code;
        req.in_len = len;
        req.out_len = len;
        req.in_buffer = reinterpret_cast<uintptr_t>(buf);
        req.out_buffer = reinterpret_cast<uintptr_t>(buf);
        req.file = &file_;
        req.in_process = in_process;
        req.complete = complete;
        req.platform = &res;
        // As the host does: an in-process caller's buffers are reached
        // through the in-process accessor.
        const kvkl_user_accessor* prev = kvkl_set_user_accessor(in_process ? kvkl_in_process_user_accessor() : nullptr);
        vkl_evt_io_device_control(&dev_, &req);
        kvkl_set_user_accessor(prev);
        EXPECT_EQ(res.completions, 1);
        return res;
    }
    Result send_nr(uint32_t nr, void* buf) { return send(varkel_ioctl_ctl_code(nr), buf, VARKEL_IOC_SIZE(nr)); }

    vkl_wdf_device dev_{};
    vkl_wdf_file file_{};
    std::unique_ptr<FDO_CONTEXT> fdo_;
    FakeBdev bdev_;
};

TEST_F(Entry, CheckerMessagesMustBeTerminatedAndNotEmpty)
{
    struct Case {
        size_t length;  // characters before the NUL; 248 means no NUL at all
        NTSTATUS status;
    } cases[] = {{0, kInvalidParameter}, {1, STATUS_SUCCESS}, {247, STATUS_SUCCESS}, {248, kInvalidParameter}};
    for (const Case& c : cases) {
        varkel_ioctl_checker_message m{};
        m.kind = 1;
        std::memset(m.message, 'x', c.length);
        EXPECT_EQ(send_nr(VARKEL_IOCTL_CHECKER_MESSAGE, &m).status, c.status) << c.length;
    }
}

TEST_F(Entry, UnknownRequestsAndWrongLengthsAreInvalidDeviceRequests)
{
    uint32_t word = 0;
    EXPECT_EQ(send(varkel_ioctl_ctl_code(0x80046800u), &word, 4).status, kInvalidDeviceRequest);
    // A known checker number sent with another length is another number.
    varkel_ioctl_pci_config rec{};
    EXPECT_EQ(send(varkel_ioctl_ctl_code(VARKEL_IOCTL_READ_PCI_CONFIG), &rec, 36).status, kInvalidDeviceRequest);
    // A length that would spill into the direction bits reaches no handler.
    std::vector<char> big(0x4000 + 40);
    EXPECT_EQ(send(varkel_ioctl_ctl_code(VARKEL_IOCTL_READ_PCI_CONFIG), big.data(), 0x4000 + 40).status,
              kInvalidDeviceRequest);
    // A caller buffer that is not there.
    EXPECT_EQ(send(varkel_ioctl_ctl_code(VARKEL_IOCTL_READ_PCI_CONFIG), nullptr, 40).status, kAccessViolation);
    // A record that is not valid.
    EXPECT_EQ(send_nr(VARKEL_IOCTL_READ_PCI_CONFIG, &rec).status, kInvalidParameter);
}

TEST_F(Entry, CheckerRangeAndBitmapTrimTheUnusedUnwrittenUnits)
{
    varkel_ioctl_checker_range range{0, 16, 8, 0};
    // Without a disk the checker requests fail with -1.
    EXPECT_EQ(send_nr(VARKEL_IOCTL_CHECKER_RANGE, &range).status, kDriverInternalError);
    attach_disk();
    varkel_ioctl_checker_range beyond{0, 16, 8, 4096 - 127};
    EXPECT_EQ(send_nr(VARKEL_IOCTL_CHECKER_RANGE, &beyond).status, kInvalidParameter);
    ASSERT_EQ(send_nr(VARKEL_IOCTL_CHECKER_RANGE, &range).status, STATUS_SUCCESS);
    EXPECT_TRUE(bdev_.bitmap->active);
    // A write while the check runs marks unit 3.
    vkl_sector_range w{3 * 8 + 1, 2};
    VklCheckBitmapMarkRange(bdev_.bitmap, &w);

    struct {
        varkel_ioctl_checker_bitmap h;
        uint64_t bits;
    } rec{{16, 4}, 0};
    rec.bits = 0x00F1;  // units 0, 4..7 in use
    // The wrong bit count ends the check.
    rec.h.bit_count = 17;
    EXPECT_EQ(send(varkel_ioctl_ctl_code(VARKEL_IOCTL_CHECKER_BITMAP), &rec, 8).status, kInvalidParameter);
    EXPECT_FALSE(bdev_.bitmap->active);
    EXPECT_EQ(send(varkel_ioctl_ctl_code(VARKEL_IOCTL_CHECKER_BITMAP), &rec, 8).status, kDriverInternalError);

    ASSERT_EQ(send_nr(VARKEL_IOCTL_CHECKER_RANGE, &range).status, STATUS_SUCCESS);
    VklCheckBitmapMarkRange(bdev_.bitmap, &w);
    rec.h.bit_count = 16;
    ASSERT_EQ(send(varkel_ioctl_ctl_code(VARKEL_IOCTL_CHECKER_BITMAP), &rec, 8).status, STATUS_SUCCESS);
    // Free: 1..2, 8..15 (3 was written, 0 and 4..7 are in use).
    std::vector<std::pair<uint64_t, uint64_t>> expected = {{8, 16}, {64, 64}};
    EXPECT_EQ(bdev_.discards, expected);
    EXPECT_FALSE(bdev_.bitmap->active);

    // A second range request while one is active ends the check with -1.
    ASSERT_EQ(send_nr(VARKEL_IOCTL_CHECKER_RANGE, &range).status, STATUS_SUCCESS);
    EXPECT_EQ(send_nr(VARKEL_IOCTL_CHECKER_RANGE, &range).status, kDriverInternalError);
    EXPECT_FALSE(bdev_.bitmap->active);
    // Not running: -1.
    bdev_.running = false;
    EXPECT_EQ(send_nr(VARKEL_IOCTL_CHECKER_RANGE, &range).status, kDriverInternalError);
}

// The free-space trim reads its range only while its check runs: a range
// request meanwhile (which ends the check, and may set another range) stops
// it, so that nothing of the new range or its cleared bitmap is trimmed. The
// raw block request discards sectors of the disk only.
TEST_F(Entry, CheckerTrimStopsWithItsCheckAndBlockRequestsStayOnTheDisk)
{
    attach_disk();
    varkel_ioctl_checker_range range{0, 16, 8, 0};
    ASSERT_EQ(send_nr(VARKEL_IOCTL_CHECKER_RANGE, &range).status, STATUS_SUCCESS);
    struct {
        varkel_ioctl_checker_bitmap h;
        uint64_t bits;
    } rec{{16, 1}, 0x5555};  // every other unit in use: eight runs, one per batch
    g_on_discard = [&] {
        g_on_discard = nullptr;
        varkel_ioctl_checker_range again{0, 16, 8, 0}, other{0, 32, 4, 0};
        EXPECT_EQ(send_nr(VARKEL_IOCTL_CHECKER_RANGE, &again).status, kDriverInternalError);  // ends the check
        EXPECT_EQ(send_nr(VARKEL_IOCTL_CHECKER_RANGE, &other).status, STATUS_SUCCESS);
    };
    EXPECT_EQ(send(varkel_ioctl_ctl_code(VARKEL_IOCTL_CHECKER_BITMAP), &rec, 8).status, kDriverInternalError);
    g_on_discard = nullptr;
    EXPECT_EQ(bdev_.discards, (std::vector<std::pair<uint64_t, uint64_t>>{{8, 8}}));
    EXPECT_TRUE(bdev_.bitmap->active);  // the new range's check

    bdev_.discards.clear();
    bdev_.ratio = 8;
    const struct {
        uint64_t start;
        uint32_t count;
        NTSTATUS status;
    } cases[] = {
        {4096 * 8 - 7, 7, STATUS_SUCCESS},
        {4096 * 8 - 7, 8, kInvalidParameter},
        {4096 * 8, 1, kInvalidParameter},
        {UINT64_MAX - 2, 7, kInvalidParameter},
        {0, 0, STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        varkel_ioctl_checker_block_io io{};
        io.start_sector = c.start;
        io.sector_count = c.count;
        EXPECT_EQ(send(VARKEL_IOCTL_CHECKER_BLOCK_IO, &io, sizeof io).status, c.status) << c.start << "+" << c.count;
    }
    EXPECT_EQ(bdev_.discards.size(), 2u);
}

TEST_F(Entry, AttachWaitsForItsDiskAndDetachRemovesIt)
{
    // A started pipeline whose channel is the block device double.
    fdo_->pipes[0].pipeline = reinterpret_cast<pellix_pipeline*>(&bdev_);
    fdo_->pipes[0].started = 1;
    kvkl_event_init(&fdo_->pipes[0].disk_created, 1, 0);
    g_dispatched.clear();
    g_dispatch_result = 0;
    bdev_.as_disk = true;
    uint32_t mode = 1;

    g_signal_on_rescan = fdo_.get();
    EXPECT_EQ(send_nr(VARKEL_IOCTL_ATTACH, &mode).status, STATUS_SUCCESS);
    EXPECT_EQ(fdo_->pipes[0].bdev, reinterpret_cast<vkl_bdev*>(&bdev_));
    // The disk does not come: the attach stands, the time-out is logged and
    // the caller told with EPERM.
    g_signal_on_rescan = nullptr;
    fdo_->pipes[0].disk_present = 0;
    vkl_disk_create_wait_us = 1000;
    EXPECT_EQ(send_nr(VARKEL_IOCTL_ATTACH, &mode).status, static_cast<NTSTATUS>(0xC0000183u));
    EXPECT_EQ(fdo_->pipes[0].bdev, reinterpret_cast<vkl_bdev*>(&bdev_));

    // A disk that cannot be removed keeps its block device: no detach runs.
    fdo_->pipes[0].disk_device = &bdev_;
    g_remove_result = -EIO;
    EXPECT_EQ(send_nr(VARKEL_IOCTL_DETACH, &mode).status, static_cast<NTSTATUS>(0x80000011u));
    EXPECT_EQ(g_removed, 1);
    EXPECT_EQ(fdo_->pipes[0].bdev, reinterpret_cast<vkl_bdev*>(&bdev_));
    g_remove_result = 0;
    g_removed = 0;

    fdo_->pipes[0].disk_device = &bdev_;
    EXPECT_EQ(send_nr(VARKEL_IOCTL_DETACH, &mode).status, STATUS_SUCCESS);
    EXPECT_EQ(g_removed, 1);
    EXPECT_EQ(fdo_->pipes[0].bdev, nullptr);
    // A failed detach keeps the block device.
    fdo_->pipes[0].bdev = reinterpret_cast<vkl_bdev*>(&bdev_);
    g_dispatch_result = -EBUSY;
    EXPECT_EQ(send_nr(VARKEL_IOCTL_DETACH, &mode).status, static_cast<NTSTATUS>(0x80000011u));
    EXPECT_EQ(fdo_->pipes[0].bdev, reinterpret_cast<vkl_bdev*>(&bdev_));
    std::vector<uint32_t> expected = {VARKEL_IOCTL_ATTACH, VARKEL_IOCTL_ATTACH, VARKEL_IOCTL_DETACH,
                                      VARKEL_IOCTL_DETACH};
    EXPECT_EQ(g_dispatched, expected);

    kvkl_event_destroy(&fdo_->pipes[0].disk_created);
    vkl_disk_create_wait_us = 20000000;
    std::memset(static_cast<void*>(&fdo_->pipes[0]), 0, sizeof fdo_->pipes[0]);
}

// Each portable number goes past the gates to the one dispatcher that serves
// it: the catalogue's rows to the channel's (which gates them itself), the
// checker's numbers to the checker (here its answer to an empty record), any
// other number to the raw-code path, unhandled. A number the gates refuse
// reaches no dispatcher.
TEST_F(Entry, EachPortableNumberGoesToTheOneDispatcherThatServesIt)
{
    g_dispatch_result = -ENOTTY;
    std::vector<char> buffer(VARKEL_IOC_SIZE_MAX + 1);
    const auto send_clean = [&](uint32_t number) {
        g_dispatched.clear();
        g_gated.clear();
        std::fill(buffer.begin(), buffer.end(), 0);
        return send_nr(number, buffer.data()).status;
    };
    const std::vector<uint32_t> none;
    for (const varkel_ioctl_catalogue_row& row : varkel_ioctl_catalogue) {
        send_clean(row.number);
        EXPECT_EQ(g_dispatched, std::vector<uint32_t>{row.number}) << row.name;
        EXPECT_EQ(g_gated, none) << row.name;
    }
    const struct {
        uint32_t number;
        NTSTATUS status;
    } checker[] = {
        {VARKEL_IOCTL_CHECKER_MESSAGE, kInvalidParameter},  // empty message
        {VARKEL_IOCTL_READ_PCI_CONFIG, kInvalidParameter},  // record not valid
        {VARKEL_IOCTL_WRITE_PCI_CONFIG, kInvalidParameter},
        {VARKEL_IOCTL_CHECKER_RANGE, kDriverInternalError},  // no disk
        {VARKEL_IOCTL_CHECKER_BITMAP, kDriverInternalError},
    };
    for (const auto& c : checker) {
        SCOPED_TRACE(testing::Message() << std::hex << c.number);
        EXPECT_EQ(send_clean(c.number), c.status);
        EXPECT_EQ(g_gated, std::vector<uint32_t>{c.number});
        EXPECT_EQ(g_dispatched, none);
        g_gate_result = -EINVAL;
        EXPECT_EQ(send_clean(c.number), kInvalidParameter);
        g_gate_result = 0;
    }
    EXPECT_EQ(send_clean(0x80046877u), kInvalidDeviceRequest);
    EXPECT_EQ(g_gated, std::vector<uint32_t>{0x80046877u});
    EXPECT_EQ(g_dispatched, none);
    g_gate_result = -EINVAL;
    EXPECT_EQ(send_clean(0x80046877u), kInvalidParameter);
    g_gate_result = 0;
}

TEST_F(Entry, RawCodesAndTheCachingClient)
{
    varkel_ioctl_checker_block_io io{};
    io.start_sector = 100;
    io.sector_count = 7;
    // No block device: completed with the error of "no block request".
    EXPECT_EQ(send(VARKEL_IOCTL_CHECKER_BLOCK_IO, &io, sizeof io).status, static_cast<NTSTATUS>(0xC000009Au));
    attach_disk();
    EXPECT_EQ(send(VARKEL_IOCTL_CHECKER_BLOCK_IO, &io, sizeof io).status, STATUS_SUCCESS);
    ASSERT_EQ(bdev_.discards.size(), 1u);
    EXPECT_EQ(bdev_.discards[0], std::make_pair(uint64_t{100}, uint64_t{7}));
    EXPECT_EQ(send(VARKEL_IOCTL_CHECKER_BLOCK_IO, &io, 103).status, kInvalidParameter);

    varkel_cache_interface ci{};
    EXPECT_EQ(send(VARKEL_IOCTL_GET_CACHE_INTERFACE, &ci, sizeof ci).status, static_cast<NTSTATUS>(0xC0000225u));
    bdev_.caching = true;
    EXPECT_EQ(send(VARKEL_IOCTL_GET_CACHE_INTERFACE, &ci, 16).status, static_cast<NTSTATUS>(0xC0000023u));
    // Driver pointers go only to callers inside the host process.
    EXPECT_EQ(send(VARKEL_IOCTL_GET_CACHE_INTERFACE, &ci, sizeof ci, false).status, static_cast<NTSTATUS>(0xC0000022u));
    Result r = send(VARKEL_IOCTL_GET_CACHE_INTERFACE, &ci, sizeof ci);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 24u);
    EXPECT_EQ(ci.block_device, reinterpret_cast<uintptr_t>(&bdev_));
    auto call = reinterpret_cast<int (*)(vkl_bdev*, uint32_t, void*)>(static_cast<uintptr_t>(ci.call_entry));
    varkel_cache_call_version v{};
    v.reserved = 99;
    EXPECT_EQ(call(nullptr, VARKEL_CACHE_CALL_GET_VERSION, &v), 0);
    EXPECT_EQ(v.version, 10u);
    EXPECT_EQ(v.reserved, 0u);
    EXPECT_EQ(call(nullptr, 0x40046877u, &v), -ENOTTY);
    fdo_->pipes[0].bdev = nullptr;
    EXPECT_EQ(send(VARKEL_IOCTL_GET_CACHE_INTERFACE, &ci, sizeof ci).status, static_cast<NTSTATUS>(0x80000011u));
}

}  // namespace
