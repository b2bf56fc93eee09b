// vkl-proctl: reads and writes keys of the driver's information tree through
// the first card's control device. With no key it lists the key space (with
// -a every key's value too). Keys are given and shown with "/" separators.
#include "tools/common/option_parser.h"
#include "lib/core/dax_device.h"
#include "lib/core/dax_ioctl.h"
#include "talvex/ioctl_info.h"
#include "tools/common/tool_frame.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Parses the options, the key and an optional 32-bit value, finds the first control device that
// opens, and hands all of them to request. That function first asks the driver for the key's type,
// size and permissions, then sends a second request with a buffer to match and prints the answer.
// An empty key stands for the list of all names; with kAll, walk goes through that list and calls
// request again for each name. Keys travel to the driver with dots and are shown with slashes.
enum : unsigned { kVerbose = 1, kAll = 2 };
// The first and the largest buffer, 64 KiB and 16 MiB, for texts whose size the query gives as 0.
// Doubling gets from one to the other in eight steps.
constexpr uint32_t kTextStart = 64u << 10, kTextMax = 16u << 20;

struct settings {
    unsigned flags = 0;
    bool binary = false;
    // Affects the three number types only; strings and texts are printed unchanged.
    bool hex = false;
};

void usage(FILE* out, const char* program)
{
    std::fprintf(out, "Varkel proctl utility (v%s)\n", tool::kVersionText);
    std::fprintf(out, "usage: %s [<proc key>] [<proc value>]\n", program);
    std::fputs(
        "  Options:\n"
        "   -a, --all           Print all key names and key values.\n"
        "   -b, --binary        Print data as a binary blob.\n"
        "   -V, --verbose       Print name, type, and read/write properties.\n"
        "   -v, --version       Print version information.\n"
        "   -x, --hex           Print numeric values in hex.\n"
        "   -h, --help          Print the help menu.\n\n"
        "If no key is provided, the entire key space is dumped.\n\n",
        out);
}

const char* type_name(uint32_t type)
{
    // The leading space and the newline belong to the result: request prints it right behind the
    // permission letters, and it ends that line.
    switch (type) {
    case KINFO_TYPE_INT32: return " INT32\n";
    case KINFO_TYPE_UINT32: return " UINT32\n";
    case KINFO_TYPE_UINT64: return " UINT64\n";
    case KINFO_TYPE_STRING: return " STRING\n";
    case KINFO_TYPE_TEXT: return " TEXT\n";
    case KINFO_TYPE_SEQFILE: return " SEQFILE\n";
    default: return " UNKNOWN TYPE\n";
    }
}

// "a/b" or "/a.b" -> ".a.b".
std::string dotted(const std::string& key)
{
    std::string k = key;
    for (char& c : k)
        if (c == '/') c = '.';
    // An empty key stays empty, because request takes that as the call for the list of names.
    if (!k.empty() && k[0] != '.') k.insert(k.begin(), '.');
    return k;
}

std::string slashed(const std::string& key)
{
    // The leading dot turns into a slash as well: ".a.b" becomes "/a/b".
    std::string k = key;
    for (char& c : k)
        if (c == '.') c = '/';
    return k;
}

// The data byte by byte, each zero a newline, a "/" that begins an entry dropped.
void print_data(const char* data, size_t size)
{
    // True at the beginning of the data and after each zero, so only a slash in first place is
    // dropped: "/a/b", zero, "/c" prints a/b and c on two lines.
    bool start = true;
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '\0') {
            std::fputc('\n', stdout);
            start = true;
            continue;
        }
        if (!(start && c == '/')) std::fputc(c, stdout);
        start = false;
    }
}

// Declared ahead because walk and request call each other.
int request(const std::string& path, const std::string& key, const uint32_t* value, const settings& s);

