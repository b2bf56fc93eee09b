#include "sim/ini.h"

#include "sim/image_file.h"
#include "talvex/ini_load.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvex::sim {

const std::string* IniSection::find(const std::string& key) const
{
    for (const auto& kv : keys)
        if (kv.first == key) return &kv.second;
    return nullptr;
}

void IniSection::set(const std::string& key, const std::string& value)
{
    for (auto& kv : keys)
        if (kv.first == key) {
            kv.second = value;
            return;
        }
    keys.emplace_back(key, value);
}

const IniSection* Ini::find(const std::string& name) const
{
    for (const auto& s : sections)
        if (s.name == name) return &s;
    return nullptr;
}

IniSection& Ini::section(const std::string& name)
{
    for (auto& s : sections)
        if (s.name == name) return s;
    sections.push_back(IniSection{name, {}});
    return sections.back();
}

namespace {

// A section's keys follow its header in the dictionary ("name" with no
// value, then "name:key" entries); a name may itself hold ':' (a slot named
// after its PCI location), so a key belongs to the longest section name that
// prefixes it.
bool from_dictionary(const dictionary& d, Ini& ini, std::string& error)
{
    for (ssize_t i = 0; i < d.size; ++i) {
        if (d.key[i] == nullptr) continue;
        const std::string entry = d.key[i];
        if (d.val[i] == nullptr) {
            if (!entry.empty()) ini.section(entry);
            continue;
        }
        IniSection* best = nullptr;
        for (IniSection& s : ini.sections)
            if (entry.size() > s.name.size() && entry.compare(0, s.name.size(), s.name) == 0 &&
                entry[s.name.size()] == ':' && (!best || s.name.size() > best->name.size()))
                best = &s;
        const std::string key = entry.substr(best ? best->name.size() + 1 : entry.find(':') + 1);
        // "[name = value" is a section header without its ']'.
        if (best == nullptr || key[0] == '[') {
            error = (key[0] == '[' ? "malformed section header: " : "key outside a section: ") + key;
            return false;
        }
        best->set(key, d.val[i]);
    }
    return true;
}

bool from_loaded(dictionary* d, Ini& out, std::string& error)
{
    if (d == nullptr) return false;
    Ini ini;
    const bool ok = from_dictionary(*d, ini, error);
    iniparser_freedict(d);
    if (ok) out = std::move(ini);
    return ok;
}

// iniparser's longest line, its end included.
constexpr size_t kIniLineLimit = 1023;

// iniparser strips one pair of quotes around a value and ends an unquoted
// one at ';' or '#' or a trailing '\\' (a continued line): such a value is
// written quoted, so that it reads back as it was. False (the value as it
// is) when no quote will do: it holds both kinds.
bool value_text(const std::string& v, std::string& out)
{
    out = v;
    if (v.find_first_of(";#") == std::string::npos && (v.empty() || (v[0] != '"' && v[0] != '\'' && v.back() != '\\')))
        return true;
    const char quote = v.find('"') == std::string::npos ? '"' : '\'';
    if (v.find(quote) != std::string::npos) return false;
    out = quote + v + quote;
    return true;
}

}  // namespace

bool ini_parse(const std::string& text, Ini& out, std::string& error)
{
    return from_loaded(ini_load_text(text, error), out, error);
}

std::string ini_format(const Ini& ini)
{
    std::string s;
    for (const auto& sec : ini.sections) {
        if (!s.empty()) s += '\n';
        s += "[" + sec.name + "]\n";
        for (const auto& kv : sec.keys) {
            std::string value;
            value_text(kv.second, value);
            s += kv.first + " = " + value + "\n";
        }
    }
    return s;
}

bool ini_load(const std::string& path, Ini& out, std::string& error)
{
    const int fd = image_file_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = from_loaded(ini_load_fd(fd, error), out, error);
    ::close(fd);
    if (!ok) error = path + ": " + error;
    return ok;
}

bool ini_save(const std::string& path, const Ini& ini, std::string& error)
{
    // Refused before anything is written: a value that would not read back.
    for (const auto& sec : ini.sections)
        for (const auto& kv : sec.keys) {
            std::string value;
            if (!value_text(kv.second, value) || value.find('\n') != std::string::npos ||
                kv.first.size() + 3 + value.size() >= kIniLineLimit) {
                error = path + ": [" + sec.name + "] " + kv.first + " cannot be written so that it reads back";
                return false;
            }
        }
    std::string tmp = path + ".new";
    std::string text = ini_format(ini);
    FILE* f = image_file_fopen(tmp, "wb");
    if (!f) {
        error = tmp + ": " + std::strerror(errno);
        return false;
    }
    // Card images and the machine file are the host's alone.
    bool ok = ::fchmod(fileno(f), 0600) == 0;
    ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && ok;
    ok = (std::fflush(f) == 0) && ok;
    ok = (fsync(fileno(f)) == 0) && ok;
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

bool ini_number(const std::string& text, unsigned long long max, unsigned long long& out)
{
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = text.c_str() + (hex ? 2 : 0);
    if (*digits == '\0' || *digits == '-' || *digits == '+' || *digits == ' ') return false;
    unsigned long long v = std::strtoull(digits, &end, hex ? 16 : 10);
    if (errno != 0 || end == digits || *end != '\0' || v > max) return false;
    out = v;
    return true;
}

}  // namespace talvex::sim
