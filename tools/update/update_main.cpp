// vkl-update-pellix: updates the firmware of the cards from a firmware
// archive (one update operation per card, all running at once), lists an
// archive, or clears a card's request lock.
#include "tools/common/option_parser.h"
#include "tools/common/tool_frame.h"

#include "lib/core/dax_devctl.h"
#include "lib/fw/dax_prog.h"
#include "lib/fw/dax_qwa.h"
#include "lib/api/dax_api.h"
#include "lib/core/dax_tvx.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct options {
    bool everything = true;
    bool fpga = false, smp = false, smpbase = false, ctrl = false, adapt = false, optrom = false, optrom_clear = false;
    uint64_t bypass = 0;
    bool force = false, split = false, merge = false, attached = false, pretend = false, list = false;
    bool clear_lock = false, quiet = false, all_yes = false;
    bool nor_given = false, optrom_nor_given = false;
    uint32_t nor = 0, optrom_nor = 0;
    const char* part = nullptr;
    const char* archive = nullptr;
    std::vector<const char*> devices;
};

// Long options without a short letter return 1 to 17 in this order.
enum : int {
    O_NORADDR = 1,
    O_FPGA,
    O_SMP,
    O_SMPBASE,
    O_BYPASS_ECC,
    O_BYPASS_BARRIER,
    O_BYPASS_UPTODATE,
    O_CTRL_PDI,
    O_ADAPTER_PDI,
    O_OPTROM,
    O_OPTROM_CLEAR,
    O_NOR_OPTROM,
    O_SPLIT,
    O_MERGE,
    O_ATTACHED,
    O_ENABLE_UEFI,
    O_DISABLE_UEFI,
};

const vkl::option kLongOptions[] = {
    {"help", 0, nullptr, 'h'},
    {"force", 0, nullptr, 'f'},
    {"pretend", 0, nullptr, 'p'},
    {"part", 1, nullptr, 'P'},
    {"list", 0, nullptr, 'l'},
    {"clear-lock", 0, nullptr, 'c'},
    {"quiet", 0, nullptr, 'q'},
    {"version", 0, nullptr, 'v'},
    {"device", 1, nullptr, 'd'},
    {"all-yes", 0, nullptr, 'y'},
    {"NORaddr", 1, nullptr, O_NORADDR},
    {"fpga", 0, nullptr, O_FPGA},
    {"smp", 0, nullptr, O_SMP},
    {"smpbase", 0, nullptr, O_SMPBASE},
    {"bypass-ecc", 0, nullptr, O_BYPASS_ECC},
    {"bypass-barrier", 0, nullptr, O_BYPASS_BARRIER},
    {"bypass-uptodate", 0, nullptr, O_BYPASS_UPTODATE},
    {"ctrl-pdi", 0, nullptr, O_CTRL_PDI},
    {"adapter-pdi", 0, nullptr, O_ADAPTER_PDI},
    {"optrom", 0, nullptr, O_OPTROM},
    {"optrom-clear", 0, nullptr, O_OPTROM_CLEAR},
    {"NOROptRomAddr", 1, nullptr, O_NOR_OPTROM},
    {"split", 0, nullptr, O_SPLIT},
    {"merge", 0, nullptr, O_MERGE},
    {"attached", 0, nullptr, O_ATTACHED},
    {"enable-uefi", 0, nullptr, O_ENABLE_UEFI},
    {"disable-uefi", 0, nullptr, O_DISABLE_UEFI},
    {nullptr, 0, nullptr, 0},
};

void usage(FILE* out, const char* program)
{
    tool::print_banner(out, program);
    std::fprintf(out, "Summary: %s is a tool for updating Pellix firmware\n", program);
    std::fprintf(out, "   Note: %s MUST NOT be used while the Pellix is attached\n", program);
    std::fprintf(out, "\n");
    std::fprintf(out, "Usage: %s [OPTION] qwafile\n", program);
    std::fputs(
        "   The default action is to upgrade all Varkel devices with firmware\n   contained in the qwafile.\n"
        "   -h, --help                      help message (this screen)\n"
        "   -f, --force                     force upgrade (bypass all validation) \n"
        "                                     (may result in data loss)\n"
        "   --bypass-ecc                    bypasses ECC compatibility validation \n"
        "   --bypass-barrier                bypasses barrier version validation \n"
        "   --bypass-uptodate               bypasses already up to date validation \n"
        "   --split                         split into virtual controllers \n"
        "   --merge                         merge virtual controllers \n"
        "   -y, --all-yes                   confirm all warning messages \n"
        "   -d, --device                    specify a device to update (ex: /dev/kcd0)\n"
        "   -p, --pretend                   show what updates would be done\n"
        "                                     (firmware will not be modified)\n"
        "   -l, --list                      list the firmware available in the archive\n"
        "   -c, --clear-lock                clears locks placed on a device\n"
        "   -q, --quiet                     quiet mode - do not show update progress\n"
        "   -v, --version                   display version information\n",
        out);
}

