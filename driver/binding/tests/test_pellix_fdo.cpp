// Card device binding against simulated cards, in-process: device add with
// persistent card numbers, hardware preparation, register windows, working-state
// entry and exit per pipeline, and the pipeline an opened name selects.
#include "driver/platform/services/kvkl_globals.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_steps.h"
#include "driver/platform/services/kvkl_thread.h"
#include "driver/board/pellix_card_bind.h"
#include "driver/binding/kvkl_driver_deps.h"
#include "driver/binding/pellix_fdo.h"
#include "driver/binding/vkl_wdf.h"
#include "os/kernel/eventlog.h"
#include "os/kernel/kernel.h"
#include "os/kernel/pool.h"
#include "os/kernel/registry.h"
#include "os/kernel/tests/support/temp_root.h"
#include "sim/card.h"
#include "sim/card_image.h"
#include "talvex/card_consts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace {

namespace kern = talvex::kern;
namespace sim = talvex::sim;

// Registry key that holds the persistent numbers. Its values are named by PCI location plus
// pipeline index, as in "000:002:00.0-1" for the second pipeline of the card on bus 2.
constexpr const char* kDevMap = "SYSTEM/CurrentControlSet/Services/talvex_dax/kcdDevMap";

// One card on the test's bus, with the platform operations the binding calls.
struct TestDevice {
    // The register window is registered with a raw pointer to this card, so CardBinding::remove
    // has to unregister the window before the TestDevice is destroyed.
    std::unique_ptr<sim::Card> card;
    vkl_wdf_device wdf{};
    vkl_wdf_interrupt irq[2]{};
    // Made-up physical address of the card's register window; also the key under which the window
    // is registered and unregistered.
    uint64_t bar = 0;
    // Link name to target, as the binding created them. Tests look here to see which links exist
    // and which were taken away.
    std::map<std::string, std::string> links;

