// vkl-bugreport: collects what support needs about a machine with cards into
// one archive: the output of the system's own tools (status report, PCIe
// check, information tree, driver parameters, erase counts and media event
// logs of every card, the system event log), the system event log's files
// and a dump of the registry keys of the driver and the machine under the
// state root, and the system's facts (uname, os-release, /proc, lspci and
// lsblk where present). Each program's output goes to a text file of a new
// report folder, which is then packed as "<folder>.tar.gz" with tar.
//
// Programs are started by argument vector (no shell) and looked for in the
// absolute folders of PATH and then beside this tool, never in the current
// directory. The folder is created for its user alone and every file in it
// is created new (never through a link); nothing the tool writes is run.
#include "tools/common/option_parser.h"
#include "os/win32/win32.h"
#include "lib/core/dax_device.h"
#include "tools/common/tool_frame.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kRule[] = "===============================================================================";

struct report {
    std::string folder;  // the report folder's name, in the current directory
    int dir = -1;  // its descriptor: every file is created relative to it
    std::vector<std::string> files;  // what the archive holds, in the order produced
};

void usage(FILE* out, const char* program)
{
    tool::print_banner(out, program);
    std::fputs("  Problem reporting utility for Varkel devices.\n", out);
    std::fprintf(out, "usage: %s [<options>]\n", program);
    std::fputs(
        "  Options:\n"
        "   -n          --no-agent  Do not collect a runonce snapshot from vkl-agent\n"
        "   -v          --version   Print version information\n"
        "   -h          --help      Print the help menu\n",
        out);
}