// A NOR address: 0x hex, 0 octal, else decimal; the whole text, 32 bits.
bool parse_address(const char* text, uint32_t* out)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (!*text || *end || errno || v > 0xFFFFFFFFull || text[0] == '-') return false;
    *out = uint32_t(v);
    return true;
}

// 0 to go on, else the exit code (the message printed).
int parse(int argc, char** argv, const char* program, options* o)
{
    vkl::option_parser parser;
    for (;;) {
        const int c = parser.getopt_long(argc, argv, "hfd:pqyP:clvd:", kLongOptions);
        if (c == -1) break;
        switch (c) {
        case 'h': usage(stdout, program); return -tool::kExitOk - 1000;
        case 'f':
            o->force = true;
            o->bypass = 7;
            break;
        case 'p': o->pretend = true; break;
        case 'P': o->part = parser.optarg; break;
        case 'l': o->list = true; break;
        case 'c': o->clear_lock = true; break;
        case 'q': o->quiet = true; break;
        case 'v': std::fprintf(stderr, "%s\n", tool::kVersionText); return -tool::kExitOk - 1000;
        case 'd': o->devices.push_back(parser.optarg); break;
        case 'y': o->all_yes = true; break;
        case O_NORADDR:
        case O_NOR_OPTROM: {
            uint32_t v = 0;
            if (!parse_address(parser.optarg, &v)) {
                std::fprintf(stderr, "Error: invalid NOR address '%s'.\n", parser.optarg);
                usage(stderr, program);
                return tool::kExitUsage;
            }
            (c == O_NORADDR ? o->nor : o->optrom_nor) = v;
            (c == O_NORADDR ? o->nor_given : o->optrom_nor_given) = true;
            break;
        }
        case O_FPGA:
            o->fpga = true;
            o->everything = false;
            break;
        case O_SMP:
            o->smp = true;
            o->everything = false;
            break;
        case O_SMPBASE:
            o->smpbase = true;
            o->everything = false;
            break;
        case O_BYPASS_ECC: o->bypass |= 2; break;
        case O_BYPASS_BARRIER: o->bypass |= 4; break;
        case O_BYPASS_UPTODATE: o->bypass |= 1; break;
        case O_CTRL_PDI:
            o->ctrl = true;
            o->everything = false;
            break;
        case O_ADAPTER_PDI:
            o->adapt = true;
            o->everything = false;
            break;
        case O_OPTROM:
            o->optrom = true;
            o->optrom_clear = false;
            o->everything = false;
            break;
        case O_OPTROM_CLEAR:
        case O_DISABLE_UEFI:
            o->optrom_clear = true;
            o->optrom = false;
            o->clear_lock = false;
            o->everything = false;
            break;
        case O_SPLIT: o->split = true; break;
        case O_MERGE: o->merge = true; break;
        case O_ATTACHED: o->attached = true; break;
        case O_ENABLE_UEFI:
            o->optrom = true;
            o->optrom_clear = false;
            break;
        default: usage(stderr, program); return tool::kExitUsage;
        }
    }
    const int positional = argc - parser.optind;
    if (o->optrom_clear) {
        if (positional > 0) o->archive = argv[parser.optind];
    } else if (positional != 1) {
        usage(stderr, program);
        return tool::kExitUsage;
    } else {
        o->archive = argv[parser.optind];
    }
    const char* error = nullptr;
    if (o->part && o->devices.empty())
        error = "Error: you must specify a device (using -s or -d) when using -P\n";
    else if (o->force && o->devices.empty())
        error = "Error: you must specify a device (using -s or -d) when using -f.\n";
    else if (o->split && o->merge)
        error = "Error: you cannot split and merge a drive at the same time.\n";
    else if ((o->split || o->merge) && o->attached)
        error = "Error: you cannot split or merge a drive when performing an attached update.\n";
    else if (o->attached && o->optrom_clear)
        error = "Error: you cannot perform an attached update when disabling UEFI.\n";
    if (error) {
        std::fputs(error, stderr);
        return tool::kExitUsage;
    }
    if (o->attached && !o->quiet)
        std::fputs("Note: The --attached option is no longer required and will be removed in a future release.\n",
                   stdout);
    return 0;
}

