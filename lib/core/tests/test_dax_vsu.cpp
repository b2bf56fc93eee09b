// Storage units of a cache-formatted card through the library, against the
// real talvex_dax on one simulated card: the card is formatted as a cache and
// attached through its control device; units are created by the factory,
// listed, read, trimmed and deleted; they come back, with their information
// nodes, after a detach and attach. The disk's nodes include the groomer's
// and the scanner's.
#include "lib/core/dax_device.h"
#include "lib/core/dax_ioctl.h"
#include "lib/core/dax_requests.h"
#include "lib/core/dax_vsu.h"
#include "lib/core/tests/support/channel_wait.h"
#include "lib/core/tests/support/host_process.h"
#include "talvex/ioctl_format.h"
#include "talvex/ioctl_info.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

talvex::test::host_process g_host;

class HostEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Small cards are formatted like the smallest real capacity class.
        g_host.parameters = {{"FORMAT_CAPACITY_CLASS_MB", 80000}, {"AUTO_ATTACH", 0}};
        std::string reason;
        ASSERT_TRUE(g_host.start_machine({{"small", "", "LIB-VSU-0"}}, &reason)) << reason;
    }
    void TearDown() override { EXPECT_TRUE(g_host.stop()); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new HostEnvironment);

struct device_closer {
    void operator()(dax_device_record* d) const { dax_device_close(d); }
};
using device_ptr = std::unique_ptr<dax_device_record, device_closer>;

device_ptr open_device() { return device_ptr(dax_device_open_index(0)); }

// Attach (mode 1: with its disk) once the format has let the channel go.
int attach(dax_device_record* dev)
{
    (void)talvex::test::wait_channel_idle(dev->handle);
    uint32_t mode = 1;
    return dax_ioctl_request(dev->handle, VARKEL_IOCTL_ATTACH, &mode);
}

int detach(dax_device_record* dev, uint32_t flags)
{
    return dax_ioctl_request(dev->handle, VARKEL_IOCTL_DETACH, &flags);
}

// A value node of the information tree: -2 when it does not exist.
int node_value(dax_device_record* dev, const std::string& path, uint64_t* value, uint32_t type = KINFO_TYPE_UINT64)
{
    varkel_ioctl_info_proc r{};
    std::snprintf(r.path, sizeof r.path, "%s", path.c_str());
    r.size = type == KINFO_TYPE_UINT64 ? 8 : 4;
    r.type = type;
    r.mode = KINFO_MODE_READ;
    const int rc = dax_ioctl_request(dev->handle, VARKEL_IOCTL_INFO_PROC, &r);
    *value = r.value;
    return rc;
}

std::unique_ptr<dax::tvx_handle> open_card()
{
    dax::tvx_handle* h = nullptr;
    EXPECT_EQ(dax::tvx_handle::create_by_index(&h, nullptr, 0), 0u);
    return std::unique_ptr<dax::tvx_handle>(h);
}

// Every unit the library lists: id to UUID text.
std::vector<std::pair<uint64_t, std::string>> list_units(dax::tvx_handle* card)
{
    std::vector<std::pair<uint64_t, std::string>> out;
    dax::vsu_handle* slot = nullptr;
    dax_error_record err{};
    while (dax::vsu_handle::iterate(&slot, card, true, &err)) {
        EXPECT_TRUE(slot->driver_unit());
        EXPECT_EQ(slot->load_attribute_group(4, &err), 0u) << err.message;
        const char* uuid = nullptr;
        EXPECT_TRUE(slot->get_string_value(DAX_ATTR_PERSISTENT_UID, &uuid));
        out.emplace_back(slot->unit_id(), uuid ? uuid : "");
    }
    delete slot;
    return out;
}

dax::vsu_handle* make_unit(dax::tvx_handle* card, const char* uuid, uint64_t sectors)
{
    dax::vsu_factory_handle* raw = nullptr;
    dax_error_record err{};
    EXPECT_EQ(dax::vsu_factory_handle::create(&raw, &err, card), 0u) << err.message;
    std::unique_ptr<dax::vsu_factory_handle> f(raw);
    EXPECT_EQ(f->set_u64_attribute(DAX_ATTR_VSU_FACTORY_LOGICAL_SECTOR_COUNT, sectors, &err), 0u);
    EXPECT_EQ(f->set_u64_attribute(DAX_ATTR_VSU_FACTORY_VSU_TYPE, 1, &err), 0u);
    EXPECT_EQ(f->set_string_attribute(DAX_ATTR_VSU_FACTORY_PERSISTENT_UID, uuid, &err), 0u);
    dax::vsu_handle* unit = nullptr;
    EXPECT_EQ(f->execute(&unit, &err), 0u) << err.message;
    return unit;
}

