// vkl-sure-erase: sanitizes one detached card: every block erased (with -p
// written and erased), its media event log and identity kept, the card
// formatted again with its current (or, with -t, its default) geometry.
#include "tools/common/option_parser.h"
#include "lib/core/dax_devctl.h"
#include "tools/common/tool_frame.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// The stream is the caller's choice: help that was asked for goes to stdout, help after a bad
// command line to stderr.
void usage(FILE* out, const char* program)
{
    tool::print_banner(out, program);
    std::fprintf(out, "usage: %s [option] <device-node>\n", program);
    std::fputs(
        "  Options:\n"
        "   -p, --purge          Performs a write followed by an erase\n"
        "   -t, --default        Do not preserve current format parameters (reset to default)\n"
        "   -y, --yes            Do not prompt for confirmation\n"
        "   -q, --quiet          Do not print status bar\n"
        "   -v, --version        Print version information\n"
        "   -h, --help           Print the help menu\n",
        out);
}

}  // namespace

// Options are parsed before the library starts, so help, version and usage errors never touch a
// device. Once start_library has succeeded, each way out calls dax_fini, after destroying whatever
// handles exist by then.
int main(int argc, char** argv)
{
    const std::string program = tool::program_name(argc > 0 ? argv[0] : "vkl-sure-erase");
    // The destroy, erase and report names are recognised but end in the usage text, like -V. As
    // report takes an argument, the word after it is consumed with it.
    static const vkl::option long_options[] = {
        {"purge", vkl::no_argument, nullptr, 'p'},        {"default", vkl::no_argument, nullptr, 't'},
        {"destroy", vkl::no_argument, nullptr, 'd'},      {"erase", vkl::no_argument, nullptr, 'e'},
        {"report", vkl::required_argument, nullptr, 'r'}, {"quiet", vkl::no_argument, nullptr, 'q'},
        {"yes", vkl::no_argument, nullptr, 'y'},          {"version", vkl::no_argument, nullptr, 'v'},
        {"help", vkl::no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0},
    };
    bool purge = false, defaults = false, quiet = false, yes = false;
    vkl::option_parser parser;
    for (;;) {
        const int c = parser.getopt_long(argc, argv, "ptder:qyVvh", long_options);
        if (c == -1) break;
        switch (c) {
        case 'p': purge = true; break;
        case 't': defaults = true; break;
        case 'q': quiet = true; break;
        case 'y': yes = true; break;
        case 'h': usage(stdout, program.c_str()); return tool::kExitOk;
        case 'v': std::fprintf(stderr, "%s\n", tool::kVersionText); return tool::kExitOk;
        case 'd':
        case 'e':
        case 'r':
        case 'V': usage(stderr, program.c_str()); return tool::kExitUsage;
        // An unknown option is a bad option, as in every other tool.
        default: usage(stderr, program.c_str()); return tool::kExitUsage;
        }
    }
    // Exactly one device is accepted, so a missing node and a second one are both refused before
    // anything is opened.
    if (argc - parser.optind != 1) {
        usage(stderr, program.c_str());
        return tool::kExitFailure;
    }
    const char* name = argv[parser.optind];
    // A nonzero result is already the exit code, and is returned as it stands.
    if (int rc = tool::start_library(program.c_str(), tool::privileged_token())) return rc;

    std::printf("WARNING: sanitizing will destroy any existing data on the device!\n");
    // The warning above is printed even with -y; only the question is skipped, because the test
    // short-circuits before dax_confirm_continue.
    if (!yes && !dax_confirm_continue(nullptr, nullptr)) {
        std::fputs("Aborted.\n", stderr);
        dax_fini();
        return tool::kExitAborted;
    }
    // One record serves both create calls and the final wait. Its code picks the exit code, so it
    // has to be read before another call reuses it.
    dax_error_record record{};
    dax_handle* card = nullptr;
    if (dax_tvx_create_by_name(name, &card, &record) != 0) {
        std::fprintf(stderr, "Error: Failed to create tvx for device %s: %s\n", name, record.message);
        dax_fini();
        return tool::error_to_exit_code(record.code);
    }
    dax_handle* op = nullptr;
    // The card is already open at this point, so a failure here has to release it as well as the
    // library.
    if (dax_tvx_sure_erase_create(card, &op, &record) != 0) {
        std::fprintf(stderr, "Error: Failed to create sure erase handle: %s\n", record.message);
        dax_destroy(&card, nullptr);
        dax_fini();
        return tool::error_to_exit_code(record.code);
    }
    (void)dax_tvx_sure_erase_set_purge(op, purge ? 1 : 0, nullptr);
    (void)dax_tvx_sure_erase_set_default_format_parameters(op, defaults ? 1 : 0, nullptr);
    (void)dax_tvx_sure_erase_set_make_inoperable(op, 0, nullptr);
    (void)dax_op_start(op, nullptr);
    // The loop only draws; the operation has been started before it. With -q, or when progress
    // isn't visible, control goes straight to the wait below.
    if (!quiet && tool::progress_visible()) {
        dax_progress_reset();
        dax_set_progress_phase(purge ? "Writing/Erasing blocks" : "Erasing blocks");
        for (;;) {
            // The state is sampled once per pass, before drawing. When it turns false the same
            // pass draws 100 and then leaves, so the bar ends full even if the last percentage
            // polled was, say, 97.
            const bool running = dax_op_is_running(op) != 0;
            dax_progress_bar_draw(running ? static_cast<uint16_t>(dax_op_get_progress_percent(op) & 0xFFu) : 100);
            if (!running) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        std::printf("\n");
    }
    // Needed with or without the bar, since this call fills the record that decides between
    // success and failure.
    dax_op_wait_for_result(op, &record);
    int exit_code = tool::kExitOk;
    // Quiet mode hides the success line only; errors are still printed.
    if (record.code == DAX_ERR_NONE) {
        if (!quiet) std::printf("Sure erase successful.\n");
    } else {
        // This code gets its own message because the user can act on it by detaching the device.
        // Other codes print the record's message.
        if (record.code == DAX_ERR_INVALID_DEVICE_STATE)
            std::fprintf(stderr,
                         "Error: Device '%s' is not in a valid state.\n"
                         "   Sure erase requires the device to be detached.\n",
                         name);
        else
            std::fprintf(stderr, "Error: Device '%s' had an error while sanitizing. %s\n", name, record.message);
        exit_code = tool::error_to_exit_code(record.code);
    }
    // The operation was created from the card, so it is destroyed first, then the card, and the
    // library is closed last.
    dax_destroy(&op, nullptr);
    dax_destroy(&card, nullptr);
    dax_fini();
    return exit_code;
}
