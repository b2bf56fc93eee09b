// INI text read with iniparser, for the simulator's files and the library's
// cluster.ini. iniparser's loader takes a path and reports a line it refuses
// through one process-wide callback that prints to standard error; these
// loaders hand it the descriptor's own path (/proc/self/fd/N) and keep the
// calling thread's first report instead, turned into "line N: what".
// iniparser lower-cases section and key names, strips quotes around a value
// and cuts a value at ';' or '#'.
#pragma once
#include <iniparser/iniparser.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace talvex {

namespace ini_detail {

inline thread_local std::string first_report;

inline int keep_first_report(const char* format, ...)
{
    if (!first_report.empty()) return 0;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    first_report = text[0] ? text : "refused";
    return 0;
}

// "iniparser: syntax error in NAME (3):\n-> text" -> "line 3: syntax error".
inline std::string describe(const std::string& report, const std::string& name)
{
    std::string what = report;
    if (what.rfind("iniparser: ", 0) == 0) what.erase(0, 11);
    const size_t in = what.find(" in " + name + " (");
    if (in == std::string::npos) {
        const size_t end = what.find_last_not_of(" \n");
        return end == std::string::npos ? "refused" : what.substr(0, end + 1);
    }
    const size_t digits = in + name.size() + 6;
    return "line " + std::to_string(std::strtoul(what.c_str() + digits, nullptr, 10)) + ": " + what.substr(0, in);
}

}  // namespace ini_detail

// The INI file open as `fd` (read from its start); null with `error` set
// ("line N: syntax error", "line N: input line too long", ...) when iniparser
// refuses it. The caller frees the dictionary with iniparser_freedict.
inline dictionary* ini_load_fd(int fd, std::string& error)
{
    static std::once_flag quiet;
    std::call_once(quiet, [] { iniparser_set_error_callback(ini_detail::keep_first_report); });
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    ini_detail::first_report.clear();
    dictionary* d = iniparser_load(name.c_str());
    if (d == nullptr) {
        error =
            ini_detail::first_report.empty() ? "cannot be read" : ini_detail::describe(ini_detail::first_report, name);
        // A file iniparser took but then dropped (out of memory) reports nothing.
    }
    ini_detail::first_report.clear();
    return d;
}

// The same for INI text held in memory.
inline dictionary* ini_load_text(const std::string& text, std::string& error)
{
    const int fd = ::memfd_create("ini", MFD_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = std::strerror(n < 0 ? errno : EIO);
            ::close(fd);
            return nullptr;
        }
        at += static_cast<size_t>(n);
    }
    dictionary* d = ini_load_fd(fd, error);
    ::close(fd);
    return d;
}

}  // namespace talvex
