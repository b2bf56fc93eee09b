// The host and cluster handles on Linux.
#include "lib/host/dax_host.h"
#include "lib/core/dax_devctl.h"
#include "os/win32/win32.h"
#include "talvex/ini_load.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <stdexcept>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace dax {

namespace {

// Reads facts about the computer and its cluster and serves them as attributes. A handle's
// load_attribute_group picks the fields of a group, has its platform load those not yet fetched,
// and stores the valid ones as attribute values. The numbers below link the two sides: 0 to 4
// index u64_fields directly, 5 to 9 index u8_fields after subtracting 5, so renumbering them
// breaks both. Cluster data comes from cluster.ini through cluster_access, whose runtime errors
// are turned into error codes.
enum : unsigned {
    F_TOTAL_PHYSICAL = 0,
    F_AVAILABLE_PHYSICAL = 1,
    F_TOTAL_VIRTUAL = 2,
    F_AVAILABLE_VIRTUAL = 3,
    F_KERNEL = 4,
    F_TRIM_ENABLED = 5,
    F_OS_TRIM_SUPPORTED = 6,
    F_OS_TRIM_ACTIVE = 7,
    F_CARD_TRIM_RUNNING = 8,
    F_CLUSTER_MASTER = 9,
};

// One "Name:   value kB" line of the kernel's memory report, in bytes.
bool meminfo_value(const char* line, const char* name, uint64_t* bytes)
{
    const size_t n = std::strlen(name);
    // The colon must follow at once, so a longer name that merely begins with this one does not
    // match. On a false return the caller's value stays untouched.
    if (std::strncmp(line, name, n) != 0 || line[n] != ':') return false;
    unsigned long long value = 0;
    char unit[8] = "";
    // The width 7 leaves room for the terminator in the 8-byte unit buffer. A line without a unit
    // gives 1 and is taken as plain bytes.
    const int got = std::sscanf(line + n + 1, "%llu %7s", &value, unit);
    if (got < 1) return false;
    const uint64_t scale = (got == 2 && std::strcmp(unit, "kB") == 0) ? 1024u : 1u;
    // Tested by division, before the multiplication could wrap. With kB, 16384 passes and becomes
    // 16777216 bytes.
    if (value > UINT64_MAX / scale) return false;
    *bytes = value * scale;
    return true;
}

}  // namespace

// The default for platforms: nothing can be set, whatever the value.
dax_error_code host_handle_platform::set_attribute(bool, dax_error_record* err)
{
    return dax_set_error(DAX_ERR_ATTRIBUTE_NOT_SETTABLE, err);
}

// On failure the caller's pointer keeps its old value and the error code is returned.
dax_error_code host_handle_linux::create(std::shared_ptr<host_handle_platform>* out, dax_error_record* err)
{
    try {
        *out = std::make_shared<host_handle_linux>();
    } catch (const std::bad_alloc&) {
        return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    }
    return 0;
}

