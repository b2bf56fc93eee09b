// The media event log and the IOCTL lock against the real talvex_dax on two
// simulated cards: a log with pad failures, retired pads and retirements
// fetched, written as XML, read back and played onto the second card (whose
// log and map then match the first's); playbacks that must not touch the map
// (malformed, another card's, failing midway); the lock handle between two
// processes.
#include "lib/core/dax_device.h"
#include "lib/core/dax_ll.h"
#include "lib/core/dax_mel.h"
#include "lib/core/dax_ops.h"
#include "lib/core/dax_requests.h"
#include "lib/core/tests/support/ctl_relay.h"
#include "lib/core/tests/support/host_process.h"
#include "talvex/ioctl_history.h"
#include "talvex/ioctl_param.h"
#include "lib/core/dax_devctl.h"
#include "os/win32/win32.h"
#include "talvex/ioctl_lebmap.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cstring>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using dax::tvx_handle;
using dax::tvx_mel_handle;

const std::vector<talvex::test::host_process::card> kCards = {
    {"small", "", "LIB-MEL-0"},
    {"small", "", "LIB-MEL-1"},
};
// LEBs the events name: past the map's own copies.
constexpr uint32_t kPadLeb = 5, kRetireLeb = 6;

talvex::test::host_process g_host;

class HostEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string reason;
        ASSERT_TRUE(g_host.start_machine(kCards, &reason)) << reason;
    }
    void TearDown() override { EXPECT_TRUE(g_host.stop()); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new HostEnvironment);

std::unique_ptr<tvx_handle> open_card(uint32_t slot)
{
    tvx_handle* h = nullptr;
    dax_error_record err{};
    EXPECT_EQ(tvx_handle::create_by_index(&h, &err, slot), 0u) << err.message;
    return std::unique_ptr<tvx_handle>(h);
}

std::unique_ptr<tvx_mel_handle> new_mel()
{
    tvx_mel_handle* m = nullptr;
    EXPECT_EQ(tvx_mel_handle::create(&m, nullptr), 0u);
    return std::unique_ptr<tvx_mel_handle>(m);
}

// The card's log as XML text ("" when it cannot be had).
std::string card_xml(uint32_t slot, bool pretty = false)
{
    auto card = open_card(slot);
    auto mel = new_mel();
    dax_error_record err{};
    if (mel->read_from_tvx(card.get(), &err) != 0) return "";
    mel->set_u8_attribute(DAX_ATTR_TVX_MEL_PRETTY_PRINT, pretty, nullptr);
    const char* text = nullptr;
    if (mel->write_to_xml(&text, &err) != 0 || !text) return "";
    const std::string out = text;
    card->close(nullptr);
    return out;
}

// The log element's text without the card's own serial number.
std::string without_serial(const std::string& xml)
{
    TiXmlDocument doc;
    doc.Parse(xml.c_str());
    TiXmlElement* log = dax_mel_xml_root(&doc);
    if (!log) return "";
    log->RemoveAttribute("serial");
    return dax_mel_print(doc, false);
}

varkel_ioctl_leb_map_entries map_entry(uint32_t slot, uint32_t leb)
{
    varkel_ioctl_leb_map_entries r{};
    r.leb = uint16_t(leb);
    dax_device_record* dev = dax_device_open_index(slot);
    EXPECT_NE(dev, nullptr);
    if (!dev) return r;
    EXPECT_EQ(dax_ioctl_request(dev->handle, VARKEL_IOCTL_GET_LEB_MAP_ENTRIES, &r), 0);
    dax_device_close(dev);
    return r;
}

// Plays `xml` onto the card; the handle's code.
dax_error_code play(uint32_t slot, const char* xml, bool ignore, dax_error_record* err)
{
    auto card = open_card(slot);
    auto mel = new_mel();
    mel->read_from_xml(xml);
    mel->set_u8_attribute(DAX_ATTR_TVX_MEL_IGNORE_INCOMPATIBILITY, ignore, nullptr);
    return mel->write_to_tvx(card.get(), err);
}

