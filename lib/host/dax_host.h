// The computer around the cards: the host handle (memory figures, driver
// presence, trim state, cluster mastership) and the cluster handle. Each
// keeps the system's facts in a platform object loaded field by field, with
// a fetched and a valid bit per field.
#pragma once
#include "lib/core/dax_handle.h"

#include <memory>
#include <string>

namespace dax {

// The host's facts. Fields: 0 total physical, 1 available physical, 2 total
// virtual (the commit limit), 3 available virtual, 4 kernel unreclaimable
// bytes; 5 trim enabled, 6 system trim supported, 7 system trim active,
// 8 card trim running, 9 cluster master.
class host_handle_platform {
public:
    virtual ~host_handle_platform() = default;
    // Loads the field (and what comes with it); failures only in the record.
    virtual void load_field(unsigned field, dax_error_record* err) = 0;
    // The trim_enabled setter: this system accepts no change (5).
    virtual dax_error_code set_attribute(bool trim_enabled, dax_error_record* err);

    void mark(unsigned field)
    {
        fetched |= 1u << field;
        valid |= 1u << field;
    }
    bool is_fetched(unsigned field) const { return (fetched >> field) & 1u; }
    bool is_valid(unsigned field) const { return (valid >> field) & 1u; }
    void set_fetched(unsigned field) { fetched |= 1u << field; }

    uint32_t fetched = 0;
    uint32_t valid = 0;
    uint64_t u64_fields[5] = {};
    uint8_t u8_fields[5] = {};  // fields 5 to 9
};

// Answered from Linux: /proc/meminfo and sysinfo(2); no trim facts; the
// cluster master test through the cluster access below.
class host_handle_linux : public host_handle_platform {
public:
    static dax_error_code create(std::shared_ptr<host_handle_platform>* out, dax_error_record* err);
    void load_field(unsigned field, dax_error_record* err) override;
    // The kernel's memory report (tests give another file).
    std::string meminfo_path = "/proc/meminfo";
};

// For systems without these sources: every field refused with 15.
class host_handle_generic : public host_handle_platform {
public:
    static dax_error_code create(std::shared_ptr<host_handle_platform>* out, dax_error_record* err);
    void load_field(unsigned field, dax_error_record* err) override;
};

class host_handle : public cachable_handle {
public:
    static dax_error_code create(host_handle** out, dax_error_record* err);
    // With a platform object of the caller's (tests, the generic object).
    static dax_error_code create_with(host_handle** out, std::shared_ptr<host_handle_platform> platform,
                                      dax_error_record* err);
    dax_handle_kind type_id() const override { return DAX_KIND_HOST; }
    const char* type_name() const override { return "host"; }
    dax_error_code set_u8_attribute(dax_attribute_id id, uint8_t value, dax_error_record* err) override;
    dax_error_code load_attribute_group(uint16_t group, dax_error_record* err) override;
    dax_error_code attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err) override;
    host_handle_platform* platform_object() const { return platform.get(); }

private:
    std::shared_ptr<host_handle_platform> platform;
};

// The failover cluster this computer belongs to, as the state directory
// describes it in cluster.ini ("key = value" lines, read with iniparser;
// '#' and ';' begin comments; a line that is no key = value makes the file
// unreadable): `name` the cluster's name, `address` the address it is reached
// under, `owner` the host name of the node that holds that address now. This
// computer is the master when its own host name is the owner's, exactly.
// Without the file this computer is in no cluster.
class cluster_access {
public:
    // Throws std::runtime_error when this computer is in no cluster, or its
    // description lacks the name or the address.
    cluster_access();
    bool is_cluster_master();
    const std::string& cluster_name();
    const std::string& ip_address();

private:
    std::string name_cache;
    std::string address_cache;
    std::string owner;
};

// Fields: 0 cluster name, 1 address.
class cluster_handle_platform {
public:
    virtual ~cluster_handle_platform() = default;
    virtual void load_field(unsigned field, dax_error_record* err) = 0;
    // 0 and the platform object, or 11 with the reason.
    static dax_error_code try_create(std::unique_ptr<cluster_handle_platform>* out, dax_error_record* err);

    bool is_fetched(unsigned field) const { return (fetched >> field) & 1u; }
    bool is_valid(unsigned field) const { return (valid >> field) & 1u; }
    uint32_t fetched = 0;
    uint32_t valid = 0;
    std::string name;
    std::string address;
};

class cluster_handle_linux : public cluster_handle_platform {
public:
    void load_field(unsigned field, dax_error_record* err) override;
    cluster_access cluster;
};

class cluster_handle : public handle_base {
public:
    static dax_error_code create(cluster_handle** out, dax_error_record* err);
    dax_handle_kind type_id() const override { return DAX_KIND_CLUSTER; }
    const char* type_name() const override { return "cluster"; }
    dax_error_code load_attribute_group(uint16_t group, dax_error_record* err) override;
    dax_error_code attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err) override;
    virtual dax_error_code load_cluster_attributes(dax_error_record* err);

private:
    std::shared_ptr<cluster_handle_platform> platform;
};

}  // namespace dax
