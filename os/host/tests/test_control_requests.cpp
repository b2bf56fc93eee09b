// The identity, channel, media and sensor requests through the real control
// socket: the driver is hosted in this process on a machine of two small
// simulated cards (one as the factory makes it, one whose old firmware keeps
// it in minimal mode), and the library's transport sends the requests like
// any client. Answers are checked against the simulated card's own registers,
// configuration space and board; hostile records are refused with their
// error and leave the host and the card as they were; destructive requests
// wait for the channel.
#include "os/host/tests/support/host_machine.h"
#include "driver/blockdev/vkl_bdev.h"
#include "driver/board/board_chan.h"
#include "driver/channel/vkl_channel_lock.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/binding/pellix_fdo.h"
#include "lib/core/dax_device.h"
#include "lib/core/dax_ioctl.h"
#include "os/host/host.h"
#include "os/kernel/eventlog.h"
#include "os/win32/win32.h"
#include "sim/board/board.h"
#include "sim/card.h"
#include "talvex/card_consts.h"
#include "talvex/ioctl_channel.h"
#include "talvex/ioctl_identity.h"
#include "talvex/ioctl_lebmap.h"
#include "talvex/ioctl_media.h"
#include "talvex/ioctl_mid.h"
#include "talvex/ioctl_records.h"
#include "talvex/ioctl_sensors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using talvex::host::DriverHost;
using talvex::host::HostOptions;
namespace sim = talvex::sim;

// The channel the entry last handed a request to: the card layer's own
// lookup, watched.
std::atomic<nand_dev*> g_channel{nullptr};
nand_dev* (*g_channel_lookup)(pellix_pipeline*) = nullptr;
nand_dev* watch_channel(pellix_pipeline* pipe)
{
    nand_dev* dev = g_channel_lookup(pipe);
    g_channel.store(dev);
    return dev;
}

// Polls `done` every millisecond until it holds, a minute at most: for a
// state the host reaches on threads of its own.
template <typename Done>
void poll_for(Done done)
{
    for (int tries = 0; tries < 60000 && !done(); tries++) usleep(1000);
}

class ControlRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/talvex-ctlreq-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::string error;
        ASSERT_TRUE(talvex::test::make_machine(root_, {{"small"}, {"small", "old-firmware"}}, error)) << error;
        talvex::kern::debugger_mute_stderr(true);
        HostOptions o;
        o.root = root_;
        ASSERT_EQ(host_.start(o, error), 0) << error;
        // Before any connection exists: every request's thread sees the watch.
        static pellix_card_layer_ops watched;
        watched = pellix_card_layer();
        g_channel_lookup = watched.channel;
        watched.channel = watch_channel;
        pellix_card_layer_install_for_test(&watched);
        for (const char* path : {"\\\\.\\kcd0", "\\\\.\\kcd1", "\\\\.\\kcd0"}) {
            handles_.push_back(dax_device_open_path(path));
            ASSERT_NE(handles_.back(), -1) << path << " " << ::testing::PrintToString(host_.pipeline_states());
        }
    }
    void TearDown() override
    {
        for (dax_os_handle h : handles_) CloseHandle(dax_os_handle_to_native(h));
        host_.stop();
        // Only once no thread of the host can be looking it up.
        pellix_card_layer_install_for_test(nullptr);
        talvex::kern::debugger_mute_stderr(false);
        std::string cmd = "rm -rf " + root_;
        (void)!std::system(cmd.c_str());
    }
    // Sends a request on handle h (0: card 0, 1: card 1 in minimal mode, 2: a
    // second opener of card 0); the result, errno on failure.
    int send(unsigned h, uint32_t number, void* buffer)
    {
        errno = 0;
        return dax_ioctl_request(handles_.at(h), number, buffer);
    }
    sim::Card* card(unsigned slot) { return host_.card(slot); }
    sim::board::Board& board(unsigned slot)
    {
        return static_cast<sim::board::BoardModule*>(card(slot)->module(0, "board"))->board();
    }
    uint32_t reg(unsigned slot, uint32_t off) { return card(slot)->mmio_read32(sim::bar_register_page[0] + off); }
    // Card 0's channel, as the driver's entry found it for the last request.
    nand_dev* channel0()
    {
        uint32_t n = 0;
        EXPECT_EQ(send(0, VARKEL_IOCTL_GET_CHANNEL_COUNT, &n), 0);
        return g_channel.load();
    }
    uint32_t leb_count()
    {
        varkel_ioctl_channel_info ci{};
        EXPECT_EQ(send(0, VARKEL_IOCTL_GET_CHANNEL_INFO, &ci), 0);
        uint32_t n;
        std::memcpy(&n, reinterpret_cast<uint8_t*>(&ci) + 8, 4);
        return n;
    }
    uint32_t has_map()
    {
        varkel_ioctl_leb_map_state s{0, 0xABCD};
        EXPECT_EQ(send(0, VARKEL_IOCTL_HAS_LEB_MAP, &s), 0);
        return s.present;
    }
    bool alive()
    {
        varkel_ioctl_api_version v{};
        return send(0, VARKEL_IOCTL_GET_API_VERSION, &v) == 0 && v.major == 61 && v.minor == 3;
    }

    std::string root_;
    DriverHost host_;
    std::vector<dax_os_handle> handles_;
};

template <typename T>
std::vector<uint8_t> bytes(const T& r)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    return {p, p + sizeof r};
}

// A zeroed record with some fields set.
template <typename T, typename F>
std::vector<uint8_t> build(F set)
{
    T r{};
    set(r);
    return bytes(r);
}