// Card 0's history, made through the driver's own add-event request: pad
// failures on one LEB (the driver retires the pads), a retirement with its
// replacement blocks on another, and an upset.
void make_history()
{
    dax_device_record* dev = dax_device_open_index(0);
    ASSERT_NE(dev, nullptr);
    dax_mel_event_record pads{};
    pads.leb = kPadLeb;
    pads.op = DAX_MEL_OP_ECC;
    pads.u.counts[1] = 3;
    pads.u.counts[2] = 9;
    pads.erase_count = 0x1'0000'0007ull;  // beyond 32 bits
    pads.written_bytes = 12;
    pads.timestamp = 1'700'000'000;
    EXPECT_EQ(dax_add_mel_event(dev->handle, &pads), 0);
    dax_mel_event_record retire{};
    retire.leb = kRetireLeb;
    retire.op = DAX_MEL_OP_RETIREMENT;
    for (uint16_t& p : retire.u.peb) p = 0xFFFF;
    retire.u.peb[3] = 41;
    std::memcpy(retire.tool, "vkl-tool", 8);  // all 8 bytes used
    std::memcpy(retire.reason, "worn", 4);
    retire.erase_count = UINT64_MAX;
    retire.timestamp = 1'700'000'100;
    EXPECT_EQ(dax_add_mel_event(dev->handle, &retire), 0);
    dax_mel_event_record upset{};
    upset.op = DAX_MEL_OP_UPSET;
    upset.u.upset = {0x1'2345'6789ull, 2, 0, 1};
    EXPECT_EQ(dax_add_mel_event(dev->handle, &upset), 0);
    dax_device_close(dev);
}

TEST(MediaEventLog, RoundTripOntoASecondCardKeepsTheLogAndTheMap)
{
    make_history();
    const std::string first = card_xml(0);
    ASSERT_FALSE(first.empty());
    for (const char* expected : {"type=\"ecc correction\"", "type=\"retire_chips\"", "type=\"explicit retirement\"",
                                 "tool=\"vkl-tool\"", "reason=\"worn\"", "erase_count=\"4294967303\"",
                                 "type=\"FPGA upset\"", "timestamp=\"4886718345\"", "serial=\"LIB-MEL-0"})
        EXPECT_NE(first.find(expected), std::string::npos) << expected << "\n" << first;
    EXPECT_EQ(first.find('\n'), std::string::npos) << "one line without pretty printing";
    EXPECT_NE(card_xml(0, true).find("\n    <event"), std::string::npos);

    // Another card's log: refused without the override, the map untouched.
    const std::string second_before = card_xml(1);
    dax_error_record err{};
    EXPECT_EQ(play(1, first.c_str(), false, &err), DAX_ERR_MEL_INCOMPATIBLE);
    EXPECT_EQ(card_xml(1), second_before);

    // With the override it is played back.
    EXPECT_EQ(play(1, first.c_str(), true, &err), 0u) << err.message;
    const std::string second = card_xml(1);
    EXPECT_NE(second.find("serial=\"LIB-MEL-1"), std::string::npos);
    EXPECT_EQ(without_serial(second), without_serial(first));
    for (uint32_t leb : {kPadLeb, kRetireLeb}) {
        const varkel_ioctl_leb_map_entries a = map_entry(0, leb), b = map_entry(1, leb);
        EXPECT_EQ(a.retired, b.retired) << leb;
        EXPECT_EQ(std::memcmp(a.pad_mask, b.pad_mask, sizeof a.pad_mask), 0) << leb;
    }
    EXPECT_NE(map_entry(1, kPadLeb).pad_mask[0][0] & 0x6u, 0x6u) << "the failed pads were retired";
}