    // Works only after plug() has stored the TestDevice in `platform`; every callback that needs
    // the card or its links goes through it.
    static TestDevice* of(vkl_wdf_device* d) { return static_cast<TestDevice*>(d->platform); }
    static NTSTATUS create_symlink(vkl_wdf_device* d, const char* link, const char* target)
    {
        // Creating a link that already exists replaces its target and still succeeds, so a
        // duplicate creation does not show up as an error.
        of(d)->links[link] = target;
        return STATUS_SUCCESS;
    }
    static NTSTATUS delete_symlink(vkl_wdf_device* d, const char* link)
    {
        // erase() returns the number of entries removed, so deleting a link that was never
        // created, or deleting it twice, reports failure.
        return of(d)->links.erase(link) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    static NTSTATUS create_interface(vkl_wdf_device*, const char*, const char*) { return STATUS_SUCCESS; }
    static uint32_t config_read(vkl_wdf_device* d, uint32_t off, void* buf, uint32_t len)
    {
        // Reads one byte at a time, so any offset and length work without regard to alignment.
        for (uint32_t i = 0; i < len; ++i) static_cast<uint8_t*>(buf)[i] = uint8_t(of(d)->card->cfg_read(off + i, 1));
        return len;
    }
    // Claims the DPC was queued but never runs it; no completion work happens behind a test's
    // back.
    static bool queue_dpc(vkl_wdf_interrupt*) { return true; }
    // `c` is the card pointer that plug() handed to vkl_io_register, not the TestDevice.
    static uint32_t bar_read(void* c, uint64_t o) { return static_cast<sim::Card*>(c)->mmio_read32(o); }
    static void bar_write(void* c, uint64_t o, uint32_t v) { static_cast<sim::Card*>(c)->mmio_write32(o, v); }
};

const vkl_wdf_platform_ops kOps = {TestDevice::create_symlink, TestDevice::delete_symlink, TestDevice::create_interface,
                                   TestDevice::config_read, TestDevice::queue_dpc};
const vkl_io_ops kBar = {TestDevice::bar_read, TestDevice::bar_write};

// The card layer as these tests run it: pipelines that start or finish as a
// case says, and nothing of the card's controller or channel (the binding's
// own work is what they look at).
struct FakePipe {
    // Written by pipeline_setup and compared with g_fail_start and g_fail_finish to pick the
    // pipeline that fails.
    uint32_t index = 0;
    // The fake's own view, kept apart from vkl_fdo_pipeline::started, so a test can tell whether
    // the binding really called stop_controller or merely cleared its flag.
    bool started = false;
};
// The pellix_pipeline pointers in these tests really point at FakePipe objects. They may only be
// handed back to this table's entries or to this cast, never be read as a pellix_pipeline.
FakePipe* fake(pellix_pipeline* p) { return reinterpret_cast<FakePipe*>(p); }
// Index of the pipeline whose start_controller or post_register is to fail; -1 matches no
// pipeline. They are globals, so a test that sets them has to put -1 back for the tests that
// follow.
int g_fail_start = -1, g_fail_finish = -1;

// The binding calls the entries without checking them for null, so each one is set even where it
// does nothing.
const pellix_card_layer_ops kFakeCardLayer = {
    .pipeline_alloc = [] { return reinterpret_cast<pellix_pipeline*>(new FakePipe); },
    .pipeline_free = [](pellix_pipeline* p) { delete fake(p); },
    .pipeline_setup = [](pellix_pipeline* p, uint32_t index, const pellix_binding*, uintptr_t, uint32_t,
                         const kvkl_reg_window*, uint16_t, const char*) { fake(p)->index = index; },
    .check_hw_reset = [](pellix_card*) {},
    .start_controller =
        [](pellix_pipeline* p, uint32_t, uint32_t, pellix_pipeline*) {
            // Fails before `started` is set, so this pipeline needs no stop. The value is -12,
            // which the probe message in the log repeats.
            if (int(fake(p)->index) == g_fail_start) return -ENOMEM;
            // Set before post_register gets its turn: a pipeline that then fails to finish stays
            // marked as started until the binding calls stop_controller.
            fake(p)->started = true;
            return 0;
        },
    .post_register = [](pellix_pipeline* p) { return int(fake(p)->index) == g_fail_finish ? -EIO : 0; },
    .stop_controller =
        [](pellix_pipeline* p) {
            fake(p)->started = false;
            return 0;
        },
    .channel_quiesce = [](pellix_pipeline*) {},
    .process_interrupts = [](pellix_pipeline*) {},
    .in_minimal_mode = [](pellix_pipeline*) { return 0; },
    .serial_text = [](pellix_pipeline*) { return "S1"; },
    .channel = [](pellix_pipeline*) -> nand_dev* { return nullptr; },
    .interrupt_pending = [](pellix_pipeline*) { return 0; },
};

// Fixture that plays the framework's part: make_card writes a card image, plug puts it on a bus,
// start and remove call the binding's callbacks in the framework's order. Cards still in devices_
// at the end are removed by TearDown.
class CardBinding : public kern::testing::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so the failure has to
        // be checked here before going on.
        if (HasFatalFailure()) return;
        // The claims are global to the process; clearing them lets every test count on its first
        // card getting number 0.
        vkl_card_numbers_init();
        ASSERT_EQ(kvkl_param_table_init(), 0);
        kvkl_param_VKL_CHUNK_SIZE_MB = 4;  // small page chunks keep the tests quick
        kern::debugger_set_log_file(root_ + "/debug.log");
        pellix_card_layer_install_for_test(&kFakeCardLayer);
    }
    void TearDown() override
    {
        // Removal comes before destruction because the binding and the registered window still
        // point into the TestDevice. A test that removes its cards itself must also clear
        // devices_, or they would be removed twice.
        for (auto& d : devices_) remove(d.get());
        devices_.clear();
        // Only after the cards are gone: their pipelines were allocated by the fake table and have
        // to be freed by its pipeline_free.
        pellix_card_layer_install_for_test(nullptr);
        kvkl_param_table_fini();
        kern::debugger_set_log_file("");
        KernelTest::TearDown();
    }
    // Creates the card image in the test's temporary root and returns its directory. The image
    // outlives the TestDevice, so the same card can be plugged again later. A `vcs_version` other
    // than the default argument is written into the image's card.ini; 0 gives a card whose
    // pipeline counts as not fully configured.
    std::string make_card(const std::string& name, const std::string& profile, uint32_t vcs_version = 11800)
    {
        std::string dir = root_ + "/cards/" + name, error;
        EXPECT_EQ(sim::card_image_create(dir, profile, "", error), 0) << error;
        if (vcs_version != 11800) {
            sim::CardImage img;
            EXPECT_TRUE(sim::card_image_open(dir, img, error)) << error;
            img.ini.section("firmware").set("vcs_version", std::to_string(vcs_version));
            EXPECT_TRUE(sim::ini_save(dir + "/card.ini", img.ini, error)) << error;
        }
        return dir;
    }
    // Opens the card and wires up everything the binding will look at, but calls none of its
    // callbacks; that is left to start().
    TestDevice* plug(const std::string& dir, uint8_t bus)
    {
        auto d = std::make_unique<TestDevice>();
        std::string error;
        d->card = sim::Card::open(dir, {0, bus, 0, 0}, talvex::hw::InterruptMode::msi, error);
        EXPECT_TRUE(d->card) << error;
        // Each bus gets its own 16 MiB slot, for example 0xAA02000000 for bus 2, so cards need
        // different bus numbers. The cast widens before the shift, which would otherwise be done
        // in int.
        d->bar = 0xAA00000000ull + (uint64_t(bus) << 24);
        EXPECT_EQ(vkl_io_register(d->bar, d->card->bar_size(), &kBar, d->card.get()), 0);
        d->wdf.ops = &kOps;
        d->wdf.platform = d.get();
        // The SUBSYS part has the subsystem device before the subsystem vendor, the order
        // vkl_parse_subsys expects, hence configuration offset 0x2E ahead of 0x2C.
        std::snprintf(d->wdf.hardware_id, sizeof d->wdf.hardware_id, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X",
                      d->card->cfg_read(0, 2), d->card->cfg_read(2, 2), d->card->cfg_read(0x2E, 2),
                      d->card->cfg_read(0x2C, 2));
        d->wdf.bus_number = bus;
        d->wdf.interrupts[0] = &d->irq[0];
        d->wdf.interrupts[1] = &d->irq[1];
        devices_.push_back(std::move(d));
        // The pointer stays valid when devices_ grows, because the vector moves the unique_ptrs
        // and not the devices. It ends with devices_.clear().
        return devices_.back().get();
    }
    // Device add, hardware preparation, then working-state entry, stopping at the first failure
    // and returning its status. Nothing is undone here; what a failed start leaves behind is for
    // the test to inspect and for remove() to free.
    NTSTATUS start(TestDevice* d)
    {
        NTSTATUS st = vkl_evt_device_add(&d->wdf);
        if (!NT_SUCCESS(st)) return st;
        vkl_wdf_resource res[2] = {};
        res[0].type = VKL_RES_INTERRUPT;
        // Message-signalled, to agree with the mode the card was opened in.
        res[0].flags = VKL_RES_INTERRUPT_MESSAGE;
        res[1].type = VKL_RES_MEMORY;
        res[1].start = d->bar;
        res[1].length = static_cast<uint32_t>(d->card->bar_size());
        st = vkl_evt_prepare_hardware(&d->wdf, res, 2);
        if (!NT_SUCCESS(st)) return st;
        return vkl_evt_d0_entry(&d->wdf);
    }
    // Undoes start() in reverse order and also copes with one that stopped half way.
    void remove(TestDevice* d)
    {
        // Without a context there is nothing of the binding to undo, and only the register window
        // is left to unregister.
        if (d->wdf.context) {
            // A failed entry gets no exit, so the exit is called only for a card that is marked as
            // working.
            if (d->wdf.context->working.load()) vkl_evt_d0_exit(&d->wdf);
            vkl_evt_release_hardware(&d->wdf);
            vkl_evt_device_remove(&d->wdf);
        }
        // Last, so that the window is still there for register accesses during exit and release.
        vkl_io_unregister(d->bar);
    }
    // Returns the whole log since SetUp. A test that wants only new text has to cut off what was
    // there before.
    std::string debug_log()
    {
        std::ifstream in(root_ + "/debug.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::vector<std::unique_ptr<TestDevice>> devices_;
};

TEST_F(CardBinding, BindsCardsAndTheirPipelinesWithPersistentNumbers)
{
    // Card a takes number 0. The two-pipeline card b takes 1 for itself and 2 for its second
    // pipeline, because both kinds of number come from the same pool.
    TestDevice* a = plug(make_card("a", "default"), 1);
    TestDevice* b = plug(make_card("b", "dual"), 2);
    ASSERT_EQ(start(a), STATUS_SUCCESS);
    ASSERT_EQ(start(b), STATUS_SUCCESS);
    FDO_CONTEXT* fa = a->wdf.context;
    FDO_CONTEXT* fb = b->wdf.context;
    EXPECT_EQ(fa->card_number, 0u);
    EXPECT_EQ(fa->pipeline_count, 1u);
    EXPECT_EQ(fb->card_number, 1u);
    EXPECT_EQ(fb->pipeline_count, 2u);
    EXPECT_EQ(fb->pipes[1].card_number, 2u);
    EXPECT_EQ(fa->pdev.vendor_id, talvex::card::pci_vendor_id);
    EXPECT_EQ(fa->pdev.device_id, talvex::card::pci_device_id);
    EXPECT_EQ(fa->pdev.subsystem_device_id, talvex::card::pci_subsystem_device_id);
    EXPECT_STREQ(fb->pdev.location, "(2,0)");
    // The card's own link leads to the device itself. The second pipeline's link leads to the same
    // device with "\1" appended, the name that is opened further down to select pipeline 1.
    EXPECT_EQ(b->links["\\DosDevices\\kcd1"], "\\DosDevices\\kcd1");
    EXPECT_EQ(b->links["\\DosDevices\\kcd2"], "\\DosDevices\\kcd1\\1");
    EXPECT_TRUE(b->wdf.queue_started.load());
    // Both pipelines are started, each with the serial its controller reports.
    EXPECT_TRUE(fb->pipes[0].started && fb->pipes[1].started);
    EXPECT_STREQ(fb->pipes[1].serial, "S1");
    EXPECT_NE(debug_log().find("kcd2 at 0000:02:00.0-1"), std::string::npos);

    vkl_wdf_file f;
    EXPECT_EQ(vkl_evt_file_create(&b->wdf, &f, "\\1"), STATUS_SUCCESS);
    EXPECT_EQ(f.pipeline_index, 1u);
    // Card a has a single pipeline, so index 1 names no slot there; on card b the first index out
    // of range is 2.
    EXPECT_NE(vkl_evt_file_create(&a->wdf, &f, "\\1"), STATUS_SUCCESS);
    EXPECT_NE(vkl_evt_file_create(&b->wdf, &f, "\\2"), STATUS_SUCCESS);

    // Working-state exit removes the second pipeline's link and releases its number.
    EXPECT_EQ(vkl_evt_d0_exit(&b->wdf), STATUS_SUCCESS);
    EXPECT_EQ(b->links.count("\\DosDevices\\kcd2"), 0u);
    EXPECT_EQ(vkl_device_number_claims[2], 0u);
    // Unlike the second pipeline's number, the card's own number stays claimed through a
    // working-state exit.
    EXPECT_EQ(vkl_device_number_claims[1], 1u);
    remove(a);
    remove(b);
    // Closes both card images before they are opened again below, and keeps TearDown from removing
    // these devices a second time.
    devices_.clear();

    // Numbers follow the PCI location, whatever the order the cards come in.
    uint32_t n = 99;
    // `n` starts at 99, so the check below fails if nothing was read.
    ASSERT_EQ(kern::reg_get_dword(kDevMap, "000:002:00.0-1", &n), 0);
    EXPECT_EQ(n, 2u);
    // Card b comes first this time. Numbers given out in order of arrival would make it 0, so the
    // 1, 2 and 0 expected below can only come from the stored map.
    TestDevice* b2 = plug(root_ + "/cards/b", 2);
    TestDevice* a2 = plug(root_ + "/cards/a", 1);
    ASSERT_EQ(start(b2), STATUS_SUCCESS);
    ASSERT_EQ(start(a2), STATUS_SUCCESS);
    EXPECT_EQ(b2->wdf.context->card_number, 1u);
    EXPECT_EQ(b2->wdf.context->pipes[1].card_number, 2u);
    EXPECT_EQ(a2->wdf.context->card_number, 0u);
}

// A global because the table's entries are plain function pointers, and a lambda that captures
// cannot become one.
int g_scans = 0;
const vkl_disk_layer_ops kCountingDiskLayer = {
    .remove = [](FDO_CONTEXT*, uint32_t) { return 0; },
    .rescan = [](FDO_CONTEXT*) {},
    .stop_queue = [](FDO_CONTEXT*, uint32_t) {},
    .in_use = [](FDO_CONTEXT*, uint32_t) { return false; },
    .scan_children = [](vkl_wdf_device*) { ++g_scans; },
};

// Device add reads "parallel_attach" before anything else; the value of the
// upper-case name reaches the parameter through the overlay that follows.
TEST_F(CardBinding, ParallelAttachHoldsTheFirstRelationsQueryUntilTheCardIsWorking)
{
    constexpr const char* kParams = "SYSTEM/CurrentControlSet/Services/talvex_dax/Parameters";
    // Buses 5 and 6: the first round's card stays plugged until TearDown, so the second needs a
    // bus of its own.
    uint8_t bus = 5;
    for (const char* value : {"parallel_attach", "PARALLEL_ATTACH"}) {
        SCOPED_TRACE(value);
        ASSERT_EQ(kern::reg_set_dword(kParams, value, 1), 0);
        g_scans = 0;
        vkl_disk_layer_install_for_test(&kCountingDiskLayer);
        TestDevice* d = plug(make_card(std::string("p") + value, "default"), bus++);
        ASSERT_EQ(start(d), STATUS_SUCCESS);
        EXPECT_EQ(kvkl_param_PARALLEL_ATTACH, 1);
        // The entry has already ended inside start(), so this query finds its result ready. True
        // means it was the held query, and the single scan shows the children were reported.
        EXPECT_TRUE(vkl_pnp_relations_preprocess(&d->wdf));
        EXPECT_EQ(g_scans, 1);
        // Later queries pass through.
        EXPECT_FALSE(vkl_pnp_relations_preprocess(&d->wdf));
        EXPECT_EQ(g_scans, 1);
        // After a working-state exit the next entry's query is held again.
        ASSERT_EQ(vkl_evt_d0_exit(&d->wdf), STATUS_SUCCESS);
        ASSERT_EQ(vkl_evt_d0_entry(&d->wdf), STATUS_SUCCESS);
        EXPECT_TRUE(vkl_pnp_relations_preprocess(&d->wdf));
        EXPECT_EQ(g_scans, 2);
        vkl_disk_layer_install_for_test(nullptr);
        // Reset by hand, otherwise the second spelling would pass the check above on the value
        // left by the first.
        kvkl_param_PARALLEL_ATTACH = 0;
        ASSERT_EQ(kern::reg_delete_value(kParams, value), 0);
    }
}

// Without the driver's Parameters key device add says so and goes on: the
// card is bound, without the settings the key would have given.
TEST_F(CardBinding, AMissingParametersKeyIsReportedAndTheCardStillBinds)
{
    constexpr const char* kParams = "SYSTEM/CurrentControlSet/Services/talvex_dax/Parameters";
    (void)kern::reg_delete_key(kParams);
    TestDevice* d = plug(make_card("m", "default"), 9);
    ASSERT_EQ(start(d), STATUS_SUCCESS);
    EXPECT_NE(debug_log().find("kcd0: Unable to read the default configuration parameters, status = 0xc0000034."),
              std::string::npos)
        << debug_log();
    // The setting keeps its zero value when the key that would supply it is absent.
    EXPECT_EQ(d->wdf.context->auto_attach, 0u);
    EXPECT_TRUE(d->wdf.queue_started.load());
}

// Whichever pipeline of a two-pipeline card fails, the entry fails and
// leaves no pipeline started, no second link and no second number claimed:
// a failed entry gets no working-state exit that could undo them later.
TEST_F(CardBinding, AFailedPipelineUndoesEveryStartedPipeline)
{
    struct {
        const char* name;
        // Pipeline index for g_fail_start and g_fail_finish; -1 lets that stage succeed
        // everywhere.
        int fail_start, fail_finish;
        const char* probe_message;
        // Whether the "Pellix initialization failed" line is expected. A failing finish writes it,
        // while a failing start leaves only the probe message.
        bool finish_message;
    } cases[] = {
        {"the second pipeline fails to finish", -1, 1, "Driver probe on pipeline 1 failed with error -5: I/O error",
         true},
        {"the first fails to finish, the second starts", -1, 0,
         "Driver probe on pipeline 0 failed with error -5: I/O error", true},
        {"the second fails to start", 1, -1, "Driver probe on pipeline 1 failed with error -12: Out of memory", false},
    };
    // Serves as the bus number and as the digit in the card's name: 6, 7 and 8 give cards f6, f7
    // and f8, which stay plugged together until the loop is over.
    uint8_t slot = 6;
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        g_fail_start = k.fail_start;
        g_fail_finish = k.fail_finish;
        // Earlier cases have already logged similar messages, so only the text added after this
        // point is searched.
        const std::string before = debug_log();
        TestDevice* d = plug(make_card(std::string("f") + char('0' + slot), "dual"), slot);
        ++slot;
        EXPECT_EQ(start(d), STATUS_UNSUCCESSFUL);
        FDO_CONTEXT* f = d->wdf.context;
        for (uint32_t i = 0; i < 2; i++) {
            if (f->pipes[i].pipeline) {
                // Looks at the fake's own flag, which proves stop_controller was really called.
                // The binding's flags are checked separately below.
                EXPECT_FALSE(fake(f->pipes[i].pipeline)->started) << "pipeline " << i;
            }
        }
        EXPECT_FALSE(f->pipes[0].started || f->pipes[1].started);
        // Only the card's own link is left; the second number is free again.
        EXPECT_EQ(d->links.size(), 1u);
        EXPECT_EQ(vkl_device_number_claims[f->pipes[1].card_number], 0u);
        const std::string log = debug_log().substr(before.size());
        // 0xFFFFFFFB is -5, the fake's -EIO, printed as an unsigned 32-bit value. Comparing with
        // finish_message also catches the line appearing when it should not.
        EXPECT_EQ(log.find("Pellix initialization failed with error code 0xFFFFFFFB.") != std::string::npos,
                  k.finish_message)
            << log;
        EXPECT_NE(log.find(k.probe_message), std::string::npos) << log;
        EXPECT_FALSE(d->wdf.queue_started.load());
    }
    for (auto& d : devices_) remove(d.get());
    devices_.clear();
    // Restored for the tests that follow, whose pipelines are meant to start and finish normally.
    g_fail_start = g_fail_finish = -1;
}