TEST_F(ControlRequests, IdentityAnswersAreTheCards)
{
    // PCI identity from the card's configuration space.
    varkel_ioctl_pci_info pci{};
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_PCI_INFO, &pci), 0);
    EXPECT_EQ(pci.vendor, card(0)->cfg_read(0, 2));
    EXPECT_EQ(pci.device_id, card(0)->cfg_read(2, 2));
    EXPECT_EQ(pci.vendor, talvex::card::pci_vendor_id);
    EXPECT_EQ(pci.subsystem_vendor, card(0)->cfg_read(0x2C, 2));
    EXPECT_EQ(pci.subsystem_device, card(0)->cfg_read(0x2E, 2));
    EXPECT_EQ(pci.bus, card(0)->location().bus);
    EXPECT_EQ(pci.device, card(0)->location().device);
    EXPECT_EQ(pci.function, card(0)->location().function);

    // Firmware and board identification registers.
    varkel_ioctl_fw_version fw{};
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_FW_VERSION, &fw), 0);
    EXPECT_EQ(fw.current, reg(0, 0x1208));
    EXPECT_EQ(fw.minimum, 0x70040Du);
    EXPECT_EQ(fw.limit, 0x700800u);
    EXPECT_EQ(fw.min_revision, 109322u);
    varkel_ioctl_board_ids ids{};
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_BOARD_IDS, &ids), 0);
    const uint32_t id_regs[4] = {0x1258, 0x125C, 0x1260, 0x1268};
    for (int i = 0; i < 4; i++) EXPECT_EQ(ids.regs[i], reg(0, id_regs[i])) << i;

    varkel_ioctl_nand_id nid{};
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_NAND_ID, &nid), 0);
    EXPECT_NE(nid.manufacturer, 0u);
    EXPECT_EQ(nid.manufacturer, nid.id[0]);
    EXPECT_EQ(nid.device, nid.id[1]);

    // The driver version, byte for byte; the minimal-mode card says state 2.
    for (unsigned h : {0u, 1u}) {
        SCOPED_TRACE(h);
        std::vector<uint8_t> rec(sizeof(varkel_ioctl_driver_version), 0xEE);
        ASSERT_EQ(send(h, VARKEL_IOCTL_GET_DRIVER_VERSION, rec.data()), 0);
        varkel_ioctl_driver_version want{};
        want.state = h == 0 ? 1 : 2;
        want.api_major = 61;
        want.api_minor = 3;
        want.major = 3;
        want.minor = 2;
        want.micro = 8;
        want.build = 1350;
        want.lebmap_present = h == 0 ? 1 : 0;
        std::strcpy(want.text, "3.2.8.1350 halvorn@092208b77190");
        if (h == 1) {
            // The minimal-mode card's map: whatever its start loaded.
            want.lebmap_present = rec[36];
        }
        EXPECT_EQ(rec, bytes(want));
    }

    // Product record: the caller's words kept, the name, no holder.
    varkel_ioctl_product_info prod{};
    prod.caller_word = 0x11223344;
    std::memset(prod.caller_bytes, 0x5A, sizeof prod.caller_bytes);
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_PRODUCT_INFO, &prod), 0);
    varkel_ioctl_product_info pwant{};
    pwant.caller_word = 0x11223344;
    pwant.kind = 2;
    std::strcpy(pwant.device_name, "kcd0");
    std::memset(pwant.caller_bytes, 0x5A, sizeof pwant.caller_bytes);
    pwant.api_major = 61;
    pwant.api_minor = 3;
    EXPECT_EQ(bytes(prod), bytes(pwant));

    // Device information of a free channel.
    const uint32_t lebs = leb_count();
    ASSERT_GT(lebs, 2u);
    varkel_ioctl_device_info di;
    std::memset(&di, 0x77, sizeof di);
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_DEVICE_INFO, &di), 0);
    varkel_ioctl_device_info dwant{};
    dwant.leb_count = lebs;
    dwant.first_data_leb = 1;
    dwant.data_leb_count = lebs - 1;
    dwant.metadata_start = lebs - 1;
    dwant.metadata_count = 1;
    EXPECT_EQ(bytes(di), bytes(dwant));

    // Adapter information.
    varkel_ioctl_adapter_info ai{};
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_ADAPTER_INFO, &ai), 0);
    EXPECT_STREQ(ai.device_name, "kcd0");
    EXPECT_EQ(std::string(ai.serial), card(0)->identity().serial);
    EXPECT_EQ(ai.controller_kind, (reg(0, 0x1200) & 0x7F) == 2 ? 1 : 2);
    EXPECT_EQ(std::string(ai.label).rfind("kcd0", 0), 0u) << ai.label;
    EXPECT_EQ(ai.carries_smp, 1);
    EXPECT_EQ(ai.vc_number, 0);
    EXPECT_EQ(ai.vc_active, 1);

    // The MID directory: the controller's MID location at 48, which the MID
    // read takes as it stands.
    varkel_ioctl_mid_locations loc{};
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_MID_LOCATIONS, &loc), 0);
    varkel_ioctl_mid mid{};
    std::memcpy(mid.location, loc.area0 + 48, 16);
    EXPECT_EQ(send(0, VARKEL_IOCTL_READ_MID, &mid), 0);

    // The media's health of a card that is not in minimal mode.
    varkel_ioctl_device_status st{};
    const int rc = send(0, VARKEL_IOCTL_DEVICE_STATUS, &st);
    EXPECT_TRUE(rc == 0 || rc == -EPERM) << rc;  // -1: the new card has no stored format
    EXPECT_EQ(st.health_valid, 1);
    EXPECT_LE(st.health_percent, 100);
}

