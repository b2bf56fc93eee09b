/*
 * Takes an attribute test, read or write through a fixed order of checks and stops at the first
 * refusal, leaving its reason in the caller's error record. A read passes the kind check, the null
 * test, the gate and the loading of the value's group before the lookup; a write passes the first
 * three and goes straight to the handle's setter. Overloads of lookup and store turn a C++ type
 * into the matching handle method, so one macro can produce the accessors for each value type.
 * Restricted rows depend on a process-wide token shared by all handles, or on the handle's own
 * extended access.
 */
#include "lib/core/dax_access.h"

#include <cstring>
#include <type_traits>

// Zero differs from DAX_ACCESS_CODE, so the token opens nothing until the code is stored in it.
std::atomic<uintptr_t> dax_privileged_token{0};

namespace {

constexpr const char* kInternalData = "internal data";
const char kEmptyText[] = "";

// The name a setter's refusal gives: the row's own, access or not.
const char* table_name(dax_attribute_id id)
{
    // The bound is strict because the row at DAX_ATTRIBUTE_COUNT is the all-zero closing row,
    // whose name is null.
    return id < DAX_ATTRIBUTE_COUNT ? dax_attribute_table[id].name : kInternalData;
}

// The result of a getter whose checks refuse: zero for the numeric types, a zeroed timestamp, and
// for strings a static array, so that a refused string read gives a pointer that is not null and
// must not be freed.
template <class T>
T failure_value()
{
    if constexpr (std::is_same_v<T, const char*>)
        return kEmptyText;
    else
        return T{};
}

// What every read does before the lookup: the handle's kind, the handle, the caller's rights, then the value's
// group loaded. True when the value may be looked up.
bool read_checks(dax::handle_base* handle, dax_attribute_id id, dax_error_record* err, dax_kind_check_fn check,
                 dax_attribute_gate_fn gate)
{
    // The kind check runs before the null test because dax_check_handle_kind clears the record;
    // run later, it would wipe an error already written there.
    if (check && check(handle, err) != 0) return false;
    if (handle == nullptr) {
        dax_set_error(DAX_ERR_INVALID_HANDLE, err);
        return false;
    }
    // The gate stands before the load, so a refused caller does not cause the group to be loaded.
    if (gate && gate(handle, id, err) != 0) return false;
    return handle->ensure_attribute_loaded(id, err) == 0;
}

// Returns the code itself where read_checks returns a bool, since a setter hands it to its caller.
// No group is loaded, as a write does not need the present value.
dax_error_code write_checks(dax::handle_base* handle, dax_attribute_id id, dax_error_record* err,
                            dax_kind_check_fn check, dax_attribute_gate_fn gate)
{
    if (check) {
        if (dax_error_code code = check(handle, err)) return code;
    }
    if (handle == nullptr) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    // Not carried or restricted: a setter reports both as not available.
    if (gate && gate(handle, id, err) != 0) return dax_set_errorf(DAX_ERR_NOT_AVAILABLE, err, table_name(id));
    return 0;
}

// The pointer type selects the overload, and these pointer types do not convert to each other: a
// type added to DAX_ACCESS_TYPES without its own lookup fails to build.
bool lookup(const dax::handle_base* h, dax_attribute_id id, uint8_t* v) { return h->get_u8_value(id, v); }
bool lookup(const dax::handle_base* h, dax_attribute_id id, uint16_t* v) { return h->get_u16_value(id, v); }
bool lookup(const dax::handle_base* h, dax_attribute_id id, uint32_t* v) { return h->get_u32_value(id, v); }
bool lookup(const dax::handle_base* h, dax_attribute_id id, uint64_t* v) { return h->get_u64_value(id, v); }
bool lookup(const dax::handle_base* h, dax_attribute_id id, float* v) { return h->get_float_value(id, v); }
bool lookup(const dax::handle_base* h, dax_attribute_id id, const char** v) { return h->get_string_value(id, v); }
bool lookup(const dax::handle_base* h, dax_attribute_id id, dax_timestamp* v) { return h->get_timestamp_value(id, v); }

// The setters' counterpart, chosen by the exact type of v. Unlike the pointers above, numbers
// convert implicitly, so keep one overload for each value type.
dax_error_code store(dax::handle_base* h, dax_attribute_id id, uint8_t v, dax_error_record* e)
{
    return h->set_u8_attribute(id, v, e);
}
dax_error_code store(dax::handle_base* h, dax_attribute_id id, uint16_t v, dax_error_record* e)
{
    return h->set_u16_attribute(id, v, e);
}
dax_error_code store(dax::handle_base* h, dax_attribute_id id, uint32_t v, dax_error_record* e)
{
    return h->set_u32_attribute(id, v, e);
}
dax_error_code store(dax::handle_base* h, dax_attribute_id id, uint64_t v, dax_error_record* e)
{
    return h->set_u64_attribute(id, v, e);
}
dax_error_code store(dax::handle_base* h, dax_attribute_id id, float v, dax_error_record* e)
{
    return h->set_float_attribute(id, v, e);
}
dax_error_code store(dax::handle_base* h, dax_attribute_id id, const char* v, dax_error_record* e)
{
    return h->set_string_attribute(id, v, e);
}
dax_error_code store(dax::handle_base* h, dax_attribute_id id, dax_timestamp v, dax_error_record* e)
{
    return h->set_timestamp_attribute(id, v, e);
}

}  // namespace

