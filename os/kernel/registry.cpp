// File layout of a key's "values" file (text, one value per line):
//   talvex-registry 1
//   <name as hex> <type number> <data as hex, or "-" when empty>
//   end <value count> <CRC-32 of every byte before this line, hex>
// A file that does not end with a matching "end" line is refused (-5), so a
// damaged file is never read as a shorter set of values. Updates write a new
// file beside it and rename it over the old one under the key's lock.
#include "os/kernel/registry.h"

#include "os/kernel/file_lock.h"
#include "talvex/le_bytes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace talvex::kern {

namespace {

std::mutex g_base_mu;
std::string g_base;
// Negative means no crash point; see write_atomically.
std::atomic<long> g_crash_after{-1};

// Bitwise CRC-32, reflected, with the register inverted before and after. Files on disk carry its
// result, so a change here makes every existing values file read as damaged.
uint32_t crc32(const char* p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= static_cast<uint8_t>(p[i]);
        // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is applied without a branch.
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// High digit first: "ab" becomes "6162". Names go through here too, so a space or newline in a
// name cannot break the line format.
std::string hex(const void* data, size_t n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Reverses hex() and takes lowercase digits only. "-" gives no bytes; an odd length or any other
// character fails, possibly with some bytes already in *out.
bool unhex(const std::string& s, std::vector<uint8_t>* out)
{
    out->clear();
    if (s == "-") return true;
    if (s.size() % 2) return false;
    auto v = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < s.size(); i += 2) {
        int a = v(s[i]), b = v(s[i + 1]);
        if (a < 0 || b < 0) return false;
        // '4' and 'a' give 4 << 4 | 10 = 0x4a.
        out->push_back(static_cast<uint8_t>(a << 4 | b));
    }
    return true;
}

// Guards both directions: reg_set_value refuses other types, and parse_values refuses a file that
// holds one. A new RegType must be added here before it can be stored.
bool valid_type(uint32_t t)
{
    switch (static_cast<RegType>(t)) {
    case RegType::sz:
    case RegType::binary:
    case RegType::dword:
    case RegType::multi_sz:
    case RegType::qword: return true;
    default: return false;
    }
}

// Empty when the key is refused or has no components, which callers turn into -EINVAL or "does not
// exist".
std::string key_dir(const std::string& key)
{
    std::string k = reg_normalize_key(key);
    if (k.empty()) return {};
    return reg_base() + "/" + k;
}

// Creates each missing level in turn: "/a/b" makes "/a", then "/a/b". EEXIST is accepted, so
// another thread or process creating the same level at the same time does no harm.
int make_dirs(const std::string& path)
{
    // Starting at 1 skips a leading slash, which would otherwise give an empty first path.
    size_t i = 1;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string cur = path.substr(0, j);
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
        i = j + 1;
    }
    return 0;
}

// *out is cleared only once the file is open. A read interrupted by a signal is tried again; other
// errors return as negative errno.
int read_file(const std::string& path, std::string* out)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    out->clear();
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = -errno;
            ::close(fd);
            return e;
        }
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return 0;
}