TEST_F(ControlRequests, ChannelRegistersAndConfigurationSpace)
{
    // Channel status of a free channel, and of the minimal-mode card.
    for (unsigned h : {0u, 1u}) {
        SCOPED_TRACE(h);
        varkel_ioctl_status s{};
        s.caller36 = 0xCAFE;
        ASSERT_EQ(send(h, VARKEL_IOCTL_GET_CHANNEL_STATUS, &s), 0);
        EXPECT_EQ(s.state, 1u);
        EXPECT_EQ(s.progress, -1);
        EXPECT_EQ(s.owner_kind, 0u);
        EXPECT_EQ(s.minimal, h);
        EXPECT_EQ(s.minimal_reason, h ? 0x1u : 0u);  // firmware (bit 1) moves to bit 0
        EXPECT_EQ(s.caller36, 0xCAFEu);
    }

    // Registers of the card's own window, 32 and 64 bits.
    varkel_ioctl_reg_access r{};
    r.offset = sim::bar_register_page[0] + 0x1208;
    r.width = VARKEL_REG_WIDTH_32;
    ASSERT_EQ(send(0, VARKEL_IOCTL_READ_REGISTER, &r), 0);
    EXPECT_EQ(r.value, reg(0, 0x1208));
    r.offset = sim::bar_register_page[0] + 0x1258;
    r.width = VARKEL_REG_WIDTH_64;
    ASSERT_EQ(send(0, VARKEL_IOCTL_READ_REGISTER, &r), 0);
    EXPECT_EQ(r.value, uint64_t(reg(0, 0x125C)) << 32 | reg(0, 0x1258));
    const uint32_t before98 = reg(0, 0x98);
    r.offset = sim::bar_register_page[0] + 0x98;
    r.width = VARKEL_REG_WIDTH_32;
    r.value = before98 + 1;
    ASSERT_EQ(send(0, VARKEL_IOCTL_WRITE_REGISTER, &r), 0);
    EXPECT_EQ(reg(0, 0x98), before98 + 1);
    r.value = before98;
    ASSERT_EQ(send(0, VARKEL_IOCTL_WRITE_REGISTER, &r), 0);

    // A batch of accesses in order: a repeated write, reads of what it wrote
    // and of another register, the old value back.
    auto b = std::make_unique<varkel_ioctl_reg_batch>();
    std::memset(b.get(), 0, sizeof *b);
    const uint32_t at98 = sim::bar_register_page[0] + 0x98;
    const varkel_reg_batch_entry entries[] = {
        {at98, VARKEL_REG_BATCH_WRITE, 64, before98 + 7, 0},
        {at98, VARKEL_REG_BATCH_READ, 1, 0, 0},
        {sim::bar_register_page[0] + 0x1208, VARKEL_REG_BATCH_READ, 1, 0, 0},
        {at98, VARKEL_REG_BATCH_WRITE, 1, before98, 0},
        {at98, VARKEL_REG_BATCH_READ, 1, 0, 0},
    };
    b->count = 5;
    std::memcpy(b->entry, entries, sizeof entries);
    ASSERT_EQ(send(0, VARKEL_IOCTL_REGISTER_BATCH, b.get()), 0);
    EXPECT_EQ(b->done, 5u);
    EXPECT_EQ(b->entry[1].value, before98 + 7);
    EXPECT_EQ(b->entry[2].value, reg(0, 0x1208));
    EXPECT_EQ(b->entry[4].value, before98);
    EXPECT_EQ(reg(0, 0x98), before98);
    b->count = 0;
    ASSERT_EQ(send(0, VARKEL_IOCTL_REGISTER_BATCH, b.get()), 0);
    EXPECT_EQ(b->done, 0u);

    // The card's own configuration space, each width.
    for (uint32_t width : {0u, 1u, 2u}) {
        SCOPED_TRACE(width);
        varkel_ioctl_reg_access c{};
        c.offset = 0;
        c.width = width;
        c.valid = 1;
        ASSERT_EQ(send(0, VARKEL_IOCTL_READ_PCI_CONFIG_SELF, &c), 0);
        EXPECT_EQ(c.valid, 1u);
        EXPECT_EQ(c.value, card(0)->cfg_read(0, 1u << width));
    }

    // The timing registers, read back as nanoseconds per bank.
    varkel_ioctl_channel_timing t{};
    t.sub_command = VARKEL_CHANNEL_TIMING_GET;
    ASSERT_EQ(send(0, VARKEL_IOCTL_CHANNEL_COMMAND, &t), 0);
    const uint32_t v = reg(0, 0x1048);
    EXPECT_EQ(t.field_a, v & 0x7FFF);
    EXPECT_EQ(t.field_b, (v >> 16) & 0x7FFF);

    // The register dump: flags 2 asks for nothing, flags 0 dumps.
    uint32_t flags = 2;
    EXPECT_EQ(send(0, VARKEL_IOCTL_DUMP_REGISTERS, &flags), 0);
    flags = 0;
    EXPECT_EQ(send(0, VARKEL_IOCTL_DUMP_REGISTERS, &flags), 0);

    // Channel modes: every marker in place.
    varkel_ioctl_channel_modes m{};
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_CHANNEL_MODES, &m), 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(m.marker_code[i][0], 0x32);
}

TEST_F(ControlRequests, MediaAnswersFollowTheGeometry)
{
    const uint32_t lebs = leb_count();
    varkel_ioctl_leb_info li{};
    li.leb = 2;
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_LEB_INFO, &li), 0);
    ASSERT_GT(li.pages, 0);
    ASSERT_GT(li.data_bytes, 0u);
    EXPECT_GE(li.raw_bytes, li.data_bytes);

    // Page 5's offset: the NAND address there converts to {LEB, 5, 0}.
    varkel_ioctl_leb_address la{};
    la.leb = 2;
    la.page = 5;
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_LEB_ADDRESS_INFO, &la), 0);
    EXPECT_GT(la.data_bytes, 0u);
    EXPECT_EQ(la.plane_data[0] + la.plane_data[1], la.data_bytes);
    EXPECT_EQ(la.plane_raw[0] + la.plane_raw[1], la.raw_bytes);
    varkel_ioctl_nand_address na{};
    na.flags = 0x20001;
    na.address = uint64_t(2) << 32 | la.page_offset;
    ASSERT_EQ(send(0, VARKEL_IOCTL_CONVERT_ADDRESS, &na), 0);
    EXPECT_EQ(na.data.leb, 2);
    EXPECT_EQ(na.data.page, 5);
    EXPECT_EQ(na.data.offset, 0u);
    // And back: the data location gives the address and a raw location.
    varkel_ioctl_nand_address back{};
    back.flags = VARKEL_ADDR_FROM_DATA | VARKEL_ADDR_WANT_NAND | VARKEL_ADDR_WANT_RAW;
    back.data = {2, 5, 100};
    ASSERT_EQ(send(0, VARKEL_IOCTL_CONVERT_ADDRESS, &back), 0);
    EXPECT_EQ(back.address, (uint64_t(2) << 32) + la.page_offset + 100);
    EXPECT_EQ(back.raw.page, 5);
    EXPECT_GE(back.raw.offset, 100u);

    // The pad of the first byte of page 5 lies in the page's bank.
    varkel_ioctl_nand_address pad{};
    pad.flags = 0xFFFFFFFF;  // no pad substituted
    pad.address = na.address;
    ASSERT_EQ(send(0, VARKEL_IOCTL_ADDRESS_TO_PAD, &pad), 0);
    EXPECT_NE(pad.data.leb | uint32_t(pad.data.page) << 16, 0xFFFFFFFFu);

    // Erase counts and per-LEB records: one entry per LEB.
    std::vector<uint32_t> buf(4 + lebs, 0xDEADBEEF);
    varkel_ioctl_leb_list h{};
    h.capacity = lebs;
    h.caller12 = 0x99;
    std::memcpy(buf.data(), &h, sizeof h);
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_ERASE_COUNTS, buf.data()), 0);
    EXPECT_EQ(buf[2], lebs);
    EXPECT_EQ(buf[3], 0x99u);
    for (uint32_t i = 0; i < lebs; i++) EXPECT_NE(buf[4 + i], 0xDEADBEEFu) << i;

    // Groom requests without an attached log are noted only.
    uint16_t leb = 3;
    EXPECT_EQ(send(0, VARKEL_IOCTL_GROOM_LEB, &leb), -ENOTTY);
    nand_dev* dev = channel0();
    ASSERT_NE(dev, nullptr);
    EXPECT_NE(std::atomic_ref<uint32_t>(pellix_eb_info_get(dev, 3)->flags).load() & 0x8u, 0u);
}

