// The storage handles over the snapshot's records.
#include "lib/host/dax_storage_handles.h"
#include "lib/core/dax_access.h"
#include "lib/core/dax_tvx.h"
#include "lib/core/dax_vsu.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

namespace dax {

// ---- persistent paths ----

persistent_path_manager::persistent_path_manager(const persistent_path_manager& other)
{
    // The copy goes through add, which duplicates each text, so the two managers own separate
    // arrays and clearing one leaves the other's pointers valid.
    uint16_t n = 0;
    char** list = other.get(&n);
    for (uint16_t i = 0; i < n; ++i) add(list[i]);
}

// Appends a private copy of the text. A null text, a list already at 65535 entries (the most
// path_count can hold) or a failed allocation leaves the count as it was and reports nothing, so a
// list may come out shorter than its source.
void persistent_path_manager::add(const char* text)
{
    if (text == nullptr || path_count == UINT16_MAX) return;
    // The result goes to a separate variable because a failed realloc returns null while the old
    // block stays allocated; writing straight to paths would lose it. On the first add paths is
    // null and realloc acts as malloc.
    auto** grown = static_cast<char**>(std::realloc(paths, sizeof(char*) * (path_count + 1u)));
    if (grown == nullptr) return;
    // Stored before the text is copied, since realloc may already have freed the old block. If
    // strdup then fails, the array has one spare slot that path_count does not cover, and the next
    // add asks for the same size again.
    paths = grown;
    if (char* copy = ::strdup(text)) paths[path_count++] = copy;
}

// Leaves the manager empty but usable: with paths null and the count 0, a second clear frees
// nothing and a later add starts a new array.
void persistent_path_manager::clear()
{
    for (uint16_t i = 0; i < path_count; ++i) std::free(paths[i]);
    std::free(paths);
    paths = nullptr;
    path_count = 0;
}

// ---- the platform objects' fields ----

void disk_platform::load_field(unsigned field, dax_error_record*)
{
    // The case numbers are the field numbers in the second column of disk_rows, so a case and its
    // row must change together. Case 10, the persistent paths, has no row there and is not served
    // as an attribute.
    const disk_record& r = *record;
    switch (field) {
    case 0: put_number(0, r.is_tvx); break;
    case 1: put_text(1, r.device_name); break;
    case 2: put_text(2, r.device_path); break;
    case 3: put_text(3, r.persistent_uid); break;
    case 4: put_text(4, r.serial_number); break;
    case 5:
        // A disk without a device number puts neither major nor minor, so load_rows finds both
        // fields without value instead of serving 0:0 as if it were real.
        if (r.has_devno) put_number(5, r.major);
        break;
    case 6:
        if (r.has_devno) put_number(6, r.minor);
        break;
    case 7: put_number(7, r.sector_size); break;
    case 8: put_number(8, r.sector_count); break;
    case 9: put_number(9, r.size); break;
    case 10:
        // Emptied first so that loading the field again does not append a second copy of each
        // link. The field is marked even when the record has no links: an empty list is an answer
        // here, unlike the mount points of a file system.
        paths.clear();
        for (const std::string& p : r.persistent_paths) paths.add(p.c_str());
        mark(10);
        break;
    default: break;
    }
}

void extent_platform::load_field(unsigned field, dax_error_record*)
{
    // The fields follow the second column of extent_rows. The record's file system is no field:
    // file_system_from_extent makes a handle of its own for it.
    const extent_record& r = *record;
    switch (field) {
    case 0: put_text(0, r.device_name); break;
    case 1: put_text(1, r.device_path); break;
    case 2: put_text(2, r.persistent_uid); break;
    case 3: put_text(3, r.allocated_from_uid); break;
    case 4: put_number(4, r.sector_size); break;
    case 5: put_number(5, r.sector_count); break;
    case 6: put_number(6, r.size); break;
    case 7: put_number(7, r.allocated_from); break;
    case 8: put_number(8, r.used_by); break;
    case 9:
        paths.clear();
        for (const std::string& p : r.persistent_paths) paths.add(p.c_str());
        mark(9);
        break;
    default: break;
    }
}

void file_system_platform::load_field(unsigned field, dax_error_record*)
{
    const file_system_record& r = *record;
    switch (field) {
    case 0: put_text(0, r.label); break;
    case 1:
        // Without this test a file system whose usage is unknown would show 0 used bytes, which
        // reads as an empty one.
        if (r.has_used_bytes) put_number(1, r.used_bytes);
        break;
    case 2: put_number(2, r.type); break;
    case 3:
        // The mark sits inside the loop, so a file system mounted nowhere leaves field 3 unmarked.
        // Nothing is cleared here, unlike in the other path lists: forget_platform empties the
        // list before the field is loaded anew.
        for (const std::string& m : r.mount_points) {
            mount_points.add(m.c_str());
            mark(3);
        }
        break;
    case 4: put_number(4, r.system_or_boot); break;
    case 5: put_number(5, r.page_file); break;
    default: break;
    }
}

void raid_platform::load_field(unsigned field, dax_error_record*)
{
    // Nearly all facts of a set come from its volume record. The exception is field 2, the RAID
    // record's own name, which raid_rows serves as the persistent uid.
    const volume_record& v = *record->volume;
    switch (field) {
    case 0: put_text(0, v.device_name); break;
    case 1: put_text(1, v.volume_path); break;
    case 2: put_text(2, record->name); break;
    case 3: put_number(3, v.bytes_per_sector); break;
    case 4: put_number(4, v.sector_count); break;
    case 5: put_number(5, v.size); break;
    case 6: put_number(6, v.stripe_size); break;
    case 7: put_number(7, v.raid_type); break;
    case 8: put_number(8, v.raid_status); break;
    case 9:
        paths.clear();
        for (const std::string& p : v.persistent_paths) paths.add(p.c_str());
        mark(9);
        break;
    default: break;
    }
}

void pool_platform::load_field(unsigned field, dax_error_record*)
{
    const pool_record& r = *record;
    switch (field) {
    case 0: put_text(0, r.name); break;
    case 1: put_text(1, r.persistent_uid); break;
    case 2:
        if (r.has_physical_extents) put_number(2, r.physical_extent_size);
        break;
    case 3:
        if (r.has_physical_extents) put_number(3, r.physical_extent_count);
        break;
    case 4:
        // The size is a sum over the physical volumes found; when none was found the sum is 0 but
        // means nothing, so the field stays without value.
        if (r.has_size) put_number(4, r.size);
        break;
    default: break;
    }
}

void pool_volume_platform::load_field(unsigned field, dax_error_record*)
{
    const pool_volume_record& r = *record;
    switch (field) {
    case 0: put_text(0, r.name); break;
    case 1: put_text(1, r.device_path); break;
    case 2: put_text(2, r.persistent_uid); break;
    case 3: put_number(3, r.sector_size); break;
    case 4: put_number(4, r.sector_count); break;
    case 5: put_number(5, r.size); break;
    case 6:
        // Both figures hang on the one flag: they are either served together or both left without
        // value.
        if (r.has_physical_extents) put_number(6, r.physical_extent_size);
        break;
    case 7:
        if (r.has_physical_extents) put_number(7, r.physical_extent_count);
        break;
    case 8:
        paths.clear();
        for (const std::string& p : r.persistent_paths) paths.add(p.c_str());
        mark(8);
        break;
    default: break;
    }
}

// ---- group loading ----

namespace {

// Each kind's rows in the order its loader fills them.
const storage_row disk_rows[] = {{1, 1, DAX_ATTR_DEVICE_NAME, 100},    {1, 2, DAX_ATTR_DEVICE_PATH, 1024},
                                 {1, 3, DAX_ATTR_PERSISTENT_UID, 255}, {1, 7, DAX_ATTR_SECTOR_SIZE_BYTES, 0},
                                 {1, 9, DAX_ATTR_SIZE_BYTES, 0},       {1, 8, DAX_ATTR_SECTOR_COUNT, 0},
                                 {1, 4, DAX_ATTR_SERIAL_NUMBER, 129},  {1, 5, DAX_ATTR_DEVICE_MAJOR, 0},
                                 {1, 6, DAX_ATTR_DEVICE_MINOR, 0},     {1, 0, DAX_ATTR_IS_TVX, 0}};
// Columns are group, platform field, attribute and text capacity. {1, 3,
// DAX_ATTR_ALLOCATED_FROM_UID, 255} says: when group 1 is loaded, take what extent_platform's case
// 3 puts and store it as that attribute, with 255 as the capacity. Numbers carry 0 because
// load_rows passes the capacity for texts alone.
const storage_row extent_rows[] = {{1, 0, DAX_ATTR_DEVICE_NAME, 100},       {1, 1, DAX_ATTR_DEVICE_PATH, 1024},
                                   {1, 2, DAX_ATTR_PERSISTENT_UID, 255},    {1, 5, DAX_ATTR_SECTOR_COUNT, 0},
                                   {1, 4, DAX_ATTR_SECTOR_SIZE_BYTES, 0},   {1, 6, DAX_ATTR_SIZE_BYTES, 0},
                                   {1, 8, DAX_ATTR_STORAGE_USED_BY, 0},     {1, 7, DAX_ATTR_STORAGE_ALLOCATED_FROM, 0},
                                   {1, 3, DAX_ATTR_ALLOCATED_FROM_UID, 255}};
// The order of the rows matters for the first one: load_rows decides by it whether the group as a
// whole can report an error.
const storage_row raid_rows[] = {
    {1, 0, DAX_ATTR_DEVICE_NAME, 100}, {1, 1, DAX_ATTR_DEVICE_PATH, 1024}, {1, 3, DAX_ATTR_SECTOR_SIZE_BYTES, 0},
    {1, 5, DAX_ATTR_SIZE_BYTES, 0},    {1, 4, DAX_ATTR_SECTOR_COUNT, 0},   {1, 2, DAX_ATTR_PERSISTENT_UID, 255},
    {1, 7, DAX_ATTR_RAID_TYPE, 0},     {1, 8, DAX_ATTR_RAID_STATUS, 0},    {1, 6, DAX_ATTR_STRIPE_SIZE_BYTES, 0}};
// Two groups: loading group 1 does not fetch the uid or the physical extent size, and loading
// group 2 fetches just those. The first row of each group is the one whose failure counts.
const storage_row pool_rows[] = {{1, 0, DAX_ATTR_DEVICE_NAME, 100},
                                 {1, 3, DAX_ATTR_PHYSICAL_EXTENT_COUNT, 0},
                                 {1, 4, DAX_ATTR_SIZE_BYTES, 0},
                                 {2, 1, DAX_ATTR_PERSISTENT_UID, 255},
                                 {2, 2, DAX_ATTR_PHYSICAL_EXTENT_SIZE_BYTES, 0}};
// Group 2 holds the uid, the sector size and the physical extent size. The device path is in group
// 1, so the search by path in pool_volume_by_path needs that group alone.
const storage_row pool_volume_rows[] = {{1, 0, DAX_ATTR_DEVICE_NAME, 100},
                                        {1, 1, DAX_ATTR_DEVICE_PATH, 1024},
                                        {1, 5, DAX_ATTR_SIZE_BYTES, 0},
                                        {1, 4, DAX_ATTR_SECTOR_COUNT, 0},
                                        {1, 7, DAX_ATTR_PHYSICAL_EXTENT_COUNT, 0},
                                        {2, 2, DAX_ATTR_PERSISTENT_UID, 255},
                                        {2, 3, DAX_ATTR_SECTOR_SIZE_BYTES, 0},
                                        {2, 6, DAX_ATTR_PHYSICAL_EXTENT_SIZE_BYTES, 0}};

// Fills one attribute group from a kind's table. Each matching row is fetched from the platform
// and, if that gave a value, stored in the handle; a field without value is skipped and does not
// stop the rows after it. N is deduced from the table, so rows can be added without touching a
// count. A group with no rows stores nothing and returns 0.
template <size_t N>
dax_error_code load_rows(handle_base* h, storage_platform* p, const storage_row (&rows)[N], uint16_t group)
{
    dax_error_record own{};
    dax_error_code after_first = 0;
    bool first = true;
    for (const storage_row& row : rows) {
        if (row.group != group) continue;
        p->fetch(row.field, &own);
        if (p->is_valid(row.field)) {
            // The platform keeps numbers in one wide form; the attribute table gives the type the
            // handle must store. A type other than string, U8 or U32 takes the 64-bit branch, so a
            // new narrow type needs a case of its own.
            switch (dax_attribute_table[row.id].type) {
            case DAX_TYPE_STRING: h->put_string_value(row.id, p->text[row.field].c_str(), row.capacity); break;
            case DAX_TYPE_U8: h->put_u8_value(row.id, uint8_t(p->number[row.field])); break;
            case DAX_TYPE_U32: h->put_u32_value(row.id, uint32_t(p->number[row.field])); break;
            default: h->put_u64_value(row.id, p->number[row.field]); break;
            }
        }
        // Remembers the code as it stood after the group's first row, whatever later rows add to
        // it.
        if (first) after_first = own.code, first = false;
    }
    // A failure that begins after the first row is swallowed: its attribute is merely without
    // value and the group counts as loaded. If the first row failed, the code the record holds at
    // the end is returned.
    return after_first == 0 ? 0 : own.code;
}

// Takes the place of load_rows for file systems, whose attributes need more than a plain copy: the
// type is widened and two fields are folded into one flags value. It returns 0 in every case; a
// fact that is not known shows as an attribute without value.
dax_error_code load_file_system(handle_base* h, file_system_platform* p)
{
    dax_error_record own{};
    // The mount points are fetched with the group although no attribute is made of them;
    // file_system_handle::mount_points hands them out as a list.
    p->fetch(3, &own);
    p->fetch(2, &own);
    // The type code is a 32-bit number widened with its sign.
    if (p->is_valid(2)) h->put_u64_value(DAX_ATTR_FILE_SYSTEM_TYPE, uint64_t(int64_t(int32_t(uint32_t(p->number[2])))));
    p->fetch(0, &own);
    if (p->is_valid(0)) h->put_string_value(DAX_ATTR_FILE_SYSTEM_LABEL, p->text[0].c_str(), 255);
    p->fetch(1, &own);
    if (p->is_valid(1)) h->put_u64_value(DAX_ATTR_USED_BYTES, p->number[1]);
    p->fetch(4, &own);
    if (p->is_valid(4)) {
        p->fetch(5, &own);
        // The flags are stored when both facts are known, since a half-known value could not be
        // told from a real one. Bit 0 stands for system or boot, bit 1 for a page file: a file
        // system that is both gives 1 + 2 = 3, one with a page file alone gives 2.
        if (p->is_valid(5))
            h->put_u64_value(DAX_ATTR_FILE_SYSTEM_FLAGS, (p->number[4] ? 1u : 0u) + (p->number[5] ? 2u : 0u));
    }
    return 0;
}

}  // namespace

// Loads a group for whichever kind the class was instantiated with and passes the outcome to
// record_group_result, which also gives the return value. A handle without a platform stores
// nothing and records result 0.
template <class Base, dax_handle_kind Kind, class Platform>
dax_error_code storage_handle<Base, Kind, Platform>::load_attribute_group(uint16_t group, dax_error_record* err)
{
    dax_error_code result = 0;
    if (platform) {
        // The choice is made at compile time and the branches of other kinds are discarded. That
        // is needed for the last one: load_file_system takes a file_system_platform, to which the
        // other platforms do not convert.
        if constexpr (Kind == DAX_KIND_DISK) result = load_rows(this, platform.get(), disk_rows, group);
        if constexpr (Kind == DAX_KIND_EXTENT) result = load_rows(this, platform.get(), extent_rows, group);
        if constexpr (Kind == DAX_KIND_RAID) result = load_rows(this, platform.get(), raid_rows, group);
        if constexpr (Kind == DAX_KIND_POOL) result = load_rows(this, platform.get(), pool_rows, group);
        if constexpr (Kind == DAX_KIND_POOL_VOLUME) result = load_rows(this, platform.get(), pool_volume_rows, group);
        // File systems have group 1 and no other; a different group records 0 with nothing stored.
        if constexpr (Kind == DAX_KIND_FILE_SYSTEM)
            if (group == 1) result = load_file_system(this, platform.get());
    }
    return this->record_group_result(group, result, err);
}

// The member template is defined in this source file, so each kind has to be instantiated here for
// other translation units to link against it. A new kind needs its line here and a branch in
// load_attribute_group.
template class storage_handle<access_handle, DAX_KIND_DISK, disk_platform>;
template class storage_handle<access_handle, DAX_KIND_EXTENT, extent_platform>;
template class storage_handle<access_handle, DAX_KIND_RAID, raid_platform>;
template class storage_handle<access_handle, DAX_KIND_POOL_VOLUME, pool_volume_platform>;
template class storage_handle<cachable_handle, DAX_KIND_POOL, pool_platform>;
template class storage_handle<cachable_handle, DAX_KIND_FILE_SYSTEM, file_system_platform>;

// Drops what was loaded so that the next fetch reads the record again. The mount points have to be
// cleared beside it, because loading them appends: without the clear, each reload would list every
// mount point once more. The handle must have a platform, as one made by file_system_of has.
void file_system_handle::forget_platform()
{
    platform->forget();
    platform->mount_points.clear();
}

// Gives the mount points as an array and a count. The return value is 0 even when the fetch met an
// error, which shows in err alone.
dax_error_code file_system_handle::mount_points(char*** list, uint16_t* count, dax_error_record* err)
{
    platform->fetch(3, err);
    *list = platform->mount_points.get(count);
    // Callers see a null list for a file system mounted nowhere, whatever the manager returned for
    // an empty one.
    if (*count == 0) *list = nullptr;
    return 0;
}

namespace storage {

namespace {

// The step that ends a walk leaves the record alone; a failure sets its code.
template <class Handle>
bool finish_step(Handle** cursor, Handle* previous, Handle* fresh, bool ok, bool free_previous)
{
    // The previous element goes whether or not the step found another, so a loop that passes true
    // has nothing left to free when the walk ends. By now the step has moved the walk out of it,
    // and deleting it does not take the snapshot along.
    if (free_previous) delete previous;
    if (!ok) {
        // The handle was allocated before it was known whether an element remains; at the end of a
        // walk or on a failure it is dropped and the cursor becomes null.
        delete fresh;
        *cursor = nullptr;
        return false;
    }
    *cursor = fresh;
    return true;
}

// One step of a walk over a snapshot's set (disks, RAID sets, pools).
template <class Handle, class Platform, class Map>
bool snapshot_step(Handle** cursor, bool free_previous, dax_error_record* err, snapshot::walk kind, Map snapshot::*set,
                   typename Map::iterator snapshot::*position)
{
    Handle* previous = *cursor;
    auto* fresh = new (std::nothrow) Handle;
    // Leaves before finish_step: the cursor still points at the previous element, which is not
    // freed even with free_previous set, and its walk has not moved.
    if (fresh == nullptr) {
        dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
        return false;
    }
    bool ok = false;
    try {
        std::shared_ptr<snapshot> walk;
        // A null cursor starts a walk and takes the snapshot, so all later steps see the machine
        // as it was at this moment. Passing null again takes a new one.
        if (previous == nullptr) {
            walk = std::make_shared<snapshot>(kind);
        } else if (previous->platform == nullptr || previous->platform->walk == nullptr) {
            // A copy, an older handle of the walk, or one whose walk ended:
            // it holds no snapshot to go on from.
            dax_set_error(DAX_ERR_INVALID_HANDLE, err);
        } else {
            // The snapshot is moved, not shared, because its cursor is a single position inside
            // it. Only the newest handle can go on; the one before keeps its record and answers
            // with DAX_ERR_INVALID_HANDLE if used as a cursor again.
            walk = std::move(previous->platform->walk);
            ++((*walk).*position);
        }
        // At the end nothing takes the snapshot over, and it is released on leaving the block. The
        // error record is not written then, so a caller tells the end of a walk from a failure by
        // its code.
        if (walk && (*walk).*position != ((*walk).*set).end()) {
            auto platform = std::make_shared<Platform>();
            platform->record = ((*walk).*position)->second;
            // Must follow the line that reads the record: after the move walk is null.
            platform->walk = std::move(walk);
            fresh->platform = std::move(platform);
            dax_set_error(0, err);
            ok = true;
        }
    } catch (const std::bad_alloc&) {
        // When memory runs out after the snapshot was moved out of the previous handle, the walk
        // is lost with it and cannot be resumed.
        dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    }
    return finish_step(cursor, previous, fresh, ok, free_previous);
}

// Makes a second handle on the same record. Both share it, so either may be deleted first, but
// loaded attributes are not carried over: the copy has a fresh platform. Given to an iterate
// function as cursor, the copy is refused. On failure *out is not written; on success err is not.
template <class Handle, class Platform>
dax_error_code copy_of(Handle** out, dax_error_record* err, handle_base* source)
{
    auto* from = handle_cast<Handle>(source);
    if (from == nullptr || from->platform == nullptr) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    try {
        // Owned by the unique_ptr until release, so the handle is freed if making the platform
        // throws.
        std::unique_ptr<Handle> fresh(new Handle);
        auto platform = std::make_shared<Platform>();
        platform->record = from->platform->record;  // the record only: no walk
        fresh->platform = std::move(platform);
        *out = fresh.release();
        return 0;
    } catch (const std::bad_alloc&) {
        return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    }
}

// Walks every element with `step` and hands out the first whose text
// attribute `id` names the same device as `path`.
template <class Handle, class Step>
Handle* find_by_path(Step step, dax_attribute_id id, const char* path, dax_error_record* err)
{
    // The steps passed in free the previous element, so at a match the caller owns exactly one
    // handle, and without one the cursor is null and nothing is left over.
    Handle* cursor = nullptr;
    while (step(&cursor, err)) {
        // A null path still walks to the end instead of returning at once, which lets the steps
        // free every element.
        if (path == nullptr) continue;
        dax_error_record own{};
        // Errors of a single element go to a local record: a disk without this attribute is passed
        // over and does not show up as an error of the search.
        if (cursor->ensure_attribute_loaded(id, &own) != 0 || cursor->has_attribute_value(id, &own) != 0) continue;
        const char* value = nullptr;
        if (!cursor->get_string_value(id, &value) || value == nullptr) continue;
        if (compare_device_paths(value, path) == 0) return cursor;
    }
    return nullptr;
}

}  // namespace

// Start with *cursor null and call until false. The raid and pool walks below work alike; in each,
// the walk kind, the set and the cursor member must belong together, because the snapshot's
// constructor places the cursor of the walked set.
bool disk_iterate(disk_handle** cursor, bool free_previous, dax_error_record* err)
{
    return snapshot_step<disk_handle, disk_platform>(cursor, free_previous, err, snapshot::walk::disks,
                                                     &snapshot::disks, &snapshot::disk_cursor);
}

bool raid_iterate(raid_handle** cursor, bool free_previous, dax_error_record* err)
{
    return snapshot_step<raid_handle, raid_platform>(cursor, free_previous, err, snapshot::walk::raids,
                                                     &snapshot::raids, &snapshot::raid_cursor);
}

bool pool_iterate(pool_handle** cursor, bool free_previous, dax_error_record* err)
{
    return snapshot_step<pool_handle, pool_platform>(cursor, free_previous, err, snapshot::walk::pools,
                                                     &snapshot::pools, &snapshot::pool_cursor);
}

// Steps through the extents of a disk, a pool or a RAID set. Unlike the walks above it takes no
// snapshot: it goes over the map inside the container's record, which it keeps alive, so the
// container handle may be deleted while the walk goes on.
bool extent_iterate(extent_walk walk, handle_base* container, extent_handle** cursor, bool free_previous,
                    dax_error_record* err)
{
    // The container must be of the walk's class, also when a walk goes on.
    const extent_set* set = nullptr;
    // Holds the record that contains the map, whatever its type: a shared_ptr to void still
    // destroys the object by its real type. For USED_BY_RAID that is the volume record, since the
    // map lives there.
    std::shared_ptr<const void> keeper;
    if (walk == ALLOCATED_FROM_DISK) {
        auto* disk = handle_cast<disk_handle>(container);
        if (disk && disk->platform) set = &disk->platform->record->extents, keeper = disk->platform->record;
    } else if (walk == USED_BY_POOL) {
        auto* pool = handle_cast<pool_handle>(container);
        if (pool && pool->platform) set = &pool->platform->record->extents, keeper = pool->platform->record;
    } else {
        auto* raid = handle_cast<raid_handle>(container);
        if (raid && raid->platform) {
            const auto& record = raid->platform->record;
            // USED_BY_RAID lists the disk extents the set is built on; the other RAID walk lists
            // the extent that stands for the set itself.
            if (walk == USED_BY_RAID)
                set = &record->volume->extents, keeper = record->volume;
            else
                set = &record->extents, keeper = record;
        }
    }
    // A null container, one of another class or one without a platform ends the call before
    // anything is allocated or freed, so the cursor keeps its element.
    if (set == nullptr) {
        dax_set_error(DAX_ERR_INVALID_HANDLE, err);
        return false;
    }
    extent_handle* previous = *cursor;
    auto* fresh = new (std::nothrow) extent_handle;
    if (fresh == nullptr) {
        dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
        return false;
    }
    bool ok = false;
    try {
        std::shared_ptr<walk_position<extent_set>> position;
        // Each handle has one slot per kind of walk, and a step reads and fills the slot of its
        // own kind. An extent reached through its disk therefore cannot be the cursor of a
        // USED_BY_POOL walk.
        if (previous == nullptr) {
            position = std::make_shared<walk_position<extent_set>>();
            position->keeper = std::move(keeper);
            position->set = set;
            position->at = set->begin();
        } else if (previous->platform == nullptr || previous->platform->walks[walk] == nullptr) {
            dax_set_error(DAX_ERR_INVALID_HANDLE, err);  // it holds no position in this walk
        } else {
            // From here the position alone decides: the container of a later call is checked for
            // its class but not compared with the one the walk began in. Moving the position out
            // means the older handle cannot continue.
            position = std::move(previous->platform->walks[walk]);
            ++position->at;
        }
        if (position && position->at != position->set->end()) {
            auto platform = std::make_shared<extent_platform>();
            platform->record = position->at->second;
            platform->walks[walk] = std::move(position);
            fresh->platform = std::move(platform);
            dax_set_error(0, err);
            ok = true;
        }
    } catch (const std::bad_alloc&) {
        dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    }
    return finish_step(cursor, previous, fresh, ok, free_previous);
}

// Walks a pool's volumes in the manner of extent_iterate, with a single position per handle as
// there is one kind of walk. The position keeps the pool's record, so volumes and the rest of the
// walk outlive the pool handle.
bool pool_volume_iterate(handle_base* pool_base, pool_volume_handle** cursor, bool free_previous, dax_error_record* err)
{
    auto* pool = handle_cast<pool_handle>(pool_base);
    if (pool == nullptr || pool->platform == nullptr) {
        dax_set_error(DAX_ERR_INVALID_HANDLE, err);
        return false;
    }
    pool_volume_handle* previous = *cursor;
    auto* fresh = new (std::nothrow) pool_volume_handle;
    if (fresh == nullptr) {
        dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
        return false;
    }
    bool ok = false;
    try {
        std::shared_ptr<walk_position<pool_volume_set>> position;
        if (previous == nullptr) {
            position = std::make_shared<walk_position<pool_volume_set>>();
            // The set is a member of this record; without the reference, deleting the pool handle
            // and its snapshot could leave the iterator pointing into freed memory.
            position->keeper = pool->platform->record;
            position->set = &pool->platform->record->volumes;
            position->at = position->set->begin();
        } else if (previous->platform == nullptr || previous->platform->walk == nullptr) {
            dax_set_error(DAX_ERR_INVALID_HANDLE, err);
        } else {
            position = std::move(previous->platform->walk);
            ++position->at;
        }
        if (position && position->at != position->set->end()) {
            auto platform = std::make_shared<pool_volume_platform>();
            platform->record = position->at->second;
            platform->walk = std::move(position);
            fresh->platform = std::move(platform);
            dax_set_error(0, err);
            ok = true;
        }
    } catch (const std::bad_alloc&) {
        dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    }
    return finish_step(cursor, previous, fresh, ok, free_previous);
}

dax_error_code disk_copy(disk_handle** out, dax_error_record* err, handle_base* source)
{
    return copy_of<disk_handle, disk_platform>(out, err, source);
}

dax_error_code raid_copy(raid_handle** out, dax_error_record* err, handle_base* source)
{
    return copy_of<raid_handle, raid_platform>(out, err, source);
}

dax_error_code pool_volume_copy(pool_volume_handle** out, dax_error_record* err, handle_base* source)
{
    auto* from = handle_cast<pool_volume_handle>(source);
    if (from == nullptr || from->platform == nullptr) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    return copy_of<pool_volume_handle, pool_volume_platform>(out, err, source);
}

dax_error_code extent_copy(extent_handle** out, dax_error_record* err, handle_base* source)
{
    return copy_of<extent_handle, extent_platform>(out, err, source);
}

dax_error_code disk_by_path(disk_handle** out, dax_error_record* err, const char* path)
{
    // Each step starts from a cleared record, so a code found after the search stems from the last
    // step and not from an earlier one.
    auto step = [](disk_handle** c, dax_error_record* e) {
        if (e) *e = dax_error_record{};
        return disk_iterate(c, true, e);
    };
    // By its name (a bare name is one under /dev), else by its device path:
    // a card's export has a name ("kcd0.nbd") and a path (its address) that
    // are not one text with a prefix, as a block device's are.
    for (const dax_attribute_id id : {DAX_ATTR_DEVICE_NAME, DAX_ATTR_DEVICE_PATH}) {
        // Each attribute is tried in a walk of its own with a new snapshot. The name goes first,
        // so a disk matching by name wins over another matching by device path. The handle found
        // belongs to the caller.
        if (disk_handle* found = find_by_path<disk_handle>(step, id, path, err)) {
            *out = found;
            return dax_set_error(0, err);
        }
    }
    return dax_set_error(DAX_ERR_DEVICE_NOT_FOUND, err);
}

// Compares device paths alone, while disk_by_path also accepts a match by name. The handle is
// needed just for the answer and is freed here.
bool is_disk_path(const char* path)
{
    dax_error_record own{};
    auto step = [](disk_handle** c, dax_error_record* e) { return disk_iterate(c, true, e); };
    disk_handle* found = find_by_path<disk_handle>(step, DAX_ATTR_DEVICE_PATH, path, &own);
    delete found;
    return found != nullptr;
}

dax_error_code raid_by_path(raid_handle** out, dax_error_record* err, const char* path)
{
    auto step = [](raid_handle** c, dax_error_record* e) {
        if (e) *e = dax_error_record{};
        return raid_iterate(c, true, e);
    };
    if (raid_handle* found = find_by_path<raid_handle>(step, DAX_ATTR_DEVICE_PATH, path, err)) {
        *out = found;
        return dax_set_error(0, err);
    }
    return dax_set_error(DAX_ERR_DEVICE_NOT_FOUND, err);
}

bool is_raid_path(const char* path)
{
    dax_error_record own{};
    raid_handle* found = nullptr;
    // The match is freed within the expression; when the search fails, found is still null and
    // there is nothing to free.
    return raid_by_path(&found, &own, path) == 0 ? (delete found, true) : false;
}

// Pools serve no device path: a search by path never matches.
dax_error_code pool_by_path(pool_handle**, dax_error_record* err, const char* path)
{
    auto step = [](pool_handle** c, dax_error_record* e) {
        if (e) *e = dax_error_record{};
        return pool_iterate(c, true, e);
    };
    // The walk is made for its steps alone: with no row for a device path in pool_rows,
    // find_by_path skips every pool.
    pool_handle* found = find_by_path<pool_handle>(step, DAX_ATTR_DEVICE_PATH, path, err);
    delete found;
    return dax_set_error(DAX_ERR_DEVICE_NOT_FOUND, err);
}

bool is_pool_path(const char* path)
{
    dax_error_record own{};
    // The null output is fine because pool_by_path does not write to it.
    return pool_by_path(nullptr, &own, path) == 0;
}

// Searches the volumes of one pool after another. The outer loop frees each pool as it moves on,
// the inner walk frees each volume passed over, and on a match the caller owns the volume alone.
dax_error_code pool_volume_by_path(pool_volume_handle** out, dax_error_record* err, const char* path)
{
    pool_handle* pool = nullptr;
    while (pool_iterate(&pool, true, err)) {
        pool_volume_handle* volume = nullptr;
        // Captures the pool of this round, which each inner step needs as its container; hence a
        // new step for every pool.
        auto step = [pool](pool_volume_handle** c, dax_error_record* e) {
            if (e) *e = dax_error_record{};
            return pool_volume_iterate(pool, c, true, e);
        };
        if (pool_volume_handle* found = find_by_path<pool_volume_handle>(step, DAX_ATTR_DEVICE_PATH, path, err)) {
            // The pool handle can go before the volume is handed out: the volume has its own
            // reference to its record, and its position keeps the pool's.
            delete pool;
            *out = found;
            return dax_set_error(0, err);
        }
        (void)volume;
        // A code left by the volumes of this pool must not be taken for one of the next pool's
        // step.
        if (err) *err = dax_error_record{};
    }
    return dax_set_error(DAX_ERR_DEVICE_NOT_FOUND, err);
}

bool is_pool_volume_path(const char* path)
{
    dax_error_record own{};
    pool_volume_handle* found = nullptr;
    return pool_volume_by_path(&found, &own, path) == 0 ? (delete found, true) : false;
}

// On success the caller owns two handles, the extent and the container it was found in (a disk or
// a RAID set), and frees both. On failure neither output is written.
dax_error_code extent_by_path(extent_handle** out, handle_base** container, dax_error_record* err, const char* path)
{
    // Disk extents first, then the extents that stand for RAID sets.
    disk_handle* disk = nullptr;
    while (disk_iterate(&disk, true, err)) {
        auto step = [disk](extent_handle** c, dax_error_record* e) {
            if (e) *e = dax_error_record{};
            return extent_iterate(ALLOCATED_FROM_DISK, disk, c, true, e);
        };
        if (extent_handle* found = find_by_path<extent_handle>(step, DAX_ATTR_DEVICE_PATH, path, err)) {
            *out = found;
            *container = disk;
            return dax_set_error(0, err);
        }
        // No match on this disk: the record is cleared and the outer step frees the disk and goes
        // to the next.
        if (err) *err = dax_error_record{};
    }
    raid_handle* raid = nullptr;
    if (err) *err = dax_error_record{};
    // The disk walk is over and has freed its handles. This second pass takes a snapshot of its
    // own and looks at each set's own extent, not at the disk extents below it, which the first
    // pass has compared already.
    while (raid_iterate(&raid, true, err)) {
        auto step = [raid](extent_handle** c, dax_error_record* e) {
            if (e) *e = dax_error_record{};
            return extent_iterate(ALLOCATED_FROM_RAID, raid, c, true, e);
        };
        if (extent_handle* found = find_by_path<extent_handle>(step, DAX_ATTR_DEVICE_PATH, path, err)) {
            *out = found;
            *container = raid;
            return dax_set_error(0, err);
        }
        if (err) *err = dax_error_record{};
    }
    return dax_set_error(DAX_ERR_DEVICE_NOT_FOUND, err);
}

bool is_extent_path(const char* path)
{
    dax_error_record own{};
    extent_handle* found = nullptr;
    handle_base* container = nullptr;
    if (extent_by_path(&found, &container, &own, path) != 0) return false;
    // Both results of the search are owned here, and the container has to be freed as well as the
    // extent.
    delete found;
    delete container;
    return true;
}

// Finds the disk that a unit's card serves: reads the card's serial number and pipeline through a
// copy of its handle, then walks the disks for the export with both. The caller owns the disk
// found; on failure *out is null.
dax_error_code disk_from_vsu(disk_handle** out, dax_error_record* err, handle_base* vsu_base)
{
    *out = nullptr;
    auto* unit = handle_cast<vsu_handle>(vsu_base);
    if (unit == nullptr || unit->card_handle() == nullptr) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    // The card's serial and the walk's card facts, within one bound.
    dax_answer_bound bound(DAX_HOST_ANSWER_BOUND_MS);
    tvx_handle* card = nullptr;
    if (dax_error_code code = tvx_handle::create_by_copy(&card, err, unit->card_handle())) return code;
    std::string serial;
    dax_error_record own{};
    // A failed open does not end the call by itself; it is remembered so that close is called just
    // for an open that worked. What decides is whether a serial number could be read.
    const bool opened = card->open(nullptr) == 0;
    // The unit's own pipeline: its control device kcdN serves its disk as kcdN.
    const uint32_t pipeline = card->slot();
    // The serial is cut to 128 characters, and disk_rows gives the disk's serial a capacity of
    // 129. The two are compared as whole texts below, so these limits have to change together.
    if (dax_attribute_has(card, DAX_ATTR_SERIAL_NUMBER, &own, nullptr))
        serial = std::string(dax_attribute_get_string(card, DAX_ATTR_SERIAL_NUMBER, &own)).substr(0, 128);
    const bool has_serial = own.code == 0 && !serial.empty();
    if (opened) card->close(nullptr);
    delete card;
    if (!has_serial) return dax_set_errorf(DAX_ERR_MISSING_REQUIRED, err, "serial_number", "The card reports none");
    dax_error_record walk_record{};
    // The walk's code is read after the loop, so a local record stands in when the caller passes
    // none.
    dax_error_record* record = err ? err : &walk_record;
    disk_handle* disk = nullptr;
    while (disk_iterate(&disk, true, record)) {
        disk->set_extended_access(true);
        dax_error_record probe{};
        uint8_t is_tvx = 0;
        const char* text = nullptr;
        // Loads the whole group of the attribute. The serial number is in the same group of
        // disk_rows, which is why it is read below without a load of its own; moving either row to
        // another group would break that.
        if (disk->ensure_attribute_loaded(DAX_ATTR_IS_TVX, &probe) != 0) continue;
        if (!disk->get_u8_value(DAX_ATTR_IS_TVX, &is_tvx) || is_tvx != 1) continue;
        if (!disk->get_string_value(DAX_ATTR_SERIAL_NUMBER, &text) || text == nullptr) continue;
        const disk_record& found = *disk->platform->record;
        // Take a card whose pipelines 0 and 1 serve kcd0 and kcd1 under one serial: for the unit
        // on pipeline 1, kcd0 passes the serial test and fails on its number. The export flag is
        // needed too, since card_number is 0 by default and another disk with that serial would
        // pass for pipeline 0.
        if (serial == text && found.is_card_export && found.card_number == pipeline) {
            *out = disk;
            return dax_set_error(0, err);
        }
    }
    // A walk that simply ran out still has the 0 its last good step set, and the answer is that no
    // device was found. A step that failed left its own code, for example out of memory, and that
    // one is passed on.
    const dax_error_code left = record->code;
    return dax_set_error(left != 0 ? left : DAX_ERR_DEVICE_NOT_FOUND, err);
}

// Writes the device path of the unit's disk. If the disk has no path value, the result is still 0
// and *path keeps what it held, so the caller should pass an empty string to notice it.
dax_error_code unit_device_path(vsu_handle* unit, std::string* path, dax_error_record* err)
{
    disk_handle* disk = nullptr;
    if (dax_error_code code = disk_from_vsu(&disk, err, unit)) return code;
    const char* text = nullptr;
    dax_error_record own{};
    if (disk->ensure_attribute_loaded(DAX_ATTR_DEVICE_PATH, &own) == 0 &&
        disk->get_string_value(DAX_ATTR_DEVICE_PATH, &text) && text)
        *path = text;
    // Comes after the text was copied into *path, as the text was obtained from this handle.
    delete disk;
    return dax_set_error(0, err);
}

namespace {

// Makes a file system handle from an extent or a pool volume; Source must have a platform whose
// record has a file_system. A wrong or empty handle gives DAX_ERR_INVALID_HANDLE, a good one
// without a file system DAX_ERR_OBJECT_NOT_FOUND, so callers can tell the two apart.
template <class Source>
dax_error_code file_system_of(file_system_handle** out, dax_error_record* err, handle_base* source)
{
    auto* from = handle_cast<Source>(source);
    if (from == nullptr || from->platform == nullptr || from->platform->record == nullptr)
        return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    // Shares the file system's record itself, so the new handle stays usable after the source
    // handle and its snapshot are gone.
    std::shared_ptr<file_system_record> fs = from->platform->record->file_system;
    if (!fs) return dax_set_error(DAX_ERR_OBJECT_NOT_FOUND, err);
    try {
        std::unique_ptr<file_system_handle> fresh(new file_system_handle);
        fresh->platform = std::make_shared<file_system_platform>();
        fresh->platform->record = std::move(fs);
        *out = fresh.release();
        return 0;
    } catch (const std::bad_alloc&) {
        return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    }
}

}  // namespace

dax_error_code file_system_from_extent(file_system_handle** out, dax_error_record* err, handle_base* extent)
{
    return file_system_of<extent_handle>(out, err, extent);
}

dax_error_code file_system_from_pool_volume(file_system_handle** out, dax_error_record* err, handle_base* volume)
{
    return file_system_of<pool_volume_handle>(out, err, volume);
}

}  // namespace storage
}  // namespace dax
