// vkl-format: low-level formats one or more detached cards, one format
// operation per card run in parallel, after showing what each will become and
// asking for confirmation.
#include "tools/common/option_parser.h"
#include "lib/core/dax_devctl.h"
#include "tools/common/tool_frame.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Same order and number as the letters "BKMGTP%" in parse_size, which passes both to the library
// together with the count 7. A unit added or moved here must change there as well.
const char* const kUnitNames[] = {"Bytes", "KBytes", "MBytes", "GBytes", "TBytes", "PBytes", "percent"};

// Covers only part of what main accepts: atomic writes, sparse, cache and the parameter store are
// parsed there without a line in this text.
void usage(FILE* out, const char* program)
{
    std::fprintf(out, "Varkel format utility (v%s)\n", tool::kVersionText);
    std::fprintf(out, "usage: %s [options] <device>\n", program);
    std::fputs(
        "    [B,K,M,G,T,P,%] are <u>nits: Bytes, KBytes, MBytes, GBytes, TBytes, PBytes and percent.\n"
        "  Options: \n"
        "   -b, --block-size <size>[B,K]  Set the block (sector) size, in Bytes or KiBytes (base 2).\n"
        "   -s, --device-size <size>[<u>] Size to format device where max size is default capacity.\n"
        "   -o, --overformat <size>[<u>]  Overformat device size where max size is maximum physical capacity.\n"
        "   -P, --enable-persistent-trim  Make persistent trim feature available on the device.\n"
        "   -R, --slow-rescan             Disable fast rescan on unclean shutdown to reclaim some capacity.\n"
        "   -f, --force                   Force formatting outside standard limits.\n"
        "   -q, --quiet                   Quiet mode - do not print progress.\n"
        "   -y, --yes                     Auto answer 'yes' to all confirmation requests.\n"
        "   -v, --version                 Print version information.\n"
        "   -h, --help                    Print the help menu.\n",
        out);
}

// Filled once while main parses the command line, then passed as const to the functions that
// handle each card, so every card in a run gets the same settings.
struct options {
    // 0 means that -b was not given and the card keeps its default. The value cannot come from the
    // command line, since parse_block_size refuses zero.
    uint32_t sector_size = 0;
    // Set by -s and by -o. While it is false no size is sent to the card, and the two size values
    // below mean nothing.
    bool size_given = false;
    // Chooses which of the two values set_up sends: size_percent when true, size_bytes when false.
    bool size_is_percent = false;
    uint32_t size_percent = 0;
    uint64_t size_bytes = 0;
    bool overformat = false, sparse = false, force = false, cache = false, yes = false, quiet = false;
    bool ptrim = false, atomic = false;
    bool pstore = false;
    uint64_t pstore_bytes = 0;
    // 1 is the default and what -r selects, 2 is what -R selects. Unlike the optional settings it
    // is sent to every card.
    uint64_t eb_index_type = 1;
};

// -b: a non-zero decimal number and at most one unit letter, B or K.
int parse_block_size(const char* argument, uint32_t* out)
{
    const char* p = argument;
    uint64_t number = 0;
    bool digits = false, overflow = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        digits = true;
        const uint64_t d = static_cast<uint64_t>(*p - '0');
        // Tests before multiplying, as the product itself would wrap unnoticed. With
        // 1844674407370955161 read so far, a next digit 5 gives exactly UINT64_MAX and passes,
        // while a 6 sets the flag. The loop then runs on to the end of the digits, but the wrapped
        // number is never used, because the flag rejects the argument below.
        if (number > (UINT64_MAX - d) / 10) overflow = true;
        number = number * 10 + d;
    }
    // An empty argument, a lone "K" and a signed "-5" all fail for want of a leading digit; "0"
    // fails because zero stands for "not given" in the options.
    if (!digits || overflow || number == 0) {
        std::fprintf(stderr, "Invalid argument '%s' for -%c. Size must be numeric and non-zero,\n", argument, 'b');
        std::fprintf(stderr, "    and must be less than %" PRIu64 "\n", UINT64_MAX);
        return tool::kExitUsage;
    }
    uint64_t unit = 1;
    if (*p) {
        // One letter is the limit, so "4KB" is refused and the message quotes "KB". Testing p[1]
        // is within the string because *p is known not to be its end.
        if (p[1] != '\0') {
            std::fprintf(stderr, "Invalid unit specification '%s'.\n", p);
            return tool::kExitUsage;
        }
        if (*p == 'K' || *p == 'k') {
            unit = 1024;
        } else if (*p != 'B' && *p != 'b') {
            // Not the shared kUnitNames, since K means 1024 here and only two letters are allowed.
            static const char* const names[] = {"Bytes", "KiBytes"};
            dax_print_size_units('b', "BK", names, 2, *p);
            return tool::kExitUsage;
        }
    }
    // Dividing the limit avoids the overflow that multiplying first would cause. For K the largest
    // number let through is 18014398509481983; without a unit, or with B, the test can never be
    // true.
    if (number > UINT64_MAX / unit) {
        std::fprintf(stderr, "Invalid argument '%s' for -%c. Size must be less than %" PRIu64 "\n", argument, 'b',
                     UINT64_MAX / unit);
        return tool::kExitUsage;
    }
    // "4K" gives 4096. "4194304K" gives 4294967296, one more than 32 bits hold, and is stored as
    // 4294967295; a plain cast would make it 0, which set_up would take for no sector size at all.
    const uint64_t bytes = number * unit;
    // The library takes the size in 32 bits: anything larger is out of range there.
    *out = bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
    return 0;
}

