// Configuration space of the card and of the bridges on the simulated bus.
#include <gtest/gtest.h>

#include "sim/machine.h"
#include "sim/pci_config.h"

#include <map>
#include "sim/tests/support/sim_fixture.h"
#include "talvex/card_consts.h"

namespace talvex::sim::test {
namespace {

// The walk the driver and the PCIe check tool make.
uint32_t find_cap(hw::PciFunction& f, uint8_t id)
{
    if (!(f.cfg_read(0x06, 2) & 0x10)) return 0;
    uint32_t p = f.cfg_read(0x34, 1);
    for (int guard = 0; guard < 48 && p != 0 && p != 0xFF; ++guard) {
        if (f.cfg_read(p, 1) == id) return p;
        p = f.cfg_read(p + 1, 1);
    }
    return 0;
}

TEST(PciConfig, TheCapabilityWalkReachesPciExpress)
{
    for (hw::InterruptMode mode : {hw::InterruptMode::msi, hw::InterruptMode::line}) {
        Rig rig("default", mode);
        hw::PciFunction& f = *rig.card;
        EXPECT_EQ(f.cfg_read(0x00, 2), card::pci_vendor_id);
        EXPECT_LT(f.cfg_read(0x02, 2), 0x3000u);
        EXPECT_EQ(f.cfg_read(0x0E, 1), 0u);
        EXPECT_EQ(f.cfg_read(0x2C, 2), card::pci_subsystem_vendor_id);
        EXPECT_EQ(f.cfg_read(0x2E, 2), card::pci_subsystem_device_id);

        uint32_t pm = find_cap(f, 0x01);
        ASSERT_NE(pm, 0u);
        EXPECT_EQ(f.cfg_read(pm + 4, 2) & 4, 0u) << "the device-control fix walks past power management";
        EXPECT_EQ(find_cap(f, 0x05) != 0, mode == hw::InterruptMode::msi);

        uint32_t c = find_cap(f, 0x10);
        ASSERT_NE(c, 0u);
        EXPECT_EQ(f.cfg_read(c, 4) & (1u << 24), 0u);  // no slot: captured slot power applies
        uint32_t devcap = f.cfg_read(c + 4, 4);
        EXPECT_EQ((devcap >> 18) & 0xFF, 250u);
        EXPECT_EQ((devcap >> 26) & 3, 1u);  // 25,000 mW
        uint32_t lnkcap = f.cfg_read(c + 12, 4), lnksta = f.cfg_read(c + 18, 2);
        EXPECT_EQ(lnkcap & 0xF, 3u);
        EXPECT_EQ((lnkcap >> 4) & 0x3F, 8u);
        EXPECT_EQ(lnksta & 0xF, 3u);
        EXPECT_EQ((lnksta >> 4) & 0x3F, 8u);
        EXPECT_EQ(f.cfg_read(0x3D, 1), 1u);
    }
}

TEST(PciConfig, WritableFieldsAndLatchedErrors)
{
    Rig rig;
    hw::PciFunction& f = *rig.card;
    uint32_t c = find_cap(f, 0x10);
    // Device control is rewritten by the driver's fix and the check tool.
    f.cfg_write(c + 8, 2, 0x5037);
    EXPECT_EQ(f.cfg_read(c + 8, 2), 0x5037u);
    // Device status: errors are write-one-to-clear.
    EXPECT_EQ(f.cfg_read(c + 10, 2) & 0xF, 0u);
    rig.card->latch_pcie_errors(0x6);
    EXPECT_EQ(f.cfg_read(c + 10, 2) & 0xF, 0x6u);
    f.cfg_write(c + 10, 2, 0x2);
    EXPECT_EQ(f.cfg_read(c + 10, 2) & 0xF, 0x4u);
    f.cfg_write(c + 10, 2, 0x4);
    EXPECT_EQ(f.cfg_read(c + 10, 2) & 0xF, 0u);
    // Identity is read-only.
    f.cfg_write(0x00, 4, 0x12345678);
    EXPECT_EQ(f.cfg_read(0x00, 2), card::pci_vendor_id);
    // BAR sizing: all ones reads back the size mask.
    f.cfg_write(0x10, 4, 0xFFFFFFFF);
    EXPECT_EQ(f.cfg_read(0x10, 4), ~(card::bar_size - 1));
    EXPECT_EQ(f.bar_size(), card::bar_size);
    // Beyond 255 and bad widths: all ones, writes ignored.
    EXPECT_EQ(f.cfg_read(0x100, 4), 0xFFFFFFFFu);
    EXPECT_EQ(f.cfg_read(0xFE, 4), 0xFFFFFFFFu);
    EXPECT_EQ(f.cfg_read(0x00, 3), 0xFFFFFFFFu);
    // Link retrain reads back 0; link disable is kept.
    f.cfg_write(c + 16, 2, 0x0030);
    EXPECT_EQ(f.cfg_read(c + 16, 2), 0x0010u);
}

TEST(PciConfig, LostBusReadsAllOnes)
{
    Rig rig;
    rig.card->set_bus_lost(true);
    EXPECT_EQ(rig.card->cfg_read(0x00, 4), 0xFFFFFFFFu);
    EXPECT_EQ(rig.page(0, 4620), 0xFFFFFFFFu);
    EXPECT_EQ(rig.page(0, 208), 0xFFFFFFFFu);
    rig.set_page(0, 7000, 1);
    EXPECT_TRUE(rig.probe().writes.empty());
    rig.card->set_bus_lost(false);
    EXPECT_EQ(rig.card->cfg_read(0x00, 2), card::pci_vendor_id);
}

TEST(PciConfig, BusShowsHostBridgeRootPortsAndCards)
{
    TempDir root;
    std::string error;
    std::vector<MachineSlot> slots = {
        {"a", "cards/a", {0, 3, 0, 0}, hw::InterruptMode::msi},
        {"b", "cards/b", {0, 0, 2, 0}, hw::InterruptMode::line},
    };
    for (const auto& s : slots)
        ASSERT_EQ(card_image_create(machine_card_dir(root.path(), s), "default", "", error), 0) << error;
    auto bus = SimBus::open(root.path(), slots, error);
    ASSERT_TRUE(bus) << error;
    auto* host = bus->find({0, 0, 0, 0});
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->cfg_read(0x08, 4) >> 8, 0x060000u);
    // One root port leading to bus 3, not clashing with the card at 00:02.0.
    int ports = 0;
    for (hw::PciFunction* f : bus->functions()) {
        if ((f->cfg_read(0x08, 4) >> 8) != 0x060400) continue;
        ++ports;
        EXPECT_EQ(f->location().bus, 0);
        EXPECT_NE(f->location().device, 2);
        EXPECT_EQ(f->cfg_read(0x0E, 1) & 0x7F, 1u);
        EXPECT_EQ(f->cfg_read(0x19, 1), 3u);
        EXPECT_EQ(f->cfg_read(0x1A, 1), 3u);
    }
    EXPECT_EQ(ports, 1);
    ASSERT_NE(bus->find({0, 3, 0, 0}), nullptr);
    EXPECT_EQ(bus->find({0, 0, 2, 0})->interrupt_mode(), hw::InterruptMode::line);
    EXPECT_EQ(bus->cards().size(), 2u);
}

// The errors machine.ini gives a slot's link are latched in the device status
// of the root port above it, and clear as the bits are written back.
TEST(PciConfig, LinkErrorsLatchInTheRootPort)
{
    TempDir root;
    std::string error;
    std::vector<MachineSlot> slots = {
        {"a", "cards/a", {0, 1, 0, 0}, hw::InterruptMode::msi, TimingModel::zero, 0x5},
        {"b", "cards/b", {0, 2, 0, 0}, hw::InterruptMode::msi},
    };
    for (const auto& s : slots)
        ASSERT_EQ(card_image_create(machine_card_dir(root.path(), s), "default", "", error), 0) << error;
    auto bus = SimBus::open(root.path(), slots, error);
    ASSERT_TRUE(bus) << error;
    std::map<unsigned, hw::PciFunction*> ports;  // by secondary bus
    for (hw::PciFunction* f : bus->functions())
        if ((f->cfg_read(0x08, 4) >> 8) == 0x060400) ports[f->cfg_read(0x19, 1)] = f;
    ASSERT_EQ(ports.size(), 2u);
    const uint32_t status = cfg_root_port_pcie + 10;
    EXPECT_EQ(ports[1]->cfg_read(status, 2), 0x5u);
    EXPECT_EQ(ports[2]->cfg_read(status, 2), 0u);
    EXPECT_EQ(bus->find({0, 1, 0, 0})->cfg_read(cfg_cap_pcie + 10, 2) & 0xF, 0u) << "the card's own are not set";
    ports[1]->cfg_write(status, 2, 0x4);
    EXPECT_EQ(ports[1]->cfg_read(status, 2), 0x1u);
    ports[1]->cfg_write(status, 2, 0xFFFF);
    EXPECT_EQ(ports[1]->cfg_read(status, 2), 0u);
    // Device control: the error-reporting enables and sizes are writable.
    ports[1]->cfg_write(cfg_root_port_pcie + 8, 2, 0x000F);
    EXPECT_EQ(ports[1]->cfg_read(cfg_root_port_pcie + 8, 2), 0x000Fu);
}

}  // namespace
}  // namespace talvex::sim::test
