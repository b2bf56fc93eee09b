#include "os/kernel/eventlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "os/kernel/clock.h"
#include "os/kernel/kernel.h"

namespace talvex::kern {

namespace {

std::mutex g_dbg_mu;
std::string g_dbg_file;
std::atomic<bool> g_dbg_mute{false};
std::atomic<uint64_t> g_log_max{kEventLogMaxBytes};
std::atomic<int> g_log_group{-1};

// The length of the well-formed UTF-8 sequence at s[i] (shortest form, no
// surrogates, at most U+10FFFF), or 0.
size_t utf8_sequence(const std::string& s, size_t i)
{
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size() || b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

// One process writes the log (the host); its threads take turns here. No
// lock that a reader of the file could take is used: a member of the admin
// group may read the log, and must never hold up a driver message.
std::mutex g_log_mu;

// Opens the log for one append, after moving a full log aside: the file past
// its bound becomes System.jsonl.1 (replacing the one before), so that the
// log keeps at most twice its bound. Called under g_log_mu. -errno on failure.
int open_log_for(size_t line_bytes)
{
    const std::string path = eventlog_path();
    for (int tries = 0; tries < 3; tries++) {
        // Never waits: no link followed, and a FIFO put in the file's place
        // neither blocks the open nor is written.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
        if (fd < 0) return -errno;
        struct stat mine;
        if (::fstat(fd, &mine) != 0 || !S_ISREG(mine.st_mode)) {
            ::close(fd);
            return -EINVAL;
        }
        const int group = g_log_group.load();
        if (group >= 0 && mine.st_gid != static_cast<gid_t>(group) && mine.st_uid == ::geteuid() &&
            ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(group)) == 0)
            (void)::fchmod(fd, 0640);  // a change of group may drop set-id bits, never widens
        if (mine.st_size == 0 || static_cast<uint64_t>(mine.st_size) + line_bytes <= g_log_max.load()) return fd;
        const int r = std::rename(path.c_str(), (path + ".1").c_str());
        ::close(fd);
        if (r != 0) return -EIO;
    }
    return -EIO;
}

std::string iso_time()
{
    // System time (100 ns since 1601) -> UTC text with microseconds.
    const uint64_t t = clock_system_time();
    const uint64_t unix100 = t - 116444736000000000ull;
    time_t secs = static_cast<time_t>(unix100 / 10000000ull);
    unsigned us = static_cast<unsigned>((unix100 % 10000000ull) / 10u);
    tm parts;
    gmtime_r(&secs, &parts);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, us);
    return buf;
}

bool write_all(int fd, const std::string& s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

// The reader of the log's lines (JsonCpp), as strict as the format: no
// comments, no trailing commas, no byte-order mark; text after the object is
// let be, as a line this module wrote never has any.
std::unique_ptr<Json::CharReader> line_reader()
{
    Json::CharReaderBuilder b;
    b["collectComments"] = false;
    b["allowComments"] = false;
    b["allowTrailingCommas"] = false;
    b["skipBom"] = false;
    b["failIfExtra"] = false;
    return std::unique_ptr<Json::CharReader>(b.newCharReader());
}

// A count as the log writes one: digits only ("1.0", "1e2" and "-0" are
// numbers to JsonCpp too), at most 32 bits.
bool count(const std::string& line, const Json::Value& v, uint32_t* out)
{
    if ((v.type() != Json::intValue && v.type() != Json::uintValue) || !v.isUInt() ||
        line[static_cast<size_t>(v.getOffsetStart())] == '-')
        return false;
    *out = v.asUInt();
    return true;
}

// One line of the log: an object of the members eventlog_write writes (each
// optional, none other), "data" an object of strings. A JSON object's members
// come back sorted by name: the data keep the order of the line, by where
// each value starts in it.
bool parse_record(Json::CharReader& reader, const std::string& line, EventRecord* r)
{
    Json::Value root;
    std::string errors;
    if (!reader.parse(line.data(), line.data() + line.size(), &root, &errors) || !root.isObject()) return false;
    for (const std::string& name : root.getMemberNames()) {
        const Json::Value& v = root[name];
        std::string* text = name == "time"       ? &r->time
                            : name == "provider" ? &r->provider
                            : name == "message"  ? &r->message
                                                 : nullptr;
        if (text) {
            if (!v.isString()) return false;
            *text = v.asString();
        } else if (name == "event_id" || name == "level") {
            if (!count(line, v, name == "level" ? &r->level : &r->event_id)) return false;
        } else if (name == "data" && v.isObject()) {
            std::vector<std::pair<ptrdiff_t, std::pair<std::string, std::string>>> items;
            for (const std::string& key : v.getMemberNames()) {
                const Json::Value& item = v[key];
                if (!item.isString()) return false;
                items.push_back({item.getOffsetStart(), {key, item.asString()}});
            }
            std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            for (auto& item : items) r->data.push_back(std::move(item.second));
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string json_quote(const std::string& s)
{
    std::string o = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // Text from outside (a client's message) may be anything: a byte
            // that does not start a well-formed character becomes U+FFFD.
            const size_t n = utf8_sequence(s, i);
            if (n == 0) {
                o += "\\ufffd";
            } else {
                o.append(s, i, n);
                i += n - 1;
            }
            continue;
        }
        switch (c) {
        case '"': o += "\\\""; break;
        case '\\': o += "\\\\"; break;
        case '\n': o += "\\n"; break;
        case '\r': o += "\\r"; break;
        case '\t': o += "\\t"; break;
        case '\b': o += "\\b"; break;
        case '\f': o += "\\f"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char b[8];
                std::snprintf(b, sizeof b, "\\u%04x", c);
                o += b;
            } else {
                o += static_cast<char>(c);
            }
        }
    }
    return o + "\"";
}

void eventlog_set_group(int gid) { g_log_group.store(gid); }

std::string eventlog_path() { return kernel_root() + "/eventlog/System.jsonl"; }

int eventlog_write(const EventRecord& rec)
{
    if (!kernel_booted()) return -ENODEV;
    // Put together here rather than by JsonCpp's writer, whose objects sort
    // their members: the line keeps this order ("time" first, the data as the
    // caller gave them), which the readers of the log rely on, and its strings
    // are escaped as json_quote says.
    std::string line = "{\"time\":" + json_quote(rec.time.empty() ? iso_time() : rec.time) +
                       ",\"provider\":" + json_quote(rec.provider) + ",\"event_id\":" + std::to_string(rec.event_id) +
                       ",\"level\":" + std::to_string(rec.level) + ",\"message\":" + json_quote(rec.message) +
                       ",\"data\":{";
    for (size_t k = 0; k < rec.data.size(); k++) {
        if (k) line += ",";
        line += json_quote(rec.data[k].first) + ":" + json_quote(rec.data[k].second);
    }
    line += "}}\n";
    // A whole line per append (O_APPEND): a reader never sees two lines mixed.
    std::lock_guard<std::mutex> g(g_log_mu);
    const int fd = open_log_for(line.size());
    if (fd < 0) return fd;
    const int rc = write_all(fd, line) ? 0 : -EIO;
    ::close(fd);
    return rc;
}

void eventlog_set_max_bytes(uint64_t bytes) { g_log_max.store(bytes ? bytes : kEventLogMaxBytes); }

std::vector<EventRecord> eventlog_read()
{
    std::vector<EventRecord> out;
    FILE* f = std::fopen(eventlog_path().c_str(), "r");
    if (!f) return out;
    const std::unique_ptr<Json::CharReader> reader = line_reader();
    std::string line;
    char buf[8192];
    // A line without its end (one being written, or cut short) is no record.
    while (std::fgets(buf, sizeof buf, f)) {
        line += buf;
        if (line.empty() || line.back() != '\n') continue;
        EventRecord r;
        if (parse_record(*reader, line, &r)) out.push_back(std::move(r));
        line.clear();
    }
    std::fclose(f);
    return out;
}

void debugger_write(const char* text)
{
    if (!text || !*text) return;
    // Every message ends its line, also one whose text has no newline.
    const size_t n = std::strlen(text);
    const char* end = text[n - 1] == '\n' ? "" : "\n";
    std::lock_guard<std::mutex> g(g_dbg_mu);
    if (!g_dbg_mute.load()) {
        std::fputs(text, stderr);
        std::fputs(end, stderr);
    }
    if (!g_dbg_file.empty()) {
        if (FILE* f = std::fopen(g_dbg_file.c_str(), "a")) {
            std::fputs(text, f);
            std::fputs(end, f);
            std::fclose(f);
        }
    }
}

void debugger_set_log_file(const std::string& path)
{
    std::lock_guard<std::mutex> g(g_dbg_mu);
    g_dbg_file = path;
}

void debugger_mute_stderr(bool mute) { g_dbg_mute.store(mute); }

}  // namespace talvex::kern