// A new file of the report folder, for writing; -1 when it cannot be made
// (it exists already, or is a link).
int create_file(const report& r, const std::string& name)
{
    return openat(r.dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool write_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// A regular file's contents (no device; a link only when `follow`, for the
// system's own files), or false.
bool read_file(const std::string& path, std::string* text, bool follow = false)
{
    const int fd = open(path.c_str(), O_RDONLY | (follow ? 0 : O_NOFOLLOW) | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    text->clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text->append(buffer, size_t(n));
    }
    close(fd);
    return true;
}

bool executable(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string own_folder()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    path[n] = '\0';
    std::string p(path);
    return p.substr(0, p.rfind('/'));
}

// The program's path: the absolute folders of PATH first (an empty or
// relative entry, which would mean the current directory, is skipped), then
// this tool's own folder and, as the build tree lays the tools out, the
// tool's folder beside it ("vkl-status" in ../status/). "" when not found.
std::string find_program(const std::string& name)
{
    if (name.empty() || name.find('/') != std::string::npos) return "";
    std::vector<std::string> folders;
    if (const char* path = std::getenv("PATH")) {
        std::string all(path);
        size_t start = 0;
        while (start <= all.size()) {
            const size_t end = std::min(all.find(':', start), all.size());
            const std::string entry = all.substr(start, end - start);
            if (!entry.empty() && entry[0] == '/') folders.push_back(entry);
            start = end + 1;
        }
    }
    const std::string own = own_folder();
    if (!own.empty() && own[0] == '/') {
        folders.push_back(own);
        if (name.compare(0, 4, "vkl-") == 0) folders.push_back(own + "/../" + name.substr(4));
    }
    for (const std::string& folder : folders)
        if (executable(folder + "/" + name)) return folder + "/" + name;
    return "";
}

// Runs `path` with `args`, its standard output on `out` and its standard
// error on `err` (this tool's own when -1), standard input empty, and waits
// for it. True when it started; its exit code is not looked at.
bool run_program(const std::string& path, const std::vector<std::string>& args, int out, int err)
{
    std::vector<char*> argv;
    std::string name = path.substr(path.rfind('/') + 1);
    argv.push_back(name.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A pipe closed by a successful exec tells a start from a failed one.
    int started[2];
    if (pipe2(started, O_CLOEXEC) != 0) return false;
    const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (null_in >= 0) dup2(null_in, 0);
        if (out >= 0) dup2(out, 1);
        if (err >= 0) dup2(err, 2);
        execv(path.c_str(), argv.data());
        const int e = errno;
        (void)!write(started[1], &e, sizeof e);
        _exit(127);
    }
    if (null_in >= 0) close(null_in);
    close(started[1]);
    if (pid < 0) {
        close(started[0]);
        return false;
    }
    int e = 0;
    ssize_t n;
    while ((n = read(started[0], &e, sizeof e)) < 0 && errno == EINTR) {}
    close(started[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return n == 0;
}

// One utility: found, run with its output in "<name>[_<args>].txt" (every
// '/' and blank of the arguments a '_') or in `output` when given, the file
// listed (or `own_file`, the one it writes itself). An optional one that is
// not installed counts as done.
bool run_utility(report& r, const std::string& name, const std::vector<std::string>& args, bool optional = false,
                 const std::string* own_file = nullptr, const char* output = nullptr)
{
    const std::string path = find_program(name);
    if (path.empty()) {
        if (optional) return true;
        std::fprintf(stderr, "\nFailed to find vkl utility %s", name.c_str());
        return false;
    }
    std::string file = name;
    if (!args.empty()) {
        std::string joined;
        for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
        for (char& c : joined)
            if (c == '/' || c == ' ') c = '_';
        file += "_" + joined;
    }
    file += ".txt";
    if (output) file = output;
    const int fd = create_file(r, file);
    const bool ok = run_program(path, args, fd, fd);
    if (fd >= 0) close(fd);
    if (!ok) {
        std::fprintf(stderr, "\nFailed to run vkl utility %s", name.c_str());
        return false;
    }
    if (own_file) {
        struct stat st;
        if (fstatat(r.dir, own_file->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            r.files.push_back(*own_file);
    } else if (fd >= 0) {
        r.files.push_back(file);
    }
    return true;
}

void step(const char* heading) { std::printf("%s", heading), std::fflush(stdout); }
void done(bool ok)
{
    std::printf("%s\n", ok ? "DONE" : "FAILED");
    std::fflush(stdout);
}

// ---- event logs -------------------------------------------------------------

void event_logs(report& r)
{
    step("Gathering all Windows Event Logs...");
    done(run_utility(r, "vkl-win-syslog", {"-a"}, false, nullptr, "vkl-syslog-all.txt"));
    step("Gathering Varkel Windows Event Logs...");
    done(run_utility(r, "vkl-win-syslog", {}, false, nullptr, "vkl-syslog.txt"));
    // The log's own files beside the tool's view of them.
    for (const char* name : {"System.jsonl", "System.jsonl.1"}) {
        std::string text;
        if (!read_file(talvex::win32::state_root() + "/eventlog/" + name, &text)) continue;
        const int fd = create_file(r, name);
        if (fd < 0) continue;
        if (write_all(fd, text)) r.files.push_back(name);
        close(fd);
    }
}

// ---- system facts -----------------------------------------------------------

// A program of the system's own folders, never one of PATH or the current directory.
std::string system_program(const char* name)
{
    for (const char* folder : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        const std::string path = std::string(folder) + "/" + name;
        if (executable(path)) return path;
    }
    return "";
}

void system_information(report& r)
{
    step("Gathering System Information...");
    const int fd = create_file(r, "sysinfo.txt");
    if (fd < 0) {
        done(false);
        return;
    }
    bool ok = true;
    auto heading = [&](const std::string& what) {
        ok &= write_all(fd, std::string(kRule) + "\n" + what + "\n" + kRule + "\n");
    };
    const struct {
        const char* program;
        std::vector<std::string> args;
    } programs[] = {{"uname", {"-a"}}, {"lspci", {"-vv"}}, {"lsblk", {"-a"}}};
    for (const auto& p : programs) {
        const std::string path = system_program(p.program);
        if (path.empty()) continue;  // where present
        std::string line = p.program;
        for (const std::string& a : p.args) line += " " + a;
        heading(line);
        ok &= run_program(path, p.args, fd, fd);
        ok &= write_all(fd, "\n");
    }
    for (const char* file : {"/etc/os-release", "/proc/version", "/proc/cmdline", "/proc/cpuinfo", "/proc/meminfo",
                             "/proc/partitions", "/proc/uptime"}) {
        std::string text;
        if (!read_file(file, &text, true)) continue;
        heading(file);
        ok &= write_all(fd, text + "\n");
    }
    close(fd);
    if (ok) r.files.push_back("sysinfo.txt");
    done(ok);
}

// ---- registry ---------------------------------------------------------------

std::string hex_decode(const std::string& hex, bool* ok)
{
    std::string out;
    if (hex == "-") return out;
    if (hex.size() % 2) *ok = false;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = hex.substr(i, 2);
        const unsigned long v = std::strtoul(pair.c_str(), &end, 16);
        if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0]))) *ok = false;
        out.push_back(char(v));
    }
    return out;
}

// One key's values as an export shows them; a line it cannot read is named.
std::string key_values(const std::string& text)
{
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        char name_hex[1024], data_hex[16384];
        unsigned type = 0;
        if (line.size() >= sizeof data_hex ||
            std::sscanf(line.c_str(), "%1023s %u %16383s", name_hex, &type, data_hex) != 3)
            continue;  // the header line
        if (std::strcmp(name_hex, "end") == 0) break;
        bool ok = true;
        const std::string name = hex_decode(name_hex, &ok), data = hex_decode(data_hex, &ok);
        if (!ok) {
            out += "; a value this dump cannot read\n";
            continue;
        }
        out += "\"" + name + "\"=";
        char cell[16];
        if (type == 4 && data.size() == 4) {
            uint32_t v = 0;
            std::memcpy(&v, data.data(), 4);
            std::snprintf(cell, sizeof cell, "dword:%08x", v);
            out += cell;
        } else if (type == 1 && data.find('\0') >= data.size() - (data.empty() ? 0 : 1)) {
            out += "\"" + data.substr(0, data.find('\0')) + "\"";
        } else {
            std::snprintf(cell, sizeof cell, "hex(%x):", type);
            out += cell;
            for (size_t i = 0; i < data.size(); ++i) {
                std::snprintf(cell, sizeof cell, i ? ",%02x" : "%02x", unsigned(uint8_t(data[i])));
                out += cell;
            }
        }
        out += "\n";
    }
    return out;
}

