/*
 * Expands one definition list several times, each time with a different macro, into the attribute
 * rows, the kinds' group tables and the family rows. The group rows first become zero-ended id
 * lists, and a flat array of placements ties each list to its kind and group. Compile-time
 * functions then derive the id-to-group maps, the list pointers and the group counts from that
 * array. The results are constant, so lookups need neither set-up nor locking.
 */
#include "lib/core/dax_attributes.h"

#include <array>
#include <initializer_list>

const dax_attribute_row dax_attribute_table[DAX_ATTRIBUTE_COUNT + 1] = {
#define DAX_ATTRIBUTE(id, enumerator, name, type, restricted) {name, DAX_TYPE_##type, restricted},
#include "lib/core/dax_attribute_table.def"
    {nullptr, 0, 0},
};

namespace {

// Rows stand at their own ids: a missing or misplaced row fails the build.
constexpr dax_attribute_id row_ids[] = {
#define DAX_ATTRIBUTE(id, enumerator, name, type, restricted) id,
#include "lib/core/dax_attribute_table.def"
};
// Needed because dax_attribute_table has a fixed size: with too few rows its tail would silently
// be filled with zeros.
static_assert(std::size(row_ids) == DAX_ATTRIBUTE_COUNT);
constexpr bool rows_in_order()
{
    for (uint32_t i = 0; i < std::size(row_ids); ++i)
        if (row_ids[i] != i) return false;
    return true;
}
static_assert(rows_in_order());

constexpr dax_handle_kind kind_numbers[] = {
#define DAX_KIND(number, enumerator, type_name) number,
#include "lib/core/dax_attribute_table.def"
};
static_assert(std::size(kind_numbers) == DAX_KIND_COUNT);

// Indexed by kind number, as kind_tables is, so the kind rows have to stand in number order.
const char* const kind_type_names[DAX_KIND_COUNT] = {
#define DAX_KIND(number, enumerator, type_name) type_name,
#include "lib/core/dax_attribute_table.def"
};

// __VA_OPT__ adds the comma only when ids are given, so an empty group becomes {0u}. As 0 ends a
// list, id 0 cannot be a member of one.
#define DAX_KIND_GROUP(kind, group, ...) constexpr uint32_t list_##kind##_##group[] = {__VA_ARGS__ __VA_OPT__(, ) 0u};
#include "lib/core/dax_attribute_table.def"

struct placement {
    dax_handle_kind kind;
    uint16_t group;
    const uint32_t* list;
};
constexpr placement placements[] = {
#define DAX_KIND_GROUP(kind, group, ...) {DAX_KIND_##kind, group, list_##kind##_##group},
#include "lib/core/dax_attribute_table.def"
};

// Both views come from the same group rows, so they agree by construction;
// an id or group out of range stops the constant evaluation.
constexpr auto kind_maps = [] {
    // Starts as all zeros, so an id that no list names reads as not carried. If a kind listed an
    // id in two groups, the later row would win.
    std::array<std::array<uint16_t, DAX_ATTRIBUTE_COUNT>, DAX_KIND_COUNT> maps{};
    for (const placement& p : placements)
        for (const uint32_t* id = p.list; *id != 0; ++id) maps.at(p.kind).at(*id) = p.group;
    return maps;
}();

constexpr auto kind_lists = [] {
    // One slot more than the highest group, as groups count from 1 and slot 0 stays null.
    std::array<std::array<const uint32_t*, DAX_MAX_KIND_GROUPS + 1>, DAX_KIND_COUNT> lists{};
    for (const placement& p : placements) lists.at(p.kind).at(p.group) = p.list;
    return lists;
}();

// The highest group number, not the number of rows: groups 1 and 3 alone would give 3.
constexpr auto kind_group_counts = [] {
    std::array<uint16_t, DAX_KIND_COUNT> counts{};
    for (const placement& p : placements)
        if (p.group > counts.at(p.kind)) counts.at(p.kind) = p.group;
    return counts;
}();

const dax_kind_table kind_tables[DAX_KIND_COUNT] = {
#define DAX_KIND(number, enumerator, type_name) \
    {kind_group_counts[number], kind_maps[number].data(), kind_lists[number].data()},
#include "lib/core/dax_attribute_table.def"
};

namespace kind_names {
#define DAX_KIND(number, enumerator, type_name) constexpr dax_handle_kind enumerator = number;
#include "lib/core/dax_attribute_table.def"
}  // namespace kind_names

// Kinds 0 and 3 give binary 1001, that is 9. Kind numbers must stay below 32 to fit; there are 23
// kinds.
constexpr uint32_t kind_bits(std::initializer_list<dax_handle_kind> kinds)
{
    uint32_t bits = 0;
    for (dax_handle_kind k : kinds) bits |= 1u << k;
    return bits;
}

// There is no __VA_OPT__ here, so a family has to name at least one id.
#define DAX_FAMILY(enumerator, name, kinds, ...) constexpr uint32_t family_##enumerator[] = {__VA_ARGS__, 0u};
#include "lib/core/dax_attribute_table.def"

}  // namespace

const dax_family_row dax_family_table[DAX_FAMILY_COUNT] = {
#define DAX_KINDS(...)                   \
    [] {                                 \
        using namespace kind_names;      \
        return kind_bits({__VA_ARGS__}); \
    }()
#define DAX_FAMILY(enumerator, name, kinds, ...) {name, kinds, family_##enumerator},
#include "lib/core/dax_attribute_table.def"
#undef DAX_KINDS
};

const dax_kind_table* dax_kind_tables(dax_handle_kind kind)
{
    return kind < DAX_KIND_COUNT ? &kind_tables[kind] : nullptr;
}

const char* dax_kind_type_name(dax_handle_kind kind) { return kind < DAX_KIND_COUNT ? kind_type_names[kind] : nullptr; }