int list_archive(const options& o)
{
    qwa_archive a{};
    if (dax_qwa_open(&a, o.archive) != 0) {
        std::fprintf(stderr, "Error %s does not appear to be a valid firmware archive\n", o.archive);
        return tool::kExitFailure;
    }
    dax_qwa_print_info(&a);
    dax_qwa_close(&a);
    return tool::kExitOk;
}

// Whether an update is running on the card: the run sets the card's update
// flag while it programs.
bool update_running(const char* name)
{
    dax::tvx_handle* card = nullptr;
    if (dax::tvx_handle::create_by_path(&card, nullptr, name) != 0 || !card) return false;
    bool running = false;
    if (card->open(nullptr) == 0 && card->open_register_access(nullptr) == 0 && card->register_access()) {
        running = (dax_prog_read(card->register_access(), DAX_PROG_UPDATE_FLAG) & 1) != 0;
        card->close_register_access(nullptr);
    }
    card->close(nullptr);
    delete card;
    return running;
}

int clear_locks(const options& o)
{
    if (o.devices.empty()) {
        std::fputs("Error: you must specify a device (using -d) when using -c to clear locks.\n", stderr);
        return tool::kExitUsage;
    }
    for (const char* name : o.devices) {
        dax_handle* lock = nullptr;
        dax_error_record e{};
        if (dax_tvx_ioctl_lock_create_by_name(name, &lock, &e) != 0 || !lock) {
            std::fprintf(stderr, "Error: Could not find device '%s'.\n", name);
            return tool::kExitFailure;
        }
        // Another process's running update keeps its lock: taking it away
        // would let configuration requests in while the firmware is written.
        uint8_t held = 0;
        const uint32_t owner = dax_tvx_ioctl_lock_owner_pid(lock, &e);
        if (dax_tvx_ioctl_lock_query(lock, &held, &e) == 0 && held && owner != uint32_t(getpid()) &&
            update_running(name)) {
            std::fprintf(stderr, "Error: a firmware update is running on '%s'; its lock is not cleared.\n", name);
            dax_destroy(&lock, &e);
            return tool::kExitBusy;
        }
        if (dax_tvx_ioctl_lock_clear_lock(lock, &e) != 0) {
            // The handle is made from the name alone: a card that is not
            // there shows at the first request.
            if (e.code == DAX_ERR_DEVICE_NOT_FOUND)
                std::fprintf(stderr, "Error: Could not find device '%s'.\n", name);
            else
                std::fputs("Error: failed to clear the lock.\n", stderr);
            dax_destroy(&lock, &e);
            return tool::kExitFailure;
        }
        dax_destroy(&lock, &e);
    }
    return tool::kExitOk;
}

volatile sig_atomic_t g_interrupted = 0;

// Ctrl-C goes to the frame's console handler (swallowed, the notice shown
// by the poll loop) and is remembered here, to say at the end that it came
// (a quiet run shows no notice).
extern "C" void on_interrupt(int)
{
    g_interrupted = 1;
    (void)tool::console_ctrl_handler(0);
}

