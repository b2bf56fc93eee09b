// The manifest's INI text and the version texts of the firmware archive.
#include "lib/fw/dax_qwa.h"

#include <iniparser/iniparser.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool g_ini_quiet = false;

std::string strip(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

bool parse_number(const std::string& piece, uint32_t* out)
{
    if (piece.empty() || !std::isdigit(static_cast<unsigned char>(piece[0]))) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(piece.c_str(), &end, 0);
    if (*end || errno || v > 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// One line of the manifest, by the manifest's own rules rather than
// iniparser's loader (talvex/ini_load.h): section and key names keep their
// case (part numbers are listed as the archive writes them), only '#' starts
// a comment line, a '\' at the end does not continue the line and an
// unclosed quote stays in the value.
enum class line_kind { empty, comment, section, value, error };
line_kind classify(const std::string& raw, std::string* section, std::string* key, std::string* value)
{
    if (raw.size() > DAX_QWA_LINE_LIMIT) return line_kind::error;
    const std::string line = strip(raw);
    if (line.empty()) return line_kind::empty;
    if (line[0] == '#') return line_kind::comment;
    if (line[0] == '[' && line.back() == ']') {
        *section = strip(line.substr(1, line.find(']') - 1));
        return line_kind::section;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return line_kind::error;
    *key = strip(line.substr(0, eq));
    if (key->empty()) return line_kind::error;
    std::string rest = strip(line.substr(eq + 1));
    if (rest.size() >= 2 && (rest[0] == '"' || rest[0] == '\'')) {
        const size_t close = rest.find(rest[0], 1);
        if (close != std::string::npos) {
            *value = rest.substr(1, close - 1);
            return line_kind::value;
        }
    }
    *value = strip(rest.substr(0, rest.find_first_of(";#")));
    return line_kind::value;
}

}  // namespace

// ---------------------------------------------------------------- versions

void dax_fw_version_init(dax_fw_version* v)
{
    if (v) *v = {0, 0, 0, 0, DAX_FW_VERSION_NONE};
}

void dax_fw_version_copy(const dax_fw_version* s, dax_fw_version* d)
{
    if (s && d) *d = *s;
}

int dax_fw_version_parse(const char* text, dax_fw_version* out)
{
    if (!out) return -1;
    dax_fw_version_init(out);
    if (!text || !*text) return -1;
    std::string copy(text, strnlen(text, 128));
    const size_t us = copy.rfind('_');
    if (us != std::string::npos) copy = copy.substr(us + 1);
    uint32_t n[10];
    int count = 0;
    size_t at = 0;
    while (count < 10) {
        const size_t dot = copy.find('.', at);
        if (!parse_number(copy.substr(at, dot == std::string::npos ? std::string::npos : dot - at), &n[count])) break;
        ++count;
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    switch (count) {
    case 1: *out = {0, 0, 0, n[0], 2}; break;
    case 3: *out = {n[0], n[1], n[2], 0, 0}; break;
    case 4: *out = {n[0], n[1], n[2], n[3], 1}; break;
    default: return -1;
    }
    return static_cast<int>(out->kind);
}

void dax_fw_version_merge(dax_fw_version* d, const dax_fw_version* s)
{
    if (!s || !d) return;
    switch (s->kind) {
    case 0:
        d->major = s->major, d->minor = s->minor, d->micro = s->micro;
        d->kind = d->kind == DAX_FW_VERSION_NONE ? 0 : d->kind == 2 ? 1 : d->kind;
        break;
    case 1: *d = *s; break;
    case 2:
        d->revision = s->revision;
        d->kind = d->kind == DAX_FW_VERSION_NONE ? 2 : d->kind == 0 ? 1 : d->kind;
        break;
    default: break;
    }
}

int dax_qwa_parse_date(const char* text, uint32_t* year, uint32_t* month, uint32_t* day)
{
    if (!text || std::strlen(text) != 8) return 1;
    for (int i = 0; i < 8; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return 1;
    auto field = [&](int from, int len) { return static_cast<uint32_t>(std::stoul(std::string(text + from, len))); };
    if (year) *year = field(0, 4);
    if (month) *month = field(4, 2);
    if (day) *day = field(6, 2);
    return 0;
}

// ---------------------------------------------------------------- INI

void dax_ini_set_quiet(bool quiet) { g_ini_quiet = quiet; }

// Unlike iniparser's loader, a syntax error followed by a stored line does not
// refuse the manifest, a too-long line is a syntax error like any other and
// empty lines are not counted in the line numbers reported.
dictionary* dax_ini_load_buffer(const char* text, uint32_t length)
{
    dictionary* d = dictionary_new(0);
    if (!d) return nullptr;
    int status = 0, lineno = 0;
    std::string section;
    uint32_t at = 0;
    const uint32_t end = text ? static_cast<uint32_t>(strnlen(text, length)) : 0;  // a NUL ends the text
    while (at < end) {
        const char* nl = static_cast<const char*>(std::memchr(text + at, '\n', end - at));
        const uint32_t stop = nl ? static_cast<uint32_t>(nl - text) : end;
        const std::string raw(text + at, stop - at);
        at = stop + 1;
        if (raw.empty()) continue;  // nothing between two line ends: not counted
        ++lineno;
        std::string key, value, name;
        switch (classify(raw, &name, &key, &value)) {
        case line_kind::empty:
        case line_kind::comment: break;
        case line_kind::section:
            section = name;
            status = dictionary_set(d, section.c_str(), nullptr);
            break;
        case line_kind::value: status = dictionary_set(d, (section + ":" + key).c_str(), value.c_str()); break;
        case line_kind::error:
            if (!g_ini_quiet) {
                std::fprintf(stderr, "iniparser: syntax error in (%d):\n", lineno);
                std::fprintf(stderr, "-> %.*s\n", static_cast<int>(std::min<size_t>(raw.size(), DAX_QWA_LINE_LIMIT)),
                             raw.c_str());
            }
            ++status;
            break;
        }
        if (status < 0) {
            std::fprintf(stderr, "iniparser: memory allocation failure\n");
            break;
        }
    }
    if (status != 0) {
        dictionary_del(d);
        return nullptr;
    }
    return d;
}
