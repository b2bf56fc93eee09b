// The card handle, the adapter and the register-level classes against the real
// talvex_dax on three simulated cards (a message board, a bus board and a card
// left in minimal mode by its old firmware). A relay socket in front of card 0
// counts what reaches the driver and, where a hostile answer is the point,
// answers chosen requests with crafted records.
#include "lib/core/dax_access.h"
#include "lib/core/dax_device.h"
#include "lib/core/dax_devctl.h"
#include "lib/core/dax_register.h"
#include "lib/core/dax_tvx.h"
#include "lib/core/tests/support/ctl_relay.h"
#include "lib/core/tests/support/host_process.h"
#include "talvex/card_consts.h"
#include "talvex/ioctl_channel.h"
#include "talvex/ioctl_param.h"
#include "talvex/ntstatus.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <atomic>
#include <map>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using dax::tvx_handle;

// The number lies outside the indexes of kCards (0 to 2), so the relay's socket run/kcd9 cannot
// collide with a card's own. Opening slot 9 reaches card 0 through the relay, while opening slot 0
// reaches the same card directly and is not counted by the relay.
constexpr uint32_t kRelaySlot = 9;
// A row's position is its slot number: the checks index this list with the slot to find the
// expected serial, and they expect PCI bus slot + 1. Reordering or inserting rows therefore moves
// the minimal-mode card, and kMinimalSlot has to move with it.
const std::vector<talvex::test::host_process::card> kCards = {
    {"small", "", "LIB-MSG-0"},
    {"small_bus", "", "LIB-BUS-1"},
    {"small", "old-firmware", "LIB-MIN-2"},
};
constexpr uint32_t kMinimalSlot = 2;

talvex::test::host_process g_host;
talvex::test::ctl_relay g_relay;

// Starts the simulated machine and the relay once for the whole program. The tests share both, so
// relay counters and crafted answers have to be reset or removed by the test that uses them.
class HostEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string reason;
        ASSERT_TRUE(g_host.start_machine(kCards, &reason)) << reason;
        // The relay comes second because its two socket paths are built from the root directory of
        // the machine started above: it listens as run/kcd9 and connects on to run/kcd0.
        ASSERT_TRUE(
            g_relay.start(g_host.root() + "/run/kcd" + std::to_string(kRelaySlot), g_host.root() + "/run/kcd0"));
    }
    void TearDown() override
    {
        // Teardown runs in the reverse order of SetUp, so the relay is gone before the machine
        // whose socket it forwards to.
        g_relay.stop();
        EXPECT_TRUE(g_host.stop());
    }
};
// The registration happens while this constant is initialised, before the tests run, so no main
// function of its own is needed. GoogleTest takes ownership of the environment, and deleting it
// here would free it twice.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new HostEnvironment);

// A failed creation is recorded as a non-fatal failure and gives a null pointer, so callers test
// the result before they use it. The handle is created but not opened here; the first operation
// that needs the device opens it.
std::unique_ptr<tvx_handle> open_card(uint32_t slot)
{
    tvx_handle* h = nullptr;
    dax_error_record err{};
    EXPECT_EQ(tvx_handle::create_by_index(&h, &err, slot), 0u) << err.message;
    if (h) h->set_extended_access(true);
    return std::unique_ptr<tvx_handle>(h);
}

// Maps through the library's own errno table, so a test states which errno must surface and not
// which code it becomes. Zero stays zero, which lets served and refused requests be compared in
// one expression.
dax_error_code errno_code(int e) { return e ? dax_errno_to_error(e, nullptr) : 0; }

// What the driver answers a request today: 0 or its errno.
// The setpoint groups read one sensor each: the selector their record carries.
const std::map<uint16_t, uint32_t> kSetpointSelectors = {{29, 8}, {32, 16}, {36, 1}, {39, 4}, {40, 2}};

// Asks the driver directly on a connection of its own, past the library's attribute cache, to
// learn what a handle's loader should report. The group matters only for the setpoint request,
// where it picks the selector; group 6 has none listed and sends a zeroed record.
int driver_answer(uint32_t slot, uint32_t number, uint16_t group = 0)
{
    dax_device_record* dev = dax_device_open_index(slot);
    if (!dev) return ENODEV;
    // The buffer has 16 zeroed bytes beyond the size encoded in the request number, so it is not
    // empty even for a request that carries no data. The write to byte 24 below needs an encoded
    // size of at least 9.
    std::vector<uint8_t> record(VARKEL_IOC_SIZE(number) + 16, 0);
    // For group 32, as an example, bytes 0-3 receive selector 16, bytes 20-23 are set to all ones
    // and byte 24 to 1. Without the selector the driver would be asked about a different sensor
    // than the library asks about, and the two answers could differ.
    if (auto s = kSetpointSelectors.find(group); number == VARKEL_IOCTL_SETPOINTS && s != kSetpointSelectors.end()) {
        // A read, as the library asks it: the selector, no new limits.
        std::memcpy(record.data(), &s->second, 4);
        std::memset(record.data() + 20, 0xFF, 4);
        record[24] = 1;
    }
    const int r = dax_ioctl_request(dev->handle, number, record.data());
    // errno is saved before the device is closed, because the close may make system calls that
    // overwrite it.
    const int e = r < 0 ? errno : 0;
    dax_device_close(dev);
    return e;
}

// Loading any one attribute loads its whole group, so the first id of the group's list stands for
// the group. The lists end with a zero id, so a group passed here must have at least one
// attribute.
dax_error_code load(tvx_handle& h, uint16_t group)
{
    const dax_kind_table* t = dax_kind_tables(DAX_KIND_TVX);
    dax_error_record err{};
    return h.ensure_attribute_loaded(t->lists[group][0], &err);
}

// There is no general definition, only the specialisations below, so asking for a type without one
// fails the build. Each reads what the handle already holds, so the group has to be loaded first;
// if the getter refuses, the test fails with the attribute's name and goes on with zero or an
// empty text.
template <class T>
T value(dax::handle_base& h, dax_attribute_id id);
template <>
uint64_t value(dax::handle_base& h, dax_attribute_id id)
{
    uint64_t v = 0;
    EXPECT_TRUE(h.get_u64_value(id, &v)) << dax_attribute_table[id].name;
    return v;
}
template <>
uint32_t value(dax::handle_base& h, dax_attribute_id id)
{
    uint32_t v = 0;
    EXPECT_TRUE(h.get_u32_value(id, &v)) << dax_attribute_table[id].name;
    return v;
}
template <>
uint16_t value(dax::handle_base& h, dax_attribute_id id)
{
    uint16_t v = 0;
    EXPECT_TRUE(h.get_u16_value(id, &v)) << dax_attribute_table[id].name;
    return v;
}
template <>
uint8_t value(dax::handle_base& h, dax_attribute_id id)
{
    uint8_t v = 0;
    EXPECT_TRUE(h.get_u8_value(id, &v)) << dax_attribute_table[id].name;
    return v;
}
template <>
float value(dax::handle_base& h, dax_attribute_id id)
{
    float v = 0;
    EXPECT_TRUE(h.get_float_value(id, &v)) << dax_attribute_table[id].name;
    return v;
}
template <>
std::string value(dax::handle_base& h, dax_attribute_id id)
{
    const char* t = "";
    EXPECT_TRUE(h.get_string_value(id, &t)) << dax_attribute_table[id].name;
    // The text is copied into the result, so a caller can keep it across a cache flush, as the LEB
    // mapping test does when it compares an old text with a new one.
    return t;
}

// Groups whose loader sends one request of its own: the group's code is the
// driver's answer to it (0 when served, its mapped errno while refused or not
// yet served), and a served group is checked against the card below.
const std::map<uint16_t, uint32_t> kSingleRequestGroups = {
    {1, VARKEL_IOCTL_GET_API_VERSION},     {3, VARKEL_IOCTL_BEACON},
    {6, VARKEL_IOCTL_SETPOINTS},           {7, VARKEL_IOCTL_GET_ADAPTER_INFO},
    {8, VARKEL_IOCTL_GET_ADAPTER_INFO},    {10, VARKEL_IOCTL_GET_DRIVER_VERSION},
    {11, VARKEL_IOCTL_GET_PCIE_LINK},      {15, VARKEL_IOCTL_GET_CHANNEL_INFO},
    {18, VARKEL_IOCTL_GET_POWER_STATUS},   {23, VARKEL_IOCTL_GET_MODES},
    {25, VARKEL_IOCTL_GET_NAND_ID},        {27, VARKEL_IOCTL_GET_HISTORY_SUMMARY},
    {29, VARKEL_IOCTL_SETPOINTS},          {30, VARKEL_IOCTL_GET_PCI_INFO},
    {31, VARKEL_IOCTL_GET_SMP_VERSION},    {32, VARKEL_IOCTL_SETPOINTS},
    {33, VARKEL_IOCTL_GET_CHANNEL_STATUS}, {34, VARKEL_IOCTL_GET_PCIE_CAPS},
    {35, VARKEL_IOCTL_GET_NV_DATA_STATE},  {36, VARKEL_IOCTL_SETPOINTS},
    {38, VARKEL_IOCTL_GET_USAGE_STATS},    {39, VARKEL_IOCTL_SETPOINTS},
    {40, VARKEL_IOCTL_SETPOINTS},          {42, VARKEL_IOCTL_GET_FORMAT_INFO},
    {44, VARKEL_IOCTL_GET_GOVERNOR},       {45, VARKEL_IOCTL_GET_THROTTLE_STATS},
};

