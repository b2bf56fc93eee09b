// vkl-config: lists, reads, sets and persists the driver's module parameters
// through a card's control device; with -f and no driver loaded, the get and
// persist work on the registry values the driver reads at its next start.
//
// Every value is checked before anything is sent: a number must be a whole
// decimal number in range, a text must fit the parameter. The exit code is 0
// only when the operation did what was asked (for a set: the value read back
// is the value set; a list: at least one parameter). A failed read, also a
// set's read-back, ends with its result.
#include "tools/common/option_parser.h"
#include "lib/core/dax_devctl.h"
#include "lib/core/dax_device.h"
#include "lib/core/dax_ioctl.h"
#include "lib/core/dax_requests.h"
#include "talvex/ioctl_param.h"
#include "talvex/ioctl_records.h"
#include "tools/common/tool_frame.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

enum class operation { none, enumerate, get, set, persist };

constexpr const char* kStringParameters[] = {"VKL_PREALLOCATE_MEMORY", "VKL_AFFINITY", "VKL_EXTERNAL_POWER_OVERRIDE"};
constexpr const char* kDeclaredTypes[] = {"Integer", "Boolean", "Debug", "Instance"};
constexpr size_t kStringMax = VARKEL_PARAM_VALUE_LEN - 1;  // 4,223 characters and the zero
constexpr int kRegistryAccessDenied = 5;  // the registry functions' Win32 error for refused access

void usage(FILE* out, const char* program)
{
    tool::print_banner(out, program);
    std::fprintf(out, "usage: %s [option] [parameter [value]] [<device-node> (for instance parameters only)]\n",
                 program);
    std::fputs(
        "  Options:\n"
        "   -s, --set            Set configuration parameter in memory only.\n"
        "   -p, --persist        Set and persist configuration parameter\n"
        "   -g, --get            Get configuration parameter\n"
        "   -e, --enumerate      Enumerate configuration parameter names and values\n"
        "   -f, --force          If the driver is not loaded, operate directly on the\n"
        "                        Windows Registry\n"
        "   -V, --verbose        Print detailed information\n"
        "   -v, --version        Print version information\n"
        "   -h, --help           Print the help menu\n",
        out);
}

bool is_string_parameter(const char* name)
{
    for (const char* s : kStringParameters)
        if (std::strcmp(s, name) == 0) return true;
    return false;
}

// A whole signed decimal number that fits 32 bits.
bool parse_int(const char* text, int32_t* value)
{
    if (*text == '\0') return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    *value = static_cast<int32_t>(v);
    return true;
}

struct options {
    operation op = operation::none;
    int operations = 0;
    bool force = false, verbose = false, internal = false;
    const char* name = nullptr;
    const char* value = nullptr;
    const char* device = nullptr;
};

void print_list(const varkel_param_list& list)
{
    const uint32_t n = list.count < VARKEL_PARAM_LIST_MAX ? list.count : VARKEL_PARAM_LIST_MAX;
    for (uint32_t i = 0; i < n; ++i) std::printf(i ? ",%d" : "%d", static_cast<int32_t>(list.values[i]));
}

std::string text_of(const varkel_param_value& v) { return std::string(v.s, strnlen(v.s, sizeof v.s)); }

