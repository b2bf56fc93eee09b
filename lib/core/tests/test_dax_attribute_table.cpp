// The attribute table's own invariants: the row counts per value type and the
// restricted rows, each kind's attributes and groups, the map and the group
// lists as two views of one relation, and the shared families' kind sets.
#include "lib/core/dax_attributes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

namespace {

// Pins the table's make-up by totals, so a row added, removed or retyped shows up here even when
// its neighbours still look right.
TEST(AttributeTable, RowsPerTypeAndRestrictedMarks)
{
    std::map<dax_value_type, int> per_type;
    int restricted = 0;
    std::set<dax_attribute_id> internal;
    for (dax_attribute_id id = 0; id < DAX_ATTRIBUTE_COUNT; ++id) {
        const dax_attribute_row& row = dax_attribute_table[id];
        // Fatal, because strcmp() below would read through a null name.
        ASSERT_NE(row.name, nullptr) << id;
        ASSERT_LE(row.type, DAX_TYPE_U8) << id;
        // With each mark held to 0 or 1, the sum below is a true count of restricted rows.
        ASSERT_LE(row.restricted, 1u) << id;
        ++per_type[row.type];
        restricted += static_cast<int>(row.restricted);
        if (std::strcmp(row.name, "internal data") == 0) {
            internal.insert(id);
            EXPECT_EQ(row.type, DAX_TYPE_U8) << id;
            EXPECT_EQ(row.restricted, 1u) << id;
        }
    }
    const std::map<dax_value_type, int> expected = {
        {DAX_TYPE_NONE, 1},    {DAX_TYPE_U16, 17}, {DAX_TYPE_U64, 96},   {DAX_TYPE_TIMESTAMP, 3},
        {DAX_TYPE_STRING, 41}, {DAX_TYPE_U32, 97}, {DAX_TYPE_FLOAT, 46}, {DAX_TYPE_U8, 88},
    };
    // The expected counts add up to 389, so they also fix the table's size: ids 0 to 388.
    // Comparing whole maps also catches a type that has no expected entry.
    EXPECT_EQ(per_type, expected);
    EXPECT_EQ(restricted, 123);
    // These rows share one name, so only their ids tell them apart; each must be a restricted byte
    // value.
    EXPECT_EQ(internal, (std::set<dax_attribute_id>{122, 123, 127, 139, 146, 147}));

    // Row 0 is the placeholder, the last row all zero.
    EXPECT_STREQ(dax_attribute_table[0].name, "none");
    EXPECT_EQ(dax_attribute_table[0].type, DAX_TYPE_NONE);
    // Index DAX_ATTRIBUTE_COUNT is one past the last attribute, so the array must hold one row
    // more than the count.
    const dax_attribute_row& end = dax_attribute_table[DAX_ATTRIBUTE_COUNT];
    EXPECT_TRUE(end.name == nullptr && end.type == 0 && end.restricted == 0);
}

// Ties enumerators to fixed numbers and names. A name alone does not identify a row: "force" is
// both 126 and 132, and "sector_size_bytes" is 141, 296 and 368.
TEST(AttributeTable, EnumeratorsNameTheirRows)
{
    struct Case {
        dax_attribute_id id;
        dax_attribute_id number;
        const char* name;
    };
    const Case cases[] = {
        {DAX_ATTR_NONE, 0, "none"},
        {DAX_ATTR_ACTIVE_MEDIA_PCT, 1, "active_media_pct"},
        {DAX_ATTR_INTERNAL_122, 122, "internal data"},
        {DAX_ATTR_TVX_DETACH_FORCE, 126, "force"},
        {DAX_ATTR_TVX_FORMAT_FORCE, 132, "force"},
        {DAX_ATTR_TVX_FORMAT_SECTOR_SIZE_BYTES, 141, "sector_size_bytes"},
        {DAX_ATTR_SECTOR_SIZE_BYTES, 296, "sector_size_bytes"},
        {DAX_ATTR_VSU_FACTORY_SECTOR_SIZE_BYTES, 368, "sector_size_bytes"},
        {DAX_ATTR_LIFETIME_EXT_TARGET_DATE, 204, "lifetime_ext_target_date"},
        {DAX_ATTR_WRITE_THROTTLING_STATE, 388, "write_throttling_state"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.id, c.number);
        EXPECT_STREQ(dax_attribute_table[c.id].name, c.name) << c.number;
    }
}

// Checks one kind's two views against each other; returns the attributes it carries.
std::set<dax_attribute_id> carried_by(dax_handle_kind kind)
{
    std::set<dax_attribute_id> carried;
    const dax_kind_table* t = dax_kind_tables(kind);
    EXPECT_NE(t, nullptr);
    // GoogleTest's fatal assertions need a void function, so this helper records the failure and
    // returns early by hand.
    if (t == nullptr) return carried;
    // Groups count from 1, because a 0 in the map means that the kind does not carry the
    // attribute.
    EXPECT_EQ(t->lists[0], nullptr) << kind;
    size_t listed = 0;
    for (uint16_t g = 1; g <= t->group_count; ++g) {
        const uint32_t* list = t->lists[g];
        EXPECT_NE(list, nullptr) << "kind " << kind << " group " << g;
        if (list == nullptr) continue;
        // Id 0 ends a list, which is why the placeholder row can never be listed. A list that
        // starts with 0 is an empty group and passes.
        for (const uint32_t* id = list; *id != 0; ++id) {
            EXPECT_LT(*id, DAX_ATTRIBUTE_COUNT);
            // An id out of range would index past the map below; the rest of this list is given
            // up, and the next group still runs.
            if (*id >= DAX_ATTRIBUTE_COUNT) break;
            if (id != list) {
                // Strictly ascending order also rules out the same id twice within one group.
                EXPECT_LT(id[-1], *id) << "kind " << kind << " group " << g << " not ascending";
            }
            // Checks the direction from list to map. The opposite one, a mapped id that no list
            // holds, comes out in the size comparison at the end.
            EXPECT_EQ(t->map[*id], g) << "kind " << kind << " attribute " << *id;
            ++listed;
        }
    }
    // Gathers the ids from the map alone. If one id stood in groups 1 and 2, listed would count it
    // twice and this set once.
    for (dax_attribute_id id = 0; id < DAX_ATTRIBUTE_COUNT; ++id) {
        if (t->map[id] == 0) continue;
        EXPECT_LE(t->map[id], t->group_count);
        carried.insert(id);
    }
    // An id listed in two groups of a kind shows as fewer map entries than list entries.
    EXPECT_EQ(carried.size(), listed) << "kind " << kind;
    EXPECT_EQ(t->map[0], 0) << kind;
    return carried;
}

// Holds each kind to its expected name, attribute count and group count, and collects the ids of
// all kinds to find rows that belong to none.
TEST(AttributeTable, EachKindsMapAndGroupListsAgree)
{
    struct Case {
        dax_handle_kind kind;
        const char* type_name;
        size_t attributes;
        uint16_t groups;
    };
    const Case cases[] = {
        {DAX_KIND_ADAPTER, "adapter", 52, 6},
        {DAX_KIND_CLUSTER, "cluster", 2, 1},
        {DAX_KIND_CSR_ADAPTER, "csr_adapter", 49, 5},
        {DAX_KIND_CSR_TVX, "csr_tvx", 117, 14},
        {DAX_KIND_CSR_NAND_MODULE, "csr_nand_module", 9, 1},
        {DAX_KIND_DISK, "disk", 10, 1},
        {DAX_KIND_EXTENT, "extent", 9, 1},
        {DAX_KIND_FILE_SYSTEM, "file_system", 4, 1},
        {DAX_KIND_HOST, "host", 11, 4},
        {DAX_KIND_TVX, "tvx", 266, 45},
        {DAX_KIND_TVX_ATTACH, "tvx_attach", 4, 1},
        {DAX_KIND_TVX_DETACH, "tvx_detach", 2, 1},
        {DAX_KIND_TVX_FORMAT, "tvx_format", 22, 10},
        {DAX_KIND_TVX_IOCTL_LOCK, "tvx_ioctl_lock", 1, 1},
        {DAX_KIND_TVX_MEL, "tvx_mel", 3, 1},
        {DAX_KIND_TVX_SURE_ERASE, "tvx_sure_erase", 3, 1},
        {DAX_KIND_TVX_UPDATE, "tvx_update", 33, 1},
        {DAX_KIND_NAND_MODULE, "nand_module", 9, 1},
        {DAX_KIND_POOL, "pool", 5, 2},
        {DAX_KIND_POOL_VOLUME, "pool_volume", 8, 2},
        {DAX_KIND_RAID, "raid", 9, 1},
        {DAX_KIND_VSU, "vsu", 12, 7},
        {DAX_KIND_VSU_FACTORY, "vsu_factory", 7, 1},
    };
    // Fatal, since the loop indexes cases by kind: a kind added without its row here would read
    // past the array.
    ASSERT_EQ(std::size(cases), DAX_KIND_COUNT);
    std::set<dax_attribute_id> anywhere;
    for (dax_handle_kind k = 0; k < DAX_KIND_COUNT; ++k) {
        const Case& c = cases[k];
        // The rows above must stay in the order of the kind numbers.
        ASSERT_EQ(c.kind, k);
        EXPECT_STREQ(dax_kind_type_name(k), c.type_name);
        EXPECT_EQ(dax_kind_tables(k)->group_count, c.groups) << c.type_name;
        std::set<dax_attribute_id> carried = carried_by(k);
        EXPECT_EQ(carried.size(), c.attributes) << c.type_name;
        anywhere.insert(carried.begin(), carried.end());
    }
    // The first number past the last kind must give null from both lookups rather than a
    // neighbouring entry.
    EXPECT_EQ(dax_kind_tables(DAX_KIND_COUNT), nullptr);
    EXPECT_EQ(dax_kind_type_name(DAX_KIND_COUNT), nullptr);
    // Every row but the placeholder belongs to some kind.
    EXPECT_EQ(anywhere.size(), DAX_ATTRIBUTE_COUNT - 1u);
    // Together with the size check this proves full cover: 388 distinct ids below 389, without 0,
    // can only be 1 to 388.
    EXPECT_EQ(anywhere.count(0), 0u);

    // The format kind's first group holds nothing; its attributes are 128 to 149.
    const dax_kind_table* format = dax_kind_tables(DAX_KIND_TVX_FORMAT);
    // The first entry is already the terminator.
    EXPECT_EQ(format->lists[1][0], 0u);
    // The range holds 22 ids and the kind's count above is 22, so the two checks together leave no
    // room for an attribute outside it.
    for (dax_attribute_id id = 128; id <= 149; ++id) EXPECT_NE(format->map[id], 0) << id;
    // The operation kinds carry exactly their own rows.
    for (dax_attribute_id id = 158; id <= 190; ++id) EXPECT_EQ(dax_kind_tables(DAX_KIND_TVX_UPDATE)->map[id], 1) << id;
}

// Compares each family's kind set with the kinds' own maps in both directions, and requires that
// no attribute belongs to two families.
TEST(AttributeTable, FamiliesAreDisjointAndCarriedByExactlyTheirKinds)
{
    // The one place where a kind's own table and its family's kind set part:
    // the register-level card's PCIe group has no slot power.
    const std::set<std::pair<dax_handle_kind, dax_attribute_id>> known_gaps = {
        {DAX_KIND_CSR_TVX, DAX_ATTR_PCIE_SLOT_POWER_WATTS},
    };
    std::map<dax_attribute_id, std::string> family_of;
    std::set<dax_attribute_id> restricted_in_families;
    size_t card_and_adapter_attributes = 0;
    for (uint32_t f = 0; f < DAX_FAMILY_COUNT; ++f) {
        const dax_family_row& family = dax_family_table[f];
        ASSERT_NE(family.ids, nullptr);
        EXPECT_NE(family.kinds, 0u) << family.name;
        // Bit k of the set stands for kind k, so bits at or above DAX_KIND_COUNT would name kinds
        // that do not exist.
        EXPECT_EQ(family.kinds >> DAX_KIND_COUNT, 0u) << family.name;
        for (const uint32_t* id = family.ids; *id != 0; ++id) {
            ASSERT_LT(*id, DAX_ATTRIBUTE_COUNT);
            if (id != family.ids) {
                EXPECT_LT(id[-1], *id) << family.name;
            }
            // emplace() keeps the first entry on a duplicate, so the message can name both the
            // earlier family and this one.
            auto [at, fresh] = family_of.emplace(*id, family.name);
            EXPECT_TRUE(fresh) << "attribute " << *id << " in " << at->second << " and " << family.name;
            if (dax_attribute_table[*id].restricted) restricted_in_families.insert(*id);
            // Relies on the order of the family numbers: those from DAX_FAMILY_ADAPTER_POWER on
            // are counted here, the earlier ones only through family_of.
            if (f >= DAX_FAMILY_ADAPTER_POWER) ++card_and_adapter_attributes;
            for (dax_handle_kind k = 0; k < DAX_KIND_COUNT; ++k) {
                const bool in_set = (family.kinds >> k & 1u) != 0;
                const bool carries = dax_kind_tables(k)->map[*id] != 0;
                // Excuses one direction only: the family names the kind but the kind lacks the
                // attribute. A kind that carries an attribute outside its family's set still
                // fails.
                if (in_set && !carries && known_gaps.count({k, *id})) continue;
                EXPECT_EQ(carries, in_set)
                    << family.name << ": kind " << dax_kind_type_name(k) << ", attribute " << *id;
            }
        }
    }
    // The earlier families hold 10 attributes and the later ones 127, 137 in all. A duplicate
    // would raise the running count but not the map's size.
    EXPECT_EQ(family_of.size(), 10u + card_and_adapter_attributes);
    EXPECT_EQ(card_and_adapter_attributes, 127u);
    EXPECT_EQ(restricted_in_families,
              (std::set<dax_attribute_id>{39, 43, 45, 196, 197, 198, 199, 200, 201, 202, 224, 242, 244, 309}));
    EXPECT_EQ(family_of.at(DAX_ATTR_SERIAL_NUMBER), "serial_number");
}

}  // namespace