// Expects the group to be loaded already and the driver to have answered 0. Groups without a case
// here are checked by their return code alone, so a newly served group passes unnoticed until a
// case is added for it.
void check_served_group(tvx_handle& h, uint32_t slot, uint16_t group)
{
    SCOPED_TRACE("group " + std::to_string(group));
    switch (group) {
    case 1:
        // The major number must match exactly while the minor number is only a lower bound: 61.3
        // and 61.7 pass, 62.0 and 61.2 do not.
        EXPECT_EQ(value<uint32_t>(h, DAX_ATTR_IOCTL_API_VERSION_MAJOR), 61u);
        EXPECT_GE(value<uint32_t>(h, DAX_ATTR_IOCTL_API_VERSION_MINOR), 3u);
        EXPECT_EQ(value<uint8_t>(h, DAX_ATTR_IOCTL_API_COMPATIBLE), 1u);
        break;
    case 8: EXPECT_EQ(value<std::string>(h, DAX_ATTR_SERIAL_NUMBER), kCards[slot].serial); break;
    case 10:
        // The text is compared with the three numbers of the same group, not with a literal, so
        // this checks that they agree with each other whatever version the driver has. Parts 3, 2
        // and 8 must read "3.2.8".
        EXPECT_EQ(value<std::string>(h, DAX_ATTR_DRIVER_VERSION),
                  std::to_string(value<uint32_t>(h, DAX_ATTR_DRIVER_MAJOR_VER)) + "." +
                      std::to_string(value<uint32_t>(h, DAX_ATTR_DRIVER_MINOR_VER)) + "." +
                      std::to_string(value<uint32_t>(h, DAX_ATTR_DRIVER_MICRO_VER)));
        break;
    case 11:  // the simulated link reports no errors
        for (dax_attribute_id id :
             {DAX_ATTR_HAS_PCIE_ERRORS, DAX_ATTR_HAS_PCIE_CORRECTABLE_ERRORS, DAX_ATTR_HAS_PCIE_NONFATAL_ERRORS,
              DAX_ATTR_HAS_PCIE_FATAL_ERRORS, DAX_ATTR_HAS_PCIE_UNRECOGNIZED_REQS})
            EXPECT_EQ(value<uint8_t>(h, id), 0u) << dax_attribute_table[id].name;
        break;
    case 30: {
        char addr[16];
        // The expected text has a two-digit lower-case hexadecimal bus and no domain in front:
        // slot 0 gives "01:00.0" and slot 2 gives "03:00.0".
        std::snprintf(addr, sizeof addr, "%02x:00.0", slot + 1);
        EXPECT_EQ(value<std::string>(h, DAX_ATTR_PCI_ADDR), addr);
        EXPECT_EQ(value<uint8_t>(h, DAX_ATTR_PCI_BUS), slot + 1);
        EXPECT_EQ(value<uint16_t>(h, DAX_ATTR_PCI_VENDOR_ID), talvex::card::pci_vendor_id);
        EXPECT_EQ(value<uint16_t>(h, DAX_ATTR_PCI_DEVICE_ID), talvex::card::pci_device_id);
        EXPECT_EQ(value<uint16_t>(h, DAX_ATTR_PCI_SUBSYS_VENDOR_ID), talvex::card::pci_subsystem_vendor_id);
        EXPECT_EQ(value<uint16_t>(h, DAX_ATTR_PCI_SUBSYS_DEVICE_ID), talvex::card::pci_subsystem_device_id);
        break;
    }
    case 33:
        EXPECT_EQ(value<uint64_t>(h, DAX_ATTR_TVX_STATE),
                  slot == kMinimalSlot ? dax::TVX_STATE_MINIMAL : dax::TVX_STATE_DETACHED);
        break;
    case 34:  // the profiles' link: 8 lanes at 8 GT/s, slot power 250 x 0.1 W; no board record: 1,000 MB/s asked
        EXPECT_EQ(value<uint8_t>(h, DAX_ATTR_PCIE_LINK_LANES), 8u);
        // The 8 GT/s link is reported as 2, so despite its name the attribute holds a code for the
        // speed and not the rate itself.
        EXPECT_EQ(value<uint64_t>(h, DAX_ATTR_PCIE_LINK_SPEED_GTPS), 2u);
        // The factors are the 8 GT/s rate, the 128/130 line encoding (0.9846154), bits to bytes
        // (0.125), 8 lanes and 1000 for megabytes: about 7876.92 MB/s. The tolerance absorbs the
        // rounding of a float of that size.
        EXPECT_NEAR(value<float>(h, DAX_ATTR_PCIE_BANDWIDTH_MBPS), 8.0 * 0.9846154 * 0.125 * 8 * 1000, 0.01);
        EXPECT_EQ(value<uint64_t>(h, DAX_ATTR_PCIE_BANDWIDTH_COMPATIBILITY), 2u);
        EXPECT_FLOAT_EQ(value<float>(h, DAX_ATTR_PCIE_SLOT_POWER_WATTS), 25.0f);
        break;
    default: break;
    }
}

// Every card group of every card: served groups against the simulated card,
// the others with the driver's refusal as their recorded code and no values.
TEST(CardGroups, EveryGroupOfEveryCardAgainstTheSimulatedCard)
{
    const dax_kind_table* t = dax_kind_tables(DAX_KIND_TVX);
    for (uint32_t slot = 0; slot < kCards.size(); ++slot) {
        SCOPED_TRACE("card " + std::to_string(slot) + " (" + kCards[slot].profile + " " + kCards[slot].variant + ")");
        auto h = open_card(slot);
        ASSERT_TRUE(h);
        for (const auto& [group, number] : kSingleRequestGroups) {
            // The expected result is asked from the driver at run time instead of being written
            // down, so a request that the driver starts to serve moves from the refusal branch to
            // the value checks without an edit here.
            const int e = driver_answer(slot, number, group);
            EXPECT_EQ(load(*h, group), errno_code(e)) << "group " << group;
            if (e == 0) {
                check_served_group(*h, slot, group);
                continue;
            }
            // A refused group must leave its attributes absent, not zero, since a caller could not
            // tell a stored zero from a real reading. The list is walked up to its terminating
            // zero id.
            for (const uint32_t* id = t->lists[group]; *id; ++id) {
                dax_error_record err{};
                if (*id == DAX_ATTR_IOCTL_API_COMPATIBLE) continue;  // stored as 0 on failure
                EXPECT_EQ(h->has_attribute_value(*id, &err), DAX_ERR_NOT_AVAILABLE) << dax_attribute_table[*id].name;
            }
        }
        // Groups that build their values from others.
        EXPECT_EQ(load(*h, 41), 0u);
        EXPECT_EQ(value<std::string>(*h, DAX_ATTR_DRIVER_VERSION_DETAIL), "3.2.8.1350 halvorn@092208b77190");
        EXPECT_EQ(load(*h, 13), 0u);
        EXPECT_EQ(load(*h, 43), 0u);
        const uint64_t warnings = value<uint64_t>(*h, DAX_ATTR_CURRENT_WARNINGS);
        uint64_t state = 0;
        // The state is absent when group 33 is refused, and then there is nothing to compare with.
        // When it is present, the 0x100 warning must be set exactly for the minimal state: a
        // missing warning fails as much as a false one.
        if (h->get_u64_value(DAX_ATTR_TVX_STATE, &state)) {
            EXPECT_EQ((warnings & 0x100) != 0, state == dax::TVX_STATE_MINIMAL);
        }
        // The selected LEB's bad flag: from the map request its retired flag
        // makes too, so both succeed or fail alike.
        const dax_error_code map = load(*h, 24);
        EXPECT_EQ(load(*h, 2), map);
        dax_error_record err{};
        EXPECT_EQ(h->has_attribute_value(DAX_ATTR_SELECTED_LEB_BAD, &err),
                  map == 0 ? dax_error_code(0) : dax_error_code(DAX_ERR_NOT_AVAILABLE));
        // Today's handlers: identity, interface and PCIe link in every mode.
        EXPECT_EQ(driver_answer(slot, VARKEL_IOCTL_GET_API_VERSION), 0);
        EXPECT_EQ(driver_answer(slot, VARKEL_IOCTL_GET_PCIE_CAPS), 0);
        if (slot == kMinimalSlot) {
            EXPECT_EQ(load(*h, 42), errno_code(EINVAL)) << "format information is refused in minimal mode";
        }
    }
}

// The answers of the card groups that describe a card's fixed identity, as
// text: the 64-bit run writes them beside its host binary, the 32-bit run
// (which test.sh runs after it, against that host) must read the same.
std::string stable_answers()
{
    // These groups must give the same values in two separate runs. Adding one whose values change
    // with time or use would make the 32-bit comparison fail although both libraries are right.
    static constexpr uint16_t kStableGroups[] = {1, 7, 8, 9, 10, 11, 14, 15, 16, 25, 26, 30, 31, 34, 35, 41, 42};
    const dax_kind_table* t = dax_kind_tables(DAX_KIND_TVX);
    std::string out;
    for (uint32_t slot = 0; slot < kCards.size(); ++slot) {
        auto h = open_card(slot);
        if (!h) return "no card " + std::to_string(slot);
        for (uint16_t g : kStableGroups) {
            // The return code is written even when a group fails, so the comparison also covers
            // which groups are refused and how.
            out += "card " + std::to_string(slot) + " group " + std::to_string(g) + " code " +
                   std::to_string(load(*h, g)) + "\n";
            for (const uint32_t* id = t->lists[g]; *id; ++id) {
                // Sized for the longest case: the string format cuts at 150 characters, and with
                // two quotes and the terminator that makes 153 bytes.
                char text[160] = "";
                uint8_t u8;
                uint16_t u16;
                uint32_t u32;
                uint64_t u64;
                float f;
                dax_timestamp ts;
                const char* str;
                // The attribute's type is found by trial: the first getter that accepts the id
                // decides the format, and an id that none accepts leaves no line, so an attribute
                // present in only one build shows up as a difference. The 64-bit values are cast
                // because the type behind uint64_t differs between builds, and floats keep four
                // significant digits (7876.92 prints as 7877), which hides rounding in the last
                // places.
                if (h->get_u8_value(*id, &u8))
                    std::snprintf(text, sizeof text, "%u", u8);
                else if (h->get_u16_value(*id, &u16))
                    std::snprintf(text, sizeof text, "%u", u16);
                else if (h->get_u32_value(*id, &u32))
                    std::snprintf(text, sizeof text, "%u", u32);
                else if (h->get_u64_value(*id, &u64))
                    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(u64));
                else if (h->get_float_value(*id, &f))
                    std::snprintf(text, sizeof text, "%.4g", static_cast<double>(f));
                else if (h->get_timestamp_value(*id, &ts))
                    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(ts));
                else if (h->get_string_value(*id, &str))
                    std::snprintf(text, sizeof text, "'%.150s'", str);
                else
                    continue;
                out += std::string("  ") + dax_attribute_table[*id].name + " = " + text + "\n";
            }
        }
    }
    return out;
}

