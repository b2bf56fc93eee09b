#include "sim/ini.h"

#include "sim/image_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sstream>
#include <unistd.h>

namespace talvex::sim {

const std::string* IniSection::find(const std::string& key) const {
    for (const auto& kv : keys)
        if (kv.first == key) return &kv.second;
    return nullptr;
}

void IniSection::set(const std::string& key, const std::string& value) {
    for (auto& kv : keys)
        if (kv.first == key) {
            kv.second = value;
            return;
        }
    keys.emplace_back(key, value);
}

const IniSection* Ini::find(const std::string& name) const {
    for (const auto& s : sections)
        if (s.name == name) return &s;
    return nullptr;
}

IniSection& Ini::section(const std::string& name) {
    for (auto& s : sections)
        if (s.name == name) return s;
    sections.push_back(IniSection{name, {}});
    return sections.back();
}

static std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool ini_parse(const std::string& text, Ini& out, std::string& error) {
    Ini ini;
    IniSection* cur = nullptr;
    std::istringstream in(text);
    std::string raw;
    unsigned lineno = 0;
    while (std::getline(in, raw)) {
        ++lineno;
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            if (line.back() != ']' || line.size() < 3) {
                error = "line " + std::to_string(lineno) + ": malformed section header";
                return false;
            }
            cur = &ini.section(trim(line.substr(1, line.size() - 2)));
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos || cur == nullptr) {
            error = "line " + std::to_string(lineno) + (cur ? ": expected key = value" : ": key outside a section");
            return false;
        }
        std::string key = trim(line.substr(0, eq));
        if (key.empty()) {
            error = "line " + std::to_string(lineno) + ": empty key";
            return false;
        }
        cur->set(key, trim(line.substr(eq + 1)));
    }
    out = std::move(ini);
    return true;
}

std::string ini_format(const Ini& ini) {
    std::string s;
    for (const auto& sec : ini.sections) {
        if (!s.empty()) s += '\n';
        s += "[" + sec.name + "]\n";
        for (const auto& kv : sec.keys) s += kv.first + " = " + kv.second + "\n";
    }
    return s;
}

bool ini_load(const std::string& path, Ini& out, std::string& error) {
    FILE* f = image_file_fopen(path, "rb");
    if (!f) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    const bool read_error = std::ferror(f);
    std::fclose(f);
    if (read_error) {
        error = path + ": cannot be read";
        return false;
    }
    if (!ini_parse(text, out, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool ini_save(const std::string& path, const Ini& ini, std::string& error) {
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

bool ini_number(const std::string& text, unsigned long long max, unsigned long long& out) {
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

} // namespace talvex::sim
