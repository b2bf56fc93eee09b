// The firmware update through the library's exports, against talvex_dax's
// simulated cards and archives built here: the whole card updated and
// restarted on the new firmware with its erase counts and log kept, pretend
// mode, a failure at each step (old or new firmware, never a dead card), the
// plan's refusals and setters, and a virtual-controller split and merge
// through the LEB backup.
#include "lib/api/dax.h"
#include "lib/api/dax_api.h"
#include "lib/core/dax_access.h"
#include "lib/core/dax_tvx.h"
#include "lib/core/tests/support/host_process.h"
#include "lib/fw/dax_fw_clock.h"
#include "lib/fw/dax_leb_backup.h"
#include "lib/fw/dax_nor_flash.h"
#include "lib/fw/dax_smp_boot.h"
#include "lib/fw/dax_update.h"
#include "lib/fw/tests/support/fw_card.h"
#include "lib/fw/tests/support/mcu_image.h"
#include "lib/fw/tests/support/zip_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>

using namespace talvex::test;

namespace {

host_process g_host;
// kcd0 a healthy small card, kcd1 one whose programming ports fail
// (fw-faults), kcd2 a small card of two modules that may be split.
constexpr size_t kCards = 3;
size_t g_control_devices = kCards;
const char* const kPart = "TV-SIM-100";

class update_environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        dax_fw_clock_set_virtual(true);
        // The small cards' format size (the split-and-merge test formats them).
        g_host.parameters = {{"FORMAT_CAPACITY_CLASS_MB", 300}};
        std::string reason;
        ASSERT_TRUE(g_host.start_machine({{"small", "", "TVUP00000001"},
                                          {"small", "fw-faults", "TVUP00000002"},
                                          {"small", "two-modules", "TVUP00000003"}},
                                         &reason))
            << reason;
        dax_error_record e{};
        ASSERT_EQ(dax_init(DAX_ACCESS_CODE, &e), 0u) << e.message;
    }
    void TearDown() override
    {
        dax_fini();
        EXPECT_TRUE(g_host.stop());
    }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new update_environment);

std::string card_dir(int card) { return g_host.root() + "/cards/card" + std::to_string(card); }