// The same test plays two parts. In a 64-bit build it only writes the answers and compares
// nothing; in a 32-bit build it reads that file and compares, or skips if no 64-bit run has left
// one.
TEST(CardGroups, ThirtyTwoAndSixtyFourBitLibrariesGiveTheSameAnswers)
{
    const std::string answers = stable_answers();
    std::string file = TALVEX_HOST_BINARY;
    // The tail of the host binary's path is exchanged for the answer file: "/b/os/host/talvex_dax"
    // gives "/b/lib/core/card_answers_64.txt". The macro therefore has to contain that tail, and
    // both builds have to name the same host.
    file = file.substr(0, file.rfind("os/host/talvex_dax")) + "lib/core/card_answers_64.txt";
    if (sizeof(void*) == 8) {
        FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr) << file;
        std::fputs(answers.c_str(), f);
        std::fclose(f);
        return;
    }
    FILE* f = std::fopen(file.c_str(), "r");
    if (!f) GTEST_SKIP() << "no answers of a 64-bit run at " << file;
    std::string expected;
    // The pieces are joined as they are read, so a line longer than this buffer is still put
    // together whole.
    char line[512];
    while (std::fgets(line, sizeof line, f)) expected += line;
    std::fclose(f);
    EXPECT_EQ(answers, expected);
}

// Uses the relay's counters to tell a value served from the cache from one fetched again, which
// the values alone cannot show.
TEST(CardGroups, OneRequestPerGroupFailuresReplayedReloadAfterFlush)
{
    auto h = open_card(kRelaySlot);
    ASSERT_TRUE(h);
    // The counters belong to the whole process, so they are cleared of what earlier tests sent
    // before anything is measured.
    g_relay.reset_counts();
    dax_error_record err{};
    // A group that loads: one request, every attribute of it from the cache.
    EXPECT_EQ(dax_attribute_get_u8(h.get(), DAX_ATTR_PCIE_LINK_LANES, &err), 8u);
    EXPECT_EQ(g_relay.forwarded(VARKEL_IOCTL_GET_PCIE_CAPS), 1u);
    // The total is remembered instead of being compared with a fixed number, because opening the
    // device may send requests besides the one that loads the group. Only growth after this point
    // matters.
    const size_t after_first = g_relay.forwarded_total();
    EXPECT_EQ(dax_attribute_get_u64(h.get(), DAX_ATTR_PCIE_LINK_SPEED_GTPS, &err), 2u);
    dax_attribute_get_float(h.get(), DAX_ATTR_PCIE_SLOT_POWER_WATTS, &err);
    EXPECT_EQ(g_relay.forwarded_total(), after_first) << "read from the cache";

    // A group the driver refuses: one request, then the failure replayed.
    const dax_error_code refused = errno_code(driver_answer(0, VARKEL_IOCTL_GET_NAND_ID));
    // The expected code came from slot 0 directly, past the relay, so that probe is not in the
    // count below. This read is the one that sends the request and records the failure.
    dax_attribute_get_u16(h.get(), DAX_ATTR_NAND_DEVICE_ID, &err);
    EXPECT_EQ(err.code, refused);
    EXPECT_EQ(g_relay.forwarded(VARKEL_IOCTL_GET_NAND_ID), 1u);
    const size_t after_failure = g_relay.forwarded_total();
    for (int i = 0; i < 3; ++i) {
        // A fresh record for each round makes sure that the code seen is written by this call and
        // not left from the one before. The attribute differs from the first one too, because a
        // failure is kept for the group and not for a single attribute.
        dax_error_record again{};
        dax_attribute_get_u64(h.get(), DAX_ATTR_NAND_MFR, &again);
        EXPECT_EQ(again.code, refused);
    }
    EXPECT_EQ(g_relay.forwarded_total(), after_failure) << "the failure is replayed without a request";

    // After a flush each group is asked again, once.
    EXPECT_EQ(h->flush_cache(&err), 0u);
    dax_attribute_get_u8(h.get(), DAX_ATTR_PCIE_LINK_LANES, &err);
    dax_attribute_get_u16(h.get(), DAX_ATTR_NAND_DEVICE_ID, &err);
    dax_attribute_get_u16(h.get(), DAX_ATTR_NAND_DEVICE_ID, &err);
    // One request before the flush and one after it make two. The NAND id was read twice after the
    // flush, so a failure that was not recorded again would give three.
    EXPECT_EQ(g_relay.forwarded(VARKEL_IOCTL_GET_PCIE_CAPS), 2u);
    EXPECT_EQ(g_relay.forwarded(VARKEL_IOCTL_GET_NAND_ID), 2u);
}

// Walks through a handle's life: creation by path, index and copy, the counting of nested opens,
// and which setters stay in the handle and which reach the driver.
TEST(CardHandle, OpeningCopyingNestingAndSetters)
{
    dax_error_record err{};
    tvx_handle* h = nullptr;
    const std::string path = g_host.root() + "/run/kcd1";
    ASSERT_EQ(tvx_handle::create_by_path(&h, &err, path.c_str()), 0u) << err.message;
    std::unique_ptr<tvx_handle> by_path(h);
    EXPECT_EQ(by_path->device_path(), path);
    // Creating a handle does not open the device; the opens below are counted, and the device
    // stays open until as many closes have been made.
    EXPECT_FALSE(by_path->is_open(nullptr));
    EXPECT_EQ(by_path->open(&err), 0u);
    EXPECT_EQ(by_path->slot(), 1u) << "the slot comes from the file name";
    EXPECT_EQ(by_path->open(&err), 0u);
    EXPECT_EQ(by_path->close(&err), 0u);
    EXPECT_TRUE(by_path->is_open(nullptr)) << "two opens and one close leave it open";
    by_path->close(&err);

    // The first name lacks a slot number and the second has a number behind the wrong name, so
    // neither yields a slot.
    for (const char* bad : {"/tmp/kcd", "/tmp/notacard7"}) {
        dax_error_record e{};
        EXPECT_EQ(tvx_handle::create_by_path(&h, &e, bad), DAX_ERR_DEVICE_NOT_FOUND) << bad;
        EXPECT_STREQ(e.message, "Device not found.");
        // Before the loop h still held the address of the handle that by_path owns, so null here
        // proves that a failed creation clears the output pointer.
        EXPECT_EQ(h, nullptr);
    }
    // A null path is told apart from a path that leads to no card: the first is a caller's error,
    // the second a missing device.
    EXPECT_EQ(tvx_handle::create_by_path(&h, &err, nullptr), DAX_ERR_INVALID_INPUT);
    EXPECT_EQ(tvx_handle::create_by_index(&h, &err, 77), DAX_ERR_DEVICE_NOT_FOUND);

    tvx_handle* copy = nullptr;
    ASSERT_EQ(tvx_handle::create_by_copy(&copy, &err, by_path.get()), 0u);
    // A copy is made the way its source was: from the path if the source has one, otherwise from
    // the slot. The caller owns it, hence the deletes.
    EXPECT_EQ(copy->path(), path);
    delete copy;
    auto by_slot = open_card(0);
    ASSERT_EQ(tvx_handle::create_by_copy(&copy, &err, by_slot.get()), 0u);
    EXPECT_EQ(copy->slot(), 0u);
    EXPECT_STREQ(copy->device_path(), "/dev/kcd0");
    delete copy;
    dax::nand_module_handle other;
    dax_error_record untouched{};
    std::strcpy(untouched.message, "kept");
    // The source is a handle of another kind, which the copy has to notice by its type. Only the
    // return code tells of it; the error record must keep the text placed there before.
    EXPECT_EQ(tvx_handle::create_by_copy(&copy, &untouched, &other), DAX_ERR_INVALID_HANDLE);
    EXPECT_STREQ(untouched.message, "kept");

    // selected_leb is kept in the handle; the others reach the driver.
    EXPECT_EQ(dax_attribute_set_u32(by_slot.get(), DAX_ATTR_SELECTED_LEB, 5, &err), 0u);
    EXPECT_EQ(dax_attribute_get_u32(by_slot.get(), DAX_ATTR_SELECTED_LEB, &err), 5u);
    // The setter's result is compared with the driver's direct answer, so the line holds whether
    // the driver serves the request or refuses it.
    EXPECT_EQ(by_slot->set_u8_attribute(DAX_ATTR_BEACON_STATE, 1, &err),
              errno_code(driver_answer(0, VARKEL_IOCTL_BEACON)));
    EXPECT_EQ(by_slot->set_u8_attribute(DAX_ATTR_HAS_ADAPTER, 1, &err), DAX_ERR_ATTRIBUTE_NOT_SETTABLE);
    // Nested channel resources need the driver's channel requests.
    const int channel = driver_answer(0, VARKEL_IOCTL_GET_CHANNEL_INFO);
    // Any refusal of the channel request surfaces as the one communication error, not as the
    // mapped errno that the attribute loaders return.
    EXPECT_EQ(by_slot->open_channel(&err), channel ? dax_error_code{DAX_ERR_DEVICE_COMMUNICATION} : dax_error_code{0});
    // Closed whether or not the open succeeded. In both cases the handle has to end with nothing
    // open, so a failed open must not leave the device behind.
    by_slot->close_channel(&err);
    EXPECT_FALSE(by_slot->is_open(nullptr)) << "every resource given back";
}