// Leaves the parsing to the library and turns each of its failures into the usage exit code. On
// success is_percent tells the caller which of the two values, percent or bytes, applies.
int parse_size(const char* argument, char option, bool* is_percent, uint32_t* percent, uint64_t* bytes)
{
    const int rc = dax_parse_size_argument(argument, option, "BKMGTP%", kUnitNames, 7, is_percent, percent, bytes,
                                           false, true, false);
    return rc == 0 ? 0 : tool::kExitUsage;
}

// Quiet mode drops this early message but loses nothing in a run that goes on to the end, since
// report prints the same record there without looking at quiet for errors.
void setup_error(const options& o, const tool::device_entry& d)
{
    if (!o.quiet) std::fprintf(stderr, "\n%s: Error detected. %s\n", d.name, d.record.message);
}

// The card's operation handle with its parameters set and validated; false
// (the card marked failed) at the first failing call.
bool set_up(const options& o, tool::device_entry& d)
{
    dax_error_record* r = &d.record;
    // The || stops at a failed open, so no operation is created on a card that was not opened.
    if (dax_tvx_create_by_name(d.name, &d.card, r) != 0 || dax_tvx_format_create(d.card, &d.operation, r) != 0) {
        d.failed = 1;
        setup_error(o, d);
        return false;
    }
    dax_handle* f = d.operation;
    // Overformat takes precedence over sparse when both are given: mode 11, then 12, and 10 for
    // neither. From here on each call runs only while code is still zero, so d.record keeps the
    // message of the first call that failed and no later call can overwrite it.
    dax_error_code code = dax_tvx_format_set_size_mode(f, o.overformat ? 11 : o.sparse ? 12 : 10, r);
    if (!code && o.size_given)
        code = o.size_is_percent ? dax_tvx_format_set_size_pct(f, static_cast<uint8_t>(o.size_percent), r)
                                 : dax_tvx_format_set_size_bytes(f, o.size_bytes, r);
    if (!code && o.sector_size) code = dax_tvx_format_set_sector_size_bytes(f, o.sector_size, r);
    // The store is switched on first and sized second. The size is sent even when it is 0, which
    // is what a store requested without a size carries.
    if (!code && o.pstore) {
        code = dax_tvx_format_set_create_pstore(f, 1, r);
        if (!code) code = dax_tvx_format_set_pstore_reserved_bytes(f, o.pstore_bytes, r);
    }
    // Force and cache are sent only when asked for. The three settings after them are sent in both
    // states, so they do not depend on what the handle starts with.
    if (!code && o.force) code = dax_tvx_format_set_force(f, 1, r);
    if (!code && o.cache) code = dax_tvx_format_set_target(f, 1, r);
    if (!code) code = dax_tvx_format_set_eb_index_type(f, o.eb_index_type, r);
    if (!code) code = dax_tvx_format_set_ptrim_available(f, o.ptrim ? 1 : 0, r);
    if (!code) code = dax_tvx_format_set_atomic_writes_available(f, o.atomic ? 1 : 0, r);
    // Has to stay last, as it judges the settings together. describe and confirm query this same
    // handle afterwards and run only for cards that passed.
    if (!code) code = dax_tvx_format_validate(f, r);
    if (code) {
        d.failed = 1;
        setup_error(o, d);
        return false;
    }
    return true;
}