// Every key of the listing: its name, then its value.
int walk(const std::string& path, const std::vector<char>& list, const settings& s)
{
    int rc = 0;
    size_t i = 0;
    while (i < list.size()) {
        // A last name without its closing zero is taken up to the end of the list; i then lies
        // past the end and the loop stops.
        const size_t end = std::find(list.begin() + long(i), list.end(), '\0') - list.begin();
        std::string name(list.data() + i, end - i);
        i = end + 1;
        // Zeros that pad the list show up as empty names. Passed on, they would turn into the
        // empty key and fetch the whole list again.
        if (name.empty()) continue;
        std::fputs("-------------------------------------------------------------------------------\n", stdout);
        std::printf("%s\n", slashed(name).substr(slashed(name)[0] == '/' ? 1 : 0).c_str());
        settings one = s;
        // The names passed on are not empty, and request walks only for an empty key, so the
        // recursion ends one level down even apart from this flag.
        one.flags &= ~kAll;
        // One key that fails makes the result 1 but does not end the walk; the keys after it are
        // still printed.
        if (request(path, dotted(slashed(name)), nullptr, one) != 0) rc = 1;
    }
    return rc;
}

int request(const std::string& path, const std::string& key, const uint32_t* value, const settings& s)
{
    int error = 0;
    dax_device_record* device = dax_device_open(path.c_str(), &error);
    if (device == nullptr) {
        std::fprintf(stderr, "Error: '%s' device could not be opened.\n", path.c_str());
        return 1;
    }
    // Closes the device on each way out of the function. During a walk the outer device stays open
    // while each key opens and closes its own.
    struct closer {
        dax_device_record* d;
        ~closer() { dax_device_close(d); }
    } close_device{device};
    // The key must leave at least one byte of the path field free: the record is zeroed, and that
    // byte ends the string.
    if (key.size() >= VARKEL_INFO_PATH_LEN) {
        std::fprintf(stderr, "Error: proc key exceeds limit of %u characters.\n", VARKEL_INFO_PATH_LEN - 1);
        return 1;
    }
    // The mode stays 0, neither read nor write, so this first request only asks about the key.
    varkel_ioctl_info_proc query{};
    std::memcpy(query.path, key.data(), key.size());
    if (dax_ioctl_request(device->handle, VARKEL_IOCTL_INFO_PROC, &query) < 0) {
        std::fprintf(stderr, "Error: '%s' the device returned ioctl error %d.\n", path.c_str(), errno);
        return 1;
    }
    // Other mode bits are dropped, so the test below and the verbose output see only read and
    // write. The test comes before the second request, and a key without write permission is never
    // sent a write.
    const uint32_t permissions = query.mode & (KINFO_MODE_READ | KINFO_MODE_WRITE);
    if (value && !(permissions & KINFO_MODE_WRITE)) {
        std::fprintf(stderr, "Error: the key %s does not allow writes.\n", slashed(key).c_str());
        return 1;
    }
    // Room for the record alone, which is enough for numbers as their value travels inside it. The
    // loop enlarges the buffer for the types that carry data.
    std::vector<uint8_t> buffer(sizeof query);
    varkel_ioctl_info_proc record = query;
    record.mode = KINFO_MODE_READ;
    switch (query.type) {
    case KINFO_TYPE_INT32:
    case KINFO_TYPE_UINT32:
    case KINFO_TYPE_UINT64: {
        const uint32_t need = query.type == KINFO_TYPE_UINT64 ? 8 : 4;
        // A number whose size does not match its type is refused before anything is read or
        // written.
        if (query.size != need) {
            std::fprintf(stderr, "Error: ioctl claims size of %d but type %d.\n", int(query.size), int(query.type));
            return 1;
        }
        if (value) {
            // The caller's 32 bits are widened with zeros, so a 64-bit key can be set to
            // 4294967295 at most.
            record.value = *value;
            record.mode = KINFO_MODE_WRITE;
        }
        break;
    }
    case KINFO_TYPE_STRING:
    case KINFO_TYPE_TEXT:
    case KINFO_TYPE_SEQFILE: break;
    default: std::fprintf(stderr, "Error: Unknown type %d returned by ioctl.\n", int(query.type)); return 1;
    }
    // Texts and sequences have no size of their own (the query answers 0): the
    // driver fills what the buffer holds, so a buffer it filled to the last
    // byte is grown and the text read again.
    const bool text = query.type == KINFO_TYPE_TEXT || query.type == KINFO_TYPE_SEQFILE;
    // A string uses the size from the query, and so does a text that has one. A text without a
    // size begins at kTextStart, and numbers get 0.
    uint32_t size = query.type == KINFO_TYPE_STRING || (text && query.size) ? query.size : (text ? kTextStart : 0);
    for (;;) {
        // Depends on the types that carry data being numbered from KINFO_TYPE_STRING upwards, with
        // the number types below.
        if (query.type >= KINFO_TYPE_STRING) {
            record.size = size;
            try {
                // The zero fill has a purpose beyond tidiness: a last byte still zero after the
                // request is how the loop knows that the text did not reach the end of the buffer.
                buffer.assign(sizeof query + size_t{size}, 0);
            } catch (const std::bad_alloc&) {
                std::fprintf(stderr, "Error: Out of memory trying to allocate %u bytes.\n",
                             unsigned(sizeof query) + size);
                return 1;
            }
        }
        // The answer overwrites the record inside the buffer, not this one, so each round starts
        // from the same request with only the size changed.
        std::memcpy(buffer.data(), &record, sizeof record);
        if (dax_ioctl_request(device->handle, VARKEL_IOCTL_INFO_PROC, buffer.data()) < 0) {
            std::fprintf(stderr, "Error: '%s' the device returned ioctl error %d.\n", path.c_str(), errno);
            return 1;
        }
        // Only a text without a known size can go round again. A full 64 KiB buffer is followed by
        // one of 128 KiB, and so on; at kTextMax the loop stops even if the buffer is full, and
        // the text printed is then cut there.
        if (!text || query.size || size == 0 || buffer.back() == 0 || size >= kTextMax) break;
        size *= 2;
    }
    // From here on the record is the driver's answer, with its type, size and value. After a
    // write, the number printed is likewise the one that came back.
    std::memcpy(&record, buffer.data(), sizeof record);
    record.mode = permissions;

    if (s.flags & kVerbose) {
        std::printf("%s ", slashed(key).c_str());
        if (permissions & KINFO_MODE_READ) std::printf("R");
        if (permissions & KINFO_MODE_WRITE) std::printf("W");
        std::fputs(type_name(record.type), stdout);
        // This is the size from the first query, so a text without a size of its own shows 0 here
        // whatever its length.
        std::printf("size=%d\n", int(query.size));
        std::printf("mode=%d\n", int(permissions));
    }
    switch (record.type) {
    case KINFO_TYPE_INT32: {
        int32_t v;
        // Copies the first four bytes of the value so that the sign is kept: ffffffff prints as
        // -1, or as 0xffffffff with -x.
        std::memcpy(&v, &record.value, 4);
        if (s.hex)
            std::printf("0x%x", uint32_t(v));
        else
            std::printf("%d", v);
        break;
    }
    case KINFO_TYPE_UINT32: std::printf(s.hex ? "0x%x" : "%u", uint32_t(record.value)); break;
    case KINFO_TYPE_UINT64: std::printf(s.hex ? "0x%" PRIx64 : "%" PRIu64, record.value); break;
    default: {
        // What the driver sent: at most what was asked for, without the
        // zeros that pad a value to its node's size.
        const size_t room = buffer.size() - sizeof record;
        // The size in the answer is not used beyond the buffer: with 65536 bytes of room and an
        // answer of 100, 100 bytes are taken, and a larger claim is cut to the room.
        const size_t got = record.size < room ? record.size : room;
        std::vector<char> data(buffer.begin() + long(sizeof record), buffer.begin() + long(sizeof record + got));
        // Has to come before the dots are replaced and the zeros trimmed, as walk splits the raw
        // list at its zeros and converts the names itself.
        if (key.empty() && (s.flags & kAll)) return walk(path, data, s);
        // Only the list of names is converted. In the value of a key a dot is part of the data, so
        // "1.2" stays as it is.
        if (key.empty())
            for (char& c : data)
                if (c == '.') c = '/';
        // The bytes go out just as they came, trailing zeros included, and the return skips the
        // newline at the end.
        if (s.binary) {
            if (!data.empty() && std::fwrite(data.data(), 1, data.size(), stdout) != data.size()) {
                std::fputs("write failed\n", stderr);
                return 1;
            }
            std::fflush(stdout);
            return 0;
        }
        while (!data.empty() && data.back() == '\0') data.pop_back();
        // The zeros at the end are gone by now, so those left separate entries and each becomes a
        // line break.
        print_data(data.data(), data.size());
    }
    }
    // With -b a number is still printed as text, but without the newline.
    if (!s.binary) std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string program = tool::program_name(argc > 0 ? argv[0] : "vkl-proctl");
    static const vkl::option long_options[] = {
        {"all", vkl::no_argument, nullptr, 'a'},
        {"binary", vkl::no_argument, nullptr, 'b'},
        {"verbose", vkl::no_argument, nullptr, 'V'},
        {"version", vkl::no_argument, nullptr, 'v'},
        {"hex", vkl::no_argument, nullptr, 'x'},
        {"help", vkl::no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    settings s;
    vkl::option_parser parser;
    for (;;) {
        const int c = parser.getopt_long(argc, argv, "abVvxh", long_options);
        if (c == -1) break;
        switch (c) {
        case 'a': s.flags |= kAll; break;
        case 'b': s.binary = true; break;
        case 'V': s.flags |= kVerbose; break;
        case 'x': s.hex = true; break;
        case 'h': usage(stdout, program.c_str()); return tool::kExitOk;
        case 'v': std::printf("%s\n", tool::kVersionText); return tool::kExitOk;
        default: usage(stderr, program.c_str()); return tool::kExitUsage;
        }
    }
    // A key and a value at most: a third word is a bad argument, as an unknown option.
    if (argc - parser.optind > 2) {
        usage(stderr, program.c_str());
        return tool::kExitUsage;
    }
    // With no key given this is the empty string, which asks for the list of names.
    const std::string key = parser.optind < argc ? dotted(argv[parser.optind]) : std::string();
    uint32_t value = 0;
    bool has_value = false;
    if (parser.optind + 1 < argc) {
        const char* text = argv[parser.optind + 1];
        // The prefix is recognised here and the base passed explicitly, so a leading zero does not
        // mean octal: 010 is ten, 0x10 is sixteen.
        const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        char* end = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(hex ? text + 2 : text, &end, hex ? 16 : 10);
        // A value that is not a whole number is refused, as one that does not
        // fit: taking its leading digits, or only reading the key, would
        // leave the caller believing it was written.
        if (end == (hex ? text + 2 : text) || *end != '\0' || text[0] == '-') {
            std::fprintf(stderr, "Error: value %s is not a number.\n", text);
            return tool::kExitFailure;
        }
        // ERANGE covers numbers too long even for 64 bits, the comparison those above 32 bits:
        // 4294967295 is accepted, 4294967296 is not.
        if (errno == ERANGE || v > UINT32_MAX) {
            std::fprintf(stderr, "Error: value %s does not fit in 32 bits.\n", text);
            return tool::kExitFailure;
        }
        value = uint32_t(v);
        has_value = true;
    }
    std::string path;
    // Each slot is tried by opening it and closing it again at once. Only the name is kept,
    // because request opens the device itself for each key.
    for (uint32_t slot = 0; slot < 255 && path.empty(); ++slot) {
        char name[32];
        std::snprintf(name, sizeof name, "\\\\.\\kcd%u", slot);
        int error = 0;
        if (dax_device_record* d = dax_device_open(name, &error)) {
            dax_device_close(d);
            path = name;
        }
    }
    if (path.empty()) {
        std::fputs("Error: could not open control device\n", stderr);
        return tool::kExitFailure;
    }
    // request returns 0 or 1, which becomes the exit status; with -a a single key that failed is
    // enough for kExitFailure.
    return request(path, key, has_value ? &value : nullptr, s) == 0 ? tool::kExitOk : tool::kExitFailure;
}