// A cache-formatted card attaches through the control device (its openers are
// no format anomaly) and its units live from create to delete across a
// detach and attach, with their nodes under the disk's directory.
TEST(CacheCardUnits, AttachCreateListReattachDelete)
{
    device_ptr dev = open_device();
    ASSERT_NE(dev, nullptr);
    varkel_ioctl_format f{};
    f.sector_size = 512;
    f.kind = VARKEL_FORMAT_KIND_CACHE;
    f.capacity = 16384;
    f.volume_id[0] = 0x0102030405060708ull;
    f.options[VARKEL_FORMAT_OPT_RESCAN] = 1;
    ASSERT_EQ(dax_format(dev->handle, &f), 0) << errno;
    ASSERT_EQ(attach(dev.get()), 0) << "a cache-formatted card attaches";
    varkel_ioctl_format_info fi{};
    ASSERT_EQ(dax_ioctl_request(dev->handle, VARKEL_IOCTL_GET_FORMAT_INFO, &fi), 0);
    EXPECT_EQ(fi.layout_kind, 2u);

    // The disk's nodes include the groomer's and, below them, the scanner's.
    uint64_t value = 0;
    EXPECT_EQ(node_value(dev.get(), "varkel.vkl.kcd0.data.groomer.high-water", &value), 0);
    EXPECT_GT(value, 0u);
    EXPECT_EQ(node_value(dev.get(), "varkel.vkl.kcd0.data.groomer.scanner.active-eb", &value, KINFO_TYPE_UINT32), 0);

    // A cache card with its manager and no unit yet lists nothing.
    auto card = open_card();
    EXPECT_TRUE(list_units(card.get()).empty());

    const char* const uuids[] = {"11111111-2222-3333-4444-555555555555", "66666666-7777-8888-9999-aaaaaaaaaaaa"};
    std::set<uint64_t> ids;
    for (const char* uuid : uuids) {
        std::unique_ptr<dax::vsu_handle> unit(make_unit(card.get(), uuid, 4096));
        ASSERT_NE(unit, nullptr);
        ids.insert(unit->unit_id());
        dax_error_record err{};
        ASSERT_EQ(unit->load_attribute_group(4, &err), 0u) << err.message;
        uint64_t sectors = 0, type = 9;
        EXPECT_TRUE(unit->get_u64_value(DAX_ATTR_SECTOR_COUNT, &sectors));
        EXPECT_EQ(sectors, 4096u);
        EXPECT_TRUE(unit->get_u64_value(DAX_ATTR_VSU_TYPE, &type));
        EXPECT_EQ(type, 1u) << "the cache units";
        ASSERT_EQ(unit->load_attribute_group(6, &err), 0u) << err.message;
        EXPECT_EQ(unit->erase(&err), 0u) << err.message;
        // A unit made while attached has its node at once.
        uint64_t len = 0;
        EXPECT_EQ(node_value(dev.get(), std::string("varkel.vkl.kcd0.VSU.") + uuid + ".logical-len", &len), 0);
        EXPECT_EQ(len, 4096u);
    }
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(list_units(card.get()).size(), 2u);

    // Detach with the checkpoint, then attach: the units come back, and so do
    // their nodes, although the units are loaded before the disk exists.
    ASSERT_EQ(detach(dev.get(), 0), 0);
    uint64_t len = 0;
    EXPECT_EQ(node_value(dev.get(), std::string("varkel.vkl.kcd0.VSU.") + uuids[0] + ".logical-len", &len), -ENOENT);
    EXPECT_EQ(node_value(dev.get(), "varkel.vkl.kcd0.data.groomer.high-water", &len), -ENOENT);
    ASSERT_EQ(attach(dev.get()), 0);
    card = open_card();
    const auto units = list_units(card.get());
    ASSERT_EQ(units.size(), 2u);
    for (const auto& u : units) {
        EXPECT_EQ(ids.count(u.first), 1u);
        len = 0;
        EXPECT_EQ(node_value(dev.get(), "varkel.vkl.kcd0.VSU." + u.second + ".logical-len", &len), 0) << u.second;
        EXPECT_EQ(len, 4096u);
    }

    // Delete one: the other stays, and so after the next attach.
    dax::vsu_handle* raw = nullptr;
    dax_error_record err{};
    ASSERT_EQ(dax::vsu_handle::create(&raw, &err, card.get(), units[0].first), 0u);
    std::unique_ptr<dax::vsu_handle> doomed(raw);
    EXPECT_EQ(doomed->delete_vsu(&err), 0u) << err.message;
    EXPECT_EQ(node_value(dev.get(), "varkel.vkl.kcd0.VSU." + units[0].second + ".logical-len", &len), -ENOENT);
    ASSERT_EQ(detach(dev.get(), 0), 0);
    ASSERT_EQ(attach(dev.get()), 0);
    card = open_card();
    const auto left = list_units(card.get());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].first, units[1].first);
    EXPECT_EQ(detach(dev.get(), 0), 0);
}

}  // namespace
