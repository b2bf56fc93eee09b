// The export layer's own helpers: the opaque handle as the library sees it,
// the per-kind attribute tables' built flags, the cleanup list that library
// stop runs, and the kind checks, gates and accessor bodies that every
// generated export of one shape shares.
#pragma once
#include "lib/core/dax_access.h"
#include "lib/core/dax_attributes.h"
#include "lib/core/dax_error.h"
#include "lib/core/dax_handle.h"
#include "lib/api/dax.h"

// The opaque handle is the handle object's handle_base.
inline dax::handle_base* dax_from_handle(dax_handle* handle) { return reinterpret_cast<dax::handle_base*>(handle); }
inline dax_handle* dax_to_handle(dax::handle_base* handle) { return reinterpret_cast<dax_handle*>(handle); }

// Library stop runs the registered cleanups in registration order, then
// forgets them (a cleanup registered twice runs twice).
void dax_register_cleanup(void (*cleanup)());
void dax_run_cleanups();

// The kind's attribute tables are constant; what start and stop govern is
// whether the kind's exports may use them. Built on first use by the kind's
// create, copy and iterate exports (the card's also by dax_init), released by
// library stop. False only when the release could not be registered.
bool dax_kind_tables_init(dax_handle_kind kind);
bool dax_kind_tables_built(dax_handle_kind kind);
void dax_kind_tables_release_all();

// Kind check of the kind's getters and setters: clears the record; 1 for a
// null handle, 20 for a handle of another kind.
template <dax_handle_kind Kind>
dax_error_code dax_kind_check(dax::handle_base* handle, dax_error_record* err)
{
    return dax_check_handle_kind(handle, Kind, err);
}

// Attribute gate of the kind's accessors: 20 when the tables are not built
// or the kind does not carry the attribute, 17 for a restricted row without
// the access code or the handle's extended access.
template <dax_handle_kind Kind>
dax_error_code dax_kind_gate(dax::handle_base* handle, dax_attribute_id id, dax_error_record* err)
{
    if (!dax_kind_tables_built(Kind)) return dax_set_error(DAX_ERR_METHOD_NOT_SUPPORTED, err);
    return dax_check_kind_attribute_access(handle, Kind, id, err);
}

// A family's kind filter: clears the record; 1 for null, 20 for a kind
// outside the family.
template <dax_family Family>
dax_error_code dax_family_check(dax::handle_base* handle, dax_error_record* err)
{
    if (err) *err = dax_error_record{};
    if (handle == nullptr) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    const dax_handle_kind kind = handle->type_id();
    if (kind >= 32 || (dax_family_table[Family].kinds & (1u << kind)) == 0)
        return dax_set_error(DAX_ERR_METHOD_NOT_SUPPORTED, err);
    return 0;
}

// The shared accessors' group lookup: the handle's own class decides.
dax_error_code dax_shared_gate(dax::handle_base* handle, dax_attribute_id id, dax_error_record* err);

// The process-wide setting of dax_vsu_set_gather_os_storage_fields: while 0
// the storage-unit handles do not look up their system device path.
uint8_t dax_vsu_gather_os_storage_fields();

// Compare of two handles by a key text read through a getter without a record.
int32_t dax_compare_keys(const char* a, const char* b);