// A key and its subkeys, depth first in name order; folders that are links are not followed.
void dump_key(const std::string& dir, const std::string& name, std::string* out, int depth)
{
    std::string values;
    *out += "[" + name + "]\n";
    if (read_file(dir + "/values", &values)) *out += key_values(values);
    *out += "\n";
    if (depth > 32) return;
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> subkeys;
    while (const dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st;
        if (lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) subkeys.push_back(n);
    }
    closedir(d);
    std::sort(subkeys.begin(), subkeys.end());
    for (const std::string& k : subkeys) dump_key(dir + "/" + k, name + "\\" + k, out, depth + 1);
}

// The registry keys of the driver and the machine, dumped by this tool
// itself (no script is written or run).
bool registry_dump(report& r)
{
    const char* const keys[] = {"SYSTEM\\CurrentControlSet\\Services\\talvex_dax",
                                "SYSTEM\\CurrentControlSet\\Enum\\PCI", "SYSTEM\\CurrentControlSet\\Enum\\PCIE",
                                "SOFTWARE\\Varkel"};
    std::string out;
    for (const char* key : keys) {
        const std::string full = std::string("HKEY_LOCAL_MACHINE\\") + key;
        out += std::string(kRule) + "\nRegistry dump of " + full + "\n" + kRule + "\n";
        std::string dir = talvex::win32::state_root() + "/registry/" + key;
        std::replace(dir.begin(), dir.end(), '\\', '/');
        struct stat st;
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            out += "Failed to dump registry key " + full + "\n\n";
            continue;
        }
        dump_key(dir, full, &out, 0);
    }
    const int fd = create_file(r, "vkl-win-dump-reg.txt");
    if (fd < 0) {
        std::fputs("Failed to create registry script file: vkl-win-dump-reg.txt\n", stderr);
        return false;
    }
    const bool ok = write_all(fd, out);
    close(fd);
    if (!ok) {
        std::fputs("Failed to write registry script file: vkl-win-dump-reg.txt\n", stderr);
        return false;
    }
    r.files.push_back("vkl-win-dump-reg.txt");
    return true;
}

// ---- the utilities ----------------------------------------------------------

std::vector<uint32_t> card_numbers()
{
    std::vector<uint32_t> cards;
    for (uint32_t slot = 0; slot <= 254; ++slot) {
        dax_device_record* device = dax_device_open_index(slot);
        if (!device) continue;
        cards.push_back(slot);
        dax_device_close(device);
    }
    return cards;
}

void utilities(report& r, bool agent)
{
    const std::vector<uint32_t> cards = card_numbers();
    if (cards.empty()) return;
    step("Running vkl utilities...");
    bool ok = true;
    ok &= run_utility(r, "vkl-status", {"-a"});
    ok &= run_utility(r, "vkl-status", {"-fj", "-U"});
    ok &= run_utility(r, "vkl-pci-check", {"-y"});
    ok &= run_utility(r, "vkl-pci-check", {"-y", "-v"});
    ok &= run_utility(r, "vkl-pci-check", {"-y", "-f"});
    ok &= run_utility(r, "vkl-pci-check", {"-y", "-vvf"});
    if (agent) {
        // The agent writes its own file; the path is absolute so that it
        // needs no working directory of ours.
        const std::string own = "vkl-agent_-o_CON.txt";
        char cwd[PATH_MAX];
        const std::string where = getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + r.folder + "/" + own : own;
        ok &= run_utility(r, "vkl-agent", {"-o", where}, true, &own);
    }
    ok &= run_utility(r, "lbr-status", {"-v"}, true);
    ok &= run_utility(r, "lbr-status", {"-b", "-fj", "-U"}, true);
    ok &= run_utility(r, "vkl-proctl", {"-a"});
    ok &= run_utility(r, "vkl-config", {"-e"});
    ok &= registry_dump(r);
    for (uint32_t card : cards) {
        const std::string device = "/dev/kcd" + std::to_string(card);
        ok &= run_utility(r, "vkl-get-erase-count", {device});
        ok &= run_utility(r, "vkl-get-erase-count", {"-b", device});
        ok &= run_utility(r, "vkl-read-lebmap", {device});
        ok &= run_utility(r, "vkl-read-lebmap", {"-m", device});
    }
    if (ok)
        done(true);
    else
        std::printf("\nAt lease one vkl utility failed\n");
}