// Per request family, records no honest caller sends: each is refused with
// its error, and the host keeps serving and the card keeps its state.
TEST_F(ControlRequests, HostileRecordsAreRefused)
{
    const uint32_t lebs = leb_count();
    const uint32_t ext = reg(0, 0x98);
    const uint32_t limit = board(0).power_limit_mw();
    struct Case {
        const char* what;
        uint32_t number;
        std::vector<uint8_t> record;
        int rc;
    };
    auto rec = [](auto r) { return bytes(r); };
    auto reg_rec = [](uint32_t off, uint32_t width, uint32_t valid = 0, uint64_t value = 0) {
        varkel_ioctl_reg_access r{};
        r.offset = off;
        r.width = width;
        r.valid = valid;
        r.value = value;
        return bytes(r);
    };
    auto addr_rec = [](uint32_t flags, uint64_t a, varkel_page_location d, varkel_page_location raw) {
        varkel_ioctl_nand_address r{};
        r.flags = flags;
        r.address = a;
        r.data = d;
        r.raw = raw;
        return bytes(r);
    };
    auto setpoint = [](uint32_t sel, uint32_t mask, uint16_t high, uint8_t read) {
        varkel_ioctl_setpoint s{};
        s.selector = sel;
        s.alert_mask = mask;
        s.high = high;
        s.read_only = read;
        return bytes(s);
    };
    const uint64_t bar = card(0)->bar_size();
    // `count` writes of register 0x98 (the count itself as sent, whatever it is), then `change`.
    auto batch = [ext](uint32_t count, auto change) {
        auto r = std::make_unique<varkel_ioctl_reg_batch>();
        std::memset(r.get(), 0, sizeof *r);
        r->count = count;
        for (varkel_reg_batch_entry& e : r->entry)
            e = {sim::bar_register_page[0] + 0x98, VARKEL_REG_BATCH_WRITE, 1, ext + 1, 0};
        change(*r);
        return bytes(*r);
    };
    const uint16_t L = uint16_t(lebs);
    const std::vector<Case> cases = {
        // channel indexes
        {"channel info, channel 1", VARKEL_IOCTL_GET_CHANNEL_INFO,
         build<varkel_ioctl_channel_info>([](auto& r) { r.channel = 1; }), -EINVAL},
        {"channel status, channel 1", VARKEL_IOCTL_GET_CHANNEL_STATUS,
         build<varkel_ioctl_status>([](auto& r) { r.channel = 1; }), -EINVAL},
        {"channel open, channel 1", VARKEL_IOCTL_CHANNEL_OPEN, rec(uint32_t{1}), -EINVAL},
        {"channel close, not held", VARKEL_IOCTL_CHANNEL_CLOSE, rec(uint32_t{0}), -EINVAL},
        {"reset, channel 1", VARKEL_IOCTL_RESET_CHANNEL, rec(uint32_t{1}), -EINVAL},
        {"erase counts, channel 1", VARKEL_IOCTL_GET_ERASE_COUNTS,
         build<varkel_ioctl_leb_list>([](auto& r) { r.channel = r.capacity = 1; }), -EINVAL},
        // registers: widths, alignment, the window's end, wrap
        {"register width 0", VARKEL_IOCTL_READ_REGISTER, reg_rec(0x1208, 0), -EINVAL},
        {"register width 4", VARKEL_IOCTL_READ_REGISTER, reg_rec(0x1208, 4), -EINVAL},
        {"register unaligned", VARKEL_IOCTL_READ_REGISTER, reg_rec(0x1202, 2), -EINVAL},
        {"register past the BAR", VARKEL_IOCTL_READ_REGISTER, reg_rec(uint32_t(bar), 2), -EINVAL},
        {"64 bits over the BAR's end", VARKEL_IOCTL_READ_REGISTER, reg_rec(uint32_t(bar - 4), 3), -EINVAL},
        {"register wraps", VARKEL_IOCTL_WRITE_REGISTER, reg_rec(0xFFFFFFFC, 2, 0, 1), -EINVAL},
        // a register batch: its count, each entry's op, repeat, offset and
        // reserved words; every case's first entry writes register 0x98,
        // which a refused record leaves as it was (checked at the end)
        {"batch of 256", VARKEL_IOCTL_REGISTER_BATCH, batch(256, [](auto&) {}), -EINVAL},
        {"batch header reserved", VARKEL_IOCTL_REGISTER_BATCH, batch(2, [](auto& r) { r.reserved[1] = 1; }), -EINVAL},
        {"batch op 0", VARKEL_IOCTL_REGISTER_BATCH, batch(2, [](auto& r) { r.entry[1].op = 0; }), -EINVAL},
        {"batch op 3", VARKEL_IOCTL_REGISTER_BATCH, batch(2, [](auto& r) { r.entry[1].op = 3; }), -EINVAL},
        {"batch write repeated 0 times", VARKEL_IOCTL_REGISTER_BATCH, batch(2, [](auto& r) { r.entry[1].repeat = 0; }),
         -EINVAL},
        {"batch write repeated 65 times", VARKEL_IOCTL_REGISTER_BATCH,
         batch(2, [](auto& r) { r.entry[1].repeat = 65; }), -EINVAL},
        {"batch read repeated", VARKEL_IOCTL_REGISTER_BATCH,
         batch(2, [](auto& r) { r.entry[1].op = VARKEL_REG_BATCH_READ, r.entry[1].repeat = 2; }), -EINVAL},
        {"batch entry unaligned", VARKEL_IOCTL_REGISTER_BATCH, batch(2, [](auto& r) { r.entry[1].offset += 2; }),
         -EINVAL},
        {"batch entry past the BAR", VARKEL_IOCTL_REGISTER_BATCH,
         batch(2, [bar](auto& r) { r.entry[1].offset = uint32_t(bar); }), -EINVAL},
        {"batch entry wraps", VARKEL_IOCTL_REGISTER_BATCH, batch(2, [](auto& r) { r.entry[1].offset = 0xFFFFFFFC; }),
         -EINVAL},
        {"batch entry reserved", VARKEL_IOCTL_REGISTER_BATCH, batch(2, [](auto& r) { r.entry[1].reserved = 1; }),
         -EINVAL},
        {"batch's last entry refused", VARKEL_IOCTL_REGISTER_BATCH, batch(255, [](auto& r) { r.entry[254].op = 0; }),
         -EINVAL},
        // own configuration space: offsets, widths, alignment, the valid word, value 0
        {"config offset 256", VARKEL_IOCTL_READ_PCI_CONFIG_SELF, reg_rec(256, 0, 1), -EINVAL},
        {"config dword at 254", VARKEL_IOCTL_READ_PCI_CONFIG_SELF, reg_rec(254, 1, 1), 0},
        {"config dword over the end", VARKEL_IOCTL_READ_PCI_CONFIG_SELF, reg_rec(253, 2, 1), -EINVAL},
        {"config word at odd offset", VARKEL_IOCTL_READ_PCI_CONFIG_SELF, reg_rec(1, 1, 1), -EINVAL},
        {"config dword at 2", VARKEL_IOCTL_WRITE_PCI_CONFIG_SELF, reg_rec(2, 2, 1, 5), -EINVAL},
        {"config width 3", VARKEL_IOCTL_READ_PCI_CONFIG_SELF, reg_rec(0, 3, 1), -EINVAL},
        {"config valid 0", VARKEL_IOCTL_READ_PCI_CONFIG_SELF, reg_rec(0, 2, 0), -EINVAL},
        {"config write of 0", VARKEL_IOCTL_WRITE_PCI_CONFIG_SELF, reg_rec(4, 1, 1, 0), -EINVAL},
        // media indexes
        {"LEB info at the LEB count", VARKEL_IOCTL_GET_LEB_INFO,
         build<varkel_ioctl_leb_info>([L](auto& r) { r.leb = L; }), -EINVAL},
        {"groom LEB count", VARKEL_IOCTL_GROOM_LEB, rec(L), -EINVAL},
        {"groom LEB 0xFFFF", VARKEL_IOCTL_GROOM_LEB, rec(uint16_t{0xFFFF}), -EINVAL},
        {"groom without an append point", VARKEL_IOCTL_GROOM_APPEND_LEB, rec(uint16_t{0}), -EINVAL},
        {"LEB word beyond the map", VARKEL_IOCTL_SET_LEB_WORD, rec(varkel_ioctl_leb_word{L, 1}), -EINVAL},
        {"erase counts outside a split", VARKEL_IOCTL_SET_ERASE_COUNTS,
         build<varkel_ioctl_set_erase_counts>([](auto& r) { r.first = r.last = 0xFFFF; }), -EINVAL},
        {"convert from form 0", VARKEL_IOCTL_CONVERT_ADDRESS, addr_rec(0x10000, 0, {}, {}), -EINVAL},
        {"convert from form 4", VARKEL_IOCTL_CONVERT_ADDRESS, addr_rec(0x10004, 0, {}, {}), -EINVAL},
        {"convert an LEB beyond the map", VARKEL_IOCTL_CONVERT_ADDRESS, addr_rec(0x20001, uint64_t(L) << 32, {}, {}),
         -EINVAL},
        {"convert an offset past the LEB", VARKEL_IOCTL_CONVERT_ADDRESS,
         addr_rec(0x20001, uint64_t(2) << 32 | 0xFFFFFFF0u, {}, {}), -EINVAL},
        {"convert LEB 0xFFFF", VARKEL_IOCTL_CONVERT_ADDRESS, addr_rec(0x10002, 0, {0xFFFF, 0, 0}, {}), -EINVAL},
        {"convert a page past the LEB", VARKEL_IOCTL_CONVERT_ADDRESS, addr_rec(0x10002, 0, {2, 0xFFFF, 0}, {}),
         -EINVAL},
        {"convert a raw offset past the page", VARKEL_IOCTL_CONVERT_ADDRESS,
         addr_rec(0x10003, 0, {}, {2, 0, 0x7FFFFFFF}), -EINVAL},
        // setpoints management is not given
        {"alert of an unknown kind", VARKEL_IOCTL_SETPOINTS, setpoint(0, 16, 0, 0), -EINVAL},
        {"alert with an unlisted bit", VARKEL_IOCTL_SETPOINTS, setpoint(0, 1 | 128, 0, 0), -EINVAL},
        {"over-temperature read", VARKEL_IOCTL_SETPOINTS, setpoint(8, 0, 0, 1), -EINVAL},
        {"over-temperature set", VARKEL_IOCTL_SETPOINTS, setpoint(8, 0, 90, 0), -EINVAL},
        {"two setpoints at once", VARKEL_IOCTL_SETPOINTS, setpoint(3, 0, 90, 0), -EINVAL},
        {"core voltage set", VARKEL_IOCTL_SETPOINTS, setpoint(2, 0, 90, 0), -EINVAL},
        {"power limit that wraps", VARKEL_IOCTL_SETPOINTS, setpoint(16, 0, 50, 0), -EINVAL},
        // throttling needs a block device; timing sub-commands
        {"throttle statistics detached", VARKEL_IOCTL_GET_THROTTLE_STATS, rec(varkel_ioctl_throttle{}), -EINVAL},
        {"timing sub-command 2", VARKEL_IOCTL_CHANNEL_COMMAND,
         build<varkel_ioctl_channel_timing>([](auto& r) { r.sub_command = 2; }), -EINVAL},
        {"register dump flags 4", VARKEL_IOCTL_DUMP_REGISTERS, rec(uint32_t{4}), -EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> buf = c.record;
        buf.resize(VARKEL_IOC_SIZE(c.number) > buf.size() ? VARKEL_IOC_SIZE(c.number) : buf.size());
        const std::vector<uint8_t> sent = buf;
        EXPECT_EQ(send(0, c.number, buf.data()), c.rc);
        if (c.rc) {
            EXPECT_EQ(errno, -c.rc);
        }
        // A configuration request refused at its valid word copies nothing back.
        if (c.number == VARKEL_IOCTL_READ_PCI_CONFIG_SELF && sent[24] == 0) {
            EXPECT_EQ(buf, sent);
        }
    }
    // A wrong length is another number.
    uint8_t big[64] = {};
    const uint32_t moved =
        (VARKEL_IOCTL_GET_LEB_INFO & ~(VARKEL_IOC_SIZEMASK << VARKEL_IOC_SIZESHIFT)) | 17u << VARKEL_IOC_SIZESHIFT;
    EXPECT_EQ(send(0, moved, big), -ENOTTY);

    // Address information of an LEB beyond the map, and the pad of the byte
    // at the LEB's end: all ones, answered.
    varkel_ioctl_leb_address la{};
    la.leb = L;
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_LEB_ADDRESS_INFO, &la), 0);
    for (uint32_t w : {la.data_bytes, la.page_offset, la.raw_bytes, la.plane_data[0], la.plane_raw[1]})
        EXPECT_EQ(w, 0xFFFFFFFFu);
    varkel_ioctl_leb_info li{};
    li.leb = 2;
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_LEB_INFO, &li), 0);
    varkel_ioctl_nand_address pad{};
    pad.address = uint64_t(2) << 32 | li.data_bytes;
    ASSERT_EQ(send(0, VARKEL_IOCTL_ADDRESS_TO_PAD, &pad), 0);
    EXPECT_EQ(pad.data.leb, 0xFFFF);
    EXPECT_EQ(pad.data.offset, 0xFFFFFFFFu);

    // Capacities: never more entries than LEBs, never a byte past them.
    for (uint32_t capacity : {0u, 1u, lebs + 1, 0xFFFFFFFFu}) {
        SCOPED_TRACE(capacity);
        for (uint32_t number : {uint32_t(VARKEL_IOCTL_GET_ERASE_COUNTS), uint32_t(VARKEL_IOCTL_GET_LEB_RECORDS)}) {
            const uint32_t entry = number == VARKEL_IOCTL_GET_ERASE_COUNTS ? 1 : 8;
            const uint32_t filled = capacity < lebs ? capacity : lebs;
            std::vector<uint32_t> buf(4 + size_t(lebs + 4) * entry, 0xA5A5A5A5u);
            varkel_ioctl_leb_list h{};
            h.capacity = capacity;
            h.caller12 = 0x12;
            std::memcpy(buf.data(), &h, sizeof h);
            ASSERT_EQ(send(0, number, buf.data()), 0);
            EXPECT_EQ(buf[1], capacity);
            EXPECT_EQ(buf[2], lebs);
            for (size_t i = 4 + size_t(filled) * entry; i < buf.size(); i++)
                ASSERT_EQ(buf[i], 0xA5A5A5A5u) << "word " << i;
        }
    }

    // The host serves on; the card kept its registers, map and power limit.
    EXPECT_TRUE(alive());
    EXPECT_EQ(reg(0, 0x98), ext);
    EXPECT_EQ(has_map(), 1u);
    EXPECT_EQ(board(0).power_limit_mw(), limit);
}

