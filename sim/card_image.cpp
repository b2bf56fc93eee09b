/*
 * Makes new card images on disk and reads existing ones back into a CardImage. Creation picks a
 * profile row and a variant row, checks the serial and the directory, then builds card.ini in
 * memory in layers: identity fields, the modules' defaults, and the variant's settings over both.
 * The modules manufacture their contents from that merged result before card.ini is saved. Opening
 * goes the other way: the field list that wrote the identity keys also parses and range-checks
 * them. The functions share nothing but constant tables, and failures come back through `error`.
 */
#include "sim/card_image.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <sys/stat.h>

#include "sim/image_file.h"

namespace talvex::sim {

namespace fs = std::filesystem;

namespace {

// Rows are filled by position from TALVEX_CARD_PROFILES, so the member order must match the
// initializer below; two swapped uint32_t members would still compile.
struct ProfileRow {
    const char* name;
    uint32_t pipelines;
    uint32_t windowed;
    uint32_t link_width;
    uint32_t capabilities;
    const char* description;
};

const ProfileRow profile_rows[] = {
#define TALVEX_X(name, pipes, win, width, caps, desc) {#name, pipes, win, width, caps, desc},
    TALVEX_CARD_PROFILES(TALVEX_X)
#undef TALVEX_X
};

struct VariantRow {
    const char* name;
    const char* settings;
    const char* description;
};

// The row for "standard" must stay first: card_image_create_variant compares against
// variant_rows[0] to decide whether card.ini names a variant.
const VariantRow variant_rows[] = {
#define TALVEX_X(name, settings, desc) {#name, settings, desc},
    TALVEX_CARD_VARIANTS(TALVEX_X)
#undef TALVEX_X
};

// Applies "section.key=value ..." over the card.ini being built.
void apply_settings(Ini& ini, const std::string& settings)
{
    size_t at = 0;
    while (at < settings.size()) {
        size_t end = settings.find(' ', at);
        if (end == std::string::npos) end = settings.size();
        std::string item = settings.substr(at, end - at);
        // Split at the first dot and the first '=' after it: "nand.map_copies=0" has them at 4 and
        // 15, giving section "nand", key "map_copies", value "0". The value may be empty, as in
        // "board.part_number=". An item without both marks in that order is skipped silently,
        // which also covers doubled spaces.
        size_t dot = item.find('.'), eq = item.find('=');
        if (dot != std::string::npos && eq != std::string::npos && dot < eq)
            ini.section(item.substr(0, dot)).set(item.substr(dot + 1, eq - dot - 1), item.substr(eq + 1));
        // For the last item `end` is the string's size, so this steps past it and ends the loop.
        at = end + 1;
    }
}

const ProfileRow* find_profile(const std::string& name)
{
    for (const auto& p : profile_rows)
        if (name == p.name) return &p;
    return nullptr;
}

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

// Identifiers and bit fields read best in hexadecimal, counts and versions in decimal.
std::string number_text(const std::string& key, uint32_t v)
{
    bool hex_key =
        key.ends_with("_id") || key == "controller_version" || key == "capabilities" || key.starts_with("vcs_uid");
    return hex_key ? hex(v) : std::to_string(v);
}

std::string fresh_serial()
{
    // Two draws of six zero-padded digits after "TV" make 14 characters, which valid_serial
    // accepts. Uniqueness rests on chance; no other image is consulted.
    std::random_device rd;
    std::uniform_int_distribution<uint32_t> d(0, 999999);
    char buf[32];
    std::snprintf(buf, sizeof buf, "TV%06u%06u", d(rd), d(rd));
    return buf;
}

bool in_range(unsigned long long v, unsigned long long lo, unsigned long long hi) { return v >= lo && v <= hi; }

bool valid_serial(const std::string& s)
{
    if (s.empty() || s.size() > 64) return false;
    // The cast matters: isalnum is undefined for a negative char, which bytes above 0x7F can be.
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    return true;
}

}  // namespace

// The returned pointers refer to string literals, so they stay valid after the vector is gone.
std::vector<ProfileInfo> card_profiles()
{
    std::vector<ProfileInfo> out;
    for (const auto& p : profile_rows) out.push_back({p.name, p.description});
    return out;
}

std::vector<ProfileInfo> card_variants()
{
    std::vector<ProfileInfo> out;
    for (const auto& v : variant_rows) out.push_back({v.name, v.description});
    return out;
}

int card_image_create(const std::string& dir, const std::string& profile, const std::string& serial_in,
                      std::string& error, const ModuleDesc* const* modules)
{
    return card_image_create_variant(dir, profile, "standard", serial_in, error, modules);
}

int card_image_create_variant(const std::string& dir, const std::string& profile, const std::string& variant,
                              const std::string& serial_in, std::string& error, const ModuleDesc* const* modules)
{
    const ProfileRow* row = find_profile(profile);
    if (!row) {
        error = "unknown card profile \"" + profile + "\"";
        return -EINVAL;
    }
    const VariantRow* vrow = nullptr;
    for (const auto& v : variant_rows)
        if (variant == v.name) vrow = &v;
    if (!vrow) {
        error = "unknown card variant \"" + variant + "\"";
        return -EINVAL;
    }
    std::string serial = serial_in.empty() ? fresh_serial() : serial_in;
    if (!valid_serial(serial)) {
        error = "invalid serial \"" + serial + "\" (1-64 letters, digits, '-' or '_')";
        return -EINVAL;
    }
    std::error_code ec;
    // is_empty answers false on an error, so an existing directory that cannot be listed is
    // refused here too.
    if (fs::exists(dir, ec) && !fs::is_empty(dir, ec)) {
        error = dir + ": already exists and is not empty; a card image is never overwritten";
        return -EEXIST;
    }
    // The card's contents are the host's alone: every directory made on the
    // way to the image (the cards/ folder, the image's own) is the owner's only.
    for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
        // Each pass makes one longer prefix: "cards/x" gives "cards", then "cards/x". The search
        // starts at 1 so that a leading slash yields no empty prefix. Directories that already
        // exist are accepted and keep their mode.
        const std::string part = at == std::string::npos ? dir : dir.substr(0, at);
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            // Saved first, because building the message may change errno.
            const int e = errno;
            error = part + ": " + std::strerror(e);
            return -e;
        }
        if (at == std::string::npos) break;
    }
    // An empty directory of another user's (or one others may write) is no
    // place for the card: its owner could swap the files for links.
    if (!image_dir_check(dir, error)) return -EPERM;

    // Fields the profile does not set keep their defaults from TALVEX_CARD_FIELDS. The variant
    // changes only the ini text later, not this struct.
    CardIdentity id;
    id.profile = row->name;
    id.serial = serial;
    id.pipelines = row->pipelines;
    id.windowed = row->windowed;
    id.link_width = row->link_width;
    id.capabilities = row->capabilities;

    Ini ini;
    IniSection& card = ini.section("card");
    card.set("format", std::to_string(card_image_format));
    card.set("profile", id.profile);
    card.set("serial", id.serial);
    if (vrow != &variant_rows[0]) card.set("variant", vrow->name);