// -5 with `*bad` the line (from 1) where the file stops being what an update wrote.
int parse_values(const std::string& text, RegValues* out, unsigned* bad)
{
    // Values parsed before a bad line stay in *out, so callers must go by the return code.
    out->clear();
    *bad = 1;
    static const std::string head = "talvex-registry 1\n";
    if (text.compare(0, head.size(), head) != 0) return -EIO;
    size_t pos = head.size();
    for (;;) {
        ++*bad;
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) return -EIO;
        std::string line = text.substr(pos, nl - pos);
        // Cannot be mistaken for a value line: those start with a hex name, and 'n' is not a hex
        // digit.
        if (line.compare(0, 4, "end ") == 0) {
            unsigned long count = 0, crc = 0;
            if (std::sscanf(line.c_str() + 4, "%lu %lx", &count, &crc) != 2) return -EIO;
            // The end line must also be the last thing in the file.
            if (nl + 1 != text.size()) return -EIO;
            // pos is still the start of the end line, so the CRC covers everything before it. A
            // name listed twice takes one entry in the map, and the count then shows the
            // difference.
            if (count != out->size() || crc != crc32(text.data(), pos)) return -EIO;
            return 0;
        }
        size_t a = line.find(' ');
        size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        if (b == std::string::npos) return -EIO;
        std::vector<uint8_t> name, data;
        if (!unhex(line.substr(0, a), &name) || name.empty() || !unhex(line.substr(b + 1), &data)) return -EIO;
        char* end = nullptr;
        unsigned long t = std::strtoul(line.c_str() + a + 1, &end, 10);
        // The number must run exactly up to the second space, so "4x" as a type is refused.
        if (end != line.c_str() + b || !valid_type(static_cast<uint32_t>(t))) return -EIO;
        RegValue v;
        v.type = static_cast<RegType>(t);
        v.data = std::move(data);
        (*out)[std::string(name.begin(), name.end())] = std::move(v);
        pos = nl + 1;
    }
}

// The exact counterpart of parse_values; the two must change together. An empty set still gets its
// header and an "end 0" line, which reads back as no values.
std::string format_values(const RegValues& vals)
{
    std::string s = "talvex-registry 1\n";
    for (const auto& [name, v] : vals) {
        s += hex(name.data(), name.size()) + " " + std::to_string(static_cast<uint32_t>(v.type)) + " " +
             (v.data.empty() ? std::string("-") : hex(v.data.data(), v.data.size())) + "\n";
    }
    char end[64];
    // The CRC is taken over s before the end line is added, matching the range parse_values
    // checks.
    std::snprintf(end, sizeof end, "end %zu %08x\n", vals.size(), crc32(s.data(), s.size()));
    return s + end;
}

// Writes a temporary file in the key's directory, syncs it and renames it to "values", so a reader
// sees either the whole old file or the whole new one. On a reported error before the rename the
// temporary file is removed and the old values stay.
int write_atomically(const std::string& dir, const std::string& text)
{
    char tmpname[96];
    // Process id and thread hash keep writers' names apart, and O_TRUNC below clears a leftover of
    // the same name. The leading dot keeps it out of reach as a key, since reg_normalize_key
    // refuses such components.
    std::snprintf(tmpname, sizeof tmpname, "/.values.new.%d.%zx", static_cast<int>(getpid()),
                  std::hash<std::thread::id>{}(std::this_thread::get_id()));
    const std::string tmp = dir + tmpname;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -errno;
    size_t limit = text.size();
    const long crash = g_crash_after.load();
    // With a crash point of 10 and 60 bytes of text, 10 bytes are written; at 60 or more the whole
    // text is written, but the process still ends before the rename.
    if (crash >= 0 && static_cast<size_t>(crash) < limit) limit = static_cast<size_t>(crash);
    size_t off = 0;
    while (off < limit) {
        // write may take fewer bytes than asked, so the loop carries on from off.
        ssize_t n = ::write(fd, text.data() + off, limit - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = -errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return e;
        }
        off += static_cast<size_t>(n);
    }
    if (crash >= 0) _exit(99);  // test crash point: the new file is partial and never renamed
    // The contents must reach the disk before the name does; otherwise a power loss after the
    // rename could leave "values" pointing at missing data.
    if (::fsync(fd) != 0) {
        int e = -errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return e;
    }
    ::close(fd);
    if (::rename(tmp.c_str(), (dir + "/values").c_str()) != 0) {
        int e = -errno;
        ::unlink(tmp.c_str());
        return e;
    }
    // Syncing the directory makes the rename itself durable. A failure here is not reported, as
    // the new file is already in place.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return 0;
}

std::atomic<int> g_lock_wait_ms{10000};
std::atomic<void (*)(const std::string&, unsigned)> g_damage_report{nullptr};

