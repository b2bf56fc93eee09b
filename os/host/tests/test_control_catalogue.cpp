// The control dispatcher seen through the real control socket: the driver is
// hosted in this process with its sockets, the library sends every number of
// the catalogue through os/win32 like any client, and the driver's debugger
// output shows what arrived. A card-layer double gives each pipeline its
// record and an unstarted channel, so the test can hold the IOCTL lock and
// switch minimal mode.
#include "driver/board/board_chan.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/channel/geometry.h"
#include "driver/channel/channel.h"
#include "driver/channel/nand_dev.h"
#include "driver/binding/pellix_fdo.h"
#include "driver/binding/tests/support/idle_card_layer.h"
#include "lib/core/dax_device.h"
#include "lib/core/dax_ioctl.h"
#include "os/host/host.h"
#include "os/kernel/eventlog.h"
#include "os/kernel/registry.h"
#include "os/win32/win32.h"
#include "talvex/card_consts.h"
#include "talvex/ioctl_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using talvex::host::DriverHost;
using talvex::host::HostOptions;

std::mutex g_lock;
std::vector<pellix_pipeline*> g_pipes;
std::vector<std::pair<uint64_t, uint32_t>> g_writes;  // register writes of the channel

pellix_card_layer_ops card_layer_double()
{
    pellix_card_layer_ops ops = idle_card_layer();
    ops.pipeline_alloc = [] {
        auto* pipe = new pellix_pipeline();
        pipe->channels[0] = new nand_dev();
        pellix_channel_locks_init(pipe->channels[0]);
        pipe->channels[0]->pipeline = pipe;
        pipe->channels[0]->regs.page_base = 0x8000;
        pipe->channels[0]->regs.write32 = [](void*, uint64_t offset, uint32_t value) {
            std::lock_guard<std::mutex> g(g_lock);
            g_writes.emplace_back(offset, value);
        };
        std::lock_guard<std::mutex> g(g_lock);
        g_pipes.push_back(pipe);
        return pipe;
    };
    ops.pipeline_free = [](pellix_pipeline* pipe) {
        std::lock_guard<std::mutex> g(g_lock);
        g_pipes.erase(std::find(g_pipes.begin(), g_pipes.end(), pipe));
        delete pipe->channels[0];
        delete pipe;
    };
    ops.pipeline_setup = [](pellix_pipeline* pipe, uint32_t index, const pellix_binding*, uintptr_t, uint32_t,
                            const kvkl_reg_window*, uint16_t, const char* label) {
        std::snprintf(pipe->name, sizeof pipe->name, "%s", label);
        pipe->index = index;
    };
    ops.start_controller = [](pellix_pipeline* pipe, uint32_t card, uint32_t, pellix_pipeline*) {
        pipe->card_number = card;
        pipe->channel_count = 1;
        pipe->ctrl = pipe;
        return 0;
    };
    ops.post_register = [](pellix_pipeline*) { return 0; };
    ops.stop_controller = [](pellix_pipeline*) { return 0; };
    ops.in_minimal_mode = [](pellix_pipeline* p) { return p->pellix_minimal_mode_reason & 1 ? 1 : 0; };
    ops.serial_text = [](pellix_pipeline*) { return "SN-CTL"; };
    ops.channel = [](pellix_pipeline* p) { return p->channels[0]; };
    return ops;
}

std::string hex(uint32_t n)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", n);
    return b;
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The two allow lists as the protocol fixes them, and the batch of
// register accesses (0xd0006831), which goes where the single ones go.
const std::vector<uint32_t> kLockModeAllowed = {
    0xd0006831, 0x4010686e, 0x40016860, 0x8080683f, 0x8010689d, 0x44206826, 0x80046800, 0x80086817,
    0x80106810, 0x80186820, 0x80206821, 0x80286862, 0x80586861, 0xc028682f, 0xc0286830, 0x84006816,
    0x84286832, 0xc0086833, 0xc0286815, 0xc050681c, 0xc058681f, 0xc1186866, 0xc388681b,
};
const std::vector<uint32_t> kMinimalModeAllowed = {
    0xd0006831, 0x44206826, 0x40016860, 0x4008683a, 0x4010686e, 0x84006816, 0x80186820, 0x80086835,
    0x50e06837, 0x80046800, 0x80086817, 0x80106810, 0x8010681d, 0x8010681e, 0x8010689d, 0x80386819,
    0x80186892, 0x80206821, 0x80286862, 0x80586861, 0x8080683f, 0xc02877fb, 0xc02877fc, 0xc018682c,
    0x84286832, 0xc0086811, 0xc0086833, 0xc0286815, 0xc028682d, 0xc028682e, 0xc028682f, 0xc0286830,
    0xc2086812, 0xc058681f, 0xc0f06801, 0xc1186866, 0xc388681b, 0xe2c06836,
};