void print_parameter(const varkel_ioctl_param& p, const options& o)
{
    if (!p.count && !o.internal) return;  // the public flag: internal ones only with -i
    const std::string name(p.name, strnlen(p.name, sizeof p.name));
    switch (p.kind) {
    case VARKEL_PARAM_KIND_INT:
    case VARKEL_PARAM_KIND_INT1: std::printf("%s = %d\n", name.c_str(), p.value.i); break;
    case VARKEL_PARAM_KIND_STRING: {
        const std::string value = text_of(p.value);
        if (value.empty())
            std::printf("%s = <not set>\n", name.c_str());
        else
            std::printf("%s = %s\n", name.c_str(), value.c_str());
        break;
    }
    case VARKEL_PARAM_KIND_LIST:
        std::printf("%s = ", name.c_str());
        print_list(p.value.list);
        std::printf("\n");
        break;
    default: std::printf("unknown type\n"); return;
    }
    if (!o.verbose) return;
    switch (p.kind) {
    case VARKEL_PARAM_KIND_INT:
    case VARKEL_PARAM_KIND_INT1: std::printf("\tDefault Value = %d\n", p.default_value.i); break;
    case VARKEL_PARAM_KIND_STRING: {
        const std::string value = text_of(p.default_value);
        std::printf("\tDefault Value = %s\n", value.empty() ? "<not set>" : value.c_str());
        break;
    }
    default:
        std::printf("\tDefault Value = ");
        print_list(p.default_value.list);
        std::printf("\n");
    }
    std::printf("\tAccess Type   = %s\n", p.read_only ? "Read only" : "Read / write");
    std::printf("\tDeclared Type = %s\n", kDeclaredTypes[p.kind]);
    if (p.kind <= VARKEL_PARAM_KIND_INT1) {
        std::printf("\tMinimum = %d\n", p.minimum);
        std::printf("\tMaximum = %d\n", p.maximum);
    }
    const std::string help(p.help, strnlen(p.help, sizeof p.help));
    if (!help.empty()) std::printf("\t%s\n", help.c_str());
}

// The exit code of a read's result: a negative error number as the process
// status keeps it (its low 8 bits: -25, an unknown parameter, gives 231);
// any other failure (a library code such as a damaged registry, whose low
// bits could read as another exit code or as 0) gives 1.
int result_exit(int rc)
{
    if (rc == 0) return tool::kExitOk;
    return rc < 0 && rc >= -255 ? rc & 0xFF : tool::kExitFailure;
}

// Reads one parameter: from the driver when a device is open, else (with
// force) from the registry. 0, -25 for an unknown parameter, or another error.
int read_parameter(dax_device_record* device, const options& o, varkel_ioctl_param* p)
{
    std::memset(p, 0, sizeof *p);
    std::strncpy(p->name, o.name, VARKEL_PARAM_NAME_LEN - 1);
    if (device) return dax_param_get(device->handle, p);
    if (!o.force) return -ENODEV;
    uint32_t number = 0;
    int rc = dax_registry_get_u32(o.name, &number);
    if (rc == 0) {
        p->kind = VARKEL_PARAM_KIND_INT;
        p->value.i = static_cast<int32_t>(number);
        p->count = 1;
        return 0;
    }
    rc = dax_registry_get_text(o.name, p->value.s, sizeof p->value.s);
    if (rc == 0) {
        p->kind = VARKEL_PARAM_KIND_STRING;
        p->count = 1;
        return 0;
    }
    return rc == 2 ? -ENOTTY : -rc;  // no such value: an unknown parameter
}

int get_operation(dax_device_record* device, const options& o)
{
    varkel_ioctl_param p{};
    const int rc = read_parameter(device, o, &p);
    if (rc == -ENOTTY)
        std::printf("Get failed - Invalid configuration parameter:%s \n", o.name);
    else if (rc == -int(DAX_REGISTRY_DAMAGED))
        std::printf("Get failed - The registry's values file is damaged.\n");
    else if (rc != 0)
        std::printf("Get failed. Error code:%d \n", rc);
    else
        print_parameter(p, o);
    return result_exit(rc);
}