// Exclusive lock of a key (across processes and threads: a write lock of a
// fresh descriptor per holder). The lock file is its owner's alone (one left
// readable by others is replaced first) and the lock needs a descriptor open
// for writing, so only a writer of the store can hold up its writers; and no
// writer waits without a bound (`error` then -EBUSY).
struct KeyLock {
    // Owned: the destructor closes it, so a copy of a KeyLock would close the same descriptor
    // twice. Stays -1 on failure, with the reason in error.
    int fd = -1;
    int error = 0;
    explicit KeyLock(const std::string& dir)
    {
        fd = file_lock_open(dir + "/.lock", g_lock_wait_ms.load());
        if (fd < 0) {
            // Running out of waiting time is told to callers as -EBUSY; other failures pass
            // through unchanged.
            error = fd == -EAGAIN ? -EBUSY : fd;
            fd = -1;
        }
    }
    ~KeyLock()
    {
        if (fd >= 0) ::close(fd);
    }
};

// Deletes depth first. Failures on single entries are not returned directly, but an entry left
// behind makes the final rmdir fail, and that error is returned.
int remove_tree(const std::string& path)
{
    DIR* d = opendir(path.c_str());
    if (!d) return -errno;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string p = path + "/" + n;
        struct stat st;
        // lstat does not follow links, so a symbolic link to a directory is unlinked rather than
        // having its target emptied.
        if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            remove_tree(p);
        else
            ::unlink(p.c_str());
    }
    closedir(d);
    return ::rmdir(path.c_str()) == 0 ? 0 : -errno;
}

}  // namespace

void reg_set_damage_report(void (*report)(const std::string& key, unsigned line)) { g_damage_report.store(report); }

// A negative value restores the default of 10 seconds.
void reg_test_lock_wait_ms(int ms) { g_lock_wait_ms.store(ms < 0 ? 10000 : ms); }

void reg_set_base(const std::string& dir)
{
    std::lock_guard<std::mutex> g(g_base_mu);
    g_base = dir;
}

// Returns a copy made under the lock, so the caller's string stays valid if the base is set again
// meanwhile.
std::string reg_base()
{
    std::lock_guard<std::mutex> g(g_base_mu);
    return g_base;
}

// Turns a key into a relative path: "\Registry\Machine\System\Foo" becomes "System/Foo". The
// prefix matches in any letter case, while the rest keeps its case. Repeated, leading and trailing
// separators vanish. Empty means refused or nothing left.
std::string reg_normalize_key(const std::string& key)
{
    std::string k = key;
    for (char& c : k)
        if (c == '\\') c = '/';
    static const char* prefix = "/registry/machine/";
    std::string low;
    for (char c : k.substr(0, std::strlen(prefix)))
        low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (low == prefix) k = k.substr(std::strlen(prefix));
    std::string out;
    size_t i = 0;
    while (i <= k.size()) {
        size_t j = k.find('/', i);
        if (j == std::string::npos) j = k.size();
        std::string comp = k.substr(i, j - i);
        i = j + 1;
        if (comp.empty()) continue;
        // Refusing a leading dot stops ".." from climbing out of the base and keeps the store's
        // own ".lock" and ".values.new" files from being named as keys.
        if (comp == "." || comp == ".." || comp[0] == '.') return {};
        if (!out.empty()) out += '/';
        out += comp;
    }
    return out;
}

int reg_create_key(const std::string& key)
{
    std::string dir = key_dir(key);
    if (dir.empty() || reg_base().empty()) return -EINVAL;
    return make_dirs(dir);
}

bool reg_key_exists(const std::string& key)
{
    std::string dir = key_dir(key);
    struct stat st;
    return !dir.empty() && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes the key with its values and all subkeys below it.
int reg_delete_key(const std::string& key)
{
    std::string dir = key_dir(key);
    if (dir.empty()) return -EINVAL;
    if (!reg_key_exists(key)) return -ENOENT;
    return remove_tree(dir);
}

// Names come in directory order, not sorted. Entries starting with a dot and plain files such as
// "values" are left out.
int reg_list_subkeys(const std::string& key, std::vector<std::string>* names)
{
    names->clear();
    std::string dir = key_dir(key);
    if (dir.empty()) return -EINVAL;
    DIR* d = opendir(dir.c_str());
    if (!d) return -ENOENT;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.empty() || n[0] == '.') continue;
        struct stat st;
        if (stat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names->push_back(n);
    }
    closedir(d);
    return 0;
}