// The token is read afresh on each call, so a change to it takes effect at the next check.
bool dax_caller_holds_access_code() { return dax_privileged_token == DAX_ACCESS_CODE; }

dax_error_code dax_check_handle_kind(dax::handle_base* handle, dax_handle_kind kind, dax_error_record* err)
{
    // Cleared before the tests, so that an error from an earlier call does not survive a
    // successful check.
    if (err) std::memset(err, 0, sizeof *err);
    if (handle == nullptr) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    if (handle->type_id() != kind) return dax_set_error(DAX_ERR_METHOD_NOT_SUPPORTED, err);
    return 0;
}

// Tests in order that the kind carries the attribute and then the caller's rights, so a restricted
// row that the kind lacks is reported as not supported, not as unavailable. The record is not
// cleared here.
dax_error_code dax_check_kind_attribute_access(dax::handle_base* handle, dax_handle_kind kind, dax_attribute_id id,
                                               dax_error_record* err)
{
    // Checked here too: an accessor may call the gate before its kind check.
    if (handle == nullptr) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    const dax_kind_table* table = dax_kind_tables(kind);
    // The id must be bounded before map[id] is read, as the map has one entry per id; 0 there
    // means not carried.
    if (table == nullptr || id >= DAX_ATTRIBUTE_COUNT || table->map[id] == 0)
        return dax_set_error(DAX_ERR_METHOD_NOT_SUPPORTED, err);
    // Either privilege is enough: the process-wide token or the access given to this one handle.
    if (dax_attribute_table[id].restricted && !dax_caller_holds_access_code() && !handle->extended_access())
        return dax_set_errorf(DAX_ERR_NOT_AVAILABLE, err, dax_attribute_table[id].name);
    return 0;
}

// False stands for a refusal, a failed load and an absent value alike. There is no kind check
// here, so the record is not cleared on entry.
bool dax_attribute_has(dax::handle_base* handle, dax_attribute_id id, dax_error_record* err,
                       dax_attribute_gate_fn check)
{
    if (handle == nullptr) {
        dax_set_error(DAX_ERR_INVALID_HANDLE, err);
        return false;
    }
    if (check && check(handle, id, err) != 0) return false;
    if (handle->ensure_attribute_loaded(id, err) != 0) return false;
    // has_attribute_value answers like the error functions, with 0 for success, hence the
    // comparison.
    return handle->has_attribute_value(id, err) == 0;
}

// The getter drops lookup's result because value already holds the failure value. The setter calls
// store only after write_checks has returned 0.
#define DAX_ACCESS_DEFINE(name, type)                                                                   \
    type dax_attribute_get_##name(dax::handle_base* handle, dax_attribute_id id, dax_error_record* err, \
                                  dax_kind_check_fn check, dax_attribute_gate_fn gate)                  \
    {                                                                                                   \
        type value = failure_value<type>();                                                             \
        if (read_checks(handle, id, err, check, gate)) lookup(handle, id, &value);                      \
        return value;                                                                                   \
    }                                                                                                   \
    dax_error_code dax_attribute_set_##name(dax::handle_base* handle, dax_attribute_id id, type value,  \
                                            dax_error_record* err, dax_kind_check_fn check,             \
                                            dax_attribute_gate_fn gate)                                 \
    {                                                                                                   \
        if (dax_error_code code = write_checks(handle, id, err, check, gate)) return code;              \
        return store(handle, id, value, err);                                                           \
    }
DAX_ACCESS_TYPES(DAX_ACCESS_DEFINE)
#undef DAX_ACCESS_DEFINE

const char* dax_attribute_display_name(dax_attribute_id id)
{
    if (id >= DAX_ATTRIBUTE_COUNT) return kInternalData;
    // Out-of-range and restricted ids give the same text, so the answer does not reveal that a
    // restricted row exists. Only the token counts here, as there is no handle to ask.
    if (dax_attribute_table[id].restricted && !dax_caller_holds_access_code()) return kInternalData;
    return dax_attribute_table[id].name;
}

// The type is given for restricted rows as well; no access check is made.
dax_value_type dax_attribute_type(dax_attribute_id id, dax_error_record* err)
{
    if (id < DAX_ATTRIBUTE_COUNT) return dax_attribute_table[id].type;
    dax_set_errorf(DAX_ERR_INVALID_ATTRIBUTE, err, static_cast<unsigned>(id), "");
    return DAX_TYPE_NONE;
}
