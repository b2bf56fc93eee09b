// vkl-detach: takes the disk of one or more cards away and detaches their
// block devices, one detach operation per card run in parallel.
#include "tools/common/option_parser.h"
#include "tools/common/tool_frame.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The stream is a parameter because help that was asked for goes to stdout and counts as success,
// while the same text after a mistake goes to stderr beside the usage exit code. The immediate
// option is parsed in main but has no line here.
void usage(FILE* out, const char* program)
{
    tool::print_banner(out, program);
    std::fprintf(out, "usage: %s [<options>] <device-node> ...\n", program);
    std::fputs(
        "  Options:\n"
        "   -v, --version       Print version information.\n"
        "   -h, --help          Print the help menu.\n"
        "   -f, --force         Force detach even if OS is busy. Loss of data may occur.\n"
        "   -q, --quiet         Disable progress display.\n",
        out);
}

}  // namespace

// A single loop opens each card, creates its detach and starts it, so the first cards are already
// detaching while later ones are being set up. A card that fails on the way keeps its error in its
// own record and the loop moves on; the report at the end turns the records into messages and the
// exit code.
int main(int argc, char** argv)
{
    const std::string program = tool::program_name(argc > 0 ? argv[0] : "vkl-detach");
    if (argc < 2) {
        usage(stderr, program.c_str());
        return tool::kExitUsage;
    }
    // This comes before the options are parsed, so -h and -v also need the privileges here.
    if (tool::check_admin_privileges(program.c_str()) != 0) return tool::kExitDenied;
    static const vkl::option long_options[] = {
        {"force", vkl::no_argument, nullptr, 'f'},   {"immediate", vkl::no_argument, nullptr, 'i'},
        {"version", vkl::no_argument, nullptr, 'v'}, {"help", vkl::no_argument, nullptr, 'h'},
        {"quiet", vkl::no_argument, nullptr, 'q'},   {nullptr, 0, nullptr, 0},
    };
    bool force = false, quiet = false;
    vkl::option_parser parser;
    for (;;) {
        const int c = parser.getopt_long(argc, argv, "fvhiq", long_options);
        if (c == -1) break;
        switch (c) {
        case 'f': force = true; break;
        case 'q': quiet = true; break;
        case 'i':
            // Silenced only by a -q that came earlier: "-q -i" prints nothing, "-i -q" still
            // warns.
            if (!quiet) std::fputs("Warning: immediate option not supported, ignoring.\n", stderr);
            break;
        case 'h': usage(stdout, program.c_str()); return tool::kExitOk;
        case 'v': std::fprintf(stderr, "%s\n", tool::kVersionText); return tool::kExitOk;
        default:
            std::printf("Error: Invalid option %c\n", parser.optopt ? parser.optopt : '?');
            usage(stderr, program.c_str());
            return tool::kExitUsage;
        }
    }
    // Catches a command line that has options but no device, such as "-f" alone, which the argc
    // test above lets through.
    if (parser.optind >= argc) {
        usage(stderr, program.c_str());
        return tool::kExitUsage;
    }
    std::vector<tool::device_entry> devices;
    if (!tool::collect_devices(argc, argv, parser.optind, &devices)) return tool::kExitUsage;
    if (int rc = tool::start_library(program.c_str(), 0)) return rc;

    // Runs parallel to devices by index and is sized up front. A null entry means that no unit was
    // found for that card, or that the card failed before the lookup.
    std::vector<dax_handle*> units(devices.size(), nullptr);
    for (size_t i = 0; i < devices.size(); ++i) {
        tool::device_entry& d = devices[i];
        dax_error_record* r = &d.record;
        if (dax_tvx_create_by_name(d.name, &d.card, r) != 0) {
            d.failed = 1;
            continue;
        }
        if (!dax_vsu_iterate(d.card, &units[i], 0, nullptr)) units[i] = nullptr;
        // The unit's name is read now: once detached, its disk is gone.
        if (units[i]) (void)dax_has_device_name(units[i], nullptr);
        if (dax_tvx_detach_create(d.card, &d.operation, r) != 0) {
            d.failed = 1;
            continue;
        }
        if (force) {
            // A record of its own, because d.record decides the card's final result: a refused
            // force flag is only a warning, and the detach still starts without it.
            dax_error_record set{};
            if (dax_tvx_detach_set_force(d.operation, 1, &set) != 0)
                std::fprintf(stderr, "Warning: failed to set force detach for device '%s'. %s\n", d.name, set.message);
        }
        if (dax_op_start(d.operation, r) != 0) {
            d.failed = 1;
            continue;
        }
        // Reached only when the start succeeded; each failure above left the loop body with failed
        // set instead.
        d.started = true;
    }
    // Polling only serves the display. The wait below runs in quiet mode too, and the records are
    // judged only after it.
    if (!quiet) tool::poll_operations(devices, "Detaching", nullptr);
    if (quiet || !tool::progress_visible()) std::printf("\n");
    tool::wait_operations(devices);

    int exit_code = tool::kExitOk;
    for (size_t i = 0; i < devices.size(); ++i) {
        tool::device_entry& d = devices[i];
        const uint64_t code = d.record.code;
        // A card that was detached before the run counts as a success, so it leaves the exit code
        // alone and differs only in its message.
        if (code == DAX_ERR_NONE || code == DAX_ERR_ALREADY_IN_STATE) {
            if (quiet) continue;
            const bool already = code == DAX_ERR_ALREADY_IN_STATE;
            const char* name = nullptr;
            // Prefers the name of the disk that was taken away. Without a unit, or with a null or
            // empty name, the message falls back to d.name, the name the card was opened by.
            if (units[i] && dax_has_device_name(units[i], nullptr)) name = dax_device_name(units[i], nullptr);
            if (name && *name)
                std::printf(already ? " %s - already detached.\n" : " %s - detached.\n", name);
            else
                std::printf(
                    already ? " %s - already detached.\n" : " %s - detached. (Warning: device name not available)\n",
                    d.name);
            continue;
        }
        if (code == DAX_ERR_DEVICE_NOT_FOUND)
            std::fprintf(stderr, "Error: Could not find device '%s'.\n", d.name);
        else if (code == DAX_ERR_PERMISSION_DENIED)
            std::fprintf(stderr, "Error: Unable to open '%s'. Permission denied.\n", d.name);
        else if (code == DAX_ERR_DEVICE_BUSY)
            std::fprintf(stderr, "Error: failed to detach %s: device busy.\n", d.name);
        else
            std::fprintf(stderr, "Error: Device '%s' had an error while detaching. %s\n", d.name, d.record.message);
        // Overwritten by each failing card and never reset by a good one: if cards 1 and 2 of
        // three fail, the code of card 2 is returned.
        exit_code = tool::error_to_exit_code(code);
    }
    tool::destroy_devices(devices, "Warning: failed to destroy detach handle for device '%s'. %s\n");
    // The loop variable is a reference to the pointer because dax_destroy takes the handle's
    // address. The units were needed for their names in the report, so they go only now, and still
    // before dax_fini.
    for (dax_handle*& unit : units)
        if (unit) dax_destroy(&unit, nullptr);
    dax_fini();
    return exit_code;
}