void install_interrupt_record()
{
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

// Every part whose programming failed, so that the user knows which parts
// kept their old firmware (the microcontrollers too: a run where only they
// failed would otherwise name nothing).
std::string failed_parts(dax_handle* h)
{
    std::string out;
    const struct {
        uint64_t (*get)(dax_handle*, dax_error_record*);
        const char* name;
    } parts[] = {{dax_tvx_update_fpga_result, "FPGA"},         {dax_tvx_update_smpbase_result, "SMPBASE"},
                 {dax_tvx_update_smp_result, "SMP"},           {dax_tvx_update_ctrlpdi_result, "SMPCTRL"},
                 {dax_tvx_update_adaptpdi_result, "SMPADAPT"}, {dax_tvx_update_optrom_result, "OPTROM"},
                 {dax_tvx_update_version_result, "VERSION"}};
    for (const auto& p : parts)
        if (p.get(h, nullptr) == 2) out += (out.empty() ? "" : ", ") + std::string(p.name);
    return out;
}

// The controller change the card is now configured for, read afresh: more
// controllers configured than active is a split waiting for the next start
// (1), fewer a merge (-1), none 0.
int controller_change(const char* name)
{
    dax_handle* card = nullptr;
    if (dax_tvx_create_by_name(name, &card, nullptr) != 0 || !card) return 0;
    int change = 0;
    if (dax_has_virtual_controller_active_count(card, nullptr)) {
        // A card's records without the count configure one controller (a merge may take the count away).
        const int configured = dax_has_virtual_controller_configured_count(card, nullptr)
                                   ? dax_virtual_controller_configured_count(card, nullptr)
                                   : 1;
        const int active = dax_virtual_controller_active_count(card, nullptr);
        change = configured > active ? 1 : configured < active ? -1 : 0;
    }
    dax_destroy(&card, nullptr);
    return change;
}

void print_update_notice(const options& o)
{
    std::fputs("WARNING: DO NOT TURN OFF POWER OR RUN ANY PELLIX UTILITIES WHILE THE FIRMWARE UPDATE IS IN PROGRESS\n",
               stdout);
    std::fputs("  Please wait...this could take a while\n\n", stdout);
    if (o.pretend) std::fputs("PRETENDING: no changes are being made.\n\n", stdout);
}

// The cards named with -d; a name that opens no card is a failed entry.
std::vector<tool::device_entry> named_cards(const options& o)
{
    std::vector<tool::device_entry> devices;
    for (const char* n : o.devices) {
        tool::device_entry d;
        d.name = n;
        if (dax_tvx_create_by_name(n, &d.card, &d.record) != 0) d.failed = 1;
        devices.push_back(d);
    }
    return devices;
}

// Every card the walk finds whose capabilities have bit 0 set, at most
// kMaxDevices. The entries' names point into `names`, which must outlive them.
std::vector<tool::device_entry> found_cards(std::vector<std::string>* names)
{
    std::vector<tool::device_entry> devices;
    // A kept card's handle stays in the table; one passed over is released
    // by the next step, which also moves the walk past its slot (a handle
    // destroyed here would restart the walk at the first card).
    dax_handle* cursor = nullptr;
    dax_error_record e{};
    uint8_t release = 0;
    names->reserve(tool::kMaxDevices);
    while (devices.size() < tool::kMaxDevices && dax_tvx_iterate(&cursor, release, &e)) {
        release = !(dax_has_tvx_capabilities(cursor, nullptr) && (dax_tvx_capabilities(cursor, nullptr) & 1));
        if (!release) {
            tool::device_entry d;
            d.card = cursor;
            names->emplace_back(dax_device_name(cursor, nullptr) ? dax_device_name(cursor, nullptr) : "");
            devices.push_back(d);
        }
    }
    if (release && cursor) dax_destroy(&cursor, &e);
    for (size_t i = 0; i < devices.size(); ++i) devices[i].name = (*names)[i].c_str();
    return devices;
}

// A set-up call's answer: false, the card marked failed, when it refused.
bool accepted(tool::device_entry& d, dax_error_code code)
{
    if (code != 0) d.failed = 1;
    return code == 0;
}

// The card's operation made from the archive, with what the options choose:
// the parts to program, a controller change, the part number and the checks
// bypassed.
bool configure_operation(const options& o, tool::device_entry& d)
{
    dax_error_record& r = d.record;
    if (!accepted(d, dax_tvx_update_create_from_qwa(d.card, o.archive, &d.operation, &r))) return false;
    if (o.pretend && !accepted(d, dax_tvx_update_set_pretend(d.operation, 1, &r))) return false;
    if (o.everything) {
        if (!accepted(d, dax_tvx_update_set_program_optrom(d.operation, o.optrom, &r))) return false;
    } else {
        const bool ok = accepted(d, dax_tvx_update_set_program_fpga(d.operation, o.fpga, &r)) &&
                        accepted(d, dax_tvx_update_set_program_smp(d.operation, o.smp, &r)) &&
                        accepted(d, dax_tvx_update_set_program_smpbase(d.operation, o.smpbase, &r)) &&
                        accepted(d, dax_tvx_update_set_program_ctrlpdi(d.operation, o.ctrl, &r)) &&
                        accepted(d, dax_tvx_update_set_program_adaptpdi(d.operation, o.adapt, &r)) &&
                        accepted(d, dax_tvx_update_set_program_optrom(d.operation, o.optrom, &r)) &&
                        accepted(d, dax_tvx_update_set_wipe_optrom(d.operation, o.optrom_clear, &r));
        if (!ok) return false;
    }
    if ((o.merge || o.split) &&
        !accepted(d, dax_tvx_update_set_virtual_controller_convert(d.operation, o.merge ? 1 : 2, &r)))
        return false;
    if (o.part && !accepted(d, dax_tvx_update_set_override_part_number(d.operation, o.part, &r))) return false;
    if (o.bypass && !accepted(d, dax_tvx_update_set_bypass_check(d.operation, o.bypass, &r))) return false;
    return true;
}

// The warnings of what the update will do to the card, and the user's yes to
// them (-y gives it; -y with -q shows nothing either). False, the card
// cancelled, on a no.
bool confirm_risks(const options& o, tool::device_entry& d)
{
    const bool speak = !(o.all_yes && o.quiet);
    bool confirm = false;
    auto warn = [&](const char* text) {
        if (speak) std::fputs(text, stdout);
        confirm = true;
    };
    if (dax_tvx_update_forcing_downgrade(d.operation, nullptr))
        warn("WARNING: YOU ARE ATTEMPTING TO FORCE A FIRMWARE VERSION DOWNGRADE - THIS MAY RESULT IN DATA LOSS\n");
    if (o.split)
        warn(
            "WARNING: YOU ARE ATTEMPTING TO SPLIT INTO VIRTUAL CONTROLLERS ON A CARD.  This will require a low-level "
            "format, which will erase all data on the device and an overall device capacity loss.\n");
    if (o.merge)
        warn(
            "WARNING: YOU ARE ATTEMPTING TO MERGE VIRTUAL CONTROLLERS. This will require a low-level format, which "
            "will erase all data on the device.  Merging virtual devices may also result in additional wear "
            "(depending on the wear differences of the two virtual devices).\n");
    if (o.attached)
        warn(
            "\nWARNING: YOU ARE ATTEMPTING TO UPDATE WHILE DEVICE IS ATTACHED - PLEASE BE AWARE:\n"
            "\t* All active I/O should be quiesced BEFORE updating firmware while device is attached\n"
            "\t* The device will operate in synchronous mode during the attached update process, which will "
            "reduce performance of any I/O issued during the update\n"
            "\t* A reboot is required immediately after the update completes\n\n");
    if (dax_tvx_update_has_fw_after_major_ver(d.operation, nullptr) &&
        dax_tvx_update_has_fw_before_major_ver(d.operation, nullptr) &&
        dax_tvx_update_fw_after_major_ver(d.operation, nullptr) >
            dax_tvx_update_fw_before_major_ver(d.operation, nullptr))
        warn(
            "WARNING: IF YOU ARE UPGRADING FROM DAX 2.x.x, AFTER THIS FIRMWARE UPDATE YOU WILL BE REQUIRED TO "
            "PERFORM A LOW-LEVEL VKL-FORMAT, WHICH WILL ERASE ALL USER DATA ON THE DEVICE. SEE RELEASE NOTES FOR "
            "FURTHER INFORMATION.\n");
    if (!o.all_yes && confirm && !dax_confirm_continue(nullptr, nullptr)) {
        dax_set_error(DAX_ERR_CANCELED, &d.record);
        d.failed = 1;
        return false;
    }
    return true;
}

// The card's update operation, ready to start: configured, confirmed, then
// the NOR addresses and the attached update set.
void prepare_operation(const options& o, tool::device_entry& d)
{
    if (!configure_operation(o, d) || !confirm_risks(o, d)) return;
    dax_error_record& r = d.record;
    if (o.nor_given && !accepted(d, dax_tvx_update_set_nor_address(d.operation, o.nor, &r))) return;
    if (o.optrom_nor_given && !accepted(d, dax_tvx_update_set_optrom_nor_address(d.operation, o.optrom_nor, &r)))
        return;
    if (o.attached) accepted(d, dax_tvx_update_set_attached_update_enabled(d.operation, 1, &r));
}

// A twin board (board kind 13) changes its controllers only with the card on
// its other adapter in the same run (the serial numbers differ only in their
// last 5 characters): a card without its partner fails.
void require_twin_partners(std::vector<tool::device_entry>& devices)
{
    for (tool::device_entry& d : devices) {
        if (d.failed) continue;
        dax_handle* adapter = nullptr;
        dax_error_record e{};
        if (dax_adapter_create(d.card, &adapter, &e) != 0 || !adapter) continue;
        if (dax_has_board_kind(adapter, nullptr) && dax_board_kind(adapter, nullptr) == 13) {
            const std::string mine = dax_serial_number(d.card, nullptr) ? dax_serial_number(d.card, nullptr) : "";
            bool partner = false;
            for (tool::device_entry& other : devices) {
                if (&other == &d || other.failed) continue;
                const char* s = dax_serial_number(other.card, nullptr);
                const std::string theirs = s ? s : "";
                partner = partner || (mine.size() >= 5 && theirs.size() == mine.size() &&
                                      theirs.compare(0, mine.size() - 5, mine, 0, mine.size() - 5) == 0);
            }
            if (!partner) {
                dax_set_error(DAX_ERR_TWINBOARD_BOTH_ADAPTERS, &d.record);
                d.failed = 1;
            }
        }
        dax_destroy(&adapter, &e);
    }
}

// What the run's cards leave to say at the end, and the exit code.
struct run_outcome {
    int exit = tool::kExitOk;
    bool retry = false, activated = false, reboot = false;
};

// The versions the messages name: the card's firmware before and after the
// update (major, minor, micro, revision), and the driver and firmware that an
// update refused at the barrier needs first.
struct card_versions {
    uint32_t before[4] = {}, after[4] = {}, driver[3] = {}, barrier[4] = {};
};

card_versions versions_of(const tool::device_entry& d)
{
    card_versions v;
    uint32_t* b = v.before;
    uint32_t* a = v.after;
    if (d.operation) {
        b[0] = dax_tvx_update_fw_before_major_ver(d.operation, nullptr);
        b[1] = dax_tvx_update_fw_before_minor_ver(d.operation, nullptr);
        b[2] = dax_tvx_update_fw_before_micro_ver(d.operation, nullptr);
        b[3] = dax_tvx_update_fw_before_revision(d.operation, nullptr);
        a[0] = dax_tvx_update_fw_after_major_ver(d.operation, nullptr);
        a[1] = dax_tvx_update_fw_after_minor_ver(d.operation, nullptr);
        a[2] = dax_tvx_update_fw_after_micro_ver(d.operation, nullptr);
        a[3] = dax_tvx_update_fw_after_revision(d.operation, nullptr);
    }
    if (d.card) {
        v.driver[0] = dax_driver_barrier_major_ver(d.card, nullptr);
        v.driver[1] = dax_driver_barrier_minor_ver(d.card, nullptr);
        v.driver[2] = dax_driver_barrier_micro_ver(d.card, nullptr);
        v.barrier[0] = dax_fw_barrier_major_ver(d.card, nullptr);
        v.barrier[1] = dax_fw_barrier_minor_ver(d.card, nullptr);
        v.barrier[2] = dax_fw_barrier_micro_ver(d.card, nullptr);
        v.barrier[3] = dax_fw_barrier_revision(d.card, nullptr);
    }
    return v;
}

// What an update that succeeded did to the card.
void report_success(const options& o, const tool::device_entry& d, const card_versions& v, run_outcome* out)
{
    const char* name = d.name;
    const uint32_t* b = v.before;
    const uint32_t* a = v.after;
    if (o.everything || o.fpga) {
        if (dax_tvx_update_fpga_result(d.operation, nullptr) == 1) {
            std::printf(" %s - successfully updated controller firmware from %d.%d.%d.%d to %d.%d.%d.%d.\n", name, b[0],
                        b[1], b[2], b[3], a[0], a[1], a[2], a[3]);
            out->reboot = true;
        }
        if (dax_tvx_update_has_optrom_result(d.operation, nullptr) &&
            dax_tvx_update_optrom_result(d.operation, nullptr) == 1) {
            std::printf(" %s - successfully updated UEFI boot image\n", name);
            out->reboot = true;
        }
        out->activated = true;
    } else if (o.optrom_clear) {
        std::printf(" %s - successfully erased UEFI area\n", name);
    } else {
        std::printf(" %s - updated to %d.%d.%d.%d.\n", name, a[0], a[1], a[2], a[3]);
    }
    // The firmware line alone ("from X to X") does not say that the card changed.
    if ((o.split || o.merge) && !o.pretend) {
        const int change = controller_change(name);
        if (change > 0)
            std::printf(
                " %s - split into two virtual controllers: they come up at the driver's next start, "
                "each to be low-level formatted (vkl-format) before it attaches.\n",
                name);
        if (change < 0)
            std::printf(
                " %s - virtual controllers merged into one: it comes up at the driver's next start, "
                "to be low-level formatted (vkl-format) before it attaches.\n",
                name);
    }
}

// Board records the update could not read: what they lack, and how to name a
// missing part number (what the update picks its images by).
void report_missing_records(const options& o, const tool::device_entry& d)
{
    std::fprintf(stderr, "Error: Unable to read midprom from device '%s'.\n", d.name);
    std::fprintf(stderr, "\t%s\n", d.record.message);
    const char* part = d.operation ? dax_tvx_update_part_number(d.operation, nullptr) : nullptr;
    if (!o.part && (!part || !*part))
        std::fprintf(stderr, "\tName the card's part number with -P PART -d %s.\n", d.name);
}

// An update refused at the barrier: the driver and firmware to install first.
void report_barrier(const tool::device_entry& d, const card_versions& v)
{
    const uint32_t* b = v.before;
    std::fprintf(stderr,
                 "Error: Update from current firmware %d.%d.%d.%d to target firmware for device '%s' is not allowed.\n",
                 b[0], b[1], b[2], b[3], d.name);
    std::fprintf(stderr, "\tPlease install the firmware from driver v%d.%d.%d (firmware v%d.%d.%d.%d)\n", v.driver[0],
                 v.driver[1], v.driver[2], v.barrier[0], v.barrier[1], v.barrier[2], v.barrier[3]);
    std::fputs("\t   and also load that driver before trying this update again.\n", stderr);
}

// Why the card's update failed, on standard error.
void report_failure(const options& o, const tool::device_entry& d, dax_error_code code, const card_versions& v,
                    run_outcome* out)
{
    const char* name = d.name;
    const bool vc = o.split || o.merge;
    switch (code) {
    case DAX_ERR_INVALID_HANDLE: std::fprintf(stderr, "Error: Unable to open CSR for device '%s'.\n", name); break;
    case DAX_ERR_DEVICE_NOT_FOUND: std::fprintf(stderr, "Error: Could not find device '%s'.\n", name); break;
    case DAX_ERR_PERMISSION_DENIED:
        std::fprintf(stderr, "Error: Unable to open '%s'. Permission denied.\n", name);
        break;
    case DAX_ERR_INVALID_DEVICE_STATE:
        std::fprintf(stderr,
                     vc ? "Error: Device '%s' must be in a working state and detached for virtual controller change.\n"
                        : "Error: Device '%s' is in an invalid state to update firmware.\n",
                     name);
        break;
    case DAX_ERR_MISSING_REQUIRED: report_missing_records(o, d); break;
    case DAX_ERR_CANCELED: std::fprintf(stderr, "Operation cancelled by user for device '%s'.\n", name); break;
    case DAX_ERR_NOT_DETACHED:
        if (vc) {
            std::fprintf(
                stderr,
                "Error: Device '%s' must be detached and not in minimal mode for a virtual controller change.\n", name);
        } else {
            if (o.attached) std::fprintf(stderr, "Attached update not supported on this hardware: %s\n", name);
            std::fprintf(stderr, "Error: Device '%s' must be detached to update firmware.\n", name);
        }
        break;
    case DAX_ERR_FIRMWARE_VERSION_UNAVAILABLE:
        std::fprintf(stderr, "Error: Unable to determine current firmware version for device '%s'.\n", name);
        break;
    case DAX_ERR_QWA_FILE_NOT_FOUND:
        if (o.archive)
            std::fprintf(stderr, "Error: Unable to open firmware file %s for '%s'.\n", o.archive, name);
        else
            std::fputs("Error: Operation requires a firmware file\n", stderr);
        break;
    case DAX_ERR_QWA_FILE_INVALID:
        std::fprintf(stderr, "Error: Invalid firmware file %s for '%s'.\n", o.archive, name);
        break;
    case DAX_ERR_QWA_NO_FIRMWARE_FOR_PART: {
        const char* part = o.part ? o.part : d.operation ? dax_tvx_update_part_number(d.operation, nullptr) : "";
        std::fprintf(stderr, "Error: Firmware file does not contain firmware for device '%s', part '%s'.\n", name,
                     part ? part : "");
        break;
    }
    case DAX_ERR_FIRMWARE_UPGRADE_NOT_ALLOWED: report_barrier(d, v); break;
    case DAX_ERR_FIRMWARE_ECC_MISMATCH:
        std::fprintf(stderr, "Error: Firmware and hardware ECC level mismatch for device '%s'.\n", name);
        std::fputs("\tForcing an upgrade to this firmware will result in data loss.\n", stderr);
        break;
    case DAX_ERR_FIRMWARE_PROGRAMMING_FAILED:
    case DAX_ERR_SMP_PROGRAMMING_FAILED:
        std::fprintf(stderr, "Error: Firmware programming failure on device '%s' [%s].\n", name,
                     d.operation ? failed_parts(d.operation).c_str() : "");
        if (code == DAX_ERR_FIRMWARE_PROGRAMMING_FAILED) {
            std::fputs("WARNING: THIS DEVICE MAY BECOME INOPERABLE UNLESS THE\n", stderr);
            std::fputs("FIRMWARE IS SUCCESSFULLY UPDATED BEFORE THE NEXT REBOOT.\n", stderr);
            out->retry = true;
        }
        break;
    case 87:
    case DAX_ERR_UEFI_NOT_SUPPORTED: std::fprintf(stderr, "Error: %s\n", d.record.message); break;
    case DAX_ERR_RELATED_DEVICE_STATE:
        std::fprintf(stderr, "Error: Device '%s': %s It is probably in minimal mode or not detached.\n", name,
                     d.record.message);
        break;
    default:
        std::fprintf(stderr, "Error: Device '%s' had an error while updating. %s\n", name, d.record.message);
        break;
    }
}

// The card's result, once its operation has ended.
void report_card(const options& o, tool::device_entry& d, run_outcome* out)
{
    if (d.started) dax_op_wait_for_result(d.operation, &d.record);
    const dax_error_code code = d.record.code;
    const card_versions v = versions_of(d);
    switch (code) {
    case 0:
        if (!o.quiet) report_success(o, d, v, out);
        break;
    case DAX_ERR_FIRMWARE_UP_TO_DATE:
        if (!o.quiet)
            std::printf(" %s - already up to date %d.%d.%d.%d.\n", d.name, v.before[0], v.before[1], v.before[2],
                        v.before[3]);
        break;
    case DAX_ERR_VIRTUAL_CONTROLLERS_NOT_SUPPORTED: std::printf("Warning: %s - %s\n", d.name, d.record.message); break;
    default:
        out->exit = tool::error_to_exit_code(code);
        report_failure(o, d, code, v, out);
        break;
    }
}

void release_cards(std::vector<tool::device_entry>& devices)
{
    for (tool::device_entry& d : devices) {
        dax_error_record e{};
        if (d.operation && dax_destroy(&d.operation, &e) != 0)
            std::fprintf(stderr, "Warning: failed to destroy update handle for device '%s'. %s", d.name, e.message);
        if (d.card) dax_destroy(&d.card, &e);
    }
}

void print_closing_advice(const run_outcome& outcome)
{
    if (outcome.retry) {
        std::fputs("\nPlease retry failed updates before rebooting.\n", stdout);
    } else if (outcome.activated) {
        std::fputs(outcome.reboot ? "\nPlease reboot this machine to activate new firmware.\n"
                                  : "\nNew firmware has been activated.\n",
                   stdout);
    }
}

// The update of the cards named (or of every card found): an operation per
// card set up from the options, all run at once, then each card's result.
int update_cards(const options& o, const char* program)
{
    (void)program;
    if (!o.quiet) print_update_notice(o);
    std::vector<std::string> names;  // the found cards' names, which their entries point into
    std::vector<tool::device_entry> devices = o.devices.empty() ? found_cards(&names) : named_cards(o);
    tool::install_console_ctrl_handler();
    install_interrupt_record();
    for (tool::device_entry& d : devices)
        if (!d.failed) prepare_operation(o, d);
    if (o.split || o.merge) require_twin_partners(devices);
    tool::start_operations(devices);
    if (!o.quiet) {
        if (devices.empty()) {
            std::fputs("Error: No varkel devices found.\n", stderr);
            return tool::kExitNotFound;
        }
        // The operations run to their end whatever the user presses: the
        // frame's loop answers an interrupt with the notice, and the tool
        // honours it once every card is written.
        tool::poll_operations(
            devices, "Updating",
            "\nPlease wait for reprogram to finish, otherwise your device may get into a bad state.\n");
        std::fputs("\n", stdout);
    }
    run_outcome outcome;
    for (tool::device_entry& d : devices) report_card(o, d, &outcome);
    release_cards(devices);
    print_closing_advice(outcome);
    // The interrupt stopped nothing: the cards' results decide the exit code.
    if (g_interrupted) std::fputs("Interrupted: the updates were finished first.\n", stderr);
    return outcome.exit;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string name = tool::program_name(argv[0]);
    const char* program = name.c_str();
    // Asked before anything else, -y or not: with the verifier on, the
    // programming may take very long.
    uint32_t verifier = 0;
    if (dax_reg_get_dword("SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\",
                          "VerifyDriverLevel", &verifier) == 0 &&
        !dax_confirm_continue("\nWARNING: Driver Verifier is currently enabled and continuing with this operation may "
                              "take a VERY long time. Consider disabling Driver Verifier before proceeding.\n",
                              nullptr))
        return tool::kExitAborted;
    if (argc < 2) {
        usage(stderr, program);
        return tool::kExitUsage;
    }
    if (tool::check_admin_privileges(program) != 0) return tool::kExitDenied;
    dax_error_record e{};
    const dax_error_code started = dax_init(tool::privileged_token(), &e);
    if (started == DAX_ERR_DRIVER_NOT_LOADED) {
        dax_fini();
        std::fputs("The driver must be loaded and the device must be detached in order to update its firmware\n",
                   stdout);
        return tool::kExitFailure;
    }
    if (started != 0) {
        dax_fini();
        dax_report_incompatible_program(program);
        return tool::kExitMismatch;
    }
    options o;
    int exit = parse(argc, argv, program, &o);
    if (exit == -1000)
        exit = tool::kExitOk;
    else if (exit == 0)
        exit = o.list ? list_archive(o) : o.clear_lock ? clear_locks(o) : update_cards(o, program);
    dax_fini();
    return exit;
}
