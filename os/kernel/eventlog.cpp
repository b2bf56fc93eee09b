#include "os/kernel/eventlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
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
size_t utf8_sequence(const std::string& s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF; // the second byte's range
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
int open_log_for(size_t line_bytes) {
    const std::string path = eventlog_path();
    for (int tries = 0; tries < 3; tries++) {
        // Never waits: no link followed, and a FIFO put in the file's place
        // neither blocks the open nor is written.
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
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

std::string iso_time() {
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

bool write_all(int fd, const std::string& s) {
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

// A small reader for the lines this module writes: one flat object whose
// "data" member is an object of strings.
struct Parser {
    const std::string& s;
    size_t i = 0;
    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) i++;
    }
    bool lit(char c) {
        ws();
        if (i < s.size() && s[i] == c) {
            i++;
            return true;
        }
        return false;
    }
    bool str(std::string* out) {
        ws();
        if (i >= s.size() || s[i] != '"') return false;
        i++;
        out->clear();
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (i >= s.size()) return false;
            char e = s[i++];
            switch (e) {
            case 'n': *out += '\n'; break;
            case 't': *out += '\t'; break;
            case 'r': *out += '\r'; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'u': {
                if (i + 4 > s.size()) return false;
                unsigned v = static_cast<unsigned>(std::strtoul(s.substr(i, 4).c_str(), nullptr, 16));
                i += 4;
                if (v < 0x80) {
                    *out += static_cast<char>(v);
                } else if (v < 0x800) {
                    *out += static_cast<char>(0xC0 | (v >> 6));
                    *out += static_cast<char>(0x80 | (v & 0x3F));
                } else {
                    *out += static_cast<char>(0xE0 | (v >> 12));
                    *out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
                    *out += static_cast<char>(0x80 | (v & 0x3F));
                }
                break;
            }
            default: *out += e; break;
            }
        }
        if (i >= s.size()) return false;
        i++;
        return true;
    }
    bool num(uint32_t* out) {
        ws();
        size_t st = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
        if (st == i) return false;
        *out = static_cast<uint32_t>(std::strtoul(s.substr(st, i - st).c_str(), nullptr, 10));
        return true;
    }
    bool record(EventRecord* r) {
        if (!lit('{')) return false;
        bool first = true;
        while (!lit('}')) {
            if (!first && !lit(',')) return false;
            first = false;
            std::string key;
            if (!str(&key) || !lit(':')) return false;
            if (key == "time") {
                if (!str(&r->time)) return false;
            } else if (key == "provider") {
                if (!str(&r->provider)) return false;
            } else if (key == "message") {
                if (!str(&r->message)) return false;
            } else if (key == "event_id") {
                if (!num(&r->event_id)) return false;
            } else if (key == "level") {
                if (!num(&r->level)) return false;
            } else if (key == "data") {
                if (!lit('{')) return false;
                bool f2 = true;
                while (!lit('}')) {
                    if (!f2 && !lit(',')) return false;
                    f2 = false;
                    std::string k, v;
                    if (!str(&k) || !lit(':') || !str(&v)) return false;
                    r->data.emplace_back(k, v);
                }
            } else {
                return false;
            }
        }
        return true;
    }
};

} // namespace

std::string json_quote(const std::string& s) {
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

int eventlog_write(const EventRecord& rec) {
    if (!kernel_booted()) return -ENODEV;
    std::string line = "{\"time\":" + json_quote(rec.time.empty() ? iso_time() : rec.time) +
                       ",\"provider\":" + json_quote(rec.provider) +
                       ",\"event_id\":" + std::to_string(rec.event_id) + ",\"level\":" + std::to_string(rec.level) +
                       ",\"message\":" + json_quote(rec.message) + ",\"data\":{";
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

std::vector<EventRecord> eventlog_read() {
    std::vector<EventRecord> out;
    FILE* f = std::fopen(eventlog_path().c_str(), "r");
    if (!f) return out;
    std::string line;
    char buf[8192];
    while (std::fgets(buf, sizeof buf, f)) {
        line += buf;
        if (line.empty() || line.back() != '\n') continue;
        EventRecord r;
        Parser p{line};
        if (p.record(&r)) out.push_back(std::move(r));
        line.clear();
    }
    std::fclose(f);
    return out;
}

void debugger_write(const char* text) {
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

void debugger_set_log_file(const std::string& path) {
    std::lock_guard<std::mutex> g(g_dbg_mu);
    g_dbg_file = path;
}

void debugger_mute_stderr(bool mute) { g_dbg_mute.store(mute); }

} // namespace talvex::kern
