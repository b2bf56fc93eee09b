// vkl-beacon: switches a card's identification beacon on or off, or shows
// its state, and can print the card's PCI address.
#include "tools/common/option_parser.h"
#include "tools/common/tool_frame.h"

#include <cstdio>
#include <string>

namespace {

// The text with the sample path goes through fputs, so only the line that needs the program name
// is a format string. The escaped backslashes print as \\.\kcd0.
void usage(FILE* out, const char* program)
{
    tool::print_banner(out, program);
    std::fputs(
        "\n"
        "Enable or disable the beacon for the card attached to <device-node>\n"
        "   <device-node> must be a control device (e.g. \\\\.\\kcd0)\n"
        "\n",
        out);
    std::fprintf(out, "usage: %s <device-node>\n", program);
    std::fputs(
        "  Options:\n"
        "   -1, --on                Enable beacon of device <device-node>\n"
        "   -0, --off               Disable beacon of device <device-node>\n"
        "   -p, --ppci              Print the pci bus id of  <device-node>\n"
        "   -v, --version           Print version information\n"
        "   -h, --help              Print the help menu\n",
        out);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string program = tool::program_name(argc > 0 ? argv[0] : "vkl-beacon");
    // '0' and '1' are the characters returned by the parser, not numbers; the switch turns them
    // into the values of requested.
    static const vkl::option long_options[] = {
        {"off", vkl::no_argument, nullptr, '0'},  {"on", vkl::no_argument, nullptr, '1'},
        {"ppci", vkl::no_argument, nullptr, 'p'}, {"version", vkl::no_argument, nullptr, 'v'},
        {"help", vkl::no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0},
    };
    // With both -0 and -1 on the command line, the later one wins.
    int requested = -1;  // -1 show, 0 off, 1 on
    bool print_pci = false;
    vkl::option_parser parser;
    for (;;) {
        const int c = parser.getopt_long(argc, argv, "01vhp", long_options);
        if (c == -1) break;
        switch (c) {
        case '0': requested = 0; break;
        case '1': requested = 1; break;
        case 'p': print_pci = true; break;
        case 'h': usage(stdout, program.c_str()); return tool::kExitOk;
        case 'v': std::fprintf(stderr, "%s\n", tool::kVersionText); return tool::kExitOk;
        default:
            // When the parser names no option letter, optopt is zero and '?' is printed in its
            // place.
            std::printf("Invalid option %c\n", parser.optopt ? parser.optopt : '?');
            // The message is on stdout and the usage on stderr; flushing here keeps them in order
            // when both go to the same terminal.
            std::fflush(stdout);
            usage(stderr, program.c_str());
            return tool::kExitUsage;
        }
    }
    // Exactly one device is accepted. For "vkl-beacon -1 kcd0" argc is 3 and optind is 2, which
    // leaves 1; no device or a second one prints the usage.
    if (argc - parser.optind != 1) {
        usage(stderr, program.c_str());
        return tool::kExitUsage;
    }
    const char* name = argv[parser.optind];
    if (int rc = tool::start_library(program.c_str(), 0)) return rc;

    dax_error_record record{};
    dax_handle* card = tool::open_card_by_name(name, &record);
    // The library is already running at this point, so this early return has to call dax_fini
    // itself.
    if (!card) {
        std::fprintf(stderr, "Unable to open %s: %s\n", name, record.message);
        dax_fini();
        return tool::error_to_exit_code(record.code);
    }
    // A failed address lookup does not stop the beacon part below. A later failure replaces the
    // status, but a later success does not reset it.
    int exit_code = tool::kExitOk;
    if (print_pci) {
        // All three parts must be present before any is read. The test stops at the first one
        // missing, so the record tells about that one, and the reads below can do without a
        // record.
        if (dax_has_pci_bus(card, &record) && dax_has_pci_device(card, &record) &&
            dax_has_pci_function(card, &record)) {
            const unsigned bus = dax_pci_bus(card, nullptr);
            const unsigned device = dax_pci_device(card, nullptr);
            const unsigned function = dax_pci_function(card, nullptr);
            // The numbers are hexadecimal without padding: bus 10, device 0, function 0 prints as
            // "a:0.0".
            std::printf("PCI address: %x:%x.%x\n", bus, device, function);
        } else {
            std::fprintf(stderr, "Failed to get PCI address: %s\n", record.message);
            exit_code = tool::error_to_exit_code(record.code);
        }
    }
    // Without -0 or -1 the state is shown instead, so -p alone prints the address and then the
    // beacon state.
    if (requested >= 0) {
        if (dax_set_beacon_state(card, static_cast<uint8_t>(requested), &record) != 0) {
            std::fprintf(stderr, "Failed beacon call for %s: %s\n", name, record.message);
            exit_code = tool::error_to_exit_code(record.code);
        } else {
            std::printf("%s beacon %s", name, requested ? "ON\n" : "OFF\n");
        }
    } else {
        // The return value is only the state, so whether the read worked has to be taken from the
        // record.
        const uint8_t state = dax_beacon_state(card, &record);
        if (record.code != DAX_ERR_NONE) {
            // A state that cannot be read is not shown as off.
            std::fprintf(stderr, "Failed beacon call for %s: %s\n", name, record.message);
            exit_code = tool::error_to_exit_code(record.code);
        } else {
            // Any state other than zero is shown as ON.
            std::printf("%s beacon %s", name, state ? "ON\n" : "OFF\n");
        }
    }
    // A failed close is reported but leaves the exit status as it was, since the beacon result is
    // already settled. The handle is destroyed only after a successful close.
    if (dax_close(card, &record) != 0)
        std::fprintf(stderr, "Failed to close %s: %s\n", name, record.message);
    else
        dax_destroy(&card, nullptr);
    dax_fini();
    return exit_code;
}
