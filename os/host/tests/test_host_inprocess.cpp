// The driver hosted in-process (no sockets): the default machine of a fresh
// root, requests from callers inside the host, and the interrupt path from a
// card's interrupt through the ISR to the DPC, with a card-layer double that
// starts every pipeline.
#include "driver/binding/pellix_fdo.h"
#include "driver/binding/tests/support/idle_card_layer.h"
#include "os/host/host.h"
#include "os/host/tests/support/host_machine.h"
#include "os/kernel/registry.h"
#include "talvex/card_consts.h"
#include "talvex/ioctl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sys/stat.h>

namespace {

using talvex::host::DriverHost;
using talvex::host::HostOptions;

std::mutex g_lock;
std::condition_variable g_cv;
int g_dpcs = 0;
int g_stopped = 0;
// While set, the DPC that finds it waits inside process_interrupts until it is cleared.
bool g_hold = false;
bool g_holding = false;

struct FakePipeline {
    int started = 0;
};
FakePipeline* fp(pellix_pipeline* p) { return reinterpret_cast<FakePipeline*>(p); }

pellix_card_layer_ops fake_card_layer()
{
    pellix_card_layer_ops ops = idle_card_layer();
    ops.pipeline_alloc = [] { return reinterpret_cast<pellix_pipeline*>(new FakePipeline); };
    ops.pipeline_free = [](pellix_pipeline* p) { delete fp(p); };
    ops.pipeline_setup = [](pellix_pipeline*, uint32_t, const pellix_binding*, uintptr_t, uint32_t,
                            const kvkl_reg_window*, uint16_t, const char*) {};
    ops.start_controller = [](pellix_pipeline* p, uint32_t, uint32_t, pellix_pipeline*) {
        fp(p)->started = 1;
        return 0;
    };
    ops.post_register = [](pellix_pipeline*) { return 0; };
    ops.stop_controller = [](pellix_pipeline* p) {
        fp(p)->started = 0;
        std::lock_guard<std::mutex> g(g_lock);
        ++g_stopped;
        return 0;
    };
    ops.in_minimal_mode = [](pellix_pipeline*) { return 0; };
    ops.serial_text = [](pellix_pipeline*) { return "SN-TEST"; };
    ops.process_interrupts = [](pellix_pipeline*) {
        std::unique_lock<std::mutex> g(g_lock);
        ++g_dpcs;
        g_holding = g_hold;
        g_cv.notify_all();
        g_cv.wait(g, [] { return !g_hold; });
        g_holding = false;
    };
    ops.interrupt_pending = [](pellix_pipeline*) { return 1; };
    return ops;
}

class InProcessHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/talvex-inproc-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override
    {
        host_.stop();
        pellix_card_layer_install_for_test(nullptr);
        std::string cmd = "rm -rf " + root_;
        (void)!std::system(cmd.c_str());
    }
    void start()
    {
        // Small page chunks keep each start quick.
        talvex::kern::reg_set_base(root_ + "/registry");
        ASSERT_EQ(talvex::kern::reg_set_dword("SYSTEM/CurrentControlSet/Services/talvex_dax/Parameters",
                                              "VKL_CHUNK_SIZE_MB", 4),
                  0);
        HostOptions o;
        o.root = root_;
        o.serve_sockets = false;
        std::string error;
        ASSERT_EQ(host_.start(o, error), 0) << error;
    }
    std::string root_;
    DriverHost host_;
};

TEST_F(InProcessHost, DefaultMachineServesCallersInsideTheHost)
{
    start();
    struct stat st;
    EXPECT_EQ(stat((root_ + "/machine.ini").c_str(), &st), 0);
    EXPECT_NE(stat((root_ + "/run/kcd0").c_str(), &st), 0);  // no sockets
    ASSERT_EQ(host_.control_devices(), std::vector<unsigned>{0});

    uint32_t status = 0;
    void* h = host_.open(0, "", &status);
    ASSERT_NE(h, nullptr) << std::hex << status;
    varkel_ioctl_pci_config rec{};
    rec.bus = 1;
    rec.width = 2;
    rec.valid = 1;
    uint64_t info = 99;
    const uint32_t code = varkel_ioctl_ctl_code(VARKEL_IOCTL_READ_PCI_CONFIG);
    EXPECT_EQ(host_.ioctl(h, code, &rec, sizeof rec, &rec, sizeof rec, &info), 0u);
    EXPECT_EQ(info, 0u);
    EXPECT_EQ(rec.value, uint32_t{talvex::card::pci_device_id} << 16 | talvex::card::pci_vendor_id);
    host_.close(h);

    EXPECT_EQ(host_.open(0, "\\1", &status), nullptr);
    EXPECT_EQ(status, 0xC000000Eu);
    EXPECT_EQ(host_.open(5, "", &status), nullptr);
}

