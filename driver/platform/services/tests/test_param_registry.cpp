// Registry overlays of the module parameters: driver load and device add,
// with refused values keeping the parameter's value.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "driver/platform/services/kvkl_globals.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/pci_dev.h"
#include "os/kernel/eventlog.h"
#include "os/kernel/kernel.h"
#include "os/kernel/registry.h"
#include "os/kernel/topology.h"
#include "os/kernel/tests/support/temp_root.h"

namespace {

namespace kern = talvex::kern;

// The service's own key, without Parameters: the load is given this path, while the values under
// test are written through kern::REG_PARAMETERS_KEY.
const char SERVICE[] = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\talvex_dax";

// Gives each test a set-up parameter table, event logging and a fixed small machine, so the
// expected defaults and CPU masks do not depend on the host that runs the tests.
class Overlay : public kern::testing::KernelTest {
protected:
    uint64_t table[1] = {0};

    void SetUp() override
    {
        KernelTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so its failure has to
        // be checked here before going on.
        if (HasFatalFailure()) return;
        kvkl_etw_register();
        ASSERT_EQ(kvkl_param_table_init(), 0);
        vkl_os_version_info = {284, 10, 0, 19041};
        kern::Topology t;
        t.cpu_count = 2;
        t.node_count = 1;
        // Two active CPUs, both on node 0: only mask bits 0 and 1 stand for a CPU in these tests.
        t.active = {true, true};
        t.cpu_node = {0, 0};
        kern::topology_override(t);
        vkl_numa_node_table = table;
        vkl_numa_node_count = 1;
    }
    // Goes in the reverse order of SetUp. The global table pointer must be cleared here because it
    // points into this fixture object, which is destroyed after the test. googletest runs this
    // even when SetUp failed fatally.
    void TearDown() override
    {
        vkl_numa_node_table = nullptr;
        vkl_numa_node_count = 0;
        kern::topology_reset();
        kvkl_param_table_fini();
        kvkl_etw_unregister();
        KernelTest::TearDown();
    }
    // ASSERT_EQ needs a void function and leaves only this helper when it fails; the calling test
    // is marked failed but runs on.
    static void dword(const char* name, uint32_t v)
    {
        ASSERT_EQ(kern::reg_set_dword(kern::REG_PARAMETERS_KEY, name, v), 0);
    }
    static void sz(const char* name, const std::string& v)
    {
        ASSERT_EQ(kern::reg_set_sz(kern::REG_PARAMETERS_KEY, name, v), 0);
    }
    // Matches a whole message exactly, so the expected text must include the trailing newline.
    static bool logged(const std::string& m)
    {
        for (auto& r : kern::eventlog_read())
            if (r.message == m) return true;
        return false;
    }
    static uint64_t marker(kvkl_param_index i) { return kvkl_param_table[i].set_marker; }
};

TEST_F(Overlay, DriverLoadTakesValidValuesAndRefusesTheRest)
{
    dword("AUTO_ATTACH", 0);
    dword("STRICT_SYNC", 0xFFFFFFFFu);  // -1: inside its range
    dword("GROOMER_LOW_WATER_DELTA_HPCNT", 0);  // below its minimum
    dword("PELLIX_NUM_REQUEST_STRUCTURES", 100000);  // above its maximum
    dword("PORT_SUPPORTS_PER_CPU", 0);  // read-only
    sz("VKL_AFFINITY", "0:5,N1");
    sz("READ_PIPE_DEPTH", "64");  // text for an integer
    dword("EXCLUDE_DEVICES", 5);  // integer for a text
    sz("INCLUDE_DEVICES", std::string(4224, 'i'));  // too long
    sz("SOMETHING_ELSE", "x");  // no such parameter
    // Set away from the registry's value first, so that -1 after the load can only have come from
    // the overlay.
    kvkl_param_STRICT_SYNC = 1;

    // Refusal is per value: the load still succeeds with bad values and an unknown name beside
    // good ones.
    ASSERT_EQ(kvkl_param_load_registry(SERVICE), STATUS_SUCCESS);

    EXPECT_EQ(kvkl_param_AUTO_ATTACH, 0);
    EXPECT_EQ(kvkl_param_STRICT_SYNC, -1);
    // The text is kept exactly as written in the registry.
    EXPECT_STREQ(kvkl_param_VKL_AFFINITY, "0:5,N1");
    EXPECT_EQ(marker(KVKL_PARAM_IDX_AUTO_ATTACH), KVKL_PARAM_MARK_REGISTRY);
    // Refused values leave the defaults in place.
    EXPECT_EQ(kvkl_param_GROOMER_LOW_WATER_DELTA_HPCNT, 1);
    EXPECT_EQ(kvkl_param_PELLIX_NUM_REQUEST_STRUCTURES, 5000);
    EXPECT_EQ(kvkl_param_PORT_SUPPORTS_PER_CPU, 1);
    EXPECT_EQ(kvkl_param_READ_PIPE_DEPTH, 32);
    EXPECT_STREQ(kvkl_param_EXCLUDE_DEVICES, "");
    EXPECT_STREQ(kvkl_param_INCLUDE_DEVICES, "");
    EXPECT_TRUE(
        logged("Parameter GROOMER_LOW_WATER_DELTA_HPCNT: registry value refused (out of range or not "
               "changeable now); the current value stays.\n"));
    EXPECT_TRUE(logged("Parameter READ_PIPE_DEPTH: registry value refused (wrong type); the current value stays.\n"));
    EXPECT_TRUE(logged("Parameter INCLUDE_DEVICES: registry value refused (too long); the current value stays.\n"));
    // Single reads report why.
    EXPECT_EQ(kvkl_param_read_registry(KVKL_REG_RAW, kern::REG_PARAMETERS_KEY, "GROOMER_LOW_WATER_DELTA_HPCNT"),
              KVKL_STATUS_PARAM_REFUSED);
    EXPECT_EQ(kvkl_param_read_registry(KVKL_REG_RAW, kern::REG_PARAMETERS_KEY, "READ_PIPE_DEPTH"),
              KVKL_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kvkl_param_read_registry(KVKL_REG_RAW, kern::REG_PARAMETERS_KEY, "DISABLE_MSI"), KVKL_STATUS_NOT_FOUND);
    // A service key without Parameters overlays nothing.
    EXPECT_EQ(kvkl_param_load_registry("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\none"),
              KVKL_STATUS_NOT_FOUND);
}

TEST_F(Overlay, DeviceAddReadsTheRegistryAgainAndSettlesTheCard)
{
    pci_dev dev{};
    dev.bus = 5;
    dev.subsystem_vendor_id = 0x1234;
    dev.subsystem_device_id = 0x1010;
    vkl_card_config cfg{};
    // Neither 0 nor 1, the results expected further down, so a failed call that still wrote the
    // field would show.
    cfg.auto_attach = 77;

    // Without the service's Parameters key the card's settings are not taken:
    // the failure is returned (device add logs it and goes on).
    ASSERT_FALSE(kern::reg_key_exists(kern::REG_PARAMETERS_KEY));
    EXPECT_EQ(VklGetConfigDefaults(nullptr, 0, &dev, 0, &cfg), KVKL_STATUS_NOT_FOUND);
    EXPECT_EQ(cfg.auto_attach, 77u);

    ASSERT_EQ(kern::reg_create_key(kern::REG_PARAMETERS_KEY), 0);
    ASSERT_EQ(VklGetConfigDefaults(nullptr, 0, &dev, 0, &cfg), STATUS_SUCCESS);  // an empty Parameters key
    EXPECT_EQ(cfg.auto_attach, 1u);
    EXPECT_EQ(cfg.block_size, 512u);
    EXPECT_EQ(cfg.external_sector_size, 512u);
    EXPECT_EQ(cfg.affinity.mask, 0x1u);

    // A value changed in the registry takes effect for the next card added.
    dword("WIN_BLOCK_SIZE", 4096);
    // The 5 equals dev.bus above, and the final 2 comes back as mask 0x2, where the call without
    // this setting gave 0x1.
    sz("VKL_AFFINITY", "5,G0,2");
    ASSERT_EQ(VklGetConfigDefaults(nullptr, 1, &dev, 0, &cfg), STATUS_SUCCESS);
    EXPECT_EQ(cfg.block_size, 4096u);
    // The external sector size follows the block size: 512 with the default, 4096 here, and 0 for
    // the unusable value below.
    EXPECT_EQ(cfg.external_sector_size, 4096u);
    EXPECT_EQ(cfg.affinity.mask, 0x2u);
    EXPECT_EQ(kvkl_param_WIN_BLOCK_SIZE, 4096);

    dword("WIN_BLOCK_SIZE", 1000);  // not a power of two
    ASSERT_EQ(VklGetConfigDefaults(nullptr, 1, &dev, 0, &cfg), STATUS_SUCCESS);
    // The call still succeeds, yet cfg held 4096 from the call before: a bad size is written as 0
    // and neither keeps the old value nor falls back to 512.
    EXPECT_EQ(cfg.block_size, 0u);
    EXPECT_EQ(cfg.external_sector_size, 0u);

    // No LEB map loading, or ECC bypass: no automatic attach.
    dword("PELLIX_LOAD_EB_MAP", 0);
    ASSERT_EQ(VklGetConfigDefaults(nullptr, 1, &dev, 0, &cfg), STATUS_SUCCESS);
    EXPECT_EQ(cfg.auto_attach, 0u);
    // Put back to 1 so that the next call tests BYPASS_ECC and not the missing map load.
    dword("PELLIX_LOAD_EB_MAP", 1);
    dword("BYPASS_ECC", 1);
    ASSERT_EQ(VklGetConfigDefaults(nullptr, 1, &dev, 0, &cfg), STATUS_SUCCESS);
    EXPECT_EQ(cfg.auto_attach, 0u);

    // A card whose identity was not filled in is named in a message.
    pci_dev blank{};
    // An empty identity is only a warning: the call succeeds, and the card number 7 passed here
    // appears as kcd7 in the message.
    ASSERT_EQ(VklGetConfigDefaults(nullptr, 7, &blank, 0, &cfg), STATUS_SUCCESS);
    EXPECT_TRUE(
        logged("kcd7: fdoContext->pci_dev has not been initialized in VklGetConfigDefaults().  Some "
               "configuration parameters may have no effect.\n"));
}

TEST_F(Overlay, FlashFormatValuesWaitForRunningChannels)
{
    kvkl_flash_params snap{};
    // From here until kvkl_param_channel_stop a channel counts as running, which holds back
    // changes to the flash format parameters.
    kvkl_param_channel_start(&snap);
    dword("VKL_FORCE_SOFT_ECC", 1);
    pci_dev dev{};
    dev.subsystem_vendor_id = 1;
    vkl_card_config cfg{};
    // Holding the value back is no error for device add: it returns success while both the
    // parameter and the running channel's snapshot stay 0.
    ASSERT_EQ(VklGetConfigDefaults(nullptr, 1, &dev, 0, &cfg), STATUS_SUCCESS);
    EXPECT_EQ(kvkl_param_VKL_FORCE_SOFT_ECC, 0);
    EXPECT_EQ(snap.force_soft_ecc, 0);
    kvkl_param_channel_stop();
    // Nothing is written again in between: the registry still holds 1, and this device add reads
    // it anew and takes it now that no channel runs.
    ASSERT_EQ(VklGetConfigDefaults(nullptr, 1, &dev, 0, &cfg), STATUS_SUCCESS);
    EXPECT_EQ(kvkl_param_VKL_FORCE_SOFT_ECC, 1);
}

}  // namespace