// ---- the archive ------------------------------------------------------------

// "<folder>.tar.gz", created new by this tool and filled by tar from its
// standard output: tar never opens a path of its own to write.
bool pack(const report& r)
{
    const std::string tar = system_program("tar");
    if (tar.empty()) return false;
    const std::string name = r.folder + ".tar.gz";
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<std::string> args = {"-czf", "-", "--"};
    for (const std::string& f : r.files) args.push_back(r.folder + "/" + f);
    const bool started = run_program(tar, args, fd, -1);
    close(fd);
    struct stat st;
    if (!started || stat(name.c_str(), &st) != 0 || st.st_size == 0) {
        unlink(name.c_str());
        return false;
    }
    return true;
}

// Removes the report folder's files (this tool made each of them, none a
// folder) and the folder itself; what cannot go is said and left.
void remove_folder(const report& r)
{
    bool removed = false;
    const int fd = dup(r.dir);
    if (DIR* d = fd >= 0 ? fdopendir(fd) : nullptr) {
        std::vector<std::string> names;
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
        removed = true;
        for (const std::string& n : names) removed &= unlinkat(r.dir, n.c_str(), 0) == 0;
        removed = removed && rmdir(r.folder.c_str()) == 0;
    } else if (fd >= 0) {
        close(fd);
    }
    if (!removed) std::fprintf(stderr, "Could not remove the report folder %s.\n", r.folder.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string program = tool::program_name(argc > 0 ? argv[0] : "vkl-bugreport");
    static const vkl::option long_options[] = {
        {"no-agent", vkl::no_argument, nullptr, 'n'},
        {"version", vkl::no_argument, nullptr, 'v'},
        {"help", vkl::no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    bool agent = true;
    vkl::option_parser parser;
    for (;;) {
        const int c = parser.getopt_long(argc, argv, "nvh", long_options);
        if (c == -1) break;
        switch (c) {
        case 'n': agent = false; break;
        case 'v': std::printf("%s\n", tool::kVersionText); return tool::kExitOk;
        case 'h': usage(stdout, program.c_str()); return tool::kExitOk;
        default:
            std::printf("Invalid option %c\n", parser.optopt ? parser.optopt : '?');
            std::fflush(stdout);
            usage(stderr, program.c_str());
            return tool::kExitUsage;
        }
    }
    if (parser.optind < argc) {
        usage(stderr, program.c_str());
        return tool::kExitUsage;
    }
    if (tool::check_admin_privileges(program.c_str()) != 0) return -1;

    report r;
    char stamp[64];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "vkl-bugreport-%Y%m%d_%H%M%S", &utc);
    r.folder = stamp;
    // Only its user may read what it collects; an existing folder or link of
    // that name is not used.
    if (mkdir(r.folder.c_str(), 0700) != 0 ||
        (r.dir = open(r.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0) {
        std::fputs("Failed to create output directory, exiting...\n", stderr);
        return -1;
    }
    std::printf("Report output: %s.tar.gz\n", r.folder.c_str());
    std::printf("Generating bug report.  Please wait, this may take awhile...\n%s\n", std::string(60, '-').c_str());
    std::fflush(stdout);

    event_logs(r);
    system_information(r);
    utilities(r, agent);

    bool ok = false;
    if (!r.files.empty()) {
        step("Compressing to tar.gz file...");
        ok = pack(r);
        done(ok);
    }
    // Once packed, the folder's files are in the archive: only the archive stays.
    if (ok) remove_folder(r);
    close(r.dir);
    if (ok) {
        std::printf("Bug report has successfully been created: %s.tar.gz\n", r.folder.c_str());
        std::puts("  Please attach this file to your support case.");
        std::puts("  If you do not have an open support case for this issue, please open a support");
        std::puts("  case with a problem description and then attach this file to your new case.");
    } else {
        std::puts("Failed to create bug report.  Please contact customer support.");
    }
    return tool::kExitOk;
}