int set_operation(dax_device_record* device, const options& o, bool is_string, int32_t number)
{
    auto record = std::make_unique<varkel_ioctl_param>();
    std::strncpy(record->name, o.name, VARKEL_PARAM_NAME_LEN - 1);
    record->kind = is_string ? VARKEL_PARAM_KIND_STRING : VARKEL_PARAM_KIND_INT;
    if (is_string)
        std::memcpy(record->value.s, o.value, std::strlen(o.value) + 1);
    else
        record->value.i = number;
    const bool persist = o.op == operation::persist;
    int rc;
    // A Win32 error of the registry when it did not take the value: the
    // driver may hold the new value, but it is not kept.
    int registry_error = 0;
    if (device && persist) {
        rc = dax_param_set(device->handle, record.get());
        if (rc > 0) registry_error = rc;
    } else if (device) {
        auto set = std::make_unique<varkel_ioctl_param_set>();
        std::memcpy(set->name, record->name, VARKEL_PARAM_NAME_LEN);
        set->kind = record->kind;
        set->value = record->value;
        rc = dax_ioctl_request(device->handle, VARKEL_IOCTL_SET_PARAM, set.get());
    } else if (persist && o.force) {
        rc = is_string ? dax_registry_set_text(o.name, o.value) : dax_registry_set_u32(o.name, uint32_t(number));
        if (rc > 0) registry_error = rc;
    } else {
        rc = -ENODEV;
    }
    varkel_ioctl_param back{};
    const int read = read_parameter(device, o, &back);
    // The driver refuses a read-only parameter and a value outside the
    // parameter's range alike; its record tells them apart.
    const bool out_of_range = rc == -EACCES && read == 0 && !is_string && !back.read_only &&
                              back.kind != VARKEL_PARAM_KIND_STRING && back.kind != VARKEL_PARAM_KIND_LIST &&
                              (number < back.minimum || number > back.maximum);
    if (out_of_range)
        std::printf("Set failed - %d is out of range for %s (%d to %d).\n", number, o.name, back.minimum, back.maximum);
    else if (rc == -EACCES || registry_error == kRegistryAccessDenied)
        std::printf("Set failed - Invalid access rights.\n");
    else if (registry_error == int(DAX_REGISTRY_DAMAGED))
        std::printf("Set failed - The registry's values file is damaged.\n");
    else if (rc != 0)
        std::printf("Set failed\n");
    // What a read-back would show is not what is kept.
    if (registry_error != 0) return tool::kExitFailure;
    if (read != 0) {
        if (read == -ENOTTY)
            std::printf("Get failed - Invalid configuration parameter:%s \n", o.name);
        else
            std::printf("Get failed. Error code:%d \n", read);
        return result_exit(read);
    }
    bool same;
    if (is_string) {
        const std::string value = text_of(back.value);
        std::printf("%s = %s\n", o.name, value.c_str());
        same = value == o.value;
        if (!same) std::printf("ERROR: set value %s not equal to get value %s\n", o.value, value.c_str());
    } else {
        std::printf("%s = %d\n", o.name, back.value.i);
        same = back.value.i == number;
        if (!same) std::printf("ERROR: set value %d not equal to get value %d\n", number, back.value.i);
    }
    return rc == 0 && same ? tool::kExitOk : tool::kExitFailure;
}

int enumerate_operation(dax_device_record* device, const options& o)
{
    varkel_ioctl_param* all = nullptr;
    const int n = device ? dax_param_get_all(device->handle, &all) : -ENODEV;
    if (n <= 0) {
        std::printf("Enumerate failed. Error code:%d \n", n);
        delete[] all;
        return tool::kExitFailure;
    }
    for (int i = 0; i < n; ++i) print_parameter(all[i], o);
    delete[] all;
    return tool::kExitOk;
}