TEST_F(CardBinding, WindowedCardIsReadThroughItsWindow)
{
    TestDevice* w = plug(make_card("w", "windowed"), 3);
    ASSERT_EQ(start(w), STATUS_SUCCESS);
    FDO_CONTEXT* f = w->wdf.context;
    EXPECT_TRUE(f->card.window.windowed);
    // The pipeline's window has to be marked as windowed too, since each vkl_fdo_pipeline carries
    // a window of its own apart from the card's.
    EXPECT_TRUE(f->pipes[0].window.windowed);
    // Directly the card answers its window marker; through the window, the register.
    EXPECT_EQ(kvkl_readl(f->card.window.reg_page + PELLIX_REG_KIND), PELLIX_MAGIC_CAFE);
    // Same address as the direct read above, but kvkl_read_csr is given the window and so reaches
    // the register behind it. Only the low seven bits are compared.
    EXPECT_EQ(kvkl_read_csr(f->card.window.reg_page + PELLIX_REG_KIND, &f->card.window) & 0x7F, 3u);
    EXPECT_EQ(kvkl_read_csr(f->card.window.reg_page + PELLIX_REG_VERSION, &f->card.window), 0x700414u);
    EXPECT_EQ(f->pipeline_count, 1u);
}

TEST_F(CardBinding, PipelineNotFullyConfiguredFailsTheEntry)
{
    // The third argument writes vcs_version 0 into the image. The fake card layer fails nothing
    // here, so the -22 in the log comes from the binding's own check.
    TestDevice* d = plug(make_card("n", "default", 0), 4);
    EXPECT_EQ(start(d), STATUS_UNSUCCESSFUL);
    const std::string log = debug_log();
    EXPECT_NE(log.find("kcd0: pipeline 0 not fully configured"), std::string::npos) << log;
    EXPECT_NE(log.find("kcd0: Driver probe on pipeline 0 failed with error -22: Invalid argument"), std::string::npos)
        << log;
    EXPECT_FALSE(d->wdf.queue_started.load());
}

