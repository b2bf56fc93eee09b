// The create, iterate, copy, compare and path-test exports of the storage
// kinds: disk, extent, file system, pool, pool volume and RAID set.
#include "lib/api/dax_api.h"
#include "lib/core/dax_vsu.h"
#include "lib/host/dax_storage_handles.h"

#include <cstring>

namespace {

using namespace dax;

// Zeroes the record and makes sure of the kind's tables (6 when not).
dax_error_code enter(dax_handle_kind kind, dax_error_record* err)
{
    // The record is optional, so a null one is skipped. Clearing it before anything can fail means
    // a code found there afterwards belongs to this call and not to an earlier one.
    if (err) std::memset(err, 0, sizeof *err);
    // This comes after the clearing, otherwise the error set here would be wiped again.
    if (!dax_kind_tables_init(kind)) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    return 0;
}

// An iterate export: the cursor's handle narrowed to the kind's class (a
// handle of another class counts as none and is left alone).
template <class Handle, class Step>
uint8_t iterate_entry(dax_handle_kind kind, dax_handle** cursor, uint8_t free_previous, dax_error_record* err,
                      Step&& step)
{
    // Iterate exports answer 0 both at the end of a walk and on failure, so a caller tells them
    // apart by the record's code. On this early return the cursor is left as it was.
    if (enter(kind, err) != 0) return 0;
    if (cursor == nullptr) {
        dax_set_error(DAX_ERR_INVALID_INPUT, err);
        return 0;
    }
    // Lives outside the boundary so that it survives an exception: if the step throws, the
    // assignment never happens and the caller gets 0.
    uint8_t answer = 0;
    dax_error_boundary(err, [&]() -> dax_error_code {
        Handle* current = handle_cast<Handle>(dax_from_handle(*cursor));
        // True only for a handle that is present but of another class. For example, a pool handle
        // passed to the disk walk gives a null `current` and `foreign` true, so the step sees an
        // empty slot with freeing switched off. The cursor is then overwritten with the step's
        // result, so the caller must keep its own pointer to the pool handle. A null cursor is not
        // foreign; it also gives the step an empty slot.
        const bool foreign = *cursor != nullptr && current == nullptr;
        Handle* slot = current;
        // A handle of another class is the caller's: never destroyed here.
        answer = step(&slot, free_previous != 0 && !foreign) ? 1 : 0;
        *cursor = dax_to_handle(slot);
        // The step answers only yes or no and reports errors through the record, so the code is
        // read back from there. Without a record it counts as 0. The boundary's own result is not
        // used by this function.
        return err ? err->code : 0;
    });
    return answer;
}

// Shared path of the simple create exports: entry, check of `out`, then `make` inside the error
// boundary. `make` fills a typed pointer, which is converted to the public handle type only on
// success.
template <class Handle, class Make>
dax_error_code create_entry(dax_handle_kind kind, dax_handle** out, dax_error_record* err, Make&& make)
{
    if (dax_error_code code = enter(kind, err)) return code;
    if (out == nullptr) return dax_set_error(DAX_ERR_INVALID_INPUT, err);
    return dax_error_boundary(err, [&]() -> dax_error_code {
        Handle* made = nullptr;
        // On failure the caller's `*out` keeps its previous value, so the return code must be
        // checked before the handle is used.
        if (dax_error_code code = make(&made)) return code;
        *out = dax_to_handle(made);
        return 0;
    });
}

// Path tests have no error record, so failure to build the tables and any exception from the test
// are both folded into 0. A 0 therefore means "not of this kind" or "could not be determined".
template <class Test>
uint8_t path_test(dax_handle_kind kind, Test&& test)
{
    // The table setup is inside the try as well, so an exception thrown there does not reach the C
    // caller either.
    try {
        if (!dax_kind_tables_init(kind)) return 0;
        return test() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// Handles are compared by their persistent uids, not by address, so two separate handles with
// equal uids compare as the same object. The null record arguments mean that a failure to read a
// uid is not reported to the caller, and the handles' kinds are not checked here.
int32_t compare_uids(dax_handle* a, dax_handle* b)
{
    return dax_compare_keys(dax_persistent_uid(a, nullptr), dax_persistent_uid(b, nullptr));
}

// Backs the recache and cache-file setters: the requested value is dropped. The call still goes
// through the common entry, so the record is cleared and 6 is possible.
dax_error_code no_effect(dax_handle_kind kind, dax_error_record* err) { return enter(kind, err); }

}  // namespace

extern "C" {

// ---- disks ----

uint8_t dax_disk_iterate(dax_handle** cursor, uint8_t free_previous, dax_error_record* err)
{
    // The step captures `err` itself, because `iterate_entry` passes it only the slot and the free
    // flag. The flag it receives is already corrected for foreign handles, so it must be used
    // instead of `free_previous`.
    return iterate_entry<disk_handle>(DAX_KIND_DISK, cursor, free_previous, err, [&](disk_handle** slot, bool free) {
        return storage::disk_iterate(slot, free, err);
    });
}

dax_error_code dax_disk_create_handle_by_path(dax_handle** out, dax_error_record* err, const char* path)
{
    // The path is not checked here, so a null or unknown path is for `disk_by_path` to answer.
    return create_entry<disk_handle>(DAX_KIND_DISK, out, err,
                                     [&](disk_handle** made) { return storage::disk_by_path(made, err, path); });
}

dax_error_code dax_disk_create_handle_from_vsu(dax_handle* vsu, dax_handle** out, dax_error_record* err)
{
    // Written out instead of using `create_entry`, because `*out` has to be null on each failure
    // after the check of `out`, and a wrong handle has to give 1 with the record left clear.
    if (dax_error_code code = enter(DAX_KIND_DISK, err)) return code;
    if (out == nullptr) return dax_set_error(DAX_ERR_INVALID_INPUT, err);
    *out = nullptr;
    // Not a unit: 1 with no message.
    if (handle_cast<vsu_handle>(dax_from_handle(vsu)) == nullptr) return DAX_ERR_INVALID_HANDLE;
    // The card tables are needed in addition to the disk's. They are requested after the unit
    // check, so a handle that is no unit gets 1 whether or not these tables can be built.
    if (!dax_kind_tables_init(DAX_KIND_TVX)) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    return dax_error_boundary(err, [&]() -> dax_error_code {
        disk_handle* made = nullptr;
        // `*out` is already null, so a failing call needs no further clean-up of the output.
        dax_error_code code = storage::disk_from_vsu(&made, err, dax_from_handle(vsu));
        if (code == 0) *out = dax_to_handle(made);
        return code;
    });
}

dax_error_code dax_disk_create_by_copy(dax_handle* source, dax_handle** out, dax_error_record* err)
{
    // The source is passed on as a base handle without narrowing, so judging its class is left to
    // `disk_copy`.
    return create_entry<disk_handle>(DAX_KIND_DISK, out, err, [&](disk_handle** made) {
        return storage::disk_copy(made, err, dax_from_handle(source));
    });
}

uint8_t dax_is_disk(const char* path)
{
    return path_test(DAX_KIND_DISK, [&] { return storage::is_disk_path(path); });
}

int32_t dax_compare_disk(dax_handle* a, dax_handle* b) { return compare_uids(a, b); }

// ---- extents ----

#define DAX_EXTENT_WALK(name, walk)                                                                      \
    uint8_t dax_extent_iterate_##name(dax_handle* container, dax_handle** cursor, uint8_t free_previous, \
                                      dax_error_record* err)                                             \
    {                                                                                                    \
        return iterate_entry<extent_handle>(                                                             \
            DAX_KIND_EXTENT, cursor, free_previous, err, [&](extent_handle** slot, bool free) {          \
                return storage::extent_iterate(walk, dax_from_handle(container), slot, free, err);       \
            });                                                                                          \
    }
// Each line expands to one export with the same body. This one defines
// `dax_extent_iterate_used_by_raid`, which passes USED_BY_RAID to `extent_iterate`; only the name
// suffix and the walk differ in the others. The container is handed on unchecked.
DAX_EXTENT_WALK(used_by_raid, USED_BY_RAID)
DAX_EXTENT_WALK(allocated_from_raid, ALLOCATED_FROM_RAID)
DAX_EXTENT_WALK(allocated_from_disk, ALLOCATED_FROM_DISK)
DAX_EXTENT_WALK(used_by_pool, USED_BY_POOL)
#undef DAX_EXTENT_WALK

dax_error_code dax_extent_create_by_copy(dax_handle* source, dax_handle** out, dax_error_record* err)
{
    return create_entry<extent_handle>(DAX_KIND_EXTENT, out, err, [&](extent_handle** made) {
        return storage::extent_copy(made, err, dax_from_handle(source));
    });
}

dax_error_code dax_extent_create_handle_by_path(dax_handle** out, dax_handle** container, dax_error_record* err,
                                                const char* path)
{
    // Two handles are returned here, which `create_entry` cannot do, so its steps are repeated for
    // both outputs.
    if (dax_error_code code = enter(DAX_KIND_EXTENT, err)) return code;
    if (out == nullptr || container == nullptr) return dax_set_error(DAX_ERR_INVALID_INPUT, err);
    // The container is returned as a plain base handle next to the extent, so the disk and RAID
    // tables have to be ready along with the extent's own.
    if (!dax_kind_tables_init(DAX_KIND_DISK) || !dax_kind_tables_init(DAX_KIND_RAID))
        return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    return dax_error_boundary(err, [&]() -> dax_error_code {
        extent_handle* extent = nullptr;
        handle_base* holder = nullptr;
        // Both outputs are written only after this succeeds, so the caller gets the extent
        // together with its container or finds both pointers unchanged.
        if (dax_error_code code = storage::extent_by_path(&extent, &holder, err, path)) return code;
        *out = dax_to_handle(extent);
        *container = dax_to_handle(holder);
        return 0;
    });
}

uint8_t dax_is_extent(const char* path)
{
    return path_test(DAX_KIND_EXTENT, [&] {
        // Needs the same disk and RAID tables as creation by path. The `&&` chain stops at the
        // first failure, so the path is not examined unless both are ready.
        return dax_kind_tables_init(DAX_KIND_DISK) && dax_kind_tables_init(DAX_KIND_RAID) &&
               storage::is_extent_path(path);
    });
}

int32_t dax_compare_extent(dax_handle* a, dax_handle* b) { return compare_uids(a, b); }

// ---- file systems ----

dax_error_code dax_file_system_create_handle_from_extent(dax_handle* extent, dax_handle** out, dax_error_record* err)
{
    return create_entry<file_system_handle>(DAX_KIND_FILE_SYSTEM, out, err, [&](file_system_handle** made) {
        return storage::file_system_from_extent(made, err, dax_from_handle(extent));
    });
}

dax_error_code dax_file_system_create_handle_from_pool_volume(dax_handle* volume, dax_handle** out,
                                                              dax_error_record* err)
{
    return create_entry<file_system_handle>(DAX_KIND_FILE_SYSTEM, out, err, [&](file_system_handle** made) {
        return storage::file_system_from_pool_volume(made, err, dax_from_handle(volume));
    });
}

dax_error_code dax_file_system_mount_points(dax_handle* handle, char*** list, uint16_t* count, dax_error_record* err)
{
    if (dax_error_code code = enter(DAX_KIND_FILE_SYSTEM, err)) return code;
    auto* fs = handle_cast<file_system_handle>(dax_from_handle(handle));
    // A handle of the right class but without its `platform` part is refused like a wrong handle.
    // This check precedes the one on the outputs, so a bad handle combined with a null `list`
    // gives the invalid handle error.
    if (fs == nullptr || fs->platform == nullptr) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    if (list == nullptr || count == nullptr) return dax_set_error(DAX_ERR_INVALID_INPUT, err);
    return dax_error_boundary(err, [&] { return fs->mount_points(list, count, err); });
}

// The interval parameter is unnamed because it is ignored; the setter exists for callers but
// changes nothing.
dax_error_code dax_file_system_set_recache_interval_seconds(uint32_t, dax_error_record* err)
{
    return no_effect(DAX_KIND_FILE_SYSTEM, err);
}
dax_error_code dax_file_system_set_immediate_recache(dax_error_record* err)
{
    return no_effect(DAX_KIND_FILE_SYSTEM, err);
}
dax_error_code dax_file_system_set_cache_file_enabled(uint8_t, dax_error_record* err)
{
    return no_effect(DAX_KIND_FILE_SYSTEM, err);
}

// ---- pools and pool volumes ----

uint8_t dax_pool_iterate(dax_handle** cursor, uint8_t free_previous, dax_error_record* err)
{
    // Same pattern as the disk walk: the cursor carries the position between calls and is replaced
    // by each step's result.
    return iterate_entry<pool_handle>(DAX_KIND_POOL, cursor, free_previous, err, [&](pool_handle** slot, bool free) {
        return storage::pool_iterate(slot, free, err);
    });
}

dax_error_code dax_pool_create_handle_by_path(dax_handle** out, dax_error_record* err, const char* path)
{
    return create_entry<pool_handle>(DAX_KIND_POOL, out, err,
                                     [&](pool_handle** made) { return storage::pool_by_path(made, err, path); });
}

uint8_t dax_is_pool(const char* path)
{
    return path_test(DAX_KIND_POOL, [&] { return storage::is_pool_path(path); });
}

int32_t dax_compare_pool(dax_handle* a, dax_handle* b) { return compare_uids(a, b); }
dax_error_code dax_pool_set_recache_interval_seconds(uint32_t, dax_error_record* err)
{
    return no_effect(DAX_KIND_POOL, err);
}
dax_error_code dax_pool_set_immediate_recache(dax_error_record* err) { return no_effect(DAX_KIND_POOL, err); }
dax_error_code dax_pool_set_cache_file_enabled(uint8_t, dax_error_record* err) { return no_effect(DAX_KIND_POOL, err); }

uint8_t dax_pool_volume_iterate_from_pool(dax_handle* pool, dax_handle** cursor, uint8_t free_previous,
                                          dax_error_record* err)
{
    return iterate_entry<pool_volume_handle>(
        DAX_KIND_POOL_VOLUME, cursor, free_previous, err, [&](pool_volume_handle** slot, bool free) {
            return storage::pool_volume_iterate(dax_from_handle(pool), slot, free, err);
        });
}

dax_error_code dax_pool_volume_create_handle_by_path(dax_handle** out, dax_error_record* err, const char* path)
{
    // Volumes also rely on the pool tables, which are set up first. If that fails the call ends
    // before `out` is looked at.
    if (!dax_kind_tables_init(DAX_KIND_POOL)) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    return create_entry<pool_volume_handle>(DAX_KIND_POOL_VOLUME, out, err, [&](pool_volume_handle** made) {
        return storage::pool_volume_by_path(made, err, path);
    });
}

dax_error_code dax_pool_volume_create_by_copy(dax_handle* source, dax_handle** out, dax_error_record* err)
{
    return create_entry<pool_volume_handle>(DAX_KIND_POOL_VOLUME, out, err, [&](pool_volume_handle** made) {
        return storage::pool_volume_copy(made, err, dax_from_handle(source));
    });
}

uint8_t dax_is_pool_volume(const char* path)
{
    // The pool tables are requested inside the lambda so that `path_test` also covers an exception
    // from that setup.
    return path_test(DAX_KIND_POOL_VOLUME,
                     [&] { return dax_kind_tables_init(DAX_KIND_POOL) && storage::is_pool_volume_path(path); });
}

int32_t dax_compare_pool_volume(dax_handle* a, dax_handle* b) { return compare_uids(a, b); }
dax_error_code dax_pool_volume_set_recache_interval_seconds(uint32_t, dax_error_record* err)
{
    return no_effect(DAX_KIND_POOL_VOLUME, err);
}
dax_error_code dax_pool_volume_set_immediate_recache(dax_error_record* err)
{
    return no_effect(DAX_KIND_POOL_VOLUME, err);
}
dax_error_code dax_pool_volume_set_cache_file_enabled(uint8_t, dax_error_record* err)
{
    return no_effect(DAX_KIND_POOL_VOLUME, err);
}

// ---- RAID sets ----

uint8_t dax_raid_iterate(dax_handle** cursor, uint8_t free_previous, dax_error_record* err)
{
    return iterate_entry<raid_handle>(DAX_KIND_RAID, cursor, free_previous, err, [&](raid_handle** slot, bool free) {
        return storage::raid_iterate(slot, free, err);
    });
}

dax_error_code dax_raid_create_handle_by_path(dax_handle** out, dax_error_record* err, const char* path)
{
    return create_entry<raid_handle>(DAX_KIND_RAID, out, err,
                                     [&](raid_handle** made) { return storage::raid_by_path(made, err, path); });
}

dax_error_code dax_raid_create_by_copy(dax_handle* source, dax_handle** out, dax_error_record* err)
{
    return create_entry<raid_handle>(DAX_KIND_RAID, out, err, [&](raid_handle** made) {
        // As with the other copies, the class of the source is not checked here but left to
        // `raid_copy`.
        return storage::raid_copy(made, err, dax_from_handle(source));
    });
}

uint8_t dax_is_raid(const char* path)
{
    return path_test(DAX_KIND_RAID, [&] { return storage::is_raid_path(path); });
}

int32_t dax_compare_raid(dax_handle* a, dax_handle* b) { return compare_uids(a, b); }

}  // extern "C"
