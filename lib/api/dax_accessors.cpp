// Every attribute accessor of the export table. One row of the table gives
// one accessor pair (or setter); its body is one of the access core's
// typed operations with the checks of its shape:
//   per-kind getter   kind check, then the kind's gate
//   per-kind has      the kind's gate (no kind check, record not cleared)
//   per-kind setter   kind check, then the kind's gate (any failure: 17)
//   shared getter     the family's kind filter, then the handle's own group
//   shared has        the handle's own group
// The value type of each row is the attribute table's; a row whose id, name,
// type or restricted mark disagree with the table fails the build.
#include "lib/api/dax_api.h"

#include <cstring>
#include <type_traits>

namespace {

constexpr bool same_name(const char* a, const char* b)
{
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// The attribute table's rows, as constants the checks below can read.
struct table_row {
    const char* name;
    dax_value_type type;
    uint32_t restricted;
};
constexpr table_row rows[] = {
#define DAX_ATTRIBUTE(id, enumerator, name, type, restricted) {name, DAX_TYPE_##type, restricted},
#include "lib/core/dax_attribute_table.def"
};

constexpr bool row_matches(uint32_t id, const char* name, dax_value_type type, uint32_t restricted)
{
    return id < std::size(rows) && same_name(rows[id].name, name) && rows[id].type == type &&
           rows[id].restricted == restricted;
}

// No exception leaves an accessor: what the access core throws (allocation
// failure) becomes its code in the record and the failure value.
template <class T, class Body>
T guarded(dax_error_record* err, T failure, Body&& body) noexcept
{
    T result = failure;
    dax_error_boundary(err, [&]() -> dax_error_code {
        result = body();
        return 0;
    });
    return result;
}

template <class T>
T failure_value()
{
    if constexpr (std::is_same_v<T, const char*>)
        return "";
    else
        return T{};
}

// The access core's operation of each value type.
#define DAX_TYPE_OPS(TYPE, op)                                                                                    \
    template <class... A>                                                                                         \
    dax_type_##TYPE get_##TYPE(dax::handle_base* h, dax_attribute_id id, dax_error_record* err, A... a)           \
    {                                                                                                             \
        return guarded<dax_type_##TYPE>(err, failure_value<dax_type_##TYPE>(),                                    \
                                        [&] { return dax_attribute_get_##op(h, id, err, a...); });                \
    }                                                                                                             \
    template <class... A>                                                                                         \
    dax_error_code set_##TYPE(dax::handle_base* h, dax_attribute_id id, dax_type_##TYPE v, dax_error_record* err, \
                              A... a)                                                                             \
    {                                                                                                             \
        return dax_error_boundary(err, [&] { return dax_attribute_set_##op(h, id, v, err, a...); });              \
    }
DAX_TYPE_OPS(U8, u8)
DAX_TYPE_OPS(U16, u16)
DAX_TYPE_OPS(U32, u32)
DAX_TYPE_OPS(U64, u64)
DAX_TYPE_OPS(FLOAT, float)
DAX_TYPE_OPS(STRING, string)
DAX_TYPE_OPS(TIMESTAMP, timestamp)
#undef DAX_TYPE_OPS

uint8_t has(dax::handle_base* h, dax_attribute_id id, dax_error_record* err, dax_attribute_gate_fn gate)
{
    return guarded<uint8_t>(err, 0, [&]() -> uint8_t { return dax_attribute_has(h, id, err, gate) ? 1 : 0; });
}

}  // namespace

#define DAX_ROW_CHECK(attribute, id, type, restricted) \
    static_assert(row_matches(id, #attribute, DAX_TYPE_##type, restricted), "export row " #attribute);

extern "C" {

#define DAX_GETTER(kind, prefix, attribute, id, type, restricted)                                              \
    DAX_ROW_CHECK(attribute, id, type, restricted)                                                             \
    dax_type_##type dax_##prefix##attribute(dax_handle* handle, dax_error_record* err)                         \
    {                                                                                                          \
        return get_##type(dax_from_handle(handle), dax_attribute_id{id}, err, dax_kind_check<DAX_KIND_##kind>, \
                          dax_kind_gate<DAX_KIND_##kind>);                                                     \
    }                                                                                                          \
    uint8_t dax_##prefix##has_##attribute(dax_handle* handle, dax_error_record* err)                           \
    {                                                                                                          \
        return has(dax_from_handle(handle), id, err, dax_kind_gate<DAX_KIND_##kind>);                          \
    }
#define DAX_SETTER(kind, prefix, attribute, id, type, restricted)                                                     \
    DAX_ROW_CHECK(attribute, id, type, restricted)                                                                    \
    dax_error_code dax_##prefix##set_##attribute(dax_handle* handle, dax_type_##type value, dax_error_record* err)    \
    {                                                                                                                 \
        return set_##type(dax_from_handle(handle), dax_attribute_id{id}, value, err, dax_kind_check<DAX_KIND_##kind>, \
                          dax_kind_gate<DAX_KIND_##kind>);                                                            \
    }
#define DAX_SHARED(family, attribute, id, type, restricted)                                                          \
    DAX_ROW_CHECK(attribute, id, type, restricted)                                                                   \
    dax_type_##type dax_##attribute(dax_handle* handle, dax_error_record* err)                                       \
    {                                                                                                                \
        return get_##type(dax_from_handle(handle), dax_attribute_id{id}, err, dax_family_check<DAX_FAMILY_##family>, \
                          dax_shared_gate);                                                                          \
    }                                                                                                                \
    uint8_t dax_has_##attribute(dax_handle* handle, dax_error_record* err)                                           \
    {                                                                                                                \
        return has(dax_from_handle(handle), id, err, dax_shared_gate);                                               \
    }
#include "lib/api/dax_exports.def"

}  // extern "C"