TEST(SerialInList, MatchesTheSerialAnywhereIgnoringCase)
{
    // The list is searched as plain text and not split at commas, which is why "x1234aBy" matches
    // "1234Ab" in the middle of a longer word.
    struct Case {
        const char* list;
        const char* serial;
        bool match;
    } cases[] = {
        {"1234AB", "1234ab", true},  // whole value, case differs
        {"1234ab,99zz", "1234AB", true},  // at the start
        {"11,1234AB", "1234ab", true},  // at the end
        {"x1234aBy", "1234Ab", true},  // in the middle
        {"1234A", "1234AB", false},  // serial longer than the rest
        {"1235AB,9", "1234AB", false},  // absent
        {"", "1234AB", false},  // empty list
        {"1234AB", "", false},  // an empty serial matches nothing
        {"", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vkl_serial_in_list(c.list, c.serial), c.match) << '"' << c.list << "\" / \"" << c.serial << '"';
}

// Must name a step before fail_load_step is installed, because strcmp may not be given a null
// pointer.
const char* g_fail_load_step = nullptr;
int fail_load_step(const char* table, const char* step)
{
    // The table name is compared first, so steps of other tables run normally even if one has the
    // same name.
    return std::strcmp(table, "card layer load") == 0 && std::strcmp(step, g_fail_load_step) == 0 ? -EIO : 0;
}

// Each step of the card layer's load fails in turn: the load returns the
// step's error and names the step, the completion threads and every pool
// block are gone, no card layer is installed, and the next load and unload
// work.
TEST_F(CardBinding, EachFailedLoadStepIsUndoneAndNamed)
{
    // The completion threads end on their own once told to; they free their
    // records as they go. (The bound only guards against a hang.)
    auto threads_ended = [] {
        // 600000 waits of 1 ms give the threads at least ten minutes; normally the loop ends as
        // soon as the count reaches 0.
        for (int i = 0; i < 600000 && kvkl_cpu_threads_running(); i++) kvkl_msleep(1);
        return kvkl_cpu_threads_running() == 0;
    };
    // Taken after SetUp, so that blocks the fixture itself holds are not counted as leaks.
    const uint64_t blocks = kern::pool_blocks_out();
    // These have to match the step names in the load table of pellix_global.cpp; a name that
    // matches no step would let the load succeed and fail the check below.
    for (const char* step : {"card globals", "completion queues"}) {
        SCOPED_TRACE(step);
        g_fail_load_step = step;
        kvkl_steps_fault = fail_load_step;
        EXPECT_EQ(pellix_global_init(), -EIO);
        // Taken out before the second load, which has to run without an injected failure.
        kvkl_steps_fault = nullptr;
        EXPECT_NE(debug_log().find(std::string("talvex_dax: card layer load failed at step ") + step + " (-5)\n"),
                  std::string::npos);
        EXPECT_TRUE(threads_ended());
        EXPECT_EQ(kern::pool_blocks_out(), blocks) << kern::pool_leak_report();
        ASSERT_EQ(pellix_global_init(), 0);
        pellix_global_exit();
        // The threads free their own records as they end, so the pool can be compared only once
        // they are gone.
        EXPECT_TRUE(threads_ended());
        EXPECT_EQ(kern::pool_blocks_out(), blocks) << kern::pool_leak_report();
    }
}

TEST_F(CardBinding, DeviceAddRecordsChildBusInformationAndSpecialFiles)
{
    constexpr const char* kParams = "SYSTEM/CurrentControlSet/Services/talvex_dax/Parameters";
    // Only plugged, not started: the loop calls device add and device remove directly, with no
    // hardware preparation or working-state entry between them.
    TestDevice* d = plug(make_card("s", "default"), 7);
    char key[128];
    pci_dev loc{};
    // The bus is all that sets this location apart, as plug() leaves the other parts at 0. It has
    // to match the card's bus, or the serial would be stored under another device's key.
    loc.bus = 7;
    vkl_device_key(&loc, key, sizeof key);
    struct Case {
        const char* serial;  // null: no device key
        const char* prealloc;  // null: no driver Parameters key
        uint8_t paging;
        const char* message;  // expected log text, or null
    } cases[] = {
        {nullptr, "ABC", 0, "kcd0 failed to open device registry key with status 0xC0000034."},
        {"1234aB", nullptr, 0, "kcd0 failed to open driver registry key with status 0xC0000034."},
        {"1234aB", "9,1234AB", 1, nullptr},
        {"1234aB", "9,1235AB", 0, nullptr},
        {"", "9,1234AB", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial ? c.serial : "(no device key)");
        // Both keys go first, so a null in the case really means a missing key and not one left by
        // the previous round.
        kern::reg_delete_key(key);
        kern::reg_delete_key(kParams);
        if (c.serial) {
            ASSERT_EQ(kern::reg_set_sz(key, "serial_number", c.serial), 0);
        }
        if (c.prealloc) {
            ASSERT_EQ(kern::reg_set_sz(kParams, "VKL_PREALLOCATE_MEMORY", c.prealloc), 0);
        }
        // Neither expected value is 0xFF, so the check also shows that device add wrote the field,
        // for a 0 as well as for a 1.
        d->wdf.paging_support = 0xFF;
        ASSERT_EQ(vkl_evt_device_add(&d->wdf), STATUS_SUCCESS);
        // For serial "1234aB" the list "9,1234AB" matches, ignoring case, and gives 1, while
        // "9,1235AB" gives 0. An empty serial matches no list and gives 0 too.
        EXPECT_EQ(d->wdf.paging_support, c.paging);
        EXPECT_EQ(d->wdf.hibernation_support, 0);
        EXPECT_EQ(d->wdf.dump_support, 0);
        if (c.message) {
            EXPECT_NE(debug_log().find(c.message), std::string::npos) << debug_log();
        }
        const vkl_wdf_child_list& cl = d->wdf.child_list;
        EXPECT_TRUE(cl.bus_info_set);
        EXPECT_STREQ(cl.bus_info.bus_type, "{AE0A85F5-CD5D-4B7E-8FB0-67526336F0CB}");
        EXPECT_EQ(cl.bus_info.legacy_bus_type, 15);
        // The number reported for the children's bus is 0, although the card itself sits on bus 7.
        EXPECT_EQ(cl.bus_info.bus_number, 0u);
        // Frees what this round's device add made, so the next round's add does not leave an
        // earlier context behind.
        vkl_evt_device_remove(&d->wdf);
    }
}

}  // namespace
