// vkl-status's main: options, the administrator check, library start, and
// the four modes (field list, count, field queries, report).
#include "tools/status/status.h"

#include "lib/core/dax_device.h"
#include "tools/common/option_parser.h"
#include "tools/common/tool_frame.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace status {

namespace {

// Turns a command line into one exit code, with status_main parsing into plain flags that run then
// reads in a fixed order of precedence. Command-line errors and the version and help texts return
// before the library starts. Once dax_init has been called, each path goes through dax_fini.
// Handles stay inside the function that created them, except those in the report, which run
// releases through free_report. Exit codes are 0 for success, 1 to 3 for query, usage and device
// failures, 4 for refused access and 10 when the library does not start.
const char kVersionText[] = "3.2.8.1350 halvorn@092208b77190";

// Each row gives the letter that getopt_long returns, so a long option lands in the same case as
// its short form. A 1 in the second column means the option takes an argument, and the row of
// nulls ends the table.
const vkl::option kLongOptions[] = {
    {"all", 0, nullptr, 'a'},          {"count", 0, nullptr, 'c'},       {"err-warn", 0, nullptr, 'e'},
    {"data-volume", 0, nullptr, 'd'},  {"field", 1, nullptr, 'F'},       {"format", 1, nullptr, 'f'},
    {"persistent", 0, nullptr, 'p'},   {"unavailable", 0, nullptr, 'u'}, {"unavailable-detail", 0, nullptr, 'U'},
    {"list-fields", 0, nullptr, 'l'},  {"vitals", 0, nullptr, 'V'},      {"wait-for-fields", 0, nullptr, 'w'},
    {"version-full", 0, nullptr, 'x'}, {"version", 0, nullptr, 'v'},     {"help", 0, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// The caller picks the stream: stdout for -h and for a bad -f value, stderr after an unknown
// option.
void usage(FILE* out, const char* program)
{
    std::fprintf(out, "Varkel %s utility (%s)\n", program, kVersionText);
    std::fprintf(out, "  General information utility for Varkel devices.\n");
    std::fprintf(out, "usage: %s [<options>] [<dev>]\n", program);
    std::fputs(
        "  <dev> is a pathname to the control device (kcdx).\n"
        "  Options:\n"
        "   -a          --all                   Report all available information.\n"
        "   -e          --err-warn              Report only errors and warnings, with minimal device info.\n"
        "   -d          --data-volume           Report the volume of data read and written.\n"
        "   -f<spec>    --format <spec>         Format output:\n"
        "                                          s standard output format (default).\n"
        "                                          x XML output format.\n"
        "                                          j JSON output format.\n"
        "  Additional format options (only valid with XML/JSON output format: -f/--format x/j)\n"
        "   -u          --unavailable           Show unavailable fields.\n"
        "   -U          --unavailable-detail    Show unavailable fields and details why.\n"
        "  Exclusive Options (when used, other options are ignored):\n"
        "   -F<field>   --field <field>         Print the value for a single field.  Requires that a device be "
        "specified.\n"
        "                                       Multiple -F options may be specified.\n"
        "   -l          --list-fields           List the fields that can be individually accessed with --field and "
        "exit.\n"
        "   -c          --count                 vkl-board-count mode: Report the number of Varkel boards installed.\n"
        "   -w          --wait-for-fields       Include all information, waiting for OS storage fields when "
        "necessary.\n"
        "   -v          --version               Print version information.\n"
        "   -h          --help                  Print the help menu.\n",
        out);
}

// Counts the successful steps of the walk. No card is opened, so one locked by another process is
// not left out for that reason, unlike in gather.
unsigned board_count()
{
    unsigned n = 0;
    dax_handle* cursor = nullptr;
    while (dax_tvx_iterate(&cursor, 1, nullptr)) ++n;
    return n;
}

// Prints names in the "group.name" form that print_field takes. Restricted fields are skipped here
// and rejected there, so the two must keep using the same test.
void list_fields(std::ostream& out)
{
    for (const field_table* t : {&adapter_table, &tvx_table, &vsu_table})
        for (size_t i = 0; i < t->count; ++i)
            if (!t->fields[i].restricted()) out << t->group << '.' << t->fields[i].name << '\n';
}

// One field line: the text, or "Failed to read field." (1).
int print_slot(const slot& s)
{
    if (!s) {
        std::printf("Failed to read field.\n");
        return 1;
    }
    std::printf("%s\n", s->c_str());
    return 0;
}

// One field query ("group.name") of the named card: its exit contribution.
int print_field(const std::string& spec, const char* device)
{
    // Splits at the first dot: "vsu.a.b" gives group "vsu" and name "a.b". A spec with no dot, or
    // with nothing before it, returns 2, while "vsu." passes here and goes to the table lookup
    // with an empty name.
    const size_t dot = spec.find('.');
    if (dot == std::string::npos || dot == 0) {
        std::printf("Invalid field format.  Use --list-fields to see valid fields.\n");
        return 2;
    }
    const std::string group = spec.substr(0, dot);
    const std::string name = spec.substr(dot + 1);
    const field_table* table = group == "tvx"       ? &tvx_table
                               : group == "adapter" ? &adapter_table
                               : group == "vsu"     ? &vsu_table
                                                    : nullptr;
    if (table == nullptr) {
        std::printf("Invalid field: %s\n", spec.c_str());
        return 1;
    }
    dax_handle* card = nullptr;
    // The device is looked up before the field name, so an absent device returns 3 even when the
    // name is unknown too. From here on every branch must reach the dax_destroy at the end.
    if (dax_tvx_create_by_name(device, &card, nullptr) != 0) {
        std::printf("Failed to open device with driver loaded: %s\n", device);
        return 3;
    }
    int result = 0;
    const int index = table->find(name.c_str());
    collect_options opts;
    opts.show_unavailable = true;
    opts.detail = true;
    // The index is a position in the whole table, which is why the slot vectors below have the
    // table's full size although one slot is read.
    opts.only = index;
    // The sign test must come first: it stops the lookup in fields with a negative index.
    if (index < 0 || table->fields[index].restricted()) {
        std::printf("Invalid field: %s.%s\n", group.c_str(), name.c_str());
        result = 1;
    } else if (table == &tvx_table) {
        std::vector<slot> slots(tvx_table.count);
        collect_device(card, slots, opts);
        result = print_slot(slots[static_cast<size_t>(index)]);
    } else if (table == &adapter_table) {
        dax_handle* adapter = nullptr;
        // The result is kept because the card must be closed when the open worked, even if
        // creating the adapter then failed.
        const bool opened = dax_open(card, nullptr) == 0;
        if (!opened || dax_adapter_create(card, &adapter, nullptr) != 0) {
            std::printf("Failed to open adapter\n");
            result = 3;
        } else {
            std::vector<slot> slots(adapter_table.count);
            collect_adapter(adapter, slots, opts);
            result = print_slot(slots[static_cast<size_t>(index)]);
            dax_destroy(&adapter, nullptr);
        }
        if (opened) dax_close(card, nullptr);
    } else {
        dax_handle* cursor = nullptr;
        bool any = false;
        // Prints one line per storage unit, in walk order. The slots are new for each unit, so
        // text from the previous one cannot carry over.
        while (dax_vsu_iterate(card, &cursor, 1, nullptr)) {
            any = true;
            std::vector<slot> slots(vsu_table.count);
            collect_vsu(cursor, slots, opts);
            result = print_slot(slots[static_cast<size_t>(index)]);
        }
        if (!any) std::printf("Failed to open vsu handle.\n");
    }
    dax_destroy(&card, nullptr);
    return result;
}

// The mode chosen once the library runs (or does not find the driver).
int run(bool driver_loaded, bool list, bool count, const std::vector<std::string>& fields, const char* device,
        bool show_unavailable, bool detail, int format, uint64_t report_detail, bool errwarn)
{
    // Listing comes before the driver test because it reads only the field tables, and so works
    // with no driver loaded.
    if (list) {
        std::ostringstream out;
        list_fields(out);
        std::fputs(out.str().c_str(), stdout);
        return 0;
    }
    if (!driver_loaded) {
        std::printf("vkl-status requires the driver to be loaded on this platform.  Exiting.\n");
        return 3;
    }
    if (count) {
        const unsigned n = board_count();
        // A walk passes over refused cards, so a zero is checked by probing. If a card was
        // refused, card_refused has already printed the reason and no count is printed; otherwise
        // the output is 0.
        if (n == 0 && card_refused()) return 4;
        std::printf("%u\n", n);
        return 0;
    }
    if (!fields.empty()) {
        // The bitwise OR of the queries' contributions (0 to 3): each kind of
        // failure among them stays visible in the code, whatever its order.
        int code = 0;
        for (const auto& spec : fields) {
            std::fflush(stdout);
            // For example, a field that is read (0), a spec without a dot (2) and a field that
            // cannot be read (1) give 0 | 2 | 1 = 3.
            code |= print_field(spec, device);
        }
        return code;
    }
    report r;
    const bool gathered = gather(r, device, show_unavailable, detail);
    // Both tests are needed: gather can return true with refused set, when the walk found no card
    // but a probe was denied. A failed gather may leave a partly filled report, which is freed
    // without being printed.
    if (!gathered || r.refused) {
        free_report(r);
        return r.refused ? 4 : 3;
    }
    std::ostringstream out;
    // XML and JSON are written even when there are no adapters, so their reader still gets a
    // document. The "No devices" sentence belongs to the text format alone.
    if (format == 1) {
        write_xml(r, out);
    } else if (format == 2) {
        write_json(r, out);
    } else if (r.adapters.empty() && r.locked_count == 0) {
        out << "No devices were found in this system. Please check if the talvex-dax driver is loaded.\n";
    } else {
        print_text(r, out, report_detail, device, errwarn);
        if (r.locked_count > 0)
            out << "Found " << r.locked_count << " Varkel drives currently unavailable (locked) by other processes.\n";
    }
    std::fflush(stdout);
    std::fputs(out.str().c_str(), stdout);
    free_report(r);
    return 0;
}

}  // namespace

int status_main(int argc, char** argv)
{
    std::string program = argc > 0 && argv[0] ? argv[0] : "vkl-status";
    // Keeps what follows the last slash: in "/usr/bin/vkl-status" it is at index 8, so 9
    // characters are erased and "vkl-status" remains.
    if (const size_t slash = program.find_last_of('/'); slash != std::string::npos) program.erase(0, slash + 1);

    vkl::option_parser parser;
    uint64_t report_detail = 0;
    bool count = false, errwarn = false, show_unavailable = false, detail = false, list = false, wait = false;
    int format = 0;
    std::vector<std::string> fields;
    for (;;) {
        const int c = parser.getopt_long(argc, argv, "acedF:f:npuUP:lVxwvh", kLongOptions);
        if (c == -1) break;
        switch (c) {
        case 'a':
        // Assigns, replacing bits set by earlier options, whereas -d and -p add theirs and can be
        // combined.
        case 'V': report_detail = detail_all; break;
        case 'c': count = true; break;
        case 'e': errwarn = true; break;
        case 'd': report_detail |= detail_data_volume; break;
        case 'F': fields.emplace_back(parser.optarg); break;
        case 'f':
            // Only the first letter counts, so "--format json" selects JSON. When the option is
            // repeated, the last one wins.
            if (parser.optarg[0] == 's') {
                format = 0;
            } else if (parser.optarg[0] == 'x') {
                format = 1;
            } else if (parser.optarg[0] == 'j') {
                format = 2;
            } else {
                usage(stdout, program.c_str());
                return 2;
            }
            break;
        case 'p': report_detail |= detail_persistent; break;
        case 'u': show_unavailable = true; break;
        // Asking for the reasons also turns on the unavailable fields themselves.
        case 'U': show_unavailable = detail = true; break;
        case 'l': list = true; break;
        case 'w': wait = true; break;
        // The version and help cases return at once: later options are not parsed, and neither
        // privileges nor a driver are needed.
        case 'x': std::printf("%s 6\n", kVersionText); return 0;
        case 'v': std::printf("%s\n", kVersionText); return 0;
        case 'h': usage(stdout, program.c_str()); return 0;
        default:
            // The parser's '?' as well as the accepted but meaningless n and P.
            std::printf("Invalid option %c\n", c);
            // Pushes the message out of the stdout buffer before the usage text goes to stderr,
            // which keeps the two in order on a shared terminal.
            std::fflush(stdout);
            usage(stderr, program.c_str());
            return 2;
        }
    }
    const char* device = parser.optind < argc ? argv[parser.optind] : nullptr;

    dax_tvx_set_gather_os_storage_fields(wait ? 1 : 0, nullptr);
    dax_vsu_set_gather_os_storage_fields(wait ? 1 : 0, nullptr);
    // Tested before run chooses a mode, so -F without a device returns 2 even together with -l or
    // -c. This lets print_field rely on a non-null device.
    if (!fields.empty() && device == nullptr) {
        std::printf("You must specify a device when using --field.\n");
        return 2;
    }
    if (tool::check_admin_privileges(program.c_str()) != 0) return 4;

    const dax_error_code started = dax_init(0, nullptr);
    // A missing driver is not fatal here, because run can still list the fields and reports the
    // condition itself for the other modes.
    if (started != 0 && started != DAX_ERR_DRIVER_NOT_LOADED) {
        dax_report_incompatible_program(program.c_str());
        dax_fini();
        return 10;
    }
    const int code =
        run(started == 0, list, count, fields, device, show_unavailable, detail, format, report_detail, errwarn);
    dax_fini();
    return code;
}

}  // namespace status