// Success shows in the field being marked, not in a return value. The memory branch never touches
// err: a figure that could not be read is just left unmarked.
void host_handle_linux::load_field(unsigned field, dax_error_record* err)
{
    if (field <= F_KERNEL) {
        // The five memory figures come together, whichever was asked for; a
        // source that fails leaves only its own fields without value.
        uint64_t total = 0;
        bool has_total = false;
        if (FILE* f = std::fopen(meminfo_path.c_str(), "re")) {
            uint64_t available = 0, swap = 0, committed = 0, unreclaimable = 0;
            // Separate flags are needed because 0 is a genuine figure: a computer without swap
            // reports SwapTotal as 0, and its limit is then the physical memory alone.
            bool has_available = false, has_swap = false, has_committed = false, has_unreclaimable = false;
            char line[256];
            while (std::fgets(line, sizeof line, f)) {
                has_total |= meminfo_value(line, "MemTotal", &total);
                has_available |= meminfo_value(line, "MemAvailable", &available);
                has_swap |= meminfo_value(line, "SwapTotal", &swap);
                has_committed |= meminfo_value(line, "Committed_AS", &committed);
                has_unreclaimable |= meminfo_value(line, "SUnreclaim", &unreclaimable);
            }
            std::fclose(f);
            if (has_available) u64_fields[F_AVAILABLE_PHYSICAL] = available, mark(F_AVAILABLE_PHYSICAL);
            // The commit limit meant here is all the memory that can back
            // commitments, physical memory and swap: Linux's own CommitLimit
            // applies only under strict overcommit and is then a share of the
            // physical memory (half, by default), below the physical figure.
            const bool has_limit = has_total && has_swap && total <= UINT64_MAX - swap;
            const uint64_t limit = has_limit ? total + swap : 0;
            if (has_limit) {
                u64_fields[F_TOTAL_VIRTUAL] = limit;
                mark(F_TOTAL_VIRTUAL);
                // With a 20 GiB limit, 12 GiB committed leaves 8 GiB, and 25 GiB committed leaves
                // 0.
                if (has_committed) {
                    // Overcommitted memory leaves nothing available, not a wrapped figure.
                    u64_fields[F_AVAILABLE_VIRTUAL] = committed < limit ? limit - committed : 0;
                    mark(F_AVAILABLE_VIRTUAL);
                }
            }
            if (has_unreclaimable) u64_fields[F_KERNEL] = unreclaimable, mark(F_KERNEL);
        }
        // The kernel's report first: a 32-bit process's sysinfo(2) may not
        // hold the whole figure.
        struct sysinfo info {};
        // The cast comes before the multiplication so that the product is formed in 64 bits. A
        // total obtained here serves the physical figure only, since the limit was worked out
        // above from the kernel's report.
        if (!has_total && sysinfo(&info) == 0) total = uint64_t(info.totalram) * info.mem_unit, has_total = true;
        if (has_total) u64_fields[F_TOTAL_PHYSICAL] = total, mark(F_TOTAL_PHYSICAL);
        return;
    }
    if (field == F_CLUSTER_MASTER) {
        try {
            // The constructor reads the description anew and throws when there is none, so on a
            // computer without a cluster this field stays unmarked and err carries the message.
            cluster_access cluster;
            u8_fields[F_CLUSTER_MASTER - 5] = cluster.is_cluster_master() ? 1 : 0;
            mark(F_CLUSTER_MASTER);
        } catch (const std::runtime_error& e) {
            dax_set_errorf(DAX_ERR_INTERNAL_FAILURE, err, e.what());
        } catch (...) {
            dax_set_error(DAX_ERR_INTERNAL_FAILURE, err);
        }
    }
    // Fields 5 to 8: this system reports no trim facts.
}

dax_error_code host_handle_generic::create(std::shared_ptr<host_handle_platform>* out, dax_error_record* err)
{
    try {
        *out = std::make_shared<host_handle_generic>();
    } catch (const std::bad_alloc&) {
        return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    } catch (...) {
        return dax_set_error(DAX_ERR_INTERNAL_FAILURE, err);
    }
    return 0;
}

// No field is ever marked here, so a group read through this platform yields the error and no
// values.
void host_handle_generic::load_field(unsigned, dax_error_record* err) { dax_set_error(DAX_ERR_OS_NOT_SUPPORTED, err); }

dax_error_code host_handle::create(host_handle** out, dax_error_record* err)
{
    std::shared_ptr<host_handle_platform> platform;
    if (dax_error_code code = host_handle_linux::create(&platform, err)) return code;
    return create_with(out, std::move(platform), err);
}

// Takes any platform, which lets a caller choose one other than the Linux one. The handle belongs
// to the caller on success; on failure the out pointer is not written.
dax_error_code host_handle::create_with(host_handle** out, std::shared_ptr<host_handle_platform> platform,
                                        dax_error_record* err)
{
    auto* handle = new (std::nothrow) host_handle;
    if (handle == nullptr) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    handle->platform = std::move(platform);
    *out = handle;
    return 0;
}

dax_error_code host_handle::set_u8_attribute(dax_attribute_id id, uint8_t value, dax_error_record* err)
{
    // The one attribute passed on to the platform, which decides; any nonzero value means true.
    // Other ids are refused here, with the id and the handle's kind in the error.
    if (id == DAX_ATTR_TRIM_ENABLED) return platform->set_attribute(value != 0, err);
    return dax_set_errorf(DAX_ERR_ATTRIBUTE_NOT_SETTABLE, err, static_cast<unsigned>(id), "host");
}

dax_error_code host_handle::attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err)
{
    return kind_attribute_group(DAX_KIND_HOST, id, group, err);
}