// Takes no lock: writers replace the file by rename, so an open file is one complete version.
// reg_update also calls this while holding the key's lock, so taking that lock here would make it
// wait on itself.
int reg_read_values(const std::string& key, RegValues* out)
{
    out->clear();
    std::string dir = key_dir(key);
    if (dir.empty()) return -EINVAL;
    if (!reg_key_exists(key)) return -ENOENT;
    std::string text;
    int rc = read_file(dir + "/values", &text);
    if (rc == -ENOENT) return 0;  // a key without values
    if (rc) return rc;
    unsigned bad = 0;
    rc = parse_values(text, out, &bad);
    if (rc == -EIO) {
        // Said once per damaged file (key and contents) in a process, not on every read.
        static std::mutex reported_mu;
        static std::set<std::pair<std::string, size_t>> reported;
        bool fresh;
        {
            std::lock_guard<std::mutex> g(reported_mu);
            // emplace tells whether the pair was new. Hashing the contents means the same key is
            // reported again if its file later changes but is still damaged.
            fresh = reported.emplace(reg_normalize_key(key), std::hash<std::string>{}(text)).second;
        }
        // Called after reported_mu is released, so a report function that itself reads a damaged
        // key does not deadlock.
        if (fresh)
            if (auto report = g_damage_report.load()) report(reg_normalize_key(key), bad);
    }
    return rc;
}

int reg_get_value(const std::string& key, const std::string& name, RegValue* out)
{
    RegValues vals;
    int rc = reg_read_values(key, &vals);
    if (rc) return rc;
    auto it = vals.find(name);
    if (it == vals.end()) return -ENOENT;
    *out = it->second;
    return 0;
}

// Read, change and write as one step under the key's lock, so concurrent updates do not lose each
// other's values. fn runs with the lock held and must not update the same key, as that inner call
// would wait for this one. If fn returns false nothing is written and the result is 0.
int reg_update(const std::string& key, const std::function<bool(RegValues&)>& fn)
{
    std::string dir = key_dir(key);
    if (dir.empty() || reg_base().empty()) return -EINVAL;
    // Must come before the lock, whose file lives in this directory.
    int rc = make_dirs(dir);
    if (rc) return rc;
    KeyLock lock(dir);
    if (lock.fd < 0) return lock.error;
    RegValues vals;
    rc = reg_read_values(key, &vals);
    // A damaged file ends the update here, so it is not overwritten with a partial set.
    if (rc) return rc;
    if (!fn(vals)) return 0;
    return write_atomically(dir, format_values(vals));
}

int reg_set_value(const std::string& key, const std::string& name, const RegValue& v)
{
    // parse_values refuses empty names and unknown types, so storing one would make the key's
    // whole file unreadable.
    if (name.empty() || !valid_type(static_cast<uint32_t>(v.type))) return -EINVAL;
    return reg_update(key, [&](RegValues& vals) {
        vals[name] = v;
        return true;
    });
}

int reg_delete_value(const std::string& key, const std::string& name)
{
    // Checked first because reg_update would create the missing key.
    if (!reg_key_exists(key)) return -ENOENT;
    bool found = false;
    int rc = reg_update(key, [&](RegValues& vals) {
        found = vals.erase(name) > 0;
        // When the name was absent this returns false, which skips the rewrite; -ENOENT is then
        // returned below.
        return found;
    });
    return rc ? rc : (found ? 0 : -ENOENT);
}