TEST(MediaEventLog, PlaybacksThatFailLeaveTheMapAsItWas)
{
    const std::string before = card_xml(0);
    ASSERT_FALSE(before.empty());
    TiXmlDocument doc;
    doc.Parse(before.c_str());
    ASSERT_NE(dax_mel_xml_root(&doc), nullptr);
    const varkel_ioctl_leb_map_entries map_before = map_entry(0, kPadLeb);
    const std::string head =
        "<media_event_log serial=\"LIB-MEL-0\">"
        "<event type=\"FPGA upset\" timestamp=\"5\" SBEU_count=\"1\" SBEU_fatal_count=\"0\" "
        "MBEU_count=\"0\"/>";
    struct row {
        const char* name;
        std::string xml;
        dax_error_code code;
    };
    const row rows[] = {
        {"not XML", "<media_event_log", DAX_ERR_INVALID_INPUT},
        {"a malformed second event",
         head + "<event type=\"erase failure\" leb=\"3\"><failure chip=\"480\"/></event>"
                "</media_event_log>",
         DAX_ERR_EB_MAP_TRANSFER_FAILED},
        {"another card", "<media_event_log serial=\"OTHER\"/>", DAX_ERR_MEL_INCOMPATIBLE},
        {"a second event the driver refuses",
         head + "<event type=\"ecc correction\" leb=\"60000\">"
                "<correction count=\"1\" chip=\"0\"/></event></media_event_log>",
         DAX_ERR_EB_MAP_TRANSFER_FAILED},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        dax_error_record err{};
        EXPECT_EQ(play(0, r.xml.c_str(), false, &err), r.code);
        EXPECT_EQ(err.code, r.code);
        EXPECT_EQ(without_serial(card_xml(0)), without_serial(before));
        const varkel_ioctl_leb_map_entries now = map_entry(0, kPadLeb);
        EXPECT_EQ(std::memcmp(now.pad_mask, map_before.pad_mask, sizeof now.pad_mask), 0);
    }
    // The card's own log (named by the serial its log carries) plays back
    // onto it without an override and leaves it as it was.
    dax_error_record own{};
    EXPECT_EQ(play(0, before.c_str(), false, &own), 0u) << own.message;
    EXPECT_EQ(card_xml(0), before);
    // A handle without a log refuses, with a clear record.
    auto card = open_card(0);
    auto mel = new_mel();
    dax_error_record err{};
    const char* text = "x";
    EXPECT_EQ(mel->write_to_xml(&text, &err), DAX_ERR_INVALID_INPUT);
    EXPECT_EQ(mel->write_to_tvx(card.get(), &err), DAX_ERR_INVALID_INPUT);
    EXPECT_EQ(err.code, 0u);
}