// The control device: the one named, or the first card that opens.
dax_device_record* open_device(const options& o)
{
    if (o.device) {
        int error = 0;
        dax_device_record* device = dax_device_open(o.device, &error);
        if (device) return device;
        if (error == EACCES || error == EPERM) {
            char reason[128];
            std::printf("Error: could not open %s: %s.\n", o.device, dax_errno_text(error, reason, sizeof reason));
        } else {
            std::printf("Error: %s is not a valid pellix device.\n", o.device);
        }
        return nullptr;
    }
    for (uint32_t i = 0; i < 254; ++i) {
        int error = 0;
        dax_device_record* device = dax_device_open_by_index(i, &error);
        if (device) return device;
        if (error == EACCES || error == EPERM) {
            char reason[128];
            std::printf("Error: could not open device index %u: %s.\n", i,
                        dax_errno_text(error, reason, sizeof reason));
        }
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string program = tool::program_name(argc > 0 ? argv[0] : "vkl-config");
    static const vkl::option long_options[] = {
        {"set", vkl::optional_argument, nullptr, 's'},     {"get", vkl::optional_argument, nullptr, 'g'},
        {"persist", vkl::optional_argument, nullptr, 'p'}, {"internal", vkl::optional_argument, nullptr, 'i'},
        {"enumerate", vkl::no_argument, nullptr, 'e'},     {"force", vkl::no_argument, nullptr, 'f'},
        {"verbose", vkl::no_argument, nullptr, 'V'},       {"version", vkl::no_argument, nullptr, 'v'},
        {"help", vkl::no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0},
    };
    options o;
    vkl::option_parser parser;
    for (;;) {
        const int c = parser.getopt_long(argc, argv, "sgpefVvhi", long_options);
        if (c == -1) break;
        switch (c) {
        case 's':
            o.op = operation::set;
            ++o.operations;
            break;
        case 'p':
            o.op = operation::persist;
            ++o.operations;
            break;
        case 'g':
            o.op = operation::get;
            ++o.operations;
            break;
        case 'e':
            o.op = operation::enumerate;
            ++o.operations;
            break;
        case 'f': o.force = true; break;
        case 'V': o.verbose = true; break;
        case 'i': o.internal = true; break;
        case 'h': usage(stdout, program.c_str()); return tool::kExitOk;
        case 'v': std::printf("%s\n", tool::kVersionText); return tool::kExitOk;
        default: usage(stdout, program.c_str()); return tool::kExitFailure;
        }
    }
    if (argc < 2) {
        usage(stdout, program.c_str());
        return tool::kExitFailure;
    }
    if (tool::check_admin_privileges(program.c_str()) != 0) return tool::kExitDenied;
    if (o.operations != 1) {
        std::printf("Error: Specify one of set, get, persist, or enumerate.\n");
        usage(stdout, program.c_str());
        return tool::kExitFailure;
    }
    // The words after the options: [name [value]] [device].
    const int words = argc - parser.optind;
    const int needed = o.op == operation::enumerate ? 0 : o.op == operation::get ? 1 : 2;
    if (words < needed || words > needed + 1) {
        usage(stdout, program.c_str());
        return tool::kExitFailure;
    }
    if (needed >= 1) o.name = argv[parser.optind];
    if (needed == 2) o.value = argv[parser.optind + 1];
    if (words == needed + 1) o.device = argv[parser.optind + needed];
    if (o.name && std::strlen(o.name) >= VARKEL_PARAM_NAME_LEN) {
        std::printf("Error: parameter name %s is too long.\n", o.name);
        return tool::kExitFailure;
    }
    const bool is_string = o.name && is_string_parameter(o.name);
    int32_t number = 0;
    if (o.value && is_string && std::strlen(o.value) > kStringMax) {
        std::printf("Error: the value of %s is longer than %zu characters.\n", o.name, kStringMax);
        return tool::kExitFailure;
    }
    if (o.value && !is_string && !parse_int(o.value, &number)) {
        std::printf("Error: the value of %s must be a decimal integer, not '%s'.\n", o.name, o.value);
        return tool::kExitFailure;
    }

    const bool loaded = dax_probe_driver();
    if (!loaded && !o.force) {
        std::printf(
            "Error: the driver is not loaded\n"
            "Please use the -f option to force Windows Registry operations.\n");
        return tool::kExitFailure;
    }
    dax_device_record* device = nullptr;
    if (loaded) {
        device = open_device(o);
        bool compatible = false;
        if (device) {
            uint32_t major = 0, minor = 0;
            bool unused = false;
            compatible = dax_get_ioctl_api_version(device->handle, &major, &minor, &unused) == 0 &&
                         major == VARKEL_IOCTL_API_MAJOR;
        }
        if (!compatible) {
            if (device) {
                std::printf("Error: the driver is not compatible with %s.\n", program.c_str());
                dax_device_close(device);
                return tool::kExitUsage;
            }
            if (!o.force) return tool::kExitUsage;
        }
    }
    int rc;
    switch (o.op) {
    case operation::enumerate: rc = enumerate_operation(device, o); break;
    case operation::get: rc = get_operation(device, o); break;
    default: rc = set_operation(device, o, is_string, number); break;
    }
    if (device) dax_device_close(device);
    return rc;
}