namespace {

int get_typed(const std::string& key, const std::string& name, RegType t, std::vector<uint8_t>* data)
{
    RegValue v;
    int rc = reg_get_value(key, name, &v);
    if (rc) return rc;
    // No conversion between types: reading a dword as a qword gives -EINVAL.
    if (v.type != t) return -EINVAL;
    *data = std::move(v.data);
    return 0;
}

// n may be 0, which stores a value with empty data.
int set_typed(const std::string& key, const std::string& name, RegType t, const void* p, size_t n)
{
    RegValue v;
    v.type = t;
    v.data.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    return reg_set_value(key, name, v);
}

}  // namespace

int reg_get_dword(const std::string& key, const std::string& name, uint32_t* out)
{
    std::vector<uint8_t> d;
    int rc = get_typed(key, name, RegType::dword, &d);
    if (rc) return rc;
    // reg_set_value does not check data lengths, so a dword value of another size can exist and is
    // refused here.
    if (d.size() != 4) return -EIO;
    *out = le::get32(d.data());
    return 0;
}

int reg_set_dword(const std::string& key, const std::string& name, uint32_t v)
{
    uint8_t b[4];
    le::put32(b, v);
    return set_typed(key, name, RegType::dword, b, 4);
}

int reg_get_qword(const std::string& key, const std::string& name, uint64_t* out)
{
    std::vector<uint8_t> d;
    int rc = get_typed(key, name, RegType::qword, &d);
    if (rc) return rc;
    if (d.size() != 8) return -EIO;
    *out = le::get64(d.data());
    return 0;
}

int reg_set_qword(const std::string& key, const std::string& name, uint64_t v)
{
    uint8_t b[8];
    le::put64(b, v);
    return set_typed(key, name, RegType::qword, b, 8);
}

// Gives the stored bytes as they are; no terminating zero is expected or removed.
int reg_get_sz(const std::string& key, const std::string& name, std::string* out)
{
    std::vector<uint8_t> d;
    int rc = get_typed(key, name, RegType::sz, &d);
    if (rc) return rc;
    out->assign(d.begin(), d.end());
    return 0;
}

int reg_set_sz(const std::string& key, const std::string& name, const std::string& v)
{
    if (v.find('\0') != std::string::npos) return -EINVAL;
    return set_typed(key, name, RegType::sz, v.data(), v.size());
}

// Splits at each zero byte, keeping empty strings. Bytes after the last zero mean an unterminated
// string and give -EIO, with the earlier strings already in *out.
int reg_get_multi_sz(const std::string& key, const std::string& name, std::vector<std::string>* out)
{
    std::vector<uint8_t> d;
    int rc = get_typed(key, name, RegType::multi_sz, &d);
    if (rc) return rc;
    out->clear();
    std::string cur;
    for (uint8_t c : d) {
        if (c == 0) {
            out->push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(c);
        }
    }
    if (!cur.empty()) return -EIO;
    return 0;
}

// Each string is followed by one zero byte: {"ab", "c"} is stored as 61 62 00 63 00. No extra zero
// closes the list, since reading would take it for another empty string. An empty list stores no
// data.
int reg_set_multi_sz(const std::string& key, const std::string& name, const std::vector<std::string>& v)
{
    std::string d;
    for (const std::string& s : v) {
        // An embedded zero would split the string in two when read back.
        if (s.find('\0') != std::string::npos) return -EINVAL;
        d += s;
        d += '\0';
    }
    return set_typed(key, name, RegType::multi_sz, d.data(), d.size());
}

int reg_get_binary(const std::string& key, const std::string& name, std::vector<uint8_t>* out)
{
    return get_typed(key, name, RegType::binary, out);
}

int reg_set_binary(const std::string& key, const std::string& name, const void* data, size_t len)
{
    return set_typed(key, name, RegType::binary, data, len);
}

// Zero or more makes the next values write in this process end it with status 99; a negative
// number turns this off.
void reg_test_crash_after_bytes(long bytes) { g_crash_after.store(bytes); }

}  // namespace talvex::kern
