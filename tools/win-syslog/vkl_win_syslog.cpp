// vkl-win-syslog: prints the system event log's entries that the driver wrote
// (with -a every entry), one line each: time, level, provider and the event's
// data texts. The log is eventlog/System.jsonl under the state root, one JSON
// object per line; the rotated System.jsonl.1 holds the older entries.
#include "tools/common/option_parser.h"
#include "os/win32/win32.h"
#include "tools/common/tool_frame.h"

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <unistd.h>
#include <vector>

namespace {

// The driver's providers: its event provider, its error-log source (service
// name), and the names it has been known by.
constexpr const char* kDriverProviders[] = {"VarkelEventDriver", "vkldrive", "Varkel Talvex DAX",
                                            "Varkel_Event_Provider", "talvex_dax"};

void usage(FILE* out, const char* program)
{
    tool::print_banner(out, program);
    std::fprintf(out, "usage: %s [OPTIONS]\n", program);
    std::fputs(
        "  Options:\n"
        "   -a, --all   Dump entire contents of system event log, not just Varkel entries\n"
        "   -h, --help  Print the help menu\n",
        out);
}

const char* level_word(int64_t level)
{
    switch (level) {
    case 1:
    case 2: return "ERROR";
    case 3: return "WARN";
    case 4: return "INFO";
    default: return "DEBUG";
    }
}

bool is_driver_provider(const std::string& name)
{
    for (const char* p : kDriverProviders)
        if (name == p) return true;
    return false;
}

// The data texts in the order the line holds them (a JSON object's members
// come back sorted by name): each member's position is that of its quoted
// name followed by ':' after the "data" member's own name. Inside a string a
// quote is escaped, so that pattern only matches a member name.
std::string data_text(const std::string& line, const Json::Value& data)
{
    if (!data.isObject() || data.empty()) return "<Binary>";
    const size_t start = line.rfind("\"data\":");
    std::vector<std::pair<size_t, std::string>> items;
    for (const std::string& name : data.getMemberNames()) {
        const Json::Value& v = data[name];
        if (!v.isString() || v.asString().empty()) continue;
        const std::string key = Json::valueToQuotedString(name.c_str()) + ":";
        const size_t at = start == std::string::npos ? std::string::npos : line.find(key, start);
        items.emplace_back(at, v.asString());
    }
    if (items.empty()) return "<Binary>";
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text;
    for (const auto& [at, value] : items) {
        if (!text.empty()) text += "  ";
        text += value;
    }
    return text;
}

// One entry's line, or false when the entry lacks what a line needs.
bool entry_line(const std::string& line, const Json::Value& entry, bool all, std::string* out, bool* selected)
{
    *selected = false;
    if (!entry.isObject()) return false;
    const Json::Value& level = entry["level"];
    const Json::Value& time = entry["time"];
    if (!level.isIntegral() || !time.isString()) return false;
    const int64_t lvl = level.asInt64();
    const Json::Value& provider = entry["provider"];
    const std::string name = provider.isString() && !provider.asString().empty() ? provider.asString() : "";
    if (lvl > 4 || lvl < 0) return true;  // verbose entries are not selected
    if (!all && !is_driver_provider(name)) return true;
    *selected = true;
    *out = time.asString() + " - " + level_word(lvl) + " - " + (name.empty() ? "?Unknown Provider?" : name) + " - " +
           data_text(line, entry["data"]);
    return true;
}

// Prints the selected entries of one log file; false when some entry could
// not be parsed. A log that exists but may not be read is an error (`failed`).
bool print_file(const std::string& path, bool all, bool* failed)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;  // no log yet (or not rotated): nothing to print
        std::fprintf(stderr, "Cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        *failed = true;
        return true;
    }
    ::close(fd);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "Cannot read %s\n", path.c_str());
        *failed = true;
        return true;
    }
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    bool clean = true;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        Json::Value entry;
        std::string errors;
        std::string out;
        bool selected = false;
        if (!reader->parse(line.data(), line.data() + line.size(), &entry, &errors) ||
            !entry_line(line, entry, all, &out, &selected)) {
            std::fputs("Failed to parse entry!\n", stderr);
            clean = false;
            continue;
        }
        if (selected) std::printf("%s\n", out.c_str());
    }
    return clean;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string program = tool::program_name(argc > 0 ? argv[0] : "vkl-win-syslog");
    static const vkl::option long_options[] = {
        {"all", vkl::no_argument, nullptr, 'a'},
        {"help", vkl::no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    bool all = false;
    vkl::option_parser parser;
    for (;;) {
        const int c = parser.getopt_long(argc, argv, "ah", long_options);
        if (c == -1) break;
        switch (c) {
        case 'a': all = true; break;
        case 'h': usage(stderr, program.c_str()); return -1;
        default:
            std::printf("Invalid option %c\n", parser.optopt ? parser.optopt : '?');
            std::fflush(stdout);
            usage(stderr, program.c_str());
            return -1;
        }
    }
    // It takes no argument besides its options: one is a bad argument, with
    // the exit code the other tools give one.
    if (parser.optind < argc) {
        usage(stderr, program.c_str());
        return tool::kExitUsage;
    }
    const std::string log = talvex::win32::state_root() + "/eventlog/System.jsonl";
    // Oldest first: the rotated file, then the current one.
    bool failed = false;
    bool clean = print_file(log + ".1", all, &failed);
    clean = print_file(log, all, &failed) && clean;
    if (!clean) std::fputs("Failed to parse some log entries.\n", stderr);
    return failed ? tool::kExitFailure : 0;
}