// ---- crafted answers on the relay ----

template <size_t N>
void put(std::vector<uint8_t>& r, size_t off, const uint8_t (&bytes)[N])
{
    // This overload copies a whole byte array and leaves the bounds to the caller: off + N must
    // lie within the record.
    std::memcpy(r.data() + off, bytes, N);
}
// The width written is that of T, so the callers name the type: put<uint16_t>(r, 8, 4) writes two
// bytes, while a plain 4 would be an int and write four.
template <class T>
void put(std::vector<uint8_t>& r, size_t off, T v)
{
    // A write past the record fails the test and returns from this function only; the answer that
    // called it carries on with its remaining fields. The copy by memcpy allows offsets that are
    // not aligned for T.
    ASSERT_LE(off + sizeof v, r.size());
    std::memcpy(r.data() + off, &v, sizeof v);
}

// Answers crafted per request number for the duration of a test.
struct crafted {
    // Keyed by request number. A function receives the request's record, changes it in place into
    // the answer and returns the status, where 0 means success; the fail helper makes the others.
    std::map<uint32_t, std::function<uint32_t(std::vector<uint8_t>&)>> answers;
    // Held while an answer function runs, so variables those functions share need no lock of their
    // own even with several connections. It is not recursive: an answer function that sent a
    // request through the relay would wait for itself.
    std::mutex lock;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> seen;  // the crafted requests' inputs
    crafted()
    {
        // The relay keeps this object's address, so the object must stay where it is until the
        // destructor takes the function out again; the mutex member already rules out copies and
        // moves.
        g_relay.set_answer([this](uint32_t code, std::vector<uint8_t>& record, uint32_t* status) {
            std::lock_guard<std::mutex> g(lock);
            // The relay hands over control codes while the map holds request numbers, so each
            // number is converted for the comparison. Returning false leaves the request
            // uncrafted, and it goes on to the driver.
            for (auto& [number, fn] : answers)
                if (varkel_ioctl_ctl_code(number) == code) {
                    // The input is saved before the answer function runs, because that function
                    // overwrites the same record.
                    seen.emplace_back(number, record);
                    *status = fn(record);
                    return true;
                }
            return false;
        });
    }
    // Without this the relay would go on calling into a destroyed object. In tests that open their
    // handle after this object, the handle is destroyed first, so requests it sends while closing
    // are still answered from here.
    ~crafted() { g_relay.set_answer(nullptr); }
};

// Takes a positive errno and negates it for the converter. The driver's reply then reaches the
// library as that errno: fail(EIO) must surface as errno_code(EIO).
uint32_t fail(int e) { return talvex::errno_to_ntstatus(-e, nullptr, true); }

// A register batch answered entry by entry with the crafted single register
// requests, as the driver carries it out.
void batch_through_singles(crafted& c)
{
    // The single-register functions are looked up when a batch arrives, not now, so they may be
    // set before or after this call, but both that a batch needs must exist by then. They are
    // called directly, since going through the relay's function would take the held lock again,
    // and so they leave nothing in the list of seen requests.
    c.answers[VARKEL_IOCTL_REGISTER_BATCH] = [&c](std::vector<uint8_t>& r) {
        varkel_ioctl_reg_batch b;
        std::memcpy(&b, r.data(), sizeof b);
        // The loop is bounded by the array as well as by the count, because the count comes from
        // the record.
        for (uint32_t i = 0; i < b.count && i < VARKEL_REG_BATCH_ENTRIES; ++i) {
            varkel_reg_batch_entry& e = b.entry[i];
            const bool read = e.op == VARKEL_REG_BATCH_READ;
            // A read runs once whatever its repeat says, while a write runs as often as its
            // repeat, so a write with repeat 0 does nothing.
            for (uint32_t n = 0; n < (read ? 1u : e.repeat); ++n) {
                std::vector<uint8_t> single(40, 0);
                // Builds the layout that the crafted single requests decode: register offset at
                // byte 16, width at 20 and value at 32.
                put<uint32_t>(single, 16, e.offset);
                put<uint32_t>(single, 20, VARKEL_REG_WIDTH_32);
                put<uint32_t>(single, 32, e.value);
                c.answers.at(read ? VARKEL_IOCTL_READ_REGISTER : VARKEL_IOCTL_WRITE_REGISTER)(single);
                if (read) std::memcpy(&e.value, single.data() + 32, 4);
            }
        }
        // Reports every entry as carried out. Copying the whole structure back then returns the
        // values read along with the count.
        b.done = b.count;
        std::memcpy(r.data(), &b, sizeof b);
        return 0u;
    };
}

TEST(CraftedRecords, LebMappingStaysInsideItsRecordAndGrowsItsText)
{
    // Captured by reference, so raising it later in the test changes what the card reports after
    // the flush without a new answer function.
    uint16_t lebs = 2;
    crafted c;
    // The geometry exceeds what a map record can hold, with 3 planes, 14 banks and 34 pads against
    // two planes, twelve banks and a 32-bit mask. The renderer must bound its reads by the record
    // and not by these figures.
    c.answers[VARKEL_IOCTL_GET_CHANNEL_INFO] = [&](std::vector<uint8_t>& r) {
        put<uint16_t>(r, 8, lebs);
        put<uint32_t>(r, 12, 3);  // planes
        put<uint32_t>(r, 24, 14);  // banks
        put<uint32_t>(r, 36, 34);  // pads
        return 0u;
    };
    c.answers[VARKEL_IOCTL_GET_LEB_MAP_ENTRIES] = [&](std::vector<uint8_t>& r) {
        uint16_t leb;
        std::memcpy(&leb, r.data() + 4, 2);
        if (leb == 1) return fail(EIO);
        put<uint32_t>(r, 8, 7);  // a status outside the marks
        // All bits after the 16-byte header are set, so each position that the record does cover
        // reads as present and a "?" can only come from a position outside it.
        for (size_t off = 16; off + 4 <= r.size(); off += 4) put<uint32_t>(r, off, 0xFFFFFFFFu);
        return 0u;
    };
    auto h = open_card(kRelaySlot);
    ASSERT_TRUE(h);
    dax_error_record err{};
    ASSERT_EQ(load(*h, 21), 0u);
    const std::string first = value<std::string>(*h, DAX_ATTR_LEB_MAPPING);
    const size_t columns = 14 * 3 * 34;
    const size_t line0 = first.find("\n     0");
    ASSERT_NE(line0, std::string::npos) << first.substr(0, 200);
    // Cuts out the line of LEB 0 alone, without the newline on either side, so that the offsets
    // below count from its first character.
    const std::string row = first.substr(line0 + 1, first.find('\n', line0 + 1) - line0 - 1);
    EXPECT_EQ(row.substr(0, 10), "     0 ? |");
    // The ten characters of the prefix are followed by four for each of 14 x 3 x 34 = 1428
    // columns, 5722 in all. Positions outside the record still take a column, which keeps the rows
    // aligned.
    EXPECT_EQ(row.size(), 10 + 4 * columns);
    EXPECT_EQ(row.substr(10, 4), "   1") << "bank 0 plane 0 pad 0 is in the record";
    EXPECT_EQ(row.substr(10 + 4 * 32, 4), "   ?") << "pad 32 is beyond a 32-bit mask";
    // A column's index is (bank x 3 + plane) x 34 + pad. Bank 0, plane 2, pad 0 is column 68,
    // which starts at character 10 + 4 x 68 = 282.
    EXPECT_EQ(row.substr(10 + 4 * 34 * 2, 4), "   ?") << "plane 2 is beyond the record's two planes";
    EXPECT_EQ(row.substr(10 + 4 * 34 * 3 * 12, 4), "   ?") << "bank 12 is beyond the record's twelve banks";
    // One LEB whose request fails gets a line saying so, and the load as a whole still succeeds.
    EXPECT_NE(first.find("     1 unavailable ("), std::string::npos);

    // Rendered anew after a flush with more LEBs: the longer text is whole.
    lebs = 6;
    h->flush_cache(&err);
    ASSERT_EQ(load(*h, 21), 0u);
    const std::string second = value<std::string>(*h, DAX_ATTR_LEB_MAPPING);
    EXPECT_GT(second.size(), first.size());
    EXPECT_NE(second.find("\n     5 ? |"), std::string::npos);
    EXPECT_EQ(second.back(), '\n');
}