// Reads the figures back from the operation handle instead of the options, so a size given in
// percent, or not given at all, is shown in bytes as the card will get it. It must therefore run
// after set_up.
void describe(const options& o, tool::device_entry& d)
{
    dax_handle* f = d.operation;
    const uint64_t size = dax_tvx_format_size_bytes(f, nullptr);
    std::printf("\n%s: Creating block device.\n", d.name);
    // Decimal and binary units side by side: 1000000000000 bytes print as 1000.00 GBytes and
    // 931.32 GiBytes.
    const float gb = static_cast<float>(size) / 1e9f;
    std::printf("  Block device of size %.2fGBytes (%.2fGiBytes).\n", static_cast<double>(gb),
                static_cast<double>(static_cast<float>(size) * (1.0f / 1073741824.0f)));
    if (o.sector_size)
        std::printf("  Using block (sector) size of %u bytes.\n", o.sector_size);
    else
        std::printf("  Using default block (sector) size of %u bytes.\n", dax_tvx_format_sector_size_bytes(f, nullptr));
    if (o.pstore)
        std::printf("  Reserving %u bytes for persistent parameter store.\n",
                    static_cast<uint32_t>(dax_tvx_format_pstore_reserved_bytes(f, nullptr)));
}

// The questions of one card; false when one was answered no.
bool confirm(const options& o, tool::device_entry& d, bool* nv_data_skipped)
{
    dax_handle* f = d.operation;
    // Both figures are asked for only if the library says it has them; otherwise the reserve
    // question is left out.
    if (dax_tvx_format_has_resulting_reserve_space(f, nullptr) &&
        dax_has_reserve_warning_threshold_percent(d.card, nullptr)) {
        const float reserve = dax_tvx_format_resulting_reserve_space(f, nullptr);
        const float threshold = dax_reserve_warning_threshold_percent(d.card, nullptr);
        // Asks only for a reserve strictly between zero and the threshold. With a threshold of 10,
        // a reserve of 8.5 asks, while 10 or 0 passes without a question.
        if (reserve > 0.0f && reserve < threshold) {
            std::printf("\nWARNING %s: Formatting with these settings will result in a low reserve\n", d.name);
            std::printf("   space of %.2f%% and produce warnings during drive operation.  A smaller\n",
                        static_cast<double>(reserve));
            std::printf("   format size or larger sector size is recommended to correct this issue.\n");
            // No text is passed because the warning was printed just above; the questions in main
            // hand theirs over in the call.
            if (!dax_confirm_continue(nullptr, nullptr)) return false;
        }
    }
    const double size = static_cast<double>(static_cast<float>(dax_tvx_format_size_bytes(f, nullptr)) / 1e9f);
    const double max = static_cast<double>(static_cast<float>(dax_tvx_format_max_size_bytes(f, nullptr)) / 1e9f);
    // Tested apart from overformat below, so a run with both options asks both questions although
    // set_up picks only the overformat mode.
    if (o.sparse) {
        std::printf("\nNote %s: Format size specified is greater than the physical device capacity.\n", d.name);
        std::printf("  This option provides a large sector address range for special file systems.\n");
        std::printf("  Formatting to %.3f GBytes. Maximum formattable size is %.3f GBytes.\n", size, max);
        if (!dax_confirm_continue(nullptr, nullptr)) return false;
    }
    if (o.overformat) {
        std::printf("\nNote %s: Formatting to greater than default capacity.\n", d.name);
        std::printf("  This option provides increased capacity but can lead to lower write speeds and\n");
        std::printf("    reduced wearout resistance. Recommended only when reads are the main operation.\n");
        std::printf("  Formatting to %.3f GBytes. Maximum device capacity is %.3f GBytes.\n", size, max);
        if (!dax_confirm_continue(nullptr, nullptr)) return false;
    }
    // Only ever set, never cleared, so a single such card is enough to bring up the extra question
    // in main. Under -y confirm is not called and the flag stays false.
    if (dax_nv_data_scan_skipped(d.card, nullptr)) *nv_data_skipped = true;
    return true;
}

