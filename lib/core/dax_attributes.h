// Attribute ids, value types and handle kinds, the attribute rows, each kind's
// attribute-to-group map and group lists, and the shared accessor families:
// all generated from dax_attribute_table.def.
#pragma once
#include <cstdint>

typedef uint32_t dax_attribute_id;
typedef uint32_t dax_value_type;
typedef uint32_t dax_handle_kind;

// The numbers are fixed: the typed maps of a handle follow them.
enum : dax_value_type {
    DAX_TYPE_NONE = 0,
    DAX_TYPE_U16 = 1,
    DAX_TYPE_U64 = 2,
    DAX_TYPE_TIMESTAMP = 3,
    DAX_TYPE_STRING = 4,
    DAX_TYPE_U32 = 5,
    DAX_TYPE_FLOAT = 6,
    DAX_TYPE_U8 = 7,
};

enum : dax_attribute_id {
#define DAX_ATTRIBUTE(id, enumerator, name, type, restricted) DAX_ATTR_##enumerator = id,
#include "lib/core/dax_attribute_table.def"
};

enum : dax_handle_kind {
#define DAX_KIND(number, enumerator, type_name) DAX_KIND_##enumerator = number,
#include "lib/core/dax_attribute_table.def"
};

enum : uint32_t {
    DAX_ATTRIBUTE_COUNT = 389,
    DAX_KIND_COUNT = 23,
    DAX_MAX_KIND_GROUPS = 45,  // the card kind's
};

struct dax_attribute_row {
    const char* name;  // not unique across kinds
    dax_value_type type;
    uint32_t restricted;  // 1: hidden from callers without privilege
};

// The 389 rows, then one all-zero row.
extern const dax_attribute_row dax_attribute_table[DAX_ATTRIBUTE_COUNT + 1];

// One kind's two views of its groups: map[id] is the group (1 to group_count)
// that holds id, 0 when the kind does not carry it; lists[g] (g = 1 to
// group_count) holds the ids of group g ascending, ended by 0; lists[0] is null.
struct dax_kind_table {
    uint16_t group_count;
    const uint16_t* map;
    const uint32_t* const* lists;
};

// Null for a number that is no kind.
const dax_kind_table* dax_kind_tables(dax_handle_kind kind);
// The kind's type name; null for a number that is no kind.
const char* dax_kind_type_name(dax_handle_kind kind);

enum dax_family : uint32_t {
#define DAX_FAMILY(enumerator, name, kinds, ...) DAX_FAMILY_##enumerator,
#include "lib/core/dax_attribute_table.def"
    DAX_FAMILY_COUNT
};

// A family: the kinds whose handles its shared accessors accept (bit k for
// kind k) and its attribute ids, ascending, ended by 0.
struct dax_family_row {
    const char* name;
    uint32_t kinds;
    const uint32_t* ids;
};
extern const dax_family_row dax_family_table[DAX_FAMILY_COUNT];