dax_error_code host_handle::load_attribute_group(uint16_t group, dax_error_record* err)
{
    struct field_row {
        unsigned field;
        dax_attribute_id id;
    };
    static const field_row group1[] = {{F_CLUSTER_MASTER, DAX_ATTR_IS_CLUSTER_MASTER}};
    // The order matters: the error state after a group's first row decides the result of the whole
    // group, so moving another row to the front changes what callers see.
    static const field_row group3[] = {{F_KERNEL, DAX_ATTR_RAM_AVAILABLE_KERNEL_BYTES},
                                       {F_TOTAL_PHYSICAL, DAX_ATTR_RAM_TOTAL_PHYSICAL_BYTES},
                                       {F_TOTAL_VIRTUAL, DAX_ATTR_RAM_TOTAL_VIRTUAL_BYTES},
                                       {F_AVAILABLE_VIRTUAL, DAX_ATTR_RAM_AVAILABLE_VIRTUAL_BYTES},
                                       {F_AVAILABLE_PHYSICAL, DAX_ATTR_RAM_AVAILABLE_PHYSICAL_BYTES}};
    static const field_row group4[] = {{F_TRIM_ENABLED, DAX_ATTR_TRIM_ENABLED},
                                       {F_OS_TRIM_SUPPORTED, DAX_ATTR_OS_TRIM_SUPPORTED},
                                       {F_OS_TRIM_ACTIVE, DAX_ATTR_OS_TRIM_ACTIVE},
                                       {F_CARD_TRIM_RUNNING, DAX_ATTR_VARKEL_TRIM_RUNNING}};

    // The driver is probed directly, without a platform field, so this value is not held back by
    // the fetched flags.
    if (group == 2) {
        put_u8_value(DAX_ATTR_DRIVER_LOADED, dax_probe_driver() ? 1 : 0);
        return record_group_result(group, 0, err);
    }
    // A group number with no table leaves count at 0: the loop is skipped and the result is 0.
    const field_row* rows = nullptr;
    size_t count = 0;
    if (group == 1) rows = group1, count = std::size(group1);
    if (group == 3) rows = group3, count = std::size(group3);
    if (group == 4) rows = group4, count = std::size(group4);
    // Errors are gathered in a local record, so a failure in a later row does not reach the
    // caller's record by itself.
    dax_error_record own{};
    dax_error_code after_first = 0;
    for (size_t i = 0; i < count; ++i) {
        const unsigned field = rows[i].field;
        if (!platform->is_fetched(field)) {
            platform->load_field(field, &own);
            // Set even when the load failed, so a failing source is not asked again for this
            // field.
            platform->set_fetched(field);
        }
        if (platform->is_valid(field)) {
            if (field <= F_KERNEL)
                put_u64_value(rows[i].id, platform->u64_fields[field]);
            else
                put_u8_value(rows[i].id, platform->u8_fields[field - 5]);
        }
        if (i == 0) after_first = own.code;
    }
    // If the first row loaded cleanly the group succeeds, and a later field that failed is merely
    // absent. If the first row failed, the code standing after the last row is returned.
    const dax_error_code result = after_first == 0 ? 0 : own.code;
    return record_group_result(group, result, err);
}

// ---- the cluster ----

cluster_access::cluster_access()
{
    const std::string path = talvex::win32::state_root() + "/cluster.ini";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("No cluster is configured on this computer.");
    std::string error;
    // The deleter frees the dictionary on every way out, including the throws below, and is not
    // called for a null result. The descriptor is closed right after loading, before anything can
    // throw.
    const std::unique_ptr<dictionary, void (*)(dictionary*)> d(talvex::ini_load_fd(fd, error), iniparser_freedict);
    ::close(fd);
    if (!d) throw std::runtime_error("The cluster's description cannot be read: " + error + ".");
    // Keys before any section header: iniparser files them under the empty section's name.
    name_cache = iniparser_getstring(d.get(), ":name", "");
    // The default of an empty string stands in for a missing key, so no null pointer is assigned.
    // The text has to be copied into members because the dictionary is freed when the constructor
    // ends.
    address_cache = iniparser_getstring(d.get(), ":address", "");
    // The owner is optional, unlike name and address: without it the cluster still opens, but no
    // computer counts as its master.
    owner = iniparser_getstring(d.get(), ":owner", "");
    if (name_cache.empty() || address_cache.empty())
        throw std::runtime_error("The cluster's description has no name or no address.");
}