bool listed(const std::vector<uint32_t>& list, uint32_t n)
{
    return std::find(list.begin(), list.end(), n) != list.end();
}

class Catalogue : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/talvex-catalogue-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setenv("TALVEX_ROOT", root_.c_str(), 1);
        talvex::kern::reg_set_base(root_ + "/registry");
        ASSERT_EQ(talvex::kern::reg_set_dword("SYSTEM/CurrentControlSet/Services/talvex_dax/Parameters",
                                              "VKL_CHUNK_SIZE_MB", 4),
                  0);
        static const pellix_card_layer_ops layer = card_layer_double();
        pellix_card_layer_install_for_test(&layer);
        host_ = new DriverHost;
        HostOptions o;
        o.root = root_;
        std::string error;
        ASSERT_EQ(host_->start(o, error), 0) << error;
        log_ = root_ + "/debugger.log";
        talvex::kern::debugger_set_log_file(log_);
        talvex::kern::debugger_mute_stderr(true);
    }
    static void TearDownTestSuite()
    {
        talvex::kern::debugger_mute_stderr(false);
        talvex::kern::debugger_set_log_file("");
        host_->stop();
        delete host_;
        pellix_card_layer_install_for_test(nullptr);
        std::string cmd = "rm -rf " + root_;
        (void)!std::system(cmd.c_str());
    }
    void SetUp() override
    {
        handle_ = dax_device_open_path("\\\\.\\kcd0");
        ASSERT_NE(handle_, -1);
        std::lock_guard<std::mutex> g(g_lock);
        ASSERT_EQ(g_pipes.size(), 1u);
        pipe_ = g_pipes[0];
        set_mode(false, false);
    }
    void TearDown() override
    {
        set_mode(false, false);
        CloseHandle(dax_os_handle_to_native(handle_));
    }
    void set_mode(bool lock, bool minimal)
    {
        pellix_board_chan_of(pipe_->channels[0])->ioctl_lock_count = lock ? 1 : 0;
        pipe_->pellix_minimal_mode_reason = minimal ? uint32_t{PELLIX_MINIMAL_MODE} : 0u;
    }
    // Sends a request by the library's convention; the driver's output meanwhile.
    int send(uint32_t number, void* buffer, std::string* output)
    {
        std::ifstream before(log_, std::ios::ate);
        const std::streamoff start = before ? static_cast<std::streamoff>(before.tellg()) : 0;
        const int r = dax_ioctl_request(handle_, number, buffer);
        std::ifstream in(log_);
        in.seekg(start);
        std::stringstream ss;
        ss << in.rdbuf();
        *output = ss.str();
        return r;
    }

    static std::string root_;
    static std::string log_;
    static DriverHost* host_;
    dax_os_handle handle_ = -1;
    pellix_pipeline* pipe_ = nullptr;
};
std::string Catalogue::root_;
std::string Catalogue::log_;
DriverHost* Catalogue::host_ = nullptr;

