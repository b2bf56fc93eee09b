// vkl-attach: makes the block device of one or more cards available as a
// disk, one attach operation per card run in parallel.
#include "tools/common/option_parser.h"
#include "tools/common/tool_frame.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The stream is a parameter because requested help goes to stdout with a success status, while
// misuse prints the same text to stderr.
void usage(FILE* out, const char* program)
{
    tool::print_banner(out, program);
    std::fprintf(out, "usage: %s <device-node> ...\n", program);
    std::fputs(
        "  Options:\n"
        "   -c, --clean             Attach only if clean.\n"
        "   -q, --quiet             Disable progress print outs.\n"
        "   -r, --rescan            Force a metadata rescan.\n"
        "   -v, --version           Print version information.\n"
        "   -h, --help              Print the help menu.\n",
        out);
}

// The device name of the card's first storage unit, or null.
const char* unit_device_name(dax_handle* card, dax_handle** unit)
{
    *unit = nullptr;
    // A unit found here stays in *unit even if its name turns out to be missing, so the caller has
    // to destroy it whether or not it gets a name.
    if (card == nullptr || !dax_vsu_iterate(card, unit, 0, nullptr) || *unit == nullptr) return nullptr;
    if (!dax_has_device_name(*unit, nullptr)) return nullptr;
    const char* name = dax_device_name(*unit, nullptr);
    // An empty name is reported as null, which leaves callers a single case to test.
    return name && *name ? name : nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string program = tool::program_name(argc > 0 ? argv[0] : "vkl-attach");
    // A bare call shows the usage before privileges are checked. Anything else, -h and -v
    // included, has to pass the check first, because parsing comes after it.
    if (argc < 2) {
        usage(stderr, program.c_str());
        return tool::kExitUsage;
    }
    if (tool::check_admin_privileges(program.c_str()) != 0) return tool::kExitDenied;
    // Each long option returns the letter of its short form, so one switch serves both. The
    // all-zero entry ends the table.
    static const vkl::option long_options[] = {
        {"version", vkl::no_argument, nullptr, 'v'},
        {"clean", vkl::no_argument, nullptr, 'c'},
        {"help", vkl::no_argument, nullptr, 'h'},
        {"quiet", vkl::no_argument, nullptr, 'q'},
        {"rescan", vkl::no_argument, nullptr, 'r'},
        {"csi", vkl::no_argument, nullptr, 'i'},
        {nullptr, 0, nullptr, 0},
    };
    // 0 is the default scan, 1 comes from -c and 2 from -r. They share this variable, so the last
    // one given wins: "-c -r" ends with 2.
    uint64_t scan_mode = 0;
    bool quiet = false;
    vkl::option_parser parser;
    for (;;) {
        const int c = parser.getopt_long(argc, argv, "vchqri", long_options);
        if (c == -1) break;
        switch (c) {
        case 'c': scan_mode = 1; break;
        case 'r': scan_mode = 2; break;
        case 'q': quiet = true; break;
        case 'h': usage(stdout, program.c_str()); return tool::kExitOk;
        case 'v': std::fprintf(stderr, "%s\n", tool::kVersionText); return tool::kExitOk;
        default: usage(stderr, program.c_str()); return tool::kExitUsage;
        }
    }
    // After parsing, optind is the index of the first argument that is not an option; at least one
    // device has to follow.
    if (parser.optind >= argc) {
        usage(stderr, program.c_str());
        return tool::kExitUsage;
    }
    std::vector<tool::device_entry> devices;
    if (!tool::collect_devices(argc, argv, parser.optind, &devices)) return tool::kExitUsage;
    if (int rc = tool::start_library(program.c_str(), 0)) return rc;

    // This loop only starts the operations; waiting comes after it, so the cards attach side by
    // side. A card that fails here is marked and skipped without holding up the others, and its
    // record keeps the reason for the report loop below.
    for (tool::device_entry& d : devices) {
        dax_error_record* r = &d.record;
        // The chain stops at the first call that fails, so the record describes that call. Handles
        // already made stay in the entry until destroy_devices.
        if (dax_tvx_create_by_name(d.name, &d.card, r) != 0 || dax_tvx_attach_create(d.card, &d.operation, r) != 0 ||
            dax_tvx_attach_set_scan_mode(d.operation, scan_mode, r) != 0) {
            d.failed = 1;
            continue;
        }
        if (dax_op_start(d.operation, r) != 0) {
            d.failed = 1;
            continue;
        }
        // Set only once dax_op_start has succeeded, so an entry never counts as started without a
        // running operation.
        d.started = true;
    }
    // Quiet mode drops the progress display only. The wait below happens either way, and the
    // records are read after it.
    if (!quiet) tool::poll_operations(devices, "Attaching", nullptr);
    tool::wait_operations(devices);

    // Each failing card overwrites this and a success leaves it alone. If the second and third of
    // three cards fail, the status is that of the third.
    int exit_code = tool::kExitOk;
    for (tool::device_entry& d : devices) {
        const uint64_t code = d.record.code;
        // A card that was already attached counts as a success and does not change the exit
        // status.
        if (code == DAX_ERR_NONE || code == DAX_ERR_ALREADY_IN_STATE) {
            const bool already = code == DAX_ERR_ALREADY_IN_STATE;
            dax_handle* unit = nullptr;
            const char* name = unit_device_name(d.card, &unit);
            // Quiet output is the bare device name, one per line, and nothing at all for a card
            // without one.
            if (quiet) {
                if (name) std::printf("%s\n", name);
            } else if (name) {
                std::printf(already ? " %s - already attached.\n" : " %s - attached.\n", name);
            } else {
                // Without a device name, the message falls back to the node name from the command
                // line.
                std::printf(already ? " %s - already attached. (Warning: device name not available)\n"
                                    : " %s - attached. (Warning: device name not available)\n",
                            d.name);
            }
            // The name was obtained from this unit, so the unit is released only after the name
            // has been printed.
            if (unit) dax_destroy(&unit, nullptr);
            continue;
        }
        // These codes have texts of their own; any other code prints the message stored in the
        // record.
        if (code == DAX_ERR_DEVICE_NOT_FOUND) {
            std::fprintf(stderr, "Error: Could not find device '%s'.\n", d.name);
        } else if (code == DAX_ERR_PERMISSION_DENIED) {
            std::fprintf(stderr, "Error: Unable to open '%s'. Permission denied.\n", d.name);
        } else if (code == DAX_ERR_NO_PERSISTENT_LEB_MAP) {
            std::fprintf(stderr, "Error: Device '%s' does not contain persistent LEB map.\n", d.name);
            std::fputs("   Please contact the device vendor.\n", stderr);
        } else if (code == DAX_ERR_UNSUPPORTED_DATA_FORMAT) {
            std::fprintf(stderr, "Error: Unsupported data format version on '%s'.\n", d.name);
            std::fputs(
                "   Please extract old data using your previous driver,\n"
                "     re-format using vkl-format, then attach and restore your data.\n",
                stderr);
        } else {
            std::fprintf(stderr, "Error: Device '%s' had an error while attaching. %s\n", d.name, d.record.message);
        }
        std::fputs("Additional details about the error may be found in system logs.\n", stderr);
        exit_code = tool::error_to_exit_code(code);
    }
    // The cards and operations go before dax_fini, while the library they belong to is still
    // running.
    tool::destroy_devices(devices, nullptr);
    dax_fini();
    return exit_code;
}
