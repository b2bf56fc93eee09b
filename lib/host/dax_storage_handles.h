// The storage handles: disk, extent, file system, RAID set, pool and pool
// volume. Each is a front end over a platform object that holds the values
// as plain fields with a fetched and a valid mask and copies them, one field
// at a time, from the snapshot's records. Iterations carry the snapshot (or
// a walk position) from the handle they continue to the one they make: only
// the handle returned last can continue; a copy, an older handle of the walk
// or one whose walk has ended holds none and is refused with 1.
#pragma once
#include "lib/core/dax_handle.h"
#include "lib/host/dax_storage.h"

#include <memory>
#include <string>

namespace dax {

class vsu_handle;

// An owned array of owned C strings with a 16-bit count.
class persistent_path_manager {
public:
    persistent_path_manager() = default;
    persistent_path_manager(const persistent_path_manager& other);
    persistent_path_manager& operator=(const persistent_path_manager&) = delete;
    virtual ~persistent_path_manager() { clear(); }
    char** get(uint16_t* count) const
    {
        *count = path_count;
        return paths;
    }
    void add(const char* text);
    void clear();

private:
    char** paths = nullptr;
    uint16_t path_count = 0;
};

// The common platform object: up to 16 fields of text or number, one path list.
class storage_platform {
public:
    virtual ~storage_platform() = default;
    virtual void load_field(unsigned field, dax_error_record* err) = 0;

    void mark(unsigned field) { fetched |= 1u << field, valid |= 1u << field; }
    void put_text(unsigned field, const std::string& value) { text[field] = value, mark(field); }
    void put_number(unsigned field, uint64_t value) { number[field] = value, mark(field); }
    bool is_valid(unsigned field) const { return (valid >> field) & 1u; }
    // The rule of use: load a field not yet asked for, then mark it fetched.
    void fetch(unsigned field, dax_error_record* err)
    {
        if ((fetched >> field) & 1u) return;
        load_field(field, err);
        fetched |= 1u << field;
    }
    void forget() { fetched = valid = 0; }

    uint32_t fetched = 0;
    uint32_t valid = 0;
    std::string text[16];
    uint64_t number[16] = {};
    persistent_path_manager paths;
};

// A position in one container's extent (or pool-volume) set; the keeper
// holds the container's record alive.
template <class Set>
struct walk_position {
    std::shared_ptr<const void> keeper;
    const Set* set = nullptr;
    typename Set::const_iterator at;
};

struct disk_platform : storage_platform {
    void load_field(unsigned field, dax_error_record* err) override;
    std::shared_ptr<snapshot> walk;
    std::shared_ptr<disk_record> record;
};

enum extent_walk : unsigned { USED_BY_RAID = 0, USED_BY_POOL = 1, ALLOCATED_FROM_RAID = 2, ALLOCATED_FROM_DISK = 3 };

struct extent_platform : storage_platform {
    void load_field(unsigned field, dax_error_record* err) override;
    std::shared_ptr<walk_position<extent_set>> walks[4];
    std::shared_ptr<extent_record> record;
};

struct file_system_platform : storage_platform {
    void load_field(unsigned field, dax_error_record* err) override;
    std::shared_ptr<file_system_record> record;
    persistent_path_manager mount_points;  // field 3
};

struct raid_platform : storage_platform {
    void load_field(unsigned field, dax_error_record* err) override;
    std::shared_ptr<snapshot> walk;
    std::shared_ptr<raid_record> record;
};

struct pool_platform : storage_platform {
    void load_field(unsigned field, dax_error_record* err) override;
    std::shared_ptr<snapshot> walk;
    std::shared_ptr<pool_record> record;
};

using pool_volume_set = std::map<std::string, std::shared_ptr<pool_volume_record>>;
struct pool_volume_platform : storage_platform {
    void load_field(unsigned field, dax_error_record* err) override;
    std::shared_ptr<walk_position<pool_volume_set>> walk;
    std::shared_ptr<pool_volume_record> record;
};

// One attribute of a kind's group: its platform field and how it is stored.
struct storage_row {
    uint16_t group;
    unsigned field;
    dax_attribute_id id;
    uint32_t capacity;  // texts; 0 for numbers
};

template <class Base, dax_handle_kind Kind, class Platform>
class storage_handle : public Base {
public:
    dax_handle_kind type_id() const override { return Kind; }
    const char* type_name() const override { return dax_kind_type_name(Kind); }
    dax_error_code attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err) override
    {
        return handle_base::kind_attribute_group(Kind, id, group, err);
    }
    dax_error_code load_attribute_group(uint16_t group, dax_error_record* err) override;
    dax_error_code flush_cache(dax_error_record* err) override
    {
        if (platform) forget_platform();
        return cachable_handle::flush_cache(err);
    }
    Platform* platform_object() const { return platform.get(); }
    std::shared_ptr<Platform> platform;

protected:
    virtual void forget_platform() { platform->forget(); }
};