// Whole files in one read (the 32 MiB NOR image byte by byte costs seconds under the sanitizers).
std::vector<uint8_t> file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(in ? size_t(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
}

// A card image's settings changed since the cards last powered on.
bool g_power_on_due = false;

// Sets one key of a card image's card.ini ([board] faults); the card reads it at its next power-on.
void set_board_key(int card, const std::string& key, const std::string& value)
{
    const std::string path = card_dir(card) + "/card.ini";
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string before = text;
    const std::regex line("\n" + key + " *=[^\n]*");
    if (std::regex_search(text, line)) {
        text = std::regex_replace(text, line, "\n" + key + " = " + value);
    } else {
        const size_t at = text.find("[board]\n");
        ASSERT_NE(at, std::string::npos);
        text.insert(at + 8, key + " = " + value + "\n");
    }
    if (text == before) return;
    std::ofstream(path) << text;
    g_power_on_due = true;
}

void restart(size_t control_devices)
{
    dax_fini();
    std::string reason;
    ASSERT_TRUE(g_host.restart(control_devices, &reason)) << reason;
    g_control_devices = control_devices;
    g_power_on_due = false;
    dax_error_record e{};
    ASSERT_EQ(dax_init(DAX_ACCESS_CODE, &e), 0u) << e.message;
}

// The cards power on again when a test changed their settings since (a test
// that sets what an earlier test's restart already brought in costs none).
void power_on_if_due()
{
    if (g_power_on_due) restart(g_control_devices);
}

std::string as_text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

struct archive_spec {
    std::string fpga_version = "7.1.21.109600";
    bool fpga = true, dp = true, smp = true, ctrl = true, adapt = true, optrom = true, base = false;
    std::string ecc = "39";
    std::string rev = "7";
    std::string extra;  // more manifest lines of the part's section
};

const std::vector<uint8_t> kFuses = {0xFF, 0x00, 0xBE, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF};

// The archive's images: FPGA images for NOR, the management processor's
// application, both microcontrollers, an option ROM.
std::string make_archive(const std::string& name, const archive_spec& s)
{
    std::string info =
        "[fwinfo]\nversion = " + s.fpga_version +
        "\nname = talvex test firmware\ndesc = built by the update test\ndate = 20261201\nrev = " + s.rev +
        "\n"
        "[" +
        std::string(kPart) + "]\n";
    std::vector<zip_member> members;
    if (s.fpga) {
        info += "file = fpga.bin\nversion = " + s.fpga_version + "\nformat = bin\necc = " + s.ecc + "\n";
        members.emplace_back("fpga.bin", as_text(bytes_from(600, 5)), true);
    }
    if (s.dp) {
        info += "dpfile = fpga_dp.bin\ndpformat = bin\ndpecc = " + s.ecc + "\n";
        members.emplace_back("fpga_dp.bin", as_text(bytes_from(400, 6)), true);
    }
    if (s.smp) {
        info += "avrfile = smp.bin\navrversion = 1.2.9\n";
        members.emplace_back("smp.bin", as_text(bytes_from(200, 7)));
    }
    if (s.base) {
        info += "avrbasefile = base.bin\navrbaseversion = 1.2.9\n";
        members.emplace_back("base.bin", as_text(bytes_from(150, 11)));
    }
    if (s.ctrl) {
        info += "cntrpdifile = ctrl.img\ncntrpdiversion = 9.0.0.1\n";
        members.emplace_back("ctrl.img", as_text(mcu_image({{4, kFuses}, {1, bytes_from(700, 8)}})));
    }
    if (s.adapt) {
        info += "adaptpdifile = adapt.img\nadaptpdiversion = 9.0.0.2\n";
        members.emplace_back("adapt.img", as_text(mcu_image({{4, kFuses}, {1, bytes_from(200, 9)}})));
    }
    if (s.optrom) {
        info += "optromfile = optrom.bin\noptromversion = 2.0.1\noptrom = 1e00000\n";
        members.emplace_back("optrom.bin", as_text(bytes_from(5000, 10)));
    }
    info += s.extra;
    members.emplace(members.begin(), "INFO", info, true);
    const std::string path = g_host.root() + "/" + name + ".qwa";
    EXPECT_TRUE(write_file(path, zip_bytes(members)));
    return path;
}

// A card handle and an update handle on it, destroyed together.
struct update {
    dax_handle* card = nullptr;
    dax_handle* handle = nullptr;
    dax_error_record err{};
    dax_error_code created = 0;
    update(uint32_t slot, const char* archive, bool with_part = true)
    {
        EXPECT_EQ(dax_tvx_create_by_index(slot, &card, &err), 0u) << err.message;
        created = dax_tvx_update_create_from_qwa(card, archive, &handle, &err);
        if (handle && with_part) {
            EXPECT_EQ(dax_tvx_update_set_override_part_number(handle, kPart, &err), 0u);
        }
    }
    ~update()
    {
        if (handle) {
            EXPECT_EQ(dax_destroy(&handle, &err), 0u);
        }
        if (card) dax_destroy(&card, &err);
    }
    dax_error_code validate()
    {
        const dax_error_code c = dax_tvx_update_validate(handle, &err);
        return c;
    }
    // Starts, polls the progress to the end and collects the result.
    dax_error_code run(std::vector<uint32_t>* progress = nullptr)
    {
        EXPECT_EQ(dax_op_start(handle, &err), 0u);
        while (dax_op_is_running(handle)) {
            const uint32_t p = dax_op_get_progress_percent(handle);
            if (progress && (progress->empty() || progress->back() != p)) progress->push_back(p);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return dax_op_wait_for_result(handle, &err);
    }
    dax::tvx_update_handle* inner() { return dax::tvx_update_handle::downcast(dax_from_handle(handle)); }
};

struct card_firmware {
    uint32_t major, minor, micro, revision;
    bool operator==(const card_firmware&) const = default;
};

card_firmware running_firmware(uint32_t slot)
{
    update u(slot, nullptr, false);
    EXPECT_TRUE(u.handle) << u.err.message;
    if (!u.handle) return {};
    return {
        dax_tvx_update_fw_before_major_ver(u.handle, nullptr), dax_tvx_update_fw_before_minor_ver(u.handle, nullptr),
        dax_tvx_update_fw_before_micro_ver(u.handle, nullptr), dax_tvx_update_fw_before_revision(u.handle, nullptr)};
}

// What a card keeps across an update: erase counts and the media event log.
struct card_records {
    std::vector<uint32_t> counts;
    std::string log;
};

card_records records_of(uint32_t slot)
{
    card_records r;
    dax::tvx_handle* card = nullptr;
    dax_error_record e{};
    EXPECT_EQ(dax::tvx_handle::create_by_index(&card, &e, slot), 0u);
    std::unique_ptr<dax::tvx_handle> hold(card);
    EXPECT_EQ(card->open(&e), 0u);
    EXPECT_EQ(dax_leb_backup_collect_erase_counts(card, &r.counts, &e), 0u) << e.message;
    std::string xml;
    EXPECT_EQ(dax_mel_xml_from_device(card, &xml, &e), 0u) << e.message;
    EXPECT_EQ(dax_mel_xml_strip_actions(xml, &r.log), 0);
    card->close(nullptr);
    return r;
}

const card_firmware kFactory{7, 1, 20, 109500};
const card_firmware kNew{7, 1, 21, 109600};

TEST(FirmwareUpdate, PretendChangesNothingAndTheFullUpdateRunsTheNewFirmwareAfterARestart)
{
    const std::string path = make_archive("full", {});
    const card_records before = records_of(0);
    ASSERT_FALSE(before.counts.empty());
    ASSERT_EQ(running_firmware(0), kFactory);

    auto plan = [&](update& u) {
        ASSERT_TRUE(u.handle) << u.err.message;
        ASSERT_EQ(dax_tvx_update_set_optrom_nor_address(u.handle, DAX_NOR_OPTROM_DEFAULT, &u.err), 0u);
        ASSERT_EQ(dax_tvx_update_set_program_optrom(u.handle, 1, &u.err), 0u);
        ASSERT_EQ(u.validate(), 0u) << u.err.message;
        EXPECT_EQ(dax_tvx_update_fw_after_major_ver(u.handle, nullptr), 7u);
        EXPECT_EQ(dax_tvx_update_fw_after_micro_ver(u.handle, nullptr), 21u);
        EXPECT_EQ(dax_tvx_update_forcing_downgrade(u.handle, nullptr), 0);
        for (auto p : {dax::tvx_update_handle::FPGA, dax::tvx_update_handle::SMP, dax::tvx_update_handle::SMPCTRL,
                       dax::tvx_update_handle::SMPADAPT, dax::tvx_update_handle::OPTROM})
            EXPECT_TRUE(u.inner()->image_loaded(p)) << p;
    };
    const auto nor_before = file_bytes(card_dir(0) + "/nor.bin");
    {
        update u(0, path.c_str());
        plan(u);
        ASSERT_EQ(dax_tvx_update_set_pretend(u.handle, 1, &u.err), 0u);
        EXPECT_EQ(u.run(), 0u) << u.err.message;
        for (auto get : {dax_tvx_update_fpga_result, dax_tvx_update_smp_result, dax_tvx_update_ctrlpdi_result,
                         dax_tvx_update_adaptpdi_result, dax_tvx_update_optrom_result, dax_tvx_update_version_result})
            EXPECT_EQ(get(u.handle, nullptr), 1u);
        EXPECT_EQ(dax_tvx_update_smpbase_result(u.handle, nullptr), 0u);  // no base code in the archive
    }
    EXPECT_EQ(file_bytes(card_dir(0) + "/nor.bin"), nor_before);
    EXPECT_FALSE(std::filesystem::exists(card_dir(0) + "/smp_app.bin"));
    EXPECT_FALSE(std::filesystem::exists(card_dir(0) + "/fpga_firmware.bin"));

    {
        update u(0, path.c_str());
        plan(u);
        std::vector<uint32_t> progress;
        EXPECT_EQ(u.run(&progress), 0u) << u.err.message;
        for (auto get : {dax_tvx_update_fpga_result, dax_tvx_update_smp_result, dax_tvx_update_ctrlpdi_result,
                         dax_tvx_update_adaptpdi_result, dax_tvx_update_optrom_result, dax_tvx_update_version_result})
            EXPECT_EQ(get(u.handle, nullptr), 1u);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_LE(progress.empty() ? 0 : progress.back(), 100u);
    }
    const auto nor_after = file_bytes(card_dir(0) + "/nor.bin");
    EXPECT_NE(nor_after, nor_before);
    // The option ROM in NOR (kept inverted in the card image, erased reads 0):
    // the image, its trailer's magic, then the erased state to a whole 16 KiB.
    ASSERT_GE(nor_after.size(), size_t(DAX_NOR_OPTROM_DEFAULT) + 16384);
    std::vector<uint8_t> rom(nor_after.begin() + DAX_NOR_OPTROM_DEFAULT,
                             nor_after.begin() + DAX_NOR_OPTROM_DEFAULT + 16384);
    for (uint8_t& b : rom) b = uint8_t(~b);
    EXPECT_EQ(std::vector<uint8_t>(rom.begin(), rom.begin() + 5000), bytes_from(5000, 10));
    EXPECT_EQ(std::vector<uint8_t>(rom.begin() + 5000, rom.begin() + 5004),
              (std::vector<uint8_t>{0x01, 0xB0, 0x10, 0xEF}));
    EXPECT_EQ(std::vector<uint8_t>(rom.begin() + 5024, rom.end()), std::vector<uint8_t>(16384 - 5024, 0xFF));
    EXPECT_EQ(file_bytes(card_dir(0) + "/smp_app.bin").size(), 256u);  // two pages of the processor's flash

    restart(g_control_devices);
    EXPECT_EQ(running_firmware(0), kNew);
    const card_records after = records_of(0);
    EXPECT_EQ(after.counts, before.counts);
    EXPECT_EQ(after.log, before.log);
    // The same archive again: the FPGA image is not newer and is left out,
    // unless the caller forces it (a downgrade the plan reports).
    update again(0, path.c_str());
    EXPECT_EQ(again.validate(), 0u);
    EXPECT_FALSE(again.inner()->image_loaded(dax::tvx_update_handle::FPGA));
    ASSERT_EQ(dax_tvx_update_set_bypass_check(again.handle, 1, &again.err), 0u);
    EXPECT_TRUE(again.inner()->image_loaded(dax::tvx_update_handle::FPGA));
    EXPECT_EQ(dax_tvx_update_forcing_downgrade(again.handle, nullptr), 1);
}

uint64_t result_of(dax_handle* h, dax::tvx_update_handle::part p)
{
    switch (p) {
    case dax::tvx_update_handle::FPGA: return dax_tvx_update_fpga_result(h, nullptr);
    case dax::tvx_update_handle::SMPBASE: return dax_tvx_update_smpbase_result(h, nullptr);
    case dax::tvx_update_handle::SMP: return dax_tvx_update_smp_result(h, nullptr);
    case dax::tvx_update_handle::SMPCTRL: return dax_tvx_update_ctrlpdi_result(h, nullptr);
    case dax::tvx_update_handle::SMPADAPT: return dax_tvx_update_adaptpdi_result(h, nullptr);
    case dax::tvx_update_handle::OPTROM: return dax_tvx_update_optrom_result(h, nullptr);
    case dax::tvx_update_handle::VERSION: return dax_tvx_update_version_result(h, nullptr);
    default: return 99;
    }
}

void only(update& u, std::initializer_list<dax_error_code (*)(dax_handle*, uint8_t, dax_error_record*)> off)
{
    for (auto set : off) ASSERT_EQ(set(u.handle, 0, &u.err), 0u);
}

std::unique_ptr<dax::tvx_handle> open_card(uint32_t slot)
{
    dax::tvx_handle* card = nullptr;
    EXPECT_EQ(dax::tvx_handle::create_by_index(&card, nullptr, slot), 0u);
    return std::unique_ptr<dax::tvx_handle>(card);
}

// Whether the management processor's application and base code answer at
// their run addresses (neither is left in its boot loader). The bus is the
// driver's unless this process holds the card's request lock.
bool processor_runs(uint32_t slot)
{
    fw_card card(slot);
    dax_register_context* c = &card.ctx;
    return card.device && dax_smp_answers(c, DAX_SMP_APP) && dax_smp_answers(c, DAX_SMP_BASE_APP) &&
           !dax_smp_answers(c, DAX_SMP_BOOT) && !dax_smp_answers(c, DAX_SMP_BASE_BOOT);
}

// The fw-faults card: its FPGA's second place never erases, both boot
// loaders (the application's and the base code's) refuse seven pages, its
// NVM controller stays busy once, twelve pieces for the adapter
// microcontroller are lost. Each failing part reports 2 while the others go
// on; the card keeps running the firmware it had until a run succeeds, and
// then the new one.
TEST(FirmwareUpdate, AFailureAtEachStepLeavesTheOldOrTheNewFirmwareNeverADeadCard)
{
    using P = dax::tvx_update_handle;
    archive_spec spec;
    spec.base = true;
    const std::string path = make_archive("faults", spec);
    {
        update u(1, path.c_str());
        ASSERT_EQ(u.validate(), 0u) << u.err.message;
        ASSERT_EQ(dax_tvx_update_set_nor_address(u.handle, DAX_NOR_FPGA_LARGE, &u.err), 0u);
        ASSERT_TRUE(u.inner()->image_loaded(P::SMPBASE));
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(u.run(), uint64_t(DAX_ERR_FIRMWARE_PROGRAMMING_FAILED));
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_STREQ(u.err.message, "Firmware programming failure.");
        const std::pair<P::part, uint64_t> want[] = {{P::FPGA, 2},     {P::SMPBASE, 2}, {P::SMP, 2},    {P::SMPCTRL, 2},
                                                     {P::SMPADAPT, 2}, {P::OPTROM, 0},  {P::VERSION, 1}};
        for (const auto& [part, r] : want) EXPECT_EQ(result_of(u.handle, part), r) << part;
    }
    EXPECT_FALSE(std::filesystem::exists(card_dir(1) + "/fpga_firmware.bin"));
    EXPECT_EQ(running_firmware(1), kFactory);
    EXPECT_TRUE(processor_runs(1));
    {
        // The faults are spent: the same plan now programs every part.
        update u(1, path.c_str());
        EXPECT_EQ(u.run(), 0u) << u.err.message;
        for (P::part part : {P::FPGA, P::SMPBASE, P::SMP, P::SMPCTRL, P::SMPADAPT, P::VERSION})
            EXPECT_EQ(result_of(u.handle, part), 1u) << part;
    }
    EXPECT_TRUE(processor_runs(1));
    std::vector<uint8_t> base = bytes_from(150, 11);
    base.resize(256, 0xFF);  // two whole pages
    EXPECT_EQ(file_bytes(card_dir(1) + "/smp_base.bin"), base);
    const std::vector<uint8_t> adapter = file_bytes(card_dir(1) + "/adapter_mcu.bin"), app = bytes_from(200, 9);
    ASSERT_GE(adapter.size(), app.size());
    EXPECT_EQ(std::vector<uint8_t>(adapter.begin(), adapter.begin() + long(app.size())), app);
    {
        // An option-ROM target the caller names inside the FPGA's area is refused at the write.
        update u(1, path.c_str());
        only(u, {dax_tvx_update_set_program_fpga, dax_tvx_update_set_program_smp, dax_tvx_update_set_program_ctrlpdi,
                 dax_tvx_update_set_program_adaptpdi});
        ASSERT_EQ(dax_tvx_update_set_optrom_nor_address(u.handle, DAX_NOR_FPGA_LARGE, &u.err), 0u);
        ASSERT_EQ(dax_tvx_update_set_program_optrom(u.handle, 1, &u.err), 0u);
        ASSERT_EQ(u.validate(), 0u) << u.err.message;
        testing::internal::CaptureStderr();
        EXPECT_EQ(u.run(), uint64_t(DAX_ERR_UEFI_PROGRAMMING_FAILED));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(result_of(u.handle, P::OPTROM), 2u);
        EXPECT_EQ(result_of(u.handle, P::VERSION), 1u);
    }
    // Next power-on: the version record's block no longer erases on kcd1,
    // nor the LEB backup's on kcd2; the other faults are gone.
    for (const char* key : {"fault_jtag_verify", "fault_boot_nak", "fault_nvm_busy", "fault_read_claim",
                            "fault_base_nak", "fault_adapter_drop"})
        set_board_key(1, key, "0");
    set_board_key(1, "fault_nor_erase", "0x1DC0000");
    set_board_key(2, "fault_nor_erase", "0x1DE0000");
    restart(kCards);
    EXPECT_EQ(running_firmware(1), kNew);
    {
        // A record that differs from the one in NOR (another archive revision) must be written.
        archive_spec next;
        next.rev = "8";
        const std::string other = make_archive("faults-rev8", next);
        update u(1, other.c_str());
        only(u,
             {dax_tvx_update_set_program_smp, dax_tvx_update_set_program_ctrlpdi, dax_tvx_update_set_program_adaptpdi});
        ASSERT_EQ(dax_tvx_update_set_bypass_check(u.handle, 1, &u.err), 0u);
        testing::internal::CaptureStderr();
        EXPECT_EQ(u.run(), uint64_t(DAX_ERR_FW_VERSION_PROGRAMMING_FAILED));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(result_of(u.handle, P::FPGA), 1u);
        EXPECT_EQ(result_of(u.handle, P::VERSION), 2u);
    }
}

// The card's EEPROMs, where a controller change is written for the next start.
std::vector<std::vector<uint8_t>> eeproms(int card)
{
    std::vector<std::vector<uint8_t>> all;
    for (const char* name : {"/eeprom_a0.bin", "/eeprom_a8.bin", "/eeprom_b0.bin"})
        all.push_back(file_bytes(card_dir(card) + name));
    return all;
}

// A split whose LEB backup cannot be stored is not carried out: no part is
// programmed and the controllers stay as they are (nothing written where the
// card keeps its controller layout for the next start).
TEST(FirmwareUpdate, ASplitIsNotConfiguredWithoutItsBackupInNor)
{
    set_board_key(2, "fault_nor_erase", "0x1DE0000");
    power_on_if_due();
    const std::string path = make_archive("split", {});
    const auto layout = eeproms(2);
    ASSERT_FALSE(layout[0].empty());
    update u(2, path.c_str());
    ASSERT_EQ(u.validate(), 0u) << u.err.message;
    ASSERT_EQ(dax_tvx_update_set_virtual_controller_convert(u.handle, 2, &u.err), 0u);
    ASSERT_EQ(u.validate(), 0u) << u.err.message;
    ASSERT_TRUE(u.inner()->vc_change_planned());
    ASSERT_NE(u.inner()->leb_backup(), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(u.run(), uint64_t(DAX_ERR_FIRMWARE_PROGRAMMING_FAILED));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(dax_tvx_update_fpga_result(u.handle, nullptr), 0u);
    EXPECT_EQ(dax_tvx_update_version_result(u.handle, nullptr), 0u);
    EXPECT_EQ(eeproms(2), layout);
    // The backup's block erases again from the next start on.
    set_board_key(2, "fault_nor_erase", "0");
}

// A change asked for and taken back leaves the layout alone; the plan's
// refusals and the setters' rules.
TEST(FirmwareUpdate, ThePlanFollowsTheSettersAndRefusesWhatTheCardCannotDo)
{
    using P = dax::tvx_update_handle;
    const std::string path = make_archive("plan", {});
    {
        update u(2, path.c_str());
        ASSERT_EQ(dax_tvx_update_set_virtual_controller_convert(u.handle, 2, &u.err), 0u);
        ASSERT_TRUE(u.inner()->vc_change_planned());
        ASSERT_EQ(dax_tvx_update_set_virtual_controller_convert(u.handle, 0, &u.err), 0u);
        EXPECT_FALSE(u.inner()->vc_change_planned());
        EXPECT_EQ(u.inner()->leb_backup(), nullptr);
        EXPECT_TRUE(u.inner()->image_loaded(P::FPGA));
    }
    {
        update u(0, path.c_str());  // eight pads: no virtual controllers
        ASSERT_EQ(dax_tvx_update_set_virtual_controller_convert(u.handle, 2, &u.err), 0u);
        EXPECT_EQ(u.validate(), uint64_t(DAX_ERR_VIRTUAL_CONTROLLERS_NOT_SUPPORTED));
        EXPECT_FALSE(u.inner()->vc_change_planned());
    }
    {
        update u(0, path.c_str());
        EXPECT_FALSE(dax_tvx_update_has_optrom_result(u.handle, nullptr));
        EXPECT_EQ(dax_tvx_update_fpga_result(u.handle, nullptr), 0u);
        ASSERT_TRUE(u.inner()->image_loaded(P::SMP));
        ASSERT_EQ(dax_tvx_update_set_program_smp(u.handle, 0, &u.err), 0u);
        EXPECT_FALSE(u.inner()->image_loaded(P::SMP));
        ASSERT_EQ(dax_tvx_update_set_wipe_optrom(u.handle, 1, &u.err), 0u);
        EXPECT_EQ(dax_tvx_update_set_program_optrom(u.handle, 0, &u.err), 0u);
        dax::handle_base* h = dax_from_handle(u.handle);
        uint8_t v = 9;
        EXPECT_TRUE(h->get_u8_value(DAX_ATTR_TVX_UPDATE_WIPE_OPTROM, &v) && v == 1);
        EXPECT_EQ(dax_tvx_update_set_program_optrom(u.handle, 1, &u.err), 0u);
        EXPECT_TRUE(h->get_u8_value(DAX_ATTR_TVX_UPDATE_WIPE_OPTROM, &v) && v == 0);
        EXPECT_EQ(dax_tvx_update_set_program_version(u.handle, 1, &u.err), uint64_t(DAX_ERR_ATTRIBUTE_NOT_SETTABLE));
        EXPECT_EQ(dax_tvx_update_set_optrom_arch(u.handle, 1, &u.err), uint64_t(DAX_ERR_ATTRIBUTE_NOT_SETTABLE));
        EXPECT_EQ(dax_tvx_update_set_attached_update_enabled(u.handle, 1, &u.err),
                  uint64_t(DAX_ERR_FEATURE_NOT_IN_HARDWARE));
        EXPECT_NE(std::strstr(u.err.message, "attached update"), nullptr) << u.err.message;
        // The card reports no option-ROM base and the caller named no address.
        EXPECT_EQ(u.validate(), uint64_t(DAX_ERR_UEFI_NOT_SUPPORTED));
    }
    {
        update u(0, path.c_str());
        ASSERT_EQ(dax_tvx_update_set_override_part_number(u.handle, "TV-OTHER", &u.err), 0u);
        EXPECT_EQ(u.validate(), uint64_t(DAX_ERR_QWA_NO_FIRMWARE_FOR_PART));
        ASSERT_EQ(dax_tvx_update_set_override_part_number(u.handle, kPart, &u.err), 0u);
        EXPECT_EQ(u.validate(), 0u) << u.err.message;
    }
    {
        update u(0, nullptr, false);  // no archive: nothing to do
        ASSERT_TRUE(u.handle);
        EXPECT_EQ(u.validate(), uint64_t(DAX_ERR_FIRMWARE_UP_TO_DATE)) << u.err.message;  // the card's own part number
        ASSERT_EQ(dax_tvx_update_set_override_part_number(u.handle, kPart, &u.err), 0u);
        EXPECT_EQ(u.validate(), uint64_t(DAX_ERR_FIRMWARE_UP_TO_DATE));
        EXPECT_EQ(dax_op_start(u.handle, &u.err), 0u);
        EXPECT_EQ(dax_op_wait_for_result(u.handle, &u.err), uint64_t(DAX_ERR_FIRMWARE_UP_TO_DATE));
    }
    const std::string junk = g_host.root() + "/junk.qwa";
    std::ofstream(junk) << "not a zip";
    const struct {
        const char* path;
        dax_error_code code;
    } bad[] = {{"/nonexistent/archive.qwa", DAX_ERR_QWA_FILE_NOT_FOUND}, {junk.c_str(), DAX_ERR_QWA_FILE_INVALID}};
    for (const auto& b : bad) {
        update u(0, b.path, false);
        EXPECT_EQ(u.created, b.code) << b.path;
        EXPECT_EQ(u.handle, nullptr);
    }
    dax_error_record e{};
    dax_handle* card = nullptr;
    ASSERT_EQ(dax_tvx_create_by_index(0, &card, &e), 0u);
    EXPECT_EQ(dax_tvx_update_validate(card, &e), uint64_t(DAX_ERR_INVALID_HANDLE));
    dax_destroy(&card, &e);
}

TEST(FirmwareUpdate, TheMergeSiblingSitsAtTheSameWholePciLocation)
{
    const struct {
        const char *a, *b;
        bool same;
    } rows[] = {{"01:00.0", "01:00.0", true},
                {"01:00.0", "01:01.0", false},
                {"01:00.0", "101:00.0", false},
                {"01:00.0", "01:00.1", false},
                {"", "", false},
                {"01:00.0", nullptr, false}};
    for (const auto& r : rows) EXPECT_EQ(dax::dax_update_same_location(r.a, r.b), r.same) << r.a;
}

dax_leb_payload inflate_image(const std::vector<uint8_t>& image)
{
    std::vector<uint8_t> raw(DAX_LEB_INFLATE_BYTES);
    uint32_t length = uint32_t(raw.size());
    dax_leb_payload p;
    EXPECT_EQ(dax_leb_backup_inflate(image.data(), raw.data(), &length), 0);
    EXPECT_EQ(dax_leb_backup_unpack_payload(raw.data(), length, &p), 0);
    return p;
}

// The backup of real cards: built, refused by another card before anything
// is written, merged from two devices.
TEST(LebBackup, ABackupGoesBackOnlyIntoItsOwnCard)
{
    const card_records zero = records_of(0), one = records_of(1);
    std::vector<uint8_t> image(DAX_LEB_BACKUP_BYTES);
    dax_error_record e{};
    auto card0 = open_card(0), card1 = open_card(1);
    ASSERT_EQ(dax_leb_backup_save(card0.get(), &e, image.data()), 0u) << e.message;
    const dax_leb_payload p = inflate_image(image);
    EXPECT_EQ(p.counts, zero.counts);
    EXPECT_EQ(p.xml, zero.log);
    EXPECT_EQ(dax_mel_xml_serial(p.xml).rfind("TVUP00000001", 0), 0u);  // the board serial

    EXPECT_EQ(dax_leb_backup_restore(card1.get(), &e, image.data(), false, 0), uint64_t(DAX_ERR_INTERNAL_FAILURE));
    EXPECT_NE(std::strstr(e.message, "another card"), nullptr) << e.message;
    EXPECT_EQ(records_of(1).counts, one.counts);
    // Split for the second controller, the image names another device.
    EXPECT_EQ(dax_leb_backup_restore(card0.get(), &e, image.data(), true, 1), uint64_t(DAX_ERR_INTERNAL_FAILURE));
    const std::vector<uint8_t> erased(DAX_LEB_BACKUP_BYTES, 0xFF);
    EXPECT_EQ(dax_leb_backup_restore(card0.get(), &e, erased.data(), false, 0),
              uint64_t(DAX_ERR_VIRTUAL_CONTROLLER_CHANGE_FAILED));
    // Its own card takes it past the identity check; the driver takes a
    // history record only while a controller change is pending.
    EXPECT_EQ(dax_leb_backup_restore(card0.get(), &e, image.data(), false, 0),
              uint64_t(DAX_ERR_VIRTUAL_CONTROLLER_CHANGE_FAILED));
    const card_records again = records_of(0);
    EXPECT_EQ(again.counts, zero.counts);
    EXPECT_EQ(again.log, zero.log);

    ASSERT_EQ(dax_leb_backup_save_pair(card0.get(), card1.get(), &e, image.data()), 0u) << e.message;
    const dax_leb_payload m = inflate_image(image);
    std::vector<uint32_t> want;
    ASSERT_EQ(dax_leb_backup_merge_erase_counts(zero.counts, one.counts, &want), 0);
    EXPECT_EQ(m.counts, want);
    EXPECT_EQ(dax_mel_xml_serial(m.xml), dax_mel_xml_serial(p.xml));
}

// Formats a card through the library (which first restores the LEB backup
// when the card comes up from a controller change); the result.
dax_error_code format_card(uint32_t slot, std::string* message)
{
    dax_handle* card = nullptr;
    dax_handle* op = nullptr;
    dax_error_record e{};
    EXPECT_EQ(dax_tvx_create_by_index(slot, &card, &e), 0u) << e.message;
    EXPECT_EQ(dax_tvx_format_create(card, &op, &e), 0u) << e.message;
    dax_op_start(op, &e);
    dax_op_wait_for_result(op, &e);
    *message = e.message;
    dax_destroy(&op, nullptr);
    dax_destroy(&card, nullptr);
    return e.code;
}

// The card came up from a controller change it has not finished (the driver
// found pads the old layout used): attach waits for the format.
bool change_pending(uint32_t slot)
{
    dax_handle* card = nullptr;
    dax_error_record e{};
    EXPECT_EQ(dax_tvx_create_by_index(slot, &card, &e), 0u) << e.message;
    const bool pending = dax_has_upgrade_in_progress(card, &e) && dax_upgrade_in_progress(card, &e);
    dax_destroy(&card, nullptr);
    return pending;
}

// Each LEB's erase count came through: at least what it was, and only the
// erases done since (the format's, the map's rewrites) on top.
void expect_counts_kept(const std::vector<uint32_t>& before, const std::vector<uint32_t>& after, uint32_t erases)
{
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); i++) {
        EXPECT_GE(after[i], before[i]) << "LEB " << i;
        EXPECT_LE(after[i], before[i] + erases) << "LEB " << i;
    }
}

// The card's own split and merge through the update: each writes the LEB
// backup (128 KiB through the NOR window) and the cards are formatted five
// times (about a minute and a half under the sanitizers), so the pair runs
// when TALVEX_FW_LONG is set. The split card comes up as two
// controllers on half the pads each, the merged one on all of them again;
// each sees the change unfinished (pads the old layout used) and takes the
// backup back in the format that follows: history, erase counts and event
// log, split for each controller and merged again.
TEST(LebBackup, ASplitAndAMergeThroughTheUpdateKeepWhatTheCardHad)
{
    if (!std::getenv("TALVEX_FW_LONG")) GTEST_SKIP() << "set TALVEX_FW_LONG to run";
    restart(kCards);  // the backup's block erases again
    const std::string path = make_archive("vc", {});
    // Erase counts of two and more to keep (beyond the map's own two LEBs),
    // so that counts kept differ from those of one fresh format.
    for (int i = 0; i < 2; i++) {
        std::string message;
        ASSERT_EQ(format_card(2, &message), 0u) << message;
    }
    const card_records before = records_of(2);
    ASSERT_GT(before.counts.size(), 2u);
    ASSERT_GE(*std::min_element(before.counts.begin() + 2, before.counts.end()), 2u)
        << testing::PrintToString(before.counts);
    {
        update u(2, path.c_str());
        ASSERT_EQ(dax_tvx_update_set_virtual_controller_convert(u.handle, 2, &u.err), 0u);
        ASSERT_EQ(u.validate(), 0u) << u.err.message;
        ASSERT_EQ(u.run(), 0u) << u.err.message;
        EXPECT_EQ(dax_tvx_update_fpga_result(u.handle, nullptr), 1u);
    }
    restart(kCards + 1);
    for (uint32_t slot : {2u, 3u}) {
        SCOPED_TRACE(slot);
        ASSERT_TRUE(change_pending(slot));
        std::string message;
        EXPECT_EQ(format_card(slot, &message), 0u) << message;
        EXPECT_FALSE(change_pending(slot));
    }
    const card_records split = records_of(2);
    expect_counts_kept(before.counts, split.counts, 3);
    expect_counts_kept(before.counts, records_of(3).counts, 3);
    {
        update u(2, path.c_str());
        ASSERT_EQ(dax_tvx_update_set_virtual_controller_convert(u.handle, 1, &u.err), 0u);
        ASSERT_EQ(u.validate(), 0u) << u.err.message;
        ASSERT_TRUE(u.inner()->vc_change_planned());
        ASSERT_EQ(u.run(), 0u) << u.err.message;
    }
    restart(kCards);
    ASSERT_TRUE(change_pending(2));
    std::string message;
    EXPECT_EQ(format_card(2, &message), 0u) << message;
    EXPECT_FALSE(change_pending(2));
    expect_counts_kept(split.counts, records_of(2).counts, 3);
}

}  // namespace
