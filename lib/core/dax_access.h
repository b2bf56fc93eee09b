// The attribute access core: the three generic operations (test, read, write)
// that every exported attribute function performs, parameterised by the value
// type and by two per-kind checks, and the table lookups their messages use.
#pragma once
#include "lib/core/dax_handle.h"

#include <atomic>
#include <cstdint>

// The token given at library start; restricted rows are served while it
// equals the access code (compared at pointer width). Atomic: one thread's
// start may overlap another's reads.
extern std::atomic<uintptr_t> dax_privileged_token;
constexpr uintptr_t DAX_ACCESS_CODE = 0x3C1D9E47u;
bool dax_caller_holds_access_code();

// Kind check: clears the record, then 1 for a null handle, 20 for another kind.
typedef dax_error_code (*dax_kind_check_fn)(dax::handle_base* handle, dax_error_record* err);
// Attribute gate: 20 when the kind does not carry the attribute, 17 for a
// restricted row without access.
typedef dax_error_code (*dax_attribute_gate_fn)(dax::handle_base* handle, dax_attribute_id id, dax_error_record* err);

// The checks the kinds' callbacks are made of.
dax_error_code dax_check_handle_kind(dax::handle_base* handle, dax_handle_kind kind, dax_error_record* err);
dax_error_code dax_check_kind_attribute_access(dax::handle_base* handle, dax_handle_kind kind, dax_attribute_id id,
                                               dax_error_record* err);

bool dax_attribute_has(dax::handle_base* handle, dax_attribute_id id, dax_error_record* err,
                       dax_attribute_gate_fn check);

#define DAX_ACCESS_TYPES(X) \
    X(u8, uint8_t)          \
    X(u16, uint16_t)        \
    X(u32, uint32_t)        \
    X(u64, uint64_t)        \
    X(float, float)         \
    X(string, const char*)  \
    X(timestamp, dax_timestamp)

#define DAX_ACCESS_DECLARE(name, type)                                                                      \
    type dax_attribute_get_##name(dax::handle_base* handle, dax_attribute_id id, dax_error_record* err,     \
                                  dax_kind_check_fn check = nullptr, dax_attribute_gate_fn gate = nullptr); \
    dax_error_code dax_attribute_set_##name(dax::handle_base* handle, dax_attribute_id id, type value,      \
                                            dax_error_record* err, dax_kind_check_fn check = nullptr,       \
                                            dax_attribute_gate_fn gate = nullptr);
DAX_ACCESS_TYPES(DAX_ACCESS_DECLARE)
#undef DAX_ACCESS_DECLARE

// The row's name, or "internal data" beyond the table and, without the access
// code, for restricted rows.
const char* dax_attribute_display_name(dax_attribute_id id);
// The row's type; beyond the table code 4 and type 0.
dax_value_type dax_attribute_type(dax_attribute_id id, dax_error_record* err);