template <dax_handle_kind Kind, class Platform, unsigned PathField>
class storage_access_handle : public storage_handle<access_handle, Kind, Platform> {
public:
    dax_error_code persistent_paths(char*** list, uint16_t* count, dax_error_record* err) override
    {
        uint16_t n = 0;
        char** paths = nullptr;
        if (this->platform) {
            this->platform->fetch(PathField, err);
            paths = this->platform->paths.get(&n);
        }
        if (list) *list = paths;
        if (count) *count = n;
        return 0;
    }
};

class disk_handle final : public storage_access_handle<DAX_KIND_DISK, disk_platform, 10> {};
class extent_handle final : public storage_access_handle<DAX_KIND_EXTENT, extent_platform, 9> {};
class raid_handle final : public storage_access_handle<DAX_KIND_RAID, raid_platform, 9> {};
class pool_volume_handle final : public storage_access_handle<DAX_KIND_POOL_VOLUME, pool_volume_platform, 8> {};
class pool_handle final : public storage_handle<cachable_handle, DAX_KIND_POOL, pool_platform> {};
class file_system_handle final : public storage_handle<cachable_handle, DAX_KIND_FILE_SYSTEM, file_system_platform> {
public:
    dax_error_code mount_points(char*** list, uint16_t* count, dax_error_record* err);

protected:
    void forget_platform() override;
};

// The operations of the storage kinds. Iterations: true and the next handle
// in *cursor; false at the end (record untouched) or on failure (code set),
// *cursor null. With free_previous the handle that was in *cursor is destroyed.
namespace storage {

bool disk_iterate(disk_handle** cursor, bool free_previous, dax_error_record* err);
bool raid_iterate(raid_handle** cursor, bool free_previous, dax_error_record* err);
bool pool_iterate(pool_handle** cursor, bool free_previous, dax_error_record* err);
bool extent_iterate(extent_walk walk, handle_base* container, extent_handle** cursor, bool free_previous,
                    dax_error_record* err);
bool pool_volume_iterate(handle_base* pool, pool_volume_handle** cursor, bool free_previous, dax_error_record* err);

// 0, 1 (not of the kind), 6.
dax_error_code disk_copy(disk_handle** out, dax_error_record* err, handle_base* source);
dax_error_code extent_copy(extent_handle** out, dax_error_record* err, handle_base* source);
dax_error_code raid_copy(raid_handle** out, dax_error_record* err, handle_base* source);
dax_error_code pool_volume_copy(pool_volume_handle** out, dax_error_record* err, handle_base* source);

// 0 and the handle whose path matches, or 2.
dax_error_code disk_by_path(disk_handle** out, dax_error_record* err, const char* path);
dax_error_code raid_by_path(raid_handle** out, dax_error_record* err, const char* path);
dax_error_code pool_by_path(pool_handle** out, dax_error_record* err, const char* path);
dax_error_code pool_volume_by_path(pool_volume_handle** out, dax_error_record* err, const char* path);
dax_error_code extent_by_path(extent_handle** out, handle_base** container, dax_error_record* err, const char* path);
bool is_disk_path(const char* path);
bool is_raid_path(const char* path);
bool is_pool_path(const char* path);
bool is_pool_volume_path(const char* path);
bool is_extent_path(const char* path);

// The disk a card's storage unit presents (found by the card's serial).
dax_error_code disk_from_vsu(disk_handle** out, dax_error_record* err, handle_base* vsu);
// That disk's device path: the storage units' finder (dax_vsu.h).
dax_error_code unit_device_path(vsu_handle* unit, std::string* path, dax_error_record* err);

// 0, 1 (not an extent / pool volume), 85 (no file system there), 6.
dax_error_code file_system_from_extent(file_system_handle** out, dax_error_record* err, handle_base* extent);
dax_error_code file_system_from_pool_volume(file_system_handle** out, dax_error_record* err, handle_base* volume);

}  // namespace storage
}  // namespace dax
