// Small INI files of the simulator (machine.ini, card.ini): "[section]" lines,
// "key = value" lines, '#' or ';' comments, read with iniparser. Section and
// key names are read in lower case (the simulator's own are all lower case);
// a value ends at a ';' or '#' unless quoted ("..." or '...'), and the writer
// quotes the values that need it. Order of sections and keys is kept; a key
// given twice keeps its first place and its last value.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace talvex::sim {

struct IniSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;
    const std::string* find(const std::string& key) const;
    void set(const std::string& key, const std::string& value);
};

struct Ini {
    std::vector<IniSection> sections;
    const IniSection* find(const std::string& name) const;
    IniSection& section(const std::string& name);  // created when missing
};

// Parses `text`; false with a message naming the line on a malformed line
// (or the key found outside any section).
bool ini_parse(const std::string& text, Ini& out, std::string& error);
std::string ini_format(const Ini& ini);
// File forms: load fails on a missing or unreadable file; save writes a new
// file and renames it over the old one, so a reader never sees half a file.
// Either opens its file as an image file (sim/image_file.h): in a directory
// of root's or this user's that no one else may write, never through a link.
bool ini_load(const std::string& path, Ini& out, std::string& error);
bool ini_save(const std::string& path, const Ini& ini, std::string& error);

// Number parsing for settings: decimal or 0x-hexadecimal, whole string, in range.
bool ini_number(const std::string& text, unsigned long long max, unsigned long long& out);

}  // namespace talvex::sim