// Every number of the catalogue, sent with its exact length while the IOCTL
// lock is held and again in minimal mode, reaches the dispatcher as that
// number and is refused or let through exactly as the allow lists say; sent
// with any other length it is another number, answered ENOTTY (logged once).
// The library's product-information check after an ENOTTY is served, so it
// leaves no unhandled line of its own.
TEST_F(Catalogue, EveryNumberArrivesAsItselfAndMeetsTheGatesTheListsSay)
{
    EXPECT_EQ(std::size(varkel_ioctl_catalogue), 121u);
    std::vector<uint8_t> buffer(VARKEL_IOC_SIZE_MAX + 64);
    const std::string product = "linux: " + hex(VARKEL_IOCTL_GET_PRODUCT_INFO) + "\n";
    for (const varkel_ioctl_catalogue_row& row : varkel_ioctl_catalogue) {
        const uint32_t n = row.number;
        SCOPED_TRACE(row.name);
        struct Gate {
            bool lock, minimal;
            const char* message;
            bool allowed;
        } gates[] = {
            {true, false, "unsupported in lock mode", listed(kLockModeAllowed, n)},
            {false, true, "unsupported in minimal mode", listed(kMinimalModeAllowed, n)},
        };
        for (const Gate& gate : gates) {
            set_mode(gate.lock, gate.minimal);
            std::fill(buffer.begin(), buffer.end(), 0);
            std::string out;
            const int r = send(n, buffer.data(), &out);
            const std::string refusal = "kcd0: IOCTL " + hex(n) + " " + gate.message;
            if (!gate.allowed) {
                EXPECT_EQ(r, -EINVAL) << gate.message;
                EXPECT_EQ(count(out, refusal), 1u) << out;
                EXPECT_EQ(count(out, product), 0u) << out;
            } else {
                EXPECT_EQ(count(out, "unsupported in"), 0u) << out;
                if (r == -ENOTTY) {
                    // The library's product-information check that follows is served.
                    EXPECT_EQ(count(out, "linux: " + hex(n) + "\n"), 1u) << out;
                    EXPECT_EQ(count(out, product), 0u) << out;
                }
            }
        }
        set_mode(false, false);
        const uint32_t size = VARKEL_IOC_SIZE(n);
        for (uint32_t other : {size + 1, size == 0 ? 4u : size - 1, 12u}) {
            if (other == size) continue;
            const uint32_t moved = (n & ~(VARKEL_IOC_SIZEMASK << VARKEL_IOC_SIZESHIFT)) | other << VARKEL_IOC_SIZESHIFT;
            std::string out;
            errno = 0;
            EXPECT_EQ(send(moved, buffer.data(), &out), -ENOTTY) << hex(moved);
            EXPECT_EQ(errno, ENOTTY);
            EXPECT_EQ(count(out, "linux: " + hex(moved) + "\n"), 1u) << out;
            EXPECT_EQ(count(out, product), 0u) << out;
        }
    }
    // Every number of the lists that is of type 0x68 is in the catalogue.
    for (uint32_t n : kMinimalModeAllowed) {
        if (VARKEL_IOC_TYPE(n) != VARKEL_IOCTL_TYPE) continue;
        EXPECT_TRUE(std::any_of(std::begin(varkel_ioctl_catalogue), std::end(varkel_ioctl_catalogue),
                                [n](const varkel_ioctl_catalogue_row& r) { return r.number == n; }))
            << hex(n);
    }
}

TEST_F(Catalogue, RequestsTheDispatcherAnswersItself)
{
    std::string out;
    uint32_t count_word = 0;
    EXPECT_EQ(send(VARKEL_IOCTL_GET_CHANNEL_COUNT, &count_word, &out), 0);
    EXPECT_EQ(count_word, 1u);
    varkel_ioctl_api_version api{};
    EXPECT_EQ(send(VARKEL_IOCTL_GET_API_VERSION, &api, &out), 0);
    EXPECT_EQ(api.major, 61u);
    EXPECT_EQ(api.minor, 3u);
    std::vector<char> text(1024, 'z');
    EXPECT_EQ(send(VARKEL_IOCTL_GET_DRIVER_VERSION_STRING, text.data(), &out), 0);
    EXPECT_STREQ(text.data(), "3.2.8.1350 halvorn@092208b77190");
    EXPECT_EQ(text[32], 'z');
    uint8_t sixteen[16];
    std::fill(std::begin(sixteen), std::end(sixteen), 0x5A);
    EXPECT_EQ(send(VARKEL_IOCTL_GET_RESERVED_1E, sixteen, &out), 0);
    EXPECT_TRUE(std::all_of(std::begin(sixteen), std::end(sixteen), [](uint8_t b) { return b == 0; }));
    varkel_ioctl_param_count pc{};
    EXPECT_EQ(send(VARKEL_IOCTL_GET_PARAM_COUNT, &pc, &out), 0);
    EXPECT_GT(pc.count, 0u);
    EXPECT_EQ(pc.names_size, pc.count * 81);

    // Controller time-outs: only the non-zero words are written.
    g_writes.clear();
    varkel_ioctl_control_3c t{7, 0, {}};
    EXPECT_EQ(send(VARKEL_IOCTL_CONTROL_3C, &t, &out), 0);
    t = {0, 9, {}};
    EXPECT_EQ(send(VARKEL_IOCTL_CONTROL_3C, &t, &out), 0);
    EXPECT_EQ(g_writes, (std::vector<std::pair<uint64_t, uint32_t>>{{0x8000 + 0x94, 7}, {0x8000 + 0x98, 9}}));

    // The append point's LEB, 0xFFFF while there is none.
    uint16_t leb = 0;
    pipe_->channels[0]->append_point = pellix_addr_make(PELLIX_LEB_NONE, 0);
    EXPECT_EQ(send(VARKEL_IOCTL_GET_APPEND_LEB, &leb, &out), 0);
    EXPECT_EQ(leb, 0xFFFF);
    pipe_->channels[0]->append_point = pellix_addr_make(123, 4096);
    EXPECT_EQ(send(VARKEL_IOCTL_GET_APPEND_LEB, &leb, &out), 0);
    EXPECT_EQ(leb, 123);
    // Resetting the in-memory LEB map of a channel that has none changes nothing.
    EXPECT_EQ(send(VARKEL_IOCTL_RESET_LEB_MAP, nullptr, &out), 0);

    // Numbers whose only action is a result; the ENOTTY ones behave like
    // numbers without a case (the library's product check after them is served).
    const struct {
        uint32_t number;
        int result;
    } fixed[] = {
        {0x40016860, -EINVAL}, {0x4008688c, -EINVAL}, {0x4010688e, -EINVAL}, {0x8008688a, -EINVAL},
        {0x80206894, -EINVAL}, {0x8002686a, -EPERM},  {0x00006809, -ENOTTY}, {0x00006887, -ENOTTY},
        {0x4008688f, -ENOTTY}, {0xc0106870, -ENOTTY}, {0xc0d06813, -ENOTTY}, {0x80046877, -ENOTTY},
    };
    for (const auto& f : fixed) {
        uint8_t buf[256] = {};
        EXPECT_EQ(send(f.number, buf, &out), f.result) << hex(f.number);
        EXPECT_EQ(count(out, "Unhandled ioctl"), f.result == -ENOTTY ? 1u : 0u) << out;
    }
}