bool cluster_access::is_cluster_master()
{
    char host[256] = "";
    // One byte less than the zeroed buffer is offered, so a cut-off name is still terminated.
    if (gethostname(host, sizeof host - 1) != 0) throw std::runtime_error("This computer's host name is unknown.");
    // The comparison is exact: an owner "node1" does not match a host named "Node1". The empty
    // test keeps a missing owner from matching an empty host name.
    return !owner.empty() && owner == host;
}
const std::string& cluster_access::cluster_name() { return name_cache; }
const std::string& cluster_access::ip_address() { return address_cache; }

dax_error_code cluster_handle_platform::try_create(std::unique_ptr<cluster_handle_platform>* out, dax_error_record* err)
{
    try {
        *out = std::make_unique<cluster_handle_linux>();
    } catch (const std::runtime_error& e) {
        return dax_set_errorf(DAX_ERR_INTERNAL_FAILURE, err, e.what());
    } catch (...) {
        return dax_set_error(DAX_ERR_INTERNAL_FAILURE, err);
    }
    return 0;
}

void cluster_handle_linux::load_field(unsigned field, dax_error_record* err)
{
    try {
        // Field 0 is the name and field 1 the address; other numbers are ignored without an error.
        std::string* target = field == 0 ? &name : field == 1 ? &address : nullptr;
        if (target == nullptr) return;
        *target = field == 0 ? cluster.cluster_name() : cluster.ip_address();
        // Each field has its own bit in both masks, so the address sets the value 2. An empty text
        // is not marked valid.
        if (!target->empty()) fetched |= 1u << field, valid |= 1u << field;
    } catch (const std::runtime_error& e) {
        dax_set_errorf(DAX_ERR_INTERNAL_FAILURE, err, e.what());
    }
}

dax_error_code cluster_handle::create(cluster_handle** out, dax_error_record* err)
{
    std::unique_ptr<cluster_handle_platform> platform;
    // The platform comes first, so a failure here leaves no handle to clean up; if the handle's
    // allocation fails, the unique_ptr frees the platform.
    if (dax_error_code code = cluster_handle_platform::try_create(&platform, err)) return code;
    auto* handle = new (std::nothrow) cluster_handle;
    if (handle == nullptr) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    try {
        handle->platform = std::move(platform);
    } catch (const std::bad_alloc&) {
        // The handle is still a raw pointer here, so it must be deleted by hand when the
        // assignment runs out of memory.
        delete handle;
        return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    }
    *out = handle;
    return 0;
}

dax_error_code cluster_handle::attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err)
{
    return kind_attribute_group(DAX_KIND_CLUSTER, id, group, err);
}

dax_error_code cluster_handle::load_attribute_group(uint16_t group, dax_error_record* err)
{
    // No group result is kept: every read loads again, from the platform's fields.
    const dax_error_code code = group == 1 ? load_cluster_attributes(err) : DAX_ERR_NOT_IMPLEMENTED;
    // The loader below leaves its error parameter unused, so the code is entered into the caller's
    // record here.
    if (code != 0) dax_set_error(code, err);
    return code;
}

dax_error_code cluster_handle::load_cluster_attributes(dax_error_record*)
{
    // Without a platform the read succeeds and stores no values.
    if (!platform) return 0;
    dax_error_record own{};
    dax_error_code after_name = 0;
    static const dax_attribute_id ids[] = {DAX_ATTR_CLUSTER_NAME, DAX_ATTR_IP_ADDRESS};
    for (unsigned field = 0; field < 2; ++field) {
        if (!platform->is_fetched(field)) {
            platform->load_field(field, &own);
            // Marks the field as asked for even when the load failed or gave an empty text, which
            // load_field itself leaves unmarked.
            platform->fetched |= 1u << field;
        }
        if (platform->is_valid(field))
            put_string_value(ids[field], field == 0 ? platform->name.c_str() : platform->address.c_str(), 255);
        if (field == 0) after_name = own.code;
    }
    // As for the host, a clean name load makes the group succeed even if the address then fails.
    return after_name == 0 ? 0 : own.code;
}

}  // namespace dax