#define TALVEX_X(sec, key, def, lo, hi) ini.section(#sec).set(#key, number_text(#key, id.key));
    TALVEX_CARD_FIELDS(TALVEX_X)
#undef TALVEX_X
    for (const ModuleDesc* const* m = modules; *m; ++m) {
        ImageSection sec;
        if ((*m)->profile_defaults && !(*m)->profile_defaults(profile, sec)) {
            error = std::string("module ") + (*m)->name + " has no settings for profile \"" + profile + "\"";
            return -EINVAL;
        }
        IniSection& is = ini.section((*m)->name);
        for (const auto& kv : sec) is.set(kv.first, kv.second);
    }
    apply_settings(ini, vrow->settings);
    // A second pass, since a module may read the settings of any other: every default and the
    // variant's overrides must be in place first. A failure from here on removes nothing, but
    // without card.ini card_image_open refuses the directory.
    for (const ModuleDesc* const* m = modules; *m; ++m) {
        if (!(*m)->manufacture) continue;
        // A module gets its own keys bare and the other modules' keys prefixed with their name:
        // `map_copies` of a module `nand` reaches the others as `nand.map_copies`.
        ImageSection sec;
        if (const IniSection* is = ini.find((*m)->name))
            for (const auto& kv : is->keys) sec[kv.first] = kv.second;
        sec["card_serial"] = id.serial;
        for (const ModuleDesc* const* o = modules; *o; ++o)
            if (*o != *m)
                if (const IniSection* os = ini.find((*o)->name))
                    for (const auto& kv : os->keys) sec[std::string((*o)->name) + "." + kv.first] = kv.second;
        int rc = (*m)->manufacture(dir, sec, id.pipelines);
        if (rc < 0) {
            error = std::string("module ") + (*m)->name + ": manufacturing failed: " + std::strerror(-rc);
            return rc;
        }
    }
    // card.ini last: an image without it is an unfinished one.
    if (!ini_save(dir + "/card.ini", ini, error)) return -EIO;
    return 0;
}

bool card_image_open(const std::string& dir, CardImage& out, std::string& error)
{
    // Filled locally and moved out at the end, so `out` is untouched when opening fails.
    CardImage img;
    img.dir = dir;
    if (!ini_load(dir + "/card.ini", img.ini, error)) return false;
    const IniSection* card = img.ini.find("card");
    const std::string* fmt = card ? card->find("format") : nullptr;
    unsigned long long v = 0;
    // A non-null `fmt` also proves that `card` is non-null, which the lookups below rely on.
    if (!fmt || !ini_number(*fmt, 0xFFFFFFFF, v) || v != card_image_format) {
        error = dir + "/card.ini: missing or unsupported [card] format";
        return false;
    }
    if (const std::string* s = card->find("profile")) img.id.profile = *s;
    const std::string* serial = card->find("serial");
    if (!serial || !valid_serial(*serial)) {
        error = dir + "/card.ini: missing or invalid [card] serial";
        return false;
    }
    img.id.serial = *serial;
// A missing section or key keeps the field's default; a present one must parse and lie within lo
// and hi, so link_width = 64 fails against its maximum of 32. The 0xFFFFFFFF limit keeps the
// narrowing cast lossless. Variant settings are not range-checked when created, only here.
#define TALVEX_X(sec, key, def, lo, hi)                                                          \
    {                                                                                            \
        const IniSection* s = img.ini.find(#sec);                                                \
        const std::string* t = s ? s->find(#key) : nullptr;                                      \
        if (t) {                                                                                 \
            if (!ini_number(*t, 0xFFFFFFFFull, v) || !in_range(v, lo, hi)) {                     \
                error = dir + "/card.ini: [" #sec "] " #key " = \"" + *t + "\" is out of range"; \
                return false;                                                                    \
            }                                                                                    \
            img.id.key = static_cast<uint32_t>(v);                                               \
        }                                                                                        \
    }
    TALVEX_CARD_FIELDS(TALVEX_X)
#undef TALVEX_X
    out = std::move(img);
    return true;
}

}  // namespace talvex::sim