TEST_F(Catalogue, GatesCoverNumbersWithoutACaseAndTheEntrysOwnRequests)
{
    std::string out;
    varkel_ioctl_pci_config cfg{};
    cfg.bus = 1;
    cfg.width = 2;
    cfg.valid = 1;
    // Lock held: a number without a case and a PCI-configuration request are refused.
    set_mode(true, false);
    uint8_t buf[64] = {};
    EXPECT_EQ(send(0x00006809, buf, &out), -EINVAL);
    EXPECT_EQ(count(out, "kcd0: IOCTL 0x6809 unsupported in lock mode"), 1u) << out;
    EXPECT_EQ(send(VARKEL_IOCTL_READ_PCI_CONFIG, &cfg, &out), -EINVAL);
    EXPECT_EQ(count(out, "unsupported in lock mode"), 1u) << out;
    // Minimal mode: the PCI-configuration request passes and the entry serves it.
    set_mode(false, true);
    EXPECT_EQ(send(VARKEL_IOCTL_READ_PCI_CONFIG, &cfg, &out), 0) << out;
    EXPECT_EQ(cfg.value, uint32_t{talvex::card::pci_device_id} << 16 | talvex::card::pci_vendor_id);
    EXPECT_EQ(send(VARKEL_IOCTL_GET_LEB_INFO, buf, &out), -EINVAL);
    EXPECT_EQ(count(out, "kcd0: IOCTL 0x80106880 unsupported in minimal mode"), 1u) << out;
    // Lock first: a number outside both lists names the lock.
    set_mode(true, true);
    EXPECT_EQ(send(VARKEL_IOCTL_GET_LEB_INFO, buf, &out), -EINVAL);
    EXPECT_EQ(count(out, "unsupported in lock mode"), 1u) << out;
    EXPECT_EQ(count(out, "unsupported in minimal mode"), 0u) << out;
}

}  // namespace

namespace {

// A pipeline without a started channel: the dispatcher itself refuses every
// request, so that neither the entry's PCI-configuration requests nor a number
// without a case slips past the gates into the fallbacks.
TEST_F(Catalogue, WithoutAStartedChannelTheDispatcherRefusesEveryRequest)
{
#if defined(__SANITIZE_THREAD__)
    // The test swaps the card layer's channel lookup, which the host's
    // connection threads read as they close their files: a race of the test's
    // own making, not of the dispatcher.
    GTEST_SKIP() << "swaps a function the host's threads read";
#endif
    static pellix_card_layer_ops no_channel;
    const pellix_card_layer_ops& saved = pellix_card_layer();
    no_channel = saved;
    no_channel.channel = [](pellix_pipeline*) -> nand_dev* { return nullptr; };
    pellix_card_layer_install_for_test(&no_channel);
    std::string out;
    varkel_ioctl_pci_config cfg{};
    cfg.bus = 1;
    cfg.width = 2;
    cfg.valid = 1;
    std::vector<uint8_t> big(4096);
    uint8_t* buf = big.data();
    const struct {
        uint32_t number;
        void* buffer;
    } cases[] = {{VARKEL_IOCTL_READ_PCI_CONFIG, &cfg}, {0x00006809, buf}, {VARKEL_IOCTL_GET_PRODUCT_INFO, buf}};
    for (const auto& c : cases) {
        EXPECT_EQ(send(c.number, c.buffer, &out), -EINVAL) << hex(c.number);
        EXPECT_EQ(count(out, "control_ioctl() nand_dev is NULL\n"), 1u) << out;
        EXPECT_EQ(count(out, "Unhandled ioctl"), 0u) << out;
    }
    EXPECT_EQ(cfg.value, 0u);
    pellix_card_layer_install_for_test(&saved);
}

}  // namespace