TEST(IoctlLock, TwoProcessesAndAHandleWithoutACard)
{
    // The child takes the lock, tells the parent, and releases it when told.
    int to_parent[2], to_child[2];
    ASSERT_EQ(pipe(to_parent), 0);
    ASSERT_EQ(pipe(to_child), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dax::tvx_ioctl_lock_handle* lock = nullptr;
        dax::tvx_ioctl_lock_handle::create_by_name(&lock, nullptr, "/dev/kcd1");
        bool acquired = false;
        char c = lock->acquire(&acquired, nullptr) == 0 && acquired ? 'y' : 'n';
        if (write(to_parent[1], &c, 1) != 1 || read(to_child[0], &c, 1) != 1) _exit(2);
        const bool released = lock->release(nullptr) == 0;
        c = 'r';
        if (write(to_parent[1], &c, 1) != 1) _exit(2);
        delete lock;
        _exit(released ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    dax::tvx_ioctl_lock_handle* raw = nullptr;
    ASSERT_EQ(dax::tvx_ioctl_lock_handle::create_by_name(&raw, nullptr, "/dev/kcd1"), 0u);
    std::unique_ptr<dax::tvx_ioctl_lock_handle> lock(raw);
    dax_error_record err{};
    bool flag = true;
    EXPECT_EQ(lock->acquire(&flag, &err), 0u);
    EXPECT_FALSE(flag);
    EXPECT_EQ(lock->query(&flag, &err), 0u);
    EXPECT_TRUE(flag);
    uint32_t owner = 0;
    EXPECT_TRUE(lock->get_u32_value(DAX_ATTR_TVX_IOCTL_LOCK_OWNER_PID, &owner));
    EXPECT_EQ(owner, uint32_t(child));
    EXPECT_EQ(lock->release(&err), DAX_ERR_INTERNAL_FAILURE) << "not the holder";

    c = 'g';
    ASSERT_EQ(write(to_child[1], &c, 1), 1);
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);

    EXPECT_EQ(lock->query(&flag, &err), 0u);
    EXPECT_FALSE(flag);
    EXPECT_EQ(lock->acquire(&flag, &err), 0u);
    EXPECT_TRUE(flag);
    // Held across operations: this handle keeps the file that took it.
    EXPECT_EQ(lock->query(&flag, &err), 0u);
    EXPECT_TRUE(flag);
    EXPECT_EQ(lock->release(&err), 0u);
    EXPECT_EQ(lock->release(&err), DAX_ERR_ALREADY_IN_STATE);

    dax::tvx_ioctl_lock_handle* none = nullptr;
    ASSERT_EQ(dax::tvx_ioctl_lock_handle::create_by_name(&none, nullptr, "/dev/kcd77"), 0u);
    std::unique_ptr<dax::tvx_ioctl_lock_handle> orphan(none);
    flag = true;
    EXPECT_EQ(orphan->acquire(&flag, &err), DAX_ERR_DEVICE_NOT_FOUND);
    EXPECT_FALSE(flag);
    EXPECT_EQ(orphan->query(&flag, &err), DAX_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(orphan->release(&err), DAX_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(orphan->clear_lock(&err), DAX_ERR_DEVICE_NOT_FOUND);
}

}  // namespace

namespace {

// The low-level builders on card 1's channel: an erased LEB programmed one
// page, read back whole and in part; the address queries they rest on.
TEST(LowLevel, ProgramReadAndAddressQueries)
{
    dax_device_record* dev = dax_device_open_index(1);
    ASSERT_NE(dev, nullptr);
    dax_channel_record* ch = dax_channel_open(dev);
    ASSERT_NE(ch, nullptr);
    ASSERT_GE(dax_channel_lock(ch), 0);
    constexpr uint16_t kLeb = 12;
    uint16_t pages = 0;
    uint32_t data_bytes = 0, raw_bytes = 0;
    ASSERT_EQ(dax_leb_info_full(ch, kLeb, &pages, &data_bytes, &raw_bytes), 0);
    EXPECT_GT(pages, 1);
    EXPECT_EQ(dax_leb_info_query(ch, kLeb), pages);
    EXPECT_EQ(dax_leb_data_bytes(ch, kLeb), int64_t(data_bytes));
    uint32_t offset = 0, length = 0;
    ASSERT_EQ(dax_leb_address_info(ch, kLeb, 1, &offset, &length), 0);
    EXPECT_EQ(dax_leb_page_offset(ch, kLeb, 1), offset);
    EXPECT_EQ(dax_leb_address_query(ch, kLeb, 1), length);
    EXPECT_GT(length, 0u);

    EXPECT_EQ(dax_ll_erase_leb(ch, kLeb), 0);
    std::vector<uint8_t> page(length);
    for (size_t i = 0; i < page.size(); ++i) page[i] = uint8_t(i * 13 + 1);
    EXPECT_EQ(dax_ll_write_page(ch, kLeb, 0, page.data(), length), 0);
    std::vector<uint8_t> back(length + 16, 0xEE);
    EXPECT_EQ(dax_ll_read_page(ch, kLeb, 0, back.data(), uint32_t(back.size())), 0);
    EXPECT_EQ(std::memcmp(back.data(), page.data(), length), 0);
    EXPECT_EQ(back[length], 0xEE) << "exactly the page's data bytes";
    std::vector<uint8_t> part(512);
    EXPECT_EQ(dax_ll_read_page_part(ch, kLeb, 0, 512, 512, part.data()), 0);
    EXPECT_EQ(std::memcmp(part.data(), page.data() + 512, 512), 0);
    // A caller's buffer smaller than the page is refused before any request.
    EXPECT_EQ(dax_ll_read_page(ch, kLeb, 0, back.data(), length - 1), -EINVAL);
    // Bad builds are negative errnos, never counts.
    EXPECT_EQ(dax_ll_program_pages(ch, kLeb, 0, 0), -EINVAL);
    EXPECT_EQ(dax_ll_program_pages(ch, kLeb, 0xFFFF, 2), -EINVAL);
    // A page past the LEB's last: the driver answers its address with all
    // ones, which no builder sends on (a page program took that for a
    // length of 4 GiB, built a 4 GiB request and sent it).
    EXPECT_EQ(dax_ll_program_pages(ch, kLeb, pages, 1), -EINVAL);
    EXPECT_EQ(dax_ll_program_pages(ch, kLeb, uint16_t(pages - 1), 2), -EINVAL);
    EXPECT_EQ(dax_ll_write_page(ch, kLeb, pages, page.data(), length), -EINVAL);
    EXPECT_EQ(dax_ll_read_page(ch, kLeb, pages, back.data(), uint32_t(back.size())), -EINVAL);
    EXPECT_EQ(dax_ll_read_page_part(ch, kLeb, pages, 0, 512, part.data()), -EINVAL);
    EXPECT_EQ(dax_ll_read_packets(ch, 0, 0, 0x10000, 0, 0x10000, nullptr), -EINVAL);

    EXPECT_GE(dax_channel_unlock(ch), 0);
    dax_channel_close(ch);
    // A channel whose device is gone answers its queries with their failure values.
    const int32_t handle = dev->handle;
    dev->handle = -1;
    dax_channel_record* dead = static_cast<dax_channel_record*>(calloc(1, sizeof(dax_channel_record)));
    dead->device = dev;
    EXPECT_EQ(dax_leb_info_query(dead, kLeb), 0xFFFF);
    EXPECT_EQ(dax_leb_data_bytes(dead, kLeb), -1);
    EXPECT_EQ(dax_address_pad(dead, kLeb, 0, 0), -1);
    free(dead);
    dev->handle = handle;
    dax_device_close(dev);
}

}  // namespace

namespace {

// The map-state wrappers on card 1.
TEST(Wrappers, MapState)
{
    dax_device_record* dev = dax_device_open_index(1);
    ASSERT_NE(dev, nullptr);
    dax_channel_record* ch = dax_channel_open(dev);
    ASSERT_NE(ch, nullptr);
    uint32_t mapped = 7;
    EXPECT_EQ(dax_leb_is_mapped(ch, 12, &mapped), 0);
    EXPECT_EQ(mapped, 1u);
    EXPECT_EQ(dax_channel_has_leb_map(ch), 0);
    EXPECT_GT(dax_count_good_lebs(dev->handle, 0, 0, 1000), 0);
    uint32_t lwl = 7;
    EXPECT_EQ(dax_leb_lwl_retired(dev->handle, 12, &lwl), 0);
    EXPECT_EQ(lwl, 0u);
    dax_channel_close(ch);
    dax_device_close(dev);
}

}  // namespace

namespace {

// The governor figures as the library turns them for its callers, from a
// crafted answer on a relay socket of its own.
TEST(Wrappers, GovernorFigures)
{
    talvex::test::ctl_relay relay;
    ASSERT_TRUE(relay.start(g_host.root() + "/run/kcd9", ""));
    relay.set_answer([](uint32_t code, std::vector<uint8_t>& record, uint32_t* status) {
        if (code != varkel_ioctl_ctl_code(VARKEL_IOCTL_GET_GOVERNOR)) return false;
        varkel_ioctl_governor g{};
        const uint32_t averages[4] = {0, 1500, 9999, 10000};
        for (int i = 0; i < 4; ++i) g.reg[i] = {averages[i], uint32_t(60 + i), 1000u + i, 7u + i};
        record.assign(reinterpret_cast<const uint8_t*>(&g), reinterpret_cast<const uint8_t*>(&g) + sizeof g);
        *status = 0;
        return true;
    });
    const dax_os_handle h = dax_device_open_path("\\\\.\\kcd9");
    ASSERT_NE(h, -1);
    dax_governor_stats s[4];
    ASSERT_EQ(dax_get_governor_stats(h, s), 0);
    const float percents[4] = {0.0f, 1.5f, 9.999f, 10.0f};
    const uint32_t levels[4] = {0, 10, 20, 30};
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(s[i].average_percent, percents[i]) << i;
        EXPECT_EQ(s[i].level, levels[i]) << i;
        EXPECT_EQ(s[i].period_s, uint32_t(60 + i));
        EXPECT_EQ(s[i].accumulator, 1000u + i);
        EXPECT_EQ(s[i].updates, 7u + i);
    }
    CloseHandle(dax_os_handle_to_native(h));
    relay.stop();
}

}  // namespace

namespace {

// Module parameters through the wrappers: every one read, a read-only one
// refused and not persisted, a writable one set to its value and persisted.
TEST(Wrappers, ModuleParameters)
{
    dax_device_record* dev = dax_device_open_index(1);
    ASSERT_NE(dev, nullptr);
    varkel_ioctl_param_count pc{};
    ASSERT_EQ(dax_param_count(dev->handle, &pc), 0);
    ASSERT_GT(pc.count, 0u);
    std::vector<uint8_t> names(8 + pc.names_size + 1);
    std::memcpy(names.data(), &pc.names_size, 4);
    EXPECT_EQ(dax_param_names(dev->handle, names.data()), 0) << errno;
    varkel_ioctl_param* all = nullptr;
    const int count = dax_param_get_all(dev->handle, &all);
    ASSERT_EQ(count, int(pc.count));
    const varkel_ioctl_param* read_only = nullptr;
    const varkel_ioctl_param* writable = nullptr;
    for (int i = 0; i < count; ++i) {
        EXPECT_NE(all[i].name[0], '\0');
        if (all[i].read_only && !read_only) read_only = &all[i];
        if (!all[i].read_only && all[i].kind == VARKEL_PARAM_KIND_INT && !writable) writable = &all[i];
    }
    ASSERT_NE(read_only, nullptr);
    ASSERT_NE(writable, nullptr);
    auto p = std::make_unique<varkel_ioctl_param>(*read_only);
    EXPECT_EQ(dax_param_set(dev->handle, p.get()), -EACCES);
    uint32_t stored = 0;
    EXPECT_NE(dax_registry_get_u32(read_only->name, &stored), 0) << "nothing persisted";
    // Records go field by field, the value areas as the kind uses them: an
    // integer's answer leaves the rest of the caller's value area alone.
    auto q = std::make_unique<varkel_ioctl_param>();
    std::memcpy(q->name, writable->name, sizeof q->name);
    std::memset(q->value.bytes, 0xAB, sizeof q->value.bytes);
    ASSERT_EQ(dax_param_get(dev->handle, q.get()), 0);
    EXPECT_EQ(q->kind, uint32_t(VARKEL_PARAM_KIND_INT));
    EXPECT_EQ(q->value.i, writable->value.i);
    EXPECT_EQ(q->value.bytes[4], 0xAB);
    EXPECT_EQ(q->value.bytes[sizeof q->value.bytes - 1], 0xAB);
    auto w = std::make_unique<varkel_ioctl_param>(*writable);
    EXPECT_EQ(dax_param_set(dev->handle, w.get()), 0) << w->name;
    EXPECT_EQ(dax_registry_get_u32(writable->name, &stored), 0);
    EXPECT_EQ(int32_t(stored), writable->value.i);
    delete[] all;
    dax_device_close(dev);
}

}  // namespace