// The reserve computation divides by driver figures and subtracts into
// unsigned values: each broken figure is refused with code 98.
TEST(CraftedRecords, ReserveFiguresThatWouldDivideByZeroOrUnderflowAreRefused)
{
    // Rows two to five start from the sound figures of the last row and break the one named, so
    // that row shows that the refusals come from the broken figure and not from the setup.
    struct figures {
        const char* name;
        uint32_t sector_size, default_sector, overhead, chunk, block, reserve;
        uint8_t index_type;
        dax_error_code code;
    } table[] = {
        {"packet size 0", 0, 0, 0, 1024, 1u << 22, 500, 2, DAX_ERR_GEOMETRY_UNAVAILABLE},
        {"ECC chunk 0", 512, 512, 32, 0, 1u << 22, 500, 2, DAX_ERR_GEOMETRY_UNAVAILABLE},
        {"index type 1 without a sector size", 0, 512, 32, 1024, 1u << 22, 500, 1, DAX_ERR_GEOMETRY_UNAVAILABLE},
        {"block smaller than its overhead", 512, 512, 32, 1024, 4096, 500, 2, DAX_ERR_GEOMETRY_UNAVAILABLE},
        {"reserve basis above 100 %", 512, 512, 32, 1024, 1u << 22, 20000, 2, DAX_ERR_GEOMETRY_UNAVAILABLE},
        {"sound figures", 512, 512, 32, 1024, 1u << 22, 500, 2, 0},
    };
    // Each row gets its own answers and its own handle, since a handle would replay the code
    // recorded for the row before.
    for (const figures& f : table) {
        SCOPED_TRACE(f.name);
        crafted c;
        c.answers[VARKEL_IOCTL_GET_FORMAT_INFO] = [&](std::vector<uint8_t>& r) {
            put<uint16_t>(r, 0, 5);
            r[2] = f.index_type;
            put<uint32_t>(r, 24, f.sector_size);
            put<uint64_t>(r, 32, 1000);
            return 0u;
        };
        c.answers[VARKEL_IOCTL_GET_CHANNEL_INFO] = [&](std::vector<uint8_t>& r) {
            put<uint16_t>(r, 8, 100);
            put<uint32_t>(r, 64, f.block);
            put<uint32_t>(r, 112, f.overhead);
            put<uint32_t>(r, 128, f.default_sector);
            put<uint32_t>(r, 160, f.chunk);
            put<uint32_t>(r, 188, f.reserve);
            return 0u;
        };
        c.answers[VARKEL_IOCTL_DEVICE_STATUS] = [&](std::vector<uint8_t>& r) {
            put<uint64_t>(r, 0, 1u << 20);
            return 0u;
        };
        auto h = open_card(kRelaySlot);
        ASSERT_TRUE(h);
        dax_error_record err{};
        // All the broken rows must end with the same refusal. A division by zero in the
        // computation would end the whole program instead of failing one row.
        EXPECT_EQ(h->ensure_attribute_loaded(DAX_ATTR_RESERVE_SPACE_PCT, &err), f.code) << err.message;
        if (f.code == 0) {
            const float pct = value<float>(*h, DAX_ATTR_RESERVE_SPACE_PCT);
            EXPECT_GE(pct, 0.0f);
            EXPECT_LE(pct, 100.0f);
        } else {
            // Another attribute of the same computation must be missing too: a refusal leaves no
            // partial results behind.
            EXPECT_EQ(h->has_attribute_value(DAX_ATTR_PACKETS_MAX_PHYSICAL, &err), DAX_ERR_NOT_AVAILABLE);
        }
    }
}