// Judges a card by its record alone, which covers failures in set_up as well as those of the
// format itself. A success leaves exit_code untouched, so with several failures the last failing
// card in the list decides it.
void report(const options& o, tool::device_entry& d, int* exit_code)
{
    const uint64_t code = d.record.code;
    if (code == DAX_ERR_NONE || code == DAX_ERR_ALREADY_IN_STATE) {
        if (!o.quiet) std::printf(" %s - format successful.\n", d.name);
        return;
    }
    if (code == DAX_ERR_INVALID_HANDLE || code == DAX_ERR_DEVICE_NOT_FOUND)
        std::fprintf(stderr, "\nError: Could not find device '%s'.\n", d.name);
    else if (code == DAX_ERR_PERMISSION_DENIED)
        std::fprintf(stderr, "\nError: Unable to open '%s'. Permission denied.\n", d.name);
    else if (code == DAX_ERR_NOT_DETACHED)
        std::fprintf(stderr, "\nError: Format on '%s' requires the device to be detached.\n", d.name);
    else if (!d.started)
        // Refused before its format started (a size or sector size it cannot
        // take, no capacity class): nothing was formatted, so nothing needs recovering.
        std::fprintf(stderr, "\nError: Device '%s' was not formatted: %s\n", d.name, d.record.message);
    else
        std::fprintf(stderr,
                     "\nError: Device '%s' had an error while formatting: %s\n"
                     "The vkl-sure-erase utility may help recover from some format errors.\n",
                     d.name, d.record.message);
    // Follows every kind of error above, since the success path has already returned.
    std::fputs(
        "\nAdditional details about the error may be found in system logs. Please see documentation or "
        "contact support for further assistance.\n",
        stderr);
    *exit_code = tool::error_to_exit_code(code);
}

}  // namespace