TEST_F(ControlRequests, SensorsPowerAndSetpointsAreTheBoards)
{
    // Raw system-monitor codes, as the card's registers hold them.
    board(0).set_reading(sim::board::Reading::die, 0x9A40);
    // The board's monitor fills its sensor cache on its first poll, some time
    // after the host started: wait for the supply voltage rather than for a
    // clock (a minute at most).
    varkel_ioctl_power_status ps{};
    int rc = 0;
    poll_for([&] {
        ps = {};
        rc = send(0, VARKEL_IOCTL_GET_POWER_STATUS, &ps);
        return rc != 0 || ps.supply_voltage > 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(ps.temperature, reg(0, 0x510) & 0xFFFF);
    EXPECT_EQ(ps.temperature, 0x9A40);
    EXPECT_EQ(ps.core_avg, reg(0, 0x514) & 0xFFFF);
    EXPECT_EQ(ps.aux_avg, reg(0, 0x518) & 0xFFFF);
    EXPECT_EQ(ps.core_min, reg(0, 0x55C) & 0xFFFF);
    EXPECT_EQ(ps.aux_peak, reg(0, 0x560) >> 16);
    EXPECT_EQ(ps.pm_present, 1);
    EXPECT_GT(ps.supply_voltage, 0);
    EXPECT_EQ(ps.board_mw, uint32_t(ps.supply_voltage) * ps.current_sum / 1000);

    // The sensor list: at most 64 entries; its supply voltage is the power status's.
    varkel_ioctl_sensors sens;
    std::memset(&sens, 0xFF, sizeof sens);
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_SENSORS, &sens), 0);
    ASSERT_GT(sens.count, 0u);
    ASSERT_LE(sens.count, 64u);
    EXPECT_EQ(sens.entries[sens.count < 64 ? sens.count : 63].type, sens.count < 64 ? 0 : sens.entries[63].type);

    // Setpoints: fixed voltage limits, the temperature limits and register.
    varkel_ioctl_setpoint sp{};
    sp.selector = VARKEL_SETPOINT_CORE;
    sp.read_only = 1;
    ASSERT_EQ(send(0, VARKEL_IOCTL_SETPOINTS, &sp), 0);
    EXPECT_EQ(sp.low, 0x5111);
    EXPECT_EQ(sp.high, 0x5999);
    const uint32_t r51c = reg(0, 0x51C);
    sp = {};
    sp.selector = VARKEL_SETPOINT_TEMP;
    sp.high = 0xFFFF;
    ASSERT_EQ(send(0, VARKEL_IOCTL_SETPOINTS, &sp), 0);
    EXPECT_EQ(reg(0, 0x51C), r51c);  // 0xFFFF writes nothing
    EXPECT_EQ(sp.reading, reg(0, 0x510) & 0xFFFF);
    sp = {};
    sp.selector = VARKEL_SETPOINT_TEMP;
    sp.high = 0xA000;
    ASSERT_EQ(send(0, VARKEL_IOCTL_SETPOINTS, &sp), 0);
    EXPECT_EQ(reg(0, 0x51C), 0xC7B4A000u);
    // The power limit goes to the board's power monitor.
    sp = {};
    sp.selector = VARKEL_SETPOINT_POWER;
    sp.high = 20000;
    ASSERT_EQ(send(0, VARKEL_IOCTL_SETPOINTS, &sp), 0);
    EXPECT_EQ(board(0).power_limit_mw(), 20000u);
    EXPECT_EQ(sp.high, 20000);
    // Alerts management may raise: answered, the card keeps serving.
    sp = {};
    sp.alert_mask = 1 | 4;
    EXPECT_EQ(send(0, VARKEL_IOCTL_SETPOINTS, &sp), 0);
    EXPECT_TRUE(alive());

    // Management-processor versions as the board reports them (build, micro, minor, major).
    varkel_ioctl_smp_version sv;
    std::memset(&sv, 0x33, sizeof sv);
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_SMP_VERSION, &sv), 0);
    EXPECT_EQ(sv.ctrl_valid, 1);
    const uint8_t app[4] = {0x00, 0x03, 0x02, 0x01};
    EXPECT_EQ(std::memcmp(sv.ctrl_app, app, 4), 0);
    EXPECT_EQ(std::vector<uint8_t>(sv.zero18, sv.zero18 + 6), std::vector<uint8_t>(6, 0));

    // The beacon: on, queried, off.
    varkel_ioctl_beacon b{VARKEL_BEACON_ON, 0};
    ASSERT_EQ(send(0, VARKEL_IOCTL_BEACON, &b), 0);
    b = {VARKEL_BEACON_QUERY, 7};
    ASSERT_EQ(send(0, VARKEL_IOCTL_BEACON, &b), 0);
    EXPECT_EQ(b.state, 1u);
    b = {0, 0};
    ASSERT_EQ(send(0, VARKEL_IOCTL_BEACON, &b), 0);
    b = {VARKEL_BEACON_QUERY, 7};
    ASSERT_EQ(send(0, VARKEL_IOCTL_BEACON, &b), 0);
    EXPECT_EQ(b.state, 0u);

    varkel_ioctl_power_info pi{};
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_POWER_INFO, &pi), 0);
    EXPECT_GT(pi.board_mw, 0u);
    // The peaks are cleared through the bus registers, which a power monitor
    // behind the management processor does not have: refused.
    uint32_t mask = 1;
    EXPECT_EQ(send(0, VARKEL_IOCTL_CLEAR_POWER_PEAKS, &mask), -EPERM);
    // The minimal-mode card still reports its temperature.
    ps = {};
    ASSERT_EQ(send(1, VARKEL_IOCTL_GET_POWER_STATUS, &ps), 0);
    EXPECT_EQ(ps.temperature, reg(1, 0x510) & 0xFFFF);
    EXPECT_EQ(ps.board_mw, 0u);
}