TEST_F(InProcessHost, InterruptsReachTheDpcOfAStartedPipeline)
{
    static const pellix_card_layer_ops layer = fake_card_layer();
    pellix_card_layer_install_for_test(&layer);
    g_dpcs = 0;
    g_stopped = 0;
    start();
    // The serial number of the started pipeline is in the card's device key.
    std::string serial;
    ASSERT_EQ(talvex::kern::reg_get_sz("SYSTEM/CurrentControlSet/Enum/PCI/0000:01:00.0/Device Parameters",
                                       "serial_number", &serial),
              0);
    EXPECT_EQ(serial, "SN-TEST");
    host_.raise_interrupt(0, 0);
    {
        std::unique_lock<std::mutex> g(g_lock);
        ASSERT_TRUE(g_cv.wait_for(g, std::chrono::seconds(30), [] { return g_dpcs >= 1; }));
    }
    host_.stop();
    EXPECT_EQ(g_stopped, 1);
}

// Raises of a vector whose ISR is queued and not yet started add nothing (the
// message's pending bit): that ISR sees what they report. A raise once it has
// started runs it again.
TEST_F(InProcessHost, RaisesBeforeTheIsrStartsRunItOnce)
{
    static const pellix_card_layer_ops layer = fake_card_layer();
    pellix_card_layer_install_for_test(&layer);
    g_dpcs = 0;
    g_hold = true;
    start();
    auto wait_dpcs = [](int n) {
        std::unique_lock<std::mutex> g(g_lock);
        return g_cv.wait_for(g, std::chrono::seconds(30), [n] { return g_dpcs >= n; });
    };
    host_.raise_interrupt(0, 0);
    int held;
    {
        // The interrupt thread is held inside a DPC.
        std::unique_lock<std::mutex> g(g_lock);
        ASSERT_TRUE(g_cv.wait_for(g, std::chrono::seconds(30), [] { return g_holding; }));
        held = g_dpcs;
    }
    for (int i = 0; i < 50; ++i) host_.raise_interrupt(0, 0);
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_hold = false;
    }
    g_cv.notify_all();
    ASSERT_TRUE(wait_dpcs(held + 1));
    // The next ISR has started (its DPC ran): a raise now runs one more.
    host_.raise_interrupt(0, 0);
    ASSERT_TRUE(wait_dpcs(held + 2));
    // Stopping runs out every call still queued: none is.
    host_.stop();
    std::lock_guard<std::mutex> g(g_lock);
    EXPECT_EQ(g_dpcs, held + 2);
}

// Each card's start is its own: a card whose controller start waits for the
// other card's does not hold that one up. Card numbers stay those of a start
// in slot order.
TEST_F(InProcessHost, CardsStartSideBySide)
{
    std::string error;
    ASSERT_TRUE(talvex::test::make_machine(root_, {{"small"}, {"small"}}, error)) << error;
    static std::set<uint32_t> entered;
    static bool waited_out;
    entered.clear();
    waited_out = false;
    static pellix_card_layer_ops layer;
    layer = fake_card_layer();
    layer.start_controller = [](pellix_pipeline* p, uint32_t number, uint32_t, pellix_pipeline*) {
        std::unique_lock<std::mutex> g(g_lock);
        entered.insert(number);
        g_cv.notify_all();
        // The first card waits (bounded) for the second one's start.
        if (number == 0 && !g_cv.wait_for(g, std::chrono::seconds(20), [] { return entered.count(1) != 0; }))
            waited_out = true;
        fp(p)->started = 1;
        return 0;
    };
    pellix_card_layer_install_for_test(&layer);
    start();
    EXPECT_FALSE(waited_out) << "the second card started only after the first";
    EXPECT_EQ(host_.control_devices(), (std::vector<unsigned>{0, 1}));
}

}  // namespace