TEST(CraftedRecords, FormatSizesAreComputedIn64Bits)
{
    crafted c;
    // With 2^33 sectors of 4096 bytes the size is 2^45 bytes, 35,184,372,088,832. The low 32 bits
    // of that product are zero, so a computation in 32 bits would report a size of 0.
    constexpr uint32_t z = 4096;
    constexpr uint64_t count = 1ull << 33;
    c.answers[VARKEL_IOCTL_GET_FORMAT_INFO] = [&](std::vector<uint8_t>& r) {
        put<uint16_t>(r, 0, 3);
        // The first three fields are stored with the low byte first: 33 22 11 00 is printed as
        // 00112233, 55 44 as 4455 and 77 66 as 6677. The last eight bytes are printed in the order
        // they are stored.
        const uint8_t uuid[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
        put(r, 8, uuid);
        put<uint32_t>(r, 24, z);
        put<uint64_t>(r, 32, count);
        r[2] = 7;  // an index type outside 1 and 2
        return 0u;
    };
    auto h = open_card(kRelaySlot);
    ASSERT_TRUE(h);
    ASSERT_EQ(load(*h, 42), 0u);
    EXPECT_EQ(value<uint64_t>(*h, DAX_ATTR_SIZE_BYTES), uint64_t{z} * count);
    // The factor is applied in floating point and the result cut to an integer before the
    // division, the same order that the expected value needs. The sector size cancels out: 2^33 x
    // 12.701 / 1,000,000 gives 109100 after truncation.
    const uint64_t scaled = static_cast<uint64_t>(static_cast<double>(uint64_t{z} * count) * 12.701);
    EXPECT_EQ(value<uint64_t>(*h, DAX_ATTR_PREALLOC_RAM_REQUIRED_MB), scaled / (uint64_t{z} * 1000000u));
    EXPECT_EQ(value<std::string>(*h, DAX_ATTR_FORMAT_UUID), "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(value<uint64_t>(*h, DAX_ATTR_EB_INDEX_TYPE), 0u);
}

// A manufacturing block whose card record passes byte 255 of its items: the
// walk reads what it can reach and ends.
TEST(CraftedRecords, ManufacturingRecordsPastByte255AndTheSecondCopy)
{
    dax_record_block block{};
    // Type 3 marks the record that the card's loader looks for; the adapter test builds its record
    // with type 2.
    dax_rb_record* r = dax_rb_begin_record(&block, 3);
    const std::string filler(250, 'f');
    // The 250 bytes and the item's two-byte header fill bytes 0 to 251, which places the next item
    // at 252 and the one after it at 256, just past what the walk can reach.
    dax_rb_add_bytes(&block, r, 16, filler.data(), filler.size());
    dax_rb_add_u16(&block, r, 2, 4096);  // 252-255: reachable
    dax_rb_add_u32(&block, r, 3, 777);  // at 256: not
    dax_rb_end_record(&block, r);
    int reads = 0;
    crafted c;
    c.answers[VARKEL_IOCTL_GET_MID_LOCATIONS] = [&](std::vector<uint8_t>& rec) {
        rec[48] = 0xB;  // the first location the card reads
        return 0u;
    };
    c.answers[VARKEL_IOCTL_READ_MID] = [&](std::vector<uint8_t>& rec) {
        ++reads;
        std::memcpy(rec.data() + 24, &block, sizeof block);
        return 0u;
    };
    auto h = open_card(kRelaySlot);
    ASSERT_TRUE(h);
    ASSERT_EQ(load(*h, 26), 0u);
    EXPECT_EQ(reads, 1) << "a card record in the first block: no second read";
    EXPECT_EQ(value<uint32_t>(*h, DAX_ATTR_SHIPPED_SECTOR_SIZE_BYTES), 4096u);
    dax_error_record err{};
    EXPECT_EQ(h->has_attribute_value(DAX_ATTR_RATED_ENDURANCE_TBYTES, &err), DAX_ERR_NOT_AVAILABLE);
    // The list holds only crafted requests in order of arrival, so entry 0 is the request for the
    // locations and entry 1 the read that follows it.
    EXPECT_EQ(c.seen[1].second[0], 0xB) << "the read carries the location";
}

// A card whose window answers the marker: every register read is the address
// write and the data read, and a failed read is an error rather than a 0.
TEST(CraftedRecords, IndirectRegisterWindowAndFailedReads)
{
    std::map<uint32_t, uint32_t> regs = {{0x1200, 3}, {0x1248, 0}};
    // Stands for the card's single address register: a write to the window's address sets it, and
    // the next data read uses whatever it holds then.
    uint32_t address = 0;
    bool fail_reads = false;
    std::vector<std::string> trace;
    crafted c;
    c.answers[VARKEL_IOCTL_WRITE_REGISTER] = [&](std::vector<uint8_t>& r) {
        uint32_t off, v;
        std::memcpy(&off, r.data() + 16, 4);
        std::memcpy(&v, r.data() + 32, 4);
        if (off == DAX_REG_WINDOW + DAX_REG_WINDOW_ADDRESS) address = v;
        trace.push_back("w" + std::to_string(off - DAX_REG_WINDOW));
        return 0u;
    };
    c.answers[VARKEL_IOCTL_READ_REGISTER] = [&](std::vector<uint8_t>& r) {
        uint32_t off;
        std::memcpy(&off, r.data() + 16, 4);
        trace.push_back("r" + std::to_string(off - DAX_REG_WINDOW));
        // Only data reads fail. The probe still answers the marker, so the handle again recognises
        // the indirect window and the failure comes from reading the register itself.
        if (fail_reads && off == DAX_REG_WINDOW + DAX_REG_WINDOW_DATA) return fail(EIO);
        // An access that goes neither to the probe nor to the data register gets a value that no
        // check expects, so a direct read would not pass unnoticed.
        const uint32_t v = off == DAX_REG_WINDOW + DAX_REG_WINDOW_PROBE  ? DAX_REG_MARKER
                           : off == DAX_REG_WINDOW + DAX_REG_WINDOW_DATA ? regs[address]
                                                                         : 0xDEAD;
        put<uint32_t>(r, 32, v);
        return 0u;
    };
    auto h = open_card(kRelaySlot);
    ASSERT_TRUE(h);
    ASSERT_EQ(load(*h, 28), 0u);
    // Register 0x1248 holds 0 here and not the marker, so no base is supported. The option ROM
    // test below answers the marker in the same register and expects 1.
    EXPECT_EQ(value<uint8_t>(*h, DAX_ATTR_OPTROM_BASE_SUPPORTED), 0u);
    const std::vector<std::string> expect = {"w4092", "r4616", "w4092", "r60", "w4092", "r60"};
    EXPECT_EQ(trace, expect) << "probe, then address and data for 0x1200 and 0x1248";

    fail_reads = true;
    dax_error_record err{};
    // Without the flush the group loaded above would be answered from the cache and no read would
    // fail.
    h->flush_cache(&err);
    EXPECT_EQ(load(*h, 28), errno_code(EIO));
    EXPECT_EQ(h->has_attribute_value(DAX_ATTR_OPTROM_BASE_SUPPORTED, &err), DAX_ERR_NOT_AVAILABLE)
        << "a failed read stores nothing";
}

// The preallocation list is the driver parameter's comma-separated serials;
// the setter edits it under the named semaphore.
TEST(CraftedRecords, PreallocationListEdits)
{
    // The crafted card's serial is "SN1". Adding to an empty list leaves a comma in front,
    // removing takes out each occurrence, and entries are compared whole, so "SN10" is not taken
    // for "SN1".
    struct edit {
        const char* before;
        uint8_t enable;
        const char* after;  // null: nothing written
    } table[] = {
        {"", 1, ",SN1"}, {"SN0,SN1", 1, nullptr},   {"SN1,SN2,SN3", 0, "SN2,SN3"}, {"SN0,SN1", 0, "SN0"},
        {"SN1", 0, ""},  {"SN1,SN0,SN1", 0, "SN0"}, {"SN10,SN0", 0, nullptr},
    };
    for (const edit& e : table) {
        SCOPED_TRACE(std::string(e.before) + (e.enable ? " +" : " -"));
        // This value cannot come from the setter, so it separates "nothing written" from the row
        // that writes an empty list.
        std::string written = "<none>";
        crafted c;
        c.answers[VARKEL_IOCTL_GET_ADAPTER_INFO] = [&](std::vector<uint8_t>& r) {
            std::memcpy(r.data() + 166, "SN1", 4);
            return 0u;
        };
        c.answers[VARKEL_IOCTL_GET_PARAM] = [&](std::vector<uint8_t>& r) {
            std::snprintf(reinterpret_cast<char*>(r.data()) + offsetof(varkel_ioctl_param, value), 4224, "%s",
                          e.before);
            return 0u;
        };
        c.answers[VARKEL_IOCTL_SET_PARAM] = [&](std::vector<uint8_t>& r) {
            written = reinterpret_cast<const char*>(r.data()) + offsetof(varkel_ioctl_param_set, value);
            return 0u;
        };
        auto h = open_card(kRelaySlot);
        ASSERT_TRUE(h);
        dax_error_record err{};
        EXPECT_EQ(h->ensure_attribute_loaded(DAX_ATTR_PREALLOC_ENABLED, &err), 0u);
        // The search finds "SN1" inside "SN10" as well, so the row with that list is excluded by
        // name; the attribute must be 0 there.
        EXPECT_EQ(value<uint8_t>(*h, DAX_ATTR_PREALLOC_ENABLED),
                  std::string(e.before).find("SN1") != std::string::npos && std::string(e.before) != "SN10,SN0");
        EXPECT_EQ(h->set_u8_attribute(DAX_ATTR_PREALLOC_ENABLED, e.enable, &err), 0u) << err.message;
        // An edit that would change nothing succeeds without sending the new value, which is what
        // the null entries stand for.
        EXPECT_EQ(written, e.after ? e.after : "<none>");
    }
}

// The option ROM read through the NOR window of a card with direct access.
TEST(CraftedRecords, OptionRomHeaderAndVersionBlockFromNor)
{
    std::map<uint32_t, uint16_t> nor;  // word address -> word
    // Splits each 32-bit value into two 16-bit words, low half first. For 0x000155AA at byte
    // address 0x1E00000, word 0xF00000 receives 0x55AA and word 0xF00001 receives 0x0001.
    auto put_words = [&](uint32_t byte_address, std::vector<uint32_t> dwords) {
        for (uint32_t i = 0; i < dwords.size(); ++i) {
            nor[byte_address / 2 + 2 * i] = static_cast<uint16_t>(dwords[i]);
            nor[byte_address / 2 + 2 * i + 1] = static_cast<uint16_t>(dwords[i] >> 16);
        }
    };
    constexpr uint32_t base = 0x1E00000;
    put_words(base, {0x000155AAu, 0x0EF1});  // disabled image, init size 1, UEFI
    put_words(base + 512, {0xEF10B001u, 4, 5, 6, 0x40000007u});  // its version block
    uint32_t nor_address = 0;
    crafted c;
    c.answers[VARKEL_IOCTL_WRITE_REGISTER] = [&](std::vector<uint8_t>& r) {
        uint32_t off, v;
        std::memcpy(&off, r.data() + 16, 4);
        std::memcpy(&v, r.data() + 32, 4);
        if (off == uint32_t{DAX_REG_WINDOW} + DAX_NOR_ADDRESS_REG) nor_address = v;
        return 0u;
    };
    c.answers[VARKEL_IOCTL_READ_REGISTER] = [&](std::vector<uint8_t>& r) {
        uint32_t off;
        std::memcpy(&off, r.data() + 16, 4);
        const uint32_t reg = off - DAX_REG_WINDOW;
        // The probe register is among those answered with 0, so the window is taken as direct and
        // registers arrive here at their own offsets. 0x1404 returns the word at the address last
        // written; a word never stored reads as 0.
        put<uint32_t>(r, 32,
                      reg == 0x1200   ? 3u
                      : reg == 0x1248 ? DAX_REG_MARKER
                      : reg == 0x1404 ? nor[nor_address]
                                      : 0u);
        return 0u;
    };
    // A register batch would otherwise pass the relay and reach the real driver, whose card holds
    // none of the words prepared above.
    batch_through_singles(c);
    auto h = open_card(kRelaySlot);
    ASSERT_TRUE(h);
    ASSERT_EQ(load(*h, 28), 0u);
    EXPECT_EQ(value<uint32_t>(*h, DAX_ATTR_OPTROM_BASE_ADDR), base) << "the marker means the fixed base";
    EXPECT_EQ(value<uint8_t>(*h, DAX_ATTR_OPTROM_BASE_SUPPORTED), 1u);
    EXPECT_EQ(value<uint8_t>(*h, DAX_ATTR_OPTROM_ENABLED), 0u) << "signature 0x55AA: a disabled image";
    EXPECT_EQ(value<std::string>(*h, DAX_ATTR_OPTROM_CURRENT_VERSION), "4.5.6");
    EXPECT_EQ(value<uint32_t>(*h, DAX_ATTR_OPTROM_CURRENT_REVISION), 0x40000007u);
    EXPECT_EQ(nor_address, 0u) << "the window is left switched off";
}

// Two contexts on one indirect window, from two threads and two connections:
// the card has one address register, so each address-then-data pair must
// stay whole for every read to see its own register.
TEST(RegisterContext, IndirectPairsDoNotInterleave)
{
    const std::map<uint32_t, uint32_t> regs = {{0x1200, 0x11111111u}, {0x1248, 0x22222222u}};
    // Each request is handled whole under the lock of the crafted answers, but nothing here keeps
    // an address write and its data read together. That has to come from the library, and it is
    // what this test measures.
    uint32_t address = 0;
    crafted c;
    c.answers[VARKEL_IOCTL_WRITE_REGISTER] = [&](std::vector<uint8_t>& r) {
        uint32_t off, v;
        std::memcpy(&off, r.data() + 16, 4);
        std::memcpy(&v, r.data() + 32, 4);
        if (off == uint32_t{DAX_REG_WINDOW} + DAX_REG_WINDOW_ADDRESS) address = v;
        return 0u;
    };
    c.answers[VARKEL_IOCTL_READ_REGISTER] = [&](std::vector<uint8_t>& r) {
        uint32_t off;
        std::memcpy(&off, r.data() + 16, 4);
        uint32_t v = 0;
        if (off == uint32_t{DAX_REG_WINDOW} + DAX_REG_WINDOW_PROBE) v = DAX_REG_MARKER;
        if (off == uint32_t{DAX_REG_WINDOW} + DAX_REG_WINDOW_DATA && regs.count(address)) v = regs.at(address);
        put<uint32_t>(r, 32, v);
        return 0u;
    };
    auto a = open_card(kRelaySlot), b = open_card(kRelaySlot);
    ASSERT_TRUE(a && b);
    dax_error_record err{};
    ASSERT_EQ(a->open_register_access(&err), 0u);
    ASSERT_EQ(b->open_register_access(&err), 0u);
    // Makes sure that the contexts really use the indirect path; on a direct window there would be
    // no pairs to interleave and the test would pass without showing anything.
    ASSERT_EQ(a->register_access()->indirect, 1u);
    std::atomic<int> wrong{0};
    // If the other thread's address write fell between this thread's write and read, a read of
    // 0x1200 would return 0x22222222. Errors are counted in an atomic and checked once after both
    // threads have ended.
    auto reader = [&](tvx_handle* h, uint32_t reg) {
        for (int i = 0; i < 100; ++i) {
            uint32_t v = 0;
            if (dax_window_read32(h->register_access(), reg, &v) != 0 || v != regs.at(reg)) ++wrong;
        }
    };
    std::thread ta(reader, a.get(), 0x1200), tb(reader, b.get(), 0x1248);
    ta.join();
    tb.join();
    EXPECT_EQ(wrong.load(), 0);
    a->close_register_access(&err);
    b->close_register_access(&err);
    EXPECT_FALSE(a->is_open(nullptr));
}

// The channel resources nest (device, channel record, lock); a handle
// destroyed while it holds the lock gives it back to the driver.
TEST(CraftedRecords, ChannelLockNestsAndIsReleasedAtDestruction)
{
    int locks = 0, unlocks = 0;
    bool refuse = false;
    crafted c;
    // Leaves the record as it came and reports success, which is all that opening the channel
    // needs before the lock is asked for.
    c.answers[VARKEL_IOCTL_GET_CHANNEL_INFO] = [&](std::vector<uint8_t>&) { return 0u; };
    c.answers[VARKEL_IOCTL_CHANNEL_OPEN] = [&](std::vector<uint8_t>&) {
        ++locks;
        return refuse ? fail(EBUSY) : 0u;
    };
    c.answers[VARKEL_IOCTL_CHANNEL_CLOSE] = [&](std::vector<uint8_t>&) {
        ++unlocks;
        return 0u;
    };
    dax_error_record err{};
    {
        auto h = open_card(kRelaySlot);
        ASSERT_TRUE(h);
        // Two locks and one unlock leave one lock held at the end of the block, so the destructor
        // has something to release. The crafted answers outlive the handle and can count that
        // request.
        ASSERT_EQ(h->lock_channel(&err), 0u);
        ASSERT_EQ(h->lock_channel(&err), 0u);
        EXPECT_EQ(locks, 1) << "nested: one request";
        EXPECT_TRUE(h->is_open(nullptr));
        h->unlock_channel(&err);
        EXPECT_EQ(unlocks, 0);
    }
    EXPECT_EQ(unlocks, 1) << "released when the handle is destroyed";

    refuse = true;
    auto h = open_card(kRelaySlot);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->lock_channel(&err), DAX_ERR_CHANNEL_LOCK_FAILED);
    EXPECT_NE(std::string(err.message).find("vkl-detach"), std::string::npos);
    // The lock is the last of the three steps, so its failure must undo the two that had already
    // succeeded.
    EXPECT_FALSE(h->is_open(nullptr)) << "the channel and the device given back";
}

TEST(RegisterContext, ABusNoCardReportsIsRefused)
{
    // Bus 0x7E belongs to none of the simulated cards, which sit on buses 1 to 3. The device
    // pointer must stay null, so a caller has nothing to close after the refusal.
    dax_register_context context{};
    EXPECT_EQ(dax_register_context_open_by_bus(0x7E, &context), -1);
    EXPECT_EQ(context.device, nullptr);
}

TEST(CraftedRecords, SelectedLebEraseCountsAndItsRange)
{
    crafted c;
    c.answers[VARKEL_IOCTL_GET_CHANNEL_INFO] = [&](std::vector<uint8_t>& r) {
        put<uint16_t>(r, 8, 4);
        return 0u;
    };
    int fetches = 0;
    c.answers[VARKEL_IOCTL_GET_ERASE_COUNTS] = [&](std::vector<uint8_t>& r) {
        ++fetches;
        uint32_t header[4];
        std::memcpy(header, r.data(), sizeof header);
        EXPECT_EQ(header[1], 4u) << "the entries asked for";
        // The answer is cut to exactly what four LEBs need: a 16-byte header and four 32-bit
        // counts, 32 bytes. LEB i gets 100 + i, so a wrong index shows in the value.
        r.resize(16 + 4 * 4);
        for (uint32_t i = 0; i < 4; ++i) put<uint32_t>(r, 16 + 4 * i, 100 + i);
        return 0u;
    };
    auto h = open_card(kRelaySlot);
    ASSERT_TRUE(h);
    dax_error_record err{};
    // The setter takes any number, because the range is known only once the channel information is
    // read. With four LEBs the valid ones are 0 to 3, so 4 is refused when the count is asked for.
    ASSERT_EQ(dax_attribute_set_u32(h.get(), DAX_ATTR_SELECTED_LEB, 4, &err), 0u);
    dax_attribute_get_u32(h.get(), DAX_ATTR_SELECTED_LEB_ERASE_COUNT, &err);
    EXPECT_EQ(err.code, DAX_ERR_INVALID_LEB);
    ASSERT_EQ(dax_attribute_set_u32(h.get(), DAX_ATTR_SELECTED_LEB, 2, &err), 0u);
    // The earlier record still holds the refusal for LEB 4, so a new one is needed to show that
    // this read sets no error.
    dax_error_record fresh{};
    EXPECT_EQ(dax_attribute_get_u32(h.get(), DAX_ATTR_SELECTED_LEB_ERASE_COUNT, &fresh), 102u);
    EXPECT_EQ(fresh.code, 0u);
    ASSERT_EQ(dax_attribute_set_u32(h.get(), DAX_ATTR_SELECTED_LEB, 3, &err), 0u);
    EXPECT_EQ(dax_attribute_get_u32(h.get(), DAX_ATTR_SELECTED_LEB_ERASE_COUNT, &err), 103u);
    // LEB 2 and LEB 3 were both answered from one fetch: changing the selection picks another
    // entry and does not ask the card again.
    EXPECT_EQ(fetches, 1) << "the counts are fetched once per handle";
}

// State, write regulation and throttling records decoded from crafted answers.
TEST(CraftedRecords, StateRegulationAndThrottling)
{
    crafted c;
    c.answers[VARKEL_IOCTL_GET_CHANNEL_STATUS] = [&](std::vector<uint8_t>& r) {
        put<uint32_t>(r, 4, 6);
        put<int32_t>(r, 8, 5);
        put<uint32_t>(r, 28, 0x2 | 0x8);  // reason bits 1 and 3
        r[32] = 1;  // minimal mode
        return 0u;
    };
    c.answers[VARKEL_IOCTL_GET_GOVERNOR] = [&](std::vector<uint8_t>& r) {
        // Four records lie 24 bytes apart, each starting with its average in thousandths of a
        // percent: 1500 must read as 1.5. The period sits at byte 4 of the first record, and only
        // its low half is used, so 0x10020 gives 0x20, or 32.
        const uint32_t averages[4] = {1500, 9999, 0, 10000};
        for (int i = 0; i < 4; ++i) put<uint32_t>(r, 24 * i, averages[i]);
        put<uint32_t>(r, 4, 0x10020);
        return 0u;
    };
    c.answers[VARKEL_IOCTL_GET_THROTTLE_STATS] = [&](std::vector<uint8_t>& r) {
        put<uint32_t>(r, 0, 2);
        put<uint32_t>(r, 4, 10);
        put<uint64_t>(r, 8, 3);
        // The two times cover both ways to have no figure: one lies in the future, where the
        // seconds since then would be negative, and the other is 0. Neither may appear as an
        // attribute.
        put<uint64_t>(r, 16, uint64_t{1} << 40);  // a time after now: no figure
        put<uint64_t>(r, 24, 0);
        return 0u;
    };
    auto h = open_card(kRelaySlot);
    ASSERT_TRUE(h);
    ASSERT_EQ(load(*h, 33), 0u);
    EXPECT_EQ(value<uint64_t>(*h, DAX_ATTR_TVX_STATE), dax::TVX_STATE_MINIMAL);
    EXPECT_EQ(value<uint64_t>(*h, DAX_ATTR_MINIMAL_MODE_REASON), 0x4u | 0x8u) << "bits 1 and 2 exchanged";
    EXPECT_EQ(value<uint16_t>(*h, DAX_ATTR_CLIENT_PROGRESS_PCT), 5u);
    ASSERT_EQ(load(*h, 44), 0u);
    EXPECT_FLOAT_EQ(value<float>(*h, DAX_ATTR_WRITE_REG_TOTAL_AVG_PCT), 1.5f);
    EXPECT_EQ(value<uint64_t>(*h, DAX_ATTR_WRITE_REG_TOTAL_LEVEL), 1u);
    EXPECT_EQ(value<uint64_t>(*h, DAX_ATTR_WRITE_REG_POWER_LEVEL), 0u);
    EXPECT_EQ(value<uint16_t>(*h, DAX_ATTR_WRITE_REG_AVG_SECONDS), 0x20u) << "the period's low 16 bits";
    ASSERT_EQ(load(*h, 45), 0u);
    EXPECT_EQ(value<uint64_t>(*h, DAX_ATTR_WRITE_THROTTLING_STATE), 2u);
    EXPECT_EQ(value<uint64_t>(*h, DAX_ATTR_WRITE_THROTTLING_REASON), 9u);
    dax_error_record err{};
    EXPECT_EQ(h->has_attribute_value(DAX_ATTR_WRITE_PWR_THROTTLING_SEC_SINCE_LAST, &err), DAX_ERR_NOT_AVAILABLE);
    EXPECT_EQ(h->has_attribute_value(DAX_ATTR_WRITE_THERMAL_THROTTLING_SEC_SINCE_LAST, &err), DAX_ERR_NOT_AVAILABLE);
    // This group has no record of its own here; it takes the warning from the state already
    // decoded above.
    ASSERT_EQ(load(*h, 43), 0u);
    EXPECT_NE(value<uint64_t>(*h, DAX_ATTR_CURRENT_WARNINGS) & 0x100, 0u) << "minimal mode warns";
}

TEST(Adapter, GroupsThroughItsCardAndTheSecondManufacturingCopy)
{
    // The adapter sends its requests through this card but does not own it. It is declared later
    // and so destroyed earlier, while the card still exists.
    auto card = open_card(kRelaySlot);
    ASSERT_TRUE(card);
    int reads = 0;
    crafted c;
    c.answers[VARKEL_IOCTL_GET_ADAPTER_INFO] = [&](std::vector<uint8_t>& r) {
        r[584] = 1, r[585] = 1, r[586] = 1, r[587] = 1, r[592] = 1;
        put<uint32_t>(r, 588, 0);  // no limit: the attribute stays absent
        return 0u;
    };
    c.answers[VARKEL_IOCTL_GET_SMP_VERSION] = [&](std::vector<uint8_t>& r) {
        r[1] = 1, r[13] = 1, r[12] = 2, r[11] = 3, r[10] = 4;
        return 0u;
    };
    c.answers[VARKEL_IOCTL_GET_MID_LOCATIONS] = [&](std::vector<uint8_t>&) { return 0u; };
    c.answers[VARKEL_IOCTL_READ_MID] = [&](std::vector<uint8_t>& rec) {
        // The first copy fails to read, so the loader has to go on to the second instead of
        // reporting the error; the count of two reads below confirms it.
        if (++reads == 1) return fail(EIO);
        dax_record_block b{};
        dax_rb_record* r = dax_rb_begin_record(&b, 2);
        dax_rb_add_text(&b, r, 1, "ADAPTER-SN");
        dax_rb_end_record(&b, r);
        std::memcpy(rec.data() + 24, &b, sizeof b);
        return 0u;
    };
    c.answers[VARKEL_IOCTL_GET_POWER_STATUS] = [&](std::vector<uint8_t>& r) {
        // The voltage is in thousandths, so 12000 gives 12.0 V. The current has a different scale:
        // 40000 must come out as 2.0 A.
        put<uint16_t>(r, 18, 12000);
        put<uint32_t>(r, 24, 40000);
        return 0u;
    };
    dax::adapter_handle* a = nullptr;
    dax_error_record err{};
    ASSERT_EQ(dax::adapter_handle::create(&a, &err, card.get()), 0u);
    std::unique_ptr<dax::adapter_handle> adapter(a);
    EXPECT_STREQ(adapter->type_name(), "adapter");
    ASSERT_EQ(adapter->ensure_attribute_loaded(DAX_ATTR_EXTERNAL_POWER_CONNECTED, &err), 0u);
    EXPECT_EQ(value<uint8_t>(*adapter, DAX_ATTR_POWER_MONITOR_ENABLED), 1u);
    EXPECT_EQ(adapter->has_attribute_value(DAX_ATTR_POWER_LIMIT_WATTS, &err), DAX_ERR_NOT_AVAILABLE);
    ASSERT_EQ(adapter->ensure_attribute_loaded(DAX_ATTR_SMP_APP_VERSION, &err), 0u);
    EXPECT_EQ(value<std::string>(*adapter, DAX_ATTR_SMP_APP_VERSION), "1.2.3.4");
    ASSERT_EQ(adapter->ensure_attribute_loaded(DAX_ATTR_SERIAL_NUMBER, &err), 0u);
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(value<std::string>(*adapter, DAX_ATTR_SERIAL_NUMBER), "ADAPTER-SN");
    ASSERT_EQ(adapter->ensure_attribute_loaded(DAX_ATTR_BUS_VOLTS, &err), 0u);
    EXPECT_FLOAT_EQ(value<float>(*adapter, DAX_ATTR_BUS_VOLTS), 12.0f);
    EXPECT_FLOAT_EQ(value<float>(*adapter, DAX_ATTR_BUS_PEAK_AMPS), 2.0f);
    EXPECT_EQ(adapter->has_attribute_value(DAX_ATTR_BUS_WATTS, &err), DAX_ERR_NOT_AVAILABLE);
    EXPECT_EQ(adapter->ensure_attribute_loaded(DAX_ATTR_PCIE_LINK_LANES, &err), DAX_ERR_OS_NOT_SUPPORTED);
    EXPECT_EQ(dax::adapter_handle::create(&a, &err, nullptr), DAX_ERR_INVALID_HANDLE);
}

TEST(RegisterLevel, ClassesExistAndRefuse)
{
    // None of these classes needs the simulated machine: each call has to end with a fixed refusal
    // before any device is touched.
    dax::csr_tvx_handle card(0x0100);
    dax::csr_adapter_handle adapter;
    dax::csr_nand_module_handle csr_module;
    dax::nand_module_handle module;
    dax_error_record err{};
    EXPECT_EQ(card.open(&err), DAX_ERR_OS_NOT_SUPPORTED);
    EXPECT_STREQ(err.message, "Not supported on current OS.");
    EXPECT_EQ(card.ensure_attribute_loaded(DAX_ATTR_PCI_BUS, &err), DAX_ERR_OS_NOT_SUPPORTED);
    EXPECT_STREQ(card.device_path(), "");
    EXPECT_EQ(card.register_access(), nullptr);
    EXPECT_EQ(adapter.open(&err), DAX_ERR_OS_NOT_SUPPORTED);
    // Closing without a successful open before it is not an error, so cleanup code may call it
    // after a failed open.
    EXPECT_EQ(adapter.close(&err), 0u) << "nothing open";
    EXPECT_FALSE(adapter.is_open(&err));
    EXPECT_STREQ(adapter.type_name(), "csr_adapter");
    EXPECT_EQ(csr_module.type_id(), DAX_KIND_CSR_NAND_MODULE);
    EXPECT_EQ(module.type_id(), DAX_KIND_NAND_MODULE);
    dax_error_record kept{};
    // Unlike the refusals above, this one leaves the error record alone, so callers have to look
    // at the returned code.
    EXPECT_EQ(module.ensure_attribute_loaded(DAX_ATTR_BOARD_NAME, &kept), DAX_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(kept.code, 0u) << "no message, nothing recorded";
    EXPECT_FALSE(module.group_recorded(1));
    uint16_t group = 0;
    EXPECT_EQ(module.attribute_group(DAX_ATTR_PCI_BUS, &group, &err), DAX_ERR_METHOD_NOT_SUPPORTED);
    // The cast checks the handle's actual kind and gives null for another one, instead of a
    // pointer of the wrong type.
    EXPECT_EQ(dax::tvx_handle::downcast(&module), nullptr);
    EXPECT_EQ(dax::nand_module_handle::downcast(&module), &module);
}

// A failed batch against the real driver: the driver refuses a record with a
// bad entry whole, and the library neither sends its accesses again singly
// nor loses the error of a batch sent because it filled up; what was
// gathered after the failure is not sent. The NOR address register (which
// reads back what was written) shows whether an access ran.
TEST(RegisterBatch, AFailedSendIsAnsweredAndNothingIsSentAgain)
{
    // Opened directly on card 0 and not through the relay, because the refusal has to come from
    // the real driver.
    auto h = open_card(0);
    ASSERT_TRUE(h);
    dax_error_record err{};
    ASSERT_EQ(h->open_register_access(&err), 0u) << err.message;
    dax_register_context* ctx = h->register_access();
    // Offset 2 is not a multiple of four, which is what makes the driver refuse the entry. The
    // other two values tell the outcomes apart: the register keeps 0x42 if nothing ran and shows
    // 0x1234 if a write slipped through.
    constexpr uint32_t kMark = 0x42, kLost = 0x1234, kMisaligned = 2;
    auto nor_address = [&] {
        uint32_t v = 0;
        EXPECT_EQ(dax_window_read32(ctx, DAX_NOR_ADDRESS_REG, &v), 0);
        return v;
    };
    struct row {
        const char* what;
        uint32_t before, after;  // good writes around the refused entry
    };
    // The first row puts a good write ahead of the bad one and sends both with the flush. In the
    // second the bad entry comes first and is followed by a full batch of good writes, so the
    // batch is sent before the flush, and the flush must still report that earlier error.
    for (const row& r :
         {row{"a refused batch", 1, 0}, row{"a batch sent because it filled", 0, VARKEL_REG_BATCH_ENTRIES}}) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(dax_window_write32(ctx, DAX_NOR_ADDRESS_REG, kMark), 0);
        dax_reg_batch b(ctx);
        for (uint32_t i = 0; i < r.before; ++i) b.write(DAX_NOR_ADDRESS_REG, kLost);
        b.write(kMisaligned, 0);
        for (uint32_t i = 0; i < r.after; ++i) b.write(DAX_NOR_ADDRESS_REG, kLost);
        // Reporting the error also clears it; the same batch object is used again below and must
        // then succeed.
        EXPECT_EQ(b.flush(), -EINVAL);
        EXPECT_EQ(nor_address(), kMark) << "no access of the failed batch or after it ran";
        // Once answered, the batch sends again.
        uint32_t got = 0;
        b.write(DAX_NOR_ADDRESS_REG, kMark + 1);
        // The destination is filled when the batch is sent, so the variable has to live until the
        // flush. Entries run in order, so this read sees the write just before it.
        b.read(DAX_NOR_ADDRESS_REG, &got);
        EXPECT_EQ(b.flush(), 0);
        EXPECT_EQ(got, kMark + 1);
    }
    h->close_register_access(&err);
}

// A batch that failed after the driver ran part of it is not sent again one
// access at a time (a NOR strobe twice is a second bus cycle); only a driver
// that does not know the request gets the accesses singly, then and later.
// Last in the program: the fallback stays for the rest of the process.
TEST(RegisterBatch, OnlyAnUnknownRequestIsSentSingly)
{
    // Captured by reference and changed between the calls below, so one answer function plays both
    // a batch that stopped partway and a driver that does not know the request.
    uint32_t done = 0;
    int error = EIO;
    std::vector<uint32_t> singles;
    crafted c;
    c.answers[VARKEL_IOCTL_REGISTER_BATCH] = [&](std::vector<uint8_t>& r) {
        put<uint32_t>(r, 4, done);
        return fail(error);
    };
    c.answers[VARKEL_IOCTL_WRITE_REGISTER] = [&](std::vector<uint8_t>& r) {
        uint32_t v;
        std::memcpy(&v, r.data() + 32, 4);
        singles.push_back(v);
        return 0u;
    };
    auto h = open_card(kRelaySlot);
    ASSERT_TRUE(h);
    dax_error_record err{};
    ASSERT_EQ(h->open_register_access(&err), 0u) << err.message;
    // Uses a new batch for each call, so nothing gathered or failed in one reaches the next; only
    // the process-wide choice between batch and single requests carries over.
    auto three_writes = [&] {
        dax_reg_batch b(h->register_access());
        for (uint32_t v : {1u, 2u, 3u}) b.write(DAX_NOR_ADDRESS_REG, v);
        return b.flush();
    };
    // Opening the register access may itself have written registers, and those writes would be in
    // the list too.
    singles.clear();
    done = 2;
    // Two of the three writes count as done here. Sending the batch again singly would repeat
    // them, so the error has to be returned and the list of single writes stay empty.
    EXPECT_EQ(three_writes(), -EIO);
    EXPECT_TRUE(singles.empty()) << ::testing::PrintToString(singles);
    error = ENOTTY;
    // Not knowing the request means that nothing ran, so all three writes are sent singly and in
    // order, and the flush succeeds. The record still says that two were done, which must not make
    // the library skip any.
    EXPECT_EQ(three_writes(), 0);
    EXPECT_EQ(singles, (std::vector<uint32_t>{1, 2, 3}));
    // The counter is shared by all batches of the process. If it stands still over another flush,
    // the library went straight to single requests without trying the batch first.
    const uint64_t batches = dax_reg_batch::requests_sent();
    EXPECT_EQ(three_writes(), 0);
    EXPECT_EQ(dax_reg_batch::requests_sent(), batches) << "the driver is not asked again";
    h->close_register_access(&err);
}

}  // namespace