// Works in phases across all cards: set up and validate, ask every question, start, wait, report,
// release. Nothing is started until the last question has been answered, which is why each abort
// path only has to release handles. Keep any new check or question ahead of start_operations.
int main(int argc, char** argv)
{
    const std::string program = tool::program_name(argc > 0 ? argv[0] : "vkl-format");
    static const vkl::option long_options[] = {
        {"enable-atomic-writes", vkl::no_argument, nullptr, 'A'},
        {"block-size", vkl::required_argument, nullptr, 'b'},
        {"device-size", vkl::required_argument, nullptr, 's'},
        {"force", vkl::no_argument, nullptr, 'f'},
        {"overformat", vkl::required_argument, nullptr, 'o'},
        {"paramstore", vkl::optional_argument, nullptr, 'p'},
        {"type", vkl::required_argument, nullptr, 't'},
        {"quiet", vkl::no_argument, nullptr, 'q'},
        {"sparse", vkl::no_argument, nullptr, 'e'},
        {"enable-persistent-trim", vkl::no_argument, nullptr, 'P'},
        {"slow-rescan", vkl::no_argument, nullptr, 'R'},
        {"fast-rescan", vkl::no_argument, nullptr, 'r'},
        {"yes", vkl::no_argument, nullptr, 'y'},
        {"cache", vkl::no_argument, nullptr, 'c'},
        {"version", vkl::no_argument, nullptr, 'v'},
        {"help", vkl::no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    options o;
    // Shared by -s and -o because both fill the same size fields; a second one would silently
    // replace the first.
    bool size_option_seen = false;
    vkl::option_parser parser;
    for (;;) {
        const int c = parser.getopt_long(argc, argv, "Ab:feo:p:Pqs:kdSrRvchy", long_options);
        if (c == -1) break;
        switch (c) {
        case 'A': o.atomic = true; break;
        case 'b':
            // Returning straight from the parser is enough here: no card is open and the library
            // has not been started.
            if (int rc = parse_block_size(parser.optarg, &o.sector_size)) return rc;
            break;
        case 's':
        case 'o':
            if (size_option_seen) {
                std::fputs("Error: Only one of -o and/or -s may be used at a time.\n", stderr);
                return tool::kExitFailure;
            }
            size_option_seen = true;
            if (int rc =
                    parse_size(parser.optarg, static_cast<char>(c), &o.size_is_percent, &o.size_percent, &o.size_bytes))
                return rc;
            o.size_given = true;
            // The only difference between the two options: the size is parsed alike, but -o also
            // selects the overformat mode in set_up.
            if (c == 'o') o.overformat = true;
            break;
        case 'p':
            o.pstore = true;
            // Clears the size of an earlier -p, so the last one counts.
            o.pstore_bytes = 0;
            // The long form takes an optional value, so optarg may be null; the store is then
            // created with size 0.
            if (parser.optarg) {
                bool percent = false;
                uint32_t ignored = 0;
                if (int rc = parse_size(parser.optarg, 'p', &percent, &ignored, &o.pstore_bytes)) return rc;
            }
            break;
        case 'f': o.force = true; break;
        case 'q': o.quiet = true; break;
        case 'e': o.sparse = true; break;
        case 'P': o.ptrim = true; break;
        // -R and -r write the same field, so the later one on the command line wins.
        case 'R': o.eb_index_type = 2; break;
        case 'r':
            o.eb_index_type = 1;
            if (!o.quiet)
                std::printf("\nWarning: The fast-rescan option is deprecated and is now default behavior.\n\n");
            break;
        case 'y': o.yes = true; break;
        case 'c': o.cache = true; break;
        case 'v': std::fprintf(stderr, "%s\n", tool::kVersionText); return tool::kExitOk;
        case 'h': usage(stdout, program.c_str()); return tool::kExitOk;
        default: usage(stderr, program.c_str()); return tool::kExitUsage;
        }
    }
    if (argc < 2 || parser.optind >= argc) {
        usage(stderr, program.c_str());
        return tool::kExitUsage;
    }
    std::vector<tool::device_entry> devices;
    if (!tool::collect_devices(argc, argv, parser.optind, &devices)) return tool::kExitUsage;
    // Comes after the parsing, so help, version and usage errors work without the privileges.
    if (tool::check_admin_privileges(program.c_str()) != 0) return tool::kExitDenied;
    if (int rc = tool::start_library(program.c_str(), 0)) return rc;

    int exit_code = tool::kExitOk;
    bool nv_data_skipped = false;
    for (tool::device_entry& d : devices) {
        // A failed card is skipped but stays in the list, so the others go on and report still
        // names it at the end.
        if (!set_up(o, d)) continue;
        if (!o.quiet) describe(o, d);
        if (o.yes) continue;
        // One no ends the whole run, including cards already confirmed, because none of them has
        // been started.
        if (!confirm(o, d, &nv_data_skipped)) {
            // A no formats nothing, and ends like every other no of the tools.
            std::printf("Aborted.\n");
            tool::destroy_devices(devices, "Warning: failed to destroy format handle for device '%s'. %s");
            dax_fini();
            return tool::kExitAborted;
        }
    }
    if (!o.yes) {
        // Asked once for the whole run, after the questions of the single cards. The NV data
        // question follows only a yes here, and a no to either one aborts.
        bool go =
            dax_confirm_continue("\nWARNING: Formatting will destroy any existing data on the device!\n", nullptr);
        if (go && nv_data_skipped)
            go = dax_confirm_continue(
                "\nWARNING: NV data scan was skipped during driver load.\n"
                "         Formatting now will erase NV data and void the warranty!\n",
                nullptr);
        if (!go) {
            std::printf("Aborted.\n");
            tool::destroy_devices(devices, "Warning: failed to destroy format handle for device '%s'. %s");
            dax_fini();
            return tool::kExitAborted;
        }
    }
    if (!o.quiet)
        std::printf(
            "\nWARNING: Do not interrupt the formatting! If interrupted, the vkl-sure-erase utility may help "
            "recover from format errors. Please see documentation or contact support.\n\n");
    // Buffered output could otherwise hold back the warning until the format is over, for instance
    // when stdout is a pipe.
    std::fflush(stdout);
    // Installed after the last question and before the first start, so it is in place for the
    // whole time in which an interruption could hit a running format.
    tool::install_console_ctrl_handler();
    tool::start_operations(devices);
    // Quiet mode skips only the display; the wait below is what holds back the report until the
    // operations are done.
    if (!o.quiet) tool::poll_operations(devices, "Formatting", "\nPlease wait for device format to finish.\n");
    tool::wait_operations(devices);
    for (tool::device_entry& d : devices) report(o, d, &exit_code);
    // The operations go before the library that made them is shut down, in the same order as on
    // the abort paths.
    tool::destroy_devices(devices, "Warning: failed to destroy format handle for device '%s'. %s");
    dax_fini();
    return exit_code;
}