// Destructive requests wait for the channel: refused (-16) while another
// opener holds a share or the block device holds the channel, served by the
// share's holder and once nobody holds it.
TEST_F(ControlRequests, DestructiveRequestsWaitForTheChannel)
{
    nand_dev* dev = channel0();
    ASSERT_NE(dev, nullptr);
    const std::vector<uint8_t> eeprom = board(0).eeprom(0xA0);
    const uint32_t r94 = reg(0, 0x94);
    std::vector<uint8_t> table(VARKEL_BLOCK_TABLE_BYTES, 0);
    varkel_ioctl_mid mid{};
    mid.location[0] = 0xA0;  // the controller's MID behind the bus
    varkel_ioctl_mid split{};
    split.vc_selector = 2;
    split.vc_argument = 2;
    varkel_ioctl_control_3c c3c{0x1234, 0, {}};
    varkel_ioctl_channel_timing timing{};
    timing.sub_command = VARKEL_CHANNEL_TIMING_SET;
    timing.use_default = 1;
    uint32_t zero = 0;
    varkel_ioctl_leb_word word{5, 0x77};
    struct Req {
        const char* what;
        uint32_t number;
        void* buffer;
    };
    const Req reqs[] = {
        {"map reset", VARKEL_IOCTL_RESET_LEB_MAP, nullptr},
        {"map forget", VARKEL_IOCTL_FORGET_LEB_MAP, nullptr},
        {"map check", VARKEL_IOCTL_CHECK_LEB_MAP, nullptr},
        {"block table load", VARKEL_IOCTL_LOAD_BLOCK_TABLE, table.data()},
        {"LEB word", VARKEL_IOCTL_SET_LEB_WORD, &word},
        {"channel reset", VARKEL_IOCTL_RESET_CHANNEL, &zero},
        {"MID reload", VARKEL_IOCTL_RELOAD_MID, nullptr},
        {"MID clear", VARKEL_IOCTL_CLEAR_MID, &mid},
        {"MID rewrite for a split", VARKEL_IOCTL_READ_MID, &split},
        {"ECC control word", VARKEL_IOCTL_SET_CONTROL_0A, &zero},
        {"time-out words", VARKEL_IOCTL_CONTROL_3C, &c3c},
        {"timing set", VARKEL_IOCTL_CHANNEL_COMMAND, &timing},
    };
    auto all_refused = [&](unsigned h, const char* why) {
        SCOPED_TRACE(why);
        for (const Req& r : reqs) {
            SCOPED_TRACE(r.what);
            EXPECT_EQ(send(h, r.number, r.buffer), -EBUSY);
            EXPECT_EQ(errno, EBUSY);
        }
        // Nothing reached the card.
        EXPECT_EQ(has_map(), 1u);
        EXPECT_EQ(board(0).eeprom(0xA0), eeprom);
        EXPECT_EQ(reg(0, 0x94), r94);
        EXPECT_TRUE(alive());
    };

    // Opener 2 shares the channel: opener 0 is refused, and may not give
    // opener 2's share back.
    uint32_t ch = 0;
    ASSERT_EQ(send(2, VARKEL_IOCTL_CHANNEL_OPEN, &ch), 0);
    all_refused(0, "another opener's share");
    EXPECT_EQ(send(0, VARKEL_IOCTL_CHANNEL_CLOSE, &ch), -EINVAL);
    // The share's holder itself is served.
    EXPECT_EQ(send(2, VARKEL_IOCTL_CONTROL_3C, &c3c), 0);
    EXPECT_EQ(reg(0, 0x94), 0x1234u);
    c3c.first = r94;
    EXPECT_EQ(send(2, VARKEL_IOCTL_CONTROL_3C, &c3c), 0);
    EXPECT_EQ(send(2, VARKEL_IOCTL_CHANNEL_CLOSE, &ch), 0);

    // A closed opener's shares go with it.
    ASSERT_EQ(send(2, VARKEL_IOCTL_CHANNEL_OPEN, &ch), 0);
    CloseHandle(dax_os_handle_to_native(handles_[2]));
    handles_[2] = dax_device_open_path("\\\\.\\kcd0");
    ASSERT_NE(handles_[2], -1);
    // The host learns of the close from the end of its connection, beside
    // opener 0's requests on another: wait until it has let the share go
    // (a refused request changes nothing).
    int rc = -EBUSY;
    poll_for([&] {
        rc = send(0, VARKEL_IOCTL_SET_LEB_WORD, &word);
        return rc != -EBUSY;
    });
    EXPECT_EQ(rc, 0);

    // The block device holds the channel (as an attach takes it): refused for
    // everyone, shares too; the holder's name is reported.
    ASSERT_EQ(vkl_channel_lock_exclusive(dev, "kcd0", 1), 0);
    all_refused(0, "the block device");
    EXPECT_EQ(send(2, VARKEL_IOCTL_CHANNEL_OPEN, &ch), -EBUSY);
    varkel_ioctl_product_info prod{};
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_PRODUCT_INFO, &prod), 0);
    EXPECT_STREQ(prod.holder, "kcd0");
    varkel_ioctl_status st{};
    ASSERT_EQ(send(0, VARKEL_IOCTL_GET_CHANNEL_STATUS, &st), 0);
    EXPECT_EQ(st.owner_kind, 1u);
    vkl_channel_unlock(dev);
    // A format's hold: device information is refused.
    ASSERT_EQ(vkl_channel_lock_exclusive(dev, "format", 2), 0);
    varkel_ioctl_device_info di{};
    EXPECT_EQ(send(0, VARKEL_IOCTL_GET_DEVICE_INFO, &di), -EINVAL);
    all_refused(2, "a format");
    vkl_channel_unlock(dev);

    // While the IOCTL lock is held the gate refuses them before any handler.
    pellix_board_chan_of(dev)->ioctl_lock_count.store(1);
    EXPECT_EQ(send(0, VARKEL_IOCTL_RESET_CHANNEL, &zero), -EINVAL);
    EXPECT_EQ(send(0, VARKEL_IOCTL_FORGET_LEB_MAP, nullptr), -EINVAL);
    pellix_board_chan_of(dev)->ioctl_lock_count.store(0);
    EXPECT_EQ(has_map(), 1u);

    // Nobody holds the channel: served.
    c3c = {0, 0, {}};
    EXPECT_EQ(send(0, VARKEL_IOCTL_CONTROL_3C, &c3c), 0);
    EXPECT_EQ(send(0, VARKEL_IOCTL_SET_CONTROL_0A, &zero), 0);
    EXPECT_EQ(send(0, VARKEL_IOCTL_RESET_CHANNEL, &zero), 0);
    EXPECT_EQ(send(0, VARKEL_IOCTL_FORGET_LEB_MAP, nullptr), 0);
    EXPECT_EQ(has_map(), 0u);
    EXPECT_EQ(send(0, VARKEL_IOCTL_CHECK_LEB_MAP, nullptr), 0);
    EXPECT_EQ(has_map(), 1u);
    // The clear reaches the manufacturing EEPROM only: any other bus address
    // is refused and nothing is written.
    const std::vector<uint8_t> kept = board(0).eeprom(0xA0);
    for (uint8_t other : {uint8_t(0xA8), uint8_t(0xB0), uint8_t(0x90), uint8_t(0x00)}) {
        varkel_ioctl_mid elsewhere = mid;
        elsewhere.location[0] = other;
        EXPECT_EQ(send(0, VARKEL_IOCTL_CLEAR_MID, &elsewhere), -EINVAL) << int(other);
    }
    EXPECT_EQ(board(0).eeprom(0xA0), kept);
    EXPECT_EQ(send(0, VARKEL_IOCTL_CLEAR_MID, &mid), 0);
    EXPECT_EQ(board(0).eeprom(0xA0), std::vector<uint8_t>(board(0).eeprom(0xA0).size(), 0xFF));
    EXPECT_TRUE(alive());
}

}  // namespace
